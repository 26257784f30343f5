#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/md5.h"
#include "engine/remote/message_buffer.h"
#include "engine/remote/message_header.h"
#include "engine/remote/socket_wrapper.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

// Which end of a connection a codec serves: the remote session (client) or a
// server's connection thread. The sides differ only in which messages travel
// plain and in how the reply compression level is chosen (see
// TMORVATMessageCodec).
enum class TMORVATCodecSide : std::uint8_t { Client, Server };

// The outcome of reading one message.
enum TMORVATReceiveResult : std::uint8_t {
  rrTimedOut = 0,  // nothing came within the time-out
  rrComplete = 1,  // a whole message is in the receive buffer
  rrFailed = 2,    // a bad or broken frame, a lost connection, a stall
};

// The largest message a codec sends or accepts unless told otherwise.
inline constexpr std::int32_t DefaultFrameCap = 256 * 1024 * 1024;
// The smallest message: a header and its padding.
inline constexpr std::int32_t MinimumMessageSize = 32;
// The peer versions (times 10000) from which the compression rules of 4.11
// and the line and column of an error reply apply.
inline constexpr std::int64_t CompressionRulesVersion = 41100;
inline constexpr std::int64_t ErrorPositionVersion = 40900;
// A reply's result code that asks the client for help (a callback).
inline constexpr std::uint16_t ResultCallback = 11284;

// Reports the bytes of a message moved so far and its total (0 while the
// total is not known yet).
using TMORVATTransferEvent = std::function<void(std::int32_t Done, std::int32_t Total)>;

// A finished message put aside while other messages go out (TMORVATMessageCodec::
// KeepMessage); it goes back with RestoreMessage.
struct TMORVATKeptMessage {
  TMORVATMessageBuffer Buffer;
  std::uint16_t Code = 0;
  std::int32_t PackPosition = 0;
  std::int32_t SendSize = 0;
  TMORVATMessageHeader Header;
};
using TMORVATKeptMessagePtr = std::unique_ptr<TMORVATKeptMessage>;

// A message received put aside while others are read (TMORVATMessageCodec::
// KeepReceived), with the place its unpacking had reached.
struct TMORVATKeptReceived {
  TMORVATMessageBuffer Buffer;
  std::int32_t ReceivedSize = 0;
  bool ReceivedEncrypted = false;
  TMORVATMessageHeader Header;
  std::int32_t UnpackPosition = 0;
};
using TMORVATKeptReceivedPtr = std::unique_ptr<TMORVATKeptReceived>;

// The framing of the remote protocol for one connection, the same for both
// sides: the send buffer and the message built in it, the receive buffer and
// the message read into it, the peer's version, the compression level, the
// cipher state and the frame cap. The remote session and each server
// connection thread own one codec per connection; a codec is used by one
// thread at a time (the session's request lock, or the connection thread).
//
// Sending: SetCode, BeginPack, one Pack... per parameter, EndPack, Send.
// Receiving: Receive, BeginUnpack, one Unpack... per parameter (or
// CheckForException first on the client). TrimBuffers after each request,
// ShrinkBuffers once the connection falls quiet.
//
// A parameter is a signed 32-bit little-endian length and that many bytes;
// Boolean and Byte travel as 1 byte, Word 2, Integer 4, Int64 (also Currency,
// version numbers) and Double 8. A typed Unpack requires exactly its width.
//
// Compression (EndPack): C is the codec's level. Towards a peer of 4.11 or
// later a block of at most 16 bytes goes at level L = 0 and one of at most
// 1024 bytes at L = 1, larger ones at C; otherwise L = C. The compression byte
// is L, or L + 10 * C when they differ, so that its tens tell the peer the
// level wanted back. The client compresses at L, the server at C. On the
// server side every received byte sets C: the byte under 10, else the byte
// divided by 10, at most 9.
//
// Encryption: with a cipher state, bytes 20 to the end are encrypted in whole
// 8-byte blocks (CBC, the chain restarted for every message), except for the
// first exchange of a connection: on the client the requests 0 and 10 and
// their replies, on the server every message until its first reply has been
// built.
//
// Reading (Receive) takes the time-out per call: silence before the first
// byte is a time-out; after it, a stall of that long, a close, a bad
// signature, a total outside 32 ... frame cap or not a multiple of 8, or a
// parameter size outside 0 ... total - 27 (checked from the first cipher
// block before the rest is read) is a failure. Decoding (BeginUnpack)
// inflates at most frame cap - 27 bytes; a block that is not a zlib stream
// or inflates past that raises 15002. Unpacking past the message, a negative
// length or a typed parameter of another width raises 15002 and leaves the
// position.
class TMORVATMessageCodec {
 public:
  explicit TMORVATMessageCodec(TMORVATCodecSide Side);
  ~TMORVATMessageCodec();
  TMORVATMessageCodec(const TMORVATMessageCodec&) = delete;
  TMORVATMessageCodec& operator=(const TMORVATMessageCodec&) = delete;

