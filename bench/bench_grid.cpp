// Links: morvat_ui morvat_testing_ui morvat_testing_dataset
// A grid over 100,000 customers in customer-number order (the in-memory
// test dataset), shown 30 rows at a time, the way the application's windows
// show their tables:
//
//   ModelPages     1,000 pages of 30 rows through the grid's model: the
//                  dataset moves on by a page (the view's window of record
//                  buffers turns), then every shown cell's text is asked of
//                  the model as a view asks it (data, display role);
//   DataSetPages   the same 30,000 records read through the dataset alone:
//                  Next, and each shown field's display text;
//   PaintPages     100 pages painted offscreen by a real grid (the time per
//                  page is printed beside the ratios, not compared);
//   OpenFirstPage  opening the dataset under a grid and showing its first
//                  page, on 100 and on 100,000 customers: the records read
//                  (fetches) are counted and must be the same on both.
//
// The ratios printed: our model's time over the dataset's, and the first
// page on 100,000 customers over the first page on 100.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QHeaderView>
#include <QPixmap>
#include <QTableView>
#include <chrono>
#include <cstdio>
#include <memory>

#include "bench/bench_dialogs.h"
#include "bench/bench_times.h"
#include "platform/dataset/data_source.h"
#include "platform/dataset/fields.h"
#include "platform/ui/application.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/dataset_model.h"
#include "testing/dataset/memory_dataset.h"
#include "testing/ui/customers.h"

