// The environment services (host vector 0): process blocks, gates, blocks, the current thread
// block, error tables, frames, the report, formatting, comparison and character conversion.
//
// Every service begins with its fault point, then finds the running host through
// CurrentRuntime(). Services are called from any thread; the state they touch is either the
// calling thread's own (thread block, frame record) or a Runtime table with its own lock.
#include <cstring>
#include <thread>

#include "host/convert.h"
#include "host/faults.h"
#include "host/format.h"
#include "host/host_codes.h"
#include "host/runtime.h"

namespace qx7host {
namespace {

constexpr int kEnv = QX7_VEC_ENV;

// Returns the trace word kept for `component` in the thread block, or 0 when there is no block or
// the component number is 32 or more. A frame entered on a thread without a block, or for
// component 40, therefore traces nothing. Component 5 returns `trace_flags[5]`.
uint32_t ComponentTraceWord(const QX7HostThreadBlock* block, uint16_t component) {
  if (block == nullptr || component >= 32) return 0;
  return block->trace_flags[component];
}

// `out_block` is checked before the runtime is looked up, so a null out pointer gives
// kHostBadArgument even when no host is running. Whatever FetchProcessBlock gives, null included,
// is stored, and the call reports kHostOk.
int32_t ProcessBlockFetch(int32_t /*zero*/, uint16_t component, void** out_block) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_PROCESS_BLOCK_FETCH);
  if (out_block == nullptr) return kHostBadArgument;
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  *out_block = runtime->FetchProcessBlock(component);
  return kHostOk;
}

// The block pointer is passed on as it is; a null block is not refused here. Once a runtime exists
// the result is always kHostOk.
int32_t ProcessBlockRegister(int32_t /*zero*/, uint16_t component, void* block) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_PROCESS_BLOCK_REGISTER);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  runtime->RegisterProcessBlock(component, block);
  return kHostOk;
}

// The four gate services only add the fault point and the not-running check. Each returns the gate
// table's own code unchanged, so its failures reach the caller as they are.
int32_t CreateGate(uint32_t* out_gate) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_CREATE_GATE);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  return runtime->gates.Create(out_gate);
}

int32_t DestroyGate(uint32_t gate) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_DESTROY_GATE);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  return runtime->gates.Destroy(gate);
}

int32_t CloseGate(uint32_t gate) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_CLOSE_GATE);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  return runtime->gates.Close(gate);
}

int32_t OpenGate(uint32_t gate) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_OPEN_GATE);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  return runtime->gates.Open(gate);
}

// `kind` and `length` are not checked here. The runtime decides which acquire or release is valid,
// and its code is returned unchanged.
int32_t BlockAcquire(uint32_t kind, uint32_t length, void** out_block) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_BLOCK_ACQUIRE);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  return runtime->AcquireBlock(kind, length, out_block);
}

int32_t BlockRelease(uint32_t kind, void* block) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_BLOCK_RELEASE);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  return runtime->ReleaseBlock(kind, block);
}

// This service returns a pointer, not a code, so it cannot use QX7_HOST_FAULT_POINT. A fault that
// fires yields nullptr and its code is dropped; a kThrow fault still throws from Hit. No runtime
// is needed to read the calling thread's block.
QX7HostThreadBlock* CurrentThreadBlockService() {
  if (Faults::Hit(kEnv, ENV_SLOT_CURRENT_THREAD_BLOCK)) return nullptr;
  return CurrentThreadBlock();
}

// A null table is refused before the runtime is looked up. A non-null table is handed to the
// runtime by pointer.
int32_t RegisterErrors(uint16_t component, const SEC_ErrorTableRow* table) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_REGISTER_ERRORS);
  if (table == nullptr) return kHostBadArgument;
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  runtime->RegisterErrors(component, table);
  return kHostOk;
}

// Fills the caller's frame record from the calling thread's block. When the thread has no block,
// `thread_block` is null and `trace_flags` is 0. `result` is reset to 0 on every entry.
int32_t FrameEnter(QX7FrameRecord* frame, uint16_t component) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_FRAME_ENTER);
  if (frame == nullptr) return kHostBadArgument;
  QX7HostThreadBlock* block = CurrentThreadBlock();
  frame->thread_block = block;
  frame->trace_flags = ComponentTraceWord(block, component);
  frame->result = 0;
  return kHostOk;
}

