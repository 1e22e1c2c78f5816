// Front end of `zelk mcp serve`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_mcp_serve(const McpServeOptions& args, Io& io) { return command_not_available("mcp serve", io); }

}  // namespace zelk::cli
