// The cursor's operations on whole tables: create (checks, sizes, full-text
// rules, failures at every write, the exclusive create of a new table),
// delete and rename (all files or none, also against another process),
// empty (written through at once), copy, and the reading of a closed
// table's header, an old one too, and of the BLOB space in use.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/locale_compare.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/cursor/text_index.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_manager.h"
#include "platform/rtl/date_time.h"
#include "testing/child_process.h"
#include "testing/engine/fake_clock.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::FieldDef;
using mtest::TBytes;

class CursorTablesTest : public mtest::PosterTest {
 protected:
  // A closed cursor on the name, exclusive unless asked otherwise.
  TMORVATCursor& Closed(std::string_view Name, bool Exclusive = true,
                        TMORVATDatabaseManager* Database = nullptr) {
    auto* cursor = new TMORVATCursor(Database != nullptr ? *Database : Db());
    cursor->SetTableName(Name);
    cursor->SetExclusive(Exclusive);
    return *cursor;
  }

  // Nummer (integer), Navn (string of 20), Note (memo) with an index on
  // Navn; Fields keeps the definitions the result points at.
  static TMORVATNewTable Definition(std::vector<TMORVATFieldDefinition>& Fields,
                                    bool WithMemo = true) {
    Fields = {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 20)};
    if (WithMemo) Fields.push_back(FieldDef("Note", dtBlob, 0, sbMemo));
    for (std::size_t i = 0; i < Fields.size(); ++i)
      Fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    TMORVATNewTable table;
    table.FieldDefinitions = Fields;
    table.NewDescription = "Ny";
    table.NumberOfIndexes = 1;
    table.IndexDefinitions[1] = mtest::Index("Navne", {2});
    return table;
  }

  // The table's files that exist, by extension.
  std::vector<std::string> Files(std::string_view Name) {
    std::vector<std::string> found;
    for (const char* extension : {".dat", ".idx", ".blb"})
      if (std::filesystem::exists(File(std::string(Name) + extension))) found.push_back(extension);
    return found;
  }
  TBytes Bytes(std::string_view Name, const char* Extension) {
    return mtest::ReadBytes(File(std::string(Name) + Extension));
  }

  // Poster opened by a session of another process, its read lock given up.
  static TMORVATTableManager* OpenPosterElsewhere(TMORVATSessionManager& Session,
                                                  const std::string& Directory,
                                                  TMORVATDatabaseManager*& Database) {
    Database = Session.OpenDatabase("Data", Directory, false, false);
    TMORVATTableManager* table = Database->OpenTable("Poster", "", {});
    table->ReadUnlockTable();
    return table;
  }

  // The stop words of the open cursor's full-text rules.
  static std::vector<std::string> StopWords(TMORVATCursor& Cursor) {
    std::vector<std::string> words;
    Cursor.RunOperation([&] {
      const TMORVATLocaleStringList& list = Cursor.TextIndex()->TextStopWords();
      for (int i = 0; i < list.Count(); ++i)
        words.push_back(list.Strings(i));
    });
    return words;
  }
};

// ---------------------------------------------------------------------------
// Create

TEST_F(CursorTablesTest, CreateRoundsSizesToEightAndStoresTheCounters) {
  struct TCase {
    std::int32_t PageSize;
    std::int32_t BlockSize;
    std::int32_t LastAutoInc;
    std::int32_t StoredPageSize;
    std::int32_t StoredBlockSize;
    std::int32_t StoredLastAutoInc;
    TMORVATErrorCode Error;
  };
  const TCase cases[] = {
      {4100, 512, 7, 4104, 512, 7, 0},
      {1017, 513, -1, 1024, 520, 0, 0},
      {1023, 64, 0, 1024, 64, 0, 0},
      {16384, 65536, 3, 16384, 65536, 3, 0},
      {16385, 512, 0, 0, 0, 0, ErrIndexLimits},
      {1016, 512, 0, 0, 0, 0, ErrIndexLimits},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.PageSize);
    std::vector<TMORVATFieldDefinition> fields;
    TMORVATNewTable table = Definition(fields);
    table.NewIndexPageSize = c.PageSize;
    table.NewBlobBlockSize = c.BlockSize;
    table.NewLastAutoIncID = c.LastAutoInc;
    TMORVATCursor& cursor = Closed("Ny");
    EXPECT_EQ(ErrorOf([&] { cursor.CreateTable(table); }), c.Error);
    EXPECT_FALSE(cursor.IsOpen());
    if (c.Error != 0) {
      EXPECT_TRUE(Files("Ny").empty());
    } else {
      EXPECT_EQ(cursor.IndexPageSize(), c.StoredPageSize);
      EXPECT_EQ(cursor.BlobBlockSize(), c.StoredBlockSize);
      EXPECT_EQ(cursor.LastAutoIncID(), c.StoredLastAutoInc);
      EXPECT_EQ(cursor.Description(), "Ny");
      cursor.DeleteTable();
    }
    delete &cursor;
  }
}

// Every refusal comes before any file is made or touched.
TEST_F(CursorTablesTest, CreateRefusesBeforeAnyFileIsTouched) {
  std::vector<TMORVATFieldDefinition> fields;
  const TMORVATNewTable table = Definition(fields);
  TMORVATNewTable noFields = table;
  noFields.FieldDefinitions = {};
  TMORVATNewTable badIndex = table;
  badIndex.IndexDefinitions[1] = mtest::Index("Navne", {9});
  struct TCase {
    const char* Name;
    bool Exclusive;
    bool ReadOnly;
    const TMORVATNewTable* Table;
    TMORVATErrorCode Error;
  };
  for (const TCase& c :
       {TCase{"shared", false, false, &table, ErrExclusiveRequired},
        TCase{"read-only", true, true, &table, ErrAccessDenied},
        TCase{"no fields", true, false, &noFields, ErrFieldLimits},
        TCase{"index field", true, false, &badIndex, ErrInvalidIndexFieldNumber}}) {
    SCOPED_TRACE(c.Name);
    TMORVATCursor& cursor = Closed("Ny", c.Exclusive);
    cursor.SetReadOnly(c.ReadOnly);
    EXPECT_EQ(ErrorOf([&] { cursor.CreateTable(*c.Table); }), c.Error);
    EXPECT_FALSE(cursor.IsOpen());
    EXPECT_TRUE(Files("Ny").empty());
    delete &cursor;
  }

  // An existing table: 13060 with its files as they were; an open cursor
  // 10031; OverwriteExisting replaces the table.
  MakePoster(3);
  const TBytes data = Bytes("Poster", ".dat");
  const TBytes index = Bytes("Poster", ".idx");
  TMORVATCursor& cursor = Closed("Poster");
  EXPECT_EQ(ErrorOf([&] { cursor.CreateTable(table); }), ErrTableExists);
  EXPECT_EQ(Bytes("Poster", ".dat"), data);
  EXPECT_EQ(Bytes("Poster", ".idx"), index);
  EXPECT_FALSE(std::filesystem::exists(File("Poster.blb")));
  cursor.OpenCursor();
  EXPECT_EQ(ErrorOf([&] { cursor.CreateTable(table, {.OverwriteExisting = true}); }),
            ErrTableInUse);
  cursor.CloseCursor(false);
  cursor.CreateTable(table, {.OverwriteExisting = true, .LeaveOpen = true});
  EXPECT_TRUE(cursor.IsOpen());
  EXPECT_EQ(cursor.TotalRecordCount(), 0);
  EXPECT_EQ(cursor.FieldCount(), 3);
  EXPECT_EQ(cursor.IndexCount(), 1);
  EXPECT_EQ(Files("Poster"), (std::vector<std::string>{".dat", ".idx", ".blb"}));
  delete &cursor;
}

