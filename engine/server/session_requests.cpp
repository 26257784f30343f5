/*
 * Serves the requests that belong to a client's connection and session: connect, reconnect, login
 * and logout, then the session's settings, databases, passwords, transactions, backups and server
 * information. ServeSessionRequest picks a handler by request code; the handler unpacks its
 * parameters from the connection's codec in the order the client packed them, works through the
 * session's manager or the server's configuration, and builds its reply in that same codec. A
 * failing handler throws and leaves the error reply to its caller, while a refused connect,
 * reconnect or login builds a bare result code here, writes a log record and returns false. File
 * names that come from a client are resolved below the database's folder before a backup or
 * restore may use them.
 */
#include "engine/server/session_requests.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/engine_error.h"
#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/remote/message_codec.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

// The rights bits of reading, backup and restore.
constexpr std::uint32_t DatabaseRightRead = 1u << 0;
// A right is one bit of the mask that ServerRights returns. Bit 9 is 512 and bit 10 is 1024, so a
// mask of 513 allows reading and backup but not restore.
constexpr std::uint32_t RightBackup = 1u << 9;
constexpr std::uint32_t RightRestore = 1u << 10;
// Each name of a list takes at least its 4-byte length.
constexpr std::int32_t MinStringParameter = 4;

// The thread's codec is null while it serves no connection, so this and the handlers built on it
// may run only between the thread's Initialize and Reset.
TMORVATMessageCodec& CodecOf(TMORVATBaseServerThread& Thread) {
  return *Thread.Codec();
}

TMORVATEngineManager& EngineOf(TMORVATBaseServerThread& Thread) {
  return Thread.ServerManager().EngineManager();
}

// A refusal: the bare result code, no parameters.
void Refuse(TMORVATBaseServerThread& Thread, TMORVATErrorCode Code) {
  // The reply is built here, not sent; the thread sends it once the handler has returned.
  TMORVATMessageCodec& codec = CodecOf(Thread);
  codec.SetCode(Code);
  codec.BeginPack();
  codec.EndPack();
}

// Starts a reply of result 0. The caller packs its values in the order the client reads them and
// must close the reply with EndPack, even when there are no values.
void BeginReply(TMORVATMessageCodec& Codec) {
  Codec.SetCode(0);
  Codec.BeginPack();
}

// The messages of the connection travel encrypted only when the client
// asked for it; the cipher state stays with the server for login blocks.
void ApplyClient(TMORVATBaseServerThread& Thread) {
  // Must run after SetClient, whose version and encryption flag it reads, and before a reply is
  // built, so that even a refusal goes out in the form this client asked for.
  TMORVATMessageCodec& codec = CodecOf(Thread);
  codec.SetPeerVersion(Thread.ClientVersion());
  if (!Thread.ClientEncrypted()) codec.ClearCipher();
}

// Marked noreturn so that a caller can go on as if its check had passed: DatabaseByHandle
// dereferences its pointer straight after the null test.
[[noreturn]] void RaiseInvalidRequest(TMORVATBaseServerThread& Thread) {
  EngineOf(Thread).RaiseError(ErrInvalidRequest);
}

// Raises ErrNotAuthorized with the user's and the database's names unless the session's rights on
// the database include Right. The rights are asked of the session at each call and not kept by the
// handlers. Pass a single bit: with several, one match would be enough.
void CheckRight(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                const TMORVATDatabaseManager& Database, std::uint32_t Right) {
  if ((Session.ServerRights(Database) & Right) == 0)
    EngineOf(Thread).RaiseError(ErrNotAuthorized,
                                {.UserName = Session.UserName(), .DatabaseName = Database.Name()});
}

// The request's open database. One the user may no longer read (his rights
// changed while it was open) serves only its close; the others get 11288.
TMORVATDatabaseManager& DatabaseByHandle(TMORVATBaseServerThread& Thread,
                                         TMORVATServerSession& Session) {
  // The handle is the first parameter of the requests that name a database, so a handler must call
  // this before it unpacks anything else.
  const std::int32_t handle = CodecOf(Thread).UnpackInteger();
  TMORVATDatabaseManager* database = Session.FindDatabase(handle);
  if (database == nullptr) RaiseInvalidRequest(Thread);
  // Without the exception for the close, a client whose reading right was taken away could not let
  // go of a database it still holds open.
  if (CodecOf(Thread).ReceivedCode() != REQUEST_CLOSEDATADIR)
    CheckRight(Thread, Session, *database, DatabaseRightRead);
  return *database;
}

// A count of names followed by the names. A count below 0, or one whose
// names cannot fit in the bytes left, is 11308 before anything is made.
std::vector<std::string> UnpackNames(TMORVATBaseServerThread& Thread, std::int32_t Count) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  // With 40 bytes left at most 40 / 4 = 10 names can follow, so a count of 11 is refused. Dividing
  // the bytes, rather than multiplying the count, cannot overflow, and the test also bounds the
  // reserve below, which would otherwise take its size from the client.
  if (Count < 0 || Count > codec.RemainingReplySize() / MinStringParameter)
    RaiseInvalidRequest(Thread);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(Count));
  for (std::int32_t i = 0; i < Count; ++i)
    names.push_back(codec.UnpackString());
  return names;
}

// Writes the layout that UnpackNames and its callers read: the count, then the names. An empty
// list goes out as a count of 0.
void PackNames(TMORVATMessageCodec& Codec, const std::vector<std::string>& Names) {
  Codec.PackInteger(static_cast<std::int32_t>(Names.size()));
  for (const std::string& name : Names)
    Codec.PackString(name);
}

