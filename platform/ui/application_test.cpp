#include "platform/ui/application.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "platform/dataset/dataset.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/forms.h"
#include "testing/ui/ui_fixture.h"

// The Qt application of this test executable (offscreen).
static auto* const QtEnv = testing::AddGlobalTestEnvironment(new mtest::TQtEnvironment);

namespace {

using namespace dataset;

// An object whose own event handler raises, as application code may.
class TRaisingObject : public QObject {
 public:
  std::function<void()> Raise;

 protected:
  bool event(QEvent* Event) override {
    if (Event->type() != QEvent::User) return QObject::event(Event);
    Raise();
    return true;
  }
};

class DefaultErrorDisplay : public mtest::TCustomerFixture {};

// An exception leaving a handler never crosses Qt's event loop: it is shown
// with its message (EAbort silently), the program goes on, and the dataset
// keeps the state the handler left it in.
TEST_F(DefaultErrorDisplay, AnExceptionLeavingAHandlerIsShownAndTheDataSetKeepsItsState) {
  DataSet->Open();
  QPushButton button(QStringLiteral("Gem"));
  int clicks = 0;
  ui::OnClick(&button, [&] {
    ++clicks;
    DataSet->Edit();
    DataSet->FieldByName(u"Navn")->SetAsString(u"halvt gemt");
    DataSet->FieldByName(u"Antal")->SetAsString(u"ikke et tal");
  });
  button.show();
  QTest::mouseClick(&button, Qt::LeftButton);
  ASSERT_EQ(Errors.size(), 1);
  EXPECT_TRUE(Errors[0].contains(QStringLiteral("ikke et tal"))) << Errors[0].toStdString();
  EXPECT_EQ(DataSet->State(), dsEdit);
  EXPECT_EQ(DataSet->FieldByName(u"Navn")->AsString(), u"halvt gemt");
  // The program goes on: the next click runs again.
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(Errors.size(), 2);
}

TEST_F(DefaultErrorDisplay, ExceptionsFromEventHandlersAndShortcutsAreCaughtBeforeQt) {
  TRaisingObject object;
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    int Shown;
  };
  const std::vector<TCase> cases = {
      {"database error", [] { throw rtl::EDatabaseError("Key violation"); }, 1},
      {"abort", [] { throw rtl::EAbort("stille"); }, 0},
      {"standard exception", [] { throw std::runtime_error("std fejl"); }, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Errors.clear();
    object.Raise = c.Raise;
    // Delivered by the event loop, through the application's notify.
    QCoreApplication::postEvent(&object, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    EXPECT_EQ(Errors.size(), c.Shown);
  }
  QWidget widget;
  widget.show();
  Errors.clear();
  int pressed = 0;
  ui::AddShortcut(&widget, QKeySequence(Qt::Key_F4), [&] {
    ++pressed;
    throw rtl::EDatabaseError("fra genvej");
  });
  QApplication::setActiveWindow(&widget);
  widget.setFocus();
  QTest::keyClick(&widget, Qt::Key_F4);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(Errors, QStringList{QStringLiteral("fra genvej")});
}

// The default display itself: an error dialog with the message, captioned
// with the application's title.
TEST(DefaultErrorDialog, ShowsTheMessageInADialog) {
  ui::SetApplicationTitle(QStringLiteral("TOLVA Nets LeverandørService"));
  mtest::TDialogAnswerer answers;
  answers.Press(QStringLiteral("OK"));
  EXPECT_FALSE(ui::Guarded([] { throw rtl::EDatabaseError("Kontonummer findes i forvejen."); }));
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Caption, QStringLiteral("TOLVA Nets LeverandørService"));
  EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Kontonummer findes i forvejen."));
  EXPECT_TRUE(ui::Guarded([] {}));
  ui::SetApplicationTitle(QString());
}

}  // namespace
