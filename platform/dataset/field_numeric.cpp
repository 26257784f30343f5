// The number fields (integers, floats, BCD) and the Boolean field.

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/dataset/dataset.h"
#include "platform/rtl/format_float.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

namespace {

std::string Decimal(std::int64_t Value) {
  return rtl::IntToStr(Value);
}

// Rounds to the nearest integer (halves to even) within [Min, Max]; false
// outside or for a value that is not finite.
bool RoundWithin(double Value, double Min, double Max, std::int64_t& Out) {
  // A NaN compares false with both limits and would slip through the range test below, so it has
  // to be stopped here.
  if (!std::isfinite(Value)) return false;
  // Below 2^52 in magnitude, adding 2^52 with the value's sign leaves no
  // bits for a fraction: the sum is rounded as nearbyint rounds, and taking
  // 2^52 away again is exact. From 2^52 on every double is an integer.
  constexpr double noFraction = 4503599627370496.0;
  // With 2.5 the sum 2^52 + 2.5 lies halfway between two integers and goes to the even one, 2^52 +
  // 2, which leaves 2; 3.5 gives 4. The shift takes the value's sign because a negative value
  // added to +2^52 would land below 2^52, where doubles still hold halves.
  double rounded = Value;
  if (std::fabs(Value) < noFraction) {
    const double shift = std::copysign(noFraction, Value);
    rounded = (Value + shift) - shift;
  }
  // The limits apply to the rounded value: with a Max of 32767, 32767.4 passes as 32767, while
  // 32767.5 becomes 32768 and is refused. Out is then left as it was.
  if (rounded < Min || rounded > Max) return false;
  Out = static_cast<std::int64_t>(rounded);
  return true;
}

}  // namespace

// ---- TNumericField

TNumericField::~TNumericField() = default;

// Plain is the text the caller has already made; it is used whenever the format for the wanted
// purpose, display or editing, is empty. A format replaces Plain entirely and works from Value
// alone.
std::u16string TNumericField::FormatText(double Value, bool DisplayText,
                                         const std::u16string& Plain) const {
  const std::u16string& format = DisplayText ? DisplayFormat : EditFormat;
  if (format.empty()) return Plain;
  return rtl::AnsiToWide(rtl::FormatFloat(rtl::WideToAnsi(format), Value, *Settings()));
}

// ---- TIntegerField and the 16-bit ones

TIntegerField::TIntegerField(TComponent* AOwner)
    : TIntegerField(AOwner, ftInteger, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max()) {}

// The derived classes pass their type and the range its stored form can hold. The type steers
// DataSize, ReadValue and WriteValue, so type and range have to agree.
TIntegerField::TIntegerField(TComponent* AOwner, TFieldType Type, std::int64_t MinRange,
                             std::int64_t MaxRange)
    : TNumericField(AOwner), FMinRange(MinRange), FMaxRange(MaxRange) {
  SetFieldType(Type);
}

TIntegerField::~TIntegerField() = default;

// Must match the width of the variables that ReadValue and WriteValue hand over for the same type.
int TIntegerField::DataSize() const {
  return DataType() == ftSmallint || DataType() == ftWord ? 2 : 4;
}

// Reads into a variable of the stored width and widens it by that type's sign: the bits FFFF
// become -1 as ftSmallint and 65535 as ftWord. On false, Value is untouched, so callers that start
// from 0 and ignore the result read a missing value as 0.
bool TIntegerField::ReadValue(std::int64_t& Value) const {
  switch (DataType()) {
    case ftSmallint: {
      std::int16_t v = 0;
      if (!GetNativeData(v)) return false;
      Value = v;
      return true;
    }
    case ftWord: {
      std::uint16_t v = 0;
      if (!GetNativeData(v)) return false;
      Value = v;
      return true;
    }
    default: {
      std::int32_t v = 0;
      if (!GetNativeData(v)) return false;
      Value = v;
      return true;
    }
  }
}

