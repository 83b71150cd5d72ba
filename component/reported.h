// Reported: the code of an outcome that is already the frame's.
//
// A check or a helper that reports a failure in the frame (Fail, FailFormat, HostFailed,
// CalleeFailed, Result) returns the code as a Reported, and so does every helper that passes
// such a code on. Its caller returns it as it is: reporting it again would change its class. A
// code that a called operation returns (SEC_RC, reported in that operation's own frame) is not a
// Reported and cannot become one by a plain `return rc;`: it is reported here first, as a callee
// failure (CalleeFailed, class 4) or as this operation's result (Result, class 3).
//
//   qx7sec::Reported CheckName(Frame& f, const char16_t* name) {
//     if (IsEmpty(name)) return f.Fail(SECERR_INVALID_NAME, "Name not specified");
//     return f.Done();
//   }
//   ...
//   if (const qx7sec::Reported rc = CheckName(f, name)) return rc;
//
// Only a Frame makes one. Two bytes, trivially copied: it costs what the plain code costs.
#ifndef QX7SEC_COMPONENT_REPORTED_H_
#define QX7SEC_COMPONENT_REPORTED_H_

#include <cstdint>
#include <type_traits>

namespace qx7sec {

class Frame;

class [[nodiscard]] Reported {
 public:
  // The code reported; 0 for success.
  constexpr int16_t code() const noexcept { return code_; }
  // True when a failure was reported.
  constexpr explicit operator bool() const noexcept { return code_ != 0; }

 private:
  friend class Frame;
  constexpr explicit Reported(int16_t code) noexcept : code_(code) {}

  int16_t code_;
};
static_assert(sizeof(Reported) == sizeof(int16_t) && std::is_trivially_copyable_v<Reported>);

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_REPORTED_H_
