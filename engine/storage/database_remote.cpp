// The database manager of a remote session: its table list, transactions,
// backup and restore are requests to the server.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

// The server versions from which a start of transaction carries its table
// list (4.06).
constexpr std::int64_t TransactionTablesVersion = 40600;
// The callbacks of a backup or restore.
constexpr std::uint16_t CallbackSteppedProgress = 4;
// The two payloads differ: a stepped progress carries a string and then a word, a log only a
// string. ServeCallback has to unpack them in that form.
constexpr std::uint16_t CallbackLog = 5;

// A count of items that follow in the reply, each at least a 4-byte length:
// 15002 when it is negative or more than the reply can hold.
std::int32_t ReplyCount(TMORVATRemoteSession& Session) {
  const std::int32_t count = Session.UnpackInteger();
  // The division turns the bytes left into the largest possible count: with 10 bytes left the
  // limit is 2, so a count of 3 is refused. Callers rely on this bound when they loop or reserve
  // memory by the count.
  if (count < 0 || count > Session.RemainingReplySize() / 4)
    GetEngineManager().RaiseError(ErrUncompressing, {.RemoteName = Session.GetRemoteLocation()});
  return count;
}

// Writes the count first and then the strings, the same layout that ReplyCount and its callers
// read from a reply. An empty list is sent as a lone 0.
void PackNames(TMORVATRemoteSession& Session, const std::vector<std::string>& Names) {
  Session.PackInteger(static_cast<std::int32_t>(Names.size()));
  for (const std::string& name : Names)
    Session.PackString(name);
}

}  // namespace

// A name longer than MaxDatabaseNameLength is cut to it, a shorter one is kept whole. RemoteID is
// the number by which the server knows this database, and each request here packs it first.
TMORVATDatabaseManager::TMORVATDatabaseManager(TMORVATSessionManager& Owner,
                                               std::string_view NewName, std::int32_t RemoteID,
                                               bool ReadOnly)
    : FSessionManager(Owner),
      FRemote(true),
      FRemoteID(RemoteID),
      FName(NewName.substr(0, MaxDatabaseNameLength)),
      FReadOnly(ReadOnly) {}

// The session is looked up again at each call and not kept, so a missing one is reported as
// ErrConnectFailed before anything is packed.
TMORVATRemoteSession& TMORVATDatabaseManager::Remote() const {
  TMORVATRemoteSession* session = FSessionManager.RemoteSession();
  if (session == nullptr) GetEngineManager().RaiseError(ErrConnectFailed);
  return *session;
}

// Runs inside the Exchange of a backup or restore and unpacks from the same session as that
// request. The result tells Exchange whether the type was handled; for an unknown type nothing is
// unpacked.
bool TMORVATDatabaseManager::ServeCallback(std::uint16_t CallbackType) {
  TMORVATRemoteSession& session = Remote();
  if (CallbackType == CallbackSteppedProgress) {
    const std::string step = session.UnpackString();
    const std::uint16_t percent = session.UnpackWord();
    // The cap comes before the narrowing because a bare cast would wrap: 300 would become 44,
    // while here it becomes 255. Values from 101 to 255 pass unchanged.
    DoSteppedProgress(step, static_cast<std::uint8_t>(std::min<std::uint16_t>(percent, 255)));
    return true;
  }
  if (CallbackType == CallbackLog) {
    DoLog(session.UnpackString());
    return true;
  }
  return false;
}

void TMORVATDatabaseManager::RemoteListTableNames(rtl::TStringList& TableNameList) {
  // Cleared ahead of the request, so a failed exchange leaves an empty list and not the names of
  // an earlier call.
  TableNameList.Clear();
  TMORVATRemoteRequest request(Remote(), REQUEST_GETTABLENAMES);
  TMORVATRemoteSession& session = request.Session();
  session.PackInteger(FRemoteID);
  request.Exchange();
  const std::int32_t count = ReplyCount(session);
  for (std::int32_t i = 0; i < count; ++i)
    TableNameList.Add(session.UnpackString());
}

bool TMORVATDatabaseManager::RemoteTableExists(std::string_view SearchTableName) {
  TMORVATRemoteRequest request(Remote(), REQUEST_TABLEEXISTS);
  TMORVATRemoteSession& session = request.Session();
  session.PackInteger(FRemoteID);
  session.PackString(SearchTableName);
  request.Exchange();
  return session.UnpackBoolean();
}

// The inner block ends the start request before the trigger fires, so the trigger, or the rollback
// after it, does not run while that request object is still alive.
void TMORVATDatabaseManager::RemoteStartTransaction(const std::vector<std::string>& TablesList) {
  {
    TMORVATRemoteRequest request(Remote(), REQUEST_STARTTRANS);
    TMORVATRemoteSession& session = request.Session();
    session.PackInteger(FRemoteID);
    // An older server starts a transaction over the whole database.
    if (session.RemoteEngineVersion() >= TransactionTablesVersion) PackNames(session, TablesList);
    request.Exchange();
  }
  // Set only once the exchange has succeeded, so a refused start leaves the state as it was, and
  // set before the trigger, so its handler already finds the transaction active.
  FInTransaction = true;
  FRestrictedTransaction = !TablesList.empty();
  try {
    FireTransactionTrigger(TransactionStarted, TablesList.empty() ? nullptr : &TablesList);
  } catch (...) {
    // A failing start trigger takes the start back.
    try {
      TMORVATRemoteRequest request(Remote(), REQUEST_ROLLBACKTRANS);
      request.Session().PackInteger(FRemoteID);
      request.Exchange();
    } catch (...) {
      // The trigger's failure is the one to report.
    }
    // Cleared whether or not the rollback request got through. The inner catch has ended by then,
    // so the rethrow below passes on the trigger's exception.
    FInTransaction = false;
    FRestrictedTransaction = false;
    throw;
  }
}

