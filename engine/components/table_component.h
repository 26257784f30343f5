#pragma once

#include <string>

#include "engine/components/dataset.h"
#include "engine/components/field_index_defs.h"

namespace morvat {

// The table component: a dataset on one table of a database. It keeps its
// own field and index definitions beside the framework's (filled from the
// open table as it reads its fields, or again when they are stale) and
// publishes the key and range operations of the engine datasets. A change
// of the table it names marks both definition collections stale.
class TMORVATTable : public TMORVATDataSet {
 public:
  explicit TMORVATTable(dataset::TComponent* AOwner);
  ~TMORVATTable() override;

  const std::u16string& TableName() const { return FTableName; }
  // On a closed table only.
  void SetTableName(const std::u16string& Value);

  // The table's own definitions (the framework's field definitions remain
  // reachable as TDataSet::FieldDefs).
  TMORVATFieldDefs& FieldDefs() { return FFieldDefs; }
  TMORVATIndexDefs& IndexDefs() { return FIndexDefs; }
  // Reads the index definitions again when they are stale: from the open
  // cursor, one per index position from the primary index on.
  void UpdateIndexDefinitions();

  using TMORVATDataSet::ApplyRange;
  using TMORVATDataSet::CancelRange;
  using TMORVATDataSet::EditKey;
  using TMORVATDataSet::EditRangeEnd;
  using TMORVATDataSet::EditRangeStart;
  using TMORVATDataSet::FindKey;
  using TMORVATDataSet::FindNearest;
  using TMORVATDataSet::GetIndexField;
  using TMORVATDataSet::GotoKey;
  using TMORVATDataSet::GotoNearest;
  using TMORVATDataSet::IndexFieldCount;
  using TMORVATDataSet::KeyFieldCount;
  using TMORVATDataSet::Ranged;
  using TMORVATDataSet::SetIndexField;
  using TMORVATDataSet::SetKey;
  using TMORVATDataSet::SetKeyFieldCount;
  using TMORVATDataSet::SetRange;
  using TMORVATDataSet::SetRangeEnd;
  using TMORVATDataSet::SetRangeStart;

 protected:
  // The framework's definition and one of the table's own with every
  // attribute the engine stores.
  void AddFieldDefinition(const TFieldDefinitionValues& Values) override;
  void ClearFieldDefinitions() override;
  void UpdateIndexDefs() override { UpdateIndexDefinitions(); }

 private:
  std::u16string FTableName;
  TMORVATFieldDefs FFieldDefs;
  TMORVATIndexDefs FIndexDefs;
};

}  // namespace morvat
