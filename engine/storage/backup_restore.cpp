// Backup and restore of a database's tables through one backup file.
//
// Backup file layout, little-endian, written front to back:
//
//   part      size         field
//   header    16           signature: MD5 digest of the engine signature
//             8            version: signed 64-bit, BackupFileVersion
//             8            date and time of the backup: a double, days since
//                          1899-12-30 with the time of day as fraction, local
//             1 + n        description: a length byte (at most 255), characters
//             4            table count N: signed 32-bit
//             N x (1 + n)  table names as listed, without path and data
//                          extension, each a length byte and the characters
//   N sections, in the order of the names:
//             1 + n        data file name, with extension, without path
//             4            BLOB field count: an unsigned 16-bit value in 4 bytes
//             8            data size: signed 64-bit, the file's size
//             variable     data contents: a copy of the file, plain or in the
//                          compressed copy framing (file_copy.cpp); its end
//                          follows from the size and the framing
//             1 + n, 8, …  the index file: name, size and contents
//             1 + n, 8, …  with BLOB fields only: the BLOB file likewise
//
// A reader accepts the digest of this engine's signature or of the default
// one; the version and the date are not checked.

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/md5.h"
#include "engine/base/name_helpers.h"
#include "engine/base/os_file.h"
#include "engine/base/run_then_release.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/shared_file.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

constexpr std::int64_t BackupFileVersion = 45100;
constexpr std::int32_t BackupSignatureSize = 16;
static_assert(BackupSignatureSize == sizeof(TMD5Digest));
// The BLOB field count is a 16-bit value kept in 4 bytes.
constexpr std::uint32_t MaxStoredBlobFieldCount = 0xFFFF;

[[noreturn]] void RaiseFileError(TMORVATErrorCode ErrorCode, std::string_view FileName) {
  GetEngineManager().RaiseError(ErrorCode, {.TableName = std::string(FileName)});
}

// Raises the negated engine code of a registry or copy result, naming the file.
void CheckResult(std::int32_t Result, std::string_view FileName) {
  if (Result < 0) RaiseFileError(static_cast<TMORVATErrorCode>(-Result), FileName);
}

// A hidden name in the folder that no table listing takes for a table file
// (it has no extension) and that nothing else uses.
std::string TemporaryName(std::string_view Folder) {
  return std::string(Folder) + ".~" + NewGUIDStr();
}

// The extension of a file name with its dot; empty without one.
std::string_view ExtensionOf(std::string_view Name) {
  const std::size_t dot = Name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : Name.substr(dot);
}

std::string_view BaseOf(std::string_view Name) {
  return Name.substr(0, Name.size() - ExtensionOf(Name).size());
}

// The underlying file of an open engine file.
TMORVATFile& BaseFileOf(const TMORVATEngineFile& File, std::shared_ptr<TMORVATFile>& Holder,
                        TMORVATErrorCode ErrorCode) {
  Holder = File.BaseFile();
  if (Holder == nullptr) RaiseFileError(ErrorCode, File.FileName());
  return *Holder;
}

// Writes the operating system's buffers of the open file to disk (9218 when
// that fails).
void FlushToDisk(TMORVATEngineFile& File, std::string_view ShownName) {
  std::shared_ptr<TMORVATFile> holder;
  TMORVATFile& file = BaseFileOf(File, holder, ErrWritingFile);
  SetLastOSError(0);
  if (file.Flush(File.Handle())) return;
  if (GetLastOSError() != 0) GetEngineManager().OSError();
  RaiseFileError(ErrWritingFile, ShownName);
}

// The fields of a backup file, gathered and written in one piece per group.
class TBackupWriter {
 public:
  explicit TBackupWriter(TMORVATEngineFile& File) : FFile(File) {}

  void PutBytes(const void* Bytes, std::size_t Count) {
    const auto* bytes = static_cast<const std::uint8_t*>(Bytes);
    FBuffer.insert(FBuffer.end(), bytes, bytes + Count);
  }
  template <class T>
  void Put(T Value) {
    std::uint8_t bytes[sizeof(T)];
    StoreLE<T>(bytes, Value);
    PutBytes(bytes, sizeof bytes);
  }
  // A length byte and at most 255 characters.
  void PutString(std::string_view Text) {
    const std::size_t length = std::min<std::size_t>(Text.size(), 255);
    Put<std::uint8_t>(static_cast<std::uint8_t>(length));
    PutBytes(Text.data(), length);
  }
  void Write() {
    FFile.Write(FBuffer.data(), static_cast<std::int32_t>(FBuffer.size()));
    FBuffer.clear();
  }

