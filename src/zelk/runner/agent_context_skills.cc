/*
 * Loads the skills that a step declares as context and wraps each one's markdown, with its digest
 * and size, in a context entry. check_context_skill_limits is the way in: it bounds the number of
 * skills, refuses duplicates, has each entry judged as a registry ref or a local path, and adds up
 * the sizes. Both resolvers apply the same size limit and catalog role rule before they finish in
 * build_skill_context_entry. The first refusal ends the whole call, so a caller gets either every
 * declared skill or an error.
 */
#include "zelk/runner/agent_context_skills.h"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/skill_document.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/refs.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/skill_reference.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using adapters::ContextEntry;
using adapters::RuntimeError;
using base::JsonObject;
using base::NonEmptyString;

// Part of the text hashed into each artifact id, so a change here changes the id of every entry.
constexpr std::string_view kContextEntryType = "zelk.skill.context";
// Travels beside the content under "security_boundary". Both resolvers must set it, so that local
// and registry text reach the agent with the same mark.
constexpr std::string_view kUntrustedBoundary = "untrusted-agent-context";

RuntimeError context_skill_refusal(const std::string& step_id, std::string message) {
  return RuntimeError::invalid_run_step(step_id, std::move(message));
}

RuntimeError context_skill_too_large(const std::string& step_id, const std::string& entry, uintmax_t size) {
  return context_skill_refusal(step_id,
                fmt::format("context skill '{}' is {} bytes; the maximum is {}", entry, size, kMaxContextSkillBytes));
}

// `hash` and `size` must describe the very text stored as content in `data`; they are taken as
// given and not worked out again.
std::expected<ContextEntry, RuntimeError> build_skill_context_entry(const std::string& step_id,
                                                                   const std::string& entry, JsonObject data,
                                                                   const std::string& hash, uint64_t size,
                                                                   const RunEnvironment& env,
                                                                   const std::string& started_at) {
  // The id depends on type, entry and content hash but not on run or time, so the same text under
  // the same ref gets the same id in each run. The NUL bytes keep the parts apart: without them
  // "ab" + "c" and "a" + "bc" would hash alike.
  const std::string artifact_id =
      base::sha256_prefixed_hex(fmt::format("{}{}{}{}{}", kContextEntryType, '\0', entry, '\0', hash));
  // The placeholder covers only an unset variable. One that is set but empty stays empty and is
  // refused by the check below.
  const std::string run_id = env.get("ZELK_RUN_ID") ? std::string(*env.get("ZELK_RUN_ID")) : "zk_pending";
  if (run_id.empty() || step_id.empty() || started_at.empty() || hash.empty()) {
    return std::unexpected(RuntimeError::receipt_invalid("skill context artifact included an empty required field"));
  }
  adapters::ContextArtifactMeta meta{
      .artifact_id = NonEmptyString::of(artifact_id),
      .run_id = NonEmptyString::of(run_id),
      .step_id = NonEmptyString::of(step_id),
      .producer = {NonEmptyString::of("zelk-runtime"), NonEmptyString::of("skill-context")},
      .created_at = NonEmptyString::of(started_at),
      .hash = NonEmptyString::of(hash),
      .size_bytes = size,
      .parent_artifact_id = std::nullopt,
      .receipt_id = std::nullopt,
      .redacted = false,
  };
  return ContextEntry{NonEmptyString::of(std::string(kContextEntryType)), adapters::ContextEntryVersion::k1,
                      std::move(data), std::move(meta)};
}

// The catalog block of an execution profile text, or the profile's refusal.
std::expected<std::optional<parser::RunnerCatalog>, RuntimeError> profile_catalog(std::string_view text) {
  // Text that does not load gives a parse error, a manifest that breaks the rules a validation
  // error. A valid profile without a catalog is a success holding nothing, which the role check
  // accepts.
  auto document = parser::load_runner_manifest_yaml(text);
  if (!document) return std::unexpected(RuntimeError::parse_graph(document.error().message()));
  auto manifest = parser::validate_runner_manifest(std::move(*document));
  if (!manifest) return std::unexpected(RuntimeError::validate_graph(manifest.error().message()));
  return manifest->catalog;
}

