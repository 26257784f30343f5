#include "engine/base/locale_compare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "testing/string_lists.h"

namespace morvat {
namespace {

// Windows-1252 letters used below.
#define AE_L "\xe6"  // æ
#define AE_U "\xc6"  // Æ
#define OE_L "\xf8"  // ø
#define OE_U "\xd8"  // Ø
#define AA_L "\xe5"  // å
#define AA_U "\xc5"  // Å
#define E_ACUTE "\xe9"

constexpr std::uint32_t Danish = 1030;
constexpr std::uint32_t EnglishUS = 1033;
constexpr std::uint32_t Turkish = 1055;

// A heap copy of exactly the string and its terminator, so that the address
// sanitizer reports any read beyond the terminator.
std::unique_ptr<char[]> Exact(const char* text) {
  std::size_t size = std::strlen(text) + 1;
  auto copy = std::make_unique<char[]>(size);
  std::memcpy(copy.get(), text, size);
  return copy;
}

struct TCompareCase {
  std::uint32_t Locale;
  const char* Left;
  const char* Right;
  bool CaseInsensitive;
  int Partial;
  int Expected;
};

TEST(LocaleCompare, CompareStrLocaleTable) {
  const TCompareCase cases[] = {
      // Locale 0: unsigned bytes.
      {0, "abc", "ABD", true, 0, -1},
      {0, "abc", "ABC", false, 0, 1},
      {0, "abc", "ABC", true, 0, 0},
      {0, "B", "a", false, 0, -1},  // upper case before lower case
      {0, "B", "a", true, 0, 1},
      {0, "abcdef", "abcxyz", false, 3, 0},
      {0, "abcdef", "abcxyz", false, 4, -1},
      {0, "ab", "ab", false, 5, 0},
      {0, "ab", "abc", false, 5, -1},  // the shorter sorts first, nothing read past it
      {0, "abc", "ab", false, 5, 1},
      {0, "ab", "ABC", true, 5, -1},
      {0, "ABC", "ab", true, 5, 1},
      {0, "", "", false, 0, 0},
      {0, "", "a", false, 0, -1},
      {0, AE_L, "z", false, 0, 1},  // bytes above 127 are unsigned
      {0, AE_L OE_L AA_L, AE_U OE_U AA_U, true, 0, 0},
      // Danish: Æ, Ø, Å come after Z, in that order.
      {Danish, AE_U "ble", "Zebra", false, 0, 1},
      {Danish, OE_U "l", "Zoo", false, 0, 1},
      {Danish, AA_U "l", "Zoo", false, 0, 1},
      {Danish, AE_U, OE_U, false, 0, -1},
      {Danish, OE_U, AA_U, false, 0, -1},
      {Danish, AE_L "ble", AE_U "BLE", true, 0, 0},
      {Danish, AE_L "ble", AE_U "BLE", false, 0, 1},  // Danish puts upper case first
      // A linguistic locale: marks ignored, case counts unless ignored.
      {EnglishUS, E_ACUTE, "e", false, 0, 0},
      {EnglishUS, "r" E_ACUTE "sum" E_ACUTE, "resume", false, 0, 0},
      {EnglishUS, "e", "E", false, 0, -1},
      {EnglishUS, "E", "e", false, 0, 1},
      {EnglishUS, "e", "E", true, 0, 0},
      {EnglishUS, E_ACUTE, "E", true, 0, 0},
      {EnglishUS, "a", "B", false, 0, -1},
      {EnglishUS, "B", "a", false, 0, 1},
      {EnglishUS, "a-b", "ab", false, 0, -1},  // string sort: the hyphen counts
      {EnglishUS, "abcdef", "abcxyz", false, 3, 0},
      {EnglishUS, "abcdef", "abcxyz", false, 4, -1},
      {EnglishUS, "ab", "abc", false, 5, -1},
      {EnglishUS, "ab", "ab", true, 5, 0},
      {EnglishUS, "\x9a", "s", false, 0, 0},  // š is s with a mark
      // An ID ICU cannot map still compares linguistically (root order).
      {0x9999, "a", "B", false, 0, -1},
  };
  for (const TCompareCase& c : cases) {
    auto left = Exact(c.Left);
    auto right = Exact(c.Right);
    EXPECT_EQ(CompareStrLocale(c.Locale, left.get(), right.get(), c.CaseInsensitive, c.Partial),
              c.Expected)
        << c.Locale << " '" << c.Left << "' '" << c.Right << "' ci=" << c.CaseInsensitive
        << " partial=" << c.Partial;
  }
}

// Texts longer than the comparison's short-text paths (16 bytes for byte
// order, 256 characters kept on the stack for the linguistic order), with the
// difference or the end at every place around those bounds.
TEST(LocaleCompare, LongTexts) {
  const std::string base = "Hansen & S\xf8nner Byggefirma \x9a\x8a afdeling Nord ";
  for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 255u, 256u, 257u, 600u}) {
    std::string text;
    while (text.size() < length)
      text += base;
    text.resize(length);
    std::string upper = text;
    UpperCaseLocale(0, upper.data());
    auto lower = Exact(text.c_str());
    auto upperCopy = Exact(upper.c_str());
    auto shorter = Exact(text.substr(0, length - 1).c_str());
    EXPECT_EQ(CompareStrLocale(0, lower.get(), upperCopy.get(), true, 0), 0) << length;
    EXPECT_EQ(CompareStrLocale(0, shorter.get(), upperCopy.get(), true, 0), -1) << length;
    EXPECT_EQ(CompareStrLocale(0, upperCopy.get(), shorter.get(), true, 0), 1) << length;
    EXPECT_EQ(CompareStrLocale(0, shorter.get(), lower.get(), true, static_cast<int>(length) + 9),
              -1)
        << length;
    EXPECT_EQ(CompareStrLocale(0, shorter.get(), lower.get(), true, static_cast<int>(length) - 1),
              0)
        << length;
    EXPECT_EQ(CompareStrLocale(EnglishUS, lower.get(), upperCopy.get(), true, 0), 0) << length;
    EXPECT_EQ(CompareStrLocale(EnglishUS, shorter.get(), lower.get(), false, 0), -1) << length;
    EXPECT_EQ(
        CompareStrLocale(EnglishUS, shorter.get(), lower.get(), false, static_cast<int>(length)),
        -1)
        << length;
    EXPECT_EQ(CompareStrLocale(EnglishUS, shorter.get(), lower.get(), false,
                               static_cast<int>(length) - 1),
              0)
        << length;

    // One byte changed near the end: a case change, then a real difference.
    for (std::size_t at : {length - 1, length / 2}) {
      std::string changed = text;
      changed[at] = 'Q';
      std::string changedLower = text;
      changedLower[at] = 'q';
      auto q = Exact(changed.c_str());
      auto ql = Exact(changedLower.c_str());
      EXPECT_EQ(CompareStrLocale(0, q.get(), ql.get(), true, 0), 0) << length << " " << at;
      EXPECT_EQ(CompareStrLocale(0, q.get(), ql.get(), false, 0), -1) << length << " " << at;
      EXPECT_EQ(CompareStrLocale(EnglishUS, q.get(), ql.get(), false, 0), 1) << length << " " << at;
      // A real difference decides as the two characters alone do.
      const char original[2] = {text[at], '\0'};
      EXPECT_EQ(CompareStrLocale(EnglishUS, q.get(), lower.get(), true, 0),
                CompareStrLocale(EnglishUS, "q", original, true, 0))
          << length << " " << at;
    }
  }
  // Windows-1252 characters of 0x80-0x9F far into a text widen like near its start.
  const std::string padding(40, 'x');
  EXPECT_EQ(
      CompareStrLocale(EnglishUS, (padding + "\x9a").c_str(), (padding + "s").c_str(), false, 0),
      0);
  EXPECT_EQ(
      CompareStrLocale(EnglishUS, (padding + "\x80").c_str(), (padding + "s").c_str(), false, 0),
      -1);  // the euro sign is a currency symbol, before letters
}

