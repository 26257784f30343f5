#pragma once

// The application's tables filled for the benchmarks of the draft work, in a
// folder of their own: 10,000 customers (numbers 1000 to 10999; nine in ten
// active, the rest "OPRET" or "PASSIV"), 50,000 draft lines (one in a
// hundred of an unknown customer, one in fifty repeating a sent invoice
// number, one in fifty a sent identifier), 100,000 sent lines (ten per
// customer, collection dates spread over the spring of 2025) and 50
// holidays. The rows are written through cursors; the data module is
// connected to the folder with its datasets open, and the engine's clock is
// one that does not sleep (today Wednesday 5 March 2025).
//
//   TAppBenchData& data = AppBenchData();
//   data.DM->ValidateDraft();

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_clock.h"
#include "app/app_tables.h"
#include "app/data_module.h"
#include "engine/components/components_unit.h"
#include "engine/components/engine_component.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/unicode_text.h"

inline constexpr std::int32_t AppBenchCustomers = 10'000;
inline constexpr std::int32_t AppBenchDraftLines = 50'000;
inline constexpr std::int32_t AppBenchSentLines = 100'000;
inline constexpr std::int32_t AppBenchHolidays = 50;

// A clock whose sleeps return at once and whose time stands still.
class TAppBenchClock final : public morvat::TMORVATClock {
 public:
  std::uint32_t TickCount() override { return FTick; }
  void Sleep(std::uint32_t Milliseconds) override { FTick += Milliseconds; }
  void Yield() override { ++FTick; }
  rtl::TDateTime Now() override { return rtl::EncodeDate(2025, 3, 5) + 0.5 + FTick / 86'400'000.0; }

 private:
  std::uint32_t FTick = 0;
};

// The values of the rows.
inline std::string AppBenchKonto(std::int32_t Customer) {
  return std::to_string(1000 + Customer);
}
inline std::int32_t AppBenchDay(int Year, int Month, int Day) {
  return static_cast<std::int32_t>(rtl::EncodeDate(Year, Month, Day)) + rtl::DateDelta;
}

// Writes rows into a table through a cursor: Put(field name, value bytes)
// for each field of a row, then Append.
class TAppBenchRows {
 public:
  TAppBenchRows(morvat::TMORVATDatabaseManager& Database, std::string_view Table)
      : FCursor(Database) {
    FCursor.SetTableName(Table);
    FCursor.OpenCursor();
    FRecord.resize(static_cast<std::size_t>(FCursor.RecordSize()));
    FCursor.ClearRecord(FRecord.data());
  }
  ~TAppBenchRows() { FCursor.CloseCursor(false); }
  void Put(std::string_view Field, const void* Value) {
    FCursor.PutField(FCursor.GetFieldDefinitionByName(Field).FieldNum, FRecord.data(), Value);
  }
  void PutText(std::string_view Field, const std::string& Value) { Put(Field, Value.c_str()); }
  void Append() {
    FCursor.AppendRecord(FRecord.data(), true, true, false, false, false);
    FCursor.ClearRecord(FRecord.data());
  }

 private:
  morvat::TMORVATCursor FCursor;
  std::vector<std::uint8_t> FRecord;
};

struct TAppBenchData {
  TAppBenchData() {
    Folder = std::filesystem::temp_directory_path() / ("bench_app_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    morvat::InitializeComponents();
    morvat::TMORVATEngine& engine = *morvat::GetDefaultEngine();
    // Caches that hold the tables whole.
    engine.SetMaxTableDataBufferSize(128 << 20);
    engine.SetMaxTableDataBufferCount(64 << 10);
    engine.SetMaxTableIndexBufferSize(64 << 20);
    engine.SetMaxTableIndexBufferCount(64 << 10);
    morvat::GetEngineManager().SetClock(std::make_shared<TAppBenchClock>());
    tolva::UseEngineClock();
    DM = std::make_unique<tolva::TDM>();
    DM->Connect(rtl::WideOf(Folder.string() + "/"));
    tolva::CreateApplicationTables(*DM->Database);
    Fill(*DM->Database->Handle());
    DM->OpenDatasets();
  }
  ~TAppBenchData() {
    DM.reset();
    morvat::FinalizeComponents();
    std::filesystem::remove_all(Folder);
  }

  static void Fill(morvat::TMORVATDatabaseManager& Database) {
    {
      TAppBenchRows rows(Database, "StamOpl");
      for (std::int32_t c = 0; c < AppBenchCustomers; ++c) {
        rows.PutText("Konto", AppBenchKonto(c));
        rows.PutText("Navn", "Kunde " + std::to_string(c));
        rows.PutText("PBSStatus", c % 10 == 0 ? (c % 20 == 0 ? "OPRET" : "PASSIV") : "AKTIV");
        rows.Append();
      }
    }
    {
      TAppBenchRows rows(Database, "AdvisLog");
      for (std::int32_t s = 0; s < AppBenchSentLines; ++s) {
        const std::int32_t day = AppBenchDay(2025, 3, 3) + s / AppBenchCustomers * 7;
        const double amount = 100 + s % 900;
        rows.PutText("Konto", AppBenchKonto(s % AppBenchCustomers));
        rows.PutText("FakturaNr", "S" + std::to_string(s));
        rows.PutText("UnikID", "SU" + std::to_string(s));
        rows.Put("Belob", &amount);
        rows.Put("PBSOpkDato", &day);
        rows.Append();
      }
    }
    {
      TAppBenchRows rows(Database, "AdvisDeb");
      for (std::int32_t l = 0; l < AppBenchDraftLines; ++l) {
        const std::int32_t customer = l * 7 % AppBenchCustomers;
        const std::int32_t due = AppBenchDay(2025, 3, 1) + l % 60;
        const double amount = 50 + l % 500;
        rows.PutText("Konto", l % 100 == 99 ? "99999" : AppBenchKonto(customer));
        // A sent invoice of the same customer, a sent identifier, or new ones.
        rows.PutText("FakturaNr", l % 50 == 1 ? "S" + std::to_string(customer + AppBenchCustomers)
                                              : "F" + std::to_string(l));
        rows.PutText("UnikID", l % 50 == 2 ? "SU" + std::to_string(l) : "U" + std::to_string(l));
        rows.Put("Belob", &amount);
        rows.Put("Forfald", &due);
        rows.Append();
      }
    }
    {
      TAppBenchRows rows(Database, "Hellig");
      for (std::int32_t h = 0; h < AppBenchHolidays; ++h) {
        const std::int32_t day = AppBenchDay(2025, 1, 1) + h * 13;
        rows.PutText("Navn", "Helligdag " + std::to_string(h));
        rows.Put("Dato", &day);
        rows.Append();
      }
    }
  }

  std::filesystem::path Folder;
  std::unique_ptr<tolva::TDM> DM;
};

inline TAppBenchData& AppBenchData() {
  static TAppBenchData data;
  return data;
}
