// acd: not written yet.
#include "tools/qx7sec/commands.h"

namespace qx7cli {

std::vector<Command> AcdCommands() { return {}; }

}  // namespace qx7cli
