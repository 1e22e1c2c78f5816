/*
 * Parses absolute URLs along the lines of the WHATWG URL standard and writes them back in normal
 * form. `parse_absolute_url` cleans the input with `prepare_input` and feeds it to `Parser`, a
 * state machine that reads one code point at a time and fills a `ParsedUrl`. Host text goes
 * through `parse_host`, which tells IPv6, opaque, IPv4 and domain hosts apart, so different
 * spellings of one address end up the same. The `ParsedUrl` methods join the stored parts, which
 * are already encoded. The percent coding at the end also serves callers directly.
 */
#include "zelk/adapters/http_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "zelk/adapters/http_idna.h"
#include "zelk/adapters/http_text.h"
#include "zelk/base/unicode.h"

namespace zelk::adapters {
namespace {

// Stands for the end of input. It lies above the highest code point, 0x10FFFF, so no character can
// be mistaken for it, but it must be tested before anything is appended.
constexpr char32_t kEnd = 0xFFFFFFFF;

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f' and gives 15. The argument must
  // already have passed `is_hex`.
  return static_cast<int>((c | 0x20) - 'a' + 10);
}

struct SpecialScheme {
  std::string_view name;
  uint16_t default_port;  // 0: none
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", 0}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Expects a lower-case name. The result points into the static table, so it stays valid; null
// means the scheme is not special.
const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

// Which characters are percent-encoded in which part of a URL. `kPath` includes `kQuery`,
// `kUserinfo` includes `kPath`, and `kForm` includes `kComponent`. "%" belongs to `kComponent` and
// `kForm` only: the parser leaves existing escapes as they are, whereas encoding "%41" as a
// component gives "%2541".
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent, kForm };

bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls, DEL and everything beyond ASCII are encoded in each set, so the cases below deal
  // with printable ASCII alone.
  if (c < 0x20 || c > 0x7E) return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  const bool component = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                         (c >= '[' && c <= '^') || c == '|' || (c >= '$' && c <= '&') || c == '+' || c == ',';
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return query;
    case EncodeSet::kSpecialQuery:
      return query || c == '\'';
    case EncodeSet::kPath:
      return path;
    case EncodeSet::kUserinfo:
      return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::kComponent:
      return component;
    case EncodeSet::kForm:
      return component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

// A character to be encoded is written as its UTF-8 bytes, one escape per byte: U+00E9 becomes
// "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  base::append_utf8(bytes, c);
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "%{:02X}", b);
}

// Encodes byte by byte: every byte of a multi-byte UTF-8 sequence is above
// 0x7E and so encoded, which is what encoding its code point gives.
std::string encode_bytes(std::string_view text, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    // Must come before the set test, because a space is in the component and form sets and would
    // otherwise become "%20".
    if (space_as_plus && b == ' ') {
      out += '+';
    } else if (!in_encode_set(b, set)) {
      out += static_cast<char>(b);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", b);
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) base::append_utf8(out, c);
  return out;
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  // The domain has been percent-decoded once by now, so a "%" still present is either a broken
  // escape or one that was encoded twice, and is refused.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Two code points: an ASCII letter then ":" or (unless normalised) "|".
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The WHATWG IPv4 number parser: decimal, "0x" hexadecimal or "0" octal.
// Values beyond 2^32 are clamped, which keeps them too large for every use.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    // After the prefix is removed an empty rest is accepted, so "0x" alone is 0. In the octal
    // branch "010" is 8, and "08" fails on its second digit.
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char ch : part) {
    const char32_t c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && static_cast<int>(c - '0') < radix) {
      digit = static_cast<int>(c - '0');
    } else {
      return std::nullopt;
    }
    // Clamping at every digit also keeps the product within 64 bits, however long the number is.
    value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 33);
  }
  return value;
}

