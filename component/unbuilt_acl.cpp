// Entry points of ACLs and ACEs, not built yet. Each runs the standard frame (entry trace,
// gate, and the state test where the operation has one) and then refuses with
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

QX7SEC_NOT_BUILT(SecGetACL, kTested, SEC_Token, SEC_ACLData*)
QX7SEC_NOT_BUILT(SecDeleteACL, kTested, SEC_Token, SEC_ACLData*)
QX7SEC_NOT_BUILT(SecIdxACL, kTested, SEC_Token, SEC_ACLData*, SEC_ACLDataList**, RDB_MEM_HANDLE*)
QX7SEC_NOT_BUILT(SecOpenACL, kTested, SEC_Token, SEC_ACLData*, SEC_Handle*)
QX7SEC_NOT_BUILT(SecUpdateACL, kTested, SEC_Handle, SEC_ACLData*)
QX7SEC_NOT_BUILT(SecGetACLDefRoleAccessMask, kUntested, SEC_Handle, SEC_AccessMask*)
QX7SEC_NOT_BUILT(SecSetACLDefRoleAccessMask, kUntested, SEC_Handle, SEC_AccessMask)
QX7SEC_NOT_BUILT(SecGetACE, kUntested, SEC_Handle, SEC_ACEData*)
QX7SEC_NOT_BUILT(SecUpdateACE, kUntested, SEC_Handle, SEC_ACEData*)
QX7SEC_NOT_BUILT(SecDeleteACE, kUntested, SEC_Handle, SEC_ACEData*)
QX7SEC_NOT_BUILT(SecIdxACE, kUntested, SEC_Handle, SEC_ACEDataList**, SEC_ACEDataList**,
                 RDB_MEM_HANDLE*)
