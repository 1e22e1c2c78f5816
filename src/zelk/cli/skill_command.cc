// Front end of `zelk skill`: resolves the reference, runs the skill through the
// run driver and prints the result document as text lines or as JSON. Exit
// status 2 when the run waits for agent input, 1 for every failure, else 0
// (also for a sealed run whose disposition records a failure).
#include <fmt/format.h>

#include "zelk/base/environment.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/failure_output.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/skill_reference.h"
#include "zelk/runner/skill_run_result.h"

namespace zelk::cli {
int run_skill(const SkillOptions& args, Io& io) {
  auto current = io.current_dir();
  // An unknown process directory does not stop the command; "." takes its place and the run goes
  // on with relative paths.
  const std::filesystem::path cwd = current ? *current : std::filesystem::path(".");
  const base::Environment& env = io.env();
  const std::string typed = base::utf8_lossy(args.skill_ref);

  auto resolved = runner::resolve_skill_reference(runner::SkillReferenceInput{
      typed, cwd, base::resolve_cwd_from_env(env, cwd), &env, args.registry, args.digest});
  // No provenance can be given yet, because it is derived from the resolved skill. Failures of the
  // run itself do pass it.
  if (!resolved) return print_skill_failure(io, resolved.error(), args.json, std::nullopt);
  const std::optional<base::JsonValue> provenance = runner::installed_skill_to_json(*resolved);

  runner::SkillRunRequest request;
  request.skill_path = resolved->path;
  // Only an installed skill brings a manifest and a verified directory; for others both request
  // fields keep their defaults.
  if (resolved->installed) {
    request.runner_manifest = resolved->installed->runner_manifest;
    request.named_dir = resolved->installed->verified_dir;
  }
  request.cwd = cwd;
  request.receipt_dir = args.receipt_dir;
  request.run_id = args.run_id;
  request.answers = args.answers;
  if (args.credential) {
    const SkillCredentialOption& option = *args.credential;
    request.local_credential = process::LocalCredentialProvision{option.provider, option.auth_mode,
                                                                 option.secret_env_name, option.material_ref,
                                                                 option.secret_value};
  }
  request.inputs = base::JsonObject(args.inputs.begin(), args.inputs.end());
  request.env = env;
  // Handed to the options by address, so it must stay alive until runner::run_skill returns.
  const runner::EffectFamilyRegistry effect_families = runner::build_effect_families(env);
  runner::SkillRunOptions options;
  options.runner = args.runner;
  options.effect_families = &effect_families;
  // Warnings go to standard error so that standard output holds nothing but the result, which
  // matters to readers of the JSON form.
  options.warn = [&io](const std::string& warning) { io.write_err(fmt::format("warning: {}\n", warning)); };

  auto result = runner::run_skill(request, options);
  if (!result) {
    return print_skill_failure(io, adapters::format_run_error(result.error()), args.json, provenance);
  }
  base::JsonValue document = std::move(*result);
  // Added before rendering, so the JSON and text branches receive the same document. A result that
  // is not an object has no place for the key and is left alone.
  if (provenance && document.is_object()) document.as_object()["registry_provenance"] = *provenance;
  // Only kNeedsAgent gives 2; every other status the document can report gives 0.
  const int status = runner::read_run_result(document).status == runner::SkillRunStatus::kNeedsAgent ? 2 : 0;

  if (args.json) {
    auto text = base::to_pretty_json(document);
    if (!text) {
      io.write_err(fmt::format("zelk: failed to serialize skill result: {}\n", text.error().message()));
      return 1;
    }
    // A failed write replaces even status 2 with 1, so a caller that sees 2 can count on the
    // result having been written.
    return io.write_out(*text) ? status : 1;
  }
  // The hint carries the reference as typed, not the resolved path, along with the runner, receipt
  // directory and answers of this call.
  const std::string text =
      runner::render_skill_run_text(document, runner::RerunHint{typed, args.runner, args.receipt_dir, args.answers});
  return io.write_out(text) ? status : 1;
}

}  // namespace zelk::cli
