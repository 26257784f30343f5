/*
 * Carries a report from its template to its outputs. TReport keeps the template and, once
 * PrepareReport has run, one set of prepared pages that preview, printing, exports and mail read
 * through Pages(), which raises when there are none. Printing and mailing are free functions on
 * prepared pages, so they work without a TReport. Where a print goes can be redirected through one
 * process-wide printer factory.
 */
#include "platform/report/report.h"

#include <QFile>
#include <QFileInfo>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>

#include "platform/report/report_designer.h"
#include "platform/report/report_painter.h"
#include "platform/report/report_preview.h"
#include "platform/ui/printers.h"
#include "platform/ui/qt_text.h"

namespace report {

namespace {

TPrinterFactory& Factory() {
  static TPrinterFactory factory;
  return factory;
}

}  // namespace

void SetPrinterFactory(TPrinterFactory Value) {
  Factory() = std::move(Value);
}

bool PrintPrepared(const TPreparedReport& Report, const QString& PrinterName, bool ShowPrintDialog,
                   const QString& DocumentName, QWidget* Parent) {
  std::unique_ptr<QPrinter> printer =
      Factory() ? Factory()(PrinterName) : ui::PrinterByName(PrinterName);
  // Full page and no margins put the painter's origin at the paper's corner, from which the
  // prepared items are measured.
  printer->setFullPage(true);
  printer->setPageLayout(QPageLayout(
      QPageSize(QSizeF(Report.PageWidth, Report.PageHeight), QPageSize::Millimeter),
      Report.PageWidth > Report.PageHeight ? QPageLayout::Landscape : QPageLayout::Portrait,
      QMarginsF(0, 0, 0, 0)));
  printer->setDocName(DocumentName);
  const int pages = static_cast<int>(Report.Pages.size());
  // Pages count from 1 here, as in the dialog; PaintPage gets them from 0. An empty report gives
  // to = 0 and paints nothing.
  int from = 1, to = pages;
  if (ShowPrintDialog) {
    QPrintDialog dialog(printer.get(), Parent);
    dialog.setMinMax(1, std::max(1, pages));
    dialog.setOption(QAbstractPrintDialog::PrintToFile, true);
    if (dialog.exec() != QDialog::Accepted) return false;
    // A chosen range is cut to what exists: 2 to 9 of 5 pages prints 2 to 5.
    if (printer->printRange() == QPrinter::PageRange) {
      from = std::max(1, printer->fromPage());
      to = std::min(pages, printer->toPage());
    }
  }
  QPainter painter;
  if (!painter.begin(printer.get()))
    throw EReportError(QStringLiteral("Printeren %1 kan ikke bruges").arg(printer->printerName()));
  const double dpi = printer->resolution();
  for (int page = from; page <= to; ++page) {
    // The painter starts on a fresh page; a newPage before the first would print a blank one.
    if (page > from) printer->newPage();
    PaintPage(painter, Report, page - 1, dpi);
  }
  painter.end();
  return true;
}

mail::TSendResult MailPreparedAsPdf(const TPreparedReport& Report, const QString& PdfPath,
                                    const TPdfInfo& Info, mail::TMailMessage Message) {
  // A file left by an earlier call is never the one sent.
  if (QFile::exists(PdfPath) && !QFile::remove(PdfPath))
    throw EReportError(QStringLiteral("Filen %1 kan ikke slettes").arg(PdfPath));
  ExportPdf(Report, PdfPath, Info);
  QFile file(PdfPath);
  if (!file.open(QIODevice::ReadOnly)) {
    QFile::remove(PdfPath);
    throw EReportError(QStringLiteral("Filen %1 kan ikke læses").arg(PdfPath));
  }
  const QByteArray bytes = file.readAll();
  file.close();
  // Message is a copy, so the caller's attachments stay as they were; the name goes out without
  // its folder.
  Message.Attachments.push_back(
      {QFileInfo(PdfPath).fileName().toStdString(), "application/pdf",
       std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))});
  const mail::TSendResult result = mail::SendThroughSendmail(Message);
  QFile::remove(PdfPath);
  return result;
}

TReport::TReport() = default;
TReport::~TReport() = default;

void TReport::LoadFromFile(const QString& Path) {
  Template = LoadTemplate(Path);
  // Set after the load, so a failed load leaves the old name with the old template.
  FileName = Path;
}

void TReport::SaveToFile(const QString& Path) {
  SaveTemplate(Template, Path);
  FileName = Path;
}

void TReport::Clear() {
  Template = TReportTemplate{};
  FPrepared.reset();
}

void TReport::PrepareReport() {
  // Dropped before the engine runs: when it raises, Prepared() is false and no stale pages can be
  // printed.
  FPrepared.reset();
  FPrepared = std::make_unique<TPreparedReport>(
      report::PrepareReport(Template, FileName, DataSets, Variables));
}

const TPreparedReport& TReport::Pages() const {
  if (!FPrepared) throw EReportError(QStringLiteral("Rapporten er ikke dannet"));
  return *FPrepared;
}

void TReport::ShowPreparedReport(QWidget* Parent) {
  TPreviewDialog dialog(Pages(), {PrinterName, PdfInfo}, Parent);
  dialog.exec();
}

bool TReport::Print(bool ShowPrintDialog) {
  return PrintPrepared(Pages(), PrinterName, ShowPrintDialog, PdfInfo.Title);
}

void TReport::ExportPdf(const QString& Path) const {
  report::ExportPdf(Pages(), Path, PdfInfo);
}

void TReport::ExportCsv(const QString& Path) const {
  report::ExportCsv(Pages(), Path);
}

void TReport::ExportXlsx(const QString& Path) const {
  report::ExportXlsx(Pages(), Path);
}

QStringList TReport::ExportJpeg(const QString& Path) const {
  return report::ExportJpeg(Pages(), Path);
}

mail::TSendResult TReport::MailAsPdf(const QString& PdfPath, mail::TMailMessage Message) const {
  return MailPreparedAsPdf(Pages(), PdfPath, PdfInfo, std::move(Message));
}

bool TReport::DesignReport(QWidget* Parent) {
  TReportDesigner designer(Template, FileName, DataSets, Variables, Parent);
  designer.exec();
  if (!designer.Saved()) return false;
  // Pages prepared earlier stay as they are until PrepareReport is called again.
  Template = designer.SavedTemplate();
  return true;
}

}  // namespace report
