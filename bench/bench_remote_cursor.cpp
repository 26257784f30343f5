// Links: morvat_components morvat_server
// Remote cursors against the database server running in this process, over
// loopback TCP, beside the same work of a local session plus a bare loopback
// exchange of the same bytes (the physical limit), on a table of 100,000
// records of about 200 bytes:
// - TMORVATTable scans at RemoteReadSize 1, 10, 100 and 1000;
// - a scan in record blocks of 1000 (1290, then 1270);
// - 10,000 reads of the current record (230, each carrying the position);
// - 10,000 inserts (270) and 10,000 edits (230, 230 with a lock, 280);
// - BLOBs of 1 MB and 16 MB read (640, 650) and posted (640, 270).
// The bare exchange replays the sizes of the requests and replies that the
// remote work sent (recorded once by the session's trace), with the copies
// that framing makes: each message copied into its sender's buffer, as
// packing its parameters copies them there, and each reply copied once into
// a buffer of the client's, as the remote cursor keeps its reply.
// Both sides of each pair run on the core the program started on. At the end
// the ratios, our time over the peer's, are printed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_times.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/components/table_component.h"
#include "engine/cursor/cursor.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;
namespace fs = std::filesystem;

constexpr std::int32_t Records = 100000;
constexpr std::int32_t Points = 10000;
constexpr std::int32_t BlockSize = 1000;

const TBenchRatios Ratios("the local work plus a bare loopback exchange of the same bytes",
                          {{"Scan at RemoteReadSize 1", "Scan at RemoteReadSize 1 peer"},
                           {"Scan at RemoteReadSize 10", "Scan at RemoteReadSize 10 peer"},
                           {"Scan at RemoteReadSize 100", "Scan at RemoteReadSize 100 peer"},
                           {"Scan at RemoteReadSize 1000", "Scan at RemoteReadSize 1000 peer"},
                           {"Block scan (1290, 1270)", "Block scan (1290, 1270) peer"},
                           {"Point read (230)", "Point read (230) peer"},
                           {"Inserts (270)", "Inserts (270) peer"},
                           {"Edits (230, 230, 280)", "Edits (230, 230, 280) peer"},
                           {"BLOB 1 MB read", "BLOB 1 MB read peer"},
                           {"BLOB 16 MB read", "BLOB 16 MB read peer"},
                           {"BLOB 1 MB post", "BLOB 1 MB post peer"},
                           {"BLOB 16 MB post", "BLOB 16 MB post peer"}});

// The bytes of one request and its reply on the wire.
struct TExchange {
  std::uint32_t Request = 0;
  std::uint32_t Reply = 0;
};
using TExchanges = std::vector<TExchange>;

// A buffer of the bare peer's, mapped apart from the heap and never given
// back: its growth cannot take over memory that the engine's allocations,
// ours and the local work's alike, hand back to the heap and take again
// from lap to lap. What it grows by is cleared, as a vector's would be, so
// that its bytes lie in pages of their own (not the shared zero page).
class TBareBuffer {
 public:
  TBareBuffer() = default;
  ~TBareBuffer() {
    if (FSize > 0) munmap(FData, FSize);
  }
  TBareBuffer(const TBareBuffer&) = delete;
  TBareBuffer& operator=(const TBareBuffer&) = delete;
  std::uint8_t* Data() { return FData; }
  void Reserve(std::size_t Bytes) {
    if (Bytes <= FSize) return;
    const std::size_t size = (Bytes + 0xFFFF) & ~std::size_t{0xFFFF};
    void* data =
        FSize == 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : mremap(FData, FSize, size, MREMAP_MAYMOVE);
    if (data == MAP_FAILED) std::abort();
    FData = static_cast<std::uint8_t*>(data);
    std::memset(FData + FSize, 0, size - FSize);
    FSize = size;
  }

 private:
  std::uint8_t* FData = nullptr;
  std::size_t FSize = 0;
};

