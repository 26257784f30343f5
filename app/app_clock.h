#pragma once

#include <cstdint>

#include "platform/rtl/date_time.h"
#include "platform/ui/clock.h"

namespace tolva {

// The application's clock: the widget layer's clock service (every fixed
// pause, the popup's wait and "today") adapted to the engine manager's
// clock, so that one clock, the engine's, drives the whole program and a
// test's fake engine clock drives the application too.
class TEngineUiClock final : public ui::TClock {
 public:
  std::uint32_t TickCount() override;
  void Sleep(std::uint32_t Milliseconds) override;
  rtl::TDateTime Now() override;
};

// Hands the widget layer the engine's clock (at start, and in tests after a
// fake clock was set on the engine manager).
void UseEngineClock();

// Today at midnight and now, on the engine's clock.
rtl::TDateTime Today();
rtl::TDateTime Now();
// A fixed pause of the interface thread (ui::Wait on the engine's clock).
void Pause(std::uint32_t Milliseconds);

}  // namespace tolva
