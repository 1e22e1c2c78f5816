/*
 * Turns the parser's typed records into JSON trees, reading the records and leaving them
 * unchanged. Members stated in every case go into an object's initializer, while optional ones are
 * added through put, which skips an optional without a value. Control runs from the exported
 * writers at the end down into the helpers: a manifest calls write_runner, that calls
 * write_source_object, and a source holding a graph calls write_graph_object, which writes steps
 * and groups. No state is shared between calls, so they may come in any order. Nothing here
 * validates or reports a failure; the writers rely on records that were already built.
 */
#include "zelk/parser/eval_results.h"

#include "zelk/parser/field_readers.h"

namespace zelk::parser {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// Keeps the order of the list. An empty list becomes an empty array rather than null, so a caller
// that wants the member left out has to test for emptiness itself.
JsonValue text_list(const std::vector<std::string>& list) {
  JsonArray out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Names are visited in sorted order, as std::map keeps them, and an empty map gives an empty
// object.
JsonValue text_map(const std::map<std::string, std::string>& map) {
  JsonObject out;
  for (const auto& [k, v] : map) out.emplace(k, v);
  return out;
}

// Sets `key` when the optional holds a value.
template <class T>
void put(JsonObject& o, const char* key, const std::optional<T>& value) {
  // The test is for presence, not truth: an optional bool holding false is written as false, and
  // an optional JsonValue holding JSON null is written as null. Only an optional without a value
  // leaves the key out.
  if (value) o.insert_or_assign(key, JsonValue(*value));
}
// A non-template overload wins over the template on an equal match, so string lists come here and
// are converted by text_list. A list that is present but empty is written as an empty array, which
// keeps it distinct from an absent one.
void put(JsonObject& o, const char* key, const std::optional<std::vector<std::string>>& value) {
  if (value) o.insert_or_assign(key, text_list(*value));
}
void put(JsonObject& o, const char* key, const std::optional<base::JsonObject>& value) {
  if (value) o.insert_or_assign(key, JsonValue(*value));
}
// A present 0 is still written, because only the optional is tested and not the number.
void put(JsonObject& o, const char* key, const std::optional<uint64_t>& value) {
  if (value) o.insert_or_assign(key, JsonValue(*value));
}

// Keyed by input name. Whether the input is required is stated even when false, so an optional
// input with neither description nor default still gives an object with "type" and "required".
JsonValue write_inputs(const InputDeclarations& inputs) {
  JsonObject out;
  for (const auto& [name, input] : inputs) {
    JsonObject o{{"type", input.type}, {"required", input.required}};
    put(o, "description", input.description);
    put(o, "default", input.default_value);
    out.emplace(name, std::move(o));
  }
  return out;
}

// For the retry block of runners, tools and skills, which is written with an attempt limit only.
// Graph steps also have a backoff, so write_step builds its own retry object.
JsonValue write_retry(const RetryPolicy& retry) { return JsonObject{{"maxAttempts", retry.max_attempts}}; }

// A block without a key gives an empty object, so a reader can still see that the block was there.
JsonValue write_idempotency(const IdempotencyBlock& block) {
  JsonObject o;
  put(o, "key", block.key);
  return o;
}

// Keeps the order of the entries. An empty list would give an empty array, but write_execution
// tests for that first and omits the member.
JsonValue write_refs(const std::vector<RefEntry>& refs) {
  JsonArray out;
  for (const RefEntry& ref : refs) {
    JsonObject o{{"type", ref.type}, {"uri", ref.uri}};
    put(o, "label", ref.label);
    out.emplace_back(std::move(o));
  }
  return out;
}

// The nested outcome and input context are written whenever they are present, even if none of
// their own members has a value; they then appear as empty objects. The enum-like members are
// written by name.
JsonValue write_execution(const ExecutionDeclaration& e) {
  JsonObject o;
  if (e.disposition) o.emplace("disposition", std::string(execution_disposition_name(*e.disposition)));
  if (e.outcome_state) o.emplace("outcome_state", std::string(outcome_state_name(*e.outcome_state)));
  if (e.outcome) {
    JsonObject outcome;
    put(outcome, "code", e.outcome->code);
    put(outcome, "summary", e.outcome->summary);
    put(outcome, "observed_at", e.outcome->observed_at);
    put(outcome, "data", e.outcome->data);
    o.emplace("outcome", std::move(outcome));
  }
  if (e.input_context) {
    JsonObject context;
    put(context, "capture", e.input_context->capture);
    put(context, "source", e.input_context->source);
    put(context, "max_bytes", e.input_context->max_bytes);
    put(context, "snapshot", e.input_context->snapshot);
    o.emplace("input_context", std::move(context));
  }
  // The reference lists are plain vectors, not optionals, so emptiness is the only sign of
  // absence. A list declared empty and one not declared at all give the same output.
  if (!e.surface_refs.empty()) o.emplace("surface_refs", write_refs(e.surface_refs));
  if (!e.evidence_refs.empty()) o.emplace("evidence_refs", write_refs(e.evidence_refs));
  return o;
}

// Profile, writable paths, network and the raw block are written in every case, with an empty path
// list as an empty array. The allowlist is optional instead: absent means no member, while a
// present empty list is written as one.
JsonValue write_sandbox(const SourceSandbox& s) {
  JsonObject o{{"profile", std::string(kernel::sandbox_profile_name(s.profile))},
               {"writablePaths", text_list(s.writable_paths)},
               {"network", s.network},
               {"raw", s.raw}};
  // The record always holds a policy; only a declared one is written back.
  if (given(member(s.raw, "cwd_policy"))) {
    // Presence is decided by the raw block under its snake_case name, while the value comes from
    // the typed record. If raw lacks "cwd_policy", no "cwdPolicy" appears, whatever s.cwd_policy
    // holds, so raw must be kept with the record.
    o.emplace("cwdPolicy", std::string(kernel::sandbox_cwd_policy_name(s.cwd_policy)));
  }
  put(o, "envAllowlist", s.env_allowlist);
  put(o, "requireEnforcement", s.require_enforcement);
  return o;
}

JsonValue write_act(const ActDeclaration& a) {
  JsonObject o;
  // Pairs each output name with a pointer to its field, which avoids copying the optional strings.
  // The pointers refer into the argument and are used only within this call. A new string member
  // of the act needs a row here, or it is silently missing from the output.
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"form", &a.form},
      {"form_from", &a.form_from},
      {"purpose", &a.purpose},
      {"purpose_from", &a.purpose_from},
      {"legitimacy", &a.legitimacy},
      {"legitimacy_from", &a.legitimacy_from},
      {"reason_from", &a.reason_from},
      {"target_from", &a.target_from},
      {"decision_from", &a.decision_from},
      {"effect_from", &a.effect_from},
      {"effect_type", &a.effect_type},
      {"effect_prefix", &a.effect_prefix},
      {"actor_from", &a.actor_from},
      {"authority_from", &a.authority_from},
      {"previous_from", &a.previous_from},
      {"reason_step", &a.reason_step},
      {"effect_step", &a.effect_step}};
  for (const auto& [key, value] : members) put(o, key, *value);
  return o;
}

