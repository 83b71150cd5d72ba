// The PostgreSQL directory's listener: a thread of each open directory, on a connection of its
// own, that counts the commits of other directory objects on the change stamp. See
// postgres_listener.h.
//
// The thread touches nothing of its directory but the change stamp (thread-safe); the hook is
// read under its mutex and called outside it.
#include "host/directory/postgres_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace qx7host {
namespace {

// How often the listener looks at the change counter when the server has no notifications.
constexpr std::chrono::milliseconds kPollInterval{500};

// The hook of postgres_listener.h.
std::mutex listener_hook_mutex;
ListenerHook listener_hook;

}  // namespace

void SetListenerHookForTesting(ListenerHook hook) {
  const std::lock_guard<std::mutex> lock(listener_hook_mutex);
  listener_hook = std::move(hook);
}

namespace postgres {
namespace {

// Calls the hook, if one is set, with the server process of `connection` (idle between statements).
void Reached(ListenerStep step, PGconn* connection) {
  ListenerHook hook;
  {
    const std::lock_guard<std::mutex> lock(listener_hook_mutex);
    hook = listener_hook;
  }
  if (!hook) return;
  std::string error;
  const Result result = Exec(connection, "SELECT pg_backend_pid()", &error);
  const bool answered = result != nullptr && Pq().PQntuples(result.get()) == 1;
  hook(step, answered ? std::atoi(Pq().PQgetvalue(result.get(), 0, 0)) : 0);
}

}  // namespace

Listener::Listener(std::shared_ptr<const Shared> shared)
    : shared_(std::move(shared)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { Loop(); });
  std::unique_lock<std::mutex> lock(mutex_);
  started_changed_.wait(lock, [this] { return started_; });
}

Listener::~Listener() {
  stop_.store(true);
  const uint64_t one = 1;
  if (wake_ >= 0) [[maybe_unused]]
    auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

bool Listener::Wait(int socket, std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> fds = {pollfd{wake_, POLLIN, 0}, pollfd{socket, POLLIN, 0}};
  ::poll(fds.data(), socket >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  return !stop_.load();
}

void Listener::Loop() {
  while (!stop_.load()) {
    std::string error;
    PgConnection connection = Connect(shared_->uri, &error);
    if (connection != nullptr) {
      Reached(ListenerStep::kConnected, connection.get());
      Follow(connection.get());
    }
    shared_->stamp->CountOther();
    Start();
    if (!Wait(-1, kPollInterval)) return;
  }
}

void Listener::Follow(PGconn* connection) {
  std::string error;
  const std::string listen = std::string("LISTEN ") + kChannel;
  if (shared_->notify && Exec(connection, listen.c_str(), &error) != nullptr) {
    Listen(connection);
  } else {
    Poll(connection);
  }
}

void Listener::Following(PGconn* connection) {
  if (started()) shared_->stamp->CountOther();
  Start();
  Reached(ListenerStep::kFollowing, connection);
}

void Listener::Listen(PGconn* connection) {
  Following(connection);
  const int socket = Pq().PQsocket(connection);
  while (Wait(socket, kPollInterval)) {
    if (Pq().PQconsumeInput(connection) == 0 || Pq().PQstatus(connection) != CONNECTION_OK) return;
    while (PGnotify* notify = Pq().PQnotifies(connection)) {
      if (shared_->instance_id != notify->extra) shared_->stamp->CountOther();
      Pq().PQfreemem(notify);
    }
  }
}

void Listener::Poll(PGconn* connection) {
  std::optional<int64_t> last;
  do {
    std::string error;
    Result result = Exec(connection, "SELECT value FROM qx7_meta WHERE key = 'changes'", &error);
    if (result == nullptr || Pq().PQntuples(result.get()) != 1) return;
    const int64_t changes = std::stoll(Pq().PQgetvalue(result.get(), 0, 0));
    if (!last) {
      Following(connection);
    } else if (*last != changes) {
      shared_->stamp->CountOther();
    }
    last = changes;
  } while (Wait(-1, kPollInterval));
}

void Listener::Start() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  started_changed_.notify_all();
}

bool Listener::started() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

}  // namespace postgres
}  // namespace qx7host
