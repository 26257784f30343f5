#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/dataset_types.h"

namespace dataset {

class TDataLink;
class TDataSet;
class TField;

using TDataChangeEvent = std::function<void(TObject* Sender, TField* Field)>;

// The link between a dataset and the controls and detail datasets that
// show or follow it: it passes the dataset's data events to its data links
// and raises OnDataChange (a field, the record or the window changed),
// OnStateChange and OnUpdateData.
class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* AOwner);
  ~TDataSource() override;

  TDataSet* DataSet() const { return FDataSet; }
  // A dataset that already follows this data source (directly or through
  // other datasets) is refused: "Circular data links are not allowed".
  void SetDataSet(TDataSet* Value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  // Whether a control's edit puts the dataset into edit state.
  bool AutoEdit = true;
  // The dataset's state, dsInactive without an enabled dataset.
  TDataSetState State() const;
  // Edit on the dataset when AutoEdit is set and it is browsing.
  void Edit();
  // Whether DataSet is this data source's dataset or one that this one's
  // dataset follows, through any number of links.
  bool IsLinkedTo(const TDataSet* DataSet) const;
  int LinkCount() const { return static_cast<int>(FDataLinks.size()); }
  TDataLink* Links(int Index) const { return FDataLinks[static_cast<std::size_t>(Index)]; }

  TDataChangeEvent OnDataChange;
  TNotifyEvent OnStateChange;
  TNotifyEvent OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent Event, std::intptr_t Info);
  void NotifyLinks(TDataEvent Event, std::intptr_t Info);
  void UpdateState();
  void DataSetGone();
  void AddDataLink(TDataLink* Link);
  void RemoveDataLink(TDataLink* Link);

  TDataSet* FDataSet = nullptr;
  std::vector<TDataLink*> FDataLinks;
  bool FEnabled = true;
  TDataSetState FState = dsInactive;
};

// What a control or a detail dataset sees of a dataset through a data
// source: whether it is active and editing, and a view of BufferCount rows
// of the dataset's window in which the current record lies. The hooks tell
// of each change; DataSetScrolled gets how many records the view moved
// (0 when only the current record moved within it).
class TDataLink : public TPersistent {
 public:
  TDataLink();
  ~TDataLink() override;

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* Value);
  // A fixed link keeps its data source.
  bool DataSourceFixed = false;
  TDataSet* DataSet() const;
  bool Active() const { return FActive; }
  bool Editing() const { return FEditing; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  // The current record's row in the view; setting it makes another row of
  // the window current without fetching or events.
  int ActiveRecord() const;
  void SetActiveRecord(int Value);
  int BufferCount() const { return FBufferCount; }
  // The view's rows (at least 1); the dataset's window grows to the largest.
  void SetBufferCount(int Value);
  // Rows of the view that hold records.
  int RecordCount() const;
  // Puts the dataset into edit state through the data source (AutoEdit);
  // returns Editing.
  bool Edit();
  // Writes the control's pending edit (UpdateData), without its own change
  // coming back as RecordChanged.
  void UpdateRecord();

 protected:
  virtual void ActiveChanged();
  virtual void CheckBrowseMode();
  virtual void DataSetChanged();
  virtual void DataSetScrolled(int Distance);
  virtual void EditingChanged();
  virtual void FocusControl(TField* Field);
  virtual void LayoutChanged();
  virtual void RecordChanged(TField* Field);
  virtual void UpdateData();
  // The dataset that this link makes follow its data source, if any.
  virtual TDataSet* GetDetailDataSet() const;

 private:
  friend class TDataSource;
  void DataEvent(TDataEvent Event, std::intptr_t Info);
  void UpdateState();
  // Keeps the current record inside the view; returns how far the view's
  // first row moved.
  int UpdateRange();

  TDataSource* FDataSource = nullptr;
  int FFirstRecord = 0;
  int FBufferCount = 1;
  bool FActive = false;
  bool FEditing = false;
  bool FReadOnly = false;
  bool FUpdating = false;
};

// A link that makes a dataset follow another.
class TDetailDataLink : public TDataLink {
 public:
  ~TDetailDataLink() override;
  TDataSet* DetailDataSet() const { return GetDetailDataSet(); }
};

// The link of a detail dataset to its master: FieldNames (";"-separated)
// names the master's fields the detail follows. OnMasterChange runs when the
// link becomes active, when the master scrolls or its window is refilled,
// and when one of the named fields changes; OnMasterDisable when the master
// closes or the link loses its source.
class TMasterDataLink : public TDetailDataLink {
 public:
  explicit TMasterDataLink(TDataSet* DataSet);
  ~TMasterDataLink() override;

  const std::u16string& FieldNames() const { return FFieldNames; }
  void SetFieldNames(const std::u16string& Value);
  const std::vector<TField*>& Fields() const { return FFields; }

  TNotifyEvent OnMasterChange;
  TNotifyEvent OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void DataSetChanged() override;
  void DataSetScrolled(int Distance) override;
  void LayoutChanged() override;
  void RecordChanged(TField* Field) override;
  TDataSet* GetDetailDataSet() const override { return FDataSet; }

 private:
  TDataSet* FDataSet;
  std::u16string FFieldNames;
  std::vector<TField*> FFields;
};

}  // namespace dataset
