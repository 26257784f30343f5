// The full-text index: word keys kept in step with record edits, the word
// rules in their pages, and text search record by record and through the
// index.

#include "engine/cursor/text_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/text_index_test_table.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::Image;
using mtest::TBytes;
using mtest::TKeys;

TBytes Chars(std::string_view Text) {
  return TBytes(Text.begin(), Text.end());
}

TBytes LE32(std::int32_t Value) {
  TBytes bytes(4);
  StoreLE<std::int32_t>(bytes.data(), Value);
  return bytes;
}

TEST(TextKeyTest, LayoutWrittenByHand) {
  TBytes key(TextKeySize);
  BuildTextKey(3, "quick", 7, 0, key.data());
  EXPECT_EQ(
      key,
      Image(68,
            {{0, {0x01}}, {1, {0x00, 0x03}}, {3, Chars("QUICK")}, {64, {0x80, 0x00, 0x00, 0x07}}}));

  // A word keeps 60 characters and its terminator.
  BuildTextKey(258, std::string(70, 'a'), -1, 0, key.data());
  EXPECT_EQ(key, Image(68, {{0, {0x01}},
                            {1, {0x01, 0x02}},
                            {3, Chars(std::string(60, 'A'))},
                            {64, {0x7F, 0xFF, 0xFF, 0xFF}}}));
}

class FullTextTest : public mtest::TextIndexTest {
 protected:
  // Stores the record and indexes its words, as an insert does.
  std::int32_t Insert(const TBytes& Record) {
    const std::int32_t number = Store(Record);
    Text->InsertTextIndexWords(Record.data(), number);
    return number;
  }
  // Rewrites the slot and brings the words up to date, as an update does.
  bool Update(std::int32_t Number, const TBytes& Record, const TBytes& OldRecord) {
    WriteSlot(Number, Record);
    return Text->UpdateTextIndexWords(Record.data(), OldRecord.data(), Number);
  }
  // Takes out the words, then the record, as a delete does.
  void Delete(std::int32_t Number, const TBytes& Record) {
    Text->DeleteTextIndexWords(Record.data());
    Free(Number, Record);
  }
  // The records the index gives for a search of the title.
  std::set<std::int32_t> SearchTitles(std::string_view SearchText) {
    TMORVATSparseBitmap bitmap(/*Minimal=*/false);
    bitmap.SetBitCount(Table().DataFile().IOBlocksUsed());
    bitmap.SetBit(1);  // replaced, not added to
    Text->BuildTextSearchBitmap(bitmap, TitelField, SearchText, "Titel");
    std::set<std::int32_t> records;
    for (std::int32_t bit = 0; bitmap.NextBitSet(bit);)
      records.insert(bit);
    return records;
  }
  // The rules with the stop words "A" and "B" written after the tree pages
  // of a record's words (the primary index's page 1, the full-text index's
  // page 2): the rule page is page 3.
  void WriteRulePage() {
    Insert(Record("fox", 1));
    EXPECT_TRUE(SetStopWords({"A", "B"}));
    Text->WriteTextIndexParams();
    EXPECT_EQ(FirstRulePage(), 3u);
    Reopen();
  }
  // The index file with the bytes put in, opened anew for Read; then the
  // file as it was, opened again.
  void ReadPatched(const std::vector<mtest::TPut>& Puts, const std::function<void()>& Read) {
    const std::string name = IndexFileName();
    const TBytes intact = mtest::ReadBytes(name);
    CloseText();
    for (const mtest::TPut& put : Puts)
      mtest::PatchBytes(name, put.Offset, put.Bytes);
    OpenText();
    Read();
    CloseText();
    mtest::WriteBytes(name, intact);
    OpenText();
  }
  // The rules with these stop words and the engine's character sets.
  bool SetStopWords(std::initializer_list<const char*> Words) {
    TMORVATLocaleStringList words;
    for (const char* word : Words)
      words.Add(word);
    return Text->SetTextIndexParams(&words, TMORVATEngineManager::GetDefaultTextIndexSpaceChars(),
                                    TMORVATEngineManager::GetDefaultTextIndexIncludeChars());
  }
};

