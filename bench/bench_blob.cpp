// Links: morvat_components SQLite::SQLite3
// Reading a 10 MB BLOB whole into the caller's buffer: a cursor reads the
// record and opens, reads and frees its BLOB field, beside SQLite opening,
// reading and closing the BLOB of a row by its rowid (incremental BLOB I/O).
// Both read files on disk in a temporary folder through the system's file
// cache; neither keeps the value in its own cache (the BLOB file's cache holds
// 32 KiB, SQLite's 2,000 KiB). BLOB blocks and SQLite pages are 4 KB, and the
// engine runs once more with its default 512-byte BLOB blocks. Items are
// bytes. At the end the ratios, our time over SQLite's, are printed.
//
// And the same value read in 64 KB reads, as the framework's fields and
// their callers read it:
//   StreamReadBlob64K   a BLOB stream (bmRead) of a dataset on the record,
//                       made, read to its end and freed;
//   CursorReadBlob64K   the cursor's own OpenBlob, GetBlob of 64 KB at a time
//                       and FreeBlob on the same record buffer;
//   SQLiteReadBlob64K   sqlite3_blob_open, sqlite3_blob_read of 64 KB at a
//                       time, sqlite3_blob_close.
// Opening reads the value's whole block chain into memory, so the stream and
// the cursor copy it once more than SQLite does. The ratios of the stream
// over the cursor and over SQLite are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/test_table_dataset.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

constexpr std::int32_t BlobBytes = 10 * 1024 * 1024;
constexpr std::int32_t PageSize = 4096;
constexpr std::int32_t ChunkBytes = 64 * 1024;

const TBenchRatios Ratios("SQLite's", {{"ReadBlob (4 KB blocks)", "SQLiteReadBlob"},
                                       {"ReadBlob (512-byte blocks)", "SQLiteReadBlob"},
                                       {"StreamReadBlob64K", "SQLiteReadBlob64K"}});
const TBenchRatios CursorRatios("the cursor's own calls",
                                {{"StreamReadBlob64K", "CursorReadBlob64K"}});

std::vector<std::uint8_t> Value() {
  std::vector<std::uint8_t> value(BlobBytes);
  std::uint32_t state = 7;
  for (std::uint8_t& byte : value) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return value;
}

// A temporary folder and the engine, for the process.
struct TFolder {
  TFolder() {
    std::string pattern = (std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp");
    pattern += "/bench_blob_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    Path = pattern;
    InitializeComponents();
    Session = std::make_unique<TMORVATSessionManager>(GetEngineManager());
    Database = Session->OpenDatabase("Data", Path, false, false);
    Component = std::make_unique<TMORVATDatabase>(nullptr);
    Component->SetDatabaseName(u"Komponent");
    Component->SetDirectory(rtl::WideOf(Path));
    Component->Open();
  }
  ~TFolder() {
    Component.reset();
    Session.reset();
    FinalizeComponents();
    std::filesystem::remove_all(Path);
  }
  std::string Path;
  std::unique_ptr<TMORVATSessionManager> Session;
  TMORVATDatabaseManager* Database = nullptr;
  // The database of the datasets, through the components.
  std::unique_ptr<TMORVATDatabase> Component;
};

TFolder& Folder() {
  static TFolder folder;
  return folder;
}

// A table of one BLOB field whose record 1 holds the value, stored as a
// post stores it, and a cursor on it.
class TMorvatBlob {
 public:
  // The table is named after the block size and Tag; without StoreValue it
  // stays empty.
  explicit TMorvatBlob(std::int32_t BlockSize, const std::string& Tag = {}, bool StoreValue = true)
      : Name("Blob" + std::to_string(BlockSize) + Tag) {
    const std::string& name = Name;
    TMORVATFieldDefinition field;
    field.FieldNum = 1;
    field.FieldName = "Data";
    field.DataType = dtBlob;
    field.Offset = RecordHeaderSize;
    SetFieldDataSize(field);
    TMORVATNewTable table;
    table.FieldDefinitions = std::span<const TMORVATFieldDefinition>(&field, 1);
    table.NewBlobBlockSize = BlockSize;
    TMORVATDatabaseManager& database = *Folder().Database;
    database.CloseTable(database.CreateTable(name, table, /*IsTemporary=*/false), {});
    Cursor = new TMORVATCursor(database);
    Cursor->SetTableName(name);
    Cursor->OpenCursor();
    Record.resize(static_cast<std::size_t>(Cursor->RecordSize()));
    if (StoreValue) Store(Value());
    Out.resize(BlobBytes);
  }
  ~TMorvatBlob() { delete Cursor; }
  TMorvatBlob(const TMorvatBlob&) = delete;
  TMorvatBlob& operator=(const TMorvatBlob&) = delete;

