/*
 * Turns a list of findings into a counted report and writes that report as JSON or as terminal
 * text. The counts are taken once, when the report is made, and both writers read them and
 * `failed` without looking at the findings again. Both writers keep the given order, so a caller
 * that wants findings sorted must sort them first. Instance ids are worked out apart from the
 * writers, from texts the caller supplies, and are stored in a finding before it is reported.
 */
#include "zelk/workspace/doctor_report.h"

#include <fmt/format.h>

#include "zelk/base/digest.h"
#include "zelk/base/outside_text.h"

namespace zelk::workspace {

namespace {

// Warnings and infos share the middle dot, so in the text form only the cross sets a severity
// apart.
std::string_view severity_mark(DoctorSeverity severity) {
  return severity == DoctorSeverity::kError ? "\u2717" : "\u00b7";
}

void write_optional_member(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  if (text) w.member(key, *text);
}

void write_repair(base::JsonWriter& w, const DoctorRepair& repair) {
  w.begin_object().member("id", repair.id).member("kind", doctor_repair_kind_text(repair.kind));
  w.member("confidence", doctor_confidence_text(repair.confidence)).member("risk", doctor_risk_text(repair.risk));
  write_optional_member(w, "path", repair.path);
  write_optional_member(w, "json_pointer", repair.json_pointer);
  write_optional_member(w, "contents", repair.contents);
  write_optional_member(w, "patch", repair.patch);
  write_optional_member(w, "command", repair.command);
  w.member("requires_human_review", repair.requires_human_review).end_object();
}

// The order of the calls is the order of the members in the document. "repairs" is written even
// when empty, as [], while "evidence" and the location's "json_pointer" vanish with their key when
// unset.
void write_diagnostic(base::JsonWriter& w, const DoctorDiagnostic& d) {
  w.begin_object().member("id", d.id).member("instance_id", d.instance_id);
  w.member("severity", doctor_severity_text(d.severity)).member("title", d.title).member("message", d.message);
  w.member("target", base::JsonValue(d.target));
  w.key("location").begin_object().member("path", d.location.path);
  write_optional_member(w, "json_pointer", d.location.json_pointer);
  w.end_object();
  if (d.evidence) w.member("evidence", base::JsonValue(*d.evidence));
  w.key("repairs").begin_array();
  for (const DoctorRepair& repair : d.repairs) write_repair(w, repair);
  w.end_array().end_object();
}

}  // namespace

std::string_view doctor_severity_text(DoctorSeverity severity) {
  static constexpr std::string_view kTexts[] = {"error", "warning", "info"};
  // The enumerator's value is the index: kWarning is 1 and gives "warning". A new enumerator needs
  // its text at the same position here, or the lookup reads the wrong word or runs past the array.
  return kTexts[static_cast<size_t>(severity)];
}

std::string_view doctor_repair_kind_text(DoctorRepairKind kind) {
  static constexpr std::string_view kTexts[] = {"create_file", "replace_file", "edit_yaml", "edit_json",
                                                "add_fixture", "run_command",  "manual"};
  return kTexts[static_cast<size_t>(kind)];
}

std::string_view doctor_confidence_text(DoctorConfidence confidence) {
  static constexpr std::string_view kTexts[] = {"low", "medium", "high"};
  return kTexts[static_cast<size_t>(confidence)];
}

std::string_view doctor_risk_text(DoctorRisk risk) {
  static constexpr std::string_view kTexts[] = {"low", "medium", "high", "sensitive"};
  return kTexts[static_cast<size_t>(risk)];
}

DoctorReport make_doctor_report(std::vector<DoctorDiagnostic> diagnostics, bool failed) {
  DoctorReport report;
  // Counting has to come before the move below, which hands the vector to the report. `failed` is
  // not derived from these counts, so a report with errors can still carry the status "success".
  for (const DoctorDiagnostic& d : diagnostics) {
    switch (d.severity) {
      case DoctorSeverity::kError:
        ++report.errors;
        break;
      case DoctorSeverity::kWarning:
        ++report.warnings;
        break;
      case DoctorSeverity::kInfo:
        ++report.infos;
        break;
    }
  }
  report.diagnostics = std::move(diagnostics);
  report.failed = failed;
  return report;
}

void doctor_report_to_json(const DoctorReport& report, base::JsonWriter& w) {
  w.begin_object().member("schema", "zelk.doctor.v1").member("status", report.failed ? "failure" : "success");
  w.key("summary").begin_object();
  w.key("errors").unsigned_integer(report.errors);
  w.key("warnings").unsigned_integer(report.warnings);
  w.key("infos").unsigned_integer(report.infos);
  w.end_object();
  w.key("diagnostics").begin_array();
  for (const DoctorDiagnostic& d : report.diagnostics) write_diagnostic(w, d);
  w.end_array().end_object();
}

std::string render_doctor_text(const DoctorReport& report) {
  std::string out = fmt::format("  {}  doctor  {} error(s), {} warning(s)\n\n", report.failed ? "\u2717" : "\u2713",
                                report.errors, report.warnings);
  // Paths, specifiers and parser texts come from the checked-out files, which
  // anyone may have written: the terminal sees them escaped.
  for (const DoctorDiagnostic& d : report.diagnostics) {
    out += fmt::format("  {}  {}  {}\n     {}\n", severity_mark(d.severity), d.id,
                       base::outside_text_for_display(d.location.path), base::outside_text_for_display(d.message));
    if (d.repairs.empty()) continue;
    const DoctorRepair& next = d.repairs.front();
    // A command wins over contents when the first repair has both. With neither there is no
    // "next:" line, and later repairs are not tried in its place.
    if (next.command)
      out += fmt::format("     next: {}\n", base::outside_text_for_display(*next.command));
    else if (next.contents)
      out += fmt::format("     next: {}\n", base::outside_text_for_display(*next.contents));
  }
  return out;
}

std::string quote_json_text(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\b' && text[i] != '\f') continue;
    std::string piece;
    base::append_json_string(piece, text.substr(start, i - start));
    // The writer's quotes come off: the pieces join into one string.
    out.append(piece, 1, piece.size() - 2);
    if (i < text.size()) out += text[i] == '\b' ? "\\u0008" : "\\u000c";
    start = i + 1;
  }
  return '"' + out + '"';
}

