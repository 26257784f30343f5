#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/dataset_types.h"
#include "platform/dataset/variant.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"

namespace rtl {
class TStream;
}

namespace dataset {

class TField;
class TFields;

// The class of a field: a factory making a field of it for an owner.
using TFieldClass = TField* (*)(TComponent* AOwner);

// Turns text of one byte a character, the bytes before its first 0 and at
// most Size of them (no byte after them is read), into as many UTF-16
// characters at Out, which has room for Size characters (those after the
// text may be written too); returns the text's length.
using TWidenText = std::size_t (*)(const char* Text, std::size_t Size, char16_t* Out);

using TFieldNotifyEvent = std::function<void(TField* Sender)>;
using TFieldGetTextEvent =
    std::function<void(TField* Sender, std::u16string& Text, bool DisplayText)>;
using TFieldSetTextEvent = std::function<void(TField* Sender, const std::u16string& Text)>;

// One column of a dataset, read and written in the dataset's current record
// (the active record buffer of its state).
//
// Native form and value form: the dataset holds each value in its native
// form (DataSize bytes): strings as UTF-16 with Size characters and a
// terminator, integers, Booleans (16-bit 0 or 1) and floats as they are,
// dates as a 32-bit day number (0001-01-01 is day 1), times as 32-bit
// milliseconds of the day, date-times as a 64-bit float of day number x
// 86,400,000 + milliseconds, BCD values as the 34-byte BCD form. A field reads
// and writes dates, times and BCD values in their value form (TDateTime,
// rtl::Currency), which the dataset converts (TDataSet::DataConvert).
//
// Typed access: each class answers the accessors that suit it and raises the
// access error ("Field '%s' has no value of type %s") for the others. Texts
// that a user typed (SetAsString, SetText) are read under the process's
// format settings; a text that is not a value of the field raises
// rtl::EConvertError naming the field's display name, and a value outside
// the field's range is refused; either way nothing is written.
//
// Writing goes through the dataset (TDataSet::SetFieldData), which checks
// the state and ReadOnly, calls Validate (OnValidate, which sees the new
// value when it reads the field), stores the value and announces the change
// (OnChange, data links).
class TField : public TComponent {
 public:
  explicit TField(TComponent* AOwner);
  ~TField() override;

  TDataSet* DataSet() const { return FDataSet; }
  // Adds the field to a dataset's fields (removing it from the one it was
  // in); both datasets must be closed.
  void SetDataSet(TDataSet* DataSet);

