#include "zelk/process/sandbox_enforcer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/process/capture.h"
#include "zelk/process/child_process.h"
#include "zelk/process/sandbox_self_check.h"
#include "zelk/process/supervisor.h"
#include "zelk/process/supervisor_protocol.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using base::can_stat;
using base::directory_exists;
using kernel::SandboxProfile;

constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr std::string_view kAllowDeclaredPolicyOnly = "ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY";

fs::path canonical_or_lexical(const fs::path& path) {
  std::error_code ec;
  // path access: resolving a bind or the enforcer's program, not a state directory
  fs::path canonical = fs::canonical(path, ec);
  return ec ? base::normalize_path_lexically(path) : canonical;
}

bool is_name_dot_or_dotdot(const fs::path& component) { return !component.empty() && component != "/"; }

fs::path absolute_against(const fs::path& path, const fs::path& cwd) {
  return path.is_absolute() ? path : cwd / path;
}

// Runs the allowing and the refusing probe at once (neither depends on the
// other, so the pair costs about one start of the enforcer): the first must
// exit 0, the second must end any other way.
bool probes_pass(const std::string& program, const std::vector<std::string>& allow,
                 const std::vector<std::string>& deny) {
  auto statuses = run_silently_together(program, {allow, deny}, std::chrono::steady_clock::now() + kProbeTimeout);
  auto exited_zero = [](const std::expected<int, IoFailure>& s) { return s && WIFEXITED(*s) && WEXITSTATUS(*s) == 0; };
  return exited_zero(statuses[0]) && statuses[1] && !exited_zero(statuses[1]);
}

// The confinement every bubblewrap run starts from: fresh namespaces, a
// private /proc, /dev and /tmp, and the system's program directories read-only.
// Started by root, bubblewrap would hand the child root's capabilities, enough
// to remount a read-only bind writable; they all go. A session of its own keeps
// the child from pushing input into the caller's terminal.
std::vector<std::string> bubblewrap_base(bool network) {
  std::vector<std::string> args = {"--unshare-all"};
  if (network) args.push_back("--share-net");
  for (const char* a : {"--die-with-parent", "--new-session", "--cap-drop", "ALL", "--proc", "/proc", "--dev", "/dev",
                        "--tmpfs", "/tmp"}) {
    args.push_back(a);
  }
  return args;
}

// Whether the supervisor that keeps binds returns to zelk's own user and
// group after them: bubblewrap keeps root only for root.
bool returns_to_caller(const CommandToWrap& command) { return command.caller_uid != 0 || command.caller_gid != 0; }

void add_binds(std::vector<std::string>& args, const char* flag, const std::vector<fs::path>& paths) {
  for (const fs::path& p : paths) {
    args.push_back(flag);
    args.push_back(p.string());
    args.push_back(p.string());
  }
}

}  // namespace

std::string enforcement_unavailable_reason(std::string_view profile_name) {
  return fmt::format(
      "local sandbox profile '{}' requires Linux bubblewrap or macOS sandbox-exec for filesystem and network "
      "enforcement",
      profile_name);
}

std::string bubblewrap_setup_failure(std::string_view command, int wait_status, std::string_view said) {
  std::string text =
      fmt::format("bubblewrap {} could not set up the sandbox ({})", command, describe_wait_status(wait_status));
  const std::string lossy = base::utf8_lossy(said);
  if (std::string_view told = base::trim_unicode(lossy); !told.empty()) text += fmt::format(": {}", told);
  return text;
}

bool allows_declared_policy_only(const base::Environment& env) {
  auto value = env.get(kAllowDeclaredPolicyOnly);
  if (!value) return false;
  std::string_view v = base::trim_unicode(*value);
  if (v.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "local"[i]) return false;
  }
  return true;
}

std::string kept_binds_past_bubblewrap(std::string_view command, std::size_t kept, KeptByBubblewrap why) {
  const bool set_user_id = why == KeptByBubblewrap::kSetUserId;
  return fmt::format(
      "bubblewrap {} would have to bind the {} paths this grant keeps in place itself, past the {} arguments it "
      "takes, as {}; grant a path that holds fewer of them, or {}",
      command, kept, kBubblewrapArgumentLimit,
      set_user_id ? "it is set-user-ID root and leaves zelk's supervisor in the sandbox no capability to bind them"
                  : "the system withholds the capability over the sandbox's own mounts that zelk's supervisor "
                    "there needs to bind them",
      set_user_id ? "use a bubblewrap that is not set-user-ID on a system that allows unprivileged user namespaces"
                  : "let unprivileged user namespaces hold capabilities over their own mounts");
}