 private:
  TMORVATEngineFile& FFile;
  std::vector<std::uint8_t> FBuffer;
};

// Reads the fields of a backup file in order; a file that ends early is
// damaged (9217, naming the backup file).
class TBackupReader {
 public:
  explicit TBackupReader(TMORVATEngineFile& File) : FFile(File) {}

  template <class T>
  T Get() {
    std::uint8_t bytes[sizeof(T)];
    FFile.Read(bytes, sizeof bytes, /*IgnoreLessBytes=*/false);
    return LoadLE<T>(bytes);
  }
  std::string GetString() {
    std::string text;
    FFile.ReadString(text, /*IgnoreLessBytes=*/false);
    return text;
  }
  [[noreturn]] void RaiseDamaged() const { RaiseFileError(ErrInvalidTableFile, FFile.FileName()); }

 private:
  TMORVATEngineFile& FFile;
};

struct TBackupHeader {
  rtl::TDateTime DateTime = 0;
  std::string Description;
  std::int32_t TableCount = 0;
  std::vector<std::string> TableNames;
};

// Reads the header: 12036 for the signature of another engine or a
// negative table count. The names are kept only when asked for.
TBackupHeader ReadBackupHeader(TBackupReader& Reader, bool KeepNames) {
  TMD5Digest signature;
  for (std::uint8_t& byte : signature.Bytes)
    byte = Reader.Get<std::uint8_t>();
  const TMORVATEngineManager& engine = GetEngineManager();
  if (!MD5DigestsEqual(signature, engine.SignatureDigest()) &&
      !MD5DigestsEqual(signature, MD5DigestString(DefaultEngineSignature)))
    Reader.RaiseDamaged();
  TBackupHeader header;
  Reader.Get<std::int64_t>();  // the version
  header.DateTime = Reader.Get<double>();
  header.Description = Reader.GetString();
  header.TableCount = Reader.Get<std::int32_t>();
  if (header.TableCount < 0) Reader.RaiseDamaged();
  for (std::int32_t i = 0; i < header.TableCount; ++i) {
    std::string name = Reader.GetString();
    if (KeepNames) header.TableNames.push_back(std::move(name));
  }
  return header;
}

// The new backup file, written under a hidden temporary name beside the
// backup name and put in place only when it is whole; removed otherwise.
class TBackupTarget {
 public:
  explicit TBackupTarget(std::string_view BackupName)
      : FName(BackupName), FFolder(ExtractFilePath(BackupName)) {
    FFile.SetFileName(TemporaryName(FFolder));
    FFile.CreateFile();
  }
  ~TBackupTarget() {
    if (FCommitted) return;
    FFile.CloseFile();
    GetEngineManager().DeleteFile(FFile.FileName(), false);
  }
  TBackupTarget(const TBackupTarget&) = delete;
  TBackupTarget& operator=(const TBackupTarget&) = delete;

  TMORVATEngineFile& File() { return FFile; }

  // Writes the file through to disk, moves a file of the backup name aside,
  // renames the new file to the backup name and deletes the old one. Renames
  // never replace a file, so a failure puts the old file back.
  void Commit() {
    TMORVATEngineManager& engine = GetEngineManager();
    FlushToDisk(FFile, FName);
    FFile.CloseFile();
    std::string aside;
    if (engine.FileExists(FName, false, false)) {
      aside = TemporaryName(FFolder);
      CheckResult(engine.RenameFile(FName, false, aside), FName);
    }
    const std::int32_t renamed = engine.RenameFile(FFile.FileName(), false, FName);
    if (renamed < 0) {
      const std::int32_t error = GetLastOSError();
      if (!aside.empty()) engine.RenameFile(aside, false, FName);
      SetLastOSError(error);
      engine.OSError();
      CheckResult(renamed, FName);
    }
    FCommitted = true;
    // The backup is in place: an old file that cannot go stays hidden.
    if (!aside.empty()) engine.DeleteFile(aside, false);
    FlushPhysicalFolder(FFolder);
  }

 private:
  const std::string FName;
  const std::string FFolder;
  TMORVATEngineFile FFile;
  bool FCommitted = false;
};

// A restored file: written under a temporary name in the database directory,
// to go under its stored name. Open until all are written.
struct TRestoredFile {
  std::string StoredName;
  std::unique_ptr<TMORVATEngineFile> File;
};

