// The YAML test suite (tests/peers) against the loader: every invalid case is
// refused (and nothing crashes), and every case the pre-scan lets through
// loads to the JSON the suite gives for it, but for the reader's departures.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/test_support.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/parser/yaml_loader.h"

namespace zelk::parser {
namespace {

namespace fs = std::filesystem;

// Case directories under the corpus root: those holding in.yaml (a case may
// nest variants 00, 01, ...).
std::vector<fs::path> case_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == "in.yaml") dirs.push_back(entry.path().parent_path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// The JSON values of in.json, which holds one value per YAML document.
std::vector<base::JsonValue> json_documents(const std::string& text) {
  std::vector<base::JsonValue> values;
  base::JsonReader reader(text);
  while (reader.peek_after_ws() >= 0) {
    auto value = base::deserialize_json_value(reader);
    if (!value) break;
    values.push_back(std::move(*value));
  }
  return values;
}

// Where libyaml, the reader the loader is built on, departs from the suite.
// These are the reader's own behaviours, not rules of the loader; the lists
// name each case so that a change in the reader shows up here.
//
// Valid texts the reader refuses: plain scalars with colons or a leading "?"
// in flow context, tabs used as separation, reserved and 1.3 directives,
// anchors ending in ":", and a few comment and flow placements.
const std::set<std::string>& reader_refuses_valid() {
  static const std::set<std::string> cases = {
      "2LFX",    "4MUZ/00", "4MUZ/01", "4MUZ/02", "58MP",    "5MUD",    "5T43",    "6BCT",    "6CA3",
      "6LVF",    "8XYN",    "96NN/00", "96NN/01", "9SA2",    "BEC7",    "DBG4",    "DK3J",    "DK95/00",
      "DK95/03", "DK95/04", "FP8R",    "HM87/00", "K3WX",    "MUS6/05", "MUS6/06", "NJ66",    "Q5MG",
      "R4YG",    "VJP3/01", "W5VH",    "Y79Y/001", "Y79Y/010"};
  return cases;
}
// Valid texts the reader reads otherwise: "?" and ":" inside flow plain
// scalars and anchors, and trailing blank lines of block scalars.
const std::set<std::string>& reader_reads_differently() {
  static const std::set<std::string> cases = {"652Z", "HM87/01", "JEF9/02", "L24T/01", "Y2GN"};
  return cases;
}

TEST(YamlCorpus, RefusesInvalidCasesAndLoadsValidOnesToTheirJson) {
  auto root = zelk::testing::test_corpus("yaml-test-suite");
  ASSERT_TRUE(root) << root.error();
  auto dirs = case_dirs(*root);
  ASSERT_GT(dirs.size(), 300u);
  size_t compared = 0;
  for (const fs::path& dir : dirs) {
    const std::string name = fs::relative(dir, *root).string();
    const std::string yaml = zelk::testing::read_file(dir / "in.yaml");
    const bool scanned = prescan_yaml("graph", yaml).has_value();
    auto loaded = yaml_to_json_value(yaml);
    if (fs::exists(dir / "error")) {
      EXPECT_FALSE(scanned && loaded.has_value()) << name << " was accepted";
      continue;
    }
    if (!scanned || !fs::exists(dir / "in.json")) continue;
    if (reader_refuses_valid().contains(name)) {
      EXPECT_FALSE(loaded.has_value()) << name << " is now read: take it off the list";
      continue;
    }
    if (reader_reads_differently().contains(name)) continue;
    std::vector<base::JsonValue> expected = json_documents(zelk::testing::read_file(dir / "in.json"));
    if (expected.size() != 1) {
      EXPECT_FALSE(loaded.has_value()) << name << ": a stream of " << expected.size() << " documents was accepted";
      continue;
    }
    ++compared;
    if (!loaded) {
      ADD_FAILURE() << name << ": " << loaded.error();
      continue;
    }
    EXPECT_TRUE(*loaded == expected[0]) << name << ": " << base::to_compact_json(*loaded).value_or("?") << " != "
                                        << base::to_compact_json(expected[0]).value_or("?");
  }
  EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace zelk::parser
