/*
 * Renders the result of a `registry` command as pretty-printed JSON. write_registry_command_json
 * opens the envelope, write_result picks the layout by the variant's alternative, and the helpers
 * stream into one shared JsonWriter, so the order of the calls is the order of the members. Some
 * helpers open and close an object of their own, while the *_member and *_members ones write into
 * an object the caller has open. Absent values are left out or written as null, depending on the
 * layout. A path that is not valid UTF-8 fails the whole rendering.
 */
#include "zelk/registry/registry_results.h"

#include <type_traits>

#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/json_members.h"

namespace zelk::registry {
namespace {

using base::JsonWriter;

const std::string kInvalidPath = "path contains invalid UTF-8 characters";

void tier_member(JsonWriter& w, std::string_view key, TrustTier tier) { w.member(key, trust_tier_name(tier)); }

// Leaves the key out when there is no manifest. The key is written here because
// write_registry_signed_manifest supplies just the value.
void signed_manifest_member(JsonWriter& w, const std::optional<RegistrySignedManifest>& manifest) {
  if (!manifest) return;
  w.key("signed_manifest");
  write_registry_signed_manifest(w, *manifest);
}

void package_files_member(JsonWriter& w, const std::vector<RegistryPackageFile>& files) {
  if (files.empty()) return;
  w.key("package_files");
  write_registry_package_files(w, files);
}

void write_summary(JsonWriter& w, const RegistrySkillSummary& s) {
  w.begin_object().member("skill_id", s.skill_id).member("name", s.name);
  // The description goes out under the key summary here, while detail_members calls it
  // description.
  text_member_if_present(w, "summary", s.description);
  w.member("owner", s.owner);
  text_member_if_present(w, "version", s.version);
  text_member_if_present(w, "digest", s.digest);
  text_member_if_present(w, "source", s.source);
  text_member_if_present(w, "source_label", s.source_label);
  w.member("source_type", s.source_type).member("profile_mode", registry_profile_mode_name(s.profile_mode));
  text_list_member(w, "runner_names", s.runner_names);
  text_member_if_present(w, "profile_digest", s.profile_digest);
  if (s.profile_trust_tier) tier_member(w, "profile_trust_tier", *s.profile_trust_tier);
  text_list_member(w, "required_scopes", s.required_scopes);
  text_list_member(w, "tags", s.tags);
  tier_member(w, "trust_tier", s.trust_tier);
  // Left out when empty, unlike the attestations in detail_members, which then appear as an empty
  // array.
  if (!s.trust_signals.empty()) {
    w.key("trust_signals").begin_array();
    for (const auto& t : s.trust_signals)
      w.begin_object().member("id", t.id).member("label", t.label).member("status", t.status).member("value", t.value).end_object();
    w.end_array();
  }
  w.member("install_command", s.install_command).member("run_command", s.run_command).end_object();
}

// The members of a skill detail, into an open object.
void detail_members(JsonWriter& w, const RegistrySkillDetail& d) {
  // The braces are the caller's because resolve puts a kind member ahead of these and read does
  // not.
  w.member("skill_id", d.skill_id).member("owner", d.owner).member("name", d.name);
  text_member_if_present(w, "description", d.description);
  w.member("version", d.version).member("digest", d.digest);
  signed_manifest_member(w, d.signed_manifest);
  w.member("markdown", d.markdown);
  text_member_if_present(w, "profile_digest", d.profile_digest);
  package_files_member(w, d.package_files);
  text_member_if_present(w, "package_digest", d.package_digest);
  text_list_member(w, "runner_names", d.runner_names);
  w.member("source_type", d.source_type);
  tier_member(w, "trust_tier", d.trust_tier);
  text_list_member(w, "required_scopes", d.required_scopes);
  text_list_member(w, "tags", d.tags);
  w.key("publisher");
  write_registry_publisher(w, d.publisher);
  if (d.source_metadata) {
    w.key("source_metadata");
    write_registry_source_metadata(w, *d.source_metadata);
  }
  w.key("attestations").begin_array();
  for (const auto& a : d.attestations) write_registry_attestation(w, a);
  w.end_array();
  w.member("install_command", d.install_command).member("run_command", d.run_command);
}

void local_resolution_members(JsonWriter& w, const RegistryResolution& r) {
  // Expects an open object that already holds the kind. The set differs from the remote one:
  // profile_document, source and registry_url can appear, publisher and attestations do not, so a
  // reader has to look at kind first.
  w.member("markdown", r.markdown);
  text_member_if_present(w, "profile_document", r.profile_document);
  text_member_if_present(w, "profile_digest", r.profile_digest);
  package_files_member(w, r.package_files);
  text_member_if_present(w, "package_digest", r.package_digest);
  text_list_member(w, "runner_names", r.runner_names);
  w.member("skill_id", r.skill_id).member("name", r.name).member("version", r.version).member("digest", r.digest);
  signed_manifest_member(w, r.signed_manifest);
  w.member("source", r.source).member("source_label", r.source_label).member("source_type", r.source_type);
  tier_member(w, "trust_tier", r.trust_tier);
  text_member_if_present(w, "registry_url", r.registry_url);
  w.member("install_command", r.install_command).member("run_command", r.run_command);
}

std::expected<void, std::string> path_member(JsonWriter& w, std::string_view key,
                                             const std::optional<std::filesystem::path>& path) {
  // No path is an answer, not an error: the key stays, with null as its value.
  if (!path) {
    w.key(key).null();
    return {};
  }
  // JSON text is Unicode while a native path is a plain byte sequence, so it is checked before the
  // member is written. The error goes up through write_install and write_result.
  if (!base::is_valid_utf8(path->native())) return std::unexpected(kInvalidPath);
  w.member(key, path->native());
  return {};
}

std::expected<void, std::string> write_install(JsonWriter& w, const RegistryInstallResult& r) {
  // An absent skill_id, version, profile_digest, profile_state_path or trust_tier keeps its key
  // and turns null, so a reader finds these names after each install. The early returns leave the
  // object open, so a caller must give up the writer on an error.
  w.begin_object().member("status", r.unchanged ? "unchanged" : "installed");
  if (auto written = path_member(w, "destination", r.skill_path); !written) return written;
  w.member("skill_name", r.skill_name).member("source", r.source).member("source_label", r.source_label);
  text_member_or_null(w, "skill_id", r.skill_id);
  text_member_or_null(w, "version", r.version);
  w.member("digest", r.digest);
  text_member_or_null(w, "profile_digest", r.profile_digest);
  if (auto written = path_member(w, "profile_state_path", r.profile_state_path); !written) return written;
  text_list_member(w, "runner_names", r.runner_names);
  // Written by hand because tier_member takes a tier and has no null form.
  w.key("trust_tier");
  if (r.trust_tier) {
    w.string(trust_tier_name(*r.trust_tier));
  } else {
    w.null();
  }
  w.end_object();
  return {};
}

// The counts are passed on as the summary holds them, not taken from the lengths of the lists
// beside them.
void write_harness(JsonWriter& w, const HarnessRunSummary& h) {
  w.begin_object().member("status", h.status);
  w.key("case_count").unsigned_integer(h.case_count);
  w.key("assertion_error_count").unsigned_integer(h.assertion_error_count);
  text_list_member(w, "assertion_errors", h.assertion_errors);
  text_list_member(w, "case_names", h.case_names);
  text_list_member(w, "receipt_ids", h.receipt_ids);
  w.key("graph_case_count").unsigned_integer(h.graph_case_count);
  w.end_object();
}

// The main members are lifted out of the stored record and the record itself follows at the end,
// so a change to what the record holds can show in two places.
void write_local_publish(JsonWriter& w, const LocalPublishPayload& p) {
  const RegistrySkillVersion& record = p.result.record;
  w.begin_object().member("target", "local").member("status", p.result.unchanged ? "unchanged" : "published");
  w.member("skill_id", record.skill_id).member("name", record.name).member("version", record.version);
  w.member("digest", record.digest);
  signed_manifest_member(w, record.signed_manifest);
  text_member_if_present(w, "profile_digest", record.profile_digest);
  text_list_member(w, "runner_names", record.runner_names);
  w.member("source_type", record.source_type);
  text_member_if_present(w, "registry_url", p.result.registry_url);
  w.key("harness");
  write_harness(w, p.harness);
  // The outer link is an object with the run hints, and its own first member is called link as
  // well.
  const RegistryRunHints& link = p.result.link;
  w.key("link").begin_object().member("link", link.link).member("skill_id", link.skill_id);
  w.member("version", link.version).member("digest", link.digest);
  text_member_if_present(w, "registry_url", link.registry_url);
  w.member("install_command", link.install_command).member("run_command", link.run_command).end_object();
  w.key("record");
  registry_version_record_to_json(w, record);
  w.end_object();
}

// Status and trust tier are copied through as the result gives them, whereas a local publish
// derives its status from the unchanged flag. An absent profile_digest is null here and left out
// there.
void write_hosted_publish(JsonWriter& w, const HostedSkillPublishResult& p) {
  w.begin_object().member("target", "hosted").member("status", p.status).member("skill_id", p.skill_id);
  w.member("owner", p.owner).member("name", p.name).member("version", p.version).member("digest", p.digest);
  text_member_or_null(w, "profile_digest", p.profile_digest);
  w.member("trust_tier", p.trust_tier).member("install_command", p.install_command);
  w.member("run_command", p.run_command).member("public_url", p.public_url).end_object();
}

std::expected<void, std::string> write_result(JsonWriter& w, const RegistryCommandResult& result) {
  // The lambda's return type is spelled out because the closing `{}` gives the compiler nothing to
  // deduce it from.
  return std::visit(
      [&w](const auto& r) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(r)>;
        // if constexpr drops the branches meant for other types, which would not compile where `r`
        // lacks their members. The final else reads r.publish, so a new alternative needs its own
        // branch ahead of it.
        w.begin_object();
        if constexpr (std::is_same_v<T, RegistrySearchResult>) {
          w.member("action", "search").member("source", r.source).member("query", r.query);
          w.key("results").begin_array();
          for (const auto& hit : r.results) write_summary(w, hit);
          w.end_array();
        } else if constexpr (std::is_same_v<T, RegistryReadResult>) {
          w.member("action", "read").member("source", r.source).member("ref", r.ref).key("skill").begin_object();
          detail_members(w, r.skill);
          w.end_object();
        } else if constexpr (std::is_same_v<T, RegistryResolveResult>) {
          w.member("action", "resolve").member("source", r.source).member("ref", r.ref).key("resolution").begin_object();
          // A third kind of resolution would need its own branch, as the std::get below throws for
          // an alternative it does not name.
          if (const auto* remote = std::get_if<RegistrySkillDetail>(&r.resolution)) {
            w.member("kind", "remote");
            detail_members(w, *remote);
          } else {
            w.member("kind", "local");
            local_resolution_members(w, std::get<RegistryResolution>(r.resolution));
          }
          w.end_object();
        } else if constexpr (std::is_same_v<T, RegistryInstallCommandResult>) {
          w.member("action", "install").member("source", r.source).member("ref", r.ref).key("install");
          if (auto written = write_install(w, r.install); !written) return written;
          w.member("receipt_metadata", r.receipt_metadata);
        } else {
          w.member("action", "publish").key("publish");
          if (const auto* local = std::get_if<LocalPublishPayload>(&r.publish)) {
            write_local_publish(w, *local);
          } else {
            write_hosted_publish(w, std::get<HostedSkillPublishResult>(r.publish));
          }
        }
        w.end_object();
        return {};
      },
      result);
}

}  // namespace

std::expected<std::string, std::string> write_registry_command_json(const RegistryCommandResult& result) {
  JsonWriter w(JsonWriter::Style::kPretty);
  // The status is a constant, so this is for commands that succeeded; trouble in rendering comes
  // back as the error, not as JSON.
  w.begin_object().member("status", "success").key("registry");
  // The half-written text is dropped with `w`, so a caller gets the whole JSON or none.
  if (auto written = write_result(w, result); !written) return std::unexpected(written.error());
  w.end_object();
  auto text = w.finish();
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

}  // namespace zelk::registry
