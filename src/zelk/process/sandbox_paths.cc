#include "zelk/process/sandbox_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "zelk/base/definition_opener.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/unicode.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using kernel::SandboxCwdPolicy;
using base::can_stat;
using kernel::SandboxProfile;

std::expected<fs::path, ProcessError> canonical_or(const fs::path& path, std::string_view context) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);  // path access: resolving a bind, not a state directory
  if (ec) return std::unexpected(ProcessError::io(std::string(context), IoFailure::from_os(ec)));
  return canonical;
}

SandboxProfile profile_of(const SandboxDecl& sandbox) {
  return sandbox ? sandbox->profile : SandboxProfile::kReadonly;
}

// A path resolved for the sandbox, with the part of it that exists now:
// the whole path when it exists, else the nearest existing ancestor the
// missing names were appended to (empty when none was reached). Opening,
// that part is also held open, and named by where the descriptor really
// lies rather than by what its name led to a moment before.
struct ResolvedSandboxPath {
  fs::path path;
  fs::path existing;
  UniqueFd opened;
};

// `p` resolved when it exists: canonicalised, or opened (O_PATH) and named
// by the descriptor's real path. Nothing when it does not exist.
std::optional<std::expected<ResolvedSandboxPath, ProcessError>> reach(const fs::path& p, std::string_view context,
                                                                      bool open) {
  using Reached = std::expected<ResolvedSandboxPath, ProcessError>;
  if (!open) {
    if (!can_stat(p)) return std::nullopt;  // path access: resolving a bind, not a state directory
    auto canonical = canonical_or(p, context);
    if (!canonical) return Reached(std::unexpected(canonical.error()));
    return Reached(ResolvedSandboxPath{*canonical, *canonical, {}});
  }
  UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));  // path access: resolving a bind, not a state directory
  if (!fd.valid()) return std::nullopt;
  auto real = base::descriptor_path(fd.get());
  if (!real) return Reached(std::unexpected(ProcessError::io(std::string(context), IoFailure::from_os(real.error()))));
  return Reached(ResolvedSandboxPath{*real, *real, std::move(fd)});
}

std::expected<ResolvedSandboxPath, ProcessError> resolve_with_existing_part(const fs::path& path,
                                                                            std::string_view context,
                                                                            bool open = false) {
  if (auto whole = reach(path, context, open)) return std::move(*whole);
  fs::path lexical = base::normalize_path_lexically(path);
  // "main.c/" or "main.c/." cannot be reached while main.c is a file, yet
  // names it: opened, it is main.c that is found, not its parent.
  if (open && lexical != path) {
    if (auto whole = reach(lexical, context, open)) return std::move(*whole);
  }
  std::vector<fs::path> names;
  fs::path current = lexical;
  while (true) {
    fs::path last = current.filename();
    if (!is_normal_name(last)) return ResolvedSandboxPath{lexical, {}, {}};
    names.push_back(last);
    current = current.parent_path();
    if (current.empty()) return ResolvedSandboxPath{lexical, {}, {}};
    if (auto ancestor = reach(current, context, open)) {
      if (!*ancestor) return std::unexpected((*ancestor).error());
      ResolvedSandboxPath resolved = std::move(**ancestor);
      for (auto it = names.rbegin(); it != names.rend(); ++it) resolved.path /= *it;
      return resolved;
    }
  }
}

// A grant that can never be made: the first name on its way that is no
// directory, a file (or anything else) it would lie below, or a link its
// missing directories would have to be made through.
ProcessError grant_way_blocked(const fs::path& grant, const fs::path& blocker, bool link) {
  if (link) {
    return ProcessError::sandbox_violation(
        fmt::format("workspace-write sandbox writable path '{}' cannot be made through symbolic link '{}'; grant a "
                    "path that does not pass through it",
                    display_path(grant), display_path(blocker)));
  }
  return ProcessError::sandbox_violation(
      fmt::format("workspace-write sandbox writable path '{}' lies below '{}', which is not a directory; grant a "
                  "path that lies in a directory",
                  display_path(grant), display_path(blocker)));
}

