#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvat {

// An MD5 message digest (RFC 1321) in its standard byte order. The four
// 32-bit chaining words A, B, C, D are stored little-endian one after another,
// so Bytes is exactly what is written to a file.
struct TMD5Digest {
  std::array<std::uint8_t, 16> Bytes{};

  std::uint32_t A() const { return Word(0); }
  std::uint32_t B() const { return Word(1); }
  std::uint32_t C() const { return Word(2); }
  std::uint32_t D() const { return Word(3); }

  friend bool operator==(const TMD5Digest&, const TMD5Digest&) = default;

 private:
  std::uint32_t Word(std::size_t index) const {
    const std::uint8_t* p = Bytes.data() + 4 * index;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
};
static_assert(sizeof(TMD5Digest) == 16);

// MD5 of Length bytes at Buffer (Length 0 gives the digest of the empty message).
TMD5Digest MD5DigestBuffer(const void* Buffer, std::size_t Length);

// MD5 of the text's bytes as stored, without a terminator.
TMD5Digest MD5DigestString(std::string_view Text);

// The digests of many messages of one length: Digests[I] becomes the MD5 of
// the Length bytes at Messages[I], exactly as MD5DigestBuffer gives it. The
// messages are hashed side by side in the lanes of vector registers (up to
// sixteen at a time, as the processor allows), which for many short messages
// is several times faster than hashing them one after another. Both spans
// have the same size.
void MD5DigestBuffers(std::span<const std::uint8_t* const> Messages, std::size_t Length,
                      std::span<TMD5Digest> Digests);

bool MD5DigestsEqual(const TMD5Digest& Left, const TMD5Digest& Right);

// 32 upper-case hexadecimal digits, two per byte in storage order.
std::string MD5DigestToHex(const TMD5Digest& Digest);

// The three RFC 1321 steps, for a message given in pieces (MD5DigestBuffer
// hashes a whole message without them, to the same digest). Exposed only so
// that tests can check them and that a finished context holds nothing of
// the message.
namespace md5_internal {

struct TMD5Context {
  std::array<std::uint32_t, 4> State;   // chaining words A, B, C, D
  std::array<std::uint32_t, 2> Count;   // message length in bits, low word first
  std::array<std::uint8_t, 64> Buffer;  // bytes of an incomplete block
};
static_assert(sizeof(TMD5Context) == 88);

void MD5Init(TMD5Context& Context);
void MD5Update(TMD5Context& Context, const void* Input, std::size_t Length);
// Pads, writes the 16 digest bytes and overwrites the whole context with zeros.
void MD5Final(TMD5Context& Context, std::uint8_t* Digest);

// The most messages that MD5DigestBuffers hashes side by side on this
// processor: 4, 8 or 16.
std::size_t MD5MaxLanes();
// MD5DigestBuffers with Lanes messages side by side: 1 (one after another),
// 4, 8 or 16, at most MD5MaxLanes(). Exposed so that tests can check every
// width the processor runs.
void MD5DigestBuffersInLanes(std::size_t Lanes, std::span<const std::uint8_t* const> Messages,
                             std::size_t Length, std::span<TMD5Digest> Digests);

}  // namespace md5_internal

}  // namespace morvat
