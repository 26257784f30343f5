#include "engine/base/md5.h"

#include <bit>
#include <cstring>

#include <string.h>  // explicit_bzero

#include "engine/base/byte_order.h"

namespace morvat {

namespace {

// The four round functions in forms that need the fewest operations; each
// equals the RFC's F, G, H, I bit for bit.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return z ^ (x & (y ^ z));
}
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (z & (x ^ y));
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (x | ~z);
}

#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = std::rotl(a, s) + b;

// Runs the MD5 compression over Count consecutive 64-byte blocks. The decoded
// words of the last block are overwritten before returning, so no message
// words stay behind on the stack.
void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* blocks, std::size_t count) {
  std::uint32_t x[16];
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count != 0; --count, blocks += 64) {
    for (int i = 0; i < 16; ++i)
      x[i] = LoadLE<std::uint32_t>(blocks + 4 * i);
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    MD5_STEP(F, a, b, c, d, x[0], 0xD76AA478, 7)
    MD5_STEP(F, d, a, b, c, x[1], 0xE8C7B756, 12)
    MD5_STEP(F, c, d, a, b, x[2], 0x242070DB, 17)
    MD5_STEP(F, b, c, d, a, x[3], 0xC1BDCEEE, 22)
    MD5_STEP(F, a, b, c, d, x[4], 0xF57C0FAF, 7)
    MD5_STEP(F, d, a, b, c, x[5], 0x4787C62A, 12)
    MD5_STEP(F, c, d, a, b, x[6], 0xA8304613, 17)
    MD5_STEP(F, b, c, d, a, x[7], 0xFD469501, 22)
    MD5_STEP(F, a, b, c, d, x[8], 0x698098D8, 7)
    MD5_STEP(F, d, a, b, c, x[9], 0x8B44F7AF, 12)
    MD5_STEP(F, c, d, a, b, x[10], 0xFFFF5BB1, 17)
    MD5_STEP(F, b, c, d, a, x[11], 0x895CD7BE, 22)
    MD5_STEP(F, a, b, c, d, x[12], 0x6B901122, 7)
    MD5_STEP(F, d, a, b, c, x[13], 0xFD987193, 12)
    MD5_STEP(F, c, d, a, b, x[14], 0xA679438E, 17)
    MD5_STEP(F, b, c, d, a, x[15], 0x49B40821, 22)

    MD5_STEP(G, a, b, c, d, x[1], 0xF61E2562, 5)
    MD5_STEP(G, d, a, b, c, x[6], 0xC040B340, 9)
    MD5_STEP(G, c, d, a, b, x[11], 0x265E5A51, 14)
    MD5_STEP(G, b, c, d, a, x[0], 0xE9B6C7AA, 20)
    MD5_STEP(G, a, b, c, d, x[5], 0xD62F105D, 5)
    MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9)
    MD5_STEP(G, c, d, a, b, x[15], 0xD8A1E681, 14)
    MD5_STEP(G, b, c, d, a, x[4], 0xE7D3FBC8, 20)
    MD5_STEP(G, a, b, c, d, x[9], 0x21E1CDE6, 5)
    MD5_STEP(G, d, a, b, c, x[14], 0xC33707D6, 9)
    MD5_STEP(G, c, d, a, b, x[3], 0xF4D50D87, 14)
    MD5_STEP(G, b, c, d, a, x[8], 0x455A14ED, 20)
    MD5_STEP(G, a, b, c, d, x[13], 0xA9E3E905, 5)
    MD5_STEP(G, d, a, b, c, x[2], 0xFCEFA3F8, 9)
    MD5_STEP(G, c, d, a, b, x[7], 0x676F02D9, 14)
    MD5_STEP(G, b, c, d, a, x[12], 0x8D2A4C8A, 20)

    MD5_STEP(H, a, b, c, d, x[5], 0xFFFA3942, 4)
    MD5_STEP(H, d, a, b, c, x[8], 0x8771F681, 11)
    MD5_STEP(H, c, d, a, b, x[11], 0x6D9D6122, 16)
    MD5_STEP(H, b, c, d, a, x[14], 0xFDE5380C, 23)
    MD5_STEP(H, a, b, c, d, x[1], 0xA4BEEA44, 4)
    MD5_STEP(H, d, a, b, c, x[4], 0x4BDECFA9, 11)
    MD5_STEP(H, c, d, a, b, x[7], 0xF6BB4B60, 16)
    MD5_STEP(H, b, c, d, a, x[10], 0xBEBFBC70, 23)
    MD5_STEP(H, a, b, c, d, x[13], 0x289B7EC6, 4)
    MD5_STEP(H, d, a, b, c, x[0], 0xEAA127FA, 11)
    MD5_STEP(H, c, d, a, b, x[3], 0xD4EF3085, 16)
    MD5_STEP(H, b, c, d, a, x[6], 0x04881D05, 23)
    MD5_STEP(H, a, b, c, d, x[9], 0xD9D4D039, 4)
    MD5_STEP(H, d, a, b, c, x[12], 0xE6DB99E5, 11)
    MD5_STEP(H, c, d, a, b, x[15], 0x1FA27CF8, 16)
    MD5_STEP(H, b, c, d, a, x[2], 0xC4AC5665, 23)

    MD5_STEP(I, a, b, c, d, x[0], 0xF4292244, 6)
    MD5_STEP(I, d, a, b, c, x[7], 0x432AFF97, 10)
    MD5_STEP(I, c, d, a, b, x[14], 0xAB9423A7, 15)
    MD5_STEP(I, b, c, d, a, x[5], 0xFC93A039, 21)
    MD5_STEP(I, a, b, c, d, x[12], 0x655B59C3, 6)
    MD5_STEP(I, d, a, b, c, x[3], 0x8F0CCC92, 10)
    MD5_STEP(I, c, d, a, b, x[10], 0xFFEFF47D, 15)
    MD5_STEP(I, b, c, d, a, x[1], 0x85845DD1, 21)
    MD5_STEP(I, a, b, c, d, x[8], 0x6FA87E4F, 6)
    MD5_STEP(I, d, a, b, c, x[15], 0xFE2CE6E0, 10)
    MD5_STEP(I, c, d, a, b, x[6], 0xA3014314, 15)
    MD5_STEP(I, b, c, d, a, x[13], 0x4E0811A1, 21)
    MD5_STEP(I, a, b, c, d, x[4], 0xF7537E82, 6)
    MD5_STEP(I, d, a, b, c, x[11], 0xBD3AF235, 10)
    MD5_STEP(I, c, d, a, b, x[2], 0x2AD7D2BB, 15)
    MD5_STEP(I, b, c, d, a, x[9], 0xEB86D391, 21)

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  explicit_bzero(x, sizeof x);
}

