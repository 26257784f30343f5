#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "platform/mail/sendmail.h"
#include "platform/report/prepared_report.h"
#include "platform/report/report_engine.h"
#include "platform/report/report_exports.h"
#include "platform/report/report_template.h"

class QPrinter;
class QWidget;

namespace report {

// A report: a template, the datasets and variables it is filled from, and
// what it made of them. The application's routines stand on it:
//
//   report::TReport r;
//   r.DataSets.Attach("Data", &agreements);       // by the template's names
//   r.Variables.Set("WPath", programFolder);
//   r.LoadFromFile(folder + "Rapport/100.fr3");    // EReportError when bad
//   r.PrinterName = listPrinter;                   // "" or unknown: default
//   r.PdfInfo = {notat, firmaNavn, "TOLVA"};
//   r.PrepareReport();                             // EReportError when bad
//   r.ShowPreparedReport();  or  r.Print(true);  or  r.MailAsPdf(path, msg);
//
// In design mode: LoadFromFile when the file exists, else Clear and
// SaveToFile (an empty template); then DesignReport.
class TReport {
 public:
  TReport();
  ~TReport();
  TReport(const TReport&) = delete;
  TReport& operator=(const TReport&) = delete;

  TReportTemplate Template;
  // The file the template was read from or saved to.
  QString FileName;
  TReportDataSets DataSets;
  TReportVariables Variables;
  // The printer of Print and of the preview's print button.
  QString PrinterName;
  // The PDF export's title, author and subject.
  TPdfInfo PdfInfo;

  // Reads the template; on failure (EReportError) nothing changes.
  void LoadFromFile(const QString& Path);
  // Writes the template (whole or not at all) and remembers the file.
  void SaveToFile(const QString& Path);
  // An empty template: A4 portrait, margins 10 mm, no bands.
  void Clear();

  // Fills the template from the datasets (report::PrepareReport); the
  // pages stay until the next preparation. On failure the previous pages
  // are gone.
  void PrepareReport();
  bool Prepared() const { return FPrepared != nullptr; }
  // The prepared pages; raises EReportError before any preparation.
  const TPreparedReport& Pages() const;

  // The modal preview of the prepared pages (print, export, zoom, outline,
  // page navigation, quick PDF export; nothing to edit).
  void ShowPreparedReport(QWidget* Parent = nullptr);
  // Prints the prepared pages to PrinterName, after the print dialog when
  // asked. False when the dialog was cancelled.
  bool Print(bool ShowPrintDialog);
  void ExportPdf(const QString& Path) const;
  void ExportCsv(const QString& Path) const;
  void ExportXlsx(const QString& Path) const;
  QStringList ExportJpeg(const QString& Path) const;
  // Sends the prepared pages as a PDF attachment through the sendmail
  // program: the file PdfPath is removed first, written by this call
  // (titled by PdfInfo), attached under its name and removed again after
  // the hand-over, so that no earlier file is ever sent. An export that
  // fails raises EReportError and sends nothing.
  mail::TSendResult MailAsPdf(const QString& PdfPath, mail::TMailMessage Message) const;

  // The modal designer on the template, saving to FileName. True when it
  // saved; the template is then the one saved last (changes made after it
  // and not saved are dropped, as they are not in the file). A template it
  // cannot save stays as it was in the file.
  bool DesignReport(QWidget* Parent = nullptr);

 private:
  std::unique_ptr<TPreparedReport> FPrepared;
};

// Where prints go: by default a printer by name (ui::PrinterByName: an empty
// or unknown name gives the selected printer). Tests set a factory whose
// printers write PDF files; null puts the default back.
using TPrinterFactory = std::function<std::unique_ptr<QPrinter>(const QString& PrinterName)>;
void SetPrinterFactory(TPrinterFactory Factory);

// Prints prepared pages (TReport::Print and the preview's print button).
bool PrintPrepared(const TPreparedReport& Report, const QString& PrinterName, bool ShowPrintDialog,
                   const QString& DocumentName, QWidget* Parent = nullptr);

// Mails prepared pages as a PDF (TReport::MailAsPdf).
mail::TSendResult MailPreparedAsPdf(const TPreparedReport& Report, const QString& PdfPath,
                                    const TPdfInfo& Info, mail::TMailMessage Message);

}  // namespace report
