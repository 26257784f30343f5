// The remote cursor's requests on keys, whole tables, indexes, streams,
// text files, full-text rules and filters: each packs the parameters in the
// server's order and reads the reply through the bounded reader.

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/cursor/remote_cursor_exchange.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// Servers from these versions on (times 10000): read the stream mode and
// the errors flag (4.17), the data-lost flag of an added index (4.25), the
// copy's CopyData (4.35), answer an activation with its execution time
// (4.06), and do without the filter requests' extra parameter (4.11).
constexpr std::int64_t RemoteStreamModeVersion = 41700;
constexpr std::int64_t RemoteIndexDataLostVersion = 42500;
constexpr std::int64_t RemoteCopyDataVersion = 43500;
constexpr std::int64_t RemoteFilterTimeVersion = 40600;
constexpr std::int64_t RemoteNoExtraFilterParamVersion = 41100;
// The most fields and secondary indexes a structure carries, and the most
// fields a locate names (the Words of its fixed array).
constexpr std::size_t RemoteMaxFields = 1024;
constexpr std::uint8_t RemoteMaxIndexes = 30;
constexpr std::size_t RemoteLocateFields = 128;
// The bytes a parameter's length takes.
constexpr std::uint64_t RemoteParamLength = 4;

// Callers that check their arguments call this before they construct a TRequest, so a refused call
// starts no request and leaves nothing half packed. It does not return, which lets the lines after
// a check rely on the checked value.
[[noreturn]] void RaiseRemoteRequest(TMORVATErrorCode Code, const TMORVATRemoteSession& Session) {
  GetEngineManager().RaiseError(Code, {.RemoteName = Session.GetRemoteLocation()});
}

}  // namespace

// The state block of a reply after which the server cursor may stand in
// another index: its bookmark of any width up to the largest is taken.
void TMORVATRemoteCursor::CommitStateOfAnyWidth(TReply& Reply) {
  // The copy carries its own read position, so looking ahead in it leaves Reply at the start of
  // the state block for the real unpacking below.
  TReply peek = Reply;
  // The bookmark is the eighth parameter of the block, so seven are passed over first. The count
  // must follow the layout of the block: one too few or too many would take the width of another
  // parameter.
  for (int i = 0; i < 7; ++i)
    peek.Param();
  const std::size_t width = peek.Param().size();
  // Checked before anything is stored, so a reply with an oversized bookmark fails while
  // FBookmarkSize still holds the old width. It also bounds the value that the next line narrows
  // to 16 bits.
  Reply.Require(width <= MaxRemoteBookmarkSize);
  // The new width has to be in place before UnpackCursorInfo goes over the block, because the
  // server cursor may now use a bookmark of another size than the one held until here.
  FBookmarkSize = static_cast<std::uint16_t>(width);
  CommitCursorInfo(UnpackCursorInfo(Reply));
}

// ---------------------------------------------------------------------------
// Keys, searches and ranges

bool TMORVATRemoteCursor::ReadSearchReply(TReply& Reply, std::uint8_t* Record) {
  // Dropped before anything is read from the reply, so a reply that proves damaged further on
  // cannot leave the old read-ahead records in use.
  DropReadAhead();
  const bool found = Reply.Boolean();
  // The state is only held in a local here. It is committed after the record has been taken, so a
  // record of the wrong width fails the reply before CommitCursorInfo runs.
  const TCursorInfo info = UnpackCursorInfo(Reply);
  // The record is in the reply only when the request asked for it. Find and Locate pack the same
  // test, Record != nullptr, as their last parameter, and the two must agree or the reply is read
  // out of step. Param accepts exactly FRecordSize bytes, so Record needs room for that many.
  if (Record != nullptr)
    std::memcpy(Record, Reply.Param(static_cast<std::size_t>(FRecordSize)),
                static_cast<std::size_t>(FRecordSize));
  // The state is committed whether or not the search found a record: a result of false still comes
  // with a state block.
  CommitCursorInfo(info);
  return found;
}

