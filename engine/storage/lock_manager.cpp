#include "engine/storage/lock_manager.h"

#include <cstring>
#include <exception>
#include <functional>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/name_helpers.h"
#include "engine/base/random.h"
#include "engine/base/run_then_release.h"
#include "engine/storage/engine_clock.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/shared_file.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

// A slot from 1 to LockSlotCount - 1.
std::uint16_t PickSlot() {
  const std::uint32_t slot = RandomBelow(LockSlotCount);
  return static_cast<std::uint16_t>(slot == 0 ? 1 : slot);
}

// Tries TryLock until it succeeds or Timeout seconds have passed on the
// engine's clock.
bool WaitForLock(std::uint16_t Timeout, const std::function<bool()>& TryLock) {
  return SpinUntilTimeout(GetEngineManager().Clock(), static_cast<std::uint32_t>(Timeout) * 1000u,
                          TryLock);
}

}  // namespace

// ---------------------------------------------------------------------------
// TMORVATTableLockManager

TMORVATTableLockManager::TMORVATTableLockManager(TMORVATDatabaseLockManager& Owner,
                                                 std::int32_t TableID, std::string_view TableName)
    : FLockManager(Owner), FTableID(TableID), FTableName(TableName) {}

TMORVATTableLockManager::~TMORVATTableLockManager() = default;

const std::string& TMORVATTableLockManager::ProperDatabaseName() const {
  return FLockManager.ProperDatabaseName();
}

void TMORVATTableLockManager::RaiseTableError(std::uint16_t ErrorCode) const {
  GetEngineManager().RaiseError(ErrorCode,
                                {.DatabaseName = ProperDatabaseName(), .TableName = FTableName});
}

std::int64_t TMORVATTableLockManager::ReadLockBase() const {
  const TMORVATEngineManager& engine = GetEngineManager();
  return engine.ReadLockByte() - FTableID * engine.ReadLockRange();
}

std::int64_t TMORVATTableLockManager::WriteLockOffset() const {
  const TMORVATEngineManager& engine = GetEngineManager();
  return engine.WriteLockByte() - FTableID * engine.WriteLockRange();
}

std::int64_t TMORVATTableLockManager::TransLockOffset() const {
  return GetEngineManager().TransLockByte() - FTableID;
}

bool TMORVATTableLockManager::ReadLock() {
  if (FLockStates != 0) return false;
  if (!FLockManager.LockSlot(FReadLockSlot, GetEngineManager().ReadLockTimeout(), ReadLockBase()))
    RaiseTableError(ErrTableReadLock);
  FLockStates |= lsReadLocked;
  return true;
}

void TMORVATTableLockManager::ReadUnlock() {
  if ((FLockStates & lsReadLocked) == 0) return;
  if (!FLockManager.UnlockSlot(FReadLockSlot, ReadLockBase())) RaiseTableError(ErrTableReadUnlock);
  FLockStates &= ~lsReadLocked;
}

bool TMORVATTableLockManager::WriteLock(bool TransLock) {
  if ((FLockStates & lsWriteLocked) != 0) return false;
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::uint16_t timeout = engine.WriteLockTimeout();
  bool tookTransByte = false;
  if (TransLock && (FLockStates & lsTransLocked) == 0) {
    if (!FLockManager.LockRange(timeout, 1, TransLockOffset())) RaiseTableError(ErrTableWriteLock);
    FLockStates |= lsTransLocked;
    FTransByteHeld = true;
    tookTransByte = true;
  }
  if (!FLockManager.LockRange(timeout, engine.WriteLockRange(), WriteLockOffset())) {
    // Only what this call took goes back: a transaction byte held before
    // belongs to a transaction that goes on.
    if (tookTransByte) {
      FLockManager.UnlockRange(1, TransLockOffset());
      FLockStates &= ~lsTransLocked;
      FTransByteHeld = false;
    }
    RaiseTableError(ErrTableWriteLock);
  }
  FLockStates |= lsWriteLocked;
  FWriteRangeHeld = true;
  return tookTransByte;
}

