// Payment steps in graph runs of `zelk skill`, against a rail that is a
// cli-tool script counting its calls: a spend is made once and replayed
// after, an outcome the rail left open blocks its key without a second rail
// call, caps and authorities fail closed, and nothing commits without the
// local test supervisor's switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/payment_fixture.h"
#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/base/json_writer.h"
#include "zelk/effects/payment_testing.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;
using ::testing::HasSubstr;
using testing::read_file;
using testing::RunResult;
using testing::TempDir;
using testing::PaymentStep;
using testing::settled_packet;
using testing::write_file;

class PaymentGraphTest : public ::testing::Test {
 protected:
  // A graph skill whose steps each spend through the nested skill "rail", a
  // cli-tool script that counts its calls and prints packet.json.
  void make_skill(const std::vector<PaymentStep>& steps) { testing::write_payment_skill(root_, steps); }

  RunResult run(const std::string& topic, bool local_test = true) {
    auto env = signing_env();
    if (local_test) env["ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST"] = "1";
    return testing::run_zelk({"skill", "./pay", "--input", "topic=" + topic, "--json"},
                             {root_, std::move(env), std::nullopt, std::chrono::seconds(120)});
  }

  // The closure summary of a run that ended refused (its graph receipt is
  // sealed as blocked), or its output when the run did not get that far.
  static std::string refusal(const RunResult& r) {
    auto doc = base::deserialize_json_value(r.out);
    if (!doc) return r.out + r.err;
    if (at(*doc, "error").is_object()) return at(at(*doc, "error"), "message").as_string();
    EXPECT_EQ(at(at(*doc, "closure"), "disposition"), JsonValue("blocked")) << r.out;
    return at(at(*doc, "closure"), "summary").is_string() ? at(at(*doc, "closure"), "summary").as_string() : r.out;
  }

