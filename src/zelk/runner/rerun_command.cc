/*
 * Assembles a shell command as a list of words, quoting each value taken from the caller before it
 * joins the list, so that the final join with single spaces cannot split or merge arguments.
 */
#include "zelk/runner/rerun_command.h"

#include <vector>

#include "zelk/base/unicode.h"


namespace zelk::runner {
namespace {

bool is_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '@' || c == '_';
}

}  // namespace

std::string shell_single_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool plain = true;
  // One byte outside the plain set is enough to quote the whole word, and the bytes of a non-ASCII
  // UTF-8 character are outside it.
  for (unsigned char c : word) {
    if (!is_plain(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string build_rerun_command(std::string_view run_id, const std::optional<std::string>& skill,
                                const std::optional<std::string>& runner,
                                const std::optional<std::string>& receipt_dir,
                                const std::optional<std::string>& answers) {
  std::vector<std::string> words = {"zelk", "skill", skill ? shell_single_quote(*skill) : "SKILL.md"};
  if (runner) {
    // The trimmed text is what gets quoted, so " r1 " yields --runner r1.
    std::string_view trimmed = base::trim_unicode(*runner);
    if (!trimmed.empty()) {
      words.push_back("--runner");
      words.push_back(shell_single_quote(trimmed));
    }
  }
  // Unlike the runner, a directory that is set but empty is kept, as ''.
  if (receipt_dir) {
    words.push_back("--receipt-dir");
    words.push_back(shell_single_quote(*receipt_dir));
  }
  words.push_back("--run-id");
  words.push_back(shell_single_quote(run_id));
  words.push_back("--answers");
  words.push_back(answers ? shell_single_quote(*answers) : "answers.json");
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

}  // namespace zelk::runner
