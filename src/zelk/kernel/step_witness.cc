/*
 * Holds the authority verbs' JSON names in the enum's declared order, from "read" at 0 to
 * "spawn_child" at 16.
 */
#include "zelk/kernel/step_witness.h"

namespace zelk::kernel {

namespace {
constexpr std::string_view kVerbNames[] = {"read",    "write",  "comment", "review",   "approve", "merge",
                                           "create",  "update", "delete",  "execute",  "verify",  "estimate",
                                           "prepare", "commit", "reverse", "publish", "spawn_child"};
}  // namespace

// The argument's value is ignored; its type picks the overload.
std::span<const std::string_view> json_enum_names(AuthorityVerb) { return kVerbNames; }

}  // namespace zelk::kernel
