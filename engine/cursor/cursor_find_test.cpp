// The cursor's searches: finds by key, locates through an index or a
// temporary filter, and key ranges.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/storage/engine_manager.h"

namespace morvat {
namespace {

using mtest::FieldDef;
using mtest::Index;
using mtest::TBytes;

// Index positions of Kunder.
constexpr std::uint8_t ByNr = 1;
constexpr std::uint8_t ByBeloeb = 2;
constexpr std::uint8_t ByNavn = 3;

// Field numbers of Kunder.
constexpr std::int16_t NrField = 1;
constexpr std::int16_t ByField = 2;
constexpr std::int16_t NavnField = 3;
constexpr std::int16_t BeloebField = 4;
constexpr std::int16_t GadeField = 5;

struct TKunde {
  std::int32_t Nr;
  const char* By;
  const char* Navn;
  std::int32_t Beloeb;
  const char* Gade;
};

// Record n (record ID n) holds row n.
const TKunde Kunder[] = {
    {10, "Odense", "Hansen", 100, "Torvet"},  {20, "Aarhus", "jensen", 200, "Bredgade"},
    {30, "Aarhus", "Hansson", 100, "Algade"}, {40, "Vejle", "Nielsen", 300, "Torvet"},
    {50, "Aarhus", "Berg", 100, "Kirkevej"},  {60, "Odense", "Olsen", 200, "Alle"},
};

// Kunder: Nr integer (the unique primary index), By, Navn and Gade strings,
// Beloeb integer; secondary indexes ByNr (By, Nr; unique), Beloeb
// (non-unique) and Navn (without regard to case). Gade has no index.
class CursorFindTest : public mtest::CursorTest {
 protected:
  TMORVATCursor& MakeKunder() {
    MakeFieldTable(
        "Kunder",
        {FieldDef("Nr", dtInteger), FieldDef("By", dtString, 10), FieldDef("Navn", dtString, 20),
         FieldDef("Beloeb", dtInteger), FieldDef("Gade", dtString, 20)},
        Index("", {NrField}, /*Unique=*/true),
        {Index("ByNr", {ByField, NrField}, /*Unique=*/true), Index("Beloeb", {BeloebField}),
         Index("Navn", {NavnField}, false, {}, /*CaseInsensitive=*/true)});
    TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& C) { C.SetExclusive(true); });
    for (const TKunde& kunde : Kunder) {
      TBytes record = Row(cursor, kunde.Nr, kunde.By, kunde.Navn, kunde.Beloeb, kunde.Gade);
      mtest::InsertRecord(cursor, record.data());
    }
    return cursor;
  }

  // A record buffer of the fields given (null: blank).
  static TBytes Row(TMORVATCursor& Cursor, std::int32_t Nr, const char* By = nullptr,
                    const char* Navn = nullptr, std::int32_t Beloeb = -1,
                    const char* Gade = nullptr) {
    TBytes record = mtest::NewRecord(Cursor);
    if (Nr >= 0) Cursor.PutField(NrField, record.data(), &Nr);
    if (By != nullptr) Cursor.PutField(ByField, record.data(), By);
    if (Navn != nullptr) Cursor.PutField(NavnField, record.data(), Navn);
    if (Beloeb >= 0) Cursor.PutField(BeloebField, record.data(), &Beloeb);
    if (Gade != nullptr) Cursor.PutField(GadeField, record.data(), Gade);
    return record;
  }
  static std::int32_t Nr(TMORVATCursor& Cursor, const std::uint8_t* Record = nullptr) {
    std::int32_t value = -1;
    bool blank = true;
    Cursor.GetField(NrField, Record != nullptr ? Record : Cursor.CurrentRecord(), &value, blank);
    return blank ? -1 : value;
  }
  // The Nr of the records from the current one on, the current one first.
  static std::vector<std::int32_t> FromHere(TMORVATCursor& Cursor, int Count) {
    std::vector<std::int32_t> numbers{Nr(Cursor)};
    for (int i = 1; i < Count; ++i) {
      if (Cursor.GetNextRecord(nullptr) != 0) break;
      numbers.push_back(Nr(Cursor));
    }
    return numbers;
  }
  // Stands on the record of the Nr in the active order.
  static void GoTo(TMORVATCursor& Cursor, std::int32_t Value) {
    Cursor.SetToBegin();
    while (Cursor.GetNextRecord(nullptr) == 0)
      if (Nr(Cursor) == Value) return;
    ADD_FAILURE() << "no record " << Value;
  }
};

