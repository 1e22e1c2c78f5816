/*
 * Turns registry version records into JSON text and back, and stores that text as a file. Reading
 * rests on one member table per record type, which names each JSON member, the field it fills and
 * whether it may be absent; the payload reader returns either a filled payload or the refusal as
 * text. Writing takes the validated record instead: one function emits the whole object, handing
 * nested records to their own writers, then the result is rendered to a string and only then
 * written into an opened store directory. The tables and the writers spell the member names
 * separately, so a renamed or added member has to change in both.
 */
#include "zelk/registry/version_record.h"

#include <array>

#include "zelk/base/atomic_file.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/record.h"
#include "zelk/registry/json_members.h"

namespace zelk::registry {

namespace {

using base::defaulted;
using base::optional;
using base::RecordOptions;
using base::RecordSpec;
using base::required;

// Indexed by the numeric value of TrustTier, so the order must follow the enumerators: kFirstParty
// is 0 and gives "first_party", kCommunity is 2 and gives "community". Reordering one side alone
// would silently relabel stored records, and a new enumerator needs its name here and a larger
// array size.
constexpr std::array<std::string_view, 3> kTrustTierNames = {"first_party", "verified", "community"};
// Held to the same rule against RegistryMaturity: position 0 is kAlpha, 1 is kBeta, 2 is kStable.
constexpr std::array<std::string_view, 3> kMaturityNames = {"alpha", "beta", "stable"};

// Shared by each table below, nested ones included, so a stored file that carries additional
// members at any of these levels still reads. Such members are dropped, not kept: writing the
// record again does not bring them back.
RecordOptions skip_unknown() { return RecordOptions{base::UnknownMembers::kSkip, {}}; }

}  // namespace

// The parameter is unnamed because only its type matters: it picks the overload for the enum. The
// span points into a constant with static storage, so callers may keep it.
std::span<const std::string_view> json_enum_names(TrustTier) { return kTrustTierNames; }
std::span<const std::string_view> json_enum_names(RegistryMaturity) { return kMaturityNames; }
// The cast is used as an index without a range check, so the tier must be one of the declared
// enumerators; a value forced in from an arbitrary integer would read past the table.
std::string_view trust_tier_name(TrustTier tier) { return kTrustTierNames[static_cast<size_t>(tier)]; }
std::string_view registry_maturity_name(RegistryMaturity maturity) {
  return kMaturityNames[static_cast<size_t>(maturity)];
}

// Searches the same table that trust_tier_name indexes, so the two are inverses: "verified"
// matches at i = 1 and gives kVerified. The comparison is exact, so "Verified" or an empty text
// gives no tier, and the caller decides what that means.
std::optional<TrustTier> parse_trust_tier(std::string_view text) {
  for (size_t i = 0; i < kTrustTierNames.size(); ++i) {
    if (kTrustTierNames[i] == text) return static_cast<TrustTier>(i);
  }
  return std::nullopt;
}

// The record readers. Nested records refuse a missing required member; the
// payload itself takes every member as optional.

const RecordSpec<RegistryManifestSigner>& json_record_spec(const RegistryManifestSigner*) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and concurrent first calls are safe. The pointer argument is never read; it only selects
  // the overload, and a null one will do. The other tables work the same way.
  static const RecordSpec<RegistryManifestSigner> spec(
      "struct RegistryManifestSigner",
      {required<&RegistryManifestSigner::id>("id"), required<&RegistryManifestSigner::key_id>("key_id")},
      skip_unknown());
  return spec;
}

const RecordSpec<RegistryManifestSignature>& json_record_spec(const RegistryManifestSignature*) {
  static const RecordSpec<RegistryManifestSignature> spec(
      "struct RegistryManifestSignature",
      {required<&RegistryManifestSignature::alg>("alg"), required<&RegistryManifestSignature::value>("value")},
      skip_unknown());
  return spec;
}

const RecordSpec<RegistrySignedManifest>& json_record_spec(const RegistrySignedManifest*) {
  // The two optional digests belong to parts a version may lack, its profile document and its
  // package files. Signer and signature are required, so a manifest without either is refused as a
  // whole and not read as an unsigned one.
  static const RecordSpec<RegistrySignedManifest> spec("struct RegistrySignedManifest",
                                                       {
                                                           required<&RegistrySignedManifest::schema>("schema"),
                                                           required<&RegistrySignedManifest::skill_id>("skill_id"),
                                                           required<&RegistrySignedManifest::version>("version"),
                                                           required<&RegistrySignedManifest::digest>("digest"),
                                                           optional<&RegistrySignedManifest::profile_digest>(
                                                               "profile_digest"),
                                                           optional<&RegistrySignedManifest::package_digest>(
                                                               "package_digest"),
                                                           required<&RegistrySignedManifest::signer>("signer"),
                                                           required<&RegistrySignedManifest::signature>("signature"),
                                                       },
                                                       skip_unknown());
  return spec;
}

