// Database-bound datasets: the database found by name (a component, a
// folder, the in-memory database) through the named session, and held
// through usage flags that nest without releasing it under an outer
// operation.

#include "engine/components/db_dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/components/dataset_test_fixture.h"
#include "engine/components/engine_text.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::U;

// A database-bound dataset on one table of its database.
class TBoundDataSet : public TMORVATDBDataSet {
 public:
  explicit TBoundDataSet(std::u16string Table) : TMORVATDBDataSet(nullptr), TableName(Table) {}
  ~TBoundDataSet() override {
    NotifyDestruction();
    try {
      Close();
    } catch (...) {
    }
  }
  std::u16string TableName;

 protected:
  TMORVATCursor* CreateCursor() override {
    auto cursor = std::make_unique<TMORVATCursor>(*DBHandle());
    cursor->SetTableName(EngineText(TableName, "TableName"));
    cursor->OpenCursor();
    return cursor.release();
  }
};

class DBDataSetTest : public mtest::DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    ComponentsTest::MakeTable(*Db().Handle(), "Kunder", {10, 20, 30});
  }
  std::unique_ptr<TBoundDataSet> Bound(const std::u16string& DatabaseName) {
    auto dataSet = std::make_unique<TBoundDataSet>(u"Kunder");
    dataSet->SetDatabaseName(DatabaseName);
    return dataSet;
  }
  static int Records(TDataSet& DataSet) {
    int count = 0;
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next())
      ++count;
    return count;
  }
  // The folder with "\" as its delimiters, as a user of the other system
  // writes it.
  std::u16string BackslashedFolder() const {
    std::u16string folder = Folder();
    std::replace(folder.begin(), folder.end(), u'/', u'\\');
    return folder;
  }
};

TEST_F(DBDataSetTest, DatabaseNamesAComponentAFolderOrTheMemoryDatabase) {
  auto byComponent = Bound(u"Data");
  byComponent->Open();
  EXPECT_EQ(byComponent->Database(), &Db());
  EXPECT_EQ(byComponent->DBHandle(), Db().Handle());
  EXPECT_EQ(byComponent->DBSession(), &DefaultSession());
  EXPECT_EQ(byComponent->DBFlags(), 1u << dbfOpened);
  EXPECT_EQ(Db().DataSetCount(), 1);
  byComponent->Close();
  EXPECT_EQ(byComponent->Database(), nullptr);
  EXPECT_EQ(Db().DataSetCount(), 0);
  // The component keeps its connection.
  EXPECT_TRUE(Db().Connected());

  // A folder written with "/" is stored with "\" and opens the folder.
  auto byFolder = Bound(Folder());
  EXPECT_EQ(byFolder->DatabaseName(), BackslashedFolder());
  byFolder->Open();
  EXPECT_EQ(Records(*byFolder), 3);
  EXPECT_TRUE(byFolder->Database()->Temporary());

  auto inMemory = std::make_unique<TBoundDataSet>(u"Nothing");
  inMemory->SetDatabaseName(u"Memory");
  inMemory->SetDatabaseFlag(dbfTable, true);
  EXPECT_TRUE(inMemory->Database()->Temporary());
  EXPECT_NE(inMemory->DBHandle(), nullptr);
  EXPECT_TRUE(inMemory->SetDatabaseFlag(dbfTable, false));
  EXPECT_EQ(inMemory->Database(), nullptr);
}

TEST_F(DBDataSetTest, TwoDataSetsOnOneFolderShareOneTemporaryDatabase) {
  DefaultSession().KeepConnections = false;
  auto first = Bound(Folder());
  auto second = Bound(Folder());
  first->Open();
  second->Open();
  TMORVATDatabase* shared = first->Database();
  EXPECT_EQ(second->Database(), shared);
  EXPECT_EQ(shared->RefCount(), 2);
  EXPECT_EQ(shared->DataSetCount(), 2);
  first->Close();
  EXPECT_EQ(shared->RefCount(), 1);
  EXPECT_EQ(DefaultSession().FindDatabase(BackslashedFolder()), shared);
  second->Close();
  EXPECT_EQ(DefaultSession().FindDatabase(BackslashedFolder()), nullptr);
}