  void Read() {
    Cursor->RunOperation([&] { Cursor->ReadRecordIntoBuffer(1, Record.data()); });
    const std::int32_t size = Cursor->OpenBlob(1, Record.data(), BlobOpenRead);
    if (Cursor->GetBlob(1, Record.data(), 0, Out.data(), size) != BlobBytes) std::abort();
    Cursor->FreeBlob(1, Record.data());
  }

  const std::string Name;

 private:
  void Store(const std::vector<std::uint8_t>& Bytes) {
    Cursor->InitRecord(Record.data());
    Cursor->OpenBlob(1, Record.data(), BlobOpenWrite);
    Cursor->PutBlob(1, Record.data(), 0, Bytes.data(), static_cast<std::int32_t>(Bytes.size()));
    Cursor->WriteLockTable();
    TMORVATBlobHandles& blobs = Cursor->Blobs();
    const TMORVATPostBlobs posted = blobs.TakePostBlobs(Record.data(), true);
    std::vector<std::uint8_t> stored = Record;
    PutRecordNo(stored.data(), 1);
    blobs.UpdateBlobBlocks(stored.data(), posted, true);
    blobs.UpdateBlobSignatures(stored.data(), posted);
    blobs.WriteChangedBlobs(posted);
    blobs.UpdateBlobBlocks(stored.data(), posted, false);
    TMORVATBufferPin pin;
    if (!Cursor->TableManager()->GetRecord(Cursor, 1, false, ReadAheadNone, pin)) std::abort();
    std::copy(stored.begin(), stored.begin() + Cursor->PhysicalRecordSize(), pin->Buffer());
    pin->SetIsDirty(true);
    pin.Release();
    Cursor->FlushBuffers();
    Cursor->WriteUnlockTable();
    Cursor->FreeBlob(1, Record.data());
    Cursor->FreeBuffers();
  }

  TMORVATCursor* Cursor = nullptr;
  std::vector<std::uint8_t> Record;
  std::vector<std::uint8_t> Out;
};

class TSQLiteBlob {
 public:
  TSQLiteBlob() {
    const std::string file = Folder().Path + "/bench.db";
    if (sqlite3_open(file.c_str(), &Db) != SQLITE_OK) std::abort();
    Exec("PRAGMA page_size = 4096");
    Exec("PRAGMA cache_size = -2000");
    Exec("PRAGMA synchronous = OFF");
    Exec("CREATE TABLE t (data BLOB)");
    const std::vector<std::uint8_t> value = Value();
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(Db, "INSERT INTO t (rowid, data) VALUES (1, ?)", -1, &insert, nullptr) !=
        SQLITE_OK)
      std::abort();
    sqlite3_bind_blob(insert, 1, value.data(), BlobBytes, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_finalize(insert);
    Out.resize(BlobBytes);
  }
  ~TSQLiteBlob() {
    sqlite3_close(Db);
    std::remove((Folder().Path + "/bench.db").c_str());
  }
  TSQLiteBlob(const TSQLiteBlob&) = delete;
  TSQLiteBlob& operator=(const TSQLiteBlob&) = delete;

  void Read() {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(Db, "main", "t", "data", 1, 0, &blob) != SQLITE_OK) std::abort();
    if (sqlite3_blob_bytes(blob) != BlobBytes) std::abort();
    if (sqlite3_blob_read(blob, Out.data(), BlobBytes, 0) != SQLITE_OK) std::abort();
    sqlite3_blob_close(blob);
  }
  void ReadChunks() {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(Db, "main", "t", "data", 1, 0, &blob) != SQLITE_OK) std::abort();
    const int size = sqlite3_blob_bytes(blob);
    if (size != BlobBytes) std::abort();
    for (int offset = 0; offset < size; offset += ChunkBytes) {
      if (sqlite3_blob_read(blob, Out.data() + offset, std::min(ChunkBytes, size - offset),
                            offset) != SQLITE_OK)
        std::abort();
    }
    sqlite3_blob_close(blob);
  }

 private:
  void Exec(const char* Sql) {
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  sqlite3* Db = nullptr;
  std::vector<std::uint8_t> Out;
};

