/*
 * Binds Qt input widgets to dataset fields through the field link each data-aware control holds.
 * The link's callbacks call ShowField to bring the field into the widget and, when data is to be
 * stored, copy the widget back into the field. A user's change first has to get the record into
 * edit, then marks the link modified, and losing the focus commits it; a refused commit brings the
 * focus back. FLoading is set while a control fills itself, and the application's handlers run
 * inside Guarded, whose false result means an error was raised.
 */
#include "platform/ui/data_controls.h"

#include <QAction>
#include <QCalendarWidget>
#include <QDate>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "platform/dataset/dataset.h"
#include "platform/rtl/date_time.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_text.h"

namespace ui {

namespace {

// Whether a key would change an edit's text.
bool ChangesText(const QKeyEvent* Event) {
  // Tested before the modifiers, because paste, cut and undo usually come with Ctrl held and would
  // be taken for harmless shortcuts below. Ctrl+V returns true here; Ctrl+C falls through and
  // returns false.
  if (Event->matches(QKeySequence::Paste) || Event->matches(QKeySequence::Cut) ||
      Event->matches(QKeySequence::Undo) || Event->matches(QKeySequence::Redo) ||
      Event->matches(QKeySequence::DeleteEndOfWord) ||
      Event->matches(QKeySequence::DeleteStartOfWord))
    return true;
  // The text of these keys is no printable character, so the last test would miss them.
  if (Event->key() == Qt::Key_Backspace || Event->key() == Qt::Key_Delete) return true;
  if (Event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
  const QString text = Event->text();
  return !text.isEmpty() && text[0].isPrint();
}

// Settles two questions for its callers: whether the field's size may limit the input, and whether
// an empty lookup text is stored as text instead of clearing the field.
bool IsTextField(const dataset::TField* Field) {
  const dataset::TFieldType type = Field->DataType();
  return type == dataset::ftString || type == dataset::ftWideString ||
         type == dataset::ftFixedChar || Field->IsBlob();
}

// The application's key event: true when its handler swallowed the key
// (set it to 0).
bool KeySwallowed(const std::function<void(QWidget*, int&, Qt::KeyboardModifiers)>& OnKeyDown,
                  QWidget* Sender, QKeyEvent* Event) {
  if (!OnKeyDown) return false;
  // The handler gets a copy. Only 0 has an effect: a key changed to another value is not passed
  // on, since the base class receives the event as it came.
  int key = Event->key();
  Guarded([&] { OnKeyDown(Sender, key, Event->modifiers()); });
  if (key != 0) return false;
  Event->accept();
  return true;
}

// Whether the focus left the control for another one (not for a popup or
// another window, after which it comes back).
bool LeavesForGood(const QFocusEvent* Event) {
  return Event->reason() != Qt::PopupFocusReason && Event->reason() != Qt::ActiveWindowFocusReason;
}

// The focus may not leave while a control's text is refused: the error is
// shown and the focus comes back.
void KeepFocus(QWidget* Control) {
  Control->setFocus(Qt::OtherFocusReason);
}

}  // namespace

void FocusNext(QWidget* From) {
  QWidget* next = From->nextInFocusChain();
  // The focus chain is a ring, so the walk ends at From when no other widget qualifies, and the
  // focus then stays where it is.
  while (next != nullptr && next != From &&
         (!(next->focusPolicy() & Qt::TabFocus) || !next->isVisible() || !next->isEnabled() ||
          next->window() != From->window() || next->focusProxy() != nullptr))
    next = next->nextInFocusChain();
  if (next != nullptr && next != From) next->setFocus(Qt::TabFocusReason);
}

// ---- TEdit

TEdit::TEdit(QWidget* Parent) : QLineEdit(Parent) {
  // QLineEdit sends textEdited for the user's changes only, not for setText, so filling the edit
  // from code runs none of this. The case is applied first, so that Typed and OnChange see the
  // final text.
  connect(this, &QLineEdit::textEdited, this, [this] {
    ApplyCharCase();
    Typed();
    if (OnChange) Guarded([&] { OnChange(this); });
  });
}

void TEdit::SetCharCase(TEditCharCase Value) {
  FCharCase = Value;
  ApplyCharCase();
}

void TEdit::ApplyCharCase() {
  if (FCharCase == ecNormal) return;
  const QString cased = FCharCase == ecUpperCase ? text().toUpper() : text().toLower();
  if (cased == text()) return;
  // setText moves the cursor to the end. Typing b between A and C gives AbC with the cursor at 2;
  // without restoring it, the next letter would land after the C.
  const int cursor = cursorPosition();
  setText(cased);
  setCursorPosition(cursor);
}

void TEdit::keyPressEvent(QKeyEvent* Event) {
  if (KeySwallowed(OnKeyDown, this, Event)) return;
  // Escape is used up only when something was undone; otherwise it goes on to QLineEdit.
  if (Event->key() == Qt::Key_Escape && Undo()) {
    Event->accept();
    return;
  }
  if (ChangesText(Event) && !isReadOnly()) {
    // Starts as false so that an error raised in BeforeTyping also refuses the key.
    bool allowed = false;
    Guarded([&] { allowed = BeforeTyping(); });
    if (!allowed) {
      Event->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(Event);
}

void TEdit::focusInEvent(QFocusEvent* Event) {
  QLineEdit::focusInEvent(Event);
  Entered();
  if (OnEnter) Guarded([&] { OnEnter(this); });
}

void TEdit::focusOutEvent(QFocusEvent* Event) {
  QLineEdit::focusOutEvent(Event);
  if (!LeavesForGood(Event)) return;
  if (!Leaving()) return;
  if (OnExit) Guarded([&] { OnExit(this); });
}

// ---- TDBEdit

TDBEdit::TDBEdit(QWidget* Parent) : TEdit(Parent) {
  // The callbacks capture this, so the link must not outlive the widget's use of them; the
  // destructor detaches it.
  FLink.OnDataChange = [this] { ShowField(); };
  FLink.OnActiveChange = [this] { UpdateReadOnly(); };
  FLink.OnEditingChange = [this] { UpdateReadOnly(); };
  FLink.OnUpdateData = [this] { StoreText(); };
  FLink.FocusOnRequest(this);
  UpdateReadOnly();
}

TDBEdit::~TDBEdit() {
  FLink.Detach();
}

void TDBEdit::SetDataSource(dataset::TDataSource* Source) {
  FLink.SetDataSource(Source);
  ShowField();
  UpdateReadOnly();
}

void TDBEdit::SetDataField(const std::u16string& Name) {
  FLink.SetFieldName(Name);
  UpdateReadOnly();
}

void TDBEdit::SetReadOnly(bool Value) {
  FReadOnly = Value;
  FLink.SetReadOnly(Value);
  UpdateReadOnly();
}

void TDBEdit::UpdateReadOnly() {
  // Combines the application's wish with what the link permits. FReadOnly is kept apart, so a wish
  // for read-only survives the dataset closing and opening again.
  setReadOnly(FReadOnly || !FLink.CanModify());
}

// Picks the edit text only while the control has the focus and the field can be modified; a
// focused field that can't be modified keeps its display text. Without a field the edit is emptied
// and its length limit lifted.
void TDBEdit::ShowField() {
  FLoading = true;
  const dataset::TField* field = FLink.Field();
  if (field == nullptr) {
    if (maxLength() != 32767) setMaxLength(32767);
    setText(QString());
  } else {
    // (Setting the length sets the text again, losing the selection.)
    const int length =
        IsTextField(field) && field->Size() > 0 && !field->IsBlob() ? field->Size() : 32767;
    // Set before the text, as QLineEdit cuts what it is given to the maximum length: after a field
    // of size 15, a longer text of the next field would lose its end.
    if (length != maxLength()) setMaxLength(length);
    // The same text is left alone, with the user's selection in it.
    const QString shown =
        QStr(hasFocus() && FLink.CanModify() ? field->Text() : field->DisplayText());
    if (shown != text()) setText(shown);
  }
  FLoading = false;
  UpdateReadOnly();
}

bool TDBEdit::BeforeTyping() {
  // Asked first, so a record that can't go into edit refuses the key without EditField being
  // tried. Errors from EditField are caught by the Guarded call in TEdit::keyPressEvent.
  if (!FLink.CanBeginEdit()) return false;
  return FLink.EditField();
}

void TDBEdit::Typed() {
  if (!FLoading) FLink.Modified();
}

void TDBEdit::StoreText() {
  dataset::TField* field = FLink.Field();
  if (field == nullptr) return;
  // A text the field can't convert raises its error from here. Leaving catches it when the focus
  // moves; a post passes it on to the caller.
  SetTypedText(*field, text());
}

bool TDBEdit::Leaving() {
  if (FLink.IsModified()) {
    if (!Guarded([&] { FLink.Commit(); })) {
      // Refused: the text stays, with the focus, still in edit.
      KeepFocus(this);
      // Selected, so that the next typing replaces the refused text.
      selectAll();
      return false;
    }
  }
  // The focus is already elsewhere at this point, so ShowField changes from the edit text to the
  // display text.
  if (!FLink.IsModified()) ShowField();
  return true;
}

void TDBEdit::Entered() {
  // Changes from the display text to the edit text. When the focus comes back after a refused
  // commit the link is still modified, and the user's text must not be overwritten by the field's.
  if (!FLink.IsModified()) ShowField();
}

bool TDBEdit::Undo() {
  if (!FLink.IsModified()) return false;
  FLink.Reset();
  selectAll();
  return true;
}

// ---- TDBDateEdit

TDBDateEdit::TDBDateEdit(QWidget* Parent) : TDBEdit(Parent) {
  QAction* drop =
      addAction(style()->standardIcon(QStyle::SP_ArrowDown), QLineEdit::TrailingPosition);
  drop->setObjectName(QStringLiteral("DropDown"));
  connect(drop, &QAction::triggered, this, [this] { DropDown(); });
  // A squeezed layout still shows a whole date beside the calendar button.
  setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000")) + 44);
}

void TDBDateEdit::DropDown() {
  // Only asks whether an edit could begin. The record goes into edit in ChooseDate, so closing the
  // calendar without a choice leaves it untouched.
  if (!FLink.CanBeginEdit()) return;
  auto* popup = new QFrame(this, Qt::Popup);
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setObjectName(QStringLiteral("CalendarPopup"));
  auto* layout = new QVBoxLayout(popup);
  layout->setContentsMargins(1, 1, 1, 1);
  auto* calendar = new QCalendarWidget(popup);
  calendar->setGridVisible(true);
  // With a null field the calendar keeps its own default selection, the current date.
  if (const dataset::TField* field = FLink.Field(); field != nullptr && !field->IsNull()) {
    int year = 0, month = 0, day = 0;
    rtl::DecodeDate(field->AsDateTime(), year, month, day);
    calendar->setSelectedDate(QDate(year, month, day));
  }
  layout->addWidget(calendar);
  // The popup is closed before the date is stored, so an error is not shown while the calendar is
  // still open. Closing only schedules the deletion, which leaves the captured values usable for
  // the rest of the handler.
  connect(calendar, &QCalendarWidget::activated, popup, [this, popup](QDate Date) {
    popup->close();
    Guarded([&] { ChooseDate(Date.year(), Date.month(), Date.day()); });
  });
  // A popup is a window of its own and is placed in screen coordinates, here just below the edit's
  // lower left corner.
  popup->move(mapToGlobal(QPoint(0, height())));
  popup->show();
}

void TDBDateEdit::ChooseDate(int Year, int Month, int Day) {
  // The date goes straight into the field, without passing through text and the date format;
  // ShowField then replaces whatever the edit showed.
  if (!FLink.EditField()) return;
  dataset::TField* field = FLink.Field();
  field->SetAsDateTime(rtl::EncodeDate(Year, Month, Day));
  ShowField();
}

// ---- TDBMemo

TDBMemo::TDBMemo(QWidget* Parent) : QPlainTextEdit(Parent) {
  FLink.OnDataChange = [this] { ShowField(); };
  FLink.OnActiveChange = [this] { UpdateReadOnly(); };
  FLink.OnUpdateData = [this] {
    if (dataset::TField* field = FLink.Field()) field->SetAsString(U16(toPlainText()));
  };
  FLink.FocusOnRequest(this);
  // Unlike textEdited, textChanged is also sent when code sets the text, so FLoading is what keeps
  // ShowField from marking a freshly loaded record as modified.
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (!FLoading) FLink.Modified();
  });
  UpdateReadOnly();
}

TDBMemo::~TDBMemo() {
  FLink.Detach();
}

void TDBMemo::SetDataSource(dataset::TDataSource* Source) {
  FLink.SetDataSource(Source);
  ShowField();
}

void TDBMemo::SetDataField(const std::u16string& Name) {
  FLink.SetFieldName(Name);
  UpdateReadOnly();
}

void TDBMemo::SetReadOnly(bool Value) {
  FReadOnly = Value;
  FLink.SetReadOnly(Value);
  UpdateReadOnly();
}

void TDBMemo::UpdateReadOnly() {
  setReadOnly(FReadOnly || !FLink.CanModify());
}

void TDBMemo::ShowField() {
  FLoading = true;
  const dataset::TField* field = FLink.Field();
  // Sets the text even when it is the same, which puts the cursor back at the start.
  setPlainText(field != nullptr ? QStr(field->AsString()) : QString());
  FLoading = false;
  UpdateReadOnly();
}

void TDBMemo::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Escape && FLink.IsModified()) {
    FLink.Reset();
    return;
  }
  // Enter and Tab insert characters in a memo but their text is not printable, so ChangesText
  // doesn't report them.
  const bool changes = ChangesText(Event) || Event->key() == Qt::Key_Return ||
                       Event->key() == Qt::Key_Enter || Event->key() == Qt::Key_Tab;
  if (changes && !isReadOnly()) {
    bool allowed = false;
    Guarded([&] { allowed = FLink.CanBeginEdit() && FLink.EditField(); });
    if (!allowed) return;
  }
  QPlainTextEdit::keyPressEvent(Event);
}