// Sends the key with the cursor's position and leaves the reply to ReadSearchReply, which Locate
// shares. Record may be null; the server is then told to send no record and the caller gets just
// the result.
bool TMORVATRemoteCursor::Find(std::span<const std::uint8_t> Key, std::int32_t SearchFieldCount,
                               bool IsSoftSeek, std::uint16_t PartialLength,
                               std::uint8_t* Record) {
  // The constructor opens the session's request and packs the remote id, so it has to stand before
  // the first Pack call. The same holds for each request below.
  TRequest request(*this, REQUEST_FIND);
  PackPosition();
  FSession.Pack(Key.data(), static_cast<std::uint32_t>(Key.size()));
  FSession.PackInteger(SearchFieldCount);
  FSession.PackBoolean(IsSoftSeek);
  FSession.PackWord(PartialLength);
  FSession.PackBoolean(Record != nullptr);
  TReply reply = request.Exchange();
  return ReadSearchReply(reply, Record);
}

bool TMORVATRemoteCursor::Locate(std::span<const std::int16_t> Fields, const std::uint8_t* Values,
                                 bool IsCaseInsensitive, std::uint16_t LastPartialLength,
                                 std::uint8_t* Record) {
  // The upper limit protects the fixed array below: a 129th field would be stored at bytes 256 and
  // 257, past its end. An empty list is refused as well, since it names nothing to search by.
  if (Fields.empty() || Fields.size() > RemoteLocateFields)
    RaiseRemoteRequest(ErrInvalidRequest, FSession);
  // The numbers travel in a fixed array of 128 Words, the rest zero.
  std::array<std::uint8_t, 2 * RemoteLocateFields> words{};
  // Each number takes two bytes, low byte first: Fields = {3, 260} gives 03 00 04 01 and then 252
  // zero bytes. The cast keeps the bits of a negative number, so -1 travels as FF FF.
  for (std::size_t i = 0; i < Fields.size(); ++i)
    StoreLE<std::uint16_t>(words.data() + 2 * i, static_cast<std::uint16_t>(Fields[i]));
  TRequest request(*this, REQUEST_LOCATE);
  PackPosition();
  // The real number of fields goes ahead of the array, because the array has the same size for any
  // count and its zero padding does not show where the list ends.
  FSession.PackWord(static_cast<std::uint16_t>(Fields.size()));
  FSession.Pack(words.data(), static_cast<std::uint32_t>(words.size()));
  // Values is sent as a whole record image and not as a list of values, so it must point to at
  // least FRecordSize readable bytes even when a single field is searched.
  FSession.Pack(Values, static_cast<std::uint32_t>(FRecordSize));
  FSession.PackBoolean(IsCaseInsensitive);
  FSession.PackWord(LastPartialLength);
  FSession.PackBoolean(Record != nullptr);
  TReply reply = request.Exchange();
  return ReadSearchReply(reply, Record);
}

// Each key is followed by its own field count, begin before end. The two keys may differ in size
// and in count, as each is packed from its own span.
void TMORVATRemoteCursor::SetRange(std::span<const std::uint8_t> BeginKey,
                                   std::int32_t BeginFieldCount,
                                   std::span<const std::uint8_t> EndKey,
                                   std::int32_t EndFieldCount) {
  TRequest request(*this, REQUEST_SETRANGE);
  PackPosition();
  FSession.Pack(BeginKey.data(), static_cast<std::uint32_t>(BeginKey.size()));
  FSession.PackInteger(BeginFieldCount);
  FSession.Pack(EndKey.data(), static_cast<std::uint32_t>(EndKey.size()));
  FSession.PackInteger(EndFieldCount);
  ExchangeForState(request);
}

void TMORVATRemoteCursor::ResetRange() {
  TRequest request(*this, REQUEST_RESETRANGE);
  PackPosition();
  ExchangeForState(request);
}

// ---------------------------------------------------------------------------
// Tables

