/*
 * Runs tools by reference from real manifests written into a temporary project and compares what
 * comes back, mostly as one string per run. The fixture owns the project, the calling skill's
 * directory and an environment map; a test lays down its tools, adjusts that map, and only then
 * builds a request, because the request copies the map. Most cases go through run_catalog_tool,
 * while managed agent calls go through run_managed_agent_tool, once directly and once from a
 * scripted model conversation. The tools are real child processes and loopback HTTP calls, so the
 * host needs /bin/sh, /usr/bin/python3 and bubblewrap.
 */
#include "zelk/tools/tool_run.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/adapters/agent_model_testing.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;
using adapters::SkillOutput;
using adapters::SkillOutputStatus;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Distinctive markers planted in environments, so that a plain text search of tool output and
// model requests shows whether either one travelled there.
const std::string kKey = "sk-test-KEY-77e1a0";
const std::string kSeed = "c2VlZC1vZi10aGUtc2lnbmVy";
// A bare manifest member with no comma of its own: whoever splices it into a source object writes
// the comma before it.
constexpr const char* kConfined = R"("sandbox":{"profile":"readonly","require_enforcement":true})";

// A loopback HTTP server answering every POST with what it was sent: the
// path, the Authorization header and the body, as one JSON object.
class EchoServer {
 public:
  // The handler is registered through the callback handed to the loopback server, so it belongs to
  // that server from its construction.
  EchoServer()
      : http_([](httplib::Server& server) {
          // The pattern matches any path, which lets a test read back the path a URL template was
          // expanded to.
          server.Post(".*", [](const httplib::Request& request, httplib::Response& response) {
            // The expected strings list these members sorted by name (authorization, body, path),
            // not in the order written here. A request without an Authorization header echoes an
            // empty string, which the managed agent test relies on.
            base::JsonObject echo{{"path", request.path},
                                  {"authorization", request.get_header_value("Authorization")},
                                  {"body", request.body}};
            response.set_content(*base::to_compact_json(base::JsonValue(std::move(echo))), "application/json");
          });
        }) {}
  // The path may still hold a placeholder such as {id}; the http tool fills it in from its inputs.
  std::string url(const std::string& path) const { return http_.url(path); }

 private:
  adapters::testing::LoopbackHttpServer http_;
};

// Gives each test a fresh project with a skill at skills/caller. Tools added through the helpers
// go under the project's own "tools" directory, two levels above the skill.
class ToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected outputs contain absolute paths, printed by pwd or named in errors. If the temporary
    // directory were reached through a symbolic link, the unresolved spelling would not match
    // them.
    project_ = fs::canonical(dir_.path());
    skill_ = project_ / "skills" / "caller";
    fs::create_directories(skill_);
    // ZELK_CWD is what ties a run to this project. The PATH value is compared literally in the
    // managed agent test, so a change here must be made there too.
    env_ = base::Environment::Map{{"PATH", "/usr/bin:/bin"}, {"ZELK_CWD", project_.string()}};
  }

  // Maps a dotted reference to its directory: "fs.read" becomes tools/fs/read under the project.
  fs::path tool_dir(const std::string& dotted) const {
    fs::path dir = project_ / "tools";
    size_t start = 0;
    // Each round appends the text before the next dot. For "fs.read" the dot is at 2, so "fs" is
    // appended and start becomes 3; the search then fails and "read" is left for the return. A
    // name without a dot skips the loop and is appended whole.
    for (size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1) {
      dir /= dotted.substr(start, dot - start);
    }
    return dir / dotted.substr(start);
  }

  // Adding the same name again replaces its manifest, as the artifact contract test does for every
  // case.
  void add_tool(const std::string& dotted, const std::string& manifest) {
    write_file(tool_dir(dotted) / "manifest.json", manifest);
  }

  // A confined sh tool running `script`, declaring `inputs`, with `zelk`
  // members for its manifest's zelk block.
  void add_sh_tool(const std::string& dotted, const std::string& script, const std::string& inputs = "{}",
                   const std::string& zelk = "{}") {
    std::string args;
    // Scripts contain quotes and dollar signs, so the script is escaped into a JSON string here.
    // That call also writes the surrounding quotes, which is why the text below has none around
    // it.
    base::append_json_string(args, script);
    // The inputs and zelk arguments are pasted in as they are and must already be valid JSON
    // objects.
    add_tool(dotted, R"({"name":")" + dotted + R"(","source":{"type":"cli-tool","command":"/bin/sh","args":["-c",)" +
                         args + "]," + kConfined + R"(},"inputs":)" + inputs + R"(,"zelk":)" + zelk + "}");
  }

  // Takes a copy of env_, so a variable set on the fixture after this call does not reach the
  // request. The name "caller" is the one the expected error texts quote.
  adapters::AdapterRequest catalog_request(const std::string& ref, base::JsonObject inputs = {}) const {
    adapters::AdapterRequest request;
    request.source.type = parser::SourceKind::kCatalog;
    request.source.catalog_ref = ref;
    request.name = "caller";
    request.skill_dir = skill_;
    request.inputs = std::move(inputs);
    request.env = base::Environment(env_);
    return request;
  }

  TempDir dir_;
  fs::path project_;
  fs::path skill_;
  // Kept as a plain map so that a test can add variables with the index operator before a request
  // is built from it.
  base::Environment::Map env_;
};

