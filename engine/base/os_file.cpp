#include "engine/base/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "engine/base/ansi_case.h"
#include "engine/base/name_helpers.h"
#include "engine/base/system_call.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

thread_local std::int32_t LastOSError = 0;

constexpr std::size_t MaxMessageLength = 256;
constexpr mode_t AnyWriteAccess = S_IWUSR | S_IWGRP | S_IWOTH;

bool Fail(int Error) {
  LastOSError = Error;
  return false;
}

// For the routines whose failure result is -1.
std::int32_t FailCount(int Error) {
  LastOSError = Error;
  return -1;
}

TOSFileHandle FailHandle(int Error) {
  LastOSError = Error;
  return InvalidOSFileHandle;
}

// Closes a descriptor when it goes, unless released.
class TDescriptor {
 public:
  explicit TDescriptor(int Fd = -1) : FFd(Fd) {}
  ~TDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  int Get() const { return FFd; }
  void Reset(int Fd) {
    if (FFd >= 0) ::close(FFd);
    FFd = Fd;
  }
  int Release() {
    int fd = FFd;
    FFd = -1;
    return fd;
  }

 private:
  int FFd;
};

// Closes a folder listing when it goes.
class TFolderListing {
 public:
  explicit TFolderListing(const std::string& Folder) : FDir(::opendir(Folder.c_str())) {}
  ~TFolderListing() {
    if (FDir != nullptr) ::closedir(FDir);
  }
  TFolderListing(const TFolderListing&) = delete;
  TFolderListing& operator=(const TFolderListing&) = delete;

  DIR* Get() const { return FDir; }

 private:
  DIR* FDir;
};

// ---------------------------------------------------------------------------
// Names: engine text is Windows-1252, the system's names are UTF-8.

// The system form of an engine file name: cut at a zero byte as a
// zero-terminated name would be, "\" made "/", UTF-8. Empty names and
// names of PATH_MAX bytes or more are refused.
bool ToSystemName(std::string_view Name, std::string& Out) {
  const std::size_t end = Name.find('\0');
  if (end != std::string_view::npos) Name = Name.substr(0, end);
  if (Name.empty()) return Fail(ENOENT);
  Out.clear();
  for (char c : Name) {
    rtl::AppendUtf8(Out, c == '\\' ? U'/' : rtl::AnsiToUnicode(c));
    if (Out.size() >= PATH_MAX) return Fail(ENAMETOOLONG);
  }
  return true;
}

// The folder part of a system name ("." when it has none).
std::string FolderOf(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return Path.substr(0, slash);
}

// The name under which an existing entry is found: the name as given when it
// exists; else the entry of its folder whose name equals it without case (the
// lowest in byte order when several do); else the name as given, so that the
// caller's own call reports the failure.
std::string EntryInOtherCase(const std::string& Path);
std::string ResolveName(const std::string& Path) {
  struct stat st;
  if (::lstat(Path.c_str(), &st) == 0 || errno != ENOENT) return Path;
  return EntryInOtherCase(Path);
}

// For a name that does not exist as given: the entry of its folder whose
// name equals it without case (the lowest in byte order when several do),
// else the name as given.
std::string EntryInOtherCase(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view base = std::string_view(Path).substr(baseStart);
  std::string wanted;
  if (base.empty() || base == "." || base == ".." || !rtl::Utf8ToAnsi(base, wanted)) return Path;

  TFolderListing listing(FolderOf(Path));
  if (listing.Get() == nullptr) return Path;
  std::string best;
  std::string ansi;
  while (const dirent* entry = ::readdir(listing.Get())) {
    const std::string_view name = entry->d_name;
    if (!rtl::Utf8ToAnsi(name, ansi) || !AnsiSameText(ansi, wanted)) continue;
    if (best.empty() || name < best) best = name;
  }
  if (best.empty()) return Path;
  return Path.substr(0, baseStart) + best;
}

// The system name of an existing entry named by the engine.
bool ExistingSystemName(std::string_view Name, std::string& Out) {
  if (!ToSystemName(Name, Out)) return false;
  Out = ResolveName(Out);
  return true;
}

