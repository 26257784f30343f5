#pragma once

// The table Poster of the index benchmarks: Nummer (integer) and Navn (a
// string of 20) in RecordCount records with the automatic primary index,
// written slot by slot through the table manager (faster than posts), each
// record's values given by NummerOf and NameOf of its number.
//
//   MakePosterTable(*Bench.Database, 1'000'000, NummerOf, NameOf);
//
// FillPosterSQLite makes the same rows in SQLite's table t (a, b).

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_sqlite.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/table_manager.h"

// The values of record N (from 1): Nummer repeats about ten times in a
// million records; Navn ("Kunde" and 15 digits) is a different text for each
// record up to 1,000,003 (a prime: n * 7919 modulo it never repeats).
inline std::int32_t PosterNummer(std::int32_t N) {
  return static_cast<std::int32_t>(N * 7919LL % 100'003);
}
inline std::string PosterName(std::int32_t N) {
  char name[32];
  std::snprintf(name, sizeof(name), "Kunde%015lld", static_cast<long long>(N * 7919LL % 1'000'003));
  return name;
}

template <class TNummer, class TName>
void MakePosterTable(morvat::TMORVATDatabaseManager& Database, std::int32_t RecordCount,
                     TNummer NummerOf, TName NameOf) {
  using namespace morvat;
  std::vector<TMORVATFieldDefinition> fields(2);
  fields[0] = {.FieldNum = 1, .FieldName = TFieldName("Nummer"), .DataType = dtInteger};
  fields[1] = {.FieldNum = 2, .FieldName = TFieldName("Navn"), .DataType = dtString, .Length = 20};
  TMORVATNewTable definition;
  TMORVATStructureVerifier("Poster", "Data")
      .VerifyTableStructure(0, false, false, definition.IndexDefinitions,
                            definition.NumberOfIndexes, fields, definition.NewBlobBlockSize,
                            definition.NewIndexPageSize, "", /*RenumberFields=*/true);
  definition.FieldDefinitions = fields;
  TMORVATTableManager* table = Database.CreateTable("Poster", definition, false);
  TMORVATDataFile& data = table->DataFile();
  for (std::int32_t n = 1; n <= RecordCount; ++n) {
    TMORVATBufferPin pin;
    if (!table->GetRecord(nullptr, n, false, ReadAheadNone, pin)) throw std::runtime_error("slot");
    auto& record = pin.As<TMORVATRecord>();
    std::uint8_t* bytes = record.Buffer();
    bytes[fields[0].Offset] = 1;
    StoreLE<std::int32_t>(bytes + fields[0].Offset + 1, NummerOf(n));
    const std::string name = NameOf(n);
    bytes[fields[1].Offset] = 1;
    std::memcpy(bytes + fields[1].Offset + 1, name.c_str(), name.size() + 1);
    record.SetID(n);
    record.SetIsDirty(true);
    data.IncRecordCount();
  }
  data.SetLastRecordID(RecordCount);
  RebuildPrimaryIndex(*table);
  Database.CloseTable(table, {});
}

template <class TNummer, class TName>
void FillPosterSQLite(TBenchSQLite& SQLite, std::int32_t RecordCount, TNummer NummerOf,
                      TName NameOf) {
  SQLite.Exec("CREATE TABLE t (a INTEGER, b TEXT)");
  sqlite3_stmt* insert = SQLite.Prepare("INSERT INTO t (a, b) VALUES (?, ?)");
  SQLite.Exec("BEGIN");
  for (std::int32_t n = 1; n <= RecordCount; ++n) {
    const std::string name = NameOf(n);
    sqlite3_bind_int(insert, 1, NummerOf(n));
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  SQLite.Exec("COMMIT");
  sqlite3_finalize(insert);
}
