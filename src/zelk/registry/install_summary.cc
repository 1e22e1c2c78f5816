/*
 * Turns the outcome of an install into two texts that later code can keep or hash. The JSON
 * summary draws on three sources: the candidate for what was asked for, the install result for
 * what was put on disk, and the hosted answer, when there is one, for publisher and count. The
 * digest lines need no summary; they are formatted from the digests alone.
 */
#include "zelk/registry/install_summary.h"

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::registry {
namespace {

void put_if_not_blank(base::JsonObject& object, const std::string& key, const std::optional<std::string>& value) {
  // Trimming decides only whether the key appears: " 1.0 " is stored with its blanks, while " "
  // leaves no key at all.
  if (value && !base::trim_unicode(*value).empty()) object[key] = *value;
}

}  // namespace

base::JsonValue registry_install_summary_to_json(const RegistryInstallCandidate& candidate,
                                                 const RegistryInstallResult& result,
                                                 const RegistryAcquireAnswer* acquired) {
  base::JsonObject summary;
  summary["ref"] = candidate.ref;
  put_if_not_blank(summary, "skill_id", result.skill_id);
  put_if_not_blank(summary, "version", result.version);
  summary["digest"] = result.digest;
  put_if_not_blank(summary, "profile_digest", result.profile_digest);
  put_if_not_blank(summary, "package_digest", candidate.package_digest);
  if (result.trust_tier) summary["trust_tier"] = std::string(trust_tier_name(*result.trust_tier));
  if (acquired) {
    const RegistryPublisher& p = acquired->acquisition.publisher;
    base::JsonObject publisher{{"kind", p.kind}, {"id", p.id}};
    put_if_not_blank(publisher, "handle", p.handle);
    put_if_not_blank(publisher, "display_name", p.display_name);
    summary["publisher"] = std::move(publisher);
    summary["install_count"] = acquired->install_count;
  }
  summary["source_label"] = result.source_label;
  // A native path may hold bytes that are not UTF-8, which JSON text cannot carry; a stray 0xff
  // becomes U+FFFD here.
  summary["destination"] = base::utf8_lossy(result.skill_path.native());
  summary["status"] = result.unchanged ? "unchanged" : "installed";
  return summary;
}

std::string registry_digest_lines(std::string_view digest, const std::optional<std::string>& profile_digest,
                                  const std::optional<std::string>& package_digest) {
  // An absent digest keeps its line, so a profile digest can't be mistaken for a package digest
  // once the text is hashed.
  return fmt::format("digest={}\nprofile_digest={}\npackage_digest={}\n", digest, profile_digest.value_or(""),
                     package_digest.value_or(""));
}

}  // namespace zelk::registry
