/*
 * Drives the data-aware controls with real focus changes and key events over a set of test
 * customers, then compares the widget, the field and the dataset's state. The fixture builds one
 * window and opens the dataset on the first customer. TypeInto focuses a control and types; Leave
 * moves the focus to a plain edit, which is what makes a control commit. Errors shown to the user
 * are read from the Errors list, while errors of a direct Post are expected as exceptions.
 */
#include "platform/ui/data_controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QRadioButton>
#include <QTest>
#include <QVBoxLayout>

#include "platform/ui/data_grid.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "testing/dataset/dataset_fixture.h"
#include "testing/ui/ui_fixture.h"

namespace {

using namespace dataset;
using mtest::CustomerNumber;
using ui::QStr;

// A window with a few data-aware controls over the customers, shown and
// active, the dataset open on the first customer.
class DataControls : public mtest::TCustomerFixture {
 protected:
  DataControls() {
    auto* layout = new QVBoxLayout(&Window);
    Konto = new ui::TDBEdit(&Window);
    Navn = new ui::TDBEdit(&Window);
    Antal = new ui::TDBEdit(&Window);
    Dato = new ui::TDBDateEdit(&Window);
    Other = new QLineEdit(&Window);
    // Dato is cast to its base class so that all pairs have one type and can stand in the same
    // list.
    for (auto [edit, field] :
         {std::pair{Konto, u"Konto"}, std::pair{Navn, u"Navn"}, std::pair{Antal, u"Antal"},
          std::pair{(ui::TDBEdit*)Dato, u"Dato"}}) {
      edit->SetDataSource(&Source);
      edit->SetDataField(field);
      layout->addWidget(edit);
    }
    layout->addWidget(Other);
    Window.show();
    // A widget gets the keyboard focus only in the active window; without this the focus events
    // the tests rely on would not come.
    QApplication::setActiveWindow(&Window);
    // Opened after the controls are bound, so they have to fill themselves when the dataset
    // becomes active.
    DataSet->Open();
  }

  // Focus into a control, type, and leave it for the plain edit.
  void TypeInto(QWidget* Control, const QString& Text) {
    // Focus set from code doesn't select the text, and the cursor stands at its end, so typing
    // appends: X after Kunde 1 gives Kunde 1X. Tests that want to replace the text call selectAll
    // first.
    Control->setFocus();
    QTest::keyClicks(Control, Text);
  }
  void Leave() { Other->setFocus(); }
  QString Field(const char16_t* Name) { return QStr(DataSet->FieldByName(Name)->AsString()); }

  QWidget Window;
  ui::TDBEdit* Konto;
  ui::TDBEdit* Navn;
  ui::TDBEdit* Antal;
  ui::TDBDateEdit* Dato;
  QLineEdit* Other;
};

TEST_F(DataControls, ShowTheCurrentRecordAndFollowIt) {
  EXPECT_EQ(Konto->text(), QStr(CustomerNumber(1)));
  // Four records on from customer 1 is customer 5.
  DataSet->MoveBy(4);
  EXPECT_EQ(Navn->text(), QStringLiteral("Kunde 5"));
  EXPECT_EQ(Antal->text(), QStringLiteral("5"));
  EXPECT_EQ(Konto->maxLength(), 15);  // input limited to the field's size
  DataSet->Close();
  // A closed dataset has no field to show, so the edit is emptied.
  EXPECT_EQ(Navn->text(), QString());
}

// Typing edits only where the data source allows an automatic edit.
TEST_F(DataControls, TypingEditsOnlyWhereTheDataSourceAllowsAutomaticEdit) {
  for (bool autoEdit : {true, false}) {
    SCOPED_TRACE(autoEdit);
    Source.AutoEdit = autoEdit;
    TypeInto(Navn, QStringLiteral("X"));
    EXPECT_EQ(DataSet->State(), autoEdit ? dsEdit : dsBrowse);
    EXPECT_EQ(Navn->text(), autoEdit ? QStringLiteral("Kunde 1X") : QStringLiteral("Kunde 1"));
    Leave();
    // Takes the record back to browsing with its old name, so that the second pass starts like the
    // first.
    DataSet->Cancel();
  }
  // With the record in edit, typing goes in whatever AutoEdit says.
  Source.AutoEdit = false;
  DataSet->Edit();
  TypeInto(Navn, QStringLiteral("Y"));
  EXPECT_EQ(Navn->text(), QStringLiteral("Kunde 1Y"));
}

TEST_F(DataControls, TheTextReachesTheFieldOnLeavingOrOnPost) {
  TypeInto(Navn, QStringLiteral("A"));
  // The typed letter is still in the edit only.
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("Kunde 1"));
  Leave();
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("Kunde 1A"));
  // Customer 1 has 1 here, so the added 7 makes 17. The focus stays in the edit, and Post itself
  // has to fetch the text.
  TypeInto(Antal, QStringLiteral("7"));
  DataSet->Post();
  EXPECT_EQ(DataSet->FieldByName(u"Antal")->AsInteger(), 17);
  EXPECT_EQ(DataSet->State(), dsBrowse);
}

