#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/md5.h"
#include "engine/base/sync.h"
#include "engine/server/server_host.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/date_time.h"

namespace morvat {

// Versions of the configuration file: Currency values, the version x 10000.
// Files are always written as the engine's version; older ones are read by
// the rules of their version, newer ones as the engine's.
inline constexpr std::int64_t ServerEngineVersion = 45100;
// Files before this one have another layout, which is not read.
inline constexpr std::int64_t ConfigFirstVersion = 40000;
// The body has a list of procedures from this version on.
inline constexpr std::int64_t ConfigProceduresVersion = 40500;
// Users carry their MaxConnections from this version on.
inline constexpr std::int64_t ConfigUserConnectionsVersion = 40900;
// Databases carry their Description from this version on.
inline constexpr std::int64_t ConfigDatabaseDescriptionVersion = 42200;
// Procedures carry their Description from this version on.
inline constexpr std::int64_t ConfigProcedureDescriptionVersion = 42300;

// The most bytes a configuration body inflates to; a file that gives more is
// damaged.
inline constexpr std::size_t ConfigMaxBodySize = 64u << 20;

// The password whose MD5 digest keys the file when no other is given.
inline constexpr std::string_view DefaultConfigPassword = "quintamblor";
// The server-wide MaxConnections of a configuration without a file.
inline constexpr std::uint16_t DefaultServerMaxConnections = 1024;
// A user's MaxConnections when none is given or stored.
inline constexpr std::uint16_t DefaultUserMaxConnections = 100;

// Database rights, bit n being the right of ordinal n: read, insert, update,
// delete, create, alter, drop, rename, maintain, backup, restore.
inline constexpr std::uint32_t ConfigRightRead = 1u << 0;
inline constexpr std::uint32_t AllDatabaseRights = (1u << 11) - 1;
// The one procedure right: execute.
inline constexpr std::uint32_t ConfigRightExecute = 1u << 0;

// How a scheduled event repeats. Values above rtMinute read from a file are
// kept and never due.
enum TEventRunType : std::uint8_t { rtOnce, rtHourly, rtDaily, rtWeekly, rtMonthly, rtMinute };

// Orders names without regard to case: by the bytes of their Windows-1252
// upper-case forms, as the class library's sorted string lists do.
struct TMORVATConfigNameLess {
  using is_transparent = void;
  bool operator()(std::string_view Left, std::string_view Right) const;
};
// A sorted list of names, each with its item; a name added again is ignored.
template <class T>
using TMORVATConfigList = std::map<std::string, T, TMORVATConfigNameLess>;

struct TMORVATConfigUser {
  std::string FullName;
  std::string Password;
  std::string Description;
  bool Administrator = false;
  std::uint16_t MaxConnections = DefaultUserMaxConnections;
  // The user's logged-in connections now; not stored.
  std::uint16_t CurConnections = 0;
};

// A user-name pattern's rights on a database.
struct TMORVATConfigDatabaseUser {
  std::uint32_t Rights = ConfigRightRead;
};

struct TMORVATConfigDatabase {
  std::string Path;  // a full path with "/" delimiters
  std::string Description;
  TMORVATConfigList<TMORVATConfigDatabaseUser> AuthorizedUsers;
};

// A user-name pattern's rights on a procedure.
struct TMORVATConfigProcedureUser {
  std::uint32_t Rights = ConfigRightExecute;
};

struct TMORVATConfigProcedure {
  std::string Description;
  TMORVATConfigList<TMORVATConfigProcedureUser> AuthorizedUsers;
};

// A scheduled event: its schedule (see ScheduledEventDue) and its runs.
struct TMORVATConfigEvent {
  std::string Description;
  TEventRunType RunType = rtOnce;
  rtl::TDateTime StartDate = 0;
  rtl::TDateTime EndDate = 0;
  rtl::TDateTime StartTime = 0;
  rtl::TDateTime EndTime = 0;
  std::uint16_t Interval = 0;
  std::array<bool, 7> Days{};  // Sunday to Saturday
  std::uint8_t DayOfMonth = 0;
  std::uint8_t DayOfWeek = 0;
  std::array<bool, 12> Months{};  // January to December
  rtl::TDateTime LastRun = 0;     // 0: never
  // Not stored: the event runs now, since StartRun.
  bool InProgress = false;
  rtl::TDateTime StartRun = 0;
};

// The server-wide settings (GetServer, ModifyServer).
struct TMORVATConfigServer {
  bool DenyLogins = false;
  std::uint16_t MaxConnections = DefaultServerMaxConnections;
  // Seconds a connection may stay silent; at least 1.
  std::uint16_t Timeout = 300;
  // Seconds between dead-session sweeps; at least 1.
  std::uint16_t DeadSessionInterval = 30;
  // Seconds after which a dead session goes; 0: never by age.
  std::uint16_t DeadSessionExpires = 43200;
  std::uint16_t MaxDeadSessions = 64;
  std::string TemporaryDirectory;
  // Address patterns ("*" any run of characters, without case).
  std::vector<std::string> AuthorizedAddresses;
  std::vector<std::string> BlockedAddresses;
};

// Everything the configuration file holds.
struct TMORVATConfigContents {
  TMORVATConfigServer Server;
  TMORVATConfigList<TMORVATConfigUser> Users;
  TMORVATConfigList<TMORVATConfigDatabase> Databases;
  TMORVATConfigList<TMORVATConfigProcedure> Procedures;
  TMORVATConfigList<TMORVATConfigEvent> Events;
};

// The path as a full path with "/" delimiters: a relative one taken from the
// current directory, "." and ".." parts resolved by name, no delimiter at the
// end (but for the root). Empty stays empty.
std::string ExpandServerPath(std::string_view Path);

// The database server's settings, users, databases, procedures and events,
// kept in one encrypted, compressed file (".scf") beside its backup (".scb").
//
// The file: an 8-byte version (Int64 LE, version x 10000), then the body
// deflated by zlib at level 9 and encrypted in whole 8-byte blocks by the
// engine's cipher (Blowfish in CBC mode from a zero vector unless the host
// replaces it) keyed with the MD5 digest of the password; a last part of
// fewer than 8 bytes stays plain. A write never leaves a broken file under
// the name: the new bytes go to "<name>.tmp", are flushed, and exchange
// names with the old file in one step; the old file then becomes the
// backup. A file that cannot be read is kept as "<name>.bad" and the backup
// is read in its place, else the defaults are taken.
//
// Every change that succeeds (but ModifyEventInProgress) marks the
// configuration changed and writes the file at once; a write that fails is
// logged and leaves the change in memory, marked changed, for the next write.
// The checks answer false rather than raise.
//
// Locks: FSection guards the contents and the change marks; FFileLock
// guards the file, the password and its cipher, and serialises writes. A
// write takes FFileLock, then FSection only to copy the body out, and works
// on the file without FSection, so that the checks of connection threads
// never wait for the disk. Order: FFileLock before FSection; nothing is
// logged while either is held.
class TMORVATServerConfiguration : public TMORVATBaseObject {
 public:
  // The defaults of a configuration without a file (no address, no user
  // until SetDefault) and the default password. ServerHost logs and may be
  // null.
  explicit TMORVATServerConfiguration(TMORVATServerHost* ServerHost);
  ~TMORVATServerConfiguration() override;

