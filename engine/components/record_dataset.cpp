// The record dataset of trigger and error handlers, and the record around it.

#include "engine/components/record_dataset.h"

#include <algorithm>

#include "engine/base/md5.h"
#include "engine/base/run_then_release.h"
#include "engine/components/engine_text.h"
#include "engine/cursor/cursor.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/strings.h"

namespace morvat {

using namespace dataset;

// ---------------------------------------------------------------------------
// TMORVATRecordDataSet

TMORVATRecordDataSet::TMORVATRecordDataSet(TComponent* AOwner) : TMORVATBaseDataSet(AOwner) {}

// Close has to run here and not be left to the base destructor: once this destructor ends, virtual
// calls no longer reach this class's InternalClose.
TMORVATRecordDataSet::~TMORVATRecordDataSet() {
  // Freed with its cursor, which has closed: the buffers and BLOBs are gone,
  // so an edit is only dropped and the fields let go.
  DropEdit();
  // With the handle and both buffers null, overrides that Close may reach, such as GetRecord,
  // CloseBlob and GetActiveRecordBuffer, return early instead of following pointers to memory that
  // is gone.
  FHandle = nullptr;
  FRecordBuffer = FOldRecordBuffer = nullptr;
  try {
    Close();
  } catch (...) {
    // Nothing of the engine is left to fail.
  }
}

// Positions count from 1. FHandle is dereferenced without a test here and in DefinitionCount, so
// callers check it for null first.
const TMORVATFieldDefinition& TMORVATRecordDataSet::DefinitionAt(std::int32_t Position) const {
  return FPhysicalFields ? FHandle->GetPhysicalFieldDefinitionByPos(Position)
                         : FHandle->GetFieldDefinitionByPos(Position);
}

std::int32_t TMORVATRecordDataSet::DefinitionCount() const {
  return FPhysicalFields ? FHandle->PhysicalFieldCount() : FHandle->FieldCount();
}

// Hidden fields are stamped too, so stamps[i] always belongs to position i + 1 and a field that
// becomes hidden or visible counts as a change. Each name is copied, so that a stamp does not
// depend on the definition it came from.
std::vector<TMORVATRecordDataSet::TFieldStamp> TMORVATRecordDataSet::FieldStamps() const {
  std::vector<TFieldStamp> stamps;
  if (FHandle == nullptr) return stamps;
  const std::int32_t count = DefinitionCount();
  stamps.reserve(static_cast<std::size_t>(count));
  for (std::int32_t position = 1; position <= count; ++position) {
    const TMORVATFieldDefinition& field = DefinitionAt(position);
    stamps.push_back({.Offset = field.Offset,
                      .DataSize = field.DataSize,
                      .DataType = field.DataType,
                      .SubType = field.SubType,
                      .Hidden = field.Hidden != 0,
                      .Name = std::string(field.FieldName.View())});
  }
  return stamps;
}

// The null test comes first because the rest reads the cursor, and the equal counts let the loop
// below index stamps and definitions together.
bool TMORVATRecordDataSet::FieldsAsStamped() const {
  if (FHandle == nullptr || FHandle->RecordSize() != FStampedRecordSize ||
      DefinitionCount() != static_cast<std::int32_t>(FStamps.size()))
    return false;
  // Asked again whenever the cursor's layout may have changed: the short
  // names are compared in place.
  const auto sameName = [](std::string_view Name, const std::string& Stamped) {
    if (Name.size() != Stamped.size()) return false;
    for (std::size_t c = 0; c < Name.size(); ++c)
      if (Name[c] != Stamped[c]) return false;
    return true;
  };
  for (std::size_t i = 0; i < FStamps.size(); ++i) {
    const TFieldStamp& stamp = FStamps[i];
    const TMORVATFieldDefinition& field = DefinitionAt(static_cast<std::int32_t>(i + 1));
    if (field.Offset != stamp.Offset || field.DataSize != stamp.DataSize ||
        field.DataType != stamp.DataType || field.SubType != stamp.SubType ||
        (field.Hidden != 0) != stamp.Hidden || !sameName(field.FieldName.View(), stamp.Name))
      return false;
  }
  return true;
}

// A changed counter alone does not reopen the dataset. If 7 was checked and the cursor now says 9,
// the fields are compared once; when they match, 9 is stored and the next call returns at the
// first comparison. On a mismatch the old counter stays, so the answer remains false until
// InternalOpen stamps anew. The counter is only comparable for one and the same cursor, which
// BindAfresh makes sure of before calling.
bool TMORVATRecordDataSet::LayoutAsChecked() {
  if (FHandle == nullptr) return false;
  // Asked on every trigger: while the counter holds, the definitions the
  // stamps were compared with are unchanged.
  const std::uint64_t counter = FHandle->LayoutCounter();
  if (counter == FCheckedLayoutCounter) return true;
  if (!FieldsAsStamped()) return false;
  FCheckedLayoutCounter = counter;
  return true;
}

// All tests come before the first assignment, so a refusal leaves the old binding whole for
// BindAfresh. The null test must stay ahead of the calls on Cursor. A closed dataset is refused as
// well, since its state is not dsBrowse.
bool TMORVATRecordDataSet::Rebind(TMORVATCursor* Cursor, std::int32_t RecordNumber,
                                  std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer,
                                  bool PhysicalFields) {
  // BindAfresh would do just this: no edit to drop, nothing to close or
  // open, the layout as checked, the index information and the window as
  // they are.
  if (State() != dsBrowse || Cursor != FHandle || Cursor == nullptr ||
      PhysicalFields != FPhysicalFields || RecordBuffer != FWindowBuffer ||
      Cursor->LayoutCounter() != FCheckedLayoutCounter || Cursor->IndexPos() != FIndexPos)
    return false;
  // Swapping these members is enough to show the new record: GetFieldData reads through
  // FRecordBuffer or FOldRecordBuffer at each call.
  FRecordNumber = RecordNumber;
  FRecordBuffer = RecordBuffer;
  FOldRecordBuffer = OldRecordBuffer;
  return true;
}

void TMORVATRecordDataSet::BindAfresh(TMORVATCursor* Cursor, std::int32_t RecordNumber,
                                      std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer,
                                      bool PhysicalFields) {
  // Done while the dataset still has its old binding, so that neither Close nor the rebuilding of
  // the window meets a pending edit.
  DropEdit();
  // Closed before FHandle and FPhysicalFields are replaced, so that the closing steps still see
  // the cursor and field kind the dataset was opened with.
  if (Active() && (Cursor != FHandle || PhysicalFields != FPhysicalFields)) Close();
  // Must be taken before FHandle is overwritten on the next line; afterwards the comparison would
  // be true for any cursor.
  const bool sameCursor = Cursor == FHandle;
  FHandle = Cursor;
  FPhysicalFields = PhysicalFields;
  FRecordNumber = RecordNumber;
  FRecordBuffer = RecordBuffer;
  FOldRecordBuffer = OldRecordBuffer;
  // The same cursor may have been given other fields since the last bind. Closing here makes the
  // next test open the dataset again, with the binding just stored.
  if (Active() && sameCursor && !LayoutAsChecked()) Close();
  if (!Active()) {
    Open();
    return;
  }
  // A changed index alters only which fields count as key fields, so the fields themselves and the
  // window can stay.
  if (FHandle != nullptr && FHandle->IndexPos() != FIndexPos) GetIndexInfo();
  if (RecordBuffer == FWindowBuffer) return;
  // The window's buffers become the new record's before anything reads.
  FWindowBuffer = RecordBuffer;
  // FRecordBuffer must already be the new buffer at this point, because AllocRecordBuffer hands
  // out that pointer.
  RebuildRecordBuffers();
  // From 0, the first gmNext moves to 1 and gives grOK, the second moves to 2 and gives grEOF, so
  // a fetch forward finds exactly one record.
  FPosition = 0;
  Resync(0);
}

void TMORVATRecordDataSet::BeginEdit() {
  // Edit's steps on a browsing window that holds the record, less those
  // that do nothing here: the modify check (this dataset can always be
  // modified), the edit hooks while their events are not assigned, and the
  // internal edit, which has nothing to do and so nothing to fail.
  if (State() != dsBrowse || WindowRecordCount() == 0) {
    // An inactive dataset, one already in an edit and an empty window are left to the framework's
    // general Edit.
    Edit();
    return;
  }
  CheckBrowseMode();
  if (BeforeEdit) DoBeforeEdit();
  UpdateCursorPos();
  InternalEdit();
  // Set only after the BeforeEdit handler: if that throws, the dataset is still in dsBrowse. The
  // event below follows the change, so its receivers already see dsEdit.
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  if (AfterEdit) DoAfterEdit();
}

// Outside an edit this returns silently. UpdateRecord runs while the state is still dsEdit or
// dsInsert, since SetFieldData ignores writes in dsBrowse. If it or a BeforePost handler throws,
// the state is not changed and the edit stays pending.
void TMORVATRecordDataSet::Post() {
  if (State() != dsEdit && State() != dsInsert) return;
  // The values are in the engine's buffer: the one record stays as it is,
  // with no window to fill again.
  // The hooks are the framework's own (the class is final): called only
  // when their events are assigned.
  UpdateRecord();
  if (BeforePost) DoBeforePost();
  InternalPost();
  if (FBlobFields) FreeFieldBuffers();
  SetState(dsBrowse);
  if (AfterPost) DoAfterPost();
}

// Unlike Post, this does not call UpdateRecord. Values that SetFieldData has already written stay
// in the engine's buffer, as no earlier copy is kept to restore.
void TMORVATRecordDataSet::Cancel() {
  if (State() != dsEdit && State() != dsInsert) return;
  DoBeforeCancel();
  InternalCancel();
  if (FBlobFields) FreeFieldBuffers();
  SetState(dsBrowse);
  DoAfterCancel();
}

// Compares pointers and the number, not the record's contents. The old buffer is left out of the
// test, so it may be replaced through SetOldRecordBuffer while the record still counts as bound.
bool TMORVATRecordDataSet::BoundTo(const TMORVATCursor* Cursor, std::int32_t RecordNumber,
                                   const std::uint8_t* RecordBuffer) const {
  return Active() && FHandle == Cursor && FRecordNumber == RecordNumber &&
         FRecordBuffer == RecordBuffer;
}

void TMORVATRecordDataSet::DropEdit() {
  if (State() != dsEdit && State() != dsInsert) return;
  // The values are in the engine's buffer already: nothing to post, and the
  // BLOBs a stream left pending there belong to that buffer's post.
  if (FBlobFields)
    for (TField* field : Fields())
      if (auto* blob = dynamic_cast<TBlobField*>(field)) blob->SetModified(false);
  // EndRecordEdit chooses between Post and Cancel by this flag, so a dropped edit must not leave
  // it set.
  SetModified(false);
  SetState(dsBrowse);
}

// Without a cursor FCursorOpen stays false, and IsCursorOpen reports that.
void TMORVATRecordDataSet::InternalOpen() {
  if (FHandle == nullptr) return;
  FCursorOpen = true;
  FWindowBuffer = FRecordBuffer;
  NoteFieldForms();
  // The stamps, the record size and the counter are taken together with the field definitions
  // built below, so later checks compare against the very layout the fields were made from.
  FStamps = FieldStamps();
  FStampedRecordSize = FHandle->RecordSize();
  FCheckedLayoutCounter = FHandle->LayoutCounter();
  // Marking the definitions as out of date makes Update run InternalInitFieldDefs again; those of
  // an earlier cursor would otherwise be kept.
  FieldDefs().SetUpdated(false);
  FieldDefs().Update();
  GetIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  FBlobFields = false;
  // Runs after CreateFields, when the field list is complete. The result spares Post, Cancel and
  // DropEdit their BLOB steps when there is no such field.
  for (TField* field : Fields())
    FBlobFields = FBlobFields || dynamic_cast<TBlobField*>(field) != nullptr;
  FPosition = 0;
}

// FHandle and the record buffers are deliberately left alone: BindAfresh may close after storing
// the new binding, and the Open that follows needs it.
void TMORVATRecordDataSet::InternalClose() {
  FCursorOpen = false;
  FWindowBuffer = nullptr;
  FIndexFieldMap.fill(0);
  FCaseInsIndex = false;
  FKeySize = 0;
  FIndexFieldCount = 0;
  FStamps.clear();
  ForgetFieldForms();
  DetachBlobStreams();
}

void TMORVATRecordDataSet::GetIndexInfo() {
  FIndexFieldMap.fill(0);
  FCaseInsIndex = false;
  FIndexFieldCount = 0;
  FKeySize = 0;
  if (FHandle == nullptr) return;
  // The position is kept as the cursor gives it, even where it is mapped to 0 below. Rebind
  // compares it with IndexPos(), and a mapped value would differ at every bind in physical order.
  FIndexPos = FHandle->IndexPos();
  // Physical order shows the primary index's keys.
  const std::uint8_t position = FIndexPos > TextIndexPos ? 0 : FIndexPos;
  const TMORVATIndexDefinition& index = FHandle->GetIndexDefinition(position);
  FCaseInsIndex = index.KeyCaseInsensitive;
  FIndexFieldCount = index.KeyFieldCount;
  FIndexFieldMap = index.KeyFields;
  FKeySize = index.KeySize;
}

void TMORVATRecordDataSet::ClearFieldDefinitions() {
  FieldDefs().Clear();
}

void TMORVATRecordDataSet::InternalInitFieldDefs() {
  if (FHandle == nullptr) return;
  ClearFieldDefinitions();
  FieldDefs().BeginUpdate();
  // The first function is the release step and the second the work, so the update begun above is
  // ended even if CheckFieldSize throws.
  RunThenRelease([this] { FieldDefs().EndUpdate(); },
                 [&] {
                   const std::int32_t count = DefinitionCount();
                   for (std::int32_t position = 1; position <= count; ++position) {
                     const TMORVATFieldDefinition& definition = DefinitionAt(position);
                     if (definition.Hidden) continue;
                     TFieldDefinitionValues values = ReadFieldDefinition(definition);
                     if (values.FieldType == ftUnknown) continue;
                     CheckFieldSize(values.FieldType, values.Size);
                     // The cursor's position is kept as the field number, gaps included: if field
                     // 2 of three is hidden, the definitions are numbered 1 and 3. DefinitionAt
                     // and the BLOB calls rely on this numbering.
                     values.FieldNum = position;
                     AddFieldDefinition(values);
                   }
                 });
}

// The buffer argument goes unused because the window's buffers are the engine's record already;
// only FPosition moves. Going back from 2 gives 1 and grOK, and once more gives 0 and grBOF.
TGetResult TMORVATRecordDataSet::GetRecord(TRecordBuffer, TGetMode GetMode, bool DoCheck) {
  if (FHandle == nullptr) {
    if (DoCheck) DatabaseError(dataset::messages::DataSetClosed, this);
    return grError;
  }
  switch (GetMode) {
    case gmCurrent:
      return FPosition == 1 ? grOK : FPosition > 1 ? grEOF : grBOF;
    case gmNext:
      ++FPosition;
      return FPosition <= 1 ? grOK : grEOF;
    case gmPrior:
      --FPosition;
      return FPosition < 1 ? grBOF : grOK;
  }
  return grError;
}

int TMORVATRecordDataSet::GetRecordSize() {
  return FHandle != nullptr ? FHandle->RecordSize() : 0;
}

std::size_t TMORVATRecordDataSet::GetRecordBufferSize() {
  // The engine's buffer holds the record alone: no calculated fields.
  return static_cast<std::size_t>(GetRecordSize());
}

std::int32_t TMORVATRecordDataSet::RecordSize() const {
  return FHandle != nullptr ? FHandle->RecordSize() : 0;
}

std::int32_t TMORVATRecordDataSet::RecordID() const {
  return FHandle != nullptr && FRecordBuffer != nullptr ? FHandle->GetRecordID(FRecordBuffer) : 0;
}

std::u16string TMORVATRecordDataSet::RecordHash() const {
  if (FHandle == nullptr || FRecordBuffer == nullptr) return {};
  return FrameworkText(MD5DigestToHex(FHandle->GetRecordHash(FRecordBuffer)));
}

// The state is dsOldValue while an old value is being read. Without an old buffer the result is
// false, and GetFieldData then reports that there is no value.
bool TMORVATRecordDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer, std::size_t& Size) {
  Buffer = State() == dsOldValue ? FOldRecordBuffer : FRecordBuffer;
  Size = Buffer != nullptr ? static_cast<std::size_t>(RecordSize()) : 0;
  return Buffer != nullptr;
}

