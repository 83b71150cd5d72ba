// The portable-string conversion: a record tree to portable text and back, walked by a layout
// description. The text form is documented in docs/portable-format.md.
//
// Both directions keep all state in locals and write only to the heap they are given (working
// tables use ordinary memory and are freed before return), so any number of threads may convert
// at once. Pointers are never followed recursively: records are numbered and visited in order.
#include "host/portable.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/arena.h"
#include "host/faults.h"
#include "host/portable_layout.h"
#include "qx7sec/host_services.h"

namespace qx7host {
namespace {

using portable::CompiledKind;
using portable::CompiledLayout;
using portable::Graph;
using portable::GraphRecord;
using portable::GraphRef;
using portable::Leaf;
using portable::RecordClass;

// The text opens with this tag, a ';', the record count in hex and another ';'; the reader refuses
// text whose first four bytes differ.
constexpr std::string_view kVersion = "QXP1";
// ChainText cuts the finished text into pieces of at most 61440 bytes; a 130000-byte text becomes
// pieces of 61440, 61440 and 7120 bytes.
constexpr uint32_t kPieceBytes = 60 * 1024;  // text bytes per piece of the writer's chain
constexpr char kHexDigits[] = "0123456789abcdef";

// Printable ASCII other than the two separators and the escape sign is written as it is; every
// other unit becomes '%' and fixed hex digits, so ',' (0x2c) is '%2c' in 8-bit text and '%002c' in
// wide text.
constexpr bool IsLiteral(uint32_t unit) {
  return unit >= 0x20 && unit <= 0x7e && unit != ',' && unit != ';' && unit != '%';
}

// IsLiteral for every byte, so that the reader tests a byte with one load.
constexpr std::array<bool, 256> kLiteralBytes = [] {
  // Built at compile time from IsLiteral, so the two can never disagree.
  std::array<bool, 256> table{};
  for (uint32_t byte = 0; byte < table.size(); ++byte) table[byte] = IsLiteral(byte);
  return table;
}();

// memcpy reads the field at any alignment, in the machine's byte order.
uint32_t ReadU32(const std::byte* memory, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, memory + offset, sizeof value);
  return value;
}

// ---- writing ----

class TextWriter {
 public:
  // Lowercase with no leading zeros, the form TextReader::Hex demands; the do-while still writes
  // "0" for zero. Digits are collected lowest first and pushed back reversed: 0x1a0 collects '0',
  // 'a', '1' and writes "1a0".
  void Hex(uint32_t value) {
    char digits[8];
    int n = 0;
    do {
      digits[n++] = kHexDigits[value & 0xf];
      value >>= 4;
    } while (value != 0);
    while (n > 0) text_.push_back(digits[--n]);
  }

  // Units up to the last non-zero one; `escape_digits` is 2 for 8-bit text and 4 for wide text.
  template <typename Unit>
  void Text(const std::byte* memory, uint32_t count, int escape_digits, bool trim = true) {
    // With trim, trailing zero units are dropped: a char[6] holding "ab" writes "ab", and the
    // reader's zero-filled field restores the rest.
    std::size_t end = count;
    auto unit_at = [&](std::size_t i) {
      Unit unit{};
      std::memcpy(&unit, memory + i * sizeof(Unit), sizeof(Unit));
      return static_cast<uint32_t>(unit);
    };
    while (trim && end > 0 && unit_at(end - 1) == 0) --end;
    for (std::size_t i = 0; i < end; ++i) {
      const uint32_t unit = unit_at(i);
      if (IsLiteral(unit)) {
        text_.push_back(static_cast<char>(unit));
        continue;
      }
      text_.push_back('%');
      // Always escape_digits digits with leading zeros kept, so the reader knows where an escape
      // ends: wide unit 0xe9 writes "%00e9".
      for (int shift = (escape_digits - 1) * 4; shift >= 0; shift -= 4) {
        text_.push_back(kHexDigits[(unit >> shift) & 0xf]);
      }
    }
  }

