#pragma once

#include <QWidget>
#include <string>

#include "platform/dataset/component.h"

class QPlainTextEdit;
class QPushButton;

namespace dataset {
class TDataSource;
}
namespace morvat {
class TMORVATQuery;
}
namespace ui {
class TDataGrid;
class TStatusBar;
}  // namespace ui

namespace tolva {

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

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  dataset::TComponent FOwner{nullptr};
  morvat::TMORVATQuery* FQuery;
  dataset::TDataSource* FSource;
  ui::TDataGrid* FGrid;
  ui::TStatusBar* FStatusBar;
  QPushButton* FFelter;
  TSQLForm* FSQLForm;
  TTableFeltForm* FTableFeltForm;
};

// The display rules of a query result's grid: a plain string column wider
// than 30 characters is shown 30 wide, a plain floating-point column with
// "###,###,##0.00" (currency and integer columns keep their own), a boolean
// column 4 wide as "Ja" and "Nej".
void ApplyResultDisplayRules(ui::TDataGrid& Grid);

}  // namespace tolva
