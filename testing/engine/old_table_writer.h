#pragma once

// Writes the files of a table in one of the engine's old formats (version
// bytes 0 to 5), plain or encrypted, so that tests have old tables to
// upgrade. The layouts are written out here on their own, byte by byte:
//
//   data file   127-byte header, the field definitions (768 bytes each from
//               version 3, 265 before), then one slot per record (a 9-byte
//               record header: status, number, record ID; then per field a
//               not-null byte and its value at the field's offset)
//   index file  a header of 4096 bytes (2560 before version 3) with the
//               index definitions (120 bytes each from version 3, 76 before)
//               and, at version 5, the full-text fields and the first
//               full-text parameter page; 4096-byte pages after it, page n at
//               byte n x 4096, a parameter page naming the next at byte 7
//   BLOB file   512-byte header (stamp, next free block at 9, next ending
//               block at 13), then blocks of the block size, each with an
//               18-byte header: next block, previous block, data length (2),
//               signature, total length; before version 5 block references
//               are byte offsets into the file
//
// An encrypted table has its password and description scrambled with one
// seed pair and every definition, index header, record slot, parameter page,
// block header and block data area with another, each unit on its own.
//
//   mtest::TOldTable table{.Version = 3, .Fields = {...}, .Records = {...}};
//   mtest::TOldTableFiles files = mtest::WriteOldTable(table);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/text_helpers.h"

namespace mtest {

// Byte widths of the old layouts.
inline constexpr std::size_t OldDataHeaderSize = 127;
inline constexpr std::size_t OldFieldSize = 768;         // versions 3-5
inline constexpr std::size_t OldEarlyFieldSize = 265;    // versions 0-2
inline constexpr std::size_t OldIndexHeaderSize = 4096;  // versions 3-5
inline constexpr std::size_t OldEarlyIndexHeaderSize = 2560;
inline constexpr std::size_t OldIndexSize = 120;
inline constexpr std::size_t OldEarlyIndexSize = 76;
inline constexpr std::size_t OldRecordHeaderSize = 9;
inline constexpr std::size_t OldPageSize = 4096;
inline constexpr std::size_t OldBlobHeaderSize = 512;
inline constexpr std::size_t OldBlockHeaderSize = 18;

struct TOldField {
  std::string Name;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::uint8_t Length = 0;
  std::uint8_t Decimals = 0;
  // Versions 3-5 keep a BCD field's scale apart from its decimals.
  std::uint8_t BcdScale = 0;
  bool Required = false;
  // Versions 4 and 5.
  std::uint8_t CharCase = 0;
  std::string Description;
  std::string Minimum;
  std::string Maximum;
  std::string Default;
  // The field number stored; 0 gives the field's position.
  std::uint16_t FieldNum = 0;
};

// A record slot. Values holds one entry per field: nothing for NULL, else
// the value's bytes in the old form (a BLOB field's entry is the BLOB's
// contents, which the writer puts into blocks).
struct TOldRecord {
  std::uint8_t Status = 0;
  std::int32_t Number = 0;
  std::int32_t ID = 0;
  std::vector<std::optional<std::string>> Values;
};

struct TOldIndex {
  std::string Name;
  std::uint16_t KeySize = 0;
  bool Descending = false;
  bool CaseInsensitive = false;
  bool Unique = false;
  std::uint8_t Compression = 0;  // versions 3-5
  std::vector<std::uint16_t> Fields;
};

// A full-text parameter page: where it lies and what its data area (after
// the 13-byte page header) holds.
struct TOldParameterPage {
  std::uint32_t PageNumber = 0;
  std::string Data;
};

struct TOldTable {
  std::uint8_t Version = 5;
  std::int32_t UpdateStamp = 0;
  std::int32_t BlobBlockSize = 512;
  std::int32_t NextFreeRecord = 0;
  std::int32_t LastID = 0;
  // Days since 1899-12-30, the time as fraction.
  double LastUpdate = 0;
  std::string Description;
  bool Encrypted = false;
  std::string Password;
  std::uint16_t LanguageID = 0;
  std::uint16_t SortID = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  std::int32_t LastBlobSignature = 0;
  std::vector<TOldField> Fields;
  std::vector<TOldRecord> Records;
  // Bytes added to each record slot after the last field.
  std::uint16_t RecordPadding = 0;
  // A BLOB field count other than the number of BLOB fields; -1 counts them.
  std::int32_t StoredBlobFieldCount = -1;

  bool WithIndexFile = true;
  std::int32_t IndexStamp = 0;
  // Slot 0 the primary index, then the secondary indexes.
  std::vector<TOldIndex> Indexes;
  bool AutoPrimaryIndex = false;                  // versions 3-5
  std::vector<std::uint16_t> TextFields;          // version 5
  std::vector<TOldParameterPage> ParameterPages;  // version 5, in chain order

  std::int32_t BlobStamp = 0;
  // Freed blocks appended after the BLOBs' blocks, put on the free chain.
  std::int32_t FreeBlocks = 0;

  morvat::TMORVATScrambleSeeds StringSeeds = morvat::OldTableStringSeeds;
  morvat::TMORVATScrambleSeeds BodySeeds = morvat::OldTableBodySeeds;
};

// Where the writer put each record's BLOBs: per record and BLOB field in
// field order, the first block's number (0 for NULL or an empty BLOB) and the
// signature it gave.
struct TOldBlobPlace {
  std::int32_t FirstBlock = 0;
  std::int32_t Signature = 0;
};

struct TOldTableFiles {
  std::string Data;
  std::string Index;  // empty without an index file
  std::string Blob;   // empty without BLOB fields
  std::vector<std::vector<TOldBlobPlace>> BlobPlaces;
  std::int32_t RecordLength = 0;
  std::int32_t NextEndingBlock = 1;
};

TOldTableFiles WriteOldTable(const TOldTable& Table);

// Old value forms.
std::string OldInt32(std::int32_t Value);
std::string OldInt16(std::int16_t Value);
std::string OldDouble(double Value);
// A string field's value: the text, zero-filled to Length + 1 bytes.
std::string OldString(std::string_view Text, std::size_t Length);
// A BCD value before version 5: the number scaled by ten to the places, with
// the places as its last decimal digit (123.45 is 123452).
std::string OldBcd(std::int64_t ScaledWithPlaces);

// The bytes a field of the type takes in an old record: strings Length + 1,
// BCD 8 (34 at version 5), the others as in the current format.
std::size_t OldFieldDataSize(std::uint8_t Version, const TOldField& Field);

}  // namespace mtest