  void Put(char c) { text_.push_back(c); }
  void Put(std::string_view s) { text_.append(s); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Numbers every record reachable from the root, in the order first seen.
class TreeWalker {
 public:
  TreeWalker(const CompiledLayout& layout, Graph* graph) : layout_(layout), graph_(graph) {}

  // The record list grows while it is iterated, so records are visited breadth-first from the root
  // without recursion. ref_begin gets one entry per record plus a final one, so record r's refs
  // run from refs[ref_begin[r]] up to refs[ref_begin[r + 1]].
  int32_t Walk(uint32_t root_kind, const void* root) {
    if (int32_t rc = Add(RecordClass::kFixed, root_kind, root, nullptr); rc != kPortOk) return rc;
    for (std::size_t r = 0; r < graph_->records.size(); ++r) {
      graph_->ref_begin.push_back(static_cast<uint32_t>(graph_->refs.size()));
      const GraphRecord record = graph_->records[r];
      // A string has no fields, so it owns an empty run of refs.
      if (record.cls == RecordClass::kString) continue;
      for (const Leaf& leaf : layout_.Kind(record.kind).leaves) {
        if (leaf.type == QX7_FIELD_CHARS || leaf.type == QX7_FIELD_WIDE) {
          // Text arrays hold terminated text; one without its terminator would be read past.
          const uint32_t unit = leaf.type == QX7_FIELD_WIDE ? 2 : 1;
          // width is in bytes, so for a wide array the last two bytes must both be zero.
          const std::byte* last = record.memory + leaf.offset + leaf.width - unit;
          if (std::any_of(last, last + unit, [](std::byte b) { return b != std::byte{0}; })) {
            return kPortMalformed;
          }
          continue;
        }
        RecordClass cls;
        // Single characters and 32-bit numbers add nothing to the graph.
        if (!portable::PointerClass(leaf.type, &cls)) continue;
        const void* target = nullptr;
        std::memcpy(&target, record.memory + leaf.offset, sizeof target);
        // A null pointer stays number 0; real records are numbered from 1.
        uint32_t to = 0;
        if (target != nullptr) {
          if (int32_t rc = Add(cls, leaf.target, target, &to); rc != kPortOk) return rc;
        }
        // One ref for every pointer leaf, null ones included, so WriteLeaf can step through them
        // in leaf order.
        graph_->refs.push_back(GraphRef{leaf.offset, to});
      }
    }
    graph_->ref_begin.push_back(static_cast<uint32_t>(graph_->refs.size()));
    return kPortOk;
  }

 private:
  // Records are keyed by address, so a record reached twice, including through a cycle, is
  // numbered once and later pointers reuse its number: a root whose two fields point at the same
  // string yields records 1 and 2, and both refs name 2.
  int32_t Add(RecordClass cls, uint32_t kind, const void* address, uint32_t* number) {
    // All strings share kind 0, so two string pointers to one address pass the check below.
    if (cls == RecordClass::kString) kind = 0;
    const auto found = numbers_.find(address);
    if (found != numbers_.end()) {
      // The same record reached as two different things cannot be written faithfully.
      const GraphRecord& seen = graph_->records[found->second - 1];
      if (seen.cls != cls || seen.kind != kind) return kPortMalformed;
      *number = found->second;
      return kPortOk;
    }
    if (graph_->records.size() >= portable::kMaxRecords) return kPortTooLarge;
    const auto* memory = static_cast<const std::byte*>(address);
    uint32_t bytes = 0;
    switch (cls) {
      case RecordClass::kFixed:
        bytes = layout_.Kind(kind).size;
        break;
      case RecordClass::kLong:
        if (int32_t rc = portable::LongRecordBytes(layout_.Kind(kind), memory, &bytes, nullptr);
            rc != kPortOk) {
          return rc;
        }
        break;
      case RecordClass::kString: {
        // Counts units up to the terminator, refusing once more than kMaxStringUnits were read;
        // bytes includes the terminator, so "hi" gives 2 units and 6 bytes.
        uint32_t units = 0;
        for (char16_t unit = 1;; ++units) {
          if (units > portable::kMaxStringUnits) return kPortTooLarge;
          std::memcpy(&unit, memory + 2 * units, sizeof unit);
          if (unit == 0) break;
        }
        bytes = 2 * (units + 1);
        break;
      }
    }
    // The sum over every record reached so far, so one large record or many small ones can pass
    // the limit.
    tree_bytes_ += bytes;
    if (tree_bytes_ > portable::kMaxTreeBytes) return kPortTooLarge;
    graph_->records.push_back(GraphRecord{cls, kind, bytes, memory});
    const auto assigned = static_cast<uint32_t>(graph_->records.size());
    numbers_.emplace(address, assigned);
    if (number != nullptr) *number = assigned;
    return kPortOk;
  }

  const CompiledLayout& layout_;
  Graph* graph_;
  std::unordered_map<const void*, uint32_t> numbers_;
  uint64_t tree_bytes_ = 0;
};

// A pointer-like leaf takes the next ref and advances the caller's cursor, so a record's refs are
// consumed in leaf order.
void WriteLeaf(const Leaf& leaf, const std::byte* memory, const GraphRef** ref, TextWriter* out) {
  switch (leaf.type) {
    case QX7_FIELD_CHAR:
      // A single byte as hex, 0 to ff.
      out->Hex(std::to_integer<uint32_t>(memory[leaf.offset]));
      break;
    case QX7_FIELD_U32:
      out->Hex(ReadU32(memory, leaf.offset));
      break;
    case QX7_FIELD_CHARS:
      out->Text<uint8_t>(memory + leaf.offset, leaf.width, 2);
      break;
    case QX7_FIELD_WIDE:
      // width counts bytes; the wide text has width / 2 units.
      out->Text<char16_t>(memory + leaf.offset, leaf.width / 2, 4);
      break;
    default:  // pointer-like: the number of the record it names
      out->Hex((*ref)++->to);
      break;
  }
}

// A string is written as S:text; and other records as R or L, the kind in hex, ':' and the fields
// separated by commas, ending with ';'. A fixed record of kind 2 holding 26 and a null pointer
// writes "R2:1a,0;".
void WriteRecord(const CompiledLayout& layout, const Graph& graph, std::size_t r, TextWriter* out) {
  const GraphRecord& record = graph.records[r];
  if (record.cls == RecordClass::kString) {
    out->Put("S:");
    // bytes / 2 - 1 leaves out the terminator; no trimming, since the walker measured the exact
    // length.
    out->Text<char16_t>(record.memory, record.bytes / 2 - 1, 4, false);
    out->Put(';');
    return;
  }
  const CompiledKind& kind = layout.Kind(record.kind);
  out->Put(record.cls == RecordClass::kLong ? 'L' : 'R');
  out->Hex(record.kind);
  out->Put(':');
  const GraphRef* ref = graph.refs.data() + graph.ref_begin[r];
  for (std::size_t i = 0; i < kind.leaves.size(); ++i) {
    if (i > 0) out->Put(',');
    WriteLeaf(kind.leaves[i], record.memory, &ref, out);
  }
  // The last leaf of the kind is the first element; the remaining elements follow it one width
  // apart, each written with that same leaf.
  if (record.cls == RecordClass::kLong) {
    uint32_t bytes = 0;
    uint32_t elements = 0;
    // The walker already got kPortOk from this same call for this record, so the result is not
    // checked again.
    portable::LongRecordBytes(kind, record.memory, &bytes, &elements);  // checked by the walker
    Leaf element = kind.leaves.back();
    for (uint32_t i = 1; i < elements; ++i) {
      element.offset += element.width;
      out->Put(',');
      WriteLeaf(element, record.memory, &ref, out);
    }
  }
  out->Put(';');
}

// Appends pieces through tail, a pointer to the last next field, so no walk of the chain is
// needed; *out_chain is set only when every piece was allocated.
int32_t ChainText(const std::string& text, QX7Heap heap, QX7PortPiece** out_chain) {
  QX7PortPiece* first = nullptr;
  QX7PortPiece** tail = &first;
  for (std::size_t at = 0; at < text.size(); at += kPieceBytes) {
    const auto length = static_cast<uint32_t>(std::min<std::size_t>(kPieceBytes, text.size() - at));
    // The max keeps each allocation no smaller than the piece structure even when the text part is
    // shorter.
    void* memory = heap->Allocate(std::max(sizeof(QX7PortPiece), offsetof(QX7PortPiece, bytes) + length));
    if (memory == nullptr) return kPortNoMemory;
    auto* piece = static_cast<QX7PortPiece*>(memory);
    piece->next = nullptr;
    piece->length = length;
    std::memcpy(static_cast<char*>(memory) + offsetof(QX7PortPiece, bytes), text.data() + at, length);
    *tail = piece;
    tail = &piece->next;
  }
  *out_chain = first;
  return kPortOk;
}

// The whole text is built in ordinary memory first; the heap is touched only by ChainText, after
// every check passed.
int32_t WriteTree(const QX7LayoutDescription* layout, uint32_t root_kind, const void* root, QX7Heap heap,
                  QX7PortPiece** out_chain, uint32_t* out_total) {
  const CompiledLayout* kept = nullptr;
  if (int32_t rc = portable::CompiledLayoutFor(layout, &kept); rc != kPortOk) return rc;
  const CompiledLayout& compiled = *kept;
  if (root_kind != compiled.root_kind) return kPortBadLayout;
  // Refused here because Walk reads the root record's fields.
  if (root == nullptr) return kPortMalformed;

  Graph graph;
  TreeWalker walker(compiled, &graph);
  if (int32_t rc = walker.Walk(root_kind, root); rc != kPortOk) return rc;
  if (int32_t rc = portable::CheckGraph(compiled, graph); rc != kPortOk) return rc;

  TextWriter out;
  out.Put(kVersion);
  out.Put(';');
  // Three records give the header "QXP1;3;".
  out.Hex(static_cast<uint32_t>(graph.records.size()));
  out.Put(';');
  for (std::size_t r = 0; r < graph.records.size(); ++r) {
    WriteRecord(compiled, graph, r, &out);
    // Checked after every record, so writing stops within one record of the limit.
    if (out.text().size() > portable::kMaxTextBytes) return kPortTooLarge;
  }
  QX7PortPiece* chain = nullptr;
  if (int32_t rc = ChainText(out.text(), heap, &chain); rc != kPortOk) return rc;
  *out_chain = chain;
  *out_total = static_cast<uint32_t>(out.text().size());
  return kPortOk;
}

// ---- reading ----

// A cursor over the piece's bytes; it never looks past `end`.
class TextReader {
 public:
  TextReader(const char* begin, const char* end) : at_(begin), end_(end) {}

  bool AtEnd() const { return at_ == end_; }
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - at_); }

