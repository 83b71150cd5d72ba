// Checking and expanding layout descriptions, and the structural checks of a record graph.
// See portable_layout.h. Nothing here is shared between threads.
#include "host/portable_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "host/portable.h"

namespace qx7host::portable {
namespace {

// Field entries visited while expanding one kind; bounds the work a description can ask for even
// when its embedded kinds hold no leaves.
constexpr uint32_t kMaxExpansionSteps = 16 * 1024;

struct Expander {
  const QX7LayoutDescription& layout;
  std::vector<Leaf>* leaves;
  uint32_t steps = 0;

  bool KindInRange(uint32_t kind) const { return kind >= 1 && kind <= layout.kind_count; }

  // Natural width and alignment of a field, or false when the entry is unusable.
  bool WidthOf(const QX7LayoutField& field, uint32_t* width, uint32_t* align) const {
    switch (field.type) {
      case QX7_FIELD_CHAR:
        *width = 1, *align = 1;
        return field.length == 1 && field.target == 0;
      case QX7_FIELD_CHARS:
        *width = field.length, *align = 1;
        return field.length >= 1 && field.target == 0;
      case QX7_FIELD_U32:
        *width = 4, *align = 4;
        return field.length == 4 && field.target == 0;
      case QX7_FIELD_WIDE:
        *width = field.length, *align = 2;
        return field.length >= 2 && field.length % 2 == 0 && field.target == 0;
      case QX7_FIELD_WIDE_STRING:
        *width = 8, *align = 8;
        return field.length == 8 && field.target == 0;
      case QX7_FIELD_POINTER:
      case QX7_FIELD_LONG_RECORD:
        *width = 8, *align = 8;
        return field.length == 8 && KindInRange(field.target);
      case QX7_FIELD_EMBEDDED:
        if (!KindInRange(field.target)) return false;
        *width = layout.kinds[field.target - 1].size, *align = 8;
        return field.length == *width;
      default:
        return false;
    }
  }

  bool Expand(uint32_t kind, uint32_t base, int depth) {
    if (depth > kMaxEmbedDepth) return false;
    const QX7LayoutKind& described = layout.kinds[kind - 1];
    for (uint32_t i = 0; i < described.field_count; ++i) {
      if (++steps > kMaxExpansionSteps) return false;
      const QX7LayoutField& field = described.fields[i];
      if (field.zero[0] != 0 || field.zero[1] != 0 || field.zero[2] != 0 || field.flag != 1) {
        return false;
      }
      uint32_t width = 0;
      uint32_t align = 1;
      if (!WidthOf(field, &width, &align)) return false;
      if (field.offset > described.size || width > described.size - field.offset) return false;
      const uint32_t offset = base + field.offset;
      if (offset % align != 0) return false;
      if (field.type == QX7_FIELD_EMBEDDED) {
        if (!Expand(field.target, offset, depth + 1)) return false;
        continue;
      }
      if (leaves->size() >= kMaxLeavesPerKind) return false;
      leaves->push_back(Leaf{field.type, offset, width, field.target});
    }
    return true;
  }
};

bool IsLink(const Leaf& leaf, uint32_t offset, uint32_t kind) {
  return leaf.type == QX7_FIELD_POINTER && leaf.offset == offset && leaf.target == kind;
}

bool IsScalar(const Leaf& leaf) { return leaf.type == QX7_FIELD_U32 || leaf.type == QX7_FIELD_CHAR; }

uint32_t ReadU32(const std::byte* memory, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, memory + offset, sizeof value);
  return value;
}

}  // namespace

bool PointerClass(int32_t type, RecordClass* cls) {
  switch (type) {
    case QX7_FIELD_POINTER:
      *cls = RecordClass::kFixed;
      return true;
    case QX7_FIELD_LONG_RECORD:
      *cls = RecordClass::kLong;
      return true;
    case QX7_FIELD_WIDE_STRING:
      *cls = RecordClass::kString;
      return true;
    default:
      return false;
  }
}

