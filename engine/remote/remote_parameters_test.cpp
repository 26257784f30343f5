/*
 * Checks the byte form in which a set of SQL parameters travels between client and server. A set
 * is a count word, one 768-byte definition image for each parameter, then the value slots, each a
 * flag byte and its data, with a BLOB's bytes right after its slot. The golden sets are compared
 * in the client codec's send buffer. The other reading tests go through Transfer, which moves one
 * whole message over a socket pair and leaves the server codec ready for UnpackParameterSet. The
 * last test stays on the writing side.
 */
#include "engine/sql/remote_parameters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/remote_test_fixture.h"

namespace morvat::remote_parameters_test {
namespace {

using namespace remote_test;

TBytes Joined(std::initializer_list<TBytes> Parts) {
  TBytes all;
  for (const TBytes& part : Parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The parameter bytes of the message the codec built (level 0: stored as
// they are after the 27-byte header).
TBytes PackedParameters(const TMORVATMessageCodec& Codec) {
  // Header and buffer belong to the message finished last, so EndPack has to come before this.
  const std::int32_t size = Codec.LastHeader().ParamSize;
  return TBytes(Codec.SendBuffer() + MessageHeaderSize,
                Codec.SendBuffer() + MessageHeaderSize + size);
}

// A 768-byte definition image, zero but for the bytes given at their offsets.
TBytes DefinitionImage(std::initializer_list<std::pair<std::size_t, TBytes>> Bytes) {
  TBytes image(768, 0);
  for (const auto& [offset, bytes] : Bytes)
    std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
  return image;
}

TBytes Text(std::string_view Value) {
  // The length takes one byte, so the text may have at most 255 characters; "m" becomes 01 6D.
  TBytes bytes = {static_cast<std::uint8_t>(Value.size())};
  bytes.insert(bytes.end(), Value.begin(), Value.end());
  return bytes;
}

TMORVATFieldDefinition Definition(std::string_view Name, TMORVATDataType DataType,
                                  std::uint16_t DataSize, std::uint16_t Offset,
                                  TMORVATSubType SubType = sbNone) {
  TMORVATFieldDefinition definition;
  definition.FieldName = TFieldName(Name);
  definition.DataType = DataType;
  definition.SubType = SubType;
  definition.DataSize = DataSize;
  definition.Offset = Offset;
  return definition;
}

// A client codec whose finished request a server codec reads, over a real
// connection on 127.0.0.1.
class RemoteParametersTest : public RemoteTest {
 protected:
  // Builds a request with Pack and hands it to the server side, ready to
  // unpack.
  void Transfer(const std::function<void(TMORVATMessageCodec&)>& Pack) {
    Client.SetCode(810);
    Client.BeginPack();
    Pack(Client);
    Client.EndPack();
    bool sent = false;
    // Sent from a thread of its own: a message larger than the socket buffers, such as the one
    // with the 1 MiB BLOB, blocks the sender until the other side reads.
    std::thread sender([&] { sent = Client.Send(Pair.Client, 20000); });
    const TMORVATReceiveResult result = Server.Receive(*Pair.Server, 20000);
    // Joined before the assertions: sent is written by that thread, and a failed ASSERT returns at
    // once, which would destroy a thread still joinable and end the program.
    sender.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(result, rrComplete);
    Server.BeginUnpack();
  }

  TSocketPair Pair;
  TMORVATMessageCodec Client{TMORVATCodecSide::Client};
  TMORVATMessageCodec Server{TMORVATCodecSide::Server};
};

TEST_F(RemoteParametersTest, GoldenSets) {
  // "INSERT INTO t (a) VALUES (?)" with Param_0 an Integer 7.
  const std::vector<TMORVATFieldDefinition> integer = {[] {
    TMORVATFieldDefinition d = Definition("Param_0", dtInteger, 4, 0);
    d.FieldNum = 1;
    return d;
  }()};
  // The slot of an Integer is 5 bytes: 1 for a value that is not NULL, then 7 in little-endian
  // order.
  const std::vector<std::uint8_t> integerRecord = {0x01, 0x07, 0x00, 0x00, 0x00};
  Client.SetCode(810);
  Client.BeginPack();
  PackParameterSet(Client, integer, integerRecord, {});
  Client.EndPack();
  // Each parameter is its length in four little-endian bytes and then its bytes: 2 for the count
  // word, 768 (00 03 00 00) for the image, 5 for the slot. In the image the name is at 2, the data
  // type at 164 and DataSize at 169.
  const TBytes integerGolden = Joined({
      {0x02, 0x00, 0x00, 0x00, 0x01, 0x00},
      {0x00, 0x03, 0x00, 0x00},
      DefinitionImage({{0, {0x01, 0x00}},
                       {2, {0x07, 'P', 'a', 'r', 'a', 'm', '_', '0'}},
                       {164, {0x06}},
                       {169, {0x04, 0x00}}}),
      {0x05, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00},
  });
  EXPECT_EQ(PackedParameters(Client), integerGolden);

  // A memo "abc": the 9-byte slot, then its bytes.
  const std::vector<TMORVATFieldDefinition> memo = {Definition("m", dtBlob, 8, 0, sbMemo)};
  // Flag 1, length 3, then a pointer word filled with values that must not show up in the message.
  const std::vector<std::uint8_t> memoRecord = {0x01, 0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  const char abc[] = "abc";
  const TMORVATBlobHolder holders[] = {abc};
  Client.BeginPack();
  PackParameterSet(Client, memo, memoRecord, holders);
  Client.EndPack();
  const TBytes memoGolden = Joined({
      {0x02, 0x00, 0x00, 0x00, 0x01, 0x00},
      {0x00, 0x03, 0x00, 0x00},
      DefinitionImage({{2, Text("m")}, {164, {0x03}}, {165, {0x16}}, {169, {0x08, 0x00}}}),
      {0x09, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63},
  });
  EXPECT_EQ(PackedParameters(Client), memoGolden) << "the pointer word goes as zeros";

  // No record buffer: the count 0 alone.
  Client.BeginPack();
  PackParameterSet(Client, {}, {}, {});
  Client.EndPack();
  EXPECT_EQ(PackedParameters(Client), (TBytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(RemoteParametersTest, SetsComeBackAsTheyWent) {
  // Every kind of slot, a NULL value among them, a BLOB of 1 MiB and an
  // empty one; the sender's offsets are not what the reader lays out.
  const std::vector<TMORVATFieldDefinition> definitions = {
      Definition("s", dtString, 11, 0),  Definition("i", dtInteger, 4, 12),
      Definition("n", dtInteger, 4, 17), Definition("b", dtBlob, 8, 22),
      Definition("d", dtBCD, 34, 31),    Definition("e", dtBlob, 8, 66, sbMemo),
      Definition("f", dtFloat, 8, 75),   Definition("w", dtBoolean, 2, 84),
  };
  // Each slot is a flag byte plus DataSize, and starts where the one before ends: "s" takes 1 + 11
  // bytes, so "i" is at 12. The last, "w" at 84, takes 1 + 2, which makes 87.
  std::vector<std::uint8_t> record(87, 0);
  record[0] = 1;
  std::memcpy(&record[1], "hello", 5);
  record[12] = 1;
  StoreLE<std::int32_t>(&record[13], -42);
  // "n" is NULL.
  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  record[22] = 1;
  // Just the length is filled in. The pointer word at 27 stays zero, because the reader zeroes it
  // and the whole record is compared below.
  StoreLE<std::uint32_t>(&record[23], static_cast<std::uint32_t>(big.size()));
  record[31] = 1;
  for (int i = 0; i < 34; ++i)
    record[32 + i] = static_cast<std::uint8_t>(i);
  record[66] = 1;  // an empty memo
  record[75] = 1;
  StoreLE<double>(&record[76], 2.5);
  record[84] = 1;
  record[85] = 1;
  // One holder for each BLOB field, in the order of the definitions; the empty memo has no bytes
  // to point at and passes null.
  const TMORVATBlobHolder holders[] = {big.data(), nullptr};

  Transfer(
      [&](TMORVATMessageCodec& Codec) { PackParameterSet(Codec, definitions, record, holders); });
  const TMORVATParameterSet set = UnpackParameterSet(Server);
  ASSERT_EQ(set.Count(), definitions.size());
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    SCOPED_TRACE(definitions[i].FieldName.Str());
    EXPECT_EQ(set.Definitions[i], definitions[i]);
  }
  EXPECT_EQ(set.RecordBuffer, record);
  ASSERT_EQ(set.BlobValues.size(), 2u);
  EXPECT_EQ(set.BlobValues[0], big);
  EXPECT_TRUE(set.BlobValues[1].empty());
  // The holders point into the set's own BlobValues and hold good only while those vectors stay as
  // they are; an empty value gets null.
  EXPECT_EQ(set.BlobHolders, (std::vector<TMORVATBlobHolder>{set.BlobValues[0].data(), nullptr}));
  EXPECT_EQ(Server.RemainingReplySize(), 0);

  // The reader's layout whatever the sender's offsets and BLOB size say, and
  // a peer's pointer word zeroed.
  Transfer([&](TMORVATMessageCodec& Codec) {
    // Packed by hand, with images that claim offset 500 and size 300 for the BLOB and offset 7 for
    // the Integer. The reader gives the BLOB size 8 and offset 0, and the Integer offset 9, after
    // the BLOB's flag byte and 8 data bytes.
    Codec.PackWord(2);
    TBytes image(768);
    Definition("b", dtBlob, 300, 500)
        .Store(std::span<std::uint8_t, 768>(image.data(), 768), TFieldDefinitionImage::AllMembers);
    Codec.Pack(image.data(), 768);
    Definition("i", dtInteger, 4, 7)
        .Store(std::span<std::uint8_t, 768>(image.data(), 768), TFieldDefinitionImage::AllMembers);
    Codec.Pack(image.data(), 768);
    const std::uint8_t slot[] = {1, 2, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    Codec.Pack(slot, sizeof slot);
    Codec.Pack("xy", 2);
    const std::uint8_t value[] = {1, 9, 0, 0, 0};
    Codec.Pack(value, sizeof value);
  });
  const TMORVATParameterSet laid = UnpackParameterSet(Server);
  ASSERT_EQ(laid.Count(), 2);
  EXPECT_EQ(laid.Definitions[0].Offset, 0);
  EXPECT_EQ(laid.Definitions[0].DataSize, 8);
  EXPECT_EQ(laid.Definitions[1].Offset, 9);
  EXPECT_EQ(laid.RecordBuffer,
            (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0}));
  EXPECT_EQ(laid.BlobValues, (std::vector<std::vector<std::uint8_t>>{{'x', 'y'}}));
}

// Two errors are told apart. ErrUncompressing means that a parameter is absent or has another size
// than the reader expects at that place; ErrInvalidRequest means that the sizes can be read but a
// count, length, type or total is not allowed.
TEST_F(RemoteParametersTest, HostileSetsAreRefusedWhole) {
  auto image = [](TMORVATDataType DataType, std::uint16_t DataSize) {
    TBytes bytes(768);
    Definition("p", DataType, DataSize, 0)
        .Store(std::span<std::uint8_t, 768>(bytes.data(), 768), TFieldDefinitionImage::AllMembers);
    return bytes;
  };
  auto blobSlot = [](std::int32_t Length) {
    TBytes slot(9, 0);
    slot[0] = 1;
    StoreLE<std::int32_t>(&slot[1], Length);
    return slot;
  };
  // A set of the count and the parameters given as they are.
  auto set = [](std::vector<TBytes> Parameters, std::uint16_t Count = 1) {
    return [Parameters, Count](TMORVATMessageCodec& C) {
      C.PackWord(Count);
      for (const TBytes& bytes : Parameters)
        C.Pack(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    };
  };
  TBytes short767 = image(dtInteger, 4);
  short767.pop_back();
  TBytes long769 = image(dtInteger, 4);
  long769.push_back(0);
  // 128 strings of 513 bytes: 65,792 bytes of slots.
  std::vector<TBytes> strings(128, image(dtString, 513));
  strings.insert(strings.end(), 128, TBytes(514, 0));
  struct TCase {
    const char* Name;
    std::function<void(TMORVATMessageCodec&)> Pack;
    TMORVATErrorCode Code;
  };
  // The first case sends a count of 1025 and nothing after it. Reading a definition would raise
  // ErrUncompressing, so the expected code also shows that the count is checked first.
  const TCase cases[] = {
      {"1025 parameters", set({}, 1025), ErrInvalidRequest},
      {"count of 4 bytes", [](TMORVATMessageCodec& C) { C.PackInteger(1); }, ErrUncompressing},
      {"definition of 767 bytes", set({short767}), ErrUncompressing},
      {"definition of 769 bytes", set({long769}), ErrUncompressing},
      {"definitions without values", set({image(dtInteger, 4)}), ErrUncompressing},
      {"value of DataSize bytes", set({image(dtInteger, 4), {1, 7, 0, 0}}), ErrUncompressing},
      {"BLOB slot of 8 bytes", set({image(dtBlob, 8), {1, 0, 0, 0, 0, 0, 0, 0}}), ErrUncompressing},
      {"BLOB bytes short of the slot's length", set({image(dtBlob, 8), blobSlot(3), {'a', 'b'}}),
       ErrUncompressing},
      {"BLOB bytes beyond the slot's length", set({image(dtBlob, 8), blobSlot(1), {'a', 'b'}}),
       ErrUncompressing},
      {"BLOB longer than the message", set({image(dtBlob, 8), blobSlot(0x7fffffff)}),
       ErrUncompressing},
      {"negative BLOB length", set({image(dtBlob, 8), blobSlot(-1), {}}), ErrInvalidRequest},
      {"unknown data type", set({image(13, 4), {1, 7, 0, 0, 0}}), ErrInvalidRequest},
      {"Integer of 2 bytes", set({image(dtInteger, 2), {1, 7, 0}}), ErrInvalidRequest},
      {"slots past 65,535 bytes", set(strings, 128), ErrInvalidRequest},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // All cases use the same connection and codecs, so each one also shows that the refusal before
    // it did not upset the reading of the next message.
    Transfer(c.Pack);
    EXPECT_EQ(RaisedCode([&] { UnpackParameterSet(Server); }), c.Code);
  }
}

TEST_F(RemoteParametersTest, WriterRefusesSetsTheFormCannotCarry) {
  const char abc[] = "abc";
  const std::vector<std::uint8_t> blobRecord = {1, 3, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<TMORVATFieldDefinition> blob = {Definition("b", dtBlob, 8, 0)};
  const TMORVATBlobHolder holders[] = {abc};
  struct TCase {
    const char* Name;
    std::function<void()> Pack;
  };
  const TCase cases[] = {
      {"1025 parameters",
       [&] {
         std::vector<TMORVATFieldDefinition> many;
         // Offsets step by 3, the flag byte and 2 data bytes, and the record covers all slots, so
         // only the number of parameters is wrong.
         for (std::uint16_t i = 0; i < 1025; ++i)
           many.push_back(Definition("p", dtBoolean, 2, i * 3));
         const std::vector<std::uint8_t> record(1025 * 3, 0);
         PackParameterSet(Client, many, record, {});
       }},
      {"record buffer short of a slot",
       [&] {
         const std::vector<std::uint8_t> record = {1, 7, 0};
         PackParameterSet(Client, std::vector{Definition("i", dtInteger, 4, 0)}, record, {});
       }},
      {"BLOB bytes without a holder", [&] { PackParameterSet(Client, blob, blobRecord, {}); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Client.SetCode(810);
    // A refused set leaves a message begun and not ended; BeginPack starts over. The complete set
    // after the loop shows that the codec can still be used.
    Client.BeginPack();
    EXPECT_EQ(RaisedCode(c.Pack), ErrInvalidRequest);
  }
  Client.BeginPack();
  PackParameterSet(Client, blob, blobRecord, holders);
  Client.EndPack();
  // Each parameter has 4 bytes of length before it: 4 + 2 for the count, 4 + 768 for the
  // definition, 4 + 9 for the slot, 4 + 3 for "abc".
  EXPECT_EQ(Client.LastHeader().ParamSize, 6 + 772 + 13 + 7);
}

}  // namespace
}  // namespace morvat::remote_parameters_test
