/*
 * Runs a grid over an in-memory dataset of fifty customers and checks that the view and the
 * dataset stay in step in both directions. Moves, edits and state changes made on the dataset must
 * show up in the model's rows, while picked rows and key presses in the view must move the
 * dataset. The fixture opens the dataset on the first customer with a ten-row window, and the
 * expected row numbers in the tests count from there. Two tests lay out further grids on the same
 * source, and one hangs a detail dataset on it.
 */
#include "platform/ui/dataset_model.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTableView>

#include "platform/rtl/unicode_text.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/qt_text.h"
#include "testing/dataset/dataset_fixture.h"
#include "testing/ui/ui_fixture.h"

namespace {

using namespace dataset;
using mtest::CustomerNumber;
using ui::QStr;

// A grid of ten rows over fifty customers, shown offscreen.
class DataSetModel : public mtest::TCustomerFixture {
 protected:
  DataSetModel() {
    Grid.SetColumns({{.FieldName = u"Konto"}, {.FieldName = u"Navn"}, {.FieldName = u"Belob"}});
    Grid.SetDataSource(&Source);
    const int rowHeight = Grid.View()->verticalHeader()->defaultSectionSize();
    // The height sets the size of the record window: header, ten rows of the default height and 6
    // pixels to spare. The tests' row numbers, such as 9 for the bottom row, depend on it.
    Grid.resize(500, Grid.View()->horizontalHeader()->sizeHint().height() + 10 * rowHeight + 6);
    Grid.show();
    DataSet->Open();
    // Wide enough for the columns the fields give: no horizontal scroll bar
    // takes a row.
    Grid.resize(Grid.View()->horizontalHeader()->length() + 60, Grid.height());
  }

  ui::TDataSetModel& Model() { return *Grid.Model(); }
  QString Cell(int Row, int Column) { return Model().CellText(Row, Column); }
  int ViewRow() { return Grid.View()->currentIndex().row(); }
  // Reads the field from the dataset and not through the model, so comparing it with Cell sets two
  // separate paths to the record against each other.
  QString CurrentKonto() { return QStr(DataSet->FieldByName(u"Konto")->AsString()); }

