/*
 * The link keeps a field pointer and a flag for a pending change in step with its dataset, and
 * reports to its control through callbacks. Changes of activity, layout or field name go through
 * UpdateField, which looks the field up again; record changes only refresh the display. A user's
 * edit travels the other way: EditField, then Modified, then UpdateData, which asks the control to
 * write its text. SetTypedText and PlainNumberText are the separate step from typed text to field
 * value.
 */
#include "platform/ui/field_data_link.h"

#include <QWidget>

#include "platform/dataset/dataset.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/qt_text.h"

namespace ui {

TFieldDataLink::TFieldDataLink() = default;

TFieldDataLink::~TFieldDataLink() {
  Detach();
}

// The callbacks go first: if dropping the data source reports a change, UpdateField then finds
// none to call and cannot reach a control that is being destroyed.
void TFieldDataLink::Detach() {
  OnDataChange = nullptr;
  OnEditingChange = nullptr;
  OnActiveChange = nullptr;
  OnUpdateData = nullptr;
  OnFocusControl = nullptr;
  SetDataSource(nullptr);
}

// The lambda keeps the bare pointer, so Detach must be called before Control is destroyed.
void TFieldDataLink::FocusOnRequest(QWidget* Control) {
  OnFocusControl = [Control] { Control->setFocus(Qt::OtherFocusReason); };
}

void TFieldDataLink::SetFieldName(const std::u16string& Value) {
  if (Value == FFieldName) return;
  FFieldName = Value;
  UpdateField();
}

// The flag is cleared before OnDataChange, so the control redraws with no change pending; unsaved
// typing is dropped.
void TFieldDataLink::UpdateField() {
  dataset::TDataSet* ds = DataSet();
  FField = Active() && ds != nullptr && !FFieldName.empty() ? ds->FindField(FFieldName) : nullptr;
  FModified = false;
  if (OnDataChange) OnDataChange();
}

bool TFieldDataLink::CanModify() const {
  return !ReadOnly() && FField != nullptr && FField->CanModify();
}

bool TFieldDataLink::CanBeginEdit() const {
  if (!CanModify()) return false;
  if (Editing()) return true;
  const dataset::TDataSource* source = DataSource();
  return source != nullptr && source->AutoEdit && source->State() == dataset::dsBrowse;
}

bool TFieldDataLink::EditField() {
  return CanModify() && Edit();
}

void TFieldDataLink::Reset() {
  FModified = false;
  if (OnDataChange) OnDataChange();
}

// When the dataset is not editing, the flag is left set.
void TFieldDataLink::Commit() {
  if (!FModified || !Editing()) return;
  UpdateRecord();
}

void TFieldDataLink::ActiveChanged() {
  UpdateField();
  if (OnActiveChange) OnActiveChange();
}

void TFieldDataLink::EditingChanged() {
  if (OnEditingChange) OnEditingChange();
}

void TFieldDataLink::LayoutChanged() {
  UpdateField();
}

void TFieldDataLink::RecordChanged(dataset::TField* Field) {
  // A null Field concerns the whole record. A change of another field is ignored, so that it does
  // not wipe text being typed here.
  if (Field != nullptr && Field != FField) return;
  FModified = false;
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::UpdateData() {
  if (!FModified) return;
  if (OnUpdateData) OnUpdateData();
  // Cleared only after the write, so if the callback throws, the change stays pending.
  FModified = false;
}

void TFieldDataLink::FocusControl(dataset::TField* Field) {
  if (Field == FField && FField != nullptr && OnFocusControl) OnFocusControl();
}

}  // namespace ui

namespace ui {

namespace {

bool HoldsText(const dataset::TField& Field) {
  return Field.DataType() == dataset::ftString || Field.DataType() == dataset::ftWideString ||
         Field.DataType() == dataset::ftFixedChar || Field.IsBlob();
}

}  // namespace

// With "." for thousands, "," for decimals and "kr." as currency, "1.234,50 kr." loses its
// currency, then its dot, and gives "1234,50".
QString PlainNumberText(const QString& Text) {
  const rtl::TFormatSettings& formats = *rtl::FormatSettings();
  QString text = Text.trimmed();
  const QString currency = QString::fromLatin1(formats.CurrencyString.c_str()).trimmed();
  if (!currency.isEmpty() && text.endsWith(currency))
    text = text.chopped(currency.size()).trimmed();
  const QChar thousands = QLatin1Char(formats.ThousandSeparator);
  const QChar decimal = QLatin1Char(formats.DecimalSeparator);
  if (thousands == decimal || !text.contains(thousands)) return text;
  // Sign, then digit groups: one to three digits, then groups of exactly
  // three after each separator; then the decimals.
  qsizetype at = 0;
  if (at < text.size() && (text[at] == QLatin1Char('-') || text[at] == QLatin1Char('+'))) ++at;
  QString plain = text.left(at);
  int run = 0;
  bool grouped = false;
  for (; at < text.size() && text[at] != decimal; ++at) {
    const QChar c = text[at];
    // isDigit() also accepts digits of other scripts; the second test limits them to 0-9.
    if (c.isDigit() && c.unicode() < 0x80) {
      plain += c;
      ++run;
      if (run > 3 && grouped) return Text;
    } else if (c == thousands) {
      // Refuses an empty group ("1..234"), a later group not of three digits and a first group
      // over three ("1234.567").
      if (run == 0 || (grouped && run != 3) || (!grouped && run > 3)) return Text;
      grouped = true;
      run = 0;
    } else {
      return Text;
    }
  }
  // The last group is followed by no separator, so it is checked here: "1.23" comes back
  // unchanged.
  if (grouped && run != 3) return Text;
  if (at < text.size()) {
    plain += text[at++];
    for (; at < text.size(); ++at) {
      if (!text[at].isDigit() || text[at].unicode() >= 0x80) return Text;
      plain += text[at];
    }
  }
  return plain;
}

void SetTypedText(dataset::TField& Field, const QString& Text) {
  // For a text field an empty string is a value and goes through SetText below.
  if (Text.isEmpty() && !HoldsText(Field)) {
    Field.Clear();
    return;
  }
  if (dynamic_cast<const dataset::TNumericField*>(&Field) != nullptr) {
    const QString plain = PlainNumberText(Text);
    // A text of blanks or currency alone leaves nothing, so the original is passed on for the
    // field to judge.
    Field.SetText(U16(plain.isEmpty() ? Text : plain));
    return;
  }
  Field.SetText(U16(Text));
}

}  // namespace ui
