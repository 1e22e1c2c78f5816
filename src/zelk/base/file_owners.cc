#include "zelk/base/file_owners.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

// The overflow uid where it stands for the host's root: the owner shown for
// the kernel's own file that holds it, when that is the value it holds and
// not 0. Nothing in the initial namespace, where the host's root is
// mapped, or where it cannot be read.
std::optional<uid_t> read_unmapped_root() {
  // path access: a file of the kernel's, whose owner tells how this namespace shows the host's root
  OwnedFd file(::open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  auto text = read_up_to(file.get(), 32);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  uid_t overflow = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), overflow);
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return std::nullopt;
  if (overflow == 0 || st.st_uid != overflow) return std::nullopt;
  return overflow;
}

const std::optional<uid_t>& unmapped_root() {
  static const std::optional<uid_t> overflow = read_unmapped_root();
  return overflow;
}

// Whether the user and group ids this process sees are the ones the user
// database names: its user namespace maps every id to itself, as the
// initial one does. In another (`unshare -r`, a rootless container) an id
// stands for another of the host's, which the database cannot tell.
bool read_ids_are_the_databases() {
  for (const char* map : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
    // path access: a file of the kernel's, telling how this process's user namespace maps ids
    OwnedFd file(::open(map, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    auto text = read_up_to(file.get(), 4096);
    if (!text) return false;
    std::vector<std::string_view> words;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(" \t\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
      words.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (words != std::vector<std::string_view>{"0", "0", "4294967295"}) return false;
  }
  return true;
}

// The lookups' buffers: as large as the system suggests, grown while it
// says they are too small.
std::size_t lookup_buffer_size(int which) {
  const long suggested = ::sysconf(which);
  return suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
}
constexpr std::size_t kMaxLookupBuffer = 1u << 24;

// Runs a reentrant lookup of the user or group database into `entry`,
// its strings in `buffer`, grown while the lookup says it is too small;
// the error it gave (with 0, `found` tells whether it found one).
template <typename Entry, typename Lookup>
int look_up(std::vector<char>& buffer, Entry& entry, Entry*& found, const Lookup& lookup) {
  for (;;) {
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error != ERANGE || buffer.size() >= kMaxLookupBuffer) return error;
    buffer.resize(buffer.size() * 2);
  }
}

detail::UserEntry user_entry(const struct passwd& entry) { return {entry.pw_name, entry.pw_uid, entry.pw_gid}; }

detail::GroupEntry group_entry(const struct group& entry) {
  detail::GroupEntry group{entry.gr_name, entry.gr_gid, {}};
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
    group.members.emplace_back(*member);
  return group;
}

std::optional<detail::UserEntry> this_user() {
  std::vector<char> buffer(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int error = look_up(buffer, entry, found, [](auto... args) { return ::getpwuid_r(::geteuid(), args...); });
  if (error != 0 || found == nullptr) return std::nullopt;
  return user_entry(entry);
}

// Every entry of the group database with the id `gid`: those a walk finds,
// and the one looked up by id, should a source answer that without listing
// it. Nothing when either lookup fails.
std::optional<std::vector<detail::GroupEntry>> groups_with_id(gid_t gid) {
  std::vector<detail::GroupEntry> groups;
  std::vector<char> buffer(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
  struct group entry {};
  struct group* found = nullptr;
  int error = look_up(buffer, entry, found, [gid](auto... args) { return ::getgrgid_r(gid, args...); });
  if (error != 0 || found == nullptr) return std::nullopt;
  groups.push_back(group_entry(entry));
  ::setgrent();
  for (;;) {
    error = look_up(buffer, entry, found, [](auto... args) { return ::getgrent_r(args...); });
    if (error != 0 || found == nullptr) break;
    if (entry.gr_gid == gid) groups.push_back(group_entry(entry));
  }
  ::endgrent();
  if (error != ENOENT) return std::nullopt;
  return groups;
}

// Every user a walk of the user database finds with the primary group
// `gid`; nothing when the walk fails before its end.
std::optional<std::vector<detail::UserEntry>> users_with_primary_group(gid_t gid) {
  std::vector<detail::UserEntry> users;
  std::vector<char> buffer(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
  struct passwd entry {};
  struct passwd* found = nullptr;
  int error = 0;
  ::setpwent();
  for (;;) {
    error = look_up(buffer, entry, found, [](auto... args) { return ::getpwent_r(args...); });
    if (error != 0 || found == nullptr) break;
    if (entry.pw_gid == gid) users.push_back(user_entry(entry));
  }
  ::endpwent();
  if (error != ENOENT) return std::nullopt;
  return users;
}

bool judge_private_group(gid_t gid) {
  static const bool ids_are_the_databases = read_ids_are_the_databases();
  if (!ids_are_the_databases) return false;
  const std::optional<detail::UserEntry> me = this_user();
  if (!me || me->gid != gid) return false;
  const auto groups = groups_with_id(gid);
  if (!groups) return false;
  const auto users = users_with_primary_group(gid);
  return users && detail::is_private_group(*me, gid, *groups, *users);
}

}  // namespace

bool counts_as_root(uid_t uid) { return uid == 0 || (unmapped_root() && uid == *unmapped_root()); }

bool can_give_files_to(uid_t uid) { return !(unmapped_root() && uid == *unmapped_root()); }

bool is_this_users_private_group(gid_t gid) {
  // The databases are walked through cursors the whole process shares.
  static std::mutex lookups;
  static std::map<gid_t, bool> judged;
  const std::lock_guard<std::mutex> held(lookups);
  if (auto it = judged.find(gid); it != judged.end()) return it->second;
  const bool own = judge_private_group(gid);
  judged.emplace(gid, own);
  return own;
}

namespace detail {

bool is_private_group(const UserEntry& me, gid_t gid, const std::vector<GroupEntry>& groups,
                      const std::vector<UserEntry>& users) {
  if (me.gid != gid) return false;
  bool named = false;
  for (const GroupEntry& group : groups) {
    if (group.gid != gid) continue;
    // Another name for the group gives no one it: who it lists does.
    if (group.name == me.name) named = true;
    for (const std::string& member : group.members)
      if (member != me.name) return false;
  }
  bool found = false;
  for (const UserEntry& user : users) {
    if (user.gid != gid) continue;
    if (user.uid != me.uid || user.name != me.name) return false;
    found = true;
  }
  return named && found;
}

}  // namespace detail

}  // namespace zelk::base
