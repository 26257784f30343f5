/*
 * Exercises the text helpers of the engine: object freeing, bit and character sets, character
 * classes, splitting, padding, searching, replacing, list comparison and XOR scrambling. Most
 * tests run a table of cases through one helper or a family of related ones and name the failing
 * row by a trace or a message. The helpers come in two styles that differ at the edges: counted
 * ones return or change a std::string, while zero-terminated ones write into a buffer that the
 * caller has sized. For the second style GuardedBuffer supplies a destination of exactly the
 * promised size and shows whether anything was written behind it.
 */
#include "engine/base/text_helpers.h"

#include "engine/base/locale_compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/string_list.h"
#include "testing/string_lists.h"

namespace morvat {
namespace {

// ---------------------------------------------------------------------------
// Objects and sets

struct WatchedObject {
  explicit WatchedObject(WatchedObject** holder) : Holder(holder) {}
  // Runs while the object is being freed, so it sees the holder variable as it stands at that
  // moment. A helper that deleted first and cleared afterwards would leave false here.
  ~WatchedObject() { HolderWasNilWhenFreed = (*Holder == nullptr); }
  WatchedObject** Holder;
  // Static because the answer is read after the object that recorded it is gone.
  static inline bool HolderWasNilWhenFreed = false;
};

TEST(TextHelpersObjects, FreeObjectAndNilClearsTheVariableBeforeFreeing) {
  WatchedObject* obj = nullptr;
  obj = new WatchedObject(&obj);
  // The flag is shared by all instances, so it is reset to keep an earlier true from passing for
  // this run's result.
  WatchedObject::HolderWasNilWhenFreed = false;
  FreeObjectAndNil(obj);
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(WatchedObject::HolderWasNilWhenFreed);
  FreeObjectAndNil(obj);  // nil: nothing happens
  EXPECT_EQ(obj, nullptr);
}

TEST(TextHelpersBitSet, MembersAreTakenModulo32) {
  struct Case {
    std::int32_t N;
    std::uint32_t Mask;
  };
  // The member number is reduced to its low five bits: 33 becomes 1 and gives mask 2, and -1
  // becomes 31 and gives the top bit.
  const Case cases[] = {{0, 1u}, {1, 2u}, {31, 0x80000000u}, {32, 1u}, {33, 2u}, {-1, 0x80000000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.N);
    // The pattern already holds members 0 and 1 but not 31, so the rows cover adding a member that
    // is present as well as one that is absent. The other bits show that neighbours stay as they
    // were.
    std::uint32_t set = 0x0F0F0F0Fu;
    PutInBitSet(set, c.N, true);
    EXPECT_EQ(set, 0x0F0F0F0Fu | c.Mask);
    EXPECT_TRUE(IsInBitSet(set, c.N));
    PutInBitSet(set, c.N, false);
    EXPECT_EQ(set, 0x0F0F0F0Fu & ~c.Mask);
    EXPECT_FALSE(IsInBitSet(set, c.N));
  }
}

TEST(TextHelpersCharSet, ByteLayoutIsBitCOfByteCDiv8) {
  // Character c sits in byte c div 8 at bit c mod 8. For 'A', 65 = 8 * 8 + 1, which is bit 1 of
  // byte 8, hence 0x02. Characters 7 and 255 both land on bit 7, of the first and the last byte.
  const TMORVATCharSet set = StrToCharSet(std::string("A\x07\xFF", 3));
  TMORVATCharSet expected;
  expected.Bytes[0] = 0x80;   // character 7
  expected.Bytes[8] = 0x02;   // 'A' = 65
  expected.Bytes[31] = 0x80;  // character 255
  EXPECT_EQ(set, expected);
  EXPECT_TRUE(set.Contains('A'));
  EXPECT_FALSE(set.Contains('B'));
}

TEST(TextHelpersCharSet, ToStrListsMembersInCodeOrderWithoutCharacterZero) {
  EXPECT_EQ(CharSetToStr(StrToCharSet("cab")), "abc");
  EXPECT_EQ(CharSetToStr(StrToCharSet("")), "");
  // The explicit length 5 keeps the embedded zero and what follows it; without it the text would
  // end after 'z'. Codes are ordered as unsigned bytes, so 0xE6 comes last. The expected literal
  // is split because 'a' would otherwise be read as a further digit of the hex escape.
  EXPECT_EQ(CharSetToStr(StrToCharSet(std::string("\xE6z\0a\x01", 5))),
            "\x01"
            "az\xE6");
  std::string all;
  for (int c = 0; c < 256; ++c)
    all.push_back(static_cast<char>(c));
  // Character 0 can be a member of the set but is left out of the text, so 256 members give 255
  // characters, from 1 to 255.
  EXPECT_EQ(CharSetToStr(StrToCharSet(all)), all.substr(1));
}

// ---------------------------------------------------------------------------
// Character classes: the boundaries of every class

TEST(TextHelpersCharClass, Boundaries) {
  struct Case {
    int C;
    bool IdentStart, Digit, Ident, ExtraIdent, DefaultSpace;
  };
  // Rows sit on the edges of the ranges and just outside them. Identifier characters include the
  // bytes 128 to 254 but not 255, and the blank belongs to none of the five classes, not even the
  // default space one. In each row Ident holds exactly where IdentStart or Digit does.
  const Case cases[] = {
      {0, false, false, false, false, false},   {'!', false, false, false, true, false},
      {'$', false, false, false, true, false},  {')', false, false, false, false, false},
      {'*', false, false, false, false, true},  {'/', false, false, false, false, true},
      {'0', false, true, true, false, false},   {'9', false, true, true, false, false},
      {':', false, false, false, false, true},  {'>', false, false, false, false, true},
      {'?', false, false, false, false, false}, {'@', false, false, false, true, false},
      {'A', true, false, true, false, false},   {'Z', true, false, true, false, false},
      {'[', false, false, false, false, false}, {'\\', false, false, false, false, true},
      {']', false, false, false, false, false}, {'_', true, false, true, false, false},
      {'`', false, false, false, false, true},  {'a', true, false, true, false, false},
      {'z', true, false, true, false, false},   {'{', false, false, false, false, false},
      {127, false, false, false, false, false}, {128, true, false, true, false, false},
      {0xE6, true, false, true, false, false},  {254, true, false, true, false, false},
      {255, false, false, false, false, false}, {' ', false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.C);
    // Where char is signed, codes from 128 up become negative here, so the classifiers have to
    // judge the byte value and not the signed one.
    const char ch = static_cast<char>(c.C);
    EXPECT_EQ(IsIdentStartChar(ch), c.IdentStart);
    EXPECT_EQ(IsDigitChar(ch), c.Digit);
    EXPECT_EQ(IsIdentChar(ch), c.Ident);
    EXPECT_EQ(IsExtraIdentChar(ch), c.ExtraIdent);
    EXPECT_EQ(IsDefaultSpaceChar(ch), c.DefaultSpace);
  }
}

// ---------------------------------------------------------------------------
// Counted strings

TEST(TextHelpersSplit, SplitStrToList) {
  struct Case {
    const char* Text;
    const char* Delimiter;
    std::vector<std::string> Pieces;
  };
  // A delimiter closes the piece before it, and an empty rest adds no piece. So "a,b," gives two
  // pieces and "," gives one empty piece, while "a,,b" keeps the empty one in the middle. An empty
  // delimiter splits nothing, and a lone colon does not match "::".
  const Case cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"a,b,", ",", {"a", "b"}},
      {",a", ",", {"", "a"}},
      {",", ",", {""}},
      {"a,b", "", {"a,b"}},
      {"", ",", {}},
      {"one::two:three", "::", {"one", "two:three"}},
      {"abc", ";", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " / " + c.Delimiter);
    rtl::TStringList list;
    // An entry from before the call must be gone afterwards: the split replaces the list's
    // contents and does not append.
    list.Add("left over");
    SplitStrToList(c.Text, c.Delimiter, list);
    EXPECT_EQ(mtest::ListStrings(list), c.Pieces);
  }
}