// A bare loopback peer: each exchange sends the request's bytes (after 8
// bytes that give both sizes) and the peer answers with the reply's bytes.
// Each side copies what it sends into its send buffer first, from bytes of
// its own, and the client copies the reply once.
class TBarePeer {
 public:
  TBarePeer() {
    int port = 0;
    const int listener = BareListen(1, port);
    FThread = std::thread([this, listener] {
      FServer = accept(listener, nullptr, nullptr);
      NoDelay(FServer);
      close(listener);
      // As the server's own read does, one read takes what has come up to
      // 65536 bytes (the sizes and, as a rule, the whole request); only the
      // rest of a longer request takes more reads.
      constexpr std::size_t FirstRead = 65536;
      TBareBuffer in, out, made;
      in.Reserve(FirstRead);
      std::uint32_t sizes[2];
      for (;;) {
        const ssize_t got = recv(FServer, in.Data(), FirstRead, 0);
        if (got <= 0) break;
        auto have = static_cast<std::size_t>(got);
        if (have < sizeof sizes) {
          if (!ReceiveAll(FServer, in.Data() + have, sizeof sizes - have)) break;
          have = sizeof sizes;
        }
        std::memcpy(sizes, in.Data(), sizeof sizes);
        const std::size_t whole = sizeof sizes + sizes[0];
        in.Reserve(whole);
        if (have < whole && !ReceiveAll(FServer, in.Data() + have, whole - have)) break;
        made.Reserve(sizes[1]);
        out.Reserve(sizes[1]);
        std::memcpy(out.Data(), made.Data(), sizes[1]);
        if (!SendAll(FServer, out.Data(), sizes[1])) break;
      }
    });
    FClient = BareConnect(port);
  }
  ~TBarePeer() {
    shutdown(FClient, SHUT_RDWR);
    FThread.join();
    close(FClient);
    close(FServer);
  }
  void Run(const TExchanges& Exchanges) {
    for (const TExchange& exchange : Exchanges) {
      FSend.Reserve(8 + exchange.Request);
      const std::uint32_t sizes[2] = {exchange.Request, exchange.Reply};
      std::memcpy(FSend.Data(), sizes, sizeof sizes);
      FMade.Reserve(exchange.Request);
      std::memcpy(FSend.Data() + 8, FMade.Data(), exchange.Request);
      if (!SendAll(FClient, FSend.Data(), 8 + exchange.Request)) std::abort();
      FReceive.Reserve(exchange.Reply);
      if (!ReceiveAll(FClient, FReceive.Data(), exchange.Reply)) std::abort();
      FKept.Reserve(exchange.Reply);
      std::memcpy(FKept.Data(), FReceive.Data(), exchange.Reply);
    }
  }

 private:
  int FClient = -1;
  int FServer = -1;
  std::thread FThread;
  TBareBuffer FMade, FSend, FReceive, FKept;
};

std::string TekstOf(std::int32_t N) {
  std::string text = "Post " + std::to_string(N * 37 % 101);
  text.resize(160, 'x');
  return text;
}

