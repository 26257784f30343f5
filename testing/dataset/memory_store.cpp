/*
 * Stores table records as flat byte buffers laid out from a list of columns. The constructor fixes
 * every column's offset and size once, and PutValue, directly or through AppendRow, turns variants
 * into bytes at those offsets. BLOB bytes live apart in a map and a record holds only their
 * number, so whole records can be copied with memcpy. Indexes shift as records come and go while
 * IDs stay, which is why IndexOfId leads back from an ID to a position.
 */
#include "testing/dataset/memory_store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/rtl/bcd.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/unicode_text.h"

namespace mtest {

using namespace dataset;

// Text takes UTF-16 units plus a terminating zero, so Size 10 gives (10 + 1) * 2 = 22 bytes. A
// type not handled here gives 0, leaving its column just the not-null byte.
int NativeSizeOf(TFieldType Type, int Size) {
  switch (Type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return (Size + 1) * 2;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint:
      return 8;
    case ftBCD:
      return static_cast<int>(rtl::BcdSize);
    case ftBytes:
      return Size;
    case ftVarBytes:
      return Size + 2;
    default:
      return IsBlobType(Type) ? 4 : 0;
  }
}

std::string Utf8Of(std::u16string_view Text) {
  std::string bytes;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    char32_t c = Text[i];
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The length test keeps a high surrogate at the very end from reading past the text.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 &&
        Text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    rtl::AppendUtf8(bytes, c);
  }
  return bytes;
}

std::u16string TextOfUtf8(std::string_view Bytes) {
  std::u16string text;
  std::size_t pos = 0;
  while (pos < Bytes.size()) {
    char32_t c = 0;
    // The loop ends only because NextUtf8 moves pos on, so it has to do that for malformed bytes
    // too.
    if (!rtl::NextUtf8(Bytes, pos, c)) c = 0xFFFD;
    rtl::AppendUtf16(text, c);
  }
  return text;
}

TMemoryStore::TMemoryStore(std::vector<TMemoryColumn> Columns) : FColumns(std::move(Columns)) {
  // Reads FColumns because the parameter has been moved from. An ftInteger followed by an ftString
  // of Size 10 gets offsets 0 and 5 and a record size of 5 + 23 = 28. Nothing is aligned, so
  // values must be moved with memcpy rather than through typed pointers.
  for (const TMemoryColumn& column : FColumns) {
    FOffsets.push_back(FRecordSize);
    FSizes.push_back(NativeSizeOf(column.Type, column.Size));
    FBlobs.push_back(IsBlobType(column.Type) ? 1 : 0);
    FRecordSize += 1 + FSizes.back();
  }
}

int TMemoryStore::ColumnOf(std::u16string_view Name) const {
  for (std::size_t i = 0; i < FColumns.size(); ++i)
    if (rtl::WideSameText(FColumns[i].Name, Name)) return static_cast<int>(i);
  return -1;
}

int TMemoryStore::IndexOfId(std::uint32_t Id, int Hint) const {
  // A hint may be stale after an Insert or Remove, so its range and ID are both checked before the
  // linear search.
  if (Hint >= 0 && Hint < Count() && this->Id(Hint) == Id) return Hint;
  for (int i = 0; i < Count(); ++i)
    if (this->Id(i) == Id) return i;
  return -1;
}

// Index runs from 0 to Count(), where Count() appends. The bytes are copied before the vector
// changes, and pointers from Record stay valid because only the owning pointers move.
std::uint32_t TMemoryStore::Insert(int Index, const std::uint8_t* Bytes) {
  TStoredRecord record;
  record.Id = FNextId++;
  record.Bytes = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(FRecordSize));
  std::memcpy(record.Bytes.get(), Bytes, static_cast<std::size_t>(FRecordSize));
  const std::uint32_t id = record.Id;
  FRecords.insert(FRecords.begin() + Index, std::move(record));
  return id;
}

// Overwrites in place, so the record keeps its ID and its address. Bytes must be FRecordSize long
// and must not overlap the record.
void TMemoryStore::Update(int Index, const std::uint8_t* Bytes) {
  std::memcpy(FRecords[static_cast<std::size_t>(Index)].Bytes.get(), Bytes,
              static_cast<std::size_t>(FRecordSize));
}

void TMemoryStore::Remove(int Index) {
  FRecords.erase(FRecords.begin() + Index);
}

