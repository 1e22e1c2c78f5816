#include "zelk/base/store_tree.h"

#include <string>

#include "zelk/base/temp_files.h"

namespace zelk::base {

std::expected<void, std::error_code> remove_tree_below(const StoreDirectory& directory, std::string_view name) {
  const std::string entry(name);
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto removed = remove_tree_at(directory.fd(), entry);
  if (!removed && removed.error() == std::errc::no_such_file_or_directory) return {};
  return removed;
}

}  // namespace zelk::base
