/*
 * These tests run the real Qt dialogs and answer them from code. Since a dialog call blocks until
 * its dialog closes, each test first hands an answer to a TDialogAnswerer, then makes the call,
 * and afterwards reads what was shown from Seen(), indexed in the order the dialogs appeared. The
 * pure helpers (line breaks, filters, start paths) are checked directly on their return values.
 * The application title, program folder and printer source are set through global functions, so
 * the tests that change them reset them at the end.
 */
#include "platform/ui/dialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include "platform/ui/application.h"
#include "platform/ui/printers.h"
#include "testing/temp_dir.h"
#include "testing/ui/ui_fixture.h"

namespace {

using namespace ui;

// Each dialog type with its caption, each set of buttons with its texts in
// order, and what Esc answers.
TEST(MessageDialogs, CaptionsButtonsAndEscape) {
  struct TCase {
    TMsgDlgType Type;
    std::vector<TMsgDlgBtn> Buttons;
    QString Caption;
    QStringList Texts;
    // The answer expected after Esc; mrNone means the set has no Cancel, No or OK, and the result
    // is then not checked.
    TModalResult Escape;
  };
  // The sets cover the order of preference for Esc: Cancel wins over No in {mbYes, mbNo, mbCancel}
  // and over OK in {mbOK, mbCancel}; No answers when Cancel is absent, and a lone OK answers for
  // itself.
  const std::vector<TCase> cases = {
      {mtConfirmation, {mbYes, mbNo}, "Bekræft", {"Ja", "Nej"}, mrNo},
      {mtWarning, {mbOK}, "Advarsel", {"OK"}, mrOk},
      {mtError, {mbOK, mbCancel}, "Fejl", {"OK", "Afbryd"}, mrCancel},
      {mtInformation, {mbYes, mbNo, mbCancel}, "Information", {"Ja", "Nej", "Afbryd"}, mrCancel},
      {mtConfirmation,
       {mbAbort, mbRetry, mbIgnore},
       "Bekræft",
       {"Abort", "Retry", "Ignore"},
       mrNone},
      {mtConfirmation,
       {mbYes, mbNo, mbAll, mbNoToAll, mbYesToAll, mbHelp},
       "Bekræft",
       {"Ja", "Nej", "Alle", "Nej til alle", "Ja til alle", "Hjælp"},
       mrNo},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Caption.toStdString());
    // A fresh answerer for each case, so that Seen() holds exactly one dialog and index 0 is the
    // current one.
    mtest::TDialogAnswerer answers;
    QStringList order;
    answers.Answer([&](QWidget* Dialog) {
      auto* box = qobject_cast<QMessageBox*>(Dialog);
      // The texts must be collected while the box is open, since the box is gone once MessageDlg
      // returns.
      for (QAbstractButton* b : box->buttons())
        order << b->text();
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(Dialog, &esc);
      // Esc closes nothing in the Abort, Retry, Ignore set. Without this forced end the modal
      // loop, and with it the test, would wait forever.
      if (Dialog->isVisible()) box->done(0);
    });
    const TModalResult result = MessageDlg(QStringLiteral("Tekst"), c.Type, c.Buttons);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Caption, c.Caption);
    EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Tekst"));
    // Button texts can carry an "&" for their shortcut key; the expected lists are written without
    // it, so "&Abort" is compared as "Abort".
    QStringList plain;
    for (const QString& t : order)
      plain << mtest::PlainCaption(t);
    EXPECT_EQ(plain, c.Texts);
    if (c.Escape != mrNone) {
      EXPECT_EQ(result, c.Escape);
    }
  }
  // "&Abort", "&Retry" and "&Ignore" keep their English texts with their keys.
  EXPECT_EQ(MsgDlgButtonText(mbAbort), QStringLiteral("&Abort"));
}