int32_t CompileLayout(const QX7LayoutDescription* layout, CompiledLayout* out) {
  if (layout == nullptr || layout->kinds == nullptr || layout->kind_count == 0 ||
      layout->kind_count > kMaxKinds) {
    return kPortBadLayout;
  }
  const uint32_t kind_count = layout->kind_count;
  for (uint32_t k = 0; k < kind_count; ++k) {
    const QX7LayoutKind& kind = layout->kinds[k];
    if (kind.size == 0 || kind.size > kMaxKindSize || kind.field_count > kMaxFieldsPerKind ||
        (kind.field_count > 0 && kind.fields == nullptr)) {
      return kPortBadLayout;
    }
  }

  out->kinds.assign(kind_count, CompiledKind{});
  std::vector<bool> named(kind_count + 1, false);
  for (uint32_t k = 1; k <= kind_count; ++k) {
    CompiledKind& compiled = out->kinds[k - 1];
    compiled.size = layout->kinds[k - 1].size;
    Expander expander{*layout, &compiled.leaves};
    if (!expander.Expand(k, 0, 0)) return kPortBadLayout;
    const QX7LayoutKind& described = layout->kinds[k - 1];
    for (uint32_t i = 0; i < described.field_count; ++i) {
      const QX7LayoutField& field = described.fields[i];
      if (field.type == QX7_FIELD_POINTER || field.type == QX7_FIELD_EMBEDDED ||
          field.type == QX7_FIELD_LONG_RECORD) {
        named[field.target] = true;
      }
    }
  }

  // The root is the one kind that nothing names, so that the reader knows what it returns.
  out->root_kind = 0;
  for (uint32_t k = 1; k <= kind_count; ++k) {
    if (named[k]) continue;
    if (out->root_kind != 0) return kPortBadLayout;
    out->root_kind = k;
  }
  if (out->root_kind == 0) return kPortBadLayout;

  for (uint32_t k = 1; k <= kind_count; ++k) {
    CompiledKind& compiled = out->kinds[k - 1];
    compiled.is_node =
        compiled.leaves.size() >= 2 && IsLink(compiled.leaves[0], 0, k) && IsLink(compiled.leaves[1], 8, k);
    for (const Leaf& leaf : compiled.leaves) {
      if (leaf.type == QX7_FIELD_LONG_RECORD) out->kinds[leaf.target - 1].is_long = true;
      if (RecordClass cls; PointerClass(leaf.type, &cls))
        compiled.pointers.push_back({leaf.offset, leaf.target, cls});
    }
  }

  for (uint32_t k = 1; k <= kind_count; ++k) {
    CompiledKind& compiled = out->kinds[k - 1];
    if (compiled.is_long) {
      // A record that runs longer holds numbers only; its marker names the leaf (from 0) that
      // counts the repetitions of its last leaf.
      const int32_t marker = layout->kinds[k - 1].marker;
      const auto& leaves = compiled.leaves;
      if (marker < 0 || leaves.size() < 2 || static_cast<uint32_t>(marker) >= leaves.size() - 1 ||
          leaves[marker].type != QX7_FIELD_U32 || !std::all_of(leaves.begin(), leaves.end(), IsScalar)) {
        return kPortBadLayout;
      }
      compiled.count_leaf = static_cast<uint32_t>(marker);
    }
    // A list header is two pointers to a node kind followed by a count; the links that open a
    // node are never a header of their own.
    const auto& leaves = compiled.leaves;
    for (std::size_t i = 0; i + 2 < leaves.size();) {
      const Leaf& first = leaves[i];
      const uint32_t node = first.target;
      const bool header = first.type == QX7_FIELD_POINTER && out->kinds[node - 1].is_node &&
                          IsLink(leaves[i + 1], first.offset + 8, node) &&
                          leaves[i + 2].type == QX7_FIELD_U32 && leaves[i + 2].offset == first.offset + 16 &&
                          !(node == k && i == 0);
      if (header) {
        compiled.lists.push_back(ListSite{first.offset, node});
        i += 3;
      } else {
        ++i;
      }
    }
  }
  return kPortOk;
}

namespace {

// A description as the calling thread last compiled it: a copy of what it said, and its compiled
// form.
struct KeptLayout {
  std::vector<QX7LayoutKind> kinds;
  std::vector<std::vector<QX7LayoutField>> fields;
  CompiledLayout compiled;

  bool Says(const QX7LayoutDescription& layout) const {
    if (kinds.empty() || layout.kind_count != kinds.size()) return false;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const QX7LayoutKind& now = layout.kinds[k];
      const QX7LayoutKind& then = kinds[k];
      if (now.size != then.size || now.marker != then.marker || now.field_count != then.field_count)
        return false;
      if (now.field_count != 0 &&
          std::memcmp(now.fields, fields[k].data(), now.field_count * sizeof(QX7LayoutField)) != 0) {
        return false;
      }
    }
    return true;
  }

  // Copies what `layout` says; on failure (std::bad_alloc) nothing is kept.
  void Keep(const QX7LayoutDescription& layout) {
    std::vector<QX7LayoutKind> said(layout.kinds, layout.kinds + layout.kind_count);
    std::vector<std::vector<QX7LayoutField>> said_fields(said.size());
    for (std::size_t k = 0; k < said.size(); ++k) {
      said_fields[k].assign(said[k].fields, said[k].fields + said[k].field_count);
      said[k].fields = nullptr;  // the copy above is what is compared
    }
    fields = std::move(said_fields);
    kinds = std::move(said);
  }
};

// The component converts records of a handful of kinds (ACDs, ACLs, FADS); each thread keeps that
// many descriptions, the one compiled longest ago making room for the next.
struct KeptLayouts {
  std::array<KeptLayout, 4> slots;
  std::size_t next = 0;
};

}  // namespace

