/*
 * Builds messages in one buffer, moves them over a socket and takes received ones apart again. A
 * message is made by BeginPack, the packing calls and EndPack, which compresses, pads and encrypts
 * it before Send; on the other side Receive checks the sizes and reads it whole, and BeginUnpack
 * decrypts and inflates it before the first parameter is unpacked. Both directions share the
 * cipher, the frame cap and the record of the opening exchange, which decides what travels plain.
 * Messages can be set aside and put back, so that another exchange can run in between.
 */
#include "engine/remote/message_codec.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "engine/base/byte_order.h"

namespace morvat {

namespace {

using namespace message_header;

// Socket reads and writes move at most this much at a time.
constexpr std::int32_t TransferStep = 65536;

// Gives 40 for 33 and 40 for 40. It works in 64 bits, so that sums of sizes near the 32-bit limit
// can be compared with the cap before they are narrowed.
constexpr std::int64_t RoundUp8(std::int64_t Bytes) {
  return (Bytes + 7) / 8 * 8;
}

// The codes whose exchange opens a client's connection and travels plain.
bool IsFirstExchangeCode(std::uint16_t Code) {
  return Code == 0 || Code == 10;
}

// The digest of the default signature text, which readers accept as well as
// the engine's own.
const TMD5Digest& DefaultSignatureDigest() {
  static const TMD5Digest digest = MD5DigestString(DefaultEngineSignature);
  return digest;
}

// Moves bytes until Done reaches Need, each step at most TransferStep bytes
// and none past Window: Move(At, Count) sends or receives and answers the
// bytes moved, 0 when the connection is closed, SocketWouldBlock when none
// can move just now, and then Wait() waits for the socket. False when the
// connection closed or Wait gave up.
template <class TMove, class TWait>
bool MoveBytes(std::int32_t& Done, std::int32_t Need, std::int32_t Window, TMove Move, TWait Wait) {
  while (Done < Need) {
    const std::int32_t moved = Move(Done, std::min(Window - Done, TransferStep));
    if (moved > 0)
      Done += moved;
    else if (moved == 0 || !Wait())
      return false;
  }
  return true;
}

// Reads until Have reaches Need, taking whatever has come up to Window
// bytes, each read at most TransferStep bytes. Each read waits for its data
// itself (no poll before it). False when the peer closed, or no byte came
// for Timeout ms. With a deadline, no wait goes past it and none starts
// after it.
bool ReadAtLeast(TMORVATSocketWrapper& Socket, std::uint8_t* Buffer, std::int32_t& Have,
                 std::int32_t Need, std::int32_t Window, std::int32_t Timeout,
                 const std::optional<std::chrono::steady_clock::time_point>& Deadline) {
  while (Have < Need) {
    std::int32_t wait = Timeout;
    if (Deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *Deadline - std::chrono::steady_clock::now())
                            .count();
      // The remaining time is cut to whole milliseconds, so less than one left counts as past.
      // With a time-out of 5000 and 1200 left the wait is 1200; a negative time-out is replaced by
      // what is left.
      if (left <= 0) return false;
      if (wait < 0 || left < wait) wait = static_cast<std::int32_t>(left);
    }
    const std::int32_t moved =
        Socket.ReceiveWaiting(Buffer + Have, std::min(Window - Have, TransferStep), wait);
    // Closed, failed and silent for the whole wait end the read alike; the bytes already taken
    // stay counted in Have.
    if (moved <= 0) return false;
    Have += moved;
  }
  return true;
}

[[noreturn]] void RaiseUncompress() {
  GetEngineManager().RaiseError(ErrUncompressing);
}

// The ending is compared without regard to case: "orders.dat" with the extension ".DAT" gives
// "orders". An empty extension leaves the name as it is.
std::string WithoutExtension(const std::string& Name, const std::string& Extension) {
  if (!Extension.empty() && Name.size() >= Extension.size() &&
      strcasecmp(Name.c_str() + Name.size() - Extension.size(), Extension.c_str()) == 0)
    return Name.substr(0, Name.size() - Extension.size());
  return Name;
}

}  // namespace

TMORVATMessageCodec::TMORVATMessageCodec(TMORVATCodecSide Side) : FSide(Side) {}

TMORVATMessageCodec::~TMORVATMessageCodec() = default;

