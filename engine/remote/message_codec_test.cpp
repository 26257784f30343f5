/*
 * Checks a message codec against known wire bytes and by sending frames between two codecs over a
 * socket pair. A frame is a 16-byte digest, 4 bytes of total size, the compression byte at 20, a
 * 2-byte code, 4 bytes of parameter size and, from byte 27, the parameters, each behind a 4-byte
 * length, padded with zeros to a multiple of 8. BeginPack, the Pack calls and EndPack build it;
 * Receive and BeginUnpack open it for unpacking in the same order. Codecs carry level, peer
 * version and cipher progress from one message to the next, so the order of steps matters.
 */
#include "engine/remote/message_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/remote/remote_test_fixture.h"

namespace morvat::message_codec_test {
namespace {

using namespace remote_test;

TBytes WithDigest(std::initializer_list<std::uint8_t> Rest) {
  TBytes bytes(SignatureDigest.begin(), SignatureDigest.end());
  bytes.insert(bytes.end(), Rest);
  return bytes;
}

// Copies the frame out, header to padding, so it can still be compared after the codec has gone on
// to another message. Call it after EndPack, which fixes the sizes and the padding.
TBytes SentBytes(const TMORVATMessageCodec& Codec) {
  return TBytes(Codec.SendBuffer(), Codec.SendBuffer() + Codec.SendSize());
}

// The three messages of the golden frames.
void BuildPing(TMORVATMessageCodec& Codec) {
  Codec.SetCode(1);
  Codec.BeginPack();
  Codec.EndPack();
}

// A reply of code 0; an error reply carries its error number in the same field.
void BuildBooleanReply(TMORVATMessageCodec& Codec) {
  Codec.SetCode(0);
  Codec.BeginPack();
  Codec.PackBoolean(true);
  Codec.EndPack();
}

// Long enough, at 40 bytes, for two cipher blocks from byte 20, so the chaining from one block to
// the next shows in its enciphered form.
void BuildRequest70(TMORVATMessageCodec& Codec) {
  Codec.SetCode(70);
  Codec.BeginPack();
  Codec.PackInteger(1);
  Codec.EndPack();
}

// The 27 header bytes without parameters are padded with 5 zeros to 32 (0x20).
const TBytes GoldenPing = WithDigest({0x20, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
// 27 + 4 for the length + 1 for the Boolean is 32 already, so no padding follows.
const TBytes GoldenBooleanReply =
    WithDigest({0x20, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0x01, 0, 0, 0, 0x01});
// Code 0x46 is 70. The parameters take 4 + 4 = 8 bytes, which makes 35 in all, and 5 zeros bring
// the frame to 40 (0x28).
const TBytes GoldenRequest70 = WithDigest({0x28, 0, 0, 0, 0, 0x46, 0, 0x08, 0, 0, 0, 0x04,
                                           0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0});

// MD5("quintamblor").
const TMD5Digest QuintamblorKey = MD5DigestString("quintamblor");

class MessageCodecTest : public RemoteTest {};

TEST_F(MessageCodecTest, GoldenFrames) {
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  BuildPing(client);
  EXPECT_EQ(SentBytes(client), GoldenPing);
  BuildBooleanReply(server);
  EXPECT_EQ(SentBytes(server), GoldenBooleanReply);
  // A second message on the same codec: nothing of the ping may be left in it.
  BuildRequest70(client);
  EXPECT_EQ(SentBytes(client), GoldenRequest70);
  // The total counts the padding: 35 bytes of content are sent as 40.
  EXPECT_EQ(client.LastHeader().TotalSize, 40);
  EXPECT_EQ(client.LastHeader().Code, 70);
  // An error reply of 11308 to a peer before 4.09: eight empty strings, 27 +
  // 32 = 59 bytes, padded to 64.
  TBytes invalid = WithDigest({0x40, 0, 0, 0, 0, 0x2c, 0x2c, 0x20, 0, 0, 0});
  invalid.resize(64, 0);
  // Peers from 40900 on would get a line and a column as well, and the frame would be longer. The
  // code 11308 is 0x2c2c, which is why its two bytes look alike.
  server.SetPeerVersion(40800);
  server.PackError(ErrInvalidRequest, {});
  EXPECT_EQ(SentBytes(server), invalid);
}

// A cipher block is 8 bytes and the first starts at byte 20, so the digest and the total size stay
// readable, and a tail shorter than a block stays plain. Of the 32-byte reply, bytes 20 to 27
// change and 28 to 31 do not.
TEST_F(MessageCodecTest, EncryptedFramesChangeOnlyWholeBlocksFromByte20) {
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  server.SetCipherKey(QuintamblorKey);
  BuildBooleanReply(server);  // the first exchange: plain
  EXPECT_EQ(SentBytes(server), GoldenBooleanReply);
  // Building alone ends the server's plain exchange: nothing has been sent, yet this second reply
  // comes out enciphered.
  BuildBooleanReply(server);
  TBytes reply = GoldenBooleanReply;
  const std::uint8_t replyBlock[] = {0x78, 0x87, 0xe8, 0x64, 0x40, 0xaf, 0x60, 0x12};
  std::copy(std::begin(replyBlock), std::end(replyBlock), reply.begin() + 20);
  EXPECT_EQ(SentBytes(server), reply);

  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  client.SetCipherKey(QuintamblorKey);
  // With a code other than 0 or 10 even a client's first request is enciphered. Its 40 bytes hold
  // two blocks, 20 to 35, and a plain tail of 4.
  BuildRequest70(client);
  TBytes request = GoldenRequest70;
  const std::uint8_t requestBlocks[] = {0xe3, 0x42, 0x62, 0x53, 0xb4, 0xac, 0xa6, 0xf6,
                                        0x83, 0xcd, 0x78, 0x08, 0x68, 0x5e, 0xc7, 0xc4};
  std::copy(std::begin(requestBlocks), std::end(requestBlocks), request.begin() + 20);
  EXPECT_EQ(SentBytes(client), request);
  // Every message starts a fresh chain.
  BuildRequest70(client);
  EXPECT_EQ(SentBytes(client), request);
  // Sent twice, the same bytes twice.
  TSocketPair pair;
  // The buffer was enciphered when the message was finished. Send has to write it as it stands,
  // since enciphering it again would make the second copy differ.
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  TBytes both = request;
  both.insert(both.end(), request.begin(), request.end());
  TBytes received(both.size());
  std::size_t done = 0;
  // The 80 bytes may arrive in pieces, so the loop reads until both frames are in. A read of 0 or
  // less ends the test and keeps the loop from spinning.
  while (done < received.size()) {
    ASSERT_TRUE(pair.Server->WaitForData(5000));
    const std::int32_t got = pair.Server->ReceiveBuffer(
        received.data() + done, static_cast<std::int32_t>(received.size() - done));
    ASSERT_GT(got, 0);
    done += static_cast<std::size_t>(got);
  }
  EXPECT_EQ(received, both);
}

TEST_F(MessageCodecTest, FirstExchangeTravelsPlain) {
  TSocketPair pair;
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  client.SetCipherKey(QuintamblorKey);
  server.SetCipherKey(QuintamblorKey);
  // Code 10 has to come last: the message this loop leaves in the client is the one sent below.
  for (const std::uint16_t code : {0, 10}) {
    client.SetCode(code);
    client.BeginPack();
    client.PackInteger(1);
    client.EndPack();
    TBytes plain = GoldenRequest70;
    // Byte 21 is the low byte of the code, and both codes fit in it.
    plain[21] = static_cast<std::uint8_t>(code);
    EXPECT_EQ(SentBytes(client), plain) << code;
  }
  // The server's first reply goes plain and the client, after its 10, reads
  // it plain; from then on both sides encrypt.
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
  server.BeginUnpack();
  EXPECT_EQ(server.ReceivedCode(), 10);
  EXPECT_EQ(server.UnpackInteger(), 1);
  BuildBooleanReply(server);
  EXPECT_EQ(SentBytes(server), GoldenBooleanReply);
  ASSERT_TRUE(server.Send(*pair.Server, 5000));
  ASSERT_EQ(client.Receive(pair.Client, 5000), rrComplete);
  client.BeginUnpack();
  EXPECT_TRUE(client.UnpackBoolean());

  BuildRequest70(client);
  // This shows only that the frame was changed by the cipher; that the server can undo it is shown
  // by the unpacking that follows.
  EXPECT_NE(SentBytes(client), GoldenRequest70);
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
  server.BeginUnpack();
  EXPECT_EQ(server.ReceivedCode(), 70);
  EXPECT_EQ(server.UnpackInteger(), 1);
  BuildBooleanReply(server);
  EXPECT_NE(SentBytes(server), GoldenBooleanReply);
  ASSERT_TRUE(server.Send(*pair.Server, 5000));
  ASSERT_EQ(client.Receive(pair.Client, 5000), rrComplete);
  client.BeginUnpack();
  EXPECT_EQ(client.ReceivedCode(), 0);
  EXPECT_TRUE(client.UnpackBoolean());
}

// The parameter block as zlib inflates it, or as it stands when plain.
TBytes StoredBlock(const TMORVATMessageCodec& Codec) {
  const std::uint8_t* bytes = Codec.SendBuffer();
  std::int32_t stored = 0;
  // Bytes 23 to 26 give the size of the block as stored, so a compressed block counts with its
  // compressed size and the padding is left out. They lie in the first cipher block, so this works
  // on plain frames only. Offset 23 is not aligned for a 32-bit read, hence the memcpy.
  std::memcpy(&stored, bytes + 23, 4);
  return TBytes(bytes + 27, bytes + 27 + stored);
}

// Size must be at least the inflated size, or uncompress does not return Z_OK. The length it hands
// back is the number of bytes written, so a block that comes out short is not filled up with
// zeros.
TBytes Inflate(const TBytes& Compressed, std::size_t Size) {
  TBytes out(Size);
  uLongf length = static_cast<uLongf>(Size);
  EXPECT_EQ(uncompress(out.data(), &length, Compressed.data(), Compressed.size()), Z_OK);
  out.resize(length);
  return out;
}

// For a peer of 41100 the byte can have two digits: the tens are the level asked for, the units
// are 0 for a plain block. At level 6 a block of 16 bytes goes plain as 60, one of 1024 is
// compressed as 61, and one of 1025 has the bare 6. A peer of 41000 gets the bare level, and even
// 10 bytes are compressed for it.
TEST_F(MessageCodecTest, CompressionLevelAndByte) {
  const struct {
    std::int64_t PeerVersion;
    std::uint8_t Level;
    std::size_t BlockSize;
    std::uint8_t Byte;
    bool Compressed;
  } cases[] = {
      {41100, 6, 10, 60, false},  {41100, 6, 500, 61, true},   {41100, 6, 5000, 6, true},
      {41100, 6, 16, 60, false},  {41100, 6, 1024, 61, true},  {41100, 6, 1025, 6, true},
      {41000, 6, 10, 6, true},    {41000, 6, 500, 6, true},    {41000, 6, 5000, 6, true},
      {41100, 0, 5000, 0, false}, {41100, 1, 500, 1, true},    {0, 9, 5000, 9, true},
  };
  for (const auto& c : cases) {
    TMORVATMessageCodec client(TMORVATCodecSide::Client);
    client.SetPeerVersion(c.PeerVersion);
    client.SetCompression(c.Level);
    client.SetCode(50);
    client.BeginPack();
    // BlockSize counts the parameter's own 4-byte length, so the value is that much shorter.
    TBytes data(c.BlockSize - 4);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>('a' + i % 7);
    client.Pack(data.data(), static_cast<std::uint32_t>(data.size()));
    client.EndPack();
    const TBytes block = mtest::Param(data.data(), data.size());
    SCOPED_TRACE(std::to_string(c.PeerVersion) + " level " + std::to_string(c.Level) + " block " +
                 std::to_string(c.BlockSize));
    EXPECT_EQ(client.SendBuffer()[20], c.Byte);
    const TBytes stored = StoredBlock(client);
    if (c.Compressed)
      EXPECT_EQ(Inflate(stored, block.size()), block);
    else
      EXPECT_EQ(stored, block);
    EXPECT_EQ(client.SendSize() % 8, 0);
  }
}

// Sends a hand-made frame into a server codec and decodes it.
void ReceiveFrame(TSocketPair& Pair, TMORVATMessageCodec& Server, const TBytes& Frame) {
  SendRaw(Pair.Client, Frame);
  // A failed assertion leaves only this helper; the calling test goes on, with BeginUnpack not
  // reached.
  ASSERT_EQ(Server.Receive(*Pair.Server, 5000), rrComplete);
  Server.BeginUnpack();
}

// compressBound gives room for the worst case, so Z_OK can be expected even for data that does not
// shrink. The resize then cuts the buffer to the bytes written.
TBytes Deflate(const TBytes& Plain, int Level) {
  TBytes out(compressBound(Plain.size()));
  uLongf length = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress2(out.data(), &length, Plain.data(), Plain.size(), Level), Z_OK);
  out.resize(length);
  return out;
}

// The units of the received byte tell whether the block is compressed and the tens give the level
// to answer with; without tens the units are the level. So 60 is a plain block and level 6, 61 a
// compressed block and level 6, and 1 a compressed block and level 1.
TEST_F(MessageCodecTest, ReceivedCompressionByteSetsTheReplyLevel) {
  TSocketPair pair;
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  server.SetPeerVersion(41100);
  const TBytes block = mtest::ParamString(std::string(3000, 'q'));
  const struct {
    std::uint8_t Byte;
    bool Compressed;
    std::uint8_t Level;
  } cases[] = {{60, false, 6}, {1, true, 1}, {61, true, 6}, {6, true, 6}, {0, false, 0},
               // 255 means a compressed block (5) and asks for level 25: 9 at most.
               {255, true, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Byte);
    const TBytes params = c.Compressed ? Deflate(block, 1) : block;
    ReceiveFrame(pair, server, mtest::MakeFrame(SignatureDigest, 50, params, c.Byte));
    EXPECT_EQ(server.Compression(), c.Level);
    // The received sizes are those after inflating and without padding: 4 + 3000 = 3004 for the
    // parameters, 27 + 3004 = 3031 in all.
    EXPECT_EQ(server.ReceivedHeader().ParamSize, static_cast<std::int32_t>(block.size()));
    EXPECT_EQ(server.ReceivedHeader().TotalSize, 27 + static_cast<std::int32_t>(block.size()));
    EXPECT_EQ(server.UnpackString(), std::string(3000, 'q'));
    // The reply goes at the level asked for.
    server.SetCode(0);
    server.BeginPack();
    server.PackString(std::string(3000, 'r'));
    server.EndPack();
    // The reply's block is 3004 bytes as well, above the 1024 up to which a peer of 41100 is sent
    // two digits, so the byte is the level alone.
    EXPECT_EQ(server.SendBuffer()[20], c.Level);
  }
}

// Compression and cipher events that leave visible marks on the wire.
void InstallMarkingEvents(TMORVATEngineManager& Engine) {
  // Puts two mark bytes before the unchanged input, so the result is 2 bytes longer than the input
  // and easy to recognise in a frame. The level is ignored.
  Engine.OnCompress = [](const void* In, std::int32_t InBytes, std::uint8_t,
                         std::vector<std::uint8_t>& Out) {
    const auto* bytes = static_cast<const std::uint8_t*>(In);
    Out.assign({'Z', 'Z'});
    Out.insert(Out.end(), bytes, bytes + InBytes);
  };
  Engine.OnDecompress = [](const void* In, std::int32_t InBytes, std::vector<std::uint8_t>& Out) {
    const auto* bytes = static_cast<const std::uint8_t*>(In);
    // A block without the marks did not come from OnCompress, so the event throws instead of
    // handing back wrong bytes.
    if (InBytes < 2 || bytes[0] != 'Z' || bytes[1] != 'Z') throw std::runtime_error("not ours");
    Out.assign(bytes + 2, bytes + InBytes);
  };
  // The cipher state is one zeroed block of 8 bytes, handed over through Out. The inputs are
  // ignored, and so is the state itself when blocks are flipped.
  Engine.OnCryptoInit = [](const void*, std::int32_t, TMORVATMemoryPtr& Out, std::int32_t& Bytes) {
    Out.reset(std::calloc(1, 8));
    Bytes = 8;
  };
  // XOR with the same value undoes itself, so one function both encrypts and decrypts. It chains
  // nothing from block to block, which leaves the reset event with nothing to do.
  const auto flip = [](void*, void* Block) {
    auto* bytes = static_cast<std::uint8_t*>(Block);
    for (int i = 0; i < 8; ++i)
      bytes[i] ^= 0x5A;
  };
  Engine.OnEncryptBlock = flip;
  Engine.OnDecryptBlock = flip;
  Engine.OnCryptoReset = [](void*) {};
}

TEST_F(MessageCodecTest, AssignedCompressionAndCipherEventsReplaceZlibAndBlowfish) {
  InstallMarkingEvents(Engine());
  TSocketPair pair;
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  client.SetCompression(9);
  client.SetCipherKey(QuintamblorKey);
  server.SetCipherKey(QuintamblorKey);
  // The opening exchange: compressed by the event, plain.
  client.SetCode(0);
  client.BeginPack();
  client.PackString("abc");
  client.EndPack();
  EXPECT_EQ(StoredBlock(client), mtest::Concat({TBytes{'Z', 'Z'}, mtest::ParamString("abc")}));
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
  server.BeginUnpack();
  EXPECT_EQ(server.UnpackString(), "abc");
  // This reply is never sent. Building it ends the server's plain exchange, so that the next
  // request is read as an enciphered one.
  BuildBooleanReply(server);
  // Then encrypted by the event: every byte from 20 on, but the last 4.
  client.SetCompression(0);
  BuildRequest70(client);
  TBytes flipped = GoldenRequest70;
  // 40 - 4 = 36, so bytes 20 to 35 are flipped, two blocks of 8. Both are XORed with the same
  // value: the codec adds no chaining of its own to the event's work.
  for (std::size_t i = 20; i < flipped.size() - 4; ++i)
    flipped[i] ^= 0x5A;
  EXPECT_EQ(SentBytes(client), flipped);
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
  server.BeginUnpack();
  EXPECT_EQ(server.ReceivedCode(), 70);
  EXPECT_EQ(server.UnpackInteger(), 1);
}

TEST_F(MessageCodecTest, UnpackingPastTheMessageRaises15002AndKeepsThePosition) {
  TSocketPair pair;
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  // One Word: 27 + 6 = 33 bytes, 40 on the wire with 7 padding bytes.
  std::uint8_t word[2] = {0x34, 0x12};
  ReceiveFrame(pair, server, mtest::MakeFrame(SignatureDigest, 50, mtest::Param(word, 2)));
  EXPECT_EQ(server.RemainingReplySize(), 6);
  // A typed unpack requires its exact width.
  EXPECT_EQ(RaisedCode([&] { server.UnpackInteger(); }), ErrUncompressing);
  EXPECT_EQ(RaisedCode([&] { server.UnpackByte(); }), ErrUncompressing);
  std::uint8_t small[1];
  // A 1-byte buffer for a 2-byte value is refused, not filled in part.
  EXPECT_EQ(RaisedCode([&] { server.Unpack(small, sizeof small); }), ErrUncompressing);
  // None of the three refusals moved the position, so the Word's length and value, 4 + 2 = 6
  // bytes, are still ahead.
  EXPECT_EQ(server.RemainingReplySize(), 6);
  EXPECT_EQ(server.UnpackWord(), 0x1234);
  EXPECT_EQ(server.RemainingReplySize(), 0);
  // The padding holds zeros, which would read as an empty parameter.
  EXPECT_EQ(RaisedCode([&] { server.SkipUnpack(); }), ErrUncompressing);
  EXPECT_EQ(RaisedCode([&] { server.UnpackString(); }), ErrUncompressing);
  EXPECT_EQ(server.RemainingReplySize(), 0);

  // With 0x7FFFFFFF a check that added the length to a position in 32 bits would overflow; the
  // length has to be held against what remains.
  const TBytes hostile[] = {
      mtest::ParamWithLength(-1, {}),                      // negative
      mtest::ParamWithLength(9, TBytes{1, 2, 3}),          // past the end
      mtest::ParamWithLength(0x7FFFFFFF, TBytes{1, 2, 3}), // far past the end
      TBytes{4, 0},                                        // a cut length
  };
  for (const TBytes& params : hostile) {
    ReceiveFrame(pair, server, mtest::MakeFrame(SignatureDigest, 50, params));
    EXPECT_EQ(RaisedCode([&] { server.SkipUnpack(); }), ErrUncompressing);
    // The failed skip leaves the position at the start, so the whole block still remains: 4 + 3 =
    // 7 bytes for the length of 9.
    EXPECT_EQ(server.RemainingReplySize(), static_cast<std::int32_t>(params.size()));
  }
}

// Builds the error reply on a server codec for a peer of PeerVersion, sends
// it, and reads it back on a client codec of the same peer version.
std::string ErrorReplyReadBack(TSocketPair& Pair, std::int64_t PeerVersion,
                               const std::exception& E, std::int32_t* ParamCount = nullptr) {
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  // Both codecs need the same peer version, since it decides whether the reply has eight
  // parameters or ten.
  server.SetPeerVersion(PeerVersion);
  client.SetPeerVersion(PeerVersion);
  client.SetRemoteName("127.0.0.1");
  server.PackException(E);
  EXPECT_TRUE(server.Send(*Pair.Server, 5000));
  EXPECT_EQ(client.Receive(Pair.Client, 5000), rrComplete);
  client.BeginUnpack();
  // Counting uses up the parameters, so the error cannot be read as well and the returned string
  // is empty.
  if (ParamCount != nullptr) {
    *ParamCount = 0;
    while (client.RemainingReplySize() > 0) {
      client.SkipUnpack();
      ++*ParamCount;
    }
    return std::string();
  }
  try {
    // Throws the error that the reply describes. If it returns instead, the helper yields a text
    // that none of the expectations matches.
    client.CheckForException();
  } catch (const EMORVATEngineError& Error) {
    EXPECT_EQ(Error.ErrorRemoteName(), "127.0.0.1");
    return std::to_string(Error.ErrorLine()) + ":" + std::to_string(Error.ErrorColumn()) + " " +
           Error.ErrorTableName() + " | " + Error.what();
  }
  return "no error";
}

// RaiseError throws, so the error is caught and returned by value, with the text and names the
// engine gave it. The last return is reached only if nothing was thrown; its code 0 and empty text
// then make the caller's comparison fail.
EMORVATEngineError EngineErrorOf(TMORVATErrorCode Code, const TMORVATErrorNames& Names) {
  try {
    GetEngineManager().RaiseError(Code, Names);
  } catch (const EMORVATEngineError& E) {
    return E;
  }
  return EMORVATEngineError(0, "", {}, 0, 0);
}

TEST_F(MessageCodecTest, ErrorReplies) {
  TSocketPair pair;
  const EMORVATEngineError keyViolation =
      EngineErrorOf(ErrDuplicateKey, {.TableName = "Customer.DAT", .IndexName = "ByName",
                                      .Line = 3, .Column = 7});
  // The table was named 'Customer.DAT'; the extension is gone from both the table name and the
  // text.
  EXPECT_EQ(ErrorReplyReadBack(pair, 45100, keyViolation),
            "3:7 Customer | MORVAT Engine Error # 9729 Duplicate key found in the index 'ByName' "
            "of the table 'Customer'");
  // Line and column only for peers from 4.09.
  EXPECT_EQ(ErrorReplyReadBack(pair, 40800, keyViolation),
            "0:0 Customer | MORVAT Engine Error # 9729 Duplicate key found in the index 'ByName' "
            "of the table 'Customer'");
  std::int32_t count = 0;
  ErrorReplyReadBack(pair, 40800, keyViolation, &count);
  EXPECT_EQ(count, 8);
  ErrorReplyReadBack(pair, 40900, keyViolation, &count);
  // Line and column are the two parameters more.
  EXPECT_EQ(count, 10);

  // An exception that is not an engine error travels as 11279 with its own text inside. The
  // address is the name set on the client codec; the server codec was given none.
  EXPECT_EQ(ErrorReplyReadBack(pair, 45100, std::runtime_error("boom")),
            "0:0  | MORVAT Engine Error # 11279 An unknown error ('boom') occurred with the "
            "connection to the database server at '127.0.0.1', please check the server log");
  EXPECT_EQ(ErrorReplyReadBack(pair, 45100, EngineErrorOf(ErrInvalidRequest, {})),
            "0:0  | MORVAT Engine Error # 11308 An invalid or unknown request was made to the "
            "database server at '127.0.0.1'");
}

TEST_F(MessageCodecTest, BuffersGrowIn64KiBStepsAndShrinkBack) {
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  // A codec that has neither sent nor received holds no buffers: a
  // connection that never sends costs none.
  EXPECT_EQ(client.SendBufferSize(), 0u);
  EXPECT_EQ(client.ReceiveBufferSize(), 0u);
  client.ShrinkBuffers();
  EXPECT_EQ(client.SendBufferSize(), 0u);
  const TBytes data(100000, 7);
  client.BeginPack();
  client.Pack(data.data(), static_cast<std::uint32_t>(data.size()));
  // 27 + 4 + 100000 = 100031 bytes do not fit in one step of 65536, so the buffer takes two.
  EXPECT_EQ(client.SendBufferSize(), 131072u);
  client.Pack(data.data(), 65536 - 8);
  // 100031 + 4 + 65528 = 165563 is more than the 131072 held so far, so a third step is added.
  EXPECT_EQ(client.SendBufferSize(), 196608u);
  client.EndPack();
  client.ShrinkBuffers();
  // Shrinking goes back to one step, not to none, and the receive side, never used, still gets no
  // buffer.
  EXPECT_EQ(client.SendBufferSize(), 65536u);
  EXPECT_EQ(client.ReceiveBufferSize(), 0u);

  // A message without parameters makes its buffer as it is sent; the
  // receiving side makes its own as the message comes.
  TSocketPair pair;
  TMORVATMessageCodec quiet(TMORVATCodecSide::Client);
  quiet.SetCode(70);
  quiet.BeginPack();
  quiet.EndPack();
  ASSERT_TRUE(quiet.Send(pair.Client, 5000));
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
  // The frame is only 32 bytes, but a buffer begins at one whole step. Receiving makes no send
  // buffer.
  EXPECT_EQ(server.ReceiveBufferSize(), 65536u);
  EXPECT_EQ(server.SendBufferSize(), 0u);
  server.BeginUnpack();
  EXPECT_EQ(server.ReceivedCode(), 70);
}

TEST_F(MessageCodecTest, TrimKeepsBuffersUpToTheBoundAndShrinksLargerOnes) {
  TMORVATMessageCodec codec(TMORVATCodecSide::Client);
  const TBytes value(1 << 20, 3);
  codec.BeginPack();
  codec.Pack(value.data(), static_cast<std::uint32_t>(value.size()));
  codec.EndPack();
  const std::size_t grown = codec.SendBufferSize();
  // 27 + 4 + 1048576 = 1048607 is 31 bytes more than sixteen steps, which costs a seventeenth.
  EXPECT_EQ(grown, (std::size_t{1} << 20) + 65536);
  // Kept for a request that follows at once ...
  codec.TrimBuffers();
  EXPECT_EQ(codec.SendBufferSize(), grown);
  EXPECT_EQ(codec.ReceiveBufferSize(), 0u) << "nothing received: still none";
  // ... and given back once the connection is quiet.
  codec.ShrinkBuffers();
  EXPECT_EQ(codec.SendBufferSize(), 65536u);
  // One past the bound goes back at once.
  const TBytes large(TMORVATMessageBuffer::Keep, 5);
  codec.BeginPack();
  codec.Pack(large.data(), static_cast<std::uint32_t>(large.size()));
  EXPECT_GT(codec.SendBufferSize(), TMORVATMessageBuffer::Keep);
  codec.TrimBuffers();
  EXPECT_EQ(codec.SendBufferSize(), 65536u);
}

TEST_F(MessageCodecTest, AMessageKeptAsideStaysWhereItsViewsPointWhileOthersAreRead) {
  TSocketPair pair;
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  const TBytes value(100000, 0x5a);
  client.SetCode(1340);
  client.BeginPack();
  client.Pack(value.data(), static_cast<std::uint32_t>(value.size()));
  client.PackInteger(77);
  client.EndPack();
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
  server.BeginUnpack();
  // The view points into the codec's receive buffer and copies nothing, so it is good only while
  // that buffer stays where it is.
  const std::span<const std::uint8_t> view = server.UnpackView();
  ASSERT_EQ(view.size(), value.size());

  // A larger message meanwhile (a callback's answer, a request served in
  // the wait) is read and unpacked in a buffer of its own.
  TMORVATKeptReceivedPtr kept = server.KeepReceived();
  EXPECT_EQ(server.RemainingReplySize(), 0) << "nothing to unpack until one is read";
  // Three times the size of the first value: read into the same buffer, it would overwrite or move
  // the bytes under the view.
  const TBytes other(300000, 0xa5);
  client.SetCode(780);
  client.BeginPack();
  client.Pack(other.data(), static_cast<std::uint32_t>(other.size()));
  client.EndPack();
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
  server.BeginUnpack();
  EXPECT_EQ(server.ReceivedCode(), 780);
  TBytes read;
  server.UnpackBytes(read);
  EXPECT_TRUE(read == other);

  // Back: the view still holds the first message's bytes, and unpacking
  // goes on where it was.
  server.RestoreReceived(std::move(kept));
  EXPECT_EQ(server.ReceivedCode(), 1340);
  EXPECT_TRUE(std::equal(view.begin(), view.end(), value.begin()));
  EXPECT_EQ(server.UnpackInteger(), 77);
  EXPECT_EQ(server.RemainingReplySize(), 0);
}

TEST_F(MessageCodecTest, AMessageAboveTheCapIsRefusedUnsent) {
  TSocketPair pair;
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  client.SetRemoteName("127.0.0.1");
  client.SetFrameCap(1 << 20);
  const TBytes data(1 << 20, 1);
  client.SetCode(680);
  client.BeginPack();
  // 27 + 4 + 1048576 = 1048607, padded to 1048608: the limit is held against the padded size. Pack
  // itself refuses, before any EndPack.
  EXPECT_EQ(RaisedMessage([&] { client.Pack(data.data(), 1 << 20); }),
            "MORVAT Engine Error # 11279 An unknown error ('Message of 1048608 bytes exceeds the "
            "limit of 1048576 bytes') occurred with the connection to the database server at "
            "'127.0.0.1', please check the server log");
  // A send buffer grown by an earlier message holds no more than the cap
  // allows now: the parameter that would pass it is refused, whether it is
  // packed whole, typed or made in place; one that ends at the cap is not.
  client.BeginPack();
  // 900 KiB passes under the cap of 1 MiB and leaves a buffer far above the lower cap set next. A
  // check made only when the buffer has to grow would miss the cases below.
  client.Pack(data.data(), 900 << 10);
  ASSERT_GT(client.SendBufferSize(), std::size_t{65536});
  client.SetFrameCap(65536);
  // The header, the Integer packed first, the parameter's length.
  const std::uint32_t upToCap = 65536 - 27 - 8 - 4;
  const std::function<void()> passing[] = {
      [&] { client.Pack(data.data(), upToCap + 1); },
      [&] { client.PackRoom(upToCap + 1); },
      [&] {
        // Four bytes under the limit, this value fits and brings the message to 65532. The
        // Integer's 4 + 4 bytes would make 65540, so it is the Integer that is refused.
        client.Pack(data.data(), upToCap - 4);
        client.PackInteger(1);
      },
  };
  for (const auto& pack : passing) {
    client.BeginPack();
    client.PackInteger(0);
    EXPECT_EQ(RaisedCode(pack), ErrUnknownConnectionError);
  }
  client.BeginPack();
  client.PackInteger(0);
  client.Pack(data.data(), upToCap);
  client.EndPack();
  EXPECT_EQ(client.SendSize(), 65536);
  // Random bytes grow under compression past a cap that their plain form meets.
  std::mt19937 random(5);
  // 27 + 4 + 65500 = 65531, padded to 65536, would just meet the cap in plain form. Noise does not
  // shrink, and the bytes zlib adds around it carry the message over.
  TBytes noise(65500);
  for (std::uint8_t& byte : noise)
    byte = static_cast<std::uint8_t>(random());
  client.SetFrameCap(65536);
  client.SetCompression(9);
  client.BeginPack();
  client.Pack(noise.data(), static_cast<std::uint32_t>(noise.size()));
  // The compressed size is known only once the block is complete, so the refusal comes from
  // EndPack and not from Pack. It leaves no message to send.
  EXPECT_EQ(RaisedCode([&] { client.EndPack(); }), ErrUnknownConnectionError);
  EXPECT_EQ(client.SendSize(), 0);
  // The connection goes on.
  client.SetCompression(0);
  BuildRequest70(client);
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
  server.BeginUnpack();
  EXPECT_EQ(server.UnpackInteger(), 1);
}

TEST_F(MessageCodecTest, AReplyPutAsideComesBackWhole) {
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  server.SetCode(0);
  server.BeginPack();
  server.PackString("half");
  // Put aside between BeginPack and EndPack, so the first parameter and the place to pack the next
  // one both have to come back.
  server.SaveReply();
  BuildBooleanReply(server);
  EXPECT_EQ(SentBytes(server), GoldenBooleanReply);
  server.RestoreReply();
  server.PackString("whole");
  server.EndPack();
  EXPECT_EQ(SentBytes(server),
            mtest::MakeFrame(SignatureDigest, 0,
                             mtest::Concat({mtest::ParamString("half"), mtest::ParamString("whole")})));
}

// The next Count bytes that reach the pair's server end, as they came.
TBytes ReceiveRaw(TSocketPair& Pair, std::size_t Count) {
  TBytes bytes(Count);
  std::size_t done = 0;
  // A timeout, a closed connection or an error ends the loop early. The result is then shorter
  // than Count, and the caller's comparison fails instead of hanging.
  while (done < Count) {
    if (!Pair.Server->WaitForData(5000)) break;
    const std::int32_t got = Pair.Server->ReceiveBuffer(bytes.data() + done,
                                                        static_cast<std::int32_t>(Count - done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

TEST_F(MessageCodecTest, BytesSentFromWhereTheyLieGoOnTheWireAsIfCopied) {
  TBytes large(200000);
  // The value rises by 131/128 a byte and so comes round after about 250 bytes, not on a power of
  // two, which makes a piece taken from the wrong place show.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<std::uint8_t>(i * 131 >> 7);
  const TBytes small = {7, 8, 9};
  // Which parameters go as views: none, the last, one inside, every one.
  enum TViews { vNone, vLast, vInside, vAll };
  struct TCase {
    const char* Name;
    std::uint8_t Compression;
    bool Cipher;
    TViews Views;
  };
  const TCase cases[] = {
      {"plain, last", 0, false, vLast},     {"plain, inside", 0, false, vInside},
      {"plain, all", 0, false, vAll},       {"compressed, all", 6, false, vAll},
      {"encrypted, all", 0, true, vAll}, {"plain, none", 0, false, vNone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Packs the same six parameters, either all copied or with the views the case asks for. They
    // take 400032 bytes, so an uncompressed frame is 27 + 400032 = 400059, padded to 400064.
    // Viewed values have to stay unchanged until the message is sent or made whole.
    const auto build = [&](TMORVATMessageCodec& Codec, bool Views) {
      Codec.SetCompression(c.Compression);
      Codec.SetPeerVersion(45100);
      if (c.Cipher) Codec.SetCipherKey(QuintamblorKey);
      Codec.SetCode(270);
      Codec.BeginPack();
      const auto pack = [&](const TBytes& Value, bool AsView) {
        if (Views && AsView)
          Codec.PackView(Value.data(), static_cast<std::uint32_t>(Value.size()));
        else
          Codec.Pack(Value.data(), static_cast<std::uint32_t>(Value.size()));
      };
      Codec.PackInteger(5);
      pack(large, c.Views == vInside || c.Views == vAll);
      // As a view an empty value is just a length of 0. The temporary ends with this call, but
      // there is no byte of it to read later.
      pack(TBytes{}, c.Views == vAll);
      Codec.PackBoolean(true);
      pack(small, c.Views == vInside || c.Views == vAll);
      // When the last parameter is a view, the padding has to follow bytes that the codec does not
      // hold itself.
      pack(large, c.Views == vLast || c.Views == vAll);
      Codec.EndPack();
    };
    TMORVATMessageCodec copied(TMORVATCodecSide::Client);
    build(copied, false);
    const TBytes expected = SentBytes(copied);
    TMORVATMessageCodec viewed(TMORVATCodecSide::Client);
    build(viewed, true);
    // Only sizes are compared at this point: before MakeWhole the send buffer need not hold the
    // viewed bytes, so SentBytes is left for later.
    EXPECT_EQ(viewed.SendSize(), copied.SendSize());
    EXPECT_EQ(viewed.LastHeader().ParamSize, copied.LastHeader().ParamSize);
    // Sent, with every piece reported.
    TSocketPair pair;
    std::int32_t reported = 0;
    // Each report has to go beyond the one before, and the last has to reach the full frame size,
    // padding included.
    const TMORVATTransferEvent progress = [&](std::int32_t Done, std::int32_t Total) {
      EXPECT_GT(Done, reported);
      EXPECT_EQ(Total, viewed.SendSize());
      reported = Done;
    };
    ASSERT_TRUE(viewed.Send(pair.Client, 5000, &progress));
    EXPECT_EQ(reported, viewed.SendSize());
    EXPECT_EQ(ReceiveRaw(pair, expected.size()), expected);
    // The server codec below has no key, so the encrypted case could not be read back; the raw
    // bytes compared above cover it.
    if (!c.Cipher) {
      // Sent again, read as any message is.
      ASSERT_TRUE(viewed.Send(pair.Client, 5000));
      TMORVATMessageCodec server(TMORVATCodecSide::Server);
      ASSERT_EQ(server.Receive(*pair.Server, 5000), rrComplete);
      server.BeginUnpack();
      EXPECT_EQ(server.UnpackInteger(), 5);
      const std::span<const std::uint8_t> first = server.UnpackView();
      EXPECT_TRUE(std::equal(first.begin(), first.end(), large.begin(), large.end()));
    }
    // Made whole, the buffer holds the same bytes.
    viewed.MakeWhole();
    EXPECT_EQ(SentBytes(viewed), expected);
  }
}

TEST_F(MessageCodecTest, AMessageWithBytesInPlaceKeptAsideTakesACopyOfThem) {
  TBytes value(100000, 0x5a);
  TMORVATMessageCodec expected(TMORVATCodecSide::Client);
  expected.SetCode(280);
  expected.BeginPack();
  expected.Pack(value.data(), static_cast<std::uint32_t>(value.size()));
  expected.PackInteger(3);
  expected.EndPack();

  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  client.SetCode(280);
  client.BeginPack();
  client.PackView(value.data(), static_cast<std::uint32_t>(value.size()));
  client.PackInteger(3);
  client.EndPack();
  TMORVATKeptMessagePtr kept = client.KeepMessage();
  // What goes out meanwhile, and the value changed after the message was
  // put aside, leave the kept message as it was.
  BuildRequest70(client);
  std::fill(value.begin(), value.end(), std::uint8_t{0});
  client.RestoreMessage(std::move(kept));
  // SentBytes gives the full frame here without MakeWhole, because the kept message holds its own
  // copy of the value.
  EXPECT_EQ(SentBytes(client), SentBytes(expected));
  TSocketPair pair;
  ASSERT_TRUE(client.Send(pair.Client, 5000));
  EXPECT_EQ(ReceiveRaw(pair, static_cast<std::size_t>(expected.SendSize())), SentBytes(expected));
}

TEST_F(MessageCodecTest, BytesInPlaceCountTowardsTheCap) {
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  client.SetFrameCap(1 << 20);
  // 1048512 bytes, which with 27 + 4 make 1048543 and leave 33 up to the cap; the 36 bytes of the
  // next parameter are 3 too many.
  const TBytes data((1 << 20) - 64, 1);
  client.SetCode(680);
  client.BeginPack();
  client.PackView(data.data(), static_cast<std::uint32_t>(data.size()));
  // 27 + 4 + data, then one more parameter of 4 + 32 bytes: past the cap.
  const TBytes more(32, 2);
  EXPECT_EQ(RaisedCode([&] { client.PackView(more.data(), 32); }), ErrUnknownConnectionError);
  EXPECT_EQ(RaisedCode([&] { client.Pack(more.data(), 32); }), ErrUnknownConnectionError);
  // Neither refusal left anything in the message, so 8 bytes more still fit: 1048543 + 8 =
  // 1048551, padded to 1048552.
  client.PackInteger(1);
  client.EndPack();
  EXPECT_EQ(client.SendSize(), static_cast<std::int32_t>((27 + 4 + data.size() + 8 + 7) / 8 * 8));
}

}  // namespace
}  // namespace morvat::message_codec_test
