// Entry points whose subsystems are not built yet. Each runs the standard frame (entry trace,
// gate, and the state test where the operation has one) and then refuses with
// SECERR_NDEFSERV, so that the vector is complete and a host that calls ahead of the product
// gets a clear answer instead of a crash. Entries leave this list as their subsystems land.
#include "component/entry_points.h"
#include "component/frame.h"

namespace {

// The source name that every entry in this file passes to its frame, whatever the operation it
// stands for.
constexpr const char* kSource = "SECCUTIL.c";

// Builds the frame options from the entry's name, this file's source name, a taken gate and the
// caller's choice of state test. It hands RunPublic a body that can only fail, so the entry
// returns whatever RunPublic makes of that failure. The entry's own arguments never reach this
// function.
SEC_RC NotBuilt(const char* name, qx7sec::StateTest state_test) {
  // The lambda captures nothing and so cannot see the entry's arguments: a null, short or damaged
  // pointer from the host changes nothing in the outcome.
  return qx7sec::RunPublic({name, kSource, qx7sec::Gate::kTake, state_test}, [](qx7sec::Frame& f) {
    // SECERR_NDEFSERV is reported through the frame, so it is traced and returned like any other
    // refusal from a built entry point.
    return f.Fail(SECERR_NDEFSERV, "Function Service not Supported");
  });
}

// Chooses StateTest::kRun, so the frame tests the security state before the body refuses. A host
// calling such an entry in the wrong state gets the frame's state error rather than
// SECERR_NDEFSERV.
constexpr auto kTested = qx7sec::StateTest::kRun;
// Chooses StateTest::kSkip, which matches WithoutStateTest in seccacd.cpp, used there by
// SecDeleteACD and SecUpdateACD. Both rows here, SecDeleteACD and SecUpdateACD, carry kUntested as
// well.
constexpr auto kUntested = qx7sec::StateTest::kSkip;

}  // namespace

