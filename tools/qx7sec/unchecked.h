// The records an administrative scan could not read or change, each with why. A scan (role
// delete, acd rename, reach, who) never stops at one record that it cannot open or walk: a
// denial, a damaged record, an ACL state or a name the tool does not know, a record of another
// kind. It names that record here, goes on with the others, and says at the end what it could
// not check. Single-threaded, like the whole tool.
#ifndef QX7SEC_TOOLS_QX7SEC_UNCHECKED_H_
#define QX7SEC_TOOLS_QX7SEC_UNCHECKED_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "qx7sec/records.h"
#include "tools/qx7sec/errors.h"
#include "tools/qx7sec/json.h"

namespace qx7cli {

class Context;

// One record and why it was passed over.
struct UncheckedRecord {
  std::string record;  // "ACL", "FADS" or "ACD"
  std::string type;    // the object type of an ACL or FADS, one character; empty for an ACD
  std::string prefix;  // empty for an ACD
  std::string name;
  std::string reason;  // "admin lacks AR", "SECERR_POR_TO_STR_FAILED: ..."

  // "type=T MAL.trap", "FADS BAD.STATE0" or "ACD Payroll", as the scans name them elsewhere.
  std::string Key() const;
  // {"record": "ACL", "ObjectType": "T", "Prefix": "MAL", "Name": "trap", "reason": "..."}; an ACD
  // has no ObjectType and Prefix.
  Json ToJson() const;
};

class UncheckedRecords {
 public:
  void AddACL(const SEC_ACLData& acl, std::string reason);
  void AddFads(const SEC_FADSData& fads, std::string reason);
  void AddACD(const std::string& name, std::string reason);

  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  const std::vector<UncheckedRecord>& records() const { return records_; }

  Json ToJson() const;
  // "type=T MAL.trap (admin lacks AR), FADS BAD.STATE0 (unknown ACL state 0 of table t)".
  std::string Text() const;
  // `headline` on its own line, then one indented line for each record; nothing when empty.
  void Print(std::FILE* file, const std::string& headline) const;

 private:
  std::vector<UncheckedRecord> records_;
};

// Why `error` kept the acting principal from a record, in one line: "admin lacks AR" for a
// denial of `rights`, else the component's code name and message, with the cause.
std::string ReasonOf(const Context& context, const ComponentError& error, std::string_view rights);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_UNCHECKED_H_
