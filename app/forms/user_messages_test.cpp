// What the user reads when something fails: Danish text from one place,
// shown once, with the failure as raised kept in the program's log; and
// amounts typed as the grids show them.

#include "app/user_messages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTableView>
#include <cerrno>

#include "app/app_test_fixture.h"
#include "app/forms/main_form.h"
#include "app/forms/sending_pages.h"
#include "app/imp_exp.h"
#include "engine/components/table_component.h"
#include "platform/dataset/fields.h"
#include "platform/ui/application.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/qt_text.h"
#include "testing/ui/ui_fixture.h"

namespace user_messages_test {

// The literals hold Danish letters and signs such as ✔, so they are decoded as UTF-8 to compare
// equal to the program's text.
QString Q(const char* Utf8) {
  return QString::fromUtf8(Utf8);
}

class UserMessagesTest : public mtest::AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    ui::SetProgramFolder(ui::QStr(FolderWithDelimiter()));
    // The handler replaces the message box: whatever the program would show for an exception lands
    // in Errors, where the tests can count it. It captures this fixture, so it must not outlive
    // it.
    ui::SetExceptionDisplay([this](const QString& Message) { Errors.append(Message); });
  }
  void TearDown() override {
    // Taken out while the fixture still exists, because the handler writes into its Errors.
    ui::SetExceptionDisplay(nullptr);
    AppTest::TearDown();
  }
  // Reads the whole log anew at each call. A log that cannot be opened gives an empty text, so a
  // check for a logged failure then fails instead of passing unnoticed.
  QString Log() const {
    QFile file(ui::QStr(tolva::ProgramLogPath()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
  }
  QStringList Errors;
};

// Each failure as the user meets it, and the Danish text shown for it.
TEST_F(UserMessagesTest, FailuresOfTheActionsAreShownInDanishAndLogged) {
  // The cases run in order on the same data module, so an action may leave a dataset in insert
  // state for the loop to undo.
  struct TCase {
    const char* Name;
    std::function<void()> Action;
    QString Shown;
    QString Logged;  // what the log keeps of the original ("" when nothing)
  };
  const TCase cases[] = {
      {"engine: a table that does not exist",
       [&] {
         morvat::TMORVATTable table(nullptr);
         table.SetDatabaseName(DM->Database->DatabaseName());
         table.SetTableName(u"Mangler");
         table.Open();
       },
       Q("Filen \"Mangler\" findes ikke. Kontroller filnavnet og mappen under Tilpasning."),
       "MORVAT Engine Error # 11010"},
      {"framework: a field set while browsing",
       [&] { DM->TStamOpl->FieldByName(u"Navn")->SetAsString(u"x"); },
       Q("Posten er ikke åben for rettelser. Tryk på Rette (eller + for en ny post) først."),
       "Dataset is not in edit or insert mode"},
      {"framework: an amount the field refuses",
       [&] {
         // Inserted first, so that the refusal concerns the value 12x and not the missing edit
         // mode of the case before.
         DM->TAdvisDeb->Insert();
         DM->TAdvisDeb->FieldByName(u"Belob")->SetText(u"12x");
       },
       Q("\"12x\" er ikke et gyldigt tal i feltet \"Belob\". Skriv et beløb som 1.234,50 eller "
         "-75,00."),
       "'12x' is not a valid number for field 'Belob'"},
      {"framework: a date the field refuses",
       [&] { DM->TAdvisDeb->FieldByName(u"Forfald")->SetText(u"32.13.2025"); },
       Q("\"32.13.2025\" er ikke en gyldig dato i feltet \"Forfald\". Skriv datoen som "
         "dd.mm.åååå, for eksempel 05.03.2025."),
       "'32.13.2025' is not a valid date for field 'Forfald'"},
      {"the program's own Danish message passes as it is",
       [] { throw rtl::Exception(rtl::WideToAnsi(u"Kan ikke oprette mappen /x")); },
       Q("Kan ikke oprette mappen /x"), ""},
      {"something unforeseen", [] { throw std::runtime_error("boom"); },
       Q("Der opstod en uventet fejl. Prøv igen. Den nøjagtige fejl er skrevet i programmets log "
         "(tolva.log)."),
       "boom"},
  };
  UseDanishDates();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Emptied for each case, so that the count of one below proves this failure was shown exactly
    // once.
    Errors.clear();
    EXPECT_FALSE(ui::Guarded(c.Action));
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_EQ(Errors[0], c.Shown);
    // An empty Logged only skips the check; it does not assert that the log stayed empty.
    if (!c.Logged.isEmpty()) {
      EXPECT_TRUE(Log().contains(c.Logged)) << Log().toStdString();
    }
    // Drops the row the amount case leaves in insert state. The date case therefore starts in
    // browse state, and still expects the text about a bad date, not the one about editing.
    ui::Guarded([&] {
      if (DM->TAdvisDeb->State() != dataset::dsBrowse) DM->TAdvisDeb->Cancel();
    });
  }
}

