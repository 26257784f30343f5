/*
 * Answers with the fixed moment when a test has set one and otherwise with the system clock; a
 * mutex guards the fixed moment, and is released before the clock is read.
 */
#include "engine/expr/expr_clock.h"

#include <mutex>

namespace morvat {

namespace {

std::mutex FixedMomentLock;
std::optional<rtl::TDateTime> FixedMoment;  // guarded by FixedMomentLock

}  // namespace

rtl::TDateTime ExprClockNow() {
  {
    std::lock_guard<std::mutex> guard(FixedMomentLock);
    if (FixedMoment.has_value()) return *FixedMoment;
  }
  return rtl::Now();
}

void SetExprClockNowForTesting(std::optional<rtl::TDateTime> Moment) {
  std::lock_guard<std::mutex> guard(FixedMomentLock);
  FixedMoment = Moment;
}

}  // namespace morvat
