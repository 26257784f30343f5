/*
 * Maps a type code, refined by its sub-type, to its SQL name through one switch. Only strings,
 * BLOBs, integers and floats look at the sub-type, and one they do not know falls back to the
 * type's general name.
 */
#include "engine/base/data_types.h"

namespace morvat {

std::string DataTypeToSQLStr(TMORVATDataType DataType, TMORVATSubType SubType,
                             std::int32_t DataSize, std::uint8_t DataDecimals) {
  // A string's size counts one byte more than its characters, so 11 gives 10; the byte types print
  // their size unchanged.
  const std::string length = std::to_string(DataType == dtString ? DataSize - 1 : DataSize);
  switch (DataType) {
    case dtString:
      if (SubType == sbFixed) return "CHAR(" + length + ")";
      if (SubType == sbWide) return "WIDECHAR(" + length + ")";
      if (SubType == sbGUID) return "GUID";
      return "VARCHAR(" + length + ")";
    case dtDate:
      return "DATE";
    case dtBlob:
      if (SubType == sbMemo) return "MEMO";
      if (SubType == sbGraphic) return "GRAPHIC";
      return "BLOB";
    case dtBoolean:
      return "BOOLEAN";
    case dtSmallInt:
      return "SMALLINT";
    case dtWord:
      return "WORD";
    case dtLargeInt:
      return "LARGEINT";
    case dtInteger:
      return SubType == sbAutoInc ? "AUTOINC" : "INTEGER";
    case dtFloat:
      return SubType == sbMoney ? "MONEY" : "FLOAT";
    case dtBCD:
      // The precision is printed as 0 whatever the field; only the scale varies.
      return "DECIMAL(0," + std::to_string(DataDecimals) + ")";
    case dtBytes:
      return "BYTES(" + length + ")";
    case dtVarBytes:
      return "VARBYTES(" + length + ")";
    case dtTime:
      return "TIME";
    case dtTimestamp:
      return "TIMESTAMP";
    default:
      return {};
  }
}

}  // namespace morvat
