// The table manager: one open table with its three files, its users, its
// record, table and semaphore locks, change detection and flushing, within
// one process and between real processes.

#include "engine/storage/table_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/storage/cursor_services.h"
#include "engine/storage/index_header.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_database.h"
#include "testing/child_process.h"
#include "testing/engine/fake_clock.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::TBytes;

// ---------------------------------------------------------------------------
// Files that log their reads and writes: the file's extension, the place
// (memory files only; -1 on disk) and the size.

struct TFileOp {
  char Kind;  // 'R' or 'W'
  std::string Extension;
  std::int64_t Position;
  std::int32_t Size;
  friend bool operator==(const TFileOp&, const TFileOp&) = default;
};

std::ostream& operator<<(std::ostream& Stream, const TFileOp& Op) {
  return Stream << Op.Kind << ' ' << Op.Extension << '@' << Op.Position << '+' << Op.Size;
}

class TFileLog {
 public:
  void Add(TFileOp Op) {
    std::lock_guard guard(FLock);
    FOps.push_back(std::move(Op));
  }
  // The operations of the kind since the last call.
  std::vector<TFileOp> Take(char Kind) {
    std::lock_guard guard(FLock);
    std::vector<TFileOp> taken;
    for (const TFileOp& op : FOps)
      if (op.Kind == Kind) taken.push_back(op);
    FOps.clear();
    return taken;
  }

 private:
  std::mutex FLock;
  std::vector<TFileOp> FOps;
};

template <class TBase>
class TLoggedFile final : public TBase {
 public:
  TLoggedFile(TMORVATEngineManager& Owner, std::string_view FileName, std::shared_ptr<TFileLog> Log)
      : TBase(Owner, FileName), FLog(std::move(Log)) {}

  std::int32_t Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) override {
    Note('R', FileHandle, NumBytes);
    return TBase::Read(FileHandle, Buffer, NumBytes);
  }
  std::int32_t Write(std::int32_t FileHandle, const void* Buffer, std::int32_t NumBytes) override {
    Note('W', FileHandle, NumBytes);
    return TBase::Write(FileHandle, Buffer, NumBytes);
  }

 private:
  void Note(char Kind, std::int32_t FileHandle, std::int32_t NumBytes) {
    const std::string name = this->FileName();
    const std::size_t dot = name.find_last_of('.');
    std::int64_t position = -1;
    if constexpr (std::is_same_v<TBase, TMORVATMemoryFile>) {
      std::lock_guard section(this->FileSection());
      if (const auto* entry = this->FindHandle(FileHandle)) position = entry->Position;
    }
    FLog->Add({Kind, dot == std::string::npos ? std::string() : name.substr(dot + 1), position,
               NumBytes});
  }

  std::shared_ptr<TFileLog> FLog;
};

std::shared_ptr<TFileLog> LogFiles(TMORVATEngineManager& Engine) {
  auto log = std::make_shared<TFileLog>();
  Engine.SetFileFactory([log](TMORVATEngineManager& Owner, bool IsMemory,
                              std::string_view FileName) -> std::unique_ptr<TMORVATFile> {
    if (IsMemory) return std::make_unique<TLoggedFile<TMORVATMemoryFile>>(Owner, FileName, log);
    return std::make_unique<TLoggedFile<TMORVATPhysicalFile>>(Owner, FileName, log);
  });
  return log;
}

class TableManagerTest : public mtest::DatabaseTest {
 protected:
  std::string TableFile(std::string_view Name, std::string_view Extension) const {
    return File(std::string(Name) + std::string(Extension));
  }
  bool Exists(const std::string& Name) const { return std::filesystem::exists(Name); }
  // The files of the test's folder but the lock file, sorted.
  std::vector<std::string> TableFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
      const std::string name = entry.path().filename().string();
      if (name != "morvat.lck") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Makes a table of the name with records holding the amounts, closed.
  void MakeTable(std::string_view Name, const std::vector<std::int32_t>& Amounts,
                 bool WithBlobs = false) {
    TMORVATDatabaseManager* database = OpenDatabase();
    TMORVATTableManager* table = database->CreateTable(Name, NewTable(WithBlobs), false);
    for (std::size_t i = 0; i < Amounts.size(); ++i)
      PutAmount(*table, static_cast<std::int32_t>(i + 1), Amounts[i]);
    database->CloseTable(table, {});
    Session->CloseDatabase(database);
  }
};

// ---------------------------------------------------------------------------
// Creating, opening and closing

