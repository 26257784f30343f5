#pragma once

#include "platform/dataset/component.h"
#include "platform/dataset/dataset_types.h"

namespace dataset {
class TDataSet;
}

namespace morvat {

// The update object of an engine dataset: a component that applies a
// provider's changes for the dataset it serves. Only its link to that
// dataset is used here (TMORVATDataSet::SetUpdateObject keeps both sides in
// step); what it does is its descendants' business.
class TMORVATDataSetUpdateObject : public dataset::TComponent {
 public:
  explicit TMORVATDataSetUpdateObject(dataset::TComponent* AOwner);
  ~TMORVATDataSetUpdateObject() override;

  // The dataset served, and a new one (none to unlink).
  virtual dataset::TDataSet* GetDataSet() = 0;
  virtual void SetDataSet(dataset::TDataSet* Value) = 0;
  // Applies one changed record of the dataset.
  virtual void Apply(dataset::TUpdateKind UpdateKind) = 0;
};

}  // namespace morvat