// Takes an object already naming what is compared and adds the operands, so that step conditions
// and graph guards share one form. For example, {"field": "f"} with an equals operand of JSON null
// becomes {"field": "f", "equals": null}, while an operand without a value adds nothing.
JsonValue write_comparison(JsonObject o, const std::optional<JsonValue>& equals,
                           const std::optional<JsonValue>& not_equals) {
  put(o, "equals", equals);
  put(o, "notEquals", not_equals);
  return o;
}

// Inputs, context, scopes, mutating and contextEdges appear on every step, even when empty or
// false. The other members depend on a value being present, and contextSkills on its list not
// being empty.
JsonValue write_step(const GraphStep& s) {
  JsonObject o{{"id", s.id}, {"inputs", s.inputs}, {"context", text_map(s.context)},
               {"scopes", text_list(s.scopes)}, {"mutating", s.mutating}};
  put(o, "label", s.label);
  put(o, "skill", s.skill);
  put(o, "tool", s.tool);
  put(o, "run", s.run);
  put(o, "instructions", s.instructions);
  put(o, "artifacts", s.artifacts);
  put(o, "runner", s.runner);
  JsonArray edges;
  for (const ContextEdge& e : s.context_edges) {
    edges.emplace_back(JsonObject{{"input", e.input}, {"fromStep", e.from_step}, {"output", e.output}});
  }
  o.emplace("contextEdges", std::move(edges));
  if (!s.context_skills.empty()) o.emplace("contextSkills", text_list(s.context_skills));
  put(o, "allowedTools", s.allowed_tools);
  // A step with two attempts and no backoff gives {"maxAttempts": 2}; backoffMs joins only when
  // set.
  if (s.retry) {
    JsonObject retry{{"maxAttempts", s.retry->max_attempts}};
    put(retry, "backoffMs", s.retry->backoff_ms);
    o.emplace("retry", std::move(retry));
  }
  put(o, "policy", s.policy);
  put(o, "fanoutGroup", s.fanout_group);
  if (s.when) o.emplace("when", write_comparison({{"field", s.when->field}}, s.when->equals, s.when->not_equals));
  put(o, "idempotencyKey", s.idempotency_key);
  return o;
}