TEST_F(CursorFindTest, FindsByWholeAndPartialKeys) {
  TMORVATCursor& cursor = MakeKunder();
  struct TCase {
    const char* Name;
    std::uint8_t IndexPos;
    TBytes Record;
    std::int32_t SearchFieldCount;
    bool SoftSeek;
    std::int32_t PartialLength;
    bool Found;
    // The Nr the cursor stands on afterwards (-1: where it stood, Nr 40).
    std::int32_t At;
  };
  const TCase cases[] = {
      {"a unique key", 0, Row(cursor, 30), 0, false, 0, true, 30},
      {"a missing unique key stays", 0, Row(cursor, 25), 0, false, 0, false, -1},
      {"a soft seek stands on the next key", 0, Row(cursor, 25), 0, true, 0, false, 30},
      {"a soft seek past the end stands on the last record", 0, Row(cursor, 70), 0, true, 0, false,
       60},
      {"the first of two fields", ByNr, Row(cursor, -1, "Aarhus"), 1, false, 0, true, 20},
      {"an absent first field: the next key", ByNr, Row(cursor, -1, "Kolding"), 1, false, 0, false,
       10},
      {"both fields of a unique index", ByNr, Row(cursor, 30, "Aarhus"), 2, false, 0, true, 30},
      // Record 6's buffer (ID 6): the first record of the amount, ID 2.
      {"a non-unique index ignores the record ID", ByBeloeb,
       Row(cursor, 60, "Odense", nullptr, 200), 0, false, 0, true, 20},
      {"a non-unique miss: the next key", ByBeloeb, Row(cursor, -1, nullptr, nullptr, 250), 0,
       false, 0, false, 40},
      {"a partial string without case", ByNavn, Row(cursor, -1, nullptr, "hAN"), 0, false, 3, true,
       10},
      {"a partial string that matches none", ByNavn, Row(cursor, -1, nullptr, "Hax"), 0, false, 3,
       false, 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.SetIndexPos(0);
    GoTo(cursor, 40);
    cursor.SetIndexPos(c.IndexPos);
    TBytes copy(static_cast<std::size_t>(cursor.RecordSize()), 0xEE);
    EXPECT_EQ(cursor.Find(false, c.Record.data(), c.SearchFieldCount, c.SoftSeek, c.PartialLength,
                          copy.data()),
              c.Found);
    EXPECT_EQ(Nr(cursor), c.At == -1 ? 40 : c.At);
    EXPECT_FALSE(cursor.IsBOF());
    EXPECT_FALSE(cursor.IsEOF());
    EXPECT_EQ(Nr(cursor, copy.data()), Nr(cursor));
  }

  // A key given as a key.
  cursor.SetIndexPos(0);
  TBytes key(cursor.KeySize());
  cursor.GetKeyValues(Row(cursor, 50).data(), key.data());
  EXPECT_TRUE(cursor.Find(true, key.data(), 0, false, 0, nullptr));
  EXPECT_EQ(Nr(cursor), 50);
  EXPECT_FALSE(cursor.Find(false, nullptr, 0, false, 0, nullptr));

  // ExactFind and CompareFind.
  cursor.SetIndexPos(ByBeloeb);
  cursor.RunOperation([&] {
    EXPECT_TRUE(cursor.ExactFind(Row(cursor, -1, nullptr, nullptr, 300).data(), nullptr));
    EXPECT_EQ(Nr(cursor), 40);
    EXPECT_FALSE(cursor.ExactFind(Row(cursor, -1, nullptr, nullptr, 150).data(), nullptr));
  });
  cursor.SetIndexPos(ByNr);
  EXPECT_TRUE(cursor.CompareFind(Row(cursor, -1, "Odense").data(), 1));
  EXPECT_EQ(Nr(cursor), 10);
  EXPECT_FALSE(cursor.CompareFind(Row(cursor, -1, "Kolding").data(), 1));

  // A slot made current; one outside the slots in use leaves none.
  cursor.SetCurrentRecord(3);
  EXPECT_EQ(cursor.CurRecordNumber(), 3);
  EXPECT_EQ(Nr(cursor), 30);
  cursor.SetCurrentRecord(7);
  EXPECT_EQ(cursor.CurRecordNumber(), 0);
  EXPECT_EQ(Nr(cursor), -1);

  // Physical order has no keys: nothing is found and the cursor stays.
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  EXPECT_FALSE(cursor.Find(false, Row(cursor, 30).data(), 0, false, 0, nullptr));
  cursor.SetRange(false, Row(cursor, 30).data(), 0, Row(cursor, 30).data(), 0);
  EXPECT_FALSE(cursor.RangeInEffect());
  delete &cursor;
}

TEST_F(CursorFindTest, FindsAmongTheVisibleRecordsOfAFilterKeyList) {
  TMORVATCursor& cursor = MakeKunder();
  // Every passing record's key is listed: navigation goes by the list.
  GetEngineManager().SetFilterIndexThreshhold(100);
  cursor.ActivateFilter(cursor.AddFilter("Beloeb = 100"));
  ASSERT_EQ(cursor.Filters().FilterKeyCount(), 3);

  EXPECT_TRUE(cursor.Find(false, Row(cursor, 30).data(), 0, false, 0, nullptr));
  EXPECT_EQ(FromHere(cursor, 3), (std::vector<std::int32_t>{30, 50}));
  EXPECT_FALSE(cursor.Find(false, Row(cursor, 20).data(), 0, true, 0, nullptr));
  EXPECT_EQ(FromHere(cursor, 3), (std::vector<std::int32_t>{30, 50}));
  // Back to a bookmark, the walk goes on from there too.
  TBytes bookmark(cursor.BookmarkSize());
  cursor.GetBookmark(bookmark.data());
  cursor.SetToBegin();
  EXPECT_TRUE(cursor.SetToBookmark(bookmark.data(), false));
  EXPECT_EQ(FromHere(cursor, 3), (std::vector<std::int32_t>{50}));
  delete &cursor;
}

// SeekKeyPrefix finds the first visible record whose key agrees over the
// leading bytes given, in the active index, filters heeded.
TEST_F(CursorFindTest, SeeksTheFirstVisibleKeyOfAPrefix) {
  TMORVATCursor& cursor = MakeKunder();
  struct TCase {
    const char* Name;
    std::uint8_t IndexPos;
    TBytes Record;
    // Key fields compared (their bytes); 0: the not-null byte alone.
    std::int32_t Fields;
    bool Filtered;
    // The Nr found; -1: none.
    std::int32_t Found;
  };
  const TCase cases[] = {
      {"a unique key", 0, Row(cursor, 30), 1, false, 30},
      {"a missing unique key", 0, Row(cursor, 25), 1, false, -1},
      {"past the last key", 0, Row(cursor, 70), 1, false, -1},
      {"the first of two fields", ByNr, Row(cursor, 60, "Aarhus"), 1, false, 20},
      {"an absent first field", ByNr, Row(cursor, -1, "Kolding"), 1, false, -1},
      {"the first of equal keys, whatever the record ID", ByBeloeb,
       Row(cursor, 60, "Odense", nullptr, 200), 1, false, 20},
      {"equal keys that the filter hides", ByBeloeb, Row(cursor, -1, nullptr, nullptr, 200), 1,
       true, -1},
      {"a key that the filter shows", ByBeloeb, Row(cursor, -1, nullptr, nullptr, 100), 1, true,
       10},
      {"the not-null byte alone: the first non-NULL key", ByBeloeb, Row(cursor, 60), 0, false, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.SetIndexPos(c.IndexPos);
    const std::int32_t filter = c.Filtered ? cursor.AddFilter("Beloeb = 100") : 0;
    if (filter != 0) cursor.ActivateFilter(filter);
    TBytes key(cursor.KeySize());
    cursor.GetKeyValues(c.Record.data(), key.data());
    const std::int32_t length = c.Fields == 0 ? 1 : cursor.Keys().PartialCompareLength(c.Fields, 0);
    TBytes copy(static_cast<std::size_t>(cursor.RecordSize()), 0xEE);
    EXPECT_EQ(cursor.SeekKeyPrefix(key.data(), length, copy.data()), c.Found != -1);
    if (c.Found != -1) {
      EXPECT_EQ(Nr(cursor), c.Found);
      EXPECT_EQ(Nr(cursor, copy.data()), c.Found);
    }
    if (filter != 0) cursor.DropFilter(filter);
  }
  delete &cursor;
}

// Lookups one after another start at the leaf of the last one: another
// cursor of the table that inserts and deletes records between them (on
// that leaf and on others) must never make a lookup return a row as it was,
// nor a position counted from before. Rising keys as a join looks them up,
// over a table of many small index pages, against a model of the rows.
TEST_F(CursorFindTest, SeeksBetweenAnotherCursorsEditsFindTheRowsAsTheyAreNow) {
  MakeFieldTable("Tal", {FieldDef("Nr", dtInteger), FieldDef("Navn", dtString, 20)},
                 Index("", {1}, /*Unique=*/true), {}, 0, {}, /*IndexPageSize=*/1024);
  TMORVATCursor& writer = Open("Tal");
  TMORVATCursor& reader = Open("Tal");
  // Nr -> Navn; a row put back after a delete takes a new name.
  std::map<std::int32_t, std::string> model;
  std::int32_t version = 0;
  const auto row = [&](std::int32_t Number, const std::string& Name) {
    TBytes record = mtest::NewRecord(writer);
    writer.PutField(1, record.data(), &Number);
    if (!Name.empty()) writer.PutField(2, record.data(), Name.c_str());
    return record;
  };
  const auto keyOf = [&](TMORVATCursor& Cursor, std::int32_t Number) {
    TBytes key(static_cast<std::size_t>(Cursor.KeySize()));
    Cursor.GetKeyValues(row(Number, {}).data(), key.data());
    return key;
  };
  const auto add = [&](std::int32_t Number) {
    const std::string name = "N" + std::to_string(Number) + "v" + std::to_string(++version);
    TBytes record = row(Number, name);
    mtest::PostInsert(writer, record.data());
    model[Number] = name;
  };
  for (std::int32_t number = 2; number <= 1600; number += 2)
    add(number);
  std::mt19937 random(11);
  const auto below = [&](std::int32_t Bound) {
    return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(Bound));
  };
  std::int32_t probe = 1;
  const std::int32_t length = reader.Keys().PartialCompareLength(1, 0);
  TBytes copy(static_cast<std::size_t>(reader.RecordSize()));
  for (int step = 0; step < 3000; ++step) {
    probe = below(30) == 0 ? below(1600) + 1 : probe % 1600 + 1 + below(4);
    if (below(4) == 0) {
      // The other cursor changes a row close to the probe or anywhere.
      const std::int32_t number = below(2) == 0 ? probe + below(8) : below(1600) + 1;
      if (model.contains(number)) {
        ASSERT_TRUE(writer.SeekKeyPrefix(keyOf(writer, number).data(), length, nullptr));
        mtest::PostDelete(writer);
        model.erase(number);
      } else {
        add(number);
      }
    }
    const bool found = reader.SeekKeyPrefix(keyOf(reader, probe).data(), length, copy.data());
    const auto there = model.find(probe);
    ASSERT_EQ(found, there != model.end()) << probe;
    if (!found) continue;
    std::int32_t nr = 0;
    char name[21] = {};
    bool blank = false;
    reader.GetField(1, copy.data(), &nr, blank);
    reader.GetField(2, copy.data(), name, blank);
    ASSERT_EQ(nr, probe);
    ASSERT_EQ(std::string(name), there->second);
    ASSERT_EQ(reader.RecordNumber(), std::distance(model.begin(), there) + 1) << probe;
  }
  delete &reader;
  delete &writer;
}

TEST_F(CursorFindTest, ARangeOfOneBeginFieldHoldsEveryKeyOfThatField) {
  TMORVATCursor& cursor = MakeKunder();
  cursor.SetIndexPos(ByNr);
  GoTo(cursor, 40);
  const TBytes aarhus = Row(cursor, 99, "Aarhus");
  cursor.SetRange(false, aarhus.data(), 1, aarhus.data(), 1);
  EXPECT_TRUE(cursor.RangeInEffect());
  EXPECT_EQ(cursor.RecordCount(), 3);
  // The current record lies beyond the range: the cursor stands past its
  // end.
  EXPECT_TRUE(cursor.IsEOF());
  EXPECT_EQ(Nr(cursor), 50);
  cursor.SetToBegin();
  EXPECT_EQ(cursor.GetNextRecord(nullptr), 0);
  EXPECT_EQ(FromHere(cursor, 4), (std::vector<std::int32_t>{20, 30, 50}));

  // Keys given as keys; both fields of the unique index: one record.
  TBytes begin(cursor.KeySize());
  cursor.GetKeyValues(Row(cursor, 30, "Aarhus").data(), begin.data());
  cursor.SetRange(true, begin.data(), 2, begin.data(), 2);
  EXPECT_EQ(cursor.RecordCount(), 1);
  // Without an end the range is open there; without a begin, too.
  cursor.SetRange(true, begin.data(), 2, nullptr, 0);
  EXPECT_EQ(cursor.RecordCount(), 5);
  cursor.SetRange(true, nullptr, 0, begin.data(), 2);
  EXPECT_EQ(cursor.RecordCount(), 2);

  cursor.ResetRange();
  EXPECT_FALSE(cursor.RangeInEffect());
  EXPECT_EQ(cursor.RecordCount(), 6);
  EXPECT_EQ(Nr(cursor), 30);
  cursor.SetToBegin();
  EXPECT_EQ(cursor.GetNextRecord(nullptr), 0);
  EXPECT_EQ(FromHere(cursor, 7), (std::vector<std::int32_t>{20, 30, 50, 10, 60, 40}));
  delete &cursor;
}

TEST_F(CursorFindTest, AnIndexServesALocateOnlyUnderItsCaseRule) {
  TMORVATCursor& cursor = MakeKunder();
  struct TCase {
    std::vector<std::int16_t> Fields;
    bool CaseInsensitive;
    bool Available;
    std::uint8_t IndexPos;
  };
  const TCase cases[] = {
      {{NrField}, false, true, 0},
      // No string among the fields: the case rule does not matter.
      {{NrField}, true, true, 0},
      {{NavnField}, true, true, ByNavn},
      {{NavnField}, false, false, 0},
      {{ByField}, false, true, ByNr},
      {{ByField}, true, false, 0},
      {{ByField, NrField}, false, true, ByNr},
      {{NrField, ByField}, false, false, 0},
      {{GadeField}, false, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Fields) + (c.CaseInsensitive ? " ci" : ""));
    std::uint8_t pos = 99;
    EXPECT_EQ(cursor.IndexAvailableForFields(c.Fields, c.CaseInsensitive, false, pos), c.Available);
    if (c.Available) {
      EXPECT_EQ(pos, c.IndexPos);
    }
  }
  // With the descending flags to match, an ascending index serves ascending
  // fields only.
  TMORVATIndexDefinition descending{};
  descending.KeyFieldCount = 1;
  descending.KeyFields[0] = NrField;
  descending.KeyDescendingFields[0] = true;
  EXPECT_TRUE(
      cursor.CompareIndexDefinitions(descending, cursor.GetIndexDefinition(0), true, false));
  EXPECT_FALSE(
      cursor.CompareIndexDefinitions(descending, cursor.GetIndexDefinition(0), true, true));
  EXPECT_FALSE(
      cursor.CompareIndexDefinitions(descending, cursor.GetIndexDefinition(ByNr), false, false));
  EXPECT_TRUE(cursor.IndexExists("beloeb"));
  EXPECT_FALSE(cursor.IndexExists("Gade"));
  delete &cursor;
}

