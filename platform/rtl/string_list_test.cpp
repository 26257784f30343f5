/*
 * Checks the string list in its sorted and unsorted forms. A table drives AddObject through
 * combinations of order, duplicate handling and case, comparing both the returned indexes and the
 * final items. Further tests cover error messages, objects staying with their strings, stable
 * sorting, lookup, and a derived class that reverses the comparison. Most items carry distinct
 * objects, so that strings which compare equal can still be told apart.
 */
#include "platform/rtl/string_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "testing/string_lists.h"

namespace rtl {
namespace {

using mtest::ListItems;
using mtest::ListStrings;
using TItems = std::vector<std::pair<std::string, std::intptr_t>>;

// Windows-1252 small and capital ae, and small y with diaeresis (its capital
// is 0x9F).
#define AE_L "\xE6"
// Kept as separate literals because a hex escape takes in every hex digit that follows: written in
// one piece, "\xC6" followed by "B" would be read as a single, longer escape.
#define AE_U "\xC6"
#define Y_L "\xFF"
#define Y_U "\x9F"

// One list configuration with its input and outcome; Indexes has one entry for each item of Added.
struct TAddCase {
  const char* Name;
  bool Sorted;
  TDuplicates Duplicates;
  bool CaseSensitive;
  TItems Added;              // each added with AddObject in this order
  std::vector<int> Indexes;  // what each AddObject returned
  TItems Expected;           // the list afterwards
};

TEST(StringList, AddObjectPlacesItemsByConfiguration) {
  // The first row sets dupError on an unsorted list to show that the setting has no effect there.
  // In the code page row the order follows the upper-case bytes: "z" counts as 0x5A, the y as 0x9F
  // and the ae as 0xC6, so each new string lands at index 0.
  const TAddCase cases[] = {
      {"unsorted keeps the order and every duplicate",
       false,
       dupError,
       false,
       {{"b", 1}, {"a", 2}, {"B", 3}},
       {0, 1, 2},
       {{"b", 1}, {"a", 2}, {"B", 3}}},
      {"sorted ignores a duplicate and keeps the first object",
       true,
       dupIgnore,
       false,
       {{"b", 1}, {"a", 2}, {"B", 3}, {"c", 4}},
       {0, 0, 1, 2},
       {{"a", 2}, {"b", 1}, {"c", 4}}},
      {"sorted accepts a duplicate before the equal ones",
       true,
       dupAccept,
       false,
       {{"b", 1}, {"B", 2}, {"a", 3}},
       {0, 0, 0},
       {{"a", 3}, {"B", 2}, {"b", 1}}},
      {"without case the code page's accented letters pair",
       true,
       dupIgnore,
       false,
       {{AE_L "ble", 1}, {AE_U "BLE", 2}, {Y_L, 3}, {Y_U, 4}, {"z", 5}},
       {0, 0, 0, 0, 0},
       {{"z", 5}, {Y_L, 3}, {AE_L "ble", 1}}},
      {"with case capitals sort first in byte order",
       true,
       dupIgnore,
       true,
       {{"b", 1}, {"B", 2}, {"a", 3}, {"A", 4}, {AE_L, 5}, {"", 6}},
       {0, 0, 1, 0, 4, 0},
       {{"", 6}, {"A", 4}, {"B", 2}, {"a", 3}, {"b", 1}, {AE_L, 5}}},
      {"a prefix sorts before the longer string",
       true,
       dupIgnore,
       false,
       {{"abc", 1}, {"ab", 2}, {"ABCD", 3}},
       {0, 0, 2},
       {{"ab", 2}, {"abc", 1}, {"ABCD", 3}}},
  };
  for (const TAddCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringList list;
    // The list is still empty here, so sorting has nothing to move and each item is placed by
    // AddObject itself.
    list.SetSorted(c.Sorted);
    list.SetDuplicates(c.Duplicates);
    list.SetCaseSensitive(c.CaseSensitive);
    std::vector<int> indexes;
    for (const auto& [s, object] : c.Added)
      indexes.push_back(list.AddObject(s, object));
    EXPECT_EQ(indexes, c.Indexes);
    EXPECT_EQ(ListItems(list), c.Expected);
  }
}

TEST(StringList, NewListAndErrors) {
  TStringList list;
  EXPECT_FALSE(list.Sorted());
  EXPECT_EQ(list.Duplicates(), dupIgnore);
  EXPECT_FALSE(list.CaseSensitive());
  EXPECT_EQ(list.Count(), 0);
  list.Add("one");
  list.Add("two");

  // Turns a call into the text of its error, so that failures can be compared as plain strings; a
  // call that does not throw gives "no error" and fails the comparison.
  auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const Exception& e) {
      return e.Message();
    }
    return "no error";
  };
  // With two items, index 2 is already out of bounds for access and deletion, while insertion
  // still allows it as the end and fails only at 3.
  const std::pair<std::string, std::function<void()>> failing[] = {
      {"List index out of bounds (2)", [&] { list.Strings(2); }},
      {"List index out of bounds (-1)", [&] { list.Objects(-1); }},
      {"List index out of bounds (2)", [&] { list.SetObject(2, 1); }},
      {"List index out of bounds (2)", [&] { list.Delete(2); }},
      {"List index out of bounds (3)", [&] { list.Insert(3, "x"); }},
      {"List index out of bounds (-1)", [&] { list.InsertObject(-1, "x", 1); }},
  };
  for (const auto& [expected, call] : failing)
    EXPECT_EQ(message(call), expected);
  // None of the failing calls may have changed the list.
  EXPECT_EQ(ListStrings(list), (std::vector<std::string>{"one", "two"}));

