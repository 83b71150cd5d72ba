// Trace sinks: standard error, a file, and memory. See trace_sink.h. Each sink holds its own
// mutex for the whole of a write, so lines from several threads never interleave.
#include "host/trace_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx7host {

std::string FormatTraceLine(const TraceLine& line) {
  constexpr std::size_t kLocationWidth = 40;
  std::string out = line.tag;
  // Tags shorter than 13 characters are padded to 13 columns, so "SL05" gets 9 blanks; longer tags
  // are kept whole and shift the rest of the line right.
  if (out.size() < 13) out.append(13 - out.size(), ' ');
  out += ' ';
  // The location gets a column of its own, so that the texts of one block line up even when
  // operations of different name lengths take turns.
  std::string location = line.operation.empty() ? "-" : line.operation;
  location += " (" + line.source + ':' + std::to_string(line.position) + ')';
  // Padded to 40 only when text follows, so a line without text has no trailing blanks; "Open
  // (a.c:12)", 13 characters, gets 27 blanks.
  if (!line.text.empty() && location.size() < kLocationWidth) {
    location.append(kLocationWidth - location.size(), ' ');
  }
  out += location;
  if (!line.text.empty()) out += ' ';
  for (char c : line.text) {
    // Bytes below 0x20 and 0x7F become blanks so the text stays on one line; bytes from 0x80 up
    // pass through unchanged.
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  }
  if (!line.dump.empty()) {
    out += "\n  ";
    for (char c : line.dump) {
      out += c;
      // Every dump line, the first included, gets the same two-blank indent.
      if (c == '\n') out += "  ";
    }
  }
  return out;
}

void StderrTraceSink::Write(const TraceLine& line) {
  // Formatted before locking, so the lock covers only the write and the flush; the flush keeps
  // each line from waiting in the stdio buffer.
  const std::string text = FormatTraceLine(line) + '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::unique_ptr<FileTraceSink> FileTraceSink::Open(const std::string& path, std::string* error) {
  // O_APPEND keeps every write at the end of the file; mode 0600 applies only when the file is
  // created, and O_CLOEXEC keeps the descriptor out of programs started with exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open trace file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot open trace file " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileTraceSink>(new FileTraceSink(file));
}

// fclose also closes the descriptor that fdopen wrapped.
FileTraceSink::~FileTraceSink() { std::fclose(file_); }

void FileTraceSink::Write(const TraceLine& line) {
  const std::string text = FormatTraceLine(line) + '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

void MemoryTraceSink::Write(const TraceLine& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

std::vector<TraceLine> MemoryTraceSink::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<TraceLine> MemoryTraceSink::LinesWithTag(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  std::vector<TraceLine> result;
  for (const TraceLine& line : lines_) {
    if (line.tag == tag) result.push_back(line);
  }
  return result;
}

std::vector<std::string> MemoryTraceSink::Texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  result.reserve(lines_.size());
  for (const TraceLine& line : lines_) result.push_back(line.text);
  return result;
}

size_t MemoryTraceSink::Count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

void MemoryTraceSink::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace qx7host
