// Every file input of the built program (`kernel eval --input`, `parser eval
// --input`, `verify --receipt`, `--notary`, `--notary-key`) given what a shell
// can hand it: a FIFO that no one writes, an endless device or pipe, and a
// process substitution. Each run has a watchdog, so an input that blocks
// fails the test instead of hanging the suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Hands the built program inputs that never end, never start or sit exactly at a size limit, and
// checks that it stops by itself with the right message. The fixture prepares a directory with a
// FIFO and notary files, `run` passes a bash script to it, and the tests compare the timeout flag,
// status and both output streams. The limits differ by input: 1 MiB for kernel documents, 10 MiB
// for receipts and notary documents, 16 MiB for parser documents and 64 KiB for notary keys. The
// watchdog is far longer than a run should need, so reaching it means a blocked or unbounded read.
constexpr auto kWatchdog = std::chrono::seconds(60);

// Neither this document nor the next contains a single quote, which lets the tests wrap them in
// single quotes for the shell.
constexpr const char* kKernelDoc = R"({"kind":"state-machine.createSingleStepState","stepId":"s"})";
constexpr const char* kParserDoc = R"({"kind":"parser.extractSkillQualityProfile","body":""})";
// An Ed25519 public key of 32 zero bytes: well formed, trusted by nothing.
constexpr const char* kNotaryKeyPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n-----END PUBLIC KEY-----\n";

using testing::error_document;

// `value` is inserted as finished JSON text. A value of several lines must bring the indentation
// of its place, six spaces for its members and four for the closing brace, because the kernel and
// parser documents are compared as text.
std::string success_document(const std::string& value) {
  return "{\n  \"status\": \"success\",\n  \"result\": {\n    \"kind\": \"output\",\n    \"value\": " + value +
         "\n  }\n}\n";
}

// A directory with a FIFO "fifo" that is never opened for writing, a notary
// key "key.pem" and a notary document "notary.json" that names no notary.
class CommandInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so no test goes on without its
    // FIFO.
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    testing::write_file(dir_.path() / "key.pem", kNotaryKeyPem);
    testing::write_file(dir_.path() / "notary.json", "[]");
  }

  // Runs `script` in bash inside the directory, with the built program as $0.
  testing::RunResult run(const std::string& script, std::optional<std::string> stdin_text = std::nullopt) {
    // The fixed PATH lets the scripts find `cat` and `head` whatever the caller's environment is,
    // and the missing HOME keeps the user's own files out of the run.
    testing::RunOptions options{.cwd = dir_.path(),
                                .env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/nonexistent"}},
                                .stdin_text = std::move(stdin_text),
                                .watchdog = kWatchdog};
    // It has to be bash: `<(...)` is not part of the POSIX shell. The first argument after the
    // script becomes `$0`, so the scripts need not quote the program's path themselves.
    return testing::run_program("/bin/bash", {"-c", script, ZELK_BINARY}, options);
  }

  testing::TempDir dir_;
};

