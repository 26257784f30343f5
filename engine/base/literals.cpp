#include "engine/base/literals.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/base/ansi_case.h"
#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/name_helpers.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/numbers.h"

namespace morvat {

namespace {

constexpr double MSecsPerDay = rtl::MSecsPerDay;
// 1899-12-30 00:00, the value written for a literal that does not convert.
constexpr std::int32_t FallbackDate = rtl::DateDelta;

constexpr const char* InvalidDate = "'%s' is not a valid date";
constexpr const char* InvalidTime = "'%s' is not a valid time";
constexpr const char* InvalidDateTime = "'%s' is not a valid date and time";
constexpr const char* InvalidBoolean = "'%s' is not a valid boolean";

// The engine's own number forms use "." whatever the process's settings.
const rtl::TFormatSettings& EngineFormatSettings() {
  static const rtl::TFormatSettings settings;
  return settings;
}

void ReplaceChar(std::string& Text, char From, char To) {
  for (char& c : Text) {
    if (c == From) c = To;
  }
}

std::string Padded(std::int64_t Value, std::size_t Width) {
  std::string digits = rtl::IntToStr(Value);
  if (digits.size() < Width) digits.insert(0, Width - digits.size(), '0');
  return digits;
}

// ---- Engine values ----

bool TryEncodeEngineDate(int Year, int Month, int Day, std::int32_t& Date) {
  rtl::TDateTime value;
  if (!rtl::TryEncodeDate(Year, Month, Day, value)) return false;
  Date = static_cast<std::int32_t>(value) + rtl::DateDelta;
  return true;
}

bool TryEncodeEngineTime(int Hour, int Min, int Sec, int MSec, std::int32_t& Time) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 ||
      MSec > 999) {
    return false;
  }
  Time = ((Hour * 60 + Min) * 60 + Sec) * 1000 + MSec;
  return true;
}

double EngineTimeStamp(std::int32_t Date, std::int32_t Time) {
  return Date * MSecsPerDay + Time;
}

// ---- Record forms in buffers ----

std::string_view BufferText(const char* Buffer, std::size_t BufferSize) {
  return std::string_view(Buffer, strnlen(Buffer, BufferSize));
}

// Bytes of a value of a date-time or number data type; 0 for other types.
std::size_t ValueSize(std::uint8_t DataType) {
  switch (DataType) {
    case dtDate:
    case dtTime:
      return 4;
    case dtFloat:
    case dtTimestamp:
      return 8;
    case dtBCD:
      return BcdSize;
    default:
      return 0;
  }
}

// Writes Text and its terminator, or an empty text when it does not fit.
bool StoreText(char* Buffer, std::size_t BufferSize, const std::string& Text) {
  if (Text.size() < BufferSize) {
    std::memcpy(Buffer, Text.c_str(), Text.size() + 1);
    return true;
  }
  if (BufferSize > 0) Buffer[0] = 0;
  return false;
}

// Reads the text of a date, time or timestamp buffer with the readers given
// and writes the value; on a conversion error writes 1899-12-30 00:00.
template <typename DateReader, typename TimeReader, typename DateTimeReader>
bool ReadDateTimeField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                       DateReader ReadDate, TimeReader ReadTime, DateTimeReader ReadDateTime) {
  if (DataType != dtDate && DataType != dtTime && DataType != dtTimestamp) {
    return true;
  }
  if (BufferSize < ValueSize(DataType)) return false;
  const std::string text(BufferText(Buffer, BufferSize));
  try {
    if (DataType == dtDate) {
      StoreLE<std::int32_t>(Buffer, ReadDate(text));
    } else if (DataType == dtTime) {
      StoreLE<std::int32_t>(Buffer, ReadTime(text));
    } else {
      StoreLE<double>(Buffer, ReadDateTime(text));
    }
    return true;
  } catch (const rtl::Exception&) {
    if (DataType == dtTimestamp) {
      StoreLE<double>(Buffer, EngineTimeStamp(FallbackDate, 0));
    } else {
      StoreLE<std::int32_t>(Buffer, DataType == dtDate ? FallbackDate : 0);
    }
    return false;
  }
}

