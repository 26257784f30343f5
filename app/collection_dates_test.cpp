#include "app/collection_dates.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app_clock.h"
#include "engine/components/components_unit.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "testing/engine/fake_clock.h"

namespace collection_dates_test {

using rtl::EncodeDate;
using rtl::TDateTime;

TDateTime D(int Day, int Month, int Year) {
  return EncodeDate(Year, Month, Day);
}

// The bank holidays of the cases: Easter, Whit Thursday and Christmas 2025,
// Christmas 2026.
const std::vector<TDateTime> Holidays = {
    D(17, 4, 2025),  D(18, 4, 2025),  D(21, 4, 2025),  D(29, 5, 2025),  D(24, 12, 2025),
    D(25, 12, 2025), D(26, 12, 2025), D(24, 12, 2026), D(25, 12, 2026), D(26, 12, 2026)};

class TMemorySource final : public tolva::TCollectionDateSource {
 public:
  void RefreshHolidays() override {}
  bool IsHoliday(TDateTime Date) override { return HolidaySet.count(Date) != 0; }
  void RefreshSent() override {}
  bool IsSent(std::u16string_view Konto, TDateTime Date) override {
    return Sent.count({std::u16string(Konto), Date}) != 0;
  }
  std::set<TDateTime> HolidaySet;
  std::set<std::pair<std::u16string, TDateTime>> Sent;
};

class CollectionDates : public testing::Test {
 protected:
  void SetUp() override {
    morvat::InitializeComponents();
    morvat::GetEngineManager().SetClock(Clock);
    tolva::UseEngineClock();
    Saved = *rtl::FormatSettings();
    rtl::TFormatSettings settings = Saved;
    settings.ShortDateFormat = "dd.mm.yyyy";
    settings.DateSeparator = '.';
    rtl::SetFormatSettings(settings);
    Source.HolidaySet.insert(Holidays.begin(), Holidays.end());
  }
  void TearDown() override {
    rtl::SetFormatSettings(Saved);
    tolva::SetSkipEarlierCollectionCheck(false);
    ui::SetClock(nullptr);
    morvat::FinalizeComponents();
  }

  void SetToday(TDateTime Today) { Clock->SetNow(Today + 0.5); }
  void AddSent(const std::u16string& Konto, TDateTime Date) { Source.Sent.insert({Konto, Date}); }
  TDateTime Compute(const std::u16string& Konto, TDateTime Due) {
    return tolva::NetsCollectionDate(Source, Konto, Due, tolva::Today(), AdviceDays,
                                     tolva::SkipEarlierCollectionCheck());
  }

