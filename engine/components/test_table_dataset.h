#pragma once

// For the tests and benchmarks of the engine datasets: a dataset whose
// cursor opens a named table of a connected database component, in the
// table's primary index, another index or physical order, shared or
// exclusive, read-only or not. It lays open the buffer layout and the fetch
// for the tests, and lets a test watch or fail a step.
//
//   mtest::TTableDataSet table(nullptr, Connected(), u"Kunder");
//   table.Open();

#include <functional>
#include <memory>
#include <string>

#include "engine/components/database_component.h"
#include "engine/components/dataset.h"
#include "engine/components/engine_text.h"
#include "engine/cursor/cursor.h"

namespace mtest {

class TTableDataSet : public morvat::TMORVATDataSet {
 public:
  TTableDataSet(dataset::TComponent* AOwner, morvat::TMORVATDatabase& Database,
                std::u16string Table)
      : TMORVATDataSet(AOwner), TableName(std::move(Table)), FDatabase(Database) {}
  ~TTableDataSet() override {
    NotifyDestruction();
    OnGetRecord = nullptr;
    try {
      Close();
    } catch (...) {
    }
  }

  std::u16string TableName;
  bool Exclusive = false;
  bool ReadOnly = false;
  // The index the cursor opens in (empty: the primary index), or physical
  // order.
  std::u16string IndexName;
  bool PhysicalOrder = false;
  // Set before opening: the fields are not told where their values lie in
  // the buffers, so that every read goes through GetFieldData.
  bool ReadThroughGetFieldData = false;
  // Run on the cursor once it is open, before the dataset takes it.
  std::function<void(morvat::TMORVATCursor&)> OnCursorMade;
  // Run by CursorOpened; a test may throw there.
  std::function<void()> OnCursorOpened;
  // Run at the start of every fetch with its mode; a test may throw there.
  std::function<void(dataset::TGetMode)> OnGetRecord;

  dataset::TGetResult GetRecord(dataset::TRecordBuffer Buffer, dataset::TGetMode GetMode,
                                bool DoCheck) override {
    if (!OnGetRecord) [[likely]]
      return TMORVATDataSet::GetRecord(Buffer, GetMode, DoCheck);
    return WatchedGetRecord(Buffer, GetMode, DoCheck);
  }
  using TMORVATDataSet::BookmarkOfs;
  using TMORVATDataSet::BufferRecordNumber;
  using TMORVATDataSet::OldRecordBuffer;
  using TMORVATDataSet::RecBufSize;
  using TMORVATDataSet::RecInfoOfs;
  using TMORVATDataSet::RecordSizeOfBuffers;
  using TMORVATDataSet::TempBuffer;

 protected:
  morvat::TMORVATCursor* CreateCursor() override {
    auto cursor = std::make_unique<morvat::TMORVATCursor>(*FDatabase.Handle());
    cursor->SetTableName(morvat::EngineText(TableName, "TableName"));
    cursor->SetExclusive(Exclusive);
    cursor->SetReadOnly(ReadOnly);
    cursor->OpenCursor();
    if (PhysicalOrder)
      cursor->SetIndexPos(morvat::PhysicalOrderIndexPos);
    else if (!IndexName.empty())
      cursor->SetIndexName(morvat::EngineText(IndexName, "IndexName"));
    if (OnCursorMade) OnCursorMade(*cursor);
    return cursor.release();
  }

  TFieldDataPlace GetFieldDataPlace(dataset::TField* Field) override {
    return ReadThroughGetFieldData ? TFieldDataPlace{} : TMORVATDataSet::GetFieldDataPlace(Field);
  }

  void CursorOpened() override {
    if (OnCursorOpened) OnCursorOpened();
  }

 private:
  // Apart, so that a fetch without a watcher goes straight on to the fetch.
  [[gnu::noinline]] dataset::TGetResult WatchedGetRecord(dataset::TRecordBuffer Buffer,
                                                         dataset::TGetMode GetMode, bool DoCheck) {
    OnGetRecord(GetMode);
    return TMORVATDataSet::GetRecord(Buffer, GetMode, DoCheck);
  }

  morvat::TMORVATDatabase& FDatabase;
};

}  // namespace mtest
