#include "engine/base/value_routines.h"

#include "engine/base/locale_compare.h"
#include "engine/base/os_file.h"
#include "platform/rtl/code_page.h"

#include <unicode/uloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace morvat {

std::int32_t IntMax(std::int32_t A, std::int32_t B) {
  return A > B ? A : B;
}
std::int32_t IntMin(std::int32_t A, std::int32_t B) {
  return A < B ? A : B;
}
std::int64_t Int64Max(std::int64_t A, std::int64_t B) {
  return A > B ? A : B;
}
std::int64_t Int64Min(std::int64_t A, std::int64_t B) {
  return A < B ? A : B;
}
std::uint16_t WordMax(std::uint16_t A, std::uint16_t B) {
  return A > B ? A : B;
}
std::uint16_t WordMin(std::uint16_t A, std::uint16_t B) {
  return A < B ? A : B;
}
std::int16_t SmallIntMax(std::int16_t A, std::int16_t B) {
  return A > B ? A : B;
}
std::int16_t SmallIntMin(std::int16_t A, std::int16_t B) {
  return A < B ? A : B;
}
std::uint8_t ByteMax(std::uint8_t A, std::uint8_t B) {
  return A > B ? A : B;
}
std::uint8_t ByteMin(std::uint8_t A, std::uint8_t B) {
  return A < B ? A : B;
}
std::int64_t CurrencyMax(std::int64_t A, std::int64_t B) {
  return A >= B ? A : B;
}
std::int64_t CurrencyMin(std::int64_t A, std::int64_t B) {
  return A <= B ? A : B;
}

double FloatMax(double A, double B) {
  // A comparison with a NaN is false, so "not (A >= B)" holds for a NaN pair.
  return A >= B ? A : B;
}

double FloatMin(double A, double B) {
  return A <= B ? A : B;
}

void ZeroBytes(void* Buffer, std::uint8_t Length) {
  std::memset(Buffer, 0, Length);
}

int CompareBuffers(const void* Left, const void* Right, std::uint16_t Count, bool Descending) {
  if (Left == nullptr) return 1;
  const auto* l = static_cast<const unsigned char*>(Left);
  const auto* r = static_cast<const unsigned char*>(Right);
  for (std::uint16_t i = 0; i < Count; ++i) {
    if (l[i] != r[i]) {
      const int result = l[i] > r[i] ? 1 : -1;
      return Descending ? -result : result;
    }
  }
  return 0;
}

namespace {

// Engine text is Windows-1252, a single-byte code page: it has no lead bytes.
bool IsLeadByte(char) {
  return false;
}

}  // namespace

const char* StepChar(bool MultiByte, const char* Position) {
  if (MultiByte && IsLeadByte(*Position)) {
    ++Position;
    if (*Position == '\0') return Position;
  }
  return Position + 1;
}

int LocaleCharCompare(std::uint32_t LocaleID, char A, char B) {
  return CompareCharLocale(LocaleID, A, B);
}

int CompareCharMBCS(std::uint32_t LocaleID, const char* Left, const char* Right) {
  const int result = CompareCharLocale(LocaleID, Left[0], Right[0]);
  if (LocaleID == 0 || result != 0 || !IsLeadByte(Left[0])) return result;
  if (Left[1] == '\0') return Right[1] == '\0' ? 0 : -1;
  if (Right[1] == '\0') return 1;
  return CompareCharLocale(LocaleID, Left[1], Right[1]);
}

std::uint32_t MakeLocaleID(std::uint32_t LanguageID, std::uint32_t SortID) {
  return (SortID << 16) | (LanguageID & 0xFFFFu);
}

std::uint32_t MakeLanguageID(std::uint32_t PrimaryLanguage, std::uint32_t SubLanguage) {
  return ((SubLanguage << 10) & 0x3FFFFu) | (PrimaryLanguage & 0xFFu);
}

std::uint32_t PrimaryLanguageID(std::uint32_t LanguageID) {
  return LanguageID & 0x3FFu;
}

std::uint32_t SubLanguageID(std::uint32_t LanguageID) {
  return (LanguageID >> 10) & 0x3Fu;
}

bool IsValidLocaleID(std::uint32_t LocaleID) {
  if (LocaleID == 0) return false;
  char name[ULOC_FULLNAME_CAPACITY + 1] = {};
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = uloc_getLocaleForLCID(LocaleID, name, sizeof name - 1, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) return false;
  // The map falls back to a near locale for identifiers it does not know
  // exactly (an unknown sublanguage gives the bare language); only an
  // identifier that maps back to itself names a real locale.
  return uloc_getLCID(name) == LocaleID;
}

std::string PathDelimiterStr() {
  return "/";
}
std::string AltPathDelimiterStr() {
  return "\\";
}
std::string DriveDelimiterStr() {
  return ":";
}
std::string ExtSeparatorStr() {
  return ".";
}

namespace {

// The engine form of a folder's name from the system, which names it in
// UTF-8; empty, with EILSEQ as the last operating-system error, when the name
// has no Windows-1252 form.
std::string EngineFolderName(std::string_view SystemName) {
  std::string name;
  if (rtl::Utf8ToAnsi(SystemName, name)) return name;
  SetLastOSError(EILSEQ);
  return std::string();
}

}  // namespace

std::string GetCurrentDirectoryStr() {
  char buffer[PATH_MAX + 1] = {};
  if (getcwd(buffer, PATH_MAX) == nullptr) {
    SetLastOSError(errno);
    return std::string();
  }
  return EngineFolderName(buffer);
}

std::string GetTempPathStr() {
  std::string path;
  if (const char* dir = std::getenv("TMPDIR")) path = dir;
  // A name the system could not use is no temporary folder.
  if (path.empty() || path.size() >= PATH_MAX - 1) path = "/tmp";
  if (path.back() != '/') path += '/';
  return EngineFolderName(path);
}

std::string GetComputerNameStr() {
  constexpr std::size_t MaxComputerNameLength = 15;
  // Room for the longest host name and its terminator: gethostname refuses a
  // buffer that is one short.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer) != 0) return std::string();
  return std::string(buffer, strnlen(buffer, MaxComputerNameLength));
}

}  // namespace morvat
