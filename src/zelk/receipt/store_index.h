// index.json of a receipt store: the receipts it holds, sorted by id, for
// outside readers. Kept up to date cheaply when it fits the directory and
// rebuilt from the receipt files when it does not.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/receipt/store.h"

namespace zelk::receipt {

inline constexpr std::string_view kStoreIndexSchema = "zelk.receipt_store_index.v1";
inline constexpr std::string_view kStoreIndexFileName = "index.json";

struct ReceiptStoreIndexEntry {
  std::string receipt_id;
  std::string file_name;
  std::string created_at;
  friend bool operator==(const ReceiptStoreIndexEntry&, const ReceiptStoreIndexEntry&) = default;
};

struct ReceiptStoreIndex {
  std::string schema;
  std::string generated_at;  // nanoseconds since the epoch, in decimal
  std::vector<ReceiptStoreIndexEntry> entries;
};

// Reads index.json text; nothing when it is not exactly an index document.
std::optional<ReceiptStoreIndex> read_receipt_store_index(std::string_view text);

// Writes index.json compactly through an atomic rename, without syncing.
StoreResult<void> write_receipt_store_index(const std::filesystem::path& store_dir, const ReceiptStoreIndex& index);

// Appends a newly written receipt when the index fits the directory, else
// rebuilds it. Returns the warnings of the rebuild; IndexStale when even the
// rebuild failed.
StoreResult<std::vector<std::string>> update_receipt_store_index(const std::filesystem::path& store_dir,
                                                                 const Receipt& receipt,
                                                                 const ReceiptSigningContext& context);

// Lists every receipt file that reads and verifies under `context`. A file
// that does not is left out and named in the returned warnings, so one bad
// file cannot block every later store.
StoreResult<std::vector<std::string>> rebuild_receipt_store_index(const std::filesystem::path& store_dir,
                                                                  const ReceiptSigningContext& context);

// Nanoseconds since the Unix epoch in decimal ("0" before the epoch).
std::string epoch_nanos_text();

}  // namespace zelk::receipt