// Sets the database's progress and log events for one backup or restore, as
// asked, and clears them again whatever happens.
class TBackupEvents {
 public:
  // The object keeps a reference to the database, which must outlive it. An event that was not
  // asked for is left untouched here.
  TBackupEvents(TMORVATDatabaseManager& Database, const TMORVATSessionRequestCallbacks& Callbacks,
                bool SendProgress, bool SendLog)
      : FDatabase(Database) {
    if (SendProgress) FDatabase.OnSteppedProgress = Callbacks.SteppedProgress;
    if (SendLog) FDatabase.OnLog = Callbacks.Log;
  }
  // Both events are set to null, whichever of them was set, and earlier values are not restored.
  // The database therefore must not have another user of these events while the backup or restore
  // runs.
  ~TBackupEvents() {
    FDatabase.OnSteppedProgress = nullptr;
    FDatabase.OnLog = nullptr;
  }
  // A copy's destructor would clear the events while the original's backup was still running.
  TBackupEvents(const TBackupEvents&) = delete;
  TBackupEvents& operator=(const TBackupEvents&) = delete;

 private:
  TMORVATDatabaseManager& FDatabase;
};

// ---- Sessions

void ServeSessionParams(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  // All six values are unpacked before the first is set, so an unpack that throws leaves the
  // session's settings as they were. The order is that of the message and cannot be changed on
  // this side alone.
  const bool forceBufferFlush = codec.UnpackBoolean();
  const bool strictChangeDetection = codec.UnpackBoolean();
  const std::uint8_t lockRetries = codec.UnpackByte();
  const std::uint16_t lockWait = codec.UnpackWord();
  const std::uint8_t lockProtocol = codec.UnpackByte();
  const std::uint16_t progress = codec.UnpackWord();
  TMORVATSessionManager& session = *Session.SessionManager();
  session.SetForceBufferFlush(forceBufferFlush);
  session.SetStrictChangeDetection(strictChangeDetection);
  session.SetLockRetries(lockRetries);
  session.SetLockWait(lockWait);
  // Values the session cannot hold are passed over.
  if (lockProtocol <= lpOptimistic)
    session.SetLockProtocol(static_cast<TLockProtocol>(lockProtocol));
  // A progress of 100 is set, while 101 keeps the earlier value. The reply is result 0 in both
  // cases, so the client does not learn that a value was passed over.
  if (progress <= 100) session.SetProgress(progress);
  BeginReply(codec);
  codec.EndPack();
}

// The name is the client's computer name; the session's process text must be
// that name and a process number, so that no name reaches the tables of
// another computer or client.
bool OwnComputerName(std::string_view Process, std::string_view Name) {
  // An empty name would match any process text, and wildcards or path delimiters have no place in
  // a computer name.
  if (Name.empty() || Name.find_first_of("*?/\\") != std::string_view::npos) return false;
  // The process text must be longer than the name, as a number has to follow it. This also
  // guarantees that front() below has a character to read.
  if (Process.size() <= Name.size() || CompareTextNoCase(Process.substr(0, Name.size()), Name) != 0)
    return false;
  std::string_view number = Process.substr(Name.size());
  // The dot between name and number is optional. Process "PC1.204" with name "PC1" leaves ".204",
  // then "204", and is accepted; with name "PC" it leaves "1.204", whose dot is no digit, and is
  // refused. "PC1." leaves nothing and is refused too.
  if (number.front() == '.') number.remove_prefix(1);
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char C) {
    // The cast is needed because isdigit is undefined for a negative char, which a byte above 127
    // can be.
    return std::isdigit(static_cast<unsigned char>(C)) != 0;
  });
}

// Deletes the table files of the in-memory databases that the session opened
// (the sender's own), when the name given is its computer's; files in use
// stay. Other clients' and the server's own in-memory tables are never
// reached.
void ServeRemoveMemoryTables(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::string name = codec.UnpackString();
  TMORVATEngineManager& engine = EngineOf(Thread);
  // When the name is not the client's own, or the session has opened no in-memory database,
  // nothing is deleted and the reply is still result 0.
  if (OwnComputerName(Session.UserProcess(), name) && !Session.MemoryFolders().empty()) {
    // Data, index and BLOB files, each in its normal, temporary, upgrade and backup form: twelve
    // extensions. IsEngineFileName tests the same twelve, so a new kind of table file has to be
    // added in both places.
    const std::string extensions[] = {engine.DataExtension(),         engine.DataTempExtension(),
                                      engine.DataUpgradeExtension(),  engine.DataBackupExtension(),
                                      engine.IndexExtension(),        engine.IndexTempExtension(),
                                      engine.IndexUpgradeExtension(), engine.IndexBackupExtension(),
                                      engine.BlobExtension(),         engine.BlobTempExtension(),
                                      engine.BlobUpgradeExtension(),  engine.BlobBackupExtension()};
    rtl::TStringList files;
    // The engine lists its in-memory files without regard to who made them; the two tests in the
    // loop narrow the list to the table files of this session's folders.
    engine.GetFileNames(/*IsMemory=*/true, "*", /*IncludePath=*/true, /*IncludeExtensions=*/true,
                        files);
    for (std::int32_t i = 0; i < files.Count(); ++i) {
      // The normalized name serves the comparisons only. The delete below gets the name as the
      // engine listed it.
      const std::string file = NormalizePathDelimiters(files[i]);
      const bool ownFolder = std::any_of(
          Session.MemoryFolders().begin(), Session.MemoryFolders().end(),
          [&](const std::string& Folder) {
            // The closing delimiter keeps a folder from matching a longer neighbour: "mem/1" is a
            // prefix of "mem/12/a", but "mem/1/" is not.
            const std::string folder = NormalizePathDelimiters(AppendPathDelimiter(Folder));
            return file.size() > folder.size() &&
                   CompareFileName(std::string_view(file).substr(0, folder.size()), folder) == 0;
          });
      if (!ownFolder) continue;
      const bool tableFile =
          std::any_of(std::begin(extensions), std::end(extensions), [&](const std::string& E) {
            // An empty extension is left out because it would match the end of every file name.
            // The size test demands at least one character before the extension.
            return !E.empty() && file.size() > E.size() &&
                   CompareFileName(std::string_view(file).substr(file.size() - E.size()), E) == 0;
          });
      if (!tableFile) continue;
      // Each delete has its own try, so that one failure does not keep the remaining files from
      // being tried. The client is not told which files stayed.
      try {
        engine.DeleteFile(files[i], /*IsMemory=*/true);
      } catch (...) {
        // A file in use stays.
      }
    }
  }
  BeginReply(codec);
  codec.EndPack();
}

