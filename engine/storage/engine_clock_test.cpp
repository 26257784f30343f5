#include "engine/storage/engine_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "engine/storage/engine_manager.h"
#include "engine/storage/test_engine.h"
#include "testing/engine/fake_clock.h"

namespace morvat {
namespace {

// The engine's lock waits: 90 seconds of tries and yields, on a fake clock
// that moves 1 ms with each yield, so that the wait takes no time.
TEST(SpinUntilTimeout, TriesUntilTheTimeOutHasPassedOnTheTickCount) {
  struct TCase {
    std::uint32_t StartTick;
    std::int32_t SucceedAt;  // the try that succeeds, 0 for none
    std::uint32_t Timeout;
    bool Result;
    std::int32_t Tries;
  };
  const TCase cases[] = {
      {1000, 0, 90000, false, 90000},
      // The tick count wraps past 2^32 during the wait.
      {0xFFFFFFFFu - 30000, 0, 90000, false, 90000},
      {0xFFFFFFFFu - 30000, 45000, 90000, true, 45000},
      {0, 5, 90000, true, 5},
      // A wait without time tries once.
      {0xFFFFFFFFu, 0, 0, false, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.StartTick);
    mtest::TFakeClock clock(c.StartTick);
    std::int32_t tries = 0;
    EXPECT_EQ(SpinUntilTimeout(clock, c.Timeout, [&] { return ++tries == c.SucceedAt; }), c.Result);
    EXPECT_EQ(tries, c.Tries);
    // Between two tries the thread yields, and only then.
    EXPECT_EQ(clock.Yields(), static_cast<std::uint64_t>(c.Result ? c.Tries - 1 : c.Tries));
    EXPECT_EQ(clock.Sleeps(), 0u);
  }
}

using EngineClockTest = mtest::EngineTest;

TEST_F(EngineClockTest, TheEngineManagerWaitsByTheClockItIsGiven) {
  EXPECT_NE(dynamic_cast<TMORVATSystemClock*>(&Engine().Clock()), nullptr);
  auto clock = std::make_shared<mtest::TFakeClock>();
  Engine().SetClock(clock);
  EXPECT_EQ(&Engine().Clock(), clock.get());
  EXPECT_FALSE(SpinUntilTimeout(Engine().Clock(), 90000, [] { return false; }));
  EXPECT_EQ(clock->Elapsed(), 90000u);
  Engine().SetClock(nullptr);
  EXPECT_NE(dynamic_cast<TMORVATSystemClock*>(&Engine().Clock()), nullptr);
}

}  // namespace
}  // namespace morvat
