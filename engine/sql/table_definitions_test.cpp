// CREATE TABLE, CREATE INDEX and ALTER TABLE: the definitions their
// preparation makes from the clauses, and the tables their execution makes
// and changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"
#include "testing/file_bytes.h"

namespace mtest {
namespace {

using namespace morvat;

// An index definition as the preparation writes it: name, unique, case,
// compression, no-key-statistics and the key fields (DESC ones marked).
struct TKey {
  // A column number counting from 1, or one of the special numbers RecordIDFieldNum and
  // RecordHashFieldNum.
  std::int16_t Field;
  bool Descending = false;
};
// The tests pass an empty Name for a primary key. NoKeyStatistics has no parameter here, so a test
// that expects it sets it on the result.
TMORVATIndexDefinition Key(std::string_view Name, std::vector<TKey> Fields, bool Unique = false,
                           bool NoCase = false, TIndexCompression Compression = icNone) {
  TMORVATIndexDefinition index;
  index.IndexName = Name;
  index.KeyUnique = Unique;
  index.KeyCaseInsensitive = NoCase;
  index.KeyCompressionType = Compression;
  // The count is narrowed to eight bits, so a list of more than 255 fields would wrap. The lists
  // passed in this file hold one or two.
  index.KeyFieldCount = static_cast<std::uint8_t>(Fields.size());
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    index.KeyFields[i] = Fields[i].Field;
    index.KeyDescendingFields[i] = Fields[i].Descending;
    // The index as a whole counts as descending once one of its fields does: {{2, true},
    // {RecordIDFieldNum}} gives field flags true and false, and KeyDescending true.
    index.KeyDescending = index.KeyDescending || Fields[i].Descending;
  }
  return index;
}

// The automatic primary index as the preparation writes it.
TMORVATIndexDefinition RecordIdKey() {
  // Name, flags and compression keep their defaults. This is the slot 0 expected of a table that
  // declares no primary key.
  TMORVATIndexDefinition index;
  index.KeyFieldCount = 1;
  index.KeyFields[0] = RecordIDFieldNum;
  return index;
}

// Length stays 0 for types declared without one, such as INTEGER, DATE or MEMO. Further options
// are set on the result by the test that needs them.
TMORVATFieldDefinition Column(std::int16_t Number, std::string_view Name, TMORVATDataType Type,
                              std::uint16_t Length = 0, TMORVATSubType SubType = sbNone) {
  TMORVATFieldDefinition field;
  field.FieldNum = Number;
  field.FieldName = Name;
  field.DataType = Type;
  field.SubType = SubType;
  field.Length = Length;
  return field;
}

class TableDefinitionTest : public SourceTableTest {
 protected:
  // Prepares without executing, so a test can look at the definitions while the table is still as
  // it was. The reference leads into the shared Statement; finish with it before preparing other
  // text.
  TMORVATQueryManager& PrepareSql(std::string_view Sql) {
    Statement->PrepareStatement(Sql);
    return *Statement->QueryManager();
  }
  // Execute covers preparation and execution, so the error may come from either. A test that must
  // tell them apart wraps PrepareSql instead.
  TSqlError ErrorOf(std::string_view Sql) {
    return SqlErrorOf([&] { Execute(Sql); });
  }

  // The table's columns as "name#number type length", in their order.
  std::vector<std::string> Columns(std::string_view Table) {
    // A cursor of its own reads the table as it stands on disk, independent of the definitions
    // Statement still holds.
    TMORVATCursor cursor(*Database);
    cursor.SetTableName(Table);
    cursor.OpenCursor();
    std::vector<std::string> columns;
    // Field positions count from 1, so the last one equals FieldCount().
    for (std::int32_t pos = 1; pos <= cursor.FieldCount(); ++pos) {
      const TMORVATFieldDefinition& field = cursor.GetFieldDefinitionByPos(pos);
      columns.push_back(field.FieldName.Str() + "#" + std::to_string(field.FieldNum) + " " +
                        std::to_string(field.DataType) + " " + std::to_string(field.Length));
    }
    // Closed before returning, so that this helper does not itself keep the table in use when the
    // test goes on to alter or drop it.
    cursor.CloseCursor(false);
    return columns;
  }
  // The columns of the definitions ALTER TABLE's preparation made, as
  // Columns shows a table's ("name#number").
  static std::vector<std::string> Names(const TMORVATQueryManager& Query) {
    std::vector<std::string> names;
    // The list order is the column order, while the number is the field's own: after ADD d INTEGER
    // AT 1 the new column comes first but reads "d#4".
    for (const TMORVATFieldDefinition& field : Query.FieldDefinitions())
      names.push_back(field.FieldName.Str() + "#" + std::to_string(field.FieldNum));
    return names;
  }

