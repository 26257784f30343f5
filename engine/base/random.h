#pragma once

#include <cstddef>
#include <cstdint>

namespace morvat {

// Pseudo-random numbers of the engine: the lock slots of the lock file and
// the RAND function of expressions.
//
// Each thread draws from a generator of its own, so that drawing needs no
// lock. A thread's generator is seeded from the system's random source at its
// first draw, and again at the first draw after the process ID has changed: a
// child made by fork would otherwise draw the very numbers its parent draws,
// and two processes would keep picking the same lock slots.

// A uniformly distributed number from 0 to Range - 1; 0 when Range is 0.
std::uint32_t RandomBelow(std::uint32_t Range);

// A uniformly distributed number in [0, 1).
double RandomFraction();

// Fills the buffer from the system's random source (getrandom); raises
// std::system_error when the source fails.
void SystemRandomBytes(void* Buffer, std::size_t Count);

}  // namespace morvat
