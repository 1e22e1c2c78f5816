/*
 * Turns the text of a skill markdown file into a checked profile. parse_skill_markdown splits the
 * text into YAML frontmatter and body, validate_skill_profile reads the frontmatter member by
 * member and searches the body for a quality section, and validate_skill_install runs both in
 * strict mode. Faults travel back as returned values and the first one ends the work, so the order
 * of the reads decides which fault a user sees. Several readers take an error label and a path,
 * which lets other document kinds share their rules and still report their own member names.
 */
#include "zelk/parser/skill_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "zelk/base/unicode.h"
#include "zelk/parser/field_readers.h"
#include "zelk/parser/text.h"
#include "zelk/parser/tool_ref.h"
#include "zelk/parser/yaml_loader.h"

namespace zelk::parser {
namespace {

using base::JsonObject;
using base::JsonValue;

// Used both when the opening line is missing and when no closing line is found.
constexpr char kNoFrontmatter[] = "Skill markdown must start with YAML frontmatter delimited by ---.";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Position equals enumerator value: names are looked up by casting the enum to an index, and
// validate_execution_block casts a found index back. Reordering either side alone would silently
// change meanings.
constexpr std::array<std::string_view, 6> kDispositions = {"completed", "needs_agent",       "policy_denied",
                                                           "approval_required", "observing", "escalated"};
// Tied to the order of OutcomeState in the same way as the dispositions above.
constexpr std::array<std::string_view, 3> kOutcomeStates = {"pending", "complete", "expired"};

// A positive count read by the unsigned rule, with 0 refused as "<path> must be a positive integer.".
FieldResult<std::optional<uint64_t>> positive_count(const JsonValue* value, const std::string& path,
                                                    std::string_view label = kSkillLabel) {
  // PARSER_TRY returns early on an error and otherwise leaves the whole result in `n`, so `*n` is
  // the optional and `**n` the number.
  PARSER_TRY(n, read_optional_unsigned(label, value, path));
  // An absent count passes through as empty; the presence test must come first, or the second
  // dereference would read an empty optional.
  if (*n && **n == 0) {
    return std::unexpected(FieldError::invalid(std::string(label), fmt::format("{} must be a positive integer.", path)));
  }
  return *n;
}

}  // namespace

std::string_view execution_disposition_name(ExecutionDisposition disposition) {
  return kDispositions[static_cast<size_t>(disposition)];
}

std::string_view outcome_state_name(OutcomeState state) { return kOutcomeStates[static_cast<size_t>(state)]; }

// For "---\na: 1\n---\nB", start is 4, close is 8 and body ends up at 13, giving the frontmatter
// "a: 1" and the body "B".
ParseResult<SkillMarkdown> parse_skill_markdown(std::string_view text) {
  // The frontmatter pattern (?s)^---\r?\n(.*?)\r?\n---\r?\n?(.*)$, hand-coded:
  // the first line break after the opening line that is followed by "---" closes it.
  size_t start = starts_with(text, "---\n") ? 4 : starts_with(text, "---\r\n") ? 5 : 0;
  // Zero can stand for "no opening line" because a match sets start to 4 or 5.
  if (start == 0) return std::unexpected(ParserError::invalid_document("skill", kNoFrontmatter));
  // The search begins after the opening line's own break, so a closing line directly below the
  // opening one is not found. Whatever follows the three dashes is not checked: "---x" also
  // closes, and the body then begins with "x".
  size_t close = text.find("\n---", start);
  if (close == std::string_view::npos) return std::unexpected(ParserError::invalid_document("skill", kNoFrontmatter));
  size_t end = close;
  // In a CRLF text the found break is preceded by a carriage return, which belongs to the break
  // and not to the YAML.
  if (end > start && text[end - 1] == '\r') --end;
  size_t body = close + 4;
  // Skips past at most one line break after the closing dashes; further blank lines remain part of
  // the body.
  if (body < text.size() && text[body] == '\r') ++body;
  if (body < text.size() && text[body] == '\n') ++body;

  SkillMarkdown out;
  out.raw_frontmatter = std::string(text.substr(start, end - start));
  out.body = std::string(text.substr(body));
  PARSER_TRY(frontmatter, load_yaml_object("skill_frontmatter", out.raw_frontmatter,
                                           "Skill frontmatter must parse to an object."));
  out.frontmatter = std::move(*frontmatter);
  return out;
}

// Splits the body into lines, finds the first matching heading, and takes the lines up to the next
// heading of level one or two. No heading and a heading with nothing below it both give an empty
// result.
std::optional<QualityProfile> extract_skill_quality_profile(std::string_view body) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < body.size();) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The carriage return is dropped where a newline ended the line; a last line without a newline
    // keeps its own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Moving to body.size() ends the loop. A body that ends in a newline therefore produces no
    // extra empty line.
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
  }
  // The comparison folds ASCII letters to lower case and ignores surrounding whitespace, but needs
  // equal length: "## QUALITY Profile" matches, while two spaces between the words do not.
  auto is_heading = [](std::string_view line) {
    std::string_view t = base::trim_unicode(line);
    constexpr std::string_view kHeading = "## quality profile";
    if (t.size() != kHeading.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kHeading[i]) return false;
    }
    return true;
  };
  size_t i = 0;
  while (i < lines.size() && !is_heading(lines[i])) ++i;
  if (i == lines.size()) return std::nullopt;
  // Steps over the heading itself, so the section starts at the line below it.
  size_t first = ++i;
  while (i < lines.size()) {
    std::string_view t = base::trim_unicode_start(lines[i]);
    // "###" and deeper stay inside the section. No space is needed after the marks, so a line such
    // as "#tag" ends it too.
    if (!t.empty() && t.front() == '#' && !starts_with(t, "###")) break;
    ++i;
  }
  // The range is half open, [first, last). Both ends move inward over blank lines and stop when
  // they meet, so a section of blank lines becomes empty.
  size_t last = i;
  while (first < last && is_blank(lines[first])) ++first;
  while (last > first && is_blank(lines[last - 1])) --last;
  std::string joined;
  for (size_t k = first; k < last; ++k) {
    if (k > first) joined += '\n';
    joined += lines[k];
  }
  // `content` points into `joined`, so it must be copied into the result before this function
  // returns. The trim also removes indentation from the first line.
  std::string_view content = base::trim_unicode(joined);
  if (content.empty()) return std::nullopt;
  return QualityProfile{"Quality Profile", std::string(content)};
}

