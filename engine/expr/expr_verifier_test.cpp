#include "engine/expr/expr_verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/storage/sql_services.h"
#include "engine/storage/test_engine.h"

namespace morvat {
namespace {

using mtest::Binary;
using mtest::Ext;
using mtest::Func;
using mtest::IntConst;
using mtest::StrConst;
using mtest::Tree;
using mtest::Unary;
using ::testing::EndsWith;

// ---- Node builders

TMORVATExprToken* At(TMORVATExprToken* Node, std::int32_t Line, std::int32_t Column) {
  Node->SetLine(Line);
  Node->SetColumn(Column);
  return Node;
}

// A column reference, typed by the fixture's column callback.
TMORVATExprToken* Col(std::string_view Name) {
  return mtest::Field(Name, dtUnknown);
}

TMORVATExprToken* Null() {
  TMORVATExprToken* node = mtest::Node(etCONST, eoNOTDEFINED, "NULL");
  node->SetIsNull(true);
  return node;
}

// '' as the parser makes it: a NULL string constant of size 1.
TMORVATExprToken* EmptyStr() {
  TMORVATExprToken* node = StrConst("");
  node->SetIsNull(true);
  return node;
}

TMORVATExprToken* Param() {
  TMORVATExprToken* node = mtest::Node(etCONST, eoNOTDEFINED, "?");
  node->SetIsParameter(true);
  node->SetIsNull(true);
  return node;
}

TMORVATExprToken* LargeConst(std::int64_t Value) {
  TMORVATExprToken* node = mtest::Node(etCONST, eoNOTDEFINED, std::to_string(Value));
  node->SetDataType(dtLargeInt);
  node->SetDataSize(8);
  StoreLE<std::int64_t>(node->Value(), Value);
  return node;
}

TMORVATExprToken* BoolConst(bool Value) {
  TMORVATExprToken* node = mtest::Node(etCONST, eoNOTDEFINED, Value ? "TRUE" : "FALSE");
  node->SetDataType(dtBoolean);
  node->SetDataSize(2);
  StoreLE<std::uint16_t>(node->Value(), Value ? 1 : 0);
  return node;
}

// A CAST node as the parser makes it: the target type in the node, the
// length or precision in argument 1 and the scale in argument 2.
TMORVATExprToken* Cast(TMORVATExprToken* Source, TMORVATDataType DataType, TMORVATSubType SubType,
                       TMORVATExprToken* Length = nullptr, TMORVATExprToken* Scale = nullptr) {
  TMORVATExprToken* node = Func(eoCAST, "CAST", {Source, Length, Scale});
  node->SetDataType(DataType);
  node->SetSubType(SubType);
  return node;
}

// The columns the fixture's callback knows.
struct TColumn {
  std::string_view Name;
  TMORVATDataType DataType;
  TMORVATSubType SubType;
  std::int32_t DataSize;
  std::uint8_t Scale;
};
constexpr TColumn Columns[] = {
    {"Str", dtString, sbNone, 21, 0},      {"Str2", dtString, sbNone, 11, 0},
    {"Fixed", dtString, sbFixed, 11, 0},   {"Guid", dtString, sbGUID, 39, 0},
    {"Wide", dtString, sbWide, 21, 0},     {"Date", dtDate, sbNone, 4, 0},
    {"Time", dtTime, sbNone, 4, 0},        {"Stamp", dtTimestamp, sbNone, 8, 0},
    {"Bool", dtBoolean, sbNone, 2, 0},     {"Small", dtSmallInt, sbNone, 2, 0},
    {"Int", dtInteger, sbNone, 4, 0},      {"Word", dtWord, sbNone, 2, 0},
    {"Auto", dtInteger, sbAutoInc, 4, 0},  {"Large", dtLargeInt, sbNone, 8, 0},
    {"Float", dtFloat, sbNone, 8, 0},      {"Money", dtFloat, sbMoney, 8, 0},
    {"Bcd2", dtBCD, sbNone, 34, 2},        {"Bcd4", dtBCD, sbNone, 34, 4},
    {"Bytes", dtBytes, sbNone, 16, 0},     {"VarBytes", dtVarBytes, sbNone, 16, 0},
    {"Blob", dtBlob, sbNone, 10, 0},       {"Memo", dtBlob, sbMemo, 10, 0},
    {"Graphic", dtBlob, sbGraphic, 10, 0},
};

struct TRaised {
  TMORVATErrorCode Code = 0;
  std::string Message;
  std::int32_t Line = 0;
  std::int32_t Column = 0;
};

// An engine with a checker set up as a filter's: code 10051, context
// "filter expression", columns from the table above.
class ExprVerifierTest : public mtest::EngineTest {
 protected:
  void SetUp() override {
    mtest::EngineTest::SetUp();
    FVerifier.SetErrorCode(ErrFilterError);
    FVerifier.SetErrorContext("filter expression");
    FVerifier.SetErrorTableName("Orders");
    FVerifier.SetOnVerifyField([this](TMORVATExprToken& Token) { return ResolveColumn(Token); });
  }

  // As a statement sets it up.
  void UseStatementSettings() {
    FVerifier.SetErrorCode(ErrSQLParse);
    FVerifier.SetErrorContext("SQL statement");
    FVerifier.SetErrorTableName("");
  }

  bool ResolveColumn(TMORVATExprToken& Token) {
    for (std::size_t i = 0; i < std::size(Columns); ++i) {
      const TColumn& column = Columns[i];
      if (AnsiUpperCase(Token.FieldName()) != AnsiUpperCase(std::string(column.Name))) continue;
      Token.SetDataType(column.DataType);
      Token.SetSubType(column.SubType);
      Token.SetDataSize(column.DataSize);
      Token.SetDataDecimals(column.Scale);
      Token.SetFieldNumber(static_cast<std::uint16_t>(i + 1));
      return true;
    }
    return false;
  }

  static TRaised Raised(const std::function<void()>& Action) {
    TRaised raised;
    try {
      Action();
    } catch (const EMORVATEngineError& E) {
      raised.Code = E.ErrorCode();
      raised.Message = E.ErrorMessage();
      raised.Line = E.ErrorLine();
      raised.Column = E.ErrorColumn();
    }
    return raised;
  }

  // Verification without rewriting and without unknown types: the strict
  // checks, which SQL expressions get.
  TRaised VerifyStrict(Tree& T) {
    return Raised([&] { FVerifier.VerifyExpression(T.Get(), false, false, false); });
  }

