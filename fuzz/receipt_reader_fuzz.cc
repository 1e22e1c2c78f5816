// The receipt reader from raw bytes, as `zelk verify` and the store read a
// receipt file. An accepted receipt keeps its canonical bytes through a write
// and a read; a refusal carries a position; the JSON verdict report is one
// JSON document whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/receipt/canonical.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/verify.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = receipt::read_receipt(text);
  if (!read) {
    fuzz::require(read.error().has_position(), "a refusal without position", read.error().to_string());
  } else {
    auto canonical = receipt::canonical_receipt_bytes(*read, receipt::CanonicalCut::kFull);
    auto written = receipt::write_receipt_json(*read);
    fuzz::require(written.has_value() == canonical.has_value(), "writing and canonical form disagree");
    if (written) {
      auto back = receipt::read_receipt(*written);
      fuzz::require(back.has_value(), "a written receipt is refused", *written);
      auto canonical_back = receipt::canonical_receipt_bytes(*back, receipt::CanonicalCut::kFull);
      fuzz::require(canonical_back.has_value() && *canonical_back == *canonical,
                    "the canonical bytes change through a write and a read", *written);
      auto rewritten = receipt::write_receipt_json(*back);
      fuzz::require(rewritten.has_value() && *rewritten == *written, "the written form is not stable", *written);
    }
  }
  const base::Environment env;
  auto verdict = receipt::verify_receipt_document(text, env, true, true);
  if (verdict) fuzz::require(fuzz::one_json_document(verdict->text), "a report that is not one JSON document", verdict->text);
  return 0;
}
