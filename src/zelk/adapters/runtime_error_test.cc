/*
 * Checks the exact text the error layers render, from a single runtime failure up to what the
 * command layer prints. The first test sends factory-built errors through `format_runtime_error`;
 * the other two wrap errors in `SkillRunError` and `RunCommandError` and confirm that only a run
 * driver refusal gains a prefix on the way. Comparison is character by character, so a changed
 * word or punctuation mark in a message must be matched here.
 */
#include "zelk/adapters/runtime_error.h"

#include <gtest/gtest.h>

namespace zelk::adapters {
namespace {

// Holds one row per `Kind`, in declared order. Nothing ties the table to the enum, so a new kind
// goes untested until a row is added by hand.
TEST(RuntimeError, RendersEveryKindWithItsFixedText) {
  struct Case {
    RuntimeError error;
    const char* text;
  };
  // Rows with several members use different values, so swapped placeholders show up: "g1" and "g2"
  // must appear as checkpoint first, graph second. The last two rows expect the parser's text with
  // nothing added.
  const Case cases[] = {
      {RuntimeError::io("reading /s/X.yaml", "No such file or directory (os error 2)"),
       "runtime I/O failed while reading /s/X.yaml: No such file or directory (os error 2)"},
      {RuntimeError::parse_graph("X.yaml: YAML parse failed: bad"), "graph parse failed: X.yaml: YAML parse failed: bad"},
      {RuntimeError::validate_graph("steps is required."), "graph validation failed: steps is required."},
      {RuntimeError::json("serializing stdin inputs", "oops"),
       "JSON serialization failed while serializing stdin inputs: oops"},
      {RuntimeError::step_missing("a"), "graph step 'a' is missing"},
      {RuntimeError::step_missing_skill("a"), "graph step 'a' has no skill target"},
      {RuntimeError::invalid_run_step("a", "why"), "graph step 'a' has invalid run configuration: why"},
      {RuntimeError::unsupported_run_step("a", "ftp"), "graph step 'a' uses unsupported run type 'ftp'"},
      {RuntimeError::graph_blocked("a", "why"), "graph step 'a' is blocked: why"},
      {RuntimeError::authority_denied("SpawnChild", "deploy", "no grant"),
       "authority SpawnChild denied graph step 'deploy': no grant"},
      {RuntimeError::graph_planning_failed("a", "why"), "graph step 'a' failed planning: why"},
      {RuntimeError::graph_paused("a", "why"), "graph step 'a' paused: why"},
      {RuntimeError::graph_escalated("a", "why"), "graph step 'a' escalated: why"},
      {RuntimeError::checkpoint_graph_mismatch("g1", "g2"), "checkpoint graph 'g1' cannot resume graph 'g2'"},
      {RuntimeError::unsupported_adapter("http"), "unsupported adapter 'http'"},
      {RuntimeError::unsupported_source("graph"), "unsupported source kind 'graph'"},
      {RuntimeError::unsupported_runner_selection("r"), "runner selection 'r' is not supported by the native runtime yet"},
      {RuntimeError::missing_command(), "cli-tool source is missing command"},
      {RuntimeError::sandbox_violation("readonly sandbox cannot request network"),
       "sandbox violation: readonly sandbox cannot request network"},
      {RuntimeError::credential_delivery("inner"), "credential delivery failed: inner"},
      {RuntimeError::effect_state("state", "boom"), "effect state failed while state: boom"},
      {RuntimeError::skill_file_missing("/s/SKILL.md"), "skill file is missing at /s/SKILL.md"},
      {RuntimeError::skill_failed("managed-agent", "x"), "skill 'managed-agent' failed: x"},
      {RuntimeError::receipt_invalid("bad"), "receipt validation failed: bad"},
      {RuntimeError::skill_parse("skill: no frontmatter"), "skill: no frontmatter"},
      {RuntimeError::skill_validation("name is required."), "name is required."},
  };
  // EXPECT_EQ does not stop the test, so one run reports every row that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(format_runtime_error(c.error), c.text);
  }
}

// Passes one error through each of the three variant alternatives; the runtime and receipt store
// texts must come out unchanged.
TEST(SkillRunError, OnlyTheFailedVariantCarriesThePrefix) {
  EXPECT_EQ(SkillRunError::failed("x").message(), "skill run failed: x");
  EXPECT_EQ(SkillRunError(RuntimeError::missing_command()).message(), "cli-tool source is missing command");
  EXPECT_EQ(SkillRunError::receipt_store("receipt store is missing").message(), "receipt store is missing");
}

// The arguments convert implicitly through the non-explicit constructors. A `RuntimeError` lands
// in its own alternative rather than inside a `SkillRunError`, because C++ allows only one
// user-defined conversion here.
TEST(RunCommandError, WrapsWithoutChangingTheText) {
  EXPECT_EQ(format_run_error(SkillRunError::failed("x")), "skill run failed: x");
  EXPECT_EQ(format_run_error(RuntimeError::step_missing("s")), "graph step 's' is missing");
  EXPECT_EQ(format_run_error(RunCommandError::Harness{"harness text"}), "harness text");
  EXPECT_EQ(format_run_error(RunCommandError::NativeGraphUnavailable{}),
            "native graph orchestration is unavailable because zelk-runtime was built without the cli-tool feature");
}

}  // namespace
}  // namespace zelk::adapters
