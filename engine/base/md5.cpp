#include "engine/base/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <string.h>  // explicit_bzero

#include "engine/base/byte_order.h"

namespace morvat {

namespace {

// The four round functions in forms that need the fewest operations; each
// equals the RFC's F, G, H, I bit for bit. They are macros so that they serve
// both one 32-bit word and a vector of words, one per message (functions
// taking wide vectors by value would change the calling convention with the
// instruction set).
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += MD5_##f(b, c, d) + (x) + (t);     \
  a = ((a << s) | (a >> (32 - s))) + b;

// The 64 steps of one block. STEP(f, a, b, c, d, k, t, s) gets the round
// function, the places (0 to 3) of the chaining values A, B, C, D in the
// order the step takes them, the message word's number, the constant and the
// rotation.
#define MD5_ROUNDS(STEP)                  \
  STEP(F, 0, 1, 2, 3, 0, 0xD76AA478, 7)   \
  STEP(F, 3, 0, 1, 2, 1, 0xE8C7B756, 12)  \
  STEP(F, 2, 3, 0, 1, 2, 0x242070DB, 17)  \
  STEP(F, 1, 2, 3, 0, 3, 0xC1BDCEEE, 22)  \
  STEP(F, 0, 1, 2, 3, 4, 0xF57C0FAF, 7)   \
  STEP(F, 3, 0, 1, 2, 5, 0x4787C62A, 12)  \
  STEP(F, 2, 3, 0, 1, 6, 0xA8304613, 17)  \
  STEP(F, 1, 2, 3, 0, 7, 0xFD469501, 22)  \
  STEP(F, 0, 1, 2, 3, 8, 0x698098D8, 7)   \
  STEP(F, 3, 0, 1, 2, 9, 0x8B44F7AF, 12)  \
  STEP(F, 2, 3, 0, 1, 10, 0xFFFF5BB1, 17) \
  STEP(F, 1, 2, 3, 0, 11, 0x895CD7BE, 22) \
  STEP(F, 0, 1, 2, 3, 12, 0x6B901122, 7)  \
  STEP(F, 3, 0, 1, 2, 13, 0xFD987193, 12) \
  STEP(F, 2, 3, 0, 1, 14, 0xA679438E, 17) \
  STEP(F, 1, 2, 3, 0, 15, 0x49B40821, 22) \
  STEP(G, 0, 1, 2, 3, 1, 0xF61E2562, 5)   \
  STEP(G, 3, 0, 1, 2, 6, 0xC040B340, 9)   \
  STEP(G, 2, 3, 0, 1, 11, 0x265E5A51, 14) \
  STEP(G, 1, 2, 3, 0, 0, 0xE9B6C7AA, 20)  \
  STEP(G, 0, 1, 2, 3, 5, 0xD62F105D, 5)   \
  STEP(G, 3, 0, 1, 2, 10, 0x02441453, 9)  \
  STEP(G, 2, 3, 0, 1, 15, 0xD8A1E681, 14) \
  STEP(G, 1, 2, 3, 0, 4, 0xE7D3FBC8, 20)  \
  STEP(G, 0, 1, 2, 3, 9, 0x21E1CDE6, 5)   \
  STEP(G, 3, 0, 1, 2, 14, 0xC33707D6, 9)  \
  STEP(G, 2, 3, 0, 1, 3, 0xF4D50D87, 14)  \
  STEP(G, 1, 2, 3, 0, 8, 0x455A14ED, 20)  \
  STEP(G, 0, 1, 2, 3, 13, 0xA9E3E905, 5)  \
  STEP(G, 3, 0, 1, 2, 2, 0xFCEFA3F8, 9)   \
  STEP(G, 2, 3, 0, 1, 7, 0x676F02D9, 14)  \
  STEP(G, 1, 2, 3, 0, 12, 0x8D2A4C8A, 20) \
  STEP(H, 0, 1, 2, 3, 5, 0xFFFA3942, 4)   \
  STEP(H, 3, 0, 1, 2, 8, 0x8771F681, 11)  \
  STEP(H, 2, 3, 0, 1, 11, 0x6D9D6122, 16) \
  STEP(H, 1, 2, 3, 0, 14, 0xFDE5380C, 23) \
  STEP(H, 0, 1, 2, 3, 1, 0xA4BEEA44, 4)   \
  STEP(H, 3, 0, 1, 2, 4, 0x4BDECFA9, 11)  \
  STEP(H, 2, 3, 0, 1, 7, 0xF6BB4B60, 16)  \
  STEP(H, 1, 2, 3, 0, 10, 0xBEBFBC70, 23) \
  STEP(H, 0, 1, 2, 3, 13, 0x289B7EC6, 4)  \
  STEP(H, 3, 0, 1, 2, 0, 0xEAA127FA, 11)  \
  STEP(H, 2, 3, 0, 1, 3, 0xD4EF3085, 16)  \
  STEP(H, 1, 2, 3, 0, 6, 0x04881D05, 23)  \
  STEP(H, 0, 1, 2, 3, 9, 0xD9D4D039, 4)   \
  STEP(H, 3, 0, 1, 2, 12, 0xE6DB99E5, 11) \
  STEP(H, 2, 3, 0, 1, 15, 0x1FA27CF8, 16) \
  STEP(H, 1, 2, 3, 0, 2, 0xC4AC5665, 23)  \
  STEP(I, 0, 1, 2, 3, 0, 0xF4292244, 6)   \
  STEP(I, 3, 0, 1, 2, 7, 0x432AFF97, 10)  \
  STEP(I, 2, 3, 0, 1, 14, 0xAB9423A7, 15) \
  STEP(I, 1, 2, 3, 0, 5, 0xFC93A039, 21)  \
  STEP(I, 0, 1, 2, 3, 12, 0x655B59C3, 6)  \
  STEP(I, 3, 0, 1, 2, 3, 0x8F0CCC92, 10)  \
  STEP(I, 2, 3, 0, 1, 10, 0xFFEFF47D, 15) \
  STEP(I, 1, 2, 3, 0, 1, 0x85845DD1, 21)  \
  STEP(I, 0, 1, 2, 3, 8, 0x6FA87E4F, 6)   \
  STEP(I, 3, 0, 1, 2, 15, 0xFE2CE6E0, 10) \
  STEP(I, 2, 3, 0, 1, 6, 0xA3014314, 15)  \
  STEP(I, 1, 2, 3, 0, 13, 0x4E0811A1, 21) \
  STEP(I, 0, 1, 2, 3, 4, 0xF7537E82, 6)   \
  STEP(I, 3, 0, 1, 2, 11, 0xBD3AF235, 10) \
  STEP(I, 2, 3, 0, 1, 2, 0x2AD7D2BB, 15)  \
  STEP(I, 1, 2, 3, 0, 9, 0xEB86D391, 21)

// The steps of one message, word by word in general-purpose registers. G is
// split into the sum of its two disjoint halves, so that only (d & b) waits
// for the step before; the other operands are added while it is worked out.
#define MD5_SCALAR_F(a, b, c, d, x, t) a += MD5_F(b, c, d) + (x) + (t)
#define MD5_SCALAR_G(a, b, c, d, x, t) a += (x) + (t) + (~(d) & (c)), a += (d) & (b)
#define MD5_SCALAR_H(a, b, c, d, x, t) a += MD5_H(b, c, d) + (x) + (t)
#define MD5_SCALAR_I(a, b, c, d, x, t) a += MD5_I(b, c, d) + (x) + (t)
#define MD5_SCALAR_STEP(f, a, b, c, d, k, t, s)                                      \
  MD5_SCALAR_##f(v##a, v##b, v##c, v##d, LoadLE<std::uint32_t>(block + 4 * (k)), t); \
  v##a = std::rotl(v##a, s) + v##b;

// Runs the MD5 compression over Count consecutive 64-byte blocks. Each
// message word is read from the block where the step adds it, so that no
// copy of the message is made.
void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* blocks, std::size_t count) {
  std::uint32_t v0 = state[0], v1 = state[1], v2 = state[2], v3 = state[3];
  for (const std::uint8_t* const end = blocks + 64 * count; blocks != end; blocks += 64) {
    const std::uint8_t* const block = blocks;
    const std::uint32_t a = v0, b = v1, c = v2, d = v3;
    MD5_ROUNDS(MD5_SCALAR_STEP)
    v0 += a;
    v1 += b;
    v2 += c;
    v3 += d;
  }
  state = {v0, v1, v2, v3};
}

#undef MD5_SCALAR_STEP
#undef MD5_SCALAR_F
#undef MD5_SCALAR_G
#undef MD5_SCALAR_H
#undef MD5_SCALAR_I

// The last Length % 64 bytes of a message of Length bytes at the start of
// Tail, padded: the bit 1, zeros, the length in bits (modulo 2^64). The
// padded tail's size: one block, or two when fewer than 9 bytes are left.
std::size_t PadTail(std::uint8_t (&Tail)[128], const std::uint8_t* Rest, std::size_t Length) {
  const std::size_t rest = Length % 64;
  const std::size_t size = rest < 56 ? 64 : 128;
  if (rest != 0) std::memcpy(Tail, Rest, rest);
  Tail[rest] = 0x80;
  std::memset(Tail + rest + 1, 0, size - 8 - rest - 1);
  StoreLE<std::uint64_t>(Tail + size - 8, static_cast<std::uint64_t>(Length) << 3);
  return size;
}

// N 32-bit words side by side. (The vector attribute takes effect on a
// member typedef of a class template, not on an alias template.)
template <std::size_t N>
struct TLanes {
  typedef std::uint32_t TWords __attribute__((vector_size(4 * N)));
};
template <std::size_t N>
using TLaneWords = typename TLanes<N>::TWords;

// Lanes K of the low (High false) or high halves of A and B, interleaved:
// A[K], B[K], A[K + 1], B[K + 1], ...
template <std::size_t N, std::size_t... K>
[[gnu::always_inline]] inline void ZipLanes(const TLaneWords<N>& A, const TLaneWords<N>& B,
                                            TLaneWords<N>& Low, TLaneWords<N>& High,
                                            std::index_sequence<K...>) {
  Low = __builtin_shufflevector(A, B, (K / 2 + (K % 2) * N)...);
  High = __builtin_shufflevector(A, B, (N / 2 + K / 2 + (K % 2) * N)...);
}

// Transposes N vectors of N lanes: lane J of vector L becomes lane L of
// vector J. Each round interleaves vector I with vector I + N/2; log2(N)
// rounds transpose.
template <std::size_t N>
[[gnu::always_inline]] inline void TransposeLanes(TLaneWords<N> (&Rows)[N]) {
  for (std::size_t round = 1; round < N; round *= 2) {
    TLaneWords<N> out[N];
    for (std::size_t i = 0; i < N / 2; ++i)
      ZipLanes<N>(Rows[i], Rows[i + N / 2], out[2 * i], out[2 * i + 1],
                  std::make_index_sequence<N>());
    std::memcpy(Rows, out, sizeof out);
  }
}

// One block of each of G x N messages: Blocks[L] is lane L's, group G
// taking lanes G x N to G x N + N - 1. The blocks' words are loaded N at a
// time and transposed, so that vector I of a group holds word I of its
// lanes. The groups' steps alternate, so that the processor works on one
// group while the other waits for a result.
template <std::size_t N, std::size_t G>
[[gnu::always_inline]] inline void CompressLanes(TLaneWords<N> (&State)[G][4],
                                                 const std::uint8_t* const* Blocks) {
  static_assert(std::endian::native == std::endian::little);
  using V = TLaneWords<N>;
  V x[G][16];
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t part = 0; part < 16; part += N) {
      V rows[N];
      for (std::size_t lane = 0; lane < N; ++lane)
        std::memcpy(&rows[lane], Blocks[g * N + lane] + 4 * part, sizeof(V));
      TransposeLanes<N>(rows);
      std::memcpy(x[g] + part, rows, sizeof rows);
    }
  }
  V v[G][4];
  std::memcpy(v, State, sizeof v);
