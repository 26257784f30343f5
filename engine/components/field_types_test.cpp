// The conversions between the engine's vocabulary and the framework's:
// field definitions, field sizes, rights and statement kinds.

#include "engine/components/field_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/components/components_test_fixture.h"

namespace morvat {
namespace {

using namespace dataset;

// The index in the list is the engine's type number. The last two entries, 24 and 25, lie just
// past the conversion table and so test its bounds check.
TEST(FieldTypesTest, EveryEngineDataTypeReadsAsItsFieldType) {
  const TFieldType expected[] = {
      ftUnknown, ftString,    ftDate,    ftBlob,    ftBoolean,  ftSmallint, ftInteger,
      ftFloat,   ftBCD,       ftBytes,   ftTime,    ftDateTime, ftWord,     ftInteger,
      ftUnknown, ftVarBytes,  ftUnknown, ftUnknown, ftLargeint, ftLargeint, ftADT,
      ftArray,   ftReference, ftDataSet, ftUnknown, ftUnknown};
  for (std::uint8_t type = 0; type < std::size(expected); ++type) {
    SCOPED_TRACE(type);
    // A BLOB of no known sub-type is a BLOB.
    const TMORVATFieldDefinition definition{.DataType = type, .Length = 12, .Decimals = 3};
    const TFieldDefinitionValues values = ReadFieldDefinition(definition);
    EXPECT_EQ(values.FieldType, expected[type]);
    // Strings and bytes take the length, BCD the decimals, the rest 0.
    const bool sized = type == dtString || type == dtBytes || type == dtVarBytes;
    // Length 12 and Decimals 3 are set on each definition and differ, so a size taken from the
    // wrong attribute, or set for a type that has none, shows up.
    EXPECT_EQ(values.Size, sized ? 12 : (type == dtBCD ? 3 : 0));
  }
  // A number far outside the table must take the same fallback as 24, not index past the end.
  EXPECT_EQ(ReadFieldDefinition({.DataType = 200}).FieldType, ftUnknown);
}

// A sub-type counts only together with its data type. The rows therefore also hold mismatched
// pairs: sbMoney on an integer stays ftInteger, and sbAutoInc on a float stays ftFloat. The BLOB
// rows do the same for sub-types that have no case of their own.
TEST(FieldTypesTest, SubTypesRefineTheFieldType) {
  struct TCase {
    TMORVATDataType DataType;
    TMORVATSubType SubType;
    std::uint16_t Length;
    std::uint8_t Decimals;
    TFieldType Expected;
    std::uint16_t Size;
  };
  const TCase cases[] = {
      {dtString, sbFixed, 10, 0, ftFixedChar, 10},
      {dtString, sbGUID, 38, 0, ftGuid, 38},
      {dtString, sbWide, 10, 0, ftString, 10},
      {dtBytes, sbFixed, 4, 0, ftFixedChar, 4},
      {dtBlob, sbMemo, 0, 0, ftMemo, 0},
      {dtBlob, 24, 0, 0, ftMemo, 0},
      {dtBlob, 33, 0, 0, ftMemo, 0},
      {dtBlob, sbGraphic, 0, 0, ftGraphic, 0},
      {dtBlob, 23, 0, 0, ftBlob, 0},
      {dtBlob, 36, 0, 0, ftBlob, 0},
      {dtBlob, 21, 0, 0, ftBlob, 0},
      {dtBlob, 37, 0, 0, ftBlob, 0},
      {dtInteger, sbAutoInc, 0, 0, ftAutoInc, 0},
      {dtInteger, sbMoney, 0, 0, ftInteger, 0},
      {dtFloat, sbMoney, 0, 0, ftCurrency, 0},
      {dtFloat, sbAutoInc, 0, 0, ftFloat, 0},
      {dtBCD, sbNone, 0, 4, ftBCD, 4},
      {dtBCD, sbMoney, 0, 0, ftBCD, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.DataType} << "/" << int{c.SubType});
    const TFieldDefinitionValues values = ReadFieldDefinition(
        {.DataType = c.DataType, .SubType = c.SubType, .Length = c.Length, .Decimals = c.Decimals});
    EXPECT_EQ(values.FieldType, c.Expected);
    EXPECT_EQ(values.Size, c.Size);
  }
}

TEST(FieldTypesTest, TheOtherAttributesAreCopiedAsTexts) {
  // The literals are split after \xF8 because a hex escape takes in each hex digit that follows,
  // and the b would become part of it. The single byte F8 must arrive as the UTF-16 unit 00F8.
  const TMORVATFieldDefinition definition{.FieldNum = 7,
                                          .FieldName = TFieldName("Bel\xF8"
                                                                  "b"),
                                          .Description = TFieldText("Kundens bel\xF8"
                                                                    "b"),
                                          .DataType = dtInteger,
                                          .Required = true,
                                          .CharCase = ccUpperCase,
                                          .Minimum = TFieldText("1"),
                                          .Maximum = TFieldText("99"),
                                          .Default = TFieldText("10"),
                                          .Compression = 6};
  const TFieldDefinitionValues values = ReadFieldDefinition(definition);
  EXPECT_EQ(values.FieldNum, 7);
  EXPECT_EQ(values.FieldName, u"Bel\u00F8b");
  EXPECT_EQ(values.Description, u"Kundens bel\u00F8b");
  EXPECT_TRUE(values.Required);
  EXPECT_EQ(values.CharCase, ccUpperCase);
  EXPECT_EQ(values.Minimum, u"1");
  EXPECT_EQ(values.Maximum, u"99");
  EXPECT_EQ(values.Default, u"10");
  EXPECT_EQ(values.Compression, 6);
}

// The rows sit on both sides of each limit: 0, 1, 512 and 513 for sized types, 32 and 33 for BCD.
// BCD accepts 0, unlike strings, because it is a count of decimals.
TEST(FieldTypesTest, FieldSizesAreCheckedByType) {
  struct TCase {
    TFieldType Type;
    std::uint16_t Size;
    bool Valid;
  };
  const TCase cases[] = {
      {ftString, 512, true},  {ftString, 1, true},      {ftString, 0, false},
      {ftString, 513, false}, {ftFixedChar, 512, true}, {ftGuid, 38, true},
      {ftBytes, 0, false},    {ftVarBytes, 513, false}, {ftWideString, 20, true},
      {ftBCD, 0, true},       {ftBCD, 32, true},        {ftBCD, 33, false},
      {ftInteger, 0, true},   {ftInteger, 4, false},    {ftMemo, 1, false},
      {ftUnknown, 0, true},   {ftDateTime, 8, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << FieldTypeName(c.Type) << " " << c.Size);
    // The check returns nothing and reports only by raising, so the helper runs it and hands back
    // the text to compare.
    const std::string error = mtest::DatabaseErrorOf([&] { CheckFieldSize(c.Type, c.Size); });
    EXPECT_EQ(error, c.Valid ? "" : "Invalid field size");
  }
}

TEST(FieldTypesTest, RightsAreTheLowBitsOfTheEngineValue) {
  // The counter is a plain integer because an unscoped enum has no ++ operator. It is cast back to
  // the enum where RightOf needs it.
  for (std::uint8_t right = drRead; right <= drRestore; ++right) {
    SCOPED_TRACE(int{right});
    const std::uint32_t bit = 1u << right;
    EXPECT_EQ(EngineRightsToDatabaseRights(bit), RightOf(static_cast<TDatabaseRight>(right)));
    EXPECT_EQ(DatabaseRightsToEngineRights(RightOf(static_cast<TDatabaseRight>(right))), bit);
  }
  // Bits 11..31 are not rights.
  EXPECT_EQ(EngineRightsToDatabaseRights(0xFFFFF800u), 0);
  // With every bit set, only bits 0..10 survive, which is 0x07FF.
  EXPECT_EQ(EngineRightsToDatabaseRights(0xFFFFFFFFu), 0x07FF);
  // The 16-bit set has room for bits 11..15 as well, so the way back to the engine has to mask
  // too.
  EXPECT_EQ(DatabaseRightsToEngineRights(0xFFFF), 0x07FFu);
  // drRead is bit 0 and drBackup bit 9, giving 0x0001 + 0x0200 = 0x0201.
  EXPECT_EQ(DatabaseRightsToEngineRights(RightOf(drRead) | RightOf(drBackup)), 0x0201u);
  EXPECT_EQ(EngineRightsToProcedureRights(0xFFFFFFFEu), 0);
  EXPECT_EQ(EngineRightsToProcedureRights(1), RightOf(prExecute));
  // The procedure set is 8 bits wide, but only bit 0, execute, may reach the engine.
  EXPECT_EQ(ProcedureRightsToEngineRights(0xFF), 1u);
}

// The index is the engine's code, so the list follows the engine's order and not the enum's. Its
// last entry, code 23, is the first one past stRestore.
TEST(FieldTypesTest, EveryStatementCodeHasItsKind) {
  const TSQLStatementType expected[] = {
      stUnknown,           stSelect,      stInsert,      stUpdate,           stDelete,
      stCreateTable,       stAlterTable,  stEmptyTable,  stOptimizeTable,    stExportTable,
      stImportTable,       stVerifyTable, stRepairTable, stUpgradeTable,     stDropTable,
      stRenameTable,       stCreateIndex, stDropIndex,   stStartTransaction, stRollbackTransaction,
      stCommitTransaction, stBackup,      stRestore,     stUnknown,
  };
  for (std::uint8_t code = 0; code < std::size(expected); ++code) {
    SCOPED_TRACE(int{code});
    EXPECT_EQ(ConvertStatementType(code), expected[code]);
  }
  // Plain numbers pin the ordinals that callers store: code 16 is CREATE INDEX with ordinal 6, and
  // code 14 is DROP TABLE with ordinal 16. Comparing against the enum names alone would not notice
  // a reordered enum.
  EXPECT_EQ(ConvertStatementType(16), 6);
  EXPECT_EQ(ConvertStatementType(14), 16);
  EXPECT_EQ(ConvertStatementType(255), stUnknown);
}

}  // namespace
}  // namespace morvat
