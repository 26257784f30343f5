// Links: morvat_cursor SQLite::SQLite3
// The B-tree of an index on one integer field beside SQLite's B-tree of a
// table keyed on an integer column: 100,000 keyed inserts in random order
// into an empty index in one transaction, and 100,000 point searches for
// present keys in random order. The index holds each key with its record
// number; SQLite's table is WITHOUT ROWID, its primary key k and one value
// column v (the record number), so that each side keeps one tree of the same
// pairs (a rowid table with an index on k would keep two). Both write files
// on disk in a temporary folder, with a page cache of SQLite's default
// 2,000 KiB and 4 KB pages, and neither forces its writes to the device
// (SQLite: synchronous off). Each iteration is a whole run of 100,000; items
// are keys. At the end the ratios, our time over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_record_owner.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_file.h"

namespace {

using namespace morvat;

constexpr std::int32_t KeyCount = 100'000;
constexpr std::int32_t CacheBytes = 2000 * 1024;

const TBenchRatios Ratios("SQLite's",
                          {{"Insert", "SQLiteInsert"}, {"PointSearch", "SQLitePointSearch"}});

// The values, distinct, in random order, and the same values in another
// random order for the searches.
struct TValues {
  TValues() {
    std::mt19937 random(11);
    Inserts.resize(KeyCount);
    std::iota(Inserts.begin(), Inserts.end(), 0);
    for (std::int32_t& value : Inserts)
      value = value * 7 + 3;
    std::shuffle(Inserts.begin(), Inserts.end(), random);
    Searches = Inserts;
    std::shuffle(Searches.begin(), Searches.end(), random);
  }
  std::vector<std::int32_t> Inserts;
  std::vector<std::int32_t> Searches;
};

const TValues& Values() {
  static const TValues values;
  return values;
}

// A temporary folder and the engine, for the process.
struct TFolder {
  TFolder() {
    std::string pattern = (std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp");
    pattern += "/bench_index_tree_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    Path = pattern;
    CreateEngineManager().Initialize(Path + "/morvat.lck");
    GetEngineManager().SetMaxIndexBufferSize(CacheBytes);
  }
  ~TFolder() {
    FreeEngineManager();
    std::remove((Path + "/morvat.lck").c_str());
    rmdir(Path.c_str());
  }
  std::string File(const char* Name) const { return Path + "/" + Name; }
  std::string Path;
};

TFolder& Folder() {
  static TFolder folder;
  return folder;
}

class TFakeOwner : public TMORVATBufferedFileOwner {
 public:
  std::string ProperTableName() const override { return "Bench"; }
  std::string ProperDatabaseName() const override { return "Bench"; }
  bool ReadLockForMiss(TMORVATCursorServices*) override { return false; }
  void MarkWrittenTo() override {}
  bool WrittenTo() const override { return true; }
  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  void Encrypt(void*, std::int32_t) override {}
  void Decrypt(void*, std::int32_t) override {}
  void VerifyDigest(const TMD5Digest&) override {}
  std::int32_t ReadAheadCount(TMORVATCursorServices*, std::uint8_t) override { return 1; }
};

// A new index file with a unique secondary index on the integer field
// Nummer, and its tree.
class TMorvatIndex {
 public:
  TMorvatIndex() {
    std::remove(FileName.c_str());
    TMORVATFieldDefinition field;
    field.FieldNum = 1;
    field.FieldName = "Nummer";
    field.DataType = dtInteger;
    field.Offset = RecordHeaderSize;
    SetFieldDataSize(field);
    Fields.push_back(field);
    Layout.Open(Fields, static_cast<std::int32_t>(RequiredRecordLength(Fields)), 0);
    File.SetFileName(FileName);
    File.SetIndexPageSize(DefaultIndexPageSize);
    File.SetFieldLookup([this](std::int16_t FieldNum) -> const TMORVATFieldDefinition* {
      return FieldNum == 1 ? &Fields[0] : nullptr;
    });
    File.CreateFile();
    File.AddPrimaryIndex(AutoPrimaryIndexDefinition);
    TMORVATIndexDefinition index;
    index.IndexName = TIndexName("Nummer");
    index.KeyUnique = true;
    index.KeyFieldCount = 1;
    index.KeyFields[0] = 1;
    index.KeySize = 5;
    File.AddSecondaryIndex(index);
    File.SetIndexDefinition(TextIndexPos, TextIndexDefinition);
    File.WriteHeader(true);
    File.WriteIndexDefinitions(true);
    Keys.LoadKeyDefinition(1, File.GetIndexDefinition(1), Layout);
    Record.resize(static_cast<std::size_t>(Layout.RecordSize()));
    Key.resize(Keys.KeySize());
  }
  ~TMorvatIndex() {
    Tree.reset();
    File.CloseFile();
    Layout.Close();
    std::remove(FileName.c_str());
  }

  void MakeKey(std::int32_t Value) {
    std::uint8_t bytes[4];
    StoreLE<std::int32_t>(bytes, Value);
    Layout.PutField(1, Record.data(), bytes);
    Keys.GetKeyValues(Record.data(), Key.data());
  }
  void Insert(std::int32_t Value, std::uint32_t RecordNumber) {
    MakeKey(Value);
    Tree->AddKey(Key.data(), RecordNumber);
  }
  std::uint32_t Find(std::int32_t Value) {
    MakeKey(Value);
    return Tree->SearchKey(Key.data(), /*Nearest=*/false, /*KeepCrackFlags=*/false)
               ? Tree->CurrentRecordNumber()
               : 0;
  }
  void Commit() {
    File.FlushBuffers();
    File.WriteHeader(false);
  }

