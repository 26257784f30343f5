#include "engine/storage/table_manager.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/name_helpers.h"
#include "engine/base/os_file.h"
#include "engine/base/run_then_release.h"
#include "engine/storage/cursor_services.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/shared_file.h"

namespace morvat {

namespace {

// Closes the file and deletes it, after a failure that the caller raises:
// a file that cannot be deleted (another opener has it) stays.
void CloseAndDelete(TMORVATBufferedFile& File) noexcept {
  File.CloseFile();
  try {
    File.DeleteFile();
  } catch (const std::exception&) {
    // The caller's error tells what went wrong.
  }
}

// Leaves the engine error of a failed step recorded as the engine's last
// error when nothing can be raised to (a destructor): engine errors are
// recorded by the raise itself, any other failure is raised as 11047 with
// its text and caught here.
void RecordFailure(const std::exception& E) {
  if (dynamic_cast<const EMORVATEngineError*>(&E) != nullptr) return;
  try {
    GetEngineManager().RaiseError(ErrUnknownOSError, {.Message = E.what()});
  } catch (const EMORVATEngineError&) {
    // Recorded.
  }
}

// The file-name part of a path.
std::string_view PathFileName(std::string_view Path) {
  const std::size_t delimiter = Path.find_last_of("\\/");
  return delimiter == std::string_view::npos ? Path : Path.substr(delimiter + 1);
}

}  // namespace

std::string BareTableName(std::string_view Name, bool IsTemporary) {
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::string_view name = Trim(Name);
  for (const std::string* extension : {&engine.DataExtension(), &engine.DataTempExtension()}) {
    if (!extension->empty()) {
      std::string stripped = StripFileExt(name, *extension);
      if (stripped.size() != name.size()) return stripped;
    }
    if (!IsTemporary) break;
  }
  return std::string(name);
}

const TMORVATIndexDefinitions& DefaultIndexDefinitions() {
  // Made once: every table definition starts from it.
  static const TMORVATIndexDefinitions definitions = [] {
    TMORVATIndexDefinitions made{};
    made[PrimaryIndexPos] = AutoPrimaryIndexDefinition;
    made[TextIndexPos] = TextIndexDefinition;
    return made;
  }();
  return definitions;
}

// ---------------------------------------------------------------------------
// Life cycle

TMORVATTableManager::TMORVATTableManager(TMORVATDatabaseManager& Owner, std::string_view TableName,
                                         std::string_view ErrorTableName)
    : FDatabaseManager(Owner),
      FTableName(TableName),
      FErrorTableName(ErrorTableName),
      FDataPassword(&Owner.SessionManager()) {
  FTransactionRecordLocks.SetBitCount(8192);
  FSemaphoreLocks.SetBitCount(static_cast<std::int32_t>(Engine().SemaphoreLockRange()));
}

TMORVATTableManager::~TMORVATTableManager() {
  try {
    CloseTable(/*FreeIfTemporary=*/true, /*SystemOpen=*/false);
  } catch (const std::exception& E) {
    RecordFailure(E);
  }
  if (FIsOpen) {
    // The close failed or a transaction is still running: its changes are
    // lost with the table, and its locks go.
    AbandonLocks();
    CloseFiles();
  }
}

TMORVATSessionManager& TMORVATTableManager::SessionManager() const {
  return FDatabaseManager.SessionManager();
}

TMORVATEngineManager& TMORVATTableManager::Engine() const {
  return GetEngineManager();
}

std::string TMORVATTableManager::ProperTableName() const {
  return FErrorTableName.empty() ? FTableName : FErrorTableName;
}

std::string TMORVATTableManager::ProperDatabaseName() const {
  return FDatabaseManager.ProperDatabaseName();
}

void TMORVATTableManager::RaiseTableError(TMORVATErrorCode ErrorCode) const {
  Engine().RaiseError(ErrorCode,
                      {.DatabaseName = ProperDatabaseName(), .TableName = ProperTableName()});
}

bool TMORVATTableManager::ForceBufferFlush() const {
  return SessionManager().ForceBufferFlush();
}

bool TMORVATTableManager::LazyChangeDetection() const {
  return !SessionManager().StrictChangeDetection();
}

// ---------------------------------------------------------------------------
// Use counts

void TMORVATTableManager::IncUseCount() {
  ++FUseCount;
}

void TMORVATTableManager::DecUseCount() {
  if (FUseCount > 0) --FUseCount;
}

void TMORVATTableManager::IncClientUseCount() {
  ++FClientUseCount;
}

void TMORVATTableManager::DecClientUseCount() {
  if (FClientUseCount > 0) --FClientUseCount;
}

// ---------------------------------------------------------------------------
// Opening and closing

std::string TMORVATTableManager::FileNameFor(std::string_view Directory,
                                             std::string_view Extension) const {
  return std::string(Directory) + BareTableName(FTableName, FTemporary) + std::string(Extension);
}

void TMORVATTableManager::AssignTableParams(bool UseTemporaryFlag, bool IsResultSet) {
  const TMORVATEngineManager& engine = Engine();
  const auto assign = [&](TMORVATBufferedFile& File, const std::string& Extension) {
    File.SetFileName(FileNameFor(FDatabaseManager.Directory(), Extension));
    File.SetExclusive(FExclusive);
    File.SetReadOnly(FReadOnly);
    File.SetInMemory(FDatabaseManager.InMemory());
    File.SetTemporary(UseTemporaryFlag && FTemporary);
  };
  assign(FDataFile, FTemporary ? engine.DataTempExtension() : engine.DataExtension());
  assign(FIndexFile, FTemporary ? engine.IndexTempExtension() : engine.IndexExtension());
  assign(FBlobFile, FTemporary ? engine.BlobTempExtension() : engine.BlobExtension());
  for (TMORVATBufferedFile* file : {static_cast<TMORVATBufferedFile*>(&FDataFile),
                                     static_cast<TMORVATBufferedFile*>(&FIndexFile),
                                     static_cast<TMORVATBufferedFile*>(&FBlobFile)}) {
    if (FResultInMemory) file->SetInMemory(true);
    file->SetSpillFolder(FResultInMemory ? FDatabaseManager.Directory() : std::string());
  }
  FIndexFile.SetBufferAll(IsResultSet && !FIndexFile.InMemory());
}

void TMORVATTableManager::CheckCopy(std::int32_t Result, std::string_view FileName) const {
  if (Result < 0)
    Engine().RaiseError(static_cast<TMORVATErrorCode>(-Result),
                        {.DatabaseName = ProperDatabaseName(), .TableName = std::string(FileName)});
}

void TMORVATTableManager::AssignFileParams() {
  FIndexFile.SetIndexPageSize(FDataFile.IndexPageSize());
  FIndexFile.SetEncrypted(FDataFile.Encrypted());
  FIndexFile.SetFieldLookup([this](std::int16_t FieldNum) -> const TMORVATFieldDefinition* {
    return FieldNum > 0 ? FDataFile.GetFieldDefinitionByNumber(FieldNum) : nullptr;
  });
  FBlobFile.SetBlobBlockSize(FDataFile.BlobBlockSize());
  FBlobFile.SetEncrypted(FDataFile.Encrypted());
}

void TMORVATTableManager::OpenTable(bool SystemOpen, bool DoHeaderChecks) {
  if (!SystemOpen) IncUseCount();
  if (FIsOpen) return;
  try {
    OpenFiles(DoHeaderChecks);
  } catch (...) {
    if (!SystemOpen) DecUseCount();
    CloseFiles();
    throw;
  }
}

void TMORVATTableManager::OpenFiles(bool DoHeaderChecks) {
  FMissingIndex = false;
  FIsOpen = true;
  AssignTableParams(/*UseTemporaryFlag=*/true, /*IsResultSet=*/false);
  FDataFile.SetRepairing(FRepairing);
  FDataFile.OpenFile();
  AssignFileParams();
  OpenIndexFile();
  if (HasBlobFields()) FBlobFile.OpenFile();

  const bool blobOpen = FBlobFile.IsOpen();
  FReadOnly = FDataFile.ReadOnly() || FIndexFile.ReadOnly() || (blobOpen && FBlobFile.ReadOnly());
  FMarkedReadOnly = FDataFile.MarkedReadOnly() || FIndexFile.MarkedReadOnly() ||
                    (blobOpen && FBlobFile.MarkedReadOnly());
  if (FMarkedReadOnly) FReadOnly = true;
  // The lock file knows the table by the name its database lists it under:
  // trimmed, as every process then gives it.
  FTableManagerLocks = FExclusive || FMarkedReadOnly
                           ? nullptr
                           : FDatabaseManager.LockManager().AddTable(Trim(FTableName));

  const auto readHeaders = [&] {
    ReadHeaders();
    if (DoHeaderChecks) CheckHeaders();
    if (FKept.Kept) CheckKeptCaches();
  };
  if (FTableManagerLocks != nullptr && FTableManagerLocks->ReadLock()) {
    RunThenRelease([&] { FTableManagerLocks->ReadUnlock(); }, readHeaders);
  } else {
    readHeaders();
  }

  // The indexes of a file made anew are filled from the records; a failure
  // takes the new file away again, so that the next open makes it once more.
  if (FMissingIndex && !FRepairing && Engine().IndexRebuilder()) {
    try {
      Engine().IndexRebuilder()(*this);
    } catch (...) {
      CloseAndDelete(FIndexFile);
      throw;
    }
  }
}

void TMORVATTableManager::OpenIndexFile() {
  try {
    FIndexFile.OpenFile();
    return;
  } catch (const EMORVATEngineError& E) {
    const bool unreadable = E.ErrorCode() == ErrReadingFile && FRepairing;
    if (!unreadable && E.ErrorCode() != ErrFileNotFound) throw;
    // Making the file is a change, which a read-only database refuses.
    FDatabaseManager.CheckNotReadOnly(ProperTableName());
    // An index file that is there but cannot be read is left as it is,
    // unless the table is being repaired: then it is saved first.
    if (unreadable) {
      BackupIndexFile();
      WriteNewIndexFile(FIndexFile.FileName());
      FMissingIndex = true;
      FIndexFile.OpenFile();
      return;
    }
  }
  RecreateMissingIndex();
}

void TMORVATTableManager::RecreateMissingIndex() {
  const auto recreate = [&] {
    // Another process may have made it while this one waited.
    if (!FIndexFile.Exists()) {
      const std::string indexName = FIndexFile.FileName();
      // Made under a private name and put in place whole, so that another
      // process opening the table meanwhile never reads it half written.
      const std::string privateName =
          FDatabaseManager.Directory() + "." + std::string(PathFileName(indexName)) + NewGUIDStr();
      WriteNewIndexFile(privateName);
      const std::int32_t renamed =
          Engine().RenameFile(privateName, FIndexFile.InMemory(), indexName);
      FIndexFile.SetFileName(indexName);
      if (renamed < 0) {
        Engine().DeleteFile(privateName, FIndexFile.InMemory());
        // A file that appeared under the name is opened below; any other
        // failure is the open's to report.
      } else {
        FMissingIndex = true;
      }
    }
    FIndexFile.OpenFile();
  };
  // An exclusive table keeps every other opener out already.
  if (FExclusive) {
    recreate();
    return;
  }
  TMORVATDatabaseLockManager& locks = FDatabaseManager.LockManager();
  locks.LockFileWriteLock();
  RunThenRelease([&] { locks.LockFileWriteUnlock(); }, recreate);
}

void TMORVATTableManager::WriteNewIndexFile(const std::string& FileName) {
  FIndexFile.SetFileName(FileName);
  FIndexFile.CreateFile();
  try {
    FIndexFile.SetIndexDefinition(PrimaryIndexPos, AutoPrimaryIndexDefinition);
    FIndexFile.SetIndexDefinition(TextIndexPos, TextIndexDefinition);
    FIndexFile.WriteHeader(/*ForceHeader=*/true);
    FIndexFile.WriteIndexDefinitions(/*Force=*/true);
  } catch (...) {
    CloseAndDelete(FIndexFile);
    throw;
  }
  FIndexFile.CloseFile();
}

void TMORVATTableManager::BackupIndexFile() {
  TMORVATEngineFile damaged;
  damaged.SetFileName(FIndexFile.FileName());
  damaged.SetInMemory(FIndexFile.InMemory());
  damaged.SetExclusive(true);
  damaged.OpenFile();
  RunThenRelease([&] { damaged.CloseFile(); },
                 [&] {
                   damaged.CopyToFile(
                       FileNameFor(FDatabaseManager.Directory(), Engine().IndexBackupExtension()),
                       0, nullptr, SessionManager().ProgressPercent());
                 });
}

void TMORVATTableManager::CloseTable(bool FreeIfTemporary, bool SystemOpen) {
  if (!FIsOpen) return;
  if (!SystemOpen) DecUseCount();
  if (FInTransaction || FUseCount > 0) return;
  try {
    ReleaseForClose(FreeIfTemporary);
  } catch (...) {
    // Still open with its changes queued, and still used by the caller.
    if (!SystemOpen) IncUseCount();
    throw;
  }
  if (FDatabaseManager.KeepTablesOpen() && !SystemOpen && !FExclusive) return;
  CloseFiles();
}

void TMORVATTableManager::CloseKeptFiles() {
  if (!FIsOpen || FUseCount > 0 || FInTransaction) return;
  ReleaseForClose(/*FreeIfTemporary=*/false);
  CloseFiles();
}

namespace {

// The system's handle of the file an engine file has open; none for a file
// in memory.
TOSFileHandle PhysicalHandleOf(const TMORVATEngineFile& File) {
  const std::shared_ptr<TMORVATFile> base = File.BaseFile();
  const auto* physical = dynamic_cast<const TMORVATPhysicalFile*>(base.get());
  return physical != nullptr ? physical->PhysicalHandle() : InvalidOSFileHandle;
}

}  // namespace

bool TMORVATTableManager::CloseKeepingCaches() {
  if (!FIsOpen || FUseCount > 0 || FInTransaction) return false;
  ReleaseForClose(/*FreeIfTemporary=*/false);
  // Another process changes a shared table only under its locks, raising
  // the update stamp: a change made before the watch began shows in the
  // stamps the next open compares. A table that others may change without
  // raising it (exclusively, once this one is closed) is watched from here.
  const bool blob = HasBlobFields() && FBlobFile.IsOpen();
  bool keep = !FExclusive && !FTemporary && !FRepairing && !FMarkedReadOnly && !FMissingIndex &&
              FTableManagerLocks != nullptr && !FDataFile.InMemory() && !FDataFile.Encrypted() &&
              FIndexFile.IsOpen();
  FKept.Watch.Clear();
  for (const TMORVATBufferedFile* file :
       {static_cast<TMORVATBufferedFile*>(&FDataFile),
        static_cast<TMORVATBufferedFile*>(&FIndexFile),
        blob ? static_cast<TMORVATBufferedFile*>(&FBlobFile) : nullptr}) {
    if (keep && file != nullptr) keep = FKept.Watch.Add(PhysicalHandleOf(*file));
  }
  if (!keep) {
    CloseFiles();
    return false;
  }
  FKept.DataStamp = FDataFile.LastUpdateStamp();
  FKept.IndexStamp = FIndexFile.LastUpdateStamp();
  FKept.BlobStamp = blob ? FBlobFile.LastUpdateStamp() : 0;
  FKept.DataSize = FDataFile.FileSize();
  FKept.IndexSize = FIndexFile.FileSize();
  FKept.BlobSize = blob ? FBlobFile.FileSize() : 0;
  CloseFiles(/*KeepCaches=*/true);
  FKept.Kept = true;
  return true;
}

void TMORVATTableManager::CheckKeptCaches() {
  // Only under the table read lock (or a lock of the session that keeps
  // writers out as well): a writer of another process may be at work
  // otherwise.
  const bool blob = HasBlobFields() && FBlobFile.IsOpen();
  const bool same = FTableManagerLocks != nullptr && FTableManagerLocks->LockStates() != 0 &&
                    !FMissingIndex && FDataFile.LastUpdateStamp() == FKept.DataStamp &&
                    FIndexFile.LastUpdateStamp() == FKept.IndexStamp &&
                    (blob ? FBlobFile.LastUpdateStamp() : 0) == FKept.BlobStamp &&
                    FDataFile.FileSize() == FKept.DataSize &&
                    FIndexFile.FileSize() == FKept.IndexSize &&
                    (blob ? FBlobFile.FileSize() : 0) == FKept.BlobSize && !FKept.Watch.Changed();
  ForgetKeptCaches(/*Drop=*/!same);
}

void TMORVATTableManager::ForgetKeptCaches(bool Drop) noexcept {
  FKept.Watch.Clear();
  if (Drop && FKept.Kept) {
    FDataFile.FreeBuffers();
    FIndexFile.FreeBuffers();
    FBlobFile.FreeBuffers();
  }
  FKept.Kept = false;
}

void TMORVATTableManager::ReleaseForClose(bool FreeIfTemporary) {
  if (FExclusive && !FReadOnly) {
    if (FTemporary && FreeIfTemporary) {
      FreeBuffers({.AdjustBuffers = true});
    } else {
      FlushBuffers({.AdjustBuffers = true});
    }
  }
  UnlockAll(/*TransactionLocks=*/false);
  UnlockAllSemaphores();
  ReadUnlockTable();
  WriteUnlockTable();
}

void TMORVATTableManager::CloseFiles(bool KeepCaches) noexcept {
  if (KeepCaches) {
    FIndexFile.CloseFileKeepingCache();
    FBlobFile.CloseFileKeepingCache();
    FDataFile.CloseFileKeepingCache();
  } else {
    ForgetKeptCaches(/*Drop=*/true);
    FIndexFile.CloseFile();
    FBlobFile.CloseFile();
    FDataFile.CloseFile();
  }
  // The next open (or create) takes the entry that its modes ask for.
  FTableManagerLocks = nullptr;
  FMissingIndex = false;
  FWrittenTo = false;
  FIsOpen = false;
}

void TMORVATTableManager::AbandonLocks() noexcept {
  const auto attempt = [](auto Step) {
    try {
      Step();
    } catch (const std::exception&) {
      // Closing the files gives back what is left.
    }
  };
  FInTransaction = false;
  attempt([&] { UnlockAll(/*TransactionLocks=*/true); });
  attempt([&] { UnlockAll(/*TransactionLocks=*/false); });
  attempt([&] { UnlockAllSemaphores(); });
  attempt([&] { ReadUnlockTable(); });
  attempt([&] { WriteUnlockTable(); });
  if (FTableManagerLocks != nullptr) attempt([&] { FTableManagerLocks->TransUnlock(); });
}

void TMORVATTableManager::CreateTable(const TMORVATNewTable& Definition) {
  IncUseCount();
  FIsOpen = true;
  FResultInMemory = Definition.IsResultSet && Definition.UseTemporaryFlag && FTemporary &&
                   !FDatabaseManager.InMemory();
  AssignTableParams(Definition.UseTemporaryFlag, Definition.IsResultSet);
  bool createdData = false;
  bool createdIndex = false;
  bool createdBlob = false;
  try {
    CreateDataFile(Definition.FailIfExists);
    createdData = true;
    TMD5Digest digest{};
    if (Definition.NewEncrypted) {
      SessionManager().AddPassword(Definition.NewPassword);
      digest = GetDigestForPassword(Definition.NewPassword);
    }
    FDataFile.UpdateHeader(Definition.NewLocaleID, Definition.NewUserMajorVersion,
                           Definition.NewUserMinorVersion, Definition.NewEncrypted, digest,
                           Definition.NewDescription, Definition.NewIndexPageSize,
                           Definition.NewBlobBlockSize,
                           Definition.NewLastAutoIncID == -1 ? 0 : Definition.NewLastAutoIncID);
    FDataFile.SetFieldDefinitions(Definition.FieldDefinitions);
    FDataFile.WriteHeader(/*ForceHeader=*/true);
    FDataFile.WriteFieldDefinitions();
    FDataFile.InitializeBuffers();

    AssignFileParams();
    FIndexFile.CreateFile();
    createdIndex = true;
    const TMORVATIndexDefinitions& indexes = Definition.IndexDefinitions;
    FIndexFile.AddPrimaryIndex(indexes[PrimaryIndexPos]);
    for (std::size_t pos = 1; pos <= Definition.NumberOfIndexes && pos < TextIndexPos; ++pos)
      FIndexFile.AddSecondaryIndex(indexes[pos]);
    FIndexFile.SetIndexDefinition(TextIndexPos, indexes[TextIndexPos]);
    FIndexFile.WriteHeader(/*ForceHeader=*/true);
    FIndexFile.WriteIndexDefinitions(/*Force=*/true);
    FIndexFile.InitializeBuffers();

    if (HasBlobFields()) {
      FBlobFile.CreateFile();
      createdBlob = true;
      FBlobFile.WriteHeader(/*ForceHeader=*/true);
      FBlobFile.InitializeBuffers();
    }
  } catch (...) {
    // Only what this call made goes: a file it could not create belongs to
    // someone else.
    for (const auto& [file, created] :
         {std::pair<TMORVATBufferedFile*, bool>{&FBlobFile, createdBlob},
          {&FIndexFile, createdIndex},
          {&FDataFile, createdData}}) {
      if (created) {
        CloseAndDelete(*file);
      } else {
        file->CloseFile();
      }
    }
    DecUseCount();
    FIsOpen = false;
    FWrittenTo = false;
    throw;
  }
}

void TMORVATTableManager::CreateDataFile(bool FailIfExists) {
  FDataFile.SetFailIfExists(FailIfExists);
  try {
    FDataFile.CreateFile();
  } catch (const EMORVATEngineError& E) {
    FDataFile.SetFailIfExists(false);
    // The file was there first (made meanwhile by another process): it is
    // not this table's to replace.
    if (FailIfExists && E.ErrorCode() == ErrAccessDenied && E.OSErrorCode() == EEXIST)
      RaiseTableError(ErrTableExists);
    throw;
  }
  FDataFile.SetFailIfExists(false);
}

void TMORVATTableManager::DeleteTable() {
  AssignTableParams(/*UseTemporaryFlag=*/false, /*IsResultSet=*/false);
  // A file that cannot be deleted after the data file went would be left
  // behind without its table: one marked read-only refuses the delete
  // before anything goes (one in use refuses it at the data file, which
  // every user holds open).
  for (TMORVATBufferedFile* file :
       std::initializer_list<TMORVATBufferedFile*>{&FDataFile, &FIndexFile, &FBlobFile}) {
    if (!file->InMemory() && GetFileReadOnly(file->FileName()) > 0)
      RaiseTableError(ErrAccessDenied);
  }
  FDataFile.DeleteFile();
  if (FIndexFile.Exists()) FIndexFile.DeleteFile();
  if (FBlobFile.Exists()) FBlobFile.DeleteFile();
}

void TMORVATTableManager::RenameTable(TMORVATDatabaseManager& NewDatabaseManager,
                                      std::string_view NewTableName, bool BackupExtensions) {
  AssignTableParams(/*UseTemporaryFlag=*/false, /*IsResultSet=*/false);
  const TMORVATEngineManager& engine = Engine();
  const std::string newBase =
      NewDatabaseManager.Directory() + BareTableName(PathFileName(Trim(NewTableName)), FTemporary);
  // The files renamed so far, with their old names.
  std::vector<std::pair<TMORVATBufferedFile*, std::string>> renamed;
  const auto rename = [&](TMORVATBufferedFile& File, const std::string& Extension,
                          const std::string& BackupExtension) {
    if (!File.Exists()) return;
    const std::string target = newBase + (BackupExtensions ? BackupExtension : Extension);
    if (BackupExtensions && Engine().FileExists(target, File.InMemory(), false)) {
      TMORVATEngineFile old;
      old.SetFileName(target);
      old.SetInMemory(File.InMemory());
      old.DeleteFile();
    }
    std::string oldName = File.FileName();
    File.RenameFile(target);
    renamed.emplace_back(&File, std::move(oldName));
  };
  const bool temp = FTemporary;
  if (!BackupExtensions) {
    // A rename never replaces a file: one in the way would leave the table
    // split between two names, so nothing moves.
    for (const std::string* extension :
         {temp ? &engine.DataTempExtension() : &engine.DataExtension(),
          temp ? &engine.IndexTempExtension() : &engine.IndexExtension(),
          temp ? &engine.BlobTempExtension() : &engine.BlobExtension()}) {
      if (Engine().FileExists(newBase + *extension, FDataFile.InMemory(), false))
        RaiseTableError(ErrAccessDenied);
    }
  }
  try {
    rename(FDataFile, temp ? engine.DataTempExtension() : engine.DataExtension(),
           engine.DataBackupExtension());
    rename(FIndexFile, temp ? engine.IndexTempExtension() : engine.IndexExtension(),
           engine.IndexBackupExtension());
    rename(FBlobFile, temp ? engine.BlobTempExtension() : engine.BlobExtension(),
           engine.BlobBackupExtension());
  } catch (...) {
    // A table split between two names would pair its data with another
    // table's index: the files renamed already get their old names back.
    for (auto file = renamed.rbegin(); file != renamed.rend(); ++file) {
      try {
        file->first->RenameFile(file->second);
      } catch (const std::exception&) {
        // The error raised below tells what went wrong first.
      }
    }
    throw;
  }
}

void TMORVATTableManager::EmptyTable() {
  ClearHeaders();
  // A table emptied is mostly filled again (a query's result).
  FreeBuffers({.AdjustBuffers = true, .KeepRecordBuffers = true});
}

void TMORVATTableManager::EmptyIndex() {
  FIndexFile.ClearHeader();
  FIndexFile.FreeBuffers();
}

std::string TMORVATTableManager::InternalBackupIndex(std::string_view TempDirectory,
                                                     bool TempInMemory) {
  FlushBuffers();
  const std::shared_ptr<TMORVATFile> index = FIndexFile.BaseFile();
  if (index == nullptr) RaiseTableError(ErrReadingFile);
  TMORVATEngineManager& engine = Engine();
  const std::string saved =
      engine.GetTempFileName(TempDirectory, engine.IndexBackupExtension(), TempInMemory, false);
  const std::int32_t result = engine.CopyToFile(*index, FIndexFile.Handle(), TempInMemory, saved, 0,
                                                nullptr, SessionManager().ProgressPercent());
  // The claimed name is given up when the copy could not even start.
  if (result < 0 && engine.FileExists(saved, TempInMemory, false))
    engine.DeleteFile(saved, TempInMemory);
  CheckCopy(result, saved);
  return saved;
}

void TMORVATTableManager::DropSavedIndex(std::string_view SavedName, bool SavedInMemory,
                                         bool RemoveBackup) noexcept {
  try {
    InternalRestoreIndex(SavedName, SavedInMemory, /*RemoveOnly=*/true, RemoveBackup);
  } catch (...) {
  }
}

void TMORVATTableManager::InternalRestoreIndex(std::string_view SavedName, bool SavedInMemory,
                                               bool RemoveOnly, bool RemoveBackup) {
  TMORVATEngineManager& engine = Engine();
  const std::string saved(SavedName);
  if (!RemoveOnly) {
    const std::shared_ptr<TMORVATFile> index = FIndexFile.BaseFile();
    if (index == nullptr) RaiseTableError(ErrWritingFile);
    CheckCopy(engine.CopyFromFile(*index, FIndexFile.Handle(), SavedInMemory, saved, nullptr,
                                  SessionManager().ProgressPercent()),
              saved);
  }
  if (!engine.FileExists(saved, SavedInMemory, false)) return;
  TMORVATEngineFile file;
  file.SetFileName(saved);
  file.SetInMemory(SavedInMemory);
  if (RemoveBackup) {
    file.DeleteFile();
    return;
  }
  const std::string own = FileNameFor(FDatabaseManager.Directory(), engine.IndexBackupExtension());
  if (saved == own && SavedInMemory == FDatabaseManager.InMemory()) return;
  // Moved to the table's own directory.
  file.SetExclusive(true);
  file.OpenFile();
  RunThenRelease(
      [&] {
        file.CloseFile();
        file.DeleteFile();
      },
      [&] {
        const std::shared_ptr<TMORVATFile> copy = file.BaseFile();
        if (copy == nullptr) RaiseTableError(ErrReadingFile);
        CheckCopy(engine.CopyToFile(*copy, file.Handle(), FDatabaseManager.InMemory(), own, 0,
                                    nullptr, SessionManager().ProgressPercent()),
                  own);
      });
}

// ---------------------------------------------------------------------------
// Headers

void TMORVATTableManager::ReadHeaders() {
  if (FDataFile.IsOpen()) FDataFile.ReadHeader();
  if (FIndexFile.IsOpen()) FIndexFile.ReadHeader();
  if (HasBlobFields() && FBlobFile.IsOpen()) FBlobFile.ReadHeader();
}

void TMORVATTableManager::CheckHeaders() {
  FDataFile.CheckHeader();
  if (!FMissingIndex) FIndexFile.CheckHeader();
  if (HasBlobFields()) FBlobFile.CheckHeader();
}

void TMORVATTableManager::RepairHeaders(const TMORVATRepairLogEvent& Log, bool VerifyOnly,
                                        bool& DataValid, bool& IndexValid, bool& BlobValid) {
  DataValid = FDataFile.RepairHeader(Log, VerifyOnly);
  // An index page size or BLOB block size that the data header's repair
  // wrote back is the one the index and BLOB files are then inspected, read
  // and rebuilt with. Pages of the old size cannot be read with the new
  // one: the indexes are made anew. Nothing was changed in the caches yet:
  // dropping them loses nothing.
  const auto resize = [](TMORVATBufferedFile& File, const auto& SetSize) {
    File.FreeBuffers();
    SetSize();
    File.InitializeBuffers();
  };
  const std::int32_t pageSize = FDataFile.IndexPageSize();
  const bool pagesResized = !VerifyOnly && FIndexFile.IndexPageSize() != pageSize;
  if (pagesResized) resize(FIndexFile, [&] { FIndexFile.SetIndexPageSize(pageSize); });
  const std::int32_t blockSize = FDataFile.BlobBlockSize();
  if (!VerifyOnly && HasBlobFields() && FBlobFile.BlobBlockSize() != blockSize)
    resize(FBlobFile, [&] { FBlobFile.SetBlobBlockSize(blockSize); });
  IndexValid = FIndexFile.RepairHeader(Log, VerifyOnly) && !pagesResized;
  BlobValid = !HasBlobFields() || FBlobFile.RepairHeader(Log, VerifyOnly);
}

void TMORVATTableManager::ClearHeaders() {
  if (FDataFile.IsOpen()) FDataFile.ClearHeader();
  if (FIndexFile.IsOpen()) FIndexFile.ClearHeader();
  if (HasBlobFields() && FBlobFile.IsOpen()) FBlobFile.ClearHeader();
}

void TMORVATTableManager::ClearIndexHeader() {
  FIndexFile.ClearHeader();
}

void TMORVATTableManager::UpdateDataHeader(
    std::int32_t NewLocaleID, std::uint16_t NewUserMajorVersion, std::uint16_t NewUserMinorVersion,
    bool NewEncrypted, std::string_view NewPassword, std::string_view NewDescription,
    std::int32_t NewIndexPageSize, std::int32_t NewBlobBlockSize, std::int32_t NewLastAutoIncID) {
  const TMD5Digest digest = NewEncrypted ? GetDigestForPassword(NewPassword) : TMD5Digest{};
  FDataFile.UpdateHeader(NewLocaleID, NewUserMajorVersion, NewUserMinorVersion, NewEncrypted,
                         digest, NewDescription, NewIndexPageSize, NewBlobBlockSize,
                         NewLastAutoIncID);
}

// ---------------------------------------------------------------------------
// Locks

void TMORVATTableManager::SetLockBit(TMORVATSparseBitmap& Bitmap, std::int32_t Number) {
  // Raised by half again at least, so that a bitmap following the records
  // appended one by one is not raised at every one.
  if (Number > Bitmap.BitCount())
    Bitmap.SetBitCount(static_cast<std::int32_t>(std::clamp<std::int64_t>(
        std::int64_t{Bitmap.BitCount()} + Bitmap.BitCount() / 2, Number, INT32_MAX)));
  Bitmap.SetBit(Number);
}

bool TMORVATTableManager::HasBitsSet(TMORVATSparseBitmap& Bitmap) {
  std::int32_t first = 0;
  return Bitmap.NextBitSet(first);
}

template <class TLock, class TBeforeWait, class TAfterWait>
bool TMORVATTableManager::TryWithRetries(TLock Lock, TBeforeWait BeforeWait, TAfterWait AfterWait) {
  const TMORVATSessionManager& session = SessionManager();
  TMORVATClock& clock = Engine().Clock();
  std::uint32_t failures = 0;
  while (!Lock()) {
    BeforeWait();
    if (++failures > session.LockRetries()) return false;
    clock.Sleep(session.LockWait());
    AfterWait();
  }
  return true;
}

bool TMORVATTableManager::LockRecord(std::int32_t RecordToLock) {
  if (FTableLock || FTransactionTableLock) return false;
  if (RecordToLock == 0 || CheckForRecordLock(RecordToLock)) RaiseTableError(ErrRecordLock);
  bool changed = false;
  // The run first: while appending, its test is the cheaper.
  if (!InAppendLockRun(RecordToLock) && !CheckForTransactionRecordLock(RecordToLock)) {
    if (LazyChangeDetection()) changed = ReadLockTable();
    // The read lock is given up during every wait: the holder of the record
    // needs the write lock to post it.
    const bool locked =
        LockAppendRun(RecordToLock) ||
        TryWithRetries([&] { return FDataFile.LockRecord(RecordToLock); },
                       [&] { ReadUnlockTable(); }, [&] { changed = ReadLockTable() || changed; });
    if (!locked) RaiseTableError(ErrRecordLock);
  }
  FRecordLocks.Insert(RecordToLock);
  FTransactionRecordLocks.ClearBit(RecordToLock);
  return changed;
}

void TMORVATTableManager::UnlockRecord(std::int32_t RecordToUnlock) {
  if (FTableLock || FTransactionTableLock) return;
  if (RecordToUnlock == 0 ||
      (!CheckForRecordLock(RecordToUnlock) && !CheckForTransactionRecordLock(RecordToUnlock)))
    RaiseTableError(ErrTableUnlock);
  if (FInTransaction) {
    FRecordLocks.Erase(RecordToUnlock);
    SetLockBit(FTransactionRecordLocks, RecordToUnlock);
    return;
  }
  // A record of a run is first made a lock of its own, as are the others
  // still held; only then does it leave the records held.
  if (InAppendLockRun(RecordToUnlock))
    ReleaseAppendLockRuns(/*KeepRecordLocks=*/true, /*KeepTransactionLocks=*/true);
  FRecordLocks.Erase(RecordToUnlock);
  FTransactionRecordLocks.ClearBit(RecordToUnlock);
  if (!FDataFile.UnlockRecord(RecordToUnlock)) RaiseTableError(ErrTableUnlock);
}

bool TMORVATTableManager::InEarlierLockRun(std::int32_t Record) const {
  const auto after = FAppendLockRuns.upper_bound(Record);
  return after != FAppendLockRuns.begin() && std::prev(after)->second >= Record;
}

bool TMORVATTableManager::LockAppendRun(std::int32_t Record) {
  if (!FInTransaction || Record <= FDataFile.IOBlocksUsed()) return false;
  std::int32_t last =
      Record + std::min(AppendLockRunLength - 1, Engine().MaximumNumRecords() - Record);
  // A run never reaches into a later one.
  const auto next = FAppendLockRuns.upper_bound(Record);
  if (next != FAppendLockRuns.end()) last = std::min(last, next->first - 1);
  if (last <= Record || !FDataFile.LockRecordRange(Record, last)) return false;
  FAppendLockRuns.emplace_hint(next, Record, last);
  return true;
}

std::vector<std::pair<std::int32_t, std::int32_t>> TMORVATTableManager::ReleaseAppendLockRuns(
    bool KeepRecordLocks, bool KeepTransactionLocks) {
  std::vector<std::pair<std::int32_t, std::int32_t>> released(FAppendLockRuns.begin(),
                                                              FAppendLockRuns.end());
  bool failed = false;
  std::vector<std::int32_t> keep;
  for (const auto& [first, last] : released) {
    keep.clear();
    if (KeepRecordLocks) {
      std::int32_t record = first - 1;
      while (FRecordLocks.NextAfter(record) && record <= last)
        keep.push_back(record);
    }
    if (KeepTransactionLocks) {
      std::int32_t record = first - 1;
      while (FTransactionRecordLocks.NextBitSet(record) && record <= last)
        keep.push_back(record);
    }
    failed = !FDataFile.SplitRecordRange(first, last, keep) || failed;
  }
  FAppendLockRuns.clear();
  if (failed) RaiseTableError(ErrTableUnlock);
  return released;
}

bool TMORVATTableManager::LockRecordRun(std::int32_t First, std::int32_t Last) {
  if (!FInTransaction || FTableLock || FTransactionTableLock || First < 1) return false;
  Last = std::min(Last, Engine().MaximumNumRecords());
  // Never over a record held here already: the system merges the locks of
  // one open file, and the record's own lock must stay its own. The first
  // held one is found in each kind of hold by its order, not record by
  // record.
  std::int64_t held = std::int64_t{Last} + 1;
  if (std::int32_t lock = First; FRecordLocks.FirstFrom(lock))
    held = std::min<std::int64_t>(held, lock);
  if (std::int32_t bit = First - 1; FTransactionRecordLocks.NextBitSet(bit))
    held = std::min<std::int64_t>(held, bit);
  if (const auto run = FAppendLockRuns.upper_bound(First);
      run != FAppendLockRuns.begin() && std::prev(run)->second >= First)
    held = First;
  else if (run != FAppendLockRuns.end())
    held = std::min<std::int64_t>(held, run->first);
  Last = static_cast<std::int32_t>(std::min<std::int64_t>(Last, held - 1));
  if (Last <= First || !FDataFile.LockRecordRange(First, Last)) return false;
  FAppendLockRuns.emplace(First, Last);
  return true;
}

bool TMORVATTableManager::LockTableForTransaction() {
  if (!FInTransaction || FTableLock || FTransactionTableLock || !FRecordLocks.Empty() ||
      HasBitsSet(FTransactionRecordLocks) || !FAppendLockRuns.empty() || !FDataFile.LockTable())
    return false;
  FTransactionTableLock = true;
  return true;
}

void TMORVATTableManager::TrimLockRuns() {
  bool failed = false;
  std::vector<std::int32_t> keep;
  for (auto run = FAppendLockRuns.begin(); run != FAppendLockRuns.end();) {
    const auto [first, last] = *run;
    // A run every record of which was locked and let go, as a statement's
    // rows are, stays: its records are the transaction's bits first to last.
    std::int32_t bit = first - 1;
    std::int32_t passed = 0;
    if (FTransactionRecordLocks.NextBitsSet(bit, passed, last - first + 1) && bit == last) {
      ++run;
      continue;
    }
    keep.clear();
    for (std::int32_t record = first; record <= last; ++record)
      if (CheckForRecordLock(record) || CheckForTransactionRecordLock(record))
        keep.push_back(record);
    if (keep.size() == static_cast<std::size_t>(last - first) + 1) {
      ++run;
      continue;
    }
    failed = !FDataFile.SplitRecordRange(first, last, keep) || failed;
    run = FAppendLockRuns.erase(run);
  }
  if (failed) RaiseTableError(ErrTableUnlock);
}

bool TMORVATTableManager::HoldsRecordLock(std::int32_t Record) const {
  return CheckForRecordLock(Record) || CheckForTransactionRecordLock(Record) ||
         InAppendLockRun(Record);
}

bool TMORVATTableManager::LockAndKeepHeldRecord(std::int32_t Record) {
  if (FTableLock || FTransactionTableLock) return true;
  if (!FInTransaction || Record == 0 || CheckForRecordLock(Record)) return false;
  // The unlock would hand the record of a run to the transaction, whose bit
  // it may have already.
  if (InAppendLockRun(Record)) {
    SetLockBit(FTransactionRecordLocks, Record);
    return true;
  }
  return CheckForTransactionRecordLock(Record);
}

void TMORVATTableManager::UnlockAll(bool TransactionLocks) {
  // The first record of the kind locked after Record.
  const auto next = [&](std::int32_t& Record) {
    if (TransactionLocks) return FTransactionRecordLocks.NextBitSet(Record);
    return FRecordLocks.NextAfter(Record);
  };
  // In a transaction the unlocked records stay in the transaction's bitmap:
  // the walk goes on after each one.
  std::int32_t record = 0;
  if (FInTransaction || FTableLock || FTransactionTableLock) {
    while (next(record))
      UnlockRecord(record);
  } else {
    // The runs of appended records go first, keeping the locks of the other
    // kind; their records of this kind are then given back already.
    const std::vector<std::pair<std::int32_t, std::int32_t>> released =
        ReleaseAppendLockRuns(/*KeepRecordLocks=*/TransactionLocks,
                              /*KeepTransactionLocks=*/!TransactionLocks);
    // The records of the kind outside those runs are given back together:
    // the system is called once for each stretch between locks that stay
    // held, as a commit may give back thousands of records.
    std::vector<std::int32_t> records;
    auto run = released.begin();
    while (next(record)) {
      while (run != released.end() && run->second < record)
        ++run;
      if (run == released.end() || run->first > record)
        records.push_back(record);
      else
        // The run's records went with it: the walk goes on after its last.
        record = run->second;
    }
    // The two kinds never share a record.
    if (TransactionLocks)
      FTransactionRecordLocks.ClearBits();
    else
      FRecordLocks.Clear();
    if (!records.empty() && !FDataFile.UnlockRecords(records)) RaiseTableError(ErrTableUnlock);
  }
  if (TransactionLocks ? FTransactionTableLock : FTableLock) UnlockTable();
}

bool TMORVATTableManager::LockTable() {
  if (FTableLock || !FRecordLocks.Empty() || HasBitsSet(FTransactionRecordLocks))
    RaiseTableError(ErrTableLock);
  bool changed = false;
  if (!FTransactionTableLock) {
    if (!TryWithRetries([&] { return FDataFile.LockTable(); }, [] {}, [] {}))
      RaiseTableError(ErrTableLock);
    if (FTableManagerLocks == nullptr || FTableManagerLocks->LockStates() == 0)
      changed = PerformChangeDetection();
  }
  FTableLock = true;
  return changed;
}

void TMORVATTableManager::UnlockTable() {
  if (!FTableLock && !FTransactionTableLock) RaiseTableError(ErrTableUnlock);
  FTableLock = false;
  if (FInTransaction) {
    FTransactionTableLock = true;
    return;
  }
  FTransactionTableLock = false;
  if (!FDataFile.UnlockTable()) RaiseTableError(ErrTableUnlock);
}

bool TMORVATTableManager::LockSemaphore(std::int32_t SemaphoreToLock) {
  if (SemaphoreToLock < 1 || SemaphoreToLock > Engine().SemaphoreLockRange()) return false;
  if (!TryWithRetries([&] { return FDataFile.LockSemaphore(SemaphoreToLock); }, [] {}, [] {}))
    return false;
  FSemaphoreLocks.SetBit(SemaphoreToLock);
  return true;
}

bool TMORVATTableManager::UnlockSemaphore(std::int32_t SemaphoreToUnlock) {
  if (SemaphoreToUnlock < 1 || SemaphoreToUnlock > Engine().SemaphoreLockRange()) return false;
  // Only a semaphore this session holds: the byte lock of one that another
  // session of the process holds lies in the same file and would go.
  if (!FSemaphoreLocks.BitSet(SemaphoreToUnlock)) return false;
  if (!FDataFile.UnlockSemaphore(SemaphoreToUnlock)) return false;
  FSemaphoreLocks.ClearBit(SemaphoreToUnlock);
  return true;
}

void TMORVATTableManager::UnlockAllSemaphores() {
  std::int32_t semaphore = 0;
  while (FSemaphoreLocks.NextBitSet(semaphore)) {
    // A semaphore the file no longer knows is forgotten all the same.
    if (!UnlockSemaphore(semaphore)) FSemaphoreLocks.ClearBit(semaphore);
  }
}

bool TMORVATTableManager::CheckForRecordLock(std::int32_t RecordNum) const {
  return FRecordLocks.Contains(RecordNum);
}

bool TMORVATTableManager::CheckForTransactionRecordLock(std::int32_t RecordNum) const {
  return RecordNum <= FTransactionRecordLocks.BitCount() &&
         FTransactionRecordLocks.BitSet(RecordNum);
}

bool TMORVATTableManager::RecordIsLocked(std::int32_t RecordNum) const {
  return RecordNum != 0 && CheckForRecordLock(RecordNum);
}

bool TMORVATTableManager::SemaphoreIsLocked(std::int32_t Semaphore) const {
  return FSemaphoreLocks.BitSet(Semaphore);
}

bool TMORVATTableManager::ReadLockTable() {
  if (FTableManagerLocks == nullptr || FTableLock) return false;
  return FTableManagerLocks->ReadLock() && PerformChangeDetection();
}

void TMORVATTableManager::ReadUnlockTable() {
  // Released whenever held, also when the table lock was taken meanwhile.
  if (FTableManagerLocks != nullptr) FTableManagerLocks->ReadUnlock();
}

bool TMORVATTableManager::WriteLockTable() {
  if (FTableManagerLocks == nullptr) return false;
  return FTableManagerLocks->WriteLock(/*TransLock=*/!FInTransaction) && PerformChangeDetection();
}

void TMORVATTableManager::WriteUnlockTable() {
  if (FTableManagerLocks != nullptr)
    FTableManagerLocks->WriteUnlock(/*TransUnlock=*/!FInTransaction);
}

bool TMORVATTableManager::ReadLockForMiss(TMORVATCursorServices*) {
  // Under strict change detection the operation holds the read lock already.
  return LazyChangeDetection() && ReadLockTable();
}

bool TMORVATTableManager::PerformChangeDetection() {
  if (!FDataFile.CheckForChanges()) return false;
  FDataFile.FreeBuffers();
  if (FIndexFile.IsOpen()) {
    FIndexFile.ReadHeader();
    FIndexFile.FreeBuffers();
  }
  if (HasBlobFields() && FBlobFile.IsOpen()) {
    FBlobFile.ReadHeader();
    FBlobFile.FreeBuffers();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Transactions

void TMORVATTableManager::StartTransaction() {
  if (FReadOnly || FInTransaction) return;
  if (FExclusive) FlushBuffers();
  if (FDatabaseManager.RestrictedTransaction()) {
    if (FTableManagerLocks != nullptr && FTableManagerLocks->TransLock()) PerformChangeDetection();
  } else {
    // The database's transaction lock covers the table's transaction byte.
    if (FTableManagerLocks != nullptr) FTableManagerLocks->MarkTransLocked();
    PerformChangeDetection();
  }
  FInTransaction = true;
}

void TMORVATTableManager::CommitTransaction(bool ForceFlush, bool ReleaseLocks) {
  if (FReadOnly || !FInTransaction) return;
  TMORVATTableLockManager* restrictedLocks =
      FDatabaseManager.RestrictedTransaction() ? FTableManagerLocks : nullptr;
  // Out of the transaction, so that the flush writes. A commit that fails
  // leaves the table in its transaction with its locks and its unwritten
  // changes, so that no later flush writes what is left of them and the
  // rollback drops it.
  FInTransaction = false;
  try {
    const auto flush = [&] {
      const auto eachFile = [&](auto Step) {
        if (FDataFile.IsOpen()) Step(FDataFile);
        if (FIndexFile.IsOpen()) Step(FIndexFile);
        if (HasBlobFields() && FBlobFile.IsOpen()) Step(FBlobFile);
      };
      eachFile([](TMORVATBufferedFile& File) { File.BeginWriteImages(); });
      try {
        FlushBuffers({.AdjustBuffers = ReleaseLocks, .ForceOSFlush = ForceFlush});
      } catch (...) {
        // The original failure is raised also when a file cannot be put
        // back; such a file drops its cache and keeps none at its close.
        eachFile([](TMORVATBufferedFile& File) { File.RestoreWriteImages(); });
        throw;
      }
      eachFile([](TMORVATBufferedFile& File) { File.EndWriteImages(); });
    };
    if (restrictedLocks != nullptr) {
      // The transaction byte is held already.
      restrictedLocks->WriteLock(/*TransLock=*/false);
      RunThenRelease([&] { restrictedLocks->WriteUnlock(/*TransUnlock=*/false); }, flush);
    } else {
      flush();
    }
  } catch (...) {
    FInTransaction = true;
    throw;
  }
  if (!ReleaseLocks) {
    // The transaction goes on, and keeps the locks released inside it.
    FInTransaction = true;
    return;
  }
  if (restrictedLocks != nullptr) restrictedLocks->TransUnlock();
  UnlockAll(/*TransactionLocks=*/true);
}

void TMORVATTableManager::RollbackTransaction() {
  if (FReadOnly || !FInTransaction) return;
  FInTransaction = false;
  // The locks go also when the headers cannot be read again.
  RunThenRelease(
      [&] {
        UnlockAll(/*TransactionLocks=*/true);
        if (FDatabaseManager.RestrictedTransaction() && FTableManagerLocks != nullptr)
          FTableManagerLocks->TransUnlock();
      },
      [&] { FreeBuffers({.AdjustBuffers = true, .ReadHeaders = true}); });
}

// ---------------------------------------------------------------------------
// Buffers

void TMORVATTableManager::CheckWriteLocked() const {
  // Another process may read a shared table at any time unless the write
  // lock keeps it out.
  assert(FTableManagerLocks == nullptr || (FTableManagerLocks->LockStates() & lsWriteLocked) != 0);
}

bool TMORVATTableManager::WriteFile(TMORVATBufferedFile& File, bool ForceHeader,
                                    bool& HeaderWritten) {
  const bool blocks = File.FlushBuffers();
  HeaderWritten = File.WriteHeader(ForceHeader || blocks);
  return blocks || HeaderWritten;
}

void TMORVATTableManager::FinishFile(TMORVATBufferedFile& File, bool Wrote, bool OSFlush,
                                     bool AdjustBuffers) {
  if (Wrote && OSFlush) File.Flush();
  if (AdjustBuffers) File.AdjustBuffers();
}

void TMORVATTableManager::FlushBuffers(const TMORVATFlushOptions& Options) {
  if (FReadOnly) return;
  if (FInTransaction) {
    UpdateHeaderStamps(Options.ForceDataHeader, Options.ForceIndexHeader, Options.ForceBlobHeader);
    return;
  }
  const bool osFlush = Options.ForceOSFlush || ForceBufferFlush();
  const bool blobs = HasBlobFields() && FBlobFile.IsOpen();
  if ((FDataFile.IsOpen() && (FDataFile.QueuedBufferCount() > 0 || FDataFile.Header().IsDirty ||
                              FDataFile.FieldsAreDirty())) ||
      (FIndexFile.IsOpen() && (FIndexFile.QueuedBufferCount() > 0 ||
                               FIndexFile.GetHeader().IsDirty || FIndexFile.IndexesAreDirty())) ||
      (blobs && (FBlobFile.QueuedBufferCount() > 0 || FBlobFile.GetHeader().IsDirty)))
    CheckWriteLocked();

  bool dataHeaderWritten = false;
  if (FDataFile.IsOpen()) {
    bool wrote = WriteFile(FDataFile, Options.ForceDataHeader, dataHeaderWritten);
    wrote = FDataFile.WriteFieldDefinitions() || wrote;
    FinishFile(FDataFile, wrote, osFlush, Options.AdjustBuffers);
  }
  // Whether a header or the definitions of the other files were written.
  bool otherWritten = false;
  if (FIndexFile.IsOpen()) {
    bool headerWritten = false;
    bool wrote = WriteFile(FIndexFile, Options.ForceIndexHeader, headerWritten);
    const bool definitions = FIndexFile.WriteIndexDefinitions(/*Force=*/false);
    otherWritten = headerWritten || definitions;
    FinishFile(FIndexFile, wrote || definitions, osFlush, Options.AdjustBuffers);
  }
  if (blobs) {
    bool headerWritten = false;
    const bool wrote = WriteFile(FBlobFile, Options.ForceBlobHeader, headerWritten);
    otherWritten = otherWritten || headerWritten;
    FinishFile(FBlobFile, wrote, osFlush, Options.AdjustBuffers);
  }
  // The data header's stamp is what other processes compare: it changes
  // whenever another header does.
  if (FDataFile.IsOpen() && !dataHeaderWritten && otherWritten) {
    FDataFile.WriteHeader(/*ForceHeader=*/true);
    if (osFlush) FDataFile.Flush();
  }
}

void TMORVATTableManager::UpdateHeaderStamps(bool UpdateDataHeader, bool UpdateIndexHeader,
                                             bool UpdateBlobHeader) {
  if (UpdateDataHeader && FDataFile.IsOpen()) FDataFile.UpdateHeaderStamp();
  if (UpdateIndexHeader && FIndexFile.IsOpen()) FIndexFile.UpdateHeaderStamp();
  if (UpdateBlobHeader && HasBlobFields() && FBlobFile.IsOpen()) FBlobFile.UpdateHeaderStamp();
}

void TMORVATTableManager::FreeBuffers(const TMORVATFreeBuffersOptions& Options) {
  const auto free = [&](TMORVATBufferedFile& File) {
    File.FreeBuffers(Options.KeepRecordBuffers && &File == &FDataFile);
    if (Options.AdjustBuffers) File.AdjustBuffers();
    if (Options.ReadHeaders) File.ReadHeader();
  };
  if (FDataFile.IsOpen()) free(FDataFile);
  if (FIndexFile.IsOpen()) {
    free(FIndexFile);
    if (Options.ReadIndexes) FIndexFile.ReadIndexDefinitions();
  }
  if (HasBlobFields() && FBlobFile.IsOpen()) free(FBlobFile);
}

void TMORVATTableManager::FlushOSBuffers() {
  if (FReadOnly || ForceBufferFlush()) return;
  if (FDataFile.IsOpen()) FDataFile.Flush();
  if (FIndexFile.IsOpen()) FIndexFile.Flush();
  if (HasBlobFields() && FBlobFile.IsOpen()) FBlobFile.Flush();
}

// ---------------------------------------------------------------------------
// Passwords

TMORVATPassword* TMORVATTableManager::CheckForDigest(const TMD5Digest& Value) const {
  return SessionManager().FindPasswordForDigest(Value);
}

TMORVATPassword* TMORVATTableManager::GetDataPassword(std::string_view Value) const {
  return SessionManager().GetDataPassword(Value);
}

bool TMORVATTableManager::AskForPassword() {
  return SessionManager().AskForPassword();
}

void TMORVATTableManager::VerifyDigest(const TMD5Digest& Digest) {
  for (;;) {
    if (TMORVATPassword* password = CheckForDigest(Digest)) {
      FDataPassword.Copy(*password);
      return;
    }
    if (!AskForPassword()) RaiseTableError(ErrPasswordRequired);
  }
}

TMD5Digest TMORVATTableManager::GetDigestForPassword(std::string_view Value) {
  for (;;) {
    if (TMORVATPassword* password = GetDataPassword(Value)) {
      FDataPassword.Copy(*password);
      return password->EncryptDigest();
    }
    if (!AskForPassword()) RaiseTableError(ErrPasswordRequired);
  }
}

void TMORVATTableManager::Encrypt(void* Buffer, std::int32_t Size) {
  if (!FDataPassword.HasContext()) RaiseTableError(ErrPasswordRequired);
  Engine().Encrypt(FDataPassword.Data(), Buffer, Size);
}

void TMORVATTableManager::Decrypt(void* Buffer, std::int32_t Size) {
  if (!FDataPassword.HasContext()) RaiseTableError(ErrPasswordRequired);
  Engine().Decrypt(FDataPassword.Data(), Buffer, Size);
}

std::int32_t TMORVATTableManager::ReadAheadCount(TMORVATCursorServices* Cursor,
                                                 std::uint8_t Direction) {
  return Cursor != nullptr ? std::max(1, Cursor->ReadAheadCount(Direction)) : 1;
}

// ---------------------------------------------------------------------------
// Blocks and sizes

bool TMORVATTableManager::GetPage(TMORVATCursorServices* Cursor, std::int32_t DefinitionPos,
                                  std::int32_t PageNum, TMORVATBufferPin& PageToGet) {
  return FIndexFile.GetBuffer(Cursor, DefinitionPos, PageNum, /*ReadAhead=*/false, ReadAheadNone,
                              PageToGet);
}

bool TMORVATTableManager::GetBlock(TMORVATCursorServices* Cursor, std::int32_t BlockNum,
                                   bool ReadAhead, std::uint8_t Direction,
                                   TMORVATBufferPin& BlockToGet) {
  return FBlobFile.GetBuffer(Cursor, 0, BlockNum, ReadAhead, Direction, BlockToGet);
}

std::int64_t TMORVATTableManager::BlobFileSize() const {
  return HasBlobFields() ? FBlobFile.FileSize() : 0;
}

}  // namespace morvat