#define MD5_GROUP_STEP(f, a, b, c, d, k, t, s)                     \
  for (std::size_t g = 0; g < G; ++g) {                            \
    MD5_STEP(f, v[g][a], v[g][b], v[g][c], v[g][d], x[g][k], t, s) \
  }
  MD5_ROUNDS(MD5_GROUP_STEP)
#undef MD5_GROUP_STEP
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t i = 0; i < 4; ++i)
      State[g][i] += v[g][i];
}

// The last Count bytes of a message (fewer than 64) at the start of its
// padded tail, in a few fixed-size copies that the compiler writes inline:
// 16 or 4 bytes each, the last one overlapping the one before.
inline void CopyTail(std::uint8_t* Tail, const std::uint8_t* From, std::size_t Count) {
  if (Count >= 16) {
    std::memcpy(Tail, From, 16);
    if (Count > 32) std::memcpy(Tail + 16, From + 16, 16);
    if (Count > 48) std::memcpy(Tail + 32, From + 32, 16);
    std::memcpy(Tail + Count - 16, From + Count - 16, 16);
  } else if (Count >= 4) {
    std::memcpy(Tail, From, 4);
    if (Count > 8) std::memcpy(Tail + 4, From + 4, 4);
    if (Count > 12) std::memcpy(Tail + 8, From + 8, 4);
    std::memcpy(Tail + Count - 4, From + Count - 4, 4);
  } else {
    if (Count > 0) Tail[0] = From[0];
    if (Count > 1) Tail[1] = From[1];
    if (Count > 2) Tail[2] = From[2];
  }
}

