// Recording one idempotency entry into a local effect-state file of 1,000
// entries on tmpfs: the lock, the fresh read, the rule and the durable
// rewrite of the whole file. The side-by-side script
// (bench/effect_state_vs_python.sh) times python3's json.load + json.dump of
// the same file; the target is at most twice that.
// `bench_effect_state --write-doc=PATH` writes the 1,000-entry file and exits.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "zelk/effects/effect_state_document.h"
#include "zelk/effects/effect_state_rules.h"
#include "zelk/effects/local_effect_state_store.h"

namespace zelk::effects {
namespace {

namespace fs = std::filesystem;

// Times one durable record into an effect-state file that is put back to its starting contents
// before every iteration. The starting text is made once by applying the sample entries through
// the rule function, and main can write that same text to a path instead of running anything. Each
// iteration writes the text, loads it and opens a new store with the timer paused, so the timed
// part is the building of one entry and the store's record call.
constexpr int kEntries = 1000;

// Everything that varies comes from i: 7 gives key "pay-7" and amount 1007, so different numbers
// never share a key.
EffectIdempotencyEntry sample_entry(int i) {
  const std::string key = "pay-" + std::to_string(i);
  PaymentSupervisorProof proof{.verifier_id = "zelk.payment_rail_supervisor.local.v1",
                               .proof_ref = "rail:proof:" + key,
                               .rail = "card",
                               .counterparty = "merchant-42",
                               .amount_minor = static_cast<uint64_t>(1000 + i),
                               .currency = "USD",
                               .idempotency_key = key,
                               .spend_capability_ref = "zelk:spend-capability:" + key,
                               .act_id = "act_pay_step",
                               .receipt_ref = "zelk:receipt:rx_" + key,
                               .receipt_digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                               .evidence_digest = "sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"};
  // Digest, proof reference and amount are read from the proof, so the entry and its embedded
  // proof agree.
  return EffectIdempotencyEntry{
      .idempotency_key = {"card", "merchant-42", key},
      .receipt_ref = "zelk:receipt:rx_" + key,
      .receipt_created_at = "2024-05-01T12:00:00.123Z",
      .receipt_digest = proof.receipt_digest,
      .rail_proof_ref = proof.proof_ref,
      .supervisor_proof = proof,
      .amount_minor = proof.amount_minor,
      .currency = "USD",
      .outputs = {{"status", "success"},
                  {"stdout", "{\"paid\":true,\"amount_minor\":" + std::to_string(1000 + i) + "}"},
                  {"stderr", ""},
                  {"settlement", base::JsonObject{{"state", "fulfilled"}, {"attempts", 1}}}}};
}

// Fills the "payment" family, the one the benchmark records into, with keys pay-0 to pay-999.
std::string thousand_entry_document() {
  EffectStateDocument document;
  EffectFamilyState& state = document.families["payment"];
  for (int i = 0; i < kEntries; ++i) (void)apply_record_idempotency_entry(state, sample_entry(i));
  return *write_effect_state_document(document);
}

void RecordIdempotencyEntry1000(benchmark::State& state) {
  // The process id keeps runs started side by side from rewriting each other's file.
  const fs::path dir = fs::path("/dev/shm") / ("zelk-bench-effect-state-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "effect-state.json";
  const std::string document = thousand_entry_document();
  // Starts at 1000, the first key not in the file, so each record adds a new entry rather than
  // meeting an existing one.
  int next = kEntries;
  for (auto _ : state) {
    state.PauseTiming();
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the load reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << document;
    auto loaded = load_effect_state_document(path);
    LocalEffectStateStore store(path, std::move(*loaded));
    state.ResumeTiming();
    auto recorded = store.record_idempotency_entry("payment", sample_entry(next++));
    if (!recorded) state.SkipWithError(recorded.error().message().c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(document.size());
  fs::remove_all(dir);
}
BENCHMARK(RecordIdempotencyEntry1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::effects

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 12 is the length of "--write-doc=", so what follows it is the path. This is checked before
    // the benchmark library sees the arguments.
    if (std::strncmp(argv[i], "--write-doc=", 12) == 0) {
      std::ofstream(argv[i] + 12, std::ios::binary) << zelk::effects::thousand_entry_document();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
