// The cursor's posts: insert, update and delete with their keys, slots,
// checks, triggers and error event, and the failures that leave the table as
// it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_posts.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/exceptions.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::FieldDef;
using mtest::Index;

class CursorEditingTest : public mtest::PostTest {
 protected:
  void SetUp() override {
    PostTest::SetUp();
    MakeKunder();
  }
};

// A known hash is stored by a modify of a record with the very bytes it was
// given for (a marker digest shows it was taken), and by no other; a look at
// a slot gives what reading it gives, and nothing for a free or unused slot.
TEST_F(CursorEditingTest, AKnownHashServesOnlyItsRecordAndAPeekReadsWithoutMoving) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 10);
  Insert(cursor, 2, "Bravo", 20);
  Insert(cursor, 3, "Cesar", 30);
  Delete(cursor, 2);
  TMD5Digest marker;
  marker.Bytes.fill(0xAB);
  const auto stored = [&] {
    std::vector<std::uint8_t> record = mtest::NewRecord(cursor);
    EXPECT_EQ(cursor.GetCurrentRecord(record.data()), 0);
    return record;
  };
  std::vector<std::uint8_t> known;
  for (const std::int32_t amount : {11, 12}) {
    SCOPED_TRACE(amount);
    std::vector<std::uint8_t> record = Edit(cursor, 1);
    cursor.PutField(3, record.data(), &amount);
    // The known record is the first amount's.
    if (known.empty()) known = record;
    cursor.SetKnownRecordHash(known.data(), marker);
    cursor.ModifyRecord(record.data(), true, true, false);
    cursor.ClearKnownRecordHash();
    std::vector<std::uint8_t> now = stored();
    EXPECT_EQ(IntField(cursor, 3, now.data()), amount);
    if (amount == 11)
      EXPECT_EQ(GetRecordHash(now.data()), marker);
    else
      EXPECT_EQ(GetRecordHash(now.data()), cursor.Layout().CalcRecordHash(now.data()));
  }
  ASSERT_TRUE(Goto(cursor, 3));
  const std::vector<std::uint8_t> current = stored();
  std::vector<std::uint8_t> peeked = mtest::NewRecord(cursor);
  EXPECT_TRUE(cursor.PeekRecord(GetRecordNo(current.data()), peeked.data()));
  EXPECT_EQ(peeked, current);
  EXPECT_TRUE(cursor.PeekRecord(1, peeked.data()));
  EXPECT_EQ(IntField(cursor, 3, peeked.data()), 12);
  for (const std::int32_t slot : {0, 2, 4})
    EXPECT_FALSE(cursor.PeekRecord(slot, peeked.data())) << slot;
  EXPECT_EQ(stored(), current);
}

// A look at the slots after one, in one operation, finds what a look at
// each slot in turn finds: the live records in view (a filter's bits, free
// slots passed over) up to the count and reach asked for, ending at the
// first slot in view that the cache does not hold.
TEST_F(CursorEditingTest, APeekAtTheSlotsAfterOneFindsWhatPeekingEachFinds) {
  TMORVATCursor& cursor = Open("Kunder");
  constexpr std::int32_t Rows = 40;
  for (std::int32_t n = 1; n <= Rows; ++n)
    Insert(cursor, n, "N" + std::to_string(n), n % 7 == 0 ? 500 : n);
  for (const std::int32_t n : {5, 6, 20, Rows})
    Delete(cursor, n);
  // Only some slots cached: every third one, and slots 21 to 30.
  cursor.TableManager()->DataFile().FreeBuffers();
  std::vector<std::uint8_t> scratch = mtest::NewRecord(cursor);
  for (std::int32_t slot = 1; slot <= Rows; ++slot)
    if (slot % 3 != 0 || (slot > 20 && slot <= 30))
      cursor.ReadRecordIntoBuffer(slot, scratch.data());
  ASSERT_TRUE(cursor.IsRecordCached(2));
  ASSERT_FALSE(cursor.IsRecordCached(3));
  const auto size = static_cast<std::size_t>(cursor.RecordSize());
  const auto check = [&](const std::string& View) {
    for (std::int32_t after = 0; after <= Rows + 1; ++after)
      for (const std::int32_t reach : {1, 2, 5, 64})
        for (const std::size_t max : {std::size_t{1}, std::size_t{3}, std::size_t{15}}) {
          SCOPED_TRACE(View + " after " + std::to_string(after) + " reach " +
                       std::to_string(reach) + " max " + std::to_string(max));
          // One slot at a time.
          std::vector<std::int32_t> slots;
          std::vector<std::uint8_t> records;
          for (std::int32_t next = after + 1;
               slots.size() < max && next <= cursor.PhysicalRecordsUsed() && next - after <= reach;
               ++next) {
            if (cursor.FiltersInEffect() && !cursor.FilterBitmap().BitSet(next)) continue;
            if (!cursor.PeekRecord(next, scratch.data())) {
              if (!cursor.IsRecordCached(next)) break;
              continue;
            }
            slots.push_back(next);
            records.insert(records.end(), scratch.begin(), scratch.end());
          }
          std::vector<std::int32_t> gotSlots(max, -1);
          std::vector<std::uint8_t> got(max * size, 0xEE);
          const std::size_t count =
              cursor.PeekRecordsAfter(after, reach, max, got.data(), gotSlots.data());
          ASSERT_EQ(count, slots.size());
          gotSlots.resize(count);
          got.resize(count * size);
          EXPECT_EQ(gotSlots, slots);
          EXPECT_EQ(got, records);
        }
  };
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  check("all slots");
  cursor.ActivateFilter(cursor.AddFilter("Beloeb < 100"));
  ASSERT_TRUE(cursor.FiltersInEffect());
  ASSERT_FALSE(cursor.FilterBitmap().BitSet(7));
  check("filtered");
}

// Records stored, changed and deleted: every index holds each live record's
// key once and verifies, counts and the current record follow each post.
TEST_F(CursorEditingTest, PostsKeepRecordsIndexesAndCountsTogether) {
  TMORVATCursor& cursor = Open("Kunder");
  EXPECT_EQ(Insert(cursor, 3, "Cesar", 30), 1);
  EXPECT_EQ(cursor.CurRecordNumber(), 1);
  EXPECT_EQ(IntField(cursor, 1, cursor.CurrentRecordBuffer()), 3);
  EXPECT_EQ(Insert(cursor, 1, "Alfa", 10), 2);
  EXPECT_EQ(Insert(cursor, 2, "Bravo", 20), 3);
  EXPECT_EQ(cursor.TotalRecordCount(), 3);
  EXPECT_EQ(cursor.RecordCount(), 3);

  Update(cursor, 2, "Delta", 5);
  EXPECT_EQ(TextField(cursor, 2, cursor.CurrentRecordBuffer()), "Delta");
  Delete(cursor, 3);
  EXPECT_EQ(cursor.TotalRecordCount(), 2);
  EXPECT_EQ(cursor.RecordCount(), 2);

  const mtest::TTableState state = ReadState();
  EXPECT_TRUE(state.IndexesVerify);
  EXPECT_EQ(state.RecordCount, 2);
  ASSERT_EQ(state.Keys.size(), 3u);
  // Primary index by Nummer: 1 (slot 2), 2 (slot 3); the Beloeb index by
  // amount: 5 (slot 3), 10 (slot 2).
  for (const auto& keys : state.Keys)
    ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(state.Keys[0][0].second, 2);
  EXPECT_EQ(state.Keys[0][1].second, 3);
  EXPECT_EQ(state.Keys[Beloeb][0].second, 3);
  EXPECT_EQ(state.Keys[Beloeb][1].second, 2);
  // Navne: Alfa, Delta.
  EXPECT_EQ(state.Keys[Navne][1].second, 3);

  // The auto-increment field took 1, 2, 3 in order of insertion and an
  // update leaves it as it is.
  ASSERT_TRUE(Goto(cursor, 2));
  EXPECT_EQ(IntField(cursor, 4, cursor.CurrentRecordBuffer()), 3);
  EXPECT_EQ(cursor.LastAutoIncID(), 3);
}

