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

// Removes the entry `name` of `directory` with everything below it, as
// remove_tree_at does (a link is unlinked, never followed; no depth of tree
// runs out of descriptors or stack). Gone already is success; the first
// failure is told once all else is removed.
std::expected<void, std::error_code> remove_tree_below(const StoreDirectory& directory, std::string_view name);

}  // namespace zelk::base
