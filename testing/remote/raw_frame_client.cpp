/*
 * Builds protocol frames by hand and exchanges them with a server over one blocking TCP socket.
 * The Param functions put a length before each value, Concat joins them, MakeFrame lays them out
 * behind a 27-byte header, and the two setters can then falsify a size field. Reads poll before
 * each receive, so a silent peer ends the wait instead of hanging the test. Socket trouble comes
 * back as false or a short result; only the constructor records test failures itself.
 */
#include "testing/remote/raw_frame_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace mtest {

namespace {

// Stores the lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12. At
// must have room for four bytes.
void PutLE32(std::uint8_t* At, std::uint32_t Value) {
  for (int i = 0; i < 4; ++i)
    At[i] = static_cast<std::uint8_t>(Value >> (8 * i));
}

}  // namespace

TBytes Param(const void* Bytes, std::size_t Size) {
  TBytes out(4 + Size);
  PutLE32(out.data(), static_cast<std::uint32_t>(Size));
  // An empty value can come with a null pointer, as a default string_view does, and memcpy must
  // not be given one.
  if (Size > 0) std::memcpy(out.data() + 4, Bytes, Size);
  return out;
}

TBytes ParamString(std::string_view Text) {
  return Param(Text.data(), Text.size());
}

TBytes ParamByte(std::uint8_t Value) {
  return Param(&Value, 1);
}

TBytes ParamWord(std::uint16_t Value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(Value),
                                 static_cast<std::uint8_t>(Value >> 8)};
  return Param(bytes, sizeof bytes);
}

TBytes ParamInteger(std::int32_t Value) {
  std::uint8_t bytes[4];
  PutLE32(bytes, static_cast<std::uint32_t>(Value));
  return Param(bytes, sizeof bytes);
}

TBytes ParamInt64(std::int64_t Value) {
  std::uint8_t bytes[8];
  // The low half goes first, so 1 << 32 is stored as 00 00 00 00 01 00 00 00.
  PutLE32(bytes, static_cast<std::uint32_t>(static_cast<std::uint64_t>(Value)));
  PutLE32(bytes + 4, static_cast<std::uint32_t>(static_cast<std::uint64_t>(Value) >> 32));
  return Param(bytes, sizeof bytes);
}

// Length is not compared with Bytes; -1, for example, is written as FF FF FF FF.
TBytes ParamWithLength(std::int32_t Length, const TBytes& Bytes) {
  TBytes out(4);
  PutLE32(out.data(), static_cast<std::uint32_t>(Length));
  out.insert(out.end(), Bytes.begin(), Bytes.end());
  return out;
}

TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& part : Parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

TBytes MakeFrame(const TDigestBytes& Signature, std::uint16_t Code, const TBytes& Params,
                 std::uint8_t Compression) {
  const std::size_t used = 27 + Params.size();
  // With 7 parameter bytes, used is 34 and the frame 40, which leaves 6 zero bytes at the end. The
  // size field below still says 7, without the padding.
  TBytes frame((used + 7) / 8 * 8, 0);
  std::memcpy(frame.data(), Signature.data(), Signature.size());
  PutLE32(frame.data() + 16, static_cast<std::uint32_t>(frame.size()));
  frame[20] = Compression;
  frame[21] = static_cast<std::uint8_t>(Code);
  frame[22] = static_cast<std::uint8_t>(Code >> 8);
  PutLE32(frame.data() + 23, static_cast<std::uint32_t>(Params.size()));
  if (!Params.empty()) std::memcpy(frame.data() + 27, Params.data(), Params.size());
  return frame;
}

// Changes the field but not the vector's size; the frame must already hold at least 20 bytes.
void SetTotal(TBytes& Frame, std::int32_t Total) {
  PutLE32(Frame.data() + 16, static_cast<std::uint32_t>(Total));
}

void SetParamSize(TBytes& Frame, std::int32_t ParamSize) {
  PutLE32(Frame.data() + 23, static_cast<std::uint32_t>(ParamSize));
}

TRawFrameClient::TRawFrameClient(int Port, std::string_view SourceAddress) {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(FSocket, 0) << std::strerror(errno);
  if (!SourceAddress.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(SourceAddress);
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &source.sin_addr), 1) << text;
    EXPECT_EQ(bind(FSocket, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0)
        << text << ": " << std::strerror(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  // Otherwise the kernel may join small writes, and SendTrickled's bytes would not travel one by
  // one.
  setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  EXPECT_EQ(connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
}

TRawFrameClient::~TRawFrameClient() {
  Close();
}

bool TRawFrameClient::Send(const TBytes& Bytes) {
  std::size_t done = 0;
  while (done < Bytes.size()) {
    // send may take only some of the bytes, so the loop continues from done. MSG_NOSIGNAL makes
    // writing to a closed peer an error instead of a SIGPIPE that could end the test process.
    const ssize_t sent = send(FSocket, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool TRawFrameClient::SendTrickled(const TBytes& Bytes, int DelayMilliseconds) {
  for (std::uint8_t byte : Bytes) {
    if (!Send(TBytes{byte})) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(DelayMilliseconds));
  }
  return true;
}

TBytes TRawFrameClient::Read(std::size_t Count, int TimeoutMilliseconds) {
  TBytes out(Count);
  std::size_t done = 0;
  while (done < Count) {
    pollfd entry{FSocket, POLLIN, 0};
    // The timeout starts anew with each poll, so a slowly trickling peer can stretch the whole
    // call far beyond it.
    const int ready = poll(&entry, 1, TimeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = recv(FSocket, out.data() + done, Count - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

TBytes TRawFrameClient::ReadFrame(int TimeoutMilliseconds) {
  TBytes frame = Read(20, TimeoutMilliseconds);
  if (frame.size() < 20) return TBytes();
  std::uint32_t total = 0;
  for (int i = 0; i < 4; ++i)
    total |= static_cast<std::uint32_t>(frame[16 + i]) << (8 * i);
  // The lower bound keeps total - 20 from wrapping around; the upper one limits what Read
  // allocates. A total of 40 leaves 20 bytes to read.
  if (total < 20 || total > (1u << 30)) return TBytes();
  const TBytes rest = Read(total - 20, TimeoutMilliseconds);
  if (rest.size() < total - 20) return TBytes();
  frame.insert(frame.end(), rest.begin(), rest.end());
  return frame;
}

bool TRawFrameClient::WaitClosed(int TimeoutMilliseconds) {
  std::uint8_t sink[65536];
  for (;;) {
    pollfd entry{FSocket, POLLIN, 0};
    const int ready = poll(&entry, 1, TimeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = recv(FSocket, sink, sizeof sink, 0);
    if (got < 0 && errno == EINTR) continue;
    // An orderly close and an error such as a reset both count as closed.
    if (got <= 0) return true;
  }
}

void TRawFrameClient::ShutdownWrite() {
  shutdown(FSocket, SHUT_WR);
}

void TRawFrameClient::Close() {
  if (FSocket >= 0) close(FSocket);
  // Makes a second Close, such as the destructor's, do nothing; the old number may by then belong
  // to another descriptor.
  FSocket = -1;
}

}  // namespace mtest
