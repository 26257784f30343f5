// Links: morvat_app
// The collection run through the sending pages of the main window against
// the same work called directly: 2,000 active customers with 5 draft lines
// each, one on each of five collection dates (Monday 10 to Friday 14 March
// 2025), on a clock that never sleeps, every question answered Yes:
//
//   Pages<step>   "Beregn data", "Dan fil til Nets" and "Opdater kladde"
//                 pressed on "Send til Nets" of the pages shown offscreen in
//                 a window of the main window's size (the grids on the
//                 draft and the collection, their buttons and status text
//                 following the work);
//   Direct<step>  ComputeDraft, BuildCollectionFile and MoveDraftToLog of
//                 the builder with no window at all.
//
// Each lap starts from the same draft (the lines put back, the sent lines
// and the journal emptied, untimed); the two sides run in turns. The ratios
// printed: the pages' time over the direct calls' (the goal: at most 1.2).
#include <benchmark/benchmark.h>

#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/advice_mail.h"
#include "app/forms/sending_pages.h"
#include "app/nets/nets_sending.h"
#include "app/reports.h"
#include "bench/bench_dialogs.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "engine/components/query_component.h"
#include "platform/dataset/fields.h"
#include "platform/ui/forms.h"

namespace {

constexpr std::int32_t Customers = 2'000;
constexpr std::int32_t Dates = 5;
constexpr std::int32_t Lines = Customers * Dates;

const TBenchRatios Ratios("the direct calls'", {{"PagesBeregnData", "DirectComputeDraft"},
                                                {"PagesDanFil", "DirectBuildCollectionFile"},
                                                {"PagesOpdaterKladde", "DirectMoveDraftToLog"},
                                                {"PagesAll", "DirectAll"}});

// The application's data, made by main (empty tables).
tolva_bench::TTolvaData* GTolva = nullptr;

struct TSendingData {
  tolva_bench::TTolvaData& Data = *GTolva;
  tolva::TDM& DM = *Data.DM;
  std::unique_ptr<tolva::TReports> Reports;
  std::unique_ptr<tolva::TAdviceMail> Advice;

  TSendingData() {
    DM.TSystem->First();
    DM.TSystem->Edit();
    DM.TSystem->FieldByName(u"KreditorNr")->SetAsString(u"12345");
    DM.TSystem->FieldByName(u"LevSeNummer")->SetAsString(u"87654321");
    DM.TSystem->FieldByName(u"RegKontoNr")->SetAsString(u"12340001234567");
    DM.TSystem->Post();
    std::filesystem::create_directories(Data.Folder / "PBSFiler" / "Send");
    std::filesystem::create_directories(Data.Folder / "FilKopi");
    // Each run of the benchmark (every repetition) starts from the same
    // customers.
    tolva::SetQueryLines(*DM.Query1, {u"DELETE FROM StamOpl"});
    DM.Query1->ExecSQL();
    DM.TStamOpl->Refresh();
    DM.TStamOpl2->Refresh();
    morvat::TMORVATTable& customers = *DM.TStamOpl2;
    DM.Database->StartTransaction();
    for (std::int32_t c = 1; c <= Customers; ++c) {
      customers.Append();
      customers.FieldByName(u"Konto")->SetAsString(tolva_bench::KontoOf(c));
      customers.FieldByName(u"Navn")->SetAsString(u"Kunde " + tolva_bench::KontoOf(c));
      customers.FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
      customers.Post();
    }
    DM.Database->Commit();
    Reports = std::make_unique<tolva::TReports>(DM, rtl::WideOf(Data.Folder.string() + "/"));
    Advice = std::make_unique<tolva::TAdviceMail>(DM, *Reports);
  }

  // The draft as each lap finds it; no sent lines, no journal.
  void Reset() {
    for (const char16_t* statement : {u"DELETE FROM AdvisDeb", u"DELETE FROM AdvisLog",
                                      u"DELETE FROM DebJour", u"DELETE FROM FilLog"}) {
      tolva::SetQueryLines(*DM.Query1, {statement});
      DM.Query1->ExecSQL();
    }
    const rtl::TDateTime monday = tolva_bench::BenchToday() + 5;
    morvat::TMORVATTable& draft = *DM.TAdvisDeb2;
    draft.SetIndexName(u"");
    DM.Database->StartTransaction();
    for (std::int32_t c = 1; c <= Customers; ++c)
      for (std::int32_t d = 0; d < Dates; ++d) {
        draft.Append();
        draft.FieldByName(u"Konto")->SetAsString(tolva_bench::KontoOf(c));
        draft.FieldByName(u"Tekst")->SetAsString(u"Faktura");
        draft.FieldByName(u"FakturaNr")->SetAsString(rtl::WideOf(std::to_string(c * 10 + d)));
        draft.FieldByName(u"Belob")->SetAsFloat(d == 4 ? -25.5 : 100 + c % 7);
        draft.FieldByName(u"Forfald")->SetAsDateTime(monday + d);
        draft.FieldByName(u"PBSOpkDato")->SetAsDateTime(monday + d);
        draft.Post();
      }
    DM.Database->Commit();
    for (morvat::TMORVATTable* table :
         {DM.TAdvisKladde, DM.TAdvisKladde2, DM.TAdvisDeb, DM.TAdvisLog, DM.TAdvisLog2, DM.TDebJour,
          DM.TDebJour2, DM.TFilLog, DM.TFilLog2, DM.TSystem})
      table->Refresh();
    DM.QueryOpk->Close();
  }

