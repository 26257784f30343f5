/*
 * Drives the saved-queries window through its buttons and methods on a test database. The fixture
 * saves one query whose limit, Konto from 1000 to 1999, lets one of its two customers through, and
 * then attaches a new window for the test. Messages sent to the exception display gather in
 * Errors, while notices are read from the popup form and timed by the fixture's clock. Tests that
 * need another statement or report name change the row through SetRow, which makes the window
 * rescan it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "app/app_test_fixture.h"
#include "app/forms/sql_form.h"
#include "app/forms/sql_gen_edit_form.h"
#include "app/forms/table_felt_form.h"
#include "engine/components/query_component.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/application.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "testing/ui/ui_fixture.h"

namespace sql_gen_form_test {

// The saved-queries window on the test's database, with two customers and
// one saved query limited on Konto.
class SqlGenForm : public mtest::AppTest {
 protected:
  // The base class comes first, as it provides DM. The query is posted before the window is
  // attached, so the window's first scan already finds the row.
  void SetUp() override {
    AppTest::SetUp();
    ui::SetExceptionDisplay([this](const QString& Message) { Errors.append(Message); });
    AddCustomer(u"1001", u"AKTIV", u"Jensen ApS");
    AddCustomer(u"2001", u"AKTIV", u"Hansen");
    morvat::TMORVATTable& t = *DM->TSqlAfg;
    t.Insert();
    t.FieldByName(u"Navn")->SetAsString(u"Kunder");
    t.FieldByName(u"SQLTxt")->SetAsString(u"SELECT Konto, Navn FROM StamOpl\r\n*A1");
    t.FieldByName(u"Prompt1")->SetAsString(u"Konto");
    // The two ends of a range are parted by "~"; the run turns them into a BETWEEN.
    t.FieldByName(u"AfgGen1")->SetAsString(u"1000~1999");
    t.FieldByName(u"SamFelt")->SetAsString(u"Konto");
    t.Post();
    // The template folder exists but holds no template, which is the case "Udskriv" meets below.
    std::filesystem::create_directories(
        ui::QStr(FolderWithDelimiter() + u"RapportSQL").toStdString());
    Window = std::make_unique<tolva::TSQLGenForm>();
    Window->AttachSavedQueries(*DM, FolderWithDelimiter());
  }
  // The window points to DM, so it goes before the base class tears down. The display handler
  // holds this fixture and has to be taken away as well.
  void TearDown() override {
    Window.reset();
    ui::SetExceptionDisplay(nullptr);
    AppTest::TearDown();
  }
  // Post returns the data set to browse state, without which ScanParameterLines would skip the new
  // value.
  void SetRow(std::u16string_view Field, const std::u16string& Value) {
    DM->TSqlAfg->Edit();
    DM->TSqlAfg->FieldByName(Field)->SetAsString(Value);
    DM->TSqlAfg->Post();
  }
  QString Popup() const { return ui::PopupForm().PanelLabel()->text(); }

  std::unique_ptr<tolva::TSQLGenForm> Window;
  QStringList Errors;
};

// Konto 1001 lies within 1000 to 1999 and 2001 does not, hence a count of 1. The line "*A1" has
// become the WHERE clause in the statement shown.
TEST_F(SqlGenForm, BeregnDataShowsTheResultItsCountAndTheStatementAsRun) {
  Window->Button("Beregn data")->click();
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
  EXPECT_EQ(Window->CountLabel()->text(), QString("Antal poster: 1"));
  EXPECT_EQ(Window->Grid()->DataSet()->FieldByName(u"Navn")->AsString(), u"Jensen ApS");
  EXPECT_EQ(Window->SQLForm()->Memo()->toPlainText(),
            QString("SELECT Konto, Navn FROM StamOpl\n"
                    "WHERE (UPPER(Konto) BETWEEN UPPER('1000') AND UPPER('1999'))\n"));

  // The hidden field choice lists the result's columns; its list is
  // usable only with "Valgte felter".
  EXPECT_TRUE(Window->FieldChoice()->isHidden());
  // The statement selects Konto and Navn, so item 1 is the second column.
  ASSERT_EQ(Window->FieldList()->count(), 2);
  EXPECT_EQ(Window->FieldList()->item(1)->text(), QString("Navn"));
  EXPECT_FALSE(Window->FieldList()->isEnabled());
  // The two radio buttons exclude each other, so checking one is enough to clear the other and
  // switch the list.
  Window->ChosenFieldsButton()->setChecked(true);
  EXPECT_FALSE(Window->AllFieldsButton()->isChecked());
  EXPECT_TRUE(Window->FieldList()->isEnabled());
  Window->AllFieldsButton()->setChecked(true);
  EXPECT_FALSE(Window->ChosenFieldsButton()->isChecked());
  EXPECT_FALSE(Window->FieldList()->isEnabled());
}

// Calls EnableDesignButtons directly rather than sending the keys. Before the call the five
// buttons are disabled, as AttachSavedQueries left them.
TEST_F(SqlGenForm, DesignButtonsWaitForCtrlF11) {
  const QStringList design = {"SQL setup", "Felter", "Vis SQL", "Vis parm", "Rapport design"};
  for (const QString& caption : design)
    EXPECT_FALSE(Window->Button(caption)->isEnabled()) << caption.toStdString();
  Window->EnableDesignButtons();
  for (const QString& caption : design)
    EXPECT_TRUE(Window->Button(caption)->isEnabled()) << caption.toStdString();
  EXPECT_EQ(Popup(), QString("Design knapper i udskrifter vises."));
  EXPECT_TRUE(Window->Button("DD")->toolTip() == QString::fromUtf8("S\u00E6t dato til dagsdato."));

  // The answerer must be in place before the click, since the message dialog holds the click up
  // until it is answered.
  mtest::TDialogAnswerer answers;
  answers.Press("OK");
  Window->Button("Vis parm")->click();
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text, ui::LineBreaks(ui::QStr(tolva::ParameterHelpText())));
}

TEST_F(SqlGenForm, ReportCommandsCheckTheTemplateAndItsName) {
  // Each notice stays for 1000 ms.
  std::uint64_t before = Clock->Elapsed();
  // Gives the time since the previous call and moves the mark: exchange stores now and returns the
  // old value. If the mark is 2000 and the clock shows 3000, the result is 1000 and the mark
  // becomes 3000.
  const auto shownFor = [&] {
    const std::uint64_t now = Clock->Elapsed();
    return now - std::exchange(before, now);
  };
  // The saved query has no report name. Printing lets that pass and stops at the absent template;
  // designing stops at the name itself.
  Window->Button("Udskriv")->click();
  EXPECT_EQ(Popup(),
            QString::fromUtf8("Der er ikke designet en rapport til denne foresp\u00F8rgsel."));
  EXPECT_EQ(shownFor(), 1000u);
  Window->Button("Rapport design")->setEnabled(true);
  Window->DesignQueryReport();
  EXPECT_EQ(Popup(), QString::fromUtf8(
                         "Rapport navn skal v\u00E6re udfyldt i tilpasning af SQL s\u00E6tning.."));
  EXPECT_EQ(shownFor(), 1000u);

  // A name that would leave the folder runs nothing and makes no file.
  SetRow(u"RapportNavn", u"../ud");
  // A statement that leaves a trace: had either command run it, customer 1001 would be gone and
  // the DebtorName check below would fail.
  SetRow(u"SQLTxt", u"DELETE FROM StamOpl");
  // Called only to move the mark, so that time spent on the two row changes is not counted in the
  // next notice.
  shownFor();
  Window->PrintQuery();
  EXPECT_EQ(ui::U16(Popup()), std::u16string(tolva::UnsafeReportNameMessage));
  EXPECT_EQ(shownFor(), 1000u);
  Window->DesignQueryReport();
  EXPECT_EQ(ui::U16(Popup()), std::u16string(tolva::UnsafeReportNameMessage));
  EXPECT_EQ(shownFor(), 1000u);
  EXPECT_EQ(DM->DebtorName(u"1001"), u"Jensen ApS");
  // From "RapportSQL", the name "../ud" would lead to this file one folder up.
  EXPECT_FALSE(std::filesystem::exists(ui::QStr(FolderWithDelimiter() + u"ud.fr3").toStdString()));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

// The first question is answered with a cancel, the second with a path.
TEST_F(SqlGenForm, CsvFileOfTheResult) {
  const QString path = ui::QStr(FolderWithDelimiter() + u"ud.csv");
  int asked = 0;
  Window->ChooseCsvFile = [&]() -> std::optional<QString> {
    ++asked;
    return asked == 1 ? std::nullopt : std::optional<QString>(path);
  };
  Window->Button("Gem CSV fil")->click();
  EXPECT_FALSE(QFileInfo::exists(path));
  // The count label still has its starting text, which shows that the cancelled command did not
  // run the query either.
  EXPECT_EQ(Window->CountLabel()->text(), QString("Antal poster: "));
  Window->Button("Gem CSV fil")->click();
  // Read as binary so that the line ending is compared byte for byte.
  std::ifstream in(path.toStdString(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file has no heading line; each value is quoted and followed by a semicolon, also the last.
  // Customer 2001 is missing because the limit applies here too.
  EXPECT_EQ(bytes, "\"1001\";\"Jensen ApS\";\r\n");
}

// The saved statement holds "*A1" alone, so limit 1 is on, while limit 2, the dates and their
// buttons are off.
TEST_F(SqlGenForm, RowChangeEnablesTheLimitsTheStatementUses) {
  EXPECT_TRUE(Window->Prompt1Edit()->isEnabled());
  EXPECT_TRUE(Window->AfgGen1Edit()->isEnabled());
  EXPECT_FALSE(Window->Prompt2Edit()->isEnabled());
  EXPECT_FALSE(Window->PromptDatoEdit()->isEnabled());
  EXPECT_FALSE(Window->FraDatoEdit()->isEnabled());
  EXPECT_FALSE(Window->Button("2100")->isEnabled());
  EXPECT_EQ(Window->Prompt1Edit()->palette().color(QPalette::Text), QColor(0, 0, 255));
  EXPECT_EQ(Window->Prompt2Edit()->palette().color(QPalette::Text), QColor(0xC0, 0xC0, 0xC0));

  // "#DF" calls for the dates and "*A2" for limit 2. With "*A1" gone, limit 1 must go off again.
  SetRow(u"SQLTxt", u"SELECT * FROM DebJour WHERE Dato >=\r\n#DF\r\n*A2");
  EXPECT_TRUE(Window->PromptDatoEdit()->isEnabled());
  EXPECT_TRUE(Window->FraDatoEdit()->isEnabled());
  EXPECT_TRUE(Window->Button("DD")->isEnabled());
  EXPECT_TRUE(Window->Prompt2Edit()->isEnabled());
  EXPECT_FALSE(Window->Prompt1Edit()->isEnabled());
  EXPECT_EQ(Window->PromptDatoEdit()->palette().color(QPalette::Text), QColor(0, 0, 255));
}

// Each row of limits is named on its left: the date range and the two
// column limits, each label on the row of its fields.
TEST_F(SqlGenForm, TheLimitsAreLabelled) {
  // The layout gives the widgets their final places once the window is shown and its events are
  // handled; before that the positions compared below would mean nothing.
  Window->resize(800, 600);
  Window->show();
  QApplication::processEvents();
  const struct {
    const char* Label;
    QWidget* Field;
  } rows[] = {{"Dato fra / til (*D)", Window->PromptDatoEdit()},
              {"Afgrænsning 1 (*A1)", Window->Prompt1Edit()},
              {"Afgrænsning 2 (*A2)", Window->Prompt2Edit()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Label);
    QLabel* label = nullptr;
    for (QLabel* candidate : Window->findChildren<QLabel*>())
      if (candidate->text() == QString::fromUtf8(row.Label)) label = candidate;
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isVisible());
    // Both rectangles are mapped to the window, since positions within different parents cannot be
    // compared.
    const QRect at(label->mapTo(Window.get(), QPoint()), label->size());
    const QRect field(row.Field->mapTo(Window.get(), QPoint()), row.Field->size());
    // Two pixels of slack allow for labels and edits of different heights centred in one row.
    EXPECT_LE(std::abs(at.center().y() - field.center().y()), 2);
    EXPECT_LT(at.right(), field.left());
    // A label narrower than its size hint would have its text cut off.
    EXPECT_GE(label->width(), label->sizeHint().width());
  }
  Window->close();
}

TEST_F(SqlGenForm, ShowingEmptiesTheCurrencySymbolAndClosingClosesTheOthers) {
  // The format settings are shared by the whole process, so they are kept here and put back at the
  // end for the tests that follow. The checks use EXPECT, so a failed one does not skip that last
  // line.
  const rtl::TFormatSettings saved = *rtl::FormatSettings();
  Window->show();
  EXPECT_EQ(rtl::FormatSettings()->CurrencyString, "");
  Window->SQLForm()->show();
  Window->EditForm()->show();
  Window->TableFeltForm()->show();
  Window->close();
  EXPECT_FALSE(Window->SQLForm()->isVisible());
  EXPECT_FALSE(Window->EditForm()->isVisible());
  EXPECT_FALSE(Window->TableFeltForm()->isVisible());
  rtl::SetFormatSettings(saved);
}

}  // namespace sql_gen_form_test
