#pragma once

// A client that sends hand-made frames of the remote protocol to a server on
// 127.0.0.1 over a plain TCP socket and reads what comes back, byte for byte.
// Frames are built here from the header's table, independently of the
// engine's codec, so that tests can send any frame, well-formed or hostile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mtest {

using TBytes = std::vector<std::uint8_t>;
using TDigestBytes = std::array<std::uint8_t, 16>;

// One parameter: its 32-bit little-endian length, then its bytes.
TBytes Param(const void* Bytes, std::size_t Size);
TBytes ParamString(std::string_view Text);
TBytes ParamByte(std::uint8_t Value);
TBytes ParamWord(std::uint16_t Value);
TBytes ParamInteger(std::int32_t Value);
TBytes ParamInt64(std::int64_t Value);
// A parameter whose length field says Length, followed by the bytes given
// (which may be fewer or more).
TBytes ParamWithLength(std::int32_t Length, const TBytes& Bytes);
TBytes Concat(std::initializer_list<TBytes> Parts);

// The unsigned little-endian number of Width (at most 4) bytes at At.
inline std::uint32_t LittleEndian(const TBytes& Bytes, std::size_t At, std::size_t Width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < Width; ++i)
    value |= static_cast<std::uint32_t>(Bytes[At + i]) << (8 * i);
  return value;
}

// A frame: the signature, the total (27 + the parameter bytes rounded up to
// a multiple of 8), the compression byte, the code, the parameter size (the
// size of Params) and the parameters, padded with zeros.
TBytes MakeFrame(const TDigestBytes& Signature, std::uint16_t Code, const TBytes& Params,
                 std::uint8_t Compression = 0);
// Overwrite the total (bytes 16-19) or the parameter size (bytes 23-26).
void SetTotal(TBytes& Frame, std::int32_t Total);
void SetParamSize(TBytes& Frame, std::int32_t ParamSize);

class TRawFrameClient {
 public:
  // Connects to 127.0.0.1:Port; fails the test when it cannot. A source
  // address (another of 127.0.0.0/8) makes the connection come from there.
  explicit TRawFrameClient(int Port, std::string_view SourceAddress = {});
  ~TRawFrameClient();
  TRawFrameClient(const TRawFrameClient&) = delete;
  TRawFrameClient& operator=(const TRawFrameClient&) = delete;

  int Socket() const { return FSocket; }
  // Sends every byte; false when the peer has closed or failed.
  bool Send(const TBytes& Bytes);
  // Sends one byte at a time, DelayMilliseconds apart.
  bool SendTrickled(const TBytes& Bytes, int DelayMilliseconds);
  // Up to Count bytes: fewer when the peer closed or TimeoutMilliseconds
  // passed without a byte.
  TBytes Read(std::size_t Count, int TimeoutMilliseconds);
  // One frame (its bytes 16-19 give its length); empty when none came.
  TBytes ReadFrame(int TimeoutMilliseconds);
  // True when the peer closes the connection within the time (bytes that
  // come first are dropped).
  bool WaitClosed(int TimeoutMilliseconds);
  void ShutdownWrite();
  void Close();

 private:
  int FSocket = -1;
};

}  // namespace mtest
