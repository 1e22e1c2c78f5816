#include "zelk/receipt/store_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_scan.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"

namespace zelk::receipt {
namespace {

using Kind = ReceiptStoreError::Kind;
using base::JsonContent;

// The three string members of a record given as an object (each exactly
// once, other members skipped) or as an array of exactly three values.
std::optional<std::array<std::string, 3>> read_three_strings(const JsonContent& value,
                                                             const std::array<std::string_view, 3>& names) {
  std::array<const JsonContent*, 3> found{};
  if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) {
      for (size_t i = 0; i < 3; ++i) {
        if (name != names[i]) continue;
        if (found[i] != nullptr) return std::nullopt;
        found[i] = &member;
      }
    }
  } else if (value.is_array() && value.as_array().size() == 3) {
    for (size_t i = 0; i < 3; ++i) found[i] = &value.as_array()[i];
  } else {
    return std::nullopt;
  }
  std::array<std::string, 3> out;
  for (size_t i = 0; i < 3; ++i) {
    if (found[i] == nullptr || !found[i]->is_string()) return std::nullopt;
    out[i] = found[i]->as_string();
  }
  return out;
}

std::optional<ReceiptStoreIndex> read_index(const JsonContent& doc) {
  std::array<const JsonContent*, 3> found{};
  constexpr std::array<std::string_view, 3> kNames = {"schema", "generated_at", "entries"};
  if (doc.is_object()) {
    for (const auto& [name, member] : doc.as_object()) {
      for (size_t i = 0; i < 3; ++i) {
        if (name != kNames[i]) continue;
        if (found[i] != nullptr) return std::nullopt;
        found[i] = &member;
      }
    }
  } else if (doc.is_array() && doc.as_array().size() == 3) {
    for (size_t i = 0; i < 3; ++i) found[i] = &doc.as_array()[i];
  } else {
    return std::nullopt;
  }
  if (!found[0] || !found[1] || !found[2] || !found[0]->is_string() || !found[1]->is_string() ||
      !found[2]->is_array())
    return std::nullopt;
  ReceiptStoreIndex index{found[0]->as_string(), found[1]->as_string(), {}};
  index.entries.reserve(found[2]->as_array().size());
  for (const auto& item : found[2]->as_array()) {
    auto fields = read_three_strings(item, {"receipt_id", "file_name", "created_at"});
    if (!fields) return std::nullopt;
    index.entries.push_back({std::move((*fields)[0]), std::move((*fields)[1]), std::move((*fields)[2])});
  }
  return index;
}

ReceiptStoreIndexEntry entry_for(const Receipt& receipt) {
  return {receipt.id.str(), receipt.id.str() + ".json", receipt.created_at.str()};
}

void sort_entries(std::vector<ReceiptStoreIndexEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.receipt_id < b.receipt_id; });
}

// The index text up to the first entry, and one entry; the whole document is
// these, commas between entries, and "]}".
void append_index_head(std::string& out, std::string_view schema, std::string_view generated_at) {
  out += "{\"schema\":";
  base::append_json_string(out, schema);
  out += ",\"generated_at\":";
  base::append_json_string(out, generated_at);
  out += ",\"entries\":[";
}

void append_index_entry(std::string& out, std::string_view receipt_id, std::string_view file_name,
                        std::string_view created_at) {
  out += "{\"receipt_id\":";
  base::append_json_string(out, receipt_id);
  out += ",\"file_name\":";
  base::append_json_string(out, file_name);
  out += ",\"created_at\":";
  base::append_json_string(out, created_at);
  out += '}';
}

// An entry the incremental step accepts: its file name is the one derived
// from its id, and the ids ascend strictly in byte order.
bool entry_fits(std::string_view id, std::string_view file_name, const std::string_view* previous_id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos) return false;
  if (file_name.size() != id.size() + 5 || !file_name.starts_with(id) || !file_name.ends_with(".json")) return false;
  return previous_id == nullptr || *previous_id < id;
}

