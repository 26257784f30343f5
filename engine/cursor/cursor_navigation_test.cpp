// The cursor's index selection and moves: indexes by name and position, the
// ends of the view and of a key range, moves clipped at both ends, searches
// past the end, positions by number, physical order over deleted slots,
// read-ahead, and a search that another process's change interrupts.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/storage/shared_file.h"
#include "testing/child_process.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::LE;
using mtest::Navne;
using mtest::Numre;
using mtest::TBytes;

// The Poster table (mtest::PosterTest) behind files that count and hook.
class CursorNavigationTest : public mtest::PosterTest {
 protected:
  void SetUp() override {
    PosterTest::SetUp();
    mtest::CountFileCalls(Engine(), Hooks);
  }

  std::shared_ptr<mtest::TFileCalls> Hooks = std::make_shared<mtest::TFileCalls>();
};

// ---------------------------------------------------------------------------
// Index selection

TEST_F(CursorNavigationTest, IndexesAreChosenByNameInAnyLetterCase) {
  MakePoster(5);
  TMORVATCursor& cursor = Open("Poster");
  ASSERT_TRUE(cursor.SetToRecordNumber(2));
  struct TCase {
    const char* Name;
    std::uint8_t IndexPos;
    const char* IndexName;
    // Record 2's place in the index's order.
    std::int32_t RecordNumber;
  };
  const TCase cases[] = {
      {"numre", Numre, "Numre", 2},
      {"NAVNE", Navne, "Navne", 4},
      {"", PrimaryIndexPos, "", 2},
      {"Navne", Navne, "Navne", 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.SetIndexName(c.Name);
    EXPECT_EQ(cursor.IndexPos(), c.IndexPos);
    EXPECT_EQ(cursor.IndexName(), c.IndexName);
    // The cursor stays on its record.
    EXPECT_EQ(cursor.CurRecordNumber(), 2);
    EXPECT_EQ(cursor.RecordNumber(), c.RecordNumber);
    EXPECT_EQ(cursor.BookmarkSize(), cursor.KeySize());
  }

  // An unknown name, or a position the table does not have, changes nothing.
  try {
    cursor.SetIndexName("Ukendt");
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrInvalidIndexName);
    EXPECT_EQ(E.ErrorIndexName(), "Ukendt");
  }
  EXPECT_EQ(ErrorOf([&] { cursor.SetIndexPos(3); }), ErrInvalidIndexName);
  EXPECT_EQ(cursor.IndexPos(), Navne);

  // The active index's name in another letter case does nothing: its range
  // stays. Another index drops it.
  TBytes low(cursor.KeySize());
  TBytes high(cursor.KeySize());
  cursor.FillKeyRemainderLow(low.data(), 0);
  cursor.FillKeyRemainderHigh(high.data(), 0);
  cursor.Tree().SetBeginKey(low.data());
  cursor.Tree().SetEndKey(high.data());
  cursor.Tree().SetRangeInEffect(true);
  cursor.RefreshRangeAndFilters();
  cursor.SetIndexName("nAVNE");
  EXPECT_TRUE(cursor.RangeInEffect());
  cursor.SetIndexName("Numre");
  EXPECT_FALSE(cursor.RangeInEffect());

  // Physical order has no name: the empty name then selects the primary
  // index.
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  EXPECT_TRUE(cursor.IsPhysicalNavigation());
  EXPECT_EQ(cursor.IndexName(), "");
  EXPECT_EQ(cursor.BookmarkSize(), 4);
  EXPECT_EQ(cursor.CurRecordNumber(), 2);
  EXPECT_EQ(cursor.RecordNumber(), 0);
  cursor.SetIndexName("");
  EXPECT_EQ(cursor.IndexPos(), PrimaryIndexPos);
  EXPECT_EQ(cursor.CurRecordNumber(), 2);
  EXPECT_EQ(cursor.IndexCount(), 2);
  EXPECT_TRUE(cursor.AutoPrimaryIndex());
}

