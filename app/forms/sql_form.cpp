/*
 * Builds the saved-queries window with its query, result grid and status line, and the separate
 * memo window that holds the statement. RunMemoStatement carries the memo's text into the query
 * and opens it; the rows reach the grid through a data source, and the display rules then set
 * formats, widths and checkbox texts. Query and source belong to a component owner and the widgets
 * to Qt, so the order of destruction matters.
 */
#include "app/forms/sql_form.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <vector>

#include "app/data_module.h"
#include "app/forms/sql_gen_edit_form.h"
#include "app/forms/table_felt_form.h"
#include "app/saved_queries.h"
#include "engine/components/query_component.h"
#include "platform/dataset/data_source.h"
#include "platform/dataset/fields.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

// The database the saved queries read.
constexpr char16_t QueryDatabaseName[] = u"TOLVA";

}  // namespace

TSQLForm::TSQLForm(QWidget* Parent) : QWidget(Parent, Qt::Window) {
  setObjectName(QStringLiteral("SQLForm"));
  setWindowTitle(QStringLiteral("SQL til beregning af statistik"));
  ui::SetStayOnTop(this);
  auto* layout = new QVBoxLayout(this);
  FMemo = new QPlainTextEdit(this);
  FMemo->setObjectName(QStringLiteral("Memo"));
  layout->addWidget(FMemo);
  resize(500, 400);
  // Beside the saved-queries window that owns it, wholly on the screen.
  ui::PlaceWhenShown(this, Parent);
}

TSQLGenForm::TSQLGenForm(QWidget* Parent) : QWidget(Parent, Qt::Window) {
  setObjectName(QStringLiteral("SQLGenForm"));
  setWindowTitle(QStringLiteral("Forespørgsler og udskrifter"));
  FQuery = new morvat::TMORVATQuery(&FOwner);
  FQuery->SetDatabaseName(QueryDatabaseName);
  FSource = new dataset::TDataSource(&FOwner);
  FSource->SetDataSet(FQuery);
  auto* layout = new QVBoxLayout(this);
  FFelterRow = new QHBoxLayout();
  FFelter = new QPushButton(QStringLiteral("Felter"), this);
  FFelterRow->addWidget(FFelter);
  FFelterRow->addStretch();
  layout->addLayout(FFelterRow);
  FGrid = new ui::TDataGrid(this);
  FGrid->SetReadOnly(true);
  FGrid->SetRowSelect(true);
  FGrid->SetDataSource(FSource);
  layout->addWidget(FGrid, 1);
  FStatusBar = new ui::TStatusBar({0}, this);
  layout->addWidget(FStatusBar);
  FSQLForm = new TSQLForm(this);
  FTableFeltForm = new TTableFeltForm(*this, this);
  ui::OnClick(FFelter, [this] { FTableFeltForm->show(); });
  resize(800, 600);
  ui::PlaceWhenShown(this);
}

// Members are destroyed after this body but before QWidget deletes its child widgets. The data
// source under FOwner would thus go while the grid still exists, so the grid is unbound first. FDM
// is null unless a data module was attached.
TSQLGenForm::~TSQLGenForm() {
  FGrid->SetDataSource(nullptr);
  if (FDM != nullptr) FDM->DSSqlAfg->OnDataChange = nullptr;
}

// The query is closed before its statement is replaced, and opened before the display rules and
// the count, since both read the result.
void TSQLGenForm::RunMemoStatement() {
  const ui::TWaitCursor hourglass;
  FQuery->Close();
  rtl::TWideStringList statement;
  statement.SetText(ui::U16(FSQLForm->Memo()->toPlainText()));
  FQuery->SetSQL(statement);
  FQuery->SetDatabaseName(QueryDatabaseName);
  FQuery->Open();
  ApplyResultDisplayRules(*FGrid);
  FStatusBar->SetPanelText(0, QStringLiteral(" Antal poster i denne forespørgsel: ") +
                                  QString::number(FQuery->RecordCount()));
}

// The other windows are top-level windows of their own, so they are closed explicitly. FEditForm
// starts as null and may still be so.
void TSQLGenForm::closeEvent(QCloseEvent* Event) {
  FSQLForm->close();
  FTableFeltForm->close();
  if (FEditForm != nullptr) FEditForm->close();
  QWidget::closeEvent(Event);
}

void ApplyResultDisplayRules(ui::TDataGrid& Grid) {
  dataset::TDataSet* data = Grid.DataSet();
  if (data == nullptr) return;
  // The fields take their formats; the grid shows the widths given in
  // characters.
  const std::vector<int> chars = FormatResultFields(*data);
  // At least 1, so that a font reporting no average width cannot reduce the columns to the 8
  // pixels of margin.
  const int charWidth = std::max(1, QFontMetrics(Grid.View()->font()).averageCharWidth());
  std::vector<ui::TGridColumn> columns;
  std::vector<int> widths;
  for (int i = 0; i < data->FieldCount(); ++i) {
    const dataset::TField& field = *data->Fields()[i];
    ui::TGridColumn column;
    column.FieldName = field.FieldName();
    const int width = chars[static_cast<std::size_t>(i)];
    // With characters averaging 7 pixels, a width of 30 gives 30 * 7 + 8 = 218 pixels. A width of
    // 0 leaves the column's default.
    if (width > 0) column.Width = width * charWidth + 8;
    if (field.DataType() == dataset::ftBoolean) {
      column.CheckBox = true;
      column.CheckedText = QStringLiteral("Ja");
      column.UncheckedText = QStringLiteral("Nej");
    }
    // Kept in a separate list because columns is moved into the grid before the last loop needs
    // the widths.
    widths.push_back(column.Width);
    columns.push_back(std::move(column));
  }
  Grid.SetColumns(std::move(columns));
  // A grid already bound to the same fields keeps its widths: set them.
  for (std::size_t i = 0; i < widths.size(); ++i)
    if (widths[i] > 0) Grid.SetColumnWidth(static_cast<int>(i), widths[i]);
}

}  // namespace tolva
