// The python3 peers of the tests (scripts in tests/support): started through
// the spawner with PATH as their whole environment, read until their first
// line, and killed with their process group when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/process/child_process.h"

namespace zelk::process::testing {

class PythonPeer {
 public:
  // Starts tests/support/`script` with `args`. A piped standard input stays
  // open as long as the object, for peers that stop when it closes.
  PythonPeer(const std::string& script, const std::vector<std::string>& args, Stdio stdin_mode = Stdio::kNull) {
    ChildSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {std::string(ZELK_SOURCE_DIR) + "/tests/support/" + script};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.stdin_mode = stdin_mode;
    spec.stdout_mode = Stdio::kPipe;
    auto child = ChildProcess::spawn(spec);
    if (!child) {
      ADD_FAILURE() << child.error().text;
      return;
    }
    child_.emplace(std::move(*child));
    stdin_ = child_->take_stdin();
    UniqueFd out = child_->take_stdout();
    first_line_ = zelk::testing::read_until(out.get(), "\n", std::chrono::seconds(20));
  }

  // What the peer printed up to its first newline, that included; less when
  // it ended or fell silent for 20 s first.
  const std::string& first_line() const { return first_line_; }

 private:
  std::optional<ChildProcess> child_;
  UniqueFd stdin_;
  std::string first_line_;
};

}  // namespace zelk::process::testing
