// The benchmarks' host. See bench_env.h.
#include "bench/bench_env.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "component/binding.h"
#include "qx7sec/function_vector.h"

namespace qx7bench {

struct Environment::Impl {
  std::filesystem::path path;
  std::unique_ptr<qx7host::HostSession> session;
  std::array<QX7Slot, QX7_COMPONENT_SLOTS> vector{};
  std::array<QX7Slot*, QX7_HOST_VECTOR_COUNT> cells{};
  std::array<void*, QX7_HOST_VECTOR_COUNT> first{};
  std::array<void*, QX7_SECONDARY_VECTOR_COUNT> second{};
  std::unique_ptr<qx7sec::policy::Policy> module;
  std::unique_ptr<qx7sec::policy::Policy> linked;
  SEC_Token admin = 0;
};

namespace {

Environment* g_environment = nullptr;

void RemoveFiles(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-stamp"}) {
    std::error_code ignored;
    std::filesystem::remove(path.string() + suffix, ignored);
  }
}

}  // namespace

bool Environment::Start(std::string* error) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  const std::filesystem::path dir =
      std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  impl->path = dir / std::string("qx7sec-bench-").append(std::to_string(::getpid())).append(".db");
  RemoveFiles(impl->path);

  qx7host::HostOptions options;
  options.directory_path = impl->path.string();
  impl->session = qx7host::HostSession::Start(options, error);
  if (impl->session == nullptr) return false;
  qx7host::Host& host = impl->session->host();

  for (int k = 0; k < QX7_HOST_VECTOR_COUNT; ++k) {
    impl->cells[k] = k == QX7_VEC_COMPONENT ? impl->vector.data() : host.vector(k);
    impl->first[k] = &impl->cells[k];
  }
  qx7sec::BindModule(impl->first.data(), impl->second.data(), nullptr, 0, 1);
  impl->module = std::make_unique<qx7sec::policy::Policy>(host);
  impl->linked = std::make_unique<qx7sec::policy::Policy>(host, impl->vector.data());

  impl->admin = impl->module->Token(u"DOM\\admin");
  if (impl->admin == 0 || impl->module->Initialize(impl->admin) != 0) {
    *error = "security could not be initialized";
    qx7sec::BindModule(nullptr, nullptr, nullptr, 0, 0);
    impl->session.reset();
    RemoveFiles(impl->path);
    return false;
  }
  g_environment = new Environment(impl.release());
  return true;
}

void Environment::Stop() {
  delete g_environment;
  g_environment = nullptr;
}

Environment& Environment::Get() { return *g_environment; }

Environment::~Environment() {
  qx7sec::BindModule(nullptr, nullptr, nullptr, 0, 0);
  impl_->session.reset();
  RemoveFiles(impl_->path);
  delete impl_;
}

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
