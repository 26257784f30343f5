// What a parse of INSERT, UPDATE and DELETE builds: the target, the target
// columns and values, the source query, the tables, WHERE and the options
// (the parse errors are in cases/dml_errors.case).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/expr/expr_parser.h"
#include "engine/sql/sql_test_fixture.h"

namespace mtest {
namespace {

using namespace morvat;

using DmlParserTest = SqlTest;

// One statement mixes lower-case keywords, a correlation name, EXCLUSIVE, three ways of writing a
// column name and a closing semicolon, so keyword matching must ignore case and quoted names must
// coexist with qualified ones.
TEST_F(DmlParserTest, InsertWithColumnsAndValues) {
  TMORVATQueryManager& query = Prepare(
      "insert into Kunder k exclusive (k.Nr, [Navn x], \"Saldo\")\n"
      "  values (?, 'Hansen' || ?, -1.5 * 2);");
  EXPECT_EQ(query.QueryType(), sqlInsert);
  EXPECT_EQ(Statement->StatementType(), sqlInsert);
  EXPECT_TRUE(query.WantLiveResult());
  // ASSERT rather than EXPECT, because the next line indexes the vector: with a wrong count the
  // test has to stop here instead of reading past the end.
  ASSERT_EQ(query.SourceTables().size(), 1u);
  const TMORVATSourceTable& target = *query.SourceTables()[0];
  EXPECT_EQ(target.TableName(), "Kunder");
  EXPECT_EQ(target.AliasName(), "k");
  EXPECT_TRUE(target.Exclusive());
  EXPECT_EQ(target.OutputOrder(), 1);
  EXPECT_EQ(target.Line(), 1);
  // Positions count from 1: "insert " takes seven characters and "into " five, so Kunder starts at
  // column 13.
  EXPECT_EQ(target.Column(), 13);

  const auto& fields = query.UpdateFields();
  ASSERT_EQ(fields.size(), 3u);
  // The name and the literal of a column differ on purpose. FieldName loses the qualifier, the
  // brackets and the quotes, while ExpressionLiteral keeps the text exactly as written; the
  // qualifier goes to AliasName, which is empty when none was written.
  const char* names[] = {"Nr", "Navn x", "Saldo"};
  const char* aliases[] = {"k", "", ""};
  const char* literals[] = {"k.Nr", "[Navn x]", "\"Saldo\""};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields[i]->FieldName(), names[i]);
    EXPECT_EQ(fields[i]->AliasName(), aliases[i]);
    EXPECT_EQ(fields[i]->ExpressionLiteral(), literals[i]);
    ASSERT_NE(fields[i]->ExpressionTokens(), nullptr);
    EXPECT_EQ(fields[i]->ExpressionTokens()->TokenType(), etFIELD);
  }
  const auto& values = query.UpdateValues();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]->ExpressionLiteral(), "?");
  EXPECT_TRUE(values[0]->ExpressionTokens()->IsParameter());
  EXPECT_EQ(values[1]->ExpressionLiteral(), "'Hansen' || ?");
  // The || concatenation has no operator of its own in the tree: its root carries eoADD, the same
  // as an addition.
  EXPECT_EQ(values[1]->ExpressionTokens()->TokenOperator(), eoADD);
  EXPECT_EQ(values[2]->ExpressionLiteral(), "-1.5 * 2");
  // One marker stands alone as the first value and one sits inside the concatenation; the third
  // value has none. Markers are counted for the whole statement, not per value.
  EXPECT_EQ(Statement->ParametersCount(), 2);
  EXPECT_TRUE(query.SubQueries().empty());
  // Without a COMMIT clause ParseCommitOption returns at once, so both flags keep their initial
  // false.
  EXPECT_FALSE(query.CommitIntervalSet());
  EXPECT_FALSE(query.CommitFlush());
}

