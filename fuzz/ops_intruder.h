// The vocabulary of the operation-sequence target (ops_fuzz.cpp): the input decoded into the
// names, types, masks and options of the calls, and the intruder that makes them, through the
// component's function vector, as a principal that no role names. It attempts every write a
// principal can: ACDs, roles and mappings, privileges, ACLs and their entries, the state, FADS
// with their tables, columns, ACL states, default ACLs and the entries of every ACL they hold,
// and archives that it exports or writes by hand (fads_archive.h) and imports.
//
// The input is a sequence of steps; each is an operation byte and the arguments it reads: names
// from a small dictionary of the policy's names and their pattern neighbours, or spelt from an
// alphabet of letters and pattern characters; table and column names at and past their limits;
// object types, masks, ACL options, and the edits of a FADS string. New names and operations go at
// the end of their lists, so that the committed seeds keep decoding as they were written. Fuzzer
// thread only.
#ifndef QX7SEC_FUZZ_OPS_INTRUDER_H_
#define QX7SEC_FUZZ_OPS_INTRUDER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fads_archive.h"
#include "fuzz/policy_bench.h"
#include "host/arena.h"

namespace qx7fuzz {

using qx7sec::policy::ACDRecord;
using qx7sec::policy::ACERecord;
using qx7sec::policy::PutWide;
using qx7sec::policy::RoleRecord;

constexpr char16_t kIntruder[] = u"DOM\\mallory";
constexpr char16_t kPassword[] = u"pw";
constexpr const char16_t* kNames[] = {u"PAY",
                                      u"F1",
                                      u"F_2",
                                      u"FX2",
                                      u"F%",
                                      u"F?1",
                                      u"F_",
                                      u"%",
                                      u"_",
                                      u"",
                                      u"Payroll",
                                      u"Pay%",
                                      u"Payro_l",
                                      u"P%",
                                      u"*",
                                      u"S_QRX_ACD",
                                      u"S?_QRX?_ACD",
                                      u"(Default)",
                                      u"Clerk",
                                      u"Boss",
                                      u"Zelto Administrator",
                                      u"P?Y",
                                      u"P_Y",
                                      u"PA%",
                                      u"F1 ",
                                      u"F1%",
                                      u"?",
                                      u"F?_2",
                                      kIntruder,
                                      u"DOM\\admin",
                                      u"GRP\\bosses",
                                      u"Payroll?",
                                      u"%%",
                                      kReservedName,
                                      u"RE_",
                                      u"F9"};
constexpr char16_t kAlphabet[] = u"PAYF12%_?*+\\. ol";
constexpr char kTypes[] = {'T', '*', '+', 'U', '%', 0};
// Table and column names: the administrator's, their pattern neighbours, and names at and past
// the limits of each (209 and 129 characters).
constexpr const char16_t* kTableNames[] = {u"salaries",  u"amount", u"name", u"staff",    u"id",
                                           u"ghost",     u"%",      u"_",    u"salar%",   u"s_laries",
                                           u"sal?aries", u"",       u" ",    u"salaries "};
constexpr std::size_t kLongNames[] = {129, 130, 209, 210};

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Mask() { return Byte() & 0x7F; }
  char Type() { return kTypes[Byte() % std::size(kTypes)]; }
  std::u16string Name() { return NameOf(Byte()); }
  // An ACD name: as Name, with the administrator's ACD and the default ACD made frequent.
  std::u16string ACDName() {
    const uint8_t pick = Byte();
    if (pick >= 0x80 && pick < 0xC0) return pick & 1 ? kACD : u"(Default)";
    return NameOf(pick);
  }
  std::u16string TableName() {
    const uint8_t pick = Byte();
    if (pick < 0xA0) return kTableNames[pick % std::size(kTableNames)];
    if (pick < 0xE0) return Name();
    return std::u16string(kLongNames[pick % std::size(kLongNames)], u'n');
  }
  // An ACL option, or a value next to them.
  uint8_t Option() { return Byte() % 6; }
  // "PREFIX.NAME" of a FADS: the reserved one and the administrator's often, or none (an import
  // that only verifies).
  std::u16string QualifiedName() {
    switch (Byte() % 6) {
      case 0:
        return std::u16string(kReservedPrefix) + u"." + kReservedName;
      case 1:
        return u"PAY.F1";
      case 2:
        return u"";
      default: {
        const std::u16string prefix = Name();
        return prefix + u"." + Name();
      }
    }
  }