// A table chosen from the backup.
struct TRestoredTable {
  std::string Name;  // as the caller listed it
  std::string Base;  // the stored data file name without its extension
  std::vector<TRestoredFile> Files;
};

// Removes the restored files still under their temporary names when it
// goes.
class TRestoredTemporaries {
 public:
  explicit TRestoredTemporaries(bool InMemory) : FInMemory(InMemory) {}
  ~TRestoredTemporaries() {
    TMORVATEngineManager& engine = GetEngineManager();
    for (const std::string& name : FNames)
      engine.DeleteFile(name, FInMemory);
  }
  TRestoredTemporaries(const TRestoredTemporaries&) = delete;
  TRestoredTemporaries& operator=(const TRestoredTemporaries&) = delete;

  void Add(const std::string& Name) { FNames.push_back(Name); }

 private:
  const bool FInMemory;
  std::vector<std::string> FNames;
};

// The renames that swap restored files in for the old files of their tables.
// Until Commit, going away undoes every rename done, last first: the new
// files return to their temporary names and the old files to their own.
// Commit deletes the old files.
class TFileSwap {
 public:
  explicit TFileSwap(bool InMemory) : FInMemory(InMemory) {}
  ~TFileSwap() {
    if (FCommitted) return;
    TMORVATEngineManager& engine = GetEngineManager();
    for (auto it = FRenames.rbegin(); it != FRenames.rend(); ++it)
      engine.RenameFile(it->second, FInMemory, it->first);
  }
  TFileSwap(const TFileSwap&) = delete;
  TFileSwap& operator=(const TFileSwap&) = delete;

  // Renames the file; 11013 naming the table file when it is open anywhere.
  void MoveIn(const std::string& From, const std::string& To) { Rename(From, To, To); }
  void MoveAside(const std::string& Name, std::string_view Folder) {
    const std::string aside = TemporaryName(Folder);
    Rename(Name, aside, Name);
    FAside.push_back(aside);
  }
  void Commit() {
    FCommitted = true;
    TMORVATEngineManager& engine = GetEngineManager();
    for (const std::string& aside : FAside)
      engine.DeleteFile(aside, FInMemory);
  }

 private:
  void Rename(const std::string& From, const std::string& To, const std::string& Shown) {
    CheckResult(GetEngineManager().RenameFile(From, FInMemory, To), Shown);
    FRenames.emplace_back(From, To);
  }

  const bool FInMemory;
  std::vector<std::pair<std::string, std::string>> FRenames;
  std::vector<std::string> FAside;
  bool FCommitted = false;
};

}  // namespace

std::string TMORVATDatabaseManager::NowText() {
  return rtl::FormatDateTime("c", GetEngineManager().Clock().Now(), *rtl::FormatSettings());
}

// ---------------------------------------------------------------------------
// Backup

void TMORVATDatabaseManager::CheckBackupName(std::string_view BackupName) const {
  // A backup file is always on disk.
  if (InMemory()) return;
  const std::string_view name = Trim(BackupName);
  const std::string folder = DropTrailingPathDelimiter(ExtractFilePath(name));
  if (!SamePhysicalFile(folder.empty() ? "." : folder, DropTrailingPathDelimiter(FDirectory)))
    return;
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::string_view fileName = ExtractFileName(name);
  const std::string_view extension = ExtensionOf(fileName);
  const std::string* const tableExtensions[] = {
      &engine.DataExtension(),     &engine.IndexExtension(),     &engine.BlobExtension(),
      &engine.DataTempExtension(), &engine.IndexTempExtension(), &engine.BlobTempExtension()};
  const bool tableFile = std::ranges::any_of(tableExtensions, [&](const std::string* Extension) {
    return AnsiSameText(extension, *Extension);
  });
  if (tableFile || AnsiSameText(fileName, engine.LockFileName()))
    RaiseTableError(ErrAccessDenied, BackupName);
}

bool TMORVATDatabaseManager::RunLogged(std::string_view Operation,
                                       const std::function<void()>& Work) {
  CheckTransaction();
  const std::string database = ProperDatabaseName();
  std::string name(Operation);
  name[0] = AnsiUpperChar(name[0]);
  DoLog(name + " of database " + database + " started at " + NowText());
  try {
    Work();
  } catch (const std::exception& E) {
    DoLog("Error during " + std::string(Operation) + " of database " + database + " - " + E.what());
    return false;
  }
  DoLog(name + " of database " + database + " completed at " + NowText());
  return true;
}