  std::string ConfigFileName() const;
  void SetConfigFileName(std::string_view Value);
  // The name with ".scf" replaced by ".scb" (".scb" appended when it has
  // another extension).
  std::string BackupFileName() const;
  // A value that differs without regard to case replaces the password and
  // prepares its cipher.
  void SetPassword(std::string_view Value);

  // Reads the file: its contents, else (logged) the backup's, else the
  // defaults; no file at all gives the defaults. Marks the configuration
  // unchanged, unless the backup was taken, which is written at once.
  void ReadFromFile();
  // Writes the file when changed. False when the write failed (logged).
  bool WriteToFile();
  // The defaults: "*" authorised, the settings' defaults, the system's
  // temporary folder and the user "Admin".
  void SetDefault();
  // Creates the temporary directory with its parents when it does not
  // exist; when that fails the system's temporary folder takes its place.
  void CheckTemporaryDirectory();
  bool IsDirty() const;
  // Counts every change of the contents (each change that succeeds and each
  // read of the file), so that a reader of rights or users can tell cheaply
  // whether what it read before still holds. Read without any lock.
  std::uint64_t ChangeCount() const { return FChanges.load(std::memory_order_acquire); }

  // ---- Settings
  TMORVATConfigServer GetServer() const;
  // Timeout and DeadSessionInterval below 1 become 1.
  void ModifyServer(const TMORVATConfigServer& Value);
  bool DenyLogins() const;
  std::uint16_t MaxConnections() const;
  std::uint16_t Timeout() const;
  std::uint16_t DeadSessionInterval() const;
  std::uint16_t DeadSessionExpires() const;
  std::uint16_t MaxDeadSessions() const;
  std::string TemporaryDirectory() const;

