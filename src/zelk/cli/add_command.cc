// Front end of `zelk add`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_add(const AddArgs& args, Io& io) { return command_not_available("add", io); }

}  // namespace zelk::cli
