// Links: morvat_server
// Remote SQL work and server procedures of a remote session against the
// database server of the process's own engine, over TCP on 127.0.0.1, plain
// and encrypted, each beside the same local work plus bare loopback round
// trips of the same bytes with the framing's copies (and, encrypted, the
// same Blowfish calls):
// - an empty server procedure (request 1251 without parameters) beside the
//   engine's call of the same procedure;
// - a prepared point SELECT run with its key (request 810) and its row read
//   (request 250), beside the same statement of a local session;
// - 2,000 runs of a prepared INSERT of five Integer parameters, beside the
//   same statement of a local session;
// - a SELECT of 10,000 rows into a result table run and read in blocks of
//   100 rows, beside the same statement of a local session.
// Each pair runs its client and the server's connection thread pinned to two
// cores of their own. At the end the ratios, our time over the peer's, are
// printed.
//
// The shared parts for more pairs: TRemoteSqlServer (the server, its
// database, user and procedures), TRemoteSqlClient (a remote session logged
// in to it) and WireSizes (the bytes of a request and its reply as the
// codec frames them, for the bare peer).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_times.h"
#include "engine/base/thread.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/remote_procedure.h"
#include "engine/remote/remote_session_client.h"
#include "engine/remote/trace_record.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_thread.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/server_hooks.h"
#include "engine/storage/session_manager.h"

namespace {

using namespace morvat;

const TBenchRatios Ratios("the same local work and bare loopback round trips of the same bytes",
                          {{"Empty procedure plain", "Loopback empty procedure plain"},
                           {"Empty procedure encrypted", "Loopback empty procedure encrypted"},
                           {"Point select plain", "Loopback point select plain"},
                           {"Point select encrypted", "Loopback point select encrypted"},
                           {"Five-parameter inserts plain", "Loopback five-parameter inserts plain"},
                           {"Five-parameter inserts encrypted",
                            "Loopback five-parameter inserts encrypted"},
                           {"Canned select plain", "Loopback canned select plain"},
                           {"Canned select encrypted", "Loopback canned select encrypted"}});

constexpr char BenchUser[] = "bench";
constexpr char BenchDatabase[] = "bench";
constexpr char EmptyProcedure[] = "empty";
constexpr std::uint32_t AllDatabaseRights = 0x7FF;
constexpr std::uint32_t ExecuteRight = 1;

// A connection thread of the server that keeps to the server's core.
class TPinnedServerThread : public TMORVATServerThread {
 public:
  using TMORVATServerThread::TMORVATServerThread;
  ~TPinnedServerThread() override { TerminateAndWaitFor(); }

 protected:
  void ProcessConnection() override {
    Pin(ServerCore);
    TMORVATServerThread::ProcessConnection();
  }
};

class TPinnedServerManager : public TMORVATServerManager {
 public:
  using TMORVATServerManager::TMORVATServerManager;

 protected:
  TMORVATBaseServerThread* CreateServerThread(TMORVATServerSocketWrapper* Listener) override {
    return NewThread<TPinnedServerThread>(*this, Listener);
  }
};

// The process's engine as a database server on a folder of its own, made
// once: the database "bench" on the folder, the user "bench" (password
// "bench") with every right on it, and the procedure "empty", which the user
// may run and whose host procedure does nothing.
class TRemoteSqlServer {
 public:
  static TRemoteSqlServer& Get() {
    static TRemoteSqlServer server;
    return server;
  }
  TMORVATEngineManager& Engine() const { return FEngine; }
  TMORVATServerManager& Server() const {
    return static_cast<TMORVATServerManager&>(*FEngine.Server());
  }
  int Port() const { return Server().MainServer().LocalPort(); }
  const std::string& Folder() const { return FFolder; }

  ~TRemoteSqlServer() {
    Server().StopMainServer();
    FreeEngineManager();
    std::filesystem::remove_all(FFolder);
  }

