#include "engine/storage/engine_locale.h"

#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "engine/base/locale_compare.h"
#include "engine/base/value_routines.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

// ---------------------------------------------------------------------------
// ICU text

using TUText = std::u16string;

// Reads a UTF-16 result from an ICU call of the usual shape (buffer,
// capacity, status); empty on failure.
template <class TCall>
TUText ReadUText(TCall Call) {
  UChar buffer[512];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = Call(buffer, static_cast<std::int32_t>(std::size(buffer)), &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0)
    return TUText();
  return TUText(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(length));
}

bool IsSpaceUnit(char16_t C) {
  return C == u' ' || C == u'\u00A0' || C == u'\u202F';
}

// A narrow no-break space has no Windows-1252 form; the plain no-break space
// stands for it.
TUText WidenSpaces(TUText Text) {
  std::replace(Text.begin(), Text.end(), u'\u202F', u'\u00A0');
  return Text;
}

// ---------------------------------------------------------------------------
// The system's locales, enumerated once per process

struct TSystemLocale {
  std::int32_t ID;
  std::string Name;
  std::string ShortName;
};

constexpr std::int32_t GermanGermanyID = 0x0407;
constexpr std::int32_t GermanPhoneBookID = 66567;  // German (Germany) with the phone-book sort

// A Windows locale ID holds the primary language in bits 0-9 and the
// sublanguage in bits 10-15.
constexpr std::int32_t SubLanguageOf(std::int32_t LocaleID) {
  return (LocaleID >> 10) & 0x3F;
}

std::vector<TSystemLocale> EnumerateSystemLocales() {
  // The distinct Windows IDs of ICU's locales. Several ICU locales can share
  // an ID (en_AS and en_US both give 1033): each ID is described by the one
  // locale ICU maps it back to, and only IDs that name a locale of the
  // comparison layer count. Neutral IDs (a language without a country,
  // sublanguage 0, such as 6 for Danish) are no locales of their own: tables
  // use the specific ones.
  std::set<std::int32_t> ids;
  const std::int32_t count = uloc_countAvailable();
  for (std::int32_t i = 0; i < count; ++i) {
    const char* icuName = uloc_getAvailable(i);
    if (icuName == nullptr) continue;
    const auto id = static_cast<std::int32_t>(uloc_getLCID(icuName));
    if (id > 0 && SubLanguageOf(id) != 0 && IsValidLocaleID(static_cast<std::uint32_t>(id)))
      ids.insert(id);
  }
  std::vector<TSystemLocale> result;
  for (const std::int32_t id : ids) {
    char icuName[ULOC_FULLNAME_CAPACITY + 1] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getLocaleForLCID(static_cast<std::uint32_t>(id), icuName, ULOC_FULLNAME_CAPACITY, &status);
    if (U_FAILURE(status) || icuName[0] == '\0') continue;
    std::string shortName = uloc_getISO3Language(icuName);
    if (shortName.empty()) continue;
    for (char& c : shortName)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::string name = rtl::UnicodeToAnsiString(
        ReadUText([&](UChar* buffer, std::int32_t capacity, UErrorCode* st) {
          return uloc_getDisplayName(icuName, "en", buffer, capacity, st);
        }));
    if (name.empty()) continue;
    result.push_back({id, name, shortName});
    if (id == GermanGermanyID && !ids.contains(GermanPhoneBookID))
      result.push_back({GermanPhoneBookID, "German (German Phone Book)", "DEP"});
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const TSystemLocale& Left, const TSystemLocale& Right) {
                     return CompareTextUserLocale(Left.Name, Right.Name, false) < 0;
                   });
  return result;
}

const std::vector<TSystemLocale>& SystemLocales() {
  static const std::vector<TSystemLocale> locales = EnumerateSystemLocales();
  return locales;
}

// ---------------------------------------------------------------------------
// Default formats of a locale

// The English names and the other fallbacks: the formats of a default record.
const TMORVATLocaleSettings& EnglishSettings() {
  static const TMORVATLocaleSettings settings;
  return settings;
}

