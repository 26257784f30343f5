// Reading records through the cursor: the reading codes, the current record
// locked for an edit (stale copies, deleted records and locks held by
// another process), clones, bookmarks, positioning on another cursor's
// record, and record blocks read, refreshed and written record by record.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_manager.h"
#include "testing/child_process.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::LE;
using mtest::Navne;
using mtest::Numre;
using mtest::TBytes;

// Exercises a table cursor against small tables built for each test. The fixture's helpers supply
// record buffers, block reads that keep their code and count, and changes made behind the cursor's
// back, either through a second cursor of this process or by a child process that is stepped by
// signals. In the Poster table, record n is stored with Nummer 10 * n, so a Nummer read back tells
// which slot it came from. CursorBlockWriteTest adds a record editor, through which the block
// adds, updates and deletes do their writing, and checks the outcome left in each record's header.
// Many tests end by checking that no table read lock, record lock or BLOB handle is left behind.
class CursorReadingTest : public mtest::PosterTest {
 protected:
  // Tests compare this with 0 after an operation, above all after one that raised an error, to
  // show that the table read lock was given back on that path too.
  static TMORVATLockStates ReadLocks(const TMORVATCursor& Cursor) {
    return Cursor.TableManager()->TableLocks()->LockStates();
  }
  // The filler is not zero, so when AllZero holds after a call, the call itself must have cleared
  // the bytes. A buffer that started out zeroed would prove nothing.
  static TBytes Buffer(const TMORVATCursor& Cursor, std::uint8_t Fill = 0xAB) {
    return TBytes(static_cast<std::size_t>(Cursor.RecordSize()), Fill);
  }
  // An empty span also counts as all zero, so a caller has to see to it that the range it passes
  // covers the bytes it means to check.
  static bool AllZero(std::span<const std::uint8_t> Bytes) {
    return std::all_of(Bytes.begin(), Bytes.end(), [](std::uint8_t B) { return B == 0; });
  }
  // A record block read into buffers of Asked slots.
  struct TBlock {
    TMORVATErrorCode Code;
    // Goes into the read as the number of records asked for and comes back as the number read.
    // Compare it with the size of Records to see how many slots went unused.
    std::int32_t Count;
    TBytes Records;
    TBytes Bookmarks;
  };
  using TBlockRead = std::function<TMORVATErrorCode(std::int32_t&, std::uint8_t*, std::uint8_t*)>;
  // Runs one block read with buffers sized for Asked records, whatever the read then delivers.
  // Read is a callable, so that each kind of block read can share this, with its own offset or
  // bookmark bound in by the caller.
  static TBlock ReadBlock(const TMORVATCursor& Cursor, std::int32_t Asked, const TBlockRead& Read) {
    TBlock block{
        0, Asked,
        TBytes(static_cast<std::size_t>(Asked) * static_cast<std::size_t>(Cursor.RecordSize()),
               0xAB),
        TBytes(static_cast<std::size_t>(Asked) * Cursor.BookmarkSize(), 0xAB)};
    // Count is handed over by reference and overwritten, while both buffers keep their full Asked
    // slots. That lets a test look at the slots behind the last record read.
    block.Code = Read(block.Count, block.Records.data(), block.Bookmarks.data());
    return block;
  }

  // Changes record n's Beloeb through another cursor of this process.
  void ChangeBeloeb(std::int32_t Slot, std::int32_t Beloeb) {
    TMORVATCursor& writer = Open("Poster");
    // Nummer is rebuilt as 10 * Slot, the value the record already has, so the record keeps its
    // place in the Numre order. This fits records as MakePoster stores them; one given another
    // Nummer would be moved by it.
    const TBytes record = PosterRecord(writer, 10 * Slot, &Beloeb);
    // UpdateRecord takes a writable buffer, hence a copy of the const record.
    TBytes copy = record;
    mtest::UpdateRecord(writer, Slot, copy.data());
    // Open gives a reference, but the cursor is a heap object that can be deleted early. The
    // writer is gone before the test goes on, and the cursor under test has to find the change by
    // itself.
    delete &writer;
  }
  void DeleteElsewhere(std::int32_t Slot) {
    TMORVATCursor& writer = Open("Poster");
    mtest::DeleteRecord(writer, Slot);
    delete &writer;
  }

  // The other process of the locking tests: told once, it deletes record 2
  // and locks record 3; told again, it ends, giving the lock back.
  static mtest::ChildProcess::Body DeleteTwoAndHoldThree(const std::string& Directory) {
    // Directory is captured by value, since the reference may be gone by the time the body runs.
    // The returned number is what Join gives the parent: 1 when the first signal did not come, 2
    // when the second did not, 0 when both did.
    return [Directory](mtest::ChildProcess& Self) {
      // The tests create the child before the table exists. This wait keeps the child from opening
      // Poster until the parent has built it and read its copy.
      if (!Self.WaitForParent()) return 1;
      TMORVATSessionManager session(GetEngineManager());
      TMORVATCursor& writer = OpenElsewhere(session, Directory);
      mtest::DeleteRecord(writer, 2);
      writer.LockRecord(3);
      // Sent after both the delete and the lock, so the parent can count on finding record 2 gone
      // and record 3 held once WaitForChild returns.
      Self.SignalParent();
      // Waiting here keeps session and writer in scope, and with them the lock on record 3.
      // Returning earlier would free the record while the parent still tests against it.
      return Self.WaitForParent() ? 0 : 2;
    };
  }
  // Poster with four records; the cursor stands on record 2 with a copy of
  // it (Copy) when the child has deleted it and holds record 3.
  TMORVATCursor& StandOnARecordDeletedElsewhere(mtest::ChildProcess& Child, TBytes& Copy) {
    MakePoster(4);
    // With no retries, a lock held by the child is reported at once instead of being tried again
    // while the child waits for a signal that the parent has yet to send.
    Session->SetLockRetries(0);
    TMORVATCursor& cursor = Open("Poster");
    EXPECT_TRUE(cursor.SetToRecordNumber(2));
    Copy = Buffer(cursor);
    // The copy has to be read before the child is signalled. It then holds record 2 as it was
    // before the delete, which makes it stale for the tests that follow.
    EXPECT_EQ(cursor.GetCurrentRecord(Copy.data()), 0);
    Child.SignalChild();
    EXPECT_TRUE(Child.WaitForChild());
    return cursor;
  }
};

// ---------------------------------------------------------------------------
// The reading codes

