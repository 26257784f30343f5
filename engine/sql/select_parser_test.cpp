// What a parse builds: the query manager's lists and flags after SELECT
// statements (the parse errors are in the case files, cases/*.case).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/sql/sql_test_fixture.h"

namespace mtest {
namespace {

using namespace morvat;

using SelectParserTest = SqlTest;

// Each test hands SELECT text to the fixture's Prepare and reads the lists and flags of the query
// manager it returns. The same Statement serves a whole test, so what is asked of Statement
// describes the latest Prepare, and the tests finish with one query before they prepare the next.
// Sizes are asserted with ASSERT before the lists are indexed, which ends the test rather than
// reading past a short list. Loops name the current case through SCOPED_TRACE. The last test uses
// PrepareError instead, which gives back the error to compare, with its line and column.
TEST_F(SelectParserTest, RecognisesSelectInAnyCaseWithParenthesesAndSemicolon) {
  // The last text has an unterminated string after the semicolon: parsing must end at the
  // semicolon, before that string is reached.
  for (const char* sql :
       {"SELECT a FROM t", "select a from t", "SeLeCt a FrOm t", "SELECT a FROM t;",
        "(SELECT a FROM t)", "(select a from t);", "SELECT a FROM t; SELECT 'unterminated"}) {
    SCOPED_TRACE(sql);
    TMORVATQueryManager& query = Prepare(sql);
    EXPECT_EQ(query.QueryType(), sqlSelect);
    EXPECT_EQ(Statement->StatementType(), sqlSelect);
    EXPECT_EQ(query.UsingParentheses(), sql[0] == '(');
    ASSERT_EQ(query.SourceTables().size(), 1u);
    EXPECT_EQ(query.SourceTables()[0]->TableName(), "t");
    // "SELECT a FROM t" is 15 characters, so the query's text must leave out the semicolon and
    // whatever follows it. The parenthesised cases start one character later and are not compared.
    if (sql[0] != '(') {
      EXPECT_EQ(query.StatementText(), std::string(sql, 15));
    }
  }
}

TEST_F(SelectParserTest, SelectListItems) {
  TMORVATQueryManager& query =
      Prepare("SELECT a, o.b, c AS x, d y, e + 1, o.*, [f g] \"z\", f AS \"q\" FROM t o");
  const auto& fields = query.ResultFields();
  ASSERT_EQ(fields.size(), 8u);
  // AutoResultName tells that the item was written without a result name of its own. ResultName is
  // then the plain column's name, but stays empty for an expression or a star.
  struct TExpected {
    const char* FieldName;
    const char* AliasName;
    const char* ResultName;
    bool AutoResultName;
    bool IsExpression;
    const char* Literal;
  };
  // The literal keeps the item as written while the names lose their delimiters: [f g] has the
  // field name "f g" and the literal "[f g]". A result name is taken with AS or without it, quoted
  // or bare.
  const TExpected expected[] = {
      {"a", "", "a", true, false, "a"},        {"b", "o", "b", true, false, "o.b"},
      {"c", "", "x", false, false, "c"},       {"d", "", "y", false, false, "d"},
      {"", "", "", true, true, "e + 1"},       {"*", "o", "", true, false, "o.*"},
      {"f g", "", "z", false, false, "[f g]"}, {"f", "", "q", false, false, "f"},
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(i);
    const TMORVATResultField& field = *fields[i];
    EXPECT_EQ(field.FieldName(), expected[i].FieldName);
    EXPECT_EQ(field.AliasName(), expected[i].AliasName);
    EXPECT_EQ(field.ResultName(), expected[i].ResultName);
    EXPECT_EQ(field.AutoResultName(), expected[i].AutoResultName);
    EXPECT_EQ(field.IsExpression(), expected[i].IsExpression);
    EXPECT_EQ(field.ExpressionLiteral(), expected[i].Literal);
    EXPECT_EQ(field.CalculationType(), rcNone);
    ASSERT_NE(field.ExpressionTokens(), nullptr);
  }
  // One computed item, e + 1, is enough to set the flag for the whole query.
  EXPECT_TRUE(query.HasExpressions());
  // The list does contain o.*, but next to seven other items.
  EXPECT_FALSE(query.SelectAllColumns());
  // The written result name has a literal and tokens of its own, apart from those of the column c
  // that it names.
  EXPECT_EQ(fields[2]->ResultExpressionLiteral(), "x");
  ASSERT_NE(fields[2]->ResultExpressionTokens(), nullptr);
}

// The star must be the single item of the list. A correlation name before it makes no difference
// here, while a second item or a star inside COUNT() rules it out.
TEST_F(SelectParserTest, SelectAllColumnsOnlyForOneStar) {
  EXPECT_TRUE(Prepare("SELECT * FROM t").SelectAllColumns());
  EXPECT_TRUE(Prepare("SELECT t.* FROM t").SelectAllColumns());
  EXPECT_FALSE(Prepare("SELECT *, a FROM t").SelectAllColumns());
  EXPECT_FALSE(Prepare("SELECT COUNT(*) FROM t").SelectAllColumns());
  // The statement answers for the query prepared last, the COUNT(*) one.
  EXPECT_TRUE(Statement->SelectAllColumns() == false);
}

TEST_F(SelectParserTest, DistinctAllIntoAndIdentity) {
  // ALL may stand before DISTINCT, and DISTINCT then decides. ALL alone leaves the flag off.
  TMORVATQueryManager& distinct = Prepare("SELECT ALL DISTINCT a FROM t");
  EXPECT_TRUE(distinct.DistinctResult());
  EXPECT_FALSE(Prepare("SELECT ALL a FROM t").DistinctResult());
  // As written: the result table's preparation reads the folder from it.
  EXPECT_EQ(Prepare("SELECT a INTO \"Memory\\kopi\" FROM t").ResultTableName(), "Memory\\kopi");
  // Without quotes the name is put together from its parts, and the backslash comes out as a
  // slash. The quoted form above keeps the backslash.
  EXPECT_EQ(Prepare("SELECT a INTO Memory\\kopi FROM t").ResultTableName(), "Memory/kopi");
  TMORVATQueryManager& identity = Prepare("select @@identity;");
  // This form has no FROM and yields no select list, so code that walks the result fields must
  // cope with an empty list.
  EXPECT_TRUE(identity.IdentityOnly());
  EXPECT_TRUE(identity.ResultFields().empty());
}

TEST_F(SelectParserTest, SourceTablesInOrderWithPositionsAliasesAndExclusive) {
  // The tables come from both commas and a JOIN, spread over three lines, so that order and
  // positions can be told apart.
  TMORVATQueryManager& query = Prepare(
      "SELECT *\n"
      "  FROM Kunder k EXCLUSIVE, Ordrer AS o\n"
      "  JOIN [Linjer] l ON l.Nr = o.Nr, \"data/Varer.dat\" EXCLUSIVE");
  const auto& tables = query.SourceTables();
  ASSERT_EQ(tables.size(), 4u);
  struct TExpected {
    const char* TableName;
    const char* AliasName;
    bool Exclusive;
    std::int32_t Line, Column;
  };
  const TExpected expected[] = {{"Kunder", "k", true, 2, 8},
                                {"Ordrer", "o", false, 2, 28},
                                {"Linjer", "l", false, 3, 8},
                                {"Varer", "Varer", true, 3, 35}};
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tables[i]->TableName(), expected[i].TableName);
    EXPECT_EQ(tables[i]->AliasName(), expected[i].AliasName);
    EXPECT_EQ(tables[i]->Exclusive(), expected[i].Exclusive);
    // Output order starts at 1 and follows the text, whether a comma or JOIN introduced the table.
    EXPECT_EQ(tables[i]->OutputOrder(), static_cast<std::int32_t>(i) + 1);
    EXPECT_EQ(tables[i]->Line(), expected[i].Line);
    EXPECT_EQ(tables[i]->Column(), expected[i].Column);
  }
  // A bare name belongs to the statement's database; a folder inside the quoted name replaces it
  // for that table alone.
  EXPECT_EQ(tables[0]->DatabaseName(), Database->ProperDatabaseName());
  EXPECT_EQ(tables[3]->DatabaseName(), "data");
  EXPECT_TRUE(query.JoinedResult());
  EXPECT_EQ(query.MasterSourceTable(), tables[0].get());
}

