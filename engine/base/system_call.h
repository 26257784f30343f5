#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace morvat {

// Calls of the operating system that a signal may interrupt.

// Makes the call again for as long as a signal interrupts it (-1 with
// EINTR) and answers what the first uninterrupted call answered, errno as
// that call left it.
template <class TCall>
auto RetryInterrupted(TCall Call) {
  for (;;) {
    const auto result = Call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Moves Count bytes by repeated steps: Step(Done) moves some of the bytes
// from Done on and answers how many it moved, 0 when none can move (the end
// of a file being read), or -1 with errno on failure. An interrupted step is
// made again. There is always a first step, so that a count of 0 still has
// the system check the call. Answers the count moved, short of Count only
// when a step moved nothing, or -1 with errno set when a step failed.
template <class TStep>
ssize_t TransferAll(std::size_t Count, TStep Step) {
  std::size_t done = 0;
  do {
    const ssize_t n = RetryInterrupted([&] { return Step(done); });
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  } while (done < Count);
  return static_cast<ssize_t>(done);
}

}  // namespace morvat