 private:
  TRemoteSqlServer() : FFolder(NewFolder()), FEngine(CreateEngineManager()) {
    FEngine.SetIsServer(true);
    FEngine.SetServerFactory(
        [](TMORVATEngineManager& Engine, const TMORVATServerSettings& Settings) {
          return std::unique_ptr<TMORVATServer>(new TPinnedServerManager(Engine, Settings));
        });
    FEngine.SetHook(
        FEngine.ServerHooks().OnServerProcedure,
        TMORVATServerProcedureEvent(
            [](TMORVATSessionManager*, const std::string&, std::span<const TMORVATFieldDefinition>,
               std::span<const std::uint8_t>, std::span<const void* const>, std::uint16_t&,
               std::vector<TMORVATFieldDefinition>&, std::vector<std::uint8_t>&, std::uint16_t&,
               std::vector<std::vector<std::uint8_t>>&) {}));
    TMORVATServerSettings settings;
    settings.ServerName = "BENCHSRV";
    settings.EncryptionPassword = "quintamblor";
    settings.ConfigFileName = FFolder + "/server";
    settings.MainAddress = "127.0.0.1";
    settings.MainPort = 0;
    settings.AdminAddress = "127.0.0.1";
    settings.AdminPort = 0;
    FEngine.Initialize("morvat.lck", settings);
    TMORVATServerConfiguration& config = Server().Configuration();
    bool directoryError = false;
    if (!config.AddUser(BenchUser, BenchUser, 100, false, "") ||
        !config.AddDatabase(BenchDatabase, "", directoryError, FFolder) ||
        !config.AddDatabaseUser(BenchDatabase, BenchUser, AllDatabaseRights) ||
        !config.AddProcedure(EmptyProcedure, "") ||
        !config.AddProcedureUser(EmptyProcedure, BenchUser, ExecuteRight))
      std::abort();
    Server().StartMainServer();
  }
  static std::string NewFolder() {
    char pattern[] = "/tmp/bench_remote_sql_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return made;
  }

  const std::string FFolder;
  TMORVATEngineManager& FEngine;
};

// A remote session logged in to the server as its user, plain or encrypted.
class TRemoteSqlClient {
 public:
  explicit TRemoteSqlClient(bool Encrypted) {
    TRemoteSqlServer& server = TRemoteSqlServer::Get();
    server.Engine().StartSession(FManager);
    auto client = std::make_unique<TMORVATRemoteSessionClient>(*FManager);
    FClient = client.get();
    FManager->SetRemoteSession(std::move(client));
    FClient->SetAddress("127.0.0.1");
    FClient->SetPort(server.Port());
    FClient->SetUserName(BenchUser);
    FClient->SetPassword(BenchUser);
    FClient->SetIsEncrypted(Encrypted);
    FClient->SetPing(false);
    FClient->Connect();
    FClient->Login();
  }
  ~TRemoteSqlClient() {
    FClient->Logout();
    TRemoteSqlServer::Get().Engine().CloseSession(FManager);
  }
  TMORVATSessionManager& Manager() const { return *FManager; }
  TMORVATRemoteSessionClient& Client() const { return *FClient; }

