// Links: morvat_app SQLite::SQLite3
// The collection of the application over 10,000 customers and 50,000 draft
// lines on three collection dates (bench_tolva_data.h, every customer
// active, the lines' dates set to 10, 17 and 24 March 2025 in turn), on a
// clock that never sleeps, the questions answered Yes:
//   Query<name>, SQLite<name>  each collection query (QueryOpk, QueryOpk2,
//                              QueryOpk3, QueryAdvis) prepared, opened and
//                              walked to its end, beside SQLite preparing
//                              and running the same SQL on the same rows
//                              with the same indexes (the draft's own Konto
//                              named as such, which SQLite asks for), and
//                              with the indexes on UPPER(Konto) that SQLite
//                              needs to join the two tables by a key; the
//                              goal: at most 1.5;
//   CollectionRun              "Beregn data" (both duplicate checks on: the
//                              draft validated, the four queries opened)
//                              then "Dan fil til Nets" (the computation
//                              checked against the draft, the file of
//                              30,000 records written, archived and
//                              logged), timed by part in the counters
//                              ComputeDraft and BuildCollectionFile; the
//                              goal: the whole under one second;
//   Writer, PlainWrite         the writer alone, rows in memory: the
//                              records made and written through the checked
//                              file layer and flushed, beside plain write
//                              calls of the same bytes in blocks of the same
//                              size and an fsync; the goal: at most 2;
//   AddFileLogRow              the file log's share of "Dan fil til Nets":
//                              a file of the collection's size logged.
// At the end the times and ratios are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_helpers.h"
#include "app/nets/delivery_file.h"
#include "app/nets/nets_sending.h"
#include "bench/bench_dialogs.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "platform/ui/application.h"

namespace {

using tolva_bench::TTolvaData;

const TBenchRatios SQLiteRatios("SQLite's", {{"QueryOpk", "SQLiteQueryOpk"},
                                             {"QueryOpk2", "SQLiteQueryOpk2"},
                                             {"QueryOpk3", "SQLiteQueryOpk3"},
                                             {"QueryAdvis", "SQLiteQueryAdvis"}});
const TBenchRatios WriteRatios("plain write calls'", {{"Writer", "PlainWrite"}});

constexpr int CollectionDates = 3;
constexpr std::int32_t RecordCount = tolva_bench::CustomerCount * CollectionDates;

rtl::TDateTime CollectionDate(int N) {
  return tolva_bench::BenchToday() + 5 + 7 * N;
}

// The bench data with three collection dates and the settings of a
// collection, and the same rows in SQLite.
struct TNetsData {
  explicit TNetsData() : Data("bench_nets_files") {
    tolva::TDM& dm = *Data.DM;
    dm.TSystem->First();
    dm.TSystem->Edit();
    const auto set = [&](const char16_t* Name, const std::u16string& Value) {
      dm.TSystem->FieldByName(Name)->SetAsString(Value);
    };
    set(u"KreditorNr", u"12345");
    set(u"LevSeNummer", u"1234567");
    set(u"RegKontoNr", u"12340001234567");
    dm.TSystem->FieldByName(u"KladdeChkKtoFakt")->SetAsBoolean(true);
    dm.TSystem->FieldByName(u"KladdeChkUnikID")->SetAsBoolean(true);
    dm.TSystem->Post();
    std::filesystem::create_directories(Data.Folder / "PBSFiler" / "Send");
    std::filesystem::create_directories(Data.Folder / "FilKopi");

    morvat::TMORVATTable& draft = *dm.TAdvisKladde2;
    dm.Database->StartTransaction();
    std::int32_t line = 0;
    for (draft.First(); !draft.Eof(); draft.Next(), ++line) {
      draft.Edit();
      draft.FieldByName(u"PBSOpkDato")->SetAsDateTime(CollectionDate(line % CollectionDates));
      draft.Post();
    }
    dm.Database->Commit();
    dm.TAdvisKladde->Refresh();
    FillSQLite();
  }

