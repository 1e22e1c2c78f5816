// Front end of `zelk publish`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_publish(const PublishArgs& args, Io& io) { return command_not_available("publish", io); }

}  // namespace zelk::cli
