// Fills a receipt directory for the store-verification benchmark: graph runs
// of one graph receipt over four step receipts (or over `steps` of them; with
// none, lone skill receipts such as plain `zelk skill` runs leave), sealed
// with the signer of the ZELK_RECEIPT_SIGN_* variables and written as the
// store names its files. A large store is filled by several processes at
// once, each writing every `shards`-th run from its `shard` on.
// Usage: make_receipt_store <dir> <count> [steps [shard shards]]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/environment.h"
#include "zelk/receipt/graph_receipt.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/receipt/store.h"

namespace {

using namespace zelk;
using namespace zelk::receipt;

// Builds a run at a time: its step receipts are sealed in memory, a graph receipt is sealed over
// them, and then the graph and its steps are written to the directory. With zero steps per run, a
// run is one skill receipt instead. Every process walks the same sequence of runs and advances the
// same total, but builds only the runs of its own shard, so processes started with equal count,
// steps and shards divide one store without talking to each other. The first failure ends the
// process with status 1 and leaves the files already written.
constexpr long kStepsPerRun = 4;

receipt::Seal closed_seal() {
  const auto at = DateTimeString::of("2024-05-01T10:00:00.000Z");
  return receipt::Seal{ClosureDisposition::kClosed, NonEmptyString::of("step_closed"),
                       NonEmptyString::of("step completed"), at, at, {}};
}

// The file name is derived from the receipt's id, so ids have to differ between runs and steps.
// False covers a receipt that does not serialize, an id that gives no file name, and a failed file
// creation alike.
bool write(const std::filesystem::path& dir, const Receipt& r) {
  auto text = write_receipt_json(r);
  auto name = receipt_file_name_for_id(r.id.str());
  if (!text || !name) return false;
  return base::create_file_atomically_by_path(dir, *name, *text, base::WriteSync::kNone).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: make_receipt_store <dir> <count> [steps [shard shards]]\n");
    return 64;
  }
  const std::filesystem::path dir = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const long steps_per_run = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : kStepsPerRun;
  const long shard = argc == 6 ? std::strtol(argv[4], nullptr, 10) : 0;
  // At least one shard, since the loop takes the run number modulo this value.
  const long shards = argc == 6 ? std::max(1L, std::strtol(argv[5], nullptr, 10)) : 1;
  auto signer = load_receipt_signer(base::Environment::snapshot());
  if (!signer) {
    std::fprintf(stderr, "make_receipt_store: %s\n", signer.error().message().c_str());
    return 1;
  }
  const ReceiptSigningContext context = signer->context();
  std::filesystem::create_directories(dir);
  long written = 0;
  long mine = 0;
  // Here written counts the receipts of all shards, skipped runs included, while mine counts this
  // process's own. Only the former may end the loop, or the shards would disagree on where the
  // store stops.
  for (long run = 0; written < count; ++run) {
    const long left = count - written;
    // One of the receipts left is kept for the graph itself, which makes the last run shorter when
    // needed. With a count of 12 and 4 steps, the runs take 5, 5 and 2 receipts, the last being a
    // graph over one step.
    const int steps = static_cast<int>(steps_per_run == 0 ? 0 : std::min<long>(steps_per_run, left - 1));
    written += steps_per_run == 0 ? 1 : steps + 1;
    // This must come after the total has advanced: a skipped run still uses up its share of the
    // count. With 3 shards, shard 1 builds runs 1, 4, 7 and so on.
    if (run % shards != shard) continue;
    const std::string run_id = fmt::format("run_{:07}", run);
    if (steps_per_run == 0) {
      Receipt r = build_unsigned_receipt(ReceiptSkeletonInput{.id = fmt::format("hrn_rcpt_{}", run_id),
                                                              .subject_kind = "skill",
                                                              .run_id = run_id,
                                                              .step_id = "main",
                                                              .created_at = "2024-05-01T10:00:00.000Z",
                                                              .seal = closed_seal()});
      if (!seal_receipt(r, context) || !write(dir, r)) return 1;
      ++mine;
      continue;
    }
    std::vector<Receipt> step_receipts;
    for (int s = 0; s < steps; ++s) {
      std::string step = fmt::format("step_{}", s);
      Receipt r = build_unsigned_receipt(ReceiptSkeletonInput{.id = fmt::format("hrn_rcpt_{}_{}", run_id, step),
                                                              .subject_kind = "skill",
                                                              .run_id = run_id,
                                                              .step_id = step,
                                                              .created_at = "2024-05-01T10:00:00.000Z",
                                                              .seal = closed_seal()});
      if (!seal_receipt(r, context)) return 1;
      step_receipts.push_back(std::move(r));
    }
    GraphSealInput input{.run_id = run_id, .closed_at = "2024-05-01T10:00:01.000Z",
                         .outcome = {"graph_closed", "graph completed", ClosureDisposition::kClosed}};
    // The input holds pointers into step_receipts, so the vector must be complete by now and stay
    // untouched until the graph is sealed; another push_back could move its elements.
    for (int s = 0; s < steps; ++s) input.steps.push_back({fmt::format("step_{}", s), &step_receipts[s]});
    auto graph = seal_graph_receipt(std::move(input), context);
    if (!graph) {
      std::fprintf(stderr, "make_receipt_store: %s\n", graph.error().message().c_str());
      return 1;
    }
    if (!write(dir, *graph)) return 1;
    for (const auto& r : step_receipts)
      if (!write(dir, r)) return 1;
    mine += steps + 1;
  }
  std::printf("%ld receipts in %s\n", mine, dir.c_str());
  return 0;
}
