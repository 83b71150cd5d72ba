// The process and thread entry points and the error table. They run the reduced frame: host
// frame enter and exit only, no gate, no report; failures go to the error area of the host
// thread block. The host calls them while no other operation of the process runs (process) or
// on the thread concerned (thread).
#include <algorithm>
#include <cstring>

#include "component/binding.h"
#include "component/entry_points.h"
#include "component/frame.h"

namespace {

using qx7sec::kComponent;

// Code, name and text of each failure code the component reports, handed to the host at process
// init. No count is passed with it; the last row, code 0 with null strings, ends it.
constexpr SEC_ErrorTableRow kErrorTable[] = {
    {SECERR_PBLKFAIL, "SECERR_PBLKFAIL", "Acquire ProcessBlk failed", ""},
    {SECERR_TBLKFAIL, "SECERR_TBLKFAIL", "Acquire ThreadBlk failed", ""},
    {SECERR_GATE_CREATE_FAILED, "SECERR_GATE_CREATE_FAILED", "Serialization gate creation failed", ""},
    {SECERR_NULL_THREAD_BLK, "SECERR_NULL_THREAD_BLK", "No Thread block", ""},
    {SECERR_HEAP_ALLOC_FAILED, "SECERR_HEAP_ALLOC_FAILED", "Heap allocation failed", ""},
    {SECERR_HEAP_OPEN_FAILED, "SECERR_HEAP_OPEN_FAILED", "Heap allocation failed", ""},
    {SECERR_NO_HANDLE_AVAIL, "SECERR_NO_HANDLE_AVAIL", "No handle available", ""},
    {SECERR_INVALID_STRUCT_ID, "SECERR_INVALID_STRUCT_ID", "Invalid Structure Id", ""},
    {SECERR_INVALID_HANDLE, "SECERR_INVALID_HANDLE", "Invalid Handle", ""},
    {SECERR_NOT_FOUND, "SECERR_NOT_FOUND", "Not found", ""},
    {SECERR_PRINCIPAL_TOO_LONG, "SECERR_PRINCIPAL_TOO_LONG", "Maximum length exceeded", ""},
    {SECERR_STR_TO_POR_FAILED, "SECERR_STR_TO_POR_FAILED", "struct to string failed", ""},
    {SECERR_POR_TO_STR_FAILED, "SECERR_POR_TO_STR_FAILED", "string to struct failed", ""},
    {SECERR_DSS_NOT_ACTIVE, "SECERR_DSS_NOT_ACTIVE", "DSS not activiated", ""},
    {SECERR_DSS_DAMAGED, "SECERR_DSS_DAMAGED", "Directory record damaged", ""},
    {SECERR_GATE_OPEN_FAILED, "SECERR_GATE_OPEN_FAILED", "ENV_OPEN_GATE failed", ""},
    {SECERR_GATE_CLOSE_FAILED, "SECERR_GATE_CLOSE_FAILED", "ENV_CLOSE_GATE failed", ""},
    {SECERR_INVALID_PARM, "SECERR_INVALID_PARM", "Invalid parameter", ""},
    {SECERR_RDB_OPENRTNHEAP_FAILED, "SECERR_RDB_OPENRTNHEAP_FAILED", "RDB_OpenRtnHeap failed", ""},
    {SECERR_ALREADY_EXISTS, "SECERR_ALREADY_EXISTS", "Object Already Exists", ""},
    {SECERR_INVALID_TYPE, "SECERR_INVALID_TYPE", "Invalid type", ""},
    {SECERR_INVALID_PREFIX, "SECERR_INVALID_PREFIX", "Invalid prefix", ""},
    {SECERR_INVALID_NAME, "SECERR_INVALID_NAME", "Invalid name", ""},
    {SECERR_INVALID_OWNER, "SECERR_INVALID_OWNER", "Invalid owner", ""},
    {SECERR_INVALID_OPTION, "SECERR_INVALID_OPTION", "Invalid option", ""},
    {SECERR_INVALID_STATE, "SECERR_INVALID_STATE", "Invalid state", ""},
    {SECERR_INVALID_FORMAT, "SECERR_INVALID_FORMAT", "Invalid Export file format", ""},
    {SECERR_INVALID_PASSWORD, "SECERR_INVALID_PASSWORD", "Invalid Import password", ""},
    {SECERR_ACD_NOT_FOUND, "SECERR_ACD_NOT_FOUND", "Required ACD not found", ""},
    {SECERR_IOERROR, "SECERR_IOERROR", "I/O Error", ""},
    {SECERR_DISKFULL, "SECERR_DISKFULL", "Insufficient file space", ""},
    {SECERR_ACCESS_DENIED, "SECERR_ACCESS_DENIED", "Access denied", ""},
    {SECERR_NDEFSERV, "SECERR_NDEFSERV", "Function Service not Supported", ""},
    {0, nullptr, nullptr, nullptr},
};

// The host's environment service in `slot` of the environment vector. Callers test the result for
// null and skip or fail the step without it.
template <class Fn>
Fn Env(int slot) {
  return qx7sec::HostService<Fn>(QX7_VEC_ENV, slot);
}

// Host frame enter and exit around `work`; the reduced frame has nothing else.
class ReducedFrame {
 public:
  // Frame enter is given the record; with no enter service the record stays zeroed and thread() is
  // null.
  explicit ReducedFrame(const char* name) {
    record_.operation = name;
    if (auto enter = Env<ENV_FrameEnterFn>(ENV_SLOT_FRAME_ENTER)) enter(&record_, kComponent);
  }
  // A destructor is implicitly noexcept, so an exception escaping frame exit would end the
  // program; it is caught here instead.
  ~ReducedFrame() {
    try {
      if (auto leave = Env<ENV_FrameExitFn>(ENV_SLOT_FRAME_EXIT)) leave(&record_, kComponent);
    } catch (...) {
      // Frame exit has nothing to undo; the entry point's result stands.
    }
  }
  QX7HostThreadBlock* thread() const { return record_.thread_block; }

