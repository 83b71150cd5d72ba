// The tables of an open FADS: creating, renaming, deleting and listing them, the ACL state of a
// table (none, the FADS's table default, or a unique ACL of its own) and an ACL handle on a
// table's own ACL; and the access mask that a token has on a table, with the check built on it.
//
// Every table operation works on the FADS in memory, under the component gate; nothing reaches
// the directory before SecUpdateFADS. Table entries, their names and their ACL bodies live on
// the FADS handle's heap: a deleted table, or an ACL body that was replaced, stays there until the
// handle is closed. Table masks are computed afresh for every question; nothing is cached.
#include <cstring>
#include <string_view>

#include "access/acl_support.h"
#include "access/token_cache.h"
#include "component/entry_points.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "component/security_state.h"
#include "directory/seccdsss.h"
#include "fads/fads.h"
#include "fads/fads_support.h"
#include "trace/secctrac.h"

namespace {

using qx7sec::ACLBody;
using qx7sec::FADSHandleData;
using qx7sec::FADSTableEntry;
using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::IsEmpty;
using qx7sec::Reported;
using qx7sec::StateTest;
using qx7sec::View;
using qx7sec::fads::CheckFADSHandle;
using qx7sec::fads::FindTable;
using qx7sec::fads::NewACLBody;
using qx7sec::fads::OpenTable;
using qx7sec::fads::RenameEntry;
using qx7sec::fads::TraceAllAllowed;

// Source name that the table operations' frames report under.
constexpr const char* kSource = "SECCFTBL.c";
// The access checks belong with the other checks of the token unit.
constexpr const char* kCheckSource = "SECCTOKN.c";

// ACL options of a table.
constexpr uint8_t kOptionNoACL = 1;
// Option 2 makes the entry use the fallback default ACL without a body of its own; ApplyACLOption
// refuses it when that default is absent.
constexpr uint8_t kOptionUseDefault = 2;
constexpr uint8_t kOptionNewACL = 3;
// Option 4 duplicates the fallback default into a new body owned by the entry, so later changes to
// the default no longer reach it.
constexpr uint8_t kOptionCopyDefault = 4;

// Written into the Length of every node that SecIdxFADSTable hands out.
constexpr uint32_t kTableNodeLength = 72;

// A name longer than an index node can hold would be listed cut, as a name of another table.
Reported CheckNameLength(Frame& f, const char16_t* name) {
  // A name of exactly kMaxTableNameLength units passes; one unit more is refused.
  if (View(name).size() > qx7sec::kMaxTableNameLength)
    return f.Fail(SECERR_INVALID_NAME, "Table name too long");
  return f.Done();
}

// Applies an ACL option to a table.
Reported SetTableACL(Frame& f, SECHandleEntry* entry, FADSHandleData& fads, FADSTableEntry& table,
                     uint8_t option) {
  // Tables fall back on the FADS's table default ACL; the entry's acl and acl_kind are written
  // through the references.
  return qx7sec::fads::ApplyACLOption(f, entry->heap, "SecIntSetFADSTableACL",
                                      fads.contents->table_default_acl, "Table default does not exist",
                                      option, table.acl, table.acl_kind);
}

// Asks through the component's entry slot for SecGetFADSTableAccessMask with the same arguments a
// public caller would pass.
SEC_RC AskTableMask(SEC_Token token, SEC_Handle fads, const char16_t* table, SEC_AccessMask* mask) {
  return qx7sec::CallOwn<SecGetFADSTableAccessMaskFn>(SEC_SLOT_SecGetFADSTableAccessMask, token, fads, table,
                                                      mask);
}

}  // namespace