TEST_F(CursorReadingTest, AnEmptyTableGivesTheReadingCodes) {
  MakePoster(0);
  TMORVATCursor& cursor = Open("Poster");
  // Both kinds of order are tried, an index and the physical order, and both must give the same
  // codes.
  for (const std::uint8_t order : {PrimaryIndexPos, PhysicalOrderIndexPos}) {
    SCOPED_TRACE(int{order});
    cursor.SetIndexPos(order);
    struct TCase {
      const char* Name;
      std::function<TMORVATErrorCode(std::uint8_t*)> Read;
      TMORVATErrorCode Code;
    };
    // Reads of the current record tell that there is none, while a step forward or back tells
    // which end of the table it ran into. The locked read must fail like the plain one.
    const TCase cases[] = {
        {"current", [&](std::uint8_t* B) { return cursor.GetCurrentRecord(B); },
         ErrNoCurrentRecord},
        {"current, locked", [&](std::uint8_t* B) { return cursor.GetCurrentRecord(B, true); },
         ErrNoCurrentRecord},
        {"clone", [&](std::uint8_t* B) { return cursor.CloneCurrentRecord(B); },
         ErrNoCurrentRecord},
        {"next", [&](std::uint8_t* B) { return cursor.GetNextRecord(B); }, ErrEndOfTable},
        {"prior", [&](std::uint8_t* B) { return cursor.GetPriorRecord(B); }, ErrBeginningOfTable},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      TBytes buffer = Buffer(cursor);
      EXPECT_EQ(c.Read(buffer.data()), c.Code);
      // A read that gives no record clears the caller's buffer, so no earlier record can be
      // mistaken for a result.
      EXPECT_TRUE(AllZero(buffer));
      // The buffer may be null: the code is the same and nothing is copied.
      EXPECT_EQ(c.Read(nullptr), c.Code);
      // With no records, beginning and end are one place, and none of the failed reads moves the
      // cursor off it.
      EXPECT_TRUE(cursor.IsBOF() && cursor.IsEOF());
    }
    // The locked read above must not have taken a lock on a slot that holds no record.
    EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(1));
    EXPECT_EQ(cursor.RecordCount(), 0);
    EXPECT_EQ(cursor.RecordNumber(), 0);
    EXPECT_EQ(cursor.PhysicalRecordNumber(), 0);
    using namespace std::placeholders;
    // The placeholders pass on the count, the record buffer and the bookmark buffer in the order
    // in which ReadBlock hands them over.
    const TBlock first =
        ReadBlock(cursor, 3, std::bind(&TMORVATCursor::ReadFirstRecordBlock, &cursor, _1, _2, _3));
    EXPECT_EQ(first.Code, ErrEndOfTable);
    EXPECT_EQ(first.Count, 0);
    const TBlock last =
        ReadBlock(cursor, 3, std::bind(&TMORVATCursor::ReadLastRecordBlock, &cursor, _1, _2, _3));
    // A last block is read backwards from the end, so on an empty table it is the beginning that
    // it runs into, not the end.
    EXPECT_EQ(last.Code, ErrBeginningOfTable);
    EXPECT_EQ(last.Count, 0);
  }
}

// Navne runs opposite to the order of storing, so the position in the view and the physical record
// number differ and cannot be mixed up unnoticed.
TEST_F(CursorReadingTest, NextAndPriorRecordsWalkTheViewAndStopAtItsEnds) {
  MakePoster(4);
  TMORVATCursor& cursor = Open("Poster");
  cursor.SetIndexPos(Navne);  // 40, 30, 20, 10
  cursor.SetToBegin();
  TBytes buffer = Buffer(cursor);
  std::vector<std::int32_t> seen;
  // The read that ends this loop fails with the cursor at the end. It also clears the buffer,
  // which is what the check for zeros after the loop sees.
  while (cursor.GetNextRecord(buffer.data()) == 0)
    seen.push_back(Nummer(cursor, buffer.data()));
  EXPECT_EQ(seen, (std::vector<std::int32_t>{40, 30, 20, 10}));
  EXPECT_TRUE(AllZero(buffer));
  // At the end the cursor stands on the last record.
  EXPECT_EQ(cursor.GetCurrentRecord(buffer.data()), ErrEndOfTable);
  // From the end, a step back gives the last record itself, Nummer 10, and not the one before it:
  // the end counts as a place of its own behind the last record.
  EXPECT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(Nummer(cursor, buffer.data()), 10);
  // A null buffer still moves the cursor. It goes from 10 to 20 without handing anything over, and
  // the next read of the current record shows where it stands.
  EXPECT_EQ(cursor.GetPriorRecord(nullptr), 0);
  EXPECT_EQ(cursor.GetCurrentRecord(buffer.data()), 0);
  EXPECT_EQ(Nummer(cursor, buffer.data()), 20);
  EXPECT_EQ(GetRecordNo(buffer.data()), 2);
  // Nummer 20 was stored as record 2 but comes third in 40, 30, 20, 10. RecordNumber gives the
  // place in the view, here 3, and PhysicalRecordNumber the slot, here 2.
  EXPECT_EQ(cursor.RecordNumber(), 3);
  EXPECT_EQ(cursor.PhysicalRecordNumber(), 2);
  cursor.SetToBegin();
  EXPECT_EQ(cursor.GetPriorRecord(buffer.data()), ErrBeginningOfTable);
  // The failed step back leaves the cursor in front of the first record, so the next step forward
  // gives 40 and does not skip it.
  EXPECT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(Nummer(cursor, buffer.data()), 40);
}

// ---------------------------------------------------------------------------
// The current record locked for an edit

TEST_F(CursorReadingTest, LockingTheCurrentRecordChecksTheCallersCopy) {
  MakePoster(4);
  // The two ways of detecting changes must look the same to the caller: each check in the loop is
  // expected to hold in both rounds.
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lazy");
    Session->SetStrictChangeDetection(strict);
    TMORVATCursor& cursor = Open("Poster");
    cursor.SetIndexPos(Numre);
    ASSERT_TRUE(cursor.SetToRecordNumber(2));
    // The slot is noted now because the cursor moves to another record later in the round, while
    // the lock checks still have to ask about this one.
    const std::int32_t slot = cursor.CurRecordNumber();
    TBytes copy = Buffer(cursor);
    ASSERT_EQ(cursor.GetCurrentRecord(copy.data()), 0);

    // A fresh copy: locked, and the before-image kept.
    TBytes buffer = copy;
    EXPECT_EQ(cursor.GetCurrentRecord(buffer.data(), true), 0);
    EXPECT_TRUE(cursor.TableManager()->RecordIsLocked(slot));
    // LastRecord keeps the record as it was when it was locked for the edit. It must equal the
    // copy byte for byte, header included.
    EXPECT_EQ(TBytes(cursor.LastRecord(), cursor.LastRecord() + cursor.RecordSize()), copy);
    cursor.UnlockRecord(slot);

    // Changed by another cursor: 8708, the lock given back, the table read
    // lock released.
    const std::int32_t beloeb = strict ? 333 : 222;
    // The value differs between the rounds for a reason. The first round ends by storing the
    // record again with 222, so writing 222 in the second would change nothing and the copy would
    // not be stale.
    ChangeBeloeb(slot, beloeb);
    buffer = copy;
    // The error is raised, not returned, so ErrorOf has to catch it. The codes for the ends of the
    // table and for no current record come back as return values instead.
    EXPECT_EQ(ErrorOf([&] { cursor.GetCurrentRecord(buffer.data(), true); }), ErrRecordChanged);
    EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(slot));
    EXPECT_EQ(ReadLocks(cursor), 0);
    // Its fresh copy locks.
    ASSERT_EQ(cursor.GetCurrentRecord(copy.data()), 0);
    // The copy read after the error holds the other cursor's value, so the failed lock did not
    // leave an old record in the cursor.
    EXPECT_EQ(IntField(cursor, 3, copy.data()), beloeb);
    EXPECT_EQ(cursor.GetCurrentRecord(copy.data(), true), 0);
    cursor.UnlockRecord(slot);

    // Deleted by another cursor: the cursor moves on to the next record,
    // of which the copy is not one.
    DeleteElsewhere(slot);
    buffer = copy;
    EXPECT_EQ(ErrorOf([&] { cursor.GetCurrentRecord(buffer.data(), true); }), ErrRecordChanged);
    // Record 2 had Nummer 20, and the next one in Numre is 30. The cursor stands there although
    // the call raised an error.
    EXPECT_EQ(Nummer(cursor), 30);
    EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(slot));
    // The record the cursor moved on to must not be locked either, since the caller holds no copy
    // of it and has no reason to unlock it.
    EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(cursor.CurRecordNumber()));
    EXPECT_EQ(ReadLocks(cursor), 0);
    // Stored again for the next round.
    EXPECT_EQ(mtest::InsertRecord(cursor, copy.data()), slot);
    // The insert just before must have given the freed slot back, so the next round finds the same
    // four slots in use. The cursor is deleted because that round opens its own under the other
    // setting.
    delete &cursor;
  }
}

