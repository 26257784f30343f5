// The cursor's record reading: the current, next and prior record with the
// reading codes, a clone of the current record, counts and record numbers,
// bookmarks, positioning on another cursor's record, and record blocks read,
// refreshed and written record by record.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "engine/base/bounded_reader.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// Outcomes of one record of a block, in the record's header.
constexpr std::uint8_t BlockRecordDone = 0;
constexpr std::uint8_t BlockRecordGone = 1;
constexpr std::uint8_t BlockRecordFailed = 2;

void MarkBlockRecord(std::uint8_t* Record, std::uint8_t Status, TMORVATErrorCode Code) {
  PutRecordStatus(Record, Status);
  PutRecordNo(Record, Code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading records

TMORVATErrorCode TMORVATCursor::PositionCode() const {
  if (IsBOF() && IsEOF()) return ErrNoCurrentRecord;
  if (IsBOF()) return ErrBeginningOfTable;
  if (IsEOF()) return ErrEndOfTable;
  return 0;
}

TMORVATErrorCode TMORVATCursor::CopyOutCurrentRecord(std::uint8_t* Buffer, TMORVATErrorCode Code) {
  if (Buffer == nullptr) return Code;
  const auto size = static_cast<std::size_t>(RecordSize());
  if (Code == 0)
    std::memcpy(Buffer, FCurrentRecord.data(), size);
  else
    std::memset(Buffer, 0, size);
  return Code;
}

TMORVATErrorCode TMORVATCursor::GetCurrentRecord(std::uint8_t* RecordBuffer, bool LockIt) {
  if (FRemote != nullptr) return RemoteGetCurrentRecord(RecordBuffer, LockIt);
  bool held = false;
  return ReadCurrentRecord(RecordBuffer, LockIt, /*LeaveHeldLock=*/false, held);
}

TMORVATErrorCode TMORVATCursor::BeginTransactionEdit(std::uint8_t* RecordBuffer, bool& LockHeld) {
  LockHeld = false;
  if (FRemote != nullptr) return RemoteGetCurrentRecord(RecordBuffer, /*LockIt=*/true);
  return ReadCurrentRecord(RecordBuffer, /*LockIt=*/true, /*LeaveHeldLock=*/true, LockHeld);
}

bool TMORVATCursor::LockAndKeepHeldRecord(std::int32_t Record) {
  if (SkipsLocks()) return true;
  // Trigger handlers could see the record locked by the edit while it runs.
  const TMORVATEngineManager& engine = GetEngineManager();
  if (!FSuppressTriggers && (engine.OnRecordLockTrigger.MayBeSet() || engine.OnTrigger.MayBeSet()))
    return false;
  // The lock would catch up with another cursor's change.
  if (PerformChangeDetection()) return false;
  return Table().LockAndKeepHeldRecord(Record);
}

TMORVATErrorCode TMORVATCursor::ReadCurrentRecord(std::uint8_t* RecordBuffer, bool LockIt,
                                                  bool LeaveHeldLock, bool& LockHeld) {
  LockHeld = false;
  TMORVATErrorCode code = 0;
  RunOperation([&] {
    // An edit begins only on a record the caller is given.
    if (LockIt && FCurRecordNumber != 0 && PositionCode() == 0) {
      FLastRecord = FCurrentRecord.Bytes();
      const auto stale_copy = [&] {
        return GetRecordStatus(FCurrentRecord.data()) == RecordStatusDeleted ||
               (RecordBuffer != nullptr &&
                GetRecordHash(RecordBuffer) != GetRecordHash(FCurrentRecord.data()));
      };
      // A copy that the operation's change detection found stale is told so
      // at once: the cursor may stand on another record by now, whose lock
      // the caller never asked for (and another user may hold).
      if (!FExclusive && stale_copy()) RaiseCursorError(ErrRecordChanged);
      const std::int32_t record = FCurRecordNumber;
      const bool pessimistic = SessionManager().LockProtocol() == lpPessimistic;
      // A change found by the lock brings the current record up to date.
      if (pessimistic) {
        if (LeaveHeldLock && LockAndKeepHeldRecord(record))
          LockHeld = true;
        else
          LockRecord(record);
      }
      const auto give_back = [&] {
        if (!pessimistic || LockHeld) return;
        try {
          UnlockRecord(record);
        } catch (const EMORVATEngineError&) {
          // The caller learns why the edit cannot begin.
        }
      };
      // The record the caller holds must be the current one as stored: the
      // same slot, not deleted, the same contents (hash). A change found by
      // the lock may have moved the cursor on to another record.
      if (!FExclusive && (FCurRecordNumber != record || stale_copy())) {
        give_back();
        RaiseCursorError(ErrRecordChanged);
      }
      // No lock stays behind a code other than 0.
      if (PositionCode() != 0) give_back();
    }
    code = CopyOutCurrentRecord(RecordBuffer, PositionCode());
    // The record handed out is the one the cursor stands on from now on.
    FPlaceSide = 0;
  });
  return code;
}

TMORVATErrorCode TMORVATCursor::CloneCurrentRecord(std::uint8_t* RecordBuffer) {
  if (FRemote != nullptr) return RemoteCloneCurrentRecord(RecordBuffer);
  TMORVATErrorCode code = 0;
  RunOperation([&] {
    RefreshCurrentRecord();
    VerifyCurrentRecord(ReadAheadNone);
    CatchUpWithChange();
    if (IsBOF() && IsEOF()) {
      code = CopyOutCurrentRecord(RecordBuffer, ErrNoCurrentRecord);
      return;
    }
    if (RecordBuffer == nullptr) return;
    FLayout.ClearRecord(RecordBuffer);
    try {
      CloneFields(RecordBuffer);
    } catch (...) {
      // The BLOB copies made so far go.
      ReleaseRecordBlobs(RecordBuffer);
      throw;
    }
  });
  return code;
}

void TMORVATCursor::CloneFields(std::uint8_t* RecordBuffer) {
  const std::span<TMORVATFieldDefinition> fields = FLayout.FieldDefinitions();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TMORVATFieldDefinition& field = fields[i];
    const std::int32_t number = LogicalFieldNumber(static_cast<std::int32_t>(i + 1));
    bool blank = true;
    FLayout.GetField(number, FCurrentRecord.data(), nullptr, blank);
    // Expression fields are computed from the others; an auto-increment
    // field stays blank, so that an insert of the copy draws a new value.
    if (blank || field.ExpressionField) continue;
    if (field.DataType == dtInteger && field.SubType == sbAutoInc) continue;
    if (field.DataType == dtBlob) {
      CopyBlobValue(field, number, FCurrentRecord.data(), RecordBuffer);
      continue;
    }
    FLayout.PutField(number, RecordBuffer, FCurrentRecord.data() + field.Offset + 1);
  }
}

// StepToNeighbour and MoveAndRead are parts of StepRecord, its only caller,
// which takes them in: a walk steps through them with every record.
[[gnu::always_inline]] inline bool TMORVATCursor::StepToNeighbour(bool Forward) {
  if (FPlaceSide != 0 || FCurRecordNumber == 0 || IsBOF() || IsEOF()) return false;
  std::uint8_t direction = Forward ? ReadAheadForward : ReadAheadBackward;
  std::int32_t record = FCurRecordNumber;
  if (IsPhysicalNavigation()) {
    // As MovePhysical steps: to the next set bit, no deleted slot between.
    if (VisibleRecordCount() <= 0 || PhysicalRecordsUsed() > TotalRecordCount() ||
        !(Forward ? FFilterBitmap.NextBitSet(record) : FFilterBitmap.PriorBitSet(record)))
      return false;
  } else {
    // As MovePosition and RefreshCurrentRecord step along the index (no
    // filter, so no filter's keys to walk).
    if (!FTree->StepOneOnCopy(Forward)) return false;
    const std::uint32_t number = FTree->CurrentRecordNumber();
    if (number == 0 ||
        number > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      RefreshCurrentRecord(direction);
      return true;
    }
    record = static_cast<std::int32_t>(number);
    direction = FTree->RecordDirection(direction, number);
  }
  FCurRecordNumber = record;
  ReadRecordIntoBuffer(record, FCurrentRecord.data(), /*ReadAhead=*/true, direction);
  return true;
}

void TMORVATCursor::KeepStepOrigin() {
  // Slots keep their order in physical order: the slot read is the next one
  // whatever another session changed.
  if (FStepWentStale || IsPhysicalNavigation()) return;
  FStepWentStale = true;
  if (FStepOrigin == TStepOrigin::Place) {
    FStepFrom = FPlace;
  } else if (FStepOrigin == TStepOrigin::Record) {
    FKeys.GetKeyValues(FCurrentRecord.data(), FKeyBuffer.data());
    FStepFrom.assign(FKeyBuffer.begin(),
                     FKeyBuffer.begin() + static_cast<std::ptrdiff_t>(BookmarkSize()));
  }
}

void TMORVATCursor::StepAgainFromOrigin(bool Forward) {
  if (FStepOrigin == TStepOrigin::Edge) {
    if (Forward)
      SetToBeginOfRange();
    else
      SetToEndOfRange();
  } else {
    // Beside the origin's key, or on its record if it still holds that
    // key; the move then counts from the key.
    FPlace = FStepFrom;
    FPlaceSide = 1;
    RepositionCurrentRecord();
    MovePosition(Forward ? 1 : -1);
  }
  RefreshCurrentRecord(Forward ? ReadAheadForward : ReadAheadBackward);
}

[[gnu::always_inline]] inline void TMORVATCursor::MoveAndRead(bool Forward) {
  // The step of a walk from a record to its neighbour goes the short way;
  // the others, and a walk whose neighbour lies past what the short way
  // sees, go by the general moves.
  if ((IsPhysicalNavigation() || !FFiltersInEffect) && StepToNeighbour(Forward)) return;
  if (Forward ? IsBOF() : IsEOF()) {
    if (Forward)
      SetToBeginOfRange();
    else
      SetToEndOfRange();
  } else if (!(Forward ? IsEOF() : IsBOF())) {
    MovePosition(Forward ? 1 : -1);
  }
  RefreshCurrentRecord(Forward ? ReadAheadForward : ReadAheadBackward);
}

bool TMORVATCursor::StepRecord(bool Forward) {
  const std::uint8_t direction = Forward ? ReadAheadForward : ReadAheadBackward;
  // Another session's change comes to light when a read misses the cache
  // and takes the table's read lock: the move before it went by the index
  // blocks cached until then, and the slot it read may hold another record
  // now. The step is then made again from where it set out.
  if (FPlaceSide != 0)
    FStepOrigin = TStepOrigin::Place;
  else if (FCurRecordNumber != 0 && !IsBOF() && !IsEOF())
    FStepOrigin = TStepOrigin::Record;
  else
    FStepOrigin = TStepOrigin::Edge;
  FStepWentStale = false;
  FStepping = true;
  RunThenRelease([this] { FStepping = false; }, [&] { MoveAndRead(Forward); });
  if (FStepWentStale) StepAgainFromOrigin(Forward);
  // A live record reached in physical order short of the end is in view
  // (CurrentRecordIsVisible): the verification would stop at it at once.
  if (!IsPhysicalNavigation() || FCurRecordNumber == 0 || (Forward ? IsEOF() : IsBOF()) ||
      GetRecordStatus(FCurrentRecord.data()) == RecordStatusDeleted)
    VerifyCurrentRecord(direction);
  CatchUpWithChange();
  // The record reached is the one the cursor stands on, also when a change
  // found meanwhile moved it on.
  FPlaceSide = 0;
  return !(Forward ? IsEOF() : IsBOF());
}

TMORVATErrorCode TMORVATCursor::GetNextRecord(std::uint8_t* RecordBuffer) {
  if (FRemote != nullptr)
    return RemoteTookReadAhead(FRemote->GetNextRecord(RecordBuffer), RecordBuffer);
  TMORVATErrorCode code = 0;
  RunOperation([&] {
    code = CopyOutCurrentRecord(RecordBuffer, StepRecord(/*Forward=*/true) ? 0 : ErrEndOfTable);
  });
  return code;
}

TMORVATErrorCode TMORVATCursor::GetPriorRecord(std::uint8_t* RecordBuffer) {
  if (FRemote != nullptr)
    return RemoteTookReadAhead(FRemote->GetPriorRecord(RecordBuffer), RecordBuffer);
  TMORVATErrorCode code = 0;
  RunOperation([&] {
    code =
        CopyOutCurrentRecord(RecordBuffer, StepRecord(/*Forward=*/false) ? 0 : ErrBeginningOfTable);
  });
  return code;
}

std::int32_t TMORVATCursor::LogicalFieldNumber(std::int32_t FieldPos) const {
  if (!FLayout.AlteringStructure()) return FieldPos;
  return FLayout.FindFieldDefinitionByPos(FieldPos)->FieldNum;
}

// ---------------------------------------------------------------------------
// Counts and numbers

void TMORVATCursor::IncRecordCount() {
  DataFile().IncRecordCount();
}

void TMORVATCursor::DecRecordCount() {
  DataFile().DecRecordCount();
}

// ---------------------------------------------------------------------------
// Bookmarks

void TMORVATCursor::ClearBookmark(std::uint8_t* Buffer) const {
  std::memset(Buffer, 0, BookmarkSize());
}

int TMORVATCursor::CompareBookmarks(const std::uint8_t* First, const std::uint8_t* Second) const {
  if (IsPhysicalNavigation()) {
    const auto first = LoadLE<std::int32_t>(First);
    const auto second = LoadLE<std::int32_t>(Second);
    return (first > second) - (first < second);
  }
  return FKeys.CompareKeys(First, Second, KeySize());
}

bool TMORVATCursor::SetToBookmark(const std::uint8_t* Bookmark, bool NearSet,
                                  bool SuppressChangeDetection) {
  if (FRemote != nullptr)
    return FRemote->SetToBookmark({Bookmark, BookmarkSize()}, NearSet, SuppressChangeDetection);
  bool reached = false;
  RunOperation(
      [&] {
        // The bookmarked record, or the nearest one beside its place: a
        // step from there goes from the place.
        if (IsPhysicalNavigation())
          SetToPhysicalRecordNumber(LoadLE<std::int32_t>(Bookmark));
        else
          SearchVisibleKey(Bookmark, /*Nearest=*/true);
        RefreshCurrentRecord(ReadAheadForward);
        VerifyCurrentRecord(ReadAheadForward);
        StandBesidePlace(Bookmark);
        CatchUpWithChange();
        if (NearSet) {
          reached = true;
          return;
        }
        std::vector<std::uint8_t> now(BookmarkSize());
        GetBookmark(now.data());
        reached = PositionCode() == 0 && std::memcmp(now.data(), Bookmark, now.size()) == 0;
      },
      /*WithChangeDetection=*/!SuppressChangeDetection);
  return reached;
}

void TMORVATCursor::VerifyBookmarkPosition(const std::uint8_t* Bookmark, bool WasBOF, bool WasEOF) {
  if (FServerSynched) return;
  RunThenRelease([this] { FServerSynched = true; },
                 [&] {
                   Tree().SetBOF(WasBOF);
                   Tree().SetEOF(WasEOF);
                   std::vector<std::uint8_t> own(BookmarkSize());
                   GetBookmark(own.data());
                   if (std::memcmp(own.data(), Bookmark, own.size()) != 0)
                     SetToBookmark(Bookmark, /*NearSet=*/true);
                 });
}

void TMORVATCursor::SetToCursor(TMORVATCursor& Source) {
  if (FRemote != nullptr) {
    if (Source.FRemote == nullptr || !Source.IsOpen()) RaiseCursorError(ErrRecordNotFound);
    return FRemote->SetToCursor(*Source.FRemote);
  }
  RunOperation([&] {
    // The other cursor's record must be laid out as this cursor's.
    if (!Source.IsOpen() || Source.PhysicalRecordSize() != PhysicalRecordSize())
      RaiseCursorError(ErrRecordNotFound);
    bool found = false;
    if (IsPhysicalNavigation()) {
      const std::int32_t number = Source.FCurRecordNumber;
      if (number > 0) SetToPhysicalRecordNumber(number);
      RefreshCurrentRecord(ReadAheadForward);
      VerifyCurrentRecord(ReadAheadForward);
      CatchUpWithChange();
      found = number > 0 && FCurRecordNumber == number && PositionCode() == 0;
    } else {
      const std::uint16_t size = KeySize();
      std::vector<std::uint8_t> key(size);
      FKeys.GetKeyValues(Source.FCurrentRecord.data(), key.data());
      found = Tree().SearchKey(key.data(), /*Nearest=*/false, /*KeepCrackFlags=*/false);
      RefreshCurrentRecord(ReadAheadForward);
      VerifyCurrentRecord(ReadAheadForward);
      CatchUpWithChange();
      if (found) {
        std::vector<std::uint8_t> current(size);
        FKeys.GetKeyValues(FCurrentRecord.data(), current.data());
        found = PositionCode() == 0 && FKeys.CompareKeys(current.data(), key.data(), size) == 0;
      }
    }
    if (!found) RaiseCursorError(ErrRecordNotFound);
  });
}

// ---------------------------------------------------------------------------
// Reading record blocks

TMORVATErrorCode TMORVATCursor::FillBlock(bool Forward, std::int32_t& NumRecords,
                                          std::uint8_t* RecordsBuffer,
                                          std::uint8_t* BookmarksBuffer) {
  const std::size_t record_size = static_cast<std::size_t>(RecordSize());
  const std::size_t bookmark_size = BookmarkSize();
  const auto wanted = static_cast<std::size_t>(std::max(NumRecords, 0));
  const auto zero = [&](std::size_t From, std::size_t Count) {
    std::memset(RecordsBuffer + From * record_size, 0, Count * record_size);
    if (BookmarksBuffer != nullptr)
      std::memset(BookmarksBuffer + From * bookmark_size, 0, Count * bookmark_size);
  };
  TMORVATErrorCode code = 0;
  // Forward the slots fill from the first, backward from the last.
  std::size_t read = 0;
  for (; read < wanted; ++read) {
    const std::size_t slot = Forward ? read : wanted - 1 - read;
    if (!StepRecord(Forward)) {
      code = Forward ? ErrEndOfTable : ErrBeginningOfTable;
      break;
    }
    std::memcpy(RecordsBuffer + slot * record_size, FCurrentRecord.data(), record_size);
    GetBookmark(BookmarksBuffer == nullptr ? nullptr : BookmarksBuffer + slot * bookmark_size);
  }
  if (read < wanted) {
    if (Forward) {
      zero(read, 1);
    } else {
      // A short block: the records read move to the front, in ascending
      // order, and the slots behind them are zeroed.
      const std::size_t first = wanted - read;
      std::memmove(RecordsBuffer, RecordsBuffer + first * record_size, read * record_size);
      if (BookmarksBuffer != nullptr)
        std::memmove(BookmarksBuffer, BookmarksBuffer + first * bookmark_size,
                     read * bookmark_size);
      zero(read, wanted - read);
    }
  }
  NumRecords = static_cast<std::int32_t>(read);
  return code;
}

TMORVATErrorCode TMORVATCursor::ReadRecordBlock(TBlockStart Start, bool Forward,
                                                std::int32_t& NumRecords,
                                                std::uint8_t* RecordsBuffer,
                                                std::uint8_t* BookmarksBuffer) {
  TMORVATErrorCode code = 0;
  RunOperation([&] {
    if (Start == TBlockStart::First) SetToBeginSteps();
    if (Start == TBlockStart::Last) SetToEndSteps();
    code = FillBlock(Forward, NumRecords, RecordsBuffer, BookmarksBuffer);
  });
  return code;
}

TMORVATErrorCode TMORVATCursor::ReadFirstRecordBlock(std::int32_t& NumRecords,
                                                     std::uint8_t* RecordsBuffer,
                                                     std::uint8_t* BookmarksBuffer) {
  if (FRemote != nullptr)
    return RemoteReadBlock(REQUEST_READFIRSTRECORDBLOCK, NumRecords, RecordsBuffer,
                           BookmarksBuffer);
  return ReadRecordBlock(TBlockStart::First, true, NumRecords, RecordsBuffer, BookmarksBuffer);
}

TMORVATErrorCode TMORVATCursor::ReadNextRecordBlock(std::int32_t& NumRecords,
                                                    std::uint8_t* RecordsBuffer,
                                                    std::uint8_t* BookmarksBuffer) {
  if (FRemote != nullptr)
    return RemoteReadBlock(REQUEST_READNEXTRECORDBLOCK, NumRecords, RecordsBuffer, BookmarksBuffer);
  return ReadRecordBlock(TBlockStart::Here, true, NumRecords, RecordsBuffer, BookmarksBuffer);
}

TMORVATErrorCode TMORVATCursor::ReadPriorRecordBlock(std::int32_t& NumRecords,
                                                     std::uint8_t* RecordsBuffer,
                                                     std::uint8_t* BookmarksBuffer) {
  if (FRemote != nullptr)
    return RemoteReadBlock(REQUEST_READPRIORRECORDBLOCK, NumRecords, RecordsBuffer,
                           BookmarksBuffer);
  return ReadRecordBlock(TBlockStart::Here, false, NumRecords, RecordsBuffer, BookmarksBuffer);
}

TMORVATErrorCode TMORVATCursor::ReadLastRecordBlock(std::int32_t& NumRecords,
                                                    std::uint8_t* RecordsBuffer,
                                                    std::uint8_t* BookmarksBuffer) {
  if (FRemote != nullptr)
    return RemoteReadBlock(REQUEST_READLASTRECORDBLOCK, NumRecords, RecordsBuffer, BookmarksBuffer);
  return ReadRecordBlock(TBlockStart::Last, false, NumRecords, RecordsBuffer, BookmarksBuffer);
}

TMORVATErrorCode TMORVATCursor::ReadAbsoluteRecordBlock(std::int32_t ReadOffset,
                                                        std::int32_t& NumRecords,
                                                        std::uint8_t* RecordsBuffer,
                                                        std::uint8_t* BookmarksBuffer) {
  TMORVATErrorCode code = 0;
  if (FRemote != nullptr) {
    FRemote->SetBookmarkSize(BookmarkSize());
    return FRemote->ReadAbsoluteRecordBlock(ReadOffset, NumRecords, RecordsBuffer, BookmarksBuffer);
  }
  RunOperation([&] {
    // The block begins after the record numbered ReadOffset - 1 (0: before
    // the first).
    const std::int64_t before = std::max<std::int64_t>(std::int64_t{ReadOffset} - 1, 0);
    const std::int64_t count = RecordCount();
    if (ResultSet() && FSourceTable) {
      // A result set over a source table counts its way there from the
      // nearer end.
      if (count > 0 && ReadOffset > count / 2) {
        SetToEndSteps();
        if (before < count) {
          MovePosition(static_cast<std::int32_t>(before - count));
          if (before > 0) Tree().SetBOF(false);
        }
      } else {
        SetToBeginSteps();
        if (before > 0) {
          MovePosition(static_cast<std::int32_t>(std::min<std::int64_t>(before - 1, INT32_MAX)));
          Tree().SetBOF(false);
        }
      }
    } else {
      SetToSequenceNumber(static_cast<std::int32_t>(std::min<std::int64_t>(before, INT32_MAX)));
      RefreshCurrentRecord(ReadAheadForward);
      VerifyCurrentRecord(ReadAheadForward);
    }
    code = FillBlock(/*Forward=*/true, NumRecords, RecordsBuffer, BookmarksBuffer);
  });
  return code;
}

TMORVATErrorCode TMORVATCursor::ReadBookmarkRecordBlock(
    std::int32_t ReadOffset, const std::uint8_t* Bookmark, bool ResetPosition,
    std::int32_t& NumRecords, std::uint8_t* RecordsBuffer, std::uint8_t* BookmarksBuffer) {
  TMORVATErrorCode code = 0;
  if (FRemote != nullptr) {
    FRemote->SetBookmarkSize(BookmarkSize());
    return FRemote->ReadBookmarkRecordBlock(ReadOffset, {Bookmark, BookmarkSize()}, ResetPosition,
                                            NumRecords, RecordsBuffer, BookmarksBuffer);
  }
  // The bookmark is kept: it may lie in the block that the read fills.
  const std::vector<std::uint8_t> bookmark(Bookmark, Bookmark + BookmarkSize());
  RunOperation([&] {
    RunThenRelease(
        [&] {
          if (ResetPosition) SetToBookmark(bookmark.data(), /*NearSet=*/true, true);
        },
        [&] {
          if (!SetToBookmark(bookmark.data(), /*NearSet=*/false, true)) {
            NumRecords = 0;
            code = ErrEndOfTable;
            return;
          }
          // Offset 0 steps back one, so that the fill's first step comes
          // back to the bookmarked record.
          const std::int64_t steps = std::clamp<std::int64_t>(std::int64_t{ReadOffset} - 1,
                                                              -INT32_MAX, std::int64_t{INT32_MAX});
          MovePosition(static_cast<std::int32_t>(steps));
          Tree().SetEOF(false);
          code = FillBlock(/*Forward=*/true, NumRecords, RecordsBuffer, BookmarksBuffer);
        });
  });
  return code;
}

// ---------------------------------------------------------------------------
// Refreshing and writing record blocks

TMORVATRecordEditor& TMORVATCursor::Editor() const {
  // Without its edit operations the cursor refuses as a read-only one does.
  if (FRecordEditor == nullptr) RaiseCursorError(ErrAccessDenied);
  return *FRecordEditor;
}

void TMORVATCursor::CancelBlockEdit(TMORVATRecordEditor* Editing) noexcept {
  if (Editing == nullptr) return;
  try {
    Editing->CancelRecord();
  } catch (const EMORVATEngineError&) {
    // The record's own error is the one reported.
  }
}

void TMORVATCursor::PutBlockParams(const TBlockParams& Params, std::uint8_t* Record) {
  TMORVATBoundedReader reader(
      Params.Values.data(), Params.Values.size(),
      TMORVATDamageHandler([this] { RaiseCursorError(ErrInvalidRequest); }));
  std::size_t blob = 0;
  const std::span<TMORVATFieldDefinition> fields = FLayout.FieldDefinitions();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TMORVATFieldDefinition& field = fields[i];
    const std::int32_t number = LogicalFieldNumber(static_cast<std::int32_t>(i + 1));
    if (field.DataType == dtBlob) {
      reader.Skip(1);
      const auto size = reader.Read<std::int32_t>();
      // The slot of the value's address is not trusted: the values travel
      // beside the parameters.
      reader.Skip(sizeof(std::int32_t));
      reader.Require(size >= 0 && blob < Params.BlobValues.size() &&
                     Params.BlobValues[blob].size() == static_cast<std::size_t>(size));
      WriteBlobValue(number, Record, Params.BlobValues[blob++]);
      continue;
    }
    const bool not_null = reader.Read<std::uint8_t>() != 0;
    const std::uint8_t* value = reader.Take(field.DataSize);
    FLayout.PutField(number, Record, not_null ? value : nullptr);
  }
}

