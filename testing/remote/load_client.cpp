/*
 * Runs the load mix of one client and judges the result. A transaction inserts rows under fresh
 * keys and adds one to a shared counter; what became of it goes into the outcome as acknowledged,
 * in doubt or rolled back. Lock errors and lost connections are expected, so they are counted and
 * answered with another try, while other errors end the run as a failure text. An outcome can pass
 * through a text file between processes, and at the end CheckLoad compares the outcomes of the
 * clients with the keys and the counter read from the table. A client's methods share its cursors
 * and one record buffer, so each call overwrites the record of the one before.
 */
#include "testing/remote/load_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/remote/remote_session_client.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace mtest {

using namespace morvat;

namespace {

// The fields of the load table.
constexpr std::int32_t KField = 1;
// Field numbers count from 1 in the order of the columns in CreateLoadTable, so a change to that
// CREATE TABLE must be followed here.
constexpr std::int32_t CField = 2;
constexpr std::int32_t NField = 3;
constexpr char SelectByKey[] = "SELECT * FROM t WHERE K = ?";

// The lock errors of the engine that a busy table gives and that a client
// tries again: the lock file's and the tables' read and write locks, the
// transaction lock, table and record locks.
bool IsLockError(TMORVATErrorCode Code) {
  switch (Code) {
    case ErrLockFileReadLock:
    case ErrLockFileWriteLock:
    case ErrTableReadLock:
    case ErrTableWriteLock:
    case ErrTransactionLock:
    case ErrTableLock:
    case ErrRecordLock:
      return true;
    // Other codes are raised again by TryTransaction and end RunTransactions with a Failure, for
    // example the ErrEndOfTable that IncrementCounter raises when there is no counter row.
    default:
      return false;
  }
}

// The connection was lost with a request sent whole (11276), or a
// reconnect was refused while the server still served the lost connection
// (10243) or could not be made (11280): the session stays on the server
// and the next request reconnects.
bool IsLostConnection(TMORVATErrorCode Code) {
  return Code == ErrConnectionLost || Code == ErrSessionLock || Code == ErrConnectFailed;
}

// After a refused reconnect the server is still busy with the lost
// connection's request: a moment's pause before the next try.
void PauseAfter(TMORVATErrorCode Code) {
  // The other lost-connection codes return at once, so their next try follows without a pause.
  if (Code == ErrSessionLock) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A blank field comes back as -1, the same value the readers below return for a row that is not
// there. The cursor only supplies the field layout here; the record may sit in any buffer filled
// from a table of that layout.
std::int32_t ReadInteger(const TMORVATCursor& Cursor, std::int32_t Field,
                         const std::uint8_t* Record) {
  std::int32_t value = 0;
  bool blank = true;
  Cursor.GetField(Field, Record, &value, blank);
  return blank ? -1 : value;
}

// For statements run for their effect: the result cursor and the plan are dropped, and the
// statement ends with the function.
void RunSql(TMORVATDatabaseManager& Database, const std::string& Text) {
  TMORVATStatementManager statement(Database);
  statement.PrepareStatement(Text);
  TMORVATCursor* result = nullptr;
  std::string plan;
  statement.ExecuteStatement(result, {}, {}, false, plan);
}

}  // namespace

// ---------------------------------------------------------------------------

void TLoadOutcome::Write(const std::string& File) const {
  // One line per fact, a letter, a space and the value, such as "A 3000001" for an acknowledged
  // key. Read depends on the value starting at the third character.
  std::ofstream out(File, std::ios::trunc);
  for (const std::int32_t key : Acknowledged)
    out << "A " << key << "\n";
  for (const std::int32_t key : InDoubt)
    out << "D " << key << "\n";
  out << "I " << Increments << "\n";
  out << "J " << IncrementsInDoubt << "\n";
  out << "L " << LockErrors << "\n";
  out << "C " << ConnectionsLost << "\n";
  out << "R " << RecordsRead << "\n";
  if (!Failure.empty()) out << "F " << Failure << "\n";
  // Written last, so that a file cut short by a child process that died can be told from a whole
  // one.
  out << "E\n";
}

// Rebuilds an outcome line by line: A and D lines add a key each, the counts overwrite, and lines
// with an unknown letter are passed over. A file that cannot be opened yields no lines and ends up
// as a Failure, not an exception.
TLoadOutcome TLoadOutcome::Read(const std::string& File) {
  TLoadOutcome outcome;
  std::ifstream in(File);
  std::string line;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line.size() < 1) continue;
    const char kind = line[0];
    // "A 17" gives "17"; a line of two characters or fewer has no value.
    const std::string rest = line.size() > 2 ? line.substr(2) : std::string();
    std::istringstream value(rest);
    std::int32_t number = 0;
    switch (kind) {
      case 'A':
        value >> number;
        outcome.Acknowledged.push_back(number);
        break;
      case 'D':
        value >> number;
        outcome.InDoubt.push_back(number);
        break;
      case 'I':
        value >> outcome.Increments;
        break;
      case 'J':
        value >> outcome.IncrementsInDoubt;
        break;
      case 'L':
        value >> outcome.LockErrors;
        break;
      case 'C':
        value >> outcome.ConnectionsLost;
        break;
      case 'R':
        value >> outcome.RecordsRead;
        break;
      case 'F':
        outcome.Failure = rest;
        break;
      case 'E':
        ended = true;
        break;
      default:
        break;
    }
  }
  // Without the closing E line the counts may be partial, so the outcome must not pass as a good
  // one. A failure the client wrote itself is kept, as it says more.
  if (!ended && outcome.Failure.empty()) outcome.Failure = "no outcome in " + File;
  return outcome;
}

