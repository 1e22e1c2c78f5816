// An ordinary user (an account with a private group of its own, as a login
// gets) runs zelk in a user namespace that does not map the host's root,
// where everything of root's shows the overflow owner: under `unshare -r`
// (a rootless container is the same), under `bwrap --unshare-user` (zelk
// itself run inside a sandbox), with the home, the project and the receipt
// store each reached through a link of the host's root, and with TMPDIR a
// directory of the user's own. Every road a new user takes works there as
// it does outside, and sandboxed commands are still confined.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// Run by /bin/sh as the user in $P, the project, with zelk $Z and the
// receipt store $R: each command's exit status, and what shows it did what
// it does (a sandboxed command tries to write beside its skill, outside its
// grant).
constexpr const char* kNewUsersWalk = R"SH(cd "$P" || exit 99
step() { echo "$1: $2"; }
out() { python3 -c 'import json,sys; print(json.load(sys.stdin)["execution"]["stdout"], end="")'; }
mkdir -p ro rw/out plain ship served dev/tools/fixture/cat/fixtures hello
printf -- '---\nname: ro\ndescription: r\n---\n' > ro/SKILL.md
cat > ro/X.yaml <<'EOF'
skill: ro
runners:
  main:
    type: cli-tool
    command: sh
    args: [-c, 'echo in > "$TMPDIR/t" && cat "$TMPDIR/t" && touch outside 2>&1 | sed "s/.*: //"']
    sandbox: {profile: readonly}
EOF
printf -- '---\nname: rw\ndescription: w\n---\n' > rw/SKILL.md
cat > rw/X.yaml <<'EOF'
skill: rw
runners:
  main:
    type: cli-tool
    command: sh
    args: [-c, 'echo granted > out/g && cat out/g && touch outside 2>&1 | sed "s/.*: //"']
    sandbox: {profile: workspace-write, writable_paths: [out]}
EOF
printf -- '---\nname: plain\ndescription: p\n---\n' > plain/SKILL.md
cat > plain/X.yaml <<'EOF'
skill: plain
runners:
  main: {type: cli-tool, command: sh, args: [-c, 'echo unconfined; if [ -n "$ZELK_INPUTS_PATH" ]; then wc -c < "$ZELK_INPUTS_PATH"; fi']}
EOF
printf -- '---\nname: ship\ndescription: s\n---\n' > ship/SKILL.md
cat > ship/X.yaml <<'EOF'
skill: ship
runners:
  main:
    type: graph
    graph:
      name: ship
      steps:
        - {id: ask, run: {type: approval}, inputs: {gate_id: release, reason: ship it}}
        - {id: publish, run: {type: cli-tool, command: sh, args: [-c, 'echo published']}}
EOF
echo '{"release": true}' > answers.json
cat > served/SKILL.md <<'EOF'
---
name: served
description: served
source: {type: cli-tool, command: /bin/sh, args: [-c, 'echo served > "$TMPDIR/t" && cat "$TMPDIR/t" && touch outside 2>&1 | sed "s/.*: //"'], sandbox: {profile: readonly}}
---
EOF
echo 'skill: served' > served/X.yaml
printf 'name: fx\nkind: skill\ntarget: ro\n' > fx.yaml
echo '{"name": "fixture.cat", "source": {"type": "cli-tool", "command": "sh", "args": ["-c", "cat README.md"]}}' > dev/tools/fixture/cat/manifest.json
printf 'name: cat\ntarget: {kind: tool, ref: fixture.cat}\nworkspace:\n  files: {README.md: hello}\nexpect: {status: success, output: {exact: hello}}\n' > dev/tools/fixture/cat/fixtures/cat.yaml
printf -- '---\nname: hello\ndescription: h\n---\n' > hello/SKILL.md
cat > hello/X.yaml <<'EOF'
skill: hello
runners:
  main:
    type: graph
    graph:
      name: hello
      steps:
        - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo hello']}}
harness:
  cases:
    - {name: c, expect: {status: sealed}}
EOF

