// Where a SELECT's result lives: the result table's database and cursor,
// its columns and primary index, the live result's field mapping, and the
// copy of a result into a table of its own.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/name_helpers.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/source_table.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// The key fields of a result's primary index before its record ID.
constexpr std::size_t MaxResultKeyColumns = MaxKeyFields - 1;

// Where a source column comes from: its table and column, and its database
// (a server's database name, else the directory).
void SetOrigin(TMORVATFieldDefinition& Definition, const TMORVATSourceTable& Table,
               std::string_view ColumnName) {
  const TMORVATDatabaseManager& database = *Table.DatabaseManager();
  Definition.FieldOrigin = Table.TableName() + "." + std::string(ColumnName);
  Definition.FieldDatabaseOrigin =
      database.SessionManager().IsServer() ? database.Name() : database.Directory();
}

// A computed column's definition: zero but for its type and size.
TMORVATFieldDefinition ComputedDefinition(const TMORVATResultField& Field) {
  TMORVATFieldDefinition definition;
  definition.DataType = Field.ResultDataType();
  definition.SubType = Field.ResultSubType();
  switch (Field.ResultDataType()) {
    case dtString:
      definition.Length =
          static_cast<std::uint16_t>(std::max<std::int32_t>(Field.ResultDataSize(), 1) - 1);
      break;
    case dtBCD:
      definition.Decimals = Field.ResultDataDecimals();
      break;
    case dtBytes:
    case dtVarBytes:
      definition.Length = Field.ResultDataSize();
      break;
    default:
      break;
  }
  return definition;
}

bool IsPlainColumn(const TMORVATResultField& Field) {
  return !Field.IsExpression() && Field.CalculationType() == rcNone;
}

}  // namespace

// ---------------------------------------------------------------------------
// The result's database and cursor

void TMORVATQueryManager::PrepareResultCursor() {
  TMORVATSessionManager& session = SessionManager();
  const TMORVATDatabaseManager& statementDatabase = DatabaseManager();
  const bool keepTablesOpen = statementDatabase.KeepTablesOpen();
  const std::string& extension = GetEngineManager().DataExtension();
  std::string tableName;
  // On a server the user needs the statement's right on the database of
  // its target; a SELECT's INTO table is made there, replacing one of the
  // name, which needs the rights to create and to drop tables.
  const auto openServerDatabase = [&](const std::string& Name, const std::string& TableName) {
    std::string path;
    session.DoGetPath(Name, path);
    FResultDatabaseManager =
        session.OpenDatabase(Name, path, keepTablesOpen, /*CompareNames=*/true);
    if (FQueryType != sqlSelect) {
      const std::int32_t right = StatementRight(FQueryType);
      if (right >= 0)
        session.DoCheckRights(FResultDatabaseManager, static_cast<std::uint8_t>(right));
      return;
    }
    session.DoCheckRights(FResultDatabaseManager, CreateTableRight);
    if (FResultDatabaseManager->TableExists(TableName, /*OpenOnly=*/false, /*IsTemporary=*/false))
      session.DoCheckRights(FResultDatabaseManager, DropTableRight);
  };
  if (FResultTableName.empty()) {
    const std::string directory = session.PrivateDirectory();
    FResultDatabaseManager =
        session.OpenDatabase(directory, directory, /*KeepSharedTablesOpen=*/false,
                             /*CompareNames=*/false);
  } else {
    const std::string name = NormalizePathDelimiters(FResultTableName);
    if (NameIncludesPath(name)) {
      tableName = ExtractFileNameNoExt(name, extension);
      const std::string_view path = ExtractFilePath(name);
      if (session.IsServer()) {
        CheckServerTablePath(statementDatabase, path);
        openServerDatabase(StripPathDelimiters(path), tableName);
      } else if (IsMemoryDatabaseName(path)) {
        std::string memoryPath;
        session.DoGetPath("Memory", memoryPath);
        FResultDatabaseManager =
            session.OpenDatabase("Memory", memoryPath, keepTablesOpen, /*CompareNames=*/false);
      } else {
        const std::string directory = DropTrailingPathDelimiters(path);
        FResultDatabaseManager =
            session.OpenDatabase(directory, directory, keepTablesOpen, /*CompareNames=*/false);
      }
    } else {
      tableName = StripFileExt(name, extension);
      if (session.IsServer())
        openServerDatabase(statementDatabase.Name(), tableName);
      else
        FResultDatabaseManager =
            session.OpenDatabase(statementDatabase.Name(), statementDatabase.Directory(),
                                 keepTablesOpen, /*CompareNames=*/false);
    }
  }
  auto cursor = std::make_unique<TMORVATCursor>(*FResultDatabaseManager);
  if (FResultTableName.empty()) {
    // A name claimed in the private directory, so that other statements of
    // the process never meet this table. Its files are kept in memory (a
    // large one moves to an unnamed file of the directory): other processes
    // sharing the directory never see them.
    tableName = StripFileExt(
        FResultDatabaseManager->GetTempTableName(/*InMemory=*/!FResultDatabaseManager->IsRemote()),
        extension);
    cursor->SetTemporary(true);
    cursor->SetErrorTableName("query (" + tableName + ")");
  }
  cursor->SetTableName(tableName);
  // A result is read from its first row to its last: a miss of the cache
  // reads the records that follow with it.
  cursor->SetRecordsToRead(TMORVATCursor::TWholePassReadAhead::WholePassRecordsToRead);
  cursor->SetExclusive(true);
  cursor->SetResultSet(true);
  cursor->SetSuppressTriggers(true);
  FResultTableCursor = std::move(cursor);
  FResultCursor = FResultTableCursor.get();
}

