// Builds security policies through the component function vector, the way an administrator's
// program does: tokens, the security state, ACDs with roles, mappings and privileges, and ACLs
// with their entries. Shared by the access tests and the benchmarks, so it asserts nothing: every
// step returns the component's code and the first failure ends the step.
//
// Calls go through the host, so they take the component gate like any caller's; a Policy may be
// used from any attached thread.
#ifndef QX7SEC_TESTS_ACCESS_POLICY_H_
#define QX7SEC_TESTS_ACCESS_POLICY_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/arena.h"
#include "host/host.h"
#include "qx7sec/directory.h"
#include "qx7sec/function_vector.h"
#include "qx7sec/records.h"

namespace qx7sec::policy {

template <std::size_t N>
void PutWide(char16_t (&field)[N], std::u16string_view text) {
  std::size_t n = 0;
  for (; n + 1 < N && n < text.size(); ++n) field[n] = text[n];
  std::fill(field + n, field + N, u'\0');
}

inline std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

struct RoleSpec {
  std::u16string name;
  std::vector<std::u16string> principals;
  std::vector<std::u16string> groups;
  std::vector<uint32_t> granted;  // privilege numbers
  std::vector<uint32_t> denied;
};

struct AceSpec {
  std::u16string role;
  uint32_t mask = 0;
  uint8_t type = SEC_ACE_GRANT;
};

struct ObjectName {
  char type = 'T';
  std::u16string prefix;
  std::u16string name;
};

class Policy {
 public:
  // Calls through the host's component function vector, or through `vector` when given (the
  // units linked into a test, bound with a vector of their own).
  explicit Policy(qx7host::Host& host, QX7Slot* vector = nullptr)
      : host_(host), vector_(vector != nullptr ? vector : host.component_vector()) {}

  template <class Fn>
  Fn Call(int slot) const {
    return reinterpret_cast<Fn>(vector_[slot]);
  }

  // A new token for `principal` with `groups`; 0 when the creation failed.
  SEC_Token Token(std::u16string_view principal, const std::vector<std::u16string>& groups = {},
                  uint32_t privileged = 0) const {
    std::vector<SEC_GroupList> chain(groups.size());
    for (std::size_t k = 0; k < groups.size(); ++k) {
      chain[k].Length = sizeof(SEC_GroupList);
      chain[k].GroupName = groups[k].c_str();
      chain[k].Next = k + 1 < groups.size() ? &chain[k + 1] : nullptr;
    }
    const std::u16string name(principal);
    SEC_Token token = 0;
    if (Call<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(name.c_str(), chain.empty() ? nullptr : chain.data(),
                                                        &token, privileged) != 0) {
      return 0;
    }
    return token;
  }

  SEC_RC Initialize(SEC_Token admin) const { return Call<SecInitializeFn>(SEC_SLOT_SecInitialize)(admin); }

  SEC_RC GetState(SEC_Token token, SEC_StateData* state) const {
    *state = SEC_StateData{};
    state->Length = sizeof(SEC_StateData);
    return Call<SecGetStateFn>(SEC_SLOT_SecGetState)(token, state);
  }

  // Sets the switches and values and keeps the stored owner.
  SEC_RC SetSwitches(SEC_Token token, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4 = 0, uint32_t v1 = 0,
                     uint32_t v2 = 0) const {
    SEC_StateData state{};
    if (const SEC_RC rc = GetState(token, &state); rc != 0) return rc;
    state.Switch1 = s1;
    state.Switch2 = s2;
    state.Switch3 = s3;
    state.Switch4 = s4;
    state.Value1 = v1;
    state.Value2 = v2;
    return Call<SecSetStateFn>(SEC_SLOT_SecSetState)(token, &state);
  }

