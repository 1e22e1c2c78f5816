// Front end of `zelk export`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_export(const ExportArgs& args, Io& io) { return command_not_available("export", io); }

}  // namespace zelk::cli
