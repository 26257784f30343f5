#pragma once

// A table for the tests of record buffers and keys, standing in for the
// cursor and its table manager: field definitions laid out as a data file
// lays them out, the names errors carry, and the table's and session's
// counters.
//
//   TTestTable table;
//   table.Add("Navn", dtString, 10).Default = "Hej";
//   layout.Open(table.Fields, table.RecordLength(), 0);

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/record_layout.h"
#include "engine/expr/expr_token.h"
#include "engine/storage/data_file.h"

namespace morvat::test {

using TBytes = std::vector<std::uint8_t>;

class TTestTable : public TMORVATRecordOwner {
 public:
  // Appends a field after the others; the reference holds until the next Add.
  TMORVATFieldDefinition& Add(std::string_view Name, TMORVATDataType DataType,
                              std::uint16_t Length = 0, TMORVATSubType SubType = sbNone,
                              std::uint8_t Decimals = 0) {
    TMORVATFieldDefinition field{.FieldNum = static_cast<std::int16_t>(Fields.size() + 1),
                                 .FieldName = TFieldName(Name),
                                 .DataType = DataType,
                                 .SubType = SubType,
                                 .Length = Length,
                                 .Decimals = Decimals};
    SetFieldDataSize(field);
    SetFieldDataDecimals(field);
    field.Offset =
        Fields.empty() ? RecordHeaderSize : Fields.back().Offset + 1 + Fields.back().DataSize;
    Fields.push_back(field);
    return Fields.back();
  }
  std::int32_t RecordLength() const {
    return static_cast<std::int32_t>(RequiredRecordLength(Fields));
  }

  std::string ProperTableName() const override { return "Kunder"; }
  std::string ProperDatabaseName() const override { return "Tolva"; }
  std::int32_t LastRecordID() const override { return LastRecordIDValue; }
  void SetLastRecordID(std::int32_t Value) override { LastRecordIDValue = Value; }
  std::int32_t LastAutoIncID() const override { return LastAutoIncIDValue; }
  void SetLastAutoIncID(std::int32_t Value) override { LastAutoIncIDValue = Value; }
  void SetSessionLastAutoInc(std::int32_t Value) override { SessionLastAutoInc = Value; }
  // Every BLOB that is not blank holds BlobText.
  void GetBlobValue(const TMORVATFieldDefinition& Field, const std::uint8_t*,
                    TMORVATExprToken& Token) override {
    const bool memo = Field.SubType == sbMemo;
    Token.SetDataSize(static_cast<std::int32_t>(BlobText.size() + (memo ? 1 : 0)));
    std::memcpy(Token.Value(), BlobText.data(), BlobText.size());
    if (memo) Token.Value()[BlobText.size()] = 0;
  }

  std::vector<TMORVATFieldDefinition> Fields;
  std::int32_t LastRecordIDValue = 0;
  std::int32_t LastAutoIncIDValue = 0;
  std::int32_t SessionLastAutoInc = 0;
  std::string BlobText;
};

// Little-endian value bytes as a record holds them.
template <class T>
TBytes LE(T Value) {
  TBytes bytes(sizeof(T));
  StoreLE<T>(bytes.data(), Value);
  return bytes;
}

// A string value: the text and its terminator.
inline TBytes Text(std::string_view Value) {
  TBytes bytes(Value.begin(), Value.end());
  bytes.push_back(0);
  return bytes;
}

// The value bytes of a field in a record (after its not-null byte).
inline TBytes ValueBytes(const TBytes& Record, const TMORVATFieldDefinition& Field) {
  const auto* value = Record.data() + Field.Offset + 1;
  return TBytes(value, value + Field.DataSize);
}

}  // namespace morvat::test
