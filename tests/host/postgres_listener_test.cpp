// The listener of a PostgreSQL directory, which learns of other hosts' commits, and the windows
// in which it listens to nothing: before its first LISTEN, and between a lost connection and the
// LISTEN of the next one (after this host refilled its caches upon the loss). A commit of another
// host that lands in either window is still seen. The tests hold the listener in the window
// through its hook (host/directory/postgres_listener.h) while another process, forked before
// this one's host started, revokes a right. Built only with the PostgreSQL store; they skip
// without a server.
#include "host/directory/postgres_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testing/policy.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using Clock = std::chrono::steady_clock;
using policy::Policy;

constexpr char16_t kAlice[] = u"DOM\\alice";
const policy::ObjectName kDoc{'T', u"APP", u"Doc"};

// The ACL of kDoc: the role Clerk (alice) gets `rights`.
SEC_RC PutDocACL(const Policy& policy, SEC_Token admin, SEC_AccessMask rights) {
  return policy.PutACL(admin, kDoc, u"Sales", kAdmin, {{u"Clerk", rights}});
}

// Whether alice holds Rd on kDoc; EXPECTs the check to answer.
bool AliceReads(const Policy& policy, SEC_Token alice) {
  uint32_t granted = 0xDEAD;
  EXPECT_EQ(policy.Check(alice, kDoc, SEC_ACCESS_READ, &granted), 0);
  return granted == 1;
}

