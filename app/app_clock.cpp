/*
 * Answers tick counts, sleeps and the current time by asking the engine manager for its clock on
 * each call; the adapter holds no clock itself.
 */
#include "app/app_clock.h"

#include <cmath>
#include <memory>

#include "engine/storage/engine_manager.h"
#include "platform/ui/wait.h"

namespace tolva {

std::uint32_t TEngineUiClock::TickCount() {
  return morvat::GetEngineManager().Clock().TickCount();
}

void TEngineUiClock::Sleep(std::uint32_t Milliseconds) {
  morvat::GetEngineManager().Clock().Sleep(Milliseconds);
}

rtl::TDateTime TEngineUiClock::Now() {
  return morvat::GetEngineManager().Clock().Now();
}

void UseEngineClock() {
  ui::SetClock(std::make_shared<TEngineUiClock>());
}

rtl::TDateTime Today() {
  // The whole part counts days and the fraction is the time of day, so 45721.75 becomes 45721.
  return std::floor(Now());
}

rtl::TDateTime Now() {
  return morvat::GetEngineManager().Clock().Now();
}

void Pause(std::uint32_t Milliseconds) {
  ui::Wait(Milliseconds);
}

}  // namespace tolva