// ---- Databases

void ServeTableNames(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATDatabaseManager& database = DatabaseByHandle(Thread, Session);
  rtl::TStringList names;
  // The names are collected before the reply begins, so a failure while listing does not leave a
  // started success reply behind. The layout is the one PackNames writes: the count, then the
  // names.
  database.ListTableNames(names);
  TMORVATMessageCodec& codec = CodecOf(Thread);
  BeginReply(codec);
  codec.PackInteger(names.Count());
  for (std::int32_t i = 0; i < names.Count(); ++i)
    codec.PackString(names[i]);
  codec.EndPack();
}

void ServeOpenDatabase(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::string name = codec.UnpackString();
  // Older clients do not send this flag; for them it is false and nothing is unpacked.
  const bool keepTablesOpen =
      Thread.ClientVersion() >= KeepTablesOpenClientVersion ? codec.UnpackBoolean() : false;
  TMORVATServerConfiguration& configuration = Thread.ServerManager().Configuration();
  TMORVATSessionManager& session = *Session.SessionManager();
  const std::string user = Session.UserName();
  TMORVATDatabaseManager* database = nullptr;
  if (IsMemoryDatabaseName(name)) {
    // An in-memory database is not looked up in the configuration but opens in the session's own
    // folder. The folder is recorded with the session and the server only once the open has
    // succeeded; ServeRemoveMemoryTables later uses the session's list to find the files it may
    // delete.
    const std::string folder = Session.MemoryFolder();
    database = session.OpenDatabase(name, folder, keepTablesOpen, /*CompareNames=*/false);
    Session.AddMemoryFolder(folder);
    Thread.ServerManager().AddClientMemoryFolder(folder);
  } else {
    std::string path;
    // The lookup takes the user as well as the name and yields the folder to open. Whatever makes
    // it fail, the client gets the same not-found error.
    if (!configuration.CheckForDatabase(user, name, path))
      EngineOf(Thread).RaiseError(ErrDatabaseNotFound, {.DatabaseName = name});
    database = session.OpenDatabase(name, path, keepTablesOpen, /*CompareNames=*/true);
  }
  // If the reply cannot be completed the client never gets the handle and so could not close the
  // database. It is closed here before the exception goes on.
  try {
    BeginReply(codec);
    codec.PackInteger(database->Handle());
    codec.PackBoolean(database->ReadOnly());
    codec.EndPack();
    // Marks the database as opened by the client's own request. ServeCloseDatabase refuses a
    // handle without such a mark, so this call and UncountClientOpen there have to stay paired.
    Session.CountClientOpen(database->Handle());
  } catch (...) {
    session.CloseDatabase(database);
    throw;
  }
}

void ServeCloseDatabase(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATDatabaseManager& database = DatabaseByHandle(Thread, Session);
  // A database a statement opened, and whose handle the statement's reply
  // gave out, stays the statement's.
  if (!Session.UncountClientOpen(database.Handle())) RaiseInvalidRequest(Thread);
  // The database is not used after this call, and the reply carries nothing from it.
  Session.SessionManager()->CloseDatabase(&database);
  TMORVATMessageCodec& codec = CodecOf(Thread);
  BeginReply(codec);
  codec.EndPack();
}

void ServePassword(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                   std::uint16_t RequestCode) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  TMORVATSessionManager& session = *Session.SessionManager();
  // These passwords belong to the session's list; the user's own login password is changed by
  // ServeOwnPassword. Only adding and deleting one carry a string. The last branch takes any other
  // code, so the caller must pass no code but the three for passwords.
  if (RequestCode == REQUEST_ADDPASSWORD)
    session.AddPassword(codec.UnpackString());
  else if (RequestCode == REQUEST_DELPASSWORD)
    session.DeletePassword(codec.UnpackString());
  else
    session.DeleteAllPasswords();
  BeginReply(codec);
  codec.EndPack();
}

