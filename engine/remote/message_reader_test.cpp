// Reading one message from a connection: signatures, sizes, short reads,
// closes and stalls, under the time-out given per call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/remote/message_codec.h"
#include "engine/remote/remote_test_fixture.h"

namespace morvat::message_reader_test {
namespace {

using namespace remote_test;

// The client end writes raw bytes, so a test can send frames that are cut, stalled or falsely
// sized, while the codec under test reads from the server end.
class MessageReaderTest : public RemoteTest {
 protected:
  TMORVATReceiveResult ReadAfter(const TBytes& Bytes, std::int32_t Timeout = 5000) {
    SendRaw(FPair.Client, Bytes);
    return FServer.Receive(*FPair.Server, Timeout);
  }

  TSocketPair FPair;
  TMORVATMessageCodec FServer{TMORVATCodecSide::Server};
};

const TBytes Request = mtest::MakeFrame(SignatureDigest, 70, mtest::ParamInteger(1));

// Setting another signature does not shut out the default one. Unpacking 2 shows that the second
// frame took the place of the first.
TEST_F(MessageReaderTest, TheEnginesDigestAndTheDefaultOneAreAccepted) {
  Engine().SetSignature("OTHERSIGN");
  EXPECT_EQ(ReadAfter(Request), rrComplete);
  EXPECT_EQ(ReadAfter(mtest::MakeFrame(DigestBytes(MD5DigestString("OTHERSIGN")), 70,
                                       mtest::ParamInteger(2))),
            rrComplete);
  FServer.BeginUnpack();
  EXPECT_EQ(FServer.UnpackInteger(), 2);
}

// The time-out is 60 seconds and the limit 30, so passing means the digest was refused without
// waiting for the rest.
TEST_F(MessageReaderTest, AnotherDigestFailsAtOnce) {
  const TBytes frame =
      mtest::MakeFrame(DigestBytes(MD5DigestString("ELSE")), 70, mtest::ParamInteger(1));
  const auto start = std::chrono::steady_clock::now();
  // Only the digest comes; the rest of the frame never does.
  EXPECT_EQ(ReadAfter(TBytes(frame.begin(), frame.begin() + 16), 60000), rrFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// 24 is a multiple of 8 but less than the 27-byte header, so only the minimum size can refuse it.
TEST_F(MessageReaderTest, AShortFrameFails) {
  TBytes frame = mtest::MakeFrame(SignatureDigest, 1, {});
  mtest::SetTotal(frame, 24);
  frame.resize(24);
  EXPECT_EQ(ReadAfter(frame), rrFailed);
}

TEST_F(MessageReaderTest, ACloseMidFrameFails) {
  // 25 bytes end inside the header, two bytes into ParamSize.
  SendRaw(FPair.Client, TBytes(Request.begin(), Request.begin() + 25));
  FPair.Client.Disconnect();
  EXPECT_EQ(FServer.Receive(*FPair.Server, 60000), rrFailed);
}

TEST_F(MessageReaderTest, AFrameTrickledByteByByteArrivesWhole) {
  std::thread sender([&] {
    for (const std::uint8_t byte : Request) {
      SendRaw(FPair.Client, TBytes{byte});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const TMORVATReceiveResult result = FServer.Receive(*FPair.Server, 1000);
  // Join before asserting: ASSERT_EQ returns on failure, and destroying a thread that is still
  // joinable ends the process.
  sender.join();
  ASSERT_EQ(result, rrComplete);
  FServer.BeginUnpack();
  EXPECT_EQ(FServer.UnpackInteger(), 1);
}

TEST_F(MessageReaderTest, SilenceIsATimeOutAndAStallMidFrameAFailure) {
  EXPECT_EQ(FServer.Receive(*FPair.Server, 1000), rrTimedOut);
  // Nothing was taken: the frame that comes next is read whole.
  EXPECT_EQ(ReadAfter(Request, 1000), rrComplete);
  // 30 bytes are the whole header and three parameter bytes, so the stall falls inside the
  // parameter block.
  EXPECT_EQ(ReadAfter(TBytes(Request.begin(), Request.begin() + 30), 1000), rrFailed);
}

TEST_F(MessageReaderTest, FramesSentTogetherAreReadOneByOne) {
  const TBytes ping = mtest::MakeFrame(SignatureDigest, 1, {});
  SendRaw(FPair.Client, mtest::Concat({ping, Request, ping}));
  for (const std::uint16_t code : {1, 70, 1}) {
    ASSERT_EQ(FServer.Receive(*FPair.Server, 1000), rrComplete) << code;
    FServer.BeginUnpack();
    EXPECT_EQ(FServer.ReceivedCode(), code);
  }
  // The time-out shows that the three reads left no bytes over.
  EXPECT_EQ(FServer.Receive(*FPair.Server, 1000), rrTimedOut);
}

// Each case breaks one rule: 36 leaves 4 over a multiple of 8, 1 << 20 exceeds the 65536 cap, and
// 27 + 14 = 41 does not fit in 40.
TEST_F(MessageReaderTest, SizesAreCheckedBeforeTheBufferGrows) {
  const struct {
    const char* Name;
    std::int32_t Total;
    std::int32_t ParamSize;
  } cases[] = {
      {"total below a header", 24, 4},    {"negative total", -8, 8},
      {"total not a multiple of 8", 36, 8}, {"total above the cap", 1 << 20, 8},
      {"negative parameter size", 40, -1}, {"parameter size past the total", 40, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new pair and codec for each case keep the unread bytes of a refused frame out of the next
    // one.
    TSocketPair pair;
    TMORVATMessageCodec server(TMORVATCodecSide::Server);
    server.SetFrameCap(65536);
    TBytes frame = Request;
    mtest::SetTotal(frame, c.Total);
    mtest::SetParamSize(frame, c.ParamSize);
    SendRaw(pair.Client, frame);
    EXPECT_EQ(server.Receive(*pair.Server, 60000), rrFailed);
    EXPECT_EQ(server.ReceiveBufferSize(), 65536u);
  }
}

}  // namespace
}  // namespace morvat::message_reader_test
