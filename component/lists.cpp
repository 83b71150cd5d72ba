// The wide compare behind the list comparators. See lists.h; the list operations themselves are
// templates in the header. Safe from any thread: it only reads the binding state.
#include "component/lists.h"

#include "component/binding.h"

namespace qx7sec {

int32_t CompareWide(const char16_t* a, const char16_t* b) {
  if (auto compare = HostService<ENV_CompareWideFn>(QX7_VEC_ENV, ENV_SLOT_COMPARE_WIDE)) {
    return compare(a, b);
  }
  static constexpr char16_t kEmpty[] = u"";
  if (a == nullptr) a = kEmpty;
  if (b == nullptr) b = kEmpty;
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == u'\0') return 0;
  }
}

}  // namespace qx7sec