  bool Expect(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool Expect(std::string_view s) {
    if (Remaining() < s.size() || std::memcmp(at_, s.data(), s.size()) != 0) return false;
    at_ += s.size();
    return true;
  }
  bool Peek(char* c) const {
    if (at_ == end_) return false;
    *c = *at_;
    return true;
  }

  // Lowercase hexadecimal, 1 to 8 digits, no leading zero.
  bool Hex(uint32_t* value) {
    // The position is kept in a local: the stores of a caller may alias the reader.
    const char* at = at_;
    uint32_t result = 0;
    int digits = 0;
    for (int digit; at != end_ && (digit = HexDigit(*at)) >= 0; ++at) {
      // Nine digits would overflow 32 bits, and a second digit after a leading zero means a
      // leading zero, so "1a0" reads 0x1a0 while "01" and "00" fail and "0" alone passes.
      if (++digits > 8 || (digits == 2 && result == 0)) return false;
      result = result << 4 | static_cast<uint32_t>(digit);
    }
    // Reached only when the digits ended cleanly; the early return above leaves the position
    // unchanged.
    at_ = at;
    *value = result;
    return digits > 0;
  }

  enum class TextResult { kOk, kMalformed, kOverflow };

  // Units up to the next ',' or ';' (not consumed). Stores at most `capacity` units through
  // `store`; more units than that are an overflow.
  template <typename Store>
  TextResult Text(int escape_digits, uint32_t capacity, uint32_t* count, Store store) {
    // Local copies of the position and the end: `store` writes bytes, which the compiler must
    // otherwise assume may change the reader's own members after every unit.
    const char* at = at_;
    const char* const end = end_;
    uint32_t n = 0;
    TextResult result = TextResult::kOk;
    while (at != end) {
      // A run of literal characters, one unit each: most of any text.
      const char* const run = at;
      while (at != end && kLiteralBytes[static_cast<unsigned char>(*at)]) ++at;
      const auto run_length = static_cast<std::size_t>(at - run);
      // capacity - n cannot wrap, since n never passes capacity; a run longer than the room left
      // is an overflow before any of it is stored.
      if (run_length > capacity - n) {
        result = TextResult::kOverflow;
        break;
      }
      for (std::size_t k = 0; k < run_length; ++k) store(n++, static_cast<unsigned char>(run[k]));
      // The separator is left for the caller, so empty text between two separators reads as zero
      // units.
      if (at == end || *at == ',' || *at == ';') break;
      if (*at != '%') {
        result = TextResult::kMalformed;  // control characters, bytes above 0x7e
        break;
      }
      // The '%' needs all its escape digits before the end of the piece.
      if (static_cast<std::size_t>(end - at) < 1u + escape_digits) {
        result = TextResult::kMalformed;
        break;
      }
      uint32_t unit = 0;
      // Digits must be lowercase: "%2C" is malformed, and "%00e9" reads 0xe9.
      for (int i = 1; i <= escape_digits; ++i) {
        const int digit = HexDigit(at[i]);
        if (digit < 0) {
          result = TextResult::kMalformed;
          break;
        }
        unit = unit << 4 | static_cast<uint32_t>(digit);
      }
      if (result != TextResult::kOk) break;
      at += 1 + escape_digits;
      if (n >= capacity) {
        result = TextResult::kOverflow;
        break;
      }
      store(n++, unit);
    }
    // The position moves even on failure; every caller then refuses the whole text.
    at_ = at;
    if (result == TextResult::kOk) *count = n;
    return result;
  }

 private:
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  const char* at_;
  const char* end_;
};

class TreeReader {
 public:
  TreeReader(const CompiledLayout& layout, QX7Heap heap, TextReader* in)
      : layout_(layout), heap_(heap), in_(in) {}

