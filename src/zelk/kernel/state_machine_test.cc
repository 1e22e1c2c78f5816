/*
 * Drives the single-step and sequential-graph state machines through JSON text and compares the
 * text that comes back, either the new state or an "error: ..." line. Each test hands a state and
 * one event to evaluate_text, so reading, transition and writing are checked together. Two
 * outcomes are kept apart: a well-formed event that does not fit gives the state back, while a
 * malformed one gives an error. Expected members stand in alphabetical order and absent ones are
 * left out, because the comparison is mostly on exact text.
 */
#include <gtest/gtest.h>

#include "zelk/kernel/kernel_test_support.h"

namespace zelk::kernel {
namespace {

using testing::evaluate_text;
using testing::run_cases;

// Each row is a label, a request and the exact result. Requests mix named members with positional
// arrays: ["s","pending",null,"c0",null] fills step id, status, start, completion and error in
// declared order, and an event's type may be its index, so 1 is start. The "c0" row shows that
// admitting changes the status alone. Success needs a witness whose step id matches in case and
// whose receipt id is not empty; otherwise the step stays running.
TEST(SingleStepMachine, AppliesOnlyTheEventsThatFitTheStatus) {
  run_cases({
      {"create", R"({"kind":"state-machine.createSingleStepState","stepId":"build"})",
       R"({"status":"pending","stepId":"build"})"},
      {"start before admit", R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"pending"},["start","t1"]])",
       R"({"status":"pending","stepId":"s"})"},
      {"admit", R"(["state-machine.transitionSingleStep",["s","pending",null,"c0",null],{"type":"admit"}])",
       R"({"completedAt":"c0","status":"admitted","stepId":"s"})"},
      {"admit twice", R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"admitted"},["admit"]])",
       R"({"status":"admitted","stepId":"s"})"},
      {"start", R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"admitted"},{"type":1,"at":"t1"}])",
       R"({"startedAt":"t1","status":"running","stepId":"s"})"},
      {"fail on admitted", R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"admitted"},["fail","t","e"]])",
       R"({"status":"admitted","stepId":"s"})"},
      {"fail", R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"running"},["fail","t2","boom"]])",
       R"({"completedAt":"t2","error":"boom","status":"failed","stepId":"s"})"},
      {"succeed witness other case",
       R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"running"},["succeed","t",{"stepId":"S","receiptId":"r"}]])",
       R"({"status":"running","stepId":"s"})"},
      {"succeed empty receipt",
       R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"running"},["succeed","t",{"stepId":"s","receiptId":""}]])",
       R"({"status":"running","stepId":"s"})"},
      {"succeed",
       R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"running"},["succeed","t",["s","r",null]]])",
       R"({"completedAt":"t","status":"succeeded","stepId":"s"})"},
      {"final", R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"failed","error":"a"},["fail","t","b"]])",
       R"({"error":"a","status":"failed","stepId":"s"})"},
      {"unknown event", R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"running"},{"type":"pause"}])",
       "error: unknown variant `pause`, expected one of `admit`, `start`, `succeed`, `fail`"},
      {"admit takes no position", R"(["state-machine.transitionSingleStep",{"stepId":"s","status":"running"},["admit","x"]])",
       "error: invalid length 1, expected 0 elements in sequence"},
  });
}

// Both steps share the id "a" on purpose, so a test can tell whether an event changed the first
// match or both.
constexpr const char* kTwoSteps =
    R"({"graphId":"g","status":"pending","steps":[{"stepId":"a","status":"pending","attempts":0},{"stepId":"a","status":"pending","attempts":0}]})";

// Splices both arguments into the request as raw JSON, so each must be a complete JSON value;
// object and array forms both work.
std::string transition(const std::string& state, const std::string& event) {
  return evaluate_text(R"({"kind":"state-machine.transitionSequentialGraph","state":)" + state + R"(,"event":)" +
                       event + "}");
}

TEST(SequentialGraphMachine, CreatesOnePendingStepPerDefinition) {
  // The kind is given by number here, and the second definition by position. Its dependency,
  // attempt limit and group do not appear in the created state, which starts each step at zero
  // attempts.
  EXPECT_EQ(evaluate_text(R"({"kind":14,"graphId":"g","steps":[{"id":"a"},["b",["a"],{"maxAttempts":2},"grp"]]})"),
            R"({"graphId":"g","status":"pending","steps":[{"attempts":0,"status":"pending","stepId":"a"},)"
            R"({"attempts":0,"status":"pending","stepId":"b"}]})");
}

TEST(SequentialGraphMachine, StepEventsReachTheFirstStepWithTheId) {
  // Starting a step also moves the pending graph to running, and counts the attempt at the start:
  // 0 becomes 1.
  EXPECT_EQ(transition(kTwoSteps, R"({"type":"start_step","stepId":"a","at":"t1"})"),
            R"({"graphId":"g","status":"running","steps":[{"attempts":1,"startedAt":"t1","status":"running","stepId":"a"},)"
            R"({"attempts":0,"status":"pending","stepId":"a"}]})");
  // An id that matches no step is not an error: the steps stay as they were, yet the graph still
  // becomes running.
  EXPECT_EQ(transition(kTwoSteps, R"({"type":"start_step","stepId":"zz","at":"t1"})"),
            R"({"graphId":"g","status":"running","steps":[{"attempts":0,"status":"pending","stepId":"a"},)"
            R"({"attempts":0,"status":"pending","stepId":"a"}]})");
}