// No block means no policy, whereas an empty block means a policy with one attempt. A max_attempts
// of 0 is refused by positive_count.
FieldResult<std::optional<RetryPolicy>> validate_retry_policy(const JsonValue* value, const std::string& path,
                                                              std::string_view label) {
  PARSER_TRY(object, read_optional_object(label, value, path));
  if (!*object) return std::nullopt;
  PARSER_TRY(attempts, positive_count(member(**object, "max_attempts"), path + ".max_attempts", label));
  return RetryPolicy{attempts->value_or(1)};
}

// Accepts a bare string as shorthand for an object with a `key`. The error path tells the forms
// apart: the plain path for a string, path + ".key" for the object.
FieldResult<std::optional<IdempotencyBlock>> validate_idempotency_key(const JsonValue* value, const std::string& path,
                                                                      std::string_view label) {
  if (!given(value)) return std::nullopt;
  if (value->is_string()) {
    PARSER_TRY(key, read_optional_nonblank_string(label, value, path));
    return IdempotencyBlock{std::move(*key)};
  }
  // Absent values have already returned, so what arrives here is either an object or refused, and
  // the dereference below has something to read.
  PARSER_TRY(object, read_optional_object(label, value, path));
  PARSER_TRY(key, read_optional_nonblank_string(label, member(**object, "key"), path + ".key"));
  // The key may be empty here: an object without `key` still yields a block, distinct from having
  // none.
  return IdempotencyBlock{std::move(*key)};
}

// Takes the first value given among the definition, its `risk` object and the `zelk` block. The
// fault is reported under `path` whichever of the three supplied the value.
FieldResult<std::optional<bool>> resolve_mutating(const JsonObject& definition, const JsonObject* zelk,
                                                  const std::string& path, std::string_view label) {
  const JsonValue* risk = member(definition, "risk");
  // A `risk` that is not an object is legal and simply contributes nothing; the null pointer makes
  // its lookup come up empty.
  const JsonObject* risk_object = given(risk) && risk->is_object() ? &risk->as_object() : nullptr;
  return read_optional_bool(
      label, first_given({member(definition, "mutating"), member(risk_object, "mutating"), member(zelk, "mutating")}),
      path);
}

// `prefix` is joined directly to member names, so it must be empty or end in a dot: "runners.b."
// gives "runners.b.retry".
FieldResult<DefinitionPolicy> read_definition_policy(const JsonObject& definition, const JsonObject* zelk,
                                                     const std::string& prefix, std::string_view label) {
  DefinitionPolicy policy;
  // Whole blocks compete, not their members. A definition's `retry: {}` hides a `zelk` block with
  // max_attempts 4 and yields 1.
  PARSER_TRY(retry, validate_retry_policy(first_given({member(definition, "retry"), member(zelk, "retry")}),
                                          prefix + "retry", label));
  policy.retry = *retry;
  PARSER_TRY(idempotency,
             validate_idempotency_key(first_given({member(definition, "idempotency"), member(zelk, "idempotency")}),
                                      prefix + "idempotency", label));
  policy.idempotency = std::move(*idempotency);
  PARSER_TRY(mutating, resolve_mutating(definition, zelk, prefix + "mutating", label));
  policy.mutating = *mutating;
  return policy;
}

