#include "zelk/receipt/store_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_scan.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/verify.h"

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

// Orders entries, and finds them, by id.
struct EntryById {
  bool operator()(const ReceiptStoreIndexEntry& a, const ReceiptStoreIndexEntry& b) const {
    return a.receipt_id < b.receipt_id;
  }
  bool operator()(const ReceiptStoreIndexEntry& a, std::string_view id) const { return a.receipt_id < id; }
  bool operator()(std::string_view id, const ReceiptStoreIndexEntry& b) const { return id < b.receipt_id; }
};

void sort_entries(std::vector<ReceiptStoreIndexEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), EntryById{});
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
  if (!is_storable_receipt_id(id)) return false;
  if (file_name.size() != id.size() + 5 || !file_name.starts_with(id) || !file_name.ends_with(".json")) return false;
  return previous_id == nullptr || *previous_id < id;
}

// An index file read in pieces through one fixed buffer: the index of a
// large store runs to megabytes, and a store write must not pay for holding
// it, nor for the pages such a buffer takes, on every run.
class IndexFile {
 public:
  static constexpr size_t kWindowBytes = 64 * 1024;

  // Nothing unless `name` of the directory open as `dir_fd` is a regular
  // file of at most kMaxStoreIndexBytes (FIFOs and devices are refused
  // without blocking, a link is not followed).
  static std::optional<IndexFile> open(int dir_fd, std::string_view name) {
    IndexFile file(::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (file.fd_ < 0 || ::fstat(file.fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxStoreIndexBytes)
      return std::nullopt;
    return file;
  }

  IndexFile(IndexFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), base_(other.base_), at_(other.at_),
        have_(other.have_), eof_(other.eof_), failed_(other.failed_) {}
  IndexFile& operator=(IndexFile&&) = delete;
  ~IndexFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The bytes read and not consumed yet, and the file offset of the first.
  std::string_view view() const { return {buffer_.get() + at_, have_ - at_}; }
  uint64_t offset() const { return base_ + at_; }
  void consume(size_t n) { at_ += n; }

  // Reads more behind view(); false when nothing came: end of file, a read
  // error (failed()), or a window already full of one unfinished piece.
  bool more() {
    if (eof_ || failed_) return false;
    if (at_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + at_, have_ - at_);
      base_ += at_;
      have_ -= at_;
      at_ = 0;
    }
    if (have_ == kWindowBytes) return false;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.get() + have_, kWindowBytes - have_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n == 0) eof_ = true;
      if (n <= 0) return false;
      have_ += static_cast<size_t>(n);
      return true;
    }
  }

  bool at_end() const { return eof_ && !failed_ && at_ == have_; }

  // Copies the file's bytes [from, to) to `out` through the same buffer;
  // the view is gone afterwards.
  std::expected<void, std::error_code> copy_to(base::AtomicFileSink& out, uint64_t from, uint64_t to) {
    at_ = have_ = 0;
    while (from < to) {
      const ssize_t n = ::pread(fd_, buffer_.get(), std::min<uint64_t>(kWindowBytes, to - from),
                                static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
      // The file was cut short under us.
      if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      if (auto written = out.write(std::string_view(buffer_.get(), static_cast<size_t>(n))); !written) return written;
      from += static_cast<uint64_t>(n);
    }
    return {};
  }

 private:
  explicit IndexFile(int fd) : fd_(fd), buffer_(new char[kWindowBytes]) {}

  int fd_;
  std::unique_ptr<char[]> buffer_;
  uint64_t base_ = 0;  // file offset of buffer_[0]
  size_t at_ = 0, have_ = 0;
  bool eof_ = false, failed_ = false;
};

// Reads one piece of index text at the front of a view. A piece that runs
// past the end of the view is kShort (read more and start it again); once a
// step is not kOk the later ones do nothing.
class IndexCursor {
 public:
  enum class State { kOk, kShort, kMismatch };