  const std::string FileName = Folder().File("bench.idx");
  std::vector<TMORVATFieldDefinition> Fields;
  TBenchRecordOwner Table;
  TMORVATRecordLayout Layout{Table};
  TMORVATKeyBuilder Keys;
  TFakeOwner Owner;
  TMORVATIndexFile File{&Owner};
  std::unique_ptr<TMORVATIndexTree> Tree = std::make_unique<TMORVATIndexTree>(File, Keys);
  std::vector<std::uint8_t> Record;
  std::vector<std::uint8_t> Key;
};

class TSQLite {
 public:
  TSQLite() {
    std::remove(FileName.c_str());
    if (sqlite3_open(FileName.c_str(), &Db) != SQLITE_OK) std::abort();
    Exec("PRAGMA page_size = 4096");
    Exec("PRAGMA cache_size = -2000");
    Exec("PRAGMA synchronous = OFF");
    Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER) WITHOUT ROWID");
    Insert = Prepare("INSERT INTO t (k, v) VALUES (?, ?)");
    Select = Prepare("SELECT v FROM t WHERE k = ?");
  }
  ~TSQLite() {
    sqlite3_finalize(Insert);
    sqlite3_finalize(Select);
    sqlite3_close(Db);
    std::remove(FileName.c_str());
    std::remove((FileName + "-journal").c_str());
  }

  void Exec(const char* Sql) {
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* Prepare(const char* Sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Db, Sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
    return statement;
  }
  void Add(std::int32_t Value, std::int32_t RecordNumber) {
    sqlite3_bind_int(Insert, 1, Value);
    sqlite3_bind_int(Insert, 2, RecordNumber);
    if (sqlite3_step(Insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(Insert);
  }
  std::int32_t Find(std::int32_t Value) {
    sqlite3_bind_int(Select, 1, Value);
    const std::int32_t found =
        sqlite3_step(Select) == SQLITE_ROW ? sqlite3_column_int(Select, 0) : 0;
    sqlite3_reset(Select);
    return found;
  }

  const std::string FileName = Folder().File("bench.db");
  sqlite3* Db = nullptr;
  sqlite3_stmt* Insert = nullptr;
  sqlite3_stmt* Select = nullptr;
};

// Times the inserts of every value into a store made anew for each lap,
// untimed, the last one gone first (they share their file).
template <typename TStore, typename TFill>
void TimeFills(benchmark::State& State, const char* Name, TFill&& Fill) {
  std::unique_ptr<TStore> store;
  TimeLaps(
      State, Name, KeyCount,
      [&] {
        store.reset();
        store = std::make_unique<TStore>();
      },
      [&] { Fill(*store, Values().Inserts); });
}

void BM_Insert_Morvat(benchmark::State& State) {
  TimeFills<TMorvatIndex>(State, "Insert", [](TMorvatIndex& Index, const auto& Inserts) {
    for (std::int32_t i = 0; i < KeyCount; ++i)
      Index.Insert(Inserts[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i + 1));
    Index.Commit();
  });
}
BENCHMARK(BM_Insert_Morvat)->Unit(benchmark::kMillisecond);

void BM_Insert_SQLite(benchmark::State& State) {
  TimeFills<TSQLite>(State, "SQLiteInsert", [](TSQLite& Db, const auto& Inserts) {
    Db.Exec("BEGIN");
    for (std::int32_t i = 0; i < KeyCount; ++i)
      Db.Add(Inserts[static_cast<std::size_t>(i)], i + 1);
    Db.Exec("COMMIT");
  });
}
BENCHMARK(BM_Insert_SQLite)->Unit(benchmark::kMillisecond);

void BM_PointSearch_Morvat(benchmark::State& State) {
  TMorvatIndex index;
  const auto& values = Values();
  for (std::int32_t i = 0; i < KeyCount; ++i)
    index.Insert(values.Inserts[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i + 1));
  index.Commit();
  index.Tree->ClearRange(KeyCount);
  TimeLaps(State, "PointSearch", KeyCount, [&] {
    std::uint64_t found = 0;
    for (std::int32_t value : values.Searches)
      found += index.Find(value) != 0;
    if (found != KeyCount) State.SkipWithError("a key was not found");
    benchmark::DoNotOptimize(found);
  });
}
BENCHMARK(BM_PointSearch_Morvat)->Unit(benchmark::kMillisecond);

void BM_PointSearch_SQLite(benchmark::State& State) {
  TSQLite db;
  const auto& values = Values();
  db.Exec("BEGIN");
  for (std::int32_t i = 0; i < KeyCount; ++i)
    db.Add(values.Inserts[static_cast<std::size_t>(i)], i + 1);
  db.Exec("COMMIT");
  db.Exec("BEGIN");
  TimeLaps(State, "SQLitePointSearch", KeyCount, [&] {
    std::uint64_t found = 0;
    for (std::int32_t value : values.Searches)
      found += db.Find(value) != 0;
    if (found != KeyCount) State.SkipWithError("a key was not found");
    benchmark::DoNotOptimize(found);
  });
  db.Exec("COMMIT");
}
BENCHMARK(BM_PointSearch_SQLite)->Unit(benchmark::kMillisecond);

}  // namespace