  // Reads the header and every record in order, then refuses trailing bytes, checks the root,
  // turns numbers into addresses and checks the graph.
  int32_t Read(void** out_root) {
    uint32_t count = 0;
    if (!in_->Expect(kVersion) || !in_->Expect(';') || !in_->Hex(&count) || !in_->Expect(';')) {
      return kPortMalformed;
    }
    if (count > portable::kMaxRecords) return kPortTooLarge;
    // The shortest record is "S:;", so a count the text cannot hold is refused before any table
    // of that size is made.
    if (count == 0 || count > in_->Remaining() / 3) return kPortMalformed;
    graph_.records.reserve(count);
    for (uint32_t r = 0; r < count; ++r) {
      graph_.ref_begin.push_back(static_cast<uint32_t>(graph_.refs.size()));
      if (int32_t rc = ReadRecord(); rc != kPortOk) return rc;
    }
    graph_.ref_begin.push_back(static_cast<uint32_t>(graph_.refs.size()));
    if (!in_->AtEnd()) return kPortMalformed;

    // records[0] exists because count is at least 1.
    const GraphRecord& root = graph_.records[0];
    if (root.cls != RecordClass::kFixed || root.kind != layout_.root_kind) return kPortMalformed;
    if (int32_t rc = Resolve(); rc != kPortOk) return rc;
    if (int32_t rc = portable::CheckGraph(layout_, graph_); rc != kPortOk) return rc;
    *out_root = const_cast<std::byte*>(root.memory);
    return kPortOk;
  }

