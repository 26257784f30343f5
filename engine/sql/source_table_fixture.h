#pragma once

// Test fixture of the query's source tables: tables made with rows, a
// statement prepared and set up as a SELECT's preparation sets its tables
// and joins up, and the joined rows read back.
//
//   MakeKeyTable("a", {{1, 1, 0}, {2, NullKey, 3}});
//   TMORVATQueryManager& query = SetUpQuery("SELECT * FROM a JOIN b ON b.K = a.K");
//   EXPECT_EQ(ReadRows(query), (std::vector<std::string>{"1|2"}));

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_test_fixture.h"

namespace mtest {

// A value of a row to write: NULL, an integer, a float or a text.
using TSqlValue = std::variant<std::monostate, std::int32_t, double, std::string>;
inline const TSqlValue NullValue{};

class SourceTableTest : public SqlTest {
 protected:
  // Makes the table in the database (the test's own when none is given),
  // under the locale, with the fields, the primary index (the automatic one when it names no
  // fields) and the rows, each appended by a cursor's post (a text into a
  // BLOB field written as its value).
  void MakeTable(std::string_view Name, std::vector<morvat::TMORVATFieldDefinition> Fields,
                 const morvat::TMORVATIndexDefinition& Primary,
                 const std::vector<std::vector<TSqlValue>>& Rows,
                 morvat::TMORVATDatabaseManager* InDatabase = nullptr, std::int32_t LocaleID = 0) {
    using namespace morvat;
    TMORVATDatabaseManager& database = InDatabase != nullptr ? *InDatabase : *Database;
    for (std::size_t i = 0; i < Fields.size(); ++i)
      Fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    TMORVATNewTable definition;
    definition.NewLocaleID = LocaleID;
    definition.IndexDefinitions[PrimaryIndexPos] = Primary;
    TMORVATStructureVerifier(std::string(Name), "Data")
        .VerifyTableStructure(LocaleID, false, false, definition.IndexDefinitions,
                              definition.NumberOfIndexes, Fields, definition.NewBlobBlockSize,
                              definition.NewIndexPageSize, "", /*RenumberFields=*/true);
    definition.FieldDefinitions = Fields;
    database.CloseTable(database.CreateTable(Name, definition, false), {});
    if (Rows.empty()) return;
    TMORVATCursor cursor(database);
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    for (const auto& row : Rows) {
      cursor.ClearRecord(record.data());
      for (std::size_t i = 0; i < row.size(); ++i) {
        const auto field = static_cast<std::int32_t>(i + 1);
        if (const auto* integer = std::get_if<std::int32_t>(&row[i])) {
          cursor.PutField(field, record.data(), integer);
        } else if (const auto* number = std::get_if<double>(&row[i])) {
          cursor.PutField(field, record.data(), number);
        } else if (const auto* text = std::get_if<std::string>(&row[i])) {
          if (cursor.GetFieldDefinition(field).DataType != dtBlob) {
            cursor.PutField(field, record.data(), text->c_str());
            continue;
          }
          cursor.OpenBlob(field, record.data(), BlobOpenWrite);
          cursor.PutBlob(field, record.data(), 0, text->data(),
                         static_cast<std::int32_t>(text->size()));
        }
      }
      cursor.AppendRecord(record.data(), false, true, false, false, false);
    }
  }

  // The tables of the joined reading: Id (an integer, the primary key), K
  // and F (integers, NULL allowed).
  void MakeKeyTable(std::string_view Name, const std::vector<std::vector<TSqlValue>>& Rows,
                    morvat::TMORVATDatabaseManager* InDatabase = nullptr) {
    using morvat::dtInteger;
    MakeTable(Name, {FieldDef("Id", dtInteger), FieldDef("K", dtInteger), FieldDef("F", dtInteger)},
              Index("", {1}, /*Unique=*/true), Rows, InDatabase);
  }

  // The statement prepared with the text, its tables opened and its joins
  // set up in the order of a SELECT's preparation, and the join filters
  // built as an execution builds them.
  morvat::TMORVATQueryManager& SetUpQuery(std::string_view Sql) {
    morvat::TMORVATQueryManager& query = Prepare(Sql);
    query.OpenSourceTables();
    query.ResolveResultColumns();
    SetUpJoins(query);
    query.BuildJoinFilters();
    return query;
  }
  static void SetUpJoins(morvat::TMORVATQueryManager& Query) {
    Query.ChainSourceTables();
    Query.AddJoinExpressions(/*AllowUnknownTypes=*/false);
    Query.ReverseRightOuterJoins();
    Query.SortSourceTablesByJoinOrder();
    Query.RenumberJoinOrders();
    Query.PruneCartesianJoins();
    Query.VerifyAllJoins(/*AllowUnknownTypes=*/false, /*SetupParameters=*/true);
    Query.ReduceAllJoins();
  }

  // The Id (field 1) of the table's current row; "NULL" for none.
  static std::string RowId(const morvat::TMORVATSourceTable& Table) {
    std::int32_t id = 0;
    bool blank = true;
    Table.TableCursor()->GetField(1, Table.CurRecordBuffer(), &id, blank);
    return blank ? "NULL" : std::to_string(id);
  }

  // The joined rows from FirstRow on (Forward), or from LastRow back; each
  // row the Ids of the tables in FROM order, joined by "|".
  static std::vector<std::string> ReadRows(morvat::TMORVATQueryManager& Query,
                                           bool Forward = true) {
    std::vector<const morvat::TMORVATSourceTable*> tables(Query.SourceTables().size());
    for (const auto& table : Query.SourceTables())
      tables[static_cast<std::size_t>(table->OutputOrder() - 1)] = table.get();
    std::vector<std::string> rows;
    for (bool more = Forward ? Query.FirstRow() : Query.LastRow(); more;
         more = Forward ? Query.NextRow() : Query.PriorRow()) {
      std::string row;
      for (const auto* table : tables)
        row += (row.empty() ? "" : "|") + RowId(*table);
      rows.push_back(row);
      if (rows.size() > 100000) break;
    }
    return rows;
  }

  // The query's source table of the correlation name.
  static morvat::TMORVATSourceTable& Table(morvat::TMORVATQueryManager& Query,
                                           std::string_view Alias) {
    morvat::TMORVATSourceTable* table = Query.FindSourceTable(Alias);
    EXPECT_NE(table, nullptr) << Alias;
    return *table;
  }
};

}  // namespace mtest
