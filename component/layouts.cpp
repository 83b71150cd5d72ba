// The layout descriptions of the ACD, ACL and FADS trees. See layouts.h.
//
// Constant data only; nothing here calls the host.
#include "component/layouts.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "component/trees.h"

namespace qx7sec {
namespace {

// Every field helper funnels through Field, which fills type, byte length, target kind and offset
// in the record; the trailing members are the same for every field built here, and scalar helpers
// pass 0 as target kind.
constexpr QX7LayoutField Field(int32_t type, uint32_t length, uint32_t target, uint32_t offset) {
  return QX7LayoutField{type, length, target, offset, {0, 0, 0}, 1};
}
constexpr QX7LayoutField Char(uint32_t offset) { return Field(QX7_FIELD_CHAR, 1, 0, offset); }
constexpr QX7LayoutField Chars(uint32_t length, uint32_t offset) {
  return Field(QX7_FIELD_CHARS, length, 0, offset);
}
constexpr QX7LayoutField U32(uint32_t offset) { return Field(QX7_FIELD_U32, 4, 0, offset); }
// Pointers, wide strings and long records all occupy 8 bytes; `kind` is the 1-based number of the
// pointed-to kind in the same description, so Pointer(3, 8) in ACDContents points to kind 3,
// RoleNode.
constexpr QX7LayoutField Pointer(uint32_t kind, uint32_t offset) {
  return Field(QX7_FIELD_POINTER, 8, kind, offset);
}
// The length is the embedded record's size: Embedded(3, 72, 16) in ACENode puts a 72-byte
// ACERecord at offset 16, ending at 88, the node's size.
constexpr QX7LayoutField Embedded(uint32_t kind, uint32_t size, uint32_t offset) {
  return Field(QX7_FIELD_EMBEDDED, size, kind, offset);
}
constexpr QX7LayoutField Wide(uint32_t bytes, uint32_t offset) {
  return Field(QX7_FIELD_WIDE, bytes, 0, offset);
}
constexpr QX7LayoutField WideString(uint32_t offset) { return Field(QX7_FIELD_WIDE_STRING, 8, 0, offset); }
constexpr QX7LayoutField LongRecord(uint32_t kind, uint32_t offset) {
  return Field(QX7_FIELD_LONG_RECORD, 8, kind, offset);
}

// The field count comes from the array's own size, so it cannot drift from the fields listed; the
// marker defaults to -1 and only PrivilegeSet passes one.
template <std::size_t N>
constexpr QX7LayoutKind Kind(uint32_t size, const std::array<QX7LayoutField, N>& fields,
                             int32_t marker = -1) {
  return QX7LayoutKind{size, marker, static_cast<uint32_t>(N), fields.data()};
}

// "ACD 1.0 ": 1 ACDContents, 2 MappingNode, 3 RoleNode, 4 PrivilegeSet.
constexpr std::array kACDContentsFields{Char(0), Pointer(3, 8), Pointer(3, 16), U32(24)};
// Offsets chain by length: 16 + 554 = 570, 570 + 512 = 1082, 1082 + 576 = 1658, and the 20
// characters end at 1678, inside the 1680-byte kind.
constexpr std::array kMappingNodeFields{Pointer(2, 0),  Pointer(2, 8),   Wide(554, 16),
                                        Wide(512, 570), Wide(576, 1082), Chars(20, 1658)};
// The last field ends at 792 + 20 = 812, within the 816-byte RoleNode.
constexpr std::array kRoleNodeFields{Pointer(3, 0),     Pointer(3, 8),  Pointer(2, 16), Pointer(2, 24),
                                     U32(32),           Pointer(2, 40), Pointer(2, 48), U32(56),
                                     LongRecord(4, 64), Wide(62, 72),   Wide(82, 134),  Wide(576, 216),
                                     Chars(20, 792)};
constexpr std::array kPrivilegeSetFields{U32(0), U32(4), U32(8)};
// Kind 4 runs longer than 12 bytes: its marker names field 1 (0-based), the count of numbers.
constexpr std::array kACDKinds{Kind(32, kACDContentsFields), Kind(1680, kMappingNodeFields),
                               Kind(816, kRoleNodeFields), Kind(12, kPrivilegeSetFields, 1)};

// "ACL 1.0 ": 1 ACLBody, 2 ACENode, 3 ACERecord. "FADS1.0 " repeats them as kinds 1 to 3.
constexpr std::array kACLBodyFields{Char(0),         Wide(554, 2),    U32(556),
                                    Pointer(2, 560), Pointer(2, 568), U32(576),
                                    Pointer(2, 584), Pointer(2, 592), U32(600)};
constexpr std::array kACENodeFields{Pointer(2, 0), Pointer(2, 8), Embedded(3, 72, 16)};
// The wide field ends at 10 + 62 = 72, the ACERecord size that Embedded above relies on.
constexpr std::array kACERecordFields{U32(0), U32(4), Char(8), Wide(62, 10)};
constexpr std::array kACLKinds{Kind(608, kACLBodyFields), Kind(88, kACENodeFields),
                               Kind(72, kACERecordFields)};

// "FADS1.0 ": 4 FADSContents, 5 FADSTableEntry, 6 FADSColumnEntry.
constexpr std::array kFADSContentsFields{Char(0), Pointer(1, 8), Pointer(5, 16), Pointer(5, 24), U32(32)};
constexpr std::array kTableEntryFields{Pointer(5, 0),  Pointer(5, 8),  WideString(16),
                                       Pointer(1, 24), Pointer(1, 32), Pointer(6, 40),
                                       Pointer(6, 48), U32(56),        Char(64)};
constexpr std::array kColumnEntryFields{Pointer(6, 0), Pointer(6, 8), WideString(16), Pointer(1, 24),
                                        Char(32)};
// Kinds 1 to 3 are repeated here because FADS records point to kind 1, ACLBody, through their
// Pointer(1, ...) fields.
constexpr std::array kFADSKinds{Kind(608, kACLBodyFields),   Kind(88, kACENodeFields),
                                Kind(72, kACERecordFields),  Kind(40, kFADSContentsFields),
                                Kind(72, kTableEntryFields), Kind(40, kColumnEntryFields)};

// The records the host rebuilds are the records of trees.h (their offsets are checked there).
static_assert(kACDKinds[0].size == sizeof(ACDContents) && kACDKinds[1].size == sizeof(MappingNode) &&
              kACDKinds[2].size == sizeof(RoleNode) && kACDKinds[3].size == sizeof(PrivilegeSet));
static_assert(kACLKinds[0].size == sizeof(ACLBody) && kACLKinds[1].size == sizeof(ACENode) &&
              kACLKinds[2].size == sizeof(ACERecord));
// Only kinds 4 to 6 are checked here: kinds 1 to 3 are the ACL sizes already checked above.
static_assert(kFADSKinds[3].size == sizeof(FADSContents) && kFADSKinds[4].size == sizeof(FADSTableEntry) &&
              kFADSKinds[5].size == sizeof(FADSColumnEntry));

// The entries take the addresses of the descriptions defined below; order here is the lookup order
// of FindStructureLayout.
constexpr std::array<StructureLayout, 3> kStructures{{
    {"ACD 1.0 ", kACDRootKind, &kACDLayout},
    {"ACL 1.0 ", kACLRootKind, &kACLLayout},
    {"FADS1.0 ", kFADSRootKind, &kFADSLayout},
}};

}  // namespace

// constinit makes each description constant-initialized, so it is ready before any dynamic
// initializer runs and needs no start-up ordering.
constinit const QX7LayoutDescription kACDLayout{static_cast<uint32_t>(kACDKinds.size()), kACDKinds.data()};
constinit const QX7LayoutDescription kACLLayout{static_cast<uint32_t>(kACLKinds.size()), kACLKinds.data()};
constinit const QX7LayoutDescription kFADSLayout{static_cast<uint32_t>(kFADSKinds.size()), kFADSKinds.data()};

std::span<const StructureLayout> StructureLayouts() { return kStructures; }

const StructureLayout* FindStructureLayout(std::string_view id) {
  // Only the first eight bytes count: "ACL 1.0 xyz" matches the ACL entry, while a seven-byte id
  // never matches.
  if (id.size() < QX7_STRUCT_ID_LENGTH) return nullptr;
  const auto match = std::find_if(kStructures.begin(), kStructures.end(), [&](const auto& entry) {
    // memcmp on exactly eight bytes, so neither side's terminator takes part.
    return std::memcmp(entry.id, id.data(), QX7_STRUCT_ID_LENGTH) == 0;
  });
  // The result points into the static table and stays valid for the whole program.
  return match == kStructures.end() ? nullptr : &*match;
}

}  // namespace qx7sec