void TMORVATCursor::RefreshRecordBlock(std::int32_t NumRecords, std::uint8_t* RecordsBuffer,
                                       std::uint8_t* BookmarksBuffer) {
  if (FRemote != nullptr) {
    FRemote->SetBookmarkSize(BookmarkSize());
    return FRemote->RefreshRecordBlock(NumRecords, RecordsBuffer, BookmarksBuffer);
  }
  const std::size_t record_size = static_cast<std::size_t>(RecordSize());
  const std::size_t bookmark_size = BookmarkSize();
  RunOperation([&] {
    // The records are read as they are on disk now, whatever the session's
    // change detection.
    ReadLockTable();
    for (std::int32_t i = 0; i < NumRecords; ++i) {
      std::uint8_t* record = RecordsBuffer + static_cast<std::size_t>(i) * record_size;
      std::uint8_t* bookmark = BookmarksBuffer + static_cast<std::size_t>(i) * bookmark_size;
      try {
        if (!SetToBookmark(bookmark, /*NearSet=*/false, true)) {
          std::memset(record, 0, record_size);
          MarkBlockRecord(record, BlockRecordGone, ErrRecordChanged);
          continue;
        }
        if (const TMORVATErrorCode code = GetCurrentRecord(record, /*LockIt=*/false)) {
          MarkBlockRecord(record, BlockRecordFailed, code);
          continue;
        }
        PutRecordStatus(record, BlockRecordDone);
        GetBookmark(bookmark);
      } catch (const EMORVATEngineError& E) {
        MarkBlockRecord(record, BlockRecordFailed, E.ErrorCode());
      }
    }
  });
}