void ServeStartTransaction(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATDatabaseManager& database = DatabaseByHandle(Thread, Session);
  TMORVATMessageCodec& codec = CodecOf(Thread);
  std::vector<std::string> tables;
  // Older clients send no table list. Their list stays empty, which has the same effect as a count
  // below 1.
  if (Thread.ClientVersion() >= TransactionTablesClientVersion) {
    // A count below 1 starts a transaction on the whole database.
    const std::int32_t count = codec.UnpackInteger();
    if (count > 0) tables = UnpackNames(Thread, count);
  }
  database.StartTransaction(tables);
  BeginReply(codec);
  codec.EndPack();
}

void ServeEndTransaction(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                         std::uint16_t RequestCode) {
  TMORVATDatabaseManager& database = DatabaseByHandle(Thread, Session);
  TMORVATMessageCodec& codec = CodecOf(Thread);
  if (RequestCode == REQUEST_COMMITTRANS) {
    // The client's release-locks flag is read and not used: a remote commit
    // always ends the transaction.
    codec.UnpackBoolean();
    // The codec reads in sequence, so the unused flag had to be unpacked first; otherwise its
    // value would be taken for this one.
    const bool forceFlush = codec.UnpackBoolean();
    database.CommitTransaction(forceFlush, /*ReleaseLocks=*/true);
  } else {
    // A rollback request carries nothing beyond the database handle.
    database.RollbackTransaction();
  }
  BeginReply(codec);
  codec.EndPack();
}

void ServeBackup(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                 const TMORVATSessionRequestCallbacks& Callbacks) {
  TMORVATDatabaseManager& database = DatabaseByHandle(Thread, Session);
  // This comes on top of the reading right that DatabaseByHandle has already checked, so a backup
  // needs both. The test precedes the unpacking, and a user without the right gets nothing done.
  CheckRight(Thread, Session, database, RightBackup);
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::string backupName = codec.UnpackString();
  const std::string description = codec.UnpackString();
  const std::uint8_t compression = codec.UnpackByte();
  const std::vector<std::string> tables = UnpackNames(Thread, codec.UnpackInteger());
  const bool sendProgress = codec.UnpackBoolean();
  const bool sendLog = codec.UnpackBoolean();
  // From here on the resolved name is used and not the client's text, so that the file tested is
  // the file written.
  const std::string fileName = ConfineServerFileName(Session, database, backupName);
  // A backup written over a table's files or the folder's lock file would
  // destroy what the right to back up only lets one read.
  if (IsEngineFileName(fileName))
    EngineOf(Thread).RaiseError(ErrNotAuthorized,
                                {.UserName = Session.UserName(), .DatabaseName = database.Name()});
  bool done = false;
  {
    // The inner block ends the events before the reply is begun. They are cleared in the same way
    // when Backup throws.
    TBackupEvents events(database, Callbacks, sendProgress, sendLog);
    done = database.Backup(fileName, description, compression, tables, sendProgress, sendLog);
  }
  // A backup that returns false is still a reply of result 0 with the flag false; only an
  // exception becomes an error reply.
  BeginReply(codec);
  codec.PackBoolean(done);
  codec.EndPack();
}

void ServeBackupInfo(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATDatabaseManager& database = DatabaseByHandle(Thread, Session);
  // Looking into a backup file takes the right to restore, not the right to back up, as its
  // contents matter to someone about to restore it.
  CheckRight(Thread, Session, database, RightRestore);
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::string fileName = ConfineServerFileName(Session, database, codec.UnpackString());
  std::string description;
  rtl::TDateTime dateTime = 0;
  std::vector<std::string> tables;
  const bool done = database.BackupInfo(fileName, description, dateTime, tables);
  // The reply has the same four parts whether or not the file could be read. The client has to
  // look at the flag first, since the description, date and table names started out empty.
  BeginReply(codec);
  codec.PackBoolean(done);
  codec.PackString(description);
  codec.PackDouble(dateTime);
  PackNames(codec, tables);
  codec.EndPack();
}

void ServeRestore(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                  const TMORVATSessionRequestCallbacks& Callbacks) {
  // The parameters are those of a backup without the description and the compression: name,
  // tables, progress flag, log flag. Reading and restore rights are both needed.
  TMORVATDatabaseManager& database = DatabaseByHandle(Thread, Session);
  CheckRight(Thread, Session, database, RightRestore);
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::string backupName = codec.UnpackString();
  const std::vector<std::string> tables = UnpackNames(Thread, codec.UnpackInteger());
  const bool sendProgress = codec.UnpackBoolean();
  const bool sendLog = codec.UnpackBoolean();
  const std::string fileName = ConfineServerFileName(Session, database, backupName);
  bool done = false;
  {
    // As for a backup, the events live just for the call and are gone before the reply begins.
    TBackupEvents events(database, Callbacks, sendProgress, sendLog);
    done = database.Restore(fileName, tables, sendProgress, sendLog);
  }
  BeginReply(codec);
  codec.PackBoolean(done);
  codec.EndPack();
}

// ---- The user's own requests and the server's information

void ServeOwnPassword(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::string user = codec.UnpackString();
  const std::string password = codec.UnpackString();
  // The configuration is asked to change the password only when the name is the session's own,
  // compared without regard to case. Another user's name and a failed change give the same error,
  // so the reply does not tell whether that other user exists.
  if (CompareTextNoCase(user, Session.UserName()) != 0 ||
      !Thread.ServerManager().Configuration().ModifyUserPassword(user, password))
    EngineOf(Thread).RaiseError(ErrUserNotFound, {.UserName = user});
  BeginReply(codec);
  codec.EndPack();
}

