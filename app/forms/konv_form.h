#pragma once

#include <QListWidget>
#include <QWidget>
#include <string_view>

namespace tolva {

// The upgrade-log window: caption "Opdatering af TOLVA", 380 x 602 pixels,
// centred on the screen, one list box filling it. Every instance of the
// program makes it at start; the schema upgrade shows it and writes its
// progress into it.
class TKonvForm : public QWidget {
  Q_OBJECT

 public:
  explicit TKonvForm(QWidget* Parent = nullptr);

  QListWidget* LogList() const { return FLog; }
  // The lines of the log, in order.
  QStringList LogLines() const;

  // Appends a line (an empty line for an empty text) and repaints the list
  // at once, while the upgrade holds the interface thread.
  void AddUpgradeLogLine(std::u16string_view Text);
  void ClearLog();

 private:
  QListWidget* FLog;
};

}  // namespace tolva
