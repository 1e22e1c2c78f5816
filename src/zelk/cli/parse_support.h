// Conventions shared by the command-line grammars: argument text with its
// label, flags split at "=", boolean flags and the exact refusal texts they
// share. Internal to the parser.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/cli/commands.h"

namespace zelk::cli::parse_detail {

template <class T>
using Parsed = std::expected<T, std::string>;

bool is_utf8(std::string_view text);

// The text of argument `index`; a missing or non-UTF-8 argument fails with
// "{label} arguments must be UTF-8".
Parsed<std::string_view> arg_text(const ArgList& args, size_t index, std::string_view label);

// At least two bytes, beginning with two dashes.
bool is_flag(std::string_view arg);

struct Flag {
  std::string_view name;                       // before the first "="
  std::optional<std::string_view> inline_value;  // after it, possibly empty
};
Flag split_flag(std::string_view arg);

// A boolean flag refuses an inline value with "{name} does not take a value".
std::optional<std::string> refuse_inline_value(const Flag& flag, std::string_view shown_name);
std::optional<std::string> refuse_inline_value(const Flag& flag);

std::string join_blank(const std::vector<std::string>& parts);

// Trims Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace zelk::cli::parse_detail