void TDBMemo::focusInEvent(QFocusEvent* Event) {
  QPlainTextEdit::focusInEvent(Event);
  if (OnEnter) Guarded([&] { OnEnter(this); });
}

void TDBMemo::focusOutEvent(QFocusEvent* Event) {
  QPlainTextEdit::focusOutEvent(Event);
  if (!LeavesForGood(Event)) return;
  // Commits only a changed text. On an error the focus comes back and OnExit doesn't run, as for
  // an edit whose Leaving returns false.
  if (FLink.IsModified() && !Guarded([&] { FLink.Commit(); })) {
    KeepFocus(this);
    return;
  }
  if (OnExit) Guarded([&] { OnExit(this); });
}

// ---- TDBCheckBox

TDBCheckBox::TDBCheckBox(const QString& Caption, QWidget* Parent) : QCheckBox(Caption, Parent) {
  FLink.OnDataChange = [this] { ShowField(); };
  FLink.OnUpdateData = [this] {
    if (dataset::TField* field = FLink.Field()) field->SetAsBoolean(isChecked());
  };
  FLink.FocusOnRequest(this);
}

TDBCheckBox::~TDBCheckBox() {
  FLink.Detach();
}

void TDBCheckBox::SetDataSource(dataset::TDataSource* Source) {
  FLink.SetDataSource(Source);
  ShowField();
}