// The digests of Count messages of Length bytes, computed G x N at a time:
// lane L of each vector of a group belongs to one message. A last round of
// fewer messages fills its spare lanes with its last message again. The
// message bytes copied into the padded tails are overwritten before
// returning.
template <std::size_t N, std::size_t G>
[[gnu::always_inline]] inline void DigestInLanes(const std::uint8_t* const* Messages,
                                                 std::size_t Count, std::size_t Length,
                                                 TMD5Digest* Digests) {
  using V = TLaneWords<N>;
  constexpr std::size_t Lanes = G * N;
  const std::size_t fullBlocks = Length / 64;
  const std::size_t rest = Length % 64;
  const std::size_t tailLength = rest < 56 ? 64 : 128;
  // The padding, the same for every message: the bit 1, zeros, the length
  // in bits (modulo 2^64). Only the message's last bytes go in per round.
  // Each lane's tail is a copy of one padded tail of a fixed size, which the
  // compiler writes as a few vector stores.
  alignas(64) std::uint8_t padded[128] = {};
  padded[rest] = 0x80;
  StoreLE<std::uint64_t>(padded + tailLength - 8, static_cast<std::uint64_t>(Length) << 3);
  alignas(64) std::uint8_t tails[Lanes][128];
  for (std::size_t lane = 0; lane < Lanes; ++lane)
    std::memcpy(tails[lane], padded, sizeof padded);
  for (std::size_t first = 0; first < Count; first += Lanes) {
    const std::size_t used = std::min(Lanes, Count - first);
    const std::uint8_t* blocks[Lanes];
    for (std::size_t lane = 0; lane < Lanes; ++lane)
      blocks[lane] = Messages[first + std::min(lane, used - 1)];
    V state[G][4];
    for (std::size_t g = 0; g < G; ++g) {
      state[g][0] = V{} + 0x67452301u;
      state[g][1] = V{} + 0xEFCDAB89u;
      state[g][2] = V{} + 0x98BADCFEu;
      state[g][3] = V{} + 0x10325476u;
    }
    for (std::size_t block = 0; block < fullBlocks; ++block) {
      CompressLanes<N, G>(state, blocks);
      for (const std::uint8_t*& at : blocks)
        at += 64;
    }
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      CopyTail(tails[lane], blocks[lane], rest);
      blocks[lane] = tails[lane];
    }
    CompressLanes<N, G>(state, blocks);
    if (tailLength == 128) {
      for (const std::uint8_t*& at : blocks)
        at += 64;
      CompressLanes<N, G>(state, blocks);
    }
    std::uint32_t chaining[G][4][N];
    std::memcpy(chaining, state, sizeof chaining);
    for (std::size_t lane = 0; lane < used; ++lane) {
      std::uint8_t* digest = Digests[first + lane].Bytes.data();
      for (std::size_t word = 0; word < 4; ++word)
        StoreLE<std::uint32_t>(digest + 4 * word, chaining[lane / N][word][lane % N]);
    }
  }
  // As explicit_bzero, without a call per lane: the first 64 bytes of each
  // tail, where the message's bytes are (rest is less than 64), zeroed by one
  // fixed-size store, which the barrier keeps by telling the compiler that
  // the bytes are read after it.
  for (std::size_t lane = 0; lane < Lanes; ++lane)
    std::memset(tails[lane], 0, 64);
  asm volatile("" : : "r"(tails) : "memory");
}

