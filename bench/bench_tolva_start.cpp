// Links: morvat_app
// The start of the application and its schema upgrade on 10,000 customers,
// 50,000 draft lines, 100,000 sent lines (bench_tolva_data.h) and 200,000
// journal rows, on a clock that does not sleep, offscreen:
//   StartToMainWindow     OpenDatabase (the database connected, the version
//                         checked, the data module's 26 table datasets
//                         opened) and the main window's FormShow;
//   CursorOpens           beside it: the database opened in a session and
//                         the same 26 tables opened as cursors on the same
//                         indexes;
//   UpgradeFromZero       UpgradeSchema from data version 0 (an untimed
//                         pass turns the database back into version 0
//                         first): every step's statements through the data
//                         module's query, SYSTEM's version through its
//                         dataset, the log window written;
//   QueryUpgradeFromZero  beside it: the same statements and the versions'
//                         updates run straight through one query.
// At the end the ratios are printed (the goals: at most 1.5, and the start
// under 0.3 s; at most 1.1 for the upgrade, whose cost is the engine's ALTER
// TABLE).
#include <benchmark/benchmark.h>

#include <QString>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/data_module.h"
#include "app/forms/konv_form.h"
#include "app/forms/main_form.h"
#include "app/old_schema.h"
#include "app/program.h"
#include "app/schema_upgrade.h"
#include "bench/bench_dialogs.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/ui/application.h"

namespace {

using namespace morvat;
using tolva_bench::TTolvaData;

constexpr std::int32_t JournalRowCount = 200'000;

// The shared data with the journal, the windows of the start and the
// program folder.
struct TStartData {
  TStartData() : Data("bench_tolva_start") {
    tolva::TDM& dm = *Data.DM;
    morvat::TMORVATTable& journal = *dm.TDebJour2;
    // One transaction for the journal: written at the commit, not row by row.
    dm.Database->StartTransaction();
    for (std::int32_t n = 0; n < JournalRowCount; ++n) {
      journal.Append();
      journal.FieldByName(u"Konto")->SetAsString(
          tolva_bench::KontoOf(n % tolva_bench::CustomerCount + 1));
      journal.FieldByName(u"Tekst")->SetAsString(u"Indbetaling");
      journal.FieldByName(u"Belob")->SetAsFloat(100 + n % 50);
      journal.FieldByName(u"Dato")->SetAsDateTime(tolva_bench::BenchToday() - n % 400);
      journal.Post();
    }
    dm.Database->Commit();
    Main.SetDataModule(&dm);
  }

  std::u16string Folder() const { return rtl::WideOf(Data.Folder.string() + "/"); }

