/*
 * Builds the bytes of an old table's data, index and BLOB files in memory from one TOldTable;
 * nothing goes to disk here. WriteOldTable first fixes the field offsets and the record length,
 * then has the BLOB file written, because the record slots need the block numbers and signatures
 * which that step leaves in BlobPlaces. The index file depends on neither and comes last. Buffers
 * start as zeros, so what is not set stays zero, and each unit of an encrypted table is scrambled
 * only once its content is complete.
 */
#include "testing/engine/old_table_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/base/byte_order.h"

namespace mtest {

namespace {

constexpr std::uint8_t TypeString = 1;
constexpr std::uint8_t TypeBlob = 3;
constexpr std::uint8_t TypeBCD = 8;

// Stores Value in little-endian order. Callers name T outright because it decides how many bytes
// are written, and an offset too near the end throws instead of writing past the buffer.
template <class T>
void Put(std::string& Bytes, std::size_t Offset, T Value) {
  if (Offset + sizeof(T) > Bytes.size()) throw std::logic_error("old table writer: out of room");
  morvat::StoreLE<T>(Bytes.data() + Offset, Value);
}

// A length byte and the text in Room characters.
void PutShortString(std::string& Bytes, std::size_t Offset, std::string_view Text,
                    std::size_t Room) {
  // The check is against Room alone, so the caller must have Room + 1 bytes at Offset. A name with
  // room 30 at offset 2 takes bytes 2 to 32, and the next item starts at 33.
  if (Text.size() > Room) throw std::logic_error("old table writer: text too long");
  Bytes[Offset] = static_cast<char>(Text.size());
  std::memcpy(Bytes.data() + Offset + 1, Text.data(), Text.size());
}

// Each call starts from the seeds again, so a reader has to unscramble with the same unit
// boundaries as used here.
void Scramble(std::string& Bytes, std::size_t Offset, std::size_t Count,
              morvat::TMORVATScrambleSeeds Seeds) {
  morvat::XorScrambleBuffer(Bytes.data() + Offset, static_cast<std::int32_t>(Count), Seeds.SeedA,
                            Seeds.SeedB);
}

std::size_t BlobFieldCountOf(const TOldTable& Table) {
  return static_cast<std::size_t>(
      std::count_if(Table.Fields.begin(), Table.Fields.end(),
                    [](const TOldField& Field) { return Field.DataType == TypeBlob; }));
}

// The BLOB file: every non-empty BLOB value of the records in slot and field
// order as a chain of blocks from block 1, then the free blocks.
std::string WriteBlobFile(const TOldTable& Table, TOldTableFiles& Files) {
  const auto blockSize = static_cast<std::size_t>(Table.BlobBlockSize);
  // Data bytes per block: 494 for a block size of 512. The block size must be larger than the
  // 18-byte header, as the subtraction is unsigned.
  const std::size_t room = blockSize - OldBlockHeaderSize;
  const bool offsets = Table.Version < 5;
  // Turns a block number into the form stored in the file. With 512-byte blocks, block 3 is stored
  // as 512 + 2 x 512 = 1536 before version 5 and as 3 at version 5. 0 means no block in both
  // forms.
  const auto reference = [&](std::int64_t Block) -> std::int32_t {
    if (Block == 0 || !offsets) return static_cast<std::int32_t>(Block);
    return static_cast<std::int32_t>(OldBlobHeaderSize + (Block - 1) * blockSize);
  };
  // Only reserves the header; its fields are filled in at the end, when the free chain and the
  // next block are known.
  std::string blob(OldBlobHeaderSize, '\0');
  std::int32_t signature = 0;
  std::int64_t nextBlock = 1;
  // Appends the block numbered nextBlock and then advances it. Next and Prev are block numbers,
  // converted here, and Data must not be longer than room.
  const auto addBlock = [&](std::int64_t Next, std::int64_t Prev, std::string_view Data,
                            std::int32_t Signature, std::int32_t Total) {
    std::string block(blockSize, '\0');
    Put<std::int32_t>(block, 0, reference(Next));
    Put<std::int32_t>(block, 4, reference(Prev));
    Put<std::uint16_t>(block, 8, static_cast<std::uint16_t>(Data.size()));
    Put<std::int32_t>(block, 10, Signature);
    Put<std::int32_t>(block, 14, Total);
    // A free block passes a default string_view, whose data pointer is null and must not reach
    // memcpy.
    if (!Data.empty()) std::memcpy(block.data() + OldBlockHeaderSize, Data.data(), Data.size());
    // Header and data area are two units, and the data area is scrambled to its full size, unused
    // zeros included.
    if (Table.Encrypted) {
      Scramble(block, 0, OldBlockHeaderSize, Table.BodySeeds);
      Scramble(block, OldBlockHeaderSize, room, Table.BodySeeds);
    }
    blob += block;
    ++nextBlock;
  };
  for (const TOldRecord& record : Table.Records) {
    // One entry per record, even when it has no BLOB values, so that BlobPlaces can be indexed by
    // record.
    std::vector<TOldBlobPlace>& places = Files.BlobPlaces.emplace_back();
    for (std::size_t f = 0; f < Table.Fields.size(); ++f) {
      if (Table.Fields[f].DataType != TypeBlob) continue;
      // Added before the test for NULL or empty, so the places stay in step with the BLOB fields.
      // A skipped value keeps block 0 and signature 0 and uses up no signature.
      TOldBlobPlace& place = places.emplace_back();
      const std::optional<std::string>& value = record.Values.at(f);
      if (!value.has_value() || value->empty()) continue;
      place.Signature = ++signature;
      place.FirstBlock = static_cast<std::int32_t>(nextBlock);
      // Rounds up: 1000 bytes with a room of 494 give 3 blocks holding 494, 494 and 12 bytes.
      const std::size_t blocks = (value->size() + room - 1) / room;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::int64_t self = nextBlock;
        const std::string_view part =
            std::string_view(*value).substr(b * room, std::min(room, value->size() - b * room));
        // The first block has no previous one and the last no next one. Every block of the chain
        // repeats the signature and the length of the whole value.
        addBlock(b + 1 < blocks ? self + 1 : 0, b > 0 ? self - 1 : 0, part, place.Signature,
                 static_cast<std::int32_t>(value->size()));
      }
    }
  }
  // Taken before the loop, since addBlock moves nextBlock on.
  const std::int64_t firstFree = Table.FreeBlocks > 0 ? nextBlock : 0;
  // The free chain is linked forwards only. If the values end at block 3 and two blocks are free,
  // block 4 names 5, block 5 names 0 and the next ending block is 6.
  for (std::int32_t i = 0; i < Table.FreeBlocks; ++i)
    addBlock(i + 1 < Table.FreeBlocks ? nextBlock + 1 : 0, 0, {}, 0, 0);
  Files.NextEndingBlock = static_cast<std::int32_t>(nextBlock);
  // This header stays unscrambled even in an encrypted table. Before version 5 the ending
  // reference at 13 equals the file's length: three 512-byte blocks give 512 + 3 x 512 = 2048.
  Put<std::int32_t>(blob, 0, Table.BlobStamp);
  Put<std::int32_t>(blob, 9, reference(firstFree));
  Put<std::int32_t>(blob, 13, reference(nextBlock));
  return blob;
}

std::string WriteIndexFile(const TOldTable& Table) {
  const bool early = Table.Version < 3;
  const std::size_t headerSize = early ? OldEarlyIndexHeaderSize : OldIndexHeaderSize;
  std::uint32_t lastPage = 0;
  for (const TOldParameterPage& page : Table.ParameterPages)
    lastPage = std::max(lastPage, page.PageNumber);
  // The file reaches to the end of the highest page. Without parameter pages that is still one
  // full page, so an early file is 4096 bytes long although its header takes 2560.
  std::string index(std::max<std::size_t>(headerSize, (lastPage + 1) * OldPageSize), '\0');
  Put<std::int32_t>(index, 0, Table.IndexStamp);
  // Counts the secondary indexes only: three definitions store 2, and both none and a lone primary
  // index store 0.
  index[13] = static_cast<char>(Table.Indexes.empty() ? 0 : Table.Indexes.size() - 1);
  const std::size_t definitionSize = early ? OldEarlyIndexSize : OldIndexSize;
  for (std::size_t i = 0; i < Table.Indexes.size(); ++i) {
    const TOldIndex& definition = Table.Indexes[i];
    const std::size_t at = 14 + i * definitionSize;
    PutShortString(index, at, definition.Name, 30);
    // The early form has a one-byte key size and no compression byte, so the flags sit one byte
    // lower than in the later form. Its 76 bytes leave room for 20 field numbers from byte 36.
    if (early) {
      index[at + 31] = static_cast<char>(definition.KeySize);
      index[at + 32] = definition.Descending;
      index[at + 33] = definition.CaseInsensitive;
      index[at + 34] = definition.Unique;
      index[at + 35] = static_cast<char>(definition.Fields.size());
      for (std::size_t k = 0; k < definition.Fields.size(); ++k)
        Put<std::uint16_t>(index, at + 36 + 2 * k, definition.Fields[k]);
    } else {
      // Here the key size takes two bytes, and the field numbers start at byte 54, with room for
      // 33 in the 120 bytes.
      Put<std::uint16_t>(index, at + 31, definition.KeySize);
      index[at + 33] = definition.Descending;
      index[at + 34] = definition.CaseInsensitive;
      index[at + 35] = definition.Unique;
      index[at + 36] = static_cast<char>(definition.Compression);
      index[at + 37] = static_cast<char>(definition.Fields.size());
      for (std::size_t k = 0; k < definition.Fields.size(); ++k)
        Put<std::uint16_t>(index, at + 54 + 2 * k, definition.Fields[k]);
    }
  }
  if (!early) index[3978] = Table.AutoPrimaryIndex;
  if (Table.Version == 5) {
    index[3891] = static_cast<char>(Table.TextFields.size());
    // The list has room for 21 numbers before the page number at 3950.
    for (std::size_t k = 0; k < Table.TextFields.size(); ++k)
      Put<std::uint16_t>(index, 3908 + 2 * k, Table.TextFields[k]);
    Put<std::uint32_t>(index, 3950,
                       Table.ParameterPages.empty() ? 0 : Table.ParameterPages[0].PageNumber);
  }
  // The pages are chained in list order, whatever their numbers: pages 3 and 2 in that order make
  // the header name 3, page 3 name 2 and page 2 name 0. Page numbers start at 1, as page 0 is the
  // header's place.
  for (std::size_t p = 0; p < Table.ParameterPages.size(); ++p) {
    const TOldParameterPage& page = Table.ParameterPages[p];
    const std::size_t at = page.PageNumber * OldPageSize;
    index[at] = 4;
    Put<std::uint32_t>(
        index, at + 7,
        p + 1 < Table.ParameterPages.size() ? Table.ParameterPages[p + 1].PageNumber : 0);
    if (page.Data.size() > OldPageSize - 13) throw std::logic_error("old table writer: page");
    std::memcpy(index.data() + at + 13, page.Data.data(), page.Data.size());
    if (Table.Encrypted) Scramble(index, at, OldPageSize, Table.BodySeeds);
  }
  // Covers the header alone; in an early file the zeros from 2560 to the end of the first page
  // stay plain.
  if (Table.Encrypted) Scramble(index, 0, headerSize, Table.BodySeeds);
  return index;
}

}  // namespace

