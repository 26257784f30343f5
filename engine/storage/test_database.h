#pragma once

// Test fixture of the table and database managers: the engine, a session and
// the test's folder, with small tables to make, and records written and read
// straight through a table's data file.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"
#include "engine/storage/test_engine.h"
#include "testing/child_process.h"

namespace mtest {

// The engine error code a call raises; 0 when it returns.
inline morvat::TMORVATErrorCode ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const morvat::EMORVATEngineError& E) {
    return E.ErrorCode();
  }
  return 0;
}

class DatabaseTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Session = std::make_unique<morvat::TMORVATSessionManager>(Engine());
  }
  void TearDown() override {
    Session.reset();
    EngineTest::TearDown();
  }

  // The database of the test's folder, or the in-memory database.
  morvat::TMORVATDatabaseManager* OpenDatabase(bool KeepTablesOpen = false) {
    return Session->OpenDatabase("Data", Dir(), KeepTablesOpen, /*CompareNames=*/false);
  }
  morvat::TMORVATDatabaseManager* OpenMemory(bool KeepTablesOpen = false) {
    return Session->OpenDatabase("Memory", "", KeepTablesOpen, /*CompareNames=*/false);
  }

  // A table of two fields, Navn (a string of 20) and Beloeb (an integer),
  // and with BLOB fields a third, Note (a memo); encrypted under the
  // password when one is given.
  static morvat::TMORVATNewTable NewTable(bool WithBlobs, std::string_view Password = {}) {
    morvat::TMORVATNewTable table;
    table.FieldDefinitions = WithBlobs ? std::span(BlobFields()) : std::span(PlainFields());
    table.NewEncrypted = !Password.empty();
    table.NewPassword = Password;
    table.NewDescription = "Kunder";
    return table;
  }

  // The Beloeb field of record n, appended when n is the next record. The
  // caller holds what a shared table's write needs.
  static void PutAmount(morvat::TMORVATTableManager& Table, std::int32_t RecordNum,
                        std::int32_t Amount) {
    const bool append = RecordNum == Table.DataFile().IOBlocksUsed() + 1;
    morvat::TMORVATBufferPin pin;
    ASSERT_TRUE(Table.GetRecord(nullptr, RecordNum, false, morvat::ReadAheadNone, pin));
    std::uint8_t* bytes = pin->Buffer();
    bytes[AmountOffset()] = 1;  // not null
    morvat::StoreLE<std::int32_t>(bytes + AmountOffset() + 1, Amount);
    pin->SetIsDirty(true);
    if (append) Table.DataFile().IncRecordCount();
  }
  static std::int32_t Amount(morvat::TMORVATTableManager& Table, std::int32_t RecordNum) {
    morvat::TMORVATBufferPin pin;
    EXPECT_TRUE(Table.GetRecord(nullptr, RecordNum, false, morvat::ReadAheadNone, pin));
    return pin ? morvat::LoadLE<std::int32_t>(pin->Buffer() + AmountOffset() + 1) : -1;
  }

  // The body of a child process that holds a record for the parent to wait
  // on: when signalled it locks the record of the table in the directory
  // and signals back; when signalled again it posts Amount into the
  // record's Beloeb (under the table's write lock, waited for 5 seconds at
  // most), unlocks the record and signals. Exit code 0 when all went well.
  static ChildProcess::Body HoldRecordThenPost(std::string Directory, std::string Table,
                                               std::int32_t RecordNum, std::int32_t Amount) {
    return [=](ChildProcess& Self) {
      using namespace morvat;
      if (!Self.WaitForParent()) return 1;
      GetEngineManager().SetWriteLockTimeout(5);
      TMORVATSessionManager session(GetEngineManager());
      TMORVATDatabaseManager* database = session.OpenDatabase("Data", Directory, false, false);
      TMORVATTableManager* table = database->OpenTable(Table, "", {});
      table->LockRecord(RecordNum);
      table->ReadUnlockTable();
      Self.SignalParent();
      if (!Self.WaitForParent()) return 2;
      if (ErrorOf([&] { table->WriteLockTable(); }) != 0) return 3;
      PutAmount(*table, RecordNum, Amount);
      table->FlushBuffers();
      table->WriteUnlockTable();
      table->UnlockRecord(RecordNum);
      Self.SignalParent();
      database->CloseTable(table, {});
      return 0;
    };
  }

  std::unique_ptr<morvat::TMORVATSessionManager> Session;

 private:
  static std::vector<morvat::TMORVATFieldDefinition> Fields(bool WithBlobs) {
    using namespace morvat;
    std::vector<TMORVATFieldDefinition> fields(WithBlobs ? 3 : 2);
    fields[0].FieldName = "Navn";
    fields[0].DataType = dtString;
    fields[0].Length = 20;
    fields[1].FieldName = "Beloeb";
    fields[1].DataType = dtInteger;
    if (WithBlobs) {
      fields[2].FieldName = "Note";
      fields[2].DataType = dtBlob;
      fields[2].SubType = sbMemo;
    }
    std::uint16_t offset = RecordHeaderSize;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
      SetFieldDataSize(fields[i]);
      fields[i].Offset = offset;
      offset = static_cast<std::uint16_t>(offset + fields[i].DataSize + 1);
    }
    return fields;
  }
  static const std::vector<morvat::TMORVATFieldDefinition>& PlainFields() {
    static const auto fields = Fields(false);
    return fields;
  }
  static const std::vector<morvat::TMORVATFieldDefinition>& BlobFields() {
    static const auto fields = Fields(true);
    return fields;
  }
  static std::uint16_t AmountOffset() { return PlainFields()[1].Offset; }
};

}  // namespace mtest