// ---- Caller-chosen formats ----

bool IsPartLetter(char Upper, std::string_view Letters) {
  // A plain loop: the letters are few, and a library search per character of
  // every value read shows in imports.
  for (const char letter : Letters)
    if (letter == Upper) return true;
  return false;
}

TDateTimeFormatParts ScanFormat(std::string_view Format, std::string_view PartLetters,
                                std::size_t MaxParts, bool AmPmMarkers) {
  TDateTimeFormatParts parts;
  parts.Given = !Format.empty();
  char last = 0;  // the letter of the last part
  for (std::size_t i = 0; i < Format.size(); ++i) {
    const char c = Format[i];
    const char upper = AnsiUpperChar(c);
    if (AmPmMarkers && (upper == 'A' || upper == 'P') && i + 1 < Format.size() &&
        AnsiUpperChar(Format[i + 1]) == 'M') {
      parts.TwelveHour = true;
      ++i;
      continue;
    }
    if (c == ' ') continue;
    if (IsPartLetter(upper, PartLetters)) {
      if ((parts.Count == 0 || last != upper) && parts.Count < MaxParts) {
        if (upper == 'Y') parts.YearPiece = static_cast<std::int8_t>(parts.Count);
        parts.Slots[parts.Count++] = static_cast<std::uint8_t>(PartLetters.find(upper));
        last = upper;
      }
    } else if (!parts.HasSeparator) {
      parts.Separator = c;
      parts.HasSeparator = true;
    }
  }
  return parts;
}

TDateTimeFormatParts ScanDateFormat(std::string_view Format) {
  return ScanFormat(Format, "DMY", 3, false);
}

TDateTimeFormatParts ScanTimeFormat(std::string_view Format) {
  return ScanFormat(Format, "HMSZ", 4, true);
}

// The place of C in Text, or npos. A plain loop: the texts are short, and a
// library search costs a call for each piece of every value read.
std::size_t FindChar(std::string_view Text, char C) {
  for (std::size_t i = 0; i < Text.size(); ++i)
    if (Text[i] == C) return i;
  return std::string_view::npos;
}

// Reads a piece as rtl::TryStrToInt does; digits alone, too few to overflow,
// without the call.
bool ReadPiece(std::string_view Piece, std::int32_t& Value) {
  if (Piece.empty() || Piece.size() > 9) return rtl::TryStrToInt(Piece, Value);
  std::int32_t value = 0;
  for (const char c : Piece) {
    if (c < '0' || c > '9') return rtl::TryStrToInt(Piece, Value);
    value = value * 10 + (c - '0');
  }
  Value = value;
  return true;
}

// Reads each part's piece as a number into Values, at the part's slot. False
// when a piece is no number.
template <typename Piece>
bool ReadPartValues(const TDateTimeFormatParts& Parts, const Piece* Pieces, std::int32_t* Values) {
  for (std::size_t i = 0; i < Parts.Count; ++i)
    if (!ReadPiece(Pieces[i], Values[Parts.Slots[i]])) return false;
  return true;
}

// The half of the day that a time in 12-hour form names.
enum class TDayHalf { None, Morning, Afternoon };

// Reads the marker of a 12-hour time: when the text holds "AM" (any case)
// those two characters are removed and it is a morning time; else "PM"
// likewise makes it an afternoon time.
TDayHalf TakeDayHalf(std::string& Text) {
  const std::string upper = AnsiUpperCase(Text);
  if (const std::size_t at = upper.find("AM"); at != upper.npos) {
    Text.erase(at, 2);
    return TDayHalf::Morning;
  }
  if (const std::size_t at = upper.find("PM"); at != upper.npos) {
    Text.erase(at, 2);
    return TDayHalf::Afternoon;
  }
  return TDayHalf::None;
}

// Makes Hour the hour of the day: 12 becomes 0 in the morning and other
// hours gain 12 in the afternoon. An hour outside the day stays invalid
// (false): the 12-hour form must not move -1 PM to 11:00, nor overflow on a
// huge hour.
bool ApplyDayHalf(std::int32_t& Hour, TDayHalf Half) {
  if (Hour < 0 || Hour > 23) return false;
  if (Half == TDayHalf::Morning && Hour == 12) Hour = 0;
  if (Half == TDayHalf::Afternoon && Hour != 12) Hour += 12;
  return true;
}