// Refuses a grant whose existing part is no directory while the grant names
// something below it (else that part, a file, would be bound writable), and
// one whose first missing directory is already a link (one that leads to no
// directory, or it would have been followed). The grant's own last name may
// be anything: the command makes it.
std::expected<void, ProcessError> check_grant_way(const ResolvedSandboxPath& resolved) {
  if (resolved.path == resolved.existing) return {};
  struct stat st {};
  if (::fstat(resolved.opened.get(), &st) != 0) {
    return std::unexpected(ProcessError::io("resolving sandbox writable path", IoFailure::from_os(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(grant_way_blocked(resolved.path, resolved.existing, false));
  const fs::path missing = resolved.path.lexically_relative(resolved.existing);
  if (std::distance(missing.begin(), missing.end()) < 2) return {};
  const fs::path first = *missing.begin();
  if (::fstatat(resolved.opened.get(), first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {};
  return std::unexpected(grant_way_blocked(resolved.path, resolved.existing / first, S_ISLNK(st.st_mode)));
}

// A grant that lies in (or is) a directory the run keeps read-only: a zelk
// state directory, or a fixture directory.
ProcessError grant_in_kept_directory(const WritableGrant& grant, const fs::path& dir, bool state) {
  return ProcessError::sandbox_violation(fmt::format(
      "workspace-write sandbox writable path '{}' lies in {} '{}', which no command may change; grant a path "
      "outside it",
      display_path(grant.path), state ? "zelk state directory" : "fixture directory", display_path(dir)));
}

// A grant whose bind holds (or is) a directory that zelk cannot read, so
// that what lookup would find in it cannot be told.
ProcessError unreadable_refused(const WritableGrant& grant, const fs::path& dir, int error) {
  return ProcessError::sandbox_violation(fmt::format(
      "workspace-write sandbox writable path '{}' covers directory '{}', which zelk cannot read ({}) to keep the "
      "definitions in it; grant a path that does not hold it, or make it readable",
      display_path(grant.path), display_path(dir), base::os_error_text(error)));
}

// A name reached on the way to a path, as opening the path reaches it.
struct ReachedName {
  fs::path parent;     // the real path of the directory it lies in
  fs::path at;         // `parent` and the name
  mode_t mode = 0;     // its type, a link not followed; 0: it is missing
  int fd = -1;         // it, opened without following a link, while the visit lasts
  int parent_fd = -1;  // `parent`, opened, while the visit lasts
};

// Where a walk ended: the real path reached, held open; or, past a missing
// name, where the path would lie, with nothing open.
struct WalkedPath {
  fs::path path;
  UniqueFd opened;
};

using NameVisit = std::function<std::expected<void, ProcessError>(const ReachedName&)>;

constexpr int kMaxLinksFollowed = 40;

// `path` as spelled, from this process's directory when relative, without
// its empty and "." names: how a refusal names it. ".." stays, as it leads
// from wherever a link before it went.
fs::path absolute_spelling(const fs::path& path) {
  fs::path joined = path;
  if (path.is_relative()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) joined = here / path;
  }
  fs::path tidy;
  for (const fs::path& name : joined) {
    if (!name.empty() && name != ".") tidy /= name;
  }
  return tidy;
}

// The first name of `rest` that names something ("" and "." do not).
std::optional<fs::path> next_name(const std::deque<fs::path>& rest) {
  for (const fs::path& name : rest) {
    if (!name.empty() && name != ".") return name;
  }
  return std::nullopt;
}

// Directories a run of walks reached, held open by where they really lie,
// so that a later walk through one goes on from it: its names above were
// visited by the walk that reached it. At most an eighth of what this
// process may open and never past 1024, all let go when there would be more.
struct ReachedDirs {
  std::unordered_map<std::string, UniqueFd> dirs;
  static std::size_t cap() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 16;
    return std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 8), 16, 1024);
  }
  const std::size_t max = cap();
  void add(const fs::path& real, int fd) {
    if (dirs.size() >= max) dirs.clear();
    UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (held.valid()) dirs.try_emplace(real.native(), std::move(held));
  }
};

// Walks `path` (a relative one from this process's directory) from "/" one
// name at a time, as the system does when it opens it: a link's target is
// walked in turn, ".." leads to the real parent. `visit` sees every name
// reached, a missing one last; its error ends the walk. With `reached_dirs`,
// it goes on from the deepest directory an earlier walk reached that the
// path spells, and holds those it reaches for later walks. Io with
// `context` when a name cannot be examined or links lead on too long.
std::expected<WalkedPath, ProcessError> walk_path_names(const fs::path& path, std::string_view context,
                                                        const NameVisit& visit, ReachedDirs* reached_dirs = nullptr) {
  auto failed = [&](int error) {
    return std::unexpected(ProcessError::io(std::string(context), IoFailure::from_os(error)));
  };
  fs::path absolute = path;
  if (absolute.is_relative()) {
    auto here = current_dir_or(context);
    if (!here) return std::unexpected(here.error());
    absolute = *here / path;
  }
  UniqueFd dir;
  fs::path real = "/";
  const fs::path names = absolute.relative_path();
  std::deque<fs::path> rest(names.begin(), names.end());
  if (reached_dirs != nullptr && !reached_dirs->dirs.empty()) {
    // The deepest directory reached before that the names as they stand
    // (before any "..") spell: the walk goes on from there.
    std::string prefix;
    std::size_t consumed = 0;
    std::size_t start_at = 0;
    const UniqueFd* start = nullptr;
    for (const fs::path& name : rest) {
      ++consumed;
      if (name.empty() || name == ".") continue;
      if (name == "..") break;
      prefix += "/" + name.native();
      if (auto found = reached_dirs->dirs.find(prefix); found != reached_dirs->dirs.end()) {
        start = &found->second;
        start_at = consumed;
        real = prefix;
      }
    }
    if (start != nullptr) {
      dir.reset(::fcntl(start->get(), F_DUPFD_CLOEXEC, 0));
      if (!dir.valid()) return failed(errno);
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(start_at));
    } else {
      real = "/";
    }
  }
  if (!dir.valid()) {
    dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));  // path access: the walk of a bind starts at the root
    if (!dir.valid()) return failed(errno);
  }
  int links = 0;
  while (auto name = next_name(rest)) {
    while (rest.front() != *name) rest.pop_front();
    rest.pop_front();
    if (*name == "..") {
      dir.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.valid()) return failed(errno);
      real = real.parent_path();
      continue;
    }
    ReachedName reached{real, real / *name, 0, -1, dir.get()};
    UniqueFd fd(::openat(dir.get(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno != ENOENT) return failed(errno);
    struct stat st {};
    if (fd.valid()) {
      if (::fstat(fd.get(), &st) != 0) return failed(errno);
      reached.mode = st.st_mode;
      reached.fd = fd.get();
    }
    if (auto seen = visit(reached); !seen) return std::unexpected(seen.error());
    if (!fd.valid()) {
      fs::path would = reached.at;
      for (const fs::path& more : rest) would /= more;
      return WalkedPath{base::normalize_path_lexically(would), {}};
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinksFollowed) return failed(ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n < 0) return failed(errno);
      if (static_cast<std::size_t>(n) == target.size()) return failed(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      const fs::path to(target);
      if (to.is_absolute()) {
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));  // path access: the walk of a bind starts at the root
        if (!dir.valid()) return failed(errno);
        real = "/";
      }
      const fs::path relative = to.relative_path();
      rest.insert(rest.begin(), relative.begin(), relative.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      dir = std::move(fd);
      real = std::move(reached.at);
      if (reached_dirs != nullptr) reached_dirs->add(real, dir.get());
      continue;
    }
    // Nothing lies below what is not a directory: the next name is missing.
    if (auto below = next_name(rest)) {
      const ReachedName missing{reached.at, reached.at / *below, 0, -1, fd.get()};
      if (auto seen = visit(missing); !seen) return std::unexpected(seen.error());
      fs::path would = reached.at;
      for (const fs::path& more : rest) would /= more;
      return WalkedPath{base::normalize_path_lexically(would), {}};
    }
    return WalkedPath{std::move(reached.at), std::move(fd)};
  }
  return WalkedPath{std::move(real), std::move(dir)};
}

