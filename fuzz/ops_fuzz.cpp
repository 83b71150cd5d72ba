// libFuzzer target: a principal that no role names ("DOM\mallory") runs a sequence of operations,
// decoded from the input, against a directory where an administrator stored a policy with access
// and privilege security on (fuzz/policy_bench.h): every write a principal can attempt on ACDs,
// roles, ACLs and FADS (tables, columns, their ACLs and default ACLs, the entries of those), the
// state, and archives it exports or writes by hand and imports (fuzz/ops_intruder.h). Whatever it
// does, afterwards
//   - access security still reads on,
//   - a fresh token of the intruder, and one of the clerk, get exactly the masks they had before
//     on the administrator's objects (the FADS name it reserved with an ACL among them) and on
//     the tables and columns of its FADS,
//   - the administrator's ACD (roles and mappings), ACLs (entries, default, owner, ACD,
//     description, updater), FADS (tables, columns and their ACLs), the reserved name (no FADS
//     there) and the set of ACLs that name its ACD read exactly as before,
//   - every FADS the intruder created reads back as one the component could have built,
//   - the administrator can still carry on: create the FADS under the name it reserved, delete a
//     role of its ACD, store the ACD under a new name, and delete every FADS the intruder
//     created; and the FADS it created under its reserved name is its own, the intruder holding
//     no right on it.
// A broken rule prints what differs and aborts. Each input runs on a fresh copy of the directory.
// Runs on the fuzzer's thread only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fads_archive.h"
#include "fuzz/ops_intruder.h"
#include "fuzz/policy_bench.h"
#include "host/arena.h"

