/* The component function vector: slots 4..86 of a host-owned table, filled at bind time, and the
 * type of the entry point in each slot.
 *
 * Slots 0..3 belong to the host; slot 41 is null. The host reaches the component only through
 * these slots, and the component calls its own entry points through them too. */
#ifndef QX7SEC_FUNCTION_VECTOR_H_
#define QX7SEC_FUNCTION_VECTOR_H_

#include <stdint.h>
#include <uchar.h>

#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Together with SEC_SLOT_LAST this is an inclusive range, so it spans 83 slot positions, 4 through
   86. QX7SEC_ENTRY_POINTS below has one row for each of them except 41, which is 82 rows: 4..40
   and 42..86, each in ascending order with no other gaps. A loop over this range that calls or
   checks every slot must skip 41, because it has no entry point and no Fn type. */
#define SEC_SLOT_FIRST 4
/* This matches the slot of the table's last row, SecRecoverKeyUsingRSAPrivateKey. Any array
   indexed directly by slot number therefore needs at least 87 elements (0..86), because the host's
   slots 0..3 sit in front of the component's. A new row with a slot above 86 must raise this bound
   with it, or range checks built on it will leave the new slot out. */
#define SEC_SLOT_LAST 86

/* X(slot, name, return type, parameter list) for every filled slot, one row per slot. */
/* clang-format off */
#define QX7SEC_ENTRY_POINTS(X)                                                                       \
  X(4, SEC_ProcessInit, SEC_RC, (void))                                                              \
  X(5, SEC_ProcessTerm, SEC_RC, (void))                                                              \
  X(6, SEC_ThreadAct, SEC_RC, (void))                                                                \
  X(7, SEC_ThreadTerm, SEC_RC, (void))                                                               \
  X(8, SecGetState, SEC_RC, (SEC_Token token, SEC_StateData* state))                                 \
  X(9, SecInitialize, SEC_RC, (SEC_Token token))                                                     \
  X(10, SecSetState, SEC_RC, (SEC_Token token, SEC_StateData* state))                                \
  X(11, SecCreateToken, SEC_RC,                                                                      \
    (const char16_t* principal, SEC_GroupList* groups, SEC_Token* out_token, uint32_t privileged))   \
  X(12, SecDestroyToken, SEC_RC, (SEC_Token token))                                                  \
  X(13, SecCheckAccess, SEC_RC,                                                                      \
    (SEC_Token token, char type, const char16_t* prefix, const char16_t* name,                       \
     SEC_AccessMask required, uint32_t* out_granted))                                                \
  X(14, SecCheckAccessFADSTable, SEC_RC,                                                             \
    (SEC_Token token, SEC_Handle fads, const char16_t* table, SEC_AccessMask required,               \
     uint32_t* out_granted))                                                                         \
  X(15, SecCheckAccessFADSTableColumn, SEC_RC,                                                       \
    (SEC_Token token, SEC_Handle fads, const char16_t* table, const char16_t* column,                \
     SEC_AccessMask required, uint32_t* out_granted))                                                \
  X(16, SecCheckPrivilege, SEC_RC,                                                                   \
    (SEC_Token token, const char16_t* acd_name, uint32_t privilege, uint32_t* out_has))              \
  X(17, SecGetAccessMask, SEC_RC,                                                                    \
    (SEC_Token token, char type, const char16_t* prefix, const char16_t* name,                       \
     SEC_AccessMask* out_mask))                                                                      \
  X(18, SecGetFADSTableAccessMask, SEC_RC,                                                           \
    (SEC_Token token, SEC_Handle fads, const char16_t* table, SEC_AccessMask* out_mask))             \
  X(19, SecGetFADSTableColumnAccessMask, SEC_RC,                                                     \
    (SEC_Token token, SEC_Handle fads, const char16_t* table, const char16_t* column,                \
     SEC_AccessMask* out_mask))                                                                      \
  X(20, SecGetLongPrincipalName, SEC_RC, (SEC_Token token, char16_t* out_name))                      \
  X(21, SecGetShortPrincipalName, SEC_RC, (SEC_Token token, char16_t* out_name))                     \
  X(22, SecCloseHandle, SEC_RC, (SEC_Handle handle))                                                 \
  X(23, SecReset, SEC_RC, (void))                                                                    \
  X(24, SecGetACD, SEC_RC, (SEC_Token token, SEC_ACDData* acd))                                      \
  X(25, SecDeleteACD, SEC_RC, (SEC_Token token, SEC_ACDData* acd))                                   \
  X(26, SecIdxACD, SEC_RC, (SEC_Token token, SEC_ACDList** out_list, RDB_MEM_HANDLE* out_heap))      \
  X(27, SecOpenACD, SEC_RC, (SEC_Token token, SEC_ACDData* acd, SEC_Handle* out_handle))             \
  X(28, SecUpdateACD, SEC_RC, (SEC_Handle acd_handle, SEC_ACDData* acd))                             \
  X(29, SecGetRole, SEC_RC, (SEC_Handle acd_handle, SEC_RoleData* role))                             \
  X(30, SecDeleteRole, SEC_RC, (SEC_Handle acd_handle, SEC_RoleData* role))                          \
  X(31, SecIdxRole, SEC_RC,                                                                          \
    (SEC_Handle acd_handle, SEC_RoleList** out_list, RDB_MEM_HANDLE* out_heap))                      \
  X(32, SecOpenRole, SEC_RC, (SEC_Handle acd_handle, SEC_RoleData* role, SEC_Handle* out_handle))    \
  X(33, SecUpdateRole, SEC_RC, (SEC_Handle role_handle, SEC_RoleData* role))                         \
  X(34, SecGetPrincipalToRoleMapping, SEC_RC,                                                        \
    (SEC_Handle role_handle, SEC_PrincipalRoleData* mapping))                                        \
  X(35, SecDeletePrincipalToRoleMapping, SEC_RC,                                                     \
    (SEC_Handle role_handle, SEC_PrincipalRoleData* mapping))                                        \
  X(36, SecIdxPrincipalToRoleMapping, SEC_RC,                                                        \
    (SEC_Handle role_handle, SEC_PrincipalRoleDataList** out_list, RDB_MEM_HANDLE* out_heap))        \
  X(37, SecUpdatePrincipalToRoleMapping, SEC_RC,                                                     \
    (SEC_Handle role_handle, SEC_PrincipalRoleData* mapping))                                        \
  X(38, SecGetPrivilegeList, SEC_RC,                                                                 \
    (SEC_Handle role_handle, uint32_t* out_all, SEC_PrivList** out_list, RDB_MEM_HANDLE* out_heap))  \
  X(39, SecSetPrivilegeList, SEC_RC, (SEC_Handle role_handle, uint32_t all, SEC_PrivList* list))     \
  X(40, SecIdxRoleByPriv, SEC_RC,                                                                    \
    (SEC_Handle acd_handle, uint32_t privilege, SEC_RoleList** out_list, RDB_MEM_HANDLE* out_heap))  \
  X(42, SecGetFADS, SEC_RC, (SEC_Token token, SEC_FADSData* fads))                                   \
  X(43, SecDeleteFADS, SEC_RC, (SEC_Token token, SEC_FADSData* fads))                                \
  X(44, SecIdxFADS, SEC_RC,                                                                          \
    (SEC_Token token, const char16_t* prefix, SEC_FADSDataList** out_list, RDB_MEM_HANDLE* out_heap))\
  X(45, SecOpenFADS, SEC_RC, (SEC_Token token, SEC_FADSData* fads, SEC_Handle* out_handle))          \
  X(46, SecUpdateFADS, SEC_RC, (SEC_Handle fads_handle, SEC_FADSData* fads))                         \
  X(47, SecCreateFADSTable, SEC_RC, (SEC_Handle fads_handle, const char16_t* table, uint8_t option)) \
  X(48, SecRenameFADSTable, SEC_RC,                                                                  \
    (SEC_Handle fads_handle, const char16_t* old_name, const char16_t* new_name))                    \
  X(49, SecDeleteFADSTable, SEC_RC, (SEC_Handle fads_handle, const char16_t* table))                 \
  X(50, SecIdxFADSTable, SEC_RC,                                                                     \
    (SEC_Handle fads_handle, SEC_FADSTableDataList** out_list, RDB_MEM_HANDLE* out_heap))            \
  X(51, SecSetFADSTableACL, SEC_RC, (SEC_Handle fads_handle, const char16_t* table, uint8_t option)) \
  X(52, SecQueryFADSTableACL, SEC_RC,                                                                \
    (SEC_Handle fads_handle, const char16_t* table, uint8_t* out_kind))                              \
  X(53, SecOpenFADSTableACL, SEC_RC,                                                                 \
    (SEC_Handle fads_handle, const char16_t* table, SEC_Handle* out_handle))                         \
  X(54, SecSetFADSTableDefaultACL, SEC_RC, (SEC_Handle fads_handle, uint8_t option))                 \
  X(55, SecQueryFADSTableDefaultACL, SEC_RC, (SEC_Handle fads_handle, uint8_t* out_kind))            \
  X(56, SecOpenFADSTableDefaultACL, SEC_RC, (SEC_Handle fads_handle, SEC_Handle* out_handle))        \
  X(57, SecCreateFADSTableColumn, SEC_RC,                                                            \
    (SEC_Handle fads_handle, const char16_t* table, const char16_t* column, uint8_t option))         \
  X(58, SecRenameFADSTableColumn, SEC_RC,                                                            \
    (SEC_Handle fads_handle, const char16_t* table, const char16_t* old_name,                        \
     const char16_t* new_name))                                                                      \
  X(59, SecDeleteFADSTableColumn, SEC_RC,                                                            \
    (SEC_Handle fads_handle, const char16_t* table, const char16_t* column))                         \
  X(60, SecIdxFADSTableColumn, SEC_RC,                                                               \
    (SEC_Handle fads_handle, const char16_t* table, SEC_FADSColumnDataList** out_list,               \
     RDB_MEM_HANDLE* out_heap))                                                                      \
  X(61, SecSetFADSTableColumnACL, SEC_RC,                                                            \
    (SEC_Handle fads_handle, const char16_t* table, const char16_t* column, uint8_t option))         \
  X(62, SecQueryFADSTableColumnACL, SEC_RC,                                                          \
    (SEC_Handle fads_handle, const char16_t* table, const char16_t* column, uint8_t* out_kind))      \
  X(63, SecOpenFADSTableColumnACL, SEC_RC,                                                           \
    (SEC_Handle fads_handle, const char16_t* table, const char16_t* column, SEC_Handle* out_handle))  \
  X(64, SecSetFADSTableColumnDefaultACL, SEC_RC,                                                     \
    (SEC_Handle fads_handle, const char16_t* table, uint8_t option))                                 \
  X(65, SecQueryFADSTableColumnDefaultACL, SEC_RC,                                                   \
    (SEC_Handle fads_handle, const char16_t* table, uint8_t* out_kind))                              \
  X(66, SecOpenFADSTableColumnDefaultACL, SEC_RC,                                                    \
    (SEC_Handle fads_handle, const char16_t* table, SEC_Handle* out_handle))                         \
  X(67, SecExportFADS, SEC_RC,                                                                       \
    (SEC_Token token, SEC_FADSInfo* info, const char16_t* file_name, const char16_t* password))      \
  X(68, SecImportFADS, SEC_RC,                                                                       \
    (SEC_Token token, SEC_FADSInfo* info, const char16_t* file_name, const char16_t* password))      \
  X(69, SecGetFADSInfo, SEC_RC, (SEC_FADSInfo* info, const char16_t* file_name))                     \
  X(70, SecGetACL, SEC_RC, (SEC_Token token, SEC_ACLData* acl))                                      \
  X(71, SecDeleteACL, SEC_RC, (SEC_Token token, SEC_ACLData* acl))                                   \
  X(72, SecIdxACL, SEC_RC,                                                                           \
    (SEC_Token token, SEC_ACLData* filter, SEC_ACLDataList** out_list, RDB_MEM_HANDLE* out_heap))    \
  X(73, SecOpenACL, SEC_RC, (SEC_Token token, SEC_ACLData* acl, SEC_Handle* out_handle))             \
  X(74, SecUpdateACL, SEC_RC, (SEC_Handle acl_handle, SEC_ACLData* acl))                             \
  X(75, SecGetACLDefRoleAccessMask, SEC_RC, (SEC_Handle acl_handle, SEC_AccessMask* out_mask))       \
  X(76, SecSetACLDefRoleAccessMask, SEC_RC, (SEC_Handle acl_handle, SEC_AccessMask mask))            \
  X(77, SecGetACE, SEC_RC, (SEC_Handle acl_handle, SEC_ACEData* ace))                                \
  X(78, SecUpdateACE, SEC_RC, (SEC_Handle acl_handle, SEC_ACEData* ace))                             \
  X(79, SecDeleteACE, SEC_RC, (SEC_Handle acl_handle, SEC_ACEData* ace))                             \
  X(80, SecIdxACE, SEC_RC,                                                                           \
    (SEC_Handle acl_handle, SEC_ACEDataList** out_grants, SEC_ACEDataList** out_denials,             \
     RDB_MEM_HANDLE* out_heap))                                                                      \
  X(81, SecGenerateDirectoryKeys, SEC_RC, (uint32_t a, uint32_t b, void* c, uint32_t d))             \
  X(82, SecRecoverDirectoryKeys, SEC_RC, (uint32_t a, uint32_t b, void* c, uint32_t d))              \
  X(83, SecMoveDirectoryKey, SEC_RC, (uint32_t a, uint32_t b, uint32_t c, void* d))                  \
  X(84, SecQuerySymmetricKey, SEC_RC, (uint32_t a, uint32_t b, void* c, void* d))                    \
  X(85, SecSetSymmetricKey, SEC_RC, (uint32_t a, uint32_t b, void* c, void* d))                      \
  X(86, SecRecoverKeyUsingRSAPrivateKey, SEC_RC, (uint32_t a, uint32_t b, uint32_t c, void* d))
