// The cursor: opening and closing, its names, the table's properties open and
// closed, field definitions and change detection within one process and
// between real processes.

#include "engine/cursor/cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/shared_file.h"
#include "platform/rtl/date_time.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;

class CursorOpenTest : public mtest::CursorTest {};

// Another user of the table, with a session, database and cursor of its
// own, changes it under the table's write lock and writes the change.
void ChangeAsAnotherUser(const std::string& Directory, std::string_view TableName,
                         const std::function<void(TMORVATCursor&)>& Change) {
  TMORVATSessionManager session(GetEngineManager());
  auto* other = new TMORVATCursor(*session.OpenDatabase("Data", Directory, false, false));
  other->SetTableName(TableName);
  other->OpenCursor();
  other->RunOperation([&] {
    other->WriteLockTable();
    Change(*other);
    other->FlushBuffers();
    other->WriteUnlockTable();
  });
  delete other;
}

TEST_F(CursorOpenTest, AFailedOpenLeavesTheCursorClosedAndReusable) {
  MakeTable("Kunder", {10, 20});
  auto* cursor = new TMORVATCursor(Db());
  cursor->SetTableName("Mangler");
  EXPECT_EQ(ErrorOf([&] { cursor->OpenCursor(); }), ErrFileNotFound);
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(cursor->TableManager(), nullptr);
  EXPECT_FALSE(Db().HasOpenTables());

  cursor->SetTableName("Kunder");
  cursor->OpenCursor();
  EXPECT_TRUE(cursor->IsOpen());
  EXPECT_EQ(cursor->FieldCount(), 2);
  EXPECT_EQ(Amount(*cursor, 2), 20);
  cursor->CloseCursor(false);
  EXPECT_FALSE(Db().HasOpenTables());
  delete cursor;
  EXPECT_EQ(Db().CursorCount(), 0);
}

// A failure after the table was opened gives the table back. The primary
// index's stored key size disagrees with its fields: with the header checks
// of an alteration off the table opens, and the cursor refuses to build keys
// of that size rather than trust it.
TEST_F(CursorOpenTest, AFailureAfterTheTableOpenedGivesTheTableBack) {
  MakeFieldTable("Kunder", {mtest::FieldDef("Nummer", dtInteger)}, mtest::Index("", {1}, true));
  // The primary index's KeySize (definition 0 after the 512-byte header).
  mtest::PatchBytes(File("Kunder.idx"), 512 + TIndexDefinitionLayout::KeySize.Offset, {200, 0});
  auto* cursor = new TMORVATCursor(Db());
  cursor->SetTableName("Kunder");
  EXPECT_EQ(ErrorOf([&] { cursor->OpenCursor(); }), ErrHeaderCorrupt);
  cursor->SetAlteringStructure(true);
  EXPECT_EQ(ErrorOf([&] { cursor->OpenCursor(); }), ErrHeaderCorrupt);
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_FALSE(Db().HasOpenTables());
  EXPECT_EQ(cursor->FieldCount(), 0);

  // A repairing cursor selects no index and opens.
  cursor->SetAlteringStructure(false);
  cursor->SetRepairing(true);
  cursor->OpenCursor();
  EXPECT_EQ(cursor->IndexPos(), NoIndexSelected);
  EXPECT_FALSE(cursor->IsPhysicalNavigation());
  delete cursor;
  EXPECT_FALSE(Db().HasOpenTables());
}

