/*
 * Keeps one test record as a list of typed nodes, one per column, and takes an expression from
 * text to result over it. Parse runs the parser and then the verifier, which types column nodes
 * through ResolveColumn; Evaluate walks the tree and fetches column values through ReadColumn;
 * Render turns the root's value into text. The two callbacks are tied by the field number, which
 * is the column's position in the list plus one, so columns must be defined before an expression
 * that names them is parsed.
 */
#pragma once

// A fixture for the evaluator's tests: expressions are written as text,
// parsed and checked as SQL expressions over the columns of one test record,
// evaluated, and their results read back as text:
//
//   SetInt("I", 7);
//   EXPECT_EQ(Eval("I MOD -2"), "1");
//
// Results read as NULL, 'text', TRUE or FALSE, numbers (floats in their
// shortest exact form, BCD values with the places they carry), dates, times
// and timestamps in the engine's literal forms, bytes in hexadecimal.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/base/literals.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/expr_verifier.h"
#include "engine/storage/test_engine.h"

namespace mtest {

// An expression and the result it gives.
struct TExprCase {
  std::string_view Text;
  std::string_view Result;
};

class EvaluatorTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    using namespace morvat;
    // The columns and their default values; tests change them. A column
    // without a value is NULL.
    struct TColumn {
      std::string_view Name;
      TMORVATDataType DataType;
      std::int32_t DataSize;
      std::uint8_t Scale = 0;
      TMORVATSubType SubType = sbNone;
    };
    // DefineColumn leaves a column NULL, so those not set below stay NULL: NI, NI2, NS, ND and NB.
    // A text column's size includes the terminating zero, so S holds up to 20 characters.
    static const TColumn columns[] = {
        {"I", dtInteger, 4},     {"I2", dtInteger, 4},    {"IMIN", dtInteger, 4},
        {"IMAX", dtInteger, 4},  {"NI", dtInteger, 4},    {"NI2", dtInteger, 4},
        {"SI", dtSmallInt, 2},   {"W", dtWord, 2},        {"L", dtLargeInt, 8},
        {"LMIN", dtLargeInt, 8}, {"LMAX", dtLargeInt, 8}, {"F", dtFloat, 8},
        {"FMAX", dtFloat, 8},    {"FNAN", dtFloat, 8},    {"B10", dtBCD, 34, 2},
        {"B3", dtBCD, 34, 2},    {"B0", dtBCD, 34, 2},    {"S", dtString, 21},
        {"S2", dtString, 21},    {"NS", dtString, 21},    {"M", dtBlob, 10, 0, sbMemo},
        {"D", dtDate, 4},        {"ND", dtDate, 4},       {"D2", dtDate, 4},
        {"T", dtTime, 4},        {"T2", dtTime, 4},       {"TS", dtTimestamp, 8},
        {"TS2", dtTimestamp, 8}, {"BO", dtBoolean, 2},    {"NB", dtBoolean, 2},
        {"BY", dtBytes, 4},      {"BY2", dtBytes, 4},
    };
    for (const TColumn& column : columns)
      DefineColumn(column.Name, column.DataType, column.DataSize, column.Scale, column.SubType);
    SetInt("I", 5);
    SetInt("I2", 7);
    SetInt("IMIN", std::numeric_limits<std::int32_t>::min());
    SetInt("IMAX", std::numeric_limits<std::int32_t>::max());
    SetWhole("SI", -32768);
    SetWhole("W", 65535);
    SetWhole("L", 10);
    SetWhole("LMIN", std::numeric_limits<std::int64_t>::min());
    SetWhole("LMAX", std::numeric_limits<std::int64_t>::max());
    SetFloat("F", 2.5);
    SetFloat("FMAX", std::numeric_limits<double>::max());
    SetFloat("FNAN", std::numeric_limits<double>::quiet_NaN());
    // Currency values are the number x 10000: 100000 is 10 and 30000 is 3.
    SetBcd("B10", 100000);
    SetBcd("B3", 30000);
    SetBcd("B0", 0);
    SetText("S", "abc");
    SetText("S2", "abd");
    // Nine characters and the terminator fill the 10 bytes of M exactly.
    SetText("M", "memo text");
    SetDate("D", "2024-01-15");
    SetDate("D2", "2024-01-10");
    SetTime("T", "12:00");
    SetTime("T2", "11:59:59");
    SetTimestamp("TS", "2024-01-15 12:00");
    SetTimestamp("TS2", "2024-01-15 00:00");
    SetWhole("BO", 1);
    SetBytes("BY", {1, 2, 3, 4});
    SetBytes("BY2", {1, 2, 3, 4});
  }

  // ---- The record

  void DefineColumn(std::string_view Name, morvat::TMORVATDataType DataType, std::int32_t DataSize,
                    std::uint8_t Scale = 0, morvat::TMORVATSubType SubType = morvat::sbNone) {
    auto value = std::make_unique<morvat::TMORVATExprToken>();
    value->SetDataType(DataType);
    value->SetSubType(SubType);
    value->SetDataSize(DataSize);
    value->SetDataDecimals(Scale);
    value->SetFieldName(Name);
    FColumns.push_back(std::move(value));
    // SetNull finds the column by its name, so the name must be set and the node be in the list by
    // now.
    SetNull(Name);
  }

  // Finds a column by name without regard to case. An unknown name fails the test but still
  // returns the first column, so that callers have a valid reference; at least one column must
  // exist.
  morvat::TMORVATExprToken& Column(std::string_view Name) {
    for (auto& column : FColumns)
      if (morvat::AnsiUpperCase(column->FieldName()) == morvat::AnsiUpperCase(std::string(Name)))
        return *column;
    ADD_FAILURE() << "no column " << Name;
    return *FColumns.front();
  }

  // A blank field: zero bytes (the empty text for a string).
  void SetNull(std::string_view Name) {
    morvat::TMORVATExprToken& column = Column(Name);
    // An empty text is one byte, the terminator. SetText sets the size again when the column gets
    // a value.
    if (column.DataType() == morvat::dtString || column.DataType() == morvat::dtBlob)
      column.SetDataSize(1);
    std::memset(column.Value(), 0, static_cast<std::size_t>(column.ValueBufferSize()));
    column.SetIsNull(true);
  }
  // Marks the column as not NULL and returns its buffer for the caller to fill; the setters below
  // go through it, so setting a value also ends a NULL.
  std::uint8_t* Set(std::string_view Name) {
    morvat::TMORVATExprToken& column = Column(Name);
    column.SetIsNull(false);
    return column.Value();
  }
  void SetInt(std::string_view Name, std::int32_t Value) {
    morvat::StoreLE<std::int32_t>(Set(Name), Value);
  }
  // A smallint, word, boolean or largeint by the column's width.
  void SetWhole(std::string_view Name, std::int64_t Value) {
    std::uint8_t* value = Set(Name);
    // A column of 8 bytes takes the full value; otherwise the low 16 bits are stored, so -32768
    // becomes the bit pattern 0x8000. Four-byte integers go through SetInt.
    if (Column(Name).DataSize() == 8)
      morvat::StoreLE<std::int64_t>(value, Value);
    else
      morvat::StoreLE<std::uint16_t>(value, static_cast<std::uint16_t>(Value));
  }
  void SetFloat(std::string_view Name, double Value) { morvat::StoreLE<double>(Set(Name), Value); }
  void SetBcd(std::string_view Name, std::int64_t Currency) {
    // Currency is the number x 10000, whatever the column's scale: 25000 stands for 2.5.
    morvat::CurrencyToBcd(Column(Name).DataDecimals(), Set(Name), Currency);
  }
  void SetText(std::string_view Name, std::string_view Text) {
    // The text and its terminator must fit the buffer the column already has, since the bytes are
    // written before the size is changed.
    std::uint8_t* value = Set(Name);
    std::memcpy(value, Text.data(), Text.size());
    value[Text.size()] = 0;
    Column(Name).SetDataSize(static_cast<std::int32_t>(Text.size()) + 1);
  }
  void SetDate(std::string_view Name, std::string_view Text) {
    morvat::StoreLE<std::int32_t>(Set(Name), morvat::EngineStrToDate(Text));
  }
  void SetTime(std::string_view Name, std::string_view Text) {
    morvat::StoreLE<std::int32_t>(Set(Name), morvat::EngineStrToTime(Text));
  }
  void SetTimestamp(std::string_view Name, std::string_view Text) {
    morvat::StoreLE<double>(Set(Name), morvat::EngineStrToDateTime(Text));
  }
  void SetBytes(std::string_view Name, std::vector<std::uint8_t> Bytes) {
    // The column's size is not changed, so Bytes should have as many bytes as the column: 4 for BY
    // and BY2.
    std::memcpy(Set(Name), Bytes.data(), Bytes.size());
  }

  // The column callback: the record's value of the node's column. Counts the
  // reads of each column.
  void ReadColumn(const void*, morvat::TMORVATExprToken& Token) {
    if (CountReads) ++Reads[morvat::AnsiUpperCase(Token.FieldName())];
    // Field numbers start at 1. The at() throws for a number outside the list, such as that of a
    // node that was not resolved.
    const morvat::TMORVATExprToken& column = *FColumns.at(Token.FieldNumber() - 1);
    // The column's present size is passed on, not its declared one: S holding \"abc\" is read as 4
    // bytes, not 21.
    Token.SetDataSize(column.DataSize());
    std::memcpy(Token.Value(), column.Value(), static_cast<std::size_t>(column.DataSize()));
    Token.SetIsNull(column.IsNull());
  }
  morvat::TMORVATEvaluateFieldEvent Reader() {
    return
        [this](const void* Record, morvat::TMORVATExprToken& Token) { ReadColumn(Record, Token); };
  }

  // The checker's callback: types a column node and gives it ColumnSource as
  // its data source.
  bool ResolveColumn(morvat::TMORVATExprToken& Token) {
    for (std::size_t i = 0; i < FColumns.size(); ++i) {
      const morvat::TMORVATExprToken& column = *FColumns[i];
      if (morvat::AnsiUpperCase(column.FieldName()) != morvat::AnsiUpperCase(Token.FieldName()))
        continue;
      Token.SetDataType(column.DataType());
      Token.SetSubType(column.SubType());
      Token.SetDataSize(column.DataSize());
      Token.SetDataDecimals(column.DataDecimals());
      // Position plus one, which ReadColumn turns back into the position. Inserting or reordering
      // columns after a parse would make the tree read other columns.
      Token.SetFieldNumber(static_cast<std::uint16_t>(i + 1));
      Token.SetDataSource(ColumnSource);
      return true;
    }
    return false;
  }

  // ---- Expressions

  // The text parsed as an SQL expression (with predicates and aggregates) and
  // checked; TransformBooleans as a filter's check does.
  morvat::TMORVATExprToken* Parse(std::string_view Text, bool TransformBooleans = false) {
    using namespace morvat;
    TMORVATExprParser parser(nullptr);
    parser.SetErrorCode(ErrSQLParse);
    parser.SetErrorContext("SQL statement");
    parser.SetExpression(Text);
    parser.NextToken();
    // The Tree holds the nodes while the verifier runs, so an exception from it does not leak
    // them.
    Tree tree(parser.ParseCompleteExpression({pmAllowExtPredicates, pmAllowAggregates}));
    TMORVATExprVerifier verifier;
    verifier.SetErrorCode(ErrSQLParse);
    verifier.SetErrorContext("SQL statement");
    verifier.SetOnVerifyField([this](TMORVATExprToken& Token) { return ResolveColumn(Token); });
    verifier.VerifyExpression(tree.Get(), TransformBooleans, /*AllowUnknownTypes=*/true,
                              /*SetupParameters=*/false);
    TMORVATExprToken* result = tree.Get();
    // Takes the nodes out of the Tree, whose destructor would otherwise free them; the caller now
    // owns the result.
    tree.Ref() = nullptr;
    return result;
  }

  // Evaluates the tree over the record with locale 0.
  void Evaluate(morvat::TMORVATExprToken* Root, std::uint32_t LocaleID = 0) {
    // The record pointer is null because ReadColumn ignores it and reads the fixture's own
    // columns.
    morvat::EvaluateExprTree(Root, nullptr, LocaleID, Reader());
  }

  // The text's value, as Render writes it.
  std::string Eval(std::string_view Text) {
    // Parses anew on each call, so no value from an earlier evaluation remains in the nodes.
    Tree tree(Parse(Text));
    Evaluate(tree.Get());
    return Render(*tree.Get());
  }

  // A wrong result is reported with its expression and the remaining cases still run.
  void ExpectCases(std::initializer_list<TExprCase> Cases) {
    for (const TExprCase& c : Cases)
      EXPECT_EQ(Eval(c.Text), c.Result) << c.Text;
  }

  static std::string Render(const morvat::TMORVATExprToken& Token) {
    using namespace morvat;
    // The flag comes first: a NULL node still has a buffer, which would otherwise be shown as 0 or
    // an empty text.
    if (Token.IsNull()) return "NULL";
    const std::uint8_t* value = Token.Value();
    switch (Token.DataType()) {
      case dtString:
      case dtBlob:
        // Reads up to the first zero byte and not by DataSize, so it relies on the value being
        // terminated.
        return "'" + std::string(reinterpret_cast<const char*>(value)) + "'";
      case dtBoolean:
        return LoadLE<std::uint16_t>(value) != 0 ? "TRUE" : "FALSE";
      case dtSmallInt:
        return std::to_string(LoadLE<std::int16_t>(value));
      case dtWord:
        return std::to_string(LoadLE<std::uint16_t>(value));
      case dtInteger:
        return std::to_string(LoadLE<std::int32_t>(value));
      case dtLargeInt:
        return std::to_string(LoadLE<std::int64_t>(value));
      case dtFloat: {
        // The largest double has 309 digits in fixed form, so 400 characters hold it and its sign.
        char text[400];
        const auto end =
            std::to_chars(text, text + sizeof text, LoadLE<double>(value), std::chars_format::fixed)
                .ptr;
        return std::string(text, end);
      }
      case dtBCD: {
        const std::int64_t currency = BcdToCurrency(value);
        // The number of places is in the low six bits of the value's second byte.
        const int places = value[1] & 0x3F;
        // Negated as unsigned, since the most negative 64-bit value has no positive counterpart.
        const std::uint64_t magnitude = currency < 0 ? 0 - static_cast<std::uint64_t>(currency)
                                                     : static_cast<std::uint64_t>(currency);
        std::string text = (currency < 0 ? "-" : "") + std::to_string(magnitude / 10000);
        if (places > 0) {
          std::string fraction = std::to_string(magnitude % 10000);
          // Leading zeros are lost by to_string and put back here: currency 20500 with two places
          // has the remainder 500, padded to 0500, and reads 2.05. The digits after the places
          // shown are cut, not rounded.
          fraction.insert(0, 4 - fraction.size(), '0');
          text += "." + fraction.substr(0, static_cast<std::size_t>(places));
        }
        return text;
      }
      case dtDate:
        return DateToEngineStr(LoadLE<std::int32_t>(value));
      case dtTime:
        return TimeToEngineStr(true, LoadLE<std::int32_t>(value));
      case dtTimestamp:
        return DateTimeToEngineStr(true, LoadLE<double>(value));
      case dtBytes:
      case dtVarBytes: {
        std::string text;
        static const char digits[] = "0123456789ABCDEF";
        // Two digits a byte, the high half first: the bytes 1, 2, 3, 4 read 01020304.
        for (std::int32_t i = 0; i < Token.DataSize(); ++i) {
          text += digits[value[i] >> 4];
          text += digits[value[i] & 15];
        }
        return text;
      }
      default:
        return "?";
    }
  }

  // The data source that the checker's callback gives every column.
  morvat::TMORVATBaseObject* ColumnSource = nullptr;
  // When false, ReadColumn leaves Reads as it is.
  bool CountReads = true;
  // Keyed by the column name in upper case.
  std::map<std::string, int> Reads;

 private:
  // The order is part of the contract between ResolveColumn and ReadColumn: position i is field
  // number i + 1.
  std::vector<std::unique_ptr<morvat::TMORVATExprToken>> FColumns;
};

}  // namespace mtest
