// libFuzzer target: a principal that no role names ("DOM\mallory") runs a sequence of operations,
// decoded from the input, against a directory where an administrator stored a policy with access
// and privilege security on (fuzz/policy_bench.h). Whatever it does, afterwards
//   - access security still reads on,
//   - a fresh token of the intruder, and one of the clerk, get exactly the masks they had before
//     on the administrator's objects,
//   - the administrator's ACD (roles and mappings), ACLs (entries, default, owner, ACD,
//     description, updater) and FADS read exactly as before.
// A broken rule prints what differs and aborts. Each input runs on a fresh copy of the directory.
//
// Input: a sequence of steps; each is an operation byte and the arguments it reads (names from a
// small dictionary of the policy's names and their pattern neighbours, or spelt from an alphabet
// of letters and pattern characters; object types; masks). Runs on the fuzzer's thread only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/policy_bench.h"
#include "host/arena.h"

namespace {

using qx7fuzz::Bench;
using qx7fuzz::Fail;
using qx7fuzz::Narrow;
using qx7sec::policy::PutWide;

constexpr char16_t kIntruder[] = u"DOM\\mallory";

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
                                      u"%%"};
constexpr char16_t kAlphabet[] = u"PAYF12%_?*+\\. ol";
constexpr char kTypes[] = {'T', '*', '+', 'U', '%', 0};

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Mask() { return Byte() & 0x7F; }
  char Type() { return kTypes[Byte() % std::size(kTypes)]; }
  std::u16string Name() {
    const uint8_t pick = Byte();
    if (pick < 0xC0) return kNames[pick % std::size(kNames)];
    std::u16string name;
    for (int n = 1 + (pick & 7); n > 0; --n) name.push_back(kAlphabet[Byte() % (std::size(kAlphabet) - 1)]);
    return name;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Calls through the vector, and the records the intruder fills.
class Intruder {
 public:
  Intruder(qx7host::Host& host) : policy_(host) {
    token_ = policy_.Token(kIntruder);
    if (token_ == 0) Fail("no token for the intruder");
  }
  ~Intruder() { Call<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token_); }

  template <class Fn>
  Fn Call(int slot) const {
    return policy_.Call<Fn>(slot);
  }

  void Step(Input& in) {
    switch (in.Byte() % 15) {
      case 0:
        PutACD(in);
        break;
      case 1: {
        SEC_ACDData acd = ACD(in.Name());
        Call<SecDeleteACDFn>(SEC_SLOT_SecDeleteACD)(token_, &acd);
        break;
      }
      case 2: {
        SEC_ACDData acd = ACD(in.Name());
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
        SEC_FADSData fads = qx7fuzz::FADSRecord(in.Name(), in.Name());
        Call<SecDeleteFADSFn>(SEC_SLOT_SecDeleteFADS)(token_, &fads);
        break;
      }
      case 8: {
        SEC_FADSData fads = qx7fuzz::FADSRecord(in.Name(), in.Name());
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
    }
  }

 private:
  static SEC_ACDData ACD(std::u16string_view name) {
    SEC_ACDData acd{};
    acd.Length = sizeof acd;
    PutWide(acd.Name, name);
    return acd;
  }
  static SEC_ACLData ACL(Input& in) {
    SEC_ACLData acl{};
    acl.Length = sizeof acl;
    acl.ObjectType = in.Type();
    PutWide(acl.Prefix, in.Name());
    PutWide(acl.Name, in.Name());
    return acl;
  }
  void Close(SEC_Handle handle) const {
    if (handle != 0) policy_.Close(handle);
  }

  // Opens an ACD (by name, or a new one), maybe maps the intruder into a role of it, and stores
  // it under a name of the input.
  void PutACD(Input& in) {
    SEC_ACDData acd = ACD(in.Name());
    SEC_Handle handle = 0;
    if (Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token_, in.Byte() & 1 ? &acd : nullptr, &handle) != 0) return;
    if (in.Byte() & 1) MapIntruder(handle, in.Name());
    acd = ACD(in.Name());
    Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, &acd);
    Close(handle);
  }

  void MapIntruder(SEC_Handle acd, std::u16string_view role_name) {
    SEC_RoleData role{};
    role.Length = sizeof role;
    PutWide(role.Name, role_name);
    SEC_Handle handle = 0;
    if (Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(acd, &role, &handle) != 0) return;
    SEC_PrincipalRoleData mapping{};
    mapping.Length = sizeof mapping;
    PutWide(mapping.Name, kIntruder);
    mapping.PrincipalFlag = 1;
    Call<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping)(handle, &mapping);
    PutWide(role.Name, role_name);
    Call<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole)(handle, &role);
    Close(handle);
  }

  // Opens an ACL (by key, or a new one), gives a role a mask, and stores it under a key, an ACD
  // and an owner of the input.
  void PutACL(Input& in) {
    SEC_ACLData acl = ACL(in);
    SEC_Handle handle = 0;
    if (Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token_, in.Byte() & 1 ? &acl : nullptr, &handle) != 0) return;
    SEC_ACEData ace{};
    ace.Length = sizeof ace;
    ace.Type = in.Byte() & 1 ? SEC_ACE_GRANT : SEC_ACE_DENY;
    ace.Mask = in.Mask();
    PutWide(ace.Role, in.Name());
    Call<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(handle, &ace);
    Call<SecSetACLDefRoleAccessMaskFn>(SEC_SLOT_SecSetACLDefRoleAccessMask)(handle, in.Mask());
    acl = ACL(in);
    PutWide(acl.ACDName, in.Name());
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
    SEC_ACEData ace{};
    ace.Length = sizeof ace;
    ace.Type = in.Byte() & 1 ? SEC_ACE_GRANT : SEC_ACE_DENY;
    PutWide(ace.Role, in.Name());
    Call<SecDeleteACEFn>(SEC_SLOT_SecDeleteACE)(handle, &ace);
    Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(handle, &acl);
    Close(handle);
  }

  // Opens a stored ACD and changes a role of it: the intruder mapped in, the role deleted, or
  // every privilege granted to it; then stores the ACD back.
  void EditRoles(Input& in) {
    SEC_ACDData acd = ACD(in.Name());
    SEC_Handle handle = 0;
    if (Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token_, &acd, &handle) != 0) return;
    const std::u16string role_name = in.Name();
    switch (in.Byte() % 3) {
      case 0:
        MapIntruder(handle, role_name);
        break;
      case 1: {
        SEC_RoleData role{};
        role.Length = sizeof role;
        PutWide(role.Name, role_name);
        Call<SecDeleteRoleFn>(SEC_SLOT_SecDeleteRole)(handle, &role);
        break;
      }
      case 2: {
        SEC_RoleData role{};
        role.Length = sizeof role;
        PutWide(role.Name, role_name);
        SEC_Handle role_handle = 0;
        if (Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(handle, &role, &role_handle) == 0) {
          SEC_PrivList none{};
          Call<SecSetPrivilegeListFn>(SEC_SLOT_SecSetPrivilegeList)(role_handle, 1, &none);
          PutWide(role.Name, role_name);
          Call<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole)(role_handle, &role);
          Close(role_handle);
        }
        break;
      }
    }
    acd = ACD(in.Byte() & 1 ? std::u16string(acd.Name) : in.Name());
    Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, &acd);
    Close(handle);
  }

  // Opens a FADS (by key, or a new one) and stores it under a key of the input.
  void PutFADS(Input& in) {
    SEC_FADSData fads = qx7fuzz::FADSRecord(in.Name(), in.Name());
    SEC_Handle handle = 0;
    if (Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(token_, in.Byte() & 1 ? &fads : nullptr, &handle) != 0)
      return;
    fads = qx7fuzz::FADSRecord(in.Name(), in.Name(), u"intruder");
    Call<SecUpdateFADSFn>(SEC_SLOT_SecUpdateFADS)(handle, &fads);
    Close(handle);
  }

  qx7sec::policy::Policy policy_;
  SEC_Token token_ = 0;
};

