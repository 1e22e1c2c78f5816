// The rules of one HTTP exchange that do not depend on the client library:
// which request header fields may be sent, and how a response head and body
// are read under the size limit. The transport feeds the client's header
// lines and body chunks through `ResponseReader`, so the limit, the
// Content-Length rules and the body's end are decided here, once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/adapters/http_error.h"

namespace zelk::adapters {

// The largest response body accepted, in bytes as received (after the
// transfer framing is removed, before text decoding).
inline constexpr uint64_t kResponseBodyLimitBytes = 1048576;

// Checks one request header pair and answers the field as it is sent: the
// name trimmed of Unicode white space, the value unchanged. Refuses a name
// that is empty or holds a non-token byte, a value with CR or LF, a name of
// 65,536 bytes or more, and a value with another control byte or DEL; errors
// quote the name as given.
struct HeaderField {
  std::string name;
  std::string value;
};
std::expected<HeaderField, RuntimeHttpError> check_request_header(std::string_view name, std::string_view value);

// A Content-Length value (white space around it already removed) as an
// unsigned 64-bit decimal with an optional leading "+"; refusals are
// `InvalidOutput` texts starting "invalid Content-Length header: ".
std::expected<uint64_t, RuntimeHttpError> parse_content_length(std::string_view value);

// Reads one response: header lines as the client delivers them (status line,
// fields, the blank line ending a head; interim 1xx heads are passed over),
// then body chunks. The first Content-Length field, when present and no
// Transfer-Encoding is, both bounds and ends the body; without one the client
// ends it (chunked framing or the connection's close).
class ResponseReader {
 public:
  explicit ResponseReader(uint64_t limit = kResponseBodyLimitBytes) : limit_(limit) {}

  // One header line, with or without its line break. Fails when the final
  // head's Content-Length is unreadable or above the limit.
  std::expected<void, RuntimeHttpError> on_header_line(std::string_view line);
  // One chunk of body bytes. Fails with `ResponseTooLarge` when the bytes so
  // far and the chunk exceed the limit; bytes beyond a declared length are dropped.
  std::expected<void, RuntimeHttpError> on_body(std::string_view chunk);

  // The final (non-1xx) head has ended.
  bool head_complete() const { return head_complete_; }
  // The body's declared length has been read: nothing more belongs to it.
  bool body_complete() const { return expected_ && body_.size() == *expected_; }
  // The declared body length, when the head fixes one.
  std::optional<uint64_t> expected_length() const { return expected_; }
  uint16_t status() const { return status_; }
  // Hands over the body as UTF-8 text, each ill-formed sequence replaced by
  // U+FFFD; the reader holds no body afterwards.
  std::string take_body_text();

 private:
  uint64_t limit_;
  uint16_t status_ = 0;
  bool head_complete_ = false;
  bool has_transfer_encoding_ = false;
  std::optional<std::string> content_length_;
  std::optional<uint64_t> expected_;
  std::string body_;
};

}  // namespace zelk::adapters
