// Trace lines and the sinks that receive them.
//
// Every trace service of the host (trace point, level trace, dump trace, exception trace point)
// turns its call into one TraceLine and hands it to the sink the program chose. Sinks are called
// from any thread, concurrently: each implementation below serializes itself.
#ifndef QX7HOST_TRACE_SINK_H_
#define QX7HOST_TRACE_SINK_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qx7host {

struct TraceLine {
  enum class Kind { kPoint, kLevel, kDump, kException };
  Kind kind = Kind::kPoint;
  std::string tag;  // "STDE", "SL05", "NSEC_TRACELVL", ...
  uint16_t component = 0;
  std::string source;     // the caller's source file name
  std::string operation;  // the caller's operation name
  int32_t position = 0;
  std::string text;  // the line (8-bit text as the component formatted it)
  std::string dump;  // kDump only: hex dump of the buffer, lines separated by '\n'
  // The thread's trace buffer length field (offset 32) and bit 10 of the thread block's word at
  // 636, both as they were when the service was called.
  uint64_t buffer_length = 0;
  bool sending_bit = false;
};

// "<tag padded to 13> <operation> (<source>:<position>) padded to 40, <text>" on one line: control characters
// of the text are replaced by blanks. A dump follows on further lines, each indented by two
// blanks. No trailing newline.
std::string FormatTraceLine(const TraceLine& line);

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Called from any thread; implementations must be thread-safe.
  virtual void Write(const TraceLine& line) = 0;
};

// Writes FormatTraceLine(line) and a newline to standard error.
class StderrTraceSink final : public TraceSink {
 public:
  void Write(const TraceLine& line) override;

 private:
  std::mutex mutex_;
};

// Appends FormatTraceLine(line) and a newline to a file, flushed after every line.
class FileTraceSink final : public TraceSink {
 public:
  // Opens `path` for appending (created with mode 0600). nullptr and *error set on failure.
  static std::unique_ptr<FileTraceSink> Open(const std::string& path, std::string* error);
  ~FileTraceSink() override;
  void Write(const TraceLine& line) override;

 private:
  explicit FileTraceSink(std::FILE* file) : file_(file) {}
  std::mutex mutex_;
  std::FILE* file_;  // guarded by mutex_
};

// Keeps every line in memory, in the order the calls arrived; for tests.
class MemoryTraceSink final : public TraceSink {
 public:
  void Write(const TraceLine& line) override;
  std::vector<TraceLine> Lines() const;
  // The lines with the given tag, in order.
  std::vector<TraceLine> LinesWithTag(const std::string& tag) const;
  // Just the texts, in order.
  std::vector<std::string> Texts() const;
  size_t Count() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<TraceLine> lines_;  // guarded by mutex_
};

}  // namespace qx7host

#endif  // QX7HOST_TRACE_SINK_H_
