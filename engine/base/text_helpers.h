#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {
class TStringList;
}  // namespace rtl

namespace morvat {

// ---------------------------------------------------------------------------
// Objects and sets

// Clears the variable first, then frees the object it held (nothing when nil).
template <class T>
void FreeObjectAndNil(T*& Obj) {
  T* held = Obj;
  if (held != nullptr) {
    Obj = nullptr;
    delete held;
  }
}

// A 32-bit set: bit n stands for member n. Members are taken modulo 32.
bool IsInBitSet(std::uint32_t Value, std::int32_t N);
void PutInBitSet(std::uint32_t& Value, std::int32_t N, bool Flag);

// A set of 8-bit characters: 256 bits in 32 bytes, bit c (byte c div 8, bit
// c mod 8 from the lowest) standing for character c. The byte layout is the
// one stored in table files and sent to peers.
struct TMORVATCharSet {
  std::array<std::uint8_t, 32> Bytes{};

  bool Contains(char C) const {
    const auto c = static_cast<std::uint8_t>(C);
    return (Bytes[c >> 3] & (1u << (c & 7u))) != 0;
  }
  void Include(char C) {
    const auto c = static_cast<std::uint8_t>(C);
    Bytes[c >> 3] = static_cast<std::uint8_t>(Bytes[c >> 3] | (1u << (c & 7u)));
  }
  bool Empty() const { return *this == TMORVATCharSet{}; }
  friend bool operator==(const TMORVATCharSet&, const TMORVATCharSet&) = default;
};
static_assert(sizeof(TMORVATCharSet) == 32);

// The members from character 1 to 255 in code order (character 0 never).
std::string CharSetToStr(const TMORVATCharSet& Set);
// The set of the text's characters, every other bit clear.
TMORVATCharSet StrToCharSet(std::string_view Text);

// ---------------------------------------------------------------------------
// Character classes of the lexer and of the full-text index

constexpr bool IsIdentStartChar(char C) {
  const auto c = static_cast<std::uint8_t>(C);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}
constexpr bool IsDigitChar(char C) {
  return C >= '0' && C <= '9';
}
constexpr bool IsIdentChar(char C) {
  return IsIdentStartChar(C) || IsDigitChar(C);
}
constexpr bool IsExtraIdentChar(char C) {
  return C == '!' || C == '$' || C == '@';
}
// * + , - . /   : ; < = >   \   `
constexpr bool IsDefaultSpaceChar(char C) {
  return (C >= 42 && C <= 47) || (C >= 58 && C <= 62) || C == 92 || C == 96;
}

// ---------------------------------------------------------------------------
// Counted strings. Positions are 1-based.

// The 1-based position of the first byte-exact occurrence of Sub in Text;
// 0 when there is none or Sub is empty.
std::int32_t PosStr(std::string_view Sub, std::string_view Text);
// The position of the last occurrence; 0 when there is none or Sub is empty.
std::int32_t LastPosStr(std::string_view Sub, std::string_view Text);

// Cuts the text before the first Delimiter into Piece and leaves the rest
// after it in Text; with no delimiter found (or an empty one) Piece takes the
// whole text and Text becomes empty.
void SplitNextPiece(std::string& Text, std::string_view Delimiter, std::string& Piece);
// Clears List, then adds the pieces of Text in order. Empty pieces between
// delimiters and at the start are kept; a delimiter at the very end adds none.
void SplitStrToList(std::string_view Text, std::string_view Delimiter, rtl::TStringList& List);

// The text lengthened with Pad on the left (right) up to Length characters.
std::string PadLeftStr(std::string_view Text, std::int32_t Length, char Pad);
std::string PadRightStr(std::string_view Text, std::int32_t Length, char Pad);
// The text N times; empty for N of 0 or less.
std::string ReplicateStr(std::string_view Text, std::int32_t N);

// The first N, the last N, and N characters from position From. Positions
// below 1 count as 1; positions beyond the end and negative counts give an
// empty string; counts are cut at the end of the text.
std::string TakeLeft(std::string_view Text, std::int32_t N);
std::string TakeRight(std::string_view Text, std::int32_t N);
std::string TakeMid(std::string_view Text, std::int32_t From, std::int32_t N);

// ---------------------------------------------------------------------------
// Zero-terminated texts, changed in place or written into a destination
// buffer that the caller sized. Dest may be the same buffer as Text for the
// copy routines, but must not overlap it in ReplaceAllStr.

// Remove every C at the start, at the end, or at both ends; C = 0 removes nothing.
void TrimCharLeading(char* Text, char C);
char* StrTrimTrailing(char* Text, char C);
void TrimCharBoth(char* Text, char C);

// At most the first N characters (none for N below 1). Dest holds N + 1 bytes.
void CopyFirstChars(const char* Text, std::int32_t N, char* Dest);
// The last N characters; an empty text when the text is shorter than N or
// N is below 1. Dest holds N + 1 bytes.
void CopyLastChars(const char* Text, std::int32_t N, char* Dest);
// The text N times (an empty text for N below 1). Dest holds N x length + 1 bytes.
void RepeatChars(const char* Text, std::int32_t N, char* Dest);

// The 1-based position of the first occurrence of Sub that fits in Text;
// 0 when either is empty or there is none.
std::int32_t PosInStr(const char* Sub, const char* Text);
// Occurrences of Sub in Text, left to right without overlaps; 0 for an empty Sub.
std::int32_t CountOccurrences(const char* Sub, const char* Text);
// The length of ReplaceAllStr's result (without the terminator).
std::int32_t ReplacedLength(const char* Search, const char* Replacement, const char* Text);
// Writes Text with every occurrence of Search replaced by Replacement, left to
// right without overlaps, into Dest of DestSize bytes (ReplacedLength + 1
// holds the whole result; a smaller Dest gets the result cut to fit, always
// terminated). An empty Search, or one with the same bytes as Replacement,
// leaves the text unchanged.
void ReplaceAllStr(const char* Search, const char* Replacement, const char* Text, char* Dest,
                   std::size_t DestSize);

// ---------------------------------------------------------------------------
// Lists

class TMORVATLocaleStringList;

// True when both lists are nil, or both hold the same number of strings and
// the strings at each index compare equal under LocaleID ignoring case; false
// when exactly one is nil.
bool SameLocaleStringLists(std::uint32_t LocaleID, const TMORVATLocaleStringList* A,
                           const TMORVATLocaleStringList* B);

// ---------------------------------------------------------------------------
// Byte scrambler of old file and configuration formats. Each byte i (from 0)
// is combined by exclusive or with (SeedB - i) mod 256 and (SeedA + i) mod 256;
// applying it twice with the same seeds restores the buffer.
void XorScrambleBuffer(void* Buffer, std::int32_t Length, std::uint8_t SeedA, std::uint8_t SeedB);

// The seed pairs of the engine's old encrypted tables: one for the password
// and description strings of the old data header, one for the field
// definitions, index headers, records, index pages and BLOB blocks. Each
// string, definition, header, record slot, page, block header and block data
// area is scrambled on its own, from its first byte. Seed pairs that differ by
// 128 in both bytes give the same stream.
struct TMORVATScrambleSeeds {
  std::uint8_t SeedA;
  std::uint8_t SeedB;
};
inline constexpr TMORVATScrambleSeeds OldTableStringSeeds{0x4D, 0xB7};
inline constexpr TMORVATScrambleSeeds OldTableBodySeeds{0x29, 0x6C};

}  // namespace morvat