// The pieces of a date or time text in their commonest form, read in one
// pass: runs of one to nine digits, split by the separator and, for a time
// (Dot), by "." once no separator follows. Gives the runs' values and
// lengths and returns how many there are; 0 when the text has another form
// or more than MaxRuns runs, or the format more parts than the text has
// runs. Where it returns more than 0, the pieces that the readers below cut
// are these runs and read as these values.
std::size_t ReadDigitRuns(std::string_view Text, const TDateTimeFormatParts& Parts, bool Dot,
                          std::size_t MaxRuns, std::int32_t* Values, std::size_t* Lengths) {
  const char separator = Parts.Separator;
  if (!Parts.HasSeparator || (separator >= '0' && separator <= '9')) return 0;
  const char* p = Text.data();
  const char* const end = p + Text.size();
  std::size_t runs = 0;
  bool dotted = false;  // a "." has split: no separator may follow
  for (;;) {
    const char* const start = p;
    std::uint32_t value = 0;  // wraps harmlessly on a run too long to take
    while (p != end && *p >= '0' && *p <= '9')
      value = value * 10 + static_cast<std::uint32_t>(*p++ - '0');
    const auto length = static_cast<std::size_t>(p - start);
    if (length == 0 || length > 9) return 0;
    Values[runs] = static_cast<std::int32_t>(value);
    Lengths[runs++] = length;
    if (p == end) break;
    const char c = *p++;
    if (c == separator) {
      if (dotted) return 0;
    } else if (Dot && c == '.') {
      dotted = true;
    } else {
      return 0;
    }
    if (runs == MaxRuns) return 0;
  }
  return runs >= Parts.Count ? runs : 0;
}

// A year of one or two characters goes through the window of Window years.
bool TryParseDate(std::string_view Text, const TDateTimeFormatParts& Parts, int Window,
                  std::int32_t& Date) {
  std::int32_t runs[3];
  std::size_t runLengths[3];
  if (ReadDigitRuns(Text, Parts, /*Dot=*/false, 3, runs, runLengths) != 0) {
    std::int32_t values[3] = {};  // day, month, year
    for (std::size_t i = 0; i < Parts.Count; ++i)
      values[Parts.Slots[i]] = runs[i];
    auto& [day, month, year] = values;
    const std::size_t yearChars = Parts.YearPiece < 0 ? 4 : runLengths[Parts.YearPiece];
    if (yearChars <= 2) year = rtl::ExpandTwoDigitYear(year, rtl::CurrentYear(), Window);
    return TryEncodeEngineDate(year, month, day, Date);
  }
  std::string_view pieces[3];
  std::string_view rest = Text;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t at = Parts.HasSeparator ? FindChar(rest, Parts.Separator) : rest.npos;
    pieces[i] = rest.substr(0, at);
    rest = at == rest.npos ? std::string_view() : rest.substr(at + 1);
  }
  pieces[2] = rest;

  std::int32_t values[3] = {};  // day, month, year
  if (!ReadPartValues(Parts, pieces, values)) return false;
  auto& [day, month, year] = values;
  const std::size_t yearChars = Parts.YearPiece < 0 ? 4 : pieces[Parts.YearPiece].size();
  if (yearChars <= 2 && year >= 0) year = rtl::ExpandTwoDigitYear(year, rtl::CurrentYear(), Window);
  return TryEncodeEngineDate(year, month, day, Date);
}

