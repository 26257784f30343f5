#pragma once

// Test fixture of the engine datasets: the components' fixture with a fake
// clock on the engine, tables of any fields and indexes made through a
// cursor of the test's database, and the customer table most tests read.
//
//   MakeCustomers(100);
//   mtest::TTableDataSet& table = Table(u"Kunder");
//   table.Open();

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/components/components_test_fixture.h"
#include "engine/components/test_table_dataset.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/session_manager.h"
#include "platform/dataset/dataset.h"
#include "platform/dataset/fields.h"
#include "testing/child_process.h"
#include "testing/engine/fake_clock.h"

namespace mtest {

// A field of a table to make; the cursor computes its sizes and offset.
inline morvat::TMORVATFieldDefinition FieldOf(std::string_view Name,
                                              morvat::TMORVATDataType DataType,
                                              std::uint16_t Length = 0,
                                              morvat::TMORVATSubType SubType = morvat::sbNone,
                                              std::uint8_t Decimals = 0) {
  return {.FieldName = morvat::TFieldName(Name),
          .DataType = DataType,
          .SubType = SubType,
          .Length = Length,
          .Decimals = Decimals};
}

// An index on the fields of those positions.
inline morvat::TMORVATIndexDefinition IndexOf(std::string_view Name,
                                              std::initializer_list<std::int16_t> Fields,
                                              bool Unique = false) {
  morvat::TMORVATIndexDefinition index{};
  index.IndexName = morvat::TIndexName(Name);
  index.KeyUnique = Unique;
  std::size_t i = 0;
  for (const std::int16_t field : Fields)
    index.KeyFields[i++] = field;
  return index;
}

// Fills the record of the nth record (from 1) of a table being made.
using TRecordFill =
    std::function<void(morvat::TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N)>;

class DataSetTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    Engine().SetClock(Clock);
  }
  void TearDown() override {
    FTables.clear();
    Engine().SetClock(nullptr);
    Engine().SetFileFactory(nullptr);
    ComponentsTest::TearDown();
  }

  morvat::TMORVATDatabase& Db() {
    if (FDatabase == nullptr) FDatabase = &Connected();
    return *FDatabase;
  }

  // Makes the table with the fields (numbered by position), the secondary
  // indexes and Count records filled by Fill, through an exclusive cursor.
  void MakeTable(std::string_view Name, std::vector<morvat::TMORVATFieldDefinition> Fields,
                 std::vector<morvat::TMORVATIndexDefinition> Indexes = {}, std::int32_t Count = 0,
                 const TRecordFill& Fill = {}) {
    using namespace morvat;
    for (std::size_t i = 0; i < Fields.size(); ++i)
      Fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    TMORVATNewTable table;
    table.FieldDefinitions = Fields;
    for (const TMORVATIndexDefinition& index : Indexes)
      table.IndexDefinitions[++table.NumberOfIndexes] = index;
    TMORVATCursor cursor(*Db().Handle());
    cursor.SetTableName(Name);
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.LeaveOpen = true});
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t n = 1; n <= Count; ++n) {
      cursor.InitRecord(record.data());
      if (Fill) Fill(cursor, record.data(), n);
      cursor.AppendRecord(record.data(), true, true, false, false, false);
    }
    cursor.CloseCursor(false);
  }

  // The customers: Nummer (an integer, a permutation of 1..10006 so that its
  // unique index "Nummer" reads in another order than the records lie),
  // Navn (20 characters), Beloeb (float), Penge (money), Dato, Tid, Aktiv
  // (Boolean) and Note (30 characters); "Navn" is an index on Navn.
  void MakeCustomers(std::int32_t Count, std::string_view Name = "Kunder") {
    using namespace morvat;
    MakeTable(
        Name,
        {FieldOf("Nummer", dtInteger), FieldOf("Navn", dtString, 20), FieldOf("Beloeb", dtFloat),
         FieldOf("Penge", dtFloat, 0, sbMoney), FieldOf("Dato", dtDate), FieldOf("Tid", dtTime),
         FieldOf("Aktiv", dtBoolean), FieldOf("Note", dtString, 30)},
        {IndexOf("Nummer", {1}, /*Unique=*/true), IndexOf("Navn", {2})}, Count,
        [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
          const std::int32_t nummer = CustomerNumber(N);
          const std::string navn = "Kunde " + std::to_string((N * 31) % 997);
          const double beloeb = N * 0.25;
          const double penge = N * 1.5;
          const std::int32_t dato = 730000 + N % 1000;
          const std::int32_t tid = N * 1000 % 86400000;
          const std::uint16_t aktiv = N % 2;
          const std::string note = "Note " + std::to_string(N);
          Cursor.PutField(1, Record, &nummer);
          Cursor.PutField(2, Record, navn.c_str());
          Cursor.PutField(3, Record, &beloeb);
          Cursor.PutField(4, Record, &penge);
          Cursor.PutField(5, Record, &dato);
          Cursor.PutField(6, Record, &tid);
          Cursor.PutField(7, Record, &aktiv);
          if (N % 7 != 0) Cursor.PutField(8, Record, note.c_str());
        });
  }
  static std::int32_t CustomerNumber(std::int32_t N) { return N * 7919 % 10007; }

  // The accounts: Kunder holds Konto 10, 20, 30 with their names (unique
  // index KontoIdx); Kladde the amounts 1..5 of the accounts 20, 10, 20, 10,
  // 20 in that order (index KontoIdx on Konto).
  void MakeAccounts() {
    using namespace morvat;
    MakeTable("Kunder", {FieldOf("Konto", dtString, 10), FieldOf("Navn", dtString, 20)},
              {IndexOf("KontoIdx", {1}, /*Unique=*/true)}, 3,
              [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                const std::string konto = std::to_string(N * 10);
                const std::string navn = "Kunde " + std::to_string(N);
                Cursor.PutField(1, Record, konto.c_str());
                Cursor.PutField(2, Record, navn.c_str());
              });
    MakeDraft("Kladde");
  }
  // A draft table as Kladde of MakeAccounts, under the name.
  void MakeDraft(std::string_view Name) {
    using namespace morvat;
    MakeTable(Name, {FieldOf("Konto", dtString, 10), FieldOf("Beloeb", dtInteger)},
              {IndexOf("KontoIdx", {1})}, 5,
              [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                const std::string konto = N % 2 == 0 ? "10" : "20";
                Cursor.PutField(1, Record, konto.c_str());
                Cursor.PutField(2, Record, &N);
              });
  }
  // The field's value as text in every record, from the first.
  static std::vector<std::u16string> Column(dataset::TDataSet& DataSet, const char16_t* Field) {
    std::vector<std::u16string> values;
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next())
      values.push_back(DataSet.FieldByName(Field)->AsString());
    return values;
  }

  // A dataset on the table of the test's database, freed with the fixture.
  TTableDataSet& Table(std::u16string_view Name = u"Kunder") {
    FTables.push_back(std::make_unique<TTableDataSet>(nullptr, Db(), std::u16string(Name)));
    return *FTables.back();
  }

  // The table's fields made persistent, and Dobbelt, a calculated integer
  // that OnCalcFields sets to Nummer x 2 before it runs Also.
  static dataset::TIntegerField& WithDoubledNumber(
      TTableDataSet& Table, std::function<void(dataset::TDataSet*)> Also = {}) {
    Table.FieldDefs().Update();
    for (int i = 0; i < Table.FieldDefs().Count(); ++i)
      Table.FieldDefs().Items(i)->CreateField(&Table);
    auto* twice = new dataset::TIntegerField(&Table);
    twice->SetFieldName(u"Dobbelt");
    twice->SetFieldKind(dataset::fkCalculated);
    twice->SetDataSet(&Table);
    Table.OnCalcFields = [Also = std::move(Also)](dataset::TDataSet* DataSet) {
      DataSet->FieldByName(u"Dobbelt")
          ->SetAsInteger(DataSet->FieldByName(u"Nummer")->AsInteger() * 2);
      if (Also) Also(DataSet);
    };
    return *twice;
  }

  // Runs Work in a child process on a cursor of its own session on the
  // table of the test's folder, opened shared or exclusively; the child's
  // exit code (0 when Work returns).
  int InAnotherProcess(std::string_view TableName, bool Exclusive,
                       const std::function<void(morvat::TMORVATCursor&)>& Work) const {
    using namespace morvat;
    const std::string directory = Dir();
    const std::string table(TableName);
    return RunInChild([&] {
      TMORVATSessionManager session(GetEngineManager());
      TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
      TMORVATCursor cursor(*database);
      cursor.SetTableName(table);
      cursor.SetExclusive(Exclusive);
      cursor.OpenCursor();
      if (Work) Work(cursor);
      return 0;
    });
  }

  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();

 private:
  morvat::TMORVATDatabase* FDatabase = nullptr;
  std::vector<std::unique_ptr<TTableDataSet>> FTables;
};

}  // namespace mtest
