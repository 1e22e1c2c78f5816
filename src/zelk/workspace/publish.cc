/*
 * Implements the publish command: read and parse the receipt, find the base URL and the token,
 * check that the token may go to that URL, send one POST and render the reply. Each step returns
 * at once on failure with a PublishError whose kind selects the text, so nothing is sent until the
 * local checks have passed. The reply is read into ReceiptPublishResponse through its record spec
 * and printed as pretty JSON or as lines of text.
 */
#include "zelk/workspace/publish.h"

#include <fmt/format.h>

#include "zelk/base/command_input.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/outside_text.h"
#include "zelk/base/record.h"
#include "zelk/home/public_api.h"
#include "zelk/home/public_api_token.h"

namespace zelk::workspace {

namespace {

using PublishKind = PublishError::Kind;

// The API's answer to a publish request. Optional members may be missing from the reply; they
// print as null in JSON mode and are left out of the text output. verdict is kept as a raw JSON
// value because its shape is not fixed here.
struct ReceiptPublishResponse {
  std::string status;
  std::optional<std::string> replay_status;
  std::string digest;
  std::string public_hash;
  std::string mode;
  bool published = false;
  std::optional<std::string> public_url;
  std::optional<std::string> receipt_id;
  std::optional<base::JsonValue> verdict;
};

// The unnamed pointer carries no data; its type alone selects this overload. The spec is built on
// the first call and lives until the program ends, so the returned reference stays valid. A reply
// without one of the required members fails to parse, while members not listed are skipped.
const base::RecordSpec<ReceiptPublishResponse>& json_record_spec(const ReceiptPublishResponse*) {
  using R = ReceiptPublishResponse;
  static const base::RecordSpec<R> spec(
      "struct ReceiptPublishResponse",
      {base::required<&R::status>("status"), base::optional<&R::replay_status>("replay_status"),
       base::required<&R::digest>("digest"), base::required<&R::public_hash>("public_hash"),
       base::required<&R::mode>("mode"), base::required<&R::published>("published"),
       base::optional<&R::public_url>("public_url"), base::optional<&R::receipt_id>("receipt_id"),
       base::optional<&R::verdict>("verdict")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

// A bearer token leaves only over https, or over http to a loopback host
// when the command's local-API switch allows local APIs at all.
bool token_may_travel(const std::string& url, bool allow_local_api) {
  // A URL whose origin cannot be worked out gets no token.
  auto origin = adapters::runtime_http_origin(url);
  if (!origin) return false;
  if (origin->starts_with("https://")) return true;
  // Narrower than the client's own rule: the switch opens private networks to the client, but over
  // plain http the token still goes to loopback hosts only.
  return allow_local_api && adapters::is_https_or_loopback_http(url);
}

// Builds {"publish":true,"receipt":...} with the receipt nested as a JSON value, not as a string.
// It is written anew from the parsed value, so the spacing of the file is not preserved.
std::string notarize_request_body(const base::JsonValue& receipt) {
  base::JsonWriter w;
  w.begin_object().member("publish", true).key("receipt").value(receipt).end_object();
  // The receipt came from JSON text, so it holds no number the writer refuses.
  return w.finish().value_or(std::string());
}

// Writes the key even when there is no value, so readers of the JSON output find the same set of
// keys in each result.
void write_optional(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

// In JSON mode the server's strings go to the writer unchanged, since JSON has its own escaping.
// In text mode they pass through the outside-text escaper, because they may land on a terminal.
std::expected<std::string, PublishError> render_publish_result(bool json, const ReceiptPublishResponse& r) {
  auto failed = [](const base::WriteError& e) { return PublishError{PublishKind::kSerializeResult, {}, e.message()}; };
  if (json) {
    base::JsonWriter w(base::JsonWriter::Style::kPretty);
    w.begin_object().member("status", r.status);
    write_optional(w, "replay_status", r.replay_status);
    w.member("digest", r.digest).member("public_hash", r.public_hash).member("mode", r.mode);
    w.member("published", r.published);
    write_optional(w, "public_url", r.public_url);
    write_optional(w, "receipt_id", r.receipt_id);
    w.key("verdict");
    if (r.verdict)
      w.value(*r.verdict);
    else
      w.null();
    w.end_object();
    auto text = w.finish();
    if (!text) return std::unexpected(failed(text.error()));
    return std::move(*text);
  }
  auto shown = [](std::string_view text) { return base::outside_text_for_display(text); };
  std::string out =
      fmt::format("{} receipt {} ({})\n", r.published ? "published" : "notarized", shown(r.digest), shown(r.mode));
  out += fmt::format("  status:      {}\n", shown(r.status));
  out += fmt::format("  published:   {}\n", r.published ? "true" : "false");
  out += fmt::format("  public hash: {}\n", shown(r.public_hash));
  if (r.receipt_id) out += fmt::format("  receipt id:  {}\n", shown(*r.receipt_id));
  if (r.public_url) out += fmt::format("  public url:  {}\n", shown(*r.public_url));
  if (r.replay_status) out += fmt::format("  replay:      {}\n", shown(*r.replay_status));
  // A verdict can be absent or present as JSON null; both leave the line out.
  if (r.verdict && !r.verdict->is_null()) {
    // Serialized first and escaped second, so the escaping and the length cut apply to the
    // finished text, and a large verdict is shortened.
    auto verdict = base::to_compact_json(*r.verdict);
    if (!verdict) return std::unexpected(failed(verdict.error()));
    out += fmt::format("  verdict:     {}\n", shown(*verdict));
  }
  return out;
}

}  // namespace

// The kind decides which fields count: path, detail, both or api. kConfig returns detail alone,
// because the inner error already forms the whole message.
std::string PublishError::message() const {
  switch (kind) {
    case PublishKind::kMissingReceiptPath:
      return "zelk publish requires a receipt JSON path";
    case PublishKind::kExtraReceiptPath:
      return "zelk publish accepts exactly one receipt JSON path";
    case PublishKind::kUnknownFlag:
      return fmt::format("unknown publish flag {}", detail);
    case PublishKind::kReadReceipt:
      return fmt::format("failed to read receipt {}: {}", path, detail);
    case PublishKind::kInvalidReceiptJson:
      return fmt::format("receipt {} is not valid JSON: {}", path, detail);
    case PublishKind::kReadToken:
      return fmt::format("failed to read public API token from stdin: {}", detail);
    case PublishKind::kMissingToken:
      return "missing public API token; run `zelk login`, pass --token, or set ZELK_PUBLIC_API_TOKEN";
    case PublishKind::kTokenNotAllowed:
      return fmt::format(
          "refusing to send the public API token to {}: use https, or http to a loopback host with --allow-local-api",
          path);
    case PublishKind::kHttpTransportInit:
      return fmt::format("failed to initialize HTTP transport: {}", detail);
    case PublishKind::kConfig:
      return detail;
    case PublishKind::kApi:
      return api.message(PublicApiOperation::kPublish);
    case PublishKind::kSerializeResult:
      return fmt::format("failed to serialize publish result: {}", detail);
  }
  return detail;
}

std::expected<std::string, PublishError> run_publish_command(const PublishOptions& options,
                                                             const base::Environment& env,
                                                             const std::filesystem::path& cwd) {
  // An absolute receipt path replaces cwd in this join. The errors below quote the path as typed,
  // not the joined one.
  const std::filesystem::path receipt_file = cwd / options.receipt_path;
  // path access: the receipt file the user named on the command line
  auto bytes = base::read_command_input(receipt_file, kMaxReceiptFileBytes, base::InputEncoding::kBytes);
  if (!bytes) return std::unexpected(PublishError{PublishKind::kReadReceipt, options.receipt_path, bytes.error().message()});
  // The receipt is parsed before any token is looked up, so a bad file fails without waiting on
  // standard input.
  auto receipt = base::deserialize_json_value(*bytes);
  if (!receipt)
    return std::unexpected(PublishError{PublishKind::kInvalidReceiptJson, options.receipt_path, receipt.error().to_string()});

  std::optional<std::string_view> explicit_url;
  if (options.api_base_url) explicit_url = *options.api_base_url;
  const std::string base_url = home::public_api_base_url(explicit_url, env);

  std::optional<std::string> typed_token = options.token;
  // An empty optional compares unequal to the marker, so a missing --token does not read standard
  // input.
  if (typed_token == kTokenFromStdin) {
    auto typed = base::read_secret_from_stdin();
    if (!typed) return std::unexpected(PublishError{PublishKind::kReadToken, {}, typed.error().message()});
    typed_token = std::move(*typed);
  }
  // A view into typed_token, so it is taken only after standard input may have replaced that
  // string, and typed_token must not change until the token is resolved.
  std::optional<std::string_view> explicit_token;
  if (typed_token) explicit_token = *typed_token;
  auto token = home::resolve_public_api_token(explicit_token, env, cwd);
  // Two layers: the outer one fails when the lookup itself fails, the inner one is empty when the
  // lookup worked but found no token.
  if (!token) return std::unexpected(PublishError{PublishKind::kConfig, {}, token.error().message()});
  if (!*token) return std::unexpected(PublishError{PublishKind::kMissingToken});

  const bool allow_local_api =
      home::env_flag_enabled(options.allow_local_api, env, home::kPublishAllowLocalApiVariable);
  auto client = adapters::build_runtime_http_client(allow_local_api, env);
  if (!client) return std::unexpected(PublishError{PublishKind::kHttpTransportInit, {}, client.error().message()});

  const std::string url = home::public_api_route_url(base_url, "/v1/receipts/notarize");
  // Checks the URL against the client's rules first, so a host it refuses is reported in the
  // transport's words. The token rule follows, and both run before the authorization header is
  // built.
  if (auto checked = adapters::check_runtime_http_url(*client, url); !checked)
    return std::unexpected(PublishError{PublishKind::kApi, {}, {}, public_api_transport_error(std::move(checked.error()))});
  if (!token_may_travel(url, allow_local_api))
    return std::unexpected(PublishError{PublishKind::kTokenNotAllowed, adapters::runtime_http_origin(url).value_or(url)});

  // The double dereference goes through the expected and then the optional, both checked above.
  // post_public_api adds no headers of its own, so the content type has to be appended here.
  PublicApiHeaders headers = {{"authorization", "Bearer " + **token}};
  for (auto& header : json_content_headers()) headers.push_back(std::move(header));
  auto answer = post_public_api(*client, url, std::move(headers), notarize_request_body(*receipt));
  if (!answer) return std::unexpected(PublishError{PublishKind::kApi, {}, {}, std::move(answer.error())});
  auto response = base::read_json_text<ReceiptPublishResponse>(*answer);
  // The API has already answered with a 2xx status at this point, so this failure means an
  // unreadable reply and not a rejected receipt.
  if (!response) return std::unexpected(PublishError{PublishKind::kApi, {}, {}, public_api_invalid_json(response.error())});
  return render_publish_result(options.json, *response);
}

}  // namespace zelk::workspace
