#pragma once

// The record that the engine hands to trigger and error handlers: one engine
// record buffer shown through the framework's fields.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/index_definition.h"
#include "engine/components/base_dataset.h"

namespace rtl {
class TStrings;
}  // namespace rtl

namespace morvat {

// A dataset of exactly one record: the engine's record buffer, read and
// written in place, so that a before-trigger's field writes land in the
// record the engine is about to store. It owns no buffer: every buffer of
// the framework's window is the bound engine buffer, and a bind to other
// buffers lays the window out again before anything reads it, so that
// nothing ever reads a buffer of an earlier bind.
//
// The fields are the cursor's physical fields (triggers) or its fields
// (cached-update errors), by position, hidden ones left out. Field writes
// are taken only in dsEdit, dsInsert and dsSetKey and are silently ignored
// otherwise (an after-trigger's record); Post writes nothing more and Cancel
// undoes nothing. The navigation operations do nothing: First then Next
// reaches the end, RecordCount is 1 and RecNo the engine's record number.
class TMORVATRecordDataSet final : public TMORVATBaseDataSet {
 public:
  explicit TMORVATRecordDataSet(dataset::TComponent* AOwner);
  ~TMORVATRecordDataSet() override;

  using TMORVATBaseDataSet::GetFieldData;
  using TMORVATBaseDataSet::SetFieldData;

  // Binds the buffers (OldRecordBuffer may be null: no old values) and
  // opens the dataset, or on an open one shows the new record. An open
  // dataset bound to another cursor, another field kind or a cursor whose
  // fields changed is opened afresh. An edit still pending is dropped first
  // without touching its buffers, which may be gone.
  void Bind(TMORVATCursor* Cursor, std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
            std::uint8_t* OldRecordBuffer, bool PhysicalFields) {
    if (!Rebind(Cursor, RecordNumber, RecordBuffer, OldRecordBuffer, PhysicalFields))
      BindAfresh(Cursor, RecordNumber, RecordBuffer, OldRecordBuffer, PhysicalFields);
  }
  // Whether the dataset shows exactly this record of this cursor.
  bool BoundTo(const TMORVATCursor* Cursor, std::int32_t RecordNumber,
               const std::uint8_t* RecordBuffer) const;
  // The old values' buffer of the record being shown (an edit kept over a
  // retry takes the new call's).
  void SetOldRecordBuffer(std::uint8_t* Value) { FOldRecordBuffer = Value; }
  const std::uint8_t* OldRecordBuffer() const { return FOldRecordBuffer; }
  // Leaves dsEdit without Post or Cancel and without touching the buffers.
  void DropEdit();
  // Edit, with the steps that do nothing for this dataset left out.
  void BeginEdit();

  std::int32_t RecordNumber() const { return FRecordNumber; }
  // The cursor's record ID and MD5 hash (32 upper-case hexadecimal digits)
  // of the record.
  std::int32_t RecordID() const;
  std::u16string RecordHash() const;
  std::int32_t RecordSize() const;

  bool GetFieldData(dataset::TField* Field, void* Buffer) override;
  void SetFieldData(dataset::TField* Field, const void* Buffer) override;
  bool GetActiveRecordBuffer(dataset::TRecordBuffer& Buffer, std::size_t& Size) override;
  std::int64_t GetBlobFieldData(int FieldNo, std::vector<std::uint8_t>& Buffer) override;
  void SetStateFieldValue(dataset::TDataSetState State, dataset::TField* Field,
                          const dataset::Variant& Value) override;
  // Empties the framework's field definitions.
  void ClearFieldDefinitions();
  // Post writes nothing and Cancel undoes nothing: both end the edit with
  // their events, the one record staying in the window.
  void Post() override;
  void Cancel() override;

 protected:
  dataset::TRecordBuffer AllocRecordBuffer() override { return FRecordBuffer; }
  void FreeRecordBuffer(dataset::TRecordBuffer& Buffer) override { Buffer = nullptr; }
  dataset::TGetResult GetRecord(dataset::TRecordBuffer Buffer, dataset::TGetMode GetMode,
                                bool DoCheck) override;
  int GetRecordSize() override;
  std::size_t GetRecordBufferSize() override;
  void GetBookmarkData(dataset::TRecordBuffer, std::span<std::uint8_t>) override {}
  void SetBookmarkData(dataset::TRecordBuffer, std::span<const std::uint8_t>) override {}
  dataset::TBookmarkFlag GetBookmarkFlag(dataset::TRecordBuffer) override {
    return dataset::bfCurrent;
  }
  void SetBookmarkFlag(dataset::TRecordBuffer, dataset::TBookmarkFlag) override {}
  void InternalGotoBookmark(std::span<const std::uint8_t>) override {}
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() override { return FCursorOpen; }
  void InternalFirst() override {}
  void InternalLast() override {}
  void InternalSetToRecord(dataset::TRecordBuffer) override {}
  void InternalInitRecord(dataset::TRecordBuffer) override {}
  void InitRecord(dataset::TRecordBuffer) override {}
  void ClearCalcFields(dataset::TRecordBuffer) override {}
  void InternalInitFieldDefs() override;
  void InternalAddRecord(dataset::TRecordBuffer, bool) override {}
  void InternalDelete() override {}
  void InternalPost() override {}
  void InternalEdit() override {}
  bool GetCanModify() override { return true; }
  bool GetIsIndexField(dataset::TField* Field) override;
  int GetRecordCount() override { return 1; }
  int GetRecNo() override { return FRecordNumber; }
  void CloseBlob(dataset::TField* Field) override;

