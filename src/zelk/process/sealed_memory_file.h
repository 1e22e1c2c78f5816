// Bytes handed to another program as a file that exists on no file system
// and that nothing can change: a memory file, sealed against writing,
// growing and shrinking, then opened anew read-only (so no descriptor of it
// may write) and close-on-exec, at its start.
#pragma once

#include <expected>
#include <string_view>

#include "zelk/process/child_process.h"

namespace zelk::process {

// `name` shows in /proc as the file's name; `executable` makes it one the
// kernel may run. The errno of what failed otherwise (EFBIG for bytes
// beyond this process's file-size limit, which never ends the process).
std::expected<UniqueFd, int> make_sealed_memory_file(const char* name, std::string_view bytes, bool executable);

}  // namespace zelk::process
