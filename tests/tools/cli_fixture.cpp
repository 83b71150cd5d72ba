// The fixture that runs the built tool. See cli_fixture.h.
#include "tools/cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx7sec::testing {

// Parses all of standard output as one document. On failure the test is marked failed and a null
// Json comes back, so the caller goes on and reports its own mismatches.
qx7cli::Json CliResult::Json() const {
  std::string error;
  std::optional<qx7cli::Json> document = qx7cli::Json::Parse(out, &error);
  EXPECT_TRUE(document.has_value()) << "not one JSON document (" << error << "):\n" << out;
  return document.value_or(qx7cli::Json());
}

std::vector<qx7cli::Json> CliResult::JsonLines() const {
  std::vector<qx7cli::Json> documents;
  // Each pass takes one line, from start up to the next newline, then moves start past that
  // newline. So "a\nb\n" gives two lines, and the loop stops once start reaches out.size().
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    // When the last line has no newline, end is npos and the substr below takes the rest of out.
    // That line is still parsed, and the break further down ends the loop.
    EXPECT_NE(end, std::string::npos) << "the last document ends its line:\n" << out;
    const std::string line = out.substr(start, end - start);
    std::string error;
    std::optional<qx7cli::Json> document = qx7cli::Json::Parse(line, &error);
    EXPECT_TRUE(document.has_value()) << "not one JSON document (" << error << "):\n" << line;
    if (document) documents.push_back(std::move(*document));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return documents;
}

const qx7cli::Json& At(const qx7cli::Json& json, std::string_view key) {
  // kMissing is static because a reference to it is returned and must outlive this call; as a
  // default Json it reads as null.
  static const qx7cli::Json kMissing;
  const qx7cli::Json* member = json.Get(key);
  if (member == nullptr) {
    ADD_FAILURE() << "no member \"" << key << "\" in " << json.Dump();
    return kMissing;
  }
  return *member;
}

