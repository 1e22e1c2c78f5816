// Small text services of the parser: Unicode White_Space over UTF-8 and the
// quoted form in which diagnostics show a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::parser {

// Whether the UTF-8 character starting at byte `pos` of `text` is White_Space;
// `length` receives its byte length (1 for a byte that starts no valid character).
bool white_space_at(std::string_view text, size_t pos, size_t* length = nullptr);
// Whether the UTF-8 character ending just before byte `end` is White_Space.
bool white_space_before(std::string_view text, size_t end);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
bool is_blank(std::string_view text);

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);

}  // namespace zelk::parser
