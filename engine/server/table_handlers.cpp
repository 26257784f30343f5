/*
 * Serves the requests that search a cursor, limit it to a range, and create, change, copy or
 * remove tables and indexes. Serve opens the reply, picks the handler by request code and closes
 * the reply. A handler reads its parameters from the same codec that takes the reply, so the order
 * of the unpacking lines is the message format. The cursor comes first, then the right where one
 * is needed, then the other parameters, and only after their checks is the cursor changed.
 * Callbacks to the client are set for one operation and undone by a guard. Failures leave by
 * exception.
 */
#include "engine/server/table_handlers.h"

#include <array>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/remote/message_codec.h"
#include "engine/server/cursor_state.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/server/session_requests.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"

namespace morvat {

namespace {

// The most field and secondary index definitions a create or alter request
// may carry.
constexpr std::int32_t MaxDefinitionFields = 1024;
// Counts secondary indexes only. The primary index and the text index come on top, so a request at
// the limit carries 30 + 2 = 32 index definitions.
constexpr std::int32_t MaxDefinitionIndexes = 30;
// The most fields a locate names, and the Words that carry them.
constexpr std::int32_t MaxLocateFields = 128;
// The rights of the table requests (bits of the user's rights).
constexpr std::uint8_t TableRightDelete = 3;
// Asked for by create, copy and both add-index requests.
constexpr std::uint8_t TableRightCreate = 4;
constexpr std::uint8_t TableRightAlter = 5;
// Asked for by the requests that delete a table, one index or all indexes, and by a create that
// replaces a table.
constexpr std::uint8_t TableRightDrop = 6;
constexpr std::uint8_t TableRightRename = 7;
// Shared by repair, upgrade and optimise.
constexpr std::uint8_t TableRightMaintain = 8;
// A parameter's length takes 4 bytes of the message.
constexpr std::int32_t TableParameterLengthBytes = 4;

// The full-text parameters of a create or alter request: the stop words
// (none given for the count -1) and the two character sets.
struct TTextIndexParams {
  // Null and an empty list mean different things: null is the count -1, an empty list the count 0.
  // The cursor gets only the raw pointer, so this struct has to live until the create or alter
  // call has returned.
  std::unique_ptr<TMORVATLocaleStringList> StopWords;
  TMORVATCharSet SpaceChars{};
  TMORVATCharSet IncludeChars{};
};

// The definitions of a create or alter request.
struct TDefinitions {
  // The handlers keep this struct in a local until the cursor's call is done, because ApplyTo
  // leaves the fields owned here.
  std::vector<TMORVATFieldDefinition> Fields;
  std::uint8_t NumberOfIndexes = 0;
  // Indexed by position: 0 for the primary index, 1 to NumberOfIndexes for the secondary ones,
  // TextIndexPos for the text index.
  TMORVATIndexDefinitions Indexes{};

  // The table's new structure; the fields stay here.
  void ApplyTo(TMORVATNewTable& Table) const {
    Table.FieldDefinitions = Fields;
    Table.NumberOfIndexes = NumberOfIndexes;
    Table.IndexDefinitions = Indexes;
  }
};

// Puts back the events the cursor held before a request put its own, on
// every way out.
class TTableEventsGuard {
 public:
  // Copies the four events and leaves them on the cursor, so an event the request does not replace
  // keeps working during the operation. Construct the guard before the first Send method, or it
  // would save the request's own event and put that back.
  explicit TTableEventsGuard(TMORVATCursor& C)
      : FCursor(C),
        FProgress(C.OnProgress),
        FSteppedProgress(C.OnSteppedProgress),
        FLog(C.OnLog),
        FDataLost(C.OnDataLost) {}
  ~TTableEventsGuard() {
    FCursor.OnProgress = std::move(FProgress);
    FCursor.OnSteppedProgress = std::move(FSteppedProgress);
    FCursor.OnLog = std::move(FLog);
    FCursor.OnDataLost = std::move(FDataLost);
  }
  // A copy would put the events back a second time when it is destroyed, so copying is ruled out.
  TTableEventsGuard(const TTableEventsGuard&) = delete;
  TTableEventsGuard& operator=(const TTableEventsGuard&) = delete;

