// Front end of `zelk dev`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_dev(const DevArgs& args, Io& io) { return command_not_available("dev", io); }

}  // namespace zelk::cli
