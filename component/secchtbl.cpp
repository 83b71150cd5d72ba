// The handle table operations, SecCloseHandle and the handle trace. See secchtbl.h for the invariants.
//
// Everything here runs under the component gate: the internal operations inside their callers'
// hold, SecCloseHandle in a hold of its own.
#include "component/secchtbl.h"

#include <cstring>
#include <utility>

#include "component/binding.h"
#include "component/entry_points.h"
#include "component/seccutil.h"

namespace {

using qx7sec::Frame;
using qx7sec::HandleValue;
using qx7sec::kNoParent;
using qx7sec::Reported;

// Source name under which the table operations' frames report; the handle trace reports under
// kTraceSource instead.
constexpr const char* kSource = "SECCHTBL.c";
// The handle trace reports as the other traces do.
constexpr const char* kTraceSource = "SECCTRAC.c";

// The bounds test comes first, so a parent of -1 or a forged index beyond the table answers false
// instead of reading outside the array.
bool InUse(const SECProcessBlock& process, int16_t index) {
  return index >= 0 && index < SEC_HANDLE_TABLE_SIZE && process.handles[index].kind != 0;
}

// The position of `entry` in the table, or -1 when it is not one of the table's entries.
int16_t PositionOf(const SECProcessBlock& process, const SECHandleEntry* entry) {
  // Integer addresses are compared, and the offset must be a whole number of entries. With entries
  // of size S, an address 2*S past the first entry gives position 2, while 2*S+1 gives -1, and so
  // does any address before the table or past its end.
  const auto address = reinterpret_cast<uintptr_t>(entry);
  const auto first = reinterpret_cast<uintptr_t>(&process.handles[0]);
  if (address < first) return -1;
  const uintptr_t offset = address - first;
  if (offset % sizeof(SECHandleEntry) != 0) return -1;
  const uintptr_t position = offset / sizeof(SECHandleEntry);
  return position < SEC_HANDLE_TABLE_SIZE ? static_cast<int16_t>(position) : -1;
}

// The heap rule: an entry without parent, or under a token, has a heap of its own.
bool OwnsHeap(const SECProcessBlock& process, const SECHandleEntry& entry) {
  if (entry.parent == kNoParent) return true;
  return InUse(process, entry.parent) && process.handles[entry.parent].kind == SEC_HANDLE_TOKEN;
}

}  // namespace

SEC_RC SecIntAllocHandleTableEntry(QX7HostThreadBlock* thread, SECProcessBlock* process, uint8_t kind,
                                   int16_t parent, SECHandleEntry** out_entry) {
  return qx7sec::RunInternal(
      "SecIntAllocHandleTableEntry", kSource, thread, process, [&](Frame& f) -> Reported {
        if (process == nullptr) return f.Fail(SECERR_PBLKFAIL, "No process block");
        if (out_entry == nullptr) return f.Fail(SECERR_INVALID_PARM, "null handle entry variable invalid");
        if (kind == 0) return f.Fail(SECERR_INVALID_PARM, "Invalid handle kind");
        if (parent != kNoParent && !InUse(*process, parent)) {
          return f.Fail(SECERR_INVALID_HANDLE, "Invalid parent handle");
        }

        // Linear scan: the lowest free index is taken, so a slot freed earlier is reused before
        // any higher one.
        int16_t index = 0;
        while (index < SEC_HANDLE_TABLE_SIZE && process->handles[index].kind != 0) ++index;
        if (index == SEC_HANDLE_TABLE_SIZE) {
          return f.Fail(SECERR_NO_HANDLE_AVAIL, "No table handle available in Security Component");
        }
        SECHandleEntry& entry = process->handles[index];

        // The entry is written only after the heap is settled, so a failed SecIntHeapOpen leaves
        // its kind 0.
        QX7Heap heap = nullptr;
        if (parent != kNoParent && process->handles[parent].kind != SEC_HANDLE_TOKEN) {
          heap = process->handles[parent].heap;
        } else if (const SEC_RC rc =
                       SecIntHeapOpen(f.thread(), process, "SecIntAllocHandleTableEntry", &heap);
                   rc != 0) {
          return f.CalleeFailed(rc, "SecIntHeapOpen failed");
        }

        // The sequence goes on from the value the last free left. Kind 3 at index 2 with sequence
        // 7 gives 0x00020703, and the slot's next allocation gives 0x00020803, which the old
        // handle value no longer matches.
        entry.heap = heap;
        entry.data = nullptr;
        entry.kind = kind;
        ++entry.sequence;
        entry.index = static_cast<uint16_t>(index);
        entry.parent = parent;
        if (f.Traces(SEC_TRACE_HANDLES)) SecIntTraceHandle(f.thread(), process, HandleValue(entry), 1);
        *out_entry = &entry;
        return f.Done();
      });
}

