// Links: morvat_components SQLite::SQLite3
// The query component over T (100,000 rows of five fields: Id the integer
// key, A = Id mod 1,000 without an index, B a float, C a text of 20
// characters, D an integer), in one run:
//
//   ScriptLive, ScriptCanned
//        a script of 1,000 statements "SELECT * FROM T WHERE Id = :Id"
//        separated by ";" run by ExecSQL, :Id set by OnGetParams for each
//        statement; every statement gets its own statement manager and result
//        cursor (a live result, or a canned one in a result table), whose
//        rows AfterExecute reads (every field, at the lower call); the last
//        opens the dataset, which is closed again. Beside SQLite preparing,
//        binding :Id by name, stepping (reading every column) and finalizing
//        each of the 1,000 (SQLiteScript). StatementsLive and
//        StatementsCanned do only the statements' own part of a script run,
//        at the lower call: a statement manager made, prepared, executed with
//        the value, its result read and freed per statement; their time over
//        the script's is the share the statement managers and their cursors
//        take.
//   ReadLive, ReadCanned
//        the query opened on "SELECT * FROM T WHERE Id BETWEEN 1 AND 10000"
//        (live) or on the same rows "ORDER BY A" (canned, a result table
//        sorted on the unindexed A), every field of the 10,000 rows read
//        through the dataset's field objects (texts as UTF-16), the query
//        closed and unprepared. Beside the engine's lower call
//        (LowerReadLive, LowerReadCanned): a statement manager made, prepared
//        and executed, its result cursor read with GetNextRecord and GetField
//        of every field, the statement freed.
//
// Both engines run on files in a temporary folder with caches of 64 MiB,
// without syncing writes, read before the timing so that the caches are
// warm. Row counts of the pairs are checked equal. At the end the ratios,
// our time over SQLite's and over the lower call, and the statements' share
// of a script run, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_components_folder.h"
#include "bench/bench_point_table.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/components/query_component.h"
#include "engine/components/session_component.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/statement_manager.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

constexpr std::int32_t TCount = 100'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;
constexpr std::int32_t ScriptStatements = 1'000;
constexpr std::int32_t ReadRows = 10'000;

constexpr const char* PointSelect = "SELECT * FROM T WHERE Id = :Id";
constexpr const char* EnginePointSelect = "SELECT * FROM T WHERE Id = ?";
constexpr const char* LiveRead = "SELECT * FROM T WHERE Id BETWEEN 1 AND 10000";
constexpr const char* CannedRead = "SELECT * FROM T WHERE Id BETWEEN 1 AND 10000 ORDER BY A";

const TBenchRatios SQLiteRatios("SQLite's",
                                {{"ScriptLive", "SQLiteScript"}, {"ScriptCanned", "SQLiteScript"}});
const TBenchRatios LowerRatios("the lower call's",
                               {{"ReadLive", "LowerReadLive"}, {"ReadCanned", "LowerReadCanned"}});
const TBenchRatios ShareRatios("the script run's (the statements' share)",
                               {{"StatementsLive", "ScriptLive"},
                                {"StatementsCanned", "ScriptCanned"}});

// The key of statement I of a script.
std::int32_t PointKey(std::int32_t I) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(I) * 104729 % TCount) + 1;
}

// ---------------------------------------------------------------------------
// Ours

struct TComponents : TBenchComponents {
  TComponents() : TBenchComponents("bench_query_component", CacheBytes, 4 * TCount, CacheBytes) {
    GetDefaultSession()->SetPrivateDir(rtl::WideOf(Folder.string()));
    MakeBenchT(*Database->Handle(), TCount);
    HoldWarm("T");
  }
};

TComponents& Components() {
  static TComponents components;
  return components;
}

std::unique_ptr<TMORVATQuery> NewQuery(const std::string& Script, bool Live) {
  Components();
  auto query = std::make_unique<TMORVATQuery>(nullptr);
  query->SetDatabaseName(u"Data");
  query->SetRequestLive(Live);
  rtl::TWideStringList lines;
  lines.SetText(rtl::WideOf(Script));
  query->SetSQL(lines);
  return query;
}

// ---------------------------------------------------------------------------
// SQLite

struct TSQLite {
  TSQLite() { FillSQLiteT(Db, TCount); }

  TBenchSQLite Db{"bench_query_component", CacheBytes / 1024};
};

TSQLite& SQLite() {
  static TSQLite sqlite;
  return sqlite;
}

// ---------------------------------------------------------------------------
// The cases

std::string PointScript() {
  std::string script;
  for (std::int32_t i = 0; i < ScriptStatements; ++i) {
    script += PointSelect;
    script += i + 1 < ScriptStatements ? ";\n" : "\n";
  }
  return script;
}

void RunScript(benchmark::State& State, const std::string& Name, bool Live) {
  std::unique_ptr<TMORVATQuery> query = NewQuery(PointScript(), Live);
  std::int32_t statement = 0;
  query->OnGetParams = [&](dataset::TObject*) {
    query->ParamByName(u"Id")->SetAsInteger(PointKey(statement++));
  };
  // Each statement's rows, read as SQLite's are.
  std::vector<std::uint8_t> record;
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  query->AfterExecute = [&](dataset::TObject*) {
    TMORVATCursor* result = query->StmtHandle()->ResultCursor();
    if (result == nullptr) return;
    rows += ReadBenchCursorRows(*result, record, sum);
  };
  RunCase(State, Name, "SQLiteScript", [&](std::int64_t& Sum) {
    statement = 0;
    rows = 0;
    query->ExecSQL();
    Sum += query->FieldByName(u"Id")->AsInteger() + sum;
    query->Close();
    return rows;
  });
}

