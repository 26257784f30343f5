#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace rtl {

// The regional formats that text conversions of numbers, currency values,
// dates and times follow. Strings are 8-bit text. A default-constructed
// record holds the formats used when the system gives none: English names,
// "." as decimal separator, month/day/year dates and a 12-hour clock.
struct TFormatSettings {
  std::string CurrencyString = "$";
  std::uint8_t CurrencyFormat = 0;
  std::uint8_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  std::uint8_t CurrencyDecimals = 2;
  char DateSeparator = '/';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM dd, yyyy";
  char TimeSeparator = ':';
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  // January first.
  std::array<std::string, 12> ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
  // Sunday first.
  std::array<std::string, 7> ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
  // A year written with two digits is placed in the century window that
  // starts this many years before the current year; 0 keeps it in the
  // current century.
  std::uint16_t TwoDigitYearCenturyWindow = 50;
};

// The process-wide format settings, shared by all threads. A caller takes a
// snapshot and reads it as long as it needs; a later SetFormatSettings does
// not change a snapshot already taken. Making a swap and the work under it
// exclusive among several writers is the callers' affair.
std::shared_ptr<const TFormatSettings> FormatSettings();
void SetFormatSettings(const TFormatSettings& Settings);

}  // namespace rtl
