// Front end of `zelk mcp serve`: builds the tool table from the skill
// references, then serves it on standard input and output, or on a loopback
// HTTP listener guarded by a bearer token printed on standard error. Standard
// output carries nothing but MCP messages; every line of the command's own
// goes to standard error. Exit status 0 when the client ends the session, 1
// on any failure.
#include <fmt/format.h>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/digest.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/usage.h"
#include "zelk/mcp/http_server.h"
#include "zelk/mcp/served_tool.h"
#include "zelk/mcp/stdio_server.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/runner/skill_reference.h"

namespace zelk::cli {
namespace {

constexpr size_t kBearerTokenBytes = 32;

int failed(Io& io, std::string_view message) {
  io.print_error(message);
  return 1;
}

// The skill a served reference names: a path as given, or the install of a
// registry reference, judged as `zelk skill` judges it (its private copy,
// where it runs from one, held as long as the result is).
std::expected<runner::ResolvedSkillRef, std::string> served_skill(const std::string& reference, Io& io,
                                                                  const base::Environment& env) {
  auto current = io.current_dir();
  const std::filesystem::path cwd = current ? *current : std::filesystem::path(".");
  const std::filesystem::path written(reference);
  auto judged = runner::judge_skill_text(reference, {written.is_absolute() ? written : cwd / written});
  if (!judged) return std::unexpected(judged.error());
  if (*judged == runner::SkillText::kLocal) return runner::ResolvedSkillRef{reference, std::nullopt};
  return runner::resolve_skill_reference(runner::SkillReferenceInput{
      base::utf8_lossy(reference), cwd, base::resolve_cwd_from_env(env, cwd), &env, std::nullopt, std::nullopt});
}

}  // namespace

int run_mcp_serve(const McpServeOptions& args, Io& io) {
  base::Environment env = io.env();
  // Every call seals with the signer of the snapshot, loaded now, with the
  // cryptography library set up for it, before anything is served: a
  // shortage of memory can then never leave either half set up under
  // calls. The process's environment and its start-up block lose the
  // signing material now.
  receipt::hide_receipt_signing_process_env();
  auto signer = mcp::load_served_signer(env);
  if (!signer) {
    return failed(io, fmt::format("zelk mcp serve could not start: {}", signer.error()));
  }
  if (!env.contains("ZELK_CWD")) {
    if (auto cwd = io.current_dir()) env.set("ZELK_CWD", base::utf8_lossy(cwd->string()));
  }
  if (args.runner) {
    return failed(io, adapters::format_runtime_error(adapters::RuntimeError::unsupported_runner_selection(*args.runner)));
  }
  auto config = std::make_shared<mcp::McpServerConfig>();
  config->name = std::string(kProgramName);
  config->version = std::string(kProgramVersion);
  // Every skill served, held while the server runs: a registry version's
  // private copy is what its calls run.
  std::vector<runner::ResolvedSkillRef> served;
  for (const std::string& reference : args.skill_refs) {
    auto skill = served_skill(reference, io, env);
    if (!skill) return failed(io, skill.error());
    auto tool = mcp::describe_skill_as_mcp_tool(skill->path, args.receipt_dir, env, *signer);
    if (!tool) return failed(io, adapters::format_runtime_error(tool.error()));
    config->tools.push_back(std::move(*tool));
    served.push_back(std::move(*skill));
  }
  if (auto duplicate = mcp::duplicate_tool_name(config->tools)) {
    return failed(io, fmt::format("zelk mcp serve received duplicate tool name '{}'. Serve unique skill names only.",
                                  *duplicate));
  }

  if (!args.http_listen) {
    auto served = mcp::serve_mcp_stdio(std::move(config), 0, 1);
    return served ? 0 : failed(io, served.error());
  }

  const std::string token = base::hex_lower(base::random_bytes(kBearerTokenBytes));
  io.write_err(fmt::format("zelk MCP HTTP bearer token: {}\nzelk MCP HTTP requires: Authorization: Bearer {}\n", token,
                           token));
  if (args.http_allow_non_loopback) io.write_err("zelk MCP HTTP non-loopback listen explicitly enabled.\n");
  return failed(io, mcp::serve_mcp_http(std::move(config), token, *args.http_listen, args.http_allow_non_loopback));
}

}  // namespace zelk::cli
