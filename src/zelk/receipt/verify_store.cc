#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <random>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zelk/base/digest.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/store.h"
#include "zelk/receipt/store_index.h"
#include "zelk/receipt/tree.h"
#include "zelk/receipt/verify.h"

namespace zelk::receipt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalNote =
    "note: local-development signatures were accepted only because --allow-local-development-signatures was set; "
    "set ZELK_RECEIPT_VERIFY_KID and ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 to verify production signatures";

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr size_t kDigestTextSize = 71;

// Whether store verification reads a directory entry: every name whose
// extension (after the last dot, one that does not begin the name) is
// exactly "json", named by a receipt id or not, so that nothing posing as a
// receipt is passed over; but not the store's index and effect state, which
// are no receipts.
bool is_verified_store_entry(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") return false;
  return name != "index.json" && name != kStoreEffectStateFileName;
}

// A receipt id or digest as the tree checks need it. The store's receipts
// are named by "sha256:" and 64 lowercase hex digits, and that form is kept
// as its 32 bytes: a million of them take a third of the memory of their
// text and compare in a few word compares. Any other text (a damaged or
// hand-made receipt) is kept as text, viewed where the caller keeps it. The
// two forms never name the same text, so equal keys are equal texts, and
// keys order as their texts do.
class StoreKey {
 public:
  // Not `= default`: a vector of entries is then not zero-filled first.
  StoreKey() {}

  // The key of `text`; text of another form is copied into `arena`, or only
  // viewed when there is none.
  static StoreKey of(std::string_view text, std::pmr::memory_resource* arena);

  bool is_digest() const { return size_ == kDigestForm; }
  // The text: a digest is spelled into `buffer`.
  std::string_view text(std::span<char, kDigestTextSize> buffer) const;
  uint64_t hash(const std::array<uint64_t, 4>& seeds) const;

  friend bool operator==(const StoreKey& a, const StoreKey& b);
  // The byte order of the texts.
  friend bool operator<(const StoreKey& a, const StoreKey& b);

 private:
  static constexpr uint32_t kDigestForm = UINT32_MAX;
  std::string_view viewed() const {
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return {p, size_};
  }

  alignas(8) unsigned char raw_[32];  // the digest's bytes, or the text's address
  uint32_t size_ = 0;                 // the text's size, or kDigestForm
};

// The value of a lowercase hex digit.
int lower_hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

constexpr char kLowerHex[] = "0123456789abcdef";