TEST_F(CursorEditingTest, DeletedSlotsAreReusedLastDeletedFirst) {
  TMORVATCursor& cursor = Open("Kunder");
  for (std::int32_t n = 1; n <= 5; ++n)
    Insert(cursor, n, "N" + std::to_string(n), n);
  Delete(cursor, 2);
  Delete(cursor, 4);
  EXPECT_EQ(cursor.NextFreeRecordNumber(), 4);
  EXPECT_EQ(Insert(cursor, 6, "N6", 6), 4);
  EXPECT_EQ(Insert(cursor, 7, "N7", 7), 2);
  EXPECT_EQ(Insert(cursor, 8, "N8", 8), 6);
  EXPECT_EQ(cursor.PhysicalRecordsUsed(), 6);
  EXPECT_TRUE(ReadState().IndexesVerify);
}

// A duplicate key in any unique index, on insert or update, raises 9729
// naming the index and leaves the table exactly as it was.
// An update builds and replaces only the keys of the indexes whose fields
// it changes: each index keeps exactly one key per record, in order.
TEST_F(CursorEditingTest, AnUpdateReplacesTheKeysWhoseFieldsChanged) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Bravo", 10);
  Insert(cursor, 2, "Delta", 30);
  struct TCase {
    const char* Name;
    const char* Navn;
    std::int32_t Beloeb;
    std::int32_t FirstByName;    // the slot first in name order
    std::int32_t FirstByAmount;  // the slot first in amount order
  };
  const TCase cases[] = {
      {"name only", "Alfa", 30, 2, 1},
      {"amount only", "Alfa", 5, 2, 2},
      {"neither", "Alfa", 5, 2, 2},
      {"both", "Echo", 40, 1, 1},
      {"name back, amount kept", "Alfa", 40, 2, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Update(cursor, 2, c.Navn, c.Beloeb);
    const mtest::TTableState state = ReadState();
    EXPECT_TRUE(state.IndexesVerify);
    ASSERT_EQ(state.Keys.size(), 3u);
    for (const auto& keys : state.Keys)
      ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(state.Keys[0][0].second, 1);
    EXPECT_EQ(state.Keys[Navne][0].second, c.FirstByName);
    EXPECT_EQ(state.Keys[Beloeb][0].second, c.FirstByAmount);
  }
}

// An update compares the key fields of the indexes the table has at that
// time: a field that no index held at the cursor's last update but one
// added since holds changes that index's key, and a field whose index was
// dropped changes none.
TEST_F(CursorEditingTest, AnUpdateKeepsTheIndexesAddedAndDroppedSinceTheLastOne) {
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& C) { C.SetExclusive(true); });
  Insert(cursor, 1, "Alfa", 10);
  Insert(cursor, 2, "Bravo", 20);
  const auto setLoebenr = [&](std::int32_t Nummer, std::int32_t Value) {
    std::vector<std::uint8_t> record = Edit(cursor, Nummer);
    cursor.PutField(4, record.data(), &Value);
    cursor.ModifyRecord(record.data(), true, true, false);
  };
  setLoebenr(1, 50);
  TMORVATIndexDefinition loebenr = Index("Loebenr", {4});
  cursor.AddSecondaryIndex(loebenr);
  constexpr std::uint8_t byLoebenr = 3;
  const auto firstByLoebenr = [&] {
    const mtest::TTableState state = mtest::StateOf(cursor);
    EXPECT_TRUE(state.IndexesVerify);
    return state.Keys.size() > byLoebenr && !state.Keys[byLoebenr].empty()
               ? state.Keys[byLoebenr][0].second
               : -1;
  };
  EXPECT_EQ(firstByLoebenr(), 2);
  setLoebenr(1, 1);
  EXPECT_EQ(firstByLoebenr(), 1);
  setLoebenr(2, 0);
  EXPECT_EQ(firstByLoebenr(), 2);
  cursor.DeleteIndex("Navne");
  // Navne held the names unique.
  Update(cursor, 2, "Alfa", 20);
  const mtest::TTableState state = mtest::StateOf(cursor);
  EXPECT_TRUE(state.IndexesVerify);
  ASSERT_EQ(state.Keys.size(), 3u);
  EXPECT_EQ(state.Keys[2][0].second, 2);
  delete &cursor;
}

// After an update the cursor stands where a search for the record's key in
// its index stands, whether the update changed that index's key, only the
// other indexes' keys, or none: the same record, sequence number and crack
// flags, and the same records on both sides; in and out of a transaction.
TEST_F(CursorEditingTest, AnUpdateLeavesTheCursorWhereASearchForItsRecordStands) {
  TMORVATCursor& cursor = Open("Kunder");
  TMORVATCursor& probe = Open("Kunder");
  constexpr std::int32_t Records = 300;
  for (std::int32_t n = 1; n <= Records; ++n)
    Insert(cursor, n, "N" + std::to_string(1000 + n), n % 7);
  struct TChange {
    const char* Name;
    bool Navn;
    bool Beloeb;
  };
  const TChange changes[] = {
      {"name", true, false}, {"amount", false, true}, {"both", true, true}, {"none", false, false}};
  std::int32_t round = 0;
  for (const bool transaction : {false, true}) {
    if (transaction) Db().StartTransaction({"Kunder"});
    for (const std::uint8_t index : {PrimaryIndexPos, Navne, Beloeb}) {
      for (const std::int32_t nummer : {1, 150, Records}) {
        for (const TChange& change : changes) {
          SCOPED_TRACE(testing::Message()
                       << change.Name << " of " << nummer << " by index " << static_cast<int>(index)
                       << (transaction ? ", in" : ", out of") << " a transaction");
          ++round;
          // Found in the index by its key, as a search finds it.
          std::vector<std::uint8_t> record = mtest::NewRecord(cursor);
          ASSERT_TRUE(Goto(cursor, nummer));
          ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
          cursor.SetIndexPos(index);
          std::vector<std::uint8_t> key(MaxKeyBufferSize);
          cursor.GetKeyValues(record.data(), key.data());
          ASSERT_TRUE(cursor.SetToBookmark(key.data(), /*NearSet=*/false));
          ASSERT_EQ(cursor.GetCurrentRecord(record.data(), /*LockIt=*/true), 0);
          const std::string navn = "U" + std::to_string(round);
          const std::int32_t beloeb = 7 + round;
          if (change.Navn) cursor.PutField(2, record.data(), navn.c_str());
          if (change.Beloeb) cursor.PutField(3, record.data(), &beloeb);
          cursor.ModifyRecord(record.data(), true, true, false);

          probe.SetIndexPos(index);
          probe.GetKeyValues(cursor.CurrentRecordBuffer(), key.data());
          ASSERT_TRUE(probe.SetToBookmark(key.data(), /*NearSet=*/false));
          EXPECT_EQ(cursor.CurRecordNumber(), probe.CurRecordNumber());
          EXPECT_EQ(cursor.SequenceNumber(), probe.SequenceNumber());
          EXPECT_EQ(cursor.IsBOF(), probe.IsBOF());
          EXPECT_EQ(cursor.IsEOF(), probe.IsEOF());
          std::vector<std::uint8_t> ours = mtest::NewRecord(cursor);
          std::vector<std::uint8_t> theirs = mtest::NewRecord(probe);
          for (const bool next : {true, false, false}) {
            const TMORVATErrorCode code =
                next ? cursor.GetNextRecord(ours.data()) : cursor.GetPriorRecord(ours.data());
            EXPECT_EQ(code, next ? probe.GetNextRecord(theirs.data())
                                 : probe.GetPriorRecord(theirs.data()));
            EXPECT_EQ(cursor.CurRecordNumber(), probe.CurRecordNumber());
            EXPECT_EQ(cursor.SequenceNumber(), probe.SequenceNumber());
          }
        }
      }
    }
    if (transaction) Db().CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  }
  delete &probe;
  delete &cursor;
  EXPECT_TRUE(ReadState().IndexesVerify);
}

