// A harness fixture file as the harness reads it into a case. A refusal is
// the fixture's own text; nothing loops or grows without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/harness/harness_case.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto harness_case = harness::build_harness_case(text);
  if (!harness_case) fuzz::require(!harness_case.error().message().empty(), "an empty refusal");
  return 0;
}
