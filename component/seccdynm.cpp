// Binding and unbinding: storing the host's vectors and filling the component function vector.
// Runs only when the host binds or unbinds, never concurrently with an operation.
#include <cstring>

#include "component/binding.h"
#include "component/entry_points.h"

namespace qx7sec {

BindingState g_binding{};

void BindModule(void** first_table, void** second_table, void* bind_value, uint32_t bind_word,
                int16_t request) {
  if (request != 1) {
    // Clear the slots while the vector is still known, then forget everything.
    if (g_binding.host[QX7_VEC_COMPONENT] != nullptr) SecBindFunctionVector(request);
    g_binding = BindingState{};
    return;
  }
  g_binding.bind_word = bind_word;
  g_binding.bind_value = bind_value;
  // Each table entry points to a cell holding the vector; the cell is copied, not followed later.
  for (int k = 0; k < QX7_HOST_VECTOR_COUNT; ++k) {
    g_binding.host[k] = first_table[k] != nullptr ? *static_cast<QX7Vector*>(first_table[k]) : nullptr;
  }
  for (int k = 0; k < QX7_SECONDARY_VECTOR_COUNT; ++k) {
    g_binding.secondary[k] = second_table[k] != nullptr ? *static_cast<QX7Vector*>(second_table[k]) : nullptr;
  }
  SecBindFunctionVector(1);
}

void SecBindFunctionVector(int16_t request) {
  QX7Vector vector = g_binding.host[QX7_VEC_COMPONENT];
  if (vector == nullptr) return;
  if (request != 1) {
    for (int slot = SEC_SLOT_FIRST; slot <= SEC_SLOT_LAST; ++slot) vector[slot] = nullptr;
    return;
  }
#define QX7SEC_FILL_SLOT(slot, name, ret, params)                   \
  if ((slot) == SEC_SLOT_NULL + 1) vector[SEC_SLOT_NULL] = nullptr; \
  vector[slot] = reinterpret_cast<QX7Slot>(static_cast<name##Fn>(&name));
  QX7SEC_ENTRY_POINTS(QX7SEC_FILL_SLOT)
#undef QX7SEC_FILL_SLOT
}

}  // namespace qx7sec
