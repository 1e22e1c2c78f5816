/*
 * Checks the framing both ways: finding the length in a header, writing frames, and reading
 * streams with the same result however the bytes are split. Most reader tests go through
 * read_pieces, which appends a piece, drains next and records an Outcome; the tests of room and of
 * a final failure drive a reader directly.
 */
#include "zelk/adapters/mcp_framing.h"

#include <cmath>

#include <gtest/gtest.h>

namespace zelk::adapters {
namespace {

// What a stream gave: each message as "cl " or "nl " (its framing) and its
// compact JSON, then the failure text if it failed.
struct Outcome {
  std::vector<std::string> messages;
  std::optional<std::string> error;
};

std::string describe(const McpMessage& message) {
  return (message.framing == McpFraming::kContentLength ? "cl " : "nl ") + *base::to_compact_json(message.value);
}

// Feeds the pieces one append each, taking every message after each append.
Outcome read_pieces(std::size_t limit, const std::vector<std::string>& pieces) {
  McpFrameReader reader(limit);
  Outcome outcome;
  for (const std::string& piece : pieces) {
    reader.append(piece);
    // One append can complete several messages, so next is called until it gives nothing. A
    // failure ends the whole run, since the reader would only repeat it, and the messages read
    // before it stay in the outcome.
    while (true) {
      auto next = reader.next();
      if (!next) {
        outcome.error = next.error().message();
        return outcome;
      }
      if (!next->has_value()) break;
      outcome.messages.push_back(describe(**next));
    }
  }
  return outcome;
}

Outcome read_whole(std::size_t limit, const std::string& stream) { return read_pieces(limit, {stream}); }

std::string cl_frame(const std::string& body) { return frame_mcp_json(body, McpFraming::kContentLength); }

// A JSON object text of exactly `size` bytes: {"p":"xxx…"}.
std::string json_of_size(std::size_t size) { return "{\"p\":\"" + std::string(size - 8, 'x') + "\"}"; }

TEST(McpContentLengthHeader, FindsTheFirstLineThatNamesAndParsesALength) {
  struct Case {
    std::string header;
    std::optional<uint64_t> length;
  };
  // A line with the right name but a bad value is passed over, so x then 7 gives 7; when both
  // lines are good the first wins, so 5 then 7 gives 5. In the last case no line feed follows the
  // CR, so it goes away only when the value is trimmed.
  const Case cases[] = {
      {"Content-Length: 42", 42},
      {"content-length: 42", 42},
      {"CONTENT-LENGTH:42", 42},
      {"  Content-Length \t:   42  ", 42},
      {"\xc2\xa0" "Content-Length\xc2\xa0: 42\xc2\xa0", 42},  // Unicode white space is trimmed too
      {"Content-Length: +42", 42},
      {"Content-Length: 0042", 42},
      {"X-Content-Length: 42", std::nullopt},
      {"Content-Length: ", std::nullopt},
      {"Content-Length: -1", std::nullopt},
      {"Content-Length: 0x2A", std::nullopt},
      {"Content-Length: 4 2", std::nullopt},
      {"Content-Length: ++4", std::nullopt},
      {"Content-Length 42", std::nullopt},
      {"", std::nullopt},
      {"Content-Length: 99999999999999999999", std::nullopt},
      {"Content-Length: 18446744073709551615", UINT64_MAX},
      {"Content-Length: x\r\nContent-Length: 7", 7},
      {"Content-Length: 5\r\nContent-Length: 7", 5},
      {"Content-Type: a\nContent-Length: 3", 3},
      {"Content-Length: 3\r", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(find_content_length_header(c.header), c.length) << c.header;
}

TEST(McpFraming, WritesOneHeaderLineOrOneLine) {
  const std::string json = json_of_size(40);
  std::string frame = frame_mcp_json(json, McpFraming::kContentLength);
  EXPECT_EQ(frame.substr(0, 22), "Content-Length: 40\r\n\r\n");
  EXPECT_EQ(frame.substr(22), json);
  EXPECT_EQ(frame_mcp_json(json, McpFraming::kNewlineDelimited), json + "\n");

  base::JsonObject message{{"text", "line\nbreak"}};
  // The line feed inside the string comes out escaped, so the only raw one ends the message, which
  // the reader's line framing depends on.
  EXPECT_EQ(encode_mcp_message(message, McpFraming::kNewlineDelimited), "{\"text\":\"line\\nbreak\"}\n");
  EXPECT_FALSE(encode_mcp_message(base::JsonValue(std::nan("")), McpFraming::kContentLength).has_value());
}

TEST(McpFrameReader, ReadsBothFramingsAndSeveralMessagesFromOneRead) {
  // The blank line before the "e" frame is allowed because the line feed of the "d" line was taken
  // with that message. If that line's CR LF were left among the blanks, the four bytes together
  // would count as an empty header block and fail.
  const std::string stream = cl_frame("{\"a\":1}") + cl_frame("{\"b\":2}") + "{\"c\":3}\n" + "\r\n{\"d\":4}\r\n" +
                             "\r\n" + cl_frame("{\"e\":5}") + "{\"f\":6}\n";
  Outcome outcome = read_whole(64, stream);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.messages, (std::vector<std::string>{"cl {\"a\":1}", "cl {\"b\":2}", "nl {\"c\":3}", "nl {\"d\":4}",
                                                         "cl {\"e\":5}", "nl {\"f\":6}"}));
  // Byte by byte gives the same messages.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(read_pieces(64, bytes).messages, outcome.messages);
}

TEST(McpFrameReader, AcceptsOrRefusesAFrameAtTheLimitWhereverItIsSplit) {
  constexpr std::size_t kLimit = 64;
  // 7 bytes of "X-Pad: ", 38 of padding and 19 for the line break with "Content-Length: 2" make
  // 64. The terminator is not counted.
  const std::string header_at_limit = "X-Pad: " + std::string(kLimit - 7 - 19, 'p') + "\r\nContent-Length: 2";
  ASSERT_EQ(header_at_limit.size(), kLimit);
  const std::string exceeded = "MCP message exceeded size limit.";
  struct Case {
    std::string name;
    std::string stream;
    std::optional<std::string> error;  // absent: the one message is read
  };
  // The two blank cases differ because blanks before "{" are dropped uncounted, while before a
  // header they belong to its block, so 74 line feeds already pass the limit of 64.
  const Case cases[] = {
      {"body at the limit", cl_frame(json_of_size(kLimit)), std::nullopt},
      {"body over the limit", cl_frame(json_of_size(kLimit + 1)), exceeded},
      {"line at the limit", json_of_size(kLimit) + "\n", std::nullopt},
      {"line over the limit", json_of_size(kLimit + 1) + "\n", exceeded},
      {"header at the limit", header_at_limit + "\r\n\r\n{}", std::nullopt},
      {"header over the limit", "X" + header_at_limit + "\r\n\r\n{}", exceeded},
      {"blanks over the limit before a line", std::string(kLimit + 10, ' ') + "\n\n{}\n", std::nullopt},
      {"blanks over the limit before a header", std::string(kLimit + 10, '\n') + "Content-Length: 2\r\n\r\n{}",
       exceeded},
  };
  for (const Case& c : cases) {
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      Outcome outcome = read_pieces(kLimit, {c.stream.substr(0, split), c.stream.substr(split)});
      EXPECT_EQ(outcome.error, c.error) << c.name << " split at " << split;
      EXPECT_EQ(outcome.messages.size(), c.error ? 0u : 1u) << c.name << " split at " << split;
    }
  }
}

TEST(McpFrameReader, AFrameAtTheClientLimitArrivesWholeOrInPieces) {
  const std::string body = json_of_size(kMcpClientMessageLimit);
  const std::string frame = cl_frame(body);
  const std::string expected = "cl " + body;
  // The header with its terminator is 23 + 4 = 27 bytes, so the cuts fall after the first byte,
  // inside the digits, before the last line feed of the terminator, right at the body, halfway,
  // and before the final byte.
  for (std::size_t split : {std::size_t{1}, std::size_t{20}, std::size_t{26}, std::size_t{27}, frame.size() / 2,
                            frame.size() - 1}) {
    Outcome outcome = read_pieces(kMcpClientMessageLimit, {frame.substr(0, split), frame.substr(split)});
    ASSERT_EQ(outcome.messages.size(), 1u) << split;
    EXPECT_EQ(outcome.messages[0], expected) << split;
  }
}

TEST(McpFrameReader, ReadsNoMoreThanRoomAllowsAndStaysWithinTheBound) {
  constexpr std::size_t kLimit = 64;
  const std::string stream = cl_frame(json_of_size(kLimit)) + json_of_size(kLimit) + "\n" +
                             cl_frame(json_of_size(10)) + cl_frame(json_of_size(kLimit));
  McpFrameReader reader(kLimit);
  std::size_t offset = 0;
  int messages = 0;
  while (offset < stream.size()) {
    std::size_t room = reader.room();
    // With a room of 0, take would be 0 too and the loop would never advance.
    ASSERT_GE(room, 1u);
    std::size_t take = std::min(room, stream.size() - offset);
    reader.append(std::string_view(stream).substr(offset, take));
    offset += take;
    EXPECT_LE(reader.buffered(), 18 + 4 + kLimit) << offset;  // "Content-Length: 64" + CR LF CR LF + body
    // Drained before room is asked again, since only a next that wants more bytes ensures a room
    // of at least 1.
    while (true) {
      auto next = reader.next();
      ASSERT_TRUE(next.has_value()) << next.error().message();
      if (!next->has_value()) break;
      ++messages;
    }
  }
  EXPECT_EQ(messages, 4);
}

TEST(McpFrameReader, RefusesBadFramesWithExactTexts) {
  constexpr std::size_t kLimit = 64;
  const std::string exceeded = "MCP message exceeded size limit.";
  const std::string missing = "MCP message missing Content-Length.";
  struct Case {
    std::string stream;
    std::string error;
  };
  // 65 is refused from the header alone, with no body sent. UINT64_MAX parses and is too large,
  // whereas 20 nines do not fit 64 bits and leave the header without a length. Two bare line feeds
  // do not end a header, so that stream runs to 85 bytes without a terminator and passes the
  // limit. The second UTF-8 case counts its two leading blanks, so byte 17 becomes 19.
  const Case cases[] = {
      {"Content-Length: 65\r\n\r\n", exceeded},
      {"Content-Length: 18446744073709551615\r\n\r\n", exceeded},
      {"Content-Length: 99999999999999999999\r\n\r\n{}", missing},
      {"Content-Type: application/json\r\n\r\n{}", missing},
      {"Content-Length: -2\r\n\r\n{}", missing},
      {"Content-Length: 2\n\n{}" + std::string(kLimit, ' '), exceeded},
      {cl_frame("{}") + "\r\n\r\n" + cl_frame("{}"), missing},
      {"\r\n\r\nContent-Length: 2\r\n\r\n{}", missing},
      {"Content-Length: 2\xff\r\n\r\n{}", "invalid UTF-8 in MCP message header at byte 17"},
      {"\n Content-Length: 2\xc3\r\n\r\n{}", "invalid UTF-8 in MCP message header at byte 19"},
      {"Content-Length: 5\r\n\r\n{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"Content-Length: 4\r\n\r\n{} x", "trailing characters at line 1 column 4"},
      {"Content-Length: 0\r\n\r\n", "EOF while parsing a value at line 1 column 0"},
      {"{x}\n", "key must be a string at line 1 column 2"},
      {"{} {}\n", "trailing characters at line 1 column 4"},
      {std::string(kLimit + 1, '{'), exceeded},
  };
  for (const Case& c : cases) {
    // Only the error is compared: the stream that starts with a good frame also yields one message
    // before it fails.
    Outcome outcome = read_whole(kLimit, c.stream);
    EXPECT_EQ(outcome.error, c.error) << c.stream;
  }
}

TEST(McpFrameReader, KeepsWhiteSpaceInsideTheDeclaredLengthAndWaitsForTheRest) {
  // The first body's 6 bytes are {} and the CR LF, space and tab after it, so these are not blanks
  // before the next header. The second terminator is cut after 3 bytes and is found because the
  // search steps back over them.
  Outcome outcome = read_pieces(64, {"Content-Length: 6\r\n\r\n{}", "\r\n \t", "Content-Len", "gth: 2\r\n\r", "\n{}"});
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.messages, (std::vector<std::string>{"cl {}", "cl {}"}));
  // An unfinished frame is no message and no failure.
  outcome = read_whole(64, "Content-Length: 6\r\n\r\n{}");
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_TRUE(outcome.messages.empty());
}

TEST(McpFrameReader, AFailureIsFinal) {
  McpFrameReader reader(64);
  reader.append("Content-Length: 65\r\n\r\n");
  ASSERT_FALSE(reader.next().has_value());
  // Dropped, as append takes nothing after a failure; otherwise this good frame would sit in the
  // buffer.
  reader.append(cl_frame("{}"));
  auto again = reader.next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "MCP message exceeded size limit.");
  EXPECT_EQ(reader.room(), 0u);
}

}  // namespace
}  // namespace zelk::adapters
