// Access control definitions: reading, listing and deleting ACD records, opening an ACD into a
// handle (a stored one, or a new one that starts with its creator as administrator), storing it
// again, and the name map, the process-wide cache of ACD names and identifiers.
//
// All of it runs under the component gate. The name map is valid until the next flush
// (SecIntInvalidateCache, which every SecUpdateACD makes, and a write by another process, seen
// through the directory's change stamp); SecDeleteACD drops the node of the name it deletes.
// Nodes stay on the process heap until the process ends.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <span>

#include "component/access_check.h"
#include "component/binding.h"
#include "component/entry_points.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "component/security_state.h"
#include "definitions/definitions.h"
#include "definitions/defs_support.h"
#include "directory/dss_batch.h"
#include "directory/seccdsss.h"

namespace {

using qx7sec::CallOwn;
using qx7sec::CheckAccess;
using qx7sec::CheckDefaultACDAccess;
using qx7sec::CopyNarrow;
using qx7sec::CopyWide;
using qx7sec::Frame;
using qx7sec::IsEmpty;
using qx7sec::kACDPrefix;
using qx7sec::kACDType;
using qx7sec::kDefaultACDIdentifier;
using qx7sec::kDefaultACDName;
using qx7sec::Reported;
using qx7sec::View;

constexpr const char* kSource = "SECCACD.c";
constexpr char16_t kAny[] = u"%";
// The state text of a security state with every switch off and both values 0.
constexpr char16_t kInitialState[] = u"----0000000000000000";
static_assert(std::size(kInitialState) == qx7sec::kStateTextLength + 1);
constexpr char16_t kAdministratorRole[] = u"Zelto Administrator";
constexpr char16_t kAdministratorDescription[] = u"Security Manager";
constexpr uint32_t kAccessRead = SEC_ACCESS_READ;
constexpr uint32_t kAccessUpdate = SEC_ACCESS_UPDATE;
constexpr uint32_t kAccessDelete = SEC_ACCESS_DELETE;

constexpr qx7sec::FrameOptions WithoutStateTest(const char* name) {
  return {name, kSource, qx7sec::Gate::kTake, qx7sec::StateTest::kSkip};
}

// Switch 2 of the state (privilege security), read with `token` through the vector. An
// unreadable state reads as all switches off.
bool PrivilegeSecurityOn(SEC_Token token) {
  SEC_StateData state{};
  state.Length = sizeof state;
  CallOwn<SecGetStateFn>(SEC_SLOT_SecGetState, token, &state);
  return state.Switch2 != 0;
}

// True when a security record of type '+' is an ACD: not one of the ACLs that protect ACDs
// (prefix "S_QRX_ACD"), holding an ACD tree, under an identifier (a creation time, or "*" for
// the default ACD). Anything else found under an ACD's key is not used as one.
bool IsACDRecord(const DSSSecurityBlock& record) {
  if (record.type != kACDType || View(record.prefix) == kACDPrefix) return false;
  if (!qx7sec::dss::HoldsTree(record, qx7sec::kACDStructId)) return false;
  const std::u16string_view identifier = View(record.name);
  return identifier.size() == qx7sec::kACDIdentifierLength ||
         (identifier == kDefaultACDIdentifier && View(record.prefix) == kDefaultACDName);
}

// The ACD record of a chain: 0 with *out_record; SECERR_NOT_FOUND when the chain holds none; and
// SECERR_DSS_DAMAGED when it holds none but something else stands where an ACD's record would
// (type '+', not an ACL of an ACD, under an identifier): damage is refused, never read as "no
// such ACD", which would hand the ACD's objects to the default ACD's roles.
SEC_RC FindACD(const DSSSecurityElement* chain, const DSSSecurityBlock** out_record) {
  SEC_RC rc = SECERR_NOT_FOUND;
  for (; chain != nullptr; chain = chain->next) {
    const DSSSecurityBlock& record = chain->record;
    if (IsACDRecord(record)) {
      *out_record = &record;
      return 0;
    }
    const std::u16string_view identifier = View(record.name);
    if (record.type == kACDType && View(record.prefix) != kACDPrefix &&
        (identifier.size() == qx7sec::kACDIdentifierLength || identifier == kDefaultACDIdentifier)) {
      rc = SECERR_DSS_DAMAGED;
    }
  }
  return rc;
}

// "S_QRX_ACD" is where the ACLs that protect ACDs are kept: an ACD of that name would be read,
// replaced and deleted together with all of them.
bool IsReservedName(const char16_t* name) { return View(name) == kACDPrefix; }

// The creation time one second later, in the same "%Y-%m-%d-%H.%M.%S" form; false when the text
// is not such a time.
bool NextSecond(char16_t (&identifier)[qx7sec::kACDIdentifierLength + 1]) {
  char text[qx7sec::kACDIdentifierLength + 1] = {};
  for (std::size_t k = 0; k < qx7sec::kACDIdentifierLength; ++k) {
    if (identifier[k] == u'\0' || identifier[k] >= 0x80) return false;
    text[k] = static_cast<char>(identifier[k]);
  }
  std::tm time{};
  if (std::sscanf(text, "%4d-%2d-%2d-%2d.%2d.%2d", &time.tm_year, &time.tm_mon, &time.tm_mday, &time.tm_hour,
                  &time.tm_min, &time.tm_sec) != 6) {
    return false;
  }
  time.tm_year -= 1900;
  time.tm_mon -= 1;
  time.tm_sec += 1;
  time.tm_isdst = -1;
  const std::time_t later = std::mktime(&time);
  std::tm local{};
  if (later == static_cast<std::time_t>(-1) || localtime_r(&later, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d-%H.%M.%S", &local) != qx7sec::kACDIdentifierLength) {
    return false;
  }
  for (std::size_t k = 0; k <= qx7sec::kACDIdentifierLength; ++k) {
    identifier[k] = static_cast<unsigned char>(text[k]);
  }
  return true;
}

// A new ACD's identifier: its creation time. Returns the code set: without a clock there is no
// identifier.
Reported NewIdentifier(Frame& f, char16_t (&identifier)[qx7sec::kACDIdentifierLength + 1]) {
  if (SecIntGetWTS(identifier) != static_cast<int32_t>(qx7sec::kACDIdentifierLength)) {
    return f.Fail(SECERR_INVALID_STATE, "SecIntGetWTS failed");
  }
  return f.Done();
}

// Starts a new ACD in `handle`: an empty content with the administrator role, to which the
// opening token's principal is mapped. Returns the code set.
Reported StartNewACD(Frame& f, SEC_Token token, SEC_Handle acd_handle, qx7sec::ACDHandleData* handle,
                     QX7Heap heap, qx7sec::HeldHandle& role_handle) {
  if (!PrivilegeSecurityOn(token)) {
    if (const Reported rc = CheckDefaultACDAccess(f, token, kAccessUpdate)) return rc;
  }
  if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecOpenACD", &handle->content); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  handle->content->version = 1;

  SEC_RoleData role{};
  role.Length = sizeof role;
  if (const SEC_RC rc =
          CallOwn<SecOpenRoleFn>(SEC_SLOT_SecOpenRole, acd_handle, &role, role_handle.Receive());
      rc != 0) {
    return f.CalleeFailed(rc, "SEC_OpenRole");
  }

  SEC_PrincipalRoleData mapping{};
  mapping.Length = sizeof mapping;
  CallOwn<SecGetLongPrincipalNameFn>(SEC_SLOT_SecGetLongPrincipalName, token, +mapping.Name);
  mapping.PrincipalFlag = 1;
  CopyWide(mapping.Description, kAdministratorDescription);
  if (const SEC_RC rc = CallOwn<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping,
                                                                   role_handle.get(), &mapping);
      rc != 0) {
    return f.CalleeFailed(rc, "SEC_UpdatePrincipalToRoleMapping");
  }

  CopyWide(role.Name, kAdministratorRole);
  CopyWide(role.Description, kAdministratorDescription);
  if (const SEC_RC rc = CallOwn<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole, role_handle.get(), &role); rc != 0) {
    return f.CalleeFailed(rc, "SEC_UpdateRole");
  }
  return f.Done();
}

