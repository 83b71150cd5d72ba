// The entries of an open ACL: the default role access mask, reading, adding or replacing and
// removing one ACE, listing both lists, and the deep copy of an ACL body onto another heap.
//
// Every operation here runs under the component gate. Edits change only the handle's memory;
// SecUpdateACL (seccacl.cpp) stores them. Removed nodes are unlinked and stay on the handle's
// heap until the handle is closed.
#include "access/access.h"
#include "access/acl_support.h"
#include "component/entry_points.h"
#include "component/lists.h"
#include "component/seccutil.h"

namespace {

using qx7sec::ACENode;
using qx7sec::ACLBody;
using qx7sec::CopyField;
using qx7sec::FieldView;
using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::ListHeader;
using qx7sec::Reported;
using qx7sec::StateTest;
using qx7sec::acl::kSource;

// The Length word every SEC_ACEData must carry. CheckEntryRequest refuses any other value, and
// CopyEntry writes this value into each entry it hands out. The assert keeps the public structure
// and the stored record the same size, so the length a node stores is this one.
constexpr uint32_t kACEDataLength = sizeof(SEC_ACEData);
static_assert(sizeof(SEC_ACEData) == sizeof(qx7sec::ACERecord));

// The list that holds entries of `type`, or null for a type that is neither grant nor deny.
ListHeader<ACENode>* ListOf(ACLBody& body, uint8_t type) {
  // Grants and denials are kept in two separate lists. Any other Type value yields null, which
  // each caller turns into "Type has invalid value".
  if (type == SEC_ACE_GRANT) return &body.grants;
  if (type == SEC_ACE_DENY) return &body.denials;
  return nullptr;
}

// The open ACL behind an ACL handle; a handle without an ACL has no work area.
Reported OpenBody(Frame& f, SEC_Handle handle, SECHandleEntry** out_entry, ACLBody** out_body) {
  qx7sec::ValidHandle<qx7sec::ACLHandleData> open;
  // OpenACL already refuses a handle whose data or body is missing, so on success both outputs are
  // non-null.
  if (const Reported rc = qx7sec::acl::OpenACL(f, handle, &open)) return rc;
  *out_entry = open.entry;
  *out_body = open.data->body;
  return f.Done();
}

// The checks that reading and writing one entry share, in their order; on success the entry's
// list and its role (terminated) are handed out.
Reported CheckEntryRequest(Frame& f, SEC_Handle handle, const SEC_ACEData* ace, SECHandleEntry** out_entry,
                           ListHeader<ACENode>** out_list, char16_t (&role)[31]) {
  // The checks run in this order: null pointer, then handle, then length, then type. A call with
  // both a closed handle and a wrong length therefore reports the handle.
  if (ace == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACEData invalid");
  ACLBody* body = nullptr;
  if (const Reported rc = OpenBody(f, handle, out_entry, &body)) return rc;
  if (ace->Length != kACEDataLength) return f.Fail(SECERR_INVALID_PARM, "Invalid pACEData");
  *out_list = ListOf(*body, ace->Type);
  if (*out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "Type has invalid value");
  // The role is copied into a terminated local buffer, so the list compare never reads past the
  // caller's fixed field.
  CopyField(role, FieldView(ace->Role));
  return f.Done();
}

// Length is always written as kACEDataLength, whatever the stored record holds.
void CopyEntry(const qx7sec::ACERecord& entry, SEC_ACEData& out) {
  out.Length = kACEDataLength;
  out.Mask = entry.mask;
  out.Type = entry.type;
  CopyField(out.Role, FieldView(entry.role));
}

}  // namespace

SEC_RC SecGetACLDefRoleAccessMask(SEC_Handle acl_handle, SEC_AccessMask* out_mask) {
  return qx7sec::RunPublic({"SecGetACLDefRoleAccessMask", kSource, Gate::kTake, StateTest::kRun},
                           [&](Frame& f) -> Reported {
                             if (out_mask == nullptr)
                               return f.Fail(SECERR_INVALID_PARM, "null SEC_AccessMask invalid");
                             SECHandleEntry* entry = nullptr;
                             ACLBody* body = nullptr;
                             // Reading the mask needs only an open ACL handle; no token or access
                             // check is involved.
                             if (const Reported rc = OpenBody(f, acl_handle, &entry, &body)) return rc;
                             *out_mask = body->default_role_mask;
                             return f.Done();
                           });
}

SEC_RC SecSetACLDefRoleAccessMask(SEC_Handle acl_handle, SEC_AccessMask mask) {
  return qx7sec::RunPublic({"SecSetACLDefRoleAccessMask", kSource, Gate::kTake, StateTest::kSkip},
                           [&](Frame& f) -> Reported {
                             SECHandleEntry* entry = nullptr;
                             ACLBody* body = nullptr;
                             if (const Reported rc = OpenBody(f, acl_handle, &entry, &body)) return rc;
                             // Only the seven rights are kept; for example, 200 & 127 gives 72.
                             body->default_role_mask = mask & qx7sec::acl::kAllRights;
                             return f.Done();
                           });
}

SEC_RC SecGetACE(SEC_Handle acl_handle, SEC_ACEData* ace) {
  return qx7sec::RunPublic({"SecGetACE", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
    SECHandleEntry* entry = nullptr;
    ListHeader<ACENode>* list = nullptr;
    char16_t role[31];
    if (const Reported rc = CheckEntryRequest(f, acl_handle, ace, &entry, &list, role)) return rc;
    // The role is looked up only in the list of the requested type. A grant and a deny entry for
    // the same role are two separate entries.
    const ACENode* node = SecIntLLFind(list, role, ACECompare);
    // An absent entry is returned as SECERR_NOT_FOUND, and *ace is left as the caller passed it.
    if (node == nullptr) return f.Result(SECERR_NOT_FOUND);
    CopyEntry(node->entry, *ace);
    return f.Done();
  });
}

SEC_RC SecUpdateACE(SEC_Handle acl_handle, SEC_ACEData* ace) {
  return qx7sec::RunPublic(
      {"SecUpdateACE", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        SECHandleEntry* entry = nullptr;
        ListHeader<ACENode>* list = nullptr;
        char16_t role[31];
        if (const Reported rc = CheckEntryRequest(f, acl_handle, ace, &entry, &list, role)) return rc;
        // One entry per role and list: a second update replaces the entry where it stands. The role
        // is not checked against the ACD, and an entry of the other type for it stays.
        ACENode* node = SecIntLLFind(list, role, ACECompare);
        // A new node is taken from the handle entry's heap and linked into the chosen list. The
        // same call builds the copies in SecIntDupACEList.
        if (node == nullptr) {
          if (const SEC_RC rc = qx7sec::HeapAllocate(f, entry->heap, "SecUpdateACE", &node); rc != 0) {
            return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
          }
          SecIntLLInsertBefore(list, node, static_cast<ACENode*>(nullptr));
        }
        // CheckEntryRequest has already proved that this length equals kACEDataLength.
        node->entry.length = ace->Length;
        // The remainder keeps the low seven bits, the same rights that kAllRights keeps; for
        // example, 130 is stored as 2.
        node->entry.mask = ace->Mask % 128;
        node->entry.type = ace->Type;
        // The role comes from the terminated copy, so the node's role always ends inside its
        // field.
        CopyField(node->entry.role, FieldView(role));
        return f.Done();
      });
}

SEC_RC SecDeleteACE(SEC_Handle acl_handle, SEC_ACEData* ace) {
  return qx7sec::RunPublic({"SecDeleteACE", kSource, Gate::kTake, StateTest::kSkip},
                           [&](Frame& f) -> Reported {
                             if (ace == nullptr)
                               return f.Fail(SECERR_INVALID_PARM, "null SEC_ACEData invalid");
                             SECHandleEntry* entry = nullptr;
                             ACLBody* body = nullptr;
                             if (const Reported rc = OpenBody(f, acl_handle, &entry, &body)) return rc;
                             // The length word is not looked at: only type and role name the entry.
                             ListHeader<ACENode>* list = ListOf(*body, ace->Type);
                             // The type is checked before the role is read. An unknown type fails
                             // even when no entry could match.
                             if (list == nullptr)
                               return f.Fail(SECERR_INVALID_PARM, "Type has invalid value");
                             char16_t role[31];
                             CopyField(role, FieldView(ace->Role));
                             // A zero result means no node in that list compared equal, and the
                             // list is left unchanged.
                             if (SecIntLLRemoveUsingCompare(list, role, ACECompare) == 0)
                               return f.Result(SECERR_NOT_FOUND);
                             return f.Done();
                           });
}

SEC_RC SecIdxACE(SEC_Handle acl_handle, SEC_ACEDataList** out_grants, SEC_ACEDataList** out_denials,
                 RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic({"SecIdxACE", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
    // Both list outputs must be given even when the caller needs only one of them.
    if (out_grants == nullptr || out_denials == nullptr) {
      return f.Fail(SECERR_INVALID_PARM, "null SEC_ACEDataList invalid");
    }
    if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
    SECHandleEntry* entry = nullptr;
    ACLBody* body = nullptr;
    if (const Reported rc = OpenBody(f, acl_handle, &entry, &body)) return rc;

    // Both lists are allocated on a new heap. The heap reaches *out_heap only after both lists are
    // built, so a failure partway never hands out a half-built result.
    qx7sec::ReturnHeap result(f);
    if (const Reported rc = result.Open()) return rc;
    SEC_ACEDataList* grants = nullptr;
    SEC_ACEDataList* denials = nullptr;
    // Grants are listed first, then denials. An empty list yields a null head.
    if (const SEC_RC rc = SecIntIdxACE(f.thread(), f.process(), &body->grants, result.get(), &grants);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntIdxACE");
    }
    if (const SEC_RC rc = SecIntIdxACE(f.thread(), f.process(), &body->denials, result.get(), &denials);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntIdxACE");
    }
    *out_grants = grants;
    *out_denials = denials;
    result.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecIntIdxACE(QX7HostThreadBlock* thread, SECProcessBlock* process, const ListHeader<ACENode>* list,
                    RDB_MEM_HANDLE heap, SEC_ACEDataList** out_first) {
  return qx7sec::RunInternal("SecIntIdxACE", kSource, thread, process, [&](Frame& f) -> Reported {
    if (out_first == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACEDataList invalid");
    SEC_ACEDataList* first = nullptr;
    SEC_ACEDataList* last = nullptr;
    // A null list is treated as empty.
    for (const ACENode* node = list != nullptr ? list->first : nullptr; node != nullptr; node = node->next) {
      SEC_ACEDataList* element = nullptr;
      if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecIdxACE", &element); rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
      }
      CopyEntry(node->entry, element->Data);
      (last != nullptr ? last->Next : first) = element;
      last = element;
    }
    *out_first = first;
    return f.Done();
  });
}

SEC_RC SecIntDupACL(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap, const ACLBody* source,
                    ACLBody** out_copy) {
  return qx7sec::RunInternal("SecIntDupACL", kSource, thread, process, [&](Frame& f) -> Reported {
    // A null source is refused here, not treated as an empty ACL.
    if (source == nullptr || out_copy == nullptr) return f.Fail(SECERR_INVALID_PARM, "null ACL body invalid");
    ACLBody* copy = nullptr;
    if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecIntDupACL", &copy); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
    }
    // What decides a mask travels: the default role access mask and both lists.
    copy->version = 1;
    copy->default_role_mask = source->default_role_mask;
    // Denials are copied before grants. *out_copy is set only after both succeed, so a copy that
    // fails partway is never handed out; its nodes stay on `heap`.
    if (const SEC_RC rc = SecIntDupACEList(f.thread(), f.process(), heap, &copy->denials, &source->denials);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntDupACEList");
    }
    if (const SEC_RC rc = SecIntDupACEList(f.thread(), f.process(), heap, &copy->grants, &source->grants);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntDupACEList");
    }
    *out_copy = copy;
    return f.Done();
  });
}

SEC_RC SecIntDupACEList(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                        ListHeader<ACENode>* target, const ListHeader<ACENode>* source) {
  return qx7sec::RunInternal("SecIntDupACEList", kSource, thread, process, [&](Frame& f) -> Reported {
    // A null source copies nothing. The target is appended to and not cleared, so any nodes it
    // already holds stay ahead of the copies.
    if (target == nullptr) return f.Fail(SECERR_INVALID_PARM, "null ACE list invalid");
    for (const ACENode* node = source != nullptr ? source->first : nullptr; node != nullptr;
         node = node->next) {
      ACENode* copy = nullptr;
      if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecIntDupACEList", &copy); rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
      }
      // The record is copied by value, so the copy does not depend on the source's heap staying
      // open.
      copy->entry = node->entry;
      SecIntLLInsertBefore(target, copy, static_cast<ACENode*>(nullptr));
    }
    return f.Done();
  });
}

int32_t ACECompare(const void* key, const ACENode* node) {
  // The key is a terminated role string. A result of 0 means equal. Lookup, update and delete all
  // find an entry by role only through this compare.
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->entry.role);
}