 private:
  TMORVATSessionManager* FManager = nullptr;
  TMORVATRemoteSessionClient* FClient = nullptr;
};

// The bytes on the wire of a request and of its reply as the codec frames
// them (the padding included), for the bare peer's round trips.
std::pair<std::size_t, std::size_t> WireSizes(
    std::uint16_t RequestCode, const std::function<void(TMORVATMessageCodec&)>& PackRequest,
    const std::function<void(TMORVATMessageCodec&)>& PackReply) {
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  client.SetCode(RequestCode);
  client.BeginPack();
  PackRequest(client);
  client.EndPack();
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  server.SetCode(0);
  server.BeginPack();
  PackReply(server);
  server.EndPack();
  return {static_cast<std::size_t>(client.SendSize()), static_cast<std::size_t>(server.SendSize())};
}

// The local work of a bare server: a session of the server's engine of its
// own per connection, in which Work runs for each request.
std::function<TBareLocalWork()> InLocalSession(
    std::function<void(TMORVATSessionManager& Session)> Work) {
  return [Work = std::move(Work)] {
    struct TSession {
      TSession() { TRemoteSqlServer::Get().Engine().StartSession(Manager); }
      ~TSession() { TRemoteSqlServer::Get().Engine().CloseSession(Manager); }
      TMORVATSessionManager* Manager = nullptr;
    };
    auto session = std::make_shared<TSession>();
    return [session, Work](int, std::vector<std::uint8_t>&) { Work(*session->Manager); };
  };
}

// ---------------------------------------------------------------------------
// The empty procedure: "empty" and a parameter count of 0 out, a count of 0
// back.

void CallEmptyProcedureLocally(TMORVATSessionManager& Session) {
  std::uint16_t count = 0, blobCount = 0;
  std::vector<TMORVATFieldDefinition> definitions;
  std::vector<std::uint8_t> record;
  std::vector<std::vector<std::uint8_t>> blobs;
  TRemoteSqlServer::Get().Engine().ServerProcedure(&Session, EmptyProcedure, {}, {}, {}, count,
                                                   definitions, record, blobCount, blobs);
  benchmark::DoNotOptimize(count);
}

void BM_EmptyProcedure(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  TRemoteSqlClient session(Encrypted);
  TimeLaps(State, Encrypted ? "Empty procedure encrypted" : "Empty procedure plain", 1, [&] {
    const TMORVATParameterSet output =
        CallRemoteProcedure(session.Client(), EmptyProcedure, {}, {}, {});
    benchmark::DoNotOptimize(output.Count());
  });
}
BENCHMARK_CAPTURE(BM_EmptyProcedure, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_EmptyProcedure, Encrypted, true)->UseRealTime();

void BM_BareEmptyProcedure(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  const TWork work = Encrypted ? TWork::Encrypted : TWork::Plain;
  const auto [requestSize, replySize] = WireSizes(
      REQUEST_PROCEDURE,
      [](TMORVATMessageCodec& Request) {
        Request.PackString(EmptyProcedure);
        Request.PackWord(0);
      },
      [](TMORVATMessageCodec& Reply) { Reply.PackWord(0); });
  TBareServer server(requestSize, replySize, work, InLocalSession(CallEmptyProcedureLocally),
                     /*Pinned=*/true);
  const int client = BareConnect(server.Port());
  TBareWork framing(work);
  std::vector<std::uint8_t> request(requestSize, 0);
  std::vector<std::uint8_t> reply(replySize);
  TimeLaps(State,
           Encrypted ? "Loopback empty procedure encrypted" : "Loopback empty procedure plain", 1,
           [&] { BareExchange(client, framing, request, reply); });
  close(client);
}
BENCHMARK_CAPTURE(BM_BareEmptyProcedure, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareEmptyProcedure, Encrypted, true)->UseRealTime();

// ---------------------------------------------------------------------------
// The prepared point SELECT: a live result of one row of "points" by its
// key, run with a new key each time and its row read.

constexpr std::int32_t PointRows = 1000;
constexpr std::int32_t CannedRows = 10000;
constexpr char PointSelect[] = "SELECT * FROM points WHERE k = ?";

// Runs each statement of the texts once on the database.
void RunStatements(TMORVATDatabaseManager& Database, const std::vector<std::string>& Texts) {
  for (const std::string& text : Texts) {
    TMORVATStatementManager statement(Database);
    statement.PrepareStatement(text);
    TMORVATCursor* result = nullptr;
    std::string plan;
    statement.ExecuteStatement(result, {}, {}, false, plan);
  }
}

// A session of the server's engine that works as a connection's session of
// an administrator does: the databases are the configuration's, with every
// right.
TMORVATSessionManager* StartLocalSession() {
  TMORVATSessionManager* session = nullptr;
  TRemoteSqlServer::Get().Engine().StartSession(session);
  session->OnGetPath = [](const std::string&, std::string& Path) {
    Path = TRemoteSqlServer::Get().Folder();
  };
  session->OnGetRights = [](const std::string&, std::uint32_t& Rights) {
    Rights = AllDatabaseRights;
  };
  return session;
}

// The tables in the server's database, made once through a session of the
// server's engine: "points" (k indexed, s and n) and "rows5" (five
// Integers).
void MakeTables() {
  static const bool made = [] {
    TMORVATEngineManager& engine = TRemoteSqlServer::Get().Engine();
    TMORVATSessionManager* session = StartLocalSession();
    TMORVATDatabaseManager* database =
        session->OpenDatabase(BenchDatabase, TRemoteSqlServer::Get().Folder(), false, false);
    RunStatements(*database,
                  {"CREATE TABLE points (k INTEGER, s VARCHAR(20), n INTEGER)",
                   "CREATE INDEX pk ON points (k)",
                   "CREATE TABLE rows5 (a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER)",
                   "CREATE TABLE rows10k (k INTEGER, s VARCHAR(20), n INTEGER)"});
    // The rows in one transaction: written at its commit, not row by row.
    std::vector<std::string> texts;
    for (std::int32_t k = 1; k <= PointRows; ++k)
      texts.push_back("INSERT INTO points (k, s, n) VALUES (" + std::to_string(k) + ", 'Punkt " +
                      std::to_string(k) + "', " + std::to_string(k * 3) + ")");
    for (std::int32_t k = 1; k <= CannedRows; ++k)
      texts.push_back("INSERT INTO rows10k (k, s, n) VALUES (" + std::to_string(k) + ", 'Linje " +
                      std::to_string(k) + "', " + std::to_string(k * 7) + ")");
    database->StartTransaction();
    RunStatements(*database, texts);
    database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    session->CloseDatabase(database);
    engine.CloseSession(session);
    return true;
  }();
  benchmark::DoNotOptimize(made);
}

// A statement prepared on a database whose "?" markers are all Integers:
// each run gives marker i the value First + i.
class TIntegerStatement {
 public:
  TIntegerStatement(TMORVATDatabaseManager& Database, const char* Text, std::int32_t Markers,
                    bool WantLiveResult)
      : FStatement(Database) {
    FStatement.SetWantLiveResult(WantLiveResult);
    FStatement.PrepareStatement(Text);
    if (FStatement.ParametersCount() != Markers) std::abort();
    FDefinitions.resize(static_cast<std::size_t>(Markers));
    for (std::int32_t i = 0; i < Markers; ++i) {
      TMORVATFieldDefinition& definition = FDefinitions[static_cast<std::size_t>(i)];
      definition.FieldNum = static_cast<std::int16_t>(i + 1);
      definition.FieldName = "Param_" + std::to_string(i);
      definition.DataType = dtInteger;
      definition.DataSize = 4;
      definition.Offset = static_cast<std::uint16_t>(5 * i);
    }
    FBuffer.assign(5 * static_cast<std::size_t>(Markers), 0);
  }
  // The run; its result cursor (nil for a statement other than a SELECT).
  TMORVATCursor* Run(std::int32_t First) {
    for (std::size_t i = 0; i < FDefinitions.size(); ++i) {
      const std::int32_t value = First + static_cast<std::int32_t>(i);
      FBuffer[5 * i] = 1;
      std::memcpy(FBuffer.data() + 5 * i + 1, &value, sizeof value);
    }
    TMORVATCursor* result = nullptr;
    std::string plan;
    FStatement.ExecuteStatement(result, FDefinitions, FBuffer, false, plan);
    return result;
  }

