// The grammar of the table maintenance, index and transaction statements:
//
//   EMPTY | VERIFY | UPGRADE | DROP TABLE [IF EXISTS] table
//   OPTIMIZE TABLE [IF EXISTS] table [ON index] [NOBACKUP]
//   EXPORT TABLE [IF EXISTS] table [EXCLUSIVE] TO file [transfer options]
//   IMPORT TABLE [IF EXISTS] table [EXCLUSIVE] FROM file [transfer options]
//   REPAIR TABLE [IF EXISTS] table [FORCEINDEXREBUILD]
//   RENAME TABLE [IF EXISTS] table TO newtable
//   DROP INDEX [IF EXISTS] table[.index]     (no index: the primary index)
//   START TRANSACTION [WITH table {, table}]
//   ROLLBACK [WORK]
//   COMMIT [WORK] [FLUSH]
//
//   transfer options, each optional, in this order:
//     DELIMITER text  WITH HEADERS  COLUMNS ( name {, name} )
//     DATE 'format'  TIME 'format'  DECIMAL text
//
// A file is a name: an identifier, a bracketed or a double-quoted name. The
// texts of DELIMITER and DECIMAL are constant string expressions whose first
// character is taken.

#include <string>

#include "engine/sql/query_manager.h"

namespace morvat {

void TMORVATQueryManager::ParseTableMaintenance() {
  TMORVATExprParser& parser = Parser();
  FOnlyIfExists = ParseIfExists();
  FResultTableName = ParseTableName();
  switch (FQueryType) {
    case sqlOptimizeTable:
      if (parser.CheckTokenSymbol("ON")) {
        parser.NextToken();
        FResultIndexName = ParseName("index name");
      }
      if (parser.CheckTokenSymbol("NOBACKUP")) {
        FNoBackups = true;
        parser.NextToken();
      }
      break;
    case sqlExportTable:
    case sqlImportTable: {
      if (parser.CheckTokenSymbol("EXCLUSIVE")) {
        FResultExclusive = true;
        parser.NextToken();
      }
      const char* const direction = FQueryType == sqlExportTable ? "TO" : "FROM";
      parser.ErrorIfNotSymbol(direction);
      parser.NextToken();
      FResultFile = ParseName("file name");
      ParseTransferOptions();
      break;
    }
    case sqlRepairTable:
      if (parser.CheckTokenSymbol("FORCEINDEXREBUILD")) {
        FForceIndexRebuild = true;
        parser.NextToken();
      }
      break;
    case sqlRenameTable:
      parser.ErrorIfNotSymbol("TO");
      parser.NextToken();
      FNewResultTableName = ParseTableName();
      break;
    case sqlDropIndex:
      if (parser.SkipToken('.')) FResultIndexName = ParseName("index name");
      break;
    default:
      // EMPTY, VERIFY, UPGRADE and DROP TABLE take nothing more.
      break;
  }
  CheckEndOfStatement();
}

void TMORVATQueryManager::ParseTransferOptions() {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("DELIMITER")) {
    parser.NextToken();
    FDelimiter = ParseConstantText(/*NonEmpty=*/true).front();
  }
  if (parser.CheckTokenSymbol("WITH")) {
    parser.NextToken();
    parser.ErrorIfNotSymbol("HEADERS");
    parser.NextToken();
    FHeaders = true;
  }
  if (parser.CheckTokenSymbol("COLUMNS")) {
    parser.NextToken();
    parser.ErrorIfNotSkipToken('(');
    do {
      FFields.push_back(ParseName("column name"));
    } while (parser.SkipToken(','));
    parser.ErrorIfNotSkipToken(')');
  }
  if (parser.CheckTokenSymbol("DATE")) {
    parser.NextToken();
    if (!parser.TokenIsString()) parser.ExpectedExpressionError("date format string");
    FDateFormat = parser.TokenAsString();
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("TIME")) {
    parser.NextToken();
    if (!parser.TokenIsString()) parser.ExpectedExpressionError("time format string");
    FTimeFormat = parser.TokenAsString();
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("DECIMAL")) {
    parser.NextToken();
    FDecSeparator = ParseConstantText(/*NonEmpty=*/true).front();
  }
}

void TMORVATQueryManager::ParseTransaction() {
  TMORVATExprParser& parser = Parser();
  if (FQueryType == sqlStartTransaction) {
    if (parser.CheckTokenSymbol("WITH")) {
      parser.NextToken();
      do {
        FTransactionTables.push_back(ParseTableName());
      } while (parser.SkipToken(','));
    }
  } else {
    if (parser.CheckTokenSymbol("WORK")) parser.NextToken();
    if (FQueryType == sqlCommit && parser.CheckTokenSymbol("FLUSH")) {
      FCommitFlush = true;
      parser.NextToken();
    }
  }
  CheckEndOfStatement();
}

}  // namespace morvat
