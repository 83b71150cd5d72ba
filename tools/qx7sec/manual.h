// The tool's manual page and its shell completion, both made from the command tables
// (commands.h) and the global options, so that they name exactly what the dispatcher takes and
// nothing else: a command added to a table is in the help, the manual and the completion at once.
#ifndef QX7SEC_TOOLS_QX7SEC_MANUAL_H_
#define QX7SEC_TOOLS_QX7SEC_MANUAL_H_

#include <cstdio>
#include <string_view>

namespace qx7cli {

// The manual page of qx7sec for section 1, in roff with the man macros: NAME, SYNOPSIS,
// DESCRIPTION, COMMANDS, OPTIONS, EXIT STATUS. `version` goes into its title line.
void PrintManPage(std::FILE* file, std::string_view version);

// A completion script for `shell` that completes the commands, their subcommands and options, and
// the global options. False, with nothing written, for a shell it has no script for (only "bash").
bool PrintCompletion(std::FILE* file, std::string_view shell);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_MANUAL_H_
