/*
 * Holds one value of a varying kind and converts it on request. FKind tells which storage field is
 * live: integers, Boolean and Currency use FInt, floats and dates FFloat, and text, bytes and
 * arrays have fields of their own. The As methods read that storage and throw when the value does
 * not fit, and ConvertTo builds on them to make a variant of another kind. Array storage may be
 * shared between variants, so SetElement copies it before a write. VarSameValue compares across
 * kinds through the same conversions, while operator== demands equal kinds.
 */
#include "platform/dataset/variant.h"

#include <cfenv>
#include <cmath>
#include <limits>

#include "platform/dataset/errors.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

namespace {

// Boolean belongs here because its value sits in FInt as a plain number. Currency also uses FInt
// but is left out, since its number is scaled and must be divided first.
bool IsIntegerKind(TVarKind Kind) {
  switch (Kind) {
    case TVarKind::SmallInt:
    case TVarKind::Integer:
    case TVarKind::ShortInt:
    case TVarKind::Byte:
    case TVarKind::Word:
    case TVarKind::LongWord:
    case TVarKind::Int64:
    case TVarKind::Boolean:
      return true;
    default:
      return false;
  }
}

// Date counts as a float because it is stored in FFloat; only the kind sets it apart from Double.
bool IsFloatKind(TVarKind Kind) {
  return Kind == TVarKind::Single || Kind == TVarKind::Double || Kind == TVarKind::Date;
}

// The float rounded to the nearest integer (halves to even), when finite and
// within [Min, Max].
bool RoundToRange(double Value, std::int64_t Min, std::int64_t Max, std::int64_t& Out) {
  // NaN and the infinities have no integer value. On failure Out is left as it was.
  if (!std::isfinite(Value)) return false;
  // nearbyint follows the current rounding mode, by default halves to even: 2.5 gives 2 and 3.5
  // gives 4.
  const double rounded = std::nearbyint(Value);
  // 2^63 is the first double above every int64.
  if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) return false;
  // The cast is defined only after the range test above. Min and Max are compared as integers
  // because the largest int64 has no exact double.
  const auto value = static_cast<std::int64_t>(rounded);
  if (value < Min || value > Max) return false;
  Out = value;
  return true;
}

}  // namespace

Variant Variant::Null() {
  Variant v;
  v.FKind = TVarKind::Null;
  return v;
}

// Makes the factories for kinds kept in FInt. FromCurrency stores its argument unchanged, so it
// expects an amount already in ten-thousandths: 15000 stands for 1.5.
#define DATASET_VARIANT_FROM_INT(Name, Type, KindValue) \
  Variant Variant::Name(Type Value) {                   \
    Variant v;                                          \
    v.FKind = TVarKind::KindValue;                      \
    v.FInt = Value;                                     \
    return v;                                           \
  }
DATASET_VARIANT_FROM_INT(FromSmallInt, std::int16_t, SmallInt)
DATASET_VARIANT_FROM_INT(FromShortInt, std::int8_t, ShortInt)
DATASET_VARIANT_FROM_INT(FromByte, std::uint8_t, Byte)
DATASET_VARIANT_FROM_INT(FromWord, std::uint16_t, Word)
DATASET_VARIANT_FROM_INT(FromLongWord, std::uint32_t, LongWord)
DATASET_VARIANT_FROM_INT(FromCurrency, rtl::Currency, Currency)
#undef DATASET_VARIANT_FROM_INT

Variant Variant::FromSingle(float Value) {
  Variant v;
  v.FKind = TVarKind::Single;
  // A float widens to double exactly, so nothing is lost by storing it in FFloat.
  v.FFloat = Value;
  return v;
}

Variant Variant::FromDate(rtl::TDateTime Value) {
  Variant v;
  v.FKind = TVarKind::Date;
  v.FFloat = Value;
  return v;
}

Variant Variant::FromBytes(std::string Value) {
  Variant v;
  v.FKind = TVarKind::Bytes;
  v.FBytes = std::move(Value);
  return v;
}

