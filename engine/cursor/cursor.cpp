#include "engine/cursor/cursor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/engine_error.h"
#include "engine/base/name_helpers.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/cursor/text_index.h"
#include "engine/expr/expr_token.h"
#include "engine/storage/blob_header.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_page.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_file_header.h"

namespace morvat {

namespace {

// Field origins are texts of at most 100 characters.
std::string CutToFieldText(std::string Text) {
  if (Text.size() > MaxFieldTextLength) Text.resize(MaxFieldTextLength);
  return Text;
}

// The table name a cursor keeps: the file-name part of the value without
// the data extension, at most 60 characters.
std::string CursorTableName(std::string_view Value) {
  std::string name = ExtractFileNameNoExt(Value, GetEngineManager().DataExtension());
  if (name.size() > MaxTableNameLength) name.resize(MaxTableNameLength);
  return name;
}

// The cursor's record buffers follow the layout's record size when a
// mapping places expression fields after the stored record; what they hold
// stays.
void SizeRecordBuffers(std::size_t Size, std::vector<std::uint8_t>& Current,
                       std::vector<std::uint8_t>& Last, std::vector<std::uint8_t>& Scratch) {
  for (std::vector<std::uint8_t>* buffer : {&Current, &Last, &Scratch})
    if (!buffer->empty()) buffer->resize(Size, 0);
}

// The last value a cursor's layout counter took, for all cursors: a cursor
// made where another was never shows a value the other had.
std::atomic<std::uint64_t> GLastLayoutCounter{0};

// Record-lock trigger kinds.
constexpr std::uint8_t RecordLockTriggerLock = 0;
constexpr std::uint8_t RecordLockTriggerUnlock = 1;

// The record-lock trigger of the cursor's lock or unlock; no handler:
// nothing to call, as the engine itself sees it, without the call (an edit
// locks and unlocks its record).
void FireRecordLockTrigger(std::uint8_t TriggerType, TMORVATSessionManager& Session,
                           TMORVATDatabaseManager& Database, TMORVATCursor* Cursor,
                           std::int32_t Record) {
  TMORVATEngineManager& engine = GetEngineManager();
  if (engine.OnRecordLockTrigger.MayBeSet())
    engine.RecordLockTrigger(TriggerType, &Session, &Database, Cursor, Record);
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

TMORVATCursor::TMORVATCursor(TMORVATDatabaseManager& Owner)
    : FDatabaseManager(Owner), FFilterSet(std::make_unique<TMORVATCursorFilters>(*this)) {
  // An upgrade ends with a repair of the new files: the indexes built from
  // the records, the records counted and the BLOB blocks of formats without
  // record signatures taken over by the records that own them.
  UpgradeRepair = [](TMORVATCursor& Work, bool SendProgress, bool SendLog) {
    Work.RepairTable(/*VerifyOnly=*/false, /*FixBlobSignatures=*/true, SendProgress, SendLog,
                     /*ForceIndexRebuild=*/true);
  };
  NoteLayoutChange();
  if (FDatabaseManager.IsRemote()) {
    TMORVATRemoteSession* session = FDatabaseManager.SessionManager().RemoteSession();
    if (session == nullptr) GetEngineManager().RaiseError(ErrConnectFailed);
    FRemote = std::make_unique<TMORVATRemoteCursor>(*session);
    FRemote->SetRecordHolder(&FCurrentRecord);
    BridgeRemoteEvents();
  }
  FDatabaseManager.AddCursor(this);
}

void TMORVATCursor::NoteLayoutChange() noexcept {
  FLayoutCounter = GLastLayoutCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TMORVATCursor::SetAlteringStructure(bool Value) {
  if (Value == FLayout.AlteringStructure()) return;
  FLayout.SetAlteringStructure(Value);
  NoteLayoutChange();
}

TMORVATCursor::~TMORVATCursor() {
  try {
    FDatabaseManager.RemoveCursor(this);
  } catch (const std::exception&) {
    // The host's handler of the removal failed; the cursor goes all the same.
  }
  try {
    Reset();
  } catch (const std::exception&) {
    // The engine recorded the error as its last one.
  }
  // The server cursor goes with this one; a server out of reach keeps it
  // until the session ends there.
  if (FRemote != nullptr && FRemote->RemoteID() != 0) FRemote->Free();
  if (FIsOpen) {
    // The table manager could not write the table: it keeps the user this
    // cursor counted until its database goes, which closes it without
    // writing.
    FTableManager = nullptr;
    ClearOpenState();
  }
}

void TMORVATCursor::Reset() {
  CloseCursor(/*FreeIfTemporary=*/true);
}

void TMORVATCursor::RaiseCursorError(TMORVATErrorCode ErrorCode, std::string_view FieldName) const {
  GetEngineManager().RaiseError(ErrorCode, {.DatabaseName = ProperDatabaseName(),
                                            .TableName = ProperTableName(),
                                            .FieldName = std::string(FieldName)});
}

void TMORVATCursor::CheckError(TMORVATErrorCode ErrorCode, std::string_view ErrorMessage) const {
  if (ErrorCode == 0) return;
  GetEngineManager().RaiseError(ErrorCode, {.DatabaseName = ProperDatabaseName(),
                                            .TableName = ProperTableName(),
                                            .Message = std::string(ErrorMessage)});
}

// ---------------------------------------------------------------------------
// Names

void TMORVATCursor::SetTableName(std::string_view Value) {
  if (FIsOpen) RaiseCursorError(ErrTableInUse);
  FTableName = CursorTableName(Value);
}

void TMORVATCursor::SetErrorTableName(std::string_view Value) {
  FErrorTableName = CursorTableName(Value);
}

std::string TMORVATCursor::ProperTableName() const {
  return FErrorTableName.empty() ? FTableName : FErrorTableName;
}

std::string TMORVATCursor::ProperDatabaseName() const {
  return FDatabaseManager.ProperDatabaseName();
}

// ---------------------------------------------------------------------------
// Opening and closing

void TMORVATCursor::OpenCursor() {
  if (FIsOpen) return;
  FIndexPos = NoIndexSelected;
  if (FRemote != nullptr) return RemoteOpenCursor();
  FTableManager =
      FDatabaseManager.OpenTable(FTableName, FErrorTableName,
                                 {.IsExclusive = FExclusive,
                                  .IsTemporary = FTemporary,
                                  .IsResultSet = ResultSet(),
                                  .IsSourceTable = FSourceTable,
                                  .IsSystemOpen = FSystemOpen,
                                  .DoHeaderChecks = !(FRepairing || AlteringStructure()),
                                  .IsRepairing = FRepairing});
  FIsOpen = true;
  try {
    InitializeOpenCursor();
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
}

void TMORVATCursor::CloseAfterFailure() noexcept {
  try {
    CloseCursor(/*FreeIfTemporary=*/true);
  } catch (const std::exception&) {
    // The failure that led here tells what went wrong.
  }
  if (FIsOpen) {
    FTableManager = nullptr;
    ClearOpenState();
  }
}

void TMORVATCursor::InitializeOpenCursor() {
  TMORVATTableManager& table = Table();
  if (table.ReadOnly()) FReadOnly = true;
  FMarkedReadOnly = table.MarkedReadOnly();
  if (FMarkedReadOnly) FReadOnly = true;

  const TMORVATDataFile& data = table.DataFile();
  FLayout.Open(data.FieldDefinitions(), data.RecordLength(), data.LocaleID());
  SynchLastUpdateStamps();
  if (!ResultSet()) {
    SetFieldOrigins(FLayout.FieldDefinitions());
  } else if (!FSourceTable) {
    for (TMORVATFieldDefinition& field : FLayout.FieldDefinitions())
      field.OriginFieldNum = field.FieldNum;
  }
  NoteLayoutChange();

  const auto size = static_cast<std::size_t>(FLayout.RecordSize());
  FCurrentRecord.assign(size, 0);
  FLastRecord.assign(size, 0);
  FScratchRecord.assign(size, 0);
  FKeyBuffer.assign(MaxKeyBufferSize, 0);
  // No range, no filters, no crack yet. A table whose index file was made
  // anew at the open had its primary index rebuilt from the records by the
  // index rebuilder, which also counted them.
  FTree = std::make_unique<TMORVATIndexTree>(table.IndexFile(), FKeys, this);
  // A page read that found another user's change has dropped the stale
  // blocks; the range's bounds follow before the search starts over (the
  // stamps, and with them the current record, at the next operation).
  FTree->SetOnRestart([this] { RefreshRangeAndFilters(); });
  FTree->ClearRange(TotalRecordCount());
  FTree->SetBOF(false);
  FTree->SetEOF(false);
  // The cursor gives the index its memos: those of the BLOBs a post
  // writes, and stored ones.
  FTextIndex = std::make_unique<TMORVATTextIndex>(table, FLayout, this, MemoSource());

  if (FRepairing) return;
  SwitchIndex(FSourceTable ? PhysicalOrderIndexPos : PrimaryIndexPos);
  RefreshRangeAndFilters();
  SetToBegin();
}

void TMORVATCursor::SetFieldOrigins(std::span<TMORVATFieldDefinition> Fields) const {
  const std::string database =
      SessionManager().IsServer() ? FDatabaseManager.Name() : FDatabaseManager.Directory();
  for (TMORVATFieldDefinition& field : Fields) {
    field.FieldOrigin = CutToFieldText(FTableName + "." + field.FieldName.Str());
    field.OriginFieldNum = field.FieldNum;
    field.FieldDatabaseOrigin = CutToFieldText(database);
  }
}

void TMORVATCursor::CloseCursor(bool FreeIfTemporary) {
  if (!FIsOpen) return;
  if (FRemote != nullptr) return RemoteCloseCursor();
  if (FTableManager != nullptr) {
    // Changed word rules are written while the table is there; when that
    // fails the cursor stays open, so that closing can be tried again.
    WriteChangedTextIndexParams();
    // The tree's copy of a page belongs to the table's index file, which
    // goes with the table; so do the full-text index's.
    FTree.reset();
    FTextIndex.reset();
    // Given back before anything else is cleared: when the table manager
    // fails to write an exclusive table, the cursor stays open (without a
    // position) and closing can be tried again.
    try {
      FDatabaseManager.CloseTable(FTableManager, {.FreeIfTemporary = FreeIfTemporary,
                                                  .IsResultSet = ResultSet(),
                                                  .IsSourceTable = FSourceTable,
                                                  .IsSystemOpen = FSystemOpen});
    } catch (...) {
      FTree = std::make_unique<TMORVATIndexTree>(Table().IndexFile(), FKeys, this);
      FTree->SetOnRestart([this] { RefreshRangeAndFilters(); });
      FTextIndex = std::make_unique<TMORVATTextIndex>(Table(), FLayout, this, MemoSource());
      throw;
    }
    FTableManager = nullptr;
  }
  ClearOpenState();
}

void TMORVATCursor::ClearOpenState() noexcept {
  FreeCachedUpdatesCursor();
  FFilterSet->FreeFilters();
  FTextIndex.reset();
  FBlobs.FreeAllBlobs(/*ForceFree=*/true);
  FCurrentRecord.clear();
  FLastRecord.clear();
  FScratchRecord.clear();
  FTree.reset();
  FKeyBuffer.clear();
  FCurRecordNumber = 0;
  FFiltersInEffect = false;
  FFilterBitmap.SetBitCount(0);
  FFilterRecordCount = 0;
  FKeys.ClearKeyDefinition();
  FIndexPos = NoIndexSelected;
  FLayout.Close();
  NoteLayoutChange();
  FLastDataUpdateStamp = 0;
  FLastIndexUpdateStamp = 0;
  FLastBlobUpdateStamp = 0;
  OnSteppedProgress = nullptr;
  OnLog = nullptr;
  OnProgress = nullptr;
  OnDataLost = nullptr;
  FIsOpen = false;
}

// ---------------------------------------------------------------------------
// A result set's own fields

void TMORVATCursor::SetFieldMapping(std::span<const TMORVATFieldDefinition> NewFieldDefinitions) {
  SetFieldMapping(
      std::vector<TMORVATFieldDefinition>(NewFieldDefinitions.begin(), NewFieldDefinitions.end()));
}

void TMORVATCursor::SetFieldMapping(std::vector<TMORVATFieldDefinition>&& NewFieldDefinitions) {
  std::vector<TMORVATFieldDefinition> fields = std::move(NewFieldDefinitions);
  const TMORVATStructureVerifier verifier(ProperTableName(), ProperDatabaseName());
  const std::int32_t recordSize = verifier.VerifyFieldMapping(fields, PhysicalRecordSize());
  FLayout.SetFieldMapping(std::move(fields), recordSize);
  NoteLayoutChange();
  SizeRecordBuffers(static_cast<std::size_t>(recordSize), FCurrentRecord.Bytes(), FLastRecord,
                    FScratchRecord);
}

void TMORVATCursor::SetDefaultFieldMapping() {
  std::vector<TMORVATFieldDefinition> fields(FLayout.FieldDefinitions().begin(),
                                             FLayout.FieldDefinitions().end());
  const TMORVATStructureVerifier verifier(ProperTableName(), ProperDatabaseName());
  const std::int32_t recordSize = verifier.MapExpressionFields(fields, PhysicalRecordSize());
  SetFieldOrigins(fields);
  FLayout.SetFieldMapping(fields, recordSize);
  NoteLayoutChange();
  SizeRecordBuffers(static_cast<std::size_t>(recordSize), FCurrentRecord.Bytes(), FLastRecord,
                    FScratchRecord);
}

// ---------------------------------------------------------------------------
// Table properties

namespace {

// A member of the data header of a closed cursor's table.
template <class TMember>
TMember FromHeader(const TMORVATCursor& Cursor, TMember TMORVATDataHeader::*Member) {
  TMORVATDataHeader header;
  std::string password;
  Cursor.GetDataHeader(header, password);
  return header.*Member;
}

}  // namespace

std::int32_t TMORVATCursor::LastAutoIncID() const {
  if (FRemote != nullptr) return FRemote->State().LastAutoIncID;
  if (FIsOpen) return DataFile().GetLastAutoIncID();
  return FromHeader(*this, &TMORVATDataHeader::LastAutoIncID);
}

void TMORVATCursor::SetLastAutoIncID(std::int32_t Value) {
  if (FIsOpen) DataFile().SetLastAutoIncID(Value);
}

std::int32_t TMORVATCursor::BlobBlockSize() const {
  if (FIsOpen) return DataFile().BlobBlockSize();
  return FromHeader(*this, &TMORVATDataHeader::BlobBlockSize);
}

std::int32_t TMORVATCursor::BlobBlockBufferSize() const {
  return BlobBlockSize() - static_cast<std::int32_t>(BlockHeaderSize);
}

std::int32_t TMORVATCursor::IndexPageSize() const {
  if (FIsOpen) return DataFile().IndexPageSize();
  return FromHeader(*this, &TMORVATDataHeader::IndexPageSize);
}

std::int32_t TMORVATCursor::IndexPageBufferSize() const {
  return IndexPageSize() - static_cast<std::int32_t>(PageHeaderSize);
}

std::int32_t TMORVATCursor::LocaleID() const {
  if (FIsOpen) return FLayout.LocaleID();
  return FromHeader(*this, &TMORVATDataHeader::LocaleID);
}

std::uint16_t TMORVATCursor::UserMajorVersion() const {
  if (FIsOpen) return DataFile().UserMajorVersion();
  return FromHeader(*this, &TMORVATDataHeader::UserMajorVersion);
}

std::uint16_t TMORVATCursor::UserMinorVersion() const {
  if (FIsOpen) return DataFile().UserMinorVersion();
  return FromHeader(*this, &TMORVATDataHeader::UserMinorVersion);
}

std::string TMORVATCursor::VersionNum() const {
  const std::uint8_t version =
      FIsOpen ? DataFile().VersionNum() : FromHeader(*this, &TMORVATDataHeader::VersionNum);
  return TMORVATEngineManager::VersionToStr(version);
}

std::string TMORVATCursor::Description() const {
  if (FIsOpen) return DataFile().Description();
  return FromHeader(*this, &TMORVATDataHeader::Description).Str();
}

double TMORVATCursor::LastUpdated() const {
  if (FRemote != nullptr) return FRemote->State().LastUpdated;
  if (FIsOpen) return DataFile().LastUpdated();
  return FromHeader(*this, &TMORVATDataHeader::LastUpdated) + rtl::DateDelta;
}

bool TMORVATCursor::Encrypted() const {
  if (FRemote != nullptr) return FRemoteTable != nullptr && FRemoteTable->DataHeader.Encrypted;
  if (FIsOpen) return DataFile().Encrypted();
  return FromHeader(*this, &TMORVATDataHeader::Encrypted);
}

std::int32_t TMORVATCursor::PhysicalPagesUsed() const {
  return FIsOpen ? Table().IndexFile().IOBlocksUsed() : 0;
}

std::int32_t TMORVATCursor::PhysicalBlocksUsed() const {
  return FIsOpen && Table().HasBlobFields() ? Table().BlobFile().IOBlocksUsed() : 0;
}

std::int32_t TMORVATCursor::LastRecordID() const {
  return FIsOpen ? DataFile().GetLastRecordID() : 0;
}

void TMORVATCursor::SetLastRecordID(std::int32_t Value) {
  if (FIsOpen) DataFile().SetLastRecordID(Value);
}

std::int32_t TMORVATCursor::NextRecordID() {
  return FIsOpen ? DataFile().NextRecordID() : 0;
}

std::int32_t TMORVATCursor::LastBlobSignature() const {
  return FIsOpen ? DataFile().GetLastBlobSignature() : 0;
}

void TMORVATCursor::SetLastBlobSignature(std::int32_t Value) {
  if (FIsOpen) DataFile().SetLastBlobSignature(Value);
}

std::int32_t TMORVATCursor::NextBlobSignature() {
  return FIsOpen ? DataFile().NextBlobSignature() : 0;
}

std::int32_t TMORVATCursor::NextFreeRecordNumber() const {
  return FIsOpen ? DataFile().GetNextFreeRecord() : 0;
}

void TMORVATCursor::SetNextFreeRecordNumber(std::int32_t Value) {
  if (FIsOpen) DataFile().SetNextFreeRecord(Value);
}

void TMORVATCursor::SetTotalRecordCount(std::int32_t Value) {
  if (FIsOpen) DataFile().SetRecordCount(Value);
}

std::int32_t TMORVATCursor::PhysicalRecordSize() const {
  if (FRemote != nullptr)
    return FRemoteTable != nullptr ? FRemoteTable->DataHeader.RecordLength : 0;
  return FIsOpen ? DataFile().RecordLength() : 0;
}

std::uint16_t TMORVATCursor::PhysicalFieldCount() const {
  if (FRemote != nullptr) return FRemoteTable != nullptr ? FRemoteTable->DataHeader.FieldCount : 0;
  return FIsOpen ? DataFile().FieldCount() : 0;
}

std::uint16_t TMORVATCursor::BlobFieldCount() const {
  return FIsOpen ? DataFile().BlobFieldCount() : 0;
}

void TMORVATCursor::SetSessionLastAutoInc(std::int32_t Value) {
  SessionManager().SetSessionLastAutoInc(Value);
}

bool TMORVATCursor::TextSearch(std::uint16_t FieldNum, std::string_view FieldName,
                               std::string_view SearchWords, std::string_view Value) {
  if (FTextIndex == nullptr) return false;
  bool found = false;
  RunOperation([&] { found = FTextIndex->TextSearch(FieldNum, FieldName, SearchWords, Value); },
               /*WithChangeDetection=*/false);
  return found;
}

std::int32_t TMORVATCursor::TextOccurs(std::uint16_t FieldNum, std::string_view FieldName,
                                       std::string_view SearchWords, std::string_view Value) {
  if (FTextIndex == nullptr) return 0;
  std::int32_t count = 0;
  RunOperation([&] { count = FTextIndex->TextOccurs(FieldNum, FieldName, SearchWords, Value); },
               /*WithChangeDetection=*/false);
  return count;
}

void TMORVATCursor::GetBlobValue(const TMORVATFieldDefinition& Field, const std::uint8_t* Record,
                                 TMORVATExprToken& Token) {
  FBlobs.GetBlobValue(Field, Record, Token);
}

// ---------------------------------------------------------------------------
// Change detection

void TMORVATCursor::SynchLastUpdateStamps() {
  const TMORVATTableManager& table = Table();
  FLastDataUpdateStamp = table.LastDataUpdateStamp();
  FLastIndexUpdateStamp = table.LastIndexUpdateStamp();
  FLastBlobUpdateStamp = table.LastBlobUpdateStamp();
}

bool TMORVATCursor::PerformChangeDetection() const {
  if (SkipsLocks()) return false;
  const TMORVATTableManager& table = Table();
  return FLastDataUpdateStamp != table.LastDataUpdateStamp() ||
         FLastIndexUpdateStamp != table.LastIndexUpdateStamp() ||
         FLastBlobUpdateStamp != table.LastBlobUpdateStamp();
}

void TMORVATCursor::DetectChanges() {
  // The server cursor detects the changes of a remote cursor's table.
  if (FRemote != nullptr) return;
  if (SessionManager().StrictChangeDetection()) {
    ReadLockTable();
  } else {
    RefreshIfChanged();
  }
}

void TMORVATCursor::RefreshIfChanged() {
  if (!FNoCursorChangeDetection && PerformChangeDetection()) RefreshAfterChange();
}

void TMORVATCursor::Refresh() {
  if (FRemote != nullptr) return FRemote->Refresh();
  RunThenRelease([this] { ReadUnlockTable(); }, [this] { ReadLockTable(); });
}

void TMORVATCursor::ForceRefresh() {
  RefreshAfterChange();
}

void TMORVATCursor::RefreshAfterChange() {
  SynchLastUpdateStamps();
  // Another cursor may have changed the full-text rules.
  if (FTextIndex != nullptr) FTextIndex->ForgetTextIndexParams();
  RefreshRangeAndFilters();
  RepositionCurrentRecord();
}

void TMORVATCursor::CatchUpWithChange() {
  if (PerformChangeDetection()) RefreshAfterChange();
}

// ---------------------------------------------------------------------------
// Table read and write locks

void TMORVATCursor::ReadLockTable() {
  if (SkipsLocks()) return;
  // The table manager's change detection drops its stale blocks; the
  // cursor's own state follows. A callback filter's answers may change at
  // any time: its records are gathered again.
  if (Table().ReadLockTable() || PerformChangeDetection() || FFilterSet->HasActiveCallbackFilter())
    RefreshAfterChange();
}

void TMORVATCursor::ReadUnlockTable() {
  if (SkipsLocks() || FTableManager == nullptr) return;
  // Every operation ends here, most of them without having taken the read
  // lock (their records were cached): nothing to call then.
  const TMORVATTableLockManager* locks = FTableManager->TableLocks();
  if (locks == nullptr || (locks->LockStates() & lsReadLocked) == 0) return;
  FTableManager->ReadUnlockTable();
}

void TMORVATCursor::WriteLockTable() {
  if (SkipsLocks()) return;
  // The write lock covers every read slot of the table, this table
  // manager's own too: a read lock still held by the operation would make
  // the write lock wait for itself until it times out. The write lock's own
  // change detection covers the moment between the two.
  Table().ReadUnlockTable();
  if (Table().WriteLockTable() || PerformChangeDetection()) RefreshAfterChange();
}

void TMORVATCursor::WriteUnlockTable() {
  if (SkipsLocks() || FTableManager == nullptr) return;
  FTableManager->WriteUnlockTable();
}

// ---------------------------------------------------------------------------
// Record, table and semaphore locks

void TMORVATCursor::LockRecord(std::int32_t RecordToLock) {
  if (FRemote != nullptr) {
    // The server locks a record with the read that begins its edit.
    std::vector<std::uint8_t> record(FCurrentRecord.size());
    FRemote->SetToBookmark(FRemote->Bookmark(), /*NearSet=*/false, false);
    CheckError(RemoteGetCurrentRecord(record.data(), /*LockIt=*/true));
    static_cast<void>(RecordToLock);
    return;
  }
  if (SkipsLocks()) return;
  RunOperation([&] {
    const std::int32_t record = RecordToLock != 0 ? RecordToLock : CurrentRecordNo();
    const bool changed = Table().LockRecord(record);
    if (!FSuppressTriggers) {
      try {
        FireRecordLockTrigger(RecordLockTriggerLock, SessionManager(), FDatabaseManager, this,
                              record);
      } catch (...) {
        // A lock whose trigger fails is given back: the caller, who gets the
        // error, cannot know that it holds it.
        try {
          Table().UnlockRecord(record);
        } catch (const std::exception&) {
          // The trigger's error tells what went wrong.
        }
        throw;
      }
    }
    if (changed || PerformChangeDetection()) RefreshAfterChange();
  });
}

void TMORVATCursor::UnlockRecord(std::int32_t RecordToUnlock) {
  if (FRemote != nullptr) {
    FRemote->UnlockRecord(RecordToUnlock);
    RemoteForgetRecordLock(RecordToUnlock);
    return;
  }
  if (SkipsLocks()) return;
  Table().UnlockRecord(RecordToUnlock);
  if (!FSuppressTriggers)
    FireRecordLockTrigger(RecordLockTriggerUnlock, SessionManager(), FDatabaseManager, this,
                          RecordToUnlock);
}

bool TMORVATCursor::LockRecordRun(std::int32_t First, std::int32_t Last) {
  return !SkipsLocks() && Table().LockRecordRun(First, Last);
}

void TMORVATCursor::TrimRecordLockRuns() {
  if (!SkipsLocks()) Table().TrimLockRuns();
}

bool TMORVATCursor::LockTableForTransaction() {
  return !SkipsLocks() && Table().LockTableForTransaction();
}

bool TMORVATCursor::HoldsRecordLock(std::int32_t Record) const {
  if (FRemote != nullptr)
    return SkipsLocks() || FRemoteTableLock ||
           std::find(FRemoteRecordLocks.begin(), FRemoteRecordLocks.end(), Record) !=
               FRemoteRecordLocks.end();
  return SkipsLocks() || Table().HoldsRecordLock(Record);
}

bool TMORVATCursor::RecordIsLocked() const {
  if (FRemote != nullptr)
    return std::find(FRemoteRecordLocks.begin(), FRemoteRecordLocks.end(),
                     FRemote->State().PhysicalRecordNumber) != FRemoteRecordLocks.end();
  return Table().RecordIsLocked(CurrentRecordNo());
}

std::int32_t TMORVATCursor::CurrentRecordNo() const {
  // A deleted slot's header holds the free chain's link where a record holds
  // its number: the slot the cursor stands on is the current one.
  if (GetRecordStatus(FCurrentRecord.data()) == RecordStatusDeleted) return FCurRecordNumber;
  return GetRecordNo(FCurrentRecord.data());
}

bool TMORVATCursor::TableIsLocked() const {
  if (FRemote != nullptr) return FRemoteTableLock;
  return Table().TableIsLocked();
}

void TMORVATCursor::LockTable() {
  if (SkipsLocks()) return;
  if (FRemote != nullptr) {
    FRemote->LockTable();
    FRemoteTableLock = true;
    return;
  }
  RunOperation([&] {
    if (Table().LockTable() || PerformChangeDetection()) RefreshAfterChange();
  });
}

void TMORVATCursor::UnlockTable() {
  if (SkipsLocks()) return;
  if (FRemote != nullptr) {
    FRemote->UnlockTable();
    FRemoteTableLock = false;
    return;
  }
  Table().UnlockTable();
}

bool TMORVATCursor::LockSemaphore(std::int32_t SemaphoreToLock) {
  if (FRemote != nullptr) return FRemote->LockSemaphore(SemaphoreToLock);
  return Table().LockSemaphore(SemaphoreToLock);
}

bool TMORVATCursor::UnlockSemaphore(std::int32_t SemaphoreToUnlock) {
  if (FRemote != nullptr) return FRemote->UnlockSemaphore(SemaphoreToUnlock);
  return Table().UnlockSemaphore(SemaphoreToUnlock);
}

// ---------------------------------------------------------------------------
// Buffers and sizes

void TMORVATCursor::FlushBuffers(const TMORVATCursorFlushOptions& Options) {
  if (FRemote != nullptr)
    return FRemote->FlushBuffers(Options.ForceFlush, Options.AdjustBuffers, Options.ForceDataHeader,
                                 Options.ForceIndexHeader, Options.ForceBlobHeader);
  TMORVATTableManager& table = Table();
  if (table.InTransaction() && !table.ReadOnly()) {
    // Nothing reaches the files before the commit: the stamps go up (every
    // post of a transaction comes here).
    table.UpdateHeaderStamps(Options.ForceDataHeader, Options.ForceIndexHeader,
                             Options.ForceBlobHeader);
  } else if (Options.ForceFlush || !FExclusive) {
    table.FlushBuffers({.AdjustBuffers = Options.AdjustBuffers,
                        .ForceDataHeader = Options.ForceDataHeader,
                        .ForceIndexHeader = Options.ForceIndexHeader,
                        .ForceBlobHeader = Options.ForceBlobHeader});
  } else {
    // Nobody else sees an exclusive table: its changes stay cached.
    table.UpdateHeaderStamps(Options.ForceDataHeader, Options.ForceIndexHeader,
                             Options.ForceBlobHeader);
  }
  SynchLastUpdateStamps();
}

void TMORVATCursor::FreeBuffers(const TMORVATFreeBuffersOptions& Options) {
  Table().FreeBuffers(Options);
}

void TMORVATCursor::FlushOSBuffers() {
  if (FRemote != nullptr) return FRemote->FlushOSBuffers();
  Table().FlushOSBuffers();
}

std::int64_t TMORVATCursor::TableSize() const {
  if (FRemote != nullptr) return FIsOpen ? FRemote->TableSize() : 0;
  return DataFileSize() + IndexFileSize() + BlobFileSize();
}

std::int64_t TMORVATCursor::DataFileSize() const {
  return FIsOpen ? Table().DataFileSize() : 0;
}

std::int64_t TMORVATCursor::IndexFileSize() const {
  return FIsOpen ? Table().IndexFileSize() : 0;
}

std::int64_t TMORVATCursor::BlobFileSize() const {
  return FIsOpen ? Table().BlobFileSize() : 0;
}

// ---------------------------------------------------------------------------
// Field and index definitions

const TMORVATFieldDefinition& TMORVATCursor::GetFieldDefinition(std::int32_t FieldNum) const {
  return FLayout.GetFieldDefinition(FieldNum);
}

const TMORVATFieldDefinition& TMORVATCursor::GetPhysicalFieldDefinition(
    std::int32_t FieldNum) const {
  return FLayout.GetPhysicalFieldDefinition(FieldNum);
}

const TMORVATFieldDefinition& TMORVATCursor::GetFieldDefinitionByPos(std::int32_t FieldPos) const {
  const TMORVATFieldDefinition* field = FLayout.FindFieldDefinitionByPos(FieldPos);
  if (field == nullptr) RaiseCursorError(ErrInvalidFieldName, std::to_string(FieldPos));
  return *field;
}

std::int32_t TMORVATCursor::FieldPosOf(const TMORVATFieldDefinition& Field) const {
  for (std::int32_t pos = 1; pos <= FieldCount(); ++pos)
    if (&GetFieldDefinitionByPos(pos) == &Field) return pos;
  return 0;
}

const TMORVATFieldDefinition* TMORVATCursor::RemotePhysicalField(
    const std::function<bool(const TMORVATFieldDefinition&, std::int32_t)>& Matches) const {
  if (FRemoteTable == nullptr) return nullptr;
  std::int32_t pos = 0;
  for (const TMORVATFieldDefinition& field : FRemoteTable->Fields)
    if (Matches(field, ++pos)) return &field;
  return nullptr;
}

const TMORVATFieldDefinition& TMORVATCursor::GetPhysicalFieldDefinitionByPos(
    std::int32_t FieldPos) const {
  const TMORVATFieldDefinition* field =
      FRemote != nullptr ? RemotePhysicalField([&](const TMORVATFieldDefinition&, std::int32_t Pos) {
        return Pos == FieldPos;
      })
      : FIsOpen ? DataFile().GetFieldDefinitionByPos(FieldPos)
                : nullptr;
  if (field == nullptr) RaiseCursorError(ErrInvalidFieldName, std::to_string(FieldPos));
  return *field;
}

const TMORVATFieldDefinition& TMORVATCursor::GetFieldDefinitionByNumber(
    std::int32_t FieldNum) const {
  const TMORVATFieldDefinition* field = FLayout.FindFieldDefinitionByNumber(FieldNum);
  if (field == nullptr) RaiseCursorError(ErrInvalidFieldName, std::to_string(FieldNum));
  return *field;
}

const TMORVATFieldDefinition& TMORVATCursor::GetPhysicalFieldDefinitionByNumber(
    std::int32_t FieldNum) const {
  const TMORVATFieldDefinition* field =
      FRemote != nullptr ? RemotePhysicalField([&](const TMORVATFieldDefinition& F, std::int32_t) {
        return F.FieldNum == FieldNum;
      })
      : FIsOpen ? DataFile().GetFieldDefinitionByNumber(FieldNum)
                : nullptr;
  if (field == nullptr) RaiseCursorError(ErrInvalidFieldName, std::to_string(FieldNum));
  return *field;
}

const TMORVATFieldDefinition& TMORVATCursor::GetFieldDefinitionByName(
    std::string_view FieldName) const {
  const TMORVATFieldDefinition* field = FLayout.FindFieldDefinitionByName(FieldName);
  if (field == nullptr) RaiseCursorError(ErrInvalidFieldName, FieldName);
  return *field;
}

const TMORVATFieldDefinition& TMORVATCursor::GetPhysicalFieldDefinitionByName(
    std::string_view FieldName) const {
  const TMORVATFieldDefinition* field =
      FRemote != nullptr ? RemotePhysicalField([&](const TMORVATFieldDefinition& F, std::int32_t) {
        return AnsiSameText(F.FieldName.View(), FieldName);
      })
      : FIsOpen ? DataFile().GetFieldDefinitionByName(FieldName)
                : nullptr;
  if (field == nullptr) RaiseCursorError(ErrInvalidFieldName, FieldName);
  return *field;
}

bool TMORVATCursor::FieldExists(std::string_view FieldName) const {
  return FLayout.FindFieldDefinitionByName(FieldName) != nullptr;
}

const TMORVATFieldDefinition* TMORVATCursor::GetPhysicalFieldDefinitionForFieldName(
    std::string_view FieldName) const {
  const TMORVATFieldDefinition& field = GetFieldDefinitionByName(FieldName);
  if (field.OriginFieldNum == 0) return nullptr;
  return &GetPhysicalFieldDefinitionByNumber(field.OriginFieldNum);
}

std::uint16_t TMORVATCursor::GetPhysicalFieldNumber(std::string_view FieldName) const {
  if (FRemote != nullptr) {
    const TMORVATFieldDefinition* field =
        RemotePhysicalField([&](const TMORVATFieldDefinition& F, std::int32_t) {
          return AnsiSameText(F.FieldName.View(), FieldName);
        });
    return field != nullptr ? static_cast<std::uint16_t>(field->FieldNum) : 0;
  }
  return FIsOpen ? DataFile().GetFieldNumber(FieldName) : 0;
}

void TMORVATCursor::UpdateFieldDefinitionByPos(std::int32_t FieldPos,
                                               const TMORVATFieldDefinition& Definition) {
  FLayout.UpdateFieldDefinitionByPos(FieldPos, Definition);
  NoteLayoutChange();
}

void TMORVATCursor::UpdatePhysicalFieldDefinitionByPos(std::int32_t FieldPos,
                                                       const TMORVATFieldDefinition& Definition) {
  DataFile().UpdateFieldDefinitionByPos(FieldPos, Definition);
  NoteLayoutChange();
  // The layout's lists of defaults, checks and auto-increment fields follow
  // the table's definitions.
  const TMORVATDataFile& data = DataFile();
  std::vector<TMORVATFieldDefinition> logical(FLayout.FieldDefinitions().begin(),
                                              FLayout.FieldDefinitions().end());
  const std::int32_t recordSize = FLayout.RecordSize();
  FLayout.Open(data.FieldDefinitions(), data.RecordLength(), data.LocaleID());
  FLayout.SetFieldMapping(logical, recordSize);
}

const TMORVATIndexDefinition& TMORVATCursor::GetIndexDefinition(std::int32_t IndexPos) const {
  if (FRemote != nullptr) {
    if (FRemoteTable == nullptr || IndexPos < 0 ||
        IndexPos >= static_cast<std::int32_t>(IndexDefinitionSlots))
      GetEngineManager().RaiseError(ErrInvalidIndexName, {.DatabaseName = ProperDatabaseName(),
                                                          .TableName = ProperTableName(),
                                                          .IndexName = std::to_string(IndexPos)});
    if (IndexPos == TextIndexPos) return FRemoteTable->TextIndex;
    if (static_cast<std::size_t>(IndexPos) < FRemoteTable->Indexes.size())
      return FRemoteTable->Indexes[static_cast<std::size_t>(IndexPos)];
    static const TMORVATIndexDefinition unused{};
    return unused;
  }
  return Table().IndexFile().GetIndexDefinition(IndexPos);
}

// ---------------------------------------------------------------------------
// Records

void TMORVATCursor::PinRecord(std::int32_t RecordNumber, bool ReadAhead, std::uint8_t Direction,
                              TMORVATBufferPin& Pin) {
  TMORVATDataFile& data = DataFile();
  // Number IOBlocksUsed + 1 would append a slot.
  if (RecordNumber < 1 || RecordNumber > data.IOBlocksUsed())
    data.RaiseBuffersCorrupt(RecordNumber);
  // The first get may be refused because the read lock it took found the
  // table changed; the lock is then held, the range's bounds follow the
  // change (as before a search starts over), and the second get reads.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Table().GetRecord(this, RecordNumber, ReadAhead, Direction, Pin)) return;
    if (FStepping) KeepStepOrigin();
    RefreshRangeAndFilters();
  }
  RaiseCursorError(ErrReadingFile);
}

void TMORVATCursor::ReadRecordIntoBuffer(std::int32_t RecordNumber, std::uint8_t* Buffer,
                                         bool ReadAhead, std::uint8_t Direction) {
  // A table in memory held alone (a query's result) gives a record that is
  // not cached where it lies in the file, as a miss would read it, without
  // making it a buffer of the cache.
  TMORVATDataFile& data = DataFile();
  if (const std::uint8_t* stored = data.UncachedBlockBytes(RecordNumber)) {
    const std::int32_t size = data.BufferSize();
    if (size >= static_cast<std::int32_t>(RecordHeaderSize)) {
      CopyStoredRecord(RecordNumber, stored, size, Buffer);
      return;
    }
  }
  TMORVATBufferPin pin;
  PinRecord(RecordNumber, ReadAhead, Direction, pin);
  CopyPinnedRecord(RecordNumber, pin.As<TMORVATRecord>(), Buffer);
}

void TMORVATCursor::CopyStoredRecord(std::int32_t RecordNumber, const std::uint8_t* Stored,
                                     std::int32_t StoredSize, std::uint8_t* Buffer) {
  // As CopyPinnedRecord copies a cached slot: a live record's copy carries
  // its slot's number.
  const auto stored = static_cast<std::size_t>(std::min(StoredSize, FLayout.RecordSize()));
  std::memcpy(Buffer, Stored, stored);
  if (GetRecordStatus(Buffer) != RecordStatusDeleted) PutRecordNo(Buffer, RecordNumber);
  const auto size = static_cast<std::size_t>(FLayout.RecordSize());
  if (stored < size) std::memset(Buffer + stored, 0, size - stored);
  if (FLayout.HasExpressionFields()) FLayout.CalculateFields(Buffer);
}

void TMORVATCursor::CopyPinnedRecord(std::int32_t RecordNumber, TMORVATRecord& Record,
                                     std::uint8_t* Buffer) {
  // The header read in place; a slot too short to hold one is damaged, as
  // the record's own reading of its header says.
  const std::uint8_t* bytes = Record.Buffer();
  if (Record.Size() < static_cast<std::int32_t>(RecordHeaderSize)) (void)Record.Status();
  const bool live = GetRecordStatus(bytes) != RecordStatusDeleted;
  // A cached-updates slot keeps the number of the slot its record came
  // from; only the copy carries the slot's own.
  // Stored only when it differs: a pass through cached records would
  // otherwise write to every one, and memory must take each back.
  if (live && !FCacheCopy && GetRecordNo(bytes) != RecordNumber)
    Record.SetOriginalNumber(RecordNumber);
  const auto stored = static_cast<std::size_t>(std::min(Record.Size(), FLayout.RecordSize()));
  std::memcpy(Buffer, Record.Buffer(), stored);
  if (live && FCacheCopy) PutRecordNo(Buffer, RecordNumber);
  // Every record of a walk comes through here: nothing is called for
  // nothing to do.
  const auto size = static_cast<std::size_t>(FLayout.RecordSize());
  if (stored < size) std::memset(Buffer + stored, 0, size - stored);
  if (FLayout.HasExpressionFields()) FLayout.CalculateFields(Buffer);
}

bool TMORVATCursor::IsRecordCached(std::int32_t RecordNumber) const {
  return DataFile().IsCached(RecordNumber);
}

bool TMORVATCursor::PeekSlot(TMORVATDataFile& Data, std::int32_t RecordNumber,
                             std::uint8_t* Buffer) {
  // A table in memory held alone gives its slots where they lie, as the
  // reads of a walk take them.
  if (const std::uint8_t* stored = Data.UncachedBlockBytes(RecordNumber);
      stored != nullptr && Data.BufferSize() >= static_cast<std::int32_t>(RecordHeaderSize)) {
    CopyStoredRecord(RecordNumber, stored, Data.BufferSize(), Buffer);
  } else {
    TMORVATBufferPin pin;
    if (!Data.GetCachedBuffer(RecordNumber, pin)) return false;
    CopyPinnedRecord(RecordNumber, pin.As<TMORVATRecord>(), Buffer);
  }
  return GetRecordStatus(Buffer) != RecordStatusDeleted;
}

bool TMORVATCursor::PeekRecord(std::int32_t RecordNumber, std::uint8_t* Buffer) {
  bool live = false;
  RunOperation(
      [&] {
        if (FIsOpen) live = PeekSlot(DataFile(), RecordNumber, Buffer);
      },
      /*WithChangeDetection=*/false);
  return live;
}

std::size_t TMORVATCursor::PeekRecordsAfter(std::int32_t After, std::int32_t Reach, std::size_t Max,
                                            std::uint8_t* Buffers, std::int32_t* Slots) {
  std::size_t read = 0;
  RunOperation(
      [&] {
        if (!FIsOpen) return;
        TMORVATDataFile& data = DataFile();
        const std::int32_t used = data.IOBlocksUsed();
        const auto size = static_cast<std::size_t>(FLayout.RecordSize());
        for (std::int32_t next = After + 1; read < Max && next <= used && next - After <= Reach;
             ++next) {
          if (FFiltersInEffect && !FFilterBitmap.BitSet(next)) continue;
          if (!PeekSlot(data, next, Buffers + read * size)) {
            if (!data.IsCached(next)) break;
            continue;
          }
          Slots[read++] = next;
        }
      },
      /*WithChangeDetection=*/false);
  return read;
}

}  // namespace morvat