void ServeOwnRights(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::string databaseName = codec.UnpackString();
  const std::string user = codec.UnpackString();
  TMORVATServerConfiguration& configuration = Thread.ServerManager().Configuration();
  TMORVATEngineManager& engine = EngineOf(Thread);
  // Tested before the database is looked up, so a question about another user gets the same answer
  // whether or not the database exists.
  if (CompareTextNoCase(user, Session.UserName()) != 0)
    engine.RaiseError(ErrDatabaseUserNotFound, {.UserName = user, .DatabaseName = databaseName});
  std::string description;
  std::string path;
  if (!configuration.GetDatabase(databaseName, description, path))
    engine.RaiseError(ErrDatabaseNotFound, {.DatabaseName = databaseName});
  std::uint32_t rights = 0;
  if (!configuration.GetDatabaseUser(databaseName, user, rights))
    engine.RaiseError(ErrDatabaseUserNotFound, {.UserName = user, .DatabaseName = databaseName});
  BeginReply(codec);
  // The mask travels as a signed integer with its bits unchanged: reading and backup together
  // arrive as 513.
  codec.PackInteger(static_cast<std::int32_t>(rights));
  codec.EndPack();
}

void ServeServerInformation(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                            std::uint16_t RequestCode) {
  TMORVATServerManager& server = Thread.ServerManager();
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::string user = Session.UserName();
  BeginReply(codec);
  switch (RequestCode) {
    // The lists of databases and procedures are asked for in the name of the session's user, with
    // the configuration's check switched on; the remaining answers do not depend on who asks.
    case REQUEST_GETDBNAMES:
      PackNames(codec, server.Configuration().GetDatabaseList(user, /*Check=*/true));
      break;
    case REQUEST_GETPROCNAMES:
      PackNames(codec, server.Configuration().GetProcedureList(user, /*Check=*/true));
      break;
    case REQUEST_GETSERVERNAME:
      codec.PackString(server.Name());
      break;
    case REQUEST_GETSERVERDESC:
      codec.PackString(server.Description());
      break;
    case REQUEST_GETDATETIME:
      codec.PackDouble(server.EngineManager().Clock().Now());
      break;
    // Reached for REQUEST_GETUTCDATETIME. A code newly routed here by ServeSessionRequest needs
    // its own case, or it would be answered with the UTC time.
    default:
      codec.PackDouble(server.GetUTCDateTime());
      break;
  }
  codec.EndPack();
}

}  // namespace

// One log record about the connection's request.
void LogRequest(TMORVATBaseServerThread& Thread, TLogCategory Category, TLogEventType EventType,
                std::int32_t SessionHandle, std::string_view UserName, std::string_view Text) {
  // The request code comes from the codec, so this may be called only while the thread serves a
  // connection. The client fields are those SetClient stored, which is why connect and reconnect
  // set them before they can refuse.
  Thread.ServerManager().LogEvent({.Category = Category,
                                   .EventType = EventType,
                                   .SessionHandle = SessionHandle,
                                   .ThreadID = Thread.ThreadID(),
                                   .RequestCode = Thread.Codec()->ReceivedCode(),
                                   .UserName = UserName,
                                   .Encrypted = Thread.ClientEncrypted(),
                                   .Address = Thread.ClientAddress(),
                                   .UniqueID = Thread.ClientUniqueID(),
                                   .ClientVersion = Thread.ClientVersion(),
                                   .Text = Text});
}

// ---------------------------------------------------------------------------
// Connect, reconnect, login, logout

bool ServeConnect(TMORVATBaseServerThread& Thread) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::int64_t version = codec.UnpackInt64();
  const bool encrypted = codec.UnpackBoolean();
  const std::string process = codec.UnpackString();
  const std::int32_t threadValue = codec.UnpackInteger();
  // The unique ID stays empty for now, because the session that supplies it does not exist yet.
  // Setting the other fields here lets the log record of a refusal name the client's version and
  // encryption.
  Thread.SetClient(version, encrypted, process, threadValue, {});
  ApplyClient(Thread);
  TMORVATServerManager& server = Thread.ServerManager();
  const auto refuse = [&](TMORVATErrorCode Code, TLogEventType EventType, std::string_view Text) {
    Refuse(Thread, Code);
    LogRequest(Thread, lcWarning, EventType, 0, {}, Text);
    return false;
  };
  // Integer division leaves the major version: 40000 to 49999 give 4 and pass, while 39999 gives 3
  // and 50000 gives 5, and both are refused. The checks run in this order, so a client that fails
  // several of them is told of the first.
  if (version / 10000 != 4)
    return refuse(ErrVersionMismatch, leVersionMismatch,
                  "Connection rejected, incorrect client version");
  if (server.EncryptedOnly() && !encrypted)
    return refuse(ErrEncryptionRequired, leEncryptionMismatch,
                  "Connection rejected, encrypted connection required");
  if (!server.CheckMaxConnections())
    return refuse(ErrMaxConnections, leMaxConnect, "Connection rejected, max connections reached");
  if (!server.Configuration().CheckIPAddress(Thread.ClientAddress()))
    return refuse(ErrAddressBlocked, leAddressBlock, "Connection rejected, address is blocked");
  // The session is made only after all checks have passed, so a refusal has nothing to undo. It
  // comes back locked, and both ways out below must unlock it.
  TMORVATServerSession* session = server.ConnectServerSession(Thread);
  try {
    // Stored again, now with the unique ID the new session was given, so that the log record below
    // carries it.
    Thread.SetClient(version, encrypted, process, threadValue, session->UserUniqueID());
    BeginReply(codec);
    codec.PackInteger(session->Handle());
    codec.PackInt64(ServerEngineVersion);
    // The build number, and the unique ID after the tag, go only to clients new enough to expect
    // them. An older client reads the values by position and would take the build number for the
    // start of the tag.
    if (version >= BuildNumberClientVersion) codec.PackInteger(ServerBuildNumber);
    codec.PackString(ServerTag);
    if (version >= UniqueIDClientVersion) codec.PackString(session->UserUniqueID());
    codec.EndPack();
    LogRequest(Thread, lcInformation, leConnect, session->Handle(), {}, "Connection accepted");
  } catch (...) {
    session->Unlock();
    throw;
  }
  session->Unlock();
  return true;
}