  void CheckBooked() {
    DM.TAdvisKladde2->Refresh();
    if (!DM.TAdvisKladde2->IsEmpty()) throw std::runtime_error("lines left in the draft");
  }
};

TSendingData* GData = nullptr;

// The pages in a window of the main window's size, "Send til Nets" shown.
struct TPagesWindow {
  QWidget Window;
  QString Status;
  std::unique_ptr<tolva::TSendingPages> Pages;

  TPagesWindow() {
    auto* layout = new QVBoxLayout(&Window);
    auto* tabs = new QTabWidget(&Window);
    layout->addWidget(tabs);
    auto* agreement = new QWidget();
    auto* draft = new QWidget();
    tabs->addTab(agreement, QStringLiteral("Send aftaler"));
    tabs->addTab(draft, QStringLiteral("Indtast og send opkrævninger"));
    Pages = std::make_unique<tolva::TSendingPages>(GData->DM, *GData->Reports, *GData->Advice,
                                                   agreement, draft,
                                                   [this](const QString& Text) { Status = Text; });
    Window.resize(1010, 700);
    tabs->setCurrentIndex(1);
    Window.show();
    QApplication::processEvents();
    Pages->SubPages()->setCurrentIndex(1);
    QApplication::processEvents();
  }
  ~TPagesWindow() {
    Window.hide();
    QApplication::processEvents();
  }

  void Press(const char* Caption) {
    QPushButton* button = Pages->Button(QString::fromUtf8(Caption));
    if (button == nullptr || !button->isEnabled())
      throw std::runtime_error(std::string(Caption) + " is not enabled");
    button->click();
  }
};

void BM_CollectionRun(benchmark::State& State) {
  TSendingData data;
  GData = &data;
  TYesSayer yes;
  TBenchLaps pages[4];
  TBenchLaps direct[4];
  bool pagesFirst = true;
  // One lap of three steps; each step's time and the whole.
  const auto lap = [&](TBenchLaps(&Laps)[4], const std::function<void(int)>& Step) {
    double whole = 0;
    for (int step = 0; step < 3; ++step) {
      const auto start = std::chrono::steady_clock::now();
      Step(step);
      const double seconds = SecondsSince(start);
      Laps[step].Add(seconds);
      whole += seconds;
    }
    Laps[3].Add(whole);
  };
  const auto runPages = [&] {
    State.PauseTiming();
    GData->Reset();
    TPagesWindow window;
    State.ResumeTiming();
    lap(pages, [&](int Step) {
      window.Press(Step == 0 ? "Beregn data" : Step == 1 ? "Dan fil til Nets" : "Opdater kladde");
    });
    State.PauseTiming();
    if (window.Status != QStringLiteral("Data er opdateret."))
      State.SkipWithError("the pages did not update the draft");
    GData->CheckBooked();
    State.ResumeTiming();
  };
  const auto runDirect = [&] {
    State.PauseTiming();
    GData->Reset();
    tolva::TNetsSending sending(GData->DM);
    State.ResumeTiming();
    lap(direct, [&](int Step) {
      const bool done = Step == 0   ? sending.ComputeDraft()
                        : Step == 1 ? sending.BuildCollectionFile()
                                    : sending.MoveDraftToLog();
      if (!done) State.SkipWithError("a step of the direct run failed");
    });
    State.PauseTiming();
    GData->CheckBooked();
    State.ResumeTiming();
  };
  for (auto _ : State) {
    if (pagesFirst) runPages();
    runDirect();
    if (!pagesFirst) runPages();
    pagesFirst = !pagesFirst;
  }
  const char* names[4][2] = {{"PagesBeregnData", "DirectComputeDraft"},
                             {"PagesDanFil", "DirectBuildCollectionFile"},
                             {"PagesOpdaterKladde", "DirectMoveDraftToLog"},
                             {"PagesAll", "DirectAll"}};
  for (int i = 0; i < 4; ++i) {
    BenchTimes().Note(State, names[i][0], pages[i], 0);
    BenchTimes().Note(State, names[i][1], direct[i], 0);
    State.counters[names[i][0] + std::string("_ms")] =
        pages[i].Total() * 1000 /
        static_cast<double>(std::max<std::int64_t>(State.iterations(), 1));
    State.counters[names[i][1] + std::string("_ms")] =
        direct[i].Total() * 1000 /
        static_cast<double>(std::max<std::int64_t>(State.iterations(), 1));
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * Lines * 2);
  GData = nullptr;
}
BENCHMARK(BM_CollectionRun)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  return tolva_bench::RunWithTolvaData(argc, argv, "bench_sending_pages", /*Filled=*/false, GTolva);
}
