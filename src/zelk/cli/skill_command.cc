// Front end of `zelk skill`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_skill(const SkillOptions& args, Io& io) { return command_not_available("skill", io); }

}  // namespace zelk::cli