  explicit IndexCursor(std::string_view text) : text_(text) {}

  IndexCursor& literal(std::string_view word) {
    if (state_ != State::kOk) return *this;
    const std::string_view here = text_.substr(at_, word.size());
    if (!word.starts_with(here)) {
      state_ = State::kMismatch;
    } else if (here.size() < word.size()) {
      state_ = State::kShort;
    } else {
      at_ += word.size();
    }
    return *this;
  }

  // A string without escapes or control bytes, in valid UTF-8: the writer
  // would write its value back byte for byte. Others are left to the full
  // reader, whose rewrite of the index then gives the same bytes.
  IndexCursor& string(std::string_view& value) {
    literal("\"");
    if (state_ != State::kOk) return *this;
    uint64_t high = 0;
    const size_t n = base::json_scan::plain_string_run(text_.data() + at_, text_.size() - at_, high);
    if (at_ + n == text_.size()) {
      state_ = State::kShort;
    } else if (text_[at_ + n] != '"') {
      state_ = State::kMismatch;
    } else {
      value = text_.substr(at_, n);
      if ((high & base::json_scan::kHighBits) != 0 && !base::is_valid_utf8(value)) state_ = State::kMismatch;
      at_ += n + 1;
    }
    return *this;
  }

  // One byte that must be `a` or `b`; which one in `found`.
  IndexCursor& either(char a, char b, char& found) {
    if (state_ != State::kOk) return *this;
    if (at_ == text_.size()) {
      state_ = State::kShort;
    } else if (text_[at_] != a && text_[at_] != b) {
      state_ = State::kMismatch;
    } else {
      found = text_[at_++];
    }
    return *this;
  }