// Compares whole components and not characters, so "/a/bc" is not within "/a/b". Links and ".."
// are not resolved here, so both paths must already be canonical. A path equal to the base counts
// as within.
bool path_is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::expected<ContextEntry, RuntimeError> resolve_local_context_skill(const std::string& step_id,
                                                                     const std::string& entry, const fs::path& skill_dir,
                                                                     const RunEnvironment& env,
                                                                     const std::string& started_at) {
  if (base::trim_unicode(entry).empty()) return std::unexpected(context_skill_refusal(step_id, "context skill ref must not be empty"));
  const auto outside = [&] {
    return context_skill_refusal(step_id, fmt::format("context skill '{}' must be a relative path or registry ref", entry));
  };
  // Has to come before the join below: joining an absolute path with `/` discards `skill_dir`
  // altogether.
  if (entry.starts_with('/')) return std::unexpected(outside());
  // Looks at the entry as written, because lexically_normal would fold "a/../b" into "b" and hide
  // the "..". Only a component that is exactly "graph" is refused; "graphs" passes.
  for (const fs::path& component : fs::path(entry)) {
    if (component == "..") {
      return std::unexpected(context_skill_refusal(step_id, fmt::format("context skill '{}' must not contain '..'", entry)));
    }
    if (component == "graph") {
      return std::unexpected(context_skill_refusal(step_id, fmt::format("context skill '{}' must not target graph stages", entry)));
    }
  }
  // `dir` keeps the declared location, used in the read error and the entry's "path", while
  // `document` may be replaced by the link-free path. With a linked SKILL.md the two differ.
  const fs::path dir = (skill_dir / entry).lexically_normal();
  fs::path document = dir / "SKILL.md";
  // A link anywhere on the way must not lead out of the skill directory.
  std::error_code ec;
  // path access: the user's own skill directory, whose context skills a run the user starts reads
  const fs::path base = fs::canonical(skill_dir.empty() ? fs::path(".") : skill_dir, ec);
  if (!ec) {
    // path access: the user's own skill directory, whose context skills a run the user starts reads
    const fs::path real = fs::canonical(document, ec);
    // A SKILL.md that does not exist cannot be resolved; the unresolved path is then kept, and the
    // read below reports the error.
    if (!ec) {
      if (!path_is_within(real, base)) return std::unexpected(outside());
      // From here on the path that was compared with the base is the one that gets read, and
      // X.yaml is looked for beside the real document.
      document = real;
    }
  }
  const auto io_error = [&](std::error_code error) {
    return RuntimeError::io(fmt::format("reading {}", (dir / "SKILL.md").string()), base::os_error_text(error));
  };
  // path access: a context skill in the user's own skill directory, read once and used as read
  auto text = base::read_regular_file(document, kMaxContextSkillBytes);
  if (!text) {
    // An oversized file gets the refusal that names the limit, not a plain read error. The read
    // gives no size, so it is asked for separately; if that fails, the maximum plus one stands in
    // as the smallest size that is too large.
    if (text.error() == std::errc::file_too_large) {
      std::error_code size_error;
      // path access: a context skill in the user's own skill directory, read once and used as read
      const uintmax_t size = fs::file_size(document, size_error);
      return std::unexpected(context_skill_too_large(step_id, entry, size_error ? kMaxContextSkillBytes + 1 : size));
    }
    return std::unexpected(io_error(text.error()));
  }
  auto markdown = parser::parse_skill_markdown(*text);
  if (!markdown) return std::unexpected(RuntimeError::parse_graph(markdown.error().message()));
  auto profile = parser::validate_skill_profile(*markdown, parser::SkillValidationMode::kStrict);
  if (!profile) return std::unexpected(RuntimeError::validate_graph(profile.error().message()));

  // The profile is optional: without an X.yaml no role check is made, the same outcome as a
  // profile without a catalog. Its own size limit is 256 times that of the markdown.
  const fs::path x_yaml = document.parent_path() / "X.yaml";
  // path access: a context skill in the user's own skill directory, read once and used as read
  if (fs::exists(x_yaml, ec) && !ec) {
    // path access: a context skill in the user's own skill directory, read once and used as read
    auto profile_text = base::read_regular_file(x_yaml, kMaxContextSkillBytes * 256);
    if (!profile_text) {
      return std::unexpected(
          RuntimeError::io(fmt::format("reading {}", x_yaml.string()), base::os_error_text(profile_text.error())));
    }
    auto catalog = profile_catalog(*profile_text);
    if (!catalog) return std::unexpected(catalog.error());
    if (auto eligible = check_context_skill_catalog_role(step_id, entry, *catalog); !eligible) {
      return std::unexpected(eligible.error());
    }
  }
  // Taken over the text as read, so the content, "sha256" and the size describe the same bytes.
  const std::string hash = base::sha256_prefixed_hex(*text);
  const uint64_t size = text->size();
  JsonObject data{
      {"content", *text},
      {"content_kind", "skill-markdown"},
      {"name", profile->name},
      {"path", base::utf8_lossy((dir / "SKILL.md").native())},
      {"ref", entry},
      {"security_boundary", std::string(kUntrustedBoundary)},
      {"sha256", hash},
      {"source", "local-path"},
  };
  return build_skill_context_entry(step_id, entry, std::move(data), hash, size, env, started_at);
}

