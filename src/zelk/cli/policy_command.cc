// Front end of `zelk policy`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_policy(const PolicyArgs& args, Io& io) { return command_not_available("policy", io); }

}  // namespace zelk::cli