void TDBCheckBox::SetDataField(const std::u16string& Name) {
  FLink.SetFieldName(Name);
}

void TDBCheckBox::ShowField() {
  FLoading = true;
  const dataset::TField* field = FLink.Field();
  // Null shows as unchecked, just like false.
  setChecked(field != nullptr && !field->IsNull() && field->AsBoolean());
  FLoading = false;
}

// Qt calls this for a click by mouse, by Space or by click(), but not for setChecked. Returning
// before the base call leaves the box as it was, and ShowField never marks the link modified.
void TDBCheckBox::nextCheckState() {
  bool allowed = false;
  Guarded([&] { allowed = FLink.CanBeginEdit() && FLink.EditField(); });
  if (!allowed) return;
  QCheckBox::nextCheckState();
  // Comes after the state has changed, so OnClick and a later store both see the new value.
  FLink.Modified();
  if (OnClick) Guarded([&] { OnClick(this); });
}

void TDBCheckBox::keyPressEvent(QKeyEvent* Event) {
  if (KeySwallowed(OnKeyDown, this, Event)) return;
  QCheckBox::keyPressEvent(Event);
}

void TDBCheckBox::focusOutEvent(QFocusEvent* Event) {
  QCheckBox::focusOutEvent(Event);
  if (!LeavesForGood(Event)) return;
  if (FLink.IsModified() && !Guarded([&] { FLink.Commit(); })) KeepFocus(this);
}

