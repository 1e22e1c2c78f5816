// `zelk add <github-url>`: asks the hosted public API to index the skills of
// a code repository and shows each listing with its install and run hints.
// No token is sent and no local-API switch applies: the index is always a
// public host. Nothing is written to disk.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/registry/version_record.h"
#include "zelk/workspace/public_api_client.h"

namespace zelk::workspace {

// The host of the code-hosting service whose repository URLs `add` indexes.
inline constexpr std::string_view kRepositoryHost = "github.com";

// True when `argument`, trimmed, starts with "https://", "http://" or nothing,
// then the repository host and "/", and at least two non-empty segments follow
// (bytes compared exactly). Anything else is a skill reference.
bool is_repository_url(std::string_view argument);

struct RequestedRepository {
  std::string canonical_url;  // "https://github.com/<owner>/<repo>"
  std::string owner;
  std::string repo;
};

// The repository an argument names, by the WHATWG URL rules: the host must be
// the repository host, the first two non-empty path segments are owner and
// repository (kept percent-encoded, a ".git" ending kept), the rest ignored.
std::optional<RequestedRepository> normalize_repository_url(std::string_view argument);

// The index answer.
struct IndexedRepo {
  std::string owner;
  std::string repo;
  std::string ref;
  std::string sha;
};

struct IndexedListing {
  std::string owner;
  std::string name;
  std::string skill_id;
  std::string version;
  std::string permalink;
  registry::TrustTier trust_tier = registry::TrustTier::kCommunity;
  std::string skill_path;
  bool digest_unchanged = false;
};

struct IndexWarning {
  std::optional<std::string> skill_path;
  std::string code;
  std::string detail;
};

struct SuccessEnvelope {
  std::string status;
  IndexedRepo repo;
  std::vector<IndexedListing> listings;
  std::vector<IndexWarning> warnings;  // empty when absent
};

// Reads a whole answer body (white space may follow); the reader's message
// with its position otherwise.
std::expected<SuccessEnvelope, base::ReadError> read_success_envelope(std::string_view body);

struct AddOptions {
  std::string url;  // exactly as typed
  std::optional<std::string> ref;
  std::optional<std::string> api_base_url;
  bool json = false;
};

struct IndexError {
  enum class Kind { kInvalidUrl, kTransportInit, kApi, kSerializeResult };
  Kind kind = Kind::kApi;
  std::string detail;  // the argument as typed, or the inner error's text
  PublicApiError api{};

  std::string message() const;
};

// Normalises the URL, sends the index request and returns the text to print.
std::expected<std::string, IndexError> run_add_command(const AddOptions& options, const base::Environment& env);

}  // namespace zelk::workspace
