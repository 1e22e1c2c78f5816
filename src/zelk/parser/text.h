// Small text services of the parser's diagnostics.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::parser {

// Whether the UTF-8 character at byte `pos` of `text` is Unicode White_Space.
bool white_space_at(std::string_view text, size_t pos);

// Whether `text` is empty once Unicode White_Space is trimmed from both ends.
bool is_blank(std::string_view text);

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);

}  // namespace zelk::parser