TEST_F(CursorEditingTest, AKeyViolationLeavesTheTableUnchanged) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 10);
  Insert(cursor, 2, "Bravo", 20);
  const mtest::TTableState before = ReadState();
  struct TCase {
    const char* Name;
    std::function<void()> Post;
    std::string Index;
  };
  const TCase cases[] = {
      {"insert, primary", [&] { Insert(cursor, 1, "Ny", 1); }, "Primary"},
      {"insert, secondary", [&] { Insert(cursor, 3, "Bravo", 1); }, "Navne"},
      {"update, secondary", [&] { Update(cursor, 1, "Bravo", 1); }, "Navne"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Post();
      ADD_FAILURE() << "no key violation";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrDuplicateKey);
      EXPECT_EQ(E.ErrorIndexName(), c.Index);
    }
    EXPECT_EQ(ReadState(), before);
    EXPECT_EQ(mtest::StateOf(cursor), before);
  }
  // The failed update keeps its edit's lock until the edit ends.
  cursor.CancelRecord();
  Update(cursor, 1, "Alfa", 11);
}

// After an insert the cursor stands on the new record in its active index,
// at its place in the index's order, a crack surviving only where no record
// lies beyond it: keys appended at the end (the leaf at the right edge
// splitting), put in front, equal to the last one but for the record ID, and
// in a descending index.
TEST_F(CursorEditingTest, AnInsertStandsOnItsRecordInTheActiveIndex) {
  constexpr std::uint8_t Descending = 3;
  const int count = 700;
  struct TCase {
    const char* Name;
    std::uint8_t IndexPos;
    bool FromEnd;  // the cursor at the end (else at the beginning) before each insert
    std::function<std::int32_t(int I)> Nummer;
    std::function<std::int32_t(int I)> Amount;
  };
  const TCase cases[] = {
      {"ascending numbers", PrimaryIndexPos, true, [](int I) { return I; },
       [](int I) { return I; }},
      {"descending numbers", PrimaryIndexPos, false, [&](int I) { return count - I; },
       [](int I) { return I; }},
      {"equal amounts", Beloeb, true, [](int I) { return I; }, [](int) { return 5; }},
      {"equal amounts from the beginning", Beloeb, false, [](int I) { return I; },
       [](int) { return 5; }},
      {"descending index", Descending, true, [&](int I) { return count - I; },
       [](int I) { return I; }},
      {"scattered amounts", Beloeb, true, [](int I) { return I; },
       [](int I) { return I * 7919 % 101; }},
  };
  int table = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "Stand" + std::to_string(++table);
    MakeFieldTable(name,
                   {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 10),
                    FieldDef("Beloeb", dtInteger)},
                   Index("", {1}, /*Unique=*/true),
                   {Index("Navne", {2}), Index("Beloeb", {3}),
                    Index("Ned", {1}, /*Unique=*/false, /*Descending=*/{0})});
    TMORVATCursor& cursor = Open(name);
    cursor.SetIndexPos(c.IndexPos);
    // The index's order of the records so far: by its field, then by the
    // order of insertion (the record ID).
    std::vector<std::pair<std::int32_t, int>> order;
    for (int i = 0; i < count; ++i) {
      const std::int32_t nummer = c.Nummer(i);
      const std::int32_t amount = c.Amount(i);
      const std::int32_t field = c.IndexPos == Beloeb       ? amount
                                 : c.IndexPos == Descending ? -nummer
                                                            : nummer;
      const std::pair<std::int32_t, int> entry{field, i};
      const auto at = std::lower_bound(order.begin(), order.end(), entry);
      const auto rank = static_cast<std::int32_t>(at - order.begin()) + 1;
      order.insert(at, entry);
      if (i > 0) c.FromEnd ? cursor.SetToEnd() : cursor.SetToBegin();
      const bool bof = cursor.IsBOF();
      const bool eof = cursor.IsEOF();
      Insert(cursor, nummer, "N" + std::to_string(i % 97), amount);
      ASSERT_EQ(IntField(cursor, 1, cursor.CurrentRecordBuffer()), nummer) << i;
      ASSERT_EQ(cursor.RecordNumber(), rank) << i;
      ASSERT_EQ(cursor.IsBOF(), bof && rank == 1) << i;
      ASSERT_EQ(cursor.IsEOF(), eof && rank == i + 1) << i;
    }
    // The cursor moves on from there as from a record found by a search.
    cursor.SetToBegin();
    Insert(cursor, 5 * count, "Sidst", c.IndexPos == Beloeb ? 1000 : 5 * count);
    const std::int32_t at = cursor.RecordNumber();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    if (at > 1) {
      EXPECT_EQ(cursor.GetPriorRecord(record.data()), 0);
      EXPECT_EQ(cursor.RecordNumber(), at - 1);
    }
    EXPECT_TRUE(ReadState(name).IndexesVerify);
  }
}

TEST_F(CursorEditingTest, PostsRefuseAReadOnlyCursorAndADeleteWithoutARecord) {
  TMORVATCursor& reader = Open("Kunder", [](TMORVATCursor& C) { C.SetReadOnly(true); });
  std::vector<std::uint8_t> record = Row(reader, 1, "Alfa", 1);
  EXPECT_EQ(ErrorOf([&] { reader.AppendRecord(record.data(), true, true, false, false, false); }),
            ErrAccessDenied);
  EXPECT_EQ(ErrorOf([&] { reader.ModifyRecord(record.data(), true, true, false); }),
            ErrAccessDenied);
  EXPECT_EQ(ErrorOf([&] { reader.DeleteRecord(record.data(), true); }), ErrAccessDenied);
  // A shared cursor on an empty table has no record to delete: 8709, its
  // buffer zeroed.
  TMORVATCursor& cursor = Open("Kunder");
  record = Row(cursor, 1, "Alfa", 1);
  EXPECT_EQ(ErrorOf([&] { cursor.DeleteRecord(record.data(), true); }), ErrNoCurrentRecord);
  EXPECT_EQ(record, std::vector<std::uint8_t>(record.size(), 0));
}

