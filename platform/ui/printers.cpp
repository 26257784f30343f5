/*
 * Keeps one printer selection for the whole process and builds printers from it. The selection is
 * stored as an index, while the list of names is fetched anew by each call to Printers, so
 * SelectedIndex fits the index to the list at hand whenever it is read. The set-up dialog changes
 * the selection through SetPrinterIndex like any other caller.
 */
#include "platform/ui/printers.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/dialogs.h"

namespace ui {

namespace {

TPrinterList SystemPrinters() {
  TPrinterList list;
  list.Names = QPrinterInfo::availablePrinterNames();
  list.DefaultIndex = static_cast<int>(list.Names.indexOf(QPrinterInfo::defaultPrinterName()));
  // If the system's default is not among the names, the first printer stands in; an empty list
  // keeps -1.
  if (list.DefaultIndex < 0 && !list.Names.isEmpty()) list.DefaultIndex = 0;
  return list;
}

struct TSelection {
  std::function<TPrinterList()> Source;
  // False until the selection is first used; until then Index means nothing.
  bool Chosen = false;
  int Index = -1;
};

TSelection& Selection() {
  static TSelection selection;
  return selection;
}

// The selection, made the default on first use.
int SelectedIndex(const TPrinterList& List) {
  TSelection& s = Selection();
  if (!s.Chosen) {
    s.Chosen = true;
    s.Index = List.DefaultIndex;
  }
  // The list may have become shorter since the choice: index 3 with two names left becomes 0, and
  // with no names -1.
  if (s.Index >= List.Names.size()) s.Index = List.Names.isEmpty() ? -1 : 0;
  return s.Index;
}

}  // namespace

void SetPrinterSource(std::function<TPrinterList()> Source) {
  // Replacing the whole selection also clears Chosen, so the next use takes the new source's
  // default.
  Selection() = TSelection{std::move(Source)};
}

TPrinterList Printers() {
  const TSelection& s = Selection();
  return s.Source ? s.Source() : SystemPrinters();
}

int PrinterIndex() {
  return SelectedIndex(Printers());
}

QString PrinterName() {
  // The index is checked against this same list, so it is valid for the lookup below.
  const TPrinterList list = Printers();
  const int index = SelectedIndex(list);
  return index >= 0 ? list.Names[index] : QString();
}

void SetPrinterIndex(int Index) {
  const TPrinterList list = Printers();
  // Called for its effect of marking the selection as chosen. Otherwise the first read after this
  // call would overwrite Index with the default.
  SelectedIndex(list);
  if (Index >= 0 && Index < list.Names.size()) Selection().Index = Index;
}

bool PrinterSetupDialog() {
  const TPrinterList list = Printers();
  QDialog dialog(QApplication::activeWindow());
  dialog.setWindowTitle(QStringLiteral("Printeropsætning"));
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(QStringLiteral("Printer:"), &dialog));
  auto* choice = new QComboBox(&dialog);
  choice->addItems(list.Names);
  choice->setCurrentIndex(SelectedIndex(list));
  layout->addWidget(choice);
  if (list.Names.isEmpty()) {
    // Said in the application's language, not left as an empty list.
    auto* none = new QLabel(
        QString::fromUtf8("Der er ingen printer på denne computer. Udskrifter kan vises på "
                          "skærmen og gemmes som PDF derfra."),
        &dialog);
    none->setWordWrap(true);
    layout->addWidget(none);
    choice->setEnabled(false);
  }
  auto* buttons = new QDialogButtonBox(&dialog);
  QPushButton* ok = buttons->addButton(MsgDlgButtonText(mbOK), QDialogButtonBox::AcceptRole);
  buttons->addButton(MsgDlgButtonText(mbCancel), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return false;
  // An empty combo box gives -1 here, which SetPrinterIndex ignores.
  SetPrinterIndex(choice->currentIndex());
  return true;
}

std::unique_ptr<QPrinter> PrinterByName(const QString& Name) {
  auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
  const TPrinterList list = Printers();
  QString name = Name;
  if (name.isEmpty() || !list.Names.contains(name)) name = PrinterName();
  // With no printer at all the name is still empty, and the QPrinter keeps the one it was
  // constructed with.
  if (!name.isEmpty()) printer->setPrinterName(name);
  return printer;
}

}  // namespace ui