// The status of the existing entry that a system name stands for, found as
// ResolveName finds it (Path becomes that name): through a link (stat) when
// Follow, else of the entry itself (lstat). A name that exists as given
// costs one call; only a missing one looks for another case. On failure the
// status call's error is left.
bool StatExistingName(bool Follow, std::string& Path, struct stat& Status) {
  const auto statPath = [&] {
    return Follow ? ::stat(Path.c_str(), &Status) : ::lstat(Path.c_str(), &Status);
  };
  if (statPath() == 0) return true;
  if (errno != ENOENT) return Fail(errno);
  // Not found as given. Through a link, the name may still exist as a link
  // to nothing, which keeps its name (ResolveName asks); an entry's own
  // status has already told that the name does not exist.
  std::string resolved = Follow ? ResolveName(Path) : EntryInOtherCase(Path);
  if (resolved == Path) return Fail(ENOENT);
  Path = std::move(resolved);
  if (statPath() != 0) return Fail(errno);
  return true;
}

// The same for a name of the engine.
bool StatExisting(std::string_view Name, bool Follow, std::string& Path, struct stat& Status) {
  return ToSystemName(Name, Path) && StatExistingName(Follow, Path, Status);
}

// ---------------------------------------------------------------------------
// Opening with share modes

// How often an open, delete or rename starts again when the name came to
// stand for another file (or none) before the share lock was taken.
constexpr int MaxNameRaces = 100;

// True when Path still names the file whose status is Held. Checked once the
// share lock is held: a delete or rename that came between the open and the
// lock would otherwise leave the open holding a file that has lost its name,
// whose writes nobody would ever see.
bool StillNamed(const std::string& Path, const struct stat& Held) {
  struct stat now;
  return ::stat(Path.c_str(), &now) == 0 && now.st_dev == Held.st_dev && now.st_ino == Held.st_ino;
}

