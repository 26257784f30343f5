/*
 * Tests the test helpers themselves: a temporary folder lives as long as its object, and a child
 * process hands back its function's result and trades signals with its parent.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace mtest {
namespace {

TEST(TempDirTest, FolderExistsAndIsRemoved) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::string name = dir.WriteFile("a.txt", "abc");
    EXPECT_EQ(TempDir::ReadFile(name), "abc");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ChildProcessTest, ExitCodesAndHandshake) {
  EXPECT_EQ(RunInChild([] { return 7; }), 7);
  // An exception that leaves the child's function comes out as exit code 250.
  EXPECT_EQ(RunInChild([]() -> int { throw 1; }), 250);

  ChildProcess child([](ChildProcess& self) {
    self.SignalParent();
    // The exit code reports the handshake: 3 when the parent's signal came.
    return self.WaitForParent() ? 3 : 4;
  });
  ASSERT_TRUE(child.WaitForChild());
  child.SignalChild();
  EXPECT_EQ(child.Join(), 3);
}

}  // namespace
}  // namespace mtest
