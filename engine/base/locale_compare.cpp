#include "engine/base/locale_compare.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/base/ansi_case.h"
#include "platform/rtl/code_page.h"

namespace morvat {

namespace {

// ---------------------------------------------------------------------------
// Windows-1252 to UTF-16 through the code page's table.
constexpr const std::array<char16_t, 256>& WidenTable = rtl::AnsiToUnicodeTable;

inline UChar Widen(char c) {
  return static_cast<UChar>(WidenTable[static_cast<unsigned char>(c)]);
}

// The Windows-1252 byte of a UTF-16 code unit; -1 when the code page has none.
int NarrowUnit(char16_t u) {
  char c;
  return rtl::UnicodeToAnsi(u, c) ? static_cast<unsigned char>(c) : -1;
}

// UTF-16 copy of 8-bit text, on the stack for the engine's usual lengths.
// Texts longer than int32 can address are cut there (ICU counts in int32).
class TWideText {
 public:
  // Text of a known length.
  TWideText(const char* text, std::size_t length) {
    length = std::min<std::size_t>(length, INT32_MAX);
    WidenInto(Reserve(length), reinterpret_cast<const unsigned char*>(text), length);
    FLength = length;
  }

  // Zero-terminated text, at most limit characters of it.
  TWideText(const char* text, std::size_t limit, bool /*terminated*/)
      : TWideText(text, limit == SIZE_MAX ? std::strlen(text) : strnlen(text, limit)) {}

  TWideText(const TWideText&) = delete;
  TWideText& operator=(const TWideText&) = delete;

  const UChar* Data() const { return FData; }
  int32_t Length() const { return static_cast<int32_t>(FLength); }

 private:
  static constexpr std::size_t StackUnits = 256;

  // Sixteen bytes at a time when none of them is in 0x80-0x9F (plain zero
  // extension), else through the table.
  static void WidenInto(UChar* out, const unsigned char* in, std::size_t length) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i top = _mm_set1_epi8(0x1F);
    for (; i + 16 <= length; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i shifted = _mm_sub_epi8(bytes, bias);  // 0x80-0x9F become 0x00-0x1F
      const __m128i inRange = _mm_cmpeq_epi8(_mm_min_epu8(shifted, top), shifted);
      if (_mm_movemask_epi8(inRange) != 0) {
        for (std::size_t j = i; j < i + 16; ++j)
          out[j] = static_cast<UChar>(WidenTable[in[j]]);
        continue;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
    if (i + 8 <= length) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
      const __m128i shifted = _mm_sub_epi8(bytes, bias);
      const __m128i inRange = _mm_cmpeq_epi8(_mm_min_epu8(shifted, top), shifted);
      if ((_mm_movemask_epi8(inRange) & 0xFF) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
        i += 8;
      }
    }
#endif
    for (; i < length; ++i)
      out[i] = static_cast<UChar>(WidenTable[in[i]]);
  }

  UChar* Reserve(std::size_t length) {
    if (length > StackUnits) {
      FHeap = std::make_unique<UChar[]>(length);
      FData = FHeap.get();
    }
    return FData;
  }

  UChar FStack[StackUnits];
  std::unique_ptr<UChar[]> FHeap;
  UChar* FData = FStack;
  std::size_t FLength = 0;
};

// ---------------------------------------------------------------------------
// Collators.
//
// One master collator per ICU locale name and comparison mode lives in a
// process-wide cache (guarded by its mutex, never freed). ICU collators must
// not be used by two threads at once, so each thread compares with its own
// clones of the masters, kept in a thread-local list and closed when the
// thread ends. The hot path looks only at the thread's last-used clone.

enum class TCollationMode : std::uint8_t {
  LinguisticCase,    // locale IDs: marks ignored, case counts
  LinguisticNoCase,  // locale IDs: marks and case ignored
  UserCase,          // user's default locale: everything counts
  UserNoCase,        // user's default locale: case ignored
};

UCollator* OpenCollator(const std::string& icuName, TCollationMode mode) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* coll = ucol_open(icuName.c_str(), &status);
  if (U_FAILURE(status) || coll == nullptr) {
    if (coll != nullptr) ucol_close(coll);
    status = U_ZERO_ERROR;
    coll = ucol_open("", &status);
    if (U_FAILURE(status) || coll == nullptr) throw std::bad_alloc();
  }
  UColAttributeValue strength = UCOL_TERTIARY;
  UColAttributeValue caseLevel = UCOL_OFF;
  switch (mode) {
    case TCollationMode::LinguisticCase:
      strength = UCOL_PRIMARY;
      caseLevel = UCOL_ON;
      break;
    case TCollationMode::LinguisticNoCase:
      strength = UCOL_PRIMARY;
      break;
    case TCollationMode::UserCase:
      break;
    case TCollationMode::UserNoCase:
      strength = UCOL_SECONDARY;
      break;
  }
  status = U_ZERO_ERROR;
  ucol_setAttribute(coll, UCOL_STRENGTH, strength, &status);
  ucol_setAttribute(coll, UCOL_CASE_LEVEL, caseLevel, &status);
  // String sort: punctuation and symbols are compared, never skipped.
  ucol_setAttribute(coll, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  if (U_FAILURE(status)) {
    ucol_close(coll);
    throw std::bad_alloc();
  }
  return coll;
}

class TMasterCollators {
 public:
  // The master for the name and mode, opened on first use.
  const UCollator* Get(const std::string& icuName, TCollationMode mode) {
    std::string key = icuName;
    key.push_back('\x01');
    key.push_back(static_cast<char>('0' + static_cast<int>(mode)));
    std::lock_guard<std::mutex> guard(FMutex);
    auto it = FMasters.find(key);
    if (it != FMasters.end()) return it->second;
    UCollator* coll = OpenCollator(icuName, mode);
    FMasters.emplace(std::move(key), coll);
    return coll;
  }

