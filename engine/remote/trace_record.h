#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rtl/date_time.h"

namespace morvat {

// What a trace record of a remote session tells of.
enum TTraceEventType : std::uint8_t {
  teConnect = 0,
  teReconnect = 1,
  teDisconnect = 2,
  teRequest = 3,
  teReply = 4,
};

// The 1567-byte trace record that a remote session hands its host for each
// connect, reconnect, disconnect, request and reply while tracing. Integers
// are little-endian; a text is a counted string: a length byte, then 255
// character bytes (the text cut to 255, the rest zeros).
//
//   offset  width  field
//   0       8      DateTime               local date and time (a TDateTime)
//   8       1      EventType              TTraceEventType
//   9       4      ElapsedTime            unsigned: milliseconds the step took
//   13      1      RemoteEncryption       the session encrypts its messages
//   14      1      RemoteCompression      the session's compression level
//   15      256    RemoteHost
//   271     256    RemoteAddress
//   527     4      RemotePort
//   531     256    RemoteService
//   787     256    RemoteUser
//   1043    2      RemoteRequestID        a request's code (else 0)
//   1045    256    RemoteRequestName      its constant name (else empty)
//   1301    4      RemoteRequestSize      the request's bytes on the wire
//   1305    2      RemoteReplyResultID    a reply's result code (else 0)
//   1307    256    RemoteReplyResultName  its error constant name
//   1563    4      RemoteReplySize        27 + the reply's parameter bytes
namespace trace_record {
inline constexpr std::size_t DateTimeOffset = 0;
inline constexpr std::size_t EventTypeOffset = 8;
inline constexpr std::size_t ElapsedTimeOffset = 9;
inline constexpr std::size_t EncryptionOffset = 13;
inline constexpr std::size_t CompressionOffset = 14;
inline constexpr std::size_t HostOffset = 15;
inline constexpr std::size_t AddressOffset = 271;
inline constexpr std::size_t PortOffset = 527;
inline constexpr std::size_t ServiceOffset = 531;
inline constexpr std::size_t UserOffset = 787;
inline constexpr std::size_t RequestIDOffset = 1043;
inline constexpr std::size_t RequestNameOffset = 1045;
inline constexpr std::size_t RequestSizeOffset = 1301;
inline constexpr std::size_t ResultIDOffset = 1305;
inline constexpr std::size_t ResultNameOffset = 1307;
inline constexpr std::size_t ReplySizeOffset = 1563;
inline constexpr std::size_t Size = 1567;
// A counted string: the length byte and 255 characters.
inline constexpr std::size_t TextSize = 256;
static_assert(HostOffset == CompressionOffset + 1 && AddressOffset == HostOffset + TextSize);
static_assert(PortOffset == AddressOffset + TextSize && ServiceOffset == PortOffset + 4);
static_assert(UserOffset == ServiceOffset + TextSize && RequestIDOffset == UserOffset + TextSize);
static_assert(RequestNameOffset == RequestIDOffset + 2);
static_assert(RequestSizeOffset == RequestNameOffset + TextSize);
static_assert(ResultIDOffset == RequestSizeOffset + 4 && ResultNameOffset == ResultIDOffset + 2);
static_assert(ReplySizeOffset == ResultNameOffset + TextSize && Size == ReplySizeOffset + 4);
}  // namespace trace_record

// A trace record as values; Bytes gives its 1567 bytes.
struct TMORVATTraceRecord {
  using TBytes = std::array<std::uint8_t, trace_record::Size>;

  rtl::TDateTime DateTime = 0;
  TTraceEventType EventType = teConnect;
  std::uint32_t ElapsedTime = 0;
  bool RemoteEncryption = false;
  std::uint8_t RemoteCompression = 0;
  std::string RemoteHost;
  std::string RemoteAddress;
  std::int32_t RemotePort = 0;
  std::string RemoteService;
  std::string RemoteUser;
  std::uint16_t RemoteRequestID = 0;
  std::string RemoteRequestName;
  std::int32_t RemoteRequestSize = 0;
  std::uint16_t RemoteReplyResultID = 0;
  std::string RemoteReplyResultName;
  std::int32_t RemoteReplySize = 0;

  TBytes Bytes() const;
};

}  // namespace morvat