bool TryParseTime(std::string_view Text, const TDateTimeFormatParts& Parts, std::int32_t& Time) {
  std::int32_t runs[4];
  std::size_t runLengths[4];
  if (!Parts.TwelveHour && ReadDigitRuns(Text, Parts, /*Dot=*/true, 4, runs, runLengths) != 0) {
    std::int32_t values[4] = {};  // hour, minute, second, millisecond
    for (std::size_t i = 0; i < Parts.Count; ++i)
      values[Parts.Slots[i]] = runs[i];
    auto& [hour, min, sec, msec] = values;
    return TryEncodeEngineTime(hour, min, sec, msec, Time);
  }
  std::string_view pieces[4];
  std::string_view rest = Text;
  for (std::string_view& piece : pieces) {
    std::size_t at = Parts.HasSeparator ? FindChar(rest, Parts.Separator) : rest.npos;
    if (at == rest.npos) at = FindChar(rest, '.');
    piece = rest.substr(0, at);
    rest = at == rest.npos ? std::string_view() : rest.substr(at + 1);
  }

  std::int32_t values[4] = {};  // hour, minute, second, millisecond
  TDayHalf half = TDayHalf::None;
  if (Parts.TwelveHour) {
    // The marker may stand in any piece; each piece is then trimmed.
    std::string marked[4];
    for (std::size_t i = 0; i < 4; ++i) {
      marked[i] = pieces[i];
      if (const TDayHalf found = TakeDayHalf(marked[i]); found != TDayHalf::None) half = found;
      marked[i] = Trim(marked[i]);
    }
    if (!ReadPartValues(Parts, marked, values)) return false;
  } else if (!ReadPartValues(Parts, pieces, values)) {
    return false;
  }
  auto& [hour, min, sec, msec] = values;
  return ApplyDayHalf(hour, half) && TryEncodeEngineTime(hour, min, sec, msec, Time);
}

// The text before the first blank is the date, the rest the time. Which
// error a failure raises: the date's or the time's own, or, for a text or
// formats without both parts, the date-and-time error.
enum class TDateTimeFailure { None, Whole, Date, Time };

TDateTimeFailure TryParseDateTime(std::string_view Text, const TDateTimeFormatParts& DateParts,
                                  const TDateTimeFormatParts& TimeParts, int Window, double& Value,
                                  std::string_view& FailedPart) {
  const std::size_t blank = FindChar(Text, ' ');
  const std::string_view datePart = Text.substr(0, blank);
  const std::string_view timePart =
      blank == Text.npos ? std::string_view() : Text.substr(blank + 1);
  if (datePart.empty() || timePart.empty() || !DateParts.Given || !TimeParts.Given) {
    FailedPart = Text;
    return TDateTimeFailure::Whole;
  }
  // The time is read first: when both parts fail, the time's error is
  // raised.
  std::int32_t date = 0, time = 0;
  if (!TryParseTime(timePart, TimeParts, time)) {
    FailedPart = timePart;
    return TDateTimeFailure::Time;
  }
  if (!TryParseDate(datePart, DateParts, Window, date)) {
    FailedPart = datePart;
    return TDateTimeFailure::Date;
  }
  Value = EngineTimeStamp(date, time);
  return TDateTimeFailure::None;
}

// Reads a plain decimal text -- blanks, a sign, digits with at most one
// decimal point (either of the two characters given), blanks -- of at most
// 19 significant digits whose value is exactly a double times or over an
// exact power of ten, as rtl::TryStrToFloat reads it: one correctly rounded
// operation, the result of the full reading. False for any other text, which
// is then read the full way.
bool TryPlainDecimal(std::string_view Text, char Point, char OtherPoint, double& Value) {
  // Powers of ten that a double holds exactly.
  static constexpr double PowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const std::size_t n = Text.size();
  std::size_t i = 0;
  while (i < n && Text[i] == ' ')
    ++i;
  bool negative = false;
  if (i < n && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
  std::uint64_t mantissa = 0;
  int digits = 0;  // significant digits in the mantissa
  int exponent = 0;
  bool anyDigit = false;
  bool fraction = false;
  for (; i < n; ++i) {
    const char c = Text[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      if (fraction) --exponent;
      if (mantissa == 0 && c == '0') continue;
      if (++digits > 19) return false;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    } else if ((c == Point || c == OtherPoint) && !fraction) {
      fraction = true;
    } else {
      break;
    }
  }
  while (i < n && Text[i] == ' ')
    ++i;
  if (i != n || !anyDigit) return false;
  if (mantissa == 0) {
    Value = 0;  // also for "-0": the full reading gives no negative zero
    return true;
  }
  // Without an exponent part the exponent is never above 0.
  if (mantissa > (std::uint64_t{1} << 53) || exponent < -22) return false;
  const double value = static_cast<double>(mantissa) / PowersOfTen[-exponent];
  Value = negative ? -value : value;
  return true;
}

// A number's text under Settings, with DecimalChar as its decimal point.
std::string FloatText(double Value, const rtl::TFormatSettings& Settings, char DecimalChar) {
  std::string text = rtl::FloatToStr(Value, Settings);
  ReplaceChar(text, Settings.DecimalSeparator, DecimalChar);
  return text;
}

std::string CurrText(std::int64_t Value, const rtl::TFormatSettings& Settings, char DecimalChar) {
  std::string text = rtl::CurrToStr(Value, Settings);
  ReplaceChar(text, Settings.DecimalSeparator, DecimalChar);
  return text;
}

}  // namespace

