/*
 * Translates engine values into the dataset framework's terms by tables, bit masks and a switch. A
 * field definition takes its type from a table indexed by the engine's data type, and the sub-type
 * may then replace it. Sizes are settled in the same switch, and a separate check holds a type and
 * size against the framework's ranges. Rights pass through masks in both directions, while
 * statement codes go one way through a second table. The functions share no mutable state, so they
 * can be called in any order.
 */
#include "engine/components/field_types.h"

#include <array>

#include "engine/components/engine_text.h"
#include "platform/dataset/errors.h"

namespace morvat {

using namespace dataset;

namespace {

// The field type of each engine data type 0..23.
constexpr std::array<TFieldType, 24> FieldTypeOfDataType = {
    ftUnknown,    // 0 none
    ftString,     // 1 string
    ftDate,       // 2 date
    ftBlob,       // 3 BLOB
    ftBoolean,    // 4 boolean
    ftSmallint,   // 5 smallint
    ftInteger,    // 6 integer
    ftFloat,      // 7 float
    ftBCD,        // 8 BCD
    ftBytes,      // 9 bytes
    ftTime,       // 10 time
    ftDateTime,   // 11 timestamp
    ftWord,       // 12 word
    ftInteger,    // 13
    ftUnknown,    // 14
    ftVarBytes,   // 15 varbytes
    ftUnknown,    // 16
    ftUnknown,    // 17
    ftLargeint,   // 18 largeint
    ftLargeint,   // 19
    ftADT,        // 20
    ftArray,      // 21
    ftReference,  // 22
    ftDataSet,    // 23
};

// With drRestore at 10 this is (1 << 11) - 1 = 0x07FF, bits 0..10. A right added after drRestore
// has to become the new upper end here, or both conversions drop it.
constexpr std::uint16_t RightsMask = (1u << (drRestore + 1)) - 1;

}  // namespace

// A cast would not do: code 6 is ALTER TABLE, but ordinal 6 is stCreateIndex, which the engine
// reports as code 16.
TSQLStatementType ConvertStatementType(std::uint8_t Code) {
  // The engine's order differs from the components' in the middle.
  static constexpr std::array<TSQLStatementType, 23> Kinds = {
      stUnknown,           stSelect,      stInsert,      stUpdate,           stDelete,
      stCreateTable,       stAlterTable,  stEmptyTable,  stOptimizeTable,    stExportTable,
      stImportTable,       stVerifyTable, stRepairTable, stUpgradeTable,     stDropTable,
      stRenameTable,       stCreateIndex, stDropIndex,   stStartTransaction, stRollbackTransaction,
      stCommitTransaction, stBackup,      stRestore,
  };
  return Code < Kinds.size() ? Kinds[Code] : stUnknown;
}

TDatabaseRights EngineRightsToDatabaseRights(std::uint32_t Rights) {
  return static_cast<TDatabaseRights>(Rights & RightsMask);
}

std::uint32_t DatabaseRightsToEngineRights(TDatabaseRights Rights) {
  return Rights & RightsMask;
}

TProcedureRights EngineRightsToProcedureRights(std::uint32_t Rights) {
  return static_cast<TProcedureRights>(Rights & RightOf(prExecute));
}

std::uint32_t ProcedureRightsToEngineRights(TProcedureRights Rights) {
  return Rights & RightOf(prExecute);
}

// Size keeps its default of 0 unless a case below sets it.
TFieldDefinitionValues ReadFieldDefinition(const TMORVATFieldDefinition& Definition) {
  TFieldDefinitionValues values;
  values.FieldNum = Definition.FieldNum;
  values.FieldName = FrameworkText(Definition.FieldName.View());
  values.Description = FrameworkText(Definition.Description.View());
  values.Required = Definition.Required;
  values.CharCase = Definition.CharCase;
  values.Compression = Definition.Compression;
  values.Default = FrameworkText(Definition.Default.View());
  values.Minimum = FrameworkText(Definition.Minimum.View());
  values.Maximum = FrameworkText(Definition.Maximum.View());
  values.FieldType = Definition.DataType < FieldTypeOfDataType.size()
                         ? FieldTypeOfDataType[Definition.DataType]
                         : ftUnknown;
  switch (Definition.DataType) {
    case dtString:
    case dtBytes:
    case dtVarBytes:
      values.Size = Definition.Length;
      // Byte types share this branch, so dtBytes with sbFixed also becomes ftFixedChar.
      if (Definition.SubType == sbFixed)
        values.FieldType = ftFixedChar;
      else if (Definition.SubType == sbGUID)
        values.FieldType = ftGuid;
      break;
    case dtBlob:
      // A sub-type without a case here, such as 23 or 36, leaves a plain BLOB.
      switch (Definition.SubType) {
        case sbMemo:
        case 24:
        case 33:
          values.FieldType = ftMemo;
          break;
        case sbGraphic:
          values.FieldType = ftGraphic;
          break;
        default:
          values.FieldType = ftBlob;
          break;
      }
      break;
    case dtInteger:
      if (Definition.SubType == sbAutoInc) values.FieldType = ftAutoInc;
      break;
    case dtFloat:
      if (Definition.SubType == sbMoney) values.FieldType = ftCurrency;
      break;
    case dtBCD:
      // For BCD the size carries the decimals, so Length is not consulted.
      values.Size = Definition.Decimals;
      break;
    default:
      break;
  }
  return values;
}

void CheckFieldSize(TFieldType FieldType, std::uint16_t Size) {
  bool valid = false;
  switch (FieldType) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      valid = Size >= 1 && Size <= 512;
      break;
    case ftBCD:
      valid = Size <= 32;
      break;
    default:
      // Types whose width is implied must pass 0: ftInteger with 4 is refused.
      valid = Size == 0;
      break;
  }
  if (!valid) DatabaseError(dataset::messages::InvalidFieldSize);
}

}  // namespace morvat