TEST_F(SelectParserTest, TableNamesWithFolders) {
  struct TCase {
    const char* From;
    const char* TableName;
    const char* DatabaseName;
  };
  // The folder becomes the database name and the .dat extension is dropped. Backslashes turn into
  // slashes, as in c:/data. Memory is recognised in any case and with a delimiter in front, so
  // \MEMORY\t.dat gives "Memory" and "t", while an ordinary folder such as "Data" keeps its case.
  const TCase cases[] = {
      {"[/srv/data/t.dat]", "t", "/srv/data"},
      {"[c:\\data\\t]", "t", "c:/data"},
      {"memory\\t", "t", "Memory"},
      {"[\\MEMORY\\t.dat]", "t", "Memory"},
      {"\"Data\"/t", "t", "Data"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.From);
    TMORVATQueryManager& query = Prepare(std::string("SELECT * FROM ") + c.From);
    const TMORVATSourceTable& table = *query.SourceTables().at(0);
    EXPECT_EQ(table.TableName(), c.TableName);
    EXPECT_EQ(table.DatabaseName(), c.DatabaseName);
    // No correlation name is written in these cases, so the alias must equal the table name
    // without folder and extension.
    EXPECT_EQ(table.AliasName(), c.TableName);
  }
}

TEST_F(SelectParserTest, JoinTypes) {
  struct TCase {
    const char* Join;
    TMORVATJoinType JoinType;
  };
  // OUTER is optional after LEFT and RIGHT, and a bare JOIN is an inner join.
  const TCase cases[] = {{"JOIN", jtInner},
                         {"INNER JOIN", jtInner},
                         {"LEFT JOIN", jtLeftOuter},
                         {"left outer join", jtLeftOuter},
                         {"RIGHT JOIN", jtRightOuter},
                         {"RIGHT OUTER JOIN", jtRightOuter}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Join);
    TMORVATQueryManager& query =
        Prepare(std::string("SELECT * FROM a ") + c.Join + " b ON b.k = a.k AND b.x > ?");
    ASSERT_EQ(query.JoinExpressions().size(), 1u);
    const TMORVATJoinExpression& join = *query.JoinExpressions()[0];
    EXPECT_EQ(join.JoinType(), c.JoinType);
    // The join points at the very object in the source table list, not at a copy; the table after
    // JOIN is the second one.
    EXPECT_EQ(join.TargetTable(), query.SourceTables().at(1).get());
    ASSERT_NE(join.JoinTokens(), nullptr);
    // The whole ON condition is one tree, so its root is the AND that ties the two comparisons
    // together.
    EXPECT_EQ(join.JoinTokens()->TokenOperator(), eoAND);
    EXPECT_TRUE(query.JoinedResult());
    // A marker inside an ON condition counts among the statement's parameters just as one in WHERE
    // does.
    EXPECT_EQ(Statement->ParametersCount(), 1);
  }
}

