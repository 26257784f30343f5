#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/md5.h"

namespace morvat {

// The 27-byte header that opens every message of the remote protocol, in
// both directions. All integers are little-endian.
//
//   offset  width  field        request / reply field
//   0       16     Signature    RequestSignature / ReplySignature: the MD5
//                               digest of the engine's signature text
//   16      4      TotalSize    TotalRequestSize / TotalReplySize: signed;
//                               the bytes on the wire, a multiple of 8
//   20      1      Compression  RequestCompression / ReplyCompression
//   21      2      Code         RequestCode / ResultCode: unsigned
//   23      4      ParamSize    RequestParamSize / ResultSize: signed; the
//                               parameter bytes stored after the header
//   27      n      the parameter block, then zero to 7 bytes of padding
//
// Bytes 0 to 19 always travel plain; an encrypted message has the bytes from
// 20 on encrypted in whole 8-byte blocks.
namespace message_header {
inline constexpr std::size_t SignatureOffset = 0;
inline constexpr std::size_t TotalSizeOffset = 16;
inline constexpr std::size_t CompressionOffset = 20;
inline constexpr std::size_t CodeOffset = 21;
inline constexpr std::size_t ParamSizeOffset = 23;
inline constexpr std::size_t Size = 27;
static_assert(SignatureOffset + sizeof(TMD5Digest) == TotalSizeOffset);
static_assert(TotalSizeOffset + 4 == CompressionOffset && CompressionOffset + 1 == CodeOffset);
static_assert(CodeOffset + 2 == ParamSizeOffset && ParamSizeOffset + 4 == Size);
// Where encryption starts.
inline constexpr std::size_t EncryptedOffset = CompressionOffset;
}  // namespace message_header

inline constexpr std::int32_t MessageHeaderSize = static_cast<std::int32_t>(message_header::Size);

// The header as values.
struct TMORVATMessageHeader {
  TMD5Digest Signature;
  std::int32_t TotalSize = 0;
  std::uint8_t Compression = 0;
  std::uint16_t Code = 0;
  std::int32_t ParamSize = 0;

  // From and into the 27 bytes at Bytes.
  static TMORVATMessageHeader Load(const std::uint8_t* Bytes);
  void Store(std::uint8_t* Bytes) const;
};

// A request and a reply share the layout.
using TMORVATRequestHeader = TMORVATMessageHeader;
using TMORVATReplyHeader = TMORVATMessageHeader;

}  // namespace morvat
