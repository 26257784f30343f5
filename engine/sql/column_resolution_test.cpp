// The select list resolved (stars expanded, columns typed, bound and
// named, the list's rules checked) and the value callbacks that read
// column data.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"

namespace mtest {
namespace {

using namespace morvat;
using TStrings = std::vector<std::string>;

// Creates the two small tables the tests select from and takes a statement as far as its resolved
// select list. Each table holds a single row, so a value read can be checked against a known
// literal. Table c carries a hidden column in the middle, and o has a memo, a float and a string
// wide enough to break the size limit when joined to itself.
class ColumnResolutionTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    // Secret is the third field, so City keeps physical number 4 while it is the third visible
    // column. Tests that compare field numbers depend on that gap.
    TMORVATFieldDefinition secret = FieldDef("Secret", dtInteger);
    secret.Hidden = true;
    // The row gives a value for the hidden field too, here 7, because values are listed by
    // physical field.
    MakeTable("c",
              {FieldDef("Id", dtInteger), FieldDef("Name", dtString, 20), secret,
               FieldDef("City", dtString, 20)},
              Index("", {1}, true), {{1, std::string("Anna"), 7, std::string("Vejle")}});
    // Long is NULL in the row, which the blank value check needs, and its 300 characters make Long
    // + Long pass the 512 limit. Amount is the fifth field and Note the sixth; later tests address
    // them by these numbers.
    MakeTable(
        "o",
        {FieldDef("Id", dtInteger), FieldDef("CustId", dtInteger), FieldDef("Name", dtString, 20),
         FieldDef("Total", dtFloat), FieldDef("Amount", dtInteger),
         FieldDef("Note", dtBlob, 0, sbMemo), FieldDef("Long", dtString, 300)},
        Index("", {1}, true),
        {{1, 1, std::string("Bo"), 2.5, 10, std::string("Hello memo"), NullValue}});
  }

  // The query parsed, its tables opened and its select list resolved.
  TMORVATQueryManager& Resolved(std::string_view Sql) {
    // The tables are opened before the columns are resolved, since a star or a column name can
    // only be matched against the fields of an open table.
    TMORVATQueryManager& query = Prepare(Sql);
    query.OpenSourceTables();
    query.ResolveResultColumns();
    return query;
  }
  TSqlError ResolveError(std::string_view Sql) {
    return SqlErrorOf([&] { Resolved(Sql); });
  }

  // Hidden result columns are listed as well, which is how the test of default names sees the
  // column that an inner aggregate adds.
  static TStrings ResultNames(const TMORVATQueryManager& Query) {
    TStrings names;
    for (const auto& field : Query.ResultFields())
      names.push_back(field->ResultName());
    return names;
  }
};

TEST_F(ColumnResolutionTest, StarsExpandIntoTheTablesVisibleColumns) {
  TMORVATQueryManager& query = Resolved("SELECT c.*, o.Total FROM c, o");
  EXPECT_EQ(ResultNames(query), (TStrings{"Id", "Name", "City", "Total"}));
  const auto& fields = query.ResultFields();
  const TMORVATSourceTable& c = Table(query, "c");
  const TMORVATSourceTable& o = Table(query, "o");
  // What one result column must refer to: the table it comes from, its physical field number
  // there, and its type and size.
  struct TExpected {
    const TMORVATSourceTable* Table;
    std::uint16_t FieldNum;
    TMORVATDataType Type;
    std::uint16_t Size;
  };
  // City is field 4 because the hidden Secret holds number 3. A string of 20 characters has size
  // 21, one byte more for its terminator.
  const TExpected expected[] = {
      {&c, 1, dtInteger, 4}, {&c, 2, dtString, 21}, {&c, 4, dtString, 21}, {&o, 4, dtFloat, 8}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields[i]->SourceTable(), expected[i].Table);
    EXPECT_EQ(fields[i]->FieldNum(), expected[i].FieldNum);
    // Result numbers count from 1 in list order, unlike the physical field numbers, which can skip
    // hidden columns.
    EXPECT_EQ(fields[i]->ResultNum(), i + 1);
    EXPECT_EQ(fields[i]->ResultDataType(), expected[i].Type);
    EXPECT_EQ(fields[i]->ResultDataSize(), expected[i].Size);
    EXPECT_EQ(fields[i]->AliasName(), expected[i].Table->AliasName());
  }

  // Every table's columns in FROM order; a name twice gets a number.
  EXPECT_EQ(ResultNames(Resolved("SELECT * FROM c, o")),
            (TStrings{"Id", "Name", "City", "Id_1", "CustId", "Name_1", "Total", "Amount", "Note",
                      "Long"}));
  // An unqualified name of two tables is the first table's.
  for (const char* first : {"o", "c"}) {
    // Both orders are tried, so the choice must follow the FROM list and not the order in which
    // the tables were created.
    TMORVATQueryManager& ambiguous =
        Resolved(std::string("SELECT Name FROM ") + first + ", " + (*first == 'o' ? "c" : "o"));
    EXPECT_EQ(ambiguous.ResultFields()[0]->SourceTable(), &Table(ambiguous, first));
  }
}

