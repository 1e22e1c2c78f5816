/*
 * Writes policy decisions as JSON and answers questions about scope texts. scopes_cover asks
 * scope_covers about the granted entries until one matches, and the caller's wildcard choice
 * passes through unchanged. The functions share no state.
 */
#include "zelk/kernel/policy_decision.h"

#include <algorithm>

#include "zelk/base/unicode.h"

namespace zelk::kernel {

base::JsonValue json_string_array(const std::vector<std::string>& texts) {
  base::JsonArray out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  return out;
}

base::JsonValue write_policy_decision(const PolicyDecision& decision) {
  base::JsonObject doc;
  doc.emplace("status", decision.allow ? "allow" : "deny");
  doc.emplace("reasons", json_string_array(decision.reasons));
  return doc;
}

std::vector<std::string> scope_set(const std::vector<std::string>& scopes) {
  std::vector<std::string> out = scopes;
  std::sort(out.begin(), out.end());
  // std::unique drops equal neighbours only, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool scope_covers(std::string_view entry, std::string_view scope, BareWildcard wildcard) {
  // Decided before the equality test, so with kCoversNothing a `*` entry doesn't cover even the
  // scope `*`.
  if (entry == "*") return wildcard == BareWildcard::kCoversAll;
  if (entry == scope) return true;
  if (entry.size() < 2 || !entry.ends_with(":*")) return false;
  // Keeps the colon: `repo:*` gives `repo:`, so `repository:read` is not covered.
  const std::string_view prefix = entry.substr(0, entry.size() - 1);
  return scope.size() > prefix.size() && scope.starts_with(prefix) &&
         scope.substr(prefix.size()).find(':') == std::string_view::npos;
}

bool scopes_cover(const std::vector<std::string>& granted, std::string_view scope, BareWildcard wildcard) {
  return std::any_of(granted.begin(), granted.end(),
                     [&](const std::string& entry) { return scope_covers(entry, scope, wildcard); });
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || base::trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

}  // namespace zelk::kernel
