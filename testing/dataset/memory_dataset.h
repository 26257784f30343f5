#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/data_source.h"
#include "platform/dataset/dataset.h"
#include "testing/dataset/memory_store.h"

namespace mtest {

// A dataset over a TMemoryStore, for the dataset framework's tests and
// benchmarks. Buffers hold the store's record bytes, then the calculated
// field area, then a 4-byte bookmark (the record's ID), the bookmark flag
// and the record's index when fetched. It posts inserts and edits into the
// store, filters with OnFilterRecord, keeps memo text as UTF-8, locates and
// looks up by scanning, follows a master through MasterSource (records whose
// DetailFields equal the master's MasterFields), and lets a test fail the
// Nth fetch or any hook.
class TMemoryDataSet : public dataset::TDataSet {
 public:
  TMemoryDataSet(dataset::TComponent* AOwner, std::shared_ptr<TMemoryStore> Store);
  ~TMemoryDataSet() override;

  using dataset::TDataSet::GetFieldData;
  using dataset::TDataSet::SetFieldData;

  TMemoryStore& Store() { return *FStore; }

  // Called at the start of every hook with its name; a test records the
  // order there, or throws to make the hook fail.
  std::function<void(const char* Hook)> OnHook;
  // The Nth GetRecord from now fails (1: the next): with the check it raises
  // "Fetch N failed", else it answers grError. 0: none.
  void FailFetch(int N) { FFailAt = N > 0 ? FFetchCount + N : 0; }
  int FetchCount() const { return FFetchCount; }
  int InitFieldDefsCount() const { return FInitFieldDefsCount; }
  // Buffers outstanding from AllocRecordBuffer.
  int BuffersAllocated() const { return FBuffersAllocated; }

  // Set before opening: every AllocRecordBuffer answers one shared buffer,
  // as a dataset over one record does.
  bool AliasBuffers = false;
  // The can-modify query's answer is False.
  bool ReadOnlyData = false;
  // Set before opening: the fields are not told where their values lie in
  // the buffers, so that every read goes through GetFieldData.
  bool ReadThroughGetFieldData = false;

  dataset::TDataSource* MasterSource() const { return FMasterLink.DataSource(); }
  void SetMasterSource(dataset::TDataSource* Source);
  std::u16string DetailFields;
  void SetMasterFields(const std::u16string& Names) { FMasterLink.SetFieldNames(Names); }
  dataset::TMasterDataLink& MasterLink() { return FMasterLink; }
  dataset::TDataSource* GetDataSource() const override { return MasterSource(); }

  bool Locate(std::u16string_view KeyFields, const dataset::Variant& KeyValues,
              dataset::TLocateOptions Options) override;
  dataset::Variant Lookup(std::u16string_view KeyFields, const dataset::Variant& KeyValues,
                          std::u16string_view ResultFields) override;
  bool GetFieldData(dataset::TField* Field, void* Buffer) override;
  void SetFieldData(dataset::TField* Field, const void* Buffer) override;
  std::u16string MemoBytesToText(dataset::TField* Field, std::string_view Bytes) override;
  std::string MemoTextToBytes(dataset::TField* Field, std::u16string_view Text) override;
  std::unique_ptr<rtl::TStream> CreateBlobStream(dataset::TField* Field,
                                                 dataset::TBlobStreamMode Mode) override;
  bool GetActiveRecordBuffer(dataset::TRecordBuffer& Buffer, std::size_t& Size) override;

  // For the tests: the window and the record numbers it shows.
  using dataset::TDataSet::CurrentRecordIndex;
  std::vector<int> WindowIds();
  void ReplaceRecordBuffers() { RebuildRecordBuffers(); }
  // The store index the data cursor stands on (-1 before the first record).
  int CursorIndex() const { return FCursor; }

 protected:
  dataset::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(dataset::TRecordBuffer& Buffer) override;
  dataset::TGetResult GetRecord(dataset::TRecordBuffer Buffer, dataset::TGetMode GetMode,
                                bool DoCheck) override;
  int GetRecordSize() override;
  TFieldDataPlace GetFieldDataPlace(dataset::TField* Field) override;
  std::size_t GetRecordBufferSize() override;
  void GetBookmarkData(dataset::TRecordBuffer Buffer, std::span<std::uint8_t> Data) override;
  void SetBookmarkData(dataset::TRecordBuffer Buffer, std::span<const std::uint8_t> Data) override;
  dataset::TBookmarkFlag GetBookmarkFlag(dataset::TRecordBuffer Buffer) override;
  void SetBookmarkFlag(dataset::TRecordBuffer Buffer, dataset::TBookmarkFlag Value) override;
  bool InternalBookmarkValid(std::span<const std::uint8_t> Bookmark) override;
  int InternalCompareBookmarks(std::span<const std::uint8_t> Bookmark1,
                               std::span<const std::uint8_t> Bookmark2) override;
  void InternalGotoBookmark(std::span<const std::uint8_t> Bookmark) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() override { return FCursorOpen; }
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(dataset::TRecordBuffer Buffer) override;
  void InternalInitRecord(dataset::TRecordBuffer Buffer) override;
  void InternalInitFieldDefs() override;
  void InternalAddRecord(dataset::TRecordBuffer Buffer, bool Append) override;
  void InternalDelete() override;
  void InternalPost() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalRefresh() override;
  void ClearCalcFields(dataset::TRecordBuffer Buffer) override;
  void InitRecord(dataset::TRecordBuffer Buffer) override;
  bool GetCanModify() override { return !ReadOnlyData; }
  int GetRecordCount() override;
  int GetRecNo() override;
  bool FindRecord(bool Restart, bool GoForward) override;
  void DoOnNewRecord() override;
  void DoBeforeDelete() override;
  void DoBeforeClose() override;
  void OpenCursor(bool InfoQuery) override;
  void CloseCursor() override;

 private:
  friend class TMemoryBlobStream;
  static constexpr std::size_t InfoSize = 9;  // ID, flag, index
  std::size_t InfoOffset() const;
  void Hook(const char* Name) {
    if (OnHook) OnHook(Name);
  }
  std::uint32_t BufferId(dataset::TRecordBuffer Buffer) const;
  bool Accepted(int Index);
  // The first store index from Index on, in steps of Step, of a record the
  // filter and the master accept; outside the store when there is none.
  int AcceptedFrom(int Index, int Step);
  bool MasterAccepts(const std::uint8_t* Record);
  // The store index of the first record from Start on in direction Step that
  // matches the keys, with the record in the temporary buffer; -1 when none.
  int Scan(const TLocateKeys& Keys, dataset::TLocateOptions Options);
  void FillBuffer(dataset::TRecordBuffer Buffer, int Index);
  // The fetch that a test made fail.
  dataset::TGetResult FailedFetch(bool DoCheck);
  void MasterChanged();

  std::shared_ptr<TMemoryStore> FStore;
  dataset::TMasterDataLink FMasterLink;
  int FCursor = -1;
  bool FCursorOpen = false;
  int FFetchCount = 0;
  int FFailAt = 0;
  int FInitFieldDefsCount = 0;
  int FBuffersAllocated = 0;
  dataset::TRecordBuffer FSharedBuffer = nullptr;
};

}  // namespace mtest