  State state() const { return state_; }
  size_t used() const { return at_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
  State state_ = State::kOk;
};

// Where the entries of an index file in exactly the form this program writes
// lie, and where each new id goes among them: file offsets, so that the
// unchanged entries can be copied as they stand.
struct OwnIndexLayout {
  uint64_t entries_begin = 0, entries_end = 0;  // between "[" and "]": entries separated by ","
  // For each new id in order: the first entry whose id is greater, or entries_end.
  std::vector<uint64_t> insert_at;
  size_t count = 0;
  size_t listed_new_ids = 0;
  std::vector<bool> listed;  // for each new id: whether an entry lists it already
};

// `new_ids` ascend strictly.
std::optional<OwnIndexLayout> scan_own_index(IndexFile& file, const std::vector<std::string_view>& new_ids) {
  // Runs `read` on the unread bytes, reading more while it comes up short.
  auto step = [&file](auto read) {
    for (;;) {
      IndexCursor cursor(file.view());
      read(cursor);
      if (cursor.state() == IndexCursor::State::kOk) {
        file.consume(cursor.used());
        return true;
      }
      if (cursor.state() == IndexCursor::State::kMismatch || !file.more()) return false;
    }
  };
  bool fits = false;
  if (!step([&](IndexCursor& c) {
        std::string_view schema, generated_at;
        c.literal("{\"schema\":").string(schema).literal(",\"generated_at\":").string(generated_at);
        c.literal(",\"entries\":[");
        fits = schema == kStoreIndexSchema;
      }) ||
      !fits)
    return std::nullopt;

  OwnIndexLayout layout;
  layout.entries_begin = file.offset();
  layout.insert_at.reserve(new_ids.size());
  if (file.view().empty() && !file.more()) return std::nullopt;
  char separator = file.view().front();
  if (separator == ']') file.consume(1);
  std::string previous;
  while (separator != ']') {
    const uint64_t entry_at = file.offset();
    if (!step([&](IndexCursor& c) {
          std::string_view id, file_name, created_at;
          c.literal("{\"receipt_id\":").string(id).literal(",\"file_name\":").string(file_name);
          c.literal(",\"created_at\":").string(created_at).literal("}").either(',', ']', separator);
          if (c.state() != IndexCursor::State::kOk) return;
          const std::string_view before = previous;
          fits = entry_fits(id, file_name, layout.count == 0 ? nullptr : &before);
          // Both lists ascend, so one pass places every new id.
          while (layout.insert_at.size() < new_ids.size() && new_ids[layout.insert_at.size()] <= id) {
            const bool listed = new_ids[layout.insert_at.size()] == id;
            if (listed) ++layout.listed_new_ids;
            layout.listed.push_back(listed);
            layout.insert_at.push_back(entry_at);
          }
          previous.assign(id);
        }) ||
        !fits)
      return std::nullopt;
    ++layout.count;
  }
  layout.entries_end = file.offset() - 1;
  layout.insert_at.resize(new_ids.size(), layout.entries_end);
  layout.listed.resize(new_ids.size(), false);
  if (!step([](IndexCursor& c) { c.literal("}"); })) return std::nullopt;
  // Only white space may follow, up to the end of the file.
  do {
    const std::string_view rest = file.view();
    if (rest.find_first_not_of(" \t\n\r") != std::string_view::npos) return std::nullopt;
    file.consume(rest.size());
  } while (file.more());
  if (!file.at_end()) return std::nullopt;
  return layout;
}

// The new index from one in this program's own form: its unchanged entries
// copied as they stand, each new entry (in id order) written into its sorted
// place.
bool write_spliced_index(IndexFile& file, const OwnIndexLayout& layout,
                         const std::vector<ReceiptStoreIndexEntry>& added, const base::StoreDirectory& store) {
  std::string head;
  append_index_head(head, kStoreIndexSchema, epoch_nanos_text());
  auto fill = [&](base::AtomicFileSink& out) -> std::expected<void, std::error_code> {
    if (auto w = out.write(head); !w) return w;
    uint64_t copied = layout.entries_begin;
    bool any_entry = layout.count > 0;
    std::string entry;
    for (size_t k = 0; k < added.size(); ++k) {
      const uint64_t at = layout.insert_at[k];
      if (auto w = file.copy_to(out, copied, at); !w) return w;
      copied = at;
      // The bytes before an insertion point inside the list end with the
      // comma of the entry that follows it; at its end they end with an
      // entry, or with nothing at all.
      entry.clear();
      if (at == layout.entries_end && any_entry) entry += ',';
      const auto& e = added[k];
      append_index_entry(entry, e.receipt_id, e.file_name, e.created_at);
      if (at < layout.entries_end) entry += ',';
      if (auto w = out.write(entry); !w) return w;
      any_entry = true;
    }
    if (auto w = file.copy_to(out, copied, layout.entries_end); !w) return w;
    return out.write("]}");
  };
  return base::write_file_atomically_in_pieces(store, kStoreIndexFileName, fill, base::WriteSync::kNone).has_value();
}

// What the incremental step makes of the existing index and the new receipt.
enum class IndexUpdate {
  kRebuild,        // the index does not fit the directory
  kAlreadyListed,  // another writer's update already took the new receipt in
  kWritten,
};

// The same step for an index in any form the reader accepts.
std::optional<std::string> rewritten_index_text(std::string_view text, const std::vector<ReceiptStoreIndexEntry>& added,
                                                size_t receipt_files, IndexUpdate& update) {
  auto index = read_receipt_store_index(text);
  if (!index || index->schema != kStoreIndexSchema) return std::nullopt;
  size_t listed = 0;
  for (size_t i = 0; i < index->entries.size(); ++i) {
    const auto& e = index->entries[i];
    std::string_view previous = i > 0 ? std::string_view(index->entries[i - 1].receipt_id) : std::string_view();
    if (!entry_fits(e.receipt_id, e.file_name, i > 0 ? &previous : nullptr)) return std::nullopt;
    if (std::binary_search(added.begin(), added.end(), e.receipt_id, EntryById{})) ++listed;
  }
  if (listed == added.size() && receipt_files == index->entries.size()) {
    update = IndexUpdate::kAlreadyListed;
    return std::nullopt;
  }
  if (receipt_files != index->entries.size() + added.size() - listed) return std::nullopt;
  std::vector<ReceiptStoreIndexEntry> unlisted;
  for (const auto& e : added)
    if (!std::binary_search(index->entries.begin(), index->entries.end(), e.receipt_id, EntryById{}))
      unlisted.push_back(e);
  std::vector<ReceiptStoreIndexEntry> merged;
  merged.reserve(index->entries.size() + unlisted.size());
  std::merge(std::make_move_iterator(index->entries.begin()), std::make_move_iterator(index->entries.end()),
             unlisted.begin(), unlisted.end(), std::back_inserter(merged), EntryById{});
  index->entries = std::move(merged);
  index->generated_at = epoch_nanos_text();
  update = IndexUpdate::kWritten;
  return write_receipt_store_index_text(*index);
}

// The one pass over the store's names: counts the receipt files and removes
// the temporary files of writers that are no longer alive (killed between
// their write and their rename), by the one sweep of left-over files. Runs under the index lock,
// which store writers hold while they write. Nothing when the directory
// cannot be listed.
std::optional<size_t> count_receipt_files_and_sweep(const base::StoreDirectory& store) {
  auto listing = base::DirectoryListing::open_at(store.fd());
  if (!listing) return std::nullopt;
  // The effect state kept beside the receipts is written there too.
  const auto store_file = [](std::string_view target) {
    return target == kStoreIndexFileName || target == kStoreEffectStateFileName || is_receipt_file_basename(target);
  };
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
    if (name.starts_with('.')) base::remove_if_left_by_gone_writer(listing->fd(), name, store_file);
  }
  return receipt_files;
}

