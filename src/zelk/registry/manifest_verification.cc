/*
 * Decides whether a registry candidate may be installed, without writing anything.
 * verify_registry_signed_manifest hashes the markdown, checks the signed manifest if there is one,
 * then compares the profile and package digests, and only after that parses the skill and its
 * runner manifest. The order matters because later steps lean on earlier ones: identity and
 * digests are compared with manifest fields whose signature has already been verified, and a
 * signed version's tier is known to be present. The first failure ends the run as a
 * RegistryInstallError, whose kind and up to three strings become one message.
 * check_answered_version stands apart from that sequence, so a caller that asked for a particular
 * skill or version has to run it separately.
 */
#include "zelk/registry/manifest_verification.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/eval_results.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/receipt/signing_keys.h"

namespace zelk::registry {
namespace {

using InstallKind = RegistryInstallError::Kind;
using base::JsonObject;
using base::JsonValue;

constexpr std::string_view kSignaturePrefix = "base64:";

// The result carries only the error, so the same helper can end functions whose expected value
// types differ, such as void and VerifiedRegistryPackage.
std::unexpected<RegistryInstallError> fail(InstallKind kind, std::string subject, std::string first = {},
                                           std::string second = {}) {
  return std::unexpected(RegistryInstallError::make(kind, std::move(subject), std::move(first), std::move(second)));
}

std::unexpected<RegistryInstallError> signature_invalid(const std::string& ref, std::string reason) {
  return fail(InstallKind::kSignatureInvalid, ref, std::move(reason));
}

// Manifest values stand on lines of the canonical text as they are.
bool is_canonical_value(std::string_view value) {
  // The length 4 is needed because the literal starts with a NUL: built from the pointer alone,
  // the view would be empty and no character would be refused. A line break inside a value could
  // forge a further line of the signed text, for example a version of "1\ndigest=x".
  return !value.empty() && value.find_first_of(std::string_view("\0\n\r=", 4)) == std::string_view::npos;
}

// An absent digest passes but a present, empty one is refused. Both would give the same empty line
// in the canonical text, so the signature could not tell them apart.
bool manifest_values_are_canonical(const RegistrySignedManifest& m) {
  const std::string_view required[] = {m.skill_id, m.version, m.digest};
  for (auto value : required)
    if (!is_canonical_value(value)) return false;
  if (m.profile_digest && !is_canonical_value(*m.profile_digest)) return false;
  if (m.package_digest && !is_canonical_value(*m.package_digest)) return false;
  return is_canonical_value(m.signer.id) && is_canonical_value(m.signer.key_id);
}

// Steps 3 to 13 of a signed version: keys, form, signature, identity, tier,
// scope and markdown digest.
std::expected<void, RegistryInstallError> verify_signature_and_scope(const RegistryInstallCandidate& c,
                                                                    const RegistrySignedManifest& m,
                                                                    const RegistryInstallOptions& options,
                                                                    const std::string& markdown_digest) {
  // Filled only when the options bring no keys. It has to live as long as the function, since
  // `keys` and the iterator found in it may point into this vector.
  std::vector<ManifestTrustKey> official;
  const std::vector<ManifestTrustKey>* keys = &options.trust_keys;
  if (keys->empty()) {
    auto key = official_manifest_trust_key();
    if (!key) return signature_invalid("default registry trust anchor", "malformed trusted key");
    official.push_back(std::move(*key));
    keys = &official;
  }
  // The canonical text is built with the schema constant, not with the manifest's own field, so a
  // manifest naming another schema has to be refused here; the signature check would not notice
  // the difference.
  if (m.schema != kSignedManifestSchema) return signature_invalid(c.ref, "unsupported schema");
  if (m.signature.alg != kSignedManifestAlgorithm) return signature_invalid(c.ref, "unsupported algorithm");
  // Must come before the canonical text is built, as that function inserts the values without
  // escaping or checking them.
  if (!manifest_values_are_canonical(m)) return signature_invalid(c.ref, "malformed payload");
  // The key id only selects a candidate key; the signature check below is what proves the key was
  // used. If two trusted keys share an id, the first one in the list is taken.
  auto key = std::ranges::find_if(*keys, [&](const ManifestTrustKey& k) { return k.key_id == m.signer.key_id; });
  if (key == keys->end()) return fail(InstallKind::kUnknownKeyId, c.ref, m.signer.key_id);
  if (key->public_key.size() != receipt::kEd25519PublicKeySize) return signature_invalid(c.ref, "malformed key");
  if (!m.signature.value.starts_with(kSignaturePrefix)) return signature_invalid(c.ref, "malformed signature");
  // The prefix was checked just above, so the rest is the encoded signature. The decoder is
  // lenient about form, and the exact length is therefore checked on the decoded bytes before they
  // reach the verifier.
  auto signature = base::decode_base64_lenient(std::string_view(m.signature.value).substr(kSignaturePrefix.size()));
  if (!signature || signature->size() != receipt::kEd25519SignatureSize)
    return signature_invalid(c.ref, "malformed signature");
  // The signed bytes are rebuilt from the manifest's fields, so a signer must produce this text
  // byte for byte, including its line order and final newline.
  const std::string canonical = signed_manifest_canonical_text(m.skill_id, m.version, m.digest, m.profile_digest,
                                                               m.package_digest, m.signer.id, m.signer.key_id);
  if (!receipt::ed25519_verify(key->public_key, canonical, *signature))
    return signature_invalid(c.ref, "signature mismatch");

  // From here on the manifest's fields are signed, and the candidate's own claims are held against
  // them. A missing claim is an error of its own and does not count as agreement.
  if (!c.skill_id) return fail(InstallKind::kIdentityMissing, c.ref, "skill_id");
  if (*c.skill_id != m.skill_id) return fail(InstallKind::kIdentityMismatch, c.ref, *c.skill_id, m.skill_id);
  if (!c.version) return fail(InstallKind::kIdentityMissing, c.ref, "version");
  if (*c.version != m.version) return fail(InstallKind::kIdentityMismatch, c.ref, *c.version, m.version);
  if (!c.trust_tier) return fail(InstallKind::kTrustTierRequired, c.ref);

  // The skill id is the signed one, while the tier and the source come from the candidate. The
  // tier was checked for presence above, so dereferencing it is valid.
  if (auto scope = check_signer_scope(*key, m.skill_id, *c.trust_tier, c.source_authority); !scope)
    return fail(InstallKind::kSignerOutOfScope, c.ref, scope.error());
  // Ties the markdown actually received to the signed digest. The pinned digest below can then be
  // compared with the manifest's digest instead of hashing again.
  if (!digest_matches(markdown_digest, m.digest)) return fail(InstallKind::kDigestMismatch, c.ref, m.digest, markdown_digest);
  if (options.expected_digest && !digest_matches(m.digest, *options.expected_digest))
    return fail(InstallKind::kDigestMismatch, c.ref, *options.expected_digest, m.digest);
  return {};
}

// Step 14: the profile document against the digest declared for it.
std::expected<void, RegistryInstallError> check_profile_digest(const RegistryInstallCandidate& c,
                                                               const std::optional<std::string>& computed,
                                                               bool local_source) {
  // A signed profile digest takes precedence. The candidate's own digest counts only for a local
  // source; from any other source it is ignored, and a profile document without a signed digest
  // fails below.
  std::optional<std::string> declared;
  if (c.signed_manifest && c.signed_manifest->profile_digest) {
    declared = c.signed_manifest->profile_digest;
  } else if (local_source) {
    declared = c.profile_digest;
  }
  // The document and its digest must come together: neither is fine, either one alone is a
  // mismatch. Where one side has no digest to show, a phrase takes its place in the message, such
  // as "received none".
  if (!computed && !declared) return {};
  if (!computed) return fail(InstallKind::kBindingDigestMismatch, c.ref, *declared, "none");
  if (!declared) return fail(InstallKind::kBindingDigestMismatch, c.ref, "signed manifest profile digest", *computed);
  if (!digest_matches(*computed, *declared)) return fail(InstallKind::kBindingDigestMismatch, c.ref, *declared, *computed);
  return {};
}

// Step 15: the package files against the declared and the signed digest.
std::expected<void, RegistryInstallError> check_package_digest(const RegistryInstallCandidate& c) {
  // Empty when the candidate has no package files, in which case neither the candidate nor the
  // manifest may declare a package digest.
  const std::optional<std::string> computed = compute_package_digest(c.package_files);
  const std::optional<std::string>& declared = c.package_digest;
  const RegistrySignedManifest* signed_manifest = c.signed_manifest ? &*c.signed_manifest : nullptr;
  if (!computed) {
    if (declared) return fail(InstallKind::kPackageDigestMismatch, c.ref, *declared, "none");
    if (signed_manifest && signed_manifest->package_digest)
      return fail(InstallKind::kPackageDigestMismatch, c.ref, *signed_manifest->package_digest, "none");
    return {};
  }
  if (!declared) return fail(InstallKind::kPackageDigestMismatch, c.ref, "registry package digest", *computed);
  // Compared exactly, unlike the markdown and profile digests. The computed value is bare hex, so
  // a declared "sha256:" prefix makes this a mismatch.
  if (*declared != *computed) return fail(InstallKind::kPackageDigestMismatch, c.ref, *declared, *computed);
  // An unsigned version has nothing further to compare. A signed one must also carry the package
  // digest in its manifest, so that files cannot accompany a signature that does not cover them.
  if (!signed_manifest) return {};
  if (!signed_manifest->package_digest)
    return fail(InstallKind::kPackageDigestMismatch, c.ref, "signed manifest package digest", *declared);
  if (*signed_manifest->package_digest != *declared)
    return fail(InstallKind::kPackageDigestMismatch, c.ref, *signed_manifest->package_digest, *declared);
  return {};
}

JsonValue string_array(const std::vector<std::string>& values) {
  base::JsonArray array;
  array.reserve(values.size());
  for (const auto& v : values) array.emplace_back(v);
  return array;
}

}  // namespace

RegistryInstallError RegistryInstallError::make(InstallKind kind, std::string subject, std::string first,
                                                std::string second) {
  return {kind, std::move(subject), std::move(first), std::move(second)};
}

// Native paths on POSIX are bytes in no guaranteed encoding, so the path is converted lossily to
// give a message that is valid text.
RegistryInstallError RegistryInstallError::at_path(InstallKind kind, const std::filesystem::path& path, std::string detail) {
  return {kind, base::utf8_lossy(path.native()), std::move(detail), {}};
}

std::string RegistryInstallError::message() const {
  // There is no default case, which lets a compiler warn when a new kind lacks its text. The
  // return after the switch serves only a value outside the enumeration.
  switch (kind) {
    // For these three kinds the subject already holds the parser's or validator's whole message.
    case InstallKind::kSkillPackageInvalid:
    case InstallKind::kRunnerManifestInvalid:
    case InstallKind::kRunnerManifestUnreadable:
      return subject;
    case InstallKind::kDigestMismatch:
      return fmt::format("digest mismatch for {}: expected {}, received {}", subject, first, second);
    case InstallKind::kSignedManifestRequired:
      return fmt::format("registry signed manifest is required for {}", subject);
    case InstallKind::kUnknownKeyId:
      return fmt::format("registry signed manifest for {} was signed by unknown key id '{}'", subject, first);
    case InstallKind::kSignatureInvalid:
      return fmt::format("registry signed manifest signature is invalid for {}: {}", subject, first);
    case InstallKind::kIdentityMismatch:
      return fmt::format("registry signed manifest identity mismatch for {}: expected {}, manifest declares {}",
                         subject, first, second);
    case InstallKind::kIdentityMissing:
      return fmt::format("registry signed manifest identity for {} is missing {}", subject, first);
    case InstallKind::kTrustTierRequired:
      return fmt::format("registry signed manifest trust tier is required for {}", subject);
    case InstallKind::kSignerOutOfScope:
      return fmt::format("registry signed manifest signer is out of scope for {}: {}", subject, first);
    case InstallKind::kBindingDigestMismatch:
      return fmt::format("binding digest mismatch for {}: expected {}, received {}", subject, first, second);
    case InstallKind::kPackageDigestMismatch:
      return fmt::format("package digest mismatch for {}: expected {}, received {}", subject, first, second);
    case InstallKind::kPackageFileInvalid:
      return fmt::format("registry package file is invalid for {}: {}", subject, first);
    case InstallKind::kRunnerManifestSkillMismatch:
      return fmt::format("runner manifest skill '{}' does not match skill '{}'", subject, first);
    case InstallKind::kRunnerManifestRunnersMismatch:
      return fmt::format("runner manifest runners do not match advertised runner metadata for skill '{}'", subject);
    case InstallKind::kDestinationExists:
      return fmt::format("skill install destination already exists with different content: {}", subject);
    case InstallKind::kProfileStateExists:
      return fmt::format("skill install profile state already exists with different content: {}", subject);
    case InstallKind::kRunnerManifestExists:
      return fmt::format("skill install runner manifest already exists with different content: {}", subject);
    case InstallKind::kPackageFileExists:
      return fmt::format("skill install package file already exists with different content: {}", subject);
    case InstallKind::kIo:
      return fmt::format("io error at {}: {}", subject, first);
    case InstallKind::kProfileStateSerialization:
      return fmt::format("failed to serialize profile state: {}", subject);
    case InstallKind::kVersionSubstituted:
      return fmt::format("registry returned {} when {} was requested", subject, first);
  }
  return subject;
}

std::expected<void, RegistryInstallError> check_answered_version(std::string_view requested_skill_id,
                                                                 const std::optional<std::string>& requested_version,
                                                                 std::string_view answered_skill_id,
                                                                 std::string_view answered_version) {
  // A valid signature proves only who signed the answer, not that it is the
  // skill or version asked for: an older signed version, or another skill
  // signed by the same key, would otherwise install in its place.
  if (answered_skill_id == requested_skill_id && (!requested_version || answered_version == *requested_version))
    return {};
  const std::string requested = requested_version ? fmt::format("{}@{}", requested_skill_id, *requested_version)
                                                  : std::string(requested_skill_id);
  return std::unexpected(RegistryInstallError::make(
      InstallKind::kVersionSubstituted, fmt::format("{}@{}", answered_skill_id, answered_version), requested));
}

std::string signed_manifest_canonical_text(std::string_view skill_id, std::string_view version,
                                           std::string_view digest, const std::optional<std::string>& profile_digest,
                                           const std::optional<std::string>& package_digest,
                                           std::string_view signer_id, std::string_view key_id) {
  // Changing a label, the order or the final newline would invalidate every existing signature.
  // Values are inserted raw, so verification first runs manifest_values_are_canonical.
  return fmt::format(
      "{}\nskill_id={}\nversion={}\ndigest={}\nprofile_digest={}\npackage_digest={}\nsigner_id={}\nkey_id={}\n",
      kSignedManifestSchema, skill_id, version, digest, profile_digest.value_or(""), package_digest.value_or(""),
      signer_id, key_id);
}

std::optional<std::string> compute_package_digest(const std::vector<RegistryPackageFile>& files) {
  if (files.empty()) return std::nullopt;
  std::vector<const RegistryPackageFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  // Sorting pointers leaves the caller's list untouched and copies no contents. The digest does
  // not depend on the order of files with distinct paths; files sharing a path keep their given
  // order, which then does affect it.
  std::ranges::stable_sort(sorted, [](const auto* a, const auto* b) { return a->path < b->path; });
  // Written by hand to fix the exact bytes: no spaces, and "content" before "path". One file
  // "a.txt" holding "hi" gives {"files":[{"content":"hi","path":"a.txt"}]}.
  std::string text = "{\"files\":[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) text += ',';
    text += "{\"content\":";
    base::append_json_string(text, sorted[i]->content);
    text += ",\"path\":";
    base::append_json_string(text, sorted[i]->path);
    text += '}';
  }
  text += "]}";
  return base::sha256_hex(text);
}