"$Z" skill ro --receipt-dir "$R" --json > o.json; step readonly $?; out < o.json
"$Z" skill rw --receipt-dir "$R" --json > o.json; step granted $?; out < o.json
"$Z" skill plain --receipt-dir "$R" --json > o.json; step unconfined $?; out < o.json
"$Z" skill plain --receipt-dir "$R" --input big="$(head -c 60000 /dev/zero | tr '\0' x)" --json > o.json; step "60 kB input" $?; out < o.json
"$Z" skill ship --receipt-dir "$R" > o.txt; step approval $?; grep '^status' o.txt
"$Z" skill ship --receipt-dir "$R" --run-id run_main_44136fa355b3 --answers answers.json > o.txt; step continued $?; grep '^status' o.txt
"$Z" harness fx.yaml > o.json; step harness $?; python3 -c 'import json,sys; print(json.load(sys.stdin)["seal"]["summary"])' < o.json
(cd dev && export ZELK_CWD="$P/dev" && "$Z" tool build --all > /dev/null && "$Z" dev) > o.txt 2>&1; step dev $?; sed 's/  [0-9]*ms$//' o.txt
sign() {
  python3 - "$1" > manifest.txt <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
print("zelk.registry.signed_manifest.v1")
for k in ("skill_id", "version", "digest", "profile_digest", "package_digest"):
    print(k + "=" + r.get(k, ""))
print("signer_id=store-operator")
print("key_id=store-key")
EOF
  openssl pkeyutl -sign -rawin -inkey registry-key.pem -in manifest.txt -out manifest.sig
  python3 - "$1" "base64:$(basenc --base64url -w0 manifest.sig | tr -d =)" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
m = {"schema": "zelk.registry.signed_manifest.v1"}
for k in ("skill_id", "version", "digest", "profile_digest", "package_digest"):
    if k in r: m[k] = r[k]
m["signer"] = {"id": "store-operator", "key_id": "store-key"}
m["signature"] = {"alg": "ed25519", "value": sys.argv[2]}
r["signed_manifest"] = m
json.dump(r, open(sys.argv[1], "w"), indent=2)
EOF
}
openssl genpkey -algorithm ed25519 -out registry-key.pem
export ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID=store-key ZELK_REGISTRY_MANIFEST_TRUST_OWNER=local
export ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64="$(openssl pkey -in registry-key.pem -pubout -outform DER | tail -c 32 | base64 -w0)"
"$Z" registry publish hello --registry-dir store --version 0.1.0 > o.txt 2>&1; step publish $?; grep 'registry publish' o.txt
for mask in 022 002; do
  v=0.1.$mask
  umask $mask
  "$Z" registry publish hello --registry-dir store --version $v > o.txt 2>&1 && sign store/local/hello/$v.json
  "$Z" add local/hello@$v --registry store > o.txt 2>&1; step "add at umask $mask" $?; grep -E '^ *status ' o.txt
  ZELK_REGISTRY_DIR="$PWD/store" "$Z" skill local/hello@$v --receipt-dir "$R" > o.txt 2>&1; step "run by reference at umask $mask" $?; grep -E '^(status|summary):' o.txt
done
umask 022
"$Z" init -g > o.txt 2>&1; step "init -g" $?
"$Z" config set agent.model m1 > o.txt 2>&1; step "config set" $?; "$Z" config get agent.model
"$Z" export claude ./ro > o.txt 2>&1; step export $?; ls "$HOME/.claude/skills"
"$Z" history --receipt-dir "$R" > o.txt 2>&1; step history $?; grep '  history  ' o.txt; grep -c '  verified  ' o.txt
"$Z" verify --receipt-dir "$R" > o.txt 2>&1; step verify $?; tail -1 o.txt
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"sh","version":"1"}}}' '{"jsonrpc":"2.0","method":"notifications/initialized"}' '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"served","arguments":{}}}' | "$Z" mcp serve ./served --receipt-dir "$R" > o.txt 2> e.txt; step "mcp serve" $?
python3 -c '
import json
for m in map(json.loads, open("o.txt")):
    if m.get("id") == 2: print("isError:", m["result"]["isError"]); print(m["result"]["content"][0]["text"], end="")'
)SH";

