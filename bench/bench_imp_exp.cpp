// Links: morvat_app
// The application's delimited customer import and export on 100,000
// customers of 19 columns (every STAMOPL field but LbNr; the note empty, as
// the engine's import leaves BLOB fields blank), beside the engine's own
// delimited import and export (the cursor's ImportTable and ExportTable) of
// the same file and table in the same run, on a clock that does not sleep:
//   ImportCustomers        the data module's import of the file into an
//                          empty STAMOPL with its five indexes: every number
//                          looked up by KontoIdx, every customer inserted
//                          and posted through the dataset;
//   ImportCustomersUpdate  the same file again into the filled table: every
//                          line finds its customer as it is, which is then
//                          neither locked nor written;
//   ImportCustomersChange  a file whose every line changes the name and the
//                          address of its customer, the two files taking
//                          turns: every customer edited and posted;
//   CursorImport           the cursor's ImportTable of the file (its heading
//                          naming the columns) into the same empty table;
//   ExportCustomers        the data module's export of the 100,000 customers
//                          (a temporary file flushed and put in the target's
//                          place);
//   CursorExport           the cursor's ExportTable of the same columns with
//                          a heading line.
// The file: ";" between columns, values in double quotes, CR LF. Both
// imports run in one transaction committed with a flush. Items are
// customers. At the end the ratios, ours over the cursor's, are printed (the
// goals: at most 2.0 for the imports, 1.5 for the export).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/imp_exp.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "platform/ui/application.h"