// Each case offers a copy of record 1 while the cursor stands on record 2, and then a proper copy.
// The first shows whether the copy is compared, the second whether a lock is taken.
TEST_F(CursorReadingTest, LockingProtocolsAndExclusiveCursors) {
  MakePoster(3);
  struct TCase {
    const char* Name;
    TLockProtocol Protocol;
    bool Exclusive;
    TMORVATErrorCode Stale;  // for a copy of another record
    bool Locks;
  };
  // Checking and locking are separate. An optimistic cursor still refuses a stale copy though it
  // takes no lock, while an exclusive one does neither. A Stale of 0 means that the call is
  // expected to raise nothing.
  const TCase cases[] = {
      {"pessimistic", lpPessimistic, false, ErrRecordChanged, true},
      {"optimistic: no lock", lpOptimistic, false, ErrRecordChanged, false},
      {"exclusive: no check", lpPessimistic, true, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Session->SetLockProtocol(c.Protocol);
    // Exclusive is set in the callback given to Open, because it has to be in place when the
    // cursor opens the table.
    TMORVATCursor& cursor = Open("Poster", [&](TMORVATCursor& C) { C.SetExclusive(c.Exclusive); });
    TBytes other = Buffer(cursor);
    ASSERT_TRUE(cursor.SetToRecordNumber(1));
    ASSERT_EQ(cursor.GetCurrentRecord(other.data()), 0);
    ASSERT_TRUE(cursor.SetToRecordNumber(2));
    EXPECT_EQ(ErrorOf([&] { cursor.GetCurrentRecord(other.data(), true); }), c.Stale);
    // Holds in all three cases: the pessimistic cursor gives its lock back after the mismatch, and
    // the other two take none.
    EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(2));
    TBytes own = Buffer(cursor);
    ASSERT_EQ(cursor.GetCurrentRecord(own.data()), 0);
    EXPECT_EQ(cursor.GetCurrentRecord(own.data(), true), 0);
    EXPECT_EQ(cursor.TableManager()->RecordIsLocked(2), c.Locks);
    if (c.Locks) cursor.UnlockRecord(2);
    // At a crack nothing is given and nothing locked.
    cursor.SetToEnd();
    EXPECT_EQ(cursor.GetCurrentRecord(own.data(), true), ErrEndOfTable);
    // Record 3 is the last record, the one beside the end position. Reading there for an edit must
    // not lock it as if it were current.
    EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(3));
    // Each round's cursor goes before the next one opens, so no cursor of an earlier round is
    // still open when the last case asks for the table exclusively.
    delete &cursor;
  }
}

// Another process deletes the record the cursor stands on: the lock taken
// for the edit finds the change, the cursor moves on to the next record, and
// the lock of the deleted record is given back before 8708. A record that
// another process holds locked gives 10258, with no read lock left.
TEST_F(CursorReadingTest, LockingTheCurrentRecordAgainstAnotherProcess) {
  // The child starts ahead of the table and waits for its first signal, which
  // StandOnARecordDeletedElsewhere sends once the table and the copy are ready.
  mtest::ChildProcess child(DeleteTwoAndHoldThree(Dir()));
  TBytes copy;
  TMORVATCursor& cursor = StandOnARecordDeletedElsewhere(child, copy);

  EXPECT_EQ(ErrorOf([&] { cursor.GetCurrentRecord(copy.data(), true); }), ErrRecordChanged);
  EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(2));
  EXPECT_EQ(ReadLocks(cursor), 0);
  EXPECT_EQ(Nummer(cursor), 30);

  // Record 3 is the other process's.
  ASSERT_EQ(cursor.GetCurrentRecord(copy.data()), 0);
  // The read just before succeeded although the child holds record 3, so a held lock stops the
  // edit but not the plain read. The copy is fresh, which leaves the lock as the sole reason to
  // fail.
  EXPECT_EQ(ErrorOf([&] { cursor.GetCurrentRecord(copy.data(), true); }), ErrRecordLock);
  EXPECT_EQ(ReadLocks(cursor), 0);
  child.SignalChild();
  // Join waits until the child has ended and its lock is gone. Trying the lock any earlier could
  // still meet the other process's hold.
  EXPECT_EQ(child.Join(), 0);
  // The same copy is still good: the child locked record 3 without changing it, and the failed
  // attempt did not spoil the caller's buffer.
  EXPECT_EQ(cursor.GetCurrentRecord(copy.data(), true), 0);
  EXPECT_TRUE(cursor.TableManager()->RecordIsLocked(3));
}

// Under strict change detection the operation's start finds the other
// process's delete and moves the cursor on to record 3, which the other
// process holds locked: the caller's copy is stale, and that is what it
// learns (8708), without a lock tried on a record it never read.
TEST_F(CursorReadingTest, AStaleCopyIsToldBeforeAnotherRecordIsLocked) {
  mtest::ChildProcess child(DeleteTwoAndHoldThree(Dir()));
  // Set before the cursor is opened and the copy read, so the whole sequence runs under strict
  // detection.
  Session->SetStrictChangeDetection(true);
  TBytes copy;
  TMORVATCursor& cursor = StandOnARecordDeletedElsewhere(child, copy);

  // The code tells the order of the steps. Record 3 is held by the child, so trying its lock
  // before comparing the copy would end in ErrRecordLock, as in the test before this one.
  EXPECT_EQ(ErrorOf([&] { cursor.GetCurrentRecord(copy.data(), true); }), ErrRecordChanged);
  EXPECT_EQ(Nummer(cursor), 30);
  EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(2));
  // The child still holds record 3 at this point, so this answers for the locks of this process:
  // none was taken here.
  EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(3));
  EXPECT_EQ(ReadLocks(cursor), 0);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

