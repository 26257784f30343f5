#pragma once

#include <cstdint>
#include <string>

namespace morvat {

// The engine's data type code, one byte in field definitions, keys, records
// and expression nodes.
using TMORVATDataType = std::uint8_t;

inline constexpr TMORVATDataType dtUnknown = 0;
inline constexpr TMORVATDataType dtString = 1;
inline constexpr TMORVATDataType dtDate = 2;
inline constexpr TMORVATDataType dtBlob = 3;
inline constexpr TMORVATDataType dtBoolean = 4;
inline constexpr TMORVATDataType dtSmallInt = 5;
inline constexpr TMORVATDataType dtInteger = 6;
inline constexpr TMORVATDataType dtFloat = 7;
inline constexpr TMORVATDataType dtBCD = 8;
inline constexpr TMORVATDataType dtBytes = 9;
inline constexpr TMORVATDataType dtTime = 10;
inline constexpr TMORVATDataType dtTimestamp = 11;
inline constexpr TMORVATDataType dtWord = 12;
inline constexpr TMORVATDataType dtVarBytes = 15;
inline constexpr TMORVATDataType dtLargeInt = 18;

// A byte refining the data type.
using TMORVATSubType = std::uint8_t;

inline constexpr TMORVATSubType sbNone = 0;
inline constexpr TMORVATSubType sbMoney = 21;
inline constexpr TMORVATSubType sbMemo = 22;
inline constexpr TMORVATSubType sbGraphic = 26;
inline constexpr TMORVATSubType sbAutoInc = 29;
inline constexpr TMORVATSubType sbFixed = 31;
inline constexpr TMORVATSubType sbWide = 32;
inline constexpr TMORVATSubType sbGUID = 50;

// The SQL name of a type: "VARCHAR(10)" for a string of size 11, "DECIMAL(0,2)"
// for a BCD value of scale 2; empty for unknown types.
std::string DataTypeToSQLStr(TMORVATDataType DataType, TMORVATSubType SubType,
                             std::int32_t DataSize, std::uint8_t DataDecimals);

}  // namespace morvat