// ---- TDBComboBox

TDBComboBox::TDBComboBox(QWidget* Parent) : QComboBox(Parent) {
  setEditable(false);
  FLink.OnDataChange = [this] { ShowField(); };
  FLink.OnUpdateData = [this] {
    dataset::TField* field = FLink.Field();
    const int index = currentIndex();
    // The range test is what keeps an unlisted code. With six texts and six codes, such a code is
    // entry 6, past the last code, and nothing is written; the same goes for -1, no entry.
    if (field != nullptr && index >= 0 && index < FCodes.size())
      field->SetAsString(U16(FCodes[index]));
  };
  FLink.FocusOnRequest(this);
  // Sent for a user's choice and not for setCurrentIndex, so ShowField doesn't come here. Choosing
  // the unlisted entry again changes nothing.
  connect(this, qOverload<int>(&QComboBox::activated), this, [this](int Index) {
    if (FLoading || Index < 0 || Index >= FCodes.size()) return;
    FLink.Modified();
    if (OnChange) Guarded([&] { OnChange(this); });
  });
}

TDBComboBox::~TDBComboBox() {
  FLink.Detach();
}

void TDBComboBox::SetDataSource(dataset::TDataSource* Source) {
  FLink.SetDataSource(Source);
  ShowField();
}

void TDBComboBox::SetDataField(const std::u16string& Name) {
  FLink.SetFieldName(Name);
}

