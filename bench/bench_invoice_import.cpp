// Links: morvat_app
// The fixed-column invoice import of 100,000 payment records for 20,000
// customers (each customer's name record before its five payments) into an
// empty draft and an empty customer table, on a clock that never sleeps
// (bench_tolva_data.h without its data), beside the engine's own delimited
// import of the same records:
//   ImportInvoiceRecords     the import's reading part: each line read and
//                            cut into its columns, a draft line inserted
//                            and posted through the data module's dataset,
//                            the customer found and made active (20,000
//                            inserted, 80,000 edited), in one transaction;
//   CursorImportTable        the cursor's ImportTable of a delimited file of
//                            the same records' seven values (Konto, Tekst,
//                            FakturaNr, BilagsNr, Belob, Dato, Forfald) into
//                            the same empty draft table, in one transaction.
// Then the recomputation of the collection dates of those 100,000 draft
// lines that the import ends with (every line gets a new date):
//   RecomputeCollectionDates the import's recomputation, in one transaction;
//   DatasetEditPost          an edit and post of each line through the same
//                            dataset, setting the date, in one transaction.
// Items are records. At the end the ratios are printed: the import over the
// cursor's (the goal: at most 3) and the recomputation over the edit and
// post (the goal: at most 2).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/collection_dates.h"
#include "app/invoice_import.h"
#include "app/own_transaction.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "engine/components/query_component.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "platform/rtl/format_settings.h"

