/*
 * Lets the user pick a table and some of its columns, then has the saved-queries window show them.
 * Showing the window fills the table list, and a click on a table opens it just long enough to
 * read its column names. The button builds a statement from the selected columns and hands it over
 * through the memo of the SQL form, whose text RunMemoStatement then runs. FTable serves to read
 * column names; the rows come from the query window's own query.
 */
#include "app/forms/table_felt_form.h"

#include <algorithm>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/forms/sql_form.h"
#include "engine/components/components_unit.h"
#include "engine/components/session_component.h"
#include "engine/components/table_component.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/strings.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

// The window lists and queries the application's own database.
constexpr char16_t FieldsDatabaseName[] = u"TOLVA";

}  // namespace

// Returns three lines. STAMOPL with Konto and Navn gives "SELECT Konto ,Navn", "FROM STAMOPL" and
// a tab with "ORDER BY Konto". Without columns the first and last lines would lack their names, so
// ShowData stops before calling it.
std::vector<std::u16string> FieldsStatement(const std::u16string& Table,
                                            const std::vector<std::u16string>& Columns) {
  std::u16string select = u"SELECT ";
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    if (i > 0) select += u" ,";
    select += Columns[i];
  }
  std::u16string order = u"\tORDER BY ";
  if (!Columns.empty()) order += Columns.front();
  return {select, u"FROM " + Table, order};
}

TTableFeltForm::TTableFeltForm(TSQLGenForm& QueryWindow, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FQueryWindow(QueryWindow) {
  setObjectName(QStringLiteral("TableFeltForm"));
  setWindowTitle(QStringLiteral("Tabeller og felter"));
  ui::SetStayOnTop(this);
  resize(310, 500);
  // Beside the saved-queries window, wholly on the screen.
  ui::PlaceWhenShown(this, &QueryWindow);
  // Owned by FOwner, a member of the form, so there is no delete for it here.
  FTable = new morvat::TMORVATTable(&FOwner);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* toolBar = new QToolBar(this);
  FShowData = new QToolButton(toolBar);
  FShowData->setObjectName(QStringLiteral("ShowData"));
  FShowData->setText(QStringLiteral("Vis data i den markerede tabel og felter"));
  FShowData->setToolTip(FShowData->text());
  toolBar->addWidget(FShowData);
  layout->addWidget(toolBar);

  auto* groups = new QHBoxLayout();
  auto* tables = new QGroupBox(QStringLiteral("Tabeller"), this);
  auto* tablesLayout = new QVBoxLayout(tables);
  FTableList = new QListWidget(tables);
  FTableList->setObjectName(QStringLiteral("TableList"));
  tablesLayout->addWidget(FTableList);
  auto* fields = new QGroupBox(QStringLiteral("Felter"), this);
  auto* fieldsLayout = new QVBoxLayout(fields);
  FFieldList = new QListWidget(fields);
  FFieldList->setObjectName(QStringLiteral("FieldList"));
  // Several columns can be selected together; ShowData takes them in list order.
  FFieldList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  fieldsLayout->addWidget(FFieldList);
  groups->addWidget(tables);
  groups->addWidget(fields);
  layout->addLayout(groups, 1);

  ui::On(FTableList, &QListWidget::itemClicked,
         [this](QListWidgetItem* Item) { TableClicked(Item); });
  ui::OnClick(FShowData, [this] { ShowData(); });
}

TTableFeltForm::~TTableFeltForm() = default;

// Fills the list anew at each showing, so tables created or dropped meanwhile are accounted for.
// The guard is there because this runs inside Qt's event handling, which an exception must not
// cross.
void TTableFeltForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  ui::Guarded([&] {
    FTableList->clear();
    FillTableList();
  });
}

// Appends without clearing; showEvent empties the list first, or the names would appear twice.
void TTableFeltForm::FillTableList() {
  rtl::TWideStringList names;
  morvat::GetDefaultSession()->GetTableNames(FieldsDatabaseName, names);
  for (int i = 0; i < names.Count(); ++i) {
    // The result tables that the engine keeps for the program's open
    // queries carry numbers for names; they are no tables of the user's.
    const std::u16string& name = names[i];
    // A name such as "104" is skipped and "A104" is kept. The test for empty is needed because
    // all_of is true of an empty name.
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
      continue;
    FTableList->addItem(ui::QStr(name));
  }
}

// The table is closed before its name changes, and the old columns go even when Item is null. If
// Open throws, the field list stays empty rather than showing another table's columns.
void TTableFeltForm::TableClicked(QListWidgetItem* Item) {
  FTable->Close();
  FFieldList->clear();
  if (Item == nullptr) return;
  FTable->SetDatabaseName(FieldsDatabaseName);
  FTable->SetTableName(ui::U16(Item->text()));
  FTable->Open();
  for (int i = 0; i < FTable->FieldCount(); ++i)
    FFieldList->addItem(ui::QStr(FTable->Fields()[i]->FieldName()));
  // The names have been copied to the list, so the table need not stay open.
  FTable->Close();
}

void TTableFeltForm::ShowData() {
  std::vector<std::u16string> columns;
  // Walks the list from the top, so the order of selecting does not matter; the topmost selected
  // column also becomes the one sorted by.
  for (int i = 0; i < FFieldList->count(); ++i)
    if (FFieldList->item(i)->isSelected()) columns.push_back(ui::U16(FFieldList->item(i)->text()));
  QPlainTextEdit* memo = FQueryWindow.SQLForm()->Memo();
  // Emptied before the check, so a press with no column selected leaves no old statement behind.
  memo->clear();
  if (columns.empty()) {
    ui::ShowMessage(QStringLiteral("Der er ikke afmærket nogle felter."));
    return;
  }
  const QListWidgetItem* table = FTableList->currentItem();
  const std::u16string tableName = table != nullptr ? ui::U16(table->text()) : std::u16string();
  QStringList lines;
  for (const std::u16string& line : FieldsStatement(tableName, columns))
    lines.append(ui::QStr(line));
  memo->setPlainText(lines.join(QLatin1Char('\n')));
  // Runs the memo's text, so the memo has to be filled first.
  FQueryWindow.RunMemoStatement();
}

}  // namespace tolva
