/*
 * Searches, cuts, pads, trims, repeats and replaces byte strings, and also handles bit sets,
 * string lists and the scrambling of buffers. The counted-string splitting rests on PosStr, whose
 * answer of 0 for no match ends the cutting. Search, count and replace on zero-terminated texts
 * share FindSub, so they agree on what an occurrence is. A caller can therefore size a buffer with
 * ReplacedLength before calling ReplaceAllStr. No function keeps state between calls.
 */
#include "engine/base/text_helpers.h"

#include <cstring>

#include "engine/base/locale_compare.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

std::int32_t ToLength(std::size_t n) {
  return static_cast<std::int32_t>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects and sets

bool IsInBitSet(std::uint32_t Value, std::int32_t N) {
  // The mask keeps the shift below 32, where a wider one would be undefined. N = 33 gives bit 1
  // and N = -1 gives bit 31.
  const std::uint32_t bit = static_cast<std::uint32_t>(N) & 31u;
  return ((Value >> bit) & 1u) != 0;
}

void PutInBitSet(std::uint32_t& Value, std::int32_t N, bool Flag) {
  const std::uint32_t mask = 1u << (static_cast<std::uint32_t>(N) & 31u);
  if (Flag)
    Value |= mask;
  else
    Value &= ~mask;
}

std::string CharSetToStr(const TMORVATCharSet& Set) {
  std::string result;
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
  for (int c = 1; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (Set.Contains(ch)) result.push_back(ch);
  }
  return result;
}

TMORVATCharSet StrToCharSet(std::string_view Text) {
  TMORVATCharSet result;
  for (char c : Text)
    result.Include(c);
  return result;
}

// ---------------------------------------------------------------------------
// Counted strings

std::int32_t PosStr(std::string_view Sub, std::string_view Text) {
  // find would report an empty Sub at the start, giving 1. SplitNextPiece needs 0 here: otherwise
  // an empty delimiter would cut nothing off and SplitStrToList would loop for ever.
  if (Sub.empty()) return 0;
  const std::size_t p = Text.find(Sub);
  return p == std::string_view::npos ? 0 : ToLength(p + 1);
}

std::int32_t LastPosStr(std::string_view Sub, std::string_view Text) {
  if (Sub.empty()) return 0;
  const std::size_t p = Text.rfind(Sub);
  return p == std::string_view::npos ? 0 : ToLength(p + 1);
}

void SplitNextPiece(std::string& Text, std::string_view Delimiter, std::string& Piece) {
  const std::int32_t p = PosStr(Delimiter, Text);
  if (p < 1) {
    Piece = std::move(Text);
    // A moved-from string has unspecified content, and SplitStrToList ends only when this text is
    // empty.
    Text.clear();
    return;
  }
  // For "a,b" and "," p is 2 and at is 1, so Piece gets "a" and the erase of 2 bytes leaves "b".
  // Piece is filled first because the erase destroys those bytes.
  const std::size_t at = static_cast<std::size_t>(p - 1);
  Piece.assign(Text, 0, at);
  Text.erase(0, at + Delimiter.size());
}

void SplitStrToList(std::string_view Text, std::string_view Delimiter, rtl::TStringList& List) {
  List.Clear();
  std::string rest(Text);
  std::string piece;
  // "a,,b," gives "a", "" and "b": after "b" the rest is empty, so the last delimiter starts no
  // further piece. An empty Text adds nothing.
  while (!rest.empty()) {
    SplitNextPiece(rest, Delimiter, piece);
    List.Add(piece);
  }
}

std::string PadLeftStr(std::string_view Text, std::int32_t Length, char Pad) {
  std::string result;
  // Length is tested for its sign before the cast, which would turn a negative value into a huge
  // one. A text already longer than Length is returned whole; "7" padded with '0' to 3 becomes
  // "007".
  if (Length > 0 && static_cast<std::size_t>(Length) > Text.size())
    result.assign(static_cast<std::size_t>(Length) - Text.size(), Pad);
  result.append(Text);
  return result;
}

std::string PadRightStr(std::string_view Text, std::int32_t Length, char Pad) {
  std::string result(Text);
  if (Length > 0 && static_cast<std::size_t>(Length) > Text.size())
    result.append(static_cast<std::size_t>(Length) - Text.size(), Pad);
  return result;
}

std::string ReplicateStr(std::string_view Text, std::int32_t N) {
  std::string result;
  if (N <= 0 || Text.empty()) return result;
  result.reserve(Text.size() * static_cast<std::size_t>(N));
  for (std::int32_t i = 0; i < N; ++i)
    result.append(Text);
  return result;
}

std::string TakeLeft(std::string_view Text, std::int32_t N) {
  return TakeMid(Text, 1, N);
}

std::string TakeRight(std::string_view Text, std::int32_t N) {
  if (N <= 0) return std::string();
  const std::size_t n = static_cast<std::size_t>(N);
  // Also keeps the subtraction below from wrapping under zero.
  if (n >= Text.size()) return std::string(Text);
  return std::string(Text.substr(Text.size() - n));
}

std::string TakeMid(std::string_view Text, std::int32_t From, std::int32_t N) {
  // Raising From does not shorten N: From = -2 with N = 3 still gives the first three characters.
  if (From < 1) From = 1;
  // substr throws when its start lies past the end, so such positions are answered here. A count
  // that runs past the end is cut by substr itself.
  if (N <= 0 || static_cast<std::size_t>(From) > Text.size()) return std::string();
  return std::string(Text.substr(static_cast<std::size_t>(From) - 1, static_cast<std::size_t>(N)));
}

// ---------------------------------------------------------------------------
// Zero-terminated texts

void TrimCharLeading(char* Text, char C) {
  // With C = 0 the loop below would match the terminator and run on past the text. Any other C
  // stops there at the latest.
  if (C == '\0') return;
  char* p = Text;
  while (*p == C)
    ++p;
  // The ranges overlap, hence memmove; the extra byte carries the terminator along.
  if (p != Text) std::memmove(Text, p, std::strlen(p) + 1);
}

char* StrTrimTrailing(char* Text, char C) {
  if (C == '\0') return Text;
  std::size_t n = std::strlen(Text);
  // The test of n comes first, so a text made up wholly of C ends at length 0 without a read
  // before its start.
  while (n > 0 && Text[n - 1] == C)
    --n;
  Text[n] = '\0';
  return Text;
}

void TrimCharBoth(char* Text, char C) {
  TrimCharLeading(Text, C);
  StrTrimTrailing(Text, C);
}

void CopyFirstChars(const char* Text, std::int32_t N, char* Dest) {
  // strnlen looks at no more than N bytes, so Text needs no terminator when it has at least N
  // characters.
  const std::size_t n = N <= 0 ? 0 : strnlen(Text, static_cast<std::size_t>(N));
  std::memmove(Dest, Text, n);
  Dest[n] = '\0';
}

void CopyLastChars(const char* Text, std::int32_t N, char* Dest) {
  const std::size_t len = std::strlen(Text);
  // Unlike TakeRight, a text that is too short gives nothing: "abc" with N = 5 is "" here and
  // "abc" there.
  if (N <= 0 || len < static_cast<std::size_t>(N)) {
    Dest[0] = '\0';
    return;
  }
  const std::size_t n = static_cast<std::size_t>(N);
  std::memmove(Dest, Text + (len - n), n);
  Dest[n] = '\0';
}

void RepeatChars(const char* Text, std::int32_t N, char* Dest) {
  const std::size_t len = std::strlen(Text);
  if (N < 1) {
    Dest[0] = '\0';
    return;
  }
  std::memmove(Dest, Text, len);
  // Further copies come from Dest, so that Dest may be Text itself.
  char* out = Dest + len;
  // Each copy starts at or beyond Dest + len, so it cannot overlap its source. "ab" three times is
  // written at offsets 0, 2 and 4, with the terminator at 6.
  for (std::int32_t i = 1; i < N; ++i, out += len)
    std::memcpy(out, Dest, len);
  *out = '\0';
}

namespace {

// The first occurrence of a non-empty Sub in Text, or nullptr. Engine text
// is single-byte Windows-1252, so every byte starts a character.
const char* FindSub(const char* Sub, std::size_t subLen, const char* Text, const char* TextEnd) {
  // Jumps with memchr to the next byte equal to Sub's first and compares the whole of Sub only
  // there. Sub must not be empty, which the callers check beforehand.
  const char first = Sub[0];
  for (const char* p = Text; static_cast<std::size_t>(TextEnd - p) >= subLen; ++p) {
    p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(TextEnd - p)));
    // Must come before memcmp, which would otherwise read beyond TextEnd when a match of the first
    // byte lies too near the end.
    if (p == nullptr || static_cast<std::size_t>(TextEnd - p) < subLen) return nullptr;
    if (std::memcmp(p, Sub, subLen) == 0) return p;
  }
  return nullptr;
}

}  // namespace

