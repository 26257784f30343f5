#include "engine/server/scheduled_events.h"

#include <cmath>
#include <exception>
#include <utility>

#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// Date-times of the calendar: from 0001-01-01 to 9999-12-31 inclusive.
constexpr rtl::TDateTime FirstCalendarDay = -693593.0;
constexpr rtl::TDateTime DayAfterCalendar = 2958466.0;

// The value's day number and time of day; false for a value outside the
// calendar or not finite.
bool CalendarStamp(rtl::TDateTime Value, rtl::TTimeStamp& Stamp) {
  if (!std::isfinite(Value) || Value < FirstCalendarDay || Value >= DayAfterCalendar) return false;
  Stamp = rtl::DateTimeToTimeStamp(Value);
  return true;
}

std::int64_t StampMilliseconds(const rtl::TTimeStamp& Stamp) {
  return static_cast<std::int64_t>(Stamp.Date) * rtl::MSecsPerDay + Stamp.Time;
}

// The milliseconds of one unit of an interval event.
std::int64_t IntervalUnit(TEventRunType RunType) {
  switch (RunType) {
    case rtMinute:
      return 60000;
    case rtHourly:
      return 3600000;
    case rtDaily:
      return rtl::MSecsPerDay;
    default:
      return 7LL * rtl::MSecsPerDay;
  }
}

// Whether the day of a monthly event is the day of Now.
bool MonthlyDayMatches(const TMORVATConfigEvent& Event, int Year, int Month, int Day, int WeekDay) {
  if (Event.DayOfMonth >= 1 && Event.DayOfMonth <= 31) return Day == Event.DayOfMonth;
  if (Event.DayOfMonth < 32 || Event.DayOfMonth > 36 || Event.DayOfWeek < 1 ||
      Event.DayOfWeek > 7 || WeekDay != Event.DayOfWeek)
    return false;
  if (Event.DayOfMonth == 36) return Day + 7 > rtl::DaysInAMonth(Year, Month);
  return (Day - 1) / 7 + 1 == Event.DayOfMonth - 31;
}

}  // namespace

