// The steps of the PostgreSQL directory's listener (postgres_directory.cpp), the thread that
// learns of other hosts' commits, and a hook that tests set to hold it at one of them, so that the
// windows between its steps can be made to happen on purpose.
//
// Thread-safety: the hook may be set from any thread at any time; the listeners call the one set
// when they reach a step, on their own threads, outside any lock of theirs.
#ifndef QX7HOST_DIRECTORY_POSTGRES_LISTENER_H_
#define QX7HOST_DIRECTORY_POSTGRES_LISTENER_H_

#include <functional>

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

}  // namespace qx7host

#endif  // QX7HOST_DIRECTORY_POSTGRES_LISTENER_H_
