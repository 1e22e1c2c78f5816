#include "zelk/base/file_owners.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

struct UserEntry {
  std::string name;
  gid_t gid = 0;
};

std::optional<UserEntry> this_user() {
  std::vector<char> buffer(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxLookupBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return UserEntry{entry.pw_name, entry.pw_gid};
  }
}

// The members the group `gid` lists, or nothing when it cannot be looked up.
std::optional<std::vector<std::string>> listed_members(gid_t gid) {
  std::vector<char> buffer(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxLookupBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    std::vector<std::string> members;
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) members.emplace_back(*member);
    return members;
  }
}

// Whether a user other than this one has `gid` as primary group; nothing
// when the users cannot be listed to the end.
std::optional<bool> another_user_has_primary_group(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> buffer(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
  ::setpwent();
  std::optional<bool> answer = false;
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxLookupBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == ENOENT) break;
    if (error != 0 || found == nullptr) {
      answer = std::nullopt;
      break;
    }
    if (entry.pw_gid == gid && entry.pw_uid != me) {
      answer = true;
      break;
    }
  }
  ::endpwent();
  return answer;
}

bool judge_group_of_one(gid_t gid) {
  static const bool ids_are_the_databases = read_ids_are_the_databases();
  if (!ids_are_the_databases) return false;
  const std::optional<UserEntry> me = this_user();
  const std::optional<std::vector<std::string>> members = listed_members(gid);
  if (!me || !members) return false;
  bool mine = me->gid == gid;
  for (const std::string& member : *members) {
    if (member != me->name) return false;
    mine = true;
  }
  return mine && another_user_has_primary_group(gid) == false;
}

}  // namespace

bool counts_as_root(uid_t uid) { return uid == 0 || (unmapped_root() && uid == *unmapped_root()); }

bool can_give_files_to(uid_t uid) { return !(unmapped_root() && uid == *unmapped_root()); }

bool group_of_one_is_this_user(gid_t gid) {
  // The user list is walked through one cursor the whole process shares.
  static std::mutex lookups;
  static std::map<gid_t, bool> judged;
  const std::lock_guard<std::mutex> held(lookups);
  if (auto it = judged.find(gid); it != judged.end()) return it->second;
  const bool one = judge_group_of_one(gid);
  judged.emplace(gid, one);
  return one;
}

}  // namespace zelk::base
