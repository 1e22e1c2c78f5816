/*
 * Asks the public API to index a GitHub repository and renders the answer as text or JSON.
 * run_add_command drives it: the argument is normalized to an owner and a repository, posted, and
 * the reply is read through the record specs below, checked for its status and rendered. A failure
 * on that path becomes an IndexError, whose kind decides which of its fields message() uses.
 * is_repository_url stands apart as a quick look at prefix and segment count that does not parse
 * the URL.
 */
#include "zelk/workspace/add_repository.h"

#include <fmt/format.h>

#include "zelk/adapters/http_url.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/outside_text.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/home/public_api.h"

namespace zelk::workspace {

using base::defaulted;
using base::optional;
using base::required;

// The pointer is never read; its type alone selects the overload for a record, as with the other
// specs here.
const base::RecordSpec<IndexedRepo>& json_record_spec(const IndexedRepo*) {
  using R = IndexedRepo;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const base::RecordSpec<R> spec(
      "struct IndexedRepo",
      {required<&R::owner>("owner"), required<&R::repo>("repo"), required<&R::ref>("ref"), required<&R::sha>("sha")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<IndexedListing>& json_record_spec(const IndexedListing*) {
  using R = IndexedListing;
  // The members are bound by name, so a string here must match the service's spelling exactly.
  // Members not listed are skipped, which lets the service add new ones.
  static const base::RecordSpec<R> spec(
      "struct IndexedListing",
      {required<&R::owner>("owner"), required<&R::name>("name"), required<&R::skill_id>("skill_id"),
       required<&R::version>("version"), required<&R::permalink>("permalink"), required<&R::trust_tier>("trust_tier"),
       required<&R::skill_path>("skill_path"), required<&R::digest_unchanged>("digest_unchanged")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<IndexWarning>& json_record_spec(const IndexWarning*) {
  using R = IndexWarning;
  // Only skill_path may be missing, since a warning need not concern one skill. Both renderers
  // handle its absence.
  static const base::RecordSpec<R> spec(
      "struct IndexWarning",
      {optional<&R::skill_path>("skill_path"), required<&R::code>("code"), required<&R::detail>("detail")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<SuccessEnvelope>& json_record_spec(const SuccessEnvelope*) {
  using R = SuccessEnvelope;
  // The status is read as free text and compared with "success" later, in run_add_command. An
  // answer may leave out its warnings, but not its listings.
  static const base::RecordSpec<R> spec("struct SuccessEnvelope",
                                        {required<&R::status>("status"), required<&R::repo>("repo"),
                                         required<&R::listings>("listings"), defaulted<&R::warnings>("warnings")},
                                        base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

namespace {

using IndexKind = IndexError::Kind;

// The text after "[scheme]github.com/" when `text` starts with one of the
// three accepted prefixes.
std::optional<std::string_view> after_repository_host(std::string_view text) {
  // The slash belongs to the prefix, so a longer host name that merely begins the same way does
  // not match. The comparison is case-sensitive, and the empty scheme accepts an address typed
  // without one.
  for (std::string_view scheme : {"https://", "http://", ""}) {
    const std::string prefix = fmt::format("{}{}/", scheme, kRepositoryHost);
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return std::nullopt;
}

// The ref member is present even when no ref was asked for, and is then null.
std::string index_request_body(const AddOptions& options, const RequestedRepository& repository) {
  base::JsonWriter w;
  w.begin_object().key("ref");
  if (options.ref)
    w.string(*options.ref);
  else
    w.null();
  w.member("repo_url", repository.canonical_url).end_object();
  return w.finish().value_or(std::string());
}

std::string render_text(const SuccessEnvelope& answer) {
  // Text that came from the service is passed through this before it is printed. The trust tier
  // needs no such step, as its name comes from trust_tier_name.
  auto shown = [](std::string_view text) { return base::outside_text_for_display(text); };
  const size_t count = answer.listings.size();
  // The count picks the plural, so 1 gives "1 skill" while 0 gives "0 skills". The sha is cut to
  // its first 12 characters, and a shorter one is shown whole.
  std::string out = fmt::format("indexed {} skill{} from {}/{}@{}\n\n", count, count == 1 ? "" : "s",
                                shown(answer.repo.owner), shown(answer.repo.repo),
                                shown(answer.repo.sha.substr(0, std::min<size_t>(answer.repo.sha.size(), 12))));
  for (const IndexedListing& listing : answer.listings) {
    out +=
        fmt::format("  {}@{} · {} {}\n", shown(listing.skill_id), shown(listing.version),
                    registry::trust_tier_name(listing.trust_tier), listing.digest_unchanged ? "(unchanged)" : "(new)");
    out += fmt::format("    → {}\n", shown(listing.permalink));
    // Installing names the skill by id and version, while running uses the listing's short name.
    out += fmt::format("    install: zelk add {}@{}\n", shown(listing.skill_id), shown(listing.version));
    out += fmt::format("    run:     zelk {}\n\n", shown(listing.name));
  }
  if (!answer.warnings.empty()) {
    out += "warnings:\n";
    for (const IndexWarning& warning : answer.warnings) {
      // Yields " (path)" with its leading space, or nothing, so the line reads correctly either
      // way.
      const std::string path = warning.skill_path ? fmt::format(" ({})", shown(*warning.skill_path)) : "";
      out += fmt::format("  - {}{}: {}\n", shown(warning.code), path, shown(warning.detail));
    }
    out += "\n";
  }
  return out;
}

// Keeps what was asked for ("requested") apart from what the service resolved ("repo"), so that a
// script can compare the two.
std::expected<std::string, IndexError> render_json(const RequestedRepository& requested,
                                                   const SuccessEnvelope& answer) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  // The status is a constant because run_add_command has already turned away any other status.
  w.begin_object().member("status", "success");
  w.key("requested").begin_object();
  w.member("canonical_url", requested.canonical_url).member("owner", requested.owner).member("repo", requested.repo);
  w.end_object();
  w.key("repo").begin_object();
  w.member("owner", answer.repo.owner).member("repo", answer.repo.repo).member("ref", answer.repo.ref);
  w.member("sha", answer.repo.sha).end_object();
  w.key("listings").begin_array();
  // The strings are written as received, without the display step render_text applies; escaping
  // them is the JSON writer's work.
  for (const IndexedListing& l : answer.listings) {
    w.begin_object().member("owner", l.owner).member("name", l.name).member("skill_id", l.skill_id);
    w.member("version", l.version).member("permalink", l.permalink);
    w.member("trust_tier", registry::trust_tier_name(l.trust_tier)).member("skill_path", l.skill_path);
    w.member("digest_unchanged", l.digest_unchanged).end_object();
  }
  w.end_array();
  w.key("warnings").begin_array();
  for (const IndexWarning& warning : answer.warnings) {
    w.begin_object().key("skill_path");
    // Written as null when absent, so every warning object has the same three members.
    if (warning.skill_path)
      w.string(*warning.skill_path);
    else
      w.null();
    w.member("code", warning.code).member("detail", warning.detail).end_object();
  }
  w.end_array().end_object();
  // The chained calls report nothing on their own; a writing error surfaces here, so this one
  // check covers the whole document.
  auto text = w.finish();
  if (!text) return std::unexpected(IndexError{IndexKind::kSerializeResult, text.error().message()});
  return std::move(*text);
}

}  // namespace

bool is_repository_url(std::string_view argument) {
  auto rest = after_repository_host(base::trim_unicode(argument));
  if (!rest) return false;
  size_t segments = 0;
  // Counts non-empty segments. For "a/b" the slash at 1 closes the first, and the end at 3 closes
  // the second. For "a//" only one is counted, so the answer is false.
  for (size_t start = 0; start <= rest->size();) {
    // When no slash is left, find returns npos, and the minimum turns that into the end of the
    // text. Otherwise slash + 1 would wrap to 0 and the loop would never finish.
    const size_t slash = std::min(rest->find('/', start), rest->size());
    if (slash > start) ++segments;
    start = slash + 1;
  }
  return segments >= 2;
}

// Stricter than is_repository_url, because the address must also parse. Gives nothing for blank
// text, another host or fewer than two path segments.
std::optional<RequestedRepository> normalize_repository_url(std::string_view argument) {
  const std::string_view text = base::trim_unicode(argument);
  if (text.empty()) return std::nullopt;
  std::string candidate;
  if (text.starts_with("https://") || text.starts_with("http://")) {
    candidate = std::string(text);
  } else if (text.starts_with(fmt::format("{}/", kRepositoryHost))) {
    // An address without a scheme gets https, since the parser needs an absolute URL.
    candidate = fmt::format("https://{}", text);
  } else {
    return std::nullopt;
  }
  auto url = adapters::parse_absolute_url(candidate);
  // The host is checked again after parsing, because a text prefix alone does not settle which
  // host a URL names.
  if (!url || !url->host || url->host->text != kRepositoryHost) return std::nullopt;
  std::vector<std::string> segments;
  for (const std::string& segment : url->path) {
    // Doubled and trailing slashes leave empty segments, which would otherwise be taken for an
    // owner or repository.
    if (!segment.empty()) segments.push_back(segment);
  }
  if (segments.size() < 2) return std::nullopt;
  RequestedRepository out;
  // Anything after the second segment is ignored, so a link to a branch or file inside a
  // repository still names that repository.
  out.owner = segments[0];
  out.repo = segments[1];
  // Rebuilt from the parts, so an http address becomes https and any query or further path is
  // gone.
  out.canonical_url = fmt::format("https://{}/{}/{}", kRepositoryHost, out.owner, out.repo);
  return out;
}

// Checks the shape only: an envelope with a status other than "success" is still returned, and the
// caller must look at it.
std::expected<SuccessEnvelope, base::ReadError> read_success_envelope(std::string_view body) {
  return base::read_json_text<SuccessEnvelope>(body);
}

std::string IndexError::message() const {
  switch (kind) {
    case IndexKind::kInvalidUrl:
      // For this kind the detail is the argument itself, not a description of what went wrong.
      return fmt::format("'{}' is not a recognized GitHub repository URL. Expected https://{}/<owner>/<repo>.", detail,
                         kRepositoryHost);
    case IndexKind::kTransportInit:
      return fmt::format("failed to initialize HTTP transport: {}", detail);
    case IndexKind::kApi:
      // The one kind that leaves detail empty and takes its text from the api field.
      return api.message(PublicApiOperation::kIndex);
    case IndexKind::kSerializeResult:
      return fmt::format("failed to serialize add result: {}", detail);
  }
  return detail;
}

std::expected<std::string, IndexError> run_add_command(const AddOptions& options, const base::Environment& env) {
  std::optional<std::string_view> explicit_url;
  // A view into the caller's options, not a copy; it is used only while those options are alive.
  if (options.api_base_url) explicit_url = *options.api_base_url;
  const std::string base_url = home::public_api_base_url(explicit_url, env);
  auto requested = normalize_repository_url(options.url);
  // Checked before the client is built, so a mistyped address fails without any network work. The
  // error quotes the argument as typed, before trimming.
  if (!requested) return std::unexpected(IndexError{IndexKind::kInvalidUrl, options.url});
  auto client = adapters::build_runtime_http_client(false, env);
  if (!client) return std::unexpected(IndexError{IndexKind::kTransportInit, client.error().message()});
  auto answer = post_public_api(*client, home::public_api_route_url(base_url, "/v1/index"), json_content_headers(),
                                index_request_body(options, *requested));
  if (!answer) return std::unexpected(IndexError{IndexKind::kApi, {}, std::move(answer.error())});
  auto envelope = read_success_envelope(*answer);
  if (!envelope) return std::unexpected(IndexError{IndexKind::kApi, {}, public_api_invalid_json(envelope.error())});
  // A well-formed reply with another status is reported as an invalid answer of the API, the same
  // kind used for JSON that cannot be read.
  if (envelope->status != "success") {
    PublicApiError wrong_status;
    wrong_status.kind = PublicApiError::Kind::kInvalidJson;
    wrong_status.text = fmt::format("expected status \"success\", received \"{}\"", envelope->status);
    return std::unexpected(IndexError{IndexKind::kApi, {}, std::move(wrong_status)});
  }
  // Only rendering as JSON can still fail here; the text form always gives a string.
  if (options.json) return render_json(*requested, *envelope);
  return render_text(*envelope);
}

}  // namespace zelk::workspace
