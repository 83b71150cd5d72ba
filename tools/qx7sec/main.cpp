// qx7sec: the administrator's command-line tool (cli.h).
#include "tools/qx7sec/cli.h"

// The build names the version; a build that does not says the project's.
#ifndef QX7SEC_VERSION
#define QX7SEC_VERSION "0.1"
#endif

int main(int argc, char** argv) { return qx7cli::Main(argc, argv, QX7SEC_VERSION); }