  // Every file of the folder but the lock file, with its bytes.
  std::map<std::string, std::string> Files() const {
    // Keyed by file name, so two snapshots compare equal whatever order the directory is listed
    // in, and differ when a file is added, removed or changed by a single byte.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
      if (!entry.is_regular_file() || entry.path().filename() == GetEngineManager().LockFileName())
        continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }
};

// ---------------------------------------------------------------------------
// CREATE TABLE's definitions

TEST_F(TableDefinitionTest, CreateTableDefinitionsMatchTheClauses) {
  // Expected result of the fifth case, which gives column b one clause for each option set here.
  TMORVATFieldDefinition options = Column(2, "b", dtString, 10);
  options.Description = "Navn";
  options.Required = true;
  options.Default = "x";
  options.Minimum = "a";
  options.Maximum = "zz";
  options.CharCase = ccUpperCase;
  TMORVATFieldDefinition memo = Column(3, "m", dtBlob, 0, sbMemo);
  memo.Compression = 6;
  TMORVATFieldDefinition amount = Column(2, "c", dtBCD);
  amount.Decimals = 2;
  // The TEXT INDEX (b, m) clause gives only the columns. The name, the full compression and the
  // missing key statistics are expected although the clause itself states none of them.
  TMORVATIndexDefinition text;
  text.IndexName = "Sys Text";
  text.KeyCompressionType = icFull;
  text.NoKeyStatistics = true;
  text.KeyFieldCount = 2;
  text.KeyFields = {2, 3};

  struct TCase {
    const char* Sql;
    std::vector<TMORVATFieldDefinition> Fields;
    // Slot 0 is the primary index, which is there even when the statement declares none; the
    // secondary indexes follow from slot 1.
    std::vector<TMORVATIndexDefinition> Indexes;  // slots 0, 1, ...
    // Kept apart because the text index has a fixed slot, TextIndexPos. A default definition means
    // the statement has no TEXT INDEX clause.
    TMORVATIndexDefinition TextIndex;
  } cases[] = {
      {"CREATE TABLE t (a INTEGER, b VARCHAR(10))",
       {Column(1, "a", dtInteger), Column(2, "b", dtString, 10)},
       {RecordIdKey()},
       {}},
      {"CREATE TABLE IF NOT EXISTS Hellig (RecId AutoInc, Navn VARCHAR(20), Dato Date)",
       {Column(1, "RecId", dtInteger, 0, sbAutoInc), Column(2, "Navn", dtString, 20),
        Column(3, "Dato", dtDate)},
       {RecordIdKey()},
       {}},
      // The table's primary key takes the primary slot; the column's
      // UNIQUE follows it.
      {"CREATE TABLE t (a INTEGER UNIQUE, b INTEGER, PRIMARY KEY (b))",
       {Column(1, "a", dtInteger), Column(2, "b", dtInteger)},
       {Key("", {{2}}), Key("a", {{1}}, /*Unique=*/true)},
       {}},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY, c DECIMAL(10,2) UNIQUE)",
       {Column(1, "a", dtInteger), amount},
       {Key("", {{1}}), Key("c", {{2}}, /*Unique=*/true)},
       {}},
      {"CREATE TABLE t (a INTEGER, b VARCHAR(10) DESCRIPTION 'Navn' NOT NULL DEFAULT 'x' "
       "MIN 'a' MAX 'zz' CHARCASE UPPER, m MEMO COMPRESS 6, "
       "CONSTRAINT k UNIQUE NOCASE PRIMARY KEY (b DESC, RecordID) COMPRESS FULL NOKEYSTATS "
       "TEXT INDEX (b, m))",
       {Column(1, "a", dtInteger), options, memo},
       {[] {
         // The constraint's name k is not kept: a primary key is expected with an empty name.
         // UNIQUE and NOCASE become the two true arguments. The lambda is there because
         // NoKeyStatistics must be set after Key returns.
         TMORVATIndexDefinition key = Key("", {{2, true}, {RecordIDFieldNum}}, true, true, icFull);
         key.NoKeyStatistics = true;
         return key;
       }()},
       text},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (RecordHash))",
       {Column(1, "a", dtInteger)},
       {Key("", {{RecordHashFieldNum}})},
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const TMORVATQueryManager& query = PrepareSql(c.Sql);
    EXPECT_EQ(query.FieldDefinitions(), c.Fields);
    // IndexCount leaves out the primary index, hence the + 1: UNIQUE on a with PRIMARY KEY (b)
    // fills two slots and counts 1. It is an ASSERT because the loop below relies on the sizes
    // agreeing.
    ASSERT_EQ(query.IndexCount() + 1u, c.Indexes.size());
    for (std::size_t i = 0; i < c.Indexes.size(); ++i)
      EXPECT_EQ(query.IndexDefinitions()[i], c.Indexes[i]) << "slot " << i;
    // The text index is not part of IndexCount either: the fifth case has one and still counts 0
    // secondary indexes.
    EXPECT_EQ(query.IndexDefinitions()[TextIndexPos], c.TextIndex);
    // Looks at the second field, or at the first when there is only one. With 3 columns, 1 % 3
    // picks index 1 and number 2; with 1 column, 1 % 1 picks index 0 and number 1.
    EXPECT_EQ(Statement->QueryManager()->CreateFields().at(1 % c.Fields.size())->FieldNum(),
              1 % c.Fields.size() + 1);
  }
}