void BM_ScriptLive(benchmark::State& State) {
  RunScript(State, "ScriptLive", /*Live=*/true);
}
BENCHMARK(BM_ScriptLive)->Unit(benchmark::kMillisecond);

void BM_ScriptCanned(benchmark::State& State) {
  RunScript(State, "ScriptCanned", /*Live=*/false);
}
BENCHMARK(BM_ScriptCanned)->Unit(benchmark::kMillisecond);

void RunStatements(benchmark::State& State, const std::string& Name, bool Live) {
  TComponents& components = Components();
  TBenchIntParameter parameter;
  std::vector<std::uint8_t> record;
  RunCase(State, Name, "SQLiteScript", [&](std::int64_t& Sum) {
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < ScriptStatements; ++i) {
      TMORVATStatementManager statement(*components.Database->Handle());
      statement.SetWantLiveResult(Live);
      statement.PrepareStatement(EnginePointSelect, i + 1, 1);
      parameter.Set(PointKey(i));
      TMORVATCursor* result = nullptr;
      std::string plan;
      statement.ExecuteStatement(result, {&parameter.Definition, 1}, parameter.Buffer, false, plan);
      // As in the script run, every field of the result is read.
      if (result != nullptr) rows += ReadBenchCursorRows(*result, record, Sum);
    }
    return rows;
  });
}

void BM_StatementsLive(benchmark::State& State) {
  RunStatements(State, "StatementsLive", /*Live=*/true);
}
BENCHMARK(BM_StatementsLive)->Unit(benchmark::kMillisecond);

void BM_StatementsCanned(benchmark::State& State) {
  RunStatements(State, "StatementsCanned", /*Live=*/false);
}
BENCHMARK(BM_StatementsCanned)->Unit(benchmark::kMillisecond);

void BM_SQLiteScript(benchmark::State& State) {
  TSQLite& sqlite = SQLite();
  RunCase(State, "SQLiteScript", "ScriptLive", [&](std::int64_t& Sum) {
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < ScriptStatements; ++i) {
      sqlite3_stmt* statement = sqlite.Db.Prepare(PointSelect);
      sqlite3_bind_int(statement, sqlite3_bind_parameter_index(statement, ":Id"), PointKey(i));
      rows += ReadSQLiteRows(statement, Sum);
      sqlite3_finalize(statement);
    }
    return rows;
  });
}
BENCHMARK(BM_SQLiteScript)->Unit(benchmark::kMillisecond);

// Every field of every row of the open query through its field objects.
std::int64_t ReadDataSetRows(TMORVATQuery& Query, std::int64_t& Sum) {
  using dataset::TField;
  TField& id = *Query.FieldByName(u"Id");
  TField& a = *Query.FieldByName(u"A");
  TField& b = *Query.FieldByName(u"B");
  TField& c = *Query.FieldByName(u"C");
  TField& d = *Query.FieldByName(u"D");
  std::int64_t rows = 0;
  Query.First();
  while (!Query.Eof()) {
    const std::u16string text = c.AsString();
    Sum += id.AsInteger() + a.AsInteger() + static_cast<std::int64_t>(b.AsFloat()) + text[0] +
           d.AsInteger();
    ++rows;
    Query.Next();
  }
  return rows;
}

void RunRead(benchmark::State& State, const std::string& Name, const std::string& Lower,
             const char* Sql, bool Live) {
  std::unique_ptr<TMORVATQuery> query = NewQuery(Sql, Live);
  RunCase(State, Name, Lower, [&](std::int64_t& Sum) {
    query->Open();
    const std::int64_t rows = ReadDataSetRows(*query, Sum);
    query->Close();
    query->UnPrepare();
    return rows;
  });
}

void RunLowerRead(benchmark::State& State, const std::string& Name, const std::string& Query,
                  const char* Sql, bool Live) {
  TComponents& components = Components();
  std::vector<std::uint8_t> record;
  RunCase(State, Name, Query, [&](std::int64_t& Sum) {
    TMORVATStatementManager statement(*components.Database->Handle());
    statement.SetWantLiveResult(Live);
    statement.PrepareStatement(Sql);
    TMORVATCursor* result = nullptr;
    std::string plan;
    statement.ExecuteStatement(result, {}, {}, false, plan);
    return ReadBenchCursorRows(*result, record, Sum);
  });
}

void BM_ReadLive(benchmark::State& State) {
  RunRead(State, "ReadLive", "LowerReadLive", LiveRead, /*Live=*/true);
}
BENCHMARK(BM_ReadLive)->Unit(benchmark::kMillisecond);

void BM_LowerReadLive(benchmark::State& State) {
  RunLowerRead(State, "LowerReadLive", "ReadLive", LiveRead, /*Live=*/true);
}
BENCHMARK(BM_LowerReadLive)->Unit(benchmark::kMillisecond);

void BM_ReadCanned(benchmark::State& State) {
  RunRead(State, "ReadCanned", "LowerReadCanned", CannedRead, /*Live=*/false);
}
BENCHMARK(BM_ReadCanned)->Unit(benchmark::kMillisecond);

void BM_LowerReadCanned(benchmark::State& State) {
  RunLowerRead(State, "LowerReadCanned", "ReadCanned", CannedRead, /*Live=*/false);
}
BENCHMARK(BM_LowerReadCanned)->Unit(benchmark::kMillisecond);

}  // namespace