// In a read-only database nothing is made (the lock file could not be
// opened in time: the database works read-only).
TEST_F(CursorTablesTest, CreateInAReadOnlyDatabaseGives11013) {
  auto clock = std::make_shared<mtest::TFakeClock>();
  Engine().SetClock(clock);
  mtest::WriteBytes(File("morvat.lck"), {1, 0, 0});
  ASSERT_TRUE(Db().ReadOnly());
  std::vector<TMORVATFieldDefinition> fields;
  TMORVATCursor& cursor = Closed("Ny");
  EXPECT_EQ(ErrorOf([&] { cursor.CreateTable(Definition(fields)); }), ErrAccessDenied);
  EXPECT_TRUE(Files("Ny").empty());
  delete &cursor;
}

// The full-text rules: the engine's defaults, or a given list and the sets
// that are not empty in their place, kept across a close and a reopen.
TEST_F(CursorTablesTest, CreateWritesTheFullTextRules) {
  std::vector<TMORVATFieldDefinition> fields;
  const TMORVATNewTable table = Definition(fields);
  TMORVATCursor& cursor = Closed("Ny");
  cursor.CreateTable(table, {.LeaveOpen = true});
  EXPECT_EQ(StopWords(cursor).size(), 22u);
  const TMORVATCharSet defaultSpace = TMORVATEngineManager::GetDefaultTextIndexSpaceChars();
  const TMORVATCharSet defaultInclude = TMORVATEngineManager::GetDefaultTextIndexIncludeChars();
  cursor.CloseCursor(false);

  TMORVATLocaleStringList words;
  words.Add("og");
  words.Add("eller");
  const TMORVATCharSet space = StrToCharSet(" ;");
  cursor.CreateTable(
      table,
      {.TextIndexStopWords = &words, .TextIndexSpaceChars = space, .OverwriteExisting = true});
  EXPECT_FALSE(cursor.IsOpen());
  cursor.OpenCursor();
  const std::vector<std::string> stored = StopWords(cursor);
  EXPECT_EQ(stored.size(), 2u);
  cursor.RunOperation([&] {
    EXPECT_EQ(cursor.TextIndex()->TextSpaceChars(), space);
    EXPECT_EQ(cursor.TextIndex()->TextIncludeChars(), defaultInclude);
    EXPECT_NE(cursor.TextIndex()->TextSpaceChars(), defaultSpace);
  });
  delete &cursor;
}

// A failure at any write of a create (the three files' headers, the
// definitions, the full-text rules) is raised, leaves the cursor closed and
// no file of the table, so that the same create succeeds next.
TEST_F(CursorTablesTest, AFailureAtAnyWriteOfACreateLeavesNoFileBehind) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  faults->SetFilter([](std::string_view Name) { return Name.find("Ny.") != std::string::npos; });
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  std::vector<TMORVATFieldDefinition> fields;
  const TMORVATNewTable table = Definition(fields);
  TMORVATCursor& cursor = Closed("Ny");
  cursor.CreateTable(table);
  const std::int32_t writes = faults->Count(mtest::TFileCall::Write);
  ASSERT_GE(writes, 6);
  cursor.DeleteTable();
  for (std::int32_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE(n);
    faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + n,
                     mtest::TFileFault::DiskFull);
    EXPECT_NE(ErrorOf([&] { cursor.CreateTable(table); }), 0);
    EXPECT_FALSE(cursor.IsOpen());
    EXPECT_TRUE(Files("Ny").empty());
    EXPECT_FALSE(Db().HasOpenTables());
    cursor.CreateTable(table);
    EXPECT_EQ(Files("Ny").size(), 3u);
    cursor.DeleteTable();
  }
  EXPECT_EQ(faults->Injected(), writes);

  // A file that cannot be made (a folder in the index's or the BLOB file's
  // place) fails the create the same way.
  for (const char* extension : {".idx", ".blb"}) {
    SCOPED_TRACE(extension);
    std::filesystem::create_directory(File(std::string("Ny") + extension));
    EXPECT_NE(ErrorOf([&] { cursor.CreateTable(table); }), 0);
    EXPECT_FALSE(cursor.IsOpen());
    std::filesystem::remove(File(std::string("Ny") + extension));
    EXPECT_TRUE(Files("Ny").empty());
  }
  cursor.CreateTable(table);
  delete &cursor;
}

// The data file of a new table is made only when no file of its name is
// there, in any letter case (or, in memory, registered): another process's
// table made meanwhile gives 13060 and stays as it is.
TEST_F(CursorTablesTest, TheExclusiveCreateNeverReplacesAFileMadeMeanwhile) {
  std::vector<TMORVATFieldDefinition> fields;
  TMORVATNewTable table = Definition(fields, /*WithMemo=*/false);
  table.FailIfExists = true;
  const TBytes foreign(700, 0x5A);
  for (const char* name : {"Ny.dat", "NY.dat"}) {
    SCOPED_TRACE(name);
    mtest::WriteBytes(File(name), foreign);
    EXPECT_EQ(ErrorOf([&] { Db().CreateTable("Ny", table, false); }), ErrTableExists);
    EXPECT_EQ(mtest::ReadBytes(File(name)), foreign);
    EXPECT_FALSE(std::filesystem::exists(File("Ny.idx")));
    std::filesystem::remove(File(name));
  }
  // In memory a registered name, used or not, is taken.
  TMORVATDatabaseManager* memory = OpenMemory();
  std::vector<TMORVATFieldDefinition> memoryFields;
  const TMORVATNewTable memoryTable = Definition(memoryFields);
  TMORVATCursor& first = Closed("Ny", true, memory);
  first.CreateTable(memoryTable);
  TMORVATCursor& second = Closed("NY", true, memory);
  EXPECT_EQ(ErrorOf([&] { second.CreateTable(memoryTable); }), ErrTableExists);
  EXPECT_EQ(ErrorOf([&] { memory->CreateTable("Ny", table, false); }), ErrTableExists);
  delete &first;
  delete &second;
  Session->CloseDatabase(memory);
}

