/*
 * Turns the JSON text a registry route answers with into typed search hits, skill details and
 * acquisitions, or into one error that says where the answer broke the expected shape. A body goes
 * through parse_registry_response_json first, and the resulting tree is then handed to one of the
 * read_registry functions. Each of those builds an Answer for its route, checks the status, and
 * reads members while carrying a JSON path such as $.skill.publisher.id alongside. The first
 * mismatch ends the whole read, so a caller gets a complete value or an error, with no partial
 * result. Members that no reader asks for are ignored, so extra fields do not fail a read.
 */
#include "zelk/registry/hosted_answers.h"

#include <fmt/format.h>

#include "zelk/base/json_value_read.h"
#include "zelk/registry/refs.h"

namespace zelk::registry {
namespace {

using base::JsonContent;
using ClientKind = RegistryClientError::Kind;

// The error type is the same for every T, which lets ANSWER_TRY hand an error from a Read of one
// type straight out of a function that returns a Read of another.
template <class T>
using Read = std::expected<T, RegistryClientError>;

// Ends the reader it stands in with the first contract error.
#define ANSWER_TRY(var, expr)                                          \
  auto var = (expr);                                                   \
  if (!var) return std::unexpected(std::move(var.error()))

// Used only when a required member is absent. A member that is present but null gets the type
// message instead, such as "expected string".
constexpr std::string_view kMissing = "missing required field";
constexpr std::string_view kTierWords = "expected first_party, verified, or community";

// The members of one answer object read at their JSON paths. A member named
// twice counts once, with its last value.
class Answer {
 public:
  // Keeps a view, not a copy, so the text behind the route must outlive this object.
  explicit Answer(std::string_view route) : route_(route) {}

  // The route is copied into the error here, so the error can outlive both this object and the
  // caller's route. The unexpected it returns converts to whichever Read the calling reader has
  // declared.
  std::unexpected<RegistryClientError> fail(std::string path, std::string_view expectation) const {
    return std::unexpected(registry_contract_error(std::string(route_), std::move(path), std::string(expectation)));
  }

  // Extends a path by one member: "$.skill" and "version" give "$.skill.version".
  static std::string at(std::string_view object, std::string_view name) { return fmt::format("{}.{}", object, name); }
  // Extends a path by a zero-based index: "$.skill.tags" and 2 give "$.skill.tags[2]".
  static std::string element(std::string_view list, size_t index) { return fmt::format("{}[{}]", list, index); }

  // Callers establish that the value is an object before calling. A null pointer means the name is
  // absent; an explicit JSON null comes back as a real pointer whose is_null() is true, and the
  // optional readers test for both. The pointer refers into the document and is good only as long
  // as that is.
  static const JsonContent* member(const JsonContent& object, std::string_view name) {
    const JsonContent* found = nullptr;
    // The scan has no early exit, because a later duplicate has to replace an earlier one.
    for (const auto& [key, value] : object.as_object())
      if (key == name) found = &value;
    return found;
  }

  // An empty string passes, since only presence and type are checked.
  Read<std::string> text(const JsonContent& object, std::string_view object_path, std::string_view name) const {
    const JsonContent* v = member(object, name);
    if (!v) return fail(at(object_path, name), kMissing);
    if (!v->is_string()) return fail(at(object_path, name), "expected string");
    return v->as_string();
  }

  Read<std::optional<std::string>> optional_text(const JsonContent& object, std::string_view object_path,
                                                 std::string_view name) const {
    const JsonContent* v = member(object, name);
    // Absent and null are folded together here, but a value of the wrong type is still an error
    // and is not treated as absent.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail(at(object_path, name), "expected string");
    return v->as_string();
  }

  Read<bool> boolean(const JsonContent& object, std::string_view object_path, std::string_view name) const {
    const JsonContent* v = member(object, name);
    if (!v) return fail(at(object_path, name), kMissing);
    // No conversion is attempted: the string "true" or the number 1 fails just as any other
    // non-boolean does.
    if (v->kind() != JsonContent::Kind::kBool) return fail(at(object_path, name), "expected boolean");
    return v->as_bool();
  }

