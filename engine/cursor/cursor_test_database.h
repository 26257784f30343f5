#pragma once

// Test fixture of the cursor: the engine, a session and the database of the
// test's folder, with tables made on disk (the storage fixture's two-field
// table, or tables of any fields and indexes, verified as a create verifies
// them) and cursors opened on them; and files that count the calls a test
// watches.
//
//   MakeTable("Kunder", {10, 20});
//   TMORVATCursor& cursor = Open("Kunder");
//   EXPECT_EQ(Amount(cursor, 2), 20);

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/table_manager.h"
#include "engine/storage/test_database.h"

namespace mtest {

// What a test watches of the table files: the lock and unlock calls on the
// lock file, the reads of the data file, and a hook run once before the
// lock file's next lock (then cleared).
struct TFileCalls {
  std::atomic<int> LockFileCalls{0};
  std::atomic<int> DataReads{0};
  std::function<void()> BeforeNextLock;
};

class TCountedFile final : public morvat::TMORVATPhysicalFile {
 public:
  TCountedFile(morvat::TMORVATEngineManager& Owner, std::string_view FileName,
               std::shared_ptr<TFileCalls> Calls)
      : TMORVATPhysicalFile(Owner, FileName),
        FCalls(std::move(Calls)),
        FLockFile(FileName.ends_with(".lck")),
        FDataFile(FileName.ends_with(".dat")) {}

  bool Lock(std::int64_t Offset, std::int64_t LockLength) override {
    if (FLockFile) {
      ++FCalls->LockFileCalls;
      if (FCalls->BeforeNextLock) std::exchange(FCalls->BeforeNextLock, nullptr)();
    }
    return TMORVATPhysicalFile::Lock(Offset, LockLength);
  }
  bool Unlock(std::int64_t Offset, std::int64_t LockLength) override {
    if (FLockFile) ++FCalls->LockFileCalls;
    return TMORVATPhysicalFile::Unlock(Offset, LockLength);
  }
  std::int32_t Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) override {
    if (FDataFile) ++FCalls->DataReads;
    return TMORVATPhysicalFile::Read(FileHandle, Buffer, NumBytes);
  }

 private:
  std::shared_ptr<TFileCalls> FCalls;
  bool FLockFile;
  bool FDataFile;
};

// The engine's files become TCountedFiles counting into Calls (in-memory
// files stay as they are).
inline void CountFileCalls(morvat::TMORVATEngineManager& Engine,
                           std::shared_ptr<TFileCalls> Calls) {
  Engine.SetFileFactory([Calls](morvat::TMORVATEngineManager& Owner, bool IsMemory,
                                std::string_view FileName) -> std::unique_ptr<morvat::TMORVATFile> {
    if (IsMemory) return std::make_unique<morvat::TMORVATMemoryFile>(Owner, FileName);
    return std::make_unique<TCountedFile>(Owner, FileName, Calls);
  });
}

// A field of a table to make; the verifier computes its sizes and offset.
inline morvat::TMORVATFieldDefinition FieldDef(std::string_view Name,
                                               morvat::TMORVATDataType DataType,
                                               std::uint16_t Length = 0,
                                               morvat::TMORVATSubType SubType = morvat::sbNone) {
  return {.FieldName = morvat::TFieldName(Name),
          .DataType = DataType,
          .SubType = SubType,
          .Length = Length};
}

// Repairs the table, or only verifies it, by a new exclusive cursor of the
// database: whether the table was found without fault; the log's lines into
// Lines.
inline bool RepairTableByName(morvat::TMORVATDatabaseManager& Database, std::string_view Name,
                              bool VerifyOnly, std::vector<std::string>& Lines) {
  auto cursor = std::make_unique<morvat::TMORVATCursor>(Database);
  cursor->SetTableName(Name);
  cursor->SetExclusive(true);
  cursor->OnLog = [&Lines](const std::string& Line) { Lines.push_back(Line); };
  return cursor->RepairTable(VerifyOnly, false, false, false, false);
}

// Makes a table of the fields (numbered in their order) in the database,
// with the automatic primary index, enciphered under Password when one is
// given, and appends Records records through a cursor, record n filled by
// Fill; closed. The table's record size.
inline std::int32_t MakeFilledTable(
    morvat::TMORVATDatabaseManager& Database, std::string_view Name,
    std::vector<morvat::TMORVATFieldDefinition> Fields, std::int32_t Records,
    const std::function<void(morvat::TMORVATCursor&, std::uint8_t*, std::int32_t)>& Fill = {},
    std::string_view Password = {}) {
  for (std::size_t i = 0; i < Fields.size(); ++i)
    Fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
  morvat::TMORVATNewTable table;
  table.FieldDefinitions = Fields;
  table.NewEncrypted = !Password.empty();
  table.NewPassword = Password;
  morvat::TMORVATCursor cursor(Database);
  cursor.SetTableName(Name);
  cursor.SetExclusive(true);
  cursor.CreateTable(table);
  cursor.SetExclusive(false);
  if (!Password.empty()) Database.SessionManager().AddPassword(Password);
  cursor.OpenCursor();
  const std::int32_t recordSize = cursor.RecordSize();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(recordSize));
  for (std::int32_t n = 1; n <= Records; ++n) {
    cursor.InitRecord(record.data());
    if (Fill) Fill(cursor, record.data(), n);
    cursor.AppendRecord(record.data(), true, true, false, false, false);
  }
  cursor.CloseCursor(true);
  return recordSize;
}