  // ---- Checks
  // True when an authorised pattern matches the address and no blocked one.
  bool CheckIPAddress(std::string_view Address) const;
  // The user by name without regard to case, the password exactly.
  bool LoginUser(std::string_view UserName, std::string_view Password) const;
  // The user by name without regard to case.
  bool UserExists(std::string_view UserName) const;
  // Counts a connection of a known user that stays within its
  // MaxConnections; false (nothing counted) otherwise.
  bool CheckUserMaxConnections(std::string_view UserName);
  // Takes one connection off the user's count, never below 0.
  void DisconnectUser(std::string_view UserName);
  std::uint16_t UserConnections(std::string_view UserName) const;
  bool CheckForAdministrator(std::string_view UserName) const;
  static std::uint32_t GetAdminRights() { return AllDatabaseRights; }
  // A known database that the user administers or may read; Path its full
  // path.
  bool CheckForDatabase(std::string_view UserName, std::string_view DatabaseName,
                        std::string& Path) const;
  // All rights for an administrator; else those of the first pattern, in
  // sorted order, that matches the user; none for an unknown database.
  std::uint32_t GetDatabaseRights(std::string_view UserName, std::string_view DatabaseName) const;
  // A known procedure that the user administers or may execute.
  bool CheckForProcedure(std::string_view UserName, std::string_view ProcedureName) const;

  // ---- Lists, in sorted order. With Check, a user who is not an
  // administrator sees only the databases he may read and the procedures he
  // may execute.
  std::vector<std::string> GetUserList() const;
  std::vector<std::string> GetDatabaseList(std::string_view UserName, bool Check) const;
  std::vector<std::string> GetAllDatabaseList() const;
  bool GetDatabaseUserList(std::string_view DatabaseName, std::vector<std::string>& List) const;
  std::vector<std::string> GetProcedureList(std::string_view UserName, bool Check) const;
  std::vector<std::string> GetAllProcedureList() const;
  bool GetProcedureUserList(std::string_view ProcedureName, std::vector<std::string>& List) const;
  std::vector<std::string> GetEventList() const;

  // ---- Changes: false for an unknown name (for an add, one already there).
  bool AddUser(std::string_view UserName, std::string_view Password, std::uint16_t MaxConnections,
               bool Administrator, std::string_view Description);
  // Keeps the user's full name and count of connections.
  bool ModifyUser(std::string_view UserName, std::string_view Password,
                  std::uint16_t MaxConnections, bool Administrator, std::string_view Description);
  bool ModifyUserPassword(std::string_view UserName, std::string_view Password);
  bool DeleteUser(std::string_view UserName);
  bool GetUser(std::string_view UserName, std::string& Password, std::uint16_t& MaxConnections,
               bool& Administrator, std::string& Description) const;

