#pragma once

// Test fixture of the SQL engine: the engine, a session, the database of the
// test's folder and a statement on it; and the error a prepare raises.
//
//   const TSqlError error = PrepareError("SELECT a FORM t");
//   EXPECT_EQ(error.Message, "Expected FROM but instead found t in SELECT SQL statement");

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/base/engine_error.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/test_database.h"

namespace mtest {

// The code, message part, line and column of an engine error; all 0 or
// empty when there was none.
struct TSqlError {
  morvat::TMORVATErrorCode Code = 0;
  std::string Message;
  std::int32_t Line = 0;
  std::int32_t Column = 0;
  std::string DatabaseName;

  friend bool operator==(const TSqlError& A, const TSqlError& B) {
    return A.Code == B.Code && A.Message == B.Message && A.Line == B.Line && A.Column == B.Column;
  }
  friend std::ostream& operator<<(std::ostream& Out, const TSqlError& E) {
    return Out << E.Code << " \"" << E.Message << "\" at " << E.Line << ", " << E.Column;
  }
};

// The engine error that Call raises.
template <class TCall>
TSqlError SqlErrorOf(TCall&& Call) {
  try {
    Call();
  } catch (const morvat::EMORVATEngineError& E) {
    return {E.ErrorCode(), E.ErrorMessage(), E.ErrorLine(), E.ErrorColumn(), E.ErrorDatabaseName()};
  }
  return {};
}

// A parse error (11949) with its message and position.
inline TSqlError ParseError(std::string Message, std::int32_t Line, std::int32_t Column) {
  return {morvat::ErrSQLParse, std::move(Message), Line, Column, {}};
}

class SqlTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Database = OpenDatabase();
    Statement = std::make_unique<morvat::TMORVATStatementManager>(*Database);
  }
  void TearDown() override {
    Statement.reset();
    DatabaseTest::TearDown();
  }

  // The statement's text parsed (ParseStatement: nothing opened, so that
  // the tables need not exist); its query manager.
  morvat::TMORVATQueryManager& Prepare(std::string_view Sql) {
    Statement->ParseStatement(Sql);
    return *Statement->QueryManager();
  }
  // The error of that parse; none (all 0) when it succeeds.
  TSqlError PrepareError(std::string_view Sql, std::int32_t LineOffset = 1,
                         std::int32_t ColumnOffset = 1) {
    return SqlErrorOf([&] { Statement->ParseStatement(Sql, LineOffset, ColumnOffset); });
  }

  morvat::TMORVATDatabaseManager* Database = nullptr;
  std::unique_ptr<morvat::TMORVATStatementManager> Statement;
};

}  // namespace mtest