// Identity, digest, size and role are checked in that order, and the text goes into an entry only
// after all four have passed.
std::expected<ContextEntry, RuntimeError> resolve_registry_context_skill(const std::string& step_id,
                                                                        const std::string& entry,
                                                                        const RunEnvironment& env,
                                                                        const std::string& started_at) {
  auto root = env.get("ZELK_REGISTRY_DIR");
  if (!root) {
    return std::unexpected(context_skill_refusal(
        step_id, fmt::format("context skill '{}' is a registry ref, but ZELK_REGISTRY_DIR is not configured", entry)));
  }
  const auto unresolved = [&](const std::string& why) {
    return context_skill_refusal(step_id, fmt::format("context skill registry ref '{}' could not be resolved: {}", entry, why));
  };
  registry::RegistryResolveOptions options;
  if (auto url = env.get("ZELK_REGISTRY_URL")) options.registry_url = std::string(*url);
  auto found = registry::resolve_registry_ref(fs::path(std::string(*root)), entry, options);
  // An error means that the lookup itself failed; an empty result means that it worked and found
  // nothing. The two get different messages.
  if (!found) return std::unexpected(unresolved(found.error().message()));
  if (!*found) return std::unexpected(context_skill_refusal(step_id, fmt::format("context skill registry ref '{}' was not found", entry)));
  const registry::RegistryResolution& skill = **found;
  // The agent is handed only the skill and version the entry names, never a
  // version file of another skill that lies in its place.
  auto same = registry::check_answered_version(skill.requested.skill_id, skill.requested.version, skill.skill_id,
                                               skill.version);
  if (!same) return std::unexpected(unresolved(same.error().message()));

  // The entry's digest must be the digest of the very text handed to the agent.
  const std::string hash = base::sha256_prefixed_hex(skill.markdown);
  // The registry may give the digest with or without the prefix. A bare one gets it added, since
  // `hash` has it and the comparison is of exact text.
  const std::string declared =
      skill.digest.starts_with(base::kSha256Prefix) ? skill.digest : std::string(base::kSha256Prefix) + skill.digest;
  if (declared != hash) {
    return std::unexpected(unresolved(
        registry::RegistryInstallError::make(registry::RegistryInstallError::Kind::kDigestMismatch,
                                             fmt::format("{}@{}", skill.skill_id, skill.version), declared, hash)
            .message()));
  }
  // The same limit per skill as for local files; a text of exactly the maximum size passes.
  if (skill.markdown.size() > kMaxContextSkillBytes) {
    return std::unexpected(context_skill_too_large(step_id, entry, skill.markdown.size()));
  }
  if (skill.profile_document) {
    auto catalog = profile_catalog(*skill.profile_document);
    if (!catalog) return std::unexpected(catalog.error());
    if (auto eligible = check_context_skill_catalog_role(step_id, entry, *catalog); !eligible) {
      return std::unexpected(eligible.error());
    }
  }
  // There is no "path" here, unlike the local entry; skill id, version and source label tell where
  // the text came from.
  JsonObject data{
      {"content", skill.markdown},
      {"content_kind", "skill-markdown"},
      {"name", skill.name},
      {"ref", entry},
      {"security_boundary", std::string(kUntrustedBoundary)},
      {"sha256", hash},
      {"skill_id", skill.skill_id},
      {"source", skill.source},
      {"source_label", skill.source_label},
      {"version", skill.version},
  };
  return build_skill_context_entry(step_id, entry, std::move(data), hash, skill.markdown.size(), env, started_at);
}

}  // namespace

