// Objects named on the command line: by TYPE PREFIX NAME (the first three operands), in the key
// fields of an ACL record; and a FADS by PREFIX.NAME, in the key fields of a FADS record.
#ifndef QX7SEC_TOOLS_QX7SEC_OBJECT_KEY_H_
#define QX7SEC_TOOLS_QX7SEC_OBJECT_KEY_H_

#include <string>
#include <string_view>

#include "qx7sec/records.h"
#include "tools/qx7sec/command.h"
#include "tools/qx7sec/json.h"

namespace qx7cli {

struct ObjectKey {
  SEC_ACLData record{};  // ObjectType, Prefix and Name set; Length set
  std::string text;      // "T PAY.salaries", for messages

  // {"ObjectType": "T", "Prefix": "PAY", "Name": "salaries"}
  Json ToJson() const;
};

// An object type: one printable ASCII character other than '%' (which the directory reads as any
// type). Throws the command's UsageError, naming `what`, otherwise.
char ReadObjectType(const Args& args, const std::string& type, std::string_view what);

// TYPE is one printable ASCII character other than '%' (which the directory reads as any type);
// PREFIX and NAME are not empty and fit their fields. Throws the command's UsageError otherwise.
ObjectKey ReadObjectKey(const Args& args);

// A FADS named PREFIX.NAME (the prefix ends at the first '.'): both parts present and within
// their fields, never cut. Answers a record with Length, Prefix and Name set; throws the
// command's UsageError otherwise.
SEC_FADSData ReadFadsName(const Args& args, const std::string& qualified);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_OBJECT_KEY_H_
