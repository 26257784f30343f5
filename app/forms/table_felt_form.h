#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "platform/dataset/component.h"

class QListWidget;
class QListWidgetItem;
class QToolButton;

namespace morvat {
class TMORVATTable;
}

namespace tolva {

class TSQLGenForm;

// "Tabeller og felter": the tables of the application's database and the
// columns of the table clicked; the button shows the chosen columns of the
// table in the saved-queries window. Stays on top, 310 x 500.
class TTableFeltForm : public QWidget {
  Q_OBJECT

 public:
  explicit TTableFeltForm(TSQLGenForm& QueryWindow, QWidget* Parent = nullptr);
  ~TTableFeltForm() override;

  QListWidget* TableList() const { return FTableList; }
  QListWidget* FieldList() const { return FFieldList; }
  QToolButton* ShowDataButton() const { return FShowData; }

  // The table list from the engine session's table names of the database.
  void FillTableList();
  // The field list from the columns of the table of the item, in order.
  void TableClicked(QListWidgetItem* Item);
  // "Vis data i den markerede tabel og felter".
  void ShowData();

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  TSQLGenForm& FQueryWindow;
  dataset::TComponent FOwner{nullptr};
  morvat::TMORVATTable* FTable;
  QListWidget* FTableList;
  QListWidget* FFieldList;
  QToolButton* FShowData;
};

// The statement that shows Columns of Table: "SELECT " + the names
// separated by " ,", "FROM " + the table, and a tab + "ORDER BY " + the
// first name (whole, however long).
std::vector<std::u16string> FieldsStatement(const std::u16string& Table,
                                            const std::vector<std::u16string>& Columns);

}  // namespace tolva
