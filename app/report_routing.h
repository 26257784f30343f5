#pragma once

#include <cstdint>
#include <string_view>

namespace tolva {

class TDM;

// Whether the report designer opens in place of printing (the window-wide
// design mode; it lives only in the running process).
bool ReportDesignMode();
void SetReportDesignMode(bool Value);

// Inserts the UDSKRIFTNR row of a report number when none exists (looked up
// by NrIdx after a refresh), with TilSkPrEm written as text and
// VenstreMargin 1; an existing row is left as the user set it.
void EnsureReportRow(TDM& DM, std::int32_t Nr, std::int32_t TilSkPrEm, std::int32_t PrinterNr,
                     std::u16string_view Tekst, std::u16string_view Notat);
// The routing rows of the seven numbered reports, to the preview on the
// list printer unless the user has changed them.
void EnsureReportRows(TDM& DM);

}  // namespace tolva