 private:
  // Counts the size against the tree limit before asking the heap, and zero-fills so that text
  // arrays end in a terminator and pointers stay null until Resolve.
  std::byte* Allocate(uint32_t bytes, int32_t* rc) {
    tree_bytes_ += bytes;
    if (tree_bytes_ > portable::kMaxTreeBytes) {
      *rc = kPortTooLarge;
      return nullptr;
    }
    auto* memory = static_cast<std::byte*>(heap_->Allocate(bytes));
    if (memory == nullptr) {
      *rc = kPortNoMemory;
      return nullptr;
    }
    std::memset(memory, 0, bytes);
    *rc = kPortOk;
    return memory;
  }

  int32_t ReadRecord() {
    char tag = 0;
    // Peek reads the tag and Expect consumes it.
    if (!in_->Peek(&tag) || !in_->Expect(tag)) return kPortMalformed;
    if (tag == 'S') return ReadString();
    if (tag != 'R' && tag != 'L') return kPortMalformed;
    uint32_t kind_number = 0;
    if (!in_->Hex(&kind_number) || !in_->Expect(':')) return kPortMalformed;
    // Kinds are numbered from 1 to the number of kinds in the layout.
    if (kind_number == 0 || kind_number > layout_.kinds.size()) return kPortMalformed;
    const CompiledKind& kind = layout_.Kind(kind_number);
    const RecordClass cls = tag == 'L' ? RecordClass::kLong : RecordClass::kFixed;
    if (cls == RecordClass::kLong && !kind.is_long) return kPortMalformed;

    int32_t rc = kPortOk;
    if (cls == RecordClass::kFixed) {
      std::byte* memory = Allocate(kind.size, &rc);
      if (memory == nullptr) return rc;
      if (!ReadLeaves(kind.leaves, memory) || !in_->Expect(';')) return kPortMalformed;
      graph_.records.push_back(GraphRecord{cls, kind_number, kind.size, memory});
      return kPortOk;
    }
    // The true length follows from the count inside the fixed part.
    std::vector<std::byte> fixed(kind.size);
    // Read into scratch memory sized for the fixed part only; the record itself is allocated once
    // its size is known.
    if (!ReadLeaves(kind.leaves, fixed.data())) return kPortMalformed;
    uint32_t bytes = 0;
    uint32_t elements = 0;
    if (rc = portable::LongRecordBytes(kind, fixed.data(), &bytes, &elements); rc != kPortOk) return rc;
    std::byte* memory = Allocate(bytes, &rc);
    if (memory == nullptr) return rc;
    // The elements after the first are read straight into the allocated record, each one width
    // past the one before.
    std::memcpy(memory, fixed.data(), kind.size);
    Leaf element = kind.leaves.back();
    for (uint32_t i = 1; i < elements; ++i) {
      element.offset += element.width;
      if (!in_->Expect(',') || !ReadLeaf(element, memory)) return kPortMalformed;
    }
    if (!in_->Expect(';')) return kPortMalformed;
    graph_.records.push_back(GraphRecord{cls, kind_number, bytes, memory});
    return kPortOk;
  }

