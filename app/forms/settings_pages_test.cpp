/*
 * Tests the settings page against the data module of the application fixture, from captions and
 * navigator buttons to mail, folders, resets and the fate of unposted changes. The fixture builds
 * a new page for each test; the tests drive it through its tabs, navigators and buttons, then
 * check the controls or read the settings row and small tables back. Choosers are replaced by
 * callbacks and dialogs are answered from a queue filled beforehand, so nothing waits for a user.
 * Error messages are gathered in a list, which several tests expect to end empty.
 */
#include "app/forms/settings_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <string>

#include "app/advice_mail.h"
#include "app/app_test_fixture.h"
#include "app/reports.h"
#include "platform/mail/smtp.h"
#include "platform/ui/application.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/forms.h"
#include "platform/ui/navigator.h"
#include "platform/ui/qt_text.h"
#include "testing/mail/smtp_server.h"
#include "testing/ui/ui_fixture.h"

namespace settings_pages_test {

class SettingsPages : public mtest::AppTest {
 protected:
  // The base set-up comes first because the page takes a reference to its DM. The exception
  // display is redirected before the page is built, so that a message raised during construction
  // is collected too.
  void SetUp() override {
    AppTest::SetUp();
    ui::SetExceptionDisplay([this](const QString& Message) { Errors.append(Message); });
    Pages = std::make_unique<tolva::TSettingsPages>(*DM, FolderWithDelimiter());
  }
  // Undoes SetUp in reverse: the page goes while the data module it refers to still exists, and
  // the display callback, which captures this fixture, is removed before the fixture ends.
  void TearDown() override {
    Pages.reset();
    ui::SetExceptionDisplay(nullptr);
    AppTest::TearDown();
  }
  // Reads a field of the settings row as narrow text. It moves the dataset to its first row, so a
  // test that cares about the edit state must check State() before calling this.
  std::string System(std::u16string_view Field) {
    DM->TSystem->First();
    return rtl::WideToAnsi(DM->TSystem->FieldByName(Field)->AsString());
  }
  QStringList VisibleButtons(int Page) {
    QStringList hints;
    for (int b = 0; b < ui::NavigateButtonCount; ++b) {
      const auto which = static_cast<ui::TNavigateBtn>(b);
      // isHidden() tells whether the button itself was hidden. isVisible() would be false for
      // every button here, since the page need not be shown when this is called.
      if (!Pages->Navigator(Page)->Button(which)->isHidden())
        hints << ui::TDBNavigator::Hint(which);
    }
    return hints;
  }