TEST_F(SelectParserTest, ParenthesesCloseAfterEachJoin) {
  // The inner parenthesis closes after the first join and the outer one after the second. Neither
  // may end the FROM clause early, or WHERE would not be reached.
  TMORVATQueryManager& query =
      Prepare("SELECT * FROM ((a JOIN b ON b.k = a.k) LEFT JOIN c ON c.k = b.k) WHERE a.k > 0");
  ASSERT_EQ(query.SourceTables().size(), 3u);
  ASSERT_EQ(query.JoinExpressions().size(), 2u);
  // Join expressions are kept in the order written, so the LEFT JOIN to c comes second.
  EXPECT_EQ(query.JoinExpressions()[1]->JoinType(), jtLeftOuter);
  EXPECT_TRUE(query.HasWhereExpression());
  // An alias FULL is still an alias when written with AS.
  TMORVATQueryManager& alias = Prepare("SELECT * FROM a AS FULL JOIN b ON b.k = FULL.k");
  EXPECT_EQ(alias.SourceTables().at(0)->AliasName(), "FULL");
}

TEST_F(SelectParserTest, WhereGroupByHavingAndOrderBy) {
  // The two large positions reveal narrowing: 65537 cut to 16 bits and 4294967297 cut to 32 bits
  // would both become 1, a valid column position.
  const std::string sql =
      "SELECT k.Navn, SUM(o.Beloeb) FROM Kunder k, Ordrer o WHERE o.Nr = k.Nr AND o.Dato > ? "
      "GROUP BY k.Navn, 65537 HAVING SUM(o.Beloeb) > 10 "
      "ORDER BY 2 DESC, k.Navn ASCENDING, 4294967297 DESCENDING NOCASE";
  TMORVATQueryManager& query = Prepare(sql);
  EXPECT_TRUE(query.HasWhereExpression());
  ASSERT_NE(query.WhereExpressionTokens(), nullptr);
  // The join condition between the two comma tables stays in the WHERE tree at this stage, under
  // the same AND as the comparison with the marker.
  EXPECT_EQ(query.WhereExpressionTokens()->TokenOperator(), eoAND);
  EXPECT_TRUE(query.GroupedResult());
  const auto& groups = query.GroupByFields();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->AliasName(), "k");
  EXPECT_EQ(groups[0]->FieldName(), "Navn");
  // Zero means that the item names a column; written positions start at 1.
  EXPECT_EQ(groups[0]->FieldNum(), 0);
  // Positions stay as written until the select list is resolved.
  EXPECT_EQ(groups[1]->FieldNum(), 65537);
  EXPECT_EQ(groups[1]->ExpressionLiteral(), "65537");
  EXPECT_TRUE(query.HasHavingExpression());
  EXPECT_TRUE(query.HavingResult());
  ASSERT_NE(query.HavingExpressionTokens(), nullptr);
  EXPECT_TRUE(query.OrderedResult());
  // The automatic flag is for an order that the parser adds itself, not for a written ORDER BY.
  EXPECT_FALSE(query.AutoOrderedResult());
  // NOCASE is written once, after the last item, and is a flag of the query and not of an order
  // field.
  EXPECT_TRUE(query.OrderByCaseInsensitive());
  EXPECT_EQ(query.OrderByLine(), 1);
  // The text has no line breaks, so the column is the offset of ORDER in the string plus 1.
  EXPECT_EQ(query.OrderByColumn(), static_cast<std::int32_t>(sql.find("ORDER")) + 1);
  const auto& orders = query.OrderByFields();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0]->FieldNum(), 2);
  EXPECT_TRUE(orders[0]->Descending());
  EXPECT_EQ(orders[1]->FieldName(), "Navn");
  // ASCENDING and DESCENDING are accepted as long forms; ascending is simply the absence of the
  // flag.
  EXPECT_FALSE(orders[1]->Descending());
  EXPECT_EQ(orders[2]->FieldNum(), 4294967297);
  EXPECT_TRUE(orders[2]->Descending());
  EXPECT_EQ(Statement->ParametersCount(), 1);
}