// Gives one part more than there are dots, so the result is never empty and callers may use
// `back()` freely. An empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<Ipv4Address> parse_ipv4_host(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // From here on there are one to four numbers, which keeps the shifts below between 0 and 32
  // bits.
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const size_t n = numbers.size();
  // The last number fills all the bytes the others leave, 5 - n of them. With two parts it may go
  // up to 2^24 - 1, with four up to 255.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  uint64_t value = numbers.back();
  // For "0x7f.1" the numbers are 127 and 1: 127 shifted by 24 bits plus 1 is 127.0.0.1. A lone "0"
  // is 0.0.0.0.
  for (size_t i = 0; i + 1 < n; ++i) value += numbers[i] << (8 * (3 - i));
  Ipv4Address out;
  for (int i = 0; i < 4; ++i) out.bytes[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces, filled from the left. `compress`
// remembers the index of the piece after "::"; the pieces read from there on are moved to the
// right end once their number is known.
std::optional<Ipv6Address> parse_ipv6_host(std::u32string_view input) {
  std::array<uint16_t, 8> pieces{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < input.size() ? input[i] : kEnd; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" takes up one zero piece itself, so `piece` advances with it and the gap always stands
    // for at least one piece.
    compress = ++piece;
  }
  while (at(p) != kEnd) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is refused, since the length of the two gaps could not be told.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address, so they are read again as decimal. Such an address fills two pieces, hence the
      // limit of 6 below.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEnd) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        pieces[piece] = static_cast<uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:2:", promises a piece that does not follow.
      if (at(p) == kEnd) return std::nullopt;
    } else if (at(p) != kEnd) {
      return std::nullopt;
    }
    pieces[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // For "1::2:3" the pieces are 1, 0, 2, 3 with `compress` 2 and `piece` 4, so two swaps are
    // due: index 3 goes to 7 and index 2 to 6. The zeros swapped back fill the gap, giving
    // 1:0:0:0:0:0:2:3.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces have to be written out.
    return std::nullopt;
  }
  Ipv6Address out;
  for (int i = 0; i < 8; ++i) {
    out.bytes[2 * i] = static_cast<uint8_t>(pieces[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<uint8_t>(pieces[i]);
  }
  return out;
}

// UTS #46 ToASCII without strictness, label by label: ASCII labels are
// lower-cased, the others (and "xn--" labels, which must decode) go to libidn2.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string dotted;
  for (size_t i = 0; i < domain.size();) {
    const char32_t c = base::decode_utf8(domain, i);
    // The ideographic and fullwidth full stops separate labels too.
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      dotted += '.';
    } else {
      base::append_utf8(dotted, c);
    }
  }
  std::string out;
  bool first = true;
  for (std::string_view label : split_dots(dotted)) {
    if (!first) out += '.';
    first = false;
    const bool ascii = std::all_of(label.begin(), label.end(), [](char ch) { return (ch & 0x80) == 0; });
    std::string lowered = ascii_lower(label);
    // An empty label takes this way too, so the dot at the end of "localhost." survives.
    if (ascii && !lowered.starts_with("xn--")) {
      out += lowered;
      continue;
    }
    // libidn2 would read a label with a forbidden ASCII character on its own
    // terms; such a host can only end in this refusal.
    if (!ascii && std::any_of(label.begin(), label.end(), [](char ch) {
          return (ch & 0x80) == 0 && is_forbidden_domain_code_point(static_cast<unsigned char>(ch));
        })) {
      return std::unexpected(UrlError::kInvalidDomainCharacter);
    }
    auto converted = idna_label_to_ascii(ascii ? std::string_view(lowered) : label);
    if (!converted) return std::unexpected(UrlError::kInvalidInternationalDomainName);
    out += ascii_lower(*converted);
  }
  return out;
}

// Brackets mean IPv6 whatever the scheme. After that, `is_opaque` hosts (of schemes that are not
// special) are merely checked and encoded, while the others become an IPv4 address or an ASCII
// domain. The stored text is the normal form, with the brackets for IPv6.
std::expected<UrlHost, UrlError> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::kInvalidIpv6Address);
    auto address = parse_ipv6_host(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(UrlError::kInvalidIpv6Address);
    const IpAddress ip = IpAddress::from(*address);
    return UrlHost{.kind = UrlHostKind::kIpv6, .text = "[" + format_ip(ip) + "]", .address = ip};
  }
  if (is_opaque) {
    std::string text;
    for (char32_t c : input) {
      // An opaque host is neither decoded nor lower-cased; an escape such as "%41" stays in the
      // text.
      if (is_forbidden_host_code_point(c)) return std::unexpected(UrlError::kInvalidDomainCharacter);
      append_encoded(text, c, EncodeSet::kC0Control);
    }
    return UrlHost{.kind = text.empty() ? UrlHostKind::kEmpty : UrlHostKind::kOpaque, .text = text};
  }
  // Escapes are decoded first, so "ex%61mple.com" is the host "example.com". The decoded bytes
  // need not be valid UTF-8, hence the lossy step.
  const std::string domain = base::utf8_lossy(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ascii->empty()) return std::unexpected(UrlError::kEmptyHost);
  // Tested on the converted name, so that a character hidden in an escape is caught as well:
  // "a%2Fb" has become "a/b" and is refused.
  for (char ch : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return std::unexpected(UrlError::kInvalidDomainCharacter);
    }
  }
  // Once the last label is a number there is no way back to a domain: the host is a valid IPv4
  // address or an error.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4_host(*ascii);
    if (!address) return std::unexpected(UrlError::kInvalidIpv4Address);
    const IpAddress ip = IpAddress::from(*address);
    return UrlHost{.kind = UrlHostKind::kIpv4, .text = format_ip(ip), .address = ip};
  }
  return UrlHost{.kind = UrlHostKind::kDomain, .text = std::move(*ascii)};
}

