// Links: morvat_components SQLite::SQLite3
// Searches of 100,000 random keys in a table of 250,000 records of five
// fields (an integer ID with the primary index, a 15-character Konto with
// the index KontoIdx, a string of 30, a float and a date), each search
// reading all five fields:
//   FindKeyID, FindKeyKonto   the dataset's FindKey on the primary index and
//                             on KontoIdx, reading through field objects;
//   LocateKonto, LocateID     the dataset's Locate of Konto and of ID while
//                             KontoIdx is current (the second a search in the
//                             primary index and one placing the record in the
//                             current order);
//   CursorFindID, CursorFindKonto   the cursor's own Find of the same key and
//                             GetCurrentRecord, reading the fields with
//                             GetField;
//   SQLiteByID, SQLiteByKonto a prepared point SELECT of the five columns by
//                             the key, in a rowid table with a unique index on
//                             ID and an index on Konto.
// Both engines have caches of 64 MB (ours 40 MB of records and 24 MB of
// index pages), warmed by one round of the searches
// before the timed ones; the dataset has no controls (a window of one
// buffer). Each iteration is one round of 100,000 searches; items are
// searches. At the end the ratios are printed: FindKey over the cursor's own
// find (the goal: at most 1.3), and every dataset search over SQLite's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_components_folder.h"
#include "bench/bench_database.h"
#include "bench/bench_poster.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/test_table_dataset.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/table_manager.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 250'000;
constexpr std::int32_t SearchCount = 100'000;
// 64 MB a side: SQLite's page cache, and our data and index caches together.
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;
constexpr std::int32_t IndexCacheBytes = 24 * 1024 * 1024;
constexpr std::int32_t DataCacheBytes = CacheBytes - IndexCacheBytes;

const TBenchRatios CursorRatios("the cursor's own find", {{"FindKeyID", "CursorFindID"},
                                                          {"FindKeyKonto", "CursorFindKonto"}});
const TBenchRatios SQLiteRatios("SQLite's", {{"FindKeyID", "SQLiteByID"},
                                             {"FindKeyKonto", "SQLiteByKonto"},
                                             {"LocateKonto", "SQLiteByKonto"},
                                             {"LocateID", "SQLiteByID"},
                                             {"CursorFindID", "SQLiteByID"},
                                             {"CursorFindKonto", "SQLiteByKonto"}});

// The values of record n: every account differs.
std::string KontoOf(std::int32_t N) {
  char text[16];
  // 7919 and the prime 1,000,003 have no common factor: distinct accounts.
  std::snprintf(text, sizeof(text), "%015lld",
                static_cast<long long>(std::int64_t{N} * 7919 % 1'000'003));
  return text;
}
std::string TekstOf(std::int32_t N) {
  return "Posteringstekst nr. " + std::to_string(N);
}
std::int32_t DatoOf(std::int32_t N) {
  return 738000 + N % 3650;
}

// The keys searched, the same for every side: IDs in random order.
const std::vector<std::int32_t>& SearchIDs() {
  static const std::vector<std::int32_t> ids = [] {
    std::mt19937 random(41);
    std::uniform_int_distribution<std::int32_t> pick(1, RecordCount);
    std::vector<std::int32_t> values(SearchCount);
    for (std::int32_t& value : values)
      value = pick(random);
    return values;
  }();
  return ids;
}
const std::vector<std::string>& SearchKontos() {
  static const std::vector<std::string> kontos = [] {
    std::vector<std::string> values;
    for (const std::int32_t id : SearchIDs())
      values.push_back(KontoOf(id));
    return values;
  }();
  return kontos;
}

// A dataset over the cursor with the key operations at hand.
class TKeyTable : public mtest::TTableDataSet {
 public:
  using TMORVATDataSet::FindKey;
  using TTableDataSet::TTableDataSet;
};

// The components of the run with the table Konti written straight into its
// slots and indexed.
struct TComponents : TBenchComponents {
  TComponents()
      : TBenchComponents("bench_dataset_keys", DataCacheBytes, DataCacheBytes / 64,
                         IndexCacheBytes) {
    MakeTable(*Database->Handle());
    HoldWarm("Konti");
  }