// "status|stdout|stderr" of a finished run, or the error's text.
std::string outcome(const std::expected<SkillOutput, adapters::RuntimeError>& run) {
  // Keeps the two ways of failing apart: a RuntimeError reads "error: ...", while a run that ended
  // badly reads "failed|stdout|stderr". Any status other than success counts as failed.
  if (!run) return "error: " + run.error().message();
  return std::string(run->status == SkillOutputStatus::kSuccess ? "ok" : "failed") + "|" + run->stdout_text + "|" +
         run->stderr_text;
}

// Covers which problems are failed outputs and which are errors. A blank reference, an unknown
// tool and an adapter kind that is not run give failed outputs; a refused path and an unreadable
// manifest give errors under the skill's name.
TEST_F(ToolRun, CatalogStepsResolveTheirRefOrFailWithTheirText) {
  add_sh_tool("fs.read", "printf 'read %s' \"$ZELK_INPUT_PATH\"", R"({"path":{"type":"string"}})");
  add_tool("remote.search", R"({"name":"remote.search","source":{"type":"mcp","tool":"search","server":{"command":"srv"}}})");
  // Has no name member, so reading the manifest fails even though the command itself could run.
  add_tool("broken.tool", R"({"source":{"type":"cli-tool","command":"/bin/true"}})");
  fs::create_directories(tool_dir("pipe.tool"));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // manifest reader that opened it plainly would hang the test instead of returning the expected
  // error.
  ASSERT_EQ(::mkfifo((tool_dir("pipe.tool") / "manifest.json").c_str(), 0600), 0);
  // Placed under the skill, not under "tools": the reference "local" has no namespace and is
  // answered as a path relative to the skill. "read" has no such directory, so it is reported as
  // not found.
  write_file(skill_ / "local" / "manifest.json",
             R"({"name":"local","source":{"type":"cli-tool","command":"/bin/echo","args":["explicit"]}})");
  struct Case {
    std::string ref;
    std::string expected;
  };
  // The first reference is padded with a space and a tab to show the trimming; the blank one trims
  // to nothing and gets the text for a missing reference.
  const Case cases[] = {
      {" fs.read\t", "ok|read a.txt|"},
      {"local", "ok|explicit\n|"},
      {"  ", "failed||Catalog source requires source.catalog_ref metadata."},
      {"read", "failed||Imported tool 'read' was not found in configured tool catalogs."},
      {"fs.write", "failed||Imported tool 'fs.write' was not found in configured tool catalogs."},
      {"/abs/tool.json",
       "error: skill 'caller' failed: Explicit tool manifest paths must be relative and must not contain '..'."},
      {"broken.tool",
       "error: skill 'caller' failed: " + (tool_dir("broken.tool") / "manifest.json").string() + ": name is required."},
      // Never waited on.
      {"pipe.tool", "error: skill 'caller' failed: reading tool manifest " +
                        (tool_dir("pipe.tool") / "manifest.json").string() + ": Invalid argument (os error 22)"},
      {"remote.search",
       "failed||Resolved catalog tool 'remote.search' uses the mcp adapter, which this runtime does not run itself."},
  };
  for (const auto& c : cases) {
    // Every case is given the same path input, though only fs.read declares it and prints it.
    EXPECT_EQ(outcome(run_catalog_tool(catalog_request(c.ref, {{"path", "a.txt"}}))), c.expected) << c.ref;
  }
  // The reference is one that just succeeded, so the source kind alone causes the error. Going
  // through invoke_catalog_adapter covers the forwarding as well.
  auto request = catalog_request("fs.read");
  request.source.type = parser::SourceKind::kHttp;
  EXPECT_EQ(outcome(invoke_catalog_adapter(std::move(request))), "error: unsupported adapter 'http'");
}

