// Whether an automated agent may take up public work: the public-work policy
// with its defaults, pull-request candidacy and comment opportunities.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"

namespace zelk::kernel {

// As read: an absent list takes its built-in default on normalisation, a
// present one (even empty) replaces it.
struct PublicWorkPolicy {
  std::optional<std::vector<std::string>> blocked_author_patterns;
  std::optional<std::vector<std::string>> blocked_head_ref_prefixes;
  std::optional<std::vector<std::string>> blocked_exact_labels;
  std::optional<std::vector<std::string>> blocked_label_prefixes;
  std::optional<std::vector<std::string>> trust_recovery_statuses;
  std::optional<bool> require_welcome_signal_for_pull_request_comments;
};

// Every member filled: lists in normal form (trimmed, lower-cased, blanks dropped).
struct NormalizedPublicWorkPolicy {
  std::vector<std::string> blocked_author_patterns;
  std::vector<std::string> blocked_head_ref_prefixes;
  std::vector<std::string> blocked_exact_labels;
  std::vector<std::string> blocked_label_prefixes;
  std::vector<std::string> trust_recovery_statuses;
  bool require_welcome_signal_for_pull_request_comments = true;
};

struct PublicPullRequestCandidateRequest {
  std::optional<std::string> author_login;
  std::optional<std::string> title;
  std::vector<std::string> labels;
  std::optional<std::string> head_ref_name;
};

struct PublicRecentOutcome {
  std::optional<std::string> status;
};

struct PublicCommentOpportunityRequest {
  std::optional<std::string> source;
  std::optional<std::string> lane;
  std::optional<std::string> author_association;
  std::optional<double> comments_count;
  std::optional<double> review_comments_count;
  std::vector<PublicRecentOutcome> recent_outcomes;
  PublicPullRequestCandidateRequest candidate;
};

NormalizedPublicWorkPolicy normalize_public_work_policy(const PublicWorkPolicy& policy);

// The normalised policy as a document with its six snake_case members.
base::JsonValue write_normalized_public_work_policy(const NormalizedPublicWorkPolicy& policy);

// The candidate rules' reasons, in rule order, each at most once.
std::vector<std::string> pull_request_candidate_reasons(const PublicPullRequestCandidateRequest& request,
                                                        const NormalizedPublicWorkPolicy& policy);

// {"blocked", "reasons"}.
base::JsonValue evaluate_public_pull_request_candidate(const PublicPullRequestCandidateRequest& request,
                                                       const PublicWorkPolicy& policy);

// {"blocked", "reasons", "welcome_signal"}.
base::JsonValue evaluate_public_comment_opportunity(const PublicCommentOpportunityRequest& request,
                                                    const PublicWorkPolicy& policy);

}  // namespace zelk::kernel
