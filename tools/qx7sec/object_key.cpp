// Objects named on the command line. See object_key.h.
#include "tools/qx7sec/object_key.h"

#include "tools/qx7sec/session.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {

// ObjectType becomes a one-character string; Prefix and Name come back through Narrow from the
// record's fields.
Json ObjectKey::ToJson() const {
  Json json = Json::MakeObject();
  json.Set("ObjectType", std::string(1, record.ObjectType));
  json.Set("Prefix", Narrow(record.Prefix));
  json.Set("Name", Narrow(record.Name));
  return json;
}

char ReadObjectType(const Args& args, const std::string& type, std::string_view what) {
  const std::string named(what);
  // The range 0x21..0x7E excludes space, DEL, control bytes and every byte above 0x7E. '%' passes
  // this test and is refused next with its own message.
  if (type.size() != 1 || static_cast<unsigned char>(type[0]) < 0x21 ||
      static_cast<unsigned char>(type[0]) > 0x7E) {
    throw args.Error(named + " is one printable character, not '" + type + "'");
  }
  if (type[0] == '%') throw args.Error(named + " '%' stands for any type in the directory's searches");
  return type[0];
}

ObjectKey ReadObjectKey(const Args& args) {
  ObjectKey key;
  // Length carries the record's size. The rest of the record stays as its {} initializer left it,
  // apart from the three key fields.
  key.record.Length = sizeof key.record;
  const std::string& type = args.operand(0);
  key.record.ObjectType = ReadObjectType(args, type, "TYPE");
  // The empty checks come before CopyField so that the message says "empty".
  if (args.operand(1).empty()) throw args.Error("PREFIX is empty");
  if (args.operand(2).empty()) throw args.Error("NAME is empty");
  CopyField(args.operand(1), key.record.Prefix, "PREFIX");
  // Refused here rather than by the component, so that the message can give the limit.
  if (Wide(args.operand(2), "NAME").size() > kMaxAclObjectName) {
    throw args.Error(LengthError("NAME", args.operand(2), kMaxAclObjectName, " for an object with an ACL"));
  }
  CopyField(args.operand(2), key.record.Name, "NAME");
  key.text = type + " " + args.operand(1) + "." + args.operand(2);
  return key;
}

SEC_FADSData ReadFadsName(const Args& args, const std::string& qualified) {
  const size_t dot = qualified.find('.');
  // The split is at the first '.', so "A.B.C" gives prefix "A" and name "B.C". "X", ".X" and "X."
  // are refused.
  if (dot == std::string::npos || dot == 0 || dot + 1 == qualified.size()) {
    throw args.Error("a FADS is named PREFIX.NAME, not " + Printable(qualified));
  }
  SEC_FADSData fads = Blank<SEC_FADSData>();
  CopyField(qualified.substr(0, dot), fads.Prefix, "the FADS prefix");
  CopyField(qualified.substr(dot + 1), fads.Name, "the FADS name");
  return fads;
}

}  // namespace qx7cli
