// Issuing a payment admission token (checks, the money movement id, two
// canonical texts, one Ed25519 signature, the token digest) against one
// Ed25519 signature of the token's signed text alone. Target: at most 1.5x.
// The counter "signatures" is the ratio, against a signature timed in the
// same process just before. bench/payment_admission.sh times the command.
#include <benchmark/benchmark.h>

#include <chrono>

#include "zelk/effects/payment_admission.h"

namespace {

using zelk::effects::PaymentAdmissionRequest;
using zelk::effects::PaymentAdmissionSigner;
using Clock = std::chrono::steady_clock;

const PaymentAdmissionSigner& signer() {
  static const PaymentAdmissionSigner s =
      *PaymentAdmissionSigner::from_env_values("kid-1", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  return s;
}

const PaymentAdmissionRequest kRequest{"principal:ops", "act_pay", "ach", 1250, "USD", std::string("merchant-1"),
                                       "run-1", "sha256:" + std::string(64, 'a'), "2027-01-01T00:00:00Z"};

// The bytes a token's signature covers, for a signature of the same length.
std::string signed_text() {
  auto issued = zelk::effects::issue_payment_admission_token(kRequest, signer());
  return *zelk::effects::canonical_payment_admission_token_json(issued->token, false);
}

double nanoseconds_per_signature(const std::string& text) {
  constexpr int kRounds = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(signer().sign(text));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

void BM_Ed25519SignAdmissionText(benchmark::State& state) {
  const std::string text = signed_text();
  for (auto _ : state) benchmark::DoNotOptimize(signer().sign(text));
}
BENCHMARK(BM_Ed25519SignAdmissionText);

void BM_IssueAdmissionToken(benchmark::State& state) {
  const double signature_ns = nanoseconds_per_signature(signed_text());
  auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(zelk::effects::issue_payment_admission_token(kRequest, signer()));
  const double issue_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["signatures"] = issue_ns / signature_ns;
}
BENCHMARK(BM_IssueAdmissionToken);

}  // namespace

BENCHMARK_MAIN();
