/*
 * Runs the form helpers on real widgets and checks what Qt then reports: sizes, positions, flags,
 * colours and events. The second half drives a database navigator over a dataset of three
 * customers. Where a call opens a dialog, the answer is given to a TDialogAnswerer beforehand,
 * because the call does not return until the dialog is closed.
 */
#include "platform/ui/forms.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "platform/ui/navigator.h"
#include "testing/ui/ui_fixture.h"

namespace {

using namespace dataset;

TEST(Captions, DoubleAmpersandShowsOne) {
  EXPECT_EQ(ui::LabelCaption(QStringLiteral("Navn && adresse")), QStringLiteral("Navn & adresse"));
  EXPECT_EQ(ui::LabelCaption(QStringLiteral("Registrerings && KontoNr")),
            QStringLiteral("Registrerings & KontoNr"));
  EXPECT_EQ(ui::LabelCaption(QStringLiteral("&Filer")), QStringLiteral("Filer"));
  // Group boxes and menus read "&&" the same way themselves.
  QGroupBox group(QStringLiteral("Navn && adresse"));
  QMenuBar bar;
  QMenu* menu = bar.addMenu(QStringLiteral("Import/Eksport"));
  QAction* entry = menu->addAction(QStringLiteral("Import af kunder && faktura"));
  // No icon text is set, so Qt derives it from the action's text, reading "&&" as it does for
  // display; title() returns the text unchanged.
  EXPECT_EQ(QAction(entry->text()).iconText(), QStringLiteral("Import af kunder & faktura"));
  EXPECT_EQ(group.title(), QStringLiteral("Navn && adresse"));
}

TEST(Windows, FixedCentredStayOnTopAndModal) {
  QWidget main;
  ui::SetFixedSizeCentred(&main, 1010, 740);
  main.show();
  EXPECT_EQ(main.size(), QSize(1010, 740));
  // setFixedSize works by making the minimum and maximum size equal.
  EXPECT_EQ(main.minimumSize(), main.maximumSize());
  const QRect screen = main.screen()->availableGeometry();
  // Halving odd widths rounds, hence the two pixels of tolerance.
  EXPECT_LE(std::abs(main.frameGeometry().center().x() - screen.center().x()), 2);
  QWidget sql;
  ui::SetStayOnTop(&sql);
  EXPECT_TRUE(sql.windowFlags() & Qt::WindowStaysOnTopHint);
  QDialog copy(&main);
  copy.setWindowTitle(QStringLiteral("Fil kopiering"));
  mtest::TDialogAnswerer answers;
  // Must be set before exec(), which blocks until the dialog is closed.
  answers.Answer([](QWidget* Dialog) { static_cast<QDialog*>(Dialog)->accept(); });
  EXPECT_EQ(copy.exec(), QDialog::Accepted);
  EXPECT_EQ(answers.Seen()[0].Caption, QStringLiteral("Fil kopiering"));
}

// Helper windows open beside their owner when there is room, else on the
// other side, else centred; always wholly on the screen, shrunk to it when
// larger.
TEST(Windows, PlacedBesideTheirOwnerWhollyOnTheScreen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget owner;
  // A third of the width for the owner and a quarter for the helper leave room side by side: 7/12
  // of the width plus the 10 pixels of offset.
  owner.resize(area.width() / 3, area.height() / 2);
  owner.move(area.topLeft() + QPoint(10, 20));
  owner.show();
  QWidget helper;
  helper.resize(area.width() / 4, area.height() / 2);
  ui::PlaceWhenShown(&helper, &owner);
  helper.show();
  EXPECT_TRUE(area.contains(helper.frameGeometry()));
  EXPECT_EQ(helper.frameGeometry().left(), owner.frameGeometry().right() + 1);
  EXPECT_EQ(helper.frameGeometry().top(), owner.frameGeometry().top());
  // The owner at the right edge: the helper goes to its left.
  helper.hide();
  // The placer acts only when a hidden window is shown, so the helper is hidden during the move.
  // The owner now ends at the last free column, which leaves no room on its right.
  owner.move(area.right() + 1 - owner.frameGeometry().width(), area.top());
  helper.show();
  EXPECT_TRUE(area.contains(helper.frameGeometry()));
  EXPECT_EQ(helper.frameGeometry().right() + 1, owner.frameGeometry().left());
  // Taller than the screen and without owner: as tall as the screen allows,
  // centred across it, never at a corner.
  QWidget tall;
  tall.resize(area.width() / 4, area.height() + 300);
  ui::PlaceWhenShown(&tall);
  tall.show();
  EXPECT_TRUE(area.contains(tall.frameGeometry()));
  EXPECT_LE(tall.frameGeometry().height(), area.height());
  EXPECT_LE(std::abs(tall.frameGeometry().center().x() - area.center().x()), 2);
}

TEST(Windows, PopupFormAsDrawn) {
  ui::TPopupForm popup;
  popup.SetText(QStringLiteral("TOLVA programmet er allerede startet..."));
  EXPECT_EQ(popup.PanelLabel()->size(), QSize(658, 34));
  EXPECT_TRUE(popup.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(popup.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(popup.PanelLabel()->palette().color(QPalette::Window), QColor(252, 190, 3));
  EXPECT_EQ(popup.PanelLabel()->font().pixelSize(), 13);
  EXPECT_TRUE(popup.PanelLabel()->font().bold());
  popup.show();
  // mouseClick sends a press and a release; the form's event filter closes it on the release.
  QTest::mouseClick(popup.PanelLabel(), Qt::LeftButton);
  EXPECT_FALSE(popup.isVisible());
}

// The main window's frame: status panels, pages with their change event,
// keyboard commands that work on every page, the picture.
TEST(Windows, StatusBarPagesShortcutsAndPicture) {
  QWidget main;
  auto* layout = new QVBoxLayout(&main);
  auto* pages = new ui::TPageControl(&main);
  std::vector<QLineEdit*> fields;
  for (const char* caption :
       {"Program", "Kunder", "Send aftaler", "Indtast og send opkrævninger"}) {
    // Made without a parent: addTab gives the page to the tab widget.
    auto* page = new QWidget();
    auto* field = new QLineEdit(page);
    fields.push_back(field);
    pages->addTab(page, QString::fromUtf8(caption));
  }
  QLabel* picture = ui::MakePicture(pages->widget(0));
  auto* status = new ui::TStatusBar({250, 150, 50}, &main);
  layout->addWidget(pages);
  layout->addWidget(status);
  std::vector<int> changes;
  // Set after the pages are added, because adding the first one already makes page 0 current and
  // would be recorded. The cleared panel is checked below.
  pages->OnChange = [&](int Page) {
    changes.push_back(Page);
    status->SetPanelText(2, QString());
  };
  int copies = 0, searches = 0, resets = 0;
  ui::AddShortcut(&main, QKeySequence(Qt::Key_F2), [&] { ++copies; });
  ui::AddShortcut(&main, QKeySequence(Qt::Key_F4), [&] {
    ++searches;
    pages->setCurrentIndex(1);
  });
  ui::AddShortcut(&main, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S), [&] { ++resets; });
  ui::AddShortcut(&main, QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_F12), [&] { ++resets; });
  main.resize(1010, 740);
  main.show();
  // The key presses below reach window shortcuts only in an active window.
  QApplication::setActiveWindow(&main);

  EXPECT_EQ(status->PanelCount(), 3);
  EXPECT_EQ(status->Panel(0)->width(), 250);
  EXPECT_EQ(status->Panel(1)->width(), 150);
  EXPECT_GE(status->Panel(2)->width(), 50);
  status->SetPanelText(2, QStringLiteral("Data er klar til at blive sendt til Nets."));
  pages->setCurrentIndex(3);
  EXPECT_EQ(changes, std::vector<int>{3});
  EXPECT_EQ(status->PanelText(2), QString());
  // Page 3 is already current, so its pass changes nothing but the focus. Each pass presses F2
  // from a different field, giving three copies.
  for (int page : {3, 2, 0}) {
    pages->setCurrentIndex(page);
    fields[static_cast<std::size_t>(page)]->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F2);
  }
  EXPECT_EQ(copies, 3);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F4);
  EXPECT_EQ(searches, 1);
  EXPECT_EQ(pages->currentIndex(), 1);
  // The two key combinations share one counter, so it ends at 2. The focus widget is asked for
  // anew, as F4 changed the page.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F12,
                  Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(resets, 2);
  ASSERT_NE(picture->pixmap().isNull(), true);
  EXPECT_EQ(picture->pixmap().size(), QSize(240, 160));
}

