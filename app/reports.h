#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/report/report.h"

namespace tolva {

class TDM;

// The numbered reports that the program prints, each with its routing row
// (UDSKRIFTNR): its number, short name and title (the title becomes the PDF
// title).
struct TReportNumber {
  std::int32_t Nr;
  const char16_t* Tekst;
  const char16_t* Notat;
};
extern const std::vector<TReportNumber> ReportNumbers;

// Where the routing row sends a report (UDSKRIFTNR.TilSkPrEm).
enum class TReportRoute { Preview = 0, Printer = 1, Email = 2 };

// The report of the number that mails advice forms to one customer.
inline constexpr std::int32_t AdviceFormReport = 300;

// The numbered reports of the program: their routing rows, the print
// routing by those rows, design mode and the report sent as a PDF by mail.
// Templates live in the program folder's "Rapport" folder, one file per
// number ("110.fr3"); a missing one is a normal state, reported per print.
class TReports {
 public:
  // ProgramFolder ends with a path separator.
  TReports(TDM& DM, std::u16string ProgramFolder);

  // The report component. "Setup" (the settings row) and "Afgrans" (the
  // current saved query) stay attached; the saved-queries window attaches
  // "SQLData"; PrintReport attaches the datasets of each number.
  report::TReport Report;

  // The lines of the main window's receipt memo: the text that a report
  // mail's log row keeps.
  std::vector<std::u16string> ReceiptMemo;

  // Design mode: printing opens the designer on the number's template.
  // The mode is the program's (the main window resets it when shown).
  bool DesignMode() const;
  // Switches design mode and tells the user for 2000 ms.
  void ToggleDesignMode();

  // Inserts a routing row for Nr when there is none (TilSkPrEm written as
  // text, VenstreMargin 1); an existing row is left as it is.
  void EnsureReportRow(std::int32_t Nr, std::int32_t TilSkPrEm, std::int32_t PrinterNr,
                       const std::u16string& Tekst, const std::u16string& Notat);
  // The rows of every numbered report, routed to the preview on the list
  // printer when they are new.
  void EnsureReportRows();

  // The template file of a number.
  std::u16string TemplatePath(std::int32_t Nr) const;

  // Prints report Nr as its routing row says: the preview, the printer (the
  // list printer or the form printer of the row), or a PDF by mail; in
  // design mode the designer instead. A routing text that is not a number
  // raises EConvertError.
  void PrintReport(std::int32_t Nr, bool ShowPrintDialog);

  // Loads number Nr's template with the datasets, the variables and the PDF
  // title that printing gives it (the printer aside); false when the number
  // has no template. PrintReport prints what this loads.
  bool LoadNumberedReport(std::int32_t Nr);

  // Sends report Nr as a PDF attachment to Address through the sendmail
  // program, logs the mail ("OK" only when the program took it, else
  // "Fejl") and tells the user. True when sent.
  bool MailReportAsPdf(std::int32_t Nr, const std::u16string& TemplatePath,
                       const std::u16string& Address);

 private:
  void AttachDataSets(std::int32_t Nr);

  TDM& FDM;
  std::u16string FProgramFolder;
};

// The process formats that every report is printed under: "," for
// decimals, "." between the parts of a date, dates as dd.mm.yyyy.
void SetReportFormats();

}  // namespace tolva