// A post switches to each index and back for every record. The index
// switched back to is the one at its position now: after an index before it
// was dropped (the later ones moving down), and after a stopped build put
// the definitions back as they were.
TEST_F(CursorNavigationTest, AnIndexSwitchedBackToIsTheOneAtItsPositionNow) {
  MakePoster(0);
  TMORVATCursor& cursor = Open("Poster", [](TMORVATCursor& C) { C.SetExclusive(true); });
  // Beloeb orders the records otherwise than Nummer and Navn do.
  const auto insert = [&cursor](std::int32_t Nummer, std::int32_t Beloeb) {
    TBytes record = PosterRecord(cursor, Nummer, &Beloeb);
    mtest::InsertRecord(cursor, record.data());
  };
  insert(10, 2);
  insert(20, 3);
  insert(30, 1);
  TMORVATIndexDefinition beloeb = mtest::Index("Beloeb", {3});
  cursor.AddSecondaryIndex(beloeb);
  // The Nummer values in the order of the index at the position.
  const auto order = [&cursor](std::uint8_t IndexPos) {
    cursor.SetIndexPos(IndexPos);
    std::vector<std::int32_t> numbers;
    TBytes record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0)
      numbers.push_back(Nummer(cursor, record.data()));
    return numbers;
  };
  using TOrder = std::vector<std::int32_t>;
  EXPECT_EQ(order(3), (TOrder{30, 10, 20}));
  EXPECT_EQ(order(2), (TOrder{30, 20, 10}));
  EXPECT_EQ(order(1), (TOrder{10, 20, 30}));

  cursor.DeleteIndex("Numre");
  EXPECT_EQ(order(2), (TOrder{30, 10, 20}));
  EXPECT_EQ(cursor.IndexName(), "Beloeb");
  EXPECT_EQ(order(1), (TOrder{30, 20, 10}));
  EXPECT_EQ(cursor.IndexName(), "Navne");

  // A primary index on Beloeb meets a duplicate and is not built: the
  // automatic one is back, in record ID order.
  insert(40, 0);
  insert(50, 1);
  cursor.OnDataLost = [](TDataLossCause, const std::string&, bool& Continue, bool&) {
    Continue = false;
  };
  TMORVATIndexDefinition primary = mtest::Index("", {3}, true);
  cursor.AddPrimaryIndex(primary);
  EXPECT_TRUE(cursor.AutoPrimaryIndex());
  insert(60, 9);
  EXPECT_EQ(order(2), (TOrder{40, 30, 50, 10, 20, 60}));
  EXPECT_EQ(order(PrimaryIndexPos), (TOrder{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(cursor.IndexName(), "");
  EXPECT_EQ(cursor.KeySize(), 5);
  delete &cursor;
}

// ---------------------------------------------------------------------------
// Moves

TEST_F(CursorNavigationTest, MovesAreClippedAtBothEndsInEitherOrder) {
  MakePoster(5);
  TMORVATCursor& cursor = Open("Poster");
  struct TCase {
    std::int32_t From;  // record number
    std::int32_t N;
    std::int32_t Nummer;
    bool AtBOF;
    bool AtEOF;
  };
  const TCase cases[] = {
      {3, 5, 50, false, true},   {2, -5, 10, true, false},      {3, 2, 50, false, false},
      {3, -2, 10, false, false}, {5, 1, 50, false, true},       {1, -1, 10, true, false},
      {4, 0, 40, false, false},  {3, INT_MAX, 50, false, true}, {3, INT_MIN, 10, true, false},
  };
  for (const std::uint8_t order : {PrimaryIndexPos, Numre, PhysicalOrderIndexPos}) {
    cursor.SetIndexPos(order);
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "order " << int{order} << ", from " << c.From << " by " << c.N);
      ASSERT_TRUE(cursor.SetToRecordNumber(c.From));
      cursor.MoveBy(c.N);
      EXPECT_EQ(Nummer(cursor), c.Nummer);
      EXPECT_EQ(cursor.IsBOF(), c.AtBOF);
      EXPECT_EQ(cursor.IsEOF(), c.AtEOF);
    }
  }
}

TEST_F(CursorNavigationTest, AnEmptyTableLeavesBothFlagsSet) {
  MakePoster(0);
  TMORVATCursor& cursor = Open("Poster");
  for (const std::uint8_t order : {PrimaryIndexPos, PhysicalOrderIndexPos}) {
    SCOPED_TRACE(int{order});
    cursor.SetIndexPos(order);
    const std::function<void()> moves[] = {
        [&] { cursor.SetToBegin(); },
        [&] { cursor.SetToEnd(); },
        [&] { cursor.MoveBy(1); },
        [&] { cursor.MoveBy(-1); },
        [&] { EXPECT_FALSE(cursor.SetToRecordNumber(1)); },
    };
    for (const auto& move : moves) {
      move();
      EXPECT_TRUE(cursor.IsBOF());
      EXPECT_TRUE(cursor.IsEOF());
      EXPECT_EQ(cursor.CurRecordNumber(), 0);
      EXPECT_EQ(cursor.RecordCount(), 0);
    }
  }
}

// SetToBookmark is the cursor's search by key: exact, or to the nearest key
// at or after it, which past the last key is the last one with IsEOF; an
// exact search that finds nothing ends there too, beside the key's place.
TEST_F(CursorNavigationTest, SearchesNearestAndExactIncludingPastTheEnd) {
  MakePoster(5);
  TMORVATCursor& cursor = Open("Poster");
  cursor.SetIndexPos(Numre);
  struct TCase {
    const char* Name;
    std::int32_t Key;  // Nummer, padded low
    bool Near;
    bool Reached;
    std::int32_t Nummer;  // where the cursor ends; it starts on 40
    bool AtEOF;
    std::int32_t Next;  // what a step forward reads then; -1 the end
  };
  // A key not found leaves the cursor beside its place, on the nearest
  // record: a step forward goes from the place.
  const TCase cases[] = {
      {"exact past the end", 1000, false, false, 50, true, -1},
      {"nearest past the end", 1000, true, true, 50, true, -1},
      {"exact between keys", 25, false, false, 30, false, 30},
      {"nearest between keys", 25, true, true, 30, false, 30},
      {"nearest before the first", 5, true, true, 10, false, 10},
      {"nearest last key", 50, true, true, 50, false, 50},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(cursor.SetToRecordNumber(4));
    const TBytes key = NummerKey(cursor, c.Key, /*High=*/false);
    EXPECT_EQ(cursor.SetToBookmark(key.data(), c.Near), c.Reached);
    EXPECT_EQ(Nummer(cursor), c.Nummer);
    EXPECT_EQ(cursor.IsEOF(), c.AtEOF);
    EXPECT_FALSE(cursor.IsBOF());
    TBytes record = mtest::NewRecord(cursor);
    const TMORVATErrorCode code = cursor.GetNextRecord(record.data());
    EXPECT_EQ(code == 0 ? Nummer(cursor, record.data()) : -1, c.Next);
  }
  // An exact search finds a whole key.
  ASSERT_TRUE(cursor.SetToRecordNumber(2));
  TBytes bookmark(cursor.BookmarkSize());
  cursor.GetBookmark(bookmark.data());
  cursor.SetToEnd();
  EXPECT_TRUE(cursor.SetToBookmark(bookmark.data(), false));
  EXPECT_EQ(Nummer(cursor), 20);

  // In physical order a bookmark is a slot number: past the slots in use it
  // comes to the last one.
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  const TBytes past = LE<std::int32_t>(99);
  EXPECT_FALSE(cursor.SetToBookmark(past.data(), false));
  EXPECT_TRUE(cursor.SetToBookmark(past.data(), true));
  EXPECT_EQ(Nummer(cursor), 50);
}