void RaiseConvertError(std::string_view Format, std::initializer_list<std::string_view> Arguments) {
  std::string message;
  auto argument = Arguments.begin();
  for (std::size_t i = 0; i < Format.size(); ++i) {
    if (Format[i] == '%' && i + 1 < Format.size()) {
      if (Format[i + 1] == 's') {
        if (argument != Arguments.end()) message.append(*argument++);
        ++i;
        continue;
      }
      if (Format[i + 1] == '%') {
        message.push_back('%');
        ++i;
        continue;
      }
    }
    message.push_back(Format[i]);
  }
  throw rtl::EConvertError(std::move(message));
}

std::string DateToEngineStr(std::int32_t Date) {
  if (Date < 1) RaiseConvertError(InvalidDate, {rtl::IntToStr(Date)});
  int year, month, day;
  rtl::DecodeDate(rtl::TimeStampToDateTime(rtl::TTimeStamp{0, Date}), year, month, day);
  return Padded(year, 4) + "-" + Padded(month, 2) + "-" + Padded(day, 2);
}

std::string TimeToEngineStr(bool TwentyFourHour, std::int32_t Time) {
  if (Time < 0 || Time >= rtl::MSecsPerDay) RaiseConvertError(InvalidTime, {rtl::IntToStr(Time)});
  const int msec = Time % 1000;
  const int sec = Time / 1000 % 60;
  const int min = Time / 60000 % 60;
  const int hour = Time / 3600000;
  int shownHour = hour;
  if (!TwentyFourHour) {
    shownHour = hour % 12;
    if (shownHour == 0) shownHour = 12;
  }
  std::string text = Padded(shownHour, 2);
  text += ':';
  text += Padded(min, 2);
  if (sec != 0 || msec != 0) {
    text += ':';
    text += Padded(sec, 2);
  }
  if (msec != 0) {
    text += '.';
    text += rtl::IntToStr(msec);
  }
  if (!TwentyFourHour) text += hour >= 12 ? " PM" : " AM";
  return text;
}

std::string DateTimeToEngineStr(bool TwentyFourHour, double DateTime) {
  rtl::TTimeStamp stamp;
  bool valid = std::isfinite(DateTime);
  if (valid) {
    try {
      stamp = rtl::MSecsToTimeStamp(DateTime);
      valid = stamp.Date >= 1 && stamp.Time >= 0;
    } catch (const rtl::Exception&) {
      valid = false;
    }
  }
  if (!valid) RaiseConvertError(InvalidDateTime, {FloatToEngineStr(DateTime)});
  return DateToEngineStr(stamp.Date) + " " + TimeToEngineStr(TwentyFourHour, stamp.Time);
}

std::int32_t EngineStrToDate(std::string_view Text) {
  const std::size_t first = Text.find('-');
  const std::size_t second = first == Text.npos ? Text.npos : Text.find('-', first + 1);
  std::int32_t year, month, day, date;
  if (second == Text.npos || !rtl::TryStrToInt(Text.substr(0, first), year) ||
      !rtl::TryStrToInt(Text.substr(first + 1, second - first - 1), month) ||
      !rtl::TryStrToInt(Text.substr(second + 1), day) ||
      !TryEncodeEngineDate(year, month, day, date)) {
    RaiseConvertError(InvalidDate, {Text});
  }
  return date;
}

