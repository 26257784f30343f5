#include "platform/ui/data_grid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include "platform/dataset/fields.h"
#include "platform/ui/lookup_edit.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"
#include "testing/dataset/dataset_fixture.h"
#include "testing/ui/ui_fixture.h"

namespace {

using namespace dataset;
using mtest::CustomerNumber;
using ui::QStr;

// An editable grid of ten rows over twelve customers in a window.
class DataGrid : public mtest::TCustomerFixture {
 protected:
  DataGrid() : mtest::TCustomerFixture(12) {
    auto* layout = new QVBoxLayout(&Window);
    Grid = new ui::TDataGrid(&Window);
    Grid->SetColumns(
        {{.FieldName = u"Konto", .Title = QStringLiteral("Kundenr")},
         {.FieldName = u"Navn"},
         {.FieldName = u"Antal"},
         {.FieldName = u"SendEmail", .CheckBox = true},
         {.FieldName = u"PBSStatus",
          .PickTexts = {QStringLiteral("Skærm"), QStringLiteral("Printer"),
                        QStringLiteral("e-mail")},
          .PickCodes = {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}},
         {.FieldName = u"Dato", .ReadOnly = true}});
    Grid->SetDataSource(&Source);
    layout->addWidget(Grid);
    Other = new QLineEdit(&Window);
    layout->addWidget(Other);
    const int rowHeight = Grid->View()->verticalHeader()->defaultSectionSize();
    Window.resize(700, Grid->View()->horizontalHeader()->sizeHint().height() + 10 * rowHeight + 40);
    Window.show();
    QApplication::setActiveWindow(&Window);
    DataSet->Open();
    // Wide enough for the columns the fields give: no horizontal scroll bar
    // takes a row.
    Window.resize(Grid->View()->horizontalHeader()->length() + 80, Window.height());
    Grid->setFocus();
  }

  void Key(int Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
    QWidget* target =
        QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : Grid->View();
    QTest::keyClick(target, static_cast<Qt::Key>(Key), Modifiers);
  }
  void Type(const QString& Text) { QTest::keyClicks(QApplication::focusWidget(), Text); }
  QString Field(const char16_t* Name) { return QStr(DataSet->FieldByName(Name)->AsString()); }
  void GoToColumn(int Column) { Grid->SetCurrentColumn(Column); }

  QWidget Window;
  ui::TDataGrid* Grid;
  QLineEdit* Other;
};

TEST_F(DataGrid, CheckBoxAndPickListColumnsShowTextsForValues) {
  DataSet->Edit();
  DataSet->FieldByName(u"PBSStatus")->SetAsString(u"1");
  DataSet->Post();
  DataSet->Next();
  DataSet->Edit();
  DataSet->FieldByName(u"PBSStatus")->SetAsString(u"7");
  DataSet->Post();
  ui::TDataSetModel& model = *Grid->Model();
  EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Kundenr"));
  EXPECT_EQ(model.CellText(0, 3), QStringLiteral("Nej"));
  EXPECT_EQ(model.CellText(1, 3), QStringLiteral("Ja"));
  EXPECT_EQ(model.CellText(0, 4), QStringLiteral("Printer"));
  EXPECT_EQ(model.CellText(1, 4), QStringLiteral("7"));  // a code outside the list
  EXPECT_FALSE(model.flags(model.index(0, 5)) & Qt::ItemIsEditable);
  EXPECT_TRUE(model.flags(model.index(0, 1)) & Qt::ItemIsEditable);
}

// Typing in a cell edits the record; the text reaches the field when the
// cell is left; leaving the row posts.
TEST_F(DataGrid, TypingEditsAndLeavingTheRowPosts) {
  GoToColumn(1);
  Key(Qt::Key_X);
  ASSERT_TRUE(Grid->EditorOpen());
  EXPECT_EQ(DataSet->State(), dsEdit);
  Type(QStringLiteral("yz"));
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("Kunde 1"));
  Key(Qt::Key_Tab);
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("xyz"));
  EXPECT_EQ(DataSet->State(), dsEdit);
  Key(Qt::Key_Down);
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(Field(u"Konto"), QStr(CustomerNumber(2)));
  DataSet->First();
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("xyz"));
}

