#pragma once

#include <memory>
#include <vector>

#include "engine/base/os_file.h"

namespace morvat {

// Watches open files for any change made to them from now on, by this
// process or any other, through the system's notices of file changes: a
// write, a cut, a change of the file's attributes, its rename or its
// removal. A table closed with its caches kept watches its files so that
// its next open knows whether the caches still hold what the files hold.
//
// Only files on local file systems are watched, whose notices the system
// gives for every writer; a file elsewhere (a network share), a system
// without the notices or one out of watches makes Add fail. Whatever the
// watch cannot vouch for counts as changed: a failed Add, notices lost
// because too many came, and a child process made by fork, which does not
// share the parent's notices.
//
// The watches of the process share one notice queue, guarded by a lock of
// its own; a TMORVATFileWatch itself belongs to one user.
class TMORVATFileWatch {
 public:
  TMORVATFileWatch() = default;
  ~TMORVATFileWatch();
  TMORVATFileWatch(const TMORVATFileWatch&) = delete;
  TMORVATFileWatch& operator=(const TMORVATFileWatch&) = delete;

  // Starts watching the file open at Handle. False when it cannot be
  // watched; Changed is then true until Clear.
  bool Add(TOSFileHandle Handle);
  // Whether a file watched may have changed since it was added.
  bool Changed();
  // Stops watching every file.
  void Clear() noexcept;

  struct TWatched;

 private:
  std::vector<std::shared_ptr<TWatched>> FWatched;
  bool FFailed = false;
};

}  // namespace morvat
