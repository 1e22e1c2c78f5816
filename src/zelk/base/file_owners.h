// Whose a file is, as every judgement of who can change or lead to a thing
// asks it (the directories zelk makes its own in, a registry install run in
// place, the links on the way to a store, a home or a project): root's, where
// a user namespace shows the host's root as the overflow owner too, and the
// running user's private group.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk::base {

// Whether the owner `uid`, as this process sees it, is root: uid 0, or, in a
// user namespace that does not map the host's root, the overflow uid
// (/proc/sys/kernel/overflowuid) that the host's root shows as there, which
// nobody in the namespace can act as. The namespace is told by the owner it
// shows for a file of the kernel's own (/proc/sys/kernel/overflowuid): 0
// in the initial namespace and wherever the host's root is mapped, where
// the overflow uid stays an ordinary user. Read once per process.
bool counts_as_root(uid_t uid);

// Whether this process can give a file to `uid`: not the overflow uid of a
// namespace whose host's root shows as it (counts_as_root), an owner the
// namespace cannot name.
bool can_give_files_to(uid_t uid);

// Whether the group `gid` is this process's user's private group, as
// login.defs' USERGROUPS_ENAB and pam_umask's `usergroups` make one: it is
// the user's primary group and bears the user's name; every entry of the
// group database with its id (another name for it included) lists no one
// but the user;
// and walking the users finds the user with it as primary group and no one
// else. A user database that does not list its users finds no one, and a
// lookup that fails says no, as does every group in a user namespace whose
// ids are not the host's (the databases name the host's ids). Looked up
// once per group and process.
bool is_this_users_private_group(gid_t gid);

// is_this_users_private_group's judgement of what the databases gave,
// declared for its own tests alone.
namespace detail {
struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
};
struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};
// `me`: the user entry of this process's uid; `groups` and `users`: the
// entries found (those with other ids are passed over).
bool is_private_group(const UserEntry& me, gid_t gid, const std::vector<GroupEntry>& groups,
                      const std::vector<UserEntry>& users);
}  // namespace detail

}  // namespace zelk::base