// The server, on a folder of its own, serving the database "Bench" to every
// user; a local database component "Data" on the folder and a remote
// session "Fjern" with its database "Fjern" on "Bench".
class TWorld {
 public:
  TWorld() {
    FFolder = fs::temp_directory_path() / ("bench_remote_cursor_" + std::to_string(::getpid()));
    fs::create_directories(FFolder);
    InitializeComponents();
    TMORVATEngine& e = *GetDefaultEngine();
    e.SetEngineType(etServer);
    e.SetServerMainAddress(u"127.0.0.1");
    e.SetServerMainPort(0);
    e.SetServerAdminAddress(u"127.0.0.1");
    e.SetServerAdminPort(0);
    e.SetServerName(u"BENCH");
    e.SetServerConfigFileName(rtl::WideOf((FFolder / "server").string()));
    e.SetMaxTableDataBufferSize(256 << 20);
    e.SetMaxTableDataBufferCount(2'000'000);
    e.SetMaxTableIndexBufferSize(64 << 20);
    e.SetMaxTableIndexBufferCount(64 << 10);
    e.SetMaxTableBlobBufferSize(128 << 20);
    e.SetMaxTableBlobBufferCount(1'000'000);
    e.SetActive(true);
    GetEngineManager().AddServerDatabase("Bench", "", FFolder.string());
    GetEngineManager().AddServerDatabaseUser("Bench", "*", AllDatabaseRights);
    const std::uint16_t port =
        static_cast<TMORVATServerManager&>(*GetEngineManager().Server()).MainServer().LocalPort();

    Local = std::make_unique<TMORVATDatabase>(nullptr);
    Local->SetDatabaseName(u"Data");
    Local->SetDirectory(rtl::WideOf(FFolder.string()));
    Local->Open();
    MakeTables();

    Session = std::make_unique<TMORVATSession>(nullptr);
    Session->SetSessionName(u"Fjern");
    Session->SetSessionType(stRemote);
    Session->SetRemoteAddress(u"127.0.0.1");
    Session->SetRemotePort(port);
    Session->SetRemoteUser(u"Admin");
    Session->SetRemotePassword(u"KeqWorp");
    Session->SetRemotePing(false);
    Session->SetActive(true);
    Remote = std::make_unique<TMORVATDatabase>(nullptr);
    Remote->SetSessionName(u"Fjern");
    Remote->SetDatabaseName(u"Fjern");
    Remote->SetRemoteDatabase(u"Bench");
    Remote->Open();
  }
  ~TWorld() {
    Remote.reset();
    Session.reset();
    Local.reset();
    GetDefaultEngine()->SetActive(false);
    FinalizeComponents();
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
  }
  TWorld(const TWorld&) = delete;
  TWorld& operator=(const TWorld&) = delete;

  // A table component of either side, open.
  std::unique_ptr<TMORVATTable> Open(bool IsRemote, const std::string& Name,
                                     std::int32_t ReadSize = 1) {
    auto table = std::make_unique<TMORVATTable>(nullptr);
    if (IsRemote) table->SetSessionName(u"Fjern");
    table->SetDatabaseName(IsRemote ? u"Fjern" : u"Data");
    table->SetTableName(rtl::WideOf(Name));
    table->SetRemoteReadSize(ReadSize);
    table->Open();
    return table;
  }

  // What Work sent and received, by the session's trace.
  TExchanges Record(const std::function<void()>& Work) {
    TMORVATRemoteSessionClient& client = *Session->RemoteClient();
    TExchanges exchanges;
    client.OnTrace = [&](const TMORVATTraceRecord& Record) {
      if (Record.EventType == teRequest)
        exchanges.push_back({static_cast<std::uint32_t>(Record.RemoteRequestSize), 0});
      else if (Record.EventType == teReply && !exchanges.empty())
        exchanges.back().Reply = static_cast<std::uint32_t>(Record.RemoteReplySize);
    };
    client.SetTracing(true);
    Work();
    client.SetTracing(false);
    client.OnTrace = nullptr;
    return exchanges;
  }

  // Made first, so that every thread of the program, the bare peer's among
  // them, starts on the one core: threads keep the core of their maker.
  struct TOneCore {
    TOneCore() { PinToOneCore(); }
  } OneCore;
  TBarePeer Peer;
  std::unique_ptr<TMORVATDatabase> Local;
  std::unique_ptr<TMORVATSession> Session;
  std::unique_ptr<TMORVATDatabase> Remote;