void TMORVATCursor::AddRecordBlock(std::int32_t& RecordsAdded, const TBlockParams& Params,
                                   std::uint8_t* RecordBuffer, std::uint8_t* BookmarkBuffer) {
  if (FRemote != nullptr) {
    RecordsAdded = 0;
    FRemote->SetBookmarkSize(BookmarkSize());
    RecordsAdded = FRemote->AddRecordBlock(FLayout.FieldDefinitions(), Params.Values,
                                           Params.BlobValues, RecordBuffer, BookmarkBuffer);
    return;
  }
  RecordsAdded = 0;
  RunOperation([&] {
    TMORVATRecordEditor* editor = nullptr;
    try {
      editor = &Editor();
      FLayout.ClearRecord(RecordBuffer);
      PutBlockParams(Params, RecordBuffer);
      editor->AppendRecord(RecordBuffer, /*RefreshFilter=*/true, /*SetRecordHash=*/true,
                           /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false,
                           /*CopyRecordNo=*/false);
      PutRecordStatus(RecordBuffer, BlockRecordDone);
      GetBookmark(BookmarkBuffer);
      RecordsAdded = 1;
    } catch (const EMORVATEngineError& E) {
      CancelBlockEdit(editor);
      MarkBlockRecord(RecordBuffer, BlockRecordFailed, E.ErrorCode());
    }
    ReleaseRecordBlobs(RecordBuffer);
  });
}

