// The program main's switch: runs the front end of one parsed command line
// and returns its exit status.
#pragma once

#include "zelk/cli/commands.h"

namespace zelk::cli {

// Runs `command`: usage errors print "zelk: {message}" and give 64, JSON
// argument failures print the failure document, help and version words print
// their texts, every other command goes to its front end.
int run_command(CliCommand command, Io& io);

// The whole life of a process after start-up: parse `args` once, run the
// command, return the status.
int run_main(ArgList args, Io& io);

}  // namespace zelk::cli
