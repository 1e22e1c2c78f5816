// Front end of `zelk config`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_config(const ConfigArgs& args, Io& io) { return command_not_available("config", io); }

}  // namespace zelk::cli