  const std::u16string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::u16string& Value);
  const std::u16string& DisplayLabel() const { return FDisplayLabel; }
  void SetDisplayLabel(const std::u16string& Value);
  // The label, or the field name when the label is empty.
  const std::u16string& DisplayName() const {
    return FDisplayLabel.empty() ? FFieldName : FDisplayLabel;
  }
  TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind Value);
  bool Calculated() const { return FFieldKind == fkCalculated; }
  bool Lookup() const { return FFieldKind == fkLookup; }
  // The field's number in the dataset's records (above 0 for a data field,
  // -1 for a calculated or lookup field, 0 while not bound).
  int FieldNo() const { return FFieldNo; }
  // Where a calculated or lookup field lies in the calculated-field area
  // (its flag byte; the value follows).
  int Offset() const { return FOffset; }
  TFieldType DataType() const { return FDataType; }
  int Size() const { return FSize; }
  // Checks the size for the field's class (rtl::EDatabaseError "Invalid
  // field size") and stores it; only while the dataset is closed.
  void SetSize(int Value);
  // Bytes of the native form.
  virtual int DataSize() const;
  virtual bool IsBlob() const { return false; }
  // The field's position among its dataset's fields.
  int Index() const;
  void SetIndex(int Value);

  bool Required() const { return FRequired; }
  void SetRequired(bool Value) { FRequired = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool Visible = true;
  std::u16string Origin;
  TProviderFlags ProviderFlags = pfInWhere | pfInUpdate;

  // A lookup field takes the value of LookupResultField from the record of
  // LookupDataSet whose LookupKeyFields equal this dataset's KeyFields
  // (";"-separated lists of the same length).
  TDataSet* LookupDataSet() const { return FLookupDataSet; }
  void SetLookupDataSet(TDataSet* Value);
  std::u16string KeyFields;
  std::u16string LookupKeyFields;
  std::u16string LookupResultField;

  // Whether a write can succeed: a dataset that can be modified, a field
  // not read-only, and for a data field a dataset that is open.
  bool CanModify() const;
  bool IsNull() const;
  virtual void Clear();

  virtual std::u16string AsString() const;
  virtual void SetAsString(const std::u16string& Value);
  // SetAsString of a terminated text (a literal): a string field takes the
  // characters where they lie, with no string made for them.
  void SetAsString(const char16_t* Value) { SetAsStringView(std::u16string_view(Value)); }
  virtual std::int32_t AsInteger() const;
  virtual void SetAsInteger(std::int32_t Value);
  virtual std::int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(std::int64_t Value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double Value);
  virtual rtl::Currency AsCurrency() const;
  virtual void SetAsCurrency(rtl::Currency Value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool Value);
  virtual rtl::TDateTime AsDateTime() const;
  virtual void SetAsDateTime(rtl::TDateTime Value);
  // Null for a null field.
  Variant Value() const;
  // Empty or Null clears the field.
  void SetValue(const Variant& Value);
  // The value in the dataset's old, current and new record (Null where the
  // dataset keeps no such record).
  Variant OldValue() const;
  Variant CurValue() const;
  Variant NewValue() const;
  void SetNewValue(const Variant& Value);

  // The text for editing, and for showing; OnGetText decides both when set.
  std::u16string Text() const;
  std::u16string DisplayText() const;
  // Sets the field from a text a user typed: OnSetText when set, else
  // SetAsString.
  void SetText(const std::u16string& Value);

  // The value in native form (or, with NativeFormat false, in value form);
  // false when the field is null. A null Buffer only asks whether there is a
  // value.
  bool GetData(void* Buffer, bool NativeFormat = true) const;
  // Writes a value in native (or value) form; a null Buffer clears.
  void SetData(const void* Buffer, bool NativeFormat = true);
  // Runs OnValidate with the new value (native form, or null for none)
  // visible to reads of the field.
  virtual void Validate(const void* Buffer);
  // Runs OnChange.
  void Change();
  // Asks the controls of the field to take the focus.
  void FocusControl();

  // From another field: its value (Null clears).
  void Assign(const TPersistent* Source) override;

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;
  TFieldGetTextEvent OnGetText;
  TFieldSetTextEvent OnSetText;

 protected:
  virtual Variant GetAsVariant() const;
  virtual void SetVarValue(const Variant& Value);
  // SetAsString of the characters: here SetAsString of a string made of
  // them. A class whose SetAsString takes them as they lie says so here.
  virtual void SetAsStringView(std::u16string_view Value);
  virtual void GetText(std::u16string& Text, bool DisplayText) const;
  // Refuses a size the class cannot hold (here: any but 0).
  virtual void CheckTypeSize(int Value) const;
  void SetFieldType(TFieldType Value) { FDataType = Value; }
  void SetSizeUnchecked(int Value) { FSize = Value; }
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // The value in the active record buffer, when the dataset lets the field
  // read it there (TDataSet::GetFieldDataPlace) and the state reads that
  // buffer: Value is set to it, or to null when the field is null. False:
  // the value is read through the dataset. The value lies in its native
  // form, or as text of one byte a character when WidenText() is set.
  bool ReadsInPlace(const std::uint8_t*& Value) const;
  // Whether the dataset (set) converts native dates and times as
  // TDataSet::NativeDateTimeValue does.
  bool StandardDateTimeValues() const;
  // Set when the value read in place is text of one byte a character (at
  // most Size bytes, then a 0 unless they fill the Size), and what turns it
  // into UTF-16.
  TWidenText WidenText() const { return FWidenText; }
  // Such text read in place, widened by WidenText() into a scratch of the
  // field's Size characters, on the stack for the usual sizes.
  class TWidenedText {
   public:
    TWidenedText(const TField& Field, const std::uint8_t* Value) {
      const auto size = static_cast<std::size_t>(Field.FSize);
      if (size <= std::size(FLocal)) {
        FData = FLocal;
      } else {
        FHeap = std::make_unique_for_overwrite<char16_t[]>(size);
        FData = FHeap.get();
      }
      FLength = Field.FWidenText(reinterpret_cast<const char*>(Value), size, FData);
    }
    const char16_t* Data() const { return FData; }
    std::size_t Length() const { return FLength; }

   private:
    char16_t FLocal[256];
    std::unique_ptr<char16_t[]> FHeap;
    char16_t* FData;
    std::size_t FLength;
  };
  // GetData of the native form into Value, whose type has the size of the
  // native form; false when the field is null.
  template <class T>
  bool GetNativeData(T& Value) const;

  [[noreturn]] void AccessError(const char* TypeName) const;
  // rtl::EConvertError: Message (with "%s" for the text and the field's
  // display name) for the text a user gave.
  [[noreturn]] void ConvertError(const char* Message, std::u16string_view Text) const;
  // A value outside the field's range.
  [[noreturn]] void RangeError(const std::string& Value, const std::string& Min,
                               const std::string& Max) const;
  // The same for a float value and limits given as texts.
  [[noreturn]] void RangeError(double Value, const char* Min, const char* Max) const;
  static std::shared_ptr<const rtl::TFormatSettings> Settings();

 private:
  friend class TDataSet;
  friend class TFields;
  friend class TFieldDef;

  TDataSet* FDataSet = nullptr;
  TDataSet* FLookupDataSet = nullptr;
  std::u16string FFieldName;
  std::u16string FDisplayLabel;
  TFieldKind FFieldKind = fkData;
  TFieldType FDataType = ftUnknown;
  int FFieldNo = 0;
  int FOffset = 0;
  int FSize = 0;
  // Where a bound data field's value lies in the record buffers, when the
  // dataset tells (TDataSet::GetFieldDataPlace): the not-null byte (-1:
  // never null), the value (-1: not told), the size of its native form (0
  // for text of one byte a character) and what widens such text.
  int FNullOffset = -1;
  int FValueOffset = -1;
  int FValueSize = 0;
  // FValueOffset, but -1 while OnValidate runs: what ReadsInPlace tests
  // (SyncReadOffset after either changes).
  int FReadOffset = -1;
  void SyncReadOffset() { FReadOffset = FValidating ? -1 : FValueOffset; }
  TWidenText FWidenText = nullptr;
  bool FRequired = false;
  bool FReadOnly = false;
  bool FDefaultField = false;
  // While OnValidate runs: the value being written (null for none).
  bool FValidating = false;
  const void* FValidateBuffer = nullptr;
};

