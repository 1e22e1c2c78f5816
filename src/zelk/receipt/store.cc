/*
 * Takes a receipt from a store directory to a verified object, turning each failure on the way
 * into a ReceiptStoreError. RunStore opens the directory once and hands out a pointer to it;
 * read_store_file_at reads one named file below it; read_stored_receipt parses the text and
 * compares the id with the file stem; verify_stored_receipt then checks content address and proof.
 * Reading alone proves nothing about signatures, so a caller that relies on a receipt needs the
 * last step as well.
 */
#include "zelk/receipt/store.h"

#include <cctype>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/json_content.h"
#include "zelk/base/store_reading.h"
#include "zelk/receipt/proof.h"
#include "zelk/receipt/canonical.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/store_index.h"

namespace zelk::receipt {
namespace {

using Kind = ReceiptStoreError::Kind;

// Takes detail before receipt_id, while the struct declares them the other way round. Both are
// strings, so a swapped pair would compile and show the wrong text. findings_words stays empty
// here and is filled in by verify_stored_receipt.
ReceiptStoreError store_error(Kind kind, std::filesystem::path path, std::string detail = {},
                              std::string receipt_id = {}) {
  return ReceiptStoreError{kind, std::move(path), std::move(receipt_id), std::move(detail)};
}

// isxdigit is undefined for negative values, which a plain char above 0x7F can be, hence the cast.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string ReceiptStoreError::message() const {
  // There is no default label, so a compiler can warn when a new kind lacks a message; the empty
  // return below only serves values outside the enum.
  switch (kind) {
    case Kind::kStoreMissing: return "receipt store is missing";
    case Kind::kStoreNotDirectory: return "receipt store path is not a directory";
    case Kind::kStoreUnreadable: return fmt::format("receipt store is unreadable: {}", detail);
    case Kind::kStoreUnwritable: return fmt::format("receipt store cannot be written: {}", detail);
    case Kind::kReceiptIdInvalid: return fmt::format("receipt id is invalid for local store lookup: {}", receipt_id);
    case Kind::kReceiptMissing: return "receipt is missing";
    case Kind::kReceiptUnreadable: return fmt::format("receipt is unreadable: {}", detail);
    case Kind::kReceiptJsonMalformed: return fmt::format("receipt JSON is malformed: {}", detail);
    case Kind::kReceiptSchemaUnsupported: return fmt::format("receipt has unsupported schema: {}", detail);
    case Kind::kReceiptShapeInvalid: return fmt::format("receipt shape is invalid: {}", detail);
    case Kind::kReceiptIdFileNameMismatch:
      return fmt::format("receipt id '{}' does not match file name '{}'", receipt_id, detail);
    case Kind::kReceiptProofInvalid: return fmt::format("receipt proof is invalid for {}: {}", receipt_id, detail);
    case Kind::kReceiptContentConflict:
      return fmt::format("receipt already exists with different content: {}", receipt_id);
    case Kind::kIndexMalformed: return fmt::format("receipt store index is malformed: {}", detail);
    case Kind::kIndexStale: return fmt::format("receipt store index is stale: {}", detail);
    case Kind::kPathNotProjectable: return fmt::format("receipt store path cannot be projected safely: {}", detail);
  }
  return {};
}

std::string ReceiptStoreError::message_in_words() const {
  // A proof error raised before the strict checks, such as a wrong content address, has no
  // findings in words and falls back to message().
  if (kind == Kind::kReceiptProofInvalid && !findings_words.empty())
    return fmt::format("receipt proof is invalid for {}: {}", receipt_id, findings_words);
  return message();
}

// Refuses ids that would name something other than one entry directly in the store. This is looser
// than is_receipt_file_basename: "abc" passes here, yet "abc.json" does not count as a receipt
// file there.
bool is_storable_receipt_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

StoreResult<std::string> receipt_file_name_for_id(std::string_view id) {
  // No file has been reached yet, so the error carries the id and an empty path.
  if (!is_storable_receipt_id(id)) return std::unexpected(store_error(Kind::kReceiptIdInvalid, {}, {}, std::string(id)));
  return std::string(id) + ".json";
}

bool is_receipt_file_name(const std::filesystem::path& path) {
  return is_receipt_file_basename(path.filename().native());
}

bool is_receipt_file_basename(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == "index.json" || name == kStoreEffectStateFileName) return false;
  if (!name.ends_with(".json")) return false;
  std::string_view stem(name.data(), name.size() - 5);
  // 71 is the 7 characters of "sha256:" plus 64 digits; with ".json" the whole name has 76.
  if (stem.size() != 71 || !stem.starts_with("sha256:")) return false;
  for (char c : stem.substr(7))
    if (!is_hex(c)) return false;
  return true;
}

