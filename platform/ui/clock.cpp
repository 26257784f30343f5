/*
 * Gives the widget layer its time from one shared, replaceable clock. Now and Today ask Clock for
 * the instance in use, which is the system's until SetClock swaps it under the same lock.
 */
#include "platform/ui/clock.h"

#include <time.h>

#include <cmath>
#include <mutex>
#include <thread>

namespace ui {

std::uint32_t TSystemClock::TickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count starts again from 0 after about 49.7 days; compare ticks
  // by their unsigned difference.
  return static_cast<std::uint32_t>(ms);
}

void TSystemClock::Sleep(std::uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

rtl::TDateTime TSystemClock::Now() {
  return rtl::Now();
}

namespace {

// Read from the interface thread; set at start and by tests.
std::mutex ClockLock;
std::shared_ptr<TClock>& CurrentClock() {
  static std::shared_ptr<TClock> clock = std::make_shared<TSystemClock>();
  return clock;
}

}  // namespace

TClock& Clock() {
  std::lock_guard lock(ClockLock);
  return *CurrentClock();
}

void SetClock(std::shared_ptr<TClock> Value) {
  std::lock_guard lock(ClockLock);
  CurrentClock() = Value != nullptr ? std::move(Value) : std::make_shared<TSystemClock>();
}

rtl::TDateTime Now() {
  return Clock().Now();
}

rtl::TDateTime Today() {
  // Drops the time of day: 45000.75 becomes 45000.
  return std::floor(Clock().Now());
}

}  // namespace ui
