// What a parse of CREATE TABLE, ALTER TABLE and CREATE INDEX builds: the
// column and index clauses with their options and the table options, each
// with its Set flag (the parse errors are in cases/table_errors.case).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/expr/expr_verifier.h"
#include "engine/sql/sql_test_fixture.h"

namespace mtest {
namespace {

using namespace morvat;

using TableParserTest = SqlTest;

// Each row puts one type behind a column name, and the result is read from both the clause and its
// expression node. ParseColumnType starts length and decimals at 0 and fills them only for the
// types that carry them, so most rows expect zeros.
TEST_F(TableParserTest, EveryTypeName) {
  struct TCase {
    const char* Type;
    TMORVATDataType DataType;
    TMORVATSubType SubType;
    // For a string this is the node's DataSize less one, for the byte types the DataSize itself.
    // So CHAR(512) and BYTES(512) both give 512, and GUID, which is written without a length,
    // gives 38 from a size of 39.
    std::uint16_t Length;
    // Only dtBCD passes its scale on: DECIMAL(20, 4) gives 4, while FLOAT(10, 2) is accepted and
    // still gives 0. The precision, 20 or 10 here, reaches neither this member nor Length.
    std::uint8_t Decimals;
  };
  // The lengths sit on the verifier's limits: 1 and 512, and 256 for WIDECHAR because a wide
  // character counts two. The rows in mixed or lower case show that type words match in any case.
  // BLOB is a type here because it follows a name; it ends the column list only at the start of an
  // entry.
  const TCase cases[] = {
      {"SMALLINT", dtSmallInt, sbNone, 0, 0},
      {"WORD", dtWord, sbNone, 0, 0},
      {"INTEGER", dtInteger, sbNone, 0, 0},
      {"INT", dtInteger, sbNone, 0, 0},
      {"INTEGER IDENTITY", dtInteger, sbAutoInc, 0, 0},
      {"int identity", dtInteger, sbAutoInc, 0, 0},
      {"AUTOINC", dtInteger, sbAutoInc, 0, 0},
      {"LARGEINT", dtLargeInt, sbNone, 0, 0},
      {"FLOAT", dtFloat, sbNone, 0, 0},
      {"FLOAT(10, 2)", dtFloat, sbNone, 0, 0},
      {"MONEY", dtFloat, sbMoney, 0, 0},
      {"DECIMAL", dtBCD, sbNone, 0, 0},
      {"DECIMAL(20, 4)", dtBCD, sbNone, 0, 4},
      {"NUMERIC(10, 0)", dtBCD, sbNone, 0, 0},
      {"CHARACTER(10)", dtString, sbFixed, 10, 0},
      {"CHAR(512)", dtString, sbFixed, 512, 0},
      {"VARCHAR(1)", dtString, sbNone, 1, 0},
      {"VarChar(512)", dtString, sbNone, 512, 0},
      {"WIDECHAR(256)", dtString, sbWide, 256, 0},
      {"GUID", dtString, sbGUID, 38, 0},
      {"BYTES(512)", dtBytes, sbNone, 512, 0},
      {"BINARY(1)", dtBytes, sbNone, 1, 0},
      {"VARBYTES(20)", dtVarBytes, sbNone, 20, 0},
      {"VARBINARY(20)", dtVarBytes, sbNone, 20, 0},
      {"DATE", dtDate, sbNone, 0, 0},
      {"TIME", dtTime, sbNone, 0, 0},
      {"TIMESTAMP", dtTimestamp, sbNone, 0, 0},
      {"BOOLEAN", dtBoolean, sbNone, 0, 0},
      {"BOOL", dtBoolean, sbNone, 0, 0},
      {"BIT", dtBoolean, sbNone, 0, 0},
      {"BLOB", dtBlob, sbNone, 0, 0},
      {"LONGVARBINARY", dtBlob, sbNone, 0, 0},
      {"LONGVARCHAR", dtBlob, sbMemo, 0, 0},
      {"MEMO", dtBlob, sbMemo, 0, 0},
      {"GRAPHIC", dtBlob, sbGraphic, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    TMORVATQueryManager& query = Prepare(std::string("CREATE TABLE t (a ") + c.Type + ")");
    // An ASSERT, since the next line indexes the list and must not run when it is empty.
    ASSERT_EQ(query.CreateFields().size(), 1u);
    const TMORVATCreateField& field = *query.CreateFields()[0];
    EXPECT_EQ(field.FieldName(), "a");
    EXPECT_EQ(field.DataType(), c.DataType);
    EXPECT_EQ(field.SubType(), c.SubType);
    EXPECT_EQ(field.Length(), c.Length);
    EXPECT_EQ(field.Decimals(), c.Decimals);
    // The column's node carries the type it was read with.
    EXPECT_EQ(field.ExpressionTokens()->DataType(), c.DataType);
  }
}

// The options are written in the order in which ParseColumnOptions tests for them. It is one pass
// of optional steps, so an option placed too early or repeated would be left unread and fail at
// the "," or ")" check.
TEST_F(TableParserTest, CreateTableColumnsAndTheirOptions) {
  // TEXT is one of ColumnListEndWords, so the list would end at the third entry if the name were
  // bare; the brackets keep it a column. The "," before the last ")" is accepted because the loop
  // in ParseCreateTable tests for ")" before it reads another entry.
  TMORVATQueryManager& query = Prepare(
      "CREATE TABLE IF NOT EXISTS data\\Konti (\n"
      "  a INTEGER DESCRIPTION 'Beløb' NOT NULL DEFAULT 0 MIN 0 MAX 10 CHARCASE NOCHANGE "
      "COMPRESS 255,\n"
      "  b VARCHAR(10) DESCRIPTION Navn NULLABLE DEFAULT -5 MINIMUM 'a''b' MAXIMUM "
      "current_date CHARCASE UPPER,\n"
      "  [Text] MEMO DEFAULT +1.5E3 CHARCASE LOWER COMPRESS 9,\n"
      "  \"Index\" TIMESTAMP,\n"
      ")");
  EXPECT_EQ(query.QueryType(), sqlCreateTable);
  EXPECT_TRUE(query.OnlyIfNotExists());
  // The backslash of the written path comes back as a slash, and the case of the name is kept.
  EXPECT_EQ(query.ResultTableName(), "data/Konti");
  const auto& fields = query.CreateFields();
  ASSERT_EQ(fields.size(), 4u);

  const TMORVATCreateField& a = *fields[0];
  EXPECT_EQ(a.Description(), "Beløb");
  EXPECT_TRUE(a.DescriptionSet());
  EXPECT_TRUE(a.Required());
  EXPECT_TRUE(a.RequiredSet());
  // DEFAULT, MIN and MAX are kept as text; ParseDefaultValue neither converts them nor compares
  // them with the column's type. That is why b, a VARCHAR, can take the default -5.
  EXPECT_EQ(a.DefaultValue(), "0");
  EXPECT_TRUE(a.DefaultValueSet());
  EXPECT_EQ(a.MinimumValue(), "0");
  EXPECT_TRUE(a.MinimumValueSet());
  EXPECT_EQ(a.MaximumValue(), "10");
  EXPECT_TRUE(a.MaximumValueSet());
  EXPECT_EQ(a.CharCase(), ccNoChange);
  // NOCHANGE sets the flag as well, so a column that asks for it can be told from one that says
  // nothing about case.
  EXPECT_TRUE(a.CharCaseSet());
  // 255 is the largest value ParseIntegerValue lets through here; 256 would be refused instead of
  // wrapping to 0 in the 8-bit member.
  EXPECT_EQ(a.Compression(), 255);
  EXPECT_TRUE(a.CompressionSet());

  const TMORVATCreateField& b = *fields[1];
  // ParseDescription takes a bare word as well as a quoted string.
  EXPECT_EQ(b.Description(), "Navn");
  EXPECT_FALSE(b.Required());
  // NULLABLE leaves Required false, as it is when nothing is written, so only this flag shows that
  // the statement asked for it.
  EXPECT_TRUE(b.RequiredSet());
  // The sign is a token of its own: ParseDefaultValue keeps "-" and then appends the text of the
  // number.
  EXPECT_EQ(b.DefaultValue(), "-5");
  // The doubled quote inside the string stands for one quote, and the outer quotes are gone.
  EXPECT_EQ(b.MinimumValue(), "a'b");
  // The word is matched in any case but stored as written, so whoever reads the value must compare
  // it without regard to case.
  EXPECT_EQ(b.MaximumValue(), "current_date");
  EXPECT_EQ(b.CharCase(), ccUpperCase);
  EXPECT_FALSE(b.CompressionSet());

  const TMORVATCreateField& text = *fields[2];
  EXPECT_EQ(text.FieldName(), "Text");
  // The literal keeps the brackets that the field name loses.
  EXPECT_EQ(text.ExpressionLiteral(), "[Text]");
  EXPECT_EQ(text.DefaultValue(), "+1.5E3");
  EXPECT_EQ(text.CharCase(), ccLowerCase);
  EXPECT_EQ(text.Compression(), 9);

  // Nothing given, nothing set.
  const TMORVATCreateField& index = *fields[3];
  EXPECT_EQ(index.FieldName(), "Index");
  EXPECT_EQ(index.DataType(), dtTimestamp);
  EXPECT_FALSE(index.DescriptionSet());
  EXPECT_FALSE(index.RequiredSet());
  EXPECT_FALSE(index.DefaultValueSet());
  EXPECT_FALSE(index.MinimumValueSet());
  EXPECT_FALSE(index.MaximumValueSet());
  EXPECT_FALSE(index.CharCaseSet());
  EXPECT_FALSE(index.CompressionSet());
  // The change flags are set only by ParseAlterChange, and the position only by
  // ParseColumnPosition, which that method calls. CREATE TABLE goes straight to ParseColumnOptions
  // and so leaves them all at their defaults.
  for (const auto& field : fields) {
    EXPECT_FALSE(field->AddField());
    EXPECT_FALSE(field->RedefineField());
    EXPECT_FALSE(field->DropField());
    EXPECT_EQ(field->AtPos(), 0);
  }
  EXPECT_TRUE(query.CreateIndexes().empty());
  EXPECT_EQ(query.CreateTextIndex(), nullptr);
}

// A text of 100 characters, the most a field definition holds, is kept whole.
TEST_F(TableParserTest, DefaultOfOneHundredCharacters) {
  const std::string hundred(100, 'x');
  // The sign counts towards the limit: "-" and 99 digits make exactly 100 characters. The digits
  // far exceed what a LARGEINT holds, which does not matter here because the value is never turned
  // into a number.
  TMORVATQueryManager& query = Prepare("CREATE TABLE t (a VARCHAR(200) DEFAULT '" + hundred +
                                       "', b LARGEINT MIN -" + std::string(99, '9') + ")");
  EXPECT_EQ(query.CreateFields()[0]->DefaultValue(), hundred);
  EXPECT_EQ(query.CreateFields()[1]->MinimumValue(), "-" + std::string(99, '9'));
}

// Column options and the closing key clause both append through AddIndexClause, so the list
// follows the text: a's UNIQUE, b's PRIMARY KEY, then the key of its own.
TEST_F(TableParserTest, IndexClausesInTheOrderWritten) {
  TMORVATQueryManager& query = Prepare(
      "CREATE TABLE t (a INTEGER UNIQUE, b INTEGER NOT NULL PRIMARY KEY DEFAULT 1, c VARCHAR(5),\n"
      "  CONSTRAINT pk UNIQUE NOCASE PRIMARY KEY (c DESC, a ASC, RecordID DESCENDING) "
      "COMPRESS DUPBYTE NOKEYSTATS)");
  const auto& indexes = query.CreateIndexes();
  ASSERT_EQ(indexes.size(), 3u);

  const TMORVATCreateIndex& unique = *indexes[0];
  // An index made by a column's UNIQUE takes the column's name; one made by PRIMARY KEY has none.
  EXPECT_EQ(unique.IndexName(), "a");
  EXPECT_TRUE(unique.Unique());
  EXPECT_EQ(unique.Line(), 1);
  // AddIndexClause runs before the word is consumed, so the position is that of UNIQUE: "(" stands
  // at 16, a at 17, INTEGER at 19 to 25 and UNIQUE at 27.
  EXPECT_EQ(unique.Column(), 27);
  ASSERT_EQ(unique.FieldsList().size(), 1u);
  const TMORVATCreateIndexField& field = *unique.FieldsList()[0];
  EXPECT_EQ(field.FieldName(), "a");
  EXPECT_FALSE(field.Descending());
  ASSERT_NE(field.ExpressionTokens(), nullptr);
  EXPECT_EQ(field.ExpressionTokens()->TokenType(), etFIELD);
  // The index field gets a node of its own, built from the column's and carrying the column's
  // place. It therefore points at the name a, not at the word UNIQUE.
  EXPECT_EQ(field.ExpressionTokens()->Column(), 17);

  const TMORVATCreateIndex& primary = *indexes[1];
  EXPECT_EQ(primary.IndexName(), "");
  // Unique records only that the word UNIQUE was written; a plain PRIMARY KEY leaves it false, and
  // code that needs to know about the key must not rely on it.
  EXPECT_FALSE(primary.Unique());
  EXPECT_EQ(primary.Column(), 54);
  ASSERT_EQ(primary.FieldsList().size(), 1u);
  EXPECT_EQ(primary.FieldsList()[0]->FieldName(), "b");
  EXPECT_TRUE(query.CreateFields()[1]->Required());
  // DEFAULT follows PRIMARY KEY in the statement, so this also shows that reading goes on with the
  // column's options after the index clause.
  EXPECT_EQ(query.CreateFields()[1]->DefaultValue(), "1");

  // The constraint's name is not kept.
  const TMORVATCreateIndex& key = *indexes[2];
  EXPECT_EQ(key.IndexName(), "");
  EXPECT_TRUE(key.Unique());
  EXPECT_TRUE(key.CaseInsensitive());
  EXPECT_EQ(key.CompressionLevel(), icDuplicate);
  EXPECT_TRUE(key.NoKeyStats());
  EXPECT_EQ(key.Line(), 2);
  // The clause is added before ParseKeyClause skips the constraint, so it is placed at CONSTRAINT
  // and not at PRIMARY.
  EXPECT_EQ(key.Column(), 3);
  ASSERT_EQ(key.FieldsList().size(), 3u);
  EXPECT_EQ(key.FieldsList()[0]->FieldName(), "c");
  EXPECT_TRUE(key.FieldsList()[0]->Descending());
  EXPECT_FALSE(key.FieldsList()[1]->Descending());
  // The table has no column of this name. The parser takes index fields as written and does not
  // look them up among the columns.
  EXPECT_EQ(key.FieldsList()[2]->FieldName(), "RecordID");
  EXPECT_TRUE(key.FieldsList()[2]->Descending());
  for (const auto& index : indexes) {
    EXPECT_FALSE(index->AddIndex());
    EXPECT_FALSE(index->RedefineIndex());
    EXPECT_FALSE(index->DropIndex());
    EXPECT_FALSE(index->TextIndex());
  }
}

// One statement gives every table option in the order ParseTableOptions reads them; a second gives
// next to none and shows the defaults.
TEST_F(TableParserTest, TableOptions) {
  TMORVATQueryManager& query = Prepare(
      "CREATE TABLE t (a MEMO, b VARCHAR(20),\n"
      "  TEXT INDEX (a, b) STOP WORDS 'og  i' || ' at' SPACE CHARS '-' + UPPER('/x') "
      "INCLUDE CHARS '@'\n"
      "  DESCRIPTION 'Tabel' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 LOCALE CODE 0\n"
      "  ENCRYPTED WITH 'hemmelig' USER MINOR VERSION 3 USER MAJOR VERSION 2 "
      "LAST AUTOINC 2147483647)");
  const TMORVATCreateIndex* text = query.CreateTextIndex();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->TextIndex());
  EXPECT_EQ(text->Line(), 2);
  EXPECT_EQ(text->Column(), 3);
  ASSERT_EQ(text->FieldsList().size(), 2u);
  EXPECT_EQ(text->FieldsList()[1]->FieldName(), "b");
  // The text index is held in a member of its own, so code that walks CreateIndexes does not meet
  // it.
  EXPECT_TRUE(query.CreateIndexes().empty());

  ASSERT_TRUE(query.StopWordsSet());
  ASSERT_NE(query.StopWords(), nullptr);
  // The expression gives "og  i at". A run of blanks counts as one separator, so the two blanks
  // after "og" make no empty word and the count is 3.
  EXPECT_EQ(query.StopWords()->Count(), 3);
  for (const char* word : {"og", "i", "at"})
    EXPECT_GE(query.StopWords()->IndexOf(word), 0) << word;
  EXPECT_TRUE(query.SpaceCharsSet());
  // The text is a full constant expression, evaluated during the parse: "+" joins the strings and
  // UPPER turns "/x" into "/X".
  EXPECT_EQ(CharSetToStr(query.SpaceChars()), "-/X");
  EXPECT_TRUE(query.IncludeCharsSet());
  EXPECT_EQ(CharSetToStr(query.IncludeChars()), "@");

  EXPECT_EQ(query.Description(), "Tabel");
  EXPECT_TRUE(query.DescriptionSet());
  EXPECT_EQ(query.IndexPageSize(), 8192);
  EXPECT_TRUE(query.IndexPageSizeSet());
  EXPECT_EQ(query.BlobBlockSize(), 1024);
  EXPECT_TRUE(query.BlobBlockSizeSet());
  // The flag is what tells a written code 0 from no LOCALE at all.
  EXPECT_TRUE(query.LocaleIDSet());
  EXPECT_EQ(query.LocaleID(), 0);
  EXPECT_TRUE(query.Encrypted());
  EXPECT_EQ(query.EncryptionPassword(), "hemmelig");
  // MINOR is written first here. The loop runs at most twice and looks at the word each time, so
  // the two versions may come in either order.
  EXPECT_EQ(query.UserMajorVersion(), 2);
  EXPECT_TRUE(query.UserMajorVersionSet());
  EXPECT_EQ(query.UserMinorVersion(), 3);
  EXPECT_TRUE(query.UserMinorVersionSet());
  // This is the largest value accepted, the top of a signed 32-bit integer; one more would be an
  // error.
  EXPECT_EQ(query.LastAutoInc(), 2147483647);
  // LAST AUTOINC marks the structure as altered by itself, in CREATE TABLE too.
  EXPECT_TRUE(query.StructureAltered());
  EXPECT_FALSE(query.NoBackups());

  // The defaults, none of them set.
  TMORVATQueryManager& plain = Prepare("CREATE TABLE t (a INTEGER, TEXT INDEX ())");
  // Empty parentheses still create the clause, because ParseTextIndex calls ParseIndexFields with
  // AllowEmpty. A key or CREATE INDEX needs at least one field.
  ASSERT_NE(plain.CreateTextIndex(), nullptr);
  EXPECT_TRUE(plain.CreateTextIndex()->FieldsList().empty());
  EXPECT_FALSE(plain.StopWordsSet());
  // Without STOP WORDS there is no list at all, so this pointer must be tested before use. STOP
  // WORDS '' gives a list with nothing in it.
  EXPECT_EQ(plain.StopWords(), nullptr);
  EXPECT_FALSE(plain.SpaceCharsSet());
  EXPECT_FALSE(plain.DescriptionSet());
  // The sizes and versions hold usable defaults even when not given, so the value alone does not
  // show whether the statement set it; the Set flag does.
  EXPECT_EQ(plain.IndexPageSize(), 4096);
  EXPECT_FALSE(plain.IndexPageSizeSet());
  EXPECT_EQ(plain.BlobBlockSize(), 512);
  EXPECT_FALSE(plain.BlobBlockSizeSet());
  EXPECT_FALSE(plain.LocaleIDSet());
  EXPECT_FALSE(plain.EncryptedSet());
  EXPECT_EQ(plain.UserMajorVersion(), 1);
  EXPECT_FALSE(plain.UserMajorVersionSet());
  EXPECT_EQ(plain.UserMinorVersion(), 0);
  EXPECT_FALSE(plain.UserMinorVersionSet());
  EXPECT_EQ(plain.LastAutoInc(), -1);
  EXPECT_FALSE(plain.StructureAltered());
  EXPECT_FALSE(plain.OnlyIfNotExists());
}

// After "," DESCRIPTION begins the table options; INDEX would begin a column.
TEST_F(TableParserTest, TableOptionAfterTheColumns) {
  TMORVATQueryManager& query = Prepare("CREATE TABLE t (a INTEGER, DESCRIPTION 'x')");
  EXPECT_EQ(query.CreateFields().size(), 1u);
  // The comma decides whose description it is: without it, DESCRIPTION would be read as an option
  // of column a.
  EXPECT_FALSE(query.CreateFields()[0]->DescriptionSet());
  EXPECT_EQ(query.Description(), "x");
  // INDEX is not among ColumnListEndWords, so it is taken as a column name and the type is
  // expected at PAGE. With INTEGER ending at 25 and the comma at 26, INDEX begins at 28 and PAGE
  // at 34.
  EXPECT_EQ(
      PrepareError("CREATE TABLE t (a INTEGER, INDEX PAGE SIZE 8192)"),
      ParseError("Expected SQL data type but instead found PAGE in CREATE TABLE SQL statement", 1,
                 34));
  // No comma is needed before a table option. USER is no column option and no "," follows, so the
  // column loop ends and ParseTableOptions goes on from the same word.
  TMORVATQueryManager& twice = Prepare("CREATE TABLE t (a INTEGER USER MAJOR VERSION 7)");
  EXPECT_EQ(twice.UserMajorVersion(), 7);
  EXPECT_FALSE(twice.UserMinorVersionSet());
}

// The texts of the text index are evaluated while the statement is parsed:
// a '' gives none, and a column callback of the statement's type checker
// stays as it was.
TEST_F(TableParserTest, TextIndexTextsAreConstants) {
  int calls = 0;
  TMORVATExprVerifier& verifier = *Statement->ExpressionVerifier();
  // This callback stands for one left by an earlier statement. It counts its calls, so the test
  // can tell whether the evaluation of the constants reached it.
  verifier.SetOnVerifyField(
      [&calls](TMORVATExprToken&) {
        ++calls;
        return true;
      },
      Database);
  // #9 is the character with code 9, a tab. LENGTH('ab') is 2, so the IF yields "_".
  TMORVATQueryManager& query = Prepare(
      "CREATE TABLE t (a MEMO, TEXT INDEX (a) STOP WORDS '' SPACE CHARS #9 INCLUDE CHARS "
      "IF(LENGTH('ab') > 1, '_', '#'))");
  EXPECT_TRUE(query.StopWordsSet());
  ASSERT_NE(query.StopWords(), nullptr);
  EXPECT_EQ(query.StopWords()->Count(), 0);
  EXPECT_EQ(CharSetToStr(query.SpaceChars()), "\t");
  EXPECT_EQ(CharSetToStr(query.IncludeChars()), "_");
  EXPECT_EQ(calls, 0);
  // ParseConstantText takes the callback away while it verifies an expression and puts it back
  // through a destructor, so it is restored when an error is thrown as well.
  EXPECT_TRUE(static_cast<bool>(verifier.OnVerifyField()));
  EXPECT_EQ(verifier.VerifyFieldObject(), Database);
  // The lambda refers to the local counter, so it has to be removed before the test returns.
  verifier.SetOnVerifyField({}, nullptr);
}

TEST_F(TableParserTest, CreateIndexVariants) {
  struct TCase {
    const char* Sql;
    // The error text names CREATE and the next word only, so the row with UNIQUE NOCASE expects
    // "CREATE UNIQUE" and the reversed one "CREATE NOCASE".
    const char* Context;
    bool Unique;
    bool CaseInsensitive;
  };
  const TCase cases[] = {
      {"CREATE INDEX i ON t (a DESC)", "CREATE INDEX", false, false},
      {"CREATE UNIQUE INDEX i ON t (a DESC)", "CREATE UNIQUE", true, false},
      {"CREATE NOCASE INDEX i ON t (a DESC)", "CREATE NOCASE", false, true},
      {"CREATE UNIQUE NOCASE INDEX i ON t (a DESC)", "CREATE UNIQUE", true, true},
      {"create nocase unique index i on t (a desc)", "CREATE NOCASE", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TMORVATQueryManager& query = Prepare(c.Sql);
    EXPECT_EQ(query.QueryType(), sqlCreateIndex);
    EXPECT_EQ(query.ResultTableName(), "t");
    // The leading word sets one of the query's flags before ParseCreateIndex starts. That method
    // adds the second word and copies both results back, so query and index agree whichever word
    // came first.
    EXPECT_EQ(query.UniqueIndex(), c.Unique);
    EXPECT_EQ(query.NoCaseIndex(), c.CaseInsensitive);
    ASSERT_EQ(query.CreateIndexes().size(), 1u);
    const TMORVATCreateIndex& index = *query.CreateIndexes()[0];
    EXPECT_EQ(index.IndexName(), "i");
    EXPECT_EQ(index.Unique(), c.Unique);
    EXPECT_EQ(index.CaseInsensitive(), c.CaseInsensitive);
    ASSERT_EQ(index.FieldsList().size(), 1u);
    EXPECT_TRUE(index.FieldsList()[0]->Descending());
    EXPECT_EQ(index.CompressionLevel(), icNone);
    EXPECT_FALSE(index.NoKeyStats());
    // The context names the leading keywords.
    EXPECT_EQ(PrepareError(std::string(c.Sql) + " x").Message,
              std::string("Expected end of statement but instead found x in ") + c.Context +
                  " SQL statement");
  }

  TMORVATQueryManager& query = Prepare(
      "CREATE INDEX IF NOT EXISTS \"Dato Idx\" ON data\\t (Dato, [Kl slet]) "
      "COMPRESS TRAILBYTE NOKEYSTATS");
  EXPECT_TRUE(query.OnlyIfNotExists());
  EXPECT_EQ(query.ResultTableName(), "data/t");
  const TMORVATCreateIndex& index = *query.CreateIndexes().at(0);
  EXPECT_EQ(index.IndexName(), "Dato Idx");
  EXPECT_EQ(index.CompressionLevel(), icTrailing);
  EXPECT_TRUE(index.NoKeyStats());
  EXPECT_EQ(index.FieldsList().at(1)->FieldName(), "Kl slet");
}

TEST_F(TableParserTest, AlterTableColumns) {
  TMORVATQueryManager& query = Prepare(
      "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INTEGER AT 2, "
      "DROP COLUMN IF EXISTS d NOBACKUP");
  EXPECT_EQ(query.QueryType(), sqlAlterTable);
  EXPECT_TRUE(query.OnlyIfExists());
  EXPECT_EQ(query.ResultTableName(), "t");
  // The type after a dropped column is optional, so NOBACKUP is not mistaken for one and is left
  // for ParseTableOptions.
  EXPECT_TRUE(query.NoBackups());
  const auto& fields = query.CreateFields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_TRUE(fields[0]->AddField());
  // The condition stands before the column name, so it is read first and stored once
  // ParseColumnClause has made the field. It belongs to this one change; the IF EXISTS after ALTER
  // TABLE is kept on the query.
  EXPECT_TRUE(fields[0]->OnlyIfNotExists());
  EXPECT_FALSE(fields[0]->OnlyIfExists());
  EXPECT_EQ(fields[0]->FieldName(), "c");
  EXPECT_EQ(fields[0]->DataType(), dtInteger);
  EXPECT_EQ(fields[0]->AtPos(), 2);
  EXPECT_TRUE(fields[1]->DropField());
  EXPECT_TRUE(fields[1]->OnlyIfExists());
  EXPECT_EQ(fields[1]->FieldName(), "d");

  TMORVATQueryManager& rename = Prepare("ALTER TABLE t REDEFINE a b VARCHAR(20)");
  const TMORVATCreateField& redefine = *rename.CreateFields().at(0);
  EXPECT_TRUE(redefine.RedefineField());
  EXPECT_EQ(redefine.FieldName(), "a");
  // b is neither a type nor one of RedefineEndWords, so it becomes the new name, and the type
  // after it is stored in the same clause.
  EXPECT_EQ(redefine.NewFieldName(), "b");
  EXPECT_EQ(redefine.NewExpressionLiteral(), "b");
  ASSERT_NE(redefine.NewExpressionTokens(), nullptr);
  EXPECT_EQ(redefine.DataType(), dtString);
  EXPECT_EQ(redefine.Length(), 20);

  TMORVATQueryManager& options = Prepare(
      "ALTER TABLE t REDEFINE COLUMN IF EXISTS a VARCHAR(30) AT 65535 NOT NULL "
      "DEFAULT 'x', REDEFINE b NULLABLE, ADD e BLOB COMPRESS 5, DROP f VARCHAR(0)");
  const auto& changes = options.CreateFields();
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes[0]->OnlyIfExists());
  EXPECT_EQ(changes[0]->NewFieldName(), "");
  EXPECT_EQ(changes[0]->Length(), 30);
  EXPECT_EQ(changes[0]->AtPos(), 65535);
  EXPECT_TRUE(changes[0]->Required());
  EXPECT_EQ(changes[0]->DefaultValue(), "x");
  // A REDEFINE without a type keeps the column's.
  EXPECT_EQ(changes[1]->DataType(), dtUnknown);
  EXPECT_TRUE(changes[1]->RequiredSet());
  EXPECT_FALSE(changes[1]->Required());
  EXPECT_EQ(changes[2]->Compression(), 5);
  // DROP reads a type and ignores it.
  EXPECT_TRUE(changes[3]->DropField());
  // VARCHAR(0) is below the smallest length, yet it raises no error: for a dropped column
  // ParseColumnType returns before the verifier sees the type.
  EXPECT_EQ(changes[3]->DataType(), dtUnknown);
  EXPECT_TRUE(options.CreateIndexes().empty());
  EXPECT_FALSE(options.NoBackups());
}

// After REDEFINE's column a word that begins what may follow is no new name.
TEST_F(TableParserTest, RedefineNewNameStopsAtItsWords) {
  // BLOB needs a type in front of it here. Directly after the column it would itself be read as
  // the type, and BLOCK, which is not in RedefineEndWords, would then become the new name.
  for (const char* rest : {"AT 1",
                           "DESCRIPTION 'x'",
                           "NOT NULL",
                           "NULLABLE",
                           "DEFAULT 0",
                           "MIN 0",
                           "MINIMUM 0",
                           "MAX 0",
                           "MAXIMUM 0",
                           "CHARCASE UPPER",
                           "COMPRESS 1",
                           "NOBACKUP",
                           "TEXT INDEX (a)",
                           "INTEGER BLOB BLOCK SIZE 512",
                           "LOCALE CODE 0",
                           "ENCRYPTED WITH 'x'",
                           "USER MAJOR VERSION 1",
                           "LAST AUTOINC 1",
                           ", ADD b INTEGER",
                           ";"}) {
    SCOPED_TRACE(rest);
    TMORVATQueryManager& query = Prepare(std::string("ALTER TABLE t REDEFINE a ") + rest);
    // The first clause is the REDEFINE one, also for the row whose second change adds a column.
    EXPECT_EQ(query.CreateFields().at(0)->NewFieldName(), "");
  }
  // ... and PRIMARY and UNIQUE are refused where a column option stands,
  // rather than taken as the new name.
  for (const char* word : {"UNIQUE", "PRIMARY"})
    EXPECT_EQ(PrepareError(std::string("ALTER TABLE t REDEFINE a ") + word),
              ParseError(
                  std::string("Invalid expression ") + word + " found in ALTER TABLE SQL statement",
                  1, 26));
}

TEST_F(TableParserTest, AlterTablePrimaryKeyChanges) {
  TMORVATQueryManager& query = Prepare(
      "ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (a),\n"
      "  REDEFINE CONSTRAINT x UNIQUE NOCASE PRIMARY KEY (b DESC) COMPRESS FULL,\n"
      "  DROP CONSTRAINT pk PRIMARY KEY, ADD UNIQUE PRIMARY KEY (c)");
  const auto& indexes = query.CreateIndexes();
  ASSERT_EQ(indexes.size(), 5u);
  EXPECT_TRUE(indexes[0]->DropIndex());
  // DROP is consumed before the clause is added, so the position is that of PRIMARY at 20, not of
  // DROP at 15.
  EXPECT_EQ(indexes[0]->Column(), 20);
  // A dropped key carries no fields, so code that walks the clauses must look at DropIndex before
  // it expects any.
  EXPECT_TRUE(indexes[0]->FieldsList().empty());
  EXPECT_TRUE(indexes[1]->AddIndex());
  EXPECT_EQ(indexes[1]->FieldsList().at(0)->FieldName(), "a");
  EXPECT_FALSE(indexes[1]->Unique());
  const TMORVATCreateIndex& redefine = *indexes[2];
  EXPECT_TRUE(redefine.RedefineIndex());
  EXPECT_EQ(redefine.Line(), 2);
  // As with DROP, the place is that of the word after the verb: REDEFINE fills 3 to 10 and
  // CONSTRAINT begins at 12.
  EXPECT_EQ(redefine.Column(), 12);
  EXPECT_TRUE(redefine.Unique());
  EXPECT_TRUE(redefine.CaseInsensitive());
  EXPECT_EQ(redefine.CompressionLevel(), icFull);
  EXPECT_TRUE(redefine.FieldsList().at(0)->Descending());
  EXPECT_TRUE(indexes[3]->DropIndex());
  EXPECT_TRUE(indexes[4]->AddIndex());
  EXPECT_TRUE(indexes[4]->Unique());
  EXPECT_TRUE(query.CreateFields().empty());

  // Only table options.
  TMORVATQueryManager& options =
      Prepare("ALTER TABLE t DESCRIPTION 'x' USER MAJOR VERSION 2 NOBACKUP;");
  // DESCRIPTION is not one of AlterWords, so the change list is skipped altogether and
  // ParseTableOptions starts right after the table name.
  EXPECT_TRUE(options.CreateFields().empty());
  EXPECT_EQ(options.Description(), "x");
  EXPECT_EQ(options.UserMajorVersion(), 2);
  EXPECT_TRUE(options.NoBackups());
}

// The statements of the application's schema upgrade, as it writes them:
// several ALTER TABLE lists end with a ",".
TEST_F(TableParserTest, SchemaUpgradeStatementsParseAsWritten) {
  // The checks after the loop pick statements by index (0, 1 and 17), so a new one belongs at the
  // end or those numbers must move with it.
  const char* statements[] = {
      "CREATE TABLE IF NOT EXISTS Hellig\n(RecId AutoInc,\nNavn VARCHAR(20), \nDato Date)",
      "CREATE NOCASE INDEX IF NOT EXISTS \"DatoIdx\"\nON Hellig(Dato) COMPRESS FULL",
      "ALTER TABLE DebJour\nADD IF NOT EXISTS Export Boolean",
      "ALTER TABLE System\nADD IF NOT EXISTS DebExport VarChar(60),\nADD IF NOT EXISTS IndExport "
      "VarChar(60),\nADD IF NOT EXISTS DebImport VarChar(60),\nADD IF NOT EXISTS FakImport "
      "VarChar(60)",
      "UPDATE DebJour\nSET Export = False",
      "UPDATE System\nSET DatoIndbet = True",
      "UPDATE System\nSET MailboxPathAft = MailboxPath",
      "ALTER TABLE System\nADD IF NOT EXISTS MappeInd VarChar(200),\nADD IF NOT EXISTS "
      "AutoUdskriv Boolean",
      "CREATE TABLE IF NOT EXISTS UdskriftNr\n(LbNr AutoInc, \nNr Integer,\nTekst "
      "VarChar(30),\nTilSkPrEm VarChar(1),\nPrinterNr Integer,\nVenstreMargin Integer,\nNotat "
      "VarChar(50))",
      "CREATE NOCASE INDEX IF NOT EXISTS \"NrIdx\"\nON UdskriftNr(Nr) COMPRESS FULL",
      "CREATE TABLE IF NOT EXISTS TempData\n(RecId AutoInc,\nTekst VarChar(200), \nMemoTxt "
      "Memo,\nNummer Integer)",
      "ALTER TABLE System\nADD IF NOT EXISTS MappeSend VarChar(250),\nADD IF NOT EXISTS "
      "TmpFilnavn VarChar(250),\nDROP IF EXISTS PBSFilnavn,\nDROP IF EXISTS PBSFilnavnInd,",
      "ALTER TABLE System\nADD IF NOT EXISTS FilDatoSep VarChar(1),\nADD IF NOT EXISTS FilDecSep "
      "VarChar(1),",
      "ALTER TABLE System\nADD IF NOT EXISTS BenytOutLook Boolean,\nADD IF NOT EXISTS "
      "BenytOutLookTxt Memo,",
      "CREATE TABLE IF NOT EXISTS FilLog\n(RecId AutoInc,\nFilType VarChar(30), \nFilNavn "
      "VarChar(30), \nDato Date, \nKlokken Time, \nFilIndhold Memo)",
      "CREATE NOCASE INDEX IF NOT EXISTS \"FilDatoKlIdx\"\nON FilLog(FilNavn,Dato,Klokken) "
      "COMPRESS FULL",
      "ALTER TABLE System\nREDEFINE EmailHost VarChar(200),",
      "ALTER TABLE System\nADD IF NOT EXISTS KladdeChkUnikID Boolean,\nREDEFINE DebExport "
      "VarChar(250),\nREDEFINE FakImport VarChar(250),\nDROP IF EXISTS FilImpUID_Faktura,\nDROP "
      "IF EXISTS PBSTest,\nDROP IF EXISTS FilOverskrift,",
      "CREATE NOCASE INDEX IF NOT EXISTS \"KontoFaktIdx\"\nON AdvisLog(Konto,FakturaNr) COMPRESS "
      "FULL",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    // A default TSqlError stands for a statement that was prepared without an error.
    EXPECT_EQ(PrepareError(sql), TSqlError{});
  }

  TMORVATQueryManager& alter = Prepare(statements[17]);
  const auto& fields = alter.CreateFields();
  // One ADD, two REDEFINE and three DROP changes; the "," at the end adds no seventh.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_TRUE(fields[0]->AddField());
  EXPECT_EQ(fields[0]->DataType(), dtBoolean);
  EXPECT_TRUE(fields[1]->RedefineField());
  EXPECT_EQ(fields[1]->FieldName(), "DebExport");
  // VarChar after the column name is read as a type before a new name is considered, so the column
  // keeps its name and only its length changes.
  EXPECT_EQ(fields[1]->NewFieldName(), "");
  EXPECT_EQ(fields[1]->Length(), 250);
  EXPECT_TRUE(fields[5]->DropField());
  EXPECT_TRUE(fields[5]->OnlyIfExists());
  EXPECT_EQ(fields[5]->FieldName(), "FilOverskrift");

  TMORVATQueryManager& index = Prepare(statements[1]);
  EXPECT_TRUE(index.OnlyIfNotExists());
  EXPECT_EQ(index.ResultTableName(), "Hellig");
  const TMORVATCreateIndex& datoIdx = *index.CreateIndexes().at(0);
  EXPECT_EQ(datoIdx.IndexName(), "DatoIdx");
  EXPECT_TRUE(datoIdx.CaseInsensitive());
  EXPECT_FALSE(datoIdx.Unique());
  EXPECT_EQ(datoIdx.CompressionLevel(), icFull);

  TMORVATQueryManager& table = Prepare(statements[0]);
  ASSERT_EQ(table.CreateFields().size(), 3u);
  EXPECT_EQ(table.CreateFields()[0]->SubType(), sbAutoInc);
  EXPECT_EQ(table.CreateFields()[2]->DataType(), dtDate);
}

}  // namespace
}  // namespace mtest