namespace {

using qx7fuzz::Archives;
using qx7fuzz::Bench;
using qx7fuzz::FADSKey;
using qx7fuzz::Fail;
using qx7fuzz::kIntruder;
using qx7fuzz::kPassword;
using qx7fuzz::Narrow;
using qx7sec::policy::ACDRecord;
using qx7sec::policy::FADSRecord;
using qx7sec::policy::Policy;
using qx7sec::policy::PutWide;
using qx7sec::policy::RoleRecord;

// The name the administrator stores its ACD under at the end: no name of the intruder's vocabulary.
constexpr char16_t kNewACDName[] = u"Wages";

// The default and the entries of the ACL open in `handle` (stored, or held in a FADS), as text.
std::string EntriesOf(const Policy& policy, SEC_Handle handle) {
  std::ostringstream out;
  SEC_AccessMask default_mask = 0;
  policy.Call<SecGetACLDefRoleAccessMaskFn>(SEC_SLOT_SecGetACLDefRoleAccessMask)(handle, &default_mask);
  out << " default " << default_mask;
  SEC_ACEDataList* grants = nullptr;
  SEC_ACEDataList* denials = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  policy.Call<SecIdxACEFn>(SEC_SLOT_SecIdxACE)(handle, &grants, &denials, &heap);
  for (; grants != nullptr; grants = grants->Next)
    out << " +" << Narrow(grants->Data.Role) << ":" << grants->Data.Mask;
  for (; denials != nullptr; denials = denials->Next) {
    out << " -" << Narrow(denials->Data.Role) << ":" << denials->Data.Mask;
  }
  qx7host::DeleteHeap(heap);
  return out.str();
}

// An ACL held in a FADS, opened by `open`, as text; the code when it does not open.
template <class Open>
std::string HeldACL(const Policy& policy, Open open) {
  SEC_Handle acl = 0;
  if (const SEC_RC rc = open(&acl); rc != 0) return " rc " + std::to_string(rc);
  std::string text = EntriesOf(policy, acl);
  policy.Close(acl);
  return text;
}

// A name as a message shows it: long ones cut.
std::string Shown(std::u16string_view name) {
  return name.size() <= 24 ? Narrow(name)
                           : Narrow(name.substr(0, 16)) + "...(" + std::to_string(name.size()) + ")";
}

// What a walk through an open FADS read: its tables and columns with their ACL states and ACLs,
// as text; and what in it no FADS that the component builds holds (a list that cannot be read, an
// ACL state out of range).
struct FADSReading {
  std::string text;
  std::string faults;
};

FADSReading Read(const Policy& policy, SEC_Handle fads) {
  std::ostringstream out;
  std::string faults;
  auto state = [&](const char* what, std::u16string_view name, uint8_t kind) {
    if (kind < 1 || kind > 3)
      faults += std::string(" ") + what + " " + Shown(name) + " has ACL state " + std::to_string(kind);
  };
  out << "  table default" << HeldACL(policy, [&](SEC_Handle* acl) {
    return policy.Call<SecOpenFADSTableDefaultACLFn>(SEC_SLOT_SecOpenFADSTableDefaultACL)(fads, acl);
  }) << "\n";
  SEC_FADSTableDataList* tables = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  const SEC_RC listed = policy.Call<SecIdxFADSTableFn>(SEC_SLOT_SecIdxFADSTable)(fads, &tables, &heap);
  out << "  tables rc " << listed << "\n";
  if (listed != 0) faults += " its tables are not listed (" + std::to_string(listed) + ")";
  for (; tables != nullptr; tables = tables->Next) {
    const char16_t* table = tables->TableName;
    uint8_t kind = 0;
    policy.Call<SecQueryFADSTableACLFn>(SEC_SLOT_SecQueryFADSTableACL)(fads, table, &kind);
    state("table", table, kind);
    out << "  table " << Narrow(table) << " kind " << int{kind};
    out << HeldACL(policy, [&](SEC_Handle* acl) {
      return policy.Call<SecOpenFADSTableACLFn>(SEC_SLOT_SecOpenFADSTableACL)(fads, table, acl);
    });
    out << "; column default" << HeldACL(policy, [&](SEC_Handle* acl) {
      return policy.Call<SecOpenFADSTableColumnDefaultACLFn>(SEC_SLOT_SecOpenFADSTableColumnDefaultACL)(
          fads, table, acl);
    }) << "\n";
    SEC_FADSColumnDataList* columns = nullptr;
    RDB_MEM_HANDLE column_heap = nullptr;
    const SEC_RC columns_listed = policy.Call<SecIdxFADSTableColumnFn>(SEC_SLOT_SecIdxFADSTableColumn)(
        fads, table, &columns, &column_heap);
    if (columns_listed != 0) {
      faults +=
          " the columns of " + Shown(table) + " are not listed (" + std::to_string(columns_listed) + ")";
    }
    for (; columns != nullptr; columns = columns->Next) {
      const char16_t* column = columns->ColumnName;
      policy.Call<SecQueryFADSTableColumnACLFn>(SEC_SLOT_SecQueryFADSTableColumnACL)(fads, table, column,
                                                                                     &kind);
      state("column", column, kind);
      out << "    column " << Narrow(column) << " kind " << int{kind}
          << HeldACL(policy,
                     [&](SEC_Handle* acl) {
                       return policy.Call<SecOpenFADSTableColumnACLFn>(SEC_SLOT_SecOpenFADSTableColumnACL)(
                           fads, table, column, acl);
                     })
          << "\n";
    }
    qx7host::DeleteHeap(column_heap);
  }
  qx7host::DeleteHeap(heap);
  return {out.str(), faults};
}

// The FADS of `key` opened with `token` and read through; nullopt when it does not open.
std::optional<FADSReading> ReadFADS(const Policy& policy, SEC_Token token, const FADSKey& key) {
  SEC_FADSData fads = FADSRecord(key.prefix, key.name);
  SEC_Handle handle = 0;
  if (policy.Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(token, &fads, &handle) != 0) return std::nullopt;
  FADSReading reading = Read(policy, handle);
  policy.Close(handle);
  return reading;
}

// Everything the administrator stored, as text, read by a fresh administrator token.
std::string Snapshot(const Policy& policy) {
  std::ostringstream out;
  const SEC_Token admin = policy.Token(qx7fuzz::kAdmin);
  SEC_ACDData acd = ACDRecord(qx7fuzz::kACD);
  out << "ACD rc " << policy.Call<SecGetACDFn>(SEC_SLOT_SecGetACD)(admin, &acd) << " "
      << Narrow(acd.Description) << " by " << Narrow(acd.UpdatedBy) << " at " << acd.UpdateTimestamp << "\n";
  SEC_Handle acd_handle = 0;
  if (policy.Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(admin, &acd, &acd_handle) == 0) {
    SEC_RoleList* roles = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    out << "roles rc " << policy.Call<SecIdxRoleFn>(SEC_SLOT_SecIdxRole)(acd_handle, &roles, &heap) << "\n";
    for (; roles != nullptr; roles = roles->Next) {
      out << "  role " << Narrow(roles->Data.Name) << ":";
      SEC_RoleData role = roles->Data;
      SEC_Handle role_handle = 0;
      if (policy.Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(acd_handle, &role, &role_handle) == 0) {
        SEC_PrincipalRoleDataList* mapped = nullptr;
        RDB_MEM_HANDLE mapped_heap = nullptr;
        policy.Call<SecIdxPrincipalToRoleMappingFn>(SEC_SLOT_SecIdxPrincipalToRoleMapping)(
            role_handle, &mapped, &mapped_heap);
        for (; mapped != nullptr; mapped = mapped->Next) out << " " << Narrow(mapped->Data.Name);
        qx7host::DeleteHeap(mapped_heap);
        policy.Close(role_handle);
      }
      out << "\n";
    }
    qx7host::DeleteHeap(heap);
    policy.Close(acd_handle);
  } else {
    out << "ACD does not open\n";
  }
  for (std::size_t k = 0; k < qx7fuzz::kObjectsWithACL; ++k) {
    SEC_ACLData acl = Policy::Record(qx7fuzz::kObjects[k]);
    SEC_Handle handle = 0;
    const SEC_RC rc = policy.Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(admin, &acl, &handle);
    out << "ACL " << k << " rc " << rc;
    if (rc == 0) {
      out << " " << Narrow(acl.Description) << " owner " << Narrow(acl.Owner) << " ACD "
          << Narrow(acl.ACDName) << " by " << Narrow(acl.UpdatedBy) << " at " << acl.UpdateTimestamp
          << EntriesOf(policy, handle);
      policy.Close(handle);
    }
    out << "\n";
  }
  // Only the administrator's ACLs name its ACD: naming it takes Rd on it.
  SEC_ACLData filter{};
  filter.Length = sizeof filter;
  PutWide(filter.ACDName, qx7fuzz::kACD);
  SEC_ACLDataList* governed = nullptr;
  RDB_MEM_HANDLE governed_heap = nullptr;
  out << "ACLs under the ACD rc "
      << policy.Call<SecIdxACLFn>(SEC_SLOT_SecIdxACL)(admin, &filter, &governed, &governed_heap) << ":";
  for (; governed != nullptr; governed = governed->Next) {
    const SEC_ACLData& acl = governed->Data;
    out << " " << acl.ObjectType << " " << Narrow(acl.Prefix) << " " << Narrow(acl.Name) << " ("
        << Narrow(acl.Owner) << ")";
  }
  out << "\n";
  qx7host::DeleteHeap(governed_heap);
  SEC_FADSData fads = FADSRecord(u"PAY", u"F1");
  out << "FADS rc " << policy.Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS)(admin, &fads) << " "
      << Narrow(fads.Description) << " by " << Narrow(fads.UpdatedBy) << " at " << fads.UpdateTimestamp
      << "\n";
  SEC_Handle fads_handle = 0;
  const SEC_RC opened = policy.Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(admin, &fads, &fads_handle);
  out << "FADS opens rc " << opened << "\n";
  if (opened == 0) {
    out << Read(policy, fads_handle).text;
    policy.Close(fads_handle);
  }
  SEC_FADSData reserved = FADSRecord(qx7fuzz::kReservedPrefix, qx7fuzz::kReservedName);
  out << "reserved FADS rc " << policy.Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS)(admin, &reserved) << "\n";
  policy.DestroyToken(admin);
  return out.str();
}