// Two processes create one new table at once: one makes it, the other
// learns that it exists.
TEST_F(CursorTablesTest, OfTwoProcessesCreatingOneTableOneGets13060) {
  const std::string directory = Dir();
  const auto create = [directory]() -> TMORVATErrorCode {
    TMORVATSessionManager session(GetEngineManager());
    auto* cursor = new TMORVATCursor(*session.OpenDatabase("Data", directory, false, false));
    cursor->SetTableName("Ny");
    cursor->SetExclusive(true);
    std::vector<TMORVATFieldDefinition> fields;
    const TMORVATNewTable table = Definition(fields);
    return ErrorOf([&] { cursor->CreateTable(table); });
  };
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 1;
    const TMORVATErrorCode error = create();
    return error == 0 ? 0 : error == ErrTableExists ? 3 : 2;
  });
  child.SignalChild();
  const TMORVATErrorCode mine = create();
  const int theirs = child.Join();
  EXPECT_TRUE((mine == 0 && theirs == 3) || (mine == ErrTableExists && theirs == 0))
      << mine << " " << theirs;
  TMORVATCursor& cursor = Open("Ny");
  EXPECT_EQ(cursor.FieldCount(), 3);
  delete &cursor;
}

// ---------------------------------------------------------------------------
// Delete and rename

TEST_F(CursorTablesTest, DeleteAndRenameMoveEveryFileOfTheTable) {
  MakePoster(2);
  MakeTable("Kunder", {10, 20}, /*WithBlobs=*/true);
  TMORVATCursor& open = Open("Poster");
  EXPECT_EQ(ErrorOf([&] { open.DeleteTable(); }), ErrTableInUse);
  EXPECT_EQ(ErrorOf([&] { open.RenameTable("Andet"); }), ErrTableInUse);
  delete &open;

  TMORVATCursor& poster = Closed("Poster", false);
  poster.RenameTable("Andet");
  EXPECT_TRUE(Files("Poster").empty());
  EXPECT_EQ(Files("Andet"), (std::vector<std::string>{".dat", ".idx"}));
  TMORVATCursor& kunder = Closed("Kunder", false);
  kunder.RenameTable("Andre");
  EXPECT_EQ(Files("Andre"), (std::vector<std::string>{".dat", ".idx", ".blb"}));
  TMORVATCursor& andre = Open("Andre");
  EXPECT_EQ(Amount(andre, 2), 20);
  delete &andre;

  // A file that could not be deleted after the others keeps them all.
  TMORVATCursor& gone = Closed("Andre", false);
  for (const char* extension : {".idx", ".blb"}) {
    SCOPED_TRACE(extension);
    const std::string name = File(std::string("Andre") + extension);
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
    EXPECT_EQ(ErrorOf([&] { gone.DeleteTable(); }), ErrAccessDenied);
    EXPECT_EQ(Files("Andre").size(), 3u);
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
  }
  gone.DeleteTable();
  EXPECT_TRUE(Files("Andre").empty());
  EXPECT_EQ(ErrorOf([&] { gone.DeleteTable(); }), ErrFileNotFound);
  delete &poster;
  delete &kunder;
  delete &gone;
}

// The data header is read first: a file that is no table of this engine
// gives 12036, an encrypted table asks for its password (10498 without
// one); nothing is deleted or renamed then.
TEST_F(CursorTablesTest, DeleteAndRenameReadTheHeaderFirst) {
  struct TCase {
    const char* Name;
    std::size_t Offset;
    TBytes Patch;
  };
  for (const TCase& c : {TCase{"a later version", 8, {7}}, TCase{"version 200", 8, {200}},
                         TCase{"another signature", 9, {0x11, 0x22}}}) {
    SCOPED_TRACE(c.Name);
    MakePoster(1);
    mtest::PatchBytes(File("Poster.dat"), c.Offset, c.Patch);
    TMORVATCursor& cursor = Closed("Poster", false);
    EXPECT_EQ(ErrorOf([&] { cursor.DeleteTable(); }), ErrInvalidTableFile);
    EXPECT_EQ(ErrorOf([&] { cursor.RenameTable("Andet"); }), ErrInvalidTableFile);
    EXPECT_EQ(Files("Poster").size(), 2u);
    delete &cursor;
    std::filesystem::remove(File("Poster.dat"));
    std::filesystem::remove(File("Poster.idx"));
  }

  MakeTable("Hemmelig", {1}, false, "kodeord");
  Session->DeleteAllPasswords();
  int asked = 0;
  Session->SetOnPassword([&] {
    ++asked;
    return false;
  });
  TMORVATCursor& cursor = Closed("Hemmelig", false);
  EXPECT_EQ(ErrorOf([&] { cursor.DeleteTable(); }), ErrPasswordRequired);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Files("Hemmelig").size(), 2u);
  Session->SetOnPassword([&] {
    ++asked;
    Session->AddPassword("kodeord");
    return true;
  });
  cursor.DeleteTable();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(Files("Hemmelig").empty());
  delete &cursor;
}

// A file in the rename's way, a stray one too, refuses the rename before
// anything moves; a stray BLOB file of the table moves with it.
TEST_F(CursorTablesTest, ARenameRefusesAFileInItsWayBeforeMovingAnything) {
  MakePoster(2);
  MakeTable("Kunder", {10});
  const TBytes data = Bytes("Poster", ".dat");
  const TBytes index = Bytes("Poster", ".idx");
  const TBytes stray(100, 0x33);
  TMORVATCursor& cursor = Closed("Poster", false);
  for (const char* extension : {".idx", ".blb", ".dat"}) {
    SCOPED_TRACE(extension);
    mtest::WriteBytes(File(std::string("Andet") + extension), stray);
    EXPECT_EQ(ErrorOf([&] { cursor.RenameTable("Andet"); }), ErrAccessDenied);
    EXPECT_EQ(Bytes("Poster", ".dat"), data);
    EXPECT_EQ(Bytes("Poster", ".idx"), index);
    EXPECT_EQ(Files("Andet"), (std::vector<std::string>{extension}));
    EXPECT_EQ(Bytes("Andet", extension), stray);
    std::filesystem::remove(File(std::string("Andet") + extension));
  }
  // Onto a complete table.
  EXPECT_EQ(ErrorOf([&] { cursor.RenameTable("Kunder"); }), ErrAccessDenied);
  EXPECT_EQ(Bytes("Poster", ".dat"), data);
  EXPECT_EQ(Files("Kunder").size(), 2u);

  mtest::WriteBytes(File("Poster.blb"), stray);
  cursor.RenameTable("Andet");
  EXPECT_TRUE(Files("Poster").empty());
  EXPECT_EQ(Bytes("Andet", ".dat"), data);
  EXPECT_EQ(Bytes("Andet", ".blb"), stray);
  delete &cursor;
}