TEST_F(ToolRun, ProjectToolsAreFoundHoweverTheSkillDirectoryIsSpelled) {
  auto echo_tool = [](const std::string& word) {
    return R"({"name":"t","source":{"type":"cli-tool","command":"/bin/echo","args":[")" + word + R"("]}})";
  };
  write_file(skill_ / ".zelk/tools/ns/near/manifest.json", echo_tool("skill"));
  write_file(project_ / ".zelk/tools/ns/near/manifest.json", echo_tool("project"));
  write_file(project_ / ".zelk/tools/ns/far/manifest.json", echo_tool("project"));
  // Relative to the test process's working directory. An empty result would mean that no relative
  // spelling exists, and the relative cases below would then test nothing.
  const fs::path relative = fs::relative(skill_);
  ASSERT_FALSE(relative.empty());
  ASSERT_FALSE(relative.is_absolute());
  // Two ".zelk/tools" of the walk answering: refused, the nearer named first.
  const std::string near_twice = "error: skill 'caller' failed: Tool 'ns.near' is defined both by " +
                                 (skill_ / ".zelk/tools/ns/near/manifest.json").string() + " and by " +
                                 (project_ / ".zelk/tools/ns/near/manifest.json").string() +
                                 "; remove or rename the one not meant, or name its manifest by its path.";
  // Joining an empty path adds a trailing slash, so each form is tried bare, with a final dot and
  // with a final slash.
  for (const fs::path& spelling : {skill_, skill_ / ".", skill_ / "", relative, relative / ".", relative / ""}) {
    for (const auto& [ref, expected] :
         {std::pair<std::string, std::string>{"ns.near", near_twice}, {"ns.far", "ok|project\n|"}}) {
      auto request = catalog_request(ref);
      // Only the spelling of the skill directory varies. The expected refusal holds canonical
      // paths throughout, so the message must name the resolved manifests and not echo the
      // spelling it was given.
      request.skill_dir = spelling;
      EXPECT_EQ(outcome(run_catalog_tool(std::move(request))), expected) << spelling << " " << ref;
    }
  }
}

// The skill's own tools, which zelk adds to the run's ZELK_TOOL_ROOTS, are a
// place of the project's: a tool the project's "tools" defines too is
// refused by a step, by a managed agent's tool call and by what the run
// protects alike. The same root set by the user is answered first.
TEST_F(ToolRun, RootsZelkAddedForTheSkillAreRefusedWhereAnotherPlaceAnswers) {
  auto echo_tool = [](const std::string& word) {
    return R"({"name":"t","source":{"type":"cli-tool","command":"/bin/echo","args":[")" + word + R"("]}})";
  };
  write_file(skill_ / "tools/ns/probe/manifest.json", echo_tool("own"));
  write_file(project_ / "tools/ns/probe/manifest.json", echo_tool("project"));
  const std::string twice = "skill 'caller' failed: Tool 'ns.probe' is defined both by " +
                            (skill_ / "tools/ns/probe/manifest.json").string() + " and by " +
                            (project_ / "tools/ns/probe/manifest.json").string() +
                            "; remove or rename the one not meant, or name its manifest by its path.";
  // The value of ZELK_TOOL_ROOTS is identical in both rounds; only set_added against set differs,
  // and the outcome turns on that.
  for (const bool by_zelk : {true, false}) {
    SCOPED_TRACE(by_zelk ? "added by zelk" : "set by the user");
    base::Environment env(env_);
    if (by_zelk) {
      env.set_added("ZELK_TOOL_ROOTS", (skill_ / "tools").string());
    } else {
      env.set("ZELK_TOOL_ROOTS", (skill_ / "tools").string());
    }
    auto request = catalog_request("ns.probe");
    request.env = env;
    EXPECT_EQ(outcome(run_catalog_tool(std::move(request))), by_zelk ? "error: " + twice : "ok|own\n|");
    // A direct call needs no model, key or client, so only the directory and the environment are
    // filled in.
    adapters::ManagedAgentContext context;
    context.skill_directory = skill_;
    context.environment = env;
    auto called = run_managed_agent_tool("ns.probe", {}, context);
    // Flattens the three possible results: an error, no tool found, or an output. Agent failures
    // are reported under the reference and not under "caller", so the expected text keeps only the
    // part from "Tool" onwards and gets a new beginning.
    EXPECT_EQ(called ? (*called ? (*called)->stdout_text : "not found") : called.error().message(),
              by_zelk ? "skill 'ns.probe' failed: " + twice.substr(twice.find("Tool")) : "own\n");
    // This lookup has no error channel, so a tool defined twice comes back as none, the same as
    // one that does not exist.
    EXPECT_EQ(find_tool_manifest("ns.probe", env, skill_),
              by_zelk ? std::nullopt : std::optional<fs::path>(skill_ / "tools/ns/probe/manifest.json"));
  }
}

