/*
 * Tests the window of tables and columns together with the saved-queries window that owns it and
 * shows its results. The path followed is mostly the user's: show the window, click a table,
 * select columns, press the button, then look at the memo, the query and the grid of the other
 * window. Some tests create small tables of their own through Exec to get a certain column type,
 * name length or failure. Errors holds the messages that reached the exception display, and most
 * tests expect it to stay empty.
 */
#include "app/forms/table_felt_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_fixture.h"
#include "app/forms/sql_form.h"
#include "engine/components/query_component.h"
#include "platform/ui/application.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "testing/ui/screen_shots.h"

namespace table_felt_form_test {

// Holds a saved-queries window and, in Form, the table window obtained from it. Form is a plain
// pointer into Window and must not be used after Window is reset. AttachSavedQueries is not
// called, so no saved query plays a part here.
class TableFeltForm : public mtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ui::SetExceptionDisplay([this](const QString& Message) { Errors.append(Message); });
    Window = std::make_unique<tolva::TSQLGenForm>();
    Form = Window->TableFeltForm();
  }
  // The windows go while the database is still there, and the handler, which holds this fixture,
  // is removed before the fixture ends.
  void TearDown() override {
    Window.reset();
    ui::SetExceptionDisplay(nullptr);
    AppTest::TearDown();
  }

  QStringList Items(QListWidget* List) const {
    QStringList result;
    for (int i = 0; i < List->count(); ++i)
      result.append(List->item(i)->text());
    return result;
  }
  QStringList Selected(QListWidget* List) const {
    QStringList result;
    for (int i = 0; i < List->count(); ++i)
      if (List->item(i)->isSelected()) result.append(List->item(i)->text());
    return result;
  }
  // Clicks a table of the list (by name).
  void ClickTable(const QString& Name) {
    // Qt::MatchFixedString ignores case by default, so the engine may list the name in other
    // letters. An ASSERT in a helper leaves just the helper; the test itself goes on.
    const auto found = Form->TableList()->findItems(Name, Qt::MatchFixedString);
    ASSERT_EQ(found.size(), 1) << Name.toStdString();
    // Both steps are needed: emitting the signal lists the columns but does not make the item
    // current, and ShowData takes the table from the current item.
    Form->TableList()->setCurrentItem(found[0]);
    emit Form->TableList()->itemClicked(found[0]);
  }
  // Adds to the selection; columns selected before stay selected.
  void SelectFields(const QStringList& Names) {
    for (const QString& name : Names) {
      const auto found = Form->FieldList()->findItems(name, Qt::MatchFixedString);
      ASSERT_EQ(found.size(), 1) << name.toStdString();
      found[0]->setSelected(true);
    }
  }
  // Runs a statement of the test's own on the database.
  void Exec(const std::u16string& Statement) {
    morvat::TMORVATQuery query(nullptr);
    query.SetDatabaseName(u"TOLVA");
    query.SQL().Add(Statement);
    query.ExecSQL();
  }

  std::unique_ptr<tolva::TSQLGenForm> Window;
  tolva::TTableFeltForm* Form = nullptr;
  QStringList Errors;
};

TEST_F(TableFeltForm, TheWindow) {
  EXPECT_EQ(Form->windowTitle(), QStringLiteral("Tabeller og felter"));
  EXPECT_EQ(Form->size(), QSize(310, 500));
  EXPECT_TRUE(Form->windowFlags() & Qt::WindowStaysOnTopHint);
  QStringList groups;
  for (const QGroupBox* box : Form->findChildren<QGroupBox*>())
    groups.append(box->title());
  EXPECT_EQ(groups, (QStringList{QStringLiteral("Tabeller"), QStringLiteral("Felter")}));
  EXPECT_EQ(Form->ShowDataButton()->text(),
            QStringLiteral("Vis data i den markerede tabel og felter"));
}

// The result tables that open queries of the running program keep (numbers
// for names) are not listed beside the application's tables.
TEST_F(TableFeltForm, OpenQueriesAddNoTablesToTheList) {
  // The query stays open until the test ends, so its result table exists while the list is filled.
  morvat::TMORVATQuery query(nullptr);
  query.SetDatabaseName(u"TOLVA");
  query.SQL().Add(u"SELECT Navn, Konto FROM STAMOPL ORDER BY Navn");
  query.Open();
  Form->show();
  const QStringList tables = Items(Form->TableList());
  // The number of the application's own tables. It also stands in the next test, and both change
  // when a table is added.
  EXPECT_EQ(tables.size(), 14) << tables.join(' ').toStdString();
  for (const QString& name : tables)
    EXPECT_FALSE(name.front().isDigit()) << name.toStdString();
}

