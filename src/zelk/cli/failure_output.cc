/*
 * Prints command failures and returns the exit status to use. Documents built straight through the
 * JSON writer have their texts checked for UTF-8 first, while those built from failure_object are
 * checked only by serializing them and so need a fallback. A failed write turns the status of the
 * first kind into 1; the second kind returns 1 in any case.
 */
#include "zelk/cli/failure_output.h"

#include <utility>

#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"

namespace zelk::cli {
namespace {

base::JsonValue failure_object(std::string_view code, std::string_view message) {
  base::JsonObject error{{"code", base::JsonValue(std::string(code))},
                         {"message", base::JsonValue(std::string(message))}};
  return base::JsonObject{{"error", std::move(error)}, {"status", "failure"}};
}

// A message or code that is not UTF-8 cannot be a JSON string: the document
// then carries fixed texts instead of both.
std::pair<std::string_view, std::string_view> encodable_or_fallback(std::string_view message, std::string_view code) {
  // The returned views point into the arguments or at literals, so the arguments must outlive
  // them. One bad text replaces both: a valid code is dropped along with an invalid message.
  if (base::is_valid_utf8(message) && base::is_valid_utf8(code)) return {message, code};
  return {"failed to serialize error message", "runtime_error"};
}

// Strings only, so the writer cannot fail.
int write_document(Io& io, base::JsonWriter& writer, int status) {
  // A document that did not get out overrides the requested status, so 64 becomes 1.
  auto text = writer.finish();
  return text && io.write_out(*text) ? status : 1;
}

}  // namespace

int print_failure_json(Io& io, std::string_view message, std::string_view code, int status) {
  auto [shown_message, shown_code] = encodable_or_fallback(message, code);
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("status", "failure");
  w.key("error").begin_object().member("message", shown_message).member("code", shown_code).end_object();
  w.end_object();
  return write_document(io, w, status);
}

// Registry provenance appears only in the JSON form, as a top-level member beside error and
// status.
int print_skill_failure(Io& io, std::string_view message, bool json,
                        const std::optional<base::JsonValue>& registry_provenance) {
  if (!json) {
    io.print_error(message);
    return 1;
  }
  base::JsonValue doc = failure_object("skill_error", message);
  if (registry_provenance) doc.as_object()["registry_provenance"] = *registry_provenance;
  auto text = base::to_pretty_json(doc);
  // A message that cannot be serialized goes through print_failure_json, which substitutes its
  // fixed texts. Provenance is left out of that document.
  if (!text) {
    (void)print_failure_json(io, message, "skill_error", 1);
    return 1;
  }
  (void)io.write_out(*text);
  return 1;
}

int print_account_failure_json(Io& io, std::string_view code, std::string_view message) {
  // If serializing fails, a constant document with only the status is printed, so the reader still
  // gets valid JSON.
  auto text = base::to_pretty_json(failure_object(code, message));
  (void)io.write_out(text ? *text : std::string("{\"status\":\"failure\"}\n"));
  return 1;
}

// Differs in shape from print_failure_json: status is "error", and code and message sit at the top
// level.
int print_eval_error_document(Io& io, std::string_view code, std::string_view message, int status) {
  auto [shown_message, shown_code] = encodable_or_fallback(message, code);
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("status", "error").member("code", shown_code).member("message", shown_message).end_object();
  return write_document(io, w, status);
}

int print_eval_error(Io& io, EvalCommand command, const EvalCommandError& error, bool json) {
  std::string message = error.message(command);
  if (!json) {
    io.print_error(message);
    return error.exit_status();
  }
  return print_eval_error_document(io, error.failure_code(), message, error.exit_status());
}

}  // namespace zelk::cli
