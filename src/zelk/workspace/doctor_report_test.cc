/*
 * Pins the exact text and JSON output of the doctor report and the input of its instance ids. Most
 * cases build small findings with a shared helper, pass them through make_doctor_report and
 * compare the whole output, so a change in spacing or member order fails them. The id cases
 * compare quoted strings with literals, and digests with ones computed separately from the full
 * template text.
 */
#include "zelk/workspace/doctor_report.h"

#include <gtest/gtest.h>

#include "zelk/workspace/doctor_testing.h"

namespace zelk::workspace {
namespace {

std::string to_json(const DoctorReport& report) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  doctor_report_to_json(report, w);
  // A writer that fails to finish yields "unwritable", which matches none of the expected
  // documents, so the comparison fails and shows the reason.
  return w.finish().value_or("unwritable");
}

// Message and path are derived from the id, so "e" gives "M e" and "p/e" and each output line can
// be traced to its finding.
DoctorDiagnostic finding(DoctorSeverity severity, std::string id, std::vector<DoctorRepair> repairs = {}) {
  DoctorDiagnostic d;
  d.id = id;
  d.instance_id = "i";
  d.severity = severity;
  d.title = "T";
  d.message = "M " + id;
  // "ref" is given before "kind" on purpose: the JSON case expects "kind" first, which shows that
  // the members are written in key order.
  d.target = base::JsonObject{{"ref", "r"}, {"kind", "tool"}};
  d.location.path = "p/" + id;
  d.repairs = std::move(repairs);
  return d;
}

TEST(DoctorReport, EmptyReportIsSuccessWithZeroCounts) {
  const DoctorReport report = make_doctor_report({}, false);
  EXPECT_EQ(to_json(report),
            "{\n  \"schema\": \"zelk.doctor.v1\",\n  \"status\": \"success\",\n  \"summary\": {\n    \"errors\": 0,\n"
            "    \"warnings\": 0,\n    \"infos\": 0\n  },\n  \"diagnostics\": []\n}\n");
  EXPECT_EQ(render_doctor_text(report), "  \u2713  doctor  0 error(s), 0 warning(s)\n\n");
}

TEST(DoctorReport, TextShowsMarksAndOnlyTheFirstRepairsStep) {
  // The three repairs cover the choice of the next step: `both` shows that the command wins,
  // `contents` is the fallback, and `neither` prints nothing even though `both` follows it in the
  // list.
  DoctorRepair both{.id = "a", .contents = "edit it", .command = "zelk fix"};
  DoctorRepair contents{.id = "b", .contents = "do this"};
  DoctorRepair neither{.id = "c", .kind = DoctorRepairKind::kEditJson};
  const DoctorReport report = make_doctor_report(
      {finding(DoctorSeverity::kError, "e", {both, contents}), finding(DoctorSeverity::kWarning, "w", {contents, both}),
       finding(DoctorSeverity::kInfo, "i", {neither, both})},
      false);
  EXPECT_EQ(report.errors, 1u);
  EXPECT_EQ(report.warnings, 1u);
  EXPECT_EQ(report.infos, 1u);
  // The header mark follows `failed` only, not the counts.
  EXPECT_EQ(render_doctor_text(report),
            "  \u2713  doctor  1 error(s), 1 warning(s)\n\n"
            "  \u2717  e  p/e\n     M e\n     next: zelk fix\n"
            "  \u00b7  w  p/w\n     M w\n     next: do this\n"
            "  \u00b7  i  p/i\n     M i\n");
  // Only the flag changes in this copy. The counts stay the same, so the different mark can come
  // from `failed` alone.
  DoctorReport failed = report;
  failed.failed = true;
  EXPECT_TRUE(render_doctor_text(failed).starts_with("  \u2717  doctor  1 error(s), 1 warning(s)\n\n"));
}

TEST(DoctorReport, TextEscapesControlCharactersOfCheckedFiles) {
  DoctorDiagnostic d =
      finding(DoctorSeverity::kError, "e", {DoctorRepair{.id = "r", .command = "zelk tool build \x1b[2J"}});
  d.location.path = "packages/a/src/\x1b]0;x\x07.ts";
  d.message = "imports \"./a\nb\"";
  EXPECT_EQ(render_doctor_text(make_doctor_report({d}, true)),
            "  \u2717  doctor  1 error(s), 0 warning(s)\n\n"
            "  \u2717  e  packages/a/src/\\u{1b}]0;x\\u{7}.ts\n     imports \"./a\\u{a}b\"\n"
            "     next: zelk tool build \\u{1b}[2J\n");
}

TEST(DoctorReport, JsonLeavesOutAbsentMembersAndOrdersObjectsByKey) {
  DoctorDiagnostic d = finding(DoctorSeverity::kWarning, "x",
                               {DoctorRepair{.id = "r",
                                             .kind = DoctorRepairKind::kAddFixture,
                                             .confidence = DoctorConfidence::kLow,
                                             .risk = DoctorRisk::kSensitive,
                                             .json_pointer = "/a",
                                             .patch = "p",
                                             .requires_human_review = true}});
  d.location.json_pointer = "/harness";
  // The keys are listed in reverse order, so the sorted output below cannot be a result of
  // insertion order.
  d.evidence = base::JsonObject{{"target_package", "b"}, {"specifier", "s"}, {"resolved_path", "r"}};
  // The bare finding shows the other side of each optional part: no location pointer, no evidence,
  // and an empty repairs array that is still written.
  const DoctorDiagnostic bare = finding(DoctorSeverity::kInfo, "y");
  EXPECT_EQ(to_json(make_doctor_report({d, bare}, true)), R"({
  "schema": "zelk.doctor.v1",
  "status": "failure",
  "summary": {
    "errors": 0,
    "warnings": 1,
    "infos": 1
  },
  "diagnostics": [
    {
      "id": "x",
      "instance_id": "i",
      "severity": "warning",
      "title": "T",
      "message": "M x",
      "target": {
        "kind": "tool",
        "ref": "r"
      },
      "location": {
        "path": "p/x",
        "json_pointer": "/harness"
      },
      "evidence": {
        "resolved_path": "r",
        "specifier": "s",
        "target_package": "b"
      },
      "repairs": [
        {
          "id": "r",
          "kind": "add_fixture",
          "confidence": "low",
          "risk": "sensitive",
          "json_pointer": "/a",
          "patch": "p",
          "requires_human_review": true
        }
      ]
    },
    {
      "id": "y",
      "instance_id": "i",
      "severity": "info",
      "title": "T",
      "message": "M y",
      "target": {
        "kind": "tool",
        "ref": "r"
      },
      "location": {
        "path": "p/y"
      },
      "repairs": []
    }
  ]
}
)");
}