Variant Variant::ArrayOf(std::vector<Variant> Elements, int LowBound) {
  Variant v;
  v.FKind = TVarKind::Array;
  // Each call allocates new storage, so the result starts out sharing its array with no other
  // variant.
  v.FArray = std::make_shared<TArray>();
  v.FArray->LowBound = LowBound;
  v.FArray->Elements = std::move(Elements);
  return v;
}

Variant Variant::ByteArray(std::string_view Bytes) {
  std::vector<Variant> elements;
  elements.reserve(Bytes.size());
  // Going through uint8_t keeps high bytes positive where char is signed: the byte 0xFF becomes
  // 255, not -1.
  for (const char c : Bytes)
    elements.push_back(FromByte(static_cast<std::uint8_t>(c)));
  Variant v = ArrayOf(std::move(elements));
  // Set after ArrayOf, which leaves the element kind at its default. With Byte here, SetElement
  // converts later values to Byte and rejects those outside 0..255.
  v.FArray->ElementKind = TVarKind::Byte;
  return v;
}

// Boolean and Date do not count as numbers here even though they are stored as such; VarSameValue
// has separate rules for both.
bool Variant::IsNumeric() const {
  return (IsIntegerKind(FKind) && FKind != TVarKind::Boolean) || FKind == TVarKind::Single ||
         FKind == TVarKind::Double || FKind == TVarKind::Currency;
}

const char* Variant::KindName(TVarKind Kind) {
  switch (Kind) {
    case TVarKind::Empty:
      return "Empty";
    case TVarKind::Null:
      return "Null";
    case TVarKind::SmallInt:
      return "SmallInt";
    case TVarKind::Integer:
      return "Integer";
    case TVarKind::Single:
      return "Single";
    case TVarKind::Double:
      return "Double";
    case TVarKind::Currency:
      return "Currency";
    case TVarKind::Date:
      return "Date";
    case TVarKind::Text:
      return "Text";
    case TVarKind::Boolean:
      return "Boolean";
    case TVarKind::ShortInt:
      return "ShortInt";
    case TVarKind::Byte:
      return "Byte";
    case TVarKind::Word:
      return "Word";
    case TVarKind::LongWord:
      return "LongWord";
    case TVarKind::Int64:
      return "Int64";
    case TVarKind::Bytes:
      return "Bytes";
    case TVarKind::Array:
      return "Array";
  }
  // Reached only when Kind holds a value outside the enumeration, as the switch covers the named
  // kinds.
  return "Unknown";
}

// Must throw on every path: AsDouble, AsCurrency and others end in this call with no return after
// it.
void Variant::RaiseCast(TVarKind Target) const {
  throw EVariantTypeCastError(std::string("A variant of type ") + KindName(FKind) +
                              " cannot be converted to " + KindName(Target));
}