  std::shared_ptr<mtest::TFakeClock> Clock = std::make_shared<mtest::TFakeClock>();
  rtl::TFormatSettings Saved;
  TMemorySource Source;
  int AdviceDays = 3;
};

std::string Text(TDateTime Date) {
  return rtl::FormatDateTime("ddd dd.mm.yyyy", Date, rtl::TFormatSettings());
}

TEST_F(CollectionDates, WeekdaysHolidaysAndEarlierCollections) {
  struct TCase {
    int No;
    TDateTime Today;
    TDateTime Due;
    TDateTime Expected;
    int AdviceDays = 3;
    std::vector<TDateTime> Sent = {};  // collections of customer 1001
    std::u16string Konto = u"1001";
    bool Skip = false;
  };
  const TCase cases[] = {
      {1, D(5, 3, 2025), D(4, 3, 2025), D(10, 3, 2025)},
      {2, D(5, 3, 2025), D(7, 3, 2025), D(10, 3, 2025)},
      {3, D(5, 3, 2025), D(8, 3, 2025), D(10, 3, 2025)},  // 3 is not greater than 3
      {4, D(5, 3, 2025), D(14, 3, 2025), D(14, 3, 2025)},
      {5, D(5, 3, 2025), D(16, 3, 2025), D(17, 3, 2025)},
      {6, D(5, 3, 2025), D(4, 3, 2025), D(5, 3, 2025), 0},
      {7, D(5, 3, 2025), D(6, 3, 2025), D(4, 4, 2025), 30},
      {8, D(16, 4, 2025), D(16, 4, 2025), D(22, 4, 2025)},
      {9, D(14, 4, 2025), D(17, 4, 2025), D(22, 4, 2025)},
      {10, D(26, 5, 2025), D(29, 5, 2025), D(30, 5, 2025)},
      {11, D(15, 12, 2025), D(24, 12, 2025), D(29, 12, 2025)},
      {12, D(14, 12, 2026), D(25, 12, 2026), D(28, 12, 2026)},  // holiday Friday, then Saturday
      {13, D(5, 3, 2025), D(4, 3, 2025), D(12, 3, 2025), 3, {D(10, 3, 2025), D(11, 3, 2025)}},
      {14,
       D(5, 3, 2025),
       D(4, 3, 2025),
       D(10, 3, 2025),
       3,
       {D(10, 3, 2025), D(11, 3, 2025)},
       u"1002"},
      {15,
       D(5, 3, 2025),
       D(4, 3, 2025),
       D(10, 3, 2025),
       3,
       {D(10, 3, 2025), D(11, 3, 2025)},
       u"1001",
       true},
      {16, D(5, 3, 2025), D(14, 3, 2025), D(17, 3, 2025), 3, {D(14, 3, 2025)}},
      {17, D(26, 5, 2025), D(28, 5, 2025), D(30, 5, 2025), 0, {D(28, 5, 2025)}},
      {18, D(16, 4, 2025), D(16, 4, 2025), D(23, 4, 2025), 3, {D(22, 4, 2025)}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.No);
    Source.Sent.clear();
    for (TDateTime sent : c.Sent)
      AddSent(u"1001", sent);
    SetToday(c.Today);
    AdviceDays = c.AdviceDays;
    tolva::SetSkipEarlierCollectionCheck(c.Skip);
    EXPECT_EQ(Text(Compute(c.Konto, c.Due)), Text(c.Expected));
  }
}

TEST_F(CollectionDates, EachStepIsExplained) {
  SetToday(D(16, 4, 2025));
  EXPECT_EQ(Compute(u" 1001 ", D(16, 4, 2025)), D(22, 4, 2025));
  EXPECT_EQ(tolva::CollectionDateLog().Lines.Text(),
            u"Beregning af Nets dato og forfaldsdato. Dagsdato:   16.04.2025\r\n"
            u"Forfaldsdato  16.04.2025\r\n"
            u"Forfald i forhold til dagsdato  16.04.2025\r\n"
            u"Påmindelsesdage  19.04.2025\r\n"
            u"Rykket for første Lørdag/Søndag  21.04.2025\r\n"
            u"Rykket for Helligdage  22.04.2025\r\n"
            u"Forfaldsdato før check af tidligere opkrævninger  22.04.2025\r\n");
  // The moves for earlier collections are explained too, after the list of
  // the next computation was cleared.
  AddSent(u"1001", D(22, 4, 2025));
  EXPECT_EQ(Compute(u"1001", D(16, 4, 2025)), D(23, 4, 2025));
  const rtl::TStrings& lines = tolva::CollectionDateLog().Lines;
  ASSERT_EQ(lines.Count(), 8);
  EXPECT_EQ(lines[7], u"Rykket for tidligere opkrævninger  23.04.2025");
}

// A date past 31.12.9999 is never wrapped or made up: the computation
// refuses it.
TEST_F(CollectionDates, NoDateAfterTheLastDay) {
  SetToday(D(5, 3, 2025));
  // Friday 31.12.9999 is the last day that can be reached.
  EXPECT_EQ(Compute(u"1001", D(31, 12, 9999)), D(31, 12, 9999));
  struct TCase {
    std::vector<TDateTime> Sent;
    std::vector<TDateTime> Holidays;
  };
  const TCase cases[] = {
      // A sent collection on the last day moves the date past it.
      {{D(31, 12, 9999)}, {}},
      // So does a holiday on it.
      {{}, {D(31, 12, 9999)}},
  };
  for (const TCase& c : cases) {
    Source.Sent.clear();
    for (TDateTime sent : c.Sent)
      AddSent(u"1001", sent);
    Source.HolidaySet.insert(c.Holidays.begin(), c.Holidays.end());
    try {
      Compute(u"1001", D(31, 12, 9999));
      ADD_FAILURE() << "no error";
    } catch (const rtl::EConvertError& E) {
      EXPECT_EQ(
          E.Message(),
          rtl::WideToAnsi(
              u"Nets opkrævningsdatoen for konto 1001 med forfaldsdato 31.12.9999 falder efter "
              u"31.12.9999."));
    }
  }
  // So do advice days beyond it.
  SetToday(D(30, 12, 9999));
  EXPECT_THROW(Compute(u"1001", D(30, 12, 9999)), rtl::EConvertError);
}

}  // namespace collection_dates_test