// A record posted or cancelled by other means than the grid's keys (a
// navigator, a command) closes the open cell, which would otherwise write
// into a record no longer in edit.
TEST_F(DataGrid, PostingOrCancellingClosesTheOpenCell) {
  for (const bool post : {true, false}) {
    SCOPED_TRACE(post ? "post" : "cancel");
    GoToColumn(1);
    Key(post ? Qt::Key_X : Qt::Key_Z);
    ASSERT_TRUE(Grid->EditorOpen());
    if (post)
      DataSet->Post();
    else
      DataSet->Cancel();
    EXPECT_FALSE(Grid->EditorOpen());
    EXPECT_EQ(DataSet->State(), dsBrowse);
    EXPECT_EQ(Field(u"Navn"), QStringLiteral("x"));
    GoToColumn(0);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
  }
}

TEST_F(DataGrid, PickListAndCheckBoxEditorsStoreCodes) {
  GoToColumn(4);
  Key(Qt::Key_F2);
  auto* box = qobject_cast<QComboBox*>(QApplication::focusWidget());
  ASSERT_NE(box, nullptr);
  box->setCurrentIndex(2);
  Key(Qt::Key_Tab);
  EXPECT_EQ(Field(u"PBSStatus"), QStringLiteral("2"));
  GoToColumn(3);
  Key(Qt::Key_F2);
  box = qobject_cast<QComboBox*>(QApplication::focusWidget());
  ASSERT_NE(box, nullptr);
  box->setCurrentText(QStringLiteral("Ja"));
  DataSet->Post();
  EXPECT_TRUE(DataSet->FieldByName(u"SendEmail")->AsBoolean());
}

TEST_F(DataGrid, InsertDownOnTheLastRowAppendsEscCancels) {
  const int count = DataSet->Store().Count();
  Key(Qt::Key_Insert);
  EXPECT_EQ(DataSet->State(), dsInsert);
  Key(Qt::Key_Escape);
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(DataSet->Store().Count(), count);
  DataSet->Last();
  Key(Qt::Key_Down);
  EXPECT_EQ(DataSet->State(), dsInsert);
  EXPECT_TRUE(DataSet->Eof() || DataSet->State() == dsInsert);
  // An untouched new row is not followed by another.
  Key(Qt::Key_Down);
  EXPECT_EQ(DataSet->State(), dsInsert);
  GoToColumn(0);
  Key(Qt::Key_A);
  Type(QStringLiteral("9"));
  GoToColumn(1);
  Key(Qt::Key_N);
  Key(Qt::Key_Up);
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(DataSet->Store().Count(), count + 1);
  // The grid is not editable when read-only, nor where the source is.
  Grid->SetReadOnly(true);
  Key(Qt::Key_Insert);
  EXPECT_EQ(DataSet->State(), dsBrowse);
}