// Links the navigator to the source before the dataset opens, so each test starts on the first of
// three records with the buttons already set.
class Navigator : public mtest::TCustomerFixture {
 protected:
  Navigator() : mtest::TCustomerFixture(3) {
    Nav.SetDataSource(&Source);
    DataSet->Open();
  }
  bool On(ui::TNavigateBtn B) { return Nav.Button(B)->isEnabled(); }
  ui::TDBNavigator Nav;
};

TEST_F(Navigator, HintsAndButtonsEnabledByTheState) {
  const QStringList hints = {"Første", "Forrige", "Næste",    "Sidste",  "Opret",
                             "Slet",   "Rette",   "Godkende", "Fortryd", "Genlæs"};
  // The index is cast to the button, so the hints must stand in the order of TNavigateBtn.
  for (int i = 0; i < ui::NavigateButtonCount; ++i)
    EXPECT_EQ(Nav.Button(static_cast<ui::TNavigateBtn>(i))->toolTip(), hints[i]);
  EXPECT_FALSE(On(ui::nbFirst));
  EXPECT_TRUE(On(ui::nbNext));
  EXPECT_FALSE(On(ui::nbPost));
  EXPECT_TRUE(On(ui::nbEdit));
  Nav.BtnClick(ui::nbLast);
  EXPECT_TRUE(On(ui::nbPrior));
  EXPECT_FALSE(On(ui::nbNext));
  // While a record is edited, post and cancel are on, and moving and refreshing are off until the
  // edit ends.
  Nav.BtnClick(ui::nbEdit);
  EXPECT_EQ(DataSet->State(), dsEdit);
  EXPECT_TRUE(On(ui::nbPost));
  EXPECT_TRUE(On(ui::nbCancel));
  EXPECT_FALSE(On(ui::nbRefresh));
  EXPECT_FALSE(On(ui::nbFirst));
  Nav.BtnClick(ui::nbCancel);
  DataSet->ReadOnlyData = true;
  DataSet->Close();
  DataSet->Open();
  EXPECT_FALSE(On(ui::nbInsert));
  EXPECT_FALSE(On(ui::nbDelete));
  DataSet->Close();
  EXPECT_FALSE(On(ui::nbRefresh));
  Nav.SetVisibleButtons({ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast, ui::nbRefresh});
  // isHidden() tells of the button itself; isVisible() would be false for every button, as the
  // navigator is never shown.
  EXPECT_TRUE(Nav.Button(ui::nbInsert)->isHidden());
  EXPECT_FALSE(Nav.Button(ui::nbRefresh)->isHidden());
}

