// The standard frame. See frame.h.
#include "component/frame.h"

#include <cstring>
#include <exception>

#include "component/entry_points.h"
#include "component/gate.h"
#include "component/security_state.h"
#include "qx7sec/directory.h"

namespace qx7sec {
namespace {

// Clears the thread's error area when anything was written to it. Mostly nothing was (the area
// holds only failures), and reading it to find that out costs far less than writing it.
void ClearErrorArea(QX7HostThreadBlock* thread) {
  if (thread == nullptr) return;
  unsigned char* area = reinterpret_cast<unsigned char*>(thread) + QX7_ERROR_AREA_OFFSET;
  static_assert(QX7_ERROR_AREA_SIZE % sizeof(uint64_t) == 0);
  uint64_t written = 0;
  for (std::size_t k = 0; k < QX7_ERROR_AREA_SIZE; k += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, area + k, sizeof word);
    written |= word;
  }
  if (written != 0) std::memset(area, 0, QX7_ERROR_AREA_SIZE);
}

void ResetTraceBuffer(QX7HostThreadBlock* thread) {
  if (thread == nullptr || thread->trace_buffer == nullptr) return;
  thread->trace_buffer->length = 0;
  thread->trace_buffer->text[0] = '\0';
}

SECProcessBlock* FetchProcessBlock() {
  auto fetch = HostService<ENV_ProcessBlockFetchFn>(QX7_VEC_ENV, ENV_SLOT_PROCESS_BLOCK_FETCH);
  void* block = nullptr;
  if (fetch == nullptr || fetch(0, kComponent, &block) != 0) return nullptr;
  return static_cast<SECProcessBlock*>(block);
}

// The thread's block when the thread already holds the gate, else null.
CMPThreadBlock* NestedHolder(QX7HostThreadBlock* thread) {
  if (thread == nullptr) return nullptr;
  auto* block = static_cast<CMPThreadBlock*>(thread->component_thread_block);
  return block != nullptr && block->gate_nesting > 0 ? block : nullptr;
}

// What this process caches from the directory for every token: the security state and the ACD
// name map, dropped here, and the tokens' own caches, which belong to one cache epoch and are
// emptied lazily by the next use of a token of an older one (see access/token_cache.h), so that
// no walk over the tokens is needed. The state is loaded again by the next state test.
void DropProcessCaches(SECProcessBlock* process) {
  ForgetState(*process);
  process->acd_names = {};  // the ACD name map: its nodes stay on the process heap
  ++process->cache_epoch;
}

// Runs as an outermost hold of the gate begins, so that one operation sees one view of the
// caches. A host that offers no change stamp cannot tell about other writers: the caches then
// live as they always did.
void FollowDirectoryChanges(SECProcessBlock* process) {
  auto stamp = HostService<DSS_ChangeStampFn>(QX7_VEC_DIRECTORY, DSS_SLOT_CHANGE_STAMP);
  if (stamp == nullptr) return;
  const uint64_t now = stamp();
  if (now == process->directory_stamp) [[likely]]
    return;
  // Taken before anything is read again: a write that lands during the reload moves the stamp
  // past this value, and the next call drops what the reload cached.
  process->directory_stamp = now;
  DropProcessCaches(process);
}

}  // namespace

void CopyField64(char (&field)[64], const char* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (n < 63 && text[n] != '\0') ++n;
    std::memcpy(field, text, n);
  }
  std::memset(field + n, 0, sizeof field - n);
}

bool StandInForNestedFrame(const Frame& frame) {
  QX7HostThreadBlock* thread = frame.thread();
  if (thread == nullptr || FrameShows(thread->trace_flags[kComponent])) return false;
  if (NestedHolder(thread) == nullptr) return false;
  ClearErrorArea(thread);
  return true;
}

Frame::Frame(const char* name, const char* source) : name_(name), source_(source) {
  // Copied from a clear record rather than zeroed in place: the copy compiles to a few wide
  // stores, the zeroing to a string instruction that costs more than the rest of a cached check's
  // frame set-up.
  static constexpr QX7FrameRecord kClear{};
  std::memcpy(&record_, &kClear, sizeof record_);
  record_.operation = name;
  message_[0] = '\0';
  scratch_[0] = '\0';
}