// Same as FrameEnter, but the block comes from the `caller` argument instead of the current
// thread, so a frame can be tied to a block the caller passes in.
int32_t InternalFrameEnter(QX7FrameRecord* frame, uint16_t component, QX7HostThreadBlock* caller) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_INTERNAL_FRAME_ENTER);
  if (frame == nullptr) return kHostBadArgument;
  frame->thread_block = caller;
  frame->trace_flags = ComponentTraceWord(caller, component);
  frame->result = 0;
  return kHostOk;
}

// Only checks the frame pointer and counts the call; the frame record is neither read nor cleared.
int32_t FrameExit(QX7FrameRecord* frame, uint16_t /*component*/) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_FRAME_EXIT);
  if (frame == nullptr) return kHostBadArgument;
  return kHostOk;
}

// Returns the `code` it was given, so a caller can report and return in one step. If no host is
// running, the report is dropped but the code is still returned. A fired fault returns the fault's
// code, converted to int16_t.
int16_t ReportService(uint32_t outcome_class, const char* source, const char* operation, uint16_t component,
                      int16_t code, int32_t position, const char* message, void* /*scratch*/) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_REPORT);
  if (Runtime* runtime = CurrentRuntime()) {
    Report report;
    report.outcome_class = outcome_class;
    // Null strings become empty strings, so a report never holds a null pointer.
    report.source = source != nullptr ? source : "";
    report.operation = operation != nullptr ? operation : "";
    report.component = component;
    report.code = code;
    report.position = position;
    report.message = message != nullptr ? message : "";
    // Services run on any thread, so the report records which thread made it.
    report.thread = std::this_thread::get_id();
    runtime->RecordReport(std::move(report));
  }
  return code;
}

// memcmp promises only the sign of its result, so it is folded to -1, 0 or 1; a memcmp result of
// 42 becomes 1.
int32_t Sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

// Structure identifiers are 8 characters without terminator; byte order as memcmp.
int32_t CompareStructId(const char* a, const char* b) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_COMPARE_STRUCT_ID);
  // Two null pointers compare equal, and a null sorts before any non-null identifier. For example,
  // a null `a` against a non-null `b` gives -1.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  // Exactly QX7_STRUCT_ID_LENGTH bytes are compared, with no stop at a zero byte, so zero bytes
  // inside an identifier count too.
  return Sign(std::memcmp(a, b, QX7_STRUCT_ID_LENGTH));
}

// Ordinal by UTF-16 code unit, case-sensitive; a null string compares as the empty string.
int32_t CompareWide(const char16_t* a, const char16_t* b) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_COMPARE_WIDE);
  // The empty string is static, so pointing `a` or `b` at it stays valid for the whole loop.
  static const char16_t kEmpty[] = u"";
  if (a == nullptr) a = kEmpty;
  if (b == nullptr) b = kEmpty;
  for (;; ++a, ++b) {
    // The units are compared before the terminator is checked, so a prefix sorts first. With u"ab"
    // against u"abc", index 2 holds 0 against 'c' and gives -1. char16_t is unsigned, so order
    // follows the code unit value.
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

// The four conversion services ignore the thread block and `option`. Each adds only the fault
// point and returns the convert.h function's result unchanged.
int32_t CharToWcharService(QX7HostThreadBlock* /*thread*/, uint32_t code_page, uint32_t /*option*/,
                           const char* source, int32_t source_length, char16_t* target, uint32_t target_size,
                           uint32_t* out_length) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_CHAR_TO_WCHAR);
  return CharToWchar(code_page, source, source_length, target, target_size, out_length);
}

int32_t CharToWcharLenService(QX7HostThreadBlock* /*thread*/, uint32_t code_page, uint32_t /*option*/,
                              const char* source, int32_t source_length, uint32_t* out_length) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_CHAR_TO_WCHAR_LEN);
  return CharToWcharLength(code_page, source, source_length, out_length);
}