 private:
  void MakeTables() {
    for (const char* name : {"Poster", "NyL", "NyR"}) {
      const std::vector<TMORVATFieldDefinition> fields = {
          {.FieldNum = 1, .FieldName = TFieldName("Nummer"), .DataType = dtInteger},
          {.FieldNum = 2, .FieldName = TFieldName("Tekst"), .DataType = dtString, .Length = 160},
          {.FieldNum = 3, .FieldName = TFieldName("Beloeb"), .DataType = dtInteger}};
      TMORVATNewTable table;
      table.FieldDefinitions = fields;
      TMORVATIndexDefinition nummer{};
      nummer.IndexName = TIndexName("NummerIdx");
      nummer.KeyUnique = true;
      nummer.KeyFields[0] = 1;
      table.IndexDefinitions[1] = nummer;
      table.NumberOfIndexes = 1;
      TMORVATCursor cursor(*Local->Handle());
      cursor.SetTableName(name);
      cursor.SetExclusive(true);
      cursor.CreateTable(table, {.LeaveOpen = true});
      if (std::string(name) == "Poster") {
        std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
        for (std::int32_t n = 1; n <= Records; ++n) {
          cursor.InitRecord(record.data());
          const std::int32_t key = n * 7919 % 100003;
          const std::string text = TekstOf(n);
          cursor.PutField(1, record.data(), &key);
          cursor.PutField(2, record.data(), text.c_str());
          cursor.PutField(3, record.data(), &n);
          cursor.AppendRecord(record.data(), true, true, false, false, false);
        }
      }
      cursor.CloseCursor(false);
    }
    for (const char* name : {"Blobs", "BlobsNyL", "BlobsNyR"}) {
      const std::vector<TMORVATFieldDefinition> fields = {
          {.FieldNum = 1, .FieldName = TFieldName("Id"), .DataType = dtInteger},
          {.FieldNum = 2, .FieldName = TFieldName("Data"), .DataType = dtBlob}};
      TMORVATNewTable table;
      table.FieldDefinitions = fields;
      TMORVATCursor cursor(*Local->Handle());
      cursor.SetTableName(name);
      cursor.SetExclusive(true);
      cursor.CreateTable(table, {.LeaveOpen = true});
      if (std::string(name) == "Blobs") {
        std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
        for (const std::int32_t megabytes : {1, 16}) {
          cursor.InitRecord(record.data());
          cursor.PutField(1, record.data(), &megabytes);
          const std::vector<std::uint8_t> value = BlobValue(megabytes);
          cursor.OpenBlob(2, record.data(), BlobOpenWrite);
          cursor.PutBlob(2, record.data(), 0, value.data(), static_cast<int>(value.size()));
          cursor.AppendRecord(record.data(), true, true, false, false, false);
          cursor.FreeAllBlobs(true);
        }
      }
      cursor.CloseCursor(false);
    }
  }

 public:
  static std::vector<std::uint8_t> BlobValue(std::int32_t Megabytes) {
    std::vector<std::uint8_t> value(static_cast<std::size_t>(Megabytes) << 20);
    for (std::size_t i = 0; i < value.size(); ++i)
      value[i] = static_cast<std::uint8_t>(i * 131 >> 7);
    return value;
  }

 private:
  fs::path FFolder;
};

TWorld& World() {
  static TWorld world;
  return world;
}

// Times Ours and, beside it in each iteration, Local followed by the bare
// exchange of what Ours sent (recorded by one run of Ours first, untimed).
void Pair(benchmark::State& State, const std::string& Name, std::int64_t Items,
          const std::function<void()>& Ours, const std::function<void()>& Local) {
  // Ours warms the server's caches while it is recorded; Local's warm up
  // the same way, and the bare exchange grows its buffers, so that no side
  // pays its first touch of them in a timed lap.
  const TExchanges exchanges = World().Record(Ours);
  Local();
  World().Peer.Run(exchanges);
  TBenchLaps ours, peer, local;
  for (auto _ : State) {
    auto start = std::chrono::steady_clock::now();
    Ours();
    ours.Add(SecondsSince(start));
    start = std::chrono::steady_clock::now();
    Local();
    local.Add(SecondsSince(start));
    World().Peer.Run(exchanges);
    peer.Add(SecondsSince(start));
  }
  BenchTimes().Note(State, Name, ours, Items);
  BenchTimes().Note(State, Name + " peer", peer, Items);
  // The parts, fastest laps in milliseconds: ours, the local work alone,
  // the bare exchange alone (the peer's lap less the local one's mean).
  State.counters["ours_ms"] = ours.Fastest() * 1e3;
  State.counters["local_ms"] = local.Fastest() * 1e3;
  State.counters["bare_ms"] =
      (peer.Total() - local.Total()) / static_cast<double>(peer.Count()) * 1e3;
  State.counters["exchanges"] = static_cast<double>(exchanges.size());
}