void TMORVATTableLockManager::WriteUnlock(bool TransUnlock) {
  if ((FLockStates & lsWriteLocked) == 0) return;
  // A write state that only the database's transaction write lock set is the
  // database's to clear: no range of this table's was taken for it.
  if (FWriteRangeHeld) {
    if (!FLockManager.UnlockRange(GetEngineManager().WriteLockRange(), WriteLockOffset()))
      RaiseTableError(ErrTableWriteUnlock);
    FWriteRangeHeld = false;
    if ((FLockManager.FDatabaseLocks & lsWriteLocked) == 0) FLockStates &= ~lsWriteLocked;
  }
  if (TransUnlock && FTransByteHeld) {
    if (!FLockManager.UnlockRange(1, TransLockOffset())) RaiseTableError(ErrTableWriteUnlock);
    FLockStates &= ~lsTransLocked;
    FTransByteHeld = false;
  }
}

bool TMORVATTableLockManager::TransLock() {
  if ((FLockStates & lsTransLocked) != 0) return false;
  if (!FLockManager.LockRange(GetEngineManager().TransLockTimeout(), 1, TransLockOffset()))
    FLockManager.RaiseDatabaseError(ErrTransactionLock);
  FLockStates |= lsTransLocked;
  FTransByteHeld = true;
  return true;
}

void TMORVATTableLockManager::TransUnlock() {
  // A state that the database's transaction lock set is the database's to
  // clear: no byte of this table's was taken for it.
  if ((FLockStates & lsTransLocked) == 0 || !FTransByteHeld) return;
  if (!FLockManager.UnlockRange(1, TransLockOffset()))
    FLockManager.RaiseDatabaseError(ErrTransactionUnlock);
  FLockStates &= ~lsTransLocked;
  FTransByteHeld = false;
}

// ---------------------------------------------------------------------------
// TMORVATDatabaseLockManager

TMORVATDatabaseLockManager::TMORVATDatabaseLockManager(std::string_view Directory, bool InMemory,
                                                       std::string_view ProperDatabaseName)
    : FDirectory(Directory), FProperDatabaseName(ProperDatabaseName) {
  FLockFile.SetInMemory(InMemory);
  FLockFile.SetHidden(true);
  FLockFile.SetFileName(FDirectory + GetEngineManager().LockFileName());
}

TMORVATDatabaseLockManager::~TMORVATDatabaseLockManager() {
  ReleaseLocks();
  FTableLockManagers.Clear();
  FLockFile.CloseFile();
}

void TMORVATDatabaseLockManager::ReleaseLocks() noexcept {
  const auto attempt = [](auto Step) {
    try {
      Step();
    } catch (const std::exception&) {
      // The engine recorded the error; the other locks go all the same.
    }
  };
  for (std::int32_t i = TableCount() - 1; i >= 0; --i) {
    TMORVATTableLockManager* table = TableLockManager(i);
    attempt([&] { table->ReadUnlock(); });
    // Under the database's transaction write lock the write state is its mark.
    if ((FDatabaseLocks & lsWriteLocked) == 0)
      attempt([&] { table->WriteUnlock(/*TransUnlock=*/true); });
    attempt([&] { table->TransUnlock(); });
  }
  if ((FDatabaseLocks & lsWriteLocked) != 0) attempt([&] { TransWriteUnlockDatabase(); });
  if ((FDatabaseLocks & lsTransLocked) != 0) attempt([&] { TransUnlockDatabase(); });
}

void TMORVATDatabaseLockManager::RaiseDatabaseError(std::uint16_t ErrorCode) const {
  GetEngineManager().RaiseError(ErrorCode, {.DatabaseName = FProperDatabaseName});
}

std::int64_t TMORVATDatabaseLockManager::LockFileRegionStart() const {
  const TMORVATEngineManager& engine = GetEngineManager();
  return engine.FileLockByte() - engine.FileLockRange();
}

// ---- Opening

void TMORVATDatabaseLockManager::Open(const TMORVATListTableNamesEvent& ListTableNames) {
  TMORVATClock& clock = GetEngineManager().Clock();
  const std::uint32_t limit =
      FLockFile.InMemory() ? MemoryLockFileOpenTimeLimit : LockFileOpenTimeLimit;
  const std::uint32_t start = clock.TickCount();
  const auto timeLeft = [&] { return TickDifference(start, clock.TickCount()) < limit; };
  while (!FLockFile.Exists() && timeLeft()) {
    if (TryCreateLockFile(ListTableNames)) break;
    clock.Yield();
  }
  // At least one try, however long the making took.
  for (;;) {
    if (TryOpenLockFile()) return;
    if (!timeLeft()) break;
    clock.Yield();
  }
  // The database goes on without locks between processes, and read-only.
  FReadOnly = true;
}