// With 1024-byte pages the index of Nummer spreads over several leaves. A
// range whose end key lies between the last key of the first leaf and the
// first key of the second ends on the first leaf, one sequence number below
// the second leaf's first key; record numbers count from the range's start.
TEST_F(CursorNavigationTest, ARangeWhoseEndLiesBeforeALeafsFirstKey) {
  constexpr std::int32_t Count = 300;
  MakePoster(Count, 1024);
  TMORVATCursor& cursor = Open("Poster");
  cursor.SetIndexPos(Numre);
  cursor.SetToBegin();
  const std::int32_t first_leaf = cursor.Tree().CurrentPage().NumberOfKeys();
  ASSERT_LT(first_leaf, Count);
  ASSERT_GT(first_leaf, 3);

  // Positions by number, across the leaves.
  for (const std::int32_t n : {1, first_leaf, first_leaf + 1, Count}) {
    EXPECT_TRUE(cursor.SetToRecordNumber(n)) << n;
    EXPECT_EQ(Nummer(cursor), 10 * n);
    EXPECT_EQ(cursor.RecordNumber(), n);
  }
  EXPECT_FALSE(cursor.SetToRecordNumber(Count + 1));
  EXPECT_TRUE(cursor.IsEOF());
  EXPECT_EQ(Nummer(cursor), 10 * Count);
  EXPECT_FALSE(cursor.SetToRecordNumber(0));
  EXPECT_TRUE(cursor.IsBOF());
  EXPECT_EQ(Nummer(cursor), 10);

  const TBytes begin = NummerKey(cursor, 30, /*High=*/false);
  const TBytes end = NummerKey(cursor, 10 * (first_leaf + 1) - 5, /*High=*/true);
  cursor.Tree().SetBeginKey(begin.data());
  cursor.Tree().SetEndKey(end.data());
  cursor.Tree().SetRangeInEffect(true);
  cursor.RefreshRangeAndFilters();
  EXPECT_EQ(cursor.BeginSequenceNumber(), 3);
  EXPECT_EQ(cursor.EndSequenceNumber(), first_leaf);
  EXPECT_EQ(cursor.RecordCount(), first_leaf - 2);

  cursor.SetToEnd();
  EXPECT_EQ(Nummer(cursor), 10 * first_leaf);
  EXPECT_TRUE(cursor.IsEOF());
  EXPECT_EQ(cursor.SequenceNumber(), first_leaf);
  EXPECT_EQ(cursor.RecordNumber(), first_leaf - 2);
  cursor.SetToBegin();
  EXPECT_EQ(Nummer(cursor), 30);
  EXPECT_EQ(cursor.RecordNumber(), 1);
  EXPECT_TRUE(cursor.SetToRecordNumber(4));
  EXPECT_EQ(Nummer(cursor), 60);
  cursor.MoveBy(Count);
  EXPECT_EQ(Nummer(cursor), 10 * first_leaf);
  EXPECT_TRUE(cursor.IsEOF());
}

// Physical order walks the slots and passes over deleted ones; a slot
// reused by an insert through another cursor is seen at the next operation.
TEST_F(CursorNavigationTest, PhysicalOrderPassesOverDeletedSlots) {
  MakePoster(6);
  TMORVATCursor& writer = Open("Poster");
  for (const std::int32_t slot : {1, 3, 6})
    mtest::DeleteRecord(writer, slot);
  TMORVATCursor& cursor = Open("Poster");
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  EXPECT_EQ(cursor.RecordCount(), 3);

  cursor.SetToBegin();
  EXPECT_TRUE(cursor.IsBOF());
  EXPECT_EQ(cursor.CurRecordNumber(), 2);
  // The slots each record read stands on, to the end of the view.
  const auto walk = [&](bool Forward) {
    std::vector<std::int32_t> slots;
    while ((Forward ? cursor.GetNextRecord(nullptr) : cursor.GetPriorRecord(nullptr)) == 0)
      slots.push_back(cursor.PhysicalRecordNumber());
    return slots;
  };
  EXPECT_EQ(walk(true), (std::vector<std::int32_t>{2, 4, 5}));
  EXPECT_TRUE(cursor.IsEOF());
  EXPECT_EQ(cursor.CurRecordNumber(), 5);
  EXPECT_EQ(walk(false), (std::vector<std::int32_t>{5, 4, 2}));
  EXPECT_TRUE(cursor.IsBOF());

  cursor.SetToEnd();
  EXPECT_EQ(cursor.CurRecordNumber(), 5);
  EXPECT_TRUE(cursor.IsEOF());
  // The last slot deleted is used again first.
  EXPECT_EQ(Insert(writer, 70), 6);
  cursor.SetToEnd();
  EXPECT_EQ(cursor.CurRecordNumber(), 6);
  EXPECT_EQ(Nummer(cursor), 70);
  EXPECT_EQ(cursor.RecordCount(), 4);
  // A record number counts the active records (2, 4, 5, 6); a slot number
  // finds its record, or the next active one.
  EXPECT_TRUE(cursor.SetToRecordNumber(2));
  EXPECT_EQ(cursor.CurRecordNumber(), 4);
  cursor.SetToPhysicalRecordNumber(3);
  cursor.RefreshCurrentRecord();
  cursor.VerifyCurrentRecord(ReadAheadForward);
  EXPECT_EQ(cursor.CurRecordNumber(), 4);
}