// The same work on the cursor of each side's table.
void PairOnCursors(benchmark::State& State, const std::string& Name, std::int64_t Items,
                   TMORVATTable& Remote, TMORVATTable& Local,
                   const std::function<void(TMORVATCursor&)>& Work) {
  Pair(
      State, Name, Items, [&] { Work(*Remote.Handle()); }, [&] { Work(*Local.Handle()); });
}

// ---------------------------------------------------------------------------

void BM_Scan(benchmark::State& State) {
  const auto readSize = static_cast<std::int32_t>(State.range(0));
  auto remote = World().Open(true, "Poster", readSize);
  auto local = World().Open(false, "Poster");
  const auto scan = [](TMORVATTable& T) {
    std::int64_t sum = 0;
    for (T.First(); !T.Eof(); T.Next())
      sum += T.FieldByName(u"Beloeb")->AsInteger();
    benchmark::DoNotOptimize(sum);
  };
  Pair(
      State, "Scan at RemoteReadSize " + std::to_string(readSize), Records, [&] { scan(*remote); },
      [&] { scan(*local); });
}
// One record a round trip makes 100,000 exchanges a lap: one lap says enough.
BENCHMARK(BM_Scan)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->Arg(10)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BlockScan(benchmark::State& State) {
  auto remote = World().Open(true, "Poster");
  auto local = World().Open(false, "Poster");
  const auto scan = [](TMORVATCursor& C) {
    std::vector<std::uint8_t> records(static_cast<std::size_t>(BlockSize) * C.RecordSize());
    std::vector<std::uint8_t> bookmarks(static_cast<std::size_t>(BlockSize) * C.BookmarkSize());
    std::int64_t total = 0;
    std::int32_t n = BlockSize;
    TMORVATErrorCode result = C.ReadFirstRecordBlock(n, records.data(), bookmarks.data());
    total += n;
    while (result == 0 && n > 0) {
      n = BlockSize;
      result = C.ReadNextRecordBlock(n, records.data(), bookmarks.data());
      total += n;
    }
    if (total != Records) std::abort();
  };
  PairOnCursors(State, "Block scan (1290, 1270)", Records, *remote, *local, scan);
}
BENCHMARK(BM_BlockScan)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PointRead(benchmark::State& State) {
  auto remote = World().Open(true, "Poster");
  auto local = World().Open(false, "Poster");
  const auto read = [](TMORVATCursor& C) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(C.RecordSize()));
    for (std::int32_t i = 0; i < Points; ++i)
      if (C.GetCurrentRecord(record.data(), false) != 0) std::abort();
  };
  remote->Handle()->SetToRecordNumber(Records / 2);
  local->Handle()->SetToRecordNumber(Records / 2);
  PairOnCursors(State, "Point read (230)", Points, *remote, *local, read);
}
BENCHMARK(BM_PointRead)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Inserts(benchmark::State& State) {
  auto remote = World().Open(true, "NyR");
  auto local = World().Open(false, "NyL");
  // The keys go on from repetition to repetition: the tables keep what the
  // earlier ones inserted.
  static std::int32_t remoteKey = 0, localKey = 0;
  const auto insert = [](TMORVATCursor& C, std::int32_t& Key) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(C.RecordSize()));
    const std::string text = TekstOf(Key);
    for (std::int32_t i = 0; i < Points; ++i) {
      C.InitRecord(record.data());
      ++Key;
      C.PutField(1, record.data(), &Key);
      C.PutField(2, record.data(), text.c_str());
      C.PutField(3, record.data(), &i);
      C.AppendRecord(record.data(), true, true, false, false, false);
    }
  };
  Pair(
      State, "Inserts (270)", Points, [&] { insert(*remote->Handle(), remoteKey); },
      [&] { insert(*local->Handle(), localKey); });
}
BENCHMARK(BM_Inserts)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Edits(benchmark::State& State) {
  auto remote = World().Open(true, "Poster");
  auto local = World().Open(false, "Poster");
  // Each edit as a dataset makes it: the record read, read again with a
  // lock (which checks that it is unchanged), changed and posted.
  const auto edit = [](TMORVATCursor& C) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(C.RecordSize()));
    for (std::int32_t i = 0; i < Points; ++i) {
      if (C.GetCurrentRecord(record.data(), false) != 0 ||
          C.GetCurrentRecord(record.data(), true) != 0)
        std::abort();
      C.PutField(3, record.data(), &i);
      C.ModifyRecord(record.data(), /*UnlockIt=*/true, /*RefreshFilter=*/true,
                     /*SkipKeyChecks=*/false);
    }
  };
  remote->Handle()->SetToRecordNumber(Records / 3);
  local->Handle()->SetToRecordNumber(Records / 3 + 1);
  PairOnCursors(State, "Edits (230, 230, 280)", Points, *remote, *local, edit);
}
BENCHMARK(BM_Edits)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BlobRead(benchmark::State& State) {
  const auto megabytes = static_cast<std::int32_t>(State.range(0));
  auto remote = World().Open(true, "Blobs");
  auto local = World().Open(false, "Blobs");
  const auto read = [megabytes](TMORVATCursor& C) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(C.RecordSize()));
    std::vector<std::uint8_t> value(static_cast<std::size_t>(megabytes) << 20);
    if (C.GetCurrentRecord(record.data(), false) != 0) std::abort();
    const std::int32_t size = C.OpenBlob(2, record.data(), BlobOpenRead);
    if (size != static_cast<std::int32_t>(value.size()) ||
        C.GetBlob(2, record.data(), 0, value.data(), size) != size)
      std::abort();
    C.FreeBlob(2, record.data());
  };
  for (TMORVATTable* t : {remote.get(), local.get()})
    t->Handle()->SetToRecordNumber(megabytes == 1 ? 1 : 2);
  PairOnCursors(State, "BLOB " + std::to_string(megabytes) + " MB read", 1, *remote, *local, read);
}
BENCHMARK(BM_BlobRead)->Arg(1)->Arg(16)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_BlobPost(benchmark::State& State) {
  const auto megabytes = static_cast<std::int32_t>(State.range(0));
  auto remote = World().Open(true, "BlobsNyR");
  auto local = World().Open(false, "BlobsNyL");
  const std::vector<std::uint8_t> value = TWorld::BlobValue(megabytes);
  const auto post = [&](TMORVATCursor& C) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(C.RecordSize()));
    C.InitRecord(record.data());
    C.PutField(1, record.data(), &megabytes);
    C.OpenBlob(2, record.data(), BlobOpenWrite);
    C.PutBlob(2, record.data(), 0, value.data(), static_cast<std::int32_t>(value.size()));
    C.AppendRecord(record.data(), true, true, false, false, false);
    C.FreeAllBlobs(true);
  };
  PairOnCursors(State, "BLOB " + std::to_string(megabytes) + " MB post", 1, *remote, *local, post);
}
BENCHMARK(BM_BlobPost)->Arg(1)->Arg(16)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