// Two questions and a plain message share one answerer, so their records stand at Seen()[0], [1]
// and [2].
TEST(MessageDialogs, AButtonPressedIsTheAnswerAndALoneCRBreaksTheLine) {
  mtest::TDialogAnswerer answers;
  answers.Press(QStringLiteral("Ja"));
  EXPECT_EQ(
      MessageDlg(QStringLiteral("TOLVA datafiler er version: 577\r\rSkal datafiler opdateres"),
                 mtConfirmation, {mbYes, mbNo}),
      mrYes);
  EXPECT_EQ(answers.Seen()[0].Text,
            QStringLiteral("TOLVA datafiler er version: 577\n\nSkal datafiler opdateres"));
  answers.Press(QStringLiteral("Nej"));
  EXPECT_EQ(MessageDlg(QStringLiteral("Slet record?"), mtConfirmation, {mbYes, mbNo}), mrNo);
  // All three kinds of line end in one text. A CR LF counted twice would show up as a blank line
  // between a and b.
  EXPECT_EQ(LineBreaks(QStringLiteral("a\r\nb\rc\nd")), QStringLiteral("a\nb\nc\nd"));
  // A plain message is captioned with the application's title.
  SetApplicationTitle(QStringLiteral("TOLVA Nets LeverandørService"));
  answers.Press(QStringLiteral("OK"));
  ShowMessage(QStringLiteral("Ikke fundet i søgning"));
  EXPECT_EQ(answers.Seen()[2].Caption, QStringLiteral("TOLVA Nets LeverandørService"));
  EXPECT_EQ(answers.Seen()[2].Text, QStringLiteral("Ikke fundet i søgning"));
  // Clears the title again, so that later tests do not inherit it as their caption.
  SetApplicationTitle(QString());
  EXPECT_EQ(answers.Unexpected(), 0);
}

// Covers both outcomes of InputQuery through InputBox, first with an empty default and then with
// "standard".
TEST(InputBox, TypedTextOnOkTheDefaultOnCancel) {
  mtest::TDialogAnswerer answers;
  answers.TypeAndPress(QStringLiteral("kunde@example.org"), QStringLiteral("OK"));
  EXPECT_EQ(
      InputBox(QStringLiteral("Test e-mail."), QStringLiteral("Indtast e-mail adresse"), QString()),
      QStringLiteral("kunde@example.org"));
  EXPECT_EQ(answers.Seen()[0].Caption, QStringLiteral("Test e-mail."));
  EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Indtast e-mail adresse"));
  EXPECT_TRUE(answers.Seen()[0].Buttons.contains(QStringLiteral("Afbryd")));
  // The typed "glemt" must be discarded: cancelling leaves the value at the default it went in
  // with.
  answers.TypeAndPress(QStringLiteral("glemt"), QStringLiteral("Afbryd"));
  EXPECT_EQ(InputBox(QStringLiteral("T"), QStringLiteral("P"), QStringLiteral("standard")),
            QStringLiteral("standard"));
}

// Presses a file dialog's accepting button ("Åbn", "Vælg").
void PressAccept(QWidget* Dialog) {
  // A file dialog built from Qt widgets has its button box as a child that can be searched for; a
  // native one would offer none.
  auto* box = Dialog->findChild<QDialogButtonBox*>();
  ASSERT_NE(box, nullptr);
  for (QAbstractButton* button : box->buttons())
    if (box->buttonRole(button) == QDialogButtonBox::AcceptRole) {
      button->click();
      return;
    }
  ADD_FAILURE() << "no accepting button";
}

// Turns the fixture's temporary folder and the files in it into QString paths, the form the dialog
// functions take.
class FileDialogs : public mtest::TempDirTest {
 protected:
  QString Path(const char* Name) const { return QString::fromStdString(File(Name)); }
  QString Folder() const { return QString::fromStdString(Dir()); }
};

// Where the dialog opens for each kind of start path.
TEST_F(FileDialogs, StartPathsOpenInTheirFolder) {
  QDir().mkpath(Path("Modtag"));
  FTemp.WriteFile("Modtag/D0001.LSI", "x");
  // The fallback folder is never created here. StartPlaceOf hands it back without checking that it
  // exists, so a distinct name is enough to recognise it.
  SetProgramFolder(Path("program"));
  struct TCase {
    QString Start;
    QString Folder;
    QString Name;
  };
  // Besides an existing folder with and without a trailing slash, the cases cover a file, a mask,
  // a path written with backslashes, a missing folder whose name part survives, and an empty path.
  const std::vector<TCase> cases = {
      {Path("Modtag"), Path("Modtag"), QString()},
      {Path("Modtag") + "/", Path("Modtag"), QString()},
      {Path("Modtag/D0001.LSI"), Path("Modtag") + "/", QStringLiteral("D0001.LSI")},
      {Path("Modtag") + "/*.csv", Path("Modtag") + "/", QStringLiteral("*.csv")},
      {QString(Path("Modtag")).replace('/', '\\') + "\\*.*", Path("Modtag") + "/",
       QStringLiteral("*.*")},
      {Path("Mangler") + "/fil.txt", ProgramFolder(), QStringLiteral("fil.txt")},
      {QString(), ProgramFolder(), QString()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Start.toStdString());
    const TStartPlace place = StartPlaceOf(c.Start);
    // Compared as absolute paths because the folder may or may not end in a slash: a path cut
    // before its file name keeps the slash, and QDir evens that out.
    EXPECT_EQ(QDir(place.Folder).absolutePath(), QDir(c.Folder).absolutePath());
    EXPECT_EQ(place.Name, c.Name);
  }
  SetProgramFolder(QString());
}

