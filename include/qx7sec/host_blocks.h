/* The blocks that the host and the component share: the host thread block, the host frame record,
 * the trace buffer, and the component's own process and thread blocks with their handle table.
 *
 * Offsets are fixed: the host and the component both read and write these fields, so every offset
 * that the two sides agree on is pinned by a static_assert. The host thread block belongs to one
 * thread; the process block is shared by every thread and changed only under the component gate. */
#ifndef QX7SEC_HOST_BLOCKS_H_
#define QX7SEC_HOST_BLOCKS_H_

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Trace flags word bits (per call, filled by host frame enter from the thread's word for
 * component 23). */
#define SEC_TRACE_ENTRY 0x00000001u        /* "STDE" entry point */
#define SEC_TRACE_EXIT 0x00000002u         /* report success too; "STDX" in file routines */
#define SEC_TRACE_DETAIL 0x00000010u       /* "SL05" detail lines */
#define SEC_TRACE_HANDLES 0x00000020u      /* "SL06" handle lines */
#define SEC_TRACE_PATTERNS 0x00000040u     /* "SL07" directory search patterns */
#define SEC_TRACE_SECURITY_OFF 0x20000000u /* access-mask queries refuse */
#define SEC_TRACE_NO_INTERNAL 0x40000000u  /* internal checks off when the state is loaded */
#define SEC_TRACE_DENIAL_SEEN 0x80000000u  /* a denial was already traced on this thread */

/* Capacity of the text in the thread's trace buffer, terminator included. */
#define QX7_TRACE_TEXT_CAPACITY 4096u

typedef struct QX7TraceBuffer {
  uint8_t reserved[32];
  uint64_t length;                    /* at 32 */
  char text[QX7_TRACE_TEXT_CAPACITY]; /* at 40 */
} QX7TraceBuffer;
static_assert(offsetof(QX7TraceBuffer, length) == 32, "trace buffer length");
static_assert(offsetof(QX7TraceBuffer, text) == 40, "trace buffer text");

/* The host's per-thread block. Bytes not named here are the host's own. */
typedef struct QX7HostThreadBlock {
  uint8_t host_private0[64];
  /* Error area: bytes 64..615, cleared at the start of every public operation. */
  uint8_t error_head[10];       /* 64 */
  uint16_t error_component;     /* 74 */
  uint16_t error_word;          /* 76 */
  uint8_t error_pad0[2];        /* 78 */
  int32_t error_code;           /* 80: the component's return code */
  int32_t error_host_code;      /* 84: return code of a failed host service */
  uint8_t error_pad1[272];      /* 88 */
  char error_resource[64];      /* 360: the resource whose set-up failed */
  char error_service[64];       /* 424: the failed host service */
  uint8_t error_tail[128];      /* 488..615 */
  uint8_t host_private1[20];    /* 616 */
  uint32_t trace_sending;       /* 636: bit 10 set while a trace line is sent */
  uint8_t host_private2[56];    /* 640 */
  void* digest_block;           /* 696: word at 88, bit 0: digest byte order */
  uint8_t host_private3[20];    /* 704 */
  uint32_t trace_flags[32];     /* 724: one word per component; 23 is at 816 */
  uint8_t host_private4[334];   /* 852 */
  int16_t file_host_result;     /* 1186 */
  uint8_t host_private5[28];    /* 1188 */
  int32_t file_position;        /* 1216 */
  uint8_t host_private6[4];     /* 1220 */
  const char* file_function;    /* 1224 */
  char file_message[512];       /* 1232 */
  uint8_t host_private7[104];   /* 1744 */
  QX7TraceBuffer* trace_buffer; /* 1848 */
  uint8_t host_private8[16];    /* 1856 */
  void* directory_connection;   /* 1872 */
  uint8_t host_private9[144];   /* 1880 */
  void* component_thread_block; /* 2024: this component's CMPThreadBlock */
  uint8_t host_private10[16];   /* 2032 */
} QX7HostThreadBlock;

#define QX7_ERROR_AREA_OFFSET 64u
#define QX7_ERROR_AREA_SIZE 552u

static_assert(sizeof(QX7HostThreadBlock) == 2048, "host thread block size");
static_assert(offsetof(QX7HostThreadBlock, error_head) == 64, "error area");
static_assert(offsetof(QX7HostThreadBlock, error_component) == 74, "error component");
static_assert(offsetof(QX7HostThreadBlock, error_word) == 76, "error word");
static_assert(offsetof(QX7HostThreadBlock, error_code) == 80, "error code");
static_assert(offsetof(QX7HostThreadBlock, error_host_code) == 84, "error host code");
static_assert(offsetof(QX7HostThreadBlock, error_resource) == 360, "error resource");
static_assert(offsetof(QX7HostThreadBlock, error_service) == 424, "error service");
static_assert(offsetof(QX7HostThreadBlock, host_private1) == 616, "error area end");
static_assert(offsetof(QX7HostThreadBlock, trace_sending) == 636, "trace sending word");
static_assert(offsetof(QX7HostThreadBlock, digest_block) == 696, "digest block");
static_assert(offsetof(QX7HostThreadBlock, trace_flags) == 724, "trace flag words");
static_assert(offsetof(QX7HostThreadBlock, trace_flags) + 4 * 23 == 816, "component 23 word");
static_assert(offsetof(QX7HostThreadBlock, file_host_result) == 1186, "file host result");
static_assert(offsetof(QX7HostThreadBlock, file_position) == 1216, "file position");
static_assert(offsetof(QX7HostThreadBlock, file_function) == 1224, "file function");
static_assert(offsetof(QX7HostThreadBlock, file_message) == 1232, "file message");
static_assert(offsetof(QX7HostThreadBlock, trace_buffer) == 1848, "trace buffer");
static_assert(offsetof(QX7HostThreadBlock, directory_connection) == 1872, "directory connection");
static_assert(offsetof(QX7HostThreadBlock, component_thread_block) == 2024, "component slot");

