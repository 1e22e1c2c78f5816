/*
 * Exercises the adapter run end to end with real child processes: small shell and Python scripts
 * are written to a temporary directory, run through the manifest, and judged by the response or by
 * the exact error text. The fixture holds one valid manifest, invocation and credential delivery,
 * and a test changes just the part it is about. Where there are many cases they form a table, run
 * in a loop over the same fixture. The machine must provide /bin/sh, /usr/bin/python3, /proc and a
 * working sandbox.
 */
#include "zelk/adapters/external_adapter_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/test_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/process/supervisor.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using zelk::testing::TempDir;
using zelk::testing::write_file;

constexpr const char* kPython = "/usr/bin/python3";

// A response frame for the invocation "inv-1" of "acme.echo".
std::string response_frame(std::string_view extra = "") {
  // `extra` goes in just before the closing brace, so it must begin with its own comma, as in
  // ,"stdout":"x".
  return std::string(R"({"schema":"zelk.external_adapter.response.v1","protocol_version":"zelk.external_adapter.v1",)"
                     R"("invocation_id":"inv-1","adapter_id":"acme.echo","status":"completed",)"
                     R"("observed_at":"2026-01-01T00:00:00Z")") +
         std::string(extra) + "}";
}

// The request is spliced in as raw JSON text, so it must be one complete value.
// HostResolutionFramesOfEachKind looks for "frame-7" again in the response's metadata.
std::string process_host_frame(std::string_view request) {
  return std::string(
             R"({"schema":"zelk.external_adapter.host_resolution.v1","protocol_version":"zelk.external_adapter.v1",)"
             R"("frame_id":"frame-7","invocation_id":"inv-1","adapter_id":"acme.echo","request":)") +
         std::string(request) + R"(,"requested_at":"2026-02-02T00:00:00Z"})";
}

base::Reference reference(base::ReferenceKind type, std::string uri) {
  return base::Reference{.type = type, .uri = base::NonEmptyString::of(std::move(uri))};
}

// Passes every manifest check of the run, so a test that breaks one field sees that field's error.
constexpr std::string_view kAdapterManifest = R"({
  "schema": "zelk.external_adapter.manifest.v1", "protocol_version": "zelk.external_adapter.v1",
  "adapter_id": "acme.echo", "name": "Echo", "version": "1",
  "supported_source_types": ["external-adapter"],
  "transport": {"kind": "process", "command": "/bin/sh"},
  "timeouts": {"startup_ms": 1, "invocation_ms": 20000},
  "sandbox_intent": {"profile": "readonly", "network": false, "cwd_policy": "skill-directory"}})";

// Each test starts from values that let a run succeed once a script is supplied. SetUp can be
// called again in the middle of a test to undo changes to the manifest and invocation, but it
// leaves delivery_ as it is.
class ExternalAdapterProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical because tests compare dir_ with the directory the child reports, in which
    // symbolic links may already be resolved.
    dir_ = fs::canonical(temp_.path());
    manifest_ = *read_external_adapter_manifest(kAdapterManifest);
    invocation_ = ExternalAdapterInvocation{
        .invocation_id = "inv-1",
        .adapter_id = "acme.echo",
        .run_id = "run-1",
        .step_id = "step-1",
        .source_type = "external-adapter",
        .skill_ref = "skill",
        .harness_ref = reference(base::ReferenceKind::kHarness, "zelk:harness:run-1"),
        .host_ref = reference(base::ReferenceKind::kHost, "zelk:host:runtime"),
        .cwd = dir_.string(),
    };
  }

  // Runs `script` (a file in the test directory) with `interpreter`.
  std::expected<ExternalAdapterProcessResult, ExternalAdapterError> run_script(const std::string& interpreter,
                                                                               const std::string& script) {
    // The same file is overwritten by each run, so one test can try many scripts in turn. Its
    // absolute path is the first argument, which also supplies the working directory when the
    // invocation has no cwd.
    write_file(dir_ / "adapter", script);
    manifest_.transport.command = base::NonEmptyString::of(interpreter);
    manifest_.transport.args = std::vector<std::string>{(dir_ / "adapter").string()};
    return run_external_adapter_process(manifest_, invocation_, delivery_, base::Environment(), {});
  }
  std::expected<ExternalAdapterProcessResult, ExternalAdapterError> run_sh(const std::string& script) {
    return run_script("/bin/sh", script);
  }
  // "response" stands for success, so a table needs only one expected string per row for both
  // outcomes.
  std::string error_of(const std::expected<ExternalAdapterProcessResult, ExternalAdapterError>& result) {
    return result ? "response" : result.error().message();
  }

  TempDir temp_;
  fs::path dir_;
  ExternalAdapterManifest manifest_ = *read_external_adapter_manifest(kAdapterManifest);
  // The "-" URIs only fill the required references until SetUp assigns the real invocation.
  ExternalAdapterInvocation invocation_{.harness_ref = reference(base::ReferenceKind::kHarness, "-"),
                                        .host_ref = reference(base::ReferenceKind::kHost, "-")};
  process::CredentialDelivery delivery_;
};

