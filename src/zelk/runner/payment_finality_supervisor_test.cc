/*
 * Checks the token mapping and which supervisor the environment selects, going through the public
 * functions alone. The selection tests share one payload and compare exact refusal texts, so a
 * change in wording or in precedence shows up here. When they pass, no adapter process has been
 * started.
 */
#include "zelk/runner/payment_finality_supervisor.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/effects/payment_rail.h"

namespace zelk::runner {
namespace {

TEST(PaymentFinalityToken, KeepsLettersDigitsAndHyphensAndGivesEveryOtherCharacterOneUnderscore) {
  // Two-byte and three-byte characters each give a single underscore. The lone byte \xff is not
  // valid UTF-8, yet it too costs one underscore and leaves the next letter intact. That literal
  // is split in two because the hex escape would otherwise take the "a" as a further digit.
  const std::pair<std::string, std::string> cases[] = {
      {"tx-1", "tx-1"}, {"tx:01/\xc3\xa4", "tx_01__"}, {"a b.c", "a_b_c"}, {"\xe2\x82\xac", "_"}, {"\xff" "a", "_a"}};
  for (const auto& [proof_ref, token] : cases) EXPECT_EQ(payment_finality_token(proof_ref), token) << proof_ref;
}

// A payment the local test supervisor vouches for, so that only a refusal
// that holds on to its reason can refuse it.
base::JsonObject finality_supervisor_payload() {
  return {{"skill_settlement_status", base::JsonValue("fulfilled")},
          {"proof_ref", base::JsonValue("tx-1")},
          {"rail", base::JsonValue("ach")},
          {"counterparty", base::JsonValue("m")},
          {"amount_minor", base::JsonValue(uint64_t{5})},
          {"currency", base::JsonValue("USD")},
          {"idempotency_key", base::JsonValue("k")}};
}

TEST(PaymentFinalitySupervisorChoice, RefusesAManifestItCannotReadAndNeverReadsItAgain) {
  zelk::testing::TempDir dir;
  const std::string missing = (dir.path() / "supervisor-manifest.json").string();
  // The local test switch is on as well, so the refusal also proves that an unreadable manifest
  // wins over the local supervisor.
  auto supervisor = configure_payment_finality_supervisor(base::Environment(base::Environment::Map{
      {"ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST", missing}, {"ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST", "1"}}));
  const std::string refusal =
      "payment finality supervisor evidence is invalid: ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST=" + missing +
      " is invalid: could not read manifest: No such file or directory";
  auto answer = supervisor->invoke(effects::PaymentFinalityRequest{"payment", finality_supervisor_payload()});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), refusal);

  // A manifest that appears later changes nothing for this supervisor: it
  // would start an adapter (and fail otherwise) if it were read again.
  zelk::testing::write_file(
      missing, R"({"schema":"zelk.external_adapter.manifest.v1","protocol_version":"zelk.external_adapter.v1",)"
               R"("adapter_id":"ops.finality","name":"Finality","version":"1",)"
               R"("supported_source_types":["external-adapter"],)"
               R"("transport":{"kind":"process","command":"/bin/true","args":[]},)"
               R"("timeouts":{"startup_ms":1,"invocation_ms":30000},)"
               R"("sandbox_intent":{"profile":"readonly","network":false,"cwd_policy":"skill-directory"}})");
  // The file now exists, yet both rounds must repeat the old "No such file or directory" reason,
  // because the refusal was fixed when the supervisor was configured.
  for (int again = 0; again < 2; ++again) {
    answer = supervisor->invoke(effects::PaymentFinalityRequest{"payment", finality_supervisor_payload()});
    ASSERT_FALSE(answer.has_value()) << again;
    EXPECT_EQ(answer.error().message(), refusal) << again;
  }
}

TEST(PaymentFinalitySupervisorChoice, TrustsTheLocalTestSupervisorOnlyUnderItsExactSwitch) {
  const base::JsonObject payload = finality_supervisor_payload();
  // Values close to "1" must leave the supervisor unconfigured: the switch is neither trimmed nor
  // read as a general true or false.
  for (const char* value : {"", "0", "true", " 1", "1 ", "yes"}) {
    auto supervisor = configure_payment_finality_supervisor(
        base::Environment(base::Environment::Map{{"ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST", value}}));
    auto answer = supervisor->invoke(effects::PaymentFinalityRequest{"payment", payload});
    ASSERT_FALSE(answer.has_value()) << value;
    EXPECT_EQ(answer.error().message(), "payment finality supervisor is not configured");
  }
  auto supervisor = configure_payment_finality_supervisor(
      base::Environment(base::Environment::Map{{"ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST", "1"}}));
  auto answer = supervisor->invoke(effects::PaymentFinalityRequest{"payment", payload});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // The verifier id shows that the accepted evidence came from the local verifier.
  EXPECT_EQ(answer->evidence.at("verifier_id"), base::JsonValue(std::string(effects::kLocalPaymentVerifierId)));
}

}  // namespace
}  // namespace zelk::runner