// The ".zelk/tools" walk starts where the skill is really read from and ends
// at the real project root, however either is spelled: "link/../demo" runs
// the tool beside the demo the system opens, never the one beside the link,
// and a skill that lives outside the project gets no project tools.
TEST_F(ToolRun, TheToolBesideTheDirectoryTheSkillIsReadFromRuns) {
  auto echo_tool = [](const std::string& word) {
    return R"({"name":"t","source":{"type":"cli-tool","command":"/bin/echo","args":[")" + word + R"("]}})";
  };
  // Stands for a place outside the project; it must live as long as the test, since a link in the
  // project points into it.
  TempDir other;
  fs::create_directories(project_ / "real/sub");
  // The system resolves link/.. to "real", the parent of the link's target, whereas dropping the
  // two components as text would leave the project itself. So link/../demo is real/demo when
  // opened and the decoy when merely shortened.
  fs::create_symlink("real/sub", project_ / "link");
  fs::create_symlink(".", project_ / "self");
  // The target does not exist yet; the write into demo below creates it, and a symbolic link may
  // be made first.
  fs::create_symlink(other.path() / "demo", project_ / "outside");
  // Each manifest prints its own word, so the output tells which one was picked.
  write_file(project_ / "real/demo/.zelk/tools/ns/probe/manifest.json", echo_tool("real"));
  write_file(project_ / "demo/.zelk/tools/ns/probe/manifest.json", echo_tool("decoy"));
  write_file(project_ / ".zelk/tools/ns/top/manifest.json", echo_tool("top"));
  write_file(other.path() / "demo/.zelk/tools/ns/probe/manifest.json", echo_tool("outside"));
  const fs::path relative = fs::relative(project_);
  ASSERT_FALSE(relative.is_absolute());
  const std::string not_found = "failed||Imported tool 'ns.probe' was not found in configured tool catalogs.";
  // In the last case "outside" leads to other/demo, its parent is "other", and demo below that is
  // outside the project again. The decoy in the project must not answer, so the result is not
  // found.
  struct Case {
    fs::path project_root;
    fs::path skill_dir;
    std::string ref;
    std::string expected;
  } cases[] = {
      {project_, project_ / "link/../demo", "ns.probe", "ok|real\n|"},
      {project_, relative / "link/../demo", "ns.probe", "ok|real\n|"},
      {project_ / "self", project_ / "real/demo", "ns.top", "ok|top\n|"},
      {relative / "self/", relative / "self/link/../demo/.", "ns.probe", "ok|real\n|"},
      {project_, project_ / "outside", "ns.probe", not_found},
      {project_, project_ / "outside/../demo", "ns.probe", not_found},
  };
  for (const Case& c : cases) {
    auto request = catalog_request(c.ref);
    // Overrides the canonical root from SetUp, so that the root is also tried through the "self"
    // link and as a relative path.
    request.env.set("ZELK_CWD", c.project_root.string());
    request.skill_dir = c.skill_dir;
    EXPECT_EQ(outcome(run_catalog_tool(std::move(request))), c.expected) << c.project_root << " " << c.skill_dir;
  }
}

TEST_F(ToolRun, TheToolGetsOnlyItsDeclaredInputsAndRunsInItsOwnDirectory) {
  // "keep" is declared and given, "drop" is given but not declared, and "absent" is declared but
  // not given. Only the first may become a variable, and pwd shows the working directory.
  add_sh_tool("ns.probe", "pwd; env | grep '^ZELK_INPUT_' | sort", R"({"keep":{"type":"string"},"absent":{}})");
  auto run = run_catalog_tool(catalog_request("ns.probe", {{"keep", "k"}, {"drop", "d"}}));
  EXPECT_EQ(outcome(run), "ok|" + tool_dir("ns.probe").string() + "\nZELK_INPUT_KEEP=k\n|");
  // Confined by the operating system, as the posture records.
  EXPECT_EQ(*base::to_compact_json(run->metadata.at("runtime").as_object().at("enforcer")),
            "\"bubblewrap\"");
}