// A move by N in physical order passes N active records: deleted slots,
// which the walk's record numbers hold until it meets them, do not count,
// nor in positions by number and in blocks read from an offset.
TEST_F(CursorNavigationTest, PhysicalMovesCountActiveRecordsOnly) {
  MakePoster(8);
  TMORVATCursor& writer = Open("Poster");
  for (const std::int32_t slot : {3, 6})
    mtest::DeleteRecord(writer, slot);
  TMORVATCursor& cursor = Open("Poster");
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  // Active: 1, 2, 4, 5, 7, 8.
  struct TCase {
    std::int32_t From;  // slot
    std::int32_t N;
    std::int32_t Slot;
    bool AtBOF;
    bool AtEOF;
  };
  const TCase moves[] = {
      {2, 2, 5, false, false},  {1, 3, 5, false, false}, {7, -2, 4, false, false},
      {8, -4, 2, false, false}, {2, 5, 8, false, true},  {4, -2, 1, false, false},
      {4, -3, 1, true, false},  {1, 5, 8, false, false}, {8, -5, 1, false, false},
  };
  for (const TCase& c : moves) {
    SCOPED_TRACE(testing::Message() << "from " << c.From << " by " << c.N);
    // The walk holds every slot again, the deleted ones included.
    cursor.RefreshRangeAndFilters();
    ASSERT_TRUE(cursor.SetToBookmark(LE(c.From).data(), false));
    cursor.MoveBy(c.N);
    EXPECT_EQ(cursor.CurRecordNumber(), c.Slot);
    EXPECT_EQ(cursor.IsBOF(), c.AtBOF);
    EXPECT_EQ(cursor.IsEOF(), c.AtEOF);
  }
  struct TNumber {
    std::int32_t Value;
    bool Reached;
    std::int32_t Slot;
  };
  const TNumber numbers[] = {{1, true, 1}, {3, true, 4}, {5, true, 7}, {6, true, 8}, {7, false, 8}};
  for (const TNumber& c : numbers) {
    SCOPED_TRACE(c.Value);
    cursor.RefreshRangeAndFilters();
    EXPECT_EQ(cursor.SetToRecordNumber(c.Value), c.Reached);
    EXPECT_EQ(cursor.CurRecordNumber(), c.Slot);
  }

  // Blocks from an offset: by number, and counted from the nearer end by a
  // result set over the table.
  TMORVATCursor& source = Open("Poster", [](TMORVATCursor& C) {
    C.SetResultSet(true);
    C.SetSourceTable(true);
  });
  struct TBlockCase {
    TMORVATCursor* Reader;
    std::int32_t Offset;
    std::vector<std::int32_t> Slots;
  };
  const TBlockCase blocks[] = {
      {&cursor, 3, {4, 5}}, {&cursor, 5, {7, 8}}, {&source, 2, {2, 4}}, {&source, 5, {7, 8}}};
  for (const TBlockCase& c : blocks) {
    SCOPED_TRACE(c.Offset);
    TMORVATCursor& reader = *c.Reader;
    reader.RefreshRangeAndFilters();
    std::int32_t count = 2;
    TBytes records(2 * static_cast<std::size_t>(reader.RecordSize()));
    TBytes bookmarks(2 * reader.BookmarkSize());
    EXPECT_EQ(reader.ReadAbsoluteRecordBlock(c.Offset, count, records.data(), bookmarks.data()), 0);
    ASSERT_EQ(count, 2);
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(GetRecordNo(records.data() + i * static_cast<std::size_t>(reader.RecordSize())),
                c.Slots[i])
          << i;
  }
}

// A walk reads each record still there when it comes to it, also when
// another cursor deletes records ahead of it between its steps (the very
// next one included), in physical order and along both indexes, forward and
// backward, over many leaves: against a model of the records left.
TEST_F(CursorNavigationTest, WalksPassOverRecordsDeletedAheadBetweenSteps) {
  constexpr std::int32_t Count = 400;
  struct TCase {
    const char* Name;
    std::uint8_t IndexPos;
    bool Forward;
  };
  const TCase cases[] = {
      {"physical, forward", PhysicalOrderIndexPos, true},
      {"physical, backward", PhysicalOrderIndexPos, false},
      {"Numre, forward", Numre, true},
      {"Numre, backward", Numre, false},
      {"Navne, forward", Navne, true},
      {"Navne, backward", Navne, false},
  };
  MakePoster(Count, /*IndexPageSize=*/1024);
  TMORVATCursor& writer = Open("Poster");
  std::vector<bool> alive(Count + 1, true);
  std::mt19937 random(76);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATCursor& cursor = Open("Poster");
    cursor.SetIndexPos(c.IndexPos);
    // Record n (Nummer 10 n) lies in slot n; Navne sorts the records
    // backwards.
    std::vector<std::int32_t> order;
    for (std::int32_t n = 1; n <= Count; ++n)
      order.push_back(n);
    if ((c.IndexPos == Navne) == c.Forward) std::reverse(order.begin(), order.end());
    if (c.Forward)
      cursor.SetToBegin();
    else
      cursor.SetToEnd();
    std::vector<std::int32_t> walked;
    std::vector<std::int32_t> expected;
    std::size_t at = 0;
    for (std::int32_t step = 0;; ++step) {
      // Every other step one of the next few records goes, often the next.
      if (step % 2 == 1) {
        std::size_t ahead = at + std::uniform_int_distribution<std::size_t>(0, 6)(random);
        while (ahead < order.size() && !alive[static_cast<std::size_t>(order[ahead])])
          ++ahead;
        if (ahead < order.size()) {
          alive[static_cast<std::size_t>(order[ahead])] = false;
          mtest::DeleteRecord(writer, order[ahead]);
        }
      }
      while (at < order.size() && !alive[static_cast<std::size_t>(order[at])])
        ++at;
      const TMORVATErrorCode code =
          c.Forward ? cursor.GetNextRecord(nullptr) : cursor.GetPriorRecord(nullptr);
      if (code != 0) {
        EXPECT_EQ(code, c.Forward ? ErrEndOfTable : ErrBeginningOfTable);
        break;
      }
      walked.push_back(Nummer(cursor) / 10);
      ASSERT_LE(walked.size(), order.size());
      if (at < order.size()) expected.push_back(order[at++]);
    }
    EXPECT_EQ(at, order.size());
    EXPECT_EQ(walked, expected);
    delete &cursor;
  }
}

