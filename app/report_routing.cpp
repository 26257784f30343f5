/*
 * Keeps the design mode switch of the process and fills in routing rows that do not exist yet.
 * EnsureReportRows walks ReportNumbers and hands each entry to EnsureReportRow, which looks the
 * number up and inserts on a miss, so a second call adds nothing.
 */
#include "app/report_routing.h"

#include <string>

#include "app/data_module.h"
#include "app/reports.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/unicode_text.h"

namespace tolva {

namespace {

bool DesignModeOn = false;

}  // namespace

bool ReportDesignMode() {
  return DesignModeOn;
}

void SetReportDesignMode(bool Value) {
  DesignModeOn = Value;
}

void EnsureReportRow(TDM& DM, std::int32_t Nr, std::int32_t TilSkPrEm, std::int32_t PrinterNr,
                     std::u16string_view Tekst, std::u16string_view Notat) {
  morvat::TMORVATTable& rows = *DM.TUdskriftNr;
  rows.Refresh();
  if (rows.FindKey({dataset::Variant(Nr)})) return;
  rows.Insert();
  try {
    rows.FieldByName(u"Nr")->SetAsInteger(Nr);
    rows.FieldByName(u"TilSkPrEm")->SetAsString(rtl::WideOf(std::to_string(TilSkPrEm)));
    rows.FieldByName(u"PrinterNr")->SetAsInteger(PrinterNr);
    rows.FieldByName(u"Tekst")->SetAsString(std::u16string(Tekst));
    rows.FieldByName(u"Notat")->SetAsString(std::u16string(Notat));
    rows.FieldByName(u"VenstreMargin")->SetAsInteger(1);
    rows.Post();
  } catch (...) {
    // The table belongs to the data module and outlives this call, so the half-filled row is
    // dropped before the error goes on to the caller.
    rows.Cancel();
    throw;
  }
}

void EnsureReportRows(TDM& DM) {
  for (const TReportNumber& number : ReportNumbers)
    EnsureReportRow(DM, number.Nr, static_cast<std::int32_t>(TReportRoute::Preview),
                    /*PrinterNr=*/1, number.Tekst, number.Notat);
}

}  // namespace tolva
