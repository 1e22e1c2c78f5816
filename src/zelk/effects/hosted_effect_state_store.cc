/*
 * Keeps effect state by family on an HTTP backend that is reached over loopback, with a local copy
 * of each family's state and version. The configuration is read from the environment and checked,
 * then open() checks the endpoint and token and fetches every allowed family before handing out a
 * store. Updates work on a copy of the cached state and send it with the version it came from; a
 * stale version brings back the backend's newer state, and the change is tried again on that. Each
 * exchange uses a connection of its own, bounded by a deadline and a reply size. Messages about
 * failed exchanges pass through one place that removes the bearer token.
 */
#include "zelk/effects/hosted_effect_state_store.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "zelk/adapters/http_address.h"
#include "zelk/adapters/http_resolver.h"
#include "zelk/base/command_input.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_content.h"
#include "zelk/base/record.h"
#include "zelk/base/redact.h"
#include "zelk/base/unicode.h"
#include "zelk/process/child_process.h"
#include "zelk/process/redaction.h"

namespace zelk::effects {

// The unnamed pointer only selects the overload by type. The endpoint and token are defaulted
// rather than required, so a text without them still reads as a record and the loader can report
// an incomplete transport instead of a malformed configuration.
const base::RecordSpec<HostedEffectStateBackend>& json_record_spec(const HostedEffectStateBackend*) {
  using R = HostedEffectStateBackend;
  // The order matters outside this list: tokens_in_configuration() looks for the token at index 4
  // of an array, which is the place of bearer_token here. Change both together.
  static const base::RecordSpec<R> spec("struct HostedEffectStateBackend",
                                        {
                                            base::required<&R::kind>("kind"),
                                            base::required<&R::tenant_id>("tenant_id"),
                                            base::required<&R::store_ref>("store_ref"),
                                            base::defaulted<&R::endpoint_url>("endpoint_url"),
                                            base::defaulted<&R::bearer_token>("bearer_token"),
                                            base::defaulted<&R::allowed_families>("allowed_families"),
                                        });
  return spec;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKind = "hosted_transactional";
constexpr std::string_view kStoreRef = "zelk:hosted-effect-state";
// Shared by the loader and open(), which both refuse an empty list, so the two report it in the
// same words.
constexpr std::string_view kAllowedFamiliesRequired = "allowed_families is required for hosted effect-state transport";

// Used when the URL or the token is absent, or the token is blank. It is a different kind of error
// from an invalid configuration, so callers can tell the two apart.
EffectStateError incomplete_transport() {
  return EffectStateError::hosted_not_supported(
      fmt::format("{} requests {}, but this native runtime did not receive a complete hosted effect-state transport",
                  kHostedBackendVariable, kKind));
}

bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, compare below 0x20 and be taken for a control character.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// An unsigned 16-bit decimal: an optional "+" and digits, as ports and status
// codes are read.
std::expected<uint16_t, std::string> parse_u16(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // One plus sign at most is dropped. "+80" gives 80, a lone "+" leaves no digits and fails, and
  // in "++80" the second sign fails as a digit.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so the value cannot wrap: it is at most 65535 before a step and
    // 655359 after it. "70000" passes as 7000 and is refused at the last zero.
    if (value > 65535) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<uint16_t>(value);
}

// The bearer tokens a configuration text holds, found leniently so that even
// a refused configuration never shows its token.
std::vector<std::string> tokens_in_configuration(std::string_view text) {
  std::vector<std::string> tokens;
  auto content = base::parse_json_content(text);
  if (!content) return tokens;
  if (content->is_object()) {
    // Goes on after a match, so each bearer_token member that the parsed object holds is
    // collected.
    for (const auto& [name, value] : content->as_object()) {
      if (name == "bearer_token" && value.is_string()) tokens.push_back(value.as_string());
    }
  } else if (content->is_array() && content->as_array().size() > 4 && content->as_array()[4].is_string()) {
    // In the array form fields are known by position, and index 4 is the token's place in the
    // record spec.
    tokens.push_back(content->as_array()[4].as_string());
  }
  return tokens;
}

// Masks the given tokens in a message. The views collected here point into `tokens`, which has to
// stay unchanged until the call returns.
std::string redact_tokens(std::string_view text, const std::vector<std::string>& tokens) {
  std::vector<std::string_view> values;
  for (const auto& token : tokens) {
    // A token of white space alone would match the ordinary gaps between words and garble the
    // message.
    if (!is_blank(token)) values.push_back(token);
  }
  return base::redact_values(text, values, process::kRedactedCredential);
}

// Records which step of an exchange failed; wire_error_text() picks the wording by it.
enum class Phase { kConnect, kWrite, kRead };

struct WireError {
  Phase phase;
  std::string detail;
};

// Never negative, because poll() takes a negative timeout as no limit at all. The cap of 60000
// keeps the number within an int: with 90 seconds left the first wait is 60000 ms, and
// wait_ready() comes back for the rest.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Waits until `fd` is ready for `events` or the deadline passes; false then (errno ETIMEDOUT).
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // reports it.
    if (n > 0) return true;
    // A signal only cuts the wait short. The timeout is worked out again from the deadline, so
    // interruptions do not lengthen the total.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A poll that timed out does not prove that the deadline has passed, since the timeout is
    // capped and rounded down to whole milliseconds. If time is left, the loop waits again.
    if (Clock::now() >= deadline) {
      // poll() leaves errno alone on a timeout, yet callers build their error from errno.
      errno = ETIMEDOUT;
      return false;
    }
  }
}

