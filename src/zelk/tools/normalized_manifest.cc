/*
 * Turns a normalized tool manifest into JSON text and writes it to disk. One serialize function
 * drives both the compact and the pretty form, so they have the same members in the same order and
 * differ only in style. Unset fields leave no key behind, while a few blocks are written even when
 * they have nothing in them. Input declarations go through one shared visitor, which also builds
 * them as a payload outside a manifest. Hashes are taken from the manifest as given, so they must
 * be filled in before serialising.
 */
#include "zelk/tools/normalized_manifest.h"

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/record.h"
#include "zelk/base/store_directory.h"

namespace zelk::tools {
namespace {

using base::JsonWriter;

// An empty list writes no key at all, so a reader cannot tell an empty list from one never given.
void write_text_list(JsonWriter& w, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  w.key(key).begin_array();
  for (const std::string& item : items) w.string(item);
  w.end_array();
}

// Writes only the object, so the caller must have written its key just before, as in
// w.key("headers").
void write_text_map(JsonWriter& w, const TextMap& map) {
  w.begin_object();
  for (const auto& [k, v] : map) w.member(k, v);
  w.end_object();
}

// Only an unset value is left out; a text that is set but empty is still written as "".
void write_optional_text(JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  if (text) w.member(key, *text);
}

// An unset flag and a false one differ in the text: network set to false writes "network": false,
// while an unset network leaves no key.
void write_optional_bool(JsonWriter& w, std::string_view key, std::optional<bool> flag) {
  if (flag) w.member(key, *flag);
}

// Adds members to whichever object the caller has open, so it must run before that object's
// end_object.
void write_extra(JsonWriter& w, const PayloadMap& extra) {
  for (const auto& [k, v] : extra) w.member(k, v);
}

// The order of the statements is the order of the members, so moving a line changes the manifest's
// bytes though not its meaning.
void write_source(JsonWriter& w, const ToolSource& s) {
  w.key("source").begin_object();
  w.member("type", base::enum_name(s.type));
  write_optional_text(w, "command", s.command);
  write_text_list(w, "args", s.args);
  write_optional_text(w, "cwd", s.cwd);
  if (s.input_mode) w.member("input_mode", base::enum_name(*s.input_mode));
  if (s.timeout_seconds) w.key("timeout_seconds").unsigned_integer(*s.timeout_seconds);
  // The profile is written for every sandbox, so one that sets nothing else still gives an object
  // with that single member.
  if (s.sandbox) {
    const ToolSandbox& b = *s.sandbox;
    w.key("sandbox").begin_object();
    w.member("profile", kernel::sandbox_profile_name(b.profile));
    if (b.cwd_policy) w.member("cwd_policy", kernel::sandbox_cwd_policy_name(*b.cwd_policy));
    write_text_list(w, "env_allowlist", b.env_allowlist);
    write_optional_bool(w, "network", b.network);
    write_text_list(w, "writable_paths", b.writable_paths);
    write_optional_bool(w, "require_enforcement", b.require_enforcement);
    w.end_object();
  }
  if (s.server) {
    w.key("server").begin_object();
    w.member("command", s.server->command);
    write_text_list(w, "args", s.server->args);
    write_optional_text(w, "cwd", s.server->cwd);
    w.end_object();
  }
  write_optional_text(w, "catalog_ref", s.catalog_ref);
  write_optional_text(w, "tool", s.tool);
  if (s.arguments) w.member("arguments", JsonPayload(*s.arguments));
  write_optional_text(w, "agent_card_url", s.agent_card_url);
  write_optional_text(w, "agent_identity", s.agent_identity);
  write_optional_text(w, "url", s.url);
  write_optional_text(w, "method", s.method);
  // The test is for presence, not content: headers that are set but empty give an empty object,
  // whereas empty env and named_emits maps are skipped.
  if (s.headers) write_text_map(w.key("headers"), *s.headers);
  write_optional_bool(w, "allow_private_network", s.allow_private_network);
  write_extra(w, s.extra);
  w.end_object();
}

// Hands the members of one input declaration to `emit`, in written order.
template <class Emit>
void visit_input_members(const ToolInput& input, Emit&& emit) {
  // Type and required go out for every input, required even when it is false; the other three only
  // when set. A member added here reaches both the manifest and input_declarations_payload.
  emit("type", JsonPayload(input.type));
  emit("required", JsonPayload(input.required));
  if (input.description) emit("description", JsonPayload(*input.description));
  if (input.default_value) emit("default", *input.default_value);
  if (input.artifact) emit("artifact", JsonPayload(*input.artifact));
}

void write_input(JsonWriter& w, const ToolInput& input) {
  w.begin_object();
  visit_input_members(input, [&](std::string_view key, const JsonPayload& value) { w.member(key, value); });
  w.end_object();
}

// The output key is written for every tool, so one that declares nothing about its output gets an
// empty object.
void write_output(JsonWriter& w, const ToolOutput& o) {
  w.key("output").begin_object();
  write_optional_text(w, "packet", o.packet);
  write_optional_text(w, "wrap_as", o.wrap_as);
  if (!o.named_emits.empty()) write_text_map(w.key("named_emits"), o.named_emits);
  if (!o.outputs.empty()) {
    w.key("outputs").begin_object();
    for (const auto& [name, binding] : o.outputs) {
      // A binding with nothing set still appears under its name as an empty object, so the
      // output's name is kept.
      w.key(name).begin_object();
      write_optional_text(w, "packet", binding.packet);
      write_optional_text(w, "wrap_as", binding.wrap_as);
      write_extra(w, binding.extra);
      w.end_object();
    }
    w.end_object();
  }
  write_extra(w, o.extra);
  w.end_object();
}

// The writer's calls are not checked one by one: a failure shows in the result of finish(), which
// every caller must test before using the text.
base::WriteResult<std::string> serialize(const NormalizedToolManifest& m, JsonWriter::Style style) {
  JsonWriter w(style);
  w.begin_object();
  w.member("schema", kToolManifestSchema);
  w.member("name", m.name);
  write_optional_text(w, "version", m.version);
  write_optional_text(w, "description", m.description);
  write_source(w, m.source);
  if (!m.inputs.empty()) {
    w.key("inputs").begin_object();
    for (const auto& [name, input] : m.inputs) write_input(w.key(name), input);
    w.end_object();
  }
  write_text_list(w, "scopes", m.scopes);
  if (m.risk) w.member("risk", *m.risk);
  if (m.zelk) w.member("zelk", JsonPayload(*m.zelk));
  w.key("runtime").begin_object();
  w.member("command", m.runtime.command);
  write_text_list(w, "args", m.runtime.args);
  write_optional_text(w, "cwd", m.runtime.cwd);
  if (!m.runtime.env.empty()) write_text_map(w.key("env"), m.runtime.env);
  w.end_object();
  write_output(w, m.output);
  if (m.retry) w.key("retry").begin_object().key("max_attempts").unsigned_integer(m.retry->max_attempts).end_object();
  // The block and its key are separate facts: idempotency declared without a key is written as an
  // empty object, and not declared leaves no member.
  if (m.idempotency) {
    w.key("idempotency").begin_object();
    write_optional_text(w, "key", m.idempotency->key);
    w.end_object();
  }
  write_optional_bool(w, "mutating", m.mutating);
  // Both hashes are copied, not computed, so changing the manifest after they were set leaves them
  // describing the earlier content.
  w.member("source_hash", m.source_hash);
  w.member("schema_hash", m.schema_hash);
  write_optional_text(w, "toolkit_version", m.toolkit_version);
  w.end_object();
  return w.finish();
}

}  // namespace

base::WriteResult<std::string> serialize_tool_manifest_compact(const NormalizedToolManifest& manifest) {
  return serialize(manifest, JsonWriter::Style::kCompact);
}

base::WriteResult<std::string> serialize_tool_manifest_pretty(const NormalizedToolManifest& manifest) {
  return serialize(manifest, JsonWriter::Style::kPretty);
}

// Collects the same members that the manifest writes under "inputs". An input with type string,
// required true and nothing else becomes a map of just those two members. With no inputs the
// result is an empty map, whereas the manifest leaves the key out.
JsonPayload input_declarations_payload(const std::map<std::string, ToolInput>& inputs) {
  PayloadMap out;
  for (const auto& [name, input] : inputs) {
    PayloadMap declaration;
    visit_input_members(input,
                        [&](std::string_view key, const JsonPayload& value) { declaration.emplace(key, value); });
    out.emplace(name, std::move(declaration));
  }
  return out;
}

CatalogResult<void> write_tool_manifest(const std::filesystem::path& path, const NormalizedToolManifest& manifest) {
  // Serialising comes before any file access, so a manifest that cannot be written as JSON returns
  // here with the disk untouched.
  auto text = serialize_tool_manifest_pretty(manifest);
  if (!text) return std::unexpected(ToolCatalogError::json("serializing tool manifest", path, text.error().message()));
  // The tool's directory is opened once and judged, and the manifest written
  // beneath it: another user's link on the way leads no write out of that
  // user's own directories, and what root writes in a user's checkout is
  // that user's from the start.
  auto directory = base::StoreDirectory::open(path.parent_path());
  if (!directory)
    return std::unexpected(ToolCatalogError::io("writing tool manifest", path, directory.error().numbered_message()));
  // Only the file name is passed, as it is taken relative to the directory opened above. Using the
  // full path again would bypass that opened directory.
  auto written = base::write_file_atomically(*directory, path.filename().native(), *text, base::WriteSync::kDurable,
                                             base::TargetMode::kShared);
  if (!written) {
    // For a kIo failure the text is made from the operating system's error; the other kinds supply
    // their own message.
    const base::AtomicWriteError& failure = written.error();
    return std::unexpected(ToolCatalogError::io(
        "writing tool manifest", path,
        failure.kind == base::AtomicWriteError::Kind::kIo ? base::os_error_text(failure.error) : failure.message()));
  }
  return {};
}

}  // namespace zelk::tools
