#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/saved_queries.h"

#include "platform/dataset/component.h"

class QGroupBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace dataset {
class TDataSource;
}
namespace morvat {
class TMORVATQuery;
}
namespace ui {
class TDataGrid;
class TDBEdit;
class TDBDateEdit;
class TStatusBar;
}  // namespace ui

namespace tolva {

class TDM;
class TSQLGenEditForm;
class TTableFeltForm;

// "SQL til beregning af statistik": the statement as last run, in one memo.
// Stays on top.
class TSQLForm : public QWidget {
  Q_OBJECT

 public:
  explicit TSQLForm(QWidget* Parent = nullptr);
  QPlainTextEdit* Memo() const { return FMemo; }

 private:
  QPlainTextEdit* FMemo;
};

// The saved-queries window, as far as the tables-and-fields window needs
// it: the query dataset on the application's database "TOLVA", the result
// grid under its display rules, the status line with the row count, the
// statement window and the "Felter" button that opens the tables-and-fields
// window. Closing it closes the statement window and the tables-and-fields
// window.
class TSQLGenForm : public QWidget {
  Q_OBJECT

 public:
  explicit TSQLGenForm(QWidget* Parent = nullptr);
  ~TSQLGenForm() override;

  morvat::TMORVATQuery* Query() const { return FQuery; }
  ui::TDataGrid* Grid() const { return FGrid; }
  ui::TStatusBar* StatusBar() const { return FStatusBar; }
  TSQLForm* SQLForm() const { return FSQLForm; }
  TTableFeltForm* TableFeltForm() const { return FTableFeltForm; }
  QPushButton* FelterButton() const { return FFelter; }

  // Runs the statement in the statement window's memo as the query and
  // shows its rows in the grid and their count in the status line.
  void RunMemoStatement();

  // ---- The saved queries (SQLAFG of the data module)

  // Adds the list of saved queries, their limits and the commands; the
  // program folder (ending with "/") holds "RapportSQL".
  void AttachSavedQueries(TDM& DM, const std::u16string& ProgramFolder);

  // "Beregn data": RunSavedQuery, its result shown in the grid grouped by
  // SamFelt, its count and its statement.
  TRunResult RunQuery();
  // "Gem CSV fil": a file chosen by ChooseCsvFile (unset: the file-open
  // dialog; nothing: cancelled), the query run and its result written.
  void SaveCsv();
  // "Udskriv": the query run and shown through its template in the
  // preview, or "Der er ikke designet en rapport til denne forespørgsel.".
  void PrintQuery();
  // "Rapport design": the template opened in the designer (made empty when
  // missing).
  void DesignQueryReport();
  // "Vis parm".
  void ShowParameterHelp();
  // Ctrl+F11 of the main window: enables the five design buttons and shows
  // "Design knapper i udskrifter vises.".
  void EnableDesignButtons();
  // The row-change scan: the limit fields that the current statement uses
  // enabled, their column names in blue, the others in silver.
  void ScanParameterLines();

  std::function<std::optional<QString>()> ChooseCsvFile;
  const TSavedQueryView& View() const { return FView; }
  QPushButton* Button(const QString& Caption) const;
  ui::TDataGrid* QueryList() const { return FList; }
  QLabel* CountLabel() const { return FCount; }
  TSQLGenEditForm* EditForm() const { return FEditForm; }
  ui::TDBEdit* PromptDatoEdit() const { return FPromptDato; }
  ui::TDBEdit* Prompt1Edit() const { return FPrompt1; }
  ui::TDBEdit* Prompt2Edit() const { return FPrompt2; }
  ui::TDBEdit* AfgGen1Edit() const { return FAfgGen1; }
  ui::TDBEdit* AfgGen2Edit() const { return FAfgGen2; }
  ui::TDBDateEdit* FraDatoEdit() const { return FFraDato; }
  // The hidden choice of the fields printed: "Alle felter" or "Valgte
  // felter" from the list of the last result's column names (enabled only
  // while "Valgte felter" is checked).
  QGroupBox* FieldChoice() const { return FFieldChoice; }
  QRadioButton* AllFieldsButton() const { return FAllFields; }
  QRadioButton* ChosenFieldsButton() const { return FChosenFields; }
  QListWidget* FieldList() const { return FFieldList; }

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

 private:
  // The query's template path, after the checks of the report name; empty
  // when the name is refused (the notice shown).
  std::optional<std::u16string> TemplatePath(bool NameRequired);
  void ShowResult();

  TDM* FDM = nullptr;
  std::u16string FProgramFolder;
  TSavedQueryView FView;
  ui::TDataGrid* FList = nullptr;
  QLabel* FCount = nullptr;
  ui::TDBEdit* FPromptDato = nullptr;
  ui::TDBDateEdit* FFraDato = nullptr;
  ui::TDBDateEdit* FTilDato = nullptr;
  ui::TDBEdit* FPrompt1 = nullptr;
  ui::TDBEdit* FPrompt2 = nullptr;
  ui::TDBEdit* FAfgGen1 = nullptr;
  ui::TDBEdit* FAfgGen2 = nullptr;
  std::vector<QPushButton*> FDateButtons;
  std::vector<QPushButton*> FDesignButtons;
  QGroupBox* FFieldChoice = nullptr;
  QRadioButton* FAllFields = nullptr;
  QRadioButton* FChosenFields = nullptr;
  QListWidget* FFieldList = nullptr;
  TSQLGenEditForm* FEditForm = nullptr;

  dataset::TComponent FOwner{nullptr};
  morvat::TMORVATQuery* FQuery;
  dataset::TDataSource* FSource;
  ui::TDataGrid* FGrid;
  ui::TStatusBar* FStatusBar;
  QPushButton* FFelter;
  // The row of "Felter" until the saved queries' commands take it in.
  QHBoxLayout* FFelterRow;
  TSQLForm* FSQLForm;
  TTableFeltForm* FTableFeltForm;
};

// The display rules of a query result's grid: a plain string column wider
// than 30 characters is shown 30 wide, a plain floating-point column with
// "###,###,##0.00" (currency and integer columns keep their own), a boolean
// column 4 wide as "Ja" and "Nej".
void ApplyResultDisplayRules(ui::TDataGrid& Grid);

}  // namespace tolva
