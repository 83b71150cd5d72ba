/* Return codes, outcome classes and the handle values that callers see.
 *
 * Every entry point returns a signed 16-bit code: 0 for success, one of the SECERR_* codes below,
 * -1 for a failure of the process and thread entry points or an exception, or a code passed on
 * unchanged from a host service. The texts of the SECERR_* codes are registered with the host when
 * the process starts. */
#ifndef QX7SEC_CODES_H_
#define QX7SEC_CODES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t SEC_RC;
typedef uint32_t SEC_Handle;
typedef uint32_t SEC_Token;
typedef uint32_t SEC_AccessMask;

/* The host's number for this component. */
#define QX7_COMPONENT_ID 23

/* The privileged internal token: skips token validation and passes every access check. */
#define SEC_PRIVILEGED_TOKEN 0xFFFFFFFFu

#define QRX_SUCCESS 0
#define SEC_RC_FAILED (-1)

#define SECERR_PBLKFAIL 0x6001
#define SECERR_TBLKFAIL 0x6002
#define SECERR_GATE_CREATE_FAILED 0x6003
#define SECERR_NULL_THREAD_BLK 0x6004
#define SECERR_HEAP_ALLOC_FAILED 0x6005
#define SECERR_HEAP_OPEN_FAILED 0x6006
#define SECERR_NO_HANDLE_AVAIL 0x6007
#define SECERR_INVALID_STRUCT_ID 0x6008
#define SECERR_INVALID_HANDLE 0x6009
#define SECERR_NOT_FOUND 0x61A8
#define SECERR_PRINCIPAL_TOO_LONG 0x6015
#define SECERR_STR_TO_POR_FAILED 0x6018
#define SECERR_POR_TO_STR_FAILED 0x6019
#define SECERR_DSS_NOT_ACTIVE 0x601A
/* A directory record is damaged or of another kind than the operation expects: refused, never used. */
#define SECERR_DSS_DAMAGED 0x601B
#define SECERR_GATE_OPEN_FAILED 0x600A
#define SECERR_GATE_CLOSE_FAILED 0x600B
#define SECERR_INVALID_PARM 0x600C
#define SECERR_RDB_OPENRTNHEAP_FAILED 0x600D
#define SECERR_ALREADY_EXISTS 0x61A9
#define SECERR_INVALID_TYPE 0x600E
#define SECERR_INVALID_PREFIX 0x600F
#define SECERR_INVALID_NAME 0x6010
#define SECERR_INVALID_OWNER 0x6011
#define SECERR_INVALID_OPTION 0x6012
#define SECERR_INVALID_STATE 0x6013
#define SECERR_INVALID_FORMAT 0x6014
#define SECERR_INVALID_PASSWORD 0x6016
#define SECERR_ACD_NOT_FOUND 0x61AA
#define SECERR_IOERROR 0x63FE
#define SECERR_DISKFULL 0x63FF
#define SECERR_ACCESS_DENIED 0x61AB
#define SECERR_NDEFSERV 0x6400

/* Outcome classes handed to the host's report service. */
#define SEC_CLASS_SUCCESS 1u /* success, empty message */
#define SEC_CLASS_OWN 2u     /* the operation found the fault itself */
#define SEC_CLASS_RESULT 3u  /* a non-zero final code, an exception, an invalid handle */
#define SEC_CLASS_CALLEE 4u  /* a called operation of the component failed */

/* One row of the error table registered with the host; an all-zero row ends the table. */
typedef struct SEC_ErrorTableRow {
  intptr_t code;
  const char* name;
  const char* message;
  const char* extra; /* empty in every row */
} SEC_ErrorTableRow;

/* Handle kinds, bits 0..7 of a handle value. */
#define SEC_HANDLE_TOKEN 1
#define SEC_HANDLE_FADS 2
#define SEC_HANDLE_ACL 3
#define SEC_HANDLE_ACD 4
#define SEC_HANDLE_ROLE 5

/* Access rights. */
#define SEC_ACCESS_READ 0x01u       /* "Rd" */
#define SEC_ACCESS_UPDATE 0x02u     /* "Up" */
#define SEC_ACCESS_DELETE 0x04u     /* "De" */
#define SEC_ACCESS_EXECUTE 0x08u    /* "Ex" */
#define SEC_ACCESS_ACL_READ 0x10u   /* "AR" */
#define SEC_ACCESS_ACL_UPDATE 0x20u /* "AU" */
#define SEC_ACCESS_ACL_DELETE 0x40u /* "AD" */
#define SEC_ACCESS_ALL 0x7Fu

#ifdef __cplusplus
}
#endif

#endif /* QX7SEC_CODES_H_ */
