/*
 * Carries field values between the cursor's record buffers and the forms the framework's fields
 * use. NoteFieldForms copies each field's type, size and offset from the cursor into a table,
 * which then serves reads, writes and direct access. Reads take bytes straight from the record;
 * writes convert into a scratch buffer where needed and leave the storing to the cursor through
 * PutValue. FPhysicalFields selects the definitions for both directions, so it must be settled
 * before the forms are noted.
 */
#include "engine/components/base_dataset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/components/component_messages.h"
#include "engine/components/engine_text.h"
#include "engine/cursor/cursor.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/numbers.h"

namespace morvat {

using namespace dataset;

namespace {

// Room for a value read from or written to a record, on the stack for the
// usual sizes.
class TValueBuffer {
 public:
  // A request for 520 bytes still uses FLocal; 521 goes to FHeap. FLocal starts uninitialised, so
  // the caller must fill what it passes on.
  explicit TValueBuffer(std::size_t Size) {
    if (Size > FLocal.size()) FHeap.resize(Size);
  }
  std::uint8_t* Data() { return FHeap.empty() ? FLocal.data() : FHeap.data(); }

 private:
  std::array<std::uint8_t, 520> FLocal;
  std::vector<std::uint8_t> FHeap;
};

// The text of a string field's native form: up to its terminator, at most
// Size characters.
std::u16string_view NativeText(const dataset::TField& Field, const void* Value) {
  // The length is tested before the character is read, so a text filling all Size characters needs
  // no terminator. The view points into Value and lasts no longer than it.
  const auto* text = static_cast<const char16_t*>(Value);
  const auto size = static_cast<std::size_t>(Field.Size());
  std::size_t length = 0;
  while (length < size && text[length] != 0)
    ++length;
  return {text, length};
}

bool IsTextField(const dataset::TField& Field) {
  switch (Field.DataType()) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return true;
    default:
      return false;
  }
}

}  // namespace

TMORVATBaseDataSet::TMORVATBaseDataSet(TComponent* AOwner) : TDataSet(AOwner) {
  // DataConvert checks only values going into the record.
  SetStandardDateTimeValues(true);
}

// A stream belongs to its caller and can outlive the dataset. Detaching clears its pointer, so its
// later calls do not reach a destroyed object.
TMORVATBaseDataSet::~TMORVATBaseDataSet() {
  DetachBlobStreams();
}

std::string TMORVATBaseDataSet::FieldEngineText(const TField& Field, std::u16string_view Text) {
  return EngineText(Text, "field '" + MessageText(Field.DisplayName()) + "'");
}

void TMORVATBaseDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
  if (ToNative) {
    switch (Field->DataType()) {
      case ftDate:
      case ftTime:
      case ftDateTime: {
        double value = 0;
        std::memcpy(&value, Source, sizeof value);
        // Catches NaN and both infinities; a finite value leaves the switch and goes on to the
        // framework's conversion below.
        if (!std::isfinite(value)) {
          DatabaseErrorFmt(dataset::messages::FieldRange,
                           {rtl::FloatToStr(value), MessageText(Field->DisplayName()), "0001-01-01",
                            "9999-12-31"},
                           this);
        }
        break;
      }
      case ftBCD: {
        rtl::Currency value = 0;
        std::memcpy(&value, Source, sizeof value);
        auto* bcd = static_cast<std::uint8_t*>(Dest);
        std::memset(bcd, 0, rtl::BcdSize);
        if (!rtl::TryCurrencyToBcd(value, BcdEnginePrecision, Field->Size(), bcd)) {
          DatabaseErrorFmt(morvat::messages::BcdValueTooLarge,
                           {rtl::CurrToStr(value), MessageText(Field->DisplayName()),
                            rtl::IntToStr(Field->Size())},
                           this);
        }
        // Dest already holds the finished BCD, so the framework's conversion must not run over it
        // again.
        return;
      }
      default:
        break;
    }
  }
  TDataSet::DataConvert(Field, Source, Dest, ToNative);
}

std::u16string TMORVATBaseDataSet::MemoBytesToText(TField*, std::string_view Bytes) {
  return FrameworkText(Bytes);
}

std::string TMORVATBaseDataSet::MemoTextToBytes(TField* Field, std::u16string_view Text) {
  return FieldEngineText(*Field, Text);
}