std::uint32_t TMemoryStore::AddBlob(std::string Bytes) {
  // Numbers start at 1, so the zeroed value of a null BLOB column names no entry and Blob answers
  // with an empty string.
  const std::uint32_t id = FNextBlob++;
  FBlobBytes.emplace(id, std::move(Bytes));
  return id;
}

const std::string& TMemoryStore::Blob(std::uint32_t Id) const {
  static const std::string empty;
  const auto it = FBlobBytes.find(Id);
  return it == FBlobBytes.end() ? empty : it->second;
}

void TMemoryStore::AppendRow(const std::vector<Variant>& Values) {
  // Starting from zeros leaves columns beyond the end of Values null; surplus values are ignored.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(FRecordSize), 0);
  for (std::size_t c = 0; c < FColumns.size() && c < Values.size(); ++c)
    PutValue(record.data(), static_cast<int>(c), Values[c]);
  Insert(Count(), record.data());
}

void TMemoryStore::PutValue(std::uint8_t* Record, int Column, const Variant& Value) {
  std::uint8_t* slot = Record + Offset(Column);
  const TMemoryColumn& column = FColumns[static_cast<std::size_t>(Column)];
  // Clearing the whole slot first makes null the default and leaves nothing of a longer earlier
  // value behind a shorter one.
  std::memset(slot, 0, static_cast<std::size_t>(1 + NativeSize(Column)));
  if (Value.IsClear()) return;
  slot[0] = 1;
  std::uint8_t* value = slot + 1;
  // Copies as many bytes as the argument's type has, so each cast below must match the width
  // NativeSizeOf gives that column.
  auto put = [value](const auto& Native) { std::memcpy(value, &Native, sizeof Native); };
  switch (column.Type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid: {
      const std::u16string text = Value.AsText();
      // At most Size units are copied, so the last unit stays zero as the terminator: Size 5 keeps
      // "abcde" of "abcdefg".
      const std::size_t length = std::min(text.size(), static_cast<std::size_t>(column.Size));
      std::memcpy(value, text.data(), length * sizeof(char16_t));
      break;
    }
    case ftSmallint:
      put(static_cast<std::int16_t>(Value.AsInteger()));
      break;
    case ftWord:
      put(static_cast<std::uint16_t>(Value.AsInteger()));
      break;
    case ftBoolean:
      put(static_cast<std::int16_t>(Value.AsBoolean() ? 1 : 0));
      break;
    case ftInteger:
    case ftAutoInc:
      put(Value.AsInteger());
      break;
    case ftLargeint:
      put(Value.AsInt64());
      break;
    case ftFloat:
    case ftCurrency:
      put(Value.AsDouble());
      break;
    case ftDate:
      put(rtl::DateTimeToTimeStamp(Value.AsDateTime()).Date);
      break;
    case ftTime:
      put(rtl::DateTimeToTimeStamp(Value.AsDateTime()).Time);
      break;
    case ftDateTime:
      put(rtl::TimeStampToMSecs(rtl::DateTimeToTimeStamp(Value.AsDateTime())));
      break;
    case ftBCD:
      rtl::CurrencyToBcd(Value.AsCurrency(), 32, 4, value);
      break;
    case ftBytes: {
      const std::string bytes = Value.AsBytes();
      std::memcpy(value, bytes.data(),
                  std::min(bytes.size(), static_cast<std::size_t>(column.Size)));
      break;
    }
    case ftVarBytes: {
      const std::string bytes = Value.AsBytes();
      const auto length =
          static_cast<std::uint16_t>(std::min(bytes.size(), static_cast<std::size_t>(column.Size)));
      // The 2-byte length goes first, which is the extra 2 in NativeSizeOf; the unused tail stays
      // zero.
      put(length);
      std::memcpy(value + 2, bytes.data(), length);
      break;
    }
    default:
      if (IsBlobType(column.Type)) {
        const bool memo = column.Type == ftMemo || column.Type == ftFmtMemo;
        // Each call adds a new BLOB entry, even when the slot already named one.
        put(AddBlob(memo && Value.Kind() == TVarKind::Text ? Utf8Of(Value.AsText())
                                                           : Value.AsBytes()));
        break;
      }
      // Reached only with a value: a null for such a column has already returned above.
      throw std::invalid_argument("column type not filled by value");
  }
}

}  // namespace mtest
