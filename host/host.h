// The reference host: loads the component module, binds it to the host service vectors, attaches
// threads, and lets a program call the component's entry points.
//
// One Host at a time per process: the service functions in the vectors take no context argument,
// so they reach the running host through a process-global pointer that Create sets and ~Host
// clears (Create fails while another Host exists). Every method is thread-safe unless it says
// otherwise; thread blocks belong to the thread that attached them.
//
//   std::string error;
//   auto session = qx7host::HostSession::Start({.directory_path = "/tmp/d.db"}, &error);
//   auto get_state = session->host().Entry<SecGetStateFn>(SEC_SLOT_SecGetState);
//   SEC_RC rc = get_state(SEC_PRIVILEGED_TOKEN, nullptr);
//   for (const qx7host::Report& r : session->host().Reports()) ...
//
// What the services promise beyond include/qx7sec/host_services.h:
//   frames (env 148/158/149)  enter fills thread_block (the calling thread's, or the caller's for
//                             158), trace_flags (that block's word for the component, 0 without a
//                             block) and result 0; exit does nothing else.
//   report (env 150)          records the outcome for the calling thread and globally, hands it
//                             to the report sink, and returns the code unchanged.
//   gates (env 27..30)        a non-recursive mutex each (host/gate_table.h).
//   blocks (env 48/49)        zero-filled; kinds 1 and 2 only; release checks the kind.
//   compare (env 216)         8 bytes in memcmp order; result -1, 0 or 1.
//   compare (env 218)         ordinal by UTF-16 code unit, case-sensitive, a null string as the
//                             empty string; result -1, 0 or 1.
//   format (env 151/291, trace 12)  host/format.h.
//   conversions (env 344..347)      host/convert.h; the default code page 0 is Latin-1.
//   trace points (trace 9/11/16)    the text is the thread's trace buffer up to its terminator.
//   exception filter (exc 12) records info->what (Host::Exceptions) and answers
//                             QX7_EXCEPTION_EXECUTE_HANDLER.
//   heaps (mem 10, rdb 75)    option 4 only; arenas freed whole by mem 11 / rdb 19.
// Every service starts with its fault point (host/faults.h). Failures answer host/host_codes.h.
#ifndef QX7HOST_HOST_H_
#define QX7HOST_HOST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_codes.h"
#include "host/trace_sink.h"
#include "qx7sec/codes.h"
#include "qx7sec/function_vector.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/host_services.h"

namespace qx7host {

// The component module's file name.
inline constexpr char kModuleFileName[] = "libqx7sec00.so";

// One outcome handed to the report service (environment slot 150).
struct Report {
  uint32_t outcome_class = 0;  // 1 success, 2 own fault, 3 result, 4 callee
  std::string source;
  std::string operation;
  uint16_t component = 0;
  int16_t code = 0;
  int32_t position = 0;
  std::string message;
  std::thread::id thread;
};

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Called on the reporting thread, for every report, after it was recorded; must be thread-safe.
  virtual void OnReport(const Report& report) = 0;
};

// A registered error table row (environment slot 133), copied when it was registered.
struct ErrorText {
  std::string name;
  std::string message;
};

struct HostOptions {
  // The component module: a path (with a slash) is loaded as it is; a bare file name, such as the
  // default, is found by the dynamic loader's search (LD_LIBRARY_PATH, the program's run path,
  // the system's library folders). Empty: no module is loaded; the services run alone (Bind,
  // ProcessInit and the entry points are then unavailable). Tests of the host itself use this.
  std::string module_path = kModuleFileName;
  std::string directory_path;         // empty: no directory service
  uint32_t trace_flags = 0;           // the component-23 trace word of every newly attached thread
  TraceSink* trace_sink = nullptr;    // not owned; nullptr drops trace lines
  ReportSink* report_sink = nullptr;  // not owned; may be nullptr
  // Whether Create may make a new directory at directory_path when the file is absent or empty;
  // false refuses such a path, creating nothing (the error then starts with kNoDirectoryAt of
  // host/directory/directory_service.h).
  bool create_directory = true;
};

// Values the host keeps in slots 0..3 of the component function vector; the component must never
// touch them.
inline void* ComponentSentinel(int slot) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(0x51A70000u + static_cast<unsigned>(slot)));
}
// Pointer-sized value and 32-bit word handed to the module at bind time.
inline constexpr uint32_t kBindWord = 0x51A7B1D0u;

class Host {
 public:
  // A thread's attachment to the host (RAII). The thread that called AttachThread owns it and
  // must also end it; all scopes must end before the Host is destroyed.
  class ThreadScope {
   public:
    ThreadScope() = default;
    ThreadScope(ThreadScope&& other) noexcept;
    ThreadScope& operator=(ThreadScope&& other) noexcept;
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
    ~ThreadScope();

    // Ends the attachment now: SEC_ThreadTerm when this scope activated the thread, then the
    // thread block is released when this scope made it. Idempotent.
    void Reset();
    // The result of SEC_ThreadAct (0 when the scope did not activate).
    int16_t activation_result() const { return activation_result_; }
    bool attached() const { return host_ != nullptr; }
    // True when this scope made the thread block (false: the thread was already attached).
    bool owns_block() const { return owns_block_; }

