// What the PostgreSQL directory does with what it finds at a location that it did not make: a URI
// that libpq cannot use, a server that never answers, another writer's lock held too long, and a
// database whose tables are not the directory's. Built only with the PostgreSQL store; the tests
// that need a server skip without one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/directory/directory_service.h"
#include "testing/postgres_scratch.h"

namespace qx7sec::testing {
namespace {

// libpq quotes the piece of a URI it cannot use, or the whole URI; the message never shows a
// password, in the user part or as a parameter.
TEST(PostgresLocationTest, AnUnusableUriIsRefusedWithoutItsPassword) {
  const struct {
    const char* uri;
    const char* password;
  } kCases[] = {
      {"postgresql://admin:100%sure@/qx7?host=/nonexistent", "100%sure"},
      {"postgresql://admin:ab%00cd@/qx7?host=/nonexistent", "ab%00cd"},
      {"postgresql://admin:50%?off@%2Fnonexistent/qx7", "50%?off"},
      {"postgresql://admin:s3cret@[::1/qx7", "s3cret"},
      {"postgresql://admin:s3cret@[::1]x/qx7", "s3cret"},
      {"postgresql:///qx7?host=/nonexistent&password=100%sure", "100%sure"},
      {"postgresql:///qx7?password=ab%00cd&host=/nonexistent", "ab%00cd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    std::string error;
    EXPECT_EQ(qx7host::OpenDirectory(c.uri, /*create=*/false, &error), nullptr);
    EXPECT_NE(error.find("cannot connect to the directory server: "), std::string::npos) << error;
    EXPECT_EQ(error.find(c.password), std::string::npos) << error;
  }
}

// A server that takes the connection and never answers: an open without a connect_timeout of its
// own gives up, saying why, where libpq alone would wait for ever. The open runs in a child, so
// that a wait that never ends fails the test instead of holding it up.
TEST(PostgresLocationTest, AServerThatNeverAnswersIsGivenUpOn) {
  std::string folder = ::testing::TempDir() + "qx7mute-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string socket_path = folder + "/.s.PGSQL.5432";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("PGCONNECT_TIMEOUT");
    std::string error;
    const bool refused = qx7host::OpenDirectory("postgresql:///qx7?host=" + folder, false, &error) == nullptr;
    ::_exit(refused && error.find("timeout expired") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the open was still waiting for the server after a minute";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the open was not refused for its timeout";
  }
  ::close(listener);
  ::unlink(socket_path.c_str());
  ::rmdir(folder.c_str());
}

// A writer that waits for another writer's lock past the lock_timeout of its URI repeats the call,
// as it does any other conflict: here the other writer lets go after a second, and the create lands.
TEST(PostgresConflictTest, ALockHeldPastTheLockTimeoutIsRepeated) {
  testbed::PostgresScratch scratch;
  if (!scratch.ready()) GTEST_SKIP() << scratch.why_not();
  std::string error;
  ASSERT_NE(qx7host::OpenDirectory(scratch.uri(), /*create=*/true, &error), nullptr) << error;
  // The scratch URI ends in its options; the writer's waits for a lock give up after 100 ms.
  const auto directory = qx7host::OpenDirectory(scratch.uri() + "%20-clock_timeout%3D100", false, &error);
  ASSERT_NE(directory, nullptr) << error;
  const auto connection = directory->Connect(&error);
  ASSERT_NE(connection, nullptr) << error;

  const std::string marker = "/* the other writer of " + scratch.schema() + " */";
  std::string other_error;
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    other_error = scratch.Execute(marker +
                                  "BEGIN; SELECT value FROM qx7_meta WHERE key = 'generation' FOR UPDATE;"
                                  " SELECT pg_sleep(1); COMMIT;");
    other_done.store(true);
  });
  // Until the other writer holds the lock (it sleeps only after taking it).
  const std::string holding =
      "DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE wait_event = 'PgSleep'"
      " AND position('" +
      marker + "' in query) > 0) THEN RAISE 'not yet'; END IF; END$$";
  while (!other_done.load() && !scratch.Execute(holding).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<qx7host::Operation> batch(1);
  batch[0].action = qx7host::Action::kCreate;
  batch[0].object = {
      .type = 'A', .prefix = u"LIB", .name = u"PAYROLL", .updated_by = u"tester", .data = u"x"};
  std::size_t failed = 0;
  EXPECT_EQ(connection->Apply(batch, &failed, nullptr), DSS_OK) << connection->last_error();
  other.join();
  EXPECT_EQ(other_error, "");
}

// The directory's tables as it makes them, for the cases that change one of them.
constexpr char kDirectoryTables[] = R"sql(
CREATE TABLE qx7_meta(key TEXT PRIMARY KEY, value BIGINT NOT NULL);
INSERT INTO qx7_meta VALUES ('schema_version', 2), ('generation', 0), ('changes', 0);
CREATE TABLE qx7_objects(
  type BIGINT NOT NULL, prefix BYTEA NOT NULL, name BYTEA NOT NULL, description BYTEA NOT NULL,
  updated_by BYTEA NOT NULL, written_at TEXT NOT NULL, data_length BIGINT NOT NULL, data BYTEA NOT NULL,
  generation BIGINT NOT NULL, PRIMARY KEY(type, prefix, name));
CREATE TABLE qx7_security(
  type BIGINT NOT NULL, prefix BYTEA NOT NULL, name BYTEA NOT NULL, acd_id BYTEA NOT NULL,
  key4 BYTEA NOT NULL, description BYTEA NOT NULL, updated_by BYTEA NOT NULL, written_at TEXT NOT NULL,
  data_length BIGINT NOT NULL, data BYTEA NOT NULL, owner_domain BYTEA NOT NULL,
  owner_user BYTEA NOT NULL, generation BIGINT NOT NULL, PRIMARY KEY(type, prefix, name));
)sql";

// Tables of the directory's names that another application made, or that lost or changed a column,
// are refused, by an open that creates as by one that does not, and nothing is added to them.
TEST(PostgresForeignTablesTest, AreRefusedAndLeftAsTheyWere) {
  const struct {
    const char* what;
    std::string sql;
    const char* reason;
    const char* reason_to_open;  // when an open that does not create stops earlier, at the version
    const char* still;           // a condition on the schema that the refused open keeps true
    bool created = false;        // an open that creates makes the missing table, as init does
  } kCases[] = {
      {"another application's key-value qx7_meta",
       "CREATE TABLE qx7_meta(key TEXT PRIMARY KEY, value BIGINT NOT NULL); INSERT INTO qx7_meta VALUES "
       "('color', 3);",
       "holds rows but no schema version", "the directory's schema version is none",
       "(SELECT count(*) FROM qx7_meta) = 1 AND to_regclass('qx7_objects') IS NULL"},
      {"another application's qx7_objects",
       "CREATE TABLE qx7_objects(type BIGINT, prefix TEXT, name TEXT, note TEXT);",
       "qx7_objects.prefix bytea, qx7_objects.name bytea, qx7_objects.description bytea",
       "no directory at this PostgreSQL database",
       "to_regclass('qx7_meta') IS NULL AND to_regclass('qx7_security') IS NULL"},
      {"a directory whose security data became text",
       std::string(kDirectoryTables) + "ALTER TABLE qx7_security ALTER COLUMN data TYPE TEXT;",
       "these columns are missing, of another type or nullable: qx7_security.data bytea", nullptr,
       "(SELECT count(*) FROM qx7_meta) = 3"},
      {"a directory whose object generation may be NULL",
       std::string(kDirectoryTables) + "ALTER TABLE qx7_objects ALTER COLUMN generation DROP NOT NULL;",
       ": qx7_objects.generation bigint", nullptr, "(SELECT count(*) FROM qx7_meta) = 3"},
      {"a directory without its security table", std::string(kDirectoryTables) + "DROP TABLE qx7_security;",
       ": qx7_security.type bigint, qx7_security.prefix bytea", nullptr,
       "to_regclass('qx7_security') IS NULL",
       /*created=*/true},
  };
  for (const auto& c : kCases) {
    for (const bool create : {true, false}) {
      if (create && c.created) continue;
      SCOPED_TRACE(std::string(c.what) + (create ? ", an open that creates" : ", an open"));
      testbed::PostgresScratch scratch;
      if (!scratch.ready()) GTEST_SKIP() << scratch.why_not();
      ASSERT_EQ(scratch.Execute(c.sql), "");
      std::string error;
      EXPECT_EQ(qx7host::OpenDirectory(scratch.uri(), create, &error), nullptr);
      const char* reason = !create && c.reason_to_open != nullptr ? c.reason_to_open : c.reason;
      EXPECT_NE(error.find(reason), std::string::npos) << error;
      const std::string holds = scratch.Execute(std::string("DO $$BEGIN IF NOT (") + c.still +
                                                ") THEN RAISE 'changed'; END IF; END$$");
      EXPECT_EQ(holds, "") << "the tables were changed";
    }
  }
}

}  // namespace
}  // namespace qx7sec::testing
