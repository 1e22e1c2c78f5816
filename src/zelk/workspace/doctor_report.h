// The doctor's findings and their report, whichever check produced them (the
// repository structure checks, the authority and registry subjects): the
// "zelk.doctor.v1" document, its text form, and the content-derived instance
// id that lets tools recognise one finding across runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"

namespace zelk::workspace {

// Declaration order is the written vocabulary's order.
enum class DoctorSeverity { kError, kWarning, kInfo };
enum class DoctorRepairKind { kCreateFile, kReplaceFile, kEditYaml, kEditJson, kAddFixture, kRunCommand, kManual };
enum class DoctorConfidence { kLow, kMedium, kHigh };
enum class DoctorRisk { kLow, kMedium, kHigh, kSensitive };

// "error", "create_file", "high", "sensitive", ...: the document's words.
std::string_view doctor_severity_text(DoctorSeverity severity);
std::string_view doctor_repair_kind_text(DoctorRepairKind kind);
std::string_view doctor_confidence_text(DoctorConfidence confidence);
std::string_view doctor_risk_text(DoctorRisk risk);

struct DoctorLocation {
  std::string path;  // relative to the checked root with "/", or "environment"
  std::optional<std::string> json_pointer;
};

struct DoctorRepair {
  std::string id;
  DoctorRepairKind kind = DoctorRepairKind::kManual;
  DoctorConfidence confidence = DoctorConfidence::kHigh;
  DoctorRisk risk = DoctorRisk::kLow;
  std::optional<std::string> path;
  std::optional<std::string> json_pointer;
  std::optional<std::string> contents;
  std::optional<std::string> patch;
  std::optional<std::string> command;
  bool requires_human_review = false;
};

struct DoctorDiagnostic {
  std::string id;
  std::string instance_id;
  DoctorSeverity severity = DoctorSeverity::kError;
  std::string title;
  std::string message;
  base::JsonObject target;  // "kind" and "ref"; written in key order
  DoctorLocation location;
  std::optional<base::JsonObject> evidence;
  std::vector<DoctorRepair> repairs;  // the first one is the suggested next step
};

struct DoctorReport {
  std::vector<DoctorDiagnostic> diagnostics;
  uint64_t errors = 0;
  uint64_t warnings = 0;
  uint64_t infos = 0;
  bool failed = false;  // the status "failure"
};

// A report of `diagnostics` in the given order with their severities
// counted; `failed` as given.
DoctorReport make_doctor_report(std::vector<DoctorDiagnostic> diagnostics, bool failed);

// The "zelk.doctor.v1" document as one value into `writer` (schema, status,
// summary, diagnostics); absent optional members are left out, never null.
void doctor_report_to_json(const DoctorReport& report, base::JsonWriter& writer);

// The text form: a header with the mark and the error and warning counts, an
// empty line, then per finding its mark, id and path, its message and the
// first repair's command or contents as "next:". Those texts are shown
// through the outside-text escaper: they carry names and texts of files.
std::string render_doctor_text(const DoctorReport& report);

// "sha256:" and the hex digest of {"id":<id>,"target":T,"location":L} (with
// ,"evidence":E before the brace when given). T, L and E are compact JSON
// texts built from each check's fixed template, so the id does not depend on
// how the objects are ordered when written.
std::string doctor_finding_instance_id(std::string_view id, std::string_view target_text,
                                       std::string_view location_text, std::optional<std::string_view> evidence_text);

// `text` as a JSON string for instance-id input: like the JSON writer's
// strings, except that backspace and form feed are \u0008 and \u000c.
std::string quote_json_text(std::string_view text);

// The finding of an operator's environment: `kind` and `id` as target, the
// location "environment" and "zelk:doctor-{kind}:{id}" as instance id.
DoctorDiagnostic environment_diagnostic(std::string_view kind, std::string_view id, DoctorSeverity severity,
                                        std::string title, std::string message, base::JsonObject evidence);

}  // namespace zelk::workspace