// One try of OpenWithShareMode. NameMoved is set, with no file left open,
// when the name no longer stood for the opened file once it was locked.
TOSFileHandle TryOpenWithShareMode(const std::string& Path, bool ReadOnly, bool Exclusive,
                                   bool Create, bool& NameMoved) {
  // Non-blocking, so that a name that turns out to be a pipe cannot hang the
  // open; it is cleared once the file is known to be a plain file.
  const int flags = (ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  TDescriptor fd;
  bool created = false;
  if (Create) {
    fd.Reset(::open(Path.c_str(), flags | O_CREAT | O_EXCL, 0666));
    created = fd.Get() >= 0;
    if (!created && errno != EEXIST) return FailHandle(errno);
  }
  if (!created) fd.Reset(::open(Path.c_str(), flags));
  if (fd.Get() < 0) return FailHandle(errno);

  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return FailHandle(errno);
  if (S_ISDIR(st.st_mode)) return FailHandle(EISDIR);
  if (!S_ISREG(st.st_mode)) return FailHandle(EINVAL);
  // The read-only attribute forbids writing also to a process that the
  // permissions would let through.
  if (!ReadOnly && !created && (st.st_mode & AnyWriteAccess) == 0) return FailHandle(EACCES);
  if (::flock(fd.Get(), (Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return FailHandle(errno);
  // Before anything is cut: a file renamed away meanwhile keeps its content.
  if (!StillNamed(Path, st)) {
    NameMoved = true;
    return InvalidOSFileHandle;
  }
  if (Create && !created) {
    // An empty file is left as it is: cutting it to nothing would still make
    // the file system write the file's new content back when it is closed.
    struct stat now;
    if (::fstat(fd.Get(), &now) != 0) return FailHandle(errno);
    if (now.st_size != 0 && ::ftruncate(fd.Get(), 0) != 0) return FailHandle(errno);
  }
  // The status flags are the ones opened with: only O_NONBLOCK goes.
  if (::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FailHandle(errno);
  return fd.Release();
}

// Opens a plain file and takes its share lock: shared opens coexist, an
// exclusive one needs the file open nowhere else. Create makes the file when
// it is missing and empties it once it holds the exclusive lock, so a file
// open elsewhere is never cut. The file opened is the one that the name
// stands for while the share lock is held.
TOSFileHandle OpenWithShareMode(const std::string& Path, bool ReadOnly, bool Exclusive,
                                bool Create) {
  for (int attempt = 0; attempt < MaxNameRaces; ++attempt) {
    bool nameMoved = false;
    const TOSFileHandle handle = TryOpenWithShareMode(Path, ReadOnly, Exclusive, Create, nameMoved);
    if (!nameMoved) return handle;
  }
  return FailHandle(EWOULDBLOCK);
}

// Takes the exclusive share lock on an existing entry before it is removed or
// renamed, which fails while any other open of it exists; the lock is held on
// the entry that the name stands for. An entry this process may not read
// cannot be open in the engine anywhere, so it passes unlocked.
bool HoldUnshared(const std::string& Path, TDescriptor& Holder) {
  for (int attempt = 0; attempt < MaxNameRaces; ++attempt) {
    Holder.Reset(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (Holder.Get() < 0) return errno == EACCES ? true : Fail(errno);
    struct stat st;
    if (::fstat(Holder.Get(), &st) != 0) return Fail(errno);
    if (::flock(Holder.Get(), LOCK_EX | LOCK_NB) != 0) return Fail(errno);
    if (StillNamed(Path, st)) return true;
  }
  Holder.Reset(-1);
  return Fail(EWOULDBLOCK);
}

// ---------------------------------------------------------------------------
// Renaming

// Renames without replacing an existing target. File systems that lack the
// no-replace flag get a hard link, which fails on an existing target too, and
// the removal of the old name. errno tells the failure.
bool RenameNoReplace(const std::string& From, const std::string& To) {
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(From.c_str(), To.c_str()) != 0) return false;
  if (::unlink(From.c_str()) != 0) {
    const int error = errno;
    ::unlink(To.c_str());
    errno = error;
    return false;
  }
  return true;
}

// Removes a temporary file when it goes, unless kept.
class TTemporaryName {
 public:
  explicit TTemporaryName(std::string Path) : FPath(std::move(Path)) {}
  ~TTemporaryName() {
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  TTemporaryName(const TTemporaryName&) = delete;
  TTemporaryName& operator=(const TTemporaryName&) = delete;

  void Keep() { FPath.clear(); }

 private:
  std::string FPath;
};

bool WriteAll(int Fd, const char* Data, std::size_t Count) {
  const ssize_t n =
      TransferAll(Count, [&](std::size_t Done) { return ::write(Fd, Data + Done, Count - Done); });
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) < Count) {
    errno = EIO;
    return false;
  }
  return true;
}

// A move to another file system: the file is copied under a hidden temporary
// name in the target folder, flushed to disk with its mode, owner and times,
// renamed to the target (never replacing one), and only then is the original
// removed. Any failure leaves the original as it was and no copy behind.
bool MoveAcross(const std::string& From, const std::string& To, int Source) {
  if (Source < 0) return Fail(EACCES);
  struct stat st;
  if (::fstat(Source, &st) != 0) return Fail(errno);
  if (!S_ISREG(st.st_mode)) return Fail(EXDEV);

  const std::string folder = FolderOf(To);
  std::string pattern = folder + "/.moving-XXXXXX";
  if (pattern.size() >= PATH_MAX) return Fail(ENAMETOOLONG);
  TDescriptor copy(::mkostemp(pattern.data(), O_CLOEXEC));
  if (copy.Get() < 0) return Fail(errno);
  TTemporaryName temporary(pattern);

  std::string buffer(1 << 16, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t n =
        RetryInterrupted([&] { return ::pread(Source, buffer.data(), buffer.size(), offset); });
    if (n < 0) return Fail(errno);
    if (n == 0) break;
    if (!WriteAll(copy.Get(), buffer.data(), static_cast<std::size_t>(n))) return Fail(errno);
    offset += n;
  }
  // The owner is kept where this process may give it; elsewhere the copy
  // belongs to the process, as any new file would.
  [[maybe_unused]] const int owned = ::fchown(copy.Get(), st.st_uid, st.st_gid);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(copy.Get(), st.st_mode & 07777) != 0 || ::futimens(copy.Get(), times) != 0 ||
      ::fsync(copy.Get()) != 0 || ::close(copy.Release()) != 0)
    return Fail(errno);
  if (!RenameNoReplace(pattern, To)) return Fail(errno);
  temporary.Keep();

  TDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.Get() >= 0) ::fsync(folderFd.Get());
  if (::unlink(From.c_str()) != 0) {
    const int error = errno;
    ::unlink(To.c_str());
    return Fail(error);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Listing

// "*" any run, "?" one character, others equal without case.
bool MatchPattern(std::string_view Name, std::string_view Pattern) {
  std::size_t n = 0;
  std::size_t p = 0;
  std::size_t starP = std::string_view::npos;
  std::size_t starN = 0;
  while (n < Name.size()) {
    if (p < Pattern.size() && Pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < Pattern.size() &&
               (Pattern[p] == '?' || AnsiUpperChar(Pattern[p]) == AnsiUpperChar(Name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < Pattern.size() && Pattern[p] == '*')
    ++p;
  return p == Pattern.size();
}

// A pattern ending in ".*" also matches a name without an extension, so "*.*"
// matches every name.
bool MatchFileMask(std::string_view Name, std::string_view Pattern) {
  if (MatchPattern(Name, Pattern)) return true;
  return Pattern.size() >= 2 && Pattern.substr(Pattern.size() - 2) == ".*" &&
         MatchPattern(Name, Pattern.substr(0, Pattern.size() - 2));
}

// ---------------------------------------------------------------------------
// Locks

bool SetRegionLock(TOSFileHandle Handle, std::int64_t Length, std::int64_t Offset, bool Lock) {
  if (Offset < 0 || Length <= 0 || Length - 1 > std::numeric_limits<std::int64_t>::max() - Offset)
    return Fail(EINVAL);
  struct flock region = {};
  region.l_type = Lock ? F_WRLCK : F_UNLCK;
  region.l_whence = SEEK_SET;
  region.l_start = Offset;
  region.l_len = Length;
  // Locks of the open file itself rather than of the process, so that they
  // conflict between two opens in one process and outlive the closing of
  // another descriptor of the file. F_OFD_SETLK never waits.
  if (::fcntl(Handle, F_OFD_SETLK, &region) == 0) return true;
  const int error = errno;
  if (!Lock || error != EBADF) return Fail(error);
  // A lock that excludes others needs a handle open for writing, which the
  // system refuses with EBADF without taking anything: a read-only handle
  // takes the shared kind. Asked only then, so that a lock costs one call.
  const int status = ::fcntl(Handle, F_GETFL);
  if (status < 0) return Fail(errno);
  if ((status & O_ACCMODE) != O_RDONLY) return Fail(error);
  region.l_type = F_RDLCK;
  if (::fcntl(Handle, F_OFD_SETLK, &region) != 0) return Fail(errno);
  return true;
}

// strerror_r comes in two forms: the GNU one returns the text, the POSIX one
// fills the buffer and returns a status.
[[maybe_unused]] const char* MessageOf(const char* Result, const char* /*Buffer*/) {
  return Result;
}
[[maybe_unused]] const char* MessageOf(int Result, const char* Buffer) {
  return Result == 0 ? Buffer : "Unknown error";
}

}  // namespace

// ---------------------------------------------------------------------------

std::int32_t GetFileReadOnly(std::string_view FileName) {
  std::string path;
  struct stat st;
  if (!StatExisting(FileName, true, path, st)) return -1;
  return (st.st_mode & AnyWriteAccess) == 0 ? 1 : 0;
}

std::int32_t GetPhysicalFileAge(std::string_view FileName) {
  std::string path;
  struct stat st;
  if (!StatExisting(FileName, true, path, st)) return -1;
  if (S_ISDIR(st.st_mode)) return FailCount(EISDIR);
  const std::time_t written = st.st_mtim.tv_sec;
  struct tm local;
  if (::localtime_r(&written, &local) == nullptr) return FailCount(EOVERFLOW);
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return FailCount(EOVERFLOW);
  const auto date =
      static_cast<std::uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  const auto time =
      static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return static_cast<std::int32_t>((date << 16) | time);
}

bool PhysicalFileExists(std::string_view FileName) {
  // Existence does not hang on the time: a file dated before 1980 has no DOS
  // age but exists all the same, and must never look free to be created over.
  std::string path;
  struct stat st;
  if (!StatExisting(FileName, true, path, st)) return false;
  if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
  return true;
}

bool PhysicalDirectoryExists(std::string_view DirectoryName) {
  std::string path;
  struct stat st;
  if (!StatExisting(DirectoryName, true, path, st)) return false;
  if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
  return true;
}

bool SamePhysicalFile(std::string_view Left, std::string_view Right) {
  std::string left;
  std::string right;
  struct stat leftStatus;
  struct stat rightStatus;
  if (!ToSystemName(Left, left) || !ToSystemName(Right, right) ||
      !StatExistingName(true, left, leftStatus) || !StatExistingName(true, right, rightStatus))
    return false;
  return leftStatus.st_dev == rightStatus.st_dev && leftStatus.st_ino == rightStatus.st_ino;
}

std::string ResolvePhysicalFileName(std::string_view FileName) {
  // A name refused by the system leaves no error behind: nothing failed yet.
  const std::int32_t lastError = LastOSError;
  std::string path;
  std::string resolved;
  const bool found = ToSystemName(FileName, path) && rtl::Utf8ToAnsi(ResolveName(path), resolved);
  LastOSError = lastError;
  if (found) return resolved;
  return NormalizePathDelimiters(FileName.substr(0, FileName.find('\0')));
}

TOSFileHandle OpenPhysicalFile(std::string_view FileName, bool ReadOnly, bool Exclusive,
                               bool /*Temporary*/, bool /*Hidden*/) {
  // The name as given first; only when it is missing, its entry in another
  // case.
  std::string path;
  if (!ToSystemName(FileName, path)) return InvalidOSFileHandle;
  const std::int32_t lastError = LastOSError;
  const TOSFileHandle handle = OpenWithShareMode(path, ReadOnly, Exclusive, false);
  if (handle != InvalidOSFileHandle || LastOSError != ENOENT) return handle;
  const std::string resolved = ResolveName(path);
  if (resolved == path) return handle;
  // The first try's failure is no failure of the call.
  LastOSError = lastError;
  return OpenWithShareMode(resolved, ReadOnly, Exclusive, false);
}

TOSFileHandle CreatePhysicalFile(std::string_view FileName, bool Temporary, bool /*Hidden*/) {
  // An existing file under another case is the one emptied; a new file takes
  // the name as given. A temporary file's name is the engine's own, always
  // given alike: it is taken as it stands, without a look at the folder.
  std::string path;
  if (Temporary ? !ToSystemName(FileName, path) : !ExistingSystemName(FileName, path))
    return InvalidOSFileHandle;
  return OpenWithShareMode(path, false, true, true);
}

bool ClaimExactPhysicalFileName(std::string_view FileName) {
  std::string path;
  if (!ToSystemName(FileName, path)) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return Fail(EEXIST);
  // Another failure is the caller's own create's to report.
  LastOSError = errno;
  return true;
}

namespace {

// Whether the folder holds an entry other than Path's own whose name equals
// Path's last part without case.
bool HasOtherCaseEntry(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  const std::string_view base =
      std::string_view(Path).substr(slash == std::string::npos ? 0 : slash + 1);
  std::string wanted;
  if (!rtl::Utf8ToAnsi(base, wanted)) return false;
  TFolderListing listing(FolderOf(Path));
  if (listing.Get() == nullptr) return false;
  std::string ansi;
  while (const dirent* entry = ::readdir(listing.Get())) {
    const std::string_view name = entry->d_name;
    if (name != base && rtl::Utf8ToAnsi(name, ansi) && AnsiSameText(ansi, wanted)) return true;
  }
  return false;
}

// Whether the rename's target To exists under another case of its name: it
// counts as existing unless it is the file Own itself, whose rename only
// changes the case of its name.
bool TakenUnderOtherCase(const std::string& To, const struct stat& Own) {
  const std::string existing = ResolveName(To);
  struct stat target;
  return existing != To && ::lstat(existing.c_str(), &target) == 0 &&
         (target.st_dev != Own.st_dev || target.st_ino != Own.st_ino);
}

}  // namespace

TOSFileHandle CreateNewPhysicalFile(std::string_view FileName) {
  std::string path;
  if (!ToSystemName(FileName, path)) return InvalidOSFileHandle;
  TDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL, 0666));
  if (fd.Get() < 0) return FailHandle(errno);
  // Nobody else can have the new file open yet; the lock tells any other
  // open that the file is held exclusively.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return FailHandle(error);
  }
  // The engine's names do not differ by case alone: a file of the name in
  // another case, which the exclusive create cannot see, takes the name.
  if (HasOtherCaseEntry(path)) {
    ::unlink(path.c_str());
    return FailHandle(EEXIST);
  }
  return fd.Release();
}

bool ClosePhysicalFile(TOSFileHandle Handle) {
  // After EINTR the descriptor is gone all the same.
  if (::close(Handle) != 0 && errno != EINTR) return Fail(errno);
  return true;
}

TOSFileHandle CreateUnnamedPhysicalFile(std::string_view FolderName) {
  std::string path;
  if (!ToSystemName(FolderName.empty() ? std::string_view(".") : FolderName, path))
    return InvalidOSFileHandle;
  const int fd = RetryInterrupted(
      [&] { return ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOCTTY, 0600); });
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR) return FailHandle(errno);
  // A file system without unnamed files: a name of its own, removed at once.
  if (!path.empty() && path.back() != '/') path += '/';
  path += ".morvat-XXXXXX";
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named < 0) return FailHandle(errno);
  ::unlink(path.c_str());
  return named;
}