// The setters for numbers, text and variants all end here, so this is where the limits are
// enforced. MinValue and MaxValue both 0 mean no limits of the field's own; once either is
// non-zero both apply, cut to the stored range. On a Smallint, 0 and 100 let 100 pass and refuse
// 101, while -5 and 0 allow -5 to 0. The check must come before the casts below, which would
// silently drop high bits.
void TIntegerField::WriteValue(std::int64_t Value) {
  const bool narrowed = MinValue != 0 || MaxValue != 0;
  const std::int64_t min = narrowed ? std::max(MinValue, FMinRange) : FMinRange;
  const std::int64_t max = narrowed ? std::min(MaxValue, FMaxRange) : FMaxRange;
  if (Value < min || Value > max) RangeError(Decimal(Value), Decimal(min), Decimal(max));
  switch (DataType()) {
    case ftSmallint: {
      const auto v = static_cast<std::int16_t>(Value);
      SetData(&v);
      break;
    }
    case ftWord: {
      const auto v = static_cast<std::uint16_t>(Value);
      SetData(&v);
      break;
    }
    default: {
      const auto v = static_cast<std::int32_t>(Value);
      SetData(&v);
      break;
    }
  }
}

std::int32_t TIntegerField::AsInteger() const {
  std::int64_t value = 0;
  ReadValue(value);
  return static_cast<std::int32_t>(value);
}

void TIntegerField::SetAsInteger(std::int32_t Value) {
  WriteValue(Value);
}

std::int64_t TIntegerField::AsLargeInt() const {
  std::int64_t value = 0;
  ReadValue(value);
  return value;
}

void TIntegerField::SetAsLargeInt(std::int64_t Value) {
  WriteValue(Value);
}

double TIntegerField::AsFloat() const {
  return static_cast<double>(AsLargeInt());
}

// Rounds first, against the stored range only, so 2.5 is written as 2; WriteValue then applies
// MinValue and MaxValue to the rounded number.
void TIntegerField::SetAsFloat(double Value) {
  std::int64_t value = 0;
  if (!RoundWithin(Value, static_cast<double>(FMinRange), static_cast<double>(FMaxRange), value))
    RangeError(rtl::FloatToStr(Value), Decimal(FMinRange), Decimal(FMaxRange));
  WriteValue(value);
}

// A Currency is an integer count of 1/CurrencyScale units, so the whole number is scaled up. The
// product is formed in 64 bits, which holds the full range of a 32-bit field.
rtl::Currency TIntegerField::AsCurrency() const {
  return AsLargeInt() * rtl::CurrencyScale;
}

// Turns the scaled amount back into units; any fraction is then rounded by SetAsFloat, halves to
// even.
void TIntegerField::SetAsCurrency(rtl::Currency Value) {
  SetAsFloat(static_cast<double>(Value) / static_cast<double>(rtl::CurrencyScale));
}

std::u16string TIntegerField::AsString() const {
  std::int64_t value = 0;
  return ReadValue(value) ? rtl::AnsiToWide(Decimal(value)) : std::u16string();
}

// Empty text means no value, not 0. Text is parsed as 64 bits, so a number too large for the
// field, such as 70000 for a Word, is reported by WriteValue as out of range and not as a bad
// integer.
void TIntegerField::SetAsString(const std::u16string& Value) {
  if (Value.empty()) {
    Clear();
    return;
  }
  std::int64_t value = 0;
  if (!rtl::TryStrToInt64(rtl::WideToAnsi(Value), value))
    ConvertError(messages::NotAnInteger, Value);
  WriteValue(value);
}

// The variant keeps the field's own width. The value comes through AsLargeInt, so a field without
// a value gives 0 here.
Variant TIntegerField::GetAsVariant() const {
  const std::int64_t value = AsLargeInt();
  switch (DataType()) {
    case ftSmallint:
      return Variant::FromSmallInt(static_cast<std::int16_t>(value));
    case ftWord:
      return Variant::FromWord(static_cast<std::uint16_t>(value));
    default:
      return Variant(static_cast<std::int32_t>(value));
  }
}