void TMORVATBaseDataSet::AddFieldDefinition(const TFieldDefinitionValues& Values) {
  // Skipping a field can leave gaps, so the definition keeps the engine's field number and not its
  // position in the list.
  if (Values.FieldType == ftUnknown) return;
  TFieldDef* def = FieldDefs().AddFieldDef();
  def->SetFieldNo(Values.FieldNum);
  def->SetName(Values.FieldName);
  def->SetDataType(Values.FieldType);
  def->SetSize(Values.Size);
  def->SetRequired(Values.Required && Values.FieldType != ftAutoInc);
}

const TMORVATFieldDefinition& TMORVATBaseDataSet::FieldDefinitionOf(int FieldNo) const {
  return FPhysicalFields ? FHandle->GetPhysicalFieldDefinition(FieldNo)
                         : FHandle->GetFieldDefinition(FieldNo);
}

void TMORVATBaseDataSet::NoteFieldForms() {
  const std::int32_t count =
      FPhysicalFields ? FHandle->PhysicalFieldCount() : FHandle->FieldCount();
  // Entry 0 is a filler so that field numbers index the table directly: 3 fields give 4 entries,
  // with field 3 in entry 3.
  FFieldForms.assign(static_cast<std::size_t>(count) + 1, TFieldForm{});
  for (std::int32_t number = 1; number <= count; ++number) {
    const TMORVATFieldDefinition& definition = FieldDefinitionOf(number);
    FFieldForms[static_cast<std::size_t>(number)] = {definition.DataType, definition.DataSize,
                                                     definition.Offset};
  }
}

TMORVATBaseDataSet::TFieldForm TMORVATBaseDataSet::FieldForm(int FieldNo) const {
  // Numbers below 1 or beyond the table are asked of the cursor, and so is every number after
  // ForgetFieldForms has emptied it.
  if (FieldNo > 0 && static_cast<std::size_t>(FieldNo) < FFieldForms.size())
    return FFieldForms[static_cast<std::size_t>(FieldNo)];
  const TMORVATFieldDefinition& definition = FieldDefinitionOf(FieldNo);
  return {definition.DataType, definition.DataSize, definition.Offset};
}

bool TMORVATBaseDataSet::ReadFieldValue(const TField& Field, const std::uint8_t* Record,
                                        void* Dest) const {
  // Read in place, by the cursor's record format: the not-null byte, then
  // the value (the fields of a dataset are never the header's
  // pseudo-fields).
  const TFieldForm form = FieldForm(Field.FieldNo());
  const std::uint8_t* slot = Record + form.Offset;
  // Zero in the first byte means blank. Dest is left untouched then, so callers must go by the
  // result.
  if (slot[0] == 0) return false;
  if (Dest == nullptr) return true;
  const std::uint8_t* value = slot + 1;
  switch (form.DataType) {
    case dtString: {
      // At most the field's characters, then the terminator.
      auto* out = static_cast<char16_t*>(Dest);
      // The smaller bound protects both sides: Dest has room for Size characters and a terminator,
      // the record holds DataSize bytes. With Size 10 and DataSize 20, at most 10 characters are
      // widened and the terminator lands at index 10 at the latest.
      out[WidenTerminatedEngineText(
          reinterpret_cast<const char*>(value),
          std::min<std::size_t>(static_cast<std::size_t>(Field.Size()), form.DataSize), out)] =
          u'\0';
      return true;
    }
    case dtVarBytes: {
      auto* out = static_cast<std::uint8_t*>(Dest);
      // The full DataSize is given as the length, zero-filled tail included, so Dest needs
      // DataSize + 2 bytes.
      StoreLE<std::uint16_t>(out, form.DataSize);
      std::memcpy(out + 2, value, form.DataSize);
      return true;
    }
    case dtBlob:
      return true;
    default:
      // The usual sizes copied without a call.
      switch (form.DataSize) {
        case 2:
          std::memcpy(Dest, value, 2);
          break;
        case 4:
          std::memcpy(Dest, value, 4);
          break;
        case 8:
          std::memcpy(Dest, value, 8);
          break;
        default:
          std::memcpy(Dest, value, form.DataSize);
          break;
      }
      return true;
  }
}

TDataSet::TFieldDataPlace TMORVATBaseDataSet::FieldDataPlace(const TField& Field) const {
  if (FHandle == nullptr || Field.FieldNo() < 1) return {};
  const TFieldForm form = FieldForm(Field.FieldNo());
  const auto offset = static_cast<int>(form.Offset);
  switch (form.DataType) {
    case dtString:
      // ReadFieldValue's bound, the smaller of the field's Size and the
      // engine's bytes, is the Size.
      if (!IsTextField(Field) || Field.Size() > form.DataSize) return {};
      // With an Offset of 12 the not-null byte is at 12 and the text starts at 13; WidenFieldText
      // does the conversion.
      return {offset, offset + 1, WidenFieldText};
    case dtVarBytes:
    case dtBlob:
      return {};
    default:
      // No conversion function goes with this place, so it is offered only where both sides agree
      // on the value's width.
      if (Field.DataSize() != form.DataSize) return {};
      return {offset, offset + 1};
  }
}