StoreResult<std::string> read_store_file_at(const base::StoreDirectory& store, std::string_view name) {
  auto text = base::read_store_directory_file(store, name, kMaxStoredReceiptBytes);
  // The two expected types differ in their error, so the text is moved out explicitly; it can be
  // megabytes long.
  if (text) return std::move(*text);
  const base::StoreDirectoryError& error = text.error();
  // Links are told apart first, because their refusal has its own message and does not rest on the
  // error code tested below.
  if (error.kind == base::StoreDirectoryError::Kind::kLink)
    return std::unexpected(store_error(Kind::kReceiptUnreadable, error.path, error.message()));
  std::string detail = error.error.message();
  // A listed file that has gone; the system's text is kept for readers that
  // show why the file could not be read.
  if (error.error == std::errc::no_such_file_or_directory)
    return std::unexpected(store_error(Kind::kReceiptMissing, error.path, std::move(detail)));
  // These two codes get wording of their own, since the system's text would not say what is wrong
  // with the file. An oversized one reads "file exceeds 10485760 bytes".
  if (error.error == std::errc::invalid_argument) detail = "not a regular file";
  if (error.error == std::errc::file_too_large) detail = fmt::format("file exceeds {} bytes", kMaxStoredReceiptBytes);
  return std::unexpected(store_error(Kind::kReceiptUnreadable, error.path, detail));
}

// State shared by all copies of a RunStore. Once set, store is never replaced, so pointers into it
// stay valid for as long as one copy lives.
struct RunStore::Opened {
  std::mutex mutex;
  std::optional<base::StoreDirectory> store;
};

RunStore::RunStore(std::filesystem::path dir) : dir_(std::move(dir)), opened_(std::make_shared<Opened>()) {}

std::expected<const base::StoreDirectory*, base::StoreDirectoryError> RunStore::directory(
    base::StoreDirectory::Missing missing) const {
  // Held through opening and making, so threads sharing the store cannot each open their own
  // descriptor. Only success is remembered: after a failure or a missing directory the next call
  // tries again.
  const std::lock_guard<std::mutex> held(opened_->mutex);
  if (!opened_->store) {
    auto opened = base::StoreDirectory::open(dir_);
    if (opened) {
      opened_->store.emplace(std::move(*opened));
    } else if (opened.error() != std::errc::no_such_file_or_directory) {
      // Any error but a missing directory ends here even with kMake, so nothing is made where
      // something already stands that cannot be opened.
      return std::unexpected(base::StoreDirectoryError{base::StoreDirectoryError::Kind::kIo, dir_, opened.error()});
    } else if (missing == base::StoreDirectory::Missing::kLeave) {
      return nullptr;
    } else {
      // Made in another user's directory (their project's), the store is theirs.
      auto made = base::StoreDirectory::open_or_make(dir_, 0777);
      if (!made) return std::unexpected(std::move(made.error()));
      opened_->store.emplace(std::move(*made));
    }
  }
  return &*opened_->store;
}

// A missing store is a success holding nullptr, so callers must test the result and then the
// pointer.
StoreResult<const base::StoreDirectory*> RunStore::open_existing() const {
  auto opened = directory(base::StoreDirectory::Missing::kLeave);
  if (opened) return *opened;
  if (opened.error().error == std::errc::not_a_directory) return std::unexpected(store_error(Kind::kStoreNotDirectory, dir_));
  return std::unexpected(store_error(Kind::kStoreUnreadable, dir_, opened.error().message()));
}

