/*
 * Cuts a byte stream into MCP messages and writes messages in the same two framings. The reader
 * gathers bytes through append, and next runs a state machine over them: kStart drops blanks and
 * picks the framing, kHeader or kLine looks for the end of the header block or line, kBody waits
 * for the declared bytes, and parse turns that span into JSON. Callers drain next before asking
 * room how much more to read. Errors go through fail, which stores them and ends the stream.
 */
#include "zelk/adapters/mcp_framing.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/adapters/http_text.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/unicode.h"

namespace zelk::adapters {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";
// Bytes the buffer keeps before its consumed front is dropped, so many small
// messages in one read are not each paid for with a move of the rest.
constexpr std::size_t kCompactThreshold = 65536;

// Both bytes of kTerminator are among these, so a whole terminator can vanish inside a run of
// blanks; skip_blanks has to note it on the way.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An optional single "+", then one or more ASCII digits, the whole fitting 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 read so far, a 5 still fits and gives UINT64_MAX, while a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Gives nothing both for another name and for a bad value, so find_content_length_header goes on
// to the next line in either case.
std::optional<uint64_t> content_length_of_line(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!ascii_iequals(base::trim_unicode(line.substr(0, colon)), "Content-Length")) return std::nullopt;
  return parse_decimal(base::trim_unicode(line.substr(colon + 1)));
}

}  // namespace

McpFramingError McpFramingError::header_not_utf8(std::size_t offset) {
  return McpFramingError(Kind::kHeaderNotUtf8, std::to_string(offset));
}

std::string McpFramingError::message() const {
  switch (kind_) {
    case Kind::kExceededSizeLimit:
      return "MCP message exceeded size limit.";
    case Kind::kMissingContentLength:
      return "MCP message missing Content-Length.";
    case Kind::kHeaderNotUtf8:
      return fmt::format("invalid UTF-8 in MCP message header at byte {}", detail_);
    case Kind::kInvalidJson:
      return detail_;
  }
  return detail_;
}

