// Internals of the portable-string conversion (host/portable.h): the checked form of a layout
// description, the bounds of the text, and the structural checks that the writer and the reader
// share (every record reachable, every list consistent).
//
// Everything here works on values owned by one call or one thread; nothing is shared between
// threads.
#ifndef QX7HOST_PORTABLE_LAYOUT_H_
#define QX7HOST_PORTABLE_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qx7sec/portable.h"

namespace qx7host::portable {

// Bounds on a description.
inline constexpr uint32_t kMaxKinds = 64;
inline constexpr uint32_t kMaxFieldsPerKind = 256;
inline constexpr uint32_t kMaxLeavesPerKind = 1024;  // fields once embedded records are expanded
inline constexpr uint32_t kMaxKindSize = 64 * 1024;
inline constexpr int kMaxEmbedDepth = 4;

// Bounds on a tree and its text.
inline constexpr uint32_t kMaxRecords = uint32_t{1} << 20;
inline constexpr uint64_t kMaxTreeBytes = uint64_t{128} << 20;
inline constexpr uint32_t kMaxTextBytes = uint32_t{256} << 20;
inline constexpr uint32_t kMaxStringUnits = 32767;   // a terminated wide string, terminator excluded
inline constexpr uint32_t kMaxLongElements = 65536;  // elements of a record that runs longer

// How a record is reached: through a pointer (265), a long-record field (9) or a wide string (272).
enum class RecordClass : uint8_t { kFixed, kLong, kString };

// A field with embedded records expanded: its type, offset within the outermost record, width in
// bytes and target kind (pointer and long-record fields only).
struct Leaf {
  int32_t type;
  uint32_t offset;
  uint32_t width;
  uint32_t target;
};

// A list header inside a record: first at `offset`, last at offset + 8, count at offset + 16.
struct ListSite {
  uint32_t offset;
  uint32_t node_kind;
};

// A pointer-like leaf (pointer, long-record or wide-string field) and the class of record it
// reaches.
struct PointerLeaf {
  uint32_t offset;
  uint32_t target;
  RecordClass cls;
};

struct CompiledKind {
  uint32_t size = 0;
  std::vector<Leaf> leaves;
  std::vector<PointerLeaf> pointers;  // the pointer-like leaves, in leaf order
  std::vector<ListSite> lists;
  bool is_node = false;     // its first two fields link it to records of its own kind
  bool is_long = false;     // named by a long-record field
  uint32_t count_leaf = 0;  // is_long: the leaf that counts the elements of the last leaf
};

struct CompiledLayout {
  std::vector<CompiledKind> kinds;  // kind k is kinds[k - 1]
  uint32_t root_kind = 0;           // the one kind that no field names

  const CompiledKind& Kind(uint32_t kind) const { return kinds[kind - 1]; }
};

// Checks `layout` and expands it. Returns kPortOk or kPortBadLayout. May throw std::bad_alloc.
int32_t CompileLayout(const QX7LayoutDescription* layout, CompiledLayout* out);

// CompileLayout for a conversion: the calling thread keeps the last few descriptions it compiled
// and reuses their compiled form while the description reads the same (it is recognized by what it
// says, not where it is, so a caller may change or free a description at any time). *out points
// into the thread's keeping until its next call. May throw std::bad_alloc.
int32_t CompiledLayoutFor(const QX7LayoutDescription* layout, const CompiledLayout** out);

// Returns the class a pointer-like field type reaches, or false for any other type.
bool PointerClass(int32_t type, RecordClass* cls);

// The true length of a long record whose first kind.size bytes are `fixed`: its last leaf repeats
// as many times as the count leaf says, at least once (*elements, when not null). Returns kPortOk,
// kPortTooLarge for a count beyond kMaxLongElements, or kPortMalformed when a number ahead of the
// count exceeds it.
int32_t LongRecordBytes(const CompiledKind& kind, const std::byte* fixed, uint32_t* bytes,
                        uint32_t* elements);

// A tree as numbered records. Records are numbered from 1 in `records` order; refs holds one entry
// per pointer-like leaf of each record in leaf order (to = 0 for null), those of record i starting
// at ref_begin[i]; ref_begin has one more entry than records.
struct GraphRecord {
  RecordClass cls;
  uint32_t kind;   // 0 for a string
  uint32_t bytes;  // the record's true length
  const std::byte* memory;
};
struct GraphRef {
  uint32_t offset;
  uint32_t to;
};
struct Graph {
  std::vector<GraphRecord> records;
  std::vector<GraphRef> refs;
  std::vector<uint32_t> ref_begin;
};

// Requires every ref to name an existing record of the class and kind its field names. Checks
// that every record is reachable from record 1 and that every list is consistent: count nodes
// from first to last through next, each node's prev the one before, the ends' outer links null,
// and every node record in exactly one list. Returns kPortOk or kPortMalformed.
int32_t CheckGraph(const CompiledLayout& layout, const Graph& graph);

}  // namespace qx7host::portable

#endif  // QX7HOST_PORTABLE_LAYOUT_H_
