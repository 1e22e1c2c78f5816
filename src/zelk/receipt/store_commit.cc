// Store writes as units. A graph run's receipts point at each other (the
// children at their parent, the parent at its children), so a store holding
// only some of them fails verification, and a run's checkpoint says whether
// its receipts were stored. Such files come into the store together: their
// bytes go first into one commit record, written whole through a rename (the
// commit point), then into place, and the record goes only once all of them
// are there. A record left by a writer that died, or by one that could not
// put every file in place, is carried out by the next writer or verification
// that can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/digest.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/file_io.h"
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

// The store's commit directory, opened without following a link, so that
// nothing a link points at is read, written or removed as a record.
using CommitDirectory = base::StoreDirectory;

PendingStoreCommit refused_commit_directory(fs::path path, std::string error) {
  return PendingStoreCommit{std::move(path), PendingStoreCommit::Kind::kDirectoryRefused, 0, std::move(error)};
}

// The commit directory of the store, made first when `create` is set.
// Nothing when it does not exist (and is not to be made); why it cannot be
// used otherwise.
std::expected<std::optional<CommitDirectory>, PendingStoreCommit> open_commit_directory(const base::StoreDirectory& store,
                                                                                      bool create) {
  using Missing = base::StoreDirectory::Missing;
  auto dir = store.beneath(kStoreCommitDirName, create ? Missing::kMake : Missing::kLeave);
  if (dir) return std::move(*dir);
  const base::StoreDirectoryError& error = dir.error();
  if (error.kind == base::StoreDirectoryError::Kind::kLink)
    return std::unexpected(refused_commit_directory(error.path, fmt::format("it is {}", base::kSymbolicLinkRefusal)));
  if (error.error == std::errc::no_such_file_or_directory && !create) return std::nullopt;
  return std::unexpected(refused_commit_directory(error.path, error.message()));
}

// The names of the commit records in the directory, sorted.
std::vector<std::string> commit_record_names(const CommitDirectory& dir) {
  std::vector<std::string> names;
  auto listing = base::DirectoryListing::open_at(dir.fd());
  if (!listing) return names;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    if (is_commit_record_name((*entry)->name)) names.emplace_back((*entry)->name);
  }
  std::ranges::sort(names);
  return names;
}

// Records whose writer died before their rename never took effect.
void remove_dead_record_temp_files(const CommitDirectory& dir) {
  auto listing = base::DirectoryListing::open_at(dir.fd());
  if (!listing) return;
  const base::TemporaryTargetFilter records = [](std::string_view target) { return is_commit_record_name(target); };
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    base::remove_if_left_by_gone_writer(listing->fd(), (*entry)->name, records);
  }
}

// What a record's name and lock say about it.
struct RecordLook {
  enum class State { kAbsent, kHeld, kOtherUser, kReleased, kUnseen } state = State::kAbsent;
  unsigned owner = 0;                // kOtherUser
  std::error_code error;             // kUnseen: why it could not be looked at
  std::optional<base::HeldFile> hold;  // kReleased, for a record whose writer held it
};

// Looks at the record `name`; a released one whose writer held it stays held
// by the caller until the look is dropped, so no one else carries it out
// meanwhile. Anything but a regular file under a record name is left alone.
RecordLook look_at_record(int dir_fd, const std::string& name) {
  using State = RecordLook::State;
  RecordLook look;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) look = {State::kUnseen, 0, base::last_error(), std::nullopt};
    return look;
  }
  if (!S_ISREG(st.st_mode)) return look;
  if (st.st_uid != ::geteuid()) return {State::kOtherUser, static_cast<unsigned>(st.st_uid), {}, std::nullopt};
  const std::optional<CommitRecordName> parsed = parse_commit_record_name(name);
  if (!parsed) return look;
  if (!parsed->held) {
    look.state = base::writer_is_gone(parsed->pid) ? State::kReleased : State::kHeld;
    return look;
  }
  auto taken = base::take_released_file_or_error(dir_fd, name);
  if (!taken) return {State::kUnseen, 0, taken.error(), std::nullopt};
  if (*taken) return {State::kReleased, 0, {}, std::move(*taken)};
  // Not taken: held, unless it went meanwhile.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) look.state = State::kHeld;
  return look;
}