std::int32_t PosInStr(const char* Sub, const char* Text) {
  const std::size_t subLen = std::strlen(Sub);
  const std::size_t textLen = std::strlen(Text);
  if (subLen == 0 || textLen == 0) return 0;
  const char* p = FindSub(Sub, subLen, Text, Text + textLen);
  return p == nullptr ? 0 : ToLength(static_cast<std::size_t>(p - Text) + 1);
}

std::int32_t CountOccurrences(const char* Sub, const char* Text) {
  const std::size_t subLen = std::strlen(Sub);
  if (subLen == 0) return 0;
  const char* end = Text + std::strlen(Text);
  std::int32_t count = 0;
  // The search resumes after the whole match, so "aa" is counted twice in "aaaa", not three times.
  for (const char* p = FindSub(Sub, subLen, Text, end); p != nullptr;
       p = FindSub(Sub, subLen, p + subLen, end))
    ++count;
  return count;
}

namespace {

// Replacing Search by Replacement leaves the text as it is when Search is
// empty or the two are the same bytes. (Texts that are only linguistically
// equal still differ in what they write, so they are replaced.)
bool ReplacementLeavesText(const char* Search, const char* Replacement) {
  return *Search == '\0' || std::strcmp(Search, Replacement) == 0;
}

}  // namespace

