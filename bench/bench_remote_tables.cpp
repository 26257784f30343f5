// Links: morvat_components morvat_server
// Searches, filters and table structure through a remote session's cursors
// against the database server of an engine of type server in this process,
// over TCP on 127.0.0.1, each beside the same work on a local session of the
// same folder plus a bare loopback exchange of the same bytes per request
// (the physical limit of one round trip):
// - FindKey and Locate of 10,000 random keys in 100,000 records (goal: at
//   most 1.3x);
// - a filter passing 1% of the 100,000 records, added and activated (goal:
//   at most 1.1x the local work plus two round trips);
// - a table with three indexes created, then altered.
// No thread is pinned: the server's connection threads are not either. At
// the end the ratios, our time over the peer's, are printed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_times.h"
#include "engine/base/engine_error.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/cursor/cursor.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

const TBenchRatios Ratios("the local work plus bare loopback exchanges of the same bytes",
                          {{"Remote FindKey", "Local FindKey+round trip"},
                           {"Remote Locate", "Local Locate+round trip"},
                           {"Remote filter 1%", "Local filter 1%+2 round trips"},
                           {"Remote create+alter", "Local create+alter+round trips"}});

constexpr std::int32_t Records = 100000;
constexpr std::int32_t Searches = 10000;
// The bytes of a find or locate request and its reply with the record
// (header, the cursor's position and key or record, the state block), of
// a filter's two requests and replies, and of a create and an alter.
constexpr std::size_t SearchRequestBytes = 140;
constexpr std::size_t SearchReplyBytes = 170;
constexpr std::size_t FilterRequestBytes = 450;
constexpr std::size_t FilterReplyBytes = 110;
constexpr std::size_t CreateRequestBytes = 4 * 768 + 3 * 768 + 200;
constexpr std::size_t CreateReplyBytes = 27;

std::u16string U16(std::string_view Text) { return {Text.begin(), Text.end()}; }

// The server, the two sessions and their databases on one folder holding
// Poster: Nr (unique index), Konto and Beloeb (Nr mod 100).
struct TWorld {
  std::string Folder;
  std::unique_ptr<TMORVATDatabase> Local;
  std::unique_ptr<TMORVATSession> RemoteSession;
  std::unique_ptr<TMORVATDatabase> Remote;

  TWorld() {
    char pattern[] = "/tmp/bench_remote_tables_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    Folder = made;
    InitializeComponents();
    TMORVATEngine& e = *GetDefaultEngine();
    e.SetEngineType(etServer);
    e.SetServerMainAddress(u"127.0.0.1");
    e.SetServerMainPort(0);
    e.SetServerAdminAddress(u"127.0.0.1");
    e.SetServerAdminPort(0);
    e.SetServerName(u"BENCHSRV");
    e.SetServerConfigFileName(U16(Folder + "/server"));
    e.SetActive(true);
    GetEngineManager().AddServerDatabase("Kunder", "", Folder);
    GetEngineManager().AddServerDatabaseUser("Kunder", "*", AllDatabaseRights);
    const std::uint16_t port =
        static_cast<TMORVATServerManager&>(*GetEngineManager().Server()).MainServer().LocalPort();

    Local = std::make_unique<TMORVATDatabase>(nullptr);
    Local->SetDatabaseName(u"Data");
    Local->SetDirectory(U16(Folder));
    Local->Open();
    RemoteSession = std::make_unique<TMORVATSession>(nullptr);
    RemoteSession->SetSessionName(u"Fjern");
    RemoteSession->SetSessionType(stRemote);
    RemoteSession->SetRemoteAddress(u"127.0.0.1");
    RemoteSession->SetRemotePort(port);
    RemoteSession->SetRemoteUser(u"Admin");
    RemoteSession->SetRemotePassword(u"KeqWorp");
    RemoteSession->SetRemotePing(false);
    RemoteSession->SetActive(true);
    Remote = std::make_unique<TMORVATDatabase>(nullptr);
    Remote->SetSessionName(u"Fjern");
    Remote->SetDatabaseName(u"Egen");
    Remote->SetRemoteDatabase(u"Kunder");
    Remote->Open();
    MakePoster();
  }

