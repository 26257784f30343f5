/*
 * Lets tests of windows and dialogs run without a user, a screen or real waiting. Answers are
 * queued before the code under test opens a dialog; an event filter on the application sees the
 * dialog show, and a timer then records it and runs the next answer in its loop. The fake clock
 * and the address recorder stand in for time and the desktop in the same way.
 */
#include "testing/ui/ui_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

#include "platform/ui/application.h"
#include "platform/ui/forms.h"

namespace mtest {

namespace {

// Static, because Qt keeps using argc and argv for as long as the application lives.
int Argc = 1;
char Arg0[] = "morvat_ui_tests";
char* Argv[] = {Arg0, nullptr};
ui::TApplication* Application = nullptr;

}  // namespace

void TQtEnvironment::SetUp() {
  // Offscreen unless a test run asks for a real display.
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  Application = new ui::TApplication(Argc, Argv);
}

void TQtEnvironment::TearDown() {
  delete Application;
  Application = nullptr;
}

// ---- TFakeUiClock

std::uint32_t TFakeUiClock::TickCount() {
  std::lock_guard lock(FLock);
  return FTick;
}

void TFakeUiClock::Sleep(std::uint32_t Milliseconds) {
  // Called before the lock is taken, so that it may itself move or read the clock; the mutex is
  // not recursive and would deadlock.
  if (OnSleep) OnSleep();
  std::lock_guard lock(FLock);
  FSlept += Milliseconds;
  FTick += Milliseconds;
  // A date counts in days, so 43,200,000 ms adds 0.5.
  FNow += Milliseconds / 86400000.0;
}

rtl::TDateTime TFakeUiClock::Now() {
  std::lock_guard lock(FLock);
  return FNow;
}

// Moves both times but leaves the slept total alone, which counts sleeps only.
void TFakeUiClock::Advance(std::uint32_t Milliseconds) {
  std::lock_guard lock(FLock);
  FTick += Milliseconds;
  FNow += Milliseconds / 86400000.0;
}

void TFakeUiClock::SetNow(rtl::TDateTime Value) {
  std::lock_guard lock(FLock);
  FNow = Value;
}

std::uint64_t TFakeUiClock::Slept() const {
  std::lock_guard lock(FLock);
  return FSlept;
}

// ---- TDialogAnswerer

QString PlainCaption(const QString& Caption) {
  return ui::LabelCaption(Caption);
}

// Qt calls the handler by its slot's name, so renaming Open means changing the string too.
TUrlRecorder::TUrlRecorder(const QStringList& Schemes) : FSchemes(Schemes) {
  for (const QString& scheme : FSchemes)
    QDesktopServices::setUrlHandler(scheme, this, "Open");
}

// The handlers refer to this object and must not outlive it.
TUrlRecorder::~TUrlRecorder() {
  for (const QString& scheme : FSchemes)
    QDesktopServices::unsetUrlHandler(scheme);
}

void TUrlRecorder::Open(const QUrl& Url) {
  Opened << Url.toString();
}

TDialogAnswerer::TDialogAnswerer() {
  // A filter on the application sees the events of all objects in its thread, so dialogs need not
  // be known beforehand.
  qApp->installEventFilter(this);
}

TDialogAnswerer::~TDialogAnswerer() {
  qApp->removeEventFilter(this);
}

void TDialogAnswerer::Press(const QString& Button) {
  Answer([Button](QWidget* Dialog) {
    if (!PressButton(Dialog, Button)) ADD_FAILURE() << "no button " << Button.toStdString();
  });
}

void TDialogAnswerer::TypeAndPress(const QString& Text, const QString& Button) {
  Answer([Text, Button](QWidget* Dialog) {
    if (!TypeText(Dialog, Text)) ADD_FAILURE() << "no field to type into";
    if (!PressButton(Dialog, Button)) ADD_FAILURE() << "no button " << Button.toStdString();
  });
}

void TDialogAnswerer::Answer(std::function<void(QWidget*)> Action) {
  FAnswers.push_back(std::move(Action));
}

TDialogSeen TDialogAnswerer::Read(QWidget* Dialog) {
  TDialogSeen seen;
  seen.Caption = Dialog->windowTitle();
  if (auto* box = qobject_cast<QMessageBox*>(Dialog)) {
    seen.Text = box->text();
  } else if (auto* input = qobject_cast<QInputDialog*>(Dialog)) {
    seen.Text = input->labelText();
  } else {
    // Other dialogs have no common text property, so the first label that is not empty counts.
    for (QLabel* label : Dialog->findChildren<QLabel*>())
      if (!label->text().isEmpty()) {
        seen.Text = label->text();
        break;
      }
  }
  for (QAbstractButton* button : Dialog->findChildren<QAbstractButton*>())
    if (button->isVisible() && !button->text().isEmpty())
      seen.Buttons << PlainCaption(button->text());
  return seen;
}

bool TDialogAnswerer::PressButton(QWidget* Dialog, const QString& Caption) {
  for (QAbstractButton* button : Dialog->findChildren<QAbstractButton*>()) {
    // Both captions lose their marks, so "&Nej" matches "Nej". Hidden buttons are passed over.
    if (!button->isVisible() || PlainCaption(button->text()) != PlainCaption(Caption)) continue;
    button->click();
    return true;
  }
  return false;
}

bool TDialogAnswerer::TypeText(QWidget* Dialog, const QString& Text) {
  if (auto* input = qobject_cast<QInputDialog*>(Dialog)) {
    input->setTextValue(Text);
    return true;
  }
  // Qt's own file dialog names its input field this way; other dialogs fall back to the first line
  // edit found.
  QLineEdit* edit = Dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (edit == nullptr) edit = Dialog->findChild<QLineEdit*>();
  if (edit == nullptr) return false;
  edit->setFocus();
  edit->setText(Text);
  // setText alone does not emit this, and code that listens for typing would miss the change.
  emit edit->textEdited(Text);
  return true;
}

bool TDialogAnswerer::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::Show && Watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(Watched);
    if (widget->isWindow() && widget->isModal()) {
      // Answered from inside the dialog's own loop, once it is up.
      QPointer<QWidget> dialog(widget);
      QTimer::singleShot(0, this, [this, dialog] {
        if (dialog != nullptr && dialog->isVisible()) Handle(dialog);
      });
    }
  }
  return QObject::eventFilter(Watched, Event);
}

