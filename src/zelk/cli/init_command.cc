// Front end of `zelk init`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_init(const InitArgs& args, Io& io) { return command_not_available("init", io); }

}  // namespace zelk::cli
