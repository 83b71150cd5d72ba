// ACDs created by two processes on one directory file at the same time: every ACD gets an
// identifier of its own (ACLs name their ACD by it, so a shared one would hand one ACD's rights
// to the other's roles), and every ACD is stored with its ACL. Children are forked after the
// parent closed its host; they report through their exit status only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "host/arena.h"
#include "testing/policy.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

constexpr int kChildren = 2;
constexpr int kACDsEach = 25;

class ACDProcessTest : public ComponentTest {
 protected:
  ACDProcessTest() : ComponentTest({.directory = true}) {}
  // In a child: its own host on the file, then `count` ACDs named "<tag><k>"; exits 0 when all
  // of them were stored.
  [[noreturn]] void CreateACDs(int read_fd, char tag) {
    char go = 0;
    if (read(read_fd, &go, 1) != 1) _exit(91);
    qx7host::HostOptions options;
    options.directory_path = directory_path().string();
    std::string error;
    auto session = qx7host::HostSession::Start(options, &error);
    if (session == nullptr) _exit(92);
    const policy::Policy policy(session->host());
    const SEC_Token admin = policy.Token(u"DOM\\admin");
    if (admin == 0) _exit(93);
    int failed = 0;
    for (int k = 0; k < kACDsEach; ++k) {
      std::u16string name(1, static_cast<char16_t>(tag));
      for (const char digit : std::to_string(k)) name += static_cast<char16_t>(digit);
      if (policy.PutACD(admin, name, {}) != 0) ++failed;
    }
    session.reset();
    _exit(failed == 0 ? 0 : 94);
  }
};

TEST_F(ACDProcessTest, ACDsCreatedAtOnceByTwoProcessesNeverShareAnIdentifier) {
  {
    const policy::Policy policy(host());
    ASSERT_EQ(policy.Initialize(policy.Token(u"DOM\\admin")), 0);
  }
  session_.reset();  // no directory is carried across the fork

  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(gate[1]);
      CreateACDs(gate[0], static_cast<char>('A' + c));
    }
    children.push_back(child);
  }
  close(gate[0]);
  const char go[kChildren] = {};
  ASSERT_EQ(write(gate[1], go, sizeof go), static_cast<ssize_t>(sizeof go));  // both start together
  close(gate[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  qx7host::HostOptions options;
  options.directory_path = directory_path().string();
  std::string error;
  session_ = qx7host::HostSession::Start(options, &error);
  ASSERT_NE(session_, nullptr) << error;
  auto index = reinterpret_cast<DSS_IdxSecFn>(host().vector(QX7_VEC_DIRECTORY)[DSS_SLOT_IDX_SEC]);
  DSSSecurityElement* chain = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  ASSERT_EQ(index(u"%", u"%", u"%", u"%", '+', u"%", u"%", &chain, &heap), 0);
  std::set<std::u16string> identifiers;
  std::set<std::u16string> protected_acds;
  int acds = 0;
  for (; chain != nullptr; chain = chain->next) {
    const std::u16string prefix = chain->record.prefix;
    if (prefix == u"S_QRX_ACD") {
      protected_acds.insert(chain->record.name);
    } else if (prefix != u"(Default)") {
      ++acds;
      identifiers.insert(chain->record.name);
      EXPECT_EQ(std::u16string(chain->record.name).size(), 19u);
    }
  }
  qx7host::DeleteHeap(heap);
  EXPECT_EQ(acds, kChildren * kACDsEach);
  EXPECT_EQ(identifiers.size(), static_cast<std::size_t>(acds));
  EXPECT_EQ(protected_acds.size(), static_cast<std::size_t>(acds) + 1);  // and the default ACD's
}

}  // namespace
}  // namespace qx7sec::testing
