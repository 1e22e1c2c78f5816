// Front end of `zelk list`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_list(const ListArgs& args, Io& io) { return command_not_available("list", io); }

}  // namespace zelk::cli