TEST_F(ExternalAdapterProcess, TheDocumentHasTheFixedMembersAndOneLineFeed) {
  // The temporary path differs from run to run, so cwd is dropped to let the whole document be
  // compared with a literal.
  invocation_.cwd.reset();
  EXPECT_EQ(*write_external_adapter_invocation(invocation_),
            R"({"schema":"zelk.external_adapter.invocation.v1","protocol_version":"zelk.external_adapter.v1",)"
            R"("invocation_id":"inv-1","adapter_id":"acme.echo","run_id":"run-1","step_id":"step-1",)"
            R"("source_type":"external-adapter","skill_ref":"skill","harness_ref":{"type":"harness",)"
            R"("uri":"zelk:harness:run-1"},"host_ref":{"type":"host","uri":"zelk:host:runtime"},"inputs":{}})"
            "\n");
}

TEST_F(ExternalAdapterProcess, TheAdapterReadsExactlyTheDocumentOnItsStandardInput) {
  invocation_.inputs = JsonObject{{"b", 2}, {"a", "x"}};
  invocation_.resolved_inputs = JsonObject{{"a", "y"}};
  invocation_.receipt_dir = "/receipts";
  // This ZELK_RECEIPT_DIR conflicts with the receipt_dir above, so the run has to choose between
  // them.
  invocation_.env = JsonObject{{"ZELK_RECEIPT_DIR", "/other"}, {"ZELK_TOOL_ROOTS", "/t"}};
  invocation_.credential_refs = std::vector<ExternalAdapterCredentialReference>{
      {reference(base::ReferenceKind::kCredential, "cred:1"), base::NonEmptyString::of("acme"),
       process::CredentialPurpose::kRegistry}};
  invocation_.metadata = JsonObject{{"m", true}};
  // The adapter sends back the text it read as its stdout member, along with its whole environment
  // and working directory, so the checks below see the child's side of the run.
  const std::string adapter = R"(import json, os, sys
data = sys.stdin.buffer.read().decode()
doc = json.loads(data)
out = {"schema": "zelk.external_adapter.response.v1", "protocol_version": "zelk.external_adapter.v1",
       "invocation_id": doc["invocation_id"], "adapter_id": doc["adapter_id"], "status": "completed",
       "stdout": data, "output": {"env": {k: os.environ[k] for k in sorted(os.environ)}, "cwd": os.getcwd()},
       "observed_at": "now"}
sys.stdout.write(json.dumps(out))
)";
  auto result = run_script(kPython, adapter);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result->response.stdout_text, *write_external_adapter_invocation(invocation_));
  // Both searches must give the same offset: the text from resolved_inputs to the final line feed
  // has to begin where that key first appears, which proves that the optional members are adjacent
  // and in order.
  EXPECT_EQ(result->response.stdout_text->find(
                R"("resolved_inputs":{"a":"y"},"cwd":")" + dir_.string() +
                R"(","receipt_dir":"/receipts","env":{"ZELK_RECEIPT_DIR":"/other","ZELK_TOOL_ROOTS":"/t"},)"
                R"("credential_refs":[{"credential_ref":{"type":"credential","uri":"cred:1"},"provider":"acme",)"
                R"("purpose":"registry"}],"metadata":{"m":true}})"
                "\n"),
            result->response.stdout_text->find(R"("resolved_inputs")"));
  EXPECT_EQ(result->exit_code, 0);
  const JsonObject& env = result->response.output->at("env").as_object();
  // The document keeps the env member; the child gets receipt_dir's path.
  EXPECT_EQ(env.at("ZELK_RECEIPT_DIR"), JsonValue("/receipts"));
  EXPECT_EQ(env.at("ZELK_TOOL_ROOTS"), JsonValue("/t"));
  // PATH is in neither env nor the allowlist made from it, so the child must not have inherited it
  // from the test program.
  EXPECT_FALSE(env.contains("PATH"));
  EXPECT_EQ(result->response.output->at("cwd"), JsonValue(dir_.string()));
}