// A deleted slot that the cursor stands on (as a delete leaves it) holds the
// free chain's link where a record holds its number: locking "the current
// record" takes the slot itself, never the slot the link names.
TEST_F(CursorReadingTest, LockingTheCurrentRecordOfADeletedSlot) {
  MakePoster(4);
  TMORVATCursor& cursor = Open("Poster");
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  TMORVATCursor& writer = Open("Poster");
  mtest::DeleteRecord(writer, 1);
  // The order of the deletes builds the chain. Slot 1 is freed first and slot 3 second, so slot 3
  // comes to name slot 1.
  mtest::DeleteRecord(writer, 3);
  cursor.SetToBegin();
  // In physical order the cursor can be put on a slot by its number, even a deleted one. The
  // refresh that follows loads the slot's present bytes into the cursor's record.
  cursor.SetToPhysicalRecordNumber(3);
  cursor.RefreshCurrentRecord();
  ASSERT_EQ(GetRecordStatus(cursor.CurrentRecord()), RecordStatusDeleted);
  // The trap must really be set before the lock is tried: the number in the buffer has to say 1
  // while the cursor stands on slot 3. Otherwise the checks below would pass without testing
  // anything.
  ASSERT_EQ(GetRecordNo(cursor.CurrentRecord()), 1);

  // Called without a number, so the cursor has to work out the slot itself. Taking it from the
  // record's header would lock slot 1.
  cursor.LockRecord();
  EXPECT_TRUE(cursor.RecordIsLocked());
  EXPECT_TRUE(cursor.TableManager()->RecordIsLocked(3));
  EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(1));
  cursor.UnlockRecord(3);
  EXPECT_FALSE(cursor.RecordIsLocked());
}

// ---------------------------------------------------------------------------
// Clones

// A clone takes the current record's fields but its header and its
// auto-increment field, and a copy of its own of each BLOB value.
TEST_F(CursorReadingTest, AClonesAutoIncrementFieldIsBlankAndItsBlobsItsOwn) {
  MakeFieldTable("Klon", {mtest::FieldDef("Nummer", dtInteger, 0, sbAutoInc),
                          mtest::FieldDef("Navn", dtString, 10), mtest::FieldDef("Beloeb", dtFloat),
                          mtest::FieldDef("Note", dtBlob, 0, sbMemo)});
  // Fields are numbered from 1, and the memo is the fourth.
  constexpr std::int32_t Note = 4;
  TMORVATCursor& cursor = Open("Klon");
  TBytes empty = Buffer(cursor);
  EXPECT_EQ(cursor.CloneCurrentRecord(empty.data()), ErrNoCurrentRecord);
  EXPECT_TRUE(AllZero(empty));

  const std::string text = "Hej verden";
  TBytes record = mtest::NewRecord(cursor);
  cursor.PutField(2, record.data(), "Bo");
  cursor.PutField(3, record.data(), LE(12.5).data());
  cursor.SetAutoIncFields(record.data(), /*Increment=*/false);
  // The memo is opened on the record buffer before it is written, and its handle is given back
  // only after the insert, which needs the value still open.
  cursor.OpenBlob(Note, record.data(), BlobOpenWrite);
  cursor.PutBlob(Note, record.data(), 0, text.data(), static_cast<std::int32_t>(text.size()));
  mtest::InsertRecord(cursor, record.data());
  cursor.FreeBlob(Note, record.data());
  cursor.SetToBegin();
  // The original has to carry a number, or finding the clone's Nummer blank would say nothing
  // about cloning.
  ASSERT_EQ(IntField(cursor, 1, cursor.CurrentRecord()), 1);
  // A snapshot of the current record, header and all, taken to show later that neither cloning nor
  // writing to the clone's memo touched it.
  const TBytes current(cursor.CurrentRecord(), cursor.CurrentRecord() + cursor.RecordSize());

  TBytes clone = Buffer(cursor);
  EXPECT_EQ(cursor.CloneCurrentRecord(clone.data()), 0);
  EXPECT_TRUE(AllZero(std::span(clone).first(RecordHeaderSize)));
  // Starts as false, so GetField has to set it for the check to pass.
  bool blank = false;
  cursor.GetField(1, clone.data(), nullptr, blank);
  EXPECT_TRUE(blank);
  for (const std::int32_t field : {2, 3}) {
    const TMORVATFieldDefinition& definition = cursor.GetFieldDefinition(field);
    // Takes the byte in front of the field's data together with the data, so a field that lost its
    // value mark would differ too. The memo is left out of this comparison and is checked through
    // its BLOB value instead.
    const auto at = [&](const std::uint8_t* Record) {
      return TBytes(Record + definition.Offset,
                    Record + definition.Offset + 1 + definition.DataSize);
    };
    EXPECT_EQ(at(clone.data()), at(cursor.CurrentRecord())) << field;
  }
  // The clone's memo is open for writing, with the value; a change to it
  // stays the clone's, and the current record is as it was.
  ASSERT_TRUE(cursor.ValidBlobHandle(Note, clone.data()));
  ASSERT_EQ(cursor.GetBlobSize(Note, clone.data()), static_cast<std::int32_t>(text.size()));
  std::string value(text.size(), ' ');
  cursor.GetBlob(Note, clone.data(), 0, value.data(), static_cast<std::int32_t>(value.size()));
  EXPECT_EQ(value, text);
  // Overwrites the first six of the ten bytes in the clone's value. If the value were shared,
  // reading the stored memo below would no longer give the whole of the text.
  cursor.PutBlob(Note, clone.data(), 0, "Farvel", 6);
  EXPECT_EQ(TBytes(cursor.CurrentRecord(), cursor.CurrentRecord() + cursor.RecordSize()), current);
  // The stored memo is opened through a copy of the snapshot, which leaves the cursor's own record
  // buffer alone.
  TBytes stored = current;
  const std::int32_t size = cursor.OpenBlob(Note, stored.data(), BlobOpenRead);
  ASSERT_EQ(size, static_cast<std::int32_t>(text.size()));
  cursor.GetBlob(Note, stored.data(), 0, value.data(), size);
  EXPECT_EQ(value, text);
  cursor.FreeBlob(Note, stored.data());
  cursor.FreeBlob(Note, clone.data());
  // No handle stays open.
  EXPECT_EQ(ErrorOf([&] { cursor.FindBlobBuffer(1); }), ErrInvalidBlobHandle);
  // Two buffers were open at the same time, the clone's and the stored record's, so the second
  // handle is checked as well as the first.
  EXPECT_EQ(ErrorOf([&] { cursor.FindBlobBuffer(2); }), ErrInvalidBlobHandle);
}

// ---------------------------------------------------------------------------
// Bookmarks and other cursors