TEST_F(TableFeltForm, ShowingListsEachTableOnceAndAClickListsItsColumns) {
  // The button shows the form once, and hiding and showing it fills the list a second time. The
  // count of 14 holds only if the list was emptied in between.
  Window->FelterButton()->click();
  Form->hide();
  Form->show();
  const QStringList tables = Items(Form->TableList());
  EXPECT_EQ(tables.size(), 14);
  // The filter finds parts of names too, so a count of 1 also means that no other table's name
  // contains this one.
  for (const char* name : {"STAMOPL", "ADVISDEB", "ADVISLOG", "DEBJOUR", "SYSTEM", "SQLAFG"})
    EXPECT_EQ(tables.filter(QString::fromLatin1(name), Qt::CaseInsensitive).size(), 1) << name;

  ClickTable(QStringLiteral("ADVISDEB"));
  EXPECT_EQ(Items(Form->FieldList()),
            (QStringList{"LbNr", "Konto", "Tekst", "FakturaNr", "BilagsNr", "Belob", "Dato",
                         "Forfald", "PBSOpkDato", "Status", "UnikID"}));
  // Selects columns of the first table, to see that a click on another table leaves neither them
  // nor their selection behind.
  SelectFields({QStringLiteral("Konto"), QStringLiteral("Tekst")});
  ClickTable(QStringLiteral("STAMOPL"));
  const QStringList fields = Items(Form->FieldList());
  ASSERT_GE(fields.size(), 3);
  EXPECT_EQ(fields.mid(0, 3), (QStringList{"LbNr", "Konto", "Navn"}));
  EXPECT_TRUE(Selected(Form->FieldList()).isEmpty());
  EXPECT_TRUE(Errors.isEmpty());
}

// Customer 200 is added before 100, so finding 100 first shows that the rows are sorted by Konto
// and not by entry.
TEST_F(TableFeltForm, TheChosenColumnsAreShownInTheQueryWindow) {
  AddCustomer(u"200", u"AKTIV", u"Bent");
  AddCustomer(u"100", u"PASSIV", u"Anne");
  Form->show();
  ClickTable(QStringLiteral("STAMOPL"));
  // Chosen Navn first, then Konto: the list order decides.
  SelectFields({QStringLiteral("Navn"), QStringLiteral("Konto")});
  Form->ShowDataButton()->click();
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join('\n').toStdString();
  // The table's name as the engine lists it.
  const QString table = Form->TableList()->currentItem()->text();
  EXPECT_EQ(table.toUpper(), QStringLiteral("STAMOPL"));
  // Konto stands above Navn in the field list, so it comes first in the statement and is the
  // column sorted by, although Navn was selected first.
  EXPECT_EQ(Window->SQLForm()->Memo()->toPlainText().split('\n'),
            (QStringList{"SELECT Konto ,Navn", "FROM " + table, "\tORDER BY Konto"}));
  morvat::TMORVATQuery& query = *Window->Query();
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(query.RecordCount(), 2);
  query.First();
  EXPECT_EQ(query.FieldByName(u"Konto")->AsString(), u"100");
  EXPECT_EQ(Window->Grid()->DisplayedFields(), (std::vector<std::u16string>{u"Konto", u"Navn"}));
  EXPECT_EQ(Window->StatusBar()->PanelText(0),
            QStringLiteral(" Antal poster i denne forespørgsel: 2"));
  // The wait cursor set during the run has to be gone afterwards.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // With no column chosen nothing runs.
  query.Close();
  Form->FieldList()->clearSelection();
  // Made before the click, because the message waits for its answer.
  mtest::TDialogAnswerer answers;
  answers.Press(QStringLiteral("OK"));
  Form->ShowDataButton()->click();
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Der er ikke afmærket nogle felter."));
  EXPECT_FALSE(query.Active());
}

