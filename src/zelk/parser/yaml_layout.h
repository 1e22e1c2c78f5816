// Layout rules of YAML that libyaml does not enforce, checked over the events
// libyaml produces and the text they came from: flow content indented under
// its block, comments set apart from what precedes them, no lone "-" as a flow
// scalar, and no leading empty line of a block scalar deeper than its content.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct yaml_event_s;

namespace zelk::parser {

class YamlLayoutCheck {
 public:
  // `text` must outlive the check. A UTF-16 text (which libyaml reads through
  // its byte order mark) is not checked, as its marks do not match the bytes.
  explicit YamlLayoutCheck(std::string_view text);

  // Checks one event, fed in stream order; the error names the line and column.
  std::expected<void, std::string> feed(const yaml_event_s& event);

  // The checks that need every event first: comment placement.
  std::expected<void, std::string> finish() const;

 private:
  struct Position {
    size_t line = 0;
    size_t column = 0;  // in characters, as libyaml counts them
    auto operator<=>(const Position&) const = default;
  };
  struct Open {
    bool flow = false;
    long column = -1;  // a block collection's indentation
  };

  std::string_view line_text(size_t line) const;
  // The byte offset of `at`, or npos when it lies past its line.
  size_t offset_of(Position at) const;
  // The character column of byte `offset` of `line`.
  size_t column_of(size_t line, size_t offset) const;
  long parent_column() const;
  // Keeps what an event covers when that reaches a line of comment_lines_.
  void cover(Position start, Position end);
  std::expected<void, std::string> check_continuation(size_t first_line, size_t last_line, long required) const;
  std::expected<void, std::string> check_block_scalar(Position start) const;
  std::expected<void, std::string> check_flow_plain(std::string_view value, Position start, Position end) const;

  std::string_view text_;
  bool enabled_ = true;
  std::vector<std::pair<size_t, size_t>> lines_;  // byte ranges, line breaks excluded
  // The last position offset_of answered for, and its byte offset.
  mutable Position cursor_at_;
  mutable size_t cursor_offset_ = 0;
  std::vector<Open> open_;
  size_t flow_depth_ = 0;
  size_t flow_start_line_ = 0;
  long flow_required_ = 0;
  // Lines holding a "#" right after another character (in order), and what
  // the events reaching those lines cover.
  std::vector<size_t> comment_lines_;
  std::vector<std::pair<Position, Position>> covered_;
};

}  // namespace zelk::parser
