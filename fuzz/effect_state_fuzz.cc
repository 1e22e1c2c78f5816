// An effect-state file planted where the local store reads it. Reading
// refuses with the effect state's own texts; a document the reader accepts
// is saved and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/effects/effect_state_document.h"
#include "zelk/effects/local_effect_state_store.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = fuzz::scratch_dir() / "effects" / "effect-state.json";
  fuzz::plant(path, text);
  auto document = effects::load_effect_state_document(path);
  if (!document) {
    const std::string message = document.error().message();
    fuzz::require(message.starts_with("failed to parse effect state ") ||
                      message.starts_with("effect state " + path.string() + " has unsupported schema version "),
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