std::string OrFallback(std::string Value, std::string_view Fallback) {
  return Value.empty() ? std::string(Fallback) : Value;
}

// A one-character Windows-1252 form of the text, else the fallback.
char CharOrFallback(const TUText& Text, char Fallback) {
  const std::string narrow = rtl::UnicodeToAnsiString(WidenSpaces(Text));
  return narrow.size() == 1 && narrow[0] != '?' ? narrow[0] : Fallback;
}

// The pattern split into tokens: C currency sign, N the number, a blank,
// "-", "(" and ")"; quoted text and other characters are dropped and runs
// of one token are kept once.
// Calls Visit with each character of the pattern outside quotes, until Visit
// answers false.
template <class TVisit>
void ForEachUnquoted(std::u16string_view Pattern, TVisit Visit) {
  bool quoted = false;
  for (char16_t c : Pattern) {
    if (c == u'\'') {
      quoted = !quoted;
    } else if (!quoted && !Visit(c)) {
      return;
    }
  }
}

std::string CurrencyTokens(std::u16string_view Pattern) {
  std::string tokens;
  ForEachUnquoted(Pattern, [&](char16_t c) {
    char token = 0;
    if (c == u'\u00A4')
      token = 'C';
    else if (c == u'#' || c == u'0' || c == u',' || c == u'.' || c == u'@' ||
             (c >= u'1' && c <= u'9'))
      token = 'N';
    else if (IsSpaceUnit(c))
      token = ' ';
    else if (c == u'-' || c == u'(' || c == u')')
      token = static_cast<char>(c);
    if (token != 0 && (tokens.empty() || tokens.back() != token)) tokens += token;
    return true;
  });
  return tokens;
}

// The positive and negative currency formats of the system's numbering: the
// place of the currency sign, the blank, and the minus sign or parentheses.
void CurrencyFormats(std::u16string_view Pattern, std::uint8_t& Positive, std::uint8_t& Negative) {
  static constexpr std::string_view PositiveForms[] = {"CN", "NC", "C N", "N C"};
  static constexpr std::string_view NegativeForms[] = {
      "(CN)", "-CN",  "C-N",  "CN-",  "(NC)", "-NC",  "N-C",   "NC-",
      "-N C", "-C N", "N C-", "C N-", "C -N", "N- C", "(C N)", "(N C)"};
  std::size_t split = std::u16string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < Pattern.size(); ++i) {
    if (Pattern[i] == u'\'') quoted = !quoted;
    if (!quoted && Pattern[i] == u';') {
      split = i;
      break;
    }
  }
  const std::string positive = CurrencyTokens(Pattern.substr(0, split));
  const std::string negative = split == std::u16string_view::npos
                                   ? "-" + positive
                                   : CurrencyTokens(Pattern.substr(split + 1));
  for (std::size_t i = 0; i < std::size(PositiveForms); ++i)
    if (positive == PositiveForms[i]) Positive = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < std::size(NegativeForms); ++i)
    if (negative == NegativeForms[i]) Negative = static_cast<std::uint8_t>(i);
}

