// The PostgreSQL directory's listener (postgres_listener.cpp), the thread that learns of other
// hosts' commits; its steps, and a hook that tests set to hold it at one of them, so that the
// windows between its steps can be made to happen on purpose.
//
// Thread-safety: the hook may be set from any thread at any time; the listeners call the one set
// when they reach a step, on their own threads, outside any lock of theirs. A Listener is made and
// destroyed by its directory (postgres_directory.cpp); its thread only touches the change stamp.
#ifndef QX7HOST_DIRECTORY_POSTGRES_LISTENER_H_
#define QX7HOST_DIRECTORY_POSTGRES_LISTENER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/directory/postgres_support.h"

namespace qx7host {

enum class ListenerStep {
  // A new connection is up; nothing is listened to or read on it yet. A commit of another host
  // from here to kFollowing reaches no notification of this listener.
  kConnected,
  // LISTEN is in place (or, where the server has no notifications, the change counter was read
  // once), and every commit before it has been counted on the change stamp.
  kFollowing,
};

// Called by the listener of every PostgreSQL directory of this process at each step, with the
// server's process id of its connection; it may block, and the listener waits there until it
// returns (a directory being closed waits for its listener). An empty hook, as at start, is never
// called. For tests only.
using ListenerHook = std::function<void(ListenerStep step, int server_pid)>;
void SetListenerHookForTesting(ListenerHook hook);

namespace postgres {

// Learns of the writes of other directory objects and counts them on the change stamp: through
// LISTEN when the server has notifications, else by reading the change counter every
// kPollInterval (then this directory's own writes count too: a needless refill of the caches, never
// a missed change).
//
// No commit may fall between two counts unseen. A notification reaches only a connection that
// listened before the commit, and a read of the counter tells only of commits after the last read;
// so a lost connection counts as a change (notifications may have been missed), and so does a new
// connection once it follows the server (LISTEN in place, or the counter read once): a commit that
// landed after the host refilled its caches upon the loss, but before the new LISTEN, is counted
// there. The first connection is followed before the directory is handed out, so that nothing can
// have been read through it before then.
class Listener {
 public:
  // Starts the thread and returns once its first connection follows the server, or could not.
  explicit Listener(std::shared_ptr<const Shared> shared);
  // Stops the thread and waits for it.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  // Waits for the connection's socket (or -1: only the pause) or the wake-up; false when stopping.
  bool Wait(int socket, std::chrono::milliseconds timeout);
  void Loop();
  // Follows the server's changes through `connection` until it is lost or the listener stops.
  // A connection that refuses LISTEN (a standby that a multi-host URI led to) is polled.
  void Follow(PGconn* connection);
  // The connection hears (or has read) every commit from now on: the commits before, since the
  // last count, are counted here, unless the directory has not been handed out yet.
  void Following(PGconn* connection);
  void Listen(PGconn* connection);
  void Poll(PGconn* connection);
  // Lets the constructor return: the first connection follows the server, or could not.
  void Start();
  bool started();

  std::shared_ptr<const Shared> shared_;
  int wake_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable started_changed_;
  bool started_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace postgres
}  // namespace qx7host

#endif  // QX7HOST_DIRECTORY_POSTGRES_LISTENER_H_
