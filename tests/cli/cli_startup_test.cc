// What the built program loads when it starts: commands that make no HTTP
// request never load libcurl or libidn2, whose dependency trees would slow
// every start.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

TEST(CliStartup, VersionLoadsNoHttpLibrary) {
  TempDir dir;
  RunResult r = run_zelk({"--version"}, {.cwd = dir.path(), .env = {{"LD_DEBUG", "libs"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The loader's trace is there, so an absent library is absent indeed.
  EXPECT_NE(r.err.find("libc.so.6"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libidn2"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zelk::testing
