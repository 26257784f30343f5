#pragma once

// Answers the application's message boxes in a benchmark as a user who
// agrees to everything: Yes where the box has it, else OK.

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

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