  list.SetSorted(true);
  // Index 0 would be valid, so the refusal comes from the list being sorted.
  EXPECT_EQ(message([&] { list.Insert(0, "x"); }), "Operation not allowed on sorted list");
  list.SetDuplicates(dupError);
  // Case is still ignored, which makes "ONE" a duplicate of "one".
  EXPECT_EQ(message([&] { list.Add("ONE"); }), "String list does not allow duplicates");
  EXPECT_EQ(ListStrings(list), (std::vector<std::string>{"one", "two"}));
}

TEST(StringList, InsertDeleteAndObjectsStayWithTheirStrings) {
  TStringList list;
  list.AddObject("c", 30);
  list.InsertObject(0, "a", 10);
  list.Insert(1, "b");
  // Index 3 equals Count at this point, the highest one that insertion accepts.
  list.InsertObject(3, "d", -40);  // at the end
  EXPECT_EQ(ListItems(list), (TItems{{"a", 10}, {"b", 0}, {"c", 30}, {"d", -40}}));
  // The largest pointer-sized value shows that an object is kept at full width.
  list.SetObject(1, INTPTR_MAX);
  list.Delete(0);
  EXPECT_EQ(ListItems(list), (TItems{{"b", INTPTR_MAX}, {"c", 30}, {"d", -40}}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(StringList, SortingKeepsObjectsAndTheOrderOfEqualItems) {
  TStringList list;
  // Added while the list is unsorted, so the order below comes from the sort and not from placing
  // each item.
  for (const auto& [s, object] : TItems{{"b", 1}, {"A", 2}, {"B", 3}, {"a", 4}, {"c", 5}})
    list.AddObject(s, object);
  list.SetSorted(true);
  // "A" was added before "a" and "b" before "B"; each pair compares equal, so a stable sort keeps
  // that order.
  EXPECT_EQ(ListItems(list), (TItems{{"A", 2}, {"a", 4}, {"b", 1}, {"B", 3}, {"c", 5}}));
  // A sorted list is sorted again when case starts to count.
  list.SetCaseSensitive(true);
  // In byte order capitals come before small letters, so "B" moves ahead of "a".
  EXPECT_EQ(ListItems(list), (TItems{{"A", 2}, {"B", 3}, {"a", 4}, {"b", 1}, {"c", 5}}));
  // Leaving sorted order keeps the items where they are.
  list.SetSorted(false);
  // On an unsorted list this changes only later comparisons; the items stay where they are.
  list.SetCaseSensitive(false);
  EXPECT_EQ(ListStrings(list), (std::vector<std::string>{"A", "B", "a", "b", "c"}));
}

TEST(StringList, FindAndIndexOf) {
  struct TCase {
    const char* S;
    bool Found;
    int Index;    // Find's index
    int IndexOf;  // IndexOf's answer
  };
  TStringList sorted;
  sorted.SetSorted(true);
  for (const char* s : {"delta", "Alpha", "charlie", "echo"})
    sorted.Add(s);
  // For a string that is absent, Index is where it would be inserted: "alph" is a prefix of
  // "Alpha" and goes before it at 0, "bravo" goes to 1, and "foxtrot" goes to 4, which equals
  // Count.
  const TCase cases[] = {
      {"ALPHA", true, 0, 0},     {"charlie", true, 1, 1}, {"Echo", true, 3, 3},
      {"", false, 0, -1},        {"bravo", false, 1, -1}, {"alph", false, 0, -1},
      {"foxtrot", false, 4, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.S);
    // No row expects -7, so a Find that fails to set its index is noticed.
    int index = -7;
    EXPECT_EQ(sorted.Find(c.S, index), c.Found);
    EXPECT_EQ(index, c.Index);
    EXPECT_EQ(sorted.IndexOf(c.S), c.IndexOf);
  }

  // An unsorted list is searched item by item and answers the first match.
  TStringList unsorted;
  for (const char* s : {"b", AE_U "x", "B", AE_L "X"})
    unsorted.Add(s);
  // Ignoring case, the "b" at index 0 already matches; once case counts, the search below has to
  // go on to index 2.
  EXPECT_EQ(unsorted.IndexOf("B"), 0);
  EXPECT_EQ(unsorted.IndexOf(AE_L "x"), 1);
  EXPECT_EQ(unsorted.IndexOf("c"), -1);
  unsorted.SetCaseSensitive(true);
  EXPECT_EQ(unsorted.IndexOf("B"), 2);
  // The only item that begins with the small ae has a capital "X", so nothing matches once case
  // counts.
  EXPECT_EQ(unsorted.IndexOf(AE_L "x"), -1);
}

TEST(StringList, FindAnswersTheFirstOfAcceptedDuplicates) {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupAccept);
  // Nine equal strings are told apart only by their objects, 0 to 8 in the order of adding.
  for (int i = 0; i < 9; ++i)
    list.AddObject("same", i);
  list.Add("after");
  int index = -1;
  // "after" sorts to index 0, so the equal items fill 1 to 9. The search must not stop at the
  // first match it hits but go on to the lowest one.
  EXPECT_TRUE(list.Find("SAME", index));
  EXPECT_EQ(index, 1);
  // Each new duplicate went before the ones already there.
  EXPECT_EQ(list.Objects(1), 8);
  // The first one added has been pushed to the end of the run.
  EXPECT_EQ(list.Objects(9), 0);
}

// A list whose order is reversed: Add, Find, IndexOf and Sort all follow the
// comparison of the derived class.
class TReversedList : public TStringList {
 protected:
  // Swapping the arguments reverses the order and still gives 0 for equal strings, so duplicates
  // are recognised as before.
  int CompareStrings(const std::string& S1, const std::string& S2) const override {
    return TStringList::CompareStrings(S2, S1);
  }
};

TEST(StringList, DerivedComparisonRulesEveryOperation) {
  TReversedList list;
  for (const char* s : {"b", "a", "c"})
    list.Add(s);
  // The first three strings were added unsorted, so this checks the comparison inside Sort; the
  // additions below check it inside Find.
  list.SetSorted(true);
  EXPECT_EQ(ListStrings(list), (std::vector<std::string>{"c", "b", "a"}));
  list.Add("d");
  // Equal to "b" without case and duplicates are ignored, so the list does not grow.
  list.Add("B");
  EXPECT_EQ(ListStrings(list), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(list.IndexOf("A"), 3);
}

}  // namespace
}  // namespace rtl
