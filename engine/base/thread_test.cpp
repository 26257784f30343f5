#include "engine/base/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "testing/child_process.h"

namespace morvat {
namespace {

// Generous bound for handshakes, so that a fault fails the test instead of
// hanging it; no test relies on it for timing.
constexpr std::int32_t Handshake = 30000;

int NiceOf(std::uint32_t ThreadID) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(ThreadID));
  EXPECT_EQ(errno, 0);
  return nice;
}

// Whether this process may raise a thread's priority (being root is not
// enough without the capability, and a resource limit can allow it without).
bool MayRaisePriority() {
  bool allowed = false;
  std::thread([&] {
    const auto self = static_cast<id_t>(CurrentThreadID());
    allowed = setpriority(PRIO_PROCESS, self, 19) == 0 && setpriority(PRIO_PROCESS, self, 5) == 0;
  }).join();
  return allowed;
}

// A thread whose body is a function given to it. SetUp runs in the
// constructor, before the thread may run. Terminate also signals Wake, so a
// body that waits on Wake is woken by Terminate, as a server thread is.
class TFunctionThread : public TMORVATThread {
 public:
  using TBody = std::function<void(TFunctionThread& Self)>;

  explicit TFunctionThread(TBody Body, TMORVATThreadPriority Priority = tpNormal,
                           const TBody& SetUp = {})
      : TMORVATThread(Priority), FBody(std::move(Body)) {
    if (SetUp) SetUp(*this);
  }
  ~TFunctionThread() override {
    TerminateAndWaitFor();
    if (OnDestroy) OnDestroy();
  }

  void Terminate() override {
    TMORVATThread::Terminate();
    Wake.Signal();
  }
  void SetReturnValue(std::int32_t Value) { FReturnValue = Value; }
  std::int32_t CallWaitFor() { return WaitFor(); }

  TMORVATEvent Wake;
  std::atomic<bool> Executed{false};
  std::function<void()> OnDestroy;

 protected:
  void Execute() override {
    Executed = true;
    if (FBody) FBody(*this);
  }

 private:
  TBody FBody;
};

// The processors counted are those of the thread's affinity, not the
// machine's: a process pinned to one core is told 1.
TEST(Thread, UsableProcessorsFollowTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableProcessorCount(), static_cast<std::size_t>(CPU_COUNT(&all)));
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > allowed.size()) continue;
    std::size_t seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < count; ++i)
        CPU_SET(allowed[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = UsableProcessorCount();
    }).join();
    EXPECT_EQ(seen, count);
  }
}

// ---------------------------------------------------------------------------
// TMORVATThread
// ---------------------------------------------------------------------------

TEST(Thread, RunsItsBodyOnItsOwnThreadAndWaitForGivesTheExitCode) {
  std::atomic<std::uint32_t> bodyThread{0};
  auto* thread = NewThread<TFunctionThread>([&](TFunctionThread& self) {
    bodyThread = CurrentThreadID();
    self.SetReturnValue(42);
  });
  EXPECT_EQ(thread->WaitFor(), 42);
  EXPECT_EQ(thread->WaitFor(), 42);  // a second wait answers the same
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->ThreadID(), bodyThread.load());
  EXPECT_NE(thread->ThreadID(), CurrentThreadID());
  thread->SetPriority(tpIdle);  // an ended thread takes a priority without effect
  EXPECT_EQ(thread->Priority(), tpIdle);
  delete thread;
}

TEST(Thread, TerminatedBeforeItRunsSkipsTheBodyButRunsTheTerminateHandler) {
  std::atomic<TMORVATBaseObject*> sender{nullptr};
  std::atomic<std::uint32_t> handlerThread{0};
  auto* thread =
      NewThread<TFunctionThread>([](TFunctionThread& self) { self.SetReturnValue(1); }, tpNormal,
                                 [&](TFunctionThread& self) {
                                   self.SetReturnValue(7);
                                   self.SetOnTerminate([&](TMORVATBaseObject* Sender) {
                                     sender = Sender;
                                     handlerThread = CurrentThreadID();
                                   });
                                   self.Terminate();
                                 });
  EXPECT_EQ(thread->WaitFor(), 7);
  EXPECT_FALSE(thread->Executed.load());
  EXPECT_EQ(sender.load(), thread);
  EXPECT_EQ(handlerThread.load(), thread->ThreadID());
  delete thread;
}