void Frame::Set(uint32_t outcome_class, int16_t code, const char* message, Where where) {
  class_ = outcome_class;
  code_ = code;
  position_ = static_cast<int32_t>(where.line());
  std::size_t n = 0;
  if (message != nullptr) {
    while (n + 1 < kMessageCapacity && message[n] != '\0') ++n;
    std::memcpy(message_, message, n);
  }
  message_[n] = '\0';
}

Reported Frame::Fail(int16_t code, const char* message, Where where) {
  Set(SEC_CLASS_OWN, code, message, where);
  return Reported(code);
}

Reported Frame::HostFailed(int16_t code, const char* service, int32_t host_code, const char* message,
                           Where where) {
  NoteHostFailure(service, host_code);
  return Fail(code, message, where);
}

Reported Frame::CalleeFailed(int16_t code, const char* callee, Where where) {
  Set(SEC_CLASS_CALLEE, code, callee, where);
  return Reported(code);
}

Reported Frame::Result(int16_t code, Where where) {
  Set(code == 0 ? SEC_CLASS_SUCCESS : SEC_CLASS_RESULT, code, "", where);
  return Reported(code);
}

void Frame::NoteHostFailure(const char* service, int32_t host_code) {
  QX7HostThreadBlock* thread = record_.thread_block;
  if (thread == nullptr) return;
  thread->error_host_code = host_code;
  CopyField64(thread->error_service, service);
}

void Frame::TracePoint(const char* tag, const char* text, std::size_t length, Where where) {
  QX7HostThreadBlock* thread = record_.thread_block;
  auto point = HostService<TRC_PointFn>(QX7_VEC_TRACE, TRC_SLOT_POINT);
  if (thread == nullptr || thread->trace_buffer == nullptr || point == nullptr) return;
  QX7TraceBuffer* buffer = thread->trace_buffer;
  const std::size_t n = length < QX7_TRACE_TEXT_CAPACITY ? length : QX7_TRACE_TEXT_CAPACITY - 1;
  std::memcpy(buffer->text, text, n);
  buffer->text[n] = '\0';
  buffer->length = n;
  point(kComponent, 0, tag, source_, name_, static_cast<int32_t>(where.line()));
}

void Frame::ExitException() {
  code_ = SEC_RC_FAILED;
  std::strcpy(message_, "Exception occurred in exit processing");
}

void Frame::BodyException(const char* what, int32_t kind) {
  auto filter = HostService<EXC_FilterFn>(QX7_VEC_EXCEPTION, EXC_SLOT_FILTER);
  if (filter != nullptr) {
    const QX7ExceptionInfo info{what, kind};
    try {
      filter(&info, record_.exception_area);
    } catch (...) {
      // The filter's own failure changes nothing: the body has ended either way.
    }
  }
  class_ = SEC_CLASS_RESULT;
  code_ = SEC_RC_FAILED;
  message_[0] = '\0';
}

void Frame::RunBody(BodyRef body) {
  record_.flags |= QX7_FRAME_IN_GUARDED_SECTION;
  try {
    const int16_t last = body(*this);
    if (class_ == SEC_CLASS_SUCCESS && last != 0) static_cast<void>(Result(last));
  } catch (const std::exception& e) {
    BodyException(e.what(), 1);
  } catch (...) {
    BodyException("unknown exception", 2);
  }
  record_.flags &= static_cast<uint8_t>(~QX7_FRAME_IN_GUARDED_SECTION);
}

SEC_RC Frame::Report() {
  if (class_ == SEC_CLASS_SUCCESS && code_ == 0 && !Traces(SEC_TRACE_EXIT)) return 0;
  auto report = HostService<ENV_ReportFn>(QX7_VEC_ENV, ENV_SLOT_REPORT);
  if (report == nullptr) return code_;
  return report(class_, source_, name_, kComponent, code_, position_, message_, scratch_);
}