// A text the field refuses shows the field's error and stays, with the
// focus, still in edit; the dataset keeps its state.
TEST_F(DataControls, ARefusedValueRaisesItsErrorAndKeepsTheText) {
  struct TCase {
    ui::TDBEdit* Edit;
    QString Typed;
  };
  for (const TCase& c : {TCase{Antal, QStringLiteral("x")}, TCase{Dato, QStringLiteral("99")}}) {
    Errors.clear();
    c.Edit->setFocus();
    // The whole text is replaced, so the error must name exactly what was typed.
    c.Edit->selectAll();
    QTest::keyClicks(c.Edit, c.Typed);
    Leave();
    // Just one error: the focus coming back must not try the commit a second time.
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Errors[0].contains(c.Typed)) << Errors[0].toStdString();
    EXPECT_EQ(c.Edit->text(), c.Typed);
    EXPECT_TRUE(c.Edit->hasFocus());
    EXPECT_TRUE(c.Edit->Modified());
    EXPECT_EQ(DataSet->State(), dsEdit);
    // Posting tries the text again and fails the same way.
    EXPECT_THROW(DataSet->Post(), rtl::EConvertError);
    EXPECT_EQ(DataSet->State(), dsEdit);
    // Drops the refused text. Otherwise moving the focus to the next case's edit would fail on
    // this one again.
    DataSet->Cancel();
  }
}

TEST_F(DataControls, AnEmptyDateStoresNoValue) {
  // The typed date below is day, month, year with hyphens, so the test needs settings that read it
  // this way, whatever the machine uses.
  mtest::TDanishSettings danish;
  DataSet->First();
  Dato->setFocus();
  Dato->selectAll();
  QTest::keyClick(Dato, Qt::Key_Backspace);
  Leave();
  EXPECT_TRUE(DataSet->FieldByName(u"Dato")->IsNull());
  // An emptied date is stored as null without any error, unlike the 99 of the test before.
  EXPECT_TRUE(Errors.isEmpty());
  Dato->setFocus();
  Dato->selectAll();
  QTest::keyClicks(Dato, QStringLiteral("24-12-2024"));
  Leave();
  EXPECT_EQ(DataSet->FieldByName(u"Dato")->AsDateTime(), rtl::EncodeDate(2024, 12, 24));
  Dato->setFocus();
  // Checked without leaving the edit, since ChooseDate writes to the field directly.
  Dato->ChooseDate(2025, 1, 2);
  EXPECT_EQ(DataSet->FieldByName(u"Dato")->AsDateTime(), rtl::EncodeDate(2025, 1, 2));
}

