/*
 * Binds a database component to a session and, while connected, holds the database manager opened
 * through that session. A non-null FHandle is what counts as connected, so the setters and
 * operations check it before they act. The binding made at construction is looked up again by name
 * on loading, on a change of session name and on each connect. Disconnecting runs the other way:
 * datasets close first, then the handle goes back to the session manager. Transactions, backups
 * and restores convert their texts to engine text and pass them on to that manager.
 */
#include "engine/components/database_component.h"

#include <algorithm>
#include <vector>

#include "engine/base/name_helpers.h"
#include "engine/components/component_messages.h"
#include "engine/components/components_unit.h"
#include "engine/components/engine_component.h"
#include "engine/components/engine_instance.h"
#include "engine/components/engine_text.h"
#include "engine/components/session_component.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/dataset/dataset.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/strings.h"

namespace morvat {

namespace {

// Works on its own copy, so the caller's text stays as it was. "C:/Data/Tolva" becomes
// "C:\Data\Tolva", which is also the form an error message then shows.
std::u16string WithBackslashes(std::u16string Text) {
  std::replace(Text.begin(), Text.end(), u'/', u'\\');
  return Text;
}

// The database manager's progress and log events wired to the handlers for
// the length of one operation (only those assigned), and unwired on every
// path.
class TWiredEvents {
 public:
  TWiredEvents(TMORVATDatabaseManager& Manager, dataset::TObject* Sender,
               const TSteppedProgressEvent& Progress, const TLogEvent& Log)
      : FManager(Manager) {
    // The lambdas keep references to the handlers, not copies, so both must outlive this object.
    // The callers here pass the component's own event members.
    if (Progress)
      FManager.OnSteppedProgress = [Sender, &Progress](const std::string& Step,
                                                       std::uint8_t PercentDone) {
        Progress(Sender, FrameworkText(Step), PercentDone);
      };
    if (Log)
      FManager.OnLog = [Sender, &Log](const std::string& Line) {
        Log(Sender, FrameworkText(Line));
      };
  }
  ~TWiredEvents() {
    // Both events are cleared whether or not the constructor set them; a handler that was on the
    // manager before is not put back.
    FManager.OnSteppedProgress = nullptr;
    FManager.OnLog = nullptr;
  }
  // A copy would unwire the events when it was destroyed, while the first object still needed
  // them.
  TWiredEvents(const TWiredEvents&) = delete;
  TWiredEvents& operator=(const TWiredEvents&) = delete;

