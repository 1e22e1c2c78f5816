// The printers through which failures leave zelk: the JSON failure document
// of argument errors, `verify` and `registry`; the skill failure document; the
// sorted-key failure document of `login` and `publish`; and the evaluation
// error document of `kernel eval`, `parser eval` and `payment admission issue`.
// Each returns the exit status to use; none ends the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/cli/command_errors.h"
#include "zelk/cli/io.h"

namespace zelk::cli {

// Writes {"status": "failure", "error": {"message", "code"}} (message before
// code), pretty, to standard output in one write; a message or code that is
// not UTF-8 turns them into "failed to serialize error message" and
// "runtime_error". Returns `status`, or 1 when the write failed.
int print_failure_json(Io& io, std::string_view message, std::string_view code, int status);

// A failed `skill` command: "zelk: {message}" on standard error in text mode;
// in JSON mode the sorted-key document {"error": {"code": "skill_error",
// "message"}, "registry_provenance"?, "status": "failure"}. Always 1.
int print_skill_failure(Io& io, std::string_view message, bool json,
                        const std::optional<base::JsonValue>& registry_provenance);

// The JSON failure of `login` ("login_failed") and `publish`
// ("publish_failed"): {"error": {"code", "message"}, "status": "failure"},
// pretty. Returns 1.
int print_account_failure_json(Io& io, std::string_view code, std::string_view message);

// Writes {"status": "error", "code", "message"}, pretty, to standard output,
// with the same fallback texts; returns `status`, or 1 when the write failed.
int print_eval_error_document(Io& io, std::string_view code, std::string_view message, int status);

// The evaluation error printer of `kernel eval` and `parser eval`: the text
// line or the evaluation error document; 64 for invalid arguments, else 1.
int print_eval_error(Io& io, EvalCommand command, const EvalCommandError& error, bool json);

}  // namespace zelk::cli
