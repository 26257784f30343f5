/*
 * Runs a cursor that lives on a remote server: a request is packed into the session, exchanged for
 * a reply, and the new position taken from the state block in it. FState and FBookmark hold the
 * client's position, which many requests send along because the server may stand elsewhere.
 * Reading to the next or prior record can fetch several rows at once and hand them out one by one
 * from the kept reply, so the bookmark and the owner's record may point into that reply and must
 * be copied out before it goes. Replies are mostly unpacked into locals first and committed last,
 * so that a damaged one does not leave a half-changed position.
 */
#include "engine/cursor/remote_cursor.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/cursor/remote_cursor_exchange.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_request.h"

namespace morvat {

namespace {

// Callback types the cursor serves.
constexpr std::uint16_t CallbackFilterRecord = 1;
constexpr std::uint16_t CallbackProgress = 2;
constexpr std::uint16_t CallbackSteppedProgress = 4;
constexpr std::uint16_t CallbackLog = 5;
constexpr std::uint16_t CallbackDataLost = 6;
constexpr std::uint16_t CallbackCacheError = 8;
// The server versions from which a filter callback names its cursor (4.40)
// and a cached-update error carries its retrying flag (4.19).
constexpr std::int64_t FilterCursorVersion = 44000;
// Versions are compared as the version times 10000: 4.19 is 41900, and the 41600 tested in
// UnpackDescription is 4.16 on the same scale.
constexpr std::int64_t CacheRetryVersion = 41900;
// The bytes of a parameter's length.
constexpr std::uint64_t ParamLength = 4;

}  // namespace

// Callers go on as if their check had held, so they rely on this leaving by an exception.
void TMORVATRemoteCursor::RaiseDamaged() const {
  GetEngineManager().RaiseError(ErrUncompressing, {.RemoteName = FSession.GetRemoteLocation()});
}

// OwnBookmark copies FBookmarkSize bytes, so it has to run while the old width still stands. With
// a wider value set first it would read past the bookmark in the reply. A value above
// MaxRemoteBookmarkSize is cut to it.
void TMORVATRemoteCursor::SetBookmarkSize(std::uint16_t Value) {
  OwnBookmark();
  FBookmarkSize = static_cast<std::uint16_t>(std::min<std::size_t>(Value, MaxRemoteBookmarkSize));
}

// For requests whose reply is nothing but a state block. If the exchange throws, neither the drop
// nor the commit here is reached.
void TMORVATRemoteCursor::ExchangeForState(TRequest& Request) {
  TReply reply = Request.Exchange();
  DropReadAhead();
  CommitCursorInfo(UnpackCursorInfo(reply));
}

// Ends the run of rows read ahead but keeps the client's position, by copying the record and the
// bookmark out of the reply's bytes. FServerAhead is left as it is: dropping the rows here does
// not move the server's cursor, so a caller that repositions the server clears the flag itself.
void TMORVATRemoteCursor::DropReadAhead() {
  // The owner's current record may be a view of the reply's bytes.
  if (FRecordHolder != nullptr) FRecordHolder->Own();
  // Pointed into the reply, whose bytes the next read-ahead replaces.
  FReadAheadRecord = nullptr;
  OwnBookmark();
  FLocalReply = {};
  FLocalUnpackPos = 0;
}

// Sums are 64 bits wide, so large record and BLOB sizes add up without wrapping, and the frame's
// header counts against the cap too. Callers ask before they create the request, so one that is
// too large raises with nothing packed.
void TMORVATRemoteCursor::CheckRequestSize(std::uint64_t Bytes) const {
  if (Bytes + RemoteHeaderSize > static_cast<std::uint64_t>(RemoteFrameCap))
    GetEngineManager().RaiseError(ErrSaveStream, {.RemoteName = FSession.GetRemoteLocation()});
}

// FBookmarkSize must already be the width the block was sent with, which is why Open, ReadResult
// and SetIndexName take it from the reply first. The result's Bookmark points into the reply and
// is good only as long as those bytes are.
TMORVATRemoteCursor::TCursorInfo TMORVATRemoteCursor::UnpackCursorInfo(TReply& Reply) {
  // The widths are fixed, and so is the block's size: it is taken whole and
  // its ten lengths checked together (a read-ahead reply has one block for
  // every record), as strictly as one parameter after another.
  return CursorInfoAt(Reply.Bytes(TMORVATCursorStateLayout::Size(FBookmarkSize)));
}

// Inline, as ReadStateAt: a read-ahead reads one block for every record.
inline void TMORVATRemoteCursor::CheckCursorInfoAt(const std::uint8_t* At) const {
  using L = TMORVATCursorStateLayout;
  // With a bookmark of 12 bytes the ten parameters take 40 bytes of lengths and 24 + 8 + 12 + 2
  // bytes of values, 86 in all. At must have that many bytes behind it, as nothing here knows
  // where the reply ends.
  const std::size_t width = FBookmarkSize;
  const std::uint8_t* const at = At;
  const auto length = [at](std::size_t Place) { return LoadLE<std::int32_t>(at + Place); };
  // The single & compares all ten lengths without stopping at the first mismatch, which leaves one
  // branch per block instead of ten.
  if (!((length(L::RecordNumber) == 4) & (length(L::PhysicalRecordNumber) == 4) &
        (length(L::RecordCount) == 4) & (length(L::PhysicalRecordsUsed) == 4) &
        (length(L::LastAutoIncID) == 4) & (length(L::LastUpdated) == 8) &
        (length(L::TotalRecordCount) == 4) &
        (length(L::Bookmark) == static_cast<std::int32_t>(width)) & (length(L::IsBOF(width)) == 1) &
        (length(L::IsEOF(width)) == 1)))
    RaiseDamaged();
}

// Checks nothing, so CheckCursorInfoAt must have passed on the same bytes. State may be the
// cursor's own FState, as in ReadAhead. The bookmark is not read here; the caller takes its place
// in the block.
inline void TMORVATRemoteCursor::ReadStateAt(const std::uint8_t* At,
                                             TMORVATRemoteCursorState& State) const {
  using L = TMORVATCursorStateLayout;
  const std::size_t width = FBookmarkSize;
  const std::uint8_t* const at = At;
  // Place is where a parameter's length stands; its value begins 4 bytes further on.
  const auto integer = [at](std::size_t Place) { return LoadLE<std::int32_t>(at + Place + 4); };
  State.RecordNumber = integer(L::RecordNumber);
  State.PhysicalRecordNumber = integer(L::PhysicalRecordNumber);
  State.RecordCount = integer(L::RecordCount);
  State.PhysicalRecordsUsed = integer(L::PhysicalRecordsUsed);
  State.LastAutoIncID = integer(L::LastAutoIncID);
  State.LastUpdated = LoadLE<double>(at + L::LastUpdated + 4);
  State.TotalRecordCount = integer(L::TotalRecordCount);
  // Any byte other than 0 counts as true.
  State.IsBOF = at[L::IsBOF(width) + 4] != 0;
  State.IsEOF = at[L::IsEOF(width) + 4] != 0;
}

inline TMORVATRemoteCursor::TCursorInfo TMORVATRemoteCursor::CursorInfoAt(
    const std::uint8_t* At) const {
  // Raises before anything is read, so a caller gets either a whole state or none.
  CheckCursorInfoAt(At);
  TCursorInfo info;
  ReadStateAt(At, info.State);
  info.Bookmark = At + TMORVATCursorStateLayout::Bookmark + 4;
  return info;
}

// State and bookmark change together here, so that they name the same position. FBookmarkSize must
// still be the width Info was unpacked with. Afterwards the bookmark lies in the cursor's own
// buffer and no longer depends on the reply.
void TMORVATRemoteCursor::CommitCursorInfo(const TCursorInfo& Info) {
  FState = Info.State;
  std::memcpy(FBookmarkBuffer.data(), Info.Bookmark, FBookmarkSize);
  FBookmark = FBookmarkBuffer.data();
}

// After a read-ahead FBookmark may lie in the kept reply; this moves it to the cursor's buffer.
// The early return also keeps memcpy from being given the same bytes as source and target, which
// it does not allow.
void TMORVATRemoteCursor::OwnBookmark() {
  if (FBookmark == FBookmarkBuffer.data()) return;
  std::memcpy(FBookmarkBuffer.data(), FBookmark, FBookmarkSize);
  FBookmark = FBookmarkBuffer.data();
}

// PositionBytes has to match what WritePosition writes, since the room is reserved before the
// writer fills it. Requests that reserve all their parameters in one piece call WritePosition
// directly instead.
void TMORVATRemoteCursor::PackPosition() {
  TMORVATParamWriter params(FSession.PackParameters(PositionBytes()));
  WritePosition(params);
}

void TMORVATRemoteCursor::WritePosition(TMORVATParamWriter& Params) {
  Params.Bytes(FBookmark, FBookmarkSize);
  Params.Boolean(FState.IsBOF);
  Params.Boolean(FState.IsEOF);
  // The server takes up the position it is sent, so after this request it no longer stands past
  // the client. ReadAhead sets the flag again once its own exchange is done.
  FServerAhead = false;
}

// Parameters have to be unpacked in the order the server sent them, also when no handler is set.
// Filter, data-loss and cached-update callbacks are answered; progress and log ones are not. An
// unknown type returns false with nothing unpacked.
bool TMORVATRemoteCursor::ServeCallback(std::uint16_t CallbackType) {
  TMORVATRemoteSession& session = FSession;
  switch (CallbackType) {
    case CallbackFilterRecord: {
      std::vector<std::uint8_t> record(static_cast<std::size_t>(FRecordSize));
      // Unpack gives the number of bytes it got: any other count than the record size means that
      // the two sides disagree about the record.
      if (session.Unpack(record.data(), static_cast<std::uint32_t>(record.size())) != record.size())
        RaiseDamaged();
      const std::int32_t recordNumber = session.UnpackInteger();
      // An older server does not name the cursor, so this cursor's own ID is handed to the
      // handler.
      std::int32_t cursorID = FRemoteID;
      if (session.RemoteEngineVersion() >= FilterCursorVersion) cursorID = session.UnpackInteger();
      // Without a handler the answer is false, and the record does not pass.
      const bool passes = Events.OnFilter && Events.OnFilter(cursorID, record, recordNumber);
      session.AnswerCallback([&] { session.PackBoolean(passes); });
      return true;
    }
    case CallbackProgress: {
      const std::uint16_t percent = session.UnpackWord();
      if (Events.OnProgress) Events.OnProgress(percent);
      return true;
    }
    case CallbackSteppedProgress: {
      const std::string step = session.UnpackString();
      const std::uint16_t percent = session.UnpackWord();
      if (Events.OnSteppedProgress) Events.OnSteppedProgress(step, percent);
      return true;
    }
    case CallbackLog: {
      const std::string message = session.UnpackString();
      if (Events.OnLog) Events.OnLog(message);
      return true;
    }
    case CallbackDataLost: {
      const std::uint8_t cause = session.UnpackByte();
      const std::string context = session.UnpackString();
      // Both flags start with the values the server sent and go back unchanged if there is no
      // handler.
      bool goOn = session.UnpackBoolean();
      bool stopAsking = session.UnpackBoolean();
      if (Events.OnDataLost) Events.OnDataLost(cause, context, goOn, stopAsking);
      session.AnswerCallback([&] {
        session.PackBoolean(goOn);
        session.PackBoolean(stopAsking);
      });
      return true;
    }
    case CallbackCacheError: {
      // Both records share one buffer: with records of 100 bytes the first takes bytes 0 to 99 and
      // the second 100 to 199. The handler gets a span of each.
      std::vector<std::uint8_t> records(2 * static_cast<std::size_t>(FRecordSize));
      const auto size = static_cast<std::uint32_t>(FRecordSize);
      if (session.Unpack(records.data(), size) != size ||
          session.Unpack(records.data() + size, size) != size)
        RaiseDamaged();
      const std::int32_t recordNumber = session.UnpackInteger();
      const std::uint8_t operation = session.UnpackByte();
      bool retrying = false;
      // Unpacked only where the server sends it; otherwise the parameter that follows would be
      // taken for the flag.
      if (session.RemoteEngineVersion() >= CacheRetryVersion) retrying = session.UnpackBoolean();
      // The server's failure follows as the names of an error reply without
      // its code: it is raised here under the callback's code, as a reply's
      // error is, and handed to the handler. A callback too short for the
      // names is damaged.
      std::uint8_t response = 0;
      try {
        session.CheckForException();
      } catch (const EMORVATEngineError& E) {
        // Only the failure raised under the callback's own code is for the handler. Any other
        // error, such as one from a damaged callback, passes on to the caller and no answer is
        // sent.
        if (E.ErrorCode() != session.GetResultCode()) throw;
        if (Events.OnCacheError)
          Events.OnCacheError(recordNumber, operation, retrying, {records.data(), size},
                              {records.data() + size, size}, E, response);
      }
      // The response stays 0 when there is no handler or when no failure was raised.
      session.AnswerCallback([&] { session.PackByte(response); });
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Life and position

void TMORVATRemoteCursor::Create(std::int32_t DatabaseRemoteID) {
  // There is no cursor ID to send yet, so the request goes without one. The ID in the reply is
  // what later requests of this cursor carry, so Create comes before Open.
  TRequest request(*this, REQUEST_CREATECURSOR, false);
  FSession.PackInteger(DatabaseRemoteID);
  TReply reply = request.Exchange();
  FRemoteID = reply.Integer();
}

// Reads the description in front of the state block, if there is one, and tells whether there was.
// It is built in a local and moved to Info at the end, so a damaged description leaves Info as it
// was.
bool TMORVATRemoteCursor::UnpackDescription(TReply& Reply, bool NeedDescription,
                                            TMORVATRemoteTableInfo& Info) {
  // A description starts with a Boolean, a state block with an Integer: the
  // server and the client may count the session's opens of the table
  // differently after a lost close.
  const bool described = Reply.PeekLength() == 1;
  // A first parameter of 1 byte is a description's Boolean, one of 4 bytes a state's Integer. A
  // description nobody asked for is still read, because the state lies behind it; one that was
  // needed and is absent is an error.
  Reply.Require(described || !NeedDescription);
  if (!described) return false;
  TMORVATRemoteTableInfo info;
  info.ReadOnly = Reply.Boolean();
  info.MarkedReadOnly = Reply.Boolean();
  // A table marked as read-only counts as read-only whatever the first flag said.
  if (info.MarkedReadOnly) info.ReadOnly = true;
  std::memcpy(info.DataHeaderBytes.data(), Reply.Param(DataHeaderSize), DataHeaderSize);
  info.DataHeader.Load(info.DataHeaderBytes);
  // Servers before 4.16 send no such parameter, and reading one would put all that follows out of
  // step.
  if (FSession.RemoteEngineVersion() >= 41600) info.Password = Reply.String();
  // Checked before the resize, so a damaged header cannot ask for more definitions than a table
  // may have.
  Reply.Require(info.DataHeader.FieldCount <= MaxFieldCount);
  info.Fields.resize(info.DataHeader.FieldCount);
  for (TMORVATFieldDefinition& field : info.Fields)
    field.Load(std::span<const std::uint8_t, FieldDefinitionSize>(Reply.Param(FieldDefinitionSize),
                                                                  FieldDefinitionSize),
               TFieldDefinitionImage::AllMembers);
  std::memcpy(info.IndexHeaderBytes.data(), Reply.Param(IndexHeaderSize), IndexHeaderSize);
  TMORVATIndexHeader indexHeader;
  indexHeader.Load(info.IndexHeaderBytes);
  Reply.Require(indexHeader.IndexCount <= 30);
  // The reply holds one definition more than IndexCount: a count of 0 brings 1 and the largest
  // allowed, 30, brings 31. The text index's definition follows separately.
  info.Indexes.resize(static_cast<std::size_t>(indexHeader.IndexCount) + 1);
  for (TMORVATIndexDefinition& index : info.Indexes)
    index.Load(std::span<const std::uint8_t, IndexDefinitionSize>(
        Reply.Param(IndexDefinitionSize), IndexDefinitionSize));
  info.TextIndex.Load(std::span<const std::uint8_t, IndexDefinitionSize>(
      Reply.Param(IndexDefinitionSize), IndexDefinitionSize));
  std::memcpy(info.BlobHeaderBytes.data(), Reply.Param(BlobHeaderSize), BlobHeaderSize);
  Info = std::move(info);
  return true;
}

// Works on a copy of the reply, so the caller's place stays in front of the state block and
// UnpackCursorInfo can read it next.
void TMORVATRemoteCursor::TakeStateBookmarkSize(const TReply& Reply) {
  // The state block's bookmark width is the one of the index the server
  // cursor stands in, which the caller knows only from the description: a
  // bookmark of any width up to the largest is taken here.
  TReply peek = Reply;
  // Seven parameters come before the bookmark in a state block, so the length of the eighth is the
  // width wanted.
  for (int i = 0; i < 7; ++i)
    peek.Param();
  const std::size_t width = peek.Param().size();
  Reply.Require(width <= MaxRemoteBookmarkSize);
  // The bookmark held so far is copied under its old width before the new one replaces it.
  OwnBookmark();
  FBookmarkSize = static_cast<std::uint16_t>(width);
}

// Wraps what the session has not read yet without copying it, for replies that did not come from a
// TRequest made here.
TMORVATRemoteCursor::TReply TMORVATRemoteCursor::UnreadReply() const {
  const std::span<const std::uint8_t> bytes = FSession.UnreadReply();
  return TReply(*this, bytes.data(), bytes.size());
}

bool TMORVATRemoteCursor::Open(std::string_view TableName, bool Exclusive, bool ReadOnly,
                               bool NeedDescription, TMORVATRemoteTableInfo& Info,
                               std::uint8_t& IndexPos) {
  // The rows read ahead belong to the earlier opening, so they go even if the request then fails.
  DropReadAhead();
  TRequest request(*this, REQUEST_OPENCURSOR);
  FSession.PackString(TableName);
  FSession.PackBoolean(Exclusive);
  FSession.PackBoolean(ReadOnly);
  TReply reply = request.Exchange();
  const bool described = UnpackDescription(reply, NeedDescription, Info);
  // The state block cannot be taken before its bookmark's width is known, so this has to come
  // between the description and UnpackCursorInfo.
  TakeStateBookmarkSize(reply);
  CommitCursorInfo(UnpackCursorInfo(reply));
  IndexPos = reply.Byte();
  FServerAhead = false;
  return described;
}

// Takes over a cursor the server opened for a statement: its ID, table and state are read from the
// session's unread reply. Results go to locals and are handed over after the last parameter was
// read. FBookmarkSize is the exception, since the state cannot be unpacked without the new width.
bool TMORVATRemoteCursor::ReadResult(TMORVATRemoteResultIdentity& Identity, bool NeedDescription,
                                     TMORVATRemoteTableInfo& Info, std::uint8_t& IndexPos,
                                     TMORVATRemoteResultFields* Fields, bool LegacyTokenTypes) {
  DropReadAhead();
  TReply reply = UnreadReply();
  TMORVATRemoteResultIdentity identity;
  identity.RemoteID = reply.Integer();
  identity.TableName = reply.String();
  identity.Exclusive = reply.Boolean();
  identity.Temporary = reply.Boolean();
  identity.ResultSet = reply.Boolean();
  identity.SourceTable = reply.Boolean();
  TMORVATRemoteTableInfo info;
  const bool described = UnpackDescription(reply, NeedDescription, info);
  // Kept for the catch below. The old bookmark's bytes stay in the buffer until the commit, so
  // putting the width back restores the whole of it. TakeStateBookmarkSize raises before it
  // changes the width and can therefore stand outside the try.
  const std::uint16_t bookmarkSize = FBookmarkSize;
  TakeStateBookmarkSize(reply);
  TCursorInfo state;
  std::uint8_t indexPos = 0;
  try {
    state = UnpackCursorInfo(reply);
    indexPos = reply.Byte();
    if (Fields != nullptr) {
      TMORVATRemoteResultFields fields;
      const std::span<const std::uint8_t> count = reply.Param();
      // The count is a Word, so any length but 2 is refused before two bytes are loaded from it.
      reply.Require(count.size() == 2);
      const std::uint16_t fieldCount = LoadLE<std::uint16_t>(count.data());
      // Each definition is a parameter of its own: no more than the reply holds.
      if (fieldCount > MaxFieldCount ||
          fieldCount > reply.Remaining() / (ParamLength + FieldDefinitionSize))
        GetEngineManager().RaiseError(ErrInvalidRequest,
                                      {.RemoteName = FSession.GetRemoteLocation()});
      fields.Fields.resize(fieldCount);
      for (TMORVATFieldDefinition& field : fields.Fields) {
        field.Load(std::span<const std::uint8_t, FieldDefinitionSize>(
                       reply.Param(FieldDefinitionSize), FieldDefinitionSize),
                   TFieldDefinitionImage::AllMembers);
        // Only an expression field is followed by two more parameters, the size of its tree and
        // the tree's bytes.
        if (!field.ExpressionField) continue;
        const std::int32_t treeSize = reply.Integer();
        const std::span<const std::uint8_t> tree = reply.Param();
        // The size is sent twice, as a number and as the parameter's length, and both must agree
        // before the tree is unpacked.
        reply.Require(treeSize >= 0 && tree.size() == static_cast<std::size_t>(treeSize));
        TMORVATExprToken* root = nullptr;
        UnpackExprTree(tree.empty() ? nullptr : tree.data(), treeSize, root, LegacyTokenTypes);
        fields.Trees.emplace_back(root);
        // The definition points at the same root that Trees was given, so the two lists have to be
        // kept together.
        field.ExpressionTokens = root;
      }
      *Fields = std::move(fields);
    }
  } catch (...) {
    FBookmarkSize = bookmarkSize;
    throw;
  }
  CommitCursorInfo(state);
  FRemoteID = identity.RemoteID;
  Identity = std::move(identity);
  if (described) Info = std::move(info);
  IndexPos = indexPos;
  FServerAhead = false;
  // From here on Close and Free send the server no request for this cursor and only reset the
  // client's side.
  FStatementResult = true;
  return described;
}

void TMORVATRemoteCursor::ReadRunState() {
  // The rows read ahead and the request that fetched them belong to the
  // earlier run: the next read asks the server again.
  DropReadAhead();
  // ReadAhead compares the code in this header with the one it is asked for; clearing it removes
  // the earlier run's code.
  FLastRequestHeader.fill(0);
  FServerAhead = false;
  TReply reply = UnreadReply();
  CommitCursorInfo(UnpackCursorInfo(reply));
}

// FRemoteID is kept, unlike in Free, so a cursor made by Create can be opened again. A statement's
// result only loses its state here.
void TMORVATRemoteCursor::Close() {
  DropReadAhead();
  if (FStatementResult) {
    FState = {};
    return;
  }
  Release(REQUEST_CLOSECURSOR);
  FState = {};
}

void TMORVATRemoteCursor::Free() {
  DropReadAhead();
  if (FStatementResult) {
    FRemoteID = 0;
    return;
  }
  // Has to come before the ID is cleared: both the request and its postponed form need it.
  Release(REQUEST_FREECURSOR);
  FRemoteID = 0;
}

// Lets no exception out, so Close and Free can finish resetting the client's side whatever became
// of the server.
void TMORVATRemoteCursor::Release(TMORVATRequestCode Code) {
  try {
    TRequest request(*this, Code);
    request.Exchange();
  } catch (...) {
    // A server's refusal is of no matter to a cursor that goes. A lost
    // connection that could not be made again leaves the server's cursor
    // open: the session sends the request after its next reconnect.
    try {
      // Only a lost connection postpones the request. If the connection still stands, the server
      // had its chance to answer, and a second attempt would bring nothing new.
      if (FRemoteID != 0 && FSession.LoggedIn() && !FSession.Connected())
        FSession.ReleaseAfterReconnect(Code, FRemoteID);
    } catch (...) {
      // Without memory for it the server keeps the cursor until the
      // session ends.
    }
  }
}

// The position goes out under the old index's width, while the reply's state comes under the new
// one. FBookmarkSize must therefore not change before the exchange is done.
void TMORVATRemoteCursor::SetIndexName(std::string_view IndexName) {
  TRequest request(*this, REQUEST_SETINDEXNAME);
  PackPosition();
  FSession.PackString(IndexName);
  TReply reply = request.Exchange();
  // Also moves the bookmark into the cursor's buffer under the old width, before the width changes
  // below.
  DropReadAhead();
  // The new index's bookmark width comes with the state.
  TReply peek = reply;
  for (int i = 0; i < 7; ++i)
    peek.Param();
  const std::size_t width = peek.Param().size();
  reply.Require(width <= MaxRemoteBookmarkSize);
  // If the state proves damaged the old width comes back, matching the old bookmark, which is
  // still in the buffer.
  const std::uint16_t old = FBookmarkSize;
  FBookmarkSize = static_cast<std::uint16_t>(width);
  try {
    CommitCursorInfo(UnpackCursorInfo(reply));
  } catch (...) {
    FBookmarkSize = old;
    throw;
  }
}

// The target does not depend on where the client stands, so no position is sent.
void TMORVATRemoteCursor::SetToBegin() {
  TRequest request(*this, REQUEST_SETTOBEGIN);
  TReply reply = request.Exchange();
  DropReadAhead();
  // WritePosition did not run for this request, so the flag is cleared by hand; the server now
  // stands where the reply's state says. The other calls that move to a given place do the same.
  FServerAhead = false;
  CommitCursorInfo(UnpackCursorInfo(reply));
}

void TMORVATRemoteCursor::SetToEnd() {
  TRequest request(*this, REQUEST_SETTOEND);
  TReply reply = request.Exchange();
  DropReadAhead();
  FServerAhead = false;
  CommitCursorInfo(UnpackCursorInfo(reply));
}

// The number is sent as given; where the cursor ended up is told by the state in the reply.
void TMORVATRemoteCursor::SetToRecordNumber(std::int32_t RecordNumber) {
  TRequest request(*this, REQUEST_SETTORECNO);
  FSession.PackInteger(RecordNumber);
  TReply reply = request.Exchange();
  DropReadAhead();
  FServerAhead = false;
  CommitCursorInfo(UnpackCursorInfo(reply));
}

// Sends this cursor's position, then the source's ID and position, so the server knows both even
// if it had read ahead for either. Source packs into its own session, so both cursors have to
// share one.
void TMORVATRemoteCursor::SetToCursor(TMORVATRemoteCursor& Source) {
  TRequest request(*this, REQUEST_SETTOCURSOR);
  PackPosition();
  FSession.PackInteger(Source.FRemoteID);
  Source.PackPosition();
  ExchangeForState(request);
}

// Sends the client's position and takes back the state the server finds there. ReadBlock uses it
// to bring the server back after a read-ahead.
void TMORVATRemoteCursor::Refresh() {
  TRequest request(*this, REQUEST_REFRESH);
  PackPosition();
  ExchangeForState(request);
}

// The bookmark goes out with the length of the span, not with FBookmarkSize.
bool TMORVATRemoteCursor::SetToBookmark(std::span<const std::uint8_t> Bookmark, bool NearSet,
                                        bool SuppressChangeDetection) {
  TRequest request(*this, REQUEST_SETTOBOOKMARK);
  FSession.Pack(Bookmark.data(), static_cast<std::uint32_t>(Bookmark.size()));
  FSession.PackBoolean(NearSet);
  FSession.PackBoolean(SuppressChangeDetection);
  TReply reply = request.Exchange();
  DropReadAhead();
  FServerAhead = false;
  const bool found = reply.Boolean();
  // The state is taken whether or not the bookmark was found, as the cursor may have moved either
  // way.
  CommitCursorInfo(UnpackCursorInfo(reply));
  return found;
}

// ---------------------------------------------------------------------------
// Records

TMORVATErrorCode TMORVATRemoteCursor::GetCurrentRecord(std::uint8_t* Record, bool LockIt) {
  // The ID is left out here because it is written below, in one piece with the rest.
  TRequest request(*this, REQUEST_GETCURRECORD, /*WithID=*/false);
  // A lock changes something on the server, so such a request is marked as not to be sent a second
  // time.
  if (LockIt) FSession.SetRequestRepeatable(false);
  // The id, the position, the record and the flag in one piece.
  const auto recordSize = static_cast<std::size_t>(FRecordSize);
  // The room reserved has to match the five writes that follow: the ID, the position with its
  // three parameters, the record and the flag.
  TMORVATParamWriter params(FSession.PackParameters(
      TMORVATParamWriter::IntegerBytes + PositionBytes() + TMORVATParamWriter::BytesOf(recordSize) +
      TMORVATParamWriter::BooleanBytes));
  params.Integer(FRemoteID);
  WritePosition(params);
  // Record goes both ways: its bytes are sent here and overwritten with the server's at the end,
  // once the whole reply has been unpacked.
  params.Bytes(Record, recordSize);
  params.Boolean(LockIt);
  TReply reply = request.Exchange();
  DropReadAhead();
  const TMORVATErrorCode result = reply.Result();
  const TCursorInfo info = UnpackCursorInfo(reply);
  const std::uint8_t* record = reply.Param(static_cast<std::size_t>(FRecordSize));
  CommitCursorInfo(info);
  std::memcpy(Record, record, static_cast<std::size_t>(FRecordSize));
  return result;
}

TMORVATErrorCode TMORVATRemoteCursor::CloneCurrentRecord(
    std::uint8_t* Record, std::vector<std::vector<std::uint8_t>>& BlobValues) {
  // The server reads the record at the position sent. Record and BlobValues are not touched until
  // the last BLOB value has been read.
  TRequest request(*this, REQUEST_CLONECURRECORD);
  PackPosition();
  TReply reply = request.Exchange();
  DropReadAhead();
  const TMORVATErrorCode result = reply.Result();
  const TCursorInfo info = UnpackCursorInfo(reply);
  const std::uint8_t* record = reply.Param(static_cast<std::size_t>(FRecordSize));
  std::vector<std::vector<std::uint8_t>> values;
  // After the record the reply holds a size for each value and, unless it is 0, the bytes. Sizes
  // 5, 0 and 3 thus take five parameters and give three values, the second of them empty.
  while (reply.Remaining() > 0) {
    const std::int32_t size = reply.Integer();
    reply.Require(size >= 0);
    std::vector<std::uint8_t>& value = values.emplace_back();
    if (size > 0) {
      const std::uint8_t* bytes = reply.Param(static_cast<std::size_t>(size));
      value.assign(bytes, bytes + size);
    }
  }
  CommitCursorInfo(info);
  std::memcpy(Record, record, static_cast<std::size_t>(FRecordSize));
  BlobValues = std::move(values);
  return result;
}

// Record may be null, here and in GetPriorRecord: the row is then left in the kept reply, where
// FReadAheadRecord points to it.
TMORVATErrorCode TMORVATRemoteCursor::GetNextRecord(std::uint8_t* Record) {
  return ReadAhead(REQUEST_GETNEXTRECORD, Record);
}

TMORVATErrorCode TMORVATRemoteCursor::GetPriorRecord(std::uint8_t* Record) {
  return ReadAhead(REQUEST_GETPRIORRECORD, Record);
}

// Hands out one row per call and asks the server only when none is left from an earlier request
// with the same code. Result, state and record stand together as one group for each row, so each
// call also moves the client's position by one row.
TMORVATErrorCode TMORVATRemoteCursor::ReadAhead(TMORVATRequestCode Code, std::uint8_t* Record) {
  // Rows read ahead run in one direction. A GetPriorRecord after a GetNextRecord finds the other
  // code here and asks anew, from the client's position and not from the last row fetched.
  const bool sameRun =
      LoadLE<std::uint16_t>(FLastRequestHeader.data() + RemoteHeaderCodeOffset) == Code;
  if (!HasBufferedRecords() || !sameRun) {
    // Record and bookmark must be out of the old reply before HoldReply replaces its buffer, and
    // the request needs the bookmark.
    DropReadAhead();
    TRequest request(*this, Code, /*WithID=*/false);
    TMORVATParamWriter params(FSession.PackParameters(
        TMORVATParamWriter::IntegerBytes + PositionBytes() + TMORVATParamWriter::IntegerBytes));
    params.Integer(FRemoteID);
    WritePosition(params);
    params.Integer(FRecordsToRead);
    request.Exchange();
    // The reply is kept as it came, its buffer taken from the session.
    FSession.HoldReply(FHeldReply);
    FLocalReply = FHeldReply->Bytes();
    FLocalUnpackPos = 0;
    // With 10 records asked for, the server may stand on the tenth while the client is on the
    // first. With 1 both stand on the same row.
    FServerAhead = FRecordsToRead > 1;
  }
  // One group: the result, the state, the record; the position moves on only
  // once the whole group was read.
  const std::uint8_t* const at = FLocalReply.data() + FLocalUnpackPos;
  const std::size_t left = FLocalReply.size() - FLocalUnpackPos;
  TMORVATErrorCode result = 0;
  const std::uint8_t* record = nullptr;
  std::size_t taken = 0;
  try {
    // A group as the server sends one, a Word result and a record of the
    // cursor's size, stands at fixed places: its lengths are checked
    // together. Any other shape is read parameter by parameter.
    using L = TMORVATCursorStateLayout;
    const std::size_t stateSize = L::Size(FBookmarkSize);
    const auto recordSize = static_cast<std::size_t>(FRecordSize);
    // With a bookmark of 12 bytes and records of 100, the state takes 86 bytes and the group 4 + 2
    // + 86 + 4 + 100 = 196. The result is at 4, the state at 6, the record's length at 92 and the
    // record at 96.
    const std::size_t whole = 4 + 2 + stateSize + 4 + recordSize;
    // The size is tested first, because the two lengths are loaded from places that a shorter rest
    // may not have.
    if (left >= whole && LoadLE<std::int32_t>(at) == 2 &&
        LoadLE<std::int32_t>(at + 6 + stateSize) == FRecordSize) {
      // Sound once the lengths are: the state is taken in place, the
      // bookmark left where it lies in the reply.
      CheckCursorInfoAt(at + 6);
      result = LoadLE<std::uint16_t>(at + 4);
      // Written straight into FState, without a local: the check above was the last step that
      // could raise.
      ReadStateAt(at + 6, FState);
      FBookmark = at + 6 + L::Bookmark + 4;
      record = at + 6 + stateSize + 4;
      taken = whole;
    } else {
      TReply group(*this, at, left);
      result = group.Result();
      const TCursorInfo info = UnpackCursorInfo(group);
      const std::span<const std::uint8_t> bytes = group.Param();
      // A result other than 0 may come with a record of any length, even none, because the record
      // is not used then.
      group.Require(result != 0 || bytes.size() == recordSize);
      record = bytes.data();
      taken = group.Position(at);
      // Copies the bookmark, unlike the branch above, which leaves it in the reply.
      CommitCursorInfo(info);
    }
  } catch (...) {
    // A damaged reply is not read again: the next call asks anew.
    DropReadAhead();
    throw;
  }
  // Reached only with a whole group read, so the next call starts exactly at the following group.
  FLocalUnpackPos += taken;
  FReadAheadRecord = result == 0 ? record : nullptr;
  // On a result other than 0 the caller's buffer is cleared, so that it does not keep an earlier
  // row's bytes.
  if (Record != nullptr) {
    if (result == 0)
      std::memcpy(Record, record, static_cast<std::size_t>(FRecordSize));
    else
      std::memset(Record, 0, static_cast<std::size_t>(FRecordSize));
  }
  // A reply read to its end stays until the next request, which drops it:
  // the record read last may be viewed there.
  return result;
}

// BlobValuesBytes counts the same parameters, and a change to one has to be made in the other.
void TMORVATRemoteCursor::PackBlobValues(std::span<const TMORVATRemoteBlobValue> Blobs) {
  FSession.PackInteger(static_cast<std::int32_t>(Blobs.size()));
  for (const TMORVATRemoteBlobValue& blob : Blobs) {
    FSession.PackInteger(blob.RemoteID);
    FSession.PackBoolean(blob.EngineAllocated);
    // Sent for an empty value too: from the 0 the reader knows that no bytes follow.
    FSession.PackInteger(static_cast<std::int32_t>(blob.Bytes.size()));
    // A value of size 0 has no bytes parameter.
    if (!blob.Bytes.empty())
      FSession.PackView(blob.Bytes.data(), static_cast<std::uint32_t>(blob.Bytes.size()));
  }
}

namespace {

// The bytes a post's BLOB values add to its request.
std::uint64_t BlobValuesBytes(std::span<const TMORVATRemoteBlobValue> Blobs) {
  // The count of the values takes 8 bytes and each value 21, plus 4 and its length if it is not
  // empty. Two values of 10 and 0 bytes thus give 8 + 21 + 14 + 21 = 64.
  std::uint64_t bytes = ParamLength + 4;
  for (const TMORVATRemoteBlobValue& blob : Blobs) {
    bytes += 3 * ParamLength + 4 + 1 + 4;
    if (!blob.Bytes.empty()) bytes += ParamLength + blob.Bytes.size();
  }
  return bytes;
}

}  // namespace

void TMORVATRemoteCursor::AppendRecord(const std::uint8_t* Record, bool RefreshFilter,
                                       std::span<const TMORVATRemoteBlobValue> Blobs) {
  // The first part is the ID and the position, four parameters in all; then come the record and
  // one flag. With a bookmark of 12 bytes, a record of 100 and no BLOB values the sum is 34 + 109
  // + 8 = 151.
  CheckRequestSize(4 * ParamLength + 4 + FBookmarkSize + 2 + 2 * ParamLength + FRecordSize + 1 +
                   BlobValuesBytes(Blobs));
  TRequest request(*this, REQUEST_APPENDRECORD);
  PackPosition();
  FSession.Pack(Record, static_cast<std::uint32_t>(FRecordSize));
  FSession.PackBoolean(RefreshFilter);
  PackBlobValues(Blobs);
  ExchangeForState(request);
}

void TMORVATRemoteCursor::ModifyRecord(const std::uint8_t* Record, bool UnlockIt,
                                       bool RefreshFilter,
                                       std::span<const TMORVATRemoteBlobValue> Blobs) {
  // As for AppendRecord but with a second flag, which adds 5 bytes: a length of 4 and the Boolean.
  CheckRequestSize(4 * ParamLength + 4 + FBookmarkSize + 2 + 3 * ParamLength + FRecordSize + 2 +
                   BlobValuesBytes(Blobs));
  TRequest request(*this, REQUEST_MODIFYRECORD);
  PackPosition();
  FSession.Pack(Record, static_cast<std::uint32_t>(FRecordSize));
  FSession.PackBoolean(UnlockIt);
  FSession.PackBoolean(RefreshFilter);
  PackBlobValues(Blobs);
  ExchangeForState(request);
}

// The state in the reply tells where the cursor stands once the record is gone.
void TMORVATRemoteCursor::DeleteRecord(const std::uint8_t* Record, bool RefreshFilter) {
  TRequest request(*this, REQUEST_DELETERECORD);
  PackPosition();
  FSession.Pack(Record, static_cast<std::uint32_t>(FRecordSize));
  FSession.PackBoolean(RefreshFilter);
  ExchangeForState(request);
}

// No state is taken from the reply: the client keeps its position and loses only the rows read
// ahead.
void TMORVATRemoteCursor::CancelRecord() {
  TRequest request(*this, REQUEST_CANCELRECORD);
  request.Exchange();
  DropReadAhead();
}

void TMORVATRemoteCursor::FlushBuffers(bool ForceFlush, bool AdjustBuffers, bool ForceDataHeader,
                                       bool ForceIndexHeader, bool ForceBlobHeader) {
  TRequest request(*this, REQUEST_FLUSHBUFFERS);
  // The order of this list is the order in which the server gets the flags.
  for (bool flag : {ForceFlush, AdjustBuffers, ForceDataHeader, ForceIndexHeader, ForceBlobHeader})
    FSession.PackBoolean(flag);
  request.Exchange();
}

void TMORVATRemoteCursor::FlushOSBuffers() {
  TRequest request(*this, REQUEST_FLUSHOSBUFFERS);
  request.Exchange();
}

// ---------------------------------------------------------------------------
// Locks and table facts

void TMORVATRemoteCursor::LockTable() {
  // The reply to the lock brings a new state, which replaces the client's and ends any read-ahead.
  // UnlockTable takes nothing from its reply.
  TRequest request(*this, REQUEST_LOCKTABLE);
  ExchangeForState(request);
}

void TMORVATRemoteCursor::UnlockTable() {
  TRequest request(*this, REQUEST_UNLOCKTABLE);
  request.Exchange();
}

// RecordNumber names the record to unlock, which need not be the one at the position sent with it.
void TMORVATRemoteCursor::UnlockRecord(std::int32_t RecordNumber) {
  TRequest request(*this, REQUEST_UNLOCKRECORD);
  PackPosition();
  FSession.PackInteger(RecordNumber);
  request.Exchange();
}

// A semaphore that was not obtained is reported as false, as the server's answer, and not as an
// error.
bool TMORVATRemoteCursor::LockSemaphore(std::int32_t Semaphore) {
  TRequest request(*this, REQUEST_LOCKSEMAPHORE);
  FSession.PackInteger(Semaphore);
  return request.Exchange().Boolean();
}

bool TMORVATRemoteCursor::UnlockSemaphore(std::int32_t Semaphore) {
  TRequest request(*this, REQUEST_UNLOCKSEMAPHORE);
  FSession.PackInteger(Semaphore);
  return request.Exchange().Boolean();
}

std::int64_t TMORVATRemoteCursor::TableSize() {
  TRequest request(*this, REQUEST_TABLESIZE);
  return request.Exchange().Int64();
}

// ---------------------------------------------------------------------------
// Record blocks

TMORVATErrorCode TMORVATRemoteCursor::ReadBlock(TMORVATRequestCode Code, std::int32_t& NumRecords,
                                                std::uint8_t* Records, std::uint8_t* Bookmarks,
                                                const std::function<void()>& PackParams) {
  // NumRecords goes in as the number wanted and comes back as the number read. Records and
  // Bookmarks need room for the number wanted.
  if (NumRecords < 0)
    GetEngineManager().RaiseError(ErrInvalidRequest, {.RemoteName = FSession.GetRemoteLocation()});
  // The server reads a block from where it stands: after a read-ahead that
  // is past the client, which brings it back first.
  if (FServerAhead && (Code == REQUEST_READNEXTRECORDBLOCK || Code == REQUEST_READPRIORRECORDBLOCK))
    Refresh();
  // Made after the Refresh above, which is a request of its own, and before PackParams, whose
  // parameters belong to this one.
  TRequest request(*this, Code);
  PackParams();
  TReply reply = request.Exchange();
  DropReadAhead();
  const TMORVATErrorCode result = reply.Result();
  const TCursorInfo info = UnpackCursorInfo(reply);
  const std::int32_t read = reply.Integer();
  // The count decides how much is copied to the caller, so one above what was asked for would
  // overrun the buffers.
  reply.Require(read >= 0 && read <= NumRecords);
  const std::uint8_t* records =
      reply.Param(static_cast<std::size_t>(read) * static_cast<std::size_t>(FRecordSize));
  const std::uint8_t* bookmarks =
      reply.Param(static_cast<std::size_t>(read) * static_cast<std::size_t>(FBookmarkSize));
  CommitCursorInfo(info);
  // With no records read the caller's buffers are left as they are.
  if (read > 0) {
    std::memcpy(Records, records, static_cast<std::size_t>(read) * FRecordSize);
    std::memcpy(Bookmarks, bookmarks, static_cast<std::size_t>(read) * FBookmarkSize);
  }
  NumRecords = read;
  return result;
}

TMORVATErrorCode TMORVATRemoteCursor::ReadRecordBlock(TMORVATRequestCode Code,
                                                      std::int32_t& NumRecords,
                                                      std::uint8_t* Records,
                                                      std::uint8_t* Bookmarks) {
  // These four codes take the number of records as their one parameter. The absolute and bookmark
  // reads send more and have methods of their own.
  if (Code != REQUEST_READFIRSTRECORDBLOCK && Code != REQUEST_READNEXTRECORDBLOCK &&
      Code != REQUEST_READPRIORRECORDBLOCK && Code != REQUEST_READLASTRECORDBLOCK)
    GetEngineManager().RaiseError(ErrInvalidRequest, {.RemoteName = FSession.GetRemoteLocation()});
  // The lambda reads NumRecords while the request is packed, before ReadBlock overwrites it with
  // the number read.
  return ReadBlock(Code, NumRecords, Records, Bookmarks, [&] { FSession.PackInteger(NumRecords); });
}

TMORVATErrorCode TMORVATRemoteCursor::ReadAbsoluteRecordBlock(std::int32_t ReadOffset,
                                                              std::int32_t& NumRecords,
                                                              std::uint8_t* Records,
                                                              std::uint8_t* Bookmarks) {
  // The offset goes before the count.
  return ReadBlock(REQUEST_READABSOLUTERECORDBLOCK, NumRecords, Records, Bookmarks, [&] {
    FSession.PackInteger(ReadOffset);
    FSession.PackInteger(NumRecords);
  });
}

TMORVATErrorCode TMORVATRemoteCursor::ReadBookmarkRecordBlock(
    std::int32_t ReadOffset, std::span<const std::uint8_t> Bookmark, bool ResetPosition,
    std::int32_t& NumRecords, std::uint8_t* Records, std::uint8_t* Bookmarks) {
  // The bookmark names the place to read from, so ReadBlock does no Refresh for this code even
  // after a read-ahead.
  return ReadBlock(REQUEST_READBOOKMARKRECORDBLOCK, NumRecords, Records, Bookmarks, [&] {
    FSession.PackInteger(ReadOffset);
    FSession.Pack(Bookmark.data(), static_cast<std::uint32_t>(Bookmark.size()));
    FSession.PackBoolean(ResetPosition);
    FSession.PackInteger(NumRecords);
  });
}

void TMORVATRemoteCursor::SendRecordBlock(TMORVATRequestCode Code, std::int32_t NumRecords,
                                          std::uint8_t* Records, std::uint8_t* Bookmarks,
                                          const std::function<void(TReply&)>& ReadReply) {
  // Shared by the calls that send a block of records with their bookmarks. What the reply holds
  // differs, so ReadReply unpacks it, and runs after the rows read ahead were dropped.
  if (NumRecords < 0)
    GetEngineManager().RaiseError(ErrInvalidRequest, {.RemoteName = FSession.GetRemoteLocation()});
  const std::size_t recordBytes = static_cast<std::size_t>(NumRecords) * FRecordSize;
  const std::size_t bookmarkBytes = static_cast<std::size_t>(NumRecords) * FBookmarkSize;
  // Four parameters: the ID, the count, the records and the bookmarks. Ten records of 100 bytes
  // with bookmarks of 12 give 16 + 8 + 1000 + 120 = 1144.
  CheckRequestSize(4 * ParamLength + 8 + recordBytes + bookmarkBytes);
  TRequest request(*this, Code);
  FSession.PackInteger(NumRecords);
  FSession.Pack(Records, static_cast<std::uint32_t>(recordBytes));
  FSession.Pack(Bookmarks, static_cast<std::uint32_t>(bookmarkBytes));
  TReply reply = request.Exchange();
  DropReadAhead();
  ReadReply(reply);
}

void TMORVATRemoteCursor::RefreshRecordBlock(std::int32_t NumRecords, std::uint8_t* Records,
                                             std::uint8_t* Bookmarks) {
  SendRecordBlock(REQUEST_REFRESHRECORDBLOCK, NumRecords, Records, Bookmarks, [&](TReply& Reply) {
    const std::size_t recordBytes = static_cast<std::size_t>(NumRecords) * FRecordSize;
    const std::size_t bookmarkBytes = static_cast<std::size_t>(NumRecords) * FBookmarkSize;
    // The reply must bring back as many records and bookmarks as were sent. Both are found before
    // anything is copied, so a damaged reply leaves the caller's buffers alone.
    const TCursorInfo info = UnpackCursorInfo(Reply);
    const std::uint8_t* records = Reply.Param(recordBytes);
    const std::uint8_t* bookmarks = Reply.Param(bookmarkBytes);
    CommitCursorInfo(info);
    std::memcpy(Records, records, recordBytes);
    std::memcpy(Bookmarks, bookmarks, bookmarkBytes);
  });
}

// Sends one record's field values and gets the record and its bookmark back. FieldValues holds the
// values end to end in the order of Fields, and BlobValues has one entry for each BLOB field in
// the same order. The fields are walked twice, first to check and measure, then to pack.
std::int32_t TMORVATRemoteCursor::WriteBlock(
    TMORVATRequestCode Code, std::span<const TMORVATFieldDefinition> Fields,
    std::span<const std::uint8_t> FieldValues,
    std::span<const std::span<const std::uint8_t>> BlobValues, std::uint8_t* Record,
    std::uint8_t* Bookmark) {
  // The parameters, one per field, cut from the field values; the whole
  // request measured before anything is sent.
  std::uint64_t bytes = 3 * ParamLength + 4 + FRecordSize + FBookmarkSize;
  std::size_t at = 0;
  std::size_t blob = 0;
  for (const TMORVATFieldDefinition& field : Fields) {
    // A BLOB field takes 9 bytes and any other its DataSize plus 1. Fields of 4 bytes, a BLOB and
    // 20 bytes thus start at 0, 5 and 14 and need 35 bytes.
    const std::size_t width = field.DataType == dtBlob ? 9 : field.DataSize + 1u;
    if (at + width > FieldValues.size())
      GetEngineManager().RaiseError(ErrInvalidRequest,
                                    {.RemoteName = FSession.GetRemoteLocation()});
    bytes += ParamLength + width;
    if (field.DataType == dtBlob) {
      if (blob >= BlobValues.size())
        GetEngineManager().RaiseError(ErrInvalidRequest,
                                      {.RemoteName = FSession.GetRemoteLocation()});
      bytes += ParamLength + BlobValues[blob++].size();
    }
    at += width;
  }
  CheckRequestSize(bytes);
  TRequest request(*this, Code);
  FSession.Pack(Record, static_cast<std::uint32_t>(FRecordSize));
  FSession.Pack(Bookmark, FBookmarkSize);
  // The second walk starts over and must compute the same widths as the first, which alone checked
  // the bounds.
  at = 0;
  blob = 0;
  for (const TMORVATFieldDefinition& field : Fields) {
    const std::size_t width = field.DataType == dtBlob ? 9 : field.DataSize + 1u;
    FSession.Pack(FieldValues.data() + at, static_cast<std::uint32_t>(width));
    if (field.DataType == dtBlob) {
      const std::span<const std::uint8_t> value = BlobValues[blob++];
      // Sent even when the value is empty, unlike in PackBlobValues; the measuring above counts
      // its length for that reason.
      FSession.PackView(value.data(), static_cast<std::uint32_t>(value.size()));
    }
    at += width;
  }
  TReply reply = request.Exchange();
  DropReadAhead();
  // Record and Bookmark still hold what was sent until the whole reply has been unpacked; then the
  // server's versions replace them.
  const TCursorInfo info = UnpackCursorInfo(reply);
  const std::int32_t count = reply.Integer();
  const std::uint8_t* record = reply.Param(static_cast<std::size_t>(FRecordSize));
  const std::uint8_t* bookmark = reply.Param(FBookmarkSize);
  CommitCursorInfo(info);
  std::memcpy(Record, record, static_cast<std::size_t>(FRecordSize));
  std::memcpy(Bookmark, bookmark, FBookmarkSize);
  return count;
}

std::int32_t TMORVATRemoteCursor::AddRecordBlock(
    std::span<const TMORVATFieldDefinition> Fields, std::span<const std::uint8_t> FieldValues,
    std::span<const std::span<const std::uint8_t>> BlobValues, std::uint8_t* Record,
    std::uint8_t* Bookmark) {
  return WriteBlock(REQUEST_ADDRECORDBLOCK, Fields, FieldValues, BlobValues, Record, Bookmark);
}

std::int32_t TMORVATRemoteCursor::UpdateRecordBlock(
    std::span<const TMORVATFieldDefinition> Fields, std::span<const std::uint8_t> FieldValues,
    std::span<const std::span<const std::uint8_t>> BlobValues, std::uint8_t* Record,
    std::uint8_t* Bookmark) {
  return WriteBlock(REQUEST_UPDATERECORDBLOCK, Fields, FieldValues, BlobValues, Record, Bookmark);
}

std::int32_t TMORVATRemoteCursor::DeleteRecordBlock(std::int32_t NumRecords, std::uint8_t* Records,
                                                    std::uint8_t* Bookmarks) {
  // Set inside the lambda, which SendRecordBlock runs before it returns.
  std::int32_t count = 0;
  SendRecordBlock(REQUEST_DELETERECORDBLOCK, NumRecords, Records, Bookmarks, [&](TReply& Reply) {
    const std::size_t recordBytes = static_cast<std::size_t>(NumRecords) * FRecordSize;
    const TCursorInfo info = UnpackCursorInfo(Reply);
    count = Reply.Integer();
    // The records come back but the bookmarks do not, so the caller's bookmarks stay as they were
    // sent.
    const std::uint8_t* records = Reply.Param(recordBytes);
    CommitCursorInfo(info);
    std::memcpy(Records, records, recordBytes);
  });
  return count;
}

// ---------------------------------------------------------------------------
// BLOBs

void TMORVATRemoteCursor::OpenBlob(std::uint16_t FieldNum, std::uint8_t* Record, std::uint8_t Mode,
                                   bool UsePhysicalFields, bool SystemBlob,
                                   TMORVATBlobBytes& Value) {
  // The value is found through the record sent, not through a position. The reply brings no state
  // either, so the cursor stays where it is.
  TRequest request(*this, REQUEST_OPENBLOB);
  FSession.PackWord(FieldNum);
  FSession.Pack(Record, static_cast<std::uint32_t>(FRecordSize));
  FSession.PackByte(Mode);
  FSession.PackBoolean(UsePhysicalFields);
  FSession.PackBoolean(SystemBlob);
  TReply reply = request.Exchange();
  const std::uint8_t* record = reply.Param(static_cast<std::size_t>(FRecordSize));
  const std::int32_t size = reply.Integer();
  reply.Require(size >= 0);
  // A value of size 0 has no bytes parameter, and asking for one would fail at the reply's end.
  const std::uint8_t* bytes = size > 0 ? reply.Param(static_cast<std::size_t>(size)) : nullptr;
  std::memcpy(Record, record, static_cast<std::size_t>(FRecordSize));
  // Room left uninitialised, then one copy: a grown vector would be cleared
  // first and an assigned one copied byte by byte.
  Value.clear();
  Value.resize(static_cast<std::size_t>(size));
  // Skipped for an empty value, where bytes is null, which memcpy does not allow even for a length
  // of 0.
  if (size > 0) std::memcpy(Value.data(), bytes, static_cast<std::size_t>(size));
}

void TMORVATRemoteCursor::FreeBlob(std::uint16_t FieldNum, const std::uint8_t* Record,
                                   bool UsePhysicalFields, bool SystemBlob) {
  // The record is only sent: nothing is taken from the reply, and the caller's copy stays
  // unchanged.
  TRequest request(*this, REQUEST_FREEBLOB);
  FSession.PackWord(FieldNum);
  FSession.Pack(Record, static_cast<std::uint32_t>(FRecordSize));
  FSession.PackBoolean(UsePhysicalFields);
  FSession.PackBoolean(SystemBlob);
  request.Exchange();
}

void TMORVATRemoteCursor::FreeAllBlobs(bool ForceFree) {
  TRequest request(*this, REQUEST_FREEALLBLOBS);
  FSession.PackBoolean(ForceFree);
  request.Exchange();
}

}  // namespace morvat
