// Building policies through the function vector. See policy.h.
#include "testing/policy.h"

#include "host/arena.h"

namespace qx7sec::policy {

// Builds the component's policy objects for tests by calling its function vector. The record
// builders return zero-filled records with Length set to the record's size and the given text
// copied in. Each Policy writer opens a handle, makes its changes, writes the record back with an
// update call and then closes the handle. A failing step skips the steps after it, the handle is
// still closed, and the first non-zero code is returned.
SEC_ACDData ACDRecord(std::u16string_view name, std::u16string_view description) {
  // {} zero-fills every field, so the fields not set below, such as UpdatedBy and Action, go in as
  // zeros.
  SEC_ACDData acd{};
  acd.Length = sizeof acd;
  PutWide(acd.Name, name);
  PutWide(acd.Description, description);
  return acd;
}

SEC_RoleData RoleRecord(std::u16string_view name, std::u16string_view description) {
  SEC_RoleData role{};
  role.Length = sizeof role;
  PutWide(role.Name, name);
  PutWide(role.Description, description);
  return role;
}

SEC_PrincipalRoleData MappingRecord(std::u16string_view name, uint32_t principal_flag,
                                    std::u16string_view description) {
  SEC_PrincipalRoleData mapping{};
  mapping.Length = sizeof mapping;
  PutWide(mapping.Name, name);
  mapping.PrincipalFlag = principal_flag;
  PutWide(mapping.Description, description);
  return mapping;
}

SEC_ACLData ACLRecord(char type, std::u16string_view prefix, std::u16string_view name,
                      std::u16string_view acd_name, std::u16string_view owner,
                      std::u16string_view description) {
  SEC_ACLData acl{};
  acl.Length = sizeof acl;
  acl.ObjectType = type;
  PutWide(acl.Prefix, prefix);
  PutWide(acl.Name, name);
  PutWide(acl.ACDName, acd_name);
  PutWide(acl.Owner, owner);
  PutWide(acl.Description, description);
  return acl;
}

SEC_ACEData ACERecord(uint8_t type, std::u16string_view role, uint32_t mask) {
  SEC_ACEData ace{};
  ace.Length = sizeof ace;
  ace.Type = type;
  ace.Mask = mask;
  PutWide(ace.Role, role);
  return ace;
}

SEC_FADSData FADSRecord(std::u16string_view prefix, std::u16string_view name,
                        std::u16string_view description) {
  SEC_FADSData fads{};
  fads.Length = sizeof fads;
  PutWide(fads.Prefix, prefix);
  PutWide(fads.Name, name);
  PutWide(fads.Description, description);
  return fads;
}

SEC_Token Policy::Token(std::u16string_view principal, const std::vector<std::u16string>& groups,
                        uint32_t privileged) const {
  // The chain lives in the vector and each Next points at the following element, so the vector
  // must not be resized while the call runs. GroupName borrows from `groups`. With two groups,
  // chain[0].Next is &chain[1] and chain[1].Next is null.
  std::vector<SEC_GroupList> chain(groups.size());
  for (std::size_t k = 0; k < groups.size(); ++k) {
    chain[k].Length = sizeof(SEC_GroupList);
    chain[k].GroupName = groups[k].c_str();
    chain[k].Next = k + 1 < groups.size() ? &chain[k + 1] : nullptr;
  }
  const std::u16string name(principal);
  SEC_Token token = 0;
  // An empty group list is passed as null. On failure the code is dropped and 0 is returned, so
  // callers treat a 0 token as failure.
  if (Call<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(name.c_str(), chain.empty() ? nullptr : chain.data(),
                                                      &token, privileged) != 0) {
    return 0;
  }
  return token;
}

SEC_RC Policy::DestroyToken(SEC_Token token) const {
  return Call<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token);
}

SEC_RC Policy::Initialize(SEC_Token admin) const {
  return Call<SecInitializeFn>(SEC_SLOT_SecInitialize)(admin);
}

