#pragma once

#include <QKeySequence>
#include <QLabel>
#include <QObject>
#include <QStatusBar>
#include <QString>
#include <QTabWidget>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/ui/application.h"

class QAbstractButton;

namespace ui {

// Connects a signal to an event handler of the application; whatever the
// handler raises goes to the default error display (Guarded) and never
// into Qt.
template <class TSender, class TSignal, class THandler>
QMetaObject::Connection On(TSender* Sender, TSignal Signal, THandler Handler) {
  return QObject::connect(Sender, Signal, Sender, [Handler](auto&&... Args) {
    Guarded([&] { Handler(std::forward<decltype(Args)>(Args)...); });
  });
}
// A button's click.
void OnClick(QAbstractButton* Button, std::function<void()> Handler);

// A keyboard command of a window: works whichever page or control of the
// window has the focus (F2, F4, Ctrl+F11, Shift+Ctrl+F12, Ctrl+Alt+S).
void AddShortcut(QWidget* Window, const QKeySequence& Key, std::function<void()> Handler);

// A caption as the application writes it for a label: "&&" shows one "&"
// and a lone "&" marks no key. (Buttons, menus and group boxes read "&&"
// the same way themselves.)
QString LabelCaption(const QString& Caption);

// Window kinds.
// A window of fixed size, not resizable, centred on the screen.
void SetFixedSizeCentred(QWidget* Window, int Width, int Height);
// Centres a window on its screen.
void CentreOnScreen(QWidget* Window);
// A window shown later (not modal, made at start) opens centred on the
// screen, or beside Neighbour's left or right edge when given and there is
// room, and always wholly on the screen: a window taller or wider than the
// screen's free area is made as large as the area allows. Set once, when
// the window is made; it acts at each showing of a hidden window.
void PlaceWhenShown(QWidget* Window, QWidget* Neighbour = nullptr);
// A window that stays on top of the others.
void SetStayOnTop(QWidget* Window, bool OnTop = true);

// Colours and fonts set at run time.
void SetFontColor(QWidget* Control, const QColor& Color);
void SetBackgroundColor(QWidget* Control, const QColor& Color);
void SetBold(QWidget* Control, bool Bold);

// The status bar of a window: panels of fixed widths (250, 150, 50 in the
// main window), the last one taking what is left.
class TStatusBar : public QStatusBar {
  Q_OBJECT

 public:
  explicit TStatusBar(const std::vector<int>& Widths, QWidget* Parent = nullptr);
  int PanelCount() const { return static_cast<int>(FPanels.size()); }
  QString PanelText(int Index) const;
  void SetPanelText(int Index, const QString& Text);
  // Sets the text and repaints the panel at once (RepaintNow).
  void ShowPanelText(int Index, const QString& Text);
  QLabel* Panel(int Index) const { return FPanels.at(static_cast<std::size_t>(Index)); }

 private:
  std::vector<QLabel*> FPanels;
};

// A page control whose change of page runs the application's handler
// (guarded) with the new page's index.
class TPageControl : public QTabWidget {
  Q_OBJECT

 public:
  explicit TPageControl(QWidget* Parent = nullptr);
  std::function<void(int PageIndex)> OnChange;
};

// The popup window of the application's notices: borderless, always on top,
// centred, one 658 x 34 pixel panel of bold 13-pixel black text on the
// colour (252, 190, 3); a click on the panel closes it.
class TPopupForm : public QWidget {
  Q_OBJECT

 public:
  explicit TPopupForm(QWidget* Parent = nullptr);
  QLabel* PanelLabel() const { return FPanel; }
  void SetText(const QString& Text);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  QLabel* FPanel;
};

// Shows the popup with the text for Milliseconds on the clock (ui::Wait),
// then closes it; the user may close it earlier by clicking its panel, but
// the wait runs to its end. Nothing else takes input meanwhile.
void ShowPopup(const QString& Text, std::uint32_t Milliseconds);
// The process's popup window (made on first use).
TPopupForm& PopupForm();

// The notice window: borderless, white, the text in bold 19-pixel Tahoma
// ("Vent..." unless set), blocking nothing and taking no focus.
class TInfoForm : public QWidget {
  Q_OBJECT

 public:
  explicit TInfoForm(QWidget* Parent = nullptr);
  QLabel* TextLabel() const { return FText; }
  // Shows the window with the text and paints it at once.
  void ShowText(const QString& Text);

 private:
  QLabel* FText;
};
TInfoForm& InfoForm();

// The page-0 picture of the main window (a resource of this library).
QLabel* MakePicture(QWidget* Parent);

}  // namespace ui