// The path buffer keeps "%2e" undecoded, so the encoded dots have to be recognised next to the
// plain ones.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// Special schemes other than file go from the scheme through the two slash states to the
// authority. File URLs have their own three states, and the rest choose between authority, path
// and opaque path. The authority is scanned first for user-info and then read again as host and
// port.
enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Parses one input, once: `run` moves the result out. `p_` is the index of the code point in hand,
// and `handle` may move it to skip or repeat input. `buffer_` is emptied whenever the part it
// collects is complete, so the next state starts with an empty one.
class Parser {
 public:
  explicit Parser(std::u32string input) : input_(std::move(input)) {}

  // A state that steps back at the end of input runs again, in its new
  // state, on the end.
  std::expected<ParsedUrl, UrlError> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    // `p_` advances after each step, so a state that calls `back()` has the same code point read
    // again in the new state. The loop ends only when a step leaves `p_` at the end of the input.
    for (;; ++p_) {
      auto step = handle(p_ < size ? input_[p_] : kEnd);
      if (!step) return std::unexpected(step.error());
      if (p_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  bool special() const { return special_scheme(url_.scheme) != nullptr; }
  // Looks at the code point after the one in hand, without moving.
  bool remaining_starts_with(char32_t c) const {
    return p_ + 1 < static_cast<std::ptrdiff_t>(input_.size()) && input_[p_ + 1] == c;
  }
  void back() { --p_; }

  // Moves to `taken` past `c` when `take` holds, else to `otherwise` with `c`
  // left to be read again there.
  void take_or_reread(bool take, State taken, State otherwise) {
    state_ = take ? taken : otherwise;
    if (!take) back();
  }

  // "?" starts the query and "#" the fragment; false for any other `c`.
  bool start_query_or_fragment(char32_t c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else {
      return false;
    }
    return true;
  }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && is_windows_drive_letter(url_.path[0], true)) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  std::expected<void, UrlError> handle(char32_t c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer_ += static_cast<char32_t>(c | 0x20);
          state_ = State::kScheme;
          return {};
        }
        return std::unexpected(UrlError::kRelativeUrlWithoutBase);
      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += is_alpha(c) ? static_cast<char32_t>(c | 0x20) : c;
          return {};
        }
        // Text without a scheme ends here: "example.com/path" runs through as possible scheme
        // characters until the "/". The end of input takes the same way.
        if (c != ':') return std::unexpected(UrlError::kRelativeUrlWithoutBase);
        url_.scheme = to_utf8(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
          state_ = State::kFile;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::kPathOrAuthority;
          ++p_;
        } else {
          // What follows is kept as one string in `path[0]`, without segments, as in "mailto:a@b".
          // "localhost:8080" is also read this way, with "localhost" as its scheme.
          url_.opaque_path = true;
          url_.path.emplace_back();
          state_ = State::kOpaquePath;
        }
        return {};
      case State::kSpecialAuthoritySlashes: {
        const bool slashes = c == '/' && remaining_starts_with('/');
        take_or_reread(slashes, State::kSpecialAuthorityIgnoreSlashes, State::kSpecialAuthorityIgnoreSlashes);
        if (slashes) ++p_;
        return {};
      }
      case State::kSpecialAuthorityIgnoreSlashes:
        take_or_reread(c == '/' || c == '\\', State::kSpecialAuthorityIgnoreSlashes, State::kAuthority);
        return {};
      case State::kPathOrAuthority:
        take_or_reread(c == '/', State::kAuthority, State::kPath);
        return {};
      case State::kAuthority:
        return authority(c);
      case State::kHost:
        return host(c);
      case State::kPort:
        return port(c);
      case State::kFile:
        url_.host = UrlHost{};
        take_or_reread(c == '/' || c == '\\', State::kFileSlash, State::kPath);
        return {};
      case State::kFileSlash:
        take_or_reread(c == '/' || c == '\\', State::kFileHost, State::kPath);
        return {};
      case State::kFileHost:
        return file_host(c);
      case State::kPathStart:
        if (special()) {
          take_or_reread(c == '/' || c == '\\', State::kPath, State::kPath);
        } else if (!start_query_or_fragment(c) && c != kEnd) {
          take_or_reread(c == '/', State::kPath, State::kPath);
        }
        return {};
      case State::kPath:
        path(c);
        return {};
      case State::kOpaquePath:
        if (!start_query_or_fragment(c) && c != kEnd) append_encoded(url_.path.back(), c, EncodeSet::kC0Control);
        return {};
      case State::kQuery:
        if (c == '#') {
          url_.fragment.emplace();
          state_ = State::kFragment;
        } else if (c != kEnd) {
          append_encoded(*url_.query, c, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        return {};
      case State::kFragment:
        if (c != kEnd) append_encoded(*url_.fragment, c, EncodeSet::kFragment);
        return {};
    }
    return {};
  }