TEST_F(CursorFindTest, LocatesThroughIndexesAndFilters) {
  TMORVATCursor& cursor = MakeKunder();
  struct TCase {
    const char* Name;
    std::uint8_t ActiveIndex;
    std::vector<std::int16_t> Fields;
    TBytes Values;
    bool CaseInsensitive;
    std::int32_t LastPartialLength;
    bool Found;
    // The Nr the cursor stands on afterwards.
    std::int32_t At;
  };
  const TCase cases[] = {
      {"the active index",
       ByBeloeb,
       {BeloebField},
       Row(cursor, -1, nullptr, nullptr, 300),
       false,
       0,
       true,
       40},
      // The miss leaves the cursor where the search ended.
      {"a miss in the active index stands on the nearest key",
       ByNr,
       {ByField},
       Row(cursor, -1, "Kolding"),
       false,
       0,
       false,
       10},
      {"another index",
       0,
       {BeloebField},
       Row(cursor, -1, nullptr, nullptr, 200),
       false,
       0,
       true,
       20},
      {"a miss in another index goes back",
       0,
       {BeloebField},
       Row(cursor, -1, nullptr, nullptr, 250),
       false,
       0,
       false,
       40},
      {"a miss of a partial key in another index goes back",
       0,
       {ByField},
       Row(cursor, -1, "Kol"),
       false,
       3,
       false,
       40},
      {"a case-insensitive index",
       0,
       {NavnField},
       Row(cursor, -1, nullptr, "JENSEN"),
       true,
       0,
       true,
       20},
      {"a partial last field through an index",
       0,
       {NavnField},
       Row(cursor, -1, nullptr, "hans"),
       true,
       4,
       true,
       10},
      {"two fields", 0, {ByField, NrField}, Row(cursor, 50, "Aarhus"), false, 0, true, 50},
      // Without a fitting index: a filter; the first record in the active
      // order that passes.
      {"a filter",
       0,
       {GadeField},
       Row(cursor, -1, nullptr, nullptr, -1, "Torvet"),
       false,
       0,
       true,
       10},
      {"a filter in another order",
       ByNavn,
       {GadeField},
       Row(cursor, -1, nullptr, nullptr, -1, "Torvet"),
       false,
       0,
       true,
       10},
      {"a filter of a partial last field",
       0,
       {GadeField},
       Row(cursor, -1, nullptr, nullptr, -1, "Al"),
       false,
       2,
       true,
       30},
      {"a filter without case",
       0,
       {GadeField},
       Row(cursor, -1, nullptr, nullptr, -1, "BREDGADE"),
       true,
       0,
       true,
       20},
      {"a filter miss goes back",
       ByBeloeb,
       {GadeField},
       Row(cursor, -1, nullptr, nullptr, -1, "BREDGADE"),
       false,
       0,
       false,
       40},
      // A case-sensitive locate of a string the index keeps without case.
      {"no index of the case rule",
       0,
       {NavnField},
       Row(cursor, -1, nullptr, "Olsen"),
       false,
       0,
       true,
       60},
      {"a blank field",
       0,
       {GadeField, NavnField},
       Row(cursor, -1, nullptr, nullptr, -1, "Torvet"),
       false,
       0,
       false,
       40},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.SetIndexPos(c.ActiveIndex);
    GoTo(cursor, 40);
    TBytes bookmark(cursor.BookmarkSize());
    cursor.GetBookmark(bookmark.data());
    TBytes copy(static_cast<std::size_t>(cursor.RecordSize()), 0);
    EXPECT_EQ(cursor.Locate(c.Fields, c.Values.data(), c.CaseInsensitive, c.LastPartialLength,
                            copy.data()),
              c.Found);
    EXPECT_EQ(cursor.IndexPos(), c.ActiveIndex);
    EXPECT_TRUE(cursor.Filters().Filters().empty());
    EXPECT_EQ(Nr(cursor), c.At);
    if (c.Found) {
      EXPECT_EQ(Nr(cursor, copy.data()), c.At);
    }
    if (c.At == 40) {
      // Back where it stood in the active order, and it walks on from there.
      TBytes now(cursor.BookmarkSize());
      cursor.GetBookmark(now.data());
      EXPECT_EQ(now, bookmark);
      EXPECT_EQ(cursor.GetPriorRecord(nullptr), 0);
      cursor.MoveBy(1);
      EXPECT_EQ(Nr(cursor), 40);
    }
  }
  delete &cursor;
}

