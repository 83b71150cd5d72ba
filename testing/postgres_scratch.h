// A PostgreSQL database of a test's own: a fresh schema in the server that QX7_TEST_POSTGRES_URI
// names (scripts/with-postgres.sh starts one), and the URI of a directory whose tables live in that
// schema only. The schema and everything in it are dropped when this goes, so tests running at
// the same time on one server never see each other's records.
//
// Belongs to the thread that made it.
#ifndef QX7SEC_TESTING_POSTGRES_SCRATCH_H_
#define QX7SEC_TESTING_POSTGRES_SCRATCH_H_

#include <string>

namespace qx7sec::testbed {

class PostgresScratch {
 public:
  PostgresScratch();
  ~PostgresScratch();
  PostgresScratch(const PostgresScratch&) = delete;
  PostgresScratch& operator=(const PostgresScratch&) = delete;

  // Whether the schema was made; else why not (no server named, or this build has no
  // PostgreSQL store), for the test to skip with.
  bool ready() const { return !uri_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // The directory's URI: the server's, with the schema as the connection's search path.
  const std::string& uri() const { return uri_; }
  // The server's URI as given, and the schema's name.
  const std::string& server_uri() const { return server_uri_; }
  const std::string& schema() const { return schema_; }

  // Runs SQL on the server as the test's administrator, with the schema as the search path;
  // the text of the error, empty on success.
  std::string Execute(const std::string& sql) const;

 private:
  std::string server_uri_;
  std::string schema_;
  std::string uri_;
  std::string why_not_;
};

// The URI `uri` with `search_path` as the connection's search path.
std::string WithSearchPath(const std::string& uri, const std::string& search_path);

}  // namespace qx7sec::testbed

#endif  // QX7SEC_TESTING_POSTGRES_SCRATCH_H_
