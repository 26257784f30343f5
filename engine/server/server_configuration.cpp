/*
 * Keeps the server's configuration in memory, answers login and rights questions from it, and
 * stores it as a versioned, compressed and encrypted file with a backup. FSection guards
 * FContents, FIsDirty and FChanges; FFileLock guards the file name, the cipher and the file work.
 * Code that needs both locks takes FFileLock first. Edits go through Change, which alters the
 * contents under FSection, marks them dirty and then calls WriteToFile. ReadFromFile replaces the
 * contents with those of the main file, else of the backup, else with defaults. The query methods
 * look entries up under FSection and hand out copies.
 */
#include "engine/server/server_configuration.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/base/ansi_case.h"
#include "engine/base/bounded_reader.h"
#include "engine/base/byte_order.h"
#include "engine/base/like_match.h"
#include "engine/base/name_helpers.h"
#include "engine/base/os_file.h"
#include "engine/base/value_routines.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/shared_file.h"
#include "platform/rtl/code_page.h"

namespace morvat {

namespace {

// A file longer than this cannot inflate to a body within ConfigMaxBodySize.
constexpr std::int64_t ConfigMaxFileSize = static_cast<std::int64_t>(ConfigMaxBodySize) + (1 << 20);

// The smallest stored size of one item of each list (strings empty), by
// which a count is checked against the bytes left.
constexpr std::size_t MinAddressSize = 4;
// Four string lengths (name, full name, password, description) and the administrator byte make 17.
// The connection limit is left out because older files do not hold it, and a minimum above their
// real item size could refuse a valid count.
constexpr std::size_t MinUserSize = 4 * 4 + 1;
// Counts the name, the path and the number of authorized users. The description is left out since
// it is read only from some versions on.
constexpr std::size_t MinDatabaseSize = 4 + 4 + 4;
constexpr std::size_t MinAuthorizedUserSize = 4 + 4;
// Counts the name and the number of authorized users; as with databases, the description depends
// on the version.
constexpr std::size_t MinProcedureSize = 4 + 4;
// Comes to 74 bytes: two string lengths, the run type, four doubles, the four interval bytes, 7
// day flags, the two day numbers, 12 month flags and the last run. It must change together with
// the event part of BuildConfigBody and ParseConfigBody.
constexpr std::size_t MinEventSize = 4 + 4 + 1 + 4 * 8 + 4 + 7 + 1 + 1 + 12 + 8;

// The body of the file as it is built for writing.
class TConfigBodyWriter {
 public:
  // The type argument fixes the width on disk, so callers name it explicitly. Relying on the type
  // of the member instead would let a change of that type silently change the file format.
  template <class T>
  void Put(T Value) {
    std::uint8_t bytes[sizeof(T)];
    StoreLE<T>(bytes, Value);
    FBytes.insert(FBytes.end(), bytes, bytes + sizeof(T));
  }
  void PutBool(bool Value) { Put<std::uint8_t>(Value ? 1 : 0); }
  // A string is stored as a 32-bit length and then its bytes, with no terminator, so it may hold
  // zero bytes. GetString reads the same form.
  void PutString(std::string_view Text) {
    Put<std::int32_t>(static_cast<std::int32_t>(Text.size()));
    FBytes.insert(FBytes.end(), Text.begin(), Text.end());
  }
  void PutCount(std::size_t Count) { Put<std::int32_t>(static_cast<std::int32_t>(Count)); }

  std::vector<std::uint8_t>& Bytes() { return FBytes; }

 private:
  std::vector<std::uint8_t> FBytes;
};

// The body of the file as it is read: every value within the bytes, every
// count and length neither negative nor more than the bytes left can hold.
class TConfigBodyReader {
 public:
  // The handler throws when a read or a Require fails, which ends ParseConfigBody at once. The
  // exception travels through LoadFile to ReadFiles, which then turns to the next file.
  explicit TConfigBodyReader(const std::vector<std::uint8_t>& Body)
      : FReader(Body.data(), Body.size(), TMORVATDamageHandler([] {
                  throw rtl::Exception(
                      "the configuration ends early or holds a count or length out of range");
                })) {}

