/*
 * Checks layout rules by matching the marks of libyaml events against the lines of the source
 * text. The constructor splits the text into lines and notes those where a `#` directly follows
 * another character; feed then takes the events in order, keeping a stack of open collections from
 * which the required indentation is derived. Most rules are decided inside feed, but whether a `#`
 * starts a comment depends on what the events cover, so finish has to run after the last one.
 * Marks count lines and characters from 0, while the text is indexed by bytes, and offset_of and
 * column_of translate between the two.
 */
#include "zelk/parser/yaml_layout.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>

namespace zelk::parser {
namespace {

constexpr char kUnderIndented[] = "found a continuation line that is not indented more than its block";
constexpr char kTabIndentation[] = "found a tab character that violates indentation";
constexpr char kJoinedComment[] = "found a comment that is not separated from the preceding token by white space";
constexpr char kLoneIndicator[] = "found an indicator that cannot start a plain scalar in a flow collection";
constexpr char kDeepEmptyLine[] =
    "found a leading empty line of a block scalar indented deeper than its first content line";

constexpr size_t npos = std::string_view::npos;

// Takes the 0-based line and column used throughout and reports them counted from 1.
std::unexpected<std::string> refuse(const char* problem, size_t line, size_t column) {
  return std::unexpected(fmt::format("{} at line {} column {}", problem, line + 1, column + 1));
}

// Only space and tab separate tokens in YAML; other Unicode spaces are content.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Goes by the lead byte alone. A stray continuation byte counts as one character, so the result is
// at least 1 and loops stepping by it move forward.
size_t utf8_width(char lead) {
  auto c = static_cast<unsigned char>(lead);
  return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

size_t leading_spaces(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// The byte length of the line break at `i` of `text`, as libyaml counts breaks
// (CR LF, CR, LF, NEL, LS, PS), or 0.
size_t line_break_at(std::string_view text, size_t i) {
  switch (static_cast<unsigned char>(text[i])) {
    case '\n': return 1;
    // CR LF has to count as one break, or later line indexes would run ahead of the marks in the
    // events.
    case '\r': return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case 0xC2: return i + 1 < text.size() && text[i + 1] == '\x85' ? 2 : 0;
    case 0xE2:
      return i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9') ? 3 : 0;
    default: return 0;
  }
}

}  // namespace

YamlLayoutCheck::YamlLayoutCheck(std::string_view text) : text_(text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    enabled_ = false;
    return;
  }
  // The byte order mark is left out of the first line, so that column 0 is the first character
  // after it.
  size_t begin = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (size_t i = begin; i < text.size();) {
    if (size_t width = line_break_at(text, i)) {
      lines_.emplace_back(begin, i);
      i += width;
      begin = i;
      continue;
    }
    // A line is added to lines_ once its break is reached, so lines_.size() is the index of the
    // line being scanned. Each line is listed once and in rising order, which the binary search in
    // cover needs.
    if (text[i] == '#' && i > begin && !is_blank(text[i - 1]) &&
        (comment_lines_.empty() || comment_lines_.back() != lines_.size())) {
      comment_lines_.push_back(lines_.size());
    }
    ++i;
  }
  // Added even when empty, so lines_ has at least one entry and front() below is valid.
  lines_.emplace_back(begin, text.size());
  cursor_offset_ = lines_.front().first;
}

std::string_view YamlLayoutCheck::line_text(size_t line) const {
  return text_.substr(lines_[line].first, lines_[line].second - lines_[line].first);
}

size_t YamlLayoutCheck::offset_of(Position at) const {
  if (at.line >= lines_.size()) return npos;
  auto [offset, end] = lines_[at.line];
  size_t column = 0;
  // Events come in text order, so walking on from the last answer keeps a
  // long line with many lookups linear.
  if (cursor_at_.line == at.line && cursor_at_.column <= at.column) {
    column = cursor_at_.column;
    offset = cursor_offset_;
  }
  // Walks by characters: in `é: x`, column 1 is byte 2 of the line. A column equal to the line's
  // length gives the end offset, and one further gives npos.
  for (; column < at.column; ++column) {
    if (offset >= end) return npos;
    offset += utf8_width(text_[offset]);
  }
  // A multibyte character cut short at the end of the line could carry the offset past it.
  offset = std::min(offset, end);
  cursor_at_ = at;
  cursor_offset_ = offset;
  return offset;
}

size_t YamlLayoutCheck::column_of(size_t line, size_t offset) const {
  size_t column = 0;
  for (size_t at = lines_[line].first; at < offset; at += utf8_width(text_[at])) ++column;
  return column;
}

void YamlLayoutCheck::cover(Position start, Position end) {
  // The first listed line at or after start.line decides whether the range touches one, so a text
  // without such lines stores no ranges at all.
  auto line = std::lower_bound(comment_lines_.begin(), comment_lines_.end(), start.line);
  if (line != comment_lines_.end() && *line <= end.line) covered_.emplace_back(start, end);
}

// Without an open collection this is -1, so callers adding 1 require 0 spaces and
// check_continuation accepts everything at the root.
long YamlLayoutCheck::parent_column() const { return open_.empty() ? -1 : open_.back().column; }

std::expected<void, std::string> YamlLayoutCheck::feed(const yaml_event_s& event) {
  if (!enabled_) return {};
  const Position start{event.start_mark.line, event.start_mark.column};
  const Position end{event.end_mark.line, event.end_mark.column};
  switch (event.type) {
    case YAML_SCALAR_EVENT: {
      cover(start, end);
      yaml_scalar_style_t style = event.data.scalar.style;
      // Scalars spanning lines inside flow content are not checked for indentation here; the end
      // of the outermost flow collection checks all its lines at once.
      if (flow_depth_ > 0) {
        if (style != YAML_PLAIN_SCALAR_STYLE) return {};
        std::string_view value(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        return check_flow_plain(value, start, end);
      }
      if (style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE) return check_block_scalar(start);
      if (end.line > start.line) return check_continuation(start.line + 1, end.line, parent_column() + 1);
      return {};
    }
    case YAML_ALIAS_EVENT:
      cover(start, end);
      return {};
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      cover(start, end);
      const bool mapping = event.type == YAML_MAPPING_START_EVENT;
      const bool flow = mapping ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      if (flow) {
        // Nested flow collections share the requirement of the outermost one. It has to be read
        // before the push below, because a flow entry's own column is -1.
        if (flow_depth_++ == 0) {
          flow_start_line_ = start.line;
          flow_required_ = parent_column() + 1;
        }
        open_.push_back({true, -1});
        return {};
      }
      // The event ends where the collection's first token stands, except for a
      // sequence written at its parent's indentation ("key:\n- a"), whose
      // event ends just after the dash.
      long column = static_cast<long>(end.column);
      if (!mapping) {
        size_t at = offset_of(end);
        // For "key:\n- a" the event ends at column 1, which holds a space, so the column becomes
        // 0. For a sequence indented by two the event ends on the dash itself, and column 2 is
        // kept.
        if (at == npos || at >= text_.size() || text_[at] != '-') column -= 1;
      }
      open_.push_back({false, column});
      return {};
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
      cover(start, end);
      if (open_.empty()) return {};
      const bool flow = open_.back().flow;
      open_.pop_back();
      // The range includes the line of the closing bracket: under a block mapping at column 0 one
      // space is required, so a `]` at the start of its line is refused.
      if (flow && --flow_depth_ == 0) return check_continuation(flow_start_line_ + 1, end.line, flow_required_);
      return {};
    }
    default:
      return {};
  }
}

// Flow content nested in a block collection at indentation n continues on
// lines indented by at least n + 1 spaces; tabs never count as indentation.
// Blank and comment lines may stand anywhere.
std::expected<void, std::string> YamlLayoutCheck::check_continuation(size_t first_line, size_t last_line,
                                                                     long required) const {
  if (required <= 0) return {};
  for (size_t line = first_line; line <= last_line && line < lines_.size(); ++line) {
    std::string_view text = line_text(line);
    size_t spaces = leading_spaces(text);
    size_t content = text.find_first_not_of(" \t", spaces);
    if (content == npos || text[content] == '#') continue;
    // Some content was found, so text[spaces] exists. For a collection at column 2 the requirement
    // is 3, and a line with two spaces before its content is refused at column 3.
    if (static_cast<long>(spaces) < required) {
      return refuse(text[spaces] == '\t' ? kTabIndentation : kUnderIndented, line, spaces);
    }
  }
  return {};
}

// "-", "?" and ":" start a plain scalar in a flow collection only when a
// character that may continue it follows, so "[-]" and "[-, -]" hold no scalar.
std::expected<void, std::string> YamlLayoutCheck::check_flow_plain(std::string_view value, Position start,
                                                                   Position end) const {
  if (value.size() != 1 || std::string_view("-?:").find(value.front()) == npos) return {};
  size_t after = offset_of(end);
  // A line end, a blank or a flow indicator next means the character stands alone. A valid offset
  // also proves that end.line is a known line, which makes the lookup in lines_ sound.
  bool continues = after != npos && after < lines_[end.line].second &&
                   std::string_view(" \t,[]{}").find(text_[after]) == npos;
  if (continues) return {};
  return refuse(kLoneIndicator, end.line, end.column > 0 ? end.column - 1 : start.column);
}

// The header of a block scalar may carry a comment only after white space.
// Without an indentation indicator, the first content line fixes the
// indentation, and no empty line before it may hold more spaces than that.
std::expected<void, std::string> YamlLayoutCheck::check_block_scalar(Position start) const {
  size_t line = start.line;
  size_t pos = offset_of(start);
  if (pos == npos) return {};
  // The event may start at an anchor or a tag, so the walk passes over these, and over blanks,
  // comments and line ends, until it reaches the `|` or `>`.
  for (;;) {
    const size_t end = lines_[line].second;
    while (pos < end && is_blank(text_[pos])) ++pos;
    if (pos >= end || text_[pos] == '#') {
      if (++line >= lines_.size()) return {};
      pos = lines_[line].first;
      continue;
    }
    if (text_[pos] == '&' || text_[pos] == '!') {
      while (pos < end && !is_blank(text_[pos])) ++pos;
      continue;
    }
    if (text_[pos] == '|' || text_[pos] == '>') break;
    return {};
  }

  const size_t header_end = lines_[line].second;
  size_t i = pos + 1;
  bool explicit_indentation = false;
  // The indentation digit and the chomping sign may come in either order, hence at most two
  // characters; `|2-` and `|-2` both count as explicit.
  for (int k = 0; k < 2 && i < header_end && std::string_view("123456789+-").find(text_[i]) != npos; ++k, ++i) {
    explicit_indentation |= text_[i] != '+' && text_[i] != '-';
  }
  // finish would not report this `#`, because the range of the scalar's own event covers its
  // header.
  if (i < header_end && text_[i] == '#') {
    return refuse(kJoinedComment, line, column_of(line, i));
  }
  if (explicit_indentation) return {};

  const long parent = parent_column();
  size_t deepest = 0;
  size_t deepest_line = 0;
  for (size_t l = line + 1; l < lines_.size(); ++l) {
    std::string_view text = line_text(l);
    size_t spaces = leading_spaces(text);
    if (spaces == text.size()) {
      // The strict comparison keeps the first of several equally deep lines as the one to report.
      if (spaces > deepest) {
        deepest = spaces;
        deepest_line = l;
      }
      continue;
    }
    // At the root the parent column is -1, so a document marker at column 0 would otherwise pass
    // for content.
    bool marker = spaces == 0 && (text.starts_with("---") || text.starts_with("...")) &&
                  (text.size() == 3 || is_blank(text[3]));
    // An empty line of four spaces before content indented by two is refused at its column 3, the
    // first space too many. A line not deeper than the parent lies outside the scalar, so nothing
    // is compared with it.
    if (!marker && static_cast<long>(spaces) > parent && deepest > spaces) {
      return refuse(kDeepEmptyLine, deepest_line, spaces);
    }
    return {};
  }
  return {};
}

std::expected<void, std::string> YamlLayoutCheck::finish() const {
  if (!enabled_ || comment_lines_.empty()) return {};
  std::vector<std::pair<Position, Position>> ranges = covered_;
  std::sort(ranges.begin(), ranges.end());
  // furthest[i]: the furthest end among the first i + 1 ranges.
  std::vector<Position> furthest(ranges.size());
  // Ranges may overlap or nest, so the one starting closest before a position can end before an
  // earlier one does. The running maximum settles this with a single lookup.
  for (size_t i = 0; i < ranges.size(); ++i) {
    furthest[i] = i == 0 ? ranges[i].second : std::max(furthest[i - 1], ranges[i].second);
  }
  auto covered = [&](Position at) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), at,
                               [](Position p, const std::pair<Position, Position>& r) { return p < r.first; });
    // The end is exclusive: in `a: "x"#c` the scalar covers columns 3 to 5, counted from 0, so the
    // `#` at 6 is not covered. In `a: b#c` the `#` lies inside the scalar.
    return it != ranges.begin() && at < furthest[static_cast<size_t>(it - ranges.begin()) - 1];
  };

  for (size_t line : comment_lines_) {
    std::string_view text = line_text(line);
    size_t column = 0;
    for (size_t i = 0; i < text.size(); i += utf8_width(text[i]), ++column) {
      if (text[i] != '#' || covered({line, column})) continue;
      // The first `#` outside all ranges starts the comment. If a blank precedes it, the rest of
      // the line is comment text, so the second `#` in `a: b # see x#2` is not examined.
      if (i > 0 && !is_blank(text[i - 1])) return refuse(kJoinedComment, line, column);
      break;
    }
  }
  return {};
}

}  // namespace zelk::parser