void TMORVATCursor::UpdateRecordBlock(std::int32_t& RecordsUpdated, const TBlockParams& Params,
                                      std::uint8_t* RecordBuffer, std::uint8_t* BookmarkBuffer) {
  if (FRemote != nullptr) {
    RecordsUpdated = 0;
    FRemote->SetBookmarkSize(BookmarkSize());
    RecordsUpdated = FRemote->UpdateRecordBlock(FLayout.FieldDefinitions(), Params.Values,
                                                Params.BlobValues, RecordBuffer, BookmarkBuffer);
    return;
  }
  RecordsUpdated = 0;
  RunOperation([&] {
    TMORVATRecordEditor* editing = nullptr;
    try {
      TMORVATRecordEditor& editor = Editor();
      if (!SetToBookmark(BookmarkBuffer, /*NearSet=*/false, true)) {
        FLayout.ClearRecord(RecordBuffer);
        MarkBlockRecord(RecordBuffer, BlockRecordGone, ErrRecordChanged);
        return;
      }
      // The edit begins: locked under pessimistic locking, 8708 when the
      // client's copy is stale.
      if (const TMORVATErrorCode code = GetCurrentRecord(RecordBuffer, /*LockIt=*/true))
        RaiseCursorError(code);
      editing = &editor;
      PutBlockParams(Params, RecordBuffer);
      editor.ModifyRecord(RecordBuffer, /*UnlockIt=*/true, /*RefreshFilter=*/true,
                          /*SkipKeyChecks=*/false);
      editing = nullptr;
      PutRecordStatus(RecordBuffer, BlockRecordDone);
      GetBookmark(BookmarkBuffer);
      RecordsUpdated = 1;
    } catch (const EMORVATEngineError& E) {
      CancelBlockEdit(editing);
      MarkBlockRecord(RecordBuffer, BlockRecordFailed, E.ErrorCode());
    }
    ReleaseRecordBlobs(RecordBuffer);
  });
}

