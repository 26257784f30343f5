/*
 * Drives the engine manager's shared-file registries through create, open, close, rename, delete
 * and listing, and tests the name helpers by themselves. The parameterised cases run against the
 * memory registry and again against the disk one, with the fixture supplying the matching names
 * and flags; later cases cover what holds for one kind alone. A successful create or open gives a
 * handle above 0 and a failed one a negated error code, so tests assert on the handle before they
 * touch the file object. Handles are closed along the way because an open file blocks rename and
 * delete and keeps its registry entry.
 */
#include "engine/storage/file_registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/os_file.h"
#include "engine/base/sync.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_engine.h"
#include "platform/rtl/code_page.h"
#include "testing/string_lists.h"

namespace morvat {
namespace {

// The registry of one kind: memory (true) or disk (false).
class FileRegistryTest : public mtest::EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Memory() const { return GetParam(); }
  // A memory name is a plain string whose prefix stands in for a folder; a disk name has to lie in
  // the test's own folder, which File puts in front.
  std::string Name(std::string_view Bare) const {
    return Memory() ? "Memory/" + std::string(Bare) : File(Bare);
  }
  // Counts file objects, not handles: two opens of one file still count as 1.
  std::int32_t Registered() {
    return (Memory() ? Engine().MemoryFileList() : Engine().PhysicalFileList()).Count();
  }
  // The parameter File hides the fixture's File function in this body, so callers pass a name
  // already built with Name or File.
  std::int32_t Create(std::string_view Value, TMORVATFile*& File, bool Temporary = false) {
    return Engine().CreateFile(Value, Memory(), File, Temporary, false);
  }
  // The two read-only results are dropped here; a test that needs them calls Engine().OpenFile
  // itself.
  std::int32_t Open(std::string_view Value, TMORVATFile*& File, bool Exclusive) {
    bool markedReadOnly = false;
    bool readOnly = false;
    return Engine().OpenFile(Value, Memory(), File, markedReadOnly, readOnly, Exclusive, false,
                             false);
  }
  // Makes a file that exists and is not open.
  void Make(std::string_view Value) {
    // An ASSERT that fails here leaves only this helper, and the calling test goes on. The closing
    // step matters: afterwards a memory file is still registered, while a disk file exists only in
    // its folder.
    TMORVATFile* file = nullptr;
    const std::int32_t handle = Create(Value, file);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(file->Write(handle, "abc", 3), 3);
    ASSERT_EQ(Engine().CloseFile(file, Memory(), handle), 0);
  }
};

TEST_P(FileRegistryTest, NamesAreTrimmedAndComparedWithoutCase) {
  TMORVATFile* created = nullptr;
  const std::int32_t first = Create(Name("A.DAT"), created);
  ASSERT_GT(first, 0);
  ASSERT_EQ(Engine().CloseFile(created, Memory(), first), 0);

  TMORVATFile* a = nullptr;
  TMORVATFile* b = nullptr;
  // The blanks surround the whole name, prefix or folder included, and the case differs from the
  // "A.DAT" that was created, so trimming and case folding are tested in one open.
  const std::int32_t ha = Open("  " + Name("a.dat") + " \t", a, false);
  const std::int32_t hb = Open(Name("A.dat"), b, false);
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  // Sharing means one object with a handle for each open, so the pointers are equal, the handles
  // differ and the registry holds one entry.
  EXPECT_EQ(a, b);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(Registered(), 1);
  // The file exists under every name that opens it.
  EXPECT_TRUE(Engine().FileExists(" " + Name("a.dat") + "\t", Memory(), false));
  // Starts at -1 so that the 0 expected below can only have been set by FindFile.
  std::int32_t index = -1;
  EXPECT_TRUE(Engine().FindFile(Name("a.DAT"), Memory(), index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Engine().CloseFile(a, Memory(), ha), 0);
  EXPECT_EQ(Engine().CloseFile(b, Memory(), hb), 0);
}

TEST_P(FileRegistryTest, ExclusiveUseIsDecidedInTheRegistry) {
  Make(Name("x.dat"));
  TMORVATFile* a = nullptr;
  TMORVATFile* b = nullptr;
  const std::int32_t shared = Open(Name("x.dat"), a, false);
  ASSERT_GT(shared, 0);
  // A second shared open is a second handle on the same file ...
  const std::int32_t second = Open(Name("X.DAT"), b, false);
  ASSERT_GT(second, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->UseCount(), 2);
  // ... but exclusive use is refused beside it.
  EXPECT_EQ(Open(Name("x.dat"), b, true), -ErrAccessDenied);
  EXPECT_EQ(b, nullptr);
  // Create is refused beside a shared user too, with the same code as an exclusive open.
  EXPECT_EQ(Create(Name("x.dat"), b), -ErrAccessDenied);
  // Both handles are closed through a: the refused open above set b to null, and the two pointers
  // named the same object anyway.
  EXPECT_EQ(Engine().CloseFile(a, Memory(), shared), 0);
  EXPECT_EQ(Engine().CloseFile(a, Memory(), second), 0);

  // While one user holds it exclusively, every request fails.
  const std::int32_t exclusive = Open(Name("x.dat"), a, true);
  ASSERT_GT(exclusive, 0);
  EXPECT_EQ(Open(Name("x.dat"), b, false), -ErrAccessDenied);
  EXPECT_EQ(Open(Name("x.dat"), b, true), -ErrAccessDenied);
  EXPECT_EQ(Engine().CloseFile(a, Memory(), exclusive), 0);
}

TEST_P(FileRegistryTest, RenamingOntoARegisteredNameFails) {
  Make(Name("old.dat"));
  TMORVATFile* file = nullptr;
  // Stays open until the end of the test so that the name is registered for both kinds; a disk
  // file would leave the registry at its last close.
  const std::int32_t handle = Create(Name("taken.dat"), file);
  ASSERT_GT(handle, 0);
  // The clash is found although the case differs. The next check shows that a taken target is
  // reported ahead of a missing source: the result is access denied, not file not found.
  EXPECT_EQ(Engine().RenameFile(Name("old.dat"), Memory(), Name("TAKEN.dat")), -ErrAccessDenied);
  // Also when the old name is not registered at all.
  EXPECT_EQ(Engine().RenameFile(Name("nothing.dat"), Memory(), Name("taken.dat")),
            -ErrAccessDenied);
  // A file in use is not renamed.
  EXPECT_EQ(Engine().RenameFile(Name("taken.dat"), Memory(), Name("free.dat")), -ErrAccessDenied);
  EXPECT_EQ(Engine().CloseFile(file, Memory(), handle), 0);
}

TEST_P(FileRegistryTest, RenameAndDeleteByName) {
  Make(Name("b.dat"));
  Make(Name("c.dat"));
  // Allowed because Make closed both files; a file with an open handle would be refused.
  ASSERT_EQ(Engine().RenameFile(Name("c.dat"), Memory(), Name("a.dat")), 0);
  EXPECT_TRUE(Engine().FileExists(Name("a.dat"), Memory(), false));
  EXPECT_FALSE(Engine().FileExists(Name("c.dat"), Memory(), false));
  // Only memory files are still registered after their close, so only they have an index to check.
  if (Memory()) {
    // The renamed file keeps its sorted place in the registry.
    std::int32_t index = -1;
    ASSERT_TRUE(Engine().FindFile(Name("a.dat"), true, index));
    // The order was b.dat, c.dat. Had the renamed entry kept its old place it would be at 1;
    // sorted again, a.dat comes before b.dat and is at 0.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Engine().RenameFile(Name("none.dat"), true, Name("z.dat")), -ErrFileNotFound);
    EXPECT_EQ(Engine().DeleteFile(Name("none.dat"), true), -ErrFileNotFound);
  }

  TMORVATFile* file = nullptr;
  const std::int32_t handle = Open(Name("a.dat"), file, false);
  ASSERT_GT(handle, 0);
  // One open handle is enough to refuse the deletion; the same request succeeds after the close,
  // even in another case.
  EXPECT_EQ(Engine().DeleteFile(Name("a.dat"), Memory()), -ErrAccessDenied);
  EXPECT_EQ(Engine().CloseFile(file, Memory(), handle), 0);
  EXPECT_EQ(Engine().DeleteFile(Name("A.DAT"), Memory()), 0);
  EXPECT_FALSE(Engine().FileExists(Name("a.dat"), Memory(), false));
  EXPECT_TRUE(Engine().FileExists(Name("b.dat"), Memory(), false));
}

TEST_P(FileRegistryTest, ATemporaryFileIsGoneAtItsLastClose) {
  TMORVATFile* file = nullptr;
  // The last argument marks the file temporary. Until its close it behaves like any other file and
  // can be found by name.
  const std::int32_t handle = Create(Name("t.tmp"), file, true);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(file->Write(handle, "abc", 3), 3);
  EXPECT_TRUE(Engine().FileExists(Name("t.tmp"), Memory(), false));
  EXPECT_EQ(Engine().CloseFile(file, Memory(), handle), 0);
  EXPECT_FALSE(Engine().FileExists(Name("t.tmp"), Memory(), false));
  // For memory this is what sets a temporary file apart, since an ordinary one stays registered
  // after its last close.
  EXPECT_EQ(Registered(), 0);
}

TEST_P(FileRegistryTest, AFailedOpenOrCreateRegistersNothing) {
  TMORVATFile* file = nullptr;
  EXPECT_EQ(Open(Name("missing.dat"), file, false), -ErrFileNotFound);
  EXPECT_EQ(file, nullptr);
  // A memory name has no real folder that could be missing, so this failure exists only on disk.
  if (!Memory()) {
    EXPECT_EQ(Create(File("no-such-folder/x.dat"), file), -ErrFileNotFound);
    // The system's own error number stays available beside the engine's code, here ENOENT behind
    // ErrFileNotFound.
    EXPECT_EQ(Engine().OSErrorNumber(), ENOENT);
  }
  EXPECT_EQ(Registered(), 0);
  // A null file is answered with an error code, whatever the handle number.
  EXPECT_EQ(Engine().CloseFile(nullptr, Memory(), 1), -ErrFileNotFound);
}

TEST_P(FileRegistryTest, OnlyAMemoryFileOutlivesItsLastClose) {
  TMORVATFile* file = nullptr;
  const std::int32_t handle = Create(Name("keep.dat"), file);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(file->Write(handle, "abcdef", 6), 6);
  ASSERT_EQ(Engine().CloseFile(file, Memory(), handle), 0);
  EXPECT_EQ(Registered(), Memory() ? 1 : 0);
  // A second close of the same handle finds nothing open.
  if (Memory()) {
    // Asked of memory files only: a disk file's object goes with its last close, so file must not
    // be used again after it.
    EXPECT_EQ(Engine().CloseFile(file, true, handle), -ErrFileNotFound);
  }

  // For memory this reaches the object that stayed registered; for disk a new object is made and
  // the bytes come from the file itself.
  const std::int32_t again = Open(Name("keep.dat"), file, false);
  ASSERT_GT(again, 0);
  char got[6];
  EXPECT_EQ(file->Read(again, got, 6), 6);
  // The buffer has no terminating zero, so the string is built with its length.
  EXPECT_EQ(std::string(got, 6), "abcdef");
  EXPECT_EQ(Engine().CloseFile(file, Memory(), again), 0);
}

// The generator turns true into the suffix Memory and false into Disk, so a failing case shows
// which registry it ran on.
INSTANTIATE_TEST_SUITE_P(Registries, FileRegistryTest, ::testing::Values(true, false),
                         [](const auto& Info) { return Info.param ? "Memory" : "Disk"; });

// ---------------------------------------------------------------------------

using FileRegistryDiskTest = mtest::EngineTest;

TEST_F(FileRegistryDiskTest, AFileOpenableOnlyForReadingIsReportedSo) {
  const std::string name = FTemp.WriteFile("ro.dat", "abc");
  // The mode lets everyone read and nobody write. OpenFile is expected to return a handle all the
  // same and to report the restriction through its two flags.
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  TMORVATFile* file = nullptr;
  bool markedReadOnly = false;
  bool readOnly = false;
  const std::int32_t handle =
      Engine().OpenFile(name, false, file, markedReadOnly, readOnly, false, false, false);
  ASSERT_GT(handle, 0);
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(markedReadOnly);
  EXPECT_EQ(Engine().CloseFile(file, false, handle), 0);
}

TEST_F(FileRegistryDiskTest, RenameAndDeleteOfUnregisteredFilesWorkOnDisk) {
  const std::string name = FTemp.WriteFile("plain.dat", "abc");
  // The file was written past the engine and never opened by it, so the rename has no entry to
  // work on and must act on the disk directly.
  EXPECT_EQ(Engine().RenameFile(name, false, File("moved.dat")), 0);
  EXPECT_EQ(mtest::TempDir::ReadFile(File("moved.dat")), "abc");
  EXPECT_EQ(Engine().DeleteFile(File("moved.dat"), false), 0);
  EXPECT_FALSE(PhysicalFileExists(File("moved.dat")));
  EXPECT_EQ(Engine().DeleteFile(File("moved.dat"), false), -ErrFileNotFound);
  EXPECT_EQ(Engine().PhysicalFileList().Count(), 0);
}

// Files on disk whose names a comparison of whole names without case, or a
// collation, took for one: each name reaches its own entry and its own bytes,
// while a name that differs in the case of the file's own name reaches the
// file it resolves to.
TEST_F(FileRegistryDiskTest, EveryNameReachesTheFileItNamesOnDisk) {
  // FirstInAnotherCase must reach the same file as First and not Second, although in some cases it
  // differs from both by case alone.
  struct TCase {
    const char* First;
    const char* Second;
    const char* FirstInAnotherCase;
  };
  // The literals are split after \xAD because a hex escape takes in every hex digit that follows,
  // and the c of "c.dat" would become part of it.
  const TCase cases[] = {
      // Two folders whose names differ only in case.
      {"A/t.dat", "a/t.dat", "A/T.DAT"},
      // A soft hyphen, which a collation passes over.
      {"ab\xAD"
       "c.dat",
       "abc.dat",
       "AB\xAD"
       "C.DAT"},
      // Two names in one folder that differ only in case.
      {"T.DAT", "t.dat", "t.Dat"},
  };
  // The engine's names are Windows-1252, the system's UTF-8.
  const auto onDisk = [&](std::string_view Name) {
    // Converts byte by byte, as each Windows-1252 byte is one character: \xAD becomes U+00AD,
    // which takes the two bytes C2 AD in UTF-8.
    std::string utf8;
    for (char c : File(Name))
      rtl::AppendUtf8(utf8, rtl::AnsiToUnicode(c));
    return utf8;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Second);
    for (const char* name : {c.First, c.Second}) {
      std::filesystem::create_directories(std::filesystem::path(onDisk(name)).parent_path());
      // Each file holds its own bare name, so the bytes read later tell which file was reached.
      // The temporary stream is closed at the end of the statement, before the engine opens the
      // file.
      std::ofstream(onDisk(name)) << name;
    }
    // Both lists follow the order First, Second, FirstInAnotherCase, so entries 0 and 2 must be
    // one object and entry 1 another. All three stay open, which is why the registry counts 2.
    std::vector<TMORVATFile*> files;
    std::vector<std::int32_t> handles;
    for (const char* name : {c.First, c.Second, c.FirstInAnotherCase}) {
      TMORVATFile* file = nullptr;
      bool markedReadOnly = false;
      bool readOnly = false;
      handles.push_back(Engine().OpenFile(File(name), false, file, markedReadOnly, readOnly, false,
                                          false, false));
      ASSERT_GT(handles.back(), 0) << name;
      files.push_back(file);
    }
    EXPECT_NE(files[0], files[1]);
    EXPECT_EQ(files[0], files[2]);
    EXPECT_EQ(Engine().PhysicalFileList().Count(), 2);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string expected = i == 0 ? c.First : c.Second;
      // One byte longer than expected, so that extra content would show. For "T.DAT" the buffer
      // holds 6, the read returns 5 and the string is cut to 5 before the comparison.
      std::string got(expected.size() + 1, '\0');
      ASSERT_EQ(files[i]->Seek(handles[i], 0, FileSeekFromBeginning), 0);
      got.resize(static_cast<std::size_t>(
          files[i]->Read(handles[i], got.data(), static_cast<std::int32_t>(got.size()))));
      EXPECT_EQ(got, expected);
    }
    // The first object is closed twice, under its two handles, and only then may its entry go.
    for (std::size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(Engine().CloseFile(files[i], false, handles[i]), 0);
    EXPECT_EQ(Engine().PhysicalFileList().Count(), 0);
  }
}

TEST(FileNameOrder, TrimmedWithoutCaseAndEitherDelimiter) {
  struct TCase {
    const char* Left;
    const char* Right;
    int Order;
  };
  // The expected values are exact, not just signs. "a.dat" comes before "a.dat.bak" because a
  // prefix sorts first, and "abc.dat" before the soft-hyphen name because c is a lower byte than
  // \xAD.
  const TCase cases[] = {
      {" a.dat", "A.DAT ", 0},
      {"\ta.dat\r\n", "a.dat", 0},
      {"dir\\a.dat", "DIR/A.dat", 0},
      {"a.dat", "b.dat", -1},
      {"b.dat", "a.dat", 1},
      {"", "", 0},
      {"a.dat", "a.dat.bak", -1},
      // The Windows-1252 case tables (\xE6 and \xC6 are one letter in two
      // cases), and no character passed over as a collation would.
      {"\xE6.dat", "\xC6.DAT", 0},
      {"abc.dat",
       "ab\xAD"
       "c.dat",
       -1},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(CompareFileName(c.Left, c.Right), c.Order) << c.Left << " | " << c.Right;
}

TEST_F(FileRegistryDiskTest, MemoryNamesAreListedByMask) {
  for (const char* name : {"Memory\\cust.dat", "Memory\\cust.idx", "Memory\\Orders.DAT", "x.dat"}) {
    TMORVATFile* file = nullptr;
    const std::int32_t handle = Engine().CreateFile(name, true, file, false, false);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(Engine().CloseFile(file, true, handle), 0);
  }
  rtl::TStringList list;
  // An entry left from before must be gone after the call, which shows that GetFileNames replaces
  // the list's content.
  list.Add("stale");
  Engine().GetFileNames(true, "memory\\*.dat", false, false, list);
  // With both flags false the names lose prefix and extension. The order ignores case: by plain
  // byte values the capital O of "Orders" would come before "cust".
  EXPECT_EQ(mtest::ListStrings(list), (std::vector<std::string>{"cust", "Orders"}));
  Engine().GetFileNames(true, "Memory\\c*", true, true, list);
  EXPECT_EQ(mtest::ListStrings(list),
            (std::vector<std::string>{"Memory\\cust.dat", "Memory\\cust.idx"}));
  // Either delimiter in the mask matches either in the names, as the
  // registry itself compares them.
  Engine().GetFileNames(true, "Memory/*.DAT", true, true, list);
  EXPECT_EQ(mtest::ListStrings(list),
            (std::vector<std::string>{"Memory\\cust.dat", "Memory\\Orders.DAT"}));

  FTemp.WriteFile("one.dat", "");
  // With the same flags that keep the prefix of memory names, a disk name is listed without its
  // folder.
  Engine().GetFileNames(false, Dir() + "/*.dat", true, true, list);
  EXPECT_EQ(mtest::ListStrings(list), (std::vector<std::string>{"one.dat"}));
}

// ---------------------------------------------------------------------------
// Temporary names

TEST(TempFileNames, TheThreadsDigits) {
  struct TCase {
    std::uint32_t ThreadID;
    const char* Digits;
  };
  // 0xFFFFFFFF is -1 as a signed number, giving "1". 0x80000000 is -2147483648, whose absolute
  // value does not fit in a signed 32-bit number; its first five digits are 21474.
  const TCase cases[] = {
      {1234567, "12345"}, {123, "123"}, {0, "0"}, {0xFFFFFFFFu, "1"}, {0x80000000u, "21474"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TempFileNamePrefix(c.ThreadID), c.Digits);
}

TEST(TempFileNames, TheCounterIsBounded) {
  std::vector<std::string> tried;
  // Refusing every name makes the search run to its end, and the record shows the exact names and
  // their order: a count of 3 tries 0, 1 and 2.
  const auto refuse = [&](const std::string& Name) {
    tried.push_back(Name);
    return false;
  };
  EXPECT_EQ(FindTempFileName("dir/12345", ".tmp", 3, refuse), "");
  EXPECT_EQ(tried,
            (std::vector<std::string>{"dir/123450.tmp", "dir/123451.tmp", "dir/123452.tmp"}));
  // "p0.x" is refused and "p1.x" accepted, so the result is the first accepted name and not the
  // first one tried.
  EXPECT_EQ(FindTempFileName("p", ".x", 3, [](const std::string& Name) { return Name == "p1.x"; }),
            "p1.x");
}

using TempFileNameTest = mtest::EngineTest;

TEST_F(TempFileNameTest, NamesAreFormedAndClaimedOnDisk) {
  // The prefix depends on the calling thread, so it is worked out on the thread that makes the
  // calls below.
  const std::string digits = TempFileNamePrefix(CurrentThreadID());
  const std::string first = Engine().GetTempFileName(Dir(), ".tmp", false, false);
  EXPECT_EQ(first, Dir() + "/" + digits + "0.tmp");
  // Claimed at once: the next call passes over it.
  EXPECT_TRUE(PhysicalFileExists(first));
  // A delimiter already at the end of the folder is not doubled, and the counter has moved to 1
  // because 0 is claimed.
  EXPECT_EQ(Engine().GetTempFileName(Dir() + "/", ".tmp", false, false),
            Dir() + "/" + digits + "1.tmp");
  // The caller's create reuses the claimed file.
  TMORVATFile* file = nullptr;
  // Created as temporary, so the close below also removes the claimed file from disk.
  const std::int32_t handle = Engine().CreateFile(first, false, file, true, false);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Engine().CloseFile(file, false, handle), 0);
  EXPECT_FALSE(PhysicalFileExists(first));
  // No private claim files stay behind.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(Dir()))
    left.push_back(entry.path().filename().string());
  // Only the second claimed name remains, the first having gone with its temporary file.
  EXPECT_EQ(left, (std::vector<std::string>{digits + "1.tmp"}));
}

TEST_F(TempFileNameTest, AClaimFailsOnATakenNameWhateverItsCase) {
  const std::string name = File("Claimed.TMP");
  EXPECT_TRUE(ClaimPhysicalFileName(name));
  EXPECT_EQ(mtest::TempDir::ReadFile(name), "");
  EXPECT_FALSE(ClaimPhysicalFileName(name));
  EXPECT_FALSE(ClaimPhysicalFileName(File("claimed.tmp")));
  // Counts whatever is in the folder, so a private file left by either refused claim would raise
  // the number above 1.
  std::int32_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Dir()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(TempFileNameTest, MemoryNamesPassOverRegisteredOnes) {
  const std::string digits = TempFileNamePrefix(CurrentThreadID());
  // Blanks around the folder are trimmed, and its closing backslash is kept as the delimiter
  // without a second one.
  EXPECT_EQ(Engine().GetTempFileName(" Memory\\ ", ".dat", true, false),
            "Memory\\" + digits + "0.dat");
  // An empty folder adds no delimiter, so the name begins with the digits.
  EXPECT_EQ(Engine().GetTempFileName("", ".dat", true, false), digits + "0.dat");
  TMORVATFile* file = nullptr;
  const std::int32_t handle =
      Engine().CreateFile("memory/" + digits + "0.DAT", true, file, false, false);
  ASSERT_GT(handle, 0);
  // The file was registered with "/" and an upper-case extension and still blocks counter 0. A
  // folder given without a delimiter gets "/".
  EXPECT_EQ(Engine().GetTempFileName("Memory", ".dat", true, false), "Memory/" + digits + "1.dat");
  EXPECT_EQ(Engine().CloseFile(file, true, handle), 0);
}

}  // namespace
}  // namespace morvat