int32_t CompiledLayoutFor(const QX7LayoutDescription* layout, const CompiledLayout** out) {
  thread_local KeptLayouts kept;
  // Only a description that compiled was kept, so what is compared was checked then: its counts
  // are in bounds and its kinds and fields are there to read.
  const bool readable =
      layout != nullptr && layout->kinds != nullptr && layout->kind_count <= kMaxKinds &&
      std::all_of(layout->kinds, layout->kinds + layout->kind_count, [](const QX7LayoutKind& kind) {
        return kind.field_count <= kMaxFieldsPerKind && (kind.field_count == 0 || kind.fields != nullptr);
      });
  if (readable) {
    for (const KeptLayout& slot : kept.slots) {
      if (slot.Says(*layout)) {
        *out = &slot.compiled;
        return kPortOk;
      }
    }
  }
  KeptLayout& slot = kept.slots[kept.next];
  slot.kinds.clear();  // nothing is kept unless it compiles
  if (const int32_t rc = CompileLayout(layout, &slot.compiled); rc != kPortOk) return rc;
  slot.Keep(*layout);
  kept.next = (kept.next + 1) % kept.slots.size();
  *out = &slot.compiled;
  return kPortOk;
}

int32_t LongRecordBytes(const CompiledKind& kind, const std::byte* fixed, uint32_t* bytes,
                        uint32_t* elements) {
  const uint32_t count = ReadU32(fixed, kind.leaves[kind.count_leaf].offset);
  if (count > kMaxLongElements) return kPortTooLarge;
  for (uint32_t i = 0; i < kind.count_leaf; ++i) {
    // Numbers ahead of the count are parts of it (the denied part of a privilege set).
    if (kind.leaves[i].type == QX7_FIELD_U32 && ReadU32(fixed, kind.leaves[i].offset) > count) {
      return kPortMalformed;
    }
  }
  const Leaf& last = kind.leaves.back();
  const uint32_t repeats = std::max<uint32_t>(count, 1);
  const uint64_t end = uint64_t{last.offset} + uint64_t{repeats} * last.width;
  *bytes = static_cast<uint32_t>(std::max<uint64_t>(kind.size, end));
  if (elements != nullptr) *elements = repeats;
  return kPortOk;
}

int32_t CheckGraph(const CompiledLayout& layout, const Graph& graph) {
  const std::size_t count = graph.records.size();
  if (count == 0) return kPortMalformed;
  auto refs_of = [&](std::size_t record) {
    return std::pair{graph.refs.begin() + graph.ref_begin[record],
                     graph.refs.begin() + graph.ref_begin[record + 1]};
  };

  std::vector<uint8_t> reached(count, 0);
  std::vector<uint32_t> pending{1};
  reached[0] = 1;
  while (!pending.empty()) {
    const uint32_t record = pending.back();
    pending.pop_back();
    const auto [begin, end] = refs_of(record - 1);
    for (auto ref = begin; ref != end; ++ref) {
      if (ref->to != 0 && !reached[ref->to - 1]) {
        reached[ref->to - 1] = 1;
        pending.push_back(ref->to);
      }
    }
  }
  if (std::find(reached.begin(), reached.end(), 0) != reached.end()) return kPortMalformed;

  auto link = [&](uint32_t record, uint32_t offset) -> uint32_t {
    const auto [begin, end] = refs_of(record - 1);
    const auto found = std::find_if(begin, end, [&](const GraphRef& ref) { return ref.offset == offset; });
    return found == end ? 0 : found->to;
  };
  std::vector<uint8_t> listed(count, 0);
  for (std::size_t r = 0; r < count; ++r) {
    const GraphRecord& holder = graph.records[r];
    if (holder.cls != RecordClass::kFixed) continue;
    for (const ListSite& site : layout.Kind(holder.kind).lists) {
      const uint32_t record = static_cast<uint32_t>(r + 1);
      const uint32_t first = link(record, site.offset);
      const uint32_t last = link(record, site.offset + 8);
      const uint32_t length = ReadU32(holder.memory, site.offset + 16);
      if (length == 0) {
        if (first != 0 || last != 0) return kPortMalformed;
        continue;
      }
      if (length > count) return kPortMalformed;
      uint32_t previous = 0;
      uint32_t node = first;
      for (uint32_t i = 0; i < length; ++i) {
        if (node == 0 || listed[node - 1] || link(node, 0) != previous) return kPortMalformed;
        listed[node - 1] = 1;
        previous = node;
        node = link(node, 8);
      }
      if (previous != last || node != 0) return kPortMalformed;
    }
  }
  for (std::size_t r = 0; r < count; ++r) {
    const GraphRecord& record = graph.records[r];
    if (record.cls == RecordClass::kFixed && layout.Kind(record.kind).is_node && !listed[r]) {
      return kPortMalformed;
    }
  }
  return kPortOk;
}

}  // namespace qx7host::portable
