// The record writers of the receipt model, written once over any text
// writer W with the calls begin_object, end_object, begin_array, end_array,
// key, null, boolean, string, unsigned_integer, number, value and reference:
// the compact text, the pretty text and the canonical text all come from
// these. Only the writers of receipt texts include this file.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zelk/receipt/receipt.h"
#include "zelk/receipt/receipt_names.h"

namespace zelk::receipt::write_detail {

template <class W>
void put_reference(W& w, std::string_view key, const Reference& r) {
  w.key(key).reference(r);
}

template <class W>
void put_references(W& w, std::string_view key, const std::vector<Reference>& refs) {
  w.key(key).begin_array();
  for (const auto& r : refs) w.reference(r);
  w.end_array();
}

template <class W>
void put_references_unless_empty(W& w, std::string_view key, const std::vector<Reference>& refs) {
  if (!refs.empty()) put_references(w, key, refs);
}

// Left out when absent.
template <class W>
void put_reference_if_present(W& w, std::string_view key, const std::optional<Reference>& r) {
  if (r) put_reference(w, key, *r);
}

// Written as null when absent.
template <class W>
void put_reference_or_null(W& w, std::string_view key, const std::optional<Reference>& r) {
  if (r) {
    put_reference(w, key, *r);
  } else {
    w.key(key).null();
  }
}

template <class W>
void put_text(W& w, std::string_view key, std::string_view text) {
  w.key(key).string(text);
}

template <class W, class T>
void put_text_if_present(W& w, std::string_view key, const std::optional<T>& text) {
  if (text) w.key(key).string(std::string_view(*text));
}

template <class W, class T>
void put_text_or_null(W& w, std::string_view key, const std::optional<T>& text) {
  if (text) {
    w.key(key).string(std::string_view(*text));
  } else {
    w.key(key).null();
  }
}

template <class W>
void put_texts(W& w, std::string_view key, const std::vector<NonEmptyString>& texts) {
  w.key(key).begin_array();
  for (const auto& t : texts) w.string(t.view());
  w.end_array();
}

template <class W>
void put_texts_unless_empty(W& w, std::string_view key, const std::vector<NonEmptyString>& texts) {
  if (!texts.empty()) put_texts(w, key, texts);
}

template <class W, class E>
void put_name(W& w, std::string_view key, E value) {
  w.key(key).string(enum_name(value));
}

template <class W, class E>
void put_names(W& w, std::string_view key, const std::vector<E>& values) {
  w.key(key).begin_array();
  for (E v : values) w.string(enum_name(v));
  w.end_array();
}

template <class W, class T>
void put_unsigned_if_present(W& w, std::string_view key, const std::optional<T>& n) {
  if (n) w.key(key).unsigned_integer(*n);
}

template <class W>
void put_flag_if_set(W& w, std::string_view key, bool flag) {
  if (flag) w.key(key).boolean(true);
}

template <class W>
void put_object(W& w, std::string_view key, const JsonObject& object) {
  w.key(key).begin_object();
  for (const auto& [k, v] : object) w.key(k).value(v);
  w.end_object();
}

template <class W>
void put_object_if_present(W& w, std::string_view key, const std::optional<JsonObject>& object) {
  if (object) put_object(w, key, *object);
}

// ---- records ----

template <class W>
void write_input_context(W& w, const ReceiptInputContext& c) {
  w.begin_object();
  put_text(w, "source", c.source);
  put_text(w, "preview", c.preview);
  put_text(w, "value_hash", c.value_hash);
  w.end_object();
}

template <class W>
void write_subject(W& w, const Subject& s) {
  w.begin_object();
  put_text(w, "kind", s.kind);
  put_reference(w, "ref", s.ref);
  if (s.input_context) {
    w.key("input_context");
    write_input_context(w, *s.input_context);
  }
  w.key("commitments").begin_array();
  for (const auto& c : s.commitments) {
    w.begin_object();
    put_name(w, "scope", c.scope);
    put_name(w, "algorithm", c.algorithm);
    put_text(w, "value", c.value);
    put_text(w, "canonicalization", c.canonicalization);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

template <class W>
void write_effect_limit(W& w, const AuthorityEffectLimit& l) {
  w.begin_object();
  put_text(w, "family", l.family);
  put_text(w, "unit", l.unit);
  put_unsigned_if_present(w, "max_per_call_units", l.max_per_call_units);
  put_unsigned_if_present(w, "max_per_run_units", l.max_per_run_units);
  put_unsigned_if_present(w, "max_per_period_units", l.max_per_period_units);
  put_text_if_present(w, "period", l.period);
  put_texts(w, "channels", l.channels);
  put_text_if_present(w, "realm", l.realm);
  put_text_if_present(w, "peer", l.peer);
  put_text_if_present(w, "operation", l.operation);
  put_unsigned_if_present(w, "preflight_ttl_ms", l.preflight_ttl_ms);
  put_unsigned_if_present(w, "approval_threshold_units", l.approval_threshold_units);
  if (l.authorization_form) put_name(w, "authorization_form", *l.authorization_form);
  put_flag_if_set(w, "preflight_required", l.preflight_required);
  put_flag_if_set(w, "commitment_required", l.commitment_required);
  put_flag_if_set(w, "idempotency_required", l.idempotency_required);
  put_flag_if_set(w, "recovery_required", l.recovery_required);
  put_flag_if_set(w, "receipt_before_success", l.receipt_before_success);
  put_flag_if_set(w, "single_use_capability", l.single_use_capability);
  w.end_object();
}

template <class W>
void write_effect_guard(W& w, const AuthorityEffectGuard& g) {
  w.begin_object();
  put_text(w, "family", g.family);
  if (!g.guard_kinds.empty()) put_names(w, "guard_kinds", g.guard_kinds);
  if (!g.proof_kinds.empty()) put_names(w, "proof_kinds", g.proof_kinds);
  w.end_object();
}

template <class W>
void write_bounds(W& w, const AuthorityBounds& b) {
  w.begin_object();
  put_texts_unless_empty(w, "repo_path_globs", b.repo_path_globs);
  put_texts_unless_empty(w, "branch_patterns", b.branch_patterns);
  put_texts_unless_empty(w, "filesystem_roots", b.filesystem_roots);
  put_texts_unless_empty(w, "network_destinations", b.network_destinations);
  put_texts_unless_empty(w, "deployment_environments", b.deployment_environments);
  put_texts_unless_empty(w, "token_audiences", b.token_audiences);
  if (b.max_cost_units) w.key("max_cost_units").number(*b.max_cost_units);
  if (!b.effect_limits.empty()) {
    w.key("effect_limits").begin_array();
    for (const auto& l : b.effect_limits) write_effect_limit(w, l);
    w.end_array();
  }
  if (!b.effects.empty()) {
    w.key("effects").begin_array();
    for (const auto& g : b.effects) write_effect_guard(w, g);
    w.end_array();
  }
  put_unsigned_if_present(w, "max_runtime_ms", b.max_runtime_ms);
  put_unsigned_if_present(w, "max_fanout", b.max_fanout);
  put_unsigned_if_present(w, "max_child_depth", b.max_child_depth);
  w.end_object();
}

template <class W>
void write_term(W& w, const AuthorityTerm& t) {
  w.begin_object();
  put_text(w, "term_id", t.term_id);
  put_reference(w, "principal_ref", t.principal_ref);
  put_reference(w, "resource_ref", t.resource_ref);
  put_name(w, "resource_family", t.resource_family);
  put_names(w, "verbs", t.verbs);
  w.key("bounds");
  write_bounds(w, t.bounds);
  w.key("conditions").begin_array();
  for (const auto& c : t.conditions) {
    w.begin_object();
    put_text(w, "condition_id", c.condition_id);
    put_name(w, "predicate", c.predicate);
    put_references_unless_empty(w, "refs", c.refs);
    put_object_if_present(w, "parameters", c.parameters);
    w.end_object();
  }
  w.end_array();
  w.key("approvals").begin_array();
  for (const auto& a : t.approvals) {
    w.begin_object();
    put_reference(w, "approval_ref", a.approval_ref);
    put_reference_if_present(w, "approved_by_ref", a.approved_by_ref);
    put_text_if_present(w, "approved_at", a.approved_at);
    put_texts_unless_empty(w, "criterion_ids", a.criterion_ids);
    w.end_object();
  }
  w.end_array();
  put_names(w, "capabilities", t.capabilities);
  put_text_if_present(w, "expires_at", t.expires_at);
  put_reference(w, "issued_by_ref", t.issued_by_ref);
  put_reference_if_present(w, "credential_ref", t.credential_ref);
  w.end_object();
}

template <class W>
void write_subset_proof(W& w, const AuthoritySubsetProof& p) {
  w.begin_object();
  put_reference(w, "parent_authority_ref", p.parent_authority_ref);
  put_text(w, "comparison_algorithm", p.comparison_algorithm);
  put_name(w, "result", p.result);
  w.key("compared_terms").begin_array();
  for (const auto& c : p.compared_terms) {
    w.begin_object();
    put_text(w, "child_term_id", c.child_term_id);
    put_text(w, "parent_term_id", c.parent_term_id);
    put_name(w, "relation", c.relation);
    w.end_object();
  }
  w.end_array();
  put_reference_if_present(w, "proof_ref", p.proof_ref);
  put_text(w, "checked_at", p.checked_at);
  w.end_object();
}

template <class W>
void write_authority(W& w, const ReceiptAuthority& a) {
  w.begin_object();
  put_reference(w, "actor_ref", a.actor_ref);
  put_references(w, "grant_refs", a.grant_refs);
  put_references(w, "scope_refs", a.scope_refs);
  put_references(w, "authority_proof_refs", a.authority_proof_refs);
  w.key("attenuation").begin_object();
  put_reference_or_null(w, "parent_authority_ref", a.attenuation.parent_authority_ref);
  w.key("subset_proof");
  if (a.attenuation.subset_proof) {
    write_subset_proof(w, *a.attenuation.subset_proof);
  } else {
    w.null();
  }
  w.end_object();
  put_reference_if_present(w, "mandate_ref", a.mandate_ref);
  w.key("terms").begin_array();
  for (const auto& t : a.terms) write_term(w, t);
  w.end_array();
  w.key("enforcement").begin_object();
  put_text(w, "profile_hash", a.enforcement.profile_hash);
  put_references(w, "redaction_refs", a.enforcement.redaction_refs);
  put_references(w, "setup_refs", a.enforcement.setup_refs);
  put_references(w, "teardown_refs", a.enforcement.teardown_refs);
  w.end_object();
  w.end_object();
}

template <class W>
void write_success_criteria(W& w, const std::vector<SuccessCriterion>& criteria) {
  w.key("success_criteria").begin_array();
  for (const auto& c : criteria) {
    w.begin_object();
    put_text(w, "criterion_id", c.criterion_id);
    put_text(w, "statement", c.statement);
    w.key("required").boolean(c.required);
    w.end_object();
  }
  w.end_array();
}

template <class W>
void write_intent(W& w, std::string_view key, const Intent& i) {
  w.key(key).begin_object();
  put_text(w, "purpose", i.purpose);
  put_text(w, "legitimacy", i.legitimacy);
  write_success_criteria(w, i.success_criteria);
  put_texts(w, "constraints", i.constraints);
  put_references(w, "derived_from", i.derived_from);
  w.end_object();
}

template <class W>
void write_criterion_bindings(W& w, std::string_view key, const std::vector<CriterionBinding>& bindings) {
  w.key(key).begin_array();
  for (const auto& b : bindings) {
    w.begin_object();
    put_text(w, "criterion_id", b.criterion_id);
    put_name(w, "status", b.status);
    put_references(w, "evidence_refs", b.evidence_refs);
    put_references(w, "verification_refs", b.verification_refs);
    put_text_if_present(w, "summary", b.summary);
    w.end_object();
  }
  w.end_array();
}

template <class W>
void write_closure(W& w, const Closure& c) {
  w.begin_object();
  put_name(w, "disposition", c.disposition);
  put_text(w, "reason_code", c.reason_code);
  put_text(w, "summary", c.summary);
  put_text(w, "closed_at", c.closed_at);
  w.end_object();
}

template <class W>
void write_decision(W& w, const Decision& d) {
  w.begin_object();
  put_text(w, "decision_id", d.decision_id);
  put_name(w, "choice", d.choice);
  w.key("inputs").begin_object();
  put_references(w, "signal_refs", d.inputs.signal_refs);
  put_reference_or_null(w, "target_ref", d.inputs.target_ref);
  put_references(w, "opportunity_refs", d.inputs.opportunity_refs);
  put_reference_or_null(w, "selection_ref", d.inputs.selection_ref);
  w.end_object();
  write_intent(w, "proposed_intent", d.proposed_intent);
  put_text_or_null(w, "selected_act_id", d.selected_act_id);
  put_reference_or_null(w, "selected_harness_ref", d.selected_harness_ref);
  w.key("justification").begin_object();
  put_text(w, "summary", d.justification.summary);
  put_references(w, "evidence_refs", d.justification.evidence_refs);
  w.end_object();
  w.key("closure");
  if (d.closure) {
    write_closure(w, *d.closure);
  } else {
    w.null();
  }
  put_references(w, "artifact_refs", d.artifact_refs);
  w.end_object();
}

template <class W>
void write_verification(W& w, const Verification& v) {
  w.begin_object();
  if (v.schema) put_name(w, "schema", *v.schema);
  put_text_if_present(w, "verification_id", v.verification_id);
  put_name(w, "status", v.status);
  w.key("checks").begin_array();
  for (const auto& c : v.checks) {
    w.begin_object();
    put_text(w, "check_id", c.check_id);
    put_texts(w, "criterion_ids", c.criterion_ids);
    put_name(w, "status", c.status);
    put_text_if_present(w, "summary", c.summary);
    put_references(w, "checked_refs", c.checked_refs);
    put_references(w, "evidence_refs", c.evidence_refs);
    put_text_if_present(w, "verified_at", c.verified_at);
    w.end_object();
  }
  w.end_array();
  put_text_if_present(w, "verified_at", v.verified_at);
  put_references(w, "evidence_refs", v.evidence_refs);
  w.end_object();
}

template <class W>
void write_target_surfaces(W& w, const std::vector<TargetSurface>& surfaces) {
  w.key("target_surfaces").begin_array();
  for (const auto& s : surfaces) {
    w.begin_object();
    put_reference(w, "surface_ref", s.surface_ref);
    w.key("mutating").boolean(s.mutating);
    put_text_if_present(w, "rationale", s.rationale);
    w.end_object();
  }
  w.end_array();
}

template <class W>
void write_revision(W& w, const RevisionDetails& r) {
  w.begin_object();
  w.key("change_request").begin_object();
  put_text(w, "request_id", r.change_request.request_id);
  put_text(w, "summary", r.change_request.summary);
  write_target_surfaces(w, r.change_request.target_surfaces);
  write_success_criteria(w, r.change_request.success_criteria);
  w.end_object();
  w.key("change_plan").begin_object();
  put_text(w, "plan_id", r.change_plan.plan_id);
  put_text(w, "summary", r.change_plan.summary);
  put_texts(w, "steps", r.change_plan.steps);
  put_texts(w, "risks", r.change_plan.risks);
  w.end_object();
  write_target_surfaces(w, r.target_surfaces);
  put_texts(w, "invariants", r.invariants);
  if (r.verification) {
    w.key("verification");
    write_verification(w, *r.verification);
  }
  put_references(w, "handoff_refs", r.handoff_refs);
  put_references(w, "revision_refs", r.revision_refs);
  w.end_object();
}

template <class W>
void write_act(W& w, const ReceiptAct& a) {
  w.begin_object();
  put_text(w, "id", a.id);
  put_name(w, "form", a.form);
  write_intent(w, "intent", a.intent);
  put_text(w, "summary", a.summary);
  write_criterion_bindings(w, "criterion_bindings", a.criterion_bindings);
  if (a.by) {
    w.key("by").begin_object();
    put_text_or_null(w, "provider", a.by->provider);
    put_text_or_null(w, "model", a.by->model);
    put_text_or_null(w, "prompt_version", a.by->prompt_version);
    w.end_object();
  }
  put_references(w, "source_refs", a.source_refs);
  put_references(w, "target_refs", a.target_refs);
  put_references(w, "artifact_refs", a.artifact_refs);
  put_reference_if_present(w, "context_ref", a.context_ref);
  w.key("closure");
  write_closure(w, a.closure);
  if (a.revision) {
    w.key("revision");
    write_revision(w, *a.revision);
  }
  if (a.verification) {
    w.key("verification").begin_object();
    put_texts(w, "criterion_ids", a.verification->criterion_ids);
    w.key("verification");
    write_verification(w, a.verification->verification);
    put_reference_if_present(w, "deployment_ref", a.verification->deployment_ref);
    w.end_object();
  }
  w.end_object();
}

template <class W>
void write_seal(W& w, const Seal& s) {
  w.begin_object();
  put_name(w, "disposition", s.disposition);
  put_text(w, "reason_code", s.reason_code);
  put_text(w, "summary", s.summary);
  put_text(w, "closed_at", s.closed_at);
  put_text(w, "last_observed_at", s.last_observed_at);
  write_criterion_bindings(w, "criteria", s.criteria);
  w.end_object();
}

template <class W>
void write_sync_points(W& w, const std::vector<FanoutReceiptSyncPoint>& points) {
  w.begin_array();
  for (const auto& p : points) {
    w.begin_object();
    put_text(w, "group_id", p.group_id);
    put_name(w, "strategy", p.strategy);
    put_name(w, "decision", p.decision);
    put_text(w, "rule_fired", p.rule_fired);
    put_text(w, "reason", p.reason);
    w.key("branch_count").unsigned_integer(p.branch_count);
    w.key("success_count").unsigned_integer(p.success_count);
    w.key("failure_count").unsigned_integer(p.failure_count);
    w.key("required_successes").unsigned_integer(p.required_successes);
    put_texts(w, "branch_receipts", p.branch_receipts);
    put_object_if_present(w, "gate", p.gate);
    w.end_object();
  }
  w.end_array();
}

template <class W>
void write_lineage(W& w, const Lineage& l) {
  w.begin_object();
  put_reference_if_present(w, "parent", l.parent);
  put_reference_if_present(w, "previous", l.previous);
  put_references(w, "children", l.children);
  w.key("sync");
  write_sync_points(w, l.sync);
  put_reference_if_present(w, "resume_ref", l.resume_ref);
  w.end_object();
}

template <class W>
void write_receipt_members(W& w, const Receipt& r) {
  w.begin_object();
  put_name(w, "schema", r.schema);
  put_text(w, "id", r.id);
  put_text(w, "created_at", r.created_at);
  put_text(w, "canonicalization", r.canonicalization);
  w.key("issuer").begin_object();
  put_name(w, "type", r.issuer.type);
  put_text(w, "kid", r.issuer.kid);
  put_text(w, "public_key_sha256", r.issuer.public_key_sha256);
  w.end_object();
  w.key("signature").begin_object();
  put_name(w, "alg", r.signature.alg);
  put_text(w, "value", r.signature.value);
  w.end_object();
  put_text(w, "digest", r.digest);
  w.key("idempotency").begin_object();
  put_text(w, "intent_key", r.idempotency.intent_key);
  put_text(w, "trigger_fingerprint", r.idempotency.trigger_fingerprint);
  put_text(w, "content_hash", r.idempotency.content_hash);
  w.end_object();
  w.key("subject");
  write_subject(w, r.subject);
  w.key("authority");
  write_authority(w, r.authority);
  put_references(w, "signals", r.signals);
  w.key("decisions").begin_array();
  for (const auto& d : r.decisions) write_decision(w, d);
  w.end_array();
  w.key("acts").begin_array();
  for (const auto& a : r.acts) write_act(w, a);
  w.end_array();
  w.key("seal");
  write_seal(w, r.seal);
  if (r.lineage) {
    w.key("lineage");
    write_lineage(w, *r.lineage);
  }
  put_object_if_present(w, "metadata", r.metadata);
  w.end_object();
}

}  // namespace zelk::receipt::write_detail
