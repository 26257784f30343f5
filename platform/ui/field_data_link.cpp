#include "platform/ui/field_data_link.h"

#include <QWidget>

#include "platform/dataset/dataset.h"

namespace ui {

TFieldDataLink::TFieldDataLink() = default;

TFieldDataLink::~TFieldDataLink() {
  Detach();
}

void TFieldDataLink::Detach() {
  OnDataChange = nullptr;
  OnEditingChange = nullptr;
  OnActiveChange = nullptr;
  OnUpdateData = nullptr;
  OnFocusControl = nullptr;
  SetDataSource(nullptr);
}

void TFieldDataLink::FocusOnRequest(QWidget* Control) {
  OnFocusControl = [Control] { Control->setFocus(Qt::OtherFocusReason); };
}

void TFieldDataLink::SetFieldName(const std::u16string& Value) {
  if (Value == FFieldName) return;
  FFieldName = Value;
  UpdateField();
}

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
  if (Field != nullptr && Field != FField) return;
  FModified = false;
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::UpdateData() {
  if (!FModified) return;
  if (OnUpdateData) OnUpdateData();
  FModified = false;
}

void TFieldDataLink::FocusControl(dataset::TField* Field) {
  if (Field == FField && FField != nullptr && OnFocusControl) OnFocusControl();
}

}  // namespace ui
