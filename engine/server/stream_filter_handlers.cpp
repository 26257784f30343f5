/*
 * Serves the remote requests that move text files, streams and BLOB bytes in or out of an open
 * cursor, and that add, drop or switch its filters. HandleStreamFilterRequest screens the request
 * code and builds a handler for that one request, whose Serve picks the method. The method unpacks
 * its parameters, checks them, calls the cursor and packs the reply. Parameters have no names on
 * the wire, so the order of the unpack and pack calls is the protocol itself. A refusal is raised
 * as an engine error and not returned.
 */
#include "engine/server/stream_filter_handlers.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"
#include "engine/server/cursor_state.h"
#include "engine/server/session_requests.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"

namespace morvat {

namespace {

// The rights a request needs, bit n the right of ordinal n.
constexpr std::uint32_t RightToRead = 1u << 0;
constexpr std::uint32_t RightInsert = 1u << 1;
constexpr std::uint32_t RightUpdate = 1u << 2;
constexpr std::uint32_t RightDelete = 1u << 3;
// Clients from these versions on (times 10000): the filter's execution time
// in 750; no extra parameter in 720 and 730; stream mode and errors flag in
// 580 and 590.
constexpr std::int64_t ExecutionTimeVersion = 40600;
// The tests on this use "less than", so a client at exactly 41100 sends no extra parameter, while
// one at 41099 does and has it skipped.
constexpr std::int64_t NoExtraFilterParameterVersion = 41100;
constexpr std::int64_t StreamModeVersion = 41700;
// The stream modes a cursor knows (0 to 2).
constexpr std::uint8_t LastStreamMode = 2;
// Bytes of a parameter's length, and of a message header.
constexpr std::int64_t ParamLengthBytes = 4;
constexpr std::int64_t MessageHeaderBytes = 27;

// Callers rely on this never returning: Cursor(), for one, dereferences its pointer on the next
// line without an else.
[[noreturn]] void RaiseRequestError(TMORVATErrorCode Code) {
  GetEngineManager().RaiseError(Code);
}

// ---- The checks of a filter tree from a peer

[[noreturn]] void RaiseTreeError(const TMORVATCursor& Cursor, const std::string& Message) {
  GetEngineManager().RaiseError(ErrFilterError, {.DatabaseName = Cursor.ProperDatabaseName(),
                                                 .TableName = Cursor.ProperTableName(),
                                                 .Message = Message});
}

// Both ends count, and the test rests on the order in which the enum declares its operators. An
// operator inserted between First and Last would be accepted by the checks below without any
// change here.
bool InRange(TMORVATExprOperator Operator, TMORVATExprOperator First, TMORVATExprOperator Last) {
  return Operator >= First && Operator <= Last;
}

bool IsComparison(TMORVATExprOperator Operator) {
  return InRange(Operator, eoEQ, eoLE);
}

// The operators a function node of a filter evaluates: every function but
// the aggregates and the sub-selects, which no filter holds.
bool IsFilterFunction(TMORVATExprOperator Operator) {
  // The ranges list what is allowed, so an operator outside them is refused until it is added
  // here.
  return Operator == eoUPPER || Operator == eoLOWER || InRange(Operator, eoSUBSTRING, eoCURGUID) ||
         InRange(Operator, eoNULLIF, eoCASERESULT);
}

// Finds the table's field by name, ignoring case, then demands that the number, type, subtype and
// size in the node equal the table's own. The node comes from the peer, so a matching name alone
// does not show that both sides mean the same column.
void CheckFieldNode(const TMORVATCursor& Cursor, const TMORVATExprToken& Node) {
  for (std::int32_t pos = 1; pos <= Cursor.PhysicalFieldCount(); ++pos) {
    const TMORVATFieldDefinition& field = Cursor.GetPhysicalFieldDefinitionByPos(pos);
    if (!AnsiSameText(field.FieldName.View(), Node.FieldName())) continue;
    // The sign is tested before the cast because a FieldNum of -1 would turn into 65535 and could
    // equal a number sent in the node.
    if (field.FieldNum <= 0 || Node.FieldNumber() != static_cast<std::uint16_t>(field.FieldNum) ||
        Node.DataType() != field.DataType || Node.SubType() != field.SubType ||
        Node.DataSize() != static_cast<std::int32_t>(field.DataSize))
      RaiseTreeError(Cursor, "column " + Node.FieldName() + " does not match the table's field");
    return;
  }
  RaiseTreeError(Cursor, "unknown column " + Node.FieldName());
}

// Checks one node's operator and the shape of its operands, then does the same for its children.
// Each token type has its own rule, and a tree passes only if no node raises an error on the way.
void CheckNode(const TMORVATCursor& Cursor, const TMORVATExprToken& Node) {
  const TMORVATExprOperator op = Node.TokenOperator();
  const TMORVATExprToken* left = Node.LeftExpToken();
  const TMORVATExprToken* right = Node.RightExpToken();
  const std::int32_t arguments = Node.ArgumentCount();
  bool fits = false;
  switch (Node.TokenType()) {
    case etUNARY:
      // A unary operator keeps its one operand on the left, so a right operand or an argument list
      // means a malformed node.
      fits = (op == eoNOT || op == eoMINUS || op == eoPLUS) && left != nullptr &&
             right == nullptr && arguments == 0;
      break;
    case etBINARY:
      fits = (IsComparison(op) || op == eoAND || op == eoOR || InRange(op, eoADD, eoDIV) ||
              op == eoMOD) &&
             left != nullptr && right != nullptr && arguments == 0;
      break;
    case etCOMPARE:
      fits = IsComparison(op) && left != nullptr && right != nullptr && arguments == 0;
      break;
    case etEXTBINARY: {
      // These operators keep their operands in the argument list and not in the two links. The
      // count includes the tested value: BETWEEN has 3 with its two bounds, IN has at least 2, and
      // LIKE has 2, or 3 with an escape.
      fits = left == nullptr && right == nullptr;
      if (op == eoLIKE || op == eoNOTLIKE)
        fits = fits && (arguments == 2 || arguments == 3);
      else if (op == eoBETWEEN || op == eoNOTBETWEEN)
        fits = fits && arguments == 3;
      else if (op == eoIN || op == eoNOTIN)
        fits = fits && arguments >= 2;
      else
        fits = false;
      // The tested value and the values it is tested against are all there
      // (a LIKE's escape may be absent).
      for (std::int32_t i = 0;
           fits && i < std::min(arguments, op == eoLIKE || op == eoNOTLIKE ? 2 : arguments); ++i)
        fits = Node.GetArgumentExpToken(i) != nullptr;
      break;
    }
    case etFIELD:
      fits = op == eoNOTDEFINED && left == nullptr && right == nullptr && arguments == 0;
      // Raises its own error on a mismatch, so coming back from it means that the column fits.
      if (fits) CheckFieldNode(Cursor, Node);
      break;
    case etCONST:
      fits = op == eoNOTDEFINED && left == nullptr && right == nullptr && arguments == 0;
      break;
    case etFUNC:
      fits = IsFilterFunction(op) && left == nullptr && right == nullptr;
      break;
    default:
      // An unknown token type leaves fits false and is refused below.
      break;
  }
  // The node is refused before its children are visited, so the descent below only starts from a
  // node of a known shape.
  if (!fits) RaiseTreeError(Cursor, "invalid filter expression node " + Node.TokenLiteral());
  if (left != nullptr) CheckNode(Cursor, *left);
  if (right != nullptr) CheckNode(Cursor, *right);
  // An absent argument, such as a LIKE's escape, is passed over.
  for (std::int32_t i = 0; i < arguments; ++i)
    if (const TMORVATExprToken* argument = Node.GetArgumentExpToken(i))
      CheckNode(Cursor, *argument);
}

// A tree that this request rebuilt, freed unless handed over.
class TOwnedTree {
 public:
  ~TOwnedTree() { FreeExprTree(FTree); }
  // Gives out the pointer itself so that UnpackExprTree can store the tree in it. Whatever it has
  // stored is then freed here if a later step raises an error.
  TMORVATExprToken*& Ref() { return FTree; }
  // Clears the field first, so that the destructor does not free a tree that now belongs to
  // someone else.
  TMORVATExprToken* Release() {
    TMORVATExprToken* tree = FTree;
    FTree = nullptr;
    return tree;
  }

