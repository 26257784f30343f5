// The full-text word rules through the cursor: read, changed with the words
// indexed again, written at the close, seen by other cursors; and the
// expression language's text search through the cursor.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/text_index.h"
#include "engine/cursor/text_index_test_table.h"
#include "engine/storage/engine_manager.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::TBytes;
using mtest::TKeys;

class CursorTextRulesTest : public mtest::TextIndexTest {
 protected:
  // Stores the record and indexes its words through the cursor's full-text
  // index, as an insert does.
  std::int32_t Insert(const TBytes& Record) {
    const std::int32_t number = Store(Record);
    Cursor->TextIndex()->InsertTextIndexWords(Record.data(), number);
    return number;
  }
  // The cursor's rules with these stop words and the engine's character
  // sets.
  static void SetStopWords(TMORVATCursor& On, std::initializer_list<std::string> Words) {
    TMORVATLocaleStringList words;
    for (const std::string& word : Words)
      words.Add(word);
    On.SetTextIndexParams(&words, TMORVATEngineManager::GetDefaultTextIndexSpaceChars(),
                          TMORVATEngineManager::GetDefaultTextIndexIncludeChars());
  }
  static std::vector<std::string> StopWords(TMORVATCursor& On) {
    const TMORVATLocaleStringList& words = On.TextStopWords();
    std::vector<std::string> list;
    for (int i = 0; i < words.Count(); ++i)
      list.push_back(words[i]);
    return list;
  }
  // The records the filter shows.
  std::set<std::int32_t> Shown(std::string_view Filter) {
    const std::int32_t handle = Cursor->AddFilter(Filter);
    Cursor->ActivateFilter(handle);
    std::set<std::int32_t> records;
    Cursor->SetToBegin();
    while (Cursor->GetNextRecord(nullptr) == 0)
      records.insert(Cursor->CurRecordNumber());
    Cursor->DropFilter(handle);
    return records;
  }
  // The page number that ends the page header's right link.
  std::uint32_t NextPage(const TBytes& File, std::uint32_t Page) const {
    return LoadLE<std::uint32_t>(File.data() + PageOffset(Page) + 7);
  }
};

TEST_F(CursorTextRulesTest, ChangedRulesIndexTheWordsAgain) {
  const TBytes fox = Record("the quick fox", 1);
  const std::int32_t number = Insert(fox);
  Insert(Record("quick thinking", 2));
  EXPECT_EQ(TextKeys(), (TKeys{"1 FOX 1 @1", "1 QUICK 1 @1", "1 QUICK 2 @2", "1 THINKING 2 @2"}));

  // "quick" becomes a stop word, "the" a word: the keys follow at once.
  SetStopWords(*Cursor, {"quick"});
  EXPECT_EQ(TextKeys(), (TKeys{"1 FOX 1 @1", "1 THE 1 @1", "1 THINKING 2 @2"}));
  EXPECT_NE(FirstRulePage(), 0u);
  EXPECT_EQ(StopWords(*Cursor), (std::vector<std::string>{"quick"}));

  // An update that takes "the" out finds its key.
  const TBytes lazy = Record("a lazy fox", 1);
  WriteSlot(number, lazy);
  EXPECT_TRUE(Cursor->TextIndex()->UpdateTextIndexWords(lazy.data(), fox.data(), number));
  EXPECT_EQ(TextKeys(), (TKeys{"1 A 1 @1", "1 FOX 1 @1", "1 LAZY 1 @1", "1 THINKING 2 @2"}));

  // The same rules again index nothing anew.
  AddTextKey(TitelField, "STRAY", 9, number);
  SetStopWords(*Cursor, {"QUICK"});
  EXPECT_EQ(TextKeys().size(), 5u);

  // A new cursor reads the rules.
  Reopen();
  EXPECT_EQ(StopWords(*Cursor), (std::vector<std::string>{"QUICK"}));
}

TEST_F(CursorTextRulesTest, RulesAreWrittenAtTheCloseOrWithTheWordsOverTwoPages) {
  // The engine's own rules: nothing to index again, the pages written when
  // the cursor closes.
  EXPECT_EQ(StopWords(*Cursor).size(), 22u);
  TMORVATLocaleStringList defaults;
  for (const std::string& word : StopWords(*Cursor))
    defaults.Add(word);
  Cursor->SetTextIndexParams(&defaults, Cursor->TextSpaceChars(), Cursor->TextIncludeChars());
  EXPECT_EQ(FirstRulePage(), 0u);
  Reopen();
  ASSERT_NE(FirstRulePage(), 0u);
  EXPECT_EQ(StopWords(*Cursor).size(), 22u);

  // 64 words of 60 characters fill more than the first page.
  std::vector<std::string> long_words;
  TMORVATLocaleStringList words;
  for (int i = 1; i <= 64; ++i) {
    std::string word = "W" + std::to_string(100 + i);
    word.resize(60, 'x');
    words.Add(word);
    long_words.push_back(word);
  }
  TMORVATCharSet include = TMORVATEngineManager::GetDefaultTextIndexIncludeChars();
  include.Include('#');
  Cursor->SetTextIndexParams(&words, TMORVATEngineManager::GetDefaultTextIndexSpaceChars(),
                             include);
  const std::uint32_t first = FirstRulePage();
  Reopen();
  const TBytes file = mtest::ReadBytes(IndexFileName());
  const std::uint32_t second = NextPage(file, first);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(file[PageOffset(second)], 4);
  EXPECT_EQ(NextPage(file, second), 0u);
  EXPECT_EQ(StopWords(*Cursor), long_words);
  EXPECT_EQ(Cursor->TextIncludeChars(), include);
}

