// What the end-to-end tests of skill runs share: a throwaway signing key
// made by openssl with the settings that hand it to zelk, JSON reading
// helpers, the listing of a receipt store, runs of zelk by another user (in
// a store of theirs), and a test directory that holds skill packages and
// runs zelk there.
#pragma once

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_support.h"
#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk {
namespace base {
// Failing comparisons show the compact text of the values.
inline void PrintTo(const JsonValue& value, std::ostream* os) {
  *os << to_compact_json(value).value_or("<unprintable>");
}
}  // namespace base

// A throwaway Ed25519 key made by openssl, with the settings that hand it to
// zelk for signing and for verifying.
struct SigningKey {
  std::filesystem::path public_pem;
  std::string seed_base64;        // standard alphabet, padded
  std::string public_key_base64;  // standard alphabet, padded
};

inline const SigningKey& signing_key() {
  static const SigningKey key = [] {
    static testing::TempDir dir;
    SigningKey k;
    const std::filesystem::path pem = dir.path() / "key.pem";
    k.public_pem = dir.path() / "pub.pem";
    const testing::RunOptions quiet;
    auto openssl = [&](std::vector<std::string> args) { return testing::run_program("/usr/bin/openssl", args, quiet); };
    EXPECT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", pem.string()}).status, 0);
    EXPECT_EQ(openssl({"pkey", "-in", pem.string(), "-pubout", "-out", k.public_pem.string()}).status, 0);
    // The DER forms end in the 32 raw bytes of the seed and of the public key.
    const std::string private_der = openssl({"pkey", "-in", pem.string(), "-outform", "DER"}).out;
    const std::string public_der = openssl({"pkey", "-in", pem.string(), "-pubout", "-outform", "DER"}).out;
    EXPECT_GE(private_der.size(), 32u);
    EXPECT_GE(public_der.size(), 32u);
    k.seed_base64 = base::base64_encode(private_der.substr(private_der.size() - 32));
    k.public_key_base64 = base::base64_encode(public_der.substr(public_der.size() - 32));
    return k;
  }();
  return key;
}

inline std::map<std::string, std::string> signing_env() {
  return {{"ZELK_RECEIPT_SIGN_KID", "test-key"},
          {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", signing_key().seed_base64},
          {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}};
}

inline std::map<std::string, std::string> verify_env() {
  return {{"ZELK_RECEIPT_VERIFY_KID", "test-key"},
          {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", signing_key().public_key_base64}};
}

// `root` opened to other users to read and pass through, so that the
// other user of a test reaches the stores below it.
inline void open_to_other_users(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec, fs::perm_options::add);
}

// `dir` and everything below it (links themselves, never what they point
// at) given to user and group 65534 (nobody).
inline void give_to_nobody(const std::filesystem::path& dir) {
  if (auto refused = testing::give_tree_to(dir, 65534)) FAIL() << "cannot give " << *refused << " to user 65534";
}

// User and group 65534 (nobody).
inline constexpr unsigned kNobody = 65534;

// `dir` itself and every entry below it (links not followed) are user
// 65534's, group 65534.
inline void expect_all_of_nobody(const std::filesystem::path& dir) {
  std::vector<std::string> others;
  for (const auto& [name, what] : testing::describe_tree(dir))
    if (!what.starts_with("65534:65534 ")) others.push_back(name + " " + what);
  EXPECT_EQ(others, std::vector<std::string>{}) << dir;
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_EQ(st.st_uid, kNobody) << dir;
  EXPECT_EQ(st.st_gid, kNobody) << dir;
}

// User 65534 removes `dir` with everything in it.
inline void expect_the_owner_removes(const std::filesystem::path& dir) {
  testing::RunOptions o{dir.parent_path(), {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::chrono::seconds(60)};
  o.user = kNobody;
  testing::RunResult removed = testing::run_program("/bin/rm", {"-rf", dir.string()}, o);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir))) << dir;
}

// How many runs a race of a test's gets: the number in the environment
// variable `name`, else `otherwise`.
inline int race_runs_from(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : otherwise;
}

