#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "platform/report/prepared_report.h"
#include "platform/report/report_exports.h"

class QAction;
class QLabel;
class QPrintPreviewWidget;
class QPrinter;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace report {

// What the preview's print and export buttons need beside the pages.
struct TPreviewContext {
  QString PrinterName;
  TPdfInfo PdfInfo;
};

// The exports the preview offers.
enum class TExportKind { Pdf, Csv, Xlsx, Jpeg };

// The modal preview ("Vis udskrift") of prepared pages on
// QPrintPreviewWidget at 100 %: print, export (PDF, CSV, spreadsheet, JPEG),
// quick export to PDF, zoom in and out, 100 % and whole page, the outline
// (the group headers, each leading to its page) and the page navigator.
// Nothing in it edits the report.
class TPreviewDialog : public QDialog {
  Q_OBJECT

 public:
  TPreviewDialog(const TPreparedReport& Report, TPreviewContext Context, QWidget* Parent = nullptr);
  ~TPreviewDialog() override;

  QPrintPreviewWidget* Preview() const { return FPreview; }
  QTreeWidget* Outline() const { return FOutline; }
  // The page shown, from 1, and the number of pages.
  int CurrentPage() const;
  int PageCount() const;
  void GoToPage(int Page);
  // The action with this text ("Udskriv", "Næste side", ...), for the
  // keyboard and for tests; null when none.
  QAction* Action(const QString& Text) const;
  // Writes an export of the pages (the buttons ask for the file first);
  // failures go to the default error display.
  void Export(TExportKind Kind, const QString& Path);

 private:
  void Paint(QPrinter* Printer);
  void AskAndExport(TExportKind Kind);
  void PageChanged();
  void FillOutline();

  const TPreparedReport& FReport;
  TPreviewContext FContext;
  std::unique_ptr<QPrinter> FPrinter;
  QPrintPreviewWidget* FPreview = nullptr;
  QTreeWidget* FOutline = nullptr;
  QSpinBox* FPageBox = nullptr;
  QLabel* FPagesLabel = nullptr;
};

}  // namespace report