// Another session deletes the record next to the walk's current one and
// adds a record, which takes the freed slot with a key that sorts
// elsewhere: the walk goes on by key from the record it stands on, as a
// model of the table says, in every order and both directions.
TEST_F(CursorNavigationTest, AWalkGoesByKeyWhenTheNextRecordsSlotIsReused) {
  constexpr std::int32_t Count = 30;
  struct TCase {
    const char* Name;
    std::uint8_t IndexPos;
    bool Forward;
    std::int32_t At;  // the Nummer / 10 the walk stands on
  };
  const TCase cases[] = {
      {"primary, forward", 0, true, 8},    {"primary, backward", 0, false, 20},
      {"Numre, forward", Numre, true, 12}, {"Numre, backward", Numre, false, 25},
      {"Navne, forward", Navne, true, 17}, {"Navne, backward", Navne, false, 5},
  };
  MakePoster(Count, /*IndexPageSize=*/1024);
  // The writer is of another session, and changes the table by its posts.
  TMORVATSessionManager otherSession(Engine());
  TMORVATCursor& writer = OpenElsewhere(otherSession, Dir());
  // The model: Nummer / 10 and slot of each record, in insertion order (the
  // primary index's); Navne sorts by Nummer backwards.
  struct TModelRecord {
    std::int32_t Number;
    std::int32_t Slot;
  };
  std::vector<TModelRecord> model;
  for (std::int32_t n = 1; n <= Count; ++n)
    model.push_back({n, n});
  const auto inOrder = [&model](std::uint8_t IndexPos, bool Forward) {
    std::vector<TModelRecord> order = model;
    if (IndexPos == Numre)
      std::sort(order.begin(), order.end(), [](auto& A, auto& B) { return A.Number < B.Number; });
    else if (IndexPos == Navne)
      std::sort(order.begin(), order.end(), [](auto& A, auto& B) { return A.Number > B.Number; });
    if (!Forward) std::reverse(order.begin(), order.end());
    return order;
  };
  std::int32_t added = 1000;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATCursor& cursor = Open("Poster");
    cursor.SetIndexPos(c.IndexPos);
    if (c.Forward)
      cursor.SetToBegin();
    else
      cursor.SetToEnd();
    do
      ASSERT_EQ(c.Forward ? cursor.GetNextRecord(nullptr) : cursor.GetPriorRecord(nullptr), 0);
    while (Nummer(cursor) != 10 * c.At);
    const std::vector<TModelRecord> before = inOrder(c.IndexPos, c.Forward);
    const auto at = std::find_if(before.begin(), before.end(),
                                 [&](const TModelRecord& R) { return R.Number == c.At; });
    ASSERT_TRUE(at != before.end() && at + 1 != before.end());
    const TModelRecord next = *(at + 1);
    ASSERT_TRUE(mtest::StandOn(writer, next.Slot));
    mtest::PostDelete(writer);
    TBytes record = PosterRecord(writer, 10 * added);
    EXPECT_EQ(mtest::PostInsert(writer, record.data()), next.Slot);
    std::erase_if(model, [&](const TModelRecord& R) { return R.Number == next.Number; });
    model.push_back({added++, next.Slot});

    std::vector<std::int32_t> walked;
    while ((c.Forward ? cursor.GetNextRecord(nullptr) : cursor.GetPriorRecord(nullptr)) == 0)
      walked.push_back(Nummer(cursor) / 10);
    const std::vector<TModelRecord> after = inOrder(c.IndexPos, c.Forward);
    std::vector<std::int32_t> expected;
    for (auto it = std::find_if(after.begin(), after.end(),
                                [&](const TModelRecord& R) { return R.Number == c.At; }) +
                   1;
         it != after.end(); ++it)
      expected.push_back(it->Number);
    EXPECT_EQ(walked, expected);
    delete &cursor;
  }
}

// ---------------------------------------------------------------------------
// Read-ahead

TEST_F(CursorNavigationTest, ReadAheadCountsFollowTheRecordNumbersAhead) {
  MakePoster(10);
  TMORVATCursor& cursor = Open("Poster");
  struct TCase {
    std::uint8_t Order;
    std::int32_t MaxCount;
    std::uint8_t Direction;
    std::int32_t ReadAheadRecords;
    std::int32_t Count;
  };
  // The cursor stands on the third of 10 records, in an order in which the
  // record numbers run on by one (in Navne, record 8, back by one). A run
  // is counted along the leaf whichever way its numbers lie.
  const TCase cases[] = {
      {PhysicalOrderIndexPos, 4, ReadAheadForward, 1, 4},
      {PhysicalOrderIndexPos, 20, ReadAheadForward, 1, 8},
      {PhysicalOrderIndexPos, 20, ReadAheadBackward, 1, 3},
      {PhysicalOrderIndexPos, 2, ReadAheadForward, 6, 6},
      {PrimaryIndexPos, 20, ReadAheadForward, 1, 8},
      {PrimaryIndexPos, 20, ReadAheadBackward, 1, 3},
      {PrimaryIndexPos, 1, ReadAheadForward, 1, 1},
      {PrimaryIndexPos, 1, ReadAheadForward, 5, 5},
      {Navne, 20, ReadAheadForward, 1, 3},
      {Navne, 20, ReadAheadBackward, 1, 8},
      {Navne, 2, ReadAheadBackward, 1, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.Order} << " " << c.MaxCount << " " << int{c.Direction}
                                    << " " << c.ReadAheadRecords);
    cursor.SetIndexPos(c.Order);
    ASSERT_TRUE(cursor.SetToRecordNumber(3));
    cursor.SetReadAheadRecords(c.ReadAheadRecords);
    const std::int32_t reads = cursor.TotalReadAheads();
    const std::int32_t size = cursor.TotalSizeReadAheads();
    EXPECT_EQ(cursor.CountReadAheadRecords(c.MaxCount, c.Direction), c.Count);
    EXPECT_EQ(cursor.TotalReadAheads(), reads + 1);
    EXPECT_EQ(cursor.TotalSizeReadAheads(), size + c.Count);
  }
}

