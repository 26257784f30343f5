#include "engine/base/value_routines.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/os_file.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace morvat {
namespace {

// Integer routines: a larger-of-two and a smaller-of-two answer per case,
// with the unsigned and sign edges of each width.
TEST(ValueRoutinesTest, IntegerLargerAndSmaller) {
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::int64_t max, expectedMax, min, expectedMin;
  };
  const std::vector<Case> cases = {
      {"IntMax/Min", IntMax(i32min, i32max), i32max, IntMin(i32min, i32max), i32min},
      {"IntMax/Min equal", IntMax(-5, -5), -5, IntMin(-5, -5), -5},
      {"Int64 across sign", Int64Max(-1, 1), 1, Int64Min(-1, 1), -1},
      {"Int64 low half with its top bit", Int64Max(0x80000000LL, 0x7FFFFFFFLL), 0x80000000LL,
       Int64Min(0x80000000LL, 0x7FFFFFFFLL), 0x7FFFFFFFLL},
      {"Int64 extremes", Int64Max(i64max, i64min), i64max, Int64Min(i64max, i64min), i64min},
      {"Word is unsigned", WordMax(0xFFFF, 1), 0xFFFF, WordMin(0xFFFF, 1), 1},
      {"SmallInt is signed", SmallIntMax(-1, 1), 1, SmallIntMin(-1, 1), -1},
      {"SmallInt extremes", SmallIntMax(-32768, 32767), 32767, SmallIntMin(-32768, 32767), -32768},
      {"Byte is unsigned", ByteMax(255, 1), 255, ByteMin(255, 1), 1},
      {"Currency", CurrencyMax(-10000, 25000), 25000, CurrencyMin(-10000, 25000), -10000},
      {"Currency extremes", CurrencyMax(i64min, i64max), i64max, CurrencyMin(i64min, i64max),
       i64min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.max, c.expectedMax);
    EXPECT_EQ(c.min, c.expectedMin);
  }
}

// Doubles: which argument comes back matters for signed zeros and NaNs, so
// results are compared bit for bit.
TEST(ValueRoutinesTest, FloatTieAndNaNRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double otherNan = -std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double a, b;
    double expectedMax, expectedMin;
  };
  const std::vector<Case> cases = {
      {"ordered", 1.5, -2.0, 1.5, -2.0},
      {"ordered reversed", -2.0, 1.5, 1.5, -2.0},
      {"tie of zeros gives the first", -0.0, 0.0, -0.0, -0.0},
      {"tie of zeros reversed", 0.0, -0.0, 0.0, 0.0},
      {"NaN first gives the second", nan, 3.0, 3.0, 3.0},
      {"NaN second gives the second", 3.0, nan, nan, nan},
      {"two NaNs give the second", nan, otherNan, otherNan, otherNan},
      {"infinities", -INFINITY, INFINITY, INFINITY, -INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(FloatMax(c.a, c.b)),
              std::bit_cast<std::uint64_t>(c.expectedMax));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(FloatMin(c.a, c.b)),
              std::bit_cast<std::uint64_t>(c.expectedMin));
  }
}

TEST(ValueRoutinesTest, CompareBuffers) {
  const unsigned char low[] = {0x01, 0x7F, 0x00};
  const unsigned char high[] = {0x01, 0x80, 0x00};  // differs in the second byte, above 0x7F
  struct Case {
    const char* what;
    const void* left;
    const void* right;
    std::uint16_t count;
    bool descending;
    int expected;
  };
  const std::vector<Case> cases = {
      {"count 0", low, high, 0, false, 0},
      {"equal prefix", low, high, 1, false, 0},
      {"smaller left", low, high, 3, false, -1},
      {"greater left, bytes unsigned", high, low, 3, false, 1},
      {"smaller left descending", low, high, 3, true, 1},
      {"greater left descending", high, low, 3, true, -1},
      {"equal buffers", low, low, 3, true, 0},
      {"null left", nullptr, high, 3, false, 1},
      {"null left descending", nullptr, high, 3, true, 1},
      {"null left, count 0", nullptr, nullptr, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompareBuffers(c.left, c.right, c.count, c.descending), c.expected);
  }
  // The count is 16 bits wide: a difference at byte 65,534 is found.
  std::vector<unsigned char> a(65535, 'x'), b(65535, 'x');
  b[65534] = 'y';
  EXPECT_EQ(CompareBuffers(a.data(), b.data(), 65535, false), -1);
}