bool TMORVATDatabaseLockManager::TryCreateLockFile(
    const TMORVATListTableNamesEvent& ListTableNames) {
  TMORVATEngineManager& engine = GetEngineManager();
  const bool inMemory = FLockFile.InMemory();
  TMORVATEngineFile newFile;
  newFile.SetInMemory(inMemory);
  newFile.SetHidden(true);
  newFile.SetFileName(FDirectory + "." + engine.LockFileName() + NewGUIDStr());
  bool created = false;
  try {
    SeedTableList(ListTableNames);
    newFile.CreateFile();
    created = true;
    FUpdateCount = NextIntWrapped(0);
    const std::vector<std::uint8_t> contents = EncodeLockFile(FUpdateCount, TableNames());
    newFile.Write(contents.data(), static_cast<std::int32_t>(contents.size()));
    newFile.Flush();
    newFile.CloseFile();
    // Published whole, or not at all when another process was first.
    if (engine.RenameFile(newFile.FileName(), inMemory, FLockFile.FileName()) >= 0) return true;
  } catch (const EMORVATEngineError&) {
    newFile.CloseFile();
  }
  if (created) engine.DeleteFile(newFile.FileName(), inMemory);
  // The list goes with the file: another process's file is read instead.
  FTableLockManagers.Clear();
  FUpdateCount = 0;
  return FLockFile.Exists();
}

bool TMORVATDatabaseLockManager::TryOpenLockFile() {
  try {
    // Asks for writing; the file tells whether it could only be read.
    FLockFile.SetReadOnly(false);
    FLockFile.OpenFile();
    FReadOnly = FLockFile.ReadOnly();
    // A list seeded by this lock manager is the file's.
    if (FTableLockManagers.Count() > 0 || FReadOnly) return true;
    // Shorter than its header: a process that makes the file in place has
    // not finished writing it.
    if (FLockFile.GetSize() < LockFileHeaderSize) {
      FLockFile.CloseFile();
      return false;
    }
  } catch (const EMORVATEngineError&) {
    FLockFile.CloseFile();
    return false;
  }
  // The file is there and whole: a read lock that cannot be had, or a
  // damaged list, is an error rather than a reason to go on without locks.
  try {
    LockFileReadLock();
    RunThenRelease([&] { LockFileReadUnlock(); }, [&] { ReadTableList(); });
  } catch (...) {
    FLockFile.CloseFile();
    throw;
  }
  return true;
}

// ---- The list

std::vector<std::string> TMORVATDatabaseLockManager::TableNames() const {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(TableCount()));
  for (std::int32_t i = 0; i < TableCount(); ++i)
    names.push_back(TableLockManager(i)->TableName());
  return names;
}

void TMORVATDatabaseLockManager::SeedTableList(const TMORVATListTableNamesEvent& ListTableNames) {
  FTableLockManagers.Clear();
  rtl::TStringList names;
  if (ListTableNames) ListTableNames(names);
  for (int i = 0; i < names.Count() && TableCount() < MaxLockFileTables; ++i)
    FTableLockManagers.Add(new TMORVATTableLockManager(*this, TableCount() + 1, names[i]));
}

