// The running host's tables: process blocks, blocks, trace buffers, error tables, reports and the
// exception log. See runtime.h. Each table is guarded by its own mutex; sinks are called outside
// every lock so that a slow sink never blocks another table.
#include "host/runtime.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/host_codes.h"

namespace qx7host {
namespace {

// Stored with release and loaded with acquire, so a thread that sees a non-null pointer also sees
// the Runtime's state written before SetCurrentRuntime.
std::atomic<Runtime*> current_runtime{nullptr};
// Each thread has its own copy, null until that thread sets it; no other thread reads it, so it
// needs no lock.
thread_local QX7HostThreadBlock* current_thread_block = nullptr;

// Every byte starts zero; bit 0 of flags is set only on a big-endian machine.
MachineBlock MakeMachineBlock() {
  MachineBlock block{};
  block.flags = std::endian::native == std::endian::big ? 1u : 0u;
  return block;
}

}  // namespace

const MachineBlock* GetMachineBlock() {
  static const MachineBlock block = MakeMachineBlock();
  return &block;
}

Runtime* CurrentRuntime() { return current_runtime.load(std::memory_order_acquire); }
void SetCurrentRuntime(Runtime* runtime) { current_runtime.store(runtime, std::memory_order_release); }

QX7HostThreadBlock* CurrentThreadBlock() { return current_thread_block; }
void SetCurrentThreadBlock(QX7HostThreadBlock* block) { current_thread_block = block; }

ProcessBlockTable::ProcessBlockTable() {
  // 65536 slots of 8 bytes give the 512 KiB; the pages read as zero, so Fetch returns null for any
  // component not yet registered.
  void* pages =
      ::mmap(nullptr, kSlots * sizeof(void*), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  slots_ = static_cast<void**>(pages);
}

ProcessBlockTable::~ProcessBlockTable() { ::munmap(slots_, kSlots * sizeof(void*)); }

void* Runtime::FetchProcessBlock(uint16_t component) const { return process_blocks_.Fetch(component); }

void Runtime::RegisterProcessBlock(uint16_t component, void* block) {
  process_blocks_.Register(component, block);
}

int32_t Runtime::AcquireBlock(uint32_t kind, uint32_t length, void** out_block) {
  // Refused before anything is allocated: a null out pointer, a zero length, or a kind other than
  // process or thread.
  if (out_block == nullptr || length == 0 || (kind != QX7_BLOCK_PROCESS && kind != QX7_BLOCK_THREAD)) {
    return kHostBadArgument;
  }
  void* block = std::calloc(1, length);
  if (block == nullptr) return kHostNoMemory;
  std::lock_guard lock(blocks_mutex_);
  // Kind and length are recorded so that ReleaseBlock can refuse a pointer it never handed out, or
  // one released under the other kind.
  blocks_.emplace(block, BlockInfo{kind, length});
  *out_block = block;
  return kHostOk;
}

int32_t Runtime::ReleaseBlock(uint32_t kind, void* block) {
  {
    std::lock_guard lock(blocks_mutex_);
    auto it = blocks_.find(block);
    // An unknown pointer, one already released, or a kind mismatch frees nothing, so a double
    // release never frees twice.
    if (it == blocks_.end() || it->second.kind != kind) return kHostBadBlock;
    blocks_.erase(it);
  }
  // Freed only after the entry is erased and the lock dropped.
  std::free(block);
  return kHostOk;
}

long Runtime::LiveBlockCount() const {
  std::lock_guard lock(blocks_mutex_);
  return static_cast<long>(blocks_.size());
}

void* Runtime::GetTraceBuffer(uint32_t size) {
  if (size == 0) return nullptr;
  void* buffer = std::calloc(1, size);
  if (buffer == nullptr) return nullptr;
  std::lock_guard lock(blocks_mutex_);
  trace_buffers_.insert(buffer);
  return buffer;
}

int32_t Runtime::ReleaseTraceBuffer(void* buffer) {
  {
    std::lock_guard lock(blocks_mutex_);
    if (trace_buffers_.erase(buffer) == 0) return kHostBadBlock;
  }
  std::free(buffer);
  return kHostOk;
}

long Runtime::LiveTraceBufferCount() const {
  std::lock_guard lock(blocks_mutex_);
  return static_cast<long>(trace_buffers_.size());
}

void Runtime::RegisterErrors(uint16_t component, const SEC_ErrorTableRow* table) {
  std::map<int32_t, ErrorText> texts;
  // Stops at the first row with zero code and null name and message; a null table gives an empty
  // map, null texts become empty strings, and a repeated code keeps the later row.
  for (const SEC_ErrorTableRow* row = table; row != nullptr; ++row) {
    if (row->code == 0 && row->name == nullptr && row->message == nullptr) break;
    texts[static_cast<int32_t>(row->code)] =
        ErrorText{row->name != nullptr ? row->name : "", row->message != nullptr ? row->message : ""};
  }
  std::lock_guard lock(errors_mutex_);
  // Replaces the component's whole table, so registering again drops any codes the new table
  // lacks.
  errors_[component] = std::move(texts);
}

std::optional<ErrorText> Runtime::LookupError(uint16_t component, int32_t code) const {
  std::lock_guard lock(errors_mutex_);
  auto table = errors_.find(component);
  if (table == errors_.end()) return std::nullopt;
  // Codes arrive as signed 16-bit values (0x61A8 reads as itself, 0xFFFF as -1); try both forms.
  auto it = table->second.find(code);
  // For example -1 misses, then 65535 is tried, which matches a row registered with code 0xFFFF.
  if (it == table->second.end()) it = table->second.find(static_cast<int32_t>(code & 0xFFFF));
  if (it == table->second.end()) return std::nullopt;
  return it->second;
}

void Runtime::RecordReport(Report report) {
  {
    std::lock_guard lock(reports_mutex_);
    std::deque<Report>& mine = thread_reports_[report.thread];
    mine.push_back(report);
    // Keeps the newest 4096 reports per thread and the newest 1024 overall, dropping the oldest.
    if (mine.size() > kThreadReportLimit) mine.pop_front();
    recent_reports_.push_back(report);
    if (recent_reports_.size() > kRecentReportLimit) recent_reports_.pop_front();
  }
  // Called after the lock is released, so a sink may call back into these methods without
  // deadlocking on the mutex.
  if (ReportSink* sink = report_sink.load(std::memory_order_acquire)) sink->OnReport(report);
}

std::vector<Report> Runtime::ThreadReports(std::thread::id thread) const {
  std::lock_guard lock(reports_mutex_);
  auto it = thread_reports_.find(thread);
  // A thread that has no reports gives an empty vector.
  if (it == thread_reports_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<Report> Runtime::RecentReports() const {
  std::lock_guard lock(reports_mutex_);
  return {recent_reports_.begin(), recent_reports_.end()};
}

void Runtime::ClearThreadReports(std::thread::id thread) {
  std::lock_guard lock(reports_mutex_);
  // The thread's reports stay in the recent list.
  thread_reports_.erase(thread);
}

void Runtime::ClearAllReports() {
  std::lock_guard lock(reports_mutex_);
  thread_reports_.clear();
  recent_reports_.clear();
}

void Runtime::RecordException(std::string what) {
  std::lock_guard lock(exceptions_mutex_);
  exceptions_.push_back(std::move(what));
  if (exceptions_.size() > kExceptionLimit) exceptions_.pop_front();
}

std::vector<std::string> Runtime::Exceptions() const {
  std::lock_guard lock(exceptions_mutex_);
  return {exceptions_.begin(), exceptions_.end()};
}

void Runtime::ClearExceptions() {
  std::lock_guard lock(exceptions_mutex_);
  exceptions_.clear();
}

void Runtime::Trace(const TraceLine& line) {
  // No lock is taken; with no sink set, the line is dropped.
  if (TraceSink* sink = trace_sink.load(std::memory_order_acquire)) sink->Write(line);
}

void Runtime::ReleaseAll() {
  // Both tables end empty, so a later release of any of these pointers returns kHostBadBlock
  // instead of freeing again.
  std::lock_guard lock(blocks_mutex_);
  for (auto& [block, info] : blocks_) std::free(block);
  blocks_.clear();
  for (void* buffer : trace_buffers_) std::free(buffer);
  trace_buffers_.clear();
}

}  // namespace qx7host