  std::unique_ptr<tolva::TSettingsPages> Pages;
  QStringList Errors;
};

TEST_F(SettingsPages, SubPagesAndTheirNavigators) {
  const QStringList captions = {"Nets oplysninger",    "Generel setup",  "Postnumre", "Helligdage",
                                "Eksterne programmer", "Udskrift setup", "Fillog"};
  // An assertion that stops the test, as the loop below asks for a tab by each caption's index.
  ASSERT_EQ(Pages->Pages()->count(), captions.size());
  for (int i = 0; i < captions.size(); ++i)
    EXPECT_EQ(Pages->Pages()->tabText(i), captions[i]);
  const QStringList edit = {"Rette", "Godkende", "Fortryd"};
  const QStringList table = {"Opret", "Slet", "Rette", "Godkende", "Fortryd"};
  const QStringList browse = {QString::fromUtf8("F\u00F8rste"), "Forrige",
                              QString::fromUtf8("N\u00E6ste"), "Sidste",
                              QString::fromUtf8("Genl\u00E6s")};
  // Indexed by sub-page, with the hints in the order of the button enumeration, because
  // VisibleButtons walks it from 0. Pages 0, 1 and 4 cannot add or delete rows, and page 6 can
  // only be browsed.
  const QStringList expected[] = {edit, edit, table, table, edit, table, browse};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(VisibleButtons(i), expected[i]) << i;
  EXPECT_EQ(Pages->Grid("PostNr")->LayoutFile, QString("GRUT.INI"));
  EXPECT_EQ(Pages->Grid("PostNr")->LayoutSection, QString("PostNr"));
  EXPECT_FALSE(Pages->Button(QString::fromUtf8("Nulstil ALLE saldi"))->isEnabled());
  EXPECT_FALSE(Pages->Button("Nulstil ALT")->isEnabled());
}

TEST_F(SettingsPages, MailFieldsFollowTheMailClientSetting) {
  // isVisible() is true only when all the parents are shown too, so without this the first
  // expectations would fail whatever the mail setting.
  Pages->show();
  EXPECT_TRUE(Pages->Control("EmailHost")->isVisible());
  EXPECT_TRUE(Pages->Button("Send test e-mail")->isVisible());
  EXPECT_FALSE(Pages->Control("BenytOutLookTxt")->isVisible());
  DM->TSystem->Edit();
  DM->TSystem->FieldByName(u"BenytOutLook")->SetAsBoolean(true);
  // Posting through the navigator is all the test does after the change. It never calls
  // UpdateMailSettings, so the page has to switch its controls by itself.
  Pages->Navigator(0)->BtnClick(ui::nbPost);
  EXPECT_FALSE(Pages->Control("EmailHost")->isVisible());
  EXPECT_FALSE(Pages->Control("BenytPostTxt")->isVisible());
  EXPECT_FALSE(Pages->Button("Send test e-mail")->isVisible());
  EXPECT_TRUE(Pages->Control("BenytOutLookTxt")->isVisible());
}

TEST_F(SettingsPages, FolderAndFileButtons) {
  QStringList starts;
  Pages->ChooseFolder = [&](const QString& Start) -> std::optional<QString> {
    starts << Start;
    // Given without a closing slash: the folder button must store "/data/send/", while the file
    // button below stores its path unchanged.
    return QString("/data/send");
  };
  Pages->ChooseFile = [&](const QString& Start) -> std::optional<QString> {
    starts << Start;
    return QString("/data/ind.csv");
  };
  SetSystem(u"MappeModtag", dataset::Variant(std::u16string(u"/data/modtag/")));
  Pages->findChild<QPushButton*>("MappeSendKnap")->click();
  EXPECT_EQ(System(u"MappeSend"), "/data/send/");
  Pages->findChild<QPushButton*>("MappeIndKnap")->click();
  EXPECT_EQ(System(u"MappeInd"), "/data/ind.csv");
  // The file button of MappeInd starts in the receive folder.
  ASSERT_EQ(starts.size(), 2);
  // The folder button's click filled starts[0], so the file button's start is starts[1].
  EXPECT_EQ(starts[1], QString("/data/modtag/"));
  // An empty optional stands for a cancelled dialog, after which the field must keep its earlier
  // value.
  Pages->ChooseFolder = [](const QString&) { return std::optional<QString>(); };
  Pages->findChild<QPushButton*>("MappeModtagKnap")->click();
  EXPECT_EQ(System(u"MappeModtag"), "/data/modtag/");
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

// "Send test e-mail" goes out through the advice mail's sender to the
// server of the settings, to the address typed cut to 200 characters.
TEST_F(SettingsPages, TestMailReachesTheServerOfTheSettings) {
  const mail::TSmtpOptions savedOptions = mail::SmtpOptions();
  mail::TSmtpOptions options;
  options.TimeoutSeconds = 1;
  mail::SetSmtpOptions(options);
  const std::string inbox = File("inbox");
  ::mkdir(inbox.c_str(), 0700);
  mtest::TLoopbackSmtpServer server(inbox);
  SetSystem(u"EmailHost", dataset::Variant(std::u16string(u"127.0.0.1")));
  SetSystem(u"EmailPort", dataset::Variant(server.Port()));
  SetSystem(u"EmailFra", dataset::Variant(std::u16string(u"advis@firma.example")));
  tolva::TReports reports(*DM, FolderWithDelimiter());
  tolva::TAdviceMail advice(*DM, reports);
  Pages->AdviceMail = &advice;

  // The parts add up to 2 + 60 + 1 + 60 + 1 + 60 + 1 + 12 + 3 = 200 characters, exactly the limit.
  // Several labels are used because a domain label may hold at most 63 characters.
  const QString address = "t@" + QString(60, 'a') + "." + QString(60, 'b') + "." +
                          QString(60, 'c') + "." + QString(12, 'd') + ".dk";
  ASSERT_EQ(address.size(), 200);
  {
    mtest::TDialogAnswerer answers;
    // The answer is queued before the click because the dialog opens and closes within it. 203
    // characters are typed, so the recipient received shows whether the last three were cut off.
    answers.TypeAndPress(address + "ZZZ", "OK");
    Pages->Button("Send test e-mail")->click();
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Caption, QString("Test e-mail."));
  }
  const std::vector<mtest::TReceivedMail> mails = server.Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Recipients, std::vector<std::string>{address.toStdString()});
  EXPECT_NE(mails[0].Content.find("Subject: E-Mail test"), std::string::npos);
  EXPECT_EQ(ui::PopupForm().PanelLabel()->text(), QString("OK ved afsendelse af e-mail"));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
  mail::SetSmtpOptions(savedOptions);
}

// The first test finds both buttons disabled on a new page; here one "Ja" must enable the two
// together.
TEST_F(SettingsPages, CtrlAltSEnablesTheResets) {
  mtest::TDialogAnswerer answers;
  answers.Press("Ja");
  Pages->EnableResetButtons();
  EXPECT_TRUE(Pages->Button(QString::fromUtf8("Nulstil ALLE saldi"))->isEnabled());
  EXPECT_TRUE(Pages->Button("Nulstil ALT")->isEnabled());
}

