#include "app/collection_dates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include "app/app_test_fixture.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/forms.h"
#include "platform/ui/wait.h"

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

// The application's tables with the holidays of the cases, the short date
// format "dd.mm.yyyy" and the skip flag off.
class CollectionDates : public mtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    UseDanishDates();
    for (TDateTime holiday : Holidays)
      AddHoliday(holiday);
  }
  void TearDown() override {
    tolva::SetSkipEarlierCollectionCheck(false);
    tolva::CollectionDateLog().OnHide = nullptr;
    AppTest::TearDown();
  }

  void SetToday(TDateTime Today) { Clock->SetNow(Today + 0.5); }
  void AddHoliday(TDateTime Date) {
    morvat::TMORVATTable& t = *DM->THellig;
    t.Insert();
    t.FieldByName(u"Navn")->SetAsString(u"Helligdag");
    t.FieldByName(u"Dato")->SetAsDateTime(Date);
    t.Post();
  }
  // A collection sent to the customer on the date.
  void AddSent(const std::u16string& Konto, TDateTime Date) {
    morvat::TMORVATTable& t = *DM->TAdvisLog2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"PBSOpkDato")->SetAsDateTime(Date);
    t.Post();
  }
  void ClearSent() {
    morvat::TMORVATTable& t = *DM->TAdvisLog2;
    t.First();
    while (!t.IsEmpty())
      t.Delete();
  }
  // A draft line of the customer with its due date and collection date
  // (none when 0).
  void AddDraftLine(const std::u16string& Konto, TDateTime Forfald, TDateTime PBSOpkDato) {
    morvat::TMORVATTable& t = *DM->TAdvisKladde;
    t.Append();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"Forfald")->SetAsDateTime(Forfald);
    if (PBSOpkDato != 0) t.FieldByName(u"PBSOpkDato")->SetAsDateTime(PBSOpkDato);
    t.Post();
  }
  // The collection dates of the draft lines in their order, as the draft
  // grid's dataset shows them; the same must be read afresh from the table.
  std::vector<TDateTime> DraftDates() {
    const auto read = [](morvat::TMORVATTable& Table) {
      std::vector<TDateTime> dates;
      for (Table.First(); !Table.Eof(); Table.Next())
        dates.push_back(Table.FieldByName(u"PBSOpkDato")->AsDateTime());
      return dates;
    };
    DM->TAdvisKladde2->Refresh();
    const std::vector<TDateTime> shown = read(*DM->TAdvisKladde);
    EXPECT_EQ(read(*DM->TAdvisKladde2), shown);
    return shown;
  }
  TDateTime Compute(const std::u16string& Konto, TDateTime Due) {
    return tolva::NetsCollectionDate(*DM, Konto, Due);
  }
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
    ClearSent();
    for (TDateTime sent : c.Sent)
      AddSent(u"1001", sent);
    SetToday(c.Today);
    SetSystem(u"PBSDage", c.AdviceDays);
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
    ClearSent();
    for (TDateTime sent : c.Sent)
      AddSent(u"1001", sent);
    for (TDateTime holiday : c.Holidays)
      AddHoliday(holiday);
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

// "Kontroller dato": every draft line gets its collection date again, the
// explanation list is hidden, and the popup says so for a second on the
// clock, with the draft grid suspended meanwhile.
TEST_F(CollectionDates, RecheckUpdatesEveryDraftLine) {
  AddSent(u"1001", D(10, 3, 2025));
  AddDraftLine(u"1001", D(4, 3, 2025), D(1, 1, 2020));
  AddDraftLine(u"1002", D(4, 3, 2025), D(1, 1, 2020));
  AddDraftLine(u"1002", D(16, 3, 2025), D(1, 1, 2020));
  AddDraftLine(u"1003", D(1, 1, 2026), D(1, 1, 2020));
  AddDraftLine(u"1003", D(4, 3, 2025), 0);
  AddDraftLine(u"1004", D(4, 3, 2025), D(10, 3, 2025));
  int hidden = 0;
  tolva::CollectionDateLog().OnHide = [&] { ++hidden; };
  bool popupShown = false;
  bool controlsSuspended = false;
  auto clock = std::make_shared<mtest::TSteppingClock>();
  clock->FClock.SetNow(D(5, 3, 2025) + 0.5);
  Engine().SetClock(clock);
  clock->OnSleep = [&] {
    popupShown = popupShown || ui::PopupForm().isVisible();
    controlsSuspended = DM->TAdvisKladde->ControlsDisabled();
  };
  tolva::RecheckCollectionDates(*DM);
  clock->OnSleep = nullptr;
  EXPECT_EQ(DraftDates(), (std::vector<TDateTime>{D(11, 3, 2025), D(10, 3, 2025), D(17, 3, 2025),
                                                  D(1, 1, 2026), D(10, 3, 2025), D(10, 3, 2025)}));
  EXPECT_EQ(hidden, 1);
  EXPECT_TRUE(popupShown);
  EXPECT_TRUE(controlsSuspended);
  EXPECT_EQ(clock->FClock.Elapsed(), 1000u);
  EXPECT_EQ(ui::PopupForm().PanelLabel()->text(),
            QStringLiteral("Nets opkrævningsdatoer er kontrolleret og opdateret."));
  EXPECT_FALSE(ui::PopupForm().isVisible());
  EXPECT_FALSE(DM->TAdvisKladde->ControlsDisabled());
  EXPECT_EQ(DM->TAdvisKladde->State(), dataset::dsBrowse);
  EXPECT_FALSE(DM->Database->InTransaction());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(CollectionDates, RecheckOfAnEmptyDraftChangesNothing) {
  int hidden = 0;
  tolva::CollectionDateLog().OnHide = [&] { ++hidden; };
  const std::uint64_t sleeps = Clock->Sleeps();
  tolva::RecheckCollectionDates(*DM);
  EXPECT_EQ(Clock->Sleeps(), sleeps);
  EXPECT_EQ(hidden, 1);
  EXPECT_TRUE(DM->TAdvisKladde->IsEmpty());
  EXPECT_FALSE(DM->TAdvisKladde->ControlsDisabled());
}

// A line whose date would pass 31.12.9999 ends the recheck with the
// conversion error; the draft keeps the dates it had (the lines are written
// in one transaction, rolled back), and no popup claims the dates were
// checked.
TEST_F(CollectionDates, RecheckStopsAtADateAfterTheLastDay) {
  AddHoliday(D(31, 12, 9999));
  AddDraftLine(u"1001", D(4, 3, 2025), D(1, 1, 2020));
  AddDraftLine(u"1002", D(31, 12, 9999), D(2, 1, 2020));
  AddDraftLine(u"1003", D(4, 3, 2025), D(3, 1, 2020));
  const std::uint64_t sleeps = Clock->Sleeps();
  EXPECT_THROW(tolva::RecheckCollectionDates(*DM), rtl::EConvertError);
  EXPECT_EQ(DraftDates(), (std::vector<TDateTime>{D(1, 1, 2020), D(2, 1, 2020), D(3, 1, 2020)}));
  EXPECT_FALSE(DM->Database->InTransaction());
  EXPECT_EQ(Clock->Sleeps(), sleeps);
  EXPECT_EQ(DM->TAdvisKladde->State(), dataset::dsBrowse);
  EXPECT_FALSE(DM->TAdvisKladde->ControlsDisabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace collection_dates_test
