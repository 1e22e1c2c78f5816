/*
 * Pins the exact bytes, stream and exit status of the failure printers, and the wording of the
 * command error messages. The printer tests are mostly tables: a row holds an error or message,
 * the test prints it through an Io that keeps output in memory, then compares the captured streams
 * and the returned status. The last test needs no Io, as it compares message strings directly.
 */
#include "zelk/cli/failure_output.h"

#include <gtest/gtest.h>

namespace zelk::cli {
namespace {

// Gives an empty environment and "/" as working directory, so nothing depends on the machine.
// Captured output accumulates across writes, which is why each print takes a new Io.
Io captured() { return Io::captured(base::Environment{}, "/"); }

// Each row is printed twice, as text for the kernel command and as JSON for the parser command, so
// one error shows both the "kernel" and the "parser" wording.
TEST(EvalErrorPrinter, TextAndJsonByVariant) {
  using Kind = EvalCommandError::Kind;
  // The evaluation row carries its own code, "invalid_input", as the fourth field of the error;
  // the other rows leave that field out and expect a code that follows from the kind. Only the
  // invalid arguments row expects 64.
  struct Case {
    EvalCommandError error;
    std::string kernel_message, parser_message, code;
    int status;
  } cases[] = {
      {{Kind::kCurrentDirectory, {}, "No such file or directory"},
       "failed to resolve cwd: No such file or directory", "failed to resolve cwd: No such file or directory",
       "current_directory", 1},
      {{Kind::kInvalidArgs, {}, "bad --input"}, "bad --input", "bad --input", "invalid_args", 64},
      {{Kind::kReadInput, "in.json", "Permission denied"}, "failed to read kernel input in.json: Permission denied",
       "failed to read parser input in.json: Permission denied", "read_input", 1},
      {{Kind::kReadStdin, {}, "Bad file descriptor"}, "failed to read kernel input stdin: Bad file descriptor",
       "failed to read parser input stdin: Bad file descriptor", "read_stdin", 1},
      {{Kind::kEvaluation, {}, "unknown kind", "invalid_input"}, "unknown kind", "unknown kind", "invalid_input", 1},
      {{Kind::kSerializeOutput, {}, "non-finite numbers are not valid JSON"},
       "failed to serialize kernel result: non-finite numbers are not valid JSON",
       "failed to serialize parser result: non-finite numbers are not valid JSON", "serialize_output", 1},
  };
  for (const auto& c : cases) {
    Io text = captured();
    EXPECT_EQ(print_eval_error(text, EvalCommand::kKernel, c.error, false), c.status);
    EXPECT_EQ(text.captured_err(), "zelk: " + c.kernel_message + "\n");
    // The unused stream has to stay empty in both modes, so a caller reading JSON from standard
    // output gets nothing else there.
    EXPECT_EQ(text.captured_out(), "");
    Io json = captured();
    EXPECT_EQ(print_eval_error(json, EvalCommand::kParser, c.error, true), c.status);
    // The expected message is spliced in without JSON escaping, so a new row whose text holds a
    // quote, backslash or control character would need its escaped form here.
    EXPECT_EQ(json.captured_out(), "{\n  \"status\": \"error\",\n  \"code\": \"" + c.code + "\",\n  \"message\": \"" +
                                       c.parser_message + "\"\n}\n");
    EXPECT_EQ(json.captured_err(), "");
  }
}

// Keys are expected in sorted order at both levels: "code" before "message" inside "error", and
// "error" before "status" outside.
TEST(FailurePrinters, SortedKeyDocuments) {
  Io skill = captured();
  EXPECT_EQ(print_skill_failure(skill, "boom", true, std::nullopt), 1);
  EXPECT_EQ(skill.captured_out(),
            "{\n  \"error\": {\n    \"code\": \"skill_error\",\n    \"message\": \"boom\"\n  },\n  \"status\": \"failure\"\n}\n");
  Io provenance = captured();
  print_skill_failure(provenance, "boom", true, base::JsonValue(base::JsonObject{{"registry", "r"}}));
  // The needle runs from the provenance key through to "status", so it fixes both the nested
  // indentation and the place of the member directly before "status".
  EXPECT_NE(provenance.captured_out().find("\"registry_provenance\": {\n    \"registry\": \"r\"\n  },\n  \"status\""),
            std::string::npos);
  Io text = captured();
  // A provenance value is passed in text mode too, to show that it leaves no trace on either
  // stream.
  EXPECT_EQ(print_skill_failure(text, "boom", false, base::JsonValue(base::JsonObject{})), 1);
  EXPECT_EQ(text.captured_err(), "zelk: boom\n");
  EXPECT_EQ(text.captured_out(), "");

  Io login = captured();
  EXPECT_EQ(print_account_failure_json(login, "login_failed", "denied"), 1);
  EXPECT_EQ(login.captured_out(),
            "{\n  \"error\": {\n    \"code\": \"login_failed\",\n    \"message\": \"denied\"\n  },\n  \"status\": \"failure\"\n}\n");
}

// The fixed-order documents: escapes of the message, and the fallback texts
// that replace a message or code that is not UTF-8.
TEST(FailurePrinters, FixedOrderDocumentsEscapeAndFallBack) {
  // One bad string replaces both fields: the second row has the valid message "fine" but a code of
  // \xc3, a lead byte with nothing after it, and still expects this whole text.
  const std::string fallback_failure =
      "{\n  \"status\": \"failure\",\n  \"error\": {\n    \"message\": \"failed to serialize error message\",\n"
      "    \"code\": \"runtime_error\"\n  }\n}\n";
  struct Case {
    bool eval;  // print_eval_error_document instead of print_failure_json
    std::string message, code;
    int status;
    std::string expected;
  } cases[] = {
      {false, "bad \xff bytes", "invalid_args", 64, fallback_failure},
      {false, "fine", "\xc3", 1, fallback_failure},
      {false, "q\" b\\ t\t c\x01 \xc3\xa9", "runtime_error", 1,
       "{\n  \"status\": \"failure\",\n  \"error\": {\n    \"message\": \"q\\\" b\\\\ t\\t c\\u0001 \xc3\xa9\",\n"
       "    \"code\": \"runtime_error\"\n  }\n}\n"},
      {true, "bad \xff", "invalid_input", 1,
       "{\n  \"status\": \"error\",\n  \"code\": \"runtime_error\",\n  \"message\": \"failed to serialize error "
       "message\"\n}\n"},
  };
  for (const Case& c : cases) {
    Io io = captured();
    // The two printers take code and message in opposite order, and both parameters are string
    // views, so a swap would compile and show up only in the output.
    const int status = c.eval ? print_eval_error_document(io, c.code, c.message, c.status)
                              : print_failure_json(io, c.message, c.code, c.status);
    // The fallback text must not change the status: the first row passes 64 with an invalid
    // message and expects 64 back.
    EXPECT_EQ(status, c.status) << c.message;
    EXPECT_EQ(io.captured_out(), c.expected) << c.message;
  }
}

// The initializers show which field lands where: the policy validation row gives detail "must be
// set", code "E12" and target "targets[0]", and expects "targets[0] failed validation (E12): must
// be set". Evaluation errors learn the command only when the message is built.
TEST(CommandErrorTexts, Table) {
  struct Case {
    std::string got, expected;
  } cases[] = {
      {DoctorCommandError{DoctorCommandError::Kind::kSerialize, "e"}.message(), "failed to serialize doctor report: e"},
      {ConfigCommandError{ConfigCommandError::Kind::kSerialize, "e"}.message(), "failed to serialize config: e"},
      {PolicyCommandError{PolicyCommandError::Kind::kRead, "p.json", "No such file or directory"}.message(),
       "failed to read policy p.json: No such file or directory"},
      {PolicyCommandError{PolicyCommandError::Kind::kValidation, {}, "must be set", "E12", "targets[0]"}.message(),
       "targets[0] failed validation (E12): must be set"},
      {VerifyCommandError{VerifyCommandError::Kind::kSerialize, "e"}.message(), "failed to serialize report: e"},
      {PaymentAdmissionCommandError{PaymentAdmissionCommandError::Kind::kParseInput, "missing field `act`"}.message(),
       "failed to parse payment admission input: missing field `act`"},
      {EvalCommandError{EvalCommandError::Kind::kSerializeOutput, {}, "e", {}}.message(EvalCommand::kPaymentAdmission),
       "failed to serialize payment admission output: e"},
      {EvalCommandError{EvalCommandError::Kind::kReadInput, "/r.json", "No such file or directory", {}}.message(
           EvalCommand::kPaymentAdmission),
       "failed to read payment admission input /r.json: No such file or directory"},
      {eval_requires_json_message(EvalCommand::kPaymentAdmission), "zelk payment admission issue requires --json"},
      {eval_requires_json_message(EvalCommand::kKernel), "zelk kernel eval requires --json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace zelk::cli
