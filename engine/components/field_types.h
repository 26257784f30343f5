#pragma once

// The two vocabularies of the components side by side: the engine's data
// types, sub-types, rights bits and statement codes, and the dataset
// framework's field types, sets and enumerations, with the conversions
// between them that the components use everywhere.

#include <cstdint>
#include <string>

#include "engine/base/field_definition.h"
#include "platform/dataset/dataset_types.h"

namespace morvat {

// The kind of an SQL statement as the components report it. The order is
// fixed: callers store and compare the ordinals.
enum TSQLStatementType : std::uint8_t {
  stUnknown,
  stSelect,
  stInsert,
  stUpdate,
  stDelete,
  stCreateTable,
  stCreateIndex,
  stAlterTable,
  stEmptyTable,
  stOptimizeTable,
  stExportTable,
  stImportTable,
  stVerifyTable,
  stRepairTable,
  stUpgradeTable,
  stDropIndex,
  stDropTable,
  stRenameTable,
  stStartTransaction,
  stRollbackTransaction,
  stCommitTransaction,
  stBackup,
  stRestore,
};
static_assert(stCreateIndex == 6 && stDropIndex == 15 && stDropTable == 16 && stRestore == 22);

// The statement kind of the engine's statement code (1 SELECT ... 22
// RESTORE); stUnknown for any other code.
TSQLStatementType ConvertStatementType(std::uint8_t Code);

// A user's rights on a server database: a set held in 16 bits, right n at
// bit n. The engine keeps the same rights as bits 0..10 of a 32-bit value.
enum TDatabaseRight : std::uint8_t {
  drRead,
  drInsert,
  drUpdate,
  drDelete,
  drCreate,
  drAlter,
  drDrop,
  drRename,
  drMaintain,
  drBackup,
  drRestore,
};
using TDatabaseRights = std::uint16_t;
constexpr TDatabaseRights RightOf(TDatabaseRight Right) {
  return static_cast<TDatabaseRights>(1u << Right);
}

// A user's rights on a server procedure: execute is bit 0 of the engine's
// 32-bit value.
enum TProcedureRight : std::uint8_t { prExecute };
using TProcedureRights = std::uint8_t;
constexpr TProcedureRights RightOf(TProcedureRight Right) {
  return static_cast<TProcedureRights>(1u << Right);
}

// Bits 11..31 (1..31 for procedures) are ignored when reading and 0 when
// writing.
TDatabaseRights EngineRightsToDatabaseRights(std::uint32_t Rights);
std::uint32_t DatabaseRightsToEngineRights(TDatabaseRights Rights);
TProcedureRights EngineRightsToProcedureRights(std::uint32_t Rights);
std::uint32_t ProcedureRightsToEngineRights(TProcedureRights Rights);

// One engine field as the dataset side sees it: the framework's type and
// size, and the engine's other attributes with the texts in UTF-16.
struct TFieldDefinitionValues {
  std::int32_t FieldNum = 0;
  std::u16string FieldName;
  dataset::TFieldType FieldType = dataset::ftUnknown;
  // The length of string and byte fields, the decimals of a BCD field, else 0.
  std::uint16_t Size = 0;
  bool Required = false;
  std::u16string Default;
  std::u16string Minimum;
  std::u16string Maximum;
  std::u16string Description;
  std::uint8_t CharCase = 0;
  std::uint8_t Compression = 0;
};

// The framework's view of an engine field definition: the type by the
// engine's data type (a type above 23 is ftUnknown), refined by the
// sub-type (fixed-length and GUID strings, memo and graphic BLOBs,
// auto-increment integers, money floats).
TFieldDefinitionValues ReadFieldDefinition(const TMORVATFieldDefinition& Definition);

// Raises the framework's "Invalid field size" unless Size suits the type:
// 1..512 for strings, bytes and GUIDs, 0..32 for BCD, 0 for every other type.
void CheckFieldSize(dataset::TFieldType FieldType, std::uint16_t Size);

}  // namespace morvat
