// The text fields: UTF-16 values of at most Size characters.

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/dataset/dataset.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

namespace {

// The native form of a text being written, on the stack for the usual sizes.
class TNativeText {
 public:
  explicit TNativeText(int Size) {
    if (static_cast<std::size_t>(Size) + 1 > std::size(FLocal))
      FHeap.resize(static_cast<std::size_t>(Size) + 1);
  }
  char16_t* Data() { return FHeap.empty() ? FLocal : FHeap.data(); }

 private:
  char16_t FLocal[256];
  std::vector<char16_t> FHeap;
};

// The characters before the terminator in a native form of Size characters
// and a terminator (at most Size), read where they lie, aligned or not: four
// characters at a time while they lie within the native form, then one by
// one.
std::size_t TextLength(const std::uint8_t* Native, std::size_t Size) {
  static_assert(std::endian::native == std::endian::little, "the first character is the lowest");
  constexpr std::uint64_t ones = 0x0001000100010001;
  constexpr std::uint64_t highs = 0x8000800080008000;
  std::size_t length = 0;
  for (; length + 4 <= Size + 1; length += 4) {
    std::uint64_t word;
    std::memcpy(&word, Native + length * 2, sizeof word);
    // The lowest character that is 0 sets its high bit here (characters
    // above it may too, never one below).
    const std::uint64_t zeros = (word - ones) & ~word & highs;
    if (zeros != 0)
      return std::min(Size, length + static_cast<std::size_t>(std::countr_zero(zeros)) / 16);
  }
  for (char16_t c; length < Size; ++length) {
    std::memcpy(&c, Native + length * 2, sizeof c);
    if (c == u'\0') break;
  }
  return length;
}

// The text of a native form where it lies in a record buffer, copied once:
// straight from there where its characters are aligned, as they mostly are,
// else into a string made first. Apart from AsString's usual widening.
[[gnu::noinline]] std::u16string NativeText(const std::uint8_t* Native, std::size_t Size) {
  const std::size_t length = TextLength(Native, Size);
  if (reinterpret_cast<std::uintptr_t>(Native) % alignof(char16_t) == 0)
    return std::u16string(reinterpret_cast<const char16_t*>(Native), length);
  std::u16string text(length, u'\0');
  std::memcpy(text.data(), Native, length * sizeof(char16_t));
  return text;
}

// The native form read through the dataset straight into the string: Size
// characters and the terminator, then cut at the first terminator. Apart
// from AsString's usual widening, which keeps a smaller frame so.
[[gnu::noinline]] std::u16string TextThroughDataSet(const TField& Field) {
  const auto size = static_cast<std::size_t>(Field.Size());
  std::u16string text(size + 1, u'\0');
  if (!Field.GetData(text.data())) return std::u16string();
  std::size_t length = 0;
  while (length < size && text[length] != u'\0')
    ++length;
  text.resize(length);
  return text;
}

}  // namespace

TStringField::TStringField(TComponent* AOwner) : TField(AOwner) {
  SetFieldType(ftString);
  SetSizeUnchecked(20);
}
TStringField::~TStringField() = default;

void TStringField::CheckTypeSize(int Value) const {
  if (Value < 0 || Value > MaxSize) DatabaseError(messages::InvalidFieldSize);
}

std::u16string TStringField::AsString() const {
  const std::uint8_t* data = nullptr;
  if (!ReadsInPlace(data)) [[unlikely]]
    return TextThroughDataSet(*this);
  if (data == nullptr) return std::u16string();
  const auto size = static_cast<std::size_t>(Size());
  if (WidenText() == nullptr) [[unlikely]]
    return NativeText(data, size);
  if (size > ShortTextSize) [[unlikely]]
    return WidenedLongText(data);
  // Widened in one pass that finds the text's end, then copied once into
  // the string, made where the caller's lies.
  char16_t text[ShortTextSize];
  return std::u16string(text, WidenText()(reinterpret_cast<const char*>(data), size, text));
}

std::u16string TStringField::WidenedLongText(const std::uint8_t* Text) const {
  const TWidenedText text(*this, Text);
  return std::u16string(text.Data(), text.Length());
}