 private:
  std::mutex FMutex;  // guards FMasters
  std::unordered_map<std::string, UCollator*> FMasters;
};

// Never destroyed: comparisons may still run while static objects are torn down.
TMasterCollators& Masters() {
  static TMasterCollators* masters = new TMasterCollators();
  return *masters;
}

// ICU locale name of a Windows locale ID; the root locale when ICU has none.
std::string IcuNameForLocaleID(std::uint32_t localeID) {
  char buffer[ULOC_FULLNAME_CAPACITY + 1] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uloc_getLocaleForLCID(localeID, buffer, ULOC_FULLNAME_CAPACITY, &status);
  if (U_FAILURE(status) || length <= 0 || length > ULOC_FULLNAME_CAPACITY) return std::string();
  return std::string(buffer, static_cast<std::size_t>(length));
}

// ICU locale name of the user's default locale, from the environment.
std::string ReadUserIcuName() {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    value = std::getenv(name);
    if (value != nullptr && *value != '\0') break;
    value = nullptr;
  }
  if (value == nullptr) return std::string();
  std::string_view text(value);
  // language[_territory][.codeset][@modifier]: ICU wants language and territory.
  std::size_t cut = text.find_first_of(".@");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  if (text.empty() || text == "C" || text == "POSIX") return std::string();
  return std::string(text);
}

struct TThreadCollator {
  std::uint64_t Key;     // locale ID and mode; user-locale entries use UserKey
  std::string UserName;  // ICU name of a user-locale entry
  UCollator* Clone;
};

constexpr std::uint64_t UserFlag = std::uint64_t{1} << 40;

inline std::uint64_t LocaleKey(std::uint32_t localeID, TCollationMode mode) {
  return (std::uint64_t{localeID} << 8) | static_cast<std::uint64_t>(mode);
}

// The thread's last-used locale-ID collator (plain data: no guard on access).
thread_local std::uint64_t tLastKey = ~std::uint64_t{0};
thread_local UCollator* tLastCollator = nullptr;

// The user's locale is read from the environment once for the process, not
// at every comparison: names of tables, fields and indexes are compared with
// it all the time. ResetUserLocale makes the next comparison read it again;
// each thread notices that by the generation.
class TUserLocale {
 public:
  std::uint64_t Generation() const { return FGeneration.load(std::memory_order_acquire); }
  // The name and the generation it belongs to.
  std::string Name(std::uint64_t& Generation) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FRead) {
      FName = ReadUserIcuName();
      FRead = true;
    }
    Generation = FGeneration.load(std::memory_order_relaxed);
    return FName;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(FMutex);
    FRead = false;
    FGeneration.fetch_add(1, std::memory_order_release);
  }

 private:
  std::mutex FMutex;  // guards FName and FRead
  std::string FName;
  bool FRead = false;
  std::atomic<std::uint64_t> FGeneration{1};
};

// Never destroyed, as the master collators.
TUserLocale& UserLocale() {
  static TUserLocale* locale = new TUserLocale();
  return *locale;
}