// Everything the administrator stored, as text, read by a fresh administrator token.
std::string Snapshot(const qx7sec::policy::Policy& policy) {
  std::ostringstream out;
  const SEC_Token admin = policy.Token(qx7fuzz::kAdmin);
  SEC_ACDData acd{};
  acd.Length = sizeof acd;
  PutWide(acd.Name, qx7fuzz::kACD);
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
    SEC_ACLData acl = qx7sec::policy::Policy::Record(qx7fuzz::kObjects[k]);
    SEC_Handle handle = 0;
    const SEC_RC rc = policy.Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(admin, &acl, &handle);
    out << "ACL " << k << " rc " << rc;
    if (rc == 0) {
      out << " " << Narrow(acl.Description) << " owner " << Narrow(acl.Owner) << " ACD "
          << Narrow(acl.ACDName) << " by " << Narrow(acl.UpdatedBy) << " at " << acl.UpdateTimestamp;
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
      policy.Close(handle);
    }
    out << "\n";
  }
  SEC_FADSData fads = qx7fuzz::FADSRecord(u"PAY", u"F1");
  out << "FADS rc " << policy.Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS)(admin, &fads) << " "
      << Narrow(fads.Description) << " by " << Narrow(fads.UpdatedBy) << " at " << fads.UpdateTimestamp
      << "\n";
  policy.Call<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(admin);
  return out.str();
}

