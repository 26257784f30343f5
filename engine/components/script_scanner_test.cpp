// The SQL script scanner: statements cut out of scripts, markers turned into
// "?", the parameters they make, and the script positions it keeps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/components_test_fixture.h"
#include "engine/components/params.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/params.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {
namespace {

using namespace dataset;
using namespace mtest;

struct TPosition {
  std::int32_t Position = 1;
  std::int32_t Line = 1;
  std::int32_t Column = 1;
};

struct TExpectedParam {
  std::u16string Name;
  TFieldType DataType;
};

struct TScan {
  std::u16string Statement;
  TPosition Next;
  std::vector<TExpectedParam> Params;
};

// Scans one statement from Start with CreateParams.
TScan Scan(TMORVATParams& Params, std::u16string_view Script, TPosition Start = {}) {
  TScan scan;
  std::int32_t lastLine = 0;
  std::int32_t lastColumn = 0;
  scan.Next = Start;
  Params.ScanStatement(Script, scan.Next.Position, scan.Statement, /*CreateParams=*/true,
                       lastColumn, lastLine, scan.Next.Column, scan.Next.Line);
  EXPECT_EQ(lastLine, Start.Line);
  EXPECT_EQ(lastColumn, Start.Column);
  for (int i = 0; i < Params.Count(); ++i)
    scan.Params.push_back({Params.Item(i)->Name(), Params.Item(i)->DataType()});
  return scan;
}

TEST(ScriptScannerTest, StatementsMarkersAndPositions) {
  struct TCase {
    std::u16string Script;
    TPosition Start;
    std::u16string Statement;
    TPosition Next;
    std::vector<TExpectedParam> Params;
  };
  const TCase cases[] = {
      {u"SELECT * FROM t WHERE a = :a AND b = :b",
       {},
       u"SELECT * FROM t WHERE a = ? AND b = ?",
       {40, 1, 40},
       {{u"a", ftUnknown}, {u"b", ftUnknown}}},
      // Type names after two colons, in any case; unknown ones give no type.
      {u"x = :n::INTEGER", {}, u"x = ?", {16, 1, 16}, {{u"n", ftInteger}}},
      {u"x = :n::int", {}, u"x = ?", {12, 1, 12}, {{u"n", ftInteger}}},
      {u"x = :n::Memo", {}, u"x = ?", {13, 1, 13}, {{u"n", ftMemo}}},
      {u"x = :n::foo", {}, u"x = ?", {12, 1, 12}, {{u"n", ftUnknown}}},
      // A single colon after a name is left to the next step.
      {u":a:b", {}, u"??", {5, 1, 5}, {{u"a", ftUnknown}, {u"b", ftUnknown}}},
      // Quoted and bracketed names may hold blanks; "" is one quote.
      {u"x = :\"my name\"", {}, u"x = ?", {15, 1, 15}, {{u"my name", ftUnknown}}},
      {u"x = :\"a\"\"b\"::DATE", {}, u"x = ?", {18, 1, 18}, {{u"a\"b", ftDate}}},
      {u"x = :[my name] + 1", {}, u"x = ? + 1", {19, 1, 19}, {{u"my name", ftUnknown}}},
      // A colon that starts no name still stands for its "?".
      {u"a = : AND b = :b",
       {},
       u"a = ? AND b = ?",
       {17, 1, 17},
       {{u"Param_0", ftUnknown}, {u"b", ftUnknown}}},
      // Markers inside quotes, brackets and comments are text.
      {u"'x :a' \":b\" [:c] :d", {}, u"'x :a' \":b\" [:c] ?", {20, 1, 20}, {{u"d", ftUnknown}}},
      {u"'it''s :a' :b", {}, u"'it''s :a' ?", {14, 1, 14}, {{u"b", ftUnknown}}},
      {u"-- :a\n:b", {}, u"-- :a\n?", {9, 2, 3}, {{u"b", ftUnknown}}},
      // A block comment goes to the engine whole, its line breaks counted.
      {u"/* :a\r\n; */ :b", {}, u"/* :a\r\n; */ ?", {15, 2, 8}, {{u"b", ftUnknown}}},
      // Comments, markers and separators right after other characters.
      {u"ab--c;\n:d", {}, u"ab--c;\n?", {10, 2, 3}, {{u"d", ftUnknown}}},
      {u"a-b/c*2/*;*/:d;e", {}, u"a-b/c*2/*;*/?", {16, 1, 16}, {{u"d", ftUnknown}}},
      // ";" ends the statement; the gaps after it belong to it.
      {u"a; b", {}, u"a ", {4, 1, 4}, {}},
      {u"a; -- c\nb", {}, u"a -- c\n", {9, 2, 1}, {}},
      {u"a ; /* c */ b", {}, u"a  /* c */ ", {13, 1, 13}, {}},
      {u"a;;b", {}, u"a", {3, 1, 3}, {}},
      {u"a;;b", {3, 1, 3}, u"", {4, 1, 4}, {}},
      {u"a;   \r\n", {}, u"a   \r\n", {8, 2, 1}, {}},
      // ";" inside quotes, brackets and comments does not end it.
      {u"'a;b' [c;d] /*;*/ e", {}, u"'a;b' [c;d] /*;*/ e", {20, 1, 20}, {}},
      // A statement of 10 characters with its ";" from column 5 of line 3.
      {u"\n\n    SELECT 12;", {7, 3, 5}, u"SELECT 12", {17, 3, 15}, {}},
      // CR LF is one line break, a lone CR one, a lone LF one.
      {u"a\r\nb\rc\nd;e", {}, u"a\r\nb\rc\nd", {10, 4, 3}, {}},
      // Unterminated quotes, brackets and comments run to the end.
      {u"SELECT 'a; :x", {}, u"SELECT 'a; :x", {14, 1, 14}, {}},
      {u"SELECT [a; :x", {}, u"SELECT [a; :x", {14, 1, 14}, {}},
      {u"SELECT 1 /* a;\n :x", {}, u"SELECT 1 /* a;\n :x", {19, 2, 4}, {}},
      {u"x = :\"a; b", {}, u"x = ?", {11, 1, 11}, {{u"a; b", ftUnknown}}},
      // Characters are judged by their Windows-1252 byte: U+010A (low byte
      // a line feed) is text, the euro sign (0x80) a name character, and
      // U+0101, which the code page lacks, ends a name.
      {u"a\u010A;b", {}, u"a\u010A", {4, 1, 4}, {}},
      {u":\u20ACx\u0101", {}, u"?\u0101", {5, 1, 5}, {{u"\u20ACx", ftUnknown}}},
      {u":\u00E6\u00F8\u00E5 = 1", {}, u"? = 1", {9, 1, 9}, {{u"\u00E6\u00F8\u00E5", ftUnknown}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.Script));
    TMORVATParams params;
    params.CreateParam(ftInteger, u"old");
    const TScan scan = Scan(params, c.Script, c.Start);
    EXPECT_EQ(rtl::WideToAnsi(scan.Statement), rtl::WideToAnsi(c.Statement));
    EXPECT_EQ(scan.Next.Position, c.Next.Position);
    EXPECT_EQ(scan.Next.Line, c.Next.Line);
    EXPECT_EQ(scan.Next.Column, c.Next.Column);
    ASSERT_EQ(scan.Params.size(), c.Params.size());
    for (std::size_t i = 0; i < c.Params.size(); ++i) {
      EXPECT_EQ(scan.Params[i].Name, c.Params[i].Name) << i;
      EXPECT_EQ(scan.Params[i].DataType, c.Params[i].DataType) << i;
    }
  }
}

TEST(ScriptScannerTest, AScriptScansStatementByStatement) {
  const std::u16string script = u"SELECT :a FROM t;\r\n  -- next\r\nUPDATE t SET x = :b;\nSELECT 1";
  TMORVATParams params;
  TScan first = Scan(params, script);
  EXPECT_EQ(first.Statement, u"SELECT ? FROM t\r\n  -- next\r\n");
  EXPECT_EQ(first.Next.Line, 3);
  EXPECT_EQ(first.Next.Column, 1);
  TScan second = Scan(params, script, first.Next);
  EXPECT_EQ(second.Statement, u"UPDATE t SET x = ?\n");
  ASSERT_EQ(second.Params.size(), 1u);
  EXPECT_EQ(second.Params[0].Name, u"b");
  TScan third = Scan(params, script, second.Next);
  EXPECT_EQ(third.Statement, u"SELECT 1");
  EXPECT_EQ(third.Next.Position, static_cast<std::int32_t>(script.size()) + 1);
  EXPECT_TRUE(third.Params.empty());

  // Without CreateParams the collection stays as it is.
  std::int32_t position = 1, line = 1, column = 1, lastLine = 0, lastColumn = 0;
  std::u16string statement;
  params.CreateParam(ftString, u"keep");
  params.ScanStatement(script, position, statement, /*CreateParams=*/false, lastColumn, lastLine,
                       column, line);
  EXPECT_EQ(statement, first.Statement);
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Item(0)->Name(), u"keep");
}

