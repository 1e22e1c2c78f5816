// Front end of `zelk tool`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_tool(const ToolArgs& args, Io& io) { return command_not_available("tool", io); }

}  // namespace zelk::cli