// The commit directory to sweep, when there is one; one that cannot be used
// is named in `sweep`.
std::optional<CommitDirectory> commit_directory_to_sweep(const base::StoreDirectory& store, StoreCommitSweep& sweep) {
  auto dir = open_commit_directory(store, false);
  if (dir) return std::move(*dir);
  sweep.not_carried_out.push_back(std::move(dir.error()));
  return std::nullopt;
}

PendingStoreCommit not_carried_out(fs::path path, std::string error) {
  return PendingStoreCommit{std::move(path), PendingStoreCommit::Kind::kNotCarriedOut, 0, std::move(error)};
}

// What stood at a run file's path when its record was made. The record puts
// its run file over that only, so never over the file of a later run.
struct RunFileBefore {
  enum class Kind {
    kUnsaid,  // a record of a writer before this was said: its own time tells
    kAbsent,
    kDigest,
  };
  Kind kind = Kind::kUnsaid;
  std::string digest;  // kDigest: sha256 of the file's bytes
};

// What stands at the run file's path of the store now.
RunFileBefore run_file_before(const base::StoreDirectory& store, const StoreRunFile& run_file) {
  auto current = base::read_file_below(store, fs::path(kStoreRunsDirName) / run_file.name, kMaxStoreCommitBytes);
  if (!current) return {};
  if (!*current) return {RunFileBefore::Kind::kAbsent, {}};
  return {RunFileBefore::Kind::kDigest, base::sha256_prefixed_hex(**current)};
}

std::expected<std::string, std::string> commit_record_text(const std::vector<UnitReceipt>& receipts,
                                                          const std::optional<StoreRunFile>& run_file,
                                                          const RunFileBefore& before) {
  base::JsonWriter w;
  w.begin_object().key("receipts").begin_array();
  for (const UnitReceipt& r : receipts) w.begin_object().member("file", r.file_name).member("text", r.bytes).end_object();
  w.end_array();
  if (run_file) {
    w.key("run_file").begin_object().member("name", run_file->name).member("text", run_file->bytes);
    if (before.kind == RunFileBefore::Kind::kDigest) {
      w.member("replaces", before.digest);
    } else if (before.kind == RunFileBefore::Kind::kAbsent) {
      w.key("replaces").null();
    }
    w.end_object();
  }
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
  RunFileBefore run_file_before;
};

const base::JsonContent* member_of(const base::JsonContent& object, std::string_view name) {
  for (const auto& [key, value] : object.as_object())
    if (key == name) return &value;
  return nullptr;
}

// An entry of two members, the name and "text", or three with `optional_member`.
std::expected<std::pair<std::string, std::string>, std::string> name_and_text(const base::JsonContent& entry,
                                                                             std::string_view name_member,
                                                                             std::string_view optional_member = {}) {
  if (!entry.is_object()) return std::unexpected("an entry is not a file record");
  const bool optional = !optional_member.empty() && member_of(entry, optional_member) != nullptr;
  if (entry.as_object().size() != (optional ? 3u : 2u)) return std::unexpected("an entry is not a file record");
  const base::JsonContent* name = member_of(entry, name_member);
  const base::JsonContent* text = member_of(entry, "text");
  if (name == nullptr || text == nullptr || !name->is_string() || !text->is_string())
    return std::unexpected("an entry is not a file record");
  return std::pair{name->as_string(), text->as_string()};
}

// Reads a record's text; what it refuses is a record whose content is not
// one, from no writer here.
std::expected<CommitRecord, std::string> read_commit_record(std::string_view text, const fs::path& path) {
  auto content = base::parse_json_content(text);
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
    auto file = name_and_text(*run_file, "name", "replaces");
    if (!file) return std::unexpected(file.error());
    if (!is_run_file_name(file->first)) return std::unexpected(fmt::format("not a run file name: {}", file->first));
    record.run_file = StoreRunFile{std::move(file->first), std::move(file->second)};
    if (const base::JsonContent* replaces = member_of(*run_file, "replaces")) {
      if (replaces->is_null()) {
        record.run_file_before.kind = RunFileBefore::Kind::kAbsent;
      } else if (replaces->is_string() && base::is_sha256_digest_string(replaces->as_string())) {
        record.run_file_before = {RunFileBefore::Kind::kDigest, replaces->as_string()};
      } else {
        return std::unexpected("an entry is not a file record");
      }
    }
  }
  return record;
}