// A number below 1 means the field has no column in the record, as with calculated fields. The
// order of the last test matters: GetActiveRecordBuffer fills record before ReadFieldValue uses
// it.
bool TMORVATRecordDataSet::GetFieldData(TField* Field, void* Buffer) {
  if (FHandle == nullptr || Field->FieldNo() < 1) return false;
  TRecordBuffer record = nullptr;
  std::size_t size = 0;
  return GetActiveRecordBuffer(record, size) && ReadFieldValue(*Field, record, Buffer);
}

void TMORVATRecordDataSet::SetFieldData(TField* Field, const void* Buffer) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey) return;
  if (Field->FieldNo() < 1 || FHandle == nullptr) return;
  TRecordBuffer record = nullptr;
  std::size_t size = 0;
  if (!GetActiveRecordBuffer(record, size)) return;
  // A text the code page cannot hold is refused before anything is written.
  WriteFieldValue(*Field, record, Buffer);
  // Sent after the write, so receivers read the new value, and a write that throws announces no
  // change.
  DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(Field));
}

// Old values are read-only: assigning one is dropped without an error.
void TMORVATRecordDataSet::SetStateFieldValue(TDataSetState State, TField* Field,
                                              const Variant& Value) {
  if (State == dsOldValue) return;
  TMORVATBaseDataSet::SetStateFieldValue(State, Field, Value);
}

