/*
 * Reads manifest texts with parse_raw_tool_manifest, copies the raw record into a
 * NormalizedToolManifest with fixed fingerprints, and compares the serialised text byte for byte.
 * One test pins the member order of the compact form, one pins what the pretty form leaves out and
 * the refusal of a non-finite number, and one writes, reads and writes again to show that the text
 * no longer changes. The tests share only kEverything and the two helpers, and none of them
 * touches a file.
 */
#include "zelk/tools/normalized_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::tools {
namespace {

// A runtime the text leaves out becomes `node ./run.mjs`, and an absent output becomes an empty
// block. The hashes and the toolkit version are constants, so they never account for a difference
// between two serialised texts.
NormalizedToolManifest normalized_from(RawToolManifest raw) {
  return NormalizedToolManifest{
      .name = raw.name,
      .version = raw.version,
      .description = raw.description,
      .source = raw.source,
      .inputs = raw.inputs,
      .scopes = raw.scopes,
      .risk = raw.risk,
      .zelk = raw.zelk,
      .runtime = raw.runtime.value_or(RuntimeCommand{.command = "node", .args = {"./run.mjs"}}),
      .output = raw.output.value_or(ToolOutput{}),
      .retry = raw.retry,
      .idempotency = raw.idempotency,
      .mutating = raw.mutating,
      .source_hash = "sha256:s",
      .schema_hash = "sha256:h",
      .toolkit_version = "1.2.3",
  };
}

// EXPECT_TRUE only records a failure, since the ASSERT macros cannot be used in a function that
// returns a value. A refused text therefore goes on as an empty RawToolManifest, and the absent
// result is not dereferenced.
NormalizedToolManifest read_normalized(std::string_view text) {
  auto raw = parse_raw_tool_manifest(text);
  EXPECT_TRUE(raw) << raw.error().to_string();
  return normalized_from(raw ? std::move(*raw) : RawToolManifest{});
}

// Members in a scrambled order, maps out of key order, every block present.
constexpr std::string_view kEverything = R"({
  "mutating": false, "idempotency": {}, "retry": [2],
  "output": {"outputs": {"z": {"wrap_as": "w"}, "a": {}}, "named_emits": {"b": "x", "a": "y"}, "packet": "p"},
  "runtime": {"env": {"B": "2", "A": "1"}, "cwd": "c", "args": ["x"], "command": "run"},
  "zelk": {"z": null, "artifacts": {"emits": ["e"]}},
  "risk": {"level": "low", "n": 3.0, "f": 2.5},
  "scopes": ["s1", "s2"],
  "inputs": {"q": {"artifact": true, "default": 1.0, "description": "d", "required": true, "type": "string"},
             "a": ["number", false, null, null, null]},
  "source": {"zeta": 1, "allow_private_network": true, "headers": {}, "method": "GET", "url": "https://h/x",
             "arguments": {"k": 3.0, "j": 2.5}, "server": {"cwd": "sc", "command": "srv"},
             "sandbox": {"require_enforcement": true, "profile": "workspace-write", "env_allowlist": ["HOME"]},
             "timeout_seconds": 9, "input_mode": "stdin", "cwd": "w", "args": ["a"], "command": "c",
             "tool": "t", "catalog_ref": "r", "agent_card_url": "u", "agent_identity": "i", "type": "mcp",
             "alpha": [true]},
  "description": "tab\there \u00e9 \"q\" / \u0001", "version": "1", "name": "ns.tool"
})";