// Attaches the connection to a session made earlier, named by the handle the client kept. True
// means the reply of acceptance was built; false means a refusal was built and logged.
bool ServeReconnect(TMORVATBaseServerThread& Thread) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::int64_t version = codec.UnpackInt64();
  const std::int32_t oldHandle = codec.UnpackInteger();
  const bool encrypted = codec.UnpackBoolean();
  const std::string process = codec.UnpackString();
  const std::int32_t threadValue = codec.UnpackInteger();
  // Older clients send no unique ID. Theirs is empty, and reading one would go past the end of
  // their message.
  const std::string uniqueID = version >= UniqueIDClientVersion ? codec.UnpackString() : "";
  Thread.SetClient(version, encrypted, process, threadValue, uniqueID);
  ApplyClient(Thread);
  TMORVATServerManager& server = Thread.ServerManager();
  const auto refuse = [&](TMORVATErrorCode Code, TLogEventType EventType, std::string_view Text) {
    Refuse(Thread, Code);
    // Logged under the handle the client claims, which need not belong to an existing session.
    LogRequest(Thread, lcWarning, EventType, oldHandle, {}, Text);
    return false;
  };
  if (server.EncryptedOnly() && !encrypted)
    return refuse(ErrEncryptionRequired, leEncryptionMismatch,
                  "Re-connection rejected, encrypted connection required");
  if (!server.CheckMaxConnections())
    return refuse(ErrMaxConnections, leMaxConnect,
                  "Re-connection rejected, max connections reached");
  if (!server.Configuration().CheckIPAddress(Thread.ClientAddress()))
    return refuse(ErrAddressBlocked, leAddressBlock, "Re-connection rejected, address is blocked");
  TMORVATServerSession* session = nullptr;
  // A result of 0 also sets session, which the log record below relies on. Apart from the
  // connection limit, any other code becomes ErrConnectFailed, so the client learns no closer
  // reason.
  switch (server.ReconnectCheckedServerSession(Thread, oldHandle, session)) {
    case 0:
      break;
    case ErrMaxConnections:
      return refuse(ErrMaxConnections, leMaxConnect,
                    "Re-connection rejected, max user connections reached");
    default:
      return refuse(ErrConnectFailed, leNoSession, "Re-connection rejected, session not found");
  }
  BeginReply(codec);
  codec.EndPack();
  LogRequest(Thread, lcInformation, leReconnect, session->Handle(), session->UserName(),
             "Re-connection accepted");
  return true;
}

// Reads an encrypted block holding a length byte and the user, a length byte and the password,
// then padding to a multiple of 8. For a user of 4 letters and a password of 6 that is 1 + 4 + 1 +
// 6 = 12 bytes, padded to 16: the user starts at index 1, the second length is at index 5 and the
// password starts at index 6.
bool ServeLogin(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATMessageCodec& codec = CodecOf(Thread);
  const std::int32_t size = codec.UnpackInteger();
  std::vector<std::uint8_t> block(MaxLoginBlockSize);
  std::uint32_t length = 0;
  bool sound = false;
  // Fewer than 4 bytes cannot hold even the length of the block; sound then stays false.
  if (codec.RemainingReplySize() >= MinStringParameter) {
    // A block longer than any client sends is not read.
    try {
      length = codec.Unpack(block.data(), MaxLoginBlockSize);
      sound = true;
    } catch (const EMORVATEngineError&) {
      // The request is not ended here. A bad block runs on to the login check and is answered like
      // a wrong password.
      sound = false;
    }
  }
  // The block is decrypted only when its size is the one declared, whole
  // 8-byte blocks, and the two lengths inside it lie within it.
  std::string user;
  std::string password;
  // The sign is tested before the cast, so a negative size cannot pass as a large unsigned one. A
  // size of 16 with 16 bytes received passes; 12 fails the test for whole blocks.
  sound = sound && size > 0 && static_cast<std::uint32_t>(size) == length && size % 8 == 0;
  if (sound) {
    Thread.ServerManager().DecryptLoginBuffer(block.data(), size);
    const std::size_t userLength = block[0];
    // The second length byte sits at index 1 + userLength and must lie inside the block. In a
    // block of 16 a user length of 14 puts it at index 15, the last byte; 15 would put it past the
    // end.
    sound = 1 + userLength < static_cast<std::size_t>(size);
    if (sound) {
      const std::size_t passwordLength = block[1 + userLength];
      // Equality is allowed here, as a block may be filled exactly and have no padding.
      sound = 2 + userLength + passwordLength <= static_cast<std::size_t>(size);
      if (sound) {
        user.assign(reinterpret_cast<const char*>(block.data()) + 1, userLength);
        password.assign(reinterpret_cast<const char*>(block.data()) + 2 + userLength,
                        passwordLength);
      }
    }
  }
  TMORVATServerManager& server = Thread.ServerManager();
  TMORVATServerConfiguration& configuration = server.Configuration();
  const std::int32_t handle = Session.Handle();
  // The user is captured by reference, so the log shows the name read from the block, or an empty
  // one when the block was not sound.
  const auto refuse = [&](TMORVATErrorCode Code, TLogEventType EventType, std::string_view Text) {
    Refuse(Thread, Code);
    LogRequest(Thread, lcWarning, EventType, handle, user, Text);
    return false;
  };
  // Asked before the password is checked, so while logins are denied the reply says nothing about
  // whether the password was right.
  if (configuration.DenyLogins())
    return refuse(ErrServerDeniesLogins, leLoginDenied, "Login denied");
  // The order matters: LoginUser is not called with names from an unsound block. Both causes share
  // one code and one log text.
  if (!sound || !configuration.LoginUser(user, password))
    return refuse(ErrInvalidLogin, leInvalidLogin, "Invalid login");
  if (!configuration.CheckUserMaxConnections(user))
    return refuse(ErrMaxConnections, leMaxConnect,
                  "Connection rejected, max user connections reached");
  // If the session cannot be logged in, the user must not stay counted as connected with the
  // configuration. DisconnectUser takes that back before the exception goes on.
  try {
    server.LoginServerSession(Session, user);
  } catch (...) {
    configuration.DisconnectUser(user);
    throw;
  }
  BeginReply(codec);
  codec.EndPack();
  LogRequest(Thread, lcInformation, leLogin, handle, user, "Login");
  return true;
}

