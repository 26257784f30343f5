// Hostile peers at the wire: a raw client sends bad frames to an echo
// endpoint that serves them as a server's connection thread does. Faults
// found while reading close the connection unlogged; faults found while
// decoding raise 15002, are logged and close it; a parameter missing, too
// long or of a wrong width is the 15002 error reply and the connection stays.
// After every row a good client is served with the buffers back at 64 KiB.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/message_codec.h"
#include "engine/remote/remote_test_fixture.h"

namespace morvat::hostile_frames_test {
namespace {

using namespace remote_test;
using mtest::MakeFrame;
using mtest::TRawFrameClient;

const std::string Uncompress = "closed: Internal error processing request [MORVAT Engine Error # "
                               "15002 Error uncompressing data]";

// What a row must lead to. RunRows derives from it how long the raw client stays, how many log
// lines the endpoint adds and what they say.
enum class TOutcome { ReadFailure, DecodeFailure, ErrorReply, WriteFailure };

struct THostileRow {
  const char* Name;
  std::function<void(TRawFrameClient&)> Send;
  TOutcome Outcome;
};

// The parameter block of an echo request: a string naming the kinds, then the parameters
// themselves. The two may disagree on purpose, as in the row that announces "ss" and carries one
// string.
TBytes Kinds(std::string_view Kinds, const TBytes& Rest) {
  return mtest::Concat({mtest::ParamString(Kinds), Rest});
}

const TBytes GoodParams = Kinds("s", mtest::ParamString("ok"));
const TBytes Good = MakeFrame(SignatureDigest, 70, GoodParams);

// Takes the frame by value, so a row damages its own copy and the shared Good stays intact for the
// rows after it.
TBytes With(TBytes Frame, const std::function<void(TBytes&)>& Change) {
  Change(Frame);
  return Frame;
}

TBytes Deflate(const TBytes& Plain) {
  TBytes out(compressBound(Plain.size()));
  // compress2 reads length as the room available and writes back the bytes used, hence the resize
  // afterwards.
  uLongf length = static_cast<uLongf>(out.size());
  compress2(out.data(), &length, Plain.data(), Plain.size(), 6);
  out.resize(length);
  return out;
}

// A zlib stream of 1 GiB of zeros (about a megabyte), made once.
const TBytes& GibibyteOfZeros() {
  static const TBytes stream = [] {
    z_stream zs{};
    deflateInit(&zs, 9);
    const TBytes zeros(1 << 20, 0);
    TBytes out;
    std::uint8_t chunk[1 << 16];
    for (int i = 0; i < 1024; ++i) {
      zs.next_in = const_cast<Bytef*>(zeros.data());
      zs.avail_in = static_cast<uInt>(zeros.size());
      // Only the last of the 1024 pieces of 1 MiB finishes the stream; finishing earlier would end
      // it before the full GiB.
      const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
      do {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        deflate(&zs, flush);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
  }();
  return stream;
}

class HostileFramesTest : public RemoteTest {
 protected:
  // Runs the rows in turn on one endpoint, so damage left by a row shows up in its own good client
  // or in the next row. It returns void because the ASSERT macros leave the function with a plain
  // return.
  void RunRows(TEchoEndpoint& Endpoint, const std::vector<THostileRow>& Rows) {
    for (const THostileRow& row : Rows) {
      SCOPED_TRACE(row.Name);
      // The log grows across rows; this row's lines start at this index.
      const std::size_t logged = Endpoint.Log().size();
      std::size_t lines = 1;
      {
        TRawFrameClient raw(Endpoint.Port());
        row.Send(raw);
        switch (row.Outcome) {
          case TOutcome::ReadFailure:
          case TOutcome::DecodeFailure:
            EXPECT_TRUE(raw.WaitClosed(30000));
            break;
          case TOutcome::ErrorReply: {
            const TBytes reply = raw.ReadFrame(20000);
            ASSERT_GE(reply.size(), 32u);
            // The code lies low byte first at bytes 21 and 22: 15002 arrives as 154 and 58, and
            // 154 + 58 * 256 = 15002.
            EXPECT_EQ(reply[21] | reply[22] << 8, ErrUncompressing);
            // The connection stays and serves the next request.
            ASSERT_TRUE(raw.Send(Good));
            const TBytes next = raw.ReadFrame(20000);
            ASSERT_GE(next.size(), 32u);
            EXPECT_EQ(next[21] | next[22] << 8, 0);
            // The error reply, the good reply, and the closing line that follows when raw goes out
            // of scope below.
            lines = 3;
            break;
          }
          case TOutcome::WriteFailure:
            // The peer stays connected and reads nothing.
            lines = 2;
            // Waiting inside the block keeps raw connected until the write has failed; leaving it
            // first would end the connection from the client's side instead.
            Endpoint.WaitForLog(logged + lines);
            break;
        }
      }
      const std::vector<std::string> log = Endpoint.WaitForLog(logged + lines);
      ASSERT_EQ(log.size(), logged + lines);
      // The log is compared only after raw is gone, since the last line of an ErrorReply row is
      // caused by its closing.
      switch (row.Outcome) {
        case TOutcome::ReadFailure:
          EXPECT_EQ(log[logged], "closed: read failure");
          break;
        case TOutcome::DecodeFailure:
          EXPECT_EQ(log[logged], Uncompress);
          break;
        case TOutcome::ErrorReply:
          EXPECT_EQ(log[logged], "reply 15002 buffers 65536 65536");
          EXPECT_EQ(log[logged + 1], "reply 0 buffers 65536 65536");
          EXPECT_EQ(log[logged + 2], "closed: read failure");
          break;
        case TOutcome::WriteFailure:
          EXPECT_EQ(log[logged], "reply 0 buffers 65536 65536");
          EXPECT_EQ(log[logged + 1], "closed: write failure");
          break;
      }
      ExpectServed(Endpoint);
      // The good client's closing line.
      Endpoint.WaitForLog(logged + lines + 2);
    }
  }
};

TEST_F(HostileFramesTest, Frames) {
  TEchoSettings settings;
  settings.FrameCap = 32 << 20;
  // Long enough that no row stalls by chance on a busy machine; the time-out
  // rows have their own endpoint.
  settings.TimeoutMilliseconds = 5000;
  TEchoEndpoint endpoint(settings);
  const TBytes block = mtest::ParamString("s");
  GibibyteOfZeros();  // made before its row connects
  const std::vector<THostileRow> rows = {
      {"wrong signature",
       [](TRawFrameClient& Raw) {
         Raw.Send(MakeFrame(DigestBytes(MD5DigestString("ELSE")), 70, GoodParams));
       },
       TOutcome::ReadFailure},
      {"total below a header",
       [](TRawFrameClient& Raw) {
         // 24 and the -40 of the next row are multiples of 8, so it is the lower bound that
         // refuses them and not the check of the multiple.
         Raw.Send(With(Good, [](TBytes& F) { mtest::SetTotal(F, 24); }));
       },
       TOutcome::ReadFailure},
      {"negative total",
       [](TRawFrameClient& Raw) {
         Raw.Send(With(Good, [](TBytes& F) { mtest::SetTotal(F, -40); }));
       },
       TOutcome::ReadFailure},
      {"total not a multiple of 8",
       [](TRawFrameClient& Raw) {
         // 44 leaves 4 when divided by 8.
         Raw.Send(With(Good, [](TBytes& F) { mtest::SetTotal(F, 44); }));
       },
       TOutcome::ReadFailure},
      {"total above the cap",
       [](TRawFrameClient& Raw) {
         // The cap is 33554432 bytes; 8 more is still a multiple of 8, so only the cap can refuse
         // it.
         Raw.Send(With(Good, [](TBytes& F) { mtest::SetTotal(F, (32 << 20) + 8); }));
       },
       TOutcome::ReadFailure},
      {"negative parameter size",
       [](TRawFrameClient& Raw) {
         Raw.Send(With(Good, [](TBytes& F) { mtest::SetParamSize(F, -1); }));
       },
       TOutcome::ReadFailure},
      {"parameter size past the total",
       [](TRawFrameClient& Raw) {
         Raw.Send(With(Good, [](TBytes& F) { mtest::SetParamSize(F, 100); }));
       },
       TOutcome::ReadFailure},
      {"compression byte 255",
       [](TRawFrameClient& Raw) { Raw.Send(MakeFrame(SignatureDigest, 70, GoodParams, 255)); },
       TOutcome::DecodeFailure},
      {"a block that is not zlib",
       [](TRawFrameClient& Raw) { Raw.Send(MakeFrame(SignatureDigest, 70, GoodParams, 1)); },
       TOutcome::DecodeFailure},
      {"a zlib block cut short",
       [](TRawFrameClient& Raw) {
         TBytes stream = Deflate(Kinds("s", mtest::ParamString(std::string(5000, 'k'))));
         // The frame is built around the halved stream, so its sizes agree and it reads well; only
         // inflating finds the end missing.
         stream.resize(stream.size() / 2);
         Raw.Send(MakeFrame(SignatureDigest, 70, stream, 6));
       },
       TOutcome::DecodeFailure},
      {"a block inflating past the cap (1 GiB of zeros)",
       [](TRawFrameClient& Raw) {
         // The compressed stream fits the cap of 32 MiB, so the frame is read whole and the limit
         // on the inflated size has to stop it.
         Raw.Send(MakeFrame(SignatureDigest, 70, GibibyteOfZeros(), 9));
       },
       TOutcome::DecodeFailure},
      {"a negative length",
       [](TRawFrameClient& Raw) {
         // From here to the fixed-width row the frame and its block are sound. The fault appears
         // when a parameter is unpacked, which is why the connection can go on.
         Raw.Send(MakeFrame(SignatureDigest, 70, Kinds("s", mtest::ParamWithLength(-5, {}))));
       },
       TOutcome::ErrorReply},
      {"a length past the end",
       [](TRawFrameClient& Raw) {
         Raw.Send(MakeFrame(SignatureDigest, 70,
                            Kinds("s", mtest::ParamWithLength(1000, TBytes(8, 'a')))));
       },
       TOutcome::ErrorReply},
      {"a parameter missing",
       [&](TRawFrameClient& Raw) { Raw.Send(MakeFrame(SignatureDigest, 70, Kinds("ss", block))); },
       TOutcome::ErrorReply},
      {"a length unlike a fixed width",
       [](TRawFrameClient& Raw) {
         const std::uint8_t two[2] = {1, 2};
         // Two bytes are sent under a kind whose value has another fixed width.
         Raw.Send(MakeFrame(SignatureDigest, 70, Kinds("i", mtest::Param(two, 2))));
       },
       TOutcome::ErrorReply},
      {"a close mid-frame",
       [](TRawFrameClient& Raw) {
         Raw.Send(TBytes(Good.begin(), Good.begin() + 30));
         Raw.ShutdownWrite();
       },
       TOutcome::ReadFailure},
      {"a peer that never reads a 16 MiB reply",
       [](TRawFrameClient& Raw) {
         // The request is read in full and echoed. With nobody reading, the 16777216 bytes outgrow
         // what the sockets can hold, and the endpoint's wait to send runs out.
         Raw.Send(MakeFrame(SignatureDigest, 70,
                            Kinds("r", mtest::Param(TBytes(16 << 20, 'm').data(), 16 << 20))));
       },
       TOutcome::WriteFailure},
  };
  RunRows(endpoint, rows);
}

TEST_F(HostileFramesTest, ABytePerTimeOut) {
  TEchoSettings settings;
  settings.TimeoutMilliseconds = 1000;
  TEchoEndpoint endpoint(settings);
  RunRows(endpoint, {{"a byte now and then, slower than the time-out",
                      [](TRawFrameClient& Raw) {
                        // The first byte gets past the case of a silent connection; the wait for
                        // the rest of the signature then ends without a byte, which counts as a
                        // read failure.
                        Raw.SendTrickled(TBytes(Good.begin(), Good.begin() + 2), 2500);
                      },
                      TOutcome::ReadFailure}});
}

TEST_F(HostileFramesTest, AWrongPassword) {
  TEchoSettings settings;
  settings.CipherKey = MD5DigestString("quintamblor");
  TEchoEndpoint endpoint(settings);
  // The opening exchange travels plain; then a request encrypted under
  // another key decrypts to noise, whose sizes the reader refuses.
  TMORVATMessageCodec wrong(TMORVATCodecSide::Client);
  // A codec on the client side encrypts code 70, so EndPack leaves the finished frame encrypted
  // under the wrong key.
  wrong.SetCipherKey(MD5DigestString("wrong"));
  wrong.SetCode(70);
  wrong.BeginPack();
  wrong.PackString("s");
  wrong.PackString("ok");
  wrong.EndPack();
  const TBytes frame(wrong.SendBuffer(), wrong.SendBuffer() + wrong.SendSize());
  {
    TRawFrameClient raw(endpoint.Port());
    // Code 0 opens the exchange in plain. Its reply ends the server's first exchange, so the
    // endpoint decrypts the frame that follows.
    raw.Send(MakeFrame(SignatureDigest, 0, Kinds("", {})));
    // A reply without parameters is the header padded to a multiple of 8, here 32 bytes.
    EXPECT_EQ(raw.ReadFrame(20000).size(), 32u);
    raw.Send(frame);
    EXPECT_TRUE(raw.WaitClosed(30000));
  }
  EXPECT_EQ(endpoint.WaitForLog(2),
            (std::vector<std::string>{"reply 0 buffers 65536 65536", "closed: read failure"}));
  ExpectServed(endpoint);
}

}  // namespace
}  // namespace morvat::hostile_frames_test
