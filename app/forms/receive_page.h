#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/nets/result_files.h"
#include "platform/ui/dataset_model.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace ui {
class TDataGrid;
}  // namespace ui

namespace tolva {

class TDM;
class TReports;

// The colour of a result line (LOGFIL) in the grid, the whole row: a text
// beginning "***" red and bold; then the statuses "AFMELDT", "AFVIST",
// "TILBAGEFØRT" and "AFGANG" red; then "UDBETALT" blue (still bold after
// "***"); otherwise the grid's own colour.
ui::TRowStyle ResultRowStyle(std::u16string_view Tekst, std::u16string_view Status);

// The commands of the receive page, in the order of its toolbar.
enum class TReceiveCommand { HentFiler, FlytFiler, IndlaesFiler, Udskriv, OpdaterKunder };
inline constexpr int ReceiveCommandCount = 5;

// The main window's page "Modtag aftaler og indbetalinger": fetching the
// result files from Nets' mailbox, bringing them from the download folder
// into the receive folder, reading one, printing what it held and applying
// its agreements or payments to the customers and the journal.
//
// The page is built into the host widget given (the main window's page);
// its widgets belong to the host. A sheet view under the toolbar shows the
// receipt memo (sheet 0) or the result lines (sheet 1), each under its
// caption panel. The kind of the last file read lives in the page's reader
// until the next read. The memo is the program's receipt memo: Reports'
// ReceiptMemo follows its text, and entering the page shows what another
// workflow put there meanwhile. The data module and Reports outlive the
// page and the host.
class TReceivePage : public QObject {
  Q_OBJECT

 public:
  TReceivePage(TDM& DM, TReports& Reports, QWidget* Host);
  ~TReceivePage() override;

  // The page became the main window's current page: the fetching, reading
  // and printing commands are enabled. The result lines are emptied and
  // "Opdater kunder" disabled, unless the last agreement or payment file
  // read has not been applied yet in this run: its lines, its kind and the
  // button then stay, as the file has already left the receive folder.
  void PageEntered();

  // The commands.
  // Opens the payments mailbox address (MailboxPathAft) with MailboxPath as
  // working folder; an empty address does nothing.
  void HentFilerFraNets();
  // The file copy window, modal.
  void FlytFiler();
  // Chooses a file in the receive folder, reads it and shows what it held.
  void IndlaesFiler();
  // Prints the last file's result: report 120 before any read (the memo as
  // a covering letter), 130 for a receipt, 140 agreements, 150 payments.
  void Udskriv();
  // Applies the agreements or payments read, then disables itself; when
  // the user declines the question nothing is applied and the button stays.
  void OpdaterKunder();

  TNetsResults& Results() { return FResults; }
  QPushButton* Button(TReceiveCommand Command) const {
    return FButtons.at(static_cast<std::size_t>(Command));
  }
  QStackedWidget* Sheets() const { return FSheets; }
  QLabel* UpperPanel() const { return FUpperPanel; }
  QLabel* LowerPanel() const { return FLowerPanel; }
  QPlainTextEdit* Memo() const { return FMemo; }
  ui::TDataGrid* Grid() const { return FGrid; }
  // Whether the last agreement or payment file read waits to be applied.
  bool Unapplied() const { return FUnapplied; }

 private:
  void Build(QWidget* Host);
  void SetEnabled(TReceiveCommand Command, bool Enabled);
  void SetMemoLines(const std::vector<std::u16string>& Lines);
  std::vector<std::u16string> MemoLines() const;
  // The memo's lines, each ended by CR LF (the memo's whole text).
  std::u16string MemoText() const;

  TDM& FDM;
  TReports& FReports;
  TNetsResults FResults;
  bool FUnapplied = false;
  std::array<QPushButton*, ReceiveCommandCount> FButtons{};
  QStackedWidget* FSheets = nullptr;
  QLabel* FUpperPanel = nullptr;
  QLabel* FLowerPanel = nullptr;
  QPlainTextEdit* FMemo = nullptr;
  ui::TDataGrid* FGrid = nullptr;
};

}  // namespace tolva
