/*
 * Checks the SQL type names through a table of cases, each pairing a type, sub-type, size and
 * scale with the text expected, run in one loop.
 */
#include "engine/base/data_types.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace morvat {
namespace {

TEST(DataTypesTest, DataTypeToSQLStr) {
  struct Case {
    TMORVATDataType type;
    TMORVATSubType subType;
    std::int32_t size;
    std::uint8_t scale;
    const char* text;
  };
  // The string rows show one taken off the size, 11 giving 10, while BYTES(16) keeps its size. The
  // last row uses 13, which no type constant has, to reach the same empty result as dtUnknown.
  const Case cases[] = {
      {dtString, sbNone, 11, 0, "VARCHAR(10)"},
      {dtString, sbFixed, 3, 0, "CHAR(2)"},
      {dtString, sbWide, 5, 0, "WIDECHAR(4)"},
      {dtString, sbGUID, 39, 0, "GUID"},
      {dtDate, sbNone, 4, 0, "DATE"},
      {dtBlob, sbMemo, 0, 0, "MEMO"},
      {dtBlob, sbGraphic, 0, 0, "GRAPHIC"},
      {dtBlob, sbNone, 0, 0, "BLOB"},
      {dtBoolean, sbNone, 2, 0, "BOOLEAN"},
      {dtSmallInt, sbNone, 2, 0, "SMALLINT"},
      {dtWord, sbNone, 2, 0, "WORD"},
      {dtLargeInt, sbNone, 8, 0, "LARGEINT"},
      {dtInteger, sbAutoInc, 4, 0, "AUTOINC"},
      {dtInteger, sbNone, 4, 0, "INTEGER"},
      {dtFloat, sbMoney, 8, 0, "MONEY"},
      {dtFloat, sbNone, 8, 0, "FLOAT"},
      {dtBCD, sbNone, 34, 2, "DECIMAL(0,2)"},
      {dtBytes, sbNone, 16, 0, "BYTES(16)"},
      {dtVarBytes, sbNone, 20, 0, "VARBYTES(20)"},
      {dtTime, sbNone, 4, 0, "TIME"},
      {dtTimestamp, sbNone, 8, 0, "TIMESTAMP"},
      {dtUnknown, sbNone, 0, 0, ""},
      {13, sbNone, 0, 0, ""},
  };
  // The expected text is added to a failure's output to tell which row broke.
  for (const Case& c : cases)
    EXPECT_EQ(DataTypeToSQLStr(c.type, c.subType, c.size, c.scale), c.text) << c.text;
}

}  // namespace
}  // namespace morvat
