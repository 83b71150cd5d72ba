/* The host service vectors: which vector, which slot, and the type of each service the component
 * calls.
 *
 * A vector is an array of pointer-sized slots. The host fills them before it binds the component;
 * the component reads them through the pointers it stored at bind time and never writes them,
 * except for slots 4..86 of its own function vector (vector 23). Unless a service says otherwise
 * it returns 0 on success and a non-zero host code on failure. */
#ifndef QX7SEC_HOST_SERVICES_H_
#define QX7SEC_HOST_SERVICES_H_

#include <stdarg.h>
#include <stdint.h>
#include <uchar.h>

#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/portable.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* QX7Slot;
typedef QX7Slot* QX7Vector;

#define QX7_HOST_VECTOR_COUNT 32
#define QX7_SECONDARY_VECTOR_COUNT 48

/* Entries of the first bind table. */
#define QX7_VEC_ENV 0
#define QX7_VEC_TRACE 1
#define QX7_VEC_EXCEPTION 2
#define QX7_VEC_MEMORY 3
#define QX7_VEC_RETURN_HEAP 4
#define QX7_VEC_DIRECTORY 6
#define QX7_VEC_COMPONENT 23

/* Sizes of the host-owned vectors (one more than the highest slot in use). */
#define QX7_ENV_SLOTS 348
#define QX7_TRACE_SLOTS 17
#define QX7_EXCEPTION_SLOTS 13
#define QX7_MEMORY_SLOTS 43
#define QX7_RETURN_HEAP_SLOTS 76
#define QX7_DIRECTORY_SLOTS 96
#define QX7_COMPONENT_SLOTS 87

/* ---- Environment services (vector 0). ---- */
#define ENV_SLOT_PROCESS_BLOCK_FETCH 7
#define ENV_SLOT_PROCESS_BLOCK_REGISTER 8
#define ENV_SLOT_CREATE_GATE 27
#define ENV_SLOT_DESTROY_GATE 28
#define ENV_SLOT_CLOSE_GATE 29
#define ENV_SLOT_OPEN_GATE 30
#define ENV_SLOT_BLOCK_ACQUIRE 48
#define ENV_SLOT_BLOCK_RELEASE 49
#define ENV_SLOT_CLOSE_FILE 52
#define ENV_SLOT_READ_FILE 53
#define ENV_SLOT_WRITE_FILE 54
#define ENV_SLOT_CURRENT_THREAD_BLOCK 70
#define ENV_SLOT_SET_FILE_PTR 132
#define ENV_SLOT_REGISTER_ERRORS 133
#define ENV_SLOT_FRAME_ENTER 148
#define ENV_SLOT_FRAME_EXIT 149
#define ENV_SLOT_REPORT 150
#define ENV_SLOT_FORMAT 151
#define ENV_SLOT_INTERNAL_FRAME_ENTER 158
#define ENV_SLOT_CREATE_TMP_FILE 197
#define ENV_SLOT_DISCARD_FILE 198
#define ENV_SLOT_COMPARE_STRUCT_ID 216
#define ENV_SLOT_COMPARE_WIDE 218
#define ENV_SLOT_WIDE_FORMAT 291
#define ENV_SLOT_CHAR_TO_WCHAR 344
#define ENV_SLOT_CHAR_TO_WCHAR_LEN 345
#define ENV_SLOT_WCHAR_TO_CHAR 346
#define ENV_SLOT_WCHAR_TO_CHAR_LEN 347

/* Code pages of the conversion services. */
#define QX7_CODE_PAGE_DEFAULT 0u /* Latin-1: one byte per character, documented in docs/ */
#define QX7_CODE_PAGE_UTF8 65001u
#define QX7_CONVERT_OPTION 42u

