// Front end of `zelk login`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_login(const LoginArgs& args, Io& io) { return command_not_available("login", io); }

}  // namespace zelk::cli