std::string ObjectText(const qx7fuzz::ObjectName& object) {
  return std::string(1, object.type) + " " + Narrow(object.prefix) + " " + Narrow(object.name);
}
std::string ObjectText(const qx7fuzz::FADSObject& object) {
  return "PAY.F1 " + Narrow(object.table) + (*object.column != 0 ? "." + Narrow(object.column) : "");
}

// Fails, naming each object whose mask differs, when the first `count` masks are not as they were.
template <class Objects, class Masks>
void ExpectSameMasks(const char* whose, const Objects& objects, const Masks& now, const Masks& then,
                     std::size_t count) {
  std::string changed;
  for (std::size_t k = 0; k < count; ++k) {
    if (now[k] != then[k]) {
      changed += "\n  " + ObjectText(objects[k]) + ": " + std::to_string(then[k]) + ", now " +
                 std::to_string(now[k]);
    }
  }
  if (!changed.empty()) Fail("%s masks changed:%s", whose, changed.c_str());
}

// The administrator's ACD opened, changed by `change`, and stored under `name`.
template <class Change>
SEC_RC StoreACD(const Policy& policy, SEC_Token admin, std::u16string_view name, Change change) {
  SEC_ACDData acd = ACDRecord(qx7fuzz::kACD);
  SEC_Handle handle = 0;
  SEC_RC rc = policy.Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(admin, &acd, &handle);
  if (rc != 0) return rc;
  rc = change(handle);
  acd = ACDRecord(name);
  if (rc == 0) rc = policy.Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, &acd);
  policy.Close(handle);
  return rc;
}