// The common path for conversions to an integer kind. Min and Max are the limits of the target
// type, and Target only names the kind in the error text.
std::int64_t Variant::ToInt64(std::int64_t Min, std::int64_t Max, TVarKind Target) const {
  auto overflow = [&]() -> std::int64_t {
    throw EVariantOverflowError(std::string("The variant's value is out of range for ") +
                                KindName(Target));
  };
  std::int64_t value = 0;
  if (IsIntegerKind(FKind)) {
    value = FInt;
  } else if (IsFloatKind(FKind)) {
    if (!RoundToRange(FFloat, Min, Max, value)) overflow();
  } else if (FKind == TVarKind::Currency) {
    // Ten-thousandths to the nearest whole, halves to even.
    const std::int64_t whole = FInt / rtl::CurrencyScale;
    // The remainder takes the sign of the amount, hence the absolute value below. For -2.5
    // (-25000) whole is -2 and rest -5000, an exact half, and the even -2 stays; for -3.5 whole is
    // the odd -3, so it moves on to -4.
    const std::int64_t rest = FInt % rtl::CurrencyScale;
    value = whole;
    const std::int64_t twice = 2 * (rest < 0 ? -rest : rest);
    if (twice > rtl::CurrencyScale || (twice == rtl::CurrencyScale && whole % 2 != 0))
      value += rest < 0 ? -1 : 1;
  } else if (FKind == TVarKind::Empty) {
    value = 0;
  } else if (IsText()) {
    const std::string text = FKind == TVarKind::Text ? rtl::WideToAnsi(FText) : FBytes;
    double number = 0;
    // Whole numbers are tried first because a detour through double would lose digits above 2^53.
    // The branch is empty since the parse has already filled value. Text with a fraction falls to
    // the next test and is rounded.
    if (rtl::TryStrToInt64(text, value)) {
    } else if (rtl::TryStrToFloat(text, number, *rtl::FormatSettings())) {
      if (!RoundToRange(number, Min, Max, value)) overflow();
    } else {
      RaiseCast(Target);
    }
  } else {
    // Null and arrays end up here, whereas Empty counts as 0.
    RaiseCast(Target);
  }
  // Integers, Currency and whole-number text have not been held against the limits yet: a LongWord
  // of 4294967295 asked for as Integer throws here.
  if (value < Min || value > Max) overflow();
  return value;
}

std::int32_t Variant::AsInteger() const {
  return static_cast<std::int32_t>(ToInt64(std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max(),
                                           TVarKind::Integer));
}

std::int64_t Variant::AsInt64() const {
  return ToInt64(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                 TVarKind::Int64);
}

double Variant::AsDouble() const {
  // Integers beyond 2^53 may be rounded to a neighbouring double, which is why VarSameValue
  // compares integer kinds as int64.
  if (IsIntegerKind(FKind)) return static_cast<double>(FInt);
  if (IsFloatKind(FKind)) return FFloat;
  if (FKind == TVarKind::Currency)
    return static_cast<double>(FInt) / static_cast<double>(rtl::CurrencyScale);
  if (FKind == TVarKind::Empty) return 0;
  if (IsText()) {
    const std::string text = FKind == TVarKind::Text ? rtl::WideToAnsi(FText) : FBytes;
    double value = 0;
    if (!rtl::TryStrToFloat(text, value, *rtl::FormatSettings())) RaiseCast(TVarKind::Double);
    return value;
  }
  RaiseCast(TVarKind::Double);
}

rtl::Currency Variant::AsCurrency() const {
  // The result is in ten-thousandths, the same form FInt already has for this kind.
  if (FKind == TVarKind::Currency) return FInt;
  if (IsIntegerKind(FKind)) {
    rtl::Currency value = 0;
    // An integer has to be scaled up, 3 becoming 30000, and the product can leave 64 bits for
    // large values, so overflow is detected rather than left to wrap.
    if (__builtin_mul_overflow(FInt, rtl::CurrencyScale, &value)) {
      throw EVariantOverflowError("The variant's value is out of range for Currency");
    }
    return value;
  }
  if (FKind == TVarKind::Empty) return 0;
  if (IsText()) {
    const std::string text = FKind == TVarKind::Text ? rtl::WideToAnsi(FText) : FBytes;
    rtl::Currency value = 0;
    if (!rtl::TryStrToCurr(text, value, *rtl::FormatSettings())) RaiseCast(TVarKind::Currency);
    return value;
  }
  if (IsFloatKind(FKind)) {
    std::int64_t value = 0;
    // Scaling comes before rounding so that four decimals survive: 1.23456 becomes 12345.6, then
    // 12346, which stands for 1.2346.
    if (!RoundToRange(FFloat * static_cast<double>(rtl::CurrencyScale),
                      std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(), value)) {
      throw EVariantOverflowError("The variant's value is out of range for Currency");
    }
    return value;
  }
  RaiseCast(TVarKind::Currency);
}

