// The PostgreSQL client library is loaded only when a location names a server: its table, the
// errors of a library that is missing or is not the client library, and the tool's start on a
// SQLite file, which never loads it. Built only with the PostgreSQL store.
#include "host/directory/postgres_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

TEST(PostgresClientTest, FirstLoadResolvesEveryFunctionOnceForAllThreads) {
  constexpr int kThreads = 4;
  std::vector<const qx7host::PostgresClient*> loaded(kThreads, nullptr);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { loaded[i] = qx7host::LoadedPostgresClient(&errors[i]); });
    }
  }
  ASSERT_NE(loaded[0], nullptr) << errors[0];
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(loaded[i], loaded[0]) << "thread " << i;
#define QX7_EXPECT_RESOLVED(name) EXPECT_NE(loaded[0]->name, nullptr) << #name;
  QX7_POSTGRES_CLIENT_FUNCTIONS(QX7_EXPECT_RESOLVED)
#undef QX7_EXPECT_RESOLVED
  // The table calls the library: a connection to nowhere fails with libpq's own status.
  PGconn* connection = loaded[0]->PQconnectdb("host=/nonexistent-qx7 dbname=none connect_timeout=1");
  EXPECT_EQ(loaded[0]->PQstatus(connection), CONNECTION_BAD);
  EXPECT_NE(std::string(loaded[0]->PQerrorMessage(connection)), "");
  loaded[0]->PQfinish(connection);
}

TEST(PostgresClientTest, AMissingOrForeignLibraryIsRefusedWithTheLoadersReason) {
  const struct {
    const char* file;
    std::string message;  // what the error begins with
    std::string reason;   // and what it holds after
  } cases[] = {
      {"libqx7-no-such-client.so.5",
       "the PostgreSQL client library libqx7-no-such-client.so.5 could not be loaded: ",
       "cannot open shared object file"},
      // A library that loads but is not the client: the first function it lacks is named.
      {"libsqlite3.so.0", "the PostgreSQL client library libsqlite3.so.0 has no PQclear: ", "PQclear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    EXPECT_EQ(qx7host::LoadPostgresClient(c.file, &error), nullptr);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_NE(error.find(c.reason, c.message.size()), std::string::npos) << error;
  }
}

// The dynamic loader's own account of the files a run of the tool loads.
std::string LoadedFiles(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"LD_DEBUG=files", QX7SEC_TOOL_PATH};
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/env", command, folder).err;
}

class PostgresClientCliTest : public CliTest {};

TEST_F(PostgresClientCliTest, TheClientLibraryIsLoadedOnlyForAServer) {
  // A SQLite directory: the whole life of the tool without the client library.
  const std::string sqlite = LoadedFiles(folder(), {"--dir", "qx7sec.db", "--as", "admin", "init"});
  EXPECT_NE(sqlite.find("libqx7sec00.so"), std::string::npos) << "the loader's account is missing";
  EXPECT_EQ(sqlite.find("libpq"), std::string::npos) << sqlite;
  // A server's URI loads it, even when the server is not there.
  const std::string server = LoadedFiles(
      folder(),
      {"--dir", "postgresql:///none?host=/nonexistent-qx7&connect_timeout=1", "--as", "admin", "state"});
  EXPECT_NE(server.find(std::string("file=") + qx7host::kPostgresClientLibrary), std::string::npos) << server;
}

}  // namespace
}  // namespace qx7sec::testing