 private:
  TMORVATStatementManager FStatement;
  std::vector<TMORVATFieldDefinition> FDefinitions;
  std::vector<std::uint8_t> FBuffer;
};

// The point SELECT of run N (from 1): the key N, taken round the table's
// keys, and the read of its row.
class TPointSelect {
 public:
  explicit TPointSelect(TMORVATDatabaseManager& Database)
      : FStatement(Database, PointSelect, 1, /*WantLiveResult=*/true) {}
  void Run(std::int32_t N) {
    TMORVATCursor* result = FStatement.Run((N - 1) % PointRows + 1);
    FRecord.resize(static_cast<std::size_t>(result->RecordSize()));
    if (result->GetNextRecord(FRecord.data()) != 0) std::abort();
    benchmark::DoNotOptimize(FRecord.data());
  }

 private:
  TIntegerStatement FStatement;
  std::vector<std::uint8_t> FRecord;
};

// Five Integers into "rows5".
constexpr char FiveInsert[] = "INSERT INTO rows5 (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)";
constexpr std::int32_t FiveInserts = 2000;

class TFiveInsert {
 public:
  explicit TFiveInsert(TMORVATDatabaseManager& Database)
      : FStatement(Database, FiveInsert, 5, /*WantLiveResult=*/true) {}
  void Run(std::int32_t N) { FStatement.Run(N); }

 private:
  TIntegerStatement FStatement;
};

// A SELECT of every row of "rows10k" into a result table, read whole in
// blocks of 100 rows.
constexpr char CannedSelect[] = "SELECT * FROM rows10k";
constexpr std::int32_t CannedReadSize = 100;

class TCannedSelect {
 public:
  explicit TCannedSelect(TMORVATDatabaseManager& Database)
      : FStatement(Database, CannedSelect, 0, /*WantLiveResult=*/false) {}
  void Run(std::int32_t) {
    TMORVATCursor* result = FStatement.Run(0);
    result->SetRecordsToRead(CannedReadSize);
    FRecord.resize(static_cast<std::size_t>(result->RecordSize()));
    std::int32_t rows = 0;
    while (result->GetNextRecord(FRecord.data()) == 0)
      ++rows;
    if (rows != CannedRows) std::abort();
  }