// Values above 9, zlib's highest level, become 9. BeginUnpack relies on this when a client's byte
// yields more.
void TMORVATMessageCodec::SetCompression(std::uint8_t Value) {
  FCompression = std::min<std::uint8_t>(Value, 9);
}

void TMORVATMessageCodec::SetFrameCap(std::int32_t Value) {
  // Rounded down to a multiple of 8, as message totals are: 100007 becomes 100000. A value below
  // the smallest message is raised to it.
  FFrameCap = std::max(MinimumMessageSize, Value / 8 * 8);
}

void TMORVATMessageCodec::SetCipherKey(const TMD5Digest& Key) {
  // The new state is built aside, so the old cipher stays in place when CryptoInit raises.
  TMORVATMemoryPtr state;
  std::int32_t bytes = 0;
  GetEngineManager().CryptoInit(Key.Bytes.data(), static_cast<std::int32_t>(Key.Bytes.size()),
                                state, bytes);
  FCipher = std::move(state);
  FCipherBytes = bytes;
}

void TMORVATMessageCodec::SetCipherState(const void* State, std::int32_t StateBytes) {
  // At least one byte is asked for, because malloc(0) may answer null, which would pass for
  // running out of memory.
  TMORVATMemoryPtr copy(std::malloc(static_cast<std::size_t>(std::max(StateBytes, 1))));
  if (copy == nullptr) throw std::bad_alloc();
  if (StateBytes > 0) std::memcpy(copy.get(), State, static_cast<std::size_t>(StateBytes));
  FCipher = std::move(copy);
  FCipherBytes = StateBytes;
}

void TMORVATMessageCodec::ClearCipher() {
  FCipher.reset();
  FCipherBytes = 0;
}

// A client decides by the code it sends. A server's reply code says nothing of the request, so it
// goes by whether its first reply has been finished.
bool TMORVATMessageCodec::OutgoingEncrypted() const {
  if (FCipher == nullptr) return false;
  return FSide == TMORVATCodecSide::Client ? !IsFirstExchangeCode(FCode) : !FFirstExchange;
}

// A client judges a reply by the request it answers, which is why EndPack and Send record that
// request's code.
bool TMORVATMessageCodec::IncomingEncrypted() const {
  if (FCipher == nullptr) return false;
  return FSide == TMORVATCodecSide::Client ? !IsFirstExchangeCode(FLastRequestCode)
                                           : !FFirstExchange;
}

// ---------------------------------------------------------------------------
// Sending

void TMORVATMessageCodec::BeginPack() {
  // Packing starts behind the header, which EndPack fills in once the sizes are known. The buffer
  // itself is left alone, so an unused codec still holds none.
  FPackPosition = MessageHeaderSize;
  FSendSize = 0;
  FViews.clear();
  FViewBytes = 0;
}

void TMORVATMessageCodec::RaiseTooLarge(std::int64_t MessageBytes) const {
  GetEngineManager().RaiseError(
      ErrUnknownConnectionError,
      {.RemoteName = FRemoteName,
       .Message = "Message of " + std::to_string(MessageBytes) + " bytes exceeds the limit of " +
                  std::to_string(FFrameCap) + " bytes"});
}

void TMORVATMessageCodec::GrowForPack(std::int64_t End) {
  // The cap counts the bytes of PackView too.
  const std::int64_t packed = End + FViewBytes;
  if (RoundUp8(packed) > FFrameCap) RaiseTooLarge(RoundUp8(packed));
  // Only the bytes that lie in the send buffer need room; the views stay where their owner has
  // them.
  FSend.Reserve(static_cast<std::size_t>(End));
}

// Packs the length into the buffer and only notes where the bytes belong, which spares a copy of a
// large value. The caller must keep the bytes alive and unchanged until the message is sent or
// MakeWhole has copied them in.
void TMORVATMessageCodec::PackView(const void* Buffer, std::uint32_t BufferSize) {
  const std::int64_t end = PackedEnd() + 4 + BufferSize;
  if (RoundUp8(end) > FFrameCap) RaiseTooLarge(RoundUp8(end));
  FSend.Reserve(static_cast<std::size_t>(FPackPosition) + 4);
  StoreLE<std::int32_t>(FSend.Data() + FPackPosition, static_cast<std::int32_t>(BufferSize));
  FPackPosition += 4;
  // An empty value is complete with its length, and no view is noted for it.
  if (BufferSize == 0) return;
  FViews.push_back({FPackPosition, {static_cast<const std::uint8_t*>(Buffer), BufferSize}});
  FViewBytes += BufferSize;
}