  // Keeps three outcomes apart for the caller: true, false, and not stated.
  Read<std::optional<bool>> optional_boolean(const JsonContent& object, std::string_view object_path,
                                             std::string_view name) const {
    const JsonContent* v = member(object, name);
    if (!v || v->is_null()) return std::nullopt;
    if (v->kind() != JsonContent::Kind::kBool) return fail(at(object_path, name), "expected boolean");
    return v->as_bool();
  }

  Read<TrustTier> tier(const JsonContent& object, std::string_view object_path, std::string_view name) const {
    // A missing or non-string member is already reported by text(), so the check below deals only
    // with strings that name no known tier.
    ANSWER_TRY(word, text(object, object_path, name));
    auto tier = parse_trust_tier(*word);
    if (!tier) return fail(at(object_path, name), kTierWords);
    return *tier;
  }

  Read<std::optional<TrustTier>> optional_tier(const JsonContent& object, std::string_view object_path,
                                               std::string_view name) const {
    ANSWER_TRY(word, optional_text(object, object_path, name));
    // One dereference reaches the optional inside the Read, and a second reaches the string.
    // Testing word alone would only repeat the error check made by the macro.
    if (!*word) return std::nullopt;
    auto tier = parse_trust_tier(**word);
    // An unknown word is an error even though the member is optional, so a tier this client does
    // not know is not mistaken for no tier.
    if (!tier) return fail(at(object_path, name), kTierWords);
    return tier;
  }

  // The list itself is required, and null is refused, but an empty array is a valid answer and
  // gives an empty vector.
  Read<std::vector<std::string>> texts(const JsonContent& object, std::string_view object_path,
                                       std::string_view name) const {
    const std::string path = at(object_path, name);
    const JsonContent* v = member(object, name);
    if (!v) return fail(path, kMissing);
    if (!v->is_array()) return fail(path, "expected array");
    std::vector<std::string> out;
    for (size_t i = 0; i < v->as_array().size(); ++i) {
      const JsonContent& e = v->as_array()[i];
      // The error names the offending element: ["a", 7] under $.skill.tags fails at
      // $.skill.tags[1], and the strings collected so far are dropped.
      if (!e.is_string()) return fail(element(path, i), "expected string");
      out.push_back(e.as_string());
    }
    return out;
  }

  // A required object member.
  Read<const JsonContent*> object(const JsonContent& parent, std::string_view parent_path, std::string_view name) const {
    const JsonContent* v = member(parent, name);
    if (!v) return fail(at(parent_path, name), kMissing);
    if (!v->is_object()) return fail(at(parent_path, name), "expected object");
    // A successful result is never a null pointer, so callers dereference it without a further
    // test. It points into the parent's document and owns nothing.
    return v;
  }

  // An optional object member: nothing when absent or null.
  Read<const JsonContent*> optional_object(const JsonContent& parent, std::string_view parent_path,
                                           std::string_view name) const {
    const JsonContent* v = member(parent, name);
    // Success with a null pointer stands for "not given", so callers must test the inner pointer
    // after the error check.
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) return fail(at(parent_path, name), "expected object");
    return v;
  }

  // The elements of a list member, each an object; `absent_ok` and
  // `null_ok` say whether a missing or null member is an empty list.
  template <class T, class ReadOne>
  Read<std::vector<T>> objects(const JsonContent& parent, std::string_view parent_path, std::string_view name,
                               bool absent_ok, bool null_ok, ReadOne read_one) const {
    // Built once up front because both the errors about the list and the path of each element
    // start from it.
    const std::string path = at(parent_path, name);
    const JsonContent* v = member(parent, name);
    if (!v) {
      if (absent_ok) return std::vector<T>{};
      return fail(path, kMissing);
    }
    // Null has its own flag, separate from absence. With null_ok false, a null falls through to
    // the array check and is reported as "expected array".
    if (v->is_null() && null_ok) return std::vector<T>{};
    if (!v->is_array()) return fail(path, "expected array");
    std::vector<T> out;
    for (size_t i = 0; i < v->as_array().size(); ++i) {
      const JsonContent& e = v->as_array()[i];
      const std::string element_path = element(path, i);
      // Checked before read_one runs, because the element readers look members up by name and that
      // needs an object.
      if (!e.is_object()) return fail(element_path, "expected object");
      // read_one receives the full element path, so its error already points at the exact member,
      // such as $.skill.package_files[1].content, and is passed on unchanged.
      ANSWER_TRY(item, read_one(e, element_path));
      out.push_back(std::move(*item));
    }
    return out;
  }