// A program run by user 65534 (nobody) in the background while this is
// held, a race partner of a test's: it ends with the test however the test
// ends, and is killed when this goes.
class NobodysProcess {
 public:
  // `args`: the program's absolute path, then its arguments.
  explicit NobodysProcess(std::vector<std::string> args) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(127);
      // Ends with the test, however the test ends (set after the change of
      // user, which clears it).
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  NobodysProcess(const NobodysProcess&) = delete;
  NobodysProcess& operator=(const NobodysProcess&) = delete;
  ~NobodysProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Asks it to end (SIGTERM) and waits up to five seconds; true when it ran
  // until now and ended with status 0.
  bool stop() {
    int status = 0;
    const bool running = pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    if (running) ::kill(pid_, SIGTERM);
    for (int i = 0; running && i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
    if (running && ::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return false;
    }
    if (running) pid_ = -1;
    return running && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// `args` of zelk run in `cwd` by user 65534 (nobody), with `env` and a
// home of that user's.
inline testing::RunResult run_zelk_as_nobody(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                             std::map<std::string, std::string> env,
                                             const std::filesystem::path& home) {
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = home.string();
  testing::RunOptions options{cwd, env, std::nullopt, std::chrono::seconds(120)};
  options.user = kNobody;
  return testing::run_program(ZELK_BINARY, args, options);
}

// `args` run by the user `account` (with its own group and no other), in
// `cwd` with `env` alone, within `watchdog`.
inline testing::RunResult run_as_account(const testing::ThrowawayAccount& account, std::vector<std::string> args,
                                         const std::filesystem::path& cwd, std::map<std::string, std::string> env,
                                         std::chrono::seconds watchdog = std::chrono::seconds(300)) {
  args.insert(args.begin(), {"--reuid=" + std::to_string(account.uid()), "--regid=" + std::to_string(account.gid()),
                             "--clear-groups"});
  return testing::run_program("/usr/bin/setpriv", args, {cwd, std::move(env), std::nullopt, watchdog});
}

// Who runs zelk in a test that runs once as the suite's own user and, when
// the suite runs as root, once more as user 65534 (nobody), in directories
// handed to that user: what works for root has to work for an ordinary
// user, whose sandbox bubblewrap sets up in a user namespace of its own.
enum class Who { kSuiteUser, kNobody };

inline const auto kEveryUser = ::testing::Values(Who::kSuiteUser, Who::kNobody);
inline std::string who_name(const ::testing::TestParamInfo<Who>& info) {
  return info.param == Who::kNobody ? "Nobody" : "SuiteUser";
}

// The uid `who` runs as.
inline unsigned uid_of(Who who) { return who == Who::kNobody ? kNobody : ::geteuid(); }

// Why the suite cannot run zelk as `who` here, or "" when it can: another
// user takes root to switch to, and a system where bubblewrap sets up no
// sandbox for that user (no user namespaces for it) has no road to test.
inline std::string why_who_cannot_run(Who who) {
  if (who != Who::kNobody) return {};
  if (::geteuid() != 0) return "running as user 65534 takes root, and the suite runs as uid " + std::to_string(::geteuid());
  static const std::string no_sandbox = [] {
    testing::RunOptions options{"/", {}, std::nullopt, std::chrono::seconds(60)};
    options.user = kNobody;
    const testing::RunResult r = testing::run_program(
        "/usr/bin/bwrap", {"--unshare-all", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "true"}, options);
    return r.status == 0 ? std::string() : "bubblewrap sets up no sandbox for user 65534 here: " + r.err;
  }();
  return no_sandbox;
}

// `path` (a file the run made) belongs to the user `who` runs as: proof
// that the row ran as that user.
inline void expect_made_by(Who who, const std::filesystem::path& path) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, uid_of(who)) << path;
}

// The tests of `Base` (which runs zelk as its member `who_`) once for each
// user of kEveryUser; a user the suite cannot run as is skipped, saying why.
template <class Base>
class ByUser : public Base, public ::testing::WithParamInterface<Who> {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (const std::string why = why_who_cannot_run(GetParam()); !why.empty()) GTEST_SKIP() << why;
    this->who_ = GetParam();
  }
};

// Every file and directory below `store` (links not followed) is user
// 65534's, group 65534, with the modes that user's own store writes give:
// 600 for a file, 700 for the directories `private_dirs` names (relative to
// the store), the store directory's own for any other directory.
inline void expect_every_store_file_of_nobody(const std::filesystem::path& store,
                                              const std::set<std::filesystem::path>& private_dirs = {}) {
  struct stat made {};
  ASSERT_EQ(::stat(store.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, 65534u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    const bool private_dir = private_dirs.contains(entry.path().lexically_relative(store));
    EXPECT_EQ(st.st_mode, !S_ISDIR(st.st_mode) ? S_IFREG | 0600 : private_dir ? S_IFDIR | 0700 : made.st_mode);
  }
}

namespace fs = std::filesystem;
using base::JsonValue;
using testing::parse_json;
using testing::read_file;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

inline const base::JsonValue& at(const base::JsonValue& v, std::string_view key) {
  static const base::JsonValue null;
  const base::JsonValue* m = v.find(key);
  return m != nullptr ? *m : null;
}

// Checks the receipt's signature over its digest text with openssl and the
// public key alone; `scratch` receives the two files openssl reads.
inline void expect_openssl_verifies(const base::JsonValue& receipt, const std::filesystem::path& scratch) {
  const std::string signature = at(at(receipt, "signature"), "value").as_string();
  ASSERT_TRUE(signature.starts_with("base64:")) << signature;
  auto raw = base::decode_base64_lenient(signature.substr(7));
  ASSERT_TRUE(raw.has_value());
  testing::write_file(scratch / "digest.txt", at(receipt, "digest").as_string());
  testing::write_file(scratch / "sig.bin", *raw);
  testing::RunResult checked = testing::run_program(
      "/usr/bin/openssl",
      {"pkeyutl", "-verify", "-pubin", "-inkey", signing_key().public_pem.string(), "-rawin", "-in",
       (scratch / "digest.txt").string(), "-sigfile", (scratch / "sig.bin").string()},
      {});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

inline std::vector<std::filesystem::path> stored_receipts(const std::filesystem::path& store) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(store, ec)) {
    if (entry.path().filename().string().starts_with("sha256:")) files.push_back(entry.path());
  }
  return files;
}