// Tab, newline and carriage return keep their short escapes, and the slash and non-ASCII text pass
// through unchanged. Only backspace and form feed differ from the writer, and the last case puts
// one between two pieces to check the joining.
TEST(DoctorReport, QuotesInstanceIdInputWithoutShortControlEscapes) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\b\f\x1f\x01", 4), R"("\u0008\u000c\u001f\u0001")"},
      {"caf\u00e9 \u2713", "\"caf\u00e9 \u2713\""},
      {"x\by", R"("x\u0008y")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_json_text(c.text), c.quoted) << c.quoted;
}

TEST(DoctorReport, InstanceIdDigestsTheTemplateTexts) {
  const std::vector<std::string> inputs = {
      R"({"id":"zelk.structure.file_budget.exceeded","target":{"kind":"workspace","ref":"packages/cli/src/index.ts"},)"
      R"("location":{"path":"packages/cli/src/index.ts"},"evidence":{"line_count":1200,"max_lines":1000}})",
      R"({"id":"a\u001fb","target":{"kind":"tool","ref":"x"},"location":{"path":"p"}})",
  };
  const std::vector<std::string> expected = python_instance_ids(inputs);
  // The size check must stop the test here, since the lines below index both elements.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(doctor_finding_instance_id(
                "zelk.structure.file_budget.exceeded", R"({"kind":"workspace","ref":"packages/cli/src/index.ts"})",
                R"({"path":"packages/cli/src/index.ts"})", R"({"line_count":1200,"max_lines":1000})"),
            expected[0]);
  // The literal is split after \x1f because b is a hex digit and would otherwise be read as part
  // of the escape. The call also leaves evidence out, so the digested text ends right after the
  // location.
  EXPECT_EQ(doctor_finding_instance_id("a\x1f"
                                       "b",
                                       R"({"kind":"tool","ref":"x"})", R"({"path":"p"})", std::nullopt),
            expected[1]);
}

}  // namespace
}  // namespace zelk::workspace
