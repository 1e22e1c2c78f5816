// Receipt model costs against one Ed25519 signature verification (OpenSSL):
// reading, canonicalising and digesting a typical 4 KB receipt should cost at
// most a quarter of a verification. The digests and the canonical bytes alone
// show where the time goes; reading and writing also count their allocations.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zelk/receipt/canonical.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_testing.h"
#include "zelk/receipt/receipt_write.h"

namespace {

// Times reading, digesting and writing one trimmed test receipt and, as a yardstick, an Ed25519
// verification through OpenSSL. The global operator new is replaced for the whole program so that
// its calls raise g_allocations; BM_Read and BM_WriteCompact note the count before their loop and
// divide the growth by the iterations. The inputs derive from typical_receipt, either as the
// struct or as the text cached by typical_text.
std::atomic<size_t> g_allocations{0};

}  // namespace

// malloc(0) may return null, which would look like a failure here, so an empty request asks for
// one byte. The counter orders no other memory, so relaxed increments are enough. Array new ends
// up here by default; memory taken with malloc directly is not counted.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must release with free, to match malloc above; the sized form is replaced too because
// the compiler may call it instead.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace zelk::receipt;

// A receipt of about 4 KB as a skill run seals it: hex digests, a base64
// signature, one decision, one observation act, one term, a lineage.
Receipt typical_receipt() {
  using testing::text;
  const std::string hex(64, 'c');
  // The indexed writes and pop_back calls below rely on what full_receipt supplies: at least one
  // act, decision, term, commitment and child, with the lineage and the input context present.
  Receipt r = testing::full_receipt();
  r.id = text(("sha256:" + hex).c_str());
  r.digest = text(("sha256:" + std::string(64, 'd')).c_str());
  // 86 characters plus two padding signs make 88, which is base64 for 64 bytes, the length of an
  // Ed25519 signature.
  r.signature.value = text(("base64:" + std::string(86, 'Q') + "==").c_str());
  r.subject.ref = testing::reference("zelk:skill:acme/triage@1.4.2");
  r.subject.input_context->value_hash = text(("sha256:" + hex).c_str());
  r.subject.commitments[0].value = text(("sha256:" + hex).c_str());
  r.acts[0].form = ActForm::kObservation;
  r.acts[0].revision.reset();
  r.acts[0].verification.reset();
  r.acts[0].intent.derived_from.clear();
  r.decisions[0].proposed_intent.derived_from.clear();
  r.authority.terms[0].bounds.effect_limits.clear();
  r.authority.terms[0].conditions.clear();
  r.authority.terms[0].approvals.clear();
  r.authority.enforcement.profile_hash = text(("sha256:" + hex).c_str());
  r.authority.actor_ref = testing::reference("zelk:principal:local-user");
  r.authority.attenuation = AuthorityAttenuation{};
  r.authority.mandate_ref.reset();
  AuthorityBounds& bounds = r.authority.terms[0].bounds;
  bounds.effects.clear();
  bounds.repo_path_globs.clear();
  bounds.branch_patterns.clear();
  bounds.deployment_environments.clear();
  bounds.token_audiences.clear();
  r.authority.terms[0].principal_ref = testing::reference("zelk:principal:local-user");
  r.lineage->sync.clear();
  r.lineage->previous.reset();
  r.lineage->resume_ref.reset();
  r.authority.enforcement.redaction_refs.clear();
  r.authority.enforcement.teardown_refs.clear();
  Decision& decision = r.decisions[0];
  decision.inputs.opportunity_refs.clear();
  decision.inputs.selection_ref.reset();
  decision.selected_harness_ref.reset();
  decision.closure.reset();
  decision.proposed_intent.success_criteria.pop_back();
  r.signals[0] = testing::reference("zelk:signal:issue-4711");
  r.acts[0].target_refs.clear();
  r.acts[0].artifact_refs.clear();
  r.authority.terms[0].credential_ref.reset();
  r.authority.terms[0].expires_at.reset();
  r.seal.criteria.pop_back();
  r.lineage->children[0] = testing::reference("zelk:receipt:child");
  // Removes from the end, so the reference set in signals[0] survives only if there were at least
  // two signals.
  r.signals.pop_back();
  return r;
}

const std::string& typical_text() {
  static const std::string text = write_receipt_json(typical_receipt()).value();
  return text;
}

void BM_ReadCanonicalizeDigest(benchmark::State& state) {
  const std::string& text = typical_text();
  for (auto _ : state) {
    auto receipt = read_receipt(text);
    auto digests = receipt_digests(*receipt);
    benchmark::DoNotOptimize(digests);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["receipt_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadCanonicalizeDigest);

void BM_Read(benchmark::State& state) {
  const std::string& text = typical_text();
  // Taken after typical_text has returned, so building the cached text is not counted.
  const size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(read_receipt(text));
  state.counters["allocations_per_read"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Read);

void BM_Digests(benchmark::State& state) {
  const Receipt r = typical_receipt();
  for (auto _ : state) benchmark::DoNotOptimize(receipt_digests(r));
}
BENCHMARK(BM_Digests);

void BM_CanonicalBytes(benchmark::State& state) {
  const Receipt r = typical_receipt();
  for (auto _ : state) benchmark::DoNotOptimize(canonical_receipt_bytes(r, CanonicalCut::kFull));
}
BENCHMARK(BM_CanonicalBytes);

void BM_WriteCompact(benchmark::State& state) {
  const Receipt r = typical_receipt();
  benchmark::DoNotOptimize(write_receipt_json(r));  // grows the reused buffer once
  // Taken after the warm-up write, so its allocations stay out of the average.
  const size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(write_receipt_json(r));
  state.counters["allocations_per_write"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteCompact);

void BM_Ed25519Verify(benchmark::State& state) {
  // A fixed seed gives the same key on every run; 32 bytes is the length of a raw Ed25519 private
  // key.
  unsigned char seed[32] = {7};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  const std::string message = receipt_body_digest(typical_receipt()).value();
  unsigned char signature[64];
  size_t signature_size = sizeof signature;
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  // The digest type is null because Ed25519 does its own hashing; it also takes the message in one
  // call, not in pieces.
  EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(sign, signature, &signature_size, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(sign);
  for (auto _ : state) {
    // With a new context in each iteration, its allocation and setup are part of the measured
    // verification.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    int ok = EVP_DigestVerify(ctx, signature, signature_size, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("signature did not verify");
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace

BENCHMARK_MAIN();