void TMORVATQueryManager::CloseResult() noexcept {
  if (FResultTableCursor != nullptr) {
    try {
      // A temporary result table's files go with it.
      FResultTableCursor->CloseCursor(/*FreeIfTemporary=*/true);
    } catch (const std::exception&) {
      // The cursor closes itself as it goes; its error is the engine's last.
    }
    FResultTableCursor.reset();
  }
  FResultCursor = nullptr;
  FResultTableCreated = false;
  FResultTableUnfilled = false;
  if (FResultDatabaseManager != nullptr) {
    TMORVATDatabaseManager* database = std::exchange(FResultDatabaseManager, nullptr);
    try {
      database->SessionManager().CloseDatabase(database);
    } catch (const std::exception&) {
      // The session's handler of the close failed; the result is gone all
      // the same.
    }
  }
}

// ---------------------------------------------------------------------------
// The result table

void TMORVATQueryManager::BuildResultDefinitions(std::vector<TMORVATFieldDefinition>& Fields,
                                                 TMORVATIndexDefinitions& Indexes) const {
  Fields.clear();
  TMORVATIndexDefinition& primary = Indexes[PrimaryIndexPos];
  primary = {};
  primary.KeyUnique = true;
  primary.KeyCompressionType = icFull;
  std::size_t keys = 0;
  const auto addKey = [&](std::int16_t Field, bool Descending) {
    primary.KeyFields[keys] = Field;
    primary.KeyDescendingFields[keys] = Descending;
    ++keys;
  };

  if (FIdentityOnly) {
    TMORVATFieldDefinition identity;
    identity.FieldNum = 1;
    identity.FieldName = "Identity";
    identity.DataType = dtInteger;
    Fields.push_back(identity);
    addKey(RecordIDFieldNum, false);
    primary.KeyFieldCount = static_cast<std::uint8_t>(keys);
    return;
  }

  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    TMORVATFieldDefinition definition;
    if (IsPlainColumn(field) && field.SourceTable() != nullptr) {
      definition = field.SourceTable()->TableCursor()->GetPhysicalFieldDefinition(field.FieldNum());
      definition.ExpressionField = false;
      definition.ExpressionTokens = nullptr;
      definition.CharCase = ccNoChange;
      definition.Required = false;
      definition.Default = TFieldText();
      definition.Minimum = TFieldText();
      definition.Maximum = TFieldText();
      definition.Compression = 0;
      // Positions the lookups left in the table's copy.
      definition.FieldPos = 0;
      definition.OriginFieldNum = 0;
      SetOrigin(definition, *field.SourceTable(), field.FieldName());
    } else {
      definition = ComputedDefinition(field);
    }
    definition.FieldNum = static_cast<std::int16_t>(field.ResultNum());
    definition.FieldName = field.ResultName();
    definition.Hidden = field.IsHidden();
    Fields.push_back(definition);
  }

  if (FOrderedResult) {
    bool allDescending = true;
    for (const auto& item : FOrderByFields) {
      allDescending = allDescending && item->Descending();
      if (keys < MaxResultKeyColumns)
        addKey(static_cast<std::int16_t>(item->FieldNum()), item->Descending());
    }
    primary.KeyCaseInsensitive = FOrderByCaseInsensitive;
    primary.KeyDescending = allDescending;
  } else if (const TMORVATSourceTable* first = MasterSourceTable(); first != nullptr) {
    // The first table's primary-index fields, each as every result column
    // that shows it.
    const TMORVATIndexDefinition& key = first->TableCursor()->GetIndexDefinition(PrimaryIndexPos);
    for (std::size_t k = 0; k < key.KeyFieldCount && k < MaxKeyFields; ++k) {
      for (const auto& field : FResultFields) {
        if (keys >= MaxResultKeyColumns) break;
        if (!IsPlainColumn(*field) || field->SourceTable() != first ||
            field->FieldNum() != key.KeyFields[k] || field->ResultDataType() == dtBlob)
          continue;
        addKey(static_cast<std::int16_t>(field->ResultNum()), key.KeyDescendingFields[k]);
      }
    }
  }
  addKey(RecordIDFieldNum, false);
  primary.KeyFieldCount = static_cast<std::uint8_t>(keys);
  // Grouping and DISTINCT: their hidden columns and temporary index.
  AddGroupingDefinitions(Fields, Indexes);
}