// An index text in exactly the form this program writes, taken apart without
// copying: where its entries lie, and where the new id goes among them.
// Strings with escapes or other forms of the document are left to the full
// reader, whose rewrite gives the same bytes for them.
struct OwnIndexText {
  std::string_view entries;  // between "[" and "]": entries separated by ","
  size_t count = 0;
  size_t insert_at = 0;      // offset in `entries` of the first entry whose id is greater than the new one
  bool lists_new_id = false;
};

class OwnIndexScanner {
 public:
  OwnIndexScanner(std::string_view text, std::string_view new_id) : text_(text), new_id_(new_id) {}

  std::optional<OwnIndexText> scan() {
    std::string_view schema, generated_at;
    if (!literal("{\"schema\":") || !string(schema) || schema != kStoreIndexSchema || !literal(",\"generated_at\":") ||
        !string(generated_at) || !literal(",\"entries\":["))
      return std::nullopt;
    OwnIndexText out;
    const size_t entries_start = at_;
    out.insert_at = std::string_view::npos;
    std::string_view previous;
    if (!literal("]")) {
      for (;;) {
        const size_t entry_start = at_;
        std::string_view id, file_name, created_at;
        if (!literal("{\"receipt_id\":") || !string(id) || !literal(",\"file_name\":") || !string(file_name) ||
            !literal(",\"created_at\":") || !string(created_at) || !literal("}"))
          return std::nullopt;
        if (!entry_fits(id, file_name, out.count == 0 ? nullptr : &previous)) return std::nullopt;
        if (id == new_id_) out.lists_new_id = true;
        if (out.insert_at == std::string_view::npos && new_id_ < id) out.insert_at = entry_start - entries_start;
        previous = id;
        ++out.count;
        if (literal("]")) break;
        if (!literal(",")) return std::nullopt;
      }
    }
    const size_t entries_end = at_ - 1;
    if (!literal("}")) return std::nullopt;
    if (text_.substr(at_).find_first_not_of(" \t\n\r") != std::string_view::npos) return std::nullopt;
    out.entries = text_.substr(entries_start, entries_end - entries_start);
    if (out.insert_at == std::string_view::npos) out.insert_at = out.entries.size();
    return out;
  }

 private:
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A string without escapes or control bytes, valid UTF-8: the writer
  // would write its value back byte for byte.
  bool string(std::string_view& value) {
    if (!literal("\"")) return false;
    uint64_t high = 0;
    const size_t n = base::json_scan::plain_string_run(text_.data() + at_, text_.size() - at_, high);
    if (at_ + n >= text_.size() || text_[at_ + n] != '"') return false;
    value = text_.substr(at_, n);
    if ((high & base::json_scan::kHighBits) != 0 && !base::is_valid_utf8(value)) return false;
    at_ += n + 1;
    return true;
  }

  std::string_view text_;
  std::string_view new_id_;
  size_t at_ = 0;
};

// What the incremental step makes of the existing index and the new receipt.
enum class IndexUpdate {
  kRebuild,         // the index does not fit the directory
  kAlreadyListed,   // another writer's update already took the new receipt in
  kWritten,
};

// The new index text from the existing one: unchanged entries are copied as
// they stand and the new entry written into its sorted place.
std::string spliced_index_text(const OwnIndexText& own, const ReceiptStoreIndexEntry& added) {
  std::string out;
  out.reserve(own.entries.size() + 3 * added.receipt_id.size() + 128);
  append_index_head(out, kStoreIndexSchema, epoch_nanos_text());
  const std::string_view before = own.entries.substr(0, own.insert_at);
  const std::string_view after = own.entries.substr(own.insert_at);
  out += before;
  // `before` ends with the comma of the entry that follows it, unless the
  // new entry goes last.
  if (!before.empty() && after.empty()) out += ',';
  append_index_entry(out, added.receipt_id, added.file_name, added.created_at);
  if (!after.empty()) {
    out += ',';
    out += after;
  }
  out += "]}";
  return out;
}