// The role "context" passes at any visibility, canonical and branded only when public. A skill
// without a catalog declares nothing to check and passes.
std::expected<void, RuntimeError> check_context_skill_catalog_role(const std::string& step_id,
                                                                   const std::string& entry,
                                                                   const std::optional<parser::RunnerCatalog>& catalog) {
  if (!catalog) return {};
  switch (catalog->role) {
    case parser::CatalogRole::kContext: return {};
    case parser::CatalogRole::kCanonical:
    case parser::CatalogRole::kBranded:
      if (catalog->visibility == parser::CatalogVisibility::kPublic) return {};
      return std::unexpected(context_skill_refusal(
          step_id,
          fmt::format("context skill '{}' is internal and must declare catalog.role=context to be used as agent context",
                      entry)));
    // Falls through to the refusal below, so a role added to the enum stays ineligible until it is
    // listed above.
    default: break;
  }
  return std::unexpected(context_skill_refusal(step_id, fmt::format("context skill '{}' has catalog.role={}, which is not eligible "
                                                     "for context_skills",
                                                     entry, parser::catalog_role_name(catalog->role))));
}

std::expected<std::vector<ContextEntry>, RuntimeError> check_context_skill_limits(
    const std::string& step_id, const std::vector<std::string>& context_skills, const fs::path& skill_dir,
    const RunEnvironment& env, const std::string& started_at) {
  // Comes before any loading, so an overlong list costs no file or registry access.
  if (context_skills.size() > kMaxContextSkills) {
    return std::unexpected(context_skill_refusal(step_id, fmt::format("context_skills declares {} skills; the maximum is {}",
                                                       context_skills.size(), kMaxContextSkills)));
  }
  std::vector<ContextEntry> entries;
  // The views point into `context_skills`, which outlives the set. Duplicates are found by exact
  // text, so "a" and "./a" count as different entries.
  std::set<std::string_view> seen;
  uint64_t total = 0;
  for (const std::string& entry : context_skills) {
    if (!seen.insert(entry).second) {
      return std::unexpected(context_skill_refusal(step_id, fmt::format("context skill '{}' is declared more than once", entry)));
    }
    auto judged = judge_skill_text(entry, {skill_dir / entry});
    if (!judged) return std::unexpected(context_skill_refusal(step_id, judged.error()));
    // Only a registry judgement goes to the registry; every other accepted judgement is read as a
    // path under `skill_dir`.
    auto resolved = *judged == SkillText::kRegistry
                        ? resolve_registry_context_skill(step_id, entry, env, started_at)
                        : resolve_local_context_skill(step_id, entry, skill_dir, env, started_at);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Each size is already within the limit per skill, so this sum catches many skills that are
    // fine one by one. Reaching the total maximum exactly still passes.
    total += resolved->meta.size_bytes;
    if (total > kMaxContextSkillsTotalBytes) {
      return std::unexpected(
          context_skill_refusal(step_id, fmt::format("context_skills resolved to more than {} bytes", kMaxContextSkillsTotalBytes)));
    }
    entries.push_back(std::move(*resolved));
  }
  return entries;
}

}  // namespace zelk::runner
