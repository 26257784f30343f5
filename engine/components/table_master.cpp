// The table component as the detail of a master dataset: the master's
// values kept as a range on the current index.

#include <vector>

#include "engine/components/table_component.h"
#include "platform/dataset/errors.h"

namespace morvat {

using namespace dataset;

namespace {

// The key buffers of the range being set (TMORVATDataSet's roles).
constexpr std::size_t RangeStartKey = 1;
constexpr std::size_t RangeEndKey = 2;

}  // namespace

void TMORVATTable::SetMasterSource(TDataSource* Value) {
  if (Value == FMasterLink.DataSource()) return;
  if (Value != nullptr && Value->IsLinkedTo(this))
    DatabaseError(dataset::messages::CircularDataLink, this);
  FMasterLink.SetDataSource(Value);
}

void TMORVATTable::SetMasterFields(const std::u16string& Value) {
  FMasterLink.SetFieldNames(Value);
}

bool TMORVATTable::ApplyMasterRange() {
  if (!FMasterLink.Active() || FMasterLink.Fields().empty()) return false;
  std::vector<Variant> values;
  for (TField* field : FMasterLink.Fields())
    values.push_back(field->Value());
  // The i-th master field goes to the i-th key field of the current index;
  // more master fields than key fields raise "Field index out of range".
  FillKeyBuffer(RangeStartKey, values);
  FKeyBuffers[RangeStartKey]->Modified = true;
  *FKeyBuffers[RangeEndKey] = *FKeyBuffers[RangeStartKey];
  return ApplyKeyRange();
}

void TMORVATTable::MasterChanged() {
  CheckBrowseMode();
  if (ApplyMasterRange()) First();
}

void TMORVATTable::MasterDisabled() {
  if (Active()) CancelRange();
}

void TMORVATTable::DoOnNewRecord() {
  if (FMasterLink.Active()) {
    const std::vector<TField*>& masters = FMasterLink.Fields();
    for (std::size_t i = 0; i < masters.size(); ++i)
      SetIndexField(static_cast<int>(i), masters[i]);
  }
  TMORVATDBDataSet::DoOnNewRecord();
}

void TMORVATTable::SaveFilterState() {
  TMORVATDBDataSet::SaveFilterState();
  FSaveMasterSource = FMasterLink.DataSource();
  FSaveMasterFields = FMasterLink.FieldNames();
  // A source freed while parked is let go of (Notification).
  if (FSaveMasterSource != nullptr) FSaveMasterSource->FreeNotification(this);
  FMasterLink.SetDataSource(nullptr);
  FMasterLink.SetFieldNames(u"");
}

void TMORVATTable::RestoreFilterState() {
  TMORVATDBDataSet::RestoreFilterState();
  TDataSource* source = FSaveMasterSource;
  FSaveMasterSource = nullptr;
  FMasterLink.SetFieldNames(FSaveMasterFields);
  FSaveMasterFields.clear();
  FMasterLink.SetDataSource(source);
}

void TMORVATTable::GetDetailLinkFields(std::vector<TField*>& MasterFields,
                                       std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
  TDataSource* source = FMasterLink.DataSource();
  if (source == nullptr || source->DataSet() == nullptr || this->MasterFields().empty()) return;
  source->DataSet()->GetFieldList(MasterFields, this->MasterFields());
  UpdateIndexDefinitions();
  TMORVATIndexDef* index = nullptr;
  if (!IndexName().empty()) {
    index = FIndexDefs.Find(IndexName());
  } else if (!IndexFieldNames().empty()) {
    index = FIndexDefs.GetIndexForFields(IndexFieldNames(), /*CaseInsensitive=*/false);
  } else {
    for (int i = 0; i < FIndexDefs.Count() && index == nullptr; ++i)
      if ((FIndexDefs.Items(i)->Options() & ixPrimary) != 0) index = FIndexDefs.Items(i);
  }
  if (index != nullptr) GetFieldList(DetailFields, index->Fields());
}

}  // namespace morvat