   private:
    friend class Host;
    Host* host_ = nullptr;
    bool owns_block_ = false;
    bool activated_ = false;
    int16_t activation_result_ = 0;
  };

  // Loads the module, fills the vectors and binds (request 1). Does not call SEC_ProcessInit.
  // Returns nullptr with *error set when another Host exists, the module or its entry cannot be
  // loaded, or the directory cannot be opened.
  static std::unique_ptr<Host> Create(const HostOptions& options, std::string* error);

  // Calls SEC_ProcessTerm when ProcessInit succeeded and ProcessTerm was not called, unbinds when
  // bound, unloads the module and closes the directory. REQUIRES: no ThreadScope alive.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Bind (request 1) and unbind (any other request; 1 is taken as 0). Not thread-safe against
  // component calls. No-ops without a module.
  void Bind();
  void Unbind(int16_t request = 0);
  bool bound() const { return bound_; }

  // SEC_ProcessInit / SEC_ProcessTerm through slots 4 and 5, once each, from one thread, with no
  // other thread inside the component. The calling thread is attached for the call (without
  // activation) when it is not attached already. ProcessInit answers -1 when not bound.
  int16_t ProcessInit();
  void ProcessTerm();

  // Gives the calling thread a host thread block (when it has none) and, with `activate`, calls
  // SEC_ThreadAct through slot 6; the scope calls SEC_ThreadTerm (slot 7) when it ends.
  [[nodiscard]] ThreadScope AttachThread(bool activate = true);

  // The component function vector (host vector 23, QX7_COMPONENT_SLOTS slots).
  QX7Slot* component_vector() { return vectors_[QX7_VEC_COMPONENT]; }
  // Host vector k (0..31); lets a test replace a service. nullptr for the dummy entries.
  QX7Slot* vector(int k);

  // The entry point in `slot`, e.g. Entry<SecGetStateFn>(SEC_SLOT_SecGetState). nullptr when the
  // slot is empty (not bound, or slot 41).
  template <class Fn>
  Fn Entry(int slot) const {
    return reinterpret_cast<Fn>(vectors_[QX7_VEC_COMPONENT][slot]);
  }

  // Reports made on the calling thread since the last ClearReports (oldest first; the oldest are
  // dropped past 4096). RecentReports: the last reports of every thread, oldest first (at most
  // 1024). ClearReports clears the calling thread's list only; ClearAllReports both.
  std::vector<Report> Reports() const;
  std::vector<Report> RecentReports() const;
  void ClearReports();
  void ClearAllReports();

  // The name and message that `component` registered for `code`.
  std::optional<ErrorText> LookupError(uint16_t component, int32_t code) const;

  // The calling thread's trace word for component 23 (REQUIRES: the thread is attached).
  void SetTraceFlags(uint32_t flags);
  uint32_t TraceFlags() const;
  // The trace word that threads attached from now on start with.
  void SetDefaultTraceFlags(uint32_t flags);

  // Replaces the sinks (nullptr: none). Not owned.
  void SetTraceSink(TraceSink* sink);
  void SetReportSink(ReportSink* sink);

  // The calling thread's host thread block, nullptr when it is not attached.
  QX7HostThreadBlock* CurrentThreadBlock() const;

  // The process block registered for `component`, nullptr when none.
  void* ProcessBlock(uint16_t component) const;

  // What the exception filter recorded (the exceptions' descriptions), oldest first.
  std::vector<std::string> Exceptions() const;
  void ClearExceptions();

  // Blocks (slot 48) and trace-block buffers (memory slot 8) not yet given back; gates alive.
  long LiveBlockCount() const;
  long LiveTraceBufferCount() const;
  long LiveGateCount() const;

  bool has_directory() const;
  const HostOptions& options() const { return options_; }

 private:
  struct Impl;
  explicit Host(const HostOptions& options);
  void CallEntry(int16_t request);
  void DetachThread(ThreadScope* scope);

  HostOptions options_;
  std::unique_ptr<Impl> impl_;
  bool bound_ = false;
  bool process_initialized_ = false;
  QX7Slot* vectors_[QX7_HOST_VECTOR_COUNT] = {};
};

// A host that is bound, has run SEC_ProcessInit and has the creating thread attached and
// activated; the usual start for a program or a test. Destruction runs the steps backwards
// (SEC_ThreadTerm, SEC_ProcessTerm, unbind, unload) and must happen on the creating thread.
class HostSession {
 public:
  // nullptr with *error set when the host cannot be created or SEC_ProcessInit or SEC_ThreadAct
  // fails.
  static std::unique_ptr<HostSession> Start(const HostOptions& options, std::string* error);
  ~HostSession();

  Host& host() { return *host_; }
  Host* operator->() { return host_.get(); }

 private:
  HostSession() = default;
  std::unique_ptr<Host> host_;
  Host::ThreadScope thread_;
};

}  // namespace qx7host

#endif  // QX7HOST_HOST_H_
