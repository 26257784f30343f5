// The table component's definitions of its fields and indexes.

#include "engine/components/table_component.h"

#include <vector>

#include "engine/base/run_then_release.h"
#include "engine/components/engine_text.h"

namespace morvat {

using namespace dataset;

TMORVATTable::TMORVATTable(TComponent* AOwner)
    : TMORVATDBDataSet(AOwner), FFieldDefs(this), FIndexDefs(this), FMasterLink(this) {
  // The handlers hold a bare this. That works because the link is a member and cannot outlive the
  // table.
  FMasterLink.OnMasterChange = [this](TObject*) { MasterChanged(); };
  FMasterLink.OnMasterDisable = [this](TObject*) { MasterDisabled(); };
}

TMORVATTable::~TMORVATTable() {
  NotifyDestruction();
  try {
    // Closing happens here, while the definitions and the link still exist and virtual calls still
    // reach this class. An exception leaving a destructor would end the program.
    Close();
  } catch (...) {
    // A table that goes cannot report its close.
  }
}

void TMORVATTable::AddFieldDefinition(const TFieldDefinitionValues& Values) {
  TMORVATDBDataSet::AddFieldDefinition(Values);
  // The base class has the field by now; only the table's own list leaves out a field of unknown
  // type.
  if (Values.FieldType == ftUnknown) return;
  // The table fills its own definitions: StoreDefs stays as it is.
  FAddingTableDef = true;
  RunThenRelease([this] { FAddingTableDef = false; },
                 [&] {
                   FFieldDefs.Add(Values.FieldNum, Values.FieldName, Values.FieldType, Values.Size,
                                  Values.Required, Values.Default, Values.Minimum, Values.Maximum,
                                  Values.Description, Values.CharCase, Values.Compression);
                 });
}

void TMORVATTable::ClearFieldDefinitions() {
  TMORVATDBDataSet::ClearFieldDefinitions();
  FClearingTableDef = true;
  RunThenRelease([this] { FClearingTableDef = false; }, [this] { FFieldDefs.Clear(); });
}

void TMORVATTable::UpdateIndexDefinitions() {
  if (FIndexDefs.Updated()) return;
  // Field definitions are brought up to date before the index definitions that refer to fields.
  FFieldDefs.Update();
  FAddingTableDef = true;
  RunThenRelease([this] { FAddingTableDef = false; },
                 [this] {
                   ReadThroughCursor(dbfIndexList, /*Open=*/true, [this](TMORVATCursor& Cursor) {
                     ReadIndexDefinitions(Cursor);
                   });
                 });
}

void TMORVATTable::ReadIndexDefinitions(TMORVATCursor& Cursor) {
  TMORVATCursor& cursor = Cursor;
  std::vector<std::u16string> names;
  // Field positions start at 1, so the name of position 1 is names[0].
  for (std::int32_t pos = 1; pos <= cursor.PhysicalFieldCount(); ++pos)
    names.push_back(FrameworkText(cursor.GetPhysicalFieldDefinitionByPos(pos).FieldName.View()));
  FIndexDefs.BeginUpdate();
  try {
    FIndexDefs.Clear();
    if (!cursor.ResultSet()) {
      // Index positions start at 0 and include IndexCount itself: a count of 2 gives three
      // definitions. A result set skips the loop and ends with an empty list.
      for (std::int32_t pos = 0; pos <= cursor.IndexCount(); ++pos) {
        const TIndexDefinitionValues values =
            ReadIndexDefinition(cursor.GetIndexDefinition(pos), pos, names);
        FIndexDefs.Add(values.Name, values.Fields, values.Options, values.DescFields,
                       values.Compression, values.NoKeyStatistics);
      }
    }
  } catch (...) {
    // BeginUpdate needs its match on this path too. The list is not marked as updated, so the next
    // call reads it again.
    FIndexDefs.EndUpdate();
    throw;
  }
  FIndexDefs.EndUpdate();
  FIndexDefs.SetUpdated(true);
}

}  // namespace morvat