TEST_F(DBDataSetTest, AnUnknownSessionOpensNothing) {
  auto dataSet = Bound(u"Data");
  dataSet->SetSessionName(u"Ingen");
  EXPECT_EQ(DatabaseErrorOf([&] { dataSet->Open(); }), "Session name 'Ingen' is not valid");
  EXPECT_EQ(dataSet->DBFlags(), 0);
  EXPECT_EQ(dataSet->Database(), nullptr);
  EXPECT_FALSE(dataSet->Active());
  EXPECT_EQ(Db().DataSetCount(), 0);
  // A missing folder: the database's error, no flag either.
  auto missing = Bound(Folder() + u"/none");
  EXPECT_THROW(missing->Open(), rtl::Exception);
  EXPECT_EQ(missing->DBFlags(), 0);
}

TEST_F(DBDataSetTest, DisconnectingTheDatabaseClosesItsDataSetsFirst) {
  auto one = Bound(u"Data");
  auto two = Bound(u"Data");
  one->Open();
  two->Open();
  Db().Close();
  EXPECT_FALSE(one->Active());
  EXPECT_FALSE(two->Active());
  EXPECT_EQ(one->Database(), nullptr);
  EXPECT_EQ(one->DBFlags(), 0);
  EXPECT_FALSE(Db().Connected());
  EXPECT_EQ(Db().DataSetCount(), 0);
}

TEST_F(DBDataSetTest, BindingChangesNeedAClosedDataSetThatHoldsNoDatabase) {
  auto dataSet = Bound(u"Data");
  dataSet->Open();
  EXPECT_EQ(DatabaseErrorOf([&] { dataSet->SetDatabaseName(u"Andet"); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_EQ(DatabaseErrorOf([&] { dataSet->SetSessionName(u"Andet"); }),
            "Cannot perform this operation on an open dataset");
  // The value held is no change.
  dataSet->SetDatabaseName(u"Data");
  dataSet->Close();

  dataSet->SetDatabaseFlag(dbfTable, true);
  EXPECT_EQ(DatabaseErrorOf([&] { dataSet->SetDatabaseName(u"Andet"); }),
            "Cannot perform this operation on an open database");
  EXPECT_EQ(dataSet->DatabaseName(), u"Data");
  dataSet->SetDatabaseFlag(dbfTable, false);
  dataSet->SetDatabaseName(u"Andet");
  EXPECT_EQ(dataSet->DatabaseName(), u"Andet");
}

TEST_F(DBDataSetTest, ANestedOperationPutsItsFlagBackAsItFoundIt) {
  // A temporary database that nobody keeps: released means closed.
  DefaultSession().KeepConnections = false;
  auto dataSet = Bound(Folder());
  TMORVATDatabase* during = nullptr;
  TMORVATDatabase* afterInner = nullptr;
  dataSet->UseDatabaseFlag(dbfTable, [&] {
    during = dataSet->Database();
    // A property read from an event handler of the outer operation.
    dataSet->UseDatabaseFlag(dbfTable, [&] {});
    afterInner = dataSet->Database();
    EXPECT_EQ(dataSet->DBFlags(), 1u << dbfTable);
  });
  EXPECT_NE(during, nullptr);
  EXPECT_EQ(afterInner, during);
  EXPECT_EQ(dataSet->DBFlags(), 0);
  EXPECT_EQ(dataSet->Database(), nullptr);

  // A failing operation puts its flag back too.
  EXPECT_THROW(dataSet->UseDatabaseFlag(dbfFieldList, [] { throw rtl::Exception("failed"); }),
               rtl::Exception);
  EXPECT_EQ(dataSet->DBFlags(), 0);
  EXPECT_EQ(dataSet->Database(), nullptr);

  // An open dataset keeps the database through flag 0 whatever the others
  // do.
  dataSet->Open();
  dataSet->UseDatabaseFlag(dbfTable, [] {});
  EXPECT_EQ(dataSet->DBFlags(), 1u << dbfOpened);
  EXPECT_EQ(Records(*dataSet), 3);
}

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

// A database component that names a session made after it stays with the
// default session until a dataset of that session asks for it by name.
TEST_F(DBDataSetTest, ADatabaseOfALaterSessionMovesThereWhenADataSetAsks) {
  TMORVATDatabase database(nullptr);
  database.SetSessionName(u"Egen");
  database.SetDatabaseName(u"Senere");
  database.SetDirectory(Folder());
  ASSERT_EQ(database.Session(), &DefaultSession());
  TMORVATSession own(nullptr);
  own.SetSessionName(u"Egen");
  auto dataSet = Bound(u"Senere");
  dataSet->SetSessionName(u"Egen");
  dataSet->Open();
  EXPECT_EQ(dataSet->Database(), &database);
  EXPECT_EQ(database.Session(), &own);
  EXPECT_EQ(Records(*dataSet), 3);
  dataSet->Close();
}

}  // namespace
}  // namespace morvat
