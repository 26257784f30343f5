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
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/literals.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_test_fixture.h"
#include "engine/storage/engine_manager.h"

namespace mtest {

// A value of a row to write: NULL, an integer, a float or a text.
using TSqlValue = std::variant<std::monostate, std::int32_t, double, std::string>;
inline const TSqlValue NullValue{};

class SourceTableTest : public SqlTest {
 protected:
  // Makes the table in the database (the test's own when none is given),
  // under the locale, with the fields, the primary index (the automatic one when it names no
  // fields), the secondary indexes and the rows, each appended by a cursor's post (a text into a
  // BLOB field written as its value).
  void MakeTable(std::string_view Name, std::vector<morvat::TMORVATFieldDefinition> Fields,
                 const morvat::TMORVATIndexDefinition& Primary,
                 const std::vector<std::vector<TSqlValue>>& Rows,
                 morvat::TMORVATDatabaseManager* InDatabase = nullptr, std::int32_t LocaleID = 0,
                 const std::vector<morvat::TMORVATIndexDefinition>& Secondary = {}) {
    using namespace morvat;
    TMORVATDatabaseManager& database = InDatabase != nullptr ? *InDatabase : *Database;
    for (std::size_t i = 0; i < Fields.size(); ++i)
      Fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    TMORVATNewTable definition;
    definition.NewLocaleID = LocaleID;
    definition.IndexDefinitions[PrimaryIndexPos] = Primary;
    for (std::size_t i = 0; i < Secondary.size(); ++i)
      definition.IndexDefinitions[i + 1] = Secondary[i];
    definition.NumberOfIndexes = static_cast<std::uint8_t>(Secondary.size());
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

  // The text of the value of the cursor's field at the position: NULL, an
  // integer or float in its shortest decimal form, a date yyyy-mm-dd, a text
  // or memo as it is, bytes in hexadecimal.
  static std::string ValueText(morvat::TMORVATCursor& Cursor, std::int32_t FieldPos,
                               const std::uint8_t* Record) {
    using namespace morvat;
    const TMORVATFieldDefinition& Field = Cursor.GetFieldDefinitionByPos(FieldPos);
    std::vector<std::uint8_t> value(std::max<std::size_t>(Field.DataSize, 8) + 1, 0);
    bool blank = true;
    Cursor.GetField(FieldPos, Record, value.data(), blank);
    if (blank) return "NULL";
    switch (Field.DataType) {
      case dtSmallInt:
        return std::to_string(LoadLE<std::int16_t>(value.data()));
      case dtWord:
        return std::to_string(LoadLE<std::uint16_t>(value.data()));
      case dtInteger:
        return std::to_string(LoadLE<std::int32_t>(value.data()));
      case dtLargeInt:
        return std::to_string(LoadLE<std::int64_t>(value.data()));
      case dtBoolean:
        return LoadLE<std::int16_t>(value.data()) != 0 ? "True" : "False";
      case dtFloat: {
        char text[64];
        std::snprintf(text, sizeof(text), "%.15g", LoadLE<double>(value.data()));
        return text;
      }
      case dtDate:
        return DateToEngineStr(LoadLE<std::int32_t>(value.data()));
      case dtBCD: {
        // A currency value, scaled by 10,000, without trailing zeros.
        const std::int64_t currency = BcdToCurrency(value.data());
        std::string text = std::to_string(currency / 10000);
        std::string fraction = std::to_string(std::abs(currency % 10000) + 10000).substr(1);
        while (!fraction.empty() && fraction.back() == '0')
          fraction.pop_back();
        if (currency < 0 && currency > -10000) text = "-" + text;
        return fraction.empty() ? text : text + "." + fraction;
      }
      case dtString:
        return std::string(reinterpret_cast<const char*>(value.data()));
      case dtBytes: {
        std::string text;
        for (std::size_t i = 0; i < Field.DataSize; ++i) {
          static const char* const digits = "0123456789ABCDEF";
          text += digits[value[i] >> 4];
          text += digits[value[i] & 15];
        }
        return text;
      }
      case dtBlob: {
        const TMORVATBlobBytes bytes = Cursor.Blobs().ReadBlobValue(Field, Record);
        return std::string(bytes.begin(), bytes.end());
      }
      default:
        return "?";
    }
  }

  // Every row of the result cursor from its beginning, the visible columns
  // joined by " | ".
  static std::vector<std::string> ResultRows(morvat::TMORVATCursor& Cursor) {
    using namespace morvat;
    std::vector<std::string> rows;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.SetToBegin();
    while (Cursor.GetNextRecord(record.data()) == 0) {
      std::string row;
      bool firstColumn = true;
      for (std::int32_t pos = 1; pos <= Cursor.FieldCount(); ++pos) {
        if (Cursor.GetFieldDefinitionByPos(pos).Hidden) continue;
        row += (firstColumn ? "" : " | ") + ValueText(Cursor, pos, record.data());
        firstColumn = false;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The statement prepared (as a live result when Live) and executed with
  // the parameters (each an integer, a float or a text; NULL for none): its
  // result cursor.
  morvat::TMORVATCursor* Execute(std::string_view Sql, bool Live = false,
                                 const std::vector<TSqlValue>& Parameters = {}) {
    Statement->SetWantLiveResult(Live);
    Statement->PrepareStatement(Sql);
    return ExecutePrepared(Parameters);
  }
  // The prepared statement executed again with the parameters.
  morvat::TMORVATCursor* ExecutePrepared(const std::vector<TSqlValue>& Parameters = {}) {
    using namespace morvat;
    std::vector<TMORVATFieldDefinition> definitions;
    std::vector<std::uint8_t> buffer;
    for (std::size_t i = 0; i < Parameters.size(); ++i) {
      TMORVATFieldDefinition& definition = definitions.emplace_back();
      definition.FieldNum = static_cast<std::int16_t>(i + 1);
      definition.FieldName = "Param_" + std::to_string(i);
      definition.Offset = static_cast<std::uint16_t>(buffer.size());
      const TSqlValue& value = Parameters[i];
      std::vector<std::uint8_t> bytes;
      if (const auto* integer = std::get_if<std::int32_t>(&value)) {
        definition.DataType = dtInteger;
        bytes.resize(4);
        StoreLE<std::int32_t>(bytes.data(), *integer);
      } else if (const auto* number = std::get_if<double>(&value)) {
        definition.DataType = dtFloat;
        bytes.resize(8);
        StoreLE<double>(bytes.data(), *number);
      } else {
        const auto* text = std::get_if<std::string>(&value);
        definition.DataType = dtString;
        bytes.assign(text != nullptr ? text->begin() : std::string::const_iterator{},
                     text != nullptr ? text->end() : std::string::const_iterator{});
        bytes.push_back(0);
      }
      definition.DataSize = static_cast<std::uint16_t>(bytes.size());
      buffer.push_back(std::holds_alternative<std::monostate>(value) ? 0 : 1);
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }
    TMORVATCursor* result = nullptr;
    std::string plan;
    Statement->ExecuteStatement(result, definitions, buffer, /*GenPlan=*/false, plan);
    return result;
  }
  // The rows of Execute.
  std::vector<std::string> Select(std::string_view Sql, bool Live = false,
                                  const std::vector<TSqlValue>& Parameters = {}) {
    return ResultRows(*Execute(Sql, Live, Parameters));
  }

  // The query's source table of the correlation name.
  static morvat::TMORVATSourceTable& Table(morvat::TMORVATQueryManager& Query,
                                           std::string_view Alias) {
    morvat::TMORVATSourceTable* table = Query.FindSourceTable(Alias);
    EXPECT_NE(table, nullptr) << Alias;
    return *table;
  }
};

// SELECT results: the session's private directory (where result tables go)
// in the test's folder.
class SelectResultTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    PrivateDirectory = Dir() + "/private";
    std::filesystem::create_directories(PrivateDirectory);
    Session->SetPrivateDirectory(PrivateDirectory);
  }

  morvat::TMORVATQueryManager& Query() const { return *Statement->QueryManager(); }

  // The names of the files in the private directory but its lock file,
  // which every folder opened as a database has.
  std::vector<std::string> PrivateFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(PrivateDirectory))
      if (entry.path().filename() != morvat::GetEngineManager().LockFileName())
        names.push_back(entry.path().filename().string());
    return names;
  }

  // The names of the memory files of the private directory, where
  // temporary result tables keep their files, in the registry's order.
  std::vector<std::string> PrivateMemoryFiles() const {
    rtl::TStringList names;
    morvat::GetEngineManager().GetFileNames(/*IsMemory=*/true, PrivateDirectory + "/*",
                                            /*IncludePath=*/false, /*IncludeExtensions=*/true,
                                            names);
    std::vector<std::string> list;
    for (std::int32_t i = 0; i < names.Count(); ++i)
      list.push_back(names[i]);
    return list;
  }

  std::string PrivateDirectory;
};

}  // namespace mtest