// Where the contract has nothing to do, the output must stay exactly as printed, spaces included:
// a wrap name already present, a named member that is missing, an array, or text that is not JSON.
TEST_F(ToolRun, TheArtifactContractReshapesAJsonObjectOnStdout) {
  struct Case {
    std::string artifacts;
    std::string stdout_text;
    std::string expected;
  };
  // With both settings the wrap comes first. {"x":1} gains w as {"data":{"x":1}}, and the named
  // emit for w then wraps that value once more, giving two nested data members.
  const Case cases[] = {
      {R"({"wrap_as":"result"})", R"({"a":1})", R"({"a":1,"result":{"data":{"a":1}}})"},
      {R"({"wrap_as":"result"})", R"({"result": 2})", R"({"result": 2})"},
      {R"({"named_emits":{"a":"x"}})", R"({"a":1,"b":2})", R"({"a":{"data":1},"b":2})"},
      {R"({"named_emits":{"a":"x"}})", R"({ "b" : 2 })", R"({ "b" : 2 })"},
      {R"({"wrap_as":"w","named_emits":{"w":"x"}})", R"({"x":1})", R"({"w":{"data":{"data":{"x":1}}},"x":1})"},
      {R"({"wrap_as":"w"})", R"([1,2])", R"([1,2])"},
      {R"({"wrap_as":"w"})", "not json", "not json"},
      {R"({"emits":["e"]})", R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    // printf with %s copies the input without a newline or any escape handling, so the comparison
    // sees the exact bytes of the case.
    add_sh_tool("ns.shape", "printf '%s' \"$ZELK_INPUT_OUT\"", R"({"out":{"type":"string"}})",
                R"({"artifacts":)" + c.artifacts + "}");
    EXPECT_EQ(outcome(run_catalog_tool(catalog_request("ns.shape", {{"out", c.stdout_text}}))), "ok|" + c.expected + "|")
        << c.artifacts << " " << c.stdout_text;
  }
  // A failed run is reshaped too.
  add_sh_tool("ns.fail", R"(printf '{"a":1}'; exit 4)", "{}", R"({"artifacts":{"wrap_as":"w"}})");
  EXPECT_EQ(outcome(run_catalog_tool(catalog_request("ns.fail"))), R"(failed|{"a":1,"w":{"data":{"a":1}}}|)");
}

TEST_F(ToolRun, CredentialsReachHttpToolsButNeverCliTools) {
  EchoServer server;
  // The echo server is on loopback, a private address, so this variable is set along with the
  // tool's own allow_private_network member.
  env_["ZELK_HTTP_ALLOW_PRIVATE_NETWORK"] = "1";
  // The inputs split three ways: id fills the path and gives /v1/42, q is left for the body, and
  // "other" is not declared and is dropped.
  add_tool("api.call", R"({"name":"api.call","source":{"type":"http","method":"POST","url":")" + server.url("/v1/{id}") +
                           R"(","headers":{"Authorization":"Bearer ${secret:TOKEN}"},"allow_private_network":true},)"
                           R"("inputs":{"id":{"type":"string"},"q":{"type":"string"}}})");
  add_sh_tool("env.dump", "env | sort");
  auto call = [&](const std::string& ref) {
    auto request = catalog_request(ref, {{"id", "42"}, {"q", "x"}, {"other", "y"}});
    // The variable name matches the one in the manifest's secret placeholder, which is how the
    // Authorization header gets its value.
    request.credential.process_env = {{"TOKEN", "tok-123"}};
    return run_catalog_tool(std::move(request));
  };
  auto http = call("api.call");
  ASSERT_TRUE(http.has_value()) << http.error().message();
  // The server sends back the header it received, so the token would reappear in the output if it
  // were not replaced there.
  EXPECT_EQ(http->stdout_text,
            R"({"authorization":"Bearer [redacted-credential]","body":"{\"q\":\"x\"}","path":"/v1/42"})");
  auto cli = call("env.dump");
  ASSERT_TRUE(cli.has_value()) << cli.error().message();
  EXPECT_EQ(cli->stdout_text.find("tok-123"), std::string::npos);
  // Proves that the dump really listed an environment; without it, an empty output would also pass
  // the search for the token.
  EXPECT_NE(cli->stdout_text.find("PATH="), std::string::npos);
}

