#include "engine/storage/file_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace morvat {

struct TMORVATFileWatch::TWatched {
  int Wd = -1;
  // Set for good at the first notice of the file, or when its notices may
  // have been lost.
  bool Changed = false;
};

namespace {

// What makes a file's cached blocks stale: its bytes or size, its
// attributes (a restore may put back times and modes), a rename or removal.
constexpr std::uint32_t WatchedEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

// File systems whose change notices come for every writer on the machine.
bool LocalFileSystem(TOSFileHandle Handle) {
  struct statfs info;
  if (::fstatfs(Handle, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The notice queue of the process: one for every watch, each file watched
// once (the system gives a file watched again the same watch descriptor),
// shared by the watches of it.
class TNotices {
 public:
  std::shared_ptr<TMORVATFileWatch::TWatched> Add(TOSFileHandle Handle) {
    std::lock_guard lock(FLock);
    if (!Ready()) return nullptr;
    // Notices already queued belong to the watches there are.
    Drain();
    const std::string path = "/proc/self/fd/" + std::to_string(Handle);
    const int wd = ::inotify_add_watch(FQueue, path.c_str(), WatchedEvents);
    if (wd < 0) return nullptr;
    std::shared_ptr<TMORVATFileWatch::TWatched>& watched = FWatched[wd];
    if (watched == nullptr) {
      watched = std::make_shared<TMORVATFileWatch::TWatched>();
      watched->Wd = wd;
    }
    return watched;
  }

  bool Changed(const TMORVATFileWatch::TWatched& Watched) {
    std::lock_guard lock(FLock);
    if (!Ready()) return true;
    Drain();
    return Watched.Changed;
  }

  // Stops watching the file when this was its last watch.
  void Release(std::shared_ptr<TMORVATFileWatch::TWatched>& Watched) noexcept {
    std::lock_guard lock(FLock);
    const TMORVATFileWatch::TWatched* const released = Watched.get();
    const int wd = Watched->Wd;
    Watched.reset();
    // The system may have dropped the watch and given its descriptor to
    // another file since.
    const auto it = FWatched.find(wd);
    if (it == FWatched.end() || it->second.get() != released || it->second.use_count() > 1) return;
    if (FQueue >= 0 && FOwner == ::getpid()) ::inotify_rm_watch(FQueue, wd);
    FWatched.erase(it);
  }

 private:
  // Whether the queue is there for this process. A child made by fork has
  // the parent's queue, whose notices the parent reads: it leaves it to the
  // parent and counts every file the parent watched as changed.
  bool Ready() {
    const pid_t self = ::getpid();
    if (FQueue >= 0 && FOwner != self) {
      ::close(FQueue);
      FQueue = -1;
      MarkAllChanged();
      FWatched.clear();
    }
    if (FQueue < 0) {
      FQueue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      FOwner = self;
    }
    return FQueue >= 0;
  }

  void MarkAllChanged() {
    for (auto& [wd, watched] : FWatched)
      watched->Changed = true;
  }

  // Takes every queued notice.
  void Drain() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t got = ::read(FQueue, buffer.data(), buffer.size());
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof(event));
        at += static_cast<ssize_t>(sizeof(event) + event.len);
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          MarkAllChanged();
          continue;
        }
        const auto it = FWatched.find(event.wd);
        if (it == FWatched.end()) continue;
        it->second->Changed = true;
        // The system dropped the watch (the file went): its descriptor may
        // be given to another file later.
        if ((event.mask & IN_IGNORED) != 0) FWatched.erase(it);
      }
    }
  }

  std::mutex FLock;
  int FQueue = -1;
  pid_t FOwner = 0;
  std::map<int, std::shared_ptr<TMORVATFileWatch::TWatched>> FWatched;
};

TNotices& Notices() {
  // Never destroyed: watches may be cleared during the process's exit.
  static TNotices* const notices = new TNotices;
  return *notices;
}

}  // namespace

TMORVATFileWatch::~TMORVATFileWatch() {
  Clear();
}

bool TMORVATFileWatch::Add(TOSFileHandle Handle) {
  if (FFailed) return false;
  FWatched.reserve(FWatched.size() + 1);
  std::shared_ptr<TWatched> watched =
      Handle >= 0 && LocalFileSystem(Handle) ? Notices().Add(Handle) : nullptr;
  if (watched == nullptr) {
    FFailed = true;
    return false;
  }
  FWatched.push_back(std::move(watched));
  return true;
}

bool TMORVATFileWatch::Changed() {
  if (FFailed) return true;
  for (const std::shared_ptr<TWatched>& watched : FWatched) {
    if (Notices().Changed(*watched)) return true;
  }
  return false;
}

void TMORVATFileWatch::Clear() noexcept {
  for (std::shared_ptr<TWatched>& watched : FWatched)
    Notices().Release(watched);
  FWatched.clear();
  FFailed = false;
}

}  // namespace morvat