 private:
  // What the open dataset's fields were made from; a bind to a cursor that
  // no longer matches it opens the dataset afresh.
  struct TFieldStamp {
    std::int32_t Offset = 0;
    std::uint16_t DataSize = 0;
    std::uint8_t DataType = 0;
    std::uint8_t SubType = 0;
    bool Hidden = false;
    std::string Name;
    friend bool operator==(const TFieldStamp&, const TFieldStamp&) = default;
  };
  // The usual bind: the next record of the cursor already shown, in the
  // same buffer, with the same fields and index; only the record changes.
  // False, changing nothing, for any other.
  bool Rebind(TMORVATCursor* Cursor, std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
              std::uint8_t* OldRecordBuffer, bool PhysicalFields);
  void BindAfresh(TMORVATCursor* Cursor, std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
                  std::uint8_t* OldRecordBuffer, bool PhysicalFields);
  std::vector<TFieldStamp> FieldStamps() const;
  // Whether the cursor's fields are still those stamped (no allocation).
  bool FieldsAsStamped() const;
  // The same, compared only when the cursor's layout counter moved since
  // the last comparison found them so.
  bool LayoutAsChecked();
  // The definition of the dataset's kind of field at a position, and their
  // count.
  const TMORVATFieldDefinition& DefinitionAt(std::int32_t Position) const;
  std::int32_t DefinitionCount() const;
  void GetIndexInfo();

  // 0 before the record, 1 on it, 2 after it.
  std::int32_t FPosition = 0;
  TMORVATKeyFields FIndexFieldMap{};
  bool FCaseInsIndex = false;
  std::uint16_t FKeySize = 0;
  std::int32_t FRecordNumber = 0;
  std::uint8_t* FRecordBuffer = nullptr;
  std::uint8_t* FOldRecordBuffer = nullptr;
  std::int32_t FIndexFieldCount = 0;
  bool FCursorOpen = false;
  std::uint8_t FIndexPos = 0;
  std::vector<TFieldStamp> FStamps;
  std::int32_t FStampedRecordSize = 0;
  // The cursor's layout counter when its fields were last found as stamped.
  std::uint64_t FCheckedLayoutCounter = 0;
  // The fields hold a BLOB field (whose marks the end of an edit clears).
  bool FBlobFields = false;
  // The buffer the window's slots hold.
  std::uint8_t* FWindowBuffer = nullptr;
};

// The storage layer's record slot is named TMORVATRecord as well: the
// components' record lives in a namespace of its own.
namespace components {

// The record handed to trigger and error handlers: the record dataset's
// fields and values, with the operations the engine's bridges use.
class TMORVATRecord : public TMORVATBaseObject {
 public:
  TMORVATRecord();
  ~TMORVATRecord() override;
  TMORVATRecord(const TMORVATRecord&) = delete;
  TMORVATRecord& operator=(const TMORVATRecord&) = delete;

  int FieldCount() const;
  dataset::TFields& Fields() const;
  bool Modified() const;
  std::int32_t RecNo() const { return FRecordDataSet->RecordNumber(); }
  std::int32_t RecordID() const { return FRecordDataSet->RecordID(); }
  std::u16string RecordHash() const { return FRecordDataSet->RecordHash(); }
  std::int32_t RecordSize() const { return FRecordDataSet->RecordSize(); }
  dataset::Variant GetFieldValue(const std::u16string& FieldName) const;
  void SetFieldValue(const std::u16string& FieldName, const dataset::Variant& Value);
  std::unique_ptr<rtl::TStream> CreateBlobStream(dataset::TField* Field,
                                                 dataset::TBlobStreamMode Mode);
  // By view: a handler's name literal is looked up without a string made
  // for it.
  dataset::TField* FieldByName(std::u16string_view FieldName) const {
    return FRecordDataSet->FieldByName(FieldName);
  }
  dataset::TField* FindField(std::u16string_view FieldName) const {
    return FRecordDataSet->FindField(FieldName);
  }
  std::int64_t GetBlobFieldData(int FieldNo, std::vector<std::uint8_t>& Buffer);
  void GetFieldNames(rtl::TStrings& List) const;

  // ---- For the engine's bridges

  void BindRecord(TMORVATCursor* Cursor, std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
                  std::uint8_t* OldRecordBuffer, bool PhysicalFields) {
    FRecordDataSet->Bind(Cursor, RecordNumber, RecordBuffer, OldRecordBuffer, PhysicalFields);
  }
  void EditRecord() { FRecordDataSet->BeginEdit(); }
  // In dsEdit: Post when modified, else Cancel.
  void EndRecordEdit();
  bool IsRecordEditing() const { return FRecordDataSet->State() == dataset::dsEdit; }
  TMORVATRecordDataSet& RecordDataSet() const { return *FRecordDataSet; }
  // The cursor's table name (EngineName) as the handlers are given it,
  // converted again only when the name changed since the last call.
  const std::u16string& TableNameText(std::string_view EngineName) {
    if (EngineName == std::string_view(FTableNameSource)) [[likely]]
      return FTableNameText;
    return NewTableNameText(EngineName);
  }

 private:
  const std::u16string& NewTableNameText(std::string_view EngineName);

  std::unique_ptr<TMORVATRecordDataSet> FRecordDataSet;
  std::string FTableNameSource;
  std::u16string FTableNameText;
};

}  // namespace components
}  // namespace morvat
