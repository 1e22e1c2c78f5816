// Where a command's receipts live: the working, project and receipt
// directories worked out from the environment and the caller's options, all
// lexically (no file is touched), so the same inputs always meet in one store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"

namespace zelk::receipt {

enum class ReceiptDirSource { kExplicit, kFlag, kEnvironment, kProjectDefault };

struct ReceiptPathsInput {
  const base::Environment* environment = nullptr;  // required
  std::string cwd_hint;                            // may be relative
  std::optional<std::string> explicit_dir;         // from a run's options
  std::optional<std::string> flag_dir;             // from a command line
};

struct ReceiptPaths {
  std::filesystem::path receipt_dir;
  std::string store_label;
  std::filesystem::path project_dir;
  std::filesystem::path cwd;
  ReceiptDirSource source = ReceiptDirSource::kProjectDefault;
};

// Resolves the three directories: ZELK_CWD, INIT_CWD or the hint for the
// working directory; ZELK_PROJECT_DIR or "<cwd>/.zelk"; then the explicit
// directory, the flag, ZELK_RECEIPT_DIR or "<project>/receipts". Cannot fail.
ReceiptPaths resolve_receipt_paths(const ReceiptPathsInput& input);

// Lexical normalisation: "." components dropped, ".." removing the component
// before it (kept when nothing but the root or another ".." precedes it).
std::filesystem::path normalize_display_path(std::string_view path);

// An absolute text normalised as is; a relative one joined onto the process's
// current directory ("." when that cannot be read).
std::filesystem::path absolute_display_path(std::string_view path);

// A display label for a store: its path relative to the working directory when
// it lies inside both the project and the working directory,
// "zelk-project:<relative path>" when only inside the project, else
// "external-receipt-store:<16 hex digits of the FNV-1a hash of its path>".
std::string receipt_store_label(std::string_view receipt_dir, std::string_view cwd, std::string_view project_dir);

}  // namespace zelk::receipt