  // The two checks every answer begins with.
  Read<void> success_document(const JsonContent& document) const {
    // Has to come first, since the status lookup below reads the document as an object. The "$" in
    // the error stands for the document root.
    if (!document.is_object()) return fail("$", "expected object");
    const JsonContent* status = member(document, "status");
    // A missing status, a non-string one and any other word all give the same error. The
    // comparison is exact, so "Success" fails.
    if (!status || !status->is_string() || status->as_string() != "success")
      return fail("$.status", "expected literal 'success'");
    return {};
  }

  // The manifest as a whole may be absent or null, but once it is there, it must be complete:
  // signer, signature and every text except the two optional digests are required. The signature
  // is carried over as plain strings.
  Read<std::optional<RegistrySignedManifest>> signed_manifest(const JsonContent& parent,
                                                             std::string_view parent_path) const {
    ANSWER_TRY(object_ptr, optional_object(parent, parent_path, "signed_manifest"));
    if (!*object_ptr) return std::nullopt;
    const JsonContent& m = **object_ptr;
    const std::string path = at(parent_path, "signed_manifest");
    // Both nested objects are located before any text is read, so a manifest lacking its signer
    // reports that ahead of a missing schema.
    ANSWER_TRY(signer, object(m, path, "signer"));
    ANSWER_TRY(signature, object(m, path, "signature"));
    RegistrySignedManifest out;
    ANSWER_TRY(schema, text(m, path, "schema"));
    ANSWER_TRY(skill_id, text(m, path, "skill_id"));
    ANSWER_TRY(version, text(m, path, "version"));
    ANSWER_TRY(digest, text(m, path, "digest"));
    ANSWER_TRY(profile_digest, optional_text(m, path, "profile_digest"));
    ANSWER_TRY(package_digest, optional_text(m, path, "package_digest"));
    const std::string signer_path = at(path, "signer");
    ANSWER_TRY(signer_id, text(**signer, signer_path, "id"));
    ANSWER_TRY(key_id, text(**signer, signer_path, "key_id"));
    const std::string signature_path = at(path, "signature");
    ANSWER_TRY(alg, text(**signature, signature_path, "alg"));
    ANSWER_TRY(value, text(**signature, signature_path, "value"));
    // The values are matched to fields by position. Many neighbours are plain strings, so a change
    // in the order of the struct's fields would still compile while swapping them; keep the two in
    // step.
    return RegistrySignedManifest{std::move(*schema),         std::move(*skill_id),       std::move(*version),
                                  std::move(*digest),         std::move(*profile_digest), std::move(*package_digest),
                                  {std::move(*signer_id), std::move(*key_id)},
                                  {std::move(*alg), std::move(*value)}};
  }

  // The publisher object, its kind and its id are required, while the handle and the display name
  // may be absent or null.
  Read<RegistryPublisher> publisher(const JsonContent& parent, std::string_view parent_path) const {
    ANSWER_TRY(p, object(parent, parent_path, "publisher"));
    const std::string path = at(parent_path, "publisher");
    ANSWER_TRY(kind, text(**p, path, "kind"));
    ANSWER_TRY(id, text(**p, path, "id"));
    ANSWER_TRY(handle, optional_text(**p, path, "handle"));
    ANSWER_TRY(display_name, optional_text(**p, path, "display_name"));
    return RegistryPublisher{std::move(*kind), std::move(*id), std::move(*handle), std::move(*display_name)};
  }