// Checks the text of the statement first, then runs one on a real table with the same long name.
TEST_F(TableFeltForm, ALongFirstColumnNameIsWrittenWhole) {
  const std::u16string longName = u"Et_meget_langt_feltnavn_paa_over_tredive_tegn";
  EXPECT_EQ(tolva::FieldsStatement(u"LANG", {longName, u"B"}),
            (std::vector<std::u16string>{u"SELECT " + longName + u" ,B", u"FROM LANG",
                                         u"\tORDER BY " + longName}));
  Exec(u"CREATE TABLE LANG (" + longName + u" INTEGER, B INTEGER)");
  // The larger key goes in first. Sorted by the long column, the row with key 1 leads, so B is 10;
  // in order of entry it would be 20.
  Exec(u"INSERT INTO LANG VALUES (2, 20)");
  Exec(u"INSERT INTO LANG VALUES (1, 10)");
  Form->show();
  ClickTable(QStringLiteral("LANG"));
  SelectFields({ui::QStr(longName), QStringLiteral("B")});
  Form->ShowDataButton()->click();
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join('\n').toStdString();
  morvat::TMORVATQuery& query = *Window->Query();
  ASSERT_TRUE(query.Active());
  query.First();
  EXPECT_EQ(query.FieldByName(u"B")->AsInteger(), 10);
}

TEST_F(TableFeltForm, TheResultGridsDisplayRules) {
  // One column for each display rule: a long and a short text, a float, an amount, a boolean and
  // an integer.
  Exec(
      u"CREATE TABLE VIS (Lang VARCHAR(40), Kort VARCHAR(10), Tal FLOAT, Penge MONEY, "
      u"Flag BOOLEAN, Nr INTEGER)");
  Exec(u"INSERT INTO VIS VALUES ('a', 'b', 1234567.5, 12.5, TRUE, 7)");
  Window->show();
  Form->show();
  ClickTable(QStringLiteral("VIS"));
  SelectFields({"Lang", "Kort", "Tal", "Penge", "Flag", "Nr"});
  Form->ShowDataButton()->click();
  ASSERT_TRUE(Errors.isEmpty()) << Errors.join('\n').toStdString();
  ui::TDataGrid& grid = *Window->Grid();
  const int charWidth = grid.View()->fontMetrics().averageCharWidth();
  // Lang can hold 40 characters but is shown 30 wide, plus 8 pixels; Flag gets the width of 4
  // characters by the same sum.
  EXPECT_EQ(grid.ColumnWidth(0), 30 * charWidth + 8);
  EXPECT_EQ(grid.ColumnWidth(4), 4 * charWidth + 8);
  const auto cell = [&](int Column) {
    return grid.Model()->data(grid.Model()->index(0, Column), Qt::DisplayRole).toString();
  };
  // The float 1234567.5 is shown with thousands separators and two decimals, the boolean TRUE as
  // "Ja", and the integer as it stands.
  EXPECT_EQ(cell(2), QStringLiteral("1,234,567.50"));
  EXPECT_EQ(cell(4), QStringLiteral("Ja"));
  EXPECT_EQ(cell(5), QStringLiteral("7"));
}

TEST_F(TableFeltForm, AStatementTheEngineRefusesIsShownByTheErrorDisplay) {
  Exec(u"CREATE TABLE BORTE (A INTEGER)");
  Form->show();
  ClickTable(QStringLiteral("BORTE"));
  SelectFields({QStringLiteral("A")});
  // The table goes after its columns are listed, so the form still offers it and builds a
  // statement the engine must refuse. The error has to arrive once at the display and leave the
  // query closed.
  Exec(u"DROP TABLE BORTE");
  Form->ShowDataButton()->click();
  EXPECT_EQ(Errors.size(), 1);
  EXPECT_FALSE(Window->Query()->Active());
}

TEST_F(TableFeltForm, ClosingTheQueryWindowClosesIt) {
  Window->show();
  // The button can be clicked here because AttachSavedQueries, which disables it, has not run.
  Window->FelterButton()->click();
  ASSERT_TRUE(Form->isVisible());
  Window->close();
  EXPECT_FALSE(Form->isVisible());
  EXPECT_FALSE(Window->SQLForm()->isVisible());
}

// A picture for people to look at, when a folder is named.
TEST_F(TableFeltForm, ScreenShot) {
  // The folder comes from the environment; without it the test is skipped and not failed.
  const QByteArray folder = qgetenv("TOLVA_SCREENSHOTS");
  if (folder.isEmpty()) GTEST_SKIP() << "TOLVA_SCREENSHOTS names no folder";
  AddCustomer(u"100", u"AKTIV", u"Anne Andersen");
  Form->show();
  ClickTable(QStringLiteral("STAMOPL"));
  SelectFields({QStringLiteral("Konto"), QStringLiteral("Navn")});
  // Renders the form into a picture with two columns selected. Nothing is compared, so this test
  // makes no claim about the looks.
  QPixmap picture = Form->grab();
  picture.save(QString::fromLocal8Bit(folder) + QStringLiteral("/table_felt_form.png"));
}

}  // namespace table_felt_form_test
