#pragma once

#include <cstdint>
#include <string>

namespace morvat {

// Small stateless routines shared by the whole engine: the larger and smaller
// of two values for every numeric width the engine stores, byte-buffer
// comparison, character steps for pattern matching, Windows locale
// identifiers, path delimiters and a few facts about the machine.

// Larger and smaller of two values; each returns one of its arguments.
std::int32_t IntMax(std::int32_t A, std::int32_t B);
std::int32_t IntMin(std::int32_t A, std::int32_t B);
std::int64_t Int64Max(std::int64_t A, std::int64_t B);
std::int64_t Int64Min(std::int64_t A, std::int64_t B);
std::uint16_t WordMax(std::uint16_t A, std::uint16_t B);
std::uint16_t WordMin(std::uint16_t A, std::uint16_t B);
std::int16_t SmallIntMax(std::int16_t A, std::int16_t B);
std::int16_t SmallIntMin(std::int16_t A, std::int16_t B);
std::uint8_t ByteMax(std::uint8_t A, std::uint8_t B);
std::uint8_t ByteMin(std::uint8_t A, std::uint8_t B);
// Currency values: signed 64-bit counts of ten-thousandths. On a tie the
// first argument is returned.
std::int64_t CurrencyMax(std::int64_t A, std::int64_t B);
std::int64_t CurrencyMin(std::int64_t A, std::int64_t B);
// FloatMax returns B when A < B or the pair is unordered (a NaN), else A.
// FloatMin returns A when A <= B, else B (so also B when either is a NaN).
double FloatMax(double A, double B);
double FloatMin(double A, double B);

// Fills Length bytes (at most 255) of Buffer with zero.
void ZeroBytes(void* Buffer, std::uint8_t Length);

// Compares Count bytes as unsigned values: 0 when all are equal, else 1 when
// the first differing left byte is greater and -1 when it is smaller (the
// reverse when Descending). A null Left compares as 1 without reading.
int CompareBuffers(const void* Left, const void* Right, std::uint16_t Count, bool Descending);

// One character against one under a Windows locale (bytewise for locale 0):
// -1, 0 or 1.
int LocaleCharCompare(std::uint32_t LocaleID, char A, char B);

// Advances a position in a zero-terminated 8-bit string by one character.
// With MultiByte, a lead byte of the engine's code page and its trail byte
// count as one character; a lead byte just before the terminator leaves the
// position on the terminator.
const char* StepChar(bool MultiByte, const char* Position);

// Compares the characters at two positions under a locale: -1, 0 or 1. With
// a locale other than 0 a lead byte and its trail byte are compared as one
// character.
int CompareCharMBCS(std::uint32_t LocaleID, const char* Left, const char* Right);

// Windows locale identifiers.
std::uint32_t MakeLocaleID(std::uint32_t LanguageID, std::uint32_t SortID);
std::uint32_t MakeLanguageID(std::uint32_t PrimaryLanguage, std::uint32_t SubLanguage);
std::uint32_t PrimaryLanguageID(std::uint32_t LanguageID);
std::uint32_t SubLanguageID(std::uint32_t LanguageID);
// True when the locale identifier names a locale this system can compare
// under. Locale 0 (byte order) is not a locale of the system.
bool IsValidLocaleID(std::uint32_t LocaleID);

// Path strings. The engine produces "/" and also accepts "\" in names.
std::string PathDelimiterStr();
std::string AltPathDelimiterStr();
std::string DriveDelimiterStr();
std::string ExtSeparatorStr();

// The current directory as engine text (Windows-1252, as every file name),
// without a trailing delimiter. Empty when it cannot be read or its name has
// no Windows-1252 form; the thread's last operating-system error then tells
// why (EILSEQ for the name), as the file routines leave it.
std::string GetCurrentDirectoryStr();
// The folder for temporary files, $TMPDIR or else /tmp, as engine text and
// ending with a delimiter. Empty, with EILSEQ as the thread's last
// operating-system error, when the folder's name has no Windows-1252 form.
std::string GetTempPathStr();
// The machine's host name, cut to at most 15 characters (empty when it cannot
// be read).
std::string GetComputerNameStr();

}  // namespace morvat
