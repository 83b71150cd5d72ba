// qx7sec: the administrator's command-line tool (cli.h).
#include "tools/qx7sec/cli.h"

int main(int argc, char** argv) { return qx7cli::Main(argc, argv); }
