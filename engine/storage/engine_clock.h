#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/date_time.h"

namespace morvat {

// The engine's source of time: the tick count that waits are measured by,
// sleeping and yielding, and the date and time of day. The engine manager
// holds one (the system's, unless a test installs a fake one); engine code
// that waits or asks for today goes through it, never to the system itself.
// A clock is used by many threads at once.
class TMORVATClock {
 public:
  virtual ~TMORVATClock() = default;

  // Milliseconds of a monotonic clock, modulo 2^32.
  virtual std::uint32_t TickCount() = 0;
  virtual void Sleep(std::uint32_t Milliseconds) = 0;
  // Gives the rest of the time slice to another ready thread.
  virtual void Yield() = 0;
  // The local date and time.
  virtual rtl::TDateTime Now() = 0;
  // Now to the system's tick (a few milliseconds), cheaper to read: for
  // stamps, such as log records', that many are taken of.
  virtual rtl::TDateTime CoarseNow() { return Now(); }

  // Today at midnight: Now without its time of day.
  rtl::TDateTime Date();
};

// The system's clock: the monotonic tick count, the scheduler's yield, the
// local time.
class TMORVATSystemClock final : public TMORVATClock {
 public:
  std::uint32_t TickCount() override;
  void Sleep(std::uint32_t Milliseconds) override;
  void Yield() override;
  rtl::TDateTime Now() override;
  rtl::TDateTime CoarseNow() override;
};

// The wait of the engine's locks, which never wait in the system: calls Try
// until it succeeds, yielding between tries, for as long as fewer than
// Timeout milliseconds have passed on the clock's tick count since the first
// try (measured as a 32-bit difference, so a tick count that wraps past 2^32
// during the wait is no harm). Try runs at least once. True when it succeeded.
bool SpinUntilTimeout(TMORVATClock& Clock, std::uint32_t Timeout, const std::function<bool()>& Try);

}  // namespace morvat