TEST(ValueRoutinesTest, ZeroBytesStopsAtLength) {
  unsigned char buffer[300];
  std::memset(buffer, 0xAA, sizeof buffer);
  ZeroBytes(buffer, 255);
  for (int i = 0; i < 255; ++i)
    ASSERT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[255], 0xAA);
}

TEST(ValueRoutinesTest, StepCharMovesOneByteInTheEngineCodePage) {
  // Windows-1252 has no lead bytes, so every byte is one character.
  const char text[] = "a\xE6\x81";
  for (bool multiByte : {false, true}) {
    EXPECT_EQ(StepChar(multiByte, text), text + 1);
    EXPECT_EQ(StepChar(multiByte, text + 1), text + 2);
    EXPECT_EQ(StepChar(multiByte, text + 2), text + 3);
  }
}

// Characters under a locale: bytewise for locale 0, linguistic otherwise. The
// multi-byte comparison looks at one character of each position only.
TEST(ValueRoutinesTest, CharacterComparisons) {
  struct Case {
    std::uint32_t locale;
    const char* left;
    const char* right;
    int expected;
  };
  const std::vector<Case> cases = {
      {0, "B", "a", -1},       {0, "a", "B", 1},       {0, "a", "a", 0},
      {0, "\xE6", "z", 1},     {0x0406, "a", "B", -1}, {0x0406, "B", "a", 1},
      {0x0406, "ab", "ac", 0}, {0, "ab", "ac", 0},     {0x0406, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right + " locale " + std::to_string(c.locale));
    EXPECT_EQ(CompareCharMBCS(c.locale, c.left, c.right), c.expected);
    EXPECT_EQ(LocaleCharCompare(c.locale, c.left[0], c.right[0]), c.expected);
  }
}

TEST(ValueRoutinesTest, LocaleIdentifiers) {
  // Danish (primary 0x06, sublanguage 1) and German phone-book order (sort 1).
  EXPECT_EQ(MakeLanguageID(0x06, 0x01), 0x0406u);
  EXPECT_EQ(MakeLocaleID(0x0406, 0), 0x0406u);
  EXPECT_EQ(MakeLocaleID(0x0407, 1), 0x10407u);
  EXPECT_EQ(MakeLocaleID(0xABCD0407, 1), 0x10407u);  // only the language's low 16 bits
  EXPECT_EQ(MakeLanguageID(0x1FF, 0xFF), 0x3FCFFu);  // low byte of primary, 18 bits
  EXPECT_EQ(PrimaryLanguageID(0x0814), 0x14u);
  EXPECT_EQ(SubLanguageID(0x0814), 0x02u);
  EXPECT_EQ(PrimaryLanguageID(0x10407), 0x07u);
  EXPECT_EQ(SubLanguageID(0x10407), 0x01u);

  struct Case {
    std::uint32_t id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0x0406, true},    // Danish
      {0x0409, true},    // US English
      {0x0414, true},    // Norwegian Bokmal
      {0x10407, true},   // German, phone-book order
      {0, false},        // byte order is no system locale
      {0x1406, false},   // Danish with a sublanguage that does not exist
      {0x12345, false},  // nothing
      {0xFFFF, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsValidLocaleID(c.id), c.valid) << std::hex << c.id;
}

// Sets or removes an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (FOld) {
      setenv(FName, FOld->c_str(), 1);
    } else {
      unsetenv(FName);
    }
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

