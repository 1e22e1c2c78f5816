// The character mapping every slug of the system starts from: free text
// (an owner, a skill or package name) turned into the characters that are
// safe in a path component and an identifier. Each kind of slug trims its
// own edges and names its own fallback.
#pragma once

#include <string>
#include <string_view>

namespace zelk::base {

// `text` with Unicode white space trimmed at both ends, lower-cased by the
// full mapping, and every run of characters other than a-z, 0-9, "-", "."
// and "_" replaced by one "-" (a kept "-" ends a run, so "a -b" gives
// "a--b"). Never fails; the result may be empty.
std::string slug_characters(std::string_view text);

}  // namespace zelk::base