  TTolvaData Data;
  tolva::TKonvForm Konv;
  tolva::TMainForm Main;
};

// Made on first use; freed by main while the Qt application lives.
std::unique_ptr<TStartData>& StartHolder() {
  static std::unique_ptr<TStartData> data;
  return data;
}
TStartData& Start() {
  if (!StartHolder()) StartHolder() = std::make_unique<TStartData>();
  return *StartHolder();
}

const TBenchRatios StartRatios("the same tables opened as cursors",
                               {{"StartToMainWindow", "CursorOpens"}});
const TBenchRatios UpgradeRatios("the same statements run straight through a query",
                                 {{"UpgradeFromZero", "QueryUpgradeFromZero"}});

void BM_StartToMainWindow(benchmark::State& State) {
  TStartData& start = Start();
  TimeLaps(State, "StartToMainWindow", 1, [&] {
    if (tolva::OpenDatabase(*start.Data.DM, start.Konv, start.Folder()))
      State.SkipWithError("the start asked to end");
    start.Main.FormShow();
  });
}
BENCHMARK(BM_StartToMainWindow)->Unit(benchmark::kMillisecond);

// The tables of the data module's datasets in their start order, with their
// indexes.
const std::pair<const char*, const char*> StartTables[] = {
    {"STAMOPL", "KontoIdx"}, {"STAMOPL", ""},
    {"STAMOPL", ""},         {"STAMOPL", "KontoIdx"},
    {"STAMOPL", "KontoIdx"}, {"ADVISDEB", "KontoIdx"},
    {"ADVISDEB", ""},        {"ADVISDEB", ""},
    {"ADVISDEB", ""},        {"ADVISLOG", ""},
    {"ADVISLOG", ""},        {"DEBJOUR", "KontoIdx"},
    {"DEBJOUR", ""},         {"SYSTEM", ""},
    {"POSTNR", ""},          {"SQLAFG", "NavnIdx"},
    {"LOGFIL", ""},          {"LOGFIL", ""},
    {"EMAILLOG", ""},        {"EMAILLOG", ""},
    {"HELLIG", "DatoIdx"},   {"UDSKRIFTNR", "NrIdx"},
    {"PRINTER", ""},         {"TEMPDATA", ""},
    {"FILLOG", "DatoKlIdx"}, {"FILLOG", "FilDatoKlIdx"}};

void BM_CursorOpens(benchmark::State& State) {
  TStartData& start = Start();
  start.Data.DM->CloseDatasets();
  start.Data.DM->Database->Close();
  const std::string folder = start.Data.Folder.string() + "/";
  TimeLaps(State, "CursorOpens", 1, [&] {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", folder, false, false);
    std::vector<std::unique_ptr<TMORVATCursor>> cursors;
    for (const auto& [table, index] : StartTables) {
      auto cursor = std::make_unique<TMORVATCursor>(*database);
      cursor->SetTableName(table);
      cursor->OpenCursor();
      if (*index != 0) cursor->SetIndexName(index);
      cursors.push_back(std::move(cursor));
    }
    for (auto& cursor : cursors)
      cursor->CloseCursor(false);
  });
}
BENCHMARK(BM_CursorOpens)->Unit(benchmark::kMillisecond);

// Turns the database back into version 0, its datasets closed.
void MakeVersionZero() {
  tolva::TDM& dm = *Start().Data.DM;
  dm.CloseDatasets();
  dm.Connect(Start().Folder());
  for (const std::vector<std::u16string>& statement : tolva_old_schema::VersionZeroStatements()) {
    const std::vector<std::u16string_view> lines(statement.begin(), statement.end());
    tolva::RunUpgradeStatement(dm, lines);
  }
  // The query lets go of the tables of its last statement.
  dm.TempQuery->Close();
  dm.TempQuery->UnPrepare();
  dm.TempQuery->SQL().Clear();
  dm.TSystem2->Close();
}

void BM_UpgradeFromZero(benchmark::State& State) {
  TStartData& start = Start();
  TimeLaps(State, "UpgradeFromZero", 1, MakeVersionZero,
           [&] { tolva::UpgradeSchema(*start.Data.DM, start.Konv); });
  if (tolva::StoredDataVersion(*start.Data.DM) != 578) State.SkipWithError("not upgraded");
}
BENCHMARK(BM_UpgradeFromZero)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QueryUpgradeFromZero(benchmark::State& State) {
  TStartData& start = Start();
  TimeLaps(State, "QueryUpgradeFromZero", 1, MakeVersionZero, [&] {
    TMORVATQuery query(nullptr);
    query.SetDatabaseName(start.Data.DM->Database->DatabaseName());
    const auto run = [&](tolva::TStatementLines Lines) {
      query.SQL().BeginUpdate();
      query.SQL().Clear();
      for (const std::u16string_view line : Lines)
        query.SQL().Add(std::u16string(line));
      query.SQL().EndUpdate();
      query.ExecSQL();
    };
    for (const tolva::TUpgradeStep& step : tolva::UpgradeSteps()) {
      for (const tolva::TUpgradeGroup& group : step.Groups)
        for (const tolva::TStatementLines statement : group.Statements)
          run(statement);
      const std::u16string version =
          u"SET Version = " + rtl::WideOf(std::to_string(step.NewVersion));
      const std::u16string_view update[] = {u"UPDATE System", version};
      run(update);
    }
  });
  if (tolva::StoredDataVersion(*start.Data.DM) != 578) State.SkipWithError("not upgraded");
}
BENCHMARK(BM_QueryUpgradeFromZero)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  ui::TApplication application(argc, argv);
  TDialogTrap dialogs;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StartHolder().reset();
  return 0;
}