  // A path given is expanded and its directory made with its parents; when
  // that fails DirectoryError is set and the answer is false.
  bool AddDatabase(std::string_view DatabaseName, std::string_view Description,
                   bool& DirectoryError, std::string_view Path);
  bool ModifyDatabase(std::string_view DatabaseName, std::string_view Description,
                      bool& DirectoryError, std::string_view Path);
  bool DeleteDatabase(std::string_view DatabaseName);
  bool GetDatabase(std::string_view DatabaseName, std::string& Description,
                   std::string& Path) const;
  bool AddDatabaseUser(std::string_view DatabaseName, std::string_view UserName,
                       std::uint32_t Rights);
  bool ModifyDatabaseUser(std::string_view DatabaseName, std::string_view UserName,
                          std::uint32_t Rights);
  bool DeleteDatabaseUser(std::string_view DatabaseName, std::string_view UserName);
  bool GetDatabaseUser(std::string_view DatabaseName, std::string_view UserName,
                       std::uint32_t& Rights) const;

  bool AddProcedure(std::string_view ProcedureName, std::string_view Description);
  bool ModifyProcedure(std::string_view ProcedureName, std::string_view Description);
  bool DeleteProcedure(std::string_view ProcedureName);
  bool GetProcedure(std::string_view ProcedureName, std::string& Description) const;
  bool AddProcedureUser(std::string_view ProcedureName, std::string_view UserName,
                        std::uint32_t Rights);
  bool ModifyProcedureUser(std::string_view ProcedureName, std::string_view UserName,
                           std::uint32_t Rights);
  bool DeleteProcedureUser(std::string_view ProcedureName, std::string_view UserName);
  bool GetProcedureUser(std::string_view ProcedureName, std::string_view UserName,
                        std::uint32_t& Rights) const;

  // The event's description and schedule come from Event; its runs
  // (LastRun, InProgress, StartRun) start empty on an add and stay on a
  // modify.
  bool AddEvent(std::string_view EventName, const TMORVATConfigEvent& Event);
  bool ModifyEvent(std::string_view EventName, const TMORVATConfigEvent& Event);
  bool DeleteEvent(std::string_view EventName);
  bool GetEvent(std::string_view EventName, TMORVATConfigEvent& Event) const;
  // Sets InProgress and, when set, StartRun to the engine clock's now. Not
  // a change of the file.
  bool ModifyEventInProgress(std::string_view EventName, bool InProgress);
  // LastRun becomes StartRun; the file is written.
  bool ModifyEventLastRun(std::string_view EventName);

 private:
  // Applies a change under the section; when it answers true the
  // configuration is marked changed and the file written.
  bool Change(const std::function<bool(TMORVATConfigContents&)>& Apply);
  // Reads one file into Contents; raises what went wrong.
  void LoadFile(const std::string& FileName, TMORVATConfigContents& Contents);
  // Writes the file whole under its name (see the class).
  void SaveFile(const std::vector<std::uint8_t>& FileBytes);
  // Under FFileLock: the contents of the file, of its backup or the
  // defaults, with the lines to log. True when the backup was taken.
  bool ReadFiles(std::vector<std::string>& Errors);
  void Log(TLogCategory Category, const std::string& Text) const;
  static void SetDefaultContents(TMORVATConfigContents& Contents);

  TMORVATServerHost* const FServerHost;

  mutable std::mutex FFileLock;  // guards the four fields below; taken before FSection
  std::string FConfigFileName;
  std::string FPassword;
  TMORVATMemoryPtr FCipher;
  std::int32_t FCipherBytes = 0;

  mutable TMORVATCriticalSection FSection;  // guards the three fields below
  TMORVATConfigContents FContents;
  bool FIsDirty = false;
  // Counts the changes, so that a write marks unchanged only the state it
  // wrote (see also ChangeCount). Written under FSection.
  std::atomic<std::uint64_t> FChanges{0};
};

}  // namespace morvat