  template <class T>
  T Get() {
    return FReader.Read<T>();
  }
  bool GetBool() { return Get<std::uint8_t>() != 0; }
  std::string GetString() {
    const std::int32_t length = Get<std::int32_t>();
    // The sign is tested before the cast, since a length of -1 would otherwise become a huge
    // unsigned value.
    FReader.Require(length >= 0 && static_cast<std::size_t>(length) <= FReader.Remaining());
    const auto* bytes = FReader.Take(static_cast<std::size_t>(length));
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  // A count of items each at least MinItemSize bytes long.
  std::int32_t GetCount(std::size_t MinItemSize) {
    // The count is compared with a quotient so that no product can overflow. With 100 bytes left
    // and users of at least 17 bytes, 100 / 17 gives 5, so a count of 6 is refused before any item
    // is read.
    const std::int32_t count = Get<std::int32_t>();
    FReader.Require(count >= 0 &&
                    static_cast<std::size_t>(count) <= FReader.Remaining() / MinItemSize);
    return count;
  }
  // Reads one byte per element, and any value but zero counts as true. The array's size thus
  // decides how many bytes are consumed.
  template <std::size_t N>
  void GetFlags(std::array<bool, N>& Flags) {
    for (bool& flag : Flags)
      flag = GetBool();
  }

 private:
  TMORVATBoundedReader FReader;
};

// Serves databases and procedures alike: a count, then for each entry its pattern and its 32-bit
// rights. GetAuthorizedUsers reads the same layout.
template <class TUser>
void PutAuthorizedUsers(TConfigBodyWriter& Writer, const TMORVATConfigList<TUser>& Users) {
  Writer.PutCount(Users.size());
  for (const auto& [pattern, user] : Users) {
    Writer.PutString(pattern);
    Writer.Put<std::uint32_t>(user.Rights);
  }
}

template <class TUser>
void GetAuthorizedUsers(TConfigBodyReader& Reader, TMORVATConfigList<TUser>& Users) {
  for (std::int32_t count = Reader.GetCount(MinAuthorizedUserSize); count > 0; --count) {
    std::string pattern = Reader.GetString();
    TUser user;
    user.Rights = Reader.Get<std::uint32_t>();
    // try_emplace keeps the first entry when a file holds the same pattern twice; the later one is
    // read, so that the position stays right, and then dropped.
    Users.try_emplace(std::move(pattern), user);
  }
}

// The body of the engine's version: all thirteen fields.
std::vector<std::uint8_t> BuildConfigBody(const TMORVATConfigContents& Contents) {
  // The order and widths of these writes are the file format, as there are no tags or field names.
  // A field added here needs the same place in ParseConfigBody, under a test of the version that
  // introduced it. State that belongs to the running server, such as a user's CurConnections or an
  // event's InProgress and StartRun, is not written.
  TConfigBodyWriter writer;
  const TMORVATConfigServer& server = Contents.Server;
  // Patterns are written in their present order, and ParseConfigBody appends them in that same
  // order.
  writer.PutCount(server.AuthorizedAddresses.size());
  for (const std::string& address : server.AuthorizedAddresses)
    writer.PutString(address);
  writer.PutCount(server.BlockedAddresses.size());
  for (const std::string& address : server.BlockedAddresses)
    writer.PutString(address);
  writer.PutBool(server.DenyLogins);
  writer.Put<std::uint16_t>(server.MaxConnections);
  writer.Put<std::uint16_t>(server.Timeout);
  writer.Put<std::uint16_t>(server.DeadSessionInterval);
  writer.Put<std::uint16_t>(server.DeadSessionExpires);
  writer.Put<std::uint16_t>(server.MaxDeadSessions);
  writer.PutString(server.TemporaryDirectory);

  writer.PutCount(Contents.Users.size());
  for (const auto& [name, user] : Contents.Users) {
    writer.PutString(name);
    writer.PutString(user.FullName);
    writer.PutString(user.Password);
    writer.PutString(user.Description);
    writer.PutBool(user.Administrator);
    writer.Put<std::uint16_t>(user.MaxConnections);
  }
  writer.PutCount(Contents.Databases.size());
  for (const auto& [name, database] : Contents.Databases) {
    writer.PutString(name);
    writer.PutString(database.Description);
    writer.PutString(database.Path);
    PutAuthorizedUsers(writer, database.AuthorizedUsers);
  }
  writer.PutCount(Contents.Procedures.size());
  for (const auto& [name, procedure] : Contents.Procedures) {
    writer.PutString(name);
    writer.PutString(procedure.Description);
    PutAuthorizedUsers(writer, procedure.AuthorizedUsers);
  }
  writer.PutCount(Contents.Events.size());
  for (const auto& [name, event] : Contents.Events) {
    writer.PutString(name);
    writer.PutString(event.Description);
    writer.Put<std::uint8_t>(event.RunType);
    writer.Put<double>(event.StartDate);
    writer.Put<double>(event.EndDate);
    writer.Put<double>(event.StartTime);
    // The reader takes the interval and the two flags as one 32-bit value, so leaving out the
    // repeated flags would shift everything after them by two bytes.
    writer.Put<double>(event.EndTime);
    // Four bytes: the interval, then the first two days' flags again.
    writer.Put<std::uint16_t>(event.Interval);
    writer.PutBool(event.Days[0]);
    writer.PutBool(event.Days[1]);
    for (const bool day : event.Days)
      writer.PutBool(day);
    writer.Put<std::uint8_t>(event.DayOfMonth);
    writer.Put<std::uint8_t>(event.DayOfWeek);
    for (const bool month : event.Months)
      writer.PutBool(month);
    writer.Put<double>(event.LastRun);
  }
  // Bytes returns a reference to the writer's member, so without the move the whole body would be
  // copied on return.
  return std::move(writer.Bytes());
}

// Reads a body written by Version (at most the engine's).
void ParseConfigBody(const std::vector<std::uint8_t>& Body, std::int64_t Version,
                     TMORVATConfigContents& Contents) {
  // Contents is expected to be freshly made, because items are added to its lists and not
  // replaced. An exception leaves it half filled, and the caller must then discard it.
  TConfigBodyReader reader(Body);
  TMORVATConfigServer& server = Contents.Server;
  for (std::int32_t count = reader.GetCount(MinAddressSize); count > 0; --count)
    server.AuthorizedAddresses.push_back(reader.GetString());
  for (std::int32_t count = reader.GetCount(MinAddressSize); count > 0; --count)
    server.BlockedAddresses.push_back(reader.GetString());
  server.DenyLogins = reader.GetBool();
  server.MaxConnections = reader.Get<std::uint16_t>();
  // A time-out of 0 would close every connection at once, an interval of 0
  // leave the dead-session timer stopped.
  server.Timeout = std::max<std::uint16_t>(reader.Get<std::uint16_t>(), 1);
  // Values are raised here and in ModifyServer alike, so a setting has the same lower bound
  // whether it comes from a file or from a caller.
  server.DeadSessionInterval = std::max<std::uint16_t>(reader.Get<std::uint16_t>(), 1);
  server.DeadSessionExpires = reader.Get<std::uint16_t>();
  server.MaxDeadSessions = reader.Get<std::uint16_t>();
  // Paths are kept with normalized delimiters but not expanded. Those that are relative are
  // resolved by ExpandServerPath when they are used.
  server.TemporaryDirectory = NormalizePathDelimiters(reader.GetString());

  for (std::int32_t count = reader.GetCount(MinUserSize); count > 0; --count) {
    std::string name = reader.GetString();
    TMORVATConfigUser user;
    user.FullName = reader.GetString();
    user.Password = reader.GetString();
    user.Description = reader.GetString();
    user.Administrator = reader.GetBool();
    // In older files the next bytes already belong to the following user, so reading the field
    // regardless of version would misplace the rest of the body. The limit then keeps the default
    // of its type.
    if (Version >= ConfigUserConnectionsVersion) user.MaxConnections = reader.Get<std::uint16_t>();
    // A repeated name keeps its first entry, as in each of the named lists read here.
    Contents.Users.try_emplace(std::move(name), std::move(user));
  }
  for (std::int32_t count = reader.GetCount(MinDatabaseSize); count > 0; --count) {
    std::string name = reader.GetString();
    TMORVATConfigDatabase database;
    if (Version >= ConfigDatabaseDescriptionVersion) database.Description = reader.GetString();
    database.Path = NormalizePathDelimiters(reader.GetString());
    GetAuthorizedUsers(reader, database.AuthorizedUsers);
    Contents.Databases.try_emplace(std::move(name), std::move(database));
  }
  // Before this version the events follow the databases directly, with not even a count for
  // procedures, so the whole section is skipped and the list stays empty.
  if (Version >= ConfigProceduresVersion) {
    for (std::int32_t count = reader.GetCount(MinProcedureSize); count > 0; --count) {
      std::string name = reader.GetString();
      TMORVATConfigProcedure procedure;
      if (Version >= ConfigProcedureDescriptionVersion) procedure.Description = reader.GetString();
      GetAuthorizedUsers(reader, procedure.AuthorizedUsers);
      Contents.Procedures.try_emplace(std::move(name), std::move(procedure));
    }
  }
  for (std::int32_t count = reader.GetCount(MinEventSize); count > 0; --count) {
    std::string name = reader.GetString();
    TMORVATConfigEvent event;
    event.Description = reader.GetString();
    event.RunType = static_cast<TEventRunType>(reader.Get<std::uint8_t>());
    event.StartDate = reader.Get<double>();
    event.EndDate = reader.Get<double>();
    event.StartTime = reader.Get<double>();
    event.EndTime = reader.Get<double>();
    // The high half repeats two of the days' flags, read below.
    event.Interval = static_cast<std::uint16_t>(reader.Get<std::uint32_t>());
    reader.GetFlags(event.Days);
    event.DayOfMonth = reader.Get<std::uint8_t>();
    event.DayOfWeek = reader.Get<std::uint8_t>();
    reader.GetFlags(event.Months);
    event.LastRun = reader.Get<double>();
    Contents.Events.try_emplace(std::move(name), std::move(event));
  }
}

// The name as the system takes it: UTF-8 with "/" delimiters.
std::filesystem::path SystemPath(std::string_view Name) {
  // Converts byte by byte from the ANSI code page, since the engine's names are ANSI strings while
  // the path is built from UTF-8. A character outside ASCII takes more than one byte in the
  // result.
  std::string utf8;
  for (const char c : Name)
    rtl::AppendUtf8(utf8, c == '\\' ? U'/' : rtl::AnsiToUnicode(c));
  return std::filesystem::path(utf8);
}

// Makes the directory with its parents; true when it exists afterwards.
bool ForceServerDirectory(std::string_view Directory) {
  if (PhysicalDirectoryExists(Directory)) return true;
  // Taking an error code keeps a failure of the system from being thrown. The code itself is not
  // looked at, because the second test of the directory decides; so a directory that another
  // process made meanwhile counts as success.
  std::error_code error;
  std::filesystem::create_directories(SystemPath(Directory), error);
  return PhysicalDirectoryExists(Directory);
}

// Writes the operating system's buffers of the open file to disk; 9218
// when that fails.
void FlushConfigFile(TMORVATEngineFile& File) {
  const std::shared_ptr<TMORVATFile> file = File.BaseFile();
  // Clears any error left by an earlier call, so that a nonzero code after the flush can only stem
  // from work done since. If there is no code to report, the general write error with the file's
  // name is raised.
  SetLastOSError(0);
  if (file != nullptr && file->Flush(File.Handle())) return;
  if (GetLastOSError() != 0) GetEngineManager().OSError();
  GetEngineManager().RaiseError(ErrWritingFile, {.TableName = File.FileName()});
}

// Asks the engine and not the file system directly, for a file on disk that is not hidden. The
// load, save and backup steps all use this one test.
bool EngineFileExists(std::string_view Name) {
  return GetEngineManager().FileExists(Name, /*IsMemory=*/false, /*IsHidden=*/false);
}

void DeleteEngineFile(std::string_view Name) {
  TMORVATEngineFile file;
  file.SetFileName(Name);
  file.DeleteFile();
}

// Keeps a file that could not be read as "<name>.bad" (an older one of that
// name goes), so that nothing written later replaces it unseen.
void KeepBadFile(const std::string& Name) noexcept {
  try {
    const std::string bad = Name + ".bad";
    // The old ".bad" file is removed first so that the new name is free for the rename. At most
    // one bad copy per file name is therefore kept.
    if (EngineFileExists(bad)) DeleteEngineFile(bad);
    TMORVATEngineFile file;
    file.SetFileName(Name);
    file.RenameFile(bad);
  } catch (const std::exception&) {
    // The file stays under its name; the read has been reported already.
  }
}

// Splits the number into a major part and two minor digits and drops the last two digits. For
// 50107, 50107 / 10000 gives 5 and 107 / 100 gives 1, so the text is "5.01".
std::string VersionText(std::int64_t Version) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(Version / 10000),
                static_cast<long long>(Version % 10000 / 100));
  return text;
}

// The rights of the first pattern in sorted order that matches the user.
template <class TUser>
std::uint32_t MatchingRights(const TMORVATConfigList<TUser>& Users, std::string_view UserName) {
  // The search stops at the first match and does not combine rights. With rights 1 for "*" and 3
  // for "BOB", the user BOB gets 1, because "*" sorts before the letters. A user whom no pattern
  // matches gets 0, which grants nothing.
  for (const auto& [pattern, user] : Users)
    if (WildcardMatch(UserName, pattern, /*SQLStyle=*/false, /*CaseSensitive=*/false, {}))
      return user.Rights;
  return 0;
}

// An empty list matches nothing, so CheckIPAddress refuses everyone when no address is authorized.
bool MatchesAny(const std::vector<std::string>& Patterns, std::string_view Address) {
  return std::any_of(Patterns.begin(), Patterns.end(), [&](const std::string& Pattern) {
    return WildcardMatch(Address, Pattern, /*SQLStyle=*/false, /*CaseSensitive=*/false, {});
  });
}

template <class T>
std::vector<std::string> NamesOf(const TMORVATConfigList<T>& List) {
  std::vector<std::string> names;
  names.reserve(List.size());
  for (const auto& item : List)
    names.push_back(item.first);
  return names;
}

// Returns a pointer into the list, or null when the name is absent. It is valid only while
// FSection is held, since another thread may erase the entry or replace the whole contents
// afterwards.
template <class T>
T* FindIn(TMORVATConfigList<T>& List, std::string_view Name) {
  const auto found = List.find(Name);
  return found == List.end() ? nullptr : &found->second;
}
template <class T>
const T* FindIn(const TMORVATConfigList<T>& List, std::string_view Name) {
  const auto found = List.find(Name);
  return found == List.end() ? nullptr : &found->second;
}

// Returns false when the name is taken and leaves the existing entry as it was. Inside Change that
// result means that nothing is marked dirty or written.
template <class T>
bool AddTo(TMORVATConfigList<T>& List, std::string_view Name, T Item) {
  return List.try_emplace(std::string(Name), std::move(Item)).second;
}

// The result tells Change whether anything was removed, so deleting an unknown name causes no
// write.
template <class T>
bool EraseFrom(TMORVATConfigList<T>& List, std::string_view Name) {
  const auto found = List.find(Name);
  if (found == List.end()) return false;
  List.erase(found);
  return true;
}

}  // namespace