std::optional<uint64_t> find_content_length_header(std::string_view header) {
  while (!header.empty()) {
    std::size_t lf = header.find('\n');
    std::string_view line = header.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto length = content_length_of_line(line)) return length;
    if (lf == std::string_view::npos) break;
    header.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

// The length counts bytes, not characters. The newline form escapes nothing, so a raw line feed in
// json would split the message, and McpFrameReader would take an array for a header because it
// does not start with "{".
std::string frame_mcp_json(std::string_view json, McpFraming framing) {
  if (framing == McpFraming::kNewlineDelimited) {
    std::string line;
    line.reserve(json.size() + 1);
    line.append(json);
    line.push_back('\n');
    return line;
  }
  std::string frame = fmt::format("Content-Length: {}\r\n\r\n", json.size());
  frame.append(json);
  return frame;
}

base::WriteResult<std::string> encode_mcp_message(const base::JsonValue& message, McpFraming framing) {
  auto json = base::to_compact_json(message);
  if (!json) return std::unexpected(json.error());
  return frame_mcp_json(*json, framing);
}

std::size_t McpFrameReader::room() const {
  if (failure_) return 0;
  const std::size_t held = buffered();
  std::size_t bound = 0;
  switch (state_) {
    case State::kStart:
      bound = limit_ + kTerminator.size();
      break;
    case State::kHeader:
      // Blanks have left the buffer but still count toward the header. They can exceed the whole
      // bound, and without the min the unsigned subtraction would wrap to a huge room.
      bound = limit_ + kTerminator.size() - std::min(blank_count_, limit_ + kTerminator.size());
      break;
    case State::kBody:
      bound = body_offset_ + limit_;
      break;
    case State::kLine:
      bound = limit_ + 1;
      break;
  }
  return bound > held ? bound - held : 0;
}

void McpFrameReader::append(std::string_view bytes) {
  if (failure_ || bytes.empty()) return;
  compact();
  buffer_.append(bytes);
}

void McpFrameReader::compact() {
  if (start_ == 0) return;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kCompactThreshold && start_ * 2 >= buffer_.size()) {
    // The bytes moved down are at most as many as the consumed ones dropped, so moving costs no
    // more than was already read.
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

std::expected<std::optional<McpMessage>, McpFramingError> McpFrameReader::fail(McpFramingError error) {
  failure_ = error;
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = 0;
  return std::unexpected(std::move(error));
}

std::expected<std::optional<McpMessage>, McpFramingError> McpFrameReader::parse(std::size_t from, std::size_t length,
                                                                               McpFraming framing) {
  auto value = base::deserialize_json_value(std::string_view(buffer_).substr(from, length));
  if (!value) return fail(McpFramingError::invalid_json(value.error().to_string()));
  return McpMessage{std::move(*value), framing};
}

// Blank bytes before a message are dropped as they come: newline-delimited
// messages ignore them, and a header block only needs their count (they add
// blank lines or leading white space, which no header line depends on) and
// whether they already hold the CR LF CR LF that would end it.
void McpFrameReader::skip_blanks() {
  while (start_ < buffer_.size() && is_blank(buffer_[start_])) {
    char c = buffer_[start_];
    int& m = blank_terminator_match_;
    // m is how much of the terminator the latest blanks match, kept across appends. After a
    // mismatch a CR can itself begin a new match, hence 1: CR CR LF CR LF is found from its second
    // byte.
    m = (c == kTerminator[static_cast<std::size_t>(m)]) ? m + 1 : (c == '\r' ? 1 : 0);
    if (m == static_cast<int>(kTerminator.size())) {
      // blank_count_ does not include this byte yet: for a lone CR LF CR LF it is 3, so the start
      // is 3 + 1 - 4 = 0.
      if (!blank_terminator_at_) blank_terminator_at_ = blank_count_ + 1 - kTerminator.size();
      m = 0;
    }
    ++blank_count_;
    ++start_;
  }
}

std::expected<std::optional<McpMessage>, McpFramingError> McpFrameReader::next() {
  if (failure_) return std::unexpected(*failure_);
  while (true) {
    const std::size_t held = buffered();
    switch (state_) {
      case State::kStart: {
        skip_blanks();
        if (start_ == buffer_.size()) return std::nullopt;
        const std::size_t blanks = blank_count_;
        const std::optional<std::size_t> blank_header = blank_terminator_at_;
        blank_count_ = 0;
        blank_terminator_match_ = 0;
        blank_terminator_at_.reset();
        if (buffer_[start_] == '{') {
          state_ = State::kLine;
          scan_ = 0;
          continue;
        }
        if (blank_header) {
          if (*blank_header > limit_) return fail(McpFramingError::exceeded_size_limit());
          return fail(McpFramingError::missing_content_length());
        }
        // The blanks stay counted as the start of this header block.
        blank_count_ = blanks;
        state_ = State::kHeader;
        scan_ = 0;
        continue;
      }
      case State::kHeader: {
        std::string_view pending = std::string_view(buffer_).substr(start_);
        std::size_t at = pending.find(kTerminator, scan_);
        if (at == std::string_view::npos) {
          // Up to limit_ + 3 bytes may still be a header of allowed length that lacks the last
          // terminator byte. At a limit of 64, 67 bytes wait and 68 fail.
          if (blank_count_ + held > limit_ + kTerminator.size() - 1) {
            return fail(McpFramingError::exceeded_size_limit());
          }
          // Steps back 3 bytes, since a terminator may be cut by the end of this read; with 30
          // held the next search starts at 27.
          scan_ = held >= kTerminator.size() - 1 ? held - (kTerminator.size() - 1) : 0;
          return std::nullopt;
        }
        const std::size_t header_length = blank_count_ + at;
        if (header_length > limit_) return fail(McpFramingError::exceeded_size_limit());
        std::string_view header = pending.substr(0, at);
        if (std::size_t valid = base::utf8_valid_prefix(header); valid != header.size()) {
          return fail(McpFramingError::header_not_utf8(blank_count_ + valid));
        }
        std::optional<uint64_t> declared = find_content_length_header(header);
        if (!declared) return fail(McpFramingError::missing_content_length());
        if (*declared > limit_) return fail(McpFramingError::exceeded_size_limit());
        blank_count_ = 0;
        body_offset_ = at + kTerminator.size();
        body_length_ = static_cast<std::size_t>(*declared);
        state_ = State::kBody;
        continue;
      }
      case State::kBody: {
        if (held < body_offset_ + body_length_) return std::nullopt;
        const std::size_t from = start_ + body_offset_;
        // Moved past the body before parse runs: on bad JSON parse calls fail, which empties the
        // buffer and sets start_ to 0, and assigning start_ afterwards would undo that.
        start_ = from + body_length_;
        state_ = State::kStart;
        return parse(from, body_length_, McpFraming::kContentLength);
      }
      case State::kLine: {
        std::size_t lf = std::string_view(buffer_).substr(start_).find('\n', scan_);
        if (lf == std::string_view::npos) {
          // Exactly limit_ bytes may still be followed by the line feed, so only more than that
          // fails.
          if (held > limit_) return fail(McpFramingError::exceeded_size_limit());
          scan_ = held;
          return std::nullopt;
        }
        if (lf > limit_) return fail(McpFramingError::exceeded_size_limit());
        const std::size_t from = start_;
        start_ = from + lf + 1;
        state_ = State::kStart;
        return parse(from, lf, McpFraming::kNewlineDelimited);
      }
    }
  }
}

}  // namespace zelk::adapters
