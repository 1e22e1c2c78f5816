// Sealing a receipt (canonical forms, content address and body digest, one
// Ed25519 signature) against one Ed25519 signature alone: sealing a typical
// receipt (data/step_receipt.json, a cli-tool step as `zelk skill` sealed it)
// should cost at most twice the signature. The counter "signatures" is the ratio, taken
// against a signature timed in the same process just before. Production
// sealing also verifies its own signature; that variant is shown beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>

#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_testing.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/store_testing.h"

namespace {

using namespace zelk::receipt;
using Clock = std::chrono::steady_clock;

// Stands in for the production self-check, so the sealing path alone is timed.
class AcceptingVerifier : public ReceiptSignatureVerifier {
 public:
  SignatureCheck verify_signature(const ReceiptIssuer&, std::string_view, std::string_view) const override { return {}; }
};

const ConfiguredReceiptSigner& signer() {
  static const ConfiguredReceiptSigner s = testing::test_signer();
  return s;
}

const std::string kDigestText = "sha256:" + std::string(64, '7');

double nanoseconds_per_signature() {
  constexpr int kRounds = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(signer().signer->key().sign(kDigestText));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

void seal_repeatedly(benchmark::State& state, Receipt receipt, bool self_check) {
  ReceiptSigningContext context =
      self_check ? signer().context() : testing::make_context(signer().signer, std::make_shared<AcceptingVerifier>(), true);
  if (auto sealed = seal_receipt(receipt, context); !sealed) {
    state.SkipWithError(sealed.error().message().c_str());
    return;
  }
  const double signature_ns = nanoseconds_per_signature();
  auto start = Clock::now();
  // Sealing recomputes everything from the current content, so sealing the
  // same receipt again is a whole seal.
  for (auto _ : state) benchmark::DoNotOptimize(seal_receipt(receipt, context));
  double seal_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  state.counters["signatures"] = seal_ns / signature_ns;
}

void BM_Ed25519Sign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(signer().signer->key().sign(kDigestText));
}
BENCHMARK(BM_Ed25519Sign);

void BM_SealSkeleton(benchmark::State& state) {
  seal_repeatedly(state, build_unsigned_receipt(testing::step_skeleton("run", "step")), false);
}
BENCHMARK(BM_SealSkeleton);

void BM_SealTypicalStepReceipt(benchmark::State& state) {
  std::ifstream file(ZELK_SOURCE_DIR "/bench/data/step_receipt.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto receipt = read_receipt(text.str());
  if (!receipt) {
    state.SkipWithError("bench/data/step_receipt.json is not a receipt");
    return;
  }
  seal_repeatedly(state, std::move(*receipt), false);
}
BENCHMARK(BM_SealTypicalStepReceipt);

void BM_SealFullReceipt(benchmark::State& state) { seal_repeatedly(state, testing::full_receipt(), false); }
BENCHMARK(BM_SealFullReceipt);

void BM_SealFullReceiptWithSelfCheck(benchmark::State& state) { seal_repeatedly(state, testing::full_receipt(), true); }
BENCHMARK(BM_SealFullReceiptWithSelfCheck);

}  // namespace

BENCHMARK_MAIN();
