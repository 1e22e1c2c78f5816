#include "zelk/adapters/http_message.h"

#include <gtest/gtest.h>

namespace zelk::adapters {
namespace {

TEST(HttpMessage, ChecksEachRequestHeaderPair) {
  const std::string long_token(65536, 'x');
  const std::string longest_token(65535, 'y');
  struct Case {
    std::string name;
    std::string value;
    std::string error;  // empty: accepted
    std::string sent_name;
  };
  const Case cases[] = {
      {"X-Token", "abc", "", "X-Token"},
      {"  X-Spaced\t", " v ", "", "X-Spaced"},
      {"x!#$%&'*+-.^_`|~9", "tab\there", "", "x!#$%&'*+-.^_`|~9"},
      {"X-Utf8", "caf\xC3\xA9 \xFF", "", "X-Utf8"},
      {longest_token, "v", "", longest_token},
      {"X Inner", "v", "invalid runtime HTTP header name 'X Inner': header names must be HTTP token characters"},
      {"X:Colon", "v", "invalid runtime HTTP header name 'X:Colon': header names must be HTTP token characters"},
      {"Caf\xC3\xA9", "v",
       "invalid runtime HTTP header name 'Caf\xC3\xA9': header names must be HTTP token characters"},
      {" \t ", "v", "invalid runtime HTTP header name ' \t ': header names must be HTTP token characters"},
      {"", "v", "invalid runtime HTTP header name '': header names must be HTTP token characters"},
      {"Bad Name", "a\r\nb", "invalid runtime HTTP header name 'Bad Name': header names must be HTTP token characters"},
      {" X-Crlf ", "a\r\nInjected: 1",
       "invalid runtime HTTP header value for ' X-Crlf ': header values must not contain line breaks"},
      {"X-Lf", "a\nb", "invalid runtime HTTP header value for 'X-Lf': header values must not contain line breaks"},
      {long_token, "v", "invalid runtime HTTP header name '" + long_token + "': invalid HTTP header name"},
      {long_token, "a\nb",
       "invalid runtime HTTP header value for '" + long_token + "': header values must not contain line breaks"},
      {"X-Nul", std::string("a\0b", 3), "invalid runtime HTTP header value for 'X-Nul': failed to parse header value"},
      {"X-Del", "a\x7f", "invalid runtime HTTP header value for 'X-Del': failed to parse header value"},
      {"X-Vt", "a\x0b", "invalid runtime HTTP header value for 'X-Vt': failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto field = check_request_header(c.name, c.value);
    const std::string label = c.name.substr(0, 40);
    if (c.error.empty()) {
      ASSERT_TRUE(field.has_value()) << label << ": " << field.error().message();
      EXPECT_EQ(field->name, c.sent_name);
      EXPECT_EQ(field->value, c.value) << label;
    } else {
      ASSERT_FALSE(field.has_value()) << label;
      EXPECT_EQ(field.error().message(), c.error) << label;
    }
  }
}

TEST(HttpMessage, ReadsContentLengthAsAnUnsignedDecimal) {
  struct Case {
    std::string value;
    const char* error;  // nullptr: accepted
    uint64_t number;
  };
  const Case cases[] = {
      {"0", nullptr, 0},
      {"1048576", nullptr, 1048576},
      {"+12", nullptr, 12},
      {"007", nullptr, 7},
      {"18446744073709551615", nullptr, UINT64_MAX},
      {"", "cannot parse integer from empty string", 0},
      {"+", "invalid digit found in string", 0},
      {"-", "invalid digit found in string", 0},
      {"-5", "invalid digit found in string", 0},
      {"++5", "invalid digit found in string", 0},
      {"5,5", "invalid digit found in string", 0},
      {"12abc", "invalid digit found in string", 0},
      {"1 2", "invalid digit found in string", 0},
      {"abc", "invalid digit found in string", 0},
      {"18446744073709551616", "number too large to fit in target type", 0},
      {"99999999999999999999", "number too large to fit in target type", 0},
      {"99999999999999999999x", "number too large to fit in target type", 0},
      {"1\t2", "invalid digit found in string", 0},
      {"1\x80", "failed to convert header to a str", 0},
      {std::string("1\0", 2), "failed to convert header to a str", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_content_length(c.value);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << c.value << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.number);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.value;
      EXPECT_EQ(parsed.error().message(),
                std::string("runtime HTTP transport returned invalid output: invalid Content-Length header: ") + c.error);
    }
  }
}

// Feeds a head and body chunks; answers the first failure's text or the
// body, and whether the reader found the body complete before handing it over.
std::string read_response(std::initializer_list<std::string_view> head, std::initializer_list<std::string> chunks,
                          ResponseReader& reader, bool* complete = nullptr) {
  for (auto line : head) {
    auto read = reader.on_header_line(line);
    if (!read) return read.error().message();
  }
  for (const auto& chunk : chunks) {
    if (reader.body_complete()) break;
    auto read = reader.on_body(chunk);
    if (!read) return read.error().message();
  }
  if (complete) *complete = reader.body_complete();
  return reader.take_body_text();
}

TEST(HttpMessage, BoundsTheBodyAtTheLimit) {
  const std::string limit(kResponseBodyLimitBytes, 'a');
  const std::string half(kResponseBodyLimitBytes / 2 + 1, 'b');
  const std::string too_large = "runtime HTTP response body exceeds 1048576 byte limit";
  {
    ResponseReader reader;
    bool complete = false;
    EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\n", "Content-Length: 1048576\r\n", "\r\n"}, {limit, "extra"}, reader,
                            &complete),
              limit);
    EXPECT_TRUE(complete);
  }
  {
    ResponseReader reader;
    EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\n", "Content-Length: 1048577\r\n", "\r\n"}, {}, reader), too_large);
  }
  {
    ResponseReader reader;  // chunked: the client ends the body
    EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, {limit}, reader),
              limit);
    EXPECT_FALSE(reader.expected_length().has_value());
  }
  {
    ResponseReader reader;
    EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\n", "\r\n"}, {limit, "x"}, reader), too_large);
    EXPECT_EQ(reader.take_body_text(), "");
  }
  {
    ResponseReader reader;
    EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\n", "\r\n"}, {half, half}, reader), too_large);
  }
}

