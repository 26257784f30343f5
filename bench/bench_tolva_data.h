#pragma once

// The application's data of the draft benchmarks: a new database made by
// CreateApplicationTables in a folder of its own in the temporary folder,
// the data module on it with its datasets open, and a clock that never
// sleeps (the popup's second and the other fixed pauses take no time),
// standing on Wednesday 5 March 2025. The benchmark's main makes the Qt
// application (ui::TApplication, offscreen) first, for the popup and the
// hourglass, and the data inside it.
//
// Filled with 10,000 customers ("AKTIV", numbers 1 .. 10000), 50,000 draft
// lines (5 a customer, due dates from 5 days ago to 84 days ahead), 100,000
// sent lines (10 a customer, collection dates on weekdays of the weeks
// ahead, so that many computed dates are taken) and 50 holidays (one a week
// from next week on).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/app_clock.h"
#include "app/app_tables.h"
#include "app/data_module.h"
#include "bench/bench_dialogs.h"
#include "engine/components/components_unit.h"
#include "engine/components/engine_component.h"
#include "engine/storage/engine_clock.h"
#include "engine/storage/engine_manager.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/application.h"

namespace tolva_bench {

constexpr std::int32_t CustomerCount = 10'000;
constexpr std::int32_t DraftLinesPerCustomer = 5;
constexpr std::int32_t SentLinesPerCustomer = 10;
constexpr std::int32_t HolidayCount = 50;
constexpr std::int32_t DraftLineCount = CustomerCount * DraftLinesPerCustomer;

inline rtl::TDateTime BenchToday() {
  return rtl::EncodeDate(2025, 3, 5);
}

// Time moves only by the sleeps and yields asked for; they return at once.
class TNoSleepClock final : public morvat::TMORVATClock {
 public:
  std::uint32_t TickCount() override { return FTick.load(); }
  void Sleep(std::uint32_t Milliseconds) override { FTick += Milliseconds; }
  void Yield() override { ++FTick; }
  rtl::TDateTime Now() override { return BenchToday() + 0.5; }

 private:
  std::atomic<std::uint32_t> FTick{0};
};

inline std::u16string KontoOf(std::int32_t Customer) {
  return rtl::WideOf(std::to_string(Customer));
}

struct TTolvaData {
  // Filled with the data above unless Filled is false (empty tables).
  explicit TTolvaData(const std::string& Prefix, bool Filled = true) {
    Folder = std::filesystem::temp_directory_path() / (Prefix + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    morvat::InitializeComponents();
    morvat::GetEngineManager().SetClock(std::make_shared<TNoSleepClock>());
    tolva::UseEngineClock();
    DM = std::make_unique<tolva::TDM>();
    DM->Connect(rtl::WideOf(Folder.string() + "/"));
    tolva::CreateApplicationTables(*DM->Database);
    DM->OpenDatasets();
    if (Filled) Fill();
  }
  ~TTolvaData() {
    DM.reset();
    morvat::FinalizeComponents();
    std::filesystem::remove_all(Folder);
  }
  TTolvaData(const TTolvaData&) = delete;
  TTolvaData& operator=(const TTolvaData&) = delete;

  void Fill() {
    const rtl::TDateTime today = BenchToday();
    morvat::TMORVATTable& customers = *DM->TStamOpl2;
    morvat::TMORVATTable& draft = *DM->TAdvisKladde2;
    morvat::TMORVATTable& sent = *DM->TAdvisLog2;
    morvat::TMORVATTable& holidays = *DM->THellig;
    // One transaction for the whole fill: the same records, written at the
    // commit rather than post by post.
    DM->Database->StartTransaction();
    for (std::int32_t c = 1; c <= CustomerCount; ++c) {
      const std::u16string konto = KontoOf(c);
      customers.Append();
      customers.FieldByName(u"Konto")->SetAsString(konto);
      customers.FieldByName(u"Navn")->SetAsString(u"Kunde " + konto);
      customers.FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
      customers.Post();
      for (std::int32_t n = 0; n < DraftLinesPerCustomer; ++n) {
        draft.Append();
        draft.FieldByName(u"Konto")->SetAsString(konto);
        draft.FieldByName(u"Tekst")->SetAsString(u"Faktura");
        draft.FieldByName(u"FakturaNr")->SetAsString(rtl::WideOf(std::to_string(c * 10 + n)));
        draft.FieldByName(u"UnikID")->SetAsString(rtl::WideOf("U" + std::to_string(c * 10 + n)));
        draft.FieldByName(u"Belob")->SetAsFloat(100 + n);
        draft.FieldByName(u"Forfald")->SetAsDateTime(today - 5 + (c * 7 + n * 19) % 90);
        draft.Post();
      }
      for (std::int32_t n = 0; n < SentLinesPerCustomer; ++n) {
        sent.Append();
        sent.FieldByName(u"Konto")->SetAsString(konto);
        sent.FieldByName(u"FakturaNr")->SetAsString(rtl::WideOf(std::to_string(c * 100 + n)));
        sent.FieldByName(u"UnikID")->SetAsString(rtl::WideOf("S" + std::to_string(c * 100 + n)));
        // Monday 10 March 2025 and the days after it, weekdays only.
        sent.FieldByName(u"PBSOpkDato")
            ->SetAsDateTime(today + 5 + 7 * ((c + n * 3) % 12) + (c + n) % 5);
        sent.Post();
      }
    }
    for (std::int32_t h = 0; h < HolidayCount; ++h) {
      holidays.Append();
      holidays.FieldByName(u"Navn")->SetAsString(u"Helligdag");
      holidays.FieldByName(u"Dato")->SetAsDateTime(today + 6 + 7 * h + h % 5);
      holidays.Post();
    }
    DM->Database->Commit();
    DM->TAdvisKladde->Refresh();
  }

  std::filesystem::path Folder;
  std::unique_ptr<tolva::TDM> DM;
};

// The main of a benchmark program with the Qt application (offscreen): the
// data made in it from Args is lent to Data while the benchmarks run.
template <typename TData, typename... TArgs>
int RunWithData(int argc, char** argv, TData*& Data, TArgs&&... Args) {
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  ui::TApplication application(argc, argv);
  TDialogTrap dialogs;
  TData data(std::forward<TArgs>(Args)...);
  Data = &data;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Data = nullptr;
  return 0;
}

// The same on this data, filled or not.
inline int RunWithTolvaData(int argc, char** argv, const std::string& Prefix, bool Filled,
                            TTolvaData*& Data) {
  return RunWithData(argc, argv, Data, Prefix, Filled);
}

}  // namespace tolva_bench