void TIntegerField::SetVarValue(const Variant& Value) {
  WriteValue(Value.AsInt64());
}

// A field without a value shows empty text even when a format is set; formatting the 0 left in the
// variable would make it look like a real zero.
void TIntegerField::GetText(std::u16string& Text, bool DisplayText) const {
  std::int64_t value = 0;
  if (!ReadValue(value)) {
    Text.clear();
    return;
  }
  Text = FormatText(static_cast<double>(value), DisplayText, rtl::AnsiToWide(rtl::IntToStr(value)));
}

// The ftSmallint tag selects the two-byte branches of the base class, and the limits are those of
// a signed 16-bit number.
TSmallintField::TSmallintField(TComponent* AOwner)
    : TIntegerField(AOwner, ftSmallint, std::numeric_limits<std::int16_t>::min(),
                    std::numeric_limits<std::int16_t>::max()) {}
TSmallintField::~TSmallintField() = default;

TWordField::TWordField(TComponent* AOwner)
    : TIntegerField(AOwner, ftWord, 0, std::numeric_limits<std::uint16_t>::max()) {}
TWordField::~TWordField() = default;

// Stored and checked like ftInteger: the tag has no branch of its own in the base class and falls
// to the four-byte default.
TAutoIncField::TAutoIncField(TComponent* AOwner)
    : TIntegerField(AOwner, ftAutoInc, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max()) {}
TAutoIncField::~TAutoIncField() = default;

// ---- TLargeintField

TLargeintField::TLargeintField(TComponent* AOwner) : TNumericField(AOwner) {
  SetFieldType(ftLargeint);
}
TLargeintField::~TLargeintField() = default;

std::int64_t TLargeintField::AsLargeInt() const {
  std::int64_t value = 0;
  GetNativeData(value);
  return value;
}

// There is no stored range to test, as each 64-bit value fits; only the field's own limits count,
// and only when one of them is non-zero.
void TLargeintField::SetAsLargeInt(std::int64_t Value) {
  if ((MinValue != 0 || MaxValue != 0) && (Value < MinValue || Value > MaxValue))
    RangeError(Decimal(Value), Decimal(MinValue), Decimal(MaxValue));
  SetData(&Value);
}

// Raises a range error where a plain cast would lose the high bits: 4294967296 would otherwise
// read as 0.
std::int32_t TLargeintField::AsInteger() const {
  const std::int64_t value = AsLargeInt();
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    RangeError(Decimal(value), Decimal(std::numeric_limits<std::int32_t>::min()),
               Decimal(std::numeric_limits<std::int32_t>::max()));
  }
  return static_cast<std::int32_t>(value);
}

void TLargeintField::SetAsInteger(std::int32_t Value) {
  SetAsLargeInt(Value);
}

double TLargeintField::AsFloat() const {
  return static_cast<double>(AsLargeInt());
}

// The upper bound is the largest double below 2^63. The 64-bit maximum itself is not a double and
// would round up to 2^63, which would pass the test and then overflow the conversion to an
// integer.
void TLargeintField::SetAsFloat(double Value) {
  std::int64_t value = 0;
  if (!RoundWithin(Value, -9223372036854775808.0, 9223372036854774784.0, value))
    RangeError(rtl::FloatToStr(Value), Decimal(std::numeric_limits<std::int64_t>::min()),
               Decimal(std::numeric_limits<std::int64_t>::max()));
  SetAsLargeInt(value);
}

std::u16string TLargeintField::AsString() const {
  std::int64_t value = 0;
  return GetData(&value) ? rtl::AnsiToWide(Decimal(value)) : std::u16string();
}

void TLargeintField::SetAsString(const std::u16string& Value) {
  if (Value.empty()) {
    Clear();
    return;
  }
  std::int64_t value = 0;
  if (!rtl::TryStrToInt64(rtl::WideToAnsi(Value), value))
    ConvertError(messages::NotAnInteger, Value);
  SetAsLargeInt(value);
}

Variant TLargeintField::GetAsVariant() const {
  return Variant(AsLargeInt());
}

