// The Host: owns the vectors, the bind tables, the runtime tables, the directory and the loaded
// module, and attaches threads. See host.h.
//
// Lifetime: Create claims the one-host-per-process slot and publishes the runtime before the
// module is bound, so that services called during bind already find it; ~Host undoes the steps
// in reverse and publishes nullptr last. Thread blocks are made and freed by their own thread.
#include "host/host.h"

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "host/directory/directory_service.h"
#include "host/loader.h"
#include "host/runtime.h"

namespace qx7host {
namespace {

// Claimed by compare-exchange in Create and cleared last in ~Host, so at most one Host exists in
// the process at a time.
std::atomic<bool> host_exists{false};
// True while SEC_ThreadAct has succeeded on this thread and no ThreadTerm has followed. It keeps
// AttachThread from activating a thread twice.
thread_local bool thread_activated = false;

// Entries of the bind tables that carry no service of ours point to this all-null vector.
constexpr size_t kDummySlots = 400;
// Zero-initialized and shared by every table entry that uses it, so any of its 400 slots reads
// null.
QX7Slot dummy_vector[kDummySlots] = {};

}  // namespace

struct Host::Impl {
  Runtime runtime;
  std::vector<QX7Slot> environment = std::vector<QX7Slot>(QX7_ENV_SLOTS, nullptr);
  std::vector<QX7Slot> trace = std::vector<QX7Slot>(QX7_TRACE_SLOTS, nullptr);
  std::vector<QX7Slot> exception = std::vector<QX7Slot>(QX7_EXCEPTION_SLOTS, nullptr);
  std::vector<QX7Slot> memory = std::vector<QX7Slot>(QX7_MEMORY_SLOTS, nullptr);
  std::vector<QX7Slot> return_heap = std::vector<QX7Slot>(QX7_RETURN_HEAP_SLOTS, nullptr);
  std::vector<QX7Slot> directory_vector = std::vector<QX7Slot>(QX7_DIRECTORY_SLOTS, nullptr);
  std::vector<QX7Slot> component = std::vector<QX7Slot>(QX7_COMPONENT_SLOTS, nullptr);

  // First bind table: entry k points to cells[k], which holds host vector k.
  void* first_cells[QX7_HOST_VECTOR_COUNT] = {};
  void* first_table[QX7_HOST_VECTOR_COUNT] = {};
  // The second bind table has the same shape as the first, but every cell holds dummy_vector.
  void* second_cells[QX7_SECONDARY_VECTOR_COUNT] = {};
  void* second_table[QX7_SECONDARY_VECTOR_COUNT] = {};

