// Front end of `zelk kernel eval`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_kernel_eval(const KernelEvalArgs& args, Io& io) { return command_not_available("kernel eval", io); }

}  // namespace zelk::cli