#undef MD5_ROUNDS
#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// One function per vector width, each compiled for the instruction set that
// holds its vectors in one register; the plain build's SSE2 has four lanes.
#if defined(__x86_64__)
#define MD5_TARGET(Set) __attribute__((target(Set)))
#else
#define MD5_TARGET(Set)
#endif

// Sixteen lanes in up to four groups: each step of MD5 waits for the one
// before, and several chains of steps keep the vector units busy where one
// leaves them idle most of the time, so that a round of four groups takes
// little longer than a round of one. Rounds of four groups while 64
// messages are left; the rest in one round of the fewest groups that hold
// them, their spare lanes costing no more time than used ones.
MD5_TARGET("avx512f")
void DigestInSixteenLanes(const std::uint8_t* const* Messages, std::size_t Count,
                          std::size_t Length, TMD5Digest* Digests) {
  constexpr std::size_t Wide = 4 * 16;
  const std::size_t wide = Count / Wide * Wide;
  if (wide != 0) DigestInLanes<16, 4>(Messages, wide, Length, Digests);
  const std::size_t rest = Count - wide;
  if (rest > 2 * 16)
    DigestInLanes<16, 4>(Messages + wide, rest, Length, Digests + wide);
  else if (rest > 16)
    DigestInLanes<16, 2>(Messages + wide, rest, Length, Digests + wide);
  else if (rest != 0)
    DigestInLanes<16, 1>(Messages + wide, rest, Length, Digests + wide);
}