int32_t WcharToCharService(QX7HostThreadBlock* /*thread*/, uint32_t code_page, uint32_t /*option*/,
                           const char16_t* source, int32_t source_length, char* target, uint32_t target_size,
                           uint32_t* out_length) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_WCHAR_TO_CHAR);
  return WcharToChar(code_page, source, source_length, target, target_size, out_length);
}

int32_t WcharToCharLenService(QX7HostThreadBlock* /*thread*/, uint32_t code_page, uint32_t /*option*/,
                              const char16_t* source, int32_t source_length, uint32_t* out_length) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_WCHAR_TO_CHAR_LEN);
  return WcharToCharLength(code_page, source, source_length, out_length);
}

}  // namespace

// Writes each environment service into its slot of `vector`. The destroy, close and open gate
// slots share one function type.
void FillEnvironmentVector(QX7Slot* vector) {
  PutService<ENV_ProcessBlockFetchFn>(vector, ENV_SLOT_PROCESS_BLOCK_FETCH, ProcessBlockFetch);
  PutService<ENV_ProcessBlockRegisterFn>(vector, ENV_SLOT_PROCESS_BLOCK_REGISTER, ProcessBlockRegister);
  PutService<ENV_CreateGateFn>(vector, ENV_SLOT_CREATE_GATE, CreateGate);
  PutService<ENV_GateFn>(vector, ENV_SLOT_DESTROY_GATE, DestroyGate);
  PutService<ENV_GateFn>(vector, ENV_SLOT_CLOSE_GATE, CloseGate);
  PutService<ENV_GateFn>(vector, ENV_SLOT_OPEN_GATE, OpenGate);
  PutService<ENV_BlockAcquireFn>(vector, ENV_SLOT_BLOCK_ACQUIRE, BlockAcquire);
  PutService<ENV_BlockReleaseFn>(vector, ENV_SLOT_BLOCK_RELEASE, BlockRelease);
  PutService<ENV_CurrentThreadBlockFn>(vector, ENV_SLOT_CURRENT_THREAD_BLOCK, CurrentThreadBlockService);
  PutService<ENV_RegisterErrorsFn>(vector, ENV_SLOT_REGISTER_ERRORS, RegisterErrors);
  PutService<ENV_FrameEnterFn>(vector, ENV_SLOT_FRAME_ENTER, FrameEnter);
  PutService<ENV_InternalFrameEnterFn>(vector, ENV_SLOT_INTERNAL_FRAME_ENTER, InternalFrameEnter);
  PutService<ENV_FrameExitFn>(vector, ENV_SLOT_FRAME_EXIT, FrameExit);
  PutService<ENV_ReportFn>(vector, ENV_SLOT_REPORT, ReportService);
  // FormatService is instantiated once per slot and character type. Narrow and wide formatting
  // therefore count calls and fire faults under their own slot numbers.
  PutService<ENV_FormatFn>(vector, ENV_SLOT_FORMAT, FormatService<kEnv, ENV_SLOT_FORMAT, char>);
  PutService<ENV_WideFormatFn>(vector, ENV_SLOT_WIDE_FORMAT,
                               FormatService<kEnv, ENV_SLOT_WIDE_FORMAT, char16_t>);
  PutService<ENV_CompareStructIdFn>(vector, ENV_SLOT_COMPARE_STRUCT_ID, CompareStructId);
  PutService<ENV_CompareWideFn>(vector, ENV_SLOT_COMPARE_WIDE, CompareWide);
  PutService<ENVX_CharToWcharFn>(vector, ENV_SLOT_CHAR_TO_WCHAR, CharToWcharService);
  PutService<ENVX_CharToWcharLenFn>(vector, ENV_SLOT_CHAR_TO_WCHAR_LEN, CharToWcharLenService);
  PutService<ENVX_WcharToCharFn>(vector, ENV_SLOT_WCHAR_TO_CHAR, WcharToCharService);
  PutService<ENVX_WcharToCharLenFn>(vector, ENV_SLOT_WCHAR_TO_CHAR_LEN, WcharToCharLenService);
  // The file services are written into this same vector, after the environment services.
  FillFileServices(vector);
}

}  // namespace qx7host