  // ---- The connection

  TMORVATCodecSide Side() const { return FSide; }
  // The peer's engine version times 10000 (0 until it is known).
  std::int64_t PeerVersion() const { return FPeerVersion; }
  void SetPeerVersion(std::int64_t Value) { FPeerVersion = Value; }
  // The level C (0 to 9; a higher value counts as 9).
  std::uint8_t Compression() const { return FCompression; }
  void SetCompression(std::uint8_t Value);
  // The largest message in bytes, a multiple of 8 from 32 (rounded down).
  std::int32_t FrameCap() const { return FFrameCap; }
  void SetFrameCap(std::int32_t Value);
  // The name the codec's errors give as the remote location.
  const std::string& RemoteName() const { return FRemoteName; }
  void SetRemoteName(std::string_view Value) { FRemoteName = Value; }

  // The cipher state: prepared from a key through the engine's cipher service
  // (the engine's cipher events when assigned), or copied from a prepared
  // state (a server thread's own copy of the server's state).
  void SetCipherKey(const TMD5Digest& Key);
  void SetCipherState(const void* State, std::int32_t StateBytes);
  void ClearCipher();
  bool HasCipher() const { return FCipher != nullptr; }

  // ---- The message to send

  // The code of the next message: a request code, or a reply's result code.
  std::uint16_t Code() const { return FCode; }
  void SetCode(std::uint16_t Value) { FCode = Value; }
  // Starts an empty parameter block.
  void BeginPack();
  // Appends one parameter. A message that would pass the frame cap raises
  // 11279 ("Message of N bytes exceeds the limit of M bytes"). Defined here:
  // a read-ahead reply packs a dozen small parameters for every record.
  void Pack(const void* Buffer, std::uint32_t BufferSize) {
    std::uint8_t* const at = PackRoom(BufferSize);
    if (BufferSize > 0) std::memcpy(at, Buffer, BufferSize);
  }
  // The same for a large value that is sent from where it lies rather than
  // copied into the send buffer: the caller keeps the bytes unchanged until
  // the message is sent (or built anew). A message that travels compressed
  // or encrypted, or is kept aside, takes a copy of them after all; the
  // bytes on the wire are those of Pack.
  void PackView(const void* Buffer, std::uint32_t BufferSize);
  void PackString(std::string_view Value);
  void PackBoolean(bool Value) { PackByte(Value ? 1 : 0); }
  void PackByte(std::uint8_t Value) { *PackRoom(1) = Value; }
  void PackWord(std::uint16_t Value) { StoreLE(PackRoom(2), Value); }
  void PackInteger(std::int32_t Value) { StoreLE(PackRoom(4), Value); }
  void PackInt64(std::int64_t Value) { StoreLE(PackRoom(8), Value); }
  void PackDouble(double Value) { StoreLE(PackRoom(8), Value); }
  // Appends one parameter of Size bytes and gives the room for its bytes,
  // which the caller fills before anything else is packed (a value made in
  // place instead of copied).
  std::uint8_t* PackRoom(std::uint32_t Size) {
    std::uint8_t* const at = PackParameters(std::uint64_t{4} + Size);
    StoreLE<std::int32_t>(at, static_cast<std::int32_t>(Size));
    return at + 4;
  }
  // Appends Bytes of parameters that the caller writes whole, each its
  // length and its bytes, before anything else is packed: a block of fixed
  // layout written in one piece. The send buffer grows, or 11279 is raised,
  // only when the bytes pass the buffer's end or the message, PackView's
  // bytes included, the frame cap (a multiple of 8, so that the padded
  // message stays within it).
  std::uint8_t* PackParameters(std::uint64_t Bytes) {
    const std::int64_t end = std::int64_t{FPackPosition} + static_cast<std::int64_t>(Bytes);
    if (end > static_cast<std::int64_t>(FSend.Size()) || end + FViewBytes > FFrameCap) [[unlikely]]
      GrowForPack(end);
    std::uint8_t* const at = FSend.Data() + FPackPosition;
    FPackPosition = static_cast<std::int32_t>(end);
    return at;
  }
  // The message being built at Offset bytes from its start, as room that
  // PackParameters gave lies there: found again by its offset after a
  // callback, which puts the message aside and back, perhaps moved.
  std::uint8_t* PackedAt(std::size_t Offset) { return FSend.Data() + Offset; }
  // Gives back the last Bytes of the room PackParameters gave, which the
  // caller left unused: the message ends before them.
  void DropPacked(std::uint32_t Bytes) { FPackPosition -= static_cast<std::int32_t>(Bytes); }
  // Compresses, writes the header, pads with zeros and encrypts. A message
  // above the frame cap is refused unsent with 11279 (the connection stays
  // usable); a compression failure raises 15001.
  void EndPack();
  // The error reply of an engine error, with the code as the result: eight
  // strings (user, database, table without the data-file extension, field,
  // index, message, procedure, event) and, to peers of 4.09 or later, the
  // line and column. EndPack included.
  void PackError(TMORVATErrorCode ErrorCode, const TMORVATErrorNames& Names);
  // The same for an exception: an engine error's code and names; 11279 and
  // the exception's message for any other.
  void PackException(const std::exception& E);
  // The eight strings and, to peers of 4.09 or later, the line and column,
  // as parameters of the message being built.
  void PackErrorNames(const TMORVATErrorNames& Names);
  // The code and names an error reply gives the exception.
  static TMORVATErrorCode ExceptionNames(const std::exception& E, TMORVATErrorNames& Names);
  // Puts the message being built aside (a server callback goes out
  // meanwhile) and takes it back.
  void SaveReply();
  void RestoreReply();
  // The same for any number of messages at once: the message to send is
  // handed out and an empty one started; RestoreMessage puts a kept one back
  // in place of whatever was built meanwhile.
  TMORVATKeptMessagePtr KeepMessage();
  void RestoreMessage(TMORVATKeptMessagePtr Kept);
  // Puts the message received aside, its buffer untouched, while other
  // messages (a callback's answer, requests served meanwhile) are read into
  // a spare buffer; RestoreReceived puts it back, unpacking where it was. So
  // what a handler holds of its request (UnpackView) stays valid across a
  // callback.
  TMORVATKeptReceivedPtr KeepReceived();
  // The message received handed over whole: Into takes the receive buffer
  // and gives its own for the next message. Gives the unread parameters as
  // they lie in Into; none is left to unpack here.
  std::span<const std::uint8_t> HandOverReceived(TMORVATMessageBuffer& Into);
  void RestoreReceived(TMORVATKeptReceivedPtr Kept);