// Only `id` is quoted here; the other texts go in byte for byte. A changed space or member order
// in them therefore gives a different id for the same finding.
std::string doctor_finding_instance_id(std::string_view id, std::string_view target_text,
                                       std::string_view location_text, std::optional<std::string_view> evidence_text) {
  std::string input = "{\"id\":" + quote_json_text(id);
  input += ",\"target\":";
  input += target_text;
  input += ",\"location\":";
  input += location_text;
  if (evidence_text) {
    input += ",\"evidence\":";
    input += *evidence_text;
  }
  input += '}';
  return base::sha256_prefixed_hex(input);
}

// The instance id is built from `kind` and `id` alone, without a digest, so a new message or other
// evidence leaves it unchanged: kind "a" and id "b" give "zelk:doctor-a:b". No repair is added, so
// the text form shows no next step for such a finding.
DoctorDiagnostic environment_diagnostic(std::string_view kind, std::string_view id, DoctorSeverity severity,
                                        std::string title, std::string message, base::JsonObject evidence) {
  DoctorDiagnostic d;
  d.id = std::string(id);
  d.instance_id = fmt::format("zelk:doctor-{}:{}", kind, id);
  d.severity = severity;
  d.title = std::move(title);
  d.message = std::move(message);
  d.target = base::JsonObject{{"kind", std::string(kind)}, {"ref", std::string(id)}};
  d.location.path = "environment";
  d.evidence = std::move(evidence);
  return d;
}

}  // namespace zelk::workspace
