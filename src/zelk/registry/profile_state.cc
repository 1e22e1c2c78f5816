/*
 * Puts a skill's missing manifest back from the document embedded in its JSON profile state.
 * Control runs through a chain of refusals: an existing manifest ends it at once with success,
 * then the state must be readable, parse, hold a non-blank document and agree with its digest.
 * Only after that is the manifest created, so a refusal before that step leaves the directory as
 * it was.
 */
#include "zelk/registry/profile_state.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_content.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/local_store.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;

// The last member named `name`, as a JSON object reader that keeps the last
// of repeated members sees it.
const base::JsonContent* last_member(const base::JsonContent& object, std::string_view name) {
  const base::JsonContent* found = nullptr;
  for (const auto& [key, value] : object.as_object())
    if (key == name) found = &value;
  return found;
}

}  // namespace

// The prefix test comes first, so substr(7) runs only on a `computed` that is long enough to drop
// "sha256:".
bool profile_digest_matches(std::string_view stored, std::string_view computed) {
  return stored == computed || (computed.starts_with(base::kSha256Prefix) && stored == computed.substr(7));
}

std::expected<void, std::string> restore_runner_manifest(const base::StoreDirectory& skill_dir) {
  struct stat st {};
  // Flag 0 follows links, so a link to an existing target counts as a manifest, while a dangling
  // one goes on to the restore.
  if (::fstatat(skill_dir.fd(), "X.yaml", &st, 0) == 0) return {};

  const fs::path relative = fs::path(".zelk") / "profile.json";
  const std::string state_path = base::path_text(skill_dir.path() / relative);
  auto text = base::read_file_below(skill_dir, relative, kMaxStoreFileBytes);
  // An error and an empty result are separate outcomes here; the empty one is reported as "no such
  // file".
  if (!text || !*text) {
    const std::error_code ec = text ? std::make_error_code(std::errc::no_such_file_or_directory) : text.error();
    return std::unexpected(fmt::format("failed to read profile state {}: {}", state_path, base::os_error_text(ec)));
  }
  auto document = base::parse_json_content(**text);
  if (!document)
    return std::unexpected(fmt::format("failed to parse profile state {}: {}", state_path, document.error().to_string()));
  const base::JsonContent* profile = document->is_object() ? last_member(*document, "profile") : nullptr;
  if (profile == nullptr || !profile->is_object())
    return std::unexpected(fmt::format("profile state {} is missing profile data", state_path));
  const base::JsonContent* body = last_member(*profile, "document");
  // Trimming only decides whether the document is blank; the untrimmed text is what gets hashed
  // and written.
  if (body == nullptr || !body->is_string() || base::trim_unicode(body->as_string()).empty())
    return std::unexpected(fmt::format("profile state {} is missing profile document", state_path));
  // A digest that is absent or not a string skips the comparison, and the document is restored
  // unchecked.
  if (const base::JsonContent* stored = last_member(*profile, "digest"); stored != nullptr && stored->is_string()) {
    // The hash covers the decoded string, not its escaped form in the JSON file.
    const std::string computed = base::sha256_prefixed_hex(body->as_string());
    if (!profile_digest_matches(stored->as_string(), computed))
      return std::unexpected(fmt::format("profile state {} digest mismatch: expected {}, received {}", state_path,
                                         stored->as_string(), computed));
  }
  auto written = base::create_file_atomically(skill_dir, "X.yaml", body->as_string(), base::WriteSync::kNone);
  if (!written) {
    // A conflict carries its own message, as something already holds the name; other failures are
    // shown as system errors.
    const std::string detail = written.error().kind == base::AtomicWriteError::Kind::kConflict
                                   ? written.error().message()
                                   : base::os_error_text(written.error().error);
    return std::unexpected(
        fmt::format("failed to restore runner manifest {}: {}", base::path_text(skill_dir.path() / "X.yaml"), detail));
  }
  return {};
}

std::expected<void, std::string> restore_runner_manifest(const fs::path& skill_dir) {
  auto opened = base::StoreDirectory::open(skill_dir);
  // A directory that cannot be opened is reported as an unreadable profile state, so callers see
  // the same wording from both overloads.
  if (!opened)
    return std::unexpected(fmt::format("failed to read profile state {}: {}",
                                       base::path_text(skill_dir / ".zelk" / "profile.json"),
                                       base::os_error_text(opened.error())));
  return restore_runner_manifest(*opened);
}

}  // namespace zelk::registry
