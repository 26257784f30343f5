// The remote branches of the cursor's searches, ranges, filters and table
// operations: keys, locate lists, filter trees and index definitions are
// built here as the local cursor builds them, and the server cursor does the
// work; the position and counts are those of the state block it answers
// with.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/engine_error.h"
#include "engine/base/name_helpers.h"
#include "engine/base/run_then_release.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/expr/expr_tree.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_page.h"

namespace morvat {

namespace {

// The full-text rules as a request carries them; no stop-word list: the
// engine's defaults.
TMORVATRemoteTextRules RemoteTextRules(const TMORVATLocaleStringList* StopWords,
                                       const TMORVATCharSet& SpaceChars,
                                       const TMORVATCharSet& IncludeChars) {
  TMORVATRemoteTextRules rules;
  // A null list and an empty one stay apart: null sends the flag false and no words, an empty list
  // sends it true with zero words.
  rules.HasStopWords = StopWords != nullptr;
  if (StopWords != nullptr)
    for (int i = 0; i < StopWords->Count(); ++i)
      rules.StopWords.push_back(StopWords->Strings(i));
  // Character sets go into the request as strings; RemoteGetTextIndexParams turns such strings
  // back into sets.
  rules.SpaceChars = CharSetToStr(SpaceChars);
  rules.IncludeChars = CharSetToStr(IncludeChars);
  return rules;
}

}  // namespace

TMORVATRemoteCursor& TMORVATCursor::RemoteTool() const {
  // A remote ID of 0 means that the server has no cursor for this one yet, so it is created on
  // first use. Operations that run on a closed cursor come through here; those that demand an open
  // one use FRemote directly.
  if (FRemote->RemoteID() == 0) FRemote->Create(FDatabaseManager.RemoteID());
  return *FRemote;
}

void TMORVATCursor::RemoteGetDataHeader(TMORVATDataHeader& Header,
                                        std::string& TablePassword) const {
  // An open cursor answers from the table description it holds, without a request; otherwise the
  // server is asked by table name.
  if (FIsOpen && FRemoteTable != nullptr) {
    Header = FRemoteTable->DataHeader;
    TablePassword = FRemoteTable->Password;
    return;
  }
  RemoteTool().GetDataHeader(FTableName, Header, TablePassword);
}

// Called after requests that may move the server's cursor. It takes over only the physical record
// number; the bytes in FCurrentRecord are the business of the caller, which has them filled by the
// request or clears them.
void TMORVATCursor::RemoteStateChanged() {
  FCurRecordNumber = FRemote->State().PhysicalRecordNumber;
}

// ---------------------------------------------------------------------------
// Keys, searches and ranges

bool TMORVATCursor::RemoteHasKeys() const {
  // Neither the physical order nor an unselected index has key fields to build a key from, so key
  // searches and ranges stop here before any request is sent.
  return FIsOpen && FIndexPos != NoIndexSelected && FIndexPos != PhysicalOrderIndexPos;
}

// With KeyProvided, Buffer is a finished key of KeySize() bytes; otherwise it is a record from
// which the key fields are extracted. Without a buffer or a key index the answer is false and
// neither the position nor NewRecordBuffer changes. Once the request is made, the position and the
// record are taken over whether or not the key was found.
bool TMORVATCursor::RemoteFind(bool KeyProvided, const std::uint8_t* Buffer,
                               std::int32_t SearchFieldCount, bool IsSoftSeek,
                               std::int32_t PartialLength, std::uint8_t* NewRecordBuffer) {
  if (Buffer == nullptr || !RemoteHasKeys()) return false;
  std::array<std::uint8_t, MaxKeyBufferSize> key{};
  if (KeyProvided)
    std::memcpy(key.data(), Buffer, KeySize());
  else
    FKeys.GetKeyValues(Buffer, key.data());
  // Counts and lengths as the local search takes them.
  SearchFieldCount = std::clamp<std::int32_t>(SearchFieldCount, 0, FKeys.KeyFieldCount());
  // Keeps the length within the key, which also makes the later narrowing to 16 bits harmless for
  // negative input: with a key of 20 bytes, 50 becomes 20 and -3 becomes 0.
  PartialLength = std::clamp(PartialLength, 0, static_cast<std::int32_t>(KeySize()));
  // When the bytes to compare for this field count and partial length would run past the key's
  // end, the partial length is given up altogether, not shortened.
  if (PartialLength != 0 && FKeys.PartialCompareLength(SearchFieldCount, PartialLength) > KeySize())
    PartialLength = 0;
  // The local bookmark size is handed over before the request, as in the other operations on the
  // open cursor; CheckRemoteBookmark treats a difference between the two sizes as an error.
  FRemote->SetBookmarkSize(BookmarkSize());
  const bool found =
      FRemote->Find({key.data(), KeySize()}, SearchFieldCount, IsSoftSeek,
                    static_cast<std::uint16_t>(PartialLength), FCurrentRecord.data());
  RemoteStateChanged();
  // A caller may pass the cursor's own record buffer, and memcpy must not be given overlapping
  // ranges. Any other buffer must have room for a whole record.
  if (NewRecordBuffer != nullptr && NewRecordBuffer != FCurrentRecord.data())
    std::memcpy(NewRecordBuffer, FCurrentRecord.data(), FCurrentRecord.size());
  return found;
}

// The search compares field values and not keys, so physical order will do and only a missing
// selection is refused. An empty list, or one longer than MaxKeyFields, gives false, while a field
// number outside 1 to PhysicalFieldCount() raises an error.
bool TMORVATCursor::RemoteLocate(std::span<const std::int16_t> Fields,
                                 const std::uint8_t* RecordBuffer, bool IsCaseInsensitive,
                                 std::int32_t LastPartialLength, std::uint8_t* NewRecordBuffer) {
  if (RecordBuffer == nullptr || Fields.empty() || Fields.size() > MaxKeyFields || !FIsOpen ||
      FIndexPos == NoIndexSelected)
    return false;
  // Stored fields only; a partial length past the last field's characters
  // compares them all.
  for (const std::int16_t number : Fields)
    if (number < 1 || number > PhysicalFieldCount())
      GetEngineManager().RaiseError(ErrInvalidFieldName, {.DatabaseName = ProperDatabaseName(),
                                                          .TableName = ProperTableName(),
                                                          .FieldName = std::to_string(number)});
  // The list is known to be non-empty and its numbers valid by now, so both back() and the lookup
  // have something to find. The partial length applies to this last field alone.
  const TMORVATFieldDefinition& last = GetPhysicalFieldDefinition(Fields.back());
  // For a field of length 10, a partial length of 25 becomes 10 and -3 becomes 0.
  LastPartialLength = std::clamp(LastPartialLength, 0, static_cast<std::int32_t>(last.Length));
  FRemote->SetBookmarkSize(BookmarkSize());
  const bool found = FRemote->Locate(Fields, RecordBuffer, IsCaseInsensitive,
                                     static_cast<std::uint16_t>(LastPartialLength),
                                     FCurrentRecord.data());
  RemoteStateChanged();
  if (NewRecordBuffer != nullptr && NewRecordBuffer != FCurrentRecord.data())
    std::memcpy(NewRecordBuffer, FCurrentRecord.data(), FCurrentRecord.size());
  return found;
}

void TMORVATCursor::RemoteSetRange(bool KeysProvided, const std::uint8_t* BeginBuffer,
                                   std::int32_t BeginFieldCount, const std::uint8_t* EndBuffer,
                                   std::int32_t EndFieldCount) {
  // Without a key index the call does nothing: no request is sent and a range already noted stays
  // noted.
  if (!RemoteHasKeys()) return;
  // The keys as the local range builds them, an open end the lowest or
  // highest key, which the server takes as they are.
  std::vector<std::uint8_t> begin(MaxKeyBufferSize);
  std::vector<std::uint8_t> end(MaxKeyBufferSize);
  // The High flag is the difference between the two ends: it decides whether the part of the key
  // that the caller leaves open is built as the lowest or the highest value.
  BuildRangeKey(KeysProvided, BeginBuffer, BeginFieldCount, /*High=*/false, begin.data());
  BuildRangeKey(KeysProvided, EndBuffer, EndFieldCount, /*High=*/true, end.data());
  const std::int32_t fields = static_cast<std::int32_t>(FKeys.KeyFieldCount());
  FRemote->SetBookmarkSize(BookmarkSize());
  // Only the first KeySize() bytes of each buffer are sent. A count is cut to the index's fields,
  // so 5 on a two-field index becomes 2, and an end without a buffer sends 0 whatever count the
  // caller gave.
  FRemote->SetRange({begin.data(), KeySize()},
                    BeginBuffer != nullptr ? std::clamp(BeginFieldCount, 0, fields) : 0,
                    {end.data(), KeySize()},
                    EndBuffer != nullptr ? std::clamp(EndFieldCount, 0, fields) : 0);
  // Noted only after the request has returned, so a request that throws leaves the flag as it was.
  FRemoteRange = true;
  RemoteStateChanged();
}

void TMORVATCursor::RemoteResetRange() {
  if (!FIsOpen) return;
  FRemote->SetBookmarkSize(BookmarkSize());
  FRemote->ResetRange();
  // Cleared after the request for the same reason as it is set late in RemoteSetRange: a failure
  // must not make the client forget a range that the server may still apply.
  FRemoteRange = false;
  RemoteStateChanged();
}

// ---------------------------------------------------------------------------
// Filters: kept here for their handles and callbacks, made and built by the
// server, known there by FRemoteID.

std::int32_t TMORVATCursor::RemoteAddFilter(std::string_view FilterExpr,
                                            TMORVATExprToken* NextToken,
                                            TMORVATFilterEvent FilterHandler,
                                            const TMORVATFilterOptions& Options) {
  TMORVATRemoteCursor& remote = *FRemote;
  return FFilterSet->AddRemoteFilter(
      FilterExpr, NextToken, std::move(FilterHandler), Options, [&](TMORVATFilter& Filter) {
        if (Filter.IsCallbackFilter()) {
          // A callback filter has no tokens to send. The server gets only a filter of its own to
          // refer to, and its records come back to the client's handler through
          // RemoteFilterRecord.
          Filter.SetRemoteID(remote.AddCallbackFilter(Options.UseExisting, Options.CalculateCosts));
          return;
        }
        std::vector<std::uint8_t> packed;
        // The token types are written in the form that fits the server's engine version, so the
        // tree cannot be packed without knowing the session.
        PackExprTree(Filter.FilterTokens(), packed,
                     UsesLegacyTokenTypes(remote.Session().RemoteEngineVersion()));
        const TMORVATRemoteFilter made =
            remote.AddExpressionFilter(packed, Options.UseExisting, Options.CalculateCosts);
        Filter.SetRemoteID(made.Handle);
        // The level is a plain byte in the answer; anything above olFull is taken as olFull before
        // the cast, so no larger number becomes an enum value.
        Filter.SetOptimizeLevel(static_cast<TMORVATOptimizeLevel>(
            std::min<std::uint8_t>(made.OptimizeLevel, olFull)));
      });
}

void TMORVATCursor::RemoteDropFilter(std::int32_t FilterHandle) {
  // The server's ID is read before the local filter is forgotten, since the filter is what holds
  // it. Handle 0 names no single filter and goes on as 0.
  const std::int32_t remoteID = FilterHandle != 0 ? FindFilter(FilterHandle).RemoteID() : 0;
  FRemote->SetBookmarkSize(BookmarkSize());
  FRemote->DropFilter(remoteID);
  // The local filter goes only after the server has dropped its own, so a failed request leaves
  // both sides with it.
  FFilterSet->ForgetRemoteFilter(FilterHandle);
  FFiltersInEffect = FFilterSet->AnyActive();
  RemoteStateChanged();
}

// Handle 0 switches all the filters of the set, any other handle just the one. The server is asked
// first and the local filters are marked afterwards, so a request that throws leaves the local
// marks unchanged.
void TMORVATCursor::RemoteSwitchFilter(std::int32_t FilterHandle, bool Activate) {
  TMORVATFilter* one = FilterHandle != 0 ? &FindFilter(FilterHandle) : nullptr;
  FRemote->SetBookmarkSize(BookmarkSize());
  const std::int32_t remoteID = one != nullptr ? one->RemoteID() : 0;
  // Only activation brings back a value, kept by the filter set as the execution time.
  if (Activate)
    FFilterSet->SetRemoteExecutionTime(FRemote->ActivateFilter(remoteID));
  else
    FRemote->DeactivateFilter(remoteID);
  for (const auto& filter : FFilterSet->Filters()) {
    if (one != nullptr && filter.get() != one) continue;
    if (Activate)
      filter->Activate();
    else
      filter->Deactivate();
  }
  // Worked out from the whole set, because switching one filter off may leave others active.
  FFiltersInEffect = FFilterSet->AnyActive();
  RemoteStateChanged();
}

// Runs the client's handler for a record that the server wants judged. CursorRemoteID may belong
// to another cursor of the same database, so this cursor is tried first and then the others. The
// record is refused when no open cursor fits, its size differs or no handler is attached.
bool TMORVATCursor::RemoteFilterRecord(std::int32_t CursorRemoteID,
                                       std::span<const std::uint8_t> Record,
                                       std::int32_t RecordNumber) {
  // The cursor the server names, among the database's cursors.
  TMORVATCursor* judged = CursorRemoteID == FRemote->RemoteID() ? this : nullptr;
  for (std::int32_t i = 0; i < FDatabaseManager.CursorCount() && judged == nullptr; ++i) {
    auto* other = dynamic_cast<TMORVATCursor*>(FDatabaseManager.Cursor(i));
    // Cursors without a server cursor are passed over before their ID is compared.
    if (other != nullptr && other->FRemote != nullptr &&
        other->FRemote->RemoteID() == CursorRemoteID)
      judged = other;
  }
  // The handler is told RecordSize() bytes, so a record of any other length must not reach it.
  if (judged == nullptr || !judged->FIsOpen ||
      Record.size() != static_cast<std::size_t>(judged->RecordSize()))
    return false;
  // The first callback filter that has a handler gives the answer; expression filters are skipped,
  // as the server evaluates them itself.
  for (const auto& filter : judged->FFilterSet->Filters()) {
    if (!filter->IsCallbackFilter() || !filter->OnFilter()) continue;
    return filter->OnFilter()(*judged, judged->RecordSize(), Record.data(), RecordNumber);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tables

void TMORVATCursor::RemoteCreateTable(const TMORVATNewTable& Definition,
                                      const TMORVATCreateTableOptions& Options) {
  // The checks come before RemoteTool(), so a refused call does not create a cursor on the server.
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  RemoteTool().CreateTable(FTableName, FTemporary, Definition,
                           RemoteTextRules(Options.TextIndexStopWords, Options.TextIndexSpaceChars,
                                           Options.TextIndexIncludeChars),
                           Options.OverwriteExisting);
  // Reached only when the server has made the table, since a failure leaves by exception.
  if (Options.LeaveOpen) OpenCursor();
}

void TMORVATCursor::RemoteAlterTable(const TMORVATAlterTable& Alteration) {
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  // The request carries only whether OnProgress and OnDataLost have handlers, not the handlers
  // themselves; the other table operations do the same with theirs.
  RemoteTool().AlterTable(
      FTableName, Alteration,
      RemoteTextRules(Alteration.NewTextIndexStopWords, Alteration.NewTextIndexSpaceChars,
                      Alteration.NewTextIndexIncludeChars),
      Alteration.SuppressBackups, static_cast<bool>(OnProgress), static_cast<bool>(OnDataLost));
}

bool TMORVATCursor::RemoteRepairTable(bool VerifyOnly, bool FixBlobSignatures,
                                      bool ForceIndexRebuild) {
  CheckNotOpen();
  CheckExclusive();
  // A verification is allowed on a read-only cursor; only a real repair needs write access.
  if (!VerifyOnly) CheckNotReadOnly();
  return RemoteTool().RepairTable(FTableName, VerifyOnly, FixBlobSignatures,
                                  static_cast<bool>(OnSteppedProgress), static_cast<bool>(OnLog),
                                  ForceIndexRebuild);
}

void TMORVATCursor::RemoteUpgradeTable() {
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  RemoteTool().UpgradeTable(FTableName, static_cast<bool>(OnSteppedProgress),
                            static_cast<bool>(OnLog));
}

void TMORVATCursor::RemoteEmptyTable() {
  // Only an open exclusive cursor can empty its table.
  if (!FIsOpen) RaiseCursorError(ErrExclusiveRequired);
  CheckExclusive();
  CheckNotReadOnly();
  FRemote->SetBookmarkSize(BookmarkSize());
  FRemote->EmptyTable();
  // No record is left to show, so the bytes of the last one are cleared from the buffer.
  std::fill(FCurrentRecord.begin(), FCurrentRecord.end(), 0);
  RemoteStateChanged();
}

void TMORVATCursor::RemoteDeleteTable() {
  CheckNotOpen();
  RemoteTool().DeleteTable(FTableName);
}

void TMORVATCursor::RemoteRenameTable(std::string_view NewTableName) {
  CheckNotOpen();
  RemoteTool().RenameTable(FTableName, NewTableName);
  // The cursor takes the new name only after the server has renamed the table; after a failure it
  // still names the existing one.
  FTableName = std::string(NewTableName);
}

std::int32_t TMORVATCursor::RemoteOptimizeTable(std::string_view OptimizeIndexName,
                                                bool SuppressBackups) {
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  RemoteTool().OptimizeTable(FTableName, OptimizeIndexName, SuppressBackups,
                             static_cast<bool>(OnProgress));
  // The server tells no count of the records written.
  return 0;
}

void TMORVATCursor::RemoteCopyTable(std::string_view NewDatabaseName,
                                    std::string_view NewTableName, bool CopyIndexes,
                                    bool CopyData) {
  // Copying works on the open cursor, unlike creating, altering or renaming, which demand a closed
  // one.
  if (!FIsOpen) RaiseCursorError(ErrFileNotFound);
  FRemote->SetBookmarkSize(BookmarkSize());
  FRemote->CopyTable(NewDatabaseName, NewTableName, CopyIndexes, static_cast<bool>(OnProgress),
                     CopyData);
  RemoteStateChanged();
}

// ---------------------------------------------------------------------------
// Streams and text files

void TMORVATCursor::RemoteSaveToStream(std::vector<std::uint8_t>& DestBuffer, std::uint8_t Mode) {
  if (!FIsOpen) RaiseCursorError(ErrFileNotFound);
  FRemote->SetBookmarkSize(BookmarkSize());
  FRemote->SaveToStream(DestBuffer, Mode, static_cast<bool>(OnProgress));
  RemoteStateChanged();
}

void TMORVATCursor::RemoteLoadFromStream(std::span<const std::uint8_t> SourceBuffer,
                                         std::uint8_t Mode) {
  if (!FIsOpen) RaiseCursorError(ErrFileNotFound);
  // The server answers a failing change of mode 2 through this cursor's
  // handler while the load runs; the event held before comes back after.
  TMORVATRemoteCursorEvents& events = FRemote->Events;
  const auto held = std::move(events.OnCacheError);
  // This adapter turns the remote event's arguments into those of the cursor's own OnCacheError,
  // looked up at each call.
  events.OnCacheError = [this](std::int32_t RecordNumber, std::uint8_t Operation, bool Retrying,
                               std::span<const std::uint8_t> NewRecord,
                               std::span<const std::uint8_t> OldRecord,
                               const EMORVATEngineError& Failure, std::uint8_t& Response) {
    // The handler takes writable pointers while the event brings read-only spans, so it is given
    // copies that live for the length of the call.
    std::vector<std::uint8_t> record(NewRecord.begin(), NewRecord.end());
    std::vector<std::uint8_t> old(OldRecord.begin(), OldRecord.end());
    // Set before the handler is looked for, so that a cursor without one still answers with a
    // defined value.
    Response = 0;
    if (!OnCacheError) return;
    OnCacheError(*this, RecordNumber, static_cast<std::uint16_t>(record.size()), record.data(),
                 old.data(), Failure, Operation, Retrying, Response);
  };
  // Failures are asked for only when there is someone to answer them: modes other than 2, or a
  // missing handler, send false.
  const bool sendErrors = Mode == 2 && static_cast<bool>(OnCacheError);
  FRemote->SetBookmarkSize(BookmarkSize());
  // The first function is the release and runs after the second, also when the load throws.
  // Without it the event would keep a lambda bound to this cursor, and the position would not
  // follow records loaded before a failure.
  RunThenRelease(
      [&] {
        events.OnCacheError = held;
        RemoteStateChanged();
      },
      [&] {
        FRemote->LoadFromStream(SourceBuffer, Mode, static_cast<bool>(OnProgress), sendErrors);
      });
}

std::int32_t TMORVATCursor::RemoteTransferTable(
    bool Import, std::string_view FileName, char Delimiter,
    std::span<const TMORVATFieldDefinition* const> FieldDefinitions, std::string_view DateFormat,
    std::string_view TimeFormat, char DecSeparator, bool Headers) {
  if (!FIsOpen) RaiseCursorError(ErrFileNotFound);
  // Must be read before the request, as an import is counted by difference: 100 records before and
  // 130 after return 30.
  const std::int32_t before = TotalRecordCount();
  FRemote->SetBookmarkSize(BookmarkSize());
  FRemote->TransferTable(Import ? REQUEST_IMPORTTABLE : REQUEST_EXPORTTABLE, FileName, Delimiter,
                         FieldDefinitions, DateFormat, TimeFormat, DecSeparator, Headers,
                         static_cast<bool>(OnProgress));
  RemoteStateChanged();
  // The server tells no count: the records added, or the records shown.
  return Import ? TotalRecordCount() - before : RecordCount();
}

// ---------------------------------------------------------------------------
// Indexes: the definitions the client shows follow the server's table
// without a new open.

void TMORVATCursor::RemoteTakeIndexes(TMORVATRemoteTableInfo Table) {
  // Remembered before RemoteSelectIndex sets a new position.
  const std::uint8_t former = FIndexPos;
  // Replaces the whole description instead of editing it, so references into the former one must
  // not be used after this call.
  FRemoteTable = std::make_shared<const TMORVATRemoteTableInfo>(std::move(Table));
  // The layout borrows the description's fields: it takes the new ones.
  const TMORVATRemoteTableInfo& table = *FRemoteTable;
  FLayout.Open(table.Fields, table.DataHeader.RecordLength, table.DataHeader.LocaleID);
  // The field origins of a result set are left as they are; only a plain table's are set again
  // from the new layout.
  if (!ResultSet()) SetFieldOrigins(FLayout.FieldDefinitions());
  NoteLayoutChange();
  // The position survives when it still names something. With two indexes left, position 1 is kept
  // and position 2 falls back to the primary index; text and physical order do not depend on the
  // list.
  const std::uint8_t position =
      former == TextIndexPos || former == PhysicalOrderIndexPos ||
              former < FRemoteTable->Indexes.size()
          ? former
          : PrimaryIndexPos;
  RemoteSelectIndex(position);
  // The selection has just been made anew and the record buffer is about to be cleared, so no
  // earlier range is claimed.
  FRemoteRange = false;
  std::fill(FCurrentRecord.begin(), FCurrentRecord.end(), 0);
  RemoteStateChanged();
}

void TMORVATCursor::RemoteAddIndex(bool Primary, TMORVATIndexDefinition& Definition) {
  CheckExclusive();
  CheckNotReadOnly();
  if (!FIsOpen) RaiseCursorError(ErrFileNotFound);
  // The description exists only for an open cursor, hence the check above. This reference ends
  // with RemoteTakeIndexes, which replaces the object behind it.
  const TMORVATRemoteTableInfo& table = *FRemoteTable;
  // Done before the request, so that the definition sent and the one stored locally carry the same
  // key size. The limit is the index page without its header.
  ComputeNewIndexKeySize(Definition, Primary, table.Fields,
                         table.DataHeader.IndexPageSize - static_cast<std::int32_t>(PageHeaderSize));
  FRemote->SetBookmarkSize(BookmarkSize());
  FRemote->AddIndex(Primary, Definition, static_cast<bool>(OnProgress),
                    static_cast<bool>(OnDataLost));
  TMORVATRemoteTableInfo changed = table;
  // A primary index takes the place of the entry already there, while others go to the end, so
  // existing index positions keep their meaning.
  if (Primary)
    changed.Indexes[PrimaryIndexPos] = Definition;
  else
    changed.Indexes.push_back(Definition);
  RemoteTakeIndexes(std::move(changed));
  CheckRemoteBookmark();
}

void TMORVATCursor::RemoteDeleteIndex(std::string_view DeleteIndexName, bool All) {
  CheckExclusive();
  CheckNotReadOnly();
  if (!FIsOpen) RaiseCursorError(ErrFileNotFound);
  // The new list is prepared on a copy before the server is asked: an unknown name raises here
  // with nothing changed on either side.
  TMORVATRemoteTableInfo changed = *FRemoteTable;
  std::vector<TMORVATIndexDefinition>& indexes = changed.Indexes;
  if (All) {
    // Deleting all still leaves one entry, the automatic primary index, so the list is never
    // empty.
    indexes.assign(1, AutoPrimaryIndexDefinition);
  } else {
    // Names match without regard to case or surrounding blanks: " ByName " finds "BYNAME".
    const std::string_view name = Trim(DeleteIndexName);
    const auto at = std::find_if(indexes.begin(), indexes.end(), [&](const auto& Index) {
      return AnsiSameText(Trim(Index.IndexName.View()), name);
    });
    if (at == indexes.end())
      GetEngineManager().RaiseError(ErrInvalidIndexName,
                                    {.DatabaseName = ProperDatabaseName(),
                                     .TableName = ProperTableName(),
                                     .IndexName = std::string(DeleteIndexName)});
    // The primary index is replaced by the automatic one, not erased, which would move a secondary
    // index into its place.
    if (at == indexes.begin())
      *at = AutoPrimaryIndexDefinition;
    else
      indexes.erase(at);
  }
  FRemote->SetBookmarkSize(BookmarkSize());
  if (All)
    FRemote->DeleteAllIndexes();
  else
    FRemote->DeleteIndex(DeleteIndexName);
  // The server's cursor ends on the primary index.
  FIndexPos = PrimaryIndexPos;
  // Reads FIndexPos as the former position, so it had to be set first. Otherwise, deleting index 1
  // of three while it is selected would keep position 1, which now names the former index 2.
  RemoteTakeIndexes(std::move(changed));
  CheckRemoteBookmark();
}

// Run after the index list has changed: the local size follows the new definitions, and the
// server's must agree with it. The error names the remote location.
void TMORVATCursor::CheckRemoteBookmark() const {
  if (BookmarkSize() != FRemote->BookmarkSize())
    GetEngineManager().RaiseError(ErrUncompressing,
                                  {.RemoteName = FRemote->Session().GetRemoteLocation()});
}

void TMORVATCursor::RemoteGetTextIndexParams() {
  // The request comes before the clearing, so a failure leaves the parameters fetched earlier in
  // place. It works on a closed cursor too, as RemoteTool creates the server's cursor if needed.
  const TMORVATRemoteTextRules rules = RemoteTool().GetTextIndexParams();
  FRemoteStopWords.Clear();
  for (const std::string& word : rules.StopWords)
    FRemoteStopWords.Add(word);
  FRemoteSpaceChars = StrToCharSet(rules.SpaceChars);
  FRemoteIncludeChars = StrToCharSet(rules.IncludeChars);
}

}  // namespace morvat
