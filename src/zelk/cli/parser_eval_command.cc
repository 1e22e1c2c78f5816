// Front end of `zelk parser eval`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_parser_eval(const ParserEvalArgs& args, Io& io) { return command_not_available("parser eval", io); }

}  // namespace zelk::cli
