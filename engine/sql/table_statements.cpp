// The execution of the table, index and maintenance statements: each hands
// what its preparation made (the target cursor, the definitions) to one
// operation of the target cursor, with the cursor's events forwarded to the
// statement's. A statement that opens the cursor closes it again, also
// after a failure.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/error_codes.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// DROP INDEX's name of the primary index.
constexpr std::string_view PrimaryIndexWord = "PRIMARY";

// Opens the cursor, runs Body and closes the cursor again, also when Body
// fails.
template <class TBody>
void WhileOpen(TMORVATCursor& Cursor, TBody Body) {
  Cursor.OpenCursor();
  RunThenRelease([&] { Cursor.CloseCursor(/*FreeIfTemporary=*/false); }, Body);
}

}  // namespace

bool TMORVATQueryManager::TargetExists() const {
  return FResultDatabaseManager->TableExists(FResultTableCursor->TableName(), /*OpenOnly=*/false,
                                             /*IsTemporary=*/false);
}

void TMORVATQueryManager::AttachTargetEvents(bool Progress, bool DataLost, bool SteppedAndLog) {
  TMORVATCursor& cursor = *FResultTableCursor;
  if (Progress) cursor.OnProgress = [this](std::uint8_t PercentDone) { DoProgress(PercentDone); };
  if (DataLost) {
    FKeyViolation.reset();
    // A caller's handler answers. Without one a duplicate key of a new or
    // changed unique index stops the operation with the table as it was
    // (the statement then fails with the key violation), rather than the
    // record being removed unasked.
    cursor.OnDataLost = [this](TDataLossCause Cause, const std::string& ContextInfo, bool& Continue,
                               bool& StopAsking) {
      if (FStatementManager.OnDataLost) return DoDataLost(Cause, ContextInfo, Continue, StopAsking);
      if (Cause != dlKeyViolation || FKeyViolation.has_value()) return;
      Continue = false;
      FKeyViolation = ContextInfo;
    };
  }
  if (SteppedAndLog) {
    cursor.OnSteppedProgress = [this](const std::string& Status, std::uint8_t PercentDone) {
      DoSteppedProgress(Status, PercentDone);
    };
    cursor.OnLog = [this](const std::string& Line) { DoLog(Line); };
  }
}

void TMORVATQueryManager::ExecuteTableStatement() {
  TMORVATCursor& cursor = *FResultTableCursor;
  cursor.SetExclusive(true);
  cursor.SetTemporary(false);
  cursor.SetResultSet(false);
  // A system open (the preparation's) does not count as a user of the
  // table, which a transaction's end would then close under the cursor.
  cursor.SetSystemOpen(false);
  // The events of the last run go; an operation on the closed cursor gets
  // its own before it starts.
  cursor.OnProgress = nullptr;
  cursor.OnDataLost = nullptr;
  cursor.OnSteppedProgress = nullptr;
  cursor.OnLog = nullptr;
  // The structure changes commit a running transaction before they open
  // the table: an exclusive open of a table the transaction holds is
  // refused, and the operation commits on its own anyway.
  if (FQueryType == sqlCreateIndex || FQueryType == sqlDropIndex || FQueryType == sqlEmptyTable)
    cursor.CheckTransaction();
  switch (FQueryType) {
    case sqlCreateTable:
      return ExecuteCreateTable();
    case sqlAlterTable:
      return ExecuteAlterTable();
    case sqlCreateIndex:
      return ExecuteCreateIndex();
    case sqlDropIndex:
      return ExecuteDropIndex();
    case sqlEmptyTable:
      return ExecuteEmptyTable();
    case sqlOptimizeTable:
      return ExecuteOptimizeTable();
    case sqlExportTable:
    case sqlImportTable:
      return ExecuteTransferTable();
    case sqlVerifyTable:
    case sqlRepairTable:
      return ExecuteVerifyTable();
    case sqlUpgradeTable:
      return ExecuteUpgradeTable();
    case sqlDropTable:
      if (FOnlyIfExists && !TargetExists()) return;
      return cursor.DeleteTable();
    case sqlRenameTable:
      if (FOnlyIfExists && !TargetExists()) return;
      return cursor.RenameTable(FNewResultTableName);
    default:
      RefuseKind();
  }
}