TEST_F(DataControls, UpperCaseReadOnlyAndEscape) {
  Konto->SetCharCase(ui::ecUpperCase);
  Konto->setFocus();
  Konto->selectAll();
  // The edit already has the focus, so setting it again does nothing and the selection stays; the
  // three keys replace the whole number.
  TypeInto(Konto, QStringLiteral("ab1"));
  EXPECT_EQ(Konto->text(), QStringLiteral("AB1"));
  QTest::keyClick(Konto, Qt::Key_Escape);
  EXPECT_EQ(Konto->text(), QStr(CustomerNumber(1)));
  EXPECT_FALSE(Konto->Modified());
  Leave();
  // The commit on leaving found nothing modified, but the typing had put the record into edit;
  // this ends that edit before the read-only part.
  DataSet->Cancel();
  Konto->SetReadOnly(true);
  TypeInto(Konto, QStringLiteral("Z"));
  EXPECT_EQ(Konto->text(), QStr(CustomerNumber(1)));
  EXPECT_EQ(DataSet->State(), dsBrowse);
}

// Enter moves the focus on (swallowed); leaving "Kundenr" may put the focus
// back; entering the search field empties it.
TEST_F(DataControls, EnterExitAndKeyEventsOfTheApplication) {
  for (ui::TDBEdit* edit : {Konto, Navn})
    edit->OnKeyDown = [](QWidget* Sender, int& Key, Qt::KeyboardModifiers) {
      if (Key != Qt::Key_Return) return;
      // The focus moves while the key is still being handled; setting Key to 0 then keeps Return
      // from reaching the edit that was left.
      ui::FocusNext(Sender);
      Key = 0;
    };
  Konto->setFocus();
  QTest::keyClick(Konto, Qt::Key_Return);
  EXPECT_TRUE(Navn->hasFocus());
  EXPECT_EQ(Konto->text(), QStr(CustomerNumber(1)));

  int exits = 0;
  Konto->OnExit = [&](QWidget* Sender) {
    ++exits;
    // Takes the focus back from inside the event that reports its loss, as an application does
    // after finding a number already in use.
    Sender->setFocus();  // "Kontonummer findes i forvejen."
  };
  Konto->setFocus();
  Leave();
  QApplication::processEvents();
  // The returning focus must not count as another exit.
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(Konto->hasFocus());
  // Otherwise focusing the search field below would run the handler again and pull the focus back
  // to Konto.
  Konto->OnExit = nullptr;

  // A local child of the window: it is destroyed first and removes itself from its parent, so the
  // window doesn't delete it again.
  ui::TEdit search(&Window);
  search.setText(QStringLiteral("gammel"));
  search.show();
  search.OnEnter = [](QWidget* Sender) { static_cast<ui::TEdit*>(Sender)->clear(); };
  search.setFocus();
  EXPECT_EQ(search.text(), QString());
}

// The run-time settings the windows make: focus, enabled state, visibility,
// hint, font and colour.
TEST_F(DataControls, RunTimeLookOfAControl) {
  ui::SetBackgroundColor(Navn, QColor(0xC0, 0xC0, 0xC0));
  ui::SetFontColor(Konto, QColor(0xFF, 0x00, 0x00));
  ui::SetBold(Konto, true);
  Navn->setEnabled(false);
  Antal->setVisible(false);
  Navn->setToolTip(QStringLiteral("Dato afgrænsning"));
  EXPECT_EQ(Navn->palette().color(QPalette::Base), QColor(0xC0, 0xC0, 0xC0));
  EXPECT_EQ(Konto->palette().color(QPalette::Text), QColor(0xFF, 0x00, 0x00));
  EXPECT_TRUE(Konto->font().bold());
  EXPECT_FALSE(Navn->isEnabled());
  EXPECT_FALSE(Antal->isVisible());
  // The palette alone doesn't prove what is painted, so the control is drawn to an image and
  // searched for one pixel of pure red. Smoothed edges of the letters blend with the background
  // and don't count.
  const QImage shot = Konto->grab().toImage();
  bool red = false;
  for (int y = 0; y < shot.height() && !red; ++y)
    for (int x = 0; x < shot.width() && !red; ++x)
      red = shot.pixelColor(x, y) == QColor(255, 0, 0);
  EXPECT_TRUE(red);
}

