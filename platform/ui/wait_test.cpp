#include "platform/ui/wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include "platform/ui/clock.h"
#include "platform/ui/forms.h"
#include "testing/ui/ui_fixture.h"

namespace {

// The waits of the interface go by the clock the application hands over:
// a fake clock here, so that nothing really waits.
class Waits : public testing::Test {
 protected:
  Waits() { ui::SetClock(Clock); }
  ~Waits() override { ui::SetClock(nullptr); }

  // A click as the window system delivers it: press and release on the
  // widget, through the application.
  void Click(QWidget* Widget) {
    const QPointF at = QPointF(Widget->rect().center());
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent event(type, at, Widget->mapToGlobal(at), Qt::LeftButton,
                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                        Qt::NoModifier);
      event.setTimestamp(++Stamp);
      QApplication::sendEvent(Widget, &event);
    }
  }
  ulong Stamp = 0;

  std::shared_ptr<mtest::TFakeUiClock> Clock = std::make_shared<mtest::TFakeUiClock>();
};

TEST_F(Waits, TodayAndNowComeFromTheClock) {
  Clock->SetNow(rtl::EncodeDate(2025, 3, 4) + 0.75);
  EXPECT_EQ(ui::Today(), rtl::EncodeDate(2025, 3, 4));
  EXPECT_EQ(ui::Now(), rtl::EncodeDate(2025, 3, 4) + 0.75);
}

// The popup stays for its milliseconds on the clock; a click on its panel
// closes it but the wait runs on; nothing else takes input meanwhile, so a
// second workflow cannot start inside the first.
TEST_F(Waits, PopupWaitsOnTheClockAndTakesNoOtherInput) {
  QPushButton start(QStringLiteral("Dan fil til Nets"));
  int started = 0;
  ui::OnClick(&start, [&] { ++started; });
  ui::AddShortcut(&start, QKeySequence(Qt::Key_F2), [&] { ++started; });
  start.show();
  QApplication::setActiveWindow(&start);
  start.setFocus();

  bool panelClicked = false;
  bool wasVisible = false;
  Clock->OnSleep = [&] {
    wasVisible = wasVisible || ui::PopupForm().isVisible();
    Click(&start);
    QTest::keyClick(&start, Qt::Key_Space);
    QTest::keyClick(&start, Qt::Key_F2);
    if (Clock->Slept() >= 1000 && !panelClicked) {
      panelClicked = true;
      Click(ui::PopupForm().PanelLabel());
    }
  };
  const auto real = std::chrono::steady_clock::now();
  ui::ShowPopup(QStringLiteral("Design knapper i udskrifter vises."), 2000);
  Clock->OnSleep = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(30));
  EXPECT_TRUE(wasVisible);
  EXPECT_TRUE(panelClicked);
  EXPECT_EQ(Clock->Slept(), 2000u);
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(ui::PopupForm().isVisible());
  EXPECT_EQ(ui::PopupForm().PanelLabel()->text(),
            QStringLiteral("Design knapper i udskrifter vises."));
  // After the wait (and the window system's answer to the return of the
  // focus) the button and the keyboard command work as before.
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeWindow(), &start);
  Click(&start);
  EXPECT_EQ(started, 1);
  QTest::keyClick(&start, Qt::Key_F2);
  EXPECT_EQ(started, 2);
}

TEST_F(Waits, APanelClickClosesThePopupWhileTheWaitRunsOn) {
  bool closedEarly = false;
  Clock->OnSleep = [&] {
    if (Clock->Slept() == 0)
      Click(ui::PopupForm().PanelLabel());
    else
      closedEarly = closedEarly || !ui::PopupForm().isVisible();
  };
  ui::ShowPopup(QStringLiteral("Nets opkrævningsdatoer er kontrolleret og opdateret."), 1000);
  Clock->OnSleep = nullptr;
  EXPECT_TRUE(closedEarly);
  EXPECT_EQ(Clock->Slept(), 1000u);
}

TEST_F(Waits, TheNoticeWindowBlocksNothing) {
  ui::TInfoForm& notice = ui::InfoForm();
  notice.ShowText(QStringLiteral("Udlæser kunder til kommafil."));
  EXPECT_TRUE(notice.isVisible());
  EXPECT_FALSE(notice.isModal());
  EXPECT_TRUE(notice.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_EQ(notice.TextLabel()->text(), QStringLiteral("Udlæser kunder til kommafil."));
  EXPECT_EQ(notice.TextLabel()->font().pixelSize(), 19);
  EXPECT_TRUE(notice.TextLabel()->font().bold());
  QPushButton other(QStringLiteral("andet"));
  int clicked = 0;
  ui::OnClick(&other, [&] { ++clicked; });
  other.show();
  Click(&other);
  EXPECT_EQ(clicked, 1);
  ui::Wait(500);
  EXPECT_EQ(Clock->Slept(), 500u);
  notice.close();
}

TEST_F(Waits, RepaintNowRunsNoOtherEventAndTheHourglassNests) {
  QWidget panel;
  panel.show();
  bool ran = false;
  QMetaObject::invokeMethod(
      &panel, [&] { ran = true; }, Qt::QueuedConnection);
  ui::RepaintNow(&panel);
  EXPECT_FALSE(ran);
  QApplication::processEvents();
  EXPECT_TRUE(ran);
  {
    ui::TWaitCursor outer;
    {
      ui::TWaitCursor inner;
      EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