bool TMORVATDatabaseManager::Backup(std::string_view BackupName, std::string_view BackupDescription,
                                    std::uint8_t Compression,
                                    const std::vector<std::string>& BackupTables,
                                    bool SendProgress, bool SendLog) {
  if (FRemote)
    return RemoteBackup(BackupName, BackupDescription, Compression, BackupTables, SendProgress,
                        SendLog);
  return RunLogged("backup", [&] {
    // Other processes read on, but cannot write any table meanwhile.
    FLockManager->TransLockDatabase();
    RunThenRelease([&] { FLockManager->TransUnlockDatabase(); },
                   [&] { WriteBackup(BackupName, BackupDescription, Compression, BackupTables); });
  });
}

void TMORVATDatabaseManager::WriteBackup(std::string_view BackupName,
                                         std::string_view BackupDescription,
                                         std::uint8_t Compression,
                                         const std::vector<std::string>& BackupTables) {
  TMORVATEngineManager& engine = GetEngineManager();
  CheckBackupName(BackupName);
  TBackupTarget target(BackupName);
  DoLog("Backup file " + std::string(BackupName) + " created");

  std::vector<std::string> names;
  for (const std::string& name : BackupTables)
    names.push_back(ReducedTableName(name));
  TBackupWriter writer(target.File());
  writer.PutBytes(engine.SignatureDigest().Bytes.data(), BackupSignatureSize);
  writer.Put<std::int64_t>(BackupFileVersion);
  writer.Put<double>(engine.Clock().Now());
  writer.PutString(BackupDescription);
  writer.Put<std::int32_t>(static_cast<std::int32_t>(names.size()));
  for (const std::string& name : names)
    writer.PutString(name);
  writer.Write();

  const TMORVATCopyFileEvent progress = [this](const std::string& FileName, std::uint8_t Percent) {
    DoSteppedProgress(FileName, Percent);
  };
  // The file's name, its size and a copy of it.
  const auto backupFile = [&](const std::string& TableName, TMORVATEngineFile& File,
                              const char* Kind, const std::uint32_t* BlobFieldCount) {
    writer.PutString(ExtractFileName(File.FileName()));
    if (BlobFieldCount != nullptr) writer.Put<std::uint32_t>(*BlobFieldCount);
    std::int64_t size;
    {
      TMORVATFileSection section(File);
      size = File.GetSize();
    }
    writer.Put<std::int64_t>(size);
    writer.Write();
    DoLog("Backing up table " + TableName + Kind + std::to_string(size) + " bytes");
    std::shared_ptr<TMORVATFile> from;
    std::shared_ptr<TMORVATFile> to;
    const std::int32_t result =
        engine.CopyToHandle(BaseFileOf(File, from, ErrReadingFile), File.Handle(),
                            BaseFileOf(target.File(), to, ErrWritingFile), target.File().Handle(),
                            Compression, progress, ProgressPercent());
    CheckResult(result, result == -ErrWritingFile ? std::string(BackupName) : File.FileName());
    // The disk writes while the next file is copied; the final flush waits
    // for less.
    to->StartFlush(target.File().Handle());
  };
  for (const std::string& name : names) {
    DoLog("Starting backup of table " + name);
    TMORVATTableManager* table = OpenTable(name, "", {.DoHeaderChecks = true});
    RunThenRelease([&] { CloseTable(table, {}); },
                   [&] {
                     const std::uint32_t blobFields = table->DataFile().BlobFieldCount();
                     backupFile(name, table->DataFile(), " (data) ", &blobFields);
                     backupFile(name, table->IndexFile(), " (index) ", nullptr);
                     if (blobFields > 0) backupFile(name, table->BlobFile(), " (BLOBs) ", nullptr);
                   });
    DoLog("Backup of table " + name + " completed");
  }
  target.Commit();
}

bool TMORVATDatabaseManager::BackupInfo(std::string_view BackupName, std::string& BackupDescription,
                                        rtl::TDateTime& BackupDateTime,
                                        std::vector<std::string>& BackupTables) {
  if (FRemote) return RemoteBackupInfo(BackupName, BackupDescription, BackupDateTime, BackupTables);
  BackupTables.clear();
  try {
    TMORVATEngineFile file;
    file.SetFileName(BackupName);
    file.SetExclusive(true);
    file.SetReadOnly(true);
    file.OpenFile();
    TBackupReader reader(file);
    TBackupHeader header = ReadBackupHeader(reader, /*KeepNames=*/true);
    if (!std::isfinite(header.DateTime)) return false;
    BackupDescription = std::move(header.Description);
    BackupDateTime = header.DateTime;
    BackupTables = std::move(header.TableNames);
    return true;
  } catch (const std::exception&) {
    // Recorded as the engine's last error.
    return false;
  }
}