TEST(NormalizedToolManifest, WritesEveryMemberInItsFixedOrder) {
  const NormalizedToolManifest m = read_normalized(kEverything);
  EXPECT_EQ(serialize_tool_manifest_compact(m).value_or("failed"),
            R"({"schema":"zelk.tool.manifest.v1","name":"ns.tool","version":"1",)"
            R"("description":"tab\there é \"q\" / \u0001",)"
            R"("source":{"type":"mcp","command":"c","args":["a"],"cwd":"w","input_mode":"stdin","timeout_seconds":9,)"
            R"("sandbox":{"profile":"workspace-write","env_allowlist":["HOME"],"require_enforcement":true},)"
            R"("server":{"command":"srv","cwd":"sc"},"catalog_ref":"r","tool":"t","arguments":{"j":2.5,"k":3},)"
            R"("agent_card_url":"u","agent_identity":"i","url":"https://h/x","method":"GET","headers":{},)"
            R"("allow_private_network":true,"alpha":[true],"zeta":1},)"
            R"("inputs":{"a":{"type":"number","required":false},)"
            R"("q":{"type":"string","required":true,"description":"d","default":1,"artifact":true}},)"
            R"("scopes":["s1","s2"],"risk":{"f":2.5,"level":"low","n":3},)"
            R"("zelk":{"artifacts":{"emits":["e"]},"z":null},)"
            R"("runtime":{"command":"run","args":["x"],"cwd":"c","env":{"A":"1","B":"2"}},)"
            R"("output":{"packet":"p","named_emits":{"a":"y","b":"x"},"outputs":{"a":{},"z":{"wrap_as":"w"}}},)"
            R"("retry":{"max_attempts":2},"idempotency":{},"mutating":false,)"
            R"("source_hash":"sha256:s","schema_hash":"sha256:h","toolkit_version":"1.2.3"})");
}

// Empty `args`, `inputs` and `scopes` vanish because they are plain containers, while `arguments`
// and `zelk` are optionals that were set, so their `{}` is written. The empty name is written too.
TEST(NormalizedToolManifest, PrettyFormLeavesOutEmptyMembersAndEndsWithOneLineFeed) {
  NormalizedToolManifest m = read_normalized(
      R"({"source": {"type": "http", "args": [], "arguments": {}}, "inputs": {}, "scopes": [], "zelk": {},
          "runtime": {"command": "sh", "args": [], "env": {}}, "output": {"named_emits": {}, "outputs": {}}})");
  // The declared named_emits is empty and left out, so this extra member of the same name appears
  // once and in its own form, here with a number that the declared text map could not hold.
  m.output.extra.emplace("named_emits", PayloadMap{{"a", 1}});
  m.toolkit_version.reset();
  EXPECT_EQ(serialize_tool_manifest_pretty(m).value_or("failed"),
            "{\n"
            "  \"schema\": \"zelk.tool.manifest.v1\",\n"
            "  \"name\": \"\",\n"
            "  \"source\": {\n"
            "    \"type\": \"http\",\n"
            "    \"arguments\": {}\n"
            "  },\n"
            "  \"zelk\": {},\n"
            "  \"runtime\": {\n"
            "    \"command\": \"sh\"\n"
            "  },\n"
            "  \"output\": {\n"
            "    \"named_emits\": {\n"
            "      \"a\": 1\n"
            "    }\n"
            "  },\n"
            "  \"source_hash\": \"sha256:s\",\n"
            "  \"schema_hash\": \"sha256:h\"\n"
            "}\n");
  // JSON has no form for infinity, so the whole serialisation fails and gives no partial text.
  m.risk = JsonPayload(std::numeric_limits<double>::infinity());
  EXPECT_EQ(serialize_tool_manifest_pretty(m).error().message(), "non-finite numbers are not valid JSON");
}

// The first text carries `schema`, the hashes and `toolkit_version`, which the raw reader skips;
// normalized_from then puts the same constants back, so equal bytes show that the remaining
// members survived the trip.
TEST(NormalizedToolManifest, WrittenFileReadsBackToTheSameBytes) {
  const std::string first = serialize_tool_manifest_pretty(read_normalized(kEverything)).value_or("failed");
  EXPECT_EQ(serialize_tool_manifest_pretty(read_normalized(first)).value_or("failed"), first);
}

}  // namespace
}  // namespace zelk::tools