TEST_F(TableDefinitionTest, CreateTableMakesTheTable) {
  Execute("CREATE TABLE t (a INTEGER UNIQUE, b INTEGER, PRIMARY KEY (b))");
  Execute("INSERT INTO t VALUES (1, 2)");
  // Repeats a = 1, which the column's UNIQUE index refuses; b = 3 is new.
  EXPECT_EQ(ErrorOf("INSERT INTO t VALUES (1, 3)").Code, ErrDuplicateKey);
  // Repeats b = 2. The primary key refuses it although it was declared without UNIQUE and its
  // definition has KeyUnique false.
  EXPECT_EQ(ErrorOf("INSERT INTO t VALUES (4, 2)").Code, ErrDuplicateKey);
  EXPECT_EQ(Select("SELECT * FROM t"), (std::vector<std::string>{"1 | 2"}));

  // Made once; IF NOT EXISTS leaves it, and without it the cursor says it
  // exists.
  const auto files = Files();
  // The column list differs from the table's on purpose: the existing table is neither compared
  // with it nor changed to match.
  Execute("CREATE TABLE IF NOT EXISTS t (z INTEGER)");
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(ErrorOf("CREATE TABLE t (z INTEGER)").Code, ErrTableExists);
  EXPECT_EQ(Files(), files);

  // Two primary keys: the second is a secondary index without a name.
  EXPECT_EQ(ErrorOf("CREATE TABLE t2 (a INTEGER PRIMARY KEY, b INTEGER, PRIMARY KEY (b))").Code,
            ErrInvalidIndexName);
}

TEST_F(TableDefinitionTest, NamesAndTextsAreCutToTheirFields) {
  // Both texts are longer than their fields: 70 characters are cut to 60 for an index name, and
  // 120 to 100 for a description. Neither cut raises an error.
  const std::string name(70, 'n');
  const std::string description(120, 'd');
  Execute("CREATE TABLE t (a INTEGER DESCRIPTION '" + description + "', DESCRIPTION '" +
          description + "')");
  EXPECT_EQ(Statement->QueryManager()->FieldDefinitions().at(0).Description.Str(),
            description.substr(0, 100));
  // Only prepared, so the index is never made; the cut is already visible in the definition.
  const TMORVATQueryManager& query = PrepareSql("CREATE INDEX " + name + " ON t (a)");
  EXPECT_EQ(query.IndexDefinitions()[0].IndexName.Str(), name.substr(0, 60));
}

TEST_F(TableDefinitionTest, TooManyColumnsIndexesOrKeyFieldsAreRefusedAtPreparation) {
  // Builds "c1 INTEGER, c2 INTEGER, ..." with Option after each type, so " UNIQUE" gives one
  // secondary index for each column.
  const auto columns = [](std::size_t Count, std::string_view Option) {
    std::string list;
    for (std::size_t i = 1; i <= Count; ++i)
      list += (i > 1 ? ", c" : "c") + std::to_string(i) + " INTEGER" + std::string(Option);
    return list;
  };
  // Cycles through c2, c3, c1, c2 and so on, since i % 3 + 1 stays within 1 to 3. The names all
  // exist in a three-column table, which leaves the number of key fields as the only thing to
  // refuse.
  const auto keyFields = [](std::size_t Count) {
    std::string list;
    for (std::size_t i = 1; i <= Count; ++i)
      list += (i > 1 ? ", c" : "c") + std::to_string(i % 3 + 1);
    return list;
  };
  // The counts lie one past what is accepted: 1025 columns against the 1024 created below, and 32
  // UNIQUE columns against 31. The CREATE INDEX case expects the limit error although table t does
  // not exist at that point.
  struct TCase {
    std::string Sql;
    TMORVATErrorCode Code;
  } cases[] = {
      {"CREATE TABLE t (" + columns(1025, "") + ")", ErrFieldLimits},
      {"CREATE TABLE t (" + columns(32, " UNIQUE") + ")", ErrIndexLimits},
      {"CREATE TABLE t (" + columns(3, "") + ", PRIMARY KEY (" + keyFields(129) + "))",
       ErrIndexLimits},
      {"CREATE TABLE t (" + columns(3, "") + " TEXT INDEX (" + keyFields(129) + "))",
       ErrIndexLimits},
      {"CREATE INDEX i ON t (" + keyFields(129) + ")", ErrIndexLimits},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql.substr(0, 60));
    // PrepareSql rather than Execute, so the error is shown to come before anything is carried
    // out.
    const TSqlError error = SqlErrorOf([&] { PrepareSql(c.Sql); });
    EXPECT_EQ(error.Code, c.Code);
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/t.dat"));
  }
  // At the limits the cursor takes the table.
  Execute("CREATE TABLE t (" + columns(31, " UNIQUE") + ")");
  // Table u is left full with 1024 columns, which the ALTER TABLE check after it needs.
  Execute("CREATE TABLE u (" + columns(1024, "") + ")");
  // ALTER TABLE may not add past the limit either.
  EXPECT_EQ(ErrorOf("ALTER TABLE u ADD x INTEGER").Code, ErrFieldLimits);
}

// ---------------------------------------------------------------------------
// CREATE INDEX