// ---------------------------------------------------------------------------
// Restore

void TMORVATDatabaseManager::CloseKeptTables(const std::vector<std::string>& TableNames) {
  for (const std::string& name : TableNames) {
    DropKeptCaches(ReducedTableName(name));
    std::int32_t index;
    if (!FindTableManager(ReducedTableName(name), index)) continue;
    TMORVATTableManager* tableManager = TableManager(index);
    if (tableManager->UseCount() > 0 || tableManager->InTransaction()) continue;
    tableManager->CloseKeptFiles();
    DeleteTableManager(index);
  }
}

bool TMORVATDatabaseManager::Restore(std::string_view BackupName,
                                     const std::vector<std::string>& BackupTables,
                                     bool SendProgress, bool SendLog) {
  if (FRemote) return RemoteRestore(BackupName, BackupTables, SendProgress, SendLog);
  return RunLogged("restore", [&] {
    CheckNotReadOnly(ProperDatabaseName());
    FLockManager->TransLockDatabase();
    RunThenRelease([&] { FLockManager->TransUnlockDatabase(); },
                   [&] {
                     // Closed while only the transaction lock is held, whose
                     // marks the tables' own unlocks pass over.
                     CloseKeptTables(BackupTables);
                     TMORVATEngineFile backup;
                     backup.SetFileName(BackupName);
                     backup.SetExclusive(true);
                     backup.SetReadOnly(true);
                     backup.OpenFile();
                     DoLog("Backup file " + std::string(BackupName) + " read");
                     // No process reads or writes any table of the database
                     // from here to the end of the swap.
                     FLockManager->TransWriteLockDatabase();
                     RunThenRelease([&] { FLockManager->TransWriteUnlockDatabase(); },
                                    [&] { ReadRestore(backup, BackupTables); });
                   });
  });
}

