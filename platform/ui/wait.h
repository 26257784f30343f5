#pragma once

#include <cstdint>

class QWidget;

namespace ui {

// The one wait of the interface thread (the popup, the notice window and
// the fixed pauses of the application's workflows): for Milliseconds on the
// clock in use (ui::Clock) it keeps the windows painted but takes no input:
// keys, clicks, wheel turns, shortcuts and the closing of windows meanwhile
// are dropped, so that no second workflow can start inside the one that
// waits. Only a click on Clickable (and its children), when given, comes
// through (the popup's panel, which closes the popup; the wait still runs to
// its end).
void Wait(std::uint32_t Milliseconds, QWidget* Clickable = nullptr);

// Repaints a control at once, while a long command holds the interface
// thread, without running any other event (a grid's highlighted row, a
// status panel, a log list, a memo).
void RepaintNow(QWidget* Control);

// The hourglass cursor for the life of the object (they nest).
class TWaitCursor {
 public:
  TWaitCursor();
  ~TWaitCursor();
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

}  // namespace ui