void TStringField::SetAsString(const std::u16string& Value) {
  TStringField::SetAsStringView(Value);
}

void TStringField::SetAsStringView(std::u16string_view Value) {
  // Cut inside the field's own form: at most Size characters, never half of
  // a surrogate pair.
  std::size_t length = std::min(Value.size(), static_cast<std::size_t>(Size()));
  if (length < Value.size() && length > 0 && Value[length - 1] >= 0xD800 &&
      Value[length - 1] <= 0xDBFF) {
    --length;
  }
  TNativeText text(Size());
  char16_t* data = text.Data();
  std::memcpy(data, Value.data(), length * sizeof(char16_t));
  std::memset(data + length, 0, (static_cast<std::size_t>(Size()) + 1 - length) * sizeof(char16_t));
  SetData(data);
}

std::int32_t TStringField::AsInteger() const {
  const std::u16string text = AsString();
  std::int32_t value = 0;
  if (!rtl::TryStrToInt(rtl::WideToAnsi(text), value)) ConvertError(messages::NotAnInteger, text);
  return value;
}

void TStringField::SetAsInteger(std::int32_t Value) {
  SetAsString(rtl::AnsiToWide(rtl::IntToStr(Value)));
}

std::int64_t TStringField::AsLargeInt() const {
  const std::u16string text = AsString();
  std::int64_t value = 0;
  if (!rtl::TryStrToInt64(rtl::WideToAnsi(text), value)) ConvertError(messages::NotAnInteger, text);
  return value;
}

void TStringField::SetAsLargeInt(std::int64_t Value) {
  SetAsString(rtl::AnsiToWide(rtl::IntToStr(Value)));
}

double TStringField::AsFloat() const {
  const std::u16string text = AsString();
  double value = 0;
  if (!rtl::TryStrToFloat(rtl::WideToAnsi(text), value, *Settings()))
    ConvertError(messages::NotAFloat, text);
  return value;
}

void TStringField::SetAsFloat(double Value) {
  SetAsString(rtl::AnsiToWide(rtl::FloatToStr(Value)));
}

rtl::Currency TStringField::AsCurrency() const {
  const std::u16string text = AsString();
  rtl::Currency value = 0;
  if (!rtl::TryStrToCurr(rtl::WideToAnsi(text), value, *Settings()))
    ConvertError(messages::NotAFloat, text);
  return value;
}

void TStringField::SetAsCurrency(rtl::Currency Value) {
  SetAsString(rtl::AnsiToWide(rtl::CurrToStr(Value)));
}

bool TStringField::AsBoolean() const {
  const std::u16string text = AsString();
  if (rtl::WideSameText(text, u"True")) return true;
  if (rtl::WideSameText(text, u"False")) return false;
  ConvertError(messages::NotABoolean, text);
}

void TStringField::SetAsBoolean(bool Value) {
  SetAsString(Value ? u"True" : u"False");
}

rtl::TDateTime TStringField::AsDateTime() const {
  const std::u16string text = AsString();
  rtl::TDateTime value = 0;
  if (!rtl::TryStrToDateTime(rtl::WideToAnsi(text), value, *Settings()))
    ConvertError(messages::NotADateTime, text);
  return value;
}

void TStringField::SetAsDateTime(rtl::TDateTime Value) {
  SetAsString(rtl::AnsiToWide(rtl::FormatDateTime("c", Value, *Settings())));
}

Variant TStringField::GetAsVariant() const {
  return Variant(AsString());
}

void TStringField::SetVarValue(const Variant& Value) {
  SetAsString(Value.AsText());
}

TWideStringField::TWideStringField(TComponent* AOwner) : TStringField(AOwner) {
  SetFieldType(ftWideString);
}
TWideStringField::~TWideStringField() = default;

TGuidField::TGuidField(TComponent* AOwner) : TStringField(AOwner) {
  SetFieldType(ftGuid);
  SetSizeUnchecked(38);
  FixedChar = true;
}
TGuidField::~TGuidField() = default;

void TGuidField::CheckTypeSize(int Value) const {
  if (Value != 38) DatabaseError(messages::InvalidFieldSize);
}

}  // namespace dataset