TEST_F(CursorOpenTest, OpeningSelectsTheIndexAndCopiesTheFieldsWithTheirOrigins) {
  MakeTable("Kunder", {10, 20, 30});
  const std::string directory = Db().Directory();
  struct TCase {
    const char* Name;
    bool ResultSet;
    bool SourceTable;
    std::uint8_t IndexPos;
    const char* Origin;
    const char* DatabaseOrigin;
  };
  const TCase cases[] = {
      {"table", false, false, PrimaryIndexPos, "Kunder.Beloeb", directory.c_str()},
      {"source table", false, true, PhysicalOrderIndexPos, "Kunder.Beloeb", directory.c_str()},
      {"result set", true, false, PrimaryIndexPos, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATCursor& cursor = Open("Kunder", [&](TMORVATCursor& Cursor) {
      Cursor.SetResultSet(c.ResultSet);
      Cursor.SetSourceTable(c.SourceTable);
    });
    EXPECT_EQ(cursor.IndexPos(), c.IndexPos);
    EXPECT_EQ(cursor.IsPhysicalNavigation(), c.IndexPos == PhysicalOrderIndexPos);
    const TMORVATFieldDefinition& field = cursor.GetFieldDefinition(2);
    EXPECT_EQ(field.FieldName.View(), "Beloeb");
    EXPECT_EQ(field.FieldOrigin.View(), c.Origin);
    EXPECT_EQ(field.OriginFieldNum, 2);
    EXPECT_EQ(field.FieldDatabaseOrigin.View(), c.DatabaseOrigin);
    // The table's own definition has no origin.
    EXPECT_TRUE(cursor.GetPhysicalFieldDefinition(2).FieldOrigin.Empty());
    EXPECT_EQ(cursor.RecordSize(), cursor.PhysicalRecordSize());
    // Before the first record, standing on it, in either order.
    EXPECT_TRUE(cursor.IsBOF());
    EXPECT_FALSE(cursor.IsEOF());
    EXPECT_EQ(cursor.EndSequenceNumber(), 3);
    EXPECT_EQ(cursor.RecordCount(), 3);
    EXPECT_EQ(GetRecordNo(cursor.CurrentRecord()), 1);
    delete &cursor;
  }
  EXPECT_FALSE(Db().HasOpenTables());

  // On an empty table the cursor is at both ends.
  MakeTable("Tom", {});
  TMORVATCursor& empty = Open("Tom");
  EXPECT_TRUE(empty.IsBOF());
  EXPECT_TRUE(empty.IsEOF());
  EXPECT_EQ(empty.EndSequenceNumber(), 0);
}

// The index file of a table is missing: it is made anew at the open, and the
// engine's index rebuilder fills the primary index from the live records and
// counts them.
TEST_F(CursorOpenTest, AMissingIndexFileIsRebuiltFromTheRecordsAtTheOpen) {
  MakeTable("Kunder", {10, 20, 30, 40});
  {
    // Slot 2 deleted; the header still counts 4 records.
    TMORVATTableManager* table = Db().OpenTable("Kunder", "", {.IsExclusive = true});
    TMORVATBufferPin pin;
    ASSERT_TRUE(table->GetRecord(nullptr, 2, false, ReadAheadNone, pin));
    pin.As<TMORVATRecord>().SetStatus(RecordStatusDeleted);
    pin.Release();
    Db().CloseTable(table, {});
  }
  ASSERT_TRUE(std::filesystem::remove(File("Kunder.idx")));
  InstallIndexRebuilder(Engine());

  TMORVATCursor& cursor = Open("Kunder");
  EXPECT_TRUE(cursor.TableManager()->MissingIndex());
  EXPECT_EQ(cursor.TotalRecordCount(), 3);
  EXPECT_EQ(cursor.EndSequenceNumber(), 3);
  EXPECT_EQ(GetRecordNo(cursor.CurrentRecord()), 1);
  std::vector<std::uint8_t> key(cursor.KeySize());
  for (const std::int32_t number : {1, 2, 3, 4}) {
    cursor.ReadRecordIntoBuffer(number, cursor.ScratchRecord());
    cursor.GetKeyValues(cursor.ScratchRecord(), key.data());
    EXPECT_EQ(cursor.Tree().KeyExistsForRecord(key.data(), static_cast<std::uint32_t>(number)),
              number != 2)
        << number;
  }
  delete &cursor;

  // Written: the next open finds the index file whole.
  TMORVATCursor& again = Open("Kunder");
  EXPECT_FALSE(again.TableManager()->MissingIndex());
  EXPECT_EQ(again.EndSequenceNumber(), 3);
  EXPECT_EQ(again.Tree().VerifyIndexPage(again.Tree().RootPageNumber(), nullptr, 3, 4), true);
}

// The new index file is in place before its keys are: another user may open
// the table and post meanwhile. The rebuild then finds that post's key in the
// index and adds only the others, each once.
TEST_F(CursorOpenTest, ARebuildKeepsAKeyPostedMeanwhileOnce) {
  MakeTable("Kunder", {10, 20, 30});
  ASSERT_TRUE(std::filesystem::remove(File("Kunder.idx")));
  Engine().SetIndexRebuilder([&](TMORVATTableManager& Table) {
    ChangeAsAnotherUser(Dir(), "Kunder", [](TMORVATCursor& Other) {
      Other.ReadRecordIntoBuffer(2, Other.ScratchRecord());
      std::vector<std::uint8_t> key(Other.KeySize());
      Other.GetKeyValues(Other.ScratchRecord(), key.data());
      Other.Tree().AddKey(key.data(), 2);
    });
    RebuildPrimaryIndex(Table);
  });

  TMORVATCursor& cursor = Open("Kunder");
  EXPECT_TRUE(cursor.TableManager()->MissingIndex());
  EXPECT_EQ(cursor.TotalRecordCount(), 3);
  EXPECT_TRUE(cursor.Tree().VerifyIndexPage(cursor.Tree().RootPageNumber(), nullptr, 3, 3));
}

TEST_F(CursorOpenTest, CursorsOfADatabaseShareTheTableAndCloseClearsTheirState) {
  MakeTable("Kunder", {10});
  TMORVATCursor& first = Open("Kunder");
  TMORVATCursor& second = Open("Kunder");
  EXPECT_EQ(first.TableManager(), second.TableManager());
  EXPECT_EQ(first.TableManager()->UseCount(), 2);
  // Only while closed may the name change.
  EXPECT_EQ(ErrorOf([&] { first.SetTableName("Andre"); }), ErrTableInUse);

  int events = 0;
  first.OnProgress = [&](std::uint8_t) { ++events; };
  first.OnLog = [&](const std::string&) { ++events; };
  first.CloseCursor(false);
  EXPECT_FALSE(first.IsOpen());
  EXPECT_FALSE(first.OnProgress);
  EXPECT_FALSE(first.OnLog);
  EXPECT_EQ(first.FieldCount(), 0);
  EXPECT_EQ(first.RecordSize(), 0);
  EXPECT_EQ(first.TableSize(), 0);
  EXPECT_EQ(second.TableManager()->UseCount(), 1);
  // Closing a closed cursor does nothing.
  first.CloseCursor(false);

  // An exclusive open meets the other user.
  first.SetExclusive(true);
  EXPECT_EQ(ErrorOf([&] { first.OpenCursor(); }), ErrAccessDenied);
  EXPECT_FALSE(first.IsOpen());
  // The database frees its cursors, which give their tables back.
  Session->CloseDatabase(Database);
  Database = nullptr;
  EXPECT_FALSE(Session->HasOpenDirectories());
}

TEST_F(CursorOpenTest, TableNames) {
  auto* cursor = new TMORVATCursor(Db());
  struct TCase {
    std::string Given;
    std::string Kept;
  };
  const std::string longName(70, 'x');
  const TCase cases[] = {
      {"Kunder", "Kunder"},
      {"/data/tolva/Kunder.dat", "Kunder"},
      {"C:\\Data\\Kunder.DAT", "Kunder"},
      {"Kunder.txt", "Kunder.txt"},
      {longName, longName.substr(0, 60)},
  };
  for (const TCase& c : cases) {
    cursor->SetTableName(c.Given);
    EXPECT_EQ(cursor->TableName(), c.Kept) << c.Given;
  }
  cursor->SetTableName("Kunder");
  EXPECT_EQ(cursor->ProperTableName(), "Kunder");
  cursor->SetErrorTableName("/x/Vist.dat");
  EXPECT_EQ(cursor->ProperTableName(), "Vist");
  EXPECT_EQ(cursor->ProperDatabaseName(), Db().ProperDatabaseName());
}

// ---------------------------------------------------------------------------
// Table properties

TEST_F(CursorOpenTest, PropertiesOfAClosedTableComeFromItsDataHeader) {
  MakeTable("Kunder", {10, 20});
  {
    TMORVATCursor& cursor =
        Open("Kunder", [](TMORVATCursor& Cursor) { Cursor.SetExclusive(true); });
    cursor.TableManager()->UpdateDataHeader(0, 3, 7, false, "", "Kunderne", 4096, 1024, 41);
    cursor.FlushBuffers({.ForceFlush = true, .ForceDataHeader = true});
    delete &cursor;
  }
  // The header's LastUpdated, by hand: a double at byte 63.
  const double stored = LoadLE<double>(mtest::ReadBytes(File("Kunder.dat")).data() + 63);
  EXPECT_NE(stored, 0);

  auto* closed = new TMORVATCursor(Db());
  closed->SetTableName("Kunder");
  TMORVATCursor& open = Open("Kunder");
  for (TMORVATCursor* cursor : {closed, &open}) {
    SCOPED_TRACE(cursor->IsOpen() ? "open" : "closed");
    EXPECT_EQ(cursor->Description(), "Kunderne");
    EXPECT_EQ(cursor->UserMajorVersion(), 3);
    EXPECT_EQ(cursor->UserMinorVersion(), 7);
    EXPECT_EQ(cursor->IndexPageSize(), 4096);
    EXPECT_EQ(cursor->IndexPageBufferSize(), 4096 - 13);
    EXPECT_EQ(cursor->BlobBlockSize(), 1024);
    EXPECT_EQ(cursor->BlobBlockBufferSize(), 1024 - 18);
    EXPECT_EQ(cursor->LastAutoIncID(), 41);
    EXPECT_EQ(cursor->LocaleID(), 0);
    EXPECT_EQ(cursor->VersionNum(), "4.00");
    EXPECT_FALSE(cursor->Encrypted());
    EXPECT_EQ(cursor->Password(), "");
    EXPECT_DOUBLE_EQ(cursor->LastUpdated(), stored + 693594);
  }
  // The properties of an open table's files.
  EXPECT_EQ(open.PhysicalRecordsUsed(), 2);
  EXPECT_EQ(open.TotalRecordCount(), 2);
  EXPECT_EQ(open.PhysicalFieldCount(), 2);
  // 25 + 21 + 1 + 4 + 1 = 52, rounded up to 56.
  EXPECT_EQ(open.PhysicalRecordSize(), 56);
  EXPECT_EQ(open.DataFileSize(), 512 + 2 * 768 + 2 * 56);
  EXPECT_EQ(open.TableSize(), open.DataFileSize() + open.IndexFileSize());
  EXPECT_EQ(closed->PhysicalRecordsUsed(), 0);
  EXPECT_EQ(closed->TableSize(), 0);

  closed->SetTableName("Mangler");
  EXPECT_EQ(ErrorOf([&] { closed->Description(); }), ErrFileNotFound);
  mtest::WriteBytes(File("Fremmed.dat"), mtest::TBytes(512, 7));
  closed->SetTableName("Fremmed");
  EXPECT_EQ(ErrorOf([&] { closed->Description(); }), ErrInvalidTableFile);
}

TEST_F(CursorOpenTest, AClosedEncryptedTableNeedsItsPassword) {
  MakeTable("Hemmelig", {1}, false, "kodeord");
  Session = std::make_unique<TMORVATSessionManager>(Engine());
  Database = nullptr;
  auto* cursor = new TMORVATCursor(Db());
  cursor->SetTableName("Hemmelig");
  EXPECT_EQ(ErrorOf([&] { cursor->Encrypted(); }), ErrPasswordRequired);
  int asked = 0;
  Session->SetOnPassword([&] {
    ++asked;
    Session->AddPassword("kodeord");
    return true;
  });
  EXPECT_TRUE(cursor->Encrypted());
  EXPECT_EQ(cursor->Password(), "kodeord");
  EXPECT_EQ(asked, 1);
}

// ---------------------------------------------------------------------------
// Field definitions

TEST_F(CursorOpenTest, FieldDefinitionsByPositionNumberAndName) {
  MakeTable("Kunder", {10});
  TMORVATCursor& cursor = Open("Kunder");
  EXPECT_EQ(cursor.GetFieldDefinitionByPos(1).FieldName.View(), "Navn");
  EXPECT_EQ(cursor.GetFieldDefinitionByNumber(2).FieldName.View(), "Beloeb");
  EXPECT_EQ(cursor.GetFieldDefinitionByName("BELOEB").FieldNum, 2);
  EXPECT_TRUE(cursor.FieldExists("navn"));
  EXPECT_FALSE(cursor.FieldExists("Nav"));
  EXPECT_EQ(cursor.GetPhysicalFieldDefinitionByName("recordid").FieldNum, RecordIDFieldNum);
  EXPECT_EQ(cursor.GetPhysicalFieldDefinitionByPos(-2).FieldNum, RecordHashFieldNum);
  EXPECT_EQ(cursor.GetPhysicalFieldNumber("Beloeb"), 2);
  EXPECT_EQ(cursor.GetPhysicalFieldNumber("RecordID"), RecordIDFieldNumber);
  EXPECT_EQ(cursor.GetPhysicalFieldDefinitionForFieldName("navn"),
            &cursor.GetPhysicalFieldDefinitionByNumber(1));

  struct TCase {
    const char* Name;
    std::function<void()> Call;
    const char* FieldName;
  };
  const TCase cases[] = {
      {"position 0", [&] { cursor.GetFieldDefinitionByPos(0); }, "0"},
      {"position past the fields", [&] { cursor.GetFieldDefinitionByPos(3); }, "3"},
      {"unknown number", [&] { cursor.GetFieldDefinitionByNumber(99); }, "99"},
      {"unknown name", [&] { cursor.GetFieldDefinitionByName("Mangler"); }, "Mangler"},
      {"unknown physical name", [&] { cursor.GetPhysicalFieldDefinitionByName("X"); }, "X"},
      {"physical position", [&] { cursor.GetPhysicalFieldDefinitionByPos(3); }, "3"},
      {"origin of an unknown name", [&] { cursor.GetPhysicalFieldDefinitionForFieldName("X"); },
       "X"},
      {"a field of a record",
       [&] {
         bool blank;
         cursor.GetField(7, cursor.CurrentRecord(), nullptr, blank);
       },
       "7"},
      {"updating a position", [&] { cursor.UpdateFieldDefinitionByPos(3, {}); }, "3"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Call();
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrInvalidFieldName);
      EXPECT_EQ(E.ErrorFieldName(), c.FieldName);
      EXPECT_EQ(E.ErrorTableName(), "Kunder");
    }
  }

  // The logical copy changes, the table's definition stays; a definition
  // that would read past the slot is refused.
  TMORVATFieldDefinition renamed = cursor.GetFieldDefinition(2);
  renamed.FieldName = "Sum";
  cursor.UpdateFieldDefinitionByPos(2, renamed);
  EXPECT_EQ(cursor.GetFieldDefinitionByName("sum").FieldNum, 2);
  EXPECT_EQ(cursor.GetPhysicalFieldDefinition(2).FieldName.View(), "Beloeb");
  renamed.Offset = static_cast<std::uint16_t>(cursor.PhysicalRecordSize() - 2);
  EXPECT_EQ(ErrorOf([&] { cursor.UpdateFieldDefinitionByPos(2, renamed); }),
            ErrInvalidFieldDefinition);
  EXPECT_EQ(cursor.GetFieldDefinition(2).Offset, cursor.GetPhysicalFieldDefinition(2).Offset);

  // The table's own definition takes new constraint texts; the record
  // checks follow them.
  TMORVATFieldDefinition required = cursor.GetPhysicalFieldDefinition(2);
  required.Required = true;
  EXPECT_FALSE(cursor.HasValidityChecks());
  cursor.UpdatePhysicalFieldDefinitionByPos(2, required);
  EXPECT_TRUE(cursor.HasValidityChecks());
  cursor.InitRecord(cursor.ScratchRecord());
  EXPECT_EQ(ErrorOf([&] { cursor.CheckRecordValidity(cursor.ScratchRecord()); }), ErrValueRequired);
  EXPECT_EQ(cursor.GetFieldDefinition(2).FieldName.View(), "Sum");
}