bool DeletePhysicalFile(std::string_view FileName) {
  std::string path;
  struct stat st;
  if (!StatExisting(FileName, false, path, st)) return false;
  if (S_ISREG(st.st_mode) && (st.st_mode & AnyWriteAccess) == 0) return Fail(EACCES);
  TDescriptor holder;
  if (!HoldUnshared(path, holder)) return false;
  if (::unlink(path.c_str()) != 0) return Fail(errno);
  return true;
}

bool DeleteHeldPhysicalFile(TOSFileHandle Handle, std::string_view FileName) {
  std::string path;
  if (!ToSystemName(FileName, path)) return false;
  struct stat held;
  if (::fstat(Handle, &held) != 0) return Fail(errno);
  // The handle's exclusive share lock keeps every other open out, so no
  // other holder loses the file: only the name must still be the file's.
  if (!StillNamed(path, held) || ::flock(Handle, LOCK_EX | LOCK_NB) != 0) return Fail(EWOULDBLOCK);
  if ((held.st_mode & AnyWriteAccess) == 0) return Fail(EACCES);
  if (::unlink(path.c_str()) != 0) return Fail(errno);
  return true;
}

bool RenamePhysicalFile(std::string_view OldName, std::string_view NewName) {
  std::string from;
  std::string to;
  struct stat source;
  if (!ToSystemName(OldName, from) || !ToSystemName(NewName, to) ||
      !StatExistingName(false, from, source))
    return false;
  if (TakenUnderOtherCase(to, source)) return Fail(EEXIST);

  TDescriptor holder;
  if (!HoldUnshared(from, holder)) return false;
  if (RenameNoReplace(from, to)) return true;
  if (errno != EXDEV) return Fail(errno);
  return MoveAcross(from, to, holder.Get());
}