TEST_F(TableManagerTest, CreatesOpensAndClosesTablesWithAndWithoutBlobsAndPasswords) {
  struct TCase {
    const char* Name;
    bool Blobs;
    const char* Password;
  };
  const TCase cases[] = {
      {"Plain", false, ""},
      {"Blobs", true, ""},
      {"Secret", false, "hemmelig"},
      {"SecretBlobs", true, "hemmelig"},
  };
  TMORVATDatabaseManager* database = OpenDatabase();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATTableManager* table =
        database->CreateTable(c.Name, NewTable(c.Blobs, c.Password), false);
    EXPECT_TRUE(table->IsOpen());
    EXPECT_TRUE(table->Exclusive());
    EXPECT_EQ(table->UseCount(), 1);
    PutAmount(*table, 1, 4711);
    database->CloseTable(table, {});
    EXPECT_FALSE(database->HasOpenTables());
    EXPECT_TRUE(Exists(TableFile(c.Name, ".dat")));
    EXPECT_TRUE(Exists(TableFile(c.Name, ".idx")));
    EXPECT_EQ(Exists(TableFile(c.Name, ".blb")), c.Blobs);

    // A new session knows no password: its handler gives the right one.
    Session = std::make_unique<TMORVATSessionManager>(Engine());
    int asked = 0;
    Session->SetOnPassword([&] {
      ++asked;
      Session->AddPassword("hemmelig");
      return true;
    });
    database = OpenDatabase();
    table = database->OpenTable(c.Name, "", {});
    EXPECT_EQ(asked, c.Password[0] != '\0' ? 1 : 0);
    EXPECT_FALSE(table->Exclusive());
    EXPECT_EQ(table->Encrypted(), c.Password[0] != '\0');
    EXPECT_EQ(table->Password(), c.Password);
    EXPECT_EQ(table->HasBlobFields(), c.Blobs);
    EXPECT_EQ(table->DataFile().FieldCount(), c.Blobs ? 3 : 2);
    EXPECT_EQ(table->DataFile().Description(), "Kunder");
    EXPECT_EQ(table->DataFile().RecordCount(), 1);
    EXPECT_EQ(Amount(*table, 1), 4711);
    EXPECT_NE(table->TableLocks(), nullptr);
    EXPECT_EQ(table->LastBlobUpdateStamp() != 0, c.Blobs);
    EXPECT_EQ(table->BlobFileSize() != 0, c.Blobs);
    database->CloseTable(table, {});
  }
}

// A new index file leaves the definition positions between the last index
// and the full-text index unwritten: the file reads as it would had they
// been written as zeros, as a later write of the definitions does.
TEST_F(TableManagerTest, ANewIndexFileReadsAsItsDefinitionsWrittenWhole) {
  TMORVATDatabaseManager* database = OpenDatabase();
  database->CloseTable(database->CreateTable("Kunder", NewTable(false), false), {});
  const std::string index = TableFile("Kunder", ".idx");
  const mtest::TBytes made = mtest::ReadBytes(index);
  const std::size_t area = IndexDefinitionsOffset;
  ASSERT_GE(made.size(), area + IndexDefinitionsSize);
  // The primary index and the full-text index are there, nothing between.
  const auto slot = [&](const mtest::TBytes& Bytes, std::size_t Pos) {
    const auto at = Bytes.begin() + static_cast<std::ptrdiff_t>(area + Pos * IndexDefinitionSize);
    return mtest::TBytes(at, at + IndexDefinitionSize);
  };
  const mtest::TBytes zeros(IndexDefinitionSize, 0);
  EXPECT_NE(slot(made, PrimaryIndexPos), zeros);
  EXPECT_NE(slot(made, TextIndexPos), zeros);
  for (std::size_t pos = PrimaryIndexPos + 1; pos < TextIndexPos; ++pos)
    EXPECT_EQ(slot(made, pos), zeros) << pos;

  // Written again whole by an open table: the same bytes.
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
  ASSERT_TRUE(table->IndexFile().WriteIndexDefinitions(/*Force=*/true));
  database->CloseTable(table, {});
  EXPECT_EQ(mtest::ReadBytes(index), made);
}

TEST_F(TableManagerTest, AWrongPasswordWithoutAHandlerGives10498) {
  TMORVATDatabaseManager* database = OpenDatabase();
  database->CloseTable(database->CreateTable("Kunder", NewTable(false, "hemmelig"), false), {});
  Session->DeleteAllPasswords();
  Session->AddPassword("forkert");
  try {
    database->OpenTable("Kunder", "", {});
    FAIL() << "opened";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrPasswordRequired);
    EXPECT_EQ(E.ErrorTableName(), "Kunder");
    EXPECT_EQ(E.ErrorDatabaseName(), Dir());
  }
  EXPECT_FALSE(database->HasOpenTables());
  // A handler that declines ends it the same way, after one question.
  int asked = 0;
  Session->SetOnPassword([&] {
    ++asked;
    return false;
  });
  EXPECT_EQ(ErrorOf([&] { database->OpenTable("Kunder", "", {}); }), ErrPasswordRequired);
  EXPECT_EQ(asked, 1);
}

// Every write of a create that fails leaves no file of the table behind and
// nothing listed.
TEST_F(TableManagerTest, AFailedCreateLeavesNoFilesBehind) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  faults->SetFilter(
      [](std::string_view Name) { return Name.find("Kunder") != std::string_view::npos; });
  TMORVATDatabaseManager* database = OpenDatabase();
  int failed = 0;
  for (std::int32_t write = 1;; ++write) {
    ASSERT_LT(write, 50);
    faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + write,
                     mtest::TFileFault::IOError);
    const TMORVATErrorCode error =
        ErrorOf([&] { database->CreateTable("Kunder", NewTable(/*WithBlobs=*/true), false); });
    if (error == 0) break;
    ++failed;
    SCOPED_TRACE(write);
    EXPECT_EQ(TableFiles(), std::vector<std::string>{});
    EXPECT_FALSE(database->HasOpenTables());
    faults = std::make_shared<mtest::TFileFaults>();
    Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  }
  // The data, index and BLOB files are each written at least once.
  EXPECT_GE(failed, 3);
  EXPECT_EQ(TableFiles(), (std::vector<std::string>{"Kunder.blb", "Kunder.dat", "Kunder.idx"}));
}