// A table that the database keeps open without users is closed first, on
// disk and in memory alike.
TEST_F(CursorTablesTest, ATableKeptOpenWithoutUsersIsClosedFirst) {
  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory);
    TMORVATDatabaseManager* database = inMemory ? OpenMemory(true) : OpenDatabase(true);
    database->CloseTable(database->CreateTable("Kunder", NewTable(true), false), {});
    TMORVATCursor& reader = Closed("Kunder", false, database);
    reader.OpenCursor();
    reader.CloseCursor(false);
    EXPECT_TRUE(database->HasOpenTables());
    TMORVATCursor& cursor = Closed("Kunder", false, database);
    cursor.RenameTable("Andet");
    EXPECT_FALSE(database->TableExists("Kunder", false, false));
    EXPECT_TRUE(database->TableExists("Andet", false, false));
    cursor.SetTableName("Andet");
    cursor.DeleteTable();
    EXPECT_FALSE(database->TableExists("Andet", false, false));
    EXPECT_FALSE(database->HasOpenTables());
    delete &reader;
    delete &cursor;
    Session->CloseDatabase(database);
  }
}

// Another process holds the table open: delete, rename, a replacing create
// and the exclusive open that emptying needs give 11013 and leave its files
// as they are; the other process cannot open a table held exclusively here.
// Once it has closed, all of them work.
TEST_F(CursorTablesTest, ATableOpenInAnotherProcessIsNeitherDeletedNorReplaced) {
  MakePoster(3);
  const std::string directory = Dir();
  mtest::ChildProcess child([directory](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = nullptr;
    TMORVATTableManager* table = OpenPosterElsewhere(session, directory, database);
    Self.SignalParent();
    if (!Self.WaitForParent()) return 1;
    database->CloseTable(table, {});
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    // The parent holds the table exclusively now.
    const TMORVATErrorCode error = ErrorOf([&] { database->OpenTable("Poster", "", {}); });
    Self.SignalParent();
    return error == ErrAccessDenied ? 0 : 3;
  });
  ASSERT_TRUE(child.WaitForChild());
  const TBytes data = Bytes("Poster", ".dat");
  const TBytes index = Bytes("Poster", ".idx");
  std::vector<TMORVATFieldDefinition> fields;
  TMORVATCursor& cursor = Closed("Poster", true);
  EXPECT_EQ(ErrorOf([&] { cursor.DeleteTable(); }), ErrAccessDenied);
  EXPECT_EQ(ErrorOf([&] { cursor.RenameTable("Andet"); }), ErrAccessDenied);
  EXPECT_EQ(ErrorOf([&] { cursor.CreateTable(Definition(fields), {.OverwriteExisting = true}); }),
            ErrAccessDenied);
  EXPECT_EQ(ErrorOf([&] { cursor.OpenCursor(); }), ErrAccessDenied);
  EXPECT_FALSE(cursor.IsOpen());
  EXPECT_EQ(Bytes("Poster", ".dat"), data);
  EXPECT_EQ(Bytes("Poster", ".idx"), index);
  EXPECT_TRUE(Files("Andet").empty());

  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  cursor.OpenCursor();
  cursor.EmptyTable();
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  cursor.CloseCursor(false);
  EXPECT_EQ(child.Join(), 0);
  cursor.RenameTable("Andet");
  cursor.SetTableName("Andet");
  cursor.CreateTable(Definition(fields), {.OverwriteExisting = true});
  cursor.DeleteTable();
  EXPECT_TRUE(Files("Andet").empty());
  delete &cursor;
}

// ---------------------------------------------------------------------------
// Empty

TEST_F(CursorTablesTest, EmptyTableClearsEverythingAndWritesItThrough) {
  MakeFieldTable("Poster",
                 {FieldDef("Nummer", dtInteger, 0, sbAutoInc), FieldDef("Navn", dtString, 10),
                  FieldDef("Note", dtBlob, 0, sbMemo)},
                 {}, {mtest::Index("Navne", {2})}, 0, {2});
  TMORVATCursor& cursor = Open("Poster", [](TMORVATCursor& C) { C.SetExclusive(true); });
  TMORVATLocaleStringList words;
  words.Add("og");
  cursor.RunOperation([&] {
    cursor.TextIndex()->SetTextIndexParams(&words, StrToCharSet(" "), StrToCharSet("-"));
  });
  for (std::int32_t n = 1; n <= 3; ++n) {
    TBytes record = PosterRecord(cursor, n);
    cursor.OpenBlob(3, record.data(), BlobOpenWrite);
    cursor.PutBlob(3, record.data(), 0, "Hej med dig", 11);
    mtest::InsertRecord(cursor, record.data());
  }
  cursor.SetLastAutoIncID(40);
  cursor.FlushBuffers({.ForceFlush = true});
  ASSERT_GT(Bytes("Poster", ".blb").size(), 512u);

  TMORVATCursor& shared = Closed("Poster", false);
  EXPECT_EQ(ErrorOf([&] { shared.EmptyTable(); }), ErrExclusiveRequired);
  delete &shared;

  cursor.EmptyTable();
  EXPECT_TRUE(cursor.IsBOF() && cursor.IsEOF());
  EXPECT_EQ(cursor.TotalRecordCount(), 0);
  EXPECT_EQ(cursor.LastRecordID(), 0);
  EXPECT_EQ(cursor.LastAutoIncID(), 0);
  // On disk before the close: the data file is its header and definitions
  // with the counters cleared, the BLOB file its header, the index file its
  // header and definitions and the page of the rules.
  const TBytes data = Bytes("Poster", ".dat");
  ASSERT_EQ(data.size(), 512u + 3 * 768u);
  EXPECT_EQ(LoadLE<std::int32_t>(data.data() + 29), 1);  // next ending record
  EXPECT_EQ(LoadLE<std::int32_t>(data.data() + 33), 0);  // last record ID
  EXPECT_EQ(LoadLE<std::int32_t>(data.data() + 37), 0);  // last auto-increment value
  EXPECT_EQ(LoadLE<std::int32_t>(data.data() + 41), 0);  // record count
  EXPECT_EQ(Bytes("Poster", ".blb").size(), 512u);
  const TBytes index = Bytes("Poster", ".idx");
  EXPECT_EQ(index.size(), 512u + 32 * 768u + 4096u);
  EXPECT_EQ(LoadLE<std::int32_t>(index.data() + 29), 2);            // next ending page
  EXPECT_EQ(LoadLE<std::int32_t>(index.data() + 162 + 4 * 31), 1);  // the rules' page

  cursor.CloseCursor(false);
  cursor.OpenCursor();
  EXPECT_EQ(cursor.IndexCount(), 1);
  EXPECT_EQ(StopWords(cursor), (std::vector<std::string>{"og"}));
  TBytes record = PosterRecord(cursor, 7);
  mtest::InsertRecord(cursor, record.data());
  EXPECT_EQ(cursor.TotalRecordCount(), 1);
  delete &cursor;
}