// Text: UTF-16, at most Size characters (a longer text is cut, never between
// the two halves of a surrogate pair); a terminator follows in the native
// form. FixedChar marks a field of fixed length.
class TStringField : public TField {
 public:
  explicit TStringField(TComponent* AOwner);
  ~TStringField() override;

  int DataSize() const override { return (Size() + 1) * 2; }
  bool FixedChar = false;

  std::u16string AsString() const override;
  void SetAsString(const std::u16string& Value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t Value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t Value) override;
  double AsFloat() const override;
  void SetAsFloat(double Value) override;
  rtl::Currency AsCurrency() const override;
  void SetAsCurrency(rtl::Currency Value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool Value) override;
  rtl::TDateTime AsDateTime() const override;
  void SetAsDateTime(rtl::TDateTime Value) override;

  // The longest size a string field takes.
  static constexpr int MaxSize = 8192;

 protected:
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void SetAsStringView(std::u16string_view Value) override;
  void CheckTypeSize(int Value) const override;

 private:
  // The longest text AsString widens on its own stack; a longer field's
  // text is widened apart (WidenedLongText), so that the usual read keeps a
  // small frame.
  static constexpr std::size_t ShortTextSize = 64;
  [[gnu::noinline]] std::u16string WidenedLongText(const std::uint8_t* Text) const;
};

class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(TComponent* AOwner);
  ~TWideStringField() override;
};

// A GUID in its 38-character text form.
class TGuidField : public TStringField {
 public:
  explicit TGuidField(TComponent* AOwner);
  ~TGuidField() override;

 protected:
  void CheckTypeSize(int Value) const override;
};

// The base of the number fields: formats for showing and editing
// (rtl::FormatFloat texts; empty for the plain form).
class TNumericField : public TField {
 public:
  explicit TNumericField(TComponent* AOwner) : TField(AOwner) {}
  ~TNumericField() override;

  std::u16string DisplayFormat;
  std::u16string EditFormat;

 protected:
  // The text of a value by the format for showing or editing, or Plain.
  std::u16string FormatText(double Value, bool DisplayText, const std::u16string& Plain) const;
};

// 32-bit integers, and the base of the 16-bit ones: the native form is
// DataSize bytes of the class's type. MinValue and MaxValue narrow the
// range when either is not 0.
class TIntegerField : public TNumericField {
 public:
  explicit TIntegerField(TComponent* AOwner);
  ~TIntegerField() override;

  int DataSize() const override;
  std::int64_t MinValue = 0;
  std::int64_t MaxValue = 0;

  std::u16string AsString() const override;
  void SetAsString(const std::u16string& Value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t Value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t Value) override;
  double AsFloat() const override;
  void SetAsFloat(double Value) override;
  rtl::Currency AsCurrency() const override;
  void SetAsCurrency(rtl::Currency Value) override;