TEST_F(FullTextTest, WordsFollowInsertsUpdatesAndDeletesOfAString) {
  EXPECT_TRUE(Text->FieldHasTextIndex(TitelField));
  EXPECT_FALSE(Text->FieldHasTextIndex(NrField));
  EXPECT_TRUE(Text->FieldHasTextIndex(NoteField));

  // "the" is one of the engine's stop words.
  const TBytes fox = Record("the quick fox", 7);
  const std::int32_t number = Insert(fox);
  const TBytes other = Record("Quick thinking", 8);
  Insert(other);
  EXPECT_EQ(TextKeys(), (TKeys{"1 FOX 7 @1", "1 QUICK 7 @1", "1 QUICK 8 @2", "1 THINKING 8 @2"}));

  const TBytes dog = Record("the quick dog", 7);
  EXPECT_TRUE(Update(number, dog, fox));
  EXPECT_EQ(TextKeys(), (TKeys{"1 DOG 7 @1", "1 QUICK 7 @1", "1 QUICK 8 @2", "1 THINKING 8 @2"}));
  // The same words in other letters change no key.
  EXPECT_FALSE(Update(number, Record("THE Quick Dog", 7), dog));

  const TBytes blank = Record(nullptr, 7);
  EXPECT_TRUE(Update(number, blank, dog));
  EXPECT_EQ(TextKeys(), (TKeys{"1 QUICK 8 @2", "1 THINKING 8 @2"}));
  EXPECT_FALSE(Update(number, blank, blank));

  Delete(2, other);
  EXPECT_EQ(TextKeys(), TKeys{});
}

TEST_F(FullTextTest, AnUpdateLeavesTheKeysOfWordsItKeeps) {
  const TBytes fox = Record("the quick fox", 7);
  const std::int32_t number = Insert(fox);
  // Were the QUICK key taken out and put back, the missing key would fail
  // the update.
  RemoveTextKey(TitelField, "QUICK", 7);
  EXPECT_TRUE(Update(number, Record("the quick dog", 7), fox));
  EXPECT_EQ(TextKeys(), (TKeys{"1 DOG 7 @1"}));

  // An old word's key that is missing is damage.
  EXPECT_EQ(ErrorOf([&] { Update(number, Record("the cat", 7), Record("the dog quick", 7)); }),
            8965);
}

TEST_F(FullTextTest, AnUpdateThatChangesTheRecordIDMovesEveryWordToIt) {
  // The memo's words came with its insert; the update leaves the memo alone.
  Memos.Changed[NoteField] = {{"", "red fox"}};
  const TBytes fox = Record("the quick fox", 7);
  const std::int32_t number = Insert(fox);
  Memos.Changed.clear();
  Memos.Stored[7] = "red fox";
  EXPECT_EQ(TextKeys(), (TKeys{"1 FOX 7 @1", "1 QUICK 7 @1", "3 FOX 7 @1", "3 RED 7 @1"}));

  const TBytes dog = Record("the quick dog", 9);
  EXPECT_TRUE(Update(number, dog, fox));
  EXPECT_EQ(TextKeys(), (TKeys{"1 DOG 9 @1", "1 QUICK 9 @1", "3 FOX 9 @1", "3 RED 9 @1"}));

  Memos.Stored[9] = "red fox";
  EXPECT_TRUE(Update(number, Record("the slow dog", 9), dog));
  EXPECT_EQ(TextKeys(), (TKeys{"1 DOG 9 @1", "1 SLOW 9 @1", "3 FOX 9 @1", "3 RED 9 @1"}));
}

TEST_F(FullTextTest, DeletesTolerateMissingKeysAndRemoveStopWordKeys) {
  const TBytes fox = Record("the quick fox", 7);
  const std::int32_t number = Insert(fox);
  // Left by rules under which "the" was a word, and lost by damage.
  AddTextKey(TitelField, "THE", 7, number);
  RemoveTextKey(TitelField, "FOX", 7);
  EXPECT_EQ(TextKeys(), (TKeys{"1 QUICK 7 @1", "1 THE 7 @1"}));

  Delete(number, fox);
  EXPECT_EQ(TextKeys(), TKeys{});
}