// A create whose data file cannot be made leaves the files of that name that
// it did not make.
TEST_F(TableManagerTest, AFailedCreateDeletesOnlyTheFilesItMade) {
  std::filesystem::create_directory(TableFile("Kunder", ".dat"));
  mtest::WriteBytes(TableFile("Kunder", ".idx"), {1, 2, 3});
  mtest::WriteBytes(TableFile("Kunder", ".blb"), {4, 5, 6});
  TMORVATDatabaseManager* database = OpenDatabase();
  EXPECT_NE(ErrorOf([&] { database->CreateTable("Kunder", NewTable(true), false); }), 0);
  EXPECT_EQ(mtest::ReadBytes(TableFile("Kunder", ".idx")), (TBytes{1, 2, 3}));
  EXPECT_EQ(mtest::ReadBytes(TableFile("Kunder", ".blb")), (TBytes{4, 5, 6}));
}

// ---------------------------------------------------------------------------
// The index file

// The definitions of a remade index file, byte by byte.
void ExpectDefaultIndexDefinitions(const TBytes& File) {
  ASSERT_GE(File.size(), 25088u);
  const std::size_t primary = 512;
  const std::size_t text = 512 + 31 * 768;
  EXPECT_EQ(File[33], 0) << "secondary indexes";
  EXPECT_EQ(File[primary + 0], 0) << "an unnamed primary index";
  EXPECT_EQ(File[primary + 61], 5) << "key size";
  EXPECT_EQ(File[primary + 62], 0);
  EXPECT_EQ(File[primary + 126], 0) << "descending";
  EXPECT_EQ(File[primary + 127], 0) << "case-insensitive";
  EXPECT_EQ(File[primary + 128], 1) << "unique";
  EXPECT_EQ(File[primary + 129], 0) << "compression";
  EXPECT_EQ(File[primary + 130], 1) << "key fields";
  EXPECT_EQ(File[primary + 259], 0xFF) << "the record ID";
  EXPECT_EQ(File[primary + 260], 0xFF);
  EXPECT_EQ(File[primary + 261], 0);
  EXPECT_EQ(File[primary + 515], 0) << "key statistics kept";
  const TBytes name(File.begin() + text, File.begin() + text + 9);
  EXPECT_EQ(name, (TBytes{8, 'S', 'y', 's', ' ', 'T', 'e', 'x', 't'}));
  EXPECT_EQ(File[text + 61], 68) << "full-text key size";
  EXPECT_EQ(File[text + 128], 0) << "not unique";
  EXPECT_EQ(File[text + 129], 3) << "full compression";
  EXPECT_EQ(File[text + 130], 0) << "no key fields";
  EXPECT_EQ(File[text + 515], 1) << "no key statistics";
  for (std::size_t pos = 1; pos < 31; ++pos)
    EXPECT_EQ(File[512 + pos * 768 + 61], 0) << "position " << pos << " is empty";
}

TEST_F(TableManagerTest, AMissingIndexFileIsMadeAnewAndFilledByTheRebuilder) {
  MakeTable("Kunder", {1, 2});
  std::filesystem::remove(TableFile("Kunder", ".idx"));
  std::vector<TMORVATTableManager*> rebuilt;
  Engine().SetIndexRebuilder([&](TMORVATTableManager& Table) {
    EXPECT_TRUE(Table.IsOpen());
    EXPECT_TRUE(Table.MissingIndex());
    rebuilt.push_back(&Table);
  });
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
  EXPECT_TRUE(table->MissingIndex());
  EXPECT_EQ(rebuilt, std::vector<TMORVATTableManager*>{table});
  EXPECT_EQ(Amount(*table, 2), 2);
  ExpectDefaultIndexDefinitions(mtest::ReadBytes(TableFile("Kunder", ".idx")));
  // No file of another name is left from its making.
  EXPECT_EQ(TableFiles(), (std::vector<std::string>{"Kunder.dat", "Kunder.idx"}));
  database->CloseTable(table, {});

  table = database->OpenTable("Kunder", "", {});
  EXPECT_FALSE(table->MissingIndex());
  EXPECT_EQ(rebuilt.size(), 1u);
  database->CloseTable(table, {});
}

TEST_F(TableManagerTest, AFailedRebuildTakesTheNewIndexFileAwayAgain) {
  MakeTable("Kunder", {1});
  std::filesystem::remove(TableFile("Kunder", ".idx"));
  Engine().SetIndexRebuilder(
      [](TMORVATTableManager&) { GetEngineManager().RaiseError(ErrIndexPagesCorrupt); });
  TMORVATDatabaseManager* database = OpenDatabase();
  EXPECT_EQ(ErrorOf([&] { database->OpenTable("Kunder", "", {}); }), ErrIndexPagesCorrupt);
  EXPECT_FALSE(database->HasOpenTables());
  EXPECT_FALSE(Exists(TableFile("Kunder", ".idx")));
}

// An index file that is there but cannot be read holds the definitions of
// every index: it is not replaced by an empty one, except by a repair, which
// keeps it under the index backup extension first.
TEST_F(TableManagerTest, AnUnreadableIndexFileIsKeptAndOnlyARepairReplacesIt) {
  MakeTable("Kunder", {1});
  const std::string index = TableFile("Kunder", ".idx");
  TBytes damaged = mtest::ReadBytes(index);
  damaged.resize(1000);
  mtest::WriteBytes(index, damaged);

  TMORVATDatabaseManager* database = OpenDatabase();
  EXPECT_EQ(ErrorOf([&] { database->OpenTable("Kunder", "", {}); }), ErrReadingFile);
  EXPECT_EQ(mtest::ReadBytes(index), damaged);
  EXPECT_FALSE(database->HasOpenTables());

  int rebuilt = 0;
  Engine().SetIndexRebuilder([&](TMORVATTableManager&) { ++rebuilt; });
  TMORVATTableManager* table =
      database->OpenTable("Kunder", "", {.IsExclusive = true, .IsRepairing = true});
  EXPECT_TRUE(table->MissingIndex());
  EXPECT_EQ(mtest::ReadBytes(TableFile("Kunder", ".ibk")), damaged);
  ExpectDefaultIndexDefinitions(mtest::ReadBytes(index));
  // The repair rebuilds the indexes itself.
  EXPECT_EQ(rebuilt, 0);
  database->CloseTable(table, {});
}