  // Gives nothing when the member is absent or null. Otherwise a missing required field inside it
  // fails the whole answer, not just this block.
  Read<std::optional<RegistrySourceMetadata>> source_metadata(const JsonContent& parent,
                                                             std::string_view parent_path) const {
    ANSWER_TRY(object_ptr, optional_object(parent, parent_path, "source_metadata"));
    if (!*object_ptr) return std::nullopt;
    const JsonContent& s = **object_ptr;
    const std::string path = at(parent_path, "source_metadata");
    RegistrySourceMetadata out;
    // Pairs a member name with the field it fills, so that the required strings can share one
    // loop. The pointers refer to the local result above, which must stay in place while the loops
    // run.
    struct Required {
      std::string_view name;
      std::string* into;
    };
    for (Required r : {Required{"provider", &out.provider}, Required{"repo", &out.repo},
                       Required{"repo_url", &out.repo_url}, Required{"skill_path", &out.skill_path}}) {
      ANSWER_TRY(value, text(s, path, r.name));
      *r.into = std::move(*value);
    }
    ANSWER_TRY(profile_path, optional_text(s, path, "profile_path"));
    out.profile_path = std::move(*profile_path);
    // The fields are read in two groups around profile_path. With several faults in one answer,
    // this order decides which of them is reported.
    for (Required r : {Required{"ref", &out.ref}, Required{"sha", &out.sha},
                       Required{"default_branch", &out.default_branch}, Required{"event", &out.event}}) {
      ANSWER_TRY(value, text(s, path, r.name));
      *r.into = std::move(*value);
    }
    ANSWER_TRY(immutable, boolean(s, path, "immutable"));
    ANSWER_TRY(live, boolean(s, path, "live"));
    ANSWER_TRY(tombstoned, optional_boolean(s, path, "tombstoned"));
    ANSWER_TRY(tag, optional_text(s, path, "tag"));
    ANSWER_TRY(publisher_handle, optional_text(s, path, "publisher_handle"));
    out.immutable = *immutable;
    out.live = *live;
    // Stays empty when the answer did not say, which is different from an explicit false.
    out.tombstoned = *tombstoned;
    out.tag = std::move(*tag);
    out.publisher_handle = std::move(*publisher_handle);
    return out;
  }

  Read<std::vector<RegistryPackageFile>> package_files(const JsonContent& parent, std::string_view parent_path) const {
    // The two flags mean that an absent list counts as empty while a null one is an error.
    return objects<RegistryPackageFile>(
        parent, parent_path, "package_files", true, false,
        [this](const JsonContent& e, const std::string& path) -> Read<RegistryPackageFile> {
          ANSWER_TRY(file_path, text(e, path, "path"));
          ANSWER_TRY(content, text(e, path, "content"));
          return RegistryPackageFile{std::move(*file_path), std::move(*content)};
        });
  }

  Read<std::vector<RegistryAttestation>> attestations(const JsonContent& parent, std::string_view parent_path) const {
    // Both flags are false, so the list must be present and must be an array, though it may have
    // no elements.
    return objects<RegistryAttestation>(
        parent, parent_path, "attestations", false, false,
        [this](const JsonContent& e, const std::string& path) -> Read<RegistryAttestation> {
          RegistryAttestation a;
          ANSWER_TRY(kind, text(e, path, "kind"));
          ANSWER_TRY(id, text(e, path, "id"));
          ANSWER_TRY(status, text(e, path, "status"));
          ANSWER_TRY(summary, text(e, path, "summary"));
          ANSWER_TRY(source, optional_text(e, path, "source"));
          ANSWER_TRY(issued_at, optional_text(e, path, "issued_at"));
          a.kind = std::move(*kind);
          a.id = std::move(*id);
          a.status = std::move(*status);
          a.summary = std::move(*summary);
          a.source = std::move(*source);
          a.issued_at = std::move(*issued_at);
          // Metadata may be any kind of JSON value, so no type check is made. Absent and null both
          // leave the field as it was default-constructed.
          if (const JsonContent* metadata = member(e, "metadata"); metadata && !metadata->is_null()) {
            auto value = base::deserialize_json_value(*metadata);
            // A conversion failure is reported as a contract error at a path such as
            // $.skill.attestations[0].metadata, with the converter's own message in place of an
            // expectation.
            if (!value) return fail(at(path, "metadata"), value.error().message);
            a.metadata = std::move(*value);
          }
          return a;
        });
  }

