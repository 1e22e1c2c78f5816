// What the fuzz targets share: stopping on a broken invariant with a report
// libFuzzer keeps (the input is saved as a crash), a private scratch directory
// for the targets that read planted files, and the one-JSON-document check of
// the commands whose output must be JSON.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/base/atomic_file.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/temp_files.h"

namespace zelk::fuzz {

// Prints what broke and aborts, so libFuzzer records the input as a finding.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// One private directory per fuzzing process, made on first use under the
// system temporary directory and removed when the process ends normally.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto made = base::create_private_temp_dir(base::system_temp_dir(base::Environment::snapshot()), "zelk-fuzz-");
    if (!made) fail("cannot create the scratch directory", made.error().message());
    std::atexit([] { (void)base::remove_path_tree(scratch_dir()); });
    return *made;
  }();
  return dir;
}

// Puts `bytes` at `path` the way a planted file would lie there: whole, by rename.
inline void plant(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto written = base::write_file_atomically(path.parent_path(), path.filename().string(), bytes,
                                              base::WriteSync::kNone);
  if (!written) fail("cannot plant the input", path.string());
}

// Exactly one JSON document, white space around it allowed.
inline bool one_json_document(std::string_view text) { return base::deserialize_json_value(text).has_value(); }

}  // namespace zelk::fuzz