TEST_F(TableDefinitionTest, CreateIndexDefinitionAndExecution) {
  Execute("CREATE TABLE Hellig (RecId AutoInc, Navn VARCHAR(20), Dato Date)");
  Execute("INSERT INTO Hellig (Navn, Dato) VALUES ('b', '2024-01-02')");
  Execute("INSERT INTO Hellig (Navn, Dato) VALUES ('a', '2024-01-01')");
  // The first INDEX options stand before the word INDEX and the compression after the key.
  // RecordID is accepted as a key field beside real columns.
  const TMORVATQueryManager& query = PrepareSql(
      "CREATE NOCASE INDEX IF NOT EXISTS \"DatoIdx\" ON Hellig(Dato DESC, RecordID) "
      "COMPRESS FULL");
  // The new index is described in slot 0, so no secondary index is counted, although it becomes
  // one when the statement runs.
  EXPECT_EQ(query.IndexCount(), 0);
  EXPECT_EQ(query.IndexDefinitions()[0],
            Key("DatoIdx", {{3, true}, {RecordIDFieldNum}}, false, true, icFull));
  ExecutePrepared();
  // Run again it finds the index and leaves the files.
  const auto files = Files();
  // Runs the same prepared statement again without parsing it anew. IF NOT EXISTS turns this
  // second run into one that writes nothing.
  ExecutePrepared();
  EXPECT_EQ(Files(), files);
  // The name alone decides: this index is over another column, yet it clashes with the existing
  // DatoIdx.
  EXPECT_EQ(ErrorOf("CREATE INDEX DatoIdx ON Hellig(Navn)").Code, ErrIndexExists);

  // The position is that of the unknown name. "CREATE INDEX i ON Hellig(" takes 25 characters, so
  // Nope starts at column 26.
  EXPECT_EQ(ErrorOf("CREATE INDEX i ON Hellig(Nope)"),
            ParseError("Expected column name but instead found Nope in CREATE INDEX SQL statement",
                       1, 26));
  // A missing table is reported as a missing file, not as a parse error.
  EXPECT_EQ(ErrorOf("CREATE INDEX i ON Missing(Navn)").Code, ErrFileNotFound);
}

TEST_F(TableDefinitionTest, AUniqueIndexOverDuplicatesFailsUnlessAHandlerLetsRowsGo) {
  Execute("CREATE TABLE t (a INTEGER, b INTEGER)");
  // b is i % 2, so rows 1 to 4 hold 1, 0, 1, 0: rows 3 and 4 repeat the values of rows 1 and 2.
  for (int i = 1; i <= 4; ++i)
    Execute("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i % 2) + ")");
  const auto files = Files();
  const TSqlError error = ErrorOf("CREATE UNIQUE INDEX ub ON t (b)");
  EXPECT_EQ(error.Code, ErrDuplicateKey);
  // The failed build leaves no trace: neither a partly made index nor a changed table file.
  EXPECT_EQ(Files(), files);
  // So does a primary key over them.
  EXPECT_EQ(ErrorOf("ALTER TABLE t ADD PRIMARY KEY (b)").Code, ErrDuplicateKey);
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(Select("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"4"}));

  // A handler is asked, and its answer to go on removes the later rows.
  std::vector<TDataLossCause> asked;
  // Without a handler the same statement failed above. Setting Continue accepts the loss of the
  // row in question.
  Statement->OnDataLost = [&](TDataLossCause Cause, const std::string&, bool& Continue, bool&) {
    asked.push_back(Cause);
    Continue = true;
  };
  Execute("CREATE UNIQUE INDEX ub ON t (b)");
  // Asked once for each row that repeats a key, here for a = 3 and a = 4. The first row with a
  // given key stays without a question.
  EXPECT_EQ(asked, (std::vector<TDataLossCause>{dlKeyViolation, dlKeyViolation}));
  EXPECT_EQ(Select("SELECT a FROM t"), (std::vector<std::string>{"1", "2"}));
}

// ---------------------------------------------------------------------------
// ALTER TABLE

class AlterTableTest : public TableDefinitionTest {
 protected:
  // The base set-up goes first, because Execute needs the database and statement it provides.
  void SetUp() override {
    TableDefinitionTest::SetUp();
    Execute("CREATE TABLE t (a INTEGER, b VARCHAR(10), c INTEGER)");
    Execute("INSERT INTO t VALUES (1, 'x', 10)");
    Execute("INSERT INTO t VALUES (2, 'y', 20)");
  }
};

// Clauses apply in the order written, each to the result of the one before. ADD d AT 3 gives a, b,
// d, c, and ADD e AT 1 then puts e in front. Positions count from 1, and one past the end, such as
// AT 9 or AT 99, means last.
TEST_F(AlterTableTest, ColumnChangesMergeWithTheTablesColumns) {
  struct TCase {
    const char* Sql;
    // A redefined or renamed column keeps its number, while an added one gets the next number
    // after the table's highest. Dropping b and adding b again therefore gives b#4, not b#2.
    std::vector<std::string> Columns;
    // Not the same as a changed column list: LAST AUTOINC and DESCRIPTION set it with the columns
    // untouched, while REDEFINE c AT 1, which only moves a column, does not.
    bool Altered;
  } cases[] = {
      {"ALTER TABLE t ADD d INTEGER AT 1", {"d#4", "a#1", "b#2", "c#3"}, true},
      {"ALTER TABLE t ADD d INTEGER AT 9", {"a#1", "b#2", "c#3", "d#4"}, true},
      {"ALTER TABLE t ADD d INTEGER AT 3, ADD e INTEGER AT 1",
       {"e#5", "a#1", "b#2", "d#4", "c#3"},
       true},
      {"ALTER TABLE t REDEFINE a VARCHAR(20) AT 99", {"b#2", "c#3", "a#1"}, true},
      {"ALTER TABLE t REDEFINE c AT 1", {"c#3", "a#1", "b#2"}, false},
      {"ALTER TABLE t REDEFINE a z VARCHAR(20)", {"z#1", "b#2", "c#3"}, true},
      {"ALTER TABLE t DROP b, ADD b DATE", {"a#1", "c#3", "b#4"}, true},
      {"ALTER TABLE t ADD IF NOT EXISTS A INTEGER, DROP IF EXISTS q, REDEFINE IF EXISTS q INTEGER,",
       {"a#1", "b#2", "c#3"},
       false},
      {"ALTER TABLE t LAST AUTOINC 5", {"a#1", "b#2", "c#3"}, true},
      {"ALTER TABLE t DESCRIPTION 'x'", {"a#1", "b#2", "c#3"}, true},
      {"ALTER TABLE t", {"a#1", "b#2", "c#3"}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    // Only prepared, so table t stays the same and every case starts from a, b, c.
    const TMORVATQueryManager& query = PrepareSql(c.Sql);
    EXPECT_EQ(Names(query), c.Columns);
    EXPECT_EQ(query.StructureAltered(), c.Altered);
    // Table t declares no primary key, so the definitions carry the automatic one over the record
    // ID.
    EXPECT_EQ(query.IndexDefinitions()[0].KeyFields[0], RecordIDFieldNum);
  }
  // The cursor is closed after the preparation: another statement can
  // change the table.
  Execute("ALTER TABLE t ADD d INTEGER AT 1");
  // Execution renumbers the columns by position: d was #4 in the prepared definitions and is #1 in
  // the finished table.
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"d#1 6 0", "a#2 6 0", "b#3 1 10", "c#4 6 0"}));
  EXPECT_EQ(Select("SELECT * FROM t"),
            (std::vector<std::string>{"NULL | 1 | x | 10", "NULL | 2 | y | 20"}));
}

