/*
 * Checks the text, path and system helpers against literal results, mostly with tables of input
 * and expected value that a loop walks through. The loops use EXPECT, which records a failure and
 * goes on, and print the input so that the failing row can be told. ASSERT stands where later
 * lines would read through a bad pointer or past a short text. GUIDs and the clock differ from run
 * to run, so those tests check form, uniqueness and closeness instead. The buffer test is one
 * sequence in which each step starts from what the step before left.
 */
#include "engine/base/name_helpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

namespace morvat {
namespace {

// A row for functions that take one text; tests with more arguments declare their own TCase. Both
// members are C strings, so a text with a zero byte inside cannot be a row.
struct TNameCase {
  const char* Input;
  const char* Expected;
};

// Blanks and control characters go at both ends; bytes above 127 are text
// (a non-breaking space, 0xA0, and the letter ÿ, 0xFF, stay).
TEST(NameHelpers, TrimRemovesBlanksAndControlCharactersAtBothEnds) {
  // The \xA0 row fails if bytes are compared as signed char, and the \x7F row shows that only
  // codes up to 32 are removed, not every control character.
  const TNameCase cases[] = {
      {" \t\r\n name \x01\x1F ", "name"},
      {"\xA0name\xFF", "\xA0name\xFF"},
      {"a b", "a b"},
      {" \x7F ", "\x7F"},
      {"  ", ""},
      {"", ""},
  };
  for (const TNameCase& c : cases)
    EXPECT_EQ(Trim(c.Input), c.Expected) << c.Input;
}

TEST(NameHelpers, StripFileExtRemovesOnlyTheExtensionAfterTheLastDelimiter) {
  struct TCase {
    const char* Name;
    const char* Extension;
    const char* Expected;
  };
  // Where the only dot is in the folder "data.x", the name must come back whole with and without
  // an Extension. Several rows give the extension in another case than the name has it.
  const TCase cases[] = {
      {"C:\\data.x\\customer.dat", ".DAT", "C:\\data.x\\customer"},
      {"C:\\data.x\\customer", ".DAT", "C:\\data.x\\customer"},
      {"C:\\data.x\\customer", "", "C:\\data.x\\customer"},
      {"/srv/data.x/customer.dat", ".dat", "/srv/data.x/customer"},
      {"/srv/data.x/customer", "", "/srv/data.x/customer"},
      {"mixed\\dir.d/name.Dat", ".dAT", "mixed\\dir.d/name"},
      {"customer.dat", ".idx", "customer.dat"},  // another extension stays
      {"customer.dat", "", "customer"},          // no extension given: any goes
      {"archive.tar.gz", "", "archive.tar"},     // only the last one
      {"customer.", "", "customer"},
      {"", "", ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(StripFileExt(c.Name, c.Extension), c.Expected) << c.Name << " / " << c.Extension;
}

TEST(NameHelpers, ExtractFileNameAndPath) {
  struct TCase {
    const char* Path;
    const char* Folder;
    const char* Name;
  };
  // In each row Folder and Name joined give Path again, so no character is lost or doubled at the
  // cut.
  for (const TCase& c : {TCase{"C:\\db\\Kunder.dat", "C:\\db\\", "Kunder.dat"},
                         TCase{"/db/sub.d/", "/db/sub.d/", ""},
                         TCase{"Kunder.dat", "", "Kunder.dat"}, TCase{"/Kunder", "/", "Kunder"}}) {
    EXPECT_EQ(ExtractFilePath(c.Path), c.Folder) << c.Path;
    EXPECT_EQ(ExtractFileName(c.Path), c.Name) << c.Path;
  }
}

TEST(NameHelpers, ExtractFileNameNoExt) {
  EXPECT_EQ(ExtractFileNameNoExt("C:\\db\\Customer.DAT", ".dat"), "Customer");
  EXPECT_EQ(ExtractFileNameNoExt("/db/sub.d/Customer.dat", ""), "Customer");
  // The dot of "sub.d" has no effect, since the folder is cut off before an extension is looked
  // for.
  EXPECT_EQ(ExtractFileNameNoExt("/db/sub.d/Customer", ".dat"), "Customer");
  EXPECT_EQ(ExtractFileNameNoExt("Customer.idx", ".dat"), "Customer.idx");
}

TEST(NameHelpers, ChangeOrAddFileExt) {
  EXPECT_EQ(ChangeOrAddFileExt("data.tmp", ".tmp", ".dat"), "data.dat");
  // The blanks must go before the extension is compared, or it would be ".TMP " with a blank. The
  // rest of the name keeps its case.
  EXPECT_EQ(ChangeOrAddFileExt("  DATA.TMP ", ".tmp", ".dat"), "DATA.dat");
  EXPECT_EQ(ChangeOrAddFileExt("data.txt", ".tmp", ".dat"), "data.txt.dat");
  // Here ".tmp" belongs to the folder, so the new extension is appended and replaces nothing.
  EXPECT_EQ(ChangeOrAddFileExt("dir.tmp/data", ".tmp", ".dat"), "dir.tmp/data.dat");
}

TEST(NameHelpers, PathDelimitersAcceptBothAndProduceSlash) {
  EXPECT_EQ(NormalizePathDelimiters("C:\\a\\b/c"), "C:/a/b/c");

  // A name that already ends with "\" is left alone and gets no "/" in its place. An empty or
  // blank name must stay empty, as "/" would be the root folder.
  const TNameCase append[] = {{" /data ", "/data/"},
                              {"/data/", "/data/"},
                              {"C:\\data\\", "C:\\data\\"},
                              {"", ""},
                              {"   ", ""}};
  for (const TNameCase& c : append)
    EXPECT_EQ(AppendPathDelimiter(c.Input), c.Expected) << c.Input;

  // The first row is trimmed to "/a/b//" and then loses one of its two delimiters; the second
  // shows that the delimiter at the other end stays.
  const TNameCase dropOneTrailing[] = {{" /a/b// ", "/a/b/"}, {"\\a\\", "\\a"}, {"a", "a"}};
  for (const TNameCase& c : dropOneTrailing)
    EXPECT_EQ(DropTrailingPathDelimiter(c.Input), c.Expected) << c.Input;
  const TNameCase dropOneLeading[] = {{" //a/b ", "/a/b"}, {"\\a\\", "a\\"}, {"a", "a"}};
  for (const TNameCase& c : dropOneLeading)
    EXPECT_EQ(DropLeadingPathDelimiter(c.Input), c.Expected) << c.Input;
  // A run may mix both delimiters, and a name of delimiters alone ends up empty.
  const TNameCase dropAllTrailing[] = {{" /a/b/\\/ ", "/a/b"}, {"///", ""}};
  for (const TNameCase& c : dropAllTrailing)
    EXPECT_EQ(DropTrailingPathDelimiters(c.Input), c.Expected) << c.Input;
  const TNameCase dropAllLeading[] = {{" \\/a/b/ ", "a/b/"}, {"///", ""}};
  for (const TNameCase& c : dropAllLeading)
    EXPECT_EQ(DropLeadingPathDelimiters(c.Input), c.Expected) << c.Input;
  // The last row shows that this function does not trim: the outer blanks keep the delimiters from
  // being at the ends.
  const TNameCase strip[] = {{"\\/a/b\\/", "a/b"}, {"/", ""}, {" /a/ ", " /a/ "}};
  for (const TNameCase& c : strip)
    EXPECT_EQ(StripPathDelimiters(c.Input), c.Expected) << c.Input;
}

TEST(NameHelpers, NameIncludesPathAndMemoryDatabase) {
  // There is no slash in this name, so the colon alone has to make it a path.
  EXPECT_TRUE(NameIncludesPath("C:data"));
  EXPECT_TRUE(NameIncludesPath("dir\\db"));
  EXPECT_TRUE(NameIncludesPath("/srv/db"));
  EXPECT_FALSE(NameIncludesPath("Customers"));

  for (const char* name : {"Memory", "MEMORY", "\\memory\\", "/Memory/", "\\/memory//"})
    EXPECT_TRUE(IsMemoryDatabaseName(name)) << name;
  // These are near misses: an inner delimiter is not stripped, a leading blank is not trimmed, and
  // an accented letter is a different letter.
  for (const char* name : {"", "Memory2", "/mem/ory/", " Memory", "M\xe9mory"})
    EXPECT_FALSE(IsMemoryDatabaseName(name)) << name;
}

TEST(NameHelpers, QuoteSQLLiteral) {
  // The limit is tested from both sides: \x1f, code 31, is written as #31, while the blank, code
  // 32, stays inside the quotes.
  const TNameCase cases[] = {
      {"ab\r\ncd", "'ab'+#13+#10+'cd'"},
      {"\tx", "''+#9+'x'"},
      {"a\r", "'a'+#13"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"\x1f", "''+#31"},
      {" \xe6\xf8\xe5", "' \xe6\xf8\xe5'"},  // bytes from 128 up are ordinary characters
  };
  for (const TNameCase& c : cases)
    EXPECT_EQ(QuoteSQLLiteral(c.Input), c.Expected) << c.Input;
  // The length is given because a view made from the bare literal would end at the zero byte and
  // hold only "a".
  EXPECT_EQ(QuoteSQLLiteral(std::string_view("a\0b", 3)), "'a'+#0+'b'");
}

TEST(NameHelpers, RemoveLineBreaksAndUndoubleQuotes) {
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");

  struct TCase {
    char Quote;
    const char* Input;
    const char* Expected;
  };
  // The last two rows both give two quotes: three are a pair and a single one, four are two pairs.
  const TCase cases[] = {
      {'\'', "it''s", "it's"},
      {'\'', "say \"\"hi\"\"", "say \"\"hi\"\""},  // only the given quote
      {'"', "say \"\"hi\"\" it''s", "say \"hi\" it''s"},
      {'*', "say \"\"hi\"\" it''s", "say \"hi\" it's"},  // any other: both kinds
      {'\'', "'''", "''"},                               // pairs from the end: '' ' -> ' '
      {'\'', "''''", "''"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(UndoubleQuotes(c.Quote, c.Input), c.Expected) << c.Quote << " " << c.Input;
}

TEST(NameHelpers, CountersAndRounding) {
  EXPECT_EQ(NextIntWrapped(2147483647), 1);
  EXPECT_EQ(NextIntWrapped(0), 1);
  EXPECT_EQ(NextIntWrapped(41), 42);
  // The count wraps between the two values: 0x10 ticks up to zero and 0x10 after it make 0x20.
  EXPECT_EQ(TickDifference(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(RoundUpToMultiple(513, 512), 1024);
  EXPECT_EQ(RoundUpToMultiple(512, 512), 512);
  EXPECT_EQ(RoundUpToMultiple(0, 512), 0);
  // For a negative number the next multiple above lies towards zero, so -512 and not -1024.
  EXPECT_EQ(RoundUpToMultiple(-513, 512), -512);
  // A Step of 0 must return before the remainder is taken, which would divide by zero.
  EXPECT_EQ(RoundUpToMultiple(7, 0), 7);
}

TEST(NameHelpers, ResizeBufferZeroFillsGrowthAndShrinksOnlyWhenAsked) {
  unsigned char* buffer = nullptr;
  std::int32_t size = 0;
  // The typed pointer selects the template overload, which passes a void* copy on and stores the
  // result back in buffer.
  ResizeBuffer(8, buffer, size, false);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(buffer[i], 0);
  // A pattern other than zero lets the next step tell kept bytes from newly cleared ones.
  std::memset(buffer, 0xAB, 8);

  ResizeBuffer(32, buffer, size, false);
  EXPECT_EQ(size, 32);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(buffer[i], 0xAB) << i;
  for (int i = 8; i < 32; ++i)
    EXPECT_EQ(buffer[i], 0) << i;

  ResizeBuffer(4, buffer, size, false);  // kept as it is
  EXPECT_EQ(size, 32);
  ResizeBuffer(4, buffer, size, true);
  EXPECT_EQ(size, 4);
  // Offset 3 is the last byte that survives the cut to 4.
  EXPECT_EQ(buffer[3], 0xAB);

  // Size 0 frees the buffer although Shrink is false.
  ResizeBuffer(0, buffer, size, false);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0);
  ResizeBuffer(-1, buffer, size, false);  // nothing to free
  EXPECT_EQ(buffer, nullptr);

  // The block comes from malloc because FreeMemAndNil releases it with free.
  char* block = static_cast<char*>(std::malloc(16));
  FreeMemAndNil(block);
  EXPECT_EQ(block, nullptr);
  FreeMemAndNil(block);  // null is ignored
}

TEST(NameHelpers, NewGUIDStrIsBracedUpperHexAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string guid = NewGUIDStr();
    // Must stop the test on a wrong length, since the checks below index the text up to position
    // 36.
    ASSERT_EQ(guid.size(), 38u) << guid;
    EXPECT_EQ(guid.front(), '{');
    EXPECT_EQ(guid.back(), '}');
    // The brace is at 0 and eight digits fill 1 to 8, so the first hyphen is at 9; groups of four
    // digits put the others at 14, 19 and 24.
    for (std::size_t p : {9u, 14u, 19u, 24u})
      EXPECT_EQ(guid[p], '-') << guid;
    for (std::size_t p = 1; p < 37; ++p) {
      if (p == 9 || p == 14 || p == 19 || p == 24) continue;
      // isxdigit accepts both cases, so lower-case letters have to be ruled out separately.
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(guid[p])) && !std::islower(guid[p]))
          << guid;
    }
    // Position 15 is the first digit of the third group, the upper half of the byte that holds the
    // version.
    EXPECT_EQ(guid[15], '4') << guid;  // random GUIDs are version 4
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(NameHelpers, UTCNowCountsDaysFrom1899) {
  const double now = UTCNow();
  // The Unix time in seconds, turned into days and moved to the 1899 origin. It has no fraction of
  // a second and is read after UTCNow, so the two values can differ slightly and need a tolerance.
  const double expected = 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;
  EXPECT_NEAR(now, expected, 5.0 / 86400.0);  // within a few seconds of the wall clock
  EXPECT_GT(now, 45000.0);                    // after 2023
}

}  // namespace
}  // namespace morvat
