// Store writes as units. A graph run's receipts point at each other (the
// children at their parent, the parent at its children), so a store holding
// only some of them fails verification, and a run's checkpoint says whether
// its receipts were stored. Such files come into the store together: their
// bytes go first into one commit record, written whole through a rename (the
// commit point), then into place; a record left by a writer that died is
// carried out by the next writer or verification.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/stop_gate.h"
#include "zelk/base/temp_files.h"
#include "zelk/receipt/canonical.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/store.h"
#include "zelk/receipt/store_index.h"
#include "zelk/receipt/tree.h"

namespace zelk::receipt {
namespace {

namespace fs = std::filesystem;
using Kind = ReceiptStoreError::Kind;

ReceiptStoreError unit_error(Kind kind, fs::path path, std::string detail = {}, std::string receipt_id = {}) {
  return ReceiptStoreError{kind, std::move(path), std::move(receipt_id), std::move(detail)};
}

// The tree of a unit's own receipts, which are never left out.
constexpr size_t kOwnTree = static_cast<size_t>(-1);

// A receipt of a unit with the bytes its file gets.
struct UnitReceipt {
  const Receipt* receipt;
  std::string file_name;
  std::string bytes;
  size_t tree = kOwnTree;  // the nested tree it came with; left out with that tree
};

// The nested receipts grouped into trees: a receipt without a parent
// reference, and the receipts it lists as children (by id and digest) whose
// parent reference names it, and so on down. Ids leave lineage out, so one
// receipt can be listed by several (identical children of graphs of one id):
// it is then in each of their trees. A receipt with a parent reference that
// no tree reaches would fail verification and is in none. Trees in the order
// of their first receipt, each holding its receipts' positions in unit order.
std::vector<std::vector<size_t>> nested_trees(const std::vector<const Receipt*>& nested) {
  std::multimap<std::string_view, size_t> by_id;
  for (size_t i = 0; i < nested.size(); ++i) by_id.emplace(nested[i]->id.view(), i);
  auto parent_id = [](const Receipt& r) {
    return r.lineage && r.lineage->parent ? receipt_id_from_uri(r.lineage->parent->uri.view()) : std::string_view();
  };
  std::vector<std::vector<size_t>> trees;
  for (size_t root = 0; root < nested.size(); ++root) {
    const Receipt& r = *nested[root];
    if (r.lineage && r.lineage->parent) continue;
    std::set<size_t> members{root};
    // A child's digest covers its parent reference and a parent's covers its
    // children's digests, so no walk loops; the member set ends a forged one.
    for (std::vector<size_t> todo{root}; !todo.empty();) {
      const Receipt& parent = *nested[todo.back()];
      todo.pop_back();
      if (!parent.lineage) continue;
      for (const Reference& ref : parent.lineage->children) {
        if (ref.type != base::ReferenceKind::kReceipt || !ref.locator) continue;
        auto [from, to] = by_id.equal_range(receipt_id_from_uri(ref.uri.view()));
        for (auto it = from; it != to; ++it) {
          const Receipt& child = *nested[it->second];
          if (child.digest.view() == ref.locator->view() && parent_id(child) == parent.id.view() &&
              members.insert(it->second).second)
            todo.push_back(it->second);
        }
      }
    }
    trees.emplace_back(members.begin(), members.end());
  }
  std::ranges::stable_sort(trees, {}, [](const std::vector<size_t>& tree) { return tree.front(); });
  return trees;
}

StoreResult<void> ensure_store_directory(const fs::path& store_dir) {
  std::error_code ec;
  auto status = fs::status(store_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(unit_error(Kind::kStoreUnreadable, store_dir, ec.message()));
  if (!fs::exists(status)) {
    fs::create_directories(store_dir, ec);
    if (ec) return std::unexpected(unit_error(Kind::kStoreUnreadable, store_dir, ec.message()));
  } else if (!fs::is_directory(status)) {
    return std::unexpected(unit_error(Kind::kStoreNotDirectory, store_dir));
  }
  return {};
}

bool is_run_file_name(std::string_view name) {
  return !name.empty() && !name.starts_with('.') && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Commit records are "<pid>-<random hex>.json". A writer holds its record
// locked (base::HeldFile) from before its rename until it has removed it, and
// says so by kHeldTemporarySuffixDigits random digits: such a record's writer
// is gone when its lock is free. Records with other digits come from writers
// before the lock and are judged by their pid, as older readers judge all.
struct CommitRecordName {
  long pid = 0;
  bool held = false;
};

std::optional<CommitRecordName> parse_commit_record_name(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  name.remove_suffix(5);
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid < 1) return std::nullopt;
  const std::string_view digits = name.substr(dash + 1);
  for (char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
  return CommitRecordName{pid, digits.size() == base::kHeldTemporarySuffixDigits};
}

bool is_commit_record_name(std::string_view name) { return parse_commit_record_name(name).has_value(); }

// A record whose writer is gone, taken over: a held one stays held by the
// taker until it is removed, so no two carry it out at once.
struct LeftRecord {
  std::string name;
  std::optional<base::HeldFile> hold;
};

std::vector<LeftRecord> records_of_gone_writers(const fs::path& dir) {
  std::vector<LeftRecord> left;
  auto listing = base::DirectoryListing::open(dir);
  if (!listing) return left;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    std::string name((*entry)->name);
    auto record = parse_commit_record_name(name);
    if (!record) continue;
    if (record->held) {
      if (auto hold = base::take_released_file(listing->fd(), name)) left.push_back({std::move(name), std::move(hold)});
    } else if (base::left_by_gone_writer(listing->fd(), name, record->pid, S_IFREG)) {
      left.push_back({std::move(name), std::nullopt});
    }
  }
  return left;
}

std::expected<std::string, std::string> commit_record_text(const std::vector<UnitReceipt>& receipts,
                                                          const std::optional<StoreRunFile>& run_file) {
  base::JsonWriter w;
  w.begin_object().key("receipts").begin_array();
  for (const UnitReceipt& r : receipts) w.begin_object().member("file", r.file_name).member("text", r.bytes).end_object();
  w.end_array();
  if (run_file) w.key("run_file").begin_object().member("name", run_file->name).member("text", run_file->bytes).end_object();
  w.end_object();
  auto text = w.finish();
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

// A commit record read back: its receipts, checked to be receipts under
// their own content address, and its run file.
struct CommitRecord {
  std::vector<Receipt> parsed;
  std::vector<UnitReceipt> receipts;
  std::optional<StoreRunFile> run_file;
};

const base::JsonContent* member_of(const base::JsonContent& object, std::string_view name) {
  for (const auto& [key, value] : object.as_object())
    if (key == name) return &value;
  return nullptr;
}

std::expected<std::pair<std::string, std::string>, std::string> name_and_text(const base::JsonContent& entry,
                                                                             std::string_view name_member) {
  if (!entry.is_object() || entry.as_object().size() != 2) return std::unexpected("an entry is not a file record");
  const base::JsonContent* name = member_of(entry, name_member);
  const base::JsonContent* text = member_of(entry, "text");
  if (name == nullptr || text == nullptr || !name->is_string() || !text->is_string())
    return std::unexpected("an entry is not a file record");
  return std::pair{name->as_string(), text->as_string()};
}

std::expected<CommitRecord, std::string> read_commit_record(const fs::path& path) {
  auto text = base::read_regular_file(path, kMaxStoreCommitBytes);
  if (!text) return std::unexpected(text.error().message());
  auto content = base::parse_json_content(*text);
  if (!content) return std::unexpected(content.error().to_string());
  if (!content->is_object()) return std::unexpected("not an object");
  const base::JsonContent* receipts = member_of(*content, "receipts");
  const base::JsonContent* run_file = member_of(*content, "run_file");
  if (receipts == nullptr || !receipts->is_array() || content->as_object().size() != (run_file ? 2u : 1u))
    return std::unexpected("not a commit record");
  CommitRecord record;
  record.parsed.reserve(receipts->as_array().size());
  for (const base::JsonContent& entry : receipts->as_array()) {
    auto file = name_and_text(entry, "file");
    if (!file) return std::unexpected(file.error());
    auto& [file_name, bytes] = *file;
    if (!is_receipt_file_basename(file_name)) return std::unexpected(fmt::format("not a receipt file name: {}", file_name));
    const std::string_view stem = std::string_view(file_name).substr(0, file_name.size() - 5);
    auto receipt = read_stored_receipt(bytes, path, stem);
    if (!receipt) return std::unexpected(receipt.error().message());
    auto address = receipt_content_address(*receipt);
    if (!address || *address != receipt->id.str())
      return std::unexpected(fmt::format("receipt {} is not at its content address", file_name));
    record.parsed.push_back(std::move(*receipt));
    record.receipts.push_back({&record.parsed.back(), std::move(file_name), std::move(bytes)});
  }
  if (run_file) {
    auto file = name_and_text(*run_file, "name");
    if (!file) return std::unexpected(file.error());
    if (!is_run_file_name(file->first)) return std::unexpected(fmt::format("not a run file name: {}", file->first));
    record.run_file = StoreRunFile{std::move(file->first), std::move(file->second)};
  }
  return record;
}

// Puts a unit's files in place: each receipt by a rename that never replaces
// (an identical file is kept), the ones written listed in the index under
// `lock` in one update, then the run file. Goes on past a failure so the rest
// of the unit still lands; the first failure is the result.
StoreResult<void> put_unit_in_place(const fs::path& store_dir, const std::vector<UnitReceipt>& receipts,
                                    const std::optional<StoreRunFile>& run_file, const StoreIndexLock* lock,
                                    const ReceiptSigningContext& context, StoreWriteOutcome& outcome) {
  StoreResult<void> result;
  auto fail = [&](ReceiptStoreError error) {
    if (result) result = std::unexpected(std::move(error));
  };
  std::vector<const Receipt*> written;
  for (const UnitReceipt& r : receipts) {
    const fs::path target = store_dir / r.file_name;
    auto created = base::create_file_atomically(store_dir, r.file_name, r.bytes, base::WriteSync::kDurable);
    if (!created) {
      if (created.error().kind == base::AtomicWriteError::Kind::kConflict) {
        fail(unit_error(Kind::kReceiptContentConflict, target, {}, r.receipt->id.str()));
      } else {
        fail(unit_error(Kind::kStoreUnreadable, target, created.error().message()));
      }
      continue;
    }
    if (*created == base::CreateOutcome::kWritten) written.push_back(r.receipt);
  }
  if (!written.empty()) outcome.written = true;
  if (lock != nullptr && !written.empty()) {
    auto index = update_receipt_store_index(*lock, store_dir, written, context);
    if (!index) {
      outcome.warnings.push_back(index.error().message());
    } else {
      for (std::string& warning : *index) outcome.warnings.push_back(std::move(warning));
    }
  }
  if (run_file) {
    const fs::path relative = fs::path(kStoreRunsDirName) / run_file->name;
    auto replaced = base::replace_file_below(store_dir, relative, run_file->bytes, base::WriteSync::kDurable);
    if (!replaced) fail(unit_error(Kind::kStoreUnreadable, store_dir / relative, replaced.error().message()));
  }
  return result;
}

// Carries out the records of gone writers in the store's commit directory
// (the caller holds `lock` when it could take it); `left` as
// records_of_gone_writers found them, or found now when not given.
void complete_dead_records(const fs::path& store_dir, const StoreIndexLock* lock, const ReceiptSigningContext& context,
                           StoreCommitTelling telling, std::vector<std::string>& warnings,
                           std::optional<std::vector<LeftRecord>> left = std::nullopt) {
  const fs::path dir = store_dir / kStoreCommitDirName;
  // Records whose writer died before their rename never took effect.
  base::remove_dead_writer_temp_files(dir, [](std::string_view target) { return is_commit_record_name(target); });
  if (!left) left = records_of_gone_writers(dir);
  for (const LeftRecord& left_record : *left) {
    const std::string& name = left_record.name;
    const std::string path = (dir / name).string();
    auto record = read_commit_record(dir / name);
    bool whole = false;
    if (!record) {
      warnings.push_back(fmt::format("removed unreadable receipt store commit {}: {}", path, record.error()));
    } else {
      StoreWriteOutcome outcome;
      auto placed = put_unit_in_place(store_dir, record->receipts, record->run_file, lock, context, outcome);
      for (std::string& warning : outcome.warnings) warnings.push_back(std::move(warning));
      if (!placed) {
        warnings.push_back(
            fmt::format("receipt store commit {} was completed in part: {}", path, placed.error().message()));
      }
      whole = placed.has_value();
    }
    // The record goes while still held, so no later taker finds it again.
    if (auto removed = base::remove_file_durably(dir, name); !removed) {
      warnings.push_back(
          fmt::format("receipt store commit {} could not be removed: {}", path, removed.error().message()));
    } else if (whole && telling == StoreCommitTelling::kEveryRecord) {
      warnings.push_back(fmt::format("carried out receipt store commit {} left by a writer that is gone", path));
    }
  }
}

StoreResult<StoreWriteOutcome> write_unit(const fs::path& store_dir, const std::vector<const Receipt*>& own,
                                          const std::vector<const Receipt*>& nested,
                                          const ReceiptSigningContext& context,
                                          const std::optional<StoreRunFile>& run_file) {
  // A stopping process begins no store write, not even its directory or lock.
  base::pass_stop_gate();
  auto prepare = [&](const Receipt* receipt, size_t tree) -> StoreResult<UnitReceipt> {
    auto file_name = receipt_file_name_for_id(receipt->id.str());
    if (!file_name) return std::unexpected(file_name.error());
    const fs::path target = store_dir / *file_name;
    auto bytes = write_receipt_json(*receipt);
    if (!bytes) return std::unexpected(unit_error(Kind::kReceiptShapeInvalid, target, bytes.error().message()));
    if (auto verified = verify_stored_receipt(target, *receipt, context); !verified)
      return std::unexpected(verified.error());
    return UnitReceipt{receipt, std::move(*file_name), std::move(*bytes), tree};
  };
  std::vector<UnitReceipt> unit;
  enum class Held { kNo, kSame, kOther };
  auto unit_holds = [&](const UnitReceipt& r) {
    auto same = std::find_if(unit.begin(), unit.end(), [&](const UnitReceipt& u) { return u.file_name == r.file_name; });
    if (same == unit.end()) return Held::kNo;
    return same->bytes == r.bytes ? Held::kSame : Held::kOther;
  };
  for (const Receipt* receipt : own) {
    auto prepared = prepare(receipt, kOwnTree);
    if (!prepared) return std::unexpected(prepared.error());
    const Held in_unit = unit_holds(*prepared);
    if (in_unit == Held::kOther)
      return std::unexpected(
          unit_error(Kind::kReceiptContentConflict, store_dir / prepared->file_name, {}, receipt->id.str()));
    if (in_unit == Held::kNo) unit.push_back(std::move(*prepared));
  }
  // A nested tree comes in whole or not at all: one receipt of it whose id
  // the unit already holds with other content (the run's own first, then
  // earlier trees) leaves all of it out, its graph receipt too.
  const std::vector<std::vector<size_t>> trees = nested_trees(nested);
  for (size_t t = 0; t < trees.size(); ++t) {
    const size_t before = unit.size();
    for (size_t i : trees[t]) {
      auto prepared = prepare(nested[i], t);
      if (!prepared) return std::unexpected(prepared.error());
      const Held in_unit = unit_holds(*prepared);
      if (in_unit == Held::kOther) {
        unit.erase(unit.begin() + static_cast<std::ptrdiff_t>(before), unit.end());
        break;
      }
      if (in_unit == Held::kNo) unit.push_back(std::move(*prepared));
    }
  }
  if (run_file && !is_run_file_name(run_file->name))
    return std::unexpected(unit_error(Kind::kPathNotProjectable, store_dir / kStoreRunsDirName, run_file->name));
  if (auto made = ensure_store_directory(store_dir); !made) return std::unexpected(made.error());

  // The lock keeps store writers in turn; a unit is written even when it
  // cannot be had: the index is repaired by a later store, a lost receipt by
  // nothing.
  auto lock = StoreIndexLock::acquire(store_dir, kStoreIndexLockWait);
  const StoreIndexLock* held = lock ? &*lock : nullptr;
  StoreWriteOutcome outcome;
  complete_dead_records(store_dir, held, context, StoreCommitTelling::kProblems, outcome.warnings);

  // What the store already holds is kept when identical; when not, it
  // refuses the whole unit before anything of it is written, or leaves out
  // the nested tree the receipt came with.
  std::vector<bool> stored(unit.size(), false);
  std::set<size_t> trees_left_out;
  for (size_t i = 0; i < unit.size(); ++i) {
    const UnitReceipt& r = unit[i];
    const fs::path target = store_dir / r.file_name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) continue;
    auto existing = base::read_regular_file(target, r.bytes.size() + 1);
    if (!existing && existing.error() != std::errc::file_too_large)
      return std::unexpected(unit_error(Kind::kReceiptUnreadable, target, existing.error().message()));
    if (existing && *existing == r.bytes) {
      stored[i] = true;
    } else if (r.tree != kOwnTree) {
      trees_left_out.insert(r.tree);
    } else {
      return std::unexpected(unit_error(Kind::kReceiptContentConflict, target, {}, r.receipt->id.str()));
    }
  }
  std::vector<UnitReceipt> missing;
  for (size_t i = 0; i < unit.size(); ++i)
    if (!stored[i] && !trees_left_out.contains(unit[i].tree)) missing.push_back(std::move(unit[i]));
  if (missing.empty() && !run_file) return outcome;
  if (!lock) outcome.warnings.push_back(lock.error().message());

  // One file needs no record: its rename is the whole write.
  std::optional<std::string> record_name;
  // Held until the record is removed: while held, no one takes it over.
  base::HeldFile record_hold;
  const fs::path record_dir = store_dir / kStoreCommitDirName;
  if (missing.size() + (run_file ? 1 : 0) > 1) {
    auto text = commit_record_text(missing, run_file);
    if (!text) return std::unexpected(unit_error(Kind::kStoreUnreadable, record_dir, text.error()));
    if (text->size() > kMaxStoreCommitBytes)
      return std::unexpected(unit_error(
          Kind::kStoreUnreadable, record_dir,
          fmt::format("a commit of {} bytes exceeds the {}-byte limit", text->size(), kMaxStoreCommitBytes)));
    if (auto made = base::create_directories_below(store_dir, kStoreCommitDirName); !made)
      return std::unexpected(unit_error(Kind::kStoreUnreadable, record_dir, made.error().message()));
    record_name = fmt::format("{}-{}.json", ::getpid(), base::random_hex(base::kHeldTemporarySuffixDigits / 2));
    auto written = base::write_held_file_atomically(record_dir, *record_name, *text, base::WriteSync::kDurable);
    if (!written) return std::unexpected(unit_error(Kind::kStoreUnreadable, record_dir, written.error().message()));
    record_hold = std::move(*written);
  }
  auto placed = put_unit_in_place(store_dir, missing, run_file, held, context, outcome);
  if (record_name) {
    if (auto removed = base::remove_file_durably(record_dir, *record_name); !removed)
      outcome.warnings.push_back(fmt::format("receipt store commit {} could not be removed: {}",
                                             (record_dir / *record_name).string(), removed.error().message()));
  }
  if (!placed) return std::unexpected(placed.error());
  return outcome;
}

}  // namespace

StoreResult<StoreWriteOutcome> write_receipt_to_store(const fs::path& store_dir, const Receipt& receipt,
                                                      const ReceiptSigningContext& context) {
  return write_unit(store_dir, {&receipt}, {}, context, std::nullopt);
}

StoreResult<StoreWriteOutcome> write_receipts_to_store(const fs::path& store_dir, const ReceiptUnit& unit,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file) {
  auto pointers = [](const std::vector<Receipt>& receipts) {
    std::vector<const Receipt*> out;
    out.reserve(receipts.size());
    for (const Receipt& receipt : receipts) out.push_back(&receipt);
    return out;
  };
  return write_unit(store_dir, pointers(unit.own), pointers(unit.nested), context, run_file);
}

StoreResult<StoreWriteOutcome> write_receipts_to_store(const fs::path& store_dir, const std::vector<Receipt>& receipts,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file) {
  std::vector<const Receipt*> own;
  own.reserve(receipts.size());
  for (const Receipt& receipt : receipts) own.push_back(&receipt);
  return write_unit(store_dir, own, {}, context, run_file);
}

std::vector<std::string> complete_interrupted_store_writes(const fs::path& store_dir,
                                                           const ReceiptSigningContext& context,
                                                           StoreCommitTelling telling) {
  std::vector<std::string> warnings;
  const fs::path dir = store_dir / kStoreCommitDirName;
  std::vector<LeftRecord> left = records_of_gone_writers(dir);
  if (left.empty()) {
    base::remove_dead_writer_temp_files(dir, [](std::string_view target) { return is_commit_record_name(target); });
    return warnings;
  }
  auto lock = StoreIndexLock::acquire(store_dir, kStoreIndexLockWait);
  if (!lock) warnings.push_back(lock.error().message());
  complete_dead_records(store_dir, lock ? &*lock : nullptr, context, telling, warnings, std::move(left));
  return warnings;
}

std::vector<PendingStoreCommit> pending_store_commits(const fs::path& store_dir) {
  std::vector<PendingStoreCommit> pending;
  const fs::path dir = store_dir / kStoreCommitDirName;
  auto listing = base::DirectoryListing::open(dir);
  if (!listing) return pending;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    const std::string name((*entry)->name);
    if (!is_commit_record_name(name)) continue;
    struct stat st {};
    if (::fstatat(listing->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    PendingStoreCommit record{dir / name, std::nullopt};
    if (st.st_uid != ::geteuid()) record.owner = static_cast<unsigned>(st.st_uid);
    pending.push_back(std::move(record));
  }
  std::ranges::sort(pending, {}, &PendingStoreCommit::path);
  return pending;
}

std::string PendingStoreCommit::message() const {
  if (owner)
    return fmt::format(
        "receipt store commit {} belongs to user {}: a store write or zelk verify run by that user carries it out",
        path.string(), *owner);
  return fmt::format(
      "receipt store commit {} belongs to a writer still at work: a store write or zelk verify carries it out once "
      "that writer is gone",
      path.string());
}

}  // namespace zelk::receipt
