#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/data_source.h"
#include "platform/dataset/dataset.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"
#include "testing/dataset/memory_dataset.h"

namespace mtest {

// A store of Rows records with the columns Id (integer), Name (string of
// 10, required), Amount (currency), Day (date) and Note (memo): record i
// (from 1) holds i, "N<i>", i * 1.5, 2024-01-01 plus i - 1 days, "note <i>".
inline std::shared_ptr<TMemoryStore> MakeStore(int Rows) {
  using namespace dataset;
  auto store = std::make_shared<TMemoryStore>(std::vector<TMemoryColumn>{
      {u"Id", ftInteger, 0, false},
      {u"Name", ftString, 10, true},
      {u"Amount", ftCurrency, 0, false},
      {u"Day", ftDate, 0, false},
      {u"Note", ftMemo, 0, false},
  });
  const rtl::TDateTime first = rtl::EncodeDate(2024, 1, 1);
  for (int i = 1; i <= Rows; ++i) {
    const std::u16string n = rtl::AnsiToWide(rtl::IntToStr(i));
    store->AppendRow({Variant(i), Variant(u"N" + n), Variant(i * 1.5),
                      Variant::FromDate(first + i - 1), Variant(u"note " + n)});
  }
  return store;
}

// The process's format settings as the application sets them: "," for
// decimals, "." for thousands, dd-mm-yyyy dates, "kr. " before amounts.
// The settings in force before come back when the guard ends.
class TDanishSettings {
 public:
  TDanishSettings() {
    rtl::TFormatSettings s = FSaved;
    s.DecimalSeparator = ',';
    s.ThousandSeparator = '.';
    s.DateSeparator = '-';
    s.ShortDateFormat = "dd-mm-yyyy";
    s.CurrencyString = "kr.";
    s.CurrencyFormat = 2;
    rtl::SetFormatSettings(s);
  }
  ~TDanishSettings() { rtl::SetFormatSettings(FSaved); }
  TDanishSettings(const TDanishSettings&) = delete;
  TDanishSettings& operator=(const TDanishSettings&) = delete;

 private:
  rtl::TFormatSettings FSaved = *rtl::FormatSettings();
};

// A data link that writes down what it is told.
class TSpyLink : public dataset::TDataLink {
 public:
  std::vector<std::string> Events;
  std::vector<int> Distances;
  int Changes = 0;
  std::vector<dataset::TField*> Fields;

 protected:
  void ActiveChanged() override { Events.push_back(Active() ? "active" : "inactive"); }
  void DataSetChanged() override {
    ++Changes;
    Events.push_back("changed");
  }
  void DataSetScrolled(int Distance) override {
    Distances.push_back(Distance);
    Events.push_back("scrolled");
  }
  void RecordChanged(dataset::TField* Field) override {
    Fields.push_back(Field);
    Events.push_back("record");
  }
  void EditingChanged() override { Events.push_back(Editing() ? "editing" : "not editing"); }
  void CheckBrowseMode() override { Events.push_back("check"); }
  void UpdateData() override { Events.push_back("update"); }
};

}  // namespace mtest
