#pragma once

#include <QWidget>

namespace dataset {
class TDataSource;
}
namespace ui {
class TDBNavigator;
}  // namespace ui

namespace tolva {

// "SQL kørsler til udskrifter": edits the saved queries (the SQLAFG rows of
// the data source given): name, start text, the limited columns, the report
// name and the statement, with a navigator. Stays on top.
class TSQLGenEditForm : public QWidget {
  Q_OBJECT

 public:
  TSQLGenEditForm(dataset::TDataSource& SqlAfg, QWidget* Parent = nullptr);
  ui::TDBNavigator* Navigator() const { return FNavigator; }

 private:
  ui::TDBNavigator* FNavigator;
};

}  // namespace tolva
