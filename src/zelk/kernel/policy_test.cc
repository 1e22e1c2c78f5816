/*
 * Pins the kernel's answers to policy requests as text: what is allowed or denied, which reasons
 * are given and in what order, and how malformed input is reported. The first test calls the scope
 * functions directly; the others pass JSON requests to evaluate_text, through a small wrapper for
 * one request kind, or as rows of label, request and expected text for run_cases. Requests appear
 * both as objects and as positional arrays, and a kind may be a name or an index. Where a whole
 * document is compared, a reworded reason or a changed member order breaks the rows that quote it.
 */
#include <gtest/gtest.h>

#include "zelk/kernel/kernel_test_support.h"
#include "zelk/kernel/policy_decision.h"

namespace zelk::kernel {
namespace {

using testing::evaluate_text;
using testing::run_cases;

// A trailing ":*" stands for exactly one further, non-empty segment: "repo:*" covers "repo:read",
// but not "repo:read:all" (two segments), "repo:" (an empty one) or "repo" (none). The part before
// the colon may be empty, so ":*" covers ":x". Without a colon the star is no wildcard, which is
// why "a*" does not cover "ab". Under kCoversNothing a lone "*" does not even cover the identical
// text "*", so that case has to be settled apart from plain equality.
TEST(ScopeCoverage, CoversExactTextsAndOneSegmentWildcards) {
  struct Case {
    const char* entry;
    const char* scope;
    bool covered;
  } cases[] = {
      {"repo:*", "repo:read", true}, {"repo:*", "repo:read:all", false}, {"repo:*", "repo:", false},
      {"repo:*", "repo", false},     {":*", ":x", true},                   {"repo:read", "repo:read", true},
      {"*", "anything", false},      {"*", "*", false},                    {"a*", "ab", false},
  };
  for (const Case& c : cases) {
    // The entry and scope are streamed into the failure message because the rows have no label of
    // their own.
    EXPECT_EQ(scope_covers(c.entry, c.scope, BareWildcard::kCoversNothing), c.covered) << c.entry << " " << c.scope;
  }
  // The same pair, "*" and "anything", is false in the table above; the mode argument alone turns
  // it, so each caller has to choose how far a bare star reaches.
  EXPECT_TRUE(scope_covers("*", "anything", BareWildcard::kCoversAll));
  // Three inputs become two: the result is sorted and free of duplicates. The requested scope
  // lists expected further down rely on this form.
  EXPECT_EQ(scope_set({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

// A denial collects its reasons instead of stopping at the first. In the second row an empty allow
// list admits no source type, unlike an absent one, and the timeout of -1 fails twice: it is not
// above zero, and it is greater than the maximum of -5. The missing grant for the provider comes
// last. Changing the order of the checks changes the expected text.
TEST(LocalSkillAdmission, ListsEveryFailedCheckInOrder) {
  // The default maximum is inclusive: 300 seconds passes in the first row and 301 is refused in
  // the third. The unrestricted-local-dev profile is ignored for an agent source, yet needs
  // approval for a cli-tool one. In the last row the auth has no provider, so its type "github"
  // names the provider, and "repo:*" covers the wanted "repo:read" at a check time before the
  // grant expires.
  run_cases({
      {"defaults allow cli-tool as readonly",
       R"({"kind":"policy.admitLocalSkill","skill":{"name":"s","source":{"type":"cli-tool","timeoutSeconds":300}}})",
       R"({"reasons":["local admission allowed"],"status":"allow"})"},
      {"empty allow list, timeouts, provider",
       R"({"kind":"policy.admitLocalSkill","skill":{"name":"s","auth":{"provider":"github"},"source":{"type":"cli-tool","timeoutSeconds":-1}},"options":{"allowedSourceTypes":[],"maxTimeoutSeconds":-5}})",
       R"({"reasons":["source type 'cli-tool' is not allowed for local execution","source timeout must be greater than zero seconds","source timeout exceeds local maximum of -5 seconds","connected auth grant required for provider 'github'"],"status":"deny"})"},
      {"sandbox and inline code under strict policy",
       R"({"kind":"policy.admitLocalSkill","skill":{"name":"s","source":{"type":"mcp","command":"bash","args":["-c","x"],"timeoutSeconds":301,"sandbox":{"profile":"readonly","writablePaths":["o"],"network":true}}},"options":{"executionPolicy":{"strictCliToolInlineCode":true}}})",
       R"({"reasons":["source timeout exceeds local maximum of 300 seconds","readonly sandbox cannot declare writable paths","readonly sandbox cannot declare network access","cli-tool source 'bash' uses inline code via '-c', which is rejected by strict workspace policy; move the program into a checked-in script and invoke that file instead"],"status":"deny"})"},
      {"agent source ignores its sandbox",
       R"({"kind":"policy.admitLocalSkill","skill":{"name":"s","source":{"type":"agent","sandbox":{"profile":"unrestricted-local-dev"}}}})",
       R"({"reasons":["local admission allowed"],"status":"allow"})"},
      {"escalation needs approval",
       R"(["policy.admitLocalSkill",["s",{"type":"cli-tool","sandbox":["unrestricted-local-dev",null,null,null,null,null]},null,null]])",
       R"({"reasons":["unrestricted-local-dev sandbox requires explicit caller approval"],"status":"deny"})"},
      {"grant at the check time",
       R"({"kind":"policy.admitLocalSkill","skill":{"name":"s","auth":{"type":"github","scopes":["repo:read"]},"source":{"type":"tool"}},"options":{"allowedSourceTypes":["tool"],"connectedAuthCheckedAt":"2024-06-01T00:00:00Z","connectedGrants":[{"grant_id":"g","provider":"github","scopes":["repo:*"],"status":"active","expires_at":"2025-01-01T00:00:00Z"}]}})",
       R"({"reasons":["local admission allowed"],"status":"allow"})"},
  });
}

// Covers two admissions that depend on the request alone. A retry counts as requested only above
// one attempt, so the first row passes although it is mutating and has no key. Graph step scopes
// are compared with the grant after sorting and removing duplicates: "b, a, a, repo:read:all"
// becomes "a, b, repo:read:all", of which the grant of "a" and "repo:*" leaves "b" and
// "repo:read:all" outside.
TEST(RetryAndScopeAdmission, DecideByRequest) {
  // An empty idempotency key counts as missing, while a single space counts as a key, so the key
  // is not trimmed. The attempt count 4294967296 does not fit in 32 bits yet is accepted here,
  // unlike in the graph steps tested at the end. A bare "*" in a graph grant covers "x" without
  // any trust option, and a step that requests nothing is allowed even by an empty grant. The
  // grantId member appears only when the grant has an id.
  run_cases({
      {"one attempt", R"(["policy.admitRetryPolicy",["s",{"maxAttempts":1},true,null]])",
       R"({"reasons":["retry policy not requested"],"status":"allow"})"},
      {"mutating without key", R"({"kind":"policy.admitRetryPolicy","request":{"stepId":"s","retry":{"maxAttempts":3},"mutating":true,"idempotencyKey":""}})",
       R"({"reasons":["step 's' declares mutating retry without an idempotency key"],"status":"deny"})"},
      {"blank key counts", R"({"kind":"policy.admitRetryPolicy","request":{"stepId":"s","retry":{"maxAttempts":4294967296},"mutating":true,"idempotencyKey":" "}})",
       R"({"reasons":["retry policy allowed"],"status":"allow"})"},
      {"outside grant", R"({"kind":"policy.admitGraphStepScopes","request":{"stepId":"st","requestedScopes":["b","a","a","repo:read:all"],"grant":{"scopes":["a","repo:*"]}}})",
       R"({"grantedScopes":["a","repo:*"],"reasons":["step 'st' requested scope(s) outside graph grant: b, repo:read:all"],"requestedScopes":["a","b","repo:read:all"],"status":"deny","stepId":"st"})"},
      {"bare star", R"({"kind":"policy.admitGraphStepScopes","request":{"stepId":"st","requestedScopes":["x"],"grant":{"grant_id":"g","scopes":["*"]}}})",
       R"({"grantId":"g","grantedScopes":["*"],"reasons":["graph step scopes allowed"],"requestedScopes":["x"],"status":"allow","stepId":"st"})"},
      {"nothing requested", R"({"kind":"policy.admitGraphStepScopes","request":["st",[],[null,[]]]})",
       R"({"grantedScopes":[],"reasons":["graph step requested no scopes"],"requestedScopes":[],"status":"allow","stepId":"st"})"},
  });
}

// Shared grant for the check time tests. The empty scope is deliberate input: the expected
// granted_scopes hold just "repo:*", so blank entries are dropped. It carries no scope_family,
// authority_kind or target_repo, which makes it an untargeted grant.
constexpr const char* kGrant =
    R"({"grant_id":"g1","provider":"github","scopes":["repo:*",""],"status":"active","not_before":"2024-01-01T00:00:00Z","expires_at":"2025-01-01T00:00:00Z"})";

// Pastes its arguments into the request as raw JSON, with no quoting or escaping. A caller that
// wants a JSON string must therefore include the quotes, as the call with "github" below does, and
// must pass "[]" or "{}" for an empty value, because an empty argument would leave the document
// malformed.
std::string scope_admission(const std::string& auth, const std::string& grants, const std::string& options) {
  return evaluate_text(R"({"kind":"policy.buildLocalScopeAdmission","auth":)" + auth + R"(,"grants":)" + grants +
                       R"(,"options":)" + options + "}");
}

// The validity window includes its start and excludes its end. A check at 2024-01-01T00:00:00Z,
// equal to not_before, is admitted; 2025-01-01T01:00:00+01:00 is the same instant as the expiry of
// 2025-01-01T00:00:00Z and is refused, which also shows that offsets are applied before comparing.
// An admitted result reports the scopes of the grant, "repo:*", and not just those requested.
TEST(ScopeAdmission, MatchesGrantsAtTheCheckTime) {
  const std::string grants = std::string("[") + kGrant + "]";
  // The number and the empty string are skipped and the repeated "b" is merged, leaving "b" and
  // "repo:read". The grant covers only the second, and one uncovered scope is enough to keep the
  // whole grant from matching.
  const std::string auth = R"({"type":"github","scopes":["b",1,"repo:read","b",""]})";
  const std::string denied =
      R"({"decision_summary":"no matching active grant resolved","granted_scopes":[],"reasons":["connected auth grant required for provider 'github'"],"requested_scopes":["b","repo:read"],"status":"deny"})";
  // When both are given, provider wins over type, as the "granted" row with type "x" shows. A
  // requirement with authority_kind "read_only" is targeted and does not accept the untargeted
  // grant, whereas the unrecognised "admin" is dropped, so that requirement matches as if it had
  // no target.
  struct Case {
    const char* label;
    std::string auth;
    std::string checked_at;
    std::string expected;
  } cases[] = {
      {"env auth", R"({"type":"env"})", "", R"({"decision_summary":"no connected auth requested","granted_scopes":[],"requested_scopes":[],"status":"allow"})"},
      {"scope outside", auth, "2024-06-01T00:00:00Z", denied},
      {"granted", R"({"provider":"github","type":"x","scopes":["repo:read"]})", "2024-06-01T00:00:00Z",
       R"({"decision_summary":"matching active grant admitted","grant_id":"g1","granted_scopes":["repo:*"],"requested_scopes":["repo:read"],"status":"allow"})"},
      {"at expiry", R"({"provider":"github"})", "2025-01-01T01:00:00+01:00",
       R"({"decision_summary":"no matching active grant resolved","granted_scopes":[],"reasons":["connected auth grant required for provider 'github'"],"requested_scopes":[],"status":"deny"})"},
      {"at not_before", R"({"provider":"github"})", "2024-01-01T00:00:00Z",
       R"({"decision_summary":"matching active grant admitted","grant_id":"g1","granted_scopes":["repo:*"],"requested_scopes":[],"status":"allow"})"},
      {"targeted requirement, untargeted grant", R"({"provider":"github","authority_kind":"read_only"})", "2024-06-01T00:00:00Z",
       R"({"decision_summary":"no matching active grant resolved","granted_scopes":[],"reasons":["connected auth grant required for provider 'github'"],"requested_scopes":[],"status":"deny"})"},
      {"unknown authority kind is no target", R"({"provider":"github","authority_kind":"admin"})", "2024-06-01T00:00:00Z",
       R"({"decision_summary":"matching active grant admitted","grant_id":"g1","granted_scopes":["repo:*"],"requested_scopes":[],"status":"allow"})"},
  };
  for (const Case& c : cases) {
    // An empty checked_at leaves the option out altogether instead of sending an empty time. Only
    // the "env" row uses this, and its answer needs no grant lookup.
    const std::string options = c.checked_at.empty() ? "{}" : R"({"connectedAuthCheckedAt":")" + c.checked_at + R"("})";
    EXPECT_EQ(scope_admission(c.auth, grants, options), c.expected) << c.label;
  }
  // Here the auth is a bare JSON string and the options are a positional array whose first entry,
  // true, reports an earlier structural denial. The grant lookup is then skipped, and the summary
  // and reason differ from those of a grant that was not found.
  EXPECT_EQ(scope_admission(R"("github")", "[]", R"([true,null])"),
            R"({"decision_summary":"structural policy denied before grant resolution","granted_scopes":[],"reasons":["structural policy denied before connected auth grant resolution"],"requested_scopes":[],"status":"deny"})");
}

// A grant of "*" is not enough for the scope "x" unless the options say that wildcards are
// trusted. Everything else is equal in the two calls, so the flag alone accounts for the change
// from deny to allow.
TEST(ScopeAdmission, TrustsTheBareWildcardOnlyWhenTold) {
  // The blank grant_id does not stop the grant from matching, but it is treated as absent: the
  // allowed result below has no grant_id member.
  const std::string grants =
      R"([{"grant_id":"  ","provider":"p","scopes":["*"],"status":"active","expires_at":"2030-01-01T00:00:00Z"}])";
  const std::string auth = R"({"provider":"p","scopes":["x"]})";
  // Searching for "deny" is enough to recognise the status, since the word "denied" in a summary
  // does not contain it.
  EXPECT_NE(scope_admission(auth, grants, R"({"connectedAuthCheckedAt":"2024-01-01T00:00:00Z"})").find("deny"),
            std::string::npos);
  EXPECT_EQ(scope_admission(auth, grants, R"({"connectedAuthCheckedAt":"2024-01-01T00:00:00Z","wildcardScopesTrusted":true})"),
            R"({"decision_summary":"matching active grant admitted","granted_scopes":["*"],"requested_scopes":["x"],"status":"allow"})");
}

// Left without its closing brace on purpose, so that a row can append more members such as
// grant_reference. Each user must close it: the "}}" in the rows below ends first the envelope and
// then the request around it.
constexpr const char* kEnvelope =
    R"({"kind":"zelk.credential-envelope.v1","grant_id":"g1","provider":"github","auth_mode":"oauth","material_kind":"token","provider_reference":"ref","scopes":["repo:read"],"material_ref":"vault://x")";

// The request is inserted as raw JSON and must be a complete object, including its closing brace.
std::string binding(const std::string& request) {
  return evaluate_text(R"({"kind":"policy.validateCredentialBinding","request":)" + request + "}");
}

// The admitted grant is looked up by the id in the scope admission, not by the one in the
// credential: the last row finds "g1" although its credential names "g2", and the row without a
// grants list reports "g1" as not resolved. With neither a credential nor an auth requirement the
// answer is allow, even when the admission itself says deny.
TEST(CredentialBinding, ComparesTheEnvelopeWithTheAdmittedGrant) {
  const std::string admitted = R"("scopeAdmission":{"status":"allow","requested_scopes":["repo:read"],"granted_scopes":["repo:*"],"grant_id":"g1"})";
  // The empty target_repo counts as no target: the matching row's grant_reference leaves that
  // member out and still agrees with this grant. The last row names "o/r" instead and is reported.
  const std::string targeted_grant =
      R"("grants":[{"grant_id":"g1","provider":"github","scopes":["repo:*"],"scope_family":"repo","authority_kind":"read_only","target_repo":""}])";
  // Scopes are checked in both directions in the last row. The admitted "repo:read" is not
  // included in the credential's "*" and "repo:read:all", because a bare star covers nothing here
  // and the other text is longer. Conversely, both of those exceed the granted "repo:*". The
  // scope_family is equal on both sides and so adds no reason.
  struct Case {
    const char* label;
    std::string request;
    const char* expected;
  } cases[] = {
      {"nothing needed", R"({"scopeAdmission":{"status":"deny","requested_scopes":[],"granted_scopes":[]}})",
       R"({"reasons":["no credential material resolved"],"status":"allow"})"},
      {"material missing", R"({"auth":{"provider":"github"},)" + admitted + "}",
       R"({"reasons":["credential material was not resolved for admitted connected auth grant"],"status":"deny"})"},
      {"no requirement", R"({"auth":{"type":"none"},)" + admitted + R"(,"credential":)" + kEnvelope + "}}",
       R"({"reasons":["credential material resolved for a skill with no connected auth requirement"],"status":"deny"})"},
      {"grant not resolved", R"({"auth":{"provider":"github"},)" + admitted + R"(,"credential":)" + kEnvelope + "}}",
       R"({"reasons":["credential admission references grant 'g1' that was not resolved"],"status":"deny"})"},
      {"targeted matches", R"({"auth":{"provider":"github"},)" + targeted_grant + "," + admitted + R"(,"credential":)" +
                               kEnvelope + R"(,"grant_reference":{"grant_id":"g1","scope_family":"repo","authority_kind":"read_only"}}})",
       R"({"reasons":["credential material matches admitted grant"],"status":"allow"})"},
      {"several mismatches",
       R"({"auth":{"provider":"gitlab"},)" + targeted_grant + "," + admitted +
           R"(,"credential":{"kind":"zelk.credential-envelope.v1","grant_id":"g2","provider":"github","auth_mode":"a","material_kind":"m","provider_reference":"r","scopes":["*","repo:read:all"],"material_ref":"x","grant_reference":{"grant_id":"g2","scope_family":"repo","authority_kind":"destructive","target_repo":"o/r"}}})",
       R"({"reasons":["credential grant_id 'g2' does not match admitted grant 'g1'","credential provider 'github' does not match admitted provider 'github'","credential scopes do not include admitted request scope(s): repo:read","credential scopes exceed admitted grant scope(s): *, repo:read:all","credential grant_reference.grant_id does not match admitted grant","credential grant_reference.authority_kind does not match admitted grant","credential grant_reference.target_repo does not match admitted grant"],"status":"deny"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(binding(c.request), c.expected) << c.label;
}

// Public work rows run from list normalisation through the pull request rules to the comment
// rules. A present list replaces the default even when nothing survives, so the label list holding
// one blank becomes empty, and duplicates stay, so "BUILD:" appears twice in lower case. An
// explicit null for the welcome flag behaves like an absent one and gives true.
TEST(PublicWork, JudgesCandidatesAndComments) {
  // In "Upgrade to V2 and abc1.2" there is an update word but no version: "V2" has no dot, and the
  // 1 in "abc1.2" does not start a word. The lane must match exactly, so "Issue-Triage" avoids the
  // spam rule, while a count of 0.5 already exceeds zero. The last row reports the bad lane before
  // the bad title, although title comes first: the comment request's own members are read before
  // those of the candidate.
  run_cases({
      {"normalised lists", R"({"kind":"policy.normalizePublicWorkPolicy","policy":{"blocked_head_ref_prefixes":["  Renovate/ ","BUILD:","BUILD:"],"blocked_exact_labels":[" "],"require_welcome_signal_for_pull_request_comments":null}})",
       R"({"blocked_author_patterns":["[bot]","app/","renovate","dependabot","github-actions","github-actions[bot]"],"blocked_exact_labels":[],"blocked_head_ref_prefixes":["renovate/","build:","build:"],"blocked_label_prefixes":["build:","release:"],"require_welcome_signal_for_pull_request_comments":true,"trust_recovery_statuses":["spam","minimized","harmful"]})"},
      {"bump title", R"({"kind":"policy.evaluatePublicPullRequestCandidate","request":{"title":"Bump lodash from 4.17.20 to 4.17.21","authorLogin":"Renovate-Bot"}})",
       R"({"blocked":true,"reasons":["bot_authored_pull_request","dependency_update_pull_request"]})"},
      {"label both rules", R"({"kind":"policy.evaluatePublicPullRequestCandidate","request":{"labels":["  Dependencies "]}})",
       R"({"blocked":true,"reasons":["dependency_update_pull_request","internal_or_build_only_pull_request"]})"},
      {"no version token", R"(["policy.evaluatePublicPullRequestCandidate",[null,"Upgrade to V2 and abc1.2",[],null]])",
       R"({"blocked":false,"reasons":[]})"},
      {"deps substring and build label", R"({"kind":"policy.evaluatePublicPullRequestCandidate","request":{"title":"chore(deps): x","labels":["build:ci"]}})",
       R"({"blocked":true,"reasons":["dependency_update_pull_request","internal_or_build_only_pull_request"]})"},
      {"no welcome in triage", R"({"kind":"policy.evaluatePublicCommentOpportunity","request":{"source":"github_pull_request","lane":"issue-triage","authorAssociation":"NONE","commentsCount":0,"recentOutcomes":[{"status":" SPAM "}]}})",
       R"({"blocked":true,"reasons":["comment_without_welcome_signal","comment_lane_in_trust_recovery"],"welcome_signal":false})"},
      {"member association", R"({"kind":"policy.evaluatePublicCommentOpportunity","request":{"source":"github_pull_request","lane":"issue-triage","authorAssociation":"member","title":"Update README"}})",
       R"({"blocked":false,"reasons":[],"welcome_signal":true})"},
      {"comments count", R"({"kind":"policy.evaluatePublicCommentOpportunity","request":{"source":"github_pull_request","lane":"Issue-Triage","reviewCommentsCount":0.5,"recentOutcomes":[["spam"]]}})",
       R"({"blocked":false,"reasons":[],"welcome_signal":true})"},
      {"duplicate candidate key", R"({"kind":"policy.evaluatePublicCommentOpportunity","request":{"title":"a","title":"b"}})",
       "error: duplicate field `title`"},
      {"own member first", R"({"kind":"policy.evaluatePublicCommentOpportunity","request":{"title":1,"lane":2}})",
       "error: invalid type: integer `2`, expected a string"},
  });
}

// A proof records a refusal instead of failing on it: with no grants supplied, the scope admission
// inside it is a deny. Blank members are treated individually, as the blank runId and the gate's
// blank reason are left out while the empty skillName is kept. Surrounding spaces are trimmed from
// the profile and the cwd_policy.
TEST(AuthorityProof, RecordsRequestAdmissionMaterialSandboxAndApproval) {
  // The sandbox is described twice, and the two are merged: the metadata's profile replaces the
  // declared "readonly", while cwd_policy, given only in the declaration, still reaches the
  // result.
  const std::string doc = evaluate_text(
      R"({"kind":"policy.buildAuthorityProofMetadata","options":{"runId":"  ","skillName":"","sourceType":"cli-tool","auth":{"provider":"github","scopes":["b","a","b"],"scope_family":" "},)"
      R"("credential":{"kind":"zelk.credential-envelope.v1","grant_id":"g","provider":"github","auth_mode":"a","material_kind":"m","provider_reference":"r","scopes":["b","a"],"material_ref":"abc"},)"
      R"("sandboxDeclaration":{"cwd_policy":" workspace ","network":true,"profile":"readonly"},"sandboxMetadata":{"profile":" unrestricted-local-dev ","network":"x","filesystem":{"private_tmp":true}},)"
      R"("approval":{"gate":{"id":"gate","reason":" "},"approved":false}}})");
  // The material_ref appears only as a hash; the expected value is the SHA-256 digest of "abc" in
  // hexadecimal. Requested scopes are sorted and merged to "a, b", but the credential keeps its
  // own order, "b, a". A gate without a type is written as "unspecified", and approved being false
  // becomes the decision "denied".
  EXPECT_EQ(doc,
            R"({"authority_proof":{"approval_gate":{"decision":"denied","gate_id":"gate","gate_type":"unspecified"},)"
            R"("credential_material":{"grant_id":"g","material_ref_hash":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","provider":"github","provider_reference":"r","scopes":["b","a"],"status":"resolved"},)"
            R"("redaction":{"metadata_secret_keys":["token-like metadata keys","api-key-like metadata keys","password-like metadata keys","client-secret-like metadata keys","raw-secret-like metadata keys"],"secret_material":"omitted","status":"applied","stderr":"hashed","stdout":"hashed"},)"
            R"("requested":{"connected_auth":true,"mutating":false,"sandbox_profile":"unrestricted-local-dev","scopes":["a","b"]},)"
            R"("sandbox":{"approval_approved":false,"approval_required":true,"cwd_policy":"workspace","filesystem":{"private_tmp":true},"network":{"declared":true},"profile":"unrestricted-local-dev"},)"
            R"("schema_version":"zelk.authority-proof.v1",)"
            R"("scope_admission":{"decision_summary":"no matching active grant resolved","granted_scopes":[],"reasons":["connected auth grant required for provider 'github'"],"requested_scopes":["a","b"],"status":"deny"},)"
            R"("skill_name":"","source_type":"cli-tool"}})");
  // Both spellings fill the same field, so giving the two together is a duplicate even though the
  // keys differ as text. The message uses the camelCase spelling whichever one was repeated.
  EXPECT_EQ(evaluate_text(R"({"kind":"policy.buildAuthorityProofMetadata","options":{"skillName":"s","sourceType":"t","sandboxDeclaration":{"cwdPolicy":"a","cwd_policy":"b"}}})"),
            "error: duplicate field `cwdPolicy`");
}

// Malformed input yields one error text instead of a decision. Numbers are checked against their
// exact type: 4294967296 is one more than the largest u32, 9223372036854775808 one more than the
// largest i64, and 2.0 is refused as a count although it is whole. A kind index must lie from 0 to
// 18, and a negative one is a type error, not a range error.
TEST(KernelInputReader, RefusesMalformedRecords) {
  // Null is not the same as absent for fanoutPolicies and options, which refuse it. The short
  // array has three entries, counting its kind, where four are expected. Status names are
  // case-sensitive. A scope admission passed in as input is read strictly: unknown members and
  // empty scopes are errors, whereas the scopes of an auth requirement drop their blanks silently.
  // The same strictness reaches the capabilityRef nested inside an event.
  run_cases({
      {"kind index out of range", R"({"kind":19})", "error: invalid value: integer `19`, expected variant index 0 <= i < 19"},
      {"negative kind", R"({"kind":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {"repeated kind", R"({"kind":12,"kind":12,"stepId":"s"})", "error: duplicate field `kind`"},
      {"no kind", R"({"stepId":"s"})", "error: missing field `kind`"},
      {"u32 overflow", R"({"kind":14,"graphId":"g","steps":[{"id":"a","retry":{"maxAttempts":4294967296}}]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"float count", R"({"kind":14,"graphId":"g","steps":[{"id":"a","retry":{"maxAttempts":2.0}}]})",
       "error: invalid type: floating point `2.0`, expected u32"},
      {"null policies", R"({"kind":15,"state":["g","running",[]],"steps":[],"fanoutPolicies":null})",
       "error: invalid type: unit value, expected a map"},
      {"plan array too short", R"(["state-machine.planSequentialGraphTransition",["g","running",[]],[]])",
       "error: invalid length 3, expected struct variant KernelInput::PlanSequentialGraphTransition with 4 elements"},
      {"status capital", R"({"kind":16,"state":["g","Running",[]],"event":["complete"]})",
       "error: unknown variant `Running`, expected one of `pending`, `running`, `succeeded`, `failed`, `paused`, `escalated`"},
      {"enum object form", R"({"kind":5,"sandbox":{"profile":{"network":1}}})", "error: invalid type: integer `1`, expected unit"},
      {"enum empty object", R"({"kind":5,"sandbox":{"profile":{}}})", "error: invalid value: map, expected map with a single key"},
      {"options null", R"({"kind":5,"options":null})", "error: invalid type: unit value, expected struct SandboxAdmissionOptions"},
      {"scope admission unknown member", R"({"kind":8,"request":{"scopeAdmission":{"status":"allow","requested_scopes":[],"granted_scopes":[],"note":1}}})",
       "error: unknown field `note`, expected one of `status`, `requested_scopes`, `granted_scopes`, `grant_id`, `reasons`, `decision_summary`"},
      {"empty scope", R"({"kind":8,"request":{"scopeAdmission":{"status":"allow","requested_scopes":[""],"granted_scopes":[]}}})",
       "error: string must be non-empty"},
      {"envelope kind", R"({"kind":8,"request":{"scopeAdmission":["deny",[],[],null,null,null],"credential":{"kind":"v2"}}})",
       "error: unknown variant `v2`, expected `zelk.credential-envelope.v1`"},
      {"i64 overflow", R"({"kind":0,"skill":{"name":"n","source":{"type":"t","timeoutSeconds":9223372036854775808}}})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"witness reference strict", R"({"kind":13,"state":["s","running",null,null,null],"event":["succeed","t",{"stepId":"s","receiptId":"r","authority":{"verb":"merge","parentTermId":"p","childTermId":"c","capabilityRef":{"type":"grant","uri":"u","note":1}}}]})",
       "error: unknown field `note`, expected one of `type`, `uri`, `provider`, `locator`, `label`, `observed_at`, `proof_kind`"},
  });
}

}  // namespace
}  // namespace zelk::kernel