void TLargeintField::SetVarValue(const Variant& Value) {
  SetAsLargeInt(Value.AsInt64());
}

// The plain text is made from the integer, so it keeps all digits; a format works on the double,
// which holds integers exactly only up to 2^53.
void TLargeintField::GetText(std::u16string& Text, bool DisplayText) const {
  std::int64_t value = 0;
  if (!GetData(&value)) {
    Text.clear();
    return;
  }
  Text = FormatText(static_cast<double>(value), DisplayText, rtl::AnsiToWide(rtl::IntToStr(value)));
}

// ---- TFloatField

TFloatField::TFloatField(TComponent* AOwner) : TNumericField(AOwner) {
  SetFieldType(ftFloat);
}
TFloatField::~TFloatField() = default;

double TFloatField::AsFloat() const {
  double value = 0;
  GetNativeData(value);
  return value;
}

// Infinities and NaN are refused even without limits. The finite test is needed for NaN, which
// compares false with both limits. Without limits, the message names the range of finite doubles.
void TFloatField::SetAsFloat(double Value) {
  const bool narrowed = MinValue != 0 || MaxValue != 0;
  if (!std::isfinite(Value) || (narrowed && (Value < MinValue || Value > MaxValue))) {
    RangeError(rtl::FloatToStr(Value),
               rtl::FloatToStr(narrowed ? MinValue : -1.7976931348623157e308),
               rtl::FloatToStr(narrowed ? MaxValue : 1.7976931348623157e308));
  }
  SetData(&Value);
}

// Rounds halves to even, so 2.5 reads as 2 and 3.5 as 4, and tests the range after rounding.
std::int32_t TFloatField::AsInteger() const {
  const double value = AsFloat();
  std::int64_t rounded = 0;
  if (!RoundWithin(value, std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max(), rounded)) {
    RangeError(rtl::FloatToStr(value), Decimal(std::numeric_limits<std::int32_t>::min()),
               Decimal(std::numeric_limits<std::int32_t>::max()));
  }
  return static_cast<std::int32_t>(rounded);
}

void TFloatField::SetAsInteger(std::int32_t Value) {
  SetAsFloat(Value);
}

std::int64_t TFloatField::AsLargeInt() const {
  const double value = AsFloat();
  std::int64_t rounded = 0;
  if (!RoundWithin(value, -9223372036854775808.0, 9223372036854774784.0, rounded))
    RangeError(rtl::FloatToStr(value), Decimal(std::numeric_limits<std::int64_t>::min()),
               Decimal(std::numeric_limits<std::int64_t>::max()));
  return rounded;
}

// Scales before rounding, which keeps four decimals: 1.23456 becomes 12345.6 and then 12346, that
// is 1.2346. The limits in the message are the 64-bit ones divided by the scale.
rtl::Currency TFloatField::AsCurrency() const {
  double value = 0;
  GetNativeData(value);
  std::int64_t rounded = 0;
  if (!RoundWithin(value * rtl::CurrencyScale, -9223372036854775808.0, 9223372036854774784.0,
                   rounded)) {
    RangeError(value, "-922337203685477.5808", "922337203685477.5807");
  }
  return rounded;
}

void TFloatField::SetAsCurrency(rtl::Currency Value) {
  SetAsFloat(static_cast<double>(Value) / static_cast<double>(rtl::CurrencyScale));
}

std::u16string TFloatField::AsString() const {
  double value = 0;
  return GetData(&value) ? rtl::AnsiToWide(rtl::FloatToStr(value, *Settings())) : std::u16string();
}

// Parses with the same Settings that AsString writes with, so the field's own text can be read
// back; SetAsFloat then checks the limits.
void TFloatField::SetAsString(const std::u16string& Value) {
  if (Value.empty()) {
    Clear();
    return;
  }
  double value = 0;
  if (!rtl::TryStrToFloat(rtl::WideToAnsi(Value), value, *Settings()))
    ConvertError(messages::NotAFloat, Value);
  SetAsFloat(value);
}

