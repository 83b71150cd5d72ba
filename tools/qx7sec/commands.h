// The command tables, one per file, and the dispatcher that runs a command line or a script line.
#ifndef QX7SEC_TOOLS_QX7SEC_COMMANDS_H_
#define QX7SEC_TOOLS_QX7SEC_COMMANDS_H_

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qx7sec/command.h"
#include "tools/qx7sec/context.h"

namespace qx7cli {

std::vector<Command> StateCommands();    // init, state, state set         (cmd_state.cpp)
std::vector<Command> AcdCommands();      // acd ...                        (cmd_acd.cpp)
std::vector<Command> RoleCommands();     // role ...                       (cmd_role.cpp)
std::vector<Command> MapCommands();      // map ...                        (cmd_map.cpp)
std::vector<Command> PrivCommands();     // priv ...                       (cmd_priv.cpp)
std::vector<Command> AclCommands();      // acl ...                        (cmd_acl.cpp)
std::vector<Command> CheckCommands();    // check, mask, why               (cmd_check.cpp)
std::vector<Command> RunCommands();      // run                            (cmd_run.cpp)
std::vector<Command> ReviewCommands();   // who, reach                     (cmd_review.cpp)
std::vector<Command> ArchiveCommands();  // export, import, info           (cmd_archive.cpp)
std::vector<Command> FadsCommands();     // fads ...                       (cmd_fads.cpp)

// Every command, in the order the help lists them.
const std::vector<Command>& AllCommands();

// An option of the tool itself, given before the command.
struct GlobalOption {
  std::string_view name;   // "--dir"
  std::string_view value;  // what the value is ("PATH"); empty for a flag
  std::string_view help;
  bool per_line;  // also accepted at the start of a script line
};
// Every global option, in the order the help lists them.
std::span<const GlobalOption> GlobalOptions();

// What the tool is for, one paragraph of lines that end in '\n'; the help and the manual page
// open with it.
inline constexpr std::string_view kToolDescription =
    "Administers the security component on one directory (a file, or a PostgreSQL database that\n"
    "many hosts share): the security state, access control definitions (ACDs) with their roles,\n"
    "mappings and privileges, ACLs, and the access checks themselves.\n";

// The command that `words` name (the longest path that starts them), with the number of words
// its path takes; nullptr when none does.
const Command* FindCommand(const std::vector<std::string>& words, size_t* path_words);

// FindCommand, or a UsageError that says what is wrong with the words (none, an unknown command,
// a group without one of its commands).
const Command* ResolveCommand(const std::vector<std::string>& words, size_t* path_words);

// Runs one command line in `context` and reports its outcome. Of the global options the line
// may give only the identity ones (--as, --group, --privileged-token), before or after the
// command; the others are a usage error that says they go before the command. Answers the exit
// code. Usage and component errors are printed (text to standard error, or a JSON document)
// and answered as codes 2 and 3.
int Dispatch(Context& context, std::vector<std::string> words);
// Dispatch without the reporting: answers the exit code of a command that ran, and throws what
// failed (UsageError, ComponentFailure, StartFailure) for ReportFailure.
int Execute(Context& context, std::vector<std::string> words);
// Reports a failure that Execute threw, as Dispatch does, and answers its exit code. Rethrows
// anything else.
int ReportFailure(Output& out, const std::exception_ptr& thrown);

// The help of the tool (`command` empty), of a group ("acd") or of one command ("acd create").
// False when nothing is called that.
bool PrintHelp(std::FILE* file, const std::string& command);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_COMMANDS_H_