TEST_F(FullTextTest, MemoWordsComeFromTheChangedBuffers) {
  Memos.Changed[NoteField] = {{"", "alpha beta"}};
  const TBytes first = Record(nullptr, 5);
  const std::int32_t number = Insert(first);
  // A memo that the insert did not change adds nothing.
  Memos.Changed.clear();
  Memos.Stored[6] = "never indexed";
  const TBytes second = Record(nullptr, 6);
  const std::int32_t untouched = Insert(second);
  EXPECT_EQ(TextKeys(), (TKeys{"3 ALPHA 5 @1", "3 BETA 5 @1"}));

  Memos.Changed[NoteField] = {{"alpha beta", "beta gamma"}};
  EXPECT_TRUE(Update(number, first, first));
  EXPECT_EQ(TextKeys(), (TKeys{"3 BETA 5 @1", "3 GAMMA 5 @1"}));
  Memos.Changed.clear();
  EXPECT_FALSE(Update(number, first, first));

  // A delete empties the memos first: the buffer's previous text goes.
  Memos.Changed[NoteField] = {{"beta gamma", ""}};
  Delete(number, first);
  EXPECT_EQ(TextKeys(), TKeys{});

  // Without a changed buffer the stored memo's words go.
  Memos.Changed.clear();
  AddTextKey(NoteField, "INDEXED", 6, untouched);
  Delete(untouched, second);
  EXPECT_EQ(TextKeys(), TKeys{});
}

TEST_F(FullTextTest, TheTextFilterSeesFieldValuesOnly) {
  std::vector<std::string> calls;
  Engine().OnTextIndexFilter = [&](const std::string& TableName, const std::string& FieldName,
                                   std::string& TextToIndex) {
    calls.push_back(TableName + "." + FieldName + ": " + TextToIndex);
    TextToIndex = "fox";
  };
  Insert(Record("dog", 1));
  EXPECT_EQ(TextKeys(), (TKeys{"1 FOX 1 @1"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"Noter.Titel: dog"}));

  // The value is filtered, the search words are not.
  EXPECT_FALSE(Text->TextSearch(TitelField, "Titel", "dog", "dog"));
  EXPECT_TRUE(Text->TextSearch(TitelField, "Titel", "fox", "dog"));
  EXPECT_FALSE(Text->TextSearch(TitelField, "Titel", "cat", "dog"));
  EXPECT_EQ(Text->TextOccurs(TitelField, "Titel", "cat fox", "dog"), 1);
  EXPECT_EQ(SearchTitles("cat"), (std::set<std::int32_t>{}));
  EXPECT_EQ(SearchTitles("fox"), (std::set<std::int32_t>{1}));
}

TEST_F(FullTextTest, TheTokenFilterSeesSearchWordsToo) {
  std::vector<std::string> tokens;
  Engine().OnTextIndexTokenFilter = [&](const std::string&, const std::string& FieldName,
                                        const std::string& Token, bool& Include) {
    tokens.push_back(FieldName + ": " + Token);
    Include = Token != "secret";
  };
  Insert(Record("secret fox", 1));
  Insert(Record("dog", 2));
  EXPECT_EQ(TextKeys(), (TKeys{"1 DOG 2 @2", "1 FOX 1 @1"}));
  EXPECT_EQ(tokens, (std::vector<std::string>{"Titel: secret", "Titel: fox", "Titel: dog"}));

  // A search word the filter leaves out is not looked for.
  EXPECT_TRUE(Text->TextSearch(TitelField, "Titel", "secret fox", "fox"));
  EXPECT_TRUE(Text->TextSearch(TitelField, "Titel", "secret", "dog"));
  EXPECT_EQ(SearchTitles("secret fox"), (std::set<std::int32_t>{1}));
  EXPECT_EQ(SearchTitles("secret"), (std::set<std::int32_t>{1, 2}));
}

