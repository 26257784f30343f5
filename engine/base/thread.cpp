#include "engine/base/thread.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "engine/base/os_file.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

namespace {

// Nice values of the priorities, tpIdle to tpTimeCritical.
constexpr int NiceOfPriority[] = {19, 10, 5, 0, -5, -10, -20};
static_assert(std::size(NiceOfPriority) == tpTimeCritical + 1);

}  // namespace

void RaiseThreadError(int Code) {
  throw rtl::Exception("Thread error: " + rtl::UnicodeToAnsiString(GetOSErrorMessage(Code)) + " (" +
                       std::to_string(Code) + ")");
}

std::size_t UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------
// TMORVATThread
// ---------------------------------------------------------------------------

TMORVATThread::TMORVATThread(TMORVATThreadPriority ThreadPriority)
    : FPriority(ThreadPriority), FStartPriority(ThreadPriority) {
  FAlive = true;
  const int rc = pthread_create(&FThreadHandle, nullptr, &TMORVATThread::ThreadEntry, this);
  if (rc != 0) {
    FAlive = false;
    RaiseThreadError(rc);
  }
  FHasHandle = true;
  // The thread applies its priority itself as it starts: a creator that
  // waited for it to run would make a server accept one connection per
  // round of the scheduler.
  FStarted = true;
}

TMORVATThread::~TMORVATThread() {
  if (!FHasHandle) return;
  if (IsOwnThread()) {
    // Freed on its own thread (FreeOnTerminate): nobody joins it.
    pthread_detach(FThreadHandle);
    return;
  }
  try {
    TerminateAndWaitFor();
    JoinSystemThread();
  } catch (const rtl::Exception&) {
    // A join cannot fail for a thread of ours that is not the calling one.
  }
}

void TMORVATThread::Terminate() {
  FTerminated = true;
}

std::int32_t TMORVATThread::WaitFor() {
  if (!FHasHandle) return 0;
  if (IsOwnThread()) RaiseThreadError(EDEADLK);
  JoinSystemThread();
  return FExitCode;
}

void TMORVATThread::SetPriority(TMORVATThreadPriority Value) {
  FPriority = Value;
  if (FStarted) ApplyPriority();
}

void TMORVATThread::DoTerminate() {
  if (FOnTerminate) FOnTerminate(this);
}

void TMORVATThread::TerminateAndWaitFor() {
  if (FHasHandle && FStarted && !FFinished) {
    Terminate();
    if (!IsOwnThread()) WaitFor();
  }
}

void* TMORVATThread::ThreadEntry(void* Argument) {
  auto* self = static_cast<TMORVATThread*>(Argument);
  {
    std::unique_lock<std::mutex> guard(self->FStateLock);
    const std::uint32_t id = CurrentThreadID();
    // The priority the thread was made with; a later change waits for the
    // identifier published here. Only a raise the process may not make can
    // fail, and that is best effort.
    setpriority(PRIO_PROCESS, static_cast<id_t>(id), NiceOfPriority[self->FStartPriority]);
    self->FIdPublished = true;
    self->FThreadID = id;
    self->FThreadID.notify_all();
    self->FStateChanged.notify_all();
    self->FStateChanged.wait(guard, [self] { return self->FGate != TGate::Suspended; });
    if (self->FGate == TGate::Discarded) {
      self->FAlive = false;
      return nullptr;
    }
  }
  self->Run();
  return nullptr;
}

void TMORVATThread::Run() {
  if (!FTerminated) {
    try {
      Execute();
    } catch (...) {
      // A body that raises still ends the thread in order below; there is no
      // one on this thread to report to.
    }
  }
  const bool freeOnTerminate = FFreeOnTerminate;
  const std::int32_t returnValue = FReturnValue;
  try {
    DoTerminate();
  } catch (...) {
    // As above: the thread still finishes and, when asked, frees itself.
  }
  FFinished = true;
  if (freeOnTerminate) {
    delete this;
    return;
  }
  // The last touch of the object: its owner joins before it frees it.
  std::lock_guard<std::mutex> guard(FStateLock);
  FExitCode = returnValue;
  FAlive = false;
}

void TMORVATThread::Resume() {
  std::lock_guard<std::mutex> guard(FStateLock);
  if (FGate == TGate::Suspended) FGate = TGate::Resumed;
  FStateChanged.notify_all();
}