bool RenameHeldPhysicalFile(TOSFileHandle Handle, std::string_view OldName,
                            std::string_view NewName) {
  std::string from;
  std::string to;
  if (!ExistingSystemName(OldName, from) || !ToSystemName(NewName, to)) return false;
  struct stat held;
  if (::fstat(Handle, &held) != 0) return Fail(errno);
  // The handle's exclusive share lock is what keeps others out while the
  // name changes: a handle without it holds nothing.
  if (!StillNamed(from, held) || ::flock(Handle, LOCK_EX | LOCK_NB) != 0) return Fail(EWOULDBLOCK);
  if (TakenUnderOtherCase(to, held)) return Fail(EEXIST);
  if (!RenameNoReplace(from, to)) return Fail(errno);
  return true;
}

bool ExchangeHeldPhysicalFiles(TOSFileHandle Handle, std::string_view Name,
                               TOSFileHandle OtherHandle, std::string_view OtherName) {
  std::string path;
  std::string otherPath;
  if (!ExistingSystemName(Name, path) || !ExistingSystemName(OtherName, otherPath)) return false;
  struct stat held;
  struct stat otherHeld;
  if (::fstat(Handle, &held) != 0 || ::fstat(OtherHandle, &otherHeld) != 0) return Fail(errno);
  if (held.st_dev == otherHeld.st_dev && held.st_ino == otherHeld.st_ino) return Fail(EINVAL);
  if (!StillNamed(path, held) || !StillNamed(otherPath, otherHeld) ||
      ::flock(Handle, LOCK_EX | LOCK_NB) != 0 || ::flock(OtherHandle, LOCK_EX | LOCK_NB) != 0)
    return Fail(EWOULDBLOCK);
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, otherPath.c_str(), RENAME_EXCHANGE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return Fail(errno);
  // A file system without the exchange: the two names change one after the
  // other through a free name beside the first, and for that moment the
  // first name stands for no file.
  std::string pattern = FolderOf(path) + "/.exchanging-XXXXXX";
  if (pattern.size() >= PATH_MAX) return Fail(ENAMETOOLONG);
  TDescriptor claim(::mkostemp(pattern.data(), O_CLOEXEC));
  if (claim.Get() < 0) return Fail(errno);
  TTemporaryName temporary(pattern);
  // Onto the empty file that claimed the free name.
  if (::rename(path.c_str(), pattern.c_str()) != 0) return Fail(errno);
  temporary.Keep();
  if (!RenameNoReplace(otherPath, path)) {
    const int error = errno;
    ::rename(pattern.c_str(), path.c_str());
    return Fail(error);
  }
  if (!RenameNoReplace(pattern, otherPath)) {
    const int error = errno;
    if (RenameNoReplace(path, otherPath)) ::rename(pattern.c_str(), path.c_str());
    return Fail(error);
  }
  return true;
}

