// run: a script of commands in one process, sharing one session and each identity's token (and
// so its mask cache).
//
// Each line runs as soon as it has been read, and its result is flushed before the next line is
// read: a script on a pipe is answered line by line, and an endless one holds no more than one
// line (kMaxScriptLineBytes) in memory. With --json the one document is written in parts as the
// lines run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/script.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

// The progress line on standard error, for long scripts on a terminal only. The number of lines
// is known beforehand only for a regular file.
class Progress {
 public:
  explicit Progress(std::optional<size_t> total)
      : total_(total), shown_(::isatty(2) == 1 && (!total || *total >= kShownFrom)) {}
  ~Progress() {
    if (drawn_) std::fputs("\r\033[K", stderr);
  }
  void At(size_t line) {
    if (!shown_ || (line % 64) != 0 || line < (total_ ? 0 : kShownFrom)) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    if (total_) {
      std::fprintf(stderr, "\rqx7sec run: line %zu of %zu (%zu%%)", line, *total_, line * 100 / *total_);
    } else {
      std::fprintf(stderr, "\rqx7sec run: line %zu", line);
    }
  }

 private:
  static constexpr size_t kShownFrom = 200;
  std::optional<size_t> total_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// The lines of a regular file from where `fd` stands, which it is left at again; nullopt for
// anything else (a pipe, a terminal, a device), which may never end.
std::optional<size_t> CountLines(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return std::nullopt;
  size_t lines = 0;
  char buffer[65536];
  ssize_t n = 0;
  bool ends_in_newline = true;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    ends_in_newline = buffer[n - 1] == '\n';
  }
  if (::lseek(fd, start, SEEK_SET) != start) return std::nullopt;
  return lines + (ends_in_newline ? 0 : 1);
}

// The script's file, open for reading (standard input for "-"); closes what it opened.
class ScriptFile {
 public:
  explicit ScriptFile(const Args& args) {
    const std::string& name = args.operand(0);
    if (name == "-") return;
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw args.Error("cannot read the script " + name + ": " + std::strerror(errno));
    opened_ = true;
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
      throw args.Error("cannot read the script " + name + ": it is a folder");
    }
  }
  ~ScriptFile() {
    if (opened_) ::close(fd_);
  }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = 0;
  bool opened_ = false;
};

// A line that is not a command at all: shown like a usage error.
void ReportLineError(Output& out, const std::string& message) {
  if (!out.json()) {
    Print(stderr, "qx7sec: run: %s\n", message.c_str());
    return;
  }
  Json document = Json::MakeObject();
  Json& body = document.Set("error", Json::MakeObject());
  body.Set("kind", "usage");
  body.Set("command", "run");
  body.Set("message", message);
  out.Emit(document, [](std::FILE*) {});
}

// The one document of a run in JSON mode, written in parts: {"lines": [ entry, ... ], totals}.
// It is laid out as Json::Dump lays out the whole.
class JsonReport {
 public:
  explicit JsonReport(std::FILE* file) : file_(file) { std::fputs("{\n  \"lines\": [", file_); }
  void Add(const Json& entry) {
    std::fputs(any_ ? ",\n    " : "\n    ", file_);
    const std::string dumped = entry.Dump(true, 2);
    std::fwrite(dumped.data(), 1, dumped.size(), file_);
    any_ = true;
  }
  void Finish(const Json& totals) {
    std::fputs(any_ ? "\n  ]" : "]", file_);
    for (const auto& [name, value] : totals.as_object()) {
      std::fprintf(file_, ",\n  \"%s\": %s", name.c_str(), value.Dump(false).c_str());
    }
    std::fputs("\n}\n", file_);
  }

 private:
  std::FILE* file_;
  bool any_ = false;
};

// The words of one line, or a UsageError for a line that is not a command.
std::vector<std::string> LineWords(LineReader::Status status, const std::string& line, size_t number) {
  if (status == LineReader::Status::kTooLong) {
    throw UsageError("line " + std::to_string(number) + " is longer than " +
                     std::to_string(kMaxScriptLineBytes) + " bytes, the longest a script line may be");
  }
  std::vector<std::string> words = SplitWords(line);
  if (!words.empty() && words.front() == "run") throw UsageError("a script cannot run another script");
  return words;
}

int Run(Context& context, const Args& args) {
  const bool keep_going = args.Has("--keep-going");
  const ScriptFile script(args);
  Output& out = context.out();
  std::optional<JsonReport> report;
  if (out.json()) {
    out.StartCollecting();
    report.emplace(out.file());
  }

  int first_failure = kExitOk;
  size_t ran = 0, failed = 0, denied = 0;
  size_t stopped_at = 0;
  {
    Progress progress(::isatty(2) == 1 ? CountLines(script.fd()) : std::nullopt);
    LineReader reader(script.fd());
    std::string line;
    bool skip_rest = false;  // the rest of a line that was too long is still to be read
    for (size_t number = 1;; ++number) {
      progress.At(number - 1);
      int code = kExitOk;
      try {
        if (skip_rest) {
          skip_rest = false;
          reader.SkipRest();
        }
        const LineReader::Status status = reader.Next(&line);
        if (status == LineReader::Status::kEnd) break;
        skip_rest = status == LineReader::Status::kTooLong;
        const std::vector<std::string> words = LineWords(status, line, number);
        if (words.empty()) continue;
        code = Dispatch(context, words);
      } catch (const UsageError& error) {
        ReportLineError(out, error.what());
        code = kExitUsage;
      }
      ++ran;
      if (report) {
        Json entry = Json::MakeObject();
        entry.Set("line", static_cast<int64_t>(number));
        entry.Set("exit", code);
        std::vector<Json> documents = out.TakeCollected();
        entry.Set("result", documents.empty() ? Json() : documents.back());
        report->Add(entry);
        out.StartCollecting();
      }
      if (code == kExitDenied) ++denied;
      if (code == kExitUsage || code == kExitComponentError) {
        ++failed;
        if (first_failure == kExitOk) first_failure = code;
        if (!out.json()) std::fprintf(stderr, "qx7sec: run: line %zu failed (exit %d)\n", number, code);
        if (!keep_going) {
          // Stops without reading further: not even the rest of a line that was too long.
          stopped_at = number;
          break;
        }
      }
      // The answer to this line is out before the next line is read.
      std::fflush(out.file());
    }
  }
  if (report) {
    out.TakeCollected();
    Json totals = Json::MakeObject();
    totals.Set("ran", static_cast<int64_t>(ran));
    totals.Set("failed", static_cast<int64_t>(failed));
    totals.Set("denied", static_cast<int64_t>(denied));
    if (stopped_at != 0) totals.Set("stopped_at", static_cast<int64_t>(stopped_at));
    report->Finish(totals);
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
                  "words with blanks. Each line runs as soon as it is read, and its answer is out before\n"
                  "the next line is read; a line longer than 65536 bytes is a usage error. All lines\n"
                  "share one session and one token (and mask cache) per identity. The script stops at\n"
                  "the first failing line unless --keep-going; a denied check is an answer, not a\n"
                  "failure. Exit code: that of the first failure, else 1 when a check was denied, else 0.\n"
                  "With --json, one document holds every line's result."},
  };
}

}  // namespace qx7cli
