#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace mtest {

// Pictures of the whole screen for people to look at (the galleries that
// scripts/screenshots runs under Xvfb): each saved into Folder as
// "<Prefix><number>_<name>.png", numbered in the order taken, its path
// printed on the standard output.
class TScreenShots {
 public:
  explicit TScreenShots(QString Folder, QString Prefix = {});

  // Lets the X server draw what was shown.
  static void Settle();
  // Settles, then saves the screen; returns the file.
  QString Shoot(const char* Name);
  // Opens a modal dialog through Open, shoots it once it shows, then lets
  // Close end it.
  void ShootDialog(const char* Name, const std::function<void()>& Open,
                   const std::function<void(QWidget*)>& Close);

 private:
  QString FFolder;
  QString FPrefix;
  int FCount = 0;
};

}  // namespace mtest
