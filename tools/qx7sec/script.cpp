// Reading and splitting script lines. See script.h.
#include "tools/qx7sec/script.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/qx7sec/errors.h"

namespace qx7cli {
namespace {

// The size of one read. A longer line is still assembled across several reads, up to
// kMaxScriptLineBytes.
constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(kReadBytes) {}

// at_end_ stays set after end of input or a failed read, so later calls never read again. A read
// interrupted by a signal (EINTR) is retried. Fill is only called once the buffer is used up, so
// resetting begin_ and end_ loses nothing.
bool LineReader::Fill() {
  if (at_end_) return false;
  begin_ = end_ = 0;
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      at_end_ = true;
      return false;
    }
    if (errno != EINTR) {
      at_end_ = true;  // a failed input has no more lines
      throw UsageError(std::string("cannot read the script: ") + std::strerror(errno));
    }
  }
}

// A line may span several reads and is appended piece by piece. "\n" gives an empty kLine, and an
// empty input gives kEnd.
LineReader::Status LineReader::Next(std::string* line) {
  line->clear();
  bool any = false;
  while (begin_ < end_ || Fill()) {
    any = true;
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    const std::size_t take = newline != nullptr ? static_cast<const char*>(newline) - start : available;
    // The limit is checked before appending. begin_ stops at the newline, if any, so the caller's
    // SkipRest consumes it and the next call starts on the following line.
    if (line->size() + take > kMaxScriptLineBytes) {
      // The part read so far is dropped with the rest of the line (SkipRest).
      begin_ += take;
      line->clear();
      return Status::kTooLong;
    }
    line->append(start, take);
    begin_ += take;
    if (newline != nullptr) {
      ++begin_;
      return Status::kLine;
    }
  }
  // A last line without a trailing newline still counts as a line.
  return any ? Status::kLine : Status::kEnd;
}

void LineReader::SkipRest() {
  while (begin_ < end_ || Fill()) {
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start, '\n', end_ - begin_);
    if (newline != nullptr) {
      begin_ += static_cast<const char*>(newline) - start + 1;
      return;
    }
    begin_ = end_;
  }
}

// A '#' starts a comment only at a word's start, so "a#b" is one word. Single quotes keep
// everything literally, and in double quotes a backslash escapes only '"' and '\'. Adjacent pieces
// join: 'a'"b"c gives "abc". '' gives an empty word, because in_word is set.
std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) throw UsageError("unterminated ' quote");
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // A backslash before any other character is kept as a literal backslash.
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
        word += line[j];
      }
      if (j >= line.size()) throw UsageError("unterminated \" quote");
      in_word = true;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) throw UsageError("a backslash ends the line");
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace qx7cli