// Both gate arrays hold what declared_gates returns for the group, not the stored lists directly,
// and remain as empty arrays when it yields nothing. Keep that call when changing either loop.
JsonValue write_group(const GraphFanoutGroup& g) {
  JsonArray thresholds;
  for (const GraphThresholdGate& t : declared_gates(g.threshold_gates)) {
    thresholds.emplace_back(JsonObject{{"step", t.step},
                                       {"field", t.field},
                                       {"above", t.above},
                                       {"action", std::string(kernel::fanout_gate_action_name(t.action))}});
  }
  JsonArray conflicts;
  for (const GraphConflictGate& c : declared_gates(g.conflict_gates)) {
    conflicts.emplace_back(JsonObject{{"field", c.field},
                                      {"steps", text_list(c.steps)},
                                      {"action", std::string(kernel::fanout_gate_action_name(c.action))}});
  }
  JsonObject o{{"groupId", g.group_id},
               {"strategy", std::string(kernel::fanout_strategy_name(g.strategy))},
               {"onBranchFailure", std::string(kernel::fanout_branch_failure_name(g.on_branch_failure))},
               {"thresholdGates", std::move(thresholds)},
               {"conflictGates", std::move(conflicts)}};
  // Brace initialization widens the count to the 64-bit number type and would not compile for a
  // narrowing conversion, such as from a signed variable.
  if (g.min_success) o.emplace("minSuccess", uint64_t{*g.min_success});
  return o;
}

// The four classifications are written in every case. Since part_of is a plain list, an empty one
// is treated as not given and left out.
JsonValue write_catalog(const RunnerCatalog& c) {
  JsonObject o{{"kind", std::string(catalog_kind_name(c.kind))},
               {"audience", std::string(catalog_audience_name(c.audience))},
               {"visibility", std::string(catalog_visibility_name(c.visibility))},
               {"role", std::string(catalog_role_name(c.role))}};
  put(o, "canonicalSkill", c.canonical_skill);
  put(o, "provider", c.provider);
  put(o, "runtimePath", c.runtime_path);
  if (!c.part_of.empty()) o.emplace("partOf", text_list(c.part_of));
  return o;
}

// Builds the caller and expect objects fully before moving them into the case, since later
// additions to the moved-from locals would not reach the result. Both appear even when empty.
// Missing inputs are written as an empty object, so the output does not tell them from inputs
// declared empty.
JsonValue write_harness_case(const HarnessCase& c) {
  JsonObject caller;
  put(caller, "answers", c.answers);
  if (!c.approvals.empty()) {
    JsonObject approvals;
    for (const auto& [k, v] : c.approvals) approvals.emplace(k, v);
    caller.emplace("approvals", std::move(approvals));
  }
  JsonObject expect;
  put(expect, "status", c.expect.status);
  // A present receipt expectation is written even if it names no member, so the result may hold an
  // empty "receipt" object.
  if (c.expect.receipt) {
    const HarnessReceiptExpectation& r = *c.expect.receipt;
    JsonObject receipt;
    put(receipt, "kind", r.kind);
    put(receipt, "status", r.status);
    put(receipt, "skill_name", r.skill_name);
    put(receipt, "source_type", r.source_type);
    put(receipt, "graph_name", r.graph_name);
    put(receipt, "owner", r.owner);
    expect.emplace("receipt", std::move(receipt));
  }
  put(expect, "steps", c.expect.steps);
  JsonObject o{{"name", c.name},
               {"inputs", c.inputs.value_or(JsonObject{})},
               {"env", text_map(c.env)},
               {"caller", std::move(caller)},
               {"expect", std::move(expect)}};
  put(o, "runner", c.runner);
  return o;
}

