#pragma once

// A client of the load tests and benchmarks of the database server: one
// session of the engine, remote (logged in to a server by the engine's own
// remote session client) or local (on a folder), that runs the load mix on
// the load table and keeps account of what the server acknowledged.
//
// The load table "t" holds K (the key, indexed by "ik"), C (the client that
// inserted the row) and N. Its row with K = 0 is the shared counter, whose N
// the clients increment under its record lock; every other row is an insert
// of the load, its key Client * KeysPerClient + a running number, so that
// keys are never used twice, also when a transaction is tried again.
//
//   mtest::TLoadClient client(Engine, {.Port = Port, .Client = 3});
//   client.RunTransactions(50);
//   client.Logout();
//   Check(client.Outcome());

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morvat {
class TMORVATCursor;
class TMORVATDatabaseManager;
class TMORVATEngineManager;
class TMORVATRemoteSessionClient;
class TMORVATSessionManager;
class TMORVATStatementManager;
}  // namespace morvat

namespace mtest {

inline constexpr char LoadTable[] = "t";
inline constexpr char LoadIndex[] = "ik";
inline constexpr std::int32_t KeysPerClient = 1000000;

struct TLoadSettings {
  // A remote session on this port of 127.0.0.1; 0: a local session on
  // Folder.
  int Port = 0;
  std::string Folder;
  std::string UserName = "load";
  std::string Password = "load";
  std::string Database = "testdb";
  // The client's number, from 1: its keys begin at Client * KeysPerClient.
  std::int32_t Client = 1;
  std::int32_t InsertsPerTransaction = 5;
  // Records of a block read, and the table they are read from.
  std::int32_t BlockRecords = 100;
  std::string ScanTable = LoadTable;
  // Tries of one transaction before the client gives up.
  std::int32_t MaxTries = 10000;
};

// What the server acknowledged, and what is in doubt.
struct TLoadOutcome {
  // Keys whose insert and commit returned: each must be in the table once.
  std::vector<std::int32_t> Acknowledged;
  // Keys of transactions that a request raised 11276 in (sent whole, its
  // reply lost): each may be in the table, once at most.
  std::vector<std::int32_t> InDoubt;
  std::int32_t Increments = 0;
  std::int32_t IncrementsInDoubt = 0;
  // The engine's lock errors met and tried again.
  std::int32_t LockErrors = 0;
  std::int32_t ConnectionsLost = 0;
  std::int32_t RecordsRead = 0;
  // The first failure that is none of the above; empty when none.
  std::string Failure;

  // One line each, for a child process to hand its outcome to the test.
  void Write(const std::string& File) const;
  static TLoadOutcome Read(const std::string& File);
};

class TLoadClient {
 public:
  // Starts the session in the engine and, remote, connects and logs in;
  // opens the database and the cursors of the mix.
  TLoadClient(morvat::TMORVATEngineManager& Engine, TLoadSettings Settings);
  // Closes what is open and the session; raises nothing.
  ~TLoadClient();
  TLoadClient(const TLoadClient&) = delete;
  TLoadClient& operator=(const TLoadClient&) = delete;

  // Runs Count transactions to their commit, each of the inserts and one
  // increment of the counter, retrying the engine's lock errors and, after
  // a lost reply (11276), the transaction with new keys; a block read
  // follows each commit. Stops at the first other failure (Outcome().Failure).
  void RunTransactions(std::int32_t Count);
  // One try of the transaction: true when it was committed; false after a
  // lock error or a lost reply (counted), with the transaction rolled back.
  // Other errors are raised.
  bool TryTransaction();
  // The next block of BlockRecords records of the scan table in key order,
  // from the start again after the end; the keys read, ascending. A read
  // whose connection is lost is sent again after the reconnect.
  std::vector<std::int32_t> ReadBlock();
  // The last block read reached the end of the scan table.
  bool ScanEnded() const { return FReaderAtEnd; }
  // Parts of a transaction: the insert of a row of the key, and the
  // increment of the counter under its record lock.
  void Insert(std::int32_t Key);
  void IncrementCounter();
  // The counter's N as the session sees it, read by requests that change
  // nothing (sent again after a reconnect); -1 when there is no counter.
  std::int32_t ReadCounter();
  // The row of the key through the index: N, or -1 when there is none.
  std::int32_t PointRead(std::int32_t Key);
  // The prepared "SELECT * FROM t WHERE K = ?" run with the key: N of its
  // row, or -1 when there is none.
  std::int32_t PreparedSelect(std::int32_t Key);
  // Logs out of a remote server; the session stays to be closed.
  void Logout();

  const TLoadOutcome& Outcome() const { return FOutcome; }
  morvat::TMORVATSessionManager& Session() const { return *FSession; }
  morvat::TMORVATDatabaseManager& Database() const { return *FDatabase; }
  // Null for a local session.
  morvat::TMORVATRemoteSessionClient* Remote() const { return FRemote; }

 private:
  // Opens the database, when it is not open, and the cursors.
  void Open();
  // Rolls back after a failed try; a rollback whose reply is lost is sent
  // again, as the server's answer to a rollback without a transaction is
  // the same.
  void RollBack();
  std::int32_t FieldN(const std::uint8_t* Record) const;

  morvat::TMORVATEngineManager& FEngine;
  const TLoadSettings FSettings;
  morvat::TMORVATSessionManager* FSession = nullptr;
  morvat::TMORVATRemoteSessionClient* FRemote = nullptr;
  morvat::TMORVATDatabaseManager* FDatabase = nullptr;
  std::unique_ptr<morvat::TMORVATCursor> FWriter;
  std::unique_ptr<morvat::TMORVATCursor> FCounter;
  std::unique_ptr<morvat::TMORVATCursor> FReader;
  std::unique_ptr<morvat::TMORVATCursor> FPoint;
  std::unique_ptr<morvat::TMORVATStatementManager> FSelect;
  std::vector<std::uint8_t> FRecord;
  std::vector<std::uint8_t> FBlock;
  std::vector<std::uint8_t> FBookmarks;
  std::vector<std::uint8_t> FLastBookmark;
  bool FReaderAtEnd = true;
  bool FLoggedOut = false;
  std::int32_t FNextKey = 0;
  TLoadOutcome FOutcome;
};

// Makes a load table in the database of a local session: the counter row
// and the rows of the keys 1 to Rows.
void CreateLoadTable(morvat::TMORVATDatabaseManager& Database, const std::string& Table = LoadTable,
                     std::int32_t Rows = 0);

// The load table's keys, in index order, read by a local session, and the
// counter's N.
struct TLoadTable {
  std::vector<std::int32_t> Keys;
  std::int32_t Counter = -1;
};
TLoadTable ReadLoadTable(morvat::TMORVATDatabaseManager& Database);
// Whether the closed table verifies in the local database.
bool VerifyLoadTable(morvat::TMORVATDatabaseManager& Database);

// What is wrong with the table after the outcomes: acknowledged keys
// missing or repeated, keys in doubt repeated, keys nobody sent, a counter
// outside the acknowledged increments plus those in doubt. Empty when all
// is well.
std::string CheckLoad(const TLoadTable& Table, const std::vector<TLoadOutcome>& Outcomes);

}  // namespace mtest