TEST(TextHelpersSplit, SplitNextPieceLeavesTheRestAfterTheDelimiter) {
  std::string text = "key=value=more";
  std::string piece = "stale";
  // The cut is made at the first delimiter, so the second '=' stays in the rest for a later call.
  SplitNextPiece(text, "=", piece);
  EXPECT_EQ(piece, "key");
  EXPECT_EQ(text, "value=more");
  // When the delimiter does not occur, the whole text becomes the piece and the text is left
  // empty, which lets a caller loop until nothing remains.
  SplitNextPiece(text, "#", piece);
  EXPECT_EQ(piece, "value=more");
  EXPECT_EQ(text, "");
}

TEST(TextHelpersCounted, PadAndReplicate) {
  // The number is the width of the result, not the count of characters added: "7" to width 3 gains
  // two zeros. A text that already reaches the width comes back whole, and a negative width adds
  // nothing.
  EXPECT_EQ(PadLeftStr("7", 3, '0'), "007");
  EXPECT_EQ(PadRightStr("ab", 4, '.'), "ab..");
  EXPECT_EQ(PadLeftStr("abcd", 2, '0'), "abcd");
  EXPECT_EQ(PadRightStr("abcd", 4, '.'), "abcd");
  EXPECT_EQ(PadRightStr("ab", -5, '.'), "ab");
  EXPECT_EQ(ReplicateStr("ab", 3), "ababab");
  EXPECT_EQ(ReplicateStr("ab", 0), "");
  EXPECT_EQ(ReplicateStr("ab", -2), "");
}

