// Declarations of every entry point of the component function vector. The definitions live in
// the unit of their subsystem; binding fills the vector from this one list, so a definition whose
// type differs from its slot's type does not link.
#ifndef QX7SEC_COMPONENT_ENTRY_POINTS_H_
#define QX7SEC_COMPONENT_ENTRY_POINTS_H_

#include "qx7sec/function_vector.h"

#define QX7SEC_DECLARE_ENTRY(slot, name, ret, params) ret name params;
QX7SEC_ENTRY_POINTS(QX7SEC_DECLARE_ENTRY)
#undef QX7SEC_DECLARE_ENTRY

#endif  // QX7SEC_COMPONENT_ENTRY_POINTS_H_