 private:
  TMORVATDatabaseManager& FManager;
};

// The session a new database binds to: the owner when it is a session, else
// the owner's automatic session, else the default session.
TMORVATSession* FirstSession(dataset::TComponent* Owner) {
  // A null owner makes the cast give null, so it falls through to the default session.
  if (auto* session = dynamic_cast<TMORVATSession*>(Owner)) return session;
  if (Owner != nullptr) {
    for (int i = 0; i < Owner->ComponentCount(); ++i) {
      auto* session = dynamic_cast<TMORVATSession*>(Owner->Components(i));
      if (session != nullptr && session->AutoSessionName()) return session;
    }
  }
  return GetDefaultSession();
}

}  // namespace

TMORVATDatabase::TMORVATDatabase(dataset::TComponent* AOwner) : TCustomConnection(AOwner) {
  if (TMORVATSession* session = FirstSession(AOwner)) {
    // The name is kept beside the pointer because ResolveSession later looks the session up by
    // name.
    FSessionName = session->SessionName();
    Bind(session);
  }
}

TMORVATDatabase::~TMORVATDatabase() {
  // Marked first: a session's CloseDatabase reached from a dataset that
  // lets go must not free the database again.
  SetComponentState(dataset::csDestroying);
  // The disconnect comes before Unbind because DoDisconnect gives the handle back through
  // FSession, which Unbind clears.
  DisconnectDetaching();
  Unbind();
  NotifyDestruction();
}

// ---------------------------------------------------------------------------
// Connection

bool TMORVATDatabase::InTransaction() const {
  return FHandle != nullptr && FHandle->InTransaction();
}

void TMORVATDatabase::CheckConnected() const {
  if (FHandle == nullptr) dataset::DatabaseError(messages::DatabaseClosed, this);
}

void TMORVATDatabase::CheckDisconnected() const {
  if (FHandle != nullptr) dataset::DatabaseError(messages::DatabaseOpen, this);
}

// Overwrites FSession without releasing an earlier one, so a bound component must go through
// Unbind first.
void TMORVATDatabase::Bind(TMORVATSession* Session) {
  FSession = Session;
  Session->AddDatabase(this);
}

// Does nothing when already unbound, so the destructor can follow a Notification that has let the
// session go.
void TMORVATDatabase::Unbind() {
  if (FSession == nullptr) return;
  FSession->RemoveDatabase(this);
  FSession = nullptr;
}

// Moves the binding to the session that FSessionName names. Without Connecting, a name that finds
// nothing leaves the present binding alone, so a component may name a session that is made later;
// the connect is where that name must exist.
void TMORVATDatabase::ResolveSession(bool Connecting) {
  if (Destroying()) {
    Unbind();
    return;
  }
  TMORVATEngine* engine = GetDefaultEngine();
  TMORVATSession* found = nullptr;
  if (engine != nullptr) {
    found = Connecting ? engine->Instance().GetSessionByName(FSessionName)
                       : engine->Instance().FindSession(FSessionName);
  } else if (Connecting) {
    dataset::DatabaseErrorFmt(messages::SessionNameInvalid, {dataset::MessageText(FSessionName)});
  }
  // Finding the session already bound changes nothing. Otherwise Unbind must run first, as it
  // takes the component off the session that FSession still points to.
  if (found != nullptr && found != FSession) {
    Unbind();
    Bind(found);
  }
  // Checked after the move, because ValidateName searches the session in FSession.
  ValidateName(FDatabaseName);
  if (Connecting) FSession->SetActive(true);
}

// FHandle is assigned only when OpenDatabase returns, so a failed open leaves the component
// disconnected with its settings unchanged. A temporary database is let through without a name.
void TMORVATDatabase::DoConnect() {
  if (FDatabaseName.empty() && !FTemporary)
    dataset::DatabaseError(messages::DatabaseNameMissing, this);
  ResolveSession(/*Connecting=*/true);
  TMORVATSessionManager* manager = FSession->Handle();
  if (manager->IsRemote()) {
    // The server's database of that name.
    FHandle = manager->OpenDatabase(EngineText(FRemoteDatabase, "RemoteDatabase"), "",
                                    FKeepTablesOpen, /*CompareNames=*/false);
    FAcquiredHandle = false;
    return;
  }
  const std::string name = StripPathDelimiters(EngineText(FDatabaseName, "DatabaseName"));
  std::string path;
  // For an in-memory name the session manager supplies the path and Directory is not used.
  if (IsMemoryDatabaseName(name))
    manager->DoGetPath(name, path);
  else
    path = EngineText(FDirectory, "Directory");
  FHandle = manager->OpenDatabase(name, path, FKeepTablesOpen, /*CompareNames=*/false);
  FAcquiredHandle = false;
}

namespace {

// Compares addresses only and does not touch the dataset, so it can be asked about a pointer whose
// object may be gone.
bool HoldsDataSet(const dataset::TCustomConnection& Connection, const dataset::TDataSet* DataSet) {
  for (int i = 0; i < Connection.DataSetCount(); ++i)
    if (Connection.DataSets(i) == DataSet) return true;
  return false;
}

// A snapshot to loop over: closing or detaching a dataset unregisters it, which would shift the
// connection's own list under the loop.
std::vector<dataset::TDataSet*> DataSetsOf(const dataset::TCustomConnection& Connection) {
  std::vector<dataset::TDataSet*> dataSets;
  for (int i = 0; i < Connection.DataSetCount(); ++i)
    dataSets.push_back(Connection.DataSets(i));
  return dataSets;
}

}  // namespace

void TMORVATDatabase::CloseDataSets() {
  // Each once, the last first: a dataset that stays registered after its
  // close holds the database on another account and is not asked again.
  const std::vector<dataset::TDataSet*> dataSets = DataSetsOf(*this);
  for (auto it = dataSets.rbegin(); it != dataSets.rend(); ++it) {
    // Closing one dataset can make others leave the database, so each pointer is looked up in the
    // live list before it is used.
    if (!HoldsDataSet(*this, *it)) continue;
    if (auto* client = dynamic_cast<IMORVATDatabaseClient*>(*it))
      client->CloseForDatabase();
    else
      (*it)->Close();
  }
}

// The refusal comes before the handle is touched, which is what keeps the database connected when
// a dataset will not let go. FDetachDataSets chooses between that refusal and detaching.
void TMORVATDatabase::DoDisconnect() {
  CloseDataSets();
  if (DataSetCount() > 0) {
    if (!FDetachDataSets) dataset::DatabaseError(messages::DatabaseOpen, this);
    for (dataset::TDataSet* dataSet : DataSetsOf(*this)) {
      if (auto* client = dynamic_cast<IMORVATDatabaseClient*>(dataSet)) client->DetachDatabase();
      // Covers datasets that are not IMORVATDatabaseClient and so have no DetachDatabase to
      // unregister them.
      UnRegisterClient(dataSet);
    }
  }
  // A handle taken through AcquireHandle was not opened by DoConnect, so it is only forgotten
  // here, not closed.
  if (FAcquiredHandle)
    FAcquiredHandle = false;
  else if (FSession != nullptr && FSession->Active())
    FSession->Handle()->CloseDatabase(FHandle);
  FHandle = nullptr;
  // The counted requests belonged to the handle that has just gone.
  FRefCount = 0;
}

// Sets the flag that DoDisconnect reads and then takes the ordinary disconnect path. The
// destructor and a stopping session depend on this, so no exception may leave it.
void TMORVATDatabase::DisconnectDetaching() noexcept {
  FDetachDataSets = true;
  try {
    SetConnected(false);
  } catch (...) {
    // A failing event handler or engine call: the database is let go of
    // all the same.
    FHandle = nullptr;
    FRefCount = 0;
  }
  // Reached on both paths, since the catch swallows the exception; a later ordinary close raises
  // again about datasets still held.
  FDetachDataSets = false;
}

void TMORVATDatabase::CloseForSession() {
  DisconnectDetaching();
}

// Writes the name and folder fields directly: with FHandle set the component counts as connected,
// and the setters would refuse the change. DatabaseManager must not be null, as it is read at
// once.
void TMORVATDatabase::AcquireHandle(TMORVATDatabaseManager* DatabaseManager) {
  FHandle = DatabaseManager;
  FAcquiredHandle = true;
  FDatabaseName = FrameworkText(DatabaseManager->Name());
  FDirectory = FrameworkText(DatabaseManager->Directory());
}

// While loading, the setters only store their values, so the session lookup and the check for a
// taken name wait until here.
void TMORVATDatabase::Loaded() {
  TCustomConnection::Loaded();
  if (!Connected()) ResolveSession(/*Connecting=*/false);
}

void TMORVATDatabase::Notification(dataset::TComponent* AComponent, dataset::TOperation Operation) {
  TCustomConnection::Notification(AComponent, Operation);
  if (Operation != dataset::opRemove || AComponent == nullptr || AComponent != FSession) return;
  // The session goes: the database is disconnected and unbound, and binds to
  // the default session, unless the default session itself goes (a new one
  // is made when it is next looked up).
  const bool defaultGoes = FSession->FreeingDefault();
  // Disconnecting still needs FSession, and Unbind sets it to null, which is why defaultGoes was
  // read beforehand.
  DisconnectDetaching();
  Unbind();
  // Cleared so that the lookup below does not search for the session that is going.
  FSessionName.clear();
  if (!defaultGoes) ResolveSession(/*Connecting=*/false);
}

// ---------------------------------------------------------------------------
// Names and settings

std::u16string TMORVATDatabase::EngineVersion() const {
  return EngineVersionText;
}

void TMORVATDatabase::SetDatabaseName(const std::u16string& Value) {
  const std::u16string name = WithBackslashes(Value);
  // Converted before anything is stored, even while loading, so a text that does not fit raises
  // with the old name intact.
  const std::string engineName = EngineText(name, "DatabaseName");
  if (Loading()) {
    FDatabaseName = name;
    return;
  }
  // Tested before the connection check, so setting the present name again on an open database is
  // no error.
  if (name == FDatabaseName) return;
  CheckDisconnected();
  if (!name.empty() && !FTemporary && NameIncludesPath(engineName))
    dataset::DatabaseErrorFmt(messages::DatabaseNameInvalid, {dataset::MessageText(name)}, this);
  // Runs before the assignment, so a taken name leaves the old one in place.
  ValidateName(name);
  FDatabaseName = name;
}

void TMORVATDatabase::SetDirectory(const std::u16string& Value) {
  // Folders are kept with "/", the delimiter this system's paths use.
  std::u16string directory = Value;
  std::replace(directory.begin(), directory.end(), u'\\', u'/');
  CheckEngineText(directory, "Directory");
  if (Loading()) {
    FDirectory = directory;
    return;
  }
  if (directory == FDirectory) return;
  CheckDisconnected();
  // Trailing delimiters go, but the root folder stays itself.
  const std::size_t end = directory.find_last_not_of(u'/');
  // For "/srv/tolva//" the last other character is at index 9, so erasing from 10 leaves
  // "/srv/tolva". "//" has none and becomes "/", while an empty text stays empty.
  if (end != std::u16string::npos)
    directory.erase(end + 1);
  else if (!directory.empty())
    directory = u"/";
  FDirectory = directory;
}

void TMORVATDatabase::SetRemoteDatabase(const std::u16string& Value) {
  std::u16string name = WithBackslashes(Value);
  const std::size_t first = name.find_first_not_of(u'\\');
  const std::size_t last = name.find_last_not_of(u'\\');
  // "/Fjern/" has become "\Fjern\" by now: first is 1, last is 5, and the 5 characters from 1 give
  // "Fjern". A text of delimiters alone becomes empty.
  name = first == std::u16string::npos ? u"" : name.substr(first, last - first + 1);
  CheckEngineText(name, "RemoteDatabase");
  if (Loading()) {
    FRemoteDatabase = name;
    return;
  }
  if (name == FRemoteDatabase) return;
  CheckDisconnected();
  FRemoteDatabase = name;
}

void TMORVATDatabase::SetSessionName(const std::u16string& Value) {
  CheckEngineText(Value, "SessionName");
  if (Loading()) {
    FSessionName = Value;
    return;
  }
  if (Value == FSessionName) return;
  CheckDisconnected();
  FSessionName = Value;
  // An unknown name is kept without an error and the old binding stays; the next connect raises.
  ResolveSession(/*Connecting=*/false);
}

void TMORVATDatabase::ValidateName(const std::u16string& Name) {
  if (Name.empty() || FSession == nullptr) return;
  TMORVATDatabase* other = FSession->FindDatabase(Name);
  if (other == nullptr || other == this) return;
  if (!other->Temporary() || other->RefCount() != 0)
    dataset::DatabaseErrorFmt(messages::DatabaseNameExists, {dataset::MessageText(Name)}, this);
  // Its destructor takes it off the session's list, which frees the name for this component.
  delete other;
}

void TMORVATDatabase::SetKeepConnection(bool Value) {
  if (Value == FKeepConnection) return;
  FKeepConnection = Value;
  // With requests still counted the database stays open here, and the session disconnects it when
  // the last one is given back.
  if (!Value && FRefCount == 0) Close();
}

void TMORVATDatabase::SetKeepTablesOpen(bool Value) {
  CheckDisconnected();
  FKeepTablesOpen = Value;
}

// ---------------------------------------------------------------------------
// Transactions

void TMORVATDatabase::CheckInTransaction(bool InTransaction) const {
  // Must come first, as the next line reads FHandle.
  CheckConnected();
  if (FHandle->InTransaction() == InTransaction) return;
  dataset::DatabaseErrorFmt(
      InTransaction ? messages::NoActiveTransaction : messages::ActiveTransaction,
      {dataset::MessageText(FDatabaseName)}, this);
}

void TMORVATDatabase::StartTransaction(const rtl::TStrings* Tables) {
  CheckInTransaction(false);
  // Converted before the event fires, so a table name that does not fit raises without
  // OnStartTransaction having run.
  const std::vector<std::string> tables = EngineTextList(Tables, "Tables");
  // Fires before the engine call: a handler that raises prevents the start, and the event has
  // already run if the start then fails.
  if (OnStartTransaction) OnStartTransaction(this);
  FHandle->StartTransaction(tables);
}

void TMORVATDatabase::Commit(bool ForceFlush) {
  CheckInTransaction(true);
  FHandle->CommitTransaction(ForceFlush, /*ReleaseLocks=*/true);
  // Reached only when the commit did not raise, and by then the transaction is over.
  if (OnCommit) OnCommit(this);
}

void TMORVATDatabase::Rollback() {
  CheckInTransaction(true);
  FHandle->RollbackTransaction();
  if (OnRollback) OnRollback(this);
}

// ---------------------------------------------------------------------------
// Backup and restore

bool TMORVATDatabase::Backup(const std::u16string& BackupName,
                             const std::u16string& BackupDescription, std::uint8_t Compression,
                             const rtl::TStrings& BackupTables) {
  CheckConnected();
  const std::string name = EngineText(BackupName, "BackupName");
  const std::string description = EngineText(BackupDescription, "BackupDescription");
  const std::vector<std::string> tables = EngineTextList(&BackupTables, "BackupTables");
  // Made after the conversions, so a bad text raises with nothing wired. It lives until the result
  // of the return statement is ready, then unwires.
  const TWiredEvents events(*FHandle, this, OnBackupProgress, OnBackupLog);
  return FHandle->Backup(name, description, Compression, tables,
                         /*SendProgress=*/static_cast<bool>(OnBackupProgress),
                         /*SendLog=*/static_cast<bool>(OnBackupLog));
}

bool TMORVATDatabase::BackupInfo(const std::u16string& BackupName,
                                 std::u16string& BackupDescription, rtl::TDateTime& BackupDateTime,
                                 rtl::TStrings& BackupTables) {
  CheckConnected();
  std::string description;
  std::vector<std::string> tables;
  // The engine fills locals for the description and tables, so a false result leaves the caller's
  // two values as they were.
  if (!FHandle->BackupInfo(EngineText(BackupName, "BackupName"), description, BackupDateTime,
                           tables))
    return false;
  BackupDescription = FrameworkText(description);
  SetFrameworkList(BackupTables, tables);
  return true;
}

bool TMORVATDatabase::Restore(const std::u16string& BackupName, const rtl::TStrings& BackupTables) {
  CheckConnected();
  const std::string name = EngineText(BackupName, "BackupName");
  const std::vector<std::string> tables = EngineTextList(&BackupTables, "BackupTables");
  // Uses the restore handlers; those for backup stay silent during a restore.
  const TWiredEvents events(*FHandle, this, OnRestoreProgress, OnRestoreLog);
  return FHandle->Restore(name, tables, /*SendProgress=*/static_cast<bool>(OnRestoreProgress),
                          /*SendLog=*/static_cast<bool>(OnRestoreLog));
}

}  // namespace morvat