void TMORVATDatabaseLockManager::ReadTableList() {
  if (FReadOnly) return;
  TMORVATFileSection section(FLockFile);
  std::uint8_t number[4];
  FLockFile.Seek(LockFileUpdateCountOffset, FileSeekFromBeginning);
  FLockFile.Read(number, sizeof number, false);
  const std::int32_t updateCount = LoadLE<std::int32_t>(number);
  if (updateCount == FUpdateCount) return;

  const auto raiseDamaged = [&] {
    GetEngineManager().RaiseError(
        ErrReadingFile, {.DatabaseName = FProperDatabaseName, .TableName = FLockFile.FileName()});
  };
  const std::int64_t fileSize = FLockFile.GetSize();
  FLockFile.Seek(LockFileListLengthOffset, FileSeekFromBeginning);
  FLockFile.Read(number, sizeof number, false);
  const std::int32_t listLength = LoadLE<std::int32_t>(number);
  if (!ValidLockFileListLength(listLength, fileSize)) raiseDamaged();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(listLength - LockFileEmptyListLength));
  FLockFile.Read(buffer.data(), static_cast<std::int32_t>(buffer.size()), false);
  std::vector<std::string> names;
  if (!DecodeLockFileNames(buffer.data(), buffer.size(), names)) raiseDamaged();
  FUpdateCount = updateCount;
  // The list only grows at its end: the names known already keep their IDs.
  for (std::size_t i = static_cast<std::size_t>(TableCount()); i < names.size(); ++i)
    FTableLockManagers.Add(new TMORVATTableLockManager(*this, TableCount() + 1, names[i]));
}

void TMORVATDatabaseLockManager::WriteTableList() {
  if (FReadOnly) return;
  TMORVATFileSection section(FLockFile);
  FUpdateCount = NextIntWrapped(FUpdateCount);
  const std::vector<std::uint8_t> contents = EncodeLockFile(FUpdateCount, TableNames());
  // The names first, then the count and the length: a write that stops
  // part-way (a full disk) leaves the header of the list before, whose names
  // are rewritten unchanged, rather than a length past the file's end.
  const auto namesSize = static_cast<std::int32_t>(contents.size()) - LockFileNamesOffset;
  if (namesSize > 0) {
    FLockFile.Seek(LockFileNamesOffset, FileSeekFromBeginning);
    FLockFile.Write(contents.data() + LockFileNamesOffset, namesSize);
  }
  FLockFile.Seek(0, FileSeekFromBeginning);
  FLockFile.Write(contents.data(), LockFileHeaderSize);
  FLockFile.Flush();
}

TMORVATTableLockManager* TMORVATDatabaseLockManager::AddTable(std::string_view TableName) {
  LockFileWriteLock();
  TMORVATTableLockManager* table = nullptr;
  RunThenRelease([&] { LockFileWriteUnlock(); }, [&] { table = FindOrAppendTable(TableName); });
  return table;
}

TMORVATTableLockManager* TMORVATDatabaseLockManager::FindOrAppendTable(std::string_view TableName) {
  ReadTableList();
  const std::int32_t index = FindTable(TableName);
  if (index >= 0) return TableLockManager(index);
  CheckTableLimit();
  const std::int32_t updateCount = FUpdateCount;
  FTableLockManagers.Add(new TMORVATTableLockManager(*this, TableCount() + 1, TableName));
  try {
    WriteTableList();
  } catch (...) {
    // The name is not in the file: another process may give its ID to
    // another name. The next read takes the file's list again.
    FTableLockManagers.Delete(TableCount() - 1);
    FUpdateCount = updateCount;
    throw;
  }
  return TableLockManager(TableCount() - 1);
}

std::int32_t TMORVATDatabaseLockManager::FindTable(std::string_view TableName) const {
  // Every process must find the same entry, whatever its user's locale, and
  // exactly for the names that reach the same file: the names compare by the
  // case tables, as file names do. A locale's collation could give one table
  // two IDs (and two writers), or two tables one.
  for (std::int32_t i = 0; i < TableCount(); ++i)
    if (AnsiSameText(TableLockManager(i)->TableName(), TableName)) return i;
  return -1;
}

void TMORVATDatabaseLockManager::CheckTableLimit() const {
  if (TableCount() >= MaxLockFileTables) RaiseDatabaseError(ErrDatabaseFull);
}

// ---- Lock-file locks

void TMORVATDatabaseLockManager::LockFileReadLock() {
  if (!LockSlot(FLockSlot, LockFileLockTimeout, LockFileRegionStart()))
    RaiseDatabaseError(ErrLockFileReadLock);
}

void TMORVATDatabaseLockManager::LockFileReadUnlock() {
  if (!UnlockSlot(FLockSlot, LockFileRegionStart())) RaiseDatabaseError(ErrLockFileReadUnlock);
}

void TMORVATDatabaseLockManager::LockFileWriteLock() {
  if (!LockRange(LockFileLockTimeout, GetEngineManager().FileLockRange(), LockFileRegionStart()))
    RaiseDatabaseError(ErrLockFileWriteLock);
}

