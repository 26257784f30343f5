#include "engine/cursor/cursor_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/cursor/filter_test_table.h"
#include "engine/cursor/text_index.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/expr/expr_tree.h"
#include "engine/storage/engine_manager.h"

namespace morvat {
namespace {

using mtest::FieldDef;
using mtest::Index;
using mtest::TAfterWrite;
using mtest::TRecordSet;

// Index positions of the Varer table.
constexpr std::uint8_t ByN = 1;

class CursorFilterTest : public mtest::FilterTableTest {
 protected:
  // Varer: N integer (index ByN), Name string(12) (index ByName), Q integer
  // (no index).
  TMORVATCursor& MakeVarer(bool Exclusive = true) {
    MakeFieldTable(
        "Varer",
        {FieldDef("N", dtInteger), FieldDef("Name", dtString, 12), FieldDef("Q", dtInteger)}, {},
        {Index("ByN", {1}), Index("ByName", {2})});
    return Open("Varer", [Exclusive](TMORVATCursor& C) { C.SetExclusive(Exclusive); });
  }

  // A record of Varer; a negative N or Q is NULL, an empty name too.
  static std::vector<std::uint8_t> Vare(TMORVATCursor& Cursor, std::int32_t N,
                                        std::string_view Name = "", std::int32_t Q = -1) {
    std::vector<std::uint8_t> record = mtest::NewRecord(Cursor);
    if (N >= 0) PutInt(Cursor, record.data(), 1, N);
    PutText(Cursor, record.data(), 2, Name);
    if (Q >= 0) PutInt(Cursor, record.data(), 3, Q);
    return record;
  }
  // Appends Varer records of N = each value, through the table.
  static void AddVarer(TMORVATCursor& Cursor, std::initializer_list<std::int32_t> Values) {
    for (const std::int32_t n : Values) {
      std::vector<std::uint8_t> record = Vare(Cursor, n);
      mtest::InsertRecord(Cursor, record.data());
    }
  }

  // The N of a Varer record, -1 for NULL.
  static std::int32_t IntOf(TMORVATCursor& Cursor, const std::uint8_t* Record) {
    std::int32_t value = -1;
    bool blank = true;
    Cursor.GetField(1, Record, &value, blank);
    return blank ? -1 : value;
  }

  // The record numbers the cursor shows, walked from its start.
  static std::vector<std::int32_t> Walk(TMORVATCursor& Cursor) {
    std::vector<std::int32_t> numbers;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.SetToBegin();
    while (Cursor.GetNextRecord(record.data()) == 0)
      numbers.push_back(Cursor.CurRecordNumber());
    return numbers;
  }
  static TRecordSet Shown(TMORVATCursor& Cursor) {
    const std::vector<std::int32_t> numbers = Walk(Cursor);
    return TRecordSet(numbers.begin(), numbers.end());
  }
  // The records for which the filter text holds, record by record.
  static TRecordSet Expected(TMORVATCursor& Cursor, std::string_view Text,
                             const TMORVATFilterOptions& Options = {}) {
    mtest::Tree tree(Prepare(Cursor, Text, Options.CaseInsensitive, Options.NoPartialMatch));
    return RecordsByEvaluation(Cursor, *tree.Get());
  }