// The data file's cache reads as many records at once as the cursor asks
// for: a cold scan of 64 records with RecordsToRead 16 takes a handful of
// reads, record by record 64. So does a scan whose record numbers run the
// other way (Navne forward, the primary index backward): the records come
// in the same order as when read one by one.
TEST_F(CursorNavigationTest, AScanReadsAheadAsManyRecordsAsTheCursorWants) {
  constexpr std::int32_t Count = 64;
  MakePoster(Count);
  TMORVATCursor& cursor = Open("Poster");
  struct TCase {
    std::uint8_t Order;
    bool Forward;
    std::int32_t RecordsToRead;
    int MinReads;
    int MaxReads;
  };
  const TCase cases[] = {
      {PhysicalOrderIndexPos, true, 1, Count, 1000},
      {PhysicalOrderIndexPos, true, 16, 1, 10},
      {PrimaryIndexPos, true, 16, 1, 10},
      {PrimaryIndexPos, false, 16, 1, 10},
      {Navne, true, 1, Count, 1000},
      {Navne, true, 16, 1, 10},
      {Navne, false, 16, 1, 10},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.Order} << " " << c.Forward << " " << c.RecordsToRead);
    cursor.SetIndexPos(c.Order);
    cursor.SetRecordsToRead(c.RecordsToRead);
    if (c.Forward)
      cursor.SetToBegin();
    else
      cursor.SetToEnd();
    cursor.FreeBuffers();
    const int before = Hooks->DataReads;
    std::vector<std::int32_t> numre;
    while ((c.Forward ? cursor.GetNextRecord(nullptr) : cursor.GetPriorRecord(nullptr)) == 0)
      numre.push_back(Nummer(cursor));
    // Record n holds Nummer 10 n; Navne sorts the records backwards.
    std::vector<std::int32_t> expected;
    for (std::int32_t n = 1; n <= Count; ++n)
      expected.push_back(10 * n);
    if (c.Forward == (c.Order == Navne)) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(numre, expected);
    EXPECT_GE(Hooks->DataReads - before, c.MinReads);
    EXPECT_LE(Hooks->DataReads - before, c.MaxReads);
  }
}

// ---------------------------------------------------------------------------
// Steps from a record that left the view

// One record of the table as its slot holds it.
struct TStoredRecord {
  std::int32_t Slot;
  std::int32_t ID;
  std::int32_t N;
  std::int32_t B;
};

// What a cursor shows of Steder: an order (physical, or the index on N,
// whose keys end in the record ID) and what restricts the view.
struct TView {
  const char* Name;
  bool Physical;
  bool Range;   // N from 5 to 14
  bool Filter;  // B > 3
};

class CursorPlaceTest : public mtest::CursorTest {
 protected:
  static constexpr std::int32_t RangeLow = 5;
  static constexpr std::int32_t RangeHigh = 14;
  static constexpr std::int32_t FilterAbove = 3;

  static TBytes Row(TMORVATCursor& Cursor, std::int32_t N, std::int32_t B) {
    TBytes record = mtest::NewRecord(Cursor);
    Cursor.PutField(1, record.data(), LE(N).data());
    Cursor.PutField(2, record.data(), LE(B).data());
    return record;
  }
  static std::int32_t Field(TMORVATCursor& Cursor, const std::uint8_t* Record,
                            std::int32_t FieldNum) {
    std::int32_t value = 0;
    bool blank = true;
    Cursor.GetField(FieldNum, Record, &value, blank);
    return value;
  }

  // The live records, read slot by slot: the model the views are worked
  // out from.
  static std::vector<TStoredRecord> Stored(TMORVATCursor& Reader) {
    std::vector<TStoredRecord> records;
    Reader.RunOperation([&] {
      Reader.ForceRefresh();
      TBytes record = mtest::NewRecord(Reader);
      for (std::int32_t slot = 1; slot <= Reader.PhysicalRecordsUsed(); ++slot) {
        Reader.ReadRecordIntoBuffer(slot, record.data());
        if (GetRecordStatus(record.data()) == RecordStatusDeleted) continue;
        records.push_back({slot, GetRecordID(record.data()), Field(Reader, record.data(), 1),
                           Field(Reader, record.data(), 2)});
      }
    });
    return records;
  }

  // The place of a record in the view's order.
  static std::pair<std::int64_t, std::int64_t> Place(const TView& View,
                                                     const TStoredRecord& Record) {
    if (View.Physical) return {Record.Slot, 0};
    return {Record.N, Record.ID};
  }
  static bool Visible(const TView& View, const TStoredRecord& Record) {
    return (!View.Range || (Record.N >= RangeLow && Record.N <= RangeHigh)) &&
           (!View.Filter || Record.B > FilterAbove);
  }
  // The record IDs the view shows, in its order.
  static std::vector<TStoredRecord> Shown(const TView& View, std::vector<TStoredRecord> Records) {
    std::erase_if(Records, [&](const TStoredRecord& R) { return !Visible(View, R); });
    std::sort(Records.begin(), Records.end(), [&](const TStoredRecord& A, const TStoredRecord& B) {
      return Place(View, A) < Place(View, B);
    });
    return Records;
  }