// Tab and Shift+Tab go from column to column and across records: from the
// last column to the next record's first (a new record after the last one),
// from the first to the previous record's last. A cell open for typing goes
// on in the next cell while the record is in edit; once the record is
// posted, no cell is open until the user types again, so nothing typed is
// stored in a record out of edit.
TEST_F(DataGrid, TabGoesAcrossColumnsAndRecords) {
  const int last = 5;  // "Dato", read-only
  const auto at = [&] {
    return std::pair{QStr(DataSet->FieldByName(u"Konto")->AsString()), Grid->CurrentColumn()};
  };
  GoToColumn(4);
  Key(Qt::Key_Tab);
  EXPECT_EQ(at(), std::pair(QStr(CustomerNumber(1)), last));
  Key(Qt::Key_Tab);
  EXPECT_EQ(at(), std::pair(QStr(CustomerNumber(2)), 0));
  Key(Qt::Key_Backtab);
  EXPECT_EQ(at(), std::pair(QStr(CustomerNumber(1)), last));
  Key(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(at(), std::pair(QStr(CustomerNumber(1)), 4));

  // Typed on the first record (BackSpace opens the cell emptied, as a key
  // typed opens it with that key): Tab carries the open cell along the record, through the
  // read-only column, and posts it on the way to the next one.
  GoToColumn(1);
  Key(Qt::Key_Backspace);
  ASSERT_TRUE(Grid->EditorOpen());
  Type(QStringLiteral("Ny"));
  Key(Qt::Key_Tab);
  EXPECT_TRUE(Grid->EditorOpen());
  EXPECT_EQ(Grid->CurrentColumn(), 2);
  for (int i = 0; i < 3; ++i)
    Key(Qt::Key_Tab);
  EXPECT_EQ(Grid->CurrentColumn(), last);
  EXPECT_FALSE(Grid->EditorOpen());
  EXPECT_EQ(DataSet->State(), dsEdit);
  Key(Qt::Key_Tab);
  EXPECT_EQ(at(), std::pair(QStr(CustomerNumber(2)), 0));
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_FALSE(Grid->EditorOpen());
  Key(Qt::Key_Tab);
  EXPECT_EQ(at(), std::pair(QStr(CustomerNumber(2)), 1));
  EXPECT_EQ(DataSet->State(), dsBrowse);

  // From the last column of the last record to a new record, open for
  // typing in its first column.
  DataSet->Last();
  GoToColumn(1);
  Key(Qt::Key_X);
  Key(Qt::Key_Tab);
  GoToColumn(last);
  const int count = DataSet->Store().Count();
  Key(Qt::Key_Tab);
  EXPECT_EQ(DataSet->State(), dsInsert);
  EXPECT_EQ(Grid->CurrentColumn(), 0);
  Key(Qt::Key_K);
  Type(QStringLiteral("99"));
  Key(Qt::Key_Tab);
  EXPECT_EQ(Field(u"Konto"), QStringLiteral("k99"));
  Key(Qt::Key_Up);
  EXPECT_EQ(DataSet->Store().Count(), count + 1);
  DataSet->First();
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("Ny"));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// The window losing a row while a cell is open (a scroll bar appearing, the
// window made smaller) keeps the cell and what was typed in it.
TEST_F(DataGrid, AnOpenCellSurvivesTheWindowLosingRows) {
  DataSet->MoveBy(2);
  GoToColumn(1);
  Key(Qt::Key_X);
  ASSERT_TRUE(Grid->EditorOpen());
  const int rows = Grid->Model()->rowCount();
  Window.resize(Window.width(),
                Window.height() - 3 * Grid->View()->verticalHeader()->defaultSectionSize());
  QApplication::processEvents();
  ASSERT_LT(Grid->Model()->rowCount(), rows);
  EXPECT_TRUE(Grid->EditorOpen());
  Type(QStringLiteral("yz"));
  Key(Qt::Key_Tab);
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("xyz"));
  EXPECT_EQ(Grid->CurrentColumn(), 2);
}

