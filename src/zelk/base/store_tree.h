// Removing a whole directory tree below a StoreDirectory: every entry is
// reached from the opened directory one name at a time, by descriptor,
// following no link, so nothing planted in the tree leads the removal out
// of it.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>

#include "zelk/base/store_directory.h"

namespace zelk::base {

// Removes the entry `name` of `directory` with everything below it: a file,
// a link (never what it leads to) or another kind of file is unlinked; a
// directory is emptied depth first through descriptors opened following no
// link, then removed. Gone already is success; the first failure stops it
// with that call's error, and what was removed stays removed.
std::expected<void, std::error_code> remove_tree_below(const StoreDirectory& directory, std::string_view name);

}  // namespace zelk::base
