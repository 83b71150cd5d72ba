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
#define DSS_BUSY_FIRST 7603 /* 7603..7605: transient, repeat the identical call */
#define DSS_BUSY_LAST 7605
#define DSS_STALE 6003 /* expected generation or updated-by/timestamp no longer match the stored record */

/* Directory object: 736 bytes. */
typedef struct DSSObjectBlock {
  char16_t prefix[9];       /* 0 */
  char16_t name[13];        /* 18 */
  char type;                /* 44 */
  char zero;                /* 45 */
  char16_t description[41]; /* 46 */
  char16_t updated_by[288]; /* 128 */
  char timestamp[20];       /* 704 */
  uint32_t data_length;     /* 724: characters */
  char16_t* data;           /* 728 */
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
  char16_t prefix[37];       /* 0 */
  char16_t name[65];         /* 74 */
  char16_t acd_id[65];       /* 204 */
  char16_t key4[65];         /* 334: the component writes "*" */
  char type;                 /* 464 */
  char zero;                 /* 465 */
  char16_t description[41];  /* 466 */
  char16_t updated_by[288];  /* 548 */
  char timestamp[20];        /* 1124 */
  uint32_t data_length;      /* 1144: bytes */
  uint32_t zero2;            /* 1148 */
  char* data;                /* 1152 */
  char16_t owner_domain[31]; /* 1160 */
  char16_t owner_user[257];  /* 1222 */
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

/* Writes fill in the block's timestamp (the real local time of the write, whole seconds) and,
 * when the block's is empty, its updated-by. An update or delete may pass the updated-by and
 * timestamp it read: a record rewritten since fails with DSS_STALE. That check tells versions apart
 * only to the second; two writes within one second by the same updated-by look alike to it. The
 * generation of DSS_Apply tells every version apart. */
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

/* Several reads and writes of objects and security records in one transaction (slot 94).
 *
 * Every record carries a generation: a number that the directory gives a record each time it is
 * written (created, put or updated, by this call or by any of the single-record calls), larger
 * than every generation it gave before in that directory, also across deletes; never 0. So a
 * generation never repeats for a key, even when the record is deleted and created again within
 * one second, and a writer that passes the generation it read can never overwrite a newer record.
 * Timestamps stay the real time of the write.
 *
 * The operations run in order inside one transaction; each sees what the ones before it did. The
 * first that fails ends the call: nothing of the call is changed (no record, no block, no
 * generation; only *out_failed), *out_failed is its index and its code is returned. A failure of
 * the call as a whole (a transient code before any operation ran, the commit, memory for the gets'
 * data) sets *out_failed to `count`. On success every operation is done, its results are in its
 * block and `generation`, and *out_failed is `count`.
 *
 * Bad arguments give 6011 and change nothing: a null `operations`, `out_failed` or `out_heap`, a
 * count of 0 or more than 16 (*out_failed is `count`), and, with *out_failed its index, an
 * operation with an unknown action or kind, ABSENT of kind 'O', a null block for its kind (ABSENT
 * needs none), a text field without its terminator, a pattern longer than 512 characters, or a
 * CREATE or PUT with a data length but no data.
 *
 * The actions:
 *   GET     fills the block from the record with the block's exact key, as DSS_GetObj and
 *           DSS_GetSec do (a security record's ACD identifier, unless empty or "%", must match);
 *           6001 when missing.
 *   CREATE  stores the block as DSS_CreObj and DSS_CreSec do; 6002 when its key is taken.
 *   PUT     stores the block, replacing a record of the same key if there is one: the record is
 *           then exactly the block (a null data pointer stores empty data).
 *   UPDATE  rewrites the record of the block's key as DSS_UpdObj does (a null data pointer keeps
 *           the stored data); 6001 when missing, 6003 when stale.
 *   DELETE  removes the record of the block's exact key (type, prefix and name taken literally;
 *           the ACD identifier is not part of the key); 6001 when missing, 6003 when stale.
 *   ABSENT  security records only: 6002 when any record matches the key set `absent`. */
#define DSS_OP_GET 1
#define DSS_OP_CREATE 2
#define DSS_OP_PUT 3
#define DSS_OP_UPDATE 4
#define DSS_OP_DELETE 5
#define DSS_OP_ABSENT 6

#define DSS_KIND_OBJECT 'O'
#define DSS_KIND_SECURITY 'S'

typedef struct DSSOperation {
  uint32_t action; /* 0: DSS_OP_* */
  char kind;       /* 4: DSS_KIND_OBJECT or DSS_KIND_SECURITY */
  /* 8, 16: the block of the kind ('O': object, 'S': record): keys in, and for writes the record
   * as DSS_CreObj/DSS_UpdObj take it; out, what the action hands back. */
  DSSObjectBlock* object;
  DSSSecurityBlock* record;
  DSSKeySet absent; /* 24: DSS_OP_ABSENT: patterns as a security delete takes them; type '%': any */
  /* 56. In, update and delete: the generation the writer read; a record that now has another one
   * fails with 6003 (0: no generation check). Ignored by the other actions. Out: the record's
   * generation after a get or a write, the removed record's after a delete; ABSENT leaves it. */
  uint64_t generation;
  /* 64, 72. In, update and delete: the updated-by and timestamp read earlier, checked as
   * DSS_UpdObj checks them (null or empty timestamp: no check). Ignored by the other actions. */
  const char16_t* expected_updated_by;
  const char* expected_timestamp;
} DSSOperation;
static_assert(sizeof(DSSKeySet) == 32, "key set size");
static_assert(sizeof(DSSOperation) == 80, "operation size");
static_assert(offsetof(DSSOperation, kind) == 4, "operation kind");
static_assert(offsetof(DSSOperation, object) == 8, "operation object");
static_assert(offsetof(DSSOperation, record) == 16, "operation record");
static_assert(offsetof(DSSOperation, absent) == 24, "operation absent");
static_assert(offsetof(DSSOperation, generation) == 56, "operation generation");
static_assert(offsetof(DSSOperation, expected_updated_by) == 64, "operation expected updated-by");
static_assert(offsetof(DSSOperation, expected_timestamp) == 72, "operation expected timestamp");

#define DSS_SLOT_APPLY 94
/* Gets hand their data out in one return heap, *out_heap (null when the call fails or holds no
 * get); the caller releases it. At most 16 operations. *out_failed and *out_heap are set on every
 * return when the pointers are not null. */
typedef int32_t (*DSS_ApplyFn)(DSSOperation* operations, uint32_t count, uint32_t* out_failed,
                               RDB_MEM_HANDLE* out_heap);

/* A number that changes whenever any process (or any connection of this process) commits a write
 * to the directory (slot 95). Reading it costs no more than a memory load, so the component asks
 * for it on every call and drops its process-wide caches (the security state, the ACD name map)
 * when it moved. Compare it for equality only. A caller that reads the stamp and then reads the
 * directory sees every write whose change the stamp already showed; so read the stamp first and
 * keep it with what was read. Never fails: a host that cannot tell returns a new value on every
 * call. */
#define DSS_SLOT_CHANGE_STAMP 95
typedef uint64_t (*DSS_ChangeStampFn)(void);

/* The record that the thread block's directory connection (offset 1872) points to: at 32 a
 * pointer to the session record, whose word at 56 is non-zero while the session is open. */
typedef struct QX7DirectorySession {
  uint8_t host_private[56];
  uint32_t open; /* 56 */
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
