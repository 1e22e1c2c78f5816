// Front end of `zelk harness`: one skill package runs its inline cases and
// prints their summary; fixture files run one after the other and print
// their sealed receipts, the first failing fixture ending the command with
// nothing on standard output.
#include <fmt/format.h>

#include <filesystem>

#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/commands.h"
#include "zelk/harness/case_runner.h"
#include "zelk/harness/fixture_run.h"
#include "zelk/runner/effect_family.h"
#include "zelk/runner/skill_reference.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;

// Carries its own prefix and newline, so it goes through write_err; print_error would add both a
// second time.
constexpr std::string_view kSigningHint =
    "zelk: hint: inline harnesses seal signed receipts; set ZELK_RECEIPT_SIGN_KID, "
    "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and ZELK_RECEIPT_SIGN_ISSUER_TYPE, or run the example's run.sh when one "
    "is provided.\n";
constexpr std::string_view kStaleIndexHint =
    "zelk: hint: the receipt store contains entries that do not verify with the current issuer; retry with "
    "--receipt-dir \"$(mktemp -d)\" for an isolated harness run.\n";
// Searched for in failure texts to decide on the signing hint, so it has to match the wording of
// the runner's error; a changed wording would silently drop the hint.
constexpr std::string_view kSigningRequired = "governed runtime receipt signing requires";

// Accepts a directory holding SKILL.md or X.yaml, or a path whose last component is skill.md in
// any ASCII case. The second test looks only at the name, so "pkg/Skill.MD" counts even if no such
// file exists.
bool is_skill_package(const std::string& path) {
  const fs::path p(path);
  // path access: the target the user named for zelk harness, tried as a skill directory
  if (base::directory_exists(p) && (base::can_stat(p / "SKILL.md") || base::can_stat(p / "X.yaml"))) return true;
  const std::string last = p.filename().string();
  return base::is_valid_utf8(last) && base::ascii_lower(last) == "skill.md";
}

// Needs at least one path and uses only the first. A run that yields no summary writes just to
// standard error, while a summary with status "failed" is still printed in full before the status
// becomes 1.
int run_inline(const HarnessArgs& args, Io& io) {
  const std::string& package = args.fixture_paths.front();
  const runner::EffectFamilyRegistry families = runner::build_effect_families(io.env());
  auto summary =
      harness::run_harness_cases(families, harness::HarnessRunRequest{io.env(), package, args.receipt_dir});
  if (!summary) {
    const std::string text = adapters::format_run_error(summary.error());
    io.write_err(fmt::format("zelk: inline harness failed for {}: {}\n", base::utf8_lossy(package), text));
    if (text.find(kSigningRequired) != std::string::npos) io.write_err(kSigningHint);
    return 1;
  }
  const bool failed = summary->status == "failed";
  if (failed) {
    auto mentions = [&](std::string_view needle) {
      for (const auto& failure : summary->failures) {
        if (failure.find(needle) != std::string::npos) return true;
      }
      return false;
    };
    // At most one hint is shown, and the signing hint wins when the failures mention both causes.
    if (mentions(kSigningRequired)) {
      io.write_err(kSigningHint);
    } else if (mentions("receipt store index is stale")) {
      io.write_err(kStaleIndexHint);
    }
  }
  if (!io.write_out(harness::inline_summary_json(*summary))) return 1;
  return failed ? 1 : 0;
}

// Receipts are held back until the last fixture has succeeded, so a failure in the third file
// discards the first two instead of printing a partial result.
int run_fixtures(const HarnessArgs& args, Io& io) {
  const runner::EffectFamilyRegistry families = runner::build_effect_families(io.env());
  // The options keep a pointer to the families and a callback that refers to io, so both must
  // outlive the loop.
  harness::FixtureRunOptions options{io.env(), &families, [&io](std::string_view text) { io.write_err(text); }};
  base::JsonArray receipts;
  for (const std::string& path : args.fixture_paths) {
    auto receipt = harness::run_harness_fixture(fs::path(path), options);
    if (!receipt) {
      io.write_err(receipt.error().line(fs::path(path)));
      return 1;
    }
    receipts.push_back(std::move(*receipt));
  }
  // One fixture prints its receipt bare; two or more print an array in argument order.
  const base::JsonValue document = receipts.size() == 1 ? std::move(receipts.front()) : base::JsonValue(receipts);
  auto text = base::to_pretty_json(document);
  if (!text) {
    io.write_err(fmt::format("zelk: failed to serialize receipt: {}\n", text.error().message()));
    return 1;
  }
  return io.write_out(*text) ? 0 : 1;
}

}  // namespace

// Registry references are settled first, then the remaining local paths are counted as packages.
// Two paths of which one is a package give 64, while two plain fixture files go to run_fixtures.
int run_harness(const HarnessArgs& given, Io& io) {
  // Each argument is judged as `zelk skill` judges a reference; a registry
  // reference is the one package, run from its install.
  HarnessArgs args = given;
  // An unreadable working directory does not end the command; relative paths are then taken
  // against ".".
  auto current = io.current_dir();
  const fs::path cwd = current ? *current : fs::path(".");
  // Iterates by reference because a resolved registry reference is written back into the list.
  for (std::string& path : args.fixture_paths) {
    const fs::path written(path);
    auto judged = runner::judge_skill_text(path, {written.is_absolute() ? written : cwd / written});
    if (!judged) {
      io.write_err(fmt::format("zelk: {}\n", judged.error()));
      return 1;
    }
    if (*judged == runner::SkillText::kLocal) continue;
    if (args.fixture_paths.size() > 1) {
      io.write_err("zelk harness accepts one skill package, or one or more fixture files, not a mix\n");
      return 64;
    }
    const base::Environment& env = io.env();
    auto resolved = runner::resolve_skill_reference(runner::SkillReferenceInput{
        base::utf8_lossy(path), cwd, base::resolve_cwd_from_env(env, cwd), &env, std::nullopt, std::nullopt});
    if (!resolved) {
      io.write_err(fmt::format("zelk: {}\n", resolved.error()));
      return 1;
    }
    // The list has exactly one entry here, so this replaces the path that run_inline takes from
    // the front.
    path = resolved->path;
    return run_inline(args, io);
  }
  size_t packages = 0;
  for (const std::string& path : args.fixture_paths) packages += is_skill_package(path) ? 1 : 0;
  if (packages > 0 && args.fixture_paths.size() > 1) {
    io.write_err("zelk harness accepts one skill package, or one or more fixture files, not a mix\n");
    return 64;
  }
  // A count of one now means a single path, since a package next to other paths has already
  // returned 64.
  return packages == 1 ? run_inline(args, io) : run_fixtures(args, io);
}

}  // namespace zelk::cli
