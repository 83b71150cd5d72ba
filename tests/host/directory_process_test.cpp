// Tests of the directory under concurrency: on SQLite a transient code while another connection
// holds the write lock, processes sharing one file and creating it at once, the change stamp
// across connections and processes; on both stores a writer killed with SIGKILL in the middle of
// its updates; on PostgreSQL clients racing on one record, a server restarted under a writer, a
// role that may only read, and the change stamp moved by another host's write. Children are forked; they
// report through their exit status only.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "host/directory/change_stamp.h"
#include "tests/host/directory_fixture.h"

namespace qx7sec::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `timeout` for one byte on `fd`; false on timeout or end of file.
bool WaitForByte(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
  char byte = 0;
  return read(fd, &byte, 1) == 1;
}

void SendByte(int fd) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
}

// Waits for the child and returns its exit status, or -1 when it did not exit normally.
int ChildStatus(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The payload of the kill test: a sequence number, filler whose length depends on it, and a
// checksum over both, so that a torn record cannot pass for a whole one.
uint32_t Checksum(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

std::string Payload(uint32_t sequence) {
  char head[32];
  std::snprintf(head, sizeof head, "seq=%08u;", sequence);
  std::string body = head;
  body.append(100 + (sequence * 7919u) % 3000u, static_cast<char>('a' + sequence % 26));
  char tail[32];
  std::snprintf(tail, sizeof tail, ";sum=%08x", Checksum(body));
  return body + tail;
}

// The sequence number of a whole payload, or -1 when it is torn or damaged.
long PayloadSequence(const std::string& data) {
  const std::size_t mark = data.rfind(";sum=");
  if (mark == std::string::npos || data.size() - mark != 13) return -1;
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08x", Checksum(std::string_view(data).substr(0, mark)));
  if (data.compare(mark + 5, 8, expected) != 0) return -1;
  unsigned sequence = 0;
  if (std::sscanf(data.c_str(), "seq=%8u;", &sequence) != 1) return -1;
  return Payload(sequence) == data ? static_cast<long>(sequence) : -1;
}

class DirectoryProcessTest : public DirectoryTest {
 protected:
  // Opens the directory in a forked child, runs `body` there and exits with its result; the
  // parent's directory must be closed at the fork.
  template <typename Body>
  pid_t Fork(Body&& body) {
    const pid_t child = fork();
    if (child == 0) {
      std::string error;
      auto directory = qx7host::OpenDirectory(location(), /*create=*/false, &error);
      if (directory == nullptr) _exit(90);
      qx7host::InstallDirectory(directory.get(), vector_.data());
      if (qx7host::AttachDirectoryThread() == nullptr) _exit(91);
      _exit(body());
    }
    return child;
  }
};

TEST_F(DirectoryProcessTest, BusyWriterGivesTransientCodeThenSuccess) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  DSSSecurityBlock existing = SecurityBlock('F', u"LIB", u"OLD", u"A");
  ASSERT_EQ(CreSec(&existing), DSS_OK);

  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"NEW", u"A");
  const auto start = Clock::now();
  const int32_t busy = CreSec(&record);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(busy, qx7host::kDirectoryBusy);
  EXPECT_GE(waited, std::chrono::milliseconds(10)) << "gave up without waiting for the lock";
  EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "waited too long for the lock";
  DSSSecurityBlock update = SecurityBlock('F', u"LIB", u"OLD", u"B");
  EXPECT_EQ(UpdSec(&update), qx7host::kDirectoryBusy);
  EXPECT_EQ(DelSec({{u"LIB", u"OLD", u"%", 'F'}}), qx7host::kDirectoryBusy);
  DSSObjectBlock object = ObjectBlock('*', u"P", u"NEW");
  std::vector<DSSOperation> batch = {ObjectOp(DSS_OP_CREATE, &object), SecurityOp(DSS_OP_PUT, &update)};
  uint32_t failed = 99;
  EXPECT_EQ(Apply(batch, &failed), qx7host::kDirectoryBusy);
  EXPECT_EQ(failed, 2u) << "a busy directory is a failure of the call, not of an operation";
  // Readers are not held up by a writer.
  EXPECT_EQ(Text(GetSec('F', u"LIB", u"OLD").block.acd_id), u"A");
  ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

  // The identical calls, repeated, now succeed.
  EXPECT_EQ(CreSec(&record), DSS_OK);
  EXPECT_EQ(UpdSec(&update), DSS_OK);
  EXPECT_EQ(Text(GetSec('F', u"LIB", u"OLD").block.acd_id), u"B");
  EXPECT_EQ(Apply(batch, &failed), DSS_OK);
  EXPECT_EQ(GetObj('*', u"P", u"NEW").code, DSS_OK);
}