 private:
  TMORVATExprToken* FTree = nullptr;
};

// Puts an event into a cursor's field for one operation and puts the one it
// held back on every way out.
template <class TEvent>
class TInstalledEvent {
 public:
  // The present event is copied into FHeld before the field is overwritten. With Install false the
  // cursor keeps its own event, and the destructor merely puts the same one back.
  TInstalledEvent(TEvent& Field, const TEvent& Event, bool Install) : FField(Field), FHeld(Field) {
    if (Install) FField = Event;
  }
  ~TInstalledEvent() { FField = std::move(FHeld); }
  // A copy would put the held event back a second time, perhaps over one installed since.
  TInstalledEvent(const TInstalledEvent&) = delete;
  TInstalledEvent& operator=(const TInstalledEvent&) = delete;

 private:
  TEvent& FField;
  TEvent FHeld;
};

// The parameters and results of one request.
class TStreamFilterHandler {
 public:
  explicit TStreamFilterHandler(const TMORVATStreamFilterRequest& R)
      : FR(R), FQ(R.Request), FA(R.Reply) {}

  bool Serve(std::uint16_t Code);

 private:
  // ---- Reading the request

  // The request's cursor. On a database the user may no longer read (his
  // rights changed while the cursor was open), only a filter's drop is
  // served; the others get 11288. Every request here works on the cursor's
  // open table: on a cursor never opened, or whose open failed, it is 11308.
  TMORVATCursor& Cursor() {
    // The cursor's handle is the first parameter of each request served here, so a method calls
    // Cursor() before it unpacks anything else. An object of another type under that handle
    // becomes null through the cast and is refused like a missing one.
    auto* cursor = dynamic_cast<TMORVATCursor*>(FR.Cursors.FindObject(FQ.UnpackInteger()));
    if (cursor == nullptr || !cursor->IsOpen()) RaiseRequestError(ErrInvalidRequest);
    if (FQ.ReceivedCode() != REQUEST_DROPFILTER) Require(*cursor, RightToRead);
    return *cursor;
  }
  // A parameter of exactly Size bytes (15002 for another length).
  std::vector<std::uint8_t> Exactly(std::int64_t Size) {
    std::vector<std::uint8_t> bytes;
    // The peer decides how many bytes arrive. Callers pass data() on as a bare pointer or a
    // fixed-size span, so the length has to be settled here.
    FQ.UnpackBytes(bytes);
    if (static_cast<std::int64_t>(bytes.size()) != Size) RaiseRequestError(ErrUncompressing);
    return bytes;
  }
  // A size, count or offset from the client: never negative.
  std::int32_t NotNegative() {
    const std::int32_t value = FQ.UnpackInteger();
    if (value < 0) RaiseRequestError(ErrInvalidRequest);
    return value;
  }
  // All the rights asked for must be held, not just one of them. Holding read, insert and update
  // (7) when update and delete (12) are needed gives 7 & 12 = 4, which is not 12, so the request
  // is refused. Without a RightsOf function all bits count as held.
  void Require(TMORVATCursor& C, std::uint32_t Rights) const {
    const std::uint32_t held = FR.RightsOf ? FR.RightsOf(C.DatabaseManager()) : ~0u;
    if ((held & Rights) != Rights) RaiseRequestError(ErrNotAuthorized);
  }