bool LockFileRegion(TOSFileHandle Handle, std::int64_t Length, std::int64_t Offset) {
  return SetRegionLock(Handle, Length, Offset, true);
}

bool UnlockFileRegion(TOSFileHandle Handle, std::int64_t Length, std::int64_t Offset) {
  return SetRegionLock(Handle, Length, Offset, false);
}

std::int64_t SeekPhysicalFile(TOSFileHandle Handle, std::int32_t Origin, std::int64_t Distance) {
  int whence;
  switch (Origin) {
    case 0:
      whence = SEEK_SET;
      break;
    case 1:
      whence = SEEK_CUR;
      break;
    case 2:
      whence = SEEK_END;
      break;
    default:
      return FailCount(EINVAL);
  }
  // The system refuses a negative or oversized result and leaves the position
  // where it was.
  const off_t position = ::lseek(Handle, Distance, whence);
  if (position < 0) return FailCount(errno);
  return position;
}

std::int32_t ReadPhysicalFile(TOSFileHandle Handle, void* Buffer, std::int32_t Count) {
  if (Count < 0 || (Buffer == nullptr && Count > 0)) return FailCount(EINVAL);
  auto* data = static_cast<char*>(Buffer);
  const auto count = static_cast<std::size_t>(Count);
  const ssize_t done = TransferAll(
      count, [&](std::size_t Done) { return ::read(Handle, data + Done, count - Done); });
  if (done < 0) return FailCount(errno);
  return static_cast<std::int32_t>(done);
}

