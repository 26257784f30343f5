#pragma once

#include <optional>

#include "platform/rtl/date_time.h"

namespace morvat {

// The expression language's one reading of the clock: the local date and
// time now, as the class library's TDateTime. Every "today" and "now" of the
// expression language (a time converted to a timestamp, CURRENT_DATE,
// CURRENT_TIME, CURRENT_TIMESTAMP) comes from here and nowhere else.
rtl::TDateTime ExprClockNow();

// For tests: ExprClockNow answers Moment from now on; std::nullopt goes back
// to the system clock.
void SetExprClockNowForTesting(std::optional<rtl::TDateTime> Moment);

}  // namespace morvat
