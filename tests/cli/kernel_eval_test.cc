// End-to-end tests of `zelk kernel eval`: one golden document per operation,
// the input limits and the failure documents.
//
// Where the goldens come from: each expected document was first recorded from
// the program's output, so a recorded golden proves only that the output does
// not change. The goldens listed in kIndependentlyChecked are also worked out
// from the operations' documented rules by check_eval_goldens.py (beside this
// file; it shares no code with zelk), and the test below runs it over them:
// the policy operations of retry, graph-step scope and sandbox admission,
// sandbox normalisation and approval, public-work policy, pull-request and
// comment evaluation, and the state machines' create and transition
// operations and fanout decision key. The other six (local skill admission,
// local scope admission, authority-proof metadata, credential binding, graph
// planning and fanout sync evaluation) are recorded only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir() { return fs::path(ZELK_SOURCE_DIR) / "tests/cli/kernel_eval"; }

using testing::error_document;

testing::RunResult eval_stdin(const std::string& text) {
  return testing::run_zelk({"kernel", "eval", "--input", "-", "--json"}, {.stdin_text = text});
}

TEST(KernelEval, AnswersEveryOperationAsTheGoldenDocumentSays) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(golden_dir())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".input.json")) continue;
    const std::string stem = name.substr(0, name.size() - std::string(".input.json").size());
    const auto result = eval_stdin(testing::read_file(entry.path()));
    EXPECT_EQ(result.out, testing::read_file(golden_dir() / (stem + ".expected.json"))) << stem;
    EXPECT_EQ(result.status, 0) << stem;
    EXPECT_EQ(result.err, "") << stem;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

const std::vector<std::string> kIndependentlyChecked = {
    "admit_retry_policy",
    "admit_graph_step_scopes",
    "normalize_sandbox_declaration",
    "sandbox_requires_approval",
    "admit_sandbox",
    "normalize_public_work_policy",
    "evaluate_public_pull_request_candidate",
    "evaluate_public_comment_opportunity",
    "create_single_step_state",
    "transition_single_step",
    "create_sequential_graph_state",
    "transition_sequential_graph",
    "fanout_sync_decision_key",
};

TEST(KernelEval, GoldensAgreeWithTheIndependentChecker) {
  const auto result = testing::check_eval_goldens("kernel", kIndependentlyChecked);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST(KernelEval, RefusesDocumentsBeyondTheStructuralLimits) {
  auto nested = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  auto numbers = [](int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += i ? ",0" : "0";
    return out + "]";
  };
  auto object = [](int fields) {
    std::string out = "{";
    for (int i = 0; i < fields; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + "}";
  };
  std::string many_arrays = "[";
  for (int i = 0; i < 4000; ++i) many_arrays += i ? ",[0,0,0,0,0]" : "[0,0,0,0,0]";
  many_arrays += "]";
  std::string repeated_key = "{";
  for (int i = 0; i < 600; ++i) repeated_key += i ? ",\"a\":0" : "\"a\":0";
  repeated_key += "}";
  const std::string unsupported = "data did not match any variant of untagged enum KernelDocument";
  struct Case {
    const char* label;
    std::string input;
    std::string code;
    std::string message;
  } cases[] = {
      {"depth 64 passes the limits", nested(64, ""), "invalid_input", unsupported},
      {"depth 65", nested(64, "0"), "invalid_input", "kernel eval input exceeds JSON depth 64"},
      {"array of 4096", numbers(4096), "invalid_input", unsupported},
      {"array of 4097", numbers(4097), "invalid_input", "kernel eval input array exceeds 4096 items"},
      {"object of 513", object(513), "invalid_input", "kernel eval input object exceeds 512 fields"},
      {"repeated keys count once", repeated_key, "invalid_input", unsupported},
      {"long key", "{\"" + std::string(1025, 'k') + "\":0}", "invalid_input", "kernel eval input object key exceeds 1024 bytes"},
      {"long string", "\"" + std::string(65537, 's') + "\"", "invalid_input", "kernel eval input string exceeds 65536 bytes"},
      {"nodes", many_arrays, "invalid_input", "kernel eval input exceeds 20000 JSON nodes"},
      {"not json", "", "invalid_document", "EOF while parsing a value at line 1 column 0"},
      {"unsupported kind", R"({"input":{"kind":"policy.nope"}})", "invalid_input", "unsupported kernel input kind 'policy.nope'"},
      {"kind out of range", R"({"kind":19,"stepId":"s"})", "invalid_input", unsupported},
  };
  for (const Case& c : cases) {
    const auto result = eval_stdin(c.input);
    EXPECT_EQ(result.out, error_document(c.code, c.message)) << c.label;
    EXPECT_EQ(result.status, 1) << c.label;
  }
}

TEST(KernelEval, ReadsAtMostOneByteBeyondTheSizeLimit) {
  const std::string doc = R"({"kind":"state-machine.createSingleStepState","stepId":"s"})";
  std::string exact = doc + std::string(1048576 - doc.size(), ' ');
  EXPECT_EQ(eval_stdin(exact).status, 0);
  const auto over = eval_stdin(exact + " ");
  EXPECT_EQ(over.out, error_document("invalid_input", "kernel eval input exceeds 1048576 bytes"));
  EXPECT_EQ(over.status, 1);
}

TEST(KernelEval, ResolvesRelativeInputAgainstZelkCwdFirst) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "zelk" / "in");
  fs::create_directories(dir.path() / "init" / "in");
  testing::write_file(dir.path() / "zelk/in/doc.json", R"({"kind":12,"stepId":"from-zelk-cwd"})");
  testing::write_file(dir.path() / "init/in/doc.json", R"({"kind":12,"stepId":"from-init-cwd"})");
  const auto result = testing::run_zelk(
      {"kernel", "eval", "--input", "in/doc.json", "--json"},
      {.cwd = dir.path(), .env = {{"ZELK_CWD", (dir.path() / "zelk").string()}, {"INIT_CWD", (dir.path() / "init").string()}}});
  EXPECT_NE(result.out.find("from-zelk-cwd"), std::string::npos) << result.out;
  const auto missing = testing::run_zelk({"kernel", "eval", "--input", "nope.json", "--json"}, {.cwd = dir.path()});
  EXPECT_EQ(missing.out, error_document("read_input", "failed to read kernel input " + (dir.path() / "nope.json").string() +
                                                          ": No such file or directory (os error 2)"));
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
}  // namespace zelk