// Callers must go by the returned size, since Buffer only grows. With a 100-byte Buffer and a BLOB
// of 40 bytes, Buffer keeps its 100 bytes, the first 40 are filled and 40 is returned.
std::int64_t TMORVATRecordDataSet::GetBlobFieldData(int FieldNo,
                                                    std::vector<std::uint8_t>& Buffer) {
  TRecordBuffer record = nullptr;
  std::size_t size = 0;
  if (FHandle == nullptr || !GetActiveRecordBuffer(record, size)) return 0;
  TMORVATCursor& cursor = *FHandle;
  const bool physical = FPhysicalFields;
  const std::int32_t blobSize = cursor.OpenBlob(FieldNo, record, BlobOpenRead, physical);
  // The opened BLOB is freed also when it is empty or GetBlob throws. OpenBlob stands outside, so
  // a failed open is not followed by a free.
  RunThenRelease([&] { cursor.FreeBlob(FieldNo, record, physical); },
                 [&] {
                   if (blobSize <= 0) return;
                   if (Buffer.size() < static_cast<std::size_t>(blobSize))
                     Buffer.resize(static_cast<std::size_t>(blobSize));
                   cursor.GetBlob(FieldNo, record, 0, Buffer.data(), blobSize, physical);
                 });
  return blobSize;
}