void TMORVATRemoteCursor::PackTableSettings(const TMORVATNewTable& Table,
                                            const TMORVATRemoteTextRules& Rules) {
  // CreateTable and AlterTable both send this block, so a change of its order or of a width here
  // changes both requests. Each packs its own flags around it.
  FSession.PackInteger(Table.NewLocaleID);
  FSession.PackWord(Table.NewUserMajorVersion);
  FSession.PackWord(Table.NewUserMinorVersion);
  FSession.PackBoolean(Table.NewEncrypted);
  FSession.PackString(Table.NewPassword);
  FSession.PackString(Table.NewDescription);
  FSession.PackInteger(Table.NewIndexPageSize);
  FSession.PackInteger(Table.NewBlobBlockSize);
  FSession.PackInteger(Table.NewLastAutoIncID);
  // -1 stands for no stop word list at all, while 0 stands for a list that is empty. With
  // HasStopWords set and two words, 2 goes out followed by the two strings; without it, -1 goes
  // out and no string follows.
  FSession.PackInteger(Rules.HasStopWords ? static_cast<std::int32_t>(Rules.StopWords.size())
                                          : -1);
  if (Rules.HasStopWords)
    for (const std::string& word : Rules.StopWords)
      FSession.PackString(word);
  FSession.PackString(Rules.SpaceChars);
  FSession.PackString(Rules.IncludeChars);
}

void TMORVATRemoteCursor::PackDefinitions(const TMORVATNewTable& Table) {
  std::array<std::uint8_t, FieldDefinitionSize> image{};
  // The cast to a Word cannot lose anything, because CreateTable and AlterTable run
  // CheckDefinitionCounts first, which caps the fields at 1024.
  FSession.PackWord(static_cast<std::uint16_t>(Table.FieldDefinitions.size()));
  for (const TMORVATFieldDefinition& field : Table.FieldDefinitions) {
    field.Store(image, TFieldDefinitionImage::AllMembers);
    FSession.Pack(image.data(), FieldDefinitionSize);
  }
  // Counts the secondary indexes alone. The definitions that follow are two more than this number,
  // the primary index ahead of them and the text index behind.
  FSession.PackByte(Table.NumberOfIndexes);
  std::array<std::uint8_t, IndexDefinitionSize> index{};
  const auto pack = [&](std::size_t Pos) {
    Table.IndexDefinitions[Pos].Store(index);
    FSession.Pack(index.data(), IndexDefinitionSize);
  };
  // The bound is inclusive because position 0 is the primary index. With NumberOfIndexes = 2 the
  // loop packs positions 0, 1 and 2, and the text index comes last from its own fixed position,
  // which makes four definitions.
  for (std::size_t pos = 0; pos <= Table.NumberOfIndexes; ++pos)
    pack(pos);
  pack(TextIndexPos);
}

// Has to run before the request is opened and before PackDefinitions, whose loop uses
// NumberOfIndexes as an array bound. 1024 fields and 30 secondary indexes still pass; one more of
// either raises ErrInvalidRequest.
void TMORVATRemoteCursor::CheckDefinitionCounts(const TMORVATNewTable& Table) const {
  if (Table.FieldDefinitions.size() > RemoteMaxFields || Table.NumberOfIndexes > RemoteMaxIndexes)
    RaiseRemoteRequest(ErrInvalidRequest, FSession);
}

// Works by table name, so neither the cursor's position is packed nor a state block read. The
// reply is exchanged for its errors alone: an exception from the server surfaces inside Exchange,
// and then DropReadAhead is not reached.
void TMORVATRemoteCursor::CreateTable(std::string_view TableName, bool Temporary,
                                      const TMORVATNewTable& Table,
                                      const TMORVATRemoteTextRules& Rules,
                                      bool OverwriteExisting) {
  CheckDefinitionCounts(Table);
  TRequest request(*this, REQUEST_CREATETABLE);
  FSession.PackString(TableName);
  FSession.PackBoolean(Temporary);
  PackTableSettings(Table, Rules);
  FSession.PackBoolean(OverwriteExisting);
  PackDefinitions(Table);
  request.Exchange();
  DropReadAhead();
}