TEST_F(SelectParserTest, TrailingOptions) {
  TMORVATQueryManager& query = Prepare(
      "SELECT a FROM t ORDER BY a TOP 2147483647 LOCALE CODE 0 ENCRYPTED WITH '' "
      "NOJOINOPTIMIZE JOINOPTIMIZECOSTS NOWHEREJOINS");
  // The largest 32-bit signed value must pass without overflow.
  EXPECT_EQ(query.TopRows(), 2147483647);
  // Locale 0 is a valid choice, so a separate flag tells it from no LOCALE clause at all.
  EXPECT_TRUE(query.LocaleIDSet());
  EXPECT_EQ(query.LocaleID(), 0);
  // An empty password is given but encrypts nothing.
  EXPECT_TRUE(query.EncryptedSet());
  EXPECT_FALSE(query.Encrypted());
  EXPECT_TRUE(query.NoJoinOptimizations());
  EXPECT_TRUE(query.JoinOptimizeCosts());
  EXPECT_TRUE(query.NoWhereJoins());

  TMORVATQueryManager& plain = Prepare("SELECT a FROM t");
  // -1 stands for no TOP clause. This keeps TOP 0, tested below, distinct as a limit of no rows.
  EXPECT_EQ(plain.TopRows(), -1);
  EXPECT_FALSE(plain.EncryptedSet());
  EXPECT_FALSE(plain.LocaleIDSet());

  // A doubled quote inside the string literal stands for one quote in the value.
  TMORVATQueryManager& encrypted = Prepare("SELECT a FROM t TOP 0 ENCRYPTED WITH 'hem''lig'");
  EXPECT_EQ(encrypted.TopRows(), 0);
  EXPECT_TRUE(encrypted.Encrypted());
  EXPECT_EQ(encrypted.EncryptionPassword(), "hem'lig");

  EXPECT_EQ(Prepare("SELECT a FROM t LOCALE CODE 1030").LocaleID(), 1030);
  // The name is asked of the engine manager rather than spelled out here, so the test checks that
  // the parser turns it back into the same ID.
  const std::string name = GetEngineManager().ConvertIDToLocaleConstant(0);
  TMORVATQueryManager& named = Prepare("SELECT a FROM t LOCALE \"" + name + "\"");
  EXPECT_TRUE(named.LocaleIDSet());
  EXPECT_EQ(named.LocaleID(), 0);
}

