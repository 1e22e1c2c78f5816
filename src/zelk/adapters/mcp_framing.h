// The one MCP message framing, for the client of tool servers and for the
// `mcp serve` server alike. Two framings arrive on a stream: a message whose
// first non-blank byte is "{" is one line of JSON (newline-delimited), anything
// else is a Content-Length header block, a blank line and that many bytes of
// JSON. The reader takes bytes as they come and hands back whole messages; it
// does no I/O, so each side drives it from its own loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {

// The largest message a tool server may send the client, and a client may
// send `mcp serve`.
inline constexpr std::size_t kMcpClientMessageLimit = 1048576;
inline constexpr std::size_t kMcpServerMessageLimit = 4194304;

enum class McpFraming { kContentLength, kNewlineDelimited };

// Why a stream of messages cannot go on.
class McpFramingError {
 public:
  enum class Kind { kExceededSizeLimit, kMissingContentLength, kHeaderNotUtf8, kInvalidJson };

  static McpFramingError exceeded_size_limit() { return McpFramingError(Kind::kExceededSizeLimit, {}); }
  static McpFramingError missing_content_length() { return McpFramingError(Kind::kMissingContentLength, {}); }
  // `offset`: the first byte of the header block that is not UTF-8.
  static McpFramingError header_not_utf8(std::size_t offset);
  // `reader_text`: the JSON reader's refusal with its position.
  static McpFramingError invalid_json(std::string reader_text) {
    return McpFramingError(Kind::kInvalidJson, std::move(reader_text));
  }

  Kind kind() const { return kind_; }
  // "MCP message exceeded size limit.", "MCP message missing Content-Length.",
  // the UTF-8 refusal, or the JSON reader's text.
  std::string message() const;

 private:
  McpFramingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct McpMessage {
  base::JsonValue value;
  McpFraming framing;  // how it arrived, so an answer can go back the same way
};

// The declared body length of a Content-Length header block: the first line
// whose name (trimmed, any ASCII case) is Content-Length and whose trimmed
// value is an optional "+" and decimal digits fitting 64 bits. Lines end at LF
// with an optional CR before it; other lines are ignored. Nothing when no line
// qualifies.
std::optional<uint64_t> find_content_length_header(std::string_view header);

// `json` (compact, one line) framed: "Content-Length: N\r\n\r\n" before it, or
// a line feed after it.
std::string frame_mcp_json(std::string_view json, McpFraming framing);
// `message` as compact JSON, framed; fails only on a non-finite number.
base::WriteResult<std::string> encode_mcp_message(const base::JsonValue& message, McpFraming framing);

// Turns the bytes of one stream into messages. A frame is judged by its header
// length and declared length (or its line length) against the limit, never by
// how its bytes were split; a caller that reads no more than `room()` bytes at
// a time keeps the buffer within header + 4 + limit. The first failure is
// final: every later `next` returns it again.
class McpFrameReader {
 public:
  explicit McpFrameReader(std::size_t max_message_size) : limit_(max_message_size) {}

  // Bytes that may be appended now without passing the bound; at least 1
  // whenever `next` has just asked for more.
  std::size_t room() const;
  void append(std::string_view bytes);
  // The next whole message, nothing while more bytes are needed, or the
  // stream's failure. Bytes after a message stay for the next call.
  std::expected<std::optional<McpMessage>, McpFramingError> next();
  // Bytes held and not yet given out as messages.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  enum class State { kStart, kHeader, kBody, kLine };

  std::expected<std::optional<McpMessage>, McpFramingError> fail(McpFramingError error);
  std::expected<std::optional<McpMessage>, McpFramingError> parse(std::size_t from, std::size_t length,
                                                                 McpFraming framing);
  void skip_blanks();
  void compact();

  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;  // the first byte not yet given out
  State state_ = State::kStart;
  std::optional<McpFramingError> failure_;
  // kStart: blank bytes already dropped before the next message, and where
  // the first CR LF CR LF among them began (a header block of blanks alone).
  std::size_t blank_count_ = 0;
  int blank_terminator_match_ = 0;
  std::optional<std::size_t> blank_terminator_at_;
  // kHeader and kLine: offset from start_ where the search goes on.
  std::size_t scan_ = 0;
  // kBody: offset from start_ of the body, and its declared length.
  std::size_t body_offset_ = 0;
  std::size_t body_length_ = 0;
};

}  // namespace zelk::adapters
