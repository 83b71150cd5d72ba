// run: not written yet.
#include "tools/qx7sec/commands.h"

namespace qx7cli {

std::vector<Command> RunCommands() { return {}; }

}  // namespace qx7cli