TEST_F(ExternalAdapterProcess, ChecksBeforeAnythingStartsInOrder) {
  struct Case {
    const char* name;
    std::function<void(ExternalAdapterManifest&, ExternalAdapterInvocation&, process::CredentialDelivery&)> change;
    std::string message;
  };
  // Rows follow the order of the checks. The first breaks three rules at once and "both timeouts
  // zero" breaks two, which shows that the earlier check gives the message. The last two rows pass
  // the run's own checks and are refused by prepare_local_process, hence "sandbox violation"
  // inside the outer text.
  const Case cases[] = {
      {"ambient credential first",
       [](auto& m, auto& i, auto& d) {
         d.process_env = {{"X", "y"}};
         i.adapter_id = "other";
         m.timeouts.startup_ms = 0;
       },
       "external adapter process credential delivery must use structured credential refs, not ambient child "
       "environment"},
      {"adapter id by case", [](auto&, auto& i, auto&) { i.adapter_id = "ACME.echo"; },
       "external adapter invocation adapter id 'ACME.echo' does not match manifest adapter id 'acme.echo'"},
      {"no source types", [](auto& m, auto&, auto&) { m.supported_source_types.clear(); },
       "external adapter 'acme.echo' does not support source type 'external-adapter'"},
      {"both timeouts zero",
       [](auto& m, auto&, auto&) {
         m.timeouts.startup_ms = 0;
         m.timeouts.invocation_ms = 0;
       },
       "external adapter startup timeout must be greater than zero"},
      {"invocation timeout zero", [](auto& m, auto&, auto&) { m.timeouts.invocation_ms = 0; },
       "external adapter invocation timeout must be greater than zero"},
      {"http transport", [](auto& m, auto&, auto&) { m.transport.kind = ExternalAdapterTransportKind::kHttp; },
       "external adapter manifest uses unsupported transport 'Http'"},
      {"no command", [](auto& m, auto&, auto&) { m.transport.command.reset(); },
       "external adapter process transport is missing command"},
      {"blank command", [](auto& m, auto&, auto&) { m.transport.command = base::NonEmptyString::of("   "); },
       "external adapter process command is empty"},
      {"profile by case", [](auto& m, auto&, auto&) { m.sandbox_intent.profile = base::NonEmptyString::of("Network"); },
       "external adapter sandbox denied: unsupported external adapter sandbox profile 'Network'"},
      {"network with a writable path",
       [](auto& m, auto&, auto&) {
         m.sandbox_intent.profile = base::NonEmptyString::of("network");
         m.sandbox_intent.writable_paths = std::vector{base::NonEmptyString::of("out")};
       },
       "external adapter sandbox denied: network sandbox cannot declare writable paths; use unrestricted-local-dev "
       "for combined local write and network access"},
      {"no cwd and a relative script",
       [](auto& m, auto& i, auto&) {
         i.cwd.reset();
         m.transport.args = std::vector<std::string>{"run.sh"};
       },
       "external adapter sandbox denied: external adapter invocation cwd is required unless the process manifest "
       "points at an absolute adapter script"},
      {"no cwd and a lone slash",
       [](auto& m, auto& i, auto&) {
         // "/" starts like an absolute path but names no script, so it gives no working directory.
         i.cwd.reset();
         m.transport.args = std::vector<std::string>{"/"};
       },
       "external adapter sandbox denied: external adapter invocation cwd is required unless the process manifest "
       "points at an absolute adapter script"},
      {"env value not a string",
       [](auto&, auto& i, auto&) {
         // "A" is accepted and "B" stops the loop, so the message names "B" although "C" is wrong
         // too.
         i.env = JsonObject{{"A", "1"}, {"B", 2}, {"C", 3}};
       },
       "external adapter invocation env value 'B' must be a string"},
      {"cwd policy with an underscore",
       [](auto& m, auto&, auto&) { m.sandbox_intent.cwd_policy = base::NonEmptyString::of("skill_directory"); },
       "external adapter sandbox denied: unsupported external adapter cwd policy 'skill_directory'"},
      {"unrestricted local development without an approved escalation",
       [](auto& m, auto&, auto&) { m.sandbox_intent.profile = base::NonEmptyString::of("unrestricted-local-dev"); },
       "external adapter sandbox denied: sandbox violation: unrestricted-local-dev requires approved escalation"},
      {"sandbox preparation refuses a reserved name",
       [](auto&, auto& i, auto&) {
         // The name enters the sandbox's allowlist because it is in env, which is why the message
         // speaks of env_allowlist.
         i.env = JsonObject{{"ZELK_PUBLIC_API_TOKEN", "t"}};
       },
       "external adapter sandbox denied: sandbox violation: sandbox env_allowlist cannot include reserved zelk "
       "environment variable ZELK_PUBLIC_API_TOKEN"},
  };
  // The script would answer correctly, so a check that did not stop the run would show up as
  // "response".
  write_file(dir_ / "adapter", "printf '%s' '" + response_frame() + "'");
  for (const Case& c : cases) {
    // Undoes the previous row's changes; delivery_ needs its own reset because SetUp does not
    // touch it.
    SetUp();
    delivery_ = {};
    manifest_.transport.args = std::vector<std::string>{(dir_ / "adapter").string()};
    c.change(manifest_, invocation_, delivery_);
    auto result = run_external_adapter_process(manifest_, invocation_, delivery_, base::Environment(), {});
    EXPECT_EQ(error_of(result), c.message) << c.name;
  }
}

