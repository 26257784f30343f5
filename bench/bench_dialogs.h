#pragma once

// The application's message boxes in a benchmark, which runs unattended:
// TYesSayer answers them as a user who agrees to everything; TDialogTrap
// stops the program when a modal dialog stays open that nothing answers.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

// Answers Yes where the box has it, else OK.
class TYesSayer : public QObject {
 public:
  TYesSayer() { qApp->installEventFilter(this); }
  ~TYesSayer() override { qApp->removeEventFilter(this); }

  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::Show)
      if (auto* box = qobject_cast<QMessageBox*>(Watched)) {
        QTimer::singleShot(0, box, [box] {
          QAbstractButton* yes = nullptr;
          for (QAbstractButton* button : box->buttons())
            if (button->text() == "Ja" || (yes == nullptr && button->text() == "OK")) yes = button;
          if (yes != nullptr) yes->click();
        });
      }
    return false;
  }
};

// A modal dialog still open GraceMilliseconds (real time) after it showed is
// written to stderr, caption, text and buttons, and the program aborts: a
// dialog nobody answers would otherwise hold the run for ever. Dialogs an
// answerer closes at once (TYesSayer, a benchmark's own) pass. One lives in
// the main of every benchmark program that makes the Qt application.
class TDialogTrap : public QObject {
 public:
  explicit TDialogTrap(int GraceMilliseconds = 5'000) : FGrace(GraceMilliseconds) {
    qApp->installEventFilter(this);
  }
  ~TDialogTrap() override { qApp->removeEventFilter(this); }
  TDialogTrap(const TDialogTrap&) = delete;
  TDialogTrap& operator=(const TDialogTrap&) = delete;

  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::Show)
      if (auto* dialog = qobject_cast<QDialog*>(Watched); dialog != nullptr && dialog->isModal()) {
        const QPointer<QDialog> shown(dialog);
        QTimer::singleShot(FGrace, this, [shown] {
          if (shown != nullptr && shown->isVisible()) Fail(*shown);
        });
      }
    return false;
  }

 private:
  [[noreturn]] static void Fail(const QDialog& Dialog) {
    QString text;
    if (const auto* box = qobject_cast<const QMessageBox*>(&Dialog))
      text = box->text();
    else
      for (const QLabel* label : Dialog.findChildren<QLabel*>())
        text += (text.isEmpty() ? "" : " | ") + label->text();
    QString buttons;
    for (const QAbstractButton* button : Dialog.findChildren<QAbstractButton*>())
      buttons += (buttons.isEmpty() ? "" : ", ") + button->text();
    std::fprintf(stderr,
                 "A modal dialog is open that nothing answers; the benchmark stops.\n"
                 "  caption: %s\n  text:    %s\n  buttons: %s\n",
                 Dialog.windowTitle().toUtf8().constData(), text.toUtf8().constData(),
                 buttons.toUtf8().constData());
    std::fflush(stderr);
    std::abort();
  }

  int FGrace;
};