// Orders names by their upper-case ANSI bytes, so names that differ only in case are the same key.
// When one name is the start of the other, the shorter comes first: "bob" against "Bobby" agrees
// for three characters and then 3 < 5 gives true. The bytes are compared unsigned so that
// characters above 127 sort after ASCII.
bool TMORVATConfigNameLess::operator()(std::string_view Left, std::string_view Right) const {
  const std::size_t count = std::min(Left.size(), Right.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t left = AnsiUpperTable[static_cast<std::uint8_t>(Left[i])];
    const std::uint8_t right = AnsiUpperTable[static_cast<std::uint8_t>(Right[i])];
    if (left != right) return left < right;
  }
  return Left.size() < Right.size();
}

// Makes a path absolute and resolves "." and ".." by its text alone, without asking the disk, so
// links are not followed. For "/srv/./data/../db/" the parts are srv, then data, which ".." takes
// off again, then db, giving "/srv/db". The result has no trailing delimiter except for the root
// itself.
std::string ExpandServerPath(std::string_view Path) {
  std::string given = NormalizePathDelimiters(Trim(Path));
  // An empty path stays empty and does not become the current directory. AddDatabase and
  // ModifyDatabase rely on this to skip making a directory.
  if (given.empty()) return given;
  if (given.front() != '/') given = AppendPathDelimiter(GetCurrentDirectoryStr()) + given;
  // The parts are views into the given string, so it must not be changed until the result has been
  // put together.
  std::vector<std::string_view> parts;
  const std::string_view text = given;
  std::size_t start = 0;
  // The comparison admits a start equal to the size, where substr yields an empty part that is
  // ignored. After the last part the end is the size itself, so the start passes it and the loop
  // ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root is ignored, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return "/";
  std::string expanded;
  for (const std::string_view part : parts) {
    expanded += '/';
    expanded += part;
  }
  return expanded;
}

// ---------------------------------------------------------------------------
// Life, file and password