  static TMORVATErrorCode CodeOf(const std::function<void()>& Action,
                                 std::string* Message = nullptr) {
    try {
      Action();
    } catch (const EMORVATEngineError& E) {
      if (Message != nullptr) *Message = E.ErrorMessage();
      return E.ErrorCode();
    }
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Adding filters

TEST_F(CursorFilterTest, The65thFilterIsRefusedAndADroppedHandleIsGivenOutAgain) {
  TMORVATCursor& cursor = MakeVarer();
  for (std::int32_t i = 1; i <= MaxCursorFilters; ++i)
    ASSERT_EQ(cursor.AddFilter("N > " + std::to_string(i)), i);
  EXPECT_EQ(CodeOf([&] { cursor.AddFilter("N > 0"); }), ErrTooManyFilters);
  cursor.DropFilter(7);
  EXPECT_EQ(CodeOf([&] { cursor.FindFilter(7); }), ErrInvalidFilterHandle);
  EXPECT_EQ(cursor.AddFilter("N < 3"), 7);
  EXPECT_EQ(cursor.FindFilter(7).FilterExpr(), "N < 3");
  cursor.DropFilter(0);
  EXPECT_EQ(CodeOf([&] { cursor.FindFilter(1); }), ErrInvalidFilterHandle);

  // A failing add leaves nothing behind: the next one gets handle 1.
  EXPECT_EQ(CodeOf([&] { cursor.AddFilter("N >"); }), ErrFilterError);
  std::string message;
  EXPECT_EQ(CodeOf([&] { cursor.AddFilter(""); }, &message), ErrFilterError);
  EXPECT_EQ(message, "invalid filter specified");
  EXPECT_EQ(cursor.AddFilter("N = 1"), 1);
}

TEST_F(CursorFilterTest, FiltersThatUseExistingRecordsComeLastInEvaluationOrder) {
  TMORVATCursor& cursor = MakeVarer();
  const std::int32_t within = cursor.AddFilter("Q > 1", nullptr, nullptr, {.UseExisting = true});
  const std::int32_t first = cursor.AddFilter("N > 1");
  const std::int32_t second = cursor.AddFilter("N < 9");
  std::vector<std::int32_t> order;
  for (const auto& filter : cursor.Filters().Filters())
    order.push_back(filter->Handle());
  EXPECT_EQ(order, (std::vector<std::int32_t>{first, second, within}));
}

TEST_F(CursorFilterTest, OnlyBooleanFiltersPassTheCheck) {
  MakeFieldTable("Typer",
                 {FieldDef("B", dtBoolean), FieldDef("S", dtSmallInt), FieldDef("I", dtInteger),
                  FieldDef("W", dtWord), FieldDef("L", dtLargeInt), FieldDef("F", dtFloat),
                  FieldDef("M", dtBCD), FieldDef("T", dtString, 10), FieldDef("D", dtDate)},
                 {}, {});
  TMORVATCursor& cursor = Open("Typer", [](TMORVATCursor& C) { C.SetExclusive(true); });
  struct TCase {
    std::string_view Text;
    std::string_view Message;  // empty: accepted
  };
  const TCase cases[] = {
      // A boolean or integer field alone is a comparison with TRUE.
      {"B", ""},
      {"S", ""},
      {"I", ""},
      {"W", ""},
      {"L", ""},
      {"NOT B AND I", ""},
      {"F", "filter expression must be a boolean expression"},
      {"M", "filter expression must be a boolean expression"},
      {"T", "filter expression must be a boolean expression"},
      {"D", "filter expression must be a boolean expression"},
      {"I + 1", "filter expression must be a boolean expression"},
      {"Nope = 1", "in filter expression"},
      {"I = 1 I", "in filter expression"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string message;
    const TMORVATErrorCode code =
        CodeOf([&] { cursor.DropFilter(cursor.AddFilter(c.Text)); }, &message);
    if (c.Message.empty()) {
      EXPECT_EQ(code, 0) << message;
    } else {
      EXPECT_EQ(code, ErrFilterError);
      EXPECT_NE(message.find(c.Message), std::string::npos) << message;
    }
  }
}

// ---------------------------------------------------------------------------
// The records shown

// On a table of random values with NULLs and deleted records, a filtered
// cursor shows exactly the records for which the filter holds record by
// record, in physical order and in index order, and all of them again when
// the filter is dropped.
TEST_F(CursorFilterTest, AFilteredCursorShowsExactlyTheRecordsThatPassRecordByRecord) {
  TMORVATCursor& cursor = MakeVarer();
  std::mt19937 random(22);
  const char* names[] = {"", "Smith", "Smart", "Sims", "Brown", "bryce", "Cole", "Zorn"};
  for (std::int32_t i = 0; i < 300; ++i) {
    const std::int32_t n = random() % 10 == 0 ? -1 : static_cast<std::int32_t>(random() % 20);
    const std::int32_t q = random() % 8 == 0 ? -1 : static_cast<std::int32_t>(random() % 6);
    const std::string_view name = names[random() % 8];
    AddRecord(cursor, [&](std::uint8_t* Record) {
      if (n >= 0) PutInt(cursor, Record, 1, n);
      PutText(cursor, Record, 2, name);
      if (q >= 0) PutInt(cursor, Record, 3, q);
    });
  }
  for (std::int32_t i = 0; i < 30; ++i)
    DeleteRecord(cursor, 1 + 10 * i);
  const std::string_view filters[] = {
      "N > 5",
      "N <> 7",
      "N >= NULL",
      "N BETWEEN 3 AND 9",
      "N NOT BETWEEN 3 AND 9",
      "N NOT BETWEEN 3 AND NULL",
      "N IN (1, 4, 9)",
      "N NOT IN (1, 4)",
      "Name < 'C'",
      "Name = 'Sm*'",
      "Name <> 'Sm*'",
      "Name LIKE 'B%'",
      "UPPER(Name) = 'BRYCE'",
      "Q > 3",
      "N > 5 AND Q < 4",
      "N < 3 OR Q = 2",
      "N < 3 OR Name > 'R'",
      "NOT (N = 4)",
      "N > 12 AND Name > 'C' AND Q <> 1",
      "TRUE",
      "FALSE",
      // Comparisons of fields with fields, and conditions of which a part
      // is tested in the stored records as they lie and a part through the
      // evaluator.
      "N = Q",
      "N >= Q AND Q <> NULL",
      "Q > 3 AND Name = 'sm*'",
      "Q = 2 OR Name = 'SMITH'",
      "NOT (Q < 2 OR Name <> 'Bryce')",
      "Q <= 1 AND NOT (N = NULL)",
  };
  // Case and partial matching change the texts' comparisons only.
  const TMORVATFilterOptions options[] = {{},
                                          {.CaseInsensitive = true},
                                          {.NoPartialMatch = true},
                                          {.CaseInsensitive = true, .NoPartialMatch = true}};
  for (const TMORVATFilterOptions& option : options)
    for (const std::uint8_t order : {PhysicalOrderIndexPos, ByN}) {
      cursor.SetIndexPos(order);
      for (const std::string_view text : filters) {
        SCOPED_TRACE(std::string(text) + " in order " + std::to_string(order) +
                     (option.CaseInsensitive ? ", case-insensitive" : "") +
                     (option.NoPartialMatch ? ", no partial match" : ""));
        const std::int32_t handle = cursor.AddFilter(text, nullptr, nullptr, option);
        cursor.ActivateFilter(handle);
        const TRecordSet expected = Expected(cursor, text, option);
        EXPECT_EQ(Shown(cursor), expected);
        EXPECT_EQ(cursor.RecordCount(), static_cast<std::int32_t>(expected.size()));
        cursor.DropFilter(handle);
        EXPECT_EQ(cursor.RecordCount(), 270);
        EXPECT_EQ(Shown(cursor).size(), 270u);
      }
    }
}

TEST_F(CursorFilterTest, SeveralActiveFiltersShowTheRecordsThatPassThemAll) {
  TMORVATCursor& cursor = MakeVarer();
  for (std::int32_t n = 1; n <= 20; ++n)
    AddRecord(cursor, [&](std::uint8_t* Record) {
      PutInt(cursor, Record, 1, n);
      PutInt(cursor, Record, 3, n % 3);
    });
  const std::int32_t above = cursor.AddFilter("N > 5");
  const std::int32_t kept = cursor.AddFilter("Q = 0", nullptr, nullptr, {.UseExisting = true});
  std::int32_t asked = 0;
  const std::int32_t below = cursor.AddFilter(
      "", nullptr, [&](TMORVATCursor& C, std::int32_t, const std::uint8_t* Record, std::int32_t) {
        ++asked;
        return IntOf(C, Record) < 16;
      });
  cursor.ActivateFilter(0);
  EXPECT_EQ(Shown(cursor), (TRecordSet{6, 9, 12, 15}));
  // The filter kept inside the others' records is built again when one of
  // them goes.
  cursor.DeactivateFilter(below);
  EXPECT_EQ(Shown(cursor), (TRecordSet{6, 9, 12, 15, 18}));
  cursor.DeactivateFilter(above);
  EXPECT_EQ(Shown(cursor), (TRecordSet{3, 6, 9, 12, 15, 18}));
  EXPECT_TRUE(cursor.FindFilter(kept).IsActive());
  EXPECT_GT(asked, 0);
}

TEST_F(CursorFilterTest, AFilterOnAnEmptyTableShowsNothing) {
  TMORVATCursor& cursor = MakeVarer();
  cursor.ActivateFilter(cursor.AddFilter("N > 5"));
  EXPECT_EQ(cursor.FilterRecordCount(), 0);
  EXPECT_TRUE(Walk(cursor).empty());
}

// With 10,000 records and the engine's threshold of 1 %, a filter passing
// 100 keeps their keys sorted for navigation in index order; one passing
// 101 keeps none.
TEST_F(CursorFilterTest, FewPassingRecordsKeepTheirKeysUpToTheThreshold) {
  TMORVATCursor& cursor = MakeVarer();
  // Record n holds N = 10,001 - n, so that index order is not record order.
  for (std::int32_t n = 1; n <= 10'000; ++n)
    AddRecord(cursor, [&](std::uint8_t* Record) { PutInt(cursor, Record, 1, 10'001 - n); });
  cursor.SetIndexPos(ByN);
  ASSERT_EQ(GetEngineManager().FilterIndexThreshhold(), 1);
  const std::int32_t hundred = cursor.AddFilter("N <= 100");
  cursor.ActivateFilter(hundred);
  EXPECT_EQ(cursor.Filters().FilterKeyCount(), 100);
  std::vector<std::int32_t> walked = Walk(cursor);
  ASSERT_EQ(walked.size(), 100u);
  EXPECT_EQ(walked.front(), 10'000);
  EXPECT_EQ(walked.back(), 9'901);
  std::vector<std::int32_t> back;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  cursor.SetToEnd();
  while (cursor.GetPriorRecord(record.data()) == 0)
    back.push_back(cursor.CurRecordNumber());
  EXPECT_EQ(back, std::vector<std::int32_t>(walked.rbegin(), walked.rend()));
  EXPECT_TRUE(cursor.SetToRecordNumber(40));
  EXPECT_EQ(cursor.CurRecordNumber(), walked[39]);
  cursor.MoveBy(-100);
  EXPECT_TRUE(cursor.IsBOF());
  EXPECT_EQ(cursor.CurRecordNumber(), walked.front());
  // A passing record changed behind the cursor's back (no upkeep) is passed
  // over by navigation in both directions.
  {
    TMORVATBufferPin pin;
    ASSERT_TRUE(cursor.TableManager()->GetRecord(&cursor, 9'950, false, ReadAheadNone, pin));
    const TMORVATFieldDefinition& n = cursor.GetPhysicalFieldDefinitionByPos(1);
    StoreLE<std::int32_t>(pin->Buffer() + n.Offset + 1, 5000);
    pin->SetIsDirty(true);
  }
  walked.erase(std::find(walked.begin(), walked.end(), 9'950));
  EXPECT_EQ(Walk(cursor), walked);
  back.clear();
  cursor.SetToEnd();
  while (cursor.GetPriorRecord(record.data()) == 0)
    back.push_back(cursor.CurRecordNumber());
  EXPECT_EQ(back, std::vector<std::int32_t>(walked.rbegin(), walked.rend()));
  cursor.DropFilter(hundred);
  cursor.ActivateFilter(cursor.AddFilter("N <= 101"));
  EXPECT_EQ(cursor.Filters().FilterKeyCount(), 0);
  EXPECT_EQ(cursor.RecordCount(), 101);
  // Physical order keeps no keys.
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  cursor.DropFilter(0);
  cursor.ActivateFilter(cursor.AddFilter("N <= 100"));
  EXPECT_EQ(cursor.Filters().FilterKeyCount(), 0);
}

// SetToBegin leaves the cursor at the crack before the first record in view
// whether the filter keeps its keys (threshold 100) or not (threshold 0): no
// current record, no prior one, the first as the next; and the same when the
// first key's record was changed out of the filter behind the cursor's back.
TEST_F(CursorFilterTest, SetToBeginStandsBeforeTheFirstRecordWithAndWithoutKeys) {
  TMORVATCursor& cursor = MakeVarer();
  AddVarer(cursor, {5, 3, 9, 1, 7, 2, 8, 6, 4, 10});
  cursor.SetIndexPos(ByN);
  const std::uint8_t threshold = GetEngineManager().FilterIndexThreshhold();
  // Record 1 comes first in index order of those that pass.
  const auto setFirst = [&](std::int32_t N) {
    TMORVATBufferPin pin;
    ASSERT_TRUE(cursor.TableManager()->GetRecord(&cursor, 1, false, ReadAheadNone, pin));
    const TMORVATFieldDefinition& n = cursor.GetPhysicalFieldDefinitionByPos(1);
    StoreLE<std::int32_t>(pin->Buffer() + n.Offset + 1, N);
    pin->SetIsDirty(true);
  };
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  for (const bool firstChanged : {false, true}) {
    for (const std::uint8_t keys : {std::uint8_t{100}, std::uint8_t{0}}) {
      SCOPED_TRACE(std::string(firstChanged ? "first changed" : "first kept") + ", threshold " +
                   std::to_string(keys));
      GetEngineManager().SetFilterIndexThreshhold(keys);
      cursor.DropFilter(0);
      cursor.ActivateFilter(cursor.AddFilter("N > 4"));
      EXPECT_EQ(cursor.Filters().FilterKeyCount(), keys == 0 ? 0 : 6);
      // Behind the cursor's back: the filter's bits and keys still hold it.
      if (firstChanged) setFirst(0);
      std::vector<std::int32_t> steps;
      cursor.SetToBegin();
      EXPECT_TRUE(cursor.IsBOF());
      EXPECT_FALSE(cursor.IsEOF());
      EXPECT_EQ(cursor.GetCurrentRecord(record.data()), ErrBeginningOfTable);
      EXPECT_EQ(cursor.GetPriorRecord(record.data()), ErrBeginningOfTable);
      while (cursor.GetNextRecord(record.data()) == 0)
        steps.push_back(IntOf(cursor, record.data()));
      cursor.SetToBegin();
      ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
      steps.push_back(IntOf(cursor, record.data()));
      EXPECT_EQ(cursor.GetPriorRecord(record.data()), ErrBeginningOfTable);
      EXPECT_TRUE(cursor.IsBOF());
      const std::vector<std::int32_t> expected =
          firstChanged ? std::vector<std::int32_t>{6, 7, 8, 9, 10, 6}
                       : std::vector<std::int32_t>{5, 6, 7, 8, 9, 10, 5};
      EXPECT_EQ(steps, expected);
      if (firstChanged) setFirst(5);
    }
  }
  GetEngineManager().SetFilterIndexThreshhold(threshold);
}

// Filters replaced while their repositioning is deferred (a live result run
// again with new values) show, from the beginning, what the usual upkeep
// shows: in index order with and without the filter's keys, and in physical
// order; the cursor stood on a record of the filters before.
TEST_F(CursorFilterTest, FiltersReplacedWithRepositionDeferredShowTheSameFromTheBeginning) {
  TMORVATCursor& cursor = MakeVarer();
  AddVarer(cursor, {5, 3, 9, 1, 7, 2, 8, 6, 4, 10});
  const std::uint8_t threshold = GetEngineManager().FilterIndexThreshhold();
  struct TCase {
    std::uint8_t IndexPos;
    std::uint8_t Threshold;  // 100: every passing record keeps its key
  };
  const TCase cases[] = {{ByN, 100}, {ByN, 1}, {PhysicalOrderIndexPos, 100}};
  const char* const filters[] = {"N > 5", "N = 3", "N < 0", "N >= 1"};
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  for (const TCase& c : cases) {
    GetEngineManager().SetFilterIndexThreshhold(c.Threshold);
    cursor.SetIndexPos(c.IndexPos);
    for (const char* text : filters) {
      SCOPED_TRACE(std::string(text) + ", index " + std::to_string(c.IndexPos) + ", threshold " +
                   std::to_string(c.Threshold));
      cursor.DropFilter(0);
      cursor.ActivateFilter(cursor.AddFilter(text));
      const std::vector<std::int32_t> usual = Walk(cursor);
      EXPECT_EQ(TRecordSet(usual.begin(), usual.end()), Expected(cursor, text));
      cursor.DropFilter(0);
      cursor.ActivateFilter(cursor.AddFilter("N > 4"));
      cursor.SetToBegin();
      ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
      ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
      cursor.SetFilterRepositionDeferred(true);
      cursor.DropFilter(0);
      cursor.ActivateFilter(cursor.AddFilter(text));
      cursor.SetFilterRepositionDeferred(false);
      EXPECT_EQ(Walk(cursor), usual);
      EXPECT_EQ(cursor.RecordCount(), static_cast<std::int32_t>(usual.size()));
    }
    cursor.DropFilter(0);
  }
  GetEngineManager().SetFilterIndexThreshhold(threshold);
}

// ---------------------------------------------------------------------------
// Upkeep of the cursor's own edits

// The cursor's own inserts, updates and deletes keep its active filters, its
// key list and its count record by record: no filter is built again (the
// callback is asked about the edited record, and navigation about the
// current one, never about all records), and a record appended beyond the
// bitmaps' size shows.
TEST_F(CursorFilterTest, OwnEditsKeepActiveFiltersWithoutABuild) {
  TMORVATCursor& cursor = MakeVarer();
  AddVarer(cursor, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  cursor.SetIndexPos(ByN);
  // Every record passing keeps its key in the list.
  GetEngineManager().SetFilterIndexThreshhold(100);
  std::int32_t asked = 0;
  cursor.ActivateFilter(cursor.AddFilter("N > 5"));
  cursor.ActivateFilter(cursor.AddFilter(
      "", nullptr, [&](TMORVATCursor&, std::int32_t, const std::uint8_t*, std::int32_t) {
        ++asked;
        return true;
      }));
  ASSERT_GE(asked, 10);
  // Asked about at most the edited and the current record.
  const auto edit = [&](const std::function<void()>& Edit) {
    asked = 0;
    Edit();
    EXPECT_LE(asked, 2);
  };
  const auto check = [&](const TRecordSet& Records) {
    EXPECT_EQ(Shown(cursor), Records);
    EXPECT_EQ(cursor.RecordCount(), static_cast<std::int32_t>(Records.size()));
    EXPECT_EQ(cursor.Filters().FilterKeyCount(), static_cast<std::int32_t>(Records.size()));
    EXPECT_EQ(Shown(cursor), Expected(cursor, "N > 5"));
  };
  check({6, 7, 8, 9, 10});

  // The table has no free slot: the record is appended as slot 11.
  std::vector<std::uint8_t> record = Vare(cursor, 8);
  edit([&] { EXPECT_EQ(mtest::PostInsert(cursor, record.data()), 11); });
  check({6, 7, 8, 9, 10, 11});

  // Record 7 no longer passes; record 2 now does. The cursor does not show
  // record 2, so cannot edit it: its upkeep is called as a post calls it.
  record = Vare(cursor, 3);
  ASSERT_TRUE(mtest::StandOn(cursor, 7));
  edit([&] { mtest::PostUpdate(cursor, record.data()); });
  record = Vare(cursor, 20);
  edit([&] { mtest::UpdateRecord(cursor, 2, record.data(), TAfterWrite::Upkeep); });
  check({2, 6, 8, 9, 10, 11});

  ASSERT_TRUE(mtest::StandOn(cursor, 9));
  edit([&] { mtest::PostDelete(cursor); });
  edit([&] { mtest::DeleteRecord(cursor, 1, TAfterWrite::Upkeep); });
  check({2, 6, 8, 10, 11});

  // The freed slot is used again.
  record = Vare(cursor, 30);
  edit([&] { EXPECT_EQ(mtest::PostInsert(cursor, record.data()), 1); });
  check({1, 2, 6, 8, 10, 11});
}

TEST_F(CursorFilterTest, AppendedRecordsShowInPhysicalOrderWithAndWithoutFilters) {
  TMORVATCursor& cursor = MakeVarer();
  AddVarer(cursor, {1, 9});
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  for (std::int32_t n : {7, 2}) {
    std::vector<std::uint8_t> record = Vare(cursor, n);
    mtest::PostInsert(cursor, record.data());
  }
  EXPECT_EQ(Walk(cursor), (std::vector<std::int32_t>{1, 2, 3, 4}));
  cursor.ActivateFilter(cursor.AddFilter("N > 5"));
  for (std::int32_t n : {8, 3, 6}) {
    std::vector<std::uint8_t> record = Vare(cursor, n);
    mtest::PostInsert(cursor, record.data());
  }
  EXPECT_EQ(Walk(cursor), (std::vector<std::int32_t>{2, 3, 5, 7}));
  EXPECT_EQ(cursor.RecordCount(), 4);
}

// With a range on the active index, the cursor shows the records of the
// range that pass its filters, and its own edits keep both.
TEST_F(CursorFilterTest, ARangeAndFiltersShowTheirCommonRecordsThroughEdits) {
  TMORVATCursor& cursor = MakeVarer();
  for (std::int32_t n = 1; n <= 10; ++n) {
    std::vector<std::uint8_t> record = Vare(cursor, n, "", n % 2);
    mtest::InsertRecord(cursor, record.data());
  }
  cursor.SetIndexPos(ByN);
  // The range N 3 .. 8, its keys padded after the field.
  const auto key = [&](std::int32_t N, bool High) {
    std::vector<std::uint8_t> record = Vare(cursor, N);
    std::vector<std::uint8_t> bytes(MaxKeyBufferSize);
    cursor.GetKeyValues(record.data(), bytes.data());
    const std::int32_t length = cursor.Keys().PartialCompareLength(1, 0);
    if (High)
      cursor.FillKeyRemainderHigh(bytes.data(), length);
    else
      cursor.FillKeyRemainderLow(bytes.data(), length);
    return bytes;
  };
  cursor.Tree().SetBeginKey(key(3, false).data());
  cursor.Tree().SetEndKey(key(8, true).data());
  cursor.Tree().SetRangeInEffect(true);
  cursor.ActivateFilter(cursor.AddFilter("Q = 1"));
  EXPECT_EQ(Shown(cursor), (TRecordSet{3, 5, 7}));
  EXPECT_EQ(cursor.RecordCount(), 3);

  std::vector<std::uint8_t> record = Vare(cursor, 4, "", 1);
  EXPECT_EQ(mtest::PostInsert(cursor, record.data()), 11);
  record = Vare(cursor, 9, "", 1);
  mtest::PostInsert(cursor, record.data());
  // Record 5 leaves the range, record 2 (not shown, so its upkeep is called
  // as a post calls it) enters it.
  record = Vare(cursor, 12, "", 1);
  ASSERT_TRUE(mtest::StandOn(cursor, 5));
  mtest::PostUpdate(cursor, record.data());
  record = Vare(cursor, 6, "", 1);
  mtest::UpdateRecord(cursor, 2, record.data(), TAfterWrite::Upkeep);
  ASSERT_TRUE(mtest::StandOn(cursor, 3));
  mtest::PostDelete(cursor);
  EXPECT_EQ(Shown(cursor), (TRecordSet{2, 7, 11}));
  EXPECT_EQ(cursor.RecordCount(), 3);
  // A refresh builds the same again.
  cursor.ForceRefresh();
  EXPECT_EQ(Shown(cursor), (TRecordSet{2, 7, 11}));
}

// A filter deactivated, then an edit, then the filter activated again shows
// the edit: the edit freed the records the filter's tree had cached, whether
// the cursor made it or another cursor did.
TEST_F(CursorFilterTest, AFilterActivatedAgainAfterAnEditShowsTheEdit) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own edit" : "another cursor's edit");
    TMORVATCursor& cursor = MakeVarer(/*Exclusive=*/false);
    AddVarer(cursor, {1, 2, 3, 7, 8});
    const std::int32_t handle = cursor.AddFilter("N > 5");
    cursor.ActivateFilter(handle);
    EXPECT_EQ(Shown(cursor), (TRecordSet{4, 5}));
    cursor.DeactivateFilter(handle);
    if (own) {
      std::vector<std::uint8_t> record = Vare(cursor, 9);
      ASSERT_TRUE(mtest::StandOn(cursor, 2));
      mtest::PostUpdate(cursor, record.data());
    } else {
      TMORVATCursor& other = Open("Varer");
      std::vector<std::uint8_t> record = Vare(other, 9);
      mtest::UpdateRecord(other, 2, record.data());
      delete &other;
    }
    cursor.ActivateFilter(handle);
    EXPECT_EQ(Shown(cursor), (TRecordSet{2, 4, 5}));
    delete &cursor;
    Db().DeleteTable("Varer");
  }
}

// ---------------------------------------------------------------------------
// Parameter constants

TEST_F(CursorFilterTest, ResetFilterBuildsAgainOnlyWhenAParameterChanged) {
  TMORVATCursor& cursor = MakeVarer();
  for (const std::int32_t n : {5, 6, 5, 7})
    AddRecord(cursor, [&](std::uint8_t* Record) { PutInt(cursor, Record, 1, n); });
  // N = <the outer table's value>, the constant's value taken from a column
  // the caller's handler reads.
  TMORVATExprToken* tree = Prepare(cursor, "N = 0");
  TMORVATExprToken outer;
  outer.SetTokenType(etFIELD);
  outer.SetFieldName("Outer");
  outer.SetDataType(dtInteger);
  outer.SetDataSize(4);
  tree->RightExpToken()->SetParamExpToken(&outer);
  std::int32_t value = 5;
  const TMORVATEvaluateFieldEvent handler = [&value](const void*, TMORVATExprToken& Token) {
    StoreLE<std::int32_t>(Token.Value(), value);
    Token.SetIsNull(false);
  };
  const std::int32_t handle = cursor.AddFilter("", tree, nullptr, {.FreeTokens = true});
  cursor.ResetFilter(handle, nullptr, handler, 0);
  EXPECT_EQ(Shown(cursor), (TRecordSet{1, 3}));

  // A record added behind the cursor's back shows only when the filter is
  // built again.
  AddRecord(cursor, [&](std::uint8_t* Record) { PutInt(cursor, Record, 1, 5); });
  cursor.ResetFilter(handle, nullptr, handler, 0);
  EXPECT_EQ(Shown(cursor), (TRecordSet{1, 3}));
  value = 7;
  cursor.ResetFilter(handle, nullptr, handler, 0);
  EXPECT_EQ(Shown(cursor), (TRecordSet{4}));
  value = 5;
  cursor.ResetFilter(handle, nullptr, handler, 0);
  EXPECT_EQ(Shown(cursor), (TRecordSet{1, 3, 5}));
  cursor.ResetFilter(handle, nullptr, handler, 0, /*ForceReset=*/true);
  EXPECT_EQ(cursor.RecordCount(), 3);
  cursor.DropFilter(handle);
}

// ---------------------------------------------------------------------------
// Records changing during a build

TEST_F(CursorFilterTest, RecordsChangedOrDeletedDuringABuildDropOut) {
  TMORVATCursor& cursor = MakeVarer();
  for (std::int32_t n = 1; n <= 6; ++n)
    AddRecord(cursor, [&](std::uint8_t* Record) { PutInt(cursor, Record, 1, n); });
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  // Record 3 changed under the build (8708); record 5 deleted while record
  // 2 is asked about.
  const std::int32_t handle = cursor.AddFilter(
      "", nullptr, [&](TMORVATCursor& C, std::int32_t, const std::uint8_t*, std::int32_t Number) {
        if (Number == 2) DeleteRecord(C, 5);
        if (Number == 3) GetEngineManager().RaiseError(ErrRecordChanged, TMORVATErrorNames{});
        return true;
      });
  cursor.ActivateFilter(handle);
  EXPECT_EQ(Shown(cursor), (TRecordSet{1, 2, 4, 6}));
  cursor.DropFilter(handle);

  // Any other failure ends the build and reaches the caller.
  const std::int32_t failing = cursor.AddFilter(
      "", nullptr, [&](TMORVATCursor&, std::int32_t, const std::uint8_t*, std::int32_t Number) {
        if (Number == 4) GetEngineManager().RaiseError(ErrDuplicateKey, TMORVATErrorNames{});
        return true;
      });
  EXPECT_EQ(CodeOf([&] { cursor.ActivateFilter(failing); }), ErrDuplicateKey);
}

// ---------------------------------------------------------------------------
// Planning through the cursor

TEST_F(CursorFilterTest, OnlyATextSearchEqualToTrueIsAnsweredFromTheFullTextIndex) {
  TMORVATCursor& cursor =
      MakeAndOpen("Noter", {FieldDef("N", dtInteger), FieldDef("Notes", dtString, 40)}, {}, 0, {2});
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  for (const std::string_view notes : {"the quick fox", "a lazy dog", "", "fox and dog"}) {
    const std::int32_t number =
        AddRecord(cursor, [&](std::uint8_t* Record) { PutText(cursor, Record, 2, notes); });
    cursor.ReadRecordIntoBuffer(number, record.data());
    cursor.TextIndex()->InsertTextIndexWords(record.data(), number);
  }
  struct TCase {
    std::string_view Text;
    TMORVATOptimizeLevel Level;
    TRecordSet Records;
  };
  const TCase cases[] = {
      {"TEXTSEARCH('fox' IN Notes)", olFull, {1, 4}},
      {"TEXTSEARCH('fox' IN Notes) = TRUE", olFull, {1, 4}},
      {"TEXTSEARCH('fox dog' IN Notes)", olFull, {4}},
      // Stop words only: every record, through the index as record by record.
      {"TEXTSEARCH('the' IN Notes)", olFull, {1, 2, 3, 4}},
      {"TEXTSEARCH('fox' IN Notes) = FALSE", olNone, {2, 3}},
      {"TEXTSEARCH('fox' IN Notes) <> TRUE", olNone, {2, 3}},
      {"NOT TEXTSEARCH('fox' IN Notes)", olPartial, {2, 3}},
      {"TEXTSEARCH('dog' IN Notes) AND N = NULL", olPartial, {2, 4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::int32_t handle = cursor.AddFilter(c.Text);
    EXPECT_EQ(cursor.FilterOptimizeLevel(), c.Level);
    cursor.ActivateFilter(handle);
    EXPECT_EQ(Shown(cursor), c.Records);
    cursor.DropFilter(handle);
  }
}

TEST_F(CursorFilterTest, FiltersArePlannedOnTheCursorsIndexes) {
  // Ordrer: A, B and C integers; indexes on (A, B), on A and on B.
  MakeFieldTable("Ordrer",
                 {FieldDef("A", dtInteger), FieldDef("B", dtInteger), FieldDef("C", dtInteger)}, {},
                 {Index("ByAB", {1, 2}), Index("ByA", {1}), Index("ByB", {2})});
  TMORVATCursor& cursor = Open("Ordrer", [](TMORVATCursor& C) { C.SetExclusive(true); });
  for (std::int32_t n = 1; n <= 200; ++n)
    AddRecord(cursor, [&](std::uint8_t* Record) {
      PutInt(cursor, Record, 1, n);
      PutInt(cursor, Record, 2, 1 + n % 4);
      PutInt(cursor, Record, 3, n % 7);
    });
  struct TCase {
    std::string_view Text;
    TMORVATOptimizeLevel Level;
  };
  const TCase cases[] = {
      {"A = 5", olFull},
      {"C = 5", olNone},
      {"A = 5 AND C = 1", olPartial},
      // An OR with a side no index answers is tested record by record.
      {"A = 5 OR C = 1", olNone},
      {"A = 5 OR B = 1", olFull},
      {"NOT (A = 5)", olPartial},
      // The 100 keys of B IN (1, 2) cost more than testing the 7 records of
      // A BETWEEN 3 AND 9: IN is demoted.
      {"A BETWEEN 3 AND 9 AND B IN (1, 2)", olPartial},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::int32_t handle =
        cursor.AddFilter(c.Text, nullptr, nullptr, {.CalculateCosts = true});
    EXPECT_EQ(cursor.FilterOptimizeLevel(), c.Level);
    cursor.ActivateFilter(handle);
    EXPECT_EQ(Shown(cursor), Expected(cursor, c.Text));
    cursor.DropFilter(handle);
  }

  // Of the two indexes that start with A, the one of the smaller key.
  cursor.AddFilter("A = 5");
  EXPECT_EQ(cursor.FindFilter(1).FilterTokens()->OptimizeNumber(), 2);
  cursor.DropFilter(0);

  // B > 0 holds for all 200 records, A = 7 for one: testing that one record
  // costs less than B's key range, so B's condition is demoted to record by
  // record and A's goes first.
  const std::int32_t costed =
      cursor.AddFilter("B > 0 AND A = 7", nullptr, nullptr, {.CalculateCosts = true});
  const TMORVATFilter& filter = cursor.FindFilter(costed);
  EXPECT_TRUE(filter.Rewritten());
  EXPECT_EQ(filter.OptimizeLevel(), olPartial);
  EXPECT_EQ(filter.FilterTokens()->LeftExpToken()->LeftExpToken()->FieldName(), "A");
  EXPECT_EQ(filter.FilterTokens()->RightExpToken()->OptimizeLevel(), olNone);
  cursor.ActivateFilter(costed);
  EXPECT_EQ(Shown(cursor), (TRecordSet{7}));

  // Without costs two indexed conditions keep their order.
  const std::int32_t plain = cursor.AddFilter("B = 2 AND A > 100");
  EXPECT_FALSE(cursor.FindFilter(plain).Rewritten());
  EXPECT_EQ(cursor.FindFilter(plain).FilterTokens()->LeftExpToken()->LeftExpToken()->FieldName(),
            "B");
}

}  // namespace
}  // namespace morvat