TEST_F(CursorReadingTest, ABookmarkOfADeletedRecord) {
  MakePoster(5);
  TMORVATCursor& cursor = Open("Poster");
  TMORVATCursor& writer = Open("Poster");
  // The third record's slot. It goes up by one per round, because each round deletes the record it
  // took a bookmark of.
  std::int32_t slot = 3;
  for (const std::uint8_t order : {Numre, PhysicalOrderIndexPos}) {
    SCOPED_TRACE(int{order});
    cursor.SetIndexPos(order);
    // The third record: slot 3, then (slot 3 deleted) slot 4.
    ASSERT_TRUE(cursor.SetToRecordNumber(3));
    ASSERT_EQ(cursor.CurRecordNumber(), slot);
    // Sized after the order is set and taken anew in each round, since a bookmark belongs to the
    // order it was made in.
    TBytes bookmark(cursor.BookmarkSize());
    cursor.GetBookmark(bookmark.data());
    TBytes next(cursor.BookmarkSize());
    cursor.MoveBy(1);
    cursor.GetBookmark(next.data());
    EXPECT_EQ(cursor.CompareBookmarks(bookmark.data(), next.data()), -1);
    EXPECT_EQ(cursor.CompareBookmarks(next.data(), bookmark.data()), 1);
    EXPECT_EQ(cursor.CompareBookmarks(next.data(), next.data()), 0);

    mtest::DeleteRecord(writer, slot);
    // Moves the cursor away first, so a bookmark wrongly reported as found could not pass just
    // because the cursor was still near the place.
    cursor.SetToBegin();
    EXPECT_FALSE(cursor.SetToBookmark(bookmark.data(), false));
    const TBlock block =
        ReadBlock(cursor, 2, [&](std::int32_t& N, std::uint8_t* R, std::uint8_t* B) {
          return cursor.ReadBookmarkRecordBlock(0, bookmark.data(), false, N, R, B);
        });
    // A bookmark that cannot be found gives an empty block and a return code, and raises nothing.
    EXPECT_EQ(block.Code, ErrEndOfTable);
    EXPECT_EQ(block.Count, 0);
    // Near: the record after it.
    EXPECT_TRUE(cursor.SetToBookmark(bookmark.data(), true));
    // The first round deletes slot 3 and lands on 40, the second deletes slot 4 and lands on 50.
    EXPECT_EQ(Nummer(cursor), 10 * (slot + 1));
    // Comparing works on the bookmark's bytes even though its record is gone.
    EXPECT_EQ(cursor.CompareBookmarks(bookmark.data(), bookmark.data()), 0);
    ++slot;
  }
  // Physical bookmarks compare as signed record numbers.
  EXPECT_EQ(cursor.CompareBookmarks(LE<std::int32_t>(-1).data(), LE<std::int32_t>(1).data()), -1);
  // The widest pair of values: subtracting one from the other in 32 bits would wrap round to 1 and
  // give the wrong sign, so the values have to be compared, not subtracted. Read as unsigned, -1
  // in the check above would come after 1.
  EXPECT_EQ(
      cursor.CompareBookmarks(LE<std::int32_t>(INT_MIN).data(), LE<std::int32_t>(INT_MAX).data()),
      -1);
  // Four bytes, as the loop left the cursor in physical order, where a bookmark is a 32-bit record
  // number. The 0xFF filler shows that the clearing happens.
  TBytes cleared(4, 0xFF);
  cursor.ClearBookmark(cleared.data());
  EXPECT_TRUE(AllZero(cleared));
}

TEST_F(CursorReadingTest, SetToCursorFindsTheOtherCursorsRecordOrGives8710) {
  MakePoster(5);
  TMORVATCursor& cursor = Open("Poster");
  TMORVATCursor& other = Open("Poster");
  for (const std::uint8_t order : {Navne, PhysicalOrderIndexPos}) {
    SCOPED_TRACE(int{order});
    // The order changes on this cursor alone. The other one keeps its own, so the record has to be
    // found across two different orders.
    cursor.SetIndexPos(order);
    ASSERT_TRUE(other.SetToRecordNumber(3));
    // Puts the cursor elsewhere first, so the match on slot 3 comes from SetToCursor and not from
    // the round before.
    cursor.SetToBegin();
    cursor.SetToCursor(other);
    EXPECT_EQ(cursor.CurRecordNumber(), 3);
    EXPECT_FALSE(cursor.IsBOF() || cursor.IsEOF());
  }
  // A record outside this cursor's range.
  cursor.SetIndexPos(Numre);
  const TBytes begin = NummerKey(cursor, 40, false);
  const TBytes end = NummerKey(cursor, 50, true);
  cursor.Tree().SetBeginKey(begin.data());
  cursor.Tree().SetEndKey(end.data());
  // Both keys are set before the range takes effect, and the refresh after it applies the range to
  // the cursor. The other cursor stands on Nummer 30, just below the range from 40 to 50.
  cursor.Tree().SetRangeInEffect(true);
  cursor.RefreshRangeAndFilters();
  // Under strict detection the operation holds the table read lock from its start, so the failure
  // has something to give back, and the check of the read locks means something.
  Session->SetStrictChangeDetection(true);
  EXPECT_EQ(ErrorOf([&] { cursor.SetToCursor(other); }), ErrRecordNotFound);
  EXPECT_EQ(ReadLocks(cursor), 0);
  other.CloseCursor(false);
  // A closed cursor stands on no record, and this is answered with the same code as a record out
  // of range.
  EXPECT_EQ(ErrorOf([&] { cursor.SetToCursor(other); }), ErrRecordNotFound);
}

// ---------------------------------------------------------------------------
// Reading blocks

