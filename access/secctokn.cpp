// Tokens: their creation and destruction, the principal-name queries, the compare callbacks of a
// token's lists, and SecIntFindACDs, which works out once per token and ACD which roles of the
// ACD the token holds and which privileges they give.
//
// Everything runs under the component gate: the public operations take it (except for the
// privileged token, which needs nothing), the internal ones run inside their caller's hold.
#include <cstring>
#include <iterator>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "access/access.h"
#include "access/token_cache.h"
#include "component/binding.h"
#include "component/entry_points.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "component/wide_text.h"
#include "definitions/defs_support.h"
#include "qx7sec/directory.h"
#include "trace/secctrac.h"

namespace {

using qx7sec::ACDEntry;
using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::HeapAllocate;
using qx7sec::HeldHandle;
using qx7sec::MatchedRoleNode;
using qx7sec::NameNode;
using qx7sec::OwnEntry;
using qx7sec::PrivilegeMap;
using qx7sec::Reported;
using qx7sec::ReturnHeap;
using qx7sec::RunPublic;
using qx7sec::StateTest;
using qx7sec::TokenData;

constexpr const char* kSource = "SECCTOKN.c";

// Tokens can be made only while the directory that evaluates them is reachable.
bool DirectoryBound() {
  return qx7sec::HostService<DSS_CreSecFn>(QX7_VEC_DIRECTORY, DSS_SLOT_CRE_SEC) != nullptr;
}

// The part after the last backslash, or the whole name; a view into the same string.
const char16_t* ShortName(const char16_t* long_name) {
  const char16_t* after = long_name;
  for (const char16_t* at = long_name; *at != u'\0'; ++at) {
    if (*at == u'\\') after = at + 1;
  }
  return after;
}

// Duplicates `name` onto `heap` and appends it to the names list.
Reported AppendName(Frame& f, QX7Heap heap, TokenData& token, const char16_t* name,
                    NameNode** out = nullptr) {
  NameNode* node = nullptr;
  if (const SEC_RC rc = HeapAllocate(f, heap, "SecCreateToken", &node); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  if (const SEC_RC rc =
          SecIntDupStringOnHeap(f.thread(), f.process(), heap, "SecCreateToken", name, &node->name);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
  }
  if (out != nullptr) *out = node;
  SecIntLLInsertBefore<NameNode>(&token.names, node, nullptr);
  return f.Done();
}

// The long (or short) name of a real token into the caller's buffer.
SEC_RC CopyPrincipalName(const char* operation, SEC_Token token, char16_t* out_name, bool long_name) {
  const bool internal = token == SEC_PRIVILEGED_TOKEN;
  return RunPublic({operation, kSource, internal ? Gate::kSkip : Gate::kTake, StateTest::kSkip},
                   [&](Frame& f) -> Reported {
                     // The privileged token has no name: the buffer stays as it was.
                     if (internal) return f.Done();
                     if (out_name == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Principal invalid");
                     SECHandleEntry* entry = nullptr;
                     TokenData* data = nullptr;
                     if (const Reported rc = qx7sec::TokenFromHandle(f, token, &entry, &data)) {
                       return rc;
                     }
                     const std::u16string_view name =
                         qx7sec::View(long_name ? data->long_principal : data->short_principal);
                     std::memcpy(out_name, name.data(), name.size() * sizeof(char16_t));
                     out_name[name.size()] = u'\0';
                     return f.Done();
                   });
}

SEC_RC PrincipalPointer(const char* operation, SEC_Token token, const char16_t** out_name, bool long_name) {
  return RunPublic({operation, kSource, Gate::kSkip, StateTest::kSkip}, [&](Frame& f) -> Reported {
    if (token == SEC_PRIVILEGED_TOKEN) return f.Done();
    if (out_name == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Principal invalid");
    SECHandleEntry* entry = nullptr;
    TokenData* data = nullptr;
    if (const Reported rc = qx7sec::TokenFromHandle(f, token, &entry, &data)) return rc;
    *out_name = long_name ? data->long_principal : data->short_principal;
    return f.Done();
  });
}

// A token's ACD entry that is still being built: unlinked again unless the build completes, so
// that a later evaluation starts afresh instead of reusing a partial role list.
class EntryUnderConstruction {
 public:
  EntryUnderConstruction(TokenData& token, ACDEntry* entry) : token_(token), entry_(entry) {}
  EntryUnderConstruction(const EntryUnderConstruction&) = delete;
  EntryUnderConstruction& operator=(const EntryUnderConstruction&) = delete;
  ~EntryUnderConstruction() {
    if (entry_ != nullptr) qx7sec::UnlinkACDEntry(token_, entry_);
  }
  ACDEntry* Complete() { return std::exchange(entry_, nullptr); }

 private:
  TokenData& token_;
  ACDEntry* entry_;
};

// Adds the roles of one role of the ACD that the token holds to the entry: every mapping naming
// one of the token's names gives a matched-role node (once per role), and a role matched at all
// merges its privileges into the two maps.
Reported MatchRole(Frame& f, QX7Heap heap, TokenData& token, SEC_Handle acd_handle, const SEC_RoleData& role,
                   ACDEntry& entry, PrivilegeMap& working) {
  HeldHandle role_handle(f);
  SEC_RoleData role_data = role;
  auto open_role = OwnEntry<SecOpenRoleFn>(SEC_SLOT_SecOpenRole);
  SEC_RC rc =
      open_role != nullptr ? open_role(acd_handle, &role_data, role_handle.Receive()) : SECERR_NDEFSERV;
  if (rc != 0) return f.CalleeFailed(rc, "SEC_OpenRole");

  SEC_PrincipalRoleDataList* mappings = nullptr;
  ReturnHeap mapping_heap(f);
  auto index_mappings = OwnEntry<SecIdxPrincipalToRoleMappingFn>(SEC_SLOT_SecIdxPrincipalToRoleMapping);
  rc = index_mappings != nullptr ? index_mappings(role_handle.get(), &mappings, mapping_heap.Receive())
                                 : SECERR_NDEFSERV;
  if (rc != 0) return f.CalleeFailed(rc, "SEC_IdxPrincipalToRoleMapping");

  bool matched = false;
  for (const SEC_PrincipalRoleDataList* m = mappings; m != nullptr; m = m->Next) {
    const NameNode* via = SecIntLLFind(&token.names, m->Data.Name, NamesCompare);
    if (via == nullptr) continue;
    matched = true;
    // The mapping names its role; the role's own name stands in if it did not.
    const char16_t* role_name = m->Data.RoleName[0] != u'\0' ? m->Data.RoleName : role.Name;
    if (SecIntLLFind(&entry.roles, role_name, MatchedRoleCompare) != nullptr) continue;
    MatchedRoleNode* node = nullptr;
    if (rc = HeapAllocate(f, heap, "SecIntFindACDs", &node); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    if (rc = SecIntDupStringOnHeap(f.thread(), f.process(), heap, "SecIntFindACDs", role_name, &node->role);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
    }
    if (rc = SecIntDupStringOnHeap(f.thread(), f.process(), heap, "SecIntFindACDs", m->Data.Name, &node->via);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
    }
    SecIntLLInsertUsingCompare(&entry.roles, node, node->role, MatchedRoleCompare);
  }
  if (matched) {
    if (rc = SecIntBuildMap(role_handle.get(), &entry.privileges, &working); rc != 0) {
      return f.CalleeFailed(rc, "SecIntBuildMap");
    }
  }
  return f.Done();
}

// Matches every role of the ACD as SecIdxRole lists them, each opened and its mappings indexed
// through the function vector.
Reported MatchListedRoles(Frame& f, QX7Heap heap, TokenData& token, SEC_Handle acd_handle, ACDEntry& entry,
                          PrivilegeMap& working) {
  SEC_RoleList* roles = nullptr;
  ReturnHeap role_heap(f);
  auto index_roles = OwnEntry<SecIdxRoleFn>(SEC_SLOT_SecIdxRole);
  const SEC_RC listed =
      index_roles != nullptr ? index_roles(acd_handle, &roles, role_heap.Receive()) : SECERR_NDEFSERV;
  if (listed != 0) return f.CalleeFailed(listed, "SEC_IdxRole");
  for (const SEC_RoleList* role = roles; role != nullptr; role = role->Next) {
    if (const Reported rc = MatchRole(f, heap, token, acd_handle, role->Data, entry, working)) return rc;
  }
  return f.Done();
}

// Whether the role operations of the function vector are this component's own and would show
// nothing, so that the roles of an ACD may be read from its handle directly: their frames would
// not (StandInForNestedFrame), nor would the role handles they open and close (no handle trace).
bool QuietRoleCalls(Frame& f) {
  if (OwnEntry<SecIdxRoleFn>(SEC_SLOT_SecIdxRole) != &SecIdxRole ||
      OwnEntry<SecOpenRoleFn>(SEC_SLOT_SecOpenRole) != &SecOpenRole ||
      OwnEntry<SecIdxPrincipalToRoleMappingFn>(SEC_SLOT_SecIdxPrincipalToRoleMapping) !=
          &SecIdxPrincipalToRoleMapping) {
    return false;
  }
  if (f.thread() == nullptr || (f.thread()->trace_flags[qx7sec::kComponent] & SEC_TRACE_HANDLES) != 0) {
    return false;
  }
  return qx7sec::StandInForNestedFrame(f);
}

// Whether a mapping of `role` (its groups or its principals) names one of the token's names.
bool MapsAnyName(TokenData& token, const qx7sec::RoleNode& role) {
  for (const qx7sec::ListHeader<qx7sec::MappingNode>* list : {&role.groups, &role.principals}) {
    for (const qx7sec::MappingNode* m = list->first; m != nullptr; m = m->next) {
      if (SecIntLLFind(&token.names, m->name, NamesCompare) != nullptr) return true;
    }
  }
  return false;
}

// Matches the roles of the ACD as listing, opening and indexing the mappings of every role would,
// in the same order, but opens only the roles that map one of the token's names: the others add
// nothing, and opening each role by name would make an ACD of many roles cost the square of
// their number. A role is opened by name, which opens the first role of that name.
Reported MatchHeldRoles(Frame& f, QX7Heap heap, TokenData& token, SEC_Handle acd_handle, ACDEntry& entry,
                        PrivilegeMap& working) {
  qx7sec::defs::ACDHandle acd;
  if (const Reported rc = qx7sec::defs::ValidateACD(f, acd_handle, &acd)) return rc;
  const qx7sec::ListHeader<qx7sec::RoleNode>* roles = qx7sec::defs::RoleList(acd.data);
  if (roles == nullptr) return f.Done();
  // The names are views into the ACD's records, which live as long as its handle; the map's
  // nodes come from one pool, given back at once.
  std::pmr::monotonic_buffer_resource pool(std::size_t{64} * (roles->count + 1));
  std::pmr::unordered_map<std::u16string_view, const qx7sec::RoleNode*> first_of_name(&pool);
  first_of_name.reserve(roles->count);
  constexpr std::size_t kNameUnits = sizeof(SEC_RoleData::Name) / sizeof(char16_t) - 1;
  for (const qx7sec::RoleNode* node = roles->first; node != nullptr; node = node->next) {
    // The name as the role would be opened by, cut to the field; a role opened without a name
    // has no mappings.
    const std::u16string_view name = qx7sec::FieldView(node->name).substr(0, kNameUnits);
    if (name.empty()) continue;
    const qx7sec::RoleNode* opened = first_of_name.try_emplace(name, node).first->second;
    if (!MapsAnyName(token, *opened)) continue;
    SEC_RoleData role{};
    role.Length = sizeof(SEC_RoleData);
    qx7sec::CopyWide(role.Name, node->name);
    qx7sec::CopyWide(role.Description, node->description);
    qx7sec::CopyWide(role.UpdatedBy, node->updated_by);
    qx7sec::CopyNarrow(role.UpdateTimestamp, node->update_timestamp);
    qx7sec::CopyWide(role.ACDName, acd.data->copy.Name);
    if (const Reported rc = MatchRole(f, heap, token, acd_handle, role, entry, working)) return rc;
  }
  return f.Done();
}

}  // namespace

// ---- Compare callbacks ----

int32_t ACDsCompare(const void* key, const ACDEntry* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->acd_name);
}

int32_t NamesCompare(const void* key, const NameNode* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->name);
}

int32_t MatchedRoleCompare(const void* key, const MatchedRoleNode* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->role);
}

int32_t PfxCompare(const void* key, const qx7sec::PrefixCacheNode* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->prefix);
}