// The layout counter, which holders of a cursor's fields go by to skip
// comparing them, moves with every change of the fields or the record
// layout, never back to a value seen, and with nothing else; no other
// cursor ever shows one of its values.
TEST_F(CursorOpenTest, TheLayoutCounterMovesWithEveryChangeOfTheFieldsAndOnlyThen) {
  MakeTable("Kunder", {10, 20});
  TMORVATCursor cursor(Db());
  cursor.SetTableName("Kunder");
  std::set<std::uint64_t> seen = {cursor.LayoutCounter()};
  const auto renamed = [&](std::string_view Name) {
    TMORVATFieldDefinition definition = cursor.GetFieldDefinition(2);
    definition.FieldName = TFieldName(Name);
    return definition;
  };
  struct TCase {
    const char* Name;
    std::function<void()> Step;
    bool Moves;
  };
  const TCase cases[] = {
      {"open", [&] { cursor.OpenCursor(); }, true},
      {"reads and moves",
       [&] {
         cursor.SetToBegin();
         ASSERT_EQ(cursor.GetNextRecord(cursor.ScratchRecord()), 0);
         cursor.SetIndexPos(PhysicalOrderIndexPos);
       },
       false},
      {"a logical definition", [&] { cursor.UpdateFieldDefinitionByPos(2, renamed("Sum")); }, true},
      {"a refused logical definition",
       [&] { EXPECT_NE(ErrorOf([&] { cursor.UpdateFieldDefinitionByPos(3, {}); }), 0); }, false},
      {"the table's definition",
       [&] { cursor.UpdatePhysicalFieldDefinitionByPos(2, renamed("Beloeb")); }, true},
      {"the default mapping", [&] { cursor.SetDefaultFieldMapping(); }, true},
      {"a mapping",
       [&] {
         const TMORVATFieldDefinition first = cursor.GetFieldDefinitionByPos(1);
         cursor.SetFieldMapping(std::span(&first, 1));
       },
       true},
      {"altering the structure", [&] { cursor.SetAlteringStructure(true); }, true},
      {"altering the structure again", [&] { cursor.SetAlteringStructure(true); }, false},
      {"no longer altering", [&] { cursor.SetAlteringStructure(false); }, true},
      {"close", [&] { cursor.CloseCursor(false); }, true},
      {"open again", [&] { cursor.OpenCursor(); }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::uint64_t before = cursor.LayoutCounter();
    c.Step();
    if (c.Moves)
      EXPECT_TRUE(seen.insert(cursor.LayoutCounter()).second);
    else
      EXPECT_EQ(cursor.LayoutCounter(), before);
  }
  EXPECT_EQ(cursor.FieldCount(), 2);
  const TMORVATCursor& other = Open("Kunder");
  EXPECT_FALSE(seen.contains(other.LayoutCounter()));
  delete &other;
}

// ---------------------------------------------------------------------------
// Change detection

class ChangeDetectionTest : public mtest::CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    mtest::CountFileCalls(Engine(), Calls);
    MakeTable("Kunder", {10, 20, 30});
  }

  // Changes a record in another process, waiting for it.
  void ChangeElsewhere(std::int32_t RecordNumber, std::int32_t Value) {
    const std::string directory = Dir();
    EXPECT_EQ(mtest::RunInChild([&] {
                TMORVATSessionManager session(GetEngineManager());
                ChangeAmount(session, directory, "Kunder", RecordNumber, Value);
                return 0;
              }),
              0);
  }

  // The calls of an operation of the cursor.
  struct TSeen {
    int LockFileCalls;
    int DataReads;
  };
  TSeen During(const std::function<void()>& Operation) {
    const int locks = Calls->LockFileCalls;
    const int reads = Calls->DataReads;
    Operation();
    return {Calls->LockFileCalls - locks, Calls->DataReads - reads};
  }

  std::shared_ptr<mtest::TFileCalls> Calls = std::make_shared<mtest::TFileCalls>();
};

