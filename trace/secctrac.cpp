// The trace operations. See secctrac.h.
//
// They run inside the caller's hold of the component gate and write only the calling thread's
// trace buffer.
#include "trace/secctrac.h"

#include "component/frame.h"

namespace {

using qx7sec::Frame;

constexpr const char* kSource = "SECCTRAC.c";

}  // namespace

namespace qx7sec {

const char* HandleKindName(uint32_t kind) {
  switch (kind) {
    case SEC_HANDLE_TOKEN:
      return "TOKEN";
    case SEC_HANDLE_FADS:
      return "FADS";
    case SEC_HANDLE_ACL:
      return "ACL";
    case SEC_HANDLE_ACD:
      return "ACD";
    case SEC_HANDLE_ROLE:
      return "ROLE";
    default:
      return "Unknown";
  }
}

}  // namespace qx7sec

SEC_RC SecIntTraceHandle(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t handle,
                         uint32_t allocated) {
  return qx7sec::RunInternal("SecIntTraceHandle", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (!f.Traces(SEC_TRACE_HANDLES)) return f.Done();
    f.TraceFormat("SL06", qx7sec::Where::current(), "%s handle %#.8x %sallocated",
                  qx7sec::HandleKindName(handle & 0xFFu), handle, allocated != 0 ? "" : "de");
    return f.Done();
  });
}