void ServeLogout(TMORVATBaseServerThread& Thread) {
  // The session is found by the handle kept in the thread, since a logout is served without a
  // session being looked up or locked first. No reply is built here.
  Thread.ServerManager().RemoveServerSession(Thread.SessionHandle());
}

// ---------------------------------------------------------------------------
// The other requests

bool IsSessionRequest(std::uint16_t RequestCode) {
  // Holds the same codes as the switch in ServeSessionRequest, and the two must change together. A
  // code listed only here would be taken on and then raise ErrInvalidRequest there.
  switch (RequestCode) {
    case REQUEST_SESSIONPARAMS:
    case REQUEST_DELALLMEMTABLES:
    case REQUEST_GETTABLENAMES:
    case REQUEST_OPENDATADIR:
    case REQUEST_CLOSEDATADIR:
    case REQUEST_ADDPASSWORD:
    case REQUEST_DELPASSWORD:
    case REQUEST_DELALLPASSWORDS:
    case REQUEST_STARTTRANS:
    case REQUEST_COMMITTRANS:
    case REQUEST_ROLLBACKTRANS:
    case REQUEST_BACKUP:
    case REQUEST_BACKUPINFO:
    case REQUEST_RESTORE:
    case RequestModifyUserPassword:
    case REQUEST_GETDBNAMES:
    case REQUEST_GETPROCNAMES:
    case REQUEST_GETDBUSER:
    case REQUEST_GETSERVERNAME:
    case REQUEST_GETSERVERDESC:
    case REQUEST_GETDATETIME:
    case REQUEST_GETUTCDATETIME:
      return true;
    default:
      return false;
  }
}

// Expects the session to be logged in and locked for the request. When it returns normally a reply
// has been built; a failure leaves it as an exception. The callbacks are used by backup and
// restore alone.
void ServeSessionRequest(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                         std::uint16_t RequestCode,
                         const TMORVATSessionRequestCallbacks& Callbacks) {
  switch (RequestCode) {
    case REQUEST_SESSIONPARAMS:
      return ServeSessionParams(Thread, Session);
    case REQUEST_DELALLMEMTABLES:
      return ServeRemoveMemoryTables(Thread, Session);
    case REQUEST_GETTABLENAMES:
      return ServeTableNames(Thread, Session);
    case REQUEST_OPENDATADIR:
      return ServeOpenDatabase(Thread, Session);
    case REQUEST_CLOSEDATADIR:
      return ServeCloseDatabase(Thread, Session);
    case REQUEST_ADDPASSWORD:
    case REQUEST_DELPASSWORD:
    case REQUEST_DELALLPASSWORDS:
      return ServePassword(Thread, Session, RequestCode);
    case REQUEST_STARTTRANS:
      return ServeStartTransaction(Thread, Session);
    case REQUEST_COMMITTRANS:
    case REQUEST_ROLLBACKTRANS:
      return ServeEndTransaction(Thread, Session, RequestCode);
    case REQUEST_BACKUP:
      return ServeBackup(Thread, Session, Callbacks);
    case REQUEST_BACKUPINFO:
      return ServeBackupInfo(Thread, Session);
    case REQUEST_RESTORE:
      return ServeRestore(Thread, Session, Callbacks);
    case RequestModifyUserPassword:
      return ServeOwnPassword(Thread, Session);
    case REQUEST_GETDBUSER:
      return ServeOwnRights(Thread, Session);
    case REQUEST_GETDBNAMES:
    case REQUEST_GETPROCNAMES:
    case REQUEST_GETSERVERNAME:
    case REQUEST_GETSERVERDESC:
    case REQUEST_GETDATETIME:
    case REQUEST_GETUTCDATETIME:
      return ServeServerInformation(Thread, Session, RequestCode);
    default:
      RaiseInvalidRequest(Thread);
  }
}