TEST_F(ColumnResolutionTest, ResultNames) {
  const std::string seventy(70, 'x');
  struct TCase {
    std::string Sql;
    TStrings Names;
  };
  // RecordID and recordhash are numbered although nothing else in the list has those names, and
  // letter case makes no difference. In the second case the second Amount takes Amount_1, so the
  // alias of that name has to become Amount_1_1. In the third, 70 characters are cut to 60, and
  // the duplicate keeps 58 so that with _1 it is 60 again.
  const TCase cases[] = {
      {"SELECT Id AS RecordID, Id AS recordhash FROM c", {"RecordID_1", "recordhash_1"}},
      {"SELECT Amount, Amount, Amount AS Amount_1 FROM o", {"Amount", "Amount_1", "Amount_1_1"}},
      // The last 60 characters, and room for the number.
      {"SELECT Id AS [" + seventy + "], Id AS [" + seventy + "] FROM c",
       {std::string(60, 'x'), std::string(58, 'x') + "_1"}},
      {"SELECT COUNT(*), SUM(Amount), AVG(Total), LIST(Name + '.'), MIN(Amount) AS m, "
       "Amount + 1, Amount FROM o GROUP BY Amount",
       {"Count Of *", "Sum Of Amount", "Average Of Total", "List of Expr", "m", "Expression",
        "Amount"}},
      // An aggregate inside an expression computes in a hidden column.
      {"SELECT MAX(Amount) * 2 FROM o", {"Expression", "Max Of Amount"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(ResultNames(Resolved(c.Sql)), c.Names);
  }

  // The defaults of every calculation.
  TMORVATQueryManager& query = Prepare("SELECT Id FROM c");
  // The name passed in is x throughout, so the only thing that varies is the prefix the
  // calculation adds; rcNone adds none.
  const std::pair<TMORVATResultCalculation, const char*> defaults[] = {
      {rcNone, "x"},
      {rcSum, "Sum Of x"},
      {rcRunSum, "Running Sum Of x"},
      {rcMin, "Min Of x"},
      {rcMax, "Max Of x"},
      {rcAvg, "Average Of x"},
      {rcStdDev, "StdDev Of x"},
      {rcCount, "Count Of x"},
      {rcList, "List Of x"}};
  for (const auto& [calculation, name] : defaults)
    EXPECT_EQ(query.MakeResultName(0, "", "x", calculation), name);
  // Without a column name the text falls back to Expr. LIST then spells "of" in lower case, unlike
  // its named form, and the comparison is exact.
  EXPECT_EQ(query.MakeResultName(0, "", "", rcStdDev), "StdDev Of Expr");
  EXPECT_EQ(query.MakeResultName(0, "", "", rcList), "List of Expr");
}

TEST_F(ColumnResolutionTest, SelectListErrorsAtTheOffendingItem) {
  struct TCase {
    const char* Sql;
    TSqlError Error;
  };
  // Positions are line and column counted from 1: "SELECT Id, " is 11 characters, so the second
  // item starts at column 12. An expression with an operator is reported at its right operand,
  // which is column 19 for the second Long and column 18 for the 1 after SUM(Id). In the Name,
  // City case the position is that of COUNT, not of the plain columns before it.
  const TCase cases[] = {
      {"SELECT Id, c.* AS x FROM c",
       ParseError("Invalid use of column correlation name x in SELECT SQL statement", 1, 12)},
      {"SELECT Id, x.* FROM c",
       ParseError("Expected column name but instead found x.* in SELECT SQL statement", 1, 12)},
      {"SELECT Id, Nothing FROM c",
       ParseError("Expected column name but instead found Nothing in SELECT SQL statement", 1, 12)},
      {"SELECT Id, NULL FROM c",
       ParseError("Invalid column expression in SELECT SQL statement", 1, 12)},
      {"SELECT Id, Long + Long FROM o",
       ParseError("Maximum field size (512) exceeded for column expression Long + Long in SELECT "
                  "SQL statement",
                  1, 19)},
      {"SELECT Name, City, COUNT(*) FROM c",
       ParseError("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing "
                  "in SELECT SQL statement",
                  1, 20)},
      {"SELECT SUM(Id) + 1, Name FROM c",
       ParseError("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing "
                  "in SELECT SQL statement",
                  1, 18)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(ResolveError(c.Sql), c.Error);
  }
}

TEST_F(ColumnResolutionTest, MoreThan1024ColumnsFailAsTheStarsExpand) {
  std::vector<TMORVATFieldDefinition> wide;
  for (int i = 1; i <= 600; ++i)
    wide.push_back(FieldDef("F" + std::to_string(i), dtInteger));
  MakeTable("w1", wide, {}, {});
  // The first 424 definitions are kept, so that 600 + 424 is exactly the limit of 1024.
  wide.resize(424);
  MakeTable("w2", wide, {}, {});
  MakeTable("w3", {FieldDef("Z", dtInteger)}, {}, {});
  // Exactly 1024 columns are accepted, and w3 in the FROM list adds nothing because no item
  // selects from it.
  EXPECT_EQ(Resolved("SELECT w1.*, w2.* FROM w1, w2, w3").ResultFields().size(), 1024u);
  // Set inside the lambda before the failing call, so the partly resolved query can still be
  // examined after the error.
  TMORVATQueryManager* query = nullptr;
  EXPECT_EQ(SqlErrorOf([&] {
              // 600 + 1 + 424 makes 1025. The overflow comes while w2.* expands, and the error
              // points at that star, column 20.
              query = &Prepare("SELECT w1.*, w3.*, w2.* FROM w1, w2, w3");
              query->OpenSourceTables();
              query->ResolveResultColumns();
            }),
            ParseError("Maximum number of columns (1024) exceeded in SELECT SQL statement", 1, 20));
  // No column past the 1024th was made.
  EXPECT_EQ(query->ResultFields().size(), 1024u);
  // Here the stars fill the list to 1024 and a plain column is the one too many; Z also stands at
  // column 20.
  EXPECT_EQ(ResolveError("SELECT w1.*, w2.*, Z FROM w1, w2, w3"),
            ParseError("Maximum number of columns (1024) exceeded in SELECT SQL statement", 1, 20));
}

// A sub-select reads only its own tables: a column of the outer query's
// table is not found there (correlated sub-selects are not supported).
TEST_F(ColumnResolutionTest, SubSelectsSeeOnlyTheirOwnTables) {
  struct TCase {
    const char* Sql;
    TSqlError Error;
  };
  // Columns are counted through the whole statement, not from the sub-select's own start: its
  // first item is at 37. The first case fails in the select list and the second in the WHERE
  // condition, so the loop below has to check both.
  const TCase cases[] = {
      {"SELECT * FROM c WHERE Id IN (SELECT c.Id FROM o)",
       ParseError("Expected column name but instead found c.Id in SELECT SQL statement", 1, 37)},
      {"SELECT * FROM c WHERE Id IN (SELECT CustId FROM o WHERE o.Id = c.Id)",
       ParseError("Expected column name but instead found c.Id in SELECT SQL statement", 1, 64)},
      {"SELECT * FROM c WHERE Id IN (SELECT Id, Name FROM o)",
       ParseError("The number of columns in an IN sub-query cannot be more than 1 in SELECT SQL "
                  "statement",
                  1, 41)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(SqlErrorOf([&] {
                TMORVATQueryManager& query = Prepare(c.Sql);
                // The sub-select is opened and resolved directly, so the error caught is its own
                // and not one from the outer query's steps.
                TMORVATQueryManager& subSelect = *query.SubQueries().at(0);
                subSelect.OpenSourceTables();
                subSelect.ResolveResultColumns();
                subSelect.VerifyWhereConditions(true, true);
              }),
              c.Error);
  }
  // The sub-select's own column resolves; the outer query's condition sees
  // the sub-select's result column through its node.
  TMORVATQueryManager& query = Prepare("SELECT * FROM c WHERE Id IN (SELECT CustId FROM o)");
  query.OpenSourceTables();
  TMORVATQueryManager& subSelect = *query.SubQueries().at(0);
  subSelect.OpenSourceTables();
  // The sub-select's columns must be resolved before the outer condition is verified, because the
  // outer node takes its name, number and type from them.
  subSelect.ResolveResultColumns();
  query.VerifyWhereConditions(true, true);
  const TMORVATExprToken& node = *query.WhereExpressionTokens()->GetArgumentExpToken(1);
  EXPECT_EQ(node.FieldName(), "CustId");
  // This is the position in the sub-select's result. CustId is field 2 of o, so a 2 here would
  // mean the table's number had been taken.
  EXPECT_EQ(node.FieldNumber(), 1);
  EXPECT_EQ(node.DataType(), dtInteger);
}

// ---------------------------------------------------------------------------
// Value callbacks

class FieldValueTest : public ColumnResolutionTest {
 protected:
  // A column node of the query resolved as the type checker resolves it.
  static TMORVATExprTree Column(TMORVATQueryManager& Query, std::string_view Name) {
    // The node starts with only a name and its query; ResolveColumnField finds the table and field
    // that the value callbacks need later.
    TMORVATExprTree token(new TMORVATExprToken);
    token->SetTokenType(etFIELD);
    token->SetFieldName(Name);
    token->SetSourceObject(&Query);
    EXPECT_TRUE(Query.ResolveColumnField(*token)) << Name;
    return token;
  }
  static std::string Text(const TMORVATExprToken& Token) {
    // The length comes from DataSize and not from a search for a zero, so the terminator is part
    // of the returned string and expected texts must include it.
    return std::string(reinterpret_cast<const char*>(Token.Value()),
                       static_cast<std::size_t>(Token.DataSize()));
  }
};

TEST_F(FieldValueTest, SourceValuesFromTheTablesCurrentRow) {
  TMORVATQueryManager& query = Resolved("SELECT * FROM o");
  TMORVATExprTree name = Column(query, "Name");
  // No record is passed: the value comes from the current row of the table the node was resolved
  // to.
  TMORVATQueryManager::GetSourceFieldValue(nullptr, *name);
  EXPECT_FALSE(name->IsNull());
  // The explicit length keeps the terminator in the expected string; built from the literal alone,
  // it would end before the zero.
  EXPECT_EQ(Text(*name), std::string("Bo\0", 3));

  TMORVATExprTree note = Column(query, "Note");
  TMORVATQueryManager::GetSourceFieldValue(nullptr, *note);
  EXPECT_FALSE(note->IsNull());
  EXPECT_EQ(Text(*note), std::string("Hello memo\0", 11));

  TMORVATExprTree total = Column(query, "Total");
  TMORVATQueryManager::GetSourceFieldValue(nullptr, *total);
  EXPECT_EQ(LoadLE<double>(total->Value()), 2.5);

  TMORVATExprTree blank = Column(query, "Long");
  TMORVATQueryManager::GetSourceFieldValue(nullptr, *blank);
  EXPECT_TRUE(blank->IsNull());

  // A node that no table stands behind.
  TMORVATExprTree loose = Column(query, "Name");
  // The node was resolved first and then loses its table, so its old type remains. The callback
  // must give NULL and a text of one zero byte instead of reading through the missing table.
  loose->SetDataSource(nullptr);
  TMORVATQueryManager::GetSourceFieldValue(nullptr, *loose);
  EXPECT_TRUE(loose->IsNull());
  EXPECT_EQ(Text(*loose), std::string("\0", 1));

  // A result row's value by its result field number.
  TMORVATSourceTable& o = Table(query, "o");
  TMORVATExprToken result;
  result.SetTokenType(etFIELD);
  // The node has no name or table; the number alone picks the field from the record passed in.
  // Field 5 of o is Amount, which holds 10.
  result.SetFieldNumber(5);
  TMORVATQueryManager::GetResultFieldValue(*o.TableCursor(), o.CurRecordBuffer(), result);
  EXPECT_EQ(LoadLE<std::int32_t>(result.Value()), 10);
}

TEST_F(FieldValueTest, AStringWithoutItsZeroStopsAtItsField) {
  TMORVATQueryManager& query = Resolved("SELECT * FROM o");
  TMORVATSourceTable& o = Table(query, "o");
  const TMORVATFieldDefinition& field = o.TableCursor()->GetPhysicalFieldDefinition(3);
  const TMORVATFieldDefinition& next = o.TableCursor()->GetPhysicalFieldDefinition(4);
  // A damaged row: the text fills its field, and the next field's bytes
  // follow.
  std::uint8_t* row = o.CurRecordBuffer();
  // Writing starts one byte past the offset, leaving the not-null byte as it was so that the field
  // still counts as filled. The letters cover the whole value, including the place of its
  // terminator.
  std::memset(row + field.Offset + 1, 'Z', field.DataSize);
  // Total's not-null byte and value are all overwritten, hence the extra byte in the length. A
  // read that ran on past Name would pick up a Q.
  std::memset(row + next.Offset, 'Q', next.DataSize + 1u);
  TMORVATExprTree name = Column(query, "Name");
  TMORVATQueryManager::GetSourceFieldValue(nullptr, *name);
  const std::string text = Text(*name);
  // At most the field's own bytes plus one added terminator.
  EXPECT_LE(text.size(), field.DataSize + 1u);
  EXPECT_EQ(text.find('Q'), std::string::npos);
  EXPECT_EQ(text.back(), '\0');
}

TEST_F(FieldValueTest, ABlobWhoseStoredSizePassesItsChainIsDamage) {
  // The memo's first block, found through the record.
  std::int32_t block = 0;
  std::int32_t blockSize = 0;
  {
    // The cursor lives in its own scope, so it is gone before the file is changed underneath it.
    TMORVATCursor cursor(*Database);
    cursor.SetTableName("o");
    cursor.OpenCursor();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
    const TMORVATFieldDefinition& note = cursor.GetPhysicalFieldDefinition(6);
    // The field's value, after its not-null byte, begins with the number of the memo's first
    // block.
    block = LoadLE<std::int32_t>(record.data() + note.Offset + 1);
    blockSize = cursor.BlobBlockSize();
  }
  // Blocks are numbered from 1; a zero would put the write below at a wrong place, since the
  // offset uses block - 1.
  ASSERT_GT(block, 0);
  {
    // Opening for both reading and writing keeps the existing contents; output alone would empty
    // the file.
    std::fstream file(Dir() + "/o" + GetEngineManager().BlobExtension(),
                      std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    std::uint8_t size[4];
    // A size close to the largest positive 32-bit value, far beyond what the blocks of a
    // ten-character memo can hold.
    StoreLE<std::int32_t>(size, 0x7FFFFFF0);
    // For block 1 the write goes to 512 + 0 + 14 = 526. The product is taken in 64 bits so that a
    // large block number cannot overflow it.
    file.seekp(512 + static_cast<std::int64_t>(block - 1) * blockSize + 14);
    file.write(reinterpret_cast<const char*>(size), 4);
  }
  // Opened only after the stream's scope has ended and its bytes are written out. Resolving the
  // columns succeeds on the damaged file; the error comes when the value is read.
  TMORVATQueryManager& query = Resolved("SELECT * FROM o");
  TMORVATExprTree note = Column(query, "Note");
  EXPECT_EQ(ErrorOf([&] { TMORVATQueryManager::GetSourceFieldValue(nullptr, *note); }),
            ErrBlobBlocksCorrupt);
}

}  // namespace
}  // namespace mtest