bool bubblewrap_runs_set_user_id(const std::string& command) {
  struct stat st {};
  struct statvfs fs {};
  // path access: the enforcer's program, looked at as the system would run it
  return ::stat(command.c_str(), &st) == 0 && (st.st_mode & S_ISUID) != 0 && st.st_uid != ::getuid() &&
         ::statvfs(command.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) == 0;
}

std::optional<std::string> find_first_regular_file(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    struct stat st {};
    // path access: looking a program up on PATH, as a shell would
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
  }
  return std::nullopt;
}

bool probe_bubblewrap(const std::string& command) {
  std::vector<std::string> args = bubblewrap_base(false);
  add_binds(args, "--ro-bind-try", {"/usr", "/bin", "/sbin", "/lib", "/lib64"});
  // The allowing run also proves the capabilities are gone: a child that kept
  // any could undo its read-only binds.
  std::vector<std::string> allow = args;
  for (const char* a : {"--", "/bin/grep", "-qxE", "CapEff:[[:space:]]*0+", "/proc/self/status"}) allow.push_back(a);
  std::vector<std::string> deny = std::move(args);
  for (const char* a : {"--", "/bin/cat", "/etc/passwd"}) deny.push_back(a);
  return probes_pass(command, allow, deny);
}

bool probe_sandbox_exec(const std::string& command) {
  return probes_pass(command, {"-p", "(version 1)\n(allow default)", "/usr/bin/true"},
                     {"-p", "(version 1)\n(deny default)\n(allow process*)", "/bin/cat", "/etc/passwd"});
}

SandboxEnforcer probe_local_sandbox(std::string_view profile_name, const EnforcerSearch& search,
                                    bool proven_in_sandbox) {
  if (auto bwrap = find_first_regular_file(search.bubblewrap);
      bwrap && (proven_in_sandbox || probe_bubblewrap(*bwrap))) {
    return SandboxEnforcer::bubblewrap(*bwrap);
  }
  if (auto seatbelt = find_first_regular_file(search.sandbox_exec); seatbelt && probe_sandbox_exec(*seatbelt)) {
    return SandboxEnforcer::sandbox_exec(*seatbelt);
  }
  return SandboxEnforcer::declared_policy_only(enforcement_unavailable_reason(profile_name));
}

std::expected<SandboxEnforcer, ProcessError> enforcement_unavailable(const parser::SourceSandbox& sandbox,
                                                                     const base::Environment& env) {
  std::string reason = enforcement_unavailable_reason(kernel::sandbox_profile_name(sandbox.profile));
  if (sandbox.require_enforcement.value_or(false)) return std::unexpected(ProcessError::sandbox_violation(reason));
  if (allows_declared_policy_only(env)) return SandboxEnforcer::declared_policy_only(std::move(reason));
  return std::unexpected(ProcessError::sandbox_violation(fmt::format(
      "{}; set {}=local only for scoped local development runs that may proceed without OS sandbox enforcement",
      reason, kAllowDeclaredPolicyOnly)));
}

std::expected<std::optional<SandboxEnforcer>, ProcessError> check_sandbox_enforcement_requirement(
    const SandboxDecl& sandbox, const base::Environment& env, const EnforcerSearch& search,
    bool proven_in_sandbox) {
  if (!sandbox) return std::optional<SandboxEnforcer>();
  const bool required = sandbox->require_enforcement.value_or(false);
  if (sandbox->profile == SandboxProfile::kUnrestrictedLocalDev) {
    if (required) {
      return std::unexpected(
          ProcessError::sandbox_violation("unrestricted-local-dev cannot satisfy required sandbox enforcement"));
    }
    return std::optional<SandboxEnforcer>(SandboxEnforcer::direct());
  }
  SandboxEnforcer probed =
      probe_local_sandbox(kernel::sandbox_profile_name(sandbox->profile), search, proven_in_sandbox);
  if (probed.kind == SandboxEnforcer::Kind::kBubblewrap || probed.kind == SandboxEnforcer::Kind::kSandboxExec) {
    return std::optional<SandboxEnforcer>(std::move(probed));
  }
  auto unavailable = enforcement_unavailable(*sandbox, env);
  if (!unavailable) return std::unexpected(unavailable.error());
  return std::optional<SandboxEnforcer>(std::move(*unavailable));
}

fs::path resolve_profile_path(const fs::path& path) {
  // path access: resolving a bind, not a state directory
  if (can_stat(path)) return canonical_or_lexical(path);
  fs::path last = path.filename();
  fs::path parent = path.parent_path();
  if (!is_name_dot_or_dotdot(last) || parent.empty() || parent == path) return path;
  fs::path base = canonical_or_lexical(parent);
  if (last == "." || last == "..") return base;
  return base / last;
}