// Copies the noted views into the send buffer at their places. Say 50 bytes are held, with views
// of 10 bytes at 36 and 6 bytes at 44. First bytes 44 to 50 move to 60 and the second view fills
// 54 to 60; then bytes 36 to 44 move to 46 and the first view fills 36 to 46, 66 bytes in all.
// Working from the back keeps a move from overwriting bytes not yet moved.
void TMORVATMessageCodec::MakeWhole() {
  if (FViews.empty()) return;
  // The message's end in the send buffer: the padding of a finished one
  // lies after its parameters.
  const std::int64_t held = std::max<std::int64_t>(FPackPosition, FSendSize - FViewBytes);
  FSend.Reserve(static_cast<std::size_t>(held + FViewBytes));
  std::uint8_t* const bytes = FSend.Data();
  // From the last view back, each piece of the buffer moves right by the
  // views before it and the view's bytes go into the gap.
  std::int64_t end = held;
  std::int64_t shift = FViewBytes;
  for (auto view = FViews.rbegin(); view != FViews.rend(); ++view) {
    std::memmove(bytes + view->At + shift, bytes + view->At,
                 static_cast<std::size_t>(end - view->At));
    shift -= static_cast<std::int64_t>(view->Bytes.size());
    std::memcpy(bytes + view->At + shift, view->Bytes.data(), view->Bytes.size());
    end = view->At;
  }
  FPackPosition = static_cast<std::int32_t>(std::int64_t{FPackPosition} + FViewBytes);
  FViews.clear();
  FViewBytes = 0;
}

void TMORVATMessageCodec::PackString(std::string_view Value) {
  // Clamped and not just cast, since a cast would turn a length of 4 GiB + 5 into 5.
  Pack(Value.data(), static_cast<std::uint32_t>(std::min<std::size_t>(
                         Value.size(), std::numeric_limits<std::uint32_t>::max())));
}

void TMORVATMessageCodec::EndPack() {
  TMORVATEngineManager& engine = GetEngineManager();
  if (RoundUp8(PackedEnd()) > FFrameCap) RaiseTooLarge(RoundUp8(PackedEnd()));
  const auto plainSize = static_cast<std::int32_t>(PackedEnd() - MessageHeaderSize);
  // A message without parameters has not made the buffer yet.
  FSend.Reserve(static_cast<std::size_t>(FPackPosition));
  const std::uint8_t wanted = FCompression;
  // With wanted 6 and a peer that knows these rules, a block of 16 bytes goes uncompressed, one of
  // 1000 at level 1 and one of 5000 at level 6. An older peer gets the wanted level for every
  // size.
  std::uint8_t level = wanted;
  if (FPeerVersion >= CompressionRulesVersion && wanted != 0)
    level = plainSize <= 16 ? 0 : plainSize <= 1024 ? 1 : wanted;
  // Compression and the cipher work on the whole block in place.
  if (level != 0 || OutgoingEncrypted()) MakeWhole();
  TMORVATMessageHeader header;
  header.Signature = engine.SignatureDigest();
  // The byte carries both levels when they differ: level 1 with wanted 6 gives 61, level 0 with
  // wanted 6 gives 60. BeginUnpack reads the wanted level from the tens and whether the block is
  // compressed from the units.
  header.Compression = level == wanted ? level : static_cast<std::uint8_t>(level + 10 * wanted);
  header.Code = FCode;
  header.ParamSize = plainSize;
  if (level != 0) {
    engine.Compress(FSend.Data() + MessageHeaderSize, plainSize,
                    FSide == TMORVATCodecSide::Client ? level : wanted, FCompressed);
    // A block that hardly compresses can come out larger than it went in, so the cap is checked
    // again on the new size.
    const std::int64_t total =
        RoundUp8(std::int64_t{MessageHeaderSize} + static_cast<std::int64_t>(FCompressed.size()));
    if (total > FFrameCap) RaiseTooLarge(total);
    FSend.Reserve(static_cast<std::size_t>(total));
    std::memcpy(FSend.Data() + MessageHeaderSize, FCompressed.data(), FCompressed.size());
    header.ParamSize = static_cast<std::int32_t>(FCompressed.size());
  }
  const std::int32_t used = MessageHeaderSize + header.ParamSize;
  header.TotalSize = static_cast<std::int32_t>(RoundUp8(used));
  // What the send buffer holds: all but the bytes of PackView.
  const auto held = static_cast<std::int32_t>(used - FViewBytes);
  const auto heldTotal = static_cast<std::int32_t>(header.TotalSize - FViewBytes);
  FSend.Reserve(static_cast<std::size_t>(heldTotal));
  std::uint8_t* const bytes = FSend.Data();
  std::memset(bytes + held, 0, static_cast<std::size_t>(heldTotal - held));
  header.Store(bytes);
  // Kept before encryption, because Send still needs the code when the header in the buffer can no
  // longer be read.
  FLastHeader = header;
  // Encryption comes last, over header fields, parameters and padding together. The total lies
  // before the encrypted part, since the reader needs it to know how much to read.
  if (OutgoingEncrypted())
    engine.Encrypt(FCipher.get(), bytes + EncryptedOffset,
                   header.TotalSize - static_cast<std::int32_t>(EncryptedOffset));
  FSendSize = header.TotalSize;
  // This must follow the encryption: the server's first reply is to leave plain, and clearing the
  // flag earlier would encrypt it.
  if (FSide == TMORVATCodecSide::Client)
    FLastRequestCode = FCode;
  else
    FFirstExchange = false;
}