// Two processes that open a table without index file at once must not both
// make it: it is made under the lock file's write lock.
TEST_F(TableManagerTest, TheMissingIndexIsMadeUnderTheLockFileWriteLock) {
  MakeTable("Kunder", {1});
  std::filesystem::remove(TableFile("Kunder", ".idx"));
  TMORVATDatabaseManager* database = OpenDatabase();
  const std::string lockFile = File("morvat.lck");
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    TMORVATPhysicalFile file(GetEngineManager(), lockFile);
    const TMORVATEngineManager& engine = GetEngineManager();
    const std::int64_t region = engine.FileLockByte() - engine.FileLockRange();
    if (file.Open() <= 0 || !file.Lock(region, engine.FileLockRange())) return 1;
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    file.Unlock(region, engine.FileLockRange());
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  auto clock = std::make_shared<mtest::TFakeClock>();
  clock->SetYieldStep(1000);
  Engine().SetClock(clock);

  EXPECT_EQ(ErrorOf([&] { database->OpenTable("Kunder", "", {}); }), ErrLockFileWriteLock);
  EXPECT_EQ(clock->Elapsed(), LockFileLockTimeout * 1000u);
  EXPECT_FALSE(Exists(TableFile("Kunder", ".idx")));
  EXPECT_FALSE(database->HasOpenTables());
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);

  TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
  EXPECT_TRUE(table->MissingIndex());
  database->CloseTable(table, {});
}

// ---------------------------------------------------------------------------
// Flushing

// A flush writes the data, index and BLOB files in that order, each header
// after its blocks, and the data header again when only another header was
// written: the data header's stamp changes with every change of the table.
TEST_F(TableManagerTest, AFlushWritesDataIndexBlobThenTheDataHeaderAgain) {
  const auto log = LogFiles(Engine());
  TMORVATDatabaseManager* database = OpenMemory();
  TMORVATTableManager* table = database->CreateTable("Kunder", NewTable(/*WithBlobs=*/true), false);
  // Records of 64 bytes after 512 + 3 x 768 bytes; index pages of 4,096
  // bytes after 25,088; BLOB blocks of 512 after 512.
  const TFileOp dataHeader{'W', "dat", 0, 512};
  const TFileOp record{'W', "dat", 2816, 64};
  const TFileOp indexHeader{'W', "idx", 0, 512};
  const TFileOp page{'W', "idx", 25088, 4096};
  const TFileOp blobHeader{'W', "blb", 0, 512};
  const TFileOp block{'W', "blb", 512, 512};

  const auto dirtyRecord = [&] { PutAmount(*table, 1, 7); };
  const auto dirtyPage = [&] {
    TMORVATBufferPin pin;
    ASSERT_TRUE(table->GetPage(nullptr, 0, 1, pin));
    pin->SetIsDirty(true);
  };
  const auto dirtyBlock = [&] {
    TMORVATBufferPin pin;
    ASSERT_TRUE(table->GetBlock(nullptr, 1, false, ReadAheadNone, pin));
    pin->SetIsDirty(true);
  };
  struct TCase {
    const char* Name;
    std::function<void()> Change;
    TMORVATFlushOptions Options;
    std::vector<TFileOp> Writes;
  };
  const std::vector<TCase> cases = {
      {"a new record", dirtyRecord, {}, {record, dataHeader}},
      {"a new index page", dirtyPage, {}, {page, indexHeader, dataHeader}},
      {"a new BLOB block", dirtyBlock, {}, {block, blobHeader, dataHeader}},
      {"all three",
       [&] {
         dirtyRecord();
         dirtyPage();
         dirtyBlock();
       },
       {},
       {record, dataHeader, page, indexHeader, block, blobHeader}},
      {"nothing", [] {}, {}, {}},
      {"nothing, the index header forced",
       [] {},
       {.ForceIndexHeader = true},
       {indexHeader, dataHeader}},
      {"a changed data header", [&] { table->DataFile().SetLastAutoIncID(9); }, {}, {dataHeader}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Change();
    const std::int32_t stamp = table->LastDataUpdateStamp();
    log->Take('W');
    table->FlushBuffers(c.Options);
    EXPECT_EQ(log->Take('W'), c.Writes);
    EXPECT_EQ(table->LastDataUpdateStamp(), stamp + (c.Writes.empty() ? 0 : 1));
  }
  database->CloseTable(table, {});
}

TEST_F(TableManagerTest, InATransactionAFlushOnlyRaisesStampsAndRollbackForgets) {
  MakeTable("Kunder", {10, 20});
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {.IsExclusive = true});
  const TBytes before = mtest::ReadBytes(TableFile("Kunder", ".dat"));
  const std::int32_t stamp = table->LastDataUpdateStamp();

  table->StartTransaction();
  PutAmount(*table, 1, 11);
  PutAmount(*table, 3, 30);
  table->FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true});
  EXPECT_EQ(mtest::ReadBytes(TableFile("Kunder", ".dat")), before);
  EXPECT_EQ(table->LastDataUpdateStamp(), stamp + 1);
  table->RollbackTransaction();
  EXPECT_EQ(table->LastDataUpdateStamp(), stamp);
  EXPECT_EQ(table->DataFile().RecordCount(), 2);
  EXPECT_EQ(Amount(*table, 1), 10);

  table->StartTransaction();
  PutAmount(*table, 2, 22);
  table->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  EXPECT_FALSE(table->InTransaction());
  database->CloseTable(table, {});
  table = database->OpenTable("Kunder", "", {});
  EXPECT_EQ(Amount(*table, 2), 22);
  database->CloseTable(table, {});
}