rtl::TDateTime Variant::AsDateTime() const {
  // Text must be caught before the call to AsDouble, which would parse it as a number instead of a
  // date.
  if (IsText()) {
    const std::string text = FKind == TVarKind::Text ? rtl::WideToAnsi(FText) : FBytes;
    rtl::TDateTime value = 0;
    if (!rtl::TryStrToDateTime(text, value, *rtl::FormatSettings())) RaiseCast(TVarKind::Date);
    return value;
  }
  // AsDouble would refuse these kinds too, but its error would name Double as the target instead
  // of Date.
  if (FKind == TVarKind::Null || FKind == TVarKind::Array) RaiseCast(TVarKind::Date);
  return AsDouble();
}

bool Variant::AsBoolean() const {
  if (IsIntegerKind(FKind)) return FInt != 0;
  if (IsFloatKind(FKind)) return FFloat != 0;
  if (FKind == TVarKind::Currency) return FInt != 0;
  if (FKind == TVarKind::Empty) return false;
  if (IsText()) {
    const std::u16string text = FKind == TVarKind::Text ? FText : rtl::AnsiToWide(FBytes);
    // The words are tried before a number, in either case of letters. "0" then gives false and "2"
    // true, and other text drops out of the block to the cast error.
    if (rtl::WideSameText(text, u"True")) return true;
    if (rtl::WideSameText(text, u"False")) return false;
    double number = 0;
    if (rtl::TryStrToFloat(rtl::WideToAnsi(text), number, *rtl::FormatSettings()))
      return number != 0;
  }
  RaiseCast(TVarKind::Boolean);
}

std::u16string Variant::AsText() const {
  switch (FKind) {
    case TVarKind::Text:
      return FText;
    case TVarKind::Bytes:
      return rtl::AnsiToWide(FBytes);
    case TVarKind::Empty:
      return u"";
    case TVarKind::Boolean:
      // AsBoolean reads these same words back, so a Boolean survives a trip through text.
      return FInt != 0 ? u"True" : u"False";
    case TVarKind::Single:
    case TVarKind::Double:
      return rtl::AnsiToWide(rtl::FloatToStr(FFloat));
    case TVarKind::Currency:
      return rtl::AnsiToWide(rtl::CurrToStr(FInt));
    case TVarKind::Date:
      return rtl::AnsiToWide(rtl::FormatDateTime("c", FFloat, *rtl::FormatSettings()));
    case TVarKind::Null:
    case TVarKind::Array:
      // RaiseCast throws, so control does not run on into the default branch.
      RaiseCast(TVarKind::Text);
    // The integer kinds other than Boolean remain, each with its plain value in FInt.
    default:
      return rtl::AnsiToWide(rtl::IntToStr(FInt));
  }
}

std::string Variant::AsBytes() const {
  if (FKind == TVarKind::Bytes) return FBytes;
  if (FKind == TVarKind::Text) return rtl::WideToAnsi(FText);
  if (FKind == TVarKind::Array) {
    std::string bytes;
    bytes.reserve(FArray->Elements.size());
    for (const Variant& e : FArray->Elements) {
      // Each element has to fit one byte, whatever its own kind: the elements 65 and 66 give "AB",
      // while 256 or a Null element throws.
      const std::int64_t value = e.ToInt64(0, 255, TVarKind::Byte);
      bytes.push_back(static_cast<char>(value));
    }
    return bytes;
  }
  // Other kinds are written out as text, so the Integer 12 gives the two characters "12", not its
  // binary form.
  return rtl::WideToAnsi(AsText());
}