// The thread's user-locale collators by mode (case, no case), valid while
// their generation is the user locale's.
constexpr std::size_t UserModes = 2;
thread_local std::uint64_t tUserGeneration[UserModes] = {};
thread_local UCollator* tUserCollator[UserModes] = {};
// Whether the collator of the slot has no tailoring (the root collation).
thread_local bool tUserRoot[UserModes] = {};

class TThreadCollators {
 public:
  TThreadCollators() = default;
  TThreadCollators(const TThreadCollators&) = delete;
  TThreadCollators& operator=(const TThreadCollators&) = delete;
  ~TThreadCollators();

  UCollator* Find(std::uint64_t key, const std::string& userName) {
    for (TThreadCollator& item : FItems)
      if (item.Key == key && item.UserName == userName) return item.Clone;
    return nullptr;
  }

  UCollator* Add(std::uint64_t key, const std::string& userName, const UCollator* master) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* clone = ucol_clone(master, &status);
    if (U_FAILURE(status) || clone == nullptr) {
      if (clone != nullptr) ucol_close(clone);
      throw std::bad_alloc();
    }
    try {
      FItems.push_back(TThreadCollator{key, userName, clone});
    } catch (...) {
      ucol_close(clone);
      throw;
    }
    return clone;
  }

 private:
  std::vector<TThreadCollator> FItems;
};

TThreadCollators::~TThreadCollators() {
  tLastKey = ~std::uint64_t{0};
  tLastCollator = nullptr;
  for (std::size_t i = 0; i < UserModes; ++i) {
    tUserGeneration[i] = 0;
    tUserCollator[i] = nullptr;
  }
  for (TThreadCollator& item : FItems)
    ucol_close(item.Clone);
}

TThreadCollators& ThreadCollators() {
  thread_local TThreadCollators collators;
  return collators;
}

UCollator* LocaleCollatorSlow(std::uint32_t localeID, TCollationMode mode, std::uint64_t key) {
  TThreadCollators& collators = ThreadCollators();
  static const std::string noName;
  UCollator* coll = collators.Find(key, noName);
  if (coll == nullptr)
    coll = collators.Add(key, noName, Masters().Get(IcuNameForLocaleID(localeID), mode));
  tLastKey = key;
  tLastCollator = coll;
  return coll;
}

inline UCollator* LocaleCollator(std::uint32_t localeID, TCollationMode mode) {
  std::uint64_t key = LocaleKey(localeID, mode);
  if (key == tLastKey) return tLastCollator;
  return LocaleCollatorSlow(localeID, mode, key);
}

UCollator* UserCollatorSlow(TCollationMode mode, std::size_t slot) {
  std::uint64_t generation = 0;
  const std::string name = UserLocale().Name(generation);
  std::uint64_t key = UserFlag | static_cast<std::uint64_t>(mode);
  TThreadCollators& collators = ThreadCollators();
  UCollator* coll = collators.Find(key, name);
  if (coll == nullptr) coll = collators.Add(key, name, Masters().Get(name, mode));
  std::int32_t rulesLength = 0;
  ucol_getRules(coll, &rulesLength);
  tUserRoot[slot] = rulesLength == 0;
  tUserGeneration[slot] = generation;
  tUserCollator[slot] = coll;
  return coll;
}

inline UCollator* UserCollator(TCollationMode mode) {
  const std::size_t slot = mode == TCollationMode::UserNoCase ? 1 : 0;
  if (tUserGeneration[slot] == UserLocale().Generation()) return tUserCollator[slot];
  return UserCollatorSlow(mode, slot);
}

inline int CollResult(UCollationResult r) {
  return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

int CompareWide(UCollator* coll, const char* left, std::size_t leftLength, const char* right,
                std::size_t rightLength) {
  TWideText l(left, leftLength);
  TWideText r(right, rightLength);
  return CollResult(ucol_strcoll(coll, l.Data(), l.Length(), r.Data(), r.Length()));
}

inline int Sign(int v) {
  return (v > 0) - (v < 0);
}

// Byte order, up to and including the first terminator and never beyond it
// (limit 0: no limit).
int CompareBytes(const char* left, const char* right, std::size_t limit) {
  return Sign(limit == 0 ? std::strcmp(left, right) : std::strncmp(left, right, limit));
}

#if defined(__SSE2__)
// All ones in the bytes of x from lo to hi (unsigned).
inline __m128i BytesInRange(__m128i x, unsigned char lo, unsigned char hi) {
  const __m128i offset = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo)));
  const __m128i top = _mm_set1_epi8(static_cast<char>(hi - lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(offset, top), offset);
}

