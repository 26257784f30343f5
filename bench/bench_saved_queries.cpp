// Links: morvat_app
// Saved queries of the application over 100,000 journal rows (ten for each
// of the 10,000 customers of bench_tolva_data.h), side by side:
//   RunSavedQuery    a saved SELECT of the journal with a date line "*D"
//                    and a value line "*A1" (a range of customer numbers
//                    holding nearly all of them): the row posted, the
//                    parameter lines replaced, the query opened and its
//                    fields formatted for the grid;
//   QueryOpen        the substituted statement opened on a query dataset;
//   SaveQueryAsCsv   the opened result written as the semicolon file;
//   ExportTable      the same result through the query's ExportTable;
//   BackupDatabase   the silent backup of the fourteen tables (its two
//                    messages closed as they show);
//   Backup           the database component's Backup of the same tables,
//                    same level, into a file of the same folder.
// Items are journal rows. At the end the ratios are printed (the goals: at
// most 1.1 for the run, 1.5 for the file, 1.05 for the backup).
#include <benchmark/benchmark.h>

#include <QEvent>
#include <QMessageBox>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/backup_restore.h"
#include "app/own_transaction.h"
#include "app/saved_queries.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "engine/components/database_component.h"
#include "engine/components/query_component.h"
#include "platform/rtl/strings.h"

namespace {

using tolva_bench::TTolvaData;

constexpr std::int32_t JournalRowsPerCustomer = 10;
constexpr std::int64_t JournalRowCount =
    std::int64_t{tolva_bench::CustomerCount} * JournalRowsPerCustomer;

// The data of the program, made in main.
TTolvaData* GData = nullptr;

// The journal and the saved query, added to the data on first use; the
// queries belong to the data module (freed with it).
struct TJournal {
  explicit TJournal(TTolvaData& AData)
      : Data(AData),
        Query(new morvat::TMORVATQuery(AData.DM.get())),
        Plain(new morvat::TMORVATQuery(AData.DM.get())) {
    tolva::TDM& dm = *Data.DM;
    morvat::TMORVATTable& journal = *dm.TDebJour2;
    const rtl::TDateTime today = tolva_bench::BenchToday();
    tolva::InOwnTransaction(
        *dm.Database,
        [&] {
          for (std::int32_t c = 1; c <= tolva_bench::CustomerCount; ++c)
            for (std::int32_t n = 0; n < JournalRowsPerCustomer; ++n) {
              journal.Append();
              journal.FieldByName(u"Konto")->SetAsString(tolva_bench::KontoOf(c));
              journal.FieldByName(u"Dato")->SetAsDateTime(today - (c + n * 7) % 300);
              journal.FieldByName(u"Tekst")->SetAsString(u"Indbetaling");
              journal.FieldByName(u"Belob")->SetAsFloat(100 + n);
              journal.Post();
            }
        },
        [] {});
    morvat::TMORVATTable& saved = *dm.TSqlAfg;
    saved.Insert();
    saved.FieldByName(u"Navn")->SetAsString(u"Journal");
    saved.FieldByName(u"SQLTxt")->SetAsString(
        u"SELECT Konto, Dato, Tekst, Belob FROM DebJour\r\n*D\r\n*A1");
    saved.FieldByName(u"PromptDato")->SetAsString(u"Dato");
    saved.FieldByName(u"FraDato")->SetAsDateTime(today - 400);
    saved.FieldByName(u"TilDato")->SetAsDateTime(today);
    saved.FieldByName(u"Prompt1")->SetAsString(u"Konto");
    saved.FieldByName(u"AfgGen1")->SetAsString(u"1~99999");
    saved.Post();
    Query->SetDatabaseName(u"TOLVA");
    Plain->SetDatabaseName(u"TOLVA");
  }
  TTolvaData& Data;
  morvat::TMORVATQuery* Query;
  morvat::TMORVATQuery* Plain;
  tolva::TSavedQueryView View;
};

TJournal& Journal() {
  static TJournal journal(*GData);
  return journal;
}

const TBenchRatios Ratios("the components' own", {{"RunSavedQuery", "QueryOpen"},
                                                  {"SaveQueryAsCsv", "ExportTable"},
                                                  {"BackupDatabase", "Backup"}});

void BM_RunSavedQuery(benchmark::State& State) {
  TJournal& j = Journal();
  TimeLaps(State, "RunSavedQuery", JournalRowCount, [&] {
    if (tolva::RunSavedQuery(*j.Data.DM, *j.Query, j.View) != tolva::TRunResult::Opened)
      State.SkipWithError("not opened");
  });
  if (j.Query->RecordCount() < JournalRowCount * 9 / 10) State.SkipWithError("too few rows");
}
BENCHMARK(BM_RunSavedQuery)->Unit(benchmark::kMillisecond);

void BM_QueryOpen(benchmark::State& State) {
  TJournal& j = Journal();
  tolva::RunSavedQuery(*j.Data.DM, *j.Query, j.View);
  j.Plain->SQL().SetText(j.View.StatementAsRun);
  TimeLaps(State, "QueryOpen", JournalRowCount, [&] {
    j.Plain->Close();
    j.Plain->Open();
    benchmark::DoNotOptimize(j.Plain->RecordCount());
  });
}
BENCHMARK(BM_QueryOpen)->Unit(benchmark::kMillisecond);

std::string CsvPath() {
  return (Journal().Data.Folder / "ud.csv").string();
}

void BM_SaveQueryAsCsv(benchmark::State& State) {
  TJournal& j = Journal();
  tolva::RunSavedQuery(*j.Data.DM, *j.Query, j.View);
  TimeLaps(
      State, "SaveQueryAsCsv", JournalRowCount, [] { std::filesystem::remove(CsvPath()); },
      [&] { tolva::SaveQueryAsCsv(*j.Query, j.View.FieldList, rtl::WideOf(CsvPath())); });
}
BENCHMARK(BM_SaveQueryAsCsv)->Unit(benchmark::kMillisecond);

void BM_ExportTable(benchmark::State& State) {
  TJournal& j = Journal();
  tolva::RunSavedQuery(*j.Data.DM, *j.Query, j.View);
  TimeLaps(
      State, "ExportTable", JournalRowCount, [] { std::filesystem::remove(CsvPath()); },
      [&] {
        j.Query->ExportTable(rtl::WideOf(CsvPath()), u';', false, nullptr, u"dd.mm.yyyy",
                             u"hh:nn:ss", u',');
      });
}
BENCHMARK(BM_ExportTable)->Unit(benchmark::kMillisecond);

// Closes every message box as soon as it shows (OK).
class TMessageCloser : public QObject {
 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::Show)
      if (auto* box = qobject_cast<QMessageBox*>(Watched))
        QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
    return false;
  }
};

