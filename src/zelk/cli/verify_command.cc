// Front end of `zelk verify`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_verify(const VerifyArgs& args, Io& io) { return command_not_available("verify", io); }

}  // namespace zelk::cli