// A record being carried out: where it is, when it was made, and what stood
// at its run file's path then.
struct CarriedRecord {
  fs::path path;
  timespec made{};
  RunFileBefore run_file_before;
};

// Whether the run file of `record` goes in place: over what stood at its
// path when the record was made, or where nothing stands now; not over the
// file of a later run (a record from before that was said: a file newer
// than the record), nor when its bytes are there already.
bool run_file_goes_in_place(const base::StoreDirectory& store, const StoreRunFile& run_file,
                            const CarriedRecord& record, StoreWriteOutcome& outcome) {
  const fs::path relative = fs::path(kStoreRunsDirName) / run_file.name;
  auto current = base::read_file_below(store, relative, kMaxStoreCommitBytes);
  // What cannot be read is replaced, or the replacing names why not.
  if (!current || !*current) return true;
  if (**current == run_file.bytes) return false;
  bool earlier = false;
  switch (record.run_file_before.kind) {
    case RunFileBefore::Kind::kAbsent:
      break;
    case RunFileBefore::Kind::kDigest:
      earlier = base::sha256_prefixed_hex(**current) == record.run_file_before.digest;
      break;
    case RunFileBefore::Kind::kUnsaid: {
      struct stat st {};
      auto runs = store.beneath(kStoreRunsDirName);
      earlier = runs && ::fstatat(runs->fd(), run_file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) <= std::pair(record.made.tv_sec, record.made.tv_nsec);
      break;
    }
  }
  if (!earlier)
    outcome.warnings.push_back(fmt::format(
        "receipt store commit {} leaves {} as it stands: that file was written after the commit was made",
        record.path.string(), (store.path() / relative).string()));
  return earlier;
}

// The store's runs directory, made when missing; a link in its place is
// refused naming it.
StoreResult<base::StoreDirectory> open_runs_directory(const base::StoreDirectory& store) {
  auto runs = store.beneath(kStoreRunsDirName, base::StoreDirectory::Missing::kMake);
  if (runs) return std::move(*runs);
  const base::AtomicWriteError error = base::AtomicWriteError::from(std::move(runs.error()));
  return std::unexpected(unit_error(Kind::kStoreUnwritable, error.path, error.message()));
}

// Puts a unit's files in place: each receipt by a rename that never replaces
// (an identical file is kept), all of them listed in the index under `lock`
// in one update, then the run file into `runs` (the store's runs directory,
// opened here when not given), only once every receipt is in place (and,
// for a `carried` record, only as run_file_goes_in_place says). Goes on past
// a failed receipt so the rest of the unit still lands; the first failure is
// the result.
StoreResult<void> put_unit_in_place(const base::StoreDirectory& store, const std::vector<UnitReceipt>& receipts,
                                    const std::optional<StoreRunFile>& run_file, const base::StoreDirectory* runs,
                                    const CarriedRecord* carried, const StoreIndexLock* lock,
                                    const ReceiptSigningContext& context, StoreWriteOutcome& outcome) {
  StoreResult<void> result;
  auto fail = [&](ReceiptStoreError error) {
    if (result) result = std::unexpected(std::move(error));
  };
  std::vector<const Receipt*> in_place, written;
  for (const UnitReceipt& r : receipts) {
    const fs::path target = store.path() / r.file_name;
    auto created = base::create_file_atomically(store, r.file_name, r.bytes, base::WriteSync::kDurable);
    if (!created) {
      if (created.error().kind == base::AtomicWriteError::Kind::kConflict) {
        fail(unit_error(Kind::kReceiptContentConflict, target, {}, r.receipt->id.str()));
      } else {
        fail(unit_error(Kind::kStoreUnwritable, target, created.error().message()));
      }
      continue;
    }
    if (*created == base::CreateOutcome::kWritten) written.push_back(r.receipt);
    in_place.push_back(r.receipt);
  }
  if (!written.empty()) outcome.written = true;
  // A unit wholly in place is listed whole, with the receipts a dead writer
  // put in place before it could list them; of one that is not, what this
  // call wrote.
  const std::vector<const Receipt*>& to_list = result ? in_place : written;
  if (lock == nullptr && !to_list.empty()) outcome.unlisted = true;
  if (lock != nullptr && !to_list.empty()) {
    auto index = update_receipt_store_index(*lock, store, to_list, context);
    if (!index) {
      outcome.warnings.push_back(index.error().message());
    } else {
      for (std::string& warning : *index) outcome.warnings.push_back(std::move(warning));
    }
  }
  if (run_file && result && (carried == nullptr || run_file_goes_in_place(store, *run_file, *carried, outcome))) {
    std::optional<base::StoreDirectory> opened;
    if (runs == nullptr) {
      auto made = open_runs_directory(store);
      if (made) opened = std::move(*made);
      if (!made) fail(std::move(made.error()));
      if (opened) runs = &*opened;
    }
    if (runs != nullptr) {
      auto replaced = base::replace_regular_file(*runs, run_file->name, run_file->bytes, base::WriteSync::kDurable);
      if (!replaced)
        fail(unit_error(Kind::kStoreUnwritable, runs->path() / run_file->name, replaced.error().message()));
    }
  }
  return result;
}