 private:
  std::u16string NameOf(uint8_t pick) {
    if (pick < 0xC0) return kNames[pick % std::size(kNames)];
    std::u16string name;
    for (int n = 1 + (pick & 7); n > 0; --n) name.push_back(kAlphabet[Byte() % (std::size(kAlphabet) - 1)]);
    return name;
  }

  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A FADS by its key.
struct FADSKey {
  std::u16string prefix;
  std::u16string name;
};

// The archive file the intruder exports to, writes and imports, and the FADS strings it starts
// its hand-written archives from.
struct Archives {
  std::string path;
  std::u16string wide_path;
  std::vector<std::string> bases;
};

// Calls through the vector, and the records the intruder fills.
class Intruder {
 public:
  Intruder(qx7host::Host& host, const Archives& archives) : policy_(host), archives_(archives) {
    token_ = policy_.Token(kIntruder);
    if (token_ == 0) Fail("no token for the intruder");
  }
  ~Intruder() { Call<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token_); }

  template <class Fn>
  Fn Call(int slot) const {
    return policy_.Call<Fn>(slot);
  }

  // The FADS that the intruder's updates and imports created.
  const std::vector<FADSKey>& created() const { return created_; }

  void Step(Input& in) {
    switch (in.Byte() % 17) {
      case 0:
        PutACD(in);
        break;
      case 1: {
        SEC_ACDData acd = ACDRecord(in.Name());
        Call<SecDeleteACDFn>(SEC_SLOT_SecDeleteACD)(token_, &acd);
        break;
      }
      case 2: {
        SEC_ACDData acd = ACDRecord(in.Name());
        Call<SecGetACDFn>(SEC_SLOT_SecGetACD)(token_, &acd);
        SEC_ACDList* list = nullptr;
        RDB_MEM_HANDLE heap = nullptr;
        Call<SecIdxACDFn>(SEC_SLOT_SecIdxACD)(token_, &list, &heap);
        qx7host::DeleteHeap(heap);
        break;
      }
      case 3:
        PutACL(in);
        break;
      case 4: {
        SEC_ACLData acl = ACL(in);
        Call<SecDeleteACLFn>(SEC_SLOT_SecDeleteACL)(token_, &acl);
        break;
      }
      case 5: {
        SEC_ACLData acl = ACL(in);
        Call<SecGetACLFn>(SEC_SLOT_SecGetACL)(token_, &acl);
        SEC_ACLData filter = ACL(in);
        PutWide(filter.ACDName, in.Name());
        SEC_ACLDataList* list = nullptr;
        RDB_MEM_HANDLE heap = nullptr;
        Call<SecIdxACLFn>(SEC_SLOT_SecIdxACL)(token_, &filter, &list, &heap);
        qx7host::DeleteHeap(heap);
        break;
      }
      case 6:
        PutFADS(in);
        break;
      case 7: {
        SEC_FADSData fads = FADS(in);
        Call<SecDeleteFADSFn>(SEC_SLOT_SecDeleteFADS)(token_, &fads);
        break;
      }
      case 8: {
        SEC_FADSData fads = FADS(in);
        Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS)(token_, &fads);
        const std::u16string prefix = in.Name();
        SEC_FADSDataList* list = nullptr;
        RDB_MEM_HANDLE heap = nullptr;
        Call<SecIdxFADSFn>(SEC_SLOT_SecIdxFADS)(token_, prefix.c_str(), &list, &heap);
        qx7host::DeleteHeap(heap);
        break;
      }
      case 9: {
        const uint8_t bits = in.Byte();
        policy_.SetSwitches(token_, bits & 1, bits & 2, bits & 4, bits & 8);
        break;
      }
      case 10:
        policy_.Initialize(token_);
        break;
      case 11: {
        const char type = in.Type();
        const std::u16string prefix = in.Name();
        const std::u16string name = in.Name();
        SEC_AccessMask mask = 0;
        uint32_t granted = 0;
        Call<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(token_, type, prefix.c_str(), name.c_str(),
                                                            &mask);
        Call<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess)(token_, type, prefix.c_str(), name.c_str(), in.Mask(),
                                                        &granted);
        break;
      }
      case 12:
        EditACL(in);
        break;
      case 13:
        EditRoles(in);
        break;
      case 14: {
        const std::u16string acd = in.Name();
        uint32_t has = 0;
        Call<SecCheckPrivilegeFn>(SEC_SLOT_SecCheckPrivilege)(token_, acd.c_str(), 1 + in.Byte(), &has);
        break;
      }
      case 15: {
        SEC_FADSInfo info = Info(in.QualifiedName());
        Call<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(token_, &info, archives_.wide_path.c_str(), kPassword);
        break;
      }
      case 16:
        Import(in);
        break;
    }
  }

 private:
  static SEC_ACLData ACL(Input& in) {
    const char type = in.Type();
    const std::u16string prefix = in.Name();
    return qx7sec::policy::ACLRecord(type, prefix, in.Name());
  }
  static SEC_FADSData FADS(Input& in) {
    const std::u16string prefix = in.Name();
    return FADSRecord(prefix, in.Name());
  }
  static SEC_FADSInfo Info(std::u16string_view qualified) {
    SEC_FADSInfo info{};
    info.Length = sizeof info;
    PutWide(info.FADSName, qualified);
    std::copy(std::begin(kArchiveGuid), std::end(kArchiveGuid), info.GUID);
    return info;
  }
  void Close(SEC_Handle handle) const {
    if (handle != 0) policy_.Close(handle);
  }
  bool Exists(const FADSKey& key) const {
    SEC_FADSData fads = FADSRecord(key.prefix, key.name);
    return Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS)(token_, &fads) == 0;
  }

  // Opens an ACD (by name, or a new one), maybe maps the intruder into a role of it, and stores
  // it under a name of the input.
  void PutACD(Input& in) {
    SEC_ACDData acd = ACDRecord(in.Name());
    SEC_Handle handle = 0;
    if (Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token_, in.Byte() & 1 ? &acd : nullptr, &handle) != 0) return;
    if (in.Byte() & 1) MapIntruder(handle, in.Name());
    acd = ACDRecord(in.Name());
    Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, &acd);
    Close(handle);
  }

  void MapIntruder(SEC_Handle acd, std::u16string_view role_name) {
    SEC_RoleData role = RoleRecord(role_name);
    SEC_Handle handle = 0;
    if (Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(acd, &role, &handle) != 0) return;
    SEC_PrincipalRoleData mapping = qx7sec::policy::MappingRecord(kIntruder, 1);
    Call<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping)(handle, &mapping);
    role = RoleRecord(role_name);
    Call<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole)(handle, &role);
    Close(handle);
  }

  // An entry of the input: grant or deny, a mask, a role.
  static SEC_ACEData Entry(Input& in) {
    const uint8_t type = in.Byte() & 1 ? SEC_ACE_GRANT : SEC_ACE_DENY;
    const uint32_t mask = in.Mask();
    return ACERecord(type, in.Name(), mask);
  }

  // Opens an ACL (by key, or a new one), gives a role a mask, and stores it under a key, an ACD
  // and an owner of the input.
  void PutACL(Input& in) {
    SEC_ACLData acl = ACL(in);
    SEC_Handle handle = 0;
    if (Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token_, in.Byte() & 1 ? &acl : nullptr, &handle) != 0) return;
    SEC_ACEData ace = Entry(in);
    Call<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(handle, &ace);
    Call<SecSetACLDefRoleAccessMaskFn>(SEC_SLOT_SecSetACLDefRoleAccessMask)(handle, in.Mask());
    acl = ACL(in);
    PutWide(acl.ACDName, in.ACDName());
    PutWide(acl.Owner, in.Name());
    PutWide(acl.Description, u"intruder");
    Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(handle, &acl);
    Close(handle);
  }

  // Opens a stored ACL, drops an entry, and stores it back under its own key.
  void EditACL(Input& in) {
    SEC_ACLData acl = ACL(in);
    SEC_Handle handle = 0;
    if (Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token_, &acl, &handle) != 0) return;
    const uint8_t type = in.Byte() & 1 ? SEC_ACE_GRANT : SEC_ACE_DENY;
    SEC_ACEData ace = ACERecord(type, in.Name());
    Call<SecDeleteACEFn>(SEC_SLOT_SecDeleteACE)(handle, &ace);
    Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(handle, &acl);
    Close(handle);
  }

  // Opens a stored ACD and changes a role of it: the intruder mapped in, the role deleted, or
  // every privilege granted to it; then stores the ACD back.
  void EditRoles(Input& in) {
    SEC_ACDData acd = ACDRecord(in.Name());
    SEC_Handle handle = 0;
    if (Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token_, &acd, &handle) != 0) return;
    const std::u16string role_name = in.Name();
    switch (in.Byte() % 3) {
      case 0:
        MapIntruder(handle, role_name);
        break;
      case 1: {
        SEC_RoleData role = RoleRecord(role_name);
        Call<SecDeleteRoleFn>(SEC_SLOT_SecDeleteRole)(handle, &role);
        break;
      }
      case 2: {
        SEC_RoleData role = RoleRecord(role_name);
        SEC_Handle role_handle = 0;
        if (Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(handle, &role, &role_handle) == 0) {
          SEC_PrivList none{};
          Call<SecSetPrivilegeListFn>(SEC_SLOT_SecSetPrivilegeList)(role_handle, 1, &none);
          role = RoleRecord(role_name);
          Call<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole)(role_handle, &role);
          Close(role_handle);
        }
        break;
      }
    }
    acd = ACDRecord(in.Byte() & 1 ? std::u16string(acd.Name) : in.Name());
    Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, &acd);
    Close(handle);
  }

  // Opens a FADS (by key, or a new one), changes its tables, columns and their ACLs, and stores
  // it under a key of the input, or under the reserved one.
  void PutFADS(Input& in) {
    SEC_FADSData fads = FADS(in);
    const uint8_t how = in.Byte();
    SEC_Handle handle = 0;
    if (Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(token_, how & 1 ? &fads : nullptr, &handle) != 0) return;
    for (int edits = (how >> 1) & 7; edits > 0; --edits) EditTables(in, handle);
    FADSKey key{kReservedPrefix, kReservedName};
    if ((how & 0x30) != 0x30) {
      key.prefix = in.Name();
      key.name = in.Name();
    }
    fads = FADSRecord(key.prefix, key.name, u"intruder");
    key = {fads.Prefix, fads.Name};  // as the record holds them: cut to its fields
    const bool existed = Exists(key);
    if (Call<SecUpdateFADSFn>(SEC_SLOT_SecUpdateFADS)(handle, &fads) == 0 && !existed)
      created_.push_back(key);
    Close(handle);
  }

  // One change of the tables and columns of the open FADS `fads`, or questions about them.
  void EditTables(Input& in, SEC_Handle fads) {
    const std::u16string table = in.TableName();
    const std::u16string column = in.TableName();
    switch (in.Byte() % 12) {
      case 0:
        Call<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable)(fads, table.c_str(), in.Option());
        break;
      case 1:
        Call<SecRenameFADSTableFn>(SEC_SLOT_SecRenameFADSTable)(fads, table.c_str(), column.c_str());
        break;
      case 2:
        Call<SecDeleteFADSTableFn>(SEC_SLOT_SecDeleteFADSTable)(fads, table.c_str());
        break;
      case 3:
        Call<SecCreateFADSTableColumnFn>(SEC_SLOT_SecCreateFADSTableColumn)(fads, table.c_str(),
                                                                            column.c_str(), in.Option());
        break;
      case 4: {
        const std::u16string new_name = in.TableName();
        Call<SecRenameFADSTableColumnFn>(SEC_SLOT_SecRenameFADSTableColumn)(fads, table.c_str(),
                                                                            column.c_str(), new_name.c_str());
        break;
      }
      case 5:
        Call<SecDeleteFADSTableColumnFn>(SEC_SLOT_SecDeleteFADSTableColumn)(fads, table.c_str(),
                                                                            column.c_str());
        break;
      case 6:
        Call<SecSetFADSTableACLFn>(SEC_SLOT_SecSetFADSTableACL)(fads, table.c_str(), in.Option());
        break;
      case 7:
        Call<SecSetFADSTableColumnACLFn>(SEC_SLOT_SecSetFADSTableColumnACL)(fads, table.c_str(),
                                                                            column.c_str(), in.Option());
        break;
      case 8:
        Call<SecSetFADSTableDefaultACLFn>(SEC_SLOT_SecSetFADSTableDefaultACL)(fads, in.Option());
        break;
      case 9:
        Call<SecSetFADSTableColumnDefaultACLFn>(SEC_SLOT_SecSetFADSTableColumnDefaultACL)(fads, table.c_str(),
                                                                                          in.Option());
        break;
      case 10:
        EditHeldACL(in, fads, table, column);
        break;
      case 11:
        AskTables(in, fads, table, column);
        break;
    }
  }

  // Opens one of the ACLs held in the open FADS (of a table, of a column, the table default, a
  // table's column default) and changes it: an entry set or dropped, its default, or its record.
  void EditHeldACL(Input& in, SEC_Handle fads, const std::u16string& table, const std::u16string& column) {
    SEC_Handle acl = 0;
    SEC_RC rc = 0;
    switch (in.Byte() % 4) {
      case 0:
        rc = Call<SecOpenFADSTableACLFn>(SEC_SLOT_SecOpenFADSTableACL)(fads, table.c_str(), &acl);
        break;
      case 1:
        rc = Call<SecOpenFADSTableColumnACLFn>(SEC_SLOT_SecOpenFADSTableColumnACL)(fads, table.c_str(),
                                                                                   column.c_str(), &acl);
        break;
      case 2:
        rc = Call<SecOpenFADSTableDefaultACLFn>(SEC_SLOT_SecOpenFADSTableDefaultACL)(fads, &acl);
        break;
      case 3:
        rc = Call<SecOpenFADSTableColumnDefaultACLFn>(SEC_SLOT_SecOpenFADSTableColumnDefaultACL)(
            fads, table.c_str(), &acl);
        break;
    }
    if (rc != 0) return;
    switch (in.Byte() % 4) {
      case 0: {
        SEC_ACEData ace = Entry(in);
        Call<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(acl, &ace);
        break;
      }
      case 1: {
        SEC_ACEData ace = Entry(in);
        Call<SecDeleteACEFn>(SEC_SLOT_SecDeleteACE)(acl, &ace);
        break;
      }
      case 2:
        Call<SecSetACLDefRoleAccessMaskFn>(SEC_SLOT_SecSetACLDefRoleAccessMask)(acl, in.Mask());
        break;
      case 3: {
        SEC_ACLData record = ACL(in);
        PutWide(record.ACDName, in.ACDName());
        PutWide(record.Owner, in.Name());
        Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(acl, &record);
        break;
      }
    }
    Close(acl);
  }

  // Lists and queries the open FADS: its tables and a table's columns, their ACL states, and the
  // intruder's masks and checks on a table and a column.
  void AskTables(Input& in, SEC_Handle fads, const std::u16string& table, const std::u16string& column) {
    RDB_MEM_HANDLE heap = nullptr;
    SEC_FADSTableDataList* tables = nullptr;
    Call<SecIdxFADSTableFn>(SEC_SLOT_SecIdxFADSTable)(fads, &tables, &heap);
    qx7host::DeleteHeap(std::exchange(heap, nullptr));
    SEC_FADSColumnDataList* columns = nullptr;
    Call<SecIdxFADSTableColumnFn>(SEC_SLOT_SecIdxFADSTableColumn)(fads, table.c_str(), &columns, &heap);
    qx7host::DeleteHeap(heap);
    uint8_t kind = 0;
    Call<SecQueryFADSTableACLFn>(SEC_SLOT_SecQueryFADSTableACL)(fads, table.c_str(), &kind);
    Call<SecQueryFADSTableColumnACLFn>(SEC_SLOT_SecQueryFADSTableColumnACL)(fads, table.c_str(),
                                                                            column.c_str(), &kind);
    Call<SecQueryFADSTableDefaultACLFn>(SEC_SLOT_SecQueryFADSTableDefaultACL)(fads, &kind);
    Call<SecQueryFADSTableColumnDefaultACLFn>(SEC_SLOT_SecQueryFADSTableColumnDefaultACL)(fads, table.c_str(),
                                                                                          &kind);
    SEC_AccessMask mask = 0;
    uint32_t granted = 0;
    const SEC_AccessMask required = in.Mask();
    Call<SecGetFADSTableAccessMaskFn>(SEC_SLOT_SecGetFADSTableAccessMask)(token_, fads, table.c_str(), &mask);
    Call<SecGetFADSTableColumnAccessMaskFn>(SEC_SLOT_SecGetFADSTableColumnAccessMask)(
        token_, fads, table.c_str(), column.c_str(), &mask);
    Call<SecCheckAccessFADSTableFn>(SEC_SLOT_SecCheckAccessFADSTable)(token_, fads, table.c_str(), required,
                                                                      &granted);
    Call<SecCheckAccessFADSTableColumnFn>(SEC_SLOT_SecCheckAccessFADSTableColumn)(
        token_, fads, table.c_str(), column.c_str(), required, &granted);
  }

  // Maybe writes an archive by hand first (a FADS string the administrator exported at set-up,
  // or the one in the file now, edited), then imports the file under a name of the input.
  void Import(Input& in) {
    const uint8_t how = in.Byte();
    if (how & 1) WriteArchive(in, how >> 1);
    SEC_FADSInfo info = Info(in.QualifiedName());
    const std::u16string qualified = info.FADSName;  // as the record holds it: cut to its field
    const std::size_t dot = qualified.find(u'.');
    const FADSKey key{qualified.substr(0, dot),
                      dot == std::u16string::npos ? u"" : qualified.substr(dot + 1)};
    const bool existed = Exists(key);
    if (Call<SecImportFADSFn>(SEC_SLOT_SecImportFADS)(token_, &info, archives_.wide_path.c_str(),
                                                      kPassword) == 0 &&
        !qualified.empty() && !existed) {
      created_.push_back(key);
    }
    SEC_FADSInfo read{};
    read.Length = sizeof read;
    Call<SecGetFADSInfoFn>(SEC_SLOT_SecGetFADSInfo)(&read, archives_.wide_path.c_str());
  }

  void WriteArchive(Input& in, uint8_t how) {
    std::string source;
    if (const std::size_t pick = how % (archives_.bases.size() + 1); pick < archives_.bases.size()) {
      source = archives_.bases[pick];
    } else {
      std::ifstream file(archives_.path, std::ios::binary);
      source = FADSStringOf(std::string(std::istreambuf_iterator<char>(file), {}));
    }
    FADSString fads(source);
    for (int edits = (how >> 2) & 7; edits > 0; --edits) fads.Edit(in);
    std::ofstream(archives_.path, std::ios::binary | std::ios::trunc)
        << ArchiveText("PAY.F1", fads.Text(), Narrow(kPassword));
  }

  Policy policy_;
  const Archives& archives_;
  SEC_Token token_ = 0;
  std::vector<FADSKey> created_;
};

}  // namespace qx7fuzz

#endif  // QX7SEC_FUZZ_OPS_INTRUDER_H_