TMORVATServerConfiguration::TMORVATServerConfiguration(TMORVATServerHost* ServerHost)
    : FServerHost(ServerHost) {
  FContents.Server.TemporaryDirectory = GetTempPathStr();
  // Gives the object a cipher from the start, as LoadFile and WriteToFile use FCipher without
  // testing it. Until ReadFromFile or SetDefault runs, the contents hold no such user or address
  // pattern as the defaults bring.
  SetPassword(DefaultConfigPassword);
}

TMORVATServerConfiguration::~TMORVATServerConfiguration() = default;

std::string TMORVATServerConfiguration::ConfigFileName() const {
  // Returns a copy made under the lock. FFileLock is a plain std::mutex, so code that already
  // holds it must read FConfigFileName directly; calling this method there would lock the same
  // mutex twice.
  std::lock_guard<std::mutex> lock(FFileLock);
  return FConfigFileName;
}

// Sets the name and nothing else. No file is read, written or renamed until the next ReadFromFile
// or WriteToFile.
void TMORVATServerConfiguration::SetConfigFileName(std::string_view Value) {
  std::lock_guard<std::mutex> lock(FFileLock);
  FConfigFileName = Value;
}

// Takes FFileLock through ConfigFileName. ReadFiles and SaveFile run with that lock held and so
// derive the backup name themselves.
std::string TMORVATServerConfiguration::BackupFileName() const {
  return ChangeOrAddFileExt(ConfigFileName(), ".scf", ".scb");
}

void TMORVATServerConfiguration::SetPassword(std::string_view Value) {
  std::lock_guard<std::mutex> lock(FFileLock);
  // The test for a cipher makes the constructor's call go through, when there is nothing yet to
  // keep. Later calls with the password in use return without building the cipher again.
  if (FCipher != nullptr && AnsiSameText(Value, FPassword)) return;
  const TMD5Digest digest = MD5DigestString(Value);
  TMORVATMemoryPtr cipher;
  // The new cipher is built in locals and stored only after CryptoInit has returned, so an
  // exception leaves the old password and cipher together. The contents are not marked dirty, so a
  // file on disk keeps its old key until the next write.
  std::int32_t cipherBytes = 0;
  GetEngineManager().CryptoInit(digest.Bytes.data(), static_cast<std::int32_t>(digest.Bytes.size()),
                                cipher, cipherBytes);
  FPassword = Value;
  FCipher = std::move(cipher);
  FCipherBytes = cipherBytes;
}

bool TMORVATServerConfiguration::IsDirty() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FIsDirty;
}

// Drops the text when there is no host. Its callers log only after they have released both locks,
// so the host's code does not run while this class holds them.
void TMORVATServerConfiguration::Log(TLogCategory Category, const std::string& Text) const {
  if (FServerHost == nullptr) return;
  try {
    FServerHost->LogServerEvent(Category, leConfiguration, Text);
  } catch (const std::exception&) {
    // A log that fails has nowhere to be reported.
  }
}

void TMORVATServerConfiguration::SetDefaultContents(TMORVATConfigContents& Contents) {
  // Starts from an empty object so that nothing of the earlier contents remains, and then adds one
  // address pattern that admits everyone and one administrator. The admin's connection limit is
  // left at the default of its type.
  Contents = TMORVATConfigContents();
  Contents.Server.AuthorizedAddresses.push_back("*");
  Contents.Server.TemporaryDirectory = GetTempPathStr();
  TMORVATConfigUser admin;
  admin.FullName = "Server Administrator";
  admin.Password = "KeqWorp";
  admin.Description =
      "Default Administrator - For security reasons please remove after establishing existing "
      "users and administrators";
  admin.Administrator = true;
  Contents.Users.try_emplace("Admin", std::move(admin));
}

void TMORVATServerConfiguration::SetDefault() {
  // The defaults are built before the lock is taken, and only the move happens under it.
  TMORVATConfigContents contents;
  SetDefaultContents(contents);
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  FContents = std::move(contents);
  // Counting the change tells a write under way that its snapshot is out of date. FIsDirty is not
  // set, so defaults reach the disk only with a later change.
  ++FChanges;
}

void TMORVATServerConfiguration::CheckTemporaryDirectory() {
  const std::string directory = TemporaryDirectory();
  // The directory is looked for and made without holding FSection, because disk work could take
  // long and would stall every login and rights check.
  if (ForceServerDirectory(ExpandServerPath(directory))) return;
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  // The setting may have been changed while the disk was busy, so it is replaced only if it is
  // still the one that failed. The fallback is not marked dirty and reaches the file only along
  // with a later change.
  if (FContents.Server.TemporaryDirectory == directory)
    FContents.Server.TemporaryDirectory = GetTempPathStr();
}

// Undoes the steps of WriteToFile in reverse: eight plain bytes of version, then a body to decrypt
// and after that to decompress. It throws on failure and touches FContents not at all. The caller
// must hold FFileLock, since FCipher is used.
void TMORVATServerConfiguration::LoadFile(const std::string& FileName,
                                          TMORVATConfigContents& Contents) {
  TMORVATEngineManager& engine = GetEngineManager();
  std::vector<std::uint8_t> bytes;
  {
    TMORVATEngineFile file;
    file.SetFileName(FileName);
    file.SetReadOnly(true);
    file.OpenFile();
    const std::int64_t size = file.GetSize();
    // Eight bytes are the version alone, so a shorter file cannot even be identified. The size is
    // checked before the buffer is made, which keeps a huge file from being read into memory.
    if (size < 8 || size > ConfigMaxFileSize)
      throw rtl::Exception("the file's size of " + std::to_string(size) + " bytes is out of range");
    bytes.resize(static_cast<std::size_t>(size));
    file.Seek(0, 0);
    file.Read(bytes.data(), static_cast<std::int32_t>(size), /*IgnoreLessBytes=*/false);
  }
  std::int64_t version = LoadLE<std::int64_t>(bytes.data());
  if (version < ConfigFirstVersion)
    throw rtl::Exception("files of version " + VersionText(version) + " are not read");
  // A file of a newer version is read by the layout of this engine, which is the newest one known
  // here.
  version = std::min(version, ServerEngineVersion);
  const auto bodySize = static_cast<std::int32_t>(bytes.size() - 8);
  engine.Decrypt(FCipher.get(), bytes.data() + 8, bodySize);
  std::vector<std::uint8_t> body;
  // The size limit is passed along because a small compressed body can inflate to a very large
  // one.
  engine.Decompress(bytes.data() + 8, bodySize, ConfigMaxBodySize, body);
  ParseConfigBody(body, version, Contents);
}