TEST_F(CommandInput, FifoWithoutWriterEndlessInputAndProcessSubstitution) {
  // Needed because the notary key message names the file by its absolute path, although the script
  // passes the relative name `fifo`.
  const std::string dir = dir_.path().string();
  const std::string kernel_doc = std::string("'") + kKernelDoc + "'";
  const std::string parser_doc = std::string("'") + kParserDoc + "'";
  // 1048576 bytes is 1 MiB. Going over it ends with status 1, while an oversized receipt or notary
  // document ends with 64, as a usage error does.
  const std::string kernel_too_large = error_document("invalid_input", "kernel eval input exceeds 1048576 bytes");
  const std::string receipt_too_large = "zelk: --receipt input exceeds 10485760 bytes\n";
  const std::string empty_json = "EOF while parsing a value at line 1 column 0";
  // An empty `out` matches whatever was printed, so such rows rest on the status and `err`. The
  // two rows at the receipt cap show the boundary: 10485760 zero bytes are read and then fail as
  // JSON with status 1, while 10485761 are refused for their size with 64.
  struct Case {
    const char* label;
    std::string script;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // all of standard error
  } cases[] = {
      {"kernel eval, fifo", R"("$0" kernel eval --input fifo --json)", 1, error_document("invalid_document", empty_json), ""},
      {"kernel eval, device", R"("$0" kernel eval --input /dev/zero --json)", 1, kernel_too_large, ""},
      {"kernel eval, endless pipe", R"("$0" kernel eval --input <(cat /dev/zero) --json)", 1, kernel_too_large, ""},
      {"kernel eval, process substitution", "\"$0\" kernel eval --input <(printf %s " + kernel_doc + ") --json", 0,
       success_document("{\n      \"status\": \"pending\",\n      \"stepId\": \"s\"\n    }"), ""},
      {"parser eval, fifo", R"("$0" parser eval --input fifo --json)", 1, error_document("invalid_document", empty_json), ""},
      {"parser eval, device", R"("$0" parser eval --input /dev/zero --json)", 1,
       error_document("read_input", "failed to read parser input /dev/zero: input exceeds the 16777216-byte limit"), ""},
      {"parser eval, endless standard input", R"(cat /dev/zero | "$0" parser eval --input - --json)", 1,
       error_document("read_stdin", "failed to read parser input stdin: input exceeds the 16777216-byte limit"), ""},
      {"parser eval, process substitution", "\"$0\" parser eval --input <(printf %s " + parser_doc + ") --json", 0,
       success_document("null"), ""},
      {"receipt, fifo", R"("$0" verify --receipt fifo --json)", 1, "\"message\": \"" + empty_json + "\"", ""},
      {"receipt, device", R"("$0" verify --receipt /dev/zero)", 64, "", receipt_too_large},
      {"receipt, endless standard input", R"(cat /dev/zero | "$0" verify --receipt -)", 64, "", receipt_too_large},
      {"receipt, process substitution at the cap", R"("$0" verify --receipt <(head -c 10485760 /dev/zero) --json)", 1,
       "receipt_parse_error", ""},
      {"receipt, process substitution over the cap", R"("$0" verify --receipt <(head -c 10485761 /dev/zero))", 64, "",
       receipt_too_large},
      {"notary, fifo", R"("$0" verify --notary fifo --notary-key key.pem --json)", 1,
       "notary verification document is not valid JSON: " + empty_json, ""},
      {"notary, device", R"("$0" verify --notary /dev/zero --notary-key key.pem)", 64, "", receipt_too_large},
      {"notary, process substitution", R"("$0" verify --notary <(printf '[]') --notary-key key.pem)", 1,
       "notary_verification_missing", ""},
      {"notary key, fifo", R"("$0" verify --notary notary.json --notary-key fifo)", 1, "",
       "zelk: invalid notary key " + dir + "/fifo: trusted notary key PEM is not an Ed25519 SPKI public key\n"},
      {"notary key, device", R"("$0" verify --notary notary.json --notary-key /dev/zero)", 1, "",
       "zelk: failed to read notary key /dev/zero: input exceeds the 65536-byte limit\n"},
      {"notary key, process substitution", R"("$0" verify --notary notary.json --notary-key <(cat key.pem))", 1,
       "notary_verification_missing", ""},
  };
  for (const Case& c : cases) {
    const auto result = run(c.script);
    // Checked before the rest because a run killed by the watchdog would otherwise show up merely
    // as an odd status.
    EXPECT_FALSE(result.timed_out) << c.label;
    EXPECT_EQ(result.status, c.status) << c.label << "\n" << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(c.out)) << c.label;
    EXPECT_EQ(result.err, c.err) << c.label;
  }
}

TEST_F(CommandInput, EndlessNotaryKeyPipeIsCutAtItsLimit) {
  // Kept out of the table because bash chooses the number in `/dev/fd/N`, so the message cannot be
  // compared as fixed text; the regex must match the whole of standard error.
  const auto result = run(R"("$0" verify --notary notary.json --notary-key <(cat /dev/zero))");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, ::testing::MatchesRegex("zelk: failed to read notary key /dev/fd/[0-9]+: input exceeds the "
                                                  "65536-byte limit\n"));
}

TEST_F(CommandInput, ParserEvalReadsSixteenMebibytesAndRefusesOneByteMore) {
  // JSON allows trailing spaces, so the document stays valid while it is padded to the limit: 54
  // bytes of text plus 16777162 spaces make 16777216.
  const std::string exact = kParserDoc + std::string(16777216 - std::string(kParserDoc).size(), ' ');
  testing::write_file(dir_.path() / "exact.json", exact);
  // One more space leaves the JSON valid, so the size is the sole reason for the refusal.
  testing::write_file(dir_.path() / "over.json", exact + " ");
  const auto accepted = run(R"("$0" parser eval --input exact.json --json)");
  EXPECT_EQ(accepted.out, success_document("null"));
  EXPECT_EQ(accepted.status, 0);
  const auto refused = run(R"("$0" parser eval --input over.json --json)");
  // The script passes `over.json`, but the message is expected to carry the absolute path.
  EXPECT_EQ(refused.out, error_document("read_input", "failed to read parser input " + dir_.path().string() +
                                                          "/over.json: input exceeds the 16777216-byte limit"));
  EXPECT_EQ(refused.status, 1);
}

}  // namespace
}  // namespace zelk