// A table that a transaction holds without users is still the shared table
// other processes may have open, with the transaction's locks: an exclusive
// open of it is refused until the transaction ends, when emptying and
// writing through it work. One the session held exclusively is opened
// exclusively again.
TEST_F(CursorTablesTest, AnExclusiveOpenOfATableATransactionHoldsSharedIsRefused) {
  struct TCase {
    const char* Name;
    // What the session does with Poster before the exclusive open.
    std::function<void()> Hold;
    TMORVATErrorCode Error;
  };
  const auto usedInside = [this](bool Exclusive) {
    return [this, Exclusive] {
      TMORVATCursor& user = Closed("Poster", Exclusive);
      user.OpenCursor();
      Db().StartTransaction();
      Insert(user, 90);
      delete &user;
    };
  };
  const TCase cases[] = {
      {"used shared and closed in a full transaction", usedInside(false), ErrAccessDenied},
      {"named by a restricted transaction", [this] { Db().StartTransaction({"Poster"}); },
       ErrAccessDenied},
      {"used exclusively and closed in a full transaction", usedInside(true), 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakePoster(3);
    c.Hold();
    ASSERT_TRUE(Db().InTransaction());
    TMORVATCursor& cursor = Closed("Poster");
    const auto emptyAndWrite = [&] {
      cursor.OpenCursor();
      cursor.EmptyTable();
      Insert(cursor, 70);
      EXPECT_EQ(cursor.TotalRecordCount(), 1);
      cursor.CloseCursor(false);
    };
    EXPECT_EQ(ErrorOf(emptyAndWrite), c.Error);
    EXPECT_FALSE(cursor.IsOpen());
    if (c.Error != 0) {
      // A shared open goes on inside the transaction.
      TMORVATCursor& shared = Closed("Poster", false);
      shared.OpenCursor();
      delete &shared;
      Db().CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
      EXPECT_EQ(ErrorOf(emptyAndWrite), 0);
    }
    EXPECT_FALSE(Db().InTransaction());
    delete &cursor;
  }
}

// ---------------------------------------------------------------------------
// Copy

class CursorCopyTest : public CursorTablesTest {
 protected:
  // The record ID and hash (bytes 5 to 24 of the header) and the stored
  // fields of each slot of the cursor's table.
  static std::vector<TBytes> Slots(TMORVATCursor& Cursor) {
    std::vector<TBytes> slots;
    TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.RunOperation([&] {
      for (std::int32_t n = 1; n <= Cursor.PhysicalRecordsUsed(); ++n) {
        Cursor.ReadRecordIntoBuffer(n, record.data());
        slots.emplace_back(record.begin() + 5, record.begin() + 25);
      }
    });
    return slots;
  }
  // The whole value of field 3 (Note) of record n.
  static std::string Note(TMORVATCursor& Cursor, std::int32_t RecordNumber) {
    std::string value;
    TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.RunOperation([&] {
      Cursor.ReadRecordIntoBuffer(RecordNumber, record.data());
      const std::int32_t size = Cursor.OpenBlob(3, record.data(), BlobOpenRead);
      value.resize(static_cast<std::size_t>(size));
      Cursor.GetBlob(3, record.data(), 0, value.data(), size);
      Cursor.FreeBlob(3, record.data());
    });
    return value;
  }
  // A result set's own fields, starting as its table's.
  static std::vector<TMORVATFieldDefinition> TableFields(TMORVATCursor& Cursor) {
    std::vector<TMORVATFieldDefinition> fields;
    for (std::int32_t i = 1; i <= Cursor.PhysicalFieldCount(); ++i)
      fields.push_back(Cursor.GetPhysicalFieldDefinition(i));
    return fields;
  }
  // The Kunder table with memos of 1000, 0 and 5000 bytes.
  void MakeKunderWithNotes() {
    MakeTable("Kunder", {}, /*WithBlobs=*/true);
    TMORVATCursor& cursor = Open("Kunder");
    for (const std::size_t size : {1000u, 0u, 5000u}) {
      TBytes record = mtest::NewRecord(cursor);
      const std::string value = NoteText(size);
      cursor.OpenBlob(3, record.data(), BlobOpenWrite);
      if (size > 0)
        cursor.PutBlob(3, record.data(), 0, value.data(), static_cast<std::int32_t>(size));
      mtest::InsertRecord(cursor, record.data());
    }
    delete &cursor;
  }
  static std::string NoteText(std::size_t Size) {
    std::string text(Size, ' ');
    for (std::size_t i = 0; i < Size; ++i)
      text[i] = static_cast<char>('a' + (i * 7 + Size) % 26);
    return text;
  }
};

// An expression field becomes a stored field with the computed values;
// without CopyIndexes only the automatic primary index is made; the records
// keep their IDs and hashes.
TEST_F(CursorCopyTest, AnExpressionFieldBecomesAStoredFieldOfItsValues) {
  MakePoster(3);
  TMORVATCursor& source = Open("Poster", [](TMORVATCursor& C) { C.SetResultSet(true); });
  std::vector<TMORVATFieldDefinition> fields = TableFields(source);
  TMORVATExprToken* nummer = mtest::Field("Nummer");
  nummer->SetFieldNumber(1);
  mtest::Tree twice(mtest::Binary(eoMUL, "*", nummer, mtest::IntConst(2)));
  twice->SetDataType(dtInteger);
  twice->SetDataSize(4);
  fields.push_back(FieldDef("Dobbelt", dtInteger));
  fields.back().FieldNum = 4;
  fields.back().ExpressionField = true;
  fields.back().ExpressionTokens = twice.Get();
  source.SetFieldMapping(fields);

  source.CopyTable("", "Kopi", /*CopyIndexes=*/false, false, /*CopyData=*/true);
  TMORVATCursor& copy = Open("Kopi");
  EXPECT_EQ(copy.FieldCount(), 4);
  EXPECT_FALSE(copy.GetFieldDefinition(4).ExpressionField);
  EXPECT_EQ(copy.IndexCount(), 0);
  EXPECT_TRUE(copy.AutoPrimaryIndex());
  EXPECT_EQ(copy.TotalRecordCount(), 3);
  for (std::int32_t n = 1; n <= 3; ++n) {
    TBytes record(static_cast<std::size_t>(copy.RecordSize()));
    copy.RunOperation([&] { copy.ReadRecordIntoBuffer(n, record.data()); });
    EXPECT_EQ(IntField(copy, 4, record.data()), 20 * n);
    EXPECT_EQ(IntField(copy, 1, record.data()), 10 * n);
  }
  EXPECT_EQ(Slots(copy), Slots(source));
  delete &copy;
  delete &source;
}

// With CopyIndexes the indexes come along; a filtered copy holds the visible
// records only, but the table's last record ID and auto-increment value.
TEST_F(CursorCopyTest, AFilteredCopyKeepsTheCountersOfTheSource) {
  MakePoster(5);
  TMORVATCursor& source = Open("Poster", [](TMORVATCursor& C) { C.SetExclusive(true); });
  source.SetLastAutoIncID(90);
  source.SetIndexPos(mtest::Navne);
  source.ActivateFilter(source.AddFilter("Nummer > 20"));
  ASSERT_EQ(source.RecordCount(), 3);
  source.CopyTable("", "Kopi", /*CopyIndexes=*/true, false, /*CopyData=*/true);
  TMORVATCursor& copy = Open("Kopi");
  EXPECT_EQ(copy.TotalRecordCount(), 3);
  EXPECT_EQ(copy.LastRecordID(), 5);
  EXPECT_EQ(copy.LastAutoIncID(), 90);
  EXPECT_EQ(copy.IndexCount(), 2);
  // In Navne order the names sort the records backwards.
  copy.SetIndexPos(mtest::Numre);
  std::vector<std::int32_t> numre;
  while (copy.GetNextRecord(nullptr) == 0)
    numre.push_back(Nummer(copy));
  EXPECT_EQ(numre, (std::vector<std::int32_t>{30, 40, 50}));
  delete &copy;

  // Without data only the structure.
  source.CopyTable("", "Tom", true, false, /*CopyData=*/false);
  TMORVATCursor& empty = Open("Tom");
  EXPECT_EQ(empty.TotalRecordCount(), 0);
  EXPECT_EQ(empty.IndexCount(), 2);
  delete &empty;
  delete &source;
}

// BLOB values arrive whole, in another directory and in memory.
TEST_F(CursorCopyTest, BlobValuesArriveWholeInAnotherDatabase) {
  MakeKunderWithNotes();
  std::filesystem::create_directory(File("Andet"));
  TMORVATCursor& source = Open("Kunder");
  source.CopyTable(File("Andet") + "/", "Kopi", true, false, true);
  source.CopyTable("Memory", "Kopi", true, false, true);
  TMORVATDatabaseManager* other = Session->OpenDatabase("Andet", File("Andet"), false, false);
  TMORVATDatabaseManager* memory = OpenMemory();
  for (TMORVATDatabaseManager* database : {other, memory}) {
    SCOPED_TRACE(database->Name());
    TMORVATCursor& copy = Closed("Kopi", false, database);
    copy.OpenCursor();
    EXPECT_EQ(copy.TotalRecordCount(), 3);
    EXPECT_EQ(Note(copy, 1), NoteText(1000));
    EXPECT_EQ(Note(copy, 2), "");
    EXPECT_EQ(Note(copy, 3), NoteText(5000));
    EXPECT_EQ(Slots(copy), Slots(source));
    delete &copy;
  }
  Session->CloseDatabase(other);
  Session->CloseDatabase(memory);
  delete &source;
}

// The words of a memo come along into the copy's full-text index (read from
// the copy's own chains), also when a hidden field before it renumbers the
// fields: a search through the index finds what a search of the records
// finds.
TEST_F(CursorCopyTest, TheWordsOfMemosReachTheCopysFullTextIndex) {
  MakeFieldTable("Noter",
                 {FieldDef("Nr", dtInteger), FieldDef("Navn", dtString, 20),
                  FieldDef("Note", dtBlob, 0, sbMemo)},
                 {}, {}, 0, {2, 3});
  const std::string notes[] = {"the quick fox jumps", "", "a lazy dog sleeps", "fox and dog"};
  {
    TMORVATCursor& writer = Open("Noter");
    for (std::int32_t n = 1; n <= 4; ++n) {
      TBytes record = mtest::NewRecord(writer);
      writer.PutField(1, record.data(), mtest::LE(n).data());
      writer.PutField(2, record.data(), ("navn " + std::to_string(n)).c_str());
      const std::string& note = notes[n - 1];
      if (!note.empty()) {
        writer.OpenBlob(3, record.data(), BlobOpenWrite);
        writer.PutBlob(3, record.data(), 0, note.data(), static_cast<std::int32_t>(note.size()));
      }
      mtest::InsertRecord(writer, record.data());
    }
    delete &writer;
  }
  // The slots of the records the filter shows in the copy.
  const auto shown = [&](const std::string& Filter) {
    TMORVATCursor& copy = Open("Kopi");
    const std::int32_t handle = copy.AddFilter(Filter);
    copy.ActivateFilter(handle);
    std::set<std::int32_t> slots;
    copy.SetToBegin();
    while (copy.GetNextRecord(nullptr) == 0)
      slots.insert(copy.CurRecordNumber());
    copy.DropFilter(handle);
    delete &copy;
    return slots;
  };
  struct TCase {
    const char* Filter;
    std::set<std::int32_t> Slots;
  };
  const TCase cases[] = {
      {"TEXTSEARCH('fox' IN Note)", {1, 4}},
      {"TEXTSEARCH('dog' IN Note)", {3, 4}},
      {"TEXTSEARCH('lazy sleeps' IN Note)", {3}},
      {"TEXTSEARCH('navn' IN Navn)", {1, 2, 3, 4}},
  };
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "the first field hidden" : "every field");
    TMORVATCursor& source = Open("Noter", [](TMORVATCursor& C) { C.SetResultSet(true); });
    if (hidden) {
      std::vector<TMORVATFieldDefinition> fields = TableFields(source);
      fields[0].Hidden = true;
      source.SetFieldMapping(fields);
    }
    source.CopyTable("", "Kopi", /*CopyIndexes=*/true, false, /*CopyData=*/true);
    delete &source;
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Filter);
      // Through the index, and record by record (the OR side has no index).
      EXPECT_EQ(shown(c.Filter), c.Slots);
      EXPECT_EQ(shown(std::string(c.Filter) + " OR Navn = 'x'"), c.Slots);
    }
  }
}