// Tries the main file and then the backup, and returns true only when the backup supplied the
// contents. FFileLock must be held. Messages are collected and not logged, as logging waits until
// the lock is free.
bool TMORVATServerConfiguration::ReadFiles(std::vector<std::string>& Errors) {
  const std::string names[2] = {FConfigFileName,
                                ChangeOrAddFileExt(FConfigFileName, ".scf", ".scb")};
  // With no main file the defaults are used and the backup is not consulted; the backup is for a
  // main file that exists but cannot be read.
  if (!EngineFileExists(names[0])) {
    SetDefault();
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (i > 0 && !EngineFileExists(names[i])) break;
    // A fresh object for each attempt keeps the half-read items of a damaged main file out of what
    // the backup supplies.
    TMORVATConfigContents contents;
    try {
      LoadFile(names[i], contents);
    } catch (const std::exception& E) {
      KeepBadFile(names[i]);
      Errors.push_back("Configuration file " + names[i] + " corrupted or invalid [" + E.what() +
                       "], kept as " + names[i] + ".bad");
      continue;
    }
    if (i > 0)
      Errors.push_back(
          "Configuration file corrupted or invalid, server starting using backup file " + names[i]);
    std::lock_guard<TMORVATCriticalSection> lock(FSection);
    FContents = std::move(contents);
    return i > 0;
  }
  Errors.push_back(
      "Configuration file corrupted or invalid, server starting using default settings");
  SetDefault();
  return false;
}

// The contents in memory are replaced, including each user's connection count and each event's
// progress, which the file does not hold.
void TMORVATServerConfiguration::ReadFromFile() {
  std::vector<std::string> errors;
  bool fromBackup;
  {
    std::lock_guard<std::mutex> lock(FFileLock);
    fromBackup = ReadFiles(errors);
    std::lock_guard<TMORVATCriticalSection> section(FSection);
    // Contents taken from the backup are dirty because the main file does not hold them yet;
    // without this WriteToFile would return at once. After a normal read, or after falling back to
    // defaults, nothing needs writing.
    FIsDirty = fromBackup;
    ++FChanges;
  }
  for (const std::string& error : errors)
    Log(lcError, error);
  // The file under the configuration's name is whole again at once.
  if (fromBackup) WriteToFile();
}

// Writes the whole new file under a temporary name before the real name is touched, so a failure
// while writing leaves the current file as it was. FFileLock must be held, which also keeps two
// writers from sharing the temporary name.
void TMORVATServerConfiguration::SaveFile(const std::vector<std::uint8_t>& FileBytes) {
  const std::string name = FConfigFileName;
  const std::string temporary = name + ".tmp";
  TMORVATEngineFile next;
  next.SetFileName(temporary);
  next.SetExclusive(true);
  bool exchanged = false;
  try {
    next.CreateFile();
    next.Write(FileBytes.data(), static_cast<std::int32_t>(FileBytes.size()));
    // The bytes must be on disk before the name passes to them. Otherwise a power failure could
    // leave the real name on a file whose data never arrived.
    FlushConfigFile(next);
    if (EngineFileExists(name)) {
      TMORVATEngineFile old;
      old.SetFileName(name);
      old.SetExclusive(true);
      old.OpenFile();
      // From here the name holds the new bytes; the old ones become the
      // backup.
      next.ExchangeHeldFile(old);
      exchanged = true;
      const std::string backup = ChangeOrAddFileExt(name, ".scf", ".scb");
      // The previous backup is deleted only now, when the real name already holds a complete new
      // file, so there is a full configuration on disk at each step.
      if (EngineFileExists(backup)) DeleteEngineFile(backup);
      old.RenameHeldFile(backup);
    } else {
      next.RenameHeldFile(name);
    }
  } catch (const std::exception&) {
    // Removes the temporary file only if it still holds unfinished new bytes. After the exchange
    // that name may stand for the old configuration, perhaps its only copy, and after a rename the
    // object no longer bears the temporary name.
    if (!exchanged && next.FileName() == temporary) {
      next.CloseFile();
      try {
        if (EngineFileExists(temporary)) DeleteEngineFile(temporary);
      } catch (const std::exception&) {
        // A later write makes the file anew.
      }
    }
    // The failure goes on to WriteToFile, which reports it and leaves the contents dirty.
    throw;
  }
}

// Returns true when the file holds the contents or nothing needed writing, and false after logging
// a failure. FIsDirty stays set on failure, so the next call tries again with everything changed
// by then.
bool TMORVATServerConfiguration::WriteToFile() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(FFileLock);
    std::vector<std::uint8_t> body;
    std::uint64_t changes;
    {
      std::lock_guard<TMORVATCriticalSection> section(FSection);
      // Tested only once FFileLock is held. When two threads change something at about the same
      // time, the first write may already contain both changes, and the second thread finds
      // nothing left to do.
      if (!FIsDirty) return true;
      // The body is a snapshot made under FSection. Compressing, encrypting and writing follow
      // with only FFileLock held, so lookups go on while the disk works.
      body = BuildConfigBody(FContents);
      changes = FChanges;
    }
    try {
      TMORVATEngineManager& engine = GetEngineManager();
      std::vector<std::uint8_t> compressed;
      // Compression comes before encryption because encrypted data hardly compresses.
      engine.Compress(body.data(), static_cast<std::int32_t>(body.size()), 9, compressed);
      std::vector<std::uint8_t> bytes(8 + compressed.size());
      // The version stays outside the encrypted part, so LoadFile can refuse a file before it
      // decrypts anything.
      StoreLE<std::int64_t>(bytes.data(), ServerEngineVersion);
      std::copy(compressed.begin(), compressed.end(), bytes.begin() + 8);
      engine.Encrypt(FCipher.get(), bytes.data() + 8, static_cast<std::int32_t>(compressed.size()));
      SaveFile(bytes);
      std::lock_guard<TMORVATCriticalSection> section(FSection);
      // A change made while the file was written waits for its own write.
      if (FChanges == changes) FIsDirty = false;
      return true;
    } catch (const std::exception& E) {
      failure = E.what();
    }
  }
  Log(lcError, "Server could not save configuration file to disk - " + failure);
  return false;
}

// The one path for edits that are to be saved. Apply runs with FSection held and must leave the
// contents untouched when it returns false, since nothing is then marked or written. It should do
// no slow work, because all lookups wait for it.
bool TMORVATServerConfiguration::Change(const std::function<bool(TMORVATConfigContents&)>& Apply) {
  {
    std::lock_guard<TMORVATCriticalSection> lock(FSection);
    if (!Apply(FContents)) return false;
    FIsDirty = true;
    ++FChanges;
  }
  // FSection is released first, as WriteToFile takes FFileLock and then FSection; entering it with
  // FSection held would reverse the order and could deadlock with another writer. The result is
  // ignored: true from Change means that the change stands in memory, and a failed save has been
  // logged and remains dirty.
  WriteToFile();
  return true;
}

// ---------------------------------------------------------------------------
// Settings

TMORVATConfigServer TMORVATServerConfiguration::GetServer() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FContents.Server;
}

void TMORVATServerConfiguration::ModifyServer(const TMORVATConfigServer& Value) {
  // Works on a copy so that the limits are applied before the lock is taken. The copy is moved
  // inside the function given to Change, which is sound because Change calls it once.
  TMORVATConfigServer server = Value;
  server.Timeout = std::max<std::uint16_t>(server.Timeout, 1);
  server.DeadSessionInterval = std::max<std::uint16_t>(server.DeadSessionInterval, 1);
  server.TemporaryDirectory = NormalizePathDelimiters(server.TemporaryDirectory);
  Change([&](TMORVATConfigContents& Contents) {
    Contents.Server = std::move(server);
    // Always reports a change, so the file is written even if the new settings equal the old ones.
    return true;
  });
}

bool TMORVATServerConfiguration::DenyLogins() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FContents.Server.DenyLogins;
}

