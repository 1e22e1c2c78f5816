// The decision document that admission rules answer with, and the two rules
// over scope texts that several of them share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"

namespace zelk::kernel {

// Allow carries exactly one reason; deny carries one per failed check, in check order.
struct PolicyDecision {
  bool allow = false;
  std::vector<std::string> reasons;

  static PolicyDecision allowed(std::string reason) { return {true, {std::move(reason)}}; }
  static PolicyDecision denied(std::vector<std::string> reasons) { return {false, std::move(reasons)}; }
};

// {"status": "allow"|"deny", "reasons": [...]}.
base::JsonValue write_policy_decision(const PolicyDecision& decision);

// A JSON array of the texts, in order.
base::JsonValue json_string_array(const std::vector<std::string>& texts);

// The distinct texts in ascending byte order.
std::vector<std::string> scope_set(const std::vector<std::string>& scopes);

// How a caller treats the bare "*" entry.
enum class BareWildcard { kCoversAll, kCoversNothing };

// True when the granted `entry` covers `scope`: byte equality, or an entry
// "prefix:*" covering exactly one further segment ("repo:*" covers "repo:read"
// but neither "repo:" nor "repo:read:all"). The bare "*" follows `wildcard`.
bool scope_covers(std::string_view entry, std::string_view scope, BareWildcard wildcard);

// True when some entry of `granted` covers `scope`.
bool scopes_cover(const std::vector<std::string>& granted, std::string_view scope, BareWildcard wildcard);

// The text when it is present and not blank after trimming White_Space.
std::optional<std::string> non_blank(const std::optional<std::string>& text);

// The texts joined with ", ".
std::string join_texts(const std::vector<std::string>& texts);

}  // namespace zelk::kernel
