// Loading the component module: dlopen with RTLD_NOW | RTLD_LOCAL and the lookup of its single
// export. Internal to host/. A LoadedModule is used by one owner; it unloads the module when
// destroyed, so nothing may call into the module afterwards.
#ifndef QX7HOST_LOADER_H_
#define QX7HOST_LOADER_H_

#include <memory>
#include <string>

#include "qx7sec/host_services.h"

namespace qx7host {

class LoadedModule {
 public:
  // nullptr with *error set (the loader's own message) when the module or its export is missing.
  static std::unique_ptr<LoadedModule> Open(const std::string& path, std::string* error);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  ENV_FWV_V00M00_GFuncFn entry() const { return entry_; }

 private:
  LoadedModule(void* handle, ENV_FWV_V00M00_GFuncFn entry_point) : handle_(handle), entry_(entry_point) {}
  void* handle_;
  ENV_FWV_V00M00_GFuncFn entry_;
};

}  // namespace qx7host

#endif  // QX7HOST_LOADER_H_