void TMORVATCursor::DeleteRecordBlock(std::int32_t NumRecords, std::int32_t& RecordsDeleted,
                                      std::uint8_t* RecordsBuffer, std::uint8_t* BookmarksBuffer) {
  if (FRemote != nullptr) {
    RecordsDeleted = 0;
    FRemote->SetBookmarkSize(BookmarkSize());
    RecordsDeleted = FRemote->DeleteRecordBlock(NumRecords, RecordsBuffer, BookmarksBuffer);
    return;
  }
  RecordsDeleted = 0;
  const std::size_t record_size = static_cast<std::size_t>(RecordSize());
  const std::size_t bookmark_size = BookmarkSize();
  RunOperation([&] {
    for (std::int32_t i = 0; i < NumRecords; ++i) {
      std::uint8_t* record = RecordsBuffer + static_cast<std::size_t>(i) * record_size;
      const std::uint8_t* bookmark = BookmarksBuffer + static_cast<std::size_t>(i) * bookmark_size;
      try {
        TMORVATRecordEditor& editor = Editor();
        if (!SetToBookmark(bookmark, /*NearSet=*/false, true)) {
          std::memset(record, 0, record_size);
          MarkBlockRecord(record, BlockRecordGone, ErrRecordChanged);
          continue;
        }
        editor.DeleteRecord(record, /*RefreshFilter=*/true);
        MovePosition(-1);
        RefreshCurrentRecord(ReadAheadBackward);
        MarkBlockRecord(record, BlockRecordGone, 0);
        ++RecordsDeleted;
      } catch (const EMORVATEngineError& E) {
        MarkBlockRecord(record, BlockRecordFailed, E.ErrorCode());
      }
    }
  });
}