#undef MD5_STEP

}  // namespace

namespace md5_internal {

void MD5Init(TMD5Context& Context) {
  Context.State = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  Context.Count = {0, 0};
  Context.Buffer.fill(0);
}

void MD5Update(TMD5Context& Context, const void* Input, std::size_t Length) {
  const auto* input = static_cast<const std::uint8_t*>(Input);
  const std::size_t used = (Context.Count[0] >> 3) & 63;

  // Bit count modulo 2^64: the low word's carry and the byte count's bits
  // above the low word's reach go into the high word.
  const std::uint32_t lowBits = static_cast<std::uint32_t>(Length << 3);
  Context.Count[0] += lowBits;
  if (Context.Count[0] < lowBits) ++Context.Count[1];
  Context.Count[1] += static_cast<std::uint32_t>(Length >> 29);

  std::size_t done = 0;
  if (used != 0) {
    const std::size_t room = 64 - used;
    if (Length < room) {
      if (Length != 0) std::memcpy(Context.Buffer.data() + used, input, Length);
      return;
    }
    std::memcpy(Context.Buffer.data() + used, input, room);
    Transform(Context.State, Context.Buffer.data(), 1);
    done = room;
  }
  const std::size_t blocks = (Length - done) / 64;
  if (blocks != 0) {
    Transform(Context.State, input + done, blocks);
    done += blocks * 64;
  }
  if (done < Length) std::memcpy(Context.Buffer.data(), input + done, Length - done);
}

void MD5Final(TMD5Context& Context, std::uint8_t* Digest) {
  std::uint8_t bits[8];
  StoreLE<std::uint32_t>(bits, Context.Count[0]);
  StoreLE<std::uint32_t>(bits + 4, Context.Count[1]);

  static constexpr std::uint8_t Padding[64] = {0x80};
  const std::size_t used = (Context.Count[0] >> 3) & 63;
  const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
  MD5Update(Context, Padding, padLength);
  MD5Update(Context, bits, 8);

  for (int i = 0; i < 4; ++i)
    StoreLE<std::uint32_t>(Digest + 4 * i, Context.State[i]);
  explicit_bzero(&Context, sizeof Context);
  explicit_bzero(bits, sizeof bits);
}

}  // namespace md5_internal

TMD5Digest MD5DigestBuffer(const void* Buffer, std::size_t Length) {
  md5_internal::TMD5Context context;
  md5_internal::MD5Init(context);
  md5_internal::MD5Update(context, Buffer, Length);
  TMD5Digest digest;
  md5_internal::MD5Final(context, digest.Bytes.data());
  return digest;
}

TMD5Digest MD5DigestString(std::string_view Text) {
  return MD5DigestBuffer(Text.data(), Text.size());
}

bool MD5DigestsEqual(const TMD5Digest& Left, const TMD5Digest& Right) {
  return Left.A() == Right.A() && Left.B() == Right.B() && Left.C() == Right.C() &&
         Left.D() == Right.D();
}

std::string MD5DigestToHex(const TMD5Digest& Digest) {
  static constexpr char HexDigits[] = "0123456789ABCDEF";
  std::string hex(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    hex[2 * i] = HexDigits[Digest.Bytes[i] >> 4];
    hex[2 * i + 1] = HexDigits[Digest.Bytes[i] & 15];
  }
  return hex;
}

}  // namespace morvat
