// The date and time fields: values as rtl::TDateTime, native forms as the
// dataset converts them.

#include <cmath>

#include "platform/dataset/dataset.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

TDateTimeField::TDateTimeField(TComponent* AOwner) : TField(AOwner) {
  SetFieldType(ftDateTime);
}
TDateTimeField::~TDateTimeField() = default;

namespace {

// AsDateTime through the dataset: GetData in value form, or the dataset's
// DataConvert of the native form read in place (InPlace). Apart, so that the
// usual read keeps its value in a register.
[[gnu::noinline]] rtl::TDateTime DateTimeThroughDataSet(const TDateTimeField& Field,
                                                        const std::uint8_t* InPlace) {
  // Stays 0 if GetData finds null, which matches what AsDateTime returns for null on its direct
  // path.
  rtl::TDateTime value = 0;
  if (InPlace == nullptr)
    Field.GetData(&value, false);
  else
    Field.DataSet()->DataConvert(const_cast<TDateTimeField*>(&Field), InPlace, &value, false);
  return value;
}

}  // namespace

// Takes the shortest way that applies: the native value decoded in place, the dataset's conversion
// of that value when its forms aren't the standard ones, or a full GetData when nothing can be
// read in place. Null gives 0, which is also a valid value, so callers that care must ask IsNull.
rtl::TDateTime TDateTimeField::AsDateTime() const {
  const std::uint8_t* data = nullptr;
  if (!ReadsInPlace(data)) [[unlikely]]
    return DateTimeThroughDataSet(*this, nullptr);
  if (data == nullptr) return 0;
  if (!StandardDateTimeValues()) [[unlikely]]
    return DateTimeThroughDataSet(*this, data);
  return TDataSet::NativeDateTimeValue(DataType(), data);
}

void TDateTimeField::SetAsDateTime(rtl::TDateTime Value) {
  // NaN and the infinities are refused here. The value is then passed on in value form, and the
  // dataset makes the native form.
  if (!std::isfinite(Value)) RangeError(rtl::FloatToStr(Value), "0001-01-01", "9999-12-31");
  SetData(&Value, false);
}

double TDateTimeField::AsFloat() const {
  return AsDateTime();
}

void TDateTimeField::SetAsFloat(double Value) {
  SetAsDateTime(Value);
}

std::u16string TDateTimeField::AsString() const {
  std::u16string text;
  // Uses the text for editing, so DisplayFormat has no effect on AsString, and null gives an empty
  // string.
  GetText(text, false);
  return text;
}

// Empty text means null. The field's type selects the parser, and a text it can't read raises an
// error that quotes the original Value; the stored value is then unchanged, because SetAsDateTime
// comes last.
void TDateTimeField::SetAsString(const std::u16string& Value) {
  if (Value.empty()) {
    Clear();
    return;
  }
  const std::string text = rtl::WideToAnsi(Value);
  const auto settings = Settings();
  rtl::TDateTime value = 0;
  switch (DataType()) {
    case ftDate:
      if (!rtl::TryStrToDate(text, value, *settings)) ConvertError(messages::NotADate, Value);
      break;
    case ftTime:
      if (!rtl::TryStrToTime(text, value, *settings)) ConvertError(messages::NotATime, Value);
      break;
    default:
      if (!rtl::TryStrToDateTime(text, value, *settings))
        ConvertError(messages::NotADateTime, Value);
      break;
  }
  SetAsDateTime(value);
}

Variant TDateTimeField::GetAsVariant() const {
  return Variant::FromDate(AsDateTime());
}

void TDateTimeField::SetVarValue(const Variant& Value) {
  SetAsDateTime(Value.AsDateTime());
}

void TDateTimeField::GetText(std::u16string& Text, bool DisplayText) const {
  rtl::TDateTime value = 0;
  // Null is recognised by the result of GetData, not by the value, since 0 is a date and time like
  // others.
  if (!GetData(&value, false)) {
    Text.clear();
    return;
  }
  std::string format;
  // DisplayFormat counts only for showing. Text for editing keeps the default of the type, so that
  // it doesn't depend on a format that the parsers in SetAsString may not read.
  if (DisplayText && !DisplayFormat.empty()) {
    format = rtl::WideToAnsi(DisplayFormat);
  } else {
    switch (DataType()) {
      case ftDate:
        format = "ddddd";
        break;
      case ftTime:
        format = "tt";
        break;
      default:
        format = "c";
        break;
    }
  }
  Text = rtl::AnsiToWide(rtl::FormatDateTime(format, value, *Settings()));
}

TDateField::TDateField(TComponent* AOwner) : TDateTimeField(AOwner) {
  // Replaces the ftDateTime set by the base constructor. The type is the only difference from the
  // base class, and it selects the parser and the default format.
  SetFieldType(ftDate);
}
TDateField::~TDateField() = default;

TTimeField::TTimeField(TComponent* AOwner) : TDateTimeField(AOwner) {
  SetFieldType(ftTime);
}
TTimeField::~TTimeField() = default;

}  // namespace dataset