void TDBComboBox::SetItems(const QStringList& Texts, const QStringList& Codes) {
  FTexts = Texts;
  FCodes = Codes;
  // Texts without a code stand for themselves: texts A, B, C with the single code X give the codes
  // X, B, C.
  while (FCodes.size() < FTexts.size())
    FCodes << FTexts[FCodes.size()];
  ShowField();
}

void TDBComboBox::ShowField() {
  FLoading = true;
  // The list's own texts stay; a code shown as it stands goes.
  bool same = count() >= FTexts.size() && count() <= FTexts.size() + 1;
  for (int i = 0; same && i < FTexts.size(); ++i)
    same = itemText(i) == FTexts[i];
  // The list is rebuilt only when its texts differ; an ordinary change of record leaves the
  // entries in place.
  if (!same) {
    clear();
    addItems(FTexts);
  } else if (count() > FTexts.size()) {
    // Removes the unlisted code of the record shown before; with six texts that is entry 6 of a
    // list of seven.
    removeItem(count() - 1);
  }
  const dataset::TField* field = FLink.Field();
  const QString code = field != nullptr ? QStr(field->AsString()) : QString();
  // Looked up before the test for an empty code, because an empty code may have a text of its own
  // in the list.
  const qsizetype index = FCodes.indexOf(code);
  if (index >= 0 && index < FTexts.size()) {
    setCurrentIndex(static_cast<int>(index));
  } else if (!code.isEmpty()) {
    // A code outside the list shows as it stands.
    addItem(code);
    setCurrentIndex(count() - 1);
  } else {
    setCurrentIndex(-1);
  }
  FLoading = false;
}

QString TDBComboBox::Value() const {
  const int index = currentIndex();
  if (index < 0) return {};
  if (index < FTexts.size() && index < FCodes.size()) return FCodes[index];
  // Reached for the extra entry, whose text is the stored code itself.
  return itemText(index);
}

void TDBComboBox::ChooseValue(const QString& Code) {
  const qsizetype index = FCodes.indexOf(Code);
  if (index < 0 || !BeginEdit()) return;
  setCurrentIndex(static_cast<int>(index));
  // setCurrentIndex doesn't send activated, so it is sent here to run the same steps as a user's
  // choice: marking the link and calling OnChange. An unknown code or a refused edit never gets
  // this far.
  emit activated(static_cast<int>(index));
}

