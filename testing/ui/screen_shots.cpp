/*
 * Saves numbered pictures of the whole screen. A shot first lets events and drawing settle; for a
 * modal dialog a timer is set before the dialog opens, so that the shot runs inside the dialog's
 * own loop.
 */
#include "testing/ui/screen_shots.h"

#include <QApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <cstdio>

namespace mtest {

TScreenShots::TScreenShots(QString Folder, QString Prefix)
    : FFolder(std::move(Folder)), FPrefix(std::move(Prefix)) {}

void TScreenShots::Settle() {
  // Repeated for about 300 ms, since handling events can raise new ones.
  for (int i = 0; i < 10; ++i) {
    QApplication::processEvents();
    QThread::msleep(30);
  }
}

QString TScreenShots::Shoot(const char* Name) {
  Settle();
  // The counter rises first: the first shot is numbered 01.
  const QString file = QStringLiteral("%1/%2%3_%4.png")
                           .arg(FFolder, FPrefix)
                           .arg(++FCount, 2, 10, QLatin1Char('0'))
                           .arg(QLatin1String(Name));
  QGuiApplication::primaryScreen()->grabWindow(0).save(file);
  std::printf("%s\n", file.toLocal8Bit().constData());
  std::fflush(stdout);
  return file;
}

void TScreenShots::ShootDialog(const char* Name, const std::function<void()>& Open,
                               const std::function<void(QWidget*)>& Close) {
  QTimer::singleShot(300, [this, Name, Close] {
    // Taken before the shot, which runs events that could change the active dialog.
    QWidget* dialog = QApplication::activeModalWidget();
    Shoot(Name);
    if (dialog != nullptr) Close(dialog);
  });
  Open();
}

}  // namespace mtest