  // Sets up the cursor's view; returns the filter's handle (0 for none).
  std::int32_t ShowView(TMORVATCursor& Cursor, const TView& View) {
    Cursor.SetIndexPos(View.Physical ? PhysicalOrderIndexPos : 1);
    std::int32_t filter = 0;
    if (View.Filter) {
      filter = Cursor.AddFilter("B > " + std::to_string(FilterAbove));
      Cursor.ActivateFilter(filter);
    }
    if (View.Range) SetNRange(Cursor);
    return filter;
  }
  static void SetNRange(TMORVATCursor& Cursor) {
    const TBytes low = Row(Cursor, RangeLow, 0);
    const TBytes high = Row(Cursor, RangeHigh, 0);
    Cursor.SetRange(false, low.data(), 1, high.data(), 1);
  }
};

// A cursor steps from the place of the record it stood on, also when that
// record left the view: deleted by another cursor of the process or by its
// own post, given another key (out of the range, or elsewhere in the
// order), changed out of the filter, made invisible by a filter or range
// set while it stood there, or when other records changed around it; a
// record the cursor posts itself takes the place over. One step forward
// gives the first record shown after the place, one back the last before
// it; blocks of three and a second step go on from there. Worked out
// against the records as the slots hold them.
TEST_F(CursorPlaceTest, StepsGoFromThePlaceOfARecordThatLeftTheView) {
  MakeFieldTable("Steder", {mtest::FieldDef("N", dtInteger), mtest::FieldDef("B", dtInteger)}, {},
                 {mtest::Index("Nidx", {1})});
  TMORVATCursor& writer = Open("Steder");
  TMORVATCursor& reader = Open("Steder");
  std::mt19937 random(76);
  const auto pick = [&](std::int32_t Low, std::int32_t High) {
    return std::uniform_int_distribution<std::int32_t>(Low, High)(random);
  };
  const auto insert = [&] {
    TBytes record = Row(writer, pick(0, 19), pick(0, 7));
    mtest::PostInsert(writer, record.data());
  };
  for (int i = 0; i < 14; ++i)
    insert();

  enum TEvent {
    Nothing,
    DeletedElsewhere,
    RekeyedElsewhere,
    FilteredOutElsewhere,
    OtherChangedElsewhere,
    InsertedElsewhere,
    DeletedByItself,
    ViewRestrictedMeanwhile,
    InsertedByItselfAfterADelete,
    EventCount
  };
  // The steps: one or two records on, forward or back, or a block of three.
  struct TStep {
    const char* Name;
    bool Forward;
    std::size_t Count;
    bool Block;
  } const steps[] = {
      {"next", true, 1, false},       {"prior", false, 1, false},
      {"next twice", true, 2, false}, {"prior twice", false, 2, false},
      {"block ahead", true, 3, true}, {"block back", false, 3, true},
  };
  const TView views[] = {
      {"index order", false, false, false},
      {"index order in a range", false, true, false},
      {"index order with a filter", false, false, true},
      {"index order in a range with a filter", false, true, true},
      {"physical order", true, false, false},
      {"physical order with a filter", true, false, true},
  };
  for (const TView& view : views) {
    SCOPED_TRACE(view.Name);
    TMORVATCursor& cursor = Open("Steder");
    const std::int32_t filter = ShowView(cursor, view);
    for (int trial = 0; trial < 120; ++trial) {
      std::vector<TStoredRecord> shown = Shown(view, Stored(reader));
      if (shown.size() < 3) {
        insert();
        continue;
      }
      const auto event = static_cast<TEvent>(pick(0, EventCount - 1));
      const TStep& step = steps[pick(0, static_cast<std::int32_t>(std::size(steps)) - 1)];
      // Restricting the view meanwhile: the cursor stands on any record of
      // the table in the view's order when the filter or the range comes.
      const bool restrict = event == ViewRestrictedMeanwhile && (view.Filter || view.Range);
      const std::vector<TStoredRecord> candidates =
          restrict ? Shown({"", view.Physical, false, false}, Stored(reader)) : shown;
      const TStoredRecord from = candidates[static_cast<std::size_t>(
          pick(0, static_cast<std::int32_t>(candidates.size()) - 1))];
      SCOPED_TRACE(testing::Message() << "trial " << trial << ", event " << event << ", "
                                      << step.Name << ", from N " << from.N << " ID " << from.ID);
      // Where the cursor stands: the record it was put on, or the one it
      // posted last.
      TStoredRecord place = from;
      if (restrict) {
        if (view.Filter) cursor.DeactivateFilter(filter);
        if (view.Range) cursor.ResetRange();
      }
      ASSERT_TRUE(mtest::StandOn(cursor, from.Slot));
      switch (event) {
        case DeletedElsewhere:
          ASSERT_TRUE(mtest::StandOn(writer, from.Slot));
          mtest::PostDelete(writer);
          break;
        case RekeyedElsewhere:
        case FilteredOutElsewhere: {
          ASSERT_TRUE(mtest::StandOn(writer, from.Slot));
          const std::int32_t n = event == RekeyedElsewhere ? pick(0, 19) : from.N;
          const std::int32_t b = event == RekeyedElsewhere ? from.B : pick(0, 7);
          mtest::PostUpdate(writer, Row(writer, n, b).data());
          break;
        }
        case OtherChangedElsewhere: {
          const std::vector<TStoredRecord> all = Stored(reader);
          const TStoredRecord& other =
              all[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(all.size()) - 1))];
          if (other.Slot == from.Slot) break;
          ASSERT_TRUE(mtest::StandOn(writer, other.Slot));
          mtest::PostUpdate(writer, Row(writer, pick(0, 19), pick(0, 7)).data());
          break;
        }
        case InsertedElsewhere:
          insert();
          break;
        case DeletedByItself:
          mtest::PostDelete(cursor);
          break;
        case ViewRestrictedMeanwhile:
          if (view.Filter) cursor.ActivateFilter(filter);
          if (view.Range) SetNRange(cursor);
          break;
        case InsertedByItselfAfterADelete: {
          // Beside the place of a record deleted elsewhere, the cursor posts
          // a record of its own: the new record's place is its place. (Past
          // the last record the cursor would stand at the end, where the
          // crack outlasts a post.)
          if (from.ID == candidates.back().ID) break;
          ASSERT_TRUE(mtest::StandOn(writer, from.Slot));
          mtest::PostDelete(writer);
          TBytes row = Row(cursor, pick(0, 19), pick(0, 7));
          const std::int32_t slot = mtest::PostInsert(cursor, row.data());
          for (const TStoredRecord& record : Stored(reader))
            if (record.Slot == slot) place = record;
          break;
        }
        default:
          break;
      }
      shown = Shown(view, Stored(reader));
      // The records after the place, and before it.
      std::vector<std::int32_t> after;
      std::vector<std::int32_t> before;
      for (const TStoredRecord& record : shown) {
        if (Place(view, record) > Place(view, place)) after.push_back(record.ID);
        if (Place(view, record) < Place(view, place)) before.push_back(record.ID);
      }
      std::reverse(before.begin(), before.end());

      // What the step reads, record IDs, and the code that ended it; what
      // it should read from the place.
      std::vector<std::int32_t> read;
      TMORVATErrorCode code = 0;
      TBytes record = mtest::NewRecord(cursor);
      if (step.Block) {
        auto count = static_cast<std::int32_t>(step.Count);
        TBytes records(step.Count * record.size());
        TBytes bookmarks(step.Count * std::size_t{cursor.BookmarkSize()});
        code = step.Forward ? cursor.ReadNextRecordBlock(count, records.data(), bookmarks.data())
                            : cursor.ReadPriorRecordBlock(count, records.data(), bookmarks.data());
        for (std::int32_t i = 0; i < count; ++i)
          read.push_back(GetRecordID(records.data() + static_cast<std::size_t>(i) * record.size()));
        // Read back, the block holds them in ascending order.
        if (!step.Forward) std::reverse(read.begin(), read.end());
      } else {
        for (std::size_t i = 0; i < step.Count && code == 0; ++i) {
          code = step.Forward ? cursor.GetNextRecord(record.data())
                              : cursor.GetPriorRecord(record.data());
          if (code == 0) read.push_back(GetRecordID(record.data()));
        }
      }
      const std::vector<std::int32_t>& ahead = step.Forward ? after : before;
      const std::vector<std::int32_t> expected(
          ahead.begin(),
          ahead.begin() + static_cast<std::ptrdiff_t>(std::min(step.Count, ahead.size())));
      const TMORVATErrorCode expected_code =
          ahead.size() >= step.Count ? 0 : (step.Forward ? ErrEndOfTable : ErrBeginningOfTable);
      // The view as the slots hold it, record ID:N/B, for a failure.
      std::string view_text;
      for (const TStoredRecord& r : shown)
        view_text +=
            " " + std::to_string(r.ID) + ":" + std::to_string(r.N) + "/" + std::to_string(r.B);
      EXPECT_EQ(read, expected) << view_text;
      EXPECT_EQ(code, expected_code) << view_text;
    }
    delete &cursor;
  }
}