TEST_F(CursorEditingTest, DeletingTheOnlyRecordLeavesNothingVisible) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 1);
  Delete(cursor, 1);
  EXPECT_EQ(cursor.RecordCount(), 0);
  EXPECT_EQ(cursor.TotalRecordCount(), 0);
  EXPECT_TRUE(cursor.IsBOF() && cursor.IsEOF());
}

// A post that leaves the filters as they are (a bulk load's) still counts
// its record: without a range the visible records are the table's.
TEST_F(CursorEditingTest, PostsWithoutAFilterRefreshStillCountTheirRecords) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 1);
  for (std::int32_t n = 2; n <= 3; ++n) {
    std::vector<std::uint8_t> record = Row(cursor, n, "Navn " + std::to_string(n), n);
    cursor.AppendRecord(record.data(), /*RefreshFilter=*/false, true, false, false, false);
  }
  EXPECT_EQ(cursor.RecordCount(), 3);
  cursor.SetToBegin();
  std::vector<std::uint8_t> record = mtest::NewRecord(cursor);
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
  cursor.DeleteRecord(record.data(), /*RefreshFilter=*/false);
  EXPECT_EQ(cursor.RecordCount(), 2);
}

// An insert gives blank auto-increment fields the next value (a given one is
// kept and the table's last value follows it); an update leaves a blank one
// blank.
TEST_F(CursorEditingTest, AutoIncrementFieldsOnInsertAndUpdate) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 1);
  std::vector<std::uint8_t> record = Row(cursor, 2, "Bravo", 2);
  const std::int32_t given = 40;
  cursor.PutField(4, record.data(), &given);
  cursor.AppendRecord(record.data(), true, true, false, false, false);
  EXPECT_EQ(cursor.LastAutoIncID(), 40);
  Insert(cursor, 3, "Cesar", 3);
  EXPECT_EQ(IntField(cursor, 4, cursor.CurrentRecordBuffer()), 41);
  EXPECT_EQ(Session->SessionLastAutoInc(), 41);

  record = Edit(cursor, 1);
  cursor.PutField(4, record.data(), nullptr);
  cursor.ModifyRecord(record.data(), true, true, false);
  EXPECT_EQ(IntField(cursor, 4, cursor.CurrentRecordBuffer()), -1);
  EXPECT_EQ(cursor.LastAutoIncID(), 41);
}

// The triggers of each post in order, with the record numbers they are
// given; an error event answering retry runs the post again with its
// triggers; suppressed triggers suppress the error event too.
TEST_F(CursorEditingTest, TriggersAndTheErrorEvent) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 1);
  std::vector<std::pair<int, std::int32_t>> fired;
  std::vector<std::pair<int, std::int32_t>> errors;
  Engine().OnTrigger = [&](std::uint8_t Type, TMORVATSessionManager*, TMORVATDatabaseManager*,
                           TMORVATCursor*, std::int32_t Number, void*,
                           void*) { fired.emplace_back(Type, Number); };
  std::uint8_t answer = 2;
  Engine().OnError = [&](std::uint8_t Type, TMORVATSessionManager*, TMORVATDatabaseManager*,
                         TMORVATCursor*, std::int32_t Number, void*, const std::exception&,
                         std::uint8_t& Response) {
    errors.emplace_back(Type, Number);
    Response = answer;
  };

  Insert(cursor, 2, "Bravo", 2);
  Update(cursor, 2, "Bravo", 3);
  Delete(cursor, 2);
  using TFired = std::vector<std::pair<int, std::int32_t>>;
  EXPECT_EQ(fired, (TFired{{0, -1}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}));
  EXPECT_TRUE(errors.empty());

  // A key violation answered with retry twice, then with fail: three runs,
  // each with its before trigger, and the error goes to the caller.
  fired.clear();
  int retries = 2;
  Engine().OnError = [&](std::uint8_t Type, TMORVATSessionManager*, TMORVATDatabaseManager*,
                         TMORVATCursor*, std::int32_t Number, void*, const std::exception&,
                         std::uint8_t& Response) {
    errors.emplace_back(Type, Number);
    Response = retries-- > 0 ? 2 : 0;
  };
  EXPECT_EQ(ErrorOf([&] { Insert(cursor, 1, "Ny", 1); }), ErrDuplicateKey);
  EXPECT_EQ(fired, (TFired{{0, -1}, {0, -1}, {0, -1}}));
  EXPECT_EQ(errors, (TFired{{0, -1}, {0, -1}, {0, -1}}));

  // Abort: the silent abort replaces the error; update and delete name the
  // record.
  errors.clear();
  Engine().OnError = [&](std::uint8_t Type, TMORVATSessionManager*, TMORVATDatabaseManager*,
                         TMORVATCursor*, std::int32_t Number, void*, const std::exception&,
                         std::uint8_t& Response) {
    errors.emplace_back(Type, Number);
    Response = 1;
  };
  // Nummer 3 takes the slot Nummer 2 left.
  Insert(cursor, 3, "Cesar", 3);
  EXPECT_THROW(Update(cursor, 3, "Alfa", 3), rtl::EAbort);
  EXPECT_EQ(errors, (TFired{{1, 2}}));
  cursor.CancelRecord();

  // Suppressed: no trigger, no error event.
  fired.clear();
  errors.clear();
  cursor.SetSuppressTriggers(true);
  Insert(cursor, 4, "Delta", 4);
  EXPECT_EQ(ErrorOf([&] { Insert(cursor, 4, "Echo", 4); }), ErrDuplicateKey);
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(errors.empty());
}

