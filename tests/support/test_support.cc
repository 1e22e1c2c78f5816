/*
 * Gives the tests what they run in and against: temporary trees, throwaway accounts, exhausted
 * descriptors and threads, child processes, sockets and JSON corpora. Most child programs go
 * through run_program, which feeds and drains the child in one poll loop and returns its output
 * and status; run_zelk adds a fixed environment first, while start_zelk spawns by itself and hands
 * back a running pid. Types that change the machine or the process undo it in their destructors,
 * so their objects must outlive the code that relies on them. Helpers that watch other processes
 * and connections read /proc, and so see only what the kernel shows this process.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zelk::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false without an error when the name is already there, so a clash
  // leads to another random name. A lasting failure, such as a base that cannot be written, uses
  // up the 100 tries and then throws.
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("zelk-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      // Resolves symbolic links in the system's temporary path, so that path_ compares equal to
      // what a program reports after resolving the same directory.
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// Errors go into `ec` throughout, because an exception leaving a destructor would end the test
// process. Whatever cannot be removed stays behind.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the is_symlink test keeps a link from having the directory it
    // points to, perhaps outside the tree, changed instead. The mode is set while the iterator
    // stands on the directory, before the increment tries to open it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that is missing or cannot be read gives "", the same as an empty one; process_runs and
// processes_with_environment rely on this for processes that have ended. Reading runs to the end
// of the stream without asking for the size, which matters for /proc files, as they report a size
// of 0.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare file name has no parent path, and create_directories must not be called with an empty
  // one.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The child is reaped before its pid is returned, so the number belongs to no process, not even a
// zombie, until the kernel hands it out again.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) throw std::runtime_error("fork failed");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Fills the table by duplicating stderr until dup fails. Only the soft limit is lowered, since a
// process may raise that again up to its hard limit, and it is lowered first so that a limit of,
// say, a million does not mean a million dups.
FullDescriptorTable::FullDescriptorTable() {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit lowered = saved_;
  lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
  const bool lowered_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) filling_.push_back(fd);
  // EMFILE means this process's own limit was reached; another error, such as ENFILE for the whole
  // system, does not count as filled. errno is still that of the dup that ended the loop.
  filled_ = lowered_ok && errno == EMFILE;
}

FullDescriptorTable::~FullDescriptorTable() {
  for (int fd : filling_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

// Makes room for one more descriptor. The number leaves filling_ as well, or the destructor would
// close it a second time, when it may already belong to something else.
void FullDescriptorTable::free_one() {
  if (filling_.empty()) return;
  ::close(filling_.back());
  filling_.pop_back();
}

// Looks for a number below the current soft limit that is not open: F_GETFD fails with EBADF for
// just those. With a limit of 256 it tries 0 to 255.
bool FullDescriptorTable::a_number_is_held_back() const {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) return true;
  }
  return false;
}

// Follows a symbolic link to its target. The mask keeps the set-user-ID, set-group-ID and sticky
// bits beside the nine permission bits, so a real result is at most 07777 and cannot be mistaken
// for the ~0u of a failed stat.
unsigned permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// Returns the first path whose owner could not be changed, or nothing on success. Entries changed
// before a failure keep their new owner, and `dir` itself goes last. lchown changes a link rather
// than what it points to. Without `group`, the user's number serves as the group id too.
std::optional<std::filesystem::path> give_tree_to(const std::filesystem::path& dir, unsigned user,
                                                  std::optional<unsigned> group) {
  const unsigned gid = group.value_or(user);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (::lchown(entry.path().c_str(), user, gid) != 0) return entry.path();
  }
  if (::lchown(dir.c_str(), user, gid) != 0) return dir;
  return std::nullopt;
}

namespace {

// A name no account has: the test process's pid and a count, so that two
// test processes never pick the same one.
std::string fresh_account_name() {
  static std::atomic<unsigned> made{0};
  // The "x" keeps the two numbers apart: pid 12 with count 3 gives "zkt12x3" and pid 1 with count
  // 23 gives "zkt1x23", where both would otherwise read "zkt123".
  return "zkt" + std::to_string(::getpid()) + "x" + std::to_string(made.fetch_add(1));
}

// Runs the account tool `tool` (an absolute path) with `args`; why it
// failed, or "" when it did.
std::string run_account_tool(const std::string& tool, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return tool + " takes root, and the tests run as uid " + std::to_string(::geteuid());
  if (::access(tool.c_str(), X_OK) != 0) return tool + " is not installed";
  RunOptions options;
  options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  options.watchdog = std::chrono::seconds(60);
  // Another test's tool may hold the account files' lock for a moment.
  RunResult run;
  // Any failure is retried, not just a held lock, as the exit status is not looked into. A tool
  // that fails for good thus costs five runs and a second of sleep, and the message carries the
  // stderr of the last run.
  for (int attempt = 0; attempt < 5; ++attempt) {
    run = run_program(tool, args, options);
    if (run.status == 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return tool + " failed: " + run.err;
}

}  // namespace

// An empty `primary_group` has useradd make a group of the user's own name. The ids are read back
// from the account database, because useradd picks them.
std::expected<ThrowawayAccount, std::string> ThrowawayAccount::user(const std::string& primary_group) {
  const std::string name = fresh_account_name();
  std::vector<std::string> args = {"--no-create-home", "--shell", "/usr/sbin/nologin"};
  if (primary_group.empty()) {
    args.push_back("--user-group");
  } else {
    args.insert(args.end(), {"--gid", primary_group});
  }
  args.push_back(name);
  const std::string why = run_account_tool("/usr/sbin/useradd", args);
  if (!why.empty()) return std::unexpected(why);
  const struct passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) {
    // Nothing would own the account from here on, so it is removed before the error is returned.
    // The result of the removal is dropped in favour of the first failure.
    run_account_tool("/usr/sbin/userdel", {name});
    return std::unexpected("useradd made no user " + name);
  }
  return ThrowawayAccount(name, true, entry->pw_uid, entry->pw_gid);
}

// `members` must name existing users. With `gid` the new group may share an id that another group
// already has, which --non-unique allows.
std::expected<ThrowawayAccount, std::string> ThrowawayAccount::group(const std::vector<std::string>& members,
                                                                     std::optional<unsigned> gid) {
  const std::string name = fresh_account_name();
  std::vector<std::string> args;
  if (gid) args = {"--non-unique", "--gid", std::to_string(*gid)};
  if (!members.empty()) {
    std::string listed;
    // Joins with commas and no spaces, as --users takes its list: members "a" and "b" give "a,b".
    for (const std::string& member : members) listed += (listed.empty() ? "" : ",") + member;
    args.insert(args.end(), {"--users", listed});
  }
  args.push_back(name);
  const std::string why = run_account_tool("/usr/sbin/groupadd", args);
  if (!why.empty()) return std::unexpected(why);
  const struct group* entry = ::getgrnam(name.c_str());
  if (entry == nullptr) {
    run_account_tool("/usr/sbin/groupdel", {name});
    return std::unexpected("groupadd made no group " + name);
  }
  // The false marks a group, so the destructor runs groupdel; the uid of 0 only fills the field.
  return ThrowawayAccount(name, false, 0, entry->gr_gid);
}

ThrowawayAccount::ThrowawayAccount(ThrowawayAccount&& other) noexcept
    : name_(std::move(other.name_)), user_(other.user_), uid_(other.uid_), gid_(other.gid_) {
  // An empty name is how the destructor knows there is nothing to delete. The standard leaves a
  // moved-from string's content open, so it is cleared here; otherwise both objects might delete
  // the same account.
  other.name_.clear();
}

ThrowawayAccount::~ThrowawayAccount() {
  if (name_.empty()) return;
  // userdel takes the user's private group with it, even while a process
  // of the user's is still on its way out; groupdel takes a group even while
  // its id is a user's primary group, as a group sharing the id of that
  // user's own group may go first.
  if (user_) {
    run_account_tool("/usr/sbin/userdel", {"--force", name_});
  } else {
    run_account_tool("/usr/sbin/groupdel", {"--force", name_});
  }
}

const std::expected<ThrowawayGroups, std::string>& throwaway_groups() {
  // Members go in the reverse of their order here: the user before the
  // group that is its primary one.
  struct Made {
    // The accounts are held here only so that they last as long as the static object; callers see
    // nothing but `groups`.
    std::optional<ThrowawayAccount> own, shared, primary, user;
    std::expected<ThrowawayGroups, std::string> groups = std::unexpected(std::string());
  };
  // Made on the first call and kept until the process exits, so all callers share one set of
  // groups. A failure is kept the same way and is not tried again.
  static Made made = [] {
    Made m;
    const struct passwd* me = ::getpwuid(::geteuid());
    if (me == nullptr) {
      m.groups = std::unexpected("this process's user " + std::to_string(::geteuid()) + " has no name");
      return m;
    }
    const std::string name = me->pw_name;
    // Stores an account that was made, or its error in m.groups, and says whether to go on. The &&
    // chain below stops at the first false, so the error reported is that of the first step that
    // failed.
    auto keep = [&](std::optional<ThrowawayAccount>& into, std::expected<ThrowawayAccount, std::string> account) {
      if (!account) m.groups = std::unexpected(account.error());
      if (account) into.emplace(std::move(*account));
      return into.has_value();
    };
    // The order matters: the last call takes m.primary's name, so that group must already exist.
    // Accounts made before a failure stay in `m` and are deleted with it.
    if (keep(m.own, ThrowawayAccount::group({name})) && keep(m.shared, ThrowawayAccount::group({name, "nobody"})) &&
        keep(m.primary, ThrowawayAccount::group({name})) && keep(m.user, ThrowawayAccount::user(m.primary->name())))
      m.groups = ThrowawayGroups{m.own->gid(), m.shared->gid(), m.primary->gid()};
    return m;
  }();
  return made.groups;
}

// Maps each path below `dir`, relative to it, to a line of owner, group and mode; `dir` itself is
// not in the map. The mode is octal with its type bits, so a 0644 file of user and group 1000
// holding 5 bytes starts "1000:1000 100644 5 bytes #". Links are listed with their targets and not
// followed.
std::map<std::string, std::string> describe_tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    // An entry that vanished after the directory was read is left out of the map.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::ostringstream mode;
    mode << std::oct << st.st_mode;
    std::string what = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode.str();
    // A file's content by its size and a hash: enough to tell any change,
    // and short enough to show when trees differ.
    if (S_ISREG(st.st_mode)) {
      const std::string content = read_file(entry.path());
      // std::hash promises equal results only within one run of a program, so descriptions are to
      // be compared in the process that made them, not stored.
      what += " " + std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(content));
    }
    if (S_ISLNK(st.st_mode)) what += " -> " + std::filesystem::read_symlink(entry.path()).string();
    tree[entry.path().lexically_relative(dir).string()] = std::move(what);
  }
  return tree;
}

namespace {

std::vector<std::string> argv_strings(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out = {program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The program to start for `options`: `program` itself, or setpriv running
// it as the user the options name.
std::string run_as_user(const std::string& program, std::vector<std::string>& args, const RunOptions& options) {
  if (!options.user) return program;
  const std::string id = std::to_string(*options.user);
  // For user 1000 the arguments become --reuid=1000 --regid=1000 --clear-groups, then the program,
  // then its own arguments. The same number serves as the group id, and the caller's supplementary
  // groups are dropped. `args` is changed in place, so argv must be built after this call.
  args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", program});
  return "/usr/bin/setpriv";
}

std::vector<std::string> env_strings(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The null-terminated pointer array a spawn takes; `strings` must outlive it.
std::vector<char*> c_pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Runs a program to its end and returns its output and status. It throws when the pipes or the
// spawn fail; a program that runs and fails is reported through the status. The child gets exactly
// options.env and nothing of this process's environment.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, and out of children that other threads start
  // meanwhile; a stray copy of a write end would keep the reader from seeing the end. The dup2
  // actions below make copies at 0, 1 and 2 that do survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> run_args = args;
  const std::string run = run_as_user(program, run_args, options);
  std::vector<std::string> argv_store = argv_strings(run, run_args);
  // The pointers lead into argv_store and env_store, so neither may change or go out of scope
  // before the spawn.
  std::vector<char*> argv = c_pointers(argv_store);
  std::vector<std::string> env_store = env_strings(options.env);
  std::vector<char*> envp = c_pointers(env_store);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.watchdog) {
    // Puts the child at the head of a new process group whose id is its pid, which lets kill(-pid)
    // reach its descendants too. Without a watchdog it stays in the group of the tests and gets a
    // terminal's Ctrl-C with them.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, run.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must give up its copies of the child's ends: while it held a write end, the reads
  // below would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  // A program that cannot be executed ends here and not with status 127, as glibc's posix_spawn
  // reports a failed exec to the caller. With options.user it is setpriv that was spawned, so a
  // missing program shows in setpriv's own status instead.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("spawn failed: " + program);
  }
  std::string input = options.stdin_text.value_or("");
  size_t written = 0;
  // Closing the write end at once gives a child with empty stdin_text an immediate end of input.
  // Without stdin_text the child reads /dev/null and the pipe is unused.
  if (!options.stdin_text || input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    // A blocking write of an input larger than the pipe could hang for good: the child might
    // itself be waiting for its output to be read, which happens in this same loop.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.watchdog.value_or(std::chrono::seconds(0));
  bool out_open = true, err_open = true;
  char buf[65536];
  // Goes on until both outputs have ended and the input is delivered or given up. The child's exit
  // alone does not end it: a descendant that inherited stdout or stderr keeps the loop waiting
  // until it closes them or the watchdog strikes.
  while (out_open || err_open || in_pipe[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    // Positions in `fds` shift as streams close, so each stream's index is noted on every round;
    // -1 means it was not polled.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
    if (in_pipe[1] >= 0) { fds[n] = {in_pipe[1], POLLOUT, 0}; in_i = n++; }
    int wait_ms = -1;
    // After the kill, timed_out keeps this block from running again and wait_ms stays -1, so the
    // rest of the output is read until the pipes close.
    if (options.watchdog && !result.timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Every holder of the pipes is in the group, so they close after this.
        kill(-pid, SIGKILL);
        result.timed_out = true;
      } else {
        wait_ms = static_cast<int>(left.count());
      }
    }
    const int ready = poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wait ran out, so the next round finds no time left and kills the group.
    if (ready == 0) continue;
    auto drain = [&](int idx, int fd, bool& open, std::string& sink) {
      // A hangup may come without POLLIN, so it also leads to a read; the read then returns what
      // is left, or 0, which closes the stream. One read per round lets both outputs and the input
      // take turns.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) open = false;
    };
    drain(out_i, out_pipe[0], out_open, result.out);
    drain(err_i, err_pipe[0], err_open, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_pipe[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // Any other error means the input cannot be delivered. Counting the rest as written makes
      // the next test close the pipe, and the run goes on for its output and status.
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137. A program can
  // also exit with 137 itself, so timed_out is what tells a watchdog kill.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

// The environment every zelk run of the tests starts with.
RunOptions zelk_options(RunOptions options) {
  // The options' own entries are laid over these defaults, so a test can replace PATH or HOME.
  // HOME lies inside the test's directory, or at a path not meant to exist, which keeps the
  // settings of whoever runs the tests out of the result.
  std::map<std::string, std::string> env;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = options.cwd.empty() ? std::string("/nonexistent") : (options.cwd / ".home").string();
  for (const auto& [k, v] : options.env) env[k] = v;
  options.env = std::move(env);
  return options;
}

}  // namespace

RunResult run_zelk(const std::vector<std::string>& args, RunOptions options) {
  return run_program(ZELK_BINARY, args, zelk_options(std::move(options)));
}

// Returns while the program still runs, with its input and outputs on /dev/null. The caller has to
// stop and reap it; since it leads its own process group, a signal to the negative pid also
// reaches its children. The watchdog and stdin_text options have no effect here.
pid_t start_zelk(const std::vector<std::string>& args, RunOptions options) {
  options = zelk_options(std::move(options));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  std::vector<std::string> user_args = args;
  const std::string program = run_as_user(ZELK_BINARY, user_args, options);
  std::vector<std::string> argv_store = argv_strings(program, user_args);
  std::vector<char*> argv = c_pointers(argv_store);
  std::vector<std::string> env_store = env_strings(options.env);
  std::vector<char*> envp = c_pointers(env_store);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn failed: " ZELK_BINARY);
  return pid;
}

// Hands the script the command, the directory named after it ("x" gives tests/cli/x_eval) and the
// chosen names. The outcome is in the returned status and output, which the caller has to check.
RunResult check_eval_goldens(const std::string& command, const std::vector<std::string>& names) {
  const std::filesystem::path cli = std::filesystem::path(ZELK_SOURCE_DIR) / "tests/cli";
  std::vector<std::string> args = {cli / "check_eval_goldens.py", command, cli / (command + "_eval")};
  args.insert(args.end(), names.begin(), names.end());
  return run_program("/usr/bin/python3", args, {});
}

// Both texts go in as they are, so quotes, backslashes and control characters in them must already
// be escaped for JSON.
std::string error_document(const std::string& code, const std::string& message) {
  return "{\n  \"status\": \"error\",\n  \"code\": \"" + code + "\",\n  \"message\": \"" + message + "\"\n}\n";
}

// The timeout holds for each wait, not for the whole call, so a writer that keeps sending can
// stretch it. On a timeout, the end of the stream or an error it returns what has come so far; the
// caller checks for the marker. Text after the marker may be included.
std::string read_until(int fd, const std::string& marker, std::chrono::milliseconds timeout) {
  std::string seen;
  pollfd p{fd, POLLIN, 0};
  // The whole text is searched again after each read, so a marker split over two reads is found.
  while (seen.find(marker) == std::string::npos && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

int listen_on_unix_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave at least one byte for its terminating zero, which the zero-filled address
  // supplies. On Linux sun_path has 108 bytes, so 107 is the longest path.
  if (path.native().size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::string first_pending_message(int listener) {
  // On a nonblocking listener, as listen_on_unix_socket makes, this returns at once when no
  // connection waits. The accepted socket does not inherit that mode on Linux, so the recv below
  // waits until the peer sends or closes.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return "nothing";
  char text[8] = {};
  const ssize_t n = ::recv(accepted, text, sizeof text - 1, 0);
  ::close(accepted);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// The port is left at 0, so the kernel picks a free one at the bind, and getsockname then reads it
// back. On success the caller owns the descriptor.
ListeningLoopbackSocket listen_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  return {fd, ntohs(address.sin_port)};
}

int connect_to_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Returns all that came before the peer closed, or nothing if that did not happen in time. Unlike
// in read_until, one deadline covers the whole call. A read error, such as a reset connection,
// counts as closed.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds timeout) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A negative wait would make poll block without limit, so a passed deadline becomes 0, which
    // still picks up what is already there.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return seen;
    seen.append(buffer, static_cast<size_t>(n));
  }
}

// MSG_PEEK leaves the byte for the next reader, and MSG_DONTWAIT turns an idle connection into
// EAGAIN, which counts as open. A result of 0 means the peer has closed. Unread bytes also count
// as open, even if the peer closed after sending them.
bool still_open(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The number starts after the six characters of "VmRSS:"; stol skips the blanks before it and
    // stops at the unit, so "VmRSS:   1234 kB" gives 1234. A process that has ended has no such
    // line and gives -1.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

namespace {

// One row of the system's table of IPv4 TCP sockets.
struct TcpRow {
  int local_port = 0;
  int remote_port = 0;
  std::string state;   // two hexadecimal digits: "01" established
  std::string queues;  // "send:receive", hexadecimal
};

std::vector<TcpRow> tcp_rows() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column headings.
  std::getline(table, line);
  const auto port_of = [](const std::string& address) {
    // Addresses read as hexadecimal "address:port", so "0100007F:1F90" is port 8080.
    return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
  };
  std::vector<TcpRow> rows;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    TcpRow row;
    fields >> slot >> local >> remote >> row.state >> row.queues;
    row.local_port = port_of(local);
    row.remote_port = port_of(remote);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Counts bytes on their way to `port` that its owner has not read. A connection within this
// machine has a row for each end: the port's own row gives its receive queue, and the peer's row
// gives the send queue still to be acknowledged. With queues "00000000:00000010" on the port's own
// row, 16 bytes are added.
long unread_tcp_bytes_on_port(int port) {
  long unread = 0;
  for (const TcpRow& row : tcp_rows()) {
    if (row.state != "01") continue;  // established
    const long sent = std::stol(row.queues.substr(0, row.queues.find(':')), nullptr, 16);
    const long received = std::stol(row.queues.substr(row.queues.find(':') + 1), nullptr, 16);
    if (row.local_port == port) unread += received;
    if (row.remote_port == port) unread += sent;
  }
  return unread;
}

// A connection counts as there while either end has a row in any state, TIME_WAIT included, so
// closing alone may not be enough. The table is read at least once, even with a timeout of 0.
bool tcp_connection_gone_within(int client_port, int server_port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const auto of_connection = [&](const TcpRow& row) {
    return (row.local_port == client_port && row.remote_port == server_port) ||
           (row.local_port == server_port && row.remote_port == client_port);
  };
  while (true) {
    const std::vector<TcpRow> rows = tcp_rows();
    if (std::none_of(rows.begin(), rows.end(), of_connection)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

long tcp_data_segments_received(int fd) {
  // The system's own record of the connection: the C library's copy of it
  // stops short of the segment counts.
  tcp_info info{};
  socklen_t length = sizeof info;
  // The kernel sets `length` to the bytes it filled in. An older one may stop before this field,
  // which would then read as a plausible 0 from the initialiser; -1 tells the two apart.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
    return -1;
  }
  return info.tcpi_data_segs_in;
}

std::string without_position(const std::string& message) {
  std::smatch m;
  if (!std::regex_match(message, m, std::regex("(.*) at line [0-9]+ column [0-9]+"))) return "no position: " + message;
  return m[1];
}

// Splits off the size, which may vary, from the wording, which should not: "graph state of 120
// bytes exceeds the 100-byte limit" gives 120 and the text with "N" in place of 120. The limit
// stays in the text. A message of another form gives nothing.
std::optional<SizedRefusal> graph_state_refusal(const std::string& message) {
  std::smatch m;
  if (!std::regex_match(message, m, std::regex("(.*graph state of )([0-9]+)( bytes exceeds the [0-9]+-byte limit)"))) {
    return std::nullopt;
  }
  return SizedRefusal{m.str(1) + "N" + m.str(3), std::stoull(m.str(2))};
}

RunResult make_git_checkout(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  // Git gets PATH alone; with no HOME it finds no personal configuration that could change the new
  // repository.
  return run_program("/usr/bin/git", {"init", "-q", root.string()}, {.env = {{"PATH", "/usr/bin:/bin"}}});
}

// `program` holds the raw bytes of an array of sock_filter, 8 bytes each, so 40 bytes make 5
// instructions. The filter binds the calling thread and what it starts later, and cannot be taken
// off again, so this belongs in a process made for the purpose.
bool load_seccomp_filter(const std::string& program) {
  sock_fprog filter{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(const_cast<char*>(program.data()))};
  // The kernel accepts a filter from an unprivileged process only once no_new_privs is set, hence
  // this order.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

bool process_runs(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces and parentheses, so the last
  // ")" ends it: in "123 (a) b) S 1" the state is the "S" two characters on. Zombies (Z) and dead
  // processes (X) do not count as running.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Finds processes by a "NAME=value" entry they were started with, which children inherit, so it
// also finds descendants that left their process group. Processes whose environment this user may
// not read are passed over.
std::vector<pid_t> processes_with_environment(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A zombie's environment reads empty, so it never counts.
    const std::string environment = read_file(dir.path() / "environ");
    size_t start = 0;
    while (start < environment.size()) {
      size_t end = environment.find('\0', start);
      if (end == std::string::npos) end = environment.size();
      // The entry must match in full: "A=1" does not find "A=12".
      if (environment.compare(start, end - start, entry) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

// Waits for such processes to end and returns those still there at the deadline; an empty result
// means all of them went. It does not signal them.
std::vector<pid_t> processes_with_environment_after(const std::string& entry, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<pid_t> left = processes_with_environment(entry);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    ::usleep(10000);
    left = processes_with_environment(entry);
  }
  return left;
}

// A stack larger than any address space: the stack of a new thread cannot be mapped.
constexpr size_t kUnmappableStack = size_t{1} << 60;

// Changes the default attributes of the whole process, which std::thread uses, so threads started
// anywhere in it fail while this object lives. Threads already running are not affected.
ThreadShortage::ThreadShortage() {
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &saved_stack_size_);
    ::pthread_attr_setstacksize(&attributes, kUnmappableStack);
    ::pthread_setattr_default_np(&attributes);
    ::pthread_attr_destroy(&attributes);
  }
  try {
    // Tries a thread to see whether the shortage really took hold: in_force_ is set only if
    // creating it threw. A thread that did start is joined, as destroying a joinable one would end
    // the process.
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    in_force_ = true;
  }
}

ThreadShortage::~ThreadShortage() {
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0) return;
  ::pthread_attr_setstacksize(&attributes, saved_stack_size_);
  ::pthread_setattr_default_np(&attributes);
  ::pthread_attr_destroy(&attributes);
}

// The count separates marks within a process and the pid those of processes running together; the
// random part covers a pid that is used again later.
std::string unique_mark() {
  static std::atomic<unsigned> count{0};
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(count++) + "-" + std::to_string(rd());
}

// Three messages, one per line: the handshake, the notification that ends it, which has no id and
// so gets no answer, and the call, whose answer carries id 2. `arguments` must be the text of a
// JSON object, and `tool` goes in unescaped.
std::string mcp_stdio_call(const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":"test","version":"1"}}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" +
         tool + R"(","arguments":)" + arguments + "}}\n";
}

std::expected<std::filesystem::path, std::string> test_corpus(const std::string& suite) {
  const std::filesystem::path peers = std::filesystem::path(ZELK_SOURCE_DIR) / "tests/peers";
  const std::filesystem::path node = peers / "node_modules/.bin/node";
  // Checked on every call and not remembered, unlike the outcome of writing the corpus out.
  if (!std::filesystem::exists(peers / "node_modules" / suite / "package.json") || !std::filesystem::exists(node)) {
    return std::unexpected("the test corpus " + suite + " is not installed in " + (peers / "node_modules").string() +
                           ": run scripts/bootstrap, which installs it with the test peers");
  }
  // Lives until the process exits, and the directories returned from here go with it.
  static TempDir written;
  static std::map<std::string, std::string> failures;  // by suite; empty once written out
  const std::filesystem::path dir = written.path() / suite;
  // Each suite is written out at most once per process. A failure is stored as well, so later
  // calls return the same message without running the script for up to another two minutes.
  if (!failures.contains(suite)) {
    RunResult r = run_program(node.string(), {(peers / "corpora.mjs").string(), suite, dir.string()},
                              {.watchdog = std::chrono::seconds(120)});
    failures[suite] = r.status == 0 ? "" : "writing out the test corpus " + suite + " failed: " + r.err;
  }
  if (!failures[suite].empty()) return std::unexpected(failures[suite]);
  return dir;
}

namespace {

// The parsing suite's cases whose input is not UTF-8 (Latin-1, UTF-16, stray,
// truncated and overlong sequences, encoded surrogates). json-test-suite
// holds them with U+FFFD in place of their bytes, which would test the
// reader on other texts under these names.
const std::set<std::string, std::less<>> kJsonCasesNotUtf8 = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_UTF-8_invalid_sequence.json",
    "i_string_UTF8_surrogate_U+D800.json",
    "i_string_invalid_utf-8.json",
    "i_string_iso_latin_1.json",
    "i_string_lone_utf8_continuation_byte.json",
    "i_string_not_in_unicode_range.json",
    "i_string_overlong_sequence_2_bytes.json",
    "i_string_overlong_sequence_6_bytes.json",
    "i_string_overlong_sequence_6_bytes_null.json",
    "i_string_truncated-utf-8.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "n_array_a_invalid_utf8.json",
    "n_array_invalid_utf8.json",
    "n_number_invalid-utf-8-in-bigger-int.json",
    "n_number_invalid-utf-8-in-exponent.json",
    "n_number_invalid-utf-8-in-int.json",
    "n_number_real_with_invalid_utf8_after_e.json",
    "n_object_lone_continuation_byte_in_key_and_trailing_comma.json",
    "n_string_invalid-utf-8-in-escape.json",
    "n_string_invalid_utf8_after_escape.json",
    "n_structure_incomplete_UTF8_BOM.json",
    "n_structure_lone-invalid-utf-8.json",
    "n_structure_single_eacute.json",
};

}  // namespace

// Returns the cases whose text is usable, or an error if the suite and the list above disagree.
// The set of left-out cases has to match exactly, so a change in the suite shows up as a failure
// and not as cases silently lost or wrongly tested.
std::expected<std::vector<JsonCorpusCase>, std::string> json_parsing_corpus() {
  auto suite = test_corpus("json-test-suite");
  if (!suite) return std::unexpected(suite.error());
  std::vector<JsonCorpusCase> cases;
  std::set<std::string, std::less<>> replaced;
  for (const auto& entry : std::filesystem::directory_iterator(*suite / "test_parsing")) {
    JsonCorpusCase c{entry.path().filename().string(), read_file(entry.path())};
    // No case of the suite holds U+FFFD itself.
    if (c.text.find("\xef\xbf\xbd") != std::string::npos) {
      replaced.insert(c.name);
      continue;
    }
    cases.push_back(std::move(c));
  }
  if (replaced != kJsonCasesNotUtf8) {
    // Names both kinds of difference: files that hold U+FFFD but are not listed, and listed files
    // that hold none or are no longer there.
    std::string names;
    for (const auto& name : replaced) {
      if (!kJsonCasesNotUtf8.contains(name)) names += " " + name + " (holds U+FFFD)";
    }
    for (const auto& name : kJsonCasesNotUtf8) {
      if (!replaced.contains(name)) names += " " + name + " (holds no U+FFFD)";
    }
    return std::unexpected("json-test-suite does not hold U+FFFD exactly in the cases whose input is not UTF-8:" + names);
  }
  // Directory order is unspecified; sorting by name gives every run the same sequence.
  std::ranges::sort(cases, {}, &JsonCorpusCase::name);
  return cases;
}

}  // namespace zelk::testing