// A literal address is returned as it is, which relies on parse_hosted_endpoint() letting through
// no literal but 127.0.0.1. A name is looked up and only its loopback addresses are kept, so a
// "localhost" mapped elsewhere yields an empty list rather than an outside connection.
std::expected<std::vector<adapters::IpAddress>, std::string> loopback_addresses(const std::string& host) {
  if (auto literal = adapters::parse_ip_text(host)) return std::vector<adapters::IpAddress>{*literal};
  auto found = adapters::system_name_lookup(host);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<adapters::IpAddress> loopback;
  for (const auto& address : *found) {
    if (adapters::is_loopback_ip(address)) loopback.push_back(address);
  }
  return loopback;
}

// A non-blocking socket connected to `address`, or the failure's errno.
std::expected<process::UniqueFd, int> connect_to(const adapters::IpAddress& address, uint16_t port,
                                                 Clock::time_point deadline) {
  // Large enough for either address family, and zeroed so that the fields not set below, such as
  // the IPv6 scope, are 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.is_v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.v6.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, address.v4.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  // Non-blocking, so that connecting, sending and receiving can each wait under a deadline.
  // Close-on-exec keeps the connection out of programs this process starts.
  process::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return fd;
  // EINPROGRESS is the normal answer of a non-blocking connect whose attempt is still running;
  // anything else is a real failure.
  if (errno != EINPROGRESS) return std::unexpected(errno);
  if (!wait_ready(fd.get(), POLLOUT, deadline)) return std::unexpected(errno);
  // Being writable only means that the attempt has ended. SO_ERROR tells how: 0 for a connection,
  // otherwise an errno such as ECONNREFUSED.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(errno);
  if (error != 0) return std::unexpected(error);
  return fd;
}

// Sends `request` on a new connection and reads until the backend closes it.
std::expected<std::string, WireError> round_trip(const HostedEndpoint& endpoint, std::string_view request,
                                                 const HostedExchangeLimits& limits) {
  const auto deadline = Clock::now() + limits.exchange;
  // The connect limit can shorten the overall deadline but never extend it. All addresses share
  // it, so a slow first address leaves less time for the next.
  const auto connect_deadline = std::min(deadline, Clock::now() + limits.connect);
  auto addresses = loopback_addresses(endpoint.host);
  if (!addresses) return std::unexpected(WireError{Phase::kConnect, std::move(addresses.error())});
  // This text stands if there is no address to try. Otherwise each failed attempt replaces it, and
  // the error of the last address is reported.
  std::string last_error = "could not resolve to any addresses";
  process::UniqueFd socket;
  for (const auto& address : *addresses) {
    auto connected = connect_to(address, endpoint.port, connect_deadline);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    last_error = base::os_error_text(connected.error());
  }
  if (!socket.valid()) return std::unexpected(WireError{Phase::kConnect, std::move(last_error)});

  while (!request.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the backend show up as an error here; without it
    // the SIGPIPE signal would by default end the process.
    const ssize_t n = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send() may take only part of the data. If 200 of 300 bytes went out, the view shrinks to
      // the remaining 100 and the loop sends those.
      request.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0) {
      return std::unexpected(WireError{Phase::kWrite, "failed to write whole buffer"});
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(socket.get(), POLLOUT, deadline)) {
        return std::unexpected(WireError{Phase::kWrite, base::os_error_text(errno)});
      }
    } else if (errno != EINTR) {
      return std::unexpected(WireError{Phase::kWrite, base::os_error_text(errno)});
    }
  }

  std::string reply;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      // Checked before appending, so the reply never grows past the limit. A reply of exactly
      // reply_bytes is still accepted.
      if (reply.size() + static_cast<size_t>(n) > limits.reply_bytes) {
        return std::unexpected(WireError{Phase::kRead, fmt::format("response exceeds {} bytes", limits.reply_bytes)});
      }
      reply.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      // The backend's close marks the end of the reply, which is why the request asks for
      // "Connection: close".
      return reply;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(socket.get(), POLLIN, deadline)) {
        return std::unexpected(WireError{Phase::kRead, base::os_error_text(errno)});
      }
    } else if (errno != EINTR) {
      return std::unexpected(WireError{Phase::kRead, base::os_error_text(errno)});
    }
  }
}