// A failure after the flush (the after trigger) leaves the change made: a
// retry runs the after trigger again and posts nothing twice.
TEST_F(CursorEditingTest, ARetryAfterTheFlushDoesNotPostAgain) {
  TMORVATCursor& cursor = Open("Kunder");
  std::vector<int> fired;
  int failures = 1;
  Engine().OnTrigger = [&](std::uint8_t Type, TMORVATSessionManager*, TMORVATDatabaseManager*,
                           TMORVATCursor*, std::int32_t, void*, void*) {
    fired.push_back(Type);
    if (Type % 2 == 1 && failures-- > 0) throw std::runtime_error("after trigger");
  };
  Engine().OnError = [&](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                         TMORVATCursor*, std::int32_t, void*, const std::exception&,
                         std::uint8_t& Response) { Response = failures >= 0 ? 2 : 0; };
  struct TCase {
    const char* Name;
    std::function<void()> Post;
    std::vector<int> Fired;
    std::int32_t Count;
  };
  const TCase cases[] = {
      {"insert", [&] { Insert(cursor, 1, "Alfa", 1); }, {0, 1, 1}, 1},
      {"update", [&] { Update(cursor, 1, "Alfa", 2); }, {2, 3, 3}, 1},
      {"delete", [&] { Delete(cursor, 1); }, {4, 5, 5}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fired.clear();
    failures = 1;
    c.Post();
    EXPECT_EQ(fired, c.Fired);
    EXPECT_EQ(cursor.TotalRecordCount(), c.Count);
    const mtest::TTableState state = ReadState();
    EXPECT_TRUE(state.IndexesVerify);
    EXPECT_EQ(state.RecordCount, c.Count);
    EXPECT_EQ(state.Keys[0].size(), static_cast<std::size_t>(c.Count));
  }
}

// Two cursors of one table editing the same record: under optimistic locking
// the second update finds the record changed (8708); a delete of a copy
// taken before a change too.
TEST_F(CursorEditingTest, AStaleEditIsRefused) {
  TMORVATCursor& first = Open("Kunder");
  TMORVATCursor& second = Open("Kunder");
  Insert(first, 1, "Alfa", 1);
  Session->SetLockProtocol(lpOptimistic);
  std::vector<std::uint8_t> mine = Edit(first, 1);
  Update(second, 1, "Alfa", 2);
  const std::int32_t amount = 3;
  first.PutField(3, mine.data(), &amount);
  EXPECT_EQ(ErrorOf([&] { first.ModifyRecord(mine.data(), true, true, false); }), ErrRecordChanged);
  // The before-image went with the failed post: a new edit begins afresh.
  mine = Edit(first, 1);
  first.PutField(3, mine.data(), &amount);
  first.ModifyRecord(mine.data(), true, true, false);

  ASSERT_TRUE(Goto(second, 1));
  std::vector<std::uint8_t> copy = mtest::NewRecord(second);
  ASSERT_EQ(second.GetCurrentRecord(copy.data()), 0);
  Update(first, 1, "Alfa", 4);
  EXPECT_EQ(ErrorOf([&] { second.DeleteRecord(copy.data(), true); }), ErrRecordChanged);
  EXPECT_EQ(second.TotalRecordCount(), 1);
}

// A free chain whose head is a live record is damage: 8962, nothing
// overwritten.
TEST_F(CursorEditingTest, ADamagedFreeChainIsNotFollowedOverALiveRecord) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 1);
  Insert(cursor, 2, "Bravo", 2);
  cursor.RunOperation([&] {
    cursor.WriteLockTable();
    cursor.SetNextFreeRecordNumber(1);
    cursor.FlushBuffers({.ForceDataHeader = true});
    cursor.WriteUnlockTable();
  });
  const mtest::TTableState before = ReadState();
  EXPECT_EQ(ErrorOf([&] { Insert(cursor, 3, "Cesar", 3); }), ErrDataRecordsCorrupt);
  EXPECT_EQ(ReadState(), before);
  ASSERT_TRUE(Goto(cursor, 1));
  EXPECT_EQ(TextField(cursor, 2, cursor.CurrentRecordBuffer()), "Alfa");
}

// A read or write of the table's files that fails at any point of a post
// up to its flush, the flush included, leaves the table as it was, as the
// cursor sees it and as another session reads it from disk; a fault after
// the flush, or none, leaves the change made whole, every index verifying.
TEST_F(CursorEditingTest, AFaultAtAnyStepOfAPostLeavesTheTableAsItWas) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  std::atomic<bool> armed = false;
  faults->SetFilter([&](std::string_view Name) {
    return armed && (Name.ends_with(".dat") || Name.ends_with(".idx"));
  });
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));

  struct TCase {
    const char* Name;
    // Whether the table has a freed slot (13).
    bool Freed;
    // Begins the post's edit (not counted), then posts.
    std::function<std::vector<std::uint8_t>(TMORVATCursor&)> Begin;
    std::function<void(TMORVATCursor&, std::vector<std::uint8_t>&)> Post;
    std::int32_t Count;
  };
  const auto insert = [](TMORVATCursor& C, std::vector<std::uint8_t>& R) {
    C.AppendRecord(R.data(), true, true, false, false, false);
  };
  const TCase cases[] = {
      {"insert into the freed slot", true, [](TMORVATCursor& C) { return Row(C, 1000, "Ny", 3); },
       insert, 300},
      {"insert at the end", false, [](TMORVATCursor& C) { return Row(C, 1000, "Ny", 3); }, insert,
       301},
      {"update of every key", true,
       [](TMORVATCursor& C) {
         std::vector<std::uint8_t> record = Edit(C, 5);
         const std::int32_t nummer = 5000;
         const std::int32_t amount = 9;
         C.PutField(1, record.data(), &nummer);
         C.PutField(2, record.data(), "Fem");
         C.PutField(3, record.data(), &amount);
         return record;
       },
       [](TMORVATCursor& C, std::vector<std::uint8_t>& R) {
         C.ModifyRecord(R.data(), true, true, false);
       },
       299},
      // No index holds the field: the post journals no index page.
      {"update of no key", true,
       [](TMORVATCursor& C) {
         std::vector<std::uint8_t> record = Edit(C, 5);
         const std::int32_t loebenr = 77;
         C.PutField(4, record.data(), &loebenr);
         return record;
       },
       [](TMORVATCursor& C, std::vector<std::uint8_t>& R) {
         C.ModifyRecord(R.data(), true, true, false);
       },
       299},
      {"delete", true,
       [](TMORVATCursor& C) {
         EXPECT_TRUE(Goto(C, 7));
         std::vector<std::uint8_t> record = mtest::NewRecord(C);
         EXPECT_EQ(C.GetCurrentRecord(record.data()), 0);
         return record;
       },
       [](TMORVATCursor& C, std::vector<std::uint8_t>& R) { C.DeleteRecord(R.data(), true); }, 298},
  };
  // The faults: of a read or a write of a post on its own; of a read of a
  // post inside a transaction (which writes nothing before its commit).
  struct TMode {
    mtest::TFileCall Call;
    bool Transaction;
    const char* Name;
  };
  const TMode modes[] = {{mtest::TFileCall::Read, false, ", read"},
                         {mtest::TFileCall::Write, false, ", write"},
                         {mtest::TFileCall::Read, true, ", read in a transaction"}};
  std::int32_t tables = 0;
  for (const TCase& c : cases) {
    for (const TMode& mode : modes) {
      const mtest::TFileCall call = mode.Call;
      SCOPED_TRACE(std::string(c.Name) + mode.Name);
      const std::string name = "Kunder" + std::to_string(++tables);
      MakeKunder(name);
      {
        TMORVATCursor& cursor = Open(name);
        for (std::int32_t n = 1; n <= 300; ++n)
          Insert(cursor, n, "N" + std::to_string(n), n % 7);
        if (c.Freed) Delete(cursor, 13);
        delete &cursor;
      }
      const mtest::TTableState before = ReadState(name);
      ASSERT_TRUE(before.IndexesVerify);
      for (std::int32_t n = 1;; ++n) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        ASSERT_LT(n, 1000);
        // Each run starts with a cache of its own.
        TMORVATCursor& cursor = Open(name);
        if (mode.Transaction) Db().StartTransaction({name});
        std::vector<std::uint8_t> record = c.Begin(cursor);
        faults->ClearPlanned();
        faults->FailCall(call, faults->Count(call) + n, mtest::TFileFault::IOError);
        const std::int32_t injected = faults->Injected();
        armed = true;
        const TMORVATErrorCode code = ErrorOf([&] { c.Post(cursor, record); });
        armed = false;
        if (faults->Injected() == injected) {
          // The post made no more calls of the kind: it went through.
          EXPECT_EQ(code, 0);
          if (mode.Transaction) Db().CommitTransaction(false, true);
          delete &cursor;
          break;
        }
        EXPECT_NE(code, 0);
        const mtest::TTableState seen = mtest::StateOf(cursor);
        cursor.CancelRecord();
        // The commit writes nothing of the failed post.
        if (mode.Transaction) Db().CommitTransaction(false, true);
        delete &cursor;
        const mtest::TTableState now = ReadState(name);
        EXPECT_EQ(seen, now);
        // A fault after the flush (finding the current record again) leaves
        // the change made.
        if (now != before) break;
      }
      const mtest::TTableState after = ReadState(name);
      EXPECT_TRUE(after.IndexesVerify);
      EXPECT_EQ(after.RecordCount, c.Count);
      EXPECT_EQ(after.Keys[0].size(), static_cast<std::size_t>(c.Count));
    }
  }
}