TEST_F(ExternalAdapterProcess, AnAbsoluteScriptGivesTheWorkingDirectoryWithoutACwd) {
  invocation_.cwd.reset();
  std::string open_frame = response_frame();
  // Drops the closing brace so the script can add a member whose value is known only when it runs.
  open_frame.pop_back();
  // printf joins three arguments: the open frame up to the start of the stdout value, the
  // directory from pwd, and the closing quote and brace. The raw string needs the x delimiter
  // because its text contains )", which would end a plain one.
  auto result = run_sh("printf '%s%s%s' '" + open_frame + R"x(,"stdout":"' "$(pwd)" '"}')x");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->response.stdout_text, dir_.string());
}

TEST_F(ExternalAdapterProcess, MisbehavingAdapters) {
  const std::string frame = response_frame();
  // Two MiB is far more than a pipe holds by default, so the invocation cannot be fully written
  // when a script exits without reading its input.
  const std::string big_input(2 * 1024 * 1024, 'i');
  struct Case {
    const char* name;
    std::string script;
    std::string message;  // "response" for an accepted one
    bool big_invocation = false;
  };
  const Case cases[] = {
      {"good response", "cat > /dev/null; printf '%s\\n' '" + frame + "'", "response"},
      {"credential request",
       R"(printf '%s' '{"schema":"zelk.external_adapter.credential_request.v1","protocol_version":"zelk.external_adapter.v1","request_id":"cr-1","adapter_id":"acme.echo","invocation_id":"inv-1","credential_refs":[],"requested_at":"now"}')",
       "external adapter process made an unexpected credential request 'cr-1'"},
      {"oversized frame", "head -c 1048577 /dev/zero | tr '\\0' ' '",
       "external adapter process response exceeded 1048576 bytes"},
      {"garbage", "printf 'not json at all'",
       "external adapter JSON failed while parsing external adapter response frame: expected ident at line 1 column 2"},
      {"two frames", "printf '%s\\n%s\\n' '" + frame + "' '" + frame + "'",
       "external adapter JSON failed while parsing external adapter response frame: trailing characters at line 2 "
       "column 1"},
      {"exit 1 after a valid frame", "printf '%s' '" + frame + "'; exit 1",
       "external adapter process exited before returning an accepted response: exit status: 1"},
      {"killed by a signal inside the sandbox", "kill -9 $$",
       "external adapter process exited before returning an accepted response: signal: 9 (SIGKILL)"},
      {"exit 137 inside the sandbox", "exit 137",
       "external adapter process exited before returning an accepted response: exit status: 137"},
      {"no output", "exit 0", "external adapter process returned no stdout response"},
      {"exits before reading a large invocation", "printf '%s' '" + frame + "'", "response", true},
      {"megabytes on standard error", "head -c 5000000 /dev/zero >&2; printf '%s' '" + frame + "'", "response"},
      {"a frame of another invocation",
       "printf '%s' '" +
           std::string(
               R"({"schema":"zelk.external_adapter.response.v1","protocol_version":"zelk.external_adapter.v1","invocation_id":"inv-2","adapter_id":"acme.echo","status":"failed","observed_at":""})") +
           "'",
       "external adapter response invocation_id was 'inv-2', expected 'inv-1'"},
  };
  // The program's own reporter tells how a sandboxed adapter ended.
  process::use_embedded_supervisor(true);
  for (const Case& c : cases) {
    // Assigned on every row so that the large input does not carry over to the next one.
    invocation_.inputs = c.big_invocation ? JsonObject{{"big", big_input}} : JsonObject{};
    auto result = run_sh(c.script);
    EXPECT_EQ(error_of(result), c.message) << c.name;
    if (result) {
      // Holds also for the row that writes 5000000 bytes to standard error: they neither block the
      // run nor enter the response.
      EXPECT_EQ(result->response.stderr_text, std::nullopt) << c.name;
    }
  }
  // The switch is not part of the fixture, so it is turned back for later tests. The EXPECT checks
  // above do not leave the loop, so a mismatch still gets here.
  process::use_embedded_supervisor(false);
}