void Report(benchmark::State& State) {
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * BlobBytes);
}

void BM_ReadBlob_Morvat(benchmark::State& State) {
  const auto blockSize = static_cast<std::int32_t>(State.range(0));
  TMorvatBlob blob(blockSize);
  TimeLaps(State, blockSize == PageSize ? "ReadBlob (4 KB blocks)" : "ReadBlob (512-byte blocks)",
           0, [&] { blob.Read(); });
  Report(State);
}
BENCHMARK(BM_ReadBlob_Morvat)->Arg(PageSize)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_ReadBlob_SQLite(benchmark::State& State) {
  TSQLiteBlob blob;
  TimeLaps(State, "SQLiteReadBlob", 0, [&] { blob.Read(); });
  Report(State);
}
BENCHMARK(BM_ReadBlob_SQLite)->Unit(benchmark::kMillisecond);

// The table of the 64 KB reads, its record appended through a dataset (a
// BLOB stream writing the value, then a post), and the dataset on it, open
// on that record, for the whole run.
struct TStreamTable {
  TStreamTable()
      : Blob(PageSize, "Stream", /*StoreValue=*/false),
        Table(nullptr, *Folder().Component, rtl::WideOf(Blob.Name)) {
    Table.Open();
    Field = Table.FieldByName(u"Data");
    Table.Append();
    const std::vector<std::uint8_t> value = Value();
    Table.CreateBlobStream(Field, dataset::bmWrite)->WriteBuffer(value.data(), BlobBytes);
    Table.Post();
    Table.Close();
    Table.Open();
    // The fields were made anew by the open.
    Field = Table.FieldByName(u"Data");
    Out.resize(BlobBytes);
  }
  TMorvatBlob Blob;
  mtest::TTableDataSet Table;
  dataset::TField* Field = nullptr;
  std::vector<std::uint8_t> Out;
};

TStreamTable& StreamTable() {
  static TStreamTable table;
  return table;
}

void BM_ReadBlob64K_Stream(benchmark::State& State) {
  TStreamTable& table = StreamTable();
  const auto read = [&] {
    const std::unique_ptr<rtl::TStream> stream =
        table.Table.CreateBlobStream(table.Field, dataset::bmRead);
    std::int64_t offset = 0;
    while (const std::int64_t count = stream->Read(table.Out.data() + offset, ChunkBytes))
      offset += count;
    if (offset != BlobBytes) std::abort();
  };
  read();
  TimeLaps(State, "StreamReadBlob64K", 0, read);
  Report(State);
}
BENCHMARK(BM_ReadBlob64K_Stream)->Unit(benchmark::kMillisecond);

// The same record buffer of the same dataset, through its cursor.
void BM_ReadBlob64K_Cursor(benchmark::State& State) {
  TStreamTable& table = StreamTable();
  TMORVATCursor& cursor = *table.Table.Handle();
  std::uint8_t* record = table.Table.ActiveBuffer();
  const auto read = [&] {
    cursor.OpenBlob(1, record, BlobOpenRead);
    std::int32_t offset = 0;
    for (;;) {
      const std::int32_t count = cursor.GetBlob(1, record, offset, table.Out.data() + offset,
                                                std::min(ChunkBytes, BlobBytes - offset));
      if (count == 0) break;
      offset += count;
    }
    if (offset != BlobBytes) std::abort();
    cursor.FreeBlob(1, record);
  };
  read();
  TimeLaps(State, "CursorReadBlob64K", 0, read);
  Report(State);
}
BENCHMARK(BM_ReadBlob64K_Cursor)->Unit(benchmark::kMillisecond);

void BM_ReadBlob64K_SQLite(benchmark::State& State) {
  TSQLiteBlob blob;
  blob.ReadChunks();
  TimeLaps(State, "SQLiteReadBlob64K", 0, [&] { blob.ReadChunks(); });
  Report(State);
}
BENCHMARK(BM_ReadBlob64K_SQLite)->Unit(benchmark::kMillisecond);

}  // namespace
