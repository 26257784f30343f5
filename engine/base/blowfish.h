#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvat {

// The whole state of one Blowfish cipher in CBC mode, as one flat block of
// 4184 bytes that its owner allocates and frees. It lives in memory only.
struct TBlowfishState {
  std::array<std::uint8_t, 8> InitialIV;            // the IV given at key set-up, or zeros
  std::array<std::uint8_t, 8> CurrentIV;            // the CBC chaining value
  std::array<std::array<std::uint32_t, 256>, 4> S;  // S-boxes S1 to S4
  std::array<std::uint32_t, 18> P;                  // P-array P1 to P18
};
static_assert(sizeof(TBlowfishState) == 4184);

// Key schedule: the published initial P-array and S-boxes mixed with the key
// bytes, used cyclically. IV points at 8 bytes, or is null for eight zero
// bytes; it becomes both the initial and the current IV. A key of length 0
// leaves the initial P-array unmixed.
void BlowfishInit(TBlowfishState& State, const void* Key, std::size_t KeyLength, const void* IV);

// One 8-byte block in place: XOR with the current IV, encrypt, and make the
// ciphertext the new current IV.
void BlowfishEncryptCBC(TBlowfishState& State, void* Block);

// One 8-byte block in place: decrypt, XOR with the current IV, and make the
// ciphertext that came in the new current IV.
void BlowfishDecryptCBC(TBlowfishState& State, void* Block);

// Restarts the CBC chain at the initial IV.
void BlowfishResetIV(TBlowfishState& State);

}  // namespace morvat
