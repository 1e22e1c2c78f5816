/*
 * Runs path normalisation, directory resolution and store labels over fixed inputs. The paths are
 * plain text and need not exist. Only the relative-hint test depends on the process, since it
 * compares with the real current directory; the others pass absolute hints or call the functions
 * directly.
 */
#include "zelk/receipt/directories.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelk::receipt {
namespace {

TEST(ReceiptDirectories, NormalizesLexically) {
  struct Case { const char* in; const char* out; };
  // Each pair is the input, then the result. A path that cancels out, such as a/.., becomes empty
  // rather than ".".
  const Case cases[] = {
      {"/w/./a/../r", "/w/r"}, {"/w//x/", "/w/x"}, {"/..", "/.."},  {"/../a", "/../a"},
      {"../a", "../a"},        {"../../a", "../../a"}, {"a/..", ""}, {"a/b/../../c", "c"},
      {".", ""},               {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_display_path(c.in).string(), c.out) << c.in;
}

TEST(ReceiptDirectories, ResolvesFromEnvironmentAndOptions) {
  struct Case {
    const char* name;
    base::Environment::Map env;
    std::optional<std::string> explicit_dir, flag_dir;
    const char* cwd;
    const char* project;
    const char* receipts;
    ReceiptDirSource source;
  };
  // After the name come the variables, the explicit and flag directories, then the expected
  // working, project and receipt directories and the source. In the row with project /p, the
  // relative receipt directory r lands in /w, not in /p.
  const Case cases[] = {
      {"defaults", {}, {}, {}, "/w", "/w/.zelk", "/w/.zelk/receipts", ReceiptDirSource::kProjectDefault},
      {"zelk cwd first", {{"ZELK_CWD", "/a"}, {"INIT_CWD", "/b"}}, {}, {}, "/a", "/a/.zelk", "/a/.zelk/receipts",
       ReceiptDirSource::kProjectDefault},
      {"blank zelk cwd", {{"ZELK_CWD", "  "}, {"INIT_CWD", "/b"}}, {}, {}, "/b", "/b/.zelk", "/b/.zelk/receipts",
       ReceiptDirSource::kProjectDefault},
      {"relative cwd", {{"ZELK_CWD", "sub/../x"}}, {}, {}, "/w/x", "/w/x/.zelk", "/w/x/.zelk/receipts",
       ReceiptDirSource::kProjectDefault},
      {"project dir", {{"ZELK_PROJECT_DIR", "p"}}, {}, {}, "/w", "/w/p", "/w/p/receipts",
       ReceiptDirSource::kProjectDefault},
      {"receipt dir is relative to cwd", {{"ZELK_RECEIPT_DIR", "r"}, {"ZELK_PROJECT_DIR", "/p"}}, {}, {}, "/w", "/p",
       "/w/r", ReceiptDirSource::kEnvironment},
      {"explicit wins", {{"ZELK_RECEIPT_DIR", "r"}}, "e", "f", "/w", "/w/.zelk", "/w/e", ReceiptDirSource::kExplicit},
      {"flag over env", {{"ZELK_RECEIPT_DIR", "r"}}, {}, "f", "/w", "/w/.zelk", "/w/f", ReceiptDirSource::kFlag},
      {"empty flag is cwd", {}, {}, "", "/w", "/w/.zelk", "/w", ReceiptDirSource::kFlag},
      {"blank before slash is kept", {{"ZELK_RECEIPT_DIR", " /r"}}, {}, {}, "/w", "/w/.zelk", "/w/ /r",
       ReceiptDirSource::kEnvironment},
      {"explicit normalised", {}, "/w/./a/../r", {}, "/w", "/w/.zelk", "/w/r", ReceiptDirSource::kExplicit},
  };
  for (const auto& c : cases) {
    base::Environment env(c.env);
    // The fields go in declaration order: environment, hint, explicit, flag. The input holds a
    // pointer to env, so env must outlive the call.
    ReceiptPaths paths = resolve_receipt_paths({&env, "/w", c.explicit_dir, c.flag_dir});
    EXPECT_EQ(paths.cwd.string(), c.cwd) << c.name;
    EXPECT_EQ(paths.project_dir.string(), c.project) << c.name;
    EXPECT_EQ(paths.receipt_dir.string(), c.receipts) << c.name;
    EXPECT_EQ(paths.source, c.source) << c.name;
  }
}

TEST(ReceiptDirectories, RelativeHintJoinsProcessDirectory) {
  base::Environment env;
  // With no variables set, the hint alone decides the working directory.
  ReceiptPaths paths = resolve_receipt_paths({&env, "sub", {}, {}});
  EXPECT_EQ(paths.cwd, std::filesystem::current_path() / "sub");
}

TEST(ReceiptDirectories, LabelsStoreByWhereItLies) {
  EXPECT_EQ(receipt_store_label("/w/.zelk/receipts", "/w", "/w/.zelk"), ".zelk/receipts");
  // With three equal paths no components are left over, which is shown as ".".
  EXPECT_EQ(receipt_store_label("/w", "/w", "/w"), ".");
  EXPECT_EQ(receipt_store_label("/p/receipts", "/w", "/p"), "zelk-project:receipts");
  // Published FNV-1a 64 test vector for "foobar".
  EXPECT_EQ(receipt_store_label("foobar", "/w", "/w/.zelk"), "external-receipt-store:85944171f73967e8");
  // rfind at position 0 is a starts-with test. The directory shares its first characters with the
  // project, but not the whole component.
  EXPECT_EQ(receipt_store_label("/w/.zelk-other", "/w", "/w/.zelk").rfind("external-receipt-store:", 0), 0u);
}

}  // namespace
}  // namespace zelk::receipt