std::uint16_t TMORVATServerConfiguration::MaxConnections() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FContents.Server.MaxConnections;
}

std::uint16_t TMORVATServerConfiguration::Timeout() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FContents.Server.Timeout;
}

std::uint16_t TMORVATServerConfiguration::DeadSessionInterval() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FContents.Server.DeadSessionInterval;
}

std::uint16_t TMORVATServerConfiguration::DeadSessionExpires() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FContents.Server.DeadSessionExpires;
}

std::uint16_t TMORVATServerConfiguration::MaxDeadSessions() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FContents.Server.MaxDeadSessions;
}

// Returns the path as it is stored. CheckTemporaryDirectory compares with this same form and
// expands only for the disk.
std::string TMORVATServerConfiguration::TemporaryDirectory() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FContents.Server.TemporaryDirectory;
}

// ---------------------------------------------------------------------------
// Checks

bool TMORVATServerConfiguration::CheckIPAddress(std::string_view Address) const {
  // An address must match an authorized pattern and no blocked one, so a block prevails: with "*"
  // authorized, one blocked pattern still keeps out the addresses it matches.
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return MatchesAny(FContents.Server.AuthorizedAddresses, Address) &&
         !MatchesAny(FContents.Server.BlockedAddresses, Address);
}

namespace {

// Compares a given password with the stored one in a time that depends only
// on the given password's length, so that a peer timing its logins learns
// neither how many leading characters it guessed nor whether the user exists.
bool SamePassword(std::string_view Stored, std::string_view Given) {
  // Differences are gathered and not acted on, so the loop runs to the end. The length needs a
  // flag of its own because the stored text is repeated: "abc" against "abcabc" gives no differing
  // byte, yet 3 and 6 leave the value at 1.
  unsigned difference = Stored.size() == Given.size() ? 0u : 1u;
  for (std::size_t i = 0; i < Given.size(); ++i) {
    const unsigned char stored =
        Stored.empty() ? 0 : static_cast<unsigned char>(Stored[i % Stored.size()]);
    difference |= static_cast<unsigned>(stored ^ static_cast<unsigned char>(Given[i]));
  }
  return difference == 0;
}

}  // namespace

bool TMORVATServerConfiguration::LoginUser(std::string_view UserName,
                                           std::string_view Password) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigUser* user = FindIn(FContents.Users, UserName);
  // An unknown user is compared with an empty password, so that the same loop runs for it. The
  // result is kept in a variable because writing the call after && would skip it for unknown
  // users.
  const bool same = SamePassword(
      user != nullptr ? std::string_view(user->Password) : std::string_view(), Password);
  // The test for the user is still needed, as an empty given password equals the empty one that
  // stands in for a missing user.
  return user != nullptr && same;
}

bool TMORVATServerConfiguration::UserExists(std::string_view UserName) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return FindIn(FContents.Users, UserName) != nullptr;
}

// Tests the limit and takes a connection in one step under the lock, so two logins cannot both
// take the last place. With a limit of 2, the third call returns false, and a limit of 0 admits no
// one. Each true needs a later DisconnectUser. The count belongs to the running server, so nothing
// is marked dirty.
bool TMORVATServerConfiguration::CheckUserMaxConnections(std::string_view UserName) {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  TMORVATConfigUser* user = FindIn(FContents.Users, UserName);
  if (user == nullptr || user->CurConnections >= user->MaxConnections) return false;
  ++user->CurConnections;
  return true;
}

void TMORVATServerConfiguration::DisconnectUser(std::string_view UserName) {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  TMORVATConfigUser* user = FindIn(FContents.Users, UserName);
  // The count may already be 0 if the user was deleted and added again, or the file reread, while
  // connected. The test keeps it from wrapping below zero.
  if (user != nullptr && user->CurConnections > 0) --user->CurConnections;
}

std::uint16_t TMORVATServerConfiguration::UserConnections(std::string_view UserName) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigUser* user = FindIn(FContents.Users, UserName);
  return user == nullptr ? 0 : user->CurConnections;
}

// An unknown user is no administrator. Several methods call this with FSection already held, so
// that lock must be one that its owner can enter again.
bool TMORVATServerConfiguration::CheckForAdministrator(std::string_view UserName) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigUser* user = FindIn(FContents.Users, UserName);
  return user != nullptr && user->Administrator;
}

std::uint32_t TMORVATServerConfiguration::GetDatabaseRights(std::string_view UserName,
                                                            std::string_view DatabaseName) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigDatabase* database = FindIn(FContents.Databases, DatabaseName);
  // An unknown database gives no rights even to an administrator, so this test comes first.
  if (database == nullptr) return 0;
  // An administrator gets all rights without a look at the database's own patterns.
  if (CheckForAdministrator(UserName)) return AllDatabaseRights;
  return MatchingRights(database->AuthorizedUsers, UserName);
}

// Succeeds when the user has the read right, and only then sets Path, to the absolute form. The
// existence test and the rights test happen under one hold of the lock, so the database cannot
// vanish between them.
bool TMORVATServerConfiguration::CheckForDatabase(std::string_view UserName,
                                                  std::string_view DatabaseName,
                                                  std::string& Path) const {
  std::string path;
  {
    std::lock_guard<TMORVATCriticalSection> lock(FSection);
    const TMORVATConfigDatabase* database = FindIn(FContents.Databases, DatabaseName);
    if (database == nullptr || (GetDatabaseRights(UserName, DatabaseName) & ConfigRightRead) == 0)
      return false;
    path = database->Path;
  }
  // The path was copied, so it can be expanded after the lock is released. Relative paths, as a
  // file may hold them, are resolved at this point against the current directory.
  Path = ExpandServerPath(path);
  return true;
}

bool TMORVATServerConfiguration::CheckForProcedure(std::string_view UserName,
                                                   std::string_view ProcedureName) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigProcedure* procedure = FindIn(FContents.Procedures, ProcedureName);
  // Administrators may run any procedure that exists. Others need the execute bit in the first
  // pattern that matches them, whatever other bits it holds.
  return procedure != nullptr &&
         (CheckForAdministrator(UserName) ||
          (MatchingRights(procedure->AuthorizedUsers, UserName) & ConfigRightExecute) != 0);
}

// ---------------------------------------------------------------------------
// Lists

std::vector<std::string> TMORVATServerConfiguration::GetUserList() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return NamesOf(FContents.Users);
}

// Without Check the user name is not looked at and every database is listed. With it, an ordinary
// user sees those that CheckForDatabase would open for that user.
std::vector<std::string> TMORVATServerConfiguration::GetDatabaseList(std::string_view UserName,
                                                                     bool Check) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  if (!Check || CheckForAdministrator(UserName)) return NamesOf(FContents.Databases);
  std::vector<std::string> names;
  for (const auto& [name, database] : FContents.Databases)
    if ((MatchingRights(database.AuthorizedUsers, UserName) & ConfigRightRead) != 0)
      names.push_back(name);
  return names;
}

std::vector<std::string> TMORVATServerConfiguration::GetAllDatabaseList() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return NamesOf(FContents.Databases);
}