// Without a column list the one target column "*" stands where the list
// would, for the errors about the number of columns.
TEST_F(DmlParserTest, InsertWithoutColumnListTargetsAllColumnsAtItsPlace) {
  struct TCase {
    const char* Sql;
    std::int32_t Line, Column;
  };
  // The expected place is that of the token after the table and its correlation name. In the
  // second case "INSERT INTO t x " is 16 characters, so the star lands on SELECT at 17. In the
  // third, the parenthesis at 15 has already been skipped when ParseInsert sees SELECT, so the
  // place is 16 and not 15.
  const TCase cases[] = {
      {"INSERT INTO t\n  VALUES (1, 2)", 2, 3},
      {"INSERT INTO t x SELECT a FROM u", 1, 17},
      {"INSERT INTO t (SELECT a FROM u)", 1, 16},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TMORVATQueryManager& query = Prepare(c.Sql);
    ASSERT_EQ(query.UpdateFields().size(), 1u);
    const TMORVATUpdateField& all = *query.UpdateFields()[0];
    EXPECT_EQ(all.FieldName(), "*");
    EXPECT_EQ(all.ExpressionLiteral(), "*");
    ASSERT_NE(all.ExpressionTokens(), nullptr);
    EXPECT_EQ(all.ExpressionTokens()->TokenType(), etFIELD);
    EXPECT_EQ(all.ExpressionTokens()->FieldName(), "*");
    EXPECT_EQ(all.ExpressionTokens()->Line(), c.Line);
    EXPECT_EQ(all.ExpressionTokens()->Column(), c.Column);
  }
}

TEST_F(DmlParserTest, InsertSelectReadsItsOwnQueryAndLeavesCommitToTheInsert) {
  TMORVATQueryManager& query = Prepare(
      "INSERT INTO t (a, b) SELECT u.x, v.y FROM u JOIN v ON v.k = u.k WHERE u.z > ? "
      "ORDER BY 1 DESC COMMIT INTERVAL 100 FLUSH");
  // ParseInsertSource hands the SELECT to a query manager of its own, owned by the INSERT through
  // SubQueries, so the tables, joins, WHERE and ORDER BY checked below belong to the source and
  // not to the INSERT.
  ASSERT_EQ(query.SubQueries().size(), 1u);
  const TMORVATQueryManager& source = *query.SubQueries()[0];
  EXPECT_EQ(source.QueryType(), sqlSelect);
  EXPECT_EQ(source.SubSelectType(), stInsertSelect);
  EXPECT_TRUE(source.WantLiveResult());
  EXPECT_EQ(source.ParentQuery(), &query);
  // The parentheses in this statement enclose the column list, not the query; the flag is set only
  // if SELECT directly follows the first parenthesis.
  EXPECT_FALSE(source.UsingParentheses());
  EXPECT_EQ(source.ResultFields().size(), 2u);
  ASSERT_EQ(source.SourceTables().size(), 2u);
  EXPECT_EQ(source.SourceTables()[1]->TableName(), "v");
  EXPECT_EQ(source.JoinExpressions().size(), 1u);
  EXPECT_TRUE(source.HasWhereExpression());
  ASSERT_EQ(source.OrderByFields().size(), 1u);
  EXPECT_TRUE(source.OrderByFields()[0]->Descending());
  EXPECT_FALSE(source.AutoOrderedResult());
  // The source's text ends before COMMIT. If the nested query swallowed that clause, the INSERT
  // would lose its commit interval and flush, which are checked further down.
  EXPECT_EQ(source.StatementText(),
            "SELECT u.x, v.y FROM u JOIN v ON v.k = u.k WHERE u.z > ? ORDER BY 1 DESC");
  // The values come from the source query.
  EXPECT_EQ(query.UpdateFields().size(), 2u);
  // The SELECT branch of ParseInsert never calls ParseUpdateValue, so the list of values stays
  // empty while the two target columns are kept.
  EXPECT_TRUE(query.UpdateValues().empty());
  EXPECT_TRUE(query.CommitIntervalSet());
  EXPECT_EQ(query.CommitInterval(), 100);
  // FLUSH after an interval is optional and read in the same clause, so the interval of 100 and
  // the flush flag are both set.
  EXPECT_TRUE(query.CommitFlush());
  // The marker stands in the source query's WHERE, yet it counts for the statement as a whole.
  EXPECT_EQ(Statement->ParametersCount(), 1);
  // The INSERT is the parser's object context again.
  EXPECT_EQ(Statement->ExpressionParser()->ObjectContext(), &query);

  // COMMIT is no correlation name in a source query.
  TMORVATQueryManager& commit = Prepare("INSERT INTO t SELECT a FROM u COMMIT FLUSH");
  // A table without a correlation name reports its own name as alias, so "u" here means that none
  // was read.
  EXPECT_EQ(commit.SubQueries().at(0)->SourceTables().at(0)->AliasName(), "u");
  EXPECT_TRUE(commit.CommitFlush());
  EXPECT_FALSE(commit.CommitIntervalSet());
}

