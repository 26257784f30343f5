// Links: morvat_app
// "Kontroller dato" over a draft of 50,000 lines (bench_tolva_data.h: 10,000
// customers, 100,000 sent lines, 50 holidays), on a clock that never sleeps:
//   RecheckCollectionDates   the application's recheck through the data
//                            module's datasets, the dates already right (as
//                            after an import, whose lines have their dates):
//                            per line the holidays and the customer's sent
//                            collections found by key (each table refreshed
//                            before its first walk) and the explanation list
//                            written (hidden); no line written;
//   RecheckNewDates          the same when every line gets a new date (an
//                            untimed pass gives every line an old one
//                            first): every line edited and posted as well;
//   CursorRecheck,           the same computation, finds, refreshes and
//   CursorRecheckNewDates    modifies straight on TMORVATCursor: the draft
//                            read in its primary order, HELLIG found on
//                            DatoIdx and ADVISLOG on KontoPBSIdx, each line
//                            whose date changes read locked and modified.
// Both write the draft in one transaction, committed with a flush.
// Each iteration is one recheck of every line; items are draft lines. At the
// end the ratios are printed: the recheck over the cursor's (the goal: at
// most 1.5); the recheck itself is to take under a second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/collection_dates.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"

namespace {

using tolva_bench::TTolvaData;

const TBenchRatios CursorRatios("the cursor's", {{"RecheckCollectionDates", "CursorRecheck"},
                                                 {"RecheckNewDates", "CursorRecheckNewDates"}});

// Made by main, inside the Qt application.
TTolvaData* GData = nullptr;
TTolvaData& Data() {
  return *GData;
}

// An engine date (day 1 is 0001-01-01) and the framework's date.
std::int32_t EngineDate(rtl::TDateTime Date) {
  return static_cast<std::int32_t>(Date) + rtl::DateDelta;
}
rtl::TDateTime FrameworkDate(std::int32_t Date) {
  return Date - rtl::DateDelta;
}

// A cursor open on a table of the data, in the order of an index.
struct TOpenCursor {
  TOpenCursor(const char* Table, const char* Index) : Cursor(*Data().DM->Database->Handle()) {
    Cursor.SetTableName(Table);
    Cursor.OpenCursor();
    Cursor.SetIndexName(Index);
    Record.resize(static_cast<std::size_t>(Cursor.RecordSize()));
  }
  ~TOpenCursor() { Cursor.CloseCursor(false); }
  std::int32_t Field(const char* Name) const {
    return Cursor.GetFieldDefinitionByName(Name).FieldNum;
  }

  morvat::TMORVATCursor Cursor;
  std::vector<std::uint8_t> Record;
};

// The holidays and sent collections read through cursors.
class TCursorDateSource final : public tolva::TCollectionDateSource {
 public:
  // Each table refreshed before its first walk, as the recheck does.
  void RefreshHolidays() override {
    if (!std::exchange(FHolidaysRefreshed, true)) FHolidays.Cursor.Refresh();
  }
  bool IsHoliday(rtl::TDateTime Date) override {
    const std::int32_t date = EngineDate(Date);
    FHolidays.Cursor.ClearRecord(FHolidays.Record.data());
    FHolidays.Cursor.PutField(FHolidayDate, FHolidays.Record.data(), &date);
    return FHolidays.Cursor.Find(false, FHolidays.Record.data(), 1, false, 0, nullptr);
  }
  void RefreshSent() override {
    if (!std::exchange(FSentRefreshed, true)) FSent.Cursor.Refresh();
  }
  bool IsSent(std::u16string_view Konto, rtl::TDateTime Date) override {
    const std::string konto = rtl::WideToAnsi(Konto);
    const std::int32_t date = EngineDate(Date);
    FSent.Cursor.ClearRecord(FSent.Record.data());
    FSent.Cursor.PutField(FSentKonto, FSent.Record.data(), konto.c_str());
    FSent.Cursor.PutField(FSentDate, FSent.Record.data(), &date);
    return FSent.Cursor.Find(false, FSent.Record.data(), 2, false, 0, nullptr);
  }

 private:
  TOpenCursor FHolidays{"Hellig", "DatoIdx"};
  std::int32_t FHolidayDate = FHolidays.Field("Dato");
  TOpenCursor FSent{"AdvisLog", "KontoPBSIdx"};
  std::int32_t FSentKonto = FSent.Field("Konto");
  std::int32_t FSentDate = FSent.Field("PBSOpkDato");
  bool FHolidaysRefreshed = false;
  bool FSentRefreshed = false;
};

// The draft read in its primary order, each line's collection date computed
// and, when it changes, written (read locked and modified); New is given
// the date of each line before the date computed for it.
class TCursorRecheck {
 public:
  using TNewDate = std::function<rtl::TDateTime(rtl::TDateTime Computed)>;

