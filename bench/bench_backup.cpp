// Backup and restore of a 200 MB database of three closed tables, one with
// BLOBs, side by side with their peers over the same files: a plain backup
// beside std::filesystem::copy_file of the files, a level-1 backup beside
// zlib's level-1 deflate of the same bytes in 64 KB chunks written to one
// file, and a restore of the plain backup beside copy_file again. Every side
// ends by flushing what it wrote to disk, as the backup and the restore do.
// Run on one file system (bench/run prints it): copy_file may share blocks
// on some. At the end the ratios, our time over the peer's, are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"

namespace {

using namespace morvat;
namespace fs = std::filesystem;

constexpr std::size_t ChunkSize = 64 * 1024;
constexpr std::int32_t TextLength = 500;
// A text field's place in a record: its null flag, its characters and their
// terminator.
constexpr std::int32_t TextSlot = TextLength + 2;
// Records of the two plain tables and of the BLOB table, and its BLOB blocks:
// about 200 MB in all.
constexpr std::int32_t PlainRecords = 70000;
constexpr std::int32_t BlobRecords = 20000;
constexpr std::int32_t BlobBlocks = 110000;

// Record-like text: names, amounts and dates with random digits, which
// deflate to about a third, as table files do.
class TText {
 public:
  void Fill(std::uint8_t* Bytes, std::size_t Count) {
    static const char* const words[] = {"Hansen ", "Jensen ", "1250,00 ", "2024-03-01 ",
                                        "DK ",     "Nets ",   "kunde ",   "\n"};
    std::size_t at = 0;
    while (at < Count) {
      const char* word = words[FRandom() % std::size(words)];
      for (const char* c = word; *c != '\0' && at < Count; ++c)
        Bytes[at++] = static_cast<std::uint8_t>(*c);
      const std::uint32_t digits = FRandom();
      for (int i = 0; i < 4 && at < Count; ++i)
        Bytes[at++] = static_cast<std::uint8_t>('0' + (digits >> (8 * i)) % 10);
    }
  }