TEST_F(Navigator, DeleteAsksUnlessSetNotToAndTheAfterClickEventRuns) {
  std::vector<ui::TNavigateBtn> clicked;
  Nav.OnClick = [&](ui::TDBNavigator*, ui::TNavigateBtn B) { clicked.push_back(B); };
  mtest::TDialogAnswerer answers;
  answers.Press(QStringLiteral("Nej"));
  Nav.BtnClick(ui::nbDelete);
  EXPECT_EQ(DataSet->Store().Count(), 3);
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Slet record?"));
  EXPECT_EQ(answers.Seen()[0].Buttons, (QStringList{QStringLiteral("Ja"), QStringLiteral("Nej")}));
  answers.Press(QStringLiteral("Ja"));
  Nav.BtnClick(ui::nbDelete);
  EXPECT_EQ(DataSet->Store().Count(), 2);
  Nav.ConfirmDelete = false;  // the draft's navigator
  // No answer is prepared here, since no dialog may open; the count of dialogs seen stays at 2.
  Nav.BtnClick(ui::nbDelete);
  EXPECT_EQ(DataSet->Store().Count(), 1);
  EXPECT_EQ(answers.Seen().size(), 2u);
  Nav.BtnClick(ui::nbRefresh);
  // Four clicks but three entries: the refused delete does not run OnClick.
  EXPECT_EQ(clicked, (std::vector<ui::TNavigateBtn>{ui::nbDelete, ui::nbDelete, ui::nbRefresh}));
}

}  // namespace