  // Copies the bytes of PackView into the send buffer, so that the message
  // lies there whole.
  void MakeWhole();
  // The finished message: its bytes as they go on the wire (whole once
  // MakeWhole has copied those of PackView in), and its header before
  // encryption.
  const std::uint8_t* SendBuffer() const { return FSend.Data(); }
  std::int32_t SendSize() const { return FSendSize; }
  std::size_t SendBufferSize() const { return FSend.Size(); }
  const TMORVATMessageHeader& LastHeader() const { return FLastHeader; }
  // Writes the finished message in pieces of at most 65536 bytes. False when
  // the connection closed or failed, or no byte could go out for
  // TimeoutMilliseconds. Progress, when given, hears of every piece.
  bool Send(TMORVATSocketWrapper& Socket, std::int32_t TimeoutMilliseconds,
            const TMORVATTransferEvent* Progress = nullptr);

  // ---- The message received

  // Reads one message into the receive buffer (see the class comment).
  // Progress, when given, hears of every read once the message's first bytes
  // are in.
  TMORVATReceiveResult Receive(TMORVATSocketWrapper& Socket, std::int32_t TimeoutMilliseconds,
                               const TMORVATTransferEvent* Progress = nullptr);
  // A time by which each message must be whole, or none: then only the
  // time-out of each wait counts. A message still coming at the deadline is
  // a failure, however steadily its bytes trickle in.
  void SetReceiveDeadline(std::optional<std::chrono::steady_clock::time_point> Deadline) {
    FReceiveDeadline = Deadline;
  }
  // Forgets the bytes that a read took beyond its message: the connection
  // they came from is gone.
  void ForgetCarry();
  // Decrypts, reads the header and inflates; the total size becomes 27 plus
  // the parameter size, so that the padding is never read.
  void BeginUnpack();
  const TMORVATMessageHeader& ReceivedHeader() const { return FReceivedHeader; }
  // The request code (server) or the result code (client) received.
  std::uint16_t ReceivedCode() const { return FReceivedHeader.Code; }
  // Copies the next parameter into Buffer and returns its length; one longer
  // than BufferSize raises 15002.
  std::uint32_t Unpack(void* Buffer, std::uint32_t BufferSize);
  std::string UnpackString();
  void UnpackString(std::string& Value) { Value = UnpackString(); }
  // The next parameter's bytes where they lie in the receive buffer: valid
  // until the next message is read into it (see KeepReceived).
  std::span<const std::uint8_t> UnpackView();
  void UnpackBytes(std::vector<std::uint8_t>& Value);
  bool UnpackBoolean();
  std::uint8_t UnpackByte();
  std::uint16_t UnpackWord();
  std::int32_t UnpackInteger();
  std::int64_t UnpackInt64();
  double UnpackDouble();
  // Passes over the next parameter and returns its length.
  std::uint32_t SkipUnpack();
  // The bytes of the message after the unpack position.
  std::int32_t RemainingReplySize() const { return FReceivedHeader.TotalSize - FUnpackPosition; }
  // Those bytes themselves.
  const std::uint8_t* UnreadReply() const { return FReceive.Data() + FUnpackPosition; }
  // Reads the error reply and raises it when the result code is not 0.
  void CheckForException();
  // Raises the engine error of the error reply, naming the remote location.
  [[noreturn]] void UnpackException();