 private:
  std::mt19937 FRandom{7};
};

bool FlushFile(const fs::path& Name) {
  const int fd = ::open(Name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

struct TSetup {
  TSetup() {
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    CreateEngineManager().Initialize("morvat.lck");
    Folder = fs::temp_directory_path() / ("bench_backup_" + std::to_string(::getpid()));
    Data = Folder / "data";
    Copies = Folder / "copies";
    fs::create_directories(Data);
    fs::create_directories(Copies);
    Session = std::make_unique<TMORVATSessionManager>(GetEngineManager());
    Database = Session->OpenDatabase("Data", Data.string(), false, false);
    MakeTable("Kunder", PlainRecords, 0);
    MakeTable("Faktura", PlainRecords, 0);
    MakeTable("Noter", BlobRecords, BlobBlocks);
    for (const auto& entry : fs::directory_iterator(Data))
      if (entry.path().extension() != ".lck") {
        Files.push_back(entry.path());
        Bytes += entry.file_size();
      }
    Database->OnLog = [](const std::string& Line) {
      if (Line.starts_with("Error")) std::fprintf(stderr, "%s\n", Line.c_str());
    };
    if (!Database->Backup((Folder / "plain.bak").string(), "", 0, Tables, false, false))
      throw std::runtime_error("no backup to restore");
    struct statfs info;
    if (::statfs(Folder.c_str(), &info) == 0)
      std::fprintf(stderr, "file system type 0x%lx, %.1f MB in %zu files\n",
                   static_cast<unsigned long>(info.f_type), Bytes / 1e6, Files.size());
  }
  ~TSetup() {
    Session.reset();
    FreeEngineManager();
    fs::remove_all(Folder);
  }

  // A table of two 500-character text fields (and a memo with BLOBs),
  // filled with text.
  void MakeTable(const std::string& Name, std::int32_t Records, std::int32_t Blocks) {
    // Each field's null flag and value follow the one before.
    std::vector<TMORVATFieldDefinition> fields(Blocks > 0 ? 3 : 2);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      TMORVATFieldDefinition& field = fields[i];
      field.FieldNum = static_cast<std::int16_t>(i + 1);
      field.FieldName = i < 2 ? "Tekst" + std::to_string(i + 1) : "Note";
      field.DataType = i < 2 ? dtString : dtBlob;
      field.SubType = i < 2 ? sbNone : sbMemo;
      field.Length = i < 2 ? TextLength : 0;
      field.Offset = static_cast<std::uint16_t>(RecordHeaderSize + i * TextSlot);
      SetFieldDataSize(field);
    }
    TMORVATNewTable definition;
    definition.FieldDefinitions = fields;
    TMORVATTableManager* table = Database->CreateTable(Name, definition, false);
    for (std::int32_t i = 1; i <= Records; ++i) {
      TMORVATBufferPin pin;
      if (!table->GetRecord(nullptr, i, false, ReadAheadNone, pin))
        throw std::runtime_error("no record");
      // Both text fields with their null flags.
      Text.Fill(pin->Buffer() + RecordHeaderSize, 2 * TextSlot);
      pin->SetIsDirty(true);
      table->DataFile().IncRecordCount();
      if (i % 4096 == 0) table->FlushBuffers();
    }
    std::vector<std::uint8_t> text(table->BlobFile().BlobBlockSize());
    for (std::int32_t i = 1; i <= Blocks; ++i) {
      TMORVATBufferPin pin;
      if (!table->GetBlock(nullptr, i, false, ReadAheadNone, pin))
        throw std::runtime_error("no block");
      auto& block = pin.As<TMORVATBlock>();
      const std::int32_t room = table->BlobFile().BufferSize();
      Text.Fill(text.data(), static_cast<std::size_t>(room));
      block.PutBlockData(0, room, text.data());
      pin->SetIsDirty(true);
      if (i % 4096 == 0) table->FlushBuffers();
    }
    Database->CloseTable(table, {});
    Tables.push_back(Name);
  }

  // Removes what the last run wrote.
  void Clean() {
    fs::remove(Folder / "new.bak");
    for (const auto& entry : fs::directory_iterator(Copies))
      fs::remove(entry.path());
  }

  fs::path Folder;
  fs::path Data;
  fs::path Copies;
  std::unique_ptr<TMORVATSessionManager> Session;
  TMORVATDatabaseManager* Database = nullptr;
  std::vector<std::string> Tables;
  std::vector<fs::path> Files;
  std::uintmax_t Bytes = 0;
  TText Text;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

const TBenchRatios Ratios("the peer's", {{"Backup level 0", "copy_file and flush (backup)"},
                                         {"Backup level 1", "deflate 64 KB chunks and flush"},
                                         {"Restore level 0", "copy_file and flush (restore)"}});

// Times Run once per iteration under Name, after removing what the last run
// wrote, untimed.
template <class TRun>
void Time(benchmark::State& State, const char* Name, TRun Run) {
  TSetup& setup = Setup();
  TimeLaps(
      State, Name, 0, [&] { setup.Clean(); },
      [&] {
        if (!Run(setup)) State.SkipWithError("failed");
      });
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * setup.Bytes));
}

void BM_Backup_Level0(benchmark::State& State) {
  Time(State, "Backup level 0", [](TSetup& Setup) {
    return Setup.Database->Backup((Setup.Folder / "new.bak").string(), "", 0, Setup.Tables, false,
                                  false);
  });
}
BENCHMARK(BM_Backup_Level0)->Unit(benchmark::kMillisecond)->Iterations(5);

// The peer of a plain backup and of a restore: each file copied, then
// flushed.
bool CopyFiles(TSetup& Setup) {
  for (const fs::path& file : Setup.Files) {
    const fs::path target = Setup.Copies / file.filename();
    if (!fs::copy_file(file, target) || !FlushFile(target)) return false;
  }
  return true;
}

void BM_Backup_Peer_CopyFile(benchmark::State& State) {
  Time(State, "copy_file and flush (backup)", CopyFiles);
}
BENCHMARK(BM_Backup_Peer_CopyFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Backup_Level1(benchmark::State& State) {
  Time(State, "Backup level 1", [](TSetup& Setup) {
    return Setup.Database->Backup((Setup.Folder / "new.bak").string(), "", 1, Setup.Tables, false,
                                  false);
  });
}
BENCHMARK(BM_Backup_Level1)->Unit(benchmark::kMillisecond)->Iterations(2);

// The peer of a level-1 backup: each file read in 64 KB chunks, each chunk
// deflated at level 1 and written with its length to one file, flushed.
void BM_Backup_Peer_Deflate64K(benchmark::State& State) {
  Time(State, "deflate 64 KB chunks and flush", [](TSetup& Setup) {
    const fs::path target = Setup.Folder / "new.bak";
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return false;
    std::vector<Bytef> chunk(ChunkSize);
    std::vector<Bytef> packed(::compressBound(ChunkSize) + 4);
    bool ok = true;
    for (const fs::path& file : Setup.Files) {
      const int in = ::open(file.c_str(), O_RDONLY);
      ssize_t count;
      while (ok && (count = ::read(in, chunk.data(), ChunkSize)) > 0) {
        uLongf length = packed.size() - 4;
        ok = ::compress2(packed.data() + 4, &length, chunk.data(), static_cast<uLong>(count), 1) ==
             Z_OK;
        std::memcpy(packed.data(), &length, 4);
        ok = ok && ::write(out, packed.data(), length + 4) == static_cast<ssize_t>(length + 4);
      }
      ::close(in);
    }
    ok = ok && ::fsync(out) == 0;
    ::close(out);
    return ok;
  });
}
BENCHMARK(BM_Backup_Peer_Deflate64K)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Restore_Level0(benchmark::State& State) {
  Time(State, "Restore level 0", [](TSetup& Setup) {
    return Setup.Database->Restore((Setup.Folder / "plain.bak").string(), Setup.Tables, false,
                                   false);
  });
}
BENCHMARK(BM_Restore_Level0)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Restore_Peer_CopyFile(benchmark::State& State) {
  Time(State, "copy_file and flush (restore)", CopyFiles);
}
BENCHMARK(BM_Restore_Peer_CopyFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