TEST_F(SelectParserTest, MergeTypes) {
  struct TCase {
    const char* Merge;
    TMORVATMergeType MergeType;
  };
  // DISTINCT after a merge word changes nothing, since it is what the bare word means; only ALL
  // selects another type.
  const TCase cases[] = {{"UNION", mtUnion},
                         {"UNION ALL", mtUnionAll},
                         {"UNION DISTINCT", mtUnion},
                         {"INTERSECT", mtIntersect},
                         {"INTERSECT ALL", mtIntersectAll},
                         {"intersect distinct", mtIntersect},
                         {"EXCEPT", mtExcept},
                         {"EXCEPT ALL", mtExceptAll},
                         {"EXCEPT DISTINCT", mtExcept}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Merge);
    TMORVATQueryManager& query =
        Prepare(std::string("SELECT a FROM t ") + c.Merge + " SELECT b FROM u WHERE b > 1");
    ASSERT_EQ(query.MergeQueries().size(), 1u);
    const TMORVATQueryManager& merge = *query.MergeQueries()[0];
    EXPECT_EQ(merge.MergeType(), c.MergeType);
    // The merged query hangs under the first one and links back to it.
    EXPECT_EQ(merge.ParentQuery(), &query);
    EXPECT_TRUE(merge.WantLiveResult());
    // A WHERE after the merge word belongs to the merged query, as does its table u.
    EXPECT_TRUE(merge.HasWhereExpression());
    EXPECT_EQ(merge.SourceTables().at(0)->TableName(), "u");
    // The merge type is stored on the query that follows the word, so the first query keeps
    // mtNone.
    EXPECT_EQ(query.MergeType(), mtNone);
  }
}