StoreKey StoreKey::of(std::string_view text, std::pmr::memory_resource* arena) {
  StoreKey key;
  if (base::is_sha256_digest_string(text)) {
    for (size_t i = 0; i < 32; ++i)
      key.raw_[i] = static_cast<unsigned char>(lower_hex_value(text[kDigestPrefix.size() + 2 * i]) << 4 |
                                               lower_hex_value(text[kDigestPrefix.size() + 2 * i + 1]));
    key.size_ = kDigestForm;
    return key;
  }
  const char* p = text.data();
  if (arena != nullptr && !text.empty()) {
    char* copy = static_cast<char*>(arena->allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    p = copy;
  }
  std::memcpy(key.raw_, &p, sizeof p);
  key.size_ = static_cast<uint32_t>(text.size());
  return key;
}

std::string_view StoreKey::text(std::span<char, kDigestTextSize> buffer) const {
  if (!is_digest()) return viewed();
  kDigestPrefix.copy(buffer.data(), kDigestPrefix.size());
  for (size_t i = 0; i < 32; ++i) {
    buffer[kDigestPrefix.size() + 2 * i] = kLowerHex[raw_[i] >> 4];
    buffer[kDigestPrefix.size() + 2 * i + 1] = kLowerHex[raw_[i] & 15];
  }
  return {buffer.data(), buffer.size()};
}

uint64_t multiply_fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A hash keyed by seeds drawn for each run, so no store can be made whose
// ids all fall on the same slots of the index.
uint64_t seeded_hash(std::string_view bytes, const std::array<uint64_t, 4>& seeds) {
  auto word = [&](size_t at) {
    uint64_t w = 0;
    std::memcpy(&w, bytes.data() + at, std::min<size_t>(8, bytes.size() - at));
    return w;
  };
  uint64_t h = seeds[0] ^ bytes.size();
  size_t at = 0;
  for (; at + 16 <= bytes.size(); at += 16) h = multiply_fold(word(at) ^ seeds[1], word(at + 8) ^ h);
  if (at < bytes.size()) h = multiply_fold(word(at) ^ seeds[1], (at + 8 < bytes.size() ? word(at + 8) : 0) ^ h);
  return multiply_fold(h ^ seeds[2], bytes.size() ^ seeds[3]);
}

uint64_t StoreKey::hash(const std::array<uint64_t, 4>& seeds) const {
  if (is_digest()) return seeded_hash({reinterpret_cast<const char*>(raw_), sizeof raw_}, seeds);
  return seeded_hash(viewed(), seeds);
}

bool operator==(const StoreKey& a, const StoreKey& b) {
  if (a.size_ != b.size_) return false;
  if (a.is_digest()) return std::memcmp(a.raw_, b.raw_, sizeof a.raw_) == 0;
  return a.viewed() == b.viewed();
}

bool operator<(const StoreKey& a, const StoreKey& b) {
  // Lowercase hex digits sort as the nibbles they spell.
  if (a.is_digest() && b.is_digest()) return std::memcmp(a.raw_, b.raw_, sizeof a.raw_) < 0;
  char x[kDigestTextSize], y[kDigestTextSize];
  return a.text(x) < b.text(y);
}

// A lineage reference as kept: its type, the id of a "zelk:receipt:<id>" uri
// (or the whole uri of any other form) and the locator.
struct StoreRef {
  StoreKey target;
  StoreKey locator;
  base::ReferenceKind type;
  bool receipt_uri = false;  // target is the id after the prefix
  bool has_locator = false;
};

StoreKey ref_target(std::string_view uri, bool& receipt_uri, std::pmr::memory_resource& arena) {
  std::string_view id = receipt_id_from_uri(uri);
  receipt_uri = !id.empty();
  return StoreKey::of(receipt_uri ? id : uri, &arena);
}

// One receipt file of the directory, read, parsed and strictly checked on its
// own. The tree checks need no more of a receipt than its id, digest and
// lineage references, so only those outlive the check, kept as keys (texts
// in the reading thread's arena): a store of a million receipts is verified
// without holding them, and without small allocations that outlive the
// parsing around them and so scatter the heap for every later one. The
// parent's locator plays no part in the tree checks and is not kept.
struct StoreEntry {
  // Not `= default`: a vector of entries is then not zero-filled first.
  StoreEntry() {}

  StoreKey id, digest;                   // set when loaded
  StoreKey parent;                       // as StoreRef::target, when has_parent
  std::span<const StoreRef> children;
  std::vector<ReceiptFinding> findings;  // the strict check, paths unprefixed
  std::string unreadable;                // set when the file could not be used
  bool loaded = false;
  bool has_parent = false;
  bool parent_receipt_uri = false;
  base::ReferenceKind parent_type = base::ReferenceKind::kReceipt;

  // The id the parent reference names for grouping: a "receipt" reference
  // of the "zelk:receipt:<id>" form only.
  const StoreKey* parent_id() const {
    return has_parent && parent_type == base::ReferenceKind::kReceipt && parent_receipt_uri ? &parent : nullptr;
  }
};

// The cores this process may run on (fewer than the machine's under taskset).
size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The threads worth starting for `count` items of at least `per_thread` each.
size_t thread_count(size_t count, size_t per_thread) {
  return std::max<size_t>(1, std::min(usable_cores(), (count + per_thread - 1) / per_thread));
}

// Runs work(i, thread) for every i below `count` on `threads` threads, this
// one among them (thread 0). Each item writes its own slot, so the result
// does not depend on the threads' timing. What a work item throws (memory
// running short) stops the rest and is thrown again here once every thread
// is joined, so no thread ends the program.
template <class F>
void for_each_index(size_t count, size_t threads, F work) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto run = [&](size_t thread) noexcept {
    try {
      for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
           i = next.fetch_add(1, std::memory_order_relaxed))
        work(i, thread);
    } catch (...) {
      next.store(count, std::memory_order_relaxed);
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(run, t);
    } catch (const std::exception&) {
      break;  // the threads there are, this one included, do the work
    }
  }
  run(0);
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// A read buffer each thread keeps for the files it reads.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
};