SEC_RC Frame::ReportAndLeave() noexcept {
  SEC_RC result = code_;
  try {
    result = Report();
  } catch (...) {
    result = code_ != 0 ? code_ : SEC_RC_FAILED;
  }
  try {
    if (auto leave = HostService<ENV_FrameExitFn>(QX7_VEC_ENV, ENV_SLOT_FRAME_EXIT)) {
      leave(&record_, kComponent);
    }
  } catch (...) {
    if (result == 0) result = SEC_RC_FAILED;
  }
  return result;
}

SEC_RC Frame::RunPublic(const FrameOptions& options, BodyRef body) noexcept {
  // Nothing thrown below may leave the component: every host call sits inside a guard.
  bool gate_taken = false;
  try {
    if (auto enter = HostService<ENV_FrameEnterFn>(QX7_VEC_ENV, ENV_SLOT_FRAME_ENTER)) {
      enter(&record_, kComponent);
    }
  } catch (...) {
    BodyException("exception in frame enter", 2);
  }

  const bool quiet_gate = !Traces(SEC_TRACE_EXIT);
  if (class_ == SEC_CLASS_SUCCESS) {
    auto steps = [&](Frame& f) -> int16_t {
      process_ = FetchProcessBlock();
      ClearErrorArea(thread());
      if (Traces(SEC_TRACE_ENTRY)) {
        ResetTraceBuffer(thread());
        TracePoint("STDE", "", 0);
      } else if (Traces(SEC_TRACE_DETAIL) && options.entry_trace == EntryTrace::kDetailToo) {
        ResetTraceBuffer(thread());
        TracePoint("SL05", "", 0);
      }
      // An operation meant to run inside its caller's hold takes the gate when there is none.
      const bool outermost = NestedHolder(thread()) == nullptr;
      if (options.gate == Gate::kTake || outermost) {
        if (process_ == nullptr) return Fail(SECERR_PBLKFAIL, "No process block").code();
        // With no success report asked for, the take and the give-back run without internal
        // frames of their own: they would show nothing but their cost.
        const SEC_RC rc = SecIntTakeGate(thread(), process_, quiet_gate);
        // A failed take left nothing to give back.
        if (rc != 0) return CalleeFailed(rc, "SecIntCloseGate").code();
        gate_taken = true;
        if (outermost) FollowDirectoryChanges(process_);
      }
      if (options.state_test == StateTest::kRun) {
        if (process_ == nullptr) return Fail(SECERR_PBLKFAIL, "No process block").code();
        if (!SecurityState(*process_).loaded()) {
          SEC_RC loaded = 0;
          if (auto get_state = OwnEntry<SecGetStateFn>(SEC_SLOT_SecGetState)) {
            loaded = get_state(SEC_PRIVILEGED_TOKEN, nullptr);
          }
          // Nothing of a damaged record is taken for a switch: the operation is refused.
          if (loaded == SECERR_DSS_DAMAGED)
            return Fail(SECERR_DSS_DAMAGED, "Security state record damaged").code();
        }
        if (!SecurityState(*process_).initialized())
          return Fail(SECERR_INVALID_STATE, "Security not initialized").code();
      }
      return body(f);
    };
    RunBody(BodyRef(steps));
  }

  // Exit processing: what the body held was released as the body ended; give the gate back.
  if (gate_taken) Exit([&] { SecIntGiveGate(thread(), process_, quiet_gate); });

  return ReportAndLeave();
}

SEC_RC Frame::RunInternal(QX7HostThreadBlock* caller, SECProcessBlock* process, BodyRef body) noexcept {
  process_ = process;
  try {
    if (auto enter = HostService<ENV_InternalFrameEnterFn>(QX7_VEC_ENV, ENV_SLOT_INTERNAL_FRAME_ENTER)) {
      enter(&record_, kComponent, caller);
    } else {
      record_.thread_block = caller;
    }
  } catch (...) {
    BodyException("exception in frame enter", 2);
  }
  if (class_ == SEC_CLASS_SUCCESS) RunBody(body);

  return ReportAndLeave();
}

}  // namespace qx7sec