std::int32_t EngineStrToTime(std::string_view Text) {
  std::string text(Text);
  const TDayHalf half = TakeDayHalf(text);
  const std::string_view trimmed = Trim(text);

  const std::size_t colon = trimmed.find(':');
  std::int32_t hour = 0, min = 0, sec = 0, msec = 0, time = 0;
  bool valid = colon != trimmed.npos && rtl::TryStrToInt(trimmed.substr(0, colon), hour);
  if (valid) {
    const std::string_view rest = trimmed.substr(colon + 1);
    const std::size_t second = rest.find(':');
    if (second == rest.npos) {
      valid = rtl::TryStrToInt(rest, min);
    } else {
      const std::string_view seconds = rest.substr(second + 1);
      const std::size_t dot = seconds.find('.');
      valid = rtl::TryStrToInt(rest.substr(0, second), min) &&
              rtl::TryStrToInt(seconds.substr(0, dot), sec) &&
              (dot == seconds.npos || rtl::TryStrToInt(seconds.substr(dot + 1), msec));
    }
  }
  valid = valid && ApplyDayHalf(hour, half);
  if (!valid || !TryEncodeEngineTime(hour, min, sec, msec, time)) {
    RaiseConvertError(InvalidTime, {Text});
  }
  return time;
}

double EngineStrToDateTime(std::string_view Text) {
  double value = 0;
  try {
    const std::size_t blank = Text.find(' ');
    if (blank != Text.npos) {
      value = EngineTimeStamp(EngineStrToDate(Text.substr(0, blank)),
                              EngineStrToTime(Text.substr(blank + 1)));
    } else if (Text.find(':') != Text.npos) {
      value = EngineTimeStamp(FallbackDate, EngineStrToTime(Text));
    } else {
      value = EngineTimeStamp(EngineStrToDate(Text), 0);
    }
  } catch (const rtl::EConvertError&) {
    RaiseConvertError(InvalidDateTime, {Text});
  }
  return value;
}

std::string BooleanToEngineStr(bool Value) {
  return Value ? "True" : "False";
}

bool EngineStrToBoolean(std::string_view Text) {
  if (AnsiSameText(Text, "True")) return true;
  if (AnsiSameText(Text, "False")) return false;
  RaiseConvertError(InvalidBoolean, {Text});
}

std::string FloatToEngineStr(double Value) {
  return rtl::FloatToStr(Value, EngineFormatSettings());
}

std::string CurrToEngineStr(std::int64_t Value) {
  return rtl::CurrToStr(Value, EngineFormatSettings());
}

double EngineStrToFloat(std::string_view Text) {
  const auto settings = rtl::FormatSettings();
  std::string text(Text);
  ReplaceChar(text, '.', settings->DecimalSeparator);
  return rtl::StrToFloat(text, *settings);
}

std::int64_t EngineStrToCurr(std::string_view Text) {
  const auto settings = rtl::FormatSettings();
  std::string text(Text);
  ReplaceChar(text, '.', settings->DecimalSeparator);
  return rtl::StrToCurr(text, *settings);
}

bool ConvertEngineDateTimeLiteral(char* Buffer, std::size_t BufferSize, std::uint8_t DataType) {
  return ReadDateTimeField(Buffer, BufferSize, DataType, EngineStrToDate, EngineStrToTime,
                           EngineStrToDateTime);
}

std::int32_t ParseDateWithFormat(std::string_view Text, std::string_view DateFormat) {
  std::int32_t date = 0;
  if (!TryParseDate(Text, ScanDateFormat(DateFormat),
                    rtl::FormatSettings()->TwoDigitYearCenturyWindow, date))
    RaiseConvertError(InvalidDate, {Text});
  return date;
}

std::int32_t ParseTimeWithFormat(std::string_view Text, std::string_view TimeFormat) {
  std::int32_t time = 0;
  if (!TryParseTime(Text, ScanTimeFormat(TimeFormat), time)) RaiseConvertError(InvalidTime, {Text});
  return time;
}

