#include "zelk/receipt/store_index.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"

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

// The incremental step: the index must fit the directory exactly, with one
// more receipt file (the new one) than entries.
std::optional<ReceiptStoreIndex> appended_index(const std::filesystem::path& store_dir, const Receipt& receipt) {
  auto text = base::read_regular_file(store_dir / kStoreIndexFileName, kMaxStoredReceiptBytes);
  if (!text) return std::nullopt;
  auto content = base::parse_json_content(*text);
  if (!content) return std::nullopt;
  auto index = read_index(*content);
  if (!index || index->schema != kStoreIndexSchema) return std::nullopt;
  for (size_t i = 0; i < index->entries.size(); ++i) {
    const auto& e = index->entries[i];
    auto name = receipt_file_name_for_id(e.receipt_id);
    if (!name || *name != e.file_name) return std::nullopt;
    if (i > 0 && !(index->entries[i - 1].receipt_id < e.receipt_id)) return std::nullopt;
    if (e.receipt_id == receipt.id.str()) return std::nullopt;
  }
  size_t receipt_files = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_receipt_file_name(it->path())) ++receipt_files;
  if (ec || receipt_files != index->entries.size() + 1) return std::nullopt;
  index->entries.push_back(entry_for(receipt));
  sort_entries(index->entries);
  index->generated_at = epoch_nanos_text();
  return index;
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

StoreResult<void> write_receipt_store_index(const std::filesystem::path& store_dir, const ReceiptStoreIndex& index) {
  base::JsonWriter w;
  w.begin_object().key("schema").string(index.schema).key("generated_at").string(index.generated_at).key("entries");
  w.begin_array();
  for (const auto& e : index.entries)
    w.begin_object()
        .key("receipt_id").string(e.receipt_id)
        .key("file_name").string(e.file_name)
        .key("created_at").string(e.created_at)
        .end_object();
  w.end_array().end_object();
  auto text = w.finish();
  if (!text)
    return std::unexpected(
        ReceiptStoreError{Kind::kIndexMalformed, store_dir / kStoreIndexFileName, {}, text.error().message()});
  auto written = base::write_file_atomically(store_dir, kStoreIndexFileName, *text, base::WriteSync::kNone);
  if (!written)
    return std::unexpected(ReceiptStoreError{Kind::kStoreUnreadable, written.error().path, {}, written.error().message()});
  return {};
}

StoreResult<std::vector<std::string>> rebuild_receipt_store_index(const std::filesystem::path& store_dir,
                                                                  const ReceiptSigningContext& context) {
  auto probed = probe_store_path(store_dir);
  if (!probed) return std::unexpected(probed.error());
  std::vector<std::string> warnings;
  std::vector<ReceiptStoreIndexEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(store_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (!is_receipt_file_name(path)) continue;
    std::string stem = path.stem().string();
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
  if (ec) return std::unexpected(ReceiptStoreError{Kind::kStoreUnreadable, store_dir, {}, ec.message()});
  sort_entries(entries);
  auto written = write_receipt_store_index(
      store_dir, ReceiptStoreIndex{std::string(kStoreIndexSchema), epoch_nanos_text(), std::move(entries)});
  if (!written) return std::unexpected(written.error());
  return warnings;
}

StoreResult<std::vector<std::string>> update_receipt_store_index(const std::filesystem::path& store_dir,
                                                                 const Receipt& receipt,
                                                                 const ReceiptSigningContext& context) {
  if (auto index = appended_index(store_dir, receipt)) {
    if (write_receipt_store_index(store_dir, *index)) return std::vector<std::string>{};
  }
  auto rebuilt = rebuild_receipt_store_index(store_dir, context);
  if (!rebuilt)
    return std::unexpected(
        ReceiptStoreError{Kind::kIndexStale, store_dir / kStoreIndexFileName, {}, rebuilt.error().message()});
  return rebuilt;
}

}  // namespace zelk::receipt