// A source query in parentheses closes them as a parenthesised statement
// does: before its merges.
TEST_F(DmlParserTest, InsertSourceQueryInParentheses) {
  TMORVATQueryManager& query = Prepare("INSERT INTO t (SELECT a FROM u ORDER BY a) COMMIT FLUSH");
  const TMORVATQueryManager& source = *query.SubQueries().at(0);
  // ParseInsert has no check for the closing parenthesis on this path. The source query consumes
  // it, guided by this flag, and COMMIT FLUSH then follows for the INSERT.
  EXPECT_TRUE(source.UsingParentheses());
  EXPECT_TRUE(source.OrderedResult());
  EXPECT_TRUE(query.CommitFlush());

  TMORVATQueryManager& merged = Prepare("INSERT INTO t (SELECT a FROM u) UNION SELECT b FROM v;");
  const TMORVATQueryManager& union_ = *merged.SubQueries().at(0);
  // The UNION after the closing parenthesis joins the source query's merges. The INSERT therefore
  // still has a single source, which holds the second SELECT.
  ASSERT_EQ(union_.MergeQueries().size(), 1u);
  EXPECT_EQ(union_.MergeQueries()[0]->MergeType(), mtUnion);
}

TEST_F(DmlParserTest, CorrelationNamesOfTheTarget) {
  struct TCase {
    const char* Sql;
    const char* AliasName;
    bool Exclusive;
  };
  // The stop words apply only to a name written without AS: "t EXCLUSIVE" leaves the alias at "t",
  // whereas "t AS VALUES VALUES" takes the first VALUES as the name and the second as the keyword.
  // A missing name falls back to the table's.
  const TCase cases[] = {
      {"INSERT INTO t VALUES (1)", "t", false},
      {"INSERT INTO t x VALUES (1)", "x", false},
      {"INSERT INTO t AS x EXCLUSIVE (a) VALUES (1)", "x", true},
      {"INSERT INTO t EXCLUSIVE SELECT a FROM u", "t", true},
      {"INSERT INTO t AS VALUES VALUES (1)", "VALUES", false},
      {"INSERT INTO t (a) VALUES (1)", "t", false},
      {"UPDATE t SET a = 1", "t", false},
      {"UPDATE t s SET a = 1", "s", false},
      {"UPDATE t AS s EXCLUSIVE SET a = 1", "s", true},
      {"UPDATE t EXCLUSIVE SET a = 1", "t", true},
      {"DELETE FROM t", "t", false},
      {"DELETE FROM t x EXCLUSIVE", "x", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const TMORVATSourceTable& target = *Prepare(c.Sql).SourceTables().at(0);
    EXPECT_EQ(target.TableName(), "t");
    EXPECT_EQ(target.AliasName(), c.AliasName);
    EXPECT_EQ(target.Exclusive(), c.Exclusive);
  }
}

// The words that end a FROM entry of UPDATE and DELETE are no correlation
// names.
TEST_F(DmlParserTest, FromEntriesOfDeleteStopAtTheirWords) {
  // Ten of the eleven stop words for these entries start a case here. FULL is left out because it
  // leads to a parse error, so there would be no table to inspect. Were a word missing from the
  // stop list, it would be read as the alias and the check for "t" would fail.
  for (const char* rest :
       {"WHERE a = 1", "COMMIT FLUSH", "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS", "NOWHEREJOINS",
        "EXCLUSIVE", "JOIN u ON u.k = t.k", "INNER JOIN u ON u.k = t.k", "LEFT JOIN u ON u.k = t.k",
        "RIGHT OUTER JOIN u ON u.k = t.k"}) {
    SCOPED_TRACE(rest);
    TMORVATQueryManager& query = Prepare(std::string("DELETE FROM t ") + rest);
    EXPECT_EQ(query.SourceTables().at(0)->AliasName(), "t");
  }
}

TEST_F(DmlParserTest, UpdateWithSetFromWhereAndOptions) {
  TMORVATQueryManager& query = Prepare(
      "UPDATE Kunder k SET k.Navn = UPPER(Navn), Saldo = Saldo + o.Beloeb * ?\n"
      "  FROM Kunder k EXCLUSIVE, Ordrer o LEFT JOIN Linjer l ON l.Nr = o.Nr\n"
      "  WHERE o.Kunde = k.Nr AND o.Dato NOT IN (SELECT Dato FROM Hellig)\n"
      "  COMMIT INTERVAL 0 NOJOINOPTIMIZE JOINOPTIMIZECOSTS NOWHEREJOINS");
  EXPECT_EQ(query.QueryType(), sqlUpdate);
  EXPECT_TRUE(query.WantLiveResult());
  // The first FROM entry is the target itself.
  const auto& tables = query.SourceTables();
  // Four table names are written in UPDATE and FROM, but Kunder appears twice and gives one source
  // table: ParseUpdateFromTarget checks the repeated entry against the target and adds nothing.
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0]->TableName(), "Kunder");
  EXPECT_TRUE(tables[0]->Exclusive());
  EXPECT_EQ(tables[0]->Line(), 1);
  EXPECT_EQ(tables[1]->TableName(), "Ordrer");
  EXPECT_EQ(tables[1]->OutputOrder(), 2);
  EXPECT_EQ(tables[2]->AliasName(), "l");
  EXPECT_EQ(tables[2]->OutputOrder(), 3);
  EXPECT_TRUE(query.JoinedResult());
  // Only the LEFT JOIN makes a join expression. The comma between entries just marks the result as
  // joined.
  ASSERT_EQ(query.JoinExpressions().size(), 1u);
  EXPECT_EQ(query.JoinExpressions()[0]->JoinType(), jtLeftOuter);

  const auto& fields = query.UpdateFields();
  const auto& values = query.UpdateValues();
  // Column and value are parsed in turn for each SET item, so both lists have the same length and
  // an index pairs them.
  ASSERT_EQ(fields.size(), 2u);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(fields[0]->AliasName(), "k");
  EXPECT_EQ(fields[0]->FieldName(), "Navn");
  EXPECT_EQ(values[0]->ExpressionLiteral(), "UPPER(Navn)");
  EXPECT_EQ(fields[1]->FieldName(), "Saldo");
  EXPECT_EQ(values[1]->ExpressionLiteral(), "Saldo + o.Beloeb * ?");

  EXPECT_TRUE(query.HasWhereExpression());
  // Sub-selects in WHERE and the source of an INSERT share the SubQueries list; SubSelectType
  // tells them apart.
  ASSERT_EQ(query.SubQueries().size(), 1u);
  EXPECT_EQ(query.SubQueries()[0]->SubSelectType(), stSubSelect);
  // A written interval of 0 is a real value. CommitIntervalSet is what separates it from an absent
  // clause, so test the flag rather than the number.
  EXPECT_TRUE(query.CommitIntervalSet());
  EXPECT_EQ(query.CommitInterval(), 0);
  EXPECT_FALSE(query.CommitFlush());
  EXPECT_TRUE(query.NoJoinOptimizations());
  EXPECT_TRUE(query.JoinOptimizeCosts());
  EXPECT_TRUE(query.NoWhereJoins());
  EXPECT_EQ(Statement->ParametersCount(), 1);
}