void TDialogAnswerer::Handle(QWidget* Dialog) {
  FSeen.push_back(Read(Dialog));
  if (FAnswers.empty()) {
    ++FUnexpected;
    ADD_FAILURE() << "unexpected dialog: " << FSeen.back().Caption.toStdString() << " / "
                  << FSeen.back().Text.toStdString();
    // Ends the dialog's loop, so that the test fails but goes on instead of waiting for an answer.
    if (auto* dialog = qobject_cast<QDialog*>(Dialog))
      dialog->reject();
    else
      Dialog->close();
    return;
  }
  // Taken off the queue before it runs, because it may open another dialog, whose own call here
  // must find the next answer. The answer has to end the dialog itself.
  auto answer = std::move(FAnswers.front());
  FAnswers.pop_front();
  answer(Dialog);
}

}  // namespace mtest

namespace mtest {

// The dataset gets Owner as its owner and is not opened here.
TCustomerFixture::TCustomerFixture(int Count)
    : DataSet(new TMemoryDataSet(&Owner, MakeCustomers(Count))) {
  Source.SetDataSet(DataSet);
  DataSet->AfterScroll = [this](dataset::TDataSet*) { ++AfterScrolls; };
  ui::SetExceptionDisplay([this](const QString& Message) { Errors << Message; });
}

TCustomerFixture::~TCustomerFixture() {
  // The display captured this fixture, so it is replaced before the fixture goes.
  ui::SetExceptionDisplay(nullptr);
  Source.SetDataSet(nullptr);
}

}  // namespace mtest
