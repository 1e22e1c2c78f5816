/*
 * Runs the judgement behind is_this_users_private_group on hand-written entries, so the outcome
 * does not depend on the accounts of the machine. Each row gives one layout of the two databases,
 * and a loop asks about the group 1003 for each of them.
 */
#include "zelk/base/file_owners.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::base {
namespace {

using detail::GroupEntry;
using detail::UserEntry;

// Whether the group 1003 is the private group of the user zbown (uid 1003),
// as the databases an administrator may keep give it (a directory service
// may list no users at all).
TEST(FileOwners, APrivateGroupIsTheUsersPrimaryGroupUnderTheirNameThatNoOneElseHas) {
  const UserEntry me{"zbown", 1003, 1003};
  const GroupEntry own{"zbown", 1003, {}};
  // The user is part of the row because one layout gives them another primary group, 100.
  struct Row {
    std::string layout;
    UserEntry me;
    std::vector<GroupEntry> groups;
    std::vector<UserEntry> users;
    bool private_group;
  };
  // A yes needs an entry of id 1003 bearing the user's name, no member but the user in the entries
  // of that id, and the user found as the one with that primary group. The second entry is tried
  // in both orders because a judgement that stopped at the first match would miss the other member
  // it lists.
  const Row rows[] = {
      {"as useradd --user-group makes it", me, {own}, {me}, true},
      {"listing the user", me, {{"zbown", 1003, {"zbown"}}}, {me}, true},
      {"among groups and users of other ids",
       me,
       {{"zbteam", 1004, {"zbown", "zbmate"}}, own, {"zbmate", 1005, {}}},
       {{"zbmate", 1005, 1005}, me, {"root", 0, 0}},
       true},
      {"found twice, by its id and by the walk", me, {own, own}, {me}, true},
      {"a second entry with its id listing another user", me, {own, {"zbdup", 1003, {"zbmate"}}}, {me}, false},
      {"the same, the second entry first", me, {{"zbdup", 1003, {"zbmate"}}, own}, {me}, false},
      {"a second entry with its id under another name, listing no one", me, {own, {"zbdup", 1003, {}}}, {me}, true},
      {"named otherwise than the user", me, {{"zbgroup", 1003, {}}}, {me}, false},
      {"listing another user too", me, {{"zbown", 1003, {"zbown", "zbmate"}}}, {me}, false},
      {"another user's primary group too", me, {own}, {me, {"zbmate", 1004, 1003}}, false},
      {"the primary group of another name of the user's uid", me, {own}, {me, {"zbalias", 1003, 1003}},
       false},
      {"under the user's name but not their primary group", {"zbown", 1003, 100}, {own}, {{"zbown", 1003, 100}},
       false},
      {"of users that are not listed (a directory service that lists none)", me, {own}, {}, false},
      {"of users that list another with it but not the user", me, {own}, {{"zbmate", 1004, 1003}}, false},
      {"the user found with another primary group", me, {own}, {{"zbown", 1003, 100}}, false},
      {"not found among the groups", me, {}, {me}, false},
  };
  for (const Row& row : rows) {
    // The trace adds the layout to a failure's message, as the expectation itself shows just two
    // booleans.
    SCOPED_TRACE(row.layout);
    EXPECT_EQ(detail::is_private_group(row.me, 1003, row.groups, row.users), row.private_group);
  }
}

}  // namespace
}  // namespace zelk::base