// An ICU date pattern in the picture form of the format settings: d, dd,
// ddd, dddd for days, M .. MMMM for months, yy or yyyy for years; quoted
// text stays quoted; eras and other fields are dropped.
TUText DatePicture(std::u16string_view Pattern) {
  TUText out;
  std::size_t i = 0;
  while (i < Pattern.size()) {
    const char16_t c = Pattern[i];
    if (c == u'\'') {
      const std::size_t close = Pattern.find(u'\'', i + 1);
      const std::size_t end = close == std::u16string_view::npos ? Pattern.size() : close + 1;
      out.append(Pattern.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t run = 1;
    while (i + run < Pattern.size() && Pattern[i + run] == c)
      ++run;
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
      if (c == u'y' || c == u'Y' || c == u'u')
        out += run == 2 ? u"yy" : u"yyyy";
      else if (c == u'M' || c == u'L')
        out.append(std::min<std::size_t>(run, 4), u'M');
      else if (c == u'd')
        out.append(std::min<std::size_t>(run, 2), u'd');
      else if (c == u'E' || ((c == u'c' || c == u'e') && run >= 3))
        out += run >= 4 ? u"dddd" : u"ddd";
    } else {
      out.append(run, c == u'\u202F' ? u' ' : c);
    }
    i += run;
  }
  // Dropped fields may leave blanks or commas at the ends.
  while (!out.empty() && (IsSpaceUnit(out.back()) || out.back() == u','))
    out.pop_back();
  while (!out.empty() && IsSpaceUnit(out.front()))
    out.erase(out.begin());
  return out;
}

// The first character after the first field of the pattern that is neither
// a letter nor a blank nor quoted: the separator between the fields.
TUText FieldSeparator(std::u16string_view Pattern) {
  bool seenField = false;
  TUText separator;
  ForEachUnquoted(Pattern, [&](char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
      seenField = true;
    } else if (seenField && !IsSpaceUnit(c)) {
      separator.assign(1, c);
      return false;
    }
    return true;
  });
  return separator;
}

struct TNumberFormatCloser {
  void operator()(UNumberFormat* Format) const { unum_close(Format); }
};
struct TDateFormatCloser {
  void operator()(UDateFormat* Format) const { udat_close(Format); }
};
using TNumberFormat = std::unique_ptr<UNumberFormat, TNumberFormatCloser>;
using TDateFormat = std::unique_ptr<UDateFormat, TDateFormatCloser>;

TUText NumberSymbol(const UNumberFormat* Format, UNumberFormatSymbol Symbol) {
  if (Format == nullptr) return TUText();
  return ReadUText([&](UChar* buffer, std::int32_t capacity, UErrorCode* status) {
    return unum_getSymbol(Format, Symbol, buffer, capacity, status);
  });
}

TUText DatePattern(const UDateFormat* Format) {
  if (Format == nullptr) return TUText();
  return ReadUText([&](UChar* buffer, std::int32_t capacity, UErrorCode* status) {
    return udat_toPattern(Format, false, buffer, capacity, status);
  });
}

std::string DateSymbol(const UDateFormat* Format, UDateFormatSymbolType Type, std::int32_t Index) {
  if (Format == nullptr) return std::string();
  return rtl::UnicodeToAnsiString(
      WidenSpaces(ReadUText([&](UChar* buffer, std::int32_t capacity, UErrorCode* status) {
        return udat_getSymbols(Format, Type, Index, buffer, capacity, status);
      })));
}

// The formats of a locale the system does not know: every value its
// fallback, which are those of a default record (English names, a 12-hour
// clock without leading zeros). The two-digit year window is no locale
// format and stays.
void FallbackLocaleSettings(TMORVATLocaleSettings& Settings) {
  const std::uint16_t centuryWindow = Settings.TwoDigitYearCenturyWindow;
  Settings = EnglishSettings();
  Settings.TwoDigitYearCenturyWindow = centuryWindow;
}

