// run: a script of commands in one process, sharing one session and each identity's token (and
// so its mask cache).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/script.h"

namespace qx7cli {
namespace {

// The progress line on standard error, for long scripts on a terminal only.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(total >= 200 && ::isatty(2) == 1) {}
  ~Progress() {
    if (drawn_) std::fputs("\r\033[K", stderr);
  }
  void At(size_t line) {
    if (!shown_ || (line % 64) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\rqx7sec run: line %zu of %zu (%zu%%)", line, total_, line * 100 / total_);
  }

 private:
  size_t total_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// A line that is not a command at all: shown like a usage error.
void ReportLineError(Output& out, const std::string& message) {
  if (!out.json()) {
    std::fprintf(stderr, "qx7sec: run: %s\n", message.c_str());
    return;
  }
  Json document = Json::MakeObject();
  Json& body = document.Set("error", Json::MakeObject());
  body.Set("kind", "usage");
  body.Set("command", "run");
  body.Set("message", message);
  out.Emit(document, [](std::FILE*) {});
}

std::vector<std::string> ReadLines(const Args& args) {
  const std::string& file = args.operand(0);
  std::vector<std::string> lines;
  std::string line;
  if (file == "-") {
    while (std::getline(std::cin, line)) lines.push_back(line);
    return lines;
  }
  std::ifstream in(file);
  if (!in) throw args.Error("cannot read the script " + file);
  while (std::getline(in, line)) lines.push_back(line);
  if (in.bad()) throw args.Error("cannot read the script " + file);
  return lines;
}

int Run(Context& context, const Args& args) {
  const bool keep_going = args.Has("--keep-going");
  const std::vector<std::string> lines = ReadLines(args);
  Output& out = context.out();
  if (out.json()) out.StartCollecting();

  Json results = Json::MakeArray();
  int first_failure = kExitOk;
  size_t ran = 0, failed = 0, denied = 0;
  size_t stopped_at = 0;
  {
    Progress progress(lines.size());
    for (size_t n = 0; n < lines.size(); ++n) {
      progress.At(n);
      int code = kExitOk;
      try {
        const std::vector<std::string> words = SplitWords(lines[n]);
        if (words.empty()) continue;
        if (words.front() == "run") throw UsageError("a script cannot run another script");
        code = Dispatch(context, words);
      } catch (const UsageError& error) {
        ReportLineError(out, error.what());
        code = kExitUsage;
      }
      ++ran;
      if (out.json()) {
        Json entry = Json::MakeObject();
        entry.Set("line", static_cast<int64_t>(n + 1));
        entry.Set("exit", code);
        std::vector<Json> documents = out.TakeCollected();
        entry.Set("result", documents.empty() ? Json() : documents.back());
        results.Push(std::move(entry));
        out.StartCollecting();
      }
      if (code == kExitDenied) ++denied;
      if (code == kExitUsage || code == kExitComponentError) {
        ++failed;
        if (first_failure == kExitOk) first_failure = code;
        if (!out.json()) std::fprintf(stderr, "qx7sec: run: line %zu failed (exit %d)\n", n + 1, code);
        if (!keep_going) {
          stopped_at = n + 1;
          break;
        }
      }
    }
  }
  if (out.json()) {
    out.TakeCollected();
    Json summary = Json::MakeObject();
    summary.Set("lines", results);
    summary.Set("ran", static_cast<int64_t>(ran));
    summary.Set("failed", static_cast<int64_t>(failed));
    summary.Set("denied", static_cast<int64_t>(denied));
    if (stopped_at != 0) summary.Set("stoppedAt", static_cast<int64_t>(stopped_at));
    out.Emit(summary, [](std::FILE*) {});
  }
  if (first_failure != kExitOk) return first_failure;
  return denied > 0 ? kExitDenied : kExitOk;
}

}  // namespace

std::vector<Command> RunCommands() {
  return {
      {.path = "run",
       .operands = "FILE",
       .summary = "run a script of commands (FILE, or - for standard input) in one process",
       .options = {{"--keep-going", "", "go on after a failing line"}},
       .run = Run,
       .details = "One command per line, in the same words as on the command line (without 'qx7sec');\n"
                  "--as, --group and --privileged-token may start a line. '#' begins a comment; quote\n"
                  "words with blanks. All lines share one session and one token (and mask cache) per\n"
                  "identity. The script stops at the first failing line unless --keep-going; a denied\n"
                  "check is an answer, not a failure. Exit code: that of the first failure, else 1 when\n"
                  "a check was denied, else 0. With --json, one document holds every line's result."},
  };
}

}  // namespace qx7cli
