#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <functional>
#include <string>

#include "platform/ui/field_data_link.h"
#include "platform/ui/lookup_edit.h"

namespace ui {

// Moves the focus from a control to the next one in the window's tab order
// (what Enter does in the application's customer fields).
void FocusNext(QWidget* From);

enum TEditCharCase { ecNormal, ecUpperCase, ecLowerCase };

// A plain edit with the application's events: entering, leaving, a key
// before the edit acts on it (set Key to 0 to swallow it), a change of text
// by the user; and the text kept in upper or lower case.
class TEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TEdit(QWidget* Parent = nullptr);

  TEditCharCase CharCase() const { return FCharCase; }
  void SetCharCase(TEditCharCase Value);

  std::function<void(QWidget* Sender)> OnEnter;
  std::function<void(QWidget* Sender)> OnExit;
  std::function<void(QWidget* Sender)> OnChange;
  std::function<void(QWidget* Sender, int& Key, Qt::KeyboardModifiers Modifiers)> OnKeyDown;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  // Before a key that changes the text: false refuses it.
  virtual bool BeforeTyping() { return true; }
  // After the user changed the text.
  virtual void Typed() {}
  // When the focus leaves: false keeps it here (OnExit does not run).
  virtual bool Leaving() { return true; }
  virtual void Entered() {}
  // Escape: true when it undid something.
  virtual bool Undo() { return false; }

 private:
  void ApplyCharCase();
  TEditCharCase FCharCase = ecNormal;
};

// A data-aware edit of one field. It shows the field's display text, and
// its edit text while it has the focus; input is limited to a string field's
// size. Typing edits only where the record can go into edit (the data
// source's AutoEdit on a browsing dataset, or a dataset already editing);
// otherwise keys that would change the text are refused. The text reaches
// the field when the focus leaves or the record is posted; a text the field
// refuses shows the field's error and stays, with the focus, still in edit.
// An empty text makes a field other than a string field null. Esc undoes the
// typing.
class TDBEdit : public TEdit {
  Q_OBJECT

 public:
  explicit TDBEdit(QWidget* Parent = nullptr);
  ~TDBEdit() override;

  dataset::TDataSource* DataSource() const { return FLink.DataSource(); }
  void SetDataSource(dataset::TDataSource* Source);
  const std::u16string& DataField() const { return FLink.FieldName(); }
  void SetDataField(const std::u16string& Name);
  dataset::TField* Field() const { return FLink.Field(); }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  bool Modified() const { return FLink.IsModified(); }
  TFieldDataLink& Link() { return FLink; }

 protected:
  bool BeforeTyping() override;
  void Typed() override;
  bool Leaving() override;
  void Entered() override;
  bool Undo() override;
  void ShowField();
  // Writes the text into the field.
  virtual void StoreText();

  TFieldDataLink FLink;

 private:
  void UpdateReadOnly();
  bool FReadOnly = false;
  bool FLoading = false;
};

// A data-aware date edit with an empty state: a date typed in the process's
// short date format or chosen from the calendar of its drop-down button; an
// empty text stores no value (null); a text that is no date is refused like
// any value (the text stays, still in edit).
class TDBDateEdit : public TDBEdit {
  Q_OBJECT

 public:
  explicit TDBDateEdit(QWidget* Parent = nullptr);
  // Opens the calendar.
  void DropDown();
  // Stores a date as if chosen in the calendar.
  void ChooseDate(int Year, int Month, int Day);
};

// A data-aware memo of a text or memo field (the same rules as TDBEdit;
// Enter makes a new line).
class TDBMemo : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TDBMemo(QWidget* Parent = nullptr);
  ~TDBMemo() override;

  void SetDataSource(dataset::TDataSource* Source);
  void SetDataField(const std::u16string& Name);
  dataset::TField* Field() const { return FLink.Field(); }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  TFieldDataLink& Link() { return FLink; }

  std::function<void(QWidget* Sender)> OnEnter;
  std::function<void(QWidget* Sender)> OnExit;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;

 private:
  void ShowField();
  void UpdateReadOnly();
  TFieldDataLink FLink;
  bool FReadOnly = false;
  bool FLoading = false;
};

// A data-aware check box of a Boolean field; a click changes it only where
// the record can go into edit.
class TDBCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit TDBCheckBox(const QString& Caption, QWidget* Parent = nullptr);
  ~TDBCheckBox() override;

  void SetDataSource(dataset::TDataSource* Source);
  void SetDataField(const std::u16string& Name);
  dataset::TField* Field() const { return FLink.Field(); }
  void SetReadOnly(bool Value) { FLink.SetReadOnly(Value); }
  TFieldDataLink& Link() { return FLink; }

  std::function<void(QWidget* Sender)> OnClick;
  std::function<void(QWidget* Sender, int& Key, Qt::KeyboardModifiers Modifiers)> OnKeyDown;

 protected:
  void nextCheckState() override;
  void keyPressEvent(QKeyEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;

 private:
  void ShowField();
  TFieldDataLink FLink;
  bool FLoading = false;
};

// A data-aware drop-down list that shows texts and stores codes (Items[i]
// for Values[i]). A stored code outside the list shows as it stands and is
// kept until the user chooses a text.
class TDBComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TDBComboBox(QWidget* Parent = nullptr);
  ~TDBComboBox() override;

  void SetDataSource(dataset::TDataSource* Source);
  void SetDataField(const std::u16string& Name);
  dataset::TField* Field() const { return FLink.Field(); }
  void SetItems(const QStringList& Texts, const QStringList& Codes);
  // The code shown (chosen or stored).
  QString Value() const;
  // Chooses the text of a code as the user does.
  void ChooseValue(const QString& Code);
  TFieldDataLink& Link() { return FLink; }

  std::function<void(QWidget* Sender)> OnChange;
  std::function<void(QWidget* Sender, int& Key, Qt::KeyboardModifiers Modifiers)> OnKeyDown;

  void showPopup() override;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;

 private:
  void ShowField();
  bool BeginEdit();
  TFieldDataLink FLink;
  QStringList FTexts;
  QStringList FCodes;
  bool FLoading = false;
};

// A data-aware lookup drop-down: the field gets the key of the record
// chosen from another dataset's list (TLookupEdit).
class TDBLookupComboBox : public TLookupEdit {
  Q_OBJECT

 public:
  explicit TDBLookupComboBox(QWidget* Parent = nullptr);
  ~TDBLookupComboBox() override;

  void SetDataSource(dataset::TDataSource* Source);
  void SetDataField(const std::u16string& Name);
  dataset::TField* Field() const { return FLink.Field(); }
  TFieldDataLink& Link() { return FLink; }

 protected:
  void focusOutEvent(QFocusEvent* Event) override;

 private:
  void ShowField();
  TFieldDataLink FLink;
  bool FLoading = false;
};

}  // namespace ui
