#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/field_types.h"
#include "platform/dataset/dataset.h"

namespace morvat {

class TMORVATBlobStream;
class TMORVATCursor;

// The root of the engine datasets: a dataset of the framework whose records
// come from an engine cursor (FHandle, null while closed). It holds what
// every engine dataset shares: the values of fields crossing between the
// cursor's record buffers and the framework's native forms, memo text, and
// the framework's field definitions made from the engine's.
//
// Native forms. The framework's forms are the engine's record forms except
// for text: a string field carries UTF-16 (Size characters and a
// terminator), the cursor Windows-1252 (Length characters and a
// terminator). Reading turns every byte into its character; writing refuses
// a character that Windows-1252 lacks with rtl::EConvertError naming the
// field, before anything is written. A variable-length bytes field carries
// a 2-byte length and then Size bytes, the cursor its Length bytes alone:
// reading gives all Length bytes, writing zero-fills after the bytes given.
// Every other value is copied as the engine holds it. BLOB fields have no
// native form (their bytes pass through BLOB streams).
class TMORVATBaseDataSet : public dataset::TDataSet {
 public:
  explicit TMORVATBaseDataSet(dataset::TComponent* AOwner);
  ~TMORVATBaseDataSet() override;

  using TDataSet::GetFieldData;
  using TDataSet::SetFieldData;

  // The cursor; null while closed.
  TMORVATCursor* Handle() const { return FHandle; }

  // Dates, times and date-times to the native form refuse a value that is
  // not finite, and BCD values are written with precision 32 and the
  // field's size as their decimals (further decimals cut); a value whose
  // integer digits do not fit beside them is refused. The refusals name the
  // field. Everything else is the framework's.
  void DataConvert(dataset::TField* Field, const void* Source, void* Dest, bool ToNative) final;
  // Memo text is Windows-1252 in the engine.
  std::u16string MemoBytesToText(dataset::TField* Field, std::string_view Bytes) override;
  std::string MemoTextToBytes(dataset::TField* Field, std::u16string_view Text) override;
  // The record buffer that field reads and writes use in the current state
  // (each engine dataset decides), and its size.
  bool GetActiveRecordBuffer(dataset::TRecordBuffer& Buffer, std::size_t& Size) override = 0;
  // A TMORVATBlobStream on the BLOB field.
  std::unique_ptr<rtl::TStream> CreateBlobStream(dataset::TField* Field,
                                                 dataset::TBlobStreamMode Mode) override;

 protected:
  // Adds one framework field definition for an engine field (Values.FieldNum
  // its number in the dataset): name, type, size and required flag; none for
  // ftUnknown, and an auto-increment field is never required. The other
  // values are for datasets that keep more of the engine's definition.
  virtual void AddFieldDefinition(const TFieldDefinitionValues& Values);

  // The value of data field Field in Record into Dest in the framework's
  // native form (a null Dest asks only whether there is one); false when the
  // field is blank.
  bool ReadFieldValue(const dataset::TField& Field, const std::uint8_t* Record, void* Dest) const;
  // Where ReadFieldValue finds data field Field in a record buffer, as the
  // framework's fields read it themselves: the not-null byte and the value,
  // a text as the engine's Windows-1252 bytes (widened as ReadFieldValue
  // widens them). None for variable-length bytes, BLOBs, and a field whose
  // native form differs in size from the engine's value.
  TFieldDataPlace FieldDataPlace(const dataset::TField& Field) const;
  // Writes the native form Value (null: blank) of data field Field into
  // Record. Nothing is written when a text cannot be held.
  void WriteFieldValue(const dataset::TField& Field, std::uint8_t* Record, const void* Value);
  // Raises what WriteFieldValue would raise for Value, writing nothing.
  void CheckFieldValue(const dataset::TField& Field, const void* Value) const;
  // The engine's text of a framework text: refuses a character the code page
  // lacks, naming the field.
  static std::string FieldEngineText(const dataset::TField& Field, std::u16string_view Text);
  // A text field's native form Value as the engine's text into Out (room for
  // the field's Size bytes; no terminator): returns its length, or refuses a
  // character the code page lacks as FieldEngineText does.
  static std::size_t NarrowFieldText(const dataset::TField& Field, const void* Value, char* Out);
  // Notes the data type, size and place of each of the cursor's fields,
  // which the field reads go by while the cursor is the dataset's (its
  // fields do not change meanwhile); and forgets them.
  void NoteFieldForms();
  void ForgetFieldForms() { FFieldForms.clear(); }
  // The live BLOB streams work on record buffers of the dataset: when the
  // dataset closes or lays out its buffers anew, they let go of them (a
  // detached stream reads and writes nothing and releases nothing).
  void DetachBlobStreams() noexcept;

  TMORVATCursor* FHandle = nullptr;
  // The dataset's fields are the cursor's physical fields by position (a
  // trigger's record): their forms and writes go by the table's definitions.
  bool FPhysicalFields = false;

 private:
  // Where a field lies in a record buffer of the cursor: its not-null byte
  // at Offset, then DataSize bytes of value.
  struct TFieldForm {
    TMORVATDataType DataType = dtUnknown;
    std::uint16_t DataSize = 0;
    std::uint32_t Offset = 0;
  };
  static_assert(sizeof(TFieldForm) == 8);
  // The form of a field by its number: noted, or asked of the cursor (which
  // raises for a number it does not have).
  TFieldForm FieldForm(int FieldNo) const;
  // The engine definition of field FieldNo (physical with FPhysicalFields).
  const TMORVATFieldDefinition& FieldDefinitionOf(int FieldNo) const;
  // The cursor stores an engine value (null: blank) into the field.
  void PutValue(int FieldNo, std::uint8_t* Record, const void* Value);
  // WriteFieldValue's texts of ShortTextRoom characters and more, and its
  // variable-length bytes: out of the way of the usual short text.
  static constexpr std::size_t ShortTextRoom = 256;
  [[gnu::noinline]] void WriteLongText(const dataset::TField& Field, std::uint8_t* Record,
                                       const void* Value);
  [[gnu::noinline]] void WriteVarBytes(int FieldNo, std::uint16_t DataSize, std::uint8_t* Record,
                                       const void* Value);

  // By field number (1 for the first).
  std::vector<TFieldForm> FFieldForms;

  // The streams register while they live; they reach the dataset's
  // exception handling and data events.
  friend class TMORVATBlobStream;
  std::vector<TMORVATBlobStream*> FBlobStreams;
};

}  // namespace morvat
