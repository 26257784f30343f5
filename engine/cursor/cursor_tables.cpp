// The cursor's operations on whole tables: create, delete, rename, empty and
// copy, and the reading of a table's data header and password, also while
// the table is closed.

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/base/os_file.h"
#include "engine/cursor/bulk_append.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/cursor/table_upgrade.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_file_header.h"

namespace morvat {

namespace {

// The file names of a table: the directory, the table name without its data
// extension, each file's extension (the temporary ones for a temporary
// table).
std::array<std::string, 3> TableFileNames(const TMORVATDatabaseManager& Database,
                                          std::string_view TableName, bool Temporary) {
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::string base = Database.Directory() + BareTableName(TableName, Temporary);
  if (Temporary)
    return {base + engine.DataTempExtension(), base + engine.IndexTempExtension(),
            base + engine.BlobTempExtension()};
  return {base + engine.DataExtension(), base + engine.IndexExtension(),
          base + engine.BlobExtension()};
}

// A key field number that names no field: the record ID and the record hash.
bool IsRecordKeyField(std::int16_t FieldNum) {
  return FieldNum == -1 || FieldNum == -2;
}

// The index's key fields renumbered by the map; false when one of them is
// not mapped (a field the copy leaves out).
bool MapKeyFields(TMORVATIndexDefinition& Index,
                  const std::unordered_map<std::int16_t, std::int16_t>& NewNumbers) {
  for (std::size_t k = 0; k < Index.KeyFieldCount && k < MaxKeyFields; ++k) {
    std::int16_t& field = Index.KeyFields[k];
    if (IsRecordKeyField(field)) continue;
    const auto found = NewNumbers.find(field);
    if (found == NewNumbers.end()) return false;
    field = found->second;
  }
  return true;
}

// The full-text index keeps the mapped fields of its list, in order.
void MapTextFields(TMORVATIndexDefinition& Index,
                   const std::unordered_map<std::int16_t, std::int16_t>& NewNumbers) {
  TMORVATIndexDefinition mapped = Index;
  mapped.KeyFields = {};
  mapped.KeyDescendingFields = {};
  std::uint8_t count = 0;
  for (std::size_t k = 0; k < Index.KeyFieldCount && k < MaxKeyFields; ++k) {
    const auto found = NewNumbers.find(Index.KeyFields[k]);
    if (found == NewNumbers.end()) continue;
    mapped.KeyFields[count] = found->second;
    mapped.KeyDescendingFields[count] = Index.KeyDescendingFields[k];
    ++count;
  }
  mapped.KeyFieldCount = count;
  Index = mapped;
}

// The rights a server session's copy needs on its target's database.
constexpr std::uint8_t RightToCreate = 4;
constexpr std::uint8_t RightToDrop = 6;

// A database name without its trailing path delimiters.
std::string WithoutTrailingDelimiters(std::string_view Name) {
  std::string name(Trim(Name));
  while (!name.empty() && (name.back() == '\\' || name.back() == '/'))
    name.pop_back();
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Data header and password

void TMORVATCursor::GetDataHeader(TMORVATDataHeader& Header, std::string& TablePassword) const {
  if (FRemote != nullptr) return RemoteGetDataHeader(Header, TablePassword);
  if (FIsOpen) {
    Header = DataFile().Header();
    TablePassword = Table().Password();
    return;
  }
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::string& extension = FTemporary ? engine.DataTempExtension() : engine.DataExtension();
  TMORVATEngineFile file;
  file.SetFileName(FDatabaseManager.Directory() + BareTableName(FTableName, FTemporary) +
                   extension);
  file.SetInMemory(FDatabaseManager.InMemory());
  file.OpenFile();
  std::array<std::uint8_t, DataHeaderSize> bytes{};
  // The header of an old format takes 127 bytes; its file may be shorter
  // than a current header.
  constexpr std::int32_t oldHeaderSize = 127;
  constexpr std::size_t versionOffset = 8;
  RunThenRelease([&] { file.CloseFile(); },
                 [&] {
                   const std::int64_t size = file.GetSize();
                   const bool shortFile =
                       size >= oldHeaderSize && size < static_cast<std::int64_t>(DataHeaderSize);
                   ReadFileAt(file, 0, bytes.data(),
                              shortFile ? static_cast<std::int32_t>(size)
                                        : static_cast<std::int32_t>(DataHeaderSize));
                   if (shortFile && bytes[versionOffset] >= TableFileVersion)
                     ReadFileAt(file, 0, bytes.data(), static_cast<std::int32_t>(DataHeaderSize));
                 });
  std::string oldPassword;
  const bool oldFormat = bytes[versionOffset] < TableFileVersion;
  if (oldFormat) {
    if (!ConvertOldDataHeader(bytes, Header, oldPassword)) RaiseCursorError(ErrInvalidTableFile);
  } else {
    Header.Load(bytes);
    if (const TMORVATErrorCode error =
            TableFileHeaderError(Header.VersionNum, Header.FileSignature))
      RaiseCursorError(error);
  }
  TablePassword.clear();
  if (!Header.Encrypted) return;
  TMORVATSessionManager& session = SessionManager();
  if (oldFormat) {
    // The old header holds the password itself: the session must know it.
    while (!session.CheckForPassword(oldPassword))
      if (!session.AskForPassword()) RaiseCursorError(ErrPasswordRequired);
    TablePassword = oldPassword;
    return;
  }
  for (;;) {
    if (const TMORVATPassword* password = session.FindPasswordForDigest(Header.Digest)) {
      TablePassword = password->Password();
      return;
    }
    if (!session.AskForPassword()) RaiseCursorError(ErrPasswordRequired);
  }
}

std::string TMORVATCursor::Password() const {
  if (FRemote != nullptr && FRemoteTable != nullptr) return FRemoteTable->Password;
  TMORVATDataHeader header;
  std::string password;
  GetDataHeader(header, password);
  return password;
}

// ---------------------------------------------------------------------------
// Create

void TMORVATCursor::CreateTable(const TMORVATNewTable& Definition,
                                const TMORVATCreateTableOptions& Options) {
  if (FRemote != nullptr) return RemoteCreateTable(Definition, Options);
  CheckTransaction();
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  FDatabaseManager.CheckNotReadOnly(ProperTableName());

  TMORVATNewTable table = Definition;
  table.NewIndexPageSize = RoundSizeUpTo8(table.NewIndexPageSize);
  table.NewBlobBlockSize = RoundSizeUpTo8(table.NewBlobBlockSize);
  std::vector<TMORVATFieldDefinition> fields(Definition.FieldDefinitions.begin(),
                                             Definition.FieldDefinitions.end());
  const TMORVATStructureVerifier verifier(ProperTableName(), ProperDatabaseName());
  verifier.VerifyTableStructure(table.NewLocaleID, table.NewEncrypted,
                                /*AllowExpressionFields=*/true, table.IndexDefinitions,
                                table.NumberOfIndexes, fields, table.NewBlobBlockSize,
                                table.NewIndexPageSize, table.NewPassword,
                                /*RenumberFields=*/true);
  table.FieldDefinitions = fields;
  table.UseTemporaryFlag = FTemporary;
  table.IsResultSet = ResultSet();
  // Without OverwriteExisting the data file is made only when it is new, so
  // that a table another process makes meanwhile is never replaced.
  table.FailIfExists = !Options.OverwriteExisting;
  if (!Options.OverwriteExisting && FDatabaseManager.TableExists(FTableName, false, FTemporary))
    RaiseCursorError(ErrTableExists);

  FTableManager = FDatabaseManager.CreateTable(FTableName, table, FTemporary);
  FIsOpen = true;
  try {
    InitializeOpenCursor();
    // The engine's defaults for what the options leave out.
    TMORVATLocaleStringList stopWords;
    if (Options.TextIndexStopWords == nullptr)
      for (std::string_view word : DefaultTextIndexStopWords)
        stopWords.Add(std::string(word));
    FTextIndex->TakeNewTextIndexParams(
        Options.TextIndexStopWords != nullptr ? Options.TextIndexStopWords : &stopWords,
        Options.TextIndexSpaceChars.Empty() ? TMORVATEngineManager::GetDefaultTextIndexSpaceChars()
                                            : Options.TextIndexSpaceChars,
        Options.TextIndexIncludeChars.Empty()
            ? TMORVATEngineManager::GetDefaultTextIndexIncludeChars()
            : Options.TextIndexIncludeChars);
    FTextIndex->WriteTextIndexParams();
    // Written now, so that a failure to write is this call's and removes
    // the table with it.
    Table().FlushBuffers();
    SynchLastUpdateStamps();
    if (!Options.LeaveOpen) CloseCursor(/*FreeIfTemporary=*/false);
  } catch (...) {
    AbandonCreatedTable();
    throw;
  }
}

void TMORVATCursor::AbandonCreatedTable() noexcept {
  // Nothing more of the table is written: its files go.
  if (FIsOpen && FTableManager != nullptr) FTableManager->SetReadOnly(true);
  CloseAfterFailure();
  TMORVATEngineManager& engine = GetEngineManager();
  // A temporary result table's files are in memory whatever its database.
  const bool inMemory = FDatabaseManager.InMemory() || (FTemporary && ResultSet());
  for (const std::string& name : TableFileNames(FDatabaseManager, FTableName, FTemporary)) {
    if (!engine.FileExists(name, inMemory, false)) continue;
    TMORVATEngineFile file;
    file.SetFileName(name);
    file.SetInMemory(inMemory);
    try {
      file.DeleteFile();
    } catch (const std::exception&) {
      // Another opener holds it; the create's error is raised.
    }
  }
}

// ---------------------------------------------------------------------------
// Delete and rename

void TMORVATCursor::DeleteTable() {
  if (FRemote != nullptr) return RemoteDeleteTable();
  CheckTransaction();
  CheckNotOpen();
  TMORVATDataHeader header;
  std::string password;
  GetDataHeader(header, password);
  FDatabaseManager.DeleteTable(FTableName);
}

void TMORVATCursor::RenameTable(std::string_view NewTableName) {
  if (FRemote != nullptr) return RemoteRenameTable(NewTableName);
  CheckTransaction();
  CheckNotOpen();
  TMORVATDataHeader header;
  std::string password;
  GetDataHeader(header, password);
  FDatabaseManager.RenameTable(FTableName, FDatabaseManager, NewTableName,
                               /*BackupExtensions=*/false);
}

// ---------------------------------------------------------------------------
// Empty

void TMORVATCursor::EmptyTable() {
  if (FRemote != nullptr) return RemoteEmptyTable();
  CheckTransaction();
  // Only an open exclusive cursor can empty its table.
  if (!FIsOpen) RaiseCursorError(ErrExclusiveRequired);
  CheckExclusive();
  CheckNotReadOnly();
  RunOperation([&] {
    // The rules live in the index file that is about to be cleared.
    FTextIndex->GetTextIndexParams();
    // The values of open BLOBs lived in chains that go.
    FBlobs.FreeAllBlobs(/*ForceFree=*/true);
    TMORVATTableManager& table = Table();
    table.EmptyTable();
    FTextIndex->MarkTextParamsDirty();
    FTextIndex->WriteTextIndexParams();
    // The files were cut at once: their headers, the definitions and the
    // rules follow to the disk now, so that no crash or failed close leaves
    // the old headers claiming what the files no longer hold. A temporary
    // table's files go with it and are never read after a crash: they are
    // written, not forced to the disk.
    table.FlushBuffers({.ForceDataHeader = true,
                        .ForceIndexHeader = true,
                        .ForceBlobHeader = true,
                        .ForceOSFlush = !table.Temporary()});
    SynchLastUpdateStamps();
    RefreshRangeAndFilters();
    SetToBegin();
  });
}

// ---------------------------------------------------------------------------
// BLOB space

std::int64_t TMORVATCursor::GetBlobSpaceUsed() {
  if (!FIsOpen || !Table().HasBlobFields()) return 0;
  std::int64_t total = 0;
  RunOperation([&] {
    total = 0;
    TMORVATTableManager& table = Table();
    TMORVATBlobFile& blobs = table.BlobFile();
    const std::int64_t blockSize = table.DataFile().BlobBlockSize();
    const std::int64_t blockData = table.BlobFile().BufferSize();
    const std::int64_t nextEnding = static_cast<std::int64_t>(blobs.IOBlocksUsed()) + 1;
    if (blockData <= 0) blobs.RaiseBuffersCorrupt(0);
    std::vector<const TMORVATFieldDefinition*> fields;
    for (const TMORVATFieldDefinition& field : DataFile().FieldDefinitions())
      if (field.DataType == dtBlob) fields.push_back(&field);
    const std::int32_t slots = DataFile().IOBlocksUsed();
    for (std::int32_t slot = 1; slot <= slots; ++slot) {
      ReadRecordIntoBuffer(slot, FScratchRecord.data(), /*ReadAhead=*/true, ReadAheadForward);
      for (const TMORVATFieldDefinition* field : fields) {
        const std::uint8_t* value = FScratchRecord.data() + field->Offset;
        const std::int32_t first = LoadLE<std::int32_t>(value + 1);
        if (value[0] == 0 || first <= 0) continue;
        if (!IsValidBlockNumber(first, nextEnding)) blobs.RaiseBuffersCorrupt(first);
        TMORVATBufferPin pin;
        if (!table.GetBlock(this, first, false, ReadAheadNone, pin))
          blobs.RaiseBuffersCorrupt(first);
        const std::int64_t length = pin.As<TMORVATBlock>().TotalLength();
        if (length < 0) blobs.RaiseBuffersCorrupt(first);
        total += (length + blockData - 1) / blockData * blockSize;
      }
    }
    // The free chain ends at 0 or at the block after the last one; it can
    // hold each block once at most.
    std::int64_t block = blobs.GetNextFreeBlockNumber();
    for (std::int64_t walked = 0; block != 0 && block != nextEnding; ++walked) {
      if (walked >= nextEnding - 1 || !IsValidBlockNumber(block, nextEnding))
        blobs.RaiseBuffersCorrupt(static_cast<std::int32_t>(block));
      total += blockSize;
      TMORVATBufferPin pin;
      if (!table.GetBlock(this, static_cast<std::int32_t>(block), false, ReadAheadNone, pin))
        blobs.RaiseBuffersCorrupt(static_cast<std::int32_t>(block));
      block = pin.As<TMORVATBlock>().NextNumber();
    }
  });
  return total;
}

// ---------------------------------------------------------------------------
// Copy

void TMORVATCursor::CopyTable(std::string_view NewDatabaseName, std::string_view NewTableName,
                              bool CopyIndexes, bool SendProgress, bool CopyData) {
  if (FRemote != nullptr)
    return RemoteCopyTable(NewDatabaseName, NewTableName, CopyIndexes, CopyData);
  CheckTransaction();
  // The copy reads the open table.
  if (!FIsOpen) RaiseCursorError(ErrFileNotFound);

  // The fields the copy keeps, renumbered by position; an expression field
  // becomes a stored one.
  std::vector<TMORVATFieldDefinition> fields;
  std::vector<std::int32_t> sourceFields;
  std::unordered_map<std::int16_t, std::int16_t> newNumbers;
  const std::span<const TMORVATFieldDefinition> logical = FLayout.FieldDefinitions();
  for (std::size_t i = 0; i < logical.size(); ++i) {
    if (logical[i].Hidden) continue;
    TMORVATFieldDefinition field = logical[i];
    field.ExpressionField = false;
    field.ExpressionTokens = nullptr;
    const auto number = static_cast<std::int16_t>(fields.size() + 1);
    newNumbers.emplace(logical[i].FieldNum, number);
    field.FieldNum = number;
    fields.push_back(field);
    sourceFields.push_back(static_cast<std::int32_t>(i + 1));
  }

  TMORVATNewTable table;
  table.IndexDefinitions = {};
  if (CopyIndexes) {
    // An index on a field the copy leaves out goes (a primary one becomes
    // the automatic one).
    TMORVATIndexDefinition primary = GetIndexDefinition(PrimaryIndexPos);
    if (MapKeyFields(primary, newNumbers)) table.IndexDefinitions[PrimaryIndexPos] = primary;
    for (std::uint8_t pos = 1; pos <= IndexCount() && pos < TextIndexPos; ++pos) {
      TMORVATIndexDefinition index = GetIndexDefinition(pos);
      if (!MapKeyFields(index, newNumbers)) continue;
      table.IndexDefinitions[++table.NumberOfIndexes] = index;
    }
    TMORVATIndexDefinition text = GetIndexDefinition(TextIndexPos);
    MapTextFields(text, newNumbers);
    table.IndexDefinitions[TextIndexPos] = text;
  }

  TMORVATSessionManager& session = SessionManager();
  RunOperation([&] {
    // Nobody writes the source until the copy ends.
    ReadLockTable();
    const std::string databaseName = WithoutTrailingDelimiters(NewDatabaseName);
    TMORVATDatabaseManager* target = nullptr;
    // A server session's client names a configured database (empty: the
    // cursor's own), found through the host, whose rights govern; "Memory"
    // is the client's own in-memory folder. A name with a delimiter is a
    // folder that the server has confined below the cursor's database, whose
    // rights then govern.
    const bool serverSession = session.IsServer() && session.OnGetPath != nullptr;
    const bool serverFolder = serverSession && NameIncludesPath(databaseName);
    if (serverSession && !serverFolder) {
      const std::string name = databaseName.empty() ? FDatabaseManager.Name() : databaseName;
      std::string path;
      session.DoGetPath(name, path);
      target =
          session.OpenDatabase(name, path, false, /*CompareNames=*/!IsMemoryDatabaseName(name));
    } else if (serverFolder) {
      target = session.OpenDatabase(databaseName, databaseName, false, false);
    } else if (databaseName.empty()) {
      target = FDatabaseManager.InMemory()
                   ? session.OpenDatabase(FDatabaseManager.Name(), FDatabaseManager.Directory(),
                                          false, false)
                   : session.OpenDatabase(FDatabaseManager.Directory(),
                                          FDatabaseManager.Directory(), false, false);
    } else if (IsMemoryDatabaseName(databaseName)) {
      target = session.OpenDatabase(databaseName, "", false, false);
    } else {
      target = session.OpenDatabase(databaseName, databaseName, false, false);
    }
    std::unique_ptr<TMORVATCursor> copy;
    RunThenRelease(
        [&] {
          // The cursor goes before its database, whose last close frees
          // the cursors it lists.
          if (copy != nullptr && copy->IsOpen()) {
            try {
              copy->CloseCursor(/*FreeIfTemporary=*/false);
            } catch (const std::exception&) {
              // The copy's own error is raised; the table stays as written.
            }
          }
          copy.reset();
          session.CloseDatabase(target);
        },
        [&] {
          // The copy must not be the source itself, by name or by file.
          const std::string name = ReducedTableName(NewTableName);
          bool same = target == &FDatabaseManager && CompareTableNames(name, FTableName) == 0;
          if (!same && !target->InMemory() && !FDatabaseManager.InMemory()) {
            const std::string copyFile = TableFileNames(*target, name, /*Temporary=*/false)[0];
            same = SamePhysicalFile(copyFile, DataFile().FileName());
          }
          if (same) RaiseCursorError(ErrAccessDenied);
          if (serverSession) {
            // The copy makes a table and replaces one of its name.
            TMORVATDatabaseManager* rightsOf = serverFolder ? &FDatabaseManager : target;
            session.DoCheckRights(rightsOf, RightToCreate);
            if (target->TableExists(name, /*OpenOnly=*/false, /*IsTemporary=*/false))
              session.DoCheckRights(rightsOf, RightToDrop);
          }

          table.FieldDefinitions = fields;
          copy = CreateTableAlike(*target, NewTableName, table, /*ForRecords=*/CopyData);
          if (!CopyData) return;
          CopyRecords(*copy, sourceFields, SendProgress);
          copy->SetLastAutoIncID(LastAutoIncID());
          copy->SetLastRecordID(LastRecordID());
          copy->CloseCursor(/*FreeIfTemporary=*/false);
        });
  });
}

std::unique_ptr<TMORVATCursor> TMORVATCursor::CreateTableAlike(TMORVATDatabaseManager& Database,
                                                               std::string_view TableName,
                                                               TMORVATNewTable& Table,
                                                               bool ForRecords) {
  Table.NewLocaleID = LocaleID();
  Table.NewUserMajorVersion = UserMajorVersion();
  Table.NewUserMinorVersion = UserMinorVersion();
  Table.NewEncrypted = Encrypted();
  Table.NewPassword = this->Table().Password();
  Table.NewDescription = Description();
  Table.NewIndexPageSize = IndexPageSize();
  Table.NewBlobBlockSize = BlobBlockSize();
  Table.NewLastAutoIncID = LastAutoIncID();
  auto created = std::make_unique<TMORVATCursor>(Database);
  created->SetTableName(TableName);
  created->SetErrorTableName(ProperTableName());
  created->SetExclusive(true);
  created->SetSuppressRecordIDs(ForRecords);
  created->SetSuppressTriggers(ForRecords);
  const TMORVATLocaleStringList& stopWords = FTextIndex->TextStopWords();
  created->CreateTable(Table, {.TextIndexStopWords = &stopWords,
                               .TextIndexSpaceChars = FTextIndex->TextSpaceChars(),
                               .TextIndexIncludeChars = FTextIndex->TextIncludeChars(),
                               .OverwriteExisting = true,
                               .LeaveOpen = ForRecords});
  return created;
}

std::int32_t TMORVATCursor::CopyRecords(TMORVATCursor& Target,
                                        std::span<const std::int32_t> SourceFields,
                                        bool /*SendProgress: a server's question only*/,
                                        bool WholeTable) {
  // Each kept field's bytes (its not-null byte and value) move as they are;
  // a BLOB's value is written whole into chains of the copy.
  struct TFieldCopy {
    const TMORVATFieldDefinition* Source;
    std::uint16_t TargetOffset;
    std::int32_t TargetNum;
    bool Blob;
  };
  std::vector<TFieldCopy> copies;
  for (std::size_t i = 0; i < SourceFields.size(); ++i) {
    const TMORVATFieldDefinition& source = GetFieldDefinitionByPos(SourceFields[i]);
    const auto targetNum = static_cast<std::int32_t>(i + 1);
    const TMORVATFieldDefinition& target = Target.GetPhysicalFieldDefinitionByPos(targetNum);
    copies.push_back({&source, target.Offset, targetNum, target.DataType == dtBlob});
  }
  std::vector<std::uint8_t> record(static_cast<std::size_t>(Target.RecordSize()), 0);
  TMORVATBulkAppend append(Target);

  const std::int32_t total = RecordCount();
  const std::int32_t step = std::max<std::int32_t>(1, SessionManager().ProgressPercent());
  std::int32_t lastSent = 0;
  bool sentHundred = false;
  std::int64_t walked = 0;
  // The source is read in runs of the records that follow one another.
  const TWholePassReadAhead readAhead(*this);

  // The record IDs met, when each must be met once.
  std::vector<std::int32_t> recordIDs;
  try {
    SetToBegin();
    while (GetNextRecord(nullptr) == 0) {
      const std::uint8_t* source = FCurrentRecord.data();
      if (WholeTable) {
        // A damaged index may lead to a deleted slot.
        if (GetRecordStatus(source) != RecordStatusLive) RaiseCursorError(ErrIndexPagesCorrupt);
        recordIDs.push_back(GetRecordID(source));
      }
      std::fill(record.begin(), record.end(), 0);
      for (const TFieldCopy& field : copies) {
        const std::size_t width = field.Source->DataSize + 1u;
        if (!field.Blob) {
          std::memcpy(record.data() + field.TargetOffset, source + field.Source->Offset, width);
          continue;
        }
        if (source[field.Source->Offset] == 0) continue;
        const TMORVATBlobBytes value = FBlobs.ReadBlobValue(*field.Source, source);
        Target.OpenBlob(field.TargetNum, record.data(), BlobOpenWrite,
                        /*UsePhysicalFields=*/true, /*SystemBlob=*/true);
        if (!value.empty())
          Target.PutBlob(field.TargetNum, record.data(), 0, value.data(),
                         static_cast<std::int32_t>(value.size()), /*UsePhysicalFields=*/true);
      }
      PutRecordStatus(record.data(), RecordStatusLive);
      PutRecordID(record.data(), GetRecordID(source));
      std::memcpy(record.data() + TRecordHeaderLayout::Hash.Offset,
                  source + TRecordHeaderLayout::Hash.Offset, TRecordHeaderLayout::Hash.Width);
      append.Append(record.data());
      FBlobs.FreeAllBlobs(/*ForceFree=*/false);

      ++walked;
      if (OnProgress) {
        const auto percent = static_cast<std::int32_t>(
            total > 0 ? std::min<std::int64_t>(100, walked * 100 / total) : 100);
        if (percent >= lastSent + step) {
          OnProgress(static_cast<std::uint8_t>(percent));
          lastSent = percent;
          sentHundred = percent == 100;
        }
      }
    }
    append.Finish();
    // A damaged index may lead to one record twice.
    std::sort(recordIDs.begin(), recordIDs.end());
    if (std::adjacent_find(recordIDs.begin(), recordIDs.end()) != recordIDs.end())
      RaiseCursorError(ErrIndexPagesCorrupt);
  } catch (...) {
    // The records appended so far stay in the copy, with their keys.
    try {
      append.Finish();
    } catch (const std::exception&) {
      // The copy's own error is raised.
    }
    throw;
  }
  if (OnProgress && !sentHundred) OnProgress(100);
  return static_cast<std::int32_t>(walked);
}

}  // namespace morvat