StoreResult<const base::StoreDirectory*> RunStore::open_or_make() const {
  auto there = open_existing();
  // Returns on an error or on a store already there; only a successful nullptr goes on to make
  // one. Failures of the first step thus keep their own kinds, and kStoreUnwritable is left for
  // the second. If another thread makes the store in between, the second call returns that one.
  if (!there || *there != nullptr) return there;
  auto made = directory(base::StoreDirectory::Missing::kMake);
  if (!made) return std::unexpected(store_error(Kind::kStoreUnwritable, dir_, made.error().message()));
  return *made;
}

StoreResult<Receipt> read_stored_receipt(std::string_view text, const std::filesystem::path& path,
                                         std::string_view file_stem) {
  auto receipt = read_receipt(text);
  if (!receipt) {
    // The one-pass reader refused it; tell malformed JSON and a foreign
    // schema apart from a receipt of the wrong shape.
    auto content = base::parse_json_content(text);
    if (!content) return std::unexpected(store_error(Kind::kReceiptJsonMalformed, path, content.error().to_string()));
    // Also stands for JSON that is not an object: the text "[]" parses, then is reported as an
    // unsupported schema "<missing>".
    std::string schema_text = "<missing>";
    if (content->is_object()) {
      for (const auto& [name, value] : content->as_object()) {
        if (name != "schema") continue;
        schema_text = value.is_string() ? value.as_string() : base::describe_content(value);
        // The first "schema" member decides; later ones are not looked at.
        break;
      }
    }
    if (schema_text != kReceiptSchemaName)
      return std::unexpected(store_error(Kind::kReceiptSchemaUnsupported, path, schema_text));
    return std::unexpected(store_error(Kind::kReceiptShapeInvalid, path, receipt.error().to_string()));
  }
  // Compared exactly, case included. A file name with upper-case digits passes
  // is_receipt_file_basename but is refused here unless the id inside is spelled the same way.
  if (receipt->id.str() != file_stem)
    return std::unexpected(
        store_error(Kind::kReceiptIdFileNameMismatch, path, std::string(file_stem), receipt->id.str()));
  return std::move(*receipt);
}

StoreResult<void> verify_stored_receipt(const std::filesystem::path& path, const Receipt& receipt,
                                        const ReceiptSigningContext& context) {
  const std::string& id = receipt.id.str();
  // The address comes before the strict checks, so those run only on a receipt whose content
  // matches its id.
  auto address = receipt_content_address(receipt);
  if (!address)
    return std::unexpected(store_error(
        Kind::kReceiptProofInvalid, path,
        fmt::format("receipt content address could not be recomputed: {}", address.error().message()), id));
  if (*address != id)
    return std::unexpected(store_error(
        Kind::kReceiptProofInvalid, path,
        fmt::format("receipt id must match content address: expected {}, got {}", *address, id), id));
  StrictProofOptions options;
  // A production context without a verifier must not fall back to accepting
  // anything: the strict check then reports the missing verifier.
  if (!(context.production && !context.verifier)) options.signature_verifier = &context;
  auto findings = verify_receipt_strict(receipt, options);
  if (!findings.empty()) {
    ReceiptStoreError error = store_error(Kind::kReceiptProofInvalid, path, findings_debug_text(findings), id);
    // The findings are kept in two forms: the debug text in detail for message(), the words for
    // message_in_words(). The qualifier means the namespace despite the parameter of the same
    // name, as lookup before "::" ignores variables.
    error.findings_words = receipt::findings_words(findings);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Without a signer the default context applies: not production and no verifier, so local pseudo
// signatures pass and a base64 one from a hosted issuer ends in kMissingKey.
ReceiptSigningContext signing_context_for(const ConfiguredReceiptSigner* signer) {
  if (signer != nullptr) return signer->context();
  return ReceiptSigningContext{};
}

}  // namespace zelk::receipt
