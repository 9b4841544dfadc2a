#include "commands.h"

namespace exevt {

const std::vector<Command> kCommands = {};

}  // namespace exevt