// Lazy detection: an operation served from the cache touches neither the
// lock file nor the disk, so another process's change to a cached record is
// not seen; the first miss takes the read lock, finds the change, drops the
// stale blocks and reads again.
TEST_F(ChangeDetectionTest, LazyDetectionSeesAnotherProcesssChangeOnTheFirstMiss) {
  TMORVATCursor& cursor = Open("Kunder");
  EXPECT_EQ(Amount(cursor, 1), 10);
  ChangeElsewhere(1, 11);
  ChangeElsewhere(2, 22);

  std::int32_t first = 0;
  const TSeen hit = During([&] { first = Amount(cursor, 1); });
  EXPECT_EQ(first, 10);
  EXPECT_EQ(hit.LockFileCalls, 0);
  EXPECT_EQ(hit.DataReads, 0);

  std::int32_t second = 0;
  std::int32_t again = 0;
  const TSeen miss = During([&] {
    cursor.RunOperation([&] {
      second = Amount(cursor, 2);
      // Held from the miss to the operation's end.
      EXPECT_EQ(cursor.TableManager()->TableLocks()->LockStates(), lsReadLocked);
      again = Amount(cursor, 1);
    });
  });
  EXPECT_EQ(second, 22);
  EXPECT_EQ(again, 11);
  EXPECT_GT(miss.LockFileCalls, 0);
  EXPECT_EQ(cursor.TableManager()->TableLocks()->LockStates(), 0);
  // The table manager knows the new stamps; the cursor's next operation
  // takes them over.
  EXPECT_TRUE(cursor.PerformChangeDetection());
  cursor.RunOperation([] {});
  EXPECT_FALSE(cursor.PerformChangeDetection());
}

