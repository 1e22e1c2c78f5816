// Front end of `zelk harness`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_harness(const HarnessArgs& args, Io& io) { return command_not_available("harness", io); }

}  // namespace zelk::cli