TEST(ValueRoutinesTest, PathStringsAndTempFolder) {
  EXPECT_EQ(PathDelimiterStr(), "/");
  EXPECT_EQ(AltPathDelimiterStr(), "\\");
  EXPECT_EQ(DriveDelimiterStr(), ":");
  EXPECT_EQ(ExtSeparatorStr(), ".");

  struct Case {
    const char* tmpdir;
    const char* expected;
  };
  const std::string tooLong(PATH_MAX, 'x');
  const std::vector<Case> cases = {
      {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"", "/tmp/"},
      {nullptr, "/tmp/"},        {tooLong.c_str(), "/tmp/"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(GetTempPathStr(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

// Makes a folder the current directory while it lives.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::string& Folder) {
    if (getcwd(FOld, sizeof FOld) == nullptr || chdir(Folder.c_str()) != 0)
      ADD_FAILURE() << "cannot enter " << Folder;
  }
  ~ScopedCurrentDirectory() { EXPECT_EQ(chdir(FOld), 0); }

 private:
  char FOld[PATH_MAX] = {};
};

// The current and the temporary folder are engine text, as every other name:
// a folder named "æ" on disk (UTF-8 C3 A6) comes back as the one byte E6, and
// a file under it is found by that name. A folder whose name has no
// Windows-1252 form is refused: an empty answer, with EILSEQ as the thread's
// last operating-system error.
TEST(ValueRoutinesTest, CurrentAndTemporaryFoldersAreEngineText) {
  const mtest::TempDir temp;
  const std::string danish = temp.Path() + "/\xC3\xA6";   // æ
  const std::string foreign = temp.Path() + "/\xD0\xB6";  // Cyrillic zhe
  ASSERT_EQ(mkdir(danish.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  temp.WriteFile("\xC3\xA6/data.dat", "x");
  const std::string engineName = temp.Path() + "/\xE6";

  {
    const ScopedCurrentDirectory inside(danish);
    EXPECT_EQ(GetCurrentDirectoryStr(), engineName);
    EXPECT_TRUE(PhysicalFileExists(GetCurrentDirectoryStr() + "/data.dat"));
  }
  {
    const ScopedEnv env("TMPDIR", danish.c_str());
    EXPECT_EQ(GetTempPathStr(), engineName + "/");
    EXPECT_TRUE(PhysicalFileExists(GetTempPathStr() + "data.dat"));
  }
  {
    const ScopedCurrentDirectory inside(foreign);
    SetLastOSError(0);
    EXPECT_EQ(GetCurrentDirectoryStr(), "");
    EXPECT_EQ(GetLastOSError(), EILSEQ);
  }
  {
    const ScopedEnv env("TMPDIR", foreign.c_str());
    SetLastOSError(0);
    EXPECT_EQ(GetTempPathStr(), "");
    EXPECT_EQ(GetLastOSError(), EILSEQ);
  }
}

TEST(ValueRoutinesTest, MachineFacts) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(GetCurrentDirectoryStr(), cwd);

  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  const std::string name = GetComputerNameStr();
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name, std::string(host).substr(0, 15));
}

// Host names of every length up to the longest the system allows give their
// first 15 characters. Each runs in a child process with a host name of its
// own (a UTS namespace, which needs the right to make one).
TEST(ValueRoutinesTest, ComputerNameOfEveryLength) {
  constexpr int NoNamespace = 77;
  const std::string longest(HOST_NAME_MAX, 'h');
  struct Case {
    std::string host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a", "a"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"sixteen-chars-xy", "sixteen-chars-x"},
      {longest.substr(0, HOST_NAME_MAX - 1), std::string(15, 'h')},
      {longest, std::string(15, 'h')},
  };
  for (const Case& c : cases) {
    const int result = mtest::RunInChild([&] {
      if (unshare(CLONE_NEWUTS) != 0) return NoNamespace;
      if (sethostname(c.host.data(), c.host.size()) != 0) return NoNamespace;
      return GetComputerNameStr() == c.expected ? 0 : 1;
    });
    if (result == NoNamespace) GTEST_SKIP() << "no UTS namespace for this test";
    EXPECT_EQ(result, 0) << c.host.size() << " characters";
  }
}

}  // namespace
}  // namespace morvat
