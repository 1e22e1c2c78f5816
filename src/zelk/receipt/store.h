// The local receipt store: one "<id>.json" file per sealed receipt, each
// verified before it is written and written once through an atomic rename,
// beside the index.json listing (store_index.h). Also the helpers other
// readers of a store share: file-name tests and the reader of a stored file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/store_directory.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing.h"
#include "zelk/receipt/signing_settings.h"

namespace zelk::receipt {

// The effect state kept beside the receipts when nothing names another place.
inline constexpr std::string_view kStoreEffectStateFileName = "effect-state.json";

// Files read from a store are capped so a stray huge file cannot exhaust memory.
inline constexpr size_t kMaxStoredReceiptBytes = 10'485'760;

struct ReceiptStoreError {
  enum class Kind {
    kStoreMissing,
    kStoreNotDirectory,
    kStoreUnreadable,
    kStoreUnwritable,  // a write into the store failed (a read-only store, no space, no right)
    kReceiptIdInvalid,
    kReceiptMissing,
    kReceiptUnreadable,
    kReceiptJsonMalformed,
    kReceiptSchemaUnsupported,
    kReceiptShapeInvalid,
    kReceiptIdFileNameMismatch,
    kReceiptProofInvalid,
    kReceiptContentConflict,
    kIndexMalformed,
    kIndexStale,
    kPathNotProjectable,
  };
  Kind kind;
  std::filesystem::path path;  // carried, shown by none of the messages
  std::string receipt_id;      // id-carrying kinds
  std::string detail;          // the I/O error, message, schema or file stem; ReceiptMissing's is not shown
  std::string findings_words;  // ReceiptProofInvalid by the strict checks: its findings in words

  std::string message() const;
  // The message, a proof's findings said in words as verification says them
  // rather than listed as records: what a warning to the user says.
  std::string message_in_words() const;
};

template <class T>
using StoreResult = std::expected<T, ReceiptStoreError>;

// What a successful store did, and the warnings the caller prints as
// "warning: {}" (an index that could not be brought up to date, receipt
// files the index rebuild had to leave out).
struct StoreWriteOutcome {
  bool written = false;  // false when the identical file was already there
  std::vector<std::string> warnings;
  // Receipts were put in place without the index lock: index.json may not
  // list them.
  bool unlisted = false;
};

// "<id>.json"; refuses "", ".", ".." and ids holding "/" or "\".
StoreResult<std::string> receipt_file_name_for_id(std::string_view receipt_id);
// Whether receipt_file_name_for_id accepts the id.
bool is_storable_receipt_id(std::string_view receipt_id);

// Whether the last component names a receipt file: "sha256:" and 64 hex
// digits (either case), then ".json"; index.json and effect-state.json never.
bool is_receipt_file_name(const std::filesystem::path& path);
// The same test of a bare file name, as a directory listing gives it.
bool is_receipt_file_basename(std::string_view name);

// The store a run writes in, opened when the run first needs it and kept
// from then on: every file the run makes, writes or renames in the store,
// and every one it gives to the store's owner, is reached from that one
// descriptor, so a store whose name is swapped for a link meanwhile keeps
// getting them. The path may lead to the store through links; it is judged
// once, as opened. Copies share the one store; it may be used from several
// threads.
class RunStore {
 public:
  explicit RunStore(std::filesystem::path dir);

  const std::filesystem::path& path() const { return dir_; }
  // The store directory, opened now or before: nullptr when it is missing
  // (kLeave), made first then (kMake) as base::StoreDirectory::open_or_make
  // makes it; the directory's error otherwise.
  std::expected<const base::StoreDirectory*, base::StoreDirectoryError> directory(
      base::StoreDirectory::Missing missing) const;
  // The store, made when missing (with the missing directories above it,
  // given to the owner of the nearest existing one): StoreNotDirectory,
  // StoreUnreadable, or StoreUnwritable when it cannot be made.
  StoreResult<const base::StoreDirectory*> open_or_make() const;
  // The store when it is there, nullptr when it is not; StoreNotDirectory or
  // StoreUnreadable.
  StoreResult<const base::StoreDirectory*> open_existing() const;