std::int32_t WritePhysicalFile(TOSFileHandle Handle, const void* Buffer, std::int32_t Count) {
  if (Count < 0 || (Buffer == nullptr && Count > 0)) return FailCount(EINVAL);
  const auto* data = static_cast<const char*>(Buffer);
  const auto count = static_cast<std::size_t>(Count);
  const ssize_t done = TransferAll(
      count, [&](std::size_t Done) { return ::write(Handle, data + Done, count - Done); });
  if (done < 0) return FailCount(errno);
  // A write that moves nothing would never end.
  if (static_cast<std::size_t>(done) < count) return FailCount(EIO);
  return Count;
}

bool TruncatePhysicalFile(TOSFileHandle Handle) {
  const off_t position = ::lseek(Handle, 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(Handle, position) != 0) return Fail(errno);
  return true;
}

bool SetPhysicalFileSize(TOSFileHandle Handle, std::int64_t Size) {
  if (Size < 0) return Fail(EINVAL);
  if (RetryInterrupted([&] { return ::ftruncate(Handle, static_cast<off_t>(Size)); }) != 0)
    return Fail(errno);
  return true;
}

bool FlushPhysicalFile(TOSFileHandle Handle) {
  if (::fsync(Handle) != 0) return Fail(errno);
  return true;
}

