/*
 * Builds the modal preview window around Qt's print preview widget and connects the toolbar, page
 * box and outline to it. The dialog holds a reference to the prepared report, which must therefore
 * outlive it and serves painting, printing and export alike. The widget asks for its pages through
 * paintRequested, and Paint then draws the whole report onto the printer it is given. Page moves
 * go through GoToPage, and PageChanged brings the page box back in step with the widget.
 */
#include "platform/report/report_preview.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/report/report.h"
#include "platform/report/report_painter.h"
#include "platform/ui/application.h"
#include "platform/ui/dialogs.h"

namespace report {

namespace {

// One export format with its menu text and its file dialog filter, written as description|pattern.
// AskAndExport finds the row by Kind, so a kind without a row would neither ask for a file nor
// write one.
struct TExportChoice {
  TExportKind Kind;
  const char16_t* Menu;
  const char16_t* Filter;
};

constexpr TExportChoice ExportChoices[] = {
    {TExportKind::Pdf, u"PDF-fil...", u"PDF-filer (*.pdf)|*.pdf"},
    {TExportKind::Csv, u"CSV-fil...", u"CSV-filer (*.csv)|*.csv"},
    {TExportKind::Xlsx, u"Regneark (xlsx)...", u"Regneark (*.xlsx)|*.xlsx"},
    {TExportKind::Jpeg, u"JPEG-billeder...", u"JPEG-billeder (*.jpg)|*.jpg"},
};

}  // namespace

TPreviewDialog::TPreviewDialog(const TPreparedReport& Report, TPreviewContext Context,
                               QWidget* Parent)
    : QDialog(Parent), FReport(Report), FContext(std::move(Context)) {
  setWindowTitle(FContext.PdfInfo.Title.isEmpty() ? QStringLiteral("Vis udskrift")
                                                  : FContext.PdfInfo.Title);
  setModal(true);

  // The preview paints on a PDF printer of its own: no printer is asked
  // for until the user prints.
  FPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
  FPrinter->setOutputFormat(QPrinter::PdfFormat);
  // Puts the painter's origin at the corner of the paper instead of the printable area, which is
  // where PaintPage expects it.
  FPrinter->setFullPage(true);
  FPrinter->setPageLayout(QPageLayout(
      QPageSize(QSizeF(Report.PageWidth, Report.PageHeight), QPageSize::Millimeter),
      Report.PageWidth > Report.PageHeight ? QPageLayout::Landscape : QPageLayout::Portrait,
      QMarginsF(0, 0, 0, 0)));

  auto* layout = new QVBoxLayout(this);
  auto* tools = new QToolBar(this);
  layout->addWidget(tools);
  auto* splitter = new QSplitter(this);
  layout->addWidget(splitter, 1);
  FOutline = new QTreeWidget(splitter);
  FOutline->setHeaderLabel(QStringLiteral("Oversigt"));
  FOutline->setVisible(!FReport.Outline.empty());
  FPreview = new QPrintPreviewWidget(FPrinter.get(), splitter);
  splitter->setStretchFactor(1, 1);
  // Wide enough for a whole page at 100 % beside the outline, where the
  // screen has the room.
  const int outlineWidth = FReport.Outline.empty() ? 0 : 180;
  // A page 210 mm wide at 96 dpi takes 210 / 25.4 * 96 = 793 pixels; with 180 for the outline and
  // 140 more that makes 1113, above the minimum of 1000.
  const int pageWidth = static_cast<int>(Report.PageWidth / 25.4 * logicalDpiX());
  QSize size(std::max(1000, outlineWidth + pageWidth + 140), 800);
  // The screen has the last word, even below the minimum width. The splitter sizes are therefore
  // worked out from the reduced size.
  if (const QScreen* screen = this->screen())
    size = size.boundedTo(screen->availableGeometry().size() - QSize(40, 60));
  resize(size);
  splitter->setSizes({outlineWidth, size.width() - outlineWidth});
  // Must be connected before the updatePreview call that ends the constructor, since the pages
  // come from this slot.
  connect(FPreview, &QPrintPreviewWidget::paintRequested, this,
          [this](QPrinter* Printer) { ui::Guarded([&] { Paint(Printer); }); });
  FPreview->setViewMode(QPrintPreviewWidget::SinglePageView);
  FPreview->setZoomMode(QPrintPreviewWidget::CustomZoom);
  FPreview->setZoomFactor(1.0);

  // The slot is copied into the connection and runs long after the constructor has returned, so
  // the lambdas passed here may capture this but no local by reference.
  auto add = [&](const QString& Text, const QKeySequence& Key, auto Slot) {
    QAction* action = tools->addAction(Text);
    if (!Key.isEmpty()) action->setShortcut(Key);
    connect(action, &QAction::triggered, this, [Slot] { ui::Guarded(Slot); });
    return action;
  };
  add(QStringLiteral("Udskriv"), QKeySequence::Print,
      [this] { PrintPrepared(FReport, FContext.PrinterName, true, FContext.PdfInfo.Title, this); });
  auto* exportButton = new QToolButton(tools);
  exportButton->setText(QStringLiteral("Eksporter"));
  exportButton->setPopupMode(QToolButton::InstantPopup);
  auto* exportMenu = new QMenu(exportButton);
  for (const TExportChoice& choice : ExportChoices) {
    QAction* action = exportMenu->addAction(QString::fromUtf16(choice.Menu));
    const TExportKind kind = choice.Kind;
    connect(action, &QAction::triggered, this, [this, kind] { AskAndExport(kind); });
  }
  exportButton->setMenu(exportMenu);
  tools->addWidget(exportButton);
  add(QStringLiteral("Hurtig PDF"), {}, [this] { AskAndExport(TExportKind::Pdf); });
  tools->addSeparator();
  add(QStringLiteral("Zoom ind"), QKeySequence::ZoomIn, [this] { FPreview->zoomIn(); });
  add(QStringLiteral("Zoom ud"), QKeySequence::ZoomOut, [this] { FPreview->zoomOut(); });
  // "Hel side" leaves the widget in a fitting mode, so the custom mode has to be set again along
  // with the factor.
  add(QStringLiteral("100 %"), {}, [this] {
    FPreview->setZoomMode(QPrintPreviewWidget::CustomZoom);
    FPreview->setZoomFactor(1.0);
  });
  add(QStringLiteral("Hel side"), {}, [this] { FPreview->fitInView(); });
  QAction* outline =
      add(QStringLiteral("Oversigt"), {}, [this] { FOutline->setVisible(!FOutline->isVisible()); });
  outline->setEnabled(!FReport.Outline.empty());
  tools->addSeparator();
  add(QStringLiteral("Første side"), QKeySequence(Qt::CTRL | Qt::Key_Home),
      [this] { GoToPage(1); });
  // On page 1 this asks for page 0, which GoToPage turns back into 1.
  add(QStringLiteral("Forrige side"), QKeySequence(Qt::Key_PageUp),
      [this] { GoToPage(CurrentPage() - 1); });
  FPageBox = new QSpinBox(tools);
  // Without pages the range is 1 to 1, the same floor that GoToPage uses.
  FPageBox->setRange(1, std::max(1, PageCount()));
  tools->addWidget(FPageBox);
  FPagesLabel = new QLabel(QStringLiteral(" af %1 ").arg(PageCount()), tools);
  tools->addWidget(FPagesLabel);
  // The comparison stops a loop: when PageChanged copies the widget's page into the box, both are
  // already equal and nothing moves. Only a number the user enters gets through.
  connect(FPageBox, &QSpinBox::valueChanged, this, [this](int Page) {
    if (Page != CurrentPage()) GoToPage(Page);
  });
  add(QStringLiteral("Næste side"), QKeySequence(Qt::Key_PageDown),
      [this] { GoToPage(CurrentPage() + 1); });
  add(QStringLiteral("Sidste side"), QKeySequence(Qt::CTRL | Qt::Key_End),
      [this] { GoToPage(PageCount()); });
  tools->addSeparator();
  add(QStringLiteral("Luk"), QKeySequence(Qt::Key_Escape), [this] { reject(); });
  // Catches page changes made inside the widget. PageChanged reads FPageBox, so the box has to
  // exist by now.
  connect(FPreview, &QPrintPreviewWidget::previewChanged, this, [this] { PageChanged(); });

  FillOutline();
  // Outline entries count pages from 0 and the preview from 1. Should activation and click both
  // fire for one entry, they lead to the same page.
  connect(FOutline, &QTreeWidget::itemActivated, this,
          [this](QTreeWidgetItem* Item) { GoToPage(Item->data(0, Qt::UserRole).toInt() + 1); });
  connect(FOutline, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* Item) { GoToPage(Item->data(0, Qt::UserRole).toInt() + 1); });
  FPreview->updatePreview();
}