// The draft's customer column: typing opens the customers' list, which
// follows the key typed; Enter takes the record chosen in it.
TEST_F(DataGrid, LookupColumnChoosesARecordOfAnotherDataSet) {
  TComponent owner(nullptr);
  auto* others = new mtest::TMemoryDataSet(&owner, mtest::MakeCustomers(40));
  TDataSource otherSource(nullptr);
  otherSource.SetDataSet(others);
  others->Open();
  Grid->SetColumns(
      {{.FieldName = u"Navn",
        .LookupSource = &otherSource,
        .LookupKeyField = u"Konto",
        .LookupColumns = {u"Konto", u"PBSStatus", u"Navn", u"PostNr", u"Dato", u"Antal"}}});
  GoToColumn(0);
  Key(Qt::Key_K);
  auto* lookup = qobject_cast<ui::TLookupEdit*>(QApplication::focusWidget());
  ASSERT_NE(lookup, nullptr);
  EXPECT_TRUE(lookup->DroppedDown());
  Type(QStringLiteral("00003"));
  EXPECT_EQ(QStr(others->FieldByName(u"Konto")->AsString()), QStr(CustomerNumber(30)));
  Key(Qt::Key_Down);
  Key(Qt::Key_Return);
  EXPECT_FALSE(lookup->DroppedDown());
  EXPECT_EQ(lookup->text(), QStr(CustomerNumber(31)));
  Key(Qt::Key_Return);
  QApplication::processEvents();  // the delegate closes its editor from the event loop
  EXPECT_FALSE(Grid->EditorOpen());
  EXPECT_EQ(Field(u"Navn"), QStr(CustomerNumber(31)));
  otherSource.SetDataSet(nullptr);
}

TEST_F(DataGrid, TypingNeedsAnAutomaticEditThatTheSourceAllows) {
  Source.AutoEdit = false;
  GoToColumn(1);
  Key(Qt::Key_X);
  EXPECT_FALSE(Grid->EditorOpen());
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("Kunde 1"));
}

// A text the field refuses: its error, the text stays in the cell, the
// record stays in edit; the row cannot be left until it is put right.
TEST_F(DataGrid, ARefusedValueKeepsTheCellInEdit) {
  GoToColumn(2);
  Key(Qt::Key_Q);
  ASSERT_TRUE(Grid->EditorOpen());
  Key(Qt::Key_Tab);
  ASSERT_EQ(Errors.size(), 1);
  EXPECT_TRUE(Grid->EditorOpen());
  EXPECT_EQ(Grid->EditorText(), QStringLiteral("q"));
  EXPECT_EQ(DataSet->State(), dsEdit);
  Key(Qt::Key_Down);
  EXPECT_EQ(Errors.size(), 2);
  EXPECT_EQ(Field(u"Konto"), QStr(CustomerNumber(1)));
  EXPECT_EQ(DataSet->State(), dsEdit);
  EXPECT_THROW(DataSet->Post(), rtl::EConvertError);
  auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(edit, nullptr);
  edit->setText(QStringLiteral("42"));
  DataSet->Post();
  EXPECT_EQ(DataSet->FieldByName(u"Antal")->AsInteger(), 42);
}

