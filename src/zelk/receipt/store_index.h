// index.json of a receipt store: the receipts it holds, sorted by id, for
// outside readers. Kept up to date cheaply when it fits the directory and
// rebuilt from the receipt files when it does not. Writers take turns through
// a lock file beside it, so concurrent runs cannot lose each other's entries.
#pragma once

#include <chrono>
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
// Not a receipt file name and not a "json" file, so neither the index nor
// store verification ever reads it.
inline constexpr std::string_view kStoreIndexLockName = "index.json.lock";
// How long a store write waits for another writer's index update.
inline constexpr std::chrono::seconds kStoreIndexLockWait{5};
// About 220 bytes an entry: room for a million receipts.
inline constexpr size_t kMaxStoreIndexBytes = size_t{256} << 20;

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

// The compact text of an index, members in table order, no newline.
std::string write_receipt_store_index_text(const ReceiptStoreIndex& index);

// Writes index.json compactly through an atomic rename, without syncing.
StoreResult<void> write_receipt_store_index(const base::StoreDirectory& store, const ReceiptStoreIndex& index);

struct StoreIndexReadLock;

// The exclusive lock on index.json.lock of a store, held until destroyed.
class StoreIndexLock {
 public:
  // Takes the lock (creating the lock file, mode 600, links not followed),
  // waiting up to `wait` for another writer. IndexStale when the wait runs
  // out or the lock file cannot be opened or locked.
  static StoreResult<StoreIndexLock> acquire(const base::StoreDirectory& store, std::chrono::milliseconds wait);
  // The same for a reader of the whole store, which may lack the right to
  // create or write the lock file, and makes none unless `create`: one it may
  // only read is locked all the same; none it can open (nor make), or one
  // that cannot be locked at all, is nothing to wait for (no lock, and why).
  // IndexStale only when the wait ran out.
  static StoreResult<StoreIndexReadLock> acquire_for_reading(const base::StoreDirectory& store,
                                                             std::chrono::milliseconds wait, bool create);

  StoreIndexLock(StoreIndexLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreIndexLock& operator=(StoreIndexLock&&) = delete;
  ~StoreIndexLock();

 private:
  explicit StoreIndexLock(int fd) : fd_(fd) {}
  // Locks fd_, waiting up to `wait`.
  StoreResult<void> take(const std::filesystem::path& store_dir, std::chrono::milliseconds wait);
  int fd_;
};

// What a reader of the whole store got: the lock, or none and why, in the
// words a store write uses for a lock it cannot take.
struct StoreIndexReadLock {
  std::optional<StoreIndexLock> lock;
  std::string why_none;
};

// The warning that receipts were put in place without the index lock (not
// held for `why`), so index.json does not list them, and what lists them.
std::string unlisted_receipts_warning(std::string_view why);

// Adds the receipts of one store unit that the index does not list yet when
// it fits the directory (the directory holds exactly that many receipt files
// more than it lists), else rebuilds it: one index write for
// the unit, however many receipts it brought. On the way, removes the
// temporary files of store writers that died before their rename. Returns
// the warnings of the rebuild; IndexStale when even the rebuild failed. The
// caller holds the index lock, and held it already when it wrote the receipt
// files, so that concurrent writers keep the count of receipt files exact and
// none of them has to rebuild.
StoreResult<std::vector<std::string>> update_receipt_store_index(const StoreIndexLock& lock,
                                                                 const base::StoreDirectory& store,
                                                                 const std::vector<const Receipt*>& receipts,
                                                                 const ReceiptSigningContext& context);

// Lists every receipt file of the store. A file that does not read as a
// receipt is left out and named in the returned warnings, so one stray file
// cannot block every later store; a receipt whose proof fails under
// `context` stops the rebuild with ReceiptProofInvalid (the first met in the
// listing) and index.json is left as it was.
StoreResult<std::vector<std::string>> rebuild_receipt_store_index(const base::StoreDirectory& store,
                                                                  const ReceiptSigningContext& context);

// Nanoseconds since the Unix epoch in decimal ("0" before the epoch).
std::string epoch_nanos_text();

}  // namespace zelk::receipt