// What the walk prints wherever zelk works.
constexpr const char* kWalked = R"(readonly: 0
in
Read-only file system
granted: 0
granted
Read-only file system
unconfined: 0
unconfined
60 kB input: 0
unconfined
60010
approval: 2
status: needs_agent
continued: 0
status: sealed
harness: 0
step main completed
dev: 0

  ✓  dev  1 fixture(s)
  ✓  deterministic  cat
publish: 0
  registry publish  success
add at umask 022: 0
  status           installed
run by reference at umask 022: 0
status: sealed
summary: graph hello completed
add at umask 002: 0
  status           installed
run by reference at umask 002: 0
status: sealed
summary: graph hello completed
init -g: 0
config set: 0

  ✓  config  success
  agent.model  m1
export: 0
ro
history: 0
  history  11 receipt(s)
11
verify: 0
verification: ok
mcp serve: 0
isError: False
served
Read-only file system
)";

// The namespaces zelk runs in, each a program that runs the rest of its
// command line there.
const std::vector<std::string> kUnshare = {"/usr/bin/unshare", "-r"};
// The whole of / is bound onto itself, devices included, so a path of the host names the same file
// inside and the walk can be given the same paths under either wrapper. Whatever is appended after
// the last "/" is the program to run, which is why both vectors can be used as plain prefixes.
const std::vector<std::string> kBubblewrap = {"/usr/bin/bwrap", "--unshare-user", "--dev-bind", "/", "/"};