void TMORVATMessageCodec::PackError(TMORVATErrorCode ErrorCode, const TMORVATErrorNames& Names) {
  SetCode(ErrorCode);
  BeginPack();
  PackErrorNames(Names);
  EndPack();
}

// The order is the wire format, and UnpackException reads the same fields in the same order; a
// change in one needs the same change in the other.
void TMORVATMessageCodec::PackErrorNames(const TMORVATErrorNames& Names) {
  PackString(Names.UserName);
  PackString(Names.DatabaseName);
  PackString(WithoutExtension(Names.TableName, GetEngineManager().DataExtension()));
  PackString(Names.FieldName);
  PackString(Names.IndexName);
  PackString(Names.Message);
  PackString(Names.ProcedureName);
  PackString(Names.EventName);
  // An older peer does not expect the position, and UnpackException skips it under the same
  // condition.
  if (FPeerVersion >= ErrorPositionVersion) {
    PackInteger(Names.Line);
    PackInteger(Names.Column);
  }
}

TMORVATErrorCode TMORVATMessageCodec::ExceptionNames(const std::exception& E,
                                                     TMORVATErrorNames& Names) {
  // An engine error keeps its own code and names. Other exceptions carry only their text and
  // travel as ErrUnknownConnectionError.
  if (const auto* error = dynamic_cast<const EMORVATEngineError*>(&E)) {
    Names = {.UserName = error->ErrorUserName(),
             .DatabaseName = error->ErrorDatabaseName(),
             .TableName = error->ErrorTableName(),
             .FieldName = error->ErrorFieldName(),
             .IndexName = error->ErrorIndexName(),
             .Message = error->ErrorMessage(),
             .ProcedureName = error->ErrorProcedureName(),
             .EventName = error->ErrorEventName(),
             .Line = error->ErrorLine(),
             .Column = error->ErrorColumn()};
    return error->ErrorCode();
  }
  Names = {.Message = E.what()};
  return ErrUnknownConnectionError;
}

void TMORVATMessageCodec::PackException(const std::exception& E) {
  TMORVATErrorNames names;
  const TMORVATErrorCode code = ExceptionNames(E, names);
  PackError(code, names);
}

void TMORVATMessageCodec::SaveReply() {
  FKeptReply = KeepMessage();
}

void TMORVATMessageCodec::RestoreReply() {
  // Moving the reply out empties FKeptReply, so a second call does nothing.
  if (FKeptReply != nullptr) RestoreMessage(std::move(FKeptReply));
}

TMORVATKeptMessagePtr TMORVATMessageCodec::KeepMessage() {
  // The bytes of PackView may not outlive what is done meanwhile.
  MakeWhole();
  auto kept = std::make_unique<TMORVATKeptMessage>();
  // The message leaves with its buffer and the codec gets an empty one, so setting a message aside
  // copies nothing beyond its views.
  kept->Buffer.Swap(FSend);
  kept->Code = FCode;
  kept->PackPosition = FPackPosition;
  kept->SendSize = FSendSize;
  kept->Header = FLastHeader;
  BeginPack();
  return kept;
}