  // Collects text without knowing yet whether it is user-info or host. An "@" shows that it was
  // user-info; the end of the authority shows that it was the host and port, which are then read
  // again from their first character.
  std::expected<void, UrlError> authority(char32_t c) {
    if (c == '@') {
      // An earlier "@" was part of the user-info after all. For "a@b@h" the first "@" stores "a",
      // the second appends "%40b", and the user name is "a%40b".
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      for (char32_t b : buffer_) {
        // The first colon separates the password and is dropped. Later ones belong to it and are
        // encoded: "u:p:q@h" gives the password "p%3Aq".
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, b, EncodeSet::kUserinfo);
      }
      buffer_.clear();
      return {};
    }
    if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) return std::unexpected(UrlError::kEmptyHost);
      // Goes back to just before the first buffered code point; the loop's own step then lands on
      // it. This relies on `buffer_` holding exactly the code points read since the start or the
      // last "@".
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
      return {};
    }
    buffer_ += c;
    return {};
  }

  std::expected<void, UrlError> host(char32_t c) {
    // Inside brackets a colon belongs to an IPv6 address and does not start the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return std::unexpected(UrlError::kEmptyHost);
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return std::unexpected(parsed.error());
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::kPort;
      return {};
    }
    if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      back();
      if (special() && buffer_.empty()) return std::unexpected(UrlError::kEmptyHost);
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return std::unexpected(parsed.error());
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::kPathStart;
      return {};
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += c;
    return {};
  }

  std::expected<void, UrlError> port(char32_t c) {
    if (is_digit(c)) {
      buffer_ += c;
      return {};
    }
    if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (!buffer_.empty()) {
        uint32_t value = 0;
        for (char32_t d : buffer_) {
          value = value * 10 + static_cast<uint32_t>(d - '0');
          // Tested at each digit, so `value` never exceeds 655359 and cannot wrap, however many
          // digits follow.
          if (value > 65535) return std::unexpected(UrlError::kInvalidPort);
        }
        const SpecialScheme* s = special_scheme(url_.scheme);
        if (s != nullptr && s->default_port != 0 && value == s->default_port) {
          url_.port.reset();
        } else {
          url_.port = static_cast<uint16_t>(value);
        }
        buffer_.clear();
      }
      state_ = State::kPathStart;
      back();
      return {};
    }
    return std::unexpected(UrlError::kInvalidPort);
  }

  std::expected<void, UrlError> file_host(char32_t c) {
    if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
      back();
      const std::string text = to_utf8(buffer_);
      if (is_windows_drive_letter(text, false)) {
        path_buffer_ = text;
        buffer_.clear();
        state_ = State::kPath;
      } else if (buffer_.empty()) {
        url_.host = UrlHost{};
        state_ = State::kPathStart;
      } else {
        auto parsed = parse_host(buffer_, false);
        if (!parsed) return std::unexpected(parsed.error());
        if (parsed->text == "localhost") parsed = UrlHost{};
        url_.host = std::move(*parsed);
        buffer_.clear();
        state_ = State::kPathStart;
      }
      return {};
    }
    buffer_ += c;
    return {};
  }

  // Collects one segment, already encoded, and stores it at a slash, "?", "#" or the end.
  // Backslashes separate segments in special schemes.
  void path(char32_t c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (c == kEnd || slash || c == '?' || c == '#') {
      if (is_double_dot(path_buffer_)) {
        shorten_path();
        // Dots at the end of the path leave a trailing slash, which is an empty last segment:
        // "/a/b/.." gives "a" and "", written "/a/". With a slash behind them the next segment
        // follows anyway, so nothing is added.
        if (!slash) url_.path.emplace_back();
      } else if (is_single_dot(path_buffer_) && !slash) {
        url_.path.emplace_back();
      } else if (!is_single_dot(path_buffer_)) {
        // Only the first segment of a file path can be a drive letter; "C|" is written as "C:".
        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(path_buffer_, false)) {
          path_buffer_[1] = ':';
        }
        url_.path.push_back(path_buffer_);
      }
      path_buffer_.clear();
      start_query_or_fragment(c);
      return;
    }
    append_encoded(path_buffer_, c, EncodeSet::kPath);
  }

  std::u32string input_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::kSchemeStart;
  // Raw code points, not encoded text, because `authority` uses its length to step back in the
  // input.
  std::u32string buffer_;
  std::string path_buffer_;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  ParsedUrl url_;
};