TPreviewDialog::~TPreviewDialog() = default;

// Draws all pages in one run. newPage is called between pages, not after the last, so no blank
// page ends the job.
void TPreviewDialog::Paint(QPrinter* Printer) {
  QPainter painter(Printer);
  const double dpi = Printer->resolution();
  for (int page = 0; page < static_cast<int>(FReport.Pages.size()); ++page) {
    if (page > 0) Printer->newPage();
    PaintPage(painter, FReport, page, dpi);
  }
}

int TPreviewDialog::CurrentPage() const {
  return FPreview->currentPage();
}

int TPreviewDialog::PageCount() const {
  return static_cast<int>(FReport.Pages.size());
}

// Counts from 1 and accepts any number: with three pages, 0 becomes 1 and 4 becomes 3. The page
// box is updated at once instead of waiting for the widget's own signal.
void TPreviewDialog::GoToPage(int Page) {
  FPreview->setCurrentPage(std::clamp(Page, 1, std::max(1, PageCount())));
  PageChanged();
}

void TPreviewDialog::PageChanged() {
  if (FPageBox->value() != CurrentPage()) FPageBox->setValue(CurrentPage());
}

// The search covers all descendants, so the export menu's entries are found too. The text must
// match exactly, dots included, and the first match wins.
QAction* TPreviewDialog::Action(const QString& Text) const {
  for (QAction* action : findChildren<QAction*>())
    if (action->text() == Text) return action;
  return nullptr;
}