// The grant whose bind holds `path` (its source or below), or none.
const WritableGrant* grant_holding(const std::vector<WritableGrant>& grants, const fs::path& path) {
  for (const WritableGrant& g : grants) {
    if (path_is_within(path, g.source)) return &g;
  }
  return nullptr;
}

// Makes the directories `path` lacks below `existing`, a real directory,
// one name at a time without following a link, for the owner of `existing`
// as base::StoreDirectory judges it: root making the state directories of a
// user's project makes them that user's, so the store later opened there is
// theirs (Io with "making zelk state directory" when one cannot be made or
// is no directory, a link included).
std::expected<void, ProcessError> make_state_dir(const fs::path& existing, const fs::path& path) {
  auto fail = [](int error) {
    return std::unexpected(ProcessError::io("making zelk state directory", IoFailure::from_os(error)));
  };
  const fs::path relative = path.lexically_relative(existing);
  for (const fs::path& name : relative)
    if (!is_normal_name(name)) return fail(EINVAL);
  auto below = base::StoreDirectory::open(existing);
  if (!below && below.error().kind == base::StoreDirectoryError::Kind::kForeignLink)
    return std::unexpected(ProcessError::io("making zelk state directory",
                                            IoFailure::custom(std::errc::permission_denied, below.error().message())));
  if (!below) return fail(below.error().error.value());
  auto made = below->beneath(relative, base::StoreDirectory::Missing::kMake, 0777);
  if (!made) {
    const bool link = made.error().kind == base::StoreDirectoryError::Kind::kLink;
    return fail(link ? ENOTDIR : made.error().error.value());
  }
  return {};
}

}  // namespace

std::string display_path(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool is_normal_name(const fs::path& component) {
  return !component.empty() && component != "." && component != "..";
}



std::expected<void, ProcessError> validate_sandbox_profile_declaration(const SandboxDecl& sandbox) {
  if (!sandbox) return {};
  if (sandbox->profile == SandboxProfile::kReadonly && sandbox->network) {
    return std::unexpected(ProcessError::sandbox_violation("readonly sandbox cannot request network"));
  }
  if (sandbox->profile == SandboxProfile::kReadonly && !sandbox->writable_paths.empty()) {
    return std::unexpected(ProcessError::sandbox_violation("readonly sandbox cannot declare writable paths"));
  }
  if (sandbox->profile == SandboxProfile::kUnrestrictedLocalDev && !sandbox->approved_escalation.value_or(false)) {
    return std::unexpected(ProcessError::sandbox_violation("unrestricted-local-dev requires approved escalation"));
  }
  return {};
}

bool sandbox_network_enabled(const SandboxDecl& sandbox) { return sandbox && sandbox->network; }

std::expected<fs::path, ProcessError> current_dir_or(std::string_view context) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(ProcessError::io(std::string(context), IoFailure::from_os(ec)));
  return cwd;
}

std::expected<fs::path, ProcessError> workspace_or_current_dir(const std::optional<fs::path>& workspace,
                                                               std::string_view context) {
  if (workspace) return *workspace;
  return current_dir_or(context);
}

std::expected<std::optional<fs::path>, ProcessError> resolve_sandbox_base_dir(const base::Environment& env) {
  std::optional<std::string_view> value = env.get("ZELK_CWD");
  if (!value) value = env.get("INIT_CWD");
  if (!value) return std::optional<fs::path>();
  if (!value->empty() && value->front() == '/') return std::optional<fs::path>(fs::path(std::string(*value)));
  auto cwd = current_dir_or("resolving relative workspace cwd");
  if (!cwd) return std::unexpected(cwd.error());
  return std::optional<fs::path>(*cwd / std::string(*value));
}

std::expected<fs::path, ProcessError> resolve_sandbox_path(const fs::path& path, std::string_view context) {
  auto resolved = resolve_with_existing_part(path, context);
  if (!resolved) return std::unexpected(resolved.error());
  return std::move(resolved->path);
}

bool path_is_within(const fs::path& path, const fs::path& base) {
  const std::string_view p = path.native();
  const std::string_view b = base.native();
  if (p == b) return true;
  // The names of each, empty and "." ones passed over, the root counted as
  // a name of its own; read in step, so that no name is copied.
  struct Names {
    std::string_view text;
    std::size_t at = 0;
    bool root = !text.empty() && text.front() == '/';
    std::optional<std::string_view> next() {
      if (root) {
        root = false;
        while (at < text.size() && text[at] == '/') ++at;
        return std::string_view("/");
      }
      while (at < text.size()) {
        std::size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) slash = text.size();
        const std::string_view name = text.substr(at, slash - at);
        at = slash + 1;
        if (!name.empty() && name != ".") return name;
      }
      return std::nullopt;
    }
  };
  Names in{p};
  Names of{b};
  while (std::optional<std::string_view> name = of.next()) {
    if (in.next() != name) return false;
  }
  return true;
}