 private:
  TIntegerStatement FStatement;
  std::vector<std::uint8_t> FRecord;
};

// The bytes on the wire of a request of that code and of its reply, as a
// trace of the session saw them (the reply's parameters padded to whole
// blocks of 8).
struct TTracedSizes {
  std::size_t Request = 0;
  std::size_t Reply = 0;
};

TTracedSizes TracedSizes(const std::vector<TMORVATTraceRecord>& Records, std::uint16_t Code) {
  TTracedSizes sizes;
  bool found = false;
  for (const TMORVATTraceRecord& record : Records) {
    if (record.EventType == teRequest) found = record.RemoteRequestID == Code;
    if (!found) continue;
    if (record.EventType == teRequest)
      sizes.Request = static_cast<std::size_t>(record.RemoteRequestSize);
    if (record.EventType == teReply) {
      const std::size_t params = static_cast<std::size_t>(record.RemoteReplySize) - 27;
      sizes.Reply = 27 + (params + 7) / 8 * 8;
      break;
    }
  }
  if (sizes.Request == 0 || sizes.Reply == 0) std::abort();
  return sizes;
}

// The trace of one run of the work (TWork: a class over a database with
// Run (int)) on a remote session.
template <class TWorkOnDatabase>
std::vector<TMORVATTraceRecord> TraceOneRun(bool Encrypted) {
  std::vector<TMORVATTraceRecord> records;
  TRemoteSqlClient session(Encrypted);
  TMORVATDatabaseManager* database =
      session.Manager().OpenDatabase(BenchDatabase, "", false, false);
  {
    TWorkOnDatabase work(*database);
    session.Client().OnTrace = [&](const TMORVATTraceRecord& Record) {
      records.push_back(Record);
    };
    session.Client().SetTracing(true);
    work.Run(1);
    session.Client().SetTracing(false);
  }
  session.Manager().CloseDatabase(database);
  return records;
}

// The same work on a local session of the server's engine, per connection
// of the bare server: request n runs it with n + 1.
template <class TWorkOnDatabase>
TBareLocalWork LocalWork() {
  struct TLocal {
    TLocal() {
      Session = StartLocalSession();
      Database = Session->OpenDatabase(BenchDatabase, TRemoteSqlServer::Get().Folder(), false,
                                       false);
      Work = std::make_unique<TWorkOnDatabase>(*Database);
    }
    ~TLocal() {
      Work.reset();
      Session->CloseDatabase(Database);
      TRemoteSqlServer::Get().Engine().CloseSession(Session);
    }
    TMORVATSessionManager* Session = nullptr;
    TMORVATDatabaseManager* Database = nullptr;
    std::unique_ptr<TWorkOnDatabase> Work;
  };
  auto local = std::make_shared<TLocal>();
  return [local](int Request, std::vector<std::uint8_t>&) { local->Work->Run(Request + 1); };
}

void BM_PointSelect(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  MakeTables();
  TRemoteSqlClient session(Encrypted);
  TMORVATDatabaseManager* database =
      session.Manager().OpenDatabase(BenchDatabase, "", false, false);
  {
    TPointSelect select(*database);
    std::int32_t n = 0;
    TimeLaps(State, Encrypted ? "Point select encrypted" : "Point select plain", 1,
             [&] { select.Run(++n); });
  }
  session.Manager().CloseDatabase(database);
}
BENCHMARK_CAPTURE(BM_PointSelect, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_PointSelect, Encrypted, true)->UseRealTime();

void BM_BarePointSelect(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  MakeTables();
  // The bytes of a run and of a row read, as a remote session sends them.
  const std::vector<TMORVATTraceRecord> records = TraceOneRun<TPointSelect>(Encrypted);
  const TTracedSizes run = TracedSizes(records, REQUEST_EXECUTESTMT);
  const TTracedSizes read = TracedSizes(records, REQUEST_GETNEXTRECORD);
  const TWork work = Encrypted ? TWork::Encrypted : TWork::Plain;
  // The run and its local work on one connection, the read on another.
  TBareServer runServer(run.Request, run.Reply, work, LocalWork<TPointSelect>, /*Pinned=*/true);
  TBareServer readServer(read.Request, read.Reply, work, nullptr, /*Pinned=*/true);
  const int runClient = BareConnect(runServer.Port());
  const int readClient = BareConnect(readServer.Port());
  TBareWork framing(work);
  std::vector<std::uint8_t> runRequest(run.Request, 0), runReply(run.Reply);
  std::vector<std::uint8_t> readRequest(read.Request, 0), readReply(read.Reply);
  TimeLaps(State, Encrypted ? "Loopback point select encrypted" : "Loopback point select plain",
           1, [&] {
             BareExchange(runClient, framing, runRequest, runReply);
             BareExchange(readClient, framing, readRequest, readReply);
           });
  close(runClient);
  close(readClient);
}
BENCHMARK_CAPTURE(BM_BarePointSelect, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_BarePointSelect, Encrypted, true)->UseRealTime();

void BM_FiveInserts(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  MakeTables();
  TRemoteSqlClient session(Encrypted);
  TMORVATDatabaseManager* database =
      session.Manager().OpenDatabase(BenchDatabase, "", false, false);
  {
    TFiveInsert insert(*database);
    TimeLaps(State, Encrypted ? "Five-parameter inserts encrypted" : "Five-parameter inserts plain",
             FiveInserts, [&] {
               for (std::int32_t n = 1; n <= FiveInserts; ++n)
                 insert.Run(n);
             });
  }
  session.Manager().CloseDatabase(database);
}
BENCHMARK_CAPTURE(BM_FiveInserts, Plain, false)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_FiveInserts, Encrypted, true)->UseRealTime()->Iterations(5);