// ---------------------------------------------------------------------------

TLoadClient::TLoadClient(TMORVATEngineManager& Engine, TLoadSettings Settings)
    : FEngine(Engine), FSettings(std::move(Settings)) {
  // Client 3 starts at 3000001 and has a million keys before it meets those of client 4. Client
  // numbers up to 2146 keep the whole range within 32 bits.
  FNextKey = FSettings.Client * KeysPerClient + 1;
  FEngine.StartSession(FSession);
  try {
    if (FSettings.Port != 0) {
      auto remote = std::make_unique<TMORVATRemoteSessionClient>(*FSession);
      // The session takes ownership in the next line; the plain pointer is kept for the calls that
      // follow and is good only while the session holds the object.
      FRemote = remote.get();
      FSession->SetRemoteSession(std::move(remote));
      FRemote->SetAddress("127.0.0.1");
      FRemote->SetPort(FSettings.Port);
      FRemote->SetUserName(FSettings.UserName);
      FRemote->SetPassword(FSettings.Password);
      FRemote->SetPing(false);
      // Connect and login are repeated together, as a login cannot be resumed. A hundred lost
      // connections are borne; the next one is raised.
      for (int lost = 0;; ++lost) {
        try {
          FRemote->Connect();
          FRemote->Login();
          break;
        } catch (const EMORVATEngineError& E) {
          // A login whose reply was lost (the session disconnected as it
          // began) leaves a session this client cannot know: log in anew.
          if (!IsLostConnection(E.ErrorCode()) || lost >= 100) throw;
          ++FOutcome.ConnectionsLost;
          // Drops what is left of the failed attempt, so that the next Connect starts from a
          // closed connection.
          FRemote->Disconnect();
          PauseAfter(E.ErrorCode());
        }
      }
    }
    // Runs for local sessions too, with its own count of a hundred. Open can be repeated from any
    // point at which it stopped.
    for (int lost = 0;; ++lost) {
      try {
        Open();
        break;
      } catch (const EMORVATEngineError& E) {
        // The settings and opening change nothing that the load counts: all
        // again.
        if (!IsLostConnection(E.ErrorCode()) || lost >= 100) throw;
        ++FOutcome.ConnectionsLost;
        PauseAfter(E.ErrorCode());
      }
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the cursors and the
    // session are given back here, cursors first because they belong to the session's database.
    FWriter.reset();
    FCounter.reset();
    FReader.reset();
    FPoint.reset();
    FEngine.CloseSession(FSession);
    throw;
  }
}

void TLoadClient::Open() {
  // Record locks are tried twice, 10 ms apart, before the error comes back,
  // so that a busy counter is tried again by the client.
  FSession->SetLockRetries(2);
  FSession->SetLockWait(10);
  // A repeated call may find some cursors made by the attempt before; they are dropped and made
  // anew, whereas a database already open is kept.
  FWriter.reset();
  FCounter.reset();
  FReader.reset();
  FPoint.reset();
  if (FDatabase == nullptr)
    FDatabase = FSession->OpenDatabase(FSettings.Database, FSettings.Port != 0 ? "" : FSettings.Folder,
                                       /*KeepSharedTablesOpen=*/false, /*CompareNames=*/true);
  // With ByKey the cursor walks and searches in the order of K; the scan table therefore needs an
  // index of the same name and K as its first field, as CreateLoadTable makes them.
  const auto open = [&](const std::string& Table, bool ByKey) {
    auto cursor = std::make_unique<TMORVATCursor>(*FDatabase);
    cursor->SetTableName(Table);
    cursor->OpenCursor();
    if (ByKey) cursor->SetIndexName(LoadIndex);
    return cursor;
  };
  // Four cursors, so that each use keeps its own position: an insert, a counter update or a point
  // read does not move the block scan. The writer only appends and needs no index.
  FWriter = open(LoadTable, false);
  FCounter = open(LoadTable, true);
  FReader = open(FSettings.ScanTable, true);
  FPoint = open(LoadTable, true);
  // One record buffer serves the writer, the counter and the point cursor, since all three are on
  // the load table. The block buffers are sized from the reader, whose table may be another one.
  FRecord.resize(static_cast<std::size_t>(FWriter->RecordSize()));
  FBlock.resize(static_cast<std::size_t>(FReader->RecordSize()) *
                static_cast<std::size_t>(FSettings.BlockRecords + 1));
  FBookmarks.resize(static_cast<std::size_t>(FReader->BookmarkSize()) *
                    static_cast<std::size_t>(FSettings.BlockRecords + 1));
}

TLoadClient::~TLoadClient() {
  // Two separate try blocks: if closing a cursor or the statement raises, the session is still
  // closed. Neither error may leave a destructor.
  try {
    FSelect.reset();
    FWriter.reset();
    FCounter.reset();
    FReader.reset();
    FPoint.reset();
  } catch (...) {
  }
  try {
    FEngine.CloseSession(FSession);
  } catch (...) {
  }
}

// Does nothing for a local session or on a second call. The statement and the cursors go before
// the database they were made on, and the database before the logout. Afterwards FDatabase is
// null, so the methods of the mix and Database() must not be called.
void TLoadClient::Logout() {
  if (FRemote == nullptr || FLoggedOut) return;
  FSelect.reset();
  FWriter.reset();
  FCounter.reset();
  FReader.reset();
  FPoint.reset();
  FSession->CloseDatabase(FDatabase);
  FDatabase = nullptr;
  FRemote->Logout();
  FLoggedOut = true;
}

std::int32_t TLoadClient::FieldN(const std::uint8_t* Record) const {
  return ReadInteger(*FWriter, NField, Record);
}

// Appends the row with N = 1 and this client's number in C. It keeps no account of the key;
// TryTransaction does that, and a caller that uses it directly must do so itself.
void TLoadClient::Insert(std::int32_t Key) {
  FWriter->InitRecord(FRecord.data());
  FWriter->PutField(KField, FRecord.data(), &Key);
  FWriter->PutField(CField, FRecord.data(), &FSettings.Client);
  const std::int32_t n = 1;
  FWriter->PutField(NField, FRecord.data(), &n);
  FWriter->AppendRecord(FRecord.data(), /*RefreshFilter=*/true, /*SetRecordHash=*/true,
                        /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false, /*CopyRecordNo=*/false);
}

// A read, lock and write of one row. The lock is held from GetCurrentRecord to ModifyRecord, so
// two clients cannot both read 41 and both write 42.
void TLoadClient::IncrementCounter() {
  // The counter is the row of the lowest key.
  FCounter->SetToBegin();
  TMORVATErrorCode code = FCounter->GetNextRecord(FRecord.data());
  // If the lowest key is not 0 there is no counter, and some client's insert must not be
  // incremented in its place.
  if (code == 0 && ReadInteger(*FCounter, KField, FRecord.data()) != 0) code = ErrEndOfTable;
  // The first read took no lock, so N may have changed since. The record is read again as it is
  // locked, and the sum below starts from that value.
  if (code == 0) code = FCounter->GetCurrentRecord(FRecord.data(), /*LockIt=*/true);
  if (code != 0) FEngine.RaiseError(code, {.TableName = LoadTable});
  const std::int32_t n = ReadInteger(*FCounter, NField, FRecord.data()) + 1;
  FCounter->PutField(NField, FRecord.data(), &n);
  FCounter->ModifyRecord(FRecord.data(), /*UnlockIt=*/true, /*RefreshFilter=*/true,
                         /*SkipKeyChecks=*/false);
}

void TLoadClient::RollBack() {
  // A lock of the counter stays with its cursor, not the transaction: an
  // edit that failed after the lock gives it back first. Cancelling an edit
  // that ended changes nothing, so it is sent until it is answered.
  for (int i = 0; i < 100; ++i) {
    try {
      FCounter->CancelRecord();
      break;
    } catch (const EMORVATEngineError& E) {
      if (!IsLostConnection(E.ErrorCode())) throw;
      ++FOutcome.ConnectionsLost;
      PauseAfter(E.ErrorCode());
    }
  }
  // InTransaction is asked again before each try, so the loop ends once the session has no
  // transaction, including when none was started. A lost reply leads to another try, other errors
  // are raised.
  for (int i = 0; i < 100 && FDatabase->InTransaction(); ++i) {
    try {
      FDatabase->RollbackTransaction();
    } catch (const EMORVATEngineError& E) {
      if (!IsLostConnection(E.ErrorCode())) throw;
      ++FOutcome.ConnectionsLost;
      PauseAfter(E.ErrorCode());
    }
  }
}

// Makes one attempt and files its keys by how it ended: acknowledged after the commit returned, in
// doubt after a lost reply. FNextKey is never set back, so if 3000001 to 3000005 fail, the next
// try uses 3000006 to 3000010, and a key in doubt cannot be stored a second time by a retry.
bool TLoadClient::TryTransaction() {
  std::vector<std::int32_t> keys;
  bool counted = false;
  try {
    FDatabase->StartTransaction();
    for (std::int32_t i = 0; i < FSettings.InsertsPerTransaction; ++i) {
      // Noted before the insert is sent: if its reply is lost, the key must already be on the list
      // to count as in doubt.
      keys.push_back(FNextKey++);
      Insert(keys.back());
    }
    // Set before the call for the same reason. A connection lost during the inserts leaves it
    // false, as no increment was sent by then.
    counted = true;
    IncrementCounter();
    FDatabase->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  } catch (const EMORVATEngineError& E) {
    if (IsLostConnection(E.ErrorCode())) {
      // A request sent whole, its reply lost: what the transaction did may
      // be there.
      ++FOutcome.ConnectionsLost;
      FOutcome.InDoubt.insert(FOutcome.InDoubt.end(), keys.begin(), keys.end());
      if (counted) ++FOutcome.IncrementsInDoubt;
      PauseAfter(E.ErrorCode());
      RollBack();
      return false;
    }
    if (!IsLockError(E.ErrorCode())) throw;
    // Keys of a try that was rolled back go on neither list, so CheckLoad reports any of them that
    // is stored after all.
    ++FOutcome.LockErrors;
    try {
      RollBack();
    } catch (const EMORVATEngineError& Again) {
      // A rollback whose reply is lost leaves the transaction in doubt.
      if (!IsLostConnection(Again.ErrorCode())) throw;
      FOutcome.InDoubt.insert(FOutcome.InDoubt.end(), keys.begin(), keys.end());
    }
    return false;
  }
  // Reached only when the commit returned without an error; from here on a missing key is a fault
  // of the server.
  FOutcome.Acknowledged.insert(FOutcome.Acknowledged.end(), keys.begin(), keys.end());
  ++FOutcome.Increments;
  return true;
}

// Raises no std::exception: the reason to stop is left in Failure, which the caller must look at.
// Increments grows by one with each commit, so the text in the handler tells how far the run came.
void TLoadClient::RunTransactions(std::int32_t Count) {
  try {
    for (std::int32_t done = 0; done < Count;) {
      // Counted afresh for each transaction. Lock errors and lost replies both use up tries.
      std::int32_t tries = 0;
      while (!TryTransaction())
        if (++tries >= FSettings.MaxTries) {
          FOutcome.Failure = "no commit in " + std::to_string(tries) + " tries";
          return;
        }
      ++done;
      const std::vector<std::int32_t> keys = ReadBlock();
      // Equal neighbours pass; only a key lower than the one before it, such as 5 then 3, is a
      // failure. An empty block passes too.
      if (!std::is_sorted(keys.begin(), keys.end())) {
        FOutcome.Failure = "a block read out of key order";
        return;
      }
    }
  } catch (const std::exception& E) {
    FOutcome.Failure = "after " + std::to_string(FOutcome.Increments) + " commits: " + E.what();
  }
}

std::vector<std::int32_t> TLoadClient::ReadBlock() {
  std::vector<std::int32_t> keys;
  const std::size_t size = static_cast<std::size_t>(FReader->RecordSize());
  const std::size_t bookmarkSize = FReader->BookmarkSize();
  // The scan may have stopped exactly at the last record, so that the next block is empty. That
  // pass sets FReaderAtEnd, and the second reads from the start. With an empty table both passes
  // find nothing and the result is empty.
  for (int pass = 0; pass < 2 && keys.empty(); ++pass) {
    // Passed to the read as the number of records wanted and afterwards used as the number
    // received, hence set again before each retry.
    std::int32_t count = FSettings.BlockRecords;
    TMORVATErrorCode code = 0;
    bool fromBookmark = false;
    for (int lost = 0;; ++lost) {
      try {
        // True before the first read as well, so a new client begins with the first block. When it
        // is false the last block held at least one record, so FLastBookmark is filled for the
        // retry.
        if (FReaderAtEnd)
          code = FReader->ReadFirstRecordBlock(count, FBlock.data(), FBookmarks.data());
        else if (fromBookmark)
          code = FReader->ReadBookmarkRecordBlock(1, FLastBookmark.data(), /*ResetPosition=*/false,
                                                  count, FBlock.data(), FBookmarks.data());
        else
          code = FReader->ReadNextRecordBlock(count, FBlock.data(), FBookmarks.data());
        break;
      } catch (const EMORVATEngineError& E) {
        // The first block is read again after a reconnect; a next block
        // whose reply was lost is read again from the bookmark of the last
        // record read, which changes nothing either.
        if (!IsLostConnection(E.ErrorCode()) || lost >= 100) throw;
        ++FOutcome.ConnectionsLost;
        PauseAfter(E.ErrorCode());
        fromBookmark = true;
        count = FSettings.BlockRecords;
      }
    }
    // The end of the table is no error here: the records that came with it are still taken.
    if (code != 0 && code != ErrEndOfTable)
      FEngine.RaiseError(code, {.TableName = FSettings.ScanTable});
    for (std::int32_t i = 0; i < count; ++i)
      keys.push_back(
          ReadInteger(*FReader, KField, FBlock.data() + size * static_cast<std::size_t>(i)));
    // Keeps the bookmark of the last record: with 3 records and bookmarks of 8 bytes, bytes 16 to
    // 23. An empty block leaves the earlier bookmark in place.
    if (count > 0)
      FLastBookmark.assign(FBookmarks.begin() + static_cast<std::ptrdiff_t>(bookmarkSize) * (count - 1),
                           FBookmarks.begin() + static_cast<std::ptrdiff_t>(bookmarkSize) * count);
    FReaderAtEnd = code == ErrEndOfTable || count == 0;
  }
  FOutcome.RecordsRead += static_cast<std::int32_t>(keys.size());
  return keys;
}

// Takes no lock and so may be overtaken by another client at once; IncrementCounter must not rely
// on it.
std::int32_t TLoadClient::ReadCounter() {
  FCounter->SetToBegin();
  if (FCounter->GetNextRecord(FRecord.data()) != 0 ||
      ReadInteger(*FCounter, KField, FRecord.data()) != 0)
    return -1;
  return ReadInteger(*FCounter, NField, FRecord.data());
}

// The record buffer holds the search key going in and the found row coming out. The search is
// exact, on the first index field only.
std::int32_t TLoadClient::PointRead(std::int32_t Key) {
  FPoint->InitRecord(FRecord.data());
  FPoint->PutField(KField, FRecord.data(), &Key);
  if (!FPoint->Find(/*KeyProvided=*/false, FRecord.data(), /*SearchFieldCount=*/1,
                    /*IsSoftSeek=*/false, /*PartialLength=*/0, FRecord.data()))
    return -1;
  return FieldN(FRecord.data());
}

// Prepares the statement on the first call and keeps it, so later calls only execute it with a new
// key. The statement lasts until Logout or the destructor, both of which drop it before the
// database or session closes.
std::int32_t TLoadClient::PreparedSelect(std::int32_t Key) {
  static const std::vector<TMORVATFieldDefinition> definitions = [] {
    TMORVATFieldDefinition definition;
    definition.FieldNum = 1;
    definition.FieldName = "Param_0";
    definition.DataType = dtInteger;
    definition.DataSize = 4;
    definition.Offset = 0;
    return std::vector<TMORVATFieldDefinition>{definition};
  }();
  if (!FSelect) {
    FSelect = std::make_unique<TMORVATStatementManager>(*FDatabase);
    FSelect->SetWantLiveResult(true);
    FSelect->PrepareStatement(SelectByKey);
  }
  // The four bytes of the key follow one leading byte, which makes five for a field of DataSize 4.
  std::uint8_t parameters[5] = {1};
  std::memcpy(parameters + 1, &Key, sizeof Key);
  TMORVATCursor* result = nullptr;
  std::string plan;
  FSelect->ExecuteStatement(result, definitions, parameters, false, plan);
  if (result == nullptr) return -1;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result->RecordSize()));
  if (result->GetNextRecord(row.data()) != 0) return -1;
  return ReadInteger(*result, NField, row.data());
}

