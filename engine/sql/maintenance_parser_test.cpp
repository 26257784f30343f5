// What a parse of the table maintenance, index and transaction statements
// builds (the parse errors are in cases/maintenance_errors.case).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/sql_test_fixture.h"

namespace mtest {
namespace {

using namespace morvat;

using MaintenanceParserTest = SqlTest;

// Prepares each statement and compares the same set of parsed fields for every row, so a row also
// proves that the options its text leaves out stay false or empty. The rows vary keyword case, a
// closing semicolon, and plain, bracketed and double-quoted names.
TEST_F(MaintenanceParserTest, TableStatements) {
  struct TCase {
    const char* Sql;
    TMORVATStatementType Kind;
    const char* TableName;
    bool OnlyIfExists;
    const char* IndexName;
    const char* NewTableName;
    bool NoBackups;
    bool ForceIndexRebuild;
  };
  // A backslash in an unbracketed table name comes back as a forward slash: the parser reads
  // data\t and the row expects data/t. In DROP INDEX the dot ends the table name, so t.i gives
  // table t and index i.
  const TCase cases[] = {
      {"EMPTY TABLE t", sqlEmptyTable, "t", false, "", "", false, false},
      {"empty table if exists t;", sqlEmptyTable, "t", true, "", "", false, false},
      {"OPTIMIZE TABLE t", sqlOptimizeTable, "t", false, "", "", false, false},
      {"OPTIMIZE TABLE IF EXISTS t ON \"Dato Idx\" NOBACKUP", sqlOptimizeTable, "t", true,
       "Dato Idx", "", true, false},
      {"VERIFY TABLE [data/t]", sqlVerifyTable, "data/t", false, "", "", false, false},
      {"REPAIR TABLE t", sqlRepairTable, "t", false, "", "", false, false},
      {"REPAIR TABLE IF EXISTS t FORCEINDEXREBUILD", sqlRepairTable, "t", true, "", "", false,
       true},
      {"UPGRADE TABLE IF EXISTS data\\t", sqlUpgradeTable, "data/t", true, "", "", false, false},
      {"DROP TABLE IF EXISTS t", sqlDropTable, "t", true, "", "", false, false},
      {"RENAME TABLE IF EXISTS t TO data\\u", sqlRenameTable, "t", true, "", "data/u", false,
       false},
      {"DROP INDEX t.i", sqlDropIndex, "t", false, "i", "", false, false},
      {"DROP INDEX IF EXISTS data\\t.[PRIMARY]", sqlDropIndex, "data/t", true, "PRIMARY", "", false,
       false},
      // No index name: the primary index, at execution.
      {"DROP INDEX t", sqlDropIndex, "t", false, "", "", false, false},
  };
  for (const TCase& c : cases) {
    // Puts the statement's text into a failure message, since all rows run through the same
    // checks.
    SCOPED_TRACE(c.Sql);
    TMORVATQueryManager& query = Prepare(c.Sql);
    EXPECT_EQ(query.QueryType(), c.Kind);
    // The statement has to report the same kind as its query manager.
    EXPECT_EQ(Statement->StatementType(), c.Kind);
    EXPECT_EQ(query.ResultTableName(), c.TableName);
    EXPECT_EQ(query.OnlyIfExists(), c.OnlyIfExists);
    EXPECT_FALSE(query.OnlyIfNotExists());
    EXPECT_EQ(query.ResultIndexName(), c.IndexName);
    EXPECT_EQ(query.NewResultTableName(), c.NewTableName);
    EXPECT_EQ(query.NoBackups(), c.NoBackups);
    EXPECT_EQ(query.ForceIndexRebuild(), c.ForceIndexRebuild);
    EXPECT_TRUE(query.SourceTables().empty());
    EXPECT_TRUE(query.WantLiveResult());
  }
}

// The first statement gives every option in the order ParseTransferOptions tests for them, because
// it looks for each keyword once and never goes back. The checks on one statement are finished
// before the next Prepare, so they don't rely on an earlier reference.
TEST_F(MaintenanceParserTest, ExportAndImportWithEveryTransferOption) {
  TMORVATQueryManager& query = Prepare(
      "EXPORT TABLE IF EXISTS t EXCLUSIVE TO \"/tmp/ud fil.txt\" DELIMITER ';' || ',' "
      "WITH HEADERS COLUMNS (a, [b c], \"d\") DATE 'dd.mm.yyyy' TIME 'hh:mm' DECIMAL ','");
  EXPECT_EQ(query.QueryType(), sqlExportTable);
  EXPECT_TRUE(query.OnlyIfExists());
  EXPECT_TRUE(query.ResultExclusive());
  EXPECT_EQ(query.ResultFile(), "/tmp/ud fil.txt");
  // The expression joins to the two characters ;, and only the first is taken.
  EXPECT_EQ(query.Delimiter(), ';');
  EXPECT_TRUE(query.Headers());
  EXPECT_EQ(query.Fields(), (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_EQ(query.DateFormat(), "dd.mm.yyyy");
  EXPECT_EQ(query.TimeFormat(), "hh:mm");
  EXPECT_EQ(query.DecSeparator(), ',');

  // The defaults.
  TMORVATQueryManager& plain = Prepare("IMPORT TABLE t FROM [ind.txt]");
  EXPECT_EQ(plain.QueryType(), sqlImportTable);
  EXPECT_FALSE(plain.ResultExclusive());
  EXPECT_EQ(plain.ResultFile(), "ind.txt");
  // ParseTransferOptions assigns a field only when it meets the keyword, so what is read here are
  // the values in place before any option.
  EXPECT_EQ(plain.Delimiter(), ',');
  EXPECT_FALSE(plain.Headers());
  EXPECT_TRUE(plain.Fields().empty());
  EXPECT_EQ(plain.DateFormat(), "yyyy-mm-dd");
  EXPECT_EQ(plain.TimeFormat(), "hh:mm:ss.zzz ampm");
  EXPECT_EQ(plain.DecSeparator(), '.');

  // A character code and a constant expression are constant strings too.
  TMORVATQueryManager& codes = Prepare("IMPORT TABLE t FROM f DELIMITER #9 DECIMAL LEFT('.x', 1)");
  // #9 is the character with code 9, a tab, and LEFT('.x', 1) yields the single character expected
  // below.
  EXPECT_EQ(codes.Delimiter(), '\t');
  EXPECT_EQ(codes.DecSeparator(), '.');
}

// Covers the table list of START TRANSACTION, where names follow the same slash and bracket rules
// as elsewhere, and then the optional words after ROLLBACK and COMMIT.
TEST_F(MaintenanceParserTest, Transactions) {
  TMORVATQueryManager& start = Prepare("START TRANSACTION WITH a, data\\b, [c d]");
  EXPECT_EQ(start.QueryType(), sqlStartTransaction);
  EXPECT_EQ(start.TransactionTables(), (std::vector<std::string>{"a", "data/b", "c d"}));
  // Without WITH the list stays empty; lower case and the semicolon are accepted too.
  EXPECT_TRUE(Prepare("start transaction;").TransactionTables().empty());

  struct TCase {
    const char* Sql;
    TMORVATStatementType Kind;
    bool Flush;
  };
  // WORK and FLUSH are independent, so COMMIT is tried with neither, either one and both. ROLLBACK
  // appears without FLUSH because ParseTransaction reads that word for COMMIT only.
  const TCase cases[] = {
      {"ROLLBACK", sqlRollback, false},  {"ROLLBACK WORK;", sqlRollback, false},
      {"COMMIT", sqlCommit, false},      {"COMMIT WORK", sqlCommit, false},
      {"commit flush", sqlCommit, true}, {"COMMIT WORK FLUSH", sqlCommit, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TMORVATQueryManager& query = Prepare(c.Sql);
    EXPECT_EQ(query.QueryType(), c.Kind);
    EXPECT_EQ(query.CommitFlush(), c.Flush);
    // None of these forms may set a commit interval, not even with FLUSH.
    EXPECT_FALSE(query.CommitIntervalSet());
  }
}

}  // namespace
}  // namespace mtest
