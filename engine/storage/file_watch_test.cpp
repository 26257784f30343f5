// The watch on open files: which changes it reports, by this process, a
// child process and through another file put in the name's place; what it
// cannot vouch for; and a child made by fork, which does not share the
// parent's notices.

#include "engine/storage/file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "testing/child_process.h"
#include "testing/file_bytes.h"
#include "testing/temp_dir.h"

namespace morvat {
namespace {

class FileWatchTest : public mtest::TempDirTest {
 protected:
  // A file of the folder with a few bytes, open for reading.
  int OpenFile(const std::string& Name) {
    mtest::WriteBytes(File(Name), {1, 2, 3, 4});
    const int fd = ::open(File(Name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
};

// Each change of the file, whoever makes it, is reported; reading it, and
// changes of other files, are not.
TEST_F(FileWatchTest, ReportsEveryChangeOfTheFileAndNothingElse) {
  const struct {
    const char* Name;
    bool Changes;
    std::function<void(const std::string& Path)> Act;
  } cases[] = {
      {"nothing", false, [](const std::string&) {}},
      {"a read", false, [](const std::string& Path) { (void)mtest::ReadBytes(Path); }},
      {"another file written", false,
       [](const std::string& Path) { mtest::WriteBytes(Path + ".other", {9}); }},
      {"a write in place", true,
       [](const std::string& Path) {
         const int fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, "x", 1, 2), 1);
         ::close(fd);
       }},
      {"a cut", true, [](const std::string& Path) { ASSERT_EQ(::truncate(Path.c_str(), 1), 0); }},
      {"a write by a child process", true,
       [](const std::string& Path) {
         EXPECT_EQ(mtest::RunInChild([&] {
                     mtest::PatchBytes(Path, 0, {7});
                     return 0;
                   }),
                   0);
       }},
      {"a new file put in its place", true,
       [](const std::string& Path) {
         mtest::WriteBytes(Path + ".new", {1, 2, 3, 4});
         ASSERT_EQ(std::rename((Path + ".new").c_str(), Path.c_str()), 0);
       }},
      {"a rename", true,
       [](const std::string& Path) {
         ASSERT_EQ(std::rename(Path.c_str(), (Path + ".moved").c_str()), 0);
         ASSERT_EQ(std::rename((Path + ".moved").c_str(), Path.c_str()), 0);
       }},
      {"its removal", true, [](const std::string& Path) { ASSERT_EQ(::unlink(Path.c_str()), 0); }},
      {"a change of its mode", true,
       [](const std::string& Path) { ASSERT_EQ(::chmod(Path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = OpenFile("watched");
    const int other = OpenFile("unchanged");
    TMORVATFileWatch watch;
    ASSERT_TRUE(watch.Add(fd));
    ASSERT_TRUE(watch.Add(other));
    EXPECT_FALSE(watch.Changed());
    c.Act(File("watched"));
    EXPECT_EQ(watch.Changed(), c.Changes);
    // A second watch of the same file begun now sees only what comes later.
    TMORVATFileWatch later;
    ASSERT_TRUE(later.Add(other));
    EXPECT_FALSE(later.Changed());
    later.Clear();
    EXPECT_EQ(watch.Changed(), c.Changes) << "the other watch's end leaves this one";
    mtest::PatchBytes(File("unchanged"), 0, {5});
    EXPECT_TRUE(watch.Changed());
    ::close(fd);
    ::close(other);
  }
}

// What the watch cannot vouch for counts as changed.
TEST_F(FileWatchTest, WhatCannotBeWatchedCountsAsChanged) {
  TMORVATFileWatch watch;
  EXPECT_FALSE(watch.Add(-1));
  EXPECT_TRUE(watch.Changed());
  const int fd = OpenFile("watched");
  EXPECT_FALSE(watch.Add(fd)) << "a failed watch stays failed";
  EXPECT_TRUE(watch.Changed());
  watch.Clear();
  EXPECT_TRUE(watch.Add(fd));
  EXPECT_FALSE(watch.Changed());
  ::close(fd);
}

// A child made by fork finds every watch it inherited changed, and its own
// watches work; the parent's watches keep their notices.
TEST_F(FileWatchTest, AForkedChildSharesNoNoticesWithItsParent) {
  const int fd = OpenFile("watched");
  TMORVATFileWatch watch;
  ASSERT_TRUE(watch.Add(fd));
  EXPECT_EQ(mtest::RunInChild([&] {
              if (!watch.Changed()) return 1;
              TMORVATFileWatch own;
              if (!own.Add(fd) || own.Changed()) return 2;
              mtest::PatchBytes(File("watched"), 0, {7});
              return own.Changed() ? 0 : 3;
            }),
            0);
  EXPECT_TRUE(watch.Changed()) << "the child's write";
  ::close(fd);
}

}  // namespace
}  // namespace morvat