const RecordSpec<RegistryPackageFile>& json_record_spec(const RegistryPackageFile*) {
  static const RecordSpec<RegistryPackageFile> spec(
      "struct RegistryPackageFile",
      {required<&RegistryPackageFile::path>("path"), required<&RegistryPackageFile::content>("content")},
      skip_unknown());
  return spec;
}

const RecordSpec<RegistrySourceMetadata>& json_record_spec(const RegistrySourceMetadata*) {
  using M = RegistrySourceMetadata;
  // `tombstoned` is optional while `immutable` and `live` are required: a source that never
  // mentions it stays distinct from one that says false, and record equality tells the two apart.
  static const RecordSpec<M> spec("struct RegistrySourceMetadata",
                                  {
                                      required<&M::provider>("provider"),
                                      required<&M::repo>("repo"),
                                      required<&M::repo_url>("repo_url"),
                                      required<&M::skill_path>("skill_path"),
                                      optional<&M::profile_path>("profile_path"),
                                      required<&M::ref>("ref"),
                                      required<&M::sha>("sha"),
                                      required<&M::default_branch>("default_branch"),
                                      required<&M::event>("event"),
                                      required<&M::immutable>("immutable"),
                                      required<&M::live>("live"),
                                      optional<&M::tombstoned>("tombstoned"),
                                      optional<&M::tag>("tag"),
                                      optional<&M::publisher_handle>("publisher_handle"),
                                  },
                                  skip_unknown());
  return spec;
}

const RecordSpec<RegistryAttestation>& json_record_spec(const RegistryAttestation*) {
  using A = RegistryAttestation;
  // `metadata` is held as a free JSON value, so its inner shape is not checked here; the members
  // around it are typed.
  static const RecordSpec<A> spec("struct RegistryAttestation",
                                  {
                                      required<&A::kind>("kind"),
                                      required<&A::id>("id"),
                                      required<&A::status>("status"),
                                      required<&A::summary>("summary"),
                                      optional<&A::source>("source"),
                                      optional<&A::issued_at>("issued_at"),
                                      optional<&A::metadata>("metadata"),
                                  },
                                  skip_unknown());
  return spec;
}

const RecordSpec<RegistryPublisher>& json_record_spec(const RegistryPublisher*) {
  using P = RegistryPublisher;
  static const RecordSpec<P> spec("struct RegistryPublisher",
                                  {
                                      required<&P::kind>("kind"),
                                      required<&P::id>("id"),
                                      optional<&P::handle>("handle"),
                                      optional<&P::display_name>("display_name"),
                                  },
                                  skip_unknown());
  return spec;
}

const RecordSpec<RegistrySkillVersionPayload>& json_record_spec(const RegistrySkillVersionPayload*) {
  using V = RegistrySkillVersionPayload;
  // Leniency stops at this level. A payload with no "publisher" reads well and leaves the field
  // empty, but one whose "publisher" is present without "id" fails the entire read, because the
  // nested table requires it. Whoever turns a payload into a RegistrySkillVersion must therefore
  // test each field for presence, but can rely on the required members inside a nested record.
  static const RecordSpec<V> spec("struct RegistrySkillVersionPayload",
                                  {
                                      optional<&V::skill_id>("skill_id"),
                                      optional<&V::owner>("owner"),
                                      optional<&V::name>("name"),
                                      optional<&V::description>("description"),
                                      optional<&V::version>("version"),
                                      optional<&V::digest>("digest"),
                                      optional<&V::signed_manifest>("signed_manifest"),
                                      optional<&V::markdown>("markdown"),
                                      optional<&V::profile_document>("profile_document"),
                                      optional<&V::profile_digest>("profile_digest"),
                                      optional<&V::package_files>("package_files"),
                                      optional<&V::package_digest>("package_digest"),
                                      optional<&V::runner_names>("runner_names"),
                                      optional<&V::source_type>("source_type"),
                                      optional<&V::trust_tier>("trust_tier"),
                                      optional<&V::maturity>("maturity"),
                                      optional<&V::catalog_kind>("catalog_kind"),
                                      optional<&V::catalog_audience>("catalog_audience"),
                                      optional<&V::catalog_visibility>("catalog_visibility"),
                                      optional<&V::source_metadata>("source_metadata"),
                                      optional<&V::attestations>("attestations"),
                                      optional<&V::required_scopes>("required_scopes"),
                                      optional<&V::runtime>("runtime"),
                                      optional<&V::auth>("auth"),
                                      optional<&V::risk>("risk"),
                                      optional<&V::zelk>("zelk"),
                                      optional<&V::tags>("tags"),
                                      optional<&V::publisher>("publisher"),
                                      optional<&V::created_at>("created_at"),
                                      optional<&V::updated_at>("updated_at"),
                                  },
                                  skip_unknown());
  return spec;
}