// Column names match without regard to case, so B clashes with b, and the message repeats the
// spelling of the statement. The last number is where the offending name starts: "ALTER TABLE t
// ADD " is 18 characters, hence 19.
TEST_F(AlterTableTest, ColumnClauseErrors) {
  struct TCase {
    const char* Sql;
    TSqlError Error;
  } cases[] = {
      {"ALTER TABLE t ADD B INTEGER",
       ParseError("Duplicate B column not allowed in ALTER TABLE SQL statement", 1, 19)},
      {"ALTER TABLE t REDEFINE q INTEGER",
       ParseError("Expected column name but instead found q in ALTER TABLE SQL statement", 1, 24)},
      {"ALTER TABLE t DROP q",
       ParseError("Expected column name but instead found q in ALTER TABLE SQL statement", 1, 20)},
      {"ALTER TABLE t ADD PRIMARY KEY (q)",
       ParseError("Expected column name but instead found q in ALTER TABLE SQL statement", 1, 32)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(ErrorOf(c.Sql), c.Error);
  }
  EXPECT_EQ(ErrorOf("ALTER TABLE Missing ADD q INTEGER").Code, ErrFileNotFound);
  // IF EXISTS on a missing table does nothing.
  Execute("ALTER TABLE IF EXISTS Missing ADD q INTEGER");
}

TEST_F(AlterTableTest, PrimaryKeyChanges) {
  Execute("ALTER TABLE t ADD PRIMARY KEY (a)");
  // The definitions can still be read after the statement has run.
  EXPECT_EQ(Statement->QueryManager()->IndexDefinitions()[0], Key("", {{1}}));
  // An existing primary key is not silently replaced by ADD. The position is that of the word
  // PRIMARY.
  EXPECT_EQ(ErrorOf("ALTER TABLE t ADD PRIMARY KEY (c)"),
            ParseError("Cannot REDEFINE an existing primary index using the ADD keyword in ALTER "
                       "TABLE SQL statement",
                       1, 19));
  // This works because the clauses run in order: DROP removes the key first, so ADD finds none.
  // REDEFINE below does the same in one clause.
  Execute("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (c DESC)");
  EXPECT_EQ(Statement->QueryManager()->IndexDefinitions()[0], Key("", {{3, true}}));
  Execute("ALTER TABLE t REDEFINE PRIMARY KEY (b)");
  Execute("INSERT INTO t VALUES (3, 'a', 30)");
  // The row with b = 'a' was inserted last but comes first, which shows that the new primary key
  // on b orders the rows.
  EXPECT_EQ(Select("SELECT b FROM t", /*Live=*/true), (std::vector<std::string>{"a", "x", "y"}));
  Execute("ALTER TABLE t DROP PRIMARY KEY");
  EXPECT_EQ(Statement->QueryManager()->IndexDefinitions()[0], RecordIdKey());
}

TEST_F(AlterTableTest, RedefineRenamesAndRetypesKeepingTheValues) {
  // Column a gets a new name and type, while b gets only a description and must keep its type and
  // length of 10.
  Execute("ALTER TABLE t REDEFINE a b2 VARCHAR(20), REDEFINE b DESCRIPTION 'Navn'");
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"b2#1 1 20", "b#2 1 10", "c#3 6 0"}));
  EXPECT_EQ(Select("SELECT * FROM t"), (std::vector<std::string>{"1 | x | 10", "2 | y | 20"}));
}