/* The host frame record: on the operation's stack, owned by the host's frame services. */
#define QX7_FRAME_IN_GUARDED_SECTION 0x02u

typedef struct QX7FrameRecord {
  void* host_link;                  /* 0 */
  QX7HostThreadBlock* thread_block; /* 8 */
  void* guarded_link;               /* 16 */
  void* host_private0;              /* 24 */
  uint32_t trace_flags;             /* 32 */
  int16_t result;                   /* 36 */
  uint8_t pad0[2];                  /* 38 */
  uint8_t flags;                    /* 40 */
  uint8_t pad1[15];                 /* 41 */
  const char* operation;            /* 56 */
  uint8_t exception_area[64];       /* 64 */
} QX7FrameRecord;

static_assert(offsetof(QX7FrameRecord, thread_block) == 8, "frame thread block");
static_assert(offsetof(QX7FrameRecord, guarded_link) == 16, "frame guarded link");
static_assert(offsetof(QX7FrameRecord, trace_flags) == 32, "frame trace flags");
static_assert(offsetof(QX7FrameRecord, result) == 36, "frame result");
static_assert(offsetof(QX7FrameRecord, flags) == 40, "frame flags");
static_assert(offsetof(QX7FrameRecord, operation) == 56, "frame operation");

/* The 32-byte header that opens the component's blocks. */
typedef struct QX7BlockHeader {
  uint32_t length; /* 0 */
  char marker;     /* 4: '>' */
  char name[23];   /* 5: "QRX_" + block name padded with blanks to 19; no terminator */
  uint16_t zero;   /* 28 */
  uint16_t kind;   /* 30: 1 process, 2 thread */
} QX7BlockHeader;
static_assert(sizeof(QX7BlockHeader) == 32, "block header size");
static_assert(offsetof(QX7BlockHeader, marker) == 4, "block marker");
static_assert(offsetof(QX7BlockHeader, name) == 5, "block name");
static_assert(offsetof(QX7BlockHeader, zero) == 28, "block zero");
static_assert(offsetof(QX7BlockHeader, kind) == 30, "block kind");

#define QX7_BLOCK_PROCESS 1u
#define QX7_BLOCK_THREAD 2u

/* An opaque host heap (also a return heap, RDB_MEM_HANDLE). */
typedef struct QX7HeapImpl* QX7Heap;
typedef QX7Heap RDB_MEM_HANDLE;

/* One entry of the handle table. The first 32 bits read little-endian are the handle value:
 * kind in bits 0..7, sequence in 8..15, index in 16..31. */
typedef struct SECHandleEntry {
  uint8_t kind;     /* 0: free */
  uint8_t sequence; /* incremented on every allocation, kept when freed */
  uint16_t index;   /* the entry's own position */
  int16_t parent;   /* entry the handle was opened under, -1 for none */
  uint16_t pad;
  void* data;   /* the kind's handle data */
  QX7Heap heap; /* the heap that holds the handle's data */
} SECHandleEntry;
static_assert(sizeof(SECHandleEntry) == 24, "handle entry size");

/* Header of a component list: first node, last node, count. */
typedef struct QX7ListHeader {
  void* first;
  void* last;
  uint32_t count;
} QX7ListHeader;

#define SEC_HANDLE_TABLE_SIZE 32
#define SEC_OWNER_CHARS 276 /* characters of the default ACD owner kept in the state */
#define SEC_STATE_DIGITS 16 /* two values as 8 upper-case hexadecimal digits each */

typedef struct SECProcessBlock {
  QX7BlockHeader header;                         /* 0 */
  uint8_t flags;                                 /* 32 */
  SECHandleEntry handles[SEC_HANDLE_TABLE_SIZE]; /* 40 */
  uint32_t gate;                                 /* 808 */
  QX7Heap heap;                                  /* 816 */
  char16_t state[4];                             /* 824: 0, '*', '+', '-' */
  char16_t state_digits[SEC_STATE_DIGITS + 1];   /* 832 */
  char16_t owner[SEC_OWNER_CHARS + 1];           /* 866 */
  uint32_t internal_checks;                      /* 1420 */
  QX7ListHeader acd_names;                       /* 1424: ACD name map cache */
  const void* state_loader;                      /* 1448: thread block loading the state */
  /* Following other writers of the directory: the caches above are dropped when its change
   * stamp moves, and the tokens' caches with them (they belong to one cache epoch). */
  uint64_t directory_stamp; /* 1456: the change stamp last seen */
  uint64_t cache_epoch;     /* 1464: raised at every such drop */
  uint8_t reserved[328];    /* 1472 */
} SECProcessBlock;
static_assert(sizeof(SECProcessBlock) == 1800, "process block size");
static_assert(offsetof(SECProcessBlock, flags) == 32, "process block flags");
static_assert(offsetof(SECProcessBlock, state_digits) == offsetof(SECProcessBlock, state) + 8,
              "state digits follow the state characters");
static_assert(offsetof(SECProcessBlock, acd_names) == 1424, "ACD name map");
static_assert(offsetof(SECProcessBlock, state_loader) == 1448, "the component's part of the tail");

typedef struct CMPThreadBlock {
  QX7BlockHeader header; /* 0 */
  int32_t gate_nesting;  /* 32 */
} CMPThreadBlock;
static_assert(sizeof(CMPThreadBlock) == 36, "thread block size");
static_assert(offsetof(CMPThreadBlock, gate_nesting) == 32, "gate nesting count");

#ifdef __cplusplus
}
#endif

#endif /* QX7SEC_HOST_BLOCKS_H_ */