  // Stores the ACD `name` (created when new, with its creator's administrator role) with `roles`
  // added or replaced.
  SEC_RC PutACD(SEC_Token token, std::u16string_view name, const std::vector<RoleSpec>& roles) const {
    SEC_ACDData acd{};
    acd.Length = sizeof acd;
    PutWide(acd.Name, name);
    SEC_Handle handle = 0;
    SEC_RC rc = Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token, &acd, &handle);
    if (rc != 0) return rc;
    for (const RoleSpec& role : roles) {
      if (rc = PutRole(handle, role); rc != 0) break;
    }
    if (rc == 0) {
      PutWide(acd.Name, name);
      rc = Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, &acd);
    }
    Close(handle);
    return rc;
  }

  // Stores the ACL of `object` governed by `acd` with exactly the entries `aces` (created when
  // new, replaced when stored).
  SEC_RC PutACL(SEC_Token token, const ObjectName& object, std::u16string_view acd, std::u16string_view owner,
                const std::vector<AceSpec>& aces, uint32_t default_mask = 0) const {
    SEC_ACLData record = Record(object);
    SEC_Handle handle = 0;
    SEC_RC rc = Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token, &record, &handle);
    if (rc == SECERR_NOT_FOUND) {
      handle = 0;
      rc = Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token, nullptr, &handle);
    }
    if (rc != 0) return rc;
    rc = ReplaceEntries(handle, aces);
    if (rc == 0)
      rc = Call<SecSetACLDefRoleAccessMaskFn>(SEC_SLOT_SecSetACLDefRoleAccessMask)(handle, default_mask);
    if (rc == 0) {
      PutWide(record.ACDName, acd);
      PutWide(record.Owner, owner);
      rc = Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(handle, &record);
    }
    Close(handle);
    return rc;
  }

  SEC_RC Mask(SEC_Token token, const ObjectName& object, SEC_AccessMask* mask) const {
    return Call<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(token, object.type, object.prefix.c_str(),
                                                               object.name.c_str(), mask);
  }

  SEC_RC Check(SEC_Token token, const ObjectName& object, SEC_AccessMask required, uint32_t* granted) const {
    return Call<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess)(token, object.type, object.prefix.c_str(),
                                                           object.name.c_str(), required, granted);
  }

  SEC_RC Close(SEC_Handle handle) const { return Call<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle)(handle); }

  // The directory security record of (type, prefix, name), read straight from the directory
  // (its data pointer cleared); false when there is none.
  bool Stored(char type, std::u16string_view prefix, std::u16string_view name, DSSSecurityBlock* out) const {
    *out = DSSSecurityBlock{};
    out->type = type;
    PutWide(out->prefix, prefix);
    PutWide(out->name, name);
    RDB_MEM_HANDLE heap = nullptr;
    auto get = reinterpret_cast<DSS_GetSecFn>(host_.vector(QX7_VEC_DIRECTORY)[DSS_SLOT_GET_SEC]);
    const int32_t rc = get(out, &heap);
    qx7host::DeleteHeap(heap);
    out->data = nullptr;
    return rc == 0;
  }

  static SEC_ACLData Record(const ObjectName& object) {
    SEC_ACLData record{};
    record.Length = sizeof record;
    record.ObjectType = object.type;
    PutWide(record.Prefix, object.prefix);
    PutWide(record.Name, object.name);
    return record;
  }

 private:
  SEC_RC PutRole(SEC_Handle acd, const RoleSpec& wanted) const {
    SEC_RoleData role{};
    role.Length = sizeof role;
    PutWide(role.Name, wanted.name);
    SEC_Handle handle = 0;
    SEC_RC rc = Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(acd, &role, &handle);
    if (rc != 0) return rc;
    auto map = [&](const std::u16string& name, uint32_t principal) {
      SEC_PrincipalRoleData mapping{};
      mapping.Length = sizeof mapping;
      PutWide(mapping.Name, name);
      mapping.PrincipalFlag = principal;
      return Call<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping)(handle,
                                                                                               &mapping);
    };
    for (const auto& name : wanted.principals) {
      if (rc == 0) rc = map(name, 1);
    }
    for (const auto& name : wanted.groups) {
      if (rc == 0) rc = map(name, 0);
    }
    if (rc == 0 && !(wanted.granted.empty() && wanted.denied.empty())) {
      const std::size_t n = wanted.granted.size() + wanted.denied.size();
      std::vector<uint64_t> storage(1 + n);  // count, reserved, then the entries
      auto* list = reinterpret_cast<SEC_PrivList*>(storage.data());
      list->Count = static_cast<uint32_t>(n);
      std::size_t k = 0;
      for (uint32_t p : wanted.granted) list->Entries[k++] = {p, SEC_PRIV_GRANTED};
      for (uint32_t p : wanted.denied) list->Entries[k++] = {p, SEC_PRIV_DENIED};
      rc = Call<SecSetPrivilegeListFn>(SEC_SLOT_SecSetPrivilegeList)(handle, 0, list);
    }
    if (rc == 0) {
      PutWide(role.Name, wanted.name);
      rc = Call<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole)(handle, &role);
    }
    Close(handle);
    return rc;
  }

  // Makes the ACL's entries exactly `aces`: entries of other roles go, the given ones are set.
  SEC_RC ReplaceEntries(SEC_Handle handle, const std::vector<AceSpec>& aces) const {
    SEC_ACEDataList* grants = nullptr;
    SEC_ACEDataList* denials = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    SEC_RC rc = Call<SecIdxACEFn>(SEC_SLOT_SecIdxACE)(handle, &grants, &denials, &heap);
    if (rc != 0) return rc;
    std::vector<SEC_ACEData> stale;
    for (const SEC_ACEDataList* list : {grants, denials}) {
      for (const SEC_ACEDataList* e = list; e != nullptr; e = e->Next) stale.push_back(e->Data);
    }
    qx7host::DeleteHeap(heap);
    for (SEC_ACEData& entry : stale) {
      if (rc == 0) rc = Call<SecDeleteACEFn>(SEC_SLOT_SecDeleteACE)(handle, &entry);
    }
    for (const AceSpec& wanted : aces) {
      SEC_ACEData entry{};
      entry.Length = sizeof entry;
      entry.Mask = wanted.mask;
      entry.Type = wanted.type;
      PutWide(entry.Role, wanted.role);
      if (rc == 0) rc = Call<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(handle, &entry);
    }
    return rc;
  }

  qx7host::Host& host_;
  QX7Slot* vector_;
};

}  // namespace qx7sec::policy

#endif  // QX7SEC_TESTS_ACCESS_POLICY_H_