// The blank before "|" in "Nets Filer |" is trimmed, and the ";" between two masks becomes a blank
// inside the brackets.
TEST_F(FileDialogs, FiltersMatchWithoutCaseAndStarDotStarIsEveryName) {
  EXPECT_EQ(
      NameFiltersOf(QStringLiteral("Nets Filer |*.L*|Alle filer |*.*")),
      (QStringList{QStringLiteral("Nets Filer (*.[lL]*)"), QStringLiteral("Alle filer (*)")}));
  EXPECT_EQ(NameFiltersOf(QStringLiteral("Tekst|*.txt;*.csv")),
            QStringList{QStringLiteral("Tekst (*.[tT][xX][tT] *.[cC][sS][vV])")});
  // An empty filter text gives no entry at all, which OpenFileDialog takes as a sign to set no
  // filters.
  EXPECT_TRUE(NameFiltersOf(QString()).isEmpty());
}

// The real dialog: Danish, non-native, opening in the start folder, showing
// files of the filter whatever their case, and taking a typed name of a
// file that does not exist.
TEST_F(FileDialogs, OpenDialogAcceptsANewNameAndShowsFilesOfAnyCase) {
  FTemp.WriteFile("d0001.lsi", "x");
  FTemp.WriteFile("D0002.LSI", "x");
  FTemp.WriteFile("andet.txt", "x");
  mtest::TDialogAnswerer answers;
  QStringList listed;
  answers.Answer([&](QWidget* Dialog) {
    auto* dialog = qobject_cast<QFileDialog*>(Dialog);
    // A failed assertion leaves only this lambda, not the test around it.
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(Folder()).absolutePath());
    QDir dir(Folder());
    // The same mask that NameFiltersOf makes from "*.L*". It takes both .lsi files and leaves out
    // andet.txt, whose extension does not begin with an l.
    dir.setNameFilters(QStringList{QStringLiteral("*.[lL]*")});
    listed = dir.entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    // No file of this name was written, so acceptance shows that a new name passes.
    mtest::TDialogAnswerer::TypeText(Dialog, QStringLiteral("ny_eksport.csv"));
    PressAccept(Dialog);
  });
  const auto chosen = OpenFileDialog({.Title = QStringLiteral("Vælg fil der skal indlæses"),
                                      .Filter = QStringLiteral("Nets Filer |*.L*|Alle filer |*.*"),
                                      .StartPath = Folder()});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, Folder() + QStringLiteral("/ny_eksport.csv"));
  EXPECT_EQ(answers.Seen()[0].Caption, QStringLiteral("Vælg fil der skal indlæses"));
  EXPECT_EQ(listed, (QStringList{QStringLiteral("d0001.lsi"), QStringLiteral("D0002.LSI")}));
  // Qt's own texts are Danish.
  EXPECT_FALSE(answers.Seen()[0].Buttons.contains(QStringLiteral("Cancel")));
  EXPECT_TRUE(answers.Seen()[0].Buttons.contains(QStringLiteral("Annuller")) ||
              answers.Seen()[0].Buttons.contains(QStringLiteral("Afbryd")));
  // Rejecting stands for the user's cancel, which must give an empty optional and not an empty
  // path.
  answers.Answer([](QWidget* Dialog) { qobject_cast<QDialog*>(Dialog)->reject(); });
  EXPECT_FALSE(OpenFileDialog({.Title = QStringLiteral("x")}).has_value());
  EXPECT_TRUE(answers.Seen()[0].Buttons.contains(QStringLiteral("Åbn")));
  // A file to write is saved: its button says so.
  answers.Answer([](QWidget* Dialog) {
    mtest::TDialogAnswerer::TypeText(Dialog, QStringLiteral("rapport.pdf"));
    PressAccept(Dialog);
  });
  // With Save set, the same new-name rule applies and only the label of the accepting button
  // differs.
  const auto saved =
      OpenFileDialog({.Title = QStringLiteral("Eksporter"), .StartPath = Folder(), .Save = true});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, Folder() + QStringLiteral("/rapport.pdf"));
  EXPECT_TRUE(answers.Seen()[2].Buttons.contains(QStringLiteral("Gem")))
      << answers.Seen()[2].Buttons.join("|").toStdString();
  EXPECT_FALSE(answers.Seen()[2].Buttons.contains(QStringLiteral("Åbn")));
}

