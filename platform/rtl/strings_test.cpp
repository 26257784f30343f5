/*
 * Checks the text functions and the string list by example: case folding and code page conversion,
 * splitting and joining of text, sorted lookup with each duplicate setting, and the counting of
 * change events. The list tests run as sequences on one list, so each expectation depends on the
 * steps before it.
 */
#include "platform/rtl/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"

namespace rtl {
namespace {

// Copies the strings out so that a whole list can be compared in one expectation, leaving objects
// aside.
std::vector<std::u16string> Items(const TStrings& List) {
  std::vector<std::u16string> items;
  for (int i = 0; i < List.Count(); ++i)
    items.push_back(List[i]);
  return items;
}

TEST(WideText, CaseFoldsLatinLettersOfTheCodePage) {
  EXPECT_TRUE(WideSameText(u"Kr\u00f8ller \u00e6\u00e5", u"KR\u00d8LLER \u00c6\u00c5"));
  EXPECT_TRUE(WideSameText(u"\u00ff\u0153", u"\u0178\u0152"));
  // The division and multiplication signs are no letters.
  EXPECT_FALSE(WideSameText(u"\u00f7", u"\u00d7"));
  // Decided at the third unit, C against D, once both sides are upper case.
  EXPECT_EQ(WideCompareText(u"abc", u"ABD"), -1);
  EXPECT_EQ(WideCompareText(u"ab", u"AB"), 0);
  EXPECT_EQ(WideCompareText(u"ab", u"a"), 1);
  // Plain code-unit order: B is 0x42 and a is 0x61.
  EXPECT_EQ(WideCompareStr(u"B", u"a"), -1);
  EXPECT_EQ(AnsiToWide("\x80\xE6"), u"\u20ac\u00e6");
  // The last character has no place in the code page and becomes the question mark.
  EXPECT_EQ(WideToAnsi(u"\u20ac\u00e6\u4e2d"), "\x80\xE6?");
}

TEST(WideStringList, TextSplitsAtEveryKindOfBreakAndJoinsWithTheLineBreak) {
  TWideStringList list;
  list.SetText(u"a\r\nb\nc\rd\r\n\r\ne");
  // The empty string comes from the second of two adjoining "\r\n" pairs after d.
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"a", u"b", u"c", u"d", u"", u"e"}));
  EXPECT_EQ(list.Text(), u"a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
  list.SetLineBreak(u"\n");
  list.SetText(u"x\r\n");
  EXPECT_EQ(Items(list), std::vector<std::u16string>{u"x"});
  EXPECT_EQ(list.Text(), u"x\n");
  list.SetText(u"");
  EXPECT_EQ(list.Count(), 0);
}

TEST(WideStringList, SortedListFindsWithoutCaseAndHandlesDuplicates) {
  TWideStringList list;
  list.SetSorted(true);
  EXPECT_EQ(list.Add(u"m\u00f8lle"), 0);
  EXPECT_EQ(list.Add(u"Alpha"), 0);
  EXPECT_EQ(list.Add(u"M\u00d8LLE"), 1);  // ignored: the index of the one held
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"Alpha", u"m\u00f8lle"}));
  int index = -1;
  EXPECT_TRUE(list.Find(u"ALPHA", index));
  EXPECT_EQ(index, 0);
  // Not found, so index becomes the insertion place, between the two strings held.
  EXPECT_FALSE(list.Find(u"b", index));
  EXPECT_EQ(index, 1);
  list.SetDuplicates(dupError);
  EXPECT_THROW(list.Add(u"alpha"), Exception);
  // Refused because the list is sorted, although "z" is no duplicate.
  EXPECT_THROW(list.Insert(0, u"z"), Exception);
  list.SetCaseSensitive(true);
  list.SetDuplicates(dupAccept);
  // With case counted "alpha" is a new string, and it follows "Alpha" because a (0x61) is above A
  // (0x41).
  list.Add(u"alpha");
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"Alpha", u"alpha", u"m\u00f8lle"}));
}

TEST(WideStringList, UpdateBracketAnnouncesOnceAndAssignCopiesObjects) {
  TWideStringList source;
  source.AddObject(u"one", 1);
  source.AddObject(u"two", 2);
  TWideStringList target;
  target.Add(u"old");
  int changing = 0;
  int changed = 0;
  target.OnChanging = [&](TWideStringList&) { ++changing; };
  target.OnChange = [&](TWideStringList&) { ++changed; };
  // One Clear and two additions run inside nested brackets, yet each event is counted once.
  target.Assign(source);
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Items(target), Items(source));
  EXPECT_EQ(target.Objects(1), 2);
  EXPECT_TRUE(target.Equals(source));
  // Outside a bracket a single deletion announces itself, which brings changed to 2.
  target.Delete(0);
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(target.IndexOf(u"TWO"), 0);
  EXPECT_THROW(target.Strings(1), Exception);
  EXPECT_THROW(target.Delete(-1), Exception);
  target.AddStrings(target);
  EXPECT_EQ(Items(target), (std::vector<std::u16string>{u"two", u"two"}));
}

}  // namespace
}  // namespace rtl