  // Null when no directory path was given; the directory vector's slots then stay null.
  std::unique_ptr<Directory> directory;
  // Null when no module path was given or it failed to open. CallEntry and Bind then do nothing,
  // and ~Host skips module teardown.
  std::unique_ptr<LoadedModule> module;
};

Host::Host(const HostOptions& options) : options_(options), impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Host> Host::Create(const HostOptions& options, std::string* error) {
  // When the caller passes no error string, messages go to a local one, so the code below can
  // always write *error.
  std::string ignored;
  if (error == nullptr) error = &ignored;
  bool expected = false;
  if (!host_exists.compare_exchange_strong(expected, true)) {
    *error = "another host is running in this process";
    return nullptr;
  }
  std::unique_ptr<Host> host(new Host(options));
  Impl& impl = *host->impl_;
  // Sinks and default flags are stored before any service is installed, so the first trace or
  // report already finds them.
  impl.runtime.trace_sink.store(options.trace_sink);
  impl.runtime.report_sink.store(options.report_sink);
  impl.runtime.default_trace_flags.store(options.trace_flags);

  FillEnvironmentVector(impl.environment.data());
  FillTraceVector(impl.trace.data());
  FillExceptionVector(impl.exception.data());
  FillMemoryVector(impl.memory.data());
  FillReturnHeapVector(impl.return_heap.data());
  // Only component slots 0 to 3 get sentinels; the rest stay null.
  for (int slot = 0; slot < 4; ++slot) impl.component[slot] = ComponentSentinel(slot);

  QX7Slot** vectors = host->vectors_;
  vectors[QX7_VEC_ENV] = impl.environment.data();
  vectors[QX7_VEC_TRACE] = impl.trace.data();
  vectors[QX7_VEC_EXCEPTION] = impl.exception.data();
  vectors[QX7_VEC_MEMORY] = impl.memory.data();
  vectors[QX7_VEC_RETURN_HEAP] = impl.return_heap.data();
  vectors[QX7_VEC_DIRECTORY] = impl.directory_vector.data();
  vectors[QX7_VEC_COMPONENT] = impl.component.data();
  // A vector index left null gets dummy_vector in its cell, so the module never follows a null
  // vector pointer.
  for (int k = 0; k < QX7_HOST_VECTOR_COUNT; ++k) {
    impl.first_cells[k] =
        vectors[k] != nullptr ? static_cast<void*>(vectors[k]) : static_cast<void*>(dummy_vector);
    impl.first_table[k] = &impl.first_cells[k];
  }
  for (int k = 0; k < QX7_SECONDARY_VECTOR_COUNT; ++k) {
    impl.second_cells[k] = dummy_vector;
    impl.second_table[k] = &impl.second_cells[k];
  }

  if (!options.directory_path.empty()) {
    // With create_directory the directory may be created; otherwise it must already exist.
    impl.directory = OpenSqliteDirectory(options.directory_path, error,
                                         options.create_directory ? OpenMode::kCreate : OpenMode::kExisting);
    if (impl.directory == nullptr) return nullptr;  // ~Host releases the host slot
    InstallDirectory(impl.directory.get(), impl.directory_vector.data());
  }

  SetCurrentRuntime(&impl.runtime);
  // Without a module path the host only serves. Bind never runs, so ProcessInit answers
  // SEC_RC_FAILED.
  if (options.module_path.empty()) return host;  // the services alone
  impl.module = LoadedModule::Open(options.module_path, error);
  // On a failed open the host is destroyed here; ~Host takes the runtime back and frees the host
  // slot.
  if (impl.module == nullptr) return nullptr;
  host->Bind();
  return host;
}

Host::~Host() {
  if (impl_->module != nullptr) {
    // Process termination comes before the unbind, and the module is freed only after both, the
    // reverse of binding and then ProcessInit.
    if (process_initialized_) ProcessTerm();
    if (bound_) Unbind(0);
    impl_->module.reset();
  }
  if (impl_->directory != nullptr) {
    InstallDirectory(nullptr, impl_->directory_vector.data());
    impl_->directory.reset();
  }
  // The runtime is cleared only if it is still this host's.
  if (CurrentRuntime() == &impl_->runtime) SetCurrentRuntime(nullptr);
  impl_->runtime.ReleaseAll();
  host_exists.store(false);
}

void Host::CallEntry(int16_t request) {
  if (impl_->module == nullptr) return;
  // The module's entry receives both bind tables, this host, kBindWord and the request.
  impl_->module->entry()(impl_->first_table, impl_->second_table, this, kBindWord, request);
}

void Host::Bind() {
  if (impl_->module == nullptr) return;
  CallEntry(1);
  bound_ = true;
}

void Host::Unbind(int16_t request) {
  // 1 is the bind request, so Unbind(1) is sent as 0; any other request is passed through as it
  // is.
  CallEntry(request == 1 ? 0 : request);
  bound_ = false;
}

int16_t Host::ProcessInit() {
  auto init = Entry<SEC_ProcessInitFn>(SEC_SLOT_SEC_ProcessInit);
  if (!bound_ || init == nullptr) return SEC_RC_FAILED;
  // A caller without a thread block gets a temporary one for the call, freed when temporary goes
  // out of scope. A thread that already has a block keeps it.
  ThreadScope temporary;
  if (CurrentThreadBlock() == nullptr) temporary = AttachThread(false);
  const int16_t rc = init();
  // Only success marks the process initialized, and that flag is what ~Host checks before calling
  // ProcessTerm.
  process_initialized_ = rc == 0;
  return rc;
}

void Host::ProcessTerm() {
  auto term = Entry<SEC_ProcessTermFn>(SEC_SLOT_SEC_ProcessTerm);
  // The flag is cleared even when the call below is skipped, so after an explicit ProcessTerm,
  // ~Host does not terminate again.
  process_initialized_ = false;
  if (!bound_ || term == nullptr) return;
  ThreadScope temporary;
  if (CurrentThreadBlock() == nullptr) temporary = AttachThread(false);
  term();
}

Host::ThreadScope Host::AttachThread(bool activate) {
  ThreadScope scope;
  scope.host_ = this;
  // A block is made only when the thread has none. owns_block_ marks the one scope that must free
  // it, so nested scopes on the same thread leave it alone.
  if (qx7host::CurrentThreadBlock() == nullptr) {
    auto* block = new QX7HostThreadBlock{};
    block->trace_buffer = new QX7TraceBuffer{};
    // The default flags are copied at attach time, so SetDefaultTraceFlags affects only blocks
    // made afterwards.
    block->trace_flags[QX7_COMPONENT_ID] = impl_->runtime.default_trace_flags.load();
    block->digest_block = const_cast<MachineBlock*>(GetMachineBlock());
    if (impl_->directory != nullptr) block->directory_connection = AttachDirectoryThread();
    SetCurrentThreadBlock(block);
    scope.owns_block_ = true;
  }
  // Activation happens at most once per thread. activation_result_ is SEC_RC_FAILED when the host
  // is unbound or the module lacks the entry.
  if (activate && !thread_activated) {
    auto act = Entry<SEC_ThreadActFn>(SEC_SLOT_SEC_ThreadAct);
    if (bound_ && act != nullptr) {
      scope.activation_result_ = act();
      scope.activated_ = scope.activation_result_ == 0;
      thread_activated = scope.activated_;
    } else {
      scope.activation_result_ = SEC_RC_FAILED;
    }
  }
  return scope;
}

void Host::DetachThread(ThreadScope* scope) {
  // Only the scope that activated the thread terminates it. thread_activated is cleared even
  // without a term entry, so a later AttachThread(true) can activate again.
  if (scope->activated_) {
    auto term = Entry<SEC_ThreadTermFn>(SEC_SLOT_SEC_ThreadTerm);
    if (bound_ && term != nullptr) term();
    thread_activated = false;
  }
  if (scope->owns_block_) {
    QX7HostThreadBlock* block = qx7host::CurrentThreadBlock();
    if (block != nullptr) {
      // The directory connection is detached while the block still exists, before the block and
      // its trace buffer are freed.
      if (block->directory_connection != nullptr) DetachDirectoryThread();
      delete block->trace_buffer;
      delete block;
    }
    SetCurrentThreadBlock(nullptr);
  }
}

Host::ThreadScope::ThreadScope(ThreadScope&& other) noexcept
    : host_(other.host_),
      owns_block_(other.owns_block_),
      activated_(other.activated_),
      activation_result_(other.activation_result_) {
  // The moved-from scope loses its host, so its Reset and destructor do nothing and the thread is
  // detached only once.
  other.host_ = nullptr;
}

Host::ThreadScope& Host::ThreadScope::operator=(ThreadScope&& other) noexcept {
  if (this != &other) {
    // Detaches whatever this scope held before it takes over the other's state.
    Reset();
    host_ = other.host_;
    owns_block_ = other.owns_block_;
    activated_ = other.activated_;
    activation_result_ = other.activation_result_;
    other.host_ = nullptr;
  }
  return *this;
}

Host::ThreadScope::~ThreadScope() { Reset(); }

void Host::ThreadScope::Reset() {
  if (host_ == nullptr) return;
  Host* host = host_;
  // host_ is cleared before detaching, so a second Reset, such as the destructor's after an
  // explicit one, does nothing.
  host_ = nullptr;
  host->DetachThread(this);
  owns_block_ = false;
  activated_ = false;
}

QX7Slot* Host::vector(int k) {
  // An index outside the host vectors gives nullptr.
  if (k < 0 || k >= QX7_HOST_VECTOR_COUNT) return nullptr;
  return vectors_[k];
}

// Reports are kept per thread, and these calls see or clear only the calling thread's.
std::vector<Report> Host::Reports() const { return impl_->runtime.ThreadReports(std::this_thread::get_id()); }
std::vector<Report> Host::RecentReports() const { return impl_->runtime.RecentReports(); }
void Host::ClearReports() { impl_->runtime.ClearThreadReports(std::this_thread::get_id()); }
void Host::ClearAllReports() { impl_->runtime.ClearAllReports(); }

std::optional<ErrorText> Host::LookupError(uint16_t component, int32_t code) const {
  return impl_->runtime.LookupError(component, code);
}

void Host::SetTraceFlags(uint32_t flags) {
  // Without a thread block the call is ignored, and TraceFlags then answers 0.
  if (QX7HostThreadBlock* block = qx7host::CurrentThreadBlock()) {
    block->trace_flags[QX7_COMPONENT_ID] = flags;
  }
}

uint32_t Host::TraceFlags() const {
  const QX7HostThreadBlock* block = qx7host::CurrentThreadBlock();
  return block != nullptr ? block->trace_flags[QX7_COMPONENT_ID] : 0;
}

void Host::SetDefaultTraceFlags(uint32_t flags) { impl_->runtime.default_trace_flags.store(flags); }
void Host::SetTraceSink(TraceSink* sink) { impl_->runtime.trace_sink.store(sink); }
void Host::SetReportSink(ReportSink* sink) { impl_->runtime.report_sink.store(sink); }

QX7HostThreadBlock* Host::CurrentThreadBlock() const { return qx7host::CurrentThreadBlock(); }

void* Host::ProcessBlock(uint16_t component) const { return impl_->runtime.FetchProcessBlock(component); }

std::vector<std::string> Host::Exceptions() const { return impl_->runtime.Exceptions(); }
void Host::ClearExceptions() { impl_->runtime.ClearExceptions(); }

long Host::LiveBlockCount() const { return impl_->runtime.LiveBlockCount(); }
long Host::LiveTraceBufferCount() const { return impl_->runtime.LiveTraceBufferCount(); }
long Host::LiveGateCount() const { return impl_->runtime.gates.LiveCount(); }

bool Host::has_directory() const { return impl_->directory != nullptr; }

std::unique_ptr<HostSession> HostSession::Start(const HostOptions& options, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::unique_ptr<HostSession> session(new HostSession());
  // Returning nullptr destroys the session; its destructor copes with a null host_.
  session->host_ = Host::Create(options, error);
  if (session->host_ == nullptr) return nullptr;
  // A failure here returns nullptr, which destroys the session and with it the host.
  if (const int16_t rc = session->host_->ProcessInit(); rc != 0) {
    *error = "SEC_ProcessInit failed with " + std::to_string(rc);
    return nullptr;
  }
  // The calling thread is attached and activated for the session's lifetime through the scope held
  // in thread_.
  session->thread_ = session->host_->AttachThread(true);
  if (const int16_t rc = session->thread_.activation_result(); rc != 0) {
    *error = "SEC_ThreadAct failed with " + std::to_string(rc);
    return nullptr;
  }
  return session;
}

HostSession::~HostSession() {
  // The thread is terminated and detached first, then the process is terminated. The host is
  // destroyed last; it finds process_initialized_ cleared and only unbinds.
  thread_.Reset();
  if (host_ != nullptr) host_->ProcessTerm();
  host_.reset();
}

}  // namespace qx7host