// ---------------------------------------------------------------------------

void CreateLoadTable(TMORVATDatabaseManager& Database, const std::string& Table,
                     std::int32_t Rows) {
  RunSql(Database, "CREATE TABLE " + Table + " (K INTEGER, C INTEGER, N INTEGER)");
  RunSql(Database, std::string("CREATE INDEX ") + LoadIndex + " ON " + Table + " (K)");
  TMORVATCursor cursor(Database);
  cursor.SetTableName(Table);
  cursor.OpenCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  // Key 0 is the counter, with N = 0, so the loop runs up to and including Rows: 3 gives the keys
  // 0, 1, 2 and 3, and 0 gives the counter alone.
  for (std::int32_t key = 0; key <= Rows; ++key) {
    const std::int32_t zero = 0;
    cursor.InitRecord(record.data());
    cursor.PutField(KField, record.data(), &key);
    cursor.PutField(CField, record.data(), &zero);
    cursor.PutField(NField, record.data(), &zero);
    cursor.AppendRecord(record.data(), true, true, false, false, false);
  }
  cursor.CloseCursor(false);
}

TLoadTable ReadLoadTable(TMORVATDatabaseManager& Database) {
  TLoadTable table;
  TMORVATCursor cursor(Database);
  cursor.SetTableName(LoadTable);
  cursor.OpenCursor();
  cursor.SetIndexName(LoadIndex);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    const std::int32_t key = ReadInteger(cursor, KField, record.data());
    // Only the first row of key 0 is the counter. A second one goes among the keys, where
    // CheckLoad reports it as never acknowledged. With no such row Counter stays -1, which
    // CheckLoad finds too low.
    if (key == 0 && table.Counter < 0)
      table.Counter = ReadInteger(cursor, NField, record.data());
    else
      table.Keys.push_back(key);
  }
  cursor.CloseCursor(false);
  return table;
}

