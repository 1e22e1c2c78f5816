// Runs an evaluation command (`kernel eval`, `parser eval`, `payment
// admission issue`) on raw input bytes the way the program does: the bytes
// lie in the --input file, --json is on, and whatever happens standard
// output holds exactly one JSON document and standard error nothing. The
// command is pure: a second run prints the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/io.h"

namespace zelk::fuzz {

struct EvalRun {
  std::filesystem::path input;  // where the bytes were planted
  int status = 0;
  std::string out;
};

// Runs the command twice under `env` and checks the above; the first run's
// status and output are returned for the target's own checks.
template <class Args>
EvalRun check_eval_command(const uint8_t* data, size_t size, int (*run)(const Args&, cli::Io&),
                           const base::Environment& env = base::Environment()) {
  const std::filesystem::path input = scratch_dir() / "input.json";
  plant(input, std::string_view(reinterpret_cast<const char*>(data), size));
  Args args;
  args.input_path = input.string();
  args.json = true;
  cli::Io io = cli::Io::captured(env, scratch_dir());
  const int status = run(args, io);
  require(status == 0 || status == 1, "an evaluation ends with another status", std::to_string(status));
  require(one_json_document(io.captured_out()), "the output is not exactly one JSON document", io.captured_out());
  require(io.captured_err().empty(), "an evaluation writes to standard error", io.captured_err());
  cli::Io again = cli::Io::captured(env, scratch_dir());
  require(run(args, again) == status && again.captured_out() == io.captured_out(), "a second run prints otherwise",
          again.captured_out());
  return EvalRun{input, status, io.captured_out()};
}

}  // namespace zelk::fuzz