TEST_F(DirectoryProcessTest, TwoProcessesShareOneFile) {
  CloseDirectory();
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t child = Fork([&]() -> int {
    close(to_child[1]);
    close(to_parent[0]);
    const uint64_t stamp = ChangeStamp();
    SendByte(to_parent[1]);  // ready: the stamp is read before the parent writes
    if (!WaitForByte(to_child[0], std::chrono::seconds(5))) return 1;
    if (ChangeStamp() == stamp) return 6;  // the parent's write did not move the child's stamp
    // What the parent wrote is here.
    DSSSecurityBlock block = SecurityBlock('F', u"LIB", u"FROM_PARENT");
    HeapGuard heap;
    if (Service<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&block, &heap) != DSS_OK) return 2;
    if (Text(block.acd_id) != u"PARENT" || std::string(block.data, block.data_length) != "hello") {
      return 3;
    }
    DSSSecurityBlock reply = SecurityBlock('F', u"LIB", u"FROM_CHILD", u"CHILD");
    int32_t code = DSS_BUSY_FIRST;
    while (code >= DSS_BUSY_FIRST && code <= DSS_BUSY_LAST) code = CreSec(&reply);
    if (code != DSS_OK) return 4;
    SendByte(to_parent[1]);
    return 0;
  });
  ASSERT_GT(child, 0);
  close(to_child[0]);
  close(to_parent[1]);

  OpenDirectory();
  ASSERT_TRUE(WaitForByte(to_parent[0], std::chrono::seconds(5))) << "the child did not start";
  std::string hello = "hello";
  const uint64_t stamp = ChangeStamp();
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"FROM_PARENT", u"PARENT");
  record.data = hello.data();
  record.data_length = static_cast<uint32_t>(hello.size());
  const int32_t created = CreSec(&record);
  SendByte(to_child[1]);
  EXPECT_EQ(created, DSS_OK);
  EXPECT_TRUE(WaitForByte(to_parent[0], std::chrono::seconds(5))) << "the child did not answer";
  EXPECT_EQ(ChildStatus(child), 0) << "6: the child's change stamp did not see the parent's write";
  const uint64_t after_child = ChangeStamp();
  EXPECT_NE(after_child, stamp);
  EXPECT_EQ(Text(GetSec('F', u"LIB", u"FROM_CHILD").block.acd_id), u"CHILD");
  EXPECT_EQ(ChangeStamp(), after_child) << "a read moved the stamp";
  close(to_child[1]);
  close(to_parent[0]);
}

