// The benchmarks' host. See bench_env.h.
#include "bench/bench_env.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "testing/testbed.h"

namespace qx7bench {

// Declared in the order they are made; they go in the reverse: the linked units are unbound, the
// host stops, then the directory file is removed.
struct Environment::Impl {
  std::optional<qx7sec::testbed::ScratchDirectory> directory;
  std::unique_ptr<qx7host::HostSession> session;
  std::optional<qx7sec::testbed::LinkedComponent> units;
  std::unique_ptr<qx7sec::policy::Policy> module;
  std::unique_ptr<qx7sec::policy::Policy> linked;
  SEC_Token admin = 0;
};

namespace {

Environment* g_environment = nullptr;

}  // namespace

bool Environment::Start(std::string* error) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  impl->directory.emplace("bench", std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::path());

  qx7host::HostOptions options;
  options.directory_path = impl->directory->path().string();
  impl->session = qx7host::HostSession::Start(options, error);
  if (impl->session == nullptr) return false;
  qx7host::Host& host = impl->session->host();
  impl->units.emplace(host);
  impl->module = std::make_unique<qx7sec::policy::Policy>(host);
  impl->linked = std::make_unique<qx7sec::policy::Policy>(host, impl->units->vector());

  impl->admin = impl->module->Token(u"DOM\\admin");
  if (impl->admin == 0 || impl->module->Initialize(impl->admin) != 0) {
    *error = "security could not be initialized";
    return false;  // the host stops and the file goes with `impl`
  }
  g_environment = new Environment(impl.release());
  return true;
}

void Environment::Stop() {
  delete g_environment;
  g_environment = nullptr;
}

Environment& Environment::Get() { return *g_environment; }

Environment::~Environment() { delete impl_; }

qx7host::Host& Environment::host() { return impl_->session->host(); }
const qx7sec::policy::Policy& Environment::module() const { return *impl_->module; }
const qx7sec::policy::Policy& Environment::linked() const { return *impl_->linked; }
SEC_Token Environment::admin() const { return impl_->admin; }

void Require(SEC_RC rc, const char* what) {
  if (rc == 0) return;
  std::fprintf(stderr, "benchmark set-up failed: %s returned %d\n", what, rc);
  Environment::Stop();  // the host and its directory file go too
  std::exit(2);
}

}  // namespace qx7bench