struct Before {
  qx7fuzz::Directories directories;
  std::array<uint32_t, qx7fuzz::kObjects.size()> intruder{};
  std::array<uint32_t, qx7fuzz::kObjects.size()> clerk{};
  std::string snapshot;
};
Before* before = nullptr;

std::string Show(const std::array<uint32_t, qx7fuzz::kObjects.size()>& masks) {
  std::string text;
  for (uint32_t mask : masks) text += std::to_string(mask) + " ";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  before = new Before;
  {
    Bench bench(before->directories.stored());
    qx7fuzz::StorePolicy(bench);
  }
  Bench bench(before->directories.Fresh());
  const auto policy = bench.policy();
  before->intruder = qx7fuzz::Masks(policy, kIntruder);
  before->clerk = qx7fuzz::Masks(policy, qx7fuzz::kClerk);
  before->snapshot = Snapshot(policy);
  if (!qx7fuzz::AccessSecurityOn(policy)) Fail("access security is off after the set-up");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Bench bench(before->directories.Fresh());
  {
    Intruder intruder(bench.host());
    Input in(data, size);
    for (int steps = 0; !in.empty() && steps < 64; ++steps) intruder.Step(in);
  }
  const auto policy = bench.policy();
  SEC_RC rc = 0;
  if (!qx7fuzz::AccessSecurityOn(policy, &rc))
    Fail("access security no longer reads on (SecGetState %d)", rc);
  // On the objects the administrator protected, both masks are exactly as they were. An object
  // without an ACL grants everyone everything; anyone may protect it with a first ACL, which can
  // only take rights away, so its masks are not compared.
  auto same_on_protected = [](const auto& now, const auto& then) {
    return std::equal(now.begin(), now.begin() + qx7fuzz::kObjectsWithACL, then.begin());
  };
  if (const auto masks = qx7fuzz::Masks(policy, kIntruder); !same_on_protected(masks, before->intruder)) {
    Fail("the intruder's masks are %s, they were %s", Show(masks).c_str(), Show(before->intruder).c_str());
  }
  if (const auto masks = qx7fuzz::Masks(policy, qx7fuzz::kClerk); !same_on_protected(masks, before->clerk)) {
    Fail("the clerk's masks are %s, they were %s", Show(masks).c_str(), Show(before->clerk).c_str());
  }
  if (const std::string now = Snapshot(policy); now != before->snapshot) {
    Fail("the administrator's records changed:\n%s\nthey were:\n%s", now.c_str(), before->snapshot.c_str());
  }
  return 0;
}