// ---------------------------------------------------------------------------
// Server file names

namespace {

// The name resolved below the database's folder (or, with FolderItself, the
// folder itself too); else 11288.
std::string ConfineBelowDatabase(TMORVATServerSession& Session,
                                 const TMORVATDatabaseManager& Database, std::string_view FileName,
                                 bool FolderItself) {
  namespace fs = std::filesystem;
  // Declared to return a string so that the checks below can write return refuse(); RaiseError
  // throws, so no value ever comes back.
  const auto refuse = [&]() -> std::string {
    Session.ServerManager().EngineManager().RaiseError(
        ErrNotAuthorized, {.UserName = Session.UserName(), .DatabaseName = Database.Name()});
  };
  // The in-memory database has no folder; the session's folder of canned
  // results is the server's temporary folder, shared with whatever else
  // runs there.
  if (Database.InMemory() || Database.Directory().empty() || Session.PrivateDatabase(Database))
    return refuse();
  std::string name(FileName);
  // Clients may send Windows delimiters. Turned into slashes, "sub\\a" becomes a folder and a
  // name, and a ".." between backslashes is resolved as a step upwards instead of passing as part
  // of a file name.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (FolderItself) {
    // A folder may be given as "out/", which becomes "out". A lone "/" is kept and then refused
    // below, as is an empty name.
    while (name.size() > 1 && name.back() == '/')
      name.pop_back();
  }
  if (name.empty() || name.back() == '/') return refuse();
  std::error_code error;
  // weakly_canonical follows the links in the part that exists and removes "." and ".." from the
  // rest. The folder and the name go through it alike, since otherwise a linked database folder
  // would not be a prefix of its own files.
  std::string folder = fs::weakly_canonical(fs::path(Database.Directory()), error).string();
  if (error) return refuse();
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  fs::path path(name);
  // A relative name starts at the database's folder, not at the server's working directory. An
  // absolute one is taken as it is and has to pass the same test below.
  if (path.is_relative()) path = fs::path(Database.Directory()) / path;
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return refuse();
  // Below the folder: the folder, a delimiter and at least one more name.
  std::string text = resolved.string();
  while (FolderItself && text.size() > 1 && text.back() == '/')
    text.pop_back();
  if (FolderItself && text == folder) return text;
  // With the folder "/data/sales" (11 characters), "/data/sales/b" passes. "/data/sales2/b" has
  // the same first 11 characters but a "2" where the delimiter must be, and "/data/sales/../b" has
  // already become "/data/b", which is too short. The length test also keeps the index within the
  // text.
  if (text.size() <= folder.size() + 1 || text.compare(0, folder.size(), folder) != 0 ||
      text[folder.size()] != '/')
    return refuse();
  // The existing part has no links left; a link in the rest points nowhere
  // yet, and a file written through it would be made wherever it points.
  for (fs::path part = resolved; part.string().size() > folder.size() && part.has_relative_path();
       part = part.parent_path()) {
    // symlink_status looks at the link itself and not at its target, so a link whose target is
    // missing is still found. Parts that do not exist yet are no links and pass. The walk goes up
    // from the name and stops at the folder.
    if (fs::is_symlink(fs::symlink_status(part, error))) return refuse();
  }
  // Callers must use this resolved path and not the name they passed in, as the checks hold for
  // the resolved one.
  return text;
}

}  // namespace

// The database's folder itself is refused: "." resolves to the folder and fails the length test.
std::string ConfineServerFileName(TMORVATServerSession& Session,
                                  const TMORVATDatabaseManager& Database,
                                  std::string_view FileName) {
  return ConfineBelowDatabase(Session, Database, FileName, /*FolderItself=*/false);
}

// Differs from ConfineServerFileName in accepting the database's folder itself, so "." returns
// that folder, and in ignoring delimiters at the end of the name.
std::string ConfineServerFolder(TMORVATServerSession& Session,
                                const TMORVATDatabaseManager& Database,
                                std::string_view FolderName) {
  return ConfineBelowDatabase(Session, Database, FolderName, /*FolderItself=*/true);
}

// Tells whether a path names the engine's lock file or a table file, judged by the name alone
// without looking at the disk. It splits at "/" only, so it expects a path as
// ConfineServerFileName returns it.
bool IsEngineFileName(std::string_view Path) {
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::size_t slash = Path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? Path : Path.substr(slash + 1);
  if (AnsiSameText(name, engine.LockFileName())) return true;
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  // The extension runs from the last dot and includes it: "a.b.c" is tested as ".c". A name
  // without a dot can match only the lock file, which was tested before.
  const std::string_view extension = name.substr(dot);
  for (const std::string* known :
       {&engine.DataExtension(), &engine.IndexExtension(), &engine.BlobExtension(),
        &engine.DataBackupExtension(), &engine.IndexBackupExtension(),
        &engine.BlobBackupExtension(), &engine.DataUpgradeExtension(),
        &engine.IndexUpgradeExtension(), &engine.BlobUpgradeExtension(),
        &engine.DataTempExtension(), &engine.IndexTempExtension(), &engine.BlobTempExtension()})
    if (AnsiSameText(extension, *known)) return true;
  return false;
}

}  // namespace morvat