// The "Nets Status" list: six texts for six codes.
class StatusList : public DataControls {
 protected:
  StatusList() {
    Status = new ui::TDBComboBox(&Window);
    // The texts are set before the source and field, so the first value shown can already be found
    // in the list.
    Status->SetItems(
        {QStringLiteral("Passiv, Faktura sendes IKKE"), QStringLiteral("Sendes til oprettelse"),
         QStringLiteral("Afvent status fra Nets"), QStringLiteral("Aktiv, fakturaer sendes"),
         QStringLiteral("Sendes til sletning"), QStringLiteral("Sendes til kundenr rettelse")},
        {QStringLiteral("PASSIV"), QStringLiteral("OPRET"), QStringLiteral("VENT"),
         QStringLiteral("AKTIV"), QStringLiteral("SLET"), QStringLiteral("RET")});
    Status->SetDataSource(&Source);
    Status->SetDataField(u"PBSStatus");
    Window.layout()->addWidget(Status);
    Status->show();
  }
  ui::TDBComboBox* Status;
};

TEST_F(StatusList, ShowsTextsAndStoresCodes) {
  // Customer 1 has the code AKTIV, at position 3 counted from 0, which shows the fourth text.
  EXPECT_EQ(Status->currentText(), QStringLiteral("Aktiv, fakturaer sendes"));
  QStringList changed;
  Status->OnChange = [&](QWidget*) { changed << Status->Value(); };
  Status->setFocus();
  // RET is position 5, the last text. The choice runs OnChange once, when Value already gives the
  // new code; the field gets it on leaving.
  Status->ChooseValue(QStringLiteral("RET"));
  EXPECT_EQ(changed, QStringList{QStringLiteral("RET")});
  EXPECT_EQ(Status->currentText(), QStringLiteral("Sendes til kundenr rettelse"));
  Leave();
  EXPECT_EQ(Field(u"PBSStatus"), QStringLiteral("RET"));
}

TEST_F(StatusList, AStoredCodeOutsideTheListShowsAndIsKept) {
  DataSet->Edit();
  // Written straight to the field, past the control, to get a code that is not in the list. It
  // then shows as a seventh entry.
  DataSet->FieldByName(u"PBSStatus")->SetAsString(u"GAMMEL");
  DataSet->Post();
  EXPECT_EQ(Status->currentText(), QStringLiteral("GAMMEL"));
  EXPECT_EQ(Status->Value(), QStringLiteral("GAMMEL"));
  DataSet->Edit();
  DataSet->FieldByName(u"Navn")->SetAsString(u"Andet navn");
  // Entering and leaving without a choice, and then posting the changed name, must not write
  // anything to the status field.
  Status->setFocus();
  Leave();
  DataSet->Post();
  EXPECT_EQ(Field(u"PBSStatus"), QStringLiteral("GAMMEL"));
}

TEST_F(StatusList, ChoosingNeedsAnEditThatTheSourceAllows) {
  Source.AutoEdit = false;
  Status->setFocus();
  // The arrow key is stopped in keyPressEvent and ChooseValue by its own request for an edit, so
  // the first customer's code stays for both.
  QTest::keyClick(Status, Qt::Key_Down);
  Status->ChooseValue(QStringLiteral("SLET"));
  EXPECT_EQ(Status->Value(), QStringLiteral("AKTIV"));
  EXPECT_EQ(DataSet->State(), dsBrowse);
}