// `added` ascends strictly by id.
IndexUpdate update_incrementally(const base::StoreDirectory& store, const std::vector<ReceiptStoreIndexEntry>& added) {
  auto receipt_files = count_receipt_files_and_sweep(store);
  if (!receipt_files) return IndexUpdate::kRebuild;
  auto file = IndexFile::open(store.fd(), kStoreIndexFileName);
  if (!file) return IndexUpdate::kRebuild;
  std::vector<std::string_view> new_ids;
  new_ids.reserve(added.size());
  for (const auto& e : added) new_ids.push_back(e.receipt_id);
  if (auto own = scan_own_index(*file, new_ids)) {
    if (own->listed_new_ids == added.size() && *receipt_files == own->count) return IndexUpdate::kAlreadyListed;
    if (*receipt_files != own->count + added.size() - own->listed_new_ids) return IndexUpdate::kRebuild;
    // A unit carried out after its writer had listed part of it brings
    // receipts listed already: only the others are added.
    if (own->listed_new_ids > 0) {
      std::vector<ReceiptStoreIndexEntry> unlisted;
      std::vector<uint64_t> insert_at;
      for (size_t k = 0; k < added.size(); ++k) {
        if (own->listed[k]) continue;
        unlisted.push_back(added[k]);
        insert_at.push_back(own->insert_at[k]);
      }
      own->insert_at = std::move(insert_at);
      return write_spliced_index(*file, *own, unlisted, store) ? IndexUpdate::kWritten : IndexUpdate::kRebuild;
    }
    return write_spliced_index(*file, *own, added, store) ? IndexUpdate::kWritten : IndexUpdate::kRebuild;
  }
  auto text = base::read_regular_file_at(store.fd(), std::string(kStoreIndexFileName), kMaxStoreIndexBytes);
  if (!text) return IndexUpdate::kRebuild;
  IndexUpdate update = IndexUpdate::kRebuild;
  auto updated = rewritten_index_text(*text, added, *receipt_files, update);
  if (!updated) return update;
  auto written = base::write_file_atomically(store, kStoreIndexFileName, *updated, base::WriteSync::kNone);
  return written ? update : IndexUpdate::kRebuild;
}