// The full-text words of a string field and of a memo follow the posts: an
// update takes out the words that left (keys of the record as it was) and
// puts in those that came, a delete takes out every word, a failed post
// leaves the words as they were.
TEST_F(CursorEditingTest, FullTextWordsFollowThePosts) {
  MakeFieldTable("Tekster",
                 {FieldDef("Nummer", dtInteger), FieldDef("Titel", dtString, 40),
                  FieldDef("Note", dtBlob, 0, sbMemo)},
                 Index("", {1}, /*Unique=*/true), {}, 0, /*TextFields=*/{2, 3});
  TMORVATCursor& cursor = Open("Tekster");
  const auto search = [&](std::uint16_t Field, std::string_view Words) {
    TMORVATSparseBitmap bitmap(/*Minimal=*/false);
    cursor.RunOperation([&] {
      bitmap.SetBitCount(cursor.PhysicalRecordsUsed());
      cursor.TextIndex()->BuildTextSearchBitmap(bitmap, Field, Words,
                                                Field == 2 ? "Titel" : "Note");
    });
    std::set<std::int32_t> records;
    for (std::int32_t bit = 0; bitmap.NextBitSet(bit);)
      records.insert(bit);
    return records;
  };
  using TSet = std::set<std::int32_t>;
  const auto put = [&](std::vector<std::uint8_t>& Record, std::string_view Titel,
                       std::string_view Note) {
    const std::string titel(Titel);
    cursor.PutField(2, Record.data(), titel.c_str());
    cursor.OpenBlob(3, Record.data(), BlobOpenWrite);
    cursor.TruncateBlob(3, Record.data(), 0);
    cursor.PutBlob(3, Record.data(), 0, Note.data(), static_cast<std::int32_t>(Note.size()));
  };
  for (std::int32_t n = 1; n <= 2; ++n) {
    std::vector<std::uint8_t> record = mtest::NewRecord(cursor);
    cursor.PutField(1, record.data(), &n);
    put(record, n == 1 ? "rød bil" : "grøn bil", n == 1 ? "hurtig hest" : "stille hest");
    cursor.AppendRecord(record.data(), true, true, false, false, false);
    cursor.FreeAllBlobs(true);
  }
  EXPECT_EQ(search(2, "bil"), (TSet{1, 2}));
  EXPECT_EQ(search(3, "hest"), (TSet{1, 2}));
  EXPECT_EQ(search(3, "hurtig"), (TSet{1}));

  // Record 1 gets new words; a key violation of a second update leaves them.
  std::vector<std::uint8_t> record = Edit(cursor, 1);
  put(record, "blå båd", "langsom ko");
  cursor.ModifyRecord(record.data(), true, true, false);
  cursor.FreeAllBlobs(true);
  EXPECT_EQ(search(2, "rød"), TSet{});
  EXPECT_EQ(search(2, "bil"), (TSet{2}));
  EXPECT_EQ(search(2, "båd"), (TSet{1}));
  EXPECT_EQ(search(3, "hurtig"), TSet{});
  EXPECT_EQ(search(3, "ko"), (TSet{1}));
  record = Edit(cursor, 1);
  const std::int32_t taken = 2;
  cursor.PutField(1, record.data(), &taken);
  put(record, "gul bus", "lang ko");
  EXPECT_EQ(ErrorOf([&] { cursor.ModifyRecord(record.data(), true, true, false); }),
            ErrDuplicateKey);
  cursor.CancelRecord();
  cursor.FreeAllBlobs(true);
  EXPECT_EQ(search(2, "bus"), TSet{});
  EXPECT_EQ(search(2, "båd"), (TSet{1}));

  Delete(cursor, 1);
  EXPECT_EQ(search(2, "båd"), TSet{});
  EXPECT_EQ(search(3, "ko"), TSet{});
  EXPECT_EQ(search(3, "hest"), (TSet{2}));
}

// ---------------------------------------------------------------------------
// Transactions

// Posts inside a transaction, full or restricted, reach no other session
// before the commit; a rollback takes back records, counts, the free chain
// and the last auto-increment value, and the cursor shows the table as it
// was; posts of the commit stay.
TEST_F(CursorEditingTest, PostsInsideATransaction) {
  for (const bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted" : "full");
    const std::string name = restricted ? "Kunder2" : "Kunder";
    if (restricted) MakeKunder(name);
    TMORVATCursor& cursor = Open(name);
    Insert(cursor, 1, "Alfa", 1);
    Insert(cursor, 2, "Bravo", 2);
    const mtest::TTableState before = ReadState(name);
    const auto start = [&] {
      if (restricted)
        Db().StartTransaction({name});
      else
        Db().StartTransaction();
    };

    start();
    Insert(cursor, 3, "Cesar", 3);
    Update(cursor, 1, "Anton", 10);
    Delete(cursor, 2);
    EXPECT_EQ(cursor.TotalRecordCount(), 2);
    EXPECT_EQ(cursor.LastAutoIncID(), 3);
    EXPECT_EQ(ReadState(name), before) << "nothing reaches the disk before the commit";
    Db().RollbackTransaction();
    EXPECT_EQ(mtest::StateOf(cursor), before);
    EXPECT_EQ(cursor.TotalRecordCount(), 2);
    EXPECT_EQ(cursor.LastAutoIncID(), 2);
    ASSERT_TRUE(Goto(cursor, 1));
    EXPECT_EQ(TextField(cursor, 2, cursor.CurrentRecordBuffer()), "Alfa");
    // The next insert draws the auto-increment value after the last kept.
    Insert(cursor, 4, "Delta", 4);
    EXPECT_EQ(IntField(cursor, 4, cursor.CurrentRecordBuffer()), 3);

    start();
    Insert(cursor, 5, "Echo", 5);
    Delete(cursor, 4);
    Db().CommitTransaction(false, true);
    const mtest::TTableState after = ReadState(name);
    EXPECT_EQ(after, mtest::StateOf(cursor));
    EXPECT_TRUE(after.IndexesVerify);
    EXPECT_EQ(after.RecordCount, 3);
    EXPECT_EQ(after.LastAutoIncID, 4);
    delete &cursor;
  }
}

