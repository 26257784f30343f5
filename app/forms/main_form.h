#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <array>
#include <functional>

#include "platform/ui/data_controls.h"
#include "platform/ui/forms.h"

namespace tolva {

class TDM;

// The main window, as far as the start of the program needs it: the status
// bar, the version label, the three plug-in program menu items, the page
// controls with the general settings page and its e-mail settings, and the
// set-up that runs each time the window is shown or activated. The data
// module is made after the window and handed to it then.
class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* Parent = nullptr);

  void SetDataModule(TDM* DM);

  // Shown: the status panels from the settings row, the version, the
  // run-state flags off, the report routing rows, the first pages, the
  // plug-in menu items and the e-mail settings as BenytOutLook asks.
  void FormShow();
  // Activated: the status panels and the caption from the settings row.
  void FormActivate();
  // Leaving the "Generel setup" page: an unposted change of the settings
  // row is dropped.
  void TabSheet7Exit();
  // Ctrl+F11: the design buttons of the saved-queries window are enabled.
  void VisKnapperSQLExecute();
  // Enables the design buttons of the saved-queries window (set by that
  // window).
  std::function<void()> OnShowSqlDesignButtons;

  ui::TStatusBar* StatusBar1;
  QLabel* VersionLabel;
  std::array<QAction*, 3> ProgramItems;  // "Program 1" .. "Program 3"
  // The page controls whose first page is shown at each show.
  std::vector<QTabWidget*> PageControls;
  ui::TPageControl* MainPages;
  ui::TPageControl* SetupPages;
  QWidget* TabSheet7;  // "Generel setup"

  // The e-mail settings of "Generel setup".
  QLabel* LabelEmailBCC;
  ui::TDBEdit* EditEmailBCC;
  QLabel* LabelEmailHost;
  ui::TDBEdit* EditEmailHost;
  QLabel* LabelEmailPort;
  ui::TDBEdit* EditEmailPort;
  QLabel* LabelEmailUserID;
  ui::TDBEdit* EditEmailUserID;
  QLabel* LabelEmailPassword;
  ui::TDBEdit* EditEmailPassword;
  QPushButton* ButtonTestEmail;
  QLabel* LabelBenytPostTxt;
  ui::TDBCheckBox* CheckBenytPostTxt;
  QLabel* LabelOutLookTxt;
  ui::TDBMemo* MemoOutLookTxt;

 protected:
  void showEvent(QShowEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void MakeSetupPage();
  void ShowStatusPanels();
  void ShowEmailSettings(bool OutLook);

  TDM* FDM = nullptr;
  int FSetupPage = 0;
};

}  // namespace tolva
