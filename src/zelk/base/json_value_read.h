// Reading a JsonValue: from text in one pass, or from buffered content by the
// untagged trial (null, bool, number, string, array, object). Objects keep
// the later of repeated keys; integers keep their digits.
#pragma once

#include <string_view>

#include "zelk/base/json_content.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_value.h"

namespace zelk::base {

// One JsonValue from the stream; each array or object takes a nesting level.
ReadResult<JsonValue> deserialize_json_value(JsonReader& reader);
// A whole text (or byte slice): one value followed by white space only.
ReadResult<JsonValue> deserialize_json_value(std::string_view text);
// From buffered content; any refusal below (a non-finite float built in code)
// surfaces as "data did not match any variant of untagged enum JsonValue".
ReadResult<JsonValue> deserialize_json_value(const JsonContent& content);
// The refusal of an untagged union named `type_name`.
ReadError untagged_mismatch(std::string_view type_name);

}  // namespace zelk::base