  int32_t ReadString() {
    if (!in_->Expect(':')) return kPortMalformed;
    std::u16string units;
    uint32_t count = 0;
    bool zero_unit = false;
    // Capped at the same number of units the walker accepts.
    const auto result = in_->Text(4, portable::kMaxStringUnits, &count, [&](uint32_t, uint32_t unit) {
      zero_unit |= unit == 0;
      units.push_back(static_cast<char16_t>(unit));
    });
    if (result == TextReader::TextResult::kOverflow) return kPortTooLarge;
    // A terminated string cannot hold a zero unit.
    if (result != TextReader::TextResult::kOk || zero_unit || !in_->Expect(';')) return kPortMalformed;
    int32_t rc = kPortOk;
    // "S:hi;" gives count 2 and 6 bytes; the last unit stays zero from Allocate and is the
    // terminator.
    const uint32_t bytes = 2 * (count + 1);
    std::byte* memory = Allocate(bytes, &rc);
    if (memory == nullptr) return rc;
    std::memcpy(memory, units.data(), 2 * count);
    graph_.records.push_back(GraphRecord{RecordClass::kString, 0, bytes, memory});
    return kPortOk;
  }

  bool ReadLeaves(const std::vector<Leaf>& leaves, std::byte* memory) {
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      if (i > 0 && !in_->Expect(',')) return false;
      if (!ReadLeaf(leaves[i], memory)) return false;
    }
    return true;
  }

  // Always inlined into the loops over a record's fields: a large tree reads tens of thousands of
  // fields, and the call cost about as much as reading a field.
  [[gnu::always_inline]] bool ReadLeaf(const Leaf& leaf, std::byte* memory) {
    uint32_t value = 0;
    uint32_t count = 0;
    switch (leaf.type) {
      case QX7_FIELD_CHAR:
        // A value above ff does not fit the byte.
        if (!in_->Hex(&value) || value > 0xff) return false;
        memory[leaf.offset] = static_cast<std::byte>(value);
        return true;
      case QX7_FIELD_U32:
        if (!in_->Hex(&value)) return false;
        std::memcpy(memory + leaf.offset, &value, sizeof value);
        return true;
      // Text arrays keep room for their terminator.
      case QX7_FIELD_CHARS: {
        std::byte* const field = memory + leaf.offset;
        // Capacity width - 1 keeps the last unit zero: a char[8] takes at most 7 characters, and a
        // wide field of 16 bytes at most 7 units.
        return in_->Text(2, leaf.width - 1, &count, [field](uint32_t i, uint32_t unit) {
          field[i] = static_cast<std::byte>(unit);
        }) == TextReader::TextResult::kOk;
      }
      case QX7_FIELD_WIDE: {
        std::byte* const field = memory + leaf.offset;
        return in_->Text(4, leaf.width / 2 - 1, &count, [field](uint32_t i, uint32_t unit) {
          const auto wide = static_cast<char16_t>(unit);
          std::memcpy(field + 2 * i, &wide, sizeof wide);
        }) == TextReader::TextResult::kOk;
      }
      default:  // pointer-like: resolved once every record is read
        if (!in_->Hex(&value)) return false;
        // The number is kept with the field's offset, since it may name a record not read yet.
        graph_.refs.push_back(GraphRef{leaf.offset, value});
        return true;
    }
  }