  // Records a failure of the entry point in the error area.
  void Failed(int32_t code, const char* resource) const {
    // Without a thread block nothing is recorded. A code of 0 keeps the code already in the area
    // and a null resource keeps the resource, while component and word are always overwritten.
    QX7HostThreadBlock* thread = record_.thread_block;
    if (thread == nullptr) return;
    if (code != 0) thread->error_code = code;
    if (resource != nullptr) qx7sec::CopyField64(thread->error_resource, resource);
    thread->error_component = kComponent;
    thread->error_word = 0xFFFF;
  }

 private:
  QX7FrameRecord record_{};
};

// The name field is blank-filled, then "QRX_" and at most 19 characters of `name` are copied with
// no terminator: "CMPThreadBlock" gives "QRX_CMPThreadBlock" followed by blanks.
void FillHeader(QX7BlockHeader& header, uint32_t length, const char* name, uint16_t kind) {
  header.length = length;
  header.marker = '>';
  std::memset(header.name, ' ', sizeof header.name);
  std::memcpy(header.name, "QRX_", 4);
  const std::size_t n = std::min<std::size_t>(std::strlen(name), 19);
  std::memcpy(header.name + 4, name, n);
  header.zero = 0;
  header.kind = kind;
}

// Null when the fetch service is missing, fails, or hands back no block.
SECProcessBlock* FetchProcessBlock() {
  auto fetch = Env<ENV_ProcessBlockFetchFn>(ENV_SLOT_PROCESS_BLOCK_FETCH);
  void* block = nullptr;
  if (fetch == nullptr || fetch(0, kComponent, &block) != 0) return nullptr;
  return static_cast<SECProcessBlock*>(block);
}

// Handles still open when the process ends die with it: every heap an entry owns (one without a
// parent, or under a token) is closed, so a host that forgets a token leaks nothing.
void CloseOpenHandles(SECProcessBlock& process) {
  // The close service may be missing; heaps then stay open, but every entry is still cleared
  // below.
  auto close = qx7sec::HostService<Mem_HeapCloseFn>(QX7_VEC_MEMORY, MEM_SLOT_HEAP_CLOSE);
  for (SECHandleEntry& entry : process.handles) {
    if (entry.kind == 0) continue;
    // A parent outside the table counts as no parent, so it is never used as an index.
    const bool owns_heap = entry.parent < 0 || entry.parent >= SEC_HANDLE_TABLE_SIZE ||
                           process.handles[entry.parent].kind == SEC_HANDLE_TOKEN;
    if (owns_heap && entry.heap != nullptr && close != nullptr) close(entry.heap);
  }
  // Clearing is a second pass because the first reads each parent's kind. Clearing a token at
  // index 0 before its child at index 5 was checked would make the child look heap-sharing and
  // leave its heap open. Sequence numbers are not touched.
  for (SECHandleEntry& entry : process.handles) {
    entry.kind = 0;
    entry.parent = -1;
    entry.data = nullptr;
    entry.heap = nullptr;
  }
}

// Exceptions from the host end an entry point with -1; none crosses back into the host.
template <class Work>
SEC_RC Guarded(Work&& work) noexcept {
  // A ReducedFrame inside `work` has already run its exit during unwinding when an exception
  // reaches the catch below.
  try {
    return work();
  } catch (...) {
    return SEC_RC_FAILED;
  }
}

}  // namespace