// The members runners, tools and skills share.
void put_definition_members(JsonObject& o, const std::optional<RetryPolicy>& retry,
                            const std::optional<IdempotencyBlock>& idempotency, const std::optional<bool>& mutating,
                            const std::optional<ArtifactContract>& artifacts) {
  // An absent mutating flag is left out, whereas false is written, so readers can tell "not
  // stated" from "stated as false".
  if (retry) o.emplace("retry", write_retry(*retry));
  if (idempotency) o.emplace("idempotency", write_idempotency(*idempotency));
  put(o, "mutating", mutating);
  // The check matters because write_artifact_contract answers null for no contract; without it the
  // member would appear as null instead of being left out.
  if (artifacts) o.emplace("artifacts", write_artifact_contract(artifacts));
}

// The name is passed in separately: write_runner_manifest_object hands over the key under which
// the runner is stored, so the key and the "name" member agree.
JsonValue write_runner(const std::string& name, const RunnerDefinition& r) {
  JsonObject o{{"name", name},
               {"default", r.is_default},
               {"source", write_source_object(r.source)},
               {"inputs", write_inputs(r.inputs)},
               {"raw", r.raw}};
  put(o, "auth", r.auth);
  put(o, "risk", r.risk);
  put(o, "runtime", r.runtime);
  put_definition_members(o, r.retry, r.idempotency, r.mutating, r.artifacts);
  put(o, "allowedTools", r.allowed_tools);
  if (r.execution) o.emplace("execution", write_execution(*r.execution));
  put(o, "zelk", r.zelk);
  return o;
}

}  // namespace

// A contract without any member set gives an empty object, which stays distinct from the null for
// no contract. Likewise a present but empty namedEmits map is written as an empty object.
JsonValue write_artifact_contract(const std::optional<ArtifactContract>& contract) {
  if (!contract) return JsonValue();
  JsonObject o;
  put(o, "emits", contract->emits);
  if (contract->named_emits) o.emplace("namedEmits", text_map(*contract->named_emits));
  put(o, "wrapAs", contract->wrap_as);
  return o;
}

// Serves all source types without branching on the type: the optionals that hold a value decide
// which members appear. Every source has type, args and raw. A new source field therefore needs
// its own line here, whichever type uses it.
JsonValue write_source_object(const SkillSource& s) {
  JsonObject o{{"type", std::string(source_kind_name(s.type))}, {"args", text_list(s.args)}, {"raw", s.raw}};
  put(o, "command", s.command);
  put(o, "cwd", s.cwd);
  put(o, "timeoutSeconds", s.timeout_seconds);
  if (s.input_mode) o.emplace("inputMode", std::string(input_mode_name(*s.input_mode)));
  if (s.sandbox) o.emplace("sandbox", write_sandbox(*s.sandbox));
  if (s.server) {
    JsonObject server{{"command", s.server->command}, {"args", text_list(s.server->args)}};
    put(server, "cwd", s.server->cwd);
    o.emplace("server", std::move(server));
  }
  put(o, "catalogRef", s.catalog_ref);
  put(o, "tool", s.tool);
  put(o, "arguments", s.arguments);
  put(o, "agentCardUrl", s.agent_card_url);
  put(o, "agentIdentity", s.agent_identity);
  put(o, "agent", s.agent);
  put(o, "task", s.task);
  put(o, "hook", s.hook);
  put(o, "outputs", s.outputs);
  // Embeds the complete graph object, including the graph's own raw document. The nesting ends
  // there, as steps are written from their own fields and do not come back to this function.
  if (s.graph) o.emplace("graph", write_graph_object(*s.graph));
  if (s.http) {
    JsonObject http{{"url", s.http->url}};
    put(http, "method", s.http->method);
    if (s.http->headers) http.emplace("headers", text_map(*s.http->headers));
    put(http, "allowPrivateNetwork", s.http->allow_private_network);
    o.emplace("http", std::move(http));
  }
  if (s.act) o.emplace("act", write_act(*s.act));
  return o;
}

