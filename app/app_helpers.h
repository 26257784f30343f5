#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"

namespace tolva {

class TDM;

// The small text and date conversions that the Nets file writer and reader
// and the imports share, and the popup notice.

// Text without the blanks and control characters around it.
std::u16string_view Trim(std::u16string_view Text);

// Puts Fill in front of Text until it is at least Width long; a longer text
// comes back unchanged.
std::u16string PadLeft(std::u16string_view Text, char16_t Fill, int Width);
// Trims Text's leading and trailing blanks, then appends Fill until it is at
// least Width long.
std::u16string PadRight(std::u16string_view Text, char16_t Fill, int Width);

// Drops the "0" characters before the first other character, keeps at most
// 20 characters from that one on and trims blanks; an all-zero text gives
// the empty text.
std::u16string StripLeadingZeros(std::u16string_view Text);

// A date not earlier than today - 3000 days as "yymmdd"; an earlier one
// (such as an empty date) as "000000". Today comes from the application's
// clock.
std::u16string FormatYYMMDD(rtl::TDateTime Date);

// A "yymmdd" date of a Nets file (a year of the 2000s). Today when
// TodayForPayments is on (the setting that books payments on today's date),
// or when the first six characters are not six digits of a real date. The
// process's date separator is "." afterwards, the separator the application
// shows dates with.
rtl::TDateTime ParseNetsDate(std::u16string_view Text, bool TodayForPayments);
// The same with the setting (DatoIndbet) taken from the settings row.
rtl::TDateTime ParseNetsDate(TDM& DM, std::u16string_view Text);

// A field of the settings row (SYSTEM's one row) as text.
std::u16string SystemText(TDM& DM, std::u16string_view Field);

// A number of a Nets file, digits only (at most 18), written with exactly
// Decimals decimals (0 to 18), "." as the decimal point and no thousands
// separator; divided by 100 first when DivideBy100 is set, the last digits
// being øre. The value is exact; a rounded last decimal goes half away from
// zero. Raises EConvertError naming the text when it is empty, holds anything
// but digits or has more than 18 of them.
std::u16string FormatNumberText(std::u16string_view Digits, int Decimals, bool DivideBy100);

// The message of the lines an import refused: "Følgende linjer er ikke
// indlæst:", then each line's text on a line of its own.
std::u16string RefusedLinesMessage(const std::vector<std::u16string>& Lines);
// A refused cell of an import line: its field name, its value in quotes and
// why.
std::u16string RefusedCell(std::u16string_view Name, std::u16string_view Value,
                           std::u16string_view Why);

// Opens a Nets mailbox address (a setting of "Nets oplysninger") in the
// desktop's browser. False after a message that says why when the address is
// empty or no browser could be started; Where tells where the file to send
// lies (empty: nothing more is said).
bool OpenMailboxAddress(std::u16string_view Address, std::u16string_view Where = {});

// Shows the popup window with Text for Milliseconds on the application's
// clock; a click on it closes it early, but the wait runs to its end.
void ShowPopup(std::u16string_view Text, std::uint32_t Milliseconds);

// The formats the program's Danish users have: dates "dd.mm.yyyy", times
// "hh:nn:ss" on a 24-hour clock, "," for decimals, "." for thousands and
// amounts in "kr." ("1.234,50 kr.", "-250,00 kr."); the rest as given.
rtl::TFormatSettings DanishFormatSettings(rtl::TFormatSettings Base = {});

}  // namespace tolva