// Carries the ACL that protects the ACD the handle was opened on over to the ACD's new name.
Reported CopyACL(Frame& f, const qx7sec::ACDHandleData& handle, const SEC_ACDData& acd) {
  const SEC_RC rc = SecIntCopyDSSSec(f.thread(), f.process(), kACDType, kACDPrefix, handle.copy.Name,
                                     kACDType, kACDPrefix, acd.Name, acd.UpdatedBy);
  return rc != 0 ? f.CalleeFailed(rc, "SecIntCopyDSSSec") : f.Done();
}

// The ACL a new ACD is stored with, built on `heap`: under a new name the ACL of the ACD the
// handle was opened on, else the initial ACL (its creator as owner, every right for its
// administrators). Returns the code set.
Reported NewACDsACL(Frame& f, const qx7sec::ACDHandleData& handle, const SEC_ACDData& acd, bool name_changed,
                    QX7Heap heap, qx7sec::ACLBody** out_body) {
  if (name_changed) {
    void* root = nullptr;
    char struct_id[QX7_STRUCT_ID_LENGTH + 1] = {};
    if (const SEC_RC rc = SecIntGetDSSSec(f.thread(), f.process(), heap, kACDType, kACDPrefix,
                                          handle.copy.Name, {}, &root, {}, {}, {}, struct_id);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntCopyDSSSec");
    }
    if (root == nullptr || !qx7sec::dss::IsACLTree(struct_id)) {
      return f.Fail(SECERR_DSS_DAMAGED, "The ACL of the ACD is damaged");
    }
    *out_body = static_cast<qx7sec::ACLBody*>(root);
    return f.Done();
  }
  SEC_ACLData acl{};
  acl.Length = sizeof acl;
  acl.ObjectType = kACDType;
  CopyWide(acl.Prefix, kACDPrefix);
  CopyWide(acl.Name, acd.Name);
  CopyWide(acl.ACDName, acd.Name);
  CopyWide(acl.Owner, handle.long_principal);
  char16_t acd_id[qx7sec::kACDIdentifierLength + 1];
  if (const SEC_RC rc =
          qx7sec::kAccessServices.build_initial_acl(f.thread(), f.process(), heap, &acl, out_body, acd_id);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntCreateInitialACL");
  }
  return f.Done();
}