// Inside a transaction a post finds the pages of the posts before it changed
// in the cache: one that fails after it changed some of them (here at a read
// of a page of its last index) puts back every count, key and compression
// count, leaving the table as the first post left it.
TEST_F(CursorEditingTest, APostFailingAfterOthersInsideATransactionLeavesTheirPagesAsTheyWere) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  std::atomic<bool> armed = false;
  faults->SetFilter([&](std::string_view Name) { return armed && Name.ends_with(".idx"); });
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  constexpr std::int32_t Records = 3000;
  {
    // Enough records for inner pages in every index; the even numbers, so
    // that both posts insert amid the keys of one leaf of the primary index.
    TMORVATCursor& cursor = Open("Kunder");
    for (std::int32_t n = 2; n <= 2 * Records; n += 2)
      Insert(cursor, n, "N" + std::to_string(n), n % 7);
    delete &cursor;
  }
  // The table after the first post alone.
  const mtest::TTableState first = [&] {
    TMORVATCursor& cursor = Open("Kunder");
    Db().StartTransaction({"Kunder"});
    Insert(cursor, Records + 1, "A", 0);
    mtest::TTableState state = mtest::StateOf(cursor);
    Db().RollbackTransaction();
    delete &cursor;
    return state;
  }();
  ASSERT_TRUE(first.IndexesVerify);
  std::int32_t failures = 0;
  for (std::int32_t n = 1;; ++n) {
    SCOPED_TRACE("fault at read " + std::to_string(n));
    ASSERT_LT(n, 100);
    TMORVATCursor& cursor = Open("Kunder");
    Db().StartTransaction({"Kunder"});
    Insert(cursor, Records + 1, "A", 0);
    std::vector<std::uint8_t> record = Row(cursor, Records + 3, "Z", 6);
    faults->ClearPlanned();
    faults->FailCall(mtest::TFileCall::Read, faults->Count(mtest::TFileCall::Read) + n,
                     mtest::TFileFault::IOError);
    const std::int32_t injected = faults->Injected();
    armed = true;
    const TMORVATErrorCode code =
        ErrorOf([&] { cursor.AppendRecord(record.data(), true, true, false, false, false); });
    armed = false;
    const bool failed = faults->Injected() != injected;
    EXPECT_EQ(code != 0, failed);
    const mtest::TTableState state = mtest::StateOf(cursor);
    EXPECT_TRUE(state.IndexesVerify);
    if (failed) {
      EXPECT_EQ(state, first);
    } else {
      EXPECT_EQ(state.RecordCount, Records + 2);
      for (const auto& keys : state.Keys)
        EXPECT_EQ(keys.size(), static_cast<std::size_t>(Records + 2));
    }
    Db().RollbackTransaction();
    delete &cursor;
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 0);
}

// An exclusive table is flushed when the transaction starts: its posts from
// before stay through a rollback, those inside it go.
TEST_F(CursorEditingTest, AnExclusiveTableKeepsItsPostsFromBeforeTheTransaction) {
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& C) { C.SetExclusive(true); });
  Insert(cursor, 1, "Alfa", 1);
  Update(cursor, 1, "Anton", 2);
  Db().StartTransaction({"Kunder"});
  Insert(cursor, 2, "Bravo", 2);
  Db().RollbackTransaction();
  EXPECT_EQ(cursor.TotalRecordCount(), 1);
  ASSERT_TRUE(Goto(cursor, 1));
  EXPECT_EQ(TextField(cursor, 2, cursor.CurrentRecordBuffer()), "Anton");
  EXPECT_FALSE(Goto(cursor, 2));
  delete &cursor;
  const mtest::TTableState state = ReadState();
  EXPECT_EQ(state.RecordCount, 1);
  EXPECT_TRUE(state.IndexesVerify);
}

// An update that changes no key writes no index page and no index header;
// one that changes a key does.
TEST_F(CursorEditingTest, AnUpdateThatChangesNoKeyLeavesTheIndexFileAlone) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  faults->SetFilter([](std::string_view Name) { return Name.ends_with(".idx"); });
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 1);
  std::vector<std::uint8_t> record = Edit(cursor, 1);
  const std::int32_t loebenr = 77;
  cursor.PutField(4, record.data(), &loebenr);
  std::int32_t writes = faults->Count(mtest::TFileCall::Write);
  cursor.ModifyRecord(record.data(), true, true, false);
  EXPECT_EQ(faults->Count(mtest::TFileCall::Write), writes);
  EXPECT_EQ(IntField(cursor, 4, cursor.CurrentRecordBuffer()), 77);
  writes = faults->Count(mtest::TFileCall::Write);
  Update(cursor, 1, "Alfa", 2);
  EXPECT_GT(faults->Count(mtest::TFileCall::Write), writes);
}

// ---------------------------------------------------------------------------
// Between processes

// The Kunder table of the directory through a session of its own, as
// another process opens it.
struct TOtherProcess {
  explicit TOtherProcess(const std::string& Directory)
      : Session(GetEngineManager()),
        Database(Session.OpenDatabase("Data", Directory, false, false)),
        Cursor(new TMORVATCursor(*Database)) {
    Cursor->SetTableName("Kunder");
    Cursor->OpenCursor();
  }
  TMORVATSessionManager Session;
  TMORVATDatabaseManager* Database;
  TMORVATCursor* Cursor;
};

// Another process edits record 1 while this one has begun its edit: under
// pessimistic locking the other's edit and delete find the record locked
// (10258); under optimistic locking the other's update goes through and
// this one's post finds the record changed (8708).
TEST_F(CursorEditingTest, LockingConflictsWithAnotherProcess) {
  {
    TMORVATCursor& cursor = Open("Kunder");
    Insert(cursor, 1, "Alfa", 1);
    delete &cursor;
  }
  const std::string directory = Dir();
  for (const TLockProtocol protocol : {lpPessimistic, lpOptimistic}) {
    SCOPED_TRACE(protocol == lpPessimistic ? "pessimistic" : "optimistic");
    Session->SetLockProtocol(protocol);
    TMORVATCursor& cursor = Open("Kunder");
    std::vector<std::uint8_t> mine = Edit(cursor, 1);
    mtest::ChildProcess child([&](mtest::ChildProcess&) {
      TOtherProcess other(directory);
      other.Session.SetLockProtocol(protocol);
      other.Session.SetLockRetries(2);
      TMORVATCursor& theirs = *other.Cursor;
      if (protocol == lpPessimistic) {
        if (!Goto(theirs, 1)) return 1;
        std::vector<std::uint8_t> record = mtest::NewRecord(theirs);
        if (theirs.GetCurrentRecord(record.data()) != 0) return 2;
        if (ErrorOf([&] { theirs.GetCurrentRecord(record.data(), true); }) != ErrRecordLock)
          return 3;
        if (ErrorOf([&] { theirs.DeleteRecord(record.data(), true); }) != ErrRecordLock) return 4;
        return 0;
      }
      Update(theirs, 1, "Alfa", 2);
      return 0;
    });
    ASSERT_EQ(child.Join(), 0);
    const std::int32_t amount = 3;
    cursor.PutField(3, mine.data(), &amount);
    if (protocol == lpPessimistic) {
      cursor.ModifyRecord(mine.data(), true, true, false);
      EXPECT_EQ(IntField(cursor, 3, cursor.CurrentRecordBuffer()), 3);
    } else {
      EXPECT_EQ(ErrorOf([&] { cursor.ModifyRecord(mine.data(), true, true, false); }),
                ErrRecordChanged);
      ASSERT_TRUE(Goto(cursor, 1));
      EXPECT_EQ(IntField(cursor, 3, cursor.CurrentRecordBuffer()), 2);
    }
    delete &cursor;
  }
}