// The arguments are not interchangeable, since the prefix is dropped from `computed` only.
// Computed "sha256:ab12" matches declared "sha256:ab12" and "ab12", but computed "ab12" does not
// match declared "sha256:ab12".
bool digest_matches(std::string_view computed, std::string_view declared) {
  return computed == declared ||
         (computed.starts_with(base::kSha256Prefix) && computed.substr(base::kSha256Prefix.size()) == declared);
}

std::expected<VerifiedRegistryPackage, RegistryInstallError> verify_registry_signed_manifest(
    const RegistryInstallCandidate& c, const RegistryInstallOptions& options) {
  // A candidate without a source authority counts as not local and therefore needs a signed
  // manifest.
  const bool local_source = c.source_authority && c.source_authority->is_local();
  const std::string markdown_digest = base::sha256_prefixed_hex(c.markdown);
  if (!c.signed_manifest) {
    if (!local_source) return fail(InstallKind::kSignedManifestRequired, c.ref);
    // With no manifest to go through, the pinned digest is compared directly with the markdown's
    // hash.
    if (options.expected_digest && !digest_matches(markdown_digest, *options.expected_digest))
      return fail(InstallKind::kDigestMismatch, c.ref, *options.expected_digest, markdown_digest);
  } else if (auto verified = verify_signature_and_scope(c, *c.signed_manifest, options, markdown_digest); !verified) {
    return std::unexpected(std::move(verified.error()));
  }

  std::optional<std::string> profile_digest;
  if (c.profile_document) profile_digest = base::sha256_prefixed_hex(*c.profile_document);
  if (auto checked = check_profile_digest(c, profile_digest, local_source); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = check_package_digest(c); !checked) return std::unexpected(std::move(checked.error()));

  // Only a signature can vouch for a tier; an unsigned version is community
  // whatever it claims.
  const std::optional<TrustTier> tier = c.signed_manifest ? c.trust_tier : std::optional(TrustTier::kCommunity);
  // Initialised by position, so the order must follow the fields of SkillInstallOrigin. The
  // digests are copied because the result and the profile state need them again.
  parser::SkillInstallOrigin origin{c.source, c.source_label, c.ref, c.skill_id, c.version, markdown_digest,
                                    profile_digest, c.runner_names, std::nullopt};
  // The tier is set in both cases by now: a signed version without one has already failed with
  // kTrustTierRequired, and an unsigned one was given community.
  if (tier) origin.trust_tier = std::string(trust_tier_name(*tier));

  auto validated = parser::validate_skill_install(c.markdown, origin);
  if (!validated) return fail(InstallKind::kSkillPackageInvalid, validated.error().message());

  // The origin is moved only here, after validation has read it. The advertised runner names stand
  // for now and are replaced below when a runner manifest is present.
  VerifiedRegistryPackage out{std::move(validated->skill), markdown_digest, c.runner_names, profile_digest,
                              std::move(origin), std::nullopt, tier};
  // Without a profile document there is no runner manifest to check, and profile_state stays
  // empty.
  if (!c.profile_document) return out;

  auto document = parser::load_runner_manifest_yaml(*c.profile_document);
  if (!document) return fail(InstallKind::kRunnerManifestUnreadable, document.error().message());
  auto manifest = parser::validate_runner_manifest(std::move(*document));
  if (!manifest) return fail(InstallKind::kRunnerManifestInvalid, manifest.error().message());
  // The runner manifest may leave its skill out. If it names one, that is compared with the name
  // parsed from the markdown, not with the registry's skill id.
  if (manifest->skill && *manifest->skill != out.skill.name)
    return fail(InstallKind::kRunnerManifestSkillMismatch, *manifest->skill, out.skill.name);
  std::vector<std::string> manifest_runners;
  for (const auto& [name, runner] : manifest->runners) manifest_runners.push_back(name);
  // The comparison includes order: advertised names "b", "a" do not match manifest runners "a",
  // "b". An empty advertised list claims nothing and is let through.
  if (!c.runner_names.empty() && c.runner_names != manifest_runners)
    return fail(InstallKind::kRunnerManifestRunnersMismatch, out.skill.name);
  out.runner_names = manifest_runners;

  // Dereferencing profile_digest is valid because it was computed whenever a profile document
  // exists, and the function has returned by now if there is none. The runner names come from the
  // manifest, not from the advertisement.
  JsonObject state{
      {"origin", parser::write_skill_install_origin(out.origin)},
      {"profile", JsonObject{{"digest", *profile_digest},
                             {"document", *c.profile_document},
                             {"runner_names", string_array(manifest_runners)}}},
      {"schema_version", std::string(kProfileStateSchema)},
      {"skill", JsonObject{{"digest", markdown_digest}, {"name", out.skill.name}, {"path", "SKILL.md"}}},
  };
  auto text = base::to_pretty_json(JsonValue(std::move(state)));
  if (!text) return fail(InstallKind::kProfileStateSerialization, text.error().message());
  out.profile_state = std::move(*text);
  return out;
}

}  // namespace zelk::registry