// An encrypted table's copy is enciphered under the same password.
TEST_F(CursorCopyTest, AnEncryptedTablesCopyIsEncipheredAlike) {
  MakeTable("Hemmelig", {10, 20, 30}, false, "kodeord");
  TMORVATCursor& source = Open("Hemmelig");
  source.CopyTable("", "Kopi", true, false, true);
  delete &source;
  TMORVATCursor& copy = Open("Kopi");
  EXPECT_TRUE(copy.Encrypted());
  EXPECT_EQ(copy.Password(), "kodeord");
  EXPECT_EQ(Amount(copy, 2), 20);
  EXPECT_EQ(copy.TotalRecordCount(), 3);
  delete &copy;
  // Nothing of the records is there in the clear.
  const TBytes data = Bytes("Kopi", ".dat");
  const TBytes plain = mtest::LE<std::int32_t>(30);
  EXPECT_EQ(std::search(data.begin() + 512 + 2 * 768, data.end(), plain.begin(), plain.end()),
            data.end());
}

// A copy onto the source itself, by its name or through another spelling
// of its directory, is refused and leaves the source as it was.
TEST_F(CursorCopyTest, ACopyOntoItselfIsRefused) {
  MakePoster(3);
  const TBytes data = Bytes("Poster", ".dat");
  TMORVATCursor& source = Open("Poster");
  const std::string parent = std::filesystem::path(Dir()).parent_path().string();
  const std::string folder = std::filesystem::path(Dir()).filename().string();
  for (const std::string& database :
       {std::string(), Dir(), parent + "/" + folder + "/../" + folder}) {
    SCOPED_TRACE(database);
    for (const char* name : {"Poster", "POSTER.dat"}) {
      EXPECT_EQ(ErrorOf([&] { source.CopyTable(database, name, true, false, true); }),
                ErrAccessDenied);
    }
  }
  EXPECT_EQ(source.TotalRecordCount(), 3);
  EXPECT_EQ(source.TableManager()->TableLocks()->LockStates(), 0);
  delete &source;
  EXPECT_EQ(Bytes("Poster", ".dat"), data);
}