 private:
  TMORVATCursor& FCursor;
  TMORVATProgressEvent FProgress;
  TMORVATSteppedProgressEvent FSteppedProgress;
  TMORVATLogEvent FLog;
  TMORVATDataLostEvent FDataLost;
};

// Lives for one request and holds references only. The callbacks below capture this object, which
// is why they must be off the cursor before it goes.
class TTableRequest {
 public:
  TTableRequest(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session)
      : FThread(Thread), FSession(Session), FQ(*Thread.Codec()) {}

  void Serve(std::uint16_t Code);

 private:
  // Being noreturn, it lets the checks below stand as single lines: what follows a failed check is
  // never run.
  [[noreturn]] static void Raise(TMORVATErrorCode Code) { GetEngineManager().RaiseError(Code); }

  // ---- Reading the request

  TMORVATCursor& Cursor() {
    // An unknown handle and a handle of something that is not a TMORVATCursor both end as null
    // here, and so as the same error.
    auto* cursor = dynamic_cast<TMORVATCursor*>(FSession.FindCursor(FQ.UnpackInteger()));
    if (cursor == nullptr) Raise(ErrInvalidRequest);
    return *cursor;
  }
  // A parameter of exactly Size bytes (the codec bounds it by the message).
  std::vector<std::uint8_t> Bytes(std::size_t Size) {
    // The exact width matters to the callers: they build fixed-size spans on the result or hand
    // its bare pointer to the cursor, and neither checks the length again. A definition one byte
    // short, 767 for 768, is refused here.
    std::vector<std::uint8_t> bytes;
    FQ.UnpackBytes(bytes);
    if (bytes.size() != Size) Raise(ErrUncompressing);
    return bytes;
  }
  using TPosition = TMORVATClientPosition;
  // Reading the position and verifying it are separate steps. The position stands early in the
  // message, but Verify is called only after the later parameters have passed, so a refused
  // request raises before it.
  TPosition Position(TMORVATCursor& C) { return TMORVATClientPosition::Unpack(FQ, C); }
  static void Verify(TMORVATCursor& C, TPosition& P) { P.Verify(C); }
  // A table name of the request: the table of that name in the request's
  // database, whatever path it carries.
  std::string TableName() { return ReducedTableName(FQ.UnpackString()); }
  // The table a structure request acts on, named beside the cursor C. In
  // the session's folder of canned results (the server's temporary folder)
  // only the result's own table.
  std::string TableName(TMORVATCursor& C) {
    // The path is dropped before the comparison, so "../x" is compared as "x".
    std::string name = TableName();
    if (FSession.PrivateDatabase(C.DatabaseManager()) &&
        CompareTableNames(name, C.TableName()) != 0)
      GetEngineManager().RaiseError(ErrNotAuthorized, {.UserName = FSession.UserName(),
                                                       .DatabaseName = C.DatabaseManager().Name()});
    return name;
  }
  // The settings of a create or alter request, in their order, into the
  // table's new settings.
  void Settings(TMORVATNewTable& Table);
  TTextIndexParams TextIndexParams(std::int32_t LocaleID);
  TDefinitions Definitions();

  // The right is looked up for the database of the cursor, so the cursor has to be unpacked first.
  void Require(TMORVATCursor& C, std::uint8_t Right) {
    FSession.CheckRight(C.DatabaseManager(), Right);
  }
  // The cursor as the tool of a structure operation on the named table.
  static void SetUp(TMORVATCursor& C, const std::string& TableName) {
    // Changes the cursor's own settings and nothing here puts them back. The handlers call it
    // after the rights and parameters have passed, so a refusal before that leaves the cursor's
    // table name alone.
    C.SetTableName(TableName);
    C.SetExclusive(true);
    C.SetReadOnly(false);
  }

  // ---- Callbacks to the client while an operation runs

  void SendProgress(TMORVATCursor& C) {
    // The client's flag decides whether this event is set; the cursor's operation itself is always
    // called with false for its own SendProgress and SendLog arguments.
    C.OnProgress = [this](std::uint8_t PercentDone) { FThread.ProgressCallback(PercentDone); };
  }
  void SendSteppedProgress(TMORVATCursor& C) {
    C.OnSteppedProgress = [this](const std::string& Step, std::uint8_t PercentDone) {
      FThread.SteppedProgressCallback(Step, PercentDone);
    };
  }
  void SendLog(TMORVATCursor& C) {
    C.OnLog = [this](const std::string& Line) { FThread.LogCallback(Line); };
  }
  void SendDataLost(TMORVATCursor& C) {
    // Continue and StopAsking go on by reference, so what the callback writes into them is what
    // the running operation reads as the answer.
    C.OnDataLost = [this](TDataLossCause Cause, const std::string& ContextInfo, bool& Continue,
                          bool& StopAsking) {
      FThread.DataLostCallback(Cause, ContextInfo, Continue, StopAsking);
    };
  }

