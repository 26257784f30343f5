#pragma once

// Report templates and data built in code, for the report layer's tests,
// its benchmark and its gallery: Danish process formats, draft lines in an
// in-memory dataset, and a list grouped by collection date.

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "platform/report/report_template.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "testing/dataset/memory_dataset.h"

namespace rtest {

// The process formats as the application sets them before a report:
// "," for decimals, "." for thousands and dates, dd.mm.yyyy; the formats in
// force before come back when the guard ends.
class TDanishFormats {
 public:
  TDanishFormats();
  ~TDanishFormats();
  TDanishFormats(const TDanishFormats&) = delete;
  TDanishFormats& operator=(const TDanishFormats&) = delete;

 private:
  rtl::TFormatSettings FSaved;
};

// One draft line.
struct TLine {
  rtl::TDateTime Date;
  std::u16string Account;
  std::u16string Name;
  double Amount;
  std::u16string Note = {};
};

// Draft lines with the columns Dato (date), Konto (string 15), Navn
// (string 40), Belob (currency) and Notat (memo), in the order given.
std::shared_ptr<mtest::TMemoryStore> MakeLines(const std::vector<TLine>& Lines);

// Three lines on 10.03.2025 and two on 17.03.2025.
std::vector<TLine> SampleLines();

// A text object of height 5 mm.
report::TReportObject Text(double Left, double Top, double Width, const QString& Value,
                           const QString& Format = {}, report::TAlign Align = report::TAlign::Left);

report::TReportBand Band(report::TBandKind Kind, double Height,
                         std::vector<report::TReportObject> Objects);

// A list of the lines of dataset "Data" grouped by date: a title, column
// headings on every page, a group header with the date, the lines, a group
// footer with the group's sum, a summary with the total and the count, and
// a page footer "Side n af m".
report::TReportTemplate ListTemplate();

}  // namespace rtest
