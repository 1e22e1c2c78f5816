// The JSON reader from raw bytes. An accepted document reads back equal after
// a compact write, and the buffered reader agrees with the streaming one; a
// refusal is one of the reader's fixed texts with a position.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::deserialize_json_value(text);
  auto content = base::parse_json_content(text);
  if (value.has_value() != content.has_value()) {
    fuzz::fail("the streaming and buffered readers disagree",
               value ? content.error().to_string() : value.error().to_string());
  }
  if (!value) {
    const base::ReadError& error = value.error();
    fuzz::require(error.has_position(), "a refusal without position", error.to_string());
    fuzz::require(fuzz::is_json_syntax_refusal(error.message), "a refusal that is not one of the reader's texts",
                  error.message);
    fuzz::require(error == content.error(), "the two readers refuse differently",
                  error.to_string() + " / " + content.error().to_string());
    return 0;
  }
  auto written = base::to_compact_json(*value);
  fuzz::require(written.has_value(), "an accepted value cannot be written");
  auto back = base::deserialize_json_value(*written);
  fuzz::require(back.has_value(), "the compact form is refused", *written);
  fuzz::require(*back == *value, "the compact form reads back different", *written);
  auto again = base::to_compact_json(*back);
  fuzz::require(again.has_value() && *again == *written, "the compact form is not stable", *written);
  auto from_content = base::deserialize_json_value(*content);
  fuzz::require(from_content.has_value() && *from_content == *value, "buffered content gives another value", *written);
  return 0;
}