TEST(Thread, BodyThatRaisesStillEndsThroughTheTerminateHandler) {
  std::atomic<bool> handled{false};
  auto* thread = NewThread<TFunctionThread>(
      [](TFunctionThread& self) {
        self.SetReturnValue(5);
        throw rtl::Exception("body failed");
      },
      tpNormal,
      [&](TFunctionThread& self) {
        self.SetOnTerminate([&](TMORVATBaseObject*) { handled = true; });
      });
  EXPECT_EQ(thread->WaitFor(), 5);
  EXPECT_TRUE(handled.load());
  EXPECT_TRUE(thread->Finished());
  delete thread;
}

TEST(Thread, FreeOnTerminateThreadFreesItselfAfterTheTerminateHandler) {
  auto events = std::make_shared<std::vector<std::string>>();  // written by the thread only
  TMORVATEvent gone;
  NewThread<TFunctionThread>(
      [](TFunctionThread&) {}, tpNormal,
      [&](TFunctionThread& self) {
        self.SetFreeOnTerminate(true);
        self.SetOnTerminate([events](TMORVATBaseObject*) { events->push_back("terminate"); });
        self.OnDestroy = [events, &gone] {
          events->push_back("destroy");
          gone.Signal();
        };
      });
  ASSERT_EQ(gone.WaitFor(Handshake), WaitSignalled);
  EXPECT_EQ(*events, (std::vector<std::string>{"terminate", "destroy"}));
}

TEST(Thread, DeletingARunningThreadTerminatesAndWaitsForIt) {
  TMORVATEvent running;
  std::atomic<bool> bodyDone{false};
  auto* thread = NewThread<TFunctionThread>([&](TFunctionThread& self) {
    running.Signal();
    // Only the overridden Terminate wakes this wait.
    EXPECT_EQ(self.Wake.WaitFor(WaitInfinite), WaitSignalled);
    bodyDone = true;
  });
  ASSERT_EQ(running.WaitFor(Handshake), WaitSignalled);
  EXPECT_FALSE(bodyDone.load());
  delete thread;
  EXPECT_TRUE(bodyDone.load());
}

TEST(Thread, ThreadErrorMessage) {
  const std::string deadlock =
      "Thread error: " + std::string(std::strerror(EDEADLK)) + " (" + std::to_string(EDEADLK) + ")";
  try {
    RaiseThreadError(EDEADLK);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), deadlock);
  }

  // A thread that waits for itself would never return: it gets the error.
  std::string message;
  auto* thread = NewThread<TFunctionThread>([&](TFunctionThread& self) {
    try {
      self.CallWaitFor();
    } catch (const rtl::Exception& e) {
      message = e.Message();
    }
  });
  thread->WaitFor();
  delete thread;
  EXPECT_EQ(message, deadlock);
}

TEST(Thread, PriorityIsAppliedToTheSystemThread) {
  auto* thread = NewThread<TFunctionThread>(
      [](TFunctionThread& self) { self.Wake.WaitFor(WaitInfinite); }, tpIdle);
  EXPECT_EQ(thread->Priority(), tpIdle);
  EXPECT_EQ(NiceOf(thread->ThreadID()), 19);  // lowering is always allowed
  thread->SetPriority(tpLower);
  EXPECT_EQ(thread->Priority(), tpLower);
  if (MayRaisePriority()) {
    EXPECT_EQ(NiceOf(thread->ThreadID()), 5);
  }
  delete thread;
}