  TMORVATExprVerifier FVerifier;
};

void ExpectType(const TMORVATExprToken* Token, TMORVATDataType DataType, TMORVATSubType SubType,
                std::int32_t DataSize, std::uint8_t Scale) {
  EXPECT_EQ(Token->DataType(), DataType);
  EXPECT_EQ(Token->SubType(), SubType);
  EXPECT_EQ(Token->DataSize(), DataSize);
  EXPECT_EQ(Token->DataDecimals(), Scale);
}

// ---------------------------------------------------------------------------
// Operand and result tables

// An operator over two columns: the result type, or the column whose type
// is refused.
struct TBinaryCase {
  TMORVATExprOperator Op;
  std::string_view Left;
  std::string_view Right;
  TMORVATDataType DataType;
  TMORVATSubType SubType;
  std::int32_t DataSize;
  std::uint8_t Scale;
  std::string_view RefusedColumn;
};

constexpr TBinaryCase BinaryCases[] = {
    // Comparisons
    {eoEQ, "Int", "Large", dtBoolean, sbNone, 2, 0, ""},
    {eoEQ, "Date", "Stamp", dtBoolean, sbNone, 2, 0, ""},
    {eoEQ, "Str", "Fixed", dtBoolean, sbNone, 2, 0, ""},
    {eoEQ, "Str", "Memo", dtBoolean, sbNone, 2, 0, ""},
    {eoEQ, "Memo", "Str", dtBoolean, sbNone, 2, 0, ""},
    {eoEQ, "Str", "Graphic", 0, 0, 0, 0, "Graphic"},
    {eoEQ, "Blob", "Str", 0, 0, 0, 0, "Str"},
    {eoEQ, "Blob", "Memo", 0, 0, 0, 0, "Memo"},
    {eoEQ, "Bool", "Int", dtBoolean, sbNone, 2, 0, ""},
    {eoEQ, "Int", "Bool", dtBoolean, sbNone, 2, 0, ""},
    {eoEQ, "Bool", "Float", 0, 0, 0, 0, "Float"},
    {eoEQ, "Bytes", "VarBytes", dtBoolean, sbNone, 2, 0, ""},
    {eoEQ, "Bytes", "Str", 0, 0, 0, 0, "Str"},
    {eoEQ, "Time", "Stamp", 0, 0, 0, 0, "Stamp"},
    {eoEQ, "Wide", "Str", 0, 0, 0, 0, "Wide"},
    {eoEQ, "Str", "Wide", 0, 0, 0, 0, "Wide"},
    {eoNE, "Money", "Auto", dtBoolean, sbNone, 2, 0, ""},
    {eoGT, "Bool", "Bool", 0, 0, 0, 0, "Bool"},
    {eoGT, "Graphic", "Graphic", 0, 0, 0, 0, "Graphic"},
    {eoLT, "Str", "Str2", dtBoolean, sbNone, 2, 0, ""},
    {eoGE, "Int", "Bool", 0, 0, 0, 0, "Bool"},
    {eoLE, "Bytes", "Int", dtBoolean, sbNone, 2, 0, ""},
    // AND, OR
    {eoAND, "Bool", "Bool", dtBoolean, sbNone, 2, 0, ""},
    {eoOR, "Int", "Bool", 0, 0, 0, 0, "Int"},
    {eoAND, "Bool", "Int", 0, 0, 0, 0, "Int"},
    // Addition and concatenation
    {eoADD, "Str", "Str2", dtString, sbNone, 31, 0, ""},
    {eoADD, "Str", "Memo", dtBlob, sbMemo, 30, 0, ""},
    {eoADD, "Memo", "Str", dtBlob, sbMemo, 30, 0, ""},
    {eoADD, "Date", "Int", dtDate, sbNone, 4, 0, ""},
    {eoADD, "Int", "Date", dtDate, sbNone, 4, 0, ""},
    {eoADD, "Stamp", "Large", dtTimestamp, sbNone, 8, 0, ""},
    {eoADD, "Date", "Float", 0, 0, 0, 0, "Float"},
    {eoADD, "Small", "Word", dtInteger, sbNone, 4, 0, ""},
    {eoADD, "Int", "Large", dtLargeInt, sbNone, 8, 0, ""},
    {eoADD, "Float", "Bcd2", dtFloat, sbNone, 8, 0, ""},
    {eoADD, "Bcd2", "Bcd4", dtBCD, sbNone, 34, 4, ""},
    {eoADD, "Int", "Bcd2", dtBCD, sbNone, 34, 2, ""},
    {eoADD, "Money", "Int", dtFloat, sbMoney, 8, 0, ""},
    {eoADD, "Int", "Money", dtFloat, sbMoney, 8, 0, ""},
    {eoADD, "Bool", "Int", 0, 0, 0, 0, "Bool"},
    {eoADD, "Int", "Str", 0, 0, 0, 0, "Str"},
    // Subtraction
    {eoSUB, "Date", "Date", dtInteger, sbNone, 4, 0, ""},
    {eoSUB, "Stamp", "Date", dtFloat, sbNone, 8, 0, ""},
    {eoSUB, "Time", "Time", dtInteger, sbNone, 4, 0, ""},
    {eoSUB, "Time", "Small", dtTime, sbNone, 4, 0, ""},
    {eoSUB, "Stamp", "Large", dtTimestamp, sbNone, 8, 0, ""},
    {eoSUB, "Date", "Time", 0, 0, 0, 0, "Time"},
    {eoSUB, "Str", "Int", 0, 0, 0, 0, "Str"},
    {eoSUB, "Money", "Int", dtFloat, sbMoney, 8, 0, ""},
    {eoSUB, "Int", "Money", dtFloat, sbMoney, 8, 0, ""},
    {eoSUB, "Money", "Date", 0, 0, 0, 0, "Date"},
    // Multiplication, division, modulo
    {eoMUL, "Int", "Auto", dtInteger, sbNone, 4, 0, ""},
    {eoMUL, "Large", "Int", dtLargeInt, sbNone, 8, 0, ""},
    {eoMUL, "Float", "Int", dtFloat, sbNone, 8, 0, ""},
    {eoMUL, "Bcd2", "Int", dtBCD, sbNone, 34, 2, ""},
    {eoMUL, "Str", "Int", 0, 0, 0, 0, "Str"},
    {eoDIV, "Int", "Int", dtFloat, sbNone, 8, 0, ""},
    {eoDIV, "Int", "Bcd4", dtBCD, sbNone, 34, 4, ""},
    {eoDIV, "Bcd2", "Float", dtFloat, sbNone, 8, 0, ""},
    {eoDIV, "Money", "Int", dtFloat, sbMoney, 8, 0, ""},
    {eoMOD, "Int", "Large", dtLargeInt, sbNone, 8, 0, ""},
    {eoMOD, "Small", "Word", dtInteger, sbNone, 4, 0, ""},
    {eoMOD, "Float", "Int", 0, 0, 0, 0, "Float"},
};

TEST_F(ExprVerifierTest, BinaryOperandsAndResults) {
  for (const TBinaryCase& c : BinaryCases) {
    SCOPED_TRACE(std::string(c.Left) + " op " + std::to_string(c.Op) + " " + std::string(c.Right));
    Tree t(Binary(c.Op, "op", At(Col(c.Left), 1, 1), At(Col(c.Right), 1, 20)));
    const TRaised raised = VerifyStrict(t);
    if (c.RefusedColumn.empty()) {
      EXPECT_EQ(raised.Code, 0) << raised.Message;
      ExpectType(t.Get(), c.DataType, c.SubType, c.DataSize, c.Scale);
    } else {
      EXPECT_EQ(raised.Code, ErrFilterError);
      EXPECT_THAT(raised.Message, EndsWith("but instead found " + std::string(c.RefusedColumn) +
                                           " in filter expression"));
      EXPECT_EQ(raised.Column, c.RefusedColumn == c.Left ? 1 : 20);
    }
  }
}

TEST_F(ExprVerifierTest, UnaryOperandsAndResults) {
  struct TCase {
    TMORVATExprOperator Op;
    std::string_view Operand;
    TMORVATDataType DataType;
    TMORVATSubType SubType;
    std::int32_t DataSize;
    std::uint8_t Scale;
    bool Refused;
  };
  const TCase cases[] = {
      {eoNOT, "Bool", dtBoolean, sbNone, 2, 0, false},
      {eoNOT, "Int", 0, 0, 0, 0, true},
      {eoMINUS, "Money", dtFloat, sbMoney, 8, 0, false},
      {eoPLUS, "Bcd2", dtBCD, sbNone, 34, 2, false},
      {eoMINUS, "Str", 0, 0, 0, 0, true},
      {eoMINUS, "Date", 0, 0, 0, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Operand);
    Tree t(Unary(c.Op, "op", Col(c.Operand)));
    const TRaised raised = VerifyStrict(t);
    EXPECT_EQ(raised.Code, c.Refused ? ErrFilterError : 0) << raised.Message;
    if (!c.Refused) ExpectType(t.Get(), c.DataType, c.SubType, c.DataSize, c.Scale);
  }
}

TEST_F(ExprVerifierTest, FunctionResults) {
  struct TCase {
    std::string_view Name;
    std::function<TMORVATExprToken*()> Build;
    TMORVATDataType DataType;
    TMORVATSubType SubType;
    std::int32_t DataSize;
    std::uint8_t Scale;
  };
  const auto f = [](TMORVATExprOperator Op, std::initializer_list<TMORVATExprToken*> Args) {
    return Func(Op, "F", Args);
  };
  const TCase cases[] = {
      {"SUM(Int)", [&] { return f(eoSUM, {Col("Int")}); }, dtLargeInt, sbNone, 8, 0},
      {"SUM(Small)", [&] { return f(eoSUM, {Col("Small")}); }, dtInteger, sbNone, 4, 0},
      {"RUNSUM(Word)", [&] { return f(eoRUNSUM, {Col("Word")}); }, dtInteger, sbNone, 4, 0},
      {"SUM(Money)", [&] { return f(eoSUM, {Col("Money")}); }, dtFloat, sbMoney, 8, 0},
      {"SUM(Bcd2)", [&] { return f(eoSUM, {Col("Bcd2")}); }, dtBCD, sbNone, 34, 2},
      {"SUM(NULL)", [&] { return f(eoSUM, {Null()}); }, dtFloat, sbNone, 8, 0},
      {"AVG(Float)", [&] { return f(eoAVG, {Col("Float")}); }, dtFloat, sbNone, 8, 0},
      {"AVG(Date)", [&] { return f(eoAVG, {Col("Date")}); }, dtDate, sbNone, 4, 0},
      {"COUNT(*)", [&] { return f(eoCOUNT, {Col("*")}); }, dtInteger, sbNone, 4, 0},
      {"MIN(Auto)", [&] { return f(eoMIN, {Col("Auto")}); }, dtInteger, sbNone, 4, 0},
      {"MAX(Str)", [&] { return f(eoMAX, {Col("Str")}); }, dtString, sbNone, 21, 0},
      {"MAX(NULL)", [&] { return f(eoMAX, {Null()}); }, dtFloat, sbNone, 8, 0},
      {"STDDEV(Int)", [&] { return f(eoSTDDEV, {Col("Int")}); }, dtFloat, sbNone, 8, 0},
      {"LIST(Str)", [&] { return f(eoLIST, {Col("Str")}); }, dtBlob, sbMemo, 0, 0},
      {"UPPER(Memo)", [&] { return f(eoUPPER, {Col("Memo")}); }, dtBlob, sbMemo, 10, 0},
      {"LOWER(Fixed)", [&] { return f(eoLOWER, {Col("Fixed")}); }, dtString, sbFixed, 11, 0},
      {"SUBSTRING(Str, 2, 3)",
       [&] {
         return f(eoSUBSTRING, {Col("Str"), IntConst(2), IntConst(3)});
       },
       dtString, sbNone, 21, 0},
      {"REPLACE('a', 'b', Str2)",
       [&] {
         return f(eoREPLACE, {StrConst("a"), StrConst("b"), Col("Str2")});
       },
       dtString, sbNone, 11, 0},
      {"POS('a', Str)",
       [&] {
         return f(eoPOS, {StrConst("a"), Col("Str")});
       },
       dtInteger, sbNone, 4, 0},
      {"TRIM(BOTH ' ' FROM Fixed)",
       [&] {
         return f(eoTRIMBOTH, {StrConst(" "), Col("Fixed")});
       },
       dtString, sbFixed, 11, 0},
      {"LENGTH(Str)", [&] { return f(eoLENGTH, {Col("Str")}); }, dtInteger, sbNone, 4, 0},
      {"LEFT(Str, 3)",
       [&] {
         return f(eoLEFT, {Col("Str"), IntConst(3)});
       },
       dtString, sbNone, 21, 0},
      {"REPEAT(Str2, 3)",
       [&] {
         return f(eoREPEAT, {Col("Str2"), IntConst(3)});
       },
       dtString, sbNone, 31, 0},
      {"REPEAT(Str2, -3)",
       [&] {
         return f(eoREPEAT, {Col("Str2"), LargeConst(-3)});
       },
       dtString, sbNone, 1, 0},
      {"REPEAT(Str2, Int)",
       [&] {
         return f(eoREPEAT, {Col("Str2"), Col("Int")});
       },
       dtString, sbNone, 11, 0},
      {"CONCAT(Str, Memo)",
       [&] {
         return f(eoCONCAT, {Col("Str"), Col("Memo")});
       },
       dtBlob, sbMemo, 30, 0},
      {"CONCAT(Str, Str2)",
       [&] {
         return f(eoCONCAT, {Col("Str"), Col("Str2")});
       },
       dtString, sbNone, 31, 0},
      {"CAST(Int AS VARCHAR(10))", [&] { return Cast(Col("Int"), dtString, sbNone, IntConst(10)); },
       dtString, sbNone, 11, 0},
      {"CAST(Str AS CHAR(512))", [&] { return Cast(Col("Str"), dtString, sbFixed, IntConst(512)); },
       dtString, sbFixed, 513, 0},
      {"CAST(Str AS DECIMAL(10,2))",
       [&] { return Cast(Col("Str"), dtBCD, sbNone, IntConst(10), IntConst(2)); }, dtBCD, sbNone,
       34, 2},
      {"CAST(Str AS VARCHAR(1))", [&] { return Cast(Col("Str"), dtString, sbNone, IntConst(1)); },
       dtString, sbNone, 2, 0},
      {"CAST(Str AS DECIMAL(10,4))",
       [&] { return Cast(Col("Str"), dtBCD, sbNone, IntConst(10), IntConst(4)); }, dtBCD, sbNone,
       34, 4},
      {"CAST(Bcd2 AS DECIMAL(10,0))",
       [&] { return Cast(Col("Bcd2"), dtBCD, sbNone, IntConst(10), IntConst(0)); }, dtBCD, sbNone,
       34, 0},
      {"CAST(Str AS VARBYTES(512))",
       [&] { return Cast(Col("Str"), dtVarBytes, sbNone, IntConst(512)); }, dtVarBytes, sbNone, 512,
       0},
      {"CAST(Str AS DATE)", [&] { return Cast(Col("Str"), dtDate, sbNone); }, dtDate, sbNone, 4, 0},
      {"CAST(Int AS BYTES(8))", [&] { return Cast(Col("Int"), dtBytes, sbNone, IntConst(8)); },
       dtBytes, sbNone, 8, 0},
      {"CAST(Memo AS BLOB)", [&] { return Cast(Col("Memo"), dtBlob, sbNone); }, dtBlob, sbNone, 10,
       0},
      {"CAST(Money AS INTEGER)", [&] { return Cast(Col("Money"), dtInteger, sbNone); }, dtInteger,
       sbNone, 4, 0},
      {"CAST(Str AS GUID)", [&] { return Cast(Col("Str"), dtString, sbGUID); }, dtString, sbGUID,
       39, 0},
      {"CAST(NULL AS WIDECHAR(256))", [&] { return Cast(Null(), dtString, sbWide, IntConst(256)); },
       dtString, sbWide, 257, 0},
      {"CAST(? AS WIDECHAR(256))", [&] { return Cast(Param(), dtString, sbWide, IntConst(256)); },
       dtString, sbWide, 257, 0},
      {"EXTRACT(YEAR FROM Date)", [&] { return f(eoEXTRACTYEAR, {Col("Date")}); }, dtInteger,
       sbNone, 4, 0},
      {"YEARSFROMMSECS(Large)", [&] { return f(eoMSECSYEARS, {Col("Large")}); }, dtInteger, sbNone,
       4, 0},
      {"IF(Bool, Small, Large)",
       [&] {
         return f(eoIF, {Col("Bool"), Col("Small"), Col("Large")});
       },
       dtLargeInt, sbNone, 8, 0},
      {"IF(Bool, Bcd2, Bcd4)",
       [&] {
         return f(eoIF, {Col("Bool"), Col("Bcd2"), Col("Bcd4")});
       },
       dtBCD, sbNone, 34, 4},
      {"IFNULL(Str2, Str2, Str)",
       [&] {
         return f(eoIFNULL, {Col("Str2"), Col("Str2"), Col("Str")});
       },
       dtString, sbNone, 21, 0},
      {"COALESCE(NULL, Int)",
       [&] {
         return f(eoCOALESCE, {Null(), Col("Int")});
       },
       dtInteger, sbNone, 4, 0},
      {"NULLIF(Int, 0)",
       [&] {
         return f(eoNULLIF, {Col("Int"), IntConst(0)});
       },
       dtInteger, sbNone, 4, 0},
      {"ABS(Money)", [&] { return f(eoABS, {Col("Money")}); }, dtFloat, sbMoney, 8, 0},
      {"ROUND(Bcd4, 2)",
       [&] {
         return f(eoROUND, {Col("Bcd4"), IntConst(2)});
       },
       dtBCD, sbNone, 34, 4},
      {"TRUNCATE(Float)", [&] { return f(eoTRUNCATE, {Col("Float")}); }, dtFloat, sbNone, 8, 0},
      {"MOD(Small, Large)",
       [&] {
         return f(eoMOD, {Col("Small"), Col("Large")});
       },
       dtLargeInt, sbNone, 8, 0},
      {"MOD(Small, Word)",
       [&] {
         return f(eoMOD, {Col("Small"), Col("Word")});
       },
       dtInteger, sbNone, 4, 0},
      {"SQRT(Int)", [&] { return f(eoSQRT, {Col("Int")}); }, dtFloat, sbNone, 8, 0},
      {"ATAN2(Int, Float)",
       [&] {
         return f(eoATAN2, {Col("Int"), Col("Float")});
       },
       dtFloat, sbNone, 8, 0},
      {"CEILING(Float)", [&] { return f(eoCEILING, {Col("Float")}); }, dtLargeInt, sbNone, 8, 0},
      {"PI", [&] { return f(eoPI, {}); }, dtFloat, sbNone, 8, 0},
      {"RAND(5)", [&] { return f(eoRAND, {IntConst(5)}); }, dtFloat, sbNone, 8, 0},
      {"SIGN(Float)", [&] { return f(eoSIGN, {Col("Float")}); }, dtInteger, sbNone, 4, 0},
      {"TEXTSEARCH('x' IN Memo)",
       [&] {
         return f(eoTEXTSEARCH, {StrConst("x"), Col("Memo")});
       },
       dtBoolean, sbNone, 2, 0},
      {"TEXTOCCURS('x' IN Str)",
       [&] {
         return f(eoTEXTOCCURS, {StrConst("x"), Col("Str")});
       },
       dtInteger, sbNone, 4, 0},
      {"LASTAUTOINC('Orders')", [&] { return f(eoLASTAUTOINC, {StrConst("Orders")}); }, dtInteger,
       sbNone, 4, 0},
      {"CASE WHEN Bool THEN Int END",
       [&] {
         return f(eoCASE, {f(eoCASEOPTION, {Col("Bool")}), f(eoCASERESULT, {Col("Int"), Null()})});
       },
       dtInteger, sbNone, 4, 0},
      {"Int IN (1, Small)",
       [&] {
         return Ext(eoIN, "IN", {Col("Int"), IntConst(1), Col("Small")});
       },
       dtBoolean, sbNone, 2, 0},
      {"Date NOT BETWEEN ...",
       [&] {
         return Ext(eoNOTBETWEEN, "NOT BETWEEN", {Col("Date"), Col("Stamp"), Col("Date")});
       },
       dtBoolean, sbNone, 2, 0},
      {"Memo LIKE 'a%'",
       [&] {
         return Ext(eoLIKE, "LIKE", {Col("Memo"), StrConst("a%")});
       },
       dtBoolean, sbNone, 2, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Tree t(c.Build());
    const TRaised raised = Raised([&] { FVerifier.VerifyExpression(t.Get(), false, true, false); });
    EXPECT_EQ(raised.Code, 0) << raised.Message;
    ExpectType(t.Get(), c.DataType, c.SubType, c.DataSize, c.Scale);
  }
}

// ---------------------------------------------------------------------------
// Errors: exact messages and positions

TEST_F(ExprVerifierTest, ErrorMessagesAndPositions) {
  struct TCase {
    std::string_view Name;
    std::function<TMORVATExprToken*()> Build;
    std::string_view Message;
    std::int32_t Line;
    std::int32_t Column;
  };
  const std::string allTypes =
      "NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, Integer, "
      "LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, or BLOB";
  const std::string wideCast =
      "Expected " + allTypes + " expression but instead found CAST in filter expression";
  constexpr std::string_view lengthMessage =
      "Length argument must be greater than 0 and less than or equal to 512 in filter expression";
  constexpr std::string_view scaleMessage =
      "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 "
      "in filter expression";
  constexpr std::string_view sizeMessage =
      "Result size must be less than or equal to 16777216 in filter expression";
  const auto repeat = [](std::int64_t Count) {
    return Func(eoREPEAT, "REPEAT", {Col("Str2"), LargeConst(Count)});
  };
  const TCase cases[] = {
      {"date literal that is no date",
       [] { return Binary(eoEQ, "=", At(Col("Date"), 1, 1), At(StrConst("2024-02-30"), 1, 8)); },
       "Expected NULL, Date, Time, or Timestamp expression but instead found '2024-02-30' in "
       "filter expression",
       1, 8},
      {"one accepted type: no 'or'", [] { return Unary(eoNOT, "NOT", At(Col("Int"), 2, 5)); },
       "Expected NULL, Boolean expression but instead found Int in filter expression", 2, 5},
      {"BLOB compared", [] { return Binary(eoEQ, "=", Col("Blob"), At(Col("Str"), 1, 9)); },
       "Expected NULL expression but instead found Str in filter expression", 1, 9},
      {"integer plus text", [] { return Binary(eoADD, "+", Col("Int"), At(Col("Str"), 1, 7)); },
       "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, "
       "Time, or Timestamp expression but instead found Str in filter expression",
       1, 7},
      {"wide sub-type in a cast",
       [] { return At(Cast(Col("Str"), dtString, sbWide, IntConst(10)), 3, 2); }, wideCast, 3, 2},
      {"cast source for a date", [] { return Cast(At(Col("Bool"), 1, 6), dtDate, sbNone); },
       "Expected NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression but "
       "instead found Bool in filter expression",
       1, 6},
      {"unknown column", [] { return At(Col("Nope"), 3, 4); },
       "Expected column name but instead found Nope in filter expression", 3, 4},
      {"text search in a constant",
       [] {
         return Func(eoTEXTSEARCH, "TEXTSEARCH", {StrConst("x"), At(StrConst("y"), 1, 19)});
       },
       "Expected column name but instead found 'y' in filter expression", 1, 19},
      {"LASTAUTOINC of a column",
       [] { return Func(eoLASTAUTOINC, "LASTAUTOINC", {At(Col("Str"), 1, 13)}); },
       "Expected constant value but instead found Str in filter expression", 1, 13},
      {"EXTRACT of text that is no date",
       [] { return Func(eoEXTRACTYEAR, "EXTRACT", {At(StrConst("nope"), 1, 19)}); },
       "Expected NULL, Date, Time, or Timestamp expression but instead found 'nope' in filter "
       "expression",
       1, 19},
      {"'' against a date is no date literal",
       [] { return Binary(eoEQ, "=", Col("Date"), At(EmptyStr(), 1, 8)); },
       "Expected NULL, Date, Time, or Timestamp expression but instead found '' in filter "
       "expression",
       1, 8},
      {"EXTRACT of ''", [] { return Func(eoEXTRACTYEAR, "EXTRACT", {At(EmptyStr(), 1, 19)}); },
       "Expected NULL, Date, Time, or Timestamp expression but instead found '' in filter "
       "expression",
       1, 19},
      {"result arguments that disagree",
       [] {
         return Func(eoIF, "IF", {Col("Bool"), Col("Str"), At(Col("Int"), 1, 17)});
       },
       "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found Int in "
       "filter expression",
       1, 17},
      {"CASE condition that is text",
       [] {
         return Func(eoCASE, "CASE",
                     {Func(eoCASEOPTION, "WHEN", {At(Col("Str"), 2, 6)}),
                      Func(eoCASERESULT, "THEN", {IntConst(1), Null()})});
       },
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression but "
       "instead found Str in filter expression",
       2, 6},
      {"COALESCE of NULLs",
       [] {
         return Func(eoCOALESCE, "COALESCE", {At(Null(), 1, 10), At(Null(), 1, 16)});
       },
       "At least one of the COALESCE expression arguments must be a non-NULL value in filter "
       "expression",
       1, 10},
      {"VARCHAR(0)", [] { return At(Cast(Col("Str"), dtString, sbNone, IntConst(0)), 1, 1); },
       lengthMessage, 1, 1},
      {"VARCHAR(513)", [] { return At(Cast(Col("Str"), dtString, sbNone, IntConst(513)), 1, 1); },
       lengthMessage, 1, 1},
      {"VARCHAR(4294967297)",
       [] { return At(Cast(Col("Str"), dtString, sbNone, LargeConst(4294967297)), 1, 1); },
       lengthMessage, 1, 1},
      {"WIDECHAR(257) of NULL",
       [] { return At(Cast(Null(), dtString, sbWide, IntConst(257)), 1, 1); }, lengthMessage, 1, 1},
      {"VARCHAR of a text length",
       [] { return Cast(Col("Str"), dtString, sbNone, At(StrConst("10"), 1, 24)); },
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found "
       "'10' in filter expression",
       1, 24},
      {"BYTES(0)", [] { return At(Cast(Col("Str"), dtBytes, sbNone, IntConst(0)), 4, 1); },
       lengthMessage, 4, 1},
      {"VARBYTES(513)",
       [] { return At(Cast(Col("Str"), dtVarBytes, sbNone, IntConst(513)), 4, 1); }, lengthMessage,
       4, 1},
      {"DECIMAL(10,5)",
       [] { return Cast(Col("Str"), dtBCD, sbNone, IntConst(10), At(IntConst(5), 1, 30)); },
       scaleMessage, 1, 30},
      {"DECIMAL(10,4294967296)",
       [] {
         return Cast(Col("Str"), dtBCD, sbNone, IntConst(10), At(LargeConst(4294967296), 1, 30));
       },
       scaleMessage, 1, 30},
      {"DECIMAL(10,-1)",
       [] { return Cast(Col("Str"), dtBCD, sbNone, IntConst(10), At(LargeConst(-1), 1, 30)); },
       scaleMessage, 1, 30},
      {"REPEAT beyond the bound", [&] { return At(repeat(std::int64_t{1} << 40), 1, 3); },
       sizeMessage, 1, 3},
      {"REPEAT by the largest count",
       [&] { return At(repeat(std::numeric_limits<std::int64_t>::max()), 1, 3); }, sizeMessage, 1,
       3},
      {"concatenation beyond the bound",
       [&] { return Binary(eoADD, "+", At(repeat(1000000), 1, 1), At(repeat(1000000), 2, 1)); },
       sizeMessage, 2, 1},
      {"CONCAT beyond the bound",
       [&] {
         return At(Func(eoCONCAT, "CONCAT", {repeat(1000000), repeat(1000000)}), 1, 5);
       },
       sizeMessage, 1, 5},
      {"binary node without right operand",
       [] { return At(Binary(eoEQ, "=", Col("Int"), nullptr), 1, 5); },
       "Expected expression but instead found = in filter expression", 1, 5},
      {"BETWEEN without high bound",
       [] {
         return At(Ext(eoBETWEEN, "BETWEEN", {Col("Int"), IntConst(1)}), 1, 5);
       },
       "Expected expression but instead found BETWEEN in filter expression", 1, 5},
      {"IF without ELSE",
       [] {
         return At(Func(eoIF, "IF", {Col("Bool"), IntConst(1)}), 1, 1);
       },
       "Expected expression but instead found IF in filter expression", 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Tree t(c.Build());
    const TRaised raised = VerifyStrict(t);
    EXPECT_EQ(raised.Code, ErrFilterError);
    EXPECT_EQ(raised.Message, c.Message);
    EXPECT_EQ(raised.Line, c.Line);
    EXPECT_EQ(raised.Column, c.Column);
  }
}

TEST_F(ExprVerifierTest, ErrorCarriesTheCheckersNamesAndCode) {
  FVerifier.SetErrorDBName("Main");
  Tree t(At(Col("Nope"), 2, 7));
  try {
    FVerifier.VerifyExpression(t.Get(), true, true, false);
    FAIL() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorDatabaseName(), "Main");
    EXPECT_EQ(E.ErrorTableName(), "Orders");
    EXPECT_STREQ(E.what(),
                 "MORVAT Engine Error # 10051 Filter error for the table 'Orders' - Expected "
                 "column name but instead found Nope in filter expression at line 2, column 7");
  }
}

TEST_F(ExprVerifierTest, EveryResultArgumentFunctionNamesItselfWhenAllAreNull) {
  struct TCase {
    TMORVATExprOperator Op;
    std::string_view Name;
    std::int32_t First;
  };
  const TCase cases[] = {{eoIF, "IF", 1},
                         {eoIFNULL, "IFNULL", 1},
                         {eoNULLIF, "NULLIF", 0},
                         {eoCOALESCE, "COALESCE", 0},
                         {eoCASERESULT, "CASE..THEN", 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // IF and IFNULL test argument 0; the results start after it.
    Tree t(c.First == 1 ? Func(c.Op, c.Name, {Col("Bool"), At(Null(), 1, 9), Null()})
                        : Func(c.Op, c.Name, {At(Null(), 1, 9), Null()}));
    const TRaised raised = VerifyStrict(t);
    EXPECT_EQ(raised.Message, "At least one of the " + std::string(c.Name) +
                                  " expression arguments must be a non-NULL value in filter "
                                  "expression");
    EXPECT_EQ(raised.Column, 9);
  }
}

// ---------------------------------------------------------------------------
// Date and time literals

TEST_F(ExprVerifierTest, DateAndTimeLiteralsAreConvertedInPlace) {
  constexpr std::int32_t Day20240307 = 738952;
  constexpr std::int32_t Ms1030 = (10 * 60 + 30) * 60 * 1000;
  constexpr double Stamp20240307At1030 = Day20240307 * 86400000.0 + Ms1030;

  {  // Either side of the comparison.
    Tree t(Binary(eoEQ, "=", StrConst("2024-02-28"), Col("Date")));
    ASSERT_EQ(VerifyStrict(t).Code, 0);
    ExpectType(t->LeftExpToken(), dtDate, sbNone, 4, 0);
    EXPECT_EQ(LoadLE<std::int32_t>(t->LeftExpToken()->Value()), Day20240307 - 8);
    EXPECT_FALSE(t->LeftExpToken()->IsNull());
  }
  {
    Tree t(Binary(eoGE, ">=", Col("Time"), StrConst("10:30")));
    ASSERT_EQ(VerifyStrict(t).Code, 0);
    ExpectType(t->RightExpToken(), dtTime, sbNone, 4, 0);
    EXPECT_EQ(LoadLE<std::int32_t>(t->RightExpToken()->Value()), Ms1030);
  }
  {  // BETWEEN bounds against the tested value.
    Tree t(Ext(eoBETWEEN, "BETWEEN",
               {Col("Stamp"), StrConst("2024-03-07 10:30"), StrConst("2024-03-07")}));
    ASSERT_EQ(VerifyStrict(t).Code, 0);
    EXPECT_EQ(LoadLE<double>(t->GetArgumentExpToken(1)->Value()), Stamp20240307At1030);
    EXPECT_EQ(LoadLE<double>(t->GetArgumentExpToken(2)->Value()), Day20240307 * 86400000.0);
    ExpectType(t->GetArgumentExpToken(2), dtTimestamp, sbNone, 8, 0);
  }
  {  // Result arguments are converted against each other.
    Tree t(Func(eoCOALESCE, "COALESCE", {Col("Date"), StrConst("2024-03-07")}));
    ASSERT_EQ(VerifyStrict(t).Code, 0);
    EXPECT_EQ(LoadLE<std::int32_t>(t->GetArgumentExpToken(1)->Value()), Day20240307);
  }
}

TEST_F(ExprVerifierTest, ExtractTriesDateThenTimeThenTimestamp) {
  struct TCase {
    std::string_view Text;
    TMORVATDataType DataType;
    std::int32_t DataSize;
  };
  // A text that is no date must reach the time and timestamp readers as it
  // was written, not as what the failed date reading left behind.
  const TCase cases[] = {
      {"2024-03-07", dtDate, 4}, {"10:30:15", dtTime, 4}, {"2024-03-07 10:30", dtTimestamp, 8}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    Tree t(Func(eoEXTRACTHOUR, "EXTRACT", {StrConst(c.Text)}));
    ASSERT_EQ(VerifyStrict(t).Code, 0);
    ExpectType(t->GetArgumentExpToken(0), c.DataType, sbNone, c.DataSize, 0);
    ExpectType(t.Get(), dtInteger, sbNone, 4, 0);
  }
  Tree t(Func(eoEXTRACTHOUR, "EXTRACT", {StrConst("2024-03-07 10:30")}));
  ASSERT_EQ(VerifyStrict(t).Code, 0);
  EXPECT_EQ(LoadLE<double>(t->GetArgumentExpToken(0)->Value()),
            738952 * 86400000.0 + (10 * 60 + 30) * 60 * 1000);
}

// ---------------------------------------------------------------------------
// The boolean rewrite

TEST_F(ExprVerifierTest, BooleanColumnsBecomeComparisonsWithTrue) {
  const auto expectRewritten = [](TMORVATExprToken* Node, std::string_view Column) {
    ASSERT_EQ(Node->TokenType(), etBINARY);
    EXPECT_EQ(Node->TokenOperator(), eoEQ);
    EXPECT_EQ(Node->TokenLiteral(), "=");
    ExpectType(Node, dtBoolean, sbNone, 2, 0);
    EXPECT_EQ(Node->ArgumentCount(), 0);
    TMORVATExprToken* left = Node->LeftExpToken();
    TMORVATExprToken* right = Node->RightExpToken();
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(left->TokenType(), etFIELD);
    EXPECT_EQ(left->FieldName(), Column);
    EXPECT_EQ(left->UpperExpToken(), Node);
    EXPECT_EQ(right->TokenType(), etCONST);
    EXPECT_EQ(right->TokenLiteral(), "TRUE");
    ExpectType(right, dtBoolean, sbNone, 2, 0);
    EXPECT_EQ(LoadLE<std::uint16_t>(right->Value()), 1);
    EXPECT_EQ(right->UpperExpToken(), Node);
  };

  {  // Active becomes Active = TRUE.
    Tree t(Col("Bool"));
    FVerifier.VerifyExpression(t.Get(), true, true, false);
    expectRewritten(t.Get(), "Bool");
  }
  {  // NOT Active becomes NOT (Active = TRUE); an integer under AND too.
    Tree t(Binary(eoAND, "AND", Unary(eoNOT, "NOT", Col("Bool")), Col("Int")));
    FVerifier.VerifyExpression(t.Get(), true, true, false);
    expectRewritten(t->LeftExpToken()->LeftExpToken(), "Bool");
    expectRewritten(t->RightExpToken(), "Int");
    ExpectType(t.Get(), dtBoolean, sbNone, 2, 0);
  }
  {  // Active = FALSE stays: the column's parent is a comparison.
    Tree t(Binary(eoEQ, "=", Col("Bool"), BoolConst(false)));
    FVerifier.VerifyExpression(t.Get(), true, true, false);
    EXPECT_EQ(t->LeftExpToken()->TokenType(), etFIELD);
    EXPECT_EQ(t->RightExpToken()->TokenLiteral(), "FALSE");
  }
  {  // Without the rewrite the column stays a column.
    Tree t(Col("Bool"));
    FVerifier.VerifyExpression(t.Get(), false, true, false);
    EXPECT_EQ(t->TokenType(), etFIELD);
  }
  {  // A text column is not rewritten.
    Tree t(Col("Str"));
    FVerifier.VerifyExpression(t.Get(), true, true, false);
    EXPECT_EQ(t->TokenType(), etFIELD);
  }
}

TEST_F(ExprVerifierTest, RewrittenFunctionsKeepTheirArgumentsUnderTheCopy) {
  struct TCase {
    std::string_view Name;
    std::function<TMORVATExprToken*()> Build;
    TMORVATExprOperator Op;
  };
  const TCase cases[] = {
      {"CAST(Int AS BOOLEAN)", [] { return Cast(Col("Int"), dtBoolean, sbNone); }, eoCAST},
      {"IF(Bool, Bool, FALSE)",
       [] {
         return Func(eoIF, "IF", {Col("Bool"), Col("Bool"), BoolConst(false)});
       },
       eoIF},
      {"TEXTSEARCH('a' IN Memo)",
       [] {
         return Func(eoTEXTSEARCH, "TEXTSEARCH", {StrConst("a"), Col("Memo")});
       },
       eoTEXTSEARCH},
      {"NULLIF(Bool, TRUE)",
       [] {
         return Func(eoNULLIF, "NULLIF", {Col("Bool"), BoolConst(true)});
       },
       eoNULLIF},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Tree t(At(c.Build(), 1, 1));
    const std::int32_t arguments = t->ArgumentCount();
    ASSERT_EQ(VerifyStrict(t).Code, 0);  // typed, not rewritten
    EXPECT_EQ(t->TokenOperator(), c.Op);

    Tree r(At(c.Build(), 1, 1));
    FVerifier.VerifyExpression(r.Get(), true, true, false);
    ASSERT_EQ(r->TokenOperator(), eoEQ);
    TMORVATExprToken* function = r->LeftExpToken();
    EXPECT_EQ(function->TokenOperator(), c.Op);
    EXPECT_EQ(function->Line(), 1);
    EXPECT_EQ(function->Column(), 1);
    EXPECT_GE(function->ArgumentCount(), arguments);
    for (std::int32_t i = 0; i < function->ArgumentCount(); ++i) {
      const TMORVATExprToken* argument = function->GetArgumentExpToken(i);
      if (argument != nullptr) {
        EXPECT_EQ(argument->UpperExpToken(), function);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Parameters

TEST_F(ExprVerifierTest, ParametersTakeTheTypeOfWhatTheyMeet) {
  UseStatementSettings();
  {  // Qty + ? gives the parameter the type of Qty.
    Tree t(Binary(eoADD, "+", Col("Money"), Param()));
    FVerifier.VerifyExpression(t.Get(), false, false, true);
    TMORVATExprToken* param = t->RightExpToken();
    ExpectType(param, dtFloat, sbMoney, 0, 0);
    EXPECT_TRUE(param->IsNull());
    ExpectType(t.Get(), dtFloat, sbMoney, 8, 0);
  }
  {  // Left of a comparison, in a list, in LIKE, in result arguments.
    Tree t(Binary(eoAND, "AND", Binary(eoEQ, "=", Param(), Col("Str")),
                  Binary(eoOR, "OR", Ext(eoIN, "IN", {Col("Date"), Param(), Param()}),
                         Ext(eoLIKE, "LIKE", {Param(), StrConst("a%")}))));
    FVerifier.VerifyExpression(t.Get(), false, false, true);
    ExpectType(t->LeftExpToken()->LeftExpToken(), dtString, sbNone, 1, 0);
    TMORVATExprToken* in = t->RightExpToken()->LeftExpToken();
    ExpectType(in->GetArgumentExpToken(1), dtDate, sbNone, 0, 0);
    ExpectType(in->GetArgumentExpToken(2), dtDate, sbNone, 0, 0);
    TMORVATExprToken* like = t->RightExpToken()->RightExpToken();
    ExpectType(like->GetArgumentExpToken(0), dtString, sbNone, 1, 0);
  }
  {
    Tree t(Func(eoCOALESCE, "COALESCE", {Param(), Col("Large")}));
    FVerifier.VerifyExpression(t.Get(), false, false, true);
    ExpectType(t->GetArgumentExpToken(0), dtLargeInt, sbNone, 0, 0);
    ExpectType(t.Get(), dtLargeInt, sbNone, 8, 0);
  }
  {  // Without the set-up an untyped parameter fails the strict checks.
    Tree t(Binary(eoADD, "+", Col("Int"), Param()));
    EXPECT_EQ(VerifyStrict(t).Code, ErrSQLParse);
  }
}

TEST_F(ExprVerifierTest, FunctionArgumentsTypeParametersWhateverTheSetUp) {
  struct TCase {
    TMORVATExprOperator Op;
    std::int32_t Index;
    TMORVATDataType DataType;
    std::int32_t DataSize;
  };
  const TCase cases[] = {{eoUPPER, 0, dtString, 512},       {eoLEFT, 1, dtInteger, 4},
                         {eoEXTRACTDAY, 0, dtTimestamp, 8}, {eoMSECSDAYS, 0, dtLargeInt, 8},
                         {eoSQRT, 0, dtFloat, 8},           {eoRAND, 0, dtInteger, 4}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Op));
    Tree t(Func(c.Op, "F", {}));
    t->SetArgumentExpToken(0, c.Index == 0 ? Param() : Col("Str"));
    if (c.Index == 1) t->SetArgumentExpToken(1, Param());
    ASSERT_EQ(VerifyStrict(t).Code, 0);
    ExpectType(t->GetArgumentExpToken(c.Index), c.DataType, sbNone, c.DataSize, 0);
  }
}

TEST_F(ExprVerifierTest, TwoParametersCannotBeTyped) {
  UseStatementSettings();
  const std::function<TMORVATExprToken*()> builds[] = {
      [] { return Binary(eoEQ, "=", At(Param(), 2, 8), At(Param(), 2, 12)); },
      [] {
        return Ext(eoLIKE, "LIKE", {At(Param(), 2, 8), Param()});
      },
      [] {
        return Func(eoMOD, "MOD", {At(Param(), 2, 8), Param()});
      },
  };
  for (const auto& build : builds) {
    Tree t(build());
    const TRaised raised =
        Raised([&] { FVerifier.VerifyExpression(t.Get(), false, true, /*SetupParameters=*/true); });
    EXPECT_EQ(raised.Code, ErrSQLParse);
    EXPECT_EQ(raised.Message, "Cannot infer parameter type in SQL statement");
    EXPECT_EQ(raised.Line, 2);
    EXPECT_EQ(raised.Column, 8);
  }
  // Not while parameters are not being set up (a filter has none).
  Tree t(Binary(eoEQ, "=", Param(), Param()));
  EXPECT_EQ(Raised([&] { FVerifier.VerifyExpression(t.Get(), true, true, false); }).Code, 0);
}

// ---------------------------------------------------------------------------
// Unknown types, custom functions, sub-selects and extra tables

TEST_F(ExprVerifierTest, UnknownTypesPassOnlyWhenAllowed) {
  Tree t(Binary(eoEQ, "=", Col("Int"), Null()));
  EXPECT_EQ(Raised([&] { FVerifier.VerifyExpression(t.Get(), true, true, false); }).Code, 0);
  Tree strict(Binary(eoEQ, "=", Col("Int"), At(Null(), 1, 7)));
  const TRaised raised = VerifyStrict(strict);
  EXPECT_EQ(raised.Code, ErrFilterError);
  EXPECT_EQ(raised.Column, 7);
}

TEST_F(ExprVerifierTest, CustomFunctionArgumentsMeetTheirDeclaredTypes) {
  Engine().OnGetCustomFunctions =
      [](std::vector<std::unique_ptr<TMORVATFunctionDefinition>>& Defs) {
        auto definition = std::make_unique<TMORVATFunctionDefinition>();
        definition->SetName("Discount");
        definition->ResultType = dtBoolean;
        definition->ParamCount = 2;
        definition->ParamDefinitions[0] = dtInteger;
        definition->ParamDefinitions[2] = dtString;
        Defs.push_back(std::move(definition));
      };
  Engine().Reset();
  Engine().Initialize("morvat.lck");

  const auto call = [](TMORVATExprToken* First, TMORVATExprToken* Second) {
    TMORVATExprToken* node = Func(eoCUSTOMFUNC, "DISCOUNT", {First, Second});
    node->SetDataType(dtBoolean);
    node->SetDataSize(2);
    return node;
  };
  {
    Tree t(call(Col("Small"), Col("Fixed")));
    ASSERT_EQ(VerifyStrict(t).Code, 0);
    ExpectType(t.Get(), dtBoolean, sbNone, 2, 0);
  }
  {  // The declared type names what is accepted; the argument is shown.
    Tree t(call(At(StrConst("abc"), 1, 10), Col("Str")));
    const TRaised raised = VerifyStrict(t);
    EXPECT_EQ(
        raised.Message,
        "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, "
        "or BCD expression but instead found 'abc' in filter expression");
    EXPECT_EQ(raised.Column, 10);
  }
  {
    Tree t(call(IntConst(1), At(IntConst(5), 1, 13)));
    const TRaised raised = VerifyStrict(t);
    EXPECT_EQ(
        raised.Message,
        "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 "
        "in filter expression");
    EXPECT_EQ(raised.Column, 13);
  }
  {  // A boolean function as the whole filter is compared with TRUE.
    Tree t(call(IntConst(1), StrConst("x")));
    FVerifier.VerifyExpression(t.Get(), true, true, false);
    EXPECT_EQ(t->TokenOperator(), eoEQ);
    EXPECT_EQ(t->LeftExpToken()->TokenOperator(), eoCUSTOMFUNC);
  }
  {  // Missing arguments are refused, not read.
    Tree t(At(call(IntConst(1), nullptr), 1, 1));
    EXPECT_EQ(VerifyStrict(t).Message,
              "Expected expression but instead found DISCOUNT in filter expression");
  }
  {  // A function no longer declared is not checked.
    Tree t(Func(eoCUSTOMFUNC, "GONE", {StrConst("x")}));
    EXPECT_EQ(VerifyStrict(t).Code, 0);
  }
}

TEST_F(ExprVerifierTest, SubSelectNodesAreResolvedByTheColumnCallback) {
  TMORVATExprToken* seen = nullptr;
  FVerifier.SetOnVerifyField([&](TMORVATExprToken& Token) {
    if (Token.TokenLiteral() != "SELECT Id FROM Customers") return ResolveColumn(Token);
    seen = &Token;
    Token.SetDataType(dtInteger);
    Token.SetDataSize(4);
    return true;
  });
  TMORVATExprToken* subSelect = mtest::Node(etFIELD, eoNOTDEFINED, "SELECT Id FROM Customers");
  Tree t(Ext(eoNOTSUBIN, "NOT IN", {Col("Large"), subSelect}));
  ASSERT_EQ(VerifyStrict(t).Code, 0);
  EXPECT_EQ(seen, subSelect);
  EXPECT_EQ(subSelect->UpperExpToken(), t.Get());
  ExpectType(t.Get(), dtBoolean, sbNone, 2, 0);

  // A sub-select whose column does not compare.
  Tree bad(Ext(eoSUBIN, "IN",
               {Col("Str"), mtest::Node(etFIELD, eoNOTDEFINED, "SELECT Id FROM Customers")}));
  EXPECT_EQ(VerifyStrict(bad).Code, ErrFilterError);
}

// A query that records the extra tables asked of it.
class TFakeQuery : public TMORVATQueryServices {
 public:
  void AddSubQuery(std::unique_ptr<TMORVATQueryServices>) override {}
  void ParseQuery(TMORVATQueryServices*) override {}
  void SetWantLiveResult(bool) override {}
  void SetSubSelectType(TMORVATSubSelectType) override {}
  std::string StatementText() const override { return {}; }
  TMORVATBaseObject* AddExtraTable(std::string_view TableName) override {
    FNames.emplace_back(TableName);
    FTables.push_back(std::make_unique<TMORVATBaseObject>());
    return FTables.back().get();
  }
  void BuildSubSelectFilter(TMORVATExprToken&) override {}
  std::int32_t ResultRecordCount() override { return 0; }
  std::vector<std::string> FNames;
  std::vector<std::unique_ptr<TMORVATBaseObject>> FTables;
};

TEST_F(ExprVerifierTest, LastAutoIncAndIdentCurrentAddTheirTableToTheQuery) {
  TFakeQuery query;
  FVerifier.SetOnVerifyField([this](TMORVATExprToken& Token) { return ResolveColumn(Token); },
                             &query);
  UseStatementSettings();
  Tree t(Binary(eoADD, "+", Func(eoLASTAUTOINC, "LASTAUTOINC", {StrConst("Orders.dat")}),
                Func(eoIDENTCURRENT, "IDENT_CURRENT", {StrConst("Customers")})));
  FVerifier.VerifyExpression(t.Get(), false, false, true);
  ASSERT_EQ(query.FNames, (std::vector<std::string>{"Orders.dat", "Customers"}));
  EXPECT_EQ(t->LeftExpToken()->DataSource(), query.FTables[0].get());
  EXPECT_EQ(t->RightExpToken()->DataSource(), query.FTables[1].get());

  // Verified again, the nodes keep their tables.
  FVerifier.VerifyExpression(t.Get(), false, false, true);
  EXPECT_EQ(query.FNames.size(), 2u);

  // Behind a callback of anything but a query, no table is made.
  TMORVATBaseObject cursor;
  FVerifier.SetOnVerifyField([this](TMORVATExprToken& Token) { return ResolveColumn(Token); },
                             &cursor);
  Tree filter(Func(eoLASTAUTOINC, "LASTAUTOINC", {StrConst("Orders")}));
  FVerifier.VerifyExpression(filter.Get(), false, false, false);
  EXPECT_EQ(filter->DataSource(), nullptr);
}

TEST_F(ExprVerifierTest, NullIfGetsOneWorkNode) {
  Tree t(Func(eoNULLIF, "NULLIF", {Col("Int"), IntConst(0)}));
  ASSERT_EQ(VerifyStrict(t).Code, 0);
  ASSERT_EQ(t->ArgumentCount(), 3);
  TMORVATExprToken* work = t->GetArgumentExpToken(2);
  ExpectType(work, dtBoolean, sbNone, 2, 0);
  ASSERT_EQ(VerifyStrict(t).Code, 0);
  EXPECT_EQ(t->ArgumentCount(), 3);
  EXPECT_EQ(t->GetArgumentExpToken(2), work);
}

// ---------------------------------------------------------------------------
// Depth

TEST_F(ExprVerifierTest, TreesDeeperThanTheBoundAreRefused) {
  const auto chain = [](std::int32_t Depth) {
    TMORVATExprToken* node = At(Col("Bool"), 1, 1);
    for (std::int32_t i = 1; i < Depth; ++i)
      node = At(Unary(eoNOT, "NOT", node), 1, 1);
    return node;
  };
  Tree deepest(chain(MaxExprTreeDepth));
  EXPECT_EQ(VerifyStrict(deepest).Code, 0);
  Tree tooDeep(chain(MaxExprTreeDepth + 1));
  const TRaised raised = VerifyStrict(tooDeep);
  EXPECT_EQ(raised.Code, ErrFilterError);
  EXPECT_EQ(raised.Message, "Expression nesting must not exceed 1024 levels in filter expression");
}

}  // namespace
}  // namespace morvat