// The first FROM entry names the target again: its name without folder and
// data file extension, in any case, and its correlation name if one is given.
TEST_F(DmlParserTest, UpdateFromNamesTheTargetAgain) {
  // In the longest path, folder and extension are stripped to "T", which matches "t" without
  // regard to case. An entry with no correlation name is accepted even if the target has one,
  // since the alias is compared only when written.
  for (const char* sql :
       {"UPDATE t SET a = 1 FROM t", "UPDATE t SET a = 1 FROM T", "UPDATE t SET a = 1 FROM [t.dat]",
        "UPDATE t SET a = 1 FROM data\\t", "UPDATE t SET a = 1 FROM [/srv/data/T.DAT] AS t",
        "UPDATE t x SET a = 1 FROM t", "UPDATE t x SET a = 1 FROM t X",
        "UPDATE t x SET a = 1 FROM (t AS x JOIN u ON u.k = x.k)"}) {
    SCOPED_TRACE(sql);
    TMORVATQueryManager& query = Prepare(sql);
    // The name stays as written after UPDATE; the spelling in FROM, such as "T", does not replace
    // it.
    EXPECT_EQ(query.SourceTables().at(0)->TableName(), "t");
    EXPECT_FALSE(query.SourceTables()[0]->Exclusive());
    // Only the last statement brings in a second table, so only there may the result count as
    // joined.
    EXPECT_EQ(query.JoinedResult(), query.SourceTables().size() > 1);
  }
}