// Checks entries in order and stops at the first inadmissible one, quoting it with the reason.
// "fs" fails for want of a namespace, where "fs.read" has one.
FieldResult<std::optional<std::vector<std::string>>> validate_allowed_tools(const JsonValue* value,
                                                                            const std::string& path) {
  PARSER_TRY(list, read_optional_string_list(kSkillLabel, value, path));
  if (!*list) return std::nullopt;
  for (const std::string& entry : **list) {
    ToolRefVerdict verdict = validate_tool_ref(entry);
    if (!verdict.admitted) {
      return invalid_skill_field(
          fmt::format("{} entry {} is not an admissible agent tool ref: {}.", path, quote_text(entry), verdict.reason));
    }
  }
  // The list goes back unchanged, with order and any duplicates intact.
  return list;
}

// An absent list and an empty one both come back as an empty vector, so callers cannot tell them
// apart.
FieldResult<std::vector<RefEntry>> validate_ref_list(const JsonValue* value, const std::string& path) {
  std::vector<RefEntry> out;
  if (!given(value)) return out;
  if (!value->is_array()) return invalid_skill_field(fmt::format("{} must be an array when present.", path));
  const base::JsonArray& items = value->as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    // The zero-based index goes into the path, so a second entry without a type is reported as,
    // for example, "execution.surface_refs[1].type".
    std::string entry_path = fmt::format("{}[{}]", path, i);
    PARSER_TRY(entry, read_required_object(kSkillLabel, &items[i], entry_path));
    RefEntry ref;
    PARSER_TRY(type, read_required_string(kSkillLabel, member(**entry, "type"), entry_path + ".type"));
    ref.type = std::move(*type);
    PARSER_TRY(uri, read_required_string(kSkillLabel, member(**entry, "uri"), entry_path + ".uri"));
    ref.uri = std::move(*uri);
    PARSER_TRY(label, read_optional_string(kSkillLabel, member(**entry, "label"), entry_path + ".label"));
    ref.label = std::move(*label);
    out.push_back(std::move(ref));
  }
  return out;
}

// Builds the declaration from optional parts, so an empty block gives a declaration with nothing
// set, while an absent block gives none.
FieldResult<std::optional<ExecutionDeclaration>> validate_execution_block(const JsonValue* value,
                                                                          const std::string& path) {
  PARSER_TRY(object, read_optional_object(kSkillLabel, value, path));
  if (!*object) return std::nullopt;
  const JsonObject& block = **object;
  ExecutionDeclaration out;

  PARSER_TRY(disposition, read_optional_string(kSkillLabel, member(block, "disposition"), path + ".disposition"));
  if (*disposition) {
    auto index = index_of(kDispositions, **disposition);
    if (!index) {
      return invalid_skill_field(fmt::format(
          "{}.disposition must be one of completed, needs_agent, policy_denied, approval_required, observing, "
          "escalated.",
          path));
    }
    // Valid because the index came from the same table whose order mirrors the enum.
    out.disposition = static_cast<ExecutionDisposition>(*index);
  }
  PARSER_TRY(state, read_optional_string(kSkillLabel, member(block, "outcome_state"), path + ".outcome_state"));
  if (*state) {
    auto index = index_of(kOutcomeStates, **state);
    if (!index) {
      return invalid_skill_field(fmt::format("{}.outcome_state must be one of pending, complete, or expired.", path));
    }
    out.outcome_state = static_cast<OutcomeState>(*index);
  }

  const std::string outcome_path = path + ".outcome";
  PARSER_TRY(outcome, read_optional_object(kSkillLabel, member(block, "outcome"), outcome_path));
  if (*outcome) {
    ExecutionOutcome o;
    PARSER_TRY(code, read_optional_string(kSkillLabel, member(**outcome, "code"), outcome_path + ".code"));
    o.code = std::move(*code);
    PARSER_TRY(summary, read_optional_string(kSkillLabel, member(**outcome, "summary"), outcome_path + ".summary"));
    o.summary = std::move(*summary);
    PARSER_TRY(observed, read_optional_string(kSkillLabel, member(**outcome, "observed_at"), outcome_path + ".observed_at"));
    o.observed_at = std::move(*observed);
    PARSER_TRY(data, read_optional_object(kSkillLabel, member(**outcome, "data"), outcome_path + ".data"));
    if (*data) o.data = **data;
    // Set even when the block had no members, so a written but empty `outcome` remains visible as
    // present.
    out.outcome = std::move(o);
  }

  const std::string context_path = path + ".input_context";
  PARSER_TRY(context, read_optional_object(kSkillLabel, member(block, "input_context"), context_path));
  if (*context) {
    ExecutionInputContext c;
    // Zero is refused here, not taken to mean "no limit"; leaving the member out is how to set
    // none.
    PARSER_TRY(max_bytes, positive_count(member(**context, "max_bytes"), context_path + ".max_bytes"));
    c.max_bytes = *max_bytes;
    PARSER_TRY(capture, read_optional_bool(kSkillLabel, member(**context, "capture"), context_path + ".capture"));
    c.capture = *capture;
    PARSER_TRY(source, read_optional_string(kSkillLabel, member(**context, "source"), context_path + ".source"));
    c.source = std::move(*source);
    // A snapshot may be any kind of JSON value and is copied without further checks.
    if (const JsonValue* snapshot = member(**context, "snapshot"); given(snapshot)) c.snapshot = *snapshot;
    out.input_context = std::move(c);
  }
  PARSER_TRY(surface, validate_ref_list(member(block, "surface_refs"), path + ".surface_refs"));
  out.surface_refs = std::move(*surface);
  PARSER_TRY(evidence, validate_ref_list(member(block, "evidence_refs"), path + ".evidence_refs"));
  out.evidence_refs = std::move(*evidence);
  return out;
}

