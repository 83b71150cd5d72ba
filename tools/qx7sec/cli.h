// The tool's main: global options, then one command (commands.h) on a started session.
#ifndef QX7SEC_TOOLS_QX7SEC_CLI_H_
#define QX7SEC_TOOLS_QX7SEC_CLI_H_

namespace qx7cli {

// Runs `qx7sec` with its command line; answers the exit code (errors.h).
int Main(int argc, char** argv);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_CLI_H_
