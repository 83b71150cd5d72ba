// Script lines for `run`: reading them one at a time from a file or a pipe with bounded memory,
// and splitting one into words the way a shell splits a simple command: blanks separate words;
// '...' keeps everything literally; "..." keeps blanks and takes \" and \\ as escapes; outside
// quotes a backslash escapes the next character; a word that begins with '#' begins a comment
// that runs to the end of the line.
//
// A LineReader belongs to the one thread that reads the script.
#ifndef QX7SEC_TOOLS_QX7SEC_SCRIPT_H_
#define QX7SEC_TOOLS_QX7SEC_SCRIPT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qx7cli {

// The longest script line, in bytes without its newline. A longer one is refused, so that an
// endless line (a stream of NULs, /dev/zero) costs this much memory and no more.
inline constexpr std::size_t kMaxScriptLineBytes = 64 * 1024;

// Reads the lines of a script from a file descriptor, returning each as soon as its newline has
// arrived: it never waits for more input than the line it answers, so a script on a pipe runs
// while it is still being written.
class LineReader {
 public:
  enum class Status {
    kLine,     // *line holds the next line
    kTooLong,  // the next line is longer than kMaxScriptLineBytes; SkipRest passes its rest
    kEnd,      // no more lines
  };

  // Reads from `fd`, which the caller keeps open while the reader is used.
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its newline (a final line may lack one; a '\r' before it stays).
  // Throws UsageError when the input cannot be read.
  Status Next(std::string* line);
  // After kTooLong: reads and drops the rest of that line, up to and with its newline. On an
  // input that never ends the line, this never returns; it holds no more memory meanwhile.
  void SkipRest();

 private:
  // Reads more input into the buffer; false at the end of the input.
  bool Fill();

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // the unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool at_end_ = false;
};

// Throws UsageError for an unterminated quote or a backslash at the end of the line.
std::vector<std::string> SplitWords(std::string_view line);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_SCRIPT_H_