// The managed agent running real tools: sh and python3 under bubblewrap and
// an http tool on loopback, with signing variables and the API key in every
// environment it could inherit from.
TEST_F(ToolRun, TheManagedAgentRunsRealToolsThatSeeNoSigningVariableOrKey) {
  EchoServer echo;
  env_["ZELK_HTTP_ALLOW_PRIVATE_NETWORK"] = "1";
  env_["ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64"] = kSeed;
  env_["ANTHROPIC_API_KEY"] = kKey;
  add_sh_tool("sh.env", "env | sort");
  // Reports the seed variable as the child sees it, and null means it was not set. With a set to
  // 40 the sum is 42.
  add_tool("py.sum", std::string(R"({"name":"py.sum","source":{"type":"cli-tool","command":"/usr/bin/python3",)") +
                         R"x("args":["-c","import json,os; print(json.dumps({'sum': int(os.environ['ZELK_INPUT_A']) + 2,)x"
                         R"x( 'seed': os.environ.get('ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64')}))"],)x" +
                         kConfined + R"(},"inputs":{"a":{"type":"integer"}}})");
  add_tool("api.echo", R"({"name":"api.echo","source":{"type":"http","method":"POST","url":")" + echo.url("/echo") +
                           R"(","allow_private_network":true},"inputs":{"note":{"type":"string"}}})");

  // Three scripted turns: two cli tools in one reply, then the http tool, then the final result.
  // The model calls tools with an underscore for the dot, so sh_env stands for sh.env.
  adapters::testing::ModelServer model({
      {200, adapters::testing::model_response({{"u1", "sh_env", "{}"}, {"u2", "py_sum", R"({"a":40})"}})},
      {200, adapters::testing::model_response({{"u3", "api_echo", R"({"note":"hi"})"}})},
      adapters::testing::final_result(R"({"done":true})"),
  });
  adapters::ManagedAgentContext context;
  context.api_key = kKey;
  context.model = "m";
  context.client = adapters::testing::loopback_model_client();
  context.endpoint = model.endpoint();
  context.skill_directory = skill_;
  context.environment = base::Environment(env_);
  // The same map is given for both environments, so the planted variables could arrive by either
  // route.
  context.command_environment = base::Environment(env_);
  context.run_tool = run_managed_agent_tool;

  // The process's own environment holds them too; no child inherits it.
  ::setenv("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", kSeed.c_str(), 1);
  auto request = adapters::read_resolution_request_text(
      R"({"kind":"agent_act","id":"agent.s.output","invocation":{"id":"agent.s.output","source_type":"agent",)"
      R"("envelope":{"run_id":"zk_pending","skill":"s","instructions":"Use the tools.","inputs":{},)"
      R"("allowed_tools":["sh.env","py.sum","api.echo"],"current_context":[],"historical_context":[],)"
      R"("provenance":[],"trust_boundary":"t"}}})");
  ASSERT_TRUE(request.has_value());
  auto result = adapters::run_managed_agent_loop(context, *request);
  ::unsetenv("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*base::to_compact_json(result->payload), R"({"done":true})");
  // The http tool ran last, so its output is the one kept. It declares no headers, hence the empty
  // authorization.
  EXPECT_EQ(*base::to_compact_json(*result->last_tool_output), R"({"authorization":"","body":"{\"note\":\"hi\"}","path":"/echo"})");

  const auto received = model.received();
  // One request for each scripted reply. The second carries the results of the first turn's two
  // tools, which are examined below.
  ASSERT_EQ(received.size(), 3u);
  auto second = base::deserialize_json_value(received[1].body);
  ASSERT_TRUE(second.has_value());
  // Index 2 is the message holding the tool results, in the order of the calls: the environment
  // dump first, then the Python sum.
  const auto& results = second->find("messages")->as_array().at(2).find("content")->as_array();
  ASSERT_EQ(results.size(), 2u);
  const std::string env_dump = results[0].find("content")->as_string();
  // Finding PATH first shows that the dump is real, so the two absences checked next mean
  // something.
  EXPECT_NE(env_dump.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env_dump;
  EXPECT_EQ(env_dump.find("ZELK_RECEIPT_SIGN"), std::string::npos) << env_dump;
  EXPECT_EQ(env_dump.find("ANTHROPIC_API_KEY"), std::string::npos) << env_dump;
  EXPECT_EQ(results[1].find("content")->as_string(), "{\"sum\": 42, \"seed\": null}\n");
  // Searches the body of every model request, so a value that slipped into any tool result or
  // prompt would be found.
  for (const auto& r : received) {
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
    EXPECT_EQ(r.body.find(kSeed), std::string::npos);
  }
}

}  // namespace
}  // namespace zelk::tools
