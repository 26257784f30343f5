/*
 * Builds the upgrade-log window around one list box and appends, reads back and empties its lines,
 * repainting after each change so that the list shows it without waiting for the event loop.
 */
#include "app/forms/konv_form.h"

#include <QVBoxLayout>

#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

TKonvForm::TKonvForm(QWidget* Parent) : QWidget(Parent), FLog(new QListWidget(this)) {
  setObjectName(QStringLiteral("KonvForm"));
  setWindowTitle(QStringLiteral("Opdatering af TOLVA"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FLog);
  ui::SetFixedSizeCentred(this, 380, 602);
}

QStringList TKonvForm::LogLines() const {
  QStringList lines;
  for (int n = 0; n < FLog->count(); ++n)
    lines << FLog->item(n)->text();
  return lines;
}

void TKonvForm::AddUpgradeLogLine(std::u16string_view Text) {
  FLog->addItem(ui::QStr(Text));
  // Scrolling comes before the repaint, so the new line is in view when painted.
  FLog->scrollToBottom();
  ui::RepaintNow(FLog);
}

void TKonvForm::ClearLog() {
  FLog->clear();
  ui::RepaintNow(FLog);
}

}  // namespace tolva
