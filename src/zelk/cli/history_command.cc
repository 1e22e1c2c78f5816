// Front end of `zelk history`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_history(const HistoryArgs& args, Io& io) { return command_not_available("history", io); }

}  // namespace zelk::cli
