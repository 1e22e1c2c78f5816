// Cost of an external-adapter step (manifest reading, invocation document,
// frame reading and checks) against a cli-tool step running the same /bin/sh
// script, a printf of one response frame, both under the readonly sandbox
// (bubblewrap with its probes). Target: external adapter <= 1.2x cli-tool.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "zelk/adapters/cli_tool_adapter.h"
#include "zelk/adapters/external_adapter.h"
#include "zelk/base/json_value_read.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

// Runs one shell script through two adapters, with a single fixture building both requests so that
// the script, directory and environment are the same. The script drains its standard input before
// printing the frame, whose adapter id and protocol version match the manifest built below. Each
// benchmark builds its request inside the timed loop, checks the output and stops at the first
// failure.
constexpr const char* kScript =
    R"(cat > /dev/null; printf '%s' '{"schema":"zelk.external_adapter.response.v1",)"
    R"("protocol_version":"zelk.external_adapter.v1","invocation_id":"external_adapter.bench.invoke",)"
    R"("adapter_id":"bench.echo","status":"completed","stdout":"ok","observed_at":"now"}')";

struct Fixture {
  fs::path skill = fs::temp_directory_path() / "zelk-bench-external-adapter";
  Fixture() { fs::create_directories(skill); }

  // Returns a fresh request on each call. For the external adapter that includes parsing the
  // manifest text, which therefore counts towards its step time.
  adapters::AdapterRequest request(parser::SourceKind kind) const {
    adapters::AdapterRequest r;
    r.source.type = kind;
    r.name = "bench";
    r.skill_dir = skill;
    // The request's environment is spelled out here rather than copied from the calling process,
    // so a developer's own variables do not enter it.
    r.env = base::Environment(base::Environment::Map{{"PATH", "/usr/bin:/bin"}, {"ZELK_CWD", skill.string()}});
    if (kind == parser::SourceKind::kCliTool) {
      r.source.command = "/bin/sh";
      r.source.args = {"-c", kScript};
      r.source.sandbox = parser::SourceSandbox{};
      return r;
    }
    base::JsonObject manifest = base::deserialize_json_value(R"({
      "schema": "zelk.external_adapter.manifest.v1", "protocol_version": "zelk.external_adapter.v1",
      "adapter_id": "bench.echo", "name": "Echo", "version": "1", "supported_source_types": ["external-adapter"],
      "transport": {"kind": "process", "command": "/bin/sh"},
      "timeouts": {"startup_ms": 1, "invocation_ms": 60000},
      "sandbox_intent": {"profile": "readonly", "network": false, "cwd_policy": "skill-directory"}})")
                                    ->as_object();
    // The script is full of double quotes, so it is added as a JSON value after parsing; pasted
    // into the manifest text it would need escaping.
    manifest["transport"].as_object()["args"] = base::JsonArray{"-c", kScript};
    r.source.raw = base::JsonObject{{"type", "external-adapter"}, {"external_adapter_manifest", manifest}};
    return r;
  }
};

void BM_CliToolStep(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto out = adapters::run_cli_tool(f.request(parser::SourceKind::kCliTool));
    if (!out || out->status != adapters::SkillOutputStatus::kSuccess) {
      // An output that came back unsuccessful is reported by its stderr text, and a call that gave
      // no output by its error message.
      state.SkipWithError(out ? out->stderr_text.c_str() : out.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_CliToolStep)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ExternalAdapterStep(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto out = adapters::invoke_external_adapter(f.request(parser::SourceKind::kExternalAdapter));
    // "ok" is the stdout field inside the frame, not what the script prints, so this passes only
    // if the frame was unpacked.
    if (!out || out->stdout_text != "ok") {
      state.SkipWithError(out ? out->stderr_text.c_str() : out.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ExternalAdapterStep)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
