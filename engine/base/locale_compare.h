#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/rtl/string_list.h"

namespace morvat {

// Comparison and case mapping of 8-bit Windows-1252 engine text under a locale.
//
// Locale 0 is plain unsigned byte order. Any other value is a Windows locale
// ID; its linguistic order comes from ICU: the ID is mapped to an ICU locale,
// the text is widened to UTF-16 and compared by a cached collator. Linguistic
// comparisons use string sort (punctuation counts) and ignore non-spacing
// marks; case counts unless the caller asks to ignore it. An ID that ICU
// cannot map compares under ICU's root collation.
//
// Every comparison returns exactly -1, 0 or 1. All routines are safe to call
// from several threads at once.

// Compares two zero-terminated strings under the locale. A PartialLength above
// 0 compares only the first PartialLength characters of each string (a
// shorter string takes part with all its characters); 0 or less compares the
// whole strings. Null pointers count as empty strings.
namespace locale_compare_detail {
int CompareStrLocaleGeneral(std::uint32_t LocaleID, const char* Left, const char* Right,
                            bool CaseInsensitive, int PartialLength);
// Byte order of the upper-cased texts over at most Limit bytes (0: no limit).
int CompareBytesNoCase(const char* Left, const char* Right, std::size_t Limit);
}  // namespace locale_compare_detail

// Byte order, the most common case, takes the inline path: whole strings
// with case by strcmp (unsigned bytes up to the first terminator), the rest
// straight to the byte comparison without case.
inline int CompareStrLocale(std::uint32_t LocaleID, const char* Left, const char* Right,
                            bool CaseInsensitive, int PartialLength) {
  if (LocaleID == 0 && Left != nullptr && Right != nullptr) {
    if (CaseInsensitive)
      return locale_compare_detail::CompareBytesNoCase(
          Left, Right, PartialLength > 0 ? static_cast<std::size_t>(PartialLength) : 0);
    if (PartialLength <= 0) {
      const int result = std::strcmp(Left, Right);
      return (result > 0) - (result < 0);
    }
  }
  return locale_compare_detail::CompareStrLocaleGeneral(LocaleID, Left, Right, CaseInsensitive,
                                                        PartialLength);
}

// Compares two characters under the locale, case significant: unsigned byte
// order for locale 0, else as one-character strings by the linguistic rules.
int CompareCharLocale(std::uint32_t LocaleID, char Left, char Right);

// Changes the case of a zero-terminated string in place. Locale 0 uses the
// plain Windows-1252 tables; another locale uses its linguistic case mapping
// where that maps a character to another single Windows-1252 character, and
// the plain tables otherwise.
void UpperCaseLocale(std::uint32_t LocaleID, char* Text);
void LowerCaseLocale(std::uint32_t LocaleID, char* Text);

// Linguistic comparison under the user's default locale (LC_ALL, LC_COLLATE or
// LANG, the first that is set; unset, "C" or "POSIX" mean ICU's root
// collation). Case is ignored or significant as asked; accents always count.
int CompareTextUserLocale(std::string_view Left, std::string_view Right, bool CaseInsensitive);

// Case-insensitive linguistic comparison under the user's default locale.
int CompareTextNoCase(std::string_view Left, std::string_view Right);

// CompareTextNoCase(Left, Right) == 0, the test of names. Under the root
// collation (no tailoring) two texts of printable ASCII characters are equal
// exactly when they are equal but for the case of their letters, so those
// are compared without the collator.
bool SameTextNoCase(std::string_view Left, std::string_view Right);

// The user's default locale is read from the environment at the first
// comparison and kept for the process. After a change of LC_ALL,
// LC_COLLATE or LANG (tests do that), this makes the next comparison read it
// again.
void ResetUserLocale();

// The engine's default stop words of a new text index.
inline constexpr std::array<std::string_view, 22> DefaultTextIndexStopWords = {
    "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

// A sorted list of 8-bit strings, ordered and searched with CompareStrLocale
// under its locale, always ignoring case (the base list's CaseSensitive does
// not apply). New lists are sorted, ignore duplicates and use locale 0.
class TMORVATLocaleStringList : public rtl::TStringList {
 public:
  TMORVATLocaleStringList();
  ~TMORVATLocaleStringList() override;

  std::uint32_t LocaleID() const { return FLocaleID; }
  // Changing the locale of a sorted list sorts it again in the new order.
  void SetLocaleID(std::uint32_t LocaleID);

  // Binary search for S. True when found; Index is the position found or
  // where S would be inserted.
  bool Find(const std::string& S, int& Index) const override;
  // Sorts the items with CompareStrLocale(LocaleID, a, b, ignoring case).
  void Sort() override;
  // As Find, but an item ending in "*" matches every S that begins with the
  // item's text before the "*".
  virtual bool FindUsingPartials(const std::string& S, int& Index) const;
  // As Find, but starts at the given Index (never answering a position below
  // it) and compares only PartialLength characters.
  virtual bool FindPartial(const std::string& S, int& Index, int PartialLength) const;

 protected:
  // The list's comparison for the operations of the base list that search
  // item by item (IndexOf of an unsorted list).
  int CompareStrings(const std::string& S1, const std::string& S2) const override;

 private:
  std::uint32_t FLocaleID = 0;
};

}  // namespace morvat
