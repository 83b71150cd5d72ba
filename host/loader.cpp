// Loading the component module. See loader.h.
#include "host/loader.h"

#include <dlfcn.h>

namespace qx7host {

std::unique_ptr<LoadedModule> LoadedModule::Open(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol the module needs at load time, so a missing one fails here
  // rather than at a later call into the module.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = dlerror();
    if (error != nullptr) *error = "cannot load " + path + ": " + (message ? message : "unknown");
    return nullptr;
  }
  dlerror();  // clear any stale message before the lookup
  void* symbol = dlsym(handle, QX7_ENTRY_SYMBOL);
  if (symbol == nullptr) {
    const char* message = dlerror();
    if (error != nullptr) {
      *error = path + " has no " QX7_ENTRY_SYMBOL ": " + (message ? message : "null symbol");
    }
    // The handle is closed so that a failed lookup leaves the module unloaded.
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<LoadedModule>(
      new LoadedModule(handle, reinterpret_cast<ENV_FWV_V00M00_GFuncFn>(symbol)));
}

// Unloads the module, so the pointer returned by entry() must not be called after this.
LoadedModule::~LoadedModule() { dlclose(handle_); }

}  // namespace qx7host