double ParseDateTimeWithFormats(std::string_view Text, std::string_view DateFormat,
                                std::string_view TimeFormat) {
  double value = 0;
  std::string_view failed;
  switch (TryParseDateTime(Text, ScanDateFormat(DateFormat), ScanTimeFormat(TimeFormat),
                           rtl::FormatSettings()->TwoDigitYearCenturyWindow, value, failed)) {
    case TDateTimeFailure::None:
      return value;
    case TDateTimeFailure::Whole:
      RaiseConvertError(InvalidDateTime, {failed});
    case TDateTimeFailure::Date:
      RaiseConvertError(InvalidDate, {failed});
    case TDateTimeFailure::Time:
      RaiseConvertError(InvalidTime, {failed});
  }
  return value;
}

bool ImportDateTimeField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                         std::string_view DateFormat, std::string_view TimeFormat) {
  return TImportFormats(DateFormat, TimeFormat, '.')
      .DateTimeField(Buffer, BufferSize, strnlen(Buffer, BufferSize), DataType);
}

TImportFormats::TImportFormats(std::string_view DateFormat, std::string_view TimeFormat,
                               char DecimalChar)
    : FSettings(rtl::FormatSettings()),
      FDateParts(ScanDateFormat(DateFormat)),
      FTimeParts(ScanTimeFormat(TimeFormat)),
      FDecimalChar(DecimalChar) {
  // Characters that a number holds anyway cannot be the decimal point of the
  // plain reading.
  constexpr std::string_view NumberChars = "0123456789 +-Ee";
  FPlainDecimals = NumberChars.find(DecimalChar) == NumberChars.npos &&
                   NumberChars.find(FSettings->DecimalSeparator) == NumberChars.npos;
}

bool TImportFormats::DateTimeField(char* Buffer, std::size_t BufferSize, std::size_t TextLength,
                                   std::uint8_t DataType) const {
  if (DataType != dtDate && DataType != dtTime && DataType != dtTimestamp) {
    return true;
  }
  if (BufferSize < ValueSize(DataType)) return false;
  // The value is written over the text only once it has been read.
  const std::string_view text(Buffer, TextLength);
  std::int32_t whole = 0;
  double stamp = 0;
  std::string_view failed;
  bool read;
  if (DataType == dtDate) {
    read = TryParseDate(text, FDateParts, FSettings->TwoDigitYearCenturyWindow, whole);
  } else if (DataType == dtTime) {
    read = TryParseTime(text, FTimeParts, whole);
  } else {
    read = TryParseDateTime(text, FDateParts, FTimeParts, FSettings->TwoDigitYearCenturyWindow,
                            stamp, failed) == TDateTimeFailure::None;
  }
  if (!read) {
    // 1899-12-30 00:00.
    whole = DataType == dtDate ? FallbackDate : 0;
    stamp = EngineTimeStamp(FallbackDate, 0);
  }
  if (DataType == dtTimestamp) {
    StoreLE<double>(Buffer, stamp);
  } else {
    StoreLE<std::int32_t>(Buffer, whole);
  }
  return read;
}

bool TImportFormats::NumberField(char* Buffer, std::size_t BufferSize, std::size_t TextLength,
                                 std::uint8_t DataType, std::uint8_t Scale) const {
  if (DataType != dtFloat && DataType != dtBCD) return true;
  if (BufferSize < ValueSize(DataType)) return false;
  const std::string_view text(Buffer, TextLength);
  if (DataType == dtFloat) {
    double value;
    if (FPlainDecimals && TryPlainDecimal(text, FDecimalChar, FSettings->DecimalSeparator, value)) {
      StoreLE<double>(Buffer, value);
      return true;
    }
  }
  std::string copy(text);
  ReplaceChar(copy, FDecimalChar, FSettings->DecimalSeparator);
  try {
    if (DataType == dtFloat) {
      StoreLE<double>(Buffer, rtl::StrToFloat(copy, *FSettings));
    } else {
      CurrencyToBcd(Scale, Buffer, rtl::StrToCurr(copy, *FSettings));
    }
    return true;
  } catch (const rtl::Exception&) {
    if (DataType == dtFloat) {
      StoreLE<double>(Buffer, 0);
    } else {
      std::memset(Buffer, 0, BcdSize);  // precision 0: the value 0
      if (Scale <= BcdEnginePrecision) CurrencyToBcd(Scale, Buffer, 0);
    }
    return false;
  }
}

