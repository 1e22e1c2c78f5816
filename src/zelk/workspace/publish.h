// `zelk publish <receipt.json>`: sends one receipt document to the hosted
// public API for notarisation and publication and shows what the API
// answered. The API token travels only over https, or over http to a
// loopback host when the local-API switch is on.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zelk/base/environment.h"
#include "zelk/workspace/public_api_client.h"

namespace zelk::workspace {

// A "--token" of "-" reads the token from standard input, so it never has
// to appear among the arguments other processes can see.
inline constexpr std::string_view kTokenFromStdin = "-";

struct PublishOptions {
  std::string receipt_path;  // as typed; relative to the working directory
  std::optional<std::string> api_base_url;
  std::optional<std::string> token;  // as typed; kTokenFromStdin reads it
  bool allow_local_api = false;
  bool json = false;
};

struct PublishError {
  enum class Kind {
    kMissingReceiptPath,
    kExtraReceiptPath,
    kUnknownFlag,
    kReadReceipt,
    kInvalidReceiptJson,
    kReadToken,
    kMissingToken,
    kTokenNotAllowed,
    kHttpTransportInit,
    kConfig,
    kApi,
    kSerializeResult,
  };
  Kind kind = Kind::kApi;
  std::string path;    // the receipt path as typed; kTokenNotAllowed: the request's origin
  std::string detail;  // the flag, or the inner error's text
  PublicApiError api{};

  std::string message() const;
};

// The most bytes of a receipt file publish reads.
inline constexpr size_t kMaxReceiptFileBytes = 16u << 20;

// Reads and parses the receipt, resolves the token and sends the notarise
// request; returns the text to print.
std::expected<std::string, PublishError> run_publish_command(const PublishOptions& options,
                                                             const base::Environment& env,
                                                             const std::filesystem::path& cwd);

}  // namespace zelk::workspace
