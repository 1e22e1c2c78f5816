// A registry version record planted in the local registry store. Reading
// refuses with exactly one of the store's texts: invalid JSON (the reader's
// refusal with its position) or an invalid payload naming a member of the
// version record. A record the store accepts is written in its stored form
// and read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/store_error.h"
#include "zelk/registry/version_record.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path root = fuzz::scratch_dir() / "registry";
  auto dir = registry::local_registry_skill_path(root, "fuzz/skill");
  fuzz::require(dir.has_value(), "no store path for the skill");
  const std::filesystem::path path = *dir / "1.0.0.json";
  fuzz::plant(path, text);
  auto versions = registry::read_registry_skill_versions(root, "fuzz/skill");
  if (!versions) {
    const std::string message = versions.error().message();
    if (auto cause = fuzz::hole_of(message, registry::RegistryStoreError::invalid_json(path, "{}").message())) {
      auto payload = registry::read_registry_version_payload(text);
      fuzz::require(!payload && *cause == payload.error(), "invalid JSON with another cause", message);
      fuzz::require(fuzz::is_json_reader_refusal(*cause), "invalid JSON without the reader's refusal", message);
      return 0;
    }
    fuzz::require(fuzz::matches_pattern(
                      message, registry::RegistryStoreError::invalid_payload("registry_version.{}", "{}").message()),
                  "a refusal that is not the store's", message);
    return 0;
  }
  fuzz::require(versions->size() == 1, "one file gives another number of versions");
  auto stored = registry::render_registry_version_file(path, versions->front());
  if (!stored) return 0;
  fuzz::plant(path, *stored);
  auto back = registry::read_registry_skill_versions(root, "fuzz/skill");
  fuzz::require(back.has_value() && back->size() == 1, "a stored record is refused", *stored);
  fuzz::require(back->front() == versions->front(), "a record changes through its stored form", *stored);
  return 0;
}