TEST_F(FullTextTest, TextSearchAndTextOccursOfOneValue) {
  struct TCase {
    const char* Search;
    const char* Value;
    bool Found;
    std::int32_t Occurs;
  };
  const TCase cases[] = {
      {"qu*", "the quick fox", true, 1},
      {"quick cat", "the quick fox", false, 1},
      {"QUICK Fox", "the quick fox", true, 2},
      // Stop words are not looked for: a search of stop words only finds.
      {"the", "the quick fox", true, 0},
      {"the", "", true, 0},
      {"", "the quick fox", true, 0},
      {"the fox", "fox and fox", true, 2},
      {"fox", "fox and fox", true, 2},
      {"f*", "fox and fig", true, 2},
      {"fox*", "fox", true, 1},
      {"fox*", "fo", false, 0},
      {"x*", "fox", false, 0},
      // A "*" inside a word is part of it; a lone "*" begins no word.
      {"f*x", "fox", false, 0},
      {"*", "fox", false, 0},
      {"fox", "", false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Search) + " in " + c.Value);
    EXPECT_EQ(Text->TextSearch(TitelField, "Titel", c.Search, c.Value), c.Found);
    EXPECT_EQ(Text->TextOccurs(TitelField, "Titel", c.Search, c.Value), c.Occurs);
  }
}

TEST_F(FullTextTest, TheIndexFindsWhatTheRecordSearchFinds) {
  const char* titles[] = {"the quick fox",  "quick brown dog", nullptr,
                          "lazy fox jumps", "the end",         "Quixotic Fox"};
  std::vector<TBytes> records;
  for (const char* title : titles) {
    records.push_back(Record(title, static_cast<std::int32_t>(records.size()) + 1));
    // The memo's words are of another field.
    if (records.size() == 2) Memos.Changed[NoteField] = {{"", "fox"}};
    Insert(records.back());
    Memos.Changed.clear();
  }
  Memos.Stored[2] = "fox";
  Delete(4, records[3]);

  struct TCase {
    const char* Search;
    std::set<std::int32_t> Records;
  };
  const TCase cases[] = {
      {"quick fox", {1}},
      {"fox", {1, 6}},
      {"qu*", {1, 2, 6}},
      {"FOX QUI*", {1, 6}},
      {"end*", {5}},
      {"cat", {}},
      {"*", {}},
      // Without words to look for, every record that is there.
      {"the", {1, 2, 3, 5, 6}},
      {"the a", {1, 2, 3, 5, 6}},
      {"", {1, 2, 3, 5, 6}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Search);
    EXPECT_EQ(SearchTitles(c.Search), c.Records);
    std::set<std::int32_t> byRecord;
    for (std::int32_t number = 1; number <= static_cast<std::int32_t>(records.size()); ++number) {
      if (number == 4) continue;
      const char* title = titles[number - 1];
      if (Text->TextSearch(TitelField, "Titel", c.Search, title != nullptr ? title : ""))
        byRecord.insert(number);
    }
    EXPECT_EQ(byRecord, c.Records);
  }
}

TEST_F(FullTextTest, ATableWithoutRulePagesUsesTheEngineDefaults) {
  EXPECT_EQ(FirstRulePage(), 0u);
  const TMORVATLocaleStringList& words = Text->TextStopWords();
  ASSERT_EQ(words.Count(), 22);
  EXPECT_EQ(words[0], "A");
  EXPECT_EQ(words[21], "WILL");
  EXPECT_EQ(Text->TextSpaceChars(), TMORVATEngineManager::GetDefaultTextIndexSpaceChars());
  EXPECT_EQ(Text->TextIncludeChars(), TMORVATEngineManager::GetDefaultTextIndexIncludeChars());
  EXPECT_FALSE(Text->TextParamsDirty());
}

