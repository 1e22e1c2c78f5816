// A graph checkpoint planted where a continued run reads it. Reading refuses
// with the checkpoint's own texts and never loops; a checkpoint the reader
// accepts keeps its text through a write and a read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/receipt/signing.h"
#include "zelk/runner/answers.h"
#include "zelk/runner/checkpoint.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = fuzz::scratch_dir() / "runs" / "run.graph-state.json";
  fuzz::plant(path, text);
  auto resumed = runner::read_graph_skill_run_state(path, "run", "runner", receipt::ReceiptSigningContext{});
  if (!resumed) fuzz::require(!resumed.error().message().empty(), "an empty refusal");
  (void)runner::check_fresh_graph_run(path, "run");

  auto state = runner::parse_graph_skill_run_state(text);
  if (!state) {
    fuzz::require(state.error().has_position(), "a refusal without position", state.error().to_string());
    return 0;
  }
  auto written = runner::serialize_graph_skill_run_state(*state);
  if (!written) return 0;
  auto back = runner::parse_graph_skill_run_state(*written);
  fuzz::require(back.has_value(), "a written checkpoint is refused", *written);
  auto rewritten = runner::serialize_graph_skill_run_state(*back);
  fuzz::require(rewritten.has_value() && *rewritten == *written, "a checkpoint changes through a write and a read",
                *written);
  return 0;
}
