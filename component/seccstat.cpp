// The security state: loaded from the default ACD's directory record on the first operation of
// a process and cached in the process block. All of it runs under the component gate; the
// internal load (token 0xFFFFFFFF) runs inside the caller's hold.
#include <cstring>

#include "component/entry_points.h"
#include "component/frame.h"
#include "component/gate.h"
#include "qx7sec/directory.h"

namespace {

using qx7sec::Frame;

constexpr const char* kSource = "SECCSTAT.c";

// The thread's directory connection is usable: a connection record, its session, and the
// session's open word.
bool HasDirectoryConnection(const QX7HostThreadBlock* thread) {
  if (thread == nullptr || thread->directory_connection == nullptr) return false;
  const auto* connection = static_cast<const QX7DirectoryConnection*>(thread->directory_connection);
  return connection->session != nullptr && connection->session->open != 0;
}

// Reads the default ACD's record into the process state. The directory records of the state
// are not stored by this build yet.
int16_t LoadState(Frame& f) {
  return f.CalleeFailed(SECERR_NDEFSERV, "SecIntGetDSSSec");
}

}  // namespace

SEC_RC SecGetState(SEC_Token token, SEC_StateData* state) {
  const bool internal = token == SEC_PRIVILEGED_TOKEN;
  return qx7sec::RunPublic(
      {"SecGetState", kSource, internal ? qx7sec::Gate::kSkip : qx7sec::Gate::kTake,
       qx7sec::StateTest::kSkip},
      [&](Frame& f) -> int16_t {
        if (!internal) {
          if (state == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_StateData invalid");
          return f.Fail(SECERR_NDEFSERV, "Function Service not Supported");
        }
        if (f.process()->state[0] == 0) {
          if (!HasDirectoryConnection(f.thread())) {
            return f.CalleeFailed(SECERR_NULL_THREAD_BLK, "No QRX Directory connection");
          }
          return LoadState(f);
        }
        return f.Done();
      });
}