TEST(TextHelpersCounted, TakeLeftRightMid) {
  struct Case {
    const char* What;
    std::string Got;
    const char* Expected;
  };
  // TakeMid counts positions from 1. A start below 1 is moved up to 1 without shortening the
  // count, so (-7, 2) still gives "ab", and a start past the end gives an empty text. Counts that
  // are too large stop at the end of the text, and negative ones count as 0.
  const Case cases[] = {
      {"left 2", TakeLeft("abc", 2), "ab"},      {"left 5", TakeLeft("abc", 5), "abc"},
      {"left 0", TakeLeft("abc", 0), ""},        {"left -1", TakeLeft("abc", -1), ""},
      {"right 2", TakeRight("abc", 2), "bc"},    {"right 5", TakeRight("abc", 5), "abc"},
      {"right -1", TakeRight("abc", -1), ""},    {"mid 0,2", TakeMid("abc", 0, 2), "ab"},
      {"mid -7,2", TakeMid("abc", -7, 2), "ab"}, {"mid 2,1", TakeMid("abc", 2, 1), "b"},
      {"mid 2,9", TakeMid("abc", 2, 9), "bc"},   {"mid 3,1", TakeMid("abc", 3, 1), "c"},
      {"mid 4,1", TakeMid("abc", 4, 1), ""},     {"mid 2,-1", TakeMid("abc", 2, -1), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.Got, c.Expected) << c.What;
}

// ---------------------------------------------------------------------------
// Zero-terminated texts

TEST(TextHelpersZeroTerminated, Trimming) {
  struct Case {
    const char* Text;
    char C;
    const char* Leading;
    const char* Trailing;
    const char* Both;
  };
  // The '\0' row matters because the trim character then equals the terminator: the scan must stop
  // at the end of the text and leave it unchanged. In "axa" the inner character stays, as trimming
  // works on the ends alone.
  const Case cases[] = {
      {"xxabxx", 'x', "abxx", "xxab", "ab"},
      {"xxxx", 'x', "", "", ""},
      {"", 'x', "", "", ""},
      {"axa", 'x', "axa", "axa", "axa"},
      {"  a b  ", ' ', "a b  ", "  a b", "a b"},
      {"abc", '\0', "abc", "abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    char buf[16];
    // Each helper changes the buffer in place, so the text is copied in afresh before the next
    // one.
    std::strcpy(buf, c.Text);
    TrimCharLeading(buf, c.C);
    EXPECT_STREQ(buf, c.Leading);
    std::strcpy(buf, c.Text);
    // The trailing trim also returns its argument, which lets it be used inside an expression.
    EXPECT_EQ(StrTrimTrailing(buf, c.C), buf);
    EXPECT_STREQ(buf, c.Trailing);
    std::strcpy(buf, c.Text);
    TrimCharBoth(buf, c.C);
    EXPECT_STREQ(buf, c.Both);
  }
}

// A destination buffer sized as the caller sizes it (Size bytes), followed by
// guard bytes that must stay untouched.
class GuardedBuffer {
 public:
  // The usable part is filled with '#' too, so a helper that forgets the terminator is not helped
  // by a zero that happened to be there.
  explicit GuardedBuffer(std::size_t size) : FSize(size), FBytes(size + Guard, '#') {}
  char* Data() { return FBytes.data(); }
  bool GuardIntact() const {
    for (std::size_t i = FSize; i < FBytes.size(); ++i)
      if (FBytes[i] != '#') return false;
    return true;
  }

 private:
  static constexpr std::size_t Guard = 16;
  std::size_t FSize;
  std::vector<char> FBytes;
};

TEST(TextHelpersZeroTerminated, CopyFirstAndLastChars) {
  struct Case {
    const char* Text;
    std::int32_t N;
    const char* First;
    const char* Last;
  };
  // Asking for more characters than the text has is treated differently by the two: for "abc" and
  // 5 the first characters are the whole text, but the last characters are empty. TakeRight gives
  // "abc" for the same request.
  const Case cases[] = {
      {"abc", 2, "ab", "bc"}, {"abc", 3, "abc", "abc"}, {"abc", 5, "abc", ""},
      {"abc", 0, "", ""},     {"abc", -2, "", ""},      {"", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " " + std::to_string(c.N));
    // Room for N characters and the terminator; a negative N still needs the one byte for the
    // terminator.
    const std::size_t size = static_cast<std::size_t>(c.N > 0 ? c.N : 0) + 1;
    GuardedBuffer first(size);
    CopyFirstChars(c.Text, c.N, first.Data());
    EXPECT_STREQ(first.Data(), c.First);
    EXPECT_TRUE(first.GuardIntact());
    GuardedBuffer last(size);
    CopyLastChars(c.Text, c.N, last.Data());
    EXPECT_STREQ(last.Data(), c.Last);
    EXPECT_TRUE(last.GuardIntact());
  }
}

TEST(TextHelpersZeroTerminated, CopyInPlace) {
  char buf[] = "abcdef";
  // Source and destination overlap: bytes 2 to 5 move to 0 to 3, so the copy has to run from the
  // front or "ef" would be lost or doubled.
  CopyLastChars(buf, 4, buf);
  EXPECT_STREQ(buf, "cdef");
  CopyFirstChars(buf, 2, buf);
  EXPECT_STREQ(buf, "cd");
}

TEST(TextHelpersZeroTerminated, RepeatChars) {
  struct Case {
    const char* Text;
    std::int32_t N;
    const char* Expected;
  };
  const Case cases[] = {
      {"ab", 1, "ab"},
      {"ab", 3, "ababab"},
      {"", 4, ""},
      // Below 1 nothing is written but the terminator: a destination sized
      // for no copies holds one byte.
      {"ab", 0, ""},
      {"ab", -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " x " + std::to_string(c.N));
    const std::size_t copies = static_cast<std::size_t>(c.N > 0 ? c.N : 0);
    GuardedBuffer dest(copies * std::strlen(c.Text) + 1);
    RepeatChars(c.Text, c.N, dest.Data());
    EXPECT_STREQ(dest.Data(), c.Expected);
    EXPECT_TRUE(dest.GuardIntact());
  }
  char inPlace[8] = "xy";
  // The second copy overwrites the source's own terminator, so the length must be taken before
  // writing starts. Six characters and the terminator fit in the eight bytes.
  RepeatChars(inPlace, 3, inPlace);
  EXPECT_STREQ(inPlace, "xyxyxy");
}

// The counted and the zero-terminated searches find the same first position.
TEST(TextHelpersSearch, PositionsAndCounts) {
  struct Case {
    const char* Sub;
    const char* Text;
    std::int32_t First, Last, Count;
  };
  // Positions count from 1, and 0 means not found, which also holds for an empty search text. The
  // last position may overlap an earlier match, but the count does not: "aa" in "aaaa" is last
  // found at 3 and counted twice, at 1 and 3, while "aba" in "ababa" is last found at 3 and
  // counted once.
  const Case cases[] = {
      {"ab", "abcab", 1, 4, 2}, {"aa", "aaaa", 1, 3, 2},   {"an", "banana", 2, 4, 2},
      {"", "abc", 0, 0, 0},     {"abc", "", 0, 0, 0},      {"", "", 0, 0, 0},
      {"cd", "abc", 0, 0, 0},   {"abcd", "abc", 0, 0, 0},  {"c", "abc", 3, 3, 1},
      {"abc", "abc", 1, 1, 1},  {"aba", "ababa", 1, 3, 1}, {"\xE6", "x\xE6y\xE6", 2, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Sub) + " in " + c.Text);
    EXPECT_EQ(PosStr(c.Sub, c.Text), c.First);
    EXPECT_EQ(PosInStr(c.Sub, c.Text), c.First);
    EXPECT_EQ(LastPosStr(c.Sub, c.Text), c.Last);
    EXPECT_EQ(CountOccurrences(c.Sub, c.Text), c.Count);
  }
}

TEST(TextHelpersZeroTerminated, ReplaceAll) {
  struct Case {
    const char* Search;
    const char* Replacement;
    const char* Text;
    const char* Expected;
  };
  const Case cases[] = {
      {"an", "", "banana", "ba"},  {"an", "AN", "banana", "bANANa"}, {"a", "xyz", "aba", "xyzbxyz"},
      {"aa", "b", "aaaaa", "bba"},  // left to right, no overlaps
      {"", "x", "abc", "abc"},      // an empty search text finds nothing
      {"q", "x", "abc", "abc"},    {"abc", "", "abc", ""},           {"b", "b", "abc", "abc"},
      {"b", "B", "abc", "aBc"},  // case counts in the equality test
      {"x", "y", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Search) + " -> " + c.Replacement + " in " + c.Text);
    // The length excludes the terminator, so the destination gets one byte more. For "a" to "xyz"
    // in "aba" it is 3 + 1 + 3 = 7, which needs 8 bytes.
    const std::int32_t length = ReplacedLength(c.Search, c.Replacement, c.Text);
    EXPECT_EQ(length, static_cast<std::int32_t>(std::strlen(c.Expected)));
    GuardedBuffer dest(static_cast<std::size_t>(length) + 1);
    ReplaceAllStr(c.Search, c.Replacement, c.Text, dest.Data(),
                  static_cast<std::size_t>(length) + 1);
    EXPECT_STREQ(dest.Data(), c.Expected);
    EXPECT_TRUE(dest.GuardIntact());
  }
}

