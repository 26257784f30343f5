// TMORVATDataSet: the record buffer of each state, field values read and
// written in it, and BLOB values.

#include "engine/base/run_then_release.h"
#include "engine/components/dataset.h"
#include "platform/dataset/errors.h"

namespace morvat {

using namespace dataset;

// Selects the record buffer that belongs to the dataset's current state and moves field and BLOB
// values between it and the caller. Reads and writes share that selection, where a null pointer
// means the state has no record. Positive field numbers lead to values stored in the record, lower
// ones to the calculated field path. A stored write runs in a fixed order: state, value check, the
// field's validation, storing, then change events.
bool TMORVATDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer, std::size_t& Size) {
  Size = static_cast<std::size_t>(FRecBufSize);
  switch (State()) {
    case dsSetKey:
      // The key's record alone: no calculated fields.
      Buffer = FKeyBuffer != nullptr ? FKeyBuffer->Record.data() : nullptr;
      Size = static_cast<std::size_t>(FRecordSize);
      break;
    case dsCalcFields:
      Buffer = CalcBuffer();
      break;
    case dsFilter:
      Buffer = FilterBuffer();
      // The cursor's own record during a filter call has no calculated
      // fields; the dataset's temporary buffer has.
      if (Buffer != TempBuffer()) Size = static_cast<std::size_t>(FRecordSize);
      break;
    case dsOldValue:
      Buffer = FOldRecordBuffer.get();
      break;
    case dsEdit:
    case dsInsert:
    case dsNewValue:
    case dsInactive:
    case dsBrowse:
    case dsBlockRead:
      Buffer = ActiveBuffer();
      break;
    default:
      Buffer = nullptr;
      break;
  }
  // Size was set before the buffer was known, so a null one, as in dsSetKey without a key buffer,
  // must report 0 bytes.
  if (Buffer == nullptr) Size = 0;
  return Buffer != nullptr;
}

bool TMORVATDataSet::GetFieldData(TField* Field, void* Buffer) {
  const TDataSetState state = State();
  if (Field->FieldNo() > 0) {
    TRecordBuffer record = nullptr;
    // This must stay the same buffer that GetActiveRecordBuffer picks for dsBrowse.
    if (state == dsBrowse) {
      record = ActiveBuffer();
    } else {
      std::size_t size = 0;
      GetActiveRecordBuffer(record, size);
    }
    return record != nullptr && ReadFieldValue(*Field, record, Buffer);
  }
  // Calculated fields have no value in the remaining states, such as dsFilter or dsOldValue, and
  // Buffer stays untouched.
  switch (state) {
    case dsBrowse:
    case dsEdit:
    case dsInsert:
    case dsCalcFields:
    case dsBlockRead:
      return GetCalcFieldData(Field, Buffer);
    default:
      return false;
  }
}

TDataSet::TFieldDataPlace TMORVATDataSet::GetFieldDataPlace(TField* Field) {
  return FieldDataPlace(*Field);
}

void TMORVATDataSet::SetFieldData(TField* Field, const void* Buffer) {
  const TDataSetState state = State();
  switch (state) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      DatabaseError(dataset::messages::NotEditing, this);
  }
  const int fieldNo = Field->FieldNo();
  // With FIndexFieldCount at 0 the index test is skipped, and any field numbered 1 or higher is
  // accepted.
  if (state == dsSetKey && (fieldNo < 1 || (FIndexFieldCount > 0 && !GetIsIndexField(Field)))) {
    DatabaseErrorFmt(dataset::messages::FieldNotInIndex, {MessageText(Field->DisplayName())}, this);
  }
  TRecordBuffer record = nullptr;
  std::size_t size = 0;
  // dsInternalCalc has no record buffer to write into.
  if (!GetActiveRecordBuffer(record, size)) DatabaseError(dataset::messages::NotEditing, this);
  if (fieldNo < 1) {
    SetCalcFieldData(Field, Buffer);
  } else {
    if (state == dsCalcFields) DatabaseError(dataset::messages::NotEditing, this);
    // Key and filter values may be given to a read-only field.
    if (Field->ReadOnly() && state != dsSetKey && state != dsFilter) {
      DatabaseErrorFmt(dataset::messages::FieldReadOnly, {MessageText(Field->DisplayName())}, this);
    }
    // A value the record cannot hold is refused before anyone sees it.
    CheckFieldValue(*Field, Buffer);
    Field->Validate(Buffer);
    // An fkInternalCalc field passes the checks and raises the events below, but nothing is stored
    // here.
    if (Field->FieldKind() != fkInternalCalc) WriteFieldValue(*Field, record, Buffer);
  }
  if (state == dsCalcFields || state == dsFilter || state == dsNewValue) return;
  DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(Field));
  // The cursor computed its expression fields again: their controls show
  // the new values.
  if (Field->FieldKind() == fkData && FHandle->HasExpressionFields()) {
    // Dependencies are not examined: with Dobbelt computed as Nummer * 2, writing 21 to Nummer
    // announces Dobbelt, now 42, but writing Navn announces it too.
    for (TField* other : Fields()) {
      if (other == Field || other->FieldNo() < 1) continue;
      if (FHandle->GetFieldDefinition(other->FieldNo()).ExpressionField)
        DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(other));
    }
  }
}

void TMORVATDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value) {
  if (State == dsOldValue) {
    DatabaseErrorFmt(dataset::messages::FieldReadOnly, {MessageText(Field->DisplayName())}, this);
  }
  TMORVATBaseDataSet::SetStateFieldValue(State, Field, Value);
}

std::int64_t TMORVATDataSet::GetBlobFieldData(int FieldNo, std::vector<std::uint8_t>& Buffer) {
  TRecordBuffer record = nullptr;
  std::size_t size = 0;
  if (FHandle == nullptr || !GetActiveRecordBuffer(record, size)) return 0;
  TMORVATCursor& cursor = *FHandle;
  const std::int32_t blobSize = cursor.OpenBlob(FieldNo, record, BlobOpenRead);
  // The release is passed first but runs after the read, also when the read throws. OpenBlob stays
  // outside, so a failed open frees nothing.
  RunThenRelease([&] { cursor.FreeBlob(FieldNo, record); },
                 [&] {
                   if (blobSize <= 0) return;
                   // The buffer grows but never shrinks: a 30-byte BLOB read into 100 bytes leaves
                   // the size at 100, so callers must go by the returned length.
                   if (Buffer.size() < static_cast<std::size_t>(blobSize))
                     Buffer.resize(static_cast<std::size_t>(blobSize));
                   cursor.GetBlob(FieldNo, record, 0, Buffer.data(), blobSize);
                 });
  return blobSize;
}

void TMORVATDataSet::CloseBlob(TField* Field) {
  if (FHandle == nullptr) return;
  // This goes by the active buffer whatever the state, unlike GetBlobFieldData.
  if (const TRecordBuffer active = ActiveBuffer()) FHandle->FreeBlob(Field->FieldNo(), active);
}

}  // namespace morvat