void TMORVATMessageCodec::RestoreMessage(TMORVATKeptMessagePtr Kept) {
  if (Kept == nullptr) return;
  // The buffer in use until now goes into Kept and is freed with it on return; a message still
  // being packed there is lost.
  FSend.Swap(Kept->Buffer);
  // A kept message lies whole in its buffer.
  FViews.clear();
  FViewBytes = 0;
  FCode = Kept->Code;
  FPackPosition = Kept->PackPosition;
  FSendSize = Kept->SendSize;
  FLastHeader = Kept->Header;
}

TMORVATKeptReceivedPtr TMORVATMessageCodec::KeepReceived() {
  auto kept = std::make_unique<TMORVATKeptReceived>();
  kept->Buffer.Swap(FReceive);
  // The spare buffer takes the place of the one set aside, and RestoreReceived hands it back, so
  // repeated exchanges in between need no new block each time.
  FReceive.Swap(FSpareReceive);
  kept->ReceivedSize = FReceivedSize;
  kept->ReceivedEncrypted = FReceivedEncrypted;
  kept->Header = FReceivedHeader;
  kept->UnpackPosition = FUnpackPosition;
  // Nothing of another message is unpacked until one is read.
  FReceivedEncrypted = false;
  // With the total at the header's end NextParameter finds no bytes left and raises, so stale
  // content cannot be unpacked.
  FReceivedHeader.TotalSize = MessageHeaderSize;
  FUnpackPosition = MessageHeaderSize;
  return kept;
}

// Gives the rest of the received message away without copying it: the two buffers are swapped, and
// the span points into Into, which must stay unchanged while the span is used. The position moves
// to the end, so nothing of it can be unpacked here afterwards.
std::span<const std::uint8_t> TMORVATMessageCodec::HandOverReceived(TMORVATMessageBuffer& Into) {
  const std::int32_t remaining = RemainingReplySize();
  const std::size_t size = remaining > 0 ? static_cast<std::size_t>(remaining) : 0;
  const auto at = static_cast<std::size_t>(FUnpackPosition);
  FReceive.Swap(Into);
  FUnpackPosition = FReceivedHeader.TotalSize;
  return {Into.Data() + at, size};
}

void TMORVATMessageCodec::RestoreReceived(TMORVATKeptReceivedPtr Kept) {
  if (Kept == nullptr) return;
  // The buffer of the exchange in between becomes the spare. The order matters, as the second swap
  // then gives FReceive the kept content.
  FSpareReceive.Swap(FReceive);
  FReceive.Swap(Kept->Buffer);
  FReceivedSize = Kept->ReceivedSize;
  FReceivedEncrypted = Kept->ReceivedEncrypted;
  FReceivedHeader = Kept->Header;
  FUnpackPosition = Kept->UnpackPosition;
}

