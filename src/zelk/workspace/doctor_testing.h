// Test helpers of the doctor: instance ids recomputed by python3's hashlib
// over the digest inputs the tests spell out, independent of the program's
// own JSON and digest code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace zelk::workspace {

// "sha256:<hex>" of each text's UTF-8 bytes, in order.
inline std::vector<std::string> python_instance_ids(const std::vector<std::string>& inputs) {
  std::string joined;
  for (const std::string& input : inputs) joined += input + "\n";
  auto r = zelk::testing::run_program("/usr/bin/python3",
                                      {"-c",
                                       "import hashlib, sys\n"
                                       "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
                                       "    print('sha256:' + hashlib.sha256(line).hexdigest())\n"},
                                      {.env = {{"PATH", "/usr/bin:/bin"}}, .stdin_text = joined});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ids;
  for (size_t start = 0; start < r.out.size();) {
    const size_t end = r.out.find('\n', start);
    ids.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

}  // namespace zelk::workspace
