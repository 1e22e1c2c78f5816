// Shell children whose environment carries a mark of the test's own, so
// that whatever they start, in their group or out of it, can be found
// afterwards; and the fixture of the death tests that start them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/process/capture.h"

namespace zelk::process::testing {

struct Marked {
  std::filesystem::path dir;  // the children's $DIR
  std::string mark;           // the children's $MARK
};

// `sh -c script` as a cli-tool child with PATH, DIR and MARK set.
ProcessSpawnRequest marked_shell(const Marked& m, const std::string& script,
                                 std::chrono::nanoseconds timeout = std::chrono::seconds(20));

// The statement of each death test runs in a fork of the test program (the
// process being tied, stopped or killed), so it sees the test's directory.
class MarkedDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  // What still runs with the test's mark a while after; killed afterwards,
  // so a failure leaves nothing behind.
  std::vector<pid_t> marked_left() const;

  zelk::testing::TempDir dir_;
  const Marked m_{dir_.path(), zelk::testing::unique_mark()};
};

}  // namespace zelk::process::testing