TEST(Thread, RefusedRaiseOfPriorityIsBestEffort) {
  // In a child without the privilege to raise priorities.
  const int rc = mtest::RunInChild([] {
    if (geteuid() == 0 && setuid(65534) != 0) return 10;
    const rlimit noRaise{0, 0};
    if (setrlimit(RLIMIT_NICE, &noRaise) != 0) return 11;
    auto* thread = NewThread<TFunctionThread>(
        [](TFunctionThread& self) { self.Wake.WaitFor(WaitInfinite); }, tpIdle);
    int result = 0;
    try {
      thread->SetPriority(tpTimeCritical);
    } catch (const rtl::Exception&) {
      result = 12;
    }
    errno = 0;
    if (result == 0 && thread->Priority() != tpTimeCritical) result = 13;
    if (result == 0 && getpriority(PRIO_PROCESS, thread->ThreadID()) != 19) result = 14;
    delete thread;
    // Created at a priority it may not take, a thread still starts.
    auto* high = NewThread<TFunctionThread>([](TFunctionThread&) {}, tpHighest);
    if (high->WaitFor() != 0) result = 15;
    delete high;
    return result;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// TMORVATThreadTimer
// ---------------------------------------------------------------------------

const TMORVATNotifyEvent Ignore = [](TMORVATBaseObject*) {};

TEST(ThreadTimer, HasAThreadOnlyWhenIntervalEnabledAndHandlerAreAllSet) {
  {
    TMORVATThreadTimer timer;
    EXPECT_EQ(timer.Interval(), 1000u);
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(timer.Thread(), nullptr);
  }
  struct Case {
    std::uint32_t interval;
    bool enabled;
    bool handler;
  };
  for (const Case& c : {Case{0, true, true}, Case{500000, false, true}, Case{500000, true, false},
                        Case{0, false, false}, Case{500000, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.interval << " " << c.enabled << " " << c.handler);
    TMORVATThreadTimer timer;
    if (c.handler) timer.SetOnTimer(Ignore);
    timer.SetInterval(c.interval);
    timer.SetEnabled(c.enabled);
    const bool running = c.interval != 0 && c.enabled && c.handler;
    ASSERT_EQ(timer.Thread() != nullptr, running);
    if (running) {
      EXPECT_EQ(timer.Thread()->Interval(), c.interval);
      EXPECT_EQ(timer.Thread()->Timer(), &timer);
      EXPECT_EQ(timer.Thread()->Priority(), tpLower);
    }
  }
}

TEST(ThreadTimer, RestartsOnlyWhenAValueDiffers) {
  TMORVATThreadTimer timer;
  timer.SetInterval(500000);
  timer.SetOnTimer(Ignore);
  timer.SetEnabled(true);
  ASSERT_NE(timer.Thread(), nullptr);
  std::uint32_t id = timer.Thread()->ThreadID();

  // Each step: the change, and whether it makes a new timer thread.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool restarts;
  };
  const std::vector<Step> steps = {
      {"same Enabled", [&] { timer.SetEnabled(true); }, false},
      {"same Interval", [&] { timer.SetInterval(500000); }, false},
      {"other Interval", [&] { timer.SetInterval(600000); }, true},
      {"OnTimer", [&] { timer.SetOnTimer(Ignore); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_NE(timer.Thread(), nullptr);
    EXPECT_EQ(timer.Thread()->ThreadID() != id, step.restarts);
    id = timer.Thread()->ThreadID();
  }
  EXPECT_EQ(timer.Thread()->Interval(), 600000u);
  timer.SetEnabled(false);
  EXPECT_EQ(timer.Thread(), nullptr);
  timer.SetInterval(0);
  timer.SetEnabled(true);
  EXPECT_EQ(timer.Thread(), nullptr);
  timer.SetOnTimer(nullptr);
  timer.SetInterval(5);
  EXPECT_EQ(timer.Thread(), nullptr);
}

TEST(ThreadTimer, FiresOnItsOwnThreadWithTheTimerAsSender) {
  struct Shared {
    TMORVATEvent fired;
    std::atomic<TMORVATBaseObject*> sender{nullptr};
    std::atomic<std::uint32_t> thread{0};
  };
  auto shared = std::make_shared<Shared>();
  TMORVATThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer([shared](TMORVATBaseObject* Sender) {
    shared->sender = Sender;
    shared->thread = CurrentThreadID();
    shared->fired.Signal();
  });
  timer.SetEnabled(true);
  ASSERT_EQ(shared->fired.WaitFor(Handshake), WaitSignalled);
  ASSERT_EQ(shared->fired.WaitFor(Handshake), WaitSignalled);  // it keeps firing
  EXPECT_EQ(shared->sender.load(), &timer);
  EXPECT_EQ(shared->thread.load(), timer.Thread()->ThreadID());
  EXPECT_NE(shared->thread.load(), CurrentThreadID());
}

// A handler that changes its own timer must not make the timer thread wait
// for itself, and a new thread must start when the new settings ask for one.
TEST(ThreadTimer, HandlerMayChangeOrFreeItsOwnTimer) {
  enum class TChange { Disable, OtherInterval, OtherHandler, FreeTimer };
  for (TChange change :
       {TChange::Disable, TChange::OtherInterval, TChange::OtherHandler, TChange::FreeTimer}) {
    SCOPED_TRACE(static_cast<int>(change));
    // Held by the handlers too: the old thread may still be leaving when the
    // test goes on.
    struct Shared {
      TMORVATEvent changed;
      TMORVATEvent firedAgain;
      std::atomic<bool> done{false};
      std::atomic<std::uint32_t> firstThread{0};
      std::atomic<std::uint32_t> laterThread{0};
      std::atomic<bool> changeRaised{false};
    };
    auto shared = std::make_shared<Shared>();
    auto* timer = new TMORVATThreadTimer;

    const TMORVATNotifyEvent later = [shared](TMORVATBaseObject*) {
      if (shared->laterThread.exchange(CurrentThreadID()) == 0) shared->firedAgain.Signal();
    };
    timer->SetOnTimer([shared, change, later](TMORVATBaseObject* Sender) {
      if (shared->done.exchange(true)) {
        later(Sender);
        return;
      }
      auto* self = static_cast<TMORVATThreadTimer*>(Sender);
      shared->firstThread = CurrentThreadID();
      try {
        switch (change) {
          case TChange::Disable:
            self->SetEnabled(false);
            break;
          case TChange::OtherInterval:
            self->SetInterval(2);
            break;
          case TChange::OtherHandler:
            self->SetOnTimer(later);
            break;
          case TChange::FreeTimer:
            delete self;
            break;
        }
      } catch (...) {
        shared->changeRaised = true;
      }
      shared->changed.Signal();
    });
    timer->SetInterval(1);
    timer->SetEnabled(true);

    ASSERT_EQ(shared->changed.WaitFor(Handshake), WaitSignalled);
    EXPECT_FALSE(shared->changeRaised.load());
    switch (change) {
      case TChange::Disable:
        EXPECT_FALSE(timer->Enabled());
        EXPECT_EQ(timer->Thread(), nullptr);
        delete timer;
        break;
      case TChange::OtherInterval:
      case TChange::OtherHandler:
        ASSERT_EQ(shared->firedAgain.WaitFor(Handshake), WaitSignalled);
        EXPECT_NE(shared->laterThread.load(), shared->firstThread.load());
        ASSERT_NE(timer->Thread(), nullptr);
        EXPECT_EQ(timer->Thread()->ThreadID(), shared->laterThread.load());
        delete timer;
        break;
      case TChange::FreeTimer:
        break;
    }
  }
}

// The timer stores its thread before the thread runs, so that a handler that
// changes the timer at the very first tick stops its own thread; a timer
// stored late would leave that thread running beside the one the owner stores.
// The race needs the owner to be slow, so one run can only miss the fault.
TEST(ThreadTimer, FirstTickFindsItsThreadInTheTimer) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    struct Shared {
      TMORVATEvent disabled;
      std::atomic<int> ticks{0};
      std::atomic<bool> ownThread{false};
    };
    auto shared = std::make_shared<Shared>();
    TMORVATThreadTimer timer;
    timer.SetInterval(1);
    timer.SetOnTimer([shared](TMORVATBaseObject* Sender) {
      if (shared->ticks++ != 0) return;
      auto* self = static_cast<TMORVATThreadTimer*>(Sender);
      shared->ownThread = self->Thread() != nullptr &&
                          pthread_equal(self->Thread()->ThreadHandle(), pthread_self()) != 0;
      self->SetEnabled(false);
      shared->disabled.Signal();
    });
    timer.SetEnabled(true);
    ASSERT_EQ(shared->disabled.WaitFor(Handshake), WaitSignalled);
    EXPECT_TRUE(shared->ownThread.load());
    EXPECT_EQ(timer.Thread(), nullptr);
    timer.SetOnTimer(nullptr);  // ends a thread left running by mistake
    EXPECT_EQ(shared->ticks.load(), 1);
  }
}

}  // namespace
}  // namespace morvat