void TMORVATThread::JoinSystemThread() {
  std::lock_guard<std::mutex> join(FJoinLock);
  if (FJoined) return;
  {
    // A thread that never ran leaves without running anything.
    std::lock_guard<std::mutex> guard(FStateLock);
    if (FGate == TGate::Suspended) FGate = TGate::Discarded;
    FStateChanged.notify_all();
  }
  const int rc = pthread_join(FThreadHandle, nullptr);
  if (rc != 0) RaiseThreadError(rc);
  FJoined = true;
}

void TMORVATThread::ApplyPriority() {
  // Under FStateLock the thread cannot end, so its identifier cannot pass to
  // another thread meanwhile. A thread that has ended takes the value without
  // effect.
  std::unique_lock<std::mutex> guard(FStateLock);
  // The change comes after the priority that the thread applies as it
  // starts.
  FStateChanged.wait(guard, [this] { return FIdPublished || !FAlive; });
  if (!FAlive) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID.load()),
                  NiceOfPriority[FPriority.load()]) == 0)
    return;
  const int code = errno;
  // A raise of priority that the process may not make is best effort.
  if (code == EACCES || code == EPERM) return;
  RaiseThreadError(code);
}

bool TMORVATThread::IsOwnThread() const {
  return FHasHandle && pthread_equal(pthread_self(), FThreadHandle) != 0;
}

// ---------------------------------------------------------------------------
// TMORVATTimerThread
// ---------------------------------------------------------------------------

TMORVATTimerThread::TMORVATTimerThread(TMORVATThreadTimer* ATimer, std::uint32_t IntervalToUse)
    : TMORVATThread(tpLower), FTimer(ATimer), FInterval(IntervalToUse) {}

TMORVATTimerThread::~TMORVATTimerThread() {
  // Woken as well, so that the wait does not last the rest of an interval.
  Stop();
  TerminateAndWaitFor();
}

void TMORVATTimerThread::Stop() {
  Terminate();
  FEvent.Signal();
}

void TMORVATTimerThread::Execute() {
  while (!Terminated()) {
    // An interval of 0xFFFFFFFF ms is the same as waiting without limit.
    const TMORVATWaitResult result = FEvent.WaitFor(static_cast<std::int32_t>(FInterval));
    if (Terminated()) continue;
    switch (result) {
      case WaitSignalled:
      case WaitFailed:
        Terminate();
        break;
      case WaitTimedOut: {
        // A copy: the handler may assign another handler or free the timer.
        const TMORVATNotifyEvent handler = FTimer->OnTimer();
        if (handler) handler(FTimer);
        break;
      }
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// TMORVATThreadTimer
// ---------------------------------------------------------------------------

TMORVATThreadTimer::TMORVATThreadTimer() = default;

TMORVATThreadTimer::~TMORVATThreadTimer() {
  FEnabled = false;
  StopThread();
}

void TMORVATThreadTimer::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  StopThread();
  FEnabled = Value;
  StartThreadIfWanted();
}

void TMORVATThreadTimer::SetInterval(std::uint32_t Value) {
  if (Value == FInterval) return;
  StopThread();
  FInterval = Value;
  StartThreadIfWanted();
}

void TMORVATThreadTimer::SetOnTimer(TMORVATNotifyEvent Value) {
  StopThread();
  FOnTimer = std::move(Value);
  StartThreadIfWanted();
}

void TMORVATThreadTimer::StopThread() {
  if (FThread == nullptr) return;
  TMORVATTimerThread* thread = std::exchange(FThread, nullptr);
  if (pthread_equal(thread->ThreadHandle(), pthread_self()) != 0) {
    // Called from the timer's own handler: the thread cannot wait for itself.
    // It leaves its loop when the handler returns and frees itself.
    thread->SetFreeOnTerminate(true);
    thread->Stop();
    return;
  }
  thread->Stop();
  thread->WaitFor();
  delete thread;
}

void TMORVATThreadTimer::StartThreadIfWanted() {
  if (FInterval == 0 || !FEnabled || !FOnTimer) return;
  // Stored before it runs: a handler that changes or frees the timer at the
  // first tick must find its own thread here, and the timer must not be
  // written to once the thread may have freed it.
  auto* thread = new TMORVATTimerThread(this, FInterval);
  FThread = thread;
  thread->Resume();
}

}  // namespace morvat
