#pragma once

// The Poster table of the benchmarks of tables, on both sides: the engine's
// table of three fields (Nummer integer, Navn string(20), Beloeb float)
// whose records are written straight into their slots, and SQLite's table t
// (a INTEGER, b TEXT, c REAL) of the same rows. Row n holds n, NameOf(n) and
// AmountOf(n).

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_sqlite.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/table_manager.h"

using TPosterName = std::function<std::string(std::int32_t N)>;

// Fields numbered 1..n of the names and types; the string fields of Length
// characters.
inline std::vector<morvat::TMORVATFieldDefinition> BenchFields(
    std::initializer_list<std::pair<const char*, morvat::TMORVATDataType>> Fields,
    std::uint16_t Length = 20) {
  std::vector<morvat::TMORVATFieldDefinition> fields;
  for (const auto& [name, type] : Fields) {
    morvat::TMORVATFieldDefinition& field = fields.emplace_back();
    field.FieldNum = static_cast<std::int16_t>(fields.size());
    field.FieldName = name;
    field.DataType = type;
    if (type == morvat::dtString) field.Length = Length;
  }
  return fields;
}

// Poster's indexes: a unique primary index on Nummer and Navne on Navn.
inline void AddPosterIndexes(morvat::TMORVATNewTable& Definition) {
  using namespace morvat;
  TMORVATIndexDefinition& primary = Definition.IndexDefinitions[PrimaryIndexPos];
  primary.KeyUnique = true;
  primary.KeyFields[0] = 1;
  TMORVATIndexDefinition& byName = Definition.IndexDefinitions[++Definition.NumberOfIndexes];
  byName.IndexName = TIndexName("Navne");
  byName.KeyFields[0] = 2;
}
using TPosterAmount = std::function<double(std::int32_t N)>;

// A value's bytes in little-endian order, as records hold them.
template <class T>
std::array<std::uint8_t, sizeof(T)> LEBytes(T Value) {
  std::array<std::uint8_t, sizeof(T)> bytes;
  morvat::StoreLE<T>(bytes.data(), Value);
  return bytes;
}

// Puts a field's value (Size bytes) into the record being written.
using TSlotPut = std::function<void(std::size_t Field, const void* Value, std::size_t Size)>;

// Creates the table of the fields (numbered by position, verified as a
// create verifies them, with the indexes of Definition) and writes records
// 1 .. Count straight into their slots: record n with the ID n and the
// values Fill puts; the last record ID Count. The table stays open for the
// caller's indexes.
inline morvat::TMORVATTableManager* MakeSlotTable(
    morvat::TMORVATDatabaseManager& Database, std::string_view Name,
    std::vector<morvat::TMORVATFieldDefinition> Fields, morvat::TMORVATNewTable Definition,
    std::int32_t Count, const std::function<void(std::int32_t N, const TSlotPut& Put)>& Fill) {
  using namespace morvat;
  TMORVATStructureVerifier(std::string(Name), "Data")
      .VerifyTableStructure(0, false, false, Definition.IndexDefinitions,
                            Definition.NumberOfIndexes, Fields, Definition.NewBlobBlockSize,
                            Definition.NewIndexPageSize, "", /*RenumberFields=*/true);
  Definition.FieldDefinitions = Fields;
  TMORVATTableManager* table = Database.CreateTable(Name, Definition, false);
  TMORVATDataFile& data = table->DataFile();
  for (std::int32_t n = 1; n <= Count; ++n) {
    TMORVATBufferPin pin;
    if (!table->GetRecord(nullptr, n, false, ReadAheadNone, pin)) throw std::runtime_error("slot");
    auto& record = pin.As<TMORVATRecord>();
    std::uint8_t* bytes = record.Buffer();
    Fill(n, [&](std::size_t Field, const void* Value, std::size_t Size) {
      bytes[Fields[Field].Offset] = 1;
      std::memcpy(bytes + Fields[Field].Offset + 1, Value, Size);
    });
    record.SetID(n);
    record.SetIsDirty(true);
    data.IncRecordCount();
  }
  data.SetLastRecordID(Count);
  return table;
}

// Creates Poster with the indexes of Definition (verified as a create
// verifies them) and writes records 1 .. Count, record n with the ID n, the
// last record ID Count; the table stays open for the caller's indexes.
inline morvat::TMORVATTableManager* MakePoster(morvat::TMORVATDatabaseManager& Database,
                                               morvat::TMORVATNewTable Definition,
                                               std::int32_t Count, const TPosterName& NameOf,
                                               const TPosterAmount& AmountOf) {
  using namespace morvat;
  return MakeSlotTable(
      Database, "Poster",
      BenchFields({{"Nummer", dtInteger}, {"Navn", dtString}, {"Beloeb", dtFloat}}),
      std::move(Definition), Count, [&](std::int32_t N, const TSlotPut& Put) {
        const std::string name = NameOf(N);
        Put(0, LEBytes(N).data(), 4);
        Put(1, name.c_str(), name.size() + 1);
        Put(2, LEBytes(AmountOf(N)).data(), 8);
      });
}

// An SQLite database in the temporary folder (Prefix and the process ID),
// 4096-byte pages, a page cache of CacheKiB, no flushes of the system's
// buffers, with the table t of Count rows; removed when the object goes.
class TSQLitePoster : public TBenchSQLite {
 public:
  TSQLitePoster(std::string_view Prefix, std::int32_t CacheKiB, std::int32_t Count,
                const TPosterName& NameOf, const TPosterAmount& AmountOf)
      : TBenchSQLite(Prefix, CacheKiB) {
    Exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL)");
    sqlite3_stmt* insert = Prepare("INSERT INTO t (a, b, c) VALUES (?, ?, ?)");
    Exec("BEGIN");
    for (std::int32_t n = 1; n <= Count; ++n) {
      const std::string name = NameOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, AmountOf(n));
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
};
