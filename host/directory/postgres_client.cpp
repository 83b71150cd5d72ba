// Loading the PostgreSQL client library at run time. See postgres_client.h.
#include "host/directory/postgres_client.h"

#include <dlfcn.h>

#include <type_traits>

namespace qx7host {
namespace {

// Why `file` cannot serve: `what`, then the dynamic loader's reason.
std::string Refusal(const char* file, const std::string& what) {
  const char* reason = dlerror();
  return std::string("the PostgreSQL client library ") + file + " " + what + ": " +
         (reason != nullptr ? reason : "no reason given");
}

}  // namespace

std::unique_ptr<PostgresClient> LoadPostgresClient(const char* file, std::string* error) {
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = Refusal(file, "could not be loaded");
    return nullptr;
  }
  auto client = std::make_unique<PostgresClient>();
  const char* missing = nullptr;
  auto resolve = [&](auto& function, const char* name) {
    if (missing != nullptr) return;
    dlerror();  // a stale message must not be taken for this lookup's
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
      missing = name;
      return;
    }
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
#define QX7_POSTGRES_CLIENT_RESOLVE(name) resolve(client->name, #name);
  QX7_POSTGRES_CLIENT_FUNCTIONS(QX7_POSTGRES_CLIENT_RESOLVE)
#undef QX7_POSTGRES_CLIENT_RESOLVE
  if (missing != nullptr) {
    *error = Refusal(file, std::string("has no ") + missing);
    dlclose(library);
    return nullptr;
  }
  // The library stays loaded: its connections and their threads may live as long as the process.
  return client;
}

const PostgresClient* LoadedPostgresClient(std::string* error) {
  struct Loaded {
    std::unique_ptr<PostgresClient> client;
    std::string error;
  };
  // A function-local static: the first caller loads, every other thread waits for it.
  static const Loaded loaded = [] {
    Loaded result;
    result.client = LoadPostgresClient(kPostgresClientLibrary, &result.error);
    return result;
  }();
  if (loaded.client == nullptr) *error = loaded.error;
  return loaded.client.get();
}

}  // namespace qx7host