TEST_F(FullTextTest, RulesAreWrittenToARawPage) {
  TMORVATLocaleStringList words;
  words.Add("fox");
  words.Add("dog");
  TMORVATCharSet space;
  space.Include(' ');
  TMORVATCharSet include;
  include.Include('A');
  include.Include('B');
  EXPECT_TRUE(Text->SetTextIndexParams(&words, space, include));
  Text->WriteTextIndexParams();
  EXPECT_FALSE(Text->TextParamsDirty());
  const std::uint32_t page = FirstRulePage();
  ASSERT_EQ(page, 1u);
  Reopen();

  const TBytes file = mtest::ReadBytes(IndexFileName());
  ASSERT_GE(file.size(), PageOffset(page) + 4096);
  const TBytes stored(file.begin() + static_cast<std::ptrdiff_t>(PageOffset(page)),
                      file.begin() + static_cast<std::ptrdiff_t>(PageOffset(page) + 4096));
  // Header: type 4, no keys, no neighbours. Body from byte 13: the count,
  // the words in the list's order with their lengths, then each set after
  // its length 32 (' ' is bit 32, "A" and "B" bits 65 and 66).
  EXPECT_EQ(stored, Image(4096, {{0, {0x04}},
                                 {13, LE32(2)},
                                 {17, LE32(3)},
                                 {21, Chars("dog")},
                                 {24, LE32(3)},
                                 {28, Chars("fox")},
                                 {31, LE32(32)},
                                 {35 + 4, {0x01}},
                                 {67, LE32(32)},
                                 {71 + 8, {0x06}}}));

  const TMORVATLocaleStringList& read = Text->TextStopWords();
  ASSERT_EQ(read.Count(), 2);
  EXPECT_EQ(read[0], "dog");
  EXPECT_EQ(read[1], "fox");
  EXPECT_EQ(Text->TextSpaceChars(), space);
  EXPECT_EQ(Text->TextIncludeChars(), include);
}

TEST_F(FullTextTest, RulesContinueOnASecondPage) {
  ASSERT_EQ(PageBodySize(), 4083u);
  // 64 words of 60 characters: each takes 64 bytes after the count, so
  // word 64's length ends at byte 4040 of the body and its 60 characters
  // do not fit before 4083: they begin the second page.
  TMORVATLocaleStringList words;
  for (int i = 1; i <= 64; ++i) {
    std::string word = "W" + std::to_string(100 + i);
    word.resize(60, 'x');
    words.Add(word);
  }
  const TMORVATCharSet space = TMORVATEngineManager::GetDefaultTextIndexSpaceChars();
  const TMORVATCharSet include = TMORVATEngineManager::GetDefaultTextIndexIncludeChars();
  EXPECT_TRUE(Text->SetTextIndexParams(&words, space, include));
  Text->WriteTextIndexParams();
  Reopen();

  const TBytes file = mtest::ReadBytes(IndexFileName());
  ASSERT_EQ(file.size(), PageOffset(3));
  const auto at = [&](std::size_t Offset, std::size_t Count) {
    return TBytes(file.begin() + static_cast<std::ptrdiff_t>(Offset),
                  file.begin() + static_cast<std::ptrdiff_t>(Offset + Count));
  };
  const std::size_t first = PageOffset(1);
  const std::size_t second = PageOffset(2);
  // The first page links to the second, which ends the chain.
  EXPECT_EQ(at(first, 13), Image(13, {{0, {0x04}}, {7, LE32(2)}}));
  EXPECT_EQ(at(second, 13), Image(13, {{0, {0x04}}}));
  EXPECT_EQ(at(first + 13, 4), LE32(64));
  EXPECT_EQ(at(first + 13 + 4 + 63 * 64, 4), LE32(60));
  EXPECT_EQ(at(first + 13 + 4 + 63 * 64 + 4, 4083 - 4040), TBytes(43, 0));
  std::string last = "W164";
  last.resize(60, 'x');
  EXPECT_EQ(at(second + 13, 60), Chars(last));
  EXPECT_EQ(at(second + 13 + 60, 4), LE32(32));
  EXPECT_EQ(at(second + 13 + 64, 32), TBytes(space.Bytes.begin(), space.Bytes.end()));
  EXPECT_EQ(at(second + 13 + 96, 4), LE32(32));
  EXPECT_EQ(at(second + 13 + 100, 32), TBytes(include.Bytes.begin(), include.Bytes.end()));

  const TMORVATLocaleStringList& read = Text->TextStopWords();
  ASSERT_EQ(read.Count(), 64);
  EXPECT_EQ(read[63], last);
  EXPECT_EQ(Text->TextIncludeChars(), include);
}

