// Entry points of FADS, their tables and columns, and the archive, not built yet. Each runs the standard
// frame (entry trace, gate, and the state test where the operation has one) and then refuses with
// SECERR_NDEFSERV, so that the vector is complete and a host that calls ahead of the product
// gets a clear answer instead of a crash. Entries leave this list as their subsystems land.
#include "component/entry_points.h"
#include "component/frame.h"

namespace {

constexpr const char* kSource = "SECCUTIL.c";

SEC_RC NotBuilt(const char* name, qx7sec::StateTest state_test) {
  return qx7sec::RunPublic({name, kSource, qx7sec::Gate::kTake, state_test}, [](qx7sec::Frame& f) {
    return f.Fail(SECERR_NDEFSERV, "Function Service not Supported");
  });
}

constexpr auto kTested = qx7sec::StateTest::kRun;
constexpr auto kUntested = qx7sec::StateTest::kSkip;

}  // namespace

#define QX7SEC_NOT_BUILT(name, state_test, ...) \
  SEC_RC name(__VA_ARGS__) { return NotBuilt(#name, state_test); }

QX7SEC_NOT_BUILT(SecExportFADS, kTested, SEC_Token, SEC_FADSInfo*, const char16_t*, const char16_t*)
QX7SEC_NOT_BUILT(SecImportFADS, kTested, SEC_Token, SEC_FADSInfo*, const char16_t*, const char16_t*)
QX7SEC_NOT_BUILT(SecGetFADSInfo, kUntested, SEC_FADSInfo*, const char16_t*)
