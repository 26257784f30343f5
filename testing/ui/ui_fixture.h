#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/ui/clock.h"

class QDialog;
class QWidget;

namespace mtest {

// The Qt application of a test process (one per process): made before the
// first test, offscreen unless the environment names another platform,
// with Qt's Danish texts. A test executable registers it once:
//
//   static auto* const QtEnv = testing::AddGlobalTestEnvironment(new mtest::TQtEnvironment);
class TQtEnvironment : public testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// A clock whose time moves only when the code sleeps on it (or the test
// advances it): a wait of two seconds takes no time. OnSleep runs before
// each sleep, so that a test can act in the middle of a wait.
class TFakeUiClock final : public ui::TClock {
 public:
  std::uint32_t TickCount() override;
  void Sleep(std::uint32_t Milliseconds) override;
  rtl::TDateTime Now() override;

  void Advance(std::uint32_t Milliseconds);
  void SetNow(rtl::TDateTime Value);
  std::uint64_t Slept() const;
  std::function<void()> OnSleep;

 private:
  mutable std::mutex FLock;  // guards the fields below
  std::uint32_t FTick = 0;
  std::uint64_t FSlept = 0;
  rtl::TDateTime FNow = 45306.5;  // 2024-01-15 12:00
};

// What a modal dialog showed: its caption, its text (a message box's text
// or an input box's prompt) and the captions of its buttons, without
// accelerator marks.
struct TDialogSeen {
  QString Caption;
  QString Text;
  QStringList Buttons;
};

// Answers the modal dialogs that code under test opens, as a user does: each
// dialog that shows takes the next answer in line, which may read what the
// dialog shows, type a name into it and press a button by its caption. A
// dialog with no answer left is closed (Esc) and counted as unexpected.
//
//   TDialogAnswerer answers;
//   answers.Press("Nej");
//   EXPECT_EQ(ui::MessageDlg(...), ui::mrNo);
//   EXPECT_EQ(answers.Seen()[0].Text, "Slet record?");
class TDialogAnswerer : public QObject {
 public:
  TDialogAnswerer();
  ~TDialogAnswerer() override;

  // Presses the button with this caption ("&" marks ignored).
  void Press(const QString& Button);
  // Types a text into the dialog's name or value field, then presses.
  void TypeAndPress(const QString& Text, const QString& Button);
  // Any answer of one's own; it gets the dialog's widget.
  void Answer(std::function<void(QWidget* Dialog)> Action);

  const std::vector<TDialogSeen>& Seen() const { return FSeen; }
  int Unexpected() const { return FUnexpected; }
  int Pending() const { return static_cast<int>(FAnswers.size()); }

  // The helpers the answers use, for tests of their own.
  static TDialogSeen Read(QWidget* Dialog);
  static bool PressButton(QWidget* Dialog, const QString& Caption);
  static bool TypeText(QWidget* Dialog, const QString& Text);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void Handle(QWidget* Dialog);

  std::deque<std::function<void(QWidget*)>> FAnswers;
  std::vector<TDialogSeen> FSeen;
  int FUnexpected = 0;
};

// Takes the addresses that QDesktopServices::openUrl hands to the desktop,
// for the schemes given, while it lives.
class TUrlRecorder : public QObject {
  Q_OBJECT

 public:
  explicit TUrlRecorder(const QStringList& Schemes);
  ~TUrlRecorder() override;
  QStringList Opened;

 public slots:
  void Open(const QUrl& Url);

 private:
  QStringList FSchemes;
};

// A caption without its accelerator marks ("&Abort" -> "Abort", "&&" -> "&").
QString PlainCaption(const QString& Caption);

}  // namespace mtest

#include "platform/dataset/data_source.h"
#include "testing/dataset/memory_dataset.h"
#include "testing/ui/customers.h"

namespace mtest {

// A customer dataset (MakeCustomers) and its data source, for the tests of
// controls and grids; the dataset counts its scroll events, and errors
// shown by the default display are collected instead of shown.
class TCustomerFixture : public testing::Test {
 protected:
  explicit TCustomerFixture(int Count = 50);
  ~TCustomerFixture() override;

  dataset::TComponent Owner{nullptr};
  TMemoryDataSet* DataSet;
  dataset::TDataSource Source{nullptr};
  int AfterScrolls = 0;
  QStringList Errors;
};

}  // namespace mtest