bool StartPhysicalFileFlush(TOSFileHandle Handle) {
  if (::sync_file_range(Handle, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return Fail(errno);
  return true;
}

bool FlushPhysicalFolder(std::string_view FolderName) {
  std::string path = ".";
  if (!Trim(FolderName).empty() && !ExistingSystemName(FolderName, path)) return false;
  TDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0 || ::fsync(folder.Get()) != 0) return Fail(errno);
  return true;
}

void ListFileNames(rtl::TStringList& List, std::string_view Mask, bool WithExtensions) {
  List.Clear();
  const std::size_t end = Mask.find('\0');
  if (end != std::string_view::npos) Mask = Mask.substr(0, end);
  const std::size_t delimiter = Mask.find_last_of("\\/");
  const std::string_view pattern =
      delimiter == std::string_view::npos ? Mask : Mask.substr(delimiter + 1);
  std::string folder = ".";
  if (delimiter == 0) {
    folder = "/";
  } else if (delimiter != std::string_view::npos &&
             !ExistingSystemName(Mask.substr(0, delimiter), folder)) {
    return;
  }

  TFolderListing listing(folder);
  if (listing.Get() == nullptr) {
    Fail(errno);
    return;
  }
  const int folderFd = ::dirfd(listing.Get());
  std::string name;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.Get())) {
    // Names beginning with "." are hidden, which also passes over "." and "..".
    if (entry->d_name[0] == '.') continue;
    if (!rtl::Utf8ToAnsi(entry->d_name, name) || !MatchFileMask(name, pattern)) continue;
    struct stat st;
    if (::fstatat(folderFd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    List.Add(WithExtensions ? name : StripFileExt(name));
  }
}

std::int32_t GetLastOSError() {
  return LastOSError;
}

void SetLastOSError(std::int32_t Error) {
  LastOSError = Error;
}

TMORVATErrorCode OSErrorToEngineError() {
  switch (LastOSError) {
    case ENOENT:
    case ENOTDIR:
      return ErrFileNotFound;
    case EMFILE:
    case ENFILE:
      return ErrTooManyFilesOpen;
    case EACCES:
    case EPERM:
    case EEXIST:
    case EWOULDBLOCK:
    case EBUSY:
      return ErrAccessDenied;
    case EBADF:
      return ErrInvalidFileHandle;
    case ENOMEM:
      return ErrOutOfMemory;
    case EXDEV:
      return ErrFileMoved;
    default:
      return ErrUnknownOSError;
  }
}

std::u16string GetOSErrorMessage(std::int32_t ErrorNumber) {
  char buffer[MaxMessageLength] = {};
  const std::string_view text = MessageOf(::strerror_r(ErrorNumber, buffer, sizeof buffer), buffer);
  std::u16string message;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    if (!rtl::NextUtf8(text, pos, c)) c = 0xFFFD;
    const std::size_t units = c < 0x10000 ? 1 : 2;
    if (message.size() + units > MaxMessageLength) break;
    rtl::AppendUtf16(message, c);
  }
  return message;
}

}  // namespace morvat
