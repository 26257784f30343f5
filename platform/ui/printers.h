#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QPrinter;

namespace ui {

// The printers the system offers, and the one the process has selected: the
// system's default until the printer set-up dialog selects another. Index
// and name read the selection at any time (-1 and "" with no printer).
struct TPrinterList {
  QStringList Names;
  // The system's default printer among Names, -1 for none.
  int DefaultIndex = -1;
};
// Where the list comes from: the system's printers unless set (tests set a
// list of their own; null puts the system's back). Setting a source
// selects its default printer.
void SetPrinterSource(std::function<TPrinterList()> Source);
TPrinterList Printers();

int PrinterIndex();
QString PrinterName();
// Selects a printer by its index in Printers(); an index outside the list
// is ignored.
void SetPrinterIndex(int Index);

// The printer set-up dialog ("Printeropsætning"): a list of the printers
// with the selected one shown; OK selects the one chosen, cancel leaves the
// selection as it was. True on OK. The caller reads the selection
// afterwards, however the dialog closed.
bool PrinterSetupDialog();

// A printer for printing to the named printer; an empty or unknown name
// gives the selected printer (and with none, the system's default).
std::unique_ptr<QPrinter> PrinterByName(const QString& Name);

}  // namespace ui