// The same step for an index in any form the reader accepts.
std::optional<std::string> rewritten_index_text(std::string_view text, const ReceiptStoreIndexEntry& added,
                                                size_t receipt_files, IndexUpdate& update) {
  auto index = read_receipt_store_index(text);
  if (!index || index->schema != kStoreIndexSchema) return std::nullopt;
  bool listed = false;
  for (size_t i = 0; i < index->entries.size(); ++i) {
    const auto& e = index->entries[i];
    std::string_view previous = i > 0 ? std::string_view(index->entries[i - 1].receipt_id) : std::string_view();
    if (!entry_fits(e.receipt_id, e.file_name, i > 0 ? &previous : nullptr)) return std::nullopt;
    if (e.receipt_id == added.receipt_id) listed = true;
  }
  if (listed && receipt_files == index->entries.size()) {
    update = IndexUpdate::kAlreadyListed;
    return std::nullopt;
  }
  if (listed || receipt_files != index->entries.size() + 1) return std::nullopt;
  auto at = std::upper_bound(index->entries.begin(), index->entries.end(), added.receipt_id,
                             [](const std::string& id, const ReceiptStoreIndexEntry& e) { return id < e.receipt_id; });
  index->entries.insert(at, added);
  index->generated_at = epoch_nanos_text();
  update = IndexUpdate::kWritten;
  return write_receipt_store_index_text(*index);
}

// The one pass over the store's names: counts the receipt files and removes
// the temporary files of receipt and index writers that are no longer alive
// (killed between their write and their rename). Nothing when the directory
// cannot be listed.
std::optional<size_t> count_receipt_files_and_sweep(const std::filesystem::path& store_dir) {
  auto listing = base::DirectoryListing::open(store_dir);
  if (!listing) return std::nullopt;
  const long self = static_cast<long>(::getpid());
  size_t receipt_files = 0;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::nullopt;
    if (!*entry) break;
    const std::string_view name = (*entry)->name;
    if (is_receipt_file_basename(name)) {
      ++receipt_files;
      continue;
    }
    if (!name.starts_with('.')) continue;
    auto temporary = base::parse_temporary_file_name(name);
    if (!temporary || temporary->pid == self) continue;
    if (temporary->target != kStoreIndexFileName && !is_receipt_file_basename(temporary->target)) continue;
    // Only a pid that names no process at all is a dead writer; EPERM means
    // someone else's live process.
    if (::kill(static_cast<pid_t>(temporary->pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(listing->fd(), std::string(name).c_str(), 0);
  }
  return receipt_files;
}

IndexUpdate update_incrementally(const std::filesystem::path& store_dir, const Receipt& receipt) {
  auto receipt_files = count_receipt_files_and_sweep(store_dir);
  if (!receipt_files) return IndexUpdate::kRebuild;
  auto text = base::read_regular_file(store_dir / kStoreIndexFileName, kMaxStoreIndexBytes);
  if (!text) return IndexUpdate::kRebuild;
  const ReceiptStoreIndexEntry added = entry_for(receipt);
  std::optional<std::string> updated;
  IndexUpdate update = IndexUpdate::kRebuild;
  if (auto own = OwnIndexScanner(*text, added.receipt_id).scan()) {
    if (own->lists_new_id && *receipt_files == own->count) return IndexUpdate::kAlreadyListed;
    if (own->lists_new_id || *receipt_files != own->count + 1) return IndexUpdate::kRebuild;
    updated = spliced_index_text(*own, added);
    update = IndexUpdate::kWritten;
  } else {
    updated = rewritten_index_text(*text, added, *receipt_files, update);
    if (!updated) return update;
  }
  auto written = base::write_file_atomically(store_dir, kStoreIndexFileName, *updated, base::WriteSync::kNone);
  return written ? update : IndexUpdate::kRebuild;
}

ReceiptStoreError index_stale(const std::filesystem::path& store_dir, std::string message) {
  return ReceiptStoreError{Kind::kIndexStale, store_dir / kStoreIndexFileName, {}, std::move(message)};
}

}  // namespace

std::string epoch_nanos_text() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ns < 0 ? 0 : ns);
}

std::optional<ReceiptStoreIndex> read_receipt_store_index(std::string_view text) {
  auto content = base::parse_json_content(text);
  if (!content) return std::nullopt;
  return read_index(*content);
}

