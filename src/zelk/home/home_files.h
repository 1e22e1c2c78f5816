// File access shared by the home's readers and writers. The home is opened
// once as it stands (a home kept elsewhere through a link is followed to),
// and everything in it is reached below that descriptor one name at a time,
// following only the home owner's own links to that owner's own files and
// directories (as dotfile managers keep them; base::StoreDirectory::Links::
// kOwnersOwn): bounded UTF-8 reads and private (0600) whole-file
// replacement, which replaces a link rather than writing through it, with
// failures as the system's own text, or naming the link refused, which is
// what LocalConfigError shows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/store_directory.h"

namespace zelk::home {

// The directory `directory` of the home, opened once as it stands (made
// first when missing, `bits` before the umask, with the missing directories
// above it given to the owner of the nearest existing one, as
// base::StoreDirectory::open_or_make makes them): what is written there is
// written below that descriptor and belongs to the directory's owner. Fails
// with the system's text, or naming a link put where a directory is made.
std::expected<base::StoreDirectory, std::string> open_home_directory(const std::filesystem::path& directory,
                                                                     mode_t bits);

// The same for a reader, which makes nothing: nothing when `directory` does
// not exist.
std::expected<std::optional<base::StoreDirectory>, std::string> open_existing_home_directory(
    const std::filesystem::path& directory);

// The directory `name` right inside `home`, reached following no link but
// the owner's own and, when missing, made (`bits` before the umask) for the
// home's owner. Another link there fails with base::symbolic_link_refusal
// naming it; anything else with the system's text.
std::expected<base::StoreDirectory, std::string> home_subdirectory(const base::StoreDirectory& home,
                                                                   std::string_view name, mode_t bits);

// The file `name` of `directory` as UTF-8 text of at most `max_bytes` bytes,
// read as base::read_command_input_at reads it (a FIFO is never waited on)
// following no link but the owner's own: nothing when it does not exist.
// Another link there fails naming it, as home_subdirectory does; anything else with the
// command-input reader's text.
std::expected<std::optional<std::string>, std::string> read_home_text(const base::StoreDirectory& directory,
                                                                      std::string_view name, size_t max_bytes);

// Replaces `name` in `directory` with `text` through a 0600 temporary file
// and a rename, so no reader ever sees a partial file or wider permission
// bits; a link there is replaced, never written through. The file is the
// directory's owner's before it has its name. Fails with the system's text.
std::expected<void, std::string> write_private_file(const base::StoreDirectory& directory, std::string_view name,
                                                    std::string_view text);
// The same for `path` right inside a home directory, opened (and made) as
// open_home_directory does.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zelk::home