// Several processes opening one new file at the same moment: one of them makes the schema, and
// every one of them opens the directory and writes to it.
TEST_F(DirectoryProcessTest, ProcessesCreatingOneNewFileAtOnce) {
  CloseDirectory();
  for (const char* suffix : {"", "-wal", "-shm", "-stamp"}) unlink((path_ + suffix).c_str());
  constexpr int kChildren = 8;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t children[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    children[i] = fork();
    if (children[i] == 0) {
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 0) _exit(1);  // released together when the parent closes the pipe
      std::string error;
      auto directory = qx7host::OpenDirectory(location(), /*create=*/true, &error);
      if (directory == nullptr) {
        std::fprintf(stderr, "a child could not open the directory: %s\n", error.c_str());
        _exit(2);
      }
      qx7host::InstallDirectory(directory.get(), vector_.data());
      if (qx7host::AttachDirectoryThread() == nullptr) _exit(3);
      DSSSecurityBlock record = SecurityBlock('F', u"LIB", std::u16string(1, u'A' + i), u"X");
      int32_t code = DSS_BUSY_FIRST;
      while (code >= DSS_BUSY_FIRST && code <= DSS_BUSY_LAST) code = CreSec(&record);
      _exit(code == DSS_OK ? 0 : 4);
    }
    ASSERT_GT(children[i], 0);
  }
  close(go[0]);
  close(go[1]);
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(ChildStatus(children[i]), 0) << "child " << i;
  OpenDirectory();
  int32_t code = -1;
  std::vector<std::u16string> expected;
  std::set<uint64_t> generations;
  for (int i = 0; i < kChildren; ++i) {
    const std::u16string name(1, u'A' + i);
    expected.push_back(u"LIB." + name);
    generations.insert(GenerationOf('F', u"LIB", name.c_str()));
  }
  EXPECT_EQ(IdxSec(u"LIB", u"%", u"%", 'F', &code), expected);
  EXPECT_EQ(generations.size(), static_cast<std::size_t>(kChildren)) << "two processes took one generation";
}

// The change stamp moves with every write that is committed, by any call, and with nothing else:
// reads, refused writes and failed batches leave it where it was.
// What another open of the file (another process) reads: a committed write moves it, a call
// that changes nothing does not; the writer's own stamp stays where it was.
TEST_F(DirectoryProcessTest, ChangeStampMovesWithCommittedWritesOnly) {
  std::string error;
  auto observer = qx7host::OpenSqliteDirectory(path_, &error);
  ASSERT_NE(observer, nullptr) << error;
  auto seen = [&] { return observer->change_stamp()->ChangesByOthers(); };
  const uint64_t own = ChangeStamp();
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"X", u"A");
  ASSERT_EQ(CreSec(&record), DSS_OK);
  DSSObjectBlock object = ObjectBlock('*', u"P", u"X");
  ASSERT_EQ(CreObj(&object), DSS_OK);
  DSSSecurityBlock taken = SecurityBlock('F', u"LIB", u"X");
  DSSSecurityBlock fresh = SecurityBlock('F', u"LIB", u"FRESH");
  DSSSecurityBlock stale = SecurityBlock('F', u"LIB", u"X");
  DSSObjectBlock object_update = ObjectBlock('*', u"P", u"X");
  int32_t code = -1;
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
  } kUnchanged[] = {
      {"get", [&] { return GetSec('F', u"LIB", u"X").code; }, DSS_OK},
      {"index", [&] { return IdxObj(u"%", u"%", '%', &code).empty() ? -1 : code; }, DSS_OK},
      {"create of a taken key", [&] { return CreSec(&taken); }, DSS_EXISTS},
      {"stale update", [&] { return UpdSec(&stale, u"NOBODY", "2000-01-01-00.00.00"); }, DSS_STALE},
      {"delete that matches nothing",
       [&] {
         return DelSec({{u"NONE", u"%", u"%", '%'}});
       },
       DSS_NOT_FOUND},
      {"batch that fails at its end",
       [&] {
         std::vector<DSSOperation> batch = {SecurityOp(DSS_OP_CREATE, &fresh),
                                            SecurityOp(DSS_OP_CREATE, &taken)};
         uint32_t failed = 0;
         return Apply(batch, &failed);
       },
       DSS_EXISTS},
  };
  const uint64_t start = seen();
  EXPECT_EQ(seen(), start);
  for (const auto& c : kUnchanged) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.code);
    EXPECT_EQ(seen(), start);
  }
  const struct {
    const char* what;
    std::function<int32_t()> call;
  } kWrites[] = {
      {"create", [&] { return CreSec(&fresh); }},
      {"update", [&] { return UpdObj(&object_update); }},
      {"object delete", [&] { return DelObj(u"P", u"X", '*'); }},
      {"security delete",
       [&] {
         return DelSec({{u"LIB", u"FRESH", u"%", 'F'}});
       }},
      {"batch",
       [&] {
         std::vector<DSSOperation> batch = {SecurityOp(DSS_OP_PUT, &fresh)};
         uint32_t failed = 0;
         return Apply(batch, &failed);
       }},
  };
  uint64_t previous = start;
  for (const auto& c : kWrites) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.call(), DSS_OK);
    EXPECT_NE(seen(), previous);
    previous = seen();
  }
  EXPECT_EQ(ChangeStamp(), own);
}