// Steps run in order: acquire the block, fill its header, register it and the error table, open
// the process heap, create the gate. A failure returns SEC_RC_FAILED at once with code and
// resource in the thread's error area; steps already done are not undone.
SEC_RC SEC_ProcessInit(void) {
  return Guarded([]() -> SEC_RC {
    ReducedFrame frame("SEC_ProcessInit");
    void* memory = nullptr;
    auto acquire = Env<ENV_BlockAcquireFn>(ENV_SLOT_BLOCK_ACQUIRE);
    // memory == nullptr is tested too, so a service that reports success without a block still
    // fails.
    if (acquire == nullptr || acquire(QX7_BLOCK_PROCESS, sizeof(SECProcessBlock), &memory) != 0 ||
        memory == nullptr) {
      frame.Failed(SECERR_PBLKFAIL, "SECProcessBlock");
      return SEC_RC_FAILED;
    }
    auto* process = static_cast<SECProcessBlock*>(memory);
    FillHeader(process->header, sizeof(SECProcessBlock), "SECProcessBlock", QX7_BLOCK_PROCESS);
    // Registration and the error table are optional: a missing service skips the step without
    // failure.
    if (auto reg = Env<ENV_ProcessBlockRegisterFn>(ENV_SLOT_PROCESS_BLOCK_REGISTER)) {
      reg(0, kComponent, process);
    }
    if (auto errors = Env<ENV_RegisterErrorsFn>(ENV_SLOT_REGISTER_ERRORS)) {
      errors(kComponent, kErrorTable);
    }
    process->flags |= 0x3;
    auto heap_open = qx7sec::HostService<Mem_HeapOpenFn>(QX7_VEC_MEMORY, MEM_SLOT_HEAP_OPEN);
    if (heap_open == nullptr || heap_open(&process->heap, QX7_HEAP_OPTION, 0) != 0) {
      frame.Failed(SECERR_HEAP_ALLOC_FAILED, "Mem_HeapOpen");
      return SEC_RC_FAILED;
    }
    auto create_gate = Env<ENV_CreateGateFn>(ENV_SLOT_CREATE_GATE);
    if (create_gate == nullptr || create_gate(&process->gate) != 0) {
      frame.Failed(SECERR_GATE_CREATE_FAILED, "ENV_CREATE_GATE");
      return SEC_RC_FAILED;
    }
    return QRX_SUCCESS;
  });
}

// With no block registered this succeeds and does nothing. Otherwise handles are cleared first,
// then the gate and the process heap, each member zeroed after its release; last, the block is
// released and its registration set to null.
SEC_RC SEC_ProcessTerm(void) {
  return Guarded([]() -> SEC_RC {
    ReducedFrame frame("CMP_ProcessTerm");
    SECProcessBlock* process = FetchProcessBlock();
    if (process == nullptr) return QRX_SUCCESS;
    CloseOpenHandles(*process);
    if (process->gate != 0) {
      if (auto destroy = Env<ENV_GateFn>(ENV_SLOT_DESTROY_GATE)) destroy(process->gate);
      process->gate = 0;
    }
    if (process->heap != nullptr) {
      if (auto close = qx7sec::HostService<Mem_HeapCloseFn>(QX7_VEC_MEMORY, MEM_SLOT_HEAP_CLOSE)) {
        close(process->heap);
      }
      process->heap = nullptr;
    }
    if (auto release = Env<ENV_BlockReleaseFn>(ENV_SLOT_BLOCK_RELEASE)) {
      release(QX7_BLOCK_PROCESS, process);
    }
    if (auto reg = Env<ENV_ProcessBlockRegisterFn>(ENV_SLOT_PROCESS_BLOCK_REGISTER)) {
      reg(0, kComponent, nullptr);
    }
    return QRX_SUCCESS;
  });
}

// Needs both the process block and the host's thread block; without either it returns
// SEC_RC_FAILED with nothing in the error area.
SEC_RC SEC_ThreadAct(void) {
  return Guarded([]() -> SEC_RC {
    ReducedFrame frame("CMP_ThreadAct");
    if (FetchProcessBlock() == nullptr || frame.thread() == nullptr) return SEC_RC_FAILED;
    void* memory = nullptr;
    auto acquire = Env<ENV_BlockAcquireFn>(ENV_SLOT_BLOCK_ACQUIRE);
    if (acquire == nullptr || acquire(QX7_BLOCK_THREAD, sizeof(CMPThreadBlock), &memory) != 0 ||
        memory == nullptr) {
      frame.Failed(SECERR_TBLKFAIL, "CMPThreadBlock");
      return SEC_RC_FAILED;
    }
    auto* block = static_cast<CMPThreadBlock*>(memory);
    FillHeader(block->header, sizeof(CMPThreadBlock), "CMPThreadBlock", QX7_BLOCK_THREAD);
    // The new block is reached afterwards only through this field of the host thread block, which
    // SEC_ThreadTerm releases.
    frame.thread()->component_thread_block = block;
    return QRX_SUCCESS;
  });
}

// Nothing to release (no process block, no host thread block or no component block) counts as
// success, so a term without a matching act succeeds.
SEC_RC SEC_ThreadTerm(void) {
  return Guarded([]() -> SEC_RC {
    ReducedFrame frame("CMP_ThreadTerm");
    QX7HostThreadBlock* thread = frame.thread();
    if (FetchProcessBlock() == nullptr || thread == nullptr || thread->component_thread_block == nullptr) {
      return QRX_SUCCESS;
    }
    if (auto release = Env<ENV_BlockReleaseFn>(ENV_SLOT_BLOCK_RELEASE)) {
      release(QX7_BLOCK_THREAD, thread->component_thread_block);
    }
    thread->component_thread_block = nullptr;
    return QRX_SUCCESS;
  });
}
