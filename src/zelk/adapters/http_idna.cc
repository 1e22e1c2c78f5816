#include "zelk/adapters/http_idna.h"

#include <dlfcn.h>
#include <idn2.h>

#include <mutex>

namespace zelk::adapters {
namespace {

struct Idn2 {
  decltype(&idn2_lookup_u8) lookup_u8 = nullptr;
  decltype(&idn2_free) free = nullptr;
};

const Idn2* load_idn2() {
  static Idn2 library;
  static const Idn2* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    library.lookup_u8 = reinterpret_cast<decltype(&idn2_lookup_u8)>(dlsym(handle, "idn2_lookup_u8"));
    library.free = reinterpret_cast<decltype(&idn2_free)>(dlsym(handle, "idn2_free"));
    if (library.lookup_u8 != nullptr && library.free != nullptr) loaded = &library;
  });
  return loaded;
}

}  // namespace

std::optional<std::string> idna_label_to_ascii(std::string_view label) {
  const Idn2* idn2 = load_idn2();
  if (idn2 == nullptr) return std::nullopt;
  const std::string input(label);
  uint8_t* output = nullptr;
  const int rc = idn2->lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &output, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || output == nullptr) {
    if (output != nullptr) idn2->free(output);
    return std::nullopt;
  }
  std::string result(reinterpret_cast<const char*>(output));
  idn2->free(output);
  return result;
}

}  // namespace zelk::adapters
