// The engine datasets' answers to a data provider: statements and
// transactions on the database with usage flag 6, the table's name, keys,
// order, indexes and parameter ranges, the query's SQL-based answers,
// update errors and records, and the update object's two-way link.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/components/provider_support.h"
#include "engine/components/query_component.h"
#include "engine/components/table_test_tables.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/params.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::VS;

// Drives the provider-facing calls of the table and query datasets and checks both the answers and
// the state each call leaves: flags, attached database, range, key fields and links. The tables
// come from the fixture, and most checks rest on Kladde's five rows, with amounts 2 and 4 under
// Konto 10 and amounts 1, 3 and 5 under Konto 20. The mask below is what DBFlags must equal while
// a provider transaction holds the database. Once a statement or transaction has ended, the flags
// are expected back at zero, so that nothing stays attached because of the provider.
constexpr int ProviderFlag = 1 << dbfProvider;

class ProviderTest : public mtest::TableTest {
 protected:
  // Each parameter starts as ftUnknown and then takes its value, in list order. The order matters
  // to the range test, where a parameter can be matched by its place in the index.
  static std::unique_ptr<TParams> ParamsOf(
      std::initializer_list<std::pair<const char16_t*, Variant>> Values) {
    auto params = std::make_unique<TParams>();
    for (const auto& [name, value] : Values)
      params->CreateParam(ftUnknown, name)->SetValue(value);
    return params;
  }
};

TEST_F(ProviderTest, StatementsRunOnTheDatabaseUnderFlag6) {
  // The table is never opened here, so the statement has to attach the database itself and let it
  // go again, hence the zero flags and null database below.
  TMORVATTable& table = NewTable(u"Kladde");
  // The return value is the number of rows changed: amounts 2 and 4 stand under Konto 10, so 2.
  EXPECT_EQ(table.ProviderExecuteStatement(u"UPDATE Kladde SET Beloeb = 0 WHERE Konto = '10'",
                                           nullptr, nullptr),
            2);
  EXPECT_EQ(table.DBFlags(), 0);
  EXPECT_EQ(table.Database(), nullptr);
  const std::unique_ptr<TParams> params = ParamsOf({{u"b", Variant(9)}, {u"k", Variant(u"20")}});
  // Markers are matched by name, b for the amount and k for the account. Konto 20 has three rows,
  // so the call returns 3 and all of them now hold 9.
  EXPECT_EQ(table.ProviderExecuteStatement(u"UPDATE Kladde SET Beloeb = :b WHERE Konto = :k",
                                           params.get(), nullptr),
            3);

  TDataSet* result = nullptr;
  table.ProviderExecuteStatement(u"SELECT * FROM Kladde WHERE Beloeb = 9", nullptr, &result);
  // The caller owns the dataset handed back. It has no owner component that would free it, as the
  // null Owner below confirms, so the smart pointer takes it before any assertion can leave the
  // test.
  const std::unique_ptr<TDataSet> owned(result);
  ASSERT_NE(dynamic_cast<TMORVATQuery*>(result), nullptr);
  EXPECT_EQ(result->Owner(), nullptr);
  EXPECT_TRUE(result->Active());
  // The first update set the rows of Konto 10 to 0, so only the three rows of Konto 20 match the
  // amount 9.
  EXPECT_EQ(Column(*result, u"Konto"), (VS{u"20", u"20", u"20"}));
  EXPECT_EQ(table.DBFlags(), 0);

  // SQL errors are the SQL engine's; the flag goes back all the same.
  EXPECT_EQ(mtest::EngineErrorOf(
                [&] { table.ProviderExecuteStatement(u"UPDATE Ingen SET", nullptr, nullptr); }),
            11949);
  EXPECT_EQ(table.DBFlags(), 0);

  EXPECT_EQ(table.ProviderGetQuoteChar(), u"\"");
  EXPECT_FALSE(table.ProviderIsSQLBased());
  // A table is not SQL-based itself, yet it accepts SQL statements, as the calls above show.
  EXPECT_TRUE(table.ProviderIsSQLSupported());
}