// Closing an exclusive table whose changes cannot be written raises the
// error and keeps the table open with its changes queued, so that the close
// can be tried again; a destructor never raises and records the error.
TEST_F(TableManagerTest, AFailedFlushAtCloseKeepsTheChangesQueued) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  faults->SetFilter(
      [](std::string_view Name) { return Name.find("Kunder") != std::string_view::npos; });
  MakeTable("Kunder", {1});
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {.IsExclusive = true});
  PutAmount(*table, 1, 5);
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::DiskFull);
  const TMORVATErrorCode error = ErrorOf([&] { database->CloseTable(table, {}); });
  EXPECT_NE(error, 0);
  ASSERT_TRUE(database->HasOpenTables());
  EXPECT_TRUE(table->IsOpen());
  EXPECT_EQ(table->UseCount(), 1);
  EXPECT_EQ(table->DataFile().QueuedBufferCount(), 1);

  database->CloseTable(table, {});
  EXPECT_FALSE(database->HasOpenTables());
  table = database->OpenTable("Kunder", "", {.IsExclusive = true});
  EXPECT_EQ(Amount(*table, 1), 5);

  PutAmount(*table, 1, 6);
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::DiskFull);
  EXPECT_NO_THROW(Session.reset());
  EXPECT_EQ(Engine().LastErrorNumber(), error);
}

// ---------------------------------------------------------------------------
// Locks within one process: two sessions on one table

class TableLockTest : public TableManagerTest {
 protected:
  void SetUp() override {
    TableManagerTest::SetUp();
    MakeTable("Kunder", {1, 2, 3});
    Other = std::make_unique<TMORVATSessionManager>(Engine());
    Mine = OpenDatabase()->OpenTable("Kunder", "", {});
    Theirs = Other->OpenDatabase("Data", Dir(), false, false)->OpenTable("Kunder", "", {});
    Clock = std::make_shared<mtest::TFakeClock>();
    Engine().SetClock(Clock);
  }
  void TearDown() override {
    Other.reset();
    TableManagerTest::TearDown();
  }

  mtest::TWaited Waited(const std::function<void()>& Call) { return mtest::Waited(*Clock, Call); }

  std::unique_ptr<TMORVATSessionManager> Other;
  TMORVATTableManager* Mine = nullptr;
  TMORVATTableManager* Theirs = nullptr;
  std::shared_ptr<mtest::TFakeClock> Clock;
};

TEST_F(TableLockTest, ALockHeldElsewhereIsTriedLockRetriesPlusOneTimesLockWaitApart) {
  Theirs->LockRecord(2);
  Theirs->ReadUnlockTable();
  Theirs->LockSemaphore(9);
  struct TCase {
    std::uint8_t Retries;
    std::uint16_t Wait;
  };
  for (const TCase c : {TCase{15, 100}, TCase{0, 50}, TCase{3, 7}}) {
    SCOPED_TRACE(c.Retries);
    Session->SetLockRetries(c.Retries);
    Session->SetLockWait(c.Wait);
    const mtest::TWaited record = Waited([&] { Mine->LockRecord(2); });
    EXPECT_EQ(record.Error, ErrRecordLock);
    EXPECT_EQ(record.Sleeps, c.Retries);
    EXPECT_EQ(record.Milliseconds, std::uint64_t{c.Retries} * c.Wait);
    // The table read lock is not left behind by the failed lock.
    EXPECT_EQ(Mine->TableLocks()->LockStates(), 0);
    EXPECT_FALSE(Mine->RecordIsLocked(2));

    const mtest::TWaited table = Waited([&] { Mine->LockTable(); });
    EXPECT_EQ(table.Error, ErrTableLock);
    EXPECT_EQ(table.Sleeps, c.Retries);
    EXPECT_FALSE(Mine->TableIsLocked());

    bool locked = true;
    const mtest::TWaited semaphore = Waited([&] { locked = Mine->LockSemaphore(9); });
    EXPECT_EQ(semaphore.Error, 0);
    EXPECT_FALSE(locked);
    EXPECT_EQ(semaphore.Sleeps, c.Retries);
  }
  Theirs->UnlockRecord(2);
  EXPECT_EQ(Waited([&] { Mine->LockRecord(2); }).Sleeps, 0u);
  EXPECT_TRUE(Mine->RecordIsLocked(2));
}