// Whether alice's Rd on kDoc is denied within a second: a revoke that reached this host through
// its listener shows at the next check, well within it.
bool DeniedSoon(const Policy& policy, SEC_Token alice) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (AliceReads(policy, alice)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Where the listener's hook holds it: at the next new connection, until released. It also keeps
// the server process of the last connection that follows the server.
class ListenerHold {
 public:
  void At(qx7host::ListenerStep step, int server_pid) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (step == qx7host::ListenerStep::kFollowing) following_pid_ = server_pid;
    if (step == qx7host::ListenerStep::kConnected && armed_) {
      armed_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    changed_.notify_all();
  }

  void Arm() {
    const std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  // Whether the listener was held before `deadline`.
  bool WaitHeld(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return held_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    held_ = false;
    changed_.notify_all();
  }
  // The server process of the listener's connection, 0 when none followed before `deadline`.
  int FollowingPid(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return following_pid_ != 0; });
    return following_pid_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  int following_pid_ = 0;
};

class PostgresListenerTest : public ComponentTest {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<testbed::PostgresScratch>();
    if (!scratch_->ready()) GTEST_SKIP() << scratch_->why_not();
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GT(writer_, 0);
    policy_ = std::make_unique<Policy>(host());
    admin_ = policy_->Token(kAdmin);
    ASSERT_NE(admin_, 0u);
    ASSERT_EQ(policy_->Initialize(admin_), 0);
    ASSERT_EQ(policy_->PutACD(admin_, u"Sales", {policy::RoleSpec{u"Clerk", {kAlice}, {}, {}, {}}}), 0);
    ASSERT_EQ(PutDocACL(*policy_, admin_, SEC_ACCESS_READ), 0);
    ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
  }

  // The writer is forked before this process's host starts (a host is one per process), and the
  // hook is set after the fork: it holds only this process's listener.
  void Configure(qx7host::HostOptions& options) override {
    options.directory_path = scratch_->uri();
    options.create_directory = true;
    int requests[2];
    int answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) return;
    writer_ = fork();
    if (writer_ == 0) {
      close(requests[1]);
      close(answers[0]);
      char request = 0;
      while (read(requests[0], &request, 1) == 1) {
        const char result = Revoke(options.directory_path);
        if (write(answers[1], &result, 1) != 1) break;
      }
      _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    to_writer_ = requests[1];
    from_writer_ = answers[0];
    qx7host::SetListenerHookForTesting(
        [this](qx7host::ListenerStep step, int server_pid) { hold_.At(step, server_pid); });
  }

  void TearDown() override {
    hold_.Release();
    policy_.reset();
    ComponentTest::TearDown();
    qx7host::SetListenerHookForTesting(nullptr);
    if (writer_ > 0) {
      close(to_writer_);
      int status = 0;
      waitpid(writer_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      close(from_writer_);
    }
    scratch_.reset();
  }

  // In the writer: a host of its own takes Rd on kDoc away from the Clerk; 0 once committed.
  static char Revoke(const std::string& uri) {
    qx7host::HostOptions options;
    options.directory_path = uri;
    options.create_directory = false;
    std::string error;
    auto session = qx7host::HostSession::Start(options, &error);
    if (session == nullptr) return 1;
    const Policy policy(session->host());
    const SEC_Token admin = policy.Token(kAdmin);
    const SEC_RC rc = admin != 0 ? PutDocACL(policy, admin, SEC_ACCESS_UPDATE) : SEC_RC{2};
    policy.DestroyToken(admin);
    return rc == 0 ? 0 : 3;
  }

  // The writer's answer once its revoke is committed, -1 when it gave none within a minute.
  int RevokeElsewhere() {
    const char request = 1;
    if (write(to_writer_, &request, 1) != 1) return -1;
    pollfd entry{from_writer_, POLLIN, 0};
    char result = 0;
    if (poll(&entry, 1, 60000) != 1 || read(from_writer_, &result, 1) != 1) return -1;
    return result;
  }

  std::unique_ptr<testbed::PostgresScratch> scratch_;
  std::unique_ptr<Policy> policy_;
  ListenerHold hold_;
  pid_t writer_ = -1;
  int to_writer_ = -1;
  int from_writer_ = -1;
};

TEST_F(PostgresListenerTest, ACommitBeforeTheNewListenIsSeen) {
  const SEC_Token alice = policy_->Token(kAlice);
  ASSERT_NE(alice, 0u);
  ASSERT_TRUE(AliceReads(*policy_, alice));  // and cached
  const int listener = hold_.FollowingPid(Clock::now() + std::chrono::seconds(10));
  ASSERT_NE(listener, 0) << "the listener never followed the server";

  // The listener's connection is lost; its next one is held before LISTEN.
  hold_.Arm();
  ASSERT_EQ(scratch_->Execute("SELECT pg_terminate_backend(" + std::to_string(listener) + ")"), "");
  ASSERT_TRUE(hold_.WaitHeld(Clock::now() + std::chrono::seconds(30))) << "the listener did not reconnect";
  // The loss moved the stamp: this check drops the caches and fills them again from the directory.
  const uint64_t changes = host().DirectoryChanges();
  EXPECT_TRUE(AliceReads(*policy_, alice));
  // Another host commits while nothing listens.
  ASSERT_EQ(RevokeElsewhere(), 0);
  EXPECT_TRUE(AliceReads(*policy_, alice)) << "the revoke was seen without a signal: the window was not held";
  EXPECT_EQ(host().DirectoryChanges(), changes);

  hold_.Release();
  EXPECT_TRUE(DeniedSoon(*policy_, alice)) << "a right revoked before the new LISTEN is still granted";
}

// A host whose listener has not listened yet when its directory opens. Nothing may be read through
// the directory before then: here a host that starts while its listener's first connection is
// held before LISTEN checks alice (and caches the answer) at once if it can, while another host
// commits a revoke; the revoke is seen within a second of the release.
TEST_F(PostgresListenerTest, ACommitBeforeTheFirstListenIsSeen) {
  policy_.reset();
  session_.reset();
  hold_.Arm();
  std::mutex mutex;
  std::condition_variable changed;
  bool checked = false;
  bool started = false;
  bool denied = false;
  std::thread late([&] {
    qx7host::HostOptions options;
    options.directory_path = scratch_->uri();
    std::string error;
    auto session = qx7host::HostSession::Start(options, &error);
    EXPECT_NE(session, nullptr) << error;
    if (session != nullptr) {
      const Policy policy(session->host());
      const SEC_Token alice = policy.Token(kAlice);
      EXPECT_NE(alice, 0u);
      const bool read = AliceReads(policy, alice);
      {
        const std::lock_guard<std::mutex> lock(mutex);
        checked = true;
        changed.notify_all();
      }
      denied = !read || DeniedSoon(policy, alice);
    }
    const std::lock_guard<std::mutex> lock(mutex);
    started = session != nullptr;
    checked = true;
    changed.notify_all();
  });
  const bool held = hold_.WaitHeld(Clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(held) << "the listener did not connect";
  if (held) {
    // A host that can read before its listener listens does so now; one that cannot waits.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return checked; });
  }
  EXPECT_EQ(RevokeElsewhere(), 0);
  hold_.Release();
  late.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(denied) << "a right revoked before the first LISTEN is still granted";
}

}  // namespace
}  // namespace qx7sec::testing