std::string write_receipt_store_index_text(const ReceiptStoreIndex& index) {
  std::string out;
  append_index_head(out, index.schema, index.generated_at);
  for (size_t i = 0; i < index.entries.size(); ++i) {
    if (i > 0) out += ',';
    const auto& e = index.entries[i];
    append_index_entry(out, e.receipt_id, e.file_name, e.created_at);
  }
  out += "]}";
  return out;
}

StoreResult<void> write_receipt_store_index(const std::filesystem::path& store_dir, const ReceiptStoreIndex& index) {
  auto written = base::write_file_atomically(store_dir, kStoreIndexFileName, write_receipt_store_index_text(index),
                                             base::WriteSync::kNone);
  if (!written)
    return std::unexpected(ReceiptStoreError{Kind::kStoreUnreadable, written.error().path, {}, written.error().message()});
  return {};
}

StoreIndexLock::~StoreIndexLock() {
  if (fd_ >= 0) ::close(fd_);
}

StoreResult<StoreIndexLock> StoreIndexLock::acquire(const std::filesystem::path& store_dir,
                                                    std::chrono::milliseconds wait) {
  const std::filesystem::path path = store_dir / kStoreIndexLockName;
  // No link is followed: a planted link must not make a root process create
  // or lock a file elsewhere.
  StoreIndexLock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  auto failed = [&] {
    const ReceiptStoreError unreadable{Kind::kStoreUnreadable, path, {},
                                       std::error_code(errno, std::generic_category()).message()};
    return std::unexpected(index_stale(store_dir, unreadable.message()));
  };
  if (lock.fd_ < 0) return failed();
  // flock has no timeout of its own; short sleeps keep the hand-over quick
  // without spinning.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return failed();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return std::unexpected(index_stale(
          store_dir, fmt::format("{} stayed locked by another store write for {} ms", kStoreIndexLockName,
                                 wait.count())));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

StoreResult<std::vector<std::string>> rebuild_receipt_store_index(const std::filesystem::path& store_dir,
                                                                  const ReceiptSigningContext& context) {
  auto probed = probe_store_path(store_dir);
  if (!probed) return std::unexpected(probed.error());
  auto listing = base::DirectoryListing::open(store_dir);
  if (!listing) return std::unexpected(ReceiptStoreError{Kind::kStoreUnreadable, store_dir, {}, listing.error().message()});
  std::vector<std::string> warnings;
  std::vector<ReceiptStoreIndexEntry> entries;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(ReceiptStoreError{Kind::kStoreUnreadable, store_dir, {}, entry.error().message()});
    if (!*entry) break;
    const std::string_view name = (*entry)->name;
    if (!is_receipt_file_basename(name)) continue;
    const std::filesystem::path path = store_dir / name;
    const std::string_view stem = name.substr(0, name.size() - 5);
    auto leave_out = [&](const ReceiptStoreError& e) {
      warnings.push_back(fmt::format("receipt store index leaves out {}: {}", path.string(), e.message()));
    };
    auto text = read_store_file(path);
    if (!text) {
      leave_out(text.error());
      continue;
    }
    auto receipt = read_stored_receipt(*text, path, stem);
    if (!receipt) {
      leave_out(receipt.error());
      continue;
    }
    auto verified = verify_stored_receipt(path, *receipt, context);
    if (!verified) {
      leave_out(verified.error());
      continue;
    }
    entries.push_back(entry_for(*receipt));
  }
  sort_entries(entries);
  auto written = write_receipt_store_index(
      store_dir, ReceiptStoreIndex{std::string(kStoreIndexSchema), epoch_nanos_text(), std::move(entries)});
  if (!written) return std::unexpected(written.error());
  return warnings;
}

StoreResult<std::vector<std::string>> update_receipt_store_index(const StoreIndexLock&,
                                                                 const std::filesystem::path& store_dir,
                                                                 const Receipt& receipt,
                                                                 const ReceiptSigningContext& context) {
  if (update_incrementally(store_dir, receipt) != IndexUpdate::kRebuild) return std::vector<std::string>{};
  auto rebuilt = rebuild_receipt_store_index(store_dir, context);
  if (!rebuilt) return std::unexpected(index_stale(store_dir, rebuilt.error().message()));
  return rebuilt;
}

}  // namespace zelk::receipt