// Another session's record and semaphore locks are not this session's to
// let go of: they stay held.
TEST_F(TableLockTest, ASessionCannotLetGoOfAnotherSessionsLocks) {
  Session->SetLockRetries(0);
  Theirs->LockRecord(2);
  ASSERT_TRUE(Theirs->LockSemaphore(9));
  EXPECT_EQ(ErrorOf([&] { Mine->UnlockRecord(2); }), ErrTableUnlock);
  EXPECT_FALSE(Mine->UnlockSemaphore(9));
  EXPECT_EQ(Waited([&] { Mine->LockRecord(2); }).Error, ErrRecordLock);
  EXPECT_FALSE(Mine->LockSemaphore(9));
  EXPECT_TRUE(Theirs->UnlockSemaphore(9));
  EXPECT_TRUE(Mine->LockSemaphore(9));
  EXPECT_TRUE(Mine->UnlockSemaphore(9));
  // Released once, a semaphore is not released again.
  EXPECT_FALSE(Mine->UnlockSemaphore(9));
}

TEST_F(TableLockTest, LocksThatConflictWithTheSessionsOwnFailAtOnce) {
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    TMORVATErrorCode Error;
  };
  Mine->LockRecord(1);
  const TCase cases[] = {
      {"record 0", [&] { Mine->LockRecord(0); }, ErrRecordLock},
      {"a record locked already", [&] { Mine->LockRecord(1); }, ErrRecordLock},
      {"the table while a record is locked", [&] { Mine->LockTable(); }, ErrTableLock},
      {"unlocking a record not locked", [&] { Mine->UnlockRecord(3); }, ErrTableUnlock},
      {"unlocking record 0", [&] { Mine->UnlockRecord(0); }, ErrTableUnlock},
      {"unlocking the table not locked", [&] { Mine->UnlockTable(); }, ErrTableUnlock},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const mtest::TWaited waited = Waited(c.Call);
    EXPECT_EQ(waited.Error, c.Error);
    EXPECT_EQ(waited.Sleeps, 0u);
  }
  for (const std::int32_t semaphore : {0, -1, 1025}) {
    EXPECT_FALSE(Mine->LockSemaphore(semaphore)) << semaphore;
    EXPECT_FALSE(Mine->UnlockSemaphore(semaphore)) << semaphore;
  }
  EXPECT_EQ(Clock->Sleeps(), 0u);
  EXPECT_TRUE(Mine->LockSemaphore(1024));
  EXPECT_TRUE(Mine->UnlockSemaphore(1024));

  Mine->UnlockRecord(1);
  Mine->ReadUnlockTable();
  EXPECT_FALSE(Mine->LockTable());
  EXPECT_TRUE(Mine->TableIsLocked());
  EXPECT_EQ(ErrorOf([&] { Mine->LockTable(); }), ErrTableLock);
  // Under the table lock a record needs no lock of its own.
  EXPECT_FALSE(Mine->LockRecord(2));
  EXPECT_FALSE(Mine->RecordIsLocked(2));
  EXPECT_EQ(Waited([&] { Theirs->LockRecord(2); }).Error, ErrRecordLock);
  Mine->UnlockTable();
  EXPECT_EQ(ErrorOf([&] { Theirs->LockRecord(2); }), 0);
}

TEST_F(TableLockTest, InATransactionUnlockedRecordsStayLockedUntilItEnds) {
  Mine->StartTransaction();
  Mine->LockRecord(1);
  Mine->UnlockRecord(1);
  EXPECT_FALSE(Mine->CheckForRecordLock(1));
  EXPECT_TRUE(Mine->CheckForTransactionRecordLock(1));
  EXPECT_EQ(ErrorOf([&] { Theirs->LockRecord(1); }), ErrRecordLock);
  // Taken over without touching the file.
  Mine->LockRecord(1);
  EXPECT_TRUE(Mine->CheckForRecordLock(1));
  EXPECT_FALSE(Mine->CheckForTransactionRecordLock(1));
  Mine->UnlockRecord(1);
  Mine->ReadUnlockTable();
  Mine->WriteLockTable();
  Mine->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  Mine->WriteUnlockTable();
  EXPECT_FALSE(Mine->CheckForTransactionRecordLock(1));
  EXPECT_EQ(ErrorOf([&] { Theirs->LockRecord(1); }), 0);
}

// A record appended inside a transaction locks a run of the records after
// it at once: nobody else locks any of them until the transaction ends, and
// the run's records lock here without touching the file. Its end gives the
// run back but the records still locked here.
TEST_F(TableLockTest, InATransactionAnAppendedRecordLocksTheRecordsAfterItUntilItEnds) {
  const std::int32_t next = Mine->DataFile().IOBlocksUsed() + 1;
  const std::int32_t run_end = next + TMORVATTableManager::AppendLockRunLength - 1;
  const auto theirs_lock = [&](std::int32_t Record) {
    const TMORVATErrorCode error = ErrorOf([&] { Theirs->LockRecord(Record); });
    if (error == 0) Theirs->UnlockRecord(Record);
    Theirs->ReadUnlockTable();
    return error;
  };
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    Mine->StartTransaction();
    Mine->LockRecord(next);
    Mine->UnlockRecord(next);
    Mine->LockRecord(next + 2);
    EXPECT_TRUE(Mine->CheckForRecordLock(next + 2));
    for (const std::int32_t record : {next, next + 1, next + 2, run_end})
      EXPECT_EQ(theirs_lock(record), ErrRecordLock) << record;
    for (const std::int32_t record : {next - 1, run_end + 1})
      EXPECT_EQ(theirs_lock(record), 0) << record;
    // A record of the run is still not locked twice here.
    EXPECT_EQ(ErrorOf([&] { Mine->LockRecord(next + 2); }), ErrRecordLock);
    Mine->ReadUnlockTable();
    if (commit) {
      Mine->WriteLockTable();
      Mine->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
      Mine->WriteUnlockTable();
    } else {
      Mine->RollbackTransaction();
    }
    for (const std::int32_t record : {next, next + 1, next + 3, run_end})
      EXPECT_EQ(theirs_lock(record), 0) << record;
    // The lock held here outlives the transaction, on its own.
    EXPECT_EQ(theirs_lock(next + 2), ErrRecordLock);
    Mine->UnlockRecord(next + 2);
    EXPECT_EQ(theirs_lock(next + 2), 0);
    Mine->ReadUnlockTable();
  }

  // A run that reaches a record locked elsewhere is not taken: the appended
  // record is locked alone.
  Theirs->LockRecord(next + 5);
  Mine->StartTransaction();
  Mine->LockRecord(next);
  Mine->UnlockRecord(next);
  EXPECT_EQ(theirs_lock(next + 1), 0);
  EXPECT_EQ(theirs_lock(next), ErrRecordLock);
  Mine->ReadUnlockTable();
  Mine->RollbackTransaction();
  EXPECT_EQ(theirs_lock(next), 0);
  Theirs->UnlockRecord(next + 5);
}

