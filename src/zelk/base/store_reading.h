// Reading a file of a directory zelk keeps files in that another user may
// own (a receipt store, its runs and ledgers, the effect state's directory),
// the way its writers reach it: below the directory's one descriptor, by a
// plain name, following no link. A link the directory's owner put there
// never leads a reader (root, say) to a file that is not theirs.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zelk/base/store_directory.h"

namespace zelk::base {

// The regular file `name` (a plain file name) of `directory`, of at most
// `max_bytes`, named `directory.path()`/`name` in errors: kLink when it is a
// symbolic link the directory's rule (StoreDirectory::links()) does not
// follow, never opened through; kIo with ENOENT when it is not
// there, EISDIR for a directory, EINVAL for another file type (a FIFO is
// never waited on), EFBIG over `max_bytes`, or the failing call's error.
std::expected<std::string, StoreDirectoryError> read_store_directory_file(const StoreDirectory& directory,
                                                                          std::string_view name, size_t max_bytes);

}  // namespace zelk::base