void SystemLocaleSettings(std::int32_t LocaleID, TMORVATLocaleSettings& Settings) {
  // ICU would answer an ID it cannot map with its root locale's formats
  // ("M01" for January, the generic currency sign): such an ID gives none.
  if (LocaleID <= 0 || !IsValidLocaleID(static_cast<std::uint32_t>(LocaleID))) {
    FallbackLocaleSettings(Settings);
    return;
  }
  char icuName[ULOC_FULLNAME_CAPACITY + 1] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLocaleForLCID(static_cast<std::uint32_t>(LocaleID), icuName, ULOC_FULLNAME_CAPACITY,
                        &status);
  if (U_FAILURE(status)) icuName[0] = '\0';

  status = U_ZERO_ERROR;
  TNumberFormat currency(unum_open(UNUM_CURRENCY, nullptr, 0, icuName, nullptr, &status));
  if (U_FAILURE(status)) currency.reset();
  status = U_ZERO_ERROR;
  TNumberFormat decimal(unum_open(UNUM_DECIMAL, nullptr, 0, icuName, nullptr, &status));
  if (U_FAILURE(status)) decimal.reset();

  Settings.CurrencyString = OrFallback(
      rtl::UnicodeToAnsiString(WidenSpaces(NumberSymbol(currency.get(), UNUM_CURRENCY_SYMBOL))),
      "$");
  Settings.CurrencyFormat = 0;
  Settings.NegCurrFormat = 0;
  Settings.CurrencyDecimals = 2;
  if (currency) {
    const TUText pattern = ReadUText([&](UChar* buffer, std::int32_t capacity, UErrorCode* st) {
      return unum_toPattern(currency.get(), false, buffer, capacity, st);
    });
    CurrencyFormats(pattern, Settings.CurrencyFormat, Settings.NegCurrFormat);
    const std::int32_t digits = unum_getAttribute(currency.get(), UNUM_MAX_FRACTION_DIGITS);
    if (digits >= 0 && digits <= 9) Settings.CurrencyDecimals = static_cast<std::uint8_t>(digits);
  }
  Settings.ThousandSeparator =
      CharOrFallback(NumberSymbol(decimal.get(), UNUM_GROUPING_SEPARATOR_SYMBOL), ',');
  Settings.DecimalSeparator =
      CharOrFallback(NumberSymbol(decimal.get(), UNUM_DECIMAL_SEPARATOR_SYMBOL), '.');

  auto openDate = [&](UDateFormatStyle Time, UDateFormatStyle Date) {
    UErrorCode st = U_ZERO_ERROR;
    TDateFormat format(udat_open(Time, Date, icuName, nullptr, 0, nullptr, 0, &st));
    if (U_FAILURE(st)) format.reset();
    return format;
  };
  const TDateFormat shortDate = openDate(UDAT_NONE, UDAT_SHORT);
  const TDateFormat longDate = openDate(UDAT_NONE, UDAT_FULL);
  const TDateFormat shortTime = openDate(UDAT_SHORT, UDAT_NONE);

  const TUText shortDatePattern = DatePattern(shortDate.get());
  Settings.DateSeparator = CharOrFallback(FieldSeparator(shortDatePattern), '/');
  Settings.ShortDateFormat =
      OrFallback(rtl::UnicodeToAnsiString(DatePicture(shortDatePattern)), "M/d/yyyy");
  Settings.LongDateFormat = OrFallback(
      rtl::UnicodeToAnsiString(DatePicture(DatePattern(longDate.get()))), "dddd, MMMM dd, yyyy");

  const TUText timePattern = DatePattern(shortTime.get());
  Settings.TimeSeparator = CharOrFallback(FieldSeparator(timePattern), ':');
  Settings.TimeAMString = OrFallback(DateSymbol(shortTime.get(), UDAT_AM_PMS, 0), "AM");
  Settings.TimePMString = OrFallback(DateSymbol(shortTime.get(), UDAT_AM_PMS, 1), "PM");
  // The hour field decides the clock and the leading zero; without one the
  // locale counts as a 12-hour clock without leading zeros.
  bool twentyFourHours = false;
  bool leadingZero = false;
  const std::size_t hourAt = timePattern.find_first_of(u"HhKk");
  if (hourAt != TUText::npos) {
    twentyFourHours = timePattern[hourAt] == u'H' || timePattern[hourAt] == u'k';
    leadingZero = hourAt + 1 < timePattern.size() && timePattern[hourAt + 1] == timePattern[hourAt];
  }
  const std::string hour = leadingZero ? "hh" : "h";
  const std::string suffix = twentyFourHours ? "" : " AMPM";
  Settings.ShortTimeFormat = hour + ":mm" + suffix;
  Settings.LongTimeFormat = hour + ":mm:ss" + suffix;

  for (std::int32_t m = 0; m < 12; ++m) {
    Settings.LongMonthNames[m] = OrFallback(DateSymbol(shortDate.get(), UDAT_STANDALONE_MONTHS, m),
                                            EnglishSettings().LongMonthNames[m]);
    Settings.ShortMonthNames[m] =
        OrFallback(DateSymbol(shortDate.get(), UDAT_STANDALONE_SHORT_MONTHS, m),
                   EnglishSettings().ShortMonthNames[m]);
  }
  // ICU counts weekdays from 1 = Sunday.
  for (std::int32_t d = 0; d < 7; ++d) {
    Settings.LongDayNames[d] =
        OrFallback(DateSymbol(shortDate.get(), UDAT_STANDALONE_WEEKDAYS, d + 1),
                   EnglishSettings().LongDayNames[d]);
    Settings.ShortDayNames[d] =
        OrFallback(DateSymbol(shortDate.get(), UDAT_STANDALONE_SHORT_WEEKDAYS, d + 1),
                   EnglishSettings().ShortDayNames[d]);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TMORVATLocale

TMORVATLocale::TMORVATLocale(TMORVATEngineManager& Owner, std::int32_t ID, std::string Name,
                             std::string ShortName)
    : FEngineManager(Owner), FID(ID), FName(std::move(Name)), FShortName(std::move(ShortName)) {}

TMORVATLocale::~TMORVATLocale() = default;

const TMORVATLocaleCharMap& TMORVATLocale::GetCharMap() const {
  std::call_once(FCharMapBuilt, [this] {
    TMORVATLocaleCharMap map;
    for (int c = 0; c < 256; ++c)
      map[static_cast<std::size_t>(c)] = static_cast<char>(c);
    if (FID != 0) {
      const auto id = static_cast<std::uint32_t>(FID);
      std::stable_sort(map.begin() + 32, map.end(), [id](char Left, char Right) {
        return CompareCharLocale(id, Left, Right) < 0;
      });
    }
    FCharMap = map;
  });
  return FCharMap;
}

// ---------------------------------------------------------------------------
// TMORVATLocaleSettingsSwap

TMORVATLocaleSettingsSwap::TMORVATLocaleSettingsSwap(TMORVATEngineManager& EngineManager,
                                                     std::int32_t LocaleID)
    : FEngineManager(EngineManager) {
  FEngineManager.LockLocaleSettings();
  try {
    TMORVATEngineManager::GetLocaleSettings(FSaved);
    TMORVATLocaleSettings settings = FSaved;
    FEngineManager.GetDefaultLocaleSettings(LocaleID, settings);
    TMORVATEngineManager::SetLocaleSettings(settings);
  } catch (...) {
    FEngineManager.UnlockLocaleSettings();
    throw;
  }
}

TMORVATLocaleSettingsSwap::~TMORVATLocaleSettingsSwap() {
  try {
    TMORVATEngineManager::SetLocaleSettings(FSaved);
  } catch (...) {
    // Only running out of memory can stop the restore; the lock must still go.
  }
  FEngineManager.UnlockLocaleSettings();
}

// ---------------------------------------------------------------------------
// The engine manager's locale operations

void TMORVATEngineManager::PopulateLocales() {
  FLocaleList.Clear();
  FLocaleList.Add(new TMORVATLocale(*this, 0, std::string(AnsiStandardLocaleName), "ANSI"));
  for (const TSystemLocale& locale : SystemLocales())
    FLocaleList.Add(new TMORVATLocale(*this, locale.ID, locale.Name, locale.ShortName));
}

TMORVATLocale* TMORVATEngineManager::FindLocale(std::int32_t LocaleID) const {
  for (std::int32_t i = 0; i < FLocaleList.Count(); ++i) {
    auto* locale = static_cast<TMORVATLocale*>(FLocaleList.GetObject(i));
    if (locale->ID() == LocaleID) return locale;
  }
  return nullptr;
}

bool TMORVATEngineManager::IsValidLocale(std::int32_t LocaleID) const {
  return LocaleID == 0 || (LocaleID > 0 && IsValidLocaleID(static_cast<std::uint32_t>(LocaleID)));
}

bool TMORVATEngineManager::IsValidLocaleConstant(std::string_view LocaleConstant) const {
  for (std::int32_t i = 0; i < FLocaleList.Count(); ++i)
    if (CompareTextNoCase(static_cast<TMORVATLocale*>(FLocaleList.GetObject(i))->Name(),
                          LocaleConstant) == 0)
      return true;
  return false;
}

std::int32_t TMORVATEngineManager::ConvertLocaleConstantToID(
    std::string_view LocaleConstant) const {
  for (std::int32_t i = 0; i < FLocaleList.Count(); ++i) {
    const auto* locale = static_cast<TMORVATLocale*>(FLocaleList.GetObject(i));
    if (CompareTextNoCase(locale->Name(), LocaleConstant) == 0) return locale->ID();
  }
  return 0;
}

std::string TMORVATEngineManager::ConvertIDToLocaleConstant(std::int32_t LocaleID) const {
  const TMORVATLocale* locale = FindLocale(LocaleID);
  return locale != nullptr ? locale->Name() : std::string();
}

const TMORVATLocaleCharMap& TMORVATEngineManager::GetLocaleCharMap(std::int32_t LocaleID) const {
  const TMORVATLocale* locale = FindLocale(LocaleID);
  if (locale == nullptr && FLocaleList.Count() > 0)
    locale = static_cast<TMORVATLocale*>(FLocaleList.First());
  if (locale != nullptr) return locale->GetCharMap();
  static const TMORVATLocaleCharMap identity = [] {
    TMORVATLocaleCharMap map;
    for (int c = 0; c < 256; ++c)
      map[static_cast<std::size_t>(c)] = static_cast<char>(c);
    return map;
  }();
  return identity;
}

void TMORVATEngineManager::GetLocaleNames(rtl::TStringList& List) const {
  List.Clear();
  for (std::int32_t i = 0; i < FLocaleList.Count(); ++i) {
    const auto* locale = static_cast<TMORVATLocale*>(FLocaleList.GetObject(i));
    List.AddObject(locale->Name(), locale->ID());
  }
}

void TMORVATEngineManager::GetDefaultLocaleSettings(std::int32_t LocaleID,
                                                    TMORVATLocaleSettings& LocaleSettings) const {
  if (LocaleID != 0) {
    SystemLocaleSettings(LocaleID, LocaleSettings);
    return;
  }
  LocaleSettings.CurrencyFormat = 0;
  LocaleSettings.NegCurrFormat = 0;
  LocaleSettings.ThousandSeparator = ',';
  LocaleSettings.DecimalSeparator = '.';
  LocaleSettings.CurrencyDecimals = 2;
  LocaleSettings.DateSeparator = '-';
  LocaleSettings.ShortDateFormat = "yyyy-mm-dd";
  LocaleSettings.LongDateFormat = "dddd, mmmm dd, yyyy";
  LocaleSettings.TimeSeparator = ':';
  LocaleSettings.TimeAMString = "AM";
  LocaleSettings.TimePMString = "PM";
  LocaleSettings.ShortTimeFormat = "hh:mm";
  LocaleSettings.LongTimeFormat = "hh:mm:ss";
  LocaleSettings.LongMonthNames = EnglishSettings().LongMonthNames;
  LocaleSettings.ShortMonthNames = EnglishSettings().ShortMonthNames;
  LocaleSettings.LongDayNames = EnglishSettings().LongDayNames;
  LocaleSettings.ShortDayNames = EnglishSettings().ShortDayNames;
}

void TMORVATEngineManager::GetLocaleSettings(TMORVATLocaleSettings& LocaleSettings) {
  LocaleSettings = *rtl::FormatSettings();
}

void TMORVATEngineManager::SetLocaleSettings(const TMORVATLocaleSettings& NewLocaleSettings) {
  rtl::SetFormatSettings(NewLocaleSettings);
}

}  // namespace morvat
