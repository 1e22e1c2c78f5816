/*
 * Decides what a fanout group does with its branch results and renders that decision as JSON.
 * `evaluate_fanout_sync` runs its checks in a fixed order and returns at the first that fires:
 * branch failure, threshold gates, conflict gates, then the success count. Both gate kinds read
 * branch values through `lookup_output_path`, and a fired gate whose decision key is in the
 * resolved set is passed over, so evaluating again with that key moves on to the next rule. The
 * number helpers write the digits for the reason texts without exponents.
 */
#include "zelk/kernel/fanout_sync.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "zelk/base/json_writer.h"

namespace zelk::kernel {

namespace {

// This table and the three below are indexed by the enum's numeric value, so entries must stay in
// enumerator order.
constexpr std::array<std::string_view, 3> kStrategyNames = {"all", "any", "quorum"};
constexpr std::array<std::string_view, 2> kBranchFailureNames = {"halt", "continue"};
constexpr std::array<std::string_view, 2> kGateActionNames = {"pause", "escalate"};
constexpr std::array<std::string_view, 4> kSyncActionNames = {"proceed", "halt", "pause", "escalate"};

// The shortest round-trip digits of `x` laid out positionally, never with an exponent.
std::string plain_decimal(double x) {
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // For 1234.5 the text is "1.2345e+03": the digits are "12345" and the point is 4, which gives
  // "1234.5".
  const int point = exponent + 1;  // digits before the decimal point
  // The value is below 1: 0.00125 is "1.25e-03", so the point is -2 and two zeros go between "0."
  // and "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // No fraction is left: 1500 is "1.5e+03" with digits "15" and point 4, so two zeros are
    // appended.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// The exact decimal value of a whole double.
std::string exact_integer(double x) {
  // Below 2^53 a whole double converts to int64_t without loss, which also covers the sign and
  // zero.
  if (std::fabs(x) < 9007199254740992.0) return fmt::format("{}", static_cast<int64_t>(x));
  int exponent = 0;
  // `frexp` gives a mantissa in [0.5, 1), and scaling it by 2^53 yields a whole number holding all
  // the significant bits, so the cast drops nothing.
  const double mantissa = std::frexp(std::fabs(x), &exponent);
  uint64_t m = static_cast<uint64_t>(std::ldexp(mantissa, 53));
  // Keeps the value equal to m * 2^exponent. For 2^53 itself `frexp` gives 0.5 and 54, so m is
  // 2^52 and the exponent becomes 1, the smallest it can be here.
  exponent -= 53;
  // Little-endian base 10^9 limbs of m * 2^exponent (exponent > 0 here).
  std::vector<uint32_t> limbs;
  while (m > 0) {
    limbs.push_back(static_cast<uint32_t>(m % 1000000000));
    m /= 1000000000;
  }
  // Doubles the whole number once per exponent step, at most 971 times for the largest double. A
  // limb is below 10^9, so twice a limb plus carry stays below 2 * 10^9 and the carry is 0 or 1.
  for (int i = 0; i < exponent; ++i) {
    uint32_t carry = 0;
    for (uint32_t& limb : limbs) {
      const uint64_t v = static_cast<uint64_t>(limb) * 2 + carry;
      limb = static_cast<uint32_t>(v % 1000000000);
      carry = static_cast<uint32_t>(v / 1000000000);
    }
    // A carry out of the top limb becomes a new top limb; dropping it would lose the leading
    // digits.
    if (carry) limbs.push_back(carry);
  }
  std::string out = x < 0 ? "-" : "";
  out += fmt::format("{}", limbs.back());
  // Lower limbs are padded to nine digits: limbs {5, 1} mean 1000000005, and without padding they
  // would read as 15. The loop starts just below the top limb, which is already written.
  for (size_t i = limbs.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs[i]);
  return out;
}

// Integers print from their own type, so values beyond 2^53 keep their digits. Among doubles, zero
// of either sign prints "0", whole values go through `exact_integer` and fractions through
// `plain_decimal`.
std::string threshold_text(const base::JsonNumber& above) {
  if (above.is_signed()) return fmt::format("{}", above.as_signed());
  if (above.is_unsigned()) return fmt::format("{}", above.as_unsigned());
  const double f = above.as_float();
  if (f == 0) return "0";
  if (std::isfinite(f) && f == std::trunc(f)) return exact_integer(f);
  return plain_decimal(f);
}

// Exact comparison when both sides are integers; doubles otherwise.
bool number_above(const base::JsonNumber& value, const base::JsonNumber& above) {
  // The comparison is strict, so a value equal to the limit does not fire. Going through double
  // would merge large neighbours: 9007199254740993 would round to 9007199254740992 and no longer
  // be above it.
  if (!value.is_float() && !above.is_float()) {
    if (value.is_unsigned() && above.is_unsigned()) return value.as_unsigned() > above.as_unsigned();
    if (value.is_signed() && above.is_signed()) return value.as_signed() > above.as_signed();
    // The negative case must be settled before the cast, because a negative number cast to
    // uint64_t wraps to a huge one: with a limit of -1, an unsigned value of 5 would seem to be
    // below it.
    if (value.is_unsigned()) return above.as_signed() < 0 || value.as_unsigned() > static_cast<uint64_t>(above.as_signed());
    return value.as_signed() >= 0 && static_cast<uint64_t>(value.as_signed()) > above.as_unsigned();
  }
  return value.to_double() > above.to_double();
}

// `rule` must be the same text that the decision stores in `rule_fired`, because resolved keys are
// matched as whole strings. A null set means nothing has been resolved.
bool is_resolved(const ResolvedGateKeys* keys, const std::string& group_id, const std::string& rule) {
  return keys != nullptr && keys->contains(fanout_sync_decision_key(group_id, rule));
}

// The compact text a conflict gate compares, or "undefined" for a missing path.
std::string comparison_text(const base::JsonValue* value) {
  // Cannot be confused with a real value: the JSON string "undefined" is written with its quotes,
  // and this text has none.
  if (value == nullptr) return "undefined";
  auto text = base::to_compact_json(*value);
  // A value that cannot be written as JSON compares equal to a missing one.
  return text ? *text : std::string("undefined");
}

}  // namespace

std::span<const std::string_view> json_enum_names(FanoutSyncStrategy) { return kStrategyNames; }
std::span<const std::string_view> json_enum_names(FanoutBranchFailurePolicy) { return kBranchFailureNames; }
std::span<const std::string_view> json_enum_names(FanoutGateAction) { return kGateActionNames; }
std::span<const std::string_view> json_enum_names(FanoutSyncAction) { return kSyncActionNames; }

std::string_view fanout_strategy_name(FanoutSyncStrategy s) { return kStrategyNames[static_cast<size_t>(s)]; }
std::string_view fanout_branch_failure_name(FanoutBranchFailurePolicy p) {
  return kBranchFailureNames[static_cast<size_t>(p)];
}
std::string_view fanout_gate_action_name(FanoutGateAction a) { return kGateActionNames[static_cast<size_t>(a)]; }
std::string_view fanout_sync_action_name(FanoutSyncAction a) { return kSyncActionNames[static_cast<size_t>(a)]; }

std::string fanout_sync_decision_key(std::string_view group_id, std::string_view rule_fired) {
  std::string key(group_id);
  key.push_back(':');
  key.append(rule_fired);
  return key;
}

// Follows a dotted path through nested objects: "a.b" finds "a" in the outputs, which must be an
// object, then "b" inside it. The result points into `outputs`, so it is valid only while they
// live unchanged. Null means the path was not found, whereas a stored JSON null comes back as a
// non-null pointer. Arrays cannot be stepped into, and a key containing a dot cannot be reached.
const base::JsonValue* lookup_output_path(const std::optional<StepOutputs>& outputs, std::string_view path) {
  if (!outputs) return nullptr;
  const StepOutputs* object = &*outputs;
  const base::JsonValue* value = nullptr;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    // An empty path still yields one empty segment, which is looked up as the key "".
    const std::string_view segment = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    // The previous segment led to a value that is not an object, yet the path goes on.
    if (object == nullptr) return nullptr;
    auto it = object->find(std::string(segment));
    if (it == object->end()) return nullptr;
    value = &it->second;
    if (dot == std::string_view::npos) return value;
    object = value->is_object() ? &value->as_object() : nullptr;
    start = dot + 1;
  }
}

FanoutSyncDecision evaluate_fanout_sync(const FanoutGroupPolicy& policy, const std::vector<FanoutBranchResult>& results,
                                        const ResolvedGateKeys* resolved_gate_keys) {
  FanoutSyncDecision d;
  d.group_id = policy.group_id;
  d.strategy = policy.strategy;
  d.branch_count = results.size();
  for (const FanoutBranchResult& r : results) {
    // Branches in other states raise neither count but stay in `branch_count`, so the two counts
    // need not add up to it.
    if (r.status == SequentialGraphStepStatus::kSucceeded) ++d.success_count;
    if (r.status == SequentialGraphStepStatus::kFailed) ++d.failure_count;
  }
  switch (policy.strategy) {
    case FanoutSyncStrategy::kAll: d.required_successes = d.branch_count; break;
    case FanoutSyncStrategy::kAny: d.required_successes = 1; break;
    // A quorum without `min_success` demands success from every branch, the same as kAll.
    case FanoutSyncStrategy::kQuorum: d.required_successes = policy.min_success.value_or(d.branch_count); break;
  }

  // Runs before the gates, so a failed branch under kHalt wins over a pause or an escalation.
  // Under kContinue, failures matter only through the success count at the end.
  if (d.failure_count >= 1 && policy.on_branch_failure == FanoutBranchFailurePolicy::kHalt) {
    d.decision = FanoutSyncAction::kHalt;
    d.rule_fired = "branch_failure.halt";
    d.reason = fmt::format("{}/{} branches failed and on_branch_failure is halt", d.failure_count, d.branch_count);
    return d;
  }

  if (policy.threshold_gates) {
    for (const FanoutThresholdGate& gate : *policy.threshold_gates) {
      const FanoutBranchResult* result = nullptr;
      for (const FanoutBranchResult& r : results) {
        if (r.step_id == gate.step) {
          result = &r;
          break;
        }
      }
      // A gate on an absent or unsuccessful branch is skipped, so the missing-field halt below
      // concerns only branches that succeeded.
      if (result == nullptr || result->status != SequentialGraphStepStatus::kSucceeded) continue;
      const base::JsonValue* value = lookup_output_path(result->outputs, gate.field);
      const std::string rule_stem = fmt::format("threshold.{}.{}", gate.step, gate.field);
      // The two empty slots are the observed value and the limit. They are filled only once known,
      // and the JSON writer omits those left empty.
      FanoutThresholdGateFired fired{gate.step, gate.field, std::nullopt, std::nullopt, gate.action};
      // A missing or non-numeric field halts whatever the gate's own action is. Neither case
      // consults the resolved keys, so a resolved key does not get past them.
      if (value == nullptr) {
        d.decision = FanoutSyncAction::kHalt;
        d.rule_fired = rule_stem + ".missing";
        d.reason = fmt::format("threshold field {}.{} was not produced", gate.step, gate.field);
        d.gate = std::move(fired);
        return d;
      }
      if (!value->is_number()) {
        d.decision = FanoutSyncAction::kHalt;
        d.rule_fired = rule_stem + ".non_numeric";
        d.reason = fmt::format("threshold field {}.{} must be numeric", gate.step, gate.field);
        fired.value = *value;
        d.gate = std::move(fired);
        return d;
      }
      if (!number_above(value->as_number(), gate.above)) continue;
      // The rule names the step and the field but not the limit, so two gates on the same field of
      // one step share a decision key.
      std::string rule = rule_stem + ".above";
      if (is_resolved(resolved_gate_keys, d.group_id, rule)) continue;
      d.decision = gate.action == FanoutGateAction::kPause ? FanoutSyncAction::kPause : FanoutSyncAction::kEscalate;
      d.rule_fired = std::move(rule);
      d.reason = fmt::format("{}.{}={} exceeded {}", gate.step, gate.field, plain_decimal(value->as_number().to_double()),
                             threshold_text(gate.above));
      fired.value = *value;
      fired.compared_to = gate.above;
      d.gate = std::move(fired);
      return d;
    }
  }

  if (policy.conflict_gates) {
    for (const FanoutConflictGate& gate : *policy.conflict_gates) {
      base::JsonObject values;
      std::set<std::string> texts;
      for (const FanoutBranchResult& r : results) {
        if (r.status != SequentialGraphStepStatus::kSucceeded) continue;
        // An empty step list means that every successful branch takes part.
        if (!gate.steps.empty() && std::find(gate.steps.begin(), gate.steps.end(), r.step_id) == gate.steps.end()) {
          continue;
        }
        const base::JsonValue* value = lookup_output_path(r.outputs, gate.field);
        // A missing field is left out of the reported values but still adds "undefined" to the
        // texts, so one branch with the field and one without it count as a disagreement.
        if (value != nullptr) values.insert_or_assign(r.step_id, *value);
        texts.insert(comparison_text(value));
      }
      // The set merges equal texts, so a size of 0 or 1 means nothing to compare or full
      // agreement. Texts "1", "1" and "2" leave a size of 2, and the gate fires.
      if (texts.size() <= 1) continue;
      std::string rule = fmt::format("conflict.{}", gate.field);
      if (is_resolved(resolved_gate_keys, d.group_id, rule)) continue;
      d.decision = gate.action == FanoutGateAction::kPause ? FanoutSyncAction::kPause : FanoutSyncAction::kEscalate;
      d.rule_fired = std::move(rule);
      d.reason = fmt::format("fanout branches disagreed on structured field {}", gate.field);
      d.gate = FanoutConflictGateFired{gate.field, std::move(values), gate.action};
      return d;
    }
  }

  // With a quorum of 2 and 2 successes out of 3 branches, 2 < 2 is false and the group proceeds.
  // With no results at all, kAll requires 0 and proceeds, while kAny requires 1 and halts.
  d.decision = d.success_count < d.required_successes ? FanoutSyncAction::kHalt : FanoutSyncAction::kProceed;
  // The same rule name is used for proceeding and halting, so `decision` has to be read to tell
  // them apart.
  d.rule_fired = fmt::format("{}.min_success", fanout_strategy_name(d.strategy));
  d.reason = fmt::format("{}/{} branches succeeded; required {}", d.success_count, d.branch_count,
                         d.required_successes);
  return d;
}

// Turns enum values into their table names and leaves absent optionals out of the document instead
// of writing nulls. `gate` appears only if a threshold or conflict gate decided the outcome.
base::JsonValue write_fanout_sync_decision(const FanoutSyncDecision& d) {
  base::JsonObject doc;
  doc.emplace("groupId", d.group_id);
  doc.emplace("decision", std::string(fanout_sync_action_name(d.decision)));
  doc.emplace("strategy", std::string(fanout_strategy_name(d.strategy)));
  doc.emplace("ruleFired", d.rule_fired);
  doc.emplace("reason", d.reason);
  doc.emplace("branchCount", d.branch_count);
  doc.emplace("successCount", d.success_count);
  doc.emplace("failureCount", d.failure_count);
  doc.emplace("requiredSuccesses", d.required_successes);
  if (d.gate) {
    base::JsonObject gate;
    if (const auto* t = std::get_if<FanoutThresholdGateFired>(&*d.gate)) {
      gate.emplace("type", "threshold");
      if (t->step_id) gate.emplace("stepId", *t->step_id);
      gate.emplace("field", t->field);
      if (t->value) gate.emplace("value", *t->value);
      // Present only for a threshold that was exceeded; the missing and non-numeric halts never
      // set it.
      if (t->compared_to) gate.emplace("comparedTo", *t->compared_to);
      gate.emplace("action", std::string(fanout_gate_action_name(t->action)));
    } else {
      // `std::get` throws if the gate holds neither kind, so a new gate type needs its own branch
      // before this one.
      const auto& c = std::get<FanoutConflictGateFired>(*d.gate);
      gate.emplace("type", "conflict");
      gate.emplace("field", c.field);
      if (c.values) gate.emplace("values", *c.values);
      gate.emplace("action", std::string(fanout_gate_action_name(c.action)));
    }
    doc.emplace("gate", std::move(gate));
  }
  return doc;
}

}  // namespace zelk::kernel
