/* Caller-visible records and result chains.
 *
 * Every record opens with a 32-bit length that must equal the record's size. Records whose layout
 * is not yet part of this header are declared here so that entry-point types can name them.
 * The layouts follow natural C alignment on x86-64. */
#ifndef QX7SEC_RECORDS_H_
#define QX7SEC_RECORDS_H_

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SEC_FADSData SEC_FADSData;
typedef struct SEC_FADSInfo SEC_FADSInfo;
typedef struct SEC_FADSDataList SEC_FADSDataList;
typedef struct SEC_FADSTableDataList SEC_FADSTableDataList;
typedef struct SEC_FADSColumnDataList SEC_FADSColumnDataList;

/* The security state. */
typedef struct SEC_StateData {
  uint32_t Length;      /* 596 */
  uint32_t Initialized; /* output: 1 once security has been initialized */
  uint32_t Switch1;     /* access security */
  uint32_t Switch2;     /* privilege security */
  uint32_t Switch3;     /* third access switch */
  uint32_t Switch4;     /* kept and reported only */
  uint32_t Value1;
  uint32_t Value2;
  char16_t Owner[282]; /* owner of the default ACD */
} SEC_StateData;
static_assert(sizeof(SEC_StateData) == 596, "SEC_StateData");
static_assert(offsetof(SEC_StateData, Owner) == 32, "SEC_StateData.Owner");

/* One access control definition. */
typedef struct SEC_ACDData {
  uint32_t Length; /* 684 */
  char16_t Name[31];
  char16_t Description[41];
  char16_t UpdatedBy[257];
  char UpdateTimestamp[20];
  uint8_t Action; /* set by update: 1 created, 2 updated */
} SEC_ACDData;
static_assert(sizeof(SEC_ACDData) == 684, "SEC_ACDData");
static_assert(offsetof(SEC_ACDData, UpdateTimestamp) == 662, "SEC_ACDData.UpdateTimestamp");

typedef struct SEC_ACDList {
  struct SEC_ACDList* Next;
  SEC_ACDData Data;
} SEC_ACDList;
static_assert(sizeof(SEC_ACDList) == 696, "SEC_ACDList element");

/* One role of an ACD. */
typedef struct SEC_RoleData {
  uint32_t Length; /* 744 */
  char16_t Name[31];
  char16_t ACDName[31]; /* output */
  char16_t Description[41];
  char16_t UpdatedBy[257];
  char UpdateTimestamp[20];
} SEC_RoleData;
static_assert(sizeof(SEC_RoleData) == 744, "SEC_RoleData");

typedef struct SEC_RoleList {
  struct SEC_RoleList* Next;
  SEC_RoleData Data;
} SEC_RoleList;
static_assert(sizeof(SEC_RoleList) == 752, "SEC_RoleList element");

/* A principal or group mapped to a role. */
typedef struct SEC_PrincipalRoleData {
  uint32_t Length; /* 1736 */
  char16_t Name[277];
  char16_t RoleName[31];  /* output */
  char16_t ACDName[31];   /* output */
  uint32_t PrincipalFlag; /* non-zero: a principal; 0: a group */
  char16_t Description[256];
  char16_t UpdatedBy[257];
  char UpdateTimestamp[20];
} SEC_PrincipalRoleData;
static_assert(sizeof(SEC_PrincipalRoleData) == 1736, "SEC_PrincipalRoleData");
static_assert(offsetof(SEC_PrincipalRoleData, PrincipalFlag) == 684, "SEC_PrincipalRoleData.PrincipalFlag");

typedef struct SEC_PrincipalRoleDataList {
  struct SEC_PrincipalRoleDataList* Next;
  SEC_PrincipalRoleData Data;
} SEC_PrincipalRoleDataList;
static_assert(sizeof(SEC_PrincipalRoleDataList) == 1744, "SEC_PrincipalRoleDataList element");

/* A role's privileges: Count entries from offset 8. */
#define SEC_PRIV_GRANTED 2u
#define SEC_PRIV_DENIED 1u
typedef struct SEC_PrivEntry {
  uint32_t PrivilegeId;   /* 1..256 */
  uint32_t PrivilegeKind; /* SEC_PRIV_GRANTED or SEC_PRIV_DENIED */
} SEC_PrivEntry;
typedef struct SEC_PrivList {
  uint32_t Count;
  uint32_t Reserved;
  SEC_PrivEntry Entries[1]; /* Count entries */
} SEC_PrivList;
static_assert(offsetof(SEC_PrivList, Entries) == 8, "SEC_PrivList entries");

/* One ACL. */
typedef struct SEC_ACLData {
  uint32_t Length; /* 1812 */
  char ObjectType;
  char16_t Prefix[13];
  char16_t Name[272];
  char16_t ACDName[31];
  char16_t Description[41];
  char16_t UpdatedBy[257];
  char UpdateTimestamp[20];
  char16_t Owner[277];
  uint8_t Action; /* set by update: 1 created, 2 updated */
} SEC_ACLData;
static_assert(sizeof(SEC_ACLData) == 1812, "SEC_ACLData");
static_assert(offsetof(SEC_ACLData, Prefix) == 6, "SEC_ACLData.Prefix");
static_assert(offsetof(SEC_ACLData, Owner) == 1254, "SEC_ACLData.Owner");