// A statement of more markers than a statement takes ends its text and its
// parameters at the first marker too many (where the engine refuses it);
// the rest of it is still read for where the next statement begins: its
// quotes, brackets and comments hide their ";" and their line breaks count,
// wherever they stand among the characters read eight at a time.
TEST(ScriptScannerTest, AStatementOfTooManyMarkersEndsAtTheFirstOneTooMany) {
  std::u16string markers = u"SELECT * FROM t WHERE a IN (";
  std::u16string expected = markers;
  for (int i = 0; i < 1100; ++i) {
    markers += (i > 0 ? u", :p" : u":p") + rtl::AnsiToWide(std::to_string(i));
    if (i <= 1024) expected += i > 0 ? u", ?" : u"?";
  }
  for (int pad = 0; pad < 8; ++pad) {
    const std::u16string first = markers + std::u16string(static_cast<std::size_t>(pad), u' ') +
                                 u", ':x;y', [b;c], /* ; \r\n */ :\"q;r\" -- ;\r\n)";
    const std::u16string script = first + u";\r\nSELECT :z";
    for (const bool createParams : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "pad " << pad << ", params " << createParams);
      TMORVATParams params;
      std::int32_t position = 1, line = 1, column = 1, lastLine = 0, lastColumn = 0;
      std::u16string statement;
      params.ScanStatement(script, position, statement, createParams, lastColumn, lastLine, column,
                           line);
      EXPECT_EQ(statement, expected);
      EXPECT_EQ(position, static_cast<std::int32_t>(first.size()) + 4);
      EXPECT_EQ(line, 4);
      EXPECT_EQ(column, 1);
      if (!createParams) continue;
      ASSERT_EQ(params.Count(), 1025);
      EXPECT_EQ(params.Item(1024)->Name(), u"p1024");
      const TScan second = Scan(params, script, {position, line, column});
      EXPECT_EQ(second.Statement, u"SELECT ?");
      ASSERT_EQ(second.Params.size(), 1u);
      EXPECT_EQ(second.Params[0].Name, u"z");
    }
  }
}