TEST_F(AlterTableTest, AnAlterThatAltersNothingLeavesTheFiles) {
  const auto files = Files();
  // Column c exists as INTEGER, so the VARCHAR(5) is ignored: IF NOT EXISTS goes by the name and
  // not by the type. The trailing comma is accepted.
  Execute("ALTER TABLE t ADD IF NOT EXISTS a INTEGER, ADD IF NOT EXISTS c VARCHAR(5),");
  EXPECT_EQ(Files(), files);
  // LAST AUTOINC alone alters.
  Execute("ALTER TABLE t LAST AUTOINC 41 NOBACKUP");
  EXPECT_NE(Files(), files);
  // The rows already in the table are numbered too, going on from the 41 set above: the two rows
  // get 42 and 43.
  Execute("ALTER TABLE t ADD n AUTOINC");
  EXPECT_EQ(Select("SELECT n FROM t"), (std::vector<std::string>{"42", "43"}));
}

TEST_F(AlterTableTest, DroppingAnIndexedColumnFailsWithTheTableUnchanged) {
  Execute("CREATE INDEX ci ON t (c)");
  // Taken after the index is made, so the comparison below covers the index as well as the table.
  const auto files = Files();
  // Index ci still refers to column c. It is not dropped along with the column; the whole
  // statement fails instead.
  EXPECT_EQ(ErrorOf("ALTER TABLE t DROP c").Code, ErrInvalidIndexFieldNumber);
  EXPECT_EQ(Files(), files);
  // The cursor was closed: the table can be dropped.
  Execute("DROP TABLE t");
}

TEST_F(AlterTableTest, AnUpgradeStepWithTrailingCommasRunTwiceGivesTheSameSchema) {
  Execute("CREATE TABLE System (Id INTEGER, EmailHost VarChar(60), PBSTest INTEGER)");
  const std::string step =
      "ALTER TABLE System ADD IF NOT EXISTS DebExport VarChar(60), "
      "ADD IF NOT EXISTS KreExport VarChar(60), REDEFINE EmailHost VarChar(200), "
      "DROP IF EXISTS PBSTest,";
  // The first run adds both columns, widens EmailHost and drops PBSTest. The new columns end as #3
  // and #4 because PBSTest's place is closed up.
  Execute(step);
  const std::vector<std::string> schema = Columns("System");
  EXPECT_EQ(schema, (std::vector<std::string>{"Id#1 6 0", "EmailHost#2 1 200", "DebExport#3 1 60",
                                              "KreExport#4 1 60"}));
  // On the second run the columns exist, EmailHost already has its new length and PBSTest is gone,
  // so no clause has anything left to change.
  Execute(step);
  EXPECT_EQ(Columns("System"), schema);
}

TEST_F(AlterTableTest, AStructureChangeCommitsTheTransactionFirst) {
  for (const char* change : {"CREATE INDEX ai ON t (a)", "ALTER TABLE t ADD z INTEGER"}) {
    SCOPED_TRACE(change);
    Execute("START TRANSACTION");
    Execute("INSERT INTO t (a) VALUES (7)");
    Execute(change);
    // ROLLBACK finds no transaction, because the structure change has already ended it by
    // committing.
    EXPECT_EQ(ErrorOf("ROLLBACK").Message,
              "No transaction in progress for " + Database->ProperDatabaseName() + " database");
    EXPECT_EQ(Select("SELECT COUNT(*) FROM t WHERE a = 7"), (std::vector<std::string>{"1"}));
    // Takes the row out again so that the second pass also counts exactly 1.
    Execute("DELETE FROM t WHERE a = 7");
  }
}

// ---------------------------------------------------------------------------
// Maintenance statements