// SecUpdateACD for a name that is not stored yet: the ACD is created together with the ACL that
// protects it, in one transaction, or not at all. The same transaction makes sure that no ACD of
// this name and none of this identifier exists (another process may be creating one right now),
// and that no record still names the identifier: an identifier taken moves on by a second. An
// ACL found in place for an ACD that does not exist (left by a crash, or stored ahead by someone)
// is replaced: nobody keeps a right on a new ACD that its creator did not give.
Reported CreateACD(Frame& f, qx7sec::ACDHandleData* handle, SEC_ACDData* acd, const char16_t* description,
                   bool name_changed) {
  acd->Action = 1;
  if (!PrivilegeSecurityOn(handle->token)) {
    if (const Reported rc = CheckDefaultACDAccess(f, handle->token, kAccessUpdate)) return rc;
  }
  qx7sec::kAccessServices.invalidate_cache(handle->token);
  qx7sec::TemporaryHeap heap(f, "SecUpdateACD");
  if (const SEC_RC rc = heap.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
  qx7sec::ACLBody* acl = nullptr;
  if (const Reported rc = NewACDsACL(f, *handle, *acd, name_changed, heap.get(), &acl)) return rc;

  const bool is_default = View(acd->Name) == kDefaultACDName;
  if (is_default) {
    CopyWide(handle->identifier, kDefaultACDIdentifier);
  } else if (const Reported rc = NewIdentifier(f, handle->identifier)) {
    return rc;
  }
  // Another creator within the same seconds takes them one by one; a bound keeps a directory
  // that refuses every identifier from holding the caller for ever.
  for (int tries = 0; tries < 1000; ++tries) {
    qx7sec::dss::Batch batch(f, "SecUpdateACD");
    if (const Reported rc = batch.RequireAbsent(kACDType, acd->Name, u"", u"")) return rc;
    // The steps that may find the identifier taken, and the two writes after them.
    uint32_t identifier_steps = 0;
    if (!is_default) {
      if (const Reported rc = batch.RequireAbsent(kACDType, u"", handle->identifier, kDefaultACDIdentifier)) {
        return rc;
      }
      // ACLs left by a deleted ACD still name it by its identifier: a new ACD under that
      // identifier would inherit them, so it is taken only when no record names it.
      if (const Reported rc = batch.RequireAbsent('%', u"", u"", handle->identifier)) return rc;
      identifier_steps = 2;
    }
    const uint32_t store_acl = 1 + identifier_steps;
    const uint32_t store_acd = store_acl + 1;
    // The ACD's own ACL, and the record of every ACD but the default one, give the default ACD's
    // identifier as their ACD identifier.
    const char16_t* const own_id = kDefaultACDIdentifier;
    const qx7sec::dss::RecordWrite own_acl{kACDType, kACDPrefix,           acd->Name,      own_id,
                                           acl,      qx7sec::kACLStructId, acd->UpdatedBy, description};
    // The default ACD's record holds the security state: it is born with every switch off, the
    // state that initialization then stores, so that no process ever reads a state half made.
    const qx7sec::dss::RecordWrite record{
        kACDType,        acd->Name,         handle->identifier, is_default ? kInitialState : own_id,
        handle->content, handle->struct_id, acd->UpdatedBy,     description};
    // A batch step reports why it was refused; the step is reported over it, as a callee (class 4).
    if (const Reported rc = batch.PutSecurity(own_acl))
      return f.CalleeFailed(rc.code(), "SecIntCreateInitialACL");
    if (const Reported rc = batch.CreateSecurity(record))
      return f.CalleeFailed(rc.code(), "SecIntCreateDSSSec");
    uint32_t failed = 0;
    const int32_t rc = batch.Apply(&failed);
    const bool identifier_taken = failed >= 1 && failed <= identifier_steps;
    if (rc == DSS_EXISTS && identifier_taken && NextSecond(handle->identifier)) continue;
    if (rc == DSS_EXISTS) return f.CalleeFailed(SECERR_ALREADY_EXISTS, "SecIntCreateDSSSec");
    if (rc != 0) {
      f.NoteHostFailure("DSS_Apply", rc);
      return f.CalleeFailed(static_cast<int16_t>(rc),
                            failed == store_acl ? "SecIntCreateInitialACL" : "SecIntCreateDSSSec");
    }
    if (is_default) CopyWide(f.process()->owner, handle->long_principal);
    CopyWide(acd->UpdatedBy, batch.security(store_acd).updated_by);
    CopyNarrow(acd->UpdateTimestamp, batch.security(store_acd).timestamp);
    handle->generation = batch.generation(store_acd);
    handle->copy = *acd;
    return f.Done();
  }
  return f.Fail(SECERR_ALREADY_EXISTS, "No free ACD identifier");
}

// SecUpdateACD for a stored name: the record is rewritten (under a new name it replaces the
// content of the ACD of that name; the ACD the handle was opened on stays).
Reported RewriteACD(Frame& f, qx7sec::ACDHandleData* handle, SEC_ACDData* acd, const char16_t* description,
                    bool name_changed) {
  acd->Action = 2;
  // A process initializing security stores the default ACD through a handle it opened new. Finding
  // that ACD stored means another process initialized security since this one looked: rewriting it
  // would replace the other's administrator and report a second initialization as a success.
  if (handle->generation == 0 && View(acd->Name) == kDefaultACDName &&
      qx7sec::SecurityState(*f.process()).initializing()) {
    return f.Fail(SECERR_INVALID_STATE, "Security already initialized");
  }
  const SEC_AccessMask mask = name_changed ? kAccessUpdate | SEC_ACCESS_ACL_UPDATE : kAccessUpdate;
  if (const Reported rc = CheckAccess(f, handle->token, kACDType, kACDPrefix, acd->Name, mask)) {
    return rc;
  }
  qx7sec::kAccessServices.invalidate_cache(handle->token);
  if (name_changed) {
    if (const Reported rc = CopyACL(f, *handle, *acd)) return rc;
    handle->copy = *acd;
  }
  // The default ACD's record keeps the stored state in its identifier field (the cached state).
  char16_t acd_id[qx7sec::kStateTextLength + 1] = {};
  if (View(acd->Name) == kDefaultACDName) {
    qx7sec::WriteStateText(*f.process(), acd_id);
  } else {
    CopyWide(acd_id, kDefaultACDIdentifier);
  }
  // The generation this handle read of this very ACD tells every later version apart, also an
  // ACD deleted and created again by another process within the same second.
  const uint64_t read = name_changed ? 0 : handle->generation;
  const qx7sec::DSSUpdateSource source{handle->content, handle->copy.UpdatedBy, handle->copy.UpdateTimestamp,
                                       read};
  uint64_t generation = 0;
  if (const SEC_RC rc =
          SecIntUpdDSSSec(f.thread(), f.process(), kACDType, acd->Name, handle->identifier, acd_id, &source,
                          acd->UpdatedBy, acd->UpdateTimestamp, description, handle->struct_id, &generation);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntUpdDSSSec");
  }
  handle->generation = generation;
  handle->copy = *acd;
  return f.Done();
}

}  // namespace

