#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/dataset/connection.h"
#include "platform/rtl/date_time.h"

namespace rtl {
class TStrings;
}  // namespace rtl

namespace morvat {

class TMORVATDatabaseManager;
class TMORVATParams;
class TMORVATQuery;
class TMORVATSession;

// A step of a backup or restore with its percentage, and a line of its log.
using TSteppedProgressEvent = std::function<void(
    dataset::TObject* Sender, const std::u16string& Step, std::uint16_t PercentDone)>;
using TLogEvent = std::function<void(dataset::TObject* Sender, const std::u16string& LogMessage)>;

// What a database asks of a dataset that works through it (the
// database-bound datasets, which register as the database's clients while
// they hold it).
class IMORVATDatabaseClient {
 public:
  // Closes the dataset (a query unprepares) before the database disconnects.
  virtual void CloseForDatabase() = 0;
  // The database goes, or its session stops, while the dataset still holds
  // it: the dataset lets go of it (every usage flag cleared, the database
  // forgotten, unregistered). Never raises.
  virtual void DetachDatabase() noexcept = 0;

 protected:
  ~IMORVATDatabaseClient() = default;
};

// The connection component of one engine database: a folder of table files,
// the in-memory database "Memory", or a server's database. While connected
// it holds a database manager opened through its session. It is bound to a
// session from its construction on: the owner when that is a session
// component, else the owner's automatic session, else the default session;
// afterwards the binding follows SessionName.
//
// Names: DatabaseName and RemoteDatabase take "/" as "\" (a database name
// holds no path: one with ":" or "\" is refused unless the database is a
// session's temporary one). Directory, the folder the database opens, takes
// "\" as "/", the delimiter of this system's paths, and keeps no trailing
// one. A text that Windows-1252 cannot hold is refused with a conversion
// error, nothing changed.
//
// Disconnecting closes each of the database's datasets once (CloseForDatabase
// for database clients); when one still holds the database afterwards the
// disconnect raises "Cannot perform this operation on an open database" and
// the database stays connected. When the database goes or its session stops,
// such a dataset is detached instead.
//
// Calls come from the thread that owns the component; binding goes through
// the session's database section.
class TMORVATDatabase : public dataset::TCustomConnection {
 public:
  explicit TMORVATDatabase(dataset::TComponent* AOwner);
  ~TMORVATDatabase() override;

  // ---- Connection

  // The database manager; null while disconnected.
  TMORVATDatabaseManager* Handle() const { return FHandle; }
  TMORVATSession* Session() const { return FSession; }
  bool InTransaction() const;
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  // The number of open requests through the session.
  std::int32_t RefCount() const { return FRefCount; }
  bool AcquiredHandle() const { return FAcquiredHandle; }
  // Puts the (disconnected) component around an existing database manager,
  // taking its name and folder.
  void AcquireHandle(TMORVATDatabaseManager* DatabaseManager);
  void Loaded() override;

  // ---- Names and settings

  const std::u16string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::u16string& Value);
  const std::u16string& Directory() const { return FDirectory; }
  void SetDirectory(const std::u16string& Value);
  const std::u16string& RemoteDatabase() const { return FRemoteDatabase; }
  void SetRemoteDatabase(const std::u16string& Value);
  const std::u16string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::u16string& Value);
  bool KeepConnection() const { return FKeepConnection; }
  // Switched off while nobody holds the database through its session, it
  // disconnects.
  void SetKeepConnection(bool Value);
  bool KeepTablesOpen() const { return FKeepTablesOpen; }
  void SetKeepTablesOpen(bool Value);
  bool StoreConnected = true;
  std::u16string EngineVersion() const;
  void SetEngineVersion(const std::u16string&) {}
  // Raises "Database name '%s' already exists" when another database of the
  // session has the name, but frees it instead when it is temporary and
  // nobody holds it.
  void ValidateName(const std::u16string& Name);

  // ---- Transactions (a connected database only)

  // Tables null (or empty) for the whole database.
  virtual void StartTransaction(const rtl::TStrings* Tables = nullptr);
  virtual void Commit(bool ForceFlush = true);
  virtual void Rollback();

  // ---- Backup and restore (a connected database only); failures while
  // working are log lines and a false result.

  bool Backup(const std::u16string& BackupName, const std::u16string& BackupDescription,
              std::uint8_t Compression, const rtl::TStrings& BackupTables);
  bool BackupInfo(const std::u16string& BackupName, std::u16string& BackupDescription,
                  rtl::TDateTime& BackupDateTime, rtl::TStrings& BackupTables);
  bool Restore(const std::u16string& BackupName, const rtl::TStrings& BackupTables);

  // Closes each dataset of the database once.
  void CloseDataSets();
  // Binds the component to the session its SessionName names (an unknown
  // name raises), validates its name there and activates that session: for
  // a component made before its session, which stayed with the default one.
  void BindToNamedSession() { ResolveSession(/*Connecting=*/true); }

  // ---- Events

  dataset::TNotifyEvent OnStartTransaction;
  dataset::TNotifyEvent OnCommit;
  dataset::TNotifyEvent OnRollback;
  TSteppedProgressEvent OnBackupProgress;
  TSteppedProgressEvent OnRestoreProgress;
  TLogEvent OnBackupLog;
  TLogEvent OnRestoreLog;

  // For the session: one request more or fewer; and the disconnect of a
  // stopping session, which detaches datasets instead of raising.
  void IncRefCount() { ++FRefCount; }
  void DecRefCount() { --FRefCount; }
  void CloseForSession();
  // Runs SQL through Query, or a query of its own freed afterwards, with the
  // values of Params (by name); the rows affected (provider_support.cpp).
  std::int32_t Execute(const std::u16string& SQL, const TMORVATParams* Params = nullptr,
                       TMORVATQuery* Query = nullptr);

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() const override { return FHandle != nullptr; }
  void Notification(dataset::TComponent* AComponent, dataset::TOperation Operation) override;

 private:
  void CheckConnected() const;
  void CheckDisconnected() const;
  // Connected, and in a transaction or not: "Database '%s' has no active
  // transaction" or "... already has an active transaction" otherwise.
  void CheckInTransaction(bool InTransaction) const;
  // Binds the component to the session its SessionName names; when
  // Connecting, an unknown name raises and the session is activated.
  void ResolveSession(bool Connecting);
  void Bind(TMORVATSession* Session);
  void Unbind();
  // Disconnects, detaching the datasets that still hold the database.
  void DisconnectDetaching() noexcept;

  bool FKeepConnection = true;
  bool FKeepTablesOpen = false;
  bool FTemporary = false;
  std::int32_t FRefCount = 0;
  bool FAcquiredHandle = false;
  // Datasets that still hold the database after their close are detached,
  // not raised about.
  bool FDetachDataSets = false;
  TMORVATDatabaseManager* FHandle = nullptr;
  TMORVATSession* FSession = nullptr;
  std::u16string FSessionName;
  std::u16string FDatabaseName;
  std::u16string FDirectory;
  std::u16string FRemoteDatabase;
};

}  // namespace morvat