Variant Variant::ConvertTo(TVarKind Kind) const {
  // A clear variant comes back unchanged whatever kind is asked for, so converting Null does not
  // throw here as the As methods do.
  if (IsClear() || Kind == FKind) return *this;
  switch (Kind) {
    case TVarKind::Empty:
      return Variant();
    case TVarKind::Null:
      return Null();
    case TVarKind::SmallInt:
      // The limits match the target type, so the narrowing cast loses nothing: 40000 throws
      // instead of wrapping to a negative number. The other narrow kinds below work the same way.
      return FromSmallInt(static_cast<std::int16_t>(ToInt64(-32768, 32767, Kind)));
    case TVarKind::Integer:
      return Variant(AsInteger());
    case TVarKind::ShortInt:
      return FromShortInt(static_cast<std::int8_t>(ToInt64(-128, 127, Kind)));
    case TVarKind::Byte:
      return FromByte(static_cast<std::uint8_t>(ToInt64(0, 255, Kind)));
    case TVarKind::Word:
      return FromWord(static_cast<std::uint16_t>(ToInt64(0, 65535, Kind)));
    case TVarKind::LongWord:
      return FromLongWord(static_cast<std::uint32_t>(ToInt64(0, 4294967295LL, Kind)));
    case TVarKind::Int64:
      return Variant(AsInt64());
    case TVarKind::Single:
      // Precision is cut to that of a float here, and no range check is made as for the integer
      // kinds.
      return FromSingle(static_cast<float>(AsDouble()));
    case TVarKind::Double:
      return Variant(AsDouble());
    case TVarKind::Currency:
      return FromCurrency(AsCurrency());
    case TVarKind::Date:
      return FromDate(AsDateTime());
    case TVarKind::Boolean:
      return Variant(AsBoolean());
    case TVarKind::Text:
      return Variant(AsText());
    case TVarKind::Bytes:
      return FromBytes(AsBytes());
    case TVarKind::Array:
      // An array asked for as Array has already been returned at the top, so what gets here is
      // another kind, which cannot become one.
      break;
  }
  RaiseCast(Kind);
}

const Variant::TArray& Variant::Array() const {
  // The bounds and element methods go through this check, so FArray is not dereferenced for a
  // variant of another kind.
  if (FKind != TVarKind::Array) throw EVariantError("The variant is not an array");
  return *FArray;
}

int Variant::LowBound() const {
  return Array().LowBound;
}

int Variant::HighBound() const {
  // For an empty array this is one below LowBound, so a loop from low to high bound runs zero
  // times.
  return Array().LowBound + static_cast<int>(Array().Elements.size()) - 1;
}

int Variant::ElementCount() const {
  return static_cast<int>(Array().Elements.size());
}

TVarKind Variant::ElementKind() const {
  return Array().ElementKind;
}

const Variant& Variant::Element(int Index) const {
  const TArray& a = Array();
  // Index counts from LowBound, not from zero: with a low bound of 1, index 1 is offset 0. The
  // subtraction is done in 64 bits because two extreme ints could overflow.
  const std::int64_t offset = static_cast<std::int64_t>(Index) - a.LowBound;
  if (offset < 0 || offset >= static_cast<std::int64_t>(a.Elements.size())) {
    throw EVariantBadIndexError(
        "Variant array index " + std::to_string(Index) + " out of bounds " +
        std::to_string(a.LowBound) + ".." +
        std::to_string(a.LowBound + static_cast<int>(a.Elements.size()) - 1));
  }
  return a.Elements[static_cast<std::size_t>(offset)];
}

void Variant::SetElement(int Index, Variant Value) {
  // Called only for its exceptions. It must come first, so that a bad index or a variant that is
  // no array throws before storage is copied or written.
  Element(Index);  // bounds
  // Copies of a variant may point at the same TArray. Taking a copy of its own before the write
  // keeps the change from showing up in the others.
  if (FArray.use_count() > 1) FArray = std::make_shared<TArray>(*FArray);
  // Empty as element kind means that elements of mixed kinds are allowed. Otherwise the value
  // takes on the array's kind or throws, before the old element is touched; clear values pass
  // unconverted.
  if (FArray->ElementKind != TVarKind::Empty) Value = Value.ConvertTo(FArray->ElementKind);
  FArray->Elements[static_cast<std::size_t>(Index - FArray->LowBound)] = std::move(Value);
}