void TMORVATDatabaseLockManager::LockFileWriteUnlock() {
  if (!UnlockRange(GetEngineManager().FileLockRange(), LockFileRegionStart()))
    RaiseDatabaseError(ErrLockFileWriteUnlock);
}

// ---- Database transaction locks

void TMORVATDatabaseLockManager::LockDatabaseRange(std::uint16_t Timeout, std::int64_t Length,
                                                   std::int64_t Offset, TMORVATLockStates Mark) {
  if (!LockRange(Timeout, Length, Offset)) RaiseDatabaseError(ErrTransactionLock);
  FDatabaseLocks |= Mark;
  for (std::int32_t i = 0; i < TableCount(); ++i)
    TableLockManager(i)->FLockStates |= Mark;
}

void TMORVATDatabaseLockManager::UnlockDatabaseRange(std::int64_t Length, std::int64_t Offset,
                                                     TMORVATLockStates Mark) {
  if (!UnlockRange(Length, Offset)) RaiseDatabaseError(ErrTransactionUnlock);
  FDatabaseLocks &= ~Mark;
  // A table that holds its own byte or range of the kind keeps its state.
  for (std::int32_t i = TableCount() - 1; i >= 0; --i) {
    TMORVATTableLockManager* table = TableLockManager(i);
    const bool ownsIt = Mark == lsWriteLocked ? table->FWriteRangeHeld : table->FTransByteHeld;
    if (!ownsIt) table->FLockStates &= ~Mark;
  }
}

void TMORVATDatabaseLockManager::TransLockDatabase() {
  const TMORVATEngineManager& engine = GetEngineManager();
  LockDatabaseRange(engine.TransLockTimeout(), engine.TransLockRange(),
                    engine.TransLockByte() - engine.TransLockRange(), lsTransLocked);
}

void TMORVATDatabaseLockManager::TransUnlockDatabase() {
  const TMORVATEngineManager& engine = GetEngineManager();
  UnlockDatabaseRange(engine.TransLockRange(), engine.TransLockByte() - engine.TransLockRange(),
                      lsTransLocked);
}

void TMORVATDatabaseLockManager::TransWriteLockDatabase() {
  const TMORVATEngineManager& engine = GetEngineManager();
  LockDatabaseRange(engine.WriteLockTimeout(), engine.TransWriteLockRange(),
                    engine.TransWriteLockByte() - engine.TransWriteLockRange(), lsWriteLocked);
}

void TMORVATDatabaseLockManager::TransWriteUnlockDatabase() {
  const TMORVATEngineManager& engine = GetEngineManager();
  UnlockDatabaseRange(engine.TransWriteLockRange(),
                      engine.TransWriteLockByte() - engine.TransWriteLockRange(), lsWriteLocked);
}

// ---- Wait primitives

bool TMORVATDatabaseLockManager::LockSlot(std::uint16_t& Slot, std::uint16_t Timeout,
                                          std::int64_t Base) {
  Slot = PickSlot();
  if (FReadOnly) return true;
  bool first = true;
  return WaitForLock(Timeout, [&] {
    // Another slot for every try after the first.
    if (!first) Slot = PickSlot();
    first = false;
    return FLockFile.LockRegion(Base + Slot - 1, 1, /*LockIt=*/true);
  });
}

bool TMORVATDatabaseLockManager::UnlockSlot(std::uint16_t Slot, std::int64_t Base) {
  if (FReadOnly) return true;
  return FLockFile.LockRegion(Base + Slot - 1, 1, /*LockIt=*/false);
}

bool TMORVATDatabaseLockManager::LockRange(std::uint16_t Timeout, std::int64_t Length,
                                           std::int64_t Offset) {
  if (FReadOnly) return true;
  return WaitForLock(Timeout,
                     [&] { return FLockFile.LockRegion(Offset, Length, /*LockIt=*/true); });
}

bool TMORVATDatabaseLockManager::UnlockRange(std::int64_t Length, std::int64_t Offset) {
  if (FReadOnly) return true;
  return FLockFile.LockRegion(Offset, Length, /*LockIt=*/false);
}

}  // namespace morvat