namespace qx7sec::fads {

// Shared by tables and columns: `fallback` is the default the entry may use or copy, `no_default`
// the text for its absence. acl and acl_kind change only on success; on any refusal or failed
// allocation both keep their old values.
Reported ApplyACLOption(Frame& f, QX7Heap heap, const char* requester, const ACLBody* fallback,
                        const char* no_default, uint8_t option, ACLBody*& acl, uint8_t& acl_kind) {
  ACLBody* body = nullptr;
  switch (option) {
    case kOptionNoACL:
      // Option 1 stores no body, so acl becomes null below.
      acl_kind = kACLKindNone;
      break;
    case kOptionUseDefault:
      if (fallback == nullptr) return f.Fail(SECERR_INVALID_OPTION, no_default);
      // The entry keeps no body of its own: acl is set to null and masks are read from the
      // fallback.
      acl_kind = kACLKindDefault;
      break;
    case kOptionNewACL:
      // A new, empty body of version 1 on the handle's heap.
      if (const Reported rc = NewACLBody(f, heap, requester, &body)) return rc;
      acl_kind = kACLKindUnique;
      break;
    case kOptionCopyDefault:
      if (fallback == nullptr) return f.Fail(SECERR_INVALID_OPTION, no_default);
      if (const SEC_RC rc = SecIntDupACL(f.thread(), f.process(), heap, fallback, &body); rc != 0) {
        return f.CalleeFailed(rc, "SecIntDupACL");
      }
      acl_kind = kACLKindUnique;
      break;
    default:
      return f.Fail(SECERR_INVALID_OPTION, "ACL option invalid");
  }
  // The previous body is dropped from the entry but not freed.
  acl = body;
  return f.Done();
}

// Order: output check, privileged token, security state, the query's name checks, FADS handle,
// token, ACD lookup, then the query's own evaluator, which computes the mask.
SEC_RC RunMaskQuery(const MaskQuery& query, SEC_Token token, SEC_Handle fads_handle,
                    SEC_AccessMask* out_mask) {
  // The privileged token needs neither the gate nor the state.
  const bool internal = token == SEC_PRIVILEGED_TOKEN;
  // A privileged token runs without the gate and without the state test; every other token takes
  // the gate and runs the state test.
  return RunPublic({query.name, kCheckSource, internal ? Gate::kSkip : Gate::kTake,
                    internal ? StateTest::kSkip : StateTest::kRun},
                   [&](Frame& f) -> Reported {
                     // Checked before any answer is written, the "all rights" answers included.
                     if (out_mask == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Mask invalid");
                     if (internal) {
                       *out_mask = SEC_ACCESS_ALL;
                       TraceAllAllowed(f, "SEC_PRIVILEGED_TOKEN");
                       return f.Done();
                     }
                     // Only access security gives table and column masks a meaning.
                     const qx7sec::SecurityState state(*f.process());
                     // With access security not in force every token gets SEC_ACCESS_ALL and no
                     // ACL is read.
                     if (!state.access_security()) {
                       *out_mask = SEC_ACCESS_ALL;
                       // Only a switch that is off is traced; when SEC_TRACE_SECURITY_OFF is
                       // traced the call fails even though the all-rights mask has already been
                       // written.
                       if (state.off(qx7sec::Switch::kAccessSecurity)) {
                         TraceAllAllowed(f, query.disabled);
                         if (f.Traces(SEC_TRACE_SECURITY_OFF))
                           return f.Fail(SEC_RC_FAILED, "Security Disabled");
                       }
                       return f.Done();
                     }
                     // Names are checked only after security is known to be on, so a null name
                     // still gets all rights while security is off.
                     if (const Reported rc = query.check_names(f)) return rc;
                     qx7sec::fads::FADSHandle opened;
                     if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
                     FADSHandleData* fads = opened.data;
                     SECHandleEntry* token_entry = nullptr;
                     TokenData* token_data = nullptr;
                     if (const Reported rc = TokenFromHandle(f, token, &token_entry, &token_data)) return rc;
                     if (f.Traces(SEC_TRACE_DETAIL)) query.trace_subject(f);

                     ACDEntry* roles = nullptr;
                     // Finds the token's roles in the ACD named by the FADS; a successful lookup
                     // that finds nothing is still reported, as SECERR_ACD_NOT_FOUND.
                     if (const SEC_RC rc = SecIntFindACDs(token, fads->acd_name, &roles); rc != 0) {
                       return f.CalleeFailed(rc, "SecIntFindACDs");
                     }
                     if (roles == nullptr) return f.CalleeFailed(SECERR_ACD_NOT_FOUND, "SecIntFindACDs");
                     if (f.Traces(SEC_TRACE_DETAIL)) SecIntTraceToken(f.thread(), f.process(), token);
                     SEC_AccessMask mask = 0;
                     // The mask reaches the caller only when the evaluator succeeds; on failure
                     // out_mask is left as it was.
                     if (const SEC_RC rc = query.evaluate(&roles->roles, &mask); rc != 0)
                       return f.CalleeFailed(rc, query.evaluator);
                     *out_mask = mask;
                     return f.Done();
                   });
}

// `ask` is the only source of the mask, so the same check serves tables and columns.
SEC_RC RunAccessCheck(const char* name, SEC_Token token, SEC_AccessMask required, uint32_t* out_granted,
                      const std::function<SEC_RC(SEC_AccessMask*)>& ask) {
  return RunPublic({name, kCheckSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
    // A required mask of 0 is refused rather than granted.
    if (required == 0) return f.Fail(SECERR_INVALID_PARM, "null Mask invalid");
    if (out_granted == nullptr) return f.Fail(SECERR_INVALID_PARM, "null HasAccess invalid");

    // A query that fails before it writes a mask refuses.
    SEC_AccessMask mask = 0;
    SEC_RC rc = ask(&mask);
    // Granted only when every required bit is in the mask: required 0x6 with mask 0x7 gives 0x6,
    // granted 1; with mask 0x5 gives 0x4, granted 0.
    const uint32_t granted = (mask & required) == required ? 1 : 0;
    *out_granted = granted;

    uint32_t& thread_flags = f.thread()->trace_flags[kComponent];
    thread_flags |= SEC_TRACE_DENIAL_SEEN;
    if (granted == 0 && !f.Traces(SEC_TRACE_DETAIL | SEC_TRACE_DENIAL_SEEN)) {
      // The first denial on a thread is evaluated again under the detail trace, so that the trace
      // shows why. The answer stays the first one.
      SecIntInvalidateCache(token);
      // Detail tracing is on only for the second ask and is cleared right after, leaving the
      // thread's other flags as they were.
      thread_flags |= SEC_TRACE_DETAIL;
      SEC_AccessMask traced = 0;
      // rc now comes from the second ask, while the answer written above stays that of the first.
      rc = ask(&traced);
      thread_flags &= ~SEC_TRACE_DETAIL;
    }
    // out_granted is already written even when an ask failed.
    return rc == 0 ? f.Done() : f.Result(rc);
  });
}

// Returns the table whose name compares equal under TableNameCompare, or null.
FADSTableEntry* FindTable(FADSHandleData& fads, const char16_t* name) {
  return SecIntLLFind(&fads.contents->tables, name, TableNameCompare);
}

// `out` is filled as it goes: after a "Table not found" failure its entry and data are set and its
// table is null.
Reported OpenTable(Frame& f, SEC_Handle handle, const char16_t* name, TableHandle* out) {
  if (const Reported rc = CheckFADSHandle(f, handle, out)) return rc;
  if (IsEmpty(name)) return f.Fail(SECERR_INVALID_NAME, "Table name not specified");
  out->table = FindTable(*out->data, name);
  if (out->table == nullptr) return f.Fail(SECERR_NOT_FOUND, "Table not found");
  return f.Done();
}

// The new name is looked up first, so renaming an entry to its own name fails with "already
// exists". The name is replaced only after the copy succeeds; the old string stays on the heap.
Reported RenameEntry(Frame& f, QX7Heap heap, const char* requester, const RenameTexts& texts,
                     const std::function<char16_t**(const char16_t*)>& name_of, const char16_t* old_name,
                     const char16_t* new_name) {
  if (name_of(new_name) != nullptr) {
    return f.FailFormat(SECERR_ALREADY_EXISTS, Where::current(), texts.taken, new_name);
  }
  char16_t** renamed = name_of(old_name);
  if (renamed == nullptr) return f.Fail(SECERR_NOT_FOUND, texts.not_found);
  char16_t* name = nullptr;
  if (const SEC_RC rc = SecIntDupStringOnHeap(f.thread(), f.process(), heap, requester, new_name, &name);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
  }
  *renamed = name;
  return f.Done();
}

// The body lives on `heap`; version is set to 1 and the caller owns storing the pointer.
Reported NewACLBody(Frame& f, QX7Heap heap, const char* requester, ACLBody** out_body) {
  ACLBody* body = nullptr;
  if (const SEC_RC rc = HeapAllocate(f, heap, requester, &body); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  body->version = 1;
  *out_body = body;
  return f.Done();
}

// Writes nothing unless detail tracing is on.
void TraceAllAllowed(Frame& f, const char* why) {
  if (f.Traces(SEC_TRACE_DETAIL))
    f.TraceFormat("SL05", Where::current(), "%s - all permissions allowed", why);
}

// The handle's own data lives on the new entry's heap, but the ACL body lives on the FADS handle's
// heap, so the entry and the handle share one body.
Reported OpenHeldACL(Frame& f, SEC_Handle fads_handle, SECHandleEntry* fads_entry, const FADSHandleData& fads,
                     ACLBody** body_slot, uint8_t sub_kind, const char* requester, SEC_Handle* out_handle) {
  // A child of the FADS handle, closed with it; freed again when the open fails.
  HeldTableEntry entry(f);
  // The new entry is made a child of the FADS handle's table slot.
  if (const SEC_RC rc = entry.Allocate(SEC_HANDLE_ACL, HandleIndex(fads_handle)); rc != 0) {
    return f.CalleeFailed(rc, "SecIntAllocHandleTableEntry");
  }
  ACLHandleData* acl = nullptr;
  if (const SEC_RC rc = HeapAllocate(f, entry.get()->heap, requester, &acl); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  // An empty slot first gets a fresh body on the FADS's heap, stored back in the slot, so the
  // entry and the handle point to the same body.
  if (*body_slot == nullptr) {
    ACLBody* body = nullptr;
    if (const Reported rc = NewACLBody(f, fads_entry->heap, requester, &body)) return rc;
    *body_slot = body;
  }
  // The ACL handle takes the token and both principals of the FADS it was opened from.
  acl->token = fads.token;
  acl->long_principal = fads.long_principal;
  acl->short_principal = fads.short_principal;
  acl->sub_kind = sub_kind;
  std::memcpy(acl->struct_id, kACLStructId, sizeof acl->struct_id);
  // The body itself: entries changed through this handle change the open FADS.
  acl->body = *body_slot;
  entry.get()->data = acl;
  *out_handle = entry.Release();
  return f.Done();
}

// A null ACL grants kAllRights; otherwise the mask comes from ACLMask over the matched roles. The
// detail trace is opened before the evaluation and closed only when it succeeds.
Reported MaskOfHeldACL(Frame& f, const ListHeader<MatchedRoleNode>* roles, ACLBody* acl,
                       const FADSACLTrace& names, SEC_AccessMask* out_mask) {
  if (acl == nullptr) {
    *out_mask = acl::kAllRights;
    TraceAllAllowed(f, "No ACL");
    return f.Done();
  }
  const bool traced = f.Traces(SEC_TRACE_DETAIL);
  MaskTrace trace(f.thread(), f.process());
  if (traced) trace.Begin(names);
  SEC_AccessMask mask = 0;
  if (const Reported rc = ACLMask(f, roles, *acl, trace, &mask)) return rc;
  *out_mask = mask;
  if (traced) trace.Finish(mask);
  return f.Done();
}

}  // namespace qx7sec::fads

// Returns 0 when the key equals the entry's name; FindTable uses it to match names.
int32_t TableNameCompare(const void* key, const FADSTableEntry* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->name);
}

// The entry, its name and its ACL body all go on the FADS handle's heap; only the option decides
// what ACL it starts with.
SEC_RC SecCreateFADSTable(SEC_Handle fads_handle, const char16_t* table, uint8_t option) {
  return qx7sec::RunPublic(
      {"SecCreateFADSTable", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        SECHandleEntry* entry = opened.entry;
        FADSHandleData* fads = opened.data;
        if (IsEmpty(table)) return f.Fail(SECERR_INVALID_NAME, "Table name not specified");
        // Checked before anything is allocated, so a refused name leaves the heap untouched.
        if (const Reported rc = CheckNameLength(f, table)) return rc;

        FADSTableEntry* node = nullptr;
        if (const SEC_RC rc = qx7sec::HeapAllocate(f, entry->heap, "SecCreateFADSTable", &node); rc != 0) {
          return f.CalleeFailed(rc, "SecIntHeapAlloc");
        }
        if (const SEC_RC rc = SecIntDupStringOnHeap(f.thread(), f.process(), entry->heap,
                                                    "SecCreateFADSTable", table, &node->name);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
        }
        node->acl_kind = qx7sec::kACLKindNone;
        SecIntLLInsertBefore(&fads->contents->tables, node, static_cast<FADSTableEntry*>(nullptr));
        // The table stays, without an ACL, when its option is refused.
        return SetTableACL(f, entry, *fads, *node, option);
      });
}

// The handle is validated before either name, so a bad handle is reported ahead of a missing name.
SEC_RC SecRenameFADSTable(SEC_Handle fads_handle, const char16_t* old_name, const char16_t* new_name) {
  return qx7sec::RunPublic(
      {"SecRenameFADSTable", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        SECHandleEntry* entry = opened.entry;
        FADSHandleData* fads = opened.data;
        if (IsEmpty(old_name)) return f.Fail(SECERR_INVALID_NAME, "Old table name not specified");
        if (IsEmpty(new_name)) return f.Fail(SECERR_INVALID_NAME, "New table name not specified");
        if (const Reported rc = CheckNameLength(f, new_name)) return rc;
        const auto name_of = [&](const char16_t* name) -> char16_t** {
          FADSTableEntry* table = FindTable(*fads, name);
          return table != nullptr ? &table->name : nullptr;
        };
        return RenameEntry(f, entry->heap, "SecRenameFADSTable",
                           {"Table %S already exists", "Table not found"}, name_of, old_name, new_name);
      });
}

// OpenTable supplies the checks: handle, name, then lookup.
SEC_RC SecDeleteFADSTable(SEC_Handle fads_handle, const char16_t* table) {
  return qx7sec::RunPublic({"SecDeleteFADSTable", kSource, Gate::kTake, StateTest::kSkip},
                           [&](Frame& f) -> Reported {
                             qx7sec::fads::TableHandle opened;
                             if (const Reported rc = OpenTable(f, fads_handle, table, &opened)) return rc;
                             FADSHandleData* fads = opened.data;
                             FADSTableEntry* found = opened.table;
                             // Its name, ACLs and columns stay on the handle's heap; ACL handles opened on
                             // them stay usable.
                             SecIntLLRemove(&fads->contents->tables, found);
                             return f.Done();
                           });
}

// Both outputs are checked before the handle. With no tables the list is null and the heap is
// still handed to the caller.
SEC_RC SecIdxFADSTable(SEC_Handle fads_handle, SEC_FADSTableDataList** out_list, RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic(
      {"SecIdxFADSTable", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_FADSTableDataList invalid");
        if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        FADSHandleData* fads = opened.data;

        // The result heap is opened before the walk; only HandTo gives it to the caller, any
        // earlier return leaves it with the guard.
        qx7sec::ReturnHeap result(f);
        if (const Reported rc = result.Open()) return rc;
        SEC_FADSTableDataList* first = nullptr;
        SEC_FADSTableDataList* last = nullptr;
        for (const FADSTableEntry* table = fads->contents->tables.first; table != nullptr;
             table = table->next) {
          // A stored tree may come from elsewhere: a name that does not fit is refused, not cut.
          const std::u16string_view name = View(table->name);
          // At least one unit of the name array stays after the copied name, since a name as long
          // as the array is refused.
          if (name.size() >= std::size(SEC_FADSTableDataList{}.TableName)) {
            return f.Fail(SECERR_INVALID_NAME, "Table name too long");
          }
          SEC_FADSTableDataList* node = nullptr;
          if (const SEC_RC rc = qx7sec::HeapAllocate(f, result.get(), "SecIdxFADSTable", &node); rc != 0) {
            return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
          }
          node->Length = kTableNodeLength;
          // Copies the name's units only; no terminator is copied.
          std::memcpy(node->TableName, name.data(), name.size() * sizeof(char16_t));
          (last != nullptr ? last->Next : first) = node;
          last = node;
        }
        *out_list = first;
        result.HandTo(out_heap);
        return f.Done();
      });
}

// Option checks and the heap come from SetTableACL with the FADS's table default as fallback.
SEC_RC SecSetFADSTableACL(SEC_Handle fads_handle, const char16_t* table, uint8_t option) {
  return qx7sec::RunPublic({"SecSetFADSTableACL", kSource, Gate::kTake, StateTest::kSkip},
                           [&](Frame& f) -> Reported {
                             qx7sec::fads::TableHandle opened;
                             if (const Reported rc = OpenTable(f, fads_handle, table, &opened)) return rc;
                             SECHandleEntry* entry = opened.entry;
                             FADSHandleData* fads = opened.data;
                             FADSTableEntry* found = opened.table;
                             return SetTableACL(f, entry, *fads, *found, option);
                           });
}

// A query can change the entry: a stale default kind is demoted to none and stays so.
SEC_RC SecQueryFADSTableACL(SEC_Handle fads_handle, const char16_t* table, uint8_t* out_kind) {
  return qx7sec::RunPublic(
      {"SecQueryFADSTableACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_kind == nullptr) return f.Fail(SECERR_INVALID_PARM, "null ACLKind invalid");
        qx7sec::fads::TableHandle opened;
        if (const Reported rc = OpenTable(f, fads_handle, table, &opened)) return rc;
        FADSHandleData* fads = opened.data;
        FADSTableEntry* found = opened.table;
        // A table left using a default that has gone has no ACL from now on.
        if (found->acl_kind == qx7sec::kACLKindDefault && fads->contents->table_default_acl == nullptr) {
          found->acl_kind = qx7sec::kACLKindNone;
        }
        *out_kind = found->acl_kind;
        return f.Done();
      });
}

// Only a table with its own ACL can be opened; a table using the default or having none is refused
// before any handle is allocated.
SEC_RC SecOpenFADSTableACL(SEC_Handle fads_handle, const char16_t* table, SEC_Handle* out_handle) {
  return qx7sec::RunPublic(
      {"SecOpenFADSTableACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_handle == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_Handle invalid");
        qx7sec::fads::TableHandle opened;
        if (const Reported rc = OpenTable(f, fads_handle, table, &opened)) return rc;
        SECHandleEntry* fads_entry = opened.entry;
        FADSHandleData* fads = opened.data;
        FADSTableEntry* found = opened.table;
        if (found->acl_kind != qx7sec::kACLKindUnique) {
          return f.Fail(SECERR_INVALID_STATE, "Not permitted by current ACL state");
        }

        if (const Reported rc =
                qx7sec::fads::OpenHeldACL(f, fads_handle, fads_entry, *fads, &found->acl, qx7sec::kACLOfTable,
                                          "SecOpenFADSTableACL", out_handle)) {
          return rc;
        }
        return f.Done();
      });
}

// Runs without the gate because its caller holds it. Example: a table of kind none answers with a
// null ACL and so all rights; a table of kind default with no FADS default also gets all rights.
SEC_RC SecIntGetFADSTableAM(SEC_Handle fads_handle, const char16_t* table,
                            const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles,
                            SEC_AccessMask* out_mask) {
  return qx7sec::RunPublic(
      {"SecIntGetFADSTableAM", kSource, Gate::kSkip, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_mask == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Mask invalid");
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        FADSHandleData* fads = opened.data;

        // A table of its own ACL state answers by it; a table that uses the default, or is not there,
        // by the FADS's table default ACL.
        const FADSTableEntry* found = IsEmpty(table) ? nullptr : FindTable(*fads, table);
        ACLBody* acl = nullptr;
        const char16_t* traced_name = u"default";
        // Kinds none and unique answer by the table itself and trace its name; anything else goes
        // to the default branch.
        if (found != nullptr && found->acl_kind != qx7sec::kACLKindDefault) {
          acl = found->acl_kind == qx7sec::kACLKindUnique ? found->acl : nullptr;
          traced_name = found->name;
        } else {
          acl = fads->contents->table_default_acl;
        }
        if (const Reported rc = qx7sec::fads::MaskOfHeldACL(
                f, roles, acl, qx7sec::FADSACLTrace{qx7sec::kACLOfTable, traced_name, u"", acl}, out_mask)) {
          return rc;
        }
        return f.Done();
      });
}

// Only a null table name is refused; an empty name reaches SecIntGetFADSTableAM, which answers by
// the FADS's table default.
SEC_RC SecGetFADSTableAccessMask(SEC_Token token, SEC_Handle fads_handle, const char16_t* table,
                                 SEC_AccessMask* out_mask) {
  const qx7sec::fads::MaskQuery query{
      .name = "SecGetFADSTableAccessMask",
      .disabled = "File Access Security disabled",
      .check_names = [&](Frame& f) -> Reported {
        return table == nullptr ? f.Fail(SECERR_INVALID_PARM, "null TableName invalid") : f.Done();
      },
      .trace_subject = [&](Frame& f) { f.TraceFormat("SL05", qx7sec::Where::current(), "Table %S", table); },
      .evaluator = "SecIntGetFADSTableAM",
      .evaluate = [&](const qx7sec::fads::MatchedRoles* roles,
                      SEC_AccessMask* mask) { return SecIntGetFADSTableAM(fads_handle, table, roles, mask); },
  };
  return qx7sec::fads::RunMaskQuery(query, token, fads_handle, out_mask);
}

// The mask is asked through AskTableMask; granting, the required-mask check and the traced
// re-evaluation of a first denial come from RunAccessCheck.
SEC_RC SecCheckAccessFADSTable(SEC_Token token, SEC_Handle fads_handle, const char16_t* table,
                               SEC_AccessMask required, uint32_t* out_granted) {
  return qx7sec::fads::RunAccessCheck(
      "SecCheckAccessFADSTable", token, required, out_granted,
      [&](SEC_AccessMask* mask) { return AskTableMask(token, fads_handle, table, mask); });
}