TEST_F(CursorFindTest, ARecordLocatedThroughAnotherIndexIsTheCurrentOneOfTheActiveOrder) {
  TMORVATCursor& cursor = MakeKunder();
  // Primary order: 10 20 30 40 50 60. Located through the Beloeb index, the
  // walk goes on in the primary order.
  GoTo(cursor, 10);
  EXPECT_TRUE(cursor.Locate(std::vector<std::int16_t>{BeloebField},
                            Row(cursor, -1, nullptr, nullptr, 300).data(), false, 0, nullptr));
  EXPECT_EQ(FromHere(cursor, 3), (std::vector<std::int32_t>{40, 50, 60}));

  // At the crack before the first record, a miss goes back to the crack.
  cursor.SetToBegin();
  ASSERT_TRUE(cursor.IsBOF());
  EXPECT_FALSE(cursor.Locate(std::vector<std::int16_t>{BeloebField},
                             Row(cursor, -1, nullptr, nullptr, 250).data(), false, 0, nullptr));
  EXPECT_TRUE(cursor.IsBOF());
  EXPECT_EQ(cursor.GetNextRecord(nullptr), 0);
  EXPECT_EQ(Nr(cursor), 10);

  // A range on the active index: another index may not serve, a filter does
  // within the range.
  cursor.SetIndexPos(ByNr);
  const TBytes aarhus = Row(cursor, 0, "Aarhus");
  cursor.SetRange(false, aarhus.data(), 1, aarhus.data(), 1);
  EXPECT_FALSE(cursor.Locate(std::vector<std::int16_t>{BeloebField},
                             Row(cursor, -1, nullptr, nullptr, 300).data(), false, 0, nullptr));
  EXPECT_TRUE(cursor.Locate(std::vector<std::int16_t>{BeloebField},
                            Row(cursor, -1, nullptr, nullptr, 100).data(), false, 0, nullptr));
  EXPECT_EQ(Nr(cursor), 30);
  EXPECT_EQ(cursor.RecordCount(), 3);

  // In physical order the record found through an index is the current one.
  cursor.ResetRange();
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  GoTo(cursor, 20);
  EXPECT_TRUE(
      cursor.Locate(std::vector<std::int16_t>{NrField}, Row(cursor, 50).data(), false, 0, nullptr));
  EXPECT_EQ(cursor.CurRecordNumber(), 5);
  EXPECT_EQ(FromHere(cursor, 2), (std::vector<std::int32_t>{50, 60}));
  GoTo(cursor, 20);
  EXPECT_FALSE(
      cursor.Locate(std::vector<std::int16_t>{NrField}, Row(cursor, 55).data(), false, 0, nullptr));
  EXPECT_EQ(cursor.CurRecordNumber(), 2);
  delete &cursor;
}