// Success says only that the text is well formed and its members have the right types. An empty
// object gives a payload with every field absent, which is not an error here.
std::expected<RegistrySkillVersionPayload, std::string> read_registry_version_payload(std::string_view text) {
  auto payload = base::read_json_text<RegistrySkillVersionPayload>(text);
  // The structured error is flattened to text at this point, so callers can show the position it
  // names but can't branch on the kind of failure.
  if (!payload) return std::unexpected(payload.error().to_string());
  return std::move(*payload);
}

// Writes one complete object, so the caller must be at a place where a value is due: after a key,
// in an array or at the top.
void write_registry_signed_manifest(base::JsonWriter& w, const RegistrySignedManifest& m) {
  w.begin_object()
      .member("schema", m.schema)
      .member("skill_id", m.skill_id)
      .member("version", m.version)
      .member("digest", m.digest);
  // The optional members go through a helper that takes the writer, which is why the chained calls
  // break off here. They must stay between "digest" and "signer" to keep the members in
  // declaration order.
  text_member_if_present(w, "profile_digest", m.profile_digest);
  text_member_if_present(w, "package_digest", m.package_digest);
  // Each key is followed by exactly one value, here an object opened and closed in the same chain;
  // the outer object stays open until the last line.
  w.key("signer").begin_object().member("id", m.signer.id).member("key_id", m.signer.key_id).end_object();
  w.key("signature")
      .begin_object()
      .member("alg", m.signature.alg)
      .member("value", m.signature.value)
      .end_object();
  w.end_object();
}

void write_registry_source_metadata(base::JsonWriter& w, const RegistrySourceMetadata& s) {
  w.begin_object()
      .member("provider", s.provider)
      .member("repo", s.repo)
      .member("repo_url", s.repo_url)
      .member("skill_path", s.skill_path);
  text_member_if_present(w, "profile_path", s.profile_path);
  w.member("ref", s.ref)
      .member("sha", s.sha)
      .member("default_branch", s.default_branch)
      .member("event", s.event)
      .member("immutable", s.immutable)
      .member("live", s.live);
  // Tests presence, not the value: a `tombstoned` that holds false is still written as false, and
  // only an absent one is left out.
  if (s.tombstoned) w.member("tombstoned", *s.tombstoned);
  text_member_if_present(w, "tag", s.tag);
  text_member_if_present(w, "publisher_handle", s.publisher_handle);
  w.end_object();
}

void write_registry_attestation(base::JsonWriter& w, const RegistryAttestation& a) {
  w.begin_object().member("kind", a.kind).member("id", a.id).member("status", a.status).member("summary", a.summary);
  text_member_if_present(w, "source", a.source);
  text_member_if_present(w, "issued_at", a.issued_at);
  // The stored JSON value is emitted as it is, nested under its key.
  if (a.metadata) w.member("metadata", *a.metadata);
  w.end_object();
}

void write_registry_publisher(base::JsonWriter& w, const RegistryPublisher& p) {
  w.begin_object().member("kind", p.kind).member("id", p.id);
  text_member_if_present(w, "handle", p.handle);
  text_member_if_present(w, "display_name", p.display_name);
  w.end_object();
}

// An empty list still gives a valid value, an empty array. Leaving the member out altogether is
// the caller's choice, made before it writes the key.
void write_registry_package_files(base::JsonWriter& w, const std::vector<RegistryPackageFile>& files) {
  w.begin_array();
  for (const auto& f : files) w.begin_object().member("path", f.path).member("content", f.content).end_object();
  w.end_array();
}

