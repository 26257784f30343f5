/*
 * Keeps simulated time behind one mutex. Sleep, Yield and Advance all take the lock and go through
 * AdvanceLocked, which moves the ticks, the elapsed total and the date together. Waited reads the
 * counters before and after a call to report what it cost.
 */
#include "testing/engine/fake_clock.h"

#include "engine/base/engine_error.h"

namespace mtest {

TFakeClock::TFakeClock(std::uint32_t StartTick)
    : FTick(StartTick),
      FNowMSecs(rtl::TimeStampToMSecs(
          rtl::DateTimeToTimeStamp(rtl::EncodeDate(2024, 1, 15) + rtl::EncodeTime(12, 0, 0, 0)))) {}

std::uint32_t TFakeClock::TickCount() {
  std::lock_guard guard(FLock);
  return FTick;
}

void TFakeClock::Sleep(std::uint32_t Milliseconds) {
  std::lock_guard guard(FLock);
  ++FSleeps;
  AdvanceLocked(Milliseconds);
}

void TFakeClock::Yield() {
  std::lock_guard guard(FLock);
  ++FYields;
  AdvanceLocked(FYieldStep);
}

rtl::TDateTime TFakeClock::Now() {
  std::lock_guard guard(FLock);
  return rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(FNowMSecs));
}

void TFakeClock::Advance(std::uint32_t Milliseconds) {
  std::lock_guard guard(FLock);
  AdvanceLocked(Milliseconds);
}

// Changes the date alone; ticks and elapsed time stay as they were.
void TFakeClock::SetNow(rtl::TDateTime Value) {
  const double msecs = rtl::TimeStampToMSecs(rtl::DateTimeToTimeStamp(Value));
  std::lock_guard guard(FLock);
  FNowMSecs = msecs;
}

void TFakeClock::SetYieldStep(std::uint32_t Milliseconds) {
  std::lock_guard guard(FLock);
  FYieldStep = Milliseconds;
}

std::uint64_t TFakeClock::Elapsed() const {
  std::lock_guard guard(FLock);
  return FElapsed;
}

std::uint64_t TFakeClock::Yields() const {
  std::lock_guard guard(FLock);
  return FYields;
}

std::uint64_t TFakeClock::Sleeps() const {
  std::lock_guard guard(FLock);
  return FSleeps;
}

// The caller must hold FLock, which is not recursive. FElapsed has 64 bits and goes on counting
// where FTick wraps.
void TFakeClock::AdvanceLocked(std::uint32_t Milliseconds) {
  FTick += Milliseconds;  // wraps at 2^32
  FElapsed += Milliseconds;
  FNowMSecs += Milliseconds;
}

// Time moved by Yield or Advance counts in the milliseconds but not in the sleeps. Exceptions of
// other types pass through, and then there is no result.
TWaited Waited(TFakeClock& Clock, const std::function<void()>& Call) {
  const std::uint64_t sleeps = Clock.Sleeps();
  const std::uint64_t elapsed = Clock.Elapsed();
  morvat::TMORVATErrorCode error = 0;
  try {
    Call();
  } catch (const morvat::EMORVATEngineError& E) {
    error = E.ErrorCode();
  }
  return {error, Clock.Sleeps() - sleeps, Clock.Elapsed() - elapsed};
}

}  // namespace mtest
