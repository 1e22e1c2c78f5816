#include "zelk/base/stop_gate.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"
#include "zelk/base/atomic_file.h"

namespace zelk::base {
namespace {

using namespace std::chrono_literals;

// Whoever began stopping ends the process by its signal; here a thread does,
// well after a writer that was let through would have put its file in place.
[[noreturn]] void write_while_stopping(const std::filesystem::path& dir) {
  begin_stopping();
  std::thread([] {
    std::this_thread::sleep_for(500ms);
    ::kill(::getpid(), SIGTERM);
  }).detach();
  (void)write_file_atomically_by_path(dir, "late.json", "{}", WriteSync::kNone);
  (void)create_file_atomically_by_path(dir, "created.json", "{}", WriteSync::kNone);
  std::_Exit(10);
}

TEST(StopGateDeathTest, NoFileComesIntoPlaceOnceTheProcessIsStopping) {
  GTEST_FLAG_SET(death_test_style, "fast");
  zelk::testing::TempDir dir;
  EXPECT_EXIT(write_while_stopping(dir.path()), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace zelk::base