// The names returned are the patterns of the authorization entries, which need not be names of
// users. List is left as it was when the database is unknown.
bool TMORVATServerConfiguration::GetDatabaseUserList(std::string_view DatabaseName,
                                                     std::vector<std::string>& List) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigDatabase* database = FindIn(FContents.Databases, DatabaseName);
  if (database == nullptr) return false;
  List = NamesOf(database->AuthorizedUsers);
  return true;
}

// Follows GetDatabaseList, but with the execute right deciding what an ordinary user sees.
std::vector<std::string> TMORVATServerConfiguration::GetProcedureList(std::string_view UserName,
                                                                      bool Check) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  if (!Check || CheckForAdministrator(UserName)) return NamesOf(FContents.Procedures);
  std::vector<std::string> names;
  for (const auto& [name, procedure] : FContents.Procedures)
    if ((MatchingRights(procedure.AuthorizedUsers, UserName) & ConfigRightExecute) != 0)
      names.push_back(name);
  return names;
}

std::vector<std::string> TMORVATServerConfiguration::GetAllProcedureList() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return NamesOf(FContents.Procedures);
}

bool TMORVATServerConfiguration::GetProcedureUserList(std::string_view ProcedureName,
                                                      std::vector<std::string>& List) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigProcedure* procedure = FindIn(FContents.Procedures, ProcedureName);
  if (procedure == nullptr) return false;
  List = NamesOf(procedure->AuthorizedUsers);
  return true;
}

std::vector<std::string> TMORVATServerConfiguration::GetEventList() const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  return NamesOf(FContents.Events);
}

// ---------------------------------------------------------------------------
// Users

bool TMORVATServerConfiguration::AddUser(std::string_view UserName, std::string_view Password,
                                         std::uint16_t MaxConnections, bool Administrator,
                                         std::string_view Description) {
  // A taken name returns false and leaves the existing user unchanged; names that differ only in
  // case count as taken. The full name is not among the parameters and stays at its default.
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigUser user;
    user.Password = Password;
    user.MaxConnections = MaxConnections;
    user.Administrator = Administrator;
    user.Description = Description;
    return AddTo(Contents.Users, UserName, std::move(user));
  });
}

bool TMORVATServerConfiguration::ModifyUser(std::string_view UserName, std::string_view Password,
                                            std::uint16_t MaxConnections, bool Administrator,
                                            std::string_view Description) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigUser* user = FindIn(Contents.Users, UserName);
    if (user == nullptr) return false;
    // The entry is altered in place, so the full name and the count of current connections
    // survive. Setting the limit below that count closes nothing; it only makes
    // CheckUserMaxConnections refuse until enough users have left.
    user->Password = Password;
    user->MaxConnections = MaxConnections;
    user->Administrator = Administrator;
    user->Description = Description;
    return true;
  });
}

bool TMORVATServerConfiguration::ModifyUserPassword(std::string_view UserName,
                                                    std::string_view Password) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigUser* user = FindIn(Contents.Users, UserName);
    if (user == nullptr) return false;
    user->Password = Password;
    return true;
  });
}

// Removes the entry together with its connection count. A DisconnectUser that comes later for this
// name finds no user and does nothing.
bool TMORVATServerConfiguration::DeleteUser(std::string_view UserName) {
  return Change(
      [&](TMORVATConfigContents& Contents) { return EraseFrom(Contents.Users, UserName); });
}

// Returns false and leaves the output arguments alone when the user is unknown.
bool TMORVATServerConfiguration::GetUser(std::string_view UserName, std::string& Password,
                                         std::uint16_t& MaxConnections, bool& Administrator,
                                         std::string& Description) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigUser* user = FindIn(FContents.Users, UserName);
  if (user == nullptr) return false;
  Password = user->Password;
  MaxConnections = user->MaxConnections;
  Administrator = user->Administrator;
  Description = user->Description;
  return true;
}

// ---------------------------------------------------------------------------
// Databases

bool TMORVATServerConfiguration::AddDatabase(std::string_view DatabaseName,
                                             std::string_view Description, bool& DirectoryError,
                                             std::string_view Path) {
  DirectoryError = false;
  {
    std::lock_guard<TMORVATCriticalSection> lock(FSection);
    // Tested before the disk is touched, so that a name already in use makes no stray directory.
    // The lock is then released for the disk work.
    if (FindIn(FContents.Databases, DatabaseName) != nullptr) return false;
  }
  const std::string path = ExpandServerPath(Path);
  // An empty path is accepted and stored as it is, without making a directory.
  if (!path.empty() && !ForceServerDirectory(path)) {
    DirectoryError = true;
    return false;
  }
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigDatabase database;
    database.Description = Description;
    database.Path = path;
    // Another thread may have added the name since the first test, so AddTo decides again under
    // the lock.
    return AddTo(Contents.Databases, DatabaseName, std::move(database));
  });
}

// Changes the description and path and keeps the authorized users. Files at the old path are
// neither moved nor removed.
bool TMORVATServerConfiguration::ModifyDatabase(std::string_view DatabaseName,
                                                std::string_view Description, bool& DirectoryError,
                                                std::string_view Path) {
  DirectoryError = false;
  {
    std::lock_guard<TMORVATCriticalSection> lock(FSection);
    if (FindIn(FContents.Databases, DatabaseName) == nullptr) return false;
  }
  const std::string path = ExpandServerPath(Path);
  if (!path.empty() && !ForceServerDirectory(path)) {
    DirectoryError = true;
    return false;
  }
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigDatabase* database = FindIn(Contents.Databases, DatabaseName);
    // Looked up once more because the database may have been deleted while the directory was being
    // made.
    if (database == nullptr) return false;
    database->Description = Description;
    database->Path = path;
    return true;
  });
}

// Removes the entry and its authorized users from the configuration; the database's directory on
// disk is not touched.
bool TMORVATServerConfiguration::DeleteDatabase(std::string_view DatabaseName) {
  return Change(
      [&](TMORVATConfigContents& Contents) { return EraseFrom(Contents.Databases, DatabaseName); });
}

bool TMORVATServerConfiguration::GetDatabase(std::string_view DatabaseName,
                                             std::string& Description, std::string& Path) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigDatabase* database = FindIn(FContents.Databases, DatabaseName);
  if (database == nullptr) return false;
  Description = database->Description;
  // This is the path as stored, which may be relative if it came from a file. CheckForDatabase
  // returns the expanded one.
  Path = database->Path;
  return true;
}

// UserName is kept as a pattern and not checked against the list of users, so it may hold
// wildcards or name a user who is added later.
bool TMORVATServerConfiguration::AddDatabaseUser(std::string_view DatabaseName,
                                                 std::string_view UserName, std::uint32_t Rights) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigDatabase* database = FindIn(Contents.Databases, DatabaseName);
    return database != nullptr &&
           AddTo(database->AuthorizedUsers, UserName, TMORVATConfigDatabaseUser{Rights});
  });
}

// UserName must be the text of the entry itself, apart from case. An entry "sales*" is not found
// by "sales1", although MatchingRights would apply it to that user.
bool TMORVATServerConfiguration::ModifyDatabaseUser(std::string_view DatabaseName,
                                                    std::string_view UserName,
                                                    std::uint32_t Rights) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigDatabase* database = FindIn(Contents.Databases, DatabaseName);
    TMORVATConfigDatabaseUser* user =
        database == nullptr ? nullptr : FindIn(database->AuthorizedUsers, UserName);
    if (user == nullptr) return false;
    user->Rights = Rights;
    return true;
  });
}

