#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error_codes.h"

namespace rtl {
class TStringList;
}  // namespace rtl

namespace morvat {

// The operating-system file layer: thin routines through which the engine
// reaches the disk. None of them raises; a failure comes back as false, -1 or
// InvalidOSFileHandle and leaves the thread's last operating-system error set.
//
// File names are 8-bit engine text (Windows-1252). "\" and "/" both delimit
// folders; the name goes to the system as UTF-8 and is refused when that form
// is PATH_MAX bytes or longer. When a name does not exist as given, an entry of
// its folder whose name equals it without regard to case is used instead.
//
// Windows sharing rules are kept between all opens, of this process or others:
// an exclusive open, a create and a delete or rename each need the file to be
// open nowhere else; shared opens coexist. A conflict is error EWOULDBLOCK
// (engine code 11013). An open that races with a delete or rename holds the
// file that the name stands for afterwards, never one that has lost its name,
// and a delete or rename acts on the file that it found unshared. A file
// "carries the read-only attribute" when its mode grants nobody write access;
// files whose names begin with "." are hidden.

// An open file: a file descriptor.
using TOSFileHandle = int;
inline constexpr TOSFileHandle InvalidOSFileHandle = -1;

// 1 when the file carries the read-only attribute, 0 when not, -1 when its
// attributes cannot be read (a missing file leaves ENOENT).
std::int32_t GetFileReadOnly(std::string_view FileName);

// The local last-write time of a file as a packed DOS date (high 16 bits) and
// time (low 16 bits); -1 for a missing file, a folder, or a time outside the
// DOS range (1980-2107). Years from 2044 on give negative values: compare the
// result with -1, not with 0.
std::int32_t GetPhysicalFileAge(std::string_view FileName);

// True when the name is an existing file (not a folder), whatever its time.
bool PhysicalFileExists(std::string_view FileName);
// True when the name is an existing folder.
bool PhysicalDirectoryExists(std::string_view DirectoryName);

// True when both names reach one existing file or folder, by whatever path,
// link or case of the last part.
bool SamePhysicalFile(std::string_view Left, std::string_view Right);

// The name under which the routines here find a file: "\" made "/", cut at a
// zero byte, and the last part replaced by the entry of its folder that equals
// it without case when the name as given does not exist (folders are taken as
// given). The name with "/" delimiters when nothing else matches. Two names
// resolve alike exactly when the routines here take them for one file.
std::string ResolvePhysicalFileName(std::string_view FileName);

// Opens an existing file for reading, or for reading and writing, exclusively
// or shared with other opens. Temporary and hidden have no effect.
TOSFileHandle OpenPhysicalFile(std::string_view FileName, bool ReadOnly, bool Exclusive,
                               bool Temporary, bool Hidden);

// Creates a file, or empties an existing one, open exclusively for reading and
// writing. A file open elsewhere is left as it is and the create fails. A
// temporary file is one the engine names itself, always alike: its name is
// taken exactly as given, and no entry in another case is looked for.
TOSFileHandle CreatePhysicalFile(std::string_view FileName, bool Temporary, bool Hidden);

// Claims a free name for a temporary file of the engine's own naming by
// creating an empty file exactly under it (a name in another case is another
// name here). False (EEXIST) when the name is taken; true also when the
// folder refuses, so that the caller's own create reports the folder's error.
bool ClaimExactPhysicalFileName(std::string_view FileName);

// Creates a file that must not exist yet, open exclusively for reading and
// writing; fails with EEXIST when a file of the name exists, also one whose
// name differs in case only (then nothing is made).
TOSFileHandle CreateNewPhysicalFile(std::string_view FileName);

bool ClosePhysicalFile(TOSFileHandle Handle);

// Creates a file without a name in the folder FolderName, open for reading and
// writing by this process alone: no listing of the folder shows it, no other
// name can clash with it, and the system frees it at its close, also when the
// process ends without closing it.
TOSFileHandle CreateUnnamedPhysicalFile(std::string_view FolderName);

// Fails while the file is open anywhere, or when it carries the read-only
// attribute.
bool DeletePhysicalFile(std::string_view FileName);

// Deletes the file that Handle, an exclusive open of this process, holds,
// while it holds it: no other open can exist meanwhile (Handle must be
// exclusive: a shared lock would not survive the check). Fails (EWOULDBLOCK)
// when FileName no longer names that file, and when the file carries the
// read-only attribute. The handle stays open on the nameless file.
bool DeleteHeldPhysicalFile(TOSFileHandle Handle, std::string_view FileName);

// Renames or moves a file. Fails while the file is open anywhere, and never
// replaces an existing file. A move to another file system copies the file,
// flushes the copy to disk, then removes the original.
bool RenamePhysicalFile(std::string_view OldName, std::string_view NewName);

// Renames a file that Handle, an exclusive open of this process, holds:
// every other open still refuses, so that the file keeps its contents and
// its holder from one name to the other. Fails (EWOULDBLOCK) when OldName is
// not the file Handle holds, never replaces an existing file, and never moves
// the file to another file system (EXDEV).
bool RenameHeldPhysicalFile(TOSFileHandle Handle, std::string_view OldName,
                            std::string_view NewName);

// Exchanges the names of two files that Handle and OtherHandle, exclusive
// opens of this process, hold: Name then stands for the other's file and
// OtherName for Handle's, in one step, so that neither name is ever free and
// every other open of either is refused throughout. Fails (EWOULDBLOCK) when
// a name is not the file its handle holds, and (EXDEV) across file systems.
// A file system without the exchange gets two renames through a free name.
bool ExchangeHeldPhysicalFiles(TOSFileHandle Handle, std::string_view Name,
                               TOSFileHandle OtherHandle, std::string_view OtherName);

// Byte-range locks of an open file. A lock fails at once, without waiting,
// when another open of the file (in this process or another) holds a lock on
// any byte of the range. Locks of one open merge with each other and an
// unlock succeeds whether or not the range was locked: callers keep their own
// list of the ranges they hold. Offsets and lengths must be positive and the
// last byte at most 2^63 - 1. A handle open for reading only takes shared
// locks, which exclude writers' locks but not each other.
bool LockFileRegion(TOSFileHandle Handle, std::int64_t Length, std::int64_t Offset);
bool UnlockFileRegion(TOSFileHandle Handle, std::int64_t Length, std::int64_t Offset);

// Moves the handle's position: Origin 0 from the beginning, 1 from the current
// position, 2 from the end. Returns the new position, or -1 (position left
// unchanged) when it would be negative or beyond what the file system allows.
std::int64_t SeekPhysicalFile(TOSFileHandle Handle, std::int32_t Origin, std::int64_t Distance);

// Transfers at the handle's position and advance it. Read returns fewer bytes
// than asked only at the end of the file (0 there); both return -1 on failure.
std::int32_t ReadPhysicalFile(TOSFileHandle Handle, void* Buffer, std::int32_t Count);
std::int32_t WritePhysicalFile(TOSFileHandle Handle, const void* Buffer, std::int32_t Count);

// Cuts the file at the handle's position.
bool TruncatePhysicalFile(TOSFileHandle Handle);
// Cuts the file at Size bytes, or grows it with zeros to that size.
bool SetPhysicalFileSize(TOSFileHandle Handle, std::int64_t Size);
// Writes the file's data and attributes through to the disk.
bool FlushPhysicalFile(TOSFileHandle Handle);
// Starts writing the file's changed data to the disk and returns without
// waiting, so that a later FlushPhysicalFile has less left to wait for. Only
// a hint: it guarantees nothing.
bool StartPhysicalFileFlush(TOSFileHandle Handle);
// Writes the folder's entries through to the disk, so that files created,
// renamed or deleted in it keep their names after a crash. An empty name is
// the current folder.
bool FlushPhysicalFolder(std::string_view FolderName);

// Clears the list, then adds the name (without folder) of every plain file
// that matches the mask, in the order the system returns them. The mask is an
// optional folder and a pattern of "*" (any run) and "?" (one character),
// matched without case; a pattern ending in ".*" also matches names without an
// extension. Folders, hidden files and names that have no Windows-1252 form are
// skipped. Without extensions each name loses its extension.
void ListFileNames(rtl::TStringList& List, std::string_view Mask, bool WithExtensions);

// The thread's last operating-system error: an errno value that each routine
// above leaves when it fails (successful calls leave it alone). It is kept per
// thread and apart from errno, so that calls made after the failure cannot
// change it before it is mapped.
std::int32_t GetLastOSError();
void SetLastOSError(std::int32_t Error);

// Maps the thread's last operating-system error onto an engine error code:
// not found 11010, too many open files 11012, access denied or in use 11013,
// bad handle 11014, out of memory 11016, moved across devices 11025, and 11047
// for anything else. Call it on the thread that made the failing call.
TMORVATErrorCode OSErrorToEngineError();

// The operating system's message text for an error number, at most 256
// characters.
std::u16string GetOSErrorMessage(std::int32_t ErrorNumber);

}  // namespace morvat
