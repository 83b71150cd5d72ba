// The words of one script line, split the way a shell splits a simple command: blanks separate
// words; '...' keeps everything literally; "..." keeps blanks and takes \" and \\ as escapes;
// outside quotes a backslash escapes the next character; a word that begins with '#' begins a
// comment that runs to the end of the line.
#ifndef QX7SEC_TOOLS_QX7SEC_SCRIPT_H_
#define QX7SEC_TOOLS_QX7SEC_SCRIPT_H_

#include <string>
#include <string_view>
#include <vector>

namespace qx7cli {

// Throws UsageError for an unterminated quote or a backslash at the end of the line.
std::vector<std::string> SplitWords(std::string_view line);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_SCRIPT_H_