// A hidden field that is not the last is left out: the copy's fields are
// numbered 1 to n, its indexes follow them, an index on the hidden field is
// not made, and the table opens again.
TEST_F(CursorCopyTest, AHiddenFieldIsLeftOutAndTheFieldsRenumbered) {
  MakePoster(3);
  TMORVATCursor& source = Open("Poster", [](TMORVATCursor& C) { C.SetResultSet(true); });
  std::vector<TMORVATFieldDefinition> fields = TableFields(source);
  fields[0].Hidden = true;
  source.SetFieldMapping(fields);
  source.CopyTable("", "Kopi", /*CopyIndexes=*/true, false, true);
  delete &source;

  TMORVATCursor& copy = Open("Kopi");
  EXPECT_EQ(copy.TotalRecordCount(), 3);
  ASSERT_EQ(copy.FieldCount(), 2);
  EXPECT_EQ(copy.GetFieldDefinition(1).FieldName.Str(), "Navn");
  EXPECT_EQ(copy.GetFieldDefinition(1).FieldNum, 1);
  EXPECT_EQ(copy.GetFieldDefinition(2).FieldNum, 2);
  ASSERT_EQ(copy.IndexCount(), 1);
  EXPECT_EQ(copy.GetIndexDefinition(1).IndexName.Str(), "Navne");
  EXPECT_EQ(copy.GetIndexDefinition(1).KeyFields[0], 1);
  copy.SetIndexPos(1);
  copy.SetToBegin();
  std::vector<std::string> names;
  while (copy.GetNextRecord(nullptr) == 0) {
    char name[11] = {};
    bool blank = true;
    copy.GetField(1, copy.CurrentRecord(), name, blank);
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"999970", "999980", "999990"}));
  delete &copy;
}

// Progress: the percentage of the records walked, truncated, sent in the
// session's steps, 100 once at the end.
TEST_F(CursorCopyTest, ProgressIsSteppedAndEndsWithOneHundredOnce) {
  MakePoster(7);
  struct TCase {
    std::uint16_t Progress;
    std::vector<std::uint8_t> Sent;
  };
  for (const TCase& c :
       {TCase{10, {14, 28, 42, 57, 71, 85, 100}}, TCase{3, {42, 85, 100}}, TCase{1, {100}}}) {
    SCOPED_TRACE(c.Progress);
    Session->SetProgress(c.Progress);
    TMORVATCursor& source = Open("Poster");
    std::vector<std::uint8_t> sent;
    source.OnProgress = [&](std::uint8_t Percent) { sent.push_back(Percent); };
    source.CopyTable("", "Kopi", false, false, true);
    EXPECT_EQ(sent, c.Sent);
    delete &source;
  }
}

// The source stays read-locked for the whole copy: another process cannot
// write it until the copy ends. A copy that fails gives the lock back.
TEST_F(CursorCopyTest, TheSourceIsReadLockedWhileItIsCopied) {
  const std::string directory = Dir();
  // The child starts before this process opens the lock file, whose open
  // file it would share otherwise.
  mtest::ChildProcess child([directory](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 5;
    GetEngineManager().SetClock(std::make_shared<mtest::TFakeClock>());
    GetEngineManager().SetWriteLockTimeout(1);
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = nullptr;
    TMORVATTableManager* table = OpenPosterElsewhere(session, directory, database);
    Self.SignalParent();
    if (!Self.WaitForParent()) return 1;
    const TMORVATErrorCode during = ErrorOf([&] { table->WriteLockTable(); });
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    const TMORVATErrorCode after = ErrorOf([&] { table->WriteLockTable(); });
    if (after == 0) table->WriteUnlockTable();
    database->CloseTable(table, {});
    return during == 0 ? 3 : after != 0 ? 4 : 0;
  });
  MakePoster(4);
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  TMORVATCursor& source = Open("Poster");
  bool asked = false;
  source.OnProgress = [&](std::uint8_t) {
    if (std::exchange(asked, true)) return;
    EXPECT_EQ(source.TableManager()->TableLocks()->LockStates(), lsReadLocked);
    child.SignalChild();
    EXPECT_TRUE(child.WaitForChild());
  };
  source.CopyTable("", "Kopi", true, false, true);
  EXPECT_TRUE(asked);
  EXPECT_EQ(source.TableManager()->TableLocks()->LockStates(), 0);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);

  // The target is in use: the copy fails, the lock goes.
  TMORVATCursor& user = Open("Kopi");
  EXPECT_EQ(ErrorOf([&] { source.CopyTable("", "Kopi", true, false, true); }), ErrAccessDenied);
  EXPECT_EQ(source.TableManager()->TableLocks()->LockStates(), 0);
  EXPECT_EQ(user.TotalRecordCount(), 4);
  delete &user;
  delete &source;
}