SEC_RC SecGetACD(SEC_Token token, SEC_ACDData* acd) {
  return qx7sec::RunPublic({"SecGetACD", kSource}, [&](Frame& f) -> Reported {
    if (acd == nullptr) return f.Fail(SECERR_INVALID_PARM, "null \"SEC_ACDData\" invalid");
    if (acd->Length != sizeof(SEC_ACDData)) {
      return f.Fail(SECERR_INVALID_PARM, "Invalid \"SEC_ACDData\" structure");
    }
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    if (IsEmpty(acd->Name)) return f.Fail(SECERR_INVALID_NAME, "Missing name for ACD get");
    if (IsReservedName(acd->Name)) return f.Fail(SECERR_INVALID_NAME, "Invalid name for ACD get");

    qx7sec::ReturnHeap records(f);
    DSSSecurityElement* chain = nullptr;
    SEC_RC rc =
        SecIntIdxDSSSec(f.thread(), f.process(), kACDType, acd->Name, kAny, kAny, &chain, records.Receive());
    const DSSSecurityBlock* record = nullptr;
    if (rc == 0) rc = FindACD(chain, &record);
    if (rc != 0) return f.CalleeFailed(rc, "SecIntIdxDSSSec");
    CopyWide(acd->Description, record->description);
    CopyWide(acd->UpdatedBy, record->updated_by);
    CopyNarrow(acd->UpdateTimestamp, record->timestamp);
    return f.Done();
  });
}