// Reads a file the listing reported as regular through the directory's
// descriptor, into the thread's buffer: an open, a read and a close, where a
// careful read also looks at the file's type and size first. Nothing on
// anything unusual (an error, a file over the cap, a link put in its place
// since the listing, which is never opened through), which the caller then
// reads the careful way for its exact message.
std::optional<std::string_view> read_listed_file(int dir_fd, const char* name, ReadBuffer& buffer) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  size_t size = 0;
  bool ok = true;
  for (;;) {
    if (size == buffer.capacity) {
      if (buffer.capacity > kMaxStoredReceiptBytes) {
        ok = false;
        break;
      }
      const size_t grown = std::min(std::max<size_t>(2 * buffer.capacity, 64 * 1024), kMaxStoredReceiptBytes + 1);
      std::unique_ptr<char[]> data(new char[grown]);
      if (size != 0) std::memcpy(data.get(), buffer.data.get(), size);
      buffer.data = std::move(data);
      buffer.capacity = grown;
    }
    const size_t want = buffer.capacity - size;
    const ssize_t n = ::read(fd, buffer.data.get() + size, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    size += static_cast<size_t>(n);
    // A regular file reads short only at its end.
    if (static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
  if (!ok || size > kMaxStoredReceiptBytes) return std::nullopt;
  return std::string_view(buffer.data.get(), size);
}

// Releasing an oversized buffer keeps one huge file from pinning its memory
// for the rest of the run.
constexpr size_t kKeptReadBufferBytes = size_t{1} << 20;

// `name` is followed by a NUL byte, so it serves as a C string too.
void load_entry(StoreEntry& entry, base::DirectoryEntryType type, const base::StoreDirectory& store,
                std::string_view name, const ReceiptSignatureVerifier& verifier, std::pmr::memory_resource& arena) {
  thread_local ReadBuffer buffer;
  std::optional<std::string_view> text;
  if (type == base::DirectoryEntryType::kRegular) text = read_listed_file(store.fd(), name.data(), buffer);
  std::string careful;
  if (!text) {
    auto read = read_store_file_at(store, name);
    if (!read) {
      entry.unreadable = fmt::format("unreadable: {}", read.error().detail);
      return;
    }
    careful = std::move(*read);
    text = careful;
  }
  auto receipt = read_receipt(*text);
  if (buffer.capacity > kKeptReadBufferBytes) buffer = ReadBuffer{};
  if (!receipt) {
    entry.unreadable = fmt::format("not a valid receipt: {}", receipt.error().to_string());
    return;
  }
  entry.findings = verify_receipt_strict(*receipt, {&verifier});
  entry.id = StoreKey::of(receipt->id.view(), &arena);
  entry.digest = StoreKey::of(receipt->digest.view(), &arena);
  if (const auto& lineage = receipt->lineage) {
    if (const auto& parent = lineage->parent) {
      entry.has_parent = true;
      entry.parent_type = parent->type;
      entry.parent = ref_target(parent->uri.view(), entry.parent_receipt_uri, arena);
    }
    if (!lineage->children.empty()) {
      auto* children =
          static_cast<StoreRef*>(arena.allocate(lineage->children.size() * sizeof(StoreRef), alignof(StoreRef)));
      for (size_t i = 0; i < lineage->children.size(); ++i) {
        const Reference& ref = lineage->children[i];
        StoreRef* kept = std::construct_at(children + i);
        kept->type = ref.type;
        kept->target = ref_target(ref.uri.view(), kept->receipt_uri, arena);
        if (ref.locator) {
          kept->has_locator = true;
          kept->locator = StoreKey::of(ref.locator->view(), &arena);
        }
      }
      entry.children = std::span<const StoreRef>(children, lineage->children.size());
    }
  }
  entry.loaded = true;
}

constexpr uint32_t kNoEntry = UINT32_MAX;

// Where the receipts of each id stand in the listing: the first and the last
// file holding it. Built and read from many threads: the ids are spread over
// shards by their hash, each shard an open-addressing table one thread fills.
class ReceiptIdIndex {
 public:
  struct Slot {
    uint32_t first = kNoEntry;
    uint32_t last = kNoEntry;
  };

  // `loaded` are entry positions in listing order.
  ReceiptIdIndex(const std::vector<StoreEntry>& entries, const std::vector<uint32_t>& loaded, size_t threads)
      : entries_(entries) {
    std::random_device random;
    for (auto& seed : seeds_) seed = (uint64_t{random()} << 32) ^ random();
    std::vector<uint64_t> hashes(loaded.size());
    for_each_index(loaded.size(), threads, [&](size_t k, size_t) { hashes[k] = entries[loaded[k]].id.hash(seeds_); });
    std::array<std::vector<std::pair<uint64_t, uint32_t>>, kShards> members;
    for (size_t k = 0; k < loaded.size(); ++k) members[shard_of(hashes[k])].emplace_back(hashes[k], loaded[k]);
    for_each_index(kShards, std::min(threads, kShards), [&](size_t s, size_t) {
      size_t capacity = 8;
      while (capacity < 2 * members[s].size()) capacity *= 2;
      shards_[s].assign(capacity, Slot{});
      for (const auto& [hash, at] : members[s]) {
        Slot& slot = probe(shards_[s], hash, entries[at].id);
        if (slot.first == kNoEntry) slot.first = at;
        slot.last = at;
      }
      std::vector<std::pair<uint64_t, uint32_t>>().swap(members[s]);
    });
  }

  // The slot of `id`, or none.
  const Slot* find(const StoreKey& id) const {
    const uint64_t hash = id.hash(seeds_);
    const Slot& slot = probe(shards_[shard_of(hash)], hash, id);
    return slot.first == kNoEntry ? nullptr : &slot;
  }

 private:
  static constexpr size_t kShards = 256;
  static size_t shard_of(uint64_t hash) { return hash >> 56; }

  template <class Table>
  auto probe(Table& table, uint64_t hash, const StoreKey& id) const -> decltype(table[0]) {
    const size_t mask = table.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      auto& slot = table[at];
      if (slot.first == kNoEntry || entries_[slot.first].id == id) return slot;
    }
  }

  const std::vector<StoreEntry>& entries_;
  std::array<uint64_t, 4> seeds_{};
  std::array<std::vector<Slot>, kShards> shards_;
};

// The trees of the store: each receipt file's root found by following
// parent references through the index (the last file of each id), and the
// ids grouped under their roots.
struct StoreTrees {
  struct Tree {
    uint32_t root;                     // the last file of the root id
    uint32_t missing = kNoEntry;       // the file whose parent reference names the missing parent
    uint32_t missing_from = kNoEntry;  // the file whose walk found it, for the first-found rule
    // Each member id's file the tree checks read, in id order: the root's
    // last, every other id's first.
    std::vector<uint32_t> members;
  };
  std::vector<Tree> trees;  // in root id order
};

// Sentinels of a file's parent look-up and of a walk's end.
constexpr uint32_t kNoParent = UINT32_MAX;
constexpr uint32_t kMissingParent = UINT32_MAX - 1;
constexpr uint32_t kLoops = UINT32_MAX - 2;
constexpr uint32_t kOnWalk = UINT32_MAX - 3;

StoreTrees group_trees(const std::vector<StoreEntry>& entries, const std::vector<uint32_t>& loaded,
                       const ReceiptIdIndex& index, size_t threads) {
  const size_t n = entries.size();
  // Per file: the last file of its id, the first, and the last file of its parent's id.
  std::vector<uint32_t> last_of(n, kNoEntry), first_of(n, kNoEntry), parent_of(n, kNoParent);
  for_each_index(loaded.size(), threads, [&](size_t k, size_t) {
    const uint32_t at = loaded[k];
    const StoreEntry& e = entries[at];
    const auto* slot = index.find(e.id);
    last_of[at] = slot->last;
    if (slot->last == at) first_of[at] = slot->first;
    if (const StoreKey* parent = e.parent_id()) {
      const auto* found = index.find(*parent);
      parent_of[at] = found ? found->last : kMissingParent;
    }
  });

  // Where the walk from each id's last file ends: its root, or kLoops when
  // the parent references come back round. Each file is walked once, the
  // walks that meet a finished one taking its end.
  std::vector<uint32_t> end_of(n, kNoEntry);
  std::vector<uint32_t> walk;
  bool duplicates = false;
  for (uint32_t start : loaded) {
    if (last_of[start] != start) {
      duplicates = true;
      continue;
    }
    uint32_t at = start, end;
    for (;;) {
      if (end_of[at] == kOnWalk) {
        end = kLoops;
        break;
      }
      if (end_of[at] != kNoEntry) {
        end = end_of[at];
        break;
      }
      const uint32_t parent = parent_of[at];
      if (parent == kNoParent || parent == kMissingParent) {
        end = end_of[at] = at;
        break;
      }
      end_of[at] = kOnWalk;
      walk.push_back(at);
      at = parent;
    }
    for (uint32_t w : walk) end_of[w] = end;
    walk.clear();
  }

  // A file that shares its id with a later one walks from its own parent
  // reference and counts as looping back when the walk meets its id. Whether
  // the later one lies on the way is a question of ancestry in the forest the
  // parent references make, answered by the order of a depth-first visit.
  std::vector<uint32_t> enter, leave;
  if (duplicates) {
    enter.assign(n, 0);
    leave.assign(n, 0);
    std::vector<uint32_t> child_count(n + 1, 0);
    for (uint32_t at : loaded)
      if (last_of[at] == at && end_of[at] != kLoops && end_of[at] != at) ++child_count[parent_of[at] + 1];
    for (size_t i = 0; i < n; ++i) child_count[i + 1] += child_count[i];
    std::vector<uint32_t> children(child_count[n]);
    std::vector<uint32_t> fill(child_count.begin(), child_count.end() - 1);
    for (uint32_t at : loaded)
      if (last_of[at] == at && end_of[at] != kLoops && end_of[at] != at) children[fill[parent_of[at]]++] = at;
    uint32_t clock = 0;
    std::vector<std::pair<uint32_t, uint32_t>> stack;  // file, next child
    for (uint32_t root : loaded) {
      if (last_of[root] != root || end_of[root] != root) continue;
      enter[root] = clock++;
      stack.emplace_back(root, child_count[root]);
      while (!stack.empty()) {
        auto& [at, next] = stack.back();
        if (next < child_count[at + 1]) {
          const uint32_t child = children[next++];
          enter[child] = clock++;
          stack.emplace_back(child, child_count[child]);
        } else {
          leave[at] = clock++;
          stack.pop_back();
        }
      }
    }
  }
  auto on_walk_from = [&](uint32_t ancestor, uint32_t from) {
    return enter[ancestor] <= enter[from] && leave[from] <= leave[ancestor];
  };

  // Each file's tree: the root's last file, and the file whose parent is
  // missing when the walk ended at one.
  struct Found {
    uint32_t root, missing;
  };
  auto find_root = [&](uint32_t at) -> Found {
    const uint32_t self = last_of[at];
    if (self == at) {
      const uint32_t end = end_of[at];
      if (end == kLoops) return {at, kNoEntry};
      return {end, parent_of[end] == kMissingParent ? end : kNoEntry};
    }
    const uint32_t parent = parent_of[at];
    if (parent == kNoParent) return {self, kNoEntry};
    if (parent == kMissingParent) return {self, at};
    if (parent == self || end_of[parent] == kLoops) return {self, kNoEntry};
    const uint32_t end = end_of[parent];
    if (end_of[self] == end && on_walk_from(self, parent)) return {self, kNoEntry};
    return {end, parent_of[end] == kMissingParent ? end : kNoEntry};
  };

  // Trees by root, with the missing parent the walks in id order meet first.
  std::vector<uint32_t> tree_of(n, kNoEntry);
  std::vector<uint32_t> member_count(n + 1, 0);
  std::vector<Found> found(loaded.size());
  for_each_index(loaded.size(), threads, [&](size_t k, size_t) { found[k] = find_root(loaded[k]); });
  StoreTrees out;
  for (size_t k = 0; k < loaded.size(); ++k) {
    const uint32_t root = found[k].root;
    if (tree_of[root] == kNoEntry) {
      tree_of[root] = static_cast<uint32_t>(out.trees.size());
      out.trees.push_back({root});
    }
    ++member_count[root];
    auto& tree = out.trees[tree_of[root]];
    if (found[k].missing != kNoEntry &&
        (tree.missing_from == kNoEntry || entries[loaded[k]].id < entries[tree.missing_from].id)) {
      tree.missing = found[k].missing;
      tree.missing_from = loaded[k];
    }
  }
  for (auto& tree : out.trees) tree.members.reserve(member_count[tree.root]);
  for (size_t k = 0; k < loaded.size(); ++k) out.trees[tree_of[found[k].root]].members.push_back(last_of[loaded[k]]);
  std::vector<Found>().swap(found);
  for_each_index(out.trees.size(), threads, [&](size_t t, size_t) {
    auto& members = out.trees[t].members;
    std::sort(members.begin(), members.end(), [&](uint32_t a, uint32_t b) { return entries[a].id < entries[b].id; });
    members.erase(std::unique(members.begin(), members.end()), members.end());
  });
  // Sorted by a copy of the root ids side by side, not through the entries
  // spread over the heap.
  std::vector<std::pair<StoreKey, uint32_t>> order(out.trees.size());
  for (size_t t = 0; t < out.trees.size(); ++t) order[t] = {entries[out.trees[t].root].id, static_cast<uint32_t>(t)};
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StoreTrees::Tree> sorted;
  sorted.reserve(out.trees.size());
  for (const auto& [id, t] : order) sorted.push_back(std::move(out.trees[t]));
  out.trees = std::move(sorted);
  // The first file of each member id is what the tree checks read.
  for (auto& tree : out.trees)
    for (auto& m : tree.members)
      if (m != tree.root) m = first_of[m];
  return out;
}

struct TreeReport {
  std::string root_receipt_id;
  uint64_t receipt_count = 0;
  std::optional<std::string> parent_missing;
  bool valid = false;
  std::vector<ReceiptFinding> findings;
};

// The texts of a tree's receipts, spelled out again for the tree checks.
class TreeTexts {
 public:
  explicit TreeTexts(std::pmr::memory_resource& arena) : arena_(arena) {}

  std::string_view text(const StoreKey& key, std::string_view prefix = {}) {
    char buffer[kDigestTextSize];
    const std::string_view body = key.text(buffer);
    char* out = static_cast<char*>(arena_.allocate(prefix.size() + body.size(), 1));
    prefix.copy(out, prefix.size());
    body.copy(out + prefix.size(), body.size());
    return {out, prefix.size() + body.size()};
  }

  ReceiptTreeRef ref(base::ReferenceKind type, const StoreKey& target, bool receipt_uri,
                     const StoreKey* locator) {
    return ReceiptTreeRef(type, text(target, receipt_uri ? kReceiptUriPrefix : std::string_view()),
                          locator ? std::optional(text(*locator)) : std::nullopt);
  }

  ReceiptTreeNode node(const StoreEntry& e) {
    std::optional<ReceiptTreeRef> parent;
    if (e.has_parent) parent = ref(e.parent_type, e.parent, e.parent_receipt_uri, nullptr);
    auto* children = static_cast<ReceiptTreeRef*>(
        arena_.allocate(e.children.size() * sizeof(ReceiptTreeRef), alignof(ReceiptTreeRef)));
    for (size_t i = 0; i < e.children.size(); ++i) {
      const StoreRef& c = e.children[i];
      std::construct_at(children + i, ref(c.type, c.target, c.receipt_uri, c.has_locator ? &c.locator : nullptr));
    }
    return {text(e.id), text(e.digest), parent, std::span<const ReceiptTreeRef>(children, e.children.size())};
  }

 private:
  std::pmr::memory_resource& arena_;
};

TreeReport verify_tree(const StoreTrees::Tree& tree, const std::vector<StoreEntry>& entries) {
  thread_local std::array<std::byte, 16 * 1024> initial;
  std::pmr::monotonic_buffer_resource arena(initial.data(), initial.size());
  TreeTexts texts(arena);
  const StoreEntry& root = entries[tree.root];
  std::vector<SuppliedReceipt> supplied;
  std::vector<const StoreEntry*> supplied_entries;
  supplied.reserve(tree.members.size());
  for (uint32_t m : tree.members) {
    if (m == tree.root) continue;
    supplied.push_back({fmt::format("runtime_receipts[{}]", supplied.size()), texts.node(entries[m])});
    supplied_entries.push_back(&entries[m]);
  }
  TreeReport report{std::string(texts.text(root.id)), tree.members.size(), std::nullopt, false, root.findings};
  if (tree.missing != kNoEntry) report.parent_missing = std::string(texts.text(entries[tree.missing].parent));
  for (size_t k = 0; k < supplied.size(); ++k)
    for (const auto& f : supplied_entries[k]->findings)
      report.findings.push_back({f.code, join_receipt_path(supplied[k].path, f.path), f.message});
  ReceiptTreeWalk walk(supplied, TreeWalkStyle::kStoreVerification);
  walk.walk(texts.node(root), report.findings);
  for (auto& f : find_unreachable_child_receipts(supplied, walk.walked())) report.findings.push_back(std::move(f));
  report.valid = report.findings.empty() && !report.parent_missing;
  return report;
}

// Verifies trees [0, count) on `threads` threads and hands their reports to
// `emit` one at a time in tree order, as soon as those before them are out.
// Threads take trees in runs, so the lock is taken once a run rather than
// once a tree (most trees are checked in microseconds), and run at most a
// window of runs ahead of the last one handed over, so the reports held at
// once stay few however many trees there are. What `verify` or `emit` throws
// (memory running short) stops every thread and is thrown again here once
// they are joined, so no thread ends the program or waits for a run that
// never comes.
template <class Verify, class Emit>
void verify_in_order(size_t count, size_t threads, Verify verify, Emit emit) {
  constexpr size_t kRun = 64;
  constexpr size_t kWindow = 64;  // runs
  const size_t runs = (count + kRun - 1) / kRun;
  std::vector<std::vector<TreeReport>> slots(std::min(runs, kWindow));
  std::vector<bool> ready(slots.size());
  std::mutex mutex;
  std::condition_variable moved_on;
  size_t emitted = 0;  // runs handed over
  bool emitting = false;
  std::exception_ptr failure;  // under `mutex`
  std::atomic<size_t> next{0};
  auto work = [&]() noexcept {
    try {
      std::vector<TreeReport> out;
      for (size_t run = next.fetch_add(1, std::memory_order_relaxed); run < runs;
           run = next.fetch_add(1, std::memory_order_relaxed)) {
        {
          std::unique_lock lock(mutex);
          moved_on.wait(lock, [&] { return failure || run < emitted + kWindow; });
          if (failure) return;
        }
        out.clear();
        for (size_t i = run * kRun; i < std::min(count, (run + 1) * kRun); ++i) out.push_back(verify(i));
        std::unique_lock lock(mutex);
        std::swap(slots[run % kWindow], out);
        ready[run % kWindow] = true;
        // One thread at a time hands over whatever stands ready in order.
        if (emitting) continue;
        emitting = true;
        while (emitted < runs && ready[emitted % kWindow]) {
          std::vector<TreeReport> reports = std::move(slots[emitted % kWindow]);
          slots[emitted % kWindow].clear();
          ready[emitted % kWindow] = false;
          ++emitted;
          moved_on.notify_all();
          lock.unlock();
          for (auto& r : reports) emit(std::move(r));
          lock.lock();
        }
        emitting = false;
      }
    } catch (...) {
      next.store(runs, std::memory_order_relaxed);
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      moved_on.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::exception&) {
      break;  // the threads there are, this one among them, do the work
    }
  }
  work();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// The report, written as it grows and handed to the writer in pieces. The
// JSON form is written piece by piece by writers that each begin where the
// piece stands in the whole document, so every piece has the layout the
// one writer of the whole document would give it.
class StoreReportOutput {
 public:
  StoreReportOutput(const ReportWriter& write, bool json, const std::string& dir, std::string_view mode)
      : write_(write), json_(json) {
    if (json_) {
      base::JsonWriter w(base::JsonWriter::Style::kPretty);
      w.begin_object().member("receipt_dir", dir).member("signature_mode", mode).key("trees").begin_array();
      text_ = w.text();
    } else {
      text_ = fmt::format("receipt dir: {}\nsignature mode: {}\n", dir, mode);
      if (mode == "local-development") text_ += fmt::format("{}\n", kLocalNote);
    }
  }

  void tree(const TreeReport& t) {
    valid_ = valid_ && t.valid;
    if (json_) {
      base::JsonWriter w(base::JsonWriter::Style::kPretty);
      open_tree_list(w);
      const size_t start = w.text().size();
      if (trees_ != 0) w.begin_object().end_object();  // the trees before, whose layout is done
      const size_t element = trees_ != 0 ? w.text().size() : start;
      w.begin_object().member("root_receipt_id", t.root_receipt_id).key("receipt_count").unsigned_integer(t.receipt_count);
      w.member("parent_missing", t.parent_missing).member("valid", t.valid).key("findings").begin_array();
      for (const auto& f : t.findings)
        w.begin_object().member("code", finding_code_name(f.code)).member("path", f.path).member("message", f.message).end_object();
      w.end_array().end_object();
      text_.append(w.text(), element, std::string::npos);
    } else {
      fmt::format_to(std::back_inserter(text_), "tree {} ({} receipt{}): {}\n", t.root_receipt_id, t.receipt_count,
                     t.receipt_count == 1 ? "" : "s", t.valid ? "ok" : "INVALID");
      if (t.parent_missing) fmt::format_to(std::back_inserter(text_), "  missing parent receipt: {}\n", *t.parent_missing);
      for (const auto& f : t.findings) fmt::format_to(std::back_inserter(text_), "  {}\n", finding_words(f));
    }
    ++trees_;
    if (text_.size() >= kPieceBytes) flush();
  }

  // The rest of the report; whether the store verified. `commits_done` is
  // false while the store keeps commit records it could not carry out.
  bool finish(const std::vector<std::pair<std::string, std::string>>& unreadable, bool commits_done) {
    const bool valid = valid_ && unreadable.empty() && commits_done;
    if (json_) {
      base::JsonWriter w(base::JsonWriter::Style::kPretty);
      open_tree_list(w);
      if (trees_ != 0) w.begin_object().end_object();
      const size_t start = w.text().size();
      w.end_array().key("unreadable_files").begin_array();
      for (const auto& [file, message] : unreadable)
        w.begin_object().member("file", file).member("message", message).end_object();
      w.end_array().member("valid", valid).end_object();
      // The report holds no number that could fail to be written.
      text_.append(w.finish().value_or(std::string()), start, std::string::npos);
    } else {
      if (trees_ == 0) text_ += "no receipts found\n";
      for (const auto& [file, message] : unreadable) text_ += fmt::format("unreadable {}: {}\n", file, message);
      text_ += valid ? "verification: ok\n" : "verification: FAILED\n";
    }
    flush();
    return valid;
  }

 private:
  static constexpr size_t kPieceBytes = 64 * 1024;

  // Where the trees stand: in the report's "trees" list.
  static void open_tree_list(base::JsonWriter& w) { w.begin_object().key("trees").begin_array(); }

  // After the first failed write (a closed pipe) nothing more is written.
  void flush() {
    if (!text_.empty() && writing_) writing_ = write_(text_);
    text_.clear();
  }

  const ReportWriter& write_;
  bool json_;
  std::string text_;
  size_t trees_ = 0;
  bool valid_ = true;
  bool writing_ = true;
};

// Why a store was read while a writer may have been putting a unit in place.
std::string store_read_beside_writer_message(std::string_view lock_wait) {
  return fmt::format(
      "the store was read while a store write was still at work ({}): a unit it was putting in place may lack "
      "receipts; verify again once it is done",
      lock_wait);
}

}  // namespace

VerifyResult verify_receipt_store(const StoreVerifyOptions& options, const base::Environment& env,
                                  const fs::path& working_directory, const ReportWriter& write) {
  ReceiptPaths paths = resolve_receipt_paths({&env, working_directory.string(), std::nullopt, options.receipt_dir});
  const fs::path& dir = paths.receipt_dir;
  const std::string dir_text = dir.string();

  auto key = read_verify_key_env(env, options.allow_local_development);
  if (!key) return std::unexpected(key.error());
  ReceiptSigningContext verifier;  // "sig:" values for local issuers, the rest to the trusted key
  std::string_view mode = "local-development";
  if (*key) {
    verifier.verifier = std::make_shared<TrustedKeyReceiptVerifier>(std::vector<TrustedReceiptKey>{**key});
    verifier.production = true;
    mode = "production";
  }

  // A writer killed in the middle of storing a unit, or one that failed to
  // put all of it in place, left a record of it: the store is what that unit
  // makes of it once carried out, and the user is told what became of each
  // record. A record this user could not carry out fails the store (it holds
  // receipts the store lacks).
  //
  // Store writers put a unit in place holding the index lock, so the store
  // is read under it: the listing holds each unit whole or none of it. A
  // record whose writer is at work without the lock (it waited past its
  // turn) is waited for too. Both waits are bounded; past them the store is
  // read as it stands, and when it fails, the writers still at work are
  // named as the likely cause, as are the records left to others.
  auto tell = [&](const std::string& text) {
    if (options.warn) options.warn(text);
  };
  auto read_failed = [&](const std::error_code& ec) {
    return std::unexpected(
        VerifyError{VerifyError::Kind::kIo, fmt::format("failed to read receipt dir {}: {}", dir_text, ec.message())});
  };
  // The names of the entries read, one after the other, each ended by a NUL
  // byte, and where each begins: a few bytes a file however large the store.
  std::string names;
  std::vector<size_t> name_starts;
  std::vector<base::DirectoryEntryType> types;
  StoreCommitSweep sweep;
  std::vector<PendingStoreCommit> pending;  // as the records stood when the store was read
  std::string lock_wait;                    // why the store was read without the index lock
  std::string unlisted_why;                 // why records were carried out without it
  // In a store of another user verify makes no file, as one would belong to
  // this user and keep the owner's writers out of it (a lock file of mode
  // 600, say): it takes the lock only where the owner made it, and leaves
  // each record to a store write.
  // The store is opened once: what is read, locked and carried out is in the
  // directory judged here.
  auto opened_store = base::StoreDirectory::open(dir);
  if (!opened_store) return read_failed(opened_store.error());
  const base::StoreDirectory& store = *opened_store;
  const std::optional<unsigned> others =
      store.owner_uid() == ::geteuid() ? std::nullopt : std::optional<unsigned>(store.owner_uid());
  const auto writers_deadline = std::chrono::steady_clock::now() + options.writer_wait;
  for (int look = 0;; ++look) {
    // Between looks the lock is let go, so the writer can finish.
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               writers_deadline - std::chrono::steady_clock::now());
    auto lock = StoreIndexLock::acquire_for_reading(store, std::chrono::ceil<std::chrono::milliseconds>(left),
                                                    !others.has_value());
    lock_wait = lock ? std::string() : lock.error().detail;
    const StoreIndexLock* held = lock && lock->lock ? &*lock->lock : nullptr;
    if (!others) {
      StoreCommitSweep swept = carry_out_interrupted_store_writes_holding(held, store, verifier,
                                                                           StoreCommitTelling::kEveryRecord);
      for (const std::string& line : swept.told) tell(line);
      sweep.not_carried_out = std::move(swept.not_carried_out);
      if (swept.unlisted && held == nullptr) unlisted_why = lock ? lock->why_none : lock_wait;
    }

    auto listing = base::DirectoryListing::open_at(store.fd());
    if (!listing) return read_failed(listing.error());
    names.clear();
    name_starts.clear();
    types.clear();
    for (;;) {
      auto entry = listing->next();
      if (!entry) return read_failed(entry.error());
      if (!*entry) break;
      if (!is_verified_store_entry((*entry)->name)) continue;
      name_starts.push_back(names.size());
      names.append((*entry)->name);
      names.push_back('\0');
      types.push_back((*entry)->type);
    }
    pending = pending_store_commits(store, sweep.not_carried_out);
    if (others) {
      for (PendingStoreCommit& record : pending) {
        if (record.kind != PendingStoreCommit::Kind::kLeft) continue;
        record.kind = PendingStoreCommit::Kind::kOthersStore;
        record.owner = *others;
      }
    }
    const bool writer_at_work = std::ranges::any_of(
        pending, [](const PendingStoreCommit& p) { return p.kind == PendingStoreCommit::Kind::kWriterAtWork; });
    if (!writer_at_work || std::chrono::steady_clock::now() >= writers_deadline) break;
  }
  if (!unlisted_why.empty()) tell(unlisted_receipts_warning(unlisted_why));
  name_starts.push_back(names.size());
  auto name_of = [&](size_t i) {
    return std::string_view(names).substr(name_starts[i], name_starts[i + 1] - name_starts[i] - 1);
  };
  // Reading and the strict checks are independent per file.
  std::vector<StoreEntry> entries(types.size());
  const size_t threads = thread_count(entries.size(), 32);
  std::vector<std::unique_ptr<std::pmr::monotonic_buffer_resource>> arenas;
  for (size_t t = 0; t < threads; ++t) arenas.push_back(std::make_unique<std::pmr::monotonic_buffer_resource>(64 * 1024));
  for_each_index(entries.size(), threads, [&](size_t i, size_t thread) {
    load_entry(entries[i], types[i], store, name_of(i), verifier, *arenas[thread]);
  });

  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<uint32_t> loaded;
  loaded.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].loaded) {
      loaded.push_back(static_cast<uint32_t>(i));
    } else {
      unreadable.emplace_back((dir / name_of(i)).string(), std::move(entries[i].unreadable));
    }
  }
  std::string().swap(names);
  std::vector<size_t>().swap(name_starts);
  std::vector<base::DirectoryEntryType>().swap(types);

  const ReceiptIdIndex index(entries, loaded, threads);
  StoreTrees grouped = group_trees(entries, loaded, index, threads);
  std::vector<const StoreTrees::Tree*> selected;
  if (options.receipt_id) {
    // The first tree, in root order, that holds the id among its members.
    const StoreKey wanted = StoreKey::of(*options.receipt_id, nullptr);
    for (const auto& tree : grouped.trees) {
      auto at = std::ranges::lower_bound(tree.members, wanted, std::less<>(),
                                         [&](uint32_t m) -> const StoreKey& { return entries[m].id; });
      if (at != tree.members.end() && entries[*at].id == wanted) {
        selected.push_back(&tree);
        break;
      }
    }
    if (selected.empty())
      return std::unexpected(VerifyError{VerifyError::Kind::kUsage,
                                         fmt::format("receipt {} was not found in {}", *options.receipt_id, dir_text)});
  } else {
    for (const auto& tree : grouped.trees) selected.push_back(&tree);
  }

  // Trees are checked independently, each into its own report, and written
  // out in order as they finish.
  StoreReportOutput output(write, options.json, dir_text, mode);
  verify_in_order(
      selected.size(), thread_count(selected.size(), 128), [&](size_t t) { return verify_tree(*selected[t], entries); },
      [&](TreeReport&& report) { output.tree(report); });
  const bool valid = output.finish(unreadable, sweep.not_carried_out.empty());
  if (!valid) {
    if (!lock_wait.empty()) tell(store_read_beside_writer_message(lock_wait));
    for (const PendingStoreCommit& record : pending) tell(record.message());
  }
  return VerifyOutput{std::string(), !valid};
}

VerifyResult verify_receipt_store(const StoreVerifyOptions& options, const base::Environment& env,
                                  const fs::path& working_directory) {
  std::string text;
  auto result = verify_receipt_store(options, env, working_directory, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  if (result) result->text = std::move(text);
  return result;
}

void read_listed_receipt_files(const base::StoreDirectory& store, const std::vector<ListedReceiptFile>& files,
                               const std::function<void(size_t, StoreResult<std::string_view>)>& use) {
  for_each_index(files.size(), thread_count(files.size(), 32), [&](size_t i, size_t) {
    thread_local ReadBuffer buffer;
    const ListedReceiptFile& file = files[i];
    std::optional<std::string_view> text;
    if (file.type == base::DirectoryEntryType::kRegular) text = read_listed_file(store.fd(), file.name.c_str(), buffer);
    if (text) {
      use(i, *text);
    } else {
      // The careful read, for its exact error or for what the quick one
      // leaves to it.
      auto read = read_store_file_at(store, file.name);
      if (read) {
        use(i, std::string_view(*read));
      } else {
        use(i, std::unexpected(std::move(read.error())));
      }
    }
    if (buffer.capacity > kKeptReadBufferBytes) buffer = ReadBuffer{};
  });
}

}  // namespace zelk::receipt