// Removes one pattern only; the user may still have rights through another pattern that matches.
bool TMORVATServerConfiguration::DeleteDatabaseUser(std::string_view DatabaseName,
                                                    std::string_view UserName) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigDatabase* database = FindIn(Contents.Databases, DatabaseName);
    return database != nullptr && EraseFrom(database->AuthorizedUsers, UserName);
  });
}

bool TMORVATServerConfiguration::GetDatabaseUser(std::string_view DatabaseName,
                                                 std::string_view UserName,
                                                 std::uint32_t& Rights) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigDatabase* database = FindIn(FContents.Databases, DatabaseName);
  const TMORVATConfigDatabaseUser* user =
      database == nullptr ? nullptr : FindIn(database->AuthorizedUsers, UserName);
  if (user == nullptr) return false;
  Rights = user->Rights;
  return true;
}

// ---------------------------------------------------------------------------
// Procedures

bool TMORVATServerConfiguration::AddProcedure(std::string_view ProcedureName,
                                              std::string_view Description) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigProcedure procedure;
    procedure.Description = Description;
    return AddTo(Contents.Procedures, ProcedureName, std::move(procedure));
  });
}

bool TMORVATServerConfiguration::ModifyProcedure(std::string_view ProcedureName,
                                                 std::string_view Description) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigProcedure* procedure = FindIn(Contents.Procedures, ProcedureName);
    if (procedure == nullptr) return false;
    // Only the description is replaced, so the authorized users keep their rights.
    procedure->Description = Description;
    return true;
  });
}

bool TMORVATServerConfiguration::DeleteProcedure(std::string_view ProcedureName) {
  return Change([&](TMORVATConfigContents& Contents) {
    return EraseFrom(Contents.Procedures, ProcedureName);
  });
}

bool TMORVATServerConfiguration::GetProcedure(std::string_view ProcedureName,
                                              std::string& Description) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigProcedure* procedure = FindIn(FContents.Procedures, ProcedureName);
  if (procedure == nullptr) return false;
  Description = procedure->Description;
  return true;
}

// False means either that the procedure is unknown or that the pattern is already there. In both
// cases nothing changes, and rights of an existing pattern are altered through
// ModifyProcedureUser.
bool TMORVATServerConfiguration::AddProcedureUser(std::string_view ProcedureName,
                                                  std::string_view UserName, std::uint32_t Rights) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigProcedure* procedure = FindIn(Contents.Procedures, ProcedureName);
    return procedure != nullptr &&
           AddTo(procedure->AuthorizedUsers, UserName, TMORVATConfigProcedureUser{Rights});
  });
}

bool TMORVATServerConfiguration::ModifyProcedureUser(std::string_view ProcedureName,
                                                     std::string_view UserName,
                                                     std::uint32_t Rights) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigProcedure* procedure = FindIn(Contents.Procedures, ProcedureName);
    TMORVATConfigProcedureUser* user =
        procedure == nullptr ? nullptr : FindIn(procedure->AuthorizedUsers, UserName);
    if (user == nullptr) return false;
    user->Rights = Rights;
    return true;
  });
}

bool TMORVATServerConfiguration::DeleteProcedureUser(std::string_view ProcedureName,
                                                     std::string_view UserName) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigProcedure* procedure = FindIn(Contents.Procedures, ProcedureName);
    return procedure != nullptr && EraseFrom(procedure->AuthorizedUsers, UserName);
  });
}

// Reads the rights of one entry by its exact pattern. What a user may really do is answered by
// CheckForProcedure, which applies the patterns.
bool TMORVATServerConfiguration::GetProcedureUser(std::string_view ProcedureName,
                                                  std::string_view UserName,
                                                  std::uint32_t& Rights) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigProcedure* procedure = FindIn(FContents.Procedures, ProcedureName);
  const TMORVATConfigProcedureUser* user =
      procedure == nullptr ? nullptr : FindIn(procedure->AuthorizedUsers, UserName);
  if (user == nullptr) return false;
  Rights = user->Rights;
  return true;
}

// ---------------------------------------------------------------------------
// Events

bool TMORVATServerConfiguration::AddEvent(std::string_view EventName,
                                          const TMORVATConfigEvent& Event) {
  return Change([&](TMORVATConfigContents& Contents) {
    // The caller's event may be a copy from GetEvent with run state in it, so that state is
    // cleared and a new event starts as never run.
    TMORVATConfigEvent event = Event;
    event.LastRun = 0;
    event.InProgress = false;
    event.StartRun = 0;
    return AddTo(Contents.Events, EventName, std::move(event));
  });
}

bool TMORVATServerConfiguration::ModifyEvent(std::string_view EventName,
                                             const TMORVATConfigEvent& Event) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigEvent* event = FindIn(Contents.Events, EventName);
    if (event == nullptr) return false;
    // The definition comes from the caller, but the run state stays with the stored event. An
    // event edited while it runs thus remains in progress, and its last run is not set back by an
    // older copy.
    TMORVATConfigEvent modified = Event;
    modified.LastRun = event->LastRun;
    modified.InProgress = event->InProgress;
    modified.StartRun = event->StartRun;
    *event = std::move(modified);
    return true;
  });
}

bool TMORVATServerConfiguration::DeleteEvent(std::string_view EventName) {
  return Change(
      [&](TMORVATConfigContents& Contents) { return EraseFrom(Contents.Events, EventName); });
}

bool TMORVATServerConfiguration::GetEvent(std::string_view EventName,
                                          TMORVATConfigEvent& Event) const {
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  const TMORVATConfigEvent* event = FindIn(FContents.Events, EventName);
  if (event == nullptr) return false;
  Event = *event;
  return true;
}

// Marks an event as running or finished. The change does not go through Change, as neither
// InProgress nor StartRun is in the file, so starting an event costs no write.
bool TMORVATServerConfiguration::ModifyEventInProgress(std::string_view EventName,
                                                       bool InProgress) {
  // The clock is read before the lock is taken, and only when a run begins.
  const rtl::TDateTime now = InProgress ? GetEngineManager().Clock().Now() : 0;
  std::lock_guard<TMORVATCriticalSection> lock(FSection);
  TMORVATConfigEvent* event = FindIn(FContents.Events, EventName);
  if (event == nullptr) return false;
  event->InProgress = InProgress;
  // A finished run keeps its start time, so ModifyEventLastRun can still use it after InProgress
  // is cleared.
  if (InProgress) event->StartRun = now;
  return true;
}

bool TMORVATServerConfiguration::ModifyEventLastRun(std::string_view EventName) {
  return Change([&](TMORVATConfigContents& Contents) {
    TMORVATConfigEvent* event = FindIn(Contents.Events, EventName);
    if (event == nullptr) return false;
    // The last run is the time at which the run began, not the present time: an event started at
    // 2:00 and reported at 2:10 gets 2:00. ModifyEventInProgress must therefore have marked the
    // start beforehand. This value is saved, so it survives a restart.
    event->LastRun = event->StartRun;
    return true;
  });
}

}  // namespace morvat