TEST_F(CursorReadingTest, BlocksAreReadInViewOrder) {
  MakePoster(10);
  TMORVATCursor& cursor = Open("Poster");
  // Opened as a result set over a source table. Its cases read absolute blocks like the plain
  // cursor's and must deliver the same records.
  TMORVATCursor& source = Open("Poster", [](TMORVATCursor& C) {
    C.SetResultSet(true);
    C.SetSourceTable(true);
  });
  cursor.SetIndexPos(Numre);
  // The order is set before both bookmarks are taken, because the bookmark cases use them in
  // Numre.
  TBytes third(cursor.BookmarkSize());
  ASSERT_TRUE(cursor.SetToRecordNumber(3));
  cursor.GetBookmark(third.data());
  TBytes first(cursor.BookmarkSize());
  cursor.SetToBegin();
  cursor.GetBookmark(first.data());

  enum TRead : std::uint8_t { First, Next, Prior, Last, Absolute, Bookmark };
  struct TCase {
    const char* Name;
    TMORVATCursor* Cursor;
    std::int32_t From;  // the record the cursor stands on first
    TRead Read;
    // For an absolute read this is the first record's number, counted from 1: Offset 5 starts at
    // 50. For a bookmark read it is the distance from the bookmark: Offset 1 from the third record
    // starts at 40.
    std::int32_t Offset;
    const TBytes* BookmarkOf;
    std::int32_t Asked;
    TMORVATErrorCode Code;
    // The expected records in the order of the block, which also gives the expected count.
    std::vector<std::int32_t> Nummers;
  };
  // Backward reads deliver in view order too: a prior block of 2 from record 4 is 20, 30, not 30,
  // 20. Asked for 10 from there, it finds just three records in front and ends with
  // ErrBeginningOfTable.
  const TCase cases[] = {
      {"first", &cursor, 7, First, 0, nullptr, 4, 0, {10, 20, 30, 40}},
      {"next to the end",
       &cursor,
       4,
       Next,
       0,
       nullptr,
       10,
       ErrEndOfTable,
       {50, 60, 70, 80, 90, 100}},
      {"prior, short", &cursor, 4, Prior, 0, nullptr, 10, ErrBeginningOfTable, {10, 20, 30}},
      {"prior, whole", &cursor, 4, Prior, 0, nullptr, 2, 0, {20, 30}},
      {"last", &cursor, 1, Last, 0, nullptr, 3, 0, {80, 90, 100}},
      {"absolute", &cursor, 1, Absolute, 5, nullptr, 3, 0, {50, 60, 70}},
      {"absolute from 1", &cursor, 8, Absolute, 1, nullptr, 2, 0, {10, 20}},
      {"absolute past the end", &cursor, 1, Absolute, 9, nullptr, 5, ErrEndOfTable, {90, 100}},
      {"bookmark", &cursor, 8, Bookmark, 0, &third, 2, 0, {30, 40}},
      {"after the bookmark", &cursor, 8, Bookmark, 1, &third, 2, 0, {40, 50}},
      {"bookmark of the first", &cursor, 8, Bookmark, 0, &first, 2, 0, {10, 20}},
      {"source table, from the end", &source, 1, Absolute, 8, nullptr, 2, 0, {80, 90}},
      {"source table, from the start", &source, 9, Absolute, 2, nullptr, 2, 0, {20, 30}},
      {"source table, first", &source, 9, Absolute, 1, nullptr, 2, 0, {10, 20}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATCursor& reader = *c.Cursor;
    const std::size_t record_size = static_cast<std::size_t>(reader.RecordSize());
    const std::size_t bookmark_size = reader.BookmarkSize();
    reader.SetToBegin();
    // SetToBegin leaves the cursor on the first record, so From - 1 steps reach record From. With
    // From at 4 it moves by 3 and stands on Nummer 40.
    reader.MoveBy(c.From - 1);
    ASSERT_EQ(Nummer(reader), 10 * c.From);
    const TBlock block =
        ReadBlock(reader, c.Asked, [&](std::int32_t& N, std::uint8_t* R, std::uint8_t* B) {
          switch (c.Read) {
            case First:
              return reader.ReadFirstRecordBlock(N, R, B);
            case Next:
              return reader.ReadNextRecordBlock(N, R, B);
            case Prior:
              return reader.ReadPriorRecordBlock(N, R, B);
            case Last:
              return reader.ReadLastRecordBlock(N, R, B);
            case Absolute:
              return reader.ReadAbsoluteRecordBlock(c.Offset, N, R, B);
            case Bookmark:
              // Falls out to the return behind the switch, so the lambda returns a value on every
              // path.
              break;
          }
          return reader.ReadBookmarkRecordBlock(c.Offset, c.BookmarkOf->data(), false, N, R, B);
        });
    const TBytes& records = block.Records;
    const TBytes& bookmarks = block.Bookmarks;
    const std::int32_t count = block.Count;
    const TMORVATErrorCode code = block.Code;
    EXPECT_EQ(code, c.Code);
    // An ASSERT, as the loop below indexes both buffers by the expected count and would compare
    // unread slots if the read had delivered fewer.
    ASSERT_EQ(count, static_cast<std::int32_t>(c.Nummers.size()));
    for (std::size_t i = 0; i < c.Nummers.size(); ++i) {
      const std::uint8_t* record = records.data() + i * record_size;
      EXPECT_EQ(Nummer(reader, record), c.Nummers[i]) << i;
      // Each record's bookmark finds it again.
      ASSERT_TRUE(reader.SetToBookmark(bookmarks.data() + i * bookmark_size, false)) << i;
      // The bookmark and the number in the record's header must lead to the same slot, so a
      // block's bookmarks cannot be shifted against its records.
      EXPECT_EQ(reader.CurRecordNumber(), GetRecordNo(record)) << i;
    }
    // A short block's unused slots are zeroed (the one after a forward
    // read's last, all of them after a backward read's).
    if (c.Code != 0) {
      // The first byte behind the records read. For a prior read of 3 out of 10, slots 4 to 10 are
      // checked; for a next read of 6 out of 10, just slot 7. A case with a code must therefore
      // ask for more records than it gets, or this range would lie outside the buffer.
      const std::size_t from = c.Nummers.size() * record_size;
      const std::size_t to =
          c.Read == Prior || c.Read == Last ? records.size() : from + record_size;
      EXPECT_TRUE(AllZero(std::span(records).subspan(from, to - from)));
    }
  }

  // Back at the bookmark afterwards when asked, also when the read ran out.
  const TBlock block =
      ReadBlock(cursor, 20, [&](std::int32_t& N, std::uint8_t* R, std::uint8_t* B) {
        return cursor.ReadBookmarkRecordBlock(1, third.data(), true, N, R, B);
      });
  EXPECT_EQ(block.Code, ErrEndOfTable);
  // Starting one behind the third record, 40 to 100 are left: seven of the twenty asked for.
  EXPECT_EQ(block.Count, 7);
  EXPECT_EQ(Nummer(cursor), 30);
  // The read went as far as the end, but going back to the bookmark must clear that state as well.
  EXPECT_FALSE(cursor.IsEOF());
}

// ---------------------------------------------------------------------------
// Refreshing and writing blocks

// The edits of a block write through the test's record writer; a record
// whose Nummer is Failing fails with 9729.
class TTestEditor final : public TMORVATRecordEditor {
 public:
  explicit TTestEditor(TMORVATCursor& Cursor) : FCursor(Cursor) {}

  static constexpr std::int32_t Failing = 666;
  // Counts the calls of CancelRecord, so a test can tell that a failed record was cancelled, and
  // how many times.
  int Cancels = 0;

  void AppendRecord(std::uint8_t* RecordBuffer, bool, bool, bool, bool, bool) override {
    // Checked ahead of the insert, so a refused record leaves nothing stored.
    FailFor(RecordBuffer);
    const std::int32_t slot = mtest::InsertRecord(FCursor, RecordBuffer);
    // The cursor stands on the new record.
    const std::uint8_t order = FCursor.IndexPos();
    // In physical order a bookmark is simply the slot number, so the new record can be found
    // without building an index key. The caller's order is put back afterwards.
    FCursor.SetIndexPos(PhysicalOrderIndexPos);
    const TBytes bookmark = LE(slot);
    FCursor.SetToBookmark(bookmark.data(), false);
    FCursor.SetIndexPos(order);
  }
  void ModifyRecord(std::uint8_t* RecordBuffer, bool UnlockIt, bool, bool) override {
    FailFor(RecordBuffer);
    // The record written is the one the cursor stands on; the buffer's own header does not choose
    // it. The caller has to position the cursor first.
    const std::int32_t slot = FCursor.CurRecordNumber();
    mtest::UpdateRecord(FCursor, slot, RecordBuffer);
    // Reached only when the update went through. After a refusal the lock stays on, and
    // CancelRecord gives it back.
    if (UnlockIt) FCursor.UnlockRecord(slot);
  }
  void DeleteRecord(std::uint8_t* RecordBuffer, bool) override {
    FailFor(RecordBuffer);
    mtest::DeleteRecord(FCursor, FCursor.CurRecordNumber());
  }
  void CancelRecord() override {
    ++Cancels;
    // A cancelled append may hold no record lock, so the lock is asked for before it is given
    // back.
    if (FCursor.RecordIsLocked()) FCursor.UnlockRecord(FCursor.CurRecordNumber());
  }

 private:
  void FailFor(const std::uint8_t* Record) {
    // Starts at a value other than Failing, so a blank Nummer that leaves it untouched does not
    // fail the edit.
    std::int32_t nummer = 0;
    bool blank = true;
    FCursor.GetField(1, Record, &nummer, blank);
    if (nummer == Failing) GetEngineManager().RaiseError(ErrDuplicateKey, TMORVATErrorNames{});
  }
  TMORVATCursor& FCursor;
};

// Extends the reading fixture with a Poster of four records, a cursor in Numre order and the
// editor attached to it. The cursor is given a plain pointer to the editor, whose ownership stays
// with the fixture.
class CursorBlockWriteTest : public CursorReadingTest {
 protected:
  void SetUp() override {
    // Runs first, since the steps below use the database it sets up.
    CursorReadingTest::SetUp();
    // A write lock that waits for the cursor's own read lock fails soon.
    Engine().SetWriteLockTimeout(2);
    MakePoster(4);
    Cursor = &Open("Poster");
    Cursor->SetIndexPos(Numre);
    Editor = std::make_unique<TTestEditor>(*Cursor);
    Cursor->SetRecordEditor(Editor.get());
  }

  // Parameters of a record: Nummer and Navn given, Beloeb blank.
  static TBytes Params(std::int32_t Nummer, const char* Navn) {
    // Each field is a byte telling whether a value is given, followed by its data at full width: 1
    // + 4 for Nummer, 1 + 11 for Navn, 1 + 4 for Beloeb, 22 bytes in all.
    TBytes params{1};
    const TBytes nummer = LE(Nummer);
    params.insert(params.end(), nummer.begin(), nummer.end());
    params.push_back(1);
    // Eleven bytes, zeroed, so a name of up to ten characters keeps its closing zero. A longer
    // name must not be passed, as the copy below does not check the length.
    TBytes navn(11, 0);
    std::memcpy(navn.data(), Navn, std::strlen(Navn));
    params.insert(params.end(), navn.begin(), navn.end());
    params.push_back(0);
    // Data bytes of a blank field that are not zero: if they were taken in spite of the mark in
    // front, the stored Beloeb would not read as blank.
    params.insert(params.end(), 4, 0xEE);
    return params;
  }
  // The status and code in a block record's header.
  static std::pair<int, std::int32_t> Outcome(const TBytes& Record) {
    // The cases expect status 0 with the slot for a record that went through, 1 for one that is
    // gone and 2 for one that failed, the latter with the error code where the record number would
    // be.
    return {GetRecordStatus(Record.data()), GetRecordNo(Record.data())};
  }
  // RecordNumber is the place in the cursor's present order, not the slot, and the cursor is left
  // standing on that record.
  TBytes BookmarkOf(std::int32_t RecordNumber) {
    EXPECT_TRUE(Cursor->SetToRecordNumber(RecordNumber));
    TBytes bookmark(Cursor->BookmarkSize());
    Cursor->GetBookmark(bookmark.data());
    return bookmark;
  }

  TMORVATCursor* Cursor = nullptr;
  std::unique_ptr<TTestEditor> Editor;
};

TEST_F(CursorBlockWriteTest, AddingReportsEachRecordsOutcome) {
  struct TCase {
    const char* Name;
    TBytes Params;
    bool WithEditor;
    std::pair<int, std::int32_t> Outcome;  // status and code; code 0: the slot
    std::int32_t Added;
  };
  // A record that fails is told through its header, and the block call itself raises nothing. The
  // short case gives 7 bytes where 22 are needed. The last case takes the editor away, and without
  // one the cursor refuses to write.
  const TCase cases[] = {
      {"stored", Params(70, "Syv"), true, {0, 0}, 1},
      {"refused by the edit", Params(TTestEditor::Failing, "Nej"), true, {2, ErrDuplicateKey}, 0},
      {"parameters too short", TBytes(7, 1), true, {2, ErrInvalidRequest}, 0},
      {"no edits", Params(80, "Otte"), false, {2, ErrAccessDenied}, 0},
  };
  // The operation holds the table read lock from its start.
  Session->SetStrictChangeDetection(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Cursor->SetRecordEditor(c.WithEditor ? Editor.get() : nullptr);
    const int cancels = Editor->Cancels;
    TBytes record = Buffer(*Cursor);
    TBytes bookmark(Cursor->BookmarkSize());
    // Starts at -1, so a block that stores nothing still has to write the 0.
    std::int32_t added = -1;
    Cursor->AddRecordBlock(added, {.Values = c.Params}, record.data(), bookmark.data());
    EXPECT_EQ(added, c.Added);
    if (c.Added == 0) {
      EXPECT_EQ(Outcome(record), c.Outcome);
      // Parameters that are too short also lead to a cancel, so the edit is given up even when the
      // editor never got as far as storing. With no editor attached the count must stay as it was.
      EXPECT_EQ(Editor->Cancels, cancels + (c.WithEditor ? 1 : 0));
      continue;
    }
    // The table had four records, so the new one gets slot 5.
    EXPECT_EQ(Outcome(record), std::make_pair(0, 5));
    EXPECT_EQ(Nummer(*Cursor, record.data()), 70);
    ASSERT_TRUE(Cursor->SetToBookmark(bookmark.data(), false));
    EXPECT_EQ(Cursor->CurRecordNumber(), 5);
    // Beloeb was marked blank, which IntField shows as -1 here, and not as a number made of the
    // filler bytes.
    EXPECT_EQ(IntField(*Cursor, 3, Cursor->CurrentRecord()), -1);
  }
  // Four records from the set-up and the single stored case; the three failures must not have
  // added any.
  EXPECT_EQ(Cursor->RecordCount(), 5);
  EXPECT_EQ(ReadLocks(*Cursor), 0);
}

// BLOB values travel beside the parameters: each is written into its
// field through a handle that the block gives back afterwards.
TEST_F(CursorBlockWriteTest, BlobValuesAreWrittenFromBesideTheParameters) {
  MakeFieldTable(
      "Noter", {mtest::FieldDef("Nummer", dtInteger), mtest::FieldDef("Note", dtBlob, 0, sbMemo)});
  TMORVATCursor& cursor = Open("Noter");
  TTestEditor editor(cursor);
  cursor.SetRecordEditor(&editor);
  const std::string text = "Hej verden";
  const std::span<const std::uint8_t> value(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  // Nummer 7; Note: a byte, the size and a slot whose bytes do not count.
  TBytes params{1, 7, 0, 0, 0, 1};
  // The size given among the parameters has to agree with the value passed beside them, which is
  // what the second case puts to the test.
  const TBytes size = LE<std::int32_t>(static_cast<std::int32_t>(text.size()));
  params.insert(params.end(), size.begin(), size.end());
  params.insert(params.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  struct TCase {
    const char* Name;
    std::vector<std::span<const std::uint8_t>> Values;
    std::int32_t Added;
    std::pair<int, std::int32_t> Outcome;
  };
  // The two refused cases run first. The record stored by the last one still gets slot 1, so they
  // left nothing in the table.
  const TCase cases[] = {
      {"no value beside", {}, 0, {2, ErrInvalidRequest}},
      {"a value of another size", {value.first(3)}, 0, {2, ErrInvalidRequest}},
      {"stored", {value}, 1, {0, 1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes record = Buffer(cursor);
    TBytes bookmark(cursor.BookmarkSize());
    std::int32_t added = -1;
    cursor.AddRecordBlock(added, {.Values = params, .BlobValues = c.Values}, record.data(),
                          bookmark.data());
    EXPECT_EQ(added, c.Added);
    EXPECT_EQ(Outcome(record), c.Outcome);
    // No handle stays open.
    EXPECT_EQ(ErrorOf([&] { cursor.FindBlobBuffer(1); }), ErrInvalidBlobHandle);
  }
  TBytes stored = Buffer(cursor);
  // Reads the stored record afresh by its slot, so the text found below comes from the table and
  // not from the buffer that the add filled.
  cursor.ReadRecordIntoBuffer(1, stored.data());
  std::string read(text.size(), ' ');
  ASSERT_EQ(cursor.OpenBlob(2, stored.data(), BlobOpenRead),
            static_cast<std::int32_t>(text.size()));
  cursor.GetBlob(2, stored.data(), 0, read.data(), static_cast<std::int32_t>(read.size()));
  EXPECT_EQ(read, text);
  cursor.FreeBlob(2, stored.data());
}

TEST_F(CursorBlockWriteTest, UpdatingReportsEachRecordsOutcome) {
  TBytes copy = Buffer(*Cursor);
  const TBytes second = BookmarkOf(2);
  // Read while the cursor is on record 2: the next call of BookmarkOf moves it on to record 4.
  // That bookmark in turn has to be taken before the record is deleted.
  ASSERT_EQ(Cursor->GetCurrentRecord(copy.data()), 0);
  const TBytes fourth = BookmarkOf(4);
  DeleteElsewhere(4);

  struct TCase {
    const char* Name;
    const TBytes* Bookmark;
    bool StaleCopy;
    std::int32_t Nummer;
    std::pair<int, std::int32_t> Outcome;
    std::int32_t Updated;
  };
  // The update that succeeds comes last. It changes Nummer from 20 to 25, after which the copy and
  // the bookmark made for 20 would no longer fit the cases above it.
  const TCase cases[] = {
      {"a stale copy", &second, true, 25, {2, ErrRecordChanged}, 0},
      {"refused by the edit", &second, false, TTestEditor::Failing, {2, ErrDuplicateKey}, 0},
      {"a deleted record", &fourth, false, 45, {1, ErrRecordChanged}, 0},
      {"updated", &second, false, 25, {0, 2}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes record = copy;
    // Just the hash in the header is replaced and the fields stay right, yet the copy counts as
    // stale: the comparison goes by the hash.
    if (c.StaleCopy) PutRecordHash(record.data(), TMD5Digest{});
    // Copied for each case, since the call gets a writable bookmark and the cases share the
    // originals.
    TBytes bookmark = *c.Bookmark;
    std::int32_t updated = -1;
    Cursor->UpdateRecordBlock(updated, {.Values = Params(c.Nummer, "Ny")}, record.data(),
                              bookmark.data());
    EXPECT_EQ(updated, c.Updated);
    EXPECT_EQ(Outcome(record), c.Outcome);
    // No lock stays behind.
    EXPECT_FALSE(Cursor->TableManager()->RecordIsLocked(2));
    EXPECT_EQ(ReadLocks(*Cursor), 0);
    if (c.Updated == 0) continue;
    EXPECT_EQ(Nummer(*Cursor, record.data()), 25);
    // Nummer is part of the order, so the record has moved from 20 to 25. The bookmark handed back
    // must find it at its new place, without settling for a near one.
    ASSERT_TRUE(Cursor->SetToBookmark(bookmark.data(), false));
    EXPECT_EQ(Cursor->CurRecordNumber(), 2);
    EXPECT_EQ(Nummer(*Cursor), 25);
  }
  // Of the three failures, only the one refused by the editor had begun an edit. The stale copy
  // and the deleted record were found out before that, so there was nothing to cancel.
  EXPECT_EQ(Editor->Cancels, 1);
}

// One block of four records meets four different fates, which shows that a failing record does not
// stop those behind it.
TEST_F(CursorBlockWriteTest, RefreshingAndDeletingReportEachRecordsOutcome) {
  // Record 3 will fail to delete: its Nummer is the failing one, last in
  // the order of Numre (10, 20, 40, 666).
  TBytes failing = PosterRecord(*Cursor, TTestEditor::Failing);
  // Slot 3 moves to the end of the order, so from here on places 3 and 4 hold slots 4 and 3.
  mtest::UpdateRecord(*Cursor, 3, failing.data());
  const std::size_t record_size = static_cast<std::size_t>(Cursor->RecordSize());
  TBytes records(4 * record_size);
  TBytes bookmarks;
  for (const std::int32_t n : {1, 2, 3, 4}) {
    const TBytes bookmark = BookmarkOf(n);
    bookmarks.insert(bookmarks.end(), bookmark.begin(), bookmark.end());
    // Place n goes to position n - 1 in the buffer, in step with the bookmarks, which are appended
    // in the same order. The block calls pair records and bookmarks by position.
    ASSERT_EQ(Cursor->GetCurrentRecord(records.data() + (n - 1) * record_size), 0);
  }
  // Cuts out record I, counted from 0, since Outcome reads the header at the start of the bytes it
  // is given.
  const auto outcome = [&](std::size_t I) {
    return Outcome(
        TBytes(records.begin() + I * record_size, records.begin() + (I + 1) * record_size));
  };
  using TOutcome = std::pair<int, std::int32_t>;

  // Refreshed after record 1 changed and record 2 was deleted.
  ChangeBeloeb(1, 111);
  DeleteElsewhere(2);
  Cursor->RefreshRecordBlock(4, records.data(), bookmarks.data());
  EXPECT_EQ(outcome(0), TOutcome(0, 1));
  EXPECT_EQ(IntField(*Cursor, 3, records.data()), 111);
  EXPECT_EQ(outcome(1), TOutcome(1, ErrRecordChanged));
  // The first five bytes hold the outcome, one for the status and four for the code. Behind them
  // nothing of the deleted record may be left.
  EXPECT_TRUE(AllZero(std::span(records).subspan(record_size + 5, record_size - 5)));
  // Place 3 in the order is slot 4 and place 4 is slot 3, so the two numbers come out crossed.
  EXPECT_EQ(outcome(2), TOutcome(0, 4));
  EXPECT_EQ(outcome(3), TOutcome(0, 3));

  std::int32_t deleted = -1;
  Cursor->DeleteRecordBlock(4, deleted, records.data(), bookmarks.data());
  // Records 10 and 40 are deleted. The second was gone already and the fourth is refused by the
  // editor, and neither of them counts.
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(outcome(0), TOutcome(1, 0));
  EXPECT_EQ(outcome(1), TOutcome(1, ErrRecordChanged));
  EXPECT_EQ(outcome(2), TOutcome(1, 0));
  EXPECT_EQ(outcome(3), TOutcome(2, ErrDuplicateKey));
  // Of four records, one was deleted elsewhere and two by the block, so the refused one is what
  // remains.
  EXPECT_EQ(Cursor->RecordCount(), 1);
  EXPECT_EQ(Cursor->TotalRecordCount(), 1);
  EXPECT_EQ(ReadLocks(*Cursor), 0);
}

}  // namespace
}  // namespace morvat
