// Text that came from outside the system (a server's answer body, the fields
// of a hosted record) reaches a terminal, a log or a message only through
// this function, so no control sequence or broken encoding rides along and
// no answer can flood the screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::base {

// The most bytes of shown outside text, before the closing "…".
inline constexpr size_t kOutsideTextLimit = 4096;

// `text` made safe to show: every C0 control (line feed and tab included),
// DEL and C1 control becomes "\u{<hex>}" with its code point, every byte of
// an ill-formed UTF-8 sequence "\u{<hex>}" with the byte's value (lowercase
// hex, no leading zeros). A result longer than kOutsideTextLimit bytes is cut
// before the first character or escape that would pass the limit, and "…"
// is appended. Never fails.
std::string outside_text_for_display(std::string_view text);

}  // namespace zelk::base