// The start folder is the parent and the answer selects its subfolder "Send", so a result equal to
// the start folder would fail. The exact comparison also checks that no trailing slash is left.
TEST_F(FileDialogs, FolderBrowse) {
  QDir().mkpath(Path("Send"));
  mtest::TDialogAnswerer answers;
  answers.Answer([&](QWidget* Dialog) {
    auto* dialog = qobject_cast<QFileDialog*>(Dialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->selectFile(Path("Send"));
    PressAccept(Dialog);
  });
  const auto chosen = SelectDirectory(QStringLiteral("Mappe"), Folder());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, Path("Send"));
}

// The process's selected printer: the default at start, changed by the
// set-up dialog's OK and kept by its cancel.
TEST(Printers, SelectedPrinterAndTheSetUpDialog) {
  // The source supplies three names and the index of the default one, so the results do not depend
  // on the printers of the machine running the test.
  SetPrinterSource([] {
    return TPrinterList{{QStringLiteral("Kontor"), QStringLiteral("Lager"), QStringLiteral("PDF")},
                        1};
  });
  EXPECT_EQ(PrinterIndex(), 1);
  EXPECT_EQ(PrinterName(), QStringLiteral("Lager"));
  mtest::TDialogAnswerer answers;
  answers.Answer([](QWidget* Dialog) {
    Dialog->findChild<QComboBox*>()->setCurrentIndex(2);
    mtest::TDialogAnswerer::PressButton(Dialog, QStringLiteral("OK"));
  });
  EXPECT_TRUE(PrinterSetupDialog());
  EXPECT_EQ(PrinterIndex(), 2);
  EXPECT_EQ(PrinterName(), QStringLiteral("PDF"));
  // Picks the first printer but cancels, so the earlier choice "PDF" has to survive.
  answers.Answer([](QWidget* Dialog) {
    Dialog->findChild<QComboBox*>()->setCurrentIndex(0);
    mtest::TDialogAnswerer::PressButton(Dialog, QStringLiteral("Afbryd"));
  });
  EXPECT_FALSE(PrinterSetupDialog());
  EXPECT_EQ(PrinterName(), QStringLiteral("PDF"));
  EXPECT_EQ(answers.Seen()[0].Caption, QStringLiteral("Printeropsætning"));
  // Only 0 to 2 exist, so 7 is ignored and the selection stays at 2.
  SetPrinterIndex(7);
  EXPECT_EQ(PrinterIndex(), 2);
  // With an empty list the earlier selection no longer holds: the index becomes -1 and the name is
  // empty.
  SetPrinterSource([] { return TPrinterList{}; });
  EXPECT_EQ(PrinterIndex(), -1);
  EXPECT_EQ(PrinterName(), QString());
  // Without printers the dialog says so in Danish; its list is off.
  QString told;
  bool listOn = true;
  answers.Answer([&](QWidget* Dialog) {
    // Joins the texts of all labels, so the check does not depend on which label carries the
    // message.
    for (QLabel* label : Dialog->findChildren<QLabel*>()) told += label->text();
    listOn = Dialog->findChild<QComboBox*>()->isEnabled();
    mtest::TDialogAnswerer::PressButton(Dialog, QStringLiteral("OK"));
  });
  PrinterSetupDialog();
  EXPECT_TRUE(told.contains(QString::fromUtf8("Der er ingen printer på denne computer.")))
      << told.toStdString();
  EXPECT_FALSE(listOn);
  SetPrinterSource(nullptr);
}

}  // namespace