bool VerifyLoadTable(TMORVATDatabaseManager& Database) {
  TMORVATCursor cursor(Database);
  cursor.SetTableName(LoadTable);
  // The check wants the table to itself, so cursors on it should be closed before the call.
  cursor.SetExclusive(true);
  return cursor.RepairTable(/*VerifyOnly=*/true, /*FixBlobSignatures=*/false,
                            /*SendProgress=*/false, /*SendLog=*/false, /*ForceIndexRebuild=*/false);
}

// Gathers every fault, one line each, instead of stopping at the first. Rows that CreateLoadTable
// put in beyond the counter were sent by no client and would be reported, so the table should
// start with Rows = 0.
std::string CheckLoad(const TLoadTable& Table, const std::vector<TLoadOutcome>& Outcomes) {
  // How often each key occurs, so that a repeated insert shows as 2 and not merely as present.
  std::map<std::int32_t, int> stored;
  for (const std::int32_t key : Table.Keys)
    ++stored[key];
  std::ostringstream faults;
  std::int64_t increments = 0, inDoubt = 0;
  std::set<std::int32_t> sent;
  for (const TLoadOutcome& outcome : Outcomes) {
    if (!outcome.Failure.empty()) faults << "a client failed: " << outcome.Failure << "\n";
    increments += outcome.Increments;
    inDoubt += outcome.IncrementsInDoubt;
    for (const std::int32_t key : outcome.Acknowledged) {
      sent.insert(key);
      const auto found = stored.find(key);
      const int times = found == stored.end() ? 0 : found->second;
      if (times != 1) faults << "acknowledged key " << key << " stored " << times << " times\n";
    }
    for (const std::int32_t key : outcome.InDoubt) {
      sent.insert(key);
      const auto found = stored.find(key);
      // Absent or stored once are both right for a key in doubt, since the client cannot know
      // whether its commit took effect.
      if (found != stored.end() && found->second > 1)
        faults << "key in doubt " << key << " stored " << found->second << " times\n";
    }
  }
  for (const auto& [key, times] : stored)
    if (sent.count(key) == 0) faults << "key " << key << " stored, never acknowledged\n";
  // Each increment in doubt may or may not have been made: with 100 acknowledged and 3 in doubt,
  // 100 to 103 is accepted. Less means a lost update, more an increment that no client accounts
  // for.
  if (Table.Counter < increments || Table.Counter > increments + inDoubt)
    faults << "counter " << Table.Counter << ", acknowledged increments " << increments
           << " and " << inDoubt << " in doubt\n";
  return faults.str();
}

}  // namespace mtest
