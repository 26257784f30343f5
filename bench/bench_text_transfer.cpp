// Links: morvat_cursor SQLite::SQLite3
// Delimited text import and export of 250,000 records of five fields
// (Nummer integer, Navn string(30) holding 30 characters, Beloeb float, Dato
// date, Stempel timestamp; a unique primary index on Nummer), beside SQLite
// doing the same work in the same run.
//
// The file: one line per record, ";" between columns, the string in double
// quotes, "." decimals, dates yyyy-mm-dd and timestamps yyyy-mm-dd
// hh:mm:ss.zzz, CR LF line ends.
//
// Import: the cursor's ImportTable into an empty table inside one
// transaction; SQLite: a plain C loop reads the same file, parses each field
// into its typed value (integer, double, day number, timestamp in
// milliseconds) and binds it to a prepared INSERT, inside one transaction.
// Export: the cursor's ExportTable of the filled table in primary index
// order; SQLite: SELECT ... ORDER BY the primary key in one transaction,
// each stored value formatted and written with fprintf in the same format.
// Neither side syncs (synchronous OFF; the commit without a forced flush);
// both have caches of 256 MiB, which hold the table. The import is also
// timed on a table opened exclusively.
//
// At the end the two ratios, our time over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_sqlite.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/format_settings.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 250'000;
// 268,435,456 bytes, which still fits std::int32_t. The same amount is given to SQLite in
// TSQLite's constructor as 256 * 1024 KiB; change both together or the comparison is no longer
// between equal caches.
constexpr std::int32_t CacheBytes = 256 * 1024 * 1024;
constexpr double MSecsPerDay = 86'400'000.0;
// 0001-01-01 is day 1; 1970-01-01 is day 719,163.
constexpr std::int64_t UnixEpochDay = 719'163;

