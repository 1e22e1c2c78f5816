#include "zelk/home/state_error.h"

#include <gtest/gtest.h>

#include "zelk/base/store_directory.h"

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
  using base::StoreDirectoryError;
  EXPECT_EQ(WorkspaceStateError::directory("creating skills directory", "/p/.zelk/skills",
                                           {StoreDirectoryError::Kind::kLink, "/p/.zelk/skills", {}})
                .message(),
            "creating skills directory /p/.zelk/skills: /p/.zelk/skills is a symbolic link, which store writes and "
            "zelk verify never follow");
  EXPECT_EQ(WorkspaceStateError::directory("creating tools directory", "/p/.zelk/tools",
                                           {StoreDirectoryError::Kind::kIo, "/p/.zelk/tools",
                                            std::make_error_code(std::errc::read_only_file_system)})
                .message(),
            "creating tools directory /p/.zelk/tools: Read-only file system");
}

}  // namespace
}  // namespace zelk::home