// The order of the calls is the order of members in the file, so moving one changes the bytes of
// each record written afterwards even though the data is the same.
void registry_version_record_to_json(base::JsonWriter& w, const RegistrySkillVersion& v) {
  w.begin_object().member("skill_id", v.skill_id).member("owner", v.owner).member("name", v.name);
  text_member_if_present(w, "description", v.description);
  w.member("version", v.version).member("digest", v.digest);
  // Key and value are written under the same condition; a key emitted without its manifest would
  // leave the object malformed.
  if (v.signed_manifest) {
    w.key("signed_manifest");
    write_registry_signed_manifest(w, *v.signed_manifest);
  }
  w.member("markdown", v.markdown);
  text_member_if_present(w, "profile_document", v.profile_document);
  text_member_if_present(w, "profile_digest", v.profile_digest);
  // The validated record has a plain vector and so can't tell an absent list from an empty one.
  // Both are written as no member, and reading the file back gives an absent `package_files`.
  if (!v.package_files.empty()) {
    w.key("package_files");
    write_registry_package_files(w, v.package_files);
  }
  text_member_if_present(w, "package_digest", v.package_digest);
  text_list_member(w, "runner_names", v.runner_names);
  // Both enums are stored by name and not by number: kVerified becomes "verified", which
  // parse_trust_tier accepts again.
  w.member("source_type", v.source_type)
      .member("trust_tier", trust_tier_name(v.trust_tier))
      .member("maturity", registry_maturity_name(v.maturity));
  text_member_if_present(w, "catalog_kind", v.catalog_kind);
  text_member_if_present(w, "catalog_audience", v.catalog_audience);
  text_member_if_present(w, "catalog_visibility", v.catalog_visibility);
  if (v.source_metadata) {
    w.key("source_metadata");
    write_registry_source_metadata(w, *v.source_metadata);
  }
  // Same treatment as the package files: no attestations means no member, otherwise one array with
  // an object for each, in the vector's order.
  if (!v.attestations.empty()) {
    w.key("attestations").begin_array();
    for (const auto& a : v.attestations) write_registry_attestation(w, a);
    w.end_array();
  }
  text_list_member(w, "required_scopes", v.required_scopes);
  if (v.runtime) w.member("runtime", *v.runtime);
  if (v.auth) w.member("auth", *v.auth);
  if (v.risk) w.member("risk", *v.risk);
  // This field holds a JSON object and not a general value, so it is wrapped in a JsonValue first.
  // The record is const, so the wrapper gets a copy.
  if (v.zelk) w.member("zelk", base::JsonValue(*v.zelk));
  text_list_member(w, "tags", v.tags);
  // Written unconditionally, since the validated record always has a publisher; only its handle
  // and display name can be missing.
  w.key("publisher");
  write_registry_publisher(w, v.publisher);
  w.member("created_at", v.created_at).member("updated_at", v.updated_at);
  w.end_object();
}

// Builds the text in memory and touches no file; `path` serves only to label the error.
std::expected<std::string, RegistryStoreError> render_registry_version_file(const std::filesystem::path& path,
                                                                            const RegistrySkillVersion& version) {
  base::JsonWriter writer(base::JsonWriter::Style::kPretty);
  registry_version_record_to_json(writer, version);
  // The emitting functions return nothing, so a failure met anywhere in the record surfaces here,
  // at the end, and the partial text is never returned.
  auto text = writer.finish();
  if (!text) return std::unexpected(RegistryStoreError::serialize(path, text.error().message()));
  return std::move(*text);
}

std::expected<void, RegistryStoreError> write_registry_version_file(const base::StoreDirectory& directory,
                                                                    const std::string& name,
                                                                    const RegistrySkillVersion& version,
                                                                    bool exclusive) {
  const std::filesystem::path path = directory.path() / name;
  // Rendering comes before any write, so a record that can't be serialised leaves the directory
  // and an existing file of that name untouched.
  auto text = render_registry_version_file(path, version);
  if (!text) return std::unexpected(text.error());
  if (exclusive) {
    auto created = base::create_file_atomically(directory, name, *text, base::WriteSync::kNone);
    // Two conditions have to hold: the call succeeded and this call is the one that created the
    // file. A successful call with another outcome goes on to the error below.
    if (created && *created == base::CreateOutcome::kWritten) return {};
    // A file that is already there, identical or not, is never taken over.
    std::error_code error = std::make_error_code(std::errc::file_exists);
    // file_exists is the default and gives way only to a real I/O error. With a full disk the call
    // fails with kind kIo and the caller sees that system error; when the name is already taken,
    // file_exists stands.
    if (!created && created.error().kind == base::AtomicWriteError::Kind::kIo) error = created.error().error;
    return std::unexpected(RegistryStoreError::io("writing", path, error));
  }
  // Reached only when replacing is allowed, so an existing file is no error on this path.
  auto written =
      base::write_file_atomically(directory, name, *text, base::WriteSync::kNone, base::TargetMode::kKeepExisting);
  if (!written) return std::unexpected(RegistryStoreError::io("writing", path, written.error().error));
  return {};
}

std::expected<void, RegistryStoreError> write_registry_version_file(const std::filesystem::path& path,
                                                                    const RegistrySkillVersion& version,
                                                                    bool exclusive) {
  // Splits the path and hands over to the overload above: "store/hello/1.0.0.json" opens
  // "store/hello" and writes the name "1.0.0.json" in it. The path must therefore end in a file
  // name; with a trailing slash the name would be empty.
  auto directory = base::StoreDirectory::open(path.parent_path());
  // A directory that can't be opened is reported against the file's path, so callers see the same
  // "writing" error whichever step failed.
  if (!directory) return std::unexpected(RegistryStoreError::io("writing", path, directory.error()));
  return write_registry_version_file(*directory, path.filename().string(), version, exclusive);
}

}  // namespace zelk::registry
