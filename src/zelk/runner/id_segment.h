// Turns free text (runner names, run ids) into the segment used inside
// generated run ids, receipt ids and checkpoint file names.
#pragma once

#include <string>
#include <string_view>

namespace zelk::runner {

// Keeps ASCII letters, digits, "-", "." and "_"; each run of other characters
// becomes one "_"; leading and trailing ".", "_" and "-" are removed and the
// remaining "." become "-". The result may be empty.
std::string sanitize_id_segment(std::string_view text);

}  // namespace zelk::runner