int32_t AECompare(const void* key, const qx7sec::ObjectCacheNode* node) {
  const auto* object = static_cast<const ObjectKey*>(key);
  if (qx7sec::StoredType(object->type) != node->type) return 1;
  return qx7sec::CompareWide(object->name, node->name);
}

// ---- Tokens ----

SEC_RC SecCreateToken(const char16_t* principal, SEC_GroupList* groups, SEC_Token* out_token,
                      uint32_t privileged) {
  return RunPublic({"SecCreateToken", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
    if (principal == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Principal invalid");
    if (out_token == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_Token invalid");
    if (!DirectoryBound()) return f.Result(SECERR_DSS_NOT_ACTIVE);

    // Any failure below frees the entry again, and the token's heap with it.
    qx7sec::HeldTableEntry entry(f);
    if (const SEC_RC rc = entry.Allocate(SEC_HANDLE_TOKEN, qx7sec::kNoParent); rc != 0) {
      return f.CalleeFailed(rc, "SecIntAllocHandleTableEntry");
    }
    const QX7Heap heap = entry.get()->heap;
    TokenData* token = nullptr;
    if (const SEC_RC rc = HeapAllocate(f, heap, "SecCreateToken", &token); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    token->privileged = privileged;
    entry.get()->data = token;

    NameNode* principal_node = nullptr;
    if (const Reported rc = AppendName(f, heap, *token, principal, &principal_node)) return rc;
    token->long_principal = principal_node->name;
    token->short_principal = ShortName(principal_node->name);
    if (qx7sec::View(token->long_principal).size() > qx7sec::kMaxLongPrincipal ||
        qx7sec::View(token->short_principal).size() > qx7sec::kMaxShortPrincipal) {
      return f.Fail(SECERR_PRINCIPAL_TOO_LONG, "Principal exceeds maximum length supported");
    }
    for (const SEC_GroupList* group = groups; group != nullptr; group = group->Next) {
      if (group->Length != static_cast<int32_t>(sizeof(SEC_GroupList))) {
        return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_GroupList structure");
      }
      if (const Reported rc = AppendName(f, heap, *token, group->GroupName)) return rc;
    }
    if (const SEC_RC rc = qx7sec::CreateTokenIndexes(f, heap, *token); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }

    token->trace_pending = 1;
    *out_token = entry.Release();
    if (f.Traces(SEC_TRACE_DETAIL)) SecIntTraceToken(f.thread(), f.process(), *out_token);
    return f.Done();
  });
}

SEC_RC SecDestroyToken(SEC_Token token) {
  return RunPublic({"SecDestroyToken", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
    if (token == SEC_PRIVILEGED_TOKEN) return f.Done();
    qx7sec::ValidHandle<void> valid;
    if (const Reported rc = qx7sec::ValidateToken(f, token, &valid)) return rc;
    // Closing the token's heap frees all of its memory; the handles opened under it go first.
    if (const SEC_RC rc = SecIntDeallocHandleTableEntry(f.thread(), f.process(), valid.entry); rc != 0) {
      return f.CalleeFailed(rc, "SecIntDeallocHandleTableEntry");
    }
    return f.Done();
  });
}

SEC_RC SecGetLongPrincipalName(SEC_Token token, char16_t* out_name) {
  return CopyPrincipalName("SecGetLongPrincipalName", token, out_name, true);
}

SEC_RC SecGetShortPrincipalName(SEC_Token token, char16_t* out_name) {
  return CopyPrincipalName("SecGetShortPrincipalName", token, out_name, false);
}

SEC_RC SecIntGetLongPrincipalPtr(SEC_Token token, const char16_t** out_name) {
  return PrincipalPointer("SecIntGetLongPrincipalPtr", token, out_name, true);
}

SEC_RC SecIntGetShortPrincipalPtr(SEC_Token token, const char16_t** out_name) {
  return PrincipalPointer("SecIntGetShortPrincipalPtr", token, out_name, false);
}

// ---- The roles a token holds in an ACD ----

SEC_RC SecIntFindACDs(SEC_Token token, const char16_t* acd_name, ACDEntry** out_entry) {
  return RunPublic({"SecIntFindACDs", kSource, Gate::kSkip, StateTest::kSkip}, [&](Frame& f) -> Reported {
    if (out_entry == nullptr) return f.Fail(SECERR_INVALID_PARM, "null ACDEntry invalid");
    SECHandleEntry* token_entry = nullptr;
    TokenData* data = nullptr;
    if (const Reported rc = qx7sec::TokenFromHandle(f, token, &token_entry, &data)) return rc;
    const QX7Heap heap = token_entry->heap;

    // Reused until the token's caches are flushed.
    const std::u16string_view name = qx7sec::View(acd_name);
    if (ACDEntry* cached = qx7sec::FindACDEntry(*data, name)) {
      *out_entry = cached;
      return f.Done();
    }

    // A name that no ACD record can hold is no ACD.
    SEC_ACDData acd{};
    acd.Length = sizeof(SEC_ACDData);
    if (name.empty() || name.size() >= std::size(acd.Name)) {
      return f.Fail(SECERR_ACD_NOT_FOUND, "Required ACD not found");
    }
    std::memcpy(acd.Name, name.data(), name.size() * sizeof(char16_t));
    HeldHandle acd_handle(f);
    auto open_acd = OwnEntry<SecOpenACDFn>(SEC_SLOT_SecOpenACD);
    if (open_acd == nullptr || open_acd(SEC_PRIVILEGED_TOKEN, &acd, acd_handle.Receive()) != 0) {
      return f.Fail(SECERR_ACD_NOT_FOUND, "Required ACD not found");
    }

    ACDEntry* entry = nullptr;
    if (const SEC_RC rc = HeapAllocate(f, heap, "SecIntFindACDs", &entry); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    if (const SEC_RC rc = SecIntDupStringOnHeap(f.thread(), f.process(), heap, "SecIntFindACDs", acd.Name,
                                                &entry->acd_name);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
    }
    if (const SEC_RC rc = qx7sec::LinkACDEntry(f, *data, entry); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    EntryUnderConstruction building(*data, entry);
    PrivilegeMap working;
    for (uint64_t& word : working.words) word = ~uint64_t{0};

    if (QuietRoleCalls(f)) {
      if (const Reported rc = MatchHeldRoles(f, heap, *data, acd_handle.get(), *entry, working)) return rc;
    } else if (const Reported rc = MatchListedRoles(f, heap, *data, acd_handle.get(), *entry, working)) {
      return rc;
    }

    // A denial by any held role removes the privilege, "all privileges" included.
    for (int k = 0; k < 4; ++k) entry->privileges.words[k] &= working.words[k];
    data->trace_pending = 1;
    *out_entry = building.Complete();
    return f.Done();
  });
}

// What the definitions below ask of the token and ACL units (definitions/definitions.h).
const qx7sec::AccessServices qx7sec::kAccessServices = {
    .long_principal = SecIntGetLongPrincipalPtr,
    .short_principal = SecIntGetShortPrincipalPtr,
    .find_acds = SecIntFindACDs,
    .invalidate_cache = SecIntInvalidateCache,
    .build_initial_acl = SecIntBuildInitialACL,
};
