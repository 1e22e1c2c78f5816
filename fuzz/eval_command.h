// Runs an evaluation command (`kernel eval`, `parser eval`) on raw input bytes
// the way the program does: the bytes lie in the --input file, --json is on,
// and whatever happens standard output holds exactly one JSON document and
// standard error nothing. Evaluation is pure: a second run prints the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/io.h"

namespace zelk::fuzz {

template <class Args>
void check_eval_command(const uint8_t* data, size_t size, int (*run)(const Args&, cli::Io&)) {
  const std::filesystem::path input = scratch_dir() / "input.json";
  plant(input, std::string_view(reinterpret_cast<const char*>(data), size));
  Args args;
  args.input_path = input.string();
  args.json = true;
  cli::Io io = cli::Io::captured(base::Environment(), scratch_dir());
  const int status = run(args, io);
  require(status == 0 || status == 1, "an evaluation ends with another status", std::to_string(status));
  require(one_json_document(io.captured_out()), "the output is not exactly one JSON document", io.captured_out());
  require(io.captured_err().empty(), "an evaluation writes to standard error", io.captured_err());
  cli::Io again = cli::Io::captured(base::Environment(), scratch_dir());
  require(run(args, again) == status && again.captured_out() == io.captured_out(), "a second run prints otherwise",
          again.captured_out());
}

}  // namespace zelk::fuzz
