// The tool's main: global options, then one command (commands.h) on a started session.
#ifndef QX7SEC_TOOLS_QX7SEC_CLI_H_
#define QX7SEC_TOOLS_QX7SEC_CLI_H_

#include <string_view>

namespace qx7cli {

// Runs `qx7sec` with its command line; answers the exit code (errors.h). `version` is what
// --version prints and the manual page's title names.
int Main(int argc, char** argv, std::string_view version);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_CLI_H_
