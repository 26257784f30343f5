/*
 * Gathers small helpers over Qt widgets: connecting handlers, placing windows, setting colours and
 * fonts, and showing two kinds of notice. Shortcuts, status panels and the placement filter are
 * children of the widget they serve and are deleted with it. The two shared notice windows have no
 * parent; each is made on first use and deleted through AtApplicationEnd.
 */
#include "platform/ui/forms.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <algorithm>

#include "platform/ui/wait.h"

namespace ui {

void OnClick(QAbstractButton* Button, std::function<void()> Handler) {
  On(Button, &QAbstractButton::clicked, [Handler](bool) { Handler(); });
}

void AddShortcut(QWidget* Window, const QKeySequence& Key, std::function<void()> Handler) {
  auto* shortcut = new QShortcut(Key, Window);
  shortcut->setContext(Qt::WindowShortcut);
  On(shortcut, &QShortcut::activated, [Handler] { Handler(); });
}

QString LabelCaption(const QString& Caption) {
  QString result;
  result.reserve(Caption.size());
  for (qsizetype i = 0; i < Caption.size(); ++i) {
    if (Caption[i] == QLatin1Char('&')) {
      // Pairs are read from the left: "A&&&B" gives "A&B", since the third "&" stands alone and is
      // dropped. A "&" at the end of the text is dropped too.
      if (i + 1 < Caption.size() && Caption[i + 1] == QLatin1Char('&')) {
        result += QLatin1Char('&');
        ++i;
      }
      continue;
    }
    result += Caption[i];
  }
  return result;
}

namespace {

// Places its window each time the window is shown from hidden.
class TPlacer : public QObject {
 public:
  TPlacer(QWidget* Window, QWidget* Neighbour) : QObject(Window), FNeighbour(Neighbour) {
    Window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    // A spontaneous show comes from the window system, as when a minimised window is restored; the
    // window then stays where the user had it.
    if (Event->type() == QEvent::Show && !static_cast<QShowEvent*>(Event)->spontaneous())
      Place(static_cast<QWidget*>(Watched));
    return false;
  }

