#pragma once

#include <cstdint>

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

}  // namespace morvat