MD5_TARGET("avx2")
void DigestInEightLanes(const std::uint8_t* const* Messages, std::size_t Count, std::size_t Length,
                        TMD5Digest* Digests) {
  DigestInLanes<8, 2>(Messages, Count, Length, Digests);
}

void DigestInFourLanes(const std::uint8_t* const* Messages, std::size_t Count, std::size_t Length,
                       TMD5Digest* Digests) {
  DigestInLanes<4, 2>(Messages, Count, Length, Digests);
}

#undef MD5_TARGET

std::size_t MaxLanes() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return 16;
  if (__builtin_cpu_supports("avx2")) return 8;
#endif
  return 4;
}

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

std::size_t MD5MaxLanes() {
  static const std::size_t lanes = MaxLanes();
  return lanes;
}

void MD5DigestBuffersInLanes(std::size_t Lanes, std::span<const std::uint8_t* const> Messages,
                             std::size_t Length, std::span<TMD5Digest> Digests) {
  const std::size_t count = std::min(Messages.size(), Digests.size());
  if (Lanes == 16 && Lanes <= MD5MaxLanes()) {
    DigestInSixteenLanes(Messages.data(), count, Length, Digests.data());
  } else if (Lanes == 8 && Lanes <= MD5MaxLanes()) {
    DigestInEightLanes(Messages.data(), count, Length, Digests.data());
  } else if (Lanes == 4) {
    DigestInFourLanes(Messages.data(), count, Length, Digests.data());
  } else {
    for (std::size_t i = 0; i < count; ++i)
      Digests[i] = MD5DigestBuffer(Messages[i], Length);
  }
}

}  // namespace md5_internal

TMD5Digest MD5DigestBuffer(const void* Buffer, std::size_t Length) {
  // The whole blocks straight from the message, the padded tail from a copy
  // of its last bytes, which is overwritten before returning.
  const auto* message = static_cast<const std::uint8_t*>(Buffer);
  std::array<std::uint32_t, 4> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  const std::size_t whole = Length / 64;
  if (whole != 0) Transform(state, message, whole);
  std::uint8_t tail[128];
  const std::size_t size = PadTail(tail, message + 64 * whole, Length);
  Transform(state, tail, size / 64);
  explicit_bzero(tail, Length % 64);
  TMD5Digest digest;
  for (std::size_t i = 0; i < 4; ++i)
    StoreLE<std::uint32_t>(digest.Bytes.data() + 4 * i, state[i]);
  return digest;
}

void MD5DigestBuffers(std::span<const std::uint8_t* const> Messages, std::size_t Length,
                      std::span<TMD5Digest> Digests) {
  md5_internal::MD5DigestBuffersInLanes(md5_internal::MD5MaxLanes(), Messages, Length, Digests);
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