typedef int32_t (*ENV_ProcessBlockFetchFn)(int32_t zero, uint16_t component, void** out_block);
typedef int32_t (*ENV_ProcessBlockRegisterFn)(int32_t zero, uint16_t component, void* block);
typedef int32_t (*ENV_CreateGateFn)(uint32_t* out_gate);
typedef int32_t (*ENV_GateFn)(uint32_t gate); /* destroy, close (take), open (give back) */
typedef int32_t (*ENV_BlockAcquireFn)(uint32_t kind, uint32_t length, void** out_block);
typedef int32_t (*ENV_BlockReleaseFn)(uint32_t kind, void* block);
typedef QX7HostThreadBlock* (*ENV_CurrentThreadBlockFn)(void);
typedef int32_t (*ENV_RegisterErrorsFn)(uint16_t component, const SEC_ErrorTableRow* table);
typedef int32_t (*ENV_FrameEnterFn)(QX7FrameRecord* frame, uint16_t component);
typedef int32_t (*ENV_InternalFrameEnterFn)(QX7FrameRecord* frame, uint16_t component,
                                            QX7HostThreadBlock* caller);
typedef int32_t (*ENV_FrameExitFn)(QX7FrameRecord* frame, uint16_t component);
/* Records the outcome and returns the code the operation returns. */
typedef int16_t (*ENV_ReportFn)(uint32_t outcome_class, const char* source, const char* operation,
                                uint16_t component, int16_t code, int32_t position, const char* message,
                                void* scratch);
/* Bounded formatting into `size` bytes (terminator included); returns the characters written.
 * Formats: %s, %S (UTF-16), %c, %d, %ld, %X, %8X, %.8X, %#.8x, %-*S. */
typedef int32_t (*ENV_FormatFn)(char* buffer, uint32_t size, const char* format, ...);
typedef int32_t (*ENV_WideFormatFn)(char16_t* buffer, uint32_t size_chars, const char* format, ...);
typedef int32_t (*ENV_CompareStructIdFn)(const char* a, const char* b); /* 8 characters */
typedef int32_t (*ENV_CompareWideFn)(const char16_t* a, const char16_t* b);
/* Conversions. Lengths and sizes are in bytes; a source length of -1 converts up to and
 * including the terminator. */
typedef int32_t (*ENVX_CharToWcharFn)(QX7HostThreadBlock* thread, uint32_t code_page, uint32_t option,
                                      const char* source, int32_t source_length, char16_t* target,
                                      uint32_t target_size, uint32_t* out_length);
typedef int32_t (*ENVX_CharToWcharLenFn)(QX7HostThreadBlock* thread, uint32_t code_page, uint32_t option,
                                         const char* source, int32_t source_length, uint32_t* out_length);
typedef int32_t (*ENVX_WcharToCharFn)(QX7HostThreadBlock* thread, uint32_t code_page, uint32_t option,
                                      const char16_t* source, int32_t source_length, char* target,
                                      uint32_t target_size, uint32_t* out_length);
typedef int32_t (*ENVX_WcharToCharLenFn)(QX7HostThreadBlock* thread, uint32_t code_page, uint32_t option,
                                         const char16_t* source, int32_t source_length, uint32_t* out_length);
/* File services: a signed 16-bit result, 0 on success, -1 when the host call itself failed (no
 * such file, a bad handle or argument), any other value an input or output error.
 *
 * Mode 1 opens an existing regular file for reading. Mode 2 creates the file for writing as a
 * new private file (owner read and write only) beside the named one: the named file is replaced,
 * whole and at once, only when the write handle is closed; discarding the handle instead removes
 * what was written and leaves any file of that name as it was. Moving the file pointer delivers
 * the position it had before the move (origin 0 the start, 1 the current position, 2 the end).
 * A write that runs out of space writes what fits, sets the 32-bit return code of the thread
 * block's error area (offset 80) to QX7_FILE_DISK_FULL and returns a non-zero result. */
#define QX7_FILE_MODE_READ 1u
#define QX7_FILE_MODE_WRITE 2u
#define QX7_FILE_ORIGIN_START 0u
#define QX7_FILE_ORIGIN_END 2u
#define QX7_FILE_DISK_FULL 16
typedef int16_t (*ENVCtlCreateTmpFileFn)(const char16_t* name, uint32_t mode, uint32_t one, uint32_t access,
                                         void** out_handle);
typedef int16_t (*ENVCtlSetFilePtrFn)(void* handle, int64_t offset, uint32_t origin, uint32_t* out_position);
typedef int16_t (*ENVCtlCloseFileFn)(void* handle);
typedef int16_t (*ENVCtlReadFileFn)(void* handle, void* buffer, uint32_t length, uint32_t* out_read);
typedef int16_t (*ENVCtlWriteFileFn)(void* handle, const void* buffer, uint32_t length,
                                     uint32_t* out_written);