std::string wire_error_text(const WireError& e) {
  switch (e.phase) {
    case Phase::kConnect: return fmt::format("failed to connect to hosted effect-state transport: {}", e.detail);
    case Phase::kWrite: return fmt::format("failed to write hosted effect-state request: {}", e.detail);
    case Phase::kRead: return fmt::format("failed to read hosted effect-state response: {}", e.detail);
  }
  return e.detail;
}

// Splits at runs of Unicode white space, as the status line's pieces are found.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    // Decoding moves `i` past a whole code point, so its start is kept to end a piece just before
    // a space that may be several bytes long. "HTTP/1.1 200 OK" gives three pieces, the second
    // being the status code.
    const size_t at = i;
    const bool space = base::is_unicode_white_space(base::decode_utf8(text, i));
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A piece that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

// Has three outcomes: an empty optional when no backend is configured, an error when the
// configuration cannot be used, and otherwise the backend. The form of the URL and the content of
// the token are left to open().
EffectStateResult<std::optional<HostedEffectStateBackend>> load_hosted_effect_state_backend(
    const base::Environment& environment) {
  auto text = environment.get(kHostedBackendVariable);
  // An unset or blank variable means that no hosted backend is wanted, which is not an error.
  if (!text || is_blank(*text)) return std::optional<HostedEffectStateBackend>();
  auto backend = base::read_json_text<HostedEffectStateBackend>(*text);
  if (!backend) {
    // The reader's message may quote the configuration, so tokens found in the same text are
    // masked before the message leaves.
    return std::unexpected(EffectStateError::hosted_config_invalid(
        redact_tokens(backend.error().to_string(), tokens_in_configuration(*text))));
  }
  if (backend->kind != kKind) {
    return std::unexpected(EffectStateError::hosted_config_invalid(fmt::format("unsupported backend kind {}", backend->kind)));
  }
  if (backend->store_ref != kStoreRef) {
    return std::unexpected(
        EffectStateError::hosted_config_invalid(fmt::format("unsupported store_ref {}", backend->store_ref)));
  }
  if (is_blank(backend->tenant_id)) return std::unexpected(EffectStateError::hosted_config_invalid("tenant_id is required"));
  if (!backend->endpoint_url || !backend->bearer_token) return std::unexpected(incomplete_transport());
  if (backend->allowed_families.empty()) {
    return std::unexpected(EffectStateError::hosted_config_invalid(std::string(kAllowedFamiliesRequired)));
  }
  return std::optional<HostedEffectStateBackend>(std::move(*backend));
}

// Both conditions must hold: the name is well formed and it is listed. A name such as "a/b" is
// refused even if the list contains it.
EffectStateResult<void> check_hosted_effect_state_family(const std::vector<std::string>& allowed_families,
                                                         std::string_view family) {
  // The name goes into the request path without escaping, so nothing that could change the path or
  // the request line is let through.
  const bool well_formed = !family.empty() && std::all_of(family.begin(), family.end(), [](char c) {
    return base::is_ascii_alnum(c) || c == '_' || c == '-';
  });
  if (!well_formed) {
    return std::unexpected(
        EffectStateError::hosted_config_invalid(fmt::format("invalid hosted effect-state family {}", family)));
  }
  if (std::find(allowed_families.begin(), allowed_families.end(), family) == allowed_families.end()) {
    return std::unexpected(
        EffectStateError::hosted_config_invalid(fmt::format("hosted effect-state family {} is not allowed", family)));
  }
  return {};
}

