// The pure parts of the store rules that the store table does not reach:
// which window start a new period window keeps, and totals that saturate.
#include "zelk/effects/effect_state_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "zelk/effects/effect_state_test_support.h"

namespace zelk::effects {
namespace {

using namespace zelk::effects::testing;

// The cutoff steps back one period from the window start: one day for daily, seven days for
// weekly, and for monthly the first of the previous month whatever the day, so 2024-05-17 gives
// 2024-04-01. Unpadded input is accepted and the answer is padded, as "24-01-01" gives
// "0023-12-31". Malformed dates and unknown or differently cased periods give no cutoff.
TEST(EffectStateRules, FindsTheFirstWindowStartThatStays) {
  struct Case {
    const char* period;
    const char* window_start;
    std::optional<std::string> cutoff;
  } cases[] = {
      {"daily", "2024-03-01", "2024-02-29"},
      {"daily", "2023-03-01", "2023-02-28"},
      {"daily", "2024-3-1", "2024-02-29"},
      {"daily", "24-01-01", "0023-12-31"},
      {"weekly", "2024-01-03", "2023-12-27"},
      {"monthly", "2024-01-01", "2023-12-01"},
      {"monthly", "2024-05-17", "2024-04-01"},
      {"daily", "2024-13-01", std::nullopt},
      {"daily", "2024-00-10", std::nullopt},
      {"daily", "2024-03-32", std::nullopt},
      {"daily", "2024-03", std::nullopt},
      {"daily", "2024-03-01-01", std::nullopt},
      {"daily", "2024--01", std::nullopt},
      {"daily", "+2024-03-01", std::nullopt},
      {"daily", "2024-0a-01", std::nullopt},
      {"yearly", "2024-03-01", std::nullopt},
      {"Daily", "2024-03-01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(period_window_cutoff(c.period, c.window_start), c.cutoff) << c.period << " " << c.window_start;
  }
}

// A wrapped total would look small and let a spend through under its cap, so each sum here is
// pushed past the largest uint64_t.
TEST(EffectStateRules, LedgerTotalsSaturateInsteadOfWrapping) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EffectFamilyState state;
  ASSERT_TRUE(apply_record_finality_intent(state, "payment", intent("k1", kMax - 1), run_scope(kMax), std::nullopt));
  ASSERT_TRUE(apply_record_finality_intent(state, "payment", intent("k2", 5), run_scope(kMax), std::nullopt));
  // Both intents share one run scope, so the single ledger holds both items and the reference
  // serves for the seals below as well.
  EffectRunSpendLedgerEntry& ledger = state.run_spend_ledger.begin()->second;
  // Adding 5 to kMax - 1 would wrap to 3; it stops at kMax, which equals the cap and is therefore
  // still allowed.
  EXPECT_EQ(ledger.reserved_minor, kMax);
  apply_seal_run_spend(state, "payment", plan("k1", run_scope(kMax), std::nullopt), "r1");
  apply_seal_run_spend(state, "payment", plan("k2", run_scope(kMax), std::nullopt), "r2");
  EXPECT_EQ(ledger.sealed_minor, kMax);

  auto over = apply_record_finality_intent(state, "payment", intent("k3", 1), run_scope(kMax - 1, "run-2"),
                                           std::nullopt);
  ASSERT_TRUE(over.has_value());
  // run-2 already holds 1, so adding kMax would wrap to 0 and pass. Saturated, the attempt is
  // kMax, one above the cap, and is refused.
  auto exceeded = apply_record_finality_intent(state, "payment", intent("k4", kMax), run_scope(kMax - 1, "run-2"),
                                               std::nullopt);
  ASSERT_FALSE(exceeded.has_value());
  EXPECT_EQ(exceeded.error().message(), "run run-2 would exceed max_per_run_units for auth-1/USD: attempted " +
                                            std::to_string(kMax) + ", max " + std::to_string(kMax - 1));
}

}  // namespace
}  // namespace zelk::effects
