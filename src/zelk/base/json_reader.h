// The streaming JSON reader: one forward pass over UTF-8 text with a nesting
// budget. It produces the reader's own refusal texts and attaches positions
// ("<message> at line L column C") only when an error is raised, so the happy
// path never counts lines. Record readers (record.h) are built on its services.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/base/json_scan.h"

namespace zelk::base {

// A refusal of any JSON reader. `line` is 0 while no position is attached
// (buffered content never attaches one).
struct ReadError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  bool has_position() const { return line != 0; }
  // "<message> at line L column C", or the message alone when line is 0.
  std::string to_string() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Builds a position-less error; the enclosing record or list attaches one.
inline ReadError read_error(std::string message) { return ReadError{std::move(message), 0, 0}; }

// The three kinds the number grammar gives a JSON number.
struct JsonNumberToken {
  enum class Kind { kUnsigned, kNegative, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;  // kUnsigned
  int64_t i = 0;   // kNegative: -1 down to INT64_MIN
  double f = 0;    // kFloat: finite

  friend bool operator==(const JsonNumberToken&, const JsonNumberToken&) = default;
};

// Texts shared by every reader, spelt once here.
namespace read_messages {
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; the empty list gives "" (see unknown_field).
std::string name_list(const std::vector<std::string_view>& names);
std::string name_list(const std::string_view* names, size_t count);
std::string invalid_type(std::string_view found, std::string_view expecting);
std::string invalid_value(std::string_view found, std::string_view expecting);
// "invalid length N, expected <expecting>"
std::string invalid_length(uint64_t n, std::string_view expecting);
// "invalid length N, expected M elements in sequence" ("1 element in sequence")
std::string invalid_length_in_sequence(uint64_t n, uint64_t m);
// "invalid length N, expected fewer elements in array"
std::string invalid_length_in_array(uint64_t n);
// "unknown field `k`, expected <names>" or "unknown field `k`, there are no fields"
std::string unknown_field(std::string_view key, std::string_view names_text);
// "unknown field `k`", for records that do not list their names
std::string unknown_field_unlisted(std::string_view key);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::string_view names_text);
// "struct Reference with 7 elements" / "... with 1 element"
std::string struct_with_elements(std::string_view expecting, size_t count);

// Found-value descriptions used inside "invalid type"/"invalid value".
std::string found_string(std::string_view decoded);  // string "a\"b"
// A text in debug form: double quotes, with \" \\ \n \r \t \0 escaped and
// other control characters as \u{..}.
std::string debug_quoted(std::string_view text);
std::string found_float(double f);                    // floating point `5.0`
std::string found_unsigned(uint64_t u);               // integer `5`
std::string found_signed(int64_t i);                  // integer `-5`
std::string found_bool(bool b);                       // boolean `true`

inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kStringNonEmpty = "string must be non-empty";
inline constexpr std::string_view kDatetimeNonEmpty = "datetime must be non-empty";
inline constexpr std::string_view kNonFinite = "non-finite numbers are not valid JSON";
}  // namespace read_messages

// The reader over one input. Handed by reference from reader to reader; every
// reader advances it. Bytes are addressed by offset; line and column are
// computed from the offset only when an error is raised.
class JsonReader {
 public:
  static constexpr uint32_t kDefaultDepth = 128;

  explicit JsonReader(std::string_view text, uint32_t depth_budget = kDefaultDepth)
      : text_(text), depth_(depth_budget) {}

  std::string_view text() const { return text_; }
  size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  uint32_t depth_budget() const { return depth_; }

  // Skips space, tab, line feed and carriage return; returns the next byte
  // without taking it, or -1 at the end of the text.
  int peek_after_ws() {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  // The next byte without skipping anything, or -1 at the end.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void take() { ++pos_; }

  // Line and column of a byte offset by the position rule (line feeds before
  // it plus one; bytes since the last line feed).
  std::pair<uint64_t, uint64_t> line_column(size_t offset) const;
  // An error positioned just after the next byte (at the end: the end), for
  // faults found by looking at a byte.
  ReadError error_after_peek(std::string_view message) const;
  // An error positioned at the current offset, for faults inside a token and
  // for the closing-step positions of records and lists.
  ReadError error_here(std::string_view message) const;
  // Gives a position-less error the current offset; keeps an existing one.
  ReadError attach_position(ReadError e) const;

  // Takes one nesting level for the container whose bracket is the next
  // byte (not taken); "recursion limit exceeded" when none is left.
  ReadResult<void> enter_container();
  void leave_container() { ++depth_; }

  // Reads a JSON string whose opening quote is the next byte. The view stays
  // valid until the next call of read_string (it may point into the scratch buffer).
  ReadResult<std::string_view> read_string() {
    // Most strings are ASCII without escapes: their bytes are the value.
    const size_t start = pos_ + 1;
    uint64_t high = 0;
    const size_t end = start + json_scan::plain_string_run(text_.data() + start, text_.size() - start, high);
    if (end < text_.size() && text_[end] == '"' && (high & json_scan::kHighBits) == 0) {
      pos_ = end + 1;
      return text_.substr(start, end - start);
    }
    return read_string_slow();
  }
  // Reads a number that starts at the next byte (a '-' or a digit).
  ReadResult<JsonNumberToken> read_number();
  // Reads `null`, `true` or `false`; the next byte is the word's first byte.
  ReadResult<void> read_literal(std::string_view word);

  // Reads the value at the next byte (after white space) to describe it and
  // returns "invalid type: <found>, expected <expecting>" at the rule's point;
  // a syntax error met while reading the value is returned instead.
  ReadError invalid_type(std::string_view expecting);
  // Reads and discards one value of any kind, nesting levels included.
  ReadResult<void> skip_value();

  // Member-form and list loops. next_member/next_element skip white space and
  // return false at the closing bracket (not taken) or true when a key's quote
  // (not taken) or an element starts; `first` tells whether a separator is due.
  ReadResult<bool> next_member(bool first);
  ReadResult<bool> next_element(bool first);
  // White space, then the `:` of a member.
  ReadResult<void> member_colon();
  // The closing steps: white space, then `}` / the end-of-array rule.
  ReadResult<void> end_object();
  ReadResult<void> end_array();
  // What may follow a whole document: white space only ("trailing characters").
  ReadResult<void> end_document();

 private:
  ReadResult<std::string_view> read_string_slow();
  ReadResult<void> parse_escape(std::string& out);
  ReadResult<double> finish_float(size_t start, bool negative);

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t depth_;
  std::string scratch_;
};

// Reads a whole text holding one value with `read(reader)`, followed by white
// space only; anything more is "trailing characters". A document that
// carries values read elsewhere under the default budget, nested inside its
// own records, is read with a budget that covers both.
template <class Read>
auto read_whole_text(std::string_view text, Read&& read, uint32_t depth_budget = JsonReader::kDefaultDepth)
    -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader r(text, depth_budget);
  auto v = read(r);
  if (!v) return v;
  if (auto end = r.end_document(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

}  // namespace zelk::base