// Days since 1970-01-01 of a civil date, and back.
std::int64_t DaysFromCivil(std::int64_t Y, unsigned M, unsigned D) {
  // The year is taken to begin in March, so that a leap day is its last day and shifts no month
  // after it. January and February therefore belong to the year before: 1970-01-01 is computed
  // with Y = 1969.
  Y -= M <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399.
  const std::int64_t era = (Y >= 0 ? Y : Y - 399) / 400;
  const auto yoe = static_cast<unsigned>(Y - era * 400);
  // March counts as month 0. The month lengths from March repeat as 31, 30, 31, 30, 31, together
  // 153 days per five months, which the integer division reproduces. January is month 10: (153 *
  // 10 + 2) / 5 = 306 days after 1 March.
  const unsigned doy = (153 * (M > 2 ? M - 3 : M + 9) + 2) / 5 + D - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146,097 is the days in 400 years, and 719,468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // that date era is 4, doe 135,080, and 584,388 + 135,080 - 719,468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
void CivilFromDays(std::int64_t Z, int& Y, unsigned& M, unsigned& D) {
  // Undoes DaysFromCivil step by step, beginning with the same shift of the epoch to 0000-03-01.
  Z += 719468;
  const std::int64_t era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(Z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on just the final day of
  // an era: doe 146,096 gives (146,096 - 100 + 4 - 1) / 365 = 399, where without the 1 it would
  // give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  D = doy - (153 * mp + 2) / 5 + 1;
  M = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the civil year after the March-based one, the reverse of the
  // first step in DaysFromCivil.
  Y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (M <= 2));
}

// The values of record n.
std::string NameOf(std::int32_t N) {
  // 30 characters: a number of 7 digits among others.
  const std::string number = std::to_string(1'000'000 + std::int64_t{N} * 7919 % 1'000'003);
  // The number lies between 1,000,000 and 2,000,002, so it has seven digits for every record and
  // the string is 6 + 7 + 17 = 30 characters, the length CreateTable gives the field. Record 1
  // gives "Kunde 1007919 med et lang navn".
  return "Kunde " + number.substr(0, 7) + " med et lang navn";
}
double AmountOf(std::int32_t N) {
  // Multiples of a quarter are exact in binary, and the largest value here has eight significant
  // digits or fewer, so %.15g writes them without rounding and they read back unchanged.
  return N * 1.25 + 0.5;
}
std::int32_t DateOf(std::int32_t N) {
  // Days are counted with 0001-01-01 as day 1, and the values repeat after 10,000 records. Day
  // 730,000 is 1999-09-03.
  return 730'000 + N % 10'000;
}
double StampOf(std::int32_t N) {
  // Milliseconds in the same day count. The LL keeps the product in 64 bits, since it passes 32
  // bits within a few hundred records; the sum stays far below 2^53, so the double is exact.
  // Record 1 is day 730,001 plus 7,777,777 ms, written as 1999-09-04 02:09:37.777.
  return DateOf(N) * MSecsPerDay + static_cast<double>(N * 7'777'777LL % 86'400'000);
}

void WriteDate(std::FILE* Out, std::int64_t Day) {
  int y;
  unsigned m, d;
  // CivilFromDays counts from 1970-01-01, the records from 0001-01-01 as day 1, hence the
  // subtraction.
  CivilFromDays(Day - UnixEpochDay, y, m, d);
  std::fprintf(Out, "%04d-%02u-%02u", y, m, d);
}
void WriteStamp(std::FILE* Out, double Stamp) {
  const auto ms = static_cast<std::int64_t>(Stamp);
  const std::int64_t day = ms / 86'400'000;
  const std::int64_t time = ms % 86'400'000;
  WriteDate(Out, day);
  std::fprintf(Out, " %02d:%02d:%02d.%03d", static_cast<int>(time / 3'600'000),
               static_cast<int>(time / 60'000 % 60), static_cast<int>(time / 1000 % 60),
               static_cast<int>(time % 1000));
}
// One line of the file, as both sides write it.
void WriteLine(std::FILE* Out, std::int64_t Nummer, const char* Navn, double Beloeb,
               std::int64_t Dato, double Stempel) {
  std::fprintf(Out, "%lld;\"", static_cast<long long>(Nummer));
  for (const char* c = Navn; *c != 0; ++c) {
    // A quote within the string is doubled, which the reader in TSQLite::Import folds back into
    // one.
    if (*c == '"') std::fputc('"', Out);
    std::fputc(*c, Out);
  }
  std::fprintf(Out, "\";%.15g;", Beloeb);
  WriteDate(Out, Dato);
  std::fputc(';', Out);
  WriteStamp(Out, Stempel);
  std::fputs("\r\n", Out);
}

void Note(benchmark::State& State, const char* Name, const TBenchLaps& Laps) {
  BenchTimes().Note(State, Name, Laps, RecordCount);
}

// The names must equal those given to Note, as a pair with a name that has no times is left out of
// the output. Both ways of importing are measured against the same SQLite import.
const TBenchRatios Ratios("SQLite's", {{"Import", "SQLiteImport"},
                                       {"Import (exclusive)", "SQLiteImport"},
                                       {"Export", "SQLiteExport"}});

// ---------------------------------------------------------------------------
// Ours

struct TMorvat {
  TMorvat() {
    // Runs after Bench has been made, since default member initializers come before the
    // constructor body, so the folder exists when the file is written. The import file is thus
    // complete before any benchmark reads it.
    GetEngineManager().SetMaxDataBufferSize(CacheBytes);
    GetEngineManager().SetMaxDataBufferCount(CacheBytes / 256);
    GetEngineManager().SetMaxIndexBufferSize(CacheBytes);
    GetEngineManager().SetMaxIndexBufferCount(CacheBytes / 1024);
    rtl::TFormatSettings settings;
    // Matches the separators in the lines WriteLine produces. The import and export calls pass a
    // decimal separator of their own but no time separator.
    settings.DecimalSeparator = '.';
    settings.TimeSeparator = ':';
    rtl::SetFormatSettings(settings);
    std::FILE* out = std::fopen(FileName().c_str(), "wb");
    if (out == nullptr) std::abort();
    for (std::int32_t n = 1; n <= RecordCount; ++n)
      WriteLine(out, n, NameOf(n).c_str(), AmountOf(n), DateOf(n), StampOf(n));
    std::fclose(out);
  }

  std::string FileName() const { return (Bench.Folder / "kunder.txt").string(); }

  void CreateTable(const std::string& Name) {
    std::vector<TMORVATFieldDefinition> fields(5);
    const char* names[] = {"Nummer", "Navn", "Beloeb", "Dato", "Stempel"};
    const TMORVATDataType types[] = {dtInteger, dtString, dtFloat, dtDate, dtTimestamp};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
      fields[i].FieldName = names[i];
      fields[i].DataType = types[i];
    }
    fields[1].Length = 30;
    TMORVATNewTable definition;
    TMORVATIndexDefinition& primary = definition.IndexDefinitions[PrimaryIndexPos];
    primary.KeyFields[0] = 1;
    primary.KeyUnique = true;
    // The verifier works on the field list itself, so the list is copied into the definition only
    // afterwards; copying earlier would lose what it fills in.
    TMORVATStructureVerifier(Name, "Data")
        .VerifyTableStructure(0, false, false, definition.IndexDefinitions,
                              definition.NumberOfIndexes, fields, definition.NewBlobBlockSize,
                              definition.NewIndexPageSize, "", /*RenumberFields=*/true);
    definition.FieldDefinitions = fields;
    // Closed at once: later users open the table by name through a cursor of their own, which an
    // exclusive open needs.
    Bench.Database->CloseTable(Bench.Database->CreateTable(Name, definition, false), {});
  }

  // The caller owns the cursor and must delete it. Name and exclusive mode are set before
  // OpenCursor.
  TMORVATCursor* Open(const std::string& Name, bool Exclusive = false) {
    auto* cursor = new TMORVATCursor(*Bench.Database);
    cursor->SetTableName(Name);
    cursor->SetExclusive(Exclusive);
    cursor->OpenCursor();
    return cursor;
  }

  // Field positions run from 1 to FieldCount inclusive, in the order of the columns in the file.
  // The pointers refer to definitions obtained from the cursor, so they are used only while it
  // exists.
  static std::vector<const TMORVATFieldDefinition*> Fields(TMORVATCursor& Cursor) {
    std::vector<const TMORVATFieldDefinition*> fields;
    for (std::int32_t pos = 1; pos <= Cursor.FieldCount(); ++pos)
      fields.push_back(&Cursor.GetFieldDefinitionByPos(pos));
    return fields;
  }

  // Opening the cursor, the commit and closing it again all fall within the lap, as preparing,
  // committing and finalizing do in TSQLite::Import.
  std::int32_t Import(const std::string& Name, bool Exclusive = false) {
    TMORVATCursor* cursor = Open(Name, Exclusive);
    Bench.Database->StartTransaction({Name});
    const std::int32_t count = cursor->ImportTable(FileName(), ';', Fields(*cursor), "yyyy-mm-dd",
                                                   "hh:mm:ss.zzz", '.', false, false);
    Bench.Database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    delete cursor;
    return count;
  }

  TBenchDatabase Bench{"bench_text_transfer"};
  // Shared by both import benchmarks, so each lap gets a table name not used before in this
  // program.
  std::int32_t Tables = 0;
};

// Built on first use. The SQLite benchmarks also call it for the import file, so they work when
// run alone by a filter.
TMorvat& Morvat() {
  static TMorvat morvat;
  return morvat;
}

void Import(benchmark::State& State, bool Exclusive, const char* Label) {
  TMorvat& morvat = Morvat();
  TBenchLaps laps;
  for (auto _ : State) {
    // Creating and deleting the table stay outside both clocks: the library's own, paused here,
    // and the laps that feed the ratios.
    State.PauseTiming();
    const std::string name = "Import" + std::to_string(++morvat.Tables);
    morvat.CreateTable(name);
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (morvat.Import(name, Exclusive) != RecordCount) State.SkipWithError("records missing");
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    morvat.Bench.Database->DeleteTable(name);
    State.ResumeTiming();
  }
  Note(State, Label, laps);
}

void BM_Import(benchmark::State& State) {
  Import(State, false, "Import");
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(2);

// The table opened exclusively: no record locks of the posts.
void BM_ImportExclusive(benchmark::State& State) {
  Import(State, true, "Import (exclusive)");
}
BENCHMARK(BM_ImportExclusive)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Export(benchmark::State& State) {
  TMorvat& morvat = Morvat();
  // The table is filled once per program, outside the laps, and repetitions of the benchmark reuse
  // it. If the fill fails, the loop is not entered and Note receives no laps, which leaves the
  // pair out of the ratios.
  static const bool filled = [&] {
    morvat.CreateTable("Udtraek");
    return morvat.Import("Udtraek") == RecordCount;
  }();
  if (!filled) State.SkipWithError("records missing");
  // Unlike in the import, the cursor is opened before the laps and kept across them, so a lap
  // holds ExportTable alone.
  TMORVATCursor* cursor = morvat.Open("Udtraek");
  const auto fields = TMorvat::Fields(*cursor);
  const std::string file = (morvat.Bench.Folder / "ud.txt").string();
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    if (cursor->ExportTable(file, ';', fields, "yyyy-mm-dd", "hh:mm:ss.zzz", '.', false, false) !=
        RecordCount)
      State.SkipWithError("records missing");
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    std::filesystem::remove(file);
    State.ResumeTiming();
  }
  delete cursor;
  Note(State, "Export", laps);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---------------------------------------------------------------------------
// SQLite

class TSQLite : public TBenchSQLite {
 public:
  TSQLite() : TBenchSQLite("bench_text_transfer", 256 * 1024) {}
  void Create() {
    Exec("DROP TABLE IF EXISTS t");
    Exec("CREATE TABLE t (a INTEGER NOT NULL, b TEXT, c REAL, d INTEGER, e REAL)");
    // Made before the rows arrive, so that each INSERT maintains it and checks uniqueness, as our
    // primary index does. Declared as INTEGER PRIMARY KEY, the column would be the rowid itself
    // and there would be no separate index.
    Exec("CREATE UNIQUE INDEX ia ON t (a)");
  }

  // Reads the file line by line, each field parsed into its typed value.
  std::int32_t Import(const std::string& File) {
    std::FILE* in = std::fopen(File.c_str(), "rb");
    if (in == nullptr) std::abort();
    sqlite3_stmt* insert = Prepare("INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)");
    Exec("BEGIN");
    std::int32_t count = 0;
    char line[1024];
    char name[600];
    while (std::fgets(line, sizeof line, in) != nullptr) {
      char* p = line;
      const long long a = std::strtoll(p, &p, 10);
      // Steps over the delimiter and the opening quote, leaving p on the first character of the
      // string.
      if (*p++ != ';' || *p++ != '"') std::abort();
      std::size_t n = 0;
      for (;;) {
        if (*p == '"') {
          // A quote not followed by another closes the string and p stays on it; of a doubled
          // quote the first is skipped and the second copied, so a""b becomes a"b.
          if (p[1] != '"') break;
          ++p;
        }
        name[n++] = *p++;
      }
      name[n] = 0;
      p += 2;  // the closing quote and the delimiter
      const double c = std::strtod(p, &p);
      ++p;
      const long y = std::strtol(p, &p, 10);
      // p + 1 skips the hyphen, which strtoul would otherwise accept as a minus sign. Base 10 is
      // given so that "08" is not read as octal.
      const unsigned long m = std::strtoul(p + 1, &p, 10);
      const unsigned long d = std::strtoul(p + 1, &p, 10);
      const std::int64_t day =
          DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) + UnixEpochDay;
      ++p;
      const long sy = std::strtol(p, &p, 10);
      const unsigned long sm = std::strtoul(p + 1, &p, 10);
      const unsigned long sd = std::strtoul(p + 1, &p, 10);
      const long hh = std::strtol(p + 1, &p, 10);
      const long mi = std::strtol(p + 1, &p, 10);
      const long ss = std::strtol(p + 1, &p, 10);
      // The fraction always has three digits, so read as an integer it is the milliseconds: ".007"
      // gives 7. The CR LF after it is left unread.
      const long ms = std::strtol(p + 1, &p, 10);
      // Arrives at the same double as StampOf: for record 1, 730,001 * 86,400,000 + 7,777,777 =
      // 63,072,094,177,777.
      const double stamp = static_cast<double>(DaysFromCivil(sy, static_cast<unsigned>(sm),
                                                             static_cast<unsigned>(sd)) +
                                               UnixEpochDay) *
                               MSecsPerDay +
                           static_cast<double>(((hh * 60 + mi) * 60 + ss) * 1000 + ms);
      sqlite3_bind_int64(insert, 1, a);
      // SQLITE_STATIC spares a copy: the buffer stays unchanged until the step below has run, and
      // is overwritten only after the reset.
      sqlite3_bind_text(insert, 2, name, static_cast<int>(n), SQLITE_STATIC);
      sqlite3_bind_double(insert, 3, c);
      sqlite3_bind_int64(insert, 4, day);
      sqlite3_bind_double(insert, 5, stamp);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
      ++count;
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
    std::fclose(in);
    return count;
  }

  std::int32_t Export(const std::string& File) {
    std::FILE* out = std::fopen(File.c_str(), "wb");
    if (out == nullptr) std::abort();
    // Must come before the first write to the stream.
    std::setvbuf(out, nullptr, _IOFBF, 65536);
    sqlite3_stmt* select = Prepare("SELECT a, b, c, d, e FROM t ORDER BY a");
    Exec("BEGIN");
    std::int32_t count = 0;
    // Any result but a row ends the loop, an error too; the caller notices by the count returned.
    while (sqlite3_step(select) == SQLITE_ROW) {
      // The text pointer is valid only until the next step, and WriteLine is done with it by then.
      WriteLine(out, sqlite3_column_int64(select, 0),
                reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                sqlite3_column_double(select, 2), sqlite3_column_int64(select, 3),
                sqlite3_column_double(select, 4));
      ++count;
    }
    Exec("COMMIT");
    sqlite3_finalize(select);
    std::fclose(out);
    return count;
  }
};

void BM_SQLiteImport(benchmark::State& State) {
  // Taken before the loop, since the first call of Morvat() writes the whole import file.
  const std::string file = Morvat().FileName();
  TSQLite sqlite;
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    sqlite.Create();
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (sqlite.Import(file) != RecordCount) State.SkipWithError("records missing");
    laps.Add(SecondsSince(start));
  }
  Note(State, "SQLiteImport", laps);
}
BENCHMARK(BM_SQLiteImport)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SQLiteExport(benchmark::State& State) {
  TSQLite sqlite;
  sqlite.Create();
  sqlite.Import(Morvat().FileName());
  const std::string file = (Morvat().Bench.Folder / "sqlite_ud.txt").string();
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    if (sqlite.Export(file) != RecordCount) State.SkipWithError("records missing");
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    // Each lap then writes a new file instead of truncating the last one, and the removal is not
    // timed, as in BM_Export.
    std::filesystem::remove(file);
    State.ResumeTiming();
  }
  Note(State, "SQLiteExport", laps);
}
BENCHMARK(BM_SQLiteExport)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