TEST_F(ChangeDetectionTest, RefreshAlwaysDetectsAndReleasesTheReadLock) {
  std::int32_t amount = 30;
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    Session->SetStrictChangeDetection(strict);
    TMORVATCursor& cursor = Open("Kunder");
    EXPECT_EQ(Amount(cursor, 3), amount);
    ChangeElsewhere(3, ++amount);
    // Not seen from the cache under lazy detection.
    if (!strict) {
      EXPECT_EQ(Amount(cursor, 3), amount - 1);
    }
    const TSeen refresh = During([&] { cursor.Refresh(); });
    EXPECT_GT(refresh.LockFileCalls, 0);
    EXPECT_FALSE(cursor.PerformChangeDetection());
    EXPECT_EQ(cursor.TableManager()->TableLocks()->LockStates(), 0);
    EXPECT_EQ(Amount(cursor, 3), amount);
    delete &cursor;
  }
}

// Under strict detection an operation holds the table read lock from its
// start to its end; under lazy detection one served from the cache takes
// none. Either way the lock is gone after the operation, failed or not, and
// a nested operation leaves it to the outer one.
TEST_F(ChangeDetectionTest, TheTableReadLockIsHeldForAStrictOperationAndReleasedOnEveryPath) {
  TMORVATCursor& cursor = Open("Kunder");
  EXPECT_EQ(Amount(cursor, 1), 10);
  const TMORVATTableLockManager& locks = *cursor.TableManager()->TableLocks();
  for (const bool strict : {false, true}) {
    for (const bool fail : {false, true}) {
      SCOPED_TRACE(std::string(strict ? "strict" : "lazy") + (fail ? ", failing" : ""));
      Session->SetStrictChangeDetection(strict);
      const TMORVATLockStates expected = strict ? lsReadLocked : 0;
      const TMORVATErrorCode error = ErrorOf([&] {
        cursor.RunOperation([&] {
          EXPECT_EQ(locks.LockStates(), expected);
          cursor.RunOperation([&] { EXPECT_EQ(Amount(cursor, 1), 10); });
          EXPECT_EQ(locks.LockStates(), expected);
          if (fail) cursor.GetFieldDefinitionByName("Mangler");
        });
      });
      EXPECT_EQ(error, fail ? ErrInvalidFieldName : 0);
      EXPECT_EQ(locks.LockStates(), 0);
    }
  }
}