// Turns the flat list with levels into a tree. The parents vector holds the chain of open
// ancestors, one per level: each entry cuts the chain back to its own level and hangs under its
// end. Levels 0, 1, 1, 0 give a root with two children and then a second root.
void TPreviewDialog::FillOutline() {
  std::vector<QTreeWidgetItem*> parents;
  for (const TOutlineEntry& entry : FReport.Outline) {
    const auto level = static_cast<std::size_t>(std::max(0, entry.Level));
    if (parents.size() > level) parents.resize(level);
    QTreeWidgetItem* item =
        parents.empty() ? new QTreeWidgetItem(FOutline) : new QTreeWidgetItem(parents.back());
    item->setText(0, entry.Text);
    item->setData(0, Qt::UserRole, entry.Page);
    // An entry that skips a level, such as 2 right after 0, hangs under the last ancestor but does
    // not join the chain, so that a position in the chain still equals a level.
    if (parents.size() == level) parents.push_back(item);
  }
}

void TPreviewDialog::Export(TExportKind Kind, const QString& Path) {
  ui::Guarded([&] {
    switch (Kind) {
      case TExportKind::Pdf:
        ExportPdf(FReport, Path, FContext.PdfInfo);
        break;
      case TExportKind::Csv:
        ExportCsv(FReport, Path);
        break;
      case TExportKind::Xlsx:
        ExportXlsx(FReport, Path);
        break;
      case TExportKind::Jpeg:
        ExportJpeg(FReport, Path);
        break;
    }
  });
}

// Serves both the export menu and the quick PDF button. A cancelled dialog returns no path, and
// then nothing is written.
void TPreviewDialog::AskAndExport(TExportKind Kind) {
  for (const TExportChoice& choice : ExportChoices) {
    if (choice.Kind != Kind) continue;
    const std::optional<QString> path =
        ui::OpenFileDialog({.Title = QStringLiteral("Eksporter"),
                            .Filter = QString::fromUtf16(choice.Filter),
                            .Save = true});
    if (path) Export(Kind, *path);
  }
}

}  // namespace report