class MaintenanceTest : public TableDefinitionTest {
 protected:
  void SetUp() override {
    TableDefinitionTest::SetUp();
    Remake();
  }
  // Table t (a, b, d) with three rows and an index on b.
  void Remake() {
    // IF EXISTS lets this run both for the first set-up and after a statement that has removed the
    // table.
    Execute("DROP TABLE IF EXISTS t");
    Execute("CREATE TABLE t (a INTEGER, b VARCHAR(10), d DATE)");
    Execute("INSERT INTO t VALUES (1, 'x', '2024-01-31')");
    // The NULL date shows how exports write an empty value.
    Execute("INSERT INTO t VALUES (2, 'y', NULL)");
    Execute("INSERT INTO t VALUES (3, 'z', '2024-02-01')");
    Execute("CREATE INDEX bi ON t (b)");
  }
  std::string Path(std::string_view Name) const { return Dir() + "/" + std::string(Name); }
  std::string Text(std::string_view Name) const {
    // Binary mode keeps the \r\n line ends as they are in the file, which the export checks
    // compare.
    std::ifstream in(Path(Name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(std::string_view Name, std::string_view Text) const {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before an IMPORT reads it.
    std::ofstream(Path(Name), std::ios::binary) << Text;
  }
  // Sorted by a, so that the comparison does not depend on the stored order, which OPTIMIZE ... ON
  // bi may change.
  std::vector<std::string> Rows() { return Select("SELECT * FROM t ORDER BY a"); }
};

TEST_F(MaintenanceTest, EachStatementIsItsCursorOperation) {
  const std::vector<std::string> all{"1 | x | 2024-01-31", "2 | y | NULL", "3 | z | 2024-02-01"};
  struct TCase {
    std::string Sql;
    // Rows handled by the statement: 3 for emptying, optimizing and exporting. Verify, repair,
    // upgrade and the IF EXISTS cases that find nothing report 0.
    std::int32_t Affected;
    std::vector<std::string> Rows;  // of t afterwards
  } cases[] = {
      {"EMPTY TABLE t", 3, {}},
      {"EMPTY TABLE IF EXISTS nope", 0, all},
      {"OPTIMIZE TABLE t ON bi NOBACKUP", 3, all},
      {"OPTIMIZE TABLE IF EXISTS nope", 0, all},
      {"EXPORT TABLE t TO \"" + Path("all.txt") + "\"", 3, all},
      {"EXPORT TABLE t TO \"" + Path("cols.txt") + "\" DELIMITER ';' WITH HEADERS COLUMNS (d, a)",
       3, all},
      {"VERIFY TABLE t", 0, all},
      {"REPAIR TABLE t FORCEINDEXREBUILD", 0, all},
      {"UPGRADE TABLE t", 0, all},
      {"DROP INDEX t.bi", 0, all},
      {"DROP INDEX IF EXISTS t.nope", 0, all},
      {"DROP INDEX IF EXISTS t.PRIMARY", 0, all},
      {"RENAME TABLE IF EXISTS nope TO t2", 0, all},
      {"DROP TABLE IF EXISTS nope", 0, all},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    // A fresh table for each case, since EMPTY TABLE and DROP INDEX would otherwise change what
    // the next one sees. The exported files are not touched by this and are read after the loop.
    Remake();
    Execute(c.Sql);
    EXPECT_EQ(Statement->RowsAffected(), c.Affected);
    EXPECT_EQ(Rows(), c.Rows);
  }
  // Strings are quoted, numbers and dates are not, and a NULL is written as nothing between the
  // delimiters.
  EXPECT_EQ(Text("all.txt"), "1,\"x\",2024-01-31\r\n2,\"y\",\r\n3,\"z\",2024-02-01\r\n");
  // The header line and the values follow the COLUMNS list, d before a, and not the table's field
  // order.
  EXPECT_EQ(Text("cols.txt"), "d;a\r\n2024-01-31;1\r\n;2\r\n2024-02-01;3\r\n");

  // The index is gone, the table's other files stay.
  Execute("DROP INDEX t.bi");
  EXPECT_EQ(SqlErrorOf([&] { Execute("DROP INDEX t.bi"); }).Code, ErrInvalidIndexName);
  // Without an index name, or with PRIMARY, the primary index is meant: a
  // table's own gives way to the automatic one.
  Execute("ALTER TABLE t ADD PRIMARY KEY (a)");
  // The refusal proves that the key on a is in force before it is dropped.
  EXPECT_EQ(SqlErrorOf([&] { Execute("INSERT INTO t VALUES (1, 'w', NULL)"); }).Code,
            ErrDuplicateKey);
  // PRIMARY is recognised in lower case too.
  Execute("DROP INDEX IF EXISTS t.primary");
  Execute("ALTER TABLE t ADD PRIMARY KEY (b)");
  Execute("DROP INDEX t");
  EXPECT_EQ(Columns("t").size(), 3u);
  // Repeats a = 1, which is accepted now that the primary key on a is gone. It makes the fourth
  // row counted below.
  Execute("INSERT INTO t VALUES (1, 'w', NULL)");

  Execute("RENAME TABLE t TO t2");
  EXPECT_FALSE(std::filesystem::exists(Path("t" + GetEngineManager().DataExtension())));
  EXPECT_EQ(Select("SELECT COUNT(*) FROM t2"), (std::vector<std::string>{"4"}));
  Execute("DROP TABLE t2");
  EXPECT_FALSE(std::filesystem::exists(Path("t2" + GetEngineManager().DataExtension())));
}

TEST_F(MaintenanceTest, ExportAndImportFieldLists) {
  // An unknown column: no file.
  EXPECT_EQ(SqlErrorOf([&] {
              // The first column is valid and the second is not, so the list must be checked
              // before the file is made.
              Execute("EXPORT TABLE t TO \"" + Path("bad.txt") + "\" COLUMNS (a, nope)");
            }).Code,
            ErrInvalidFieldName);
  EXPECT_FALSE(std::filesystem::exists(Path("bad.txt")));

  // The file's first line names the columns, in its own order.
  Write("in.txt", "\"b\",\"a\"\r\n\"v\",7\r\n\"w\",8\r\n");
  Execute("IMPORT TABLE t FROM \"" + Path("in.txt") + "\" WITH HEADERS");
  // The header line is not counted as a row. Column d, which the file does not name, becomes NULL
  // in both rows.
  EXPECT_EQ(Statement->RowsAffected(), 2);
  // Without headers the columns are the table's in field order, or COLUMNS'.
  Write("plain.txt", "9,\"u\",2024-03-01\r\n");
  Execute("IMPORT TABLE t FROM \"" + Path("plain.txt") + "\"");
  Write("cols.txt", "2024-03-02;10\r\n");
  Execute("IMPORT TABLE t FROM \"" + Path("cols.txt") + "\" DELIMITER ';' COLUMNS (d, a)");
  // One row came from each file without headers. The last one gave only d and a, so its b is NULL.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1 | x | 2024-01-31", "2 | y | NULL",
                                              "3 | z | 2024-02-01", "7 | v | NULL", "8 | w | NULL",
                                              "9 | u | 2024-03-01", "10 | NULL | 2024-03-02"}));