// A start beside a running transaction fails without taking the database
// from it; ending clears the flag, and releases the database the start
// opened.
TEST_F(ProviderTest, TransactionsHoldFlag6) {
  // Connections are not kept in this test, the setting under which the database opened by the
  // start is expected to be gone after the end.
  DefaultSession().KeepConnections = false;
  TMORVATTable& table = NewTable(u"Kladde");
  table.SetDatabaseName(Folder());
  table.ProviderStartTransaction();
  EXPECT_EQ(table.DBFlags(), ProviderFlag);
  ASSERT_NE(table.Database(), nullptr);
  EXPECT_TRUE(table.Database()->InTransaction());
  EXPECT_TRUE(table.ProviderInTransaction());
  // The second start must fail, and the checks after it show that the first transaction, its flag
  // and its database are all still in place.
  EXPECT_FALSE(DatabaseErrorOf([&] { table.ProviderStartTransaction(); }).empty());
  EXPECT_EQ(table.DBFlags(), ProviderFlag);
  ASSERT_NE(table.Database(), nullptr);
  EXPECT_TRUE(table.Database()->InTransaction());
  // This empties the table inside the transaction. The rollback must bring the rows back, which
  // the count of five further down confirms.
  table.ProviderExecuteStatement(u"DELETE FROM Kladde", nullptr, nullptr);
  table.ProviderEndTransaction(/*Commit=*/false);
  EXPECT_EQ(table.DBFlags(), 0);
  EXPECT_EQ(table.Database(), nullptr);
  EXPECT_FALSE(table.ProviderInTransaction());
  // The count is read through the fixture's own database, not through the table that ran the
  // transaction.
  EXPECT_EQ(Amounts(*Db().Handle(), "Kladde").size(), 5u);

  const std::string name = MessageText(table.DatabaseName());
  // Ending without a start raises an error that names the database, and the failed call must leave
  // no flag behind.
  EXPECT_EQ(DatabaseErrorOf([&] { table.ProviderEndTransaction(true); }),
            "Database '" + name + "' has no active transaction");
  EXPECT_EQ(table.DBFlags(), 0);
  table.ProviderStartTransaction();
  table.ProviderExecuteStatement(u"DELETE FROM Kladde WHERE Beloeb = 1", nullptr, nullptr);
  table.ProviderEndTransaction(/*Commit=*/true);
  EXPECT_EQ(Amounts(*Db().Handle(), "Kladde").size(), 5u);  // slots stay, one deleted
  TMORVATTable& check = NewTable(u"Kladde");
  check.Open();
  // The record count leaves the deleted row out, 5 - 1 = 4, so this is the check that proves the
  // commit took effect.
  EXPECT_EQ(check.RecordCount(), 4);
}

TEST_F(ProviderTest, TheTablesNameKeysOrderAndIndexes) {
  TMORVATTable& kunder = NewTable(u"Kunder");
  EXPECT_EQ(kunder.ProviderGetTableName(), u"Kunder");
  kunder.ProviderSetCommandText(u"");
  EXPECT_EQ(kunder.TableName(), u"Kunder");
  kunder.Open();
  // The first unique index whose fields are the dataset's.
  EXPECT_EQ(kunder.ProviderGetKeyFields(), u"Konto");
  // A field marked as part of the key outweighs the unique index: the answer changes from Konto to
  // Navn although the index is the same.
  kunder.FieldByName(u"Navn")->ProviderFlags |= pfInKey;
  EXPECT_EQ(kunder.ProviderGetKeyFields(), u"Navn");

  // No index was named on this table, so the default order falls to the unique KontoIdx.
  std::unique_ptr<TIndexDef> order = kunder.ProviderGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Name(), u"KontoIdx");
  EXPECT_EQ(order->Fields(), u"Konto");
  std::unique_ptr<TIndexDefs> unique = kunder.ProviderGetIndexDefs(ixUnique);
  ASSERT_NE(unique, nullptr);
  ASSERT_GE(unique->Count(), 1);
  for (int i = 0; i < unique->Count(); ++i)
    EXPECT_NE(unique->Items(i)->Options() & ixUnique, 0u);
  EXPECT_EQ(unique->Items(unique->Count() - 1)->Name(), u"KontoIdx");
  EXPECT_GT(kunder.ProviderGetIndexDefs(0)->Count(), 0);
  // A filter that matches nothing yields an empty collection and not null, so the result can be
  // used without a check.
  EXPECT_EQ(kunder.ProviderGetIndexDefs(ixDescending)->Count(), 0);

  // Kladde's KontoIdx is not unique: no key fields; named, it is the order.
  TMORVATTable& kladde = NewTable(u"Kladde");
  kladde.Open();
  EXPECT_EQ(kladde.ProviderGetKeyFields(), u"");
  EXPECT_EQ(kladde.ProviderGetDefaultOrder(), nullptr);
  // Naming the index turns the default order from null into KontoIdx, even though the index is not
  // unique.
  kladde.SetIndexName(u"KontoIdx");
  ASSERT_NE(kladde.ProviderGetDefaultOrder(), nullptr);
  EXPECT_EQ(kladde.ProviderGetDefaultOrder()->Name(), u"KontoIdx");

  kladde.Close();
  // For a table the command text is the table's name.
  kladde.ProviderSetCommandText(u"Kunder");
  EXPECT_EQ(kladde.TableName(), u"Kunder");
}