 private:
  void Place(QWidget* Window) {
    QScreen* screen =
        Window->screen() != nullptr ? Window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    // The frame's parts beyond the window itself (none without a window
    // manager).
    const QSize frame = Window->frameGeometry().size() - Window->geometry().size();
    // With 1000 free pixels in height and a frame of 30, a window 1300 high becomes 970. The
    // minimum size is then applied, itself cut to the same limit.
    QSize size = Window->size().boundedTo(area.size() - frame);
    size = size.expandedTo(Window->minimumSize().boundedTo(area.size() - frame));
    if (size != Window->size()) Window->resize(size);
    const QSize outer = size + frame;
    QPoint at = area.center() - QPoint(outer.width() / 2, outer.height() / 2);
    if (FNeighbour != nullptr && FNeighbour->isVisible()) {
      const QRect next = FNeighbour->frameGeometry();
      at.setY(next.top());
      // right() is the last column inside a rectangle, hence the + 1. A neighbour at x 100, 300
      // wide, puts the window at 400; if that is 250 wide, it ends at 650 and does not fit an area
      // of 0 to 639. On the left it would start at -150, so x stays centred.
      if (next.right() + 1 + outer.width() <= area.right() + 1)
        at.setX(next.right() + 1);
      else if (next.left() - outer.width() >= area.left())
        at.setX(next.left() - outer.width());
    }
    // std::clamp needs an upper bound that is not below the lower one. std::max ensures it when
    // the window is larger than the area; such a window starts at the left or top edge.
    at.setX(
        std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    at.setY(
        std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    Window->move(at);
  }

  QPointer<QWidget> FNeighbour;
};

}  // namespace

void PlaceWhenShown(QWidget* Window, QWidget* Neighbour) {
  // The placer makes Window its parent, so Window deletes it. A window already visible is not
  // moved until it is hidden and shown again.
  new TPlacer(Window, Neighbour);
}

void CentreOnScreen(QWidget* Window) {
  QScreen* screen =
      Window->screen() != nullptr ? Window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize size = Window->frameSize().isValid() ? Window->frameSize() : Window->size();
  Window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

void SetFixedSizeCentred(QWidget* Window, int Width, int Height) {
  Window->setFixedSize(Width, Height);
  CentreOnScreen(Window);
}

void SetStayOnTop(QWidget* Window, bool OnTop) {
  // Read before the change, because Qt hides a window when its flags are set.
  const bool visible = Window->isVisible();
  Window->setWindowFlag(Qt::WindowStaysOnTopHint, OnTop);
  if (visible) Window->show();
}

void SetFontColor(QWidget* Control, const QColor& Color) {
  QPalette palette = Control->palette();
  palette.setColor(QPalette::Text, Color);
  palette.setColor(QPalette::WindowText, Color);
  palette.setColor(QPalette::ButtonText, Color);
  Control->setPalette(palette);
}

void SetBackgroundColor(QWidget* Control, const QColor& Color) {
  QPalette palette = Control->palette();
  // Base is the ground of input fields, Window that of labels and plain widgets, which paint it
  // only with auto-fill on.
  palette.setColor(QPalette::Base, Color);
  palette.setColor(QPalette::Window, Color);
  Control->setPalette(palette);
  Control->setAutoFillBackground(true);
}

void SetBold(QWidget* Control, bool Bold) {
  QFont font = Control->font();
  font.setBold(Bold);
  Control->setFont(font);
}

// ---- TStatusBar

TStatusBar::TStatusBar(const std::vector<int>& Widths, QWidget* Parent) : QStatusBar(Parent) {
  setSizeGripEnabled(false);
  for (std::size_t i = 0; i < Widths.size(); ++i) {
    auto* panel = new QLabel(this);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setMinimumWidth(Widths[i]);
    // For widths 250, 150, 50 the first two panels are fixed; the last has 50 only as its minimum
    // and alone gets a stretch factor.
    if (i + 1 < Widths.size()) panel->setFixedWidth(Widths[i]);
    addWidget(panel, i + 1 < Widths.size() ? 0 : 1);
    FPanels.push_back(panel);
  }
}

QString TStatusBar::PanelText(int Index) const {
  // Panel uses at(), so an index out of range, negative ones included, throws std::out_of_range.
  return Panel(Index)->text();
}

void TStatusBar::SetPanelText(int Index, const QString& Text) {
  Panel(Index)->setText(Text);
}

void TStatusBar::ShowPanelText(int Index, const QString& Text) {
  SetPanelText(Index, Text);
  RepaintNow(Panel(Index));
}

// ---- TPageControl

TPageControl::TPageControl(QWidget* Parent) : QTabWidget(Parent) {
  On(this, &QTabWidget::currentChanged, [this](int Index) {
    if (OnChange) OnChange(Index);
  });
}

// ---- TPopupForm

TPopupForm::TPopupForm(QWidget* Parent)
    : QWidget(Parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("TPopupForm"));
  // Shown over the window that waits, which keeps the focus.
  setAttribute(Qt::WA_ShowWithoutActivating);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  FPanel = new QLabel(this);
  FPanel->setObjectName(QStringLiteral("PopupPanel"));
  FPanel->setFixedSize(658, 34);
  FPanel->setAlignment(Qt::AlignCenter);
  FPanel->setAutoFillBackground(true);
  QPalette palette = FPanel->palette();
  palette.setColor(QPalette::Window, QColor(252, 190, 3));
  palette.setColor(QPalette::WindowText, Qt::black);
  FPanel->setPalette(palette);
  QFont font = FPanel->font();
  font.setBold(true);
  font.setPixelSize(13);
  FPanel->setFont(font);
  FPanel->installEventFilter(this);
  layout->addWidget(FPanel);
  setFixedSize(658, 34);
}

void TPopupForm::SetText(const QString& Text) {
  FPanel->setText(Text);
}

bool TPopupForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FPanel && Event->type() == QEvent::MouseButtonRelease) {
    // close() only hides the form here, so the shared popup can be shown again.
    close();
    return true;
  }
  return QWidget::eventFilter(Watched, Event);
}

TPopupForm& PopupForm() {
  static TPopupForm* form = nullptr;
  if (form == nullptr) {
    form = new TPopupForm();
    // Widgets must go before QApplication does, which static destruction would not ensure.
    // Clearing the pointer lets a later call make a new form.
    AtApplicationEnd([] {
      delete form;
      form = nullptr;
    });
  }
  return *form;
}

void ShowPopup(const QString& Text, std::uint32_t Milliseconds) {
  TPopupForm& form = PopupForm();
  // The window that waits gets the focus back when the popup goes.
  const QPointer<QWidget> waiting = QApplication::activeWindow();
  form.SetText(Text);
  form.show();
  CentreOnScreen(&form);
  form.raise();
  RepaintNow(&form);
  Wait(Milliseconds, form.PanelLabel());
  form.close();
  // The window may have been deleted during the wait, which makes the QPointer null, or it may be
  // active already; neither case needs activating.
  if (waiting != nullptr && waiting != &form && QApplication::activeWindow() != waiting)
    waiting->activateWindow();
}

// ---- TInfoForm

TInfoForm::TInfoForm(QWidget* Parent)
    : QWidget(Parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus) {
  setObjectName(QStringLiteral("TInfoForm"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  setPalette(palette);
  auto* layout = new QHBoxLayout(this);
  FText = new QLabel(QStringLiteral("Vent..."), this);
  FText->setAlignment(Qt::AlignCenter);
  QFont font(QStringLiteral("Tahoma"));
  font.setBold(true);
  font.setPixelSize(19);
  FText->setFont(font);
  layout->addWidget(FText);
  // A starting size only: the layout can enlarge the window for a longer text.
  resize(420, 80);
}

void TInfoForm::ShowText(const QString& Text) {
  FText->setText(Text);
  show();
  // Centred after the text is set and the window shown, as both can change the size. Nothing here
  // waits or hides the window again; that is left to the caller.
  CentreOnScreen(this);
  RepaintNow(this);
}

TInfoForm& InfoForm() {
  static TInfoForm* form = nullptr;
  if (form == nullptr) {
    form = new TInfoForm();
    AtApplicationEnd([] {
      delete form;
      form = nullptr;
    });
  }
  return *form;
}

QLabel* MakePicture(QWidget* Parent) {
  auto* label = new QLabel(Parent);
  label->setObjectName(QStringLiteral("Picture"));
  // If the resource is not found, the pixmap is null and the label empty, with no error raised.
  label->setPixmap(QPixmap(QStringLiteral(":/ui/picture.png")));
  return label;
}

}  // namespace ui
