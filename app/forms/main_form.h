#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/backup_restore.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/forms.h"

namespace tolva {

class TCustomerPage;
class TDM;
class TSettingsPages;
class TReports;
class TAdviceMail;
class TSendingPages;
class TReceivePage;
class TSQLGenForm;

// The application's title, "TOLVA Nets LeverandørService": the caption of
// the main window while the settings hold no company name.
QString ApplicationCaption();

// The main window: 1010 x 740 pixels, fixed, centred; six pages ("Program",
// "Kunder", "Send aftaler", "Indtast og send opkrævninger", "Modtag aftaler
// og indbetalinger", "Tilpasning"), the main menu, the window-wide keyboard
// commands, the status bar, and the set-up that runs each time the window is
// shown or activated. The data module is made after the window and handed to
// it then. Pages 2, 3 and 4 are hosts that their own classes fill; the
// window tells them through the On...PageEntered hooks when they are shown.
class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* Parent = nullptr);
  ~TMainForm() override;

  // Binds the pages to the data module and makes the settings pages.
  void SetDataModule(TDM* DM);

  // Shown: the status panels from the settings row, the version, the
  // run-state flags off, the report routing rows, the first pages, the
  // plug-in menu items and the e-mail settings as BenytOutLook asks.
  void FormShow();
  // The "Eksterne programmer" entries: their captions from the settings
  // row, each shown only when named (also each time the menu opens).
  void ShowProgramItems();
  // Activated: the status panels and the caption from the settings row.
  void FormActivate();
  // Leaving the "Generel setup" page: an unposted change of the settings
  // row is saved or dropped as the user answers.
  void TabSheet7Exit();
  // Ctrl+F11: the design buttons of the saved-queries window are enabled.
  void VisKnapperSQLExecute();
  // Enables the design buttons of the saved-queries window (unset: the
  // window of "Udskrifter" does it).
  std::function<void()> OnShowSqlDesignButtons;

  // ---- Commands of the menu and the keyboard

  // The main page's change rules (the page's index).
  void MainPageChanged(int PageIndex);
  // Shift+Ctrl+F12: report design mode on or off, with a notice for 2 s.
  void ToggleReportDesignMode();
  // "Program 1" .. "Program 3" (0 .. 2): page 0, then the program named in
  // the settings started in its own folder; nothing is reported.
  void RunProgram(int Number);
  // "Udskrifter": the saved-queries window (made on first use unless set).
  void ShowReports();
  // The import and export entries: the question, then the operations.
  void ImportCustomersAndInvoices();
  void ExportCustomersAndPayments();
  void ImportCustomersCommand();
  void ImportInvoicesCommand();
  void ExportCustomersCommand();
  void ExportPaymentsCommand();
  void ImportFixedColumnCommand();
  // The menu entry of a caption as written ("&&" for one "&"); null when
  // there is none.
  QAction* MenuAction(const QString& Caption) const;

  // Status panel 2: the workflow messages of the pages, shown at once.
  void ShowStatus2(const QString& Text);
  // The pages of "Send aftaler" and "Indtast og send opkrævninger" (made
  // with the data module).
  TSendingPages* SendingPages() const { return FSendingPages.get(); }

  // ---- Hooks of the pages that fill the hosts below

  // Page 2 shown: its commands enabled as they start.
  std::function<void()> OnAgreementPageEntered;
  // Page 3 shown, after the Danish formats are set.
  std::function<void()> OnDraftPageEntered;
  // Page 3 left for another page.
  std::function<void()> OnDraftPageLeft;
  // Page 4 shown (after the result lines are emptied).
  std::function<void()> OnReceivePageEntered;
  // F2: copies the current draft line.
  std::function<void()> OnCopyDraftLine;
  // What a restore needs of the running program (opening the database
  // again; unset: the data module's own connect and open).
  TRestoreHooks RestoreHooks;
  // The saved-queries window of "Udskrifter" and Ctrl+F11; made by the
  // window on first use when not set.
  TSQLGenForm* SQLGenForm = nullptr;

  ui::TStatusBar* StatusBar1;
  QLabel* VersionLabel;
  std::array<QAction*, 3> ProgramItems;  // "Program 1" .. "Program 3"
  // The page controls whose first page is shown at each show.
  std::vector<QTabWidget*> PageControls;
  ui::TPageControl* MainPages;
  TCustomerPage* CustomerPage;
  QWidget* AgreementPage;  // index 2
  QWidget* DraftPage;      // index 3
  QWidget* ReceivePage;    // index 4
  QWidget* SettingsPage;   // index 5, holding the settings pages
  TSettingsPages* SettingsPages = nullptr;
  QTabWidget* SetupPages = nullptr;  // the settings sub-pages
  QWidget* TabSheet7 = nullptr;      // "Generel setup"

  // The e-mail settings of "Nets oplysninger" (in the settings pages).
  ui::TDBEdit* EditEmailHost = nullptr;
  QPushButton* ButtonTestEmail = nullptr;
  ui::TDBCheckBox* CheckBenytPostTxt = nullptr;
  QLabel* LabelOutLookTxt = nullptr;
  ui::TDBMemo* MemoOutLookTxt = nullptr;

 protected:
  void showEvent(QShowEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  QWidget* MakeProgramPage();
  void MakeMenu();
  // The saved-queries window, made on first use once the data module is
  // there; false without one.
  bool MakeSQLGenForm();
  void MakeShortcuts();
  void ShowStatusPanels();
  bool DataOpen() const;
  std::u16string ProgramFolder() const;
  // Asks the question of an import or export entry (its lines one under
  // the other); true for Yes.
  static bool Ask(std::initializer_list<const char*> Lines);

  TDM* FDM = nullptr;
  int FMainPage = 0;
  std::unique_ptr<TSQLGenForm> FOwnSQLGenForm;
  // The reports and advice mail of the pages' commands, and the pages of
  // "Send aftaler" and "Indtast og send opkrævninger" over them; freed
  // before the host widgets.
  std::unique_ptr<TReports> FReports;
  std::unique_ptr<TAdviceMail> FAdviceMail;
  std::unique_ptr<TSendingPages> FSendingPages;
  std::unique_ptr<TReceivePage> FReceivePage;
};

}  // namespace tolva
