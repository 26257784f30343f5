// Links: morvat_components SQLite::SQLite3
// A script of 1,000 INSERTs of the five-field table (bench_five_fields.h)
// with named parameters, between START TRANSACTION and COMMIT, run by the
// query component's ExecSQL: every statement gets a statement manager and a
// cursor of its own, its parameters set in OnGetParams. Beside it SQLite
// runs the same script between BEGIN and COMMIT, each INSERT prepared, its
// parameters bound by name, stepped and finalized. Each lap inserts new
// keys, so that nothing needs putting back.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_components_folder.h"
#include "bench/bench_database.h"
#include "bench/bench_five_fields.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/query_component.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

constexpr std::int32_t Inserts = 1'000;
constexpr std::int32_t CacheBytes = 16 * 1024 * 1024;

constexpr const char* Insert =
    "INSERT INTO t (Nummer, Navn, Beloeb, Dato, By) VALUES (:Nummer, :Navn, :Beloeb, :Dato, :By)";
constexpr const char* SQLiteInsert =
    "INSERT INTO t (a, b, c, d, e) VALUES (:Nummer, :Navn, :Beloeb, :Dato, :By)";

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 100'003);
}
std::string TownOf(std::int32_t N) {
  return "By " + std::to_string(N % 977);
}

const TBenchRatios Ratios("SQLite's", {{"Script", "SQLiteScript"}});

void BM_Script(benchmark::State& State) {
  TBenchComponents components("bench_sql_script", CacheBytes, 100'000, CacheBytes);
  CreateFiveFieldTable(*components.Database->Handle(), "t");
  TMORVATQuery query(nullptr);
  query.SetDatabaseName(u"Data");
  std::string script = "START TRANSACTION;\n";
  for (std::int32_t i = 0; i < Inserts; ++i)
    script += std::string(Insert) + ";\n";
  script += "COMMIT";
  rtl::TWideStringList lines;
  lines.SetText(rtl::WideOf(script));
  query.SetSQL(lines);
  std::int32_t n = 0;
  query.OnGetParams = [&](dataset::TObject*) {
    ++n;
    query.ParamByName(u"Nummer")->SetAsInteger(n);
    query.ParamByName(u"Navn")->SetAsString(rtl::WideOf(NameOf(n)));
    query.ParamByName(u"Beloeb")->SetAsFloat(BenchAmount(n));
    query.ParamByName(u"Dato")->SetAsInteger(20000 + n % 3650);
    query.ParamByName(u"By")->SetAsString(rtl::WideOf(TownOf(n)));
  };
  const std::int32_t first = n;
  TimeLaps(State, "Script", Inserts, [&] { query.ExecSQL(); });
  if (n - first != Inserts * static_cast<std::int32_t>(State.iterations())) std::abort();
}
BENCHMARK(BM_Script)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SQLiteScript(benchmark::State& State) {
  TBenchSQLite sqlite("bench_sql_script", 16 * 1024);
  sqlite.Exec("CREATE TABLE t (a INTEGER NOT NULL, b TEXT, c REAL, d INTEGER, e TEXT)");
  sqlite.Exec("CREATE UNIQUE INDEX ia ON t (a)");
  sqlite.Exec("CREATE INDEX ib ON t (b)");
  std::int32_t n = 0;
  TimeLaps(State, "SQLiteScript", Inserts, [&] {
    sqlite.Exec("BEGIN");
    for (std::int32_t i = 0; i < Inserts; ++i) {
      sqlite3_stmt* statement = sqlite.Prepare(SQLiteInsert);
      ++n;
      const std::string name = NameOf(n);
      const std::string town = TownOf(n);
      sqlite3_bind_int(statement, sqlite3_bind_parameter_index(statement, ":Nummer"), n);
      sqlite3_bind_text(statement, sqlite3_bind_parameter_index(statement, ":Navn"), name.c_str(),
                        -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(statement, sqlite3_bind_parameter_index(statement, ":Beloeb"),
                          BenchAmount(n));
      sqlite3_bind_int(statement, sqlite3_bind_parameter_index(statement, ":Dato"),
                       20000 + n % 3650);
      sqlite3_bind_text(statement, sqlite3_bind_parameter_index(statement, ":By"), town.c_str(), -1,
                        SQLITE_TRANSIENT);
      if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
      sqlite3_finalize(statement);
    }
    sqlite.Exec("COMMIT");
  });
}
BENCHMARK(BM_SQLiteScript)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