// An exclusive or marked read-only cursor takes no lock-file locks and never
// reports a change; a shared one sees the stamps of a change made through
// the same table manager and refreshes its range.
TEST_F(ChangeDetectionTest, AnExclusiveCursorNeverReportsChanges) {
  enum class TMode { Shared, Exclusive, MarkedReadOnly };
  namespace fs = std::filesystem;
  for (const TMode mode : {TMode::Shared, TMode::Exclusive, TMode::MarkedReadOnly}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const bool skipsLocks = mode != TMode::Shared;
    // Read-only files on disk make the table marked read-only.
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write;
    for (const char* name : {"Kunder.dat", "Kunder.idx"}) {
      fs::permissions(
          File(name), writable,
          mode == TMode::MarkedReadOnly ? fs::perm_options::remove : fs::perm_options::add);
    }
    TMORVATCursor& cursor = Open(
        "Kunder", [&](TMORVATCursor& Cursor) { Cursor.SetExclusive(mode == TMode::Exclusive); });
    EXPECT_EQ(cursor.MarkedReadOnly(), mode == TMode::MarkedReadOnly);
    // A record counted and the stamps raised, as another cursor's post
    // through this table manager leaves them.
    TMORVATTableManager& table = *cursor.TableManager();
    table.DataFile().IncRecordCount();
    table.UpdateHeaderStamps(true, true, false);
    EXPECT_EQ(cursor.PerformChangeDetection(), !skipsLocks);
    const TSeen operation = During([&] { cursor.RunOperation([] {}); });
    EXPECT_EQ(operation.LockFileCalls, 0);
    EXPECT_FALSE(cursor.PerformChangeDetection());
    // The refreshed range of the shared cursor counts the new record.
    EXPECT_EQ(cursor.EndSequenceNumber(), skipsLocks ? 3 : 4);
    table.DataFile().DecRecordCount();
    const TSeen refresh = During([&] { cursor.Refresh(); });
    EXPECT_EQ(refresh.LockFileCalls == 0, skipsLocks);
    // No record or table locks either.
    cursor.LockRecord(2);
    EXPECT_EQ(cursor.TableManager()->RecordIsLocked(2), !skipsLocks);
    cursor.UnlockRecord(2);
    delete &cursor;
  }
}