// A destination smaller than the result gets the result cut to fit, and
// nothing is written past it.
TEST(TextHelpersZeroTerminated, ReplaceAllNeverWritesPastTheDestination) {
  const struct {
    std::size_t Size;
    const char* Expected;
  } cases[] = {{1, ""}, {2, "b"}, {4, "bAN"}, {7, "bANANa"}};
  // Size includes the terminator, so the text is cut to Size - 1 characters: 4 bytes hold "bAN",
  // and 1 byte holds the terminator alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    GuardedBuffer dest(c.Size);
    ReplaceAllStr("an", "AN", "banana", dest.Data(), c.Size);
    EXPECT_STREQ(dest.Data(), c.Expected);
    EXPECT_TRUE(dest.GuardIntact());
  }
}

// A search text and a replacement that the user's locale holds equal but
// that differ in bytes (a control character carries no weight) are still
// replaced, and the length computed beforehand holds the result.
TEST(TextHelpersZeroTerminated, ReplaceComparesBytesNotLinguisticEquality) {
  const char* search = "a\x01";
  const char* replacement = "a";
  // The test rests on this equality; if the locale told the two apart, the replacement below would
  // prove nothing, so the test ends here.
  ASSERT_EQ(CompareTextUserLocale(search, replacement, false), 0);
  // Six bytes, in which two matches of two bytes each shrink to one, giving 4. The literal is
  // split because 'b', 'a' and 'c' are hex digits and would be drawn into the escape.
  const char* text =
      "a\x01"
      "ba\x01"
      "c";
  const std::int32_t length = ReplacedLength(search, replacement, text);
  EXPECT_EQ(length, 4);
  GuardedBuffer dest(static_cast<std::size_t>(length) + 1);
  ReplaceAllStr(search, replacement, text, dest.Data(), static_cast<std::size_t>(length) + 1);
  EXPECT_STREQ(dest.Data(), "abac");
  EXPECT_TRUE(dest.GuardIntact());
}