// Carries out the record `name` when its writer is gone: every file it
// names is put in place and only then is the record removed. A record whose
// content is none is removed unread; one that cannot be read, or whose files
// cannot all be put in place, stays, named in `sweep` with what failed, for
// the next store write or verification to carry out.
void carry_out_record(const CommitDirectory& dir, const std::string& name, const base::StoreDirectory& store,
                      const StoreIndexLock* lock, const ReceiptSigningContext& context, StoreCommitTelling telling,
                      StoreCommitSweep& sweep) {
  using State = RecordLook::State;
  RecordLook look = look_at_record(dir.fd(), name);
  const fs::path path = dir.path() / name;
  if (look.state == State::kUnseen) {
    sweep.not_carried_out.push_back(not_carried_out(path, look.error.message()));
    return;
  }
  if (look.state != State::kReleased) return;
  // A held record is read through the hold: no second descriptor, and the
  // very file that was taken.
  auto text = look.hold ? base::read_open_regular_file(look.hold->fd(), kMaxStoreCommitBytes)
                        : base::read_regular_file_at(dir.fd(), name, kMaxStoreCommitBytes);
  // Larger than any writer here writes: its content is no record.
  if (!text && text.error() != std::errc::file_too_large) {
    sweep.not_carried_out.push_back(not_carried_out(path, text.error().message()));
    return;
  }
  std::expected<CommitRecord, std::string> record =
      text ? read_commit_record(*text, path) : std::unexpected(text.error().message());
  auto not_removed = [&](const std::error_code& error) {
    return fmt::format("receipt store commit {} could not be removed: {}", path.string(), error.message());
  };
  if (!record) {
    // Nothing of it is written. It goes while still held, as below.
    if (auto removed = base::remove_file_durably_at(dir.fd(), name); !removed) {
      sweep.told.push_back(fmt::format("receipt store commit {} is unreadable: {}", path.string(), record.error()));
      sweep.told.push_back(not_removed(removed.error()));
    } else {
      sweep.told.push_back(fmt::format("removed unreadable receipt store commit {}: {}", path.string(), record.error()));
    }
    return;
  }
  CarriedRecord carried{path, {}, record->run_file_before};
  struct stat st {};
  if (look.hold ? ::fstat(look.hold->fd(), &st) == 0 : ::fstatat(dir.fd(), name.c_str(), &st, 0) == 0)
    carried.made = st.st_mtim;
  StoreWriteOutcome outcome;
  auto placed = put_unit_in_place(store, record->receipts, record->run_file, nullptr, &carried, lock, context, outcome);
  for (std::string& warning : outcome.warnings) sweep.told.push_back(std::move(warning));
  if (outcome.unlisted) sweep.unlisted = true;
  if (!placed) {
    // A receipt file that differs from the record's stays as it is: no
    // write carries such a record out until the user mends it.
    if (placed.error().kind == Kind::kReceiptContentConflict) {
      sweep.not_carried_out.push_back(
          PendingStoreCommit{path, PendingStoreCommit::Kind::kConflict, 0, {}, placed.error().path});
    } else {
      sweep.not_carried_out.push_back(not_carried_out(path, placed.error().message()));
    }
    return;
  }
  // The record goes while still held, so no later taker finds it again.
  auto removed = base::remove_file_durably_at(dir.fd(), name);
  if (telling == StoreCommitTelling::kEveryRecord)
    sweep.told.push_back(
        fmt::format("carried out receipt store commit {} left by a writer that is gone", path.string()));
  if (!removed) sweep.told.push_back(not_removed(removed.error()));
}