// A cursor that shows its columns in another order (a live query's result)
// locates by the table's stored fields: Nr and By swap places, and a locate
// of Nr through the primary index, and of By through the filter (no index
// serves it without case), compares the columns asked for.
TEST_F(CursorFindTest, ALocateOnAMappedCursorComparesTheStoredFieldsAskedFor) {
  TMORVATCursor& cursor = MakeKunder();
  std::vector<TMORVATFieldDefinition> fields;
  for (const std::int16_t physical : {ByField, NrField, NavnField, BeloebField, GadeField}) {
    fields.push_back(cursor.GetPhysicalFieldDefinition(physical));
    fields.back().FieldNum = static_cast<std::int16_t>(fields.size());
    fields.back().OriginFieldNum = physical;
  }
  cursor.SetFieldMapping(fields);
  ASSERT_EQ(cursor.GetFieldDefinition(1).FieldName.View(), "By");

  TBytes wanted = mtest::NewRecord(cursor);
  const std::int32_t forty = 40;
  cursor.PutPhysicalField(NrField, wanted.data(), &forty);
  // Without case only a filter serves; Nr is no string, so the primary
  // index does.
  EXPECT_TRUE(cursor.Locate(std::vector<std::int16_t>{NrField}, wanted.data(),
                            /*IsCaseInsensitive=*/true, 0, nullptr));
  std::int32_t nr = 0;
  bool blank = true;
  cursor.GetField(2, cursor.CurrentRecord(), &nr, blank);
  EXPECT_EQ(nr, 40);

  cursor.SetToBegin();
  TBytes town = mtest::NewRecord(cursor);
  cursor.PutPhysicalField(ByField, town.data(), "odense");
  EXPECT_TRUE(cursor.Locate(std::vector<std::int16_t>{ByField}, town.data(),
                            /*IsCaseInsensitive=*/true, 0, nullptr));
  cursor.GetField(2, cursor.CurrentRecord(), &nr, blank);
  EXPECT_EQ(nr, 10);
  delete &cursor;
}

}  // namespace
}  // namespace morvat
