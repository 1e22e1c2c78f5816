/*
 * Drives the family through its factory and checks admission outcomes and evidence. The first test
 * is a table: each case describes a step and its environment, and a helper turns the result into
 * one line of text, so the verb, the authority terms and the refusal wording are compared
 * together. The second test keeps the parts of a real admission, binds them for the evidence call,
 * and then repeats that call with a context of a foreign type.
 */
#include "zelk/runner/provider_permission_family.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zelk/base/json_value_read.h"

namespace zelk::runner {
namespace {

// A run that protects nothing from its processes.
const process::ProtectedPaths kNothingProtected{};

namespace fs = std::filesystem;

// The cases fill this aggregate by position, so the order of its members matters to each of them.
struct PermissionStep {
  std::string policy;  // the step's `policy` as JSON, or "" for none
  std::vector<std::string> scopes;
  bool mutating = false;
  std::map<std::string, std::string> env;
};

parser::GraphStep permission_step(const PermissionStep& s) {
  parser::GraphStep step;
  step.id = "s";
  step.scopes = s.scopes;
  step.mutating = s.mutating;
  // Without policy text the step has no policy at all, which admission handles separately from a
  // policy that lacks a usable provider_permission member.
  if (!s.policy.empty()) step.policy = base::deserialize_json_value(s.policy).value().as_object();
  return step;
}

// "none", "admitted {verb} {parent} {child}" or the refusal's text.
std::string admission_outcome(const EffectFamily& family, const PermissionStep& s) {
  const parser::GraphStep step = permission_step(s);
  // The inputs, skill directory and receipt directory only complete the view; admission reads
  // nothing but the step and the environment.
  const base::JsonObject inputs;
  RunEnvironment env;
  for (const auto& [name, value] : s.env) env.set(name, value);
  const fs::path dir = "skill";
  const std::optional<std::string> receipt_dir;
  auto admitted = family.admit_effect(EffectStepView{step, inputs, env, dir, receipt_dir, kNothingProtected});
  if (!admitted) return admitted.error().message();
  // The result has two layers: the outer one holds a refusal, and an empty inner one means the
  // family had nothing to admit.
  if (!*admitted) return "none";
  const kernel::AuthorityAdmissionWitness& w = (*admitted)->authority;
  return fmt::format("admitted {} {} {}", authority_verb_variant_name(w.verb), w.parent_term_id, w.child_term_id);
}

// The shared grant: id g with scopes x and y. Cases about blank ids or other separators bring
// their own map.
const std::map<std::string, std::string> kGrantG = {{"ZELK_PROVIDER_PERMISSION_GRANT_ID", "g"},
                                                    {"ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES", "x,y"}};

TEST(ProviderPermissionFamily, AdmitsOnlyWhatTheOperatorGranted) {
  const auto family = make_provider_permission_family();
  // The verb follows this prefix in each refusal, so the refusal cases also check which verb was
  // chosen.
  const std::string refused = "effect family provider_permission rejected ";
  struct Case {
    const char* name;
    PermissionStep step;
    std::string expected;
  };
  // Two cases pin the order of the checks. Grant h with scope q disagrees with kGrantG on both
  // counts, yet only the grant is reported; self-attested scopes are refused although the step has
  // neither an operator grant nor a required scope. The cases that declare only a verb take y from
  // the step's own scopes, and "approve" is reported as Read because that step is not mutating. A
  // scope value of two commas leaves an empty list, shown as [] in the message.
  const Case cases[] = {
      {"no policy", {"", {"x"}, false, {}}, "none"},
      {"a declaration that is a string", {R"({"provider_permission": "x"})", {"x"}, false, {}}, "none"},
      {"an empty declaration and no scopes", {R"({"provider_permission": {}})", {}, false, {}}, "none"},
      {"an empty declaration takes the step's scopes", {R"({"provider_permission": {}})", {"x"}, false, {}},
       refused + "Read: provider permission requires explicit operator grant id in ZELK_PROVIDER_PERMISSION_GRANT_ID"},
      {"required scopes under the operator's grant",
       {R"({"provider_permission": {"required_scopes": ["x", "y"]}})", {}, false, kGrantG},
       "admitted Read provider-permission:g provider-permission:s:x+y"},
      {"a mutating step defaults to Write",
       {R"({"provider_permission": {"required_scopes": ["x"]}})", {}, true, kGrantG},
       "admitted Write provider-permission:g provider-permission:s:x"},
      {"a declared verb", {R"({"provider_permission": {"verb": "execute"}})", {"y"}, false, kGrantG},
       "admitted Execute provider-permission:g provider-permission:s:y"},
      {"approve is not a provider verb", {R"({"provider_permission": {"verb": "approve"}})", {"y"}, false, {}},
       refused + "Read: provider permission requires explicit operator grant id in ZELK_PROVIDER_PERMISSION_GRANT_ID"},
      {"self-attested scopes, even none, before anything else",
       {R"({"provider_permission": {"granted_scopes": [], "verb": "merge"}})", {}, false, {}},
       refused + "Merge: provider_permission.granted_scopes is self-attested by the graph policy; provide granted "
                 "scopes through the operator grant environment instead"},
      {"only text scopes count",
       {R"({"provider_permission": {"required_scopes": [1, "y"]}})", {"z"}, false, kGrantG},
       "admitted Read provider-permission:g provider-permission:s:y"},
      {"an empty required list falls back to the step's scopes",
       {R"({"provider_permission": {"required_scopes": []}})", {"z"}, false, kGrantG},
       refused + "Read: step 's' requires scopes [z], but grant 'g' only provides [x, y]"},
      {"granted scopes split at commas, spaces and tabs",
       {R"({"provider_permission": {"required_scopes": ["a", "b", "c"]}})", {}, false,
        {{"ZELK_PROVIDER_PERMISSION_GRANT_ID", " g "}, {"ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES", "a, b\tc"}}},
       "admitted Read provider-permission:g provider-permission:s:a+b+c"},
      {"two commas grant nothing",
       {R"({"provider_permission": {"required_scopes": ["a"]}})", {}, false,
        {{"ZELK_PROVIDER_PERMISSION_GRANT_ID", "g"}, {"ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES", ",,"}}},
       refused + "Read: step 's' requires scopes [a], but grant 'g' only provides []"},
      {"a blank operator grant",
       {R"({"provider_permission": {"required_scopes": ["x"]}})", {}, false,
        {{"ZELK_PROVIDER_PERMISSION_GRANT_ID", "  "}}},
       refused + "Read: provider permission requires explicit operator grant id in ZELK_PROVIDER_PERMISSION_GRANT_ID"},
      {"the required grant is compared untrimmed",
       {R"({"provider_permission": {"grant_id": "g ", "required_scopes": ["x"]}})", {}, false, kGrantG},
       refused + "Read: step 's' requires provider grant 'g ', but operator grant 'g' was supplied"},
      {"a grant mismatch is reported before missing scopes",
       {R"({"provider_permission": {"grant_id": "h", "required_scopes": ["q"]}})", {}, false, kGrantG},
       refused + "Read: step 's' requires provider grant 'h', but operator grant 'g' was supplied"},
      {"scopes compare case-sensitively",
       {R"({"provider_permission": {"required_scopes": ["X", "y"]}})", {}, false, kGrantG},
       refused + "Read: step 's' requires scopes [X, y], but grant 'g' only provides [x, y]"},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admission_outcome(*family, c.step), c.expected);
  }
}

TEST(ProviderPermissionFamily, NamesTheOperatorGrantAsEvidenceAndRefusesForeignContexts) {
  const auto family = make_provider_permission_family();
  PermissionStep declared{R"({"provider_permission": {"required_scopes": ["x"]}})", {}, false, kGrantG};
  const parser::GraphStep step = permission_step(declared);
  // The key is set on a copy because PermissionStep has no member for it; the step without a key
  // serves the hooks at the end of the test.
  parser::GraphStep keyed = step;
  keyed.idempotency_key = "k-1";
  const base::JsonObject inputs;
  RunEnvironment env;
  for (const auto& [name, value] : kGrantG) env.set(name, value);
  const fs::path dir = "skill";
  const std::optional<std::string> receipt_dir;
  auto admitted = family->admit_effect(EffectStepView{keyed, inputs, env, dir, receipt_dir, kNothingProtected});
  // Both layers must hold a value before the double dereference below, and a failed ASSERT leaves
  // the test at this point.
  ASSERT_TRUE(admitted.has_value() && admitted->has_value());
  const EffectAdmission& admission = **admitted;
  EXPECT_EQ(admission.family_name, "provider_permission");
  // The key travels from the step to the witness unchanged, while capability_ref stays empty
  // because the family supplies none.
  EXPECT_EQ(admission.authority.idempotency_key, std::optional<std::string>("k-1"));
  EXPECT_EQ(admission.authority.capability_ref, std::nullopt);

  // The binding reuses the context created at admission. No environment is passed to
  // evidence_refs, so the g in the expected reference can only come from that context.
  const EffectFamilyBinding binding{admission.authority, admission.family_name, family, admission.context};
  auto refs = family->evidence_refs(binding);
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(*refs, (std::vector<base::Reference>{
                       base::Reference{base::ReferenceKind::kGrant, base::NonEmptyString::of("zelk:grant:g")}}));

  // Shares the base type but not the derived one. Authority, family name and family match the
  // working binding, which leaves the context as the only cause of the error.
  struct ForeignContext final : EffectFamilyContext {};
  const EffectFamilyBinding foreign{admission.authority, admission.family_name, family,
                                    std::make_shared<ForeignContext>()};
  auto refused = family->evidence_refs(foreign);
  ASSERT_FALSE(refused.has_value());
  // The expected error is built with failed, not rejected: an unusable context is an error of the
  // evidence step, whereas admission refusals are rejections.
  EXPECT_EQ(refused.error(), EffectFamilyError::failed("provider_permission", "authority grant evidence",
                                                       "provider_permission admission context is missing"));

  // Every other hook has nothing to do.
  EXPECT_TRUE(family->allows_runtime_index(EffectStepView{step, inputs, env, dir, receipt_dir, kNothingProtected}));
  // The lookup itself must succeed and find no record; value() would not return normally for an
  // error.
  EXPECT_EQ(family->replay_lookup(EffectStepView{step, inputs, env, dir, receipt_dir, kNothingProtected}).value(), std::nullopt);
  EXPECT_TRUE(family->recovery_lookup(EffectStepView{step, inputs, env, dir, receipt_dir, kNothingProtected}).has_value());
  // The record names this very family and still yields no references.
  EffectReplayRecord record{"r", "t", "d", "provider_permission", {}, nullptr};
  EXPECT_EQ(family->replay_evidence_refs(record).value(), std::vector<base::Reference>{});
}

}  // namespace
}  // namespace zelk::runner
