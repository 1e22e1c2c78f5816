// What the thread-outbox tests share: a python3 provider that answers a
// request with an accepted observation echoing it, the texts of a manifest
// and of the members every request ends with, and the member orders of the
// documents' array forms.
#pragma once

#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters::outbox_testing {

// Reads one frame and answers {"observation": ..., "output": {"mode": ...}};
// its first argument picks a variation: "env" adds the environment it was
// started with and its directory, "large" 200 KiB of filler, "secret" a
// secret-like member, "frame" the frame itself, "pad:N" a bare observation
// padded with blanks to N bytes.
constexpr std::string_view kEchoProvider = R"(import json, os, sys
mode = sys.argv[1] if len(sys.argv) > 1 else "ok"
frame = json.loads(sys.stdin.readline())
op = "push" if "push_id" in frame else "fetch"
obs = {"schema": "zelk.thread_outbox_provider.observation.v1",
       "protocol_version": "zelk.thread_outbox_provider.v1", "observation_id": "obs1",
       "adapter_id": frame["adapter_id"], "provider": frame["provider"], "operation": op,
       "request_id": frame.get("push_id") or frame.get("fetch_id"), "status": "accepted",
       "idempotency": {"key": frame["idempotency"]["key"], "status": "created"},
       "provider_locator": {"provider": frame["provider"], "locator": "L1"},
       "provider_event_id_hash": "sha256:e", "observed_at": "2026-01-01T00:00:00.000Z"}
reply = {"observation": obs, "output": {"mode": mode}}
if mode == "env":
    # What the process was started with: python adds LC_CTYPE to os.environ.
    with open("/proc/self/environ", "rb") as f:
        pairs = [p.decode().split("=", 1) for p in f.read().split(b"\0") if p]
    reply["output"]["env"] = dict(pairs)
    reply["output"]["cwd"] = os.getcwd()
elif mode == "large":
    reply["output"]["filler"] = "x" * (200 * 1024)
elif mode == "secret":
    reply["output"]["api_key"] = ""
elif mode == "frame":
    reply["output"]["frame"] = frame
elif mode.startswith("pad:"):
    text = json.dumps({"observation": obs})
    sys.stdout.write(text + " " * (int(mode[4:]) - len(text)))
    sys.exit(0)
print(json.dumps(reply))
)";

struct TestManifest {
  std::string provider = "acme";
  std::string command = "python3";
  std::string args_json = R"(["provider.py","ok"])";
  std::string operations_json = R"(["push","fetch"])";
  std::string transport_extra;        // further transport members, each after a comma
  std::string credential_needs_json;  // the member's value; empty leaves it out
};

inline std::string manifest_json(const TestManifest& m) {
  std::string needs = m.credential_needs_json.empty() ? "" : R"("credential_needs":)" + m.credential_needs_json + ",";
  return R"({"schema":"zelk.thread_outbox_provider.manifest.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
         R"("adapter_id":"outbox.test","provider":")" +
         m.provider + R"(","name":"Test","version":"1","supported_operations":)" + m.operations_json + "," + needs +
         R"("transport":{"kind":"process","command":)" + base::to_compact_json(base::JsonValue(m.command)).value() +
         R"(,"args":)" + m.args_json + m.transport_extra +
         R"(},"receipt_capabilities":{"idempotent_push":true,"readback":true,"stable_provider_event_hash":true},)"
         R"("redaction_capabilities":{"redacts_credentials":true,"redacts_provider_payloads":true,)"
         R"("supports_redaction_refs":true}})";
}

// The members after a request's target or payload: profile, references,
// receipt context and time, for `provider`.
inline std::string request_tail_json(const std::string& provider) {
  return R"("provider_profile":{"provider":")" + provider +
         R"(","purpose":"provider_api","profile_id":"pp","delivery_mode":"process_env","credential_refs":[]},)"
         R"("credential_delivery_refs":[],"receipt_context":{"harness_ref":{"type":"harness","uri":"h"},)"
         R"("host_ref":{"type":"host","uri":"o"}},"requested_at":"t"})";
}

// The members of the manifest, push and fetch documents in declaration order.
inline constexpr std::string_view kManifestMembers[] = {
    "schema",  "protocol_version",     "adapter_id", "provider",         "name",
    "version", "supported_operations", "transport",  "credential_needs", "receipt_capabilities",
    "redaction_capabilities"};
inline constexpr std::string_view kPushMembers[] = {
    "schema",      "protocol_version", "push_id",          "adapter_id",               "provider",
    "outbox_entry_id", "thread_locator", "idempotency",    "payload",                  "provider_profile",
    "credential_delivery_refs", "receipt_context", "requested_at"};
inline constexpr std::string_view kFetchMembers[] = {
    "schema",          "protocol_version", "fetch_id",         "adapter_id",               "provider",
    "target",          "readback_cursor",  "idempotency",      "provider_profile",         "credential_delivery_refs",
    "receipt_context", "requested_at"};

}  // namespace zelk::adapters::outbox_testing
