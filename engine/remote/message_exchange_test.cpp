// Two endpoints on 127.0.0.1 exchange every kind of parameter, plain and
// encrypted, at every compression level.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "engine/remote/message_codec.h"
#include "engine/remote/remote_test_fixture.h"

namespace morvat::message_exchange_test {
namespace {

using namespace remote_test;

class MessageExchangeTest : public RemoteTest {};

// Encrypted or not, and the compression level.
class MessageExchangeKindsTest : public RemoteTest,
                                 public ::testing::WithParamInterface<std::tuple<bool, int>> {};

// For an odd Seed the low byte of i * Seed repeats every 256 bytes; i >> 9 changes that every 512,
// so shifted or swapped blocks show. With Seed 7, byte 0 is 0 and byte 512 is 0 ^ 1 = 1.
std::vector<std::uint8_t> Pattern(std::size_t Size, unsigned Seed) {
  std::vector<std::uint8_t> bytes(Size);
  for (std::size_t i = 0; i < Size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * Seed) ^ (i >> 9));
  return bytes;
}

TEST_P(MessageExchangeKindsTest, EveryKind) {
  const std::string text255(255, 'x');
  const std::vector<std::uint8_t> record = Pattern(768, 7);
  const std::vector<std::uint8_t> large = Pattern(16 * 1024 * 1024, 13);
  const bool encrypted = std::get<0>(GetParam());
  const std::uint8_t level = static_cast<std::uint8_t>(std::get<1>(GetParam()));
  {
    TEchoSettings settings;
    // Only a guard against a hang: 16 MiB enciphered both ways under the
    // sanitizers takes seconds, and much longer on a busy machine.
    settings.TimeoutMilliseconds = 120000;
    if (encrypted) settings.CipherKey = MD5DigestString("quintamblor");
    TEchoEndpoint endpoint(settings);
    {
      // Taken before the client connects, so that the wait further down counts only entries added
      // since.
      const std::size_t logged = endpoint.Log().size();
      TEchoClient client(endpoint.Port(), level, settings.CipherKey);
      TMORVATMessageCodec& codec = client.Codec;
      codec.SetCode(70);
      codec.BeginPack();
      // The values test the edges of their types: 200 would turn negative as a signed byte, 65535
      // is the largest Word, and -123456 has to keep its sign. 3.25 is exact in binary, so the
      // echo can be compared for equality.
      codec.PackString("bywildssrr");
      codec.PackBoolean(true);
      codec.PackByte(200);
      codec.PackWord(65535);
      codec.PackInteger(-123456);
      codec.PackInt64(45100);  // a version number is a Currency
      codec.PackDouble(3.25);
      codec.PackString("");
      codec.PackString(text255);
      codec.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
      codec.Pack(large.data(), static_cast<std::uint32_t>(large.size()));
      codec.EndPack();
      // The buffer grows in whole steps of 65536, of which the 16 MiB value alone fills 256.
      EXPECT_EQ(codec.SendBufferSize() % 65536, 0u);
      EXPECT_GE(codec.SendBufferSize(), large.size());
      // Sends the request, waits for the reply and opens it, so unpacking can start at once. The
      // echo has the parameters in the order they were packed.
      client.Exchange(120000);
      EXPECT_EQ(codec.ReceivedCode(), 0);
      EXPECT_EQ(codec.ReceiveBufferSize() % 65536, 0u);
      EXPECT_EQ(codec.UnpackString(), "bywildssrr");
      EXPECT_TRUE(codec.UnpackBoolean());
      EXPECT_EQ(codec.UnpackByte(), 200);
      EXPECT_EQ(codec.UnpackWord(), 65535);
      EXPECT_EQ(codec.UnpackInteger(), -123456);
      EXPECT_EQ(codec.UnpackInt64(), 45100);
      EXPECT_EQ(codec.UnpackDouble(), 3.25);
      EXPECT_EQ(codec.UnpackString(), "");
      EXPECT_EQ(codec.UnpackString(), text255);
      std::vector<std::uint8_t> bytes;
      codec.UnpackBytes(bytes);
      EXPECT_EQ(bytes, record);
      codec.UnpackBytes(bytes);
      EXPECT_TRUE(bytes == large);
      EXPECT_EQ(codec.RemainingReplySize(), 0);
      codec.ShrinkBuffers();
      EXPECT_EQ(codec.SendBufferSize(), 65536u);
      EXPECT_EQ(codec.ReceiveBufferSize(), 65536u);
      // An encrypted run waits for two new entries and a plain one for a single entry; the reply
      // has to be the last.
      const std::vector<std::string> log = endpoint.WaitForLog(logged + (encrypted ? 2 : 1));
      // The endpoint's buffers are back at one step each, although 16 MiB went through them.
      EXPECT_EQ(log.back(), "reply 0 buffers 65536 65536");
      client.Socket.Disconnect();
      // One more entry follows the disconnect; waiting for it lets the endpoint see the client
      // leave before it goes out of scope.
      endpoint.WaitForLog(log.size() + 1);
    }
  }
}

// Two cipher settings times four levels make eight runs; level 0 sends the parameters
// uncompressed.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, MessageExchangeKindsTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1, 6, 9)));

TEST_F(MessageExchangeTest, APingGetsNoReply) {
  TEchoEndpoint endpoint;
  TEchoClient client(endpoint.Port());
  client.Codec.SetCode(1);
  client.Codec.BeginPack();
  client.Codec.EndPack();
  // Send alone, because Exchange would wait for a reply that a ping does not get.
  ASSERT_TRUE(client.Codec.Send(client.Socket, 5000));
  client.Codec.SetCode(70);
  client.Codec.BeginPack();
  client.Codec.PackString("i");
  client.Codec.PackInteger(5);
  client.Codec.EndPack();
  // Had the ping been answered, that reply would be read here first and the values below would not
  // match.
  client.Exchange();
  EXPECT_EQ(client.Codec.UnpackString(), "i");
  EXPECT_EQ(client.Codec.UnpackInteger(), 5);
  EXPECT_EQ(endpoint.WaitForLog(2),
            (std::vector<std::string>{"ping", "reply 0 buffers 65536 65536"}));
}

}  // namespace
}  // namespace morvat::message_exchange_test