TEST_F(SelectParserTest, WhichQueryTrailingOptionsBelongTo) {
  // Directly after the last merged query: that query's.
  TMORVATQueryManager& second =
      Prepare("SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v TOP 5");
  // Both merged queries sit side by side under the first instead of nesting. TOP 5 follows the
  // table v and so belongs to index 1.
  ASSERT_EQ(second.MergeQueries().size(), 2u);
  EXPECT_EQ(second.TopRows(), -1);
  EXPECT_EQ(second.MergeQueries()[1]->TopRows(), 5);
  EXPECT_EQ(second.MergeQueries()[0]->TopRows(), -1);
  // After a final ORDER BY: the whole result's.
  TMORVATQueryManager& whole =
      Prepare("(SELECT a FROM t) UNION (SELECT b FROM u) ORDER BY 1 TOP 5");
  EXPECT_EQ(whole.TopRows(), 5);
  // The parentheses are remembered for the merged query too, and they close it before ORDER BY,
  // which then sorts the whole result.
  EXPECT_TRUE(whole.MergeQueries()[0]->UsingParentheses());
  EXPECT_EQ(whole.MergeQueries()[0]->TopRows(), -1);
  ASSERT_EQ(whole.OrderByFields().size(), 1u);
  EXPECT_EQ(whole.OrderByFields()[0]->FieldNum(), 1);
  // Before the merge: the first query's own.
  TMORVATQueryManager& first = Prepare("SELECT a FROM t TOP 3 UNION SELECT b FROM u");
  // TOP 3 is read before UNION, while the first query is still being parsed, and is not handed on
  // to the merged one.
  EXPECT_EQ(first.TopRows(), 3);
  EXPECT_EQ(first.MergeQueries()[0]->TopRows(), -1);
}

TEST_F(SelectParserTest, SubSelectIsOrderedByItsFirstColumn) {
  // The first sub-select has no ORDER BY and gets one on its first column; the second brings its
  // own, which must be kept.
  TMORVATQueryManager& query = Prepare(
      "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b > ?) AND a NOT IN "
      "(select c from v order by c desc)");
  ASSERT_EQ(query.SubQueries().size(), 2u);
  const TMORVATQueryManager& sub = *query.SubQueries()[0];
  EXPECT_EQ(sub.SubSelectType(), stSubSelect);
  EXPECT_EQ(sub.ParentQuery(), &query);
  EXPECT_TRUE(sub.WantLiveResult());
  // The text of a sub-select leaves out the parentheses around it.
  EXPECT_EQ(sub.StatementText(), "SELECT b FROM u WHERE b > ?");
  EXPECT_TRUE(sub.OrderedResult());
  EXPECT_TRUE(sub.AutoOrderedResult());
  // The added order is case-sensitive.
  EXPECT_FALSE(sub.OrderByCaseInsensitive());
  ASSERT_EQ(sub.OrderByFields().size(), 1u);
  const TMORVATOrderByField& order = *sub.OrderByFields()[0];
  EXPECT_EQ(order.FieldNum(), 1);
  // The added order field looks like a written ORDER BY 1, with literal and constant token, so
  // later steps can treat both alike.
  EXPECT_EQ(order.ExpressionLiteral(), "1");
  ASSERT_NE(order.ExpressionTokens(), nullptr);
  EXPECT_EQ(order.ExpressionTokens()->TokenType(), etCONST);
  EXPECT_EQ(order.ExpressionTokens()->DataType(), dtInteger);
  // A constant's value is held as raw little-endian bytes, here the four of a 32-bit integer.
  EXPECT_EQ(LoadLE<std::int32_t>(order.ExpressionTokens()->Value()), 1);

  const TMORVATQueryManager& ordered = *query.SubQueries()[1];
  // A written order must not be marked automatic or get a second field; "c desc" remains the
  // single entry.
  EXPECT_FALSE(ordered.AutoOrderedResult());
  ASSERT_EQ(ordered.OrderByFields().size(), 1u);
  EXPECT_TRUE(ordered.OrderByFields()[0]->Descending());
  // The statement's own query is not ordered.
  EXPECT_FALSE(query.OrderedResult());
  // The sub-select's marker counts among the statement's.
  EXPECT_EQ(Statement->ParametersCount(), 1);
  // The IN node names the sub-select by its text.
  const TMORVATExprToken* in = query.WhereExpressionTokens()->LeftExpToken();
  // The root of the WHERE tree is the AND, so its left operand is the first IN.
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->TokenOperator(), eoSUBIN);
  // Argument 1 is the sub-select. Its node refers to the same object as the SubQueries list.
  EXPECT_EQ(in->GetArgumentExpToken(1)->SourceObject(), &sub);
  EXPECT_EQ(in->GetArgumentExpToken(1)->TokenLiteral(), "SELECT b FROM u WHERE b > ?");

  // A merged sub-select is ordered as a whole.
  TMORVATQueryManager& merged =
      Prepare("SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v)");
  const TMORVATQueryManager& union_ = *merged.SubQueries().at(0);
  // The added order sits on the query that holds the merge, so it covers the rows of both; the
  // merged query itself gets none.
  EXPECT_EQ(union_.MergeQueries().size(), 1u);
  EXPECT_TRUE(union_.AutoOrderedResult());
  EXPECT_FALSE(union_.MergeQueries()[0]->OrderedResult());
}

