#pragma once

#include <cstdint>
#include <memory>

#include "platform/rtl/date_time.h"

namespace ui {

// The source of time of the widget layer: every fixed pause (the notice
// window, the popup, the pauses of the application's workflows) and every
// "today" go through the one clock the application hands over with
// SetClock, so that tests run on a fake clock and never wait. The
// application adapts its engine's clock service to this interface.
class TClock {
 public:
  virtual ~TClock() = default;
  // Milliseconds of a monotonic clock, modulo 2^32.
  virtual std::uint32_t TickCount() = 0;
  virtual void Sleep(std::uint32_t Milliseconds) = 0;
  // The local date and time.
  virtual rtl::TDateTime Now() = 0;
};

// The system's monotonic clock, sleep and local time.
class TSystemClock final : public TClock {
 public:
  std::uint32_t TickCount() override;
  void Sleep(std::uint32_t Milliseconds) override;
  rtl::TDateTime Now() override;
};

// The clock in use (the system's until one is set); null sets the system's.
TClock& Clock();
void SetClock(std::shared_ptr<TClock> Value);
// Today at midnight and now, on the clock in use.
rtl::TDateTime Today();
rtl::TDateTime Now();

}  // namespace ui
