#include "zelk/parser/text.h"

#include "zelk/base/json_reader.h"
#include "zelk/base/unicode.h"

namespace zelk::parser {

bool white_space_at(std::string_view text, size_t pos) {
  return pos < text.size() && base::is_unicode_white_space(base::decode_utf8(text, pos));
}

bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

std::string quote_text(std::string_view text) {
  // The found-value description is `string "<escaped>"`; only the quoted part is wanted.
  constexpr std::string_view kPrefix = "string ";
  return base::read_messages::found_string(text).substr(kPrefix.size());
}

}  // namespace zelk::parser
