#include "app/report_routing.h"

#include <string>

#include "app/data_module.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/unicode_text.h"

namespace tolva {

namespace {

bool DesignModeOn = false;

struct TReportRow {
  std::int32_t Nr;
  std::u16string_view Tekst;
  std::u16string_view Notat;
};

constexpr TReportRow NumberedReports[] = {
    {100, u"Aftaler", u"Nets Aftaler"},  {110, u"Opkrævninger", u"Nets Opkrævninger"},
    {120, u"Følgebrev", u"Følgebrev"},   {130, u"Følgebrev", u"Følgebrev"},
    {140, u"Logfil", u"Logfil"},         {150, u"Logfil", u"Logfil"},
    {300, u"EmailAdvis", u"EmailAdvis"},
};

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
  rows.FieldByName(u"Nr")->SetAsInteger(Nr);
  rows.FieldByName(u"TilSkPrEm")->SetAsString(rtl::WideOf(std::to_string(TilSkPrEm)));
  rows.FieldByName(u"PrinterNr")->SetAsInteger(PrinterNr);
  rows.FieldByName(u"Tekst")->SetAsString(std::u16string(Tekst));
  rows.FieldByName(u"Notat")->SetAsString(std::u16string(Notat));
  rows.FieldByName(u"VenstreMargin")->SetAsInteger(1);
  rows.Post();
}

void EnsureReportRows(TDM& DM) {
  for (const TReportRow& row : NumberedReports)
    EnsureReportRow(DM, row.Nr, /*TilSkPrEm=*/0, /*PrinterNr=*/1, row.Tekst, row.Notat);
}

}  // namespace tolva
