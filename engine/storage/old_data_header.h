#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/base/fixed_layout.h"
#include "engine/storage/data_file.h"

namespace morvat {

// The data header of the table formats before version 6: the first 127
// bytes of the data file, never enciphered; an encrypted table scrambles its
// password and description strings (XorScrambleBuffer with the string
// seeds).
inline constexpr std::size_t OldDataHeaderSize = 127;

struct TOldDataHeaderLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot UpdateStamp{0, 4};         // i32
  static constexpr TSlot BlobBlockSize{4, 4};       // i32
  static constexpr TSlot VersionNum{8, 1};          // 0 .. 5
  static constexpr TSlot NextFreeRecord{9, 4};      // i32
  static constexpr TSlot NextEndingRecord{13, 4};   // i32
  static constexpr TSlot LastID{17, 4};             // i32, record IDs and auto-increment values
  static constexpr TSlot RecordLength{21, 2};       // u16
  static constexpr TSlot FieldCount{23, 2};         // u16
  static constexpr TSlot BlobFieldCount{25, 2};     // u16
  static constexpr TSlot LastUpdated{27, 8};        // double, a date-time
  static constexpr TSlot Description{35, 51};       // length byte + 50 characters
  static constexpr TSlot Encrypted{86, 1};          // boolean
  static constexpr TSlot Password{87, 16};          // length byte + 15 characters
  static constexpr TSlot LanguageID{103, 2};        // u16
  static constexpr TSlot SortID{105, 2};            // u16
  static constexpr TSlot UserMajorVersion{107, 2};  // u16
  static constexpr TSlot UserMinorVersion{109, 2};  // u16
  static constexpr TSlot Unused1{111, 1};
  static constexpr TSlot LastBlobSignature{112, 4};  // i32
  static constexpr TSlot Unused2{116, 11};

  static constexpr std::array Slots{
      UpdateStamp,      BlobBlockSize,    VersionNum, NextFreeRecord,    NextEndingRecord,
      LastID,           RecordLength,     FieldCount, BlobFieldCount,    LastUpdated,
      Description,      Encrypted,        Password,   LanguageID,        SortID,
      UserMajorVersion, UserMinorVersion, Unused1,    LastBlobSignature, Unused2};
};
static_assert(SlotsCover(TOldDataHeaderLayout::Slots, OldDataHeaderSize));

// The scrambler's seeds of the old formats: one pair for the password and
// description strings of a header, one for definitions, index headers,
// records and BLOB blocks.
inline constexpr std::uint8_t OldStringSeedA = 0x4D;
inline constexpr std::uint8_t OldStringSeedB = 0xB7;
inline constexpr std::uint8_t OldDataSeedA = 0x2E;
inline constexpr std::uint8_t OldDataSeedB = 0xD1;

// The old header as a version-6 header in memory: the record chain and
// counters, the record length, the field counts, the BLOB block size and last
// signature, the last update, the description (unscrambled), the encrypted
// flag, the locale ID (the sort word above the language word) and the user
// versions; the last record ID and the last auto-increment value both take
// the old single counter, the record count is 0, the index page size 4096,
// the file signature the engine's, the digest zero. Password receives the
// stored password of an encrypted table (unscrambled), else empty.
void ConvertOldDataHeader(std::span<const std::uint8_t, OldDataHeaderSize> Bytes,
                          TMORVATDataHeader& Header, std::string& Password);

}  // namespace morvat