// Defines one entry point whose parameters are the types given after state_test, left unnamed
// because the body never uses them. #name turns the entry's name into the text the frame traces.
// For example, QX7SEC_NOT_BUILT(SecDestroyToken, kUntested, SEC_Token) becomes SEC_RC
// SecDestroyToken(SEC_Token) { return NotBuilt("SecDestroyToken", kUntested); }. The listed types
// must match the declaration in entry_points.h for the definition to be that entry.
#define QX7SEC_NOT_BUILT(name, state_test, ...) \
  SEC_RC name(__VA_ARGS__) { return NotBuilt(#name, state_test); }

// One row per entry point: its name, whether the frame runs the state test, and its parameter
// types. A type that wraps onto a second line is still one argument list. Moving an entry to its
// built unit means removing its row here, so that the name is defined only once.
QX7SEC_NOT_BUILT(SecInitialize, kTested, SEC_Token)
QX7SEC_NOT_BUILT(SecSetState, kTested, SEC_Token, SEC_StateData*)
QX7SEC_NOT_BUILT(SecCreateToken, kTested, const char16_t*, SEC_GroupList*, SEC_Token*, uint32_t)
QX7SEC_NOT_BUILT(SecDestroyToken, kUntested, SEC_Token)
QX7SEC_NOT_BUILT(SecCheckAccess, kTested, SEC_Token, char, const char16_t*, const char16_t*,
                 SEC_AccessMask, uint32_t*)
QX7SEC_NOT_BUILT(SecCheckAccessFADSTable, kTested, SEC_Token, SEC_Handle, const char16_t*,
                 SEC_AccessMask, uint32_t*)
QX7SEC_NOT_BUILT(SecCheckAccessFADSTableColumn, kTested, SEC_Token, SEC_Handle, const char16_t*,
                 const char16_t*, SEC_AccessMask, uint32_t*)
QX7SEC_NOT_BUILT(SecCheckPrivilege, kTested, SEC_Token, const char16_t*, uint32_t, uint32_t*)
QX7SEC_NOT_BUILT(SecGetAccessMask, kTested, SEC_Token, char, const char16_t*, const char16_t*,
                 SEC_AccessMask*)
QX7SEC_NOT_BUILT(SecGetFADSTableAccessMask, kTested, SEC_Token, SEC_Handle, const char16_t*,
                 SEC_AccessMask*)
QX7SEC_NOT_BUILT(SecGetFADSTableColumnAccessMask, kTested, SEC_Token, SEC_Handle, const char16_t*,
                 const char16_t*, SEC_AccessMask*)
QX7SEC_NOT_BUILT(SecGetLongPrincipalName, kUntested, SEC_Token, char16_t*)
QX7SEC_NOT_BUILT(SecGetShortPrincipalName, kUntested, SEC_Token, char16_t*)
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
QX7SEC_NOT_BUILT(SecGetFADS, kTested, SEC_Token, SEC_FADSData*)
QX7SEC_NOT_BUILT(SecDeleteFADS, kTested, SEC_Token, SEC_FADSData*)
QX7SEC_NOT_BUILT(SecIdxFADS, kTested, SEC_Token, const char16_t*, SEC_FADSDataList**, RDB_MEM_HANDLE*)
QX7SEC_NOT_BUILT(SecOpenFADS, kTested, SEC_Token, SEC_FADSData*, SEC_Handle*)
QX7SEC_NOT_BUILT(SecUpdateFADS, kTested, SEC_Handle, SEC_FADSData*)
QX7SEC_NOT_BUILT(SecCreateFADSTable, kUntested, SEC_Handle, const char16_t*, uint8_t)
QX7SEC_NOT_BUILT(SecRenameFADSTable, kUntested, SEC_Handle, const char16_t*, const char16_t*)
QX7SEC_NOT_BUILT(SecDeleteFADSTable, kUntested, SEC_Handle, const char16_t*)
QX7SEC_NOT_BUILT(SecIdxFADSTable, kUntested, SEC_Handle, SEC_FADSTableDataList**, RDB_MEM_HANDLE*)
QX7SEC_NOT_BUILT(SecSetFADSTableACL, kUntested, SEC_Handle, const char16_t*, uint8_t)
QX7SEC_NOT_BUILT(SecQueryFADSTableACL, kUntested, SEC_Handle, const char16_t*, uint8_t*)
QX7SEC_NOT_BUILT(SecOpenFADSTableACL, kUntested, SEC_Handle, const char16_t*, SEC_Handle*)
QX7SEC_NOT_BUILT(SecSetFADSTableDefaultACL, kUntested, SEC_Handle, uint8_t)
QX7SEC_NOT_BUILT(SecQueryFADSTableDefaultACL, kUntested, SEC_Handle, uint8_t*)
QX7SEC_NOT_BUILT(SecOpenFADSTableDefaultACL, kUntested, SEC_Handle, SEC_Handle*)
QX7SEC_NOT_BUILT(SecCreateFADSTableColumn, kUntested, SEC_Handle, const char16_t*, const char16_t*,
                 uint8_t)
QX7SEC_NOT_BUILT(SecRenameFADSTableColumn, kUntested, SEC_Handle, const char16_t*, const char16_t*,
                 const char16_t*)
QX7SEC_NOT_BUILT(SecDeleteFADSTableColumn, kUntested, SEC_Handle, const char16_t*, const char16_t*)
QX7SEC_NOT_BUILT(SecIdxFADSTableColumn, kUntested, SEC_Handle, const char16_t*,
                 SEC_FADSColumnDataList**, RDB_MEM_HANDLE*)
QX7SEC_NOT_BUILT(SecSetFADSTableColumnACL, kUntested, SEC_Handle, const char16_t*, const char16_t*,
                 uint8_t)
QX7SEC_NOT_BUILT(SecQueryFADSTableColumnACL, kUntested, SEC_Handle, const char16_t*,
                 const char16_t*, uint8_t*)
QX7SEC_NOT_BUILT(SecOpenFADSTableColumnACL, kUntested, SEC_Handle, const char16_t*, const char16_t*,
                 SEC_Handle*)
QX7SEC_NOT_BUILT(SecSetFADSTableColumnDefaultACL, kUntested, SEC_Handle, const char16_t*, uint8_t)
QX7SEC_NOT_BUILT(SecQueryFADSTableColumnDefaultACL, kUntested, SEC_Handle, const char16_t*,
                 uint8_t*)
QX7SEC_NOT_BUILT(SecOpenFADSTableColumnDefaultACL, kUntested, SEC_Handle, const char16_t*,
                 SEC_Handle*)
QX7SEC_NOT_BUILT(SecExportFADS, kTested, SEC_Token, SEC_FADSInfo*, const char16_t*, const char16_t*)
QX7SEC_NOT_BUILT(SecImportFADS, kTested, SEC_Token, SEC_FADSInfo*, const char16_t*, const char16_t*)
QX7SEC_NOT_BUILT(SecGetFADSInfo, kUntested, SEC_FADSInfo*, const char16_t*)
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