TEST_F(DmlParserTest, DeleteWithTablesWhereAndOptions) {
  TMORVATQueryManager& query = Prepare(
      "DELETE FROM t, u v WHERE t.a = v.b AND t.c BETWEEN ? AND ? COMMIT FLUSH NOWHEREJOINS");
  EXPECT_EQ(query.QueryType(), sqlDelete);
  EXPECT_TRUE(query.WantLiveResult());
  ASSERT_EQ(query.SourceTables().size(), 2u);
  // DELETE has no separate target clause: the first entry of its table list is the table whose
  // rows go.
  EXPECT_EQ(query.MasterSourceTable()->TableName(), "t");
  EXPECT_EQ(query.SourceTables()[1]->AliasName(), "v");
  EXPECT_TRUE(query.JoinedResult());
  EXPECT_TRUE(query.HasWhereExpression());
  EXPECT_TRUE(query.CommitFlush());
  EXPECT_FALSE(query.CommitIntervalSet());
  EXPECT_TRUE(query.NoWhereJoins());
  EXPECT_FALSE(query.NoJoinOptimizations());
  EXPECT_EQ(Statement->ParametersCount(), 2);
  EXPECT_TRUE(query.UpdateFields().empty());

  TMORVATQueryManager& plain = Prepare("DELETE FROM t");
  EXPECT_FALSE(plain.HasWhereExpression());
  // ParseWhere returns before it touches the tree when WHERE is absent, so readers must expect a
  // null tree and can ask HasWhereExpression first.
  EXPECT_EQ(plain.WhereExpressionTokens(), nullptr);
  EXPECT_FALSE(plain.JoinedResult());
}

// A failed parse leaves nothing behind (the sanitizers see it), takes back
// the markers it collected, and the next prepare parses cleanly.
TEST_F(DmlParserTest, FailedParseFreesAllAndTheNextPrepareIsClean) {
  // Each statement fails late, after markers and often nested queries were collected: a wrong word
  // after COMMIT, an AND without an operand, an unclosed value list, a stray UNION, and an
  // interval above the 32-bit maximum of 2147483647.
  const char* failing[] = {
      "UPDATE t SET a = ?, b = ? WHERE c IN (SELECT d FROM u WHERE e = ?) COMMIT x",
      "INSERT INTO t (a, b) SELECT ?, c FROM u WHERE d IN (SELECT e FROM v WHERE f = ?) AND",
      "INSERT INTO t (a, b) VALUES (?, ?",
      "DELETE FROM t, u JOIN v ON v.k = ? WHERE u.a = ? UNION",
      "UPDATE t SET a = 1 FROM t, u WHERE a = ? COMMIT INTERVAL 99999999999",
  };
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(PrepareError(sql).Code, ErrSQLParse);
    EXPECT_FALSE(Statement->Prepared());
    EXPECT_EQ(Statement->QueryManager(), nullptr);
    EXPECT_EQ(Statement->ParametersCount(), 0);
    EXPECT_EQ(Statement->ConstantParameters().Count(), 0);
    EXPECT_EQ(Statement->ExpressionParser()->ObjectContext(), nullptr);

    TMORVATQueryManager& next = Prepare("UPDATE w SET x = ? WHERE y = 1");
    EXPECT_EQ(next.SourceTables().at(0)->TableName(), "w");
    // The count starts afresh. The first failing statement holds three markers, so leftovers would
    // give four here instead of one.
    EXPECT_EQ(Statement->ParametersCount(), 1);
    EXPECT_EQ(Statement->ConstantParameters().Count(), 1);
  }
}

// Nesting is bounded by the expression parser, not by the stack: sub-selects
// in WHERE and source queries, and "(" before FROM entries, which are
// counted.
TEST_F(DmlParserTest, NestingStaysWithinTheParserBound) {
  std::string nested;
  std::string close;
  // Every level adds one opening and one closing parenthesis, so the text is balanced and the
  // error can only come from the depth.
  for (int i = 0; i < 1100; ++i) {
    nested += "SELECT a FROM t WHERE a IN (";
    close += ")";
  }
  nested += "SELECT a FROM t" + close;
  for (const std::string& sql :
       {"UPDATE t SET a = 1 WHERE a IN (" + nested + ")", "INSERT INTO t " + nested,
        "DELETE FROM t WHERE a IN (" + nested + ")"}) {
    EXPECT_EQ(PrepareError(sql).Code, ErrSQLParse);
    EXPECT_FALSE(Statement->Prepared());
  }

  // A loop counts these parentheses, so 200000 of them cost no stack. The error is placed at the
  // end of the text: 12 characters of "DELETE FROM ", the parentheses and 21 more put it at column
  // 200034. The UPDATE closes one of them and still lacks the rest.
  const std::string open(200000, '(');
  EXPECT_EQ(PrepareError("DELETE FROM " + open + "t JOIN u ON u.k = t.k"),
            ParseError("Missing ) in DELETE SQL statement", 1, 200034));
  EXPECT_EQ(PrepareError("UPDATE t SET a = 1 FROM " + open + "t JOIN u ON u.k = t.k)"),
            ParseError("Missing ) in UPDATE SQL statement", 1, 200047));
  EXPECT_EQ(Prepare("DELETE FROM t").SourceTables().size(), 1u);
}