// The tests that hold on each store.
using DirectoryProcessStoreTest = OnEachStore<DirectoryProcessTest>;
QX7_ON_EACH_STORE(DirectoryProcessStoreTest);

// The component that works through a directory sees the writes made through it: only the
// writes of another directory object (another process, or another open) move the stamp it reads.
// On PostgreSQL the other's write arrives as the server's notification, a moment after its commit.
TEST_P(DirectoryProcessStoreTest, ChangeStampMovesWithTheWritesOfOthers) {
  uint64_t before = ChangeStamp();
  int32_t written = -1;
  std::thread([&] {
    if (qx7host::AttachDirectoryThread() == nullptr) return;
    DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"FROM_THREAD", u"A");
    written = CreSec(&record);
    qx7host::DetachDirectoryThread();
  }).join();
  ASSERT_EQ(written, DSS_OK);
  EXPECT_EQ(ChangeStamp(), before) << "a write through this directory moved its own stamp";

  std::string error;
  auto second = qx7host::OpenDirectory(location(), /*create=*/false, &error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_EQ(ChangeStamp(), before) << "opening a directory that needs no change moved the stamp";
  ASSERT_NE(second->change_stamp(), nullptr);
  ASSERT_NE(second->change_stamp()->word(), nullptr);
  auto connection = second->Connect(&error);
  ASSERT_NE(connection, nullptr) << error;
  std::vector<qx7host::Operation> batch(1);
  batch[0].action = qx7host::Action::kPut;
  batch[0].kind = qx7host::Kind::kSecurity;
  batch[0].security.type = 'F';
  batch[0].security.prefix = u"LIB";
  batch[0].security.name = u"FROM_SECOND";
  batch[0].security.updated_by = u"TEST";
  std::size_t failed = 0;
  const uint64_t theirs = second->change_stamp()->ChangesByOthers();
  ASSERT_EQ(connection->Apply(batch, &failed, nullptr), DSS_OK) << connection->last_error();
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (ChangeStamp() == before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(ChangeStamp(), before) << "another open's write did not move the stamp";
  EXPECT_EQ(second->change_stamp()->ChangesByOthers(), theirs) << "the writer's own stamp moved";
}

// Without its stamp no process would learn of another's writes: a directory whose stamp file
// cannot be made is refused, and opens again once it can.
TEST_F(DirectoryProcessTest, ADirectoryWithoutItsStampIsNotOpened) {
  CloseDirectory();
  const std::string stamp = path_ + "-stamp";
  unlink(stamp.c_str());
  ASSERT_EQ(mkdir(stamp.c_str(), 0700), 0);
  std::string error;
  EXPECT_EQ(qx7host::OpenSqliteDirectory(path_, &error), nullptr);
  EXPECT_NE(error.find("-stamp"), std::string::npos) << error;
  rmdir(stamp.c_str());
  OpenDirectory();
  EXPECT_EQ(ChangeStamp(), ChangeStamp());
}

// A writer killed at any moment leaves a directory that opens cleanly and holds only whole
// records: each record's payload matches its checksum, its length and its description.
TEST_P(DirectoryProcessStoreTest, KilledWriterLeavesWholeRecords) {
  constexpr int kRecords = 4;
  for (int i = 0; i < kRecords; ++i) {
    std::string data = Payload(0);
    DSSSecurityBlock record = SecurityBlock('F', u"KILL", std::u16string(1, u'A' + i), u"0");
    qx7host::WriteField(record.description, std::size(record.description), u"0");
    record.data = data.data();
    record.data_length = static_cast<uint32_t>(data.size());
    ASSERT_EQ(CreSec(&record), DSS_OK);
  }
  long highest_seen = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    CloseDirectory();
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    const uint32_t first = static_cast<uint32_t>(round + 1) * 1000000u;
    const pid_t child = Fork([&]() -> int {
      close(started[0]);
      for (uint32_t sequence = first;; ++sequence) {
        std::string data = Payload(sequence);
        DSSSecurityBlock record =
            SecurityBlock('F', u"KILL", std::u16string(1, u'A' + sequence % kRecords), u"x");
        const std::u16string number = qx7host::FromStorage(std::to_string(sequence));
        qx7host::WriteField(record.acd_id, std::size(record.acd_id), number);
        qx7host::WriteField(record.description, std::size(record.description), number);
        record.data = data.data();
        record.data_length = static_cast<uint32_t>(data.size());
        const int32_t code = UpdSec(&record);
        if (code != DSS_OK && (code < DSS_BUSY_FIRST || code > DSS_BUSY_LAST)) return 5;
        if (sequence == first + kRecords) SendByte(started[1]);
      }
    });
    ASSERT_GT(child, 0);
    close(started[1]);
    const bool running = WaitForByte(started[0], std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 25 * round));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(started[0]);
    ASSERT_TRUE(running) << "the writer did not get going";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped early";

    if (store() == Store::kSqlite) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
      sqlite3_stmt* check = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
      sqlite3_finalize(check);
    }

    OpenDirectory();
    DSSSecurityElement* chain = nullptr;
    HeapGuard heap;
    ASSERT_EQ(
        Service<DSS_IdxSecFn>(DSS_SLOT_IDX_SEC)(u"KILL", u"%", u"%", u"%", 'F', u"%", u"%", &chain, &heap),
        DSS_OK);
    int count = 0;
    for (const DSSSecurityElement* e = chain; e != nullptr; e = e->next, ++count) {
      const std::string data(e->record.data, e->record.data_length);
      const long sequence = PayloadSequence(data);
      ASSERT_GE(sequence, 0) << "torn record " << count;
      EXPECT_EQ(qx7host::ToStorage(Text(e->record.description)), std::to_string(sequence));
      if (sequence != 0) {
        EXPECT_EQ(qx7host::ToStorage(Text(e->record.acd_id)), std::to_string(sequence));
        EXPECT_EQ(static_cast<uint32_t>(sequence) % kRecords, static_cast<uint32_t>(count));
      }
      highest_seen = std::max(highest_seen, sequence);
    }
    EXPECT_EQ(count, kRecords);
    EXPECT_GE(highest_seen, static_cast<long>(first + kRecords)) << "the writer's commits were lost";
  }
}