TEST_F(CursorTextRulesTest, AnotherCursorReadsChangedRulesAfterTheChange) {
  Insert(Record("a lazy dog", 1));
  CloseText();
  OpenText(/*Exclusive=*/false);
  TMORVATCursor& other = Open("Noter");
  EXPECT_EQ(StopWords(other).size(), 22u);
  EXPECT_FALSE(other.TextSearch(TitelField, "Titel", "fox", "a lazy dog"));

  SetStopWords(*Cursor, {"fox"});
  // The change's stamps reach the other cursor at its next operation.
  EXPECT_EQ(StopWords(other), (std::vector<std::string>{"fox"}));
  EXPECT_TRUE(other.TextSearch(TitelField, "Titel", "fox", "a lazy dog"));
  delete &other;
}

TEST_F(CursorTextRulesTest, DamagedRulePagesGive8965ThroughTheCursor) {
  Insert(Record("the quick fox", 1));
  SetStopWords(*Cursor, {"A", "B"});
  const std::uint32_t page = FirstRulePage();
  ASSERT_NE(page, 0u);
  const std::string name = IndexFileName();
  const std::size_t offset = PageOffset(page);
  CloseText();
  // A page of another type.
  mtest::PatchBytes(name, offset, {0x02});
  OpenText();
  for (const auto& read : std::initializer_list<std::function<void()>>{
           [&] { Cursor->GetTextIndexParams(); },
           [&] { Cursor->TextSearch(TitelField, "Titel", "fox", "the quick fox"); },
           [&] { Cursor->ActivateFilter(Cursor->AddFilter("TEXTSEARCH('fox' IN Titel)")); }}) {
    try {
      read();
      ADD_FAILURE() << "read";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), 8965);
      EXPECT_EQ(E.ErrorTableName(), "Noter");
    }
  }
  Cursor->DropFilter(0);
}

TEST_F(CursorTextRulesTest, TextSearchOfTheExpressionLanguageGoesByTheCursorsRules) {
  std::int32_t id = 0;
  for (const char* title : {"the quick fox", "fox and fox", "fox and fig", "a lazy dog"})
    Insert(Record(title, ++id));
  Reopen();
  // Each filter's text search is answered record by record (the OR side
  // has no index).
  struct TCase {
    const char* Filter;
    std::set<std::int32_t> Records;
  };
  const TCase cases[] = {
      {"TEXTSEARCH('qu*' IN Titel) OR Nr = 9", {1}},
      {"TEXTSEARCH('quick cat' IN Titel) OR Nr = 9", {}},
      {"TEXTSEARCH('the' IN Titel) OR Nr = 9", {1, 2, 3, 4}},
      {"TEXTOCCURS('fox' IN Titel) = 2", {2}},
      {"TEXTOCCURS('f*' IN Titel) = 2", {2, 3}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Filter);
    EXPECT_EQ(Shown(c.Filter), c.Records);
  }

  // With "fox" a stop word it is not counted, and a search of it alone holds.
  SetStopWords(*Cursor, {"fox"});
  EXPECT_EQ(Shown("TEXTOCCURS('fox' IN Titel) = 0"), (std::set<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(Shown("TEXTSEARCH('fox dog' IN Titel) OR Nr = 9"), (std::set<std::int32_t>{4}));

  // The engine's text filter changes the values searched, never the search
  // words.
  Engine().OnTextIndexFilter = [](const std::string&, const std::string&, std::string& Text) {
    if (Text == "a lazy dog") Text = "a lazy cat";
  };
  EXPECT_EQ(Shown("TEXTSEARCH('cat' IN Titel) OR Nr = 9"), (std::set<std::int32_t>{4}));
  EXPECT_EQ(Shown("TEXTSEARCH('dog' IN Titel) OR Nr = 9"), (std::set<std::int32_t>{}));
  Engine().OnTextIndexFilter = nullptr;

  // The engine's word filter leaves out words of values and search texts
  // alike: a search word left out is not looked for.
  Engine().OnTextIndexTokenFilter = [](const std::string&, const std::string&,
                                       const std::string& Token,
                                       bool& Include) { Include = Token != "lazy"; };
  EXPECT_EQ(Shown("TEXTSEARCH('lazy' IN Titel) OR Nr = 9"), (std::set<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(Shown("TEXTSEARCH('lazy quick' IN Titel) OR Nr = 9"), (std::set<std::int32_t>{1}));
  Engine().OnTextIndexTokenFilter = nullptr;
}

}  // namespace
}  // namespace morvat
