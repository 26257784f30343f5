#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/data_types.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"

namespace morvat {

// The engine's text forms of dates, times, timestamps, booleans and decimal
// numbers, which do not depend on the user's regional settings:
//   date       2024-03-07 (the year with at least four digits)
//   time       hh:mm[:ss[.ms]] with an optional AM or PM in 12-hour form
//   timestamp  date, one blank, time
//   boolean    True, False
//   numbers    "." as the decimal separator
// and the date, time and decimal formats that the caller chooses for text
// import and export.
//
// Engine values: a date is a signed 32-bit day number with 0001-01-01 as day
// 1 (1899-12-30 is day 693594); a time is signed 32-bit milliseconds of the
// day; a timestamp is a double holding day number x 86,400,000 + milliseconds
// of the day. These are not the class library's TDateTime.
//
// Readers raise rtl::EConvertError, the platform's conversion error, with the
// messages "'<text>' is not a valid date", "... valid time", "... valid date
// and time" and "... valid boolean"; number readers raise the class library's
// own conversion error.

// Raises rtl::EConvertError with Format, each "%s" replaced by the next of
// Arguments ("%%" stands for "%").
[[noreturn]] void RaiseConvertError(std::string_view Format,
                                    std::initializer_list<std::string_view> Arguments);

// Writers. A date before day 1, a time outside 0..86,399,999 or a timestamp
// that is not finite or splits into such parts raise the matching error with
// the number as text.
std::string DateToEngineStr(std::int32_t Date);
// 24-hour form: hh:mm, then ":ss" when the seconds or milliseconds are not 0,
// then "." and the milliseconds without leading zeros when they are not 0
// (7 ms is ".7", 50 ms ".50"). 12-hour form: hours 01..12, then " AM" or
// " PM" (midnight 12:00 AM, noon 12:00 PM).
std::string TimeToEngineStr(bool TwentyFourHour, std::int32_t Time);
std::string DateTimeToEngineStr(bool TwentyFourHour, double DateTime);

// Readers. A date is year "-" month "-" day as decimal integers; a time is
// hour ":" minute [":" second ["." milliseconds]] with an optional "AM" or
// "PM" anywhere in any case (".5" is 5 ms, ".50" 50 ms). A timestamp is a
// date, a blank and a time; without a blank, a time (on 1899-12-30) when the
// text has ":", otherwise a date (at midnight).
std::int32_t EngineStrToDate(std::string_view Text);
std::int32_t EngineStrToTime(std::string_view Text);
double EngineStrToDateTime(std::string_view Text);

std::string BooleanToEngineStr(bool Value);
// "TRUE" or "FALSE" in any case.
bool EngineStrToBoolean(std::string_view Text);

// The general float form (15 significant digits, an exponent when needed) and
// the currency form (at most four decimals), with "." as decimal separator.
std::string FloatToEngineStr(double Value);
std::string CurrToEngineStr(std::int64_t Value);
// Every "." becomes the process's decimal separator, and the text is read
// under the process's format settings: under a "," separator "1.5" and "1,5"
// both read as 1.5. EngineStrToCurr returns ten-thousandths.
double EngineStrToFloat(std::string_view Text);
std::int64_t EngineStrToCurr(std::string_view Text);

// The buffer routines below work on a buffer of BufferSize bytes that holds
// zero-terminated text (the whole buffer when it has no zero) or a value in
// its little-endian record form (date and time 4 bytes, timestamp and float
// 8, BCD 34). A buffer too small for the result is left unchanged and the
// result is false.

// Reads the text as an engine literal of DataType (date, time, timestamp) and
// writes the value over it. When the text does not convert, writes 1899-12-30
// 00:00 (day 693594, 0 ms, or that moment as a timestamp) and returns false.
// Other data types: true, buffer unchanged.
bool ConvertEngineDateTimeLiteral(char* Buffer, std::size_t BufferSize, std::uint8_t DataType);

// Caller-chosen formats, for text import and export.
//
// ParseDateWithFormat: DateFormat's letters d, m and y (either case) give the
// order of up to three parts, its first other character that is not a blank
// the separator. A year of one or two characters goes through the process's
// two-digit-year window. ParseTimeWithFormat: TimeFormat's letters h, m
// (minute), s and z give up to four parts; "am" or "pm" (A or P followed by
// M) in it switch to 12-hour reading. ParseDateTimeWithFormats: the text
// before the first blank is the date, the rest the time. Failures raise the
// date, time or date-and-time error.
std::int32_t ParseDateWithFormat(std::string_view Text, std::string_view DateFormat);
std::int32_t ParseTimeWithFormat(std::string_view Text, std::string_view TimeFormat);
double ParseDateTimeWithFormats(std::string_view Text, std::string_view DateFormat,
                                std::string_view TimeFormat);

// Like ConvertEngineDateTimeLiteral, reading with the formats above.
// (TImportFormats below reads many values with the formats read once.)
bool ImportDateTimeField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                         std::string_view DateFormat, std::string_view TimeFormat);
// Writes a date, time or timestamp value as text over the buffer, formatted
// under the process's format settings: a date with DateFormat, a time with
// TimeFormat, a timestamp with both joined by a blank. When the value cannot
// be formatted or the text does not fit, the text is empty and the result
// false. Other data types: true, buffer unchanged.
bool ExportDateTimeField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                         std::string_view DateFormat, std::string_view TimeFormat);

