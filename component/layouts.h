// The layout descriptions of the three record trees that travel as portable strings ("ACD 1.0 ",
// "ACL 1.0 ", "FADS1.0 "), their root kinds, and the lookup by structure identifier.
//
// Pure constant data: safe from any thread. The descriptions match the records of trees.h; the
// host walks them to write and rebuild the trees.
#ifndef QX7SEC_COMPONENT_LAYOUTS_H_
#define QX7SEC_COMPONENT_LAYOUTS_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "qx7sec/portable.h"

namespace qx7sec {

struct StructureLayout {
  char id[QX7_STRUCT_ID_LENGTH + 1];  // eight characters and a terminator
  uint32_t root_kind;
  const QX7LayoutDescription* description;
};

// Root kinds: ACDContents, ACLBody, FADSContents.
inline constexpr uint32_t kACDRootKind = 1;
inline constexpr uint32_t kACLRootKind = 1;
inline constexpr uint32_t kFADSRootKind = 4;

extern const QX7LayoutDescription kACDLayout;
extern const QX7LayoutDescription kACLLayout;
extern const QX7LayoutDescription kFADSLayout;

// The three structures in lookup order: "ACD 1.0 ", "ACL 1.0 ", "FADS1.0 ".
std::span<const StructureLayout> StructureLayouts();

// The structure whose identifier equals the first eight bytes of `id` (byte comparison), or
// nullptr when `id` is shorter than eight bytes or matches none.
const StructureLayout* FindStructureLayout(std::string_view id);

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_LAYOUTS_H_