// ---------------------------------------------------------------------------
// Lists

TEST(TextHelpersLists, SameLocaleStringLists) {
  auto make = [](std::initializer_list<const char*> words) {
    auto list = std::make_unique<TMORVATLocaleStringList>();
    // The lists must keep the order given, since sorting would remove the difference between the
    // swapped list and the first one.
    list->SetSorted(false);
    for (const char* w : words)
      list->Add(w);
    return list;
  };
  const auto the = make({"THE", "and"});
  const auto theLower = make({"the", "AND"});
  const auto swapped = make({"and", "THE"});
  const auto shorter = make({"THE"});
  const auto empty = make({});
  EXPECT_TRUE(SameLocaleStringLists(0, nullptr, nullptr));
  EXPECT_FALSE(SameLocaleStringLists(0, the.get(), nullptr));
  // A missing list equals another missing list but not an empty one.
  EXPECT_FALSE(SameLocaleStringLists(0, nullptr, empty.get()));
  EXPECT_TRUE(SameLocaleStringLists(0, empty.get(), make({}).get()));
  EXPECT_TRUE(SameLocaleStringLists(0, the.get(), theLower.get()));
  EXPECT_FALSE(SameLocaleStringLists(0, the.get(), swapped.get()));
  // Checked in both directions, so that a list which is merely the beginning of the other does not
  // count as equal, whichever side it is on.
  EXPECT_FALSE(SameLocaleStringLists(0, the.get(), shorter.get()));
  EXPECT_FALSE(SameLocaleStringLists(0, shorter.get(), the.get()));
  // Danish (1030): case is ignored under the locale too.
  const auto danish =
      make({"\xC6"
            "BLE"});
  EXPECT_TRUE(SameLocaleStringLists(1030, danish.get(),
                                    make({"\xE6"
                                          "ble"})
                                        .get()));
  EXPECT_FALSE(SameLocaleStringLists(1030, danish.get(), make({"abe"}).get()));
}