Variant TFloatField::GetAsVariant() const {
  return Variant(AsFloat());
}

void TFloatField::SetVarValue(const Variant& Value) {
  SetAsFloat(Value.AsDouble());
}

// Currency changes only the plain text, with CurrencyDecimals places for both display and editing;
// a format, when set, still takes precedence over it.
void TFloatField::GetText(std::u16string& Text, bool DisplayText) const {
  double value = 0;
  if (!GetData(&value)) {
    Text.clear();
    return;
  }
  const auto settings = Settings();
  std::string plain;
  if (Currency) {
    plain = DisplayText ? rtl::FormatMoney(value, settings->CurrencyDecimals, *settings)
                        : rtl::FormatFixed(value, settings->CurrencyDecimals, false, *settings);
  } else {
    plain = rtl::FloatToStr(value, *settings);
  }
  Text = FormatText(value, DisplayText, rtl::AnsiToWide(plain));
}

// Stores a double like its base class. The base constructor has already set ftFloat, so the type
// is replaced here, and the flag turns on the money form in GetText.
TCurrencyField::TCurrencyField(TComponent* AOwner) : TFloatField(AOwner) {
  SetFieldType(ftCurrency);
  Currency = true;
}
TCurrencyField::~TCurrencyField() = default;

// ---- TBCDField

TBCDField::TBCDField(TComponent* AOwner) : TNumericField(AOwner) {
  SetFieldType(ftBCD);
  SetSizeUnchecked(4);
}
TBCDField::~TBCDField() = default;

// The size of the stored form, not of the Currency that the methods below work with. Each GetData
// and SetData call in this class therefore passes false with its Currency variable; a new call has
// to do the same.
int TBCDField::DataSize() const {
  return 34;
}

void TBCDField::CheckTypeSize(int Value) const {
  if (Value < 0 || Value > 32) DatabaseError(messages::InvalidFieldSize);
}

rtl::Currency TBCDField::AsCurrency() const {
  rtl::Currency value = 0;
  GetData(&value, false);
  return value;
}

// Value, MinValue and MaxValue are all scaled amounts, so a limit of 100 is held as 100 *
// CurrencyScale.
void TBCDField::SetAsCurrency(rtl::Currency Value) {
  if ((MinValue != 0 || MaxValue != 0) && (Value < MinValue || Value > MaxValue))
    RangeError(rtl::CurrToStr(Value), rtl::CurrToStr(MinValue), rtl::CurrToStr(MaxValue));
  SetData(&Value, false);
}

double TBCDField::AsFloat() const {
  return static_cast<double>(AsCurrency()) / static_cast<double>(rtl::CurrencyScale);
}

// Rounds to the four decimals a Currency holds: 0.12344 becomes 1234.4 and is stored as 1234. The
// limits are tested afterwards on the scaled result.
void TBCDField::SetAsFloat(double Value) {
  std::int64_t value = 0;
  if (!RoundWithin(Value * rtl::CurrencyScale, -9223372036854775808.0, 9223372036854774784.0,
                   value)) {
    RangeError(Value, "-922337203685477.5808", "922337203685477.5807");
  }
  SetAsCurrency(value);
}

// Rounds the amount, halves to even: a scaled 25000 is 2.5 and reads as 2. Scaled amounts within
// the 32-bit range stay below 2^53, so the conversion to double is exact for them.
std::int32_t TBCDField::AsInteger() const {
  std::int64_t value = 0;
  const double whole = static_cast<double>(AsCurrency()) / static_cast<double>(rtl::CurrencyScale);
  if (!RoundWithin(whole, std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max(), value)) {
    RangeError(rtl::FloatToStr(whole), Decimal(std::numeric_limits<std::int32_t>::min()),
               Decimal(std::numeric_limits<std::int32_t>::max()));
  }
  return static_cast<std::int32_t>(value);
}

// Widened before the multiplication: 300000 scaled is 3000000000, more than 32 bits hold.
void TBCDField::SetAsInteger(std::int32_t Value) {
  SetAsCurrency(static_cast<rtl::Currency>(Value) * rtl::CurrencyScale);
}