EffectStateResult<HostedEndpoint> parse_hosted_endpoint(std::string_view endpoint_url) {
  constexpr std::string_view kScheme = "http://";
  if (!endpoint_url.starts_with(kScheme)) {
    return std::unexpected(EffectStateError::hosted_config_invalid("hosted effect-state endpoint must use http:// loopback"));
  }
  std::string_view rest = endpoint_url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr() then takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path_text = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(
        EffectStateError::hosted_config_invalid("hosted effect-state endpoint must include a loopback port"));
  }
  HostedEndpoint endpoint;
  endpoint.host = std::string(authority.substr(0, colon));
  if (endpoint.host != "127.0.0.1" && endpoint.host != "localhost") {
    return std::unexpected(EffectStateError::hosted_config_invalid("hosted effect-state endpoint must be loopback"));
  }
  auto port = parse_u16(authority.substr(colon + 1));
  if (!port) {
    return std::unexpected(
        EffectStateError::hosted_config_invalid(fmt::format("hosted effect-state endpoint port is invalid: {}", port.error())));
  }
  endpoint.port = *port;
  endpoint.base_path = "/" + std::string(path_text);
  while (endpoint.base_path.size() > 1 && endpoint.base_path.back() == '/') endpoint.base_path.pop_back();
  // The path goes into the request line as written: a space or a control
  // character there would end the line or start a header of its own.
  if (has_control_character(endpoint.base_path) || endpoint.base_path.find(' ') != std::string::npos) {
    return std::unexpected(EffectStateError::hosted_config_invalid(
        "hosted effect-state endpoint path must not contain spaces or control characters"));
  }
  return endpoint;
}

// Repeats the checks on URL, token and families, so it does not depend on the backend having come
// from the loader. One failed fetch fails the whole call, hence a store that is handed out has a
// state and version for every allowed family.
EffectStateResult<std::unique_ptr<HostedEffectStateStore>> HostedEffectStateStore::open(
    HostedEffectStateBackend backend, HostedExchangeLimits limits) {
  if (!backend.endpoint_url) return std::unexpected(incomplete_transport());
  auto endpoint = parse_hosted_endpoint(*backend.endpoint_url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (!backend.bearer_token || is_blank(*backend.bearer_token)) return std::unexpected(incomplete_transport());
  // The token goes into a header line as written; a line break there would end it.
  if (has_control_character(*backend.bearer_token)) {
    return std::unexpected(
        EffectStateError::hosted_config_invalid("hosted effect-state bearer_token must not contain control characters"));
  }
  if (backend.allowed_families.empty()) {
    return std::unexpected(EffectStateError::hosted_config_invalid(std::string(kAllowedFamiliesRequired)));
  }
  std::unique_ptr<HostedEffectStateStore> store(
      new HostedEffectStateStore(std::move(backend), std::move(*endpoint), limits));
  // Sends one GET after another, so the time taken grows with the number of families, and the
  // exchange limit applies to each of them separately.
  for (const std::string& family : store->backend_.allowed_families) {
    auto reply = store->exchange("GET", family, std::nullopt);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status != 200) {
      return std::unexpected(store->transport_failed(fmt::format("unexpected hosted effect-state status {}", reply->status)));
    }
    // State and version are stored as a pair: the next commit sends this version as the one its
    // change is based on.
    store->cache_.insert_or_assign(family, std::move(reply->response.state));
    store->versions_.insert_or_assign(family, reply->response.version);
  }
  return store;
}

// Transport messages can carry text that came from the backend, which may echo the request's
// header. Building the errors here keeps the configured token out of them.
EffectStateError HostedEffectStateStore::transport_failed(std::string message) const {
  std::vector<std::string> tokens;
  if (backend_.bearer_token) tokens.push_back(*backend_.bearer_token);
  return EffectStateError::hosted_transport_failed(redact_tokens(message, tokens));
}