SEC_RC SecDeleteACD(SEC_Token token, SEC_ACDData* acd) {
  return qx7sec::RunPublic(WithoutStateTest("SecDeleteACD"), [&](Frame& f) -> Reported {
    if (acd == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACDData invalid");
    if (acd->Length != sizeof(SEC_ACDData)) {
      return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_ACDData structure");
    }
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    if (IsEmpty(acd->Name)) return f.Fail(SECERR_INVALID_NAME, "Missing name for ACD deletion");
    if (token != SEC_PRIVILEGED_TOKEN) {
      // The directory reads '%' as "any": a caller deletes exactly the ACD it names, and never
      // the default one.
      const std::u16string_view name = View(acd->Name);
      if (name.find_first_of(u"%*") != std::u16string_view::npos || name == kDefaultACDName ||
          IsReservedName(acd->Name)) {
        return f.Fail(SECERR_INVALID_NAME, "Invalid name for ACD deletion");
      }
      if (const Reported rc = CheckAccess(f, token, kACDType, kACDPrefix, acd->Name, kAccessDelete)) {
        return rc;
      }
    }
    if (const SEC_RC rc = SecIntDelDSSSec(f.thread(), f.process(), kACDType, acd->Name, kAny, kAny,
                                          acd->UpdatedBy, acd->UpdateTimestamp);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntDelDSSSec");
    }
    // Every node of the name goes: an update refused before its flush can leave a second one,
    // and a stale identifier would later hide an ACD created again under this name.
    while (SecIntLLRemoveUsingCompare(qx7sec::ACDNameCache(f.process()), acd->Name, ACDNameCompare) != 0) {
    }
    return f.Done();
  });
}

SEC_RC SecIdxACD(SEC_Token token, SEC_ACDList** out_list, RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic({"SecIdxACD", kSource}, [&](Frame& f) -> Reported {
    if (out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACDList invalid");
    if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;

    qx7sec::ReturnHeap records(f);
    DSSSecurityElement* record = nullptr;
    if (const SEC_RC rc =
            SecIntIdxDSSSec(f.thread(), f.process(), kACDType, kAny, kAny, kAny, &record, records.Receive());
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntIdxDSSSec");
    }
    qx7sec::ReturnHeap heap(f);
    if (const Reported rc = heap.Open()) return rc;
    SEC_ACDList* first = nullptr;
    SEC_ACDList* last = nullptr;
    for (; record != nullptr; record = record->next) {
      // The ACLs that protect ACDs are stored under the same type; only ACD records are listed.
      if (!IsACDRecord(record->record)) continue;
      void* memory = nullptr;
      if (const SEC_RC rc =
              SecIntHeapAlloc(f.thread(), f.process(), heap.get(), "SecIdxACD", sizeof(SEC_ACDList), &memory);
          rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
      }
      auto* element = static_cast<SEC_ACDList*>(memory);
      element->Data.Length = sizeof(SEC_ACDData);
      CopyWide(element->Data.Name, record->record.prefix);
      CopyWide(element->Data.Description, record->record.description);
      CopyWide(element->Data.UpdatedBy, record->record.updated_by);
      CopyNarrow(element->Data.UpdateTimestamp, record->record.timestamp);
      (last != nullptr ? last->Next : first) = element;
      last = element;
    }
    *out_list = first;
    heap.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecOpenACD(SEC_Token token, SEC_ACDData* acd, SEC_Handle* out_handle) {
  return qx7sec::RunPublic({"SecOpenACD", kSource}, [&](Frame& f) -> Reported {
    if (out_handle == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_Handle invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;

    // Destroyed in reverse order: the role handle closes before a failed open frees the entry.
    qx7sec::HeldTableEntry entry(f);
    qx7sec::HeldHandle role_handle(f);
    if (const SEC_RC rc = entry.Allocate(SEC_HANDLE_ACD, qx7sec::HandleIndex(token)); rc != 0) {
      return f.CalleeFailed(rc, "SecIntAllocHandleTableEntry");
    }
    const QX7Heap heap = entry.get()->heap;
    qx7sec::ACDHandleData* handle = nullptr;
    if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecOpenACD", &handle); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    handle->token = token;
    if (const SEC_RC rc = qx7sec::kAccessServices.long_principal(token, &handle->long_principal); rc != 0) {
      return f.CalleeFailed(rc, "SecIntGetLongPrincipalPtr");
    }
    if (const SEC_RC rc = qx7sec::kAccessServices.short_principal(token, &handle->short_principal); rc != 0) {
      return f.CalleeFailed(rc, "SecIntGetShortPrincipalPtr");
    }
    std::memcpy(handle->struct_id, qx7sec::kACDStructId, sizeof handle->struct_id);
    entry.get()->data = handle;
    const SEC_Handle acd_handle = qx7sec::HandleValue(*entry.get());

    if (acd != nullptr && !IsEmpty(acd->Name)) {
      if (acd->Length != sizeof(SEC_ACDData)) {
        return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_ACDData structure");
      }
      if (IsReservedName(acd->Name)) return f.Fail(SECERR_INVALID_NAME, "Invalid name for ACD open");
      if (const Reported rc = CheckAccess(f, token, kACDType, kACDPrefix, acd->Name, kAccessRead)) {
        return rc;
      }
      // A name that is not stored, or a record that cannot be read, opens a new ACD instead; a
      // record that is damaged is refused.
      char16_t identifier[qx7sec::kACDIdentifierLength + 1] = {};
      const SEC_RC lookup = SecIntGetACDMapId(f.thread(), f.process(), acd->Name, identifier, 0);
      if (lookup == SECERR_DSS_DAMAGED) return f.CalleeFailed(lookup, "SecIntGetACDMapId");
      if (lookup == 0) {
        void* content = nullptr;
        char struct_id[sizeof handle->struct_id] = {};
        if (SecIntGetDSSSec(f.thread(), f.process(), heap, kACDType, acd->Name, identifier, {}, &content,
                            acd->UpdatedBy, acd->UpdateTimestamp, acd->Description, struct_id,
                            &handle->generation) == 0) {
          // What is stored under an ACD's key must be an ACD: anything else is damage, refused.
          if (content == nullptr || std::memcmp(struct_id, qx7sec::kACDStructId, QX7_STRUCT_ID_LENGTH) != 0) {
            return f.Fail(SECERR_DSS_DAMAGED, "The record of the ACD is damaged");
          }
          handle->content = static_cast<qx7sec::ACDContents*>(content);
          std::memcpy(handle->identifier, identifier, sizeof identifier);
          handle->copy = *acd;
          if (f.Traces(SEC_TRACE_DETAIL)) SecIntTraceACD(f.thread(), f.process(), handle);
        }
      }
    }
    if (handle->content == nullptr) {
      if (const Reported rc = StartNewACD(f, token, acd_handle, handle, heap, role_handle)) return rc;
    }
    *out_handle = entry.Release();
    return f.Done();
  });
}

SEC_RC SecUpdateACD(SEC_Handle acd_handle, SEC_ACDData* acd) {
  return qx7sec::RunPublic(WithoutStateTest("SecUpdateACD"), [&](Frame& f) -> Reported {
    if (acd == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACDData invalid");
    if (acd->Length != sizeof(SEC_ACDData)) {
      return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_ACDData structure");
    }
    qx7sec::defs::ACDHandle validated;
    if (const Reported rc = qx7sec::defs::ValidateACD(f, acd_handle, &validated)) return rc;
    qx7sec::ACDHandleData* handle = validated.data;
    if (IsEmpty(acd->Name)) return f.Fail(SECERR_INVALID_NAME, "ACD name not specified");
    if (IsReservedName(acd->Name)) return f.Fail(SECERR_INVALID_NAME, "Invalid ACD name");

    const char16_t* description = IsEmpty(acd->Description) ? u"" : acd->Description;
    if (IsEmpty(acd->UpdatedBy)) CopyWide(acd->UpdatedBy, handle->long_principal);
    const bool name_changed =
        !IsEmpty(handle->copy.Name) && qx7sec::CompareWide(handle->copy.Name, acd->Name) != 0;
    // Under a new name the ACD is stored with a copy of the ACL of the one opened, whose entries
    // then name the roles the caller edited in the handle (where it may have mapped itself to
    // any): copying that ACL is reading it.
    if (name_changed) {
      if (const Reported rc =
              CheckAccess(f, handle->token, kACDType, kACDPrefix, handle->copy.Name, SEC_ACCESS_ACL_READ)) {
        return rc;
      }
    }

    const SEC_RC lookup = SecIntGetACDMapId(f.thread(), f.process(), acd->Name, handle->identifier, 1);
    if (lookup == SECERR_NOT_FOUND) return CreateACD(f, handle, acd, description, name_changed);
    if (lookup != 0) return f.CalleeFailed(lookup, "SecIntGetACDMapId");
    return RewriteACD(f, handle, acd, description, name_changed);
  });
}

// ---- The name map ----

namespace {

// An identifier for the "%s" of the map traces: its characters are digits and punctuation.
void NarrowIdentifier(const char16_t* identifier, char (&text)[qx7sec::kACDIdentifierLength + 1]) {
  std::size_t n = 0;
  for (const char16_t c : View(identifier)) {
    if (n == qx7sec::kACDIdentifierLength) break;
    text[n++] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  text[n] = '\0';
}

// Puts the pair at the front of the map. Returns the code set.
Reported Remember(Frame& f, const char* requester, const char16_t* name, const char16_t* identifier) {
  SECProcessBlock* process = f.process();
  qx7sec::ACDNameNode* node = nullptr;
  if (const SEC_RC rc = qx7sec::HeapAllocate(f, process->heap, requester, &node); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  if (const SEC_RC rc =
          SecIntDupStringOnHeap(f.thread(), process, process->heap, requester, name, &node->name);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
  }
  if (const SEC_RC rc =
          SecIntDupStringOnHeap(f.thread(), process, process->heap, requester, identifier, &node->identifier);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
  }
  SecIntLLInsertAfter(qx7sec::ACDNameCache(process), node, static_cast<qx7sec::ACDNameNode*>(nullptr));
  return f.Done();
}

}  // namespace

int32_t ACDNameCompare(const void* key, const qx7sec::ACDNameNode* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->name);
}

int32_t ACDIdCompare(const void* key, const qx7sec::ACDNameNode* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->identifier);
}

SEC_RC SecIntGetACDMapName(QX7HostThreadBlock* thread, SECProcessBlock* process, char16_t* out_name,
                           const char16_t* identifier, uint32_t bypass_cache) {
  return qx7sec::RunInternal("SecIntGetACDMapName", kSource, thread, process, [&](Frame& f) -> Reported {
    const std::span<char16_t> name(out_name, 31);
    // Only a creation time names a stored ACD; "*" and anything else is the default.
    if (View(identifier).size() != qx7sec::kACDIdentifierLength) {
      CopyWide(name, kDefaultACDName);
      return f.Done();
    }
    char narrow[qx7sec::kACDIdentifierLength + 1];
    NarrowIdentifier(identifier, narrow);
    if (bypass_cache == 0) {
      if (const auto* node = SecIntLLFind(qx7sec::ACDNameCache(process), identifier, ACDIdCompare)) {
        CopyWide(name, node->name);
        if (f.Traces(SEC_TRACE_DETAIL)) {
          f.TraceFormat("SL05", qx7sec::Where::current(), "Id %s maps to Name %S found in cache", narrow,
                        node->name);
        }
        return f.Done();
      }
    }
    CopyWide(name, u"");
    qx7sec::ReturnHeap records(f);
    DSSSecurityElement* chain = nullptr;
    const DSSSecurityBlock* record = nullptr;
    const SEC_RC listed =
        SecIntIdxDSSSec(f.thread(), process, kACDType, u"", identifier, kAny, &chain, records.Receive());
    // A directory that cannot be read is no answer: read as "no such ACD", it would hand the ACL
    // to the default ACD's roles.
    if (listed != 0 && listed != SECERR_NOT_FOUND) return f.CalleeFailed(listed, "SecIntIdxDSSSec");
    const SEC_RC found = listed == 0 ? FindACD(chain, &record) : SECERR_NOT_FOUND;
    if (found == SECERR_DSS_DAMAGED) return f.Fail(SECERR_DSS_DAMAGED, "The record of the ACD is damaged");
    if (record == nullptr) {
      CopyWide(name, kDefaultACDName);
      return f.Done();
    }
    CopyWide(name, record->prefix);
    if (const Reported rc = Remember(f, "SecIntGetACDMapName", out_name, identifier)) return rc;
    if (f.Traces(SEC_TRACE_DETAIL)) {
      f.TraceFormat("SL05", qx7sec::Where::current(), "Id %s maps to Name %S added to cache", narrow,
                    out_name);
    }
    return f.Done();
  });
}

SEC_RC SecIntGetACDMapId(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* name,
                         char16_t* out_identifier, uint32_t bypass_cache) {
  return qx7sec::RunInternal("SecIntGetACDMapId", kSource, thread, process, [&](Frame& f) -> Reported {
    const std::span<char16_t> identifier(out_identifier, qx7sec::kACDIdentifierLength + 1);
    char narrow[qx7sec::kACDIdentifierLength + 1];
    if (bypass_cache == 0) {
      if (const auto* node = SecIntLLFind(qx7sec::ACDNameCache(process), name, ACDNameCompare)) {
        CopyWide(identifier, node->identifier);
        if (f.Traces(SEC_TRACE_DETAIL)) {
          NarrowIdentifier(node->identifier, narrow);
          f.TraceFormat("SL05", qx7sec::Where::current(), "Name %S maps to Id %s found in cache", name,
                        narrow);
        }
        return f.Done();
      }
    }
    CopyWide(identifier, u"");
    qx7sec::ReturnHeap records(f);
    DSSSecurityElement* chain = nullptr;
    SEC_RC rc = IsReservedName(name) ? SECERR_NOT_FOUND
                                     : SecIntIdxDSSSec(f.thread(), process, kACDType, name, u"", kAny, &chain,
                                                       records.Receive());
    const DSSSecurityBlock* record = nullptr;
    if (rc == 0) rc = FindACD(chain, &record);
    if (rc != 0) return f.CalleeFailed(rc, "SecIntIdxDSSSec");
    CopyWide(identifier, record->name);
    if (const Reported failed = Remember(f, "SecIntGetACDMapId", name, out_identifier)) {
      return failed;
    }
    if (f.Traces(SEC_TRACE_DETAIL)) {
      NarrowIdentifier(out_identifier, narrow);
      f.TraceFormat("SL05", qx7sec::Where::current(), "Name %S maps to Id %s added to cache", name, narrow);
    }
    return f.Done();
  });
}