// Reads three optional members and returns no contract when none of them was given, so an empty
// block is the same as no block.
FieldResult<std::optional<ArtifactContract>> validate_skill_artifact_contract(const JsonValue* value,
                                                                              const std::string& path) {
  PARSER_TRY(object, read_optional_object(kSkillLabel, value, path));
  if (!*object) return std::nullopt;
  const JsonObject& block = **object;
  ArtifactContract out;
  if (const JsonValue* emits = member(block, "emits"); given(emits)) {
    if (emits->is_string()) {
      // A single string is shorthand for a list of one.
      out.emits = std::vector<std::string>{emits->as_string()};
    } else {
      PARSER_TRY(list, read_optional_string_list(kSkillLabel, emits, path + ".emits"));
      out.emits = std::move(*list);
    }
  }
  const std::string named_path = path + ".named_emits";
  // The snake_case spelling wins when both are given, and faults are reported under it even if the
  // camelCase one was written.
  if (const JsonValue* named = first_given({member(block, "named_emits"), member(block, "namedEmits")})) {
    if (!named->is_object()) return invalid_skill_field(fmt::format("{} must be an object.", named_path));
    PARSER_TRY(map, read_string_map(named->as_object(), named_path));
    out.named_emits = std::move(*map);
  }
  const JsonValue* wrap = first_given({member(block, "wrap_as"), member(block, "wrapAs")});
  PARSER_TRY(wrap_as, read_optional_nonblank_string(kSkillLabel, wrap, path + ".wrap_as"));
  out.wrap_as = std::move(*wrap_as);
  // Callers can rely on a returned contract having at least one of the three members set.
  if (!out.emits && !out.named_emits && !out.wrap_as) return std::nullopt;
  return out;
}

// The entry must be an object, even an empty one: a null entry is reported as missing, not read as
// an input with defaults.
FieldResult<InputDeclaration> validate_input_declaration(const std::string& name, const JsonValue& value,
                                                         std::string_view label) {
  const std::string path = "inputs." + name;
  PARSER_TRY(object, read_required_object(label, &value, path));
  InputDeclaration out;
  PARSER_TRY(type, read_optional_string(label, member(**object, "type"), path + ".type"));
  // Assigned when written, so that otherwise the default held by InputDeclaration stays in place.
  if (*type) out.type = std::move(**type);
  PARSER_TRY(required, read_optional_bool(label, member(**object, "required"), path + ".required"));
  out.required = required->value_or(false);
  PARSER_TRY(description, read_optional_string(label, member(**object, "description"), path + ".description"));
  out.description = std::move(*description);
  // Tests for the member's presence and not with given(), so that an explicit null is kept as a
  // default value.
  if (const JsonValue* default_value = member(**object, "default")) out.default_value = *default_value;
  return out;
}