// The bytes upper-cased as the case table does for a-z and 0xE0-0xFE (not
// 0xF7). The four pairs of 0x80-0x9F are left to the table: two bytes that
// differ here may still be equal in the table, but two bytes that come out
// equal here are equal in the table too.
inline __m128i FoldCase(__m128i x) {
  const __m128i divide = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xF7)));
  const __m128i lower = _mm_or_si128(BytesInRange(x, 'a', 'z'),
                                     _mm_andnot_si128(divide, BytesInRange(x, 0xE0, 0xFE)));
  return _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
}

// Bit k set when byte k of the two pieces differs after folding.
inline unsigned FoldedDifferences(__m128i a, __m128i b) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(FoldCase(a), FoldCase(b)))) ^
         0xFFFFu;
}

// The first place in [i, n) where the two texts may differ ignoring case
// (the table decides), or n. Sixteen, eight or four bytes are compared at a
// time; the last piece overlaps the one before it rather than reading past n.
std::size_t FirstDifferenceNoCase(const unsigned char* l, const unsigned char* r, std::size_t i,
                                  std::size_t n) {
  auto at16 = [l, r](std::size_t p) {
    return FoldedDifferences(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + p)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + p)));
  };
  auto at8 = [l, r](std::size_t p) {
    return FoldedDifferences(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l + p)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + p))) &
           0xFFu;
  };
  auto at4 = [l, r](std::size_t p) {
    std::int32_t a;
    std::int32_t b;
    std::memcpy(&a, l + p, 4);
    std::memcpy(&b, r + p, 4);
    return FoldedDifferences(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)) & 0xFu;
  };
  // Bytes before i are known to be equal, so a difference that an overlapping
  // last piece finds lies at i or beyond.
  auto found = [](std::size_t p, unsigned bits) {
    return p + static_cast<std::size_t>(__builtin_ctz(bits));
  };
  const std::size_t length = n - i;
  if (length >= 16) {
    for (; i + 16 <= n; i += 16)
      if (unsigned bits = at16(i); bits != 0) return found(i, bits);
    if (i < n)
      if (unsigned bits = at16(n - 16); bits != 0) return found(n - 16, bits);
    return n;
  }
  if (length >= 8) {
    if (unsigned bits = at8(i); bits != 0) return found(i, bits);
    if (unsigned bits = at8(n - 8); bits != 0) return found(n - 8, bits);
    return n;
  }
  if (length >= 4) {
    if (unsigned bits = at4(i); bits != 0) return found(i, bits);
    if (unsigned bits = at4(n - 4); bits != 0) return found(n - 4, bits);
    return n;
  }
  for (; i < n; ++i)
    if (AnsiUpperTable[l[i]] != AnsiUpperTable[r[i]]) return i;
  return n;
}
#else
// The first place in [i, n) where the two texts differ ignoring case, or n.
std::size_t FirstDifferenceNoCase(const unsigned char* l, const unsigned char* r, std::size_t i,
                                  std::size_t n) {
  for (; i < n; ++i)
    if (AnsiUpperTable[l[i]] != AnsiUpperTable[r[i]]) return i;
  return n;
}
#endif

}  // namespace

namespace locale_compare_detail {

// The first bytes are compared one at a time, which needs no lengths: short
// texts, and long ones that differ early, end there.
constexpr std::size_t ByteHead = 16;

// Byte order of the upper-cased texts, without copying them: bytes that are
// equal are passed over, and only a pair that differs is looked up in the
// case table. Past the first ByteHead bytes both lengths are taken (bounded
// by the limit), so that the rest can be compared many bytes at a time
// without reading past either text.
int CompareBytesNoCase(const char* Left, const char* Right, std::size_t Limit) {
  const auto* l = reinterpret_cast<const unsigned char*>(Left);
  const auto* r = reinterpret_cast<const unsigned char*>(Right);
  // Only the terminator maps to 0 in the case table.
  auto differs = [l, r](std::size_t i) {
    const unsigned ua = AnsiUpperTable[l[i]];
    const unsigned ub = AnsiUpperTable[r[i]];
    return (ua > ub) - (ua < ub);
  };
  const std::size_t head = Limit == 0 || Limit > ByteHead ? ByteHead : Limit;
  for (std::size_t i = 0; i < head; ++i) {
    if (l[i] != r[i]) {
      if (int d = differs(i); d != 0) return d;
    } else if (l[i] == 0) {
      return 0;
    }
  }
  if (head == Limit) return 0;
  const std::size_t leftLength =
      head + (Limit == 0 ? std::strlen(Left + head) : strnlen(Left + head, Limit - head));
  const std::size_t rightLength =
      head + (Limit == 0 ? std::strlen(Right + head) : strnlen(Right + head, Limit - head));
  const std::size_t common = std::min(leftLength, rightLength);
  for (std::size_t i = head;;) {
    const std::size_t at = FirstDifferenceNoCase(l, r, i, common);
    if (at == common) break;
    if (int d = differs(at); d != 0) return d;
    i = at + 1;
  }
  // Equal over the common length: the text that ended first (its terminator
  // against a character) sorts first; two that end together, or that both
  // reach the limit, are equal.
  return (leftLength > rightLength) - (leftLength < rightLength);
}

}  // namespace locale_compare_detail

