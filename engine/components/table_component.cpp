// The table component's definitions of its fields and indexes.

#include "engine/components/table_component.h"

#include <vector>

#include "engine/components/engine_text.h"

namespace morvat {

using namespace dataset;

TMORVATTable::TMORVATTable(TComponent* AOwner)
    : TMORVATDataSet(AOwner), FFieldDefs(this), FIndexDefs(this) {}

TMORVATTable::~TMORVATTable() {
  NotifyDestruction();
  try {
    Close();
  } catch (...) {
    // A table that goes cannot report its close.
  }
}

void TMORVATTable::SetTableName(const std::u16string& Value) {
  if (Value == FTableName) return;
  CheckInactive();
  FTableName = Value;
  TDataSet::FieldDefs().SetUpdated(false);
  FFieldDefs.SetUpdated(false);
  FIndexDefs.SetUpdated(false);
}

void TMORVATTable::AddFieldDefinition(const TFieldDefinitionValues& Values) {
  TMORVATDataSet::AddFieldDefinition(Values);
  if (Values.FieldType == ftUnknown) return;
  FFieldDefs.Add(Values.FieldNum, Values.FieldName, Values.FieldType, Values.Size, Values.Required,
                 Values.Default, Values.Minimum, Values.Maximum, Values.Description,
                 Values.CharCase, Values.Compression);
}

void TMORVATTable::ClearFieldDefinitions() {
  TMORVATDataSet::ClearFieldDefinitions();
  FFieldDefs.Clear();
}

void TMORVATTable::UpdateIndexDefinitions() {
  if (FIndexDefs.Updated()) return;
  FFieldDefs.Update();
  // A closed table's definitions are read through a cursor of its own once
  // the table opens by name in its database.
  if (FHandle == nullptr) return;
  TMORVATCursor& cursor = *FHandle;
  std::vector<std::u16string> names;
  for (std::int32_t pos = 1; pos <= cursor.PhysicalFieldCount(); ++pos)
    names.push_back(FrameworkText(cursor.GetPhysicalFieldDefinitionByPos(pos).FieldName.View()));
  FIndexDefs.BeginUpdate();
  try {
    FIndexDefs.Clear();
    if (!cursor.ResultSet()) {
      for (std::int32_t pos = 0; pos <= cursor.IndexCount(); ++pos) {
        const TIndexDefinitionValues values =
            ReadIndexDefinition(cursor.GetIndexDefinition(pos), pos, names);
        FIndexDefs.Add(values.Name, values.Fields, values.Options, values.DescFields,
                       values.Compression, values.NoKeyStatistics);
      }
    }
  } catch (...) {
    FIndexDefs.EndUpdate();
    throw;
  }
  FIndexDefs.EndUpdate();
  FIndexDefs.SetUpdated(true);
}

}  // namespace morvat