  // ---- The requests

  void Find();
  void Locate();
  void SetRange();
  void CreateTable();
  void AlterTable();
  void RepairTable();
  void UpgradeTable();
  void OptimizeTable();
  void CopyTable();
  void AddIndex(bool Primary);
  void TextIndexParamsReply();

  TMORVATBaseServerThread& FThread;
  TMORVATServerSession& FSession;
  TMORVATMessageCodec& FQ;
};

// An alteration passes through here too, as the new table it contains. The caller needs
// NewLocaleID right afterwards for the stop words, so this must run before TextIndexParams.
void TTableRequest::Settings(TMORVATNewTable& Table) {
  Table.NewLocaleID = FQ.UnpackInteger();
  Table.NewUserMajorVersion = FQ.UnpackWord();
  Table.NewUserMinorVersion = FQ.UnpackWord();
  Table.NewEncrypted = FQ.UnpackBoolean();
  Table.NewPassword = FQ.UnpackString();
  Table.NewDescription = FQ.UnpackString();
  Table.NewIndexPageSize = FQ.UnpackInteger();
  Table.NewBlobBlockSize = FQ.UnpackInteger();
  Table.NewLastAutoIncID = FQ.UnpackInteger();
}

TTextIndexParams TTableRequest::TextIndexParams(std::int32_t LocaleID) {
  TTextIndexParams params;
  // The division limits the loop before it starts: with 40 bytes left at most 10 words can follow,
  // since each has a 4-byte length even when it is empty. A count of 1048576 in a short message is
  // refused without reading a word.
  const std::int32_t count = FQ.UnpackInteger();
  // Each word takes at least its length.
  if (count < -1 || count > FQ.RemainingReplySize() / TableParameterLengthBytes)
    Raise(ErrInvalidRequest);
  if (count >= 0) {
    params.StopWords = std::make_unique<TMORVATLocaleStringList>();
    // The list gets the locale of the new table, not the one the cursor's table has now, and gets
    // it before the first word is added.
    params.StopWords->SetLocaleID(static_cast<std::uint32_t>(LocaleID));
    for (std::int32_t i = 0; i < count; ++i)
      params.StopWords->Add(FQ.UnpackString());
  }
  // Each string lists the members of its set: " -" gives a set of the space and the hyphen.
  params.SpaceChars = StrToCharSet(FQ.UnpackString());
  params.IncludeChars = StrToCharSet(FQ.UnpackString());
  return params;
}

TDefinitions TTableRequest::Definitions() {
  TDefinitions definitions;
  const std::uint16_t fieldCount = FQ.UnpackWord();
  // Checked before the resize, since a Word can claim up to 65535 definitions.
  if (fieldCount > MaxDefinitionFields) Raise(ErrInvalidRequest);
  definitions.Fields.resize(fieldCount);
  for (TMORVATFieldDefinition& field : definitions.Fields) {
    const std::vector<std::uint8_t> bytes = Bytes(FieldDefinitionSize);
    // The span has a fixed extent, so a vector of another length would be undefined behaviour;
    // Bytes has already raised for one.
    field.Load(std::span<const std::uint8_t, FieldDefinitionSize>(bytes.data(), bytes.size()),
               TFieldDefinitionImage::AllMembers);
  }
  definitions.NumberOfIndexes = FQ.UnpackByte();
  // Must stay ahead of the loop, which uses the count as an array position.
  if (definitions.NumberOfIndexes > MaxDefinitionIndexes) Raise(ErrInvalidRequest);
  const auto load = [&](std::size_t Pos) {
    const std::vector<std::uint8_t> bytes = Bytes(IndexDefinitionSize);
    definitions.Indexes[Pos].Load(
        std::span<const std::uint8_t, IndexDefinitionSize>(bytes.data(), bytes.size()));
  };
  // The comparison is "<=" because position 0 is sent as well, even when there is no primary
  // index. A count of 1 reads positions 0 and 1, and the text index after them makes three
  // definitions.
  for (std::size_t pos = 0; pos <= definitions.NumberOfIndexes; ++pos)
    load(pos);
  load(TextIndexPos);
  return definitions;
}

void TTableRequest::Find() {
  TMORVATCursor& C = Cursor();
  TPosition position = Position(C);
  // The width is that of the active index's key, so a key built for another index is refused when
  // its size differs.
  const std::vector<std::uint8_t> key = Bytes(C.KeySize());
  const std::int32_t searchFieldCount = FQ.UnpackInteger();
  const bool isSoftSeek = FQ.UnpackBoolean();
  // Zero means that no partial comparison is asked for, and the length check below is skipped.
  // Otherwise the cursor's keys work out how many bytes would be compared, and that must not pass
  // the end of the key buffer.
  const std::uint16_t partialLength = FQ.UnpackWord();
  const bool wantRecord = FQ.UnpackBoolean();
  // The leading fields and characters compared must lie within the key.
  if (searchFieldCount < 0 || searchFieldCount > C.Keys().KeyFieldCount() ||
      (partialLength != 0 &&
       C.Keys().PartialCompareLength(searchFieldCount, partialLength) > C.KeySize()))
    Raise(ErrInvalidRequest);
  Verify(C, position);
  // Without a wanted record the buffer stays empty and Find gets null in its place.
  std::vector<std::uint8_t> record(wantRecord ? static_cast<std::size_t>(C.RecordSize()) : 0);
  const bool found = C.Find(/*KeyProvided=*/true, key.data(), searchFieldCount, isSoftSeek,
                            partialLength, wantRecord ? record.data() : nullptr);
  // The reply is the result, the cursor's state, then the record if it was asked for. The record
  // is packed even when nothing was found, so the layout follows from the request's flag alone.
  FQ.PackBoolean(found);
  PackCursorState(FQ, C);
  if (wantRecord) FQ.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
}

void TTableRequest::Locate() {
  TMORVATCursor& C = Cursor();
  TPosition position = Position(C);
  const std::uint16_t count = FQ.UnpackWord();
  if (count < 1 || count > MaxLocateFields) Raise(ErrInvalidRequest);
  // The list has a fixed width of 256 bytes whatever the count is; entries after the first count
  // ones are not looked at.
  const std::vector<std::uint8_t> words = Bytes(MaxLocateFields * 2);
  std::vector<std::int16_t> fields(count);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::uint16_t number = LoadLE<std::uint16_t>(words.data() + 2 * i);
    // Field numbers start at 1. The check comes before the narrowing to a signed 16-bit number and
    // before fields.back() is used to look up a definition.
    if (number < 1 || number > C.PhysicalFieldCount()) Raise(ErrInvalidRequest);
    fields[i] = static_cast<std::int16_t>(number);
  }
  // The values come as a whole record image, each value at its field's place, not as a packed
  // list.
  const std::vector<std::uint8_t> values = Bytes(static_cast<std::size_t>(C.RecordSize()));
  const bool isCaseInsensitive = FQ.UnpackBoolean();
  // Applies to the last field named. For a string field of 10 characters 0 to 10 pass and 11 is
  // refused; the count check above makes sure that there is a last field.
  const std::uint16_t lastPartialLength = FQ.UnpackWord();
  const bool wantRecord = FQ.UnpackBoolean();
  // A part of the last field's characters, never more than it holds.
  if (lastPartialLength > C.GetPhysicalFieldDefinition(fields.back()).Length)
    Raise(ErrInvalidRequest);
  Verify(C, position);
  std::vector<std::uint8_t> record(wantRecord ? static_cast<std::size_t>(C.RecordSize()) : 0);
  const bool found = C.Locate(fields, values.data(), isCaseInsensitive, lastPartialLength,
                              wantRecord ? record.data() : nullptr);
  FQ.PackBoolean(found);
  PackCursorState(FQ, C);
  if (wantRecord) FQ.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
}

void TTableRequest::SetRange() {
  TMORVATCursor& C = Cursor();
  TPosition position = Position(C);
  // Both keys are sent at full key width even when only some of their leading fields count.
  const std::vector<std::uint8_t> begin = Bytes(C.KeySize());
  const std::int32_t beginFieldCount = FQ.UnpackInteger();
  const std::vector<std::uint8_t> end = Bytes(C.KeySize());
  const std::int32_t endFieldCount = FQ.UnpackInteger();
  Verify(C, position);
  C.SetRange(/*KeysProvided=*/true, begin.data(), beginFieldCount, end.data(), endFieldCount);
  PackCursorState(FQ, C);
}

void TTableRequest::CreateTable() {
  TMORVATCursor& C = Cursor();
  Require(C, TableRightCreate);
  const std::string name = TableName(C);
  const bool temporary = FQ.UnpackBoolean();
  TMORVATNewTable table;
  Settings(table);
  const TTextIndexParams text = TextIndexParams(table.NewLocaleID);
  // Whether the right to drop is needed depends on the name, the temporary flag and this flag
  // together, so it can only be checked once they are read. Overwriting a name that is not in use
  // needs no such right.
  const bool overwriteExisting = FQ.UnpackBoolean();
  const TDefinitions definitions = Definitions();
  definitions.ApplyTo(table);
  // Replacing a table drops it.
  if (overwriteExisting && C.DatabaseManager().TableExists(name, /*OpenOnly=*/false, temporary))
    Require(C, TableRightDrop);
  SetUp(C, name);
  C.SetTemporary(temporary);
  // The stop words are passed as a pointer into text, null for the count -1. The table is not left
  // open, and the reply carries no parameters.
  C.CreateTable(table, {.TextIndexStopWords = text.StopWords.get(),
                        .TextIndexSpaceChars = text.SpaceChars,
                        .TextIndexIncludeChars = text.IncludeChars,
                        .OverwriteExisting = overwriteExisting,
                        .LeaveOpen = false});
}

void TTableRequest::AlterTable() {
  TMORVATCursor& C = Cursor();
  Require(C, TableRightAlter);
  const std::string name = TableName(C);
  TMORVATAlterTable alteration;
  Settings(alteration);
  const TTextIndexParams text = TextIndexParams(alteration.NewLocaleID);
  // These three flags stand between the text parameters and the definitions, where a create has
  // its overwrite flag.
  alteration.SuppressBackups = FQ.UnpackBoolean();
  const bool sendProgress = FQ.UnpackBoolean();
  const bool sendDataLost = FQ.UnpackBoolean();
  const TDefinitions definitions = Definitions();
  definitions.ApplyTo(alteration);
  alteration.NewTextIndexStopWords = text.StopWords.get();
  alteration.NewTextIndexSpaceChars = text.SpaceChars;
  alteration.NewTextIndexIncludeChars = text.IncludeChars;
  SetUp(C, name);
  // Declared after text and definitions, so the events are back before those locals go, also when
  // AlterTable throws.
  const TTableEventsGuard events(C);
  if (sendProgress) SendProgress(C);
  if (sendDataLost) SendDataLost(C);
  C.AlterTable(alteration);
}

void TTableRequest::RepairTable() {
  TMORVATCursor& C = Cursor();
  Require(C, TableRightMaintain);
  const std::string name = TableName(C);
  const bool verifyOnly = FQ.UnpackBoolean();
  const bool fixBlobSignatures = FQ.UnpackBoolean();
  const bool sendProgress = FQ.UnpackBoolean();
  const bool sendLog = FQ.UnpackBoolean();
  const bool forceIndexRebuild = FQ.UnpackBoolean();
  SetUp(C, name);
  // Kept outside the block so that the events are restored before the reply is packed.
  bool result = false;
  {
    const TTableEventsGuard events(C);
    if (sendProgress) SendSteppedProgress(C);
    if (sendLog) SendLog(C);
    result = C.RepairTable(verifyOnly, fixBlobSignatures, /*SendProgress=*/false,
                           /*SendLog=*/false, forceIndexRebuild);
  }
  FQ.PackBoolean(result);
}

void TTableRequest::UpgradeTable() {
  TMORVATCursor& C = Cursor();
  Require(C, TableRightMaintain);
  const std::string name = TableName(C);
  const bool sendProgress = FQ.UnpackBoolean();
  const bool sendLog = FQ.UnpackBoolean();
  SetUp(C, name);
  const TTableEventsGuard events(C);
  if (sendProgress) SendSteppedProgress(C);
  if (sendLog) SendLog(C);
  C.UpgradeTable(/*SendProgress=*/false, /*SendLog=*/false);
}

void TTableRequest::OptimizeTable() {
  TMORVATCursor& C = Cursor();
  Require(C, TableRightMaintain);
  const std::string name = TableName(C);
  const std::string indexName = FQ.UnpackString();
  const bool suppressBackups = FQ.UnpackBoolean();
  const bool sendProgress = FQ.UnpackBoolean();
  SetUp(C, name);
  const TTableEventsGuard events(C);
  if (sendProgress) SendProgress(C);
  C.OptimizeTable(indexName, suppressBackups, /*SendProgress=*/false);
}

void TTableRequest::CopyTable() {
  TMORVATCursor& C = Cursor();
  Require(C, TableRightCreate);
  std::string databaseName = FQ.UnpackString();
  // Read without the cursor's check, since the copy's name is not meant to be that of the cursor's
  // own table.
  const std::string tableName = TableName();
  const bool copyIndexes = FQ.UnpackBoolean();
  const bool sendProgress = FQ.UnpackBoolean();
  // An older client sends no such flag, and unpacking one would run past its parameters. The data
  // is copied for it.
  const bool copyData =
      FThread.ClientVersion() >= CopyDataClientVersion ? FQ.UnpackBoolean() : true;
  // A folder stays below the cursor's database's folder; a database is
  // found by name by the cursor, through the session.
  if (NameIncludesPath(databaseName))
    databaseName = ConfineServerFolder(FSession, C.DatabaseManager(), databaseName);
  {
    const TTableEventsGuard events(C);
    if (sendProgress) SendProgress(C);
    C.CopyTable(databaseName, tableName, copyIndexes, /*SendProgress=*/false, copyData);
  }
  PackCursorState(FQ, C);
}

void TTableRequest::AddIndex(bool Primary) {
  TMORVATCursor& C = Cursor();
  Require(C, TableRightCreate);
  TPosition position = Position(C);
  const std::vector<std::uint8_t> bytes = Bytes(IndexDefinitionSize);
  TMORVATIndexDefinition definition;
  definition.Load(std::span<const std::uint8_t, IndexDefinitionSize>(bytes.data(), bytes.size()));
  const bool sendProgress = FQ.UnpackBoolean();
  // The version is tested first, so for an older client the flag is not unpacked and counts as
  // false.
  const bool sendDataLost =
      FThread.ClientVersion() >= IndexDataLostClientVersion && FQ.UnpackBoolean();
  Verify(C, position);
  // Both are filled by the callback below and declared outside the guard's block, so they outlive
  // the callback that refers to them.
  bool violation = false;
  std::exception_ptr failure;
  {
    const TTableEventsGuard events(C);
    if (sendProgress) SendProgress(C);
    if (sendDataLost) {
      SendDataLost(C);
    } else {
      // Nobody to ask: a duplicate key or a failure at a record stops the
      // build, the table as it was, rather than losing the client's records
      // or keys unasked. The build asks while it handles the failure.
      C.OnDataLost = [&](TDataLossCause Cause, const std::string&, bool& Continue, bool&) {
        if (Cause == dlKeyViolation)
          violation = true;
        else
          failure = std::current_exception();
        // The callback only notes the reason and says stop. Raising waits until the build has
        // ended and the events are back.
        Continue = false;
      };
    }
    if (Primary)
      C.AddPrimaryIndex(definition);
    else
      C.AddSecondaryIndex(definition);
  }
  // Rethrowing keeps the error that stopped the build, so the client hears of that cause; the
  // duplicate-key error is raised only without one.
  if (failure != nullptr) std::rethrow_exception(failure);
  if (violation)
    GetEngineManager().RaiseError(ErrDuplicateKey,
                                  {.DatabaseName = C.ProperDatabaseName(),
                                   .TableName = C.ProperTableName(),
                                   .IndexName = std::string(definition.IndexName.Str())});
  PackCursorState(FQ, C);
}

void TTableRequest::TextIndexParamsReply() {
  TMORVATCursor& C = Cursor();
  const TMORVATLocaleStringList& stopWords = C.TextStopWords();
  // The count tells the client where the words end: two words give five parameters, the count, the
  // words and the two sets.
  FQ.PackInteger(stopWords.Count());
  for (int i = 0; i < stopWords.Count(); ++i)
    FQ.PackString(stopWords.Strings(i));
  FQ.PackString(CharSetToStr(C.TextSpaceChars()));
  FQ.PackString(CharSetToStr(C.TextIncludeChars()));
}

void TTableRequest::Serve(std::uint16_t Code) {
  // The reply is set up as a success before the handler runs. When a handler raises, EndPack is
  // not reached.
  FQ.SetCode(0);
  FQ.BeginPack();
  switch (Code) {
    case REQUEST_FIND:
      Find();
      break;
    case REQUEST_LOCATE:
      Locate();
      break;
    case REQUEST_SETRANGE:
      SetRange();
      break;
    case REQUEST_RESETRANGE: {
      TMORVATCursor& C = Cursor();
      TPosition position = Position(C);
      Verify(C, position);
      C.ResetRange();
      PackCursorState(FQ, C);
      break;
    }
    case REQUEST_CREATETABLE:
      CreateTable();
      break;
    case REQUEST_ALTERTABLE:
      AlterTable();
      break;
    case REQUEST_REPAIRTABLE:
      RepairTable();
      break;
    case REQUEST_UPGRADETABLE:
      UpgradeTable();
      break;
    case REQUEST_EMPTYTABLE: {
      TMORVATCursor& C = Cursor();
      // Works on the table the cursor has open; no name is sent and SetUp is not called.
      Require(C, TableRightDelete);
      C.EmptyTable();
      PackCursorState(FQ, C);
      break;
    }
    case REQUEST_DELETETABLE: {
      TMORVATCursor& C = Cursor();
      Require(C, TableRightDrop);
      SetUp(C, TableName(C));
      C.DeleteTable();
      break;
    }
    case REQUEST_RENAMETABLE: {
      TMORVATCursor& C = Cursor();
      Require(C, TableRightRename);
      const std::string name = TableName(C);
      // Only the old name is held against the cursor's table; the new one is expected to differ.
      const std::string newName = TableName();
      SetUp(C, name);
      C.RenameTable(newName);
      break;
    }
    case REQUEST_OPTIMIZETABLE:
      OptimizeTable();
      break;
    case REQUEST_COPYTABLE:
      CopyTable();
      break;
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX:
      // The two codes carry the same parameters and differ only in which cursor method is called.
      AddIndex(Code == REQUEST_ADDPRIMARYINDEX);
      break;
    case REQUEST_DELETEINDEX: {
      TMORVATCursor& C = Cursor();
      Require(C, TableRightDrop);
      TPosition position = Position(C);
      const std::string indexName = FQ.UnpackString();
      // The index name is read before the position is verified, as it comes after it in the
      // message.
      Verify(C, position);
      C.DeleteIndex(indexName);
      PackCursorState(FQ, C);
      break;
    }
    case REQUEST_DELETEALLINDEXES: {
      TMORVATCursor& C = Cursor();
      Require(C, TableRightDrop);
      TPosition position = Position(C);
      Verify(C, position);
      C.DeleteAllIndexes();
      PackCursorState(FQ, C);
      break;
    }
    case REQUEST_TEXTINDEXPARAMS:
      TextIndexParamsReply();
      break;
    default:
      Raise(ErrInvalidRequest);
  }
  FQ.EndPack();
}

}  // namespace

// Keep this list in step with the switch in Serve: a code listed only here ends there as an
// invalid request, and one handled only there is denied here.
bool IsTableRequest(std::uint16_t RequestCode) {
  switch (RequestCode) {
    case REQUEST_FIND:
    case REQUEST_LOCATE:
    case REQUEST_SETRANGE:
    case REQUEST_RESETRANGE:
    case REQUEST_CREATETABLE:
    case REQUEST_ALTERTABLE:
    case REQUEST_REPAIRTABLE:
    case REQUEST_UPGRADETABLE:
    case REQUEST_EMPTYTABLE:
    case REQUEST_DELETETABLE:
    case REQUEST_RENAMETABLE:
    case REQUEST_OPTIMIZETABLE:
    case REQUEST_COPYTABLE:
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX:
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES:
    case REQUEST_TEXTINDEXPARAMS:
      return true;
    default:
      return false;
  }
}

void ServeTableRequest(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                       std::uint16_t RequestCode) {
  // The temporary lives to the end of this statement, so it outlasts the callbacks that capture
  // it.
  TTableRequest(Thread, Session).Serve(RequestCode);
}

}  // namespace morvat