namespace {

// ---------------------------------------------------------------------------
// Case tables of a locale: ICU's mapping of each character where it gives a
// single Windows-1252 character, else the plain table's. Built once per locale
// ID and never freed.

struct TCaseTables {
  std::array<std::uint8_t, 256> Upper;
  std::array<std::uint8_t, 256> Lower;
};

TCaseTables* BuildCaseTables(std::uint32_t localeID) {
  auto tables = std::make_unique<TCaseTables>();
  tables->Upper = AnsiUpperTable;
  tables->Lower = AnsiLowerTable;
  std::string icuName = IcuNameForLocaleID(localeID);
  for (int c = 1; c < 256; ++c) {
    UChar source = static_cast<UChar>(WidenTable[c]);
    UChar mapped[4];
    for (int upper = 0; upper < 2; ++upper) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t length = upper ? u_strToUpper(mapped, 4, &source, 1, icuName.c_str(), &status)
                             : u_strToLower(mapped, 4, &source, 1, icuName.c_str(), &status);
      if (U_FAILURE(status) || length != 1) continue;
      int narrow = NarrowUnit(static_cast<char16_t>(mapped[0]));
      if (narrow <= 0) continue;
      (upper ? tables->Upper : tables->Lower)[c] = static_cast<std::uint8_t>(narrow);
    }
  }
  return tables.release();
}

const TCaseTables& CaseTablesSlow(std::uint32_t localeID);

thread_local std::uint32_t tLastCaseLocale = 0;
thread_local const TCaseTables* tLastCaseTables = nullptr;

inline const TCaseTables& CaseTables(std::uint32_t localeID) {
  if (tLastCaseTables != nullptr && tLastCaseLocale == localeID) return *tLastCaseTables;
  return CaseTablesSlow(localeID);
}

