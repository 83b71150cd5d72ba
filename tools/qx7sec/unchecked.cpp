// The records a scan could not read or change. See unchecked.h.
#include "tools/qx7sec/unchecked.h"

#include "tools/qx7sec/context.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {

// The record kind picks the form. An ACD is named by its name alone and a FADS by prefix and name.
// Anything else, such as the ACL records AddACL stores, is named by its one-character type: type
// "T", prefix "MAL" and name "trap" give "type=T MAL.trap".
std::string UncheckedRecord::Key() const {
  if (record == "ACD") return "ACD " + name;
  if (record == "FADS") return "FADS " + prefix + "." + name;
  return "type=" + type + " " + prefix + "." + name;
}

Json UncheckedRecord::ToJson() const {
  Json json = Json::MakeObject();
  json.Set("record", record);
  // Only an ACD leaves out ObjectType and Prefix, since AddACD stores them empty; a FADS keeps its
  // "*" type.
  if (record != "ACD") {
    json.Set("ObjectType", type);
    json.Set("Prefix", prefix);
  }
  json.Set("Name", name);
  json.Set("reason", reason);
  return json;
}

void UncheckedRecords::AddACL(const SEC_ACLData& acl, std::string reason) {
  records_.push_back(
      {"ACL", std::string(1, acl.ObjectType), Narrow(acl.Prefix), Narrow(acl.Name), std::move(reason)});
}

void UncheckedRecords::AddFads(const SEC_FADSData& fads, std::string reason) {
  // A FADS carries no one-character object type here, so "*" fills the type column.
  records_.push_back({"FADS", "*", Narrow(fads.Prefix), Narrow(fads.Name), std::move(reason)});
}

void UncheckedRecords::AddACD(const std::string& name, std::string reason) {
  records_.push_back({"ACD", "", "", name, std::move(reason)});
}

Json UncheckedRecords::ToJson() const {
  Json json = Json::MakeArray();
  for (const UncheckedRecord& record : records_) json.Push(record.ToJson());
  return json;
}

std::string UncheckedRecords::Text() const {
  std::string text;
  for (const UncheckedRecord& record : records_) {
    // Key() never returns an empty string, so `text` is empty only before the first record, and
    // every later record is preceded by ", ".
    text += (text.empty() ? "" : ", ") + record.Key() + " (" + record.reason + ")";
  }
  return text;
}

void UncheckedRecords::Print(std::FILE* file, const std::string& headline) const {
  // When no record was passed over, nothing is printed, not even the headline.
  if (records_.empty()) return;
  qx7cli::Print(file, "%s\n", headline);
  for (const UncheckedRecord& record : records_) {
    qx7cli::Print(file, "  %s: %s\n", record.Key(), record.reason);
  }
}

std::string ReasonOf(const Context& context, const ComponentError& error, std::string_view rights) {
  // A denial is reported as who lacks what, not as the component's message: principal "admin" and
  // rights "AR" give "admin lacks AR".
  if (error.code == SECERR_ACCESS_DENIED)
    return context.identity().principal + " lacks " + std::string(rights);
  // An error without a code name is named by its code in hex.
  std::string reason = (error.name.empty() ? HexCode(error.code) : error.name) + ": " + error.message;
  if (!error.cause.empty()) reason += " (caused by " + error.cause + ")";
  return reason;
}

}  // namespace qx7cli