// ---------------------------------------------------------------------------
// Scrambler

TEST(TextHelpersScramble, KnownBytesAndPeriod) {
  // Over zeros the result is the key stream itself: at position i it is (B - i) xor (A + i) in
  // bytes, with A = 0x10 and B = 0x20. At 0x30 that is 0xF0 xor 0x40 = 0xB0. The 300 bytes reach
  // past 256 to show the repeat.
  std::vector<std::uint8_t> buf(300, 0);
  XorScrambleBuffer(buf.data(), static_cast<std::int32_t>(buf.size()), 0x10, 0x20);
  EXPECT_EQ(buf[0], 0x20 ^ 0x10);
  EXPECT_EQ(buf[1], 0x1F ^ 0x11);
  EXPECT_EQ(buf[2], 0x1E ^ 0x12);
  EXPECT_EQ(buf[0x30], 0xF0 ^ 0x40);  // B - i wraps below zero
  EXPECT_EQ(buf[256], buf[0]);        // positions count modulo 256
  EXPECT_EQ(buf[299], buf[43]);
}

TEST(TextHelpersScramble, TwiceRestoresAndNothingOutsideIsTouched) {
  std::vector<std::uint8_t> original(1000);
  for (std::size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const auto& seeds : {std::pair<int, int>{0, 0}, {0xA5, 0x3C}, {255, 1}}) {
    std::vector<std::uint8_t> buf = original;
    // One byte is left out at each end to reveal a write outside the range. Bytes inside are not
    // required to change: with both seeds 0 the key byte at position 128 is 0x80 xor 0x80 = 0.
    XorScrambleBuffer(buf.data() + 1, 998, static_cast<std::uint8_t>(seeds.first),
                      static_cast<std::uint8_t>(seeds.second));
    EXPECT_EQ(buf.front(), original.front());
    EXPECT_EQ(buf.back(), original.back());
    // The key stream depends on the seeds and the position from the start pointer, not on the
    // data, so the same call again cancels it.
    XorScrambleBuffer(buf.data() + 1, 998, static_cast<std::uint8_t>(seeds.first),
                      static_cast<std::uint8_t>(seeds.second));
    EXPECT_EQ(buf, original);
  }
  std::vector<std::uint8_t> buf = original;
  // A length of zero or below must leave the buffer as it is.
  XorScrambleBuffer(buf.data(), -5, 1, 2);
  XorScrambleBuffer(buf.data(), 0, 1, 2);
  EXPECT_EQ(buf, original);
}

}  // namespace
}  // namespace morvat
