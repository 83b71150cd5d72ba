// The module's binding state: the host service vectors stored at bind time, and typed access to
// the host services and to the component's own entry points through its function vector.
//
// The state is written only by bind and unbind, which the host calls while no operation runs;
// every operation only reads it. A slot the host left empty is a failure, never a call through
// null.
#ifndef QX7SEC_COMPONENT_BINDING_H_
#define QX7SEC_COMPONENT_BINDING_H_

#include <cstdint>

#include "qx7sec/codes.h"
#include "qx7sec/function_vector.h"
#include "qx7sec/host_services.h"

namespace qx7sec {

struct BindingState {
  QX7Vector host[QX7_HOST_VECTOR_COUNT];
  QX7Vector secondary[QX7_SECONDARY_VECTOR_COUNT];
  void* bind_value;
  uint32_t bind_word;
};

// The one instance per loaded module; all zero before bind and after unbind.
extern BindingState g_binding;

// Stores the tables (request 1) or forgets them (any other request). The exported entry point
// forwards here; tests that link the component directly bind through it too.
void BindModule(void** first_table, void** second_table, void* bind_value, uint32_t bind_word,
                int16_t request);

// Fills slots 4..86 of the component function vector (request 1) or clears them.
void SecBindFunctionVector(int16_t request);

// The service in `slot` of host vector `vector`, or nullptr when the host did not supply it.
template <class Fn>
Fn HostService(int vector, int slot) {
  QX7Vector table = g_binding.host[vector];
  if (table == nullptr) return nullptr;
  return reinterpret_cast<Fn>(table[slot]);
}

// The component's own entry point in `slot`, called through the function vector as the host
// would call it.
template <class Fn>
Fn OwnEntry(int slot) {
  return HostService<Fn>(QX7_VEC_COMPONENT, slot);
}

// Calls the component's own entry point in `slot` through the function vector; a slot left
// empty answers SECERR_NDEFSERV instead of a call through null.
template <class Fn, class... Args>
SEC_RC CallOwn(int slot, Args... args) {
  Fn entry = OwnEntry<Fn>(slot);
  return entry != nullptr ? entry(args...) : static_cast<SEC_RC>(SECERR_NDEFSERV);
}

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_BINDING_H_
