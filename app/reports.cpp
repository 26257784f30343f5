// The numbered reports: routing rows, print routing, design mode and the
// report sent as a PDF by mail.

#include "app/reports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <string>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/email_log.h"
#include "app/report_routing.h"
#include "platform/dataset/fields.h"
#include "platform/mail/mail_message.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"

namespace tolva {

// An entry here gives a number its routing row, but the number also needs a case in AttachDataSets
// before its template can read a dataset under the routed names.
const std::vector<TReportNumber> ReportNumbers = {
    {100, u"Aftaler", u"Nets Aftaler"},  {110, u"Opkrævninger", u"Nets Opkrævninger"},
    {120, u"Følgebrev", u"Følgebrev"},   {130, u"Følgebrev", u"Følgebrev"},
    {140, u"Logfil", u"Logfil"},         {150, u"Logfil", u"Logfil"},
    {300, u"EmailAdvis", u"EmailAdvis"},
};

namespace {

// The names under which the numbered reports read their datasets; the
// report component's other names ("SQLData", "Setup", "Afgrans") stay.
const char* const RoutedNames[] = {"Data", "DataKonto", "DataDato", "Opkrævninger", "Kunder"};

std::u16string NumberText(std::int32_t Nr) {
  return rtl::AnsiToWide(std::to_string(Nr));
}

std::string Utf8(const std::u16string& Text) {
  return ui::QStr(Text).toStdString();
}

// A field of the second customer view's current customer; empty when the
// view has none.
std::u16string CurrentCustomerText(TDM& DM, std::u16string_view Field) {
  // Active is tested first, so a closed table is not asked whether it is empty. Callers get an
  // empty text in both cases and need no check of their own.
  morvat::TMORVATTable& customers = *DM.TStamOpl2;
  if (!customers.Active() || customers.IsEmpty()) return {};
  return customers.FieldByName(Field)->AsString();
}

// Sets the report formats again when it ends, whatever the report did to
// them meanwhile.
struct TReportFormatsAfter {
  TReportFormatsAfter() = default;
  // Runs on each way out of PrintReport, early returns and exceptions included.
  ~TReportFormatsAfter() { SetReportFormats(); }
  TReportFormatsAfter(const TReportFormatsAfter&) = delete;
  TReportFormatsAfter& operator=(const TReportFormatsAfter&) = delete;
};

}  // namespace

void SetReportFormats() {
  // Starts from a copy of the current settings, so formats not named here, such as the thousands
  // separator, keep their values.
  rtl::TFormatSettings settings = *rtl::FormatSettings();
  settings.DecimalSeparator = ',';
  settings.DateSeparator = '.';
  settings.ShortDateFormat = "dd.mm.yyyy";
  rtl::SetFormatSettings(settings);
}

TReports::TReports(TDM& DM, std::u16string ProgramFolder)
    : FDM(DM), FProgramFolder(std::move(ProgramFolder)) {
  // The paths below are built by plain joining, so the separator must be there. An empty folder
  // stays empty, which makes the paths relative instead of starting at the root.
  if (!FProgramFolder.empty() && FProgramFolder.back() != u'/') FProgramFolder += u'/';
  Report.DataSets.Attach("Setup", FDM.TSystem);
  Report.DataSets.Attach("Afgrans", FDM.TSqlAfg);
}

bool TReports::DesignMode() const {
  return ReportDesignMode();
}

void TReports::ToggleDesignMode() {
  SetReportDesignMode(!ReportDesignMode());
  // Read again after the switch, so the notice names the mode that now holds.
  ShowPopup(ReportDesignMode() ? u"Udskrifter er i design mode" : u"Udskrifter er i udskriv mode",
            2000);
}

void TReports::EnsureReportRow(std::int32_t Nr, std::int32_t TilSkPrEm, std::int32_t PrinterNr,
                               const std::u16string& Tekst, const std::u16string& Notat) {
  // The namespace is needed: without it the name would find this member, which hides the free
  // function.
  tolva::EnsureReportRow(FDM, Nr, TilSkPrEm, PrinterNr, Tekst, Notat);
}

void TReports::EnsureReportRows() {
  tolva::EnsureReportRows(FDM);
}

std::u16string TReports::TemplatePath(std::int32_t Nr) const {
  return FProgramFolder + u"Rapport/" + NumberText(Nr) + u".fr3";
}

void TReports::AttachDataSets(std::int32_t Nr) {
  // Clears what the previous number attached. Printing 100 and then 110 without this would leave
  // "Data" on the agreements query.
  for (const char* name : RoutedNames)
    Report.DataSets.Detach(name);
  switch (Nr) {
    case 100:
      Report.DataSets.Attach("Data", FDM.QueryAft);
      break;
    case 110:
      Report.DataSets.Attach("DataKonto", FDM.QueryOpk3);
      Report.DataSets.Attach("DataDato", FDM.QueryOpk2);
      break;
    case 120:
    case 130:
      Report.DataSets.Attach("Data", FDM.TTempData);
      break;
    case 140:
    case 150:
      Report.DataSets.Attach("Data", FDM.TLogFil2);
      break;
    case AdviceFormReport:
      // The same query serves report 110 under the name "DataKonto". Neither this class nor the
      // attachment filters it, so the advice form shows the rows that the caller's filter lets
      // through.
      Report.DataSets.Attach("Opkrævninger", FDM.QueryOpk3);
      Report.DataSets.Attach("Kunder", FDM.TStamOpl2);
      break;
    default:
      break;
  }
}

void TReports::PrintReport(std::int32_t Nr, bool ShowPrintDialog) {
  AttachDataSets(Nr);
  SetReportFormats();
  // An export may change the process formats; the report formats hold
  // afterwards whatever happened.
  TReportFormatsAfter formatsAfter;
  const std::u16string path = TemplatePath(Nr);
  const QString qpath = ui::QStr(path);

  morvat::TMORVATTable& rows = *FDM.TUdskriftNr;
  // Leaves the table on the routing row, and the route is read from that row further down.
  // LoadNumberedReport looks up the same key in between, so the position still holds then.
  const bool routed = rows.FindKey({dataset::Variant(Nr)});
  const std::int32_t printerChoice = routed ? rows.FieldByName(u"PrinterNr")->AsInteger() : 1;
  std::u16string printerName;
  morvat::TMORVATTable& printers = *FDM.TPrinter;
  if (printers.Active() && !printers.IsEmpty()) {
    // A choice other than 1 or 2 leaves the name empty, which asks for the default printer.
    if (printerChoice == 1) printerName = printers.FieldByName(u"ListePrinter")->AsString();
    if (printerChoice == 2) printerName = printers.FieldByName(u"FormularPrinter")->AsString();
  }

  // Decided before the routing text is read, so a row with a bad text does not keep the designer
  // from opening.
  if (DesignMode()) {
    if (QFile::exists(qpath)) {
      // A damaged template raises here and leaves the file untouched, since saving happens just in
      // the branch where no file exists.
      Report.LoadFromFile(qpath);
    } else {
      Report.Clear();
      QDir().mkpath(QFileInfo(qpath).absolutePath());
      Report.SaveToFile(qpath);
    }
    Report.Variables.Set("WPath", ui::QStr(FProgramFolder));
    Report.DesignReport();
    return;
  }
  if (!LoadNumberedReport(Nr)) {
    ShowPopup(u"Der er ikke designet en udskrift. " + NumberText(Nr), 2000);
    return;
  }
  Report.PrinterName = ui::QStr(printerName);
  // A number without a routing row is shown in the preview: nothing leaves
  // the program that the user has not seen.
  const std::int32_t route =
      routed ? rtl::StrToInt(rtl::WideToAnsi(rows.FieldByName(u"TilSkPrEm")->AsString()))
             : static_cast<std::int32_t>(TReportRoute::Preview);
  // A bad routing text has raised by now, before any page was prepared. A number without a case,
  // such as 7, does nothing.
  switch (route) {
    case static_cast<std::int32_t>(TReportRoute::Preview):
      Report.PrepareReport();
      Report.ShowPreparedReport();
      break;
    case static_cast<std::int32_t>(TReportRoute::Printer):
      Report.PrepareReport();
      Report.Print(ShowPrintDialog);
      break;
    case static_cast<std::int32_t>(TReportRoute::Email):
      Report.PrepareReport();
      // Only the advice form has a recipient, the current customer. Other numbers pass an empty
      // address, and the mail layer's refusal is then logged and shown as a failed mail.
      MailReportAsPdf(
          Nr, path, Nr == AdviceFormReport ? CurrentCustomerText(FDM, u"Email") : std::u16string());
      break;
    default:
      break;
  }
}

bool TReports::LoadNumberedReport(std::int32_t Nr) {
  AttachDataSets(Nr);
  const QString qpath = ui::QStr(TemplatePath(Nr));
  // Returns before the report component is touched, apart from the datasets; its earlier template
  // stays loaded.
  if (!QFile::exists(qpath)) return false;
  Report.LoadFromFile(qpath);
  Report.Variables.Set("WPath", ui::QStr(FProgramFolder));
  morvat::TMORVATTable& rows = *FDM.TUdskriftNr;
  const bool routed = rows.FindKey({dataset::Variant(Nr)});
  // The title comes from the row's Notat, so a number without a routing row gets a PDF with an
  // empty title.
  Report.PdfInfo = {routed ? ui::QStr(rows.FieldByName(u"Notat")->AsString()) : QString(),
                    ui::QStr(SystemText(FDM, u"FirmaNavn")), QStringLiteral("TOLVA")};
  return true;
}

bool TReports::MailReportAsPdf(std::int32_t Nr, const std::u16string& TemplatePath,
                               const std::u16string& Address) {
  const QString qpath = ui::QStr(TemplatePath);
  // Ends before the pause and the log, so a missing template leaves no log row.
  if (!QFile::exists(qpath)) {
    ui::ShowMessage(QStringLiteral("E-mail fejl....."));
    return false;
  }
  Pause(1000);
  // Attached here as well, because this method can be called without PrintReport having run.
  AttachDataSets(Nr);
  const std::u16string firmaNavn = SystemText(FDM, u"FirmaNavn");
  const std::u16string subject = u"Formular/Nota fra " + firmaNavn;
  mail::TMailMessage message;
  message.FromName = Utf8(SystemText(FDM, u"EmailNavn"));
  message.FromAddress = Utf8(SystemText(FDM, u"EmailFra"));
  message.Organization = Utf8(firmaNavn);
  message.Recipients = Utf8(Address);
  message.Subject = Utf8(subject);
  message.Body = Utf8(SystemText(FDM, u"BenytOutLookTxt"));

  // The form goes out only as this call wrote it: the layer removes the
  // file before the export and after the hand-over.
  const QString pdfPath = ui::QStr(FProgramFolder + u"EmailTemp/EmailFormular.PDF");
  // Covers failures that come before MailAsPdf: if loading or preparing raises, the layer's own
  // removal does not run, and an earlier customer's form would stay in the folder.
  QFile::remove(pdfPath);
  mail::TSendResult result;
  try {
    Report.LoadFromFile(qpath);
    // Replaces the title from the routing row, so mailed forms carry one fixed title whatever
    // their number.
    Report.PdfInfo = {QStringLiteral("FENNIK Formular"), ui::QStr(firmaNavn),
                      QStringLiteral("TOLVA")};
    Report.PrepareReport();
    QDir().mkpath(QFileInfo(pdfPath).absolutePath());
    result = Report.MailAsPdf(pdfPath, std::move(message));
  } catch (const report::EReportError& error) {
    // A form that could not be made takes the same path as a refused mail: one log row and one
    // message with the reason. Exceptions of other types pass to the caller.
    result.Sent = false;
    result.ExitStatus = -1;
    result.ErrorOutput = ui::QAnsi(error.Message()).toStdString();
  }
  // Logged before the user is told, so the row exists while the message is still open.
  AddEmailLogRow(FDM, result.Sent ? u"OK" : u"Fejl", CurrentCustomerText(FDM, u"Konto"), {},
                 ReceiptMemo, subject, Address);
  if (!result.Sent) {
    ui::ShowMessage(QStringLiteral("E-mail fejl.....\r") +
                    QString::fromStdString(result.Message()));
    return false;
  }
  ShowPopup(u"E-mail er sendt til: " + Address, 1500);
  return true;
}

}  // namespace tolva