// Differs from CreateTable in its flags: the three Booleans stand together between the settings
// and the definitions, and there is no temporary or overwrite flag. The definitions close both
// requests.
void TMORVATRemoteCursor::AlterTable(std::string_view TableName, const TMORVATNewTable& Table,
                                     const TMORVATRemoteTextRules& Rules, bool SuppressBackups,
                                     bool SendProgress, bool SendDataLost) {
  CheckDefinitionCounts(Table);
  TRequest request(*this, REQUEST_ALTERTABLE);
  FSession.PackString(TableName);
  PackTableSettings(Table, Rules);
  FSession.PackBoolean(SuppressBackups);
  FSession.PackBoolean(SendProgress);
  FSession.PackBoolean(SendDataLost);
  PackDefinitions(Table);
  request.Exchange();
  DropReadAhead();
}

// The five flags are all Booleans on the wire, so two of them swapped would go unnoticed by the
// bounded reader; their order here is the only thing that tells them apart. The result is the
// single Boolean of the reply.
bool TMORVATRemoteCursor::RepairTable(std::string_view TableName, bool VerifyOnly,
                                      bool FixBlobSignatures, bool SendProgress, bool SendLog,
                                      bool ForceIndexRebuild) {
  TRequest request(*this, REQUEST_REPAIRTABLE);
  FSession.PackString(TableName);
  FSession.PackBoolean(VerifyOnly);
  FSession.PackBoolean(FixBlobSignatures);
  FSession.PackBoolean(SendProgress);
  FSession.PackBoolean(SendLog);
  FSession.PackBoolean(ForceIndexRebuild);
  TReply reply = request.Exchange();
  DropReadAhead();
  return reply.Boolean();
}

void TMORVATRemoteCursor::UpgradeTable(std::string_view TableName, bool SendProgress,
                                       bool SendLog) {
  TRequest request(*this, REQUEST_UPGRADETABLE);
  FSession.PackString(TableName);
  FSession.PackBoolean(SendProgress);
  FSession.PackBoolean(SendLog);
  request.Exchange();
  DropReadAhead();
}

// Takes no name: the remote id packed by TRequest tells the server which cursor's table is meant.
// Unlike the requests that name a table, it ends in ExchangeForState.
void TMORVATRemoteCursor::EmptyTable() {
  TRequest request(*this, REQUEST_EMPTYTABLE);
  ExchangeForState(request);
}

void TMORVATRemoteCursor::DeleteTable(std::string_view TableName) {
  TRequest request(*this, REQUEST_DELETETABLE);
  FSession.PackString(TableName);
  request.Exchange();
  DropReadAhead();
}

void TMORVATRemoteCursor::RenameTable(std::string_view TableName, std::string_view NewTableName) {
  TRequest request(*this, REQUEST_RENAMETABLE);
  FSession.PackString(TableName);
  FSession.PackString(NewTableName);
  request.Exchange();
  DropReadAhead();
}

void TMORVATRemoteCursor::OptimizeTable(std::string_view TableName, std::string_view IndexName,
                                        bool SuppressBackups, bool SendProgress) {
  TRequest request(*this, REQUEST_OPTIMIZETABLE);
  FSession.PackString(TableName);
  FSession.PackString(IndexName);
  FSession.PackBoolean(SuppressBackups);
  FSession.PackBoolean(SendProgress);
  request.Exchange();
  DropReadAhead();
}

// Names just the target, since the source is the table of this cursor, known by its remote id. No
// position is packed, yet the reply is handled by ExchangeForState.
void TMORVATRemoteCursor::CopyTable(std::string_view NewDatabaseName,
                                    std::string_view NewTableName, bool CopyIndexes,
                                    bool SendProgress, bool CopyData) {
  TRequest request(*this, REQUEST_COPYTABLE);
  FSession.PackString(NewDatabaseName);
  FSession.PackString(NewTableName);
  FSession.PackBoolean(CopyIndexes);
  FSession.PackBoolean(SendProgress);
  // An older server does not expect this parameter, so it is sent from 4.35 on: a server reporting
  // 43500 gets it and one reporting 43400 does not.
  if (FSession.RemoteEngineVersion() >= RemoteCopyDataVersion) FSession.PackBoolean(CopyData);
  ExchangeForState(request);
}