// ---- several clients of one PostgreSQL directory ----

class DirectoryServerTest : public DirectoryProcessTest {
 protected:
  Store store() const override { return Store::kPostgres; }

  // The counts of the race record's data, "n0 n1 n2 n3".
  static std::vector<int> Counts(std::string_view data) {
    std::vector<int> counts;
    std::string text(data);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t used = 0;
      counts.push_back(std::stoi(text.substr(at), &used));
      at += used;
    }
    return counts;
  }
  static std::string Text(const std::vector<int>& counts) {
    std::string text;
    for (const int count : counts) text += (text.empty() ? "" : " ") + std::to_string(count);
    return text;
  }
};

// Each client reads the record, checks that its own count is what it wrote last, adds one and
// writes it back with the generation it read. A lost update would show as a count lower than its
// writer's, and the end state must be the one of some serial order: every count complete.
TEST_F(DirectoryServerTest, ClientsUpdatingOneRecordLoseNoUpdate) {
  constexpr int kClients = 4;
  constexpr int kUpdates = 500;
  std::string start = Text(std::vector<int>(kClients, 0));
  DSSSecurityBlock record = SecurityBlock('F', u"RACE", u"R", u"A");
  record.data = start.data();
  record.data_length = static_cast<uint32_t>(start.size());
  ASSERT_EQ(CreSec(&record), DSS_OK);
  CloseDirectory();
  std::vector<pid_t> children;
  for (int client = 0; client < kClients; ++client) {
    children.push_back(Fork([&, client]() -> int {
      for (int done = 0; done < kUpdates;) {
        DSSSecurityBlock block = SecurityBlock('F', u"RACE", u"R");
        std::vector<DSSOperation> get = {SecurityOp(DSS_OP_GET, &block)};
        uint32_t failed = 0;
        HeapGuard heap;
        int32_t code = Apply(get, &failed, &heap);
        if (code >= DSS_BUSY_FIRST && code <= DSS_BUSY_LAST) continue;
        if (code != DSS_OK) return 10;
        std::vector<int> counts = Counts(std::string_view(block.data, block.data_length));
        if (counts.size() != kClients) return 11;
        if (counts[client] != done) return 12;  // one of this client's updates was lost
        ++counts[client];
        std::string data = Text(counts);
        block.data = data.data();
        block.data_length = static_cast<uint32_t>(data.size());
        std::vector<DSSOperation> update = {SecurityOp(DSS_OP_UPDATE, &block)};
        update[0].generation = get[0].generation;
        code = Apply(update, &failed);
        if (code == DSS_OK) {
          ++done;
        } else if (code != DSS_STALE && (code < DSS_BUSY_FIRST || code > DSS_BUSY_LAST)) {
          return 13;
        }
      }
      return 0;
    }));
  }
  for (const pid_t child : children) EXPECT_EQ(ChildStatus(child), 0);
  OpenDirectory();
  const StoredSecurity stored = GetSec('F', u"RACE", u"R");
  ASSERT_EQ(stored.code, DSS_OK);
  EXPECT_EQ(stored.data, Text(std::vector<int>(kClients, kUpdates)));
}