void TMORVATQueryManager::SetNewTable(TMORVATNewTable& Table) const {
  Table.NewLocaleID = FLocaleID;
  Table.NewUserMajorVersion = FUserMajorVersion;
  Table.NewUserMinorVersion = FUserMinorVersion;
  Table.NewEncrypted = FEncrypted;
  Table.NewPassword = FEncryptionPassword;
  Table.NewDescription = FDescription;
  Table.NewIndexPageSize = FIndexPageSize;
  Table.NewBlobBlockSize = FBlobBlockSize;
  Table.NewLastAutoIncID = FLastAutoInc;
  Table.FieldDefinitions = FFieldDefinitions;
  Table.IndexDefinitions = IndexDefinitions();
  Table.NumberOfIndexes = FIndexCount;
}

void TMORVATQueryManager::ExecuteCreateTable() {
  if (FOnlyIfNotExists && TargetExists()) return;
  TMORVATNewTable table;
  SetNewTable(table);
  TMORVATCreateTableOptions options;
  // The stop words only with some full-text rule of the statement's; the
  // engine's own otherwise.
  if (FStopWordsSet || FSpaceCharsSet || FIncludeCharsSet)
    options.TextIndexStopWords = FStopWords.get();
  options.TextIndexSpaceChars = FSpaceChars;
  options.TextIndexIncludeChars = FIncludeChars;
  options.OverwriteExisting = false;
  options.LeaveOpen = false;
  FResultTableCursor->CreateTable(table, options);
}

void TMORVATQueryManager::ExecuteAlterTable() {
  if (FOnlyIfExists && !TargetExists()) return;
  // An alteration that changes nothing leaves the files alone.
  if (!FStructureAltered) return;
  TMORVATCursor& cursor = *FResultTableCursor;
  TMORVATAlterTable alteration;
  SetNewTable(alteration);
  alteration.SuppressBackups = FNoBackups;
  if (FStopWordsSet || FSpaceCharsSet || FIncludeCharsSet) {
    alteration.NewTextIndexStopWords = FStopWords.get();
    alteration.NewTextIndexSpaceChars = FSpaceChars;
    alteration.NewTextIndexIncludeChars = FIncludeChars;
  }
  AttachTargetEvents(/*Progress=*/true, /*DataLost=*/true, /*SteppedAndLog=*/false);
  cursor.AlterTable(alteration);
  if (FKeyViolation.has_value())
    GetEngineManager().RaiseError(ErrDuplicateKey,
                                  {.DatabaseName = FResultDatabaseManager->ProperDatabaseName(),
                                   .TableName = cursor.TableName(),
                                   .IndexName = *FKeyViolation});
}

void TMORVATQueryManager::ExecuteCreateIndex() {
  TMORVATCursor& cursor = *FResultTableCursor;
  TMORVATIndexDefinition index = IndexDefinitions()[FIndexCount];
  if (FOnlyIfNotExists) {
    bool exists = false;
    cursor.SetExclusive(false);
    WhileOpen(cursor, [&] { exists = cursor.IndexExists(index.IndexName.View()); });
    cursor.SetExclusive(true);
    if (exists) return;
  }
  WhileOpen(cursor, [&] {
    AttachTargetEvents(/*Progress=*/true, /*DataLost=*/true, /*SteppedAndLog=*/false);
    cursor.AddSecondaryIndex(index, /*SuppressKeyViolation=*/false);
  });
  if (FKeyViolation.has_value())
    GetEngineManager().RaiseError(ErrDuplicateKey,
                                  {.DatabaseName = FResultDatabaseManager->ProperDatabaseName(),
                                   .TableName = cursor.TableName(),
                                   .IndexName = index.IndexName.Str()});
}

