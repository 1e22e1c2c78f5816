// The member forms the registry's JSON documents share: a text written only
// when present, a text or null, and a list of texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_writer.h"

namespace zelk::registry {

inline void text_member_if_present(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.member(key, *value);
}

inline void text_member_or_null(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

inline void text_list_member(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& values) {
  w.member(key, values);
}

}  // namespace zelk::registry