// The body is written twice, at the top level from the profile and inside "raw" from the document
// it was read from. Both fields are taken as they stand, without comparing them.
JsonValue write_skill_object(const SkillProfile& p) {
  JsonObject raw{{"frontmatter", p.document.frontmatter},
                 {"rawFrontmatter", p.document.raw_frontmatter},
                 {"body", p.document.body}};
  JsonObject o{{"name", p.name},
               {"body", p.body},
               {"source", write_source_object(p.source)},
               {"inputs", write_inputs(p.inputs)},
               {"raw", std::move(raw)}};
  put(o, "description", p.description);
  put(o, "auth", p.auth);
  put(o, "risk", p.risk);
  put(o, "runtime", p.runtime);
  put_definition_members(o, p.retry, p.idempotency, p.mutating, p.artifacts);
  if (p.quality_profile) {
    o.emplace("qualityProfile",
              JsonObject{{"heading", p.quality_profile->heading}, {"content", p.quality_profile->content}});
  }
  put(o, "allowedTools", p.allowed_tools);
  if (p.execution) o.emplace("execution", write_execution(*p.execution));
  put(o, "zelk", p.zelk);
  return o;
}

// Source, label and ref are written even when they are empty strings. The rest appear only when
// given, and a present but empty runner_names list is written as an empty array.
JsonValue write_skill_install_origin(const SkillInstallOrigin& origin) {
  JsonObject o{{"source", origin.source}, {"source_label", origin.source_label}, {"ref", origin.ref}};
  put(o, "skill_id", origin.skill_id);
  put(o, "version", origin.version);
  put(o, "digest", origin.digest);
  put(o, "profile_digest", origin.profile_digest);
  put(o, "runner_names", origin.runner_names);
  put(o, "trust_tier", origin.trust_tier);
  return o;
}

// Steps keep the order of the definition, while groups are keyed by id. Each group also repeats
// its id as "groupId", which is taken from the group itself and not from the map key.
JsonValue write_graph_object(const GraphDefinition& graph) {
  JsonArray steps;
  steps.reserve(graph.steps.size());
  for (const GraphStep& s : graph.steps) steps.push_back(write_step(s));
  JsonObject groups;
  for (const auto& [id, g] : graph.fanout_groups) groups.emplace(id, write_group(g));
  JsonObject o{{"name", graph.name},
               {"steps", std::move(steps)},
               {"fanoutGroups", std::move(groups)},
               {"raw", JsonObject{{"document", graph.raw}}}};
  put(o, "owner", graph.owner);
  // Absent guards leave out "policy" altogether, while a present but empty list gives {"guards":
  // []} inside it.
  if (graph.guards) {
    JsonArray guards;
    for (const GraphGuard& g : *graph.guards) {
      guards.push_back(write_comparison({{"step", g.step}, {"field", g.field}}, g.equals, g.not_equals));
    }
    o.emplace("policy", JsonObject{{"guards", std::move(guards)}});
  }
  return o;
}

// The raw member keeps both the parsed document and its text. Harness cases keep their order, and
// a present but empty list still produces a "harness" object with an empty "cases" array.
JsonValue write_runner_manifest_object(const RunnerManifest& m) {
  JsonObject runners;
  for (const auto& [name, runner] : m.runners) runners.emplace(name, write_runner(name, runner));
  JsonObject o{{"runners", std::move(runners)},
               {"raw", JsonObject{{"document", m.manifest_document.document}, {"raw", m.manifest_document.text}}}};
  put(o, "skill", m.skill);
  if (m.catalog) o.emplace("catalog", write_catalog(*m.catalog));
  if (m.harness_cases) {
    JsonArray cases;
    for (const HarnessCase& c : *m.harness_cases) cases.push_back(write_harness_case(c));
    o.emplace("harness", JsonObject{{"cases", std::move(cases)}});
  }
  return o;
}

// Scopes are written even when empty, unlike the optional members added below. As with manifests,
// raw holds the parsed document next to its original text.
JsonValue write_tool_manifest_object(const ToolManifestDefinition& t) {
  JsonObject o{{"name", t.name},
               {"source", write_source_object(t.source)},
               {"inputs", write_inputs(t.inputs)},
               {"scopes", text_list(t.scopes)},
               {"raw", JsonObject{{"document", t.raw}, {"raw", t.raw_text}}}};
  put(o, "description", t.description);
  put(o, "risk", t.risk);
  put(o, "runtime", t.runtime);
  put_definition_members(o, t.retry, t.idempotency, t.mutating, t.artifacts);
  put(o, "zelk", t.zelk);
  return o;
}

}  // namespace zelk::parser
