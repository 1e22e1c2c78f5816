#include "zelk/adapters/http_message.h"

#include <cstring>
#include <limits>

#include "zelk/adapters/http_text.h"
#include "zelk/base/unicode.h"

namespace zelk::adapters {
namespace {

constexpr size_t kHeaderNameLimit = 65536;

bool is_token_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_refused_value_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

std::string_view without_line_break(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

RuntimeHttpError bad_content_length(std::string_view why) {
  return RuntimeHttpError::invalid_output("invalid Content-Length header: " + std::string(why));
}

// The status code of a status line "HTTP/x.y NNN ...", or 0.
uint16_t status_of(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  uint16_t status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = static_cast<uint16_t>(status * 10 + (line[i] - '0'));
  }
  return status;
}

}  // namespace

std::expected<HeaderField, RuntimeHttpError> check_request_header(std::string_view name, std::string_view value) {
  const std::string_view trimmed = base::trim_unicode(name);
  bool token = !trimmed.empty();
  for (unsigned char c : trimmed) token = token && is_token_byte(c);
  if (!token) {
    return std::unexpected(
        RuntimeHttpError::invalid_header_name(std::string(name), "header names must be HTTP token characters"));
  }
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(
        RuntimeHttpError::invalid_header_value(std::string(name), "header values must not contain line breaks"));
  }
  if (trimmed.size() >= kHeaderNameLimit) {
    return std::unexpected(RuntimeHttpError::invalid_header_name(std::string(name), "invalid HTTP header name"));
  }
  for (unsigned char c : value) {
    if (is_refused_value_byte(c)) {
      return std::unexpected(
          RuntimeHttpError::invalid_header_value(std::string(name), "failed to parse header value"));
    }
  }
  return HeaderField{std::string(trimmed), std::string(value)};
}

std::expected<uint64_t, RuntimeHttpError> parse_content_length(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::unexpected(bad_content_length("failed to convert header to a str"));
  }
  if (value.empty()) return std::unexpected(bad_content_length("cannot parse integer from empty string"));
  std::string_view digits = value;
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  uint64_t number = 0;
  // Digit by digit, as the first fault met decides the text.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(bad_content_length("invalid digit found in string"));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (number > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return std::unexpected(bad_content_length("number too large to fit in target type"));
    }
    number = number * 10 + digit;
  }
  return number;
}

std::expected<void, RuntimeHttpError> ResponseReader::on_header_line(std::string_view raw) {
  const std::string_view line = without_line_break(raw);
  if (line.starts_with("HTTP/")) {
    status_ = status_of(line);
    head_complete_ = false;
    has_transfer_encoding_ = false;
    content_length_.reset();
    expected_.reset();
    return {};
  }
  // Trailer fields after a chunked body come this way too; they are ignored.
  if (head_complete_) return {};
  if (!line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view name = line.substr(0, colon);
    if (ascii_iequals(name, "content-length") && !content_length_) {
      content_length_ = std::string(trim_ows(line.substr(colon + 1)));
    } else if (ascii_iequals(name, "transfer-encoding")) {
      has_transfer_encoding_ = true;
    }
    return {};
  }
  if (status_ >= 100 && status_ < 200) return {};
  head_complete_ = true;
  if (content_length_) {
    auto declared = parse_content_length(*content_length_);
    if (!declared) return std::unexpected(declared.error());
    if (*declared > limit_) return std::unexpected(RuntimeHttpError::response_too_large(limit_));
    if (!has_transfer_encoding_) expected_ = *declared;
  }
  // These statuses carry no body whatever the head declares.
  if (status_ == 204 || status_ == 304) expected_ = 0;
  if (expected_) body_.reserve(*expected_);
  return {};
}

std::expected<void, RuntimeHttpError> ResponseReader::on_body(std::string_view chunk) {
  if (expected_) chunk = chunk.substr(0, *expected_ - body_.size());
  if (chunk.size() > limit_ - body_.size()) {
    body_.clear();
    body_.shrink_to_fit();
    return std::unexpected(RuntimeHttpError::response_too_large(limit_));
  }
  body_.append(chunk);
  return {};
}

std::string ResponseReader::take_body_text() {
  std::string body = std::move(body_);
  body_.clear();
  // Bodies are nearly always valid UTF-8, and mostly ASCII, which is passed
  // over eight bytes at a time; only a damaged tail is rebuilt.
  size_t ascii = 0;
  for (uint64_t word; ascii + 8 <= body.size(); ascii += 8) {
    std::memcpy(&word, body.data() + ascii, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  const size_t valid = ascii + base::utf8_valid_prefix(std::string_view(body).substr(ascii));
  if (valid == body.size()) return body;
  std::string text = body.substr(0, valid);
  text += base::utf8_lossy(std::string_view(body).substr(valid));
  return text;
}

}  // namespace zelk::adapters
