#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/thread.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_host.h"
#include "platform/rtl/date_time.h"

namespace morvat {

// The period of the scheduled-event timer, in milliseconds.
inline constexpr std::uint32_t ScheduledEventInterval = 60000;

// Whether the event is due at Now, a local date and time. The time window
// holds when Now's time of day lies between StartTime's and EndTime's, the
// date window when Now's date lies between StartDate's and EndDate's (all
// inclusive). Then by RunType:
// - rtOnce: it never ran (LastRun 0), and both windows hold;
// - rtMinute, rtHourly, rtDaily, rtWeekly: the whole minutes, hours, days or
//   weeks since LastRun are at least Interval (never when LastRun lies after
//   Now; always when it is 0), for rtWeekly Now's weekday is one of Days, and
//   both windows hold;
// - rtMonthly: LastRun's date lies before Now's (one run a day at most), the
//   date window holds, Now's month is one of Months, the day matches
//   (DayOfMonth 1 to 31 that day of the month; 32 to 35 the first to fourth,
//   36 the last DayOfWeek, 1 Sunday to 7 Saturday, of the month), and the
//   time window holds.
// A run type above rtMinute, a day selector out of those ranges, and a date
// or time that is not a finite value of the calendar are never due.
bool ScheduledEventDue(const TMORVATConfigEvent& Event, rtl::TDateTime Now);

// Runs one scheduled event on a thread of its own (priority lower), for
// which the timer that started it has already marked the event in
// progress: logs its start, asks the host to carry it out, sets LastRun to
// the start of the run when the host completed it, logs the outcome and
// clears the in-progress mark.
class TMORVATScheduledEventThread : public TMORVATThread {
 public:
  TMORVATScheduledEventThread(TMORVATServerConfiguration& Configuration,
                              TMORVATServerHost* ServerHost, std::string EventName);
  // Waits for the run to end.
  ~TMORVATScheduledEventThread() override;

  const std::string& EventName() const { return FEventName; }

 protected:
  void Execute() override;

 private:
  void Log(TLogCategory Category, const std::string& Text);

  TMORVATServerConfiguration& FConfiguration;
  TMORVATServerHost* const FServerHost;
  const std::string FEventName;
};

// The scheduled-event timer of a server: once a minute, on the timer's own
// thread, CheckEvents starts every due event that is not in progress on a
// thread of its own and does not wait for it. The due test reads the engine
// clock, so a test moves a fake clock and calls CheckEvents itself.
//
// The timer keeps the threads it started and frees each once it has
// finished; Stop (and the destructor) stops the timer and then waits for the
// events still running, so that none outlives the configuration it writes.
//
// Locks: FThreadsLock guards FThreads. An event is marked in progress by the
// tick that starts it, before its thread runs, and ticks come one at a time
// (the timer's thread, or the caller of CheckEvents while the timer is
// stopped), so an event never runs twice at once.
class TMORVATScheduledEventTimer : public TMORVATBaseObject {
 public:
  TMORVATScheduledEventTimer(TMORVATServerConfiguration& Configuration,
                             TMORVATServerHost* ServerHost);
  ~TMORVATScheduledEventTimer() override;

  // Ticks every ScheduledEventInterval milliseconds from now on.
  void Start();
  // Stops the ticks, then waits for the events that still run.
  void Stop();
  bool Enabled() const { return FTimer.Enabled(); }

  // One tick: starts the events due at the engine clock's now.
  void CheckEvents();
  // Waits for the events that run now to end.
  void WaitForEvents();
  // The events whose threads have not finished.
  std::int32_t RunningEvents();

 private:
  void StartEvent(const std::string& EventName);
  // Frees the threads that have finished.
  void FreeFinishedThreads();

  TMORVATServerConfiguration& FConfiguration;
  TMORVATServerHost* const FServerHost;
  TMORVATThreadTimer FTimer;
  std::mutex FThreadsLock;  // guards FThreads
  std::vector<std::unique_ptr<TMORVATScheduledEventThread>> FThreads;
};

}  // namespace morvat
