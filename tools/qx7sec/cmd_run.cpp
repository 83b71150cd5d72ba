// run: a script of commands in one process, sharing one session and a bounded pool of tokens
// (and so their mask caches).
//
// Each line runs as soon as it has been read, and its result is flushed before the next line is
// read: a script on a pipe is answered line by line, and an endless one holds no more than one
// line (kMaxScriptLineBytes) in memory. Every line of a result and of an error starts with the
// script line it answers, and both streams are flushed line by line, so that the two redirected
// to one file keep their order. With --json each script line's result is one JSON document on
// one line (JSON Lines), written as the line finishes, and the totals are the last one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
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

// A FILE whose every line begins with "line N: " for the script line being run, passed on to
// `target` and flushed there at each newline.
class NumberedStream {
 public:
  explicit NumberedStream(std::FILE* target) : target_(target) {
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
      static_cast<NumberedStream*>(cookie)->Write(data, size);
      return static_cast<ssize_t>(size);
    };
    file_ = ::fopencookie(this, "w", functions);
    if (file_ == nullptr) throw UsageError(std::string("cannot write the output: ") + std::strerror(errno));
    std::setvbuf(file_, nullptr, _IOLBF, 0);
  }
  ~NumberedStream() { std::fclose(file_); }
  NumberedStream(const NumberedStream&) = delete;
  NumberedStream& operator=(const NumberedStream&) = delete;

  std::FILE* file() const { return file_; }
  void set_line(size_t number) { prefix_ = "line " + std::to_string(number) + ": "; }

 private:
  void Write(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (at_line_start_) std::fputs(prefix_.c_str(), target_);
      std::fputc(data[i], target_);
      at_line_start_ = data[i] == '\n';
      if (at_line_start_) std::fflush(target_);
    }
  }

  std::FILE* target_;
  std::FILE* file_ = nullptr;
  std::string prefix_;
  bool at_line_start_ = true;
};

// A line that is not a command at all: shown like a usage error.
void ReportLineError(Output& out, const std::string& message) {
  if (!out.json()) {
    Print(out.errors(), "qx7sec: run: %s\n", message.c_str());
    return;
  }
  Json document = Json::MakeObject();
  Json& body = document.Set("error", Json::MakeObject());
  body.Set("kind", "usage");
  body.Set("command", "run");
  body.Set("message", message);
  out.Emit(document, [](std::FILE*) {});
}

// One JSON document on one line of `file`, flushed.
void WriteJsonLine(std::FILE* file, const Json& document) {
  const std::string dumped = document.Dump(false);
  std::fwrite(dumped.data(), 1, dumped.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

// A stale write: another process changed what the line had read before it wrote.
constexpr int16_t kStaleWrite = 0x1773;

bool IsStale(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ComponentFailure& component) {
    return component.error().code == kStaleWrite;
  } catch (...) {
    return false;
  }
}

// Runs one script line. A stale write is run once more from a fresh read (the command reads what
// it changes again, and the tokens are new), since the line says what it means to change; when
// that is stale too, the line reports that another process changed it.
int RunLine(Context& context, const std::vector<std::string>& words) {
  std::exception_ptr failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      return Execute(context, words);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (!IsStale(failure)) return ReportFailure(context.out(), failure);
    context.session().ForgetTokens();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ComponentFailure& stale) {
    ComponentError error = stale.error();
    error.message =
        "changed by another process, also when the line was run again from a fresh read: " + error.message;
    return ReportFailure(context.out(), std::make_exception_ptr(ComponentFailure(error)));
  }
}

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
  // Text results and errors carry their line numbers; JSON documents carry theirs inside.
  std::optional<NumberedStream> numbered_out, numbered_errors;
  std::optional<Output> text_out;
  if (!out.json()) {
    numbered_out.emplace(out.file());
    numbered_errors.emplace(out.errors());
    text_out.emplace(false, numbered_out->file(), numbered_errors->file());
  }
  Output& line_out = text_out ? *text_out : out;
  Context lines(context.lazy_session(), line_out, context.identity());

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
      if (numbered_out) {
        numbered_out->set_line(number);
        numbered_errors->set_line(number);
      }
      if (out.json()) out.StartCollecting();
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
        code = RunLine(lines, words);
      } catch (const UsageError& error) {
        ReportLineError(line_out, error.what());
        code = kExitUsage;
      }
      ++ran;
      if (out.json()) {
        Json entry = Json::MakeObject();
        entry.Set("line", static_cast<int64_t>(number));
        entry.Set("exit", code);
        std::vector<Json> documents = out.TakeCollected();
        entry.Set("result", documents.empty() ? Json() : documents.back());
        WriteJsonLine(out.file(), entry);
      }
      if (code == kExitDenied) ++denied;
      if (code == kExitUsage || code == kExitComponentError) {
        ++failed;
        if (first_failure == kExitOk) first_failure = code;
        if (!out.json()) {
          std::fflush(numbered_out->file());
          Print(out.errors(), "qx7sec: run: line %zu failed (exit %d)\n", number, code);
        }
        if (!keep_going) {
          // Stops without reading further: not even the rest of a line that was too long.
          stopped_at = number;
          break;
        }
      }
      // The answer to this line is out before the next line is read.
      if (numbered_out) {
        std::fflush(numbered_out->file());
        std::fflush(numbered_errors->file());
      }
      std::fflush(out.file());
    }
  }
  if (out.json()) {
    out.TakeCollected();
    Json totals = Json::MakeObject();
    totals.Set("ran", static_cast<int64_t>(ran));
    totals.Set("failed", static_cast<int64_t>(failed));
    totals.Set("denied", static_cast<int64_t>(denied));
    if (stopped_at != 0) totals.Set("stopped_at", static_cast<int64_t>(stopped_at));
    Json document = Json::MakeObject();
    document.Set("totals", totals);
    WriteJsonLine(out.file(), document);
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
       .details =
           "One command per line, in the same words as on the command line (without 'qx7sec');\n"
           "--as, --group and --privileged-token may start a line. '#' begins a comment; quote\n"
           "words with blanks. Each line runs as soon as it is read, and its answer is out before\n"
           "the next line is read; a line longer than 65536 bytes is a usage error. All lines\n"
           "share one session and the tokens (and mask caches) of the 16 identities used last.\n"
           "The script stops at\n"
           "the first failing line unless --keep-going; a denied check is an answer, not a\n"
           "failure. Exit code: that of the first failure, else 1 when a check was denied, else 0.\n"
           "Every line of output and of errors begins with 'line N: ' for the script line it\n"
           "answers. A line whose change another process overtook (a stale write) is run once\n"
           "more from a fresh read. With --json, one JSON document per line (JSON Lines):\n"
           "{\"line\": N, \"exit\": CODE, \"result\": ...} as each line finishes, then {\"totals\": ...}."},
  };
}

}  // namespace qx7cli
