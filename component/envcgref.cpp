// The module's single export: the host binds the component with request 1 and unbinds it with
// any other request. Nothing is checked: the tables and the vector address are the host's.
#include "component/binding.h"

extern "C" __attribute__((visibility("default"))) void ENV_FWV_V00M00_GFunc(
    void** first_table, void** second_table, void* bind_value, uint32_t bind_word, int16_t request) {
  qx7sec::BindModule(first_table, second_table, bind_value, bind_word, request);
}
