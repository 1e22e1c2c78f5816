#include "zelk/cli/failure_output.h"

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"

namespace zelk::cli {
namespace {

base::JsonValue failure_object(std::string_view code, std::string_view message) {
  base::JsonObject error{{"code", base::JsonValue(std::string(code))},
                         {"message", base::JsonValue(std::string(message))}};
  return base::JsonObject{{"error", std::move(error)}, {"status", "failure"}};
}

}  // namespace

std::optional<std::string> encode_json_string(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  std::string out;
  base::append_json_string(out, text);
  return out;
}

int print_failure_json(Io& io, std::string_view message, std::string_view code, int status) {
  auto encoded_message = encode_json_string(message);
  auto encoded_code = encode_json_string(code);
  if (!encoded_message || !encoded_code) {
    encoded_message = "\"failed to serialize error message\"";
    encoded_code = "\"runtime_error\"";
  }
  std::string doc = fmt::format(
      "{{\n  \"status\": \"failure\",\n  \"error\": {{\n    \"message\": {},\n    \"code\": {}\n  }}\n}}\n",
      *encoded_message, *encoded_code);
  return io.write_out(doc) ? status : 1;
}

int print_skill_failure(Io& io, std::string_view message, bool json,
                        const std::optional<base::JsonValue>& registry_provenance) {
  if (!json) {
    io.print_error(message);
    return 1;
  }
  base::JsonValue doc = failure_object("skill_error", message);
  if (registry_provenance) doc.as_object()["registry_provenance"] = *registry_provenance;
  auto text = base::to_pretty_json(doc);
  if (!text) {
    (void)print_failure_json(io, message, "skill_error", 1);
    return 1;
  }
  (void)io.write_out(*text);
  return 1;
}

int print_account_failure_json(Io& io, std::string_view code, std::string_view message) {
  auto text = base::to_pretty_json(failure_object(code, message));
  (void)io.write_out(text ? *text : std::string("{\"status\":\"failure\"}\n"));
  return 1;
}

int print_eval_error_document(Io& io, std::string_view code, std::string_view message, int status) {
  auto encoded_code = encode_json_string(code);
  auto encoded_message = encode_json_string(message);
  if (!encoded_message || !encoded_code) {
    encoded_message = "\"failed to serialize error message\"";
    encoded_code = "\"runtime_error\"";
  }
  std::string doc = fmt::format("{{\n  \"status\": \"error\",\n  \"code\": {},\n  \"message\": {}\n}}\n",
                                *encoded_code, *encoded_message);
  return io.write_out(doc) ? status : 1;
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
