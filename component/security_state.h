// The security state as the process block caches it: four switch characters and sixteen digits,
// read by every check, written only by the state operations (definitions/seccstat.cpp), SecReset
// and the frame's drop of the process caches.
//
// The first character is also the load mark: 0 while no state is known, '*' while SecInitialize
// sets the state up, '+' or '-' once it is loaded. The others are '+' (on) or '-' (off) once
// loaded. A switch is on only when it reads '+': an unknown state turns nothing on. All of it is
// read and written under the component gate.
#ifndef QX7SEC_COMPONENT_SECURITY_STATE_H_
#define QX7SEC_COMPONENT_SECURITY_STATE_H_

#include <cstdint>
#include <cstring>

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

// A read-only view of the state in a process block.
class SecurityState {
 public:
  explicit SecurityState(const SECProcessBlock& process) : state_(process.state) {}

  // Any state at all, one being set up included.
  bool initialized() const { return state_[0] != u'\0'; }
  bool initializing() const { return state_[0] == u'*'; }
  // Read from the directory (or set), so that every switch is known.
  bool loaded() const { return state_[0] == u'+' || state_[0] == u'-'; }

  bool on(Switch s) const { return At(s) == u'+'; }
  // Known to be off: a state not loaded is neither on nor off.
  bool off(Switch s) const { return At(s) == u'-'; }

  bool access_security() const { return on(Switch::kAccessSecurity); }
  bool privilege_security() const { return on(Switch::kPrivilegeSecurity); }
  bool third_access() const { return on(Switch::kThirdAccess); }

 private:
  char16_t At(Switch s) const { return state_[static_cast<uint8_t>(s)]; }

  const char16_t* state_;
};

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
