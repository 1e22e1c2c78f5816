// The record writers of the receipt model, written once over any text
// writer W with the calls begin_object, end_object, begin_array, end_array,
// key, null, boolean, string, unsigned_integer, number, value and reference,
// and the flag kNameOrder (objects in the order of their member names): the
// compact text, the pretty text and the canonical text all come from these.
// Only the writers of receipt texts include this file.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/receipt/receipt.h"
#include "zelk/receipt/receipt_names.h"

namespace zelk::receipt::write_detail {

// The key call must hand back something the value call can be chained to. Every helper here counts
// on that, and on each key being followed by exactly one value.
template <class W>
void put_reference(W& w, std::string_view key, const Reference& r) {
  w.key(key).reference(r);
}

// An empty list is still written, as the key with [], so a reader sees the member either way. Use
// put_references_unless_empty where an empty list must leave no member at all.
template <class W>
void put_references(W& w, std::string_view key, const std::vector<Reference>& refs) {
  w.key(key).begin_array();
  // Array elements carry no key, so the writer is called directly and not through put_reference.
  for (const auto& r : refs) w.reference(r);
  w.end_array();
}

// The emptiness test comes before the key, so an empty list leaves no trace in the text. Changing
// a row from put_references to this one alters the text of records whose list is empty.
template <class W>
void put_references_unless_empty(W& w, std::string_view key, const std::vector<Reference>& refs) {
  if (!refs.empty()) put_references(w, key, refs);
}

// Left out when absent.
template <class W>
void put_reference_if_present(W& w, std::string_view key, const std::optional<Reference>& r) {
  // The optional is tested before anything is written, because a key that has gone out must get a
  // value.
  if (r) put_reference(w, key, *r);
}

// Written as null when absent.
template <class W>
void put_reference_or_null(W& w, std::string_view key, const std::optional<Reference>& r) {
  // Both branches write the key, so the member is present in the text whatever the record holds.
  if (r) {
    put_reference(w, key, *r);
  } else {
    w.key(key).null();
  }
}

// Takes whatever converts implicitly to a string_view, and writes an empty text as an empty
// string, not as a missing member. Nothing here escapes the text; it goes to the writer's string
// call as it stands.
template <class W>
void put_text(W& w, std::string_view key, std::string_view text) {
  w.key(key).string(text);
}

// Absent and empty differ: an absent optional writes nothing, while one holding an empty text
// writes the key with an empty string.
template <class W, class T>
void put_text_if_present(W& w, std::string_view key, const std::optional<T>& text) {
  // The conversion is spelled out so that T may be a type whose conversion to string_view is
  // explicit.
  if (text) w.key(key).string(std::string_view(*text));
}

// The counterpart of put_text_if_present for members that must show up in every text: absence
// becomes null, which stays distinct from an empty string.
template <class W, class T>
void put_text_or_null(W& w, std::string_view key, const std::optional<T>& text) {
  if (text) {
    w.key(key).string(std::string_view(*text));
  } else {
    w.key(key).null();
  }
}

// Keeps the order of the vector and its duplicates; name ordering applies to object members, not
// to array elements. An empty vector gives [].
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

// An enum value goes out as the string enum_name gives for it, never as its number, so renumbering
// an enum leaves the text alone while a changed name changes it.
template <class W, class E>
void put_name(W& w, std::string_view key, E value) {
  w.key(key).string(enum_name(value));
}

// Writes the names in vector order, with [] for an empty vector. Rows that must drop an empty list
// test for it themselves before calling this.
template <class W, class E>
void put_names(W& w, std::string_view key, const std::vector<E>& values) {
  w.key(key).begin_array();
  for (E v : values) w.string(enum_name(v));
  w.end_array();
}

// The test is for presence, not for a value other than zero: an optional holding 0 is written as
// 0, and an empty one leaves the member out. For a limit, that keeps "zero allowed" apart from "no
// limit stated".
template <class W, class T>
void put_unsigned_if_present(W& w, std::string_view key, const std::optional<T>& n) {
  if (n) w.key(key).unsigned_integer(*n);
}

// The member is either true or missing; false is never written. A reader has to take a missing
// flag as false, so a flag whose false value must be visible needs boolean(flag) instead, as in
// write_success_criterion.
template <class W>
void put_flag_if_set(W& w, std::string_view key, bool flag) {
  if (flag) w.key(key).boolean(true);
}

// Write is a template argument rather than a function parameter, so the element writer is known
// when compiling. It must already be bound to the writer type, as in
// put_list<write_commitment<W>>(w, k, items); W and T are then deduced from the arguments. An
// empty vector gives [].
template <auto Write, class W, class T>
void put_list(W& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  // Write must produce one complete value per element and no key, which the record writers below
  // do by opening and closing their own object.
  for (const auto& item : items) Write(w, item);
  w.end_array();
}

// Writes a free-form object whose names are not known when compiling, so the row tables and
// name_order play no part in it: members come out in the order in which JsonObject iterates.
template <class W>
void put_object(W& w, std::string_view key, const JsonObject& object) {
  w.key(key).begin_object();
  // Nested arrays and objects inside v are left to the writer's value call; this loop handles the
  // top level alone.
  for (const auto& [k, v] : object) w.key(k).value(v);
  w.end_object();
}

// A present but empty object is written as {}, and an absent one leaves no member.
template <class W>
void put_object_if_present(W& w, std::string_view key, const std::optional<JsonObject>& object) {
  if (object) put_object(w, key, *object);
}

// Each record is a table of its members in declaration order. A writer whose
// objects must be canonical (`W::kNameOrder`) takes the same rows in the order
// of their names, fixed when the program is compiled, so no object is
// rearranged after it is written.

// One member: its name, and the function that writes it under that name, or
// writes nothing when the member is left out.
template <class W, class R>
struct MemberRow {
  // A view, not a copy, so it must point at storage that outlives the table; the rows below use
  // string literals.
  std::string_view key;
  // A plain function pointer, so the lambda in a row cannot capture anything and must reach all it
  // needs through its three arguments. It receives the row's own key, which keeps each name
  // spelled once. To leave the member out, it must return before calling w.key.
  void (*write)(W&, std::string_view, const R&);
};

// Returns a permutation: entry i is the declaration index of the row to write in place i. For the
// issuer rows type, kid, public_key_sha256 the result is {1, 2, 0}, which writes kid,
// public_key_sha256, type. The rows themselves do not move.
template <class Row, size_t N>
constexpr std::array<uint8_t, N> name_order(const Row (&rows)[N]) {
  std::array<uint8_t, N> order{};
  // Starts from the identity order. The cast to uint8_t loses nothing because write_record refuses
  // tables of 256 rows or more.
  for (size_t i = 0; i < N; ++i) order[i] = static_cast<uint8_t>(i);
  // Names compare byte by byte, so an underscore sorts before any lowercase letter: effect_limits
  // comes before effects because '_' is less than 's'. A name that is a prefix of another comes
  // first, as id before idempotency. std::sort does not keep the order of equal names, so a
  // definite result depends on the names being unique.
  std::sort(order.begin(), order.end(), [&](uint8_t a, uint8_t b) { return rows[a].key < rows[b].key; });
  return order;
}

// Sorting puts equal names side by side, so comparing neighbours is enough to find any duplicate.
// It runs inside a static_assert, and a repeated name therefore stops the build.
template <class Row, size_t N>
constexpr bool names_unique(const Row (&rows)[N]) {
  const auto order = name_order(rows);
  // Starts at 1 because each step looks back at order[i - 1]; a table with one row passes without
  // a comparison.
  for (size_t i = 1; i < N; ++i) {
    if (rows[order[i - 1]].key == rows[order[i]].key) return false;
  }
  return true;
}

// Writes the member at position I of `Rows`; the row is a constant, so the
// call is direct and can be inlined.
template <auto& Rows, size_t I, class W, class R>
void write_row(W& w, const R& r) {
  constexpr auto row = Rows[I];
  row.write(w, row.key, r);
}

// The index pack runs over places 0 to N - 1, and the fold over the comma operator makes the calls
// strictly left to right, so the order of the pack is the order of the text. With kNameOrder,
// place 0 of the issuer takes row 1 (kid); without it, place 0 takes row 0 (type).
template <auto& Rows, class W, class R, size_t... I>
void write_rows(W& w, const R& r, std::index_sequence<I...>) {
  // Must be constexpr because its entries are used as template arguments below. W::kNameOrder must
  // be a compile-time constant for the same reason.
  static constexpr auto kOrder = name_order(Rows);
  (write_row<Rows, (W::kNameOrder ? kOrder[I] : I)>(w, r), ...);
}

// Writes `r` as an object of the members `Rows`.
template <auto& Rows, class W, class R>
void write_record(W& w, const R& r) {
  // The size test stands first so that names_unique is not evaluated for a table whose indices
  // would not fit in the uint8_t entries of name_order. Uniqueness also matters to readers, since
  // an object with a repeated name has no single agreed meaning in JSON.
  static_assert(std::size(Rows) < 256 && names_unique(Rows), "member names of a record must be unique");
  // Opens the object without a key. The caller must have just written a key, be inside an array,
  // or be at the top of the text.
  w.begin_object();
  // Rows that leave their member out simply write nothing here, so when all of them do, the result
  // is {}.
  write_rows<Rows>(w, r, std::make_index_sequence<std::size(Rows)>());
  w.end_object();
}

// Writes its three texts unconditionally. Whether there is an input context at all is decided by
// write_subject.
template <class W>
void write_input_context(W& w, const ReceiptInputContext& c) {
  // The table must be static because write_record takes it by reference as a template argument,
  // which needs an object with static storage. It sits inside the function because its type
  // depends on W. The generic lambdas convert to the function pointer type of MemberRow. All
  // record writers below follow this pattern, and moving a row changes the text only for writers
  // without kNameOrder.
  static constexpr MemberRow<W, ReceiptInputContext> kRows[] = {
      {"source", [](auto& w, auto k, auto& c) { put_text(w, k, c.source); }},
      {"preview", [](auto& w, auto k, auto& c) { put_text(w, k, c.preview); }},
      {"value_hash", [](auto& w, auto k, auto& c) { put_text(w, k, c.value_hash); }},
  };
  write_record<kRows>(w, c);
}

// Used as the element writer of the subject's commitments. The enum members go out by name, the
// other two as stored text.
template <class W>
void write_commitment(W& w, const ReceiptCommitment& c) {
  static constexpr MemberRow<W, ReceiptCommitment> kRows[] = {
      {"scope", [](auto& w, auto k, auto& c) { put_name(w, k, c.scope); }},
      {"algorithm", [](auto& w, auto k, auto& c) { put_name(w, k, c.algorithm); }},
      {"value", [](auto& w, auto k, auto& c) { put_text(w, k, c.value); }},
      {"canonicalization", [](auto& w, auto k, auto& c) { put_text(w, k, c.canonicalization); }},
  };
  write_record<kRows>(w, c);
}

// The input context is dropped when absent, but commitments is written even when empty, as [].
template <class W>
void write_subject(W& w, const Subject& s) {
  static constexpr MemberRow<W, Subject> kRows[] = {
      {"kind", [](auto& w, auto k, auto& s) { put_text(w, k, s.kind); }},
      {"ref", [](auto& w, auto k, auto& s) { put_reference(w, k, s.ref); }},
      {"input_context",
       [](auto& w, auto k, auto& s) {
         // Returning before w.key is essential: a key already written without a value would leave
         // the object malformed.
         if (!s.input_context) return;
         // A nested record is written in two steps, the key here and then the record writer, which
         // supplies the object as its value.
         w.key(k);
         write_input_context(w, *s.input_context);
       }},
      {"commitments", [](auto& w, auto k, auto& s) { put_list<write_commitment<W>>(w, k, s.commitments); }},
  };
  write_record<kRows>(w, s);
}

// Mixes three rules. The family, unit and channels members are written even when empty; optional
// numbers, texts and the authorization form appear when set, zero included; the boolean members
// appear only when true. A limit with max_per_call_units of 0 therefore writes that member, while
// preflight_required of false leaves nothing behind.
template <class W>
void write_effect_limit(W& w, const AuthorityEffectLimit& l) {
  using L = AuthorityEffectLimit;
  static constexpr MemberRow<W, L> kRows[] = {
      {"family", [](auto& w, auto k, auto& l) { put_text(w, k, l.family); }},
      {"unit", [](auto& w, auto k, auto& l) { put_text(w, k, l.unit); }},
      {"max_per_call_units", [](auto& w, auto k, auto& l) { put_unsigned_if_present(w, k, l.max_per_call_units); }},
      {"max_per_run_units", [](auto& w, auto k, auto& l) { put_unsigned_if_present(w, k, l.max_per_run_units); }},
      {"max_per_period_units",
       [](auto& w, auto k, auto& l) { put_unsigned_if_present(w, k, l.max_per_period_units); }},
      {"period", [](auto& w, auto k, auto& l) { put_text_if_present(w, k, l.period); }},
      {"channels", [](auto& w, auto k, auto& l) { put_texts(w, k, l.channels); }},
      {"realm", [](auto& w, auto k, auto& l) { put_text_if_present(w, k, l.realm); }},
      {"peer", [](auto& w, auto k, auto& l) { put_text_if_present(w, k, l.peer); }},
      {"operation", [](auto& w, auto k, auto& l) { put_text_if_present(w, k, l.operation); }},
      {"preflight_ttl_ms", [](auto& w, auto k, auto& l) { put_unsigned_if_present(w, k, l.preflight_ttl_ms); }},
      {"approval_threshold_units",
       [](auto& w, auto k, auto& l) { put_unsigned_if_present(w, k, l.approval_threshold_units); }},
      {"authorization_form",
       [](auto& w, auto k, auto& l) {
         // put_name has no form for optionals, so presence is tested here before the key is
         // written.
         if (l.authorization_form) put_name(w, k, *l.authorization_form);
       }},
      {"preflight_required", [](auto& w, auto k, auto& l) { put_flag_if_set(w, k, l.preflight_required); }},
      {"commitment_required", [](auto& w, auto k, auto& l) { put_flag_if_set(w, k, l.commitment_required); }},
      {"idempotency_required", [](auto& w, auto k, auto& l) { put_flag_if_set(w, k, l.idempotency_required); }},
      {"recovery_required", [](auto& w, auto k, auto& l) { put_flag_if_set(w, k, l.recovery_required); }},
      {"receipt_before_success",
       [](auto& w, auto k, auto& l) { put_flag_if_set(w, k, l.receipt_before_success); }},
      {"single_use_capability", [](auto& w, auto k, auto& l) { put_flag_if_set(w, k, l.single_use_capability); }},
  };
  write_record<kRows>(w, l);
}

// The family is the one member sure to appear; each list of kinds is left out when empty.
template <class W>
void write_effect_guard(W& w, const AuthorityEffectGuard& g) {
  static constexpr MemberRow<W, AuthorityEffectGuard> kRows[] = {
      {"family", [](auto& w, auto k, auto& g) { put_text(w, k, g.family); }},
      {"guard_kinds",
       [](auto& w, auto k, auto& g) {
         // The test stands outside because put_names would write [] for an empty list.
         if (!g.guard_kinds.empty()) put_names(w, k, g.guard_kinds);
       }},
      {"proof_kinds",
       [](auto& w, auto k, auto& g) {
         if (!g.proof_kinds.empty()) put_names(w, k, g.proof_kinds);
       }},
  };
  write_record<kRows>(w, g);
}

// Every row can leave its member out, so bounds with nothing set come out as {}. An omitted member
// means the list was empty or the number was not set; the text does not show an empty list in any
// other way.
template <class W>
void write_bounds(W& w, const AuthorityBounds& b) {
  static constexpr MemberRow<W, AuthorityBounds> kRows[] = {
      {"repo_path_globs", [](auto& w, auto k, auto& b) { put_texts_unless_empty(w, k, b.repo_path_globs); }},
      {"branch_patterns", [](auto& w, auto k, auto& b) { put_texts_unless_empty(w, k, b.branch_patterns); }},
      {"filesystem_roots", [](auto& w, auto k, auto& b) { put_texts_unless_empty(w, k, b.filesystem_roots); }},
      {"network_destinations",
       [](auto& w, auto k, auto& b) { put_texts_unless_empty(w, k, b.network_destinations); }},
      {"deployment_environments",
       [](auto& w, auto k, auto& b) { put_texts_unless_empty(w, k, b.deployment_environments); }},
      {"token_audiences", [](auto& w, auto k, auto& b) { put_texts_unless_empty(w, k, b.token_audiences); }},
      {"max_cost_units",
       [](auto& w, auto k, auto& b) {
         // Goes through number and not unsigned_integer, unlike the other numeric bounds, so its
         // text form is settled by the writer's number call.
         if (b.max_cost_units) w.key(k).number(*b.max_cost_units);
       }},
      {"effect_limits",
       [](auto& w, auto k, auto& b) {
         // put_list alone would write [] here, so the test is what keeps an empty list out of the
         // text.
         if (!b.effect_limits.empty()) put_list<write_effect_limit<W>>(w, k, b.effect_limits);
       }},
      {"effects",
       [](auto& w, auto k, auto& b) {
         // Follows the same rule as effect_limits, but with the guard writer: the two lists hold
         // different record types and must not swap their element writers.
         if (!b.effects.empty()) put_list<write_effect_guard<W>>(w, k, b.effects);
       }},
      {"max_runtime_ms", [](auto& w, auto k, auto& b) { put_unsigned_if_present(w, k, b.max_runtime_ms); }},
      {"max_fanout", [](auto& w, auto k, auto& b) { put_unsigned_if_present(w, k, b.max_fanout); }},
      {"max_child_depth", [](auto& w, auto k, auto& b) { put_unsigned_if_present(w, k, b.max_child_depth); }},
  };
  write_record<kRows>(w, b);
}

// Empty refs and absent parameters leave no member, whereas parameters that are present but empty
// still give {}.
template <class W>
void write_condition(W& w, const AuthorityCondition& c) {
  static constexpr MemberRow<W, AuthorityCondition> kRows[] = {
      {"condition_id", [](auto& w, auto k, auto& c) { put_text(w, k, c.condition_id); }},
      {"predicate", [](auto& w, auto k, auto& c) { put_name(w, k, c.predicate); }},
      {"refs", [](auto& w, auto k, auto& c) { put_references_unless_empty(w, k, c.refs); }},
      {"parameters", [](auto& w, auto k, auto& c) { put_object_if_present(w, k, c.parameters); }},
  };
  write_record<kRows>(w, c);
}

// Needs the approval reference; who approved, when, and the criteria appear only if the record has
// them.
template <class W>
void write_approval(W& w, const AuthorityApproval& a) {
  static constexpr MemberRow<W, AuthorityApproval> kRows[] = {
      {"approval_ref", [](auto& w, auto k, auto& a) { put_reference(w, k, a.approval_ref); }},
      {"approved_by_ref", [](auto& w, auto k, auto& a) { put_reference_if_present(w, k, a.approved_by_ref); }},
      {"approved_at", [](auto& w, auto k, auto& a) { put_text_if_present(w, k, a.approved_at); }},
      {"criterion_ids", [](auto& w, auto k, auto& a) { put_texts_unless_empty(w, k, a.criterion_ids); }},
  };
  write_record<kRows>(w, a);
}

// The lists conditions, approvals, verbs and capabilities are written even when empty, unlike the
// lists inside bounds. Of all the rows, expires_at and credential_ref are the two that can be
// missing from the text.
template <class W>
void write_term(W& w, const AuthorityTerm& t) {
  static constexpr MemberRow<W, AuthorityTerm> kRows[] = {
      {"term_id", [](auto& w, auto k, auto& t) { put_text(w, k, t.term_id); }},
      {"principal_ref", [](auto& w, auto k, auto& t) { put_reference(w, k, t.principal_ref); }},
      {"resource_ref", [](auto& w, auto k, auto& t) { put_reference(w, k, t.resource_ref); }},
      {"resource_family", [](auto& w, auto k, auto& t) { put_name(w, k, t.resource_family); }},
      {"verbs", [](auto& w, auto k, auto& t) { put_names(w, k, t.verbs); }},
      {"bounds",
       [](auto& w, auto k, auto& t) {
         // The key goes out unconditionally, so a term without any bounds still carries "bounds":
         // {}.
         w.key(k);
         write_bounds(w, t.bounds);
       }},
      {"conditions", [](auto& w, auto k, auto& t) { put_list<write_condition<W>>(w, k, t.conditions); }},
      {"approvals", [](auto& w, auto k, auto& t) { put_list<write_approval<W>>(w, k, t.approvals); }},
      {"capabilities", [](auto& w, auto k, auto& t) { put_names(w, k, t.capabilities); }},
      {"expires_at", [](auto& w, auto k, auto& t) { put_text_if_present(w, k, t.expires_at); }},
      {"issued_by_ref", [](auto& w, auto k, auto& t) { put_reference(w, k, t.issued_by_ref); }},
      {"credential_ref", [](auto& w, auto k, auto& t) { put_reference_if_present(w, k, t.credential_ref); }},
  };
  write_record<kRows>(w, t);
}

// Element writer for compared_terms in write_subset_proof. It names both terms by their ids and
// does not check that such terms exist.
template <class W>
void write_subset_comparison(W& w, const AuthoritySubsetComparison& c) {
  static constexpr MemberRow<W, AuthoritySubsetComparison> kRows[] = {
      {"child_term_id", [](auto& w, auto k, auto& c) { put_text(w, k, c.child_term_id); }},
      {"parent_term_id", [](auto& w, auto k, auto& c) { put_text(w, k, c.parent_term_id); }},
      {"relation", [](auto& w, auto k, auto& c) { put_name(w, k, c.relation); }},
  };
  write_record<kRows>(w, c);
}

// Records a comparison that was made elsewhere: the result and the compared terms are copied out,
// not worked out here. An absent proof_ref is left out, while compared_terms may be [].
template <class W>
void write_subset_proof(W& w, const AuthoritySubsetProof& p) {
  static constexpr MemberRow<W, AuthoritySubsetProof> kRows[] = {
      {"parent_authority_ref", [](auto& w, auto k, auto& p) { put_reference(w, k, p.parent_authority_ref); }},
      {"comparison_algorithm", [](auto& w, auto k, auto& p) { put_text(w, k, p.comparison_algorithm); }},
      {"result", [](auto& w, auto k, auto& p) { put_name(w, k, p.result); }},
      {"compared_terms",
       [](auto& w, auto k, auto& p) { put_list<write_subset_comparison<W>>(w, k, p.compared_terms); }},
      {"proof_ref", [](auto& w, auto k, auto& p) { put_reference_if_present(w, k, p.proof_ref); }},
      {"checked_at", [](auto& w, auto k, auto& p) { put_text(w, k, p.checked_at); }},
  };
  write_record<kRows>(w, p);
}

// Both members are written in every case, with null for an absent one. With neither set the text
// is {"parent_authority_ref": null, "subset_proof": null}, not {}.
template <class W>
void write_attenuation(W& w, const AuthorityAttenuation& a) {
  static constexpr MemberRow<W, AuthorityAttenuation> kRows[] = {
      {"parent_authority_ref",
       [](auto& w, auto k, auto& a) { put_reference_or_null(w, k, a.parent_authority_ref); }},
      {"subset_proof",
       [](auto& w, auto k, auto& a) {
         // The key is written once ahead of the branch, and each branch then supplies exactly one
         // value. Keep that balance when changing either side.
         w.key(k);
         if (a.subset_proof) {
           write_subset_proof(w, *a.subset_proof);
         } else {
           w.null();
         }
       }},
  };
  write_record<kRows>(w, a);
}

// All three reference lists use put_references, so a list without entries shows as [] and this
// object has the same four members in every text.
template <class W>
void write_enforcement(W& w, const ReceiptEnforcement& e) {
  static constexpr MemberRow<W, ReceiptEnforcement> kRows[] = {
      {"profile_hash", [](auto& w, auto k, auto& e) { put_text(w, k, e.profile_hash); }},
      {"redaction_refs", [](auto& w, auto k, auto& e) { put_references(w, k, e.redaction_refs); }},
      {"setup_refs", [](auto& w, auto k, auto& e) { put_references(w, k, e.setup_refs); }},
      {"teardown_refs", [](auto& w, auto k, auto& e) { put_references(w, k, e.teardown_refs); }},
  };
  write_record<kRows>(w, e);
}

// Gathers the nested authority records. The mandate_ref row is the only one that can drop its
// member; attenuation and enforcement are plain members and are written unconditionally.
template <class W>
void write_authority(W& w, const ReceiptAuthority& a) {
  static constexpr MemberRow<W, ReceiptAuthority> kRows[] = {
      {"actor_ref", [](auto& w, auto k, auto& a) { put_reference(w, k, a.actor_ref); }},
      {"grant_refs", [](auto& w, auto k, auto& a) { put_references(w, k, a.grant_refs); }},
      {"scope_refs", [](auto& w, auto k, auto& a) { put_references(w, k, a.scope_refs); }},
      {"authority_proof_refs", [](auto& w, auto k, auto& a) { put_references(w, k, a.authority_proof_refs); }},
      {"attenuation",
       [](auto& w, auto k, auto& a) {
         // No presence test is needed, since attenuation is held by value; what may be absent
         // inside it is written as null by write_attenuation.
         w.key(k);
         write_attenuation(w, a.attenuation);
       }},
      {"mandate_ref", [](auto& w, auto k, auto& a) { put_reference_if_present(w, k, a.mandate_ref); }},
      {"terms", [](auto& w, auto k, auto& a) { put_list<write_term<W>>(w, k, a.terms); }},
      {"enforcement",
       [](auto& w, auto k, auto& a) {
         w.key(k);
         write_enforcement(w, a.enforcement);
       }},
  };
  write_record<kRows>(w, a);
}

// Shared by write_intent and write_change_request, so a change here shows in both places. The
// required member is written as true or false, unlike the flags of put_flag_if_set, so an optional
// criterion is stated openly.
template <class W>
void write_success_criterion(W& w, const SuccessCriterion& c) {
  static constexpr MemberRow<W, SuccessCriterion> kRows[] = {
      {"criterion_id", [](auto& w, auto k, auto& c) { put_text(w, k, c.criterion_id); }},
      {"statement", [](auto& w, auto k, auto& c) { put_text(w, k, c.statement); }},
      {"required", [](auto& w, auto k, auto& c) { w.key(k).boolean(c.required); }},
  };
  write_record<kRows>(w, c);
}

// Shared by decisions, as proposed_intent, and by acts, as intent. No member is ever left out;
// empty lists become [].
template <class W>
void write_intent(W& w, const Intent& i) {
  static constexpr MemberRow<W, Intent> kRows[] = {
      {"purpose", [](auto& w, auto k, auto& i) { put_text(w, k, i.purpose); }},
      {"legitimacy", [](auto& w, auto k, auto& i) { put_text(w, k, i.legitimacy); }},
      {"success_criteria",
       [](auto& w, auto k, auto& i) { put_list<write_success_criterion<W>>(w, k, i.success_criteria); }},
      {"constraints", [](auto& w, auto k, auto& i) { put_texts(w, k, i.constraints); }},
      {"derived_from", [](auto& w, auto k, auto& i) { put_references(w, k, i.derived_from); }},
  };
  write_record<kRows>(w, i);
}

// Serves both the criterion_bindings of an act and the criteria of the seal, so the two have one
// shape. A missing summary leaves no member.
template <class W>
void write_criterion_binding(W& w, const CriterionBinding& b) {
  static constexpr MemberRow<W, CriterionBinding> kRows[] = {
      {"criterion_id", [](auto& w, auto k, auto& b) { put_text(w, k, b.criterion_id); }},
      {"status", [](auto& w, auto k, auto& b) { put_name(w, k, b.status); }},
      {"evidence_refs", [](auto& w, auto k, auto& b) { put_references(w, k, b.evidence_refs); }},
      {"verification_refs", [](auto& w, auto k, auto& b) { put_references(w, k, b.verification_refs); }},
      {"summary", [](auto& w, auto k, auto& b) { put_text_if_present(w, k, b.summary); }},
  };
  write_record<kRows>(w, b);
}

// Always writes four members. The callers differ on absence: a decision without a closure writes
// null, while an act holds its closure by value and writes it every time.
template <class W>
void write_closure(W& w, const Closure& c) {
  static constexpr MemberRow<W, Closure> kRows[] = {
      {"disposition", [](auto& w, auto k, auto& c) { put_name(w, k, c.disposition); }},
      {"reason_code", [](auto& w, auto k, auto& c) { put_text(w, k, c.reason_code); }},
      {"summary", [](auto& w, auto k, auto& c) { put_text(w, k, c.summary); }},
      {"closed_at", [](auto& w, auto k, auto& c) { put_text(w, k, c.closed_at); }},
  };
  write_record<kRows>(w, c);
}

// The two single references become null when absent and the two lists become [], so all four
// members are present in every text.
template <class W>
void write_decision_inputs(W& w, const DecisionInputs& i) {
  static constexpr MemberRow<W, DecisionInputs> kRows[] = {
      {"signal_refs", [](auto& w, auto k, auto& i) { put_references(w, k, i.signal_refs); }},
      {"target_ref", [](auto& w, auto k, auto& i) { put_reference_or_null(w, k, i.target_ref); }},
      {"opportunity_refs", [](auto& w, auto k, auto& i) { put_references(w, k, i.opportunity_refs); }},
      {"selection_ref", [](auto& w, auto k, auto& i) { put_reference_or_null(w, k, i.selection_ref); }},
  };
  write_record<kRows>(w, i);
}

// Takes the summary even when it is empty, and the evidence list as [] when there is none.
template <class W>
void write_justification(W& w, const DecisionJustification& j) {
  static constexpr MemberRow<W, DecisionJustification> kRows[] = {
      {"summary", [](auto& w, auto k, auto& j) { put_text(w, k, j.summary); }},
      {"evidence_refs", [](auto& w, auto k, auto& j) { put_references(w, k, j.evidence_refs); }},
  };
  write_record<kRows>(w, j);
}

// Nothing is ever left out: an absent act id, harness reference or closure becomes null. Every
// decision therefore has the same nine members, and replacing an "or null" helper by an "if
// present" one would change the text of existing records.
template <class W>
void write_decision(W& w, const Decision& d) {
  static constexpr MemberRow<W, Decision> kRows[] = {
      {"decision_id", [](auto& w, auto k, auto& d) { put_text(w, k, d.decision_id); }},
      {"choice", [](auto& w, auto k, auto& d) { put_name(w, k, d.choice); }},
      {"inputs",
       [](auto& w, auto k, auto& d) {
         w.key(k);
         write_decision_inputs(w, d.inputs);
       }},
      {"proposed_intent",
       [](auto& w, auto k, auto& d) {
         w.key(k);
         write_intent(w, d.proposed_intent);
       }},
      {"selected_act_id", [](auto& w, auto k, auto& d) { put_text_or_null(w, k, d.selected_act_id); }},
      {"selected_harness_ref",
       [](auto& w, auto k, auto& d) { put_reference_or_null(w, k, d.selected_harness_ref); }},
      {"justification",
       [](auto& w, auto k, auto& d) {
         w.key(k);
         write_justification(w, d.justification);
       }},
      {"closure",
       [](auto& w, auto k, auto& d) {
         w.key(k);
         // The null branch keeps the key written just before from standing without a value.
         if (d.closure) {
           write_closure(w, *d.closure);
         } else {
           w.null();
         }
       }},
      {"artifact_refs", [](auto& w, auto k, auto& d) { put_references(w, k, d.artifact_refs); }},
  };
  write_record<kRows>(w, d);
}

// Its lists appear even when empty, but summary and verified_at are left out when absent. The
// status is written as stored and is not derived from the evidence.
template <class W>
void write_verification_check(W& w, const VerificationCheck& c) {
  static constexpr MemberRow<W, VerificationCheck> kRows[] = {
      {"check_id", [](auto& w, auto k, auto& c) { put_text(w, k, c.check_id); }},
      {"criterion_ids", [](auto& w, auto k, auto& c) { put_texts(w, k, c.criterion_ids); }},
      {"status", [](auto& w, auto k, auto& c) { put_name(w, k, c.status); }},
      {"summary", [](auto& w, auto k, auto& c) { put_text_if_present(w, k, c.summary); }},
      {"checked_refs", [](auto& w, auto k, auto& c) { put_references(w, k, c.checked_refs); }},
      {"evidence_refs", [](auto& w, auto k, auto& c) { put_references(w, k, c.evidence_refs); }},
      {"verified_at", [](auto& w, auto k, auto& c) { put_text_if_present(w, k, c.verified_at); }},
  };
  write_record<kRows>(w, c);
}

// Reached by two paths, from write_revision and from write_verification_details, so both share
// this shape. The schema, verification_id and verified_at members may be missing; checks and
// evidence_refs may be [] but are there.
template <class W>
void write_verification(W& w, const Verification& v) {
  static constexpr MemberRow<W, Verification> kRows[] = {
      {"schema",
       [](auto& w, auto k, auto& v) {
         if (v.schema) put_name(w, k, *v.schema);
       }},
      {"verification_id", [](auto& w, auto k, auto& v) { put_text_if_present(w, k, v.verification_id); }},
      {"status", [](auto& w, auto k, auto& v) { put_name(w, k, v.status); }},
      {"checks", [](auto& w, auto k, auto& v) { put_list<write_verification_check<W>>(w, k, v.checks); }},
      {"verified_at", [](auto& w, auto k, auto& v) { put_text_if_present(w, k, v.verified_at); }},
      {"evidence_refs", [](auto& w, auto k, auto& v) { put_references(w, k, v.evidence_refs); }},
  };
  write_record<kRows>(w, v);
}

// Used for the surfaces of a change request and for those of the revision itself. The mutating
// flag is written for false as well as true.
template <class W>
void write_target_surface(W& w, const TargetSurface& s) {
  static constexpr MemberRow<W, TargetSurface> kRows[] = {
      {"surface_ref", [](auto& w, auto k, auto& s) { put_reference(w, k, s.surface_ref); }},
      {"mutating", [](auto& w, auto k, auto& s) { w.key(k).boolean(s.mutating); }},
      {"rationale", [](auto& w, auto k, auto& s) { put_text_if_present(w, k, s.rationale); }},
  };
  write_record<kRows>(w, s);
}

// Both lists reuse element writers that serve other records as well, so a member added to either
// of those appears here too.
template <class W>
void write_change_request(W& w, const ChangeRequest& c) {
  static constexpr MemberRow<W, ChangeRequest> kRows[] = {
      {"request_id", [](auto& w, auto k, auto& c) { put_text(w, k, c.request_id); }},
      {"summary", [](auto& w, auto k, auto& c) { put_text(w, k, c.summary); }},
      {"target_surfaces",
       [](auto& w, auto k, auto& c) { put_list<write_target_surface<W>>(w, k, c.target_surfaces); }},
      {"success_criteria",
       [](auto& w, auto k, auto& c) { put_list<write_success_criterion<W>>(w, k, c.success_criteria); }},
  };
  write_record<kRows>(w, c);
}

// Steps keep their order in the vector, whichever writer is used, because name ordering touches
// object members alone.
template <class W>
void write_change_plan(W& w, const ChangePlan& p) {
  static constexpr MemberRow<W, ChangePlan> kRows[] = {
      {"plan_id", [](auto& w, auto k, auto& p) { put_text(w, k, p.plan_id); }},
      {"summary", [](auto& w, auto k, auto& p) { put_text(w, k, p.summary); }},
      {"steps", [](auto& w, auto k, auto& p) { put_texts(w, k, p.steps); }},
      {"risks", [](auto& w, auto k, auto& p) { put_texts(w, k, p.risks); }},
  };
  write_record<kRows>(w, p);
}

// The revision's own target_surfaces are written separately from those inside change_request; the
// two lists are not merged or compared here. Verification is the one member that can be left out.
template <class W>
void write_revision(W& w, const RevisionDetails& r) {
  static constexpr MemberRow<W, RevisionDetails> kRows[] = {
      {"change_request",
       [](auto& w, auto k, auto& r) {
         w.key(k);
         write_change_request(w, r.change_request);
       }},
      {"change_plan",
       [](auto& w, auto k, auto& r) {
         w.key(k);
         write_change_plan(w, r.change_plan);
       }},
      {"target_surfaces",
       [](auto& w, auto k, auto& r) { put_list<write_target_surface<W>>(w, k, r.target_surfaces); }},
      {"invariants", [](auto& w, auto k, auto& r) { put_texts(w, k, r.invariants); }},
      {"verification",
       [](auto& w, auto k, auto& r) {
         // Absence means no member here, unlike the null that write_attenuation writes for an
         // absent proof.
         if (!r.verification) return;
         w.key(k);
         write_verification(w, *r.verification);
       }},
      {"handoff_refs", [](auto& w, auto k, auto& r) { put_references(w, k, r.handoff_refs); }},
      {"revision_refs", [](auto& w, auto k, auto& r) { put_references(w, k, r.revision_refs); }},
  };
  write_record<kRows>(w, r);
}

// Absent texts become null, so a provenance with nothing known still writes three members. That
// differs from an act without a provenance, where write_act leaves out the whole by member.
template <class W>
void write_runner_provenance(W& w, const RunnerProvenance& p) {
  static constexpr MemberRow<W, RunnerProvenance> kRows[] = {
      {"provider", [](auto& w, auto k, auto& p) { put_text_or_null(w, k, p.provider); }},
      {"model", [](auto& w, auto k, auto& p) { put_text_or_null(w, k, p.model); }},
      {"prompt_version", [](auto& w, auto k, auto& p) { put_text_or_null(w, k, p.prompt_version); }},
  };
  write_record<kRows>(w, p);
}

// Wraps a verification in a record with its own verification member, so in an act the status is
// found at verification.verification.status. Only deployment_ref can be missing.
template <class W>
void write_verification_details(W& w, const VerificationDetails& v) {
  static constexpr MemberRow<W, VerificationDetails> kRows[] = {
      {"criterion_ids", [](auto& w, auto k, auto& v) { put_texts(w, k, v.criterion_ids); }},
      {"verification",
       [](auto& w, auto k, auto& v) {
         w.key(k);
         write_verification(w, v.verification);
       }},
      {"deployment_ref", [](auto& w, auto k, auto& v) { put_reference_if_present(w, k, v.deployment_ref); }},
  };
  write_record<kRows>(w, v);
}

// Members by, context_ref, revision and verification are left out when absent; everything else is
// written. Whether revision or verification appears depends on those optionals alone: the form
// member is not consulted, so agreement between them must come from whoever fills in the record.
template <class W>
void write_act(W& w, const ReceiptAct& a) {
  static constexpr MemberRow<W, ReceiptAct> kRows[] = {
      {"id", [](auto& w, auto k, auto& a) { put_text(w, k, a.id); }},
      {"form", [](auto& w, auto k, auto& a) { put_name(w, k, a.form); }},
      {"intent",
       [](auto& w, auto k, auto& a) {
         w.key(k);
         write_intent(w, a.intent);
       }},
      {"summary", [](auto& w, auto k, auto& a) { put_text(w, k, a.summary); }},
      {"criterion_bindings",
       [](auto& w, auto k, auto& a) { put_list<write_criterion_binding<W>>(w, k, a.criterion_bindings); }},
      {"by",
       [](auto& w, auto k, auto& a) {
         // Must come before the key, so that an act without a provenance gets no by member at all.
         if (!a.by) return;
         w.key(k);
         write_runner_provenance(w, *a.by);
       }},
      {"source_refs", [](auto& w, auto k, auto& a) { put_references(w, k, a.source_refs); }},
      {"target_refs", [](auto& w, auto k, auto& a) { put_references(w, k, a.target_refs); }},
      {"artifact_refs", [](auto& w, auto k, auto& a) { put_references(w, k, a.artifact_refs); }},
      {"context_ref", [](auto& w, auto k, auto& a) { put_reference_if_present(w, k, a.context_ref); }},
      {"closure",
       [](auto& w, auto k, auto& a) {
         w.key(k);
         write_closure(w, a.closure);
       }},
      {"revision",
       [](auto& w, auto k, auto& a) {
         // Tests the optional before it is dereferenced two lines down, and before the key goes
         // out.
         if (!a.revision) return;
         w.key(k);
         write_revision(w, *a.revision);
       }},
      {"verification",
       [](auto& w, auto k, auto& a) {
         // Tested separately from revision, so both members can appear in one act, or neither.
         if (!a.verification) return;
         w.key(k);
         write_verification_details(w, *a.verification);
       }},
  };
  write_record<kRows>(w, a);
}

// Has the four members of a closure plus last_observed_at and criteria, but its own table: a
// change to write_closure does not carry over. Criteria without entries are written as [].
template <class W>
void write_seal(W& w, const Seal& s) {
  static constexpr MemberRow<W, Seal> kRows[] = {
      {"disposition", [](auto& w, auto k, auto& s) { put_name(w, k, s.disposition); }},
      {"reason_code", [](auto& w, auto k, auto& s) { put_text(w, k, s.reason_code); }},
      {"summary", [](auto& w, auto k, auto& s) { put_text(w, k, s.summary); }},
      {"closed_at", [](auto& w, auto k, auto& s) { put_text(w, k, s.closed_at); }},
      {"last_observed_at", [](auto& w, auto k, auto& s) { put_text(w, k, s.last_observed_at); }},
      {"criteria", [](auto& w, auto k, auto& s) { put_list<write_criterion_binding<W>>(w, k, s.criteria); }},
  };
  write_record<kRows>(w, s);
}

// The counts are written as stored, zero included, and are not derived from branch_receipts or
// checked against each other. branch_receipts holds texts, not references, hence put_texts. An
// absent gate leaves no member.
template <class W>
void write_sync_point(W& w, const FanoutReceiptSyncPoint& p) {
  static constexpr MemberRow<W, FanoutReceiptSyncPoint> kRows[] = {
      {"group_id", [](auto& w, auto k, auto& p) { put_text(w, k, p.group_id); }},
      {"strategy", [](auto& w, auto k, auto& p) { put_name(w, k, p.strategy); }},
      {"decision", [](auto& w, auto k, auto& p) { put_name(w, k, p.decision); }},
      {"rule_fired", [](auto& w, auto k, auto& p) { put_text(w, k, p.rule_fired); }},
      {"reason", [](auto& w, auto k, auto& p) { put_text(w, k, p.reason); }},
      {"branch_count", [](auto& w, auto k, auto& p) { w.key(k).unsigned_integer(p.branch_count); }},
      {"success_count", [](auto& w, auto k, auto& p) { w.key(k).unsigned_integer(p.success_count); }},
      {"failure_count", [](auto& w, auto k, auto& p) { w.key(k).unsigned_integer(p.failure_count); }},
      {"required_successes", [](auto& w, auto k, auto& p) { w.key(k).unsigned_integer(p.required_successes); }},
      {"branch_receipts", [](auto& w, auto k, auto& p) { put_texts(w, k, p.branch_receipts); }},
      {"gate", [](auto& w, auto k, auto& p) { put_object_if_present(w, k, p.gate); }},
  };
  write_record<kRows>(w, p);
}

// Writes a bare array with no key, so the caller decides where it goes; write_lineage puts it
// under sync. An empty vector gives [].
template <class W>
void write_sync_points(W& w, const std::vector<FanoutReceiptSyncPoint>& points) {
  w.begin_array();
  for (const auto& p : points) write_sync_point(w, p);
  w.end_array();
}

// The parent, previous and resume_ref members vanish when absent, while children and sync stay as
// [] when empty. An empty lineage thus gives {"children": [], "sync": []}, unlike an absent one,
// for which write_receipt_members writes nothing.
template <class W>
void write_lineage(W& w, const Lineage& l) {
  static constexpr MemberRow<W, Lineage> kRows[] = {
      {"parent", [](auto& w, auto k, auto& l) { put_reference_if_present(w, k, l.parent); }},
      {"previous", [](auto& w, auto k, auto& l) { put_reference_if_present(w, k, l.previous); }},
      {"children", [](auto& w, auto k, auto& l) { put_references(w, k, l.children); }},
      {"sync",
       [](auto& w, auto k, auto& l) {
         w.key(k);
         write_sync_points(w, l.sync);
       }},
      {"resume_ref", [](auto& w, auto k, auto& l) { put_reference_if_present(w, k, l.resume_ref); }},
  };
  write_record<kRows>(w, l);
}

// Its rows are declared out of name order, so the two kinds of writer give different texts: type,
// kid, public_key_sha256 as declared, and kid, public_key_sha256, type by name.
template <class W>
void write_issuer(W& w, const ReceiptIssuer& i) {
  static constexpr MemberRow<W, ReceiptIssuer> kRows[] = {
      {"type", [](auto& w, auto k, auto& i) { put_name(w, k, i.type); }},
      {"kid", [](auto& w, auto k, auto& i) { put_text(w, k, i.kid); }},
      {"public_key_sha256", [](auto& w, auto k, auto& i) { put_text(w, k, i.public_key_sha256); }},
  };
  write_record<kRows>(w, i);
}

// Copies the stored signature value; nothing is signed or verified while writing.
template <class W>
void write_signature(W& w, const ReceiptSignature& s) {
  static constexpr MemberRow<W, ReceiptSignature> kRows[] = {
      {"alg", [](auto& w, auto k, auto& s) { put_name(w, k, s.alg); }},
      {"value", [](auto& w, auto k, auto& s) { put_text(w, k, s.value); }},
  };
  write_record<kRows>(w, s);
}

// Its three texts are written in every case, an empty one as an empty string, so a missing value
// is not marked in any other way.
template <class W>
void write_idempotency(W& w, const ReceiptIdempotency& i) {
  static constexpr MemberRow<W, ReceiptIdempotency> kRows[] = {
      {"intent_key", [](auto& w, auto k, auto& i) { put_text(w, k, i.intent_key); }},
      {"trigger_fingerprint", [](auto& w, auto k, auto& i) { put_text(w, k, i.trigger_fingerprint); }},
      {"content_hash", [](auto& w, auto k, auto& i) { put_text(w, k, i.content_hash); }},
  };
  write_record<kRows>(w, i);
}

// Writes the whole receipt with its opening and closing braces, not just the members, so callers
// must not open an object around it. The id, digest and signature are copied as stored and are not
// computed from the text being written. Lineage and metadata are the two members that can be left
// out. By name the order starts acts, authority, canonicalization, created_at.
template <class W>
void write_receipt_members(W& w, const Receipt& r) {
  static constexpr MemberRow<W, Receipt> kRows[] = {
      {"schema", [](auto& w, auto k, auto& r) { put_name(w, k, r.schema); }},
      {"id", [](auto& w, auto k, auto& r) { put_text(w, k, r.id); }},
      {"created_at", [](auto& w, auto k, auto& r) { put_text(w, k, r.created_at); }},
      {"canonicalization", [](auto& w, auto k, auto& r) { put_text(w, k, r.canonicalization); }},
      {"issuer",
       [](auto& w, auto k, auto& r) {
         w.key(k);
         write_issuer(w, r.issuer);
       }},
      {"signature",
       [](auto& w, auto k, auto& r) {
         w.key(k);
         write_signature(w, r.signature);
       }},
      {"digest", [](auto& w, auto k, auto& r) { put_text(w, k, r.digest); }},
      {"idempotency",
       [](auto& w, auto k, auto& r) {
         w.key(k);
         write_idempotency(w, r.idempotency);
       }},
      {"subject",
       [](auto& w, auto k, auto& r) {
         w.key(k);
         write_subject(w, r.subject);
       }},
      {"authority",
       [](auto& w, auto k, auto& r) {
         w.key(k);
         write_authority(w, r.authority);
       }},
      {"signals", [](auto& w, auto k, auto& r) { put_references(w, k, r.signals); }},
      {"decisions", [](auto& w, auto k, auto& r) { put_list<write_decision<W>>(w, k, r.decisions); }},
      {"acts", [](auto& w, auto k, auto& r) { put_list<write_act<W>>(w, k, r.acts); }},
      {"seal",
       [](auto& w, auto k, auto& r) {
         w.key(k);
         write_seal(w, r.seal);
       }},
      {"lineage",
       [](auto& w, auto k, auto& r) {
         // An absent lineage leaves no member, rather than a null.
         if (!r.lineage) return;
         w.key(k);
         write_lineage(w, *r.lineage);
       }},
      {"metadata", [](auto& w, auto k, auto& r) { put_object_if_present(w, k, r.metadata); }},
  };
  // All nested records have been written through the same writer w by the time this returns, so
  // kNameOrder holds for every record object in the receipt, not just the outer one.
  write_record<kRows>(w, r);
}

}  // namespace zelk::receipt::write_detail