  ui::TDataGrid Grid;
};

TEST_F(DataSetModel, RowsAreTheWindowOfRecordsAroundTheCurrentOne) {
  EXPECT_EQ(Model().rowCount(), 10);
  EXPECT_EQ(Cell(0, 0), QStr(CustomerNumber(1)));
  EXPECT_EQ(Cell(9, 1), QStringLiteral("Kunde 10"));
  DataSet->MoveBy(25);
  EXPECT_EQ(Model().rowCount(), 10);
  EXPECT_EQ(Cell(Model().CurrentRow(), 0), CurrentKonto());
  // Moving 25 from customer 1 makes customer 26 current. The window follows just far enough to
  // hold it, so it now covers customers 17 to 26 and the current one is in the bottom row.
  EXPECT_EQ(Cell(9, 0), QStr(CustomerNumber(26)));
}

// A text handed out keeps its characters while later cells of its column
// are asked, held as a string or inside the view's answer, also when the
// later text is shorter, longer or empty; one let go of makes room for the
// next.
TEST_F(DataSetModel, TextsHandedOutKeepTheirCharacters) {
  DataSet->Edit();
  // The pending, unposted empty name makes row 0 a cell that exists but has no text, which must
  // come back empty and not null.
  DataSet->FieldByName(u"Navn")->SetAsString(u"");
  // The three texts are kept alive while rows 3 and 9 of the same column are asked below. If the
  // model wrote into storage they still share, their characters would change under them.
  const QString first = Cell(0, 1);
  const QVariant second = Model().data(Model().index(1, 1));
  const QString third = Cell(2, 1);
  EXPECT_TRUE(first.isEmpty());
  EXPECT_FALSE(first.isNull());
  EXPECT_EQ(Cell(3, 1), QStringLiteral("Kunde 4"));
  EXPECT_EQ(Cell(9, 1), QStringLiteral("Kunde 10"));
  EXPECT_EQ(second.toString(), QStringLiteral("Kunde 2"));
  EXPECT_EQ(third, QStringLiteral("Kunde 3"));
  // Here each answer is dropped at the end of its statement, so the column's string may be taken
  // again for the next row. Lengths vary from the empty row 0 to "Kunde 10".
  for (int row = 0; row < 10; ++row) {
    EXPECT_EQ(Model().data(Model().index(row, 0)).toString(), QStr(CustomerNumber(row + 1)));
    EXPECT_EQ(Model().data(Model().index(row, 1)).toString(),
              row == 0 ? QString() : QStringLiteral("Kunde %1").arg(row + 1));
  }
  DataSet->Cancel();
  EXPECT_EQ(Cell(0, 1), QStringLiteral("Kunde 1"));
  // Row 10 and column 3 each lie one past the end of the ten rows and three columns. Such a cell
  // gives a null string, which tells it apart from the empty cell above.
  EXPECT_TRUE(Cell(10, 1).isNull());
  EXPECT_TRUE(Cell(0, 3).isNull());
}

TEST_F(DataSetModel, CodeMovingTheDataSetMovesTheHighlightedRow) {
  for (int i = 0; i < 3; ++i)
    DataSet->Next();
  // Customer 4 is still inside the window, so the highlight moves down and the window stays. Last
  // then has to move the window, which puts customer 50 in the bottom row.
  EXPECT_EQ(ViewRow(), 3);
  EXPECT_EQ(Grid.View()->model()->data(Grid.View()->currentIndex()).toString(), CurrentKonto());
  DataSet->Last();
  EXPECT_EQ(ViewRow(), 9);
  EXPECT_EQ(CurrentKonto(), QStr(CustomerNumber(50)));
  DataSet->First();
  EXPECT_EQ(ViewRow(), 0);
}

TEST_F(DataSetModel, PickingARowMovesTheDataSet) {
  Grid.View()->setCurrentIndex(Model().index(6, 1));
  EXPECT_EQ(CurrentKonto(), QStr(CustomerNumber(7)));
  EXPECT_EQ(ViewRow(), 6);
  Grid.View()->setCurrentIndex(Model().index(2, 0));
  // The window still starts at customer 1 after the first pick, so row 2 is customer 3. Had
  // picking row 6 shifted the window, this row would hold another customer.
  EXPECT_EQ(CurrentKonto(), QStr(CustomerNumber(3)));
  EXPECT_EQ(AfterScrolls, 3);  // the open and the two moves
}

TEST_F(DataSetModel, KeysAndScrollBarMoveTheDataSet) {
  Grid.View()->setFocus();
  auto press = [&](int Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, Key, Modifiers);
    // sendEvent delivers the key before it returns, so the dataset's position can be checked
    // directly afterwards.
    QApplication::sendEvent(Grid.View(), &event);
  };
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  EXPECT_EQ(CurrentKonto(), QStr(CustomerNumber(3)));
  press(Qt::Key_PageDown);
  // A page is the ten rows of the window: from customer 3 to customer 13. The row it lands on is
  // not fixed here; the next check asks the view for it.
  EXPECT_EQ(CurrentKonto(), QStr(CustomerNumber(13)));
  EXPECT_EQ(Cell(ViewRow(), 0), CurrentKonto());
  press(Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(CurrentKonto(), QStr(CustomerNumber(50)));
  press(Qt::Key_Up);
  EXPECT_EQ(CurrentKonto(), QStr(CustomerNumber(49)));
  press(Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(CurrentKonto(), QStr(CustomerNumber(1)));
}

// Showing rows reads the record buffers: no fetch, no scroll event, no move,
// also when the row-style event reads the rows' fields.
TEST_F(DataSetModel, PaintingNeverMovesTheDataSet) {
  // Row 4 becomes the active one, away from the first and last rows, so that a row left active by
  // the painting loop would show up in the index compared below.
  DataSet->MoveBy(4);
  int styled = 0;
  Grid.SetOnRowStyle([&](TDataSet* DS, ui::TRowStyle& Style) {
    ++styled;
    if (DS->FieldByName(u"Antal")->AsInteger() % 2 == 0) Style.Bold = true;
  });
  const int fetches = DataSet->FetchCount();
  const int scrolls = AfterScrolls;
  const QString current = CurrentKonto();
  const int active = DataSet->ActiveRecordIndex();
  // grab renders the grid into a pixmap at once, so the painting is over before the counters are
  // compared. The loop after it asks the model for the same roles directly, including the edit
  // text.
  const QPixmap painted = Grid.grab();
  for (int row = 0; row < Model().rowCount(); ++row)
    for (int column = 0; column < Model().columnCount(); ++column)
      for (int role : {Qt::DisplayRole, Qt::EditRole, Qt::ForegroundRole, Qt::FontRole})
        Model().data(Model().index(row, column), role);
  EXPECT_FALSE(painted.isNull());
  EXPECT_GT(styled, 0);
  EXPECT_EQ(DataSet->FetchCount(), fetches);
  EXPECT_EQ(AfterScrolls, scrolls);
  EXPECT_EQ(CurrentKonto(), current);
  EXPECT_EQ(DataSet->ActiveRecordIndex(), active);
  EXPECT_TRUE(Model().data(Model().index(1, 0), Qt::FontRole).value<QFont>().bold());  // Antal 2
  // A row without a style answers the font role with an invalid value, not with a plain font, and
  // the view then uses its own.
  EXPECT_FALSE(Model().data(Model().index(0, 0), Qt::FontRole).isValid());
}

// Each change of the dataset reaches the view: the rows it shows afterwards
// are the dataset's.
TEST_F(DataSetModel, ChangesOfTheDataSetRefreshTheView) {
  // One change and what the view must show after it. Change gets the dataset freshly opened on the
  // first of fifty customers; Rows is the row count expected afterwards.
  struct TCase {
    const char* Name;
    std::function<void(TDataSet*)> Change;
    int Rows;
    // What row CheckRow shows afterwards.
    int CheckRow;
    QString Konto;
  };
  const std::vector<TCase> cases = {
      {"refresh after a change of the store",
       [](TDataSet* DS) {
         // The index counts from zero, so this takes out customer 2 and row 1 shows customer 3
         // after the refresh. The store is changed behind the dataset's back, hence the Refresh.
         static_cast<mtest::TMemoryDataSet*>(DS)->Store().Remove(1);
         DS->Refresh();
       },
       10, 1, QStr(CustomerNumber(3))},
      {"filter",
       [](TDataSet* DS) {
         DS->SetOnFilterRecord([](TDataSet* D, bool& Accept) {
           // Five of the fifty customers pass, the first being customer 10, so the view shrinks
           // from ten rows to five.
           Accept = D->FieldByName(u"Antal")->AsInteger() % 10 == 0;
         });
         DS->SetFiltered(true);
       },
       5, 0, QStr(CustomerNumber(10))},
      {"post",
       [](TDataSet* DS) {
         DS->Edit();
         DS->FieldByName(u"Konto")->SetAsString(u"A0");
         DS->Post();
       },
       10, 0, QStringLiteral("A0")},
      {"delete", [](TDataSet* DS) { DS->Delete(); }, 10, 0, QStr(CustomerNumber(2))},
      {"close", [](TDataSet* DS) { DS->Close(); }, 0, 0, QString()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one dataset, so each starts by undoing the last: the store is replaced while
    // the dataset is closed, and the filter is switched off before opening.
    DataSet->Close();
    DataSet->Store() = std::move(*mtest::MakeCustomers(50));
    DataSet->SetFiltered(false);
    DataSet->Open();
    c.Change(DataSet);
    EXPECT_EQ(Model().rowCount(), c.Rows);
    EXPECT_EQ(Cell(c.CheckRow, 0), c.Konto);
    // After the close case there is no current record or view row to compare.
    if (c.Rows > 0) {
      EXPECT_EQ(Cell(ViewRow(), 0), CurrentKonto());
    }
  }
}

TEST_F(DataSetModel, AMastersMoveRefreshesTheDetailsView) {
  auto details = std::make_shared<mtest::TMemoryStore>(
      std::vector<mtest::TMemoryColumn>{{u"Konto", ftString, 15}, {u"Tekst", ftString, 20}});
  // Customer i gets i lines numbered from 0, so the row count alone tells which master record the
  // details belong to: customer 3 has "linje 0" to "linje 2".
  for (int i = 1; i <= 3; ++i)
    for (int j = 0; j < i; ++j)
      details->AppendRow(
          {Variant(CustomerNumber(i)), Variant(rtl::WideOf("linje " + std::to_string(j)))});
  auto* detail = new mtest::TMemoryDataSet(&Owner, details);
  detail->SetMasterSource(&Source);
  detail->SetMasterFields(u"Konto");
  detail->DetailFields = u"Konto";
  TDataSource detailSource(nullptr);
  detailSource.SetDataSet(detail);
  ui::TDataGrid grid;
  grid.SetDataSource(&detailSource);
  grid.resize(300, 300);
  grid.show();
  detail->Open();
  EXPECT_EQ(grid.Model()->rowCount(), 1);
  DataSet->MoveBy(2);
  EXPECT_EQ(grid.Model()->rowCount(), 3);
  EXPECT_EQ(grid.Model()->CellText(2, 1), QStringLiteral("linje 2"));
  DataSet->Prior();
  EXPECT_EQ(grid.Model()->rowCount(), 2);
  // The detail dataset is created on the heap with Owner, while the source and the grid are
  // locals. Taking it off the source here parts them before the locals are destroyed.
  detailSource.SetDataSet(nullptr);
}

// Counts the paints of a widget.
class TPaintCounter : public QObject {
 public:
  explicit TPaintCounter(QWidget* Widget) { Widget->installEventFilter(this); }
  int Paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* Event) override {
    if (Event->type() == QEvent::Paint) ++Paints;
    // False lets the event go on to the widget, so counting does not stop the painting.
    return false;
  }
};

// While the controls are disabled the view hears nothing and paints
// nothing; enabling them sends one change, the view paints once and shows
// where the dataset stands.
TEST_F(DataSetModel, DisabledControlsFreezeTheViewUntilOneRepaint) {
  // Delivers the paints still waiting from the fixture's show and resizes, which would otherwise
  // be counted below.
  QApplication::processEvents();
  QSignalSpy resets(&Model(), &QAbstractItemModel::modelReset);
  QSignalSpy changes(&Model(), &QAbstractItemModel::dataChanged);
  QSignalSpy refreshed(&Model(), &ui::TDataSetModel::DataRefreshed);
  TPaintCounter paints(Grid.View()->viewport());
  DataSet->DisableControls();
  for (int i = 0; i < 30; ++i) {
    DataSet->Next();
    // Events are run after each step, so that a repaint asked for by any single move would be
    // delivered and counted.
    QApplication::processEvents();
  }
  DataSet->Edit();
  DataSet->FieldByName(u"Navn")->SetAsString(u"Ny");
  DataSet->Post();
  QApplication::processEvents();
  EXPECT_EQ(resets.count() + changes.count() + refreshed.count(), 0);
  EXPECT_EQ(paints.Paints, 0);
  // The dataset is now thirty records further on, but the view's current row stays where it was
  // until the controls are enabled.
  EXPECT_EQ(ViewRow(), 0);
  DataSet->EnableControls();
  QApplication::processEvents();
  EXPECT_EQ(refreshed.count(), 1);
  EXPECT_EQ(paints.Paints, 1);
  EXPECT_EQ(Cell(ViewRow(), 0), CurrentKonto());
  EXPECT_EQ(Cell(ViewRow(), 1), QStringLiteral("Ny"));
}

TEST_F(DataSetModel, ColumnsComeFromTheFieldsWhenNoneAreDesigned) {
  ui::TDataGrid grid;
  grid.SetDataSource(&Source);
  auto* belob = static_cast<TFloatField*>(DataSet->FieldByName(u"Belob"));
  belob->DisplayFormat = u"###,###,##0.00";
  DataSet->FieldByName(u"Navn")->SetDisplayLabel(u"Kundenavn");
  DataSet->FieldByName(u"Antal")->Visible = false;
  // An empty list makes the model take its columns from the visible fields. It is set after the
  // label and visibility changes so that the columns are built with them.
  grid.SetColumns({});
  mtest::TDanishSettings danish;
  // The move asks for more records than there are and ends on the last one, customer 50, whose
  // amount is checked below.
  DataSet->MoveBy(1000);
  ASSERT_EQ(grid.ColumnCount(), 7);
  EXPECT_EQ(grid.Model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Kundenavn"));
  const int row = grid.Model()->CurrentRow();
  EXPECT_EQ(grid.Model()->CellText(row, 4), QStringLiteral("512,50"));
  // The role's value can also carry a vertical flag, so only the right-alignment bit is compared.
  EXPECT_EQ(grid.Model()->data(grid.Model()->index(row, 4), Qt::TextAlignmentRole).toInt() &
                Qt::AlignRight,
            Qt::AlignRight);
  // A name of 40 characters is wider than a post code of 10.
  EXPECT_GT(grid.ColumnWidth(1), grid.ColumnWidth(2));
}

// Columns are wide enough for what they hold: a customer number of fourteen
// characters, an amount of thirteen digits with its separators (and the
// currency's text), a date, the heading; a long text as wide as it was
// designed, or some 32 characters without a design.
TEST_F(DataSetModel, ColumnsAreWideEnoughForWhatTheyHold) {
  mtest::TDanishSettings danish;
  ui::TDataGrid grid;
  grid.SetDataSource(&Source);
  // The widths 60 and 40 are too small for their contents and must be exceeded, while 150 must be
  // kept as it is. Navn appears twice to compare a designed width with none, and the last heading
  // is longer than its numbers.
  grid.SetColumns({{.FieldName = u"Konto", .Width = 60},
                   {.FieldName = u"Belob", .Title = QStringLiteral("Beløb"), .Width = 40},
                   {.FieldName = u"Dato"},
                   {.FieldName = u"Navn", .Width = 150},
                   {.FieldName = u"Navn"},
                   {.FieldName = u"Antal", .Title = QStringLiteral("Antal posteringer i alt")}});
  const QFontMetrics metrics = grid.View()->fontMetrics();
  const auto fits = [&](int Column, const QString& Text) {
    // The 8 pixels leave room for the cell's margins beside the text.
    return grid.ColumnWidth(Column) >= metrics.horizontalAdvance(Text) + 8;
  };
  EXPECT_TRUE(fits(0, QStringLiteral("12345678901234")));
  EXPECT_TRUE(fits(1, QStringLiteral("-1.234.567.890.123,45")));
  EXPECT_TRUE(fits(2, QStringLiteral("31-12-2025")));
  EXPECT_EQ(grid.ColumnWidth(3), 150);
  EXPECT_GE(grid.ColumnWidth(4), 32 * metrics.averageCharWidth());
  EXPECT_TRUE(fits(5, QStringLiteral("Antal posteringer i alt")));
}

}  // namespace