  void MakePoster() {
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Nr"), .DataType = dtInteger},
        {.FieldNum = 2, .FieldName = TFieldName("Konto"), .DataType = dtString, .Length = 10},
        {.FieldNum = 3, .FieldName = TFieldName("Beloeb"), .DataType = dtInteger}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATIndexDefinition nr{};
    nr.IndexName = TIndexName("NrIdx");
    nr.KeyUnique = true;
    nr.KeyFields[0] = 1;
    table.IndexDefinitions[1] = nr;
    table.NumberOfIndexes = 1;
    TMORVATCursor cursor(*Local->Handle());
    cursor.SetTableName("Poster");
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.LeaveOpen = true});
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t n = 1; n <= Records; ++n) {
      cursor.InitRecord(record.data());
      const std::int32_t beloeb = n % 100;
      const std::string konto = "K" + std::to_string(n % 1000);
      cursor.PutField(1, record.data(), &n);
      cursor.PutField(2, record.data(), konto.c_str());
      cursor.PutField(3, record.data(), &beloeb);
      cursor.AppendRecord(record.data(), true, true, false, false, false);
    }
    cursor.CloseCursor(false);
  }

  TMORVATDatabaseManager& Database(bool IsRemote) {
    return IsRemote ? *Remote->Handle() : *Local->Handle();
  }
};

TWorld& World() {
  static TWorld* world = new TWorld;
  // The world lives to the end of the process; its folder goes then, so that
  // no run leaves one behind.
  static const struct TFolderRemoval {
    std::string Folder;
    ~TFolderRemoval() {
      std::error_code ignored;
      std::filesystem::remove_all(Folder, ignored);
    }
  } removal{world->Folder};
  return *world;
}

// A bare echo of fixed sizes: each request of RequestBytes answered with
// ReplyBytes.
class TBareExchange {
 public:
  TBareExchange(std::size_t RequestBytes, std::size_t ReplyBytes)
      : FRequest(RequestBytes, 1), FReply(ReplyBytes, 2) {
    int port = 0;
    const int listener = BareListen(1, port);
    FServer = std::thread([this, listener, RequestBytes, ReplyBytes] {
      const int peer = accept(listener, nullptr, nullptr);
      NoDelay(peer);
      std::vector<std::uint8_t> in(RequestBytes);
      std::vector<std::uint8_t> out(ReplyBytes, 3);
      while (ReceiveAll(peer, in.data(), in.size()) && SendAll(peer, out.data(), out.size())) {
      }
      close(peer);
      close(listener);
    });
    FSocket = BareConnect(port);
  }
  ~TBareExchange() {
    shutdown(FSocket, SHUT_RDWR);
    close(FSocket);
    FServer.join();
  }
  void RoundTrip() {
    if (!SendAll(FSocket, FRequest.data(), FRequest.size()) ||
        !ReceiveAll(FSocket, FReply.data(), FReply.size()))
      std::abort();
  }

 private:
  std::vector<std::uint8_t> FRequest;
  std::vector<std::uint8_t> FReply;
  std::thread FServer;
  int FSocket = -1;
};

std::vector<std::int32_t> RandomKeys() {
  std::mt19937 random(4711);
  std::uniform_int_distribution<std::int32_t> pick(1, Records);
  std::vector<std::int32_t> keys(Searches);
  for (std::int32_t& key : keys)
    key = pick(random);
  return keys;
}

// 10,000 finds (or locates) of random keys through the cursor of the
// session; with Bare one bare round trip beside each.
void Searching(benchmark::State& State, const char* Name, bool IsRemote, bool Locate, bool Bare) {
  TMORVATCursor cursor(World().Database(IsRemote));
  cursor.SetTableName("Poster");
  cursor.OpenCursor();
  cursor.SetIndexName("NrIdx");
  std::unique_ptr<TBareExchange> bare;
  if (Bare) bare = std::make_unique<TBareExchange>(SearchRequestBytes, SearchReplyBytes);
  const std::vector<std::int32_t> keys = RandomKeys();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  const std::int16_t fields[] = {1};
  std::int32_t found = 0;
  const auto pass = [&] {
    for (const std::int32_t key : keys) {
      cursor.InitRecord(record.data());
      cursor.PutField(1, record.data(), &key);
      const bool hit = Locate ? cursor.Locate(fields, record.data(), false, 0, nullptr)
                              : cursor.Find(false, record.data(), 0, false, 0, nullptr);
      if (hit) ++found;
      if (bare != nullptr) bare->RoundTrip();
    }
  };
  // The table's pages cached on both sides first.
  pass();
  TimeLaps(State, Name, Searches, pass);
  if (found == 0) State.SkipWithError("nothing found");
  cursor.CloseCursor(false);
}

void BM_RemoteFindKey(benchmark::State& State) {
  Searching(State, "Remote FindKey", true, false, false);
}
void BM_LocalFindKeyRoundTrip(benchmark::State& State) {
  Searching(State, "Local FindKey+round trip", false, false, true);
}
void BM_RemoteLocate(benchmark::State& State) {
  Searching(State, "Remote Locate", true, true, false);
}
void BM_LocalLocateRoundTrip(benchmark::State& State) {
  Searching(State, "Local Locate+round trip", false, true, true);
}
BENCHMARK(BM_RemoteFindKey)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LocalFindKeyRoundTrip)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RemoteLocate)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LocalLocateRoundTrip)->UseRealTime()->Iterations(5);

