#pragma once

#include <functional>

#include <QString>
#include <string>

class QWidget;

#include "platform/dataset/data_source.h"
#include "platform/dataset/fields.h"

namespace ui {

// The link of a data-aware control to one field of a dataset. The control
// shows the field (OnDataChange), tells the link when the user changed its
// text (Modified) and writes its text to the field when asked (OnUpdateData:
// when the control is left, or when the dataset posts or moves while an
// edit is pending).
class TFieldDataLink : public dataset::TDataLink {
 public:
  TFieldDataLink();
  ~TFieldDataLink() override;

  const std::u16string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::u16string& Value);
  // The field, null while the dataset is closed or lacks it.
  dataset::TField* Field() const { return FField; }
  // Whether the control may change the field: not read-only, a field that
  // can be modified.
  bool CanModify() const;
  // Whether an edit can begin now: already editing, or the data source
  // allows an automatic edit of a browsing dataset.
  bool CanBeginEdit() const;
  // Puts the record into edit (where AutoEdit allows); true when editing.
  bool EditField();
  void Modified() { FModified = true; }
  bool IsModified() const { return FModified; }
  // Shows the field's value again, dropping a pending change.
  void Reset();
  // Writes the pending change, if any (the field's error passes on).
  void Commit();

  // The control's end: no more events, no data source.
  void Detach();
  // Requests of the dataset to focus the field's control focus Control.
  void FocusOnRequest(QWidget* Control);

  std::function<void()> OnDataChange;
  std::function<void()> OnEditingChange;
  std::function<void()> OnActiveChange;
  std::function<void()> OnUpdateData;
  std::function<void()> OnFocusControl;

 protected:
  void ActiveChanged() override;
  void EditingChanged() override;
  void LayoutChanged() override;
  void RecordChanged(dataset::TField* Field) override;
  void UpdateData() override;
  void FocusControl(dataset::TField* Field) override;

 private:
  void UpdateField();

  std::u16string FFieldName;
  dataset::TField* FField = nullptr;
  bool FModified = false;
};

// Writes a text the user typed into a field (a grid cell, an edit). A number
// may be typed as the grids show it: with the thousands separator between
// groups of three digits and the currency text after it ("1.234,50",
// "-75,00", "1.234,50 kr."); the field reads it without them. Any other
// text reaches the field as it stands, and the field's own error tells what
// it refuses. An empty text clears a field that is not text.
void SetTypedText(dataset::TField& Field, const QString& Text);
// The typed number without its thousands separators and currency text, or
// the text unchanged when it is not a number written so.
QString PlainNumberText(const QString& Text);

}  // namespace ui