void TMORVATQueryManager::ExecuteDropIndex() {
  TMORVATCursor& cursor = *FResultTableCursor;
  WhileOpen(cursor, [&] {
    if (AnsiSameText(FResultIndexName, PrimaryIndexWord)) {
      const TMORVATIndexDefinition& primary = cursor.GetIndexDefinition(PrimaryIndexPos);
      const bool automatic = primary.KeyFieldCount == 1 && primary.KeyFields[0] == RecordIDFieldNum;
      if (!FOnlyIfExists || !automatic) cursor.DeleteIndex("");
      return;
    }
    if (!FOnlyIfExists || cursor.IndexExists(FResultIndexName))
      cursor.DeleteIndex(FResultIndexName);
  });
}

void TMORVATQueryManager::ExecuteEmptyTable() {
  if (FOnlyIfExists && !TargetExists()) return;
  TMORVATCursor& cursor = *FResultTableCursor;
  WhileOpen(cursor, [&] {
    FRowsAffected = cursor.RecordCount();
    cursor.EmptyTable();
  });
}

void TMORVATQueryManager::ExecuteOptimizeTable() {
  if (FOnlyIfExists && !TargetExists()) return;
  AttachTargetEvents(/*Progress=*/true, /*DataLost=*/false, /*SteppedAndLog=*/false);
  FRowsAffected =
      FResultTableCursor->OptimizeTable(FResultIndexName, FNoBackups, /*SendProgress=*/false);
}

void TMORVATQueryManager::ExecuteTransferTable() {
  if (FOnlyIfExists && !TargetExists()) return;
  TMORVATCursor& cursor = *FResultTableCursor;
  const bool import = FQueryType == sqlImportTable;
  // A server keeps the file inside the table's database's folder.
  const std::string fileName =
      SessionManager().DoConfineFileName(cursor.DatabaseManager(), FResultFile, /*Writes=*/!import);
  cursor.SetExclusive(FResultExclusive);
  WhileOpen(cursor, [&] {
    // COLUMNS' fields in its order, else every field in field order; an
    // import that reads the names from the file's first line takes none.
    std::vector<TMORVATFieldDefinition> fields;
    if (!(import && FHeaders)) {
      for (const std::string& name : FFields)
        fields.push_back(cursor.GetFieldDefinitionByName(name));
      for (std::int32_t pos = 1; FFields.empty() && pos <= cursor.FieldCount(); ++pos)
        fields.push_back(cursor.GetFieldDefinitionByPos(pos));
    }
    std::vector<const TMORVATFieldDefinition*> list;
    for (const TMORVATFieldDefinition& field : fields)
      list.push_back(&field);
    AttachTargetEvents(/*Progress=*/true, /*DataLost=*/false, /*SteppedAndLog=*/false);
    FRowsAffected = import
                        ? cursor.ImportTable(fileName, FDelimiter, list, FDateFormat, FTimeFormat,
                                             FDecSeparator, FHeaders, /*SendProgress=*/false)
                        : cursor.ExportTable(fileName, FDelimiter, list, FDateFormat, FTimeFormat,
                                             FDecSeparator, FHeaders, /*SendProgress=*/false);
  });
}

void TMORVATQueryManager::ExecuteVerifyTable() {
  if (FOnlyIfExists && !TargetExists()) return;
  AttachTargetEvents(/*Progress=*/false, /*DataLost=*/false, /*SteppedAndLog=*/true);
  const bool verifyOnly = FQueryType == sqlVerifyTable;
  FResultTableCursor->RepairTable(verifyOnly, /*FixBlobSignatures=*/false, /*SendProgress=*/false,
                                  /*SendLog=*/false,
                                  /*ForceIndexRebuild=*/!verifyOnly && FForceIndexRebuild);
}

void TMORVATQueryManager::ExecuteUpgradeTable() {
  if (FOnlyIfExists && !TargetExists()) return;
  AttachTargetEvents(/*Progress=*/false, /*DataLost=*/false, /*SteppedAndLog=*/true);
  FResultTableCursor->UpgradeTable(/*SendProgress=*/false, /*SendLog=*/false);
}

}  // namespace morvat