// Any code other than REQUEST_COMMITTRANS ends locally as a rollback and sends only the database
// number.
void TMORVATDatabaseManager::RemoteEndTransaction(std::uint16_t RequestCode, bool ForceFlush,
                                                  bool ReleaseLocks) {
  {
    TMORVATRemoteRequest request(Remote(), RequestCode);
    TMORVATRemoteSession& session = request.Session();
    session.PackInteger(FRemoteID);
    if (RequestCode == REQUEST_COMMITTRANS) {
      // The order on the wire is ReleaseLocks and then ForceFlush, the reverse of the parameters.
      session.PackBoolean(ReleaseLocks);
      session.PackBoolean(ForceFlush);
    }
    // If this throws, EndTransaction is not reached and the local state still shows an open
    // transaction.
    request.Exchange();
  }
  // The server ends its transaction at every commit.
  EndTransaction(RequestCode == REQUEST_COMMITTRANS ? TransactionCommitted : TransactionRolledBack);
}

// Brings the local state in line with a transaction event without sending a request. Events that
// change nothing are dropped: a second start while in a transaction, or an end while in none,
// fires no trigger.
void TMORVATDatabaseManager::FollowRemoteTransaction(std::uint8_t TriggerType,
                                                     const std::vector<std::string>& Tables) {
  if (TriggerType != TransactionStarted) {
    if (FInTransaction) EndTransaction(TriggerType);
    return;
  }
  if (FInTransaction) return;
  FInTransaction = true;
  FRestrictedTransaction = !Tables.empty();
  FireTransactionTrigger(TransactionStarted, Tables.empty() ? nullptr : &Tables);
}

bool TMORVATDatabaseManager::RemoteBackup(std::string_view BackupName,
                                          std::string_view BackupDescription,
                                          std::uint8_t Compression,
                                          const std::vector<std::string>& BackupTables,
                                          bool SendProgress, bool SendLog) {
  // Comes before the request is built, so nothing is sent if the check raises.
  CheckTransaction();
  TMORVATRemoteRequest request(Remote(), REQUEST_BACKUP);
  TMORVATRemoteSession& session = request.Session();
  session.PackInteger(FRemoteID);
  session.PackString(BackupName);
  session.PackString(BackupDescription);
  session.PackByte(Compression);
  PackNames(session, BackupTables);
  session.PackBoolean(SendProgress);
  session.PackBoolean(SendLog);
  // Progress and log callbacks are served while this call waits; the boolean unpacked afterwards
  // is the server's final result.
  request.Exchange([this](std::uint16_t CallbackType) { return ServeCallback(CallbackType); });
  return session.UnpackBoolean();
}

bool TMORVATDatabaseManager::RemoteBackupInfo(std::string_view BackupName,
                                              std::string& BackupDescription,
                                              rtl::TDateTime& BackupDateTime,
                                              std::vector<std::string>& BackupTables) {
  BackupTables.clear();
  TMORVATRemoteRequest request(Remote(), REQUEST_BACKUPINFO);
  TMORVATRemoteSession& session = request.Session();
  session.PackInteger(FRemoteID);
  session.PackString(BackupName);
  request.Exchange();
  // The reply is read in full into locals, even when the result is false. If unpacking fails
  // midway, the caller's description and date keep their old values, and only BackupTables has
  // already been emptied.
  const bool result = session.UnpackBoolean();
  std::string description = session.UnpackString();
  const rtl::TDateTime dateTime = session.UnpackDouble();
  const std::int32_t count = ReplyCount(session);
  std::vector<std::string> tables;
  // ReplyCount has ruled out a negative count, which this cast would turn into a huge size.
  tables.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i)
    tables.push_back(session.UnpackString());
  if (!result) return false;
  BackupDescription = std::move(description);
  BackupDateTime = dateTime;
  BackupTables = std::move(tables);
  return true;
}

bool TMORVATDatabaseManager::RemoteRestore(std::string_view BackupName,
                                           const std::vector<std::string>& BackupTables,
                                           bool SendProgress, bool SendLog) {
  CheckTransaction();
  TMORVATRemoteRequest request(Remote(), REQUEST_RESTORE);
  TMORVATRemoteSession& session = request.Session();
  session.PackInteger(FRemoteID);
  session.PackString(BackupName);
  // Unlike a backup request, no description or compression goes between the name and the tables.
  PackNames(session, BackupTables);
  session.PackBoolean(SendProgress);
  session.PackBoolean(SendLog);
  request.Exchange([this](std::uint16_t CallbackType) { return ServeCallback(CallbackType); });
  return session.UnpackBoolean();
}

}  // namespace morvat
