/*
 * Exercises the path a SKILL.md text takes through the parser: the split at the delimiters, the
 * search for the quality section in the body, the validation of the frontmatter into a profile,
 * and the install check that chains split and validation. Rules with many variants are tables of
 * inputs and exact results, and a failing row is identified by streaming its input. Error texts
 * are compared in full, so rewording a diagnostic in the parser breaks the matching rows here.
 */
#include "zelk/parser/skill_document.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::parser {
namespace {

using base::JsonValue;

TEST(SkillMarkdown, SplitsAtTheFirstClosingDelimiterLine) {
  struct Case {
    std::string text;
    std::string frontmatter;
    std::string body;
  };
  // A closing delimiter is a line break followed by three hyphens, and whatever follows those
  // hyphens on the same line already belongs to the body: "-----" closes and leaves "--". The
  // opening line uses up its own line break, so in the last row the second "---" cannot close; it
  // stays in the frontmatter and the third one ends it. Blank lines inside the frontmatter are
  // kept, and only the line break before the closing delimiter is dropped.
  const Case cases[] = {
      {"---\nname: a\n---\nbody\n", "name: a", "body\n"},
      {"---\r\nname: a\r\n---\r\nbody\r\n", "name: a", "body\r\n"},
      {"---\n\nname: a\n\n---\nx", "\nname: a\n", "x"},
      {"---\nname: a\n---", "name: a", ""},
      {"---\nname: a\n-----\nrest", "name: a", "--\nrest"},
      {"---\nname: a\n---tail\nrest", "name: a", "tail\nrest"},
      {"---\n---\nname: a\n---\n", "---\nname: a", ""},
  };
  for (const Case& c : cases) {
    auto doc = parse_skill_markdown(c.text);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(doc.has_value()) << c.text << " -> " << doc.error().message();
    EXPECT_EQ(doc->raw_frontmatter, c.frontmatter);
    EXPECT_EQ(doc->body, c.body);
    EXPECT_EQ(doc->frontmatter.at("name"), JsonValue("a"));
  }
}

TEST(SkillMarkdown, RefusesDocumentsWithoutAnObjectFrontmatter) {
  const std::string kNoFrontmatter =
      "skill: Skill markdown must start with YAML frontmatter delimited by ---.";
  const std::string kNotObject = "skill_frontmatter: Skill frontmatter must parse to an object.";
  struct Case {
    std::string text;
    std::string message;
  };
  // The first five rows fail in the split, including a leading space or byte order mark before the
  // delimiter. "---\n---\n" has no line break left to introduce a closing delimiter, so it counts
  // as no frontmatter, while the extra blank line in "---\n\n---\n" gives a valid split whose
  // empty frontmatter then fails to load as an object.
  const Case cases[] = {
      {"name: a\n", kNoFrontmatter},
      {" ---\nname: a\n---\n", kNoFrontmatter},
      {"\xef\xbb\xbf---\nname: a\n---\n", kNoFrontmatter},
      {"---\nname: a\n", kNoFrontmatter},
      {"---\n---\n", kNoFrontmatter},
      {"---\n\n---\n", kNotObject},
      {"---\n- a\n---\n", kNotObject},
      {"---\nkey: a: b\n---\n",
       "skill_frontmatter: YAML parse failed: ambiguous YAML construct at line 1; quote the value or key: a: b"},
  };
  for (const Case& c : cases) {
    auto doc = parse_skill_markdown(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
  }
}

TEST(QualityProfile, TakesTheFirstSecondLevelSection) {
  struct Case {
    std::string body;
    std::optional<std::string> content;
  };
  // The heading matches without regard to case or surrounding spaces, but needs a space after "##"
  // and nothing after the title. Ending the section is looser than starting it: "#tag" and a bare
  // "##" both end it, while "###" stays in the content. Line breaks come back as "\n" even from
  // CRLF text, blank lines around the content are trimmed, and a section left with no content
  // gives no profile.
  const Case cases[] = {
      {"# T\n  ## quality PROFILE  \n\nFast.\n### Sub\n  indented\n## Next\nno", "Fast.\n### Sub\n  indented"},
      {"## Quality Profile\r\nA\r\nB\r\n", "A\nB"},
      {"##Quality Profile\nA\n", std::nullopt},
      {"### Quality Profile\nA\n", std::nullopt},
      {"## Quality Profile extra\nA\n", std::nullopt},
      {"## Quality Profile\nA\n#tag\nB\n", "A"},
      {"## Quality Profile\nA\n##\nB\n", "A"},
      {"## Quality Profile\nA\n###\nB\n", "A\n###\nB"},
      {"## Quality Profile\n\n\n## Next\n", std::nullopt},
      {"## Quality Profile", std::nullopt},
      {"## Quality Profile\nA\n## Quality Profile\nB\n", "A"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto profile = extract_skill_quality_profile(c.body);
    ASSERT_EQ(profile.has_value(), c.content.has_value()) << c.body;
    if (profile) {
      EXPECT_EQ(profile->content, *c.content) << c.body;
      EXPECT_EQ(profile->heading, "Quality Profile");
    }
  }
}

// Wraps bare frontmatter in delimiters with the fixed body "Body\n". ASSERT macros return void and
// cannot be used in a function with a result, so a failed split is recorded with EXPECT and turned
// into a placeholder error rather than dereferenced.
FieldResult<SkillProfile> validate(const std::string& frontmatter,
                                   SkillValidationMode mode = SkillValidationMode::kStrict) {
  auto doc = parse_skill_markdown("---\n" + frontmatter + "\n---\nBody\n");
  EXPECT_TRUE(doc.has_value()) << frontmatter;
  if (!doc) return std::unexpected(FieldError::invalid("test", "unreadable"));
  return validate_skill_profile(*doc, mode);
}

TEST(SkillProfile, ReportsTheFirstFaultInMemberOrder) {
  struct Case {
    std::string frontmatter;
    std::string message;
    std::string field;
  };
  // Rows without a name also pin the order: their fault must be reported ahead of "name is
  // required.". Text order does not matter, as "retry: 3" wins over a bad description and a
  // missing name alike. A member of the wrong type or value mostly carries the label "skill" as
  // its field, while a missing name, source.command, uri or type carries its own path. A null
  // input or reference entry is also "required" but keeps "skill".
  const Case cases[] = {
      {"zelk: text\nname: 5", "zelk must be an object when present.", "zelk"},
      {"source: 5", "source must be an object.", "skill"},
      {"retry: 3", "retry must be an object.", "skill"},
      {"retry: {max_attempts: 0}", "retry.max_attempts must be a positive integer.", "skill"},
      {"retry: {max_attempts: 2.5}", "retry.max_attempts must be a positive integer.", "skill"},
      {"retry: {max_attempts: -1}", "retry.max_attempts must be a positive integer.", "skill"},
      {"retry: {max_attempts: '3'}", "retry.max_attempts must be a finite number.", "skill"},
      {"retry: null\nzelk: {retry: {max_attempts: 0}}", "retry.max_attempts must be a positive integer.", "skill"},
      {"idempotency: '  '", "idempotency must not be empty.", "skill"},
      {"idempotency: 5", "idempotency must be an object.", "skill"},
      {"idempotency: {key: 5}", "idempotency.key must be a string.", "skill"},
      {"mutating: 'yes'", "mutating must be a boolean.", "skill"},
      {"risk: {mutating: 1}", "mutating must be a boolean.", "skill"},
      {"zelk: {artifacts: 5}", "zelk.artifacts must be an object.", "skill"},
      {"zelk: {artifacts: {emits: [1]}}", "zelk.artifacts.emits must be an array of strings.", "skill"},
      {"zelk: {artifacts: {namedEmits: {a: ' '}}}", "zelk.artifacts.named_emits.a must be a non-empty string.",
       "skill"},
      {"zelk: {artifacts: {wrapAs: ''}}", "zelk.artifacts.wrap_as must not be empty.", "skill"},
      {"zelk: {allowed_tools: [1]}", "zelk.allowed_tools must be an array of strings.", "skill"},
      {"zelk: {allowed_tools: [fs.read, 'x.yml']}",
       "zelk.allowed_tools entry \"x.yml\" is not an admissible agent tool ref: tool ref must not look like a "
       "manifest or data file path.",
       "skill"},
      {"execution: {disposition: Completed}",
       "execution.disposition must be one of completed, needs_agent, policy_denied, approval_required, observing, "
       "escalated.",
       "skill"},
      {"execution: {disposition: 5}", "execution.disposition must be a string.", "skill"},
      {"execution: {outcome_state: done}", "execution.outcome_state must be one of pending, complete, or expired.",
       "skill"},
      {"execution: {outcome: {code: c, summary: 1}}", "execution.outcome.summary must be a string.", "skill"},
      {"execution: {outcome: {data: []}}", "execution.outcome.data must be an object.", "skill"},
      {"execution: {input_context: {max_bytes: 0}}", "execution.input_context.max_bytes must be a positive integer.",
       "skill"},
      {"execution: {input_context: {capture: 1}}", "execution.input_context.capture must be a boolean.", "skill"},
      {"execution: {surface_refs: {}}", "execution.surface_refs must be an array when present.", "skill"},
      {"execution: {evidence_refs: [null]}", "execution.evidence_refs[0] is required.", "skill"},
      {"execution: {evidence_refs: [{type: t}]}", "execution.evidence_refs[0].uri is required.",
       "execution.evidence_refs[0].uri"},
      {"execution: {evidence_refs: [{type: '', uri: u}]}", "execution.evidence_refs[0].type is required.",
       "execution.evidence_refs[0].type"},
      {"retry: 3\ndescription: 1", "retry must be an object.", "skill"},
      {"description: x", "name is required.", "name"},
      {"name: null", "name is required.", "name"},
      {"name: ''", "name is required.", "name"},
      {"name: 5", "name must be a string.", "skill"},
      {"name: a\ndescription: 5", "description must be a string.", "skill"},
      {"name: a\nsource: {type: cli-tool}", "source.command is required.", "source.command"},
      {"name: a\ninputs: []", "inputs must be an object.", "skill"},
      {"name: a\ninputs: {q: null}", "inputs.q is required.", "skill"},
      {"name: a\ninputs: {q: string}", "inputs.q must be an object.", "skill"},
      {"name: a\ninputs: {q: {required: 'true'}}", "inputs.q.required must be a boolean.", "skill"},
  };
  for (const Case& c : cases) {
    auto profile = validate(c.frontmatter);
    ASSERT_FALSE(profile.has_value()) << c.frontmatter;
    EXPECT_EQ(profile.error().message(), c.message) << c.frontmatter;
    EXPECT_EQ(profile.error().field, c.field) << c.frontmatter;
  }
}

TEST(SkillProfile, ResolvesMembersFromTheirCandidatePlaces) {
  auto minimal = validate("name: a");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->source.type, SourceKind::kAgent);
  // The optionals are tested for presence, so a mutating flag set to false would fail this check
  // too.
  EXPECT_FALSE(minimal->retry || minimal->idempotency || minimal->artifacts || minimal->allowed_tools ||
               minimal->execution || minimal->mutating || minimal->zelk);
  EXPECT_TRUE(minimal->inputs.empty());
  EXPECT_EQ(minimal->body, "Body\n");

  // Each member has rival values so that the winner shows. The top-level retry of 3.0 beats the 9
  // under zelk and is accepted as the whole number 3; mutating comes from risk before zelk;
  // named_emits beats namedEmits and keeps the spaces in " y ". The top-level allowed_tools and
  // artifacts are not read, otherwise "artifacts: 5" would be an error.
  auto resolved = validate(
      "name: a\nretry: {max_attempts: 3.0}\nzelk: {retry: {max_attempts: 9}, mutating: false, idempotency: {},\n"
      "  artifacts: {emits: report, namedEmits: {a: x}, named_emits: {b: ' y '}}}\nrisk: {mutating: true}\n"
      "allowed_tools: [bad]\nartifacts: 5\ninputs: {b: {}, a: {default: null, type: int}}");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->retry->max_attempts, 3u);
  EXPECT_EQ(resolved->mutating, true);
  // An empty idempotency object still yields a block, so presence of the block and presence of its
  // key are checked apart.
  ASSERT_TRUE(resolved->idempotency.has_value());
  EXPECT_FALSE(resolved->idempotency->key.has_value());
  EXPECT_EQ(resolved->artifacts->emits, std::vector<std::string>{"report"});
  EXPECT_EQ(resolved->artifacts->named_emits, (std::map<std::string, std::string>{{"b", " y "}}));
  EXPECT_FALSE(resolved->allowed_tools.has_value());
  ASSERT_EQ(resolved->inputs.size(), 2u);
  // The inputs are written b before a; the map orders them by name.
  EXPECT_EQ(resolved->inputs.begin()->first, "a");
  EXPECT_EQ(resolved->inputs.at("a").type, "int");
  ASSERT_TRUE(resolved->inputs.at("a").default_value.has_value());
  EXPECT_TRUE(resolved->inputs.at("a").default_value->is_null());
  EXPECT_EQ(resolved->inputs.at("b").type, "string");
  EXPECT_FALSE(resolved->inputs.at("b").default_value.has_value());

  auto lenient = validate("name: a\nzelk: text", SkillValidationMode::kLenient);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_FALSE(lenient->zelk.has_value());

  // An artifacts object with no members counts as no contract, unlike the empty idempotency object
  // above.
  auto empty_contract = validate("name: a\nzelk: {artifacts: {}}\nexecution: {outcome_state: pending}");
  ASSERT_TRUE(empty_contract.has_value());
  EXPECT_FALSE(empty_contract->artifacts.has_value());
  EXPECT_TRUE(empty_contract->execution->surface_refs.empty());
}

TEST(SkillInstall, KeepsOriginAndTextAndReportsEitherError) {
  // Members are initialized by position, so "1.0.0" lands in version only while skill_id stays
  // directly before it. The origin is passed by value and can be reused for each call.
  SkillInstallOrigin origin{"local", "Local", "ref", std::nullopt, "1.0.0"};
  const std::string text = "---\nname: a\n---\nBody";
  auto installed = validate_skill_install(text, origin);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->markdown, text);
  EXPECT_EQ(installed->origin.version, "1.0.0");

  auto unsplit = validate_skill_install("no frontmatter", origin);
  ASSERT_FALSE(unsplit.has_value());
  EXPECT_TRUE(std::holds_alternative<ParserError>(unsplit.error().error));
  // The split succeeds here and validation fails, which strict mode alone does for a zelk member
  // that is text; message() must pass on the validation error's text unchanged.
  auto bad_zelk = validate_skill_install("---\nname: a\nzelk: text\n---\n", origin);
  ASSERT_FALSE(bad_zelk.has_value());
  EXPECT_EQ(bad_zelk.error().message(), "zelk must be an object when present.");
}

}  // namespace
}  // namespace zelk::parser
