// What the fuzz targets share: stopping on a broken invariant with a report
// libFuzzer keeps (the input is saved as a crash), a private scratch directory
// for the targets that read planted files, the one-JSON-document check of
// the commands whose output must be JSON, and the matching of a refusal
// against the fixed texts of the reader that gave it.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/atomic_file.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_reader.h"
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
  // Never destroyed: the exit handler that removes the directory runs after
  // the destructors of statics made before it was registered.
  static const std::filesystem::path* const dir = [] {
    auto made = base::create_private_temp_dir(base::system_temp_dir(base::Environment::snapshot()), "zelk-fuzz-");
    if (!made) fail("cannot create the scratch directory", made.error().message());
    std::atexit([] { (void)base::remove_path_tree(scratch_dir()); });
    return new std::filesystem::path(std::move(*made));
  }();
  return *dir;
}

// Puts `bytes` at `path` the way a planted file would lie there: whole, by rename.
inline void plant(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto written = base::write_file_atomically_by_path(path.parent_path(), path.filename().string(), bytes,
                                                     base::WriteSync::kNone);
  if (!written) fail("cannot plant the input", path.string());
}

// Exactly one JSON document, white space around it allowed.
inline bool one_json_document(std::string_view text) { return base::deserialize_json_value(text).has_value(); }

// A pattern is a reader's own message text rendered with "{}" in place of
// each value it carries; `text` matches when some texts put in the holes
// give it back.
inline bool matches_pattern(std::string_view text, std::string_view pattern) {
  constexpr std::string_view hole = "{}";
  const size_t first = pattern.find(hole);
  if (first == std::string_view::npos) return text == pattern;
  const size_t last = pattern.rfind(hole);
  const std::string_view head = pattern.substr(0, first);
  const std::string_view tail = pattern.substr(last + hole.size());
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
  std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::string_view middle =
      first == last ? std::string_view{} : pattern.substr(first + hole.size(), last - first - hole.size());
  while (!middle.empty()) {
    const size_t next = middle.find(hole);
    const std::string_view piece = middle.substr(0, next);
    const size_t at = rest.find(piece);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + piece.size());
    middle = next == std::string_view::npos ? std::string_view{} : middle.substr(next + hole.size());
  }
  return true;
}

inline bool matches_one_of(std::string_view text, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns)
    if (matches_pattern(text, pattern)) return true;
  return false;
}

// What fills the one hole of `pattern` in `text`, when it matches.
inline std::optional<std::string_view> hole_of(std::string_view text, std::string_view pattern) {
  const size_t at = pattern.find("{}");
  if (at == std::string_view::npos || pattern.find("{}", at + 2) != std::string_view::npos) return std::nullopt;
  if (!matches_pattern(text, pattern)) return std::nullopt;
  const size_t tail = pattern.size() - at - 2;
  return text.substr(at, text.size() - at - tail);
}

// `rendered` with the first `value` in it turned into a hole: the pattern of a
// message function whose placeholder is a number.
inline std::string with_hole(std::string rendered, std::string_view value) {
  if (const size_t at = rendered.find(value); at != std::string::npos) rendered.replace(at, value.size(), "{}");
  return rendered;
}

// The syntax refusals a document's bytes alone can cause.
inline constexpr std::array<std::string_view, 20> kJsonSyntaxRefusals = {
    base::read_messages::kRecursionLimit,
    base::read_messages::kEofValue,
    base::read_messages::kEofList,
    base::read_messages::kEofObject,
    base::read_messages::kEofString,
    base::read_messages::kExpectedColon,
    base::read_messages::kExpectedListCommaOrEnd,
    base::read_messages::kExpectedObjectCommaOrEnd,
    base::read_messages::kExpectedIdent,
    base::read_messages::kExpectedValue,
    base::read_messages::kKeyMustBeString,
    base::read_messages::kTrailingComma,
    base::read_messages::kTrailingCharacters,
    base::read_messages::kInvalidNumber,
    base::read_messages::kNumberOutOfRange,
    base::read_messages::kInvalidEscape,
    base::read_messages::kControlCharacter,
    base::read_messages::kLoneLeadingSurrogate,
    base::read_messages::kUnexpectedEndOfHexEscape,
    base::read_messages::kInvalidUnicode,
};

inline bool is_json_syntax_refusal(std::string_view message) {
  for (std::string_view text : kJsonSyntaxRefusals)
    if (message == text) return true;
  return false;
}

// The record refusals every JSON record reader shares (wrong type or value,
// unknown, repeated or missing member, short array, empty text).
inline const std::vector<std::string>& json_record_refusal_patterns() {
  namespace m = base::read_messages;
  static const std::vector<std::string> patterns = {
      m::invalid_type("{}", "{}"),
      m::invalid_value("{}", "{}"),
      with_hole(m::invalid_length(9876543210, "{}"), "9876543210"),
      m::unknown_field("{}", "{}"),
      m::unknown_field_unlisted("{}"),
      m::duplicate_field("{}"),
      m::missing_field("{}"),
      m::unknown_variant("{}", "{}"),
      std::string(m::kStringNonEmpty),
      std::string(m::kDatetimeNonEmpty),
  };
  return patterns;
}

// The message of "<message> at line L column C" (L from 1), when `text` has that form.
inline std::optional<std::string_view> without_position(std::string_view text) {
  const size_t at = text.rfind(" at line ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 9);
  auto digits = [&rest] {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    std::string_view number = rest.substr(0, n);
    rest.remove_prefix(n);
    return number;
  };
  const std::string_view line = digits();
  if (line.empty() || line.front() == '0' || !rest.starts_with(" column ")) return std::nullopt;
  rest.remove_prefix(8);
  if (digits().empty() || !rest.empty()) return std::nullopt;
  return text.substr(0, at);
}

// A JSON reader's refusal as its callers show it: one of the reader's texts
// (syntax, or the shared record texts, or `extra` patterns of the record
// being read) with the position where reading stopped.
inline bool is_json_reader_refusal(std::string_view text, const std::vector<std::string>& extra = {}) {
  const auto message = without_position(text);
  if (!message) return false;
  return is_json_syntax_refusal(*message) || matches_one_of(*message, json_record_refusal_patterns()) ||
         matches_one_of(*message, extra);
}

}  // namespace zelk::fuzz