// One script is played once in each setting and its whole output is held against one expected
// text, so a road that behaves differently in a single setting shows up as a differing line. The
// checks that the machine can play it at all come first, and each of them skips, which returns
// from the test, so the settings below may count on root, on the account and on both wrappers.
TEST(UserNamespaces, EveryRoadOfANewUserWorksWhereTheHostsRootIsUnmapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an ordinary user takes root, and the suite runs as uid " << ::geteuid();
  if (::access(kBubblewrap[0].c_str(), X_OK) != 0) GTEST_SKIP() << kBubblewrap[0] << " is not installed";
  // Declared before the temporary directory and so destroyed after it: the tree that holds this
  // account's files goes while the account object still exists.
  auto user = testing::ThrowawayAccount::user();
  if (!user) GTEST_SKIP() << "no ordinary user could be made: " << user.error();
  // Having the programs installed is not enough, since a kernel may refuse user namespaces to
  // ordinary users. Each wrapper is therefore tried as the account itself with /bin/true, for
  // example `/usr/bin/unshare -r /bin/true`. Without this, such a refusal would look like a
  // failure of zelk in the walk.
  for (const auto& wrapper : {kUnshare, kBubblewrap}) {
    std::vector<std::string> probe = wrapper;
    probe.push_back("/bin/true");
    const RunResult ran = run_as_account(*user, probe, "/", {{"PATH", "/usr/bin:/bin"}});
    if (ran.status != 0) GTEST_SKIP() << "an ordinary user gets no user namespace from " << wrapper[0] << ": " << ran.err;
  }
  TempDir tmp;
  // Root makes this directory, and the account has to pass through it to reach both the walk and
  // its own tree.
  open_to_other_users(tmp.path());
  const fs::path walk = tmp.path() / "walk.sh";
  // The file stays root's, so the account reads it by the bits for others. The mode is set
  // outright after the write because chmod, unlike creation, is not cut down by the suite's umask.
  // No execute bit is needed, as /bin/sh is given the file as an argument.
  write_file(walk, kNewUsersWalk);
  ::chmod(walk.c_str(), 0644);

  // The flags default to false so that a row names only what it changes. They are filled by
  // position: a third value of true turns on the links, while turning on the TMPDIR alone takes
  // "false, true".
  struct Setting {
    std::string name;
    std::vector<std::string> wrapper;
    bool through_roots_links = false;  // HOME, the project and --receipt-dir
    bool own_tmpdir = false;
  };
  // Each later row departs from the first in one thing only (the wrapper, the links or TMPDIR), so
  // a failure in just one row points at that thing.
  const Setting settings[] = {
      {"an ordinary user in unshare -r", kUnshare},
      {"the same under bwrap --unshare-user", kBubblewrap},
      {"HOME, the project and --receipt-dir each through a link of the host's root", kUnshare, true},
      {"TMPDIR the user's own directory", kUnshare, false, true},
  };
  int made = 0;
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    // Every setting gets a fresh tree, numbered 1 to 4. The walk depends on that: its history must
    // count exactly 11 receipts, and its approval must stop as a first run does, neither of which
    // would hold in a store an earlier setting had filled.
    const fs::path top = tmp.path() / std::to_string(++made);
    // Only what lies below this directory is handed to the account; its parent and the links
    // beside it stay root's.
    const fs::path own = top / "user";
    for (const char* dir : {"home", "project", "receipts", "tmp"}) fs::create_directories(own / dir);
    ::chmod((own / "home").c_str(), 0700);
    ::chmod((own / "tmp").c_str(), 0700);
    // Opening the temporary directory above came before this one existed, so it needs its own
    // opening.
    open_to_other_users(top);
    // This has to follow the making of the directories, since any made later would be root's. A
    // failure here ends the whole test: a walk in directories the user does not own would say
    // nothing about a new user.
    ASSERT_EQ(testing::give_tree_to(own, user->uid(), user->gid()), std::nullopt);
    // The links are made after the handover and outside the user's tree, so they keep root as
    // owner while their targets belong to the user. Inside the namespace the link then shows the
    // overflow owner and the target the user's own.
    const fs::path links = top / "roots-links";
    fs::create_directories(links);
    for (const char* dir : {"home", "project", "receipts"}) fs::create_directory_symlink(own / dir, links / dir);
    // This one choice moves all three paths together. In the third setting HOME is
    // 3/roots-links/home below the temporary directory; without the links it would be 3/user/home.
    // The links exist in every setting but are used only here.
    const fs::path via = setting.through_roots_links ? links : own;

    // The walk both makes receipts and verifies them, so it gets both sets of variables. On a name
    // found in both, the verifying value stays, and the assignments below override either.
    auto env = signing_env();
    for (const auto& [name, value] : verify_env()) env[name] = value;
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = (via / "home").string();
    env["P"] = (via / "project").string();
    env["R"] = (via / "receipts").string();
    env["Z"] = ZELK_BINARY;
    // The project as the user names it, through the link.
    if (setting.through_roots_links) env["ZELK_CWD"] = env["P"];
    // Named directly, not through the links, which have no entry for it.
    if (setting.own_tmpdir) env["TMPDIR"] = (own / "tmp").string();
    std::vector<std::string> args = setting.wrapper;
    // The wrapper starts the shell, so the whole walk runs in one namespace, its python3 and
    // openssl included: `/usr/bin/unshare -r /bin/sh` and then the script's path.
    args.insert(args.end(), {"/bin/sh", walk.string()});
    // It starts in the project by its direct path in every setting; the script's own cd to $P then
    // goes through the link where there is one. The 600 seconds are for the whole walk, not for
    // each command.
    const RunResult walked = run_as_account(*user, args, own / "project", env, std::chrono::seconds(600));
    // This is the status of the script's last command, or 99 if it could not enter the project. A
    // zelk command that fails midway does not change it, but its printed status differs in the
    // comparison below.
    EXPECT_EQ(walked.status, 0) << walked.err;
    // The three "Read-only file system" lines show that confinement held, for the readonly, the
    // granted and the served skill. The 60010 shows that a large input arrived whole: 60000
    // letters and the 10 characters of {"big":""} around them.
    EXPECT_EQ(walked.out, kWalked) << walked.err;
  }
}

}  // namespace
}  // namespace zelk
