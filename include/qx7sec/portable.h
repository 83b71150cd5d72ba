/* Layout descriptions of the component's record trees, which the host's portable-string
 * conversion walks (memory services 41 and 42).
 *
 * A description is a numbered list of record kinds (kind k is kinds[k - 1]); each kind names its
 * size, a marker word and its fields. The component supplies the descriptions; the host defines
 * the portable text itself (docs/portable-format.md). */
#ifndef QX7SEC_PORTABLE_H_
#define QX7SEC_PORTABLE_H_

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Field type codes. */
#define QX7_FIELD_CHAR 257        /* one 8-bit character */
#define QX7_FIELD_CHARS 258       /* 8-bit character array of `length` bytes */
#define QX7_FIELD_U32 264         /* unsigned 32-bit */
#define QX7_FIELD_POINTER 265     /* pointer to a record of kind `target` */
#define QX7_FIELD_EMBEDDED 266    /* embedded record of kind `target` */
#define QX7_FIELD_WIDE 271        /* wide-character array, `length` in bytes */
#define QX7_FIELD_WIDE_STRING 272 /* pointer to a terminated wide string */
#define QX7_FIELD_LONG_RECORD 9   /* pointer to a record of kind `target` that may run longer */

typedef struct QX7LayoutField {
  int32_t type;
  uint32_t length;
  uint32_t target; /* kind a pointer or embedded field names, else 0 */
  uint32_t offset;
  uint32_t zero[3];
  uint32_t flag; /* 1 */
} QX7LayoutField;

typedef struct QX7LayoutKind {
  uint32_t size;
  int32_t marker; /* -1, except kind 4 of "ACD 1.0 " */
  uint32_t field_count;
  const QX7LayoutField* fields;
} QX7LayoutKind;

typedef struct QX7LayoutDescription {
  uint32_t kind_count;
  const QX7LayoutKind* kinds; /* kind k is kinds[k - 1] */
} QX7LayoutDescription;

/* One piece of portable text: the host hands the text out as a chain of pieces and takes it back
 * as one piece. */
typedef struct QX7PortPiece {
  struct QX7PortPiece* next;
  uint32_t length;
  char bytes[4]; /* `length` bytes follow from here */
} QX7PortPiece;
static_assert(offsetof(QX7PortPiece, length) == 8, "piece length");
static_assert(offsetof(QX7PortPiece, bytes) == 12, "piece bytes");

#define QX7_STRUCT_ID_LENGTH 8

#ifdef __cplusplus
}
#endif

#endif /* QX7SEC_PORTABLE_H_ */
