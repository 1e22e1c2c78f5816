/*
 * Works out directories by editing path text; the system is asked only for the process's current
 * directory. A path is split into components, with . and .. resolved on the way, and joined again,
 * so /w//x/ and /w/x come out equal. resolve_receipt_paths settles the working directory first,
 * then the project directory, then the receipt directory, because a later one may be resolved
 * against an earlier one. The label is made last, from the finished paths.
 */
#include "zelk/receipt/directories.h"

#include <unistd.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::receipt {
namespace {

// A normalised path. No part is empty or ".", and ".." can stand only in a leading run. The root
// and the empty relative path both have no parts; the flag alone tells them apart.
struct SplitPath {
  bool absolute = false;
  std::vector<std::string> parts;
};

SplitPath split_normalized(std::string_view path) {
  SplitPath out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  // The bound is <=, so an empty path or a trailing slash yields one last empty part, which is
  // skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    // a/b/../../c pushes a and b, pops both and ends as c. With nothing to pop, the .. is kept,
    // even after the root: /../a stays as it is.
    if (part == "..") {
      if (!out.parts.empty() && out.parts.back() != "..") {
        out.parts.pop_back();
        continue;
      }
    }
    out.parts.emplace_back(part);
  }
  return out;
}

std::string join(const SplitPath& p) {
  std::string out = p.absolute ? "/" : "";
  for (size_t i = 0; i < p.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += p.parts[i];
  }
  return out;
}

// Component-wise prefix test; on success the remaining components.
std::optional<std::vector<std::string>> strip_prefix(const SplitPath& path, const SplitPath& prefix) {
  // An absolute path never lies inside a relative one, or the reverse. Equal paths give an empty
  // list, which callers must tell apart from nullopt.
  if (path.absolute != prefix.absolute || prefix.parts.size() > path.parts.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.parts.size(); ++i)
    if (path.parts[i] != prefix.parts[i]) return std::nullopt;
  return std::vector<std::string>(path.parts.begin() + static_cast<std::ptrdiff_t>(prefix.parts.size()),
                                  path.parts.end());
}

std::string join_relative(const std::vector<std::string>& parts) {
  if (parts.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Bytes are taken as unsigned so that those from 0x80 up are not sign-extended, and the product
// wraps modulo 2^64. The result becomes part of a store label, so a change here renames external
// stores.
uint64_t fnv1a64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A variable counts only when it holds something besides white space; the
// untrimmed value is what is used.
std::optional<std::string> usable(const base::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || base::trim_unicode(*value).empty()) return std::nullopt;
  return std::string(*value);
}

// An absolute value ignores the base, and an empty one means the base itself. Only the explicit
// and flag directories can arrive empty, since usable() rejects blank variables.
std::filesystem::path resolve_against(const std::filesystem::path& base, std::string_view value) {
  if (!value.empty() && value.front() == '/') return normalize_display_path(value);
  std::string joined = base.string();
  if (!value.empty()) joined += "/" + std::string(value);
  return normalize_display_path(joined);
}

}  // namespace

std::filesystem::path normalize_display_path(std::string_view path) { return join(split_normalized(path)); }

std::filesystem::path absolute_display_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return normalize_display_path(path);
  // If getcwd fails this stays "." and normalisation drops it, so the path sub then comes back as
  // the relative path sub.
  std::string cwd = ".";
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      cwd = buf.data();
      break;
    }
    // Only ERANGE means that the buffer was too small. It doubles from 4096 bytes, and the last
    // attempt is made with 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  return normalize_display_path(path.empty() ? cwd : cwd + "/" + std::string(path));
}

std::string receipt_store_label(std::string_view receipt_dir, std::string_view cwd, std::string_view project_dir) {
  SplitPath receipt = split_normalized(receipt_dir);
  SplitPath work = split_normalized(cwd);
  SplitPath project = split_normalized(project_dir);
  // The project is tested first: a store inside the working directory but outside the project,
  // such as /w/r with project /w/.zelk, is labelled external.
  if (strip_prefix(receipt, project)) {
    if (auto rel = strip_prefix(receipt, work)) return join_relative(*rel);
    return "zelk-project:" + join_relative(*strip_prefix(receipt, project));
  }
  return fmt::format("external-receipt-store:{:016x}", fnv1a64(join(receipt)));
}

ReceiptPaths resolve_receipt_paths(const ReceiptPathsInput& input) {
  const base::Environment& env = *input.environment;
  ReceiptPaths out;
  std::filesystem::path hint = absolute_display_path(input.cwd_hint);
  if (auto v = usable(env, "ZELK_CWD")) {
    out.cwd = resolve_against(hint, *v);
  } else if (auto v2 = usable(env, "INIT_CWD")) {
    out.cwd = resolve_against(hint, *v2);
  } else {
    out.cwd = hint;
  }
  if (auto v = usable(env, "ZELK_PROJECT_DIR")) {
    out.project_dir = resolve_against(out.cwd, *v);
  } else {
    out.project_dir = normalize_display_path(out.cwd.string() + "/.zelk");
  }
  // Unlike the variables, these two count whenever they are set, even if blank. Relative values,
  // also from ZELK_RECEIPT_DIR, start at the working directory and not at the project.
  if (input.explicit_dir) {
    out.receipt_dir = resolve_against(out.cwd, *input.explicit_dir);
    out.source = ReceiptDirSource::kExplicit;
  } else if (input.flag_dir) {
    out.receipt_dir = resolve_against(out.cwd, *input.flag_dir);
    out.source = ReceiptDirSource::kFlag;
  } else if (auto v = usable(env, "ZELK_RECEIPT_DIR")) {
    out.receipt_dir = resolve_against(out.cwd, *v);
    out.source = ReceiptDirSource::kEnvironment;
  } else {
    out.receipt_dir = normalize_display_path(out.project_dir.string() + "/receipts");
    out.source = ReceiptDirSource::kProjectDefault;
  }
  out.store_label = receipt_store_label(out.receipt_dir.string(), out.cwd.string(), out.project_dir.string());
  return out;
}

}  // namespace zelk::receipt