TEST(ScriptScannerTest, RepeatedNamesAreOneParameter) {
  TMORVATParams params;
  const TScan scan = Scan(params, u"a = :a AND b = :A::INTEGER AND c = :a");
  ASSERT_EQ(scan.Params.size(), 3u);
  // A later marker with a type types the first; one without leaves it.
  EXPECT_EQ(params.Items(0)->DataType(), ftInteger);
  EXPECT_EQ(params.Items(1), params.Item(0));
  EXPECT_EQ(params.Items(2), params.Item(0));
  params.Items(2)->SetAsInteger(7);
  EXPECT_EQ(params.Item(1)->AsInteger(), 7);
}

TEST(ScriptScannerTest, ParamValuesByNameList) {
  TMORVATParams params;
  params.CreateParam(ftInteger, u"a")->SetAsInteger(1);
  params.CreateParam(ftString, u"b")->SetAsString(u"x");
  const Variant both = params.ParamValues(u"a; b");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.LowBound(), 0);
  ASSERT_EQ(both.ElementCount(), 2);
  EXPECT_EQ(both.Element(0), Variant(1));
  EXPECT_EQ(both.Element(1), Variant(u"x"));
  EXPECT_EQ(params.ParamValues(u"B"), Variant(u"x"));
  EXPECT_EQ(DatabaseErrorOf([&] { params.ParamValues(u"a;x"); }), "Parameter 'x' not found");
  EXPECT_EQ(DatabaseErrorOf([&] { params.ParamByName(u"y"); }), "Parameter 'y' not found");
  // Errors name the owner first.
  TComponent query(nullptr);
  query.SetName(u"Query1");
  TMORVATParams owned(&query);
  EXPECT_EQ(DatabaseErrorOf([&] { owned.ParamValues(u"z"); }), "Query1: Parameter 'z' not found");
  EXPECT_EQ(DatabaseErrorOf([&] { owned.CreateParam(ftUnknown, u"p")->GetDataSize(); }),
            "Query1: Field 'p' is of an unknown type");

  params.SetParamValues(u"b;a", Variant::ArrayOf({Variant(u"y"), Variant(2)}));
  EXPECT_EQ(params.ParamByName(u"a")->AsInteger(), 2);
  EXPECT_EQ(params.ParamByName(u"b")->AsString(), u"y");
  // An array too short changes nothing.
  EXPECT_THROW(params.SetParamValues(u"a;b", Variant::ArrayOf({Variant(3)})), EVariantError);
  EXPECT_EQ(params.ParamByName(u"a")->AsInteger(), 2);
}

TEST(ScriptScannerTest, AssignValuesAndEquality) {
  TMORVATParams current;
  current.CreateParam(ftUnknown, u"a")->SetAsInteger(1);
  current.CreateParam(ftUnknown, u"gone")->SetAsInteger(2);
  TMORVATParams rebuilt;
  rebuilt.CreateParam(ftUnknown, u"A");
  rebuilt.CreateParam(ftUnknown, u"b");
  rebuilt.AssignValues(current);
  EXPECT_EQ(rebuilt.Item(0)->AsInteger(), 1);
  // The name comes with the value.
  EXPECT_EQ(rebuilt.Item(0)->Name(), u"a");
  EXPECT_TRUE(rebuilt.Item(1)->IsNull());
  EXPECT_FALSE(rebuilt.IsEqual(current));
  // From the framework's parameters too.
  TParams framework;
  framework.CreateParam(ftString, u"B")->SetAsString(u"fra");
  rebuilt.AssignValues(framework);
  EXPECT_EQ(rebuilt.Item(1)->DataType(), ftString);
  EXPECT_EQ(rebuilt.Item(1)->AsString(), u"fra");
  TMORVATParams copy;
  copy.Assign(&current);
  EXPECT_TRUE(copy.IsEqual(current));
  copy.Item(1)->SetBound(false);
  EXPECT_FALSE(copy.IsEqual(current));
}

}  // namespace
}  // namespace morvat
