#pragma once

// The table of five fields that the benchmarks of posts and streams use,
// on both sides: Nummer integer, Navn string(20), Beloeb float, Dato integer
// and By string(20), with a unique primary index on Nummer and a secondary
// index on Navn; SQLite's rowid table has the columns a to e, a unique index
// on a and an index on b.

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/database_manager.h"

inline void CreateFiveFieldTable(morvat::TMORVATDatabaseManager& Database,
                                 const std::string& Name) {
  using namespace morvat;
  std::vector<TMORVATFieldDefinition> fields(5);
  const char* names[] = {"Nummer", "Navn", "Beloeb", "Dato", "By"};
  const TMORVATDataType types[] = {dtInteger, dtString, dtFloat, dtInteger, dtString};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    fields[i].FieldName = names[i];
    fields[i].DataType = types[i];
  }
  fields[1].Length = 20;
  fields[4].Length = 20;
  TMORVATNewTable definition;
  TMORVATIndexDefinition& primary = definition.IndexDefinitions[PrimaryIndexPos];
  primary.KeyFields[0] = 1;
  primary.KeyUnique = true;
  TMORVATIndexDefinition& names_index = definition.IndexDefinitions[1];
  names_index.IndexName = TIndexName("Navne");
  names_index.KeyFields[0] = 2;
  definition.NumberOfIndexes = 1;
  TMORVATStructureVerifier(Name, "Data")
      .VerifyTableStructure(0, false, false, definition.IndexDefinitions,
                            definition.NumberOfIndexes, fields, definition.NewBlobBlockSize,
                            definition.NewIndexPageSize, "", /*RenumberFields=*/true);
  definition.FieldDefinitions = fields;
  Database.CloseTable(Database.CreateTable(Name, definition, false), {});
}

// Appends record N of the values given through the cursor's post.
inline void AppendFiveFieldRecord(morvat::TMORVATCursor& Cursor, std::uint8_t* Record,
                                  std::int32_t N, const std::string& Name, const std::string& Town,
                                  double Amount) {
  Cursor.InitRecord(Record);
  const std::int32_t date = 20000 + N % 3650;
  Cursor.PutField(1, Record, &N);
  Cursor.PutField(2, Record, Name.c_str());
  Cursor.PutField(3, Record, &Amount);
  Cursor.PutField(4, Record, &date);
  Cursor.PutField(5, Record, Town.c_str());
  Cursor.AppendRecord(Record, /*RefreshFilter=*/true, /*SetRecordHash=*/true,
                      /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false, /*CopyRecordNo=*/false);
}

// Binds row N's values to the first five parameters, runs the statement and
// resets it.
inline void StepFiveColumns(sqlite3_stmt* Statement, std::int32_t N, const std::string& Name,
                            const std::string& Town, double Amount) {
  sqlite3_bind_int(Statement, 1, N);
  sqlite3_bind_text(Statement, 2, Name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(Statement, 3, Amount);
  sqlite3_bind_int(Statement, 4, 20000 + N % 3650);
  sqlite3_bind_text(Statement, 5, Town.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(Statement) != SQLITE_DONE) std::abort();
  sqlite3_reset(Statement);
}