// Text that ends anywhere, or goes on with a stray token, ends in a parse
// error (or parses), with nothing left behind.
TEST_F(DmlParserTest, AnyCutOfAStatementEndsInAParseError) {
  // The list reaches beyond row changes to table, index, export and transaction statements, which
  // are held to the same rule.
  const char* statements[] = {
      "INSERT INTO t x EXCLUSIVE (a, u.b) VALUES (?, 'a''b' || ?, -1.5E3) COMMIT INTERVAL 5 FLUSH",
      "INSERT INTO t (SELECT a, b FROM u JOIN v ON v.k = u.k WHERE a IN (SELECT c FROM w)) "
      "COMMIT FLUSH",
      "UPDATE t x SET a = a + 1, x.b = ? FROM (t x JOIN u ON u.k = x.k), v WHERE v.a BETWEEN 1 "
      "AND 2 COMMIT INTERVAL 10 NOJOINOPTIMIZE JOINOPTIMIZECOSTS NOWHEREJOINS",
      "DELETE FROM t, u WHERE t.a = u.b AND t.c LIKE 'x%' COMMIT FLUSH NOWHEREJOINS",
      "CREATE TABLE IF NOT EXISTS t (a INTEGER IDENTITY NOT NULL DEFAULT 0 MIN -1 MAX 10, b "
      "VARCHAR(20) UNIQUE CHARCASE UPPER, c DECIMAL(10,2), CONSTRAINT pk PRIMARY KEY (a DESC) "
      "COMPRESS FULL NOKEYSTATS TEXT INDEX (b) STOP WORDS 'a b' SPACE CHARS '-' INCLUDE CHARS '@' "
      "DESCRIPTION 'x' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 LOCALE CODE 0 ENCRYPTED WITH 'p' "
      "USER MAJOR VERSION 2 LAST AUTOINC 5)",
      "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INTEGER AT 2 NOT NULL, REDEFINE a b "
      "VARCHAR(20) DEFAULT 'x', DROP COLUMN IF EXISTS d, DROP PRIMARY KEY, ADD PRIMARY KEY (a) "
      "DESCRIPTION 'y' NOBACKUP",
      "CREATE NOCASE UNIQUE INDEX IF NOT EXISTS \"i\" ON t (a DESC, b) COMPRESS DUPBYTE NOKEYSTATS",
      "EXPORT TABLE IF EXISTS t EXCLUSIVE TO \"f.txt\" DELIMITER ';' WITH HEADERS COLUMNS (a, b) "
      "DATE 'yyyy' TIME 'hh' DECIMAL ','",
      "OPTIMIZE TABLE t ON i NOBACKUP",
      "DROP INDEX IF EXISTS t.i",
      "RENAME TABLE t TO u",
      "START TRANSACTION WITH a, b",
      "COMMIT WORK FLUSH",
  };
  for (const std::string sql : statements) {
    // The bounds include both the empty text and the whole statement.
    for (std::size_t length = 0; length <= sql.size(); ++length) {
      for (const std::string& text : {sql.substr(0, length), sql.substr(0, length) + " )"}) {
        SCOPED_TRACE(text);
        const TSqlError error = PrepareError(text);
        // Success is allowed because some cuts are complete statements: "DELETE FROM t" is one,
        // and an added parenthesis can close an open source query. No other error code may appear.
        EXPECT_TRUE(error.Code == 0 || error.Code == ErrSQLParse) << error;
        EXPECT_EQ(Statement->Prepared(), error.Code == 0);
        if (error.Code != 0) {
          EXPECT_EQ(Statement->ConstantParameters().Count(), 0);
        }
      }
    }
    // The uncut statement must parse. Without this check a statement with a mistake near its start
    // would pass the loop while exercising very little.
    EXPECT_EQ(PrepareError(sql), TSqlError{});
  }
}

}  // namespace
}  // namespace mtest