// A store write that waited its whole turn for the index lock, which on a
// busy machine is a wait and not a fault, stores its receipt all the same,
// says so in this warning and leaves the index to the next store. Whether
// `err` holds nothing but such warnings.
inline bool only_index_lock_waits(std::string_view err) {
  const std::string wait =
      "warning: receipt store index is stale: index.json.lock stayed locked by another store write for 5000 ms\n";
  while (err.starts_with(wait)) err.remove_prefix(wait.size());
  return err.empty();
}

// A tool's manifest named `ref` that prints "real", confined.
inline std::string real_manifest(const std::string& ref) {
  return R"({"name":")" + ref +
         R"(","source":{"type":"cli-tool","command":"/bin/echo","args":["real"],"sandbox":{"profile":"readonly"}}})";
}

// The receipt id a run printed as text ("receipt_id: <id>"), or "".
inline std::string printed_receipt_id(const std::string& out) {
  const std::string label = "\nreceipt_id: ";
  const size_t at = out.find(label);
  if (at == std::string::npos) return {};
  const size_t begin = at + label.size();
  return out.substr(begin, out.find('\n', begin) - begin);
}

// The index (`indexed`, in its order) lists every stored receipt once, in
// order, and nothing else; it may lack only receipts in `late`, whose runs
// warned that the index could not follow. `stored` is sorted.
inline void expect_index_lists_the_store(const std::vector<std::string>& indexed,
                                         const std::vector<std::string>& stored, const std::set<std::string>& late) {
  std::vector<std::string> expected;
  for (const std::string& name : stored) {
    if (!late.contains(name) || std::ranges::find(indexed, name) != indexed.end()) expected.push_back(name);
  }
  EXPECT_EQ(indexed, expected);
}

// A test directory for skill runs: skill packages written into it, and the
// built zelk run there (signing by default) with a two-minute bound.
class SkillRunTest : public ::testing::Test {
 protected:
  // The package `dir`: SKILL.md named after the directory with
  // `description`, and X.yaml "skill: <name>" followed by `profile`.
  static void write_skill_package(const fs::path& dir, const std::string& description, const std::string& profile) {
    const std::string name = dir.filename().string();
    write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\n");
    write_file(dir / "X.yaml", "skill: " + name + "\n" + profile);
  }

  RunResult zelk(std::vector<std::string> args, std::map<std::string, std::string> env = signing_env()) const {
    return testing::run_zelk(args, by_who({tmp_.path(), std::move(env), std::nullopt, std::chrono::seconds(120)}));
  }

  // `args` run in `cwd` as zelk() runs them in the test directory.
  RunResult zelk_in(const fs::path& cwd, const std::vector<std::string>& args) const {
    return testing::run_zelk(args, by_who({cwd, signing_env(), std::nullopt, std::chrono::seconds(120)}));
  }

  // `options` for a run by `who_`: as nobody, with everything below the
  // test directory handed to that user first.
  testing::RunOptions by_who(testing::RunOptions options) const {
    if (who_ == Who::kNobody) {
      give_to_nobody(tmp_.path());
      options.user = kNobody;
    }
    return options;
  }

  // Runs with --json, expects `expected_status` and reads the document.
  JsonValue run_json(std::vector<std::string> args, int expected_status,
                     std::map<std::string, std::string> env = signing_env()) const {
    args.push_back("--json");
    RunResult r = zelk(args, std::move(env));
    EXPECT_EQ(r.status, expected_status) << r.err << r.out;
    return parse_json(r.out);
  }

  fs::path store() const { return tmp_.path() / ".zelk/receipts"; }

  // The path of answers.json in the test directory, holding `json`.
  std::string answers(const std::string& json) const {
    const fs::path path = tmp_.path() / "answers.json";
    write_file(path, json);
    return path.string();
  }

  // `zelk verify` over the whole store.
  void expect_store_verifies() const {
    RunResult verified = zelk({"verify"}, verify_env());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_THAT(verified.out, ::testing::HasSubstr("verification: ok\n"));
  }

  TempDir tmp_;
  // Who runs zelk (ByUser sets it).
  Who who_ = Who::kSuiteUser;
};

}  // namespace zelk