// ---------------------------------------------------------------------------
// Headers of closed tables

// An old table's 127-byte header, written by hand from its layout, comes
// converted: both counters from its one counter, no records counted, index
// pages of 4096 bytes; an encrypted one's password must be the session's.
TEST_F(CursorTablesTest, AnOldHeaderIsReadConverted) {
  const auto oldHeader = [](bool Encrypted) {
    TBytes description = mtest::LengthPrefixed("Gamle kunder");
    description.resize(51, 0);
    TBytes password = mtest::LengthPrefixed("gammel");
    password.resize(16, 0);
    if (Encrypted) {
      XorScrambleBuffer(description.data(), 51, OldTableStringSeeds.SeedA,
                        OldTableStringSeeds.SeedB);
      XorScrambleBuffer(password.data(), 16, OldTableStringSeeds.SeedA, OldTableStringSeeds.SeedB);
    }
    TBytes lastUpdated(8);
    StoreLE<double>(lastUpdated.data(), 40000.5);
    return mtest::Image(400, {{0, {9, 0, 0, 0}},
                              {4, {0, 2, 0, 0}},
                              {8, {4}},
                              {9, {3, 0, 0, 0}},
                              {13, {8, 0, 0, 0}},
                              {17, {77, 0, 0, 0}},
                              {21, {64, 0}},
                              {23, {2, 0}},
                              {25, {1, 0}},
                              {27, lastUpdated},
                              {35, description},
                              {86, {static_cast<std::uint8_t>(Encrypted)}},
                              {87, password},
                              {103, {0x06, 0x04}},
                              {105, {0x01, 0x00}},
                              {107, {2, 0}},
                              {109, {5, 0}},
                              {112, {12, 0, 0, 0}}});
  };
  mtest::WriteBytes(File("Gammel.dat"), oldHeader(false));
  TMORVATCursor& cursor = Closed("Gammel", false);
  TMORVATDataHeader header;
  std::string password;
  cursor.GetDataHeader(header, password);
  // The old version stays, so that the header shows the table needs an
  // upgrade.
  EXPECT_EQ(header.VersionNum, 4);
  EXPECT_EQ(header.FileSignature, Engine().SignatureDigest());
  EXPECT_EQ(header.UpdateStamp, 9);
  EXPECT_EQ(header.BlobBlockSize, 512);
  EXPECT_EQ(header.NextFreeRecord, 3);
  EXPECT_EQ(header.NextEndingRecord, 8);
  EXPECT_EQ(header.LastRecordID, 77);
  EXPECT_EQ(header.LastAutoIncID, 77);
  EXPECT_EQ(header.RecordCount, 0);
  EXPECT_EQ(header.RecordLength, 64);
  EXPECT_EQ(header.FieldCount, 2);
  EXPECT_EQ(header.BlobFieldCount, 1);
  EXPECT_EQ(header.LastBlobSignature, 12);
  EXPECT_EQ(header.IndexPageSize, 4096);
  EXPECT_DOUBLE_EQ(header.LastUpdated + rtl::DateDelta, 40000.5);
  EXPECT_EQ(header.Description.Str(), "Gamle kunder");
  EXPECT_FALSE(header.Encrypted);
  EXPECT_EQ(header.LocaleID, 0x00010406);
  EXPECT_EQ(header.UserMajorVersion, 2);
  EXPECT_EQ(header.UserMinorVersion, 5);
  EXPECT_EQ(password, "");
  EXPECT_EQ(cursor.VersionNum(), "2.00");  // the name of format 4

  mtest::WriteBytes(File("Gammel.dat"), oldHeader(true));
  int asked = 0;
  Session->SetOnPassword(
      [&] { return ++asked == 2 ? (Session->AddPassword("gammel"), true) : false; });
  EXPECT_EQ(ErrorOf([&] { cursor.GetDataHeader(header, password); }), ErrPasswordRequired);
  EXPECT_EQ(asked, 1);
  cursor.GetDataHeader(header, password);
  EXPECT_EQ(password, "gammel");
  EXPECT_EQ(header.Description.Str(), "Gamle kunder");
  EXPECT_TRUE(header.Encrypted);
  EXPECT_EQ(header.Digest, TMD5Digest{});
  delete &cursor;
}

// BLOB space: each value's whole blocks (494 data bytes in a block of 512),
// an empty value none, and each block of the free chain; a free chain that
// runs in a cycle is damage.
TEST_F(CursorTablesTest, BlobSpaceCountsWholeBlocksAndTheFreeChain) {
  MakeTable("Kunder", {}, /*WithBlobs=*/true);
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& C) { C.SetExclusive(true); });
  EXPECT_EQ(cursor.GetBlobSpaceUsed(), 0);
  std::int64_t expected = 0;
  struct TCase {
    std::int32_t Size;
    std::int64_t Counted;
  };
  for (const TCase c : {TCase{1000, 1536}, TCase{988, 1024}, TCase{494, 512}, TCase{0, 0}}) {
    SCOPED_TRACE(c.Size);
    TBytes record = mtest::NewRecord(cursor);
    const std::string value(static_cast<std::size_t>(c.Size), 'x');
    cursor.OpenBlob(3, record.data(), BlobOpenWrite);
    if (c.Size > 0) cursor.PutBlob(3, record.data(), 0, value.data(), c.Size);
    mtest::InsertRecord(cursor, record.data());
    expected += c.Counted;
    EXPECT_EQ(cursor.GetBlobSpaceUsed(), expected);
  }
  // Blocks 2 and 3 (the first value's tail) become a free chain by hand.
  TMORVATTableManager& table = *cursor.TableManager();
  table.BlobFile().SetNextFreeBlockNumber(2);
  TMORVATBufferPin pin;
  ASSERT_TRUE(table.GetBlock(nullptr, 3, false, ReadAheadNone, pin));
  const std::int32_t end = table.BlobFile().IOBlocksUsed() + 1;
  pin.As<TMORVATBlock>().SetNextNumber(end);
  pin.Release();
  EXPECT_EQ(cursor.GetBlobSpaceUsed(), expected + 2 * 512);
  ASSERT_TRUE(table.GetBlock(nullptr, 3, false, ReadAheadNone, pin));
  pin.As<TMORVATBlock>().SetNextNumber(2);
  pin.Release();
  EXPECT_EQ(ErrorOf([&] { cursor.GetBlobSpaceUsed(); }), ErrBlobBlocksCorrupt);
  delete &cursor;
}

}  // namespace
}  // namespace morvat
