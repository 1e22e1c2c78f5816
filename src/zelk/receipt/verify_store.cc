#include <fcntl.h>
#include <sys/mman.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zelk/base/directory_listing.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/store.h"
#include "zelk/receipt/tree.h"
#include "zelk/receipt/verify.h"

namespace zelk::receipt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalNote =
    "note: local-development signatures were accepted only because --allow-local-development-signatures was set; "
    "set ZELK_RECEIPT_VERIFY_KID and ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 to verify production signatures";

// One receipt file of the directory, read, parsed and strictly checked on its
// own. The tree checks need no more of a receipt than its id, digest and
// lineage references, so only those outlive the check, copied into the
// reading thread's arena: a store of many thousand receipts is verified
// without holding them all, and without small allocations that outlive the
// parsing around them and so scatter the heap for every later one.
struct StoreEntry {
  // Not `= default`: a vector of entries is then not zero-filled first.
  StoreEntry() {}

  bool loaded = false;
  std::string unreadable;                // set when the file could not be used
  std::vector<ReceiptFinding> findings;  // the strict check, paths unprefixed
  std::string_view id, digest;           // in the arena, set when loaded
  std::optional<ReceiptTreeRef> parent;
  std::span<const ReceiptTreeRef> children;
};

// Every receipt file name has this length, so the names of a listing sit in
// one block, one after the other.
constexpr size_t kReceiptFileNameSize = 76;

struct TreeReport {
  std::string root_receipt_id;
  uint64_t receipt_count = 0;
  std::optional<std::string> parent_missing;
  bool valid = false;
  std::vector<ReceiptFinding> findings;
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
// does not depend on the threads' timing.
template <class F>
void for_each_index(size_t count, size_t threads, F work) {
  std::atomic<size_t> next{0};
  auto run = [&](size_t thread) {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed))
      work(i, thread);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(run, t);
    } catch (const std::system_error&) {
      break;  // the threads there are, this one included, do the work
    }
  }
  run(0);
  for (auto& t : pool) t.join();
}

// A read buffer each thread keeps for the files it reads.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
};

