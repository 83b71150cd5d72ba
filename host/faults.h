// Fault injection for the host services.
//
// A test arms a fault for one service (vector, slot): the k-th call from now on fails with a
// chosen code, or throws, for `times` calls in a row. Every service of the host begins with
// QX7_HOST_FAULT_POINT (or Faults::Hit), which also counts the calls of each service, so that a
// test can assert how often the component called the host. All of this is thread-safe.
//
// Fault injection is off until a program turns it on with Faults::Enable (the test binary does,
// before any test runs); while it is off a service pays one relaxed load for it and nothing is
// counted, so the tool and the benchmarks measure the component, not the test harness.
#ifndef QX7HOST_FAULTS_H_
#define QX7HOST_FAULTS_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qx7host {

// The exception a fault of kind kThrow raises inside a host service; it stands in for the
// hardware exceptions that the component's guarded sections must survive.
class InjectedException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Fault {
  enum class Action { kReturnCode, kThrow };
  int vector = 0;
  int slot = 0;
  uint64_t nth = 1;   // 1: the next call fails
  int32_t code = -1;  // returned by the failing calls
  Action action = Action::kReturnCode;
  uint64_t times = 1;  // consecutive failing calls from the nth on
};

class Faults {
 public:
  static constexpr int kVectors = 32;
  static constexpr int kSlots = 400;

  // Turns fault injection and call counting on or off for the whole process.
  static void Enable(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  static bool Enabled() { return enabled_.load(std::memory_order_relaxed); }

  // Arms a fault; a later Arm for the same service replaces it. Throws std::logic_error while
  // fault injection is off, since the fault could never fire.
  static void Arm(const Fault& fault);
  // Disarms every fault and resets every call count.
  static void Reset();
  // Counts the call; returns the code to fail with when an armed fault fires, throws
  // InjectedException for a fault of kind kThrow, and returns nullopt otherwise.
  static std::optional<int32_t> Hit(int vector, int slot) {
    if (!Enabled()) return std::nullopt;
    return CountAndFire(vector, slot);
  }
  // Calls of a service since the last Reset (0 while fault injection is off).
  static uint64_t Calls(int vector, int slot);

 private:
  static std::optional<int32_t> CountAndFire(int vector, int slot);

  static inline std::atomic<bool> enabled_{false};
};

}  // namespace qx7host

// Use at the top of a service that returns an integer code.
#define QX7_HOST_FAULT_POINT(vector, slot)                             \
  do {                                                                 \
    if (auto qx7_fault = ::qx7host::Faults::Hit((vector), (slot))) {   \
      return static_cast<decltype(qx7_fault)::value_type>(*qx7_fault); \
    }                                                                  \
  } while (0)

#endif  // QX7HOST_FAULTS_H_