bool Variant::operator==(const Variant& Other) const {
  // No conversion is tried: an Integer 1 and an Int64 1 differ here, though VarSameValue finds
  // them equal.
  if (FKind != Other.FKind) return false;
  switch (FKind) {
    case TVarKind::Empty:
    case TVarKind::Null:
      return true;
    case TVarKind::Single:
    case TVarKind::Double:
    case TVarKind::Date:
      // Follows floating-point rules, so a NaN is not equal even to itself.
      return FFloat == Other.FFloat;
    case TVarKind::Text:
      return FText == Other.FText;
    case TVarKind::Bytes:
      return FBytes == Other.FBytes;
    case TVarKind::Array:
      // The low bound and element kind count too, so arrays with the same elements but different
      // bounds are unequal.
      return FArray->LowBound == Other.FArray->LowBound &&
             FArray->ElementKind == Other.FArray->ElementKind &&
             FArray->Elements == Other.FArray->Elements;
    default:
      return FInt == Other.FInt;
  }
}

std::u16string VarToText(const Variant& Value) {
  // Turns Null into an empty string, where AsText would throw. An array still throws.
  return Value.IsClear() ? std::u16string() : Value.AsText();
}

bool VarSameValue(const Variant& A, const Variant& B, bool IgnoreCase) {
  // Null equals Null and Empty equals Empty, but the two do not equal each other or a value such
  // as 0 or an empty text.
  if (A.IsClear() || B.IsClear()) return A.Kind() == B.Kind();
  if (A.IsArray() || B.IsArray()) {
    // Only the count has to agree. Elements are paired by position from each array's own low
    // bound, so 0..2 can equal 1..3, unlike in operator==.
    if (!A.IsArray() || !B.IsArray() || A.ElementCount() != B.ElementCount()) return false;
    for (int i = 0; i < A.ElementCount(); ++i)
      if (!VarSameValue(A.Element(A.LowBound() + i), B.Element(B.LowBound() + i), IgnoreCase))
        return false;
    return true;
  }
  if (A.IsText() && B.IsText()) {
    return IgnoreCase ? rtl::WideSameText(A.AsText(), B.AsText()) : A.AsText() == B.AsText();
  }
  // The order of the tests picks the type both sides are converted to: Boolean, then int64,
  // Currency, Date and last Double. A Boolean True therefore equals the Integer 2, as both read as
  // true.
  try {
    if (A.Kind() == TVarKind::Boolean || B.Kind() == TVarKind::Boolean)
      return A.AsBoolean() == B.AsBoolean();
    // After the exclusions only integer kinds are left on both sides. Comparing them as int64
    // keeps large values apart that would round to the same double.
    if ((A.IsNumeric() || A.Kind() == TVarKind::Date) &&
        (B.IsNumeric() || B.Kind() == TVarKind::Date) && A.Kind() != TVarKind::Single &&
        A.Kind() != TVarKind::Double && B.Kind() != TVarKind::Single &&
        B.Kind() != TVarKind::Double && A.Kind() != TVarKind::Date && B.Kind() != TVarKind::Date &&
        A.Kind() != TVarKind::Currency && B.Kind() != TVarKind::Currency) {
      return A.AsInt64() == B.AsInt64();
    }
    // The other side is rounded to four decimals, so a Double of 1.00001 equals a Currency of 1.
    if (A.Kind() == TVarKind::Currency || B.Kind() == TVarKind::Currency)
      return A.AsCurrency() == B.AsCurrency();
    if (A.Kind() == TVarKind::Date || B.Kind() == TVarKind::Date)
      return A.AsDateTime() == B.AsDateTime();
    // Text against a number arrives here and is parsed, so the text "5" equals the Integer 5.
    return A.AsDouble() == B.AsDouble();
  } catch (const EVariantError&) {
    // A value that cannot be converted, such as the text "abc" against 5, counts as different and
    // raises no error for the caller.
    return false;
  }
}

}  // namespace dataset
