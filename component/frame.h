// The standard frame that every operation runs in: host frame enter, entry trace, the gate, the
// state test, the body, exit processing, the report of the outcome, host frame exit.
//
// An operation states only its checks and its work:
//
//   SEC_RC SecCloseHandle(SEC_Handle handle) {
//     return RunPublic({"SecCloseHandle", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) {
//       if (handle == 0) return f.Done();
//       ...
//     });
//   }
//
// The state test loads the security state when it is not loaded; a damaged state record refuses
// the operation (SECERR_DSS_DAMAGED), never reads as a switch. Before it, the take that begins a
// thread's outermost hold of the gate compares the directory's change stamp with the one the
// process saw last and drops the process-wide caches when another writer moved it.
//
// A body returns what it reported, a Reported (component/reported.h): Done for success (class 1);
// checks report through Fail (class 2), HostFailed (class 2 with the error area), CalleeFailed
// (class 4) or Result (class 3) and return the code they set. A body that returns a plain code
// instead (int16_t) ends with it: any code that no check reported is class 3. No exception leaves
// a frame: one in the body ends it with class 3 and code -1, one in the exit processing keeps the
// class and sets -1 with "Exception occurred in exit processing"; the gate is given back and what
// the body holds is released in both cases. Frames live on one thread's stack and are never
// shared.
#ifndef QX7SEC_COMPONENT_FRAME_H_
#define QX7SEC_COMPONENT_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "component/binding.h"
#include "component/reported.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/host_services.h"

namespace qx7sec {

inline constexpr uint16_t kComponent = QX7_COMPONENT_ID;
// Where an outcome or a trace point was made: the source line of the call, taken where
// Where::current() is written or, as a default argument, where the function is called. (The
// builtin serves every compiler the project uses; std::source_location does not.)
class Where {
 public:
  static constexpr Where current(uint32_t line = __builtin_LINE()) noexcept { return Where(line); }
  constexpr uint32_t line() const noexcept { return line_; }

 private:
  constexpr explicit Where(uint32_t line) noexcept : line_(line) {}
  uint32_t line_;
};

// kSkip is for operations that run inside their caller's hold of the gate (internal calls, the
// privileged token's queries). Called on a thread that holds no gate (the host asked directly),
// such an operation is the outermost one and takes the gate as kTake does: else the first
// operation it calls would take the outermost hold, and follow the directory's changes (dropping
// the state) in the middle of it.
enum class Gate : bool { kSkip, kTake };
enum class StateTest : bool { kSkip, kRun };
enum class EntryTrace : bool { kDetailToo, kEntryOnly };

struct FrameOptions {
  const char* name;
  const char* source;
  Gate gate = Gate::kTake;
  StateTest state_test = StateTest::kRun;
  EntryTrace entry_trace = EntryTrace::kDetailToo;
};

// Formats into `buffer` (of `size` bytes, always terminated) with the host's bounded formatter;
// returns the characters written, 0 when the host offers no formatter.
template <class... Args>
int32_t HostFormat(char* buffer, std::size_t size, const char* format, Args... args) {
  static_assert((std::is_scalar_v<Args> && ...), "only scalars and pointers reach the formatter");
  if (size == 0) return 0;
  buffer[0] = '\0';
  auto format_fn = HostService<ENV_FormatFn>(QX7_VEC_ENV, ENV_SLOT_FORMAT);
  if (format_fn == nullptr) return 0;
  const int32_t n = format_fn(buffer, static_cast<uint32_t>(size), format, args...);
  buffer[size - 1] = '\0';
  return n;
}

class Frame;

// A non-owning reference to a body: `Reported(Frame&)`, or `int16_t(Frame&)` for a body that ends
// with a plain code.
class BodyRef {
 public:
  template <class F>
  BodyRef(F& f)
      : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Frame& frame) -> int16_t {
          if constexpr (std::is_same_v<std::invoke_result_t<F&, Frame&>, Reported>) {
            return (*static_cast<F*>(o))(frame).code();
          } else {
            return static_cast<int16_t>((*static_cast<F*>(o))(frame));
          }
        }) {}
  int16_t operator()(Frame& frame) const { return call_(object_, frame); }

 private:
  void* object_;
  int16_t (*call_)(void*, Frame&);
};

class Frame {
 public:
  static constexpr std::size_t kMessageCapacity = 1024;

  Frame(const char* name, const char* source);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  QX7HostThreadBlock* thread() const { return record_.thread_block; }
  SECProcessBlock* process() const { return process_; }
  uint32_t trace_flags() const { return record_.trace_flags; }
  bool Traces(uint32_t bits) const { return (record_.trace_flags & bits) != 0; }
  const char* name() const { return name_; }
  const char* source() const { return source_; }

