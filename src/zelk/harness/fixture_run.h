// `zelk harness` in fixture mode, one fixture file at a time: the signer from
// the runtime map (signing variables then stripped), the fixture read and
// built into a case, its target resolved beside the fixture, the case run and
// checked against its expectations, and the sealed receipt handed back as
// its JSON document.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/runner/effect_family.h"

namespace zelk::harness {

struct FixtureRunFailure {
  enum class Kind {
    kReplay,     // "zelk: native harness replay failed for {path}: {message}"
    kLedger,     // "zelk: payment ledger projection failed: {message}"
    kSerialize,  // "zelk: failed to serialize receipt: {message}"
  };
  Kind kind;
  std::string message;

  // The line printed on standard error, newline included.
  std::string line(const std::filesystem::path& fixture) const;
};

struct FixtureRunOptions {
  base::Environment env;  // the command's snapshot of the process environment
  const runner::EffectFamilyRegistry* effect_families = nullptr;
  std::function<void(std::string_view)> write_err;  // the regeneration line
};

// Runs one fixture file; the receipt document, or why the fixture failed.
std::expected<base::JsonValue, FixtureRunFailure> run_harness_fixture(const std::filesystem::path& fixture,
                                                                      const FixtureRunOptions& options);

}  // namespace zelk::harness