 private:
  struct Opened;
  std::filesystem::path dir_;
  std::shared_ptr<Opened> opened_;
};

// Reads a receipt file's text: JSON, then its schema, then the whole receipt,
// whose id must equal the file stem.
StoreResult<Receipt> read_stored_receipt(std::string_view text, const std::filesystem::path& path,
                                         std::string_view file_stem);

// Reads the file `name` of the store `store` (named as below it in errors):
// a regular file of at most kMaxStoredReceiptBytes, reached below the
// store's descriptor by that one name. A symbolic link there is never
// followed, whatever it leads to: ReceiptUnreadable naming it as
// symbolic_link_refusal does. ReceiptMissing when gone, else
// ReceiptUnreadable; either carries in `detail` why, in the system's words.
StoreResult<std::string> read_store_file_at(const base::StoreDirectory& store, std::string_view name);

// The id must be the recomputed content address and the strict proof checks
// must pass with `context` as signature verifier; else ReceiptProofInvalid.
StoreResult<void> verify_stored_receipt(const std::filesystem::path& path, const Receipt& receipt,
                                        const ReceiptSigningContext& context);

// Verifies and writes a receipt into the store (made when missing) and
// updates the index. An identical stored file is success without writing; a
// different one under the same id is ReceiptContentConflict. A symbolic link
// met in the store where a directory is reached (`runs`, `.commits`) fails
// the write with StoreUnwritable naming it, before anything is written.
StoreResult<StoreWriteOutcome> write_receipt_to_store(const RunStore& store, const Receipt& receipt,
                                                      const ReceiptSigningContext& context);
// The same into the store `store_dir`, opened for this one write.
StoreResult<StoreWriteOutcome> write_receipt_to_store(const std::filesystem::path& store_dir, const Receipt& receipt,
                                                      const ReceiptSigningContext& context);

// The directory of a store where a run keeps its files (checkpoints).
inline constexpr std::string_view kStoreRunsDirName = "runs";
// The directory of a store holding the records of writes in progress.
inline constexpr std::string_view kStoreCommitDirName = ".commits";
// A commit record larger than this is never written nor read.
inline constexpr size_t kMaxStoreCommitBytes = size_t{256} << 20;

// A file of a run that comes into the store with its receipts:
// "runs/<name>", replacing what is there.
struct StoreRunFile {
  std::string name;  // a plain file name: no "/", not starting with "."
  std::string bytes;
};

// The receipts a run stores as one unit: its own, and the trees of the runs
// nested inside it (nested graph runs), which are roots of their own. A
// receipt id leaves lineage out, so a receipt of a nested tree can share its
// id with one of the run's own or of another nested tree while its parent or
// children differ (graph receipts of one graph name sealed at one time, step
// receipts of one step id in one run); a store holds one file under a name,
// and a tree missing the receipt it names fails verification.
struct ReceiptUnit {
  std::vector<Receipt> own;     // each stored, or the write fails
  std::vector<Receipt> nested;  // whole trees stored where they fit, first come first kept
};

// Writes a unit's receipts, and the run file beside them: each receipt is
// verified and checked against what the store holds before anything is
// written (an identical stored file is kept; a different one is
// ReceiptContentConflict for the run's own), then all of them are recorded in
// one commit record under kStoreCommitDirName (with what stood at the run
// file's path) and put in place, the run file last, once every receipt is
// there. A nested
// tree (a receipt with the receipts whose parent it is and which it lists as
// children, and so on down) one of whose ids the unit (its own receipts
// first) or the store already holds with other content is left out whole. A
// writer killed before its record is complete leaves nothing of the unit;
// one killed after it, or one that fails to put every file in place (its
// error is the result), leaves the record, which
// complete_interrupted_store_writes (run by every store write) carries out.
// So a store never holds part of a receipt tree for longer than it takes to
// carry its record out, and never loses one.
StoreResult<StoreWriteOutcome> write_receipts_to_store(const RunStore& store, const ReceiptUnit& unit,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file = std::nullopt);
// The same for a unit of the run's own receipts only.
StoreResult<StoreWriteOutcome> write_receipts_to_store(const RunStore& store, const std::vector<Receipt>& receipts,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file = std::nullopt);
// The two of them into the store `store_dir`, opened for this one write.
StoreResult<StoreWriteOutcome> write_receipts_to_store(const std::filesystem::path& store_dir, const ReceiptUnit& unit,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file = std::nullopt);
StoreResult<StoreWriteOutcome> write_receipts_to_store(const std::filesystem::path& store_dir,
                                                       const std::vector<Receipt>& receipts,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file = std::nullopt);

// What carrying out records reports: only what went wrong (a store write),
// or also each record carried out whole (verification).
enum class StoreCommitTelling { kProblems, kEveryRecord };

// A commit record still in the store, or its commit directory, and what
// keeps it there.
struct PendingStoreCommit {
  enum class Kind {
    kWriterAtWork,      // its writer holds it
    kOtherUser,         // another user's (`owner`), which this user leaves alone
    kNotCarriedOut,     // its writer is gone, and carrying it out failed (`error`)
    kConflict,          // its writer is gone, and a receipt file of the store (`file`) differs from its own
    kLeft,              // its writer is gone, and it has not been tried since
    kDirectoryRefused,  // the commit directory cannot be used (`error`): a link, or not to be opened
    kOthersStore,       // its writer is gone, in a store of another user (`owner`), where verify makes no file
  };
  std::filesystem::path path;
  Kind kind = Kind::kWriterAtWork;
  unsigned owner = 0;
  std::string error;
  std::filesystem::path file;
  // Names the record and what carries it out.
  std::string message() const;
};

// What carrying out the records of gone writers did: the lines that tell it
// (each record carried out, with kEveryRecord; records removed as
// unreadable; index warnings), and the records it could not carry out.
struct StoreCommitSweep {
  std::vector<std::string> told;
  std::vector<PendingStoreCommit> not_carried_out;
  // A record was carried out without the index lock: index.json may not
  // list its receipts.
  bool unlisted = false;
};

// Carries out the commit records of writers that died before finishing them,
// one record at a time: every file of a record is put in place (receipts
// never replacing a stored file and all listed in the index; the run file
// once they all are, and only over what stood at its path when the record
// was made, never over a later run's) and only then is the record removed.
// A record one of whose receipts the store holds with other content stays
// (kConflict): no write carries it out until that file is mended. A record whose content is not one (not
// JSON, not a record, a receipt not at its content address, a file no writer
// here would write) is removed with nothing of it written. A record that
// cannot be read, or whose files cannot all be put in place (no space, no
// descriptor, a read-only store, a file in the way), stays and is named in
// not_carried_out with what failed. A record's writer is gone when the lock
// it holds on its record is free (a record without one, from before the
// lock: when no process has its pid); records of live writers and of other
// users are left alone. The commit directory is never followed through a
// link. A store without records costs two directory opens; a store not
// there has none.
StoreCommitSweep carry_out_interrupted_store_writes(const RunStore& store, const ReceiptSigningContext& context,
                                                     StoreCommitTelling telling = StoreCommitTelling::kProblems);
class StoreIndexLock;
// The same for a caller that has opened the store and tried the index lock
// itself: `held` when it holds it, else none (the records are carried out
// all the same).
StoreCommitSweep carry_out_interrupted_store_writes_holding(const StoreIndexLock* held,
                                                             const base::StoreDirectory& store,
                                                             const ReceiptSigningContext& context,
                                                             StoreCommitTelling telling);
// The same as warnings: what was told, then each record not carried out.
std::vector<std::string> complete_interrupted_store_writes(const RunStore& store, const ReceiptSigningContext& context,
                                                           StoreCommitTelling telling = StoreCommitTelling::kProblems);
// The same for the store `store_dir`, opened for this one sweep.
std::vector<std::string> complete_interrupted_store_writes(const std::filesystem::path& store_dir,
                                                           const ReceiptSigningContext& context,
                                                           StoreCommitTelling telling = StoreCommitTelling::kProblems);

// The commit records in the store and what keeps each there, by path:
// `failed` (what a sweep could not carry out) as they stand, the others as
// their lock and owner say now.
std::vector<PendingStoreCommit> pending_store_commits(const base::StoreDirectory& store,
                                                      const std::vector<PendingStoreCommit>& failed);

// The signing context a store check uses for a run with or without a signer.
ReceiptSigningContext signing_context_for(const ConfiguredReceiptSigner* signer);

}  // namespace zelk::receipt
