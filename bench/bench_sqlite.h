#pragma once

// What the benchmarks beside SQLite share: a SQLite database file of the
// process in the temporary folder (page size 4096, the cache given, writes
// without syncing), removed again when the object goes; and the table of
// times per benchmark, from which the ratios of our times over SQLite's are
// printed at the end of the run (bench_times.h).
//
//   TBenchSQLite sqlite("bench_posts", 16 * 1024);

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/bench_times.h"

class TBenchSQLite {
 public:
  TBenchSQLite(std::string_view Prefix, std::int32_t CacheKiB)
      : FileName((std::filesystem::temp_directory_path() /
                  (std::string(Prefix) + "_" + std::to_string(::getpid()) + ".db"))
                     .string()) {
    std::remove(FileName.c_str());
    if (sqlite3_open(FileName.c_str(), &Db) != SQLITE_OK) std::abort();
    Exec("PRAGMA page_size = 4096");
    Exec(("PRAGMA cache_size = -" + std::to_string(CacheKiB)).c_str());
    Exec("PRAGMA synchronous = OFF");
  }
  ~TBenchSQLite() {
    sqlite3_close(Db);
    std::remove(FileName.c_str());
  }
  TBenchSQLite(const TBenchSQLite&) = delete;
  TBenchSQLite& operator=(const TBenchSQLite&) = delete;

  void Exec(const char* Sql) {
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* Prepare(const char* Sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Db, Sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
    return statement;
  }

  const std::string FileName;
  sqlite3* Db = nullptr;
};

// A prepared statement of a TBenchSQLite, finalised with the object.
class TBenchSQLiteStatement {
 public:
  TBenchSQLiteStatement(TBenchSQLite& Database, const char* Sql)
      : Statement(Database.Prepare(Sql)) {}
  ~TBenchSQLiteStatement() { sqlite3_finalize(Statement); }
  TBenchSQLiteStatement(const TBenchSQLiteStatement&) = delete;
  TBenchSQLiteStatement& operator=(const TBenchSQLiteStatement&) = delete;

  sqlite3_stmt* const Statement;
};