// Reads a file the listing reported as regular through the directory's
// descriptor, into the thread's buffer: an open, a read and a close, where a
// careful read also looks at the file's type and size first. Nothing on
// anything unusual (an error, a file over the cap), which the caller then
// reads the careful way for its exact message.
std::optional<std::string_view> read_listed_file(int dir_fd, std::string_view name, ReadBuffer& buffer) {
  char path[kReceiptFileNameSize + 1];
  name.copy(path, kReceiptFileNameSize);
  path[name.size()] = '\0';
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

// Blocks for the arenas, mapped with their pages in place: one call for a
// block instead of a fault for every page the copies first touch.
class PopulatedBlocks : public std::pmr::memory_resource {
 private:
  // Pages are aligned beyond anything an entry needs.
  void* do_allocate(size_t bytes, size_t) override {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t) override { ::munmap(p, bytes); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

std::string_view keep(std::pmr::memory_resource& arena, std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(arena.allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

ReceiptTreeRef keep(std::pmr::memory_resource& arena, const Reference& ref) {
  return ReceiptTreeRef(ref.type, keep(arena, ref.uri.view()),
                        ref.locator ? std::optional(keep(arena, ref.locator->view())) : std::nullopt);
}

void load_entry(StoreEntry& entry, base::DirectoryEntryType type, const fs::path& dir, int dir_fd,
                std::string_view name, const ReceiptSignatureVerifier& verifier, std::pmr::memory_resource& arena) {
  thread_local ReadBuffer buffer;
  std::optional<std::string_view> text;
  if (type == base::DirectoryEntryType::kRegular) text = read_listed_file(dir_fd, name, buffer);
  std::string careful;
  if (!text) {
    auto read = read_store_file(dir / name);
    if (!read) {
      entry.unreadable = fmt::format("unreadable: {}", read.error().detail.empty() ? read.error().message()
                                                                                  : read.error().detail);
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
  entry.id = keep(arena, receipt->id.view());
  entry.digest = keep(arena, receipt->digest.view());
  if (const auto& lineage = receipt->lineage) {
    if (lineage->parent) entry.parent = keep(arena, *lineage->parent);
    if (!lineage->children.empty()) {
      auto* children = static_cast<ReceiptTreeRef*>(
          arena.allocate(lineage->children.size() * sizeof(ReceiptTreeRef), alignof(ReceiptTreeRef)));
      for (size_t i = 0; i < lineage->children.size(); ++i)
        std::construct_at(children + i, keep(arena, lineage->children[i]));
      entry.children = std::span<const ReceiptTreeRef>(children, lineage->children.size());
    }
  }
  entry.loaded = true;
}

// Orders entries by id, and finds them by id.
struct ById {
  bool operator()(const StoreEntry* a, const StoreEntry* b) const { return a->id < b->id; }
  bool operator()(const StoreEntry* a, std::string_view id) const { return a->id < id; }
  bool operator()(std::string_view id, const StoreEntry* b) const { return id < b->id; }
};

ReceiptTreeNode tree_node(const StoreEntry& entry) { return {entry.id, entry.digest, entry.parent, entry.children}; }

std::optional<std::string> parent_id(const StoreEntry& e) {
  if (!e.parent || e.parent->type != base::ReferenceKind::kReceipt) return {};
  std::string_view id = receipt_id_from_uri(e.parent->uri);
  if (id.empty()) return {};
  return std::string(id);
}

std::string render_text(const std::string& dir, std::string_view mode, const std::vector<TreeReport>& trees,
                        const std::vector<std::pair<std::string, std::string>>& unreadable, bool valid) {
  std::string out = fmt::format("receipt dir: {}\nsignature mode: {}\n", dir, mode);
  if (mode == "local-development") out += fmt::format("{}\n", kLocalNote);
  for (const auto& t : trees) {
    out += fmt::format("tree {} ({} receipt{}): {}\n", t.root_receipt_id, t.receipt_count,
                       t.receipt_count == 1 ? "" : "s", t.valid ? "ok" : "INVALID");
    if (t.parent_missing) out += fmt::format("  missing parent receipt: {}\n", *t.parent_missing);
    for (const auto& f : t.findings)
      out += fmt::format("  {} at {}: {}\n", finding_code_name(f.code), f.path.empty() ? "<root>" : f.path, f.message);
  }
  if (trees.empty()) out += "no receipts found\n";
  for (const auto& [file, message] : unreadable) out += fmt::format("unreadable {}: {}\n", file, message);
  out += valid ? "verification: ok\n" : "verification: FAILED\n";
  return out;
}

VerifyResult render_json(const std::string& dir, std::string_view mode, const std::vector<TreeReport>& trees,
                         const std::vector<std::pair<std::string, std::string>>& unreadable, bool valid) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("receipt_dir", dir).member("signature_mode", mode).key("trees").begin_array();
  for (const auto& t : trees) {
    w.begin_object().member("root_receipt_id", t.root_receipt_id).key("receipt_count").unsigned_integer(t.receipt_count);
    w.key("parent_missing");
    if (t.parent_missing) {
      w.string(*t.parent_missing);
    } else {
      w.null();
    }
    w.member("valid", t.valid).key("findings").begin_array();
    for (const auto& f : t.findings)
      w.begin_object().member("code", finding_code_name(f.code)).member("path", f.path).member("message", f.message).end_object();
    w.end_array().end_object();
  }
  w.end_array().key("unreadable_files").begin_array();
  for (const auto& [file, message] : unreadable) w.begin_object().member("file", file).member("message", message).end_object();
  w.end_array().member("valid", valid).end_object();
  return finish_json_report(w, !valid);
}

}  // namespace

VerifyResult verify_receipt_store(const StoreVerifyOptions& options, const base::Environment& env,
                                  const fs::path& working_directory) {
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

  // A writer killed in the middle of storing a unit left a record of it: the
  // store is what that unit makes of it once carried out.
  complete_interrupted_store_writes(dir, verifier);

  auto listing = base::DirectoryListing::open(dir);
  auto read_failed = [&](const std::error_code& ec) {
    return std::unexpected(
        VerifyError{VerifyError::Kind::kIo, fmt::format("failed to read receipt dir {}: {}", dir_text, ec.message())});
  };
  if (!listing) return read_failed(listing.error());
  std::string names;  // the receipt file names, kReceiptFileNameSize bytes each
  std::vector<base::DirectoryEntryType> types;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return read_failed(entry.error());
    if (!*entry) break;
    if (!is_receipt_file_basename((*entry)->name)) continue;
    names.append((*entry)->name);
    types.push_back((*entry)->type);
  }
  auto name_of = [&](size_t i) { return std::string_view(names).substr(i * kReceiptFileNameSize, kReceiptFileNameSize); };
  // Reading and the strict checks are independent per file.
  std::vector<StoreEntry> entries(types.size());
  const size_t threads = thread_count(entries.size(), 32);
  std::vector<std::unique_ptr<std::pmr::monotonic_buffer_resource>> arenas;
  // What a receipt of a graph run keeps is some hundred bytes.
  static PopulatedBlocks blocks;
  const size_t first_block = std::max<size_t>(64 * 1024, entries.size() / threads * 512);
  for (size_t t = 0; t < threads; ++t)
    arenas.push_back(std::make_unique<std::pmr::monotonic_buffer_resource>(first_block, &blocks));
  for_each_index(entries.size(), threads, [&](size_t i, size_t thread) {
    load_entry(entries[i], types[i], dir, listing->fd(), name_of(i), verifier, *arenas[thread]);
  });

  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<const StoreEntry*> kept;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].loaded) {
      kept.push_back(&entries[i]);
    } else {
      unreadable.emplace_back((dir / name_of(i)).string(), std::move(entries[i].unreadable));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), ById{});
  // Equal ids stand together in listing order: the root and parent look-ups
  // take the last of them, the member list the first.
  auto id_range = [&](std::string_view id) { return std::equal_range(kept.begin(), kept.end(), id, ById{}); };
  auto last_with_id = [&](std::string_view id) -> const StoreEntry* {
    auto [first, last] = id_range(id);
    return first == last ? nullptr : *(last - 1);
  };

  struct Tree {
    const StoreEntry* root;
    std::optional<std::string> parent_missing;
    std::set<std::string_view> members;
  };
  std::map<std::string_view, Tree> trees;
  for (const StoreEntry* r : kept) {
    const StoreEntry* c = r;
    std::set<std::string_view> seen;
    std::optional<std::string> missing;
    while (true) {
      if (!seen.insert(c->id).second) {
        c = r;
        missing.reset();
        break;
      }
      auto parent = parent_id(*c);
      if (!parent) break;
      const StoreEntry* found = last_with_id(*parent);
      if (found == nullptr) {
        missing = std::move(parent);
        break;
      }
      c = found;
    }
    auto [tree, inserted] = trees.try_emplace(c->id, Tree{last_with_id(c->id), std::nullopt, {}});
    tree->second.members.insert(r->id);
    if (missing && !tree->second.parent_missing) tree->second.parent_missing = std::move(missing);
  }

  std::vector<const Tree*> selected;
  if (options.receipt_id) {
    for (const auto& [id, tree] : trees) {
      if (tree.members.contains(*options.receipt_id)) {
        selected.push_back(&tree);
        break;
      }
    }
    if (selected.empty())
      return std::unexpected(VerifyError{VerifyError::Kind::kUsage,
                                         fmt::format("receipt {} was not found in {}", *options.receipt_id, dir_text)});
  } else {
    for (const auto& [id, tree] : trees) selected.push_back(&tree);
  }

  // Trees are checked independently, each into its own report.
  std::vector<TreeReport> reports(selected.size());
  for_each_index(selected.size(), thread_count(selected.size(), 8), [&](size_t t, size_t) {
    const Tree& tree = *selected[t];
    const StoreEntry& root = *tree.root;
    std::vector<SuppliedReceipt> supplied;
    std::vector<const StoreEntry*> supplied_entries;
    for (std::string_view id : tree.members) {
      if (id == root.id) continue;
      const StoreEntry* e = *id_range(id).first;
      supplied.push_back({fmt::format("runtime_receipts[{}]", supplied.size()), tree_node(*e)});
      supplied_entries.push_back(e);
    }
    TreeReport& report = reports[t];
    report = TreeReport{std::string(root.id), tree.members.size(), tree.parent_missing, false, root.findings};
    for (size_t k = 0; k < supplied.size(); ++k)
      for (const auto& f : supplied_entries[k]->findings)
        report.findings.push_back({f.code, join_receipt_path(supplied[k].path, f.path), f.message});
    ReceiptTreeWalk walk(supplied, TreeWalkStyle::kStoreVerification);
    walk.walk(tree_node(root), report.findings);
    for (auto& f : find_unreachable_child_receipts(supplied, walk.walked())) report.findings.push_back(std::move(f));
    report.valid = report.findings.empty() && !report.parent_missing;
  });
  bool valid = unreadable.empty();
  for (const auto& report : reports) valid = valid && report.valid;

  if (options.json) return render_json(dir_text, mode, reports, unreadable, valid);
  return VerifyOutput{render_text(dir_text, mode, reports, unreadable, valid), !valid};
}

void read_listed_receipt_files(const fs::path& dir, int dir_fd, const std::vector<ListedReceiptFile>& files,
                               const std::function<void(size_t, StoreResult<std::string_view>)>& use) {
  for_each_index(files.size(), thread_count(files.size(), 32), [&](size_t i, size_t) {
    thread_local ReadBuffer buffer;
    const ListedReceiptFile& file = files[i];
    std::optional<std::string_view> text;
    if (file.type == base::DirectoryEntryType::kRegular && file.name.size() == kReceiptFileNameSize)
      text = read_listed_file(dir_fd, file.name, buffer);
    if (text) {
      use(i, *text);
    } else {
      // The careful read, for its exact error or for what the quick one
      // leaves to it.
      auto read = read_store_file(dir / file.name);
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