// One request layout serves more than one operation on a text file; the caller picks the operation
// with Code. Fields holds pointers that are followed without a check, so none may be null.
void TMORVATRemoteCursor::TransferTable(TMORVATRequestCode Code, std::string_view FileName,
                                        char Delimiter,
                                        std::span<const TMORVATFieldDefinition* const> Fields,
                                        std::string_view DateFormat, std::string_view TimeFormat,
                                        char DecSeparator, bool Headers, bool SendProgress) {
  if (Fields.size() > RemoteMaxFields) RaiseRemoteRequest(ErrInvalidRequest, FSession);
  TRequest request(*this, Code);
  PackPosition();
  FSession.PackString(FileName);
  FSession.PackByte(static_cast<std::uint8_t>(Delimiter));
  FSession.PackWord(static_cast<std::uint16_t>(Fields.size()));
  std::array<std::uint8_t, FieldDefinitionSize> image{};
  // The definitions go out in the order of Fields, whatever their own numbers are. Each is stored
  // with all its members into the same image, which is then packed at its full fixed size.
  for (const TMORVATFieldDefinition* field : Fields) {
    field->Store(image, TFieldDefinitionImage::AllMembers);
    FSession.Pack(image.data(), FieldDefinitionSize);
  }
  FSession.PackString(DateFormat);
  FSession.PackString(TimeFormat);
  FSession.PackByte(static_cast<std::uint8_t>(DecSeparator));
  FSession.PackBoolean(Headers);
  FSession.PackBoolean(SendProgress);
  ExchangeForState(request);
}

void TMORVATRemoteCursor::LoadFromStream(std::span<const std::uint8_t> Stream, std::uint8_t Mode,
                                         bool SendProgress, bool SendErrors) {
  // The stream travels whole in one request: the position, its size and
  // bytes, the flags.
  const std::uint64_t bytes = Stream.size() + FBookmarkSize + 16 * RemoteParamLength;
  // The estimate adds the bookmark and the length prefixes of 16 parameters, 64 bytes, to the
  // stream: with 1000 bytes and a bookmark of 20 it comes to 1084, plus the header. The second
  // test is there because the size also travels as a signed Integer.
  if (bytes + RemoteHeaderSize > static_cast<std::uint64_t>(RemoteFrameCap) ||
      Stream.size() > static_cast<std::size_t>(INT32_MAX))
    RaiseRemoteRequest(ErrLoadStream, FSession);
  const bool withMode = FSession.RemoteEngineVersion() >= RemoteStreamModeVersion;
  // An old server knows only appending.
  if (!withMode && Mode != 0) RaiseRemoteRequest(ErrInvalidRequest, FSession);
  TRequest request(*this, REQUEST_LOADFROMSTREAM);
  PackPosition();
  // The size goes as a parameter of its own ahead of the bytes, the same form in which
  // SaveToStream gets a stream back.
  FSession.PackInteger(static_cast<std::int32_t>(Stream.size()));
  FSession.Pack(Stream.data(), static_cast<std::uint32_t>(Stream.size()));
  // Mode and SendErrors both depend on the version but do not stand together: SendProgress, which
  // older servers also read, lies between them. That is why the test is made twice.
  if (withMode) FSession.PackByte(Mode);
  FSession.PackBoolean(SendProgress);
  if (withMode) FSession.PackBoolean(SendErrors);
  ExchangeForState(request);
}