typedef struct SEC_ACLDataList {
  struct SEC_ACLDataList* Next;
  SEC_ACLData Data;
} SEC_ACLDataList;

/* One access control entry. */
#define SEC_ACE_GRANT 1
#define SEC_ACE_DENY 2
typedef struct SEC_ACEData {
  uint32_t Length; /* 72 */
  uint32_t Mask;
  uint8_t Type; /* SEC_ACE_GRANT or SEC_ACE_DENY */
  char16_t Role[31];
} SEC_ACEData;
static_assert(sizeof(SEC_ACEData) == 72, "SEC_ACEData");
static_assert(offsetof(SEC_ACEData, Role) == 10, "SEC_ACEData.Role");

typedef struct SEC_ACEDataList {
  struct SEC_ACEDataList* Next;
  SEC_ACEData Data;
} SEC_ACEDataList;

/* A caller-built chain of group names. */
typedef struct SEC_GroupList {
  int32_t Length; /* 24 */
  struct SEC_GroupList* Next;
  const char16_t* GroupName;
} SEC_GroupList;
static_assert(sizeof(SEC_GroupList) == 24, "SEC_GroupList");

/* One FADS (file access definition), as its directory object describes it. */
typedef struct SEC_FADSData {
  uint32_t Length; /* 664 */
  char16_t Prefix[9];
  char16_t Name[13];
  char16_t Description[41];
  char16_t UpdatedBy[257];
  char UpdateTimestamp[20];
} SEC_FADSData;
static_assert(sizeof(SEC_FADSData) == 664, "SEC_FADSData");
static_assert(offsetof(SEC_FADSData, Prefix) == 4, "SEC_FADSData.Prefix");
static_assert(offsetof(SEC_FADSData, Name) == 22, "SEC_FADSData.Name");
static_assert(offsetof(SEC_FADSData, Description) == 48, "SEC_FADSData.Description");
static_assert(offsetof(SEC_FADSData, UpdatedBy) == 130, "SEC_FADSData.UpdatedBy");
static_assert(offsetof(SEC_FADSData, UpdateTimestamp) == 644, "SEC_FADSData.UpdateTimestamp");

struct SEC_FADSDataList {
  struct SEC_FADSDataList* Next;
  SEC_FADSData Data;
};
static_assert(sizeof(SEC_FADSDataList) == 672, "SEC_FADSDataList element");

/* One table of an open FADS, as SecIdxFADSTable lists it. */
struct SEC_FADSTableDataList {
  struct SEC_FADSTableDataList* Next;
  uint32_t Length; /* 72 */
  char16_t TableName[210];
};
static_assert(sizeof(SEC_FADSTableDataList) == 432, "SEC_FADSTableDataList element");
static_assert(offsetof(SEC_FADSTableDataList, Length) == 8, "SEC_FADSTableDataList.Length");
static_assert(offsetof(SEC_FADSTableDataList, TableName) == 12, "SEC_FADSTableDataList.TableName");

/* One column of a FADS table, as SecIdxFADSTableColumn lists it. */
struct SEC_FADSColumnDataList {
  struct SEC_FADSColumnDataList* Next;
  uint32_t Length; /* 40 */
  char16_t ColumnName[130];
};
static_assert(sizeof(SEC_FADSColumnDataList) == 272, "SEC_FADSColumnDataList element");
static_assert(offsetof(SEC_FADSColumnDataList, Length) == 8, "SEC_FADSColumnDataList.Length");
static_assert(offsetof(SEC_FADSColumnDataList, ColumnName) == 12, "SEC_FADSColumnDataList.ColumnName");

/* What a FADS archive records: the descriptor of export, import and info. */
struct SEC_FADSInfo {
  uint32_t Length;          /* 1104 */
  char16_t SourceFile[251]; /* the file name recorded in the archive, up to 250 characters */
  char16_t Server[256];     /* the server recorded in the archive, up to 255 characters */
  char16_t FADSName[22];    /* PREFIX.NAME, up to 21 characters */
  char GUID[39];            /* 38 characters and a terminator */
};
static_assert(sizeof(SEC_FADSInfo) == 1104, "SEC_FADSInfo");
static_assert(offsetof(SEC_FADSInfo, SourceFile) == 4, "SEC_FADSInfo.SourceFile");
static_assert(offsetof(SEC_FADSInfo, Server) == 506, "SEC_FADSInfo.Server");
static_assert(offsetof(SEC_FADSInfo, FADSName) == 1018, "SEC_FADSInfo.FADSName");
static_assert(offsetof(SEC_FADSInfo, GUID) == 1062, "SEC_FADSInfo.GUID");

#ifdef __cplusplus
}
#endif

#endif /* QX7SEC_RECORDS_H_ */