void TMORVATBaseDataSet::PutValue(int FieldNo, std::uint8_t* Record, const void* Value) {
  if (FPhysicalFields)
    FHandle->PutPhysicalField(FieldNo, Record, Value);
  else
    FHandle->PutField(FieldNo, Record, Value);
}

void TMORVATBaseDataSet::WriteFieldValue(const TField& Field, std::uint8_t* Record,
                                         const void* Value) {
  const int fieldNo = Field.FieldNo();
  // Blanking comes before the type switch so that it also reaches BLOB fields, whose case below
  // writes nothing.
  if (Value == nullptr) {
    PutValue(fieldNo, Record, nullptr);
    return;
  }
  const TFieldForm form = FieldForm(fieldNo);
  switch (form.DataType) {
    case dtString: {
      // The cursor keeps the text's first Length characters. The usual
      // short text is narrowed on the stack; a longer one goes out of line.
      if (static_cast<std::size_t>(Field.Size()) >= ShortTextRoom) {
        // A Size of 255 takes 256 bytes with its terminator and just fits the stack array; a Size
        // of 256 goes here.
        WriteLongText(Field, Record, Value);
        return;
      }
      char out[ShortTextRoom];
      // Narrowing finishes before PutValue is called, so a refused character leaves the record as
      // it was.
      out[NarrowFieldText(Field, Value, out)] = '\0';
      PutValue(fieldNo, Record, out);
      return;
    }
    case dtVarBytes:
      WriteVarBytes(fieldNo, form.DataSize, Record, Value);
      return;
    case dtBlob:
      // A BLOB's value goes through its BLOB stream; only blanking comes here.
      return;
    default:
      PutValue(fieldNo, Record, Value);
      return;
  }
}

void TMORVATBaseDataSet::WriteLongText(const TField& Field, std::uint8_t* Record,
                                       const void* Value) {
  // The extra byte is for the terminator. Sizes up to 519 still fit the buffer's local array; 520
  // needs the heap.
  TValueBuffer bytes(static_cast<std::size_t>(Field.Size()) + 1);
  auto* out = reinterpret_cast<char*>(bytes.Data());
  out[NarrowFieldText(Field, Value, out)] = '\0';
  PutValue(Field.FieldNo(), Record, bytes.Data());
}

void TMORVATBaseDataSet::WriteVarBytes(int FieldNo, std::uint16_t DataSize, std::uint8_t* Record,
                                       const void* Value) {
  const auto* in = static_cast<const std::uint8_t*>(Value);
  // The value's own length is capped at the field's: with DataSize 16, a stated 20 copies 16
  // bytes, while a stated 5 copies 5 and leaves 11 zeros.
  const std::size_t length = std::min<std::size_t>(LoadLE<std::uint16_t>(in), DataSize);
  TValueBuffer bytes(DataSize);
  // Without this, the bytes after a short value would be stack leftovers and end up in the record.
  std::memset(bytes.Data(), 0, DataSize);
  std::memcpy(bytes.Data(), in + 2, length);
  PutValue(FieldNo, Record, bytes.Data());
}

void TMORVATBaseDataSet::CheckFieldValue(const TField& Field, const void* Value) const {
  if (Value == nullptr || !IsTextField(Field)) return;
  // The narrowed text is thrown away; the conversion runs only for its refusal. No terminator is
  // added, so Size bytes are enough.
  TValueBuffer bytes(static_cast<std::size_t>(Field.Size()));
  NarrowFieldText(Field, Value, reinterpret_cast<char*>(bytes.Data()));
}

std::size_t TMORVATBaseDataSet::NarrowFieldText(const TField& Field, const void* Value, char* Out) {
  std::size_t length = 0;
  // The quick conversion reports failure only as false. The text then goes through
  // FieldEngineText, whose error names the field.
  if (!NarrowTerminatedEngineText(static_cast<const char16_t*>(Value),
                                  static_cast<std::size_t>(Field.Size()), Out, length))
    FieldEngineText(Field, NativeText(Field, Value));
  return length;
}

}  // namespace morvat