  // Files that cannot be read or made: the table unchanged.
  const auto files = Files();
  EXPECT_EQ(SqlErrorOf([&] { Execute("IMPORT TABLE t FROM \"" + Path("none.txt") + "\""); }).Code,
            ErrFileNotFound);
  // The folder of the target does not exist, and this is reported with the same code as a missing
  // import file.
  EXPECT_EQ(
      SqlErrorOf([&] { Execute("EXPORT TABLE t TO \"" + Path("no/such/dir.txt") + "\""); }).Code,
      ErrFileNotFound);
  EXPECT_EQ(Files(), files);
}

TEST_F(MaintenanceTest, VerifyOfADamagedTableLogsAndRaisesNothing) {
  // The data header's first free record beyond the table.
  mtest::PatchBytes(Path("t" + GetEngineManager().DataExtension()), 25, {0xF4, 0x01, 0, 0});
  std::vector<std::string> log;
  // VERIFY reports what it finds through OnLog. Execute returning normally is itself the check
  // that damage raises no error.
  Statement->OnLog = [&](const std::string& Line) { log.push_back(Line); };
  Execute("VERIFY TABLE t");
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& Line) {
                           return Line.find("Invalid next free record pointer") !=
                                  std::string::npos;
                         }),
            log.end());
  Execute("REPAIR TABLE t");
  // Cleared so that only the second VERIFY is judged and not the lines from before or during the
  // repair.
  log.clear();
  Execute("VERIFY TABLE t");
  EXPECT_EQ(std::count_if(
                log.begin(), log.end(),
                [](const std::string& Line) { return Line.find("Invalid") != std::string::npos; }),
            0);
  // The repair must mend the header without losing rows.
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(MaintenanceTest, ATableInUseByAnotherProcessIsLeftAlone) {
  // The child opens its own session on the same folder and holds table t open through a cursor.
  // Directory is copied into the lambda.
  ChildProcess child([Directory = Dir()](ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", Directory, false, false);
    TMORVATCursor cursor(*database);
    cursor.SetTableName("t");
    cursor.OpenCursor();
    // Sent only once the cursor is open, so the parent cannot start its statements before the
    // table is in use.
    Self.SignalParent();
    // The table stays open until the parent gives the word. If that never comes, the exit code 1
    // makes the parent's Join check fail.
    if (!Self.WaitForParent()) return 1;
    cursor.CloseCursor(false);
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  const auto files = Files();
  // RENAME TABLE has to stay last, because ExecutePrepared below runs whichever statement was
  // prepared last.
  const char* statements[] = {"ALTER TABLE t ADD e INTEGER",
                              "CREATE INDEX ai ON t (a)",
                              "DROP TABLE t",
                              "EMPTY TABLE t",
                              "OPTIMIZE TABLE t",
                              "REPAIR TABLE t",
                              "RENAME TABLE t TO t2"};
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    const TSqlError error = SqlErrorOf([&] { Execute(sql); });
    // The same error is expected whether the statement fails while preparing or while executing.
    EXPECT_EQ(error.Code, ErrAccessDenied);
    EXPECT_EQ(Files(), files);
    // Failed at preparation (the definitions read the table) the statement
    // is gone, else its cursor is closed.
    const TMORVATQueryManager* query = Statement->QueryManager();
    // A cursor left open here would keep the table in use by this process after the child has let
    // go.
    EXPECT_TRUE(query == nullptr || !query->ResultCursor()->IsOpen());
  }
  child.SignalChild();
  // Waiting for the child to exit makes sure the table is free before the statement is tried
  // again.
  ASSERT_EQ(child.Join(), 0);
  // The failed statement runs once the table is free.
  ExecutePrepared();
  // The rename has now gone through, so the data file under the old name is gone.
  EXPECT_FALSE(std::filesystem::exists(Path("t.dat")));
  // Adding e succeeds only because the refused ALTER TABLE in the loop had not added it. With a, b
  // and d that makes the four columns checked below.
  Execute("ALTER TABLE t2 ADD e INTEGER");
  Execute("RENAME TABLE t2 TO t");
  EXPECT_EQ(Columns("t").size(), 4u);
}

}  // namespace
}  // namespace mtest
