/*
 * Reports a command as unavailable in this build and returns failure status 1.
 */
#include "zelk/cli/commands.h"

#include <fmt/format.h>

namespace zelk::cli {

int command_not_available(std::string_view command, Io& io) {
  io.print_error(fmt::format("{} is not available in this build", command));
  return 1;
}

}  // namespace zelk::cli