TEST_F(ProviderTest, SetParamsMakesARange) {
  TMORVATTable& table = NewTable(u"Kladde");
  table.SetIndexName(u"KontoIdx");
  // The table is still closed at this point; setting the parameters opens it and limits it to
  // Konto 10, amounts 2 and 4.
  table.ProviderSetParams(*ParamsOf({{u"Konto", Variant(u"10")}}));
  EXPECT_TRUE(table.Active());
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"2", u"4"}));
  table.ProviderSetParams(*ParamsOf({{u"", Variant(u"20")}}));
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"1", u"3", u"5"}));
  // A collection without parameters removes the range, so all five rows are visible again.
  table.ProviderSetParams(TParams());
  EXPECT_FALSE(table.Ranged());
  EXPECT_EQ(Column(table, u"Beloeb").size(), 5u);

  table.Cancel();
  // Beloeb is a field of the table but not of KontoIdx, so it cannot bound a range on that index.
  EXPECT_EQ(DatabaseErrorOf([&] {
              table.ProviderSetParams(*ParamsOf({{u"Beloeb", Variant(1)}}));
            }),
            "Field 'Beloeb' is not in the current index");
  table.Cancel();
  EXPECT_EQ(DatabaseErrorOf([&] {
              table.ProviderSetParams(*ParamsOf({{u"", Variant(u"10")}, {u"", Variant(u"20")}}));
            }),
            "Field index out of range");
}

TEST_F(ProviderTest, UpdateErrorsAndRecords) {
  TMORVATTable& table = NewTable(u"Kladde");
  std::exception_ptr engineError;
  try {
    // The engine error is raised for real and captured, because the method under test takes an
    // exception pointer.
    Engine().RaiseError(ErrDuplicateKey, {.TableName = "Kladde"});
  } catch (...) {
    engineError = std::current_exception();
  }
  const EUpdateError previous("tidligere", "", 42, 0, nullptr);
  const std::shared_ptr<EUpdateError> update =
      table.ProviderGetUpdateException(engineError, &previous);
  EXPECT_EQ(update->ErrorCode(), ErrDuplicateKey);
  // The code of the error passed as the previous one, 42, is carried into the new error.
  EXPECT_EQ(update->PreviousError(), 42);
  EXPECT_EQ(update->Context(), "");
  try {
    // Rethrowing must give back the engine's own exception type, with its table name still
    // attached, and not a plain copy of the message.
    std::rethrow_exception(update->OriginalException());
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrDuplicateKey);
    EXPECT_EQ(E.Message(), update->Message());
    EXPECT_EQ(E.ErrorTableName(), "Kladde");
  }
  const std::shared_ptr<EUpdateError> other =
      table.ProviderGetUpdateException(std::make_exception_ptr(rtl::Exception("anden")), nullptr);
  // An exception that is not the engine's has no engine code and is reported as 1. Without a
  // previous error that code is 0.
  EXPECT_EQ(other->ErrorCode(), 1);
  EXPECT_EQ(other->PreviousError(), 0);

  // With no handler assigned the record counts as not handled, so the result is false.
  EXPECT_FALSE(table.ProviderUpdateRecord(ukModify, &table));
  for (const TUpdateAction action : {uaFail, uaAbort, uaSkip, uaRetry, uaApplied}) {
    // Starts with a kind other than the one passed below, so the later comparison also proves that
    // the handler ran.
    TUpdateKind seen = ukModify;
    table.OnUpdateRecord = [&](TDataSet* Delta, TUpdateKind Kind, TUpdateAction& Action) {
      EXPECT_EQ(Delta, &table);
      EXPECT_EQ(Action, uaFail);
      seen = Kind;
      Action = action;
    };
    // Of the five actions only uaApplied makes the call return true; the handler finds uaFail
    // preset each time.
    EXPECT_EQ(table.ProviderUpdateRecord(ukInsert, &table), action == uaApplied);
    EXPECT_EQ(seen, ukInsert);
  }
}