TEST_F(FullTextTest, ARuleReadStartsOverWhenAnotherSessionChangedTheRules) {
  EXPECT_TRUE(SetStopWords({"one"}));
  Text->WriteTextIndexParams();
  CloseText();
  OpenText(/*Exclusive=*/false);

  // Another session writes new rules over the same page.
  TMORVATSessionManager session(Engine());
  TMORVATDatabaseManager* database = session.OpenDatabase("Data", Dir(), false, false);
  auto* writer = new TMORVATCursor(*database);
  writer->SetTableName("Noter");
  writer->OpenCursor();
  TMORVATTextIndex rules(*writer->TableManager(), writer->Layout(), writer, nullptr);
  TMORVATLocaleStringList words;
  words.Add("two");
  writer->RunOperation([&] {
    rules.SetTextIndexParams(&words, TMORVATEngineManager::GetDefaultTextIndexSpaceChars(),
                             TMORVATEngineManager::GetDefaultTextIndexIncludeChars());
  });
  writer->WriteLockTable();
  rules.WriteTextIndexParams();
  writer->FlushBuffers();
  writer->WriteUnlockTable();
  writer->CloseCursor(false);
  delete writer;
  session.CloseDatabase(database);

  // This cursor's header still names the page: the read of it finds the
  // change, and the read starts over with the new header.
  ASSERT_NE(FirstRulePage(), 0u);
  Cursor->RunOperation([&] {
    ASSERT_EQ(Text->TextStopWords().Count(), 1);
    EXPECT_EQ(Text->TextStopWords()[0], "two");
  });
}

