/*
 * Date and SpinUntilTimeout read time only through the abstract clock, so they follow whichever
 * clock is in use, while the system clock's methods just forward to the platform.
 */
#include "engine/storage/engine_clock.h"

#include <chrono>
#include <thread>

#include "engine/base/sync.h"

namespace morvat {

rtl::TDateTime TMORVATClock::Date() {
  rtl::TTimeStamp stamp = rtl::DateTimeToTimeStamp(Now());
  stamp.Time = 0;
  return rtl::TimeStampToDateTime(stamp);
}

std::uint32_t TMORVATSystemClock::TickCount() {
  return TickCountNow();
}

void TMORVATSystemClock::Sleep(std::uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void TMORVATSystemClock::Yield() {
  YieldThread();
}

rtl::TDateTime TMORVATSystemClock::Now() {
  return rtl::Now();
}

rtl::TDateTime TMORVATSystemClock::CoarseNow() {
  return rtl::CoarseNow();
}

bool SpinUntilTimeout(TMORVATClock& Clock, std::uint32_t Timeout,
                      const std::function<bool()>& Try) {
  const std::uint32_t start = Clock.TickCount();
  for (;;) {
    if (Try()) return true;
    Clock.Yield();
    // Unsigned subtraction gives the elapsed time across a wrap: start 0xFFFFFFFF and a count of 4
    // make 5. Testing after the try lets a zero Timeout still try once.
    if (Clock.TickCount() - start >= Timeout) return false;
  }
}

}  // namespace morvat