  // Outcome. Each returns the code it set.
  Reported Done() { return Reported(0); }
  Reported Fail(int16_t code, const char* message, Where where = Where::current());
  // Class 2 with a message formatted by the host's formatter (%s, %S, %d, ...).
  template <class... Args>
  Reported FailFormat(int16_t code, Where where, const char* format, Args... args) {
    char text[kMessageCapacity];
    HostFormat(text, sizeof text, format, args...);
    return Fail(code, text, where);
  }
  // Class 2 for a failed host service: its code goes to error area 84, its name to 424.
  Reported HostFailed(int16_t code, const char* service, int32_t host_code, const char* message,
                      Where where = Where::current());
  // Class 4: a called operation of the component failed with `code`.
  Reported CalleeFailed(int16_t code, const char* callee, Where where = Where::current());
  // Class 3 with `code` and an empty message (a final non-zero code, an invalid handle).
  Reported Result(int16_t code, Where where = Where::current());
  // A code that a called operation returned, taken as the body's last code: success for 0, any
  // other code class 3 (Result). For a body that ends with what its callee answered.
  Reported Final(int16_t code, Where where = Where::current()) {
    return code == 0 ? Done() : Result(code, where);
  }

  uint32_t outcome_class() const { return class_; }
  int16_t outcome_code() const { return code_; }
  const char* message() const { return message_; }

  // Puts `text` in the thread's trace buffer and sends it as a trace point with `tag`.
  void TracePoint(const char* tag, const char* text, std::size_t length, Where where = Where::current());
  // The same with text formatted by the host's formatter.
  template <class... Args>
  void TraceFormat(const char* tag, Where where, const char* format, Args... args) {
    char text[QX7_TRACE_TEXT_CAPACITY];
    const int32_t length = HostFormat(text, sizeof text, format, args...);
    TracePoint(tag, text, length < 0 ? 0 : static_cast<std::size_t>(length), where);
  }

  // Runs `action` as part of the exit processing: an exception in it is recorded as one in the
  // exit processing and goes no further. For destructors of what a body holds.
  template <class F>
  void Exit(F&& action) noexcept {
    try {
      std::forward<F>(action)();
    } catch (...) {
      ExitException();
    }
  }

  // Writes `host_code` and `service` into the error area (offsets 84 and 424).
  void NoteHostFailure(const char* service, int32_t host_code);

  // Runners; use RunPublic / RunInternal below.
  SEC_RC RunPublic(const FrameOptions& options, BodyRef body) noexcept;
  SEC_RC RunInternal(QX7HostThreadBlock* caller, SECProcessBlock* process, BodyRef body) noexcept;

 private:
  void Set(uint32_t outcome_class, int16_t code, const char* message, Where where);
  void RunBody(BodyRef body);
  void ExitException();
  void BodyException(const char* what, int32_t kind);
  SEC_RC Report();
  // The report of the outcome and host frame exit, the last two steps of every frame.
  SEC_RC ReportAndLeave() noexcept;

  const char* name_;
  const char* source_;
  QX7FrameRecord record_;  // cleared by the constructor
  SECProcessBlock* process_ = nullptr;
  uint32_t class_ = SEC_CLASS_SUCCESS;
  int16_t code_ = 0;
  int32_t position_ = 0;
  // Filled only as far as a message is set: zero-filling a kilobyte per call would be the
  // largest cost of a cached access check.
  char message_[kMessageCapacity];
  char scratch_[64];
};

template <class Body>
SEC_RC RunPublic(const FrameOptions& options, Body&& body) {
  Frame frame(options.name, options.source);
  return frame.RunPublic(options, BodyRef(body));
}

// Internal operations: the caller's host thread block and process block come first.
template <class Body>
SEC_RC RunInternal(const char* name, const char* source, QX7HostThreadBlock* thread, SECProcessBlock* process,
                   Body&& body) {
  Frame frame(name, source);
  return frame.RunInternal(thread, process, BodyRef(body));
}

// Copies at most 63 characters of `text` into a 64-byte field, always terminated.
void CopyField64(char (&field)[64], const char* text);

// Whether a frame entered on a thread with these trace flags would show anything: its entry trace,
// its detail lines or the report of its success.
inline bool FrameShows(uint32_t trace_flags) {
  return (trace_flags & (SEC_TRACE_ENTRY | SEC_TRACE_EXIT | SEC_TRACE_DETAIL)) != 0;
}

// For a body that answers a public operation of its own instead of calling it: true, after doing
// to the thread what that operation's frame would (clearing the error area), when that frame
// would show and change nothing else: it would not show (FrameShows), and the thread holds the
// gate already, so that its take and give-back would only count. False otherwise, with nothing
// done; the body then calls the operation.
bool StandInForNestedFrame(const Frame& frame);

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_FRAME_H_
