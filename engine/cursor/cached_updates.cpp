// Cached updates: a cursor's records copied into a table of the in-memory
// database of a session of its own, edited there by the cached-updates
// cursor (whose posts mark the slots they change), and sent to the cursor's
// table later as a mode-2 record stream.

#include <string>
#include <vector>

#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/record_stream.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// The index with its key fields numbered as the copy numbers them (CopyNumber
// of a table's field number; 0 for a field left out). False when a key field
// is not in the copy (the record ID and hash always are).
bool IndexForCopy(const TMORVATIndexDefinition& Index, const std::vector<std::int16_t>& CopyNumber,
                  TMORVATIndexDefinition& Copied) {
  Copied = Index;
  for (std::size_t i = 0; i < Index.KeyFieldCount && i < Index.KeyFields.size(); ++i) {
    const std::int16_t field = Index.KeyFields[i];
    if (field == RecordIDFieldNum || field == RecordHashFieldNum) continue;
    if (field < 1 || static_cast<std::size_t>(field) >= CopyNumber.size() ||
        CopyNumber[static_cast<std::size_t>(field)] == 0)
      return false;
    Copied.KeyFields[i] = CopyNumber[static_cast<std::size_t>(field)];
  }
  return true;
}

}  // namespace

void TMORVATCursor::CreateCacheTable(const std::string& Name) {
  // The physical fields the user sees; their offsets are made anew.
  std::vector<TMORVATFieldDefinition> fields;
  std::vector<std::int16_t> copyNumber;
  for (std::int32_t pos = 1; pos <= PhysicalFieldCount(); ++pos) {
    const TMORVATFieldDefinition& field = GetPhysicalFieldDefinitionByPos(pos);
    if (field.Hidden) continue;
    TMORVATFieldDefinition copy = field;
    copy.ExpressionTokens = nullptr;
    copy.FieldNum = static_cast<std::int16_t>(fields.size() + 1);
    if (field.FieldNum >= 1) {
      if (copyNumber.size() <= static_cast<std::size_t>(field.FieldNum))
        copyNumber.resize(static_cast<std::size_t>(field.FieldNum) + 1, 0);
      copyNumber[static_cast<std::size_t>(field.FieldNum)] = copy.FieldNum;
    }
    fields.push_back(copy);
  }
  TMORVATNewTable definition;
  definition.NewLocaleID = LocaleID();
  definition.NewUserMajorVersion = UserMajorVersion();
  definition.NewUserMinorVersion = UserMinorVersion();
  definition.NewDescription = Description();
  definition.NewIndexPageSize = IndexPageSize();
  definition.NewBlobBlockSize = BlobBlockSize();
  definition.NewLastAutoIncID = LastAutoIncID();
  // The primary index first, then the secondary ones whose fields the copy
  // has, and the full-text index.
  TMORVATIndexDefinition copied;
  definition.IndexDefinitions[PrimaryIndexPos] = {};
  if (IndexForCopy(GetIndexDefinition(PrimaryIndexPos), copyNumber, copied))
    definition.IndexDefinitions[PrimaryIndexPos] = copied;
  for (std::uint8_t pos = 1; pos <= IndexCount(); ++pos) {
    if (IndexForCopy(GetIndexDefinition(pos), copyNumber, copied))
      definition.IndexDefinitions[++definition.NumberOfIndexes] = copied;
  }
  if (IndexForCopy(GetIndexDefinition(TextIndexPos), copyNumber, copied))
    definition.IndexDefinitions[TextIndexPos] = copied;
  TMORVATStructureVerifier(ProperTableName(), FCacheDatabaseManager->ProperDatabaseName())
      .VerifyTableStructure(definition.NewLocaleID, false, false, definition.IndexDefinitions,
                            definition.NumberOfIndexes, fields, definition.NewBlobBlockSize,
                            definition.NewIndexPageSize, "", /*RenumberFields=*/true);
  definition.FieldDefinitions = fields;
  FCacheDatabaseManager->CloseTable(FCacheDatabaseManager->CreateTable(Name, definition, false),
                                    {});
}

TMORVATCursor& TMORVATCursor::GetCachedUpdatesCursor() {
  if (FCacheCursor == nullptr) {
    try {
      if (FCacheSessionManager == nullptr) GetEngineManager().StartSession(FCacheSessionManager);
      if (FCacheDatabaseManager == nullptr)
        FCacheDatabaseManager = FCacheSessionManager->OpenDatabase("Memory", "Temp", false, false);
      std::string name = FCacheDatabaseManager->GetTempTableName();
      name = name.substr(0, name.rfind('.'));
      CreateCacheTable(name);
      FCacheCursor = new TMORVATCursor(*FCacheDatabaseManager);
      FCacheCursor->SetTableName(name);
      FCacheCursor->SetErrorTableName(ProperTableName());
      FCacheCursor->SetExclusive(true);
      FCacheCursor->SetSuppressTriggers(true);
      FCacheCursor->SetCachedUpdates(true);
      FCacheCursor->FCacheCopy = true;
      FCacheCursor->OpenCursor();
      if (ResultSet() && SourceTable()) {
        std::vector<TMORVATFieldDefinition> mapping;
        for (std::int32_t pos = 1; pos <= FieldCount(); ++pos)
          mapping.push_back(GetFieldDefinitionByPos(pos));
        FCacheCursor->SetFieldMapping(mapping);
      }
    } catch (...) {
      FreeCachedUpdatesCursor();
      throw;
    }
  }
  FCacheCursor->SetIndexName(IndexName());
  PopulateCachedUpdates();
  return *FCacheCursor;
}

void TMORVATCursor::PopulateCachedUpdates() {
  if (FCacheCursor == nullptr) return;
  TMORVATCursor& cache = *FCacheCursor;
  // The copies are no changes.
  cache.SetCachedUpdates(false);
  RunThenRelease(
      [&] {
        cache.SetCachedUpdates(true);
        if (cache.IsOpen()) cache.ForceRefresh();
      },
      [&] {
        std::vector<std::uint8_t> stream;
        SaveCopyStream(stream);
        // Emptied: the table is made anew, so that its slots start again at
        // the first.
        const std::string index = cache.IndexName();
        cache.CloseCursor(/*FreeIfTemporary=*/true);
        CreateCacheTable(cache.TableName());
        cache.OpenCursor();
        cache.SetIndexName(index);
        cache.LoadFromStream(stream, StreamModeRecordsWithHeaders, false, false);
        cache.SetLastAutoIncID(LastAutoIncID());
      });
}

void TMORVATCursor::ApplyCachedUpdatesToCursor(TMORVATCursor& DestCursor, bool /*SendErrors*/) {
  if (!FCachedUpdates) return;
  std::vector<std::uint8_t> stream;
  SaveToStream(stream, StreamModeChanges, false);
  DestCursor.LoadFromStream(stream, StreamModeChanges, false, false);
}

void TMORVATCursor::FreeCachedUpdatesCursor() noexcept {
  // The cursor's destructor closes it and never raises.
  delete FCacheCursor;
  FCacheCursor = nullptr;
  try {
    if (FCacheDatabaseManager != nullptr)
      FCacheSessionManager->CloseDatabase(FCacheDatabaseManager);
  } catch (const std::exception&) {
    // The session's end frees what is left of it.
  }
  FCacheDatabaseManager = nullptr;
  try {
    if (FCacheSessionManager != nullptr) GetEngineManager().CloseSession(FCacheSessionManager);
  } catch (const std::exception&) {
    // The engine recorded the error as its last one.
  }
  FCacheSessionManager = nullptr;
}

}  // namespace morvat
