/*
 * Checks the rule that decides when a scheduled event is due, and the timer that acts on it. The
 * first three tests pass hand-built events and times straight to the rule, with no engine or
 * thread. The fixture below them puts a timer on a real configuration file, a fake engine clock
 * and a recording host. Its tests move the clock, call CheckEvents themselves and read the outcome
 * from the stored event and the host's log. Runs happen on their own threads, so results are read
 * after a wait for those threads, or while a latch holds the run still.
 */
#include "engine/server/scheduled_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/server_test_host.h"
#include "engine/storage/test_engine.h"
#include "platform/rtl/exceptions.h"
#include "testing/engine/fake_clock.h"

namespace scheduled_events_test {

using namespace morvat;
using rtl::EncodeDate;
using rtl::EncodeTime;
using rtl::TDateTime;

// A date-time counts days, with the time of day as the fraction, so the sum of the two parts is
// the moment: noon adds 0.5.
TDateTime At(int Year, int Month, int Day, int Hour = 0, int Min = 0, int Sec = 0, int MSec = 0) {
  return EncodeDate(Year, Month, Day) + EncodeTime(Hour, Min, Sec, MSec);
}

// An event open all day, every day of 2024 and 2025.
TMORVATConfigEvent Event(TEventRunType RunType, std::uint16_t Interval = 0, TDateTime LastRun = 0) {
  TMORVATConfigEvent event;
  event.RunType = RunType;
  event.Interval = Interval;
  // Zero stands for "never ran", which makes the interval types due at once inside their windows,
  // whatever the interval.
  event.LastRun = LastRun;
  event.StartDate = EncodeDate(2024, 1, 1);
  event.EndDate = EncodeDate(2025, 12, 31);
  event.StartTime = 0;
  // The window includes its end and is compared in milliseconds, so this last millisecond leaves
  // no gap before midnight.
  event.EndTime = EncodeTime(23, 59, 59, 999);
  return event;
}

// DayOfWeek counts only with the selectors 32 to 36; a plain day from 1 to 31 ignores it. With
// LastRun 0 the test for one run a day passes for the dates used here.
TMORVATConfigEvent Monthly(std::uint8_t DayOfMonth, std::uint8_t DayOfWeek = 0) {
  TMORVATConfigEvent event = Event(rtMonthly);
  event.DayOfMonth = DayOfMonth;
  event.DayOfWeek = DayOfWeek;
  event.Months.fill(true);
  return event;
}

TEST(ScheduledEventDueTest, ByRunTypeAndWindows) {
  TMORVATConfigEvent weekly = Event(rtWeekly, 1, At(2024, 3, 4, 9));  // a Monday
  // Days is indexed from Sunday at 0, so 1 is Monday. On the 11th at 9:00 exactly one whole week
  // has passed; at 8:59 the division still gives 0 weeks, and the 12th is a Tuesday.
  weekly.Days[1] = true;                                              // Mondays only
  TMORVATConfigEvent morning = Event(rtOnce);
  morning.StartTime = EncodeTime(8, 0, 0, 0);
  morning.EndTime = EncodeTime(9, 0, 0, 0);
  // A window does not wrap past midnight: no time of day is both at or after 18:00 and at or
  // before 6:00, so this event is never due.
  TMORVATConfigEvent reversed = Event(rtMinute);
  reversed.StartTime = EncodeTime(18, 0, 0, 0);
  reversed.EndTime = EncodeTime(6, 0, 0, 0);
  TMORVATConfigEvent lent = Event(rtDaily);
  // Only the date parts bound this window, so the last day counts up to its end although EndDate
  // itself is a midnight.
  lent.StartDate = EncodeDate(2024, 2, 14);
  lent.EndDate = EncodeDate(2024, 3, 28);
  // Elapsed time is cut to whole units: 1:59:59.999 is 7199999 ms, which over 3600000 gives 1,
  // below the interval of 2, while 2:00 gives exactly 2. The member Event hides the function of
  // that name only inside the struct, so the rows can still call it.
  struct TCase {
    const char* Name;
    TMORVATConfigEvent Event;
    TDateTime Now;
    bool Due;
  } cases[] = {
      {"hourly 2, 1:59 after", Event(rtHourly, 2, At(2024, 3, 4, 10)), At(2024, 3, 4, 11, 59),
       false},
      {"hourly 2, 1:59:59.999 after", Event(rtHourly, 2, At(2024, 3, 4, 10)),
       At(2024, 3, 4, 11, 59, 59, 999), false},
      {"hourly 2, 2:00 after", Event(rtHourly, 2, At(2024, 3, 4, 10)), At(2024, 3, 4, 12), true},
      {"minute 5, 4:59 after", Event(rtMinute, 5, At(2024, 3, 4, 10)), At(2024, 3, 4, 10, 4, 59),
       false},
      {"minute 5, 5:00 after", Event(rtMinute, 5, At(2024, 3, 4, 10)), At(2024, 3, 4, 10, 5), true},
      {"daily 1, 23:59 after", Event(rtDaily, 1, At(2024, 3, 4, 23)), At(2024, 3, 5, 22, 59),
       false},
      {"daily 1, a day after", Event(rtDaily, 1, At(2024, 3, 4, 23)), At(2024, 3, 5, 23), true},
      {"last run in the future", Event(rtMinute, 0, At(2024, 3, 5)), At(2024, 3, 4), false},
      {"never ran, any interval", Event(rtHourly, 60000), At(2024, 3, 4), true},
      {"interval 0 after a run", Event(rtMinute, 0, At(2024, 3, 4, 10)), At(2024, 3, 4, 10), true},
      {"weekly on a flagged day", weekly, At(2024, 3, 11, 9), true},
      {"weekly on another day", weekly, At(2024, 3, 12, 9), false},
      {"weekly on a flagged day too soon", weekly, At(2024, 3, 11, 8, 59), false},
      {"once, never ran, inside", morning, At(2024, 3, 4, 8, 30), true},
      {"once, at the window's end", morning, At(2024, 3, 4, 9), true},
      {"once, after the window", morning, At(2024, 3, 4, 9, 0, 0, 1), false},
      {"once, before the dates", morning, At(2023, 12, 31, 8, 30), false},
      {"once, after the dates", morning, At(2026, 1, 1, 8, 30), false},
      {"once, ran already",
       [&] {
         TMORVATConfigEvent e = morning;
         // Both windows hold at this row's time, so the earlier run alone makes the event not due.
         e.LastRun = At(2024, 1, 2);
         return e;
       }(),
       At(2024, 3, 4, 8, 30), false},
      {"window ending before it starts, late", reversed, At(2024, 3, 4, 20), false},
      {"window ending before it starts, early", reversed, At(2024, 3, 4, 5), false},
      {"date window, first day", lent, At(2024, 2, 14, 12), true},
      {"date window, last day", lent, At(2024, 3, 28, 23, 59), true},
      {"date window, day after", lent, At(2024, 3, 29), false},
      {"monthly 31 on the 31st", Monthly(31), At(2024, 1, 31, 12), true},
      {"monthly 33 (second) Monday", Monthly(33, 2), At(2024, 1, 8, 12), true},
      {"monthly 33 (second) Monday, the third", Monthly(33, 2), At(2024, 1, 15, 12), false},
      {"monthly 32 (first) Sunday", Monthly(32, 1), At(2024, 9, 1), true},
      {"monthly 35 (fourth) Thursday", Monthly(35, 5), At(2024, 2, 22, 12), true},
      {"monthly, ran earlier today",
       [] {
         TMORVATConfigEvent e = Monthly(4);
         // The day matches and eleven hours have passed, but the run was on the same date, and a
         // monthly event runs at most once a day.
         e.LastRun = At(2024, 3, 4, 1);
         return e;
       }(),
       At(2024, 3, 4, 12), false},
      {"monthly, ran yesterday",
       [] {
         TMORVATConfigEvent e = Monthly(4);
         // Just two minutes lie between the run and Now; it is due because dates are compared, not
         // elapsed time.
         e.LastRun = At(2024, 3, 3, 23, 59);
         return e;
       }(),
       At(2024, 3, 4, 0, 1), true},
      {"monthly, month not flagged",
       [] {
         TMORVATConfigEvent e = Monthly(4);
         // Months is indexed from January at 0, so this clears March, the month of Now.
         e.Months[2] = false;
         return e;
       }(),
       At(2024, 3, 4, 12), false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ScheduledEventDue(c.Event, c.Now), c.Due) << c.Name;
}

TEST(ScheduledEventDueTest, MonthlyDaysOverAWholeYear) {
  // Day 31 never falls in a month of 30 days.
  for (int day = 1; day <= 30; ++day)
    EXPECT_FALSE(ScheduledEventDue(Monthly(31), At(2024, 4, day, 12))) << day;
  // The last Friday of each month flagged (January to June), and no other
  // day of the year.
  TMORVATConfigEvent lastFriday = Monthly(36, 6);
  // Monthly flagged all the months; they are cleared so that July to December show that an
  // unflagged month yields nothing.
  lastFriday.Months.fill(false);
  for (int month = 0; month < 6; ++month)
    lastFriday.Months[month] = true;
  std::vector<std::string> due;
  // Whole day numbers are exact in a double, so steps of 1 land on each midnight and the loop ends
  // after the 366 days of 2024. The added half day tests at noon.
  for (TDateTime day = EncodeDate(2024, 1, 1); day < EncodeDate(2025, 1, 1); day += 1)
    if (ScheduledEventDue(lastFriday, day + 0.5)) {
      int year, month, dayOfMonth;
      rtl::DecodeDate(day, year, month, dayOfMonth);
      due.push_back(std::to_string(month) + "-" + std::to_string(dayOfMonth));
    }
  // A day is the last of its weekday when seven days more leave the month: in February 23 + 7 = 30
  // exceeds 29, while 16 + 7 = 23 does not.
  EXPECT_THAT(due, testing::ElementsAre("1-26", "2-23", "3-29", "4-26", "5-31", "6-28"));
}

TEST(ScheduledEventDueTest, OutOfRangeFieldsAreNeverDue) {
  // The date fits the selectors 4 and 32 with weekday 2, since (4 - 1) / 7 + 1 = 1, so a rejected
  // row fails for its own bad field and not for the day chosen.
  const TDateTime now = At(2024, 3, 4, 12);  // a Monday, the 4th
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct TCase {
    const char* Name;
    TMORVATConfigEvent Event;
  } cases[] = {
      {"run type 6", Event(static_cast<TEventRunType>(6))},
      {"run type 255", Event(static_cast<TEventRunType>(255))},
      {"day of month 0", Monthly(0)},
      {"day of month 37", Monthly(37, 2)},
      {"day of month 255", Monthly(255, 2)},
      {"first weekday 0", Monthly(32, 0)},
      {"first weekday 8", Monthly(32, 8)},
      {"last weekday 255", Monthly(36, 255)},
      {"start date not a number",
       [&] {
         TMORVATConfigEvent e = Event(rtDaily);
         // NaN compares false with both calendar bounds, so only the test for a finite value stops
         // it.
         e.StartDate = nan;
         return e;
       }()},
      {"end date infinite",
       [&] {
         TMORVATConfigEvent e = Event(rtOnce);
         // Infinity does not mean "no end": the event is refused, not left open for good.
         e.EndDate = infinity;
         return e;
       }()},
      {"end time beyond the calendar",
       [&] {
         TMORVATConfigEvent e = Event(rtMinute);
         // This value is finite, so it is the upper calendar bound that refuses it, before any
         // conversion to a day number.
         e.EndTime = 1e300;
         return e;
       }()},
      {"last run before the calendar",
       [&] {
         TMORVATConfigEvent e = Event(rtHourly, 1);
         // Not 0, so it would count as a run long ago and make the event due if the calendar check
         // did not come first.
         e.LastRun = -1e9;
         return e;
       }()},
  };
  for (const TCase& c : cases)
    EXPECT_FALSE(ScheduledEventDue(c.Event, now)) << c.Name;
  // The same selectors in range are due then.
  EXPECT_TRUE(ScheduledEventDue(Monthly(32, 2), now));
  EXPECT_TRUE(ScheduledEventDue(Monthly(4), now));
  // Now passes the same check as the event's fields; this event would be due at any valid time in
  // its windows.
  EXPECT_FALSE(ScheduledEventDue(Event(rtMinute), nan));
}

// Fixture for the timer tests. The clock is set in the engine before the timer exists because
// CheckEvents reads the time from there, and the timer is left stopped so that a test decides when
// a tick happens. Each test begins on Monday 2024-03-04 at 10:00, the LastRun that many checks
// expect.
class ScheduledEventTimerTest : public mtest::EngineTest {
 protected:
  void SetUp() override {
    mtest::EngineTest::SetUp();
    FClock = std::make_shared<mtest::TFakeClock>();
    FClock->SetNow(At(2024, 3, 4, 10));
    Engine().SetClock(FClock);
    FConfig = std::make_unique<TMORVATServerConfiguration>(&FHost);
    FConfig->SetConfigFileName(File("server.scf"));
    FConfig->ReadFromFile();
    FTimer = std::make_unique<TMORVATScheduledEventTimer>(*FConfig, &FHost);
  }
  void TearDown() override {
    // The timer goes first: its destructor waits for runs that still write to the configuration.
    // The host, a member, outlives both.
    FTimer.reset();
    FConfig.reset();
    mtest::EngineTest::TearDown();
  }

  // One tick, and the events it started run to their end.
  void Tick() {
    // CheckEvents returns while the runs may still be going; without the wait the checks after a
    // tick would race with them.
    FTimer->CheckEvents();
    FTimer->WaitForEvents();
  }
  TMORVATConfigEvent Stored(const std::string& Name) {
    TMORVATConfigEvent event;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value; a missing
    // event is reported and a default one returned.
    EXPECT_TRUE(FConfig->GetEvent(Name, event));
    return event;
  }
  std::vector<std::string> EventLog() const {
    std::vector<std::string> texts;
    for (const mtest::TLogLine& line : FHost.Lines()) {
      EXPECT_EQ(line.EventType, leScheduledEvent);
      // The leading digit is the category: 0 information, 1 warning, 2 error.
      texts.push_back(std::to_string(line.Category) + " " + line.Text);
    }
    return texts;
  }

  mtest::TRecordingHost FHost;
  std::shared_ptr<mtest::TFakeClock> FClock;
  std::unique_ptr<TMORVATServerConfiguration> FConfig;
  std::unique_ptr<TMORVATScheduledEventTimer> FTimer;
};

TEST_F(ScheduledEventTimerTest, ADueEventRunsAndCompletes) {
  FHost.OnScheduledEvent = [&](const std::string&, bool& Completed) {
    // The run is marked while it goes on.
    EXPECT_TRUE(Stored("Backup").InProgress);
    // Moves the clock on during the run, so a LastRun taken at its end would read 10:05 and fail
    // the check for 10:00 below.
    FClock->Advance(5 * 60000);
    Completed = true;
  };
  ASSERT_TRUE(FConfig->AddEvent("Backup", Event(rtHourly, 2)));
  ASSERT_TRUE(FConfig->AddEvent("Later", [] {
    TMORVATConfigEvent e = Event(rtOnce);
    e.StartDate = EncodeDate(2025, 1, 1);
    return e;
  }()));
  Tick();
  EXPECT_THAT(FHost.EventsRun(), testing::ElementsAre("Backup"));
  // LastRun is the start of the run, and is in the file.
  EXPECT_EQ(Stored("Backup").LastRun, At(2024, 3, 4, 10));
  EXPECT_FALSE(Stored("Backup").InProgress);
  // Nothing is left unsaved: the run's changes have already gone to the file.
  EXPECT_FALSE(FConfig->IsDirty());
  EXPECT_THAT(EventLog(), testing::ElementsAre("0 Scheduled event Backup started",
                                               "0 Scheduled event Backup completed"));

  // One minute short of the interval of 2 hours, counted from the start of the first run.
  FClock->SetNow(At(2024, 3, 4, 11, 59));
  Tick();
  EXPECT_EQ(FHost.EventsRun().size(), 1u);
  FClock->SetNow(At(2024, 3, 4, 12));
  Tick();
  EXPECT_EQ(FHost.EventsRun().size(), 2u);
  EXPECT_EQ(Stored("Backup").LastRun, At(2024, 3, 4, 12));

  // A second configuration reads the same file, which shows that LastRun was stored there and not
  // just held in memory.
  TMORVATServerConfiguration reread(nullptr);
  reread.SetConfigFileName(File("server.scf"));
  reread.ReadFromFile();
  TMORVATConfigEvent event;
  ASSERT_TRUE(reread.GetEvent("Backup", event));
  EXPECT_EQ(event.LastRun, At(2024, 3, 4, 12));
}

TEST_F(ScheduledEventTimerTest, AnEventNotCompletedKeepsItsLastRun) {
  ASSERT_TRUE(FConfig->AddEvent("Report", Event(rtMinute, 10)));
  FHost.OnScheduledEvent = [](const std::string&, bool& Completed) { Completed = true; };
  Tick();
  EXPECT_EQ(Stored("Report").LastRun, At(2024, 3, 4, 10));
  // With no handler the run's completed flag stays false, which gives the warning and leaves
  // LastRun alone.
  FHost.OnScheduledEvent = nullptr;
  FClock->SetNow(At(2024, 3, 4, 10, 10));
  Tick();
  EXPECT_EQ(Stored("Report").LastRun, At(2024, 3, 4, 10));
  EXPECT_FALSE(Stored("Report").InProgress);
  EXPECT_THAT(EventLog(), testing::ElementsAre("0 Scheduled event Report started",
                                               "0 Scheduled event Report completed",
                                               "0 Scheduled event Report started",
                                               "1 Scheduled event Report did not complete"));
  // Still due, as measured from the last run that completed.
  FClock->Advance(60000);
  // It is now 10:11, eleven whole minutes after the completed run. Had the failed run at 10:10
  // counted, one minute would be short of the interval of 10.
  Tick();
  EXPECT_EQ(FHost.EventsRun().size(), 3u);
}

TEST_F(ScheduledEventTimerTest, ARunningEventIsNotStartedAgain) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> runs{0};
  FHost.OnScheduledEvent = [&](const std::string&, bool& Completed) {
    ++runs;
    started.count_down();
    release.wait();
    Completed = true;
  };
  ASSERT_TRUE(FConfig->AddEvent("Long", Event(rtMinute, 1)));
  // Tick would hang here, since it waits for a run that cannot end before release is counted down.
  FTimer->CheckEvents();
  started.wait();
  for (int minute = 1; minute <= 3; ++minute) {
    // LastRun is still 0, so the event is due at each of these ticks; the in-progress mark alone
    // keeps it from starting again.
    FClock->Advance(61000);
    FTimer->CheckEvents();
  }
  EXPECT_EQ(FTimer->RunningEvents(), 1);
  EXPECT_TRUE(Stored("Long").InProgress);
  release.count_down();
  FTimer->WaitForEvents();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(Stored("Long").InProgress);
  // The clock reads 10:03:03 by now, yet LastRun is the time the run started.
  EXPECT_EQ(Stored("Long").LastRun, At(2024, 3, 4, 10));
  EXPECT_EQ(FTimer->RunningEvents(), 0);
}

TEST_F(ScheduledEventTimerTest, AHandlerThatRaisesIsLoggedAndTheEventFreed) {
  FHost.OnScheduledEvent = [](const std::string&, bool& Completed) {
    // Set before the throw to show that an exception outweighs it: the step that writes LastRun is
    // skipped.
    Completed = true;
    throw rtl::Exception("disk gone");
  };
  ASSERT_TRUE(FConfig->AddEvent("Archive", Event(rtDaily, 1)));
  Tick();
  EXPECT_THAT(EventLog(), testing::ElementsAre("0 Scheduled event Archive started",
                                               "2 Scheduled event Archive error [disk gone]"));
  // The mark is cleared by a destructor in Execute, so it goes on this path too. A mark left set
  // would keep the event from ever starting again.
  EXPECT_FALSE(Stored("Archive").InProgress);
  EXPECT_EQ(Stored("Archive").LastRun, 0);
  // The next tick tries again.
  FHost.OnScheduledEvent = nullptr;
  // The clock has not moved; the event is due again because LastRun is still 0, although its
  // interval is a day.
  Tick();
  EXPECT_EQ(FHost.EventsRun().size(), 2u);
}

TEST_F(ScheduledEventTimerTest, StopWaitsForTheEventsThatRun) {
  std::latch started(1);
  std::atomic<bool> stopping{false};
  FHost.OnScheduledEvent = [&](const std::string&, bool& Completed) {
    started.count_down();
    while (!stopping)
      std::this_thread::yield();
    Completed = true;
  };
  ASSERT_TRUE(FConfig->AddEvent("Final", Event(rtOnce)));
  FTimer->Start();
  EXPECT_TRUE(FTimer->Enabled());
  FTimer->CheckEvents();
  // Makes sure the handler is running before Stop is called.
  started.wait();
  // Must come before Stop, which waits for the handler and would otherwise never return.
  stopping = true;
  FTimer->Stop();
  EXPECT_FALSE(FTimer->Enabled());
  // The run wrote its end before Stop returned.
  EXPECT_EQ(FTimer->RunningEvents(), 0);
  // No wait stands between Stop and these checks, so they pass only if Stop itself waited for the
  // run.
  EXPECT_EQ(Stored("Final").LastRun, At(2024, 3, 4, 10));
  EXPECT_FALSE(Stored("Final").InProgress);
  EXPECT_THAT(FHost.LinesStarting("Scheduled event Final completed"), testing::SizeIs(1));
}

}  // namespace scheduled_events_test