void TMORVATRecordDataSet::CloseBlob(TField* Field) {
  if (FHandle == nullptr || FRecordBuffer == nullptr) return;
  FHandle->FreeBlob(Field->FieldNo(), FRecordBuffer, FPhysicalFields);
}

bool TMORVATRecordDataSet::GetIsIndexField(TField* Field) {
  const int fieldNo = Field->FieldNo();
  if (fieldNo < 1) return false;
  // Only the entries in use are searched: with a count of 2, the first two. The clamp keeps the
  // end of the search between 0 and 128 entries.
  const auto end = FIndexFieldMap.begin() + std::clamp(FIndexFieldCount, 0, 128);
  return std::find(FIndexFieldMap.begin(), end, fieldNo) != end;
}

// ---------------------------------------------------------------------------
// TMORVATRecord

namespace components {

// The dataset gets no owner component, which leaves the unique_ptr as the one that deletes it.
TMORVATRecord::TMORVATRecord() : FRecordDataSet(std::make_unique<TMORVATRecordDataSet>(nullptr)) {}

TMORVATRecord::~TMORVATRecord() = default;

int TMORVATRecord::FieldCount() const {
  return FRecordDataSet->FieldCount();
}

TFields& TMORVATRecord::Fields() const {
  return FRecordDataSet->Fields();
}

bool TMORVATRecord::Modified() const {
  return FRecordDataSet->Modified();
}

Variant TMORVATRecord::GetFieldValue(const std::u16string& FieldName) const {
  return FRecordDataSet->FieldValues(FieldName);
}

void TMORVATRecord::SetFieldValue(const std::u16string& FieldName, const Variant& Value) {
  FRecordDataSet->SetFieldValues(FieldName, Value);
}

std::unique_ptr<rtl::TStream> TMORVATRecord::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  return FRecordDataSet->CreateBlobStream(Field, Mode);
}

std::int64_t TMORVATRecord::GetBlobFieldData(int FieldNo, std::vector<std::uint8_t>& Buffer) {
  return FRecordDataSet->GetBlobFieldData(FieldNo, Buffer);
}

void TMORVATRecord::GetFieldNames(rtl::TStrings& List) const {
  FRecordDataSet->GetFieldNames(List);
}

// Either way the record's buffer keeps what was written. The choice decides which events fire: a
// handler that changed nothing causes the cancel events, not the post events.
void TMORVATRecord::EndRecordEdit() {
  if (FRecordDataSet->State() != dsEdit) return;
  if (FRecordDataSet->Modified())
    FRecordDataSet->Post();
  else
    FRecordDataSet->Cancel();
}

const std::u16string& TMORVATRecord::NewTableNameText(std::string_view EngineName) {
  // Converted before the source name is stored: if the conversion throws, the cached name and text
  // still belong together. The returned reference is to the member, so its text changes with the
  // next new name.
  FTableNameText = FrameworkText(EngineName);
  FTableNameSource = EngineName;
  return FTableNameText;
}

}  // namespace components
}  // namespace morvat
