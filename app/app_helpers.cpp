/*
 * Converts between the fixed-width text of Nets files and the program's dates and numbers, and
 * wraps a few messages and settings look-ups. The text functions work on their arguments alone,
 * while the date functions also depend on the application's clock through Today. ParseNetsDate
 * changes state shared by the whole process, the date separator, and the overloads that take a TDM
 * read the settings row through its TSystem dataset.
 */
#include "app/app_helpers.h"

#include <algorithm>

#include "app/app_clock.h"
#include "app/data_module.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/convert_text.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/shell.h"

namespace tolva {

namespace {

bool IsDecimalDigit(char16_t C) {
  return C >= u'0' && C <= u'9';
}

// Two decimal digits.
void AppendTwoDigits(std::u16string& Out, int Value) {
  // The second modulo drops hundreds, so exactly two characters are added for any value that is
  // not negative: 7 gives "07".
  Out += static_cast<char16_t>(u'0' + Value / 10 % 10);
  Out += static_cast<char16_t>(u'0' + Value % 10);
}

// The application shows dates with "." between day, month and year.
void UseFullStopDateSeparator() {
  // The whole settings record is copied and put back with one field changed, so the other formats
  // stay as they were.
  const auto current = rtl::FormatSettings();
  if (current->DateSeparator == '.') return;
  rtl::TFormatSettings settings = *current;
  settings.DateSeparator = '.';
  rtl::SetFormatSettings(settings);
}

}  // namespace

std::u16string_view Trim(std::u16string_view Text) {
  // Everything up to U+0020 counts as blank, tabs and line breaks included; a no-break space
  // stays. The result is a view into the caller's text and lasts no longer than that text does.
  while (!Text.empty() && Text.front() <= u' ')
    Text.remove_prefix(1);
  while (!Text.empty() && Text.back() <= u' ')
    Text.remove_suffix(1);
  return Text;
}

std::u16string PadLeft(std::u16string_view Text, char16_t Fill, int Width) {
  std::u16string result;
  // Width is tested for being positive before the cast, because a negative one would turn into a
  // huge unsigned length.
  if (Width > 0 && Text.size() < static_cast<std::size_t>(Width))
    result.assign(static_cast<std::size_t>(Width) - Text.size(), Fill);
  result.append(Text);
  return result;
}

std::u16string PadRight(std::u16string_view Text, char16_t Fill, int Width) {
  // Unlike PadLeft this trims first, so " ab " padded with "." to 4 gives "ab..". A trimmed text
  // longer than Width is not cut.
  std::u16string result(Trim(Text));
  if (Width > 0 && result.size() < static_cast<std::size_t>(Width))
    result.append(static_cast<std::size_t>(Width) - result.size(), Fill);
  return result;
}

std::u16string StripLeadingZeros(std::u16string_view Text) {
  const std::size_t first = Text.find_first_not_of(u'0');
  if (first == std::u16string_view::npos) return {};
  constexpr std::size_t Kept = 20;
  // The cut to 20 comes before the trim, so blanks inside those 20 characters use up room. In "0
  // 12" the first kept character is the blank, which the trim then removes.
  return std::u16string(Trim(Text.substr(first, Kept)));
}

std::u16string FormatYYMMDD(rtl::TDateTime Date) {
  // Nets dates reach no further back than this.
  constexpr int OldestDays = 3000;
  // Written as a negated comparison so that a date that is not a number also ends up as zeros.
  // With today at 5 March 2025 the oldest date written is "161217".
  if (!(Date >= Today() - OldestDays)) return u"000000";
  int year = 0;
  int month = 0;
  int day = 0;
  rtl::DecodeDate(Date, year, month, day);
  std::u16string result;
  AppendTwoDigits(result, year % 100);
  AppendTwoDigits(result, month);
  AppendTwoDigits(result, day);
  return result;
}

rtl::TDateTime ParseNetsDate(std::u16string_view Text, bool TodayForPayments) {
  // Today is the fallback from the start; only a complete, real date replaces it below.
  rtl::TDateTime result = Today();
  // The length is tested before the six characters are looked at. Characters after the sixth are
  // ignored, so "2612310000" reads like "261231".
  if (!TodayForPayments && Text.size() >= 6 &&
      std::all_of(Text.begin(), Text.begin() + 6, IsDecimalDigit)) {
    const auto number = [&](std::size_t At) {
      return (Text[At] - u'0') * 10 + (Text[At + 1] - u'0');
    };
    rtl::TDateTime date = 0;
    // "261231" gives 26, 12 and 31, hence 31 December 2026. An impossible date such as "010229"
    // fails to encode and leaves today in place.
    if (rtl::TryEncodeDate(2000 + number(0), number(2), number(4), date)) result = date;
  }
  // Runs on each path, also when the text was not read, so callers find the same separator either
  // way.
  UseFullStopDateSeparator();
  return result;
}

rtl::TDateTime ParseNetsDate(TDM& DM, std::u16string_view Text) {
  // The settings row is the only row of SYSTEM.
  return ParseNetsDate(Text, DM.TSystem->FieldByName(u"DatoIndbet")->AsBoolean());
}

std::u16string FormatNumberText(std::u16string_view Digits, int Decimals, bool DivideBy100) {
  constexpr std::size_t MaxDigits = 18;
  // The check comes before any arithmetic, so the code below can count on 1 to 18 ASCII digits.
  // Signs, blanks and decimal points are refused here.
  if (Digits.empty() || Digits.size() > MaxDigits ||
      !std::all_of(Digits.begin(), Digits.end(), IsDecimalDigit))
    rtl::RaiseConvertError(rtl::WideToAnsi(Digits), "is not a valid number of up to 18 digits");
  constexpr int MaxDecimals = 18;
  Decimals = std::clamp(Decimals, 0, MaxDecimals);

  // The value is Digits / 10^Scale; written with Decimals decimals it is a
  // whole number of 10^-Decimals, rounded half away from zero.
  std::string digits(Digits.begin(), Digits.end());
  const int scale = DivideBy100 ? 2 : 0;
  if (Decimals >= scale) {
    // More decimals than the scale only need zeros: "12" with 3 decimals, undivided, becomes
    // "12000" and later "12.000".
    digits.append(static_cast<std::size_t>(Decimals - scale), '0');
  } else {
    const std::size_t cut = static_cast<std::size_t>(scale - Decimals);
    bool roundUp = false;
    if (digits.size() >= cut) {
      // The first digit cut off decides the rounding. "12350" divided by 100 with no decimals
      // loses "50", and the 5 turns 123 into 124.
      roundUp = digits[digits.size() - cut] >= '5';
      digits.resize(digits.size() - cut);
    }
    // When the cut took all the digits, a zero is needed for the carry to add to: "50" becomes "0"
    // and then "1".
    if (digits.empty()) digits = "0";
    if (roundUp) {
      std::size_t at = digits.size();
      // The carry turns trailing nines into zeros, and a new leading 1 is needed when all were
      // nines. "99995" with 1 decimal is cut to "9999", becomes "10000" and is written "1000.0".
      while (at > 0 && digits[at - 1] == '9')
        digits[--at] = '0';
      if (at == 0)
        digits.insert(digits.begin(), '1');
      else
        ++digits[at - 1];
    }
  }
  // At least one integer digit, no leading zeros beyond it.
  const std::size_t width = static_cast<std::size_t>(Decimals) + 1;
  // Makes room for one integer digit before the decimals: "5" with 2 decimals becomes "005",
  // written "0.05".
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  // The minimum keeps that integer digit even when all digits are zero and the search finds
  // nothing, so "0000000" gives "0.00".
  const std::size_t firstKept = std::min(digits.find_first_not_of('0'), digits.size() - width);
  std::string text = digits.substr(firstKept, digits.size() - Decimals - firstKept);
  if (Decimals > 0) {
    text += '.';
    text.append(digits, digits.size() - static_cast<std::size_t>(Decimals));
  }
  return rtl::AnsiToWide(text);
}

std::u16string RefusedLinesMessage(const std::vector<std::u16string>& Lines) {
  std::u16string text = u"Følgende linjer er ikke indlæst:";
  for (const std::u16string& line : Lines)
    text += u"\r" + line;
  return text;
}

std::u16string RefusedCell(std::u16string_view Name, std::u16string_view Value,
                           std::u16string_view Why) {
  return std::u16string(Name) + u" \"" + std::u16string(Value) + u"\" " + std::u16string(Why);
}

bool OpenMailboxAddress(std::u16string_view Address, std::u16string_view Where) {
  const QString address = ui::QStr(Trim(Address));
  if (address.isEmpty()) {
    ui::ShowMessage(QStringLiteral(
        "Der er ikke angivet en adresse i \"www - Nets postkasse\" under Tilpasning, Nets "
        "oplysninger. Udfyld feltet, tryk på ✔ og prøv igen."));
    return false;
  }
  if (ui::ShellOpen(address, address)) return true;
  QString text = QStringLiteral(
                     "Nets postkasse %1 kunne ikke åbnes: der kan ikke startes en "
                     "browser på denne computer. Åbn adressen i en browser.")
                     .arg(address);
  if (!Where.empty()) text += QStringLiteral("\rFilen der skal sendes er ") + ui::QStr(Where);
  ui::ShowMessage(text);
  return false;
}

void ShowPopup(std::u16string_view Text, std::uint32_t Milliseconds) {
  ui::ShowPopup(ui::QStr(Text), Milliseconds);
}

std::u16string SystemText(TDM& DM, std::u16string_view Field) {
  // Moves the shared TSystem dataset to its first row, so a position the caller had there is lost.
  DM.TSystem->First();
  return DM.TSystem->FieldByName(Field)->AsString();
}

// Base is a copy; the result takes effect only where the caller uses or installs it.
rtl::TFormatSettings DanishFormatSettings(rtl::TFormatSettings Base) {
  Base.DecimalSeparator = ',';
  Base.ThousandSeparator = '.';
  Base.DateSeparator = '.';
  Base.ShortDateFormat = "dd.mm.yyyy";
  Base.TimeSeparator = ':';
  Base.ShortTimeFormat = "hh:nn";
  Base.LongTimeFormat = "hh:nn:ss";
  Base.TimeAMString.clear();
  Base.TimePMString.clear();
  Base.CurrencyString = "kr.";
  Base.CurrencyFormat = 3;  // "1 kr."
  Base.NegCurrFormat = 8;   // "-1 kr."
  Base.CurrencyDecimals = 2;
  return Base;
}

}  // namespace tolva