 private:
  std::string_view route_;
};

// Common base of the error constructors below. What subject holds depends on the kind: the route
// for HTTP, JSON and contract errors, the rejected id for an invalid skill id, and an empty string
// for the other two.
RegistryClientError make_error(ClientKind kind, std::string subject, std::string path = {}, std::string detail = {}) {
  RegistryClientError e;
  e.kind = kind;
  e.subject = std::move(subject);
  e.path = std::move(path);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

// The wrapped error supplies the message text later, so subject, path and detail stay empty.
RegistryClientError RegistryClientError::from_transport(adapters::RuntimeHttpError error) {
  RegistryClientError e = make_error(ClientKind::kTransport, {});
  e.transport = std::move(error);
  return e;
}
RegistryClientError RegistryClientError::invalid_skill_id(std::string skill_id) {
  return make_error(ClientKind::kInvalidSkillId, std::move(skill_id));
}
RegistryClientError RegistryClientError::http_status(std::string route, uint16_t status) {
  RegistryClientError e = make_error(ClientKind::kHttpStatus, std::move(route));
  e.status = status;
  return e;
}
// The parser's message goes into detail. The path stays empty because there is no document yet to
// point into.
RegistryClientError RegistryClientError::invalid_json(std::string route, std::string reader_message) {
  return make_error(ClientKind::kInvalidJson, std::move(route), {}, std::move(reader_message));
}
RegistryClientError RegistryClientError::missing_installation_id() { return make_error(ClientKind::kMissingInstallationId, {}); }

// The expectation is stored in detail, where message() picks it up for the end of the contract
// text.
RegistryClientError registry_contract_error(std::string route, std::string path, std::string expectation) {
  return make_error(ClientKind::kContract, std::move(route), std::move(path), std::move(expectation));
}

std::string RegistryClientError::message() const {
  switch (kind) {
    // Falls back to detail when the kind was set without a wrapped transport error, so an empty
    // optional is not dereferenced.
    case ClientKind::kTransport: return transport ? transport->message() : detail;
    case ClientKind::kInvalidSkillId:
      return fmt::format("invalid registry skill id '{}'. Expected '<owner>/<name>'.", subject);
    case ClientKind::kHttpStatus: return fmt::format("registry route {} failed with HTTP {}", subject, status);
    case ClientKind::kInvalidJson: return fmt::format("registry route {} returned invalid JSON: {}", subject, detail);
    case ClientKind::kContract: return fmt::format("registry route {} contract error at {}: {}", subject, path, detail);
    case ClientKind::kMissingInstallationId: return "remote registry installs require an installation id";
  }
  // Reached only if kind holds a value that none of the cases names.
  return detail;
}

// These are the same two words the search reader accepts for profile_mode, so a new mode needs a
// change in both places. Any value other than kPortable is named "profiled" here.
std::string_view registry_profile_mode_name(RegistryProfileMode mode) {
  return mode == RegistryProfileMode::kPortable ? "portable" : "profiled";
}

std::expected<std::pair<std::string, std::string>, RegistryClientError> split_skill_id(std::string_view skill_id) {
  auto parts = split_owner_name(skill_id);
  // The first test guards the dereferences after it. The dot names are refused because, as path
  // segments, they mean the current and the parent directory: "acme/.." fails although it has two
  // parts. The error carries the whole id, not just the bad half.
  if (!parts || parts->owner == "." || parts->owner == ".." || parts->name == "." || parts->name == "..")
    return std::unexpected(RegistryClientError::invalid_skill_id(std::string(skill_id)));
  // Both halves are copied into strings of their own, so the result does not depend on the text
  // the caller passed in.
  return std::pair{std::string(parts->owner), std::string(parts->name)};
}

// Checks only that the body is JSON. Whether it has the right members is left to the read
// functions, so a body of "[]" parses here and is then refused by success_document.
std::expected<JsonContent, RegistryClientError> parse_registry_response_json(std::string_view route,
                                                                            std::string_view body) {
  auto document = base::parse_json_content(body);
  if (!document) return std::unexpected(RegistryClientError::invalid_json(std::string(route), document.error().to_string()));
  return std::move(*document);
}

// All or nothing: one malformed hit fails the search, and the hits read before it are discarded.
// An empty skills array is a valid answer with no hits, but a missing one is an error.
std::expected<std::vector<RegistrySkillSummary>, RegistryClientError> read_registry_search_results(
    std::string_view route, const JsonContent& answer) {
  const Answer a(route);
  ANSWER_TRY(ok, a.success_document(answer));
  const JsonContent* skills = Answer::member(answer, "skills");
  if (!skills) return a.fail("$.skills", kMissing);
  if (!skills->is_array()) return a.fail("$.skills", "expected array");
  std::vector<RegistrySkillSummary> hits;
  for (size_t i = 0; i < skills->as_array().size(); ++i) {
    const JsonContent& h = skills->as_array()[i];
    const std::string p = fmt::format("$.skills[{}]", i);
    // Must precede the member reads, which expect an object. The path includes the index, so a
    // fault in the fourth hit is reported under $.skills[3].
    if (!h.is_object()) return a.fail(p, "expected object");
    RegistrySkillSummary s;
    ANSWER_TRY(skill_id, a.text(h, p, "skill_id"));
    ANSWER_TRY(name, a.text(h, p, "name"));
    ANSWER_TRY(description, a.optional_text(h, p, "description"));
    ANSWER_TRY(owner, a.text(h, p, "owner"));
    // Version and digest are optional for a search hit, whereas the detail and acquisition readers
    // below require both.
    ANSWER_TRY(version, a.optional_text(h, p, "version"));
    ANSWER_TRY(digest, a.optional_text(h, p, "digest"));
    ANSWER_TRY(source, a.optional_text(h, p, "source"));
    ANSWER_TRY(source_label, a.optional_text(h, p, "source_label"));
    ANSWER_TRY(source_type, a.text(h, p, "source_type"));
    ANSWER_TRY(mode, a.text(h, p, "profile_mode"));
    // Matched exactly, including case. An unknown mode is refused rather than given a default, and
    // the error points at the profile_mode member.
    if (*mode == "portable") {
      s.profile_mode = RegistryProfileMode::kPortable;
    } else if (*mode == "profiled") {
      s.profile_mode = RegistryProfileMode::kProfiled;
    } else {
      return a.fail(Answer::at(p, "profile_mode"), "expected portable or profiled");
    }
    ANSWER_TRY(runner_names, a.texts(h, p, "runner_names"));
    ANSWER_TRY(profile_digest, a.optional_text(h, p, "profile_digest"));
    ANSWER_TRY(profile_trust_tier, a.optional_tier(h, p, "profile_trust_tier"));
    ANSWER_TRY(required_scopes, a.texts(h, p, "required_scopes"));
    ANSWER_TRY(tags, a.texts(h, p, "tags"));
    ANSWER_TRY(trust_tier, a.tier(h, p, "trust_tier"));
    // Display signals may be absent or null, and both count as an empty list. The callback borrows
    // the local reader by reference, which is fine because it runs only during this call.
    ANSWER_TRY(trust_signals,
               a.objects<RegistryTrustSignal>(
                   h, p, "trust_signals", true, true,
                   [&a](const JsonContent& e, const std::string& path) -> Read<RegistryTrustSignal> {
                     ANSWER_TRY(id, a.text(e, path, "id"));
                     ANSWER_TRY(label, a.text(e, path, "label"));
                     ANSWER_TRY(status, a.text(e, path, "status"));
                     ANSWER_TRY(value, a.text(e, path, "value"));
                     return RegistryTrustSignal{std::move(*id), std::move(*label), std::move(*status),
                                                std::move(*value)};
                   }));
    ANSWER_TRY(install_command, a.text(h, p, "install_command"));
    ANSWER_TRY(run_command, a.text(h, p, "run_command"));
    // Every check on this hit has passed by now, so the rest only moves values out of the Reads,
    // which must not be used again afterwards.
    s.skill_id = std::move(*skill_id);
    s.name = std::move(*name);
    s.description = std::move(*description);
    s.owner = std::move(*owner);
    s.version = std::move(*version);
    s.digest = std::move(*digest);
    s.source = std::move(*source);
    s.source_label = std::move(*source_label);
    s.source_type = std::move(*source_type);
    s.runner_names = std::move(*runner_names);
    s.profile_digest = std::move(*profile_digest);
    s.profile_trust_tier = *profile_trust_tier;
    s.required_scopes = std::move(*required_scopes);
    s.tags = std::move(*tags);
    s.trust_tier = *trust_tier;
    s.trust_signals = std::move(*trust_signals);
    s.install_command = std::move(*install_command);
    s.run_command = std::move(*run_command);
    hits.push_back(std::move(s));
  }
  return hits;
}

// Reads one skill from the "skill" member. A new field needs three matching edits: the struct, a
// read in the first half and a move in the second. A field that is read but not moved would be
// checked and then lost.
std::expected<RegistrySkillDetail, RegistryClientError> read_registry_skill_response(std::string_view route,
                                                                                     const JsonContent& answer) {
  const Answer a(route);
  ANSWER_TRY(ok, a.success_document(answer));
  ANSWER_TRY(skill, a.object(answer, "$", "skill"));
  // Refers into the caller's document, with no copy made. The result owns its strings, so it does
  // not need the document afterwards.
  const JsonContent& k = **skill;
  const std::string p = "$.skill";
  RegistrySkillDetail d;
  ANSWER_TRY(skill_id, a.text(k, p, "skill_id"));
  ANSWER_TRY(owner, a.text(k, p, "owner"));
  ANSWER_TRY(name, a.text(k, p, "name"));
  ANSWER_TRY(description, a.optional_text(k, p, "description"));
  ANSWER_TRY(version, a.text(k, p, "version"));
  ANSWER_TRY(digest, a.text(k, p, "digest"));
  // An absent manifest is accepted and leaves the field empty, while one that is present but
  // incomplete fails the whole answer.
  ANSWER_TRY(signed_manifest, a.signed_manifest(k, p));
  ANSWER_TRY(markdown, a.text(k, p, "markdown"));
  ANSWER_TRY(profile_digest, a.optional_text(k, p, "profile_digest"));
  ANSWER_TRY(package_files, a.package_files(k, p));
  ANSWER_TRY(package_digest, a.optional_text(k, p, "package_digest"));
  ANSWER_TRY(runner_names, a.texts(k, p, "runner_names"));
  ANSWER_TRY(source_type, a.text(k, p, "source_type"));
  ANSWER_TRY(trust_tier, a.tier(k, p, "trust_tier"));
  ANSWER_TRY(required_scopes, a.texts(k, p, "required_scopes"));
  ANSWER_TRY(tags, a.texts(k, p, "tags"));
  ANSWER_TRY(publisher, a.publisher(k, p));
  ANSWER_TRY(source_metadata, a.source_metadata(k, p));
  ANSWER_TRY(attestations, a.attestations(k, p));
  ANSWER_TRY(install_command, a.text(k, p, "install_command"));
  ANSWER_TRY(run_command, a.text(k, p, "run_command"));
  // No step from here on can fail, so the order of these moves does not matter, unlike that of the
  // reads above.
  d.skill_id = std::move(*skill_id);
  d.owner = std::move(*owner);
  d.name = std::move(*name);
  d.description = std::move(*description);
  d.version = std::move(*version);
  d.digest = std::move(*digest);
  d.signed_manifest = std::move(*signed_manifest);
  d.markdown = std::move(*markdown);
  d.profile_digest = std::move(*profile_digest);
  d.package_files = std::move(*package_files);
  d.package_digest = std::move(*package_digest);
  d.runner_names = std::move(*runner_names);
  d.source_type = std::move(*source_type);
  d.trust_tier = *trust_tier;
  d.required_scopes = std::move(*required_scopes);
  d.tags = std::move(*tags);
  d.publisher = std::move(*publisher);
  d.source_metadata = std::move(*source_metadata);
  d.attestations = std::move(*attestations);
  d.install_command = std::move(*install_command);
  d.run_command = std::move(*run_command);
  return d;
}

// Differs from the skill reader in taking two top-level members: the install count sits beside the
// acquisition object, not inside it.
std::expected<RegistryAcquireAnswer, RegistryClientError> read_registry_acquire_response(std::string_view route,
                                                                                         const JsonContent& answer) {
  const Answer a(route);
  ANSWER_TRY(ok, a.success_document(answer));
  const JsonContent* count = Answer::member(answer, "install_count");
  if (!count) return a.fail("$.install_count", kMissing);
  // The kind is compared directly, so a count sent as a string or as null is refused and not
  // converted.
  if (count->kind() != JsonContent::Kind::kUnsigned) return a.fail("$.install_count", "expected unsigned integer");
  ANSWER_TRY(acquisition, a.object(answer, "$", "acquisition"));
  const JsonContent& q = **acquisition;
  const std::string p = "$.acquisition";
  RegistryAcquireAnswer out;
  out.install_count = count->as_unsigned();
  // An alias into the result, so the moves below fill the very object that is returned.
  RegistryAcquisition& r = out.acquisition;
  ANSWER_TRY(skill_id, a.text(q, p, "skill_id"));
  ANSWER_TRY(owner, a.text(q, p, "owner"));
  ANSWER_TRY(name, a.text(q, p, "name"));
  ANSWER_TRY(version, a.text(q, p, "version"));
  ANSWER_TRY(digest, a.text(q, p, "digest"));
  ANSWER_TRY(signed_manifest, a.signed_manifest(q, p));
  ANSWER_TRY(markdown, a.text(q, p, "markdown"));
  // The profile text is read only for acquisitions and may be absent or null. It is independent of
  // profile_digest: neither is required when the other is given.
  ANSWER_TRY(profile_document, a.optional_text(q, p, "profile_document"));
  ANSWER_TRY(profile_digest, a.optional_text(q, p, "profile_digest"));
  ANSWER_TRY(package_files, a.package_files(q, p));
  ANSWER_TRY(package_digest, a.optional_text(q, p, "package_digest"));
  ANSWER_TRY(runner_names, a.texts(q, p, "runner_names"));
  ANSWER_TRY(trust_tier, a.tier(q, p, "trust_tier"));
  ANSWER_TRY(publisher, a.publisher(q, p));
  ANSWER_TRY(source_metadata, a.source_metadata(q, p));
  ANSWER_TRY(attestations, a.attestations(q, p));
  r.skill_id = std::move(*skill_id);
  r.owner = std::move(*owner);
  r.name = std::move(*name);
  r.version = std::move(*version);
  r.digest = std::move(*digest);
  r.signed_manifest = std::move(*signed_manifest);
  r.markdown = std::move(*markdown);
  r.profile_document = std::move(*profile_document);
  r.profile_digest = std::move(*profile_digest);
  r.package_files = std::move(*package_files);
  r.package_digest = std::move(*package_digest);
  r.runner_names = std::move(*runner_names);
  r.trust_tier = *trust_tier;
  r.publisher = std::move(*publisher);
  r.source_metadata = std::move(*source_metadata);
  r.attestations = std::move(*attestations);
  return out;
}

}  // namespace zelk::registry