  // Turns record numbers into addresses, refusing a number that names no record or a record of
  // another class or kind than its field names.
  int32_t Resolve() {
    // Only fixed records are walked: their kind's pointer leaves pair off, in order, with the refs
    // ReadLeaf stored.
    for (std::size_t r = 0; r < graph_.records.size(); ++r) {
      const GraphRecord& record = graph_.records[r];
      if (record.cls != RecordClass::kFixed) continue;
      const GraphRef* ref = graph_.refs.data() + graph_.ref_begin[r];
      // The pointer-like leaves of the kind, in the order their refs were read.
      for (const portable::PointerLeaf& leaf : layout_.Kind(record.kind).pointers) {
        const uint32_t to = (ref++)->to;
        // Number 0 leaves the field null, as Allocate zeroed it.
        if (to == 0) continue;
        if (to > graph_.records.size()) return kPortMalformed;
        const GraphRecord& target = graph_.records[to - 1];
        // Strings all have kind 0, so only their class is compared.
        if (target.cls != leaf.cls || (leaf.cls != RecordClass::kString && target.kind != leaf.target)) {
          return kPortMalformed;
        }
        std::memcpy(const_cast<std::byte*>(record.memory) + leaf.offset, &target.memory, sizeof(void*));
      }
    }
    return kPortOk;
  }

  const CompiledLayout& layout_;
  QX7Heap heap_;
  TextReader* in_;
  Graph graph_;
  uint64_t tree_bytes_ = 0;
};

// Reads the bytes of this piece alone, after checking its length against the text limit.
int32_t ReadTree(const QX7LayoutDescription* layout, const QX7PortPiece* piece, QX7Heap heap,
                 void** out_root) {
  const CompiledLayout* compiled = nullptr;
  if (int32_t rc = portable::CompiledLayoutFor(layout, &compiled); rc != kPortOk) return rc;
  if (piece->length > portable::kMaxTextBytes) return kPortTooLarge;
  const char* bytes = reinterpret_cast<const char*>(piece) + offsetof(QX7PortPiece, bytes);
  TextReader in(bytes, bytes + piece->length);
  TreeReader reader(*compiled, heap, &in);
  return reader.Read(out_root);
}

}  // namespace

// Argument errors answer kPortBadLayout; std::bad_alloc from the working tables, such as the graph
// and the text, becomes kPortNoMemory.
int32_t StructToPortStr(const QX7LayoutDescription* layout, uint32_t root_kind, const void* root,
                        uint32_t zero, QX7Heap heap, QX7PortPiece** out_chain, uint32_t* out_total) {
  QX7_HOST_FAULT_POINT(QX7_VEC_MEMORY, MEM_SLOT_STRUCT_TO_PORT);
  if (zero != 0 || heap == nullptr || out_chain == nullptr || out_total == nullptr) {
    return kPortBadLayout;
  }
  try {
    return WriteTree(layout, root_kind, root, heap, out_chain, out_total);
  } catch (const std::bad_alloc&) {
    return kPortNoMemory;
  }
}

// As in StructToPortStr, null arguments answer kPortBadLayout and std::bad_alloc becomes
// kPortNoMemory.
int32_t PortStrToStruct(const QX7LayoutDescription* layout, const QX7PortPiece* piece, QX7Heap heap,
                        void** out_root) {
  QX7_HOST_FAULT_POINT(QX7_VEC_MEMORY, MEM_SLOT_PORT_TO_STRUCT);
  if (piece == nullptr || heap == nullptr || out_root == nullptr) return kPortBadLayout;
  try {
    return ReadTree(layout, piece, heap, out_root);
  } catch (const std::bad_alloc&) {
    return kPortNoMemory;
  }
}

}  // namespace qx7host
