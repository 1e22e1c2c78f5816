// Whose a file is, as every judgement of who can change or lead to a thing
// asks it (the directories zelk makes its own in, a registry install run in
// place, the links on the way to a store, a home or a project): root's, where
// a user namespace shows the host's root as the overflow owner too, and a
// group whose one member is the running user, as user private groups give.
#pragma once

#include <sys/types.h>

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

// Whether the group `gid` has exactly one member, this process's user: it
// is the user's primary group or lists the user, lists no other member,
// and no other user has it as primary group. A group or user that cannot be
// looked up is no such group, and so is every group in a user namespace
// whose ids are not the host's (the user database names the host's ids).
// Looked up once per group and process.
bool group_of_one_is_this_user(gid_t gid);

}  // namespace zelk::base