// ---------------------------------------------------------------------------
// BLOB values of whole records, through the cursor's BLOB handles

void TMORVATCursor::CopyBlobValue(const TMORVATFieldDefinition& Field, std::int32_t FieldNum,
                                  const std::uint8_t* Source, std::uint8_t* Destination) {
  // The source's value as stored (or as open), without a handle of its own;
  // the copy is a value of the destination's own, written when it is posted.
  const TMORVATBlobBytes value = FBlobs.ReadBlobValue(Field, Source);
  WriteBlobValue(FieldNum, Destination, std::span<const std::uint8_t>(value.data(), value.size()));
}

void TMORVATCursor::WriteBlobValue(std::int32_t FieldNum, std::uint8_t* Record,
                                   std::span<const std::uint8_t> Value) {
  if (Value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    RaiseCursorError(ErrInvalidBlobLength);
  FBlobs.OpenBlob(FieldNum, Record, BlobOpenWrite, /*UsePhysicalFields=*/false,
                  /*SystemBlob=*/false);
  FBlobs.TruncateBlob(FieldNum, Record, 0, /*UsePhysicalFields=*/false);
  FBlobs.PutBlob(FieldNum, Record, 0, Value.data(), static_cast<std::int32_t>(Value.size()),
                 /*UsePhysicalFields=*/false);
}

void TMORVATCursor::ReleaseRecordBlobs(std::uint8_t* Record) noexcept {
  const std::span<TMORVATFieldDefinition> fields = FLayout.FieldDefinitions();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].DataType != dtBlob || fields[i].ExpressionField) continue;
    const std::int32_t number = LogicalFieldNumber(static_cast<std::int32_t>(i + 1));
    try {
      while (FBlobs.ValidBlobHandle(number, Record, /*UsePhysicalFields=*/false))
        FBlobs.FreeBlob(number, Record, /*UsePhysicalFields=*/false);
    } catch (const EMORVATEngineError&) {
      // The record's outcome is already told; its handles go with the
      // cursor at the latest.
    }
  }
}

}  // namespace morvat