namespace {

using tolva_bench::TTolvaData;

constexpr std::int32_t ImportCustomers = 20'000;
constexpr std::int32_t PaymentsPerCustomer = 5;
constexpr std::int32_t PaymentCount = ImportCustomers * PaymentsPerCustomer;

const TBenchRatios ImportRatios("the engine's", {{"ImportInvoiceRecords", "CursorImportTable"},
                                                 {"RecomputeCollectionDates", "DatasetEditPost"}});

TTolvaData* GData = nullptr;
TTolvaData& Data() {
  return *GData;
}

std::string Digits(std::int64_t Value, int Width) {
  std::string text = std::to_string(Value);
  return std::string(static_cast<std::size_t>(Width) - text.size(), '0') + text;
}

// The two files of the same records: the fixed-column one and the delimited
// one.
struct TImportFiles {
  TImportFiles() {
    // The formats the import sets: dates day, month, year with ".", "."
    // as decimal separator.
    rtl::TFormatSettings settings = *rtl::FormatSettings();
    settings.DateSeparator = '.';
    settings.ShortDateFormat = "ddmmyyyy";
    settings.DecimalSeparator = '.';
    rtl::SetFormatSettings(settings);
    Fixed = (Data().Folder / "bsfil.txt").string();
    Delimited = (Data().Folder / "faktura.txt").string();
    std::ofstream fixed(Fixed, std::ios::binary);
    std::ofstream delimited(Delimited, std::ios::binary);
    for (std::int32_t c = 1; c <= ImportCustomers; ++c) {
      std::string name = "Kunde " + std::to_string(c);
      name.resize(28, ' ');
      fixed << "BS022"
               "00001234"
               "0240"
               "0000"
               "1"
            << std::string(29, '0') << name << "\r\n";
      for (std::int32_t n = 0; n < PaymentsPerCustomer; ++n) {
        const int day = 1 + (c + n) % 28;
        const int month = 1 + (c * 7 + n) % 12;
        const std::int64_t ore = 10'000 + c * 13 + n;
        const std::string invoice = "F" + Digits(c * 10 + n, 9);
        fixed << "BS042"
                 "00001234"
                 "0280"
                 "0000000000"
              << Digits(c, 15) << "000000000" << Digits(day, 2) << Digits(month, 2) << "2025"
              << "0" << Digits(ore / 100, 11) << Digits(ore % 100, 2) << invoice << "\r\n";
        delimited << c << ";Overf\xF8rt fra Kvantel;" << invoice << ";" << invoice << ";"
                  << ore / 100 << "." << Digits(ore % 100, 2) << ";05.03.2025;" << Digits(day, 2)
                  << "." << Digits(month, 2) << ".2025\r\n";
      }
    }
  }
  std::string Fixed;
  std::string Delimited;
};

TImportFiles& Files() {
  static TImportFiles files;
  return files;
}

void Exec(const char16_t* Statement) {
  morvat::TMORVATQuery query(nullptr);
  query.SetDatabaseName(u"TOLVA");
  query.SQL().Add(Statement);
  query.ExecSQL();
}

// Empties the draft and the customers (untimed).
void EmptyTables() {
  tolva::TDM& dm = *Data().DM;
  Exec(u"DELETE FROM ADVISDEB");
  Exec(u"DELETE FROM STAMOPL");
  for (morvat::TMORVATTable* t :
       {dm.TAdvisDeb, dm.TAdvisDeb2, dm.TAdvisKladde, dm.TStamOpl, dm.TStamOpl2})
    t->Refresh();
}

std::int32_t DraftCount() {
  Data().DM->TAdvisKladde->Refresh();
  return Data().DM->TAdvisKladde->RecordCount();
}

void BM_ImportInvoiceRecords(benchmark::State& State) {
  TImportFiles& files = Files();
  TTolvaData& data = Data();
  TimeLaps(State, "ImportInvoiceRecords", PaymentCount, EmptyTables, [&] {
    std::FILE* file = std::fopen(files.Fixed.c_str(), "rb");
    if (!tolva::ImportInvoiceRecords(*data.DM, file).empty()) State.SkipWithError("refused");
    std::fclose(file);
  });
  if (DraftCount() != PaymentCount) State.SkipWithError("draft lines missing");
}
BENCHMARK(BM_ImportInvoiceRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CursorImportTable(benchmark::State& State) {
  TImportFiles& files = Files();
  TTolvaData& data = Data();
  std::int32_t count = 0;
  TimeLaps(State, "CursorImportTable", PaymentCount, EmptyTables, [&] {
    morvat::TMORVATDatabaseManager& database = *data.DM->Database->Handle();
    morvat::TMORVATCursor cursor(database);
    cursor.SetTableName("AdvisDeb");
    cursor.OpenCursor();
    std::vector<const morvat::TMORVATFieldDefinition*> fields;
    for (const char* name : {"Konto", "Tekst", "FakturaNr", "BilagsNr", "Belob", "Dato", "Forfald"})
      fields.push_back(&cursor.GetFieldDefinitionByName(name));
    database.StartTransaction();
    count = cursor.ImportTable(files.Delimited, ';', fields, "dd.mm.yyyy", "hh:mm:ss", '.', false,
                               false);
    database.CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
    cursor.CloseCursor(false);
  });
  if (count != PaymentCount) State.SkipWithError("records missing");
}
BENCHMARK(BM_CursorImportTable)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every draft line's collection date set through the dataset, in one
// transaction.
void SetEveryCollectionDate(rtl::TDateTime Date) {
  TTolvaData& data = Data();
  tolva::InOwnTransaction(
      *data.DM->Database,
      [&] {
        morvat::TMORVATTable& draft = *data.DM->TAdvisKladde;
        dataset::TField& field = *draft.FieldByName(u"PBSOpkDato");
        for (draft.First(); !draft.Eof(); draft.Next()) {
          draft.Edit();
          field.SetAsDateTime(Date);
          draft.Post();
        }
      },
      [] {});
}

// A draft of the imported lines, each with a date that no computation
// gives (untimed), so that every line is written.
void ImportedDraftWithOldDates() {
  TTolvaData& data = Data();
  static const bool imported = [&] {
    EmptyTables();
    std::FILE* file = std::fopen(Files().Fixed.c_str(), "rb");
    tolva::ImportInvoiceRecords(*data.DM, file);
    std::fclose(file);
    data.DM->TAdvisKladde->Refresh();
    return true;
  }();
  (void)imported;
  SetEveryCollectionDate(rtl::EncodeDate(2000, 1, 3));
}

void BM_RecomputeCollectionDates(benchmark::State& State) {
  TTolvaData& data = Data();
  TimeLaps(State, "RecomputeCollectionDates", PaymentCount, ImportedDraftWithOldDates, [&] {
    tolva::InOwnTransaction(
        *data.DM->Database, [&] { tolva::RecomputeDraftCollectionDates(*data.DM); }, [] {});
  });
}
BENCHMARK(BM_RecomputeCollectionDates)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each lap sets another date than the lap before, so that every line is
// written without setting the old dates again in between.
void BM_DatasetEditPost(benchmark::State& State) {
  ImportedDraftWithOldDates();
  bool collect = true;
  TimeLaps(State, "DatasetEditPost", PaymentCount, [&] {
    SetEveryCollectionDate(collect ? rtl::EncodeDate(2025, 3, 10) : rtl::EncodeDate(2000, 1, 3));
    collect = !collect;
  });
}
BENCHMARK(BM_DatasetEditPost)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return tolva_bench::RunWithTolvaData(argc, argv, "bench_invoice_import", /*Filled=*/false, GData);
}
