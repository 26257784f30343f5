#include "platform/ui/wait.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "platform/ui/clock.h"

namespace ui {

namespace {

bool IsInput(const QEvent* Event) {
  switch (Event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

// Whether an object is a window's widget or its platform window.
bool IsOfWindow(QObject* Object, QWidget* Window) {
  return Object == Window ||
         (Window != nullptr && Object == static_cast<QObject*>(Window->windowHandle()));
}

// Drops the user's input while installed, except clicks on one control.
class TInputBlocker : public QObject {
 public:
  explicit TInputBlocker(QWidget* Clickable) : FClickable(Clickable) {
    qApp->installEventFilter(this);
  }
  ~TInputBlocker() override { qApp->removeEventFilter(this); }

  bool eventFilter(QObject* Watched, QEvent* Event) override {
    // The user's closing of a window; the clickable control's own window
    // may close (its click closes it).
    if (Event->type() == QEvent::Close && Event->spontaneous())
      return FClickable == nullptr || !IsOfWindow(Watched, FClickable->window());
    if (!IsInput(Event)) return false;
    // A window hands its input on to its widgets, which are judged then.
    if (Watched->isWindowType()) return false;
    const bool click =
        Event->type() == QEvent::MouseButtonPress || Event->type() == QEvent::MouseButtonRelease;
    if (click && FClickable != nullptr && Watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(Watched);
      if (widget == FClickable || FClickable->isAncestorOf(widget)) return false;
    }
    return true;
  }

 private:
  QWidget* FClickable;
};

}  // namespace

void Wait(std::uint32_t Milliseconds, QWidget* Clickable) {
  TClock& clock = Clock();
  const std::uint32_t start = clock.TickCount();
  TInputBlocker blocker(Clickable);
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const std::uint32_t elapsed = clock.TickCount() - start;
    if (elapsed >= Milliseconds) break;
    clock.Sleep(std::min<std::uint32_t>(Milliseconds - elapsed, 20));
  }
}

void RepaintNow(QWidget* Control) {
  if (Control == nullptr || !Control->isVisible()) return;
  if (auto* view = qobject_cast<QAbstractItemView*>(Control)) {
    // Rows and columns the view has not laid out yet are laid out first.
    view->doItemsLayout();
  }
  Control->repaint();
  if (auto* area = qobject_cast<QAbstractScrollArea*>(Control)) area->viewport()->repaint();
}

TWaitCursor::TWaitCursor() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
}

TWaitCursor::~TWaitCursor() {
  QApplication::restoreOverrideCursor();
}

}  // namespace ui