  // ---- The requests

  void TextFile(bool Import);
  void LoadStream();
  void SaveStream();
  void BlobRequest(std::uint16_t Code);
  void TextIndexParams();
  void AddExpressionFilter();
  void AddCallbackFilter();
  void FilterRequest(std::uint16_t Code);

  // The handler owns none of these: they refer to the caller's request and its codecs, which must
  // outlive it. FQ is read from and FA is written to.
  const TMORVATStreamFilterRequest& FR;
  TMORVATMessageCodec& FQ;
  TMORVATMessageCodec& FA;
};

// Serves both directions, as their messages have the same layout. The client's position arrives
// early but is verified only after the other parameters have been read and checked, right before
// the table is touched.
void TStreamFilterHandler::TextFile(bool Import) {
  TMORVATCursor& C = Cursor();
  if (Import) Require(C, RightInsert);
  TMORVATClientPosition position = TMORVATClientPosition::Unpack(FQ, C);
  const std::string fileName = FQ.UnpackString();
  const auto delimiter = static_cast<char>(FQ.UnpackByte());
  const std::uint16_t count = FQ.UnpackWord();
  // Checked before the vector is sized, so a count over the limit allocates nothing.
  if (count > TMORVATCursor::MaxTextTransferColumns) RaiseRequestError(ErrInvalidRequest);
  std::vector<TMORVATFieldDefinition> definitions(count);
  for (TMORVATFieldDefinition& definition : definitions) {
    // The span below has a fixed extent, and building it over fewer bytes would be undefined
    // behaviour. Exactly rules that out.
    const std::vector<std::uint8_t> bytes = Exactly(FieldDefinitionSize);
    definition.Load(
        std::span<const std::uint8_t, FieldDefinitionSize>(bytes.data(), FieldDefinitionSize),
        TFieldDefinitionImage::AllMembers);
  }
  const std::string dateFormat = FQ.UnpackString();
  const std::string timeFormat = FQ.UnpackString();
  const auto decSeparator = static_cast<char>(FQ.UnpackByte());
  const bool headers = FQ.UnpackBoolean();
  const bool sendProgress = FQ.UnpackBoolean();
  // The file lies in the database's folder, or nothing is read or written.
  const std::string path =
      FR.ConfineFileName ? FR.ConfineFileName(C.DatabaseManager(), fileName) : fileName;
  // The test takes the confined path and not the name the client sent, because that is the path
  // the export writes to.
  if (!Import && IsEngineFileName(path)) RaiseRequestError(ErrNotAuthorized);
  position.Verify(C);
  // The pointers lead into definitions, which must not be resized or destroyed before the import
  // or export is done.
  std::vector<const TMORVATFieldDefinition*> columns;
  for (const TMORVATFieldDefinition& definition : definitions)
    columns.push_back(&definition);
  {
    // The client's progress event is installed only if the client asked for it and the request has
    // one. The block ends before the reply is packed, so the cursor has its own event back by
    // then.
    TInstalledEvent<TMORVATProgressEvent> progress(C.OnProgress, FR.Progress,
                                                   sendProgress && FR.Progress);
    if (Import)
      C.ImportTable(path, delimiter, columns, dateFormat, timeFormat, decSeparator, headers,
                    /*SendProgress=*/false);
    else
      C.ExportTable(path, delimiter, columns, dateFormat, timeFormat, decSeparator, headers,
                    /*SendProgress=*/false);
  }
  PackCursorState(FA, C);
}

// Loads a stream sent in one piece into the cursor's table. After the stream come the mode, the
// progress flag and the errors flag. Clients before StreamModeVersion send only the progress flag
// and get mode 0 without error events.
void TStreamFilterHandler::LoadStream() {
  TMORVATCursor& C = Cursor();
  Require(C, RightInsert);
  TMORVATClientPosition position = TMORVATClientPosition::Unpack(FQ, C);
  const std::int32_t size = NotNegative();
  const std::vector<std::uint8_t> stream = Exactly(size);
  const bool withMode = FR.ClientVersion >= StreamModeVersion;
  const std::uint8_t mode = withMode ? FQ.UnpackByte() : 0;
  const bool sendProgress = FQ.UnpackBoolean();
  // The order of the operands matters: the flag is unpacked only if the client sends it. The other
  // way round, an older client's message would be read past its last parameter.
  const bool sendErrors = withMode && FQ.UnpackBoolean();
  if (mode > LastStreamMode) RaiseRequestError(ErrInvalidRequest);
  // Mode 2 changes and deletes records too.
  if (mode == 2) Require(C, RightUpdate | RightDelete);
  position.Verify(C);
  {
    TInstalledEvent<TMORVATProgressEvent> progress(C.OnProgress, FR.Progress,
                                                   sendProgress && FR.Progress);
    // Errors are reported to the client in mode 2 only. In the other modes the flag is still read
    // but has no effect.
    TInstalledEvent<TMORVATCacheErrorEvent> errors(C.OnCacheError, FR.CacheError,
                                                   mode == 2 && sendErrors && FR.CacheError);
    C.LoadFromStream(stream, mode, /*SendProgress=*/false, /*SendErrors=*/false);
  }
  PackCursorState(FA, C);
}

// Builds the whole stream in memory, then measures it against the frame cap before anything is
// packed, so a refusal leaves no half-written reply. The right to read, which Cursor() has already
// demanded, is enough here.
void TStreamFilterHandler::SaveStream() {
  TMORVATCursor& C = Cursor();
  TMORVATClientPosition position = TMORVATClientPosition::Unpack(FQ, C);
  const std::uint8_t mode = FR.ClientVersion >= StreamModeVersion ? FQ.UnpackByte() : 0;
  const bool sendProgress = FQ.UnpackBoolean();
  if (mode > LastStreamMode) RaiseRequestError(ErrInvalidRequest);
  position.Verify(C);
  std::vector<std::uint8_t> stream;
  {
    TInstalledEvent<TMORVATProgressEvent> progress(C.OnProgress, FR.Progress,
                                                   sendProgress && FR.Progress);
    C.SaveToStream(stream, mode, /*SendProgress=*/false);
  }
  // The whole stream goes in one reply.
  if (MessageHeaderBytes + 2 * ParamLengthBytes + 4 + static_cast<std::int64_t>(stream.size()) +
          CursorStateBytes(C) >
      FA.FrameCap())
    RaiseRequestError(ErrSaveStream);
  // The size goes first as a parameter of its own. It and the bytes are the two parameters whose
  // lengths the check above counts, while CursorStateBytes stands for the rest of the reply.
  FA.PackInteger(static_cast<std::int32_t>(stream.size()));
  FA.Pack(stream.data(), static_cast<std::uint32_t>(stream.size()));
  PackCursorState(FA, C);
}

// The four BLOB requests all begin with a field number and the client's copy of the record. A put
// or truncate hands that copy to the cursor as a writable buffer and sends it back, so the client
// gets any change made to it. No cursor state follows in these replies.
void TStreamFilterHandler::BlobRequest(std::uint16_t Code) {
  TMORVATCursor& C = Cursor();
  const std::uint16_t fieldNum = FQ.UnpackWord();
  std::vector<std::uint8_t> record = Exactly(C.RecordSize());
  // The largest value that one message still carries whole, as the open of
  // a BLOB (640) sends it: the record, the size and the bytes.
  const std::int64_t largest = std::max<std::int64_t>(
      FA.FrameCap() - MessageHeaderBytes - 3 * ParamLengthBytes - C.RecordSize() - 4, 0);
  switch (Code) {
    case REQUEST_GETBLOB: {
      const std::int64_t offset = NotNegative();
      // A count that is not negative is also what the clamp below needs, as its upper bound may
      // not lie under its lower bound of 0.
      const std::int64_t count = NotNegative();
      const bool usePhysical = FQ.UnpackBoolean();
      // For a value of 1000 bytes, offset 900 and count 200 give 100 bytes to read. Offset 1200
      // gives -200, which the clamp turns into 0, so reading past the end yields an empty reply
      // and no error.
      const std::int64_t size = C.GetBlobSize(fieldNum, record.data(), usePhysical);
      // At most what the value holds after Offset.
      const std::int64_t actual = std::clamp<std::int64_t>(size - offset, 0, count);
      // For 1000 bytes this counts 27 for the header, 2 * 4 for the two lengths, 4 for the integer
      // and the 1000 themselves, 1039 in all.
      if (MessageHeaderBytes + 2 * ParamLengthBytes + 4 + actual > FA.FrameCap())
        RaiseRequestError(ErrSaveStream);
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(actual));
      // With nothing to read the vector is empty and its data() may be null, so GetBlob is not
      // called at all.
      const std::int32_t read =
          actual > 0 ? C.GetBlob(fieldNum, record.data(), static_cast<std::int32_t>(offset),
                                 bytes.data(), static_cast<std::int32_t>(actual), usePhysical)
                     : 0;
      FA.PackInteger(read);
      // Packs only the bytes reported as read, and the clamp keeps that number within the buffer
      // whatever GetBlob returned.
      FA.Pack(bytes.data(), static_cast<std::uint32_t>(std::clamp<std::int64_t>(read, 0, actual)));
      return;
    }
    case REQUEST_PUTBLOB: {
      const std::int64_t offset = NotNegative();
      const std::int64_t count = NotNegative();
      const std::vector<std::uint8_t> bytes = Exactly(count);
      const bool usePhysical = FQ.UnpackBoolean();
      // Checked before the value grows: it keeps its size on refusal.
      C.GetBlobSize(fieldNum, record.data(), usePhysical);
      // Offset plus count is how far the write reaches. With a frame cap of 10000 and a record of
      // 100 bytes, largest is 10000 - 27 - 12 - 100 - 4 = 9857, so 900 bytes at offset 9000 are
      // refused. Both numbers are 64 bits wide here, so the sum of two 32-bit values cannot
      // overflow.
      if (offset + count > largest) RaiseRequestError(ErrSaveStream);
      C.PutBlob(fieldNum, record.data(), static_cast<std::int32_t>(offset), bytes.data(),
                static_cast<std::int32_t>(count), usePhysical);
      FA.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
      return;
    }
    case REQUEST_TRUNCATEBLOB: {
      const std::int64_t newSize = NotNegative();
      const bool usePhysical = FQ.UnpackBoolean();
      C.GetBlobSize(fieldNum, record.data(), usePhysical);
      // The new size is held to the same limit as a put, since nothing here makes it smaller than
      // the present one.
      if (newSize > largest) RaiseRequestError(ErrSaveStream);
      C.TruncateBlob(fieldNum, record.data(), static_cast<std::int32_t>(newSize), usePhysical);
      FA.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
      return;
    }
    // Only REQUEST_GETBLOBSIZE gets here, because Serve passes no other code than the four.
    default: {
      const bool usePhysical = FQ.UnpackBoolean();
      FA.PackInteger(C.GetBlobSize(fieldNum, record.data(), usePhysical));
      return;
    }
  }
}

void TStreamFilterHandler::TextIndexParams() {
  TMORVATCursor& C = Cursor();
  C.GetTextIndexParams();
  const TMORVATLocaleStringList& stopWords = C.TextStopWords();
  // The count goes first, so that the client can tell the stop words from the two character sets
  // that follow them as strings.
  FA.PackInteger(stopWords.Count());
  for (int i = 0; i < stopWords.Count(); ++i)
    FA.PackString(stopWords[i]);
  FA.PackString(CharSetToStr(C.TextSpaceChars()));
  FA.PackString(CharSetToStr(C.TextIncludeChars()));
}

// Rebuilds the client's packed expression tree, checks it against the cursor's table and hands it
// to a new filter. Until that last step the tree belongs to this method, so an error raised on the
// way frees it.
void TStreamFilterHandler::AddExpressionFilter() {
  TMORVATCursor& C = Cursor();
  const std::int32_t size = NotNegative();
  const std::vector<std::uint8_t> packed = Exactly(size);
  FQ.UnpackBoolean();  // the client's FreeTokens: the rebuilt tree is the server's
  const bool useExisting = FQ.UnpackBoolean();
  // The value is of no use here, but it has to be passed over, or the next read would take it for
  // the flag that follows.
  if (FR.ClientVersion < NoExtraFilterParameterVersion) FQ.SkipUnpack();
  const bool calculateCosts = FQ.UnpackBoolean();
  TOwnedTree tree;
  if (size > 0)
    UnpackExprTree(packed.data(), size, tree.Ref(), UsesLegacyTokenTypes(FR.ClientVersion));
  // A size of 0 also ends here, as the tree then stays null. The lines below dereference it.
  if (tree.Ref() == nullptr) RaiseTreeError(C, "invalid filter specified");
  // Must come before AddFilter, so that no filter is made from a tree whose columns or operators
  // do not fit this table.
  CheckRemoteFilterTree(C, *tree.Ref());
  const TMORVATFilterOptions options{
      .FreeTokens = true, .UseExisting = useExisting, .CalculateCosts = calculateCosts};
  // A cursor that has all its filters refuses before it takes the tree;
  // once made, the filter owns the tree on every path.
  const bool full = static_cast<std::int32_t>(C.Filters().Filters().size()) >= MaxCursorFilters;
  std::int32_t handle = 0;
  if (full) {
    // The tree is lent and not released: as this call is refused, the tree is still freed here.
    handle = C.AddFilter("", tree.Ref(), nullptr, options);
  } else {
    handle = C.AddFilter("", tree.Release(), nullptr, options);
  }
  FA.PackInteger(handle);
  // A handle of 0 names no filter that could be looked up, so the level is then olNone.
  FA.PackByte(handle != 0 ? C.FindFilter(handle).OptimizeLevel() : olNone);
}

// Adds a filter that has no expression and asks an event about each record. The reply is the
// handle alone, without the optimize level that an expression filter reports.
void TStreamFilterHandler::AddCallbackFilter() {
  TMORVATCursor& C = Cursor();
  const bool useExisting = FQ.UnpackBoolean();
  if (FR.ClientVersion < NoExtraFilterParameterVersion) FQ.SkipUnpack();
  const bool calculateCosts = FQ.UnpackBoolean();
  // A copy, so that moving it into the filter below leaves the request's own event in place.
  TMORVATFilterEvent judge = FR.FilterRecord;
  if (!judge)
    judge = [](TMORVATCursor&, std::int32_t, const std::uint8_t*, std::int32_t) { return false; };
  FA.PackInteger(C.AddFilter(
      "", nullptr, std::move(judge),
      TMORVATFilterOptions{.UseExisting = useExisting, .CalculateCosts = calculateCosts}));
}

// Drop, activate and deactivate share one layout: the cursor, the client's position and the
// filter's handle. The position is verified before the filter is touched, and the reply ends with
// the cursor's state.
void TStreamFilterHandler::FilterRequest(std::uint16_t Code) {
  TMORVATCursor& C = Cursor();
  TMORVATClientPosition position = TMORVATClientPosition::Unpack(FQ, C);
  const std::int32_t handle = FQ.UnpackInteger();
  position.Verify(C);
  switch (Code) {
    case REQUEST_DROPFILTER:
      C.DropFilter(handle);
      break;
    case REQUEST_ACTIVATEFILTER:
      C.ActivateFilter(handle);
      // The time comes before the cursor's state, so an older client must not get it: it would
      // take the number for the beginning of the state.
      if (FR.ClientVersion >= ExecutionTimeVersion) FA.PackDouble(C.FilterExecutionTime());
      break;
    // Only REQUEST_DEACTIVATEFILTER is left, as Serve passes just three codes.
    default:
      C.DeactivateFilter(handle);
      break;
  }
  PackCursorState(FA, C);
}

// Leads each code to its method and returns true once the reply is packed. The codes must match
// those of IsStreamFilterRequest: one added only here is turned away before it arrives, and one
// added only there ends in the default with false.
bool TStreamFilterHandler::Serve(std::uint16_t Code) {
  switch (Code) {
    case REQUEST_IMPORTTABLE:
    case REQUEST_EXPORTTABLE:
      TextFile(Code == REQUEST_IMPORTTABLE);
      return true;
    case REQUEST_LOADFROMSTREAM:
      LoadStream();
      return true;
    case REQUEST_SAVETOSTREAM:
      SaveStream();
      return true;
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
      BlobRequest(Code);
      return true;
    case REQUEST_TEXTINDEXPARAMS:
      TextIndexParams();
      return true;
    case REQUEST_ADDEXPRFILTER:
      AddExpressionFilter();
      return true;
    case REQUEST_ADDCALLBACKFILTER:
      AddCallbackFilter();
      return true;
    case REQUEST_DROPFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER:
      FilterRequest(Code);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsStreamFilterRequest(std::uint16_t RequestCode) {
  switch (RequestCode) {
    case REQUEST_IMPORTTABLE:
    case REQUEST_EXPORTTABLE:
    case REQUEST_LOADFROMSTREAM:
    case REQUEST_SAVETOSTREAM:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_TEXTINDEXPARAMS:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_DROPFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER:
      return true;
    default:
      return false;
  }
}

// A false result means that the code belongs elsewhere, and no parameter has been unpacked by
// then. A request that is served but fails raises an error instead.
bool HandleStreamFilterRequest(const TMORVATStreamFilterRequest& Request) {
  const std::uint16_t code = Request.Request.ReceivedCode();
  if (!IsStreamFilterRequest(code)) return false;
  return TStreamFilterHandler(Request).Serve(code);
}

// Checks every node first and then the type of the whole. A sum of two number columns can pass the
// node checks, but it is refused here because its result is not a boolean.
void CheckRemoteFilterTree(const TMORVATCursor& Cursor, const TMORVATExprToken& Tree) {
  CheckNode(Cursor, Tree);
  if (Tree.DataType() != dtBoolean)
    RaiseTreeError(Cursor, "filter expression must be a boolean expression");
}

}  // namespace morvat