// Sends one request and reads the reply into a status and a family state. It does not judge the
// status; that is left to the callers, since 409 is a useful answer to a commit but not to a
// fetch.
EffectStateResult<HostedEffectStateStore::Reply> HostedEffectStateStore::exchange(
    std::string_view method, std::string_view family, std::optional<std::string_view> body) const {
  // Comes before any network use, because the family name becomes part of the request line.
  if (auto allowed = check_hosted_effect_state_family(backend_.allowed_families, family); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  if (!backend_.bearer_token) return std::unexpected(incomplete_transport());
  const std::string_view content = body.value_or(std::string_view());
  // Content-Length counts bytes, as HTTP requires, and is 0 for a GET without a body. The empty
  // line after the headers separates them from the body.
  const std::string request = fmt::format(
      "{} {}/families/{} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, endpoint_.base_path, family, endpoint_.host, *backend_.bearer_token, content.size(), content);

  auto raw = round_trip(endpoint_, request, limits_);
  if (!raw) return std::unexpected(transport_failed(wire_error_text(raw.error())));
  // Checked before the text is taken apart, because splitting the status line decodes it as UTF-8.
  if (!base::is_valid_utf8(*raw)) {
    const std::string not_utf8 = base::InputError{.kind = base::InputError::Kind::kNotUtf8}.message();
    return std::unexpected(transport_failed(wire_error_text({Phase::kRead, not_utf8})));
  }
  const size_t head_end = raw->find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return std::unexpected(transport_failed("hosted effect-state response is missing an HTTP body"));
  }
  std::string_view head = std::string_view(*raw).substr(0, head_end);
  // With no header after the status line there is no line feed in the head, and the whole head is
  // the status line.
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  const auto pieces = split_white_space(status_line);
  if (pieces.size() < 2) return std::unexpected(transport_failed("hosted effect-state response is missing a status code"));
  auto status = parse_u16(pieces[1]);
  if (!status) {
    return std::unexpected(transport_failed(fmt::format("hosted effect-state status code is invalid: {}", status.error())));
  }
  // The 4 skips the empty line's own "\r\n\r\n". White space around the JSON is dropped, so a body
  // of blanks counts as missing.
  const std::string_view reply_body = base::trim_unicode(std::string_view(*raw).substr(head_end + 4));
  // Holds for every status: a 409 too must carry a body, as its state is what the next attempt
  // starts from.
  if (reply_body.empty()) {
    return std::unexpected(transport_failed(fmt::format("hosted effect-state status {} returned no response body", *status)));
  }
  auto response = read_hosted_family_response(reply_body);
  if (!response) {
    return std::unexpected(
        transport_failed(fmt::format("hosted effect-state response JSON is invalid: {}", response.error().to_string())));
  }
  return Reply{*status, std::move(*response)};
}

// Sends the state along with the version it was derived from. Both 200 and 409 count as answers
// and bring back a state and version; `committed` tells them apart, and any other status is an
// error.
EffectStateResult<HostedEffectStateStore::Commit> HostedEffectStateStore::commit(std::string_view family,
                                                                                 uint64_t expected_version,
                                                                                 const EffectFamilyState& state) const {
  auto body = write_hosted_commit_body(expected_version, state);
  if (!body) {
    return std::unexpected(transport_failed(fmt::format("failed to serialize hosted effect-state commit: {}", body.error())));
  }
  auto reply = exchange("PUT", family, *body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200 && reply->status != 409) {
    return std::unexpected(transport_failed(fmt::format("unexpected hosted effect-state status {}", reply->status)));
  }
  return Commit{reply->status == 200, std::move(reply->response)};
}

// Applies `change` and commits it, starting over when another writer was first. Say the cache is
// at version 3 and the backend answers 409 with version 5: the cache takes over that state,
// `change` runs again on it, and the next PUT expects 5. So `change` may run several times and
// must work from the state it is given.
EffectStateResult<void> HostedEffectStateStore::update_family_state(std::string_view family,
                                                                    const FamilyStateChange& change) {
  // Must come before the cache is used, since cache_[name] would add an empty entry for a family
  // that is not allowed.
  if (auto allowed = check_hosted_effect_state_family(backend_.allowed_families, family); !allowed) return allowed;
  const std::string name(family);
  for (int attempt = 0; attempt < kHostedCommitAttempts; ++attempt) {
    // A copy, so that a change that fails midway, or a commit that gets no usable answer, leaves
    // the cached state as it was.
    EffectFamilyState working = cache_[name];
    if (auto changed = change(working); !changed) return changed;
    auto committed = commit(family, versions_[name], working);
    if (!committed) return std::unexpected(std::move(committed.error()));
    // Done for both answers: after 200 this is the state the backend returned for the commit,
    // after 409 the one to retry on.
    cache_.insert_or_assign(name, std::move(committed->reply.state));
    versions_.insert_or_assign(name, committed->reply.version);
    if (committed->committed) return {};
  }
  // Reached when every attempt met a newer version. The change is not stored, but the cache keeps
  // the latest state received.
  return std::unexpected(transport_failed(fmt::format("hosted effect-state commit for family {} stayed stale after {} retries",
                                                      family, kHostedCommitAttempts)));
}

// Reads the cache only and sends no request, so changes by other writers show up only after an
// update here. It gives null for a family without an entry. The pointer leads into the cache, so
// copy whatever must outlast the next update of that family.
const EffectFamilyState* HostedEffectStateStore::cached_family_state(std::string_view family) const {
  auto it = cache_.find(std::string(family));
  return it == cache_.end() ? nullptr : &it->second;
}

}  // namespace zelk::effects
