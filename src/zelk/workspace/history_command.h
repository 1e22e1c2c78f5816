// `zelk history` below its command line: the receipt directory and the
// optional verify key taken from the environment, the history query, and the
// report as a pretty JSON document or as a short text with next-step hints.
// It reads only; nothing is written.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/receipt/signing.h"
#include "zelk/runner/history_query.h"

namespace zelk::workspace {

struct HistoryCommandOptions {
  runner::HistoryQueryOptions query;        // `query` holds the positional words joined by blanks
  bool json_output = false;
  std::optional<std::string> receipt_dir;  // "--receipt-dir" as typed
};

// Every failure after the command line was read; all exit with status 1.
struct HistoryCommandError {
  enum class Kind { kConfig, kQuery, kSerialize };
  Kind kind = Kind::kConfig;
  std::string detail;  // config: the message; serialize: the writer's error
  runner::HistoryQueryError query{};

  // The configuration message, the query's own text, or "failed to serialize
  // history: {}".
  std::string message() const;
};

// The trusted-key verifier of ZELK_RECEIPT_VERIFY_KID and
// ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64: none when both are unset,
// a configuration error when only one is set or the key is not base64.
std::expected<std::shared_ptr<const receipt::ReceiptSignatureVerifier>, HistoryCommandError> history_verifier(
    const base::Environment& env);

// Runs the query over the receipt directory resolved from `env`, `cwd` and
// the options, and renders its report.
std::expected<std::string, HistoryCommandError> run_history_command(const HistoryCommandOptions& options,
                                                                    const base::Environment& env,
                                                                    const std::filesystem::path& cwd);

// The text form: a "No receipts" notice for an empty report (naming the
// query when one was given), else the counts, one line per pending run with
// its rerun hint (using the "--receipt-dir" value as typed), one line per
// receipt, and the closing hint.
std::string render_history_text(const runner::HistoryQueryResult& report, const std::optional<std::string>& query,
                                const std::optional<std::string>& receipt_dir);

// The JSON form, pretty with a trailing line feed.
std::expected<std::string, HistoryCommandError> render_history_json(const runner::HistoryQueryResult& report);

// The first 12 bytes of an id when it is longer and byte 12 starts a
// character; else the whole id.
std::string_view short_history_id(std::string_view id);

}  // namespace zelk::workspace
