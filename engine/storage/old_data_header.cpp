/*
 * Converts the fixed-size header bytes of an old data file into the current in-memory header and
 * hands back the table password separately. Numbers are read straight from their layout slots,
 * while the two strings go through a scratch copy that can be unscrambled. Some fields are not
 * read from the bytes but set here, such as the version, signature, record count and index page
 * size.
 */
#include "engine/storage/old_data_header.h"

#include <cstring>
#include <string_view>

#include "engine/base/byte_order.h"
#include "engine/base/text_helpers.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_file_header.h"
#include "platform/rtl/date_time.h"

namespace morvat {

namespace {

template <class T>
T At(std::span<const std::uint8_t, OldDataHeaderSize> Bytes, TLayoutSlot Slot) {
  // The number of bytes read follows T, not Slot.Width, so each caller must name the type that
  // matches its slot.
  static_assert(sizeof(T) <= 8);
  return LoadLE<T>(Bytes.data() + Slot.Offset);
}

// A short string of the slot (a length byte and up to Width - 1
// characters), unscrambled first when Scrambled.
std::string ShortStringAt(std::span<const std::uint8_t, OldDataHeaderSize> Bytes, TLayoutSlot Slot,
                          bool Scrambled) {
  // Unscrambling works in place, hence the copy; Slot.Width must not exceed these 64 bytes.
  std::array<std::uint8_t, 64> unit{};
  std::memcpy(unit.data(), Bytes.data() + Slot.Offset, Slot.Width);
  if (Scrambled)
    XorScrambleBuffer(unit.data(), static_cast<std::int32_t>(Slot.Width), OldStringSeedA,
                      OldStringSeedB);
  // The cap keeps a bad length byte inside the slot: with Width 32, a length byte of 200 yields 31
  // characters.
  const std::size_t length = std::min<std::size_t>(unit[0], Slot.Width - 1);
  return std::string(reinterpret_cast<const char*>(unit.data() + 1), length);
}

}  // namespace

void ConvertOldDataHeader(std::span<const std::uint8_t, OldDataHeaderSize> Bytes,
                          TMORVATDataHeader& Header, std::string& Password) {
  using L = TOldDataHeaderLayout;
  Header = TMORVATDataHeader();
  Header.UpdateStamp = At<std::int32_t>(Bytes, L::UpdateStamp);
  Header.VersionNum = TableFileVersion;
  Header.FileSignature = GetEngineManager().SignatureDigest();
  Header.NextFreeRecord = At<std::int32_t>(Bytes, L::NextFreeRecord);
  Header.NextEndingRecord = At<std::int32_t>(Bytes, L::NextEndingRecord);
  Header.LastRecordID = At<std::int32_t>(Bytes, L::LastID);
  Header.LastAutoIncID = Header.LastRecordID;
  Header.RecordCount = 0;
  Header.RecordLength = At<std::uint16_t>(Bytes, L::RecordLength);
  Header.FieldCount = At<std::uint16_t>(Bytes, L::FieldCount);
  Header.BlobFieldCount = At<std::uint16_t>(Bytes, L::BlobFieldCount);
  Header.BlobBlockSize = At<std::int32_t>(Bytes, L::BlobBlockSize);
  Header.LastBlobSignature = At<std::int32_t>(Bytes, L::LastBlobSignature);
  Header.IndexPageSize = 4096;
  // The new header keeps the date-time less the day number of 1899-12-30.
  Header.LastUpdated = At<double>(Bytes, L::LastUpdated) - rtl::DateDelta;
  // Must be set before Description, which is unscrambled only when this flag is on.
  Header.Encrypted = Bytes[L::Encrypted.Offset] != 0;
  Header.Description = ShortStringAt(Bytes, L::Description, Header.Encrypted);
  Header.Digest = {};
  // Sort in the high half, language in the low: 1 and 0x0409 give 0x00010409. Widening to unsigned
  // first keeps a sort of 0x8000 or more from overflowing a signed shift.
  Header.LocaleID = static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(At<std::uint16_t>(Bytes, L::SortID)) << 16) |
      At<std::uint16_t>(Bytes, L::LanguageID));
  Header.UserMajorVersion = At<std::uint16_t>(Bytes, L::UserMajorVersion);
  Header.UserMinorVersion = At<std::uint16_t>(Bytes, L::UserMinorVersion);
  // Without encryption the caller's string is emptied, so no earlier value survives.
  Password = Header.Encrypted ? ShortStringAt(Bytes, L::Password, true) : std::string();
}

}  // namespace morvat