namespace {

using namespace dataset;

constexpr int CustomerCount = 100'000;
constexpr int PageRows = 30;
constexpr int Pages = 1'000;
constexpr int PaintedPages = 100;

const TBenchRatios Ratios("the dataset's", {{"ModelPages", "DataSetPages"},
                                            {"OpenFirstPage100000", "OpenFirstPage100"}});

const std::vector<std::u16string> Shown = {u"Konto",     u"Navn",  u"PostNr",
                                           u"PBSStatus", u"Belob", u"Dato"};

std::shared_ptr<mtest::TMemoryStore> Customers(int Count) {
  static std::shared_ptr<mtest::TMemoryStore> big = mtest::MakeCustomers(CustomerCount);
  static std::shared_ptr<mtest::TMemoryStore> small = mtest::MakeCustomers(100);
  return Count == CustomerCount ? big : small;
}

// A customer dataset with its data source, the amounts formatted as the
// application shows them.
struct TCustomerSet {
  explicit TCustomerSet(int Count) : DataSet(new mtest::TMemoryDataSet(&Owner, Customers(Count))) {
    Source.SetDataSet(DataSet);
  }
  ~TCustomerSet() { Source.SetDataSet(nullptr); }
  void Open() {
    DataSet->Open();
    static_cast<TFloatField*>(DataSet->FieldByName(u"Belob"))->DisplayFormat = u"###,###,##0.00";
  }
  TComponent Owner{nullptr};
  mtest::TMemoryDataSet* DataSet;
  TDataSource Source{nullptr};
};

std::vector<ui::TGridColumn> Columns() {
  std::vector<ui::TGridColumn> columns;
  for (const auto& name : Shown)
    columns.push_back({.FieldName = name});
  return columns;
}

// Every cell's text of the shown rows, as a view asks for them.
std::int64_t ReadPage(ui::TDataSetModel& Model) {
  std::int64_t chars = 0;
  for (int row = 0; row < Model.rowCount(); ++row)
    for (int column = 0; column < Model.columnCount(); ++column)
      chars += Model.data(Model.index(row, column), Qt::DisplayRole).toString().size();
  return chars;
}

void BM_ModelPages(benchmark::State& State) {
  TCustomerSet set(CustomerCount);
  ui::TDataSetModel model;
  model.SetColumns(Columns());
  model.SetRows(PageRows);
  model.SetDataSource(&set.Source);
  set.Open();
  TBenchLaps laps;
  for (auto _ : State) {
    set.DataSet->First();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t chars = ReadPage(model);
    for (int page = 1; page < Pages; ++page) {
      set.DataSet->MoveBy(PageRows);
      chars += ReadPage(model);
    }
    laps.Add(SecondsSince(start));
    benchmark::DoNotOptimize(chars);
  }
  BenchTimes().Note(State, "ModelPages", laps, Pages * PageRows);
}
BENCHMARK(BM_ModelPages)->Unit(benchmark::kMillisecond);

void BM_DataSetPages(benchmark::State& State) {
  TCustomerSet set(CustomerCount);
  set.Open();
  std::vector<TField*> fields;
  for (const auto& name : Shown)
    fields.push_back(set.DataSet->FieldByName(name));
  TBenchLaps laps;
  for (auto _ : State) {
    set.DataSet->First();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t chars = 0;
    for (int record = 0; record < Pages * PageRows; ++record) {
      for (TField* field : fields)
        chars += static_cast<std::int64_t>(field->DisplayText().size());
      set.DataSet->Next();
    }
    laps.Add(SecondsSince(start));
    benchmark::DoNotOptimize(chars);
  }
  BenchTimes().Note(State, "DataSetPages", laps, Pages * PageRows);
}
BENCHMARK(BM_DataSetPages)->Unit(benchmark::kMillisecond);

// A real grid of 30 rows painted offscreen, page after page.
void BM_PaintPages(benchmark::State& State) {
  TCustomerSet set(CustomerCount);
  ui::TDataGrid grid;
  grid.SetColumns(Columns());
  grid.SetDataSource(&set.Source);
  const int rowHeight = grid.View()->verticalHeader()->defaultSectionSize();
  grid.resize(800, grid.View()->horizontalHeader()->sizeHint().height() + PageRows * rowHeight + 4);
  grid.show();
  set.Open();
  QApplication::processEvents();
  QPixmap canvas(grid.View()->viewport()->size());
  TBenchLaps laps;
  for (auto _ : State) {
    set.DataSet->First();
    const auto start = std::chrono::steady_clock::now();
    for (int page = 0; page < PaintedPages; ++page) {
      if (page > 0) set.DataSet->MoveBy(PageRows);
      grid.View()->viewport()->render(&canvas);
    }
    laps.Add(SecondsSince(start));
  }
  if (grid.Model()->rowCount() != PageRows) State.SkipWithError("the grid shows another row count");
  BenchTimes().Note(State, "PaintPages", laps, PaintedPages);
  const auto iterations = std::max<benchmark::IterationCount>(State.iterations(), 1);
  State.counters["ms/page"] = laps.Total() / static_cast<double>(iterations) * 1e3 / PaintedPages;
}
BENCHMARK(BM_PaintPages)->Unit(benchmark::kMillisecond);

// Opening under a grid's model and showing the first page; the records the
// dataset read are counted.
void OpenFirstPage(benchmark::State& State, int Count, const char* Name) {
  TBenchLaps laps;
  int fetches = 0;
  for (auto _ : State) {
    State.PauseTiming();
    auto set = std::make_unique<TCustomerSet>(Count);
    auto model = std::make_unique<ui::TDataSetModel>();
    model->SetColumns(Columns());
    model->SetRows(PageRows);
    model->SetDataSource(&set->Source);
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    set->Open();
    const std::int64_t chars = ReadPage(*model);
    laps.Add(SecondsSince(start));
    fetches = set->DataSet->FetchCount();
    benchmark::DoNotOptimize(chars);
    State.PauseTiming();
    model.reset();
    set.reset();
    State.ResumeTiming();
  }
  BenchTimes().Note(State, Name, laps, 0);
  State.counters["fetches"] = fetches;
  std::printf("%s: %d records read to show the first page\n", Name, fetches);
}

void BM_OpenFirstPage100(benchmark::State& State) {
  OpenFirstPage(State, 100, "OpenFirstPage100");
}
BENCHMARK(BM_OpenFirstPage100)->Unit(benchmark::kMicrosecond);

void BM_OpenFirstPage100000(benchmark::State& State) {
  OpenFirstPage(State, CustomerCount, "OpenFirstPage100000");
}
BENCHMARK(BM_OpenFirstPage100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  ui::TApplication application(argc, argv);
  TDialogTrap dialogs;
  Customers(CustomerCount);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
