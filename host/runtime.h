// The running host's state, as the service functions see it (internal to host/).
//
// The services in the vectors take no context argument: they find the Runtime through
// CurrentRuntime(), a process-global pointer that the Host sets for its lifetime, and the calling
// thread's host thread block through a thread-local pointer. Each table below has its own mutex;
// thread blocks and frame chains belong to their thread and need none.
#ifndef QX7HOST_RUNTIME_H_
#define QX7HOST_RUNTIME_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/gate_table.h"
#include "host/host.h"
#include "host/trace_sink.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/host_services.h"

namespace qx7host {

// Stores the service `fn`, of the slot's function type Fn, in `slot` of a host vector.
template <class Fn>
void PutService(QX7Slot* vector, int slot, Fn fn) {
  vector[slot] = reinterpret_cast<QX7Slot>(fn);
}

// The host block that thread block offset 696 points to: its word at 88 tells the digest
// whether the machine stores 32-bit words most-significant byte first (bit 0).
struct MachineBlock {
  uint8_t host_private[88];
  uint32_t flags;  // 88
  uint8_t reserved[36];
};
static_assert(offsetof(MachineBlock, flags) == 88, "machine block flags word");
const MachineBlock* GetMachineBlock();

// The process blocks, one slot per component number: every operation fetches its process block,
// so the fetch is a single atomic load rather than a locked map lookup. The 512 KiB of slots are
// anonymous pages, zero until written, that the kernel provides only when one is first touched: a
// host that starts, checks once and ends (as the tool does) touches one page instead of zeroing
// all of them. Any thread may fetch and register.
class ProcessBlockTable {
 public:
  ProcessBlockTable();  // throws std::bad_alloc when the pages cannot be mapped
  ~ProcessBlockTable();
  ProcessBlockTable(const ProcessBlockTable&) = delete;
  ProcessBlockTable& operator=(const ProcessBlockTable&) = delete;

  void* Fetch(uint16_t component) const {
    return std::atomic_ref<void*>(slots_[component]).load(std::memory_order_acquire);
  }
  void Register(uint16_t component, void* block) {
    std::atomic_ref<void*>(slots_[component]).store(block, std::memory_order_release);
  }

 private:
  static constexpr std::size_t kSlots = 65536;
  static_assert(std::atomic_ref<void*>::required_alignment <= alignof(void*));
  void** slots_;
};

class Runtime {
 public:
  static constexpr size_t kThreadReportLimit = 4096;
  static constexpr size_t kRecentReportLimit = 1024;
  static constexpr size_t kExceptionLimit = 1024;

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::atomic<TraceSink*> trace_sink{nullptr};
  std::atomic<ReportSink*> report_sink{nullptr};
  std::atomic<uint32_t> default_trace_flags{0};
  GateTable gates;

  // Process blocks per component (slots 7 and 8).
  void* FetchProcessBlock(uint16_t component) const;
  void RegisterProcessBlock(uint16_t component, void* block);

  // Zero-filled blocks (slots 48 and 49).
  int32_t AcquireBlock(uint32_t kind, uint32_t length, void** out_block);
  int32_t ReleaseBlock(uint32_t kind, void* block);
  long LiveBlockCount() const;

  // Trace-block buffers (memory slots 8 and 9).
  void* GetTraceBuffer(uint32_t size);
  int32_t ReleaseTraceBuffer(void* buffer);
  long LiveTraceBufferCount() const;

  // Error tables (slot 133), copied at registration.
  void RegisterErrors(uint16_t component, const SEC_ErrorTableRow* table);
  std::optional<ErrorText> LookupError(uint16_t component, int32_t code) const;

  // Reports (slot 150): recorded for the reporting thread and globally, then routed to the sink.
  void RecordReport(Report report);
  std::vector<Report> ThreadReports(std::thread::id thread) const;
  std::vector<Report> RecentReports() const;
  void ClearThreadReports(std::thread::id thread);
  void ClearAllReports();

  // The exception filter's log.
  void RecordException(std::string what);
  std::vector<std::string> Exceptions() const;
  void ClearExceptions();

  // Hands a line to the trace sink, when there is one.
  void Trace(const TraceLine& line);

  // Releases every block and trace buffer still held (at host shutdown).
  void ReleaseAll();

 private:
  ProcessBlockTable process_blocks_;

  struct BlockInfo {
    uint32_t kind;
    uint32_t length;
  };
  mutable std::mutex blocks_mutex_;
  std::unordered_map<void*, BlockInfo> blocks_;  // guarded by blocks_mutex_
  std::unordered_set<void*> trace_buffers_;      // guarded by blocks_mutex_

  mutable std::mutex errors_mutex_;
  std::map<uint16_t, std::map<int32_t, ErrorText>> errors_;  // guarded by errors_mutex_

  mutable std::mutex reports_mutex_;
  std::unordered_map<std::thread::id, std::deque<Report>> thread_reports_;  // reports_mutex_
  std::deque<Report> recent_reports_;                                       // reports_mutex_

  mutable std::mutex exceptions_mutex_;
  std::deque<std::string> exceptions_;  // guarded by exceptions_mutex_
};

// The running host's runtime; nullptr when no host runs.
Runtime* CurrentRuntime();
void SetCurrentRuntime(Runtime* runtime);

// The calling thread's host thread block (thread-local); nullptr when not attached.
QX7HostThreadBlock* CurrentThreadBlock();
void SetCurrentThreadBlock(QX7HostThreadBlock* block);

// Fill the host-owned vectors with the services of each family (other slots are left null).
void FillEnvironmentVector(QX7Slot* vector);  // QX7_ENV_SLOTS
void FillFileServices(QX7Slot* vector);       // part of the environment vector
void FillTraceVector(QX7Slot* vector);        // QX7_TRACE_SLOTS
void FillExceptionVector(QX7Slot* vector);    // QX7_EXCEPTION_SLOTS
void FillMemoryVector(QX7Slot* vector);       // QX7_MEMORY_SLOTS
void FillReturnHeapVector(QX7Slot* vector);   // QX7_RETURN_HEAP_SLOTS

}  // namespace qx7host

#endif  // QX7HOST_RUNTIME_H_
