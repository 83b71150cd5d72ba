// The security state as the process block caches it: four switch characters and sixteen digits,
// read by every check, written only by the state operations (definitions/seccstat.cpp), SecReset
// and the frame's drop of the process caches. The state record (component/well_known.h) stores
// the same characters and digits back to back as the state text.
//
// The first character is also the load mark: 0 while no state is known, '*' while SecInitialize
// sets the state up, '+' or '-' once it is loaded. The others are '+' (on) or '-' (off) once
// loaded. A switch is on only when it reads '+': an unknown state turns nothing on. All of it is
// read and written under the component gate.
#ifndef QX7SEC_COMPONENT_SECURITY_STATE_H_
#define QX7SEC_COMPONENT_SECURITY_STATE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "qx7sec/host_blocks.h"

namespace qx7sec {

// The switches, by the position of their character (and of SEC_StateData's Switch1..Switch4).
enum class Switch : uint8_t {
  kAccessSecurity = 0,     // the object and FADS access checks
  kPrivilegeSecurity = 1,  // the privilege checks
  kThirdAccess = 2,        // makes object masks count beside access security
  kFourth = 3,             // kept and reported only
};
inline constexpr Switch kSwitches[] = {Switch::kAccessSecurity, Switch::kPrivilegeSecurity,
                                       Switch::kThirdAccess, Switch::kFourth};

// The state text: the four switch characters, then the sixteen digits of the two values.
inline constexpr std::size_t kSwitchCharacters = std::extent_v<decltype(SECProcessBlock::state)>;
inline constexpr std::size_t kStateTextLength = kSwitchCharacters + SEC_STATE_DIGITS;
static_assert(std::size(kSwitches) == kSwitchCharacters);

// A read-only view of the state in a process block, or of a state text.
class SecurityState {
 public:
  explicit SecurityState(const SECProcessBlock& process) : state_(process.state, kSwitchCharacters) {}
  // The state a text holds; past the end of a shorter text nothing is known.
  explicit SecurityState(std::u16string_view text) : state_(text) {}

  // Any state at all, one being set up included.
  bool initialized() const { return Mark() != u'\0'; }
  bool initializing() const { return Mark() == u'*'; }
  // Read from the directory (or set), so that every switch is known.
  bool loaded() const { return Mark() == u'+' || Mark() == u'-'; }

  bool on(Switch s) const { return At(s) == u'+'; }
  // Known to be off: a state not loaded is neither on nor off.
  bool off(Switch s) const { return At(s) == u'-'; }
  bool known(Switch s) const { return on(s) || off(s); }
  // Off, or the state being set up: every switch reads as off until SecInitialize is done.
  bool reads_off(Switch s) const { return initializing() || off(s); }

  bool access_security() const { return on(Switch::kAccessSecurity); }
  bool privilege_security() const { return on(Switch::kPrivilegeSecurity); }
  bool third_access() const { return on(Switch::kThirdAccess); }

 private:
  char16_t Mark() const { return At(Switch::kAccessSecurity); }
  char16_t At(Switch s) const {
    const std::size_t at = static_cast<uint8_t>(s);
    return at < state_.size() ? state_[at] : u'\0';
  }

  std::u16string_view state_;
};

// The cached state as a state text, terminated; it ends early where the cache holds no state.
inline void WriteStateText(const SECProcessBlock& process, char16_t (&text)[kStateTextLength + 1]) {
  std::memcpy(text, process.state, sizeof process.state);
  std::memcpy(text + kSwitchCharacters, process.state_digits, SEC_STATE_DIGITS * sizeof(char16_t));
  text[kStateTextLength] = u'\0';
}

// Caches the state of a state text (of kStateTextLength characters).
inline void ReadStateText(SECProcessBlock& process, const char16_t* text) {
  std::memcpy(process.state, text, sizeof process.state);
  std::memcpy(process.state_digits, text + kSwitchCharacters, SEC_STATE_DIGITS * sizeof(char16_t));
  process.state_digits[SEC_STATE_DIGITS] = u'\0';
}

// Sets one switch of a loaded state.
inline void SetSwitch(SECProcessBlock& process, Switch s, bool on) {
  process.state[static_cast<uint8_t>(s)] = on ? u'+' : u'-';
}

// Marks the state as being set up by SecInitialize.
inline void MarkInitializing(SECProcessBlock& process) { process.state[0] = u'*'; }

// Forgets the switches and the digits; the next state test loads them again.
inline void ForgetState(SECProcessBlock& process) {
  std::memset(process.state, 0, sizeof process.state);
  std::memset(process.state_digits, 0, sizeof process.state_digits);
}

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_SECURITY_STATE_H_