// Leading and trailing C0 controls and spaces go, and so do tabs and line
// breaks anywhere; the rest is read as UTF-8 with ill-formed bytes replaced.
std::u32string prepare_input(std::string_view input) {
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  const std::string_view trimmed = input.substr(begin, end - begin);
  std::u32string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    // `decode_utf8` moves `i` past the sequence it read, which is why the loop header has no step.
    const char32_t c = base::decode_utf8(trimmed, i);
    // A URL broken across lines is joined again. Spaces inside it stay and are refused if they
    // fall into the host.
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::kEmptyHost:
      return "empty host";
    case UrlError::kInvalidInternationalDomainName:
      return "invalid international domain name";
    case UrlError::kInvalidPort:
      return "invalid port number";
    case UrlError::kInvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::kInvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::kInvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::kRelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::kTooLong:
      return "URLs more than 4 GB are not supported";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

bool ParsedUrl::is_special() const { return special_scheme(scheme) != nullptr; }

uint16_t ParsedUrl::port_or_default() const {
  if (port) return *port;
  const SpecialScheme* s = special_scheme(scheme);
  // 0 means that no port is known, which is also the result for "file".
  return s != nullptr ? s->default_port : 0;
}

std::string ParsedUrl::serialized_path() const {
  // An opaque path gets no leading slash. Otherwise each segment brings its own, so no segments
  // give an empty text and a single empty one gives "/".
  if (opaque_path) return path.empty() ? std::string() : path.front();
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// Joins the complete URL, credentials included, so the result should not go into messages;
// `display_url` is the form for those.
std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->text;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    out += "/.";
  }
  out += serialized_path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Leaves out user-info, query and fragment, where secrets tend to be. The transport puts this form
// in its errors.
std::string ParsedUrl::display_url() const {
  std::string out = scheme + "://" + (host ? host->text : std::string());
  if (port) out += fmt::format(":{}", *port);
  return out + serialized_path();
}

// What the transport requests: the query is needed, the fragment is not sent, and credentials go
// into a header instead.
std::string ParsedUrl::request_url() const {
  std::string out = display_url();
  if (query) out += "?" + *query;
  return out;
}

std::expected<ParsedUrl, UrlError> parse_absolute_url(std::string_view input) {
  // Checked before `prepare_input` makes its copy, which takes four bytes for each code point.
  if (input.size() > std::numeric_limits<uint32_t>::max()) return std::unexpected(UrlError::kTooLong);
  return Parser(prepare_input(input)).run();
}

// Decodes in one pass, so "%2541" gives "%41" and no more. A "%" without two hexadecimal digits
// after it is copied as it stands. The result is bytes: it may hold zeros or ill-formed UTF-8, so
// callers that need text must check it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// For one part of a URL, with "/" and "%" encoded too: "a b/c" gives "a%20b%2Fc".
std::string percent_encode_component(std::string_view text) { return encode_bytes(text, EncodeSet::kComponent, false); }

// For form bodies and query fields: a space becomes "+" and a literal "+" becomes "%2B", so "a
// b+c" gives "a+b%2Bc".
std::string form_urlencode(std::string_view text) { return encode_bytes(text, EncodeSet::kForm, true); }

}  // namespace zelk::adapters