TEST_F(SelectParserTest, AggregateColumns) {
  TMORVATQueryManager& query = Prepare(
      "SELECT SUM(o.x), COUNT(*), AVG(x + 1) AS snit, STDDEV(y), RUNSUM(z), LIST(n, ';') FROM o");
  const auto& fields = query.ResultFields();
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0]->CalculationType(), rcSum);
  // An aggregate over a plain column does not count as an expression: the item keeps the column's
  // name and correlation name, and its type is held apart.
  EXPECT_FALSE(fields[0]->IsExpression());
  EXPECT_EQ(fields[0]->FieldName(), "x");
  EXPECT_EQ(fields[0]->AliasName(), "o");
  EXPECT_EQ(fields[0]->ExpressionLiteral(), "SUM(o.x)");
  // Over a plain column the default name applies ("Sum Of x").
  EXPECT_EQ(fields[0]->ResultName(), "");
  EXPECT_EQ(fields[1]->CalculationType(), rcCount);
  EXPECT_EQ(fields[1]->FieldName(), "*");
  EXPECT_EQ(fields[2]->CalculationType(), rcAvg);
  // The argument x + 1 is computed, which makes the item an expression even though its type is
  // still rcAvg.
  EXPECT_TRUE(fields[2]->IsExpression());
  EXPECT_EQ(fields[2]->ResultName(), "snit");
  EXPECT_EQ(fields[3]->CalculationType(), rcStdDev);
  EXPECT_EQ(fields[4]->CalculationType(), rcRunSum);
  EXPECT_EQ(fields[5]->CalculationType(), rcList);
  // The separator given to LIST does not disturb the field name.
  EXPECT_EQ(fields[5]->FieldName(), "n");
  EXPECT_TRUE(query.HasAvgs());
  EXPECT_TRUE(query.HasStdDevs());
  EXPECT_TRUE(query.HasRunSums());
  EXPECT_TRUE(query.HasExpressions());
  // This flag is for aggregates used inside a larger expression. Here each aggregate is the whole
  // item, so no hidden columns are needed either.
  EXPECT_FALSE(query.HasAggregateCalcs());
  EXPECT_TRUE(query.HiddenResultFields().empty());
}

TEST_F(SelectParserTest, AggregatesInsideAnExpressionGetHiddenColumns) {
  TMORVATQueryManager& query = Prepare("SELECT SUM(x) / COUNT(*), a FROM t GROUP BY a");
  const TMORVATResultField& ratio = *query.ResultFields().at(0);
  EXPECT_TRUE(ratio.IsExpression());
  EXPECT_TRUE(ratio.IsAggregateExpression());
  // The item as a whole is a division and not an aggregate, so its own type is rcNone; the
  // calculations move to the hidden columns.
  EXPECT_EQ(ratio.CalculationType(), rcNone);
  EXPECT_TRUE(query.HasAggregateCalcs());
  EXPECT_TRUE(query.HasExpressions());
  const auto& hidden = query.HiddenResultFields();
  // One hidden column for each aggregate call, in the order they appear: SUM(x), then COUNT(*).
  ASSERT_EQ(hidden.size(), 2u);
  EXPECT_EQ(hidden[0]->CalculationType(), rcSum);
  EXPECT_EQ(hidden[0]->FieldName(), "x");
  EXPECT_EQ(hidden[1]->CalculationType(), rcCount);
  for (const auto& column : hidden) {
    EXPECT_TRUE(column->IsHidden());
    ASSERT_NE(column->ExpressionTokens(), nullptr);
    // A hidden column must have its own tokens and not share the root of the item that uses it.
    EXPECT_NE(column->ExpressionTokens(), ratio.ExpressionTokens());
  }
  // Each call of the item keeps the column that computes it.
  const TMORVATExprToken& division = *ratio.ExpressionTokens();
  // The operands of the division point at the hidden columns, which is how the item finds the
  // results to divide.
  EXPECT_EQ(division.LeftExpToken()->DataSource(), hidden[0].get());
  EXPECT_EQ(division.RightExpToken()->DataSource(), hidden[1].get());
  // The visible list keeps its two items.
  EXPECT_EQ(query.ResultFields().size(), 2u);
}