TEST_F(DataGrid, EventsOfColumnExitEnterAndFooter) {
  std::vector<std::u16string> exited;
  Grid->OnColExit = [&](ui::TDataGrid*, TField* Field) { exited.push_back(Field->FieldName()); };
  int entered = 0;
  Grid->OnEnter = [&](ui::TDataGrid*) { ++entered; };
  int footers = 0;
  Grid->OnFooter = [&](ui::TDataGrid* G) {
    ++footers;
    double sum = 0;
    const auto& store = static_cast<mtest::TMemoryDataSet*>(G->DataSet())->Store();
    sum = store.Count();
    G->SetFooterText(u"Antal", QString::number(sum));
  };
  Grid->SetShowFooter(true);
  Other->setFocus();
  Grid->setFocus();
  EXPECT_EQ(entered, 1);
  GoToColumn(0);
  GoToColumn(2);
  GoToColumn(1);
  EXPECT_EQ(exited, (std::vector<std::u16string>{u"Konto", u"Antal"}));

  struct TCase {
    const char* Name;
    std::function<void()> Change;
    QString Footer;
  };
  const std::vector<TCase> cases = {
      {"open",
       [&] {
         DataSet->Close();
         DataSet->Open();
       },
       QStringLiteral("12")},
      {"post",
       [&] {
         DataSet->Insert();
         DataSet->FieldByName(u"Navn")->SetAsString(u"ny");
         DataSet->Post();
       },
       QStringLiteral("13")},
      {"delete", [&] { DataSet->Delete(); }, QStringLiteral("12")},
      {"refresh",
       [&] {
         DataSet->Store().Remove(0);
         DataSet->Refresh();
       },
       QStringLiteral("11")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int before = footers;
    c.Change();
    EXPECT_GT(footers, before);
    EXPECT_EQ(Grid->FooterText(2), c.Footer);
  }
  // Scrolling alone does not recompute it.
  const int before = footers;
  DataSet->Next();
  EXPECT_EQ(footers, before);
}

// Row styles: colour and boldness from the row's own values.
TEST_F(DataGrid, RowStyleAndGroupBands) {
  Grid->SetOnRowStyle([](TDataSet* DS, ui::TRowStyle& Style) {
    const int antal = DS->FieldByName(u"Antal")->AsInteger();
    if (antal % 3 == 0) {
      Style.Color = QColor(0xFF, 0x00, 0x00);
      Style.Bold = true;
    } else if (antal % 3 == 1) {
      Style.Color = QColor(0x00, 0x00, 0xFF);
    }
  });
  ui::TDataSetModel& model = *Grid->Model();
  EXPECT_EQ(model.data(model.index(2, 0), Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
  EXPECT_TRUE(model.data(model.index(2, 1), Qt::FontRole).value<QFont>().bold());
  EXPECT_EQ(model.data(model.index(0, 1), Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 255));
  EXPECT_FALSE(model.data(model.index(1, 1), Qt::ForegroundRole).isValid());

  // Customers i have the date 2024-01-01 + i / 3: groups of three.
  Grid->SetGroupFieldName(u"Dato");
  std::vector<int> banded;
  for (int row = 0; row < model.rowCount(); ++row)
    if (model.GroupBand(row)) banded.push_back(row);
  EXPECT_EQ(banded, (std::vector<int>{0, 2, 5, 8}));
  EXPECT_TRUE(model.GroupBand(0)->startsWith(QStringLiteral("Dato: ")));
  // Named as its column is headed where the grid heads it.
  std::vector<ui::TGridColumn> columns = model.Columns();
  columns[5].Title = QStringLiteral("Bilagsdato");
  Grid->SetColumns(columns);
  EXPECT_TRUE(model.GroupBand(0)->startsWith(QStringLiteral("Bilagsdato: ")));
  const int height = Grid->View()->verticalHeader()->defaultSectionSize();
  EXPECT_EQ(Grid->View()->rowHeight(2), 2 * height);
  EXPECT_EQ(Grid->View()->rowHeight(3), height);
  EXPECT_FALSE(Grid->grab().isNull());
}

TEST_F(DataGrid, RunTimeSwitchesOfSelectionAndEnabledState) {
  Grid->SetRowSelect(true);
  DataSet->MoveBy(3);
  EXPECT_EQ(Grid->View()->selectionModel()->selectedIndexes().size(), Grid->ColumnCount());
  Grid->SetRowSelect(false);
  EXPECT_EQ(Grid->View()->selectionModel()->selectedIndexes().size(), 1);
  Grid->setEnabled(false);
  Key(Qt::Key_Down);
  EXPECT_EQ(Field(u"Konto"), QStr(CustomerNumber(4)));
}

// While a long command holds the interface thread, the grid repaints its
// highlighted row on request and nothing else runs meanwhile.
TEST_F(DataGrid, RepaintNowRunsNoOtherEvent) {
  bool ran = false;
  QMetaObject::invokeMethod(
      &Window, [&] { ran = true; }, Qt::QueuedConnection);
  DataSet->MoveBy(5);
  Grid->RepaintNow();
  EXPECT_FALSE(ran);
  EXPECT_EQ(Grid->View()->currentIndex().row(), Grid->Model()->CurrentRow());
  QApplication::processEvents();
  EXPECT_TRUE(ran);
}

}  // namespace