TEST(HttpMessage, ReadsTheFinalHeadOnly) {
  {
    ResponseReader reader;  // an interim head's fields do not count
    EXPECT_EQ(read_response({"HTTP/1.1 100 Continue\r\n", "Content-Length: x\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
                             "content-length: +3\r\n", "Content-Length: 1\r\n", "\r\n"},
                            {"abcdef"}, reader),
              "abc");
    EXPECT_EQ(reader.status(), 201);
    EXPECT_TRUE(reader.head_complete());
  }
  {
    ResponseReader reader;
    EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\n", "Content-Length: 1,1\r\n", "\r\n"}, {"a"}, reader),
              "runtime HTTP transport returned invalid output: invalid Content-Length header: invalid digit found in "
              "string");
  }
  {
    ResponseReader reader;
    ASSERT_TRUE(reader.on_header_line("HTTP/1.1 200 OK\r\n").has_value());
    ASSERT_TRUE(reader.on_header_line("Transfer-Encoding: chunked\r\n").has_value());
    ASSERT_TRUE(reader.on_header_line("\r\n").has_value());
    ASSERT_TRUE(reader.on_body("abc").has_value());
    EXPECT_TRUE(reader.on_header_line("Content-Length: nonsense\r\n").has_value());
    EXPECT_TRUE(reader.on_header_line("\r\n").has_value());
    EXPECT_EQ(reader.take_body_text(), "abc");
  }
  for (std::string_view status : {"HTTP/1.1 204 No Content\r\n", "HTTP/1.1 304 Not Modified\r\n"}) {
    ResponseReader reader;
    bool complete = false;
    EXPECT_EQ(read_response({status, "Content-Length: 10\r\n", "\r\n"}, {}, reader, &complete), "");
    EXPECT_TRUE(complete) << status;
  }
  {
    ResponseReader reader;
    bool complete = false;
    EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}, {}, reader, &complete), "");
    EXPECT_TRUE(complete);
  }
}

TEST(HttpMessage, ReplacesEachIllFormedSequence) {
  ResponseReader reader;
  EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\n", "\r\n"}, {"a\xFF\xFE" "b\xE2\x82"}, reader),
            "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zelk::adapters