// Gives the size of the value without its not-null byte, which the record layout adds. A type not
// listed takes Length bytes.
std::size_t OldFieldDataSize(std::uint8_t Version, const TOldField& Field) {
  switch (Field.DataType) {
    case TypeString:
      return Field.Length + 1u;
    case 2:   // date
    case 6:   // integer
    case 10:  // time
      return 4;
    case TypeBlob:
    case 7:   // float
    case 11:  // timestamp
    case 18:  // largeint
      return 8;
    case 4:   // boolean
    case 5:   // smallint
    case 12:  // word
      return 2;
    case TypeBCD:
      return Version < 5 ? 8 : 34;
    default:  // bytes, varbytes
      return Field.Length;
  }
}

TOldTableFiles WriteOldTable(const TOldTable& Table) {
  TOldTableFiles files;
  const bool early = Table.Version < 3;
  const std::size_t fieldSize = early ? OldEarlyFieldSize : OldFieldSize;

  // Record layout: the fields one after the other after the record header.
  std::vector<std::size_t> offsets;
  std::size_t recordLength = OldRecordHeaderSize;
  for (const TOldField& field : Table.Fields) {
    // The offset is that of the not-null byte, with the value one byte after it. A string of
    // length 10 followed by an integer gives offsets 9 and 21 and a record length of 26.
    offsets.push_back(recordLength);
    recordLength += 1 + OldFieldDataSize(Table.Version, field);
  }
  recordLength += Table.RecordPadding;
  files.RecordLength = static_cast<std::int32_t>(recordLength);

  const std::size_t blobFields = BlobFieldCountOf(Table);
  // Has to run before the record slots are built, as they read BlobPlaces.
  if (blobFields > 0) files.Blob = WriteBlobFile(Table, files);

  std::string data(OldDataHeaderSize + fieldSize * Table.Fields.size(), '\0');
  Put<std::int32_t>(data, 0, Table.UpdateStamp);
  Put<std::int32_t>(data, 4, Table.BlobBlockSize);
  data[8] = static_cast<char>(Table.Version);
  Put<std::int32_t>(data, 9, Table.NextFreeRecord);
  // One more than the number of slots: three records store 4.
  Put<std::int32_t>(data, 13, static_cast<std::int32_t>(Table.Records.size() + 1));
  Put<std::int32_t>(data, 17, Table.LastID);
  Put<std::uint16_t>(data, 21, static_cast<std::uint16_t>(recordLength));
  Put<std::uint16_t>(data, 23, static_cast<std::uint16_t>(Table.Fields.size()));
  // A count of 0 or more is stored as given, so a table can claim a number that differs from its
  // fields; a negative one stores the real count.
  Put<std::uint16_t>(
      data, 25,
      static_cast<std::uint16_t>(Table.StoredBlobFieldCount >= 0
                                     ? static_cast<std::size_t>(Table.StoredBlobFieldCount)
                                     : blobFields));
  Put<double>(data, 27, Table.LastUpdate);
  PutShortString(data, 35, Table.Description, 50);
  data[86] = Table.Encrypted;
  PutShortString(data, 87, Table.Password, 15);
  Put<std::uint16_t>(data, 103, Table.LanguageID);
  Put<std::uint16_t>(data, 105, Table.SortID);
  Put<std::uint16_t>(data, 107, Table.UserMajorVersion);
  Put<std::uint16_t>(data, 109, Table.UserMinorVersion);
  Put<std::int32_t>(data, 112, Table.LastBlobSignature);
  if (Table.Encrypted) {
    // Only these two strings are scrambled, each with its length byte: 1 + 50 and 1 + 15 bytes.
    // The encrypted flag at 86 lies between them and stays readable, like the rest of the header.
    Scramble(data, 35, 51, Table.StringSeeds);
    Scramble(data, 87, 16, Table.StringSeeds);
  }

  for (std::size_t i = 0; i < Table.Fields.size(); ++i) {
    const TOldField& field = Table.Fields[i];
    const std::size_t at = OldDataHeaderSize + i * fieldSize;
    Put<std::uint16_t>(data, at,
                       field.FieldNum != 0 ? field.FieldNum : static_cast<std::uint16_t>(i + 1));
    PutShortString(data, at + 2, field.Name, 30);
    PutShortString(data, at + 33, field.Description, 50);
    data[at + 84] = static_cast<char>(field.DataType);
    data[at + 85] = static_cast<char>(field.SubType);
    data[at + 86] = static_cast<char>(field.Length);
    data[at + 87] = static_cast<char>(field.Decimals);
    // Both forms agree up to byte 87. The later one has the BCD scale at 89, which moves the
    // offset and what follows two bytes up.
    if (early) {
      Put<std::uint16_t>(data, at + 88, static_cast<std::uint16_t>(offsets[i]));
      data[at + 90] = field.Required;
      PutShortString(data, at + 92, field.Minimum, 50);
      PutShortString(data, at + 143, field.Maximum, 50);
      PutShortString(data, at + 194, field.Default, 50);
    } else {
      data[at + 89] = static_cast<char>(field.BcdScale);
      Put<std::uint16_t>(data, at + 90, static_cast<std::uint16_t>(offsets[i]));
      data[at + 92] = field.Required;
      if (Table.Version >= 4) data[at + 93] = static_cast<char>(field.CharCase);
      PutShortString(data, at + 94, field.Minimum, 50);
      PutShortString(data, at + 145, field.Maximum, 50);
      PutShortString(data, at + 196, field.Default, 50);
    }
    if (Table.Encrypted) Scramble(data, at, fieldSize, Table.BodySeeds);
  }

  for (std::size_t r = 0; r < Table.Records.size(); ++r) {
    const TOldRecord& record = Table.Records[r];
    std::string slot(recordLength, '\0');
    slot[0] = static_cast<char>(record.Status);
    Put<std::int32_t>(slot, 1, record.Number);
    Put<std::int32_t>(slot, 5, record.ID);
    std::size_t blobIndex = 0;
    for (std::size_t f = 0; f < Table.Fields.size(); ++f) {
      const TOldField& field = Table.Fields[f];
      // Throws when a record has fewer values than the table has fields.
      const std::optional<std::string>& value = record.Values.at(f);
      const std::size_t at = offsets[f];
      if (field.DataType == TypeBlob) {
        // The index moves on for NULL as well, because WriteBlobFile left a place for it.
        const TOldBlobPlace place = files.BlobPlaces[r][blobIndex++];
        if (!value.has_value()) continue;
        // An empty BLOB counts as not null, with reference 0 and signature 0; a NULL one leaves
        // the flag at 0 too.
        slot[at] = 1;
        std::int64_t reference = place.FirstBlock;
        if (Table.Version < 5 && reference != 0)
          reference = OldBlobHeaderSize + (reference - 1) * Table.BlobBlockSize;
        Put<std::int32_t>(slot, at + 1, static_cast<std::int32_t>(reference));
        Put<std::int32_t>(slot, at + 5, place.Signature);
        continue;
      }
      if (!value.has_value()) continue;
      const std::size_t size = OldFieldDataSize(Table.Version, field);
      // A longer value would run into the next field; a shorter one is allowed and leaves zeros
      // behind it.
      if (value->size() > size) throw std::logic_error("old table writer: value too long");
      slot[at] = 1;
      std::memcpy(slot.data() + at + 1, value->data(), value->size());
    }
    // The record header is part of the unit, so the status byte is scrambled as well.
    if (Table.Encrypted) Scramble(slot, 0, slot.size(), Table.BodySeeds);
    data += slot;
  }
  files.Data = std::move(data);
  if (Table.WithIndexFile) files.Index = WriteIndexFile(Table);
  return files;
}

std::string OldInt32(std::int32_t Value) {
  std::string bytes(4, '\0');
  morvat::StoreLE<std::int32_t>(bytes.data(), Value);
  return bytes;
}

std::string OldInt16(std::int16_t Value) {
  std::string bytes(2, '\0');
  morvat::StoreLE<std::int16_t>(bytes.data(), Value);
  return bytes;
}

std::string OldDouble(double Value) {
  std::string bytes(8, '\0');
  morvat::StoreLE<double>(bytes.data(), Value);
  return bytes;
}

// Text beyond Length is cut off, so the last byte is always zero: "abcd" with length 2 gives a, b
// and 0.
std::string OldString(std::string_view Text, std::size_t Length) {
  std::string bytes(Length + 1, '\0');
  std::memcpy(bytes.data(), Text.data(), std::min(Text.size(), Length));
  return bytes;
}

std::string OldBcd(std::int64_t ScaledWithPlaces) {
  std::string bytes(8, '\0');
  morvat::StoreLE<std::int64_t>(bytes.data(), ScaledWithPlaces);
  return bytes;
}

}  // namespace mtest