SEC_RC Policy::GetState(SEC_Token token, SEC_StateData* state) const {
  *state = SEC_StateData{};
  state->Length = sizeof(SEC_StateData);
  return Call<SecGetStateFn>(SEC_SLOT_SecGetState)(token, state);
}

SEC_RC Policy::SetSwitches(SEC_Token token, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4, uint32_t v1,
                           uint32_t v2) const {
  SEC_StateData state{};
  // The current state is read first, so Owner and the other fields go back into the set call
  // unchanged.
  if (const SEC_RC rc = GetState(token, &state); rc != 0) return rc;
  state.Switch1 = s1;
  state.Switch2 = s2;
  state.Switch3 = s3;
  state.Switch4 = s4;
  state.Value1 = v1;
  state.Value2 = v2;
  return Call<SecSetStateFn>(SEC_SLOT_SecSetState)(token, &state);
}

SEC_RC Policy::PutACD(SEC_Token token, std::u16string_view name, const std::vector<RoleSpec>& roles) const {
  SEC_ACDData acd = ACDRecord(name);
  SEC_Handle handle = 0;
  SEC_RC rc = Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token, &acd, &handle);
  if (rc != 0) return rc;
  for (const RoleSpec& role : roles) {
    // Roles are written in order and the loop stops at the first failure. The handle is still
    // closed below.
    if (rc = PutRole(handle, role); rc != 0) break;
  }
  if (rc == 0) {
    // The name is written again just before the update, so the update carries the wanted name
    // whatever the open call left in the record.
    PutWide(acd.Name, name);
    rc = Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, &acd);
  }
  // Reached on every path after a successful open. The close result is ignored so that rc keeps
  // the first failure.
  Close(handle);
  return rc;
}

SEC_RC Policy::PutACL(SEC_Token token, const ObjectName& object, std::u16string_view acd,
                      std::u16string_view owner, const std::vector<AceSpec>& aces,
                      uint32_t default_mask) const {
  SEC_ACLData record = Record(object);
  SEC_Handle handle = 0;
  SEC_RC rc = Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token, &record, &handle);
  // When no ACL exists for the object, a second open with a null record is tried. The handle is
  // reset so that the failed first open leaves no value in it.
  if (rc == SECERR_NOT_FOUND) {
    handle = 0;
    rc = Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token, nullptr, &handle);
  }
  if (rc != 0) return rc;
  rc = ReplaceEntries(handle, aces);
  if (rc == 0)
    rc = Call<SecSetACLDefRoleAccessMaskFn>(SEC_SLOT_SecSetACLDefRoleAccessMask)(handle, default_mask);
  if (rc == 0) {
    // The ACD name and owner are written only after the entries and the default mask have been
    // set.
    PutWide(record.ACDName, acd);
    PutWide(record.Owner, owner);
    rc = Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(handle, &record);
  }
  Close(handle);
  return rc;
}

SEC_RC Policy::PutFADS(SEC_Token token, std::u16string_view prefix, std::u16string_view name,
                       std::u16string_view description) const {
  SEC_FADSData record = FADSRecord(prefix, name, description);
  SEC_Handle handle = 0;
  // A null record is passed to the open, as in the ACL fallback when nothing is found; the wanted
  // fields arrive with the update.
  SEC_RC rc = Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(token, nullptr, &handle);
  if (rc != 0) return rc;
  rc = Call<SecUpdateFADSFn>(SEC_SLOT_SecUpdateFADS)(handle, &record);
  Close(handle);
  return rc;
}

SEC_RC Policy::Mask(SEC_Token token, const ObjectName& object, SEC_AccessMask* mask) const {
  return Call<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(token, object.type, object.prefix.c_str(),
                                                             object.name.c_str(), mask);
}

SEC_RC Policy::Check(SEC_Token token, const ObjectName& object, SEC_AccessMask required,
                     uint32_t* granted) const {
  return Call<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess)(token, object.type, object.prefix.c_str(),
                                                         object.name.c_str(), required, granted);
}