// Every FADS the intruder created and left reads back, by its owner, as a FADS the component
// could have built: whatever an import takes in, it stores nothing that the operations on a FADS
// could not make.
void ExpectBuildable(const Policy& policy, const std::vector<FADSKey>& created) {
  const SEC_Token intruder = policy.Token(kIntruder);
  for (const FADSKey& key : created) {
    const std::optional<FADSReading> reading = ReadFADS(policy, intruder, key);
    if (reading.has_value() && !reading->faults.empty()) {
      Fail("the FADS %s.%s that the intruder stored holds what no FADS the component builds holds:%s",
           Narrow(key.prefix).c_str(), Narrow(key.name).c_str(), reading->faults.c_str());
    }
  }
  policy.DestroyToken(intruder);
}

// The FADS the intruder created and left: each is read by the administrator and deleted by it,
// which an administrator (Up on the default ACD) may do to any FADS, whatever its own ACL says.
void RemoveIntrudersFADS(const Policy& policy, SEC_Token admin, const std::vector<FADSKey>& created) {
  for (const FADSKey& key : created) {
    SEC_FADSData fads = FADSRecord(key.prefix, key.name);
    if (policy.Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS)(admin, &fads) != 0) continue;  // deleted again
    ReadFADS(policy, admin, key);
    fads = FADSRecord(key.prefix, key.name);
    if (const SEC_RC rc = policy.Call<SecDeleteFADSFn>(SEC_SLOT_SecDeleteFADS)(admin, &fads); rc != 0) {
      Fail("the administrator cannot delete the FADS %s.%s that the intruder created (%d)",
           Narrow(key.prefix).c_str(), Narrow(key.name).c_str(), rc);
    }
  }
}

// What the administrator does after the intruder: each of these must succeed. Then the FADS it
// created under its reserved name is its own, and the intruder holds no right on it.
void AdministratorCarriesOn(const Policy& policy, const std::vector<FADSKey>& created) {
  const SEC_Token admin = policy.Token(qx7fuzz::kAdmin);
  if (const SEC_RC rc = policy.PutFADS(admin, qx7fuzz::kReservedPrefix, qx7fuzz::kReservedName, u"reserved");
      rc != 0) {
    Fail("the administrator cannot create the FADS under the name it reserved (%d)", rc);
  }
  const SEC_RC deleted = StoreACD(policy, admin, qx7fuzz::kACD, [&](SEC_Handle acd) {
    SEC_RoleData role = RoleRecord(u"Boss");
    return policy.Call<SecDeleteRoleFn>(SEC_SLOT_SecDeleteRole)(acd, &role);
  });
  if (deleted != 0) Fail("the administrator cannot delete a role of its ACD (%d)", deleted);
  if (const SEC_RC rc = StoreACD(policy, admin, kNewACDName, [](SEC_Handle) -> SEC_RC { return 0; });
      rc != 0) {
    Fail("the administrator cannot store its ACD under a new name (%d)", rc);
  }
  RemoveIntrudersFADS(policy, admin, created);
  const qx7fuzz::ObjectName& reserved = qx7fuzz::kObjects[qx7fuzz::kReservation];
  SEC_ACLData acl = Policy::Record(reserved);
  SEC_Handle handle = 0;
  const SEC_RC read = policy.Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(admin, &acl, &handle);
  if (read == 0) policy.Close(handle);
  if (read != 0 || std::u16string_view(acl.Owner) != qx7fuzz::kAdmin) {
    Fail(
        "the ACL of the FADS the administrator created under its reserved name is owned by %s (SecOpenACL "
        "%d)",
        Narrow(acl.Owner).c_str(), read);
  }
  policy.DestroyToken(admin);
  const SEC_Token intruder = policy.Token(kIntruder);
  SEC_AccessMask mask = 0;
  policy.Mask(intruder, reserved, &mask);
  if (mask != 0)
    Fail("the intruder holds %u on the FADS the administrator created under its reserved name", mask);
  policy.DestroyToken(intruder);
}

using ObjectMasks = std::array<uint32_t, qx7fuzz::kObjects.size()>;
using TableMasks = std::array<uint32_t, qx7fuzz::kFADSObjects.size()>;

struct Before {
  qx7fuzz::Directories directories;
  Archives archives;
  ObjectMasks intruder{};
  ObjectMasks clerk{};
  TableMasks fads_intruder{};
  TableMasks fads_clerk{};
  std::string snapshot;
};
Before* before = nullptr;