TEST_F(DataControls, CheckBoxAndMemo) {
  ui::TDBCheckBox check(QStringLiteral("e-mail advisering"), &Window);
  check.SetDataSource(&Source);
  check.SetDataField(u"SendEmail");
  ui::TDBMemo memo(&Window);
  memo.SetDataSource(&Source);
  memo.SetDataField(u"Navn");
  Window.layout()->addWidget(&check);
  Window.layout()->addWidget(&memo);
  check.show();
  memo.show();
  EXPECT_FALSE(check.isChecked());  // customer 1
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("Kunde 1"));
  DataSet->Next();
  // Customer 2 has the flag set where customer 1 has not, so the box must follow the record.
  EXPECT_TRUE(check.isChecked());
  check.setFocus();
  // click() takes the same way as a mouse click, through nextCheckState, and so puts the record
  // into edit.
  check.click();
  EXPECT_FALSE(check.isChecked());
  EXPECT_EQ(DataSet->State(), dsEdit);
  // Moving the focus commits the check box; the memo is still focused at Post and has its text
  // fetched there.
  memo.setFocus();
  // Loading a text leaves the memo's cursor at the start, and the letters are to be added at the
  // end.
  memo.moveCursor(QTextCursor::End);
  QTest::keyClicks(&memo, QStringLiteral(" B"));
  DataSet->Post();
  EXPECT_FALSE(DataSet->FieldByName(u"SendEmail")->AsBoolean());
  EXPECT_EQ(Field(u"Navn"), QStringLiteral("Kunde 2 B"));
  // Without automatic edit a click changes nothing.
  Source.AutoEdit = false;
  check.click();
  EXPECT_FALSE(check.isChecked());
  EXPECT_EQ(DataSet->State(), dsBrowse);
  memo.SetReadOnly(true);
  EXPECT_TRUE(memo.isReadOnly());
}

// Radio buttons of one group: checking one unchecks the other.
TEST(RadioButtons, CheckingOneUnchecksTheOther) {
  // Radio buttons with the same parent exclude each other by default in Qt, so no QButtonGroup is
  // needed.
  QWidget group;
  QRadioButton all(QStringLiteral("Alle felter"), &group);
  QRadioButton chosen(QStringLiteral("Valgte felter"), &group);
  all.setChecked(true);
  chosen.click();
  EXPECT_FALSE(all.isChecked());
  EXPECT_TRUE(chosen.isChecked());
  all.click();
  EXPECT_FALSE(chosen.isChecked());
}

// The draft's customer column: a drop-down of customers that opens as the
// user types and follows the nearest key.
TEST_F(DataControls, LookupDropDownFollowsTheNearestKey) {
  // Declared first and thus destroyed last: the dataset it owns outlives both the lookup source
  // and the control.
  TComponent owner(nullptr);
  auto* customers = new mtest::TMemoryDataSet(&owner, mtest::MakeCustomers(40));
  TDataSource lookupSource(nullptr);
  lookupSource.SetDataSet(customers);
  customers->Open();
  ui::TDBLookupComboBox lookup(&Window);
  lookup.SetLookup(&lookupSource, u"Konto", {u"Konto", u"PBSStatus", u"Navn", u"PostNr"}, 16);
  lookup.SetDataSource(&Source);
  lookup.SetDataField(u"Navn");
  Window.layout()->addWidget(&lookup);
  lookup.show();
  lookup.setFocus();
  lookup.selectAll();
  EXPECT_FALSE(lookup.DroppedDown());
  // The small k matches the capital one of the keys. The first number that begins with this text
  // is that of customer 20, so the list's dataset moves there.
  QTest::keyClicks(&lookup, QStringLiteral("k00002"));
  EXPECT_TRUE(lookup.DroppedDown());
  // The number of rows given to SetLookup above.
  EXPECT_EQ(lookup.List()->Model()->Rows(), 16);
  EXPECT_EQ(QStr(customers->FieldByName(u"Konto")->AsString()), QStr(CustomerNumber(20)));
  // Down goes from customer 20 to 21 and Return chooses it. The field has the number at once, with
  // the focus still in the control.
  QTest::keyClick(&lookup, Qt::Key_Down);
  QTest::keyClick(&lookup, Qt::Key_Return);
  EXPECT_FALSE(lookup.DroppedDown());
  EXPECT_EQ(Field(u"Navn"), QStr(CustomerNumber(21)));
  // A text that no key begins with: the first key after it.
  lookup.selectAll();
  // In sorted order this text falls between the numbers of customers 35 and 36, so the list goes
  // to 36.
  QTest::keyClicks(&lookup, QStringLiteral("K000035X"));
  EXPECT_EQ(QStr(customers->FieldByName(u"Konto")->AsString()), QStr(CustomerNumber(36)));
  QTest::keyClick(&lookup, Qt::Key_Escape);
  // Parts the source from the dataset before the local objects are destroyed.
  lookupSource.SetDataSet(nullptr);
}

}  // namespace