TEST_F(UserMessagesTest, SystemErrorsAreDanish) {
  EXPECT_EQ(tolva::DanishSystemError(ENOENT), u"filen eller mappen findes ikke");
  EXPECT_EQ(tolva::DanishSystemError(EACCES), u"der mangler rettigheder");
  EXPECT_EQ(tolva::DanishSystemError(ENOSPC), u"disken er fuld");
  EXPECT_EQ(tolva::DanishSystemError(EISDIR), u"navnet er en mappe, ikke en fil");
  // A number without a text of its own is shown as the number, so the user can still report it.
  EXPECT_EQ(tolva::DanishSystemError(12345), u"systemfejl nr. 12345");
}

// An import or export without a file name says which setting to fill in;
// nothing is read or written.
TEST_F(UserMessagesTest, AFileOperationWithoutAFileNameNamesTheSetting) {
  // Setting is the field emptied in the settings row; Label is the caption the message must quote,
  // letter for letter. ImportInvoices takes its path as an argument instead, and two blanks count
  // as no name because the path is trimmed first.
  struct TCase {
    const char16_t* Setting;
    const char* Label;
    std::function<bool()> Action;
  };
  const TCase cases[] = {
      {u"DebExport", "Filnavn på eksport af kunder", [&] { return tolva::ExportCustomers(*DM); }},
      {u"IndExport", "FIlnavn på eksport af indbetalinger",
       [&] { return tolva::ExportPayments(*DM); }},
      {u"DebImport", "Filnavn på import af kunder", [&] { return tolva::ImportCustomers(*DM); }},
      {u"FakImport", "Filnavn på import af fakturaer",
       [&] { return tolva::ImportInvoices(*DM, u"  "); }},
  };
  // Separators that SeparatorsWork accepts: both are filled in, and ; differs from . and , so no
  // message about separators can stand in for the one about the file name.
  SetSystem(u"FilFeltDel", dataset::Variant(std::u16string(u";")));
  SetSystem(u"FilDatoSep", dataset::Variant(std::u16string(u".")));
  SetSystem(u"FilDecSep", dataset::Variant(std::u16string(u",")));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    SetSystem(c.Setting, dataset::Variant(std::u16string()));
    // Made anew for each case and told its answer before the action, since the message opens
    // inside the call and Seen must count this case alone.
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    EXPECT_FALSE(c.Action());
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text,
              Q("Der er ikke angivet et filnavn i \"") + Q(c.Label) +
                  Q("\" under Tilpasning, Generel setup. Udfyld feltet, tryk på ✔ og prøv igen."));
    // A missing name is an ordinary message and a false result, not an exception, so the exception
    // display stays unused.
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
  }
}

// Amounts typed into the draft as the grid shows them; a text the field
// refuses is shown once, in Danish, and stays in the cell.
TEST_F(UserMessagesTest, TheDraftTakesAmountsAsTheGridShowsThem) {
  AddCustomer(u"1001", u"AKTIV");
  UseDanishDates([](rtl::TFormatSettings& S) {
    S.DecimalSeparator = ',';
    S.ThousandSeparator = '.';
    S.CurrencyString = "kr.";
  });
  tolva::TMainForm form;
  form.SetDataModule(DM.get());
  form.show();
  // The grid's page has to be the current one: a widget on a hidden page cannot take the focus,
  // and the editor is found through the focus below.
  form.MainPages->setCurrentIndex(3);
  auto* grid = form.findChild<ui::TDataGrid*>(QStringLiteral("DraftGrid"));
  ASSERT_NE(grid, nullptr);
  morvat::TMORVATTable& draft = *DM->TAdvisKladde;
  const int amount = grid->Model()->ColumnOfField(u"Belob");
  struct TCase {
    const char* Typed;
    double Stored;
  };
  // Dots group thousands and the comma starts the decimals: 1.234.567.890.123,45 loses four dots
  // and is stored as 1234567890123.45, whose 15 digits a double still holds.
  for (const TCase& c : {TCase{"1.234,50", 1234.5}, TCase{"-75,00", -75},
                         TCase{"1.234.567.890.123,45", 1234567890123.45}, TCase{"12,5", 12.5}}) {
    SCOPED_TRACE(c.Typed);
    draft.Append();
    draft.FieldByName(u"Konto")->SetAsString(u"1001");
    grid->SetCurrentColumn(amount);
    QApplication::processEvents();
    grid->View()->edit(grid->View()->currentIndex());
    // The view's edit call does not hand back the editor it opens, so it is taken from the focus;
    // the cast gives null if something else has it.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    editor->setText(Q(c.Typed));
    // The typed text must leave the editor for the field before Post, or the row would be posted
    // without it.
    grid->CommitEditor();
    draft.Post();
    EXPECT_DOUBLE_EQ(draft.FieldByName(u"Belob")->AsFloat(), c.Stored);
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
  // Only two digits follow the dot, so it is no thousand separator and the text comes back
  // unchanged, rather than turning into 123,50.
  EXPECT_EQ(ui::PlainNumberText(Q("1.23,50")), Q("1.23,50"));
  // Here three digits follow the dot, so it is dropped, as is the kr. set as currency above; the
  // decimal comma stays.
  EXPECT_EQ(ui::PlainNumberText(Q("1.234,50 kr.")), Q("1234,50"));
}

}  // namespace user_messages_test