void TMORVATRemoteCursor::SaveToStream(std::vector<std::uint8_t>& Stream, std::uint8_t Mode,
                                       bool SendProgress) {
  const bool withMode = FSession.RemoteEngineVersion() >= RemoteStreamModeVersion;
  // Refused before the request opens. Without this check the mode would just be left out for an
  // older server, and the caller would get a result for mode 0 instead.
  if (!withMode && Mode != 0) RaiseRemoteRequest(ErrInvalidRequest, FSession);
  TRequest request(*this, REQUEST_SAVETOSTREAM);
  PackPosition();
  if (withMode) FSession.PackByte(Mode);
  FSession.PackBoolean(SendProgress);
  TReply reply = request.Exchange();
  DropReadAhead();
  // A negative size must be caught before the cast below, which would turn -1 into the largest
  // std::size_t. The next parameter then has to be exactly this long.
  const std::int32_t size = reply.Integer();
  reply.Require(size >= 0);
  const std::uint8_t* data = reply.Param(static_cast<std::size_t>(size));
  const TCursorInfo info = UnpackCursorInfo(reply);
  // The bytes still lie in the reply, so they are copied out here. The assignment waits until the
  // state block has been unpacked: a damaged reply leaves the caller's stream as it was.
  Stream.assign(data, data + size);
  CommitCursorInfo(info);
}

// ---------------------------------------------------------------------------
// Indexes

void TMORVATRemoteCursor::AddIndex(bool Primary, const TMORVATIndexDefinition& Definition,
                                   bool SendProgress, bool SendDataLost) {
  // Primary chooses the request code and nothing else; the parameters are the same for both kinds
  // of index. The name and the key fields travel inside the stored image.
  std::array<std::uint8_t, IndexDefinitionSize> image{};
  Definition.Store(image);
  TRequest request(*this, Primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX);
  PackPosition();
  FSession.Pack(image.data(), IndexDefinitionSize);
  FSession.PackBoolean(SendProgress);
  if (FSession.RemoteEngineVersion() >= RemoteIndexDataLostVersion)
    FSession.PackBoolean(SendDataLost);
  TReply reply = request.Exchange();
  DropReadAhead();
  // The new index may change the bookmark's width, so the state is taken at whatever width the
  // reply carries instead of the present FBookmarkSize. The two deletions below do it for the same
  // reason.
  CommitStateOfAnyWidth(reply);
}

void TMORVATRemoteCursor::DeleteIndex(std::string_view IndexName) {
  TRequest request(*this, REQUEST_DELETEINDEX);
  PackPosition();
  FSession.PackString(IndexName);
  TReply reply = request.Exchange();
  DropReadAhead();
  CommitStateOfAnyWidth(reply);
}

void TMORVATRemoteCursor::DeleteAllIndexes() {
  TRequest request(*this, REQUEST_DELETEALLINDEXES);
  PackPosition();
  TReply reply = request.Exchange();
  DropReadAhead();
  CommitStateOfAnyWidth(reply);
}

// This request is among those that KeepsReadAhead lists, so the read-ahead records are not
// dropped. Header and Password are written after both parameters have been read, which leaves them
// untouched when the reply is damaged.
void TMORVATRemoteCursor::GetDataHeader(std::string_view TableName, TMORVATDataHeader& Header,
                                        std::string& Password) {
  TRequest request(*this, REQUEST_GETDATAHEADER);
  FSession.PackString(TableName);
  TReply reply = request.Exchange();
  std::array<std::uint8_t, DataHeaderSize> bytes{};
  // Param fails the reply unless the parameter is exactly DataHeaderSize bytes long, so the copy
  // cannot read past it.
  std::memcpy(bytes.data(), reply.Param(DataHeaderSize), DataHeaderSize);
  std::string password = reply.String();
  Header.Load(bytes);
  Password = std::move(password);
}

