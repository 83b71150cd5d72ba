/* Caller-visible records and result chains.
 *
 * Every record opens with a 32-bit length that must equal the record's size. Records whose layout
 * is not yet part of this header are declared here so that entry-point types can name them. */
#ifndef QX7SEC_RECORDS_H_
#define QX7SEC_RECORDS_H_

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SEC_StateData SEC_StateData;
typedef struct SEC_ACDData SEC_ACDData;
typedef struct SEC_RoleData SEC_RoleData;
typedef struct SEC_PrincipalRoleData SEC_PrincipalRoleData;
typedef struct SEC_PrivList SEC_PrivList;
typedef struct SEC_ACLData SEC_ACLData;
typedef struct SEC_ACEData SEC_ACEData;
typedef struct SEC_GroupList SEC_GroupList;
typedef struct SEC_FADSData SEC_FADSData;
typedef struct SEC_FADSInfo SEC_FADSInfo;

typedef struct SEC_ACDList SEC_ACDList;
typedef struct SEC_RoleList SEC_RoleList;
typedef struct SEC_PrincipalRoleDataList SEC_PrincipalRoleDataList;
typedef struct SEC_ACLDataList SEC_ACLDataList;
typedef struct SEC_ACEDataList SEC_ACEDataList;
typedef struct SEC_FADSDataList SEC_FADSDataList;
typedef struct SEC_FADSTableDataList SEC_FADSTableDataList;
typedef struct SEC_FADSColumnDataList SEC_FADSColumnDataList;

#ifdef __cplusplus
}
#endif

#endif /* QX7SEC_RECORDS_H_ */