// The first read of an operation from disk finds that another user removed
// a key below the cursor's range: before the read is made again, the range's
// bounds follow the change, so that the first record of the range is found
// by its number within the range, whether that read was of a page or of a
// record.
TEST_F(ChangeDetectionTest, AChangeFoundByAReadMovesTheRangeBeforeTheReadIsMadeAgain) {
  MakeTable("Poster", {1, 2, 3, 4, 5, 6, 7});
  TMORVATCursor& cursor = Open("Poster");
  const auto key = [&](TMORVATCursor& Cursor, std::int32_t RecordNumber) {
    std::vector<std::uint8_t> bytes(Cursor.KeySize());
    Cursor.ReadRecordIntoBuffer(RecordNumber, Cursor.ScratchRecord());
    Cursor.GetKeyValues(Cursor.ScratchRecord(), bytes.data());
    return bytes;
  };
  cursor.RunOperation([&] {
    cursor.Tree().SetBeginKey(key(cursor, 4).data());
    cursor.Tree().SetEndKey(key(cursor, 6).data());
    cursor.Tree().SetRangeInEffect(true);
    cursor.ForceRefresh();
  });
  EXPECT_EQ(cursor.BeginSequenceNumber(), 4);

  for (const std::int32_t removed : {1, 2}) {
    SCOPED_TRACE(removed);
    ChangeAsAnotherUser(Dir(), "Poster", [&](TMORVATCursor& Other) {
      Other.Tree().RemoveKey(key(Other, removed).data());
    });

    // Nothing of the table cached: the first read finds the change.
    cursor.FreeBuffers();
    cursor.RunOperation([&] {
      if (removed == 2) {
        EXPECT_EQ(Amount(cursor, 7), 7);
      }
      cursor.Tree().SetToSequenceNumber(1);
    });
    EXPECT_EQ(cursor.Tree().CurrentRecordNumber(), 4u);
    EXPECT_EQ(cursor.BeginSequenceNumber(), 4 - removed);
    EXPECT_EQ(cursor.EndSequenceNumber(), 6 - removed);
    // The next operation takes the new stamps over.
    cursor.RunOperation([] {});
    EXPECT_FALSE(cursor.PerformChangeDetection());
  }
}

