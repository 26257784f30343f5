// TMORVATDataSet: keys and ranges of the current index edited in key
// buffers, searches by key, switching the index, and locate and lookup by
// any fields.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/run_then_release.h"
#include "engine/components/dataset.h"
#include "engine/components/engine_text.h"
#include "engine/cursor/key_builder.h"
#include "platform/dataset/errors.h"

namespace morvat {

using namespace dataset;

namespace {

constexpr char NoIndexFields[] = "No fields defined for the current index";
constexpr char IndexFieldInaccessible[] = "Cannot access index field '%s'";
constexpr char TooManyLocateFields[] = "Too many fields for locate";
constexpr char NoLocateFields[] = "No fields specified for locate";
constexpr char BlobLocateField[] = "Blob field '%s' not allowed in locate or lookup";

// The roles of the key buffers.
constexpr std::size_t SearchKey = 0;
// Buffers 1 and 2 hold the range as the user edits it, 3 and 4 the range the cursor was last
// given. The numbers must stay consecutive, because CancelRange and SwitchToIndex clear all four
// with one loop from RangeStart to RangeEndInEffect.
constexpr std::size_t RangeStart = 1;
constexpr std::size_t RangeEnd = 2;
constexpr std::size_t RangeStartInEffect = 3;
constexpr std::size_t RangeEndInEffect = 4;
// The backup that a cancelled key edit or a failed FillKeyBuffer copies back. There is one for all
// keys, so only one key can be in work at a time.
constexpr std::size_t KeyUnderEdit = 5;

// The field count is part of the comparison: the same values with another number of key fields
// make a different range.
bool SameKey(const TKeyBuffer& A, const TKeyBuffer& B) {
  return A.Modified == B.Modified && A.FieldCount == B.FieldCount && A.Record == B.Record;
}

// Whether the engine error is "no current record" (the record found went
// before it could be shown).
bool IsNoCurrentRecord(const EMORVATEngineError& E) {
  return E.ErrorCode() == ErrNoCurrentRecord;
}

// A key value to its field as a value of its own type: the field converts
// it (a text through the field's reading of text, with its conversion
// error); a 64-bit integer goes into a large-integer field as such.
void AssignKeyValue(TField& Field, const Variant& Value) {
  switch (Value.Kind()) {
    // Both kinds of "no value" clear the field, so a key can search for null.
    case TVarKind::Empty:
    case TVarKind::Null:
      Field.Clear();
      break;
    case TVarKind::Text:
    case TVarKind::Bytes:
      Field.SetAsString(Value.AsText());
      break;
    case TVarKind::SmallInt:
    case TVarKind::Integer:
    case TVarKind::ShortInt:
    case TVarKind::Byte:
    case TVarKind::Word:
      Field.SetAsInteger(Value.AsInteger());
      break;
    // A LongWord goes with the 64-bit kinds because its upper half, 3000000000 for example, does
    // not fit the signed 32 bits of SetAsInteger.
    case TVarKind::Int64:
    case TVarKind::LongWord:
      if (Field.DataType() == ftLargeint)
        Field.SetAsLargeInt(Value.AsInt64());
      else
        Field.SetValue(Value);
      break;
    case TVarKind::Single:
    case TVarKind::Double:
      Field.SetAsFloat(Value.AsDouble());
      break;
    case TVarKind::Currency:
      Field.SetAsCurrency(Value.AsCurrency());
      break;
    case TVarKind::Date:
      Field.SetAsDateTime(Value.AsDateTime());
      break;
    case TVarKind::Boolean:
      Field.SetAsBoolean(Value.AsBoolean());
      break;
    default:
      Field.SetValue(Value);
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Key buffers and key editing

void TMORVATDataSet::ClearKeyBuffer(TKeyBuffer& Buffer) const {
  // Resets the flag, the count and the values together. Without an open cursor there is nothing to
  // lay out an empty record, so the bytes are set to zero; the buffer keeps its size either way.
  Buffer.Modified = false;
  Buffer.FieldCount = 0;
  if (FHandle != nullptr)
    FHandle->ClearRecord(Buffer.Record.data());
  else
    std::fill(Buffer.Record.begin(), Buffer.Record.end(), std::uint8_t{0});
}

// Opens a key for editing: FKeyBuffer selects the buffer that the key methods work on until
// EndKeyEdit. The backup is taken before the clearing, so Cancel after SetKey brings back the key
// as it was before SetKey.
void TMORVATDataSet::BeginKeyEdit(std::size_t Which, bool Clear) {
  CheckBrowseMode();
  FKeyBuffer = FKeyBuffers[Which].get();
  *FKeyBuffers[KeyUnderEdit] = *FKeyBuffer;
  if (Clear) ClearKeyBuffer(*FKeyBuffer);
  SetState(dsSetKey);
  // The dataset's Modified flag stands in for the key's during the edit. EditKey on a filled key
  // starts with it set, so a Post without further changes still leaves the key marked as filled.
  SetModified(FKeyBuffer->Modified);
  DataEvent(deDataSetChange, 0);
}

// Closes the edit that BeginKeyEdit opened. Commit keeps the values already written to the buffer
// and takes over the Modified flag; otherwise the backup replaces values, count and flag at once.
void TMORVATDataSet::EndKeyEdit(bool Commit) {
  // Sent while the state is still dsSetKey and before Modified is read, so that a change made in
  // answer to the event still counts for the key.
  DataEvent(deCheckBrowseMode, 0);
  if (Commit)
    FKeyBuffer->Modified = Modified();
  else
    *FKeyBuffer = *FKeyBuffers[KeyUnderEdit];
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
}

void TMORVATDataSet::SetKey() {
  BeginKeyEdit(SearchKey, /*Clear=*/true);
}

void TMORVATDataSet::EditKey() {
  BeginKeyEdit(SearchKey, /*Clear=*/false);
}

void TMORVATDataSet::SetRangeStart() {
  BeginKeyEdit(RangeStart, /*Clear=*/true);
}

void TMORVATDataSet::SetRangeEnd() {
  BeginKeyEdit(RangeEnd, /*Clear=*/true);
}

void TMORVATDataSet::EditRangeStart() {
  BeginKeyEdit(RangeStart, /*Clear=*/false);
}

void TMORVATDataSet::EditRangeEnd() {
  BeginKeyEdit(RangeEnd, /*Clear=*/false);
}

// Ends a key edit as well as a record edit. The base class runs first, and only a dataset still in
// dsSetKey after it has a key to commit.
void TMORVATDataSet::Post() {
  TMORVATBaseDataSet::Post();
  if (State() == dsSetKey) EndKeyEdit(/*Commit=*/true);
}

void TMORVATDataSet::Cancel() {
  TMORVATBaseDataSet::Cancel();
  if (State() == dsSetKey) EndKeyEdit(/*Commit=*/false);
}

// The count belongs to the key that BeginKeyEdit selected, so outside a key edit the call raises
// an error instead of answering for an earlier key.
std::int32_t TMORVATDataSet::KeyFieldCount() const {
  if (State() != dsSetKey || FKeyBuffer == nullptr)
    DatabaseError(dataset::messages::NotEditing, this);
  return FKeyBuffer->FieldCount;
}

void TMORVATDataSet::SetKeyFieldCount(std::int32_t Value) {
  if (State() != dsSetKey || FKeyBuffer == nullptr)
    DatabaseError(dataset::messages::NotEditing, this);
  // Kept as set: the cursor takes no more fields than the key has.
  FKeyBuffer->FieldCount = Value;
}

TField* TMORVATDataSet::GetIndexField(int Index) {
  // Index is the zero-based position in the index, not in the table; FIndexFieldMap translates it
  // to a field number.
  if (Index < 0 || Index >= FIndexFieldCount)
    DatabaseError(dataset::messages::FieldIndexRange, this);
  const std::int16_t number = FIndexFieldMap[static_cast<std::size_t>(Index)];
  TField* field = number > 0 ? FieldByNumber(number) : nullptr;
  if (field != nullptr) return field;
  // No field component could be had, so the rest only finds a name for the error. Field numbers
  // start at 1 and the definitions at 0, so field 3 is Items(2).
  std::string name;
  if (number == RecordIDFieldNum)
    name = "RecordID";
  else if (number == RecordHashFieldNum)
    name = "RecordHash";
  else if (number > 0 && number <= FieldDefs().Count())
    name = MessageText(FieldDefs().Items(number - 1)->Name());
  DatabaseErrorFmt(IndexFieldInaccessible, {name}, this);
}

void TMORVATDataSet::SetIndexField(int Index, TField* Value) {
  GetIndexField(Index)->SetValue(Value != nullptr ? Value->Value() : Variant::Null());
}

// Fills a key from the left. With an index of three fields, two values give FieldCount 2 and leave
// the third field cleared, while four values raise an error before the buffer is touched.
void TMORVATDataSet::FillKeyBuffer(std::size_t Which, std::span<const Variant> Values) {
  if (FIndexFieldCount == 0) DatabaseError(NoIndexFields, this);
  if (static_cast<std::int64_t>(Values.size()) > FIndexFieldCount)
    DatabaseError(dataset::messages::FieldIndexRange, this);
  TKeyBuffer& buffer = *FKeyBuffers[Which];
  // A value that does not convert leaves the key as it was: no half-filled
  // key is searched later. The copy goes into the buffer that keeps the key
  // under edit, which no key edit uses now.
  TKeyBuffer& saved = *FKeyBuffers[KeyUnderEdit];
  saved = buffer;
  TKeyBuffer* const savedEdited = FKeyBuffer;
  // In dsSetKey the fields write to the key under edit, which is why FKeyBuffer is pointed at this
  // buffer before the first value is assigned.
  const TDataSetState oldState = SetTempState(dsSetKey);
  try {
    FKeyBuffer = &buffer;
    ClearKeyBuffer(buffer);
    // Starts from false so that the flag read after the loop tells whether these assignments
    // changed anything. An empty list of values thus leaves the key unmodified, which
    // ApplyKeyRange takes as no key for that side.
    SetModified(false);
    for (std::size_t i = 0; i < Values.size(); ++i)
      AssignKeyValue(*GetIndexField(static_cast<int>(i)), Values[i]);
    buffer.FieldCount = static_cast<std::int32_t>(Values.size());
    buffer.Modified = Modified();
  } catch (...) {
    buffer = saved;
    FKeyBuffer = savedEdited;
    RestoreState(oldState);
    SetModified(false);
    throw;
  }
  // The flag was borrowed for the key; left set, it would make the browsing dataset look changed.
  RestoreState(oldState);
  SetModified(false);
}

// ---------------------------------------------------------------------------
// Searches by key

bool TMORVATDataSet::GotoKey() {
  CheckBrowseMode();
  // Fired before the search, so a key that is not found gives BeforeScroll without AfterScroll.
  DoBeforeScroll();
  CursorPosChanged();
  if (FHandle == nullptr) return false;
  const TKeyBuffer& key = *FKeyBuffers[SearchKey];
  if (!FHandle->Find(/*KeyProvided=*/false, key.Record.data(), key.FieldCount,
                     /*IsSoftSeek=*/false, /*PartialLength=*/0, /*NewRecordBuffer=*/nullptr))
    return false;
  try {
    // rmExact insists on the record just found. If it has gone in the meantime, the search counts
    // as a miss; other engine errors are passed on.
    Resync(rmExact | rmCenter);
  } catch (const EMORVATEngineError& E) {
    if (!IsNoCurrentRecord(E)) throw;
    return false;
  }
  DoAfterScroll();
  return true;
}

void TMORVATDataSet::GotoNearest() {
  CheckBrowseMode();
  CursorPosChanged();
  if (FHandle != nullptr) {
    const TKeyBuffer& key = *FKeyBuffers[SearchKey];
    // The result is not needed: a soft seek settles for a neighbouring place, and the Resync
    // below, without rmExact, shows whatever is there.
    FHandle->Find(/*KeyProvided=*/false, key.Record.data(), key.FieldCount, /*IsSoftSeek=*/true,
                  /*PartialLength=*/0, /*NewRecordBuffer=*/nullptr);
  }
  Resync(rmCenter);
  DoAfterScroll();
}

bool TMORVATDataSet::FindKey(std::span<const Variant> KeyValues) {
  // Ends an open key edit first, since FillKeyBuffer is about to overwrite the backup that edit
  // would need. The values stay in the search key afterwards, so EditKey can start from them.
  CheckBrowseMode();
  FillKeyBuffer(SearchKey, KeyValues);
  return GotoKey();
}

void TMORVATDataSet::FindNearest(std::span<const Variant> KeyValues) {
  CheckBrowseMode();
  FillKeyBuffer(SearchKey, KeyValues);
  GotoNearest();
}

// ---------------------------------------------------------------------------
// Ranges

bool TMORVATDataSet::ApplyKeyRange() {
  // Hands the edited range to the cursor and returns whether it did; false means the cursor's
  // range is unchanged and the caller need not move.
  if (FHandle == nullptr) return false;
  if (SameKey(*FKeyBuffers[RangeStart], *FKeyBuffers[RangeStartInEffect]) &&
      SameKey(*FKeyBuffers[RangeEnd], *FKeyBuffers[RangeEndInEffect]))
    return false;
  const TKeyBuffer& start = *FKeyBuffers[RangeStart];
  const TKeyBuffer& end = *FKeyBuffers[RangeEnd];
  // A key of the largest size any index can have.
  std::vector<std::uint8_t> startKey(MaxKeyBufferSize);
  std::vector<std::uint8_t> endKey(MaxKeyBufferSize);
  // A null pointer stands for a side without a key. If only the end was filled, startBuffer stays
  // null and endBuffer points to the built key.
  const std::uint8_t* startBuffer = nullptr;
  const std::uint8_t* endBuffer = nullptr;
  if (start.Modified) {
    FHandle->GetKeyValues(start.Record.data(), startKey.data());
    startBuffer = startKey.data();
  }
  if (end.Modified) {
    FHandle->GetKeyValues(end.Record.data(), endKey.data());
    endBuffer = endKey.data();
  }
  // The keys were built by GetKeyValues, hence KeysProvided, unlike the searches, which pass the
  // record itself. The copies in effect are updated only after this call, so if it raises, the
  // next ApplyRange still sees a difference and tries again.
  FHandle->SetRange(/*KeysProvided=*/true, startBuffer, start.FieldCount, endBuffer,
                    end.FieldCount);
  *FKeyBuffers[RangeStartInEffect] = start;
  *FKeyBuffers[RangeEndInEffect] = end;
  return true;
}

void TMORVATDataSet::ApplyRange() {
  CheckBrowseMode();
  // Applying the same range twice leaves the current record where it is.
  if (ApplyKeyRange()) First();
}

void TMORVATDataSet::SetRange(std::span<const Variant> StartValues,
                              std::span<const Variant> EndValues) {
  CheckBrowseMode();
  // Both keys are filled before the cursor is asked, so a value that does not convert leaves the
  // range in effect untouched.
  FillKeyBuffer(RangeStart, StartValues);
  FillKeyBuffer(RangeEnd, EndValues);
  ApplyRange();
}

void TMORVATDataSet::CancelRange() {
  CheckBrowseMode();
  // Puts the cursor on the active record while the range still holds, so the Resync at the end
  // shows the records around it.
  UpdateCursorPos();
  if (FHandle == nullptr || !FHandle->RangeInEffect()) return;
  FHandle->ResetRange();
  // The copies in effect must go too. If they kept 1000 to 6000, setting that range again would
  // compare as equal in ApplyKeyRange and never reach the cursor.
  for (std::size_t i = RangeStart; i <= RangeEndInEffect; ++i)
    ClearKeyBuffer(*FKeyBuffers[i]);
  Resync(0);
}

bool TMORVATDataSet::Ranged() const {
  return FHandle != nullptr && FHandle->RangeInEffect();
}

// ---------------------------------------------------------------------------
// Switching the index

void TMORVATDataSet::SwitchToIndex(std::string_view NewIndexName) {
  // Needs an open cursor, as FHandle is not tested. The range goes first because its keys are laid
  // out for the fields of the old index.
  if (FHandle->RangeInEffect()) {
    FHandle->ResetRange();
    for (std::size_t i = RangeStart; i <= RangeEndInEffect; ++i)
      ClearKeyBuffer(*FKeyBuffers[i]);
  }
  UpdateCursorPos();
  FHandle->SetIndexName(NewIndexName);
  // What was known of the old index is dropped before the steps that can fail. With
  // FIndexFieldCount at 0, GetIndexField and FillKeyBuffer raise an error rather than use the old
  // field map.
  FKeySize = 0;
  FCaseInsIndex = false;
  FIndexFieldCount = 0;
  ClearBuffers();
  try {
    ComputeBufferLayout();
    RebuildRecordBuffers();
  } catch (...) {
    // Without buffers of the new size the dataset cannot go on.
    SetState(dsInactive);
    try {
      CloseCursor();
    } catch (...) {
      // The failure of the layout is the one reported.
    }
    throw;
  }
  // Comes last, once the buffers for the new index stand.
  GetIndexInfo();
}

// ---------------------------------------------------------------------------
// Locate and lookup

bool TMORVATDataSet::LocateRecord(std::u16string_view KeyFields, const Variant& KeyValues,
                                  TLocateOptions Options) {
  // On success the found record is in TempBuffer; no scroll event is fired and the shown records
  // are not refreshed. Locate adds both, Lookup only reads the buffer.
  CheckBrowseMode();
  CursorPosChanged();
  TLocateKeys keys = PrepareLocateKeys(KeyFields, KeyValues);
  if (keys.Fields.size() > MaxKeyFields) DatabaseError(TooManyLocateFields, this);
  if (keys.Fields.empty()) DatabaseError(NoLocateFields, this);
  // Every field is checked, and its stored field found, before the cursor
  // is asked anything.
  std::vector<std::int16_t> numbers;
  numbers.reserve(keys.Fields.size());
  for (TField* field : keys.Fields) {
    if (IsBlobType(field->DataType()))
      DatabaseErrorFmt(BlobLocateField, {MessageText(field->FieldName())}, this);
  }
  TMORVATCursor& cursor = *FHandle;
  // The cursor searches by the numbers of stored fields, which are found by name because they may
  // differ from FieldNo. A field with FieldNo 0 or below, such as a calculated one, has no stored
  // field and raises an error.
  for (TField* field : keys.Fields) {
    const TMORVATFieldDefinition* physical =
        field->FieldNo() > 0 ? cursor.GetPhysicalFieldDefinitionForFieldName(
                                   cursor.GetFieldDefinition(field->FieldNo()).FieldName.View())
                             : nullptr;
    if (physical == nullptr)
      DatabaseErrorFmt(dataset::messages::FieldNotFound, {MessageText(field->FieldName())}, this);
    numbers.push_back(physical->FieldNum);
  }
  const TRecordBuffer buffer = TempBuffer();
  const bool partial = (Options & loPartialKey) != 0;
  const bool trimming = cursor.SuppressFieldTrimming();
  // In dsFilter with this buffer, the field assignments below write into the temporary record and
  // not into the current one. The scope puts the earlier state back on leaving the method.
  const TStateScope scope(*this, dsFilter, buffer);
  bool found = false;
  // The release is the first argument though it runs after the second; it restores the trimming
  // setting read above.
  RunThenRelease([&] { cursor.SetSuppressFieldTrimming(trimming); },
                 [&] {
                   // The search value of a partial key keeps its blanks.
                   if (partial) cursor.SetSuppressFieldTrimming(true);
                   cursor.ClearRecord(buffer);
                   for (std::size_t i = 0; i < keys.Fields.size(); ++i) {
                     TField* field = keys.Fields[i];
                     const Variant& value = keys.Values[i];
                     if (value.IsClear())
                       field->Clear();
                     else if (field->DataType() == ftLargeint)
                       field->SetAsLargeInt(value.AsInt64());
                     else if (field->DataType() == ftString || field->DataType() == ftFixedChar ||
                              field->DataType() == ftWideString)
                       field->SetAsString(value.AsText());
                     else
                       field->SetValue(value);
                   }
                   std::int32_t partialLength = 0;
                   // Only the last field can match in part, and only if it is a string. The length
                   // is that of the value given, so "Kun" gives 3; 0 asks for a match of the whole
                   // value.
                   if (partial && keys.Fields.back()->DataType() == ftString)
                     partialLength = static_cast<std::int32_t>(keys.Values.back().AsText().size());
                   // The same buffer supplies the search values and receives the record found, so
                   // the values are gone after a hit.
                   found = cursor.Locate(numbers, buffer, (Options & loCaseInsensitive) != 0,
                                         partialLength, buffer);
                 });
  return found;
}

bool TMORVATDataSet::Locate(std::u16string_view KeyFields, const Variant& KeyValues,
                            TLocateOptions Options) {
  CheckBrowseMode();
  DoBeforeScroll();
  if (!LocateRecord(KeyFields, KeyValues, Options)) return false;
  try {
    Resync(rmExact | rmCenter);
  } catch (const EMORVATEngineError& E) {
    if (!IsNoCurrentRecord(E)) throw;
    return false;
  }
  DoAfterScroll();
  return true;
}

Variant TMORVATDataSet::Lookup(std::u16string_view KeyFields, const Variant& KeyValues,
                               std::u16string_view ResultFields) {
  // Option 0 means an exact, case-sensitive match. A miss returns a default Variant, and the
  // dataset neither scrolls nor fires scroll events.
  if (!LocateRecord(KeyFields, KeyValues, 0)) return Variant();
  return BufferFieldValues(TempBuffer(), ResultFields);
}

}  // namespace morvat