TEST_F(FullTextTest, DamagedRulePagesGive8965) {
  // The rule page: count, 1, "A", 1, "B", then the two sets.
  WriteRulePage();
  const std::size_t page = PageOffset(3);
  const std::size_t body = page + 13;
  // The most stop words the file's three pages could hold after the count:
  // more than one page holds.
  const auto most = static_cast<std::int32_t>((3 * PageBodySize() - 4) / 4);

  struct TCase {
    const char* Damage;
    std::vector<mtest::TPut> Puts;
  };
  const TCase cases[] = {
      {"a page of another type", {{page, {0x02}}}},
      {"a negative stop-word count", {{body, LE32(-1)}}},
      {"more stop words than the file can hold", {{body, LE32(most + 1)}}},
      {"a negative word length", {{body + 4, LE32(-1)}}},
      {"a word longer than a page", {{body + 4, LE32(4084)}}},
      {"a chain that ends early", {{body, LE32(most)}}},
      {"a chain that runs into itself", {{body, LE32(most)}, {page + 7, LE32(3)}}},
      {"a next page beyond the file", {{body, LE32(most)}, {page + 7, LE32(4)}}},
      {"a next page of the tree", {{body, LE32(most)}, {page + 7, LE32(1)}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Damage);
    ReadPatched(c.Puts, [&] {
      try {
        Text->GetTextIndexParams();
        ADD_FAILURE() << "read";
      } catch (const EMORVATEngineError& E) {
        EXPECT_EQ(E.ErrorCode(), 8965);
        EXPECT_EQ(E.ErrorTableName(), "Noter");
      }
      EXPECT_FALSE(Text->TextParamsRead());
    });
  }
  EXPECT_EQ(Text->TextStopWords().Count(), 2);
}

// Items of length 0 (an empty stop word, an empty space or include set)
// are read as empty, copying nothing; a set shorter than 32 bytes leaves the
// rest of the set empty.
TEST_F(FullTextTest, EmptyItemsOfTheRulePageAreRead) {
  WriteRulePage();
  const std::size_t body = PageOffset(3) + 13;
  const TBytes space(32, 0x01);    // every eighth character
  const TBytes include(32, 0x80);  // every eighth character, from the eighth

  struct TCase {
    const char* Damage;
    std::vector<mtest::TPut> Puts;
    std::vector<std::string> Words;
    TBytes Space;
    TBytes Include;
  };
  const auto append = [](std::initializer_list<TBytes> Parts) {
    TBytes stream;
    for (const TBytes& part : Parts)
      stream.insert(stream.end(), part.begin(), part.end());
    return stream;
  };
  const TCase cases[] = {
      {"an empty space set",
       {{body, append({LE32(1), LE32(1), Chars("A"), LE32(0), LE32(32), include})}},
       {"A"},
       TBytes(32, 0),
       include},
      {"an empty include set",
       {{body, append({LE32(1), LE32(1), Chars("A"), LE32(32), space, LE32(0)})}},
       {"A"},
       space,
       TBytes(32, 0)},
      {"both sets empty",
       {{body, append({LE32(0), LE32(0), LE32(0)})}},
       {},
       TBytes(32, 0),
       TBytes(32, 0)},
      {"an empty stop word",
       {{body,
         append({LE32(2), LE32(0), LE32(1), Chars("B"), LE32(32), space, LE32(32), include})}},
       {"", "B"},
       space,
       include},
      {"short sets",
       {{body, append({LE32(0), LE32(1), {0xFF}, LE32(2), {0x01, 0x02}})}},
       {},
       append({{0xFF}, TBytes(31, 0)}),
       append({{0x01, 0x02}, TBytes(30, 0)})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Damage);
    ReadPatched(c.Puts, [&] {
      Text->GetTextIndexParams();
      const TMORVATLocaleStringList& words = Text->TextStopWords();
      ASSERT_EQ(words.Count(), static_cast<std::int32_t>(c.Words.size()));
      for (std::size_t i = 0; i < c.Words.size(); ++i)
        EXPECT_EQ(words[static_cast<std::int32_t>(i)], c.Words[i]);
      const TMORVATCharSet space_read = Text->TextSpaceChars();
      const TMORVATCharSet include_read = Text->TextIncludeChars();
      EXPECT_EQ(TBytes(space_read.Bytes.begin(), space_read.Bytes.end()), c.Space);
      EXPECT_EQ(TBytes(include_read.Bytes.begin(), include_read.Bytes.end()), c.Include);
    });
  }
}

TEST_F(FullTextTest, ChangedRulesReindexTheTable) {
  const TBytes fox = Record("the quick fox", 1);
  const std::int32_t number = Insert(fox);
  const TBytes thinking = Record("quick thinking", 2);
  Insert(thinking);
  EXPECT_FALSE(SetStopWords({"the", "a",    "AN",   "and",   "be",  "for",  "how",  "in",
                             "is",  "it",   "of",   "on",    "or",  "that", "this", "to",
                             "was", "what", "when", "which", "why", "will"}));

  // "quick" becomes a stop word and "the" a word.
  EXPECT_TRUE(SetStopWords({"quick"}));
  Text->RebuildTextIndex();
  EXPECT_FALSE(Text->TextParamsDirty());
  EXPECT_EQ(TextKeys(), (TKeys{"1 FOX 1 @1", "1 THE 1 @1", "1 THINKING 2 @2"}));
  EXPECT_TRUE(Text->CheckTextIndexWords(fox.data(), number));
  EXPECT_TRUE(Text->CheckTextIndexWords(thinking.data(), 2));

  // The key of "the" is there for an update to take out.
  EXPECT_TRUE(Update(number, Record("a lazy fox", 1), fox));
  EXPECT_EQ(TextKeys(), (TKeys{"1 A 1 @1", "1 FOX 1 @1", "1 LAZY 1 @1", "1 THINKING 2 @2"}));
  EXPECT_EQ(SearchTitles("quick"), (std::set<std::int32_t>{1, 2}));

  // Another cursor reads the new rules.
  const std::unique_ptr<TMORVATTextIndex> other = NewText();
  ASSERT_EQ(other->TextStopWords().Count(), 1);
  EXPECT_EQ(other->TextStopWords()[0], "quick");

  RemoveTextKey(TitelField, "THINKING", 2);
  EXPECT_FALSE(Text->CheckTextIndexWords(thinking.data(), 2));
}

}  // namespace
}  // namespace morvat