/* clang-format on */

/* Slot numbers: SEC_SLOT_SecGetState == 8, ... */
#define QX7SEC_DECLARE_SLOT(slot, name, ret, params) SEC_SLOT_##name = slot,
/* Each row expands to one enumerator carrying its explicit slot number. For example, X(8,
   SecGetState, ...) becomes SEC_SLOT_SecGetState = 8, with a trailing comma, so the expansion can
   be followed directly by SEC_SLOT_NULL = 41 to name the gap. Because every value is spelled out,
   the order of the rows does not change any number. Two rows with the same slot still compile,
   giving two enumerators with one value, so uniqueness has to be checked by eye. The row's return
   type and parameter list are ignored here. */
enum QX7SecSlot { QX7SEC_ENTRY_POINTS(QX7SEC_DECLARE_SLOT) SEC_SLOT_NULL = 41 };
#undef QX7SEC_DECLARE_SLOT

/* Entry-point types: SecGetStateFn, ... */
#define QX7SEC_DECLARE_TYPE(slot, name, ret, params) typedef ret(*name##Fn) params;
/* Each row becomes a function-pointer typedef named after its entry point. For example, X(13,
   SecCheckAccess, SEC_RC, (SEC_Token token, char type, ...)) becomes typedef SEC_RC
   (*SecCheckAccessFn)(SEC_Token token, char type, ...). The parameter list stays wrapped in its
   parentheses, so its commas do not split the macro argument, and it is pasted in unchanged as the
   declarator's parameter clause. A pointer read from slot N should be called only through the Fn
   type of the row with that N; calling through a type whose parameters differ is undefined in C.
   Slot 41 has no row, so it gets no type. */
QX7SEC_ENTRY_POINTS(QX7SEC_DECLARE_TYPE)
#undef QX7SEC_DECLARE_TYPE

#ifdef __cplusplus
}
#endif

#endif /* QX7SEC_FUNCTION_VECTOR_H_ */
