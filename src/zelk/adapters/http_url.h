// Absolute URLs under the WHATWG URL rules, as the HTTP transport reads them:
// the scheme lower-cased, hosts through IDNA, every IPv4 form rewritten as
// dotted decimal, IPv6 compressed in brackets, dot segments removed and the
// path, query and fragment percent-encoded. The transport checks and sends
// what this parser writes, so the guard and the connection see one host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/http_address.h"

namespace zelk::adapters {

// Why a text is no absolute URL.
enum class UrlError {
  kEmptyHost,
  kInvalidInternationalDomainName,
  kInvalidPort,
  kInvalidIpv4Address,
  kInvalidIpv6Address,
  kInvalidDomainCharacter,
  kRelativeUrlWithoutBase,
  kTooLong,
};

// The parser's text for `error`, e.g. "empty host" or "relative URL without a base".
std::string_view url_error_text(UrlError error);

enum class UrlHostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct UrlHost {
  UrlHostKind kind = UrlHostKind::kEmpty;
  std::string text;  // as written in the URL: IPv6 with its brackets
  IpAddress address;  // kIpv4 and kIpv6 only
};

struct ParsedUrl {
  std::string scheme;
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<UrlHost> host;
  std::optional<uint16_t> port;  // absent for the scheme's default port
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; one entry holding the whole path when opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The explicit port, else the scheme's default (80 for http, 443 for https), else 0.
  uint16_t port_or_default() const;
  std::string serialized_path() const;
  // The whole URL as the WHATWG serializer writes it.
  std::string href() const;
  // scheme://host[:port] followed by the path and query: what is requested,
  // without user-info or fragment.
  std::string request_url() const;
  // scheme://host[:port] followed by the path only: the form shown in
  // messages, since queries and user-info may carry secrets or inputs.
  std::string display_url() const;
};

// Parses `input` as an absolute URL without a base.
std::expected<ParsedUrl, UrlError> parse_absolute_url(std::string_view input);

// `text` with the component percent-encode set applied, as encodeURIComponent
// does: ASCII letters, digits and - _ . ! ~ * ' ( ) stay, every other byte of
// the UTF-8 text becomes "%" and two upper-case hex digits.
std::string percent_encode_component(std::string_view text);

// `text` as application/x-www-form-urlencoded writes it: ASCII letters,
// digits and * - . _ stay, a space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

// Percent-decodes `text`; "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace zelk::adapters