// The server goes down and comes back while a client writes: each call lands (repeated on a new
// connection) or fails with the store's code and a reason; every record stays whole, and writing
// works again afterwards.
TEST_F(DirectoryServerTest, ServerRestartedMidRunIsRepeatedOrReported) {
  const char* restart = std::getenv("QX7_TEST_POSTGRES_RESTART");
  if (restart == nullptr)
    GTEST_SKIP() << "QX7_TEST_POSTGRES_RESTART is not set (scripts/with-postgres.sh sets it)";
  constexpr int kRecords = 4;
  auto write = [&](uint32_t sequence) {
    std::string data = Payload(sequence);
    DSSSecurityBlock record =
        SecurityBlock('F', u"RESTART", std::u16string(1, u'A' + sequence % kRecords), u"x");
    record.data = data.data();
    record.data_length = static_cast<uint32_t>(data.size());
    return sequence < kRecords ? CreSec(&record) : UpdSec(&record);
  };
  for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(write(i), DSS_OK);
  std::atomic<bool> stop{false};
  std::vector<std::pair<int32_t, std::string>> failures;
  int landed_after_restart = 0;
  std::atomic<bool> restarted{false};
  std::thread writer([&] {
    if (qx7host::AttachDirectoryThread() == nullptr) {
      failures.emplace_back(-1, qx7host::LastDirectoryError());
      return;
    }
    for (uint32_t sequence = kRecords; !stop.load(); ++sequence) {
      const int32_t code = write(sequence);
      if (code != DSS_OK) failures.emplace_back(code, qx7host::LastDirectoryError());
      if (code == DSS_OK && restarted.load()) ++landed_after_restart;
    }
    qx7host::DetachDirectoryThread();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int status = std::system(restart);
  restarted.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.store(true);
  writer.join();
  ASSERT_EQ(status, 0) << "the server did not restart";
  for (const auto& [code, reason] : failures) {
    EXPECT_EQ(code, qx7host::kDirectoryStorageError) << reason;
    EXPECT_FALSE(reason.empty());
  }
  EXPECT_GT(landed_after_restart, 0) << "no write landed once the server was back";
  int32_t code = -1;
  DSSSecurityElement* chain = nullptr;
  HeapGuard heap;
  code =
      Service<DSS_IdxSecFn>(DSS_SLOT_IDX_SEC)(u"RESTART", u"%", u"%", u"%", 'F', u"%", u"%", &chain, &heap);
  ASSERT_EQ(code, DSS_OK);
  int count = 0;
  for (const DSSSecurityElement* e = chain; e != nullptr; e = e->next, ++count) {
    EXPECT_GE(PayloadSequence(std::string(e->record.data, e->record.data_length)), 0)
        << "torn record " << count;
  }
  EXPECT_EQ(count, kRecords);
}

// A host connected as a role that may only read answers gets and indexes; every write fails with
// the store's code and the server's reason, and the directory keeps what it had.
TEST_F(DirectoryServerTest, ARoleThatOnlyChecksCannotWriteAndLosesNothing) {
  const std::string role = "qx7_check_" + std::to_string(getpid());
  ASSERT_EQ(
      scratch_->Execute("CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA " + scratch_->schema() +
                        " TO " + role + "; GRANT SELECT ON qx7_meta, qx7_objects, qx7_security TO " + role),
      "");
  std::string data = "kept";
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"X", u"A");
  record.data = data.data();
  record.data_length = static_cast<uint32_t>(data.size());
  ASSERT_EQ(CreSec(&record), DSS_OK);

  std::string error;
  auto checker = qx7host::OpenDirectory(scratch_->uri() + "&user=" + role, /*create=*/false, &error);
  ASSERT_NE(checker, nullptr) << error;
  qx7host::InstallDirectory(checker.get(), vector_.data());
  ASSERT_NE(qx7host::AttachDirectoryThread(), nullptr) << qx7host::LastDirectoryError();
  EXPECT_EQ(GetSec('F', u"LIB", u"X").code, DSS_OK);
  std::string other = "changed";
  DSSSecurityBlock update = SecurityBlock('F', u"LIB", u"X", u"A");
  update.data = other.data();
  update.data_length = static_cast<uint32_t>(other.size());
  DSSSecurityBlock create = SecurityBlock('F', u"LIB", u"Y", u"A");
  const struct {
    const char* what;
    std::function<int32_t()> call;
  } writes[] = {
      {"update", [&] { return UpdSec(&update); }},
      {"create", [&] { return CreSec(&create); }},
      {"delete",
       [&] {
         return DelSec({DSSKeySet{u"LIB", u"X", u"%", 'F'}});
       }},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.what);
    EXPECT_EQ(write.call(), qx7host::kDirectoryStorageError);
    EXPECT_NE(qx7host::LastDirectoryError().find("permission denied"), std::string::npos)
        << qx7host::LastDirectoryError();
  }
  qx7host::DetachDirectoryThread();
  checker.reset();

  OpenDirectory();
  const StoredSecurity kept = GetSec('F', u"LIB", u"X");
  EXPECT_EQ(kept.code, DSS_OK);
  EXPECT_EQ(kept.data, "kept");
  EXPECT_EQ(GetSec('F', u"LIB", u"Y").code, DSS_NOT_FOUND);
  EXPECT_EQ(scratch_->Execute("DROP OWNED BY " + role + "; DROP ROLE " + role), "");
}

}  // namespace
}  // namespace qx7sec::testing