void TMORVATDatabaseManager::ReadRestore(TMORVATEngineFile& Backup,
                                         const std::vector<std::string>& BackupTables) {
  TMORVATEngineManager& engine = GetEngineManager();
  const std::string& backupName = Backup.FileName();
  TBackupReader reader(Backup);
  const TBackupHeader header = ReadBackupHeader(reader, /*KeepNames=*/false);

  std::vector<std::string> wanted;
  for (const std::string& name : BackupTables)
    wanted.push_back(ReducedTableName(name));
  // A stored name goes into the directory only as a plain file name with a
  // base and an extension, never as the lock file.
  const auto readName = [&] {
    std::string name = reader.GetString();
    const bool control = std::ranges::any_of(name, [](char C) {
      const auto byte = static_cast<unsigned char>(C);
      return byte < 32 || byte == 127 || C == '\\' || C == '/' || C == ':';
    });
    if (control || name == "." || name == ".." || BaseOf(name).empty() ||
        ExtensionOf(name).size() < 2 || AnsiSameText(name, engine.LockFileName()))
      reader.RaiseDamaged();
    return name;
  };

  TRestoredTemporaries temporaries(InMemory());
  std::vector<TRestoredTable> tables;
  std::vector<std::string> sections;
  for (std::int32_t section = 0; section < header.TableCount; ++section) {
    const std::string dataName = readName();
    const std::string base(BaseOf(dataName));
    if (std::ranges::any_of(sections,
                            [&](const std::string& Seen) { return AnsiSameText(Seen, base); }))
      reader.RaiseDamaged();
    sections.push_back(base);
    const auto blobFields = reader.Get<std::uint32_t>();
    if (blobFields > MaxStoredBlobFieldCount) reader.RaiseDamaged();
    const auto chosen = std::ranges::find_if(wanted, [&](const std::string& Name) {
      return CompareTableNames(StripFileExt(dataName, engine.DataExtension()), Name) == 0;
    });
    TRestoredTable* table = nullptr;
    if (chosen != wanted.end()) {
      tables.push_back({*chosen, base, {}});
      table = &tables.back();
      DoLog("Starting restore of table " + table->Name);
    }
    // Each file of the section: copied into a temporary file of the
    // database when chosen, passed over otherwise.
    const auto restoreFile = [&](const std::string& StoredName, const char* Kind) {
      const auto size = reader.Get<std::int64_t>();
      if (table == nullptr) {
        std::shared_ptr<TMORVATFile> from;
        CheckResult(
            engine.SkipFromHandle(BaseFileOf(Backup, from, ErrReadingFile), Backup.Handle(), size),
            backupName);
        return;
      }
      DoLog("Restoring table " + table->Name + Kind + std::to_string(size) + " bytes");
      auto restored = std::make_unique<TMORVATEngineFile>();
      TMORVATEngineFile& file = *restored;
      file.SetFileName(TemporaryName(FDirectory));
      file.SetInMemory(InMemory());
      file.CreateFile();
      temporaries.Add(file.FileName());
      // Progress shows the name the file will have.
      const TMORVATCopyFileEvent progress = [&](const std::string&, std::uint8_t Percent) {
        DoSteppedProgress(StoredName, Percent);
      };
      std::shared_ptr<TMORVATFile> to;
      std::shared_ptr<TMORVATFile> from;
      const std::int32_t result =
          engine.CopyFromHandle(BaseFileOf(file, to, ErrWritingFile), file.Handle(),
                                BaseFileOf(Backup, from, ErrReadingFile), Backup.Handle(), size,
                                progress, ProgressPercent());
      CheckResult(result, result == -ErrWritingFile ? StoredName : backupName);
      // The disk writes while the next file is copied.
      to->StartFlush(file.Handle());
      table->Files.push_back({StoredName, std::move(restored)});
    };
    restoreFile(dataName, " (data) ");
    // The index and BLOB files are the data file's with other extensions.
    std::vector<std::string> extensions{std::string(ExtensionOf(dataName))};
    const auto readOtherName = [&] {
      std::string name = readName();
      const std::string_view extension = ExtensionOf(name);
      if (!AnsiSameText(BaseOf(name), base) ||
          std::ranges::any_of(
              extensions, [&](const std::string& Used) { return AnsiSameText(Used, extension); }))
        reader.RaiseDamaged();
      extensions.emplace_back(extension);
      return name;
    };
    restoreFile(readOtherName(), " (indexes) ");
    if (blobFields > 0) restoreFile(readOtherName(), " (BLOBs) ");
    if (table != nullptr) DoLog("Restore of table " + table->Name + " completed");
  }

  // Every file whole on disk before any is swapped in.
  for (const TRestoredTable& table : tables)
    for (const TRestoredFile& file : table.Files) {
      FlushToDisk(*file.File, file.StoredName);
      file.File->CloseFile();
    }
  // Tables in use here are refused before anything is replaced; elsewhere
  // their files refuse the renames.
  for (const TRestoredTable& table : tables) {
    std::int32_t index;
    if (FindTableManager(table.Base, index)) RaiseTableError(ErrAccessDenied, table.Name);
  }
  TFileSwap swap(InMemory());
  // Every file of a chosen table goes aside, found without case: those the
  // engine's extensions name and those of the stored names.
  rtl::TStringList present;
  if (!InMemory())
    engine.GetFileNames(false, FDirectory + "*", /*IncludePath=*/false,
                        /*IncludeExtensions=*/true, present);
  for (const TRestoredTable& table : tables) {
    std::vector<std::string> names;
    const auto isTableFile = [&](std::string_view Name) {
      return std::ranges::any_of(names,
                                 [&](const std::string& Own) { return AnsiSameText(Own, Name); });
    };
    for (const std::string& name :
         {table.Base + engine.DataExtension(), table.Base + engine.IndexExtension(),
          table.Base + engine.BlobExtension()})
      if (!isTableFile(name)) names.push_back(name);
    for (const TRestoredFile& file : table.Files)
      if (!isTableFile(file.StoredName)) names.push_back(file.StoredName);
    if (InMemory()) {
      // The registry finds a memory file whatever the case of its name.
      for (const std::string& name : names)
        if (engine.FileExists(FDirectory + name, true, false))
          swap.MoveAside(FDirectory + name, FDirectory);
    } else {
      for (int i = 0; i < present.Count(); ++i)
        if (isTableFile(present[i])) swap.MoveAside(FDirectory + present[i], FDirectory);
    }
  }
  for (const TRestoredTable& table : tables)
    for (const TRestoredFile& file : table.Files)
      swap.MoveIn(file.File->FileName(), FDirectory + file.StoredName);
  swap.Commit();
  if (!InMemory()) FlushPhysicalFolder(FDirectory);
}

}  // namespace morvat