// Carries out the records of gone writers in the commit directory, one at a
// time (the caller holds `lock` when it could take it).
void complete_dead_records(const CommitDirectory& dir, const std::vector<std::string>& names,
                           const base::StoreDirectory& store, const StoreIndexLock* lock,
                           const ReceiptSigningContext& context, StoreCommitTelling telling, StoreCommitSweep& sweep) {
  remove_dead_record_temp_files(dir);
  for (const std::string& name : names) carry_out_record(dir, name, store, lock, context, telling, sweep);
}

// The sweep's lines as a store write tells them: what it did, then each
// record it could not carry out.
void tell_sweep(StoreCommitSweep&& sweep, std::vector<std::string>& warnings) {
  for (std::string& line : sweep.told) warnings.push_back(std::move(line));
  for (const PendingStoreCommit& record : sweep.not_carried_out) warnings.push_back(record.message());
}

StoreResult<StoreWriteOutcome> write_unit(const RunStore& run_store, const std::vector<const Receipt*>& own,
                                          const std::vector<const Receipt*>& nested,
                                          const ReceiptSigningContext& context,
                                          const std::optional<StoreRunFile>& run_file) {
  // A stopping process begins no store write, not even its directory or lock.
  base::pass_stop_gate();
  const fs::path& store_dir = run_store.path();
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
  auto opened_store = run_store.open_or_make();
  if (!opened_store) return std::unexpected(opened_store.error());
  const base::StoreDirectory& store = **opened_store;
  // A link where the run file goes is refused before anything is written.
  std::optional<base::StoreDirectory> runs;
  if (run_file) {
    auto opened = open_runs_directory(store);
    if (!opened) return std::unexpected(opened.error());
    runs = std::move(*opened);
  }

  // The lock keeps store writers in turn; a unit is written even when it
  // cannot be had: the index is repaired by a later store, a lost receipt by
  // nothing.
  auto lock = StoreIndexLock::acquire(store, kStoreIndexLockWait);
  const StoreIndexLock* held = lock ? &*lock : nullptr;
  StoreWriteOutcome outcome;
  {
    StoreCommitSweep sweep;
    if (auto dir = commit_directory_to_sweep(store, sweep))
      complete_dead_records(*dir, commit_record_names(*dir), store, held, context, StoreCommitTelling::kProblems,
                            sweep);
    tell_sweep(std::move(sweep), outcome.warnings);
  }

  // What the store already holds is kept when identical; when not, it
  // refuses the whole unit before anything of it is written, or leaves out
  // the nested tree the receipt came with.
  std::vector<bool> stored(unit.size(), false);
  std::set<size_t> trees_left_out;
  for (size_t i = 0; i < unit.size(); ++i) {
    const UnitReceipt& r = unit[i];
    const fs::path target = store_dir / r.file_name;
    struct stat st {};
    if (::fstatat(store.fd(), r.file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link in a receipt's place is never read through: it holds no receipt
    // of the store's, as a file of other content does not.
    auto existing = base::read_regular_file_at(store.fd(), r.file_name, r.bytes.size() + 1);
    if (!existing && existing.error() != std::errc::file_too_large &&
        existing.error() != std::errc::too_many_symbolic_link_levels)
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
  std::optional<CommitDirectory> record_dir;
  std::string record_name;
  // Held until the record is removed: while held, no one takes it over.
  base::HeldFile record_hold;
  if (missing.size() + (run_file ? 1 : 0) > 1) {
    const fs::path record_path = store_dir / kStoreCommitDirName;
    auto text = commit_record_text(missing, run_file, run_file ? run_file_before(store, *run_file) : RunFileBefore{});
    if (!text) return std::unexpected(unit_error(Kind::kStoreUnwritable, record_path, text.error()));
    if (text->size() > kMaxStoreCommitBytes)
      return std::unexpected(unit_error(
          Kind::kStoreUnwritable, record_path,
          fmt::format("a commit of {} bytes exceeds the {}-byte limit", text->size(), kMaxStoreCommitBytes)));
    auto opened = open_commit_directory(store, true);
    if (!opened) return std::unexpected(unit_error(Kind::kStoreUnwritable, record_path, opened.error().message()));
    record_dir = std::move(**opened);
    record_name = fmt::format("{}-{}.json", ::getpid(), base::random_hex(base::kHeldTemporarySuffixDigits / 2));
    auto written = base::write_held_file_atomically(*record_dir, record_name, *text, base::WriteSync::kDurable);
    if (!written) return std::unexpected(unit_error(Kind::kStoreUnwritable, record_path, written.error().message()));
    record_hold = std::move(*written);
  }
  auto placed = put_unit_in_place(store, missing, run_file, runs ? &*runs : nullptr, nullptr, held, context, outcome);
  // A unit not wholly in place keeps its record: once this writer lets go of
  // it, the next store write or verification carries it out.
  if (!placed) return std::unexpected(placed.error());
  if (record_dir) {
    if (auto removed = base::remove_file_durably_at(record_dir->fd(), record_name); !removed)
      outcome.warnings.push_back(fmt::format("receipt store commit {} could not be removed: {}",
                                             (record_dir->path() / record_name).string(), removed.error().message()));
  }
  return outcome;
}

}  // namespace

StoreResult<StoreWriteOutcome> write_receipt_to_store(const RunStore& store, const Receipt& receipt,
                                                      const ReceiptSigningContext& context) {
  return write_unit(store, {&receipt}, {}, context, std::nullopt);
}

StoreResult<StoreWriteOutcome> write_receipt_to_store(const fs::path& store_dir, const Receipt& receipt,
                                                      const ReceiptSigningContext& context) {
  return write_receipt_to_store(RunStore(store_dir), receipt, context);
}

StoreResult<StoreWriteOutcome> write_receipts_to_store(const RunStore& store, const ReceiptUnit& unit,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file) {
  auto pointers = [](const std::vector<Receipt>& receipts) {
    std::vector<const Receipt*> out;
    out.reserve(receipts.size());
    for (const Receipt& receipt : receipts) out.push_back(&receipt);
    return out;
  };
  return write_unit(store, pointers(unit.own), pointers(unit.nested), context, run_file);
}

StoreResult<StoreWriteOutcome> write_receipts_to_store(const RunStore& store, const std::vector<Receipt>& receipts,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file) {
  std::vector<const Receipt*> own;
  own.reserve(receipts.size());
  for (const Receipt& receipt : receipts) own.push_back(&receipt);
  return write_unit(store, own, {}, context, run_file);
}

StoreResult<StoreWriteOutcome> write_receipts_to_store(const fs::path& store_dir, const ReceiptUnit& unit,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file) {
  return write_receipts_to_store(RunStore(store_dir), unit, context, run_file);
}

StoreResult<StoreWriteOutcome> write_receipts_to_store(const fs::path& store_dir, const std::vector<Receipt>& receipts,
                                                       const ReceiptSigningContext& context,
                                                       const std::optional<StoreRunFile>& run_file) {
  return write_receipts_to_store(RunStore(store_dir), receipts, context, run_file);
}

StoreCommitSweep carry_out_interrupted_store_writes(const RunStore& run_store, const ReceiptSigningContext& context,
                                                     StoreCommitTelling telling) {
  StoreCommitSweep sweep;
  auto opened = run_store.open_existing();
  if (!opened) {
    const ReceiptStoreError& error = opened.error();
    sweep.not_carried_out.push_back(refused_commit_directory(run_store.path() / kStoreCommitDirName,
                                                             error.detail.empty() ? error.message() : error.detail));
    return sweep;
  }
  if (*opened == nullptr) return sweep;
  const base::StoreDirectory& store = **opened;
  auto dir = commit_directory_to_sweep(store, sweep);
  if (!dir) return sweep;
  const std::vector<std::string> names = commit_record_names(*dir);
  // The index lock is waited for only when there is a record to carry out:
  // one record looked at at a time, and let go of at once.
  const bool any = std::ranges::any_of(names, [&](const std::string& name) {
    const RecordLook look = look_at_record(dir->fd(), name);
    return look.state == RecordLook::State::kReleased || look.state == RecordLook::State::kUnseen;
  });
  if (!any) {
    remove_dead_record_temp_files(*dir);
    return sweep;
  }
  auto lock = StoreIndexLock::acquire(store, kStoreIndexLockWait);
  if (!lock) sweep.told.push_back(lock.error().message());
  complete_dead_records(*dir, names, store, lock ? &*lock : nullptr, context, telling, sweep);
  return sweep;
}

StoreCommitSweep carry_out_interrupted_store_writes_holding(const StoreIndexLock* held,
                                                             const base::StoreDirectory& store,
                                                             const ReceiptSigningContext& context,
                                                             StoreCommitTelling telling) {
  StoreCommitSweep sweep;
  if (auto dir = commit_directory_to_sweep(store, sweep))
    complete_dead_records(*dir, commit_record_names(*dir), store, held, context, telling, sweep);
  return sweep;
}

std::vector<std::string> complete_interrupted_store_writes(const RunStore& store, const ReceiptSigningContext& context,
                                                           StoreCommitTelling telling) {
  std::vector<std::string> warnings;
  tell_sweep(carry_out_interrupted_store_writes(store, context, telling), warnings);
  return warnings;
}

std::vector<std::string> complete_interrupted_store_writes(const fs::path& store_dir,
                                                           const ReceiptSigningContext& context,
                                                           StoreCommitTelling telling) {
  return complete_interrupted_store_writes(RunStore(store_dir), context, telling);
}

std::vector<PendingStoreCommit> pending_store_commits(const base::StoreDirectory& store,
                                                      const std::vector<PendingStoreCommit>& failed) {
  using State = RecordLook::State;
  using PendingKind = PendingStoreCommit::Kind;
  std::vector<PendingStoreCommit> pending = failed;
  auto dir = open_commit_directory(store, false);
  if (dir && *dir) {
    for (const std::string& name : commit_record_names(**dir)) {
      const fs::path path = (*dir)->path() / name;
      if (std::ranges::any_of(failed, [&](const PendingStoreCommit& p) { return p.path == path; })) continue;
      const RecordLook look = look_at_record((*dir)->fd(), name);
      switch (look.state) {
        case State::kAbsent:
          break;
        case State::kHeld:
          pending.push_back({path, PendingKind::kWriterAtWork, 0, {}});
          break;
        case State::kOtherUser:
          pending.push_back({path, PendingKind::kOtherUser, look.owner, {}});
          break;
        case State::kReleased:
          pending.push_back({path, PendingKind::kLeft, 0, {}});
          break;
        case State::kUnseen:
          pending.push_back(not_carried_out(path, look.error.message()));
          break;
      }
    }
  }
  std::ranges::sort(pending, {}, &PendingStoreCommit::path);
  return pending;
}

std::string PendingStoreCommit::message() const {
  switch (kind) {
    case Kind::kWriterAtWork:
      return fmt::format(
          "receipt store commit {} belongs to a writer still at work: a store write or zelk verify carries it out once "
          "that writer is gone",
          path.string());
    case Kind::kOtherUser:
      return fmt::format(
          "receipt store commit {} belongs to user {}: a store write or zelk verify run by that user carries it out",
          path.string(), owner);
    case Kind::kNotCarriedOut:
      return fmt::format(
          "receipt store commit {} could not be carried out: {}; the next store write or zelk verify with rights to "
          "the store carries it out",
          path.string(), error);
    case Kind::kConflict:
      return fmt::format(
          "receipt store commit {} cannot be carried out: the receipt file {} differs from the receipt the commit "
          "holds under its name; no store write or zelk verify carries the commit out until that file is repaired or "
          "removed",
          path.string(), file.string());
    case Kind::kLeft:
      return fmt::format(
          "receipt store commit {} was left by a writer that is gone: the next store write or zelk verify with rights "
          "to the store carries it out",
          path.string());
    case Kind::kDirectoryRefused:
      return fmt::format("receipt store commit directory {} cannot be used: {}", path.string(), error);
    case Kind::kOthersStore:
      return fmt::format(
          "receipt store commit {} was left by a writer that is gone, in a store of user {}, where zelk verify run by "
          "another user makes no file: a store write run by this user carries it out",
          path.string(), owner);
  }
  return {};
}

}  // namespace zelk::receipt
