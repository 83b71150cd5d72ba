// The host's portable-string conversion (memory services 41 and 42): a record tree, walked by a
// layout description, to and from the portable text defined in docs/portable-format.md.
//
// Both functions are thread-safe. What they hand out lies on the heap they are given; their
// working tables use ordinary memory that is freed before they return. The reader treats
// its input as hostile: malformed text is refused with a non-zero code, never read past its end.
#ifndef QX7HOST_PORTABLE_H_
#define QX7HOST_PORTABLE_H_

#include <cstdint>

#include "qx7sec/host_blocks.h"
#include "qx7sec/portable.h"

namespace qx7host {

// Codes of the conversion (returned by the memory services as their host code).
inline constexpr int32_t kPortOk = 0;
inline constexpr int32_t kPortBadLayout = 4101;  // the description itself is unusable
inline constexpr int32_t kPortNoMemory = 4102;   // the heap refused an allocation
inline constexpr int32_t kPortMalformed = 4103;  // the text is not well-formed portable text
inline constexpr int32_t kPortTooLarge = 4104;   // a bound on size, count or depth was exceeded

// Memory service 41: writes the tree under `root` (of kind `root_kind`) as a chain of pieces on
// `heap`; *out_total is the sum of the pieces' lengths.
int32_t StructToPortStr(const QX7LayoutDescription* layout, uint32_t root_kind, const void* root,
                        uint32_t zero, QX7Heap heap, QX7PortPiece** out_chain, uint32_t* out_total);

// Memory service 42: rebuilds the tree from one piece (its `length` bytes) on `heap`.
int32_t PortStrToStruct(const QX7LayoutDescription* layout, const QX7PortPiece* piece, QX7Heap heap,
                        void** out_root);

}  // namespace qx7host

#endif  // QX7HOST_PORTABLE_H_