bool ScheduledEventDue(const TMORVATConfigEvent& Event, rtl::TDateTime Now) {
  rtl::TTimeStamp now, startDate, endDate, startTime, endTime, lastRun;
  if (!CalendarStamp(Now, now) || !CalendarStamp(Event.StartDate, startDate) ||
      !CalendarStamp(Event.EndDate, endDate) || !CalendarStamp(Event.StartTime, startTime) ||
      !CalendarStamp(Event.EndTime, endTime) || !CalendarStamp(Event.LastRun, lastRun))
    return false;
  const bool timeWindow = now.Time >= startTime.Time && now.Time <= endTime.Time;
  const bool dateWindow = now.Date >= startDate.Date && now.Date <= endDate.Date;
  const int weekDay = now.Date % 7 + 1;  // day 1, 0001-01-01, was a Monday
  switch (Event.RunType) {
    case rtOnce:
      return Event.LastRun == 0 && timeWindow && dateWindow;
    case rtMinute:
    case rtHourly:
    case rtDaily:
    case rtWeekly: {
      if (Event.LastRun != 0) {
        const std::int64_t elapsed = StampMilliseconds(now) - StampMilliseconds(lastRun);
        if (elapsed < 0 || elapsed / IntervalUnit(Event.RunType) < Event.Interval) return false;
      }
      if (Event.RunType == rtWeekly && !Event.Days[static_cast<std::size_t>(weekDay - 1)])
        return false;
      return timeWindow && dateWindow;
    }
    case rtMonthly: {
      int year, month, day;
      rtl::DecodeDate(Now, year, month, day);
      return lastRun.Date < now.Date && dateWindow &&
             Event.Months[static_cast<std::size_t>(month - 1)] &&
             MonthlyDayMatches(Event, year, month, day, weekDay) && timeWindow;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// One run

TMORVATScheduledEventThread::TMORVATScheduledEventThread(TMORVATServerConfiguration& Configuration,
                                                         TMORVATServerHost* ServerHost,
                                                         std::string EventName)
    : TMORVATThread(tpLower),
      FConfiguration(Configuration),
      FServerHost(ServerHost),
      FEventName(std::move(EventName)) {}

TMORVATScheduledEventThread::~TMORVATScheduledEventThread() {
  TerminateAndWaitFor();
}

void TMORVATScheduledEventThread::Log(TLogCategory Category, const std::string& Text) {
  if (FServerHost != nullptr) FServerHost->LogServerEvent(Category, leScheduledEvent, Text);
}

void TMORVATScheduledEventThread::Execute() {
  // The mark the tick set goes however the run ends.
  struct TInProgressMark {
    TMORVATServerConfiguration& Configuration;
    const std::string& EventName;
    ~TInProgressMark() { Configuration.ModifyEventInProgress(EventName, false); }
  } mark{FConfiguration, FEventName};
  try {
    Log(lcInformation, "Scheduled event " + FEventName + " started");
    bool completed = false;
    if (FServerHost != nullptr) FServerHost->ServerScheduledEvent(FEventName, completed);
    if (completed) {
      FConfiguration.ModifyEventLastRun(FEventName);
      Log(lcInformation, "Scheduled event " + FEventName + " completed");
    } else {
      Log(lcWarning, "Scheduled event " + FEventName + " did not complete");
    }
  } catch (const std::exception& E) {
    try {
      Log(lcError, "Scheduled event " + FEventName + " error [" + E.what() + "]");
    } catch (const std::exception&) {
      // A log that fails has nowhere to be reported.
    }
  }
}

// ---------------------------------------------------------------------------
// The timer

TMORVATScheduledEventTimer::TMORVATScheduledEventTimer(TMORVATServerConfiguration& Configuration,
                                                       TMORVATServerHost* ServerHost)
    : FConfiguration(Configuration), FServerHost(ServerHost) {
  FTimer.SetInterval(ScheduledEventInterval);
  FTimer.SetOnTimer([this](TMORVATBaseObject*) {
    try {
      CheckEvents();
    } catch (const std::exception&) {
      // The next tick tries again; the timer's thread goes on.
    }
  });
}

TMORVATScheduledEventTimer::~TMORVATScheduledEventTimer() {
  Stop();
}

void TMORVATScheduledEventTimer::Start() {
  FTimer.SetEnabled(true);
}

void TMORVATScheduledEventTimer::Stop() {
  FTimer.SetEnabled(false);
  WaitForEvents();
}

void TMORVATScheduledEventTimer::CheckEvents() {
  FreeFinishedThreads();
  const rtl::TDateTime now = GetEngineManager().Clock().Now();
  for (const std::string& name : FConfiguration.GetEventList()) {
    TMORVATConfigEvent event;
    if (!FConfiguration.GetEvent(name, event) || event.InProgress) continue;
    if (ScheduledEventDue(event, now)) StartEvent(name);
  }
}

void TMORVATScheduledEventTimer::StartEvent(const std::string& EventName) {
  // Marked here, before the thread runs, so that the next tick cannot start
  // it again whatever the thread has done by then.
  if (!FConfiguration.ModifyEventInProgress(EventName, true)) return;
  try {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    FThreads.reserve(FThreads.size() + 1);
    FThreads.emplace_back(
        NewThread<TMORVATScheduledEventThread>(FConfiguration, FServerHost, EventName));
  } catch (const std::exception& E) {
    FConfiguration.ModifyEventInProgress(EventName, false);
    if (FServerHost != nullptr)
      FServerHost->LogServerEvent(lcError, leScheduledEvent,
                                  "Scheduled event " + EventName + " error [" + E.what() + "]");
  }
}

void TMORVATScheduledEventTimer::FreeFinishedThreads() {
  std::vector<std::unique_ptr<TMORVATScheduledEventThread>> finished;
  {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    for (auto& thread : FThreads)
      if (thread->Finished()) finished.push_back(std::move(thread));
    std::erase(FThreads, nullptr);
  }
  // Each joins its system thread, which has ended or is about to.
  finished.clear();
}

void TMORVATScheduledEventTimer::WaitForEvents() {
  std::vector<std::unique_ptr<TMORVATScheduledEventThread>> running;
  {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    running.swap(FThreads);
  }
  // Each run goes to its end: a thread freed before its body began would
  // never run, and its event would stay marked in progress.
  for (const auto& thread : running)
    thread->WaitFor();
  running.clear();
}

std::int32_t TMORVATScheduledEventTimer::RunningEvents() {
  std::lock_guard<std::mutex> lock(FThreadsLock);
  std::int32_t count = 0;
  for (const auto& thread : FThreads)
    if (!thread->Finished()) ++count;
  return count;
}

}  // namespace morvat