  // Rechecks every line; the lines written.
  std::int64_t Run(const TNewDate& New) {
    TCursorDateSource source;
    const rtl::TDateTime today = tolva::Today();
    std::int64_t written = 0;
    std::uint8_t* record = FDraft.Record.data();
    // In one transaction, as the application's recheck.
    morvat::TMORVATDatabaseManager& database = *Data().DM->Database->Handle();
    database.StartTransaction();
    FDraft.Cursor.SetToBegin();
    while (FDraft.Cursor.GetNextRecord(record) == 0) {
      char konto[15] = {};
      std::int32_t forfald = 0;
      std::int32_t stored = 0;
      bool blank = false;
      bool storedBlank = false;
      FDraft.Cursor.GetField(FKonto, record, konto, blank);
      FDraft.Cursor.GetField(FForfald, record, &forfald, blank);
      FDraft.Cursor.GetField(FPBSOpkDato, record, &stored, storedBlank);
      const std::int32_t date = EngineDate(
          New(tolva::NetsCollectionDate(source, rtl::AnsiToWide(konto), FrameworkDate(forfald),
                                        today, 3, tolva::SkipEarlierCollectionCheck())));
      if (!storedBlank && stored == date) continue;
      if (FDraft.Cursor.GetCurrentRecord(record, /*LockIt=*/true) != 0) break;
      FDraft.Cursor.PutField(FPBSOpkDato, record, &date);
      FDraft.Cursor.ModifyRecord(record, /*UnlockIt=*/true, /*RefreshFilter=*/true,
                                 /*SkipKeyChecks=*/false);
      ++written;
    }
    database.CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
    return written;
  }

 private:
  TOpenCursor FDraft{"AdvisDeb", ""};
  std::int32_t FKonto = FDraft.Field("Konto");
  std::int32_t FForfald = FDraft.Field("Forfald");
  std::int32_t FPBSOpkDato = FDraft.Field("PBSOpkDato");
};

// Every draft line gets a date no recheck gives (untimed), so that the
// timed recheck writes every line.
void ClearDraftDates() {
  TCursorRecheck().Run([](rtl::TDateTime) { return rtl::EncodeDate(2000, 1, 3); });
}

rtl::TDateTime AsComputed(rtl::TDateTime Computed) {
  return Computed;
}

void BM_RecheckCollectionDates(benchmark::State& State) {
  TTolvaData& data = Data();
  tolva::RecheckCollectionDates(*data.DM);
  TimeLaps(State, "RecheckCollectionDates", tolva_bench::DraftLineCount,
           [&] { tolva::RecheckCollectionDates(*data.DM); });
}
BENCHMARK(BM_RecheckCollectionDates)->Unit(benchmark::kMillisecond);

void BM_CursorRecheck(benchmark::State& State) {
  Data();
  TCursorRecheck recheck;
  recheck.Run(AsComputed);
  TimeLaps(State, "CursorRecheck", tolva_bench::DraftLineCount, [&] {
    if (recheck.Run(AsComputed) != 0) State.SkipWithError("a draft line had a new date");
  });
}
BENCHMARK(BM_CursorRecheck)->Unit(benchmark::kMillisecond);

void BM_RecheckNewDates(benchmark::State& State) {
  TTolvaData& data = Data();
  TimeLaps(State, "RecheckNewDates", tolva_bench::DraftLineCount, ClearDraftDates,
           [&] { tolva::RecheckCollectionDates(*data.DM); });
}
BENCHMARK(BM_RecheckNewDates)->Unit(benchmark::kMillisecond);

void BM_CursorRecheckNewDates(benchmark::State& State) {
  Data();
  TCursorRecheck recheck;
  TimeLaps(State, "CursorRecheckNewDates", tolva_bench::DraftLineCount, ClearDraftDates, [&] {
    if (recheck.Run(AsComputed) != tolva_bench::DraftLineCount)
      State.SkipWithError("a draft line was not written");
  });
}
BENCHMARK(BM_CursorRecheckNewDates)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tolva_bench::RunWithTolvaData(argc, argv, "bench_collection_dates", /*Filled=*/true,
                                       GData);
}