bool TMORVATMessageCodec::Send(TMORVATSocketWrapper& Socket, std::int32_t TimeoutMilliseconds,
                               const TMORVATTransferEvent* Progress) {
  // The reply to this message travels as the message itself does.
  if (FSide == TMORVATCodecSide::Client) FLastRequestCode = FLastHeader.Code;
  try {
    // The pieces of the message in their order: the send buffer up to each
    // view's place, the view's bytes, the rest of the buffer.
    const std::uint8_t* const bytes = FSend.Data();
    std::int32_t done = 0;
    std::int32_t held = 0;
    const auto sendPiece = [&](const std::uint8_t* Piece, std::int32_t Count) {
      const std::int32_t start = done;
      std::int32_t moved = 0;
      return MoveBytes(
          moved, Count, Count,
          [&](std::int32_t At, std::int32_t Step) {
            const std::int32_t sent = Socket.SendBuffer(Piece + At, Step);
            if (sent > 0) {
              // Progress counts over the whole message: start is what the earlier pieces sent, At
              // what this piece had sent before.
              done = start + At + sent;
              if (Progress != nullptr) (*Progress)(done, FSendSize);
            }
            return sent;
          },
          [&] { return Socket.WaitForSend(TimeoutMilliseconds); });
    };
    for (const TView& view : FViews) {
      if (!sendPiece(bytes + held, view.At - held) ||
          !sendPiece(view.Bytes.data(), static_cast<std::int32_t>(view.Bytes.size())))
        return false;
      held = view.At;
    }
    // The last piece is what the total still lacks. For a message of 72 with a 10 byte view at 36,
    // 46 bytes are done, and the 26 from position 36 of the buffer remain.
    return sendPiece(bytes + held, FSendSize - done);
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Receiving

void TMORVATMessageCodec::ForgetCarry() {
  FCarry.clear();
  FCarrySocket = nullptr;
  FCarryHandle = -1;
}

TMORVATReceiveResult TMORVATMessageCodec::Receive(TMORVATSocketWrapper& Socket,
                                                  std::int32_t TimeoutMilliseconds,
                                                  const TMORVATTransferEvent* Progress) {
  // The bytes of this message that the last read took beyond its own.
  std::vector<std::uint8_t> carried;
  // Bytes read ahead count only for the same wrapper on the same handle; after a reconnect they
  // would belong to another stream and are dropped.
  if (FCarrySocket == &Socket && FCarryHandle == Socket.Socket()) carried.swap(FCarry);
  FCarry.clear();
  FCarrySocket = nullptr;
  try {
    std::int32_t have = static_cast<std::int32_t>(carried.size());
    // The buffer is made when a message begins to come (a silent connection
    // holds none), large enough for what an earlier read took beyond its own.
    if (have == 0 && FReceive.Size() == 0 && !Socket.WaitForData(TimeoutMilliseconds))
      return rrTimedOut;
    FReceive.Reserve(std::max(TMORVATMessageBuffer::Step, carried.size()));
    std::uint8_t* bytes = FReceive.Data();
    if (have > 0) std::memcpy(bytes, carried.data(), carried.size());
    // The first reads take what has come, up to the buffer's size, so that a
    // small message comes in one read; the signature is checked as soon as
    // it is in. Silence before the first byte is a time-out.
    const std::int32_t window = static_cast<std::int32_t>(FReceive.Size());
    if (have == 0) {
      const std::int32_t first =
          Socket.ReceiveWaiting(bytes, std::min(window, TransferStep), TimeoutMilliseconds);
      // Only silence before the first byte is a time-out that leaves the stream intact. Once part
      // of a message has been taken, a wait that runs out is a failure, since the bytes read so
      // far are not kept for another try.
      if (first == SocketWouldBlock) return rrTimedOut;
      if (first <= 0) return rrFailed;
      have = first;
    }
    if (!ReadAtLeast(Socket, bytes, have, sizeof(TMD5Digest), window, TimeoutMilliseconds,
                     FReceiveDeadline))
      return rrFailed;
    const TMD5Digest& own = GetEngineManager().SignatureDigest();
    if (std::memcmp(bytes, own.Bytes.data(), sizeof(TMD5Digest)) != 0 &&
        std::memcmp(bytes, DefaultSignatureDigest().Bytes.data(), sizeof(TMD5Digest)) != 0)
      return rrFailed;
    // The plain total and the first cipher block, which holds the parameter
    // size: both are checked before the buffer grows.
    const std::int32_t firstBlockEnd = static_cast<std::int32_t>(EncryptedOffset) + 8;
    if (!ReadAtLeast(Socket, bytes, have, firstBlockEnd, window, TimeoutMilliseconds,
                     FReceiveDeadline))
      return rrFailed;
    const std::int32_t total = LoadLE<std::int32_t>(bytes + TotalSizeOffset);
    // The total comes from the peer and decides how much memory is reserved below, so it must lie
    // between the smallest message and the cap.
    if (total < MinimumMessageSize || total > FFrameCap || total % 8 != 0) return rrFailed;
    const bool encrypted = IncomingEncrypted();
    std::uint8_t block[8];
    // Decrypted in a copy: the buffer must stay as received, because BeginUnpack decrypts the
    // whole part from its start.
    std::memcpy(block, bytes + EncryptedOffset, sizeof block);
    if (encrypted) GetEngineManager().Decrypt(FCipher.get(), block, sizeof block);
    const std::int32_t paramSize =
        LoadLE<std::int32_t>(block + (ParamSizeOffset - EncryptedOffset));
    if (paramSize < 0 || paramSize > total - MessageHeaderSize) return rrFailed;
    if (have > total) {
      // When 100 bytes came and the message has 72, the other 28 begin the next one and are put in
      // front of the next Receive.
      FCarry.assign(bytes + total, bytes + have);
      FCarrySocket = &Socket;
      FCarryHandle = Socket.Socket();
    } else if (have < total) {
      FReceive.Reserve(static_cast<std::size_t>(total));
      // Reserve may move the block, so the pointer is taken again.
      bytes = FReceive.Data();
      if (Progress != nullptr) {
        // Piece by piece, each reported.
        while (have < total) {
          // The window ends at the step or the total, so these reads take nothing of a following
          // message.
          const std::int32_t step = std::min(total, have + TransferStep);
          if (!ReadAtLeast(Socket, bytes, have, step, step, TimeoutMilliseconds, FReceiveDeadline))
            return rrFailed;
          (*Progress)(have, total);
        }
      } else if (!ReadAtLeast(Socket, bytes, have, total, total, TimeoutMilliseconds,
                              FReceiveDeadline)) {
        return rrFailed;
      }
    }
    FReceivedSize = total;
    // Remembered now, because IncomingEncrypted depends on the exchange state, which may have
    // changed by the time the message is unpacked.
    FReceivedEncrypted = encrypted;
    return rrComplete;
  } catch (const std::exception&) {
    // A socket failure, or no memory for the message.
    FCarry.clear();
    FCarrySocket = nullptr;
    return rrFailed;
  }
}

void TMORVATMessageCodec::BeginUnpack() {
  TMORVATEngineManager& engine = GetEngineManager();
  std::uint8_t* bytes = FReceive.Data();
  if (FReceivedEncrypted)
    engine.Decrypt(FCipher.get(), bytes + EncryptedOffset,
                   FReceivedSize - static_cast<std::int32_t>(EncryptedOffset));
  // Cleared at once, so that the bytes are not decrypted a second time.
  FReceivedEncrypted = false;
  FReceivedHeader = TMORVATMessageHeader::Load(bytes);
  FUnpackPosition = MessageHeaderSize;
  const std::uint8_t byte = FReceivedHeader.Compression;
  // The server answers with the compression its client asks for: 61 sets level 6, and 255 gives
  // 25, which becomes 9.
  if (FSide == TMORVATCodecSide::Server) SetCompression(byte < 10 ? byte : byte / 10);
  const bool compressed = (byte < 10 ? byte : byte % 10) != 0;
  // Until it is decoded, a message unpacks nothing.
  std::int32_t paramSize = FReceivedHeader.ParamSize;
  FReceivedHeader.TotalSize = MessageHeaderSize;
  if (compressed) {
    // The inflated size is bounded by the cap as well, so a small block cannot grow without limit.
    engine.Decompress(bytes + MessageHeaderSize, paramSize,
                      static_cast<std::size_t>(FFrameCap - MessageHeaderSize), FCompressed);
    paramSize = static_cast<std::int32_t>(FCompressed.size());
    FReceive.Reserve(static_cast<std::size_t>(MessageHeaderSize) + FCompressed.size());
    bytes = FReceive.Data();
    std::memcpy(bytes + MessageHeaderSize, FCompressed.data(), FCompressed.size());
  }
  FReceivedHeader.ParamSize = paramSize;
  // The total now ends at the last parameter; the padding is left out, so it cannot be taken for
  // another one.
  FReceivedHeader.TotalSize = MessageHeaderSize + paramSize;
  FReceivedHeader.Store(bytes);
}

// Steps over one parameter, a 4 byte length and its bytes, and returns the bytes. The other
// unpacking methods go through here, so the bounds are checked in one place. The position moves
// only after the checks have passed. A negative Width accepts whatever length there is.
const std::uint8_t* TMORVATMessageCodec::NextParameter(std::int32_t& Length, std::int32_t Width) {
  const std::int32_t limit = FReceivedHeader.TotalSize;
  if (limit - FUnpackPosition < 4) RaiseUncompress();
  const std::uint8_t* const at = FReceive.Data() + FUnpackPosition;
  Length = LoadLE<std::int32_t>(at);
  // With the limit at 60 and the position at 50, a length of up to 6 fits. Subtracting from the
  // limit avoids the overflow that adding a huge length to the position could cause.
  if (Length < 0 || Length > limit - FUnpackPosition - 4 || (Width >= 0 && Length != Width))
    RaiseUncompress();
  FUnpackPosition += 4 + Length;
  return at + 4;
}

template <class T>
T TMORVATMessageCodec::UnpackValue() {
  std::int32_t length = 0;
  return LoadLE<T>(NextParameter(length, static_cast<std::int32_t>(sizeof(T))));
}

std::uint32_t TMORVATMessageCodec::Unpack(void* Buffer, std::uint32_t BufferSize) {
  const std::int32_t start = FUnpackPosition;
  std::int32_t length = 0;
  const std::uint8_t* const bytes = NextParameter(length);
  if (static_cast<std::uint32_t>(length) > BufferSize) {
    // The position goes back to the length, so a caller can try the same parameter again with a
    // larger buffer.
    FUnpackPosition = start;
    RaiseUncompress();
  }
  if (length > 0) std::memcpy(Buffer, bytes, static_cast<std::size_t>(length));
  return static_cast<std::uint32_t>(length);
}

std::string TMORVATMessageCodec::UnpackString() {
  std::int32_t length = 0;
  const std::uint8_t* const bytes = NextParameter(length);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// The span points into the receive buffer and holds only until that buffer is written, grown,
// shrunk or swapped.
std::span<const std::uint8_t> TMORVATMessageCodec::UnpackView() {
  std::int32_t length = 0;
  const std::uint8_t* const bytes = NextParameter(length);
  return {bytes, static_cast<std::size_t>(length)};
}

void TMORVATMessageCodec::UnpackBytes(std::vector<std::uint8_t>& Value) {
  std::int32_t length = 0;
  const std::uint8_t* const bytes = NextParameter(length);
  Value.assign(bytes, bytes + length);
}

bool TMORVATMessageCodec::UnpackBoolean() {
  return UnpackValue<std::uint8_t>() != 0;
}

std::uint8_t TMORVATMessageCodec::UnpackByte() {
  return UnpackValue<std::uint8_t>();
}

std::uint16_t TMORVATMessageCodec::UnpackWord() {
  return UnpackValue<std::uint16_t>();
}

std::int32_t TMORVATMessageCodec::UnpackInteger() {
  return UnpackValue<std::int32_t>();
}

std::int64_t TMORVATMessageCodec::UnpackInt64() {
  return UnpackValue<std::int64_t>();
}

double TMORVATMessageCodec::UnpackDouble() {
  return UnpackValue<double>();
}

std::uint32_t TMORVATMessageCodec::SkipUnpack() {
  std::int32_t length = 0;
  NextParameter(length);
  return static_cast<std::uint32_t>(length);
}

// Code 0 is success; other codes mean that the parameters are the names of an error.
void TMORVATMessageCodec::CheckForException() {
  if (ReceivedCode() != 0) UnpackException();
}

void TMORVATMessageCodec::UnpackException() {
  const TMORVATErrorCode code = ReceivedCode();
  TMORVATErrorNames names;
  names.UserName = UnpackString();
  names.DatabaseName = UnpackString();
  names.TableName = UnpackString();
  names.FieldName = UnpackString();
  names.IndexName = UnpackString();
  names.Message = UnpackString();
  names.ProcedureName = UnpackString();
  names.EventName = UnpackString();
  if (FPeerVersion >= ErrorPositionVersion) {
    names.Line = UnpackInteger();
    names.Column = UnpackInteger();
  }
  // The remote name is not sent; it is this side's own name for the peer.
  names.RemoteName = FRemoteName;
  GetEngineManager().RaiseError(code, names);
}

// A buffer that shrinks moves to a new block, so spans from UnpackView and pointers into the send
// buffer must be finished with before this call.
void TMORVATMessageCodec::ShrinkBuffers() {
  FSend.Shrink();
  FReceive.Shrink();
  FSpareReceive.Shrink();
}

// The milder form for requests in quick succession: buffers of up to 16842752 bytes stay, and
// larger ones go back to 65536.
void TMORVATMessageCodec::TrimBuffers() {
  FSend.Shrink(TMORVATMessageBuffer::Keep);
  FReceive.Shrink(TMORVATMessageBuffer::Keep);
  FSpareReceive.Shrink(TMORVATMessageBuffer::Keep);
}

}  // namespace morvat