ReceiptStoreError index_stale(const std::filesystem::path& store_dir, std::string message) {
  return ReceiptStoreError{Kind::kIndexStale, store_dir / kStoreIndexFileName, {}, std::move(message)};
}

// The failure of the last call on the lock file at `path`, as errno has it.
std::string lock_error(const std::filesystem::path& path) {
  return ReceiptStoreError{Kind::kStoreUnwritable, path, {}, std::error_code(errno, std::generic_category()).message()}
      .message();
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

StoreResult<void> write_receipt_store_index(const base::StoreDirectory& store, const ReceiptStoreIndex& index) {
  auto written = base::write_file_atomically(store, kStoreIndexFileName, write_receipt_store_index_text(index),
                                             base::WriteSync::kNone);
  if (!written)
    return std::unexpected(ReceiptStoreError{Kind::kStoreUnwritable, written.error().path, {}, written.error().message()});
  return {};
}

StoreIndexLock::~StoreIndexLock() {
  if (fd_ >= 0) ::close(fd_);
}

StoreResult<StoreIndexLock> StoreIndexLock::acquire(const base::StoreDirectory& store, std::chrono::milliseconds wait) {
  const std::filesystem::path path = store.path() / kStoreIndexLockName;
  const std::string name(kStoreIndexLockName);
  // No link is followed: a planted link must not make a root process create
  // or lock a file elsewhere.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  StoreIndexLock lock(::openat(store.fd(), name.c_str(), kFlags | (store.owner() ? 0 : O_CREAT), 0600));
  if (lock.fd_ < 0 && store.owner() && errno == ENOENT) {
    // In another user's store the lock file comes into place already theirs,
    // as a file a plain create would make this process's for a moment. One
    // that another writer made meanwhile is as good.
    (void)base::create_file_atomically(store, kStoreIndexLockName, {}, base::WriteSync::kNone);
    lock.fd_ = ::openat(store.fd(), name.c_str(), kFlags);
  }
  if (lock.fd_ < 0) return std::unexpected(index_stale(store.path(), lock_error(path)));
  if (auto taken = lock.take(store.path(), wait); !taken) return std::unexpected(taken.error());
  return lock;
}

StoreResult<StoreIndexReadLock> StoreIndexLock::acquire_for_reading(const base::StoreDirectory& store,
                                                                    std::chrono::milliseconds wait, bool create) {
  const std::filesystem::path path = store.path() / kStoreIndexLockName;
  const std::string name(kStoreIndexLockName);
  StoreIndexLock lock(
      ::openat(store.fd(), name.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  std::string why_none;
  // flock needs no right to write: a lock file this user may only read is
  // locked all the same.
  if (lock.fd_ < 0) {
    why_none = lock_error(path);
    if (errno == EACCES || errno == EROFS || errno == EPERM)
      lock.fd_ = ::openat(store.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  if (lock.fd_ < 0) return StoreIndexReadLock{std::nullopt, std::move(why_none)};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto taken = lock.take(store.path(), wait);
  if (taken) return StoreIndexReadLock{std::move(lock), {}};
  // A lock that cannot be taken at all holds no writer back either.
  if (std::chrono::steady_clock::now() < deadline) return StoreIndexReadLock{std::nullopt, taken.error().detail};
  return std::unexpected(taken.error());
}

std::string unlisted_receipts_warning(std::string_view why) {
  return index_stale({}, fmt::format("{}; index.json does not list the receipts carried out, and the next store write "
                                     "that stores a receipt holding {} rebuilds it",
                                     why, kStoreIndexLockName))
      .message();
}

StoreResult<void> StoreIndexLock::take(const std::filesystem::path& store_dir, std::chrono::milliseconds wait) {
  // flock has no timeout of its own; short sleeps keep the hand-over quick
  // without spinning.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(index_stale(store_dir, lock_error(store_dir / kStoreIndexLockName)));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return std::unexpected(index_stale(
          store_dir, fmt::format("{} stayed locked by another store write for {} ms", kStoreIndexLockName,
                                 wait.count())));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

StoreResult<std::vector<std::string>> rebuild_receipt_store_index(const base::StoreDirectory& store,
                                                                  const ReceiptSigningContext& context) {
  const std::filesystem::path& store_dir = store.path();
  auto listing = base::DirectoryListing::open_at(store.fd());
  if (!listing) return std::unexpected(ReceiptStoreError{Kind::kStoreUnreadable, store_dir, {}, listing.error().message()});
  std::vector<ListedReceiptFile> files;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(ReceiptStoreError{Kind::kStoreUnreadable, store_dir, {}, entry.error().message()});
    if (!*entry) break;
    if (is_receipt_file_basename((*entry)->name)) files.push_back({std::string((*entry)->name), (*entry)->type});
  }
  // Each file is read and verified on its own, on the threads of store
  // verification, into its own slot: the result and the order of the
  // warnings are those of the listing whatever the threads' timing.
  std::vector<StoreResult<ReceiptStoreIndexEntry>> slots(files.size(),
                                                         std::unexpected(ReceiptStoreError{Kind::kReceiptMissing}));
  read_listed_receipt_files(store, files, [&](size_t i, StoreResult<std::string_view> text) {
    const std::filesystem::path path = store_dir / files[i].name;
    if (!text) {
      slots[i] = std::unexpected(std::move(text.error()));
      return;
    }
    const std::string_view name = files[i].name;
    auto receipt = read_stored_receipt(*text, path, name.substr(0, name.size() - 5));
    if (!receipt) {
      slots[i] = std::unexpected(std::move(receipt.error()));
      return;
    }
    if (auto verified = verify_stored_receipt(path, *receipt, context); !verified) {
      slots[i] = std::unexpected(std::move(verified.error()));
      return;
    }
    slots[i] = entry_for(*receipt);
  });
  std::vector<std::string> warnings;
  std::vector<ReceiptStoreIndexEntry> entries;
  entries.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // A receipt that reads but does not prove under this context says the
    // context is not the store's (another key, or local-development
    // signatures): an index of what it can prove would drop the rest, so the
    // index stays as it was.
    if (!slots[i] && slots[i].error().kind == Kind::kReceiptProofInvalid) return std::unexpected(slots[i].error());
    if (slots[i]) {
      entries.push_back(std::move(*slots[i]));
    } else {
      warnings.push_back(fmt::format("receipt store index leaves out {}: {}", (store_dir / files[i].name).string(),
                                     slots[i].error().message()));
    }
  }
  sort_entries(entries);
  auto written = write_receipt_store_index(
      store, ReceiptStoreIndex{std::string(kStoreIndexSchema), epoch_nanos_text(), std::move(entries)});
  if (!written) return std::unexpected(written.error());
  return warnings;
}

StoreResult<std::vector<std::string>> update_receipt_store_index(const StoreIndexLock&,
                                                                 const base::StoreDirectory& store,
                                                                 const std::vector<const Receipt*>& receipts,
                                                                 const ReceiptSigningContext& context) {
  if (receipts.empty()) return std::vector<std::string>{};
  std::vector<ReceiptStoreIndexEntry> added;
  added.reserve(receipts.size());
  for (const Receipt* receipt : receipts) added.push_back(entry_for(*receipt));
  sort_entries(added);
  added.erase(std::unique(added.begin(), added.end(),
                          [](const auto& a, const auto& b) { return a.receipt_id == b.receipt_id; }),
              added.end());
  if (update_incrementally(store, added) != IndexUpdate::kRebuild) return std::vector<std::string>{};
  auto rebuilt = rebuild_receipt_store_index(store, context);
  if (!rebuilt) return std::unexpected(index_stale(store.path(), rebuilt.error().message_in_words()));
  return rebuilt;
}

}  // namespace zelk::receipt