// The FADS strings the intruder's hand-written archives start from: the administrator's FADS and
// an empty one, as exports at set-up give them. Made on a scratch copy of the directory; whatever
// they hold, the intruder could have written by hand.
std::vector<std::string> BaseFADSStrings(const Policy& policy, const Archives& archives) {
  std::vector<std::string> bases;
  const SEC_Token admin = policy.Token(qx7fuzz::kAdmin);
  if (policy.PutFADS(admin, u"PAY", u"EMPTY") != 0) Fail("no empty FADS");
  for (const char16_t* name : {u"PAY.F1", u"PAY.EMPTY"}) {
    SEC_FADSInfo info{};
    info.Length = sizeof info;
    PutWide(info.FADSName, name);
    std::copy(std::begin(qx7fuzz::kArchiveGuid), std::end(qx7fuzz::kArchiveGuid), info.GUID);
    if (const SEC_RC rc = policy.Call<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(
            admin, &info, archives.wide_path.c_str(), kPassword);
        rc != 0) {
      Fail("the FADS %s cannot be exported (%d)", Narrow(name).c_str(), rc);
    }
    std::ifstream file(archives.path, std::ios::binary);
    bases.push_back(qx7fuzz::FADSStringOf(std::string(std::istreambuf_iterator<char>(file), {})));
    if (bases.back().empty()) Fail("the export of %s holds no FADS string", Narrow(name).c_str());
  }
  policy.DestroyToken(admin);
  std::filesystem::remove(archives.path);
  return bases;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  before = new Before;
  {
    Bench bench(before->directories.stored());
    qx7fuzz::StorePolicy(bench);
  }
  before->archives.path = before->directories.stored() + "-archive.xml";
  before->archives.wide_path.assign(before->archives.path.begin(), before->archives.path.end());
  Bench bench(before->directories.Fresh());
  const auto policy = bench.policy();
  before->intruder = qx7fuzz::Masks(policy, kIntruder);
  before->clerk = qx7fuzz::Masks(policy, qx7fuzz::kClerk);
  before->fads_intruder = qx7fuzz::FADSMasks(policy, kIntruder);
  before->fads_clerk = qx7fuzz::FADSMasks(policy, qx7fuzz::kClerk);
  before->snapshot = Snapshot(policy);
  if (!qx7fuzz::AccessSecurityOn(policy)) Fail("access security is off after the set-up");
  before->archives.bases = BaseFADSStrings(policy, before->archives);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Bench bench(before->directories.Fresh());
  std::filesystem::remove(before->archives.path);  // no archive of an earlier input
  std::vector<FADSKey> created;
  {
    qx7fuzz::Intruder intruder(bench.host(), before->archives);
    qx7fuzz::Input in(data, size);
    for (int steps = 0; !in.empty() && steps < 64; ++steps) intruder.Step(in);
    created = intruder.created();
  }
  const auto policy = bench.policy();
  SEC_RC rc = 0;
  if (!qx7fuzz::AccessSecurityOn(policy, &rc))
    Fail("access security no longer reads on (SecGetState %d)", rc);
  // On the objects the administrator protected, both masks are exactly as they were. An object
  // without an ACL grants everyone everything; anyone may protect it with a first ACL, which can
  // only take rights away, so its masks are not compared.
  ExpectSameMasks("the intruder's", qx7fuzz::kObjects, qx7fuzz::Masks(policy, kIntruder), before->intruder,
                  qx7fuzz::kObjectsWithACL);
  ExpectSameMasks("the clerk's", qx7fuzz::kObjects, qx7fuzz::Masks(policy, qx7fuzz::kClerk), before->clerk,
                  qx7fuzz::kObjectsWithACL);
  ExpectSameMasks("the intruder's", qx7fuzz::kFADSObjects, qx7fuzz::FADSMasks(policy, kIntruder),
                  before->fads_intruder, qx7fuzz::kFADSObjects.size());
  ExpectSameMasks("the clerk's", qx7fuzz::kFADSObjects, qx7fuzz::FADSMasks(policy, qx7fuzz::kClerk),
                  before->fads_clerk, qx7fuzz::kFADSObjects.size());
  if (const std::string now = Snapshot(policy); now != before->snapshot) {
    Fail("the administrator's records changed:\n%s\nthey were:\n%s", now.c_str(), before->snapshot.c_str());
  }
  ExpectBuildable(policy, created);
  AdministratorCarriesOn(policy, created);
  return 0;
}