// A null pointer means the document has no `inputs`, which is the same as declaring none.
FieldResult<InputDeclarations> collect_input_declarations(const JsonObject* inputs, std::string_view label) {
  InputDeclarations out;
  if (!inputs) return out;
  for (const auto& [name, value] : *inputs) {
    PARSER_TRY(input, validate_input_declaration(name, value, label));
    out.emplace(name, std::move(*input));
  }
  return out;
}

// Shared policy is read first, then artifacts, tools and execution, and only then the name. A
// document with a bad `retry` and no name therefore reports `retry`.
FieldResult<SkillProfile> validate_skill_profile(const SkillMarkdown& document, SkillValidationMode mode) {
  const JsonObject& fm = document.frontmatter;
  SkillProfile profile;

  const JsonObject* zelk = nullptr;
  if (const JsonValue* block = member(fm, "zelk"); given(block)) {
    if (block->is_object()) {
      zelk = &block->as_object();
    } else if (mode == SkillValidationMode::kStrict) {
      return std::unexpected(FieldError::invalid("zelk", "zelk must be an object when present."));
    }
  }
  // A skill without a source is an agent skill. This object is a named local because `source`
  // points at it until validate_skill_source has run.
  const JsonObject default_source{{"type", "agent"}};
  const JsonObject* source = &default_source;
  if (const JsonValue* block = member(fm, "source"); given(block)) {
    // Tests the shape alone; the contents are checked further down, after the name and
    // description.
    if (!block->is_object()) return invalid_skill_field("source must be an object.");
    source = &block->as_object();
  }
  const JsonValue* risk = member(fm, "risk");

  PARSER_TRY(policy, read_definition_policy(fm, zelk, ""));
  profile.retry = policy->retry;
  profile.idempotency = std::move(policy->idempotency);
  profile.mutating = policy->mutating;
  // Artifacts and allowed tools are taken from the `zelk` block alone, with no top-level fallback.
  PARSER_TRY(artifacts, validate_skill_artifact_contract(member(zelk, "artifacts"), "zelk.artifacts"));
  profile.artifacts = std::move(*artifacts);
  PARSER_TRY(tools, validate_allowed_tools(member(zelk, "allowed_tools"), "zelk.allowed_tools"));
  profile.allowed_tools = std::move(*tools);
  // Top-level `execution` wins over the one under `zelk`, and the path in messages is "execution"
  // for both.
  PARSER_TRY(execution, validate_execution_block(first_given({member(fm, "execution"), member(zelk, "execution")}),
                                                 "execution"));
  profile.execution = std::move(*execution);
  PARSER_TRY(name, read_required_string(kSkillLabel, member(fm, "name"), "name"));
  profile.name = std::move(*name);
  PARSER_TRY(description, read_optional_string(kSkillLabel, member(fm, "description"), "description"));
  profile.description = std::move(*description);
  PARSER_TRY(checked_source, validate_skill_source(*source, zelk));
  profile.source = std::move(*checked_source);
  PARSER_TRY(inputs_object, read_optional_object(kSkillLabel, member(fm, "inputs"), "inputs"));
  PARSER_TRY(inputs, collect_input_declarations(*inputs_object));
  profile.inputs = std::move(*inputs);

  // `auth`, `risk` and `runtime` are carried over as written, without validation here.
  if (const JsonValue* v = member(fm, "auth"); given(v)) profile.auth = *v;
  if (given(risk)) profile.risk = *risk;
  if (const JsonValue* v = member(fm, "runtime"); given(v)) profile.runtime = *v;
  if (zelk) profile.zelk = *zelk;
  profile.body = document.body;
  profile.quality_profile = extract_skill_quality_profile(document.body);
  // The profile holds copies of the document and the body, so it does not depend on the caller's
  // `document` staying alive.
  profile.document = document;
  return profile;
}

// Works for whichever error the variant holds, as long as that type has a message() method.
std::string SkillInstallError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

// A failure holds either the split or YAML error or the first field error. On success the original
// text is copied, so the result does not depend on the `markdown` view.
std::expected<ValidatedSkillInstall, SkillInstallError> validate_skill_install(std::string_view markdown,
                                                                               SkillInstallOrigin origin) {
  auto document = parse_skill_markdown(markdown);
  if (!document) return std::unexpected(SkillInstallError{std::move(document.error())});
  // Strict mode makes an install refuse a `zelk` member that is not an object, which the other
  // mode would skip.
  auto skill = validate_skill_profile(*document, SkillValidationMode::kStrict);
  if (!skill) return std::unexpected(SkillInstallError{std::move(skill.error())});
  return ValidatedSkillInstall{std::move(*skill), std::move(origin), std::string(markdown)};
}

}  // namespace zelk::parser