class TTestUpdateObject : public TMORVATDataSetUpdateObject {
 public:
  using TMORVATDataSetUpdateObject::TMORVATDataSetUpdateObject;
  // The call stands in this destructor and not in a base one, because virtual calls made from here
  // still reach the overrides below while FDataSet is alive.
  ~TTestUpdateObject() override { NotifyDestruction(); }
  TDataSet* GetDataSet() override { return FDataSet; }
  void SetDataSet(TDataSet* Value) override { FDataSet = Value; }
  void Apply(TUpdateKind) override {}

 private:
  TDataSet* FDataSet = nullptr;
};

TEST_F(ProviderTest, TheUpdateObjectIsLinkedBothWays) {
  TMORVATTable& a = NewTable(u"Kladde");
  TMORVATTable& b = NewTable(u"Kunder");
  auto object = std::make_unique<TTestUpdateObject>(nullptr);
  a.SetUpdateObject(object.get());
  EXPECT_EQ(object->GetDataSet(), &a);
  // An update object serves one dataset at a time: giving it to b must also clear a's pointer to
  // it.
  b.SetUpdateObject(object.get());
  EXPECT_EQ(a.UpdateObject(), nullptr);
  EXPECT_EQ(b.UpdateObject(), object.get());
  EXPECT_EQ(object->GetDataSet(), &b);
  b.SetUpdateObject(nullptr);
  EXPECT_EQ(object->GetDataSet(), nullptr);

  // Freeing the object clears the dataset's link; freeing the dataset the
  // object's.
  b.SetUpdateObject(object.get());
  object.reset();
  EXPECT_EQ(b.UpdateObject(), nullptr);
  // Declared outside the block so that it outlives the table, whose destruction has to reset the
  // link.
  TTestUpdateObject second(nullptr);
  {
    TMORVATTable own(nullptr);
    own.SetUpdateObject(&second);
    EXPECT_EQ(second.GetDataSet(), &own);
  }
  EXPECT_EQ(second.GetDataSet(), nullptr);
}

TEST_F(ProviderTest, TheQueryAnswersFromItsSQL) {
  TMORVATQuery query(nullptr);
  query.SetDatabaseName(u"Data");
  query.ProviderSetCommandText(
      u"SELECT Konto, Beloeb FROM Kladde WHERE Konto = :k "
      u"ORDER BY Kladde.Konto DESC, Beloeb");
  // The name comes from the SQL text alone, as the query has not been opened or prepared yet.
  EXPECT_EQ(query.ProviderGetTableName(), u"Kladde");
  std::unique_ptr<TIndexDef> order = query.ProviderGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  // The table qualifier is dropped from Kladde.Konto, and both columns are listed in order; the
  // descending one appears again in DescFields.
  EXPECT_EQ(order->Fields(), u"Konto;Beloeb");
  EXPECT_EQ(order->DescFields(), u"Konto");
  TParams* params = query.ProviderGetParams();
  ASSERT_EQ(params->Count(), 1);
  EXPECT_EQ(params->Items(0)->Name(), u"k");

  query.Open();
  // Setting values closes the open query, which ProviderExecute needs, since ExecSQL accepts only
  // an inactive dataset.
  query.ProviderSetParams(*ParamsOf({{u"k", Variant(u"10")}}));
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.ParamByName(u"k")->AsString(), u"10");
  query.ProviderExecute();
  EXPECT_EQ(Column(query, u"Beloeb"), (VS{u"2", u"4"}));
  EXPECT_EQ(query.ProviderGetParams()->Items(0)->Value().AsText(), u"10");
  query.ProviderSetCommandText(u"");
  EXPECT_EQ(query.ProviderGetTableName(), u"Kladde");
  EXPECT_EQ(query.ProviderGetQuoteChar(), u"\"");
}

}  // namespace
}  // namespace morvat
