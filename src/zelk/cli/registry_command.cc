// Front end of `zelk registry`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_registry(const RegistryOptions& args, Io& io) { return command_not_available("registry", io); }

}  // namespace zelk::cli
