// check, mask, why: not written yet.
#include "tools/qx7sec/commands.h"

namespace qx7cli {

std::vector<Command> CheckCommands() { return {}; }

}  // namespace qx7cli
