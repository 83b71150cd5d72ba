/* The directory service (host vector 6): request blocks for directory objects and directory
 * security records, the service slots, and the result codes the component tells apart.
 *
 * Blocks are zero-filled by the caller before use. Texts that a get or index call hands back
 * (data, chains) lie in the return heap that the call hands out; the caller releases it. */
#ifndef QX7SEC_DIRECTORY_H_
#define QX7SEC_DIRECTORY_H_

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#include "qx7sec/host_blocks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define DSS_OK 0
#define DSS_NOT_FOUND 6001
#define DSS_EXISTS 6002
#define DSS_BUSY_FIRST 7603  /* 7603..7605: transient, repeat the identical call */
#define DSS_BUSY_LAST 7605
#define DSS_STALE 6003       /* expected updated-by/timestamp no longer match the stored record */

/* Directory object: 736 bytes. */
typedef struct DSSObjectBlock {
  char16_t prefix[9];          /* 0 */
  char16_t name[13];           /* 18 */
  char type;                   /* 44 */
  char zero;                   /* 45 */
  char16_t description[41];    /* 46 */
  char16_t updated_by[288];    /* 128 */
  char timestamp[20];          /* 704 */
  uint32_t data_length;        /* 724: characters */
  char16_t* data;              /* 728 */
} DSSObjectBlock;
static_assert(sizeof(DSSObjectBlock) == 736, "object block size");
static_assert(offsetof(DSSObjectBlock, name) == 18, "object name");
static_assert(offsetof(DSSObjectBlock, type) == 44, "object type");
static_assert(offsetof(DSSObjectBlock, description) == 46, "object description");
static_assert(offsetof(DSSObjectBlock, updated_by) == 128, "object updated by");
static_assert(offsetof(DSSObjectBlock, timestamp) == 704, "object timestamp");
static_assert(offsetof(DSSObjectBlock, data_length) == 724, "object data length");
static_assert(offsetof(DSSObjectBlock, data) == 728, "object data");

typedef struct DSSObjectElement {
  struct DSSObjectElement* next;
  DSSObjectBlock object;
} DSSObjectElement;

/* Directory security record: 1736 bytes. */
typedef struct DSSSecurityBlock {
  char16_t prefix[37];         /* 0 */
  char16_t name[65];           /* 74 */
  char16_t acd_id[65];         /* 204 */
  char16_t key4[65];           /* 334: the component writes "*" */
  char type;                   /* 464 */
  char zero;                   /* 465 */
  char16_t description[41];    /* 466 */
  char16_t updated_by[288];    /* 548 */
  char timestamp[20];          /* 1124 */
  uint32_t data_length;        /* 1144: bytes */
  uint32_t zero2;              /* 1148 */
  char* data;                  /* 1152 */
  char16_t owner_domain[31];   /* 1160 */
  char16_t owner_user[257];    /* 1222 */
} DSSSecurityBlock;
static_assert(sizeof(DSSSecurityBlock) == 1736, "security block size");
static_assert(offsetof(DSSSecurityBlock, name) == 74, "security name");
static_assert(offsetof(DSSSecurityBlock, acd_id) == 204, "security ACD identifier");
static_assert(offsetof(DSSSecurityBlock, key4) == 334, "security fourth key");
static_assert(offsetof(DSSSecurityBlock, type) == 464, "security type");
static_assert(offsetof(DSSSecurityBlock, description) == 466, "security description");
static_assert(offsetof(DSSSecurityBlock, updated_by) == 548, "security updated by");
static_assert(offsetof(DSSSecurityBlock, timestamp) == 1124, "security timestamp");
static_assert(offsetof(DSSSecurityBlock, data_length) == 1144, "security data length");
static_assert(offsetof(DSSSecurityBlock, data) == 1152, "security data");
static_assert(offsetof(DSSSecurityBlock, owner_domain) == 1160, "security owner domain");
static_assert(offsetof(DSSSecurityBlock, owner_user) == 1222, "security owner user");

typedef struct DSSSecurityElement {
  struct DSSSecurityElement* next;
  DSSSecurityBlock record;
} DSSSecurityElement;

/* One key set of a security delete: patterns for prefix, name and ACD identifier, and a type. */
typedef struct DSSKeySet {
  const char16_t* prefix;
  const char16_t* name;
  const char16_t* acd_id;
  char type;
} DSSKeySet;

/* Directory slots (host vector 6). */
#define DSS_SLOT_CRE_OBJ 34
#define DSS_SLOT_UPD_OBJ 35
#define DSS_SLOT_DEL_OBJ 36
#define DSS_SLOT_GET_OBJ 37
#define DSS_SLOT_IDX_OBJ 38
#define DSS_SLOT_CRE_SEC 89
#define DSS_SLOT_UPD_SEC 90
#define DSS_SLOT_DEL_SEC 91
#define DSS_SLOT_GET_SEC 92
#define DSS_SLOT_IDX_SEC 93

typedef int32_t (*DSS_CreObjFn)(DSSObjectBlock* object);
typedef int32_t (*DSS_UpdObjFn)(DSSObjectBlock* object, const char16_t* expected_updated_by,
                                const char* expected_timestamp);
typedef int32_t (*DSS_DelObjFn)(const char16_t* prefix, const char16_t* name, char type,
                                const char16_t* expected_updated_by, const char* expected_timestamp);
typedef int32_t (*DSS_GetObjFn)(DSSObjectBlock* object, RDB_MEM_HANDLE* out_heap);
typedef int32_t (*DSS_IdxObjFn)(const char16_t* prefix_pattern, const char16_t* name_pattern, char type,
                                uint32_t zero, DSSObjectElement** out_chain, RDB_MEM_HANDLE* out_heap);
typedef int32_t (*DSS_CreSecFn)(DSSSecurityBlock* record);
typedef int32_t (*DSS_UpdSecFn)(DSSSecurityBlock* record, const char16_t* expected_updated_by,
                                const char* expected_timestamp);
typedef int32_t (*DSS_DelSecFn)(const DSSKeySet* key_sets, uint32_t count,
                                const char16_t* expected_updated_by, const char* expected_timestamp);
typedef int32_t (*DSS_GetSecFn)(DSSSecurityBlock* record, RDB_MEM_HANDLE* out_heap);
typedef int32_t (*DSS_IdxSecFn)(const char16_t* prefix_pattern, const char16_t* name_pattern,
                                const char16_t* acd_id_pattern, const char16_t* key4_pattern, char type,
                                const char16_t* reserved1, const char16_t* reserved2,
                                DSSSecurityElement** out_chain, RDB_MEM_HANDLE* out_heap);

/* The record that the thread block's directory connection (offset 1872) points to: at 32 a
 * pointer to the session record, whose word at 56 is non-zero while the session is open. */
typedef struct QX7DirectorySession {
  uint8_t host_private[56];
  uint32_t open;     /* 56 */
  uint32_t pad;
} QX7DirectorySession;
static_assert(offsetof(QX7DirectorySession, open) == 56, "directory session open word");

typedef struct QX7DirectoryConnection {
  uint8_t host_private[32];
  QX7DirectorySession* session; /* 32 */
} QX7DirectoryConnection;
static_assert(offsetof(QX7DirectoryConnection, session) == 32, "directory session pointer");

#ifdef __cplusplus
}
#endif

#endif /* QX7SEC_DIRECTORY_H_ */