  static void MakeTable(TMORVATDatabaseManager& Database) {
    std::vector<TMORVATFieldDefinition> fields = BenchFields({{"ID", dtInteger},
                                                              {"Konto", dtString},
                                                              {"Tekst", dtString},
                                                              {"Beloeb", dtFloat},
                                                              {"Dato", dtDate}});
    fields[1].Length = 15;
    fields[2].Length = 30;
    TMORVATTableManager* table =
        MakeSlotTable(Database, "Konti", fields, TMORVATNewTable(), RecordCount,
                      [](std::int32_t N, const TSlotPut& Put) {
                        const std::string konto = KontoOf(N);
                        const std::string tekst = TekstOf(N);
                        Put(0, LEBytes(N).data(), 4);
                        Put(1, konto.c_str(), konto.size() + 1);
                        Put(2, tekst.c_str(), tekst.size() + 1);
                        Put(3, LEBytes(BenchAmount(N)).data(), 8);
                        Put(4, LEBytes(DatoOf(N)).data(), 4);
                      });
    RebuildPrimaryIndex(*table);
    Database.CloseTable(table, {});
    TMORVATCursor cursor(Database);
    cursor.SetTableName("Konti");
    cursor.SetExclusive(true);
    cursor.OpenCursor();
    TMORVATIndexDefinition primary{};
    primary.KeyUnique = true;
    primary.KeyFields[0] = 1;
    cursor.AddPrimaryIndex(primary);
    TMORVATIndexDefinition konto{};
    konto.IndexName = TIndexName("KontoIdx");
    konto.KeyFields[0] = 2;
    cursor.AddSecondaryIndex(konto);
    cursor.CloseCursor(false);
  }
};

TComponents& Components() {
  static TComponents components;
  return components;
}

// One round of searches through the dataset: Search(i) finds search i.
template <class TSearch>
void DataSetRound(benchmark::State& State, const char* Name, std::u16string_view Index,
                  TSearch&& Search) {
  TComponents& components = Components();
  TKeyTable table(nullptr, *components.Database, u"Konti");
  table.IndexName = std::u16string(Index);
  table.Open();
  dataset::TField& id = *table.FieldByName(u"ID");
  dataset::TField& konto = *table.FieldByName(u"Konto");
  dataset::TField& tekst = *table.FieldByName(u"Tekst");
  dataset::TField& beloeb = *table.FieldByName(u"Beloeb");
  dataset::TField& dato = *table.FieldByName(u"Dato");
  const auto round = [&] {
    double sum = 0;
    for (std::int32_t i = 0; i < SearchCount; ++i) {
      if (!Search(table, i)) {
        State.SkipWithError("a key was not found");
        return;
      }
      const std::u16string account = konto.AsString();
      const std::u16string text = tekst.AsString();
      sum += id.AsInteger() + account[14] + text.size() + beloeb.AsFloat() + dato.AsDateTime();
    }
    benchmark::DoNotOptimize(sum);
  };
  round();
  TimeLaps(State, Name, SearchCount, round);
}

void BM_FindKey_ID(benchmark::State& State) {
  const std::vector<std::int32_t>& ids = SearchIDs();
  DataSetRound(State, "FindKeyID", u"",
               [&](TKeyTable& Table, std::int32_t I) { return Table.FindKey({ids[I]}); });
}
BENCHMARK(BM_FindKey_ID)->Unit(benchmark::kMillisecond);

void BM_FindKey_Konto(benchmark::State& State) {
  std::vector<std::u16string> kontos;
  for (const std::string& konto : SearchKontos())
    kontos.push_back(rtl::WideOf(konto));
  DataSetRound(State, "FindKeyKonto", u"KontoIdx",
               [&](TKeyTable& Table, std::int32_t I) { return Table.FindKey({kontos[I]}); });
}
BENCHMARK(BM_FindKey_Konto)->Unit(benchmark::kMillisecond);

void BM_Locate_Konto(benchmark::State& State) {
  std::vector<std::u16string> kontos;
  for (const std::string& konto : SearchKontos())
    kontos.push_back(rtl::WideOf(konto));
  DataSetRound(State, "LocateKonto", u"KontoIdx", [&](TKeyTable& Table, std::int32_t I) {
    return Table.Locate(u"Konto", kontos[I], 0);
  });
}
BENCHMARK(BM_Locate_Konto)->Unit(benchmark::kMillisecond);

void BM_Locate_ID(benchmark::State& State) {
  const std::vector<std::int32_t>& ids = SearchIDs();
  DataSetRound(State, "LocateID", u"KontoIdx",
               [&](TKeyTable& Table, std::int32_t I) { return Table.Locate(u"ID", ids[I], 0); });
}
BENCHMARK(BM_Locate_ID)->Unit(benchmark::kMillisecond);

// The cursor's own find of the same keys; Put puts search i's key into the
// record buffer.
template <class TPut>
void CursorRound(benchmark::State& State, const char* Name, const char* Index, TPut&& Put) {
  TComponents& components = Components();
  TMORVATCursor cursor(*components.Database->Handle());
  cursor.SetTableName("Konti");
  cursor.OpenCursor();
  cursor.SetIndexName(Index);
  std::vector<std::uint8_t> key(static_cast<std::size_t>(cursor.RecordSize()));
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  const auto round = [&] {
    double sum = 0;
    for (std::int32_t i = 0; i < SearchCount; ++i) {
      cursor.ClearRecord(key.data());
      Put(cursor, key.data(), i);
      if (!cursor.Find(false, key.data(), 1, false, 0, nullptr) ||
          cursor.GetCurrentRecord(record.data()) != 0) {
        State.SkipWithError("a key was not found");
        return;
      }
      std::int32_t id = 0;
      char konto[16];
      char tekst[31];
      double beloeb = 0;
      std::int32_t dato = 0;
      bool blank = false;
      cursor.GetField(1, record.data(), &id, blank);
      cursor.GetField(2, record.data(), konto, blank);
      cursor.GetField(3, record.data(), tekst, blank);
      cursor.GetField(4, record.data(), &beloeb, blank);
      cursor.GetField(5, record.data(), &dato, blank);
      sum += id + konto[14] + tekst[0] + beloeb + dato;
    }
    benchmark::DoNotOptimize(sum);
  };
  round();
  TimeLaps(State, Name, SearchCount, round);
  cursor.CloseCursor(false);
}