std::expected<fs::path, ProcessError> resolve_sandbox_cwd(const std::optional<std::string>& declared_cwd,
                                                           const SandboxDecl& sandbox, const fs::path& skill_dir,
                                                           const std::optional<fs::path>& workspace) {
  SandboxProfile profile = profile_of(sandbox);
  SandboxCwdPolicy policy = sandbox ? sandbox->cwd_policy : SandboxCwdPolicy::kSkillDirectory;
  std::optional<fs::path> declared;
  if (declared_cwd) {
    declared = (!declared_cwd->empty() && declared_cwd->front() == '/') ? fs::path(*declared_cwd)
                                                                         : skill_dir / *declared_cwd;
  }
  fs::path candidate;
  if (declared) {
    candidate = *declared;
  } else if (policy == SandboxCwdPolicy::kWorkspace) {
    auto dir = workspace_or_current_dir(workspace, "resolving workspace cwd");
    if (!dir) return dir;
    candidate = *dir;
  } else {
    candidate = skill_dir;
  }
  if (profile == SandboxProfile::kUnrestrictedLocalDev) return base::normalize_path_lexically(candidate);

  auto resolved_cwd = resolve_sandbox_path(candidate, "resolving sandbox cwd");
  if (!resolved_cwd) return resolved_cwd;
  auto resolved_skill = resolve_sandbox_path(skill_dir, "resolving sandbox skill directory");
  if (!resolved_skill) return resolved_skill;
  auto workspace_dir = workspace_or_current_dir(workspace, "resolving workspace cwd for sandbox policy");
  if (!workspace_dir) return workspace_dir;
  auto resolved_workspace = resolve_sandbox_path(*workspace_dir, "resolving sandbox workspace");
  if (!resolved_workspace) return resolved_workspace;

  switch (policy) {
    case SandboxCwdPolicy::kSkillDirectory:
      if (!path_is_within(*resolved_cwd, *resolved_skill)) {
        return std::unexpected(ProcessError::sandbox_violation(fmt::format(
            "sandbox cwd '{}' is outside skill directory '{}'", display_path(*resolved_cwd), display_path(*resolved_skill))));
      }
      break;
    case SandboxCwdPolicy::kWorkspace:
      if (!path_is_within(*resolved_cwd, *resolved_workspace)) {
        return std::unexpected(ProcessError::sandbox_violation(fmt::format(
            "sandbox cwd '{}' is outside workspace '{}'", display_path(*resolved_cwd), display_path(*resolved_workspace))));
      }
      break;
    case SandboxCwdPolicy::kCustom:
      if (!path_is_within(*resolved_cwd, *resolved_skill) && !path_is_within(*resolved_cwd, *resolved_workspace)) {
        return std::unexpected(ProcessError::sandbox_violation(
            fmt::format("sandbox custom cwd '{}' is outside skill directory '{}' and workspace '{}'",
                        display_path(*resolved_cwd), display_path(*resolved_skill), display_path(*resolved_workspace))));
      }
      break;
  }
  return base::normalize_path_lexically(candidate);
}

std::expected<std::string, ProcessError> render_input_value(const base::JsonValue& value) {
  switch (value.type()) {
    case base::JsonValue::Type::kNull:
      return std::string();
    case base::JsonValue::Type::kBool:
      return std::string(value.as_bool() ? "true" : "false");
    case base::JsonValue::Type::kString:
      return value.as_string();
    case base::JsonValue::Type::kNumber: {
      std::string out;
      if (auto written = base::append_json_number(out, value.as_number()); !written) {
        return std::unexpected(ProcessError::json("serializing input number", written.error().message()));
      }
      return out;
    }
    case base::JsonValue::Type::kArray:
    case base::JsonValue::Type::kObject: {
      auto text = base::to_compact_json(value);
      if (!text) return std::unexpected(ProcessError::json("serializing structured input", text.error().message()));
      return *text;
    }
  }
  return std::string();
}

std::string expand_placeholders(std::string_view text, const base::JsonObject& inputs, const base::Environment& env) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  std::map<std::string_view, std::string, std::less<>> rendered;
  for (const auto& [key, value] : inputs) {
    if (auto r = render_input_value(value)) rendered.emplace(key, std::move(*r));
  }
  auto lookup = [&](std::string_view name) -> const std::string* {
    if (auto it = rendered.find(name); it != rendered.end()) return &it->second;
    return nullptr;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") != 0) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t close = text.find("}}", i + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view inner = text.substr(i + 2, close - i - 2);
    std::optional<std::string_view> replacement;
    // Inputs first, then the environment, each bare or with exactly one blank
    // on each side.
    const bool has_spaced = inner.size() >= 2 && inner.front() == ' ' && inner.back() == ' ';
    std::string_view spaced = has_spaced ? inner.substr(1, inner.size() - 2) : std::string_view();
    if (const std::string* v = lookup(inner)) {
      replacement = *v;
    } else if (const std::string* s = has_spaced ? lookup(spaced) : nullptr) {
      replacement = *s;
    } else if (inner.starts_with("env.") && env.get(inner.substr(4))) {
      replacement = *env.get(inner.substr(4));
    } else if (has_spaced && spaced.starts_with("env.") && env.get(spaced.substr(4))) {
      replacement = *env.get(spaced.substr(4));
    }
    if (replacement) {
      out.append(*replacement);
      i = close + 2;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::vector<std::string> render_sandbox_writable_paths(const SandboxDecl& sandbox, const base::JsonObject& inputs,
                                                       const base::Environment& env) {
  std::vector<std::string> rendered;
  if (!sandbox) return rendered;
  for (const std::string& declared : sandbox->writable_paths) {
    std::string path = expand_placeholders(declared, inputs, env);
    if (base::trim_unicode(path).empty()) continue;
    if (path.find("{{") != std::string::npos && path.find("}}") != std::string::npos) continue;
    rendered.push_back(std::move(path));
  }
  return rendered;
}

std::expected<void, ProcessError> check_writable_path_characters(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    char32_t c = base::decode_utf8(path, i);
    if (c < 32 || (c >= 127 && c <= 159) || c == U'"' || c == U'(' || c == U')' || c == U';' || c == U'\\') {
      return std::unexpected(ProcessError::sandbox_violation(
          "workspace-write sandbox writable path contains unsupported profile metacharacters"));
    }
  }
  return {};
}