void TMORVATQueryManager::CreateResultTable() {
  TMORVATCursor& cursor = *FResultTableCursor;
  std::vector<TMORVATFieldDefinition> fields;
  TMORVATNewTable table;
  BuildResultDefinitions(fields, table.IndexDefinitions);
  table.NewLocaleID = FLocaleID;
  table.NewUserMajorVersion = FUserMajorVersion;
  table.NewUserMinorVersion = FUserMinorVersion;
  table.NewEncrypted = FEncrypted;
  table.NewPassword = FEncryptionPassword;
  table.NewDescription = FDescription;
  table.NewLastAutoIncID = -1;
  std::int32_t blobBlockSize = FBlobBlockSize;
  for (const auto& field : FResultFields)
    if (field->SourceTable() != nullptr && field->SourceTable()->TableCursor() != nullptr)
      blobBlockSize = std::max(blobBlockSize, field->SourceTable()->TableCursor()->BlobBlockSize());
  table.NewBlobBlockSize = blobBlockSize;
  table.NumberOfIndexes = GroupingIndexCount();
  table.FieldDefinitions = fields;
  table.NewIndexPageSize = GetMaxPageSize(fields, 0, table.IndexDefinitions);

  // ENCRYPTED WITH's password serves the creation only: a session that did
  // not know it does not know it afterwards, also when the creation fails.
  TMORVATSessionManager& session = SessionManager();
  const bool addedPassword = FEncrypted && !session.CheckForPassword(FEncryptionPassword);
  if (addedPassword) session.AddPassword(FEncryptionPassword);
  const TMORVATLocaleStringList noStopWords;
  RunThenRelease(
      [&] {
        if (addedPassword) session.DeletePassword(FEncryptionPassword);
      },
      [&] {
        cursor.CreateTable(
            table,
            {.TextIndexStopWords = &noStopWords, .OverwriteExisting = true, .LeaveOpen = true});
      });
  FResultTableCreated = true;
  FResultTableUnfilled = true;
}

void TMORVATQueryManager::SetLiveFieldMapping() {
  TMORVATCursor& cursor = *MasterSourceTable()->TableCursor();
  std::vector<TMORVATFieldDefinition> definitions;
  definitions.reserve(FResultFields.size());
  // Each definition is made where it stays: the list is handed over, not
  // copied.
  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    if (field.IsExpression()) {
      TMORVATFieldDefinition& definition = definitions.emplace_back(ComputedDefinition(field));
      definition.ExpressionField = true;
      definition.ExpressionTokens = field.ExpressionTokens();
      definition.FieldNum = static_cast<std::int16_t>(field.ResultNum());
      definition.FieldName = field.ResultName();
      continue;
    }
    TMORVATFieldDefinition& definition =
        definitions.emplace_back(cursor.GetPhysicalFieldDefinition(field.FieldNum()));
    definition.FieldPos = 0;
    SetOrigin(definition, *field.SourceTable(), field.FieldName());
    definition.OriginFieldNum = static_cast<std::int16_t>(field.FieldNum());
    if (definition.FieldNum != RecordIDFieldNum)
      definition.FieldNum = static_cast<std::int16_t>(field.ResultNum());
    definition.FieldName = field.ResultName();
  }
  cursor.SetFieldMapping(std::move(definitions));
}

// ---------------------------------------------------------------------------
// Saving

void TMORVATQueryManager::SaveResultToTable(std::string_view NewDatabaseName,
                                            std::string_view NewTableName, bool SendProgress) {
  TMORVATCursor* cursor = FInPlaceResult && MasterSourceTable() != nullptr
                              ? MasterSourceTable()->TableCursor()
                              : FResultCursor;
  if (cursor == nullptr || !cursor->IsOpen()) ExecuteError("The statement has no result to save");
  cursor->OnProgress = [this](std::uint8_t PercentDone) { DoProgress(PercentDone); };
  RunThenRelease([cursor] { cursor->OnProgress = nullptr; },
                 [&] {
                   cursor->CopyTable(NewDatabaseName, NewTableName, /*CopyIndexes=*/true,
                                     SendProgress, /*CopyData=*/true);
                 });
}

}  // namespace morvat