std::u16string TBCDField::AsString() const {
  rtl::Currency value = 0;
  return GetData(&value, false) ? rtl::AnsiToWide(rtl::CurrToStr(value, *Settings()))
                                : std::u16string();
}

void TBCDField::SetAsString(const std::u16string& Value) {
  if (Value.empty()) {
    Clear();
    return;
  }
  rtl::Currency value = 0;
  if (!rtl::TryStrToCurr(rtl::WideToAnsi(Value), value, *Settings()))
    ConvertError(messages::NotAFloat, Value);
  SetAsCurrency(value);
}

Variant TBCDField::GetAsVariant() const {
  return Variant::FromCurrency(AsCurrency());
}

void TBCDField::SetVarValue(const Variant& Value) {
  SetAsCurrency(Value.AsCurrency());
}

// Money form is for display only; the editing text comes from CurrToStr and is not cut to
// CurrencyDecimals, so editing does not drop decimals.
void TBCDField::GetText(std::u16string& Text, bool DisplayText) const {
  rtl::Currency value = 0;
  if (!GetData(&value, false)) {
    Text.clear();
    return;
  }
  const auto settings = Settings();
  const double number = static_cast<double>(value) / static_cast<double>(rtl::CurrencyScale);
  const std::string plain = Currency && DisplayText
                                ? rtl::FormatMoney(number, settings->CurrencyDecimals, *settings)
                                : rtl::CurrToStr(value, *settings);
  Text = FormatText(number, DisplayText, rtl::AnsiToWide(plain));
}

// ---- TBooleanField

TBooleanField::TBooleanField(TComponent* AOwner) : TField(AOwner) {
  SetFieldType(ftBoolean);
}
TBooleanField::~TBooleanField() = default;

// "Yes;No" gives Yes for true and No for false; "Yes" alone leaves the false text empty. Only the
// first ";" separates, so "A;B;C" has "B;C" for false. The npos test matters because npos + 1
// wraps to 0 and would make the whole string the false text.
void TBooleanField::SetDisplayValues(const std::u16string& Value) {
  FDisplayValues = Value;
  const std::size_t separator = Value.find(u';');
  FTrueText = Value.substr(0, separator);
  FFalseText = separator == std::u16string::npos ? std::u16string() : Value.substr(separator + 1);
}

// Stored as a 16-bit number in which any non-zero value counts as true; SetAsBoolean writes 1. A
// field without a value reads as false.
bool TBooleanField::AsBoolean() const {
  std::int16_t value = 0;
  GetNativeData(value);
  return value != 0;
}

void TBooleanField::SetAsBoolean(bool Value) {
  const std::int16_t value = Value ? 1 : 0;
  SetData(&value);
}

// Empty text stands for a missing value, and also for false when no false text is set.
std::u16string TBooleanField::AsString() const {
  std::int16_t value = 0;
  if (!GetData(&value)) return std::u16string();
  return value != 0 ? FTrueText : FFalseText;
}

// Compares without regard to case, the true text first, so it wins when both are alike. Empty text
// clears the field before any comparison; with no false text set, false cannot be entered as text.
void TBooleanField::SetAsString(const std::u16string& Value) {
  if (Value.empty()) {
    Clear();
  } else if (rtl::WideSameText(Value, FTrueText)) {
    SetAsBoolean(true);
  } else if (!FFalseText.empty() && rtl::WideSameText(Value, FFalseText)) {
    SetAsBoolean(false);
  } else {
    ConvertError(messages::NotABoolean, Value);
  }
}

Variant TBooleanField::GetAsVariant() const {
  return Variant(AsBoolean());
}

void TBooleanField::SetVarValue(const Variant& Value) {
  SetAsBoolean(Value.AsBoolean());
}

// Display and editing share one text, since SetAsString accepts just the two texts AsString gives.
void TBooleanField::GetText(std::u16string& Text, bool) const {
  Text = AsString();
}

}  // namespace dataset