// Byte order ignoring case as plainly as it can be put: both texts cut to the
// limit, upper-cased through the table, compared as unsigned bytes.
int PlainCompareNoCase(const std::string& left, const std::string& right, std::size_t limit) {
  std::string a = limit == 0 ? left : left.substr(0, limit);
  std::string b = limit == 0 ? right : right.substr(0, limit);
  UpperCaseLocale(0, a.data());
  UpperCaseLocale(0, b.data());
  const int result = std::strcmp(a.c_str(), b.c_str());
  return (result > 0) - (result < 0);
}

// Byte order ignoring case, with one pair of characters placed around the
// places where the comparison changes how it reads (the first 16 bytes one
// by one, the rest in pieces of 16, 8 and 4 bytes and one by one): pairs that
// differ only in case (also those of 0x80-0x9F), the neighbours of the case
// ranges, and signs without case. The right text is upper-cased, and cut
// after the pair as well.
TEST(LocaleCompare, ByteOrderIgnoringCaseAtEveryPlace) {
  const char interesting[] = {'a',    'z',    'A',    '`',    '{',    '\x9a', '\x8a',
                              '\xff', '\x9f', '\xe0', '\xfe', '\xde', '\xf7', '\xd7'};
  const std::string base = "Kommunernes Landsforening, \xd8konomiafdelingen i Vejle";
  std::vector<std::size_t> lengths;
  for (std::size_t length = 15; length <= 33; ++length)
    lengths.push_back(length);
  for (std::size_t length : {47u, 48u, 49u, 52u})
    lengths.push_back(length);
  int checked = 0;
  for (std::size_t length : lengths) {
    ASSERT_LE(length, base.size());
    const std::string text = base.substr(0, length);
    std::string upper = text;
    UpperCaseLocale(0, upper.data());
    for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                           length - 9, length - 8, length - 5, length - 4, length - 1}) {
      if (at >= length) continue;
      for (char x : interesting) {
        for (char y : interesting) {
          std::string left = text;
          std::string right = upper;
          left[at] = x;
          right[at] = y;
          for (bool cut : {false, true}) {
            const std::string r = cut ? right.substr(0, at + 1) : right;
            auto lc = Exact(left.c_str());
            auto rc = Exact(r.c_str());
            for (std::size_t limit : {std::size_t{0}, at, at + 1, length + 4}) {
              ASSERT_EQ(CompareStrLocale(0, lc.get(), rc.get(), true, static_cast<int>(limit)),
                        PlainCompareNoCase(left, r, limit))
                  << "length " << length << " at " << at << " limit " << limit << " '" << left
                  << "' '" << r << "'";
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 200000);
}

TEST(LocaleCompare, ResultsAreExactlyMinusOneZeroOrOne) {
  const char* words[] = {"", "a", "B", "zzzz", "Zebra", AE_U "ble", "a-b", "\x01", "\xff"};
  for (std::uint32_t locale : {0u, Danish, EnglishUS})
    for (bool ci : {false, true})
      for (const char* l : words)
        for (const char* r : words) {
          int v = CompareStrLocale(locale, l, r, ci, 0);
          EXPECT_TRUE(v == -1 || v == 0 || v == 1) << v;
          EXPECT_EQ(v, -CompareStrLocale(locale, r, l, ci, 0)) << locale << l << r;
        }
  EXPECT_EQ(CompareStrLocale(0, nullptr, "", false, 0), 0);
  EXPECT_EQ(CompareStrLocale(EnglishUS, "a", nullptr, false, 0), 1);
}

TEST(LocaleCompare, CompareCharLocale) {
  struct TCase {
    std::uint32_t Locale;
    char Left;
    char Right;
    int Expected;
  };
  const TCase cases[] = {
      {0, 'B', 'a', -1},           {0, 'a', 'B', 1},          {0, 'a', 'a', 0},
      {0, '\xe6', 'z', 1},         {EnglishUS, 'a', 'B', -1}, {EnglishUS, 'B', 'a', 1},
      {EnglishUS, 'e', '\xe9', 0}, {EnglishUS, 'e', 'E', -1}, {Danish, '\xc5', 'Z', 1},
      {Danish, 'Z', '\xc6', -1},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(CompareCharLocale(c.Locale, c.Left, c.Right), c.Expected)
        << c.Locale << " " << c.Left << " " << c.Right;
}

// Sets the locale variables of the environment for one test and restores them.
class UserLocaleTest : public ::testing::Test {
 protected:
  static constexpr const char* LocaleVariables[] = {"LC_ALL", "LC_COLLATE", "LANG"};

  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const char* value = std::getenv(LocaleVariables[i]);
      if (value != nullptr) FSaved[i] = value;
      unsetenv(LocaleVariables[i]);
    }
    ResetUserLocale();
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      if (FSaved[i])
        setenv(LocaleVariables[i], FSaved[i]->c_str(), 1);
      else
        unsetenv(LocaleVariables[i]);
    }
    ResetUserLocale();
  }
  // The variable set (or removed, without a value), and the locale read
  // again, as a program started with it would.
  static void SetVariable(const char* Name, const char* Value) {
    if (Value != nullptr)
      setenv(Name, Value, 1);
    else
      unsetenv(Name);
    ResetUserLocale();
  }

 private:
  std::optional<std::string> FSaved[3];
};

TEST_F(UserLocaleTest, CompareTextNoCaseFollowsTheEnvironment) {
  // Root collation: Å is an A with a mark, before Z; case ignored; marks count.
  EXPECT_EQ(CompareTextNoCase(AA_U "se", "Zebra"), -1);
  EXPECT_EQ(CompareTextNoCase("abc", "ABD"), -1);
  EXPECT_EQ(CompareTextNoCase("Memory", "MEMORY"), 0);
  EXPECT_NE(CompareTextNoCase("e", E_ACUTE), 0);
  EXPECT_EQ(CompareTextNoCase("", ""), 0);

  SetVariable("LANG", "da_DK.UTF-8");
  EXPECT_EQ(CompareTextNoCase(AA_U "se", "Zebra"), 1);
  EXPECT_EQ(CompareTextNoCase(AE_L "ble", AE_U "BLE"), 0);

  SetVariable("LC_ALL", "C");  // LC_ALL wins over LANG
  EXPECT_EQ(CompareTextNoCase(AA_U "se", "Zebra"), -1);
  SetVariable("LC_ALL", nullptr);
  SetVariable("LC_COLLATE", "POSIX");  // and LC_COLLATE too
  EXPECT_EQ(CompareTextNoCase(AA_U "se", "Zebra"), -1);
}

// The locale is read once: a change of the environment alone leaves the
// comparisons as they were until the locale is read again, in every thread.
TEST_F(UserLocaleTest, TheLocaleIsReadOnceUntilReset) {
  SetVariable("LANG", "da_DK.UTF-8");
  EXPECT_EQ(CompareTextNoCase(AA_U "se", "Zebra"), 1);
  setenv("LANG", "C", 1);
  EXPECT_EQ(CompareTextNoCase(AA_U "se", "Zebra"), 1);
  EXPECT_EQ(CompareTextUserLocale(AA_U "se", "Zebra", false), 1);
  int elsewhere = 0;
  std::thread([&] { elsewhere = CompareTextNoCase(AA_U "se", "Zebra"); }).join();
  EXPECT_EQ(elsewhere, 1);

  ResetUserLocale();
  EXPECT_EQ(CompareTextNoCase(AA_U "se", "Zebra"), -1);
  EXPECT_EQ(CompareTextUserLocale(AA_U "se", "Zebra", false), -1);
  std::thread([&] { elsewhere = CompareTextNoCase(AA_U "se", "Zebra"); }).join();
  EXPECT_EQ(elsewhere, -1);
}

// The test of names gives what the collator gives, in the root collation
// (where printable ASCII is compared without it) and in tailored ones, whose
// contractions and expansions can make different ASCII texts equal.
TEST_F(UserLocaleTest, SameTextNoCaseIsTheCollatorsEquality) {
  std::vector<std::string> texts = {"",
                                    "ccs",
                                    "cscs",
                                    "CsCs",
                                    "aa",
                                    "AA",
                                    AA_U,
                                    "Aa",
                                    "Id",
                                    "ID",
                                    "id_",
                                    "id-",
                                    "Strasse",
                                    "Stra\xDF"
                                    "e",
                                    "a b",
                                    "ab",
                                    "a\x01"
                                    "b",
                                    "RecordID",
                                    "recordid",
                                    "Record ID",
                                    "v",
                                    "w",
                                    "e",
                                    E_ACUTE,
                                    "~"};
  for (char c = 0x20; c <= 0x7E; ++c)
    texts.emplace_back(1, c);
  for (const char* locale : {static_cast<const char*>(nullptr), "en_US.UTF-8", "da_DK.UTF-8",
                             "hu_HU.UTF-8", "fi_FI.UTF-8"}) {
    SCOPED_TRACE(locale != nullptr ? locale : "unset");
    SetVariable("LANG", locale);
    for (const std::string& left : texts)
      for (const std::string& right : texts)
        ASSERT_EQ(SameTextNoCase(left, right), CompareTextNoCase(left, right) == 0)
            << "'" << left << "' and '" << right << "'";
  }
  SetVariable("LANG", nullptr);
  EXPECT_TRUE(SameTextNoCase("RecordID", "recordid"));
  EXPECT_FALSE(SameTextNoCase("id_", "id-"));
  SetVariable("LANG", "hu_HU.UTF-8");
  EXPECT_TRUE(SameTextNoCase("ccs", "cscs"));
}

TEST_F(UserLocaleTest, CompareTextUserLocaleWithCase) {
  EXPECT_EQ(CompareTextUserLocale("a", "A", false), -1);
  EXPECT_EQ(CompareTextUserLocale("a", "A", true), 0);
  EXPECT_EQ(CompareTextUserLocale("a", "B", false), -1);
  EXPECT_EQ(CompareTextUserLocale(std::string_view("a\0b", 3), "a", false), 1);
}

TEST(LocaleCompare, CaseMappingOfWindows1252Pairs) {
  struct TPair {
    const char* Lower;
    const char* Upper;
  };
  const TPair pairs[] = {
      {AE_L, AE_U},           {OE_L, OE_U}, {AA_L, AA_U}, {"\x9a", "\x8a"},  // š Š
      {"\x9c", "\x8c"},                                                      // œ Œ
      {"\x9e", "\x8e"},                                                      // ž Ž
      {"\xff", "\x9f"},                                                      // ÿ Ÿ
      {"\xe9", "\xc9"},                                                      // é É
      {"abc xyz", "ABC XYZ"},
  };
  for (std::uint32_t locale : {0u, Danish, EnglishUS}) {
    for (const TPair& p : pairs) {
      std::string text = p.Lower;
      UpperCaseLocale(locale, text.data());
      EXPECT_EQ(text, p.Upper) << locale << " " << p.Lower;
      LowerCaseLocale(locale, text.data());
      EXPECT_EQ(text, p.Lower) << locale << " " << p.Upper;
    }
    // ß and µ have no single-byte partner; signs and digits have no case.
    std::string unchanged = "\xdf\xb5 \xd7\xf7 09 \x80";
    std::string text = unchanged;
    UpperCaseLocale(locale, text.data());
    EXPECT_EQ(text, unchanged) << locale;
    LowerCaseLocale(locale, text.data());
    EXPECT_EQ(text, unchanged) << locale;
  }
  // Turkish dotted and dotless i have no single-byte form: the plain table.
  std::string turkish = "i";
  UpperCaseLocale(Turkish, turkish.data());
  EXPECT_EQ(turkish, "I");
  LowerCaseLocale(Turkish, turkish.data());
  EXPECT_EQ(turkish, "i");
  UpperCaseLocale(0, nullptr);  // ignored
}

TEST(LocaleCompare, CollatorsAreSafeAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        if (CompareStrLocale(Danish, AA_U "l", "Zoo", false, 0) != 1) ++failures[t];
        if (CompareStrLocale(EnglishUS, AA_U "l", "Zoo", false, 0) != -1) ++failures[t];
        if (CompareStrLocale(EnglishUS, "e", "E", (i & 1) != 0, 0) != ((i & 1) ? 0 : -1))
          ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
}

// ---------------------------------------------------------------------------

using mtest::ListItems;
using mtest::ListStrings;

TEST(LocaleStringList, NewListIsSortedIgnoresDuplicatesIgnoringCase) {
  TMORVATLocaleStringList list;
  EXPECT_TRUE(list.Sorted());
  EXPECT_EQ(list.Duplicates(), rtl::dupIgnore);
  EXPECT_EQ(list.LocaleID(), 0u);
  for (const char* s : {"the", "AND", "is", "THE", "a"})
    list.Add(s);
  EXPECT_EQ(ListStrings(list), (std::vector<std::string>{"a", "AND", "is", "the"}));
  int index = -1;
  EXPECT_TRUE(list.Find("The", index));
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(list.Find("it", index));
  EXPECT_EQ(index, 3);  // where it would go
  EXPECT_EQ(list.IndexOf("IS"), 2);
  EXPECT_EQ(list.IndexOf("was"), -1);
  EXPECT_THROW(list.Insert(0, "x"), rtl::Exception);
  EXPECT_THROW(list.Strings(4), rtl::Exception);

  list.SetDuplicates(rtl::dupError);
  EXPECT_THROW(list.Add("AND"), rtl::Exception);
  list.SetDuplicates(rtl::dupAccept);
  list.Add("AND");
  EXPECT_EQ(list.Count(), 5);
}

TEST(LocaleStringList, LocaleOrdersTheList) {
  TMORVATLocaleStringList list;
  int object = 0;
  for (const char* s : {AA_L "l", "zoo", AE_L "ble", "abe"})
    list.AddObject(s, ++object);
  // Byte order puts å (E5) before æ (E6); Danish puts æ first. Each item
  // keeps its object.
  using TItems = std::vector<std::pair<std::string, std::intptr_t>>;
  EXPECT_EQ(ListItems(list), (TItems{{"abe", 4}, {"zoo", 2}, {AA_L "l", 1}, {AE_L "ble", 3}}));
  list.SetLocaleID(Danish);
  EXPECT_EQ(ListItems(list), (TItems{{"abe", 4}, {"zoo", 2}, {AE_L "ble", 3}, {AA_L "l", 1}}));
  int index = -1;
  EXPECT_TRUE(list.Find(AE_U "BLE", index));
  EXPECT_EQ(index, 2);
}

TEST(LocaleStringList, UnsortedListIsSearchedUnderItsLocale) {
  TMORVATLocaleStringList list;
  list.SetSorted(false);
  for (const char* s : {"zoo", "caf" E_ACUTE})
    list.Add(s);
  // Byte order tells e from é; the linguistic comparison ignores the accent.
  EXPECT_EQ(list.IndexOf("CAFE"), -1);
  EXPECT_EQ(list.IndexOf("CAF" E_ACUTE), 1);
  list.SetLocaleID(Danish);
  EXPECT_EQ(ListStrings(list), (std::vector<std::string>{"zoo", "caf" E_ACUTE}));
  EXPECT_EQ(list.IndexOf("CAFE"), 1);
}

TEST(LocaleStringList, FindPartialNeverAnswersBelowItsStart) {
  TMORVATLocaleStringList list;
  for (const char* s : {"ABLE", "ACT", "BAKE", "BALL", "BAND", "CAT", "COW", "DOG"})
    list.Add(s);
  int index = 0;
  EXPECT_TRUE(list.FindPartial("bat", index, 2));
  EXPECT_GE(index, 2);
  EXPECT_LE(index, 4);
  EXPECT_EQ(list[index].substr(0, 2), "BA");

  index = 5;
  EXPECT_FALSE(list.FindPartial("ba", index, 2));
  EXPECT_EQ(index, 5);
  index = 5;
  EXPECT_TRUE(list.FindPartial("cobra", index, 2));
  EXPECT_EQ(index, 6);
  index = 20;  // beyond the end: nothing to search
  EXPECT_FALSE(list.FindPartial("dog", index, 3));
  EXPECT_EQ(index, 20);
}

TEST(LocaleStringList, FindUsingPartialsMatchesStarEntries) {
  TMORVATLocaleStringList list;
  for (const char* s : {"AND", "THE*", "WAS"})
    list.Add(s);
  int index = -1;
  EXPECT_TRUE(list.FindUsingPartials("THEORY", index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(list.FindUsingPartials("the", index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(list.FindUsingPartials("was", index));
  EXPECT_FALSE(list.FindUsingPartials("TH", index));
  EXPECT_FALSE(list.Find("THEORY", index));
  EXPECT_FALSE(list.Find("THE", index));
}

TEST(LocaleStringList, DefaultStopWords) {
  ASSERT_EQ(DefaultTextIndexStopWords.size(), 22u);
  EXPECT_EQ(DefaultTextIndexStopWords.front(), "A");
  EXPECT_EQ(DefaultTextIndexStopWords[12], "THAT");
  EXPECT_EQ(DefaultTextIndexStopWords.back(), "WILL");
  TMORVATLocaleStringList list;
  for (std::string_view word : DefaultTextIndexStopWords)
    list.Add(std::string(word));
  EXPECT_EQ(list.Count(), 22);
  // Already in order: the list keeps the constant's order.
  for (int i = 0; i < 22; ++i)
    EXPECT_EQ(list[i], DefaultTextIndexStopWords[i]);
  int index = -1;
  EXPECT_TRUE(list.Find("which", index));
  EXPECT_EQ(index, 19);
}

}  // namespace
}  // namespace morvat
