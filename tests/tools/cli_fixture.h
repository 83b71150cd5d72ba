// Runs the built qx7sec binary as a user would: in a fresh temporary folder, with its directory
// file there, capturing standard output, standard error and the exit code.
#ifndef QX7SEC_TESTS_TOOLS_CLI_FIXTURE_H_
#define QX7SEC_TESTS_TOOLS_CLI_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qx7sec/json.h"

namespace qx7sec::testing {

struct CliResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  // Standard output read as one JSON document (fails the test when it is not one).
  qx7cli::Json Json() const;
};

// A member of a JSON object. A missing one fails the test and reads as null, whose as_*() then
// throws (a failure of its own) rather than crashing the test binary.
const qx7cli::Json& At(const qx7cli::Json& json, std::string_view key);

// Runs `program` with `args` in `folder`, feeding `input` to its standard input.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder, const std::string& input = "");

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

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_TOOLS_CLI_FIXTURE_H_