// ---------------------------------------------------------------------------
// Another process

// The cursor's search for the end has read the index's root from its cache
// when the first page it must read from disk takes the table's read lock;
// just then another process adds 100 records at the end and deletes the
// first 50. The lock finds the change, the cache is dropped, and the search
// starts over from the new root: the cursor ends on the new last record with
// the new count.
TEST_F(CursorNavigationTest, ASearchStartsOverAfterAnotherProcessChangedTheTable) {
  constexpr std::int32_t Count = 300;
  const std::string directory = Dir();
  mtest::ChildProcess child([directory](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 1;
    TMORVATSessionManager session(GetEngineManager());
    TMORVATCursor& writer = OpenElsewhere(session, directory);
    for (std::int32_t n = Count + 1; n <= Count + 100; ++n)
      Insert(writer, 10 * n);
    for (std::int32_t slot = 1; slot <= 50; ++slot)
      mtest::DeleteRecord(writer, slot);
    Self.SignalParent();
    return 0;
  });
  MakePoster(Count, 1024);
  TMORVATCursor& cursor = Open("Poster");
  // Its cache holds the root of Numre and its first leaf.
  cursor.SetIndexPos(Numre);
  EXPECT_EQ(Nummer(cursor), 10);

  bool changed = false;
  Hooks->BeforeNextLock = [&] {
    child.SignalChild();
    changed = child.WaitForChild();
  };
  cursor.SetToEnd();
  EXPECT_TRUE(changed);
  EXPECT_EQ(Nummer(cursor), 10 * (Count + 100));
  EXPECT_TRUE(cursor.IsEOF());
  EXPECT_EQ(cursor.RecordCount(), Count + 50);
  EXPECT_EQ(cursor.RecordNumber(), Count + 50);
  cursor.SetToBegin();
  EXPECT_EQ(Nummer(cursor), 510);
  EXPECT_EQ(child.Join(), 0);
}

}  // namespace
}  // namespace morvat