SEC_RC SecIntValidateHandle(QX7HostThreadBlock* thread, SECProcessBlock* process, uint8_t kind,
                            SEC_Handle handle, SECHandleEntry** out_entry, void** out_data) {
  return qx7sec::RunInternal("SecIntValidateHandle", kSource, thread, process, [&](Frame& f) -> Reported {
    if (process == nullptr) return f.Fail(SECERR_PBLKFAIL, "No process block");
    SECHandleEntry* entry = qx7sec::HandleEntry(*process, kind, handle);
    // Any mismatch (bad index, free entry, other kind, old sequence) lands here; it is returned as
    // this operation's result with no message.
    if (entry == nullptr) {
      if (f.Traces(SEC_TRACE_HANDLES)) {
        f.TraceFormat("SL06", qx7sec::Where::current(), "Invalid handle %#.8x", handle);
      }
      return f.Result(SECERR_INVALID_HANDLE);
    }
    if (out_entry != nullptr) *out_entry = entry;
    if (out_data != nullptr) *out_data = entry->data;
    return f.Done();
  });
}

SEC_RC SecIntDeallocHandleTableEntry(QX7HostThreadBlock* thread, SECProcessBlock* process,
                                     SECHandleEntry* entry) {
  return qx7sec::RunInternal(
      "SecIntDeallocHandleTableEntry", kSource, thread, process, [&](Frame& f) -> Reported {
        // A null entry succeeds even without a process block; an entry that is already free
        // succeeds too, so freeing it twice does nothing more.
        if (entry == nullptr) return f.Done();
        if (process == nullptr) return f.Fail(SECERR_PBLKFAIL, "No process block");
        // The position is what children store as their parent, so it is the key for the scan
        // below.
        const int16_t self = PositionOf(*process, entry);
        if (self < 0) return f.Fail(SECERR_INVALID_HANDLE, "Invalid handle table entry");
        if (entry->kind == 0) return f.Done();

        if (f.Traces(SEC_TRACE_HANDLES)) SecIntTraceHandle(f.thread(), process, HandleValue(*entry), 0);

        SEC_RC child_failure = 0;
        // The recursive call frees each child's subtree first. The loop continues past a failing
        // child so every child is freed, keeping only the first failure; skipping the entry itself
        // stops an entry that names itself as parent from recursing.
        for (SECHandleEntry& child : process->handles) {
          if (child.kind == 0 || &child == entry || child.parent != self) continue;
          const SEC_RC rc = SecIntDeallocHandleTableEntry(f.thread(), process, &child);
          if (rc != 0 && child_failure == 0) child_failure = rc;
        }

        SEC_RC last = 0;
        // Read before parent is cleared below; a shared heap is left to the entry that owns it.
        if (OwnsHeap(*process, *entry)) {
          last = SecIntHeapClose(f.thread(), process, "SecIntDeallocHandleTableEntry", &entry->heap);
        }
        // Sequence and index are kept, so handle values already handed out stay invalid.
        entry->parent = kNoParent;
        entry->kind = 0;
        entry->data = nullptr;
        entry->heap = nullptr;
        // A child's failure wins over the heap close's code; otherwise the heap close's code is
        // passed on as the result.
        if (child_failure != 0) return f.CalleeFailed(child_failure, "SecIntDeallocHandleTableEntry");
        return f.Final(last);
      });
}

