// The command line a user types to continue a run that waits for answers,
// shown by `zelk skill` and `zelk history`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::runner {

// Quotes one word for a POSIX shell: "''" for an empty word, the word itself
// when it holds only ASCII letters, digits and "-./:@_", otherwise the word in
// single quotes with each quote written as '\''.
std::string shell_single_quote(std::string_view word);

// "zelk skill <skill> [--runner R] [--receipt-dir D] --run-id ID --answers A",
// each value quoted; the skill defaults to SKILL.md, the answers path to
// answers.json, and a runner of white space only is left out.
std::string build_rerun_command(std::string_view run_id, const std::optional<std::string>& skill,
                                const std::optional<std::string>& runner,
                                const std::optional<std::string>& receipt_dir,
                                const std::optional<std::string>& answers);

}  // namespace zelk::runner