std::expected<std::vector<WritableGrant>, ProcessError> resolve_sandbox_writable_paths(
    const SandboxDecl& sandbox, const std::vector<std::string>& rendered, const fs::path& cwd,
    const std::optional<fs::path>& workspace, const std::vector<fs::path>& protected_dirs) {
  std::vector<WritableGrant> grants;
  if (!sandbox || sandbox->profile != SandboxProfile::kWorkspaceWrite) return grants;
  auto workspace_dir = workspace_or_current_dir(workspace, "resolving workspace cwd for sandbox writable paths");
  if (!workspace_dir) return std::unexpected(workspace_dir.error());
  auto resolved_workspace = resolve_sandbox_path(*workspace_dir, "resolving sandbox writable workspace");
  if (!resolved_workspace) return std::unexpected(resolved_workspace.error());
  for (const std::string& path : rendered) {
    if (auto ok = check_writable_path_characters(path); !ok) return std::unexpected(ok.error());
  }
  // A grant that does not exist yet is bound through its own parent, as
  // making its last name needs that directory writable; a parent that does
  // not exist either is made before the sandbox starts, from the workspace.
  // What is bound is judged, wherever a name leads by the time the sandbox
  // starts: the existing part by the descriptor held open.
  UniqueFd workspace_fd;
  for (const std::string& path : rendered) {
    fs::path joined = path.front() == '/' ? fs::path(path) : cwd / path;
    if (joined.is_relative()) {
      // A skill named by a relative path gives a relative cwd; the grant is
      // bound where it lies from this process's directory, and named so.
      auto here = current_dir_or("resolving sandbox writable path");
      if (!here) return std::unexpected(here.error());
      joined = *here / joined;
    }
    auto r = resolve_with_existing_part(joined, "resolving sandbox writable path", true);
    if (!r) return std::unexpected(r.error());
    if (!r->opened.valid()) {
      return std::unexpected(ProcessError::io("resolving sandbox writable path", IoFailure::from_os(ENOENT)));
    }
    // Outside the workspace nothing is made: such a grant is refused below,
    // named by what it would be bound through.
    const bool inside = path_is_within(r->existing, *resolved_workspace);
    if (inside) {
      if (auto way = check_grant_way(*r); !way) return std::unexpected(way.error());
    }
    WritableGrant grant{r->path, r->existing, std::move(r->opened), {}};
    const fs::path missing = r->path.lexically_relative(r->existing);
    if (std::distance(missing.begin(), missing.end()) > 1 && inside) {
      grant.source = r->path.parent_path();
      if (!workspace_fd.valid()) {
        // path access: resolving a bind, not a state directory
        workspace_fd.reset(::open(resolved_workspace->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!workspace_fd.valid()) {
          return std::unexpected(ProcessError::io("resolving sandbox writable workspace", IoFailure::from_os(errno)));
        }
      }
      grant.opened.reset(::fcntl(workspace_fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!grant.opened.valid()) {
        return std::unexpected(ProcessError::io("resolving sandbox writable path", IoFailure::from_os(errno)));
      }
      grant.unmade = grant.source.lexically_relative(*resolved_workspace);
    }
    grants.push_back(std::move(grant));
  }
  std::vector<std::string> outside;
  for (const WritableGrant& g : grants) {
    if (!path_is_within(g.path, *resolved_workspace)) {
      outside.push_back(display_path(g.path));
    } else if (!path_is_within(g.source, *resolved_workspace)) {
      outside.push_back(display_path(g.source));
    }
  }
  if (!outside.empty()) {
    return std::unexpected(ProcessError::sandbox_violation(fmt::format(
        "workspace-write sandbox has writable path(s) outside workspace: {}; grant a path inside workspace '{}', or "
        "run with a workspace (ZELK_CWD) that holds it",
        fmt::join(outside, ", "), display_path(*resolved_workspace))));
  }
  // What lies in a state directory is the run's to write alone: a grant
  // there, or of the directory itself, cannot be kept clear of it. One that
  // merely covers it is kept read-only in place (open_covered_definitions).
  for (const fs::path& dir : protected_dirs) {
    if (grants.empty()) break;
    auto guarded = resolve_sandbox_path(dir, "resolving zelk state directory");
    if (!guarded) return std::unexpected(guarded.error());
    for (const WritableGrant& g : grants) {
      if (path_is_within(g.path, *guarded)) return std::unexpected(grant_in_kept_directory(g, *guarded, true));
    }
  }
  return grants;
}

std::expected<void, ProcessError> make_writable_grant_sources(std::vector<WritableGrant>& grants) {
  auto fail = [](int error) {
    return std::unexpected(ProcessError::io("making sandbox writable path", IoFailure::from_os(error)));
  };
  for (WritableGrant& g : grants) {
    if (g.unmade.empty()) continue;
    UniqueFd dir = std::move(g.opened);
    fs::path at = g.source;
    for (auto it = g.unmade.begin(); it != g.unmade.end(); ++it) at = at.parent_path();
    for (const fs::path& name : g.unmade) {
      const fs::path parent = at;
      at /= name;
      constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      UniqueFd next(::openat(dir.get(), name.c_str(), kFlags));
      if (!next.valid() && errno == ENOENT) {
        // Made for the owner of the directory it is made in, never standing
        // under its name as this process's: root making a grant in a user's
        // checkout leaves that user's directories.
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) return fail(errno);
        std::optional<base::FileOwner> owner;
        if (st.st_uid != ::geteuid()) owner = base::FileOwner{st.st_uid, st.st_gid};
        UniqueFd in(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
        if (!in.valid()) return fail(errno);
        const base::StoreDirectory above(std::move(in), parent, owner, st.st_uid);
        auto made = above.beneath(name, base::StoreDirectory::Missing::kMake, 0777);
        if (!made) {
          if (made.error().kind == base::StoreDirectoryError::Kind::kLink) {
            return std::unexpected(grant_way_blocked(g.path, at, true));
          }
          if (made.error().error != std::errc::not_a_directory) return fail(made.error().error.value());
          errno = ENOTDIR;
        } else {
          next.reset(::fcntl(made->fd(), F_DUPFD_CLOEXEC, 0));
        }
      }
      if (!next.valid()) {
        // A name on the way became a file or a link since the grant was
        // judged: nothing is made below it.
        const int error = errno;
        struct stat st {};
        if (error == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          return std::unexpected(grant_way_blocked(g.path, at, S_ISLNK(st.st_mode)));
        }
        return fail(error);
      }
      dir = std::move(next);
    }
    // Reached from the workspace without a link, but a directory on the way
    // may have been moved meanwhile: only the place judged is bound.
    auto real = base::descriptor_path(dir.get());
    if (!real) return fail(real.error());
    if (*real != g.source) return fail(ENOENT);
    g.opened = std::move(dir);
    g.unmade.clear();
  }
  return {};
}

std::expected<DefinitionBinds, ProcessError> open_covered_definitions(const ProtectedPaths& protected_paths,
                                                                      const std::vector<WritableGrant>& grants) {
  DefinitionBinds binds;
  if (grants.empty()) return binds;
  constexpr std::string_view kContext = "opening definition";
  auto link_refused = [](const WritableGrant& grant, const fs::path& link, std::string_view kind,
                         const fs::path& definition) {
    if (link == definition) {
      return std::unexpected(ProcessError::sandbox_violation(fmt::format(
          "workspace-write sandbox writable path '{}' covers {} '{}', which is a symbolic link; grant a path that "
          "does not hold it",
          display_path(grant.path), kind, display_path(link))));
    }
    return std::unexpected(ProcessError::sandbox_violation(fmt::format(
        "workspace-write sandbox writable path '{}' covers symbolic link '{}' on the way to {} '{}'; grant a path "
        "that does not hold the link, or name the {} by its real path",
        display_path(grant.path), display_path(link), kind, display_path(definition), kind)));
  };
  auto missing_refused = [](const WritableGrant& grant, const fs::path& dir, const fs::path& name) {
    // A grant that does not exist yet binds its parent: made first, it
    // binds only itself.
    const std::string way_out =
        grant.source != grant.path
            ? fmt::format("creating '{}' before the run (for example with mkdir) binds only that, or adding {} "
                          "there avoids it",
                          display_path(grant.path), display_path(name))
            : fmt::format("a grant inside a subdirectory, or adding {} there, avoids it", display_path(name));
    return std::unexpected(ProcessError::sandbox_violation(
        fmt::format("workspace-write sandbox writable path '{}' covers definition directory '{}' without {}, which "
                    "a command could create there; {}",
                    display_path(grant.path), display_path(dir), display_path(name), way_out)));
  };
  // Directories bound read-only onto themselves: nothing below them needs
  // more. Looked up by each ancestor of a path, so that the cost of a check
  // grows with the path's depth, not with how many directories are kept.
  // Paths compared as text: every path here is a real, absolute one.
  using PathSet = std::set<std::string, std::less<>>;
  PathSet kept_dirs;
  auto kept = [&](const fs::path& path) {
    if (kept_dirs.empty()) return false;
    std::string_view at = path.native();
    while (true) {
      if (kept_dirs.contains(at)) return true;
      const std::size_t slash = at.find_last_of('/');
      if (slash == std::string_view::npos || at.size() == 1) return false;
      at = at.substr(0, slash == 0 ? 1 : slash);
    }
  };
  PathSet fixed_seen;
  PathSet readonly_seen;
  ReachedDirs reached_dirs;
  // Out of descriptors: what is kept is judged all the same, one at a time,
  // and none held, so that the refusal can say how many there are.
  bool counting = false;
  auto out_of_descriptors = [](const ProcessError& e) {
    return e.kind() == ProcessError::Kind::kIo && (e.io_kind() == std::errc::too_many_files_open ||
                                                   e.io_kind() == std::errc::too_many_files_open_in_system);
  };
  // True when no grant's bind lies in `dir` (or is it): keeping it whole
  // then leaves every grant as it was.
  auto can_keep_whole = [&](const fs::path& dir) {
    return std::none_of(grants.begin(), grants.end(), [&](const WritableGrant& g) { return path_is_within(g.source, dir); });
  };
  auto keep_readonly = [&](WalkedPath found) {
    if (!found.opened.valid() || grant_holding(grants, found.path) == nullptr || kept(found.path)) return;
    if (!readonly_seen.insert(found.path.native()).second) return;
    if (counting) found.opened.reset();
    binds.readonly_paths.push_back(OpenedDefinition{std::move(found.path), std::move(found.opened)});
  };
  // A directory kept whole: bound read-only onto itself, which also keeps
  // it from being renamed or removed. What was gathered below it is dropped
  // once the walks are done.
  auto keep_dir = [&](WalkedPath found, bool state) -> std::expected<void, ProcessError> {
    if (!found.opened.valid() || kept(found.path)) return {};
    const WritableGrant* holder = grant_holding(grants, found.path);
    if (holder == nullptr) return {};
    // A grant of the kept directory itself keeps it, as a grant of a skill
    // keeps the skill; one inside it cannot be kept clear of it.
    for (const WritableGrant& g : grants) {
      if (!state && g.path == found.path) continue;
      if (path_is_within(g.source, found.path)) return std::unexpected(grant_in_kept_directory(g, found.path, state));
    }
    const fs::path dir = found.path;
    keep_readonly(std::move(found));
    kept_dirs.insert(dir.native());
    return {};
  };
  using MissingName = std::function<std::expected<void, ProcessError>(const WritableGrant&, const fs::path&)>;
  // Walks to `path`, something of `kind`: a directory a bind holds on the
  // way is kept in place, and a missing name there (with the directory it
  // would lie in) handed to `missing`. A link a bind holds could be
  // re-pointed and cannot be bound in place: the directory holding it is
  // kept whole instead, or, where a grant lies in that directory, the grant
  // is refused. Answers where the walk ended.
  std::function<std::expected<WalkedPath, ProcessError>(const fs::path&, std::string_view, const MissingName&)> walk;
  walk = [&](const fs::path& path, std::string_view kind,
             const MissingName& missing) -> std::expected<WalkedPath, ProcessError> {
    const fs::path spelled = absolute_spelling(path);
    fs::path missing_from;
    auto walked = walk_path_names(path, kContext, [&](const ReachedName& r) -> std::expected<void, ProcessError> {
      if (r.mode == 0) missing_from = r.parent;
      const WritableGrant* holder = grant_holding(grants, r.parent);
      if (holder == nullptr || kept(r.at)) return {};
      if (r.mode == 0) return missing(*holder, r.parent);
      if (S_ISLNK(r.mode)) {
        if (!can_keep_whole(r.parent)) return link_refused(*holder, r.at, kind, spelled);
        UniqueFd parent(::fcntl(r.parent_fd, F_DUPFD_CLOEXEC, 0));
        if (!parent.valid()) return std::unexpected(ProcessError::io(std::string(kContext), IoFailure::from_os(errno)));
        return keep_dir(WalkedPath{r.parent, std::move(parent)}, false);
      }
      if (!S_ISDIR(r.mode)) return {};
      if (fixed_seen.contains(r.at.native())) return {};
      UniqueFd fixed;
      if (!counting) {
        fixed.reset(::fcntl(r.fd, F_DUPFD_CLOEXEC, 0));
        if (!fixed.valid()) return std::unexpected(ProcessError::io(std::string(kContext), IoFailure::from_os(errno)));
      }
      fixed_seen.insert(r.at.native());
      binds.fixed_dirs.push_back(OpenedDefinition{r.at, std::move(fixed)});
      return {};
    }, &reached_dirs);
    if (!walked && !counting && out_of_descriptors(walked.error())) {
      // Let go of everything held and judge the rest without holding it.
      counting = true;
      for (auto* list : {&binds.fixed_dirs, &binds.readonly_paths}) {
        for (OpenedDefinition& d : *list) d.opened.reset();
      }
      reached_dirs.dirs.clear();
      return walk(path, kind, missing);
    }
    if (!walked) return walked;
    // Missing from a directory zelk is still to make for a grant: the
    // command could make it.
    if (!walked->opened.valid() && !kept(walked->path)) {
      if (const WritableGrant* holder = grant_holding(grants, walked->path)) {
        if (auto seen = missing(*holder, missing_from); !seen) return std::unexpected(seen.error());
      }
    }
    return walked;
  };

  // zelk's state, shallowest first: one inside another that is kept needs
  // nothing more. One a bind would hold but that does not exist yet is made
  // now, as the run would make it, so that it can be kept.
  std::vector<std::pair<fs::path, fs::path>> state;  // resolved, as given
  for (const fs::path& dir : protected_paths.state_dirs) {
    auto resolved = resolve_sandbox_path(dir, "resolving zelk state directory");
    if (!resolved) return std::unexpected(resolved.error());
    state.emplace_back(std::move(*resolved), dir);
  }
  std::stable_sort(state.begin(), state.end(), [](const auto& a, const auto& b) {
    return std::distance(a.first.begin(), a.first.end()) < std::distance(b.first.begin(), b.first.end());
  });
  for (const auto& [resolved, dir] : state) {
    if (kept(resolved)) continue;
    std::optional<fs::path> make_from;
    const MissingName note = [&](const WritableGrant&, const fs::path& from) -> std::expected<void, ProcessError> {
      make_from = from;
      return {};
    };
    auto reached = walk(dir, "zelk state directory", note);
    if (!reached) return std::unexpected(reached.error());
    if (make_from) {
      if (auto made = make_state_dir(*make_from, reached->path); !made) return std::unexpected(made.error());
      const MissingName vanished = [](const WritableGrant&, const fs::path&) -> std::expected<void, ProcessError> {
        return std::unexpected(ProcessError::io("making zelk state directory", IoFailure::from_os(ENOENT)));
      };
      reached = walk(dir, "zelk state directory", vanished);
      if (!reached) return std::unexpected(reached.error());
    }
    if (auto done = keep_dir(std::move(*reached), true); !done) return std::unexpected(done.error());
  }

  // What the run's readers read, recorded where it lies in a bind: the
  // definition files the run itself names, and what each gathering reads.
  std::vector<fs::path> roots;
  for (const WritableGrant& g : grants) roots.push_back(g.source);
  base::DefinitionRecord record(std::move(roots));
  {
    base::RecordingDefinitionReads recording(record);
    for (const fs::path& file : protected_paths.definition_files) {
      (void)base::stat_definition(file, {base::Naming::kLoaderPart, base::Trust::kFile, "definition"});
    }
    for (const auto& gathering : protected_paths.gatherings) gathering->gather(record);
  }
  record.release_directories();
  // Opened again where it lies, for a bind that holds what was opened.
  const MissingName gone = [](const WritableGrant&, const fs::path&) -> std::expected<void, ProcessError> { return {}; };
  auto reach = [&](const fs::path& real, std::string_view kind) { return walk(real, kind, gone); };
  // Each name a walk passed is seen to once, however many walks passed it.
  PathSet passed_seen;
  // First what keeps a directory whole (a link it holds, a missing name it
  // would hold, a directory read whole or unreadable), then the directories
  // passed and the files, of which those in a kept directory need nothing.
  auto keep_whole = [&](const base::RecordedWalk& w) -> std::expected<void, ProcessError> {
    for (const base::PassedName& passed : w.passed) {
      if (passed.kind != base::PassedName::Kind::kLink) continue;
      if (!passed_seen.insert(passed.at).second) continue;
      // A link a bind holds could be re-pointed and cannot be bound in
      // place: the directory holding it is kept whole, or, where a grant
      // lies in that directory, the grant is refused.
      const fs::path link(passed.at);
      const fs::path holding = link.parent_path();
      const WritableGrant* holder = grant_holding(grants, holding);
      if (holder == nullptr || kept(holding)) continue;
      if (!can_keep_whole(holding)) return link_refused(*holder, link, w.kind, fs::path(w.spelled));
      auto reached = reach(holding, "directory");
      if (!reached) return std::unexpected(reached.error());
      if (auto done = keep_dir(std::move(*reached), false); !done) return std::unexpected(done.error());
    }
    const fs::path at(w.at);
    switch (w.end) {
      case base::RecordedWalk::End::kReached: {
        if (w.trust != base::Trust::kWhole || kept(at) || grant_holding(grants, at) == nullptr) break;
        auto reached = reach(at, w.kind);
        if (!reached) return std::unexpected(reached.error());
        if (auto done = keep_dir(std::move(*reached), false); !done) return std::unexpected(done.error());
        break;
      }
      case base::RecordedWalk::End::kMissing: {
        // A part missing from a definition that exists (the X.yaml of a
        // skill with a SKILL.md), or from what a later step of this very run
        // executes, which a command could create: the directory that would
        // hold it is kept whole. A run step's skill whose directory is not
        // there at all is refused, as it cannot be kept from being made.
        const fs::path spelled(w.spelled);
        const fs::path holding = at.parent_path();
        const WritableGrant* holder = grant_holding(grants, holding);
        if (holder == nullptr) holder = grant_holding(grants, at);
        if (holder == nullptr || kept(at)) break;
        const bool may_keep = w.last || w.naming != base::Naming::kRunStep;
        if (may_keep && grant_holding(grants, holding) != nullptr && can_keep_whole(holding)) {
          auto reached = reach(holding, "directory");
          if (!reached) return std::unexpected(reached.error());
          if (reached->opened.valid()) {
            if (auto done = keep_dir(std::move(*reached), false); !done) return std::unexpected(done.error());
            break;
          }
        }
        return missing_refused(*holder, spelled.parent_path(), spelled.filename());
      }
      case base::RecordedWalk::End::kUnreadable: {
        // A directory that could not be read may hold any definition: it
        // is kept whole, never taken for empty. Where a walk stopped short
        // of its own (out of descriptors or memory, say) outside every bind,
        // what lay beyond is unknown: nothing runs.
        if (w.error != EACCES && grant_holding(grants, at) == nullptr) {
          return std::unexpected(ProcessError::io(std::string(kContext), IoFailure::from_os(w.error)));
        }
        auto reached = reach(at, "directory");
        if (!reached) return std::unexpected(reached.error());
        if (!reached->opened.valid() || kept(reached->path)) break;
        const WritableGrant* holder = grant_holding(grants, reached->path);
        if (holder == nullptr) break;
        if (!can_keep_whole(reached->path)) return std::unexpected(unreadable_refused(*holder, reached->path, w.error));
        if (auto done = keep_dir(std::move(*reached), false); !done) return std::unexpected(done.error());
        break;
      }
    }
    return {};
  };
  // The walk to a file kept read-only keeps the directories on its way in
  // place; a directory passed on another way (through a link) is walked to
  // on its own.
  auto keep_in_place = [&](const base::RecordedWalk& w) -> std::expected<void, ProcessError> {
    if (w.end == base::RecordedWalk::End::kReached && w.trust == base::Trust::kFile) {
      const fs::path at(w.at);
      if (!kept(at) && grant_holding(grants, at) != nullptr) {
        auto reached = reach(at, w.kind);
        if (!reached) return std::unexpected(reached.error());
        keep_readonly(std::move(*reached));
      }
    }
    for (const base::PassedName& passed : w.passed) {
      if (passed.kind != base::PassedName::Kind::kDirectory) continue;
      if (fixed_seen.contains(passed.at) || !passed_seen.insert(passed.at).second) continue;
      const fs::path dir(passed.at);
      if (grant_holding(grants, dir.parent_path()) == nullptr || kept(dir)) continue;
      if (auto reached = reach(dir, w.kind); !reached) return std::unexpected(reached.error());
    }
    return {};
  };
  for (const base::RecordedWalk& w : record.walks()) {
    if (auto done = keep_whole(w); !done) return std::unexpected(done.error());
  }
  for (const base::RecordedWalk& w : record.walks()) {
    if (auto done = keep_in_place(w); !done) return std::unexpected(done.error());
  }
  // What lies in a directory kept whole needs nothing of its own.
  std::erase_if(binds.fixed_dirs, [&](const OpenedDefinition& d) { return kept(d.path); });
  std::erase_if(binds.readonly_paths, [&](const OpenedDefinition& d) {
    return d.path.has_relative_path() && kept(d.path.parent_path());
  });
  // A directory is bound onto itself after the one it lies in, or that
  // bind would hide it; a kept directory before the files kept in it. Of
  // one depth, by name, whatever order the readers reached them in.
  auto by_depth = [](const OpenedDefinition& a, const OpenedDefinition& b) {
    const auto depth_a = std::distance(a.path.begin(), a.path.end());
    const auto depth_b = std::distance(b.path.begin(), b.path.end());
    return depth_a != depth_b ? depth_a < depth_b : a.path.native() < b.path.native();
  };
  std::sort(binds.fixed_dirs.begin(), binds.fixed_dirs.end(), by_depth);
  std::sort(binds.readonly_paths.begin(), binds.readonly_paths.end(), by_depth);
  binds.held = !counting;
  return binds;
}

std::expected<void, ProcessError> check_descriptor_room(std::size_t kept, std::size_t handed, std::size_t open,
                                                        bool held) {
  // Starting the sandbox, the child moves each handed descriptor above the
  // numbers they are handed as before placing it, beside everything open
  // here and the few the start itself opens (pipes, the supervisor).
  constexpr std::size_t kStartDescriptors = 16;
  const std::size_t needed = open + (held ? 0 : kept) + handed + 5 + kStartDescriptors;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY || needed <= files.rlim_cur) return {};
  return std::unexpected(ProcessError::sandbox_violation(fmt::format(
      "workspace-write sandbox writable paths keep {} paths in place, which takes {} open files, more than the {} "
      "this process may open (ulimit -n); grant a path that holds fewer of them, or raise the limit",
      kept, needed, files.rlim_cur)));
}

}  // namespace zelk::process