SEC_RC SecCloseHandle(SEC_Handle handle) {
  return qx7sec::RunPublic(
      {"SecCloseHandle", kSource, qx7sec::Gate::kTake, qx7sec::StateTest::kSkip,
       qx7sec::EntryTrace::kEntryOnly},
      [&](Frame& f) -> Reported {
        // Closing handle 0 succeeds and does nothing. The kind is taken from the handle itself, so
        // a handle of any kind closes here.
        if (handle == 0) return f.Done();
        qx7sec::ValidHandle<void> valid;
        if (const Reported rc = qx7sec::ValidateHandle(f, qx7sec::HandleKind(handle), handle, &valid))
          return rc;
        // Whatever was changed through the handle and not stored by its update operation is lost.
        return f.Final(SecIntDeallocHandleTableEntry(f.thread(), f.process(), valid.entry));
      });
}

SEC_RC SecIntTraceHandle(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t handle,
                         uint32_t allocated) {
  return qx7sec::RunInternal("SecIntTraceHandle", kTraceSource, thread, process, [&](Frame& f) -> Reported {
    if (!f.Traces(SEC_TRACE_HANDLES)) return f.Done();
    // The low byte of the handle is its kind; `allocated` 0 adds the "de" prefix, so the line ends
    // "deallocated".
    f.TraceFormat("SL06", qx7sec::Where::current(), "%s handle %#.8x %sallocated",
                  qx7sec::HandleKindName(handle & 0xFFu), handle, allocated != 0 ? "" : "de");
    return f.Done();
  });
}

namespace qx7sec {

const char* HandleKindName(uint32_t kind) {
  switch (kind) {
    case SEC_HANDLE_TOKEN:
      return "TOKEN";
    case SEC_HANDLE_FADS:
      return "FADS";
    case SEC_HANDLE_ACL:
      return "ACL";
    case SEC_HANDLE_ACD:
      return "ACD";
    case SEC_HANDLE_ROLE:
      return "ROLE";
    default:
      return "Unknown";
  }
}

// A handle already held is closed before the variable is handed out, so the open cannot overwrite
// it unclosed.
SEC_Handle* HeldHandle::Receive() {
  Close();
  return &handle_;
}

SEC_Handle HeldHandle::Release() { return std::exchange(handle_, 0); }

// Cleared before closing, so a later Close or the destructor does nothing. The close goes through
// the component's own function vector slot; with that slot empty nothing is closed, and the
// close's code is dropped.
void HeldHandle::Close() {
  const SEC_Handle handle = std::exchange(handle_, 0);
  if (handle == 0) return;
  frame_.Exit([&] {
    if (auto close = OwnEntry<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle)) close(handle);
  });
}

// Any entry held is freed first. The allocation writes entry_ only on success, so after a failure
// it stays null.
SEC_RC HeldTableEntry::Allocate(uint8_t kind, int16_t parent) {
  Free();
  return SecIntAllocHandleTableEntry(frame_.thread(), frame_.process(), kind, parent, &entry_);
}

SEC_Handle HeldTableEntry::Release() {
  SECHandleEntry* entry = std::exchange(entry_, nullptr);
  return entry != nullptr ? HandleValue(*entry) : 0;
}

void HeldTableEntry::Free() {
  SECHandleEntry* entry = std::exchange(entry_, nullptr);
  if (entry == nullptr) return;
  frame_.Exit([&] { SecIntDeallocHandleTableEntry(frame_.thread(), frame_.process(), entry); });
}

}  // namespace qx7sec
