#pragma once

// A clock for tests of waits and dates, installed on the engine manager:
//
//   auto clock = std::make_shared<mtest::TFakeClock>();
//   Engine().SetClock(clock);
//
// Its time moves only when something moves it: Advance, Sleep (by the
// milliseconds asked, returning at once) and Yield (by the yield step, 1 ms
// unless set). A wait of 90 seconds therefore takes no time at all.

#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/base/error_codes.h"
#include "engine/storage/engine_clock.h"

namespace mtest {

// The tick count wraps at 2^32 like the system's; Now moves with the ticks,
// from the date and time it was last set to. Safe to use from several threads.
class TFakeClock final : public morvat::TMORVATClock {
 public:
  // Now starts at 2024-01-15 12:00:00.000 unless set.
  explicit TFakeClock(std::uint32_t StartTick = 0);

  std::uint32_t TickCount() override;
  void Sleep(std::uint32_t Milliseconds) override;
  void Yield() override;
  rtl::TDateTime Now() override;

  void Advance(std::uint32_t Milliseconds);
  void SetNow(rtl::TDateTime Value);
  void SetYieldStep(std::uint32_t Milliseconds);

  // Milliseconds moved since the clock was made, and the calls of Yield and
  // Sleep so far.
  std::uint64_t Elapsed() const;
  std::uint64_t Yields() const;
  std::uint64_t Sleeps() const;

 private:
  void AdvanceLocked(std::uint32_t Milliseconds);

  mutable std::mutex FLock;  // guards everything below
  std::uint32_t FTick;
  std::uint32_t FYieldStep = 1;
  std::uint64_t FElapsed = 0;
  double FNowMSecs;  // Now as engine milliseconds (day number x 86,400,000 + ms)
  std::uint64_t FYields = 0;
  std::uint64_t FSleeps = 0;
};

// A fake clock that also runs a step of the test whenever the engine sleeps
// (before the sleep), so that another process can act in the middle of a
// wait.
class TSteppingClock final : public morvat::TMORVATClock {
 public:
  std::uint32_t TickCount() override { return FClock.TickCount(); }
  void Sleep(std::uint32_t Milliseconds) override {
    if (OnSleep) OnSleep();
    FClock.Sleep(Milliseconds);
  }
  void Yield() override { FClock.Yield(); }
  rtl::TDateTime Now() override { return FClock.Now(); }

  std::function<void()> OnSleep;
  TFakeClock FClock;
};

// What a call did: the engine error code it raised (0 when it returned), the
// sleeps it took on the clock and the milliseconds that moved meanwhile.
struct TWaited {
  morvat::TMORVATErrorCode Error;
  std::uint64_t Sleeps;
  std::uint64_t Milliseconds;
};
TWaited Waited(TFakeClock& Clock, const std::function<void()>& Call);

}  // namespace mtest
