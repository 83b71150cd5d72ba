// The fixture that runs the built tool. See cli_fixture.h.
#include "tools/cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qx7sec::testing {

qx7cli::Json CliResult::Json() const {
  std::string error;
  std::optional<qx7cli::Json> document = qx7cli::Json::Parse(out, &error);
  EXPECT_TRUE(document.has_value()) << "not one JSON document (" << error << "):\n" << out;
  return document.value_or(qx7cli::Json());
}

const qx7cli::Json& At(const qx7cli::Json& json, std::string_view key) {
  static const qx7cli::Json kMissing;
  const qx7cli::Json* member = json.Get(key);
  if (member == nullptr) {
    ADD_FAILURE() << "no member \"" << key << "\" in " << json.Dump();
    return kMissing;
  }
  return *member;
}

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder, const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed the input and read both outputs together, so that no pipe fills up and blocks.
  signal(SIGPIPE, SIG_IGN);
  CliResult result;
  size_t written = 0;
  if (input.empty()) close(in[1]);
  bool in_open = !input.empty(), out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) break;
    char buffer[65536];
    for (int k = 0; k < 2; ++k) {
      if ((fds[k].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (k == 0 ? out_open : err_open) = false;
        fds[k].fd = -1;
        close(k == 0 ? out[0] : err[0]);
      } else {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
    if (in_open && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(in[1]);
        in_open = false;
      }
    }
  }
  if (in_open) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void CliTest::SetUp() {
  char pattern[] = "/tmp/qx7cli-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  folder_ = pattern;
}

void CliTest::TearDown() { std::filesystem::remove_all(folder_); }

CliResult CliTest::Run(const std::vector<std::string>& args, const std::string& input) const {
  return RunProgram(QX7SEC_TOOL_PATH, args, folder_, input);
}

CliResult CliTest::Ok(const std::vector<std::string>& args, const std::string& input) const {
  CliResult result = Run(args, input);
  std::string joined;
  for (const std::string& arg : args) joined += " " + arg;
  EXPECT_EQ(result.exit_code, 0) << "qx7sec" << joined << "\nstdout:\n" << result.out << "\nstderr:\n" << result.err;
  return result;
}

qx7cli::Json CliTest::OkJson(std::vector<std::string> args) const {
  args.insert(args.begin(), "--json");
  return Ok(args).Json();
}

qx7cli::Json CliTest::ComponentError(std::vector<std::string> args) const {
  args.insert(args.begin(), "--json");
  const CliResult result = Run(args);
  EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
  const qx7cli::Json document = result.Json();
  const qx7cli::Json& error = At(document, "error");
  if (!error.is_object()) return qx7cli::Json::MakeObject();
  EXPECT_EQ(At(error, "kind").as_string(), "component");
  return error;
}

void CliTest::InitAsAdmin() const { Ok({"--as", "admin", "init"}); }

}  // namespace qx7sec::testing
