// Sealed receipts for the store and verification tests: a small step
// skeleton, sealed locally or with a production Ed25519 signer from a fixed seed.
#pragma once

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "zelk/base/base64.h"
#include "zelk/base/store_directory.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/signing_settings.h"

namespace zelk::receipt::testing {

// The store directory `dir`, opened as a store write opens it.
inline base::StoreDirectory opened_store(const std::filesystem::path& dir) {
  auto opened = base::StoreDirectory::open(dir);
  if (!opened) throw std::system_error(opened.error().error, dir.string());
  return std::move(*opened);
}

inline Seal closed_seal(const std::string& at = "2024-05-01T10:00:00.000Z") {
  return Seal{ClosureDisposition::kClosed, NonEmptyString::of("step_closed"), NonEmptyString::of("done"),
              DateTimeString::of(at), DateTimeString::of(at), {}};
}

inline ReceiptSkeletonInput step_skeleton(const std::string& run, const std::string& step) {
  return ReceiptSkeletonInput{.id = "hrn_rcpt_" + run + "_" + step,
                              .subject_kind = "skill",
                              .run_id = run,
                              .step_id = step,
                              .created_at = "2024-05-01T10:00:00.000Z",
                              .seal = closed_seal()};
}

// A signer of issuer type "ci" under key id "test-key" from a 32-byte seed.
inline ConfiguredReceiptSigner test_signer(char seed_byte = '\x05', const char* type = "ci") {
  base::Environment env(base::Environment::Map{
      {"ZELK_RECEIPT_SIGN_KID", "test-key"},
      {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, seed_byte))},
      {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", type}});
  return *load_receipt_signer(env);
}

inline ReceiptSigningContext make_context(std::shared_ptr<const ReceiptSigner> signer,
                                          std::shared_ptr<const ReceiptSignatureVerifier> verifier, bool production) {
  ReceiptSigningContext context;
  context.signer = std::move(signer);
  context.verifier = std::move(verifier);
  context.production = production;
  return context;
}

// A step receipt sealed under `context`; the step id makes it unique.
inline Receipt sealed_step(const ReceiptSigningContext& context, const std::string& step = "s1",
                           const std::string& run = "run1") {
  Receipt r = build_unsigned_receipt(step_skeleton(run, step));
  (void)seal_receipt(r, context);
  return r;
}

// Whether this process may run on more than one core.
inline bool has_several_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// A verifier that holds each signature check until checks from two threads
// have met, then passes them to `inner`. A reader that checks a store on one
// thread never lets them meet: its first check gives up after `wait`, and no
// later one waits.
class MeetingVerifier : public ReceiptSignatureVerifier {
 public:
  explicit MeetingVerifier(std::shared_ptr<const ReceiptSignatureVerifier> inner,
                           std::chrono::seconds wait = std::chrono::seconds(30))
      : inner_(std::move(inner)), wait_(wait) {}

  SignatureCheck verify_signature(const ReceiptIssuer& issuer, std::string_view value,
                                  std::string_view message) const override {
    {
      std::unique_lock lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      if (threads_.size() >= 2) {
        met_.notify_all();
      } else if (!gave_up_) {
        gave_up_ = !met_.wait_for(lock, wait_, [&] { return threads_.size() >= 2; });
      }
    }
    return inner_->verify_signature(issuer, value, message);
  }

  bool met() const {
    std::lock_guard lock(mutex_);
    return threads_.size() >= 2;
  }

 private:
  std::shared_ptr<const ReceiptSignatureVerifier> inner_;
  std::chrono::seconds wait_;
  mutable std::mutex mutex_;
  mutable std::condition_variable met_;
  mutable std::set<std::thread::id> threads_;
  mutable bool gave_up_ = false;
};

}  // namespace zelk::receipt::testing