std::string escape_seatbelt_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = base::decode_utf8(text, i);
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'(' || c == U')' || c == U';' || c < 32 || (c >= 127 && c <= 159)) {
      out.push_back('_');
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::vector<fs::path> dedup_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> kept;
  for (const fs::path& p : paths) {
    bool seen = false;
    for (const fs::path& k : kept) {
      if (std::equal(p.begin(), p.end(), k.begin(), k.end())) {
        seen = true;
        break;
      }
    }
    if (!seen) kept.push_back(p);
  }
  return kept;
}

std::optional<fs::path> find_node_workspace_root(const fs::path& skill_dir) {
  std::optional<fs::path> root;
  fs::path dir = canonical_or_lexical(skill_dir);
  while (true) {
    // path access: finding the package workspace above a bind, read only
    if (can_stat(dir / "package.json") || can_stat(dir / "pnpm-workspace.yaml")) root = dir;
    if (!is_name_dot_or_dotdot(dir.filename())) break;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return root;
}

std::string seatbelt_profile(const CommandToWrap& command) {
  std::string profile =
      "(version 1)\n(deny default)\n(allow process*)\n(allow sysctl*)\n(allow file-read*)\n"
      "(allow file-write* (literal \"/dev/null\"))";
  if (command.network) profile += "\n(allow network*)\n(allow mach-lookup)";
  auto subpath_rule = [](const std::string& p) {
    return fmt::format("\n(allow file-write* (literal \"{}\") (subpath \"{}\"))", p, p);
  };
  for (const fs::path& w : command.writable_paths) {
    fs::path absolute = absolute_against(w, command.cwd);
    std::string p = escape_seatbelt_text(resolve_profile_path(absolute).string());
    // path access: resolving a bind, not a state directory
    profile += directory_exists(absolute) ? subpath_rule(p) : fmt::format("\n(allow file-write* (literal \"{}\"))", p);
  }
  if (command.private_tmp) profile += subpath_rule(escape_seatbelt_text(resolve_profile_path(*command.private_tmp).string()));
  return profile;
}

BubblewrapSetup bubblewrap_setup(const CommandToWrap& command) {
  BubblewrapSetup setup{bubblewrap_base(command.network), {}, {}};
  std::vector<std::string>& args = setup.args;
  auto hand_over = [&](int fd) {
    setup.descriptors.push_back(fd);
    return std::to_string(kFirstSandboxDescriptor + static_cast<int>(setup.descriptors.size()) - 1);
  };
  if (command.socket_filter_fd >= 0) {
    const auto proc = std::find(args.begin(), args.end(), "--proc");
    args.insert(proc, {"--seccomp", hand_over(command.socket_filter_fd)});
  }
  std::vector<fs::path> readonly = {"/usr", "/bin", "/sbin", "/lib", "/lib64"};
  if (command.network) {
    for (const char* p : {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/ssl", "/etc/pki",
                          "/etc/ca-certificates"}) {
      readonly.emplace_back(p);
    }
  }
  if (auto node_root = find_node_workspace_root(command.skill_dir)) readonly.push_back(*node_root);
  readonly.push_back(canonical_or_lexical(command.skill_dir));
  if (command.workspace) {
    readonly.push_back(base::normalize_path_lexically(*command.workspace));
  } else {
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (!ec) readonly.push_back(base::normalize_path_lexically(current));
  }
  const fs::path canonical_cwd = canonical_or_lexical(command.cwd);
  readonly.push_back(canonical_cwd);
  std::vector<fs::path> binds = dedup_paths(readonly);
  setup.bound = binds;
  // A workspace of "/" would cover the sandbox's own /proc, /dev and /tmp
  // with the host's (its processes, devices and files) if bound after them:
  // it is bound first, beneath them.
  if (auto root = std::find(binds.begin(), binds.end(), fs::path("/")); root != binds.end()) {
    binds.erase(root);
    const auto proc = std::find(args.begin(), args.end(), "--proc");
    args.insert(proc, {"--ro-bind-try", "/", "/"});
  }
  add_binds(args, "--ro-bind-try", binds);
  // Each writable source was opened when it was judged: it is bound from
  // its descriptor, so a name swapped for a link meanwhile changes nothing.
  std::vector<fs::path> writable;
  for (const OpenedBind& bind : command.writable_binds) {
    const auto same = [&](const fs::path& w) { return std::equal(w.begin(), w.end(), bind.dest.begin(), bind.dest.end()); };
    if (std::any_of(writable.begin(), writable.end(), same)) continue;
    writable.push_back(bind.dest);
    args.insert(args.end(), {"--bind-fd", hand_over(bind.fd), bind.dest.string()});
  }
  setup.bound.insert(setup.bound.end(), writable.begin(), writable.end());
  // bubblewrap reads every mount it made again for each bind, so the time
  // it takes grows with the square of their number, which it caps. With
  // the supervisor inside, what is kept in place is its to bind (one system
  // call or two each), from descriptors handed over in a row, and
  // bubblewrap leaves it the capabilities that takes, which it then
  // lets go of before its self-check proves they are gone (where it is not
  // to, bubblewrap_keeps, bubblewrap binds them itself, as without it).
  // Started by another user than root, bubblewrap maps that user to root of
  // a first user namespace to set /dev up, and hands the supervisor to a
  // second, nested one that maps the user back: capabilities left there
  // hold nothing over the sandbox's mounts, which the first owns. So it is
  // told to keep root of the first (its only one), and the supervisor,
  // once it has bound what is kept, makes the second itself, which takes
  // CAP_SETFCAP too (mapping its parent's root).
  const bool supervisor_keeps = supervisor_keeps_binds(command);
  if (supervisor_keeps) {
    const auto drop = std::find(args.begin(), args.end(), "--cap-drop");
    std::vector<std::string> kept = {"--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP"};
    if (returns_to_caller(command)) kept.insert(kept.end(), {"--cap-add", "CAP_SETFCAP", "--uid", "0", "--gid", "0"});
    args.insert(drop + 2, kept.begin(), kept.end());
  }
  for (auto [binds, flag, kind] : {std::tuple{&command.fixed_binds, "--bind-fd", ZELK_KEEP_FIXED},
                                   std::tuple{&command.readonly_over_binds, "--ro-bind-fd", ZELK_KEEP_READONLY}}) {
    for (const OpenedBind& bind : *binds) {
      std::string handed = hand_over(bind.fd);
      if (!supervisor_keeps) {
        args.insert(args.end(), {flag, std::move(handed), bind.dest.string()});
        continue;
      }
      if (setup.kept_first < 0) setup.kept_first = std::stoi(handed);
      setup.kept_plan.push_back(kind);
      setup.kept_plan += bind.dest.string();
      setup.kept_plan.push_back('\0');
    }
  }
  // The binds are canonical, so the directory entered must be too. Where
  // the supervisor keeps binds, bubblewrap's own first process, which stays
  // in the sandbox as long as it runs, would hold a directory from before
  // them, a road beneath them through /proc for a command of its user: it
  // stays in "/", and the supervisor enters the working directory after them.
  args.push_back("--chdir");
  if (setup.kept_plan.empty()) {
    args.push_back(canonical_cwd.string());
  } else {
    args.emplace_back("/");
    setup.kept_plan.push_back(ZELK_KEEP_ENTER);
    setup.kept_plan += canonical_cwd.string();
    setup.kept_plan.push_back('\0');
  }
  return setup;
}

bool supervisor_keeps_binds(const CommandToWrap& command) {
  return command.wait_status_reporter && !command.bubblewrap_keeps &&
         !(command.fixed_binds.empty() && command.readonly_over_binds.empty());
}

WrappedCommand apply_sandbox_enforcer(const CommandToWrap& command) {
  if (command.enforcer && command.enforcer->kind == SandboxEnforcer::Kind::kBubblewrap) {
    BubblewrapSetup setup = bubblewrap_setup(command);
    WrappedCommand wrapped{command.enforcer->command, std::move(setup.args), false, std::move(setup.descriptors)};
    wrapped.args.push_back("--");
    if (command.wait_status_reporter) {
      wrapped.args.emplace_back(kWaitStatusReporterPath);
      wrapped.args.emplace_back(kWaitStatusReporterName);
      if (!setup.kept_plan.empty()) {
        // The plan is handed over last, after everything above.
        const int plan = kFirstSandboxDescriptor + static_cast<int>(wrapped.descriptors.size());
        std::string keep = fmt::format("{}{}:{}", ZELK_KEEP_BINDS_ARGUMENT, plan, setup.kept_first);
        if (returns_to_caller(command)) keep += fmt::format(":{}:{}", command.caller_uid, command.caller_gid);
        wrapped.args.push_back(std::move(keep));
        wrapped.kept_plan = std::move(setup.kept_plan);
      }
      // The sandbox's own /proc, /dev and /tmp lie above any bind of "/".
      wrapped.args.push_back(
          sandbox_self_check_argument(SandboxSelfCheck{hidden_host_path(setup.bound, {"/proc", "/dev", "/tmp"})}));
      wrapped.args.emplace_back("--");
      wrapped.wait_status_report = true;
    }
    wrapped.command_at = wrapped.args.size();
    wrapped.args.push_back(command.program);
    wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
    return wrapped;
  }
  if (command.enforcer && command.enforcer->kind == SandboxEnforcer::Kind::kSandboxExec) {
    WrappedCommand wrapped{command.enforcer->command, {"-p", seatbelt_profile(command), command.program}};
    wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
    return wrapped;
  }
  return {command.program, command.args};
}

}  // namespace zelk::process