// The witness must name both the step and the receipt that the event reports; a mismatch in either
// leaves the step untouched.
TEST(SequentialGraphMachine, SucceedsOnlyWithAMatchingWitness) {
  // The old receipt id and the two attempts are there to be watched: a refused event must keep
  // "old", success replaces it with "r1", failure keeps it, and none of them changes the attempts.
  const std::string running =
      R"({"graphId":"g","status":"running","steps":[{"stepId":"a","status":"running","attempts":2,"startedAt":"t1","receiptId":"old"}]})";
  struct Case {
    const char* label;
    const char* event;
    const char* step;
  } cases[] = {
      {"other receipt", R"(["step_succeeded","a","t2","r1",{"stepId":"a","receiptId":"r2"},null])",
       R"({"attempts":2,"receiptId":"old","startedAt":"t1","status":"running","stepId":"a"})"},
      {"empty witness step", R"(["step_succeeded","a","t2","r1",{"stepId":"","receiptId":"r1"},null])",
       R"({"attempts":2,"receiptId":"old","startedAt":"t1","status":"running","stepId":"a"})"},
      {"matching", R"(["step_succeeded","a","t2","r1",{"stepId":"a","receiptId":"r1"},{"n":2.0}])",
       R"({"attempts":2,"completedAt":"t2","outputs":{"n":2},"receiptId":"r1","startedAt":"t1","status":"succeeded","stepId":"a"})"},
      {"empty outputs", R"({"type":"step_succeeded","stepId":"a","at":"t2","receiptId":"r1","admissionWitness":{"stepId":"a","receiptId":"r1"},"outputs":{}})",
       R"({"attempts":2,"completedAt":"t2","outputs":{},"receiptId":"r1","startedAt":"t1","status":"succeeded","stepId":"a"})"},
      {"failed", R"(["step_failed","a","t2","boom"])",
       R"({"attempts":2,"completedAt":"t2","error":"boom","receiptId":"old","startedAt":"t1","status":"failed","stepId":"a"})"},
      {"skip running", R"(["step_skipped","a","t2"])",
       R"({"attempts":2,"receiptId":"old","startedAt":"t1","status":"running","stepId":"a"})"},
  };
  for (const Case& c : cases) {
    // The graph is expected to stay running in every row, even once its one step has succeeded or
    // failed: finishing the graph takes a separate event.
    EXPECT_EQ(transition(running, c.event), std::string(R"({"graphId":"g","status":"running","steps":[)") + c.step + "]}")
        << c.label;
  }
}

TEST(SequentialGraphMachine, RestartClearsTheLastRunAndAttemptsSaturate) {
  // 4294967295 is the largest 32-bit unsigned value, so one more attempt must leave it there
  // rather than wrap to 0. The restart drops the completion time, error and outputs of the last
  // run but keeps its receipt id.
  EXPECT_EQ(
      transition(
          R"({"graphId":"g","status":"failed","steps":[{"stepId":"a","status":"failed","attempts":4294967295,"completedAt":"c","error":"e","outputs":{"x":1},"receiptId":"r"}]})",
          R"(["start_step","a","t9"])"),
      R"({"graphId":"g","status":"running","steps":[{"attempts":4294967295,"receiptId":"r","startedAt":"t9","status":"running","stepId":"a"}]})");
}

TEST(SequentialGraphMachine, GraphEventsSetTheGraphStatus) {
  const std::string pending_step = R"({"graphId":"g","status":"running","steps":[{"stepId":"a","status":"pending","attempts":0}]})";
  const std::string done_steps =
      R"({"graphId":"g","status":"running","steps":[{"stepId":"a","status":"failed","attempts":1},{"stepId":"b","status":"skipped","attempts":0}]})";
  // A pending step holds completion back, so the graph stays running.
  EXPECT_EQ(transition(pending_step, R"(["complete"])"),
            R"({"graphId":"g","status":"running","steps":[{"attempts":0,"status":"pending","stepId":"a"}]})");
  // Failed and skipped steps both count as finished. Neither can supply the text searched for, so
  // a match must be the graph's own status. The stray stepId is ignored although it is a number.
  EXPECT_NE(transition(done_steps, R"({"type":"complete","stepId":5})").find(R"("status":"succeeded")"), std::string::npos);
  // With no steps nothing is left unfinished, so even a pending graph completes.
  EXPECT_EQ(transition(R"({"graphId":"g","status":"pending","steps":[]})", R"(["complete"])"),
            R"({"graphId":"g","status":"succeeded","steps":[]})");
  EXPECT_EQ(transition(R"(["g","pending",[]])", R"(["fail_graph","x"])"), R"({"graphId":"g","status":"failed","steps":[]})");
  EXPECT_EQ(transition(R"(["g","pending",[]])", R"({"type":"pause_graph","reason":"r"})"),
            R"({"graphId":"g","status":"paused","steps":[]})");
  // A succeeded graph can still be escalated: that status does not block this event.
  EXPECT_EQ(transition(R"(["g","succeeded",[]])", R"({"type":6,"reason":"r"})"),
            R"({"graphId":"g","status":"escalated","steps":[]})");
  // Unlike the pause and escalate events, this one needs "error"; a "reason" does not stand in for
  // it.
  EXPECT_EQ(transition(R"(["g","pending",[]])", R"({"type":"fail_graph","reason":"x"})"),
            "error: missing field `error`");
  // In array form even a null counts as an element, so it is refused, whereas the object form
  // above tolerates an extra member.
  EXPECT_EQ(transition(R"(["g","pending",[]])", R"(["complete",null])"),
            "error: invalid length 1, expected 0 elements in sequence");
}

}  // namespace
}  // namespace zelk::kernel
