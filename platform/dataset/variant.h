#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"

namespace dataset {

// The kinds of value a Variant holds.
enum class TVarKind : std::uint8_t {
  Empty,     // unassigned
  Null,      // no value
  SmallInt,  // 16-bit integer
  Integer,   // 32-bit integer
  Single,    // 32-bit float
  Double,    // 64-bit float
  Currency,  // rtl::Currency
  Date,      // rtl::TDateTime
  Text,      // UTF-16 text
  Boolean,
  ShortInt,  // 8-bit integer
  Byte,      // unsigned 8-bit
  Word,      // unsigned 16-bit
  LongWord,  // unsigned 32-bit
  Int64,
  Bytes,  // 8-bit bytes (an 8-bit string)
  Array,  // an array of variants with a lower bound
};

// A tagged value: the framework's variant. It converts between its kinds by
// the rules below and raises EVariantTypeCastError for a conversion it
// refuses (Null to anything but Null, an array to a scalar, a text that is no
// number to a number) and EVariantOverflowError for a value outside the
// target's range. Texts read and written as numbers and dates follow the
// process's format settings.
//
//   to integers   Empty 0; integers as they are; floats, currency and dates
//                 rounded to the nearest (halves to even); Boolean 1 or 0;
//                 text and bytes read as integers, else as floats and rounded
//   to Double     likewise, currency and dates as their numbers
//   to Currency   the nearest ten-thousandth; text read as a currency value
//   to Date       numbers as day values; text read as a date and time
//   to Boolean    numbers: not 0; text "True"/"False" in any case, or a number
//   to Text       integers in decimal, floats in the general form, currency
//                 in its general form, a date (without a time of day) in the
//                 short date form, else date and time; "True"/"False";
//                 bytes as Windows-1252 text; Empty ""
//   to Bytes      bytes as they are; a byte array's elements; text as
//                 Windows-1252 ("?" for what the code page lacks); others
//                 through Text
//
// An array holds its elements with a lower bound and an element kind (the
// kind of every element, or Empty for mixed variants); elements are read
// and written with bounds checks (EVariantBadIndexError).
class Variant {
 public:
  Variant() = default;
  Variant(int Value) : FKind(TVarKind::Integer), FInt(Value) {}
  Variant(std::int64_t Value) : FKind(TVarKind::Int64), FInt(Value) {}
  Variant(double Value) : FKind(TVarKind::Double), FFloat(Value) {}
  Variant(bool Value) : FKind(TVarKind::Boolean), FInt(Value ? 1 : 0) {}
  Variant(std::u16string Value) : FKind(TVarKind::Text), FText(std::move(Value)) {}
  Variant(const char16_t* Value) : FKind(TVarKind::Text), FText(Value) {}
  Variant(const char*) = delete;  // say Text or Bytes

  static Variant Null();
  static Variant FromSmallInt(std::int16_t Value);
  static Variant FromShortInt(std::int8_t Value);
  static Variant FromByte(std::uint8_t Value);
  static Variant FromWord(std::uint16_t Value);
  static Variant FromLongWord(std::uint32_t Value);
  static Variant FromSingle(float Value);
  static Variant FromCurrency(rtl::Currency Value);
  static Variant FromDate(rtl::TDateTime Value);
  static Variant FromBytes(std::string Value);
  // An array of the given elements, the first at index LowBound.
  static Variant ArrayOf(std::vector<Variant> Elements, int LowBound = 0);
  // An array of Byte elements.
  static Variant ByteArray(std::string_view Bytes);

  TVarKind Kind() const { return FKind; }
  bool IsEmpty() const { return FKind == TVarKind::Empty; }
  bool IsNull() const { return FKind == TVarKind::Null; }
  // Empty or Null.
  bool IsClear() const { return FKind == TVarKind::Empty || FKind == TVarKind::Null; }
  bool IsArray() const { return FKind == TVarKind::Array; }
  bool IsNumeric() const;
  bool IsText() const { return FKind == TVarKind::Text || FKind == TVarKind::Bytes; }

  std::int32_t AsInteger() const;
  std::int64_t AsInt64() const;
  double AsDouble() const;
  rtl::Currency AsCurrency() const;
  rtl::TDateTime AsDateTime() const;
  bool AsBoolean() const;
  std::u16string AsText() const;
  std::string AsBytes() const;
  // A copy of another kind (Empty and Null as they are; Array refused).
  Variant ConvertTo(TVarKind Kind) const;

  // Arrays.
  int LowBound() const;
  int HighBound() const;
  int ElementCount() const;
  TVarKind ElementKind() const;
  const Variant& Element(int Index) const;
  void SetElement(int Index, Variant Value);

  // The same kind and the same value (arrays element by element).
  bool operator==(const Variant& Other) const;
  bool operator!=(const Variant& Other) const { return !(*this == Other); }

  static const char* KindName(TVarKind Kind);

 private:
  struct TArray {
    int LowBound = 0;
    TVarKind ElementKind = TVarKind::Empty;
    std::vector<Variant> Elements;
  };
  [[noreturn]] void RaiseCast(TVarKind Target) const;
  std::int64_t ToInt64(std::int64_t Min, std::int64_t Max, TVarKind Target) const;
  const TArray& Array() const;

  TVarKind FKind = TVarKind::Empty;
  std::int64_t FInt = 0;
  double FFloat = 0;
  std::u16string FText;
  std::string FBytes;
  std::shared_ptr<TArray> FArray;
};

// The value as text, "" for Empty and Null.
std::u16string VarToText(const Variant& Value);

// Whether two values are the same in value across kinds (numbers as
// numbers, texts as texts, with IgnoreCase without regard to case); Null and
// Empty equal only themselves.
bool VarSameValue(const Variant& A, const Variant& B, bool IgnoreCase = false);

}  // namespace dataset
