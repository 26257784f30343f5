#include "app/collection_dates.h"

#include <cmath>
#include <memory>
#include <string>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/data_module.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

// Days of the week as the computation counts them.
constexpr int Sunday = 1;
constexpr int Saturday = 7;

bool GSkipEarlierCollectionCheck = false;

// The last day a date can be.
const rtl::TDateTime LastDate = rtl::EncodeDate(9999, 12, 31);

std::u16string TrimmedKonto(std::u16string_view Konto) {
  while (!Konto.empty() && Konto.front() <= u' ')
    Konto.remove_prefix(1);
  while (!Konto.empty() && Konto.back() <= u' ')
    Konto.remove_suffix(1);
  return std::u16string(Konto);
}

// One computation: the date moves forward step by step, each move checked
// against the last day.
class TDateWalk {
 public:
  TDateWalk(std::u16string_view Konto, rtl::TDateTime DueDate) : FKonto(Konto), FDueDate(DueDate) {}

  void Advance(rtl::TDateTime& Date, int Days) const {
    if (!(Date + Days <= LastDate)) Overflow();
    Date += Days;
  }

  // A Sunday moves to Monday, then a Saturday to Monday.
  void SkipWeekend(rtl::TDateTime& Date) const {
    if (rtl::DayOfWeek(Date) == Sunday) Advance(Date, 1);
    if (rtl::DayOfWeek(Date) == Saturday) Advance(Date, 2);
  }

  [[noreturn]] void Overflow() const {
    std::string due = "?";
    if (std::isfinite(FDueDate) && FDueDate >= 1 - rtl::DateDelta && FDueDate <= LastDate + 1)
      due = rtl::FormatDateTime("dd.mm.yyyy", FDueDate, *rtl::FormatSettings());
    throw rtl::EConvertError(
        rtl::WideToAnsi(u"Nets opkrævningsdatoen for konto " + FKonto + u" med forfaldsdato ") +
        due + " falder efter 31.12.9999.");
  }

 private:
  std::u16string FKonto;
  rtl::TDateTime FDueDate;
};

// The holidays of HELLIG (THellig on DatoIdx) and the sent collections of
// ADVISLOG (TAdvisLog2 on KontoPBSIdx).
class TTableDateSource final : public TCollectionDateSource {
 public:
  explicit TTableDateSource(TDM& DM) : FDM(DM) {}

  void RefreshHolidays() override { FDM.THellig->Refresh(); }
  bool IsHoliday(rtl::TDateTime Date) override {
    return FDM.THellig->FindKey({dataset::Variant::FromDate(Date)});
  }
  void RefreshSent() override {
    FDM.TAdvisLog2->SetIndexName(u"KontoPBSIdx");
    FDM.TAdvisLog2->Refresh();
  }
  bool IsSent(std::u16string_view Konto, rtl::TDateTime Date) override {
    return FDM.TAdvisLog2->FindKey(
        {dataset::Variant(std::u16string(Konto)), dataset::Variant::FromDate(Date)});
  }

 private:
  TDM& FDM;
};

}  // namespace

TCollectionDateLog& CollectionDateLog() {
  static TCollectionDateLog log;
  return log;
}

void AddDateLogLine(std::u16string_view Label, rtl::TDateTime Date) {
  const auto settings = rtl::FormatSettings();
  std::u16string line(Label);
  line += u"  ";
  line += rtl::AnsiToWide(rtl::FormatDateTime("ddddd", Date, *settings));
  CollectionDateLog().Lines.Add(line);
}

bool SkipEarlierCollectionCheck() {
  return GSkipEarlierCollectionCheck;
}

void SetSkipEarlierCollectionCheck(bool Value) {
  GSkipEarlierCollectionCheck = Value;
}

rtl::TDateTime NetsCollectionDate(TCollectionDateSource& Source, std::u16string_view Konto,
                                  rtl::TDateTime DueDate, rtl::TDateTime Today, int AdviceDays,
                                  bool SkipEarlier) {
  CollectionDateLog().Lines.Clear();
  AddDateLogLine(u"Beregning af Nets dato og forfaldsdato. Dagsdato: ", Today);
  const std::u16string konto = TrimmedKonto(Konto);
  const TDateWalk walk(konto, DueDate);
  if (!std::isfinite(DueDate) || DueDate > LastDate + 1) walk.Overflow();
  AddDateLogLine(u"Forfaldsdato", DueDate);

  rtl::TDateTime x = std::floor(DueDate);
  if (!(x > Today)) x = Today;
  AddDateLogLine(u"Forfald i forhold til dagsdato", x);

  if (AdviceDays > x - Today) {
    x = Today;
    walk.Advance(x, AdviceDays);
  }
  AddDateLogLine(u"Påmindelsesdage", x);

  walk.SkipWeekend(x);
  AddDateLogLine(u"Rykket for første Lørdag/Søndag", x);

  const auto skipHolidays = [&] {
    Source.RefreshHolidays();
    while (Source.IsHoliday(x)) {
      walk.Advance(x, 1);
      walk.SkipWeekend(x);
      AddDateLogLine(u"Rykket for Helligdage", x);
    }
  };
  skipHolidays();
  AddDateLogLine(u"Forfaldsdato før check af tidligere opkrævninger", x);
  if (SkipEarlier) return x;

  Source.RefreshSent();
  while (Source.IsSent(konto, x)) {
    walk.Advance(x, 1);
    walk.SkipWeekend(x);
    AddDateLogLine(u"Rykket for tidligere opkrævninger", x);
    skipHolidays();
  }
  return x;
}

rtl::TDateTime NetsCollectionDate(TDM& DM, std::u16string_view Konto, rtl::TDateTime DueDate) {
  TTableDateSource source(DM);
  // The settings row is the only row of SYSTEM.
  const int adviceDays = DM.TSystem->FieldByName(u"PBSDage")->AsInteger();
  return NetsCollectionDate(source, Konto, DueDate, Today(), adviceDays,
                            SkipEarlierCollectionCheck());
}

void RecheckCollectionDates(TDM& DM) {
  const ui::TWaitCursor hourglass;
  if (const TCollectionDateLog& log = CollectionDateLog(); log.OnHide) log.OnHide();
  morvat::TMORVATTable& draft = *DM.TAdvisKladde;
  draft.DisableControls();
  const std::unique_ptr<dataset::TDataSet, void (*)(dataset::TDataSet*)> suspended(
      &draft, [](dataset::TDataSet* DataSet) { DataSet->EnableControls(); });
  if (draft.IsEmpty()) return;
  dataset::TField& konto = *draft.FieldByName(u"Konto");
  dataset::TField& forfald = *draft.FieldByName(u"Forfald");
  dataset::TField& pbsOpkDato = *draft.FieldByName(u"PBSOpkDato");
  draft.First();
  while (!draft.Eof()) {
    // Computed before the line is edited: a date that cannot be computed
    // leaves the line as it was.
    const rtl::TDateTime date = NetsCollectionDate(DM, konto.AsString(), forfald.AsDateTime());
    draft.Edit();
    try {
      pbsOpkDato.SetAsDateTime(date);
      draft.Post();
    } catch (...) {
      draft.Cancel();
      throw;
    }
    draft.Next();
  }
  ShowPopup(u"Nets opkrævningsdatoer er kontrolleret og opdateret.", 1000);
}

}  // namespace tolva