TMORVATRemoteTextRules TMORVATRemoteCursor::GetTextIndexParams() {
  TRequest request(*this, REQUEST_TEXTINDEXPARAMS);
  TReply reply = request.Exchange();
  TMORVATRemoteTextRules rules;
  const std::int32_t count = reply.Integer();
  // Each word takes at least its length in the reply.
  reply.Require(count >= 0 && static_cast<std::size_t>(count) <= reply.Remaining() / 4);
  // Set even when the count is 0, which then means an empty list. The -1 that PackTableSettings
  // sends for no list is not accepted in this reply, since a negative count fails above.
  rules.HasStopWords = true;
  // The check above bounds this allocation by the size of the reply: with 400 bytes remaining, a
  // count above 100 has already failed.
  rules.StopWords.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i)
    rules.StopWords.push_back(reply.String());
  rules.SpaceChars = reply.String();
  rules.IncludeChars = reply.String();
  return rules;
}

// ---------------------------------------------------------------------------
// Filters

TMORVATRemoteFilter TMORVATRemoteCursor::AddExpressionFilter(
    std::span<const std::uint8_t> PackedTree, bool UseExisting, bool CalculateCosts) {
  TRequest request(*this, REQUEST_ADDEXPRFILTER);
  FSession.PackInteger(static_cast<std::int32_t>(PackedTree.size()));
  FSession.Pack(PackedTree.data(), static_cast<std::uint32_t>(PackedTree.size()));
  // The server's filter owns the tree it rebuilds.
  FSession.PackBoolean(/*FreeTokens=*/true);
  FSession.PackBoolean(UseExisting);
  // Servers before 4.11 read one more Boolean between UseExisting and CalculateCosts. Leaving it
  // out would make them take CalculateCosts for it; sending it to a newer server would shift the
  // parameters the other way.
  if (FSession.RemoteEngineVersion() < RemoteNoExtraFilterParamVersion)
    FSession.PackBoolean(false);
  FSession.PackBoolean(CalculateCosts);
  TReply reply = request.Exchange();
  TMORVATRemoteFilter filter;
  filter.Handle = reply.Integer();
  // The level is optional in the reply. When nothing remains after the handle, the filter keeps
  // the level it was constructed with.
  if (reply.Remaining() > 0) filter.OptimizeLevel = reply.Byte();
  return filter;
}

// Sends no tree, unlike AddExpressionFilter, and returns the bare handle, to be passed to
// ActivateFilter, DeactivateFilter and DropFilter.
std::int32_t TMORVATRemoteCursor::AddCallbackFilter(bool UseExisting, bool CalculateCosts) {
  TRequest request(*this, REQUEST_ADDCALLBACKFILTER);
  FSession.PackBoolean(UseExisting);
  if (FSession.RemoteEngineVersion() < RemoteNoExtraFilterParamVersion)
    FSession.PackBoolean(false);
  FSession.PackBoolean(CalculateCosts);
  TReply reply = request.Exchange();
  return reply.Integer();
}

// The common path of the three filter methods below: the position and the handle go out, and the
// cursor's new state comes back.
double TMORVATRemoteCursor::FilterRequest(TMORVATRequestCode Code, std::int32_t Handle) {
  TRequest request(*this, Code);
  PackPosition();
  FSession.PackInteger(Handle);
  TReply reply = request.Exchange();
  DropReadAhead();
  double seconds = 0;
  // The time stands ahead of the state block, so it has to be read exactly when the server sent
  // it, or the block would be read from the wrong place. A 4.05 server (40500) sends none, and the
  // result is 0, as it is for the other two codes.
  if (Code == REQUEST_ACTIVATEFILTER && FSession.RemoteEngineVersion() >= RemoteFilterTimeVersion)
    seconds = reply.Double();
  CommitCursorInfo(UnpackCursorInfo(reply));
  return seconds;
}

void TMORVATRemoteCursor::DropFilter(std::int32_t Handle) {
  FilterRequest(REQUEST_DROPFILTER, Handle);
}

double TMORVATRemoteCursor::ActivateFilter(std::int32_t Handle) {
  return FilterRequest(REQUEST_ACTIVATEFILTER, Handle);
}

void TMORVATRemoteCursor::DeactivateFilter(std::int32_t Handle) {
  FilterRequest(REQUEST_DEACTIVATEFILTER, Handle);
}

}  // namespace morvat