TExportFormats::TExportFormats(std::string_view DateFormat, std::string_view TimeFormat,
                               char DecimalChar)
    : FSettings(rtl::FormatSettings()),
      FDateFormat(DateFormat, *FSettings),
      FTimeFormat(TimeFormat, *FSettings),
      FDecimalChar(DecimalChar) {}

bool TExportFormats::DateTimeField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType) {
  if (DataType != dtDate && DataType != dtTime && DataType != dtTimestamp) {
    return true;
  }
  if (BufferSize < ValueSize(DataType)) return false;
  FText.clear();
  try {
    if (DataType == dtDate) {
      const rtl::TTimeStamp stamp{0, LoadLE<std::int32_t>(Buffer)};
      FDateFormat.AppendTo(FText, rtl::TimeStampToDateTime(stamp));
    } else if (DataType == dtTime) {
      // A time is formatted on day 1.
      const rtl::TTimeStamp stamp{LoadLE<std::int32_t>(Buffer), 1};
      FTimeFormat.AppendTo(FText, rtl::TimeStampToDateTime(stamp));
    } else {
      const rtl::TDateTime moment =
          rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(LoadLE<double>(Buffer)));
      FDateFormat.AppendTo(FText, moment);
      FText += ' ';
      FTimeFormat.AppendTo(FText, moment);
    }
  } catch (const rtl::Exception&) {
    Buffer[0] = 0;
    return false;
  }
  return StoreText(Buffer, BufferSize, FText);
}

bool TExportFormats::NumberField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType) {
  if (DataType != dtFloat && DataType != dtBCD) return true;
  if (BufferSize < ValueSize(DataType)) return false;
  try {
    FText = DataType == dtFloat ? FloatText(LoadLE<double>(Buffer), *FSettings, FDecimalChar)
                                : CurrText(BcdToCurrency(Buffer), *FSettings, FDecimalChar);
  } catch (const rtl::Exception&) {
    Buffer[0] = 0;
    return false;
  }
  return StoreText(Buffer, BufferSize, FText);
}

bool ExportDateTimeField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                         std::string_view DateFormat, std::string_view TimeFormat) {
  return TExportFormats(DateFormat, TimeFormat, '.').DateTimeField(Buffer, BufferSize, DataType);
}

double ImportFloatStr(std::string_view Text, char DecimalChar) {
  const auto settings = rtl::FormatSettings();
  std::string text(Text);
  ReplaceChar(text, DecimalChar, settings->DecimalSeparator);
  return rtl::StrToFloat(text, *settings);
}

std::int64_t ImportCurrStr(std::string_view Text, char DecimalChar) {
  const auto settings = rtl::FormatSettings();
  std::string text(Text);
  ReplaceChar(text, DecimalChar, settings->DecimalSeparator);
  return rtl::StrToCurr(text, *settings);
}

std::string ExportFloatStr(double Value, char DecimalChar) {
  return FloatText(Value, *rtl::FormatSettings(), DecimalChar);
}

std::string ExportCurrStr(std::int64_t Value, char DecimalChar) {
  return CurrText(Value, *rtl::FormatSettings(), DecimalChar);
}

bool ImportNumberField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                       std::uint8_t Scale, char DecimalChar) {
  return TImportFormats({}, {}, DecimalChar)
      .NumberField(Buffer, BufferSize, strnlen(Buffer, BufferSize), DataType, Scale);
}

bool ExportNumberField(char* Buffer, std::size_t BufferSize, std::uint8_t DataType,
                       char DecimalChar) {
  return TExportFormats({}, {}, DecimalChar).NumberField(Buffer, BufferSize, DataType);
}

}  // namespace morvat