void BM_CursorFind_ID(benchmark::State& State) {
  const std::vector<std::int32_t>& ids = SearchIDs();
  CursorRound(State, "CursorFindID", "",
              [&](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t I) {
                Cursor.PutField(1, Record, &ids[static_cast<std::size_t>(I)]);
              });
}
BENCHMARK(BM_CursorFind_ID)->Unit(benchmark::kMillisecond);

void BM_CursorFind_Konto(benchmark::State& State) {
  const std::vector<std::string>& kontos = SearchKontos();
  CursorRound(State, "CursorFindKonto", "KontoIdx",
              [&](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t I) {
                Cursor.PutField(2, Record, kontos[static_cast<std::size_t>(I)].c_str());
              });
}
BENCHMARK(BM_CursorFind_Konto)->Unit(benchmark::kMillisecond);

// SQLite's table t of the same rows, made once for the run.
struct TSQLiteTable {
  TSQLiteTable() {
    db.Exec("CREATE TABLE t (id INTEGER, konto TEXT, tekst TEXT, beloeb REAL, dato INTEGER)");
    sqlite3_stmt* insert = db.Prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
    db.Exec("BEGIN");
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      const std::string konto = KontoOf(n);
      const std::string tekst = TekstOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, konto.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, tekst.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, BenchAmount(n));
      sqlite3_bind_int(insert, 5, DatoOf(n));
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    db.Exec("COMMIT");
    sqlite3_finalize(insert);
    db.Exec("CREATE UNIQUE INDEX t_id ON t (id)");
    db.Exec("CREATE INDEX t_konto ON t (konto)");
    ByID = db.Prepare("SELECT id, konto, tekst, beloeb, dato FROM t WHERE id = ?");
    ByKonto = db.Prepare("SELECT id, konto, tekst, beloeb, dato FROM t WHERE konto = ?");
  }
  ~TSQLiteTable() {
    sqlite3_finalize(ByID);
    sqlite3_finalize(ByKonto);
  }

  TBenchSQLite db{"bench_dataset_keys", CacheBytes / 1024};
  sqlite3_stmt* ByID = nullptr;
  sqlite3_stmt* ByKonto = nullptr;
};

TSQLiteTable& SQLiteTable() {
  static TSQLiteTable table;
  return table;
}

template <class TBind>
void SQLiteRound(benchmark::State& State, const char* Name, sqlite3_stmt* Select, TBind&& Bind) {
  const auto round = [&] {
    double sum = 0;
    for (std::int32_t i = 0; i < SearchCount; ++i) {
      Bind(Select, i);
      if (sqlite3_step(Select) != SQLITE_ROW) {
        State.SkipWithError("a key was not found");
        return;
      }
      const std::int32_t id = sqlite3_column_int(Select, 0);
      const unsigned char* konto = sqlite3_column_text(Select, 1);
      const unsigned char* tekst = sqlite3_column_text(Select, 2);
      const double beloeb = sqlite3_column_double(Select, 3);
      const std::int32_t dato = sqlite3_column_int(Select, 4);
      sum += id + konto[14] + tekst[0] + beloeb + dato;
      sqlite3_reset(Select);
    }
    benchmark::DoNotOptimize(sum);
  };
  round();
  TimeLaps(State, Name, SearchCount, round);
}

void BM_SQLite_ByID(benchmark::State& State) {
  const std::vector<std::int32_t>& ids = SearchIDs();
  SQLiteRound(State, "SQLiteByID", SQLiteTable().ByID, [&](sqlite3_stmt* S, std::int32_t I) {
    sqlite3_bind_int(S, 1, ids[static_cast<std::size_t>(I)]);
  });
}
BENCHMARK(BM_SQLite_ByID)->Unit(benchmark::kMillisecond);

void BM_SQLite_ByKonto(benchmark::State& State) {
  const std::vector<std::string>& kontos = SearchKontos();
  SQLiteRound(State, "SQLiteByKonto", SQLiteTable().ByKonto, [&](sqlite3_stmt* S, std::int32_t I) {
    sqlite3_bind_text(S, 1, kontos[static_cast<std::size_t>(I)].c_str(), -1, SQLITE_STATIC);
  });
}
BENCHMARK(BM_SQLite_ByKonto)->Unit(benchmark::kMillisecond);

}  // namespace
