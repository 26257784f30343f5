#pragma once

// For the tests of the table component's later parts: table components
// freed with the fixture on the accounts of the dataset fixture (Kunder
// with Konto 10, 20, 30 and its unique index KontoIdx; Kladde with the
// amounts 1..5 on accounts 20, 10, 20, 10, 20 and its index KontoIdx), and
// Kladde as the detail of Kunder.

#include <memory>
#include <string>
#include <vector>

#include "engine/components/dataset_test_fixture.h"
#include "engine/components/table_component.h"
#include "platform/dataset/data_source.h"

namespace mtest {

// The table with the progress events of its transfers within reach.
class TTransferTable : public morvat::TMORVATTable {
 public:
  using TMORVATTable::FOnExportProgress;
  using TMORVATTable::FOnImportProgress;
  using TMORVATTable::FOnLoadFromStreamProgress;
  using TMORVATTable::FOnSaveToStreamProgress;
  using TMORVATTable::TMORVATTable;
};

class TableTest : public DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    MakeAccounts();
  }
  void TearDown() override {
    Sources.clear();
    FTables.clear();
    DataSetTest::TearDown();
  }

  TTransferTable& NewTable(const std::u16string& Name) {
    FTables.push_back(std::make_unique<TTransferTable>(nullptr));
    TTransferTable& table = *FTables.back();
    table.SetDatabaseName(u"Data");
    table.SetTableName(Name);
    return table;
  }
  // Kladde in KontoIdx order following Kunder (in KontoIdx order) by Konto;
  // neither open.
  void MakeMasterDetail() {
    Master = &NewTable(u"Kunder");
    Master->SetIndexName(u"KontoIdx");
    Sources.push_back(std::make_unique<dataset::TDataSource>(nullptr));
    Sources.back()->SetDataSet(Master);
    Detail = &NewTable(u"Kladde");
    Detail->SetIndexName(u"KontoIdx");
    Detail->SetMasterSource(Sources.back().get());
    Detail->SetMasterFields(u"Konto");
  }

  morvat::TMORVATTable* Master = nullptr;
  morvat::TMORVATTable* Detail = nullptr;
  std::vector<std::unique_ptr<dataset::TDataSource>> Sources;

 private:
  std::vector<std::unique_ptr<TTransferTable>> FTables;
};

using VS = std::vector<std::u16string>;

}  // namespace mtest
