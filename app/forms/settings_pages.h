#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_actions.h"
#include "platform/ui/dataset_model.h"
#include "platform/ui/navigator.h"

class QLabel;
class QPushButton;

namespace ui {
class TDBEdit;
class TDataGrid;
class TPageControl;
}  // namespace ui

namespace tolva {

class TAdviceMail;
class TDM;

// The settings page of the main window ("Tilpasning"): seven sub-pages that
// edit the settings row and the small tables through their navigators, with
// the default values, the folder test, the test e-mail, the choice of the
// list printer and the two resets (enabled by Ctrl+Alt+S).
class TSettingsPages : public QWidget {
  Q_OBJECT

 public:
  TSettingsPages(TDM& DM, std::u16string ProgramFolder, QWidget* Parent = nullptr);
  ~TSettingsPages() override;

  ui::TPageControl* Pages() const { return FPages; }
  ui::TDBNavigator* Navigator(int Page) const {
    return FNavigators.at(static_cast<std::size_t>(Page));
  }
  ui::TDataGrid* Grid(const QString& Name) const;
  QPushButton* Button(const QString& Caption) const;
  QWidget* Control(const QString& ObjectName) const;

  // Shows the SMTP fields or the mail-client text as BenytOutLook says.
  void UpdateMailSettings();
  // Ctrl+Alt+S: asks, then enables both reset buttons.
  void EnableResetButtons();

  // Leaving the settings page of the main window: the sub-page shown is
  // left as for a change of sub-page ("Generel setup" discards an unposted
  // change of the settings row, the others post it).
  void LeaveSettings();

  // The sender of "Send test e-mail" (its SendTestMail); the button does
  // nothing until it is set.
  TAdviceMail* AdviceMail = nullptr;

  // The platform's dialogs unless set: a folder (nothing when cancelled),
  // a file starting at a path, the "FilKopi" folder after the folder test.
  std::function<std::optional<QString>(const QString& Start)> ChooseFolder;
  std::function<std::optional<QString>(const QString& Start)> ChooseFile;
  std::function<void(const ui::TOpenDialogOptions&)> ShowFiles;

 private:
  QWidget* MakeNetsPage();
  QWidget* MakeGeneralPage();
  QWidget* MakeGridPage(dataset::TDataSource* Source, const QString& Name,
                        std::vector<ui::TGridColumn> Columns,
                        std::initializer_list<ui::TNavigateBtn> NavigatorButtons);
  // An edit of a field of the settings row; Width > 0 fixes its width.
  ui::TDBEdit* SystemEdit(std::u16string_view Field, QWidget* Parent, int Width = 0);
  void FolderButton(std::u16string_view Field);
  void FileButton(std::u16string_view Field, std::u16string_view StartField);

  TDM& FDM;
  std::u16string FProgramFolder;
  ui::TPageControl* FPages;
  std::vector<ui::TDBNavigator*> FNavigators;
  int FCurrentPage = 0;
  // Shown with SMTP mail, hidden with the mail client, and the reverse.
  std::vector<QWidget*> FSmtpControls;
  std::vector<QWidget*> FClientControls;
  QPushButton* FResetBalances = nullptr;
  QPushButton* FResetEverything = nullptr;
};

}  // namespace tolva
