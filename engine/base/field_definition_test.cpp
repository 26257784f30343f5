#include "engine/base/field_definition.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morvat {
namespace {

using Image = std::array<std::uint8_t, FieldDefinitionSize>;

// Bytes at an offset of an expected image.
struct Put {
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

// A length byte and the characters.
std::vector<std::uint8_t> Text(const std::string& text) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(text.size())};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

Image Expected(const std::vector<Put>& puts) {
  Image image{};
  for (const Put& put : puts)
    std::copy(put.bytes.begin(), put.bytes.end(), image.begin() + put.offset);
  return image;
}

Image Stored(const TMORVATFieldDefinition& definition, TFieldDefinitionImage members) {
  Image image;
  image.fill(0xCC);  // Store must write every byte
  definition.Store(image, members);
  return image;
}

TMORVATFieldDefinition Loaded(const Image& image, TFieldDefinitionImage members) {
  TMORVATFieldDefinition definition;
  definition.Load(image, members);
  return definition;
}

// Stands for a parsed expression; never dereferenced.
TMORVATExprToken* FakeTokens() {
  static int token;
  return reinterpret_cast<TMORVATExprToken*>(&token);
}

// Every member set, each to a value of its own.
TMORVATFieldDefinition EveryMember() {
  TMORVATFieldDefinition d;
  d.FieldNum = 0x1234;
  d.FieldName = "Bel\xF8";  // Beløb in 8-bit text
  d.Description = "Amount";
  d.DataType = dtBCD;
  d.SubType = sbMoney;
  d.Length = 0x0203;
  d.Decimals = 4;
  d.DataSize = 0x0405;
  d.DataDecimals = 5;
  d.Offset = 0x0607;
  d.Required = true;
  d.CharCase = ccUpperCase;
  d.Minimum = "1";
  d.Maximum = "99";
  d.Default = "7";
  d.Compression = 9;
  d.ExpressionField = true;
  d.ExpressionTokens = FakeTokens();
  d.Hidden = true;
  d.FieldOrigin = "T.F";
  d.OriginFieldNum = -3;
  d.FieldPos = 0x0809;
  d.FieldDatabaseOrigin = "/db";
  return d;
}

// The stored members of EveryMember, at their offsets in the file's layout.
const std::vector<Put> ExpectedStoredMembers = {
    {0, {0x34, 0x12}},     // FieldNum
    {2, Text("Bel\xF8")},  // FieldName
    {63, Text("Amount")},  // Description
    {164, {8}},            // DataType BCD
    {165, {21}},           // SubType money
    {166, {0x03, 0x02}},   // Length
    {168, {4}},            // Decimals
    {169, {0x05, 0x04}},   // DataSize
    {171, {5}},            // DataDecimals
    {172, {0x07, 0x06}},   // Offset
    {174, {1}},            // Required
    {175, {2}},            // CharCase upper
    {176, Text("1")},      // Minimum
    {277, Text("99")},     // Maximum
    {378, Text("7")},      // Default
    {479, {9}},            // Compression
    {485, {1}},            // Hidden
};
// The members only copies for peers and result sets carry.
const std::vector<Put> ExpectedResultMembers = {
    {480, {1}},           // ExpressionField
    {486, Text("T.F")},   // FieldOrigin
    {587, {0xFD, 0xFF}},  // OriginFieldNum -3
    {589, {0x09, 0x08}},  // FieldPos
    {591, Text("/db")},   // FieldDatabaseOrigin
};

std::vector<Put> AllMembers() {
  std::vector<Put> puts = ExpectedStoredMembers;
  puts.insert(puts.end(), ExpectedResultMembers.begin(), ExpectedResultMembers.end());
  return puts;
}

TEST(FieldDefinitionTest, StoresTheFilesMembersOnly) {
  EXPECT_EQ(Stored(EveryMember(), TFieldDefinitionImage::StoredMembers),
            Expected(ExpectedStoredMembers));
}

// The expression pointer's slot (481..484) and the empty space stay zero.
TEST(FieldDefinitionTest, StoresAllMembersButTheExpression) {
  EXPECT_EQ(Stored(EveryMember(), TFieldDefinitionImage::AllMembers), Expected(AllMembers()));
}

TEST(FieldDefinitionTest, LoadsEveryMemberOfTheImage) {
  TMORVATFieldDefinition expected = EveryMember();
  expected.ExpressionTokens = nullptr;
  EXPECT_EQ(Loaded(Expected(AllMembers()), TFieldDefinitionImage::AllMembers), expected);

  // From the file only the stored members are taken; the others are zero
  // whatever the bytes hold there.
  TMORVATFieldDefinition stored = expected;
  stored.ExpressionField = false;
  stored.FieldOrigin = "";
  stored.OriginFieldNum = 0;
  stored.FieldPos = 0;
  stored.FieldDatabaseOrigin = "";
  EXPECT_EQ(Loaded(Expected(AllMembers()), TFieldDefinitionImage::StoredMembers), stored);
}

// Texts of their full length, the extremes of the numbers, and a definition
// that was loaded over another one come back unchanged.
TEST(FieldDefinitionTest, RoundTrip) {
  TMORVATFieldDefinition full;
  full.FieldNum = -32768;
  full.FieldName = std::string(60, 'N');
  full.Description = std::string(100, '\xE6');
  full.DataType = 255;
  full.SubType = 255;
  full.Length = 65535;
  full.Decimals = 255;
  full.DataSize = 65535;
  full.DataDecimals = 255;
  full.Offset = 65535;
  full.CharCase = 255;
  full.Minimum = std::string(100, '1');
  full.Maximum = std::string(100, '2');
  full.Default = std::string(100, '3');
  full.Compression = 255;
  full.Hidden = true;
  full.FieldOrigin = std::string(100, 'O');
  full.OriginFieldNum = 32767;
  full.FieldPos = -1;
  full.FieldDatabaseOrigin = std::string(100, 'D');
  full.ExpressionField = true;
  for (const auto& definition : {full, EveryMember(), TMORVATFieldDefinition{}}) {
    TMORVATFieldDefinition expected = definition;
    expected.ExpressionTokens = nullptr;
    TMORVATFieldDefinition loaded = EveryMember();  // overwritten entirely
    loaded.Load(Stored(definition, TFieldDefinitionImage::AllMembers),
                TFieldDefinitionImage::AllMembers);
    EXPECT_EQ(loaded, expected) << definition.FieldName.View();
  }
}

// Bytes from a damaged file or a peer: a length byte beyond the text's width
// is bounded to the width and marked; characters after a text's length, the
// pointer slot and the empty space are not taken over; any boolean byte but 0
// is true.
TEST(FieldDefinitionTest, DamagedBytesAreBounded) {
  Image image = Expected(AllMembers());
  image[2] = 200;  // FieldName: 200 characters promised in a 60-character slot
  for (std::size_t i = 3; i < 63; ++i)
    image[i] = 'n';
  image[591] = 255;  // FieldDatabaseOrigin, the last text, before the empty space
  for (std::size_t i = 592; i < FieldDefinitionSize; ++i)
    image[i] = 'x';
  image[63 + 1 + 6] = '!';  // after the description's 6 characters
  for (std::size_t i = 481; i < 485; ++i)
    image[i] = 0xFF;  // a pointer from another process
  image[174] = 0x80;  // Required
  image[485] = 0xFF;  // Hidden

  const TMORVATFieldDefinition d = Loaded(image, TFieldDefinitionImage::AllMembers);
  EXPECT_EQ(d.FieldName.View(), std::string(60, 'n'));
  EXPECT_TRUE(d.FieldName.Overlong());
  EXPECT_EQ(d.Description.View(), "Amount");
  EXPECT_FALSE(d.Description.Overlong());
  EXPECT_EQ(d.FieldDatabaseOrigin.View(), std::string(100, 'x'));
  EXPECT_TRUE(d.FieldDatabaseOrigin.Overlong());
  EXPECT_EQ(d.ExpressionTokens, nullptr);
  EXPECT_TRUE(d.Required);
  EXPECT_TRUE(d.Hidden);

  // Written back, the image is sound again.
  Image repaired = image;
  repaired[2] = 60;
  repaired[591] = 100;
  for (std::size_t i = 692; i < FieldDefinitionSize; ++i)
    repaired[i] = 0;
  repaired[63 + 1 + 6] = 0;
  for (std::size_t i = 481; i < 485; ++i)
    repaired[i] = 0;
  repaired[174] = 1;
  repaired[485] = 1;
  EXPECT_EQ(Stored(d, TFieldDefinitionImage::AllMembers), repaired);
}

TEST(FieldDefinitionTest, TextsAreCutToTheirWidth) {
  TMORVATFieldDefinition d;
  d.FieldName = std::string(61, 'a') + "b";
  EXPECT_EQ(d.FieldName.View(), std::string(60, 'a'));
  EXPECT_FALSE(d.FieldName.Overlong());
  d.FieldName = "short";
  EXPECT_EQ(d.FieldName.Str(), "short");
  EXPECT_EQ(d.FieldName, TFieldName("short"));  // nothing left of the longer text
  d.Default = "";
  EXPECT_TRUE(d.Default.Empty());
}

// The pseudo-fields' images, as peers receive them.
TEST(FieldDefinitionTest, PseudoFields) {
  struct Case {
    const TMORVATFieldDefinition& definition;
    std::vector<Put> image;
  };
  const Case cases[] = {
      {RecordIDFieldDefinition,
       {{0, {0xFF, 0xFF}}, {2, Text("RecordID")}, {164, {6}}, {169, {4, 0}}, {172, {5, 0}}}},
      {RecordHashFieldDefinition,
       {{0, {0xFE, 0xFF}},
        {2, Text("RecordHash")},
        {164, {9}},
        {165, {100}},
        {166, {16, 0}},
        {169, {16, 0}},
        {172, {9, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition.FieldName.View());
    EXPECT_EQ(Stored(c.definition, TFieldDefinitionImage::AllMembers), Expected(c.image));
  }
}

TEST(FieldDefinitionTest, ExpressionValueSizes) {
  struct Case {
    TMORVATDataType type;
    TMORVATSubType subType;
    std::int32_t size;
  };
  const Case cases[] = {
      {dtString, sbNone, 513},   {dtString, sbFixed, 513}, {dtString, sbWide, 256},
      {dtString, sbGUID, 39},    {dtBlob, sbMemo, 513},    {dtBytes, sbNone, 513},
      {dtVarBytes, sbNone, 513}, {dtDate, sbNone, 4},      {dtInteger, sbAutoInc, 4},
      {dtTime, sbNone, 4},       {dtBoolean, sbNone, 2},   {dtSmallInt, sbNone, 2},
      {dtWord, sbNone, 2},       {dtFloat, sbMoney, 8},    {dtTimestamp, sbNone, 8},
      {dtLargeInt, sbNone, 8},   {dtBCD, sbNone, 34},      {dtUnknown, sbNone, 0},
      {13, sbNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.type} << "/" << int{c.subType});
    EXPECT_EQ(GetExprDataSize(c.type, c.subType), c.size);
  }
}

}  // namespace
}  // namespace morvat