void ClearBackups() {
  std::filesystem::remove_all(Journal().Data.Folder / "Sikkerhedskopi");
  std::filesystem::create_directories(Journal().Data.Folder / "Sikkerhedskopi");
}

void BM_BackupDatabase(benchmark::State& State) {
  TJournal& j = Journal();
  TMessageCloser closer;
  qApp->installEventFilter(&closer);
  const std::u16string folder = rtl::WideOf(j.Data.Folder.string() + "/");
  TimeLaps(State, "BackupDatabase", JournalRowCount, ClearBackups, [&] {
    if (tolva::BackupDatabase(*j.Data.DM, folder, /*Silent=*/true) != tolva::TBackupResult::Made)
      State.SkipWithError("no backup");
  });
  qApp->removeEventFilter(&closer);
}
BENCHMARK(BM_BackupDatabase)->Unit(benchmark::kMillisecond);

void BM_Backup(benchmark::State& State) {
  TJournal& j = Journal();
  rtl::TWideStringList tables;
  for (const std::u16string_view name : tolva::BackupTableNames)
    tables.Add(std::u16string(name));
  const std::u16string file =
      rtl::WideOf((j.Data.Folder / "Sikkerhedskopi" / "TOLVA_Backup_peer.BCK").string());
  TimeLaps(State, "Backup", JournalRowCount, ClearBackups, [&] {
    if (!j.Data.DM->Database->Backup(file, u"Backup", 9, tables)) State.SkipWithError("no backup");
  });
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tolva_bench::RunWithTolvaData(argc, argv, "bench_saved_queries", /*Filled=*/true, GData);
}