  void FillSQLite() {
    SQLite.Exec(
        "CREATE TABLE AdvisDeb (LbNr INTEGER PRIMARY KEY, Konto TEXT, Tekst TEXT, FakturaNr "
        "TEXT, BilagsNr TEXT, Belob REAL, Dato INTEGER, Forfald INTEGER, PBSOpkDato INTEGER, "
        "Status TEXT, UnikID TEXT)");
    SQLite.Exec("CREATE INDEX AdvisDebKontoIdx ON AdvisDeb (Konto COLLATE NOCASE)");
    SQLite.Exec("CREATE INDEX AdvisDebUnikIDIdx ON AdvisDeb (UnikID COLLATE NOCASE)");
    SQLite.Exec(
        "CREATE TABLE StamOpl (LbNr INTEGER PRIMARY KEY, Konto TEXT, Navn TEXT, Adresse1 TEXT, "
        "Adresse2 TEXT, PostNr TEXT, ByNavn TEXT, Email TEXT, SendEmail INTEGER, PBSStatus "
        "TEXT)");
    for (const char* index : {"Konto", "Navn", "Adresse1", "Adresse2", "PostNr"})
      SQLite.Exec((std::string("CREATE INDEX StamOpl") + index + "Idx ON StamOpl (" + index +
                   " COLLATE NOCASE)")
                      .c_str());
    // The queries join on UPPER(AdvisDeb.Konto) = UPPER(StamOpl.Konto):
    // SQLite looks such a key up only in an index on the expression itself;
    // without one it pairs every row with every row.
    SQLite.Exec("CREATE INDEX AdvisDebUpperKontoIdx ON AdvisDeb (UPPER(Konto))");
    SQLite.Exec("CREATE INDEX StamOplUpperKontoIdx ON StamOpl (UPPER(Konto))");
    SQLite.Exec("BEGIN");
    tolva::TDM& dm = *Data.DM;
    {
      TBenchSQLiteStatement insert(SQLite,
                                   "INSERT INTO AdvisDeb VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      morvat::TMORVATTable& draft = *dm.TAdvisKladde2;
      for (draft.First(); !draft.Eof(); draft.Next()) {
        const auto text = [&](int Column, const char16_t* Field) {
          sqlite3_bind_text(insert.Statement, Column,
                            rtl::WideToAnsi(draft.FieldByName(Field)->AsString()).c_str(), -1,
                            SQLITE_TRANSIENT);
        };
        const auto day = [&](int Column, const char16_t* Field) {
          sqlite3_bind_int(insert.Statement, Column,
                           static_cast<int>(draft.FieldByName(Field)->AsDateTime()));
        };
        sqlite3_bind_int(insert.Statement, 1, draft.FieldByName(u"LbNr")->AsInteger());
        text(2, u"Konto");
        text(3, u"Tekst");
        text(4, u"FakturaNr");
        text(5, u"BilagsNr");
        sqlite3_bind_double(insert.Statement, 6, draft.FieldByName(u"Belob")->AsFloat());
        day(7, u"Dato");
        day(8, u"Forfald");
        day(9, u"PBSOpkDato");
        text(10, u"Status");
        text(11, u"UnikID");
        if (sqlite3_step(insert.Statement) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert.Statement);
      }
    }
    {
      TBenchSQLiteStatement insert(SQLite,
                                   "INSERT INTO StamOpl VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      morvat::TMORVATTable& customers = *dm.TStamOpl2;
      customers.SetIndexName(u"");
      for (customers.First(); !customers.Eof(); customers.Next()) {
        const auto text = [&](int Column, const char16_t* Field) {
          sqlite3_bind_text(insert.Statement, Column,
                            rtl::WideToAnsi(customers.FieldByName(Field)->AsString()).c_str(), -1,
                            SQLITE_TRANSIENT);
        };
        sqlite3_bind_int(insert.Statement, 1, customers.FieldByName(u"LbNr")->AsInteger());
        text(2, u"Konto");
        text(3, u"Navn");
        text(4, u"Adresse1");
        text(5, u"Adresse2");
        text(6, u"PostNr");
        text(7, u"ByNavn");
        text(8, u"Email");
        sqlite3_bind_int(insert.Statement, 9, customers.FieldByName(u"SendEmail")->AsBoolean());
        text(10, u"PBSStatus");
        if (sqlite3_step(insert.Statement) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert.Statement);
      }
    }
    SQLite.Exec("COMMIT");
    SQLite.Exec("ANALYZE");
  }

  TTolvaData Data;
  TBenchSQLite SQLite{"bench_nets_files", 64 * 1024};
};

// Made by main, inside the Qt application.
TNetsData* GData = nullptr;

// ---- The four collection queries

struct TQueryCase {
  const char* Name;
  const std::vector<std::u16string>* Lines;
  morvat::TMORVATQuery* tolva::TDM::*Query;
};

const TQueryCase QueryCases[] = {
    {"QueryOpk", &tolva::QueryOpkLines, &tolva::TDM::QueryOpk},
    {"QueryOpk2", &tolva::QueryOpk2Lines, &tolva::TDM::QueryOpk2},
    {"QueryOpk3", &tolva::QueryOpk3Lines, &tolva::TDM::QueryOpk3},
    {"QueryAdvis", &tolva::QueryAdvisLines, &tolva::TDM::QueryAdvis},
};

void BM_Query(benchmark::State& State) {
  const TQueryCase& c = QueryCases[State.range(0)];
  tolva::TDM& dm = *GData->Data.DM;
  morvat::TMORVATQuery& query = *(dm.*c.Query);
  std::int64_t rows = 0;
  TimeLaps(State, c.Name, 0, [&] {
    tolva::SetQueryLines(query, *c.Lines);
    query.Open();
    rows = 0;
    dataset::TField& antal = *query.FieldByName(u"Antal");
    for (query.First(); !query.Eof(); query.Next())
      rows += antal.AsInteger() > 0;
  });
  State.counters["rows"] = static_cast<double>(rows);
  State.SetLabel(c.Name);
}
BENCHMARK(BM_Query)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_SQLiteQuery(benchmark::State& State) {
  const TQueryCase& c = QueryCases[State.range(0)];
  std::string sql;
  for (const std::u16string& line : *c.Lines)
    sql += rtl::WideToAnsi(line) + " ";
  // SQLite asks that the draft's Konto be named as such where both tables
  // have one; our engine takes the first table's.
  if (c.Lines->at(1).find(u"StamOpl") != std::u16string::npos)
    sql.replace(sql.find("Konto"), 5, "AdvisDeb.Konto");
  // The alias as UTF-8, as SQLite reads its text.
  const QByteArray utf8 = QString::fromLatin1(sql.c_str()).toUtf8();
  std::int64_t rows = 0;
  // Prepared in each lap, as ours is.
  TimeLaps(State, std::string("SQLite") + c.Name, 0, [&] {
    TBenchSQLiteStatement statement(GData->SQLite, utf8.constData());
    const int antal = sqlite3_column_count(statement.Statement) - 1;
    rows = 0;
    while (sqlite3_step(statement.Statement) == SQLITE_ROW)
      rows += sqlite3_column_int(statement.Statement, antal) > 0;
  });
  State.counters["rows"] = static_cast<double>(rows);
  State.SetLabel(c.Name);
}
BENCHMARK(BM_SQLiteQuery)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// ---- "Beregn data" and "Dan fil til Nets"

void BM_CollectionRun(benchmark::State& State) {
  tolva::TDM& dm = *GData->Data.DM;
  tolva::TNetsSending sending(dm);
  TYesSayer yes;
  TBenchLaps laps;
  double compute = 0;
  double build = 0;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    if (!sending.ComputeDraft()) State.SkipWithError("the draft did not pass");
    const double computed = SecondsSince(start);
    if (!sending.BuildCollectionFile()) State.SkipWithError("no collection file");
    const double whole = SecondsSince(start);
    laps.Add(whole);
    compute += computed;
    build += whole - computed;
  }
  BenchTimes().Note(State, "CollectionRun", laps, RecordCount);
  const double iterations = static_cast<double>(std::max<std::int64_t>(State.iterations(), 1));
  State.counters["ComputeDraft_ms"] = compute * 1000 / iterations;
  State.counters["BuildCollectionFile_ms"] = build * 1000 / iterations;
  State.counters["whole_ms"] = (compute + build) * 1000 / iterations;
  if (sending.Counters().Count580 != tolva_bench::CustomerCount)
    State.SkipWithError("the last section has not every customer");
}
BENCHMARK(BM_CollectionRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- The writer alone

struct TRow {
  std::u16string Konto;
  rtl::Currency Amount;
};

// The records of the collection file: per date every customer's sum.
const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = [] {
    std::vector<TRow> made;
    for (std::int32_t c = 1; c <= tolva_bench::CustomerCount; ++c)
      made.push_back({tolva_bench::KontoOf(c), (100 + c % 500) * rtl::CurrencyScale + c % 100});
    return made;
  }();
  return rows;
}

tolva::TDeliverySettings WriterSettings() {
  const std::string folder = (GData->Data.Folder / "PBSFiler" / "Send").string() + "/";
  return {.KreditorNr = u"12345",
          .LevSeNummer = u"1234567",
          .RegKontoNr = u"12340001234567",
          .SendFolder = rtl::AnsiToWide(folder),
          .FileName = u"Writer",
          .Extension = u"TXT",
          .ArchiveExtension = u"OLD",
          .ProgramFolder = rtl::AnsiToWide(GData->Data.Folder.string())};
}

// The records of the rows into the file's records, written out as they fill
// a block when Written is set.
void WriteCollection(tolva::TDeliveryFile& File, bool Written = true) {
  tolva::TDeliveryRecords& records = File.Records();
  for (int date = 0; date < CollectionDates; ++date) {
    records.Counters = {};
    records.WriteSectionStart(tolva::FormatYYMMDD(CollectionDate(date)));
    for (const TRow& row : Rows()) {
      records.WriteDebit(row.Konto, row.Amount);
      if (Written) File.WriteIfFull();
    }
    records.WriteSectionEnd(records.Counters.Count580, records.Counters.Total580, 0);
  }
}

void BM_Writer(benchmark::State& State) {
  TimeLaps(State, "Writer", RecordCount, [&] {
    tolva::TDeliveryFile file(WriterSettings());
    if (!file.StartDeliveryFile()) State.SkipWithError("not created");
    WriteCollection(file);
    file.FinishDeliveryFile();
  });
}
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& State) {
  // The same bytes, made once.
  std::string bytes;
  {
    tolva::TDeliveryFile file(WriterSettings());
    file.StartDeliveryFile();
    WriteCollection(file, /*Written=*/false);
    bytes = file.Records().Bytes;
    file.FinishDeliveryFile();
  }
  const std::string path = rtl::WideToAnsi(tolva::DeliveryFilePath(WriterSettings()));
  constexpr std::size_t Block = 64 * 1024;
  TimeLaps(State, "PlainWrite", RecordCount, [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    for (std::size_t at = 0; at < bytes.size(); at += Block)
      if (::write(fd, bytes.data() + at, std::min(Block, bytes.size() - at)) < 0) std::abort();
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  });
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

// The part of "Dan fil til Nets" that logs the file: the whole file of the
// writer (as large as the collection's) read into a new row of the file log.
void BM_AddFileLogRow(benchmark::State& State) {
  {
    tolva::TDeliveryFile file(WriterSettings());
    file.StartDeliveryFile();
    WriteCollection(file);
    file.FinishDeliveryFile();
  }
  const std::u16string path = tolva::DeliveryFilePath(WriterSettings());
  TimeLaps(State, "AddFileLogRow", RecordCount,
           [&] { GData->Data.DM->AddFileLogRow(path, u"Opkrævninger dannet"); });
}
BENCHMARK(BM_AddFileLogRow)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tolva_bench::RunWithData(argc, argv, GData);
}