namespace {

// The child's peak resident memory so far (VmHWM), 0 when it cannot be read.
long PeakRssKib(pid_t pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  // sscanf returns 1 only on the line that starts with the VmHWM label, so every other line is
  // skipped. If none matches, kib stays 0 and the memory limit never fires.
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// Starts `program` in `folder` with its standard input, output and error on pipes (each -1 in
// `fds` is left as the test's own); answers the child's id, fds[0] the write end of its input,
// fds[1] and fds[2] the read ends of its outputs.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::filesystem::path& folder, int fds[3]) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the executed program. The dup2 copies on 0, 1 and 2
  // below lack that flag, so only those reach it.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  // argv points into program and args, which outlive the exec, and ends with the null entry that
  // execv needs.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A failed chdir gives exit code 126 and a failed execv gives 127, so the result shows which
    // step failed. _exit skips the atexit handlers and stdio buffers copied from the test by fork.
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes the child's ends. Then end of file on out and err arrives once the child
  // exits, and the child sees end of input once fds[0] is closed.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  fds[0] = in[1];
  fds[1] = out[0];
  fds[2] = err[0];
  return pid;
}

// Death by a signal maps to 128 plus the signal's number, as a shell reports it: a SIGKILL from
// the limits gives 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder, const std::string& input) {
  return RunProgram(program, args, folder, RunLimits{.input = input});
}

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder, const RunLimits& limits) {
  int fds[3];
  const pid_t pid = Spawn(program, args, folder, fds);
  if (pid < 0) return {};
  // Feed the input and read both outputs together, so that no pipe fills up and blocks.
  signal(SIGPIPE, SIG_IGN);
  CliResult result;
  // The input is written from a block of whole repeats of about a pipe's size, not a short text
  // at a time.
  std::string input = limits.input;
  // Example: input "ab" with 3 repeats (total 6) doubles once to "abab", since doubling again
  // would pass 6. The block always holds whole repeats, so writing from offset written % size
  // continues the sequence.
  while (!input.empty() && input.size() < 65536 &&
         input.size() * 2 <= limits.input.size() * limits.input_repeats) {
    input += input;
  }
  // A total of 0 (empty input or 0 repeats) closes standard input at once, so the modulo further
  // down never divides by zero.
  const size_t total = limits.input.size() * limits.input_repeats;
  size_t written = 0;
  bool in_open = total != 0, out_open = true, err_open = true;
  if (!in_open) close(fds[0]);
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  while (out_open || err_open) {
    // The limits are checked once per poll round, at least every 100 ms. After the kill, killed
    // stops further kills, and the loop runs on until the dying child's pipes close.
    if (!result.killed && limits.rss_limit_kib != 0 && PeakRssKib(pid) > limits.rss_limit_kib) {
      ADD_FAILURE() << "the child passed " << limits.rss_limit_kib << " KiB of memory";
      kill(pid, SIGKILL);
      result.killed = true;
    }
    if (!result.killed && std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the child still ran after " << limits.timeout.count() << " s";
      kill(pid, SIGKILL);
      result.killed = true;
    }
    // A -1 descriptor makes poll skip the input slot once it is closed. The 100 ms timeout keeps
    // the limit checks running while the child is silent.
    pollfd polled[3] = {{fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}, {in_open ? fds[0] : -1, POLLOUT, 0}};
    // EINTR just retries. Any other poll error leaves the loop and goes straight to waiting for
    // the child.
    if (poll(polled, 3, 100) < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int k = 0; k < 2; ++k) {
      // POLLHUP is included so that end of file is seen: read then returns 0, and that output is
      // closed and its descriptor marked -1.
      if ((polled[k].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(polled[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (k == 0 ? out_open : err_open) = false;
        close(polled[k].fd);
        fds[k + 1] = -1;
      } else {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
    // With SIGPIPE ignored, a write to a child that closed its input fails instead of killing the
    // test, and any failed or empty write ends the input. In the example, once 4 bytes are
    // written, at is 0 and min(4, 2) sends the last "ab".
    if (in_open && (polled[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const size_t at = written % input.size();
      const ssize_t n = write(fds[0], input.data() + at, std::min(input.size() - at, total - written));
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == total) {
        close(fds[0]);
        in_open = false;
      }
    }
  }
  // Covers leaving the loop by a poll error while input was still open.
  if (in_open) close(fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and fills usage; on Linux ru_maxrss is the peak resident size over the
  // child's life, in KiB.
  wait4(pid, &status, 0, &usage);
  result.exit_code = ExitCode(status);
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

Conversation::Conversation(const std::vector<std::string>& args, const std::filesystem::path& folder) {
  int fds[3];
  pid_ = Spawn(QX7SEC_TOOL_PATH, args, folder, fds);
  if (pid_ < 0) return;
  signal(SIGPIPE, SIG_IGN);
  in_ = fds[0];
  out_fd_ = fds[1];
  close(fds[2]);  // its errors are not read: a full pipe would then be its own failure (EPIPE)
}

Conversation::~Conversation() {
  // The pipes are closed before the kill, and waitpid then reaps the child so that no zombie
  // outlives the test.
  if (in_ >= 0) close(in_);
  if (out_fd_ >= 0) close(out_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Conversation::Send(const std::string& text) {
  // ASSERT fails the test and returns from this void method when the tool never started.
  ASSERT_GE(in_, 0);
  size_t written = 0;
  // write may take only part of the text, so the loop resumes after what went out. With SIGPIPE
  // ignored, a closed pipe makes n negative and the assertion fails.
  while (written < text.size()) {
    const ssize_t n = write(in_, text.data() + written, text.size() - written);
    ASSERT_GT(n, 0) << "write: " << std::strerror(errno);
    written += static_cast<size_t>(n);
  }
}

bool Conversation::ReadSome(std::chrono::milliseconds wait) {
  if (out_fd_ < 0) return false;
  pollfd polled = {out_fd_, POLLIN, 0};
  // A timeout or poll error counts as still open with nothing new, so Await keeps trying until its
  // own deadline.
  if (poll(&polled, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(out_fd_, buffer, sizeof buffer);
  if (n <= 0) {
    close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  out_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool Conversation::Await(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The search starts at seen_, so each call needs its own occurrence. With out_ "ok\nok\n", one
    // Await("ok") moves seen_ to 2, and the next finds the second "ok" at 3.
    if (const size_t at = out_.find(text, seen_); at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each wait gets only the time that is left, so the whole call keeps to timeout. Once the
    // output has ended, the text can no longer come.
    if (left.count() <= 0 || !ReadSome(left)) return false;
  }
}

int Conversation::Finish(std::chrono::seconds timeout) {
  // Closing its input is what tells the tool that the conversation is over.
  if (in_ >= 0) close(in_);
  in_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Its output is read to the end first, so that it cannot block on a full pipe.
  while (ReadSome(std::chrono::milliseconds(100))) {
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  int status = 0;
  // WNOHANG with 10 ms sleeps lets the deadline be checked between tries. pid_ becomes -1 only
  // once the child is reaped, so the destructor then neither kills nor waits.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the tool still ran " << timeout.count() << " s after its input ended";
      return -1;  // the destructor kills it
    }
    usleep(10000);
  }
  pid_ = -1;
  return ExitCode(status);
}

InProcess::InProcess(const std::filesystem::path& directory) {
  qx7host::HostOptions options;
  options.directory_path = directory.string();
  std::string error;
  session_ = qx7host::HostSession::Start(options, &error);
  EXPECT_NE(session_, nullptr) << error;
}

InProcess::~InProcess() {
  // Each token that Token made is destroyed here, through a fresh Policy on the same host.
  for (SEC_Token token : tokens_) policy::Policy(session_->host()).DestroyToken(token);
}

SEC_Token InProcess::Token(const std::u16string& principal) {
  const SEC_Token token = policy::Policy(session_->host()).Token(principal);
  EXPECT_NE(token, 0u) << "SecCreateToken";
  tokens_.push_back(token);
  return token;
}

void CliTest::SetUp() {
  // mkdtemp fills in the Xs in place, so pattern then holds the new folder's path.
  char pattern[] = "/tmp/qx7cli-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  folder_ = pattern;
}

// remove_all deletes the folder together with the directory file and anything else the tool wrote
// there.
void CliTest::TearDown() { std::filesystem::remove_all(folder_); }

CliResult CliTest::Run(const std::vector<std::string>& args, const std::string& input) const {
  return RunProgram(QX7SEC_TOOL_PATH, args, folder_, input);
}

CliResult CliTest::Ok(const std::vector<std::string>& args, const std::string& input) const {
  CliResult result = Run(args, input);
  std::string joined;
  // joined rebuilds the command line, so a failure message shows which call failed.
  for (const std::string& arg : args) joined += " " + arg;
  EXPECT_EQ(result.exit_code, 0) << "qx7sec" << joined << "\nstdout:\n"
                                 << result.out << "\nstderr:\n"
                                 << result.err;
  return result;
}

qx7cli::Json CliTest::OkJson(std::vector<std::string> args) const {
  // args is taken by value, so --json can go first without touching the caller's vector.
  args.insert(args.begin(), "--json");
  return Ok(args).Json();
}

qx7cli::Json CliTest::ComponentError(std::vector<std::string> args) const {
  args.insert(args.begin(), "--json");
  const CliResult result = Run(args);
  // The document is still read when the exit code differs, so the failure shows what the tool
  // wrote.
  EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
  const qx7cli::Json document = result.Json();
  const qx7cli::Json& error = At(document, "error");
  // When no error object came (At has already failed), an empty object is returned, so the
  // caller's own lookups report missing members.
  if (!error.is_object()) return qx7cli::Json::MakeObject();
  EXPECT_EQ(At(error, "kind").as_string(), "component");
  return error;
}

void CliTest::InitAsAdmin() const { Ok({"--as", "admin", "init"}); }

void InProcess::StoreACL(SEC_ACLData acl, std::u16string_view role, SEC_AccessMask mask) {
  SEC_Handle handle = 0;
  // Opening is asserted because every later call needs the handle. The later steps use EXPECT, so
  // the handle is still closed when one of them fails.
  ASSERT_EQ(
      Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL, Token(u"admin"), static_cast<SEC_ACLData*>(nullptr), &handle),
      0);
  SEC_ACEData ace = policy::ACERecord(SEC_ACE_GRANT, role, mask);
  EXPECT_EQ(Call<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE, handle, &ace), 0);
  EXPECT_EQ(Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL, handle, &acl), 0);
  EXPECT_EQ(Call<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle, handle), 0);
}

}  // namespace qx7sec::testing
