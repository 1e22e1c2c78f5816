// `zelk kernel eval --json` from raw input bytes to its output document.
#include <cstddef>
#include <cstdint>

#include "fuzz/eval_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::check_eval_command<zelk::cli::KernelEvalArgs>(data, size, zelk::cli::run_kernel_eval);
  return 0;
}
