// The one failure of the payment family's rules below the runner: a refusal
// on authority grounds (with the act it refuses) or a failure in a named
// phase. The runner shows it as its effect-family error of family "payment".
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "zelk/kernel/step_witness.h"

namespace zelk::effects {

inline constexpr std::string_view kPaymentFamilyName = "payment";

struct PaymentError {
  enum class Kind { kRejected, kFailed, kInvalid };
  Kind kind = Kind::kRejected;
  kernel::AuthorityVerb verb = kernel::AuthorityVerb::kCommit;  // kRejected
  std::string phase;                                            // kFailed
  std::string message;

  static PaymentError rejected(std::string message, kernel::AuthorityVerb verb = kernel::AuthorityVerb::kCommit) {
    return PaymentError{Kind::kRejected, verb, {}, std::move(message)};
  }
  static PaymentError failed(std::string phase, std::string message) {
    return PaymentError{Kind::kFailed, kernel::AuthorityVerb::kCommit, std::move(phase), std::move(message)};
  }
  static PaymentError invalid(std::string message) {
    return PaymentError{Kind::kInvalid, kernel::AuthorityVerb::kCommit, {}, std::move(message)};
  }
  friend bool operator==(const PaymentError&, const PaymentError&) = default;
};

// For test failure output.
inline void PrintTo(const PaymentError& error, std::ostream* os) { *os << error.phase << ": " << error.message; }

template <class T>
using PaymentResult = std::expected<T, PaymentError>;

}  // namespace zelk::effects
