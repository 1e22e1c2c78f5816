#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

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

// One receipt file of the directory, read, parsed and strictly checked on its own.
struct StoreEntry {
  fs::path file;
  std::optional<Receipt> receipt;
  std::string unreadable;                 // set when the file could not be used
  std::vector<ReceiptFinding> findings;   // the strict check, paths unprefixed
};

struct TreeReport {
  std::string root_receipt_id;
  uint64_t receipt_count = 0;
  std::optional<std::string> parent_missing;
  bool valid = false;
  std::vector<ReceiptFinding> findings;
};

void load_entry(StoreEntry& entry, const ReceiptSignatureVerifier& verifier) {
  auto text = read_store_file(entry.file);
  if (!text) {
    entry.unreadable = fmt::format("unreadable: {}", text.error().detail.empty() ? text.error().message()
                                                                                : text.error().detail);
    return;
  }
  auto receipt = read_receipt(*text);
  if (!receipt) {
    entry.unreadable = fmt::format("not a valid receipt: {}", receipt.error().to_string());
    return;
  }
  entry.findings = verify_receipt_strict(*receipt, {&verifier});
  entry.receipt = std::move(*receipt);
}

// Reading and the strict checks are independent per file; the threads fill
// fixed slots, so the report does not depend on their timing.
void load_entries(std::vector<StoreEntry>& entries, const ReceiptSignatureVerifier& verifier) {
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  threads = std::min(threads, (entries.size() + 63) / 64);
  if (threads <= 1) {
    for (auto& e : entries) load_entry(e, verifier);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i = next++; i < entries.size(); i = next++) load_entry(entries[i], verifier);
    });
  for (auto& t : pool) t.join();
}

std::optional<std::string> parent_id(const Receipt& r) {
  if (!r.lineage || !r.lineage->parent || r.lineage->parent->type != base::ReferenceKind::kReceipt) return {};
  std::string_view id = receipt_id_from_uri(r.lineage->parent->uri.str());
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

  std::vector<StoreEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (is_receipt_file_name(it->path())) entries.push_back(StoreEntry{it->path(), std::nullopt, {}, {}});
  if (ec)
    return std::unexpected(
        VerifyError{VerifyError::Kind::kIo, fmt::format("failed to read receipt dir {}: {}", dir_text, ec.message())});
  load_entries(entries, verifier);

  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<const StoreEntry*> kept;
  for (const auto& e : entries) {
    if (e.receipt) {
      kept.push_back(&e);
    } else {
      unreadable.emplace_back(e.file.string(), e.unreadable);
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const StoreEntry* a, const StoreEntry* b) { return a->receipt->id.str() < b->receipt->id.str(); });

  std::map<std::string, const StoreEntry*, std::less<>> by_id;  // the last of equal ids
  std::map<std::string, const StoreEntry*, std::less<>> first_by_id;
  for (const StoreEntry* e : kept) {
    by_id[e->receipt->id.str()] = e;
    first_by_id.emplace(e->receipt->id.str(), e);
  }

  struct Tree {
    const StoreEntry* root;
    std::optional<std::string> parent_missing;
    std::set<std::string> members;
  };
  std::map<std::string, Tree> trees;
  for (const StoreEntry* r : kept) {
    const StoreEntry* c = r;
    std::set<std::string_view> seen;
    std::optional<std::string> missing;
    while (true) {
      if (!seen.insert(c->receipt->id.str()).second) {
        c = r;
        missing.reset();
        break;
      }
      auto parent = parent_id(*c->receipt);
      if (!parent) break;
      auto found = by_id.find(*parent);
      if (found == by_id.end()) {
        missing = std::move(parent);
        break;
      }
      c = found->second;
    }
    const std::string& root_id = c->receipt->id.str();
    auto [tree, inserted] = trees.try_emplace(root_id, Tree{by_id[root_id], std::nullopt, {}});
    tree->second.members.insert(r->receipt->id.str());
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

  std::vector<TreeReport> reports;
  bool valid = unreadable.empty();
  for (const Tree* tree : selected) {
    const Receipt& root = *tree->root->receipt;
    std::vector<SuppliedReceipt> supplied;
    std::vector<const StoreEntry*> supplied_entries;
    for (const auto& id : tree->members) {
      if (id == root.id.str()) continue;
      const StoreEntry* e = first_by_id.at(id);
      supplied.push_back({fmt::format("runtime_receipts[{}]", supplied.size()), &*e->receipt});
      supplied_entries.push_back(e);
    }
    TreeReport report{root.id.str(), tree->members.size(), tree->parent_missing, false, tree->root->findings};
    for (size_t k = 0; k < supplied.size(); ++k)
      for (const auto& f : supplied_entries[k]->findings)
        report.findings.push_back({f.code, join_receipt_path(supplied[k].path, f.path), f.message});
    ReceiptTreeWalk walk(supplied, TreeWalkStyle::kStoreVerification);
    walk.walk(root, report.findings);
    for (auto& f : find_unreachable_child_receipts(supplied, walk.walked())) report.findings.push_back(std::move(f));
    report.valid = report.findings.empty() && !report.parent_missing;
    valid = valid && report.valid;
    reports.push_back(std::move(report));
  }

  if (options.json) return render_json(dir_text, mode, reports, unreadable, valid);
  return VerifyOutput{render_text(dir_text, mode, reports, unreadable, valid), !valid};
}

}  // namespace zelk::receipt
