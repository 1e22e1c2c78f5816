// The doctor's repository structure checks: source files above their line
// budget, relative imports reaching into another package's src, tools still
// carrying tool.yaml, tool manifests whose source_hash no longer matches the
// source, tools and skills without fixtures, and execution profiles that do
// not parse or validate. The checks only read. `zelk doctor` prints the
// report; `zelk dev` embeds it.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/workspace/doctor_report.h"

namespace zelk::workspace {

// Every structure finding under `root` (normalised lexically first), sorted
// by location path, then id; all are errors, so the report fails exactly when
// it holds one. A file or directory that exists and cannot be read, a tool
// manifest that is not JSON and a tool source that cannot be hashed end the
// collection with their runtime error; nothing found so far is returned.
std::expected<DoctorReport, adapters::RuntimeError> collect_doctor_diagnostics(const std::filesystem::path& root);

// The source files (ts, tsx, js, jsx, mts, mjs, cts, cjs; extensions compared
// exactly) below `dir`, skipping every directory or file named "dist" or
// "node_modules" and never following links; sorted by path.
std::expected<std::vector<std::filesystem::path>, adapters::RuntimeError> collect_source_files(
    const std::filesystem::path& dir);

}  // namespace zelk::workspace
