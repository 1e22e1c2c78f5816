// `zelk login`, `zelk publish` and `zelk add <github-url>` against the
// scripted public API: loopback under the local-API switches for login and
// publish, a public address in a private network namespace for add, which
// has no switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "support/test_support.h"
#include "zelk/adapters/http_network_testing.h"
#include "zelk/workspace/workspace_testing.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;
using workspace::PublicApiPeer;

// Builds the whole expected standard output of a failed login or publish under --json: two-space
// indent, "error" before "status", one closing line feed. Both arguments are pasted in unescaped,
// so a code or message holding a quote or backslash would need escaping by the caller.
std::string failure_document(const std::string& code, const std::string& message) {
  return "{\n  \"error\": {\n    \"code\": \"" + code + "\",\n    \"message\": \"" + message +
         "\"\n  },\n  \"status\": \"failure\"\n}\n";
}

// Follows a login from start to stored token. The scripted peer answers by request path, and the
// session id "s 1" holds a space on purpose: the completion reply is found only when the program
// percent-encodes it as s%201. The token is then recovered from the home directory by a separate
// Python script, so the sealed format is checked by something other than the program that wrote
// it.
TEST(CliLogin, SignsInAndSealsTheTokenWherePythonOpensIt) {
  TempDir dir;
  PublicApiPeer peer(R"({
    "/v1/login/sessions": [{"json": {"status": "pending", "session_id": "s 1", "login_token": "lt",
                                     "authorization_url": "https://sign.in/s1"}}],
    "/v1/login/sessions/s%201/complete": [{"json": {"status": "success", "session_id": "s 1",
        "principal_id": "user-7", "credential_id": "cred-9", "token": "tok-from-login"}}]})");
  ASSERT_TRUE(peer.ready());
  const fs::path home = dir.path() / "zhome";
  // The switch value is " yes " with blanks around it, so this run also requires that they don't
  // keep the switch from counting as set.
  RunResult r =
      run_zelk({"login", "--provider", "github", "--api-base-url", peer.loopback_url()},
               {.cwd = dir.path(), .env = {{"ZELK_HOME", home.string()}, {"ZELK_LOGIN_ALLOW_LOCAL_API", " yes "}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n  ✓  login  success\n  principal     user-7\n  credential    cred-9\n\n");
  // The sign-in prompt and the waiting notice belong on standard error, which leaves standard
  // output with the result alone.
  EXPECT_EQ(r.err, "Open this URL to sign in to zelk:\nhttps://sign.in/s1\n\nWaiting for public API login...\n");

  // The match holds iterators into the searched string, so the config text has to be a named
  // string that outlives it; m[1] is still read when the Python script is started.
  std::smatch m;
  const std::string config = read_file(home / "config.json");
  // The config may hold only a reference to the token: a fixed prefix and 24 lowercase hex digits.
  // The captured name is what the script needs to find the sealed secret.
  ASSERT_TRUE(std::regex_search(config, m, std::regex("\"api_token_ref\": \"(local_public_api_token_[0-9a-f]{24})\"")))
      << config;
  RunResult opened =
      run_program("/usr/bin/python3",
                  {std::string(ZELK_SOURCE_DIR) + "/tests/cli/config/open_sealed_secret.py", home.string(), m[1]},
                  {.env = {{"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "tok-from-login");
  // The key directory must be open to its owner only, and the token must not appear in the config
  // in plain text.
  EXPECT_EQ(permission_bits(home / "keys"), 0700u);
  EXPECT_EQ(config.find("tok-from-login"), std::string::npos);
}

// The session reply lacks authorization_url, so login fails after its first request. The same
// failure is provoked twice, to compare its plain form on standard error with its --json form on
// standard output; the one scripted reply serves both runs.
TEST(CliLogin, FailuresGoToStandardErrorOrTheFailureDocument) {
  TempDir dir;
  PublicApiPeer peer(R"({"/v1/login/sessions": [{"json": {"status": "p", "session_id": "s", "login_token": "t"}}]})");
  ASSERT_TRUE(peer.ready());
  const std::string message = "public API login response did not include a browser sign-in URL";
  RunResult text = run_zelk({"login", "--allow-local-api", "--api-base-url", peer.loopback_url()}, {.cwd = dir.path()});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "zelk login: " + message + "\n");
  RunResult json =
      run_zelk({"login", "--allow-local-api", "--json", "--api-base-url", peer.loopback_url()}, {.cwd = dir.path()});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, failure_document("login_failed", message));
  EXPECT_EQ(json.err, "");
  // Without the switch a loopback API is refused before anything is sent.
  RunResult guarded = run_zelk({"login", "--json", "--api-base-url", peer.loopback_url()}, {.cwd = dir.path()});
  EXPECT_EQ(guarded.status, 1);
  EXPECT_EQ(guarded.out,
            failure_document("login_failed", "runtime HTTP url host '127.0.0.1' is not publicly routable"));
  // Each recorded request contributes one "target" key, so counting the keys counts the requests.
  // The text and JSON runs make one each; a third would mean that the refused run had reached the
  // peer.
  const std::string requests = peer.requests();
  size_t sent = 0;
  for (size_t at = requests.find("\"target\""); at != std::string::npos; at = requests.find("\"target\"", at + 1))
    ++sent;
  EXPECT_EQ(sent, 2u) << requests;
}

// The token arrives on standard input with a CR LF ending, and the bearer header must carry it
// without either character.
TEST(CliPublish, TakesTheTokenFromStandardInputAndKeepsItOutOfArgv) {
  TempDir dir;
  // Key order and the number form are chosen to differ from what is sent: {"b": 2.0, "a": true}
  // must go out as {"a":true,"b":2}, with keys sorted and the integral 2.0 written as 2.
  write_file(dir.path() / "r.json", "{\"b\": 2.0, \"a\": true}\n");
  PublicApiPeer peer(R"({"/v1/receipts/notarize": [{"json": {"status": "ok", "digest": "d", "public_hash": "h",
      "mode": "m", "published": true}}]})");
  ASSERT_TRUE(peer.ready());
  const std::vector<std::string> args = {"publish", "r.json", "--token", "-", "--api-base-url", peer.loopback_url()};
  RunResult r =
      run_zelk(args, {.cwd = dir.path(),
                      .env = {{"ZELK_PUBLISH_ALLOW_LOCAL_API", "1"}, {"ZELK_HOME", (dir.path() / "h").string()}},
                      .stdin_text = "tok-typed-on-stdin\r\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "published receipt d (m)\n  status:      ok\n  published:   true\n  public hash: h\n");
  for (const auto& arg : args) EXPECT_EQ(arg.find("tok-typed"), std::string::npos);
  const std::string requests = peer.requests();
  EXPECT_NE(requests.find(R"(["authorization", "Bearer tok-typed-on-stdin"])"), std::string::npos) << requests;
  // The request log stores the body as a JSON string, so the quotes inside it are matched in their
  // escaped form.
  EXPECT_NE(requests.find(R"("body": "{\"publish\":true,\"receipt\":{\"a\":true,\"b\":2}}")"), std::string::npos)
      << requests;
  // With the token supplied by the caller, publishing must not even create the home directory.
  EXPECT_FALSE(fs::exists(dir.path() / "h"));
}

// No peer is started here, because each of these runs has to end before it needs an API to answer.
TEST(CliPublish, FailuresAndHelp) {
  TempDir dir;
  write_file(dir.path() / "r.json", "{}");
  RunResult missing = run_zelk({"publish", "r.json", "--json"}, {.cwd = dir.path()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            failure_document("publish_failed",
                             "missing public API token; run `zelk login`, pass --token, or set ZELK_PUBLIC_API_TOKEN"));
  RunResult insecure =
      run_zelk({"publish", "r.json", "--token", "t", "--api-base-url", "http://api.example.com"}, {.cwd = dir.path()});
  EXPECT_EQ(insecure.status, 1);
  EXPECT_EQ(insecure.err,
            "zelk publish: refusing to send the public API token to http://api.example.com: use https, or http to a "
            "loopback host with --allow-local-api\n");
  // Help wins over the unknown option before it: the status is 0, not a usage error.
  RunResult help = run_zelk({"publish", "--bogus", "-h"}, {.cwd = dir.path()});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  --api-base-url url  Public API base URL (default: ZELK_PUBLIC_API_BASE_URL or "
                          "https://api.zelk.dev)\n"),
            std::string::npos);
}

// `add` runs with the private-network allowance off, so its peer listens on
// a public address inside a private network namespace.
TEST(CliAdd, IndexesARepositoryThroughThePublicApi) {
  // Only a process with this variable set goes past this point. Elsewhere the test passes itself
  // to the rerun and returns, so none of the expectations below are evaluated in the outer
  // process.
  if (std::getenv(adapters::loopback::kInsideVariable) == nullptr) {
    adapters::loopback::rerun_inside_private_network();
    return;
  }
  // The five replies are used up in order, one per run: two successes, then the three failures.
  // Adding, dropping or moving a run below shifts every later one onto the wrong reply. The peer
  // listens on port 80 because the base URL names no port.
  PublicApiPeer peer(R"({"/v1/index": [
    {"json": {"status": "success", "repo": {"owner": "acme", "repo": "tools", "ref": "main",
              "sha": "0123456789abcdef0123"},
              "listings": [
                {"owner": "acme", "name": "lint", "skill_id": "acme/lint", "version": "1.2.0",
                 "permalink": "https://zelk.dev/s/acme/lint", "trust_tier": "verified", "skill_path": "skills/lint",
                 "digest_unchanged": false},
                {"owner": "acme", "name": "fmt\u001b[0m", "skill_id": "acme/fmt", "version": "0.1.0",
                 "permalink": "https://zelk.dev/s/acme/fmt", "trust_tier": "community", "skill_path": "skills/fmt",
                 "digest_unchanged": true}],
              "warnings": [{"code": "no_profile", "detail": "X.yaml missing", "skill_path": "skills/x"},
                           {"code": "big", "detail": "repo is large"}]}},
    {"json": {"status": "success", "repo": ["acme", "tools", "v2", "abc"], "listings": []}},
    {"json": {"status": "queued", "repo": ["acme", "tools", "v2", "abc"], "listings": []}},
    {"status": 404, "json": {"error": {"code": "not_found", "detail": "no such repository"}}},
    {"status": 500, "body": "boom"}]})",
                     80);
  ASSERT_TRUE(peer.ready());
  const std::map<std::string, std::string> env = {{"ZELK_PUBLIC_API_BASE_URL", "http://public.test/"}};
  RunResult text = run_zelk({"add", " github.com/acme/tools/tree/main "}, {.env = env});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "indexed 2 skills from acme/tools@0123456789ab\n\n"
            "  acme/lint@1.2.0 · verified (new)\n    → https://zelk.dev/s/acme/lint\n"
            "    install: zelk add acme/lint@1.2.0\n    run:     zelk lint\n\n"
            "  acme/fmt@0.1.0 · community (unchanged)\n    → https://zelk.dev/s/acme/fmt\n"
            "    install: zelk add acme/fmt@0.1.0\n    run:     zelk fmt\\u{1b}[0m\n\n"
            "warnings:\n  - no_profile (skills/x): X.yaml missing\n  - big: repo is large\n\n");
  // The second reply gives repo as an array, read by position as owner, repo, ref and sha, and has
  // no warnings; the output must still be an object and an empty list. The requested URL is
  // changed to https but keeps its .git ending.
  RunResult json = run_zelk({"add", "http://github.com/acme/tools.git", "--ref=", "--json"}, {.env = env});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"status\": \"success\",\n  \"requested\": {\n    \"canonical_url\": "
            "\"https://github.com/acme/tools.git\",\n    \"owner\": \"acme\",\n    \"repo\": \"tools.git\"\n  },\n"
            "  \"repo\": {\n    \"owner\": \"acme\",\n    \"repo\": \"tools\",\n    \"ref\": \"v2\",\n"
            "    \"sha\": \"abc\"\n  },\n  \"listings\": [],\n  \"warnings\": []\n}\n");
  // Listed in the order of the last three replies. Unlike login and publish, these failures stay
  // text on standard error under --json, with standard output empty.
  const char* failures[] = {
      "zelk: zelk-api index returned invalid JSON: expected status \"success\", received \"queued\"\n",
      "zelk: zelk-api index returned error envelope [not_found]: no such repository\n",
      "zelk: zelk-api index returned HTTP 500: boom\n",
  };
  for (const char* expected : failures) {
    RunResult failed = run_zelk({"add", "https://github.com/acme/tools", "--json"}, {.env = env});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, expected);
  }
  const std::string requests = peer.requests();
  // A missing ref is sent as null, while the empty one from "--ref=" is sent as an empty string;
  // the two must stay distinct.
  EXPECT_NE(requests.find(R"("body": "{\"ref\":null,\"repo_url\":\"https://github.com/acme/tools\"}")"),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find(R"("body": "{\"ref\":\"\",\"repo_url\":\"https://github.com/acme/tools.git\"}")"),
            std::string::npos)
      << requests;
  // Indexing sends no token. The log writes header names in lower case, as the publish test's
  // bearer check shows, so this search would find one.
  EXPECT_EQ(requests.find("authorization"), std::string::npos);

  // No switch: a loopback API is refused, whatever the environment says.
  RunResult loopback =
      run_zelk({"add", "github.com/acme/tools"}, {.env = {{"ZELK_PUBLIC_API_BASE_URL", "http://loop.test"},
                                                          {"ZELK_PUBLISH_ALLOW_LOCAL_API", "1"},
                                                          {"ZELK_LOGIN_ALLOW_LOCAL_API", "1"}}});
  EXPECT_EQ(loopback.status, 1);
  EXPECT_EQ(loopback.err,
            "zelk: runtime HTTP transport failed: error sending request for url (http://loop.test/v1/index)\n");
}

// Two kinds of refusal with different statuses: an unsupported URL scheme is an ordinary failure
// with status 1, and an option that doesn't apply to repository URLs is a usage error with status
// 64.
TEST(CliAdd, RefusesWhatIsNoRepositoryBeforeAnyRequest) {
  RunResult bad = run_zelk({"add", "https://github.com/acme/tools", "--api-base-url", "ftp://x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "zelk: unsupported runtime HTTP url scheme 'ftp': only http and https are allowed\n");
  RunResult usage = run_zelk({"add", "github.com/acme/tools", "--version", "1", "--json"});
  EXPECT_EQ(usage.status, 64);
  // This document puts "status" first and "message" before "code", the reverse of
  // failure_document, so it is spelled out here.
  EXPECT_EQ(usage.out,
            "{\n  \"status\": \"failure\",\n  \"error\": {\n    \"message\": \"zelk add <github-url> uses "
            "--ref for git refs, not --version\",\n    \"code\": \"invalid_args\"\n  }\n}\n");
}

}  // namespace
}  // namespace zelk::testing