typedef int16_t (*ENVCtlDiscardFileFn)(void* handle);

/* ---- Trace services (vector 1). ---- */
#define TRC_SLOT_POINT 9
#define TRC_SLOT_LEVEL 10
#define TRC_SLOT_DUMP 11
#define TRC_SLOT_FORMAT 12
#define TRC_SLOT_EXCEPTION_POINT 16

/* The text of a trace point is the calling thread's trace buffer. */
typedef int32_t (*TRC_PointFn)(uint32_t component, uint32_t zero, const char* tag, const char* source,
                               const char* operation, int32_t position);
typedef int32_t (*TRC_LevelFn)(uint32_t component_bits, uint32_t zero, const char* tag, const char* source,
                               const char* operation, int32_t position, const char* line);
typedef int32_t (*TRC_DumpFn)(uint32_t component, uint32_t zero, const char* tag, const char* source,
                              const char* operation, int32_t position, uint32_t length, const void* buffer);
typedef int32_t (*TRC_FormatFn)(char* buffer, uint32_t size, const char* format, ...);

/* ---- Exception services (vector 2). ---- */
#define EXC_SLOT_FILTER 12

typedef struct QX7ExceptionInfo {
  const char* what; /* a description of the exception, never null */
  int32_t kind;     /* 1 a C++ exception of a known type, 2 any other */
} QX7ExceptionInfo;

#define QX7_EXCEPTION_EXECUTE_HANDLER 1
#define QX7_EXCEPTION_CONTINUE_SEARCH 0
typedef int32_t (*EXC_FilterFn)(const QX7ExceptionInfo* info, void* exception_area);

/* ---- Memory services (vector 3). ---- */
#define MEM_SLOT_TRACE_BUFFER_GET 8
#define MEM_SLOT_TRACE_BUFFER_RELEASE 9
#define MEM_SLOT_HEAP_OPEN 10
#define MEM_SLOT_HEAP_CLOSE 11
#define MEM_SLOT_HEAP_ALLOC 14
#define MEM_SLOT_STRUCT_TO_PORT 41
#define MEM_SLOT_PORT_TO_STRUCT 42

#define QX7_HEAP_OPTION 4u

/* Returns the buffer, or null when none can be had. */
typedef void* (*MEM_TraceBufferGetFn)(uint32_t size, uint32_t zero);
typedef int32_t (*MEM_TraceBufferReleaseFn)(void* buffer, uint32_t size, uint32_t zero);
typedef int32_t (*Mem_HeapOpenFn)(QX7Heap* out_heap, uint32_t option, uint32_t zero);
typedef int32_t (*Mem_HeapCloseFn)(QX7Heap heap);
/* Memory from a heap lives until the heap is closed; it is not zero-filled. */
typedef int32_t (*Mem_HeapAllocFn)(QX7Heap heap, uint32_t size, void** out);
typedef int32_t (*Mem_StructToPortStrFn)(const QX7LayoutDescription* layout, uint32_t root_kind,
                                         const void* root, uint32_t zero, QX7Heap heap,
                                         QX7PortPiece** out_chain, uint32_t* out_total);
typedef int32_t (*Mem_PortStrToStructFn)(const QX7LayoutDescription* layout, const QX7PortPiece* piece,
                                         QX7Heap heap, void** out_root);

/* ---- Return-heap services (vector 4). ---- */
#define RDB_SLOT_RELEASE 19
#define RDB_SLOT_OPEN 75

typedef int32_t (*RDB_OpenRtnHeapFn)(uint32_t option, void* parameters, RDB_MEM_HANDLE* out_heap);
typedef int32_t (*RDB_ReleaseRtnHeapFn)(RDB_MEM_HANDLE heap);

/* The single export of the module. */
typedef void (*ENV_FWV_V00M00_GFuncFn)(void** first_table, void** second_table, void* bind_value,
                                       uint32_t bind_word, int16_t request);
#define QX7_ENTRY_SYMBOL "ENV_FWV_V00M00_GFunc"

#ifdef __cplusplus
}
#endif

#endif /* QX7SEC_HOST_SERVICES_H_ */
