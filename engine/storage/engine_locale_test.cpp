/*
 * Exercises the engine manager's locale services against the installed ICU data: the locale list,
 * the translation between names and IDs, the character maps, the default formats and the scoped
 * swap of formats. The fixture tests reach the manager through Engine(), while the threading test
 * builds one of its own. The formats belong to the whole process, so the tests that change them
 * must put them back before they end. Expected text is in Windows-1252 bytes, the form in which
 * the engine keeps ICU's names and symbols.
 */
#include "engine/storage/engine_locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/base/locale_compare.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/test_engine.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/string_list.h"

namespace morvat {
namespace {

// Each ID is sublanguage 1 (1 << 10 = 1024) plus the primary language: 6 for Danish, 7 for German,
// 9 for English.
constexpr std::int32_t DanishID = 1030;
constexpr std::int32_t GermanID = 1031;
constexpr std::int32_t EnglishUSID = 1033;

using EngineLocaleTest = mtest::EngineTest;

// The position of C in the map, so a lower rank sorts earlier. A missing character would give 256,
// above every real rank; the permutation check in CharacterMaps rules that out before ranks are
// compared.
std::size_t Rank(const TMORVATLocaleCharMap& Map, char C) {
  return static_cast<std::size_t>(std::find(Map.begin(), Map.end(), C) - Map.begin());
}

bool IsIdentity(const TMORVATLocaleCharMap& Map) {
  // The counter is an int because a char cannot reach 256. Casting it to char makes both sides
  // agree for 128..255 whether char is signed or not.
  for (int c = 0; c < 256; ++c)
    if (Map[static_cast<std::size_t>(c)] != static_cast<char>(c)) return false;
  return true;
}

// The names are spelled out because the engine takes its English names from a default record:
// comparing with another such record would pass whatever it held. Day 0 is Sunday.
void ExpectEnglishNames(const TMORVATLocaleSettings& S) {
  const std::array<std::string, 12> longMonths = {"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};
  const std::array<std::string, 12> shortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::array<std::string, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  const std::array<std::string, 7> shortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  EXPECT_EQ(S.LongMonthNames, longMonths);
  EXPECT_EQ(S.ShortMonthNames, shortMonths);
  EXPECT_EQ(S.LongDayNames, longDays);
  EXPECT_EQ(S.ShortDayNames, shortDays);
}

TEST_F(EngineLocaleTest, AnsiStandardComesFirstAndTheRestIsSortedByName) {
  const TMORVATObjectList& list = Engine().LocaleList();
  ASSERT_GT(list.Count(), 100);
  const auto* first = static_cast<const TMORVATLocale*>(list.GetObject(0));
  EXPECT_EQ(first->ID(), 0);
  EXPECT_EQ(first->Name(), "ANSI Standard");
  EXPECT_EQ(first->ShortName(), "ANSI");
  // Entry 0 is added ahead of the sorted locales and takes no part in their order, so the first
  // pair compared is entries 1 and 2.
  for (std::int32_t i = 2; i < list.Count(); ++i) {
    const auto* before = static_cast<const TMORVATLocale*>(list.GetObject(i - 1));
    const auto* after = static_cast<const TMORVATLocale*>(list.GetObject(i));
    EXPECT_LE(CompareTextUserLocale(before->Name(), after->Name(), false), 0)
        << before->Name() << " / " << after->Name();
    // ID 0 belongs to the first entry alone. In the next check the mask drops the sort bits: 66567
    // >> 10 is 65, and 65 & 0x3F leaves sublanguage 1.
    EXPECT_NE(after->ID(), 0);
    // Specific locales only: a neutral ID (sublanguage 0) is no table locale.
    EXPECT_NE((after->ID() >> 10) & 0x3F, 0) << after->Name();
    EXPECT_FALSE(after->ShortName().empty());
  }
  rtl::TStringList names;
  // The stale entry shows that GetLocaleNames clears the list first; otherwise the count would be
  // one too high and each name one place late.
  names.AddObject("stale", 5);
  Engine().GetLocaleNames(names);
  ASSERT_EQ(names.Count(), list.Count());
  // Each name carries its locale's ID, in list order.
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    const auto* locale = static_cast<const TMORVATLocale*>(list.GetObject(i));
    EXPECT_EQ(names[i], locale->Name());
    EXPECT_EQ(names.Objects(i), locale->ID());
  }
  EXPECT_EQ(names[0], "ANSI Standard");
  EXPECT_EQ(names.Objects(0), 0);
}

TEST_F(EngineLocaleTest, NamesAndIDsTranslateWithoutRegardToCase) {
  struct TCase {
    const char* Name;
    std::int32_t ID;
  };
  const TCase cases[] = {
      {"ANSI Standard", 0},           {"ANSI STANDARD", 0},
      {"danish (denmark)", DanishID}, {"Danish (Denmark)", DanishID},
      {"GERMAN (GERMANY)", GermanID}, {"English (United States)", EnglishUSID},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(Engine().IsValidLocaleConstant(c.Name));
    EXPECT_EQ(Engine().ConvertLocaleConstantToID(c.Name), c.ID);
  }
  EXPECT_EQ(Engine().ConvertIDToLocaleConstant(0), "ANSI Standard");
  EXPECT_EQ(Engine().ConvertIDToLocaleConstant(DanishID), "Danish (Denmark)");
  EXPECT_FALSE(Engine().IsValidLocaleConstant("Klingon (Qo'noS)"));
  // 0 is also the ID of "ANSI Standard", so this result alone does not tell an unknown name from
  // that locale; IsValidLocaleConstant does.
  EXPECT_EQ(Engine().ConvertLocaleConstantToID("Klingon (Qo'noS)"), 0);
  EXPECT_EQ(Engine().ConvertIDToLocaleConstant(0x7FFF0000), "");
  EXPECT_EQ(Engine().ConvertIDToLocaleConstant(6), "");  // neutral Danish
  EXPECT_TRUE(Engine().IsValidLocale(0));
  EXPECT_TRUE(Engine().IsValidLocale(DanishID));
  // This ID is positive and is refused by the comparison layer's IsValidLocaleID; -1 below already
  // fails the sign test, before any cast to unsigned.
  EXPECT_FALSE(Engine().IsValidLocale(0x7FFF0000));
  EXPECT_FALSE(Engine().IsValidLocale(-1));
}

TEST_F(EngineLocaleTest, ShortNamesAndTheGermanPhoneBook) {
  auto find = [&](std::int32_t ID) -> const TMORVATLocale* {
    for (std::int32_t i = 0; i < Engine().LocaleList().Count(); ++i) {
      const auto* locale = static_cast<const TMORVATLocale*>(Engine().LocaleList().GetObject(i));
      if (locale->ID() == ID) return locale;
    }
    return nullptr;
  };
  ASSERT_NE(find(DanishID), nullptr);
  // The short name is ICU's three-letter language code in capitals: "dan" becomes "DAN".
  EXPECT_EQ(find(DanishID)->ShortName(), "DAN");
  ASSERT_NE(find(GermanID), nullptr);
  // 66567 is 65536 + 1031: German (Germany) with sort 1 above the language bits. Its fixed name
  // and short name are added beside 1031, which is why German itself must be present.
  const TMORVATLocale* phoneBook = find(66567);
  ASSERT_NE(phoneBook, nullptr);
  EXPECT_EQ(phoneBook->Name(), "German (German Phone Book)");
  EXPECT_EQ(phoneBook->ShortName(), "DEP");
  EXPECT_EQ(Engine().ConvertLocaleConstantToID("german (german phone book)"), 66567);
  rtl::TStringList names;
  Engine().GetLocaleNames(names);
  const int index = names.IndexOf("german (german phone book)");
  ASSERT_GE(index, 0);
  EXPECT_EQ(names.Objects(index), 66567);
}

TEST_F(EngineLocaleTest, CharacterMaps) {
  EXPECT_TRUE(IsIdentity(Engine().GetLocaleCharMap(0)));
  // An ID that is not in the list falls back to the first entry, locale 0, and so to its identity
  // map.
  EXPECT_TRUE(IsIdentity(Engine().GetLocaleCharMap(0x7FFF0000)));

  // Held by reference, since the last check compares addresses; a copy would have an address of
  // its own.
  const TMORVATLocaleCharMap& danish = Engine().GetLocaleCharMap(DanishID);
  // Control characters keep their places; the rest is a permutation of 32..255.
  for (int c = 0; c < 32; ++c)
    EXPECT_EQ(danish[static_cast<std::size_t>(c)], static_cast<char>(c));
  std::vector<char> sorted(danish.begin() + 32, danish.end());
  // Compared as unsigned: with a signed char, 128..255 would sort ahead of 32. Once sorted, entry
  // k must be 32 + k, so a lost or doubled character shows up.
  std::sort(sorted.begin(), sorted.end(), [](char a, char b) {
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  });
  for (int c = 32; c < 256; ++c)
    EXPECT_EQ(sorted[static_cast<std::size_t>(c - 32)], static_cast<char>(c));
  // Æ, Ø and Å come after Z in Danish, in that order, and so do their small forms.
  EXPECT_LT(Rank(danish, 'A'), Rank(danish, 'B'));
  // In Windows-1252 C6 is Æ, D8 is Ø and C5 is Å, with E6, F8 and E5 their small forms. In byte
  // order Å (197) comes before Æ (198), so an identity map would fail here.
  EXPECT_GT(Rank(danish, '\xC6'), Rank(danish, 'Z'));
  EXPECT_GT(Rank(danish, '\xD8'), Rank(danish, '\xC6'));
  EXPECT_GT(Rank(danish, '\xC5'), Rank(danish, '\xD8'));
  EXPECT_GT(Rank(danish, '\xE6'), Rank(danish, 'z'));
  EXPECT_GT(Rank(danish, '\xE5'), Rank(danish, '\xF8'));
  // The map is kept: the same object on the next call.
  EXPECT_EQ(&Engine().GetLocaleCharMap(DanishID), &danish);
}

TEST(EngineLocaleMaps, ThreadsAskingAtOnceGetTheOneMap) {
  // A fresh manager has built no map yet, so the threads compete for the first build.
  TMORVATEngineManager m;
  m.Initialize("morvat.lck");
  std::vector<const TMORVATLocaleCharMap*> maps(4, nullptr);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. Each thread writes only
  // its own element of a vector already at full size, so the writes need no lock.
  for (std::size_t t = 0; t < maps.size(); ++t)
    threads.emplace_back([&, t] { maps[t] = &m.GetLocaleCharMap(GermanID); });
  // All threads must end before the results are read and before the manager they use is destroyed.
  for (std::thread& thread : threads)
    thread.join();
  for (const TMORVATLocaleCharMap* map : maps) {
    EXPECT_EQ(map, maps[0]);
  }
  // Equal addresses are not enough: were German missing from the list, all threads would share the
  // identity map of the fallback.
  EXPECT_FALSE(IsIdentity(*maps[0]));
}

TEST_F(EngineLocaleTest, DefaultSettingsOfLocaleZeroAreFixed) {
  TMORVATLocaleSettings s;
  // Locale 0 fills the record field by field and does not assign the currency string, so a value
  // set beforehand must survive.
  s.CurrencyString = "kr";
  Engine().GetDefaultLocaleSettings(0, s);
  EXPECT_EQ(s.CurrencyString, "kr");  // left as it was
  EXPECT_EQ(s.CurrencyFormat, 0);
  EXPECT_EQ(s.NegCurrFormat, 0);
  EXPECT_EQ(s.ThousandSeparator, ',');
  EXPECT_EQ(s.DecimalSeparator, '.');
  EXPECT_EQ(s.CurrencyDecimals, 2);
  EXPECT_EQ(s.DateSeparator, '-');
  EXPECT_EQ(s.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(s.LongDateFormat, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(s.TimeSeparator, ':');
  EXPECT_EQ(s.TimeAMString, "AM");
  EXPECT_EQ(s.TimePMString, "PM");
  EXPECT_EQ(s.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(s.LongTimeFormat, "hh:mm:ss");
  ExpectEnglishNames(s);
}

TEST_F(EngineLocaleTest, DefaultSettingsOfAnUnknownLocaleAreTheFallbacks) {
  // An ID no locale has, and Danish with a sublanguage that does not exist.
  for (std::int32_t id : {0x7FFF0000, 0x0C06, -5}) {
    // 0x0C06 is 3 * 1024 + 6, language 6 with sublanguage 3. It and 0x7FFF0000 are turned away by
    // IsValidLocaleID, -5 by the test for IDs of 0 or less.
    SCOPED_TRACE(id);
    TMORVATLocaleSettings s;
    // These values must be overwritten: unlike locale 0, an unknown ID replaces the whole record
    // and then puts back only the century window.
    s.CurrencyString = "kr";
    s.ShortMonthNames.fill("x");
    s.TwoDigitYearCenturyWindow = 30;  // no locale format: it stays
    Engine().GetDefaultLocaleSettings(id, s);
    EXPECT_EQ(s.TwoDigitYearCenturyWindow, 30);
    EXPECT_EQ(s.CurrencyString, "$");
    EXPECT_EQ(s.CurrencyFormat, 0);
    EXPECT_EQ(s.NegCurrFormat, 0);
    EXPECT_EQ(s.ThousandSeparator, ',');
    EXPECT_EQ(s.DecimalSeparator, '.');
    EXPECT_EQ(s.CurrencyDecimals, 2);
    EXPECT_EQ(s.DateSeparator, '/');
    EXPECT_EQ(s.ShortDateFormat, "M/d/yyyy");
    EXPECT_EQ(s.LongDateFormat, "dddd, MMMM dd, yyyy");
    EXPECT_EQ(s.TimeSeparator, ':');
    EXPECT_EQ(s.TimeAMString, "AM");
    EXPECT_EQ(s.TimePMString, "PM");
    EXPECT_EQ(s.ShortTimeFormat, "h:mm AMPM");
    EXPECT_EQ(s.LongTimeFormat, "h:mm:ss AMPM");
    ExpectEnglishNames(s);
  }
}

TEST_F(EngineLocaleTest, DefaultSettingsOfOtherLocalesComeFromTheSystem) {
  TMORVATLocaleSettings danish;
  Engine().GetDefaultLocaleSettings(DanishID, danish);
  EXPECT_EQ(danish.CurrencyString, "kr.");
  EXPECT_EQ(danish.DecimalSeparator, ',');
  EXPECT_EQ(danish.ThousandSeparator, '.');
  EXPECT_EQ(danish.CurrencyDecimals, 2);
  // The currency pattern reduces to the tokens "N C", entry 3 of the positive forms; with a
  // leading minus, "-N C" is entry 8 of the negative ones.
  EXPECT_EQ(danish.CurrencyFormat, 3);         // 1 kr.
  EXPECT_EQ(danish.NegCurrFormat, 8);          // -1 kr.
  // The doubled hour letter in ICU's pattern gives "hh", and a 24-hour letter leaves out " AMPM".
  // The colon is fixed in the format; the locale's own separator goes to TimeSeparator.
  EXPECT_EQ(danish.ShortTimeFormat, "hh:mm");  // 24-hour clock, leading zero
  EXPECT_EQ(danish.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(danish.LongMonthNames[0], "januar");
  // F8 is ø. The escape ends there because "n" is no hexadecimal digit; a letter from a to f would
  // be read as part of it.
  EXPECT_EQ(danish.LongDayNames[0], "s\xF8ndag");
  EXPECT_NE(danish.ShortDateFormat.find("MM"), std::string::npos);

  TMORVATLocaleSettings english;
  Engine().GetDefaultLocaleSettings(EnglishUSID, english);
  EXPECT_EQ(english.CurrencyString, "$");
  EXPECT_EQ(english.CurrencyFormat, 0);  // $1
  // "-CN" is entry 1 of the negative forms; entry 0, which the fallback gives, is "(CN)".
  EXPECT_EQ(english.NegCurrFormat, 1);   // -$1
  EXPECT_EQ(english.DateSeparator, '/');
  EXPECT_EQ(english.ShortTimeFormat, "h:mm AMPM");  // 12-hour clock
  EXPECT_EQ(english.LongTimeFormat, "h:mm:ss AMPM");
  EXPECT_EQ(english.LongDayNames[1], "Monday");
  EXPECT_EQ(english.ShortMonthNames[1], "Feb");
}

TEST_F(EngineLocaleTest, GetAndSetLocaleSettingsGoThroughTheProcessFormats) {
  // A copy of the record, not the pointer, so that the saved values outlast the change below.
  const rtl::TFormatSettings saved = *rtl::FormatSettings();
  TMORVATLocaleSettings s;
  TMORVATEngineManager::GetLocaleSettings(s);
  EXPECT_EQ(s.ShortDateFormat, saved.ShortDateFormat);
  s.DecimalSeparator = ';';
  TMORVATEngineManager::SetLocaleSettings(s);
  EXPECT_EQ(rtl::FormatSettings()->DecimalSeparator, ';');
  EXPECT_EQ(rtl::FormatSettings()->TwoDigitYearCenturyWindow, saved.TwoDigitYearCenturyWindow);
  // Without this, later tests in the same process would format with ';' as the decimal separator.
  rtl::SetFormatSettings(saved);
}

TEST_F(EngineLocaleTest, TheSwapRestoresTheFormatsAlsoWhenTheWorkThrows) {
  const rtl::TFormatSettings saved = *rtl::FormatSettings();
  try {
    TMORVATLocaleSettingsSwap swap(Engine(), 0);
    EXPECT_EQ(rtl::FormatSettings()->ShortDateFormat, "yyyy-mm-dd");
    // The swap starts from a copy of the current formats, and locale 0 leaves the currency string
    // alone, so the process's own string shows through.
    EXPECT_EQ(rtl::FormatSettings()->CurrencyString, saved.CurrencyString);
    // Unwinding destroys the swap before the handler is entered, so the formats are already back
    // when the checks below run.
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  const auto restored = rtl::FormatSettings();
  EXPECT_EQ(restored->ShortDateFormat, saved.ShortDateFormat);
  EXPECT_EQ(restored->LongTimeFormat, saved.LongTimeFormat);
  EXPECT_EQ(restored->DateSeparator, saved.DateSeparator);
  // The locale lock was left: another thread can take it.
  std::thread([] {
    // A lock still held by the test's thread would block here. The attempt needs a second thread,
    // as a recursive lock would let its owner in again.
    Engine().LockLocaleSettings();
    Engine().UnlockLocaleSettings();
  }).join();

  {
    // The inner block ends the swap before the final check. Danish takes the ICU path, where the
    // decimal separator becomes a comma.
    TMORVATLocaleSettingsSwap swap(Engine(), DanishID);
    EXPECT_EQ(rtl::FormatSettings()->DecimalSeparator, ',');
  }
  EXPECT_EQ(rtl::FormatSettings()->DecimalSeparator, saved.DecimalSeparator);
}

}  // namespace
}  // namespace morvat