bool TDBComboBox::BeginEdit() {
  bool allowed = false;
  Guarded([&] { allowed = FLink.CanBeginEdit() && FLink.EditField(); });
  return allowed;
}

void TDBComboBox::showPopup() {
  // Merely opening the list puts the record into edit, even if nothing is chosen.
  if (!BeginEdit()) return;
  QComboBox::showPopup();
}

void TDBComboBox::keyPressEvent(QKeyEvent* Event) {
  if (KeySwallowed(OnKeyDown, this, Event)) return;
  // The keys that open the list or move the choice, with printable characters because a combo box
  // searches its entries by typed letters. Tab is not among them and moves the focus without
  // starting an edit.
  const bool moves = Event->key() == Qt::Key_Up || Event->key() == Qt::Key_Down ||
                     Event->key() == Qt::Key_PageUp || Event->key() == Qt::Key_PageDown ||
                     Event->key() == Qt::Key_Home || Event->key() == Qt::Key_End ||
                     Event->key() == Qt::Key_F4 || Event->key() == Qt::Key_Space ||
                     (!Event->text().isEmpty() && Event->text()[0].isPrint());
  if (moves && !BeginEdit()) return;
  QComboBox::keyPressEvent(Event);
}

void TDBComboBox::wheelEvent(QWheelEvent* Event) {
  // The wheel works only in a record already in edit and never starts an edit, so scrolling past
  // the box can't change data.
  if (!FLink.Editing()) return;
  QComboBox::wheelEvent(Event);
}

void TDBComboBox::focusOutEvent(QFocusEvent* Event) {
  QComboBox::focusOutEvent(Event);
  if (!LeavesForGood(Event)) return;
  if (FLink.IsModified() && !Guarded([&] { FLink.Commit(); })) KeepFocus(this);
}

// ---- TDBLookupComboBox

TDBLookupComboBox::TDBLookupComboBox(QWidget* Parent) : TLookupEdit(Parent) {
  FLink.OnDataChange = [this] { ShowField(); };
  FLink.OnUpdateData = [this] {
    if (dataset::TField* field = FLink.Field()) {
      // An empty text can't be converted to a number or a date, so such a field becomes null; a
      // text field stores the empty text.
      if (text().isEmpty() && !IsTextField(field))
        field->Clear();
      else
        field->SetText(U16(text()));
    }
  };
  FLink.FocusOnRequest(this);
  OnBeforeEdit = [this] { return FLink.CanBeginEdit() && FLink.EditField(); };
  connect(this, &QLineEdit::textEdited, this, [this] {
    if (!FLoading) FLink.Modified();
  });
  // A choice from the list is stored at once, not when the focus leaves. If the commit is refused,
  // focusOutEvent tries again while the link is still modified.
  OnChosen = [this](TLookupEdit*) {
    FLink.Modified();
    Guarded([&] { FLink.Commit(); });
  };
}

TDBLookupComboBox::~TDBLookupComboBox() {
  FLink.Detach();
}

void TDBLookupComboBox::SetDataSource(dataset::TDataSource* Source) {
  FLink.SetDataSource(Source);
  ShowField();
}

void TDBLookupComboBox::SetDataField(const std::u16string& Name) {
  FLink.SetFieldName(Name);
}

void TDBLookupComboBox::ShowField() {
  FLoading = true;
  const dataset::TField* field = FLink.Field();
  const QString shown = field != nullptr ? QStr(field->Text()) : QString();
  if (shown != text()) setText(shown);
  FLoading = false;
}

void TDBLookupComboBox::focusOutEvent(QFocusEvent* Event) {
  TLookupEdit::focusOutEvent(Event);
  if (!LeavesForGood(Event)) return;
  if (FLink.IsModified() && !Guarded([&] { FLink.Commit(); })) {
    setFocus(Qt::OtherFocusReason);
    return;
  }
  // Shows the text as the field now holds it, which may differ from what was typed.
  if (!FLink.IsModified()) ShowField();
}

}  // namespace ui
