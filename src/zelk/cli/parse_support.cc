/*
 * Gives the grammars checked argument text and flags split into name and inline value; the views
 * from arg_text and split_flag borrow the argument's characters, which must outlive them.
 */
#include "zelk/cli/parse_support.h"

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::cli::parse_detail {

bool is_utf8(std::string_view text) { return base::is_valid_utf8(text); }

std::string_view trim_white_space(std::string_view text) { return base::trim_unicode(text); }

Parsed<std::string_view> arg_text(const ArgList& args, size_t index, std::string_view label) {
  // The bounds test must come first, so that args[index] is not read when the argument is missing.
  if (index >= args.size() || !is_utf8(args[index]))
    return std::unexpected(fmt::format("{} arguments must be UTF-8", label));
  return std::string_view(args[index]);
}

bool is_flag(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

Flag split_flag(std::string_view arg) {
  // Only the first "=" splits: "--input=kv=v=w" gives "--input" and "kv=v=w", while "--lane="
  // gives an empty value rather than none.
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

std::optional<std::string> refuse_inline_value(const Flag& flag, std::string_view shown_name) {
  if (!flag.inline_value) return std::nullopt;
  return fmt::format("{} does not take a value", shown_name);
}

std::optional<std::string> refuse_inline_value(const Flag& flag) { return refuse_inline_value(flag, flag.name); }

std::string join_blank(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

}  // namespace zelk::cli::parse_detail
