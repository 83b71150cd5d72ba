// priv: not written yet.
#include "tools/qx7sec/commands.h"

namespace qx7cli {

std::vector<Command> PrivCommands() { return {}; }

}  // namespace qx7cli
