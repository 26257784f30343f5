#pragma once

// The tables of the SQL benchmarks: made through the database with an integer
// key in their first field (and optionally an index on one more field), and
// filled through a cursor's posts in one transaction.
//
//   CreateBenchTable(database, "Small", {BenchField("Id", dtInteger),
//                                        BenchField("Name", dtString, 20)});
//   FillBenchTable(database, "Small", 1000, [](TMORVATCursor& Cursor,
//                                              std::uint8_t* Record, std::int32_t N) { ... });

#include <cstdint>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/database_manager.h"

inline morvat::TMORVATFieldDefinition BenchField(const char* Name, morvat::TMORVATDataType Type,
                                                 std::uint16_t Length = 0) {
  return {.FieldNum = 0, .FieldName = morvat::TFieldName(Name), .DataType = Type, .Length = Length};
}

// The table with a unique primary index on field 1 and, unless IndexedField
// is 0, a secondary index of that field's name on it.
inline void CreateBenchTable(morvat::TMORVATDatabaseManager& Database, const char* Name,
                             std::vector<morvat::TMORVATFieldDefinition> Fields,
                             std::int16_t IndexedField = 0) {
  using namespace morvat;
  for (std::size_t i = 0; i < Fields.size(); ++i)
    Fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
  TMORVATNewTable definition;
  TMORVATIndexDefinition& primary = definition.IndexDefinitions[PrimaryIndexPos];
  primary.KeyUnique = true;
  primary.KeyFields[0] = 1;
  if (IndexedField != 0) {
    TMORVATIndexDefinition& secondary = definition.IndexDefinitions[1];
    secondary.IndexName = TIndexName(Fields[static_cast<std::size_t>(IndexedField - 1)].FieldName);
    secondary.KeyFields[0] = IndexedField;
    definition.NumberOfIndexes = 1;
  }
  TMORVATStructureVerifier(Name, "Data")
      .VerifyTableStructure(0, false, false, definition.IndexDefinitions,
                            definition.NumberOfIndexes, Fields, definition.NewBlobBlockSize,
                            definition.NewIndexPageSize, "", /*RenumberFields=*/true);
  definition.FieldDefinitions = Fields;
  Database.CloseTable(Database.CreateTable(Name, definition, false), {});
}

// Appends Count records, record n made by Make, in one transaction.
template <class TMake>
void FillBenchTable(morvat::TMORVATDatabaseManager& Database, const char* Name, std::int32_t Count,
                    TMake&& Make) {
  morvat::TMORVATCursor cursor(Database);
  cursor.SetTableName(Name);
  cursor.OpenCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  Database.StartTransaction({Name});
  for (std::int32_t n = 1; n <= Count; ++n) {
    cursor.ClearRecord(record.data());
    Make(cursor, record.data(), n);
    cursor.AppendRecord(record.data(), false, true, false, false, false);
  }
  Database.CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
}