void BM_BareFiveInserts(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  MakeTables();
  const TTracedSizes run =
      TracedSizes(TraceOneRun<TFiveInsert>(Encrypted), REQUEST_EXECUTESTMT);
  const TWork work = Encrypted ? TWork::Encrypted : TWork::Plain;
  TBareServer server(run.Request, run.Reply, work, LocalWork<TFiveInsert>, /*Pinned=*/true);
  const int client = BareConnect(server.Port());
  TBareWork framing(work);
  std::vector<std::uint8_t> request(run.Request, 0), reply(run.Reply);
  TimeLaps(State,
           Encrypted ? "Loopback five-parameter inserts encrypted"
                     : "Loopback five-parameter inserts plain",
           FiveInserts, [&] {
             for (std::int32_t n = 1; n <= FiveInserts; ++n)
               BareExchange(client, framing, request, reply);
           });
  close(client);
}
BENCHMARK_CAPTURE(BM_BareFiveInserts, Plain, false)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_BareFiveInserts, Encrypted, true)->UseRealTime()->Iterations(5);

void BM_CannedSelect(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  MakeTables();
  TRemoteSqlClient session(Encrypted);
  TMORVATDatabaseManager* database =
      session.Manager().OpenDatabase(BenchDatabase, "", false, false);
  {
    TCannedSelect select(*database);
    TimeLaps(State, Encrypted ? "Canned select encrypted" : "Canned select plain", CannedRows,
             [&] { select.Run(0); });
  }
  session.Manager().CloseDatabase(database);
}
BENCHMARK_CAPTURE(BM_CannedSelect, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_CannedSelect, Encrypted, true)->UseRealTime();

void BM_BareCannedSelect(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  MakeTables();
  const std::vector<TMORVATTraceRecord> records = TraceOneRun<TCannedSelect>(Encrypted);
  const TTracedSizes run = TracedSizes(records, REQUEST_EXECUTESTMT);
  const TTracedSizes read = TracedSizes(records, REQUEST_GETNEXTRECORD);
  const TWork work = Encrypted ? TWork::Encrypted : TWork::Plain;
  // The run and its local work (the whole read) on one connection, the
  // blocks of rows on another.
  TBareServer runServer(run.Request, run.Reply, work, LocalWork<TCannedSelect>, /*Pinned=*/true);
  TBareServer readServer(read.Request, read.Reply, work, nullptr, /*Pinned=*/true);
  const int runClient = BareConnect(runServer.Port());
  const int readClient = BareConnect(readServer.Port());
  TBareWork framing(work);
  std::vector<std::uint8_t> runRequest(run.Request, 0), runReply(run.Reply);
  std::vector<std::uint8_t> readRequest(read.Request, 0), readReply(read.Reply);
  TimeLaps(State, Encrypted ? "Loopback canned select encrypted" : "Loopback canned select plain",
           CannedRows, [&] {
             BareExchange(runClient, framing, runRequest, runReply);
             for (std::int32_t i = 0; i < CannedRows / CannedReadSize; ++i)
               BareExchange(readClient, framing, readRequest, readReply);
           });
  close(runClient);
  close(readClient);
}
BENCHMARK_CAPTURE(BM_BareCannedSelect, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareCannedSelect, Encrypted, true)->UseRealTime();

}  // namespace
