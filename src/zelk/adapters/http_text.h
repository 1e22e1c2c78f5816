// ASCII case rules of the HTTP pieces: schemes, host names, header names and
// proxy exclusions compare without regard to ASCII case, and nothing else.
#pragma once

#include <string>
#include <string_view>

#include "zelk/base/unicode.h"

namespace zelk::adapters {

inline char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

using base::ascii_lower;
using base::ascii_upper;

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

// `text` without the spaces and tabs around it (HTTP's optional white space).
inline std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace zelk::adapters