// A change found by a refresh reads the cursor's current record again.
TEST_F(ChangeDetectionTest, AChangeFoundReadsTheCurrentRecordAgain) {
  TMORVATCursor& cursor = Open("Kunder");
  std::int32_t amount = 0;
  bool blank = true;
  cursor.GetField(2, cursor.CurrentRecord(), &amount, blank);
  EXPECT_EQ(amount, 10);
  ChangeElsewhere(1, 15);
  cursor.Refresh();
  cursor.GetField(2, cursor.CurrentRecord(), &amount, blank);
  EXPECT_EQ(amount, 15);
  EXPECT_EQ(GetRecordNo(cursor.CurrentRecord()), 1);
  EXPECT_TRUE(cursor.IsBOF());
}

// The stamps of the cursor's own flush are not taken for another's change.
TEST_F(ChangeDetectionTest, AFlushRemembersTheNewStamps) {
  TMORVATCursor& cursor = Open("Kunder");
  TMORVATCursor& other = Open("Kunder");
  cursor.RunOperation([&] {
    cursor.WriteLockTable();
    PutAmount(*cursor.TableManager(), 1, 12);
    cursor.FlushBuffers();
    cursor.WriteUnlockTable();
  });
  EXPECT_FALSE(cursor.PerformChangeDetection());
  EXPECT_TRUE(other.PerformChangeDetection());
  EXPECT_EQ(Amount(other, 1), 12);
  EXPECT_FALSE(other.PerformChangeDetection());
}

// ---------------------------------------------------------------------------
// Flushing

// Nobody else sees an exclusive table: its flush only raises the stamps and
// keeps the changes cached, until a forced flush writes them.
TEST_F(CursorOpenTest, AnExclusiveCursorWritesItsChangesOnlyWhenForced) {
  MakeTable("Kunder", {10});
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& Cursor) { Cursor.SetExclusive(true); });
  // Record 1's Beloeb on disk: after the header and two definitions, the
  // record header and Navn.
  const std::size_t amountAt = 512 + 2 * 768 + 25 + 22 + 1;
  const auto onDisk = [&] {
    return LoadLE<std::int32_t>(mtest::ReadBytes(File("Kunder.dat")).data() + amountAt);
  };
  const std::int32_t stamp = cursor.TableManager()->LastDataUpdateStamp();
  PutAmount(*cursor.TableManager(), 1, 11);
  cursor.FlushBuffers({.ForceDataHeader = true});
  EXPECT_EQ(onDisk(), 10);
  EXPECT_NE(cursor.TableManager()->LastDataUpdateStamp(), stamp);
  EXPECT_FALSE(cursor.PerformChangeDetection());
  cursor.FlushBuffers({.ForceFlush = true});
  EXPECT_EQ(onDisk(), 11);
}

// When the table manager cannot write an exclusive table's changes at the
// close, the error is raised and the cursor stays open with the table, so
// that closing can be tried again.
TEST_F(CursorOpenTest, AFailedCloseLeavesTheCursorOpenToTryAgain) {
  MakeTable("Kunder", {10});
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& Cursor) { Cursor.SetExclusive(true); });
  PutAmount(*cursor.TableManager(), 1, 11);
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::DiskFull);
  EXPECT_NE(ErrorOf([&] { cursor.CloseCursor(false); }), 0);
  EXPECT_TRUE(cursor.IsOpen());
  EXPECT_TRUE(Db().HasOpenTables());
  EXPECT_EQ(cursor.FieldCount(), 2);
  cursor.CloseCursor(false);
  EXPECT_FALSE(cursor.IsOpen());
  EXPECT_FALSE(Db().HasOpenTables());
  TMORVATCursor& again = Open("Kunder");
  EXPECT_EQ(Amount(again, 1), 11);
}

}  // namespace
}  // namespace morvat
