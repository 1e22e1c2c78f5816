// An effect-state file planted where the local store reads it. Reading
// refuses with exactly one of the store's texts: the parse failure carrying
// the JSON reader's refusal and position, or the unsupported schema version
// the document holds. A document the reader accepts is saved and read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/effects/effect_state_document.h"
#include "zelk/effects/effect_state_error.h"
#include "zelk/effects/local_effect_state_store.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = fuzz::scratch_dir() / "effects" / "effect-state.json";
  fuzz::plant(path, text);
  auto document = effects::load_effect_state_document(path);
  if (!document) {
    const std::string message = document.error().message();
    auto read = effects::read_effect_state_document(text);
    if (!read) {
      auto cause = fuzz::hole_of(message, effects::EffectStateError::parse_failed(path.string(), "{}").message());
      fuzz::require(cause && *cause == read.error().to_string(), "a parse refusal that is not the store's", message);
      fuzz::require(fuzz::is_json_reader_refusal(*cause), "a parse refusal that is not the JSON reader's", message);
      return 0;
    }
    fuzz::require(read->schema_version != effects::kEffectStateSchemaVersion, "a readable current document is refused",
                  message);
    fuzz::require(message == effects::EffectStateError::unsupported_schema_version(path.string(), read->schema_version)
                                 .message(),
                  "a refusal that is not the effect state's", message);
    return 0;
  }
  auto saved = effects::save_effect_state_document(path, *document);
  if (!saved) return 0;
  auto back = effects::load_effect_state_document(path);
  fuzz::require(back.has_value(), "a saved document is refused", back ? "" : back.error().message());
  fuzz::require(*back == *document, "a document changes through a save and a read");
  auto again = effects::write_effect_state_document(*back);
  auto first = effects::write_effect_state_document(*document);
  fuzz::require(again.has_value() && first.has_value() && *again == *first, "the saved form is not stable");
  return 0;
}