TEST_F(SettingsPages, ChangingSubPagePostsButLeavingGeneralSetupDiscards) {
  SetSystem(u"FirmaNavn", dataset::Variant(std::u16string(u"Gammel")));
  // Leaving "Generel setup" with a change asks; No drops it.
  mtest::TDialogAnswerer answers;
  // One "Nej" for each time "Generel setup" is left with a change: once by a change of tab, once
  // by LeaveSettings. The later count of two dialogs also shows that leaving sub-page 4 posted
  // without asking.
  answers.Press("Nej");
  answers.Press("Nej");
  Pages->Pages()->setCurrentIndex(1);
  DM->TSystem->Edit();
  DM->TSystem->FieldByName(u"FirmaNavn")->SetAsString(u"Kasseret");
  Pages->Pages()->setCurrentIndex(4);
  EXPECT_EQ(System(u"FirmaNavn"), "Gammel");
  DM->TSystem->Edit();
  DM->TSystem->FieldByName(u"FirmaNavn")->SetAsString(u"Gemt");
  Pages->Pages()->setCurrentIndex(0);
  // Checked before System moves the dataset, so the state is the one the change of tab left
  // behind.
  EXPECT_EQ(DM->TSystem->State(), dataset::dsBrowse);
  EXPECT_EQ(System(u"FirmaNavn"), "Gemt");

  // Leaving the settings page from "Generel setup" discards too; from
  // another sub-page it posts.
  Pages->Pages()->setCurrentIndex(1);
  DM->TSystem->Edit();
  DM->TSystem->FieldByName(u"FirmaNavn")->SetAsString(u"Kasseret");
  Pages->LeaveSettings();
  EXPECT_EQ(System(u"FirmaNavn"), "Gemt");
  EXPECT_EQ(answers.Seen().size(), 2u);
  Pages->Pages()->setCurrentIndex(2);
  DM->TSystem->Edit();
  DM->TSystem->FieldByName(u"FirmaNavn")->SetAsString(u"Gemt igen");
  // Sub-page 2 shows the postal codes, yet the pending change of the settings row must be posted
  // from here as well.
  Pages->LeaveSettings();
  EXPECT_EQ(DM->TSystem->State(), dataset::dsBrowse);
  EXPECT_EQ(System(u"FirmaNavn"), "Gemt igen");
}

// The navigator's + on a settings grid gives a new row that takes the
// typing at once, in its first column that can be typed; ✔ saves it.
TEST_F(SettingsPages, ANewRowTakesTheTypingAtOnce) {
  // The date case is typed and compared as "24.12.2025", which depends on the date format in
  // force.
  UseDanishDates();
  Pages->resize(1000, 700);
  Pages->show();
  // The keys are sent to the application's focus widget, and there is one only while a window is
  // active.
  QApplication::setActiveWindow(Pages.get());
  struct TCase {
    int Page;
    const char* Grid;
    int Column;
    const char* Typed;
    morvat::TMORVATTable* Table;
    const char16_t* Field;
    const char16_t* Stored;
  };
  // Columns count from 0. In the last case typed and stored text differ: "P" must leave "1" in the
  // field.
  const TCase cases[] = {
      {2, "PostNr", 0, "8000", DM->TPostNr, u"PostNr", u"8000"},
      {3, "Hellig", 0, "24.12.2025", DM->THellig, u"Dato", u"24.12.2025"},
      // Nr, Tekst and Notat are not typed in this grid: "Vis på" is.
      {5, "UdskriftNr", 3, "P", DM->TUdskriftNr, u"TilSkPrEm", u"1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Grid);
    Pages->Pages()->setCurrentIndex(c.Page);
    ui::TDataGrid* grid = Pages->Grid(QString::fromUtf8(c.Grid));
    Pages->Navigator(c.Page)->BtnClick(ui::nbInsert);
    EXPECT_EQ(c.Table->State(), dataset::dsInsert);
    // Without an open editor the keys would go elsewhere, so the test stops here.
    ASSERT_TRUE(grid->EditorOpen());
    EXPECT_EQ(grid->CurrentColumn(), c.Column);
    // Sent to whatever has the focus and not to the grid, which proves that the new row's editor
    // took the focus without a click.
    QTest::keyClicks(QApplication::focusWidget(), QString::fromUtf8(c.Typed));
    Pages->Navigator(c.Page)->BtnClick(ui::nbPost);
    EXPECT_EQ(c.Table->State(), dataset::dsBrowse);
    EXPECT_EQ(c.Table->FieldByName(c.Field)->AsString(), c.Stored);
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

}  // namespace settings_pages_test