// Two processes insert 1,000 records each into one table at the same
// time, a lock that cannot be had answered with a retry: every record is
// there once and every index holds each key once and verifies. The 2,000
// keys fill several pages of each index, so both processes split pages.
TEST_F(CursorEditingTest, TwoProcessesInsertingIntoOneTable) {
  constexpr std::int32_t Each = 1000;
  const std::string directory = Dir();
  // A lock another process holds is asked for again until it is had.
  const auto retry_locks = [](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                              TMORVATCursor*, std::int32_t, void*, const std::exception& E,
                              std::uint8_t& Response) {
    const auto* error = dynamic_cast<const EMORVATEngineError*>(&E);
    const bool lock = error != nullptr && (error->ErrorCode() == ErrTableWriteLock ||
                                           error->ErrorCode() == ErrTableReadLock ||
                                           error->ErrorCode() == ErrRecordLock);
    Response = lock ? 2 : 0;
  };
  Engine().OnError = retry_locks;
  // The child must not share this process's open lock file: its locks would
  // be this process's too.
  Session->CloseDatabase(Database);
  Database = nullptr;
  const auto insert = [&](std::int32_t First, const char* Prefix) {
    TOtherProcess process(directory);
    for (std::int32_t n = First; n < First + Each; ++n)
      Insert(*process.Cursor, n, Prefix + std::to_string(n), n % 97);
    delete process.Cursor;
  };
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 1;
    insert(Each + 1, "C");
    return 0;
  });
  child.SignalChild();
  insert(1, "P");
  ASSERT_EQ(child.Join(120000), 0);

  const mtest::TTableState state = ReadState();
  EXPECT_TRUE(state.IndexesVerify);
  EXPECT_EQ(state.RecordCount, 2 * Each);
  ASSERT_EQ(state.Keys.size(), 3u);
  for (const auto& keys : state.Keys) {
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(2 * Each));
    std::set<std::int32_t> records;
    for (const auto& key : keys)
      records.insert(key.second);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(2 * Each));
  }
  // The primary index in order: Nummer 1 .. 2,000.
  TMORVATCursor& cursor = Open("Kunder");
  std::int32_t expected = 1;
  std::vector<std::uint8_t> record = mtest::NewRecord(cursor);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    ASSERT_EQ(IntField(cursor, 1, record.data()), expected);
    ++expected;
  }
  EXPECT_EQ(expected, 2 * Each + 1);
}

// A pessimistic edit posted inside a transaction gives its record lock back
// only at the commit: until then another session cannot begin an edit of
// the record.
TEST_F(CursorEditingTest, AnEditsLockHoldsUntilTheCommit) {
  TMORVATCursor& cursor = Open("Kunder");
  Insert(cursor, 1, "Alfa", 1);
  TOtherProcess other(Dir());
  other.Session.SetLockRetries(0);
  // Every read of theirs looks for changes, so that it sees the commit.
  other.Session.SetStrictChangeDetection(true);
  TMORVATCursor& theirs = *other.Cursor;
  Db().StartTransaction({"Kunder"});
  Update(cursor, 1, "Alfa", 2);
  EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(1));
  ASSERT_TRUE(Goto(theirs, 1));
  std::vector<std::uint8_t> record = mtest::NewRecord(theirs);
  ASSERT_EQ(theirs.GetCurrentRecord(record.data()), 0);
  EXPECT_EQ(ErrorOf([&] { theirs.GetCurrentRecord(record.data(), true); }), ErrRecordLock);
  Db().CommitTransaction(false, true);
  ASSERT_TRUE(Goto(theirs, 1));
  ASSERT_EQ(theirs.GetCurrentRecord(record.data()), 0);
  EXPECT_EQ(IntField(theirs, 3, record.data()), 2);
  EXPECT_EQ(theirs.GetCurrentRecord(record.data(), true), 0);
  theirs.CancelRecord();
  delete other.Cursor;
}

// Appends inside a transaction that leave keys to be added in key order
// end with the table that appends adding each key at once: the same slots,
// the same keys in the same order, indexes that verify. The keys of Beloeb
// (not unique) wait; so do those of the empty primary index while Nummer
// rises, each checked against the greatest waiting: a Nummer equal to it is
// a duplicate, one below it puts the keys waiting into the tree, which is
// asked from then on. Navne's keys (unique, not in order) fall back at once.
// Keys waiting go in mid-run too (a commit interval), after which the
// unique indexes take their keys at once. An append that fails leaves no key
// waiting: the slot it would have taken goes to the next append.
TEST_F(CursorEditingTest, KeysLeftToTheEndOfARunEndAsKeysAddedAtOnce) {
  struct TCase {
    const char* Name;
    std::int32_t MidRun;  // the row after which the keys waiting go in (0: none)
    bool Below;           // a duplicate Nummer below the greatest after row 150
  } cases[] = {{"one run", 0, false}, {"two runs", 200, false}, {"a Nummer below", 0, true}};
  const auto fill = [&](const std::string& Name, bool Defer, const TCase& Case) {
    MakeKunder(Name);
    TMORVATCursor& cursor = Open(Name);
    // The physical order: no index is the one shown, so each may wait.
    cursor.SetIndexPos(PhysicalOrderIndexPos);
    Db().StartTransaction({Name});
    if (Defer) cursor.DeferIndexKeys(300);
    for (std::int32_t n = 1; n <= 300; ++n) {
      // Distinct names (37 and 1009 have no common divisor); amounts repeat.
      Insert(cursor, n, "N" + std::to_string(n * 37 % 1009), n * 7919 % 53);
      if (n == 150) {
        // The Navn of row 1, then the Nummer just added.
        EXPECT_EQ(ErrorOf([&] { Insert(cursor, 1000, "N37", 1); }), ErrDuplicateKey);
        EXPECT_EQ(ErrorOf([&] { Insert(cursor, 150, "X", 1); }), ErrDuplicateKey);
        if (Case.Below) {
          EXPECT_EQ(ErrorOf([&] { Insert(cursor, 100, "Y", 1); }), ErrDuplicateKey);
        }
      }
      if (Defer && n == Case.MidRun) cursor.InsertDeferredIndexKeys();
    }
    if (Defer) cursor.InsertDeferredIndexKeys();
    cursor.EndDeferredIndexKeys();
    Db().CommitTransaction(false, true);
    delete &cursor;
    return ReadState(Name);
  };
  std::int32_t tables = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const mtest::TTableState atOnce = fill("Kunder" + std::to_string(++tables), false, c);
    const mtest::TTableState deferred = fill("Kunder" + std::to_string(++tables), true, c);
    EXPECT_TRUE(deferred.IndexesVerify);
    ASSERT_EQ(deferred.Keys.size(), 3u);
    for (const auto& keys : deferred.Keys)
      EXPECT_EQ(keys.size(), 300u);
    EXPECT_EQ(deferred, atOnce);
  }
}

}  // namespace
}  // namespace morvat
