// The benchmarks' host: one reference host for the whole run, bound to the built module on a
// fresh directory, with the component's units also linked into the binary and bound to the same
// host with a vector of their own, for the internal operations. Security is initialized by an
// administrator token.
//
// Everything here is used from the benchmark's main thread only (the host was started there).
#ifndef QX7SEC_BENCH_BENCH_ENV_H_
#define QX7SEC_BENCH_BENCH_ENV_H_

#include <string>

#include "host/host.h"
#include "testing/policy.h"

namespace qx7bench {

class Environment {
 public:
  // Starts the host on a new directory file (in /dev/shm when it exists, so that building large
  // policies does not wait on disk syncs; a benchmark's timed part never writes). False with
  // *error set when the host cannot start or security cannot be initialized.
  static bool Start(std::string* error);
  static void Stop();
  // REQUIRES: Start succeeded and Stop was not called.
  static Environment& Get();

  qx7host::Host& host();
  // Calls through the module's function vector, as the host's callers do.
  const qx7sec::policy::Policy& module() const;
  // Calls through the vector of the linked units (whose internal operations a benchmark may call
  // directly); their tokens must be made through this one.
  const qx7sec::policy::Policy& linked() const;
  SEC_Token admin() const;

  ~Environment();

 private:
  struct Impl;
  explicit Environment(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

// Ends the run (after stopping the host) with `what` when `rc` is not 0: a benchmark on a broken
// policy measures nothing.
void Require(SEC_RC rc, const char* what);

}  // namespace qx7bench

#endif  // QX7SEC_BENCH_BENCH_ENV_H_
