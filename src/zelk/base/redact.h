// The one redactor: replaces secret values in a text before the text reaches
// an output, a receipt or a message. The longest value is replaced first, so a
// secret that contains a shorter one never leaves its tail in the clear.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::base {

// `text` with every non-overlapping occurrence (left to right) of `value`
// replaced by `replacement`. An empty value leaves the text unchanged.
std::string replace_all_occurrences(std::string_view text, std::string_view value, std::string_view replacement);

// `text` with every occurrence of each non-empty value replaced by
// `replacement`. Values are taken longest first (equal lengths in the given
// order) and each is searched in the text as already rewritten.
std::string redact_values(std::string_view text, const std::vector<std::string_view>& values,
                          std::string_view replacement);

}  // namespace zelk::base