 protected:
  TIntegerField(TComponent* AOwner, TFieldType Type, std::int64_t MinRange, std::int64_t MaxRange);
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void GetText(std::u16string& Text, bool DisplayText) const override;
  bool ReadValue(std::int64_t& Value) const;
  void WriteValue(std::int64_t Value);

 private:
  std::int64_t FMinRange;
  std::int64_t FMaxRange;
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* AOwner);
  ~TSmallintField() override;
};

class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* AOwner);
  ~TWordField() override;
};

// An integer the dataset numbers itself.
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* AOwner);
  ~TAutoIncField() override;
};

class TLargeintField : public TNumericField {
 public:
  explicit TLargeintField(TComponent* AOwner);
  ~TLargeintField() override;

  int DataSize() const override { return 8; }
  std::int64_t MinValue = 0;
  std::int64_t MaxValue = 0;

  std::u16string AsString() const override;
  void SetAsString(const std::u16string& Value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t Value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t Value) override;
  double AsFloat() const override;
  void SetAsFloat(double Value) override;

 protected:
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void GetText(std::u16string& Text, bool DisplayText) const override;
};

// A 64-bit float. With Currency set it shows as money when it has no
// format. MinValue and MaxValue narrow the range when either is not 0;
// values that are not finite are refused.
class TFloatField : public TNumericField {
 public:
  explicit TFloatField(TComponent* AOwner);
  ~TFloatField() override;

  int DataSize() const override { return 8; }
  bool Currency = false;
  int Precision = 15;
  double MinValue = 0;
  double MaxValue = 0;

  std::u16string AsString() const override;
  void SetAsString(const std::u16string& Value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t Value) override;
  std::int64_t AsLargeInt() const override;
  double AsFloat() const override;
  void SetAsFloat(double Value) override;
  rtl::Currency AsCurrency() const override;
  void SetAsCurrency(rtl::Currency Value) override;

 protected:
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void GetText(std::u16string& Text, bool DisplayText) const override;
};

// A float shown as money.
class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* AOwner);
  ~TCurrencyField() override;
};

// A BCD value (native: the 34-byte BCD form; value: rtl::Currency). Size is
// the number of decimals (0..32).
class TBCDField : public TNumericField {
 public:
  explicit TBCDField(TComponent* AOwner);
  ~TBCDField() override;

  int DataSize() const override;
  bool Currency = false;
  int Precision = 32;
  rtl::Currency MinValue = 0;
  rtl::Currency MaxValue = 0;

  std::u16string AsString() const override;
  void SetAsString(const std::u16string& Value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t Value) override;
  double AsFloat() const override;
  void SetAsFloat(double Value) override;
  rtl::Currency AsCurrency() const override;
  void SetAsCurrency(rtl::Currency Value) override;

 protected:
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void GetText(std::u16string& Text, bool DisplayText) const override;
  void CheckTypeSize(int Value) const override;
};

// True or false (native: 16-bit 1 or 0), shown by DisplayValues: the texts
// for true and false separated by ";" ("True;False" unless set). Texts are
// read back without regard to case.
class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* AOwner);
  ~TBooleanField() override;

  int DataSize() const override { return 2; }
  const std::u16string& DisplayValues() const { return FDisplayValues; }
  void SetDisplayValues(const std::u16string& Value);

  std::u16string AsString() const override;
  void SetAsString(const std::u16string& Value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool Value) override;

 protected:
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void GetText(std::u16string& Text, bool DisplayText) const override;

 private:
  std::u16string FDisplayValues = u"True;False";
  std::u16string FTrueText = u"True";
  std::u16string FFalseText = u"False";
};

// A date and time (value: rtl::TDateTime), shown by DisplayFormat
// (rtl::FormatDateTime) or, without one, as date and time ("c"); TDateField
// and TTimeField keep the date or the time of day alone and show the short
// date or the long time. Values before 0001-01-01 or after 9999-12-31 are
// refused.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* AOwner);
  ~TDateTimeField() override;

  int DataSize() const override { return 8; }
  std::u16string DisplayFormat;

  std::u16string AsString() const override;
  void SetAsString(const std::u16string& Value) override;
  double AsFloat() const override;
  void SetAsFloat(double Value) override;
  rtl::TDateTime AsDateTime() const override;
  void SetAsDateTime(rtl::TDateTime Value) override;

 protected:
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void GetText(std::u16string& Text, bool DisplayText) const override;
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* AOwner);
  ~TDateField() override;
  int DataSize() const override { return 4; }
};

