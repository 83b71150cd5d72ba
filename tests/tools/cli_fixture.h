// Runs the built qx7sec binary as a user would: in a fresh temporary folder, with its directory
// file there, capturing standard output, standard error, the exit code and its peak memory; or
// talks to it line by line over pipes. InProcess reaches the component on the same directory
// file through its function vector, to store what the tool itself would refuse.
//
// A test uses its fixture from its own thread only.
#ifndef QX7SEC_TESTS_TOOLS_CLI_FIXTURE_H_
#define QX7SEC_TESTS_TOOLS_CLI_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "testing/policy.h"
#include "tools/qx7sec/json.h"

namespace qx7sec::testing {

using policy::PutWide;

struct CliResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's peak resident memory
  bool killed = false;    // stopped by RunLimits (time or memory), exit_code is then 128 + signal
  // Standard output read as one JSON document (fails the test when it is not one).
  qx7cli::Json Json() const;
  // Standard output read as JSON Lines, as `run --json` writes it: one document on each line
  // (fails the test for a line that is not one, or a last line without its newline).
  std::vector<qx7cli::Json> JsonLines() const;
};

// Bounds for one run of the tool, so that a fault (a hang, memory without end) fails the test
// instead of the machine.
struct RunLimits {
  std::string input;                  // standard input
  size_t input_repeats = 1;           // `input` is fed this many times over
  std::chrono::seconds timeout{120};  // then the child is killed
  long rss_limit_kib = 0;             // the child is killed once its peak memory passes it; 0: none
};

// A member of a JSON object. A missing one fails the test and reads as null, whose as_*() then
// throws (a failure of its own) rather than crashing the test binary.
const qx7cli::Json& At(const qx7cli::Json& json, std::string_view key);

// Runs `program` with `args` in `folder`, feeding `input` to its standard input.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder, const std::string& input = "");
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder, const RunLimits& limits);

// The tool running with pipes on its standard input and output, for a test that writes a line
// and waits for the answer before it writes the next. The child is killed if still running when
// this goes away.
class Conversation {
 public:
  Conversation(const std::vector<std::string>& args, const std::filesystem::path& folder);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Writes `text` to the tool's standard input.
  void Send(const std::string& text);
  // Reads standard output until it holds `text` after what earlier calls found, or `timeout`
  // passes; answers whether it came.
  bool Await(const std::string& text, std::chrono::seconds timeout);
  // Closes standard input, reads the rest of the output and answers the exit code (or -1, with
  // a failure, when the tool still runs after `timeout`).
  int Finish(std::chrono::seconds timeout);
  // All that standard output held so far.
  const std::string& output() const { return out_; }

 private:
  // Reads what standard output has within `wait`; false once it is closed.
  bool ReadSome(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  std::string out_;
  size_t seen_ = 0;  // Await looks from here
};

// The component on a test's directory file, in the test's process, while the tool is not running.
class InProcess {
 public:
  explicit InProcess(const std::filesystem::path& directory);
  ~InProcess();
  bool started() const { return session_ != nullptr; }

  template <class Fn, class... A>
  SEC_RC Call(int slot, A... args) {
    return session_->host().Entry<Fn>(slot)(args...);
  }
  // A token of `principal`, destroyed with this.
  SEC_Token Token(const std::u16string& principal);
  // Stores `acl` (its key, ACDName and Owner as given) as admin, with one grant entry that gives
  // `role` the rights of `mask`.
  void StoreACL(SEC_ACLData acl, std::u16string_view role, SEC_AccessMask mask);
  // The policy builder on this component, for records that the tool itself does not store.
  policy::Policy policy() { return policy::Policy(session_->host()); }

 private:
  std::unique_ptr<qx7host::HostSession> session_;
  std::vector<SEC_Token> tokens_;
};

// A command line that is a usage error, and what the error says.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // qx7sec with `args` in the test's folder (directory file ./qx7sec.db there).
  CliResult Run(const std::vector<std::string>& args, const std::string& input = "") const;
  // The same, expecting exit code 0; its output.
  CliResult Ok(const std::vector<std::string>& args, const std::string& input = "") const;
  // The same, expecting exit code 0, with --json first; the document.
  qx7cli::Json OkJson(std::vector<std::string> args) const;
  // The same with --json first, expecting exit code 3; the "error" member of the document.
  qx7cli::Json ComponentError(std::vector<std::string> args) const;
  // `init` as the principal "admin", who then administers the default ACD.
  void InitAsAdmin() const;
  // Runs each case: exit code 2, the message on standard error (or, with --json, on standard
  // output), and no directory file made.
  void ExpectUsageErrors(const std::vector<UsageCase>& cases) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_TOOLS_CLI_FIXTURE_H_
