#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "engine/base/handle_objects.h"
#include "engine/base/sync.h"

namespace morvat {

// A notification: Sender is the object that notifies (a thread, a timer).
using TMORVATNotifyEvent = std::function<void(TMORVATBaseObject* Sender)>;

enum TMORVATThreadPriority : std::uint8_t {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

// Raises the thread error, a plain exception (rtl::Exception) with the message
// "Thread error: <system text for Code> (<Code>)".
[[noreturn]] void RaiseThreadError(int Code);

// The processors the calling thread may run on (its affinity), at least 1:
// the most threads that run at once rather than take turns. The machine's
// count, where the affinity cannot be read.
std::size_t UsableProcessorCount();

// An engine thread. A descendant supplies Execute, its body, which polls
// Terminated() and stores its exit code in FReturnValue.
//
// Creation: every thread object is made by NewThread<T>(arguments...), which
// constructs the whole object, with its system thread created suspended by
// this base constructor, and then lets the thread run. So the body never runs
// on a half-built object, and a thread is never observed unstarted. Anything
// the body needs (also FreeOnTerminate and OnTerminate when they must hold
// from the start) is set up in the descendant's constructor.
//
// Priorities map to nice values of the system thread (19, 10, 5, 0, -5, -10,
// -20 from tpIdle to tpTimeCritical). Raising a priority needs a privilege the
// process may lack; a refused raise is ignored (best effort), any other
// failure raises the thread error.
//
// Ending: a finished thread whose FreeOnTerminate is set frees itself; any
// other is freed by its owner, whose delete terminates it and waits for it. A
// descendant whose body uses its own members, or that overrides Terminate,
// calls TerminateAndWaitFor() first in its own destructor: once the
// descendant's part is destroyed its body must no longer run.
class TMORVATThread : public TMORVATHandleObject {
 public:
  explicit TMORVATThread(TMORVATThreadPriority ThreadPriority);
  ~TMORVATThread() override;

  // Sets the terminate flag only; the body polls it. Descendants that wait
  // for something override it to wake their thread as well.
  virtual void Terminate();
  // Waits without limit for the thread to end and returns its exit code (0
  // when there is no system thread). Raises the thread error when called on
  // the thread itself, which could never return.
  std::int32_t WaitFor();

  pthread_t ThreadHandle() const { return FThreadHandle; }
  // The system thread's identifier; waits for the thread to publish it as
  // it starts.
  std::uint32_t ThreadID() const {
    if (FHasHandle) FThreadID.wait(0);
    return FThreadID.load();
  }
  TMORVATThreadPriority Priority() const { return FPriority.load(); }
  void SetPriority(TMORVATThreadPriority Value);
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool Value) { FFreeOnTerminate = Value; }
  const TMORVATNotifyEvent& OnTerminate() const { return FOnTerminate; }
  void SetOnTerminate(TMORVATNotifyEvent Value) { FOnTerminate = std::move(Value); }
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }

 protected:
  // Called on the thread after the body (also when it raised or never ran):
  // calls OnTerminate with the thread as Sender when it is assigned.
  virtual void DoTerminate();
  virtual void Execute() = 0;
  // Terminate and WaitFor, when the thread was started and has not finished.
  void TerminateAndWaitFor();

  std::int32_t FReturnValue = 0;  // the exit code; written by the body

 private:
  enum class TGate : std::uint8_t { Suspended, Resumed, Discarded };

  template <class T, class... Args>
  friend T* NewThread(Args&&... args);
  // The timer makes its thread suspended and lets it run only once the
  // thread is stored in the timer, where the thread's handler may look.
  friend class TMORVATThreadTimer;

  static void* ThreadEntry(void* Argument);
  void Run();
  void Resume();
  // Waits for the system thread to end (once); one that was never let run
  // leaves without running anything, with exit code 0.
  void JoinSystemThread();
  void ApplyPriority();
  bool IsOwnThread() const;

  pthread_t FThreadHandle{};
  bool FHasHandle = false;
  std::atomic<std::uint32_t> FThreadID{0};
  std::atomic<TMORVATThreadPriority> FPriority;
  const TMORVATThreadPriority FStartPriority;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  TMORVATNotifyEvent FOnTerminate;

  // FStateLock guards the start gate, the published identifier and FAlive
  // (the system thread still runs, so its identifier is still its own).
  std::mutex FStateLock;
  std::condition_variable FStateChanged;
  TGate FGate = TGate::Suspended;
  bool FIdPublished = false;
  bool FAlive = false;

  // FJoinLock serialises joining; FExitCode is read after the join.
  std::mutex FJoinLock;
  bool FJoined = false;
  std::int32_t FExitCode = 0;
};

// Constructs a thread object of class T from the arguments and lets it run.
// A thread with FreeOnTerminate may be gone by the time this returns.
template <class T, class... Args>
T* NewThread(Args&&... args) {
  static_assert(std::is_base_of_v<TMORVATThread, T>);
  T* thread = new T(std::forward<Args>(args)...);
  static_cast<TMORVATThread*>(thread)->Resume();
  return thread;
}

class TMORVATThreadTimer;

// The thread of a TMORVATThreadTimer: waits Interval ms on its event, fires the
// timer's OnTimer on each time-out, and leaves when stopped.
class TMORVATTimerThread : public TMORVATThread {
 public:
  TMORVATTimerThread(TMORVATThreadTimer* ATimer, std::uint32_t IntervalToUse);
  ~TMORVATTimerThread() override;

  // Terminates the thread and wakes it, so that a waiting thread leaves at once.
  void Stop();

  TMORVATThreadTimer* Timer() const { return FTimer; }
  std::uint32_t Interval() const { return FInterval; }

 protected:
  void Execute() override;

 private:
  TMORVATEvent FEvent;
  TMORVATThreadTimer* const FTimer;
  const std::uint32_t FInterval;
};

// A timer with a thread of its own: OnTimer runs on that thread every Interval
// ms (the interval restarts after each handler returns). It has a thread
// exactly while Interval is not 0, it is enabled and OnTimer is assigned. A
// change of Enabled or Interval to another value, and every assignment of
// OnTimer, restarts it: the old thread is stopped and waited for, and a new one
// started when the settings ask for one. The timer's operations belong to one
// owner thread at a time, or to its own handler: a change made from inside the
// handler does not wait for the handler's thread (it leaves after the handler
// returns and frees itself), so a handler may change or free its timer.
class TMORVATThreadTimer : public TMORVATBaseObject {
 public:
  TMORVATThreadTimer();
  ~TMORVATThreadTimer() override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  std::uint32_t Interval() const { return FInterval; }
  void SetInterval(std::uint32_t Value);
  const TMORVATNotifyEvent& OnTimer() const { return FOnTimer; }
  void SetOnTimer(TMORVATNotifyEvent Value);

  // The running timer thread; nullptr while the timer is idle.
  TMORVATTimerThread* Thread() const { return FThread; }

 private:
  void StopThread();
  void StartThreadIfWanted();

  std::uint32_t FInterval = 1000;
  TMORVATTimerThread* FThread = nullptr;
  TMORVATNotifyEvent FOnTimer;
  bool FEnabled = false;
};

}  // namespace morvat