class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* AOwner);
  ~TTimeField() override;
  int DataSize() const override { return 4; }
};

// Bytes of fixed length Size (TBytesField) or of up to Size bytes after a
// 16-bit length (TVarBytesField). Longer values are cut to Size.
class TBinaryField : public TField {
 public:
  ~TBinaryField() override;

  virtual std::string AsBytes() const = 0;
  virtual void SetAsBytes(std::string_view Value) = 0;

 protected:
  explicit TBinaryField(TComponent* AOwner) : TField(AOwner) {}
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void GetText(std::u16string& Text, bool DisplayText) const override;
  void CheckTypeSize(int Value) const override;
};

class TBytesField : public TBinaryField {
 public:
  explicit TBytesField(TComponent* AOwner);
  ~TBytesField() override;

  int DataSize() const override { return Size(); }
  std::string AsBytes() const override;
  void SetAsBytes(std::string_view Value) override;
};

class TVarBytesField : public TBinaryField {
 public:
  explicit TVarBytesField(TComponent* AOwner);
  ~TVarBytesField() override;

  int DataSize() const override { return Size() + 2; }
  std::string AsBytes() const override;
  void SetAsBytes(std::string_view Value) override;
};

// A BLOB: its bytes pass through the dataset's BLOB streams
// (TDataSet::CreateBlobStream); it has no native form in the record
// (DataSize 0). Its text passes the dataset's memo conversion
// (TDataSet::MemoBytesToText, MemoTextToBytes).
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* AOwner);
  ~TBlobField() override;

  int DataSize() const override { return 0; }
  bool IsBlob() const override { return true; }
  TFieldType BlobType() const { return DataType(); }

  std::string AsBytes() const;
  // Empty bytes clear the field.
  void SetAsBytes(std::string_view Value);
  std::int64_t BlobSize() const;
  // Set by a stream that changed the value of the record being edited; the
  // dataset closes the field's BLOB (CloseBlob) when the edit is posted or
  // cancelled, and the mark goes.
  bool Modified() const { return FModified; }
  void SetModified(bool Value) { FModified = Value; }
  void LoadFromStream(rtl::TStream& Stream);
  void SaveToStream(rtl::TStream& Stream) const;
  void Clear() override;

  std::u16string AsString() const override;
  void SetAsString(const std::u16string& Value) override;

 protected:
  TBlobField(TComponent* AOwner, TFieldType Type);
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  void GetText(std::u16string& Text, bool DisplayText) const override;
  // The text shown for a BLOB with or without a value.
  virtual const char16_t* ShownText(bool HasValue) const;

 private:
  bool FModified = false;
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* AOwner);
  ~TMemoField() override;

 protected:
  Variant GetAsVariant() const override;
  const char16_t* ShownText(bool HasValue) const override;
};

class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* AOwner);
  ~TGraphicField() override;

 protected:
  const char16_t* ShownText(bool HasValue) const override;
};

// The field class that holds a field type, or null for none.
TFieldClass DefaultFieldClass(TFieldType Type);

// The fields of a dataset in order. The list does not own its fields.
class TFields {
 public:
  explicit TFields(TDataSet* DataSet) : FDataSet(DataSet) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int Count() const { return static_cast<int>(FList.size()); }
  // Raises "Field index out of range" outside the list.
  TField* operator[](int Index) const;
  TField* FindField(std::u16string_view FieldName) const;
  // Raises "Field '%s' not found" (naming the dataset).
  TField* FieldByName(std::u16string_view FieldName) const;
  TField* FieldByNumber(int FieldNo) const;
  int IndexOf(const TField* Field) const;
  auto begin() const { return FList.begin(); }
  auto end() const { return FList.end(); }

 private:
  friend class TField;
  friend class TDataSet;
  void Add(TField* Field);
  void Remove(TField* Field);
  void Move(TField* Field, int Index);
  // Called whenever the list or a name in it changes.
  void ForgetFoundNames() const;

  // The last names FindField found and their fields: asked again by the
  // same name (a handler asking on every call), the field comes without a
  // search. Never a name that was not found.
  struct TFoundName {
    std::u16string Name;
    TField* Field = nullptr;
  };
  static constexpr std::size_t FoundNameCount = 4;

  TDataSet* FDataSet;
  std::vector<TField*> FList;
  mutable std::array<TFoundName, FoundNameCount> FFoundNames;
  mutable std::size_t FNextFoundName = 0;
};

}  // namespace dataset
