#include "zelk/home/state_error.h"

#include <gtest/gtest.h>

namespace zelk::home {
namespace {

TEST(WorkspaceStateError, Messages) {
  EXPECT_EQ(WorkspaceStateError::io("writing scaffold file", "/p/SKILL.md",
                                    std::make_error_code(std::errc::permission_denied))
                .message(),
            "writing scaffold file /p/SKILL.md: Permission denied");
  EXPECT_EQ(WorkspaceStateError::non_empty_directory("/p").message(),
            "Refusing to scaffold into non-empty directory: /p");
  EXPECT_EQ(WorkspaceStateError::invalid_state("/p/project.json", "missing id").message(),
            "/p/project.json is not a valid Zelk state: missing id");
  EXPECT_EQ(WorkspaceStateError::json("reading project state", "/p/x", "EOF").message(),
            "reading project state /p/x: EOF");
}

}  // namespace
}  // namespace zelk::home
