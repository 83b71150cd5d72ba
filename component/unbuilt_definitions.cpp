// Entry points of ACDs, roles, mappings and privileges, not built yet. Each runs the standard frame (entry trace,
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

QX7SEC_NOT_BUILT(SecCheckPrivilege, kTested, SEC_Token, const char16_t*, uint32_t, uint32_t*)
QX7SEC_NOT_BUILT(SecGetACD, kTested, SEC_Token, SEC_ACDData*)
QX7SEC_NOT_BUILT(SecDeleteACD, kUntested, SEC_Token, SEC_ACDData*)
QX7SEC_NOT_BUILT(SecIdxACD, kTested, SEC_Token, SEC_ACDList**, RDB_MEM_HANDLE*)
QX7SEC_NOT_BUILT(SecOpenACD, kTested, SEC_Token, SEC_ACDData*, SEC_Handle*)
QX7SEC_NOT_BUILT(SecUpdateACD, kUntested, SEC_Handle, SEC_ACDData*)
QX7SEC_NOT_BUILT(SecGetRole, kUntested, SEC_Handle, SEC_RoleData*)
QX7SEC_NOT_BUILT(SecDeleteRole, kUntested, SEC_Handle, SEC_RoleData*)
QX7SEC_NOT_BUILT(SecIdxRole, kUntested, SEC_Handle, SEC_RoleList**, RDB_MEM_HANDLE*)
QX7SEC_NOT_BUILT(SecOpenRole, kUntested, SEC_Handle, SEC_RoleData*, SEC_Handle*)
QX7SEC_NOT_BUILT(SecUpdateRole, kUntested, SEC_Handle, SEC_RoleData*)
QX7SEC_NOT_BUILT(SecGetPrincipalToRoleMapping, kUntested, SEC_Handle, SEC_PrincipalRoleData*)
QX7SEC_NOT_BUILT(SecDeletePrincipalToRoleMapping, kUntested, SEC_Handle, SEC_PrincipalRoleData*)
QX7SEC_NOT_BUILT(SecIdxPrincipalToRoleMapping, kUntested, SEC_Handle, SEC_PrincipalRoleDataList**,
                 RDB_MEM_HANDLE*)
QX7SEC_NOT_BUILT(SecUpdatePrincipalToRoleMapping, kUntested, SEC_Handle, SEC_PrincipalRoleData*)
QX7SEC_NOT_BUILT(SecGetPrivilegeList, kUntested, SEC_Handle, uint32_t*, SEC_PrivList**,
                 RDB_MEM_HANDLE*)
QX7SEC_NOT_BUILT(SecSetPrivilegeList, kUntested, SEC_Handle, uint32_t, SEC_PrivList*)
QX7SEC_NOT_BUILT(SecIdxRoleByPriv, kUntested, SEC_Handle, uint32_t, SEC_RoleList**, RDB_MEM_HANDLE*)