  const std::uint8_t* ReceiveBuffer() const { return FReceive.Data(); }
  std::size_t ReceiveBufferSize() const { return FReceive.Size(); }

  // Both buffers back to 65536 bytes.
  void ShrinkBuffers();
  // The buffers larger than TMORVATMessageBuffer::Keep back to 65536 bytes;
  // smaller ones stay for the next request.
  void TrimBuffers();
  // A buffer is larger than 65536 bytes.
  bool BuffersGrown() const {
    return FSend.Size() > TMORVATMessageBuffer::Step ||
           FReceive.Size() > TMORVATMessageBuffer::Step ||
           FSpareReceive.Size() > TMORVATMessageBuffer::Step;
  }

 private:
  // Whether the next message out, or the one read in, is encrypted.
  bool OutgoingEncrypted() const;
  bool IncomingEncrypted() const;
  [[noreturn]] void RaiseTooLarge(std::int64_t MessageBytes) const;
  void GrowForPack(std::int64_t End);
  // The bytes of the message being built, PackView's included.
  std::int64_t PackedEnd() const { return std::int64_t{FPackPosition} + FViewBytes; }
  // The next parameter's length and bytes, which the position then passes;
  // 15002 (the position left) for a length that is negative, past the
  // message or, with Width >= 0, other than Width.
  const std::uint8_t* NextParameter(std::int32_t& Length, std::int32_t Width = -1);
  template <class T>
  T UnpackValue();

  const TMORVATCodecSide FSide;
  std::int64_t FPeerVersion = 0;
  std::uint8_t FCompression = 0;
  std::int32_t FFrameCap = DefaultFrameCap;
  std::string FRemoteName;
  TMORVATMemoryPtr FCipher;
  std::int32_t FCipherBytes = 0;
  // The server's first exchange: until its first reply is built.
  bool FFirstExchange = true;
  // The client's last request code, which tells how its reply travels.
  std::uint16_t FLastRequestCode = 0;

  std::uint16_t FCode = 0;
  TMORVATMessageBuffer FSend;
  // The end of what the send buffer holds of the message.
  std::int32_t FPackPosition = MessageHeaderSize;
  // The parameters' bytes that PackView left where they lie: each goes on
  // the wire before the send buffer's byte at At.
  struct TView {
    std::int32_t At;
    std::span<const std::uint8_t> Bytes;
  };
  std::vector<TView> FViews;
  std::int64_t FViewBytes = 0;
  std::int32_t FSendSize = 0;
  TMORVATMessageHeader FLastHeader;
  std::vector<std::uint8_t> FCompressed;

  TMORVATKeptMessagePtr FKeptReply;

  TMORVATMessageBuffer FReceive;
  // The buffer that messages read while one is kept aside go into.
  TMORVATMessageBuffer FSpareReceive;
  std::int32_t FReceivedSize = 0;  // the bytes read, before decoding
  // Bytes that a read took beyond its message (the start of the next one),
  // and the socket and descriptor they came from.
  std::vector<std::uint8_t> FCarry;
  const TMORVATSocketWrapper* FCarrySocket = nullptr;
  int FCarryHandle = -1;
  bool FReceivedEncrypted = false;
  std::optional<std::chrono::steady_clock::time_point> FReceiveDeadline;
  TMORVATMessageHeader FReceivedHeader;
  std::int32_t FUnpackPosition = MessageHeaderSize;
};

}  // namespace morvat