SEC_RC Policy::Close(SEC_Handle handle) const {
  return Call<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle)(handle);
}

bool Policy::Stored(char type, std::u16string_view prefix, std::u16string_view name,
                    DSSSecurityBlock* out) const {
  *out = DSSSecurityBlock{};
  out->type = type;
  PutWide(out->prefix, prefix);
  PutWide(out->name, name);
  RDB_MEM_HANDLE heap = nullptr;
  // The directory service is called directly through vector 6. The heap it returns is deleted at
  // once, and data is cleared because the heap it came with is gone.
  auto get = reinterpret_cast<DSS_GetSecFn>(host_.vector(QX7_VEC_DIRECTORY)[DSS_SLOT_GET_SEC]);
  const int32_t rc = get(out, &heap);
  qx7host::DeleteHeap(heap);
  out->data = nullptr;
  return rc == 0;
}

SEC_ACLData Policy::Record(const ObjectName& object) {
  // The ACD name, owner and description take ACLRecord's defaults.
  return ACLRecord(object.type, object.prefix, object.name);
}

SEC_RC Policy::PutRole(SEC_Handle acd, const RoleSpec& wanted) const {
  SEC_RoleData role = RoleRecord(wanted.name);
  SEC_Handle handle = 0;
  SEC_RC rc = Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(acd, &role, &handle);
  if (rc != 0) return rc;
  auto map = [&](const std::u16string& name, uint32_t principal) {
    SEC_PrincipalRoleData mapping = MappingRecord(name, principal);
    return Call<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping)(handle,
                                                                                             &mapping);
  };
  for (const auto& name : wanted.principals) {
    // Principals are mapped with flag 1 and groups with flag 0. After the first failure the
    // remaining mappings are skipped.
    if (rc == 0) rc = map(name, 1);
  }
  for (const auto& name : wanted.groups) {
    if (rc == 0) rc = map(name, 0);
  }
  if (rc == 0 && !(wanted.granted.empty() && wanted.denied.empty())) {
    const std::size_t n = wanted.granted.size() + wanted.denied.size();
    // Each uint64_t word holds either the Count and Reserved pair or one 8-byte entry, which keeps
    // the list aligned. For example, 2 granted and 1 denied give n = 3, so 4 words or 32 bytes.
    // The words are zeroed, which leaves Reserved at 0.
    std::vector<uint64_t> storage(1 + n);  // count, reserved, then the entries
    auto* list = reinterpret_cast<SEC_PrivList*>(storage.data());
    list->Count = static_cast<uint32_t>(n);
    std::size_t k = 0;
    // Granted entries come first, then denied ones, each in the order given.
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

SEC_RC Policy::ReplaceEntries(SEC_Handle handle, const std::vector<AceSpec>& aces) const {
  SEC_ACEDataList* grants = nullptr;
  SEC_ACEDataList* denials = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  // The current grants and denials come back as chains held in a returned heap. They are copied
  // out before the heap is deleted.
  SEC_RC rc = Call<SecIdxACEFn>(SEC_SLOT_SecIdxACE)(handle, &grants, &denials, &heap);
  if (rc != 0) return rc;
  std::vector<SEC_ACEData> stale;
  for (const SEC_ACEDataList* list : {grants, denials}) {
    for (const SEC_ACEDataList* e = list; e != nullptr; e = e->Next) stale.push_back(e->Data);
  }
  qx7host::DeleteHeap(heap);
  // Every existing entry is deleted before the wanted ones are added, so on success the ACL holds
  // exactly `aces`. If a delete fails, nothing is added.
  for (SEC_ACEData& entry : stale) {
    if (rc == 0) rc = Call<SecDeleteACEFn>(SEC_SLOT_SecDeleteACE)(handle, &entry);
  }
  for (const AceSpec& wanted : aces) {
    SEC_ACEData entry = ACERecord(wanted.type, wanted.role, wanted.mask);
    if (rc == 0) rc = Call<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(handle, &entry);
  }
  return rc;
}

}  // namespace qx7sec::policy