TEST_F(SelectParserTest, WantLiveResultAndMaxNumOfRowsReachTheQuery) {
  // Both settings are made before Prepare and must be carried over to the query it creates.
  Statement->SetWantLiveResult(true);
  Statement->SetMaxNumOfRows(25);
  TMORVATQueryManager& query = Prepare("SELECT a FROM t");
  EXPECT_TRUE(query.WantLiveResult());
  EXPECT_EQ(query.MaxNumOfRows(), 25);
  // The row limit also reaches a query that is already prepared, without a new Prepare.
  Statement->SetMaxNumOfRows(7);
  EXPECT_EQ(query.MaxNumOfRows(), 7);
  Statement->SetWantLiveResult(false);
  EXPECT_FALSE(Prepare("SELECT a FROM t").WantLiveResult());
  // For a SELECT the statement reports no table name, although FROM names one.
  EXPECT_EQ(Statement->TableName(), "");
  EXPECT_EQ(Statement->LocaleID(), 0);
}

// 1024 "?" markers and 1024 tables fit; the next one is refused where it stands.
TEST_F(SelectParserTest, ParameterAndTableLimits) {
  // The text already holds one marker, so the loop from 1 to 1023 brings the count to 1024.
  std::string sql = "SELECT a FROM t WHERE a IN (?";
  for (int i = 1; i < 1024; ++i)
    sql += ",?";
  // A default TSqlError means that no error was raised.
  EXPECT_EQ(PrepareError(sql + ")"), TSqlError{});
  EXPECT_EQ(Statement->ParametersCount(), 1024);
  // The comma is at size + 1 and the refused marker at size + 2, counting columns from 1.
  const std::int32_t column = static_cast<std::int32_t>(sql.size()) + 2;
  EXPECT_EQ(PrepareError(sql + ",?)"),
            ParseError("Maximum number of parameters (1024) exceeded in SELECT SQL statement", 1,
                       column));
  // A failed parse leaves nothing behind: the 1024 markers counted before the error are gone as
  // well.
  EXPECT_FALSE(Statement->Prepared());
  EXPECT_EQ(Statement->ParametersCount(), 0);
  // The parse stops there: what follows is not read.
  EXPECT_EQ(PrepareError(sql + ",?, ) FROM"),
            ParseError("Maximum number of parameters (1024) exceeded in SELECT SQL statement", 1,
                       column));

  std::string tables = "SELECT * FROM t1";
  // t1 is in the text already, and t2 to t1024 complete the 1024 tables.
  for (int i = 2; i <= 1024; ++i)
    tables += ", t" + std::to_string(i);
  EXPECT_EQ(PrepareError(tables), TSqlError{});
  EXPECT_EQ(Statement->QueryManager()->SourceTables().size(), 1024u);
  // The limit also holds for a table that JOIN adds. " JOIN " takes six characters, so t1025
  // starts at size + 7, which is where the error points.
  EXPECT_EQ(PrepareError(tables + " JOIN t1025 ON t1025.a = t1.a"),
            ParseError("Maximum number of tables (1024) exceeded in SELECT SQL statement", 1,
                       static_cast<std::int32_t>(tables.size()) + 7));
}

}  // namespace
}  // namespace mtest
