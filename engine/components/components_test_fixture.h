#pragma once

// Test fixture of the components: the components' start-up and shutdown
// around each test (the default engine, the instance with the process's
// engine manager, the default session), the test's own folder, and tables
// made and read through a cursor of a database component's database.
//
//   TMORVATDatabase& db = Connected();
//   MakeTable(*db.Handle(), "Kunder", {10, 20});
//   EXPECT_EQ(Amounts(*db.Handle(), "Kunder"), (std::vector<std::int32_t>{10, 20}));

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/field_definition.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/engine_instance.h"
#include "engine/components/session_component.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"
#include "testing/temp_dir.h"

namespace mtest {

// The message of the database error (not an engine error) that a call
// raises; empty when it returns. Other exceptions pass.
inline std::string DatabaseErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const morvat::EMORVATEngineError&) {
    throw;
  } catch (const rtl::EDatabaseError& E) {
    return E.Message();
  }
  return {};
}

// The engine error code a call raises; 0 when it returns.
inline morvat::TMORVATErrorCode EngineErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const morvat::EMORVATEngineError& E) {
    return E.ErrorCode();
  }
  return 0;
}

// The message of the conversion error a call raises; empty when it returns.
inline std::string ConvertErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const rtl::EConvertError& E) {
    return E.Message();
  }
  return {};
}

inline std::u16string U(std::string_view Ascii) {
  return rtl::WideOf(Ascii);
}

class ComponentsTest : public TempDirTest {
 protected:
  void SetUp() override { morvat::InitializeComponents(); }
  void TearDown() override {
    FDatabases.clear();
    morvat::FinalizeComponents();
  }

  static morvat::TMORVATEngineInstance& Instance() { return *morvat::GetEngineInstance(); }
  static morvat::TMORVATSession& DefaultSession() { return *morvat::GetDefaultSession(); }
  static morvat::TMORVATEngineManager& Engine() { return morvat::GetEngineManager(); }
  std::u16string Folder() const { return U(Dir()); }

  // A database component of the default session named Name on the test's
  // folder, connected; freed with the fixture.
  morvat::TMORVATDatabase& Connected(std::string_view Name = "Data") {
    auto* database = new morvat::TMORVATDatabase(nullptr);
    FDatabases.emplace_back(database);
    database->SetDatabaseName(U(Name));
    database->SetDirectory(Folder());
    database->Open();
    return *database;
  }

  // A table of Navn (a string of 20) and Beloeb (an integer) holding a
  // record per amount, encrypted under the password when one is given.
  static void MakeTable(morvat::TMORVATDatabaseManager& Database, std::string_view Name,
                        const std::vector<std::int32_t>& Amounts, std::string_view Password = {}) {
    using namespace morvat;
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Navn"), .DataType = dtString, .Length = 20},
        {.FieldNum = 2, .FieldName = TFieldName("Beloeb"), .DataType = dtInteger}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    table.NewEncrypted = !Password.empty();
    table.NewPassword = Password;
    TMORVATCursor cursor(Database);
    cursor.SetTableName(Name);
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.LeaveOpen = true});
    for (const std::int32_t amount : Amounts) {
      std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.ClearRecord(record.data());
      cursor.PutField(1, record.data(), "Kunde");
      cursor.PutField(2, record.data(), &amount);
      cursor.AppendRecord(record.data(), true, true, false, false, false);
    }
    cursor.CloseCursor(false);
  }

  // The Beloeb of every record of the table, in physical order.
  static std::vector<std::int32_t> Amounts(morvat::TMORVATDatabaseManager& Database,
                                           std::string_view Name) {
    using namespace morvat;
    TMORVATCursor cursor(Database);
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    std::vector<std::int32_t> amounts;
    cursor.RunOperation([&] {
      for (std::int32_t n = 1; n <= cursor.PhysicalRecordsUsed(); ++n) {
        cursor.ReadRecordIntoBuffer(n, cursor.CurrentRecord());
        std::int32_t amount = 0;
        bool blank = true;
        cursor.GetField(2, cursor.CurrentRecord(), &amount, blank);
        amounts.push_back(amount);
      }
    });
    cursor.CloseCursor(false);
    return amounts;
  }

  // Changes the Beloeb of record n.
  static void SetAmount(morvat::TMORVATDatabaseManager& Database, std::string_view Name,
                        std::int32_t RecordNumber, std::int32_t Amount) {
    using namespace morvat;
    TMORVATCursor cursor(Database);
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    ASSERT_TRUE(cursor.SetToRecordNumber(RecordNumber));
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    // The edit begins on the copy the caller holds.
    ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
    ASSERT_EQ(cursor.GetCurrentRecord(record.data(), /*LockIt=*/true), 0);
    cursor.PutField(2, record.data(), &Amount);
    cursor.ModifyRecord(record.data(), true, true, false);
    cursor.CloseCursor(false);
  }

 private:
  std::vector<std::unique_ptr<morvat::TMORVATDatabase>> FDatabases;
};

}  // namespace mtest