// The filter Beloeb = 7 (1% of the records) added and activated, then
// dropped untimed; with Bare two bare round trips beside it.
void Filtering(benchmark::State& State, const char* Name, bool IsRemote, bool Bare) {
  TMORVATCursor cursor(World().Database(IsRemote));
  cursor.SetTableName("Poster");
  cursor.OpenCursor();
  std::unique_ptr<TBareExchange> bare;
  if (Bare) bare = std::make_unique<TBareExchange>(FilterRequestBytes, FilterReplyBytes);
  std::int32_t handle = 0;
  std::int32_t shown = 0;
  TimeLaps(
      State, Name, 1, [&] { if (handle != 0) cursor.DropFilter(std::exchange(handle, 0)); },
      [&] {
        handle = cursor.AddFilter("Beloeb = 7");
        cursor.ActivateFilter(handle);
        shown = cursor.RecordCount();
        if (bare != nullptr) {
          bare->RoundTrip();
          bare->RoundTrip();
        }
      });
  if (shown != Records / 100) State.SkipWithError("the filter shows other records");
  cursor.CloseCursor(false);
}

void BM_RemoteFilter(benchmark::State& State) {
  Filtering(State, "Remote filter 1%", true, false);
}
void BM_LocalFilterRoundTrips(benchmark::State& State) {
  Filtering(State, "Local filter 1%+2 round trips", false, true);
}
BENCHMARK(BM_RemoteFilter)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LocalFilterRoundTrips)->UseRealTime()->Iterations(10);

// A table of four fields and three indexes made, then altered to a fifth
// field and without one index, then deleted untimed.
void Structuring(benchmark::State& State, const char* Name, bool IsRemote, bool Bare) {
  std::unique_ptr<TBareExchange> bare;
  if (Bare) bare = std::make_unique<TBareExchange>(CreateRequestBytes, CreateReplyBytes);
  std::vector<TMORVATFieldDefinition> fields = {
      {.FieldNum = 1, .FieldName = TFieldName("Nr"), .DataType = dtInteger},
      {.FieldNum = 2, .FieldName = TFieldName("Konto"), .DataType = dtString, .Length = 10},
      {.FieldNum = 3, .FieldName = TFieldName("Navn"), .DataType = dtString, .Length = 40},
      {.FieldNum = 4, .FieldName = TFieldName("Beloeb"), .DataType = dtInteger}};
  const auto index = [](const char* Name, std::int16_t Field) {
    TMORVATIndexDefinition definition{};
    definition.IndexName = TIndexName(Name);
    definition.KeyFields[0] = Field;
    return definition;
  };
  const std::string name = IsRemote ? "FjernNy" : "LokalNy";
  TimeLaps(
      State, Name, 1,
      [&] {
        TMORVATCursor cursor(World().Database(IsRemote));
        cursor.SetTableName(name);
        cursor.SetExclusive(true);
        try {
          cursor.DeleteTable();
        } catch (const EMORVATEngineError&) {
          // None made yet.
        }
      },
      [&] {
        TMORVATCursor cursor(World().Database(IsRemote));
        cursor.SetTableName(name);
        cursor.SetExclusive(true);
        TMORVATNewTable table;
        table.FieldDefinitions = fields;
        table.IndexDefinitions[1] = index("KontoIdx", 2);
        table.IndexDefinitions[2] = index("NavnIdx", 3);
        table.IndexDefinitions[3] = index("BeloebIdx", 4);
        table.NumberOfIndexes = 3;
        cursor.CreateTable(table);
        std::vector<TMORVATFieldDefinition> altered = fields;
        altered.push_back({.FieldNum = 5, .FieldName = TFieldName("Note"), .DataType = dtString,
                           .Length = 20});
        TMORVATAlterTable alteration;
        alteration.FieldDefinitions = altered;
        alteration.IndexDefinitions[1] = index("KontoIdx", 2);
        alteration.IndexDefinitions[2] = index("BeloebIdx", 4);
        alteration.NumberOfIndexes = 2;
        cursor.AlterTable(alteration);
        if (bare != nullptr) {
          bare->RoundTrip();
          bare->RoundTrip();
        }
      });
}

void BM_RemoteCreateAlter(benchmark::State& State) {
  Structuring(State, "Remote create+alter", true, false);
}
void BM_LocalCreateAlterRoundTrips(benchmark::State& State) {
  Structuring(State, "Local create+alter+round trips", false, true);
}
BENCHMARK(BM_RemoteCreateAlter)->UseRealTime()->Iterations(20);
BENCHMARK(BM_LocalCreateAlterRoundTrips)->UseRealTime()->Iterations(20);

}  // namespace