const TCaseTables& CaseTablesSlow(std::uint32_t localeID) {
  static std::mutex* mutex = new std::mutex();  // guards tables
  static auto* tables = new std::unordered_map<std::uint32_t, const TCaseTables*>();
  const TCaseTables* found;
  {
    std::lock_guard<std::mutex> guard(*mutex);
    auto it = tables->find(localeID);
    if (it != tables->end()) {
      found = it->second;
    } else {
      found = BuildCaseTables(localeID);
      tables->emplace(localeID, found);
    }
  }
  tLastCaseLocale = localeID;
  tLastCaseTables = found;
  return *found;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace locale_compare_detail {

int CompareStrLocaleGeneral(std::uint32_t LocaleID, const char* Left, const char* Right,
                            bool CaseInsensitive, int PartialLength) {
  if (Left == nullptr) Left = "";
  if (Right == nullptr) Right = "";
  std::size_t limit = PartialLength > 0 ? static_cast<std::size_t>(PartialLength) : 0;
  if (LocaleID == 0)
    return CaseInsensitive ? CompareBytesNoCase(Left, Right, limit)
                           : CompareBytes(Left, Right, limit);
  UCollator* coll = LocaleCollator(LocaleID, CaseInsensitive ? TCollationMode::LinguisticNoCase
                                                             : TCollationMode::LinguisticCase);
  if (limit == 0) limit = SIZE_MAX;
  TWideText left(Left, limit, true);
  TWideText right(Right, limit, true);
  return CollResult(ucol_strcoll(coll, left.Data(), left.Length(), right.Data(), right.Length()));
}

}  // namespace locale_compare_detail

int CompareCharLocale(std::uint32_t LocaleID, char Left, char Right) {
  if (LocaleID == 0 || Left == Right) {
    auto l = static_cast<unsigned char>(Left);
    auto r = static_cast<unsigned char>(Right);
    return (l > r) - (l < r);
  }
  UChar l = Widen(Left);
  UChar r = Widen(Right);
  return CollResult(
      ucol_strcoll(LocaleCollator(LocaleID, TCollationMode::LinguisticCase), &l, 1, &r, 1));
}

void UpperCaseLocale(std::uint32_t LocaleID, char* Text) {
  if (Text == nullptr) return;
  const std::array<std::uint8_t, 256>& table =
      LocaleID == 0 ? AnsiUpperTable : CaseTables(LocaleID).Upper;
  for (; *Text != '\0'; ++Text)
    *Text = static_cast<char>(table[static_cast<unsigned char>(*Text)]);
}

void LowerCaseLocale(std::uint32_t LocaleID, char* Text) {
  if (Text == nullptr) return;
  const std::array<std::uint8_t, 256>& table =
      LocaleID == 0 ? AnsiLowerTable : CaseTables(LocaleID).Lower;
  for (; *Text != '\0'; ++Text)
    *Text = static_cast<char>(table[static_cast<unsigned char>(*Text)]);
}

int CompareTextUserLocale(std::string_view Left, std::string_view Right, bool CaseInsensitive) {
  UCollator* coll =
      UserCollator(CaseInsensitive ? TCollationMode::UserNoCase : TCollationMode::UserCase);
  return CompareWide(coll, Left.data(), Left.size(), Right.data(), Right.size());
}

int CompareTextNoCase(std::string_view Left, std::string_view Right) {
  return CompareTextUserLocale(Left, Right, true);
}

bool SameTextNoCase(std::string_view Left, std::string_view Right) {
  if (Left == Right) return true;
  UCollator* coll = UserCollator(TCollationMode::UserNoCase);
  // The root collation gives each printable ASCII character a weight of its
  // own at the first level (punctuation included: none is ignorable), and
  // letters that differ in case differ at the third level only, which the
  // case-insensitive strength leaves out.
  const auto printable = [](std::string_view Text) {
    return std::all_of(Text.begin(), Text.end(), [](char C) { return C >= 0x20 && C <= 0x7E; });
  };
  if (tUserRoot[1] && printable(Left) && printable(Right)) {
    return Left.size() == Right.size() &&
           std::equal(Left.begin(), Left.end(), Right.begin(), [](char A, char B) {
             const auto lower = [](char C) { return C >= 'A' && C <= 'Z' ? C + ('a' - 'A') : C; };
             return lower(A) == lower(B);
           });
  }
  return CompareWide(coll, Left.data(), Left.size(), Right.data(), Right.size()) == 0;
}

void ResetUserLocale() {
  UserLocale().Reset();
}

// ---------------------------------------------------------------------------
// TMORVATLocaleStringList

TMORVATLocaleStringList::TMORVATLocaleStringList() {
  SetSorted(true);
}

TMORVATLocaleStringList::~TMORVATLocaleStringList() = default;

void TMORVATLocaleStringList::SetLocaleID(std::uint32_t LocaleID) {
  if (LocaleID == FLocaleID) return;
  FLocaleID = LocaleID;
  if (Sorted()) Sort();
}

int TMORVATLocaleStringList::CompareStrings(const std::string& S1, const std::string& S2) const {
  return CompareStrLocale(FLocaleID, S1.c_str(), S2.c_str(), true, 0);
}

bool TMORVATLocaleStringList::Find(const std::string& S, int& Index) const {
  return Search(0, Index, [this, &S](const std::string& Item) {
    return CompareStrLocale(FLocaleID, Item.c_str(), S.c_str(), true, 0);
  });
}

bool TMORVATLocaleStringList::FindUsingPartials(const std::string& S, int& Index) const {
  return Search(0, Index, [this, &S](const std::string& Item) {
    // "THE*" is compared over "THE".
    const int partial = !Item.empty() && Item.back() == '*' ? static_cast<int>(Item.size()) - 1 : 0;
    return CompareStrLocale(FLocaleID, Item.c_str(), S.c_str(), true, partial);
  });
}

bool TMORVATLocaleStringList::FindPartial(const std::string& S, int& Index,
                                          int PartialLength) const {
  return Search(std::max(Index, 0), Index, [this, &S, PartialLength](const std::string& Item) {
    return CompareStrLocale(FLocaleID, Item.c_str(), S.c_str(), true, PartialLength);
  });
}

void TMORVATLocaleStringList::Sort() {
  SortItems([this](const std::string& A, const std::string& B) {
    return CompareStrLocale(FLocaleID, A.c_str(), B.c_str(), true, 0);
  });
}

}  // namespace morvat