// Decimal text with a caller-chosen decimal character: it takes the place of
// the process's decimal separator before reading and after writing.
double ImportFloatStr(std::string_view Text, char DecimalChar);
std::int64_t ImportCurrStr(std::string_view Text, char DecimalChar);
std::string ExportFloatStr(double Value, char DecimalChar);
std::string ExportCurrStr(std::int64_t Value, char DecimalChar);

// Float: the text read as a double; BCD: read as a currency value and stored
// as a BCD value with Scale places. When the text does not convert, 0 is
// written and the result is false. Other data types: true, buffer unchanged.
bool ImportNumberField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                       std::uint8_t Scale, char DecimalChar);
// Writes a float or BCD value as text over the buffer (the general float or
// currency form). When it cannot be written or does not fit, the text is
// empty and the result false. Other data types: true, buffer unchanged.
bool ExportNumberField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                       char DecimalChar);

// A date or time format as the readers above take it: its parts in order,
// its separator, and whether it asks for 12-hour reading.
struct TDateTimeFormatParts {
  // Slots[i]: which value the text's piece i gives (for a date 0 day, 1
  // month, 2 year; for a time 0 hour, 1 minute, 2 second, 3 millisecond).
  std::uint8_t Count = 0;
  std::uint8_t Slots[4] = {};
  // The piece of the year's last part; -1 when the format has no year.
  std::int8_t YearPiece = -1;
  char Separator = 0;
  bool HasSeparator = false;
  bool TwelveHour = false;
  // The format was not empty (a timestamp needs both formats).
  bool Given = false;
};

// The import formats above read once, under the process's format settings
// as they are when it is made, for reading many values: DateTimeField and
// NumberField write what ImportDateTimeField and ImportNumberField write.
class TImportFormats {
 public:
  TImportFormats(std::string_view DateFormat, std::string_view TimeFormat, char DecimalChar);

  // The text is the first TextLength bytes of the buffer, with no zero byte
  // among them (what ImportDateTimeField and ImportNumberField read is the
  // buffer's text up to its first zero).
  bool DateTimeField(char* Buffer, std::size_t BufferSize, std::size_t TextLength,
                     std::uint8_t DataType) const;
  bool NumberField(char* Buffer, std::size_t BufferSize, std::size_t TextLength,
                   std::uint8_t DataType, std::uint8_t Scale) const;

 private:
  std::shared_ptr<const rtl::TFormatSettings> FSettings;
  TDateTimeFormatParts FDateParts;
  TDateTimeFormatParts FTimeParts;
  char FDecimalChar;
  // Neither decimal point is a character of the number itself, so that plain
  // decimal texts can be read without a copy.
  bool FPlainDecimals = false;
};

// The export formats above read once, under the process's format settings as
// they are when it is made, for writing many values: DateTimeField and
// NumberField write what ExportDateTimeField and ExportNumberField write.
class TExportFormats {
 public:
  TExportFormats(std::string_view DateFormat, std::string_view TimeFormat, char DecimalChar);

  bool DateTimeField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType);
  bool NumberField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType);

 private:
  std::shared_ptr<const rtl::TFormatSettings> FSettings;
  rtl::TDateTimeFormat FDateFormat;
  rtl::TDateTimeFormat FTimeFormat;
  char FDecimalChar;
  std::string FText;
};

}  // namespace morvat
