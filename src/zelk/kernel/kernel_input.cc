/*
 * Turns a buffered JSON document into one KernelInput variant. Control enters at
 * read_kernel_document, which tries an envelope and then the bare value, and passes to
 * read_kernel_input, where the kind string picks a payload type and that type's json_record_spec
 * table says which keys fill which fields. The tables are function-local statics, built on first
 * use and shared by later reads. The two event fields and the comment opportunity do not go
 * through a plain member table, so they are plugged in as codecs around a reading function. Kind
 * strings, variant alternatives and union entries must stay in the same order.
 */
#include "zelk/kernel/kernel_input.h"

#include <algorithm>
#include <utility>

#include "zelk/base/record.h"

namespace zelk::kernel {

using base::defaulted;
using base::JsonContent;
using base::optional;
using base::ReadResult;
using base::RecordSpec;
using base::required;
using base::skip_unknown;

namespace {

// A value read from buffered content by `Read`; over text it is buffered first.
template <class U, ReadResult<U> (*Read)(const JsonContent&)>
struct ContentCodec {
  using Value = U;
  // Buffers one value from the text and hands it to the same Read as the overload below, so both
  // routes apply the same rules. If buffering fails, its error is returned and Read does not run.
  static ReadResult<Value> read(base::JsonReader& r) {
    auto c = base::read_json_content(r);
    if (!c) return std::unexpected(std::move(c.error()));
    return Read(*c);
  }
  static ReadResult<Value> read(const JsonContent& c) { return Read(c); }
};
using SingleStepEventCodec = ContentCodec<SingleStepEvent, &read_single_step_event>;
using SequentialGraphEventCodec = ContentCodec<SequentialGraphEvent, &read_sequential_graph_event>;

// Holding place for the comment opportunity's own members while they are decoded. A separate flat
// struct is needed because the real request nests the candidate, while in JSON the candidate's
// keys sit at the same level as these.
struct OwnCommentMembers {
  std::optional<std::string> source;
  std::optional<std::string> lane;
  std::optional<std::string> author_association;
  // The counts are doubles, so the type itself rules out neither fractions nor negative numbers.
  std::optional<double> comments_count;
  std::optional<double> review_comments_count;
  std::vector<PublicRecentOutcome> recent_outcomes;
};

const RecordSpec<OwnCommentMembers>& own_comment_spec() {
  // The spec is given the request's name, not that of the holding struct, so the name it carries
  // matches the one used in the object check of read_comment_opportunity. A key added here must
  // also be added to kOwnKeys, or it will be sorted to the candidate and never reach this table.
  static const RecordSpec<OwnCommentMembers> spec("struct PublicCommentOpportunityRequest",
                                                  {
                                                      optional<&OwnCommentMembers::source>("source"),
                                                      optional<&OwnCommentMembers::lane>("lane"),
                                                      optional<&OwnCommentMembers::author_association>(
                                                          "authorAssociation"),
                                                      optional<&OwnCommentMembers::comments_count>("commentsCount"),
                                                      optional<&OwnCommentMembers::review_comments_count>(
                                                          "reviewCommentsCount"),
                                                      defaulted<&OwnCommentMembers::recent_outcomes>("recentOutcomes"),
                                                  },
                                                  skip_unknown());
  return spec;
}

// The comment opportunity has no array form: its own members are read first,
// then the candidate's members from what is left of the same object.
ReadResult<PublicCommentOpportunityRequest> read_comment_opportunity(const JsonContent& c) {
  // Checked before as_object() is called below. An array stops here with an invalid-type error,
  // although arrays are accepted for the operation as a whole.
  if (!c.is_object()) return std::unexpected(base::content_invalid_type(c, "struct PublicCommentOpportunityRequest"));
  // Must list the same six keys as own_comment_spec. The match is exact and case-sensitive, so
  // "commentscount" counts as a candidate key.
  static constexpr std::string_view kOwnKeys[] = {"source", "lane", "authorAssociation",
                                                  "commentsCount", "reviewCommentsCount", "recentOutcomes"};
  std::vector<JsonContent::Member> own;
  std::vector<JsonContent::Member> rest;
  // Splits the members without dropping any and keeps their relative order. A repeated key lands
  // twice in the same list, which leaves the handling of duplicates to the spec that reads that
  // list. For {"lane": "x", "title": "y", "source": "z"}, own gets lane and source, and rest gets
  // title.
  for (const auto& member : c.as_object()) {
    const bool is_own = std::find(std::begin(kOwnKeys), std::end(kOwnKeys), member.first) != std::end(kOwnKeys);
    (is_own ? own : rest).push_back(member);
  }
  // Own members are decoded before the candidate, so when both halves are faulty the caller sees
  // the error from this half.
  auto mine = own_comment_spec().read_payload_members(own);
  if (!mine) return std::unexpected(std::move(mine.error()));
  // The null pointer is there to select the overload by its type. The candidate is read with the
  // same table as a stand-alone pull request candidate, so a change to that table also changes
  // what a comment opportunity accepts.
  auto candidate =
      json_record_spec(static_cast<const PublicPullRequestCandidateRequest*>(nullptr)).read_payload_members(rest);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // Nothing is assembled until both halves have been read, so a failure never yields a partly
  // filled request. A field added to OwnCommentMembers has to be copied across here as well.
  PublicCommentOpportunityRequest out;
  out.source = std::move(mine->source);
  out.lane = std::move(mine->lane);
  out.author_association = std::move(mine->author_association);
  out.comments_count = mine->comments_count;
  out.review_comments_count = mine->review_comments_count;
  out.recent_outcomes = std::move(mine->recent_outcomes);
  out.candidate = std::move(*candidate);
  return out;
}

using CommentOpportunityCodec = ContentCodec<PublicCommentOpportunityRequest, &read_comment_opportunity>;

}  // namespace

namespace input {

// Builds the spec of one operation payload. The static exists once per P, so the first call fixes
// both the name and the members, and arguments of later calls for the same P have no effect. Each
// payload type therefore needs exactly one calling function with constant arguments.
template <class P>
const RecordSpec<P>& payload_spec(std::string_view variant, std::initializer_list<base::Member<P>> members) {
  // The prefix is joined here, so callers pass the bare variant name: "AdmitRetryPolicy" becomes
  // "struct variant KernelInput::AdmitRetryPolicy".
  static const RecordSpec<P> spec("struct variant KernelInput::" + std::string(variant), members, skip_unknown());
  return spec;
}

const RecordSpec<AdmitLocalSkill>& json_record_spec(const AdmitLocalSkill*) {
  // A required key must be present, while a defaulted one may be left out and leaves the field at
  // its default value. A document can thus name a skill without giving options.
  return payload_spec<AdmitLocalSkill>("AdmitLocalSkill", {required<&AdmitLocalSkill::skill>("skill"),
                                                           defaulted<&AdmitLocalSkill::options>("options")});
}
const RecordSpec<AdmitRetryPolicy>& json_record_spec(const AdmitRetryPolicy*) {
  return payload_spec<AdmitRetryPolicy>("AdmitRetryPolicy", {required<&AdmitRetryPolicy::request>("request")});
}
const RecordSpec<AdmitGraphStepScopes>& json_record_spec(const AdmitGraphStepScopes*) {
  return payload_spec<AdmitGraphStepScopes>("AdmitGraphStepScopes",
                                            {required<&AdmitGraphStepScopes::request>("request")});
}
const RecordSpec<NormalizeSandboxDeclaration>& json_record_spec(const NormalizeSandboxDeclaration*) {
  // The field is a std::optional, so a request without a sandbox is valid input and reaches the
  // operation as an empty optional, not as an error.
  return payload_spec<NormalizeSandboxDeclaration>("NormalizeSandboxDeclaration",
                                                   {optional<&NormalizeSandboxDeclaration::sandbox>("sandbox")});
}
const RecordSpec<SandboxRequiresApproval>& json_record_spec(const SandboxRequiresApproval*) {
  return payload_spec<SandboxRequiresApproval>("SandboxRequiresApproval",
                                               {optional<&SandboxRequiresApproval::sandbox>("sandbox")});
}
const RecordSpec<AdmitSandbox>& json_record_spec(const AdmitSandbox*) {
  return payload_spec<AdmitSandbox>(
      "AdmitSandbox", {optional<&AdmitSandbox::sandbox>("sandbox"), defaulted<&AdmitSandbox::options>("options")});
}
const RecordSpec<BuildLocalScopeAdmission>& json_record_spec(const BuildLocalScopeAdmission*) {
  // No key is required here: auth may stay empty, and grants and options fall back to their
  // defaults.
  return payload_spec<BuildLocalScopeAdmission>("BuildLocalScopeAdmission",
                                                {optional<&BuildLocalScopeAdmission::auth>("auth"),
                                                 defaulted<&BuildLocalScopeAdmission::grants>("grants"),
                                                 defaulted<&BuildLocalScopeAdmission::options>("options")});
}
const RecordSpec<BuildAuthorityProofMetadata>& json_record_spec(const BuildAuthorityProofMetadata*) {
  return payload_spec<BuildAuthorityProofMetadata>("BuildAuthorityProofMetadata",
                                                   {required<&BuildAuthorityProofMetadata::options>("options")});
}
const RecordSpec<ValidateCredentialBinding>& json_record_spec(const ValidateCredentialBinding*) {
  return payload_spec<ValidateCredentialBinding>("ValidateCredentialBinding",
                                                 {required<&ValidateCredentialBinding::request>("request")});
}
const RecordSpec<EvaluatePublicPullRequestCandidate>& json_record_spec(const EvaluatePublicPullRequestCandidate*) {
  // The policy may be left out, so an evaluation can be requested with the candidate alone.
  return payload_spec<EvaluatePublicPullRequestCandidate>(
      "EvaluatePublicPullRequestCandidate", {required<&EvaluatePublicPullRequestCandidate::request>("request"),
                                             defaulted<&EvaluatePublicPullRequestCandidate::policy>("policy")});
}
const RecordSpec<EvaluatePublicCommentOpportunity>& json_record_spec(const EvaluatePublicCommentOpportunity*) {
  // The request names its codec explicitly because its own keys and the candidate's share one
  // object, which a single member table cannot split. The codec leads to read_comment_opportunity.
  return payload_spec<EvaluatePublicCommentOpportunity>(
      "EvaluatePublicCommentOpportunity",
      {required<&EvaluatePublicCommentOpportunity::request, CommentOpportunityCodec>("request"),
       defaulted<&EvaluatePublicCommentOpportunity::policy>("policy")});
}
const RecordSpec<NormalizePublicWorkPolicy>& json_record_spec(const NormalizePublicWorkPolicy*) {
  return payload_spec<NormalizePublicWorkPolicy>("NormalizePublicWorkPolicy",
                                                 {defaulted<&NormalizePublicWorkPolicy::policy>("policy")});
}
const RecordSpec<CreateSingleStepState>& json_record_spec(const CreateSingleStepState*) {
  return payload_spec<CreateSingleStepState>("CreateSingleStepState",
                                             {required<&CreateSingleStepState::step_id>("stepId")});
}
const RecordSpec<TransitionSingleStep>& json_record_spec(const TransitionSingleStep*) {
  // The state is a record with its own table, but the event is a union tagged by "type", so it
  // goes through the codec that calls read_single_step_event.
  return payload_spec<TransitionSingleStep>(
      "TransitionSingleStep", {required<&TransitionSingleStep::state>("state"),
                               required<&TransitionSingleStep::event, SingleStepEventCodec>("event")});
}
const RecordSpec<CreateSequentialGraphState>& json_record_spec(const CreateSequentialGraphState*) {
  return payload_spec<CreateSequentialGraphState>("CreateSequentialGraphState",
                                                  {required<&CreateSequentialGraphState::graph_id>("graphId"),
                                                   required<&CreateSequentialGraphState::steps>("steps")});
}
const RecordSpec<PlanSequentialGraphTransition>& json_record_spec(const PlanSequentialGraphTransition*) {
  using P = PlanSequentialGraphTransition;
  // The state does not stand in for the definitions: steps is required next to it. The gate keys
  // use optional instead of defaulted, so a missing list stays distinct from an empty one.
  return payload_spec<P>("PlanSequentialGraphTransition",
                         {required<&P::state>("state"), required<&P::steps>("steps"),
                          defaulted<&P::fanout_policies>("fanoutPolicies"),
                          optional<&P::resolved_fanout_gate_keys>("resolvedFanoutGateKeys")});
}
const RecordSpec<TransitionSequentialGraph>& json_record_spec(const TransitionSequentialGraph*) {
  // Takes no steps, unlike the planning payload above. The event is a tagged union and is read by
  // read_sequential_graph_event through its codec.
  return payload_spec<TransitionSequentialGraph>(
      "TransitionSequentialGraph", {required<&TransitionSequentialGraph::state>("state"),
                                    required<&TransitionSequentialGraph::event, SequentialGraphEventCodec>("event")});
}
const RecordSpec<EvaluateFanoutSync>& json_record_spec(const EvaluateFanoutSync*) {
  return payload_spec<EvaluateFanoutSync>("EvaluateFanoutSync",
                                          {required<&EvaluateFanoutSync::policy>("policy"),
                                           required<&EvaluateFanoutSync::results>("results"),
                                           optional<&EvaluateFanoutSync::resolved_gate_keys>("resolvedGateKeys")});
}
const RecordSpec<DecisionKeyInput>& json_record_spec(const DecisionKeyInput*) {
  // Built directly instead of through payload_spec because this record is nested inside an
  // operation and is not a variant itself. The helper would wrongly put "struct variant
  // KernelInput::" in front of its name.
  static const RecordSpec<DecisionKeyInput> spec("struct DecisionKeyInput",
                                                 {required<&DecisionKeyInput::group_id>("groupId"),
                                                  required<&DecisionKeyInput::rule_fired>("ruleFired")},
                                                 skip_unknown());
  return spec;
}
const RecordSpec<FanoutSyncDecisionKey>& json_record_spec(const FanoutSyncDecisionKey*) {
  return payload_spec<FanoutSyncDecisionKey>("FanoutSyncDecisionKey",
                                             {required<&FanoutSyncDecisionKey::decision>("decision")});
}

}  // namespace input

// Compares the whole string, prefix included: "policy.admitSandbox" matches, but "admitSandbox"
// and the empty string do not.
bool is_kernel_input_kind(std::string_view kind) {
  return std::find(kKernelInputKinds.begin(), kKernelInputKinds.end(), kind) != kKernelInputKinds.end();
}

// The kind selects the payload table, and the result holds the matching alternative. Errors from
// the chosen payload reach the caller unchanged here, whereas read_kernel_document replaces them
// with one general message.
ReadResult<KernelInput> read_kernel_input(const JsonContent& content) {
  using K = KernelInput;
  // Each entry pairs a payload type with a kind by position, and nothing in this list checks that
  // the two belong together. The number must equal the type's index in KernelInput:
  // CreateSingleStepState is alternative 12 and kKernelInputKinds[12] is
  // "state-machine.createSingleStepState". Swapping two numbers would still compile but decode one
  // operation's document with another's table.
  static const base::TaggedUnionSpec<K> spec(
      "internally tagged enum KernelInput", "kind",
      {
          base::record_variant<K, input::AdmitLocalSkill>(kKernelInputKinds[0]),
          base::record_variant<K, input::AdmitRetryPolicy>(kKernelInputKinds[1]),
          base::record_variant<K, input::AdmitGraphStepScopes>(kKernelInputKinds[2]),
          base::record_variant<K, input::NormalizeSandboxDeclaration>(kKernelInputKinds[3]),
          base::record_variant<K, input::SandboxRequiresApproval>(kKernelInputKinds[4]),
          base::record_variant<K, input::AdmitSandbox>(kKernelInputKinds[5]),
          base::record_variant<K, input::BuildLocalScopeAdmission>(kKernelInputKinds[6]),
          base::record_variant<K, input::BuildAuthorityProofMetadata>(kKernelInputKinds[7]),
          base::record_variant<K, input::ValidateCredentialBinding>(kKernelInputKinds[8]),
          base::record_variant<K, input::EvaluatePublicPullRequestCandidate>(kKernelInputKinds[9]),
          base::record_variant<K, input::EvaluatePublicCommentOpportunity>(kKernelInputKinds[10]),
          base::record_variant<K, input::NormalizePublicWorkPolicy>(kKernelInputKinds[11]),
          base::record_variant<K, input::CreateSingleStepState>(kKernelInputKinds[12]),
          base::record_variant<K, input::TransitionSingleStep>(kKernelInputKinds[13]),
          base::record_variant<K, input::CreateSequentialGraphState>(kKernelInputKinds[14]),
          base::record_variant<K, input::PlanSequentialGraphTransition>(kKernelInputKinds[15]),
          base::record_variant<K, input::TransitionSequentialGraph>(kKernelInputKinds[16]),
          base::record_variant<K, input::EvaluateFanoutSync>(kKernelInputKinds[17]),
          base::record_variant<K, input::FanoutSyncDecisionKey>(kKernelInputKinds[18]),
      });
  return spec.read(content);
}

ReadResult<KernelInput> read_kernel_document(const JsonContent& document) {
  // The envelope is tried just for objects. An array skips this block and goes straight to the
  // bare reading, which also has an array form.
  if (document.is_object()) {
    const JsonContent* input = nullptr;
    size_t count = 0;
    for (const auto& [key, value] : document.as_object()) {
      // Counts instead of stopping at the first match, so that a repeated "input" is noticed.
      // Other keys beside it are ignored for the envelope. The pointer refers into document, which
      // outlives its use here.
      if (key == "input") {
        ++count;
        input = &value;
      }
    }
    // With {"input": a, "input": b} the count is 2, so neither value is tried and the document is
    // read as a bare operation instead.
    if (count == 1) {
      // A failed envelope is not final. Its error is dropped and the whole document is tried next,
      // so an object with an unusable "input" can still succeed through its own "kind".
      if (auto enveloped = read_kernel_input(*input)) return enveloped;
    }
  }
  if (auto bare = read_kernel_input(document)) return bare;
  return std::unexpected(base::untagged_mismatch("KernelDocument"));
}

}  // namespace zelk::kernel
