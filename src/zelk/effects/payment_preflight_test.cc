/*
 * Exercises both preflight stages and the period window calculation on small JSON inputs. A shared
 * builder yields a complete payment step, and the tests add to or spoil parts of it to see which
 * result or refusal comes out. Exact messages are compared, so the tests pin the order of the
 * checks as well as their outcome. Time and run id are passed in as plain values, which keeps the
 * results independent of the machine's clock and environment.
 */
#include "zelk/effects/payment_preflight.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/base/json_value_read.h"
#include "zelk/effects/payment_testing.h"

namespace zelk::effects {
namespace {

// The extra text is pasted in just before the closing brace, so it must be empty or start with a
// comma, as in ,"run_id":"r".
base::JsonObject payment_inputs(std::string_view extra = "") {
  std::string text = R"({"idempotency":{"key":"idem-1"},"spend_capability_ref":{"type":"grant","uri":"cap:1"},)"
                     R"("reserved_payment_authority":)" + testing::payment_authority_json() + std::string(extra) + "}";
  auto value = base::deserialize_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value->as_object();
}

// 2024-03-10, a Sunday, at noon UTC.
constexpr int64_t kSunday = 1710072000;

TEST(PaymentPreflight, RecognisesPaymentStepsByTheirTriggers) {
  auto idempotency_only = base::deserialize_json_value(R"({"idempotency":{"key":"k"}})")->as_object();
  EXPECT_FALSE(check_payment_preflight(idempotency_only)->has_value());
  // The empty authority object would not do as a real one, but without idempotency the check
  // returns before parsing it.
  base::JsonObject authority_only{{"reserved_payment_authority", base::JsonObject{}}};
  EXPECT_FALSE(check_payment_preflight(authority_only)->has_value());
  // The challenge alone triggers the check, and the missing authority is refused before the empty
  // idempotency object is looked at.
  base::JsonObject challenge{{"payment_challenge", "x"}, {"idempotency", base::JsonObject{}}};
  auto refused = check_payment_preflight(challenge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "reserved_payment_authority is required before payment rail execution");

  auto preflight = check_payment_preflight(payment_inputs());
  ASSERT_TRUE(preflight.has_value()) << preflight.error().message;
  ASSERT_TRUE(preflight->has_value());
  EXPECT_EQ((*preflight)->idempotency_key, "idem-1");
  EXPECT_EQ((*preflight)->spend_capability_ref->uri.view(), "cap:1");
}

TEST(PaymentPreflight, RefusesCommitInputsInCheckingOrder) {
  // Each edit spoils an otherwise complete step. The second one spoils two inputs at once, to show
  // that the capability's type is refused before the blank key.
  struct Case {
    void (*edit)(base::JsonObject&);
    std::string message;
  } cases[] = {
      {[](base::JsonObject& i) { i["reserved_payment_authority"] = "x"; },
       "reserved_payment_authority must be an object before payment rail execution"},
      {[](base::JsonObject& i) { i["spend_capability_ref"] = "cap:1"; i["idempotency"] = base::JsonObject{{"key", "  "}}; },
       "spend_capability_ref must be a Reference before payment rail execution"},
      {[](base::JsonObject& i) { i.erase("spend_capability_ref"); },
       "spend_capability_ref is required before payment rail execution"},
      {[](base::JsonObject& i) { i["idempotency"] = base::JsonObject{{"key", "   "}}; },
       "idempotency.key must not be empty before payment rail execution"},
      {[](base::JsonObject& i) { i["idempotency"] = base::JsonObject{{"key", 7}}; },
       "idempotency.key must be a string before payment rail execution"},
      {[](base::JsonObject& i) { i["idempotency"] = base::JsonObject{}; },
       "idempotency.key is required before payment rail execution"},
  };
  for (const auto& c : cases) {
    // Built afresh for each case so that one edit cannot leak into the next.
    base::JsonObject inputs = payment_inputs();
    c.edit(inputs);
    auto refused = check_payment_preflight(inputs);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error(), PaymentError::rejected(c.message));
  }
  // Blankness is judged on trimmed text, yet the key itself must come back with its spaces.
  base::JsonObject spaced = payment_inputs();
  spaced["idempotency"] = base::JsonObject{{"key", " k "}};
  EXPECT_EQ((*check_payment_preflight(spaced))->idempotency_key, " k ");
}

TEST(PaymentPreflight, ReadsScopesRunIdsAndAdmissionIds) {
  const std::string capped = testing::payment_limit_json(R"(,"max_per_period_units":100,"period":"weekly")");
  // Swaps in a child authority that lists commit and carries the weekly cap of 100, so the reads
  // below need both a run id and a clock.
  auto inputs_with = [&](std::string_view extra) {
    base::JsonObject inputs = payment_inputs(extra);
    inputs["reserved_payment_authority"].as_object()["child_authority"] =
        *base::deserialize_json_value(testing::payment_term_json("child", R"(["commit"])", capped));
    return inputs;
  };
  // Runs the two stages in their required order on the same inputs. The first is expected to
  // succeed, so refusals seen by the callers come from the second.
  auto read = [](const base::JsonObject& inputs, PaymentRunContext run) {
    auto preflight = check_payment_preflight(inputs);
    EXPECT_TRUE(preflight && *preflight);
    return read_payment_admission_inputs(**preflight, inputs, run);
  };

  // The empty environment value counts as unset, which lets the step's own run-in through. The
  // admission gives token_digest but neither of the two names it stands in for.
  auto admitted = read(inputs_with(R"(,"run_id":"run-in","payment_admission":{"token_digest":"sha256:t","money_movement_id":"sha256:m"})"),
                       {std::string(""), kSunday});
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message;
  const PaymentAdmissionInputs& a = **admitted;
  EXPECT_EQ(a.key, (EffectIdempotencyKey{"ach", "merchant-1", "idem-1"}));
  EXPECT_EQ(a.run_spend->run_id, "run-in");
  // The period cap also bounds the run, so 100 appears as the run's limit.
  EXPECT_EQ(a.run_spend->max_per_run_units, 100u);
  // Sunday closes a week that began on Monday, six days earlier.
  EXPECT_EQ(a.period_spend->window_start, "2024-03-04");
  EXPECT_EQ(a.admission->payment_admission_id, "sha256:t");
  EXPECT_EQ(a.admission->kernel_token_digest, "sha256:t");
  // The amount is carried along and not weighed against the cap at this stage: 1250 passes with a
  // cap of 100.
  EXPECT_EQ(a.amount_minor, 1250u);

  // With both set, the environment's run id beats the step's. No admission is given, and the read
  // still succeeds.
  auto from_env = read(inputs_with(R"(,"run_id":"run-in")"), {std::string("run-env"), kSunday});
  EXPECT_EQ((*from_env)->run_spend->run_id, "run-env");

  // In turn: a token object without run_id hides the admission's "r"; an admission of 7 yields no
  // run id, and that is refused before its type; a token that is a plain string cannot supply the
  // movement id; and a blank run_id on the step is an error, not an absence.
  struct Case {
    std::string extra;
    std::string message;
  } refusals[] = {
      {R"(,"payment_admission":{"token":{"money_movement_id":"m"},"run_id":"r"})",
       "payment authority with an aggregate spend cap requires a run_id before rail execution"},
      {R"(,"payment_admission":7)", "payment authority with an aggregate spend cap requires a run_id before rail execution"},
      {R"(,"run_id":"r","payment_admission":{"token_digest":"d","token":"x"})",
       "payment_admission.money_movement_id is required before payment rail execution"},
      {R"(,"run_id":"  ")", "run_id must not be empty before payment rail execution"},
  };
  for (const auto& c : refusals) {
    // The environment run id is left out, since a set one would be used first and hide the run id
    // refusals.
    auto refused = read(inputs_with(c.extra), {std::nullopt, kSunday});
    ASSERT_FALSE(refused.has_value()) << c.extra;
    EXPECT_EQ(refused.error(), PaymentError::rejected(c.message)) << c.extra;
  }
  auto from_token = read(inputs_with(R"(,"run_id":"r","payment_admission":{"token_digest":"d","token":{"money_movement_id":"m"}})"),
                         {std::nullopt, kSunday});
  EXPECT_EQ((*from_token)->admission->money_movement_id, "m");
  // The run id is present, so the missing clock is the first thing to fail, and it is reported as
  // failed rather than rejected.
  auto before_epoch = read(inputs_with(R"(,"run_id":"r")"), {std::nullopt, std::nullopt});
  EXPECT_EQ(before_epoch.error(),
            PaymentError::failed("reading wall clock for period window", "second time provided was later than self"));
}

TEST(PaymentPeriodWindow, StartsDaysWeeksOnMondayAndMonthsOnTheFirst) {
  EXPECT_EQ(*period_window_start("daily", kSunday), "2024-03-10");
  EXPECT_EQ(*period_window_start("weekly", kSunday), "2024-03-04");
  EXPECT_EQ(*period_window_start("monthly", kSunday), "2024-03-01");
  // The epoch fell on a Thursday, so its week starts three days earlier, at a negative day count.
  // This guards the rounding below zero.
  EXPECT_EQ(*period_window_start("weekly", 0), "1969-12-29");
  // Period names are matched with their case, and the message repeats the name as given.
  EXPECT_EQ(period_window_start("Daily", kSunday).error().message(),
            "payment authority period Daily is not supported; expected daily, weekly, or monthly");
}

}  // namespace
}  // namespace zelk::effects