namespace {

using namespace morvat;

constexpr std::int32_t CustomerCount = 100'000;

const char* const Columns[] = {"Konto",        "Navn",      "Adresse1",  "Adresse2",  "PostNr",
                               "ByNavn",       "CvrNummer", "BankRegNr", "BankKonto", "PBSStatus",
                               "SidsteStatus", "Notat",     "Telefon",   "Telefax",   "Mobil",
                               "Email",        "Www",       "SendEmail", "NytKundeNr"};

// An empty application database with the file settings and the file.
struct TImpExpData {
  TImpExpData() {
    Folder =
        std::filesystem::temp_directory_path() / ("bench_imp_exp_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    morvat::InitializeComponents();
    morvat::GetEngineManager().SetClock(std::make_shared<tolva_bench::TNoSleepClock>());
    tolva::UseEngineClock();
    DM = std::make_unique<tolva::TDM>();
    DM->Connect(rtl::WideOf(Folder.string() + "/"));
    tolva::CreateApplicationTables(*DM->Database);
    DM->OpenDatasets();
    const auto set = [&](const char16_t* Field, const std::string& Value) {
      DM->TSystem->First();
      DM->TSystem->Edit();
      DM->TSystem->FieldByName(Field)->SetAsString(rtl::WideOf(Value));
      DM->TSystem->Post();
    };
    set(u"FilFeltDel", ";");
    set(u"FilFeltCh", "\"");
    set(u"FilDatoSep", ".");
    set(u"FilDatoFormat", "dd.mm.yyyy");
    set(u"FilDecSep", ",");
    set(u"DebImport", ImportFile());
    set(u"DebExport", (Folder / "kunder_ud.csv").string());
    WriteFile();
    WriteFile(/*Changed=*/true);
  }
  // The customer import's file.
  void UseImportFile(bool Changed) {
    DM->TSystem->First();
    DM->TSystem->Edit();
    DM->TSystem->FieldByName(u"DebImport")->SetAsString(rtl::WideOf(ImportFile(Changed)));
    DM->TSystem->Post();
  }
  ~TImpExpData() {
    DM.reset();
    morvat::FinalizeComponents();
    std::filesystem::remove_all(Folder);
  }

  std::string ImportFile(bool Changed = false) const {
    return (Folder / (Changed ? "kunder_ny.csv" : "kunder.csv")).string();
  }

  void WriteFile(bool Changed = false) const {
    std::FILE* out = std::fopen(ImportFile(Changed).c_str(), "wb");
    if (out == nullptr) std::abort();
    for (const char* column : Columns)
      std::fprintf(out, "\"%s\";", column);
    std::fputs("\r\n", out);
    for (std::int32_t c = 1; c <= CustomerCount; ++c) {
      std::fprintf(out,
                   Changed
                       ? "\"%d\";\"Kunden %d\";\"Gaden %d\";"
                         "\"\";\"%d\";\"Byen\";\"%08d\";\"%04d\";"
                         "\"%010d\";\"AKTIV\";\"Aftale oprettet\";\"\";\"%08d\";\"\";\"\";"
                         "\"kunde%d@firma.dk\";\"\";\"True\";\"\";\r\n"
                       : "\"%d\";\"Kunde %d\";\"Vejen %d\";\"\";\"%d\";\"Byen\";\"%08d\";\"%04d\";"
                         "\"%010d\";\"AKTIV\";\"Aftale oprettet\";\"\";\"%08d\";\"\";\"\";"
                         "\"kunde%d@firma.dk\";\"\";\"True\";\"\";\r\n",
                   c, c, c % 200, 1000 + c % 9000, c, c % 10000, c * 7, 20000000 + c, c);
    }
    std::fclose(out);
  }

  // Empties STAMOPL (the data module's datasets closed meanwhile).
  void EmptyCustomers() {
    DM->CloseDatasets();
    TMORVATCursor cursor(*DM->Database->Handle());
    cursor.SetTableName("StamOpl");
    cursor.SetExclusive(true);
    cursor.OpenCursor();
    cursor.EmptyTable();
    cursor.CloseCursor(false);
    DM->OpenDatasets();
  }

  std::int32_t Customers() {
    DM->TStamOpl2->Refresh();
    return DM->TStamOpl2->RecordCount();
  }

  std::filesystem::path Folder;
  std::unique_ptr<tolva::TDM> DM;
};

TImpExpData* GData = nullptr;

const TBenchRatios Ratios("the cursor's ImportTable and ExportTable",
                          {{"ImportCustomers", "CursorImport"},
                           {"ImportCustomersUpdate", "CursorImport"},
                           {"ImportCustomersChange", "CursorImport"},
                           {"ExportCustomers", "CursorExport"}});

void BM_ImportCustomers(benchmark::State& State) {
  TImpExpData& data = *GData;
  TimeLaps(
      State, "ImportCustomers", CustomerCount, [&] { data.EmptyCustomers(); },
      [&] {
        if (!tolva::ImportCustomers(*data.DM)) State.SkipWithError("import refused");
      });
  if (data.Customers() != CustomerCount) State.SkipWithError("customers missing");
}
BENCHMARK(BM_ImportCustomers)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportCustomersUpdate(benchmark::State& State) {
  TImpExpData& data = *GData;
  if (data.Customers() != CustomerCount) {
    data.EmptyCustomers();
    tolva::ImportCustomers(*data.DM);
  }
  TimeLaps(State, "ImportCustomersUpdate", CustomerCount, [&] {
    if (!tolva::ImportCustomers(*data.DM)) State.SkipWithError("import refused");
  });
  if (data.Customers() != CustomerCount) State.SkipWithError("customers missing");
}
BENCHMARK(BM_ImportCustomersUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportCustomersChange(benchmark::State& State) {
  TImpExpData& data = *GData;
  if (data.Customers() != CustomerCount) {
    data.EmptyCustomers();
    tolva::ImportCustomers(*data.DM);
  }
  bool changed = false;
  TimeLaps(
      State, "ImportCustomersChange", CustomerCount,
      [&] {
        changed = !changed;
        data.UseImportFile(changed);
      },
      [&] {
        if (!tolva::ImportCustomers(*data.DM)) State.SkipWithError("import refused");
      });
  // The table is left holding the plain file's values, so that the next
  // repetition's first lap (and the update benchmark) meets the state its
  // file changes: after an odd number of laps it holds the changed values.
  data.UseImportFile(false);
  if (changed) tolva::ImportCustomers(*data.DM);
  if (data.Customers() != CustomerCount) State.SkipWithError("customers missing");
}
BENCHMARK(BM_ImportCustomersChange)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CursorImport(benchmark::State& State) {
  TImpExpData& data = *GData;
  TMORVATDatabaseManager& database = *data.DM->Database->Handle();
  std::int32_t count = 0;
  TimeLaps(
      State, "CursorImport", CustomerCount, [&] { data.EmptyCustomers(); },
      [&] {
        TMORVATCursor cursor(database);
        cursor.SetTableName("StamOpl");
        cursor.OpenCursor();
        database.StartTransaction({});
        count = cursor.ImportTable(data.ImportFile(), ';', {}, "dd.mm.yyyy", "hh:mm:ss", ',',
                                   /*ReadHeaders=*/true, /*SendProgress=*/false);
        database.CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
        cursor.CloseCursor(false);
      });
  if (count != CustomerCount) State.SkipWithError("records missing");
}
BENCHMARK(BM_CursorImport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportCustomers(benchmark::State& State) {
  TImpExpData& data = *GData;
  if (data.Customers() != CustomerCount) {
    data.EmptyCustomers();
    tolva::ImportCustomers(*data.DM);
  }
  TimeLaps(State, "ExportCustomers", CustomerCount, [&] {
    if (!tolva::ExportCustomers(*data.DM)) State.SkipWithError("export refused");
  });
}
BENCHMARK(BM_ExportCustomers)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CursorExport(benchmark::State& State) {
  TImpExpData& data = *GData;
  if (data.Customers() != CustomerCount) {
    data.EmptyCustomers();
    tolva::ImportCustomers(*data.DM);
  }
  TMORVATCursor cursor(*data.DM->Database->Handle());
  cursor.SetTableName("StamOpl");
  cursor.OpenCursor();
  std::vector<const TMORVATFieldDefinition*> fields;
  for (const char* column : Columns)
    fields.push_back(&cursor.GetFieldDefinitionByName(column));
  const std::string file = (data.Folder / "cursor_ud.csv").string();
  std::int32_t count = 0;
  TimeLaps(
      State, "CursorExport", CustomerCount, [&] { std::filesystem::remove(file); },
      [&] {
        count = cursor.ExportTable(file, ';', fields, "dd.mm.yyyy", "hh:mm:ss", ',',
                                   /*WriteHeaders=*/true, /*SendProgress=*/false);
      });
  cursor.CloseCursor(false);
  if (count != CustomerCount) State.SkipWithError("records missing");
}
BENCHMARK(BM_CursorExport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return tolva_bench::RunWithData(argc, argv, GData);
}