std::int32_t ReplacedLength(const char* Search, const char* Replacement, const char* Text) {
  const std::int64_t textLen = static_cast<std::int64_t>(std::strlen(Text));
  if (ReplacementLeavesText(Search, Replacement)) return static_cast<std::int32_t>(textLen);
  const std::int64_t count = CountOccurrences(Search, Text);
  // Signed, because a shorter Replacement makes it negative: removing "-" from "a-b-c" gives 5 + 2
  // * -1 = 3.
  const std::int64_t growth = static_cast<std::int64_t>(std::strlen(Replacement)) -
                              static_cast<std::int64_t>(std::strlen(Search));
  return static_cast<std::int32_t>(textLen + count * growth);
}

void ReplaceAllStr(const char* Search, const char* Replacement, const char* Text, char* Dest,
                   std::size_t DestSize) {
  if (DestSize == 0) return;
  // Everything is written through this, so nothing lands past Dest's size:
  // a result longer than DestSize - 1 is cut there.
  char* out = Dest;
  // One byte is held back for the terminator; this is why a DestSize of 0 has to return before
  // this point.
  std::size_t room = DestSize - 1;
  const auto put = [&out, &room](const char* from, std::size_t count) {
    const std::size_t n = count < room ? count : room;
    std::memcpy(out, from, n);
    out += n;
    room -= n;
  };
  const std::size_t textLen = std::strlen(Text);
  const char* end = Text + textLen;
  const char* from = Text;
  if (!ReplacementLeavesText(Search, Replacement)) {
    const std::size_t searchLen = std::strlen(Search);
    const std::size_t replacementLen = std::strlen(Replacement);
    // The search goes on in Text, never in Dest, so a Replacement that contains Search is not
    // replaced again. With "-" replaced by "+-" in "a-b" and a DestSize of 4, room falls from 3 to
    // 2 to 0 and the result is "a+-".
    for (const char* hit = FindSub(Search, searchLen, from, end); hit != nullptr && room > 0;
         hit = FindSub(Search, searchLen, from, end)) {
      put(from, static_cast<std::size_t>(hit - from));
      put(Replacement, replacementLen);
      from = hit + searchLen;
    }
  }
  // Writes what follows the last replaced match, or the whole text when nothing was replaced. Once
  // room is 0 it copies no bytes.
  put(from, static_cast<std::size_t>(end - from));
  *out = '\0';
}

// ---------------------------------------------------------------------------
// Lists

bool SameLocaleStringLists(std::uint32_t LocaleID, const TMORVATLocaleStringList* A,
                           const TMORVATLocaleStringList* B) {
  // With at least one pointer null, the two are equal only when both are.
  if (A == nullptr || B == nullptr) return A == B;
  if (A->Count() != B->Count()) return false;
  // Strings are compared by index, so the same strings in another order make the lists differ.
  for (int i = 0; i < A->Count(); ++i)
    if (CompareStrLocale(LocaleID, A->Strings(i).c_str(), B->Strings(i).c_str(), true, 0) != 0)
      return false;
  return true;
}

// ---------------------------------------------------------------------------
// Scrambler

void XorScrambleBuffer(void* Buffer, std::int32_t Length, std::uint8_t SeedA, std::uint8_t SeedB) {
  auto* bytes = static_cast<std::uint8_t*>(Buffer);
  for (std::int32_t i = 0; i < Length; ++i) {
    // The mask depends only on the seeds and the index, never on the data, which is why a second
    // pass restores the bytes. It starts over every 256 bytes, so a buffer handled in parts keeps
    // the same result only if each later part starts at a multiple of 256.
    const auto step = static_cast<std::uint8_t>(i);  // i mod 256
    // Both values wrap modulo 256. With SeedA = 1, SeedB = 2 and i = 3, down is 255 and up is 4,
    // so the byte is combined with 251.
    const auto down = static_cast<std::uint8_t>(SeedB - step);
    const auto up = static_cast<std::uint8_t>(SeedA + step);
    bytes[i] = static_cast<std::uint8_t>(bytes[i] ^ down ^ up);
  }
}

}  // namespace morvat