// The lock file's table read lock is a state, not a count; a lock newly
// taken looks for changes of the table.
TEST_F(TableLockTest, TheTableReadLockIsAStateAndLooksForChanges) {
  EXPECT_FALSE(Mine->ReadLockTable());
  EXPECT_EQ(Mine->TableLocks()->LockStates(), lsReadLocked);
  EXPECT_FALSE(Mine->ReadLockTable());
  Mine->ReadUnlockTable();
  EXPECT_EQ(Mine->TableLocks()->LockStates(), 0);

  Theirs->WriteLockTable();
  PutAmount(*Theirs, 1, 100);
  Theirs->FlushBuffers();
  Theirs->WriteUnlockTable();
  EXPECT_TRUE(Mine->ReadLockTable());
  EXPECT_EQ(Amount(*Mine, 1), 100);
  Mine->ReadUnlockTable();
}

// ---------------------------------------------------------------------------
// Between processes

// Another process's change reaches this one through the data header's stamp:
// the cached blocks are dropped. An unchanged stamp keeps them, at the cost
// of one read of the 512-byte header.
TEST_F(TableManagerTest, AnotherProcessesChangeDropsTheCachedBlocks) {
  MakeTable("Kunder", {1, 2});
  const auto log = LogFiles(Engine());
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 1;
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", Dir(), false, false);
    TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
    table->WriteLockTable();
    PutAmount(*table, 2, 200);
    table->FlushBuffers();
    table->WriteUnlockTable();
    database->CloseTable(table, {});
    Self.SignalParent();
    return 0;
  });
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
  EXPECT_EQ(Amount(*table, 2), 2);
  table->ReadUnlockTable();
  EXPECT_EQ(table->DataFile().BufferCount(), 1);

  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_EQ(child.Join(), 0);
  log->Take('R');
  EXPECT_TRUE(table->ReadLockTable());
  EXPECT_EQ(table->DataFile().BufferCount(), 0);
  EXPECT_EQ(Amount(*table, 2), 200);
  table->ReadUnlockTable();

  log->Take('R');
  EXPECT_FALSE(table->ReadLockTable());
  EXPECT_EQ(log->Take('R'), (std::vector<TFileOp>{{'R', "dat", -1, 512}}));
  EXPECT_EQ(table->DataFile().BufferCount(), 1);
  table->ReadUnlockTable();
  database->CloseTable(table, {});
}

// Under strict change detection an operation holds the table read lock from
// its start; a record lock that waits gives it up during every wait, so that
// the process holding the record can post (which needs the write lock).
// When the lock is then taken, the change is reported.
TEST_F(TableManagerTest, AWaitingRecordLockLetsTheHolderPostUnderStrictDetection) {
  MakeTable("Kunder", {1, 2});
  mtest::ChildProcess child(HoldRecordThenPost(Dir(), "Kunder", 2, 222));
  Session->SetStrictChangeDetection(true);
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
  EXPECT_EQ(Amount(*table, 2), 2);
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());

  auto clock = std::make_shared<mtest::TSteppingClock>();
  int sleeps = 0;
  clock->OnSleep = [&] {
    if (++sleeps > 1) return;
    EXPECT_EQ(table->TableLocks()->LockStates(), 0) << "the read lock is given up";
    child.SignalChild();
    EXPECT_TRUE(child.WaitForChild());
  };
  Engine().SetClock(clock);
  table->ReadLockTable();
  EXPECT_TRUE(table->LockRecord(2));
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(table->TableLocks()->LockStates(), lsReadLocked);
  EXPECT_EQ(Amount(*table, 2), 222);
  table->UnlockRecord(2);
  table->ReadUnlockTable();
  EXPECT_EQ(child.Join(), 0);
  database->CloseTable(table, {});
}

// The records of the table that a new process can lock, as bits (record n
// is bit n - 1); 200 when the parent never signals.
mtest::ChildProcess::Body LockableRecords(std::string Directory, std::int32_t Count) {
  return [=](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 200;
    TMORVATSessionManager session(GetEngineManager());
    session.SetLockRetries(0);
    TMORVATTableManager* table =
        session.OpenDatabase("Data", Directory, false, false)->OpenTable("Kunder", "", {});
    int lockable = 0;
    for (std::int32_t record = 1; record <= Count; ++record) {
      if (ErrorOf([&] { table->LockRecord(record); }) == 0) {
        lockable |= 1 << (record - 1);
        table->UnlockRecord(record);
      }
      table->ReadUnlockTable();
    }
    return lockable;
  };
}

