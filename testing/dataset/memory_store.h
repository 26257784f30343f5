#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dataset/dataset_types.h"
#include "platform/dataset/variant.h"

namespace mtest {

// A column of an in-memory table.
struct TMemoryColumn {
  std::u16string Name;
  dataset::TFieldType Type = dataset::ftUnknown;
  int Size = 0;
  bool Required = false;
};

// The records of an in-memory table, in the fields' native forms: per
// column a not-null byte and the native value (a BLOB column holds the
// 4-byte number of its bytes in the store's BLOB map). Each record is an
// allocation of its own, so that a read past a record is caught by the
// address sanitizer. Records carry an ID, never used twice, that bookmarks
// name.
class TMemoryStore {
 public:
  explicit TMemoryStore(std::vector<TMemoryColumn> Columns);

  const std::vector<TMemoryColumn>& Columns() const { return FColumns; }
  int RecordSize() const { return FRecordSize; }
  // Where column C's not-null byte lies; its value follows.
  int Offset(int Column) const { return FOffsets[static_cast<std::size_t>(Column)]; }
  int NativeSize(int Column) const { return FSizes[static_cast<std::size_t>(Column)]; }
  bool IsBlob(int Column) const { return FBlobs[static_cast<std::size_t>(Column)] != 0; }
  int ColumnOf(std::u16string_view Name) const;

  int Count() const { return static_cast<int>(FRecords.size()); }
  const std::uint8_t* Record(int Index) const {
    return FRecords[static_cast<std::size_t>(Index)].Bytes.get();
  }
  std::uint32_t Id(int Index) const { return FRecords[static_cast<std::size_t>(Index)].Id; }
  // The index of the record with that ID (Hint is tried first), or -1.
  int IndexOfId(std::uint32_t Id, int Hint) const;

  // Record bytes are copied; Insert returns the new record's ID.
  std::uint32_t Insert(int Index, const std::uint8_t* Bytes);
  void Update(int Index, const std::uint8_t* Bytes);
  void Remove(int Index);

  std::uint32_t AddBlob(std::string Bytes);
  const std::string& Blob(std::uint32_t Id) const;

  // Filling by value (tests and benchmarks): a record of the values in
  // column order (Null or Empty for null), appended.
  void AppendRow(const std::vector<dataset::Variant>& Values);
  // One column's value written into record bytes.
  void PutValue(std::uint8_t* Record, int Column, const dataset::Variant& Value);

 private:
  struct TStoredRecord {
    std::uint32_t Id = 0;
    std::unique_ptr<std::uint8_t[]> Bytes;
  };

  std::vector<TMemoryColumn> FColumns;
  std::vector<int> FOffsets;
  std::vector<int> FSizes;
  std::vector<std::uint8_t> FBlobs;
  int FRecordSize = 0;
  std::vector<TStoredRecord> FRecords;
  std::uint32_t FNextId = 1;
  std::unordered_map<std::uint32_t, std::string> FBlobBytes;
  std::uint32_t FNextBlob = 1;
};

// The native size of a column's value.
int NativeSizeOf(dataset::TFieldType Type, int Size);

// Memo text as the store keeps it: UTF-8 (a lone surrogate becomes U+FFFD).
std::string Utf8Of(std::u16string_view Text);
std::u16string TextOfUtf8(std::string_view Bytes);

}  // namespace mtest