TEST_F(ExternalAdapterProcess, AnAdapterThatNeverExitsIsStoppedAtItsTimeLimit) {
  manifest_.timeouts.invocation_ms = 1500;
  // A complete valid frame is printed first, so the time-out must win over usable output. exec
  // replaces the shell with sleep, and the unusual duration marks that process for the search
  // below.
  auto result = run_sh("printf '%s' '" + response_frame() + "'; exec sleep 987.654");
  EXPECT_EQ(error_of(result), "external adapter process timed out after 1500ms");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by zero bytes, but the duration is a single argument,
    // so it can be found as a plain substring. A process that is already gone when the file is
    // opened gives an empty text, which passes.
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline;
    try {
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // a process of the machine's that ended while it was read (ESRCH)
    }
    EXPECT_EQ(cmdline.find("987.654"), std::string::npos) << "left running: " << entry.path();
  }
}

TEST_F(ExternalAdapterProcess, HostResolutionFramesOfEachKind) {
  const std::string envelope =
      R"({"run_id":"r","skill":"s","instructions":"i","inputs":{},"allowed_tools":[],"current_context":[],)"
      R"("historical_context":[],"provenance":[],"trust_boundary":"t"})";
  const std::string requests[] = {
      R"({"kind":"input","id":"q-1","questions":[{"id":"name","prompt":"Name?","required":true,"type":"text"}]})",
      R"({"kind":"approval","id":"gate-1","gate":{"id":"deploy","reason":"ship it"}})",
      R"({"kind":"agent_act","id":"act-1","invocation":{"id":"i","source_type":"agent","envelope":)" + envelope + "}}",
  };
  // The three kinds share one outcome: the run succeeds with the host-resolution status, and the
  // request itself is handed on in the metadata.
  for (const std::string& request : requests) {
    auto result = run_sh("printf '%s' '" + process_host_frame(request) + "'");
    ASSERT_TRUE(result.has_value()) << request << ": " << result.error().message();
    EXPECT_EQ(result->response.status, ExternalAdapterResponseStatus::kHostResolutionRequested);
    EXPECT_EQ(result->response.metadata->at("external_adapter_host_resolution_frame_id"), JsonValue("frame-7"));
    auto written = base::to_compact_json(result->response.metadata->at("external_adapter_host_resolution_request"));
    // Both sides are parsed before they are compared, so differences in spacing do not matter.
    EXPECT_EQ(*base::deserialize_json_value(*written), *base::deserialize_json_value(request)) << request;
  }
}

TEST_F(ExternalAdapterProcess, ReadonlyIntentRunsUnderBubblewrap) {
  manifest_.sandbox_intent.profile = base::NonEmptyString::of("readonly");
  // The script reports two attempts as words: reading a file outside its directory, then creating
  // one in its working directory. An OSError becomes "no" instead of ending the script, so "no no"
  // means that both failed.
  const std::string check =
      "import json, os, sys\nsys.stdin.read()\n"
      "try:\n  open('/etc/passwd').read(); seen = 'yes'\nexcept OSError:\n  seen = 'no'\n"
      "try:\n  open('written', 'w').write('x'); wrote = 'yes'\nexcept OSError:\n  wrote = 'no'\n"
      "print(json.dumps({'schema': 'zelk.external_adapter.response.v1', "
      "'protocol_version': 'zelk.external_adapter.v1', 'invocation_id': 'inv-1', "
      "'adapter_id': 'acme.echo', 'status': 'completed', 'stdout': seen + ' ' + wrote, "
      "'observed_at': ''}))\n";
  auto result = run_script(kPython, check);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->response.stdout_text, "no no");
  // The child's "no" is its own view; this checks from outside the sandbox that no file reached
  // the real directory.
  EXPECT_FALSE(fs::exists(dir_ / "written"));
}

}  // namespace
}  // namespace zelk::adapters
