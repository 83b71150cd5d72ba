// Access checks and the mask cache: SecGetAccessMask answers from the token's mask cache (and
// computes and caches a mask on a miss), SecCheckAccess turns that into a granted flag, and
// SecIntInvalidateCache flushes the caches, SecReset those of every token. A cached mask stays until the
// token's caches are flushed: by its own ACL and ACD updates, SecReset, a first denial on a thread, and by
// any write to the directory from this process or another (the change stamp moved; token_cache.h); "no ACL"
// is never cached. Everything runs under the gate; the trace flag bits a check sets are the thread's own.
#include <cstring>
#include <string_view>

#include "access/access.h"
#include "access/token_cache.h"
#include "component/access_check.h"
#include "component/binding.h"
#include "component/entry_points.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "component/security_state.h"
#include "component/wide_text.h"
#include "trace/secctrac.h"

namespace {

using qx7sec::CachedPrefix;
using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::HandleValue;
using qx7sec::HeapAllocate;
using qx7sec::ObjectCacheNode;
using qx7sec::PrefixCacheNode;
using qx7sec::Reported;
using qx7sec::RunPublic;
using qx7sec::StateTest;
using qx7sec::TokenData;
using qx7sec::Where;

// The checks belong to the token unit; its source name labels their reports and traces.
constexpr const char* kSource = "SECCTOKN.c";
// SecReset reports as the handle table's operation it is.
constexpr const char* kResetSource = "SECCHTBL.c";

void TraceAllAllowed(Frame& f, const char* why) {
  if (f.Traces(SEC_TRACE_DETAIL)) {
    f.TraceFormat("SL05", Where::current(), "%s - all permissions allowed", why);
  }
}

// The prefix node of the token's mask cache, made (at the head of the list) when missing.
Reported PrefixNode(Frame& f, QX7Heap heap, TokenData& token, const char16_t* prefix, CachedPrefix* out) {
  if (qx7sec::FindCachedPrefix(token, qx7sec::View(prefix), out)) {
    if (f.Traces(SEC_TRACE_DETAIL)) {
      f.TraceFormat("SL05", Where::current(), "Prefix %S found in cache", prefix);
    }
    return f.Done();
  }
  PrefixCacheNode* node = nullptr;
  if (const SEC_RC rc = HeapAllocate(f, heap, "SecGetAccessMask", &node); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  if (const SEC_RC rc =
          SecIntDupStringOnHeap(f.thread(), f.process(), heap, "SecGetAccessMask", prefix, &node->prefix);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
  }
  if (const SEC_RC rc = qx7sec::LinkPrefix(f, token, node, out); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  if (f.Traces(SEC_TRACE_DETAIL)) f.TraceFormat("SL05", Where::current(), "Prefix %S added to cache", prefix);
  return f.Done();
}

// Caches a computed mask at the head of the prefix's object list.
Reported CacheMask(Frame& f, QX7Heap heap, TokenData& token, const CachedPrefix& prefix, char type,
                   const char16_t* name, SEC_AccessMask mask) {
  ObjectCacheNode* node = nullptr;
  if (const SEC_RC rc = HeapAllocate(f, heap, "SecGetAccessMask", &node); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  if (const SEC_RC rc =
          SecIntDupStringOnHeap(f.thread(), f.process(), heap, "SecGetAccessMask", name, &node->name);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
  }
  node->type = qx7sec::StoredType(type);
  node->mask = mask;
  if (const SEC_RC rc = qx7sec::LinkObject(f, token, prefix, node); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  return f.Done();
}

SEC_RC AskMask(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
               SEC_AccessMask* mask) {
  return qx7sec::CallOwn<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask, token, type, prefix, name, mask);
}

// What a mask query asks once the switches and the defaults have been applied to it.
enum class MaskRule : uint8_t {
  kLookUp,            // the object's mask: from the token's cache, else from its ACL
  kEveryRight,        // neither access security nor the third switch is on: every right
  kSecurityDisabled,  // the same, access security being switched off: a detail line says so
  kRefused,           // the same, and the thread asks queries to refuse (SEC_TRACE_SECURITY_OFF)
  kNullName,          // SECERR_INVALID_PARM
  kNullPrefix,        // SECERR_INVALID_PARM
};

struct MaskQuery {
  MaskRule rule;
  const char16_t* prefix;  // for kLookUp: the object's key, the defaults of an ACD filled in
  const char16_t* name;
};

// The one reading of a mask query, for the query itself (SecGetAccessMask) and for its stand-in
// within a check (QuietMask), so that the two cannot answer differently. `trace_flags` are those
// the query's frame would run with. REQUIRES: what the query checks first holds (a type, a place
// for the mask, a valid token that is not the privileged one). Inlined, as the next one: as calls
// they added some 4 per cent to the instructions of a cached check.
[[gnu::always_inline]] inline MaskQuery ReadMaskQuery(const qx7sec::SecurityState& state,
                                                      uint32_t trace_flags, char type, const char16_t* prefix,
                                                      const char16_t* name) {
  // Access security or the third switch must be on for masks to mean anything.
  if (!state.access_security() && !state.third_access()) {
    if (!state.off(qx7sec::Switch::kAccessSecurity)) return {MaskRule::kEveryRight, prefix, name};
    const bool refuse = (trace_flags & SEC_TRACE_SECURITY_OFF) != 0;
    return {refuse ? MaskRule::kRefused : MaskRule::kSecurityDisabled, prefix, name};
  }
  if (type == qx7sec::kACDType) {
    // An ACD query without a key asks about the default ACD.
    if (prefix == nullptr || prefix[0] == u'\0') prefix = qx7sec::kACDPrefix;
    if (name == nullptr || name[0] == u'\0') name = qx7sec::kDefaultACDName;
  } else {
    if (name == nullptr) return {MaskRule::kNullName, prefix, name};
    // Callers must give a prefix; without one there is nothing to look up.
    if (prefix == nullptr) return {MaskRule::kNullPrefix, prefix, name};
  }
  return {MaskRule::kLookUp, prefix, name};
}

// The mask the token caches for the object of a kLookUp query, found under the prefix's node.
[[gnu::always_inline]] inline bool CachedMask(const TokenData& token, const CachedPrefix& prefix, char type,
                                              const MaskQuery& query, SEC_AccessMask* mask,
                                              const ObjectCacheNode** node = nullptr) {
  return qx7sec::FindCachedObject(token, prefix, qx7sec::StoredType(type), qx7sec::View(query.name), mask,
                                  node);
}

// The answer of the mask query, given within the check's frame when the query's own frame would
// show nothing and change nothing: no trace bit asks for it to show (FrameShows), the query in the
// function vector is this one (not one the host put there), the state is loaded, the token is
// valid, and the query reads as every right or as a mask the token caches. False when any of that
// does not hold; the caller then asks the query. REQUIRES: the check's frame has just begun, so
// that the gate is held and the error area clear, as StandInForNestedFrame would make sure at a
// cost that would be the largest of a cached check.
bool QuietMask(Frame& f, SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
               SEC_AccessMask* out_mask) {
  const uint32_t traces = f.thread()->trace_flags[qx7sec::kComponent];
  if (qx7sec::FrameShows(traces) || token == SEC_PRIVILEGED_TOKEN || type == 0) return false;
  if (qx7sec::OwnEntry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask) != &SecGetAccessMask) return false;
  const qx7sec::SecurityState state(*f.process());
  if (!state.loaded()) return false;
  SECHandleEntry* entry = nullptr;
  const TokenData* token_data = qx7sec::ValidTokenData(f.process(), token, &entry);
  if (token_data == nullptr) return false;
  const MaskQuery query = ReadMaskQuery(state, traces, type, prefix, name);
  SEC_AccessMask mask = SEC_ACCESS_ALL;  // what the switches give when they give every right
  if (query.rule == MaskRule::kLookUp) {
    CachedPrefix cached_prefix;
    if (!qx7sec::FindCachedPrefix(*token_data, qx7sec::View(query.prefix), &cached_prefix) ||
        !CachedMask(*token_data, cached_prefix, type, query, &mask)) {
      return false;
    }
  } else if (query.rule != MaskRule::kEveryRight && query.rule != MaskRule::kSecurityDisabled) {
    return false;  // a refusal, which the query's frame reports (and any rule not known here)
  }
  *out_mask = mask;
  return true;
}

}  // namespace

SEC_RC SecGetAccessMask(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                        SEC_AccessMask* out_mask) {
  // The privileged token needs neither the gate nor the state.
  const bool internal = token == SEC_PRIVILEGED_TOKEN;
  return RunPublic(
      {"SecGetAccessMask", kSource, internal ? Gate::kSkip : Gate::kTake,
       internal ? StateTest::kSkip : StateTest::kRun},
      [&](Frame& f) -> Reported {
        if (internal) {
          if (out_mask == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Mask invalid");
          *out_mask = SEC_ACCESS_ALL;
          TraceAllAllowed(f, "SEC_PRIVILEGED_TOKEN");
          return f.Done();
        }
        if (type == 0) return f.Fail(SECERR_INVALID_PARM, "null Type invalid");
        if (out_mask == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Mask invalid");
        SECHandleEntry* token_entry = nullptr;
        TokenData* token_data = nullptr;
        if (const Reported rc = qx7sec::TokenFromHandle(f, token, &token_entry, &token_data)) {
          return rc;
        }

        const MaskQuery query =
            ReadMaskQuery(qx7sec::SecurityState(*f.process()), f.trace_flags(), type, prefix, name);
        switch (query.rule) {
          case MaskRule::kEveryRight:
            *out_mask = SEC_ACCESS_ALL;
            return f.Done();
          case MaskRule::kSecurityDisabled:
          case MaskRule::kRefused:
            *out_mask = SEC_ACCESS_ALL;
            TraceAllAllowed(f, "Access Security disabled");
            if (query.rule == MaskRule::kRefused) return f.Fail(SEC_RC_FAILED, "Security Disabled");
            return f.Done();
          case MaskRule::kNullName:
            return f.Fail(SECERR_INVALID_PARM, "null Name invalid");
          case MaskRule::kNullPrefix:
            return f.Fail(SECERR_INVALID_PARM, "null Prefix invalid");
          case MaskRule::kLookUp:
            break;
        }
        prefix = query.prefix;
        name = query.name;
        if (f.Traces(SEC_TRACE_DETAIL)) {
          f.TraceFormat("SL05", Where::current(), "Object type=%c %S.%S", static_cast<int>(type), prefix,
                        name);
        }

        const QX7Heap heap = token_entry->heap;
        CachedPrefix cached_prefix;
        if (const Reported rc = PrefixNode(f, heap, *token_data, prefix, &cached_prefix)) return rc;
        SEC_AccessMask cached_mask = 0;
        const ObjectCacheNode* cached = nullptr;
        if (CachedMask(*token_data, cached_prefix, type, query, &cached_mask, &cached)) {
          if (f.Traces(SEC_TRACE_DETAIL)) SecIntTraceCacheMask(f.thread(), f.process(), prefix, cached);
          *out_mask = cached_mask;
          return f.Done();
        }

        // The node is made only for an answer that is cached, so that objects without an ACL, asked
        // about again and again, do not grow the token's heap.
        SEC_AccessMask mask = 0;
        const SEC_RC computed = SecIntGetAM(token, type, prefix, name, &mask);
        if (computed == SECERR_NOT_FOUND) {
          *out_mask = SEC_ACCESS_ALL;
          return f.Done();
        }
        if (computed != 0) return f.CalleeFailed(computed, "SecIntGetAM");
        // No ACL has a name this long; the answer is given, not kept.
        if (qx7sec::View(name).size() > qx7sec::ObjectTable::kMaxName) {
          *out_mask = mask;
          return f.Done();
        }
        if (const Reported rc = CacheMask(f, heap, *token_data, cached_prefix, type, name, mask)) {
          return rc;
        }
        if (f.Traces(SEC_TRACE_DETAIL)) SecIntTraceToken(f.thread(), f.process(), token);
        *out_mask = mask;
        return f.Done();
      });
}

SEC_RC SecCheckAccess(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                      SEC_AccessMask required, uint32_t* out_granted) {
  return RunPublic({"SecCheckAccess", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
    if (prefix == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Prefix invalid");
    if (required == 0) return f.Fail(SECERR_INVALID_PARM, "null Mask invalid");
    if (out_granted == nullptr) return f.Fail(SECERR_INVALID_PARM, "null HasAccess invalid");

    // A query that fails before it writes a mask refuses.
    SEC_AccessMask mask = 0;
    SEC_RC rc =
        QuietMask(f, token, type, prefix, name, &mask) ? 0 : AskMask(token, type, prefix, name, &mask);
    const uint32_t granted = qx7sec::Grants(mask, required) ? 1 : 0;
    *out_granted = granted;

    qx7sec::MarkCheckRan(f.thread());
    uint32_t& thread_flags = f.thread()->trace_flags[qx7sec::kComponent];
    if (granted == 0 && !f.Traces(SEC_TRACE_DETAIL | SEC_TRACE_DENIAL_SEEN)) {
      // The first denial on a thread is evaluated again from scratch under the detail trace,
      // so that the trace shows why. The answer stays the first one.
      SecIntInvalidateCache(token);
      thread_flags |= SEC_TRACE_DETAIL;
      SEC_AccessMask traced = 0;
      rc = AskMask(token, type, prefix, name, &traced);
      thread_flags &= ~SEC_TRACE_DETAIL;
    }
    return rc == 0 ? f.Done() : f.Result(rc);
  });
}

SEC_RC SecIntInvalidateCache(SEC_Token token) {
  return RunPublic({"SecIntInvalidateCache", kSource, Gate::kSkip, StateTest::kSkip},
                   [&](Frame& f) -> Reported {
                     // The name map's nodes stay on the process heap; only the list is dropped.
                     *qx7sec::ACDNameCache(f.process()) = {};
                     if (f.Traces(SEC_TRACE_DETAIL)) {
                       static constexpr char kFlushed[] = "ACD cache flushed";
                       f.TracePoint("SL05", kFlushed, sizeof kFlushed - 1);
                     }
                     if (token == SEC_PRIVILEGED_TOKEN) return f.Done();

                     qx7sec::ValidHandle<TokenData> valid;
                     if (const Reported rc = qx7sec::ValidateToken(f, token, &valid)) return rc;
                     // A token entry that has no data yet has nothing cached.
                     if (valid.data != nullptr) qx7sec::FlushTokenCaches(*valid.data);
                     if (f.Traces(SEC_TRACE_DETAIL)) {
                       f.TraceFormat("SL05", Where::current(), "Cache of TOKEN %#.8X flushed", token);
                     }
                     return f.Done();
                   });
}

// SecReset empties every token's caches and frees every other handle, so it sits here above the
// handle table. It takes the gate like every other operation: what it clears (the table and the
// state cache) is otherwise touched only under the gate.
SEC_RC SecReset(void) {
  return RunPublic({"SecReset", kResetSource, Gate::kTake, StateTest::kSkip, qx7sec::EntryTrace::kEntryOnly},
                   [&](Frame& f) -> Reported {
                     SECProcessBlock* process = f.process();
                     if (!qx7sec::SecurityState(*process).initialized()) return f.Done();

                     for (SECHandleEntry& entry : process->handles) {
                       if (entry.kind == 0) continue;
                       if (entry.kind == SEC_HANDLE_TOKEN) {
                         // The token stays open; its caches are emptied.
                         if (const SEC_RC rc = SecIntInvalidateCache(HandleValue(entry)); rc != 0) {
                           return f.CalleeFailed(rc, "SecIntInvalidateCache");
                         }
                         continue;
                       }
                       if (const SEC_RC rc = SecIntDeallocHandleTableEntry(f.thread(), process, &entry);
                           rc != 0) {
                         return f.CalleeFailed(rc, "SecIntDeallocHandleTableEntry");
                       }
                     }

                     // The next operation loads the state again.
                     qx7sec::ForgetState(*process);
                     std::memset(process->owner, 0, sizeof process->owner);

                     if (f.Traces(SEC_TRACE_DETAIL)) {
                       static constexpr char kFlushed[] = "SEC_DATA flushed";
                       f.TracePoint("SL05", kFlushed, sizeof kFlushed - 1);
                     }
                     return f.Done();
                   });
}
