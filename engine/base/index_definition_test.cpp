#include "engine/base/index_definition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "testing/file_bytes.h"

namespace morvat::index_definition_test {
namespace {

using mtest::LengthPrefixed;
using mtest::TBytes;
using mtest::TPut;

TBytes Expected(const std::vector<TPut>& Puts) {
  return mtest::Image(IndexDefinitionSize, Puts);
}

TBytes Stored(const TMORVATIndexDefinition& Definition) {
  TBytes image(IndexDefinitionSize, 0xCC);  // Store must write every byte
  Definition.Store(std::span<std::uint8_t, IndexDefinitionSize>(image.data(), IndexDefinitionSize));
  return image;
}

TMORVATIndexDefinition Loaded(const TBytes& Image) {
  TMORVATIndexDefinition definition;
  definition.Load(
      std::span<const std::uint8_t, IndexDefinitionSize>(Image.data(), IndexDefinitionSize));
  return definition;
}

// Every member set, each to a value of its own: a three-field key on fields 7
// and 2 and the record ID, the second field descending.
TMORVATIndexDefinition EveryMember() {
  TMORVATIndexDefinition d;
  d.IndexName = "Navn";
  d.KeySize = 0x0123;
  d.KeyDescending = true;
  d.KeyCaseInsensitive = true;
  d.KeyUnique = true;
  d.KeyCompressionType = icFull;
  d.KeyFieldCount = 3;
  d.KeyDescendingFields[1] = true;
  d.KeyFields[0] = 7;
  d.KeyFields[1] = 0x0202;
  d.KeyFields[2] = RecordIDFieldNum;
  d.NoKeyStatistics = true;
  d.IndexChanged = true;
  d.RemoveIndex = true;
  return d;
}

const std::vector<TPut> kEveryMember = {
    {0, LengthPrefixed("Navn")},      // IndexName
    {61, {0x23, 0x01}},               // KeySize
    {126, {1}},                       // KeyDescending
    {127, {1}},                       // KeyCaseInsensitive
    {128, {1}},                       // KeyUnique
    {129, {3}},                       // KeyCompressionType
    {130, {3}},                       // KeyFieldCount
    {132, {1}},                       // KeyDescendingFields[2]
    {259, {7, 0, 2, 2, 0xFF, 0xFF}},  // KeyFields 7, 0x0202, -1
    {515, {1}},                       // NoKeyStatistics
    {516, {1}},                       // IndexChanged
    {517, {1}},                       // RemoveIndex
};

TEST(IndexDefinitionTest, StoresEveryMemberAtItsOffset) {
  EXPECT_EQ(Stored(EveryMember()), Expected(kEveryMember));
}

TEST(IndexDefinitionTest, StandardDefinitions) {
  // The automatic primary index: key size 5, unique, one key field -1.
  EXPECT_EQ(Stored(AutoPrimaryIndexDefinition),
            Expected({{61, {5, 0}}, {128, {1}}, {130, {1}}, {259, {0xFF, 0xFF}}}));
  // The full-text index: "Sys Text", key size 68, both compressions, no statistics.
  EXPECT_EQ(Stored(TextIndexDefinition),
            Expected({{0, LengthPrefixed("Sys Text")}, {61, {68, 0}}, {129, {3}}, {515, {1}}}));
}

TEST(IndexDefinitionTest, RoundTrip) {
  TMORVATIndexDefinition full;
  full.IndexName = std::string(60, '\xE6');
  full.KeySize = 65535;
  full.KeyCompressionType = 255;
  full.KeyFieldCount = 128;
  for (std::size_t i = 0; i < MaxKeyFields; ++i) {
    full.KeyFields[i] = static_cast<std::int16_t>(i % 2 == 0 ? -32768 + i : 32767 - i);
    full.KeyDescendingFields[i] = i % 3 == 0;
  }
  for (const auto& definition : {full, EveryMember(), TMORVATIndexDefinition{}}) {
    TMORVATIndexDefinition loaded = EveryMember();  // overwritten entirely
    const TBytes image = Stored(definition);
    loaded.Load(
        std::span<const std::uint8_t, IndexDefinitionSize>(image.data(), IndexDefinitionSize));
    EXPECT_EQ(loaded, definition) << definition.IndexName.View();
  }
}

// Bytes from a damaged file: a name length beyond the width is bounded, the
// reserved members and the empty space are not taken over, any boolean byte
// but 0 is true. Stored back, the image is sound.
TEST(IndexDefinitionTest, DamagedBytesAreBounded) {
  TBytes image = Expected(kEveryMember);
  image[0] = 200;
  for (std::size_t i = 1; i < 61; ++i)
    image[i] = 'n';
  image[63] = 1;      // KeyForeign
  image[64] = 2;      // KeyForeignRule
  image[65] = 3;      // KeyForeignTable's length
  image[126] = 0x80;  // KeyDescending
  image[IndexDefinitionSize - 1] = 'x';

  const TMORVATIndexDefinition d = Loaded(image);
  EXPECT_EQ(d.IndexName.View(), std::string(60, 'n'));
  EXPECT_TRUE(d.IndexName.Overlong());
  EXPECT_TRUE(d.KeyDescending);

  TBytes repaired = image;
  repaired[0] = 60;
  repaired[63] = repaired[64] = repaired[65] = 0;
  repaired[126] = 1;
  repaired[IndexDefinitionSize - 1] = 0;
  EXPECT_EQ(Stored(d), repaired);
}

}  // namespace
}  // namespace morvat::index_definition_test
