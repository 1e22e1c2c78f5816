// `zelk verify` below its command line: one receipt document, a whole
// receipt store grouped into lineage trees, each giving a verdict report as
// JSON or text. The only files it makes are those of the records of
// interrupted store writes it carries out and the store's index lock file,
// and none in a store of another user.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/directory_listing.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/proof.h"
#include "zelk/receipt/signing.h"
#include "zelk/receipt/store.h"
#include "zelk/receipt/store_index.h"

namespace zelk::receipt {

// The report to print and whether the verdict failed (exit status 1).
struct VerifyOutput {
  std::string text;
  bool failed = false;
};

struct VerifyError {
  enum class Kind { kUsage, kKey, kIo, kSerialize };
  Kind kind;
  std::string text;
  const std::string& message() const { return text; }
};

using VerifyResult = std::expected<VerifyOutput, VerifyError>;

inline constexpr size_t kVerifyInputCap = 10'485'760;

// A finding as reports write it: the code already in the report's spelling.
struct ReportFinding {
  std::string code;
  std::string path;
  std::string message;
};

// Writes the "findings" member: each finding as {code, path, message}.
void write_report_findings(base::JsonWriter& w, const std::vector<ReportFinding>& findings);

// The finished JSON report as output (failed as given), or the Serialize
// error when the writer refused a value.
VerifyResult finish_json_report(base::JsonWriter& w, bool failed);

// Accepts exactly "sig:" followed by the digest, for a local issuer only.
class LocalDevelopmentVerifier : public ReceiptSignatureVerifier {
 public:
  SignatureCheck verify_signature(const ReceiptIssuer& issuer, std::string_view value,
                                  std::string_view message) const override;
};

inline constexpr std::string_view kVerifyKidVar = "ZELK_RECEIPT_VERIFY_KID";
inline constexpr std::string_view kVerifyKeyVar = "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64";

// The two verification variables as they stand, each trimmed of white space
// (a blank value counts as unset): both unset, only one set, a key that is no
// base64 (standard alphabet, then URL-safe), or the key. Commands word the
// unset and partial cases themselves.
struct VerifyKeySettings {
  enum class State { kUnset, kPartial, kMalformed, kSet };
  State state = State::kUnset;
  std::optional<TrustedReceiptKey> key;  // kSet only
};
VerifyKeySettings read_verify_key_settings(const base::Environment& env);

// "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 is not valid Ed25519 public key material".
std::string malformed_verify_key_message();

// The production verification key from ZELK_RECEIPT_VERIFY_KID and
// ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64: nothing only when both are
// unset and local-development signatures are allowed; a Key error otherwise.
std::expected<std::optional<TrustedReceiptKey>, VerifyError> read_verify_key_env(const base::Environment& env,
                                                                                 bool allow_local_development);

// Receipt mode: verifies one receipt document's digest, content address,
// strict proof and signature.
VerifyResult verify_receipt_document(std::string_view bytes, const base::Environment& env,
                                     bool allow_local_development, bool json);

struct StoreVerifyOptions {
  std::optional<std::string> receipt_id;
  std::optional<std::string> receipt_dir;
  bool allow_local_development = false;
  bool json = false;
  // Takes what was done with each commit record of interrupted store writes,
  // and, when the store fails, each record left in it; none: not told.
  std::function<void(const std::string&)> warn = {};
  // How long the store is waited for while writers put units in place.
  std::chrono::milliseconds writer_wait = kStoreIndexLockWait;
};

// Store mode: every receipt file of the receipt directory, grouped into
// trees by their parent links, each tree verified as a unit.
VerifyResult verify_receipt_store(const StoreVerifyOptions& options, const base::Environment& env,
                                  const std::filesystem::path& working_directory);

// A receipt file of a store as its directory listing gave it.
struct ListedReceiptFile {
  std::string name;
  base::DirectoryEntryType type = base::DirectoryEntryType::kUnknown;
};

// The reading of store verification for the other readers of a whole store:
// calls use(i, text) for every file i of `files` in `store`, text being the
// file's bytes or read_store_file_at's error (a link in a file's place is
// never read through, however the listing saw it). The calls run at the same
// time on several threads, each for its own i; the text lives until the call
// returns.
void read_listed_receipt_files(const base::StoreDirectory& store, const std::vector<ListedReceiptFile>& files,
                               const std::function<void(size_t, StoreResult<std::string_view>)>& use);

// Takes each piece of the report; false (the output is gone) stops the writing.
using ReportWriter = std::function<bool(std::string_view)>;

// Store mode with the report handed to `write` in order, piece by piece as
// the trees are verified, so a store of any size is reported without holding
// its report whole; the output's text is then empty. Nothing is written when
// an error is returned.
VerifyResult verify_receipt_store(const StoreVerifyOptions& options, const base::Environment& env,
                                  const std::filesystem::path& working_directory, const ReportWriter& write);

}  // namespace zelk::receipt