// The table's transaction committed under its write lock, or rolled back.
void EndTransaction(TMORVATTableManager& Table, bool Commit) {
  if (!Commit) {
    Table.RollbackTransaction();
    return;
  }
  Table.WriteLockTable();
  Table.CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  Table.WriteUnlockTable();
}

// The end of a transaction gives back the records it kept all at once; the
// locks between them that others hold stay: a record still locked here and
// one locked by another session of the process, which shares the file.
TEST_F(TableManagerTest, TheEndOfATransactionKeepsTheRecordLocksHeldBeside) {
  MakeTable("Kunder", {1, 2, 3, 4, 5, 6});
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    mtest::ChildProcess during(LockableRecords(Dir(), 6));
    mtest::ChildProcess after(LockableRecords(Dir(), 6));
    TMORVATDatabaseManager* database = OpenDatabase();
    TMORVATTableManager* mine = database->OpenTable("Kunder", "", {});
    TMORVATSessionManager other(Engine());
    TMORVATTableManager* theirs =
        other.OpenDatabase("Data", Dir(), false, false)->OpenTable("Kunder", "", {});
    mine->StartTransaction();
    for (const std::int32_t record : {1, 3, 6}) {
      mine->LockRecord(record);
      mine->UnlockRecord(record);
    }
    mine->LockRecord(4);
    mine->ReadUnlockTable();
    theirs->LockRecord(2);
    theirs->ReadUnlockTable();
    during.SignalChild();
    EXPECT_EQ(during.Join(), 0b010000);
    EndTransaction(*mine, commit);
    after.SignalChild();
    EXPECT_EQ(after.Join(), 0b110101);
    EXPECT_TRUE(mine->RecordIsLocked(4));
    mine->UnlockRecord(4);
    theirs->UnlockRecord(2);
    database->CloseTable(mine, {});
    Session->CloseDatabase(database);
  }
}

// A statement's rows, each locked and let go in turn inside a transaction
// (by a run taken ahead, or one by one), stay locked for other processes
// until the transaction ends, beside a record locked before them that stays
// locked after it; while any is held here the table lock is refused.
TEST_F(TableManagerTest, RowsLockedInTurnStayLockedForOthersUntilTheTransactionEnds) {
  MakeTable("Kunder", {1, 2, 3, 4, 5, 6});
  mtest::ChildProcess during(LockableRecords(Dir(), 6));
  mtest::ChildProcess after(LockableRecords(Dir(), 6));
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
  table->StartTransaction();
  table->LockRecord(4);
  // The run stops before record 4; 5 and 6 are locked on their own.
  ASSERT_TRUE(table->LockRecordRun(1, 6));
  for (const std::int32_t record : {1, 2, 3, 5, 6}) {
    SCOPED_TRACE(record);
    table->LockRecord(record);
    EXPECT_TRUE(table->RecordIsLocked(record));
    EXPECT_TRUE(table->RecordIsLocked(4));
    EXPECT_EQ(ErrorOf([&] { table->LockTable(); }), ErrTableLock);
    table->UnlockRecord(record);
    EXPECT_FALSE(table->RecordIsLocked(record));
    EXPECT_TRUE(table->HoldsRecordLock(record));
  }
  table->TrimLockRuns();
  table->ReadUnlockTable();
  during.SignalChild();
  EXPECT_EQ(during.Join(), 0);
  EndTransaction(*table, /*Commit=*/true);
  after.SignalChild();
  EXPECT_EQ(after.Join(), 0b110111);
  EXPECT_FALSE(table->HoldsRecordLock(2));
  table->UnlockRecord(4);
  database->CloseTable(table, {});
}

// Files opened read-only take only the operating system's shared locks, so
// two processes can both hold one semaphore of a read-only table; a
// writable table's semaphore excludes the other process.
TEST_F(TableManagerTest, ProcessesShareTheSemaphoresOfAReadOnlyTable) {
  MakeTable("Kunder", {1});
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly);
    ASSERT_EQ(::chmod(File("morvat.lck").c_str(), readOnly ? 0444 : 0644), 0);
    mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
      TMORVATSessionManager session(GetEngineManager());
      TMORVATDatabaseManager* database = session.OpenDatabase("Data", Dir(), false, false);
      if (database->ReadOnly() != readOnly) return 1;
      TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
      if (!table->LockSemaphore(7)) return 2;
      Self.SignalParent();
      if (!Self.WaitForParent()) return 3;
      return 0;
    });
    ASSERT_TRUE(child.WaitForChild());
    Engine().SetClock(std::make_shared<mtest::TFakeClock>());
    TMORVATDatabaseManager* database = OpenDatabase();
    TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
    EXPECT_EQ(table->ReadOnly(), readOnly);
    EXPECT_EQ(table->LockSemaphore(7), readOnly);
    // Within the process the semaphore still excludes another session.
    TMORVATSessionManager other(Engine());
    TMORVATTableManager* second =
        other.OpenDatabase("Data", Dir(), false, false)->OpenTable("Kunder", "", {});
    EXPECT_FALSE(second->LockSemaphore(7));
    child.SignalChild();
    EXPECT_EQ(child.Join(), 0);
    database->CloseTable(table, {});
    Session->CloseDatabase(database);
  }
}

}  // namespace
}  // namespace morvat
