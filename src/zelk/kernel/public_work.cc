/*
 * Decides whether a pull request or a comment on public work is blocked, and gives the reasons.
 * Both evaluations first normalise the policy, then run the shared candidate rules on author,
 * title, branch and labels; the comment evaluation appends up to two reasons of its own. Text is
 * compared in trimmed, lower-case form on both sides, except for source, lane and author
 * association. An item is blocked exactly when its list of reasons is not empty. Nothing is kept
 * between calls but the constant default lists.
 */
#include "zelk/kernel/public_work.h"

#include <algorithm>

#include "zelk/kernel/policy_decision.h"
#include "zelk/base/unicode.h"

namespace zelk::kernel {

namespace {

using Texts = std::vector<std::string>;

// Entries are searched for anywhere in the author name, so "renovate" also catches "renovate-bot".
// Like the other default lists, this one is returned without normalising, so new entries must
// already be trimmed and in lower case or they will not match.
const Texts& default_author_patterns() {
  static const Texts kTexts = {"[bot]", "app/", "renovate", "dependabot", "github-actions", "github-actions[bot]"};
  return kTexts;
}
const Texts& default_head_ref_prefixes() {
  static const Texts kTexts = {"renovate/", "dependabot/", "zelk/issue-", "zelk/quill-harrow"};
  return kTexts;
}
// A label equal to one of these triggers two reasons at once, the dependency one and the internal
// one.
const Texts& default_exact_labels() {
  static const Texts kTexts = {"dependencies",           "dependency",      "deps",           "rust dependencies",
                               "javascript dependencies", "python dependencies", "artifact drift", "artifact-update",
                               "artifact update",         "internal"};
  return kTexts;
}
const Texts& default_label_prefixes() {
  static const Texts kTexts = {"build:", "release:"};
  return kTexts;
}
const Texts& default_trust_recovery_statuses() {
  static const Texts kTexts = {"spam", "minimized", "harmful"};
  return kTexts;
}

std::string normal_form(std::string_view text) { return base::to_lower_unicode(base::trim_unicode(text)); }

// An absent list takes the fallback, while a present one replaces it even if it ends up empty.
// Blank entries have to go: an empty pattern is found in any author and an empty prefix starts any
// branch name, so one blank would block everything. Order and duplicates are kept.
Texts normal_list(const std::optional<Texts>& texts, const Texts& fallback) {
  if (!texts) return fallback;
  Texts out;
  for (const std::string& text : *texts) {
    std::string normal = normal_form(text);
    if (!normal.empty()) out.push_back(std::move(normal));
  }
  return out;
}

bool contains(const Texts& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Accepts ASCII only, so the bytes of an accented letter in UTF-8 act as word breaks.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares whole words, so "bumps" and "bump_x" do not count. The words are matched in lower case
// only, which is why callers must pass a normalised title.
bool has_update_word(std::string_view title) {
  size_t i = 0;
  while (i < title.size()) {
    if (!is_word_char(title[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < title.size() && is_word_char(title[end])) ++end;
    std::string_view word = title.substr(i, end - i);
    if (word == "bump" || word == "update" || word == "upgrade") return true;
    i = end;
  }
  return false;
}

// Looks for an optional v, digits, a dot and one more digit, beginning at the start of a word.
// "4.17.20" succeeds at "4.1"; "v2" lacks the dot.
bool has_version_token(std::string_view title) {
  for (size_t start = 0; start < title.size(); ++start) {
    // In "abc1.2" this skips the 1, because a letter precedes it; the 2 does start a word, but no
    // dot follows it.
    if (!is_word_char(title[start]) || (start > 0 && is_word_char(title[start - 1]))) continue;
    size_t i = start;
    if (title[i] == 'v' || title[i] == 'V') ++i;
    size_t digits = i;
    while (i < title.size() && is_digit(title[i])) ++i;
    // Without the first test "v.1" would pass as a version with no digits before the dot.
    if (i == digits || i >= title.size() || title[i] != '.') continue;
    ++i;
    if (i < title.size() && is_digit(title[i])) return true;
  }
  return false;
}

}  // namespace

NormalizedPublicWorkPolicy normalize_public_work_policy(const PublicWorkPolicy& policy) {
  NormalizedPublicWorkPolicy out;
  out.blocked_author_patterns = normal_list(policy.blocked_author_patterns, default_author_patterns());
  out.blocked_head_ref_prefixes = normal_list(policy.blocked_head_ref_prefixes, default_head_ref_prefixes());
  out.blocked_exact_labels = normal_list(policy.blocked_exact_labels, default_exact_labels());
  out.blocked_label_prefixes = normal_list(policy.blocked_label_prefixes, default_label_prefixes());
  out.trust_recovery_statuses = normal_list(policy.trust_recovery_statuses, default_trust_recovery_statuses());
  out.require_welcome_signal_for_pull_request_comments =
      policy.require_welcome_signal_for_pull_request_comments.value_or(true);
  return out;
}

base::JsonValue write_normalized_public_work_policy(const NormalizedPublicWorkPolicy& policy) {
  base::JsonObject doc;
  doc.emplace("blocked_author_patterns", json_string_array(policy.blocked_author_patterns));
  doc.emplace("blocked_head_ref_prefixes", json_string_array(policy.blocked_head_ref_prefixes));
  doc.emplace("blocked_exact_labels", json_string_array(policy.blocked_exact_labels));
  doc.emplace("blocked_label_prefixes", json_string_array(policy.blocked_label_prefixes));
  doc.emplace("trust_recovery_statuses", json_string_array(policy.trust_recovery_statuses));
  doc.emplace("require_welcome_signal_for_pull_request_comments",
              policy.require_welcome_signal_for_pull_request_comments);
  return doc;
}

// Needs a normalised policy. Absent fields become empty text, which matches no rule only because
// blank patterns and prefixes have been removed.
std::vector<std::string> pull_request_candidate_reasons(const PublicPullRequestCandidateRequest& request,
                                                        const NormalizedPublicWorkPolicy& policy) {
  const std::string author = normal_form(request.author_login.value_or(""));
  const std::string title = normal_form(request.title.value_or(""));
  const std::string head = normal_form(request.head_ref_name.value_or(""));
  // The labels are always present here, so the empty fallback is not used; the call serves to
  // normalise them and drop blanks.
  const Texts labels = normal_list(request.labels, {});
  Texts reasons;

  if (std::any_of(policy.blocked_author_patterns.begin(), policy.blocked_author_patterns.end(),
                  [&](const std::string& pattern) { return author.find(pattern) != std::string::npos; })) {
    reasons.emplace_back("bot_authored_pull_request");
  }
  const bool exact_label = std::any_of(labels.begin(), labels.end(),
                                       [&](const std::string& l) { return contains(policy.blocked_exact_labels, l); });
  // Any single signal is enough, but an update word and a version only count together: "update
  // readme" passes. The last two are plain substring searches, so "chore(deps): x" matches without
  // a version.
  const bool dependency_update =
      std::any_of(policy.blocked_head_ref_prefixes.begin(), policy.blocked_head_ref_prefixes.end(),
                  [&](const std::string& prefix) { return head.starts_with(prefix); }) ||
      exact_label || (has_update_word(title) && has_version_token(title)) ||
      title.find("dependency") != std::string::npos || title.find("deps") != std::string::npos;
  if (dependency_update) reasons.emplace_back("dependency_update_pull_request");
  const bool internal =
      exact_label || std::any_of(labels.begin(), labels.end(), [&](const std::string& label) {
        return std::any_of(policy.blocked_label_prefixes.begin(), policy.blocked_label_prefixes.end(),
                           [&](const std::string& prefix) { return label.starts_with(prefix); });
      });
  if (internal) reasons.emplace_back("internal_or_build_only_pull_request");
  return reasons;
}

base::JsonValue evaluate_public_pull_request_candidate(const PublicPullRequestCandidateRequest& request,
                                                       const PublicWorkPolicy& policy) {
  const Texts reasons = pull_request_candidate_reasons(request, normalize_public_work_policy(policy));
  base::JsonObject doc;
  doc.emplace("blocked", !reasons.empty());
  doc.emplace("reasons", json_string_array(reasons));
  return doc;
}

// The candidate rules run whatever the source or lane, so their reasons come first and can block a
// comment by themselves.
base::JsonValue evaluate_public_comment_opportunity(const PublicCommentOpportunityRequest& request,
                                                    const PublicWorkPolicy& policy) {
  const NormalizedPublicWorkPolicy normalized = normalize_public_work_policy(policy);
  Texts reasons = pull_request_candidate_reasons(request.candidate, normalized);
  const bool welcome_required = normalized.require_welcome_signal_for_pull_request_comments;
  const bool on_pull_request = request.source == "github_pull_request";
  // Stays true when no welcome is required or the source is not a pull request, so a true
  // welcome_signal in the result does not prove that a signal was found.
  bool welcome = true;
  if (welcome_required && on_pull_request) {
    // Letter case is ignored but spaces are not trimmed. Failing a known association, any comment
    // count above zero is a welcome, with absent counts taken as zero.
    const std::string association = base::to_upper_unicode(request.author_association.value_or(""));
    welcome = association == "OWNER" || association == "MEMBER" || association == "CONTRIBUTOR" ||
              association == "COLLABORATOR" ||
              request.comments_count.value_or(0) + request.review_comments_count.value_or(0) > 0;
  }
  const bool triage = request.lane == "issue-triage";
  if (on_pull_request && triage && welcome_required && !welcome) {
    reasons.emplace_back("comment_without_welcome_signal");
  }
  // Applies to the triage lane for any source, and one matching outcome suffices. A missing status
  // becomes empty text, which the normalised list cannot contain.
  if (triage && std::any_of(request.recent_outcomes.begin(), request.recent_outcomes.end(),
                            [&](const PublicRecentOutcome& outcome) {
                              return contains(normalized.trust_recovery_statuses,
                                              normal_form(outcome.status.value_or("")));
                            })) {
    reasons.emplace_back("comment_lane_in_trust_recovery");
  }
  base::JsonObject doc;
  doc.emplace("blocked", !reasons.empty());
  doc.emplace("reasons", json_string_array(reasons));
  doc.emplace("welcome_signal", welcome);
  return doc;
}

}  // namespace zelk::kernel