  size_t rail_calls() const {
    if (!fs::exists(calls())) return 0;
    const std::string text = read_file(calls());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  fs::path calls() const { return root_ / "calls.txt"; }
  fs::path packet() const { return root_ / "packet.json"; }
  fs::path state_file() const { return root_ / ".zelk/receipts/effect-state.json"; }

  TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(PaymentGraphTest, SpendsOnceAndAnswersTheRepeatFromItsSealedEntry) {
  make_skill({{"pay"}});
  write_file(packet(), settled_packet());
  RunResult first = run("a");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(rail_calls(), 1u);
  // No store was configured: the run's receipt directory holds the state.
  const JsonValue state = parse_json(read_file(state_file()));
  const JsonValue& payment = at(at(state, "families"), "payment");
  EXPECT_EQ(at(payment, "idempotency_entries").as_object().size(), 1u);
  EXPECT_EQ(fs::status(state_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The repeat is answered from the sealed entry: the rail is not called
  // again. (Storing the replayed step's receipt, which graph sealing links
  // to the new graph receipt, is the runner's and is not checked here.)
  run("b");
  EXPECT_EQ(rail_calls(), 1u);
  const JsonValue after = parse_json(read_file(state_file()));
  EXPECT_EQ(at(at(at(after, "families"), "payment"), "idempotency_entries"), at(payment, "idempotency_entries"));
}

TEST_F(PaymentGraphTest, BlocksAKeyWhoseOutcomeTheRailLeftOpen) {
  make_skill({{"pay"}});
  // A result without a proof: the rail has not said how it ended.
  write_file(packet(), R"({"effect_evidence_packet": {"data": {"rail_result": {"status": "pending"}}}})");
  RunResult first = run("a");
  EXPECT_THAT(refusal(first), HasSubstr("payment rail result status Some(\"pending\") is not fulfilled"));
  EXPECT_EQ(rail_calls(), 1u);

  RunResult escalate = run("b");
  EXPECT_THAT(refusal(escalate),
              HasSubstr("payment idempotency key idem-1 has an in-flight rail mutation; recovery escalated without "
                        "issuing a second rail mutation"));
  RunResult blocked = run("c");
  EXPECT_THAT(refusal(blocked),
              HasSubstr("payment idempotency key idem-1 has an escalated rail mutation; resolve it before retrying"));
  EXPECT_EQ(rail_calls(), 1u);
}

TEST_F(PaymentGraphTest, TreatsAnIntentWithoutOutcomeAsInFlight) {
  make_skill({{"pay"}});
  // The rail dies before answering: the intent stays open with nothing after it.
  write_file(packet(), "not json at all {");
  RunResult first = run("a");
  EXPECT_THAT(refusal(first), HasSubstr("payment rail packet is required for supervisor proof"));
  EXPECT_EQ(rail_calls(), 1u);
  write_file(packet(), settled_packet());
  RunResult retry = run("b");
  EXPECT_THAT(refusal(retry), HasSubstr("recovery escalated without issuing a second rail mutation"));
  EXPECT_EQ(rail_calls(), 1u);
}

TEST_F(PaymentGraphTest, RefusesWhatMustFailClosed) {
  using effects::testing::payment_authority_json;
  using effects::testing::payment_limit_json;
  struct Case {
    std::string name;
    std::vector<PaymentStep> steps;
    std::string packet;
    bool local_test;
    std::string message;
    size_t calls;
  } cases[] = {
      {"no_test_switch", {{"pay"}}, settled_packet(), false,
       "supervisor-verified rail proof is required: payment finality supervisor is not configured", 1},
      {"amount_beyond_64_bits", {{"pay"}}, settled_packet("1e20"), true,
       "payment packet field rail_result.amount_minor has an invalid value", 1},
      {"no_payment_limit",
       {{"pay", "idem-1", payment_authority_json(1250, R"({"family":"other","unit":"USD","channels":["ach"]})")}},
       settled_packet(), true, "payment spend requires an effect authority with a payment limit", 0},
      {"run_cap",
       {{"pay", "idem-1", payment_authority_json(5000)},
        {"pay_again", "idem-2", payment_authority_json(5000, payment_limit_json(), "idem-2", "act_pay_again")}},
       settled_packet("5000"), true, "would exceed max_per_run_units", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = tmp_.path() / c.name;
    make_skill(c.steps);
    write_file(packet(), c.packet);
    EXPECT_THAT(refusal(run("a", c.local_test)), HasSubstr(c.message));
    EXPECT_EQ(rail_calls(), c.calls);
  }
}

TEST_F(PaymentGraphTest, KeepsEachDaysSpendWithinThePeriodCapAcrossRuns) {
  using effects::testing::payment_authority_json;
  const std::string limit = effects::testing::payment_limit_json(R"(,"max_per_period_units":6000,"period":"daily")");
  write_file(packet(), settled_packet("5000"));
  make_skill({{"pay", "idem-1", payment_authority_json(5000, limit)}});
  RunResult first = run("a");
  EXPECT_EQ(at(at(parse_json(first.out), "closure"), "disposition"), JsonValue("closed")) << first.out;
  make_skill({{"pay", "idem-2", payment_authority_json(5000, limit, "idem-2")}});
  EXPECT_THAT(refusal(run("b")), HasSubstr("would exceed max_per_period_units"));
  EXPECT_EQ(rail_calls(), 1u);
}

TEST_F(PaymentGraphTest, RefusesToReplayAKeySealedForAnotherSpend) {
  make_skill({{"pay"}});
  write_file(packet(), settled_packet());
  ASSERT_EQ(run("a").status, 0);
  // The sealed entry is edited to another amount: the step must neither pay again nor replay.
  JsonValue state = parse_json(read_file(state_file()));
  JsonValue& entries = state.as_object()["families"].as_object()["payment"].as_object()["idempotency_entries"];
  ASSERT_EQ(entries.as_object().size(), 1u);
  entries.as_object().begin()->second.as_object()["amount_minor"] = JsonValue(uint64_t{999});
  write_file(state_file(), *base::to_pretty_json(state));
  EXPECT_THAT(refusal(run("b")), HasSubstr("payment idempotency key idem-1 was sealed for 999 USD, but this spend requested 1250 USD"));
  EXPECT_EQ(rail_calls(), 1u);
}

}  // namespace
}  // namespace zelk