// An index on the fields of those numbers (1-based positions), ascending
// unless listed in Descending (positions in the key, 0-based).
inline morvat::TMORVATIndexDefinition Index(std::string_view Name,
                                            std::initializer_list<std::int16_t> Fields,
                                            bool Unique = false,
                                            std::initializer_list<std::size_t> Descending = {},
                                            bool CaseInsensitive = false) {
  morvat::TMORVATIndexDefinition index{};
  index.IndexName = morvat::TIndexName(Name);
  index.KeyUnique = Unique;
  index.KeyCaseInsensitive = CaseInsensitive;
  std::size_t i = 0;
  for (const std::int16_t field : Fields)
    index.KeyFields[i++] = field;
  for (const std::size_t position : Descending)
    index.KeyDescendingFields[position] = true;
  return index;
}

class CursorTest : public DatabaseTest {
 protected:
  // The database of the test's folder, opened at the first use (so that a
  // test may install a file factory before the lock file opens).
  morvat::TMORVATDatabaseManager& Db() {
    if (Database == nullptr) Database = OpenDatabase();
    return *Database;
  }

  // Makes the storage fixture's table (Navn, Beloeb and with BLOB fields a
  // memo Note) with records holding the amounts, record n with the ID n,
  // and its primary index, closed.
  void MakeTable(std::string_view Name, const std::vector<std::int32_t>& Amounts,
                 bool WithBlobs = false, std::string_view Password = {}) {
    morvat::TMORVATTableManager* table =
        Db().CreateTable(Name, NewTable(WithBlobs, Password), false);
    for (std::size_t i = 0; i < Amounts.size(); ++i) {
      const auto number = static_cast<std::int32_t>(i + 1);
      PutAmount(*table, number, Amounts[i]);
      morvat::TMORVATBufferPin pin;
      ASSERT_TRUE(table->GetRecord(nullptr, number, false, morvat::ReadAheadNone, pin));
      pin.As<morvat::TMORVATRecord>().SetID(number);
    }
    table->DataFile().SetLastRecordID(static_cast<std::int32_t>(Amounts.size()));
    morvat::RebuildPrimaryIndex(*table);
    Db().CloseTable(table, {});
  }

  // Makes an empty table of the fields, with the primary index (the
  // automatic one when it names no fields), the secondary indexes given and
  // the full-text index on TextFields, closed; index pages of IndexPageSize
  // bytes when given; encrypted under Password when one is given.
  void MakeFieldTable(std::string_view Name, std::vector<morvat::TMORVATFieldDefinition> Fields,
                      const morvat::TMORVATIndexDefinition& Primary = {},
                      std::initializer_list<morvat::TMORVATIndexDefinition> Secondary = {},
                      std::int32_t LocaleID = 0,
                      std::initializer_list<std::int16_t> TextFields = {},
                      std::int32_t IndexPageSize = 0, std::string_view Password = {}) {
    using namespace morvat;
    for (std::size_t i = 0; i < Fields.size(); ++i)
      Fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    TMORVATNewTable definition;
    definition.NewLocaleID = LocaleID;
    if (IndexPageSize != 0) definition.NewIndexPageSize = IndexPageSize;
    definition.NewEncrypted = !Password.empty();
    definition.NewPassword = Password;
    definition.IndexDefinitions[PrimaryIndexPos] = Primary;
    for (const TMORVATIndexDefinition& index : Secondary)
      definition.IndexDefinitions[++definition.NumberOfIndexes] = index;
    TMORVATIndexDefinition& text = definition.IndexDefinitions[TextIndexPos];
    for (const std::int16_t field : TextFields)
      text.KeyFields[text.KeyFieldCount++] = field;
    TMORVATStructureVerifier(std::string(Name), "Data")
        .VerifyTableStructure(LocaleID, false, false, definition.IndexDefinitions,
                              definition.NumberOfIndexes, Fields, definition.NewBlobBlockSize,
                              definition.NewIndexPageSize, "", /*RenumberFields=*/true);
    definition.FieldDefinitions = Fields;
    Db().CloseTable(Db().CreateTable(Name, definition, false), {});
  }

  // A new cursor of the database on the table, set up and opened.
  morvat::TMORVATCursor& Open(std::string_view Name,
                              const std::function<void(morvat::TMORVATCursor&)>& Setup = {}) {
    auto* cursor = new morvat::TMORVATCursor(Db());
    cursor->SetTableName(Name);
    if (Setup) Setup(*cursor);
    cursor->OpenCursor();
    return *cursor;
  }

  // The Beloeb field of record n, read by the cursor in an operation.
  static std::int32_t Amount(morvat::TMORVATCursor& Cursor, std::int32_t RecordNumber) {
    std::int32_t amount = -1;
    Cursor.RunOperation([&] {
      Cursor.ReadRecordIntoBuffer(RecordNumber, Cursor.CurrentRecord());
      bool blank;
      Cursor.GetField(2, Cursor.CurrentRecord(), &amount, blank);
    });
    return amount;
  }

  // Changes the Beloeb field of record n as a writer of another session or
  // process does: under the table's write lock, flushed.
  static void ChangeAmount(morvat::TMORVATSessionManager& Session, const std::string& Directory,
                           std::string_view Name, std::int32_t RecordNumber, std::int32_t Value) {
    morvat::TMORVATDatabaseManager* database =
        Session.OpenDatabase("Data", Directory, false, false);
    morvat::TMORVATTableManager* table = database->OpenTable(Name, "", {});
    table->ReadUnlockTable();
    table->WriteLockTable();
    PutAmount(*table, RecordNumber, Value);
    table->FlushBuffers();
    table->WriteUnlockTable();
    database->CloseTable(table, {});
    Session.CloseDatabase(database);
  }

  morvat::TMORVATDatabaseManager* Database = nullptr;
};

}  // namespace mtest
