#include "app/collection_dates.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/own_transaction.h"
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
// ADVISLOG (TAdvisLog2 on KontoPBSIdx). Every find already sees what another
// program changed meanwhile (the engine detects changes at the start of each
// operation), so a source used for many computations refreshes each table
// before its first walk only; the explicit refresh costs a lock and a read
// of the table's header on disk, which would double the time of a recheck.
class TTableDateSource final : public TCollectionDateSource {
 public:
  explicit TTableDateSource(TDM& DM) : FDM(DM) {}

  void RefreshHolidays() override {
    if (FHolidaysRefreshed) return;
    FDM.THellig->Refresh();
    FHolidaysRefreshed = true;
  }
  bool IsHoliday(rtl::TDateTime Date) override {
    return FDM.THellig->FindKey({dataset::Variant::FromDate(Date)});
  }
  void RefreshSent() override {
    FDM.TAdvisLog2->SetIndexName(u"KontoPBSIdx");
    if (FSentRefreshed) return;
    FDM.TAdvisLog2->Refresh();
    FSentRefreshed = true;
  }
  bool IsSent(std::u16string_view Konto, rtl::TDateTime Date) override {
    return FDM.TAdvisLog2->FindKey(
        {dataset::Variant(std::u16string(Konto)), dataset::Variant::FromDate(Date)});
  }

  // The collection date with the advice days of the settings row (its only
  // row) and today from the application's clock.
  rtl::TDateTime CollectionDate(std::u16string_view Konto, rtl::TDateTime DueDate) {
    const int adviceDays = FDM.TSystem->FieldByName(u"PBSDage")->AsInteger();
    return NetsCollectionDate(*this, Konto, DueDate, Today(), adviceDays,
                              SkipEarlierCollectionCheck());
  }

 private:
  TDM& FDM;
  bool FHolidaysRefreshed = false;
  bool FSentRefreshed = false;
};

}  // namespace

TCollectionDateLog& CollectionDateLog() {
  static TCollectionDateLog log;
  return log;
}

void AddDateLogLine(std::u16string_view Label, rtl::TDateTime Date) {
  // The short date format read once for each change of the process's
  // formats (a recheck writes seven entries for each draft line). The
  // settings are kept with it: the format points into them.
  static std::shared_ptr<const rtl::TFormatSettings> settings;
  static std::optional<rtl::TDateTimeFormat> shortDate;
  if (auto current = rtl::FormatSettings(); current != settings) {
    shortDate.emplace("ddddd", *current);
    settings = std::move(current);
  }
  std::u16string line(Label);
  line += u"  ";
  line += rtl::AnsiToWide(shortDate->Format(Date));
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
  const std::u16string konto(Trim(Konto));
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
  return TTableDateSource(DM).CollectionDate(Konto, DueDate);
}

void RecomputeDraftCollectionDates(TDM& DM) {
  morvat::TMORVATTable& draft = *DM.TAdvisKladde;
  dataset::TField& konto = *draft.FieldByName(u"Konto");
  dataset::TField& forfald = *draft.FieldByName(u"Forfald");
  dataset::TField& pbsOpkDato = *draft.FieldByName(u"PBSOpkDato");
  TTableDateSource source(DM);
  draft.First();
  while (!draft.Eof()) {
    // Computed before the line is edited: a date that cannot be computed
    // leaves the line as it was.
    const rtl::TDateTime date = source.CollectionDate(konto.AsString(), forfald.AsDateTime());
    // A line that keeps its date is not written again (a recheck mostly
    // finds the dates right).
    if (!pbsOpkDato.IsNull() && pbsOpkDato.AsDateTime() == date) {
      draft.Next();
      continue;
    }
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
}

void RecheckCollectionDates(TDM& DM) {
  const ui::TWaitCursor hourglass;
  if (const TCollectionDateLog& log = CollectionDateLog(); log.OnHide) log.OnHide();
  morvat::TMORVATTable& draft = *DM.TAdvisKladde;
  draft.DisableControls();
  const std::unique_ptr<dataset::TDataSet, void (*)(dataset::TDataSet*)> suspended(
      &draft, [](dataset::TDataSet* DataSet) { DataSet->EnableControls(); });
  if (draft.IsEmpty()) return;
  // The lines are written in one transaction: a line whose date cannot be
  // computed rolls it back, so the draft keeps the dates it had.
  InOwnTransaction(
      *DM.Database, [&] { RecomputeDraftCollectionDates(DM); }, [&] { draft.Refresh(); });
  ShowPopup(u"Nets opkrævningsdatoer er kontrolleret og opdateret.", 1000);
}

}  // namespace tolva
