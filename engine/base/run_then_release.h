#pragma once

#include <exception>

namespace morvat {

// Runs Body, then Release (of something taken before), also when Body fails.
// When Body fails, its error is the one raised, whatever the release does.
template <class TRelease, class TBody>
void RunThenRelease(TRelease Release, TBody Body) {
  try {
    Body();
  } catch (...) {
    try {
      Release();
    } catch (const std::exception&) {
      // Body's error tells what went wrong.
    }
    throw;
  }
  Release();
}

}  // namespace morvat
