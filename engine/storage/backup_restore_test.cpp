// Backup and restore of a database's tables: the backup file's bytes, its
// header, the choice of tables, log lines and progress, other processes
// during both, and damaged backups and failures, which must leave every
// file of the database as it was.

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/test_database.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/string_list.h"
#include "testing/child_process.h"
#include "testing/engine/fake_clock.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::TBytes;
using TNames = std::vector<std::string>;
using TSnapshot = std::map<std::string, TBytes>;

// MD5 digests: of "1234567890", of the default signature "MORVATSIGN", and
// of "MORVAT_COMP", the marker of a compressed copy.
const TBytes SignatureDigest = {0xe8, 0x07, 0xf1, 0xfc, 0xf8, 0x2d, 0x13, 0x2f,
                                0x9b, 0xb0, 0x18, 0xca, 0x67, 0x38, 0xa1, 0x9f};
const TBytes DefaultSignatureDigest = {0x39, 0x12, 0x57, 0xda, 0xe1, 0x5f, 0xb9, 0x3e,
                                       0xdf, 0xbd, 0xa6, 0x81, 0x03, 0x0c, 0x8f, 0x26};
const TBytes CompressionMarker = {0xdf, 0xe2, 0xb4, 0x97, 0xf4, 0x58, 0x66, 0x28,
                                  0x01, 0xa7, 0x02, 0xf6, 0xc0, 0x11, 0x76, 0x47};

void Append(TBytes& Bytes, const TBytes& More) {
  Bytes.insert(Bytes.end(), More.begin(), More.end());
}
template <class T>
void AppendLE(TBytes& Bytes, T Value) {
  std::uint8_t raw[sizeof(T)];
  StoreLE<T>(raw, Value);
  Bytes.insert(Bytes.end(), raw, raw + sizeof raw);
}

// The names of the files that differ between two snapshots of a folder,
// missing from one of them or with other bytes.
TNames Differences(const TSnapshot& Left, const TSnapshot& Right) {
  TNames names;
  for (const auto& [name, bytes] : Left)
    if (!Right.contains(name) || Right.at(name) != bytes) names.push_back(name);
  for (const auto& [name, bytes] : Right)
    if (!Left.contains(name)) names.push_back(name);
  return names;
}

// A backup file's header, written by hand.
TBytes Header(const TBytes& Signature, std::string_view Description, const TNames& Tables,
              std::int32_t Count) {
  TBytes bytes = Signature;
  AppendLE<std::int64_t>(bytes, 45100);
  AppendLE<double>(bytes, 45293.5);
  Append(bytes, mtest::LengthPrefixed(Description));
  AppendLE<std::int32_t>(bytes, Count);
  for (const std::string& table : Tables)
    Append(bytes, mtest::LengthPrefixed(table));
  return bytes;
}

// One file of a section: its name, with the BLOB field count after a data
// file's name, its size and its bytes, stored plain.
void AppendFile(TBytes& Bytes, std::string_view Name, const std::uint32_t* BlobFields,
                const TBytes& Contents) {
  Append(Bytes, mtest::LengthPrefixed(Name));
  if (BlobFields != nullptr) AppendLE<std::uint32_t>(Bytes, *BlobFields);
  AppendLE<std::int64_t>(Bytes, static_cast<std::int64_t>(Contents.size()));
  Append(Bytes, Contents);
}

// The places of a backup file, found by walking its layout: every field's
// end, each part's contents, each compressed chunk's length field.
struct TLayout {
  std::vector<std::size_t> Boundaries;
  std::vector<std::pair<std::size_t, std::size_t>> Contents;  // offset, length
  std::vector<std::size_t> ChunkLengths;
  std::vector<std::uint8_t> Levels;  // of the compressed parts
  std::size_t Count = 0;
  std::size_t End = 0;
};

TLayout Walk(const TBytes& Bytes) {
  TLayout layout;
  std::size_t at = 0;
  const auto step = [&](std::size_t Size) {
    at += Size;
    layout.Boundaries.push_back(at);
  };
  const auto string = [&] { step(1 + Bytes.at(at)); };
  step(16 + 8 + 8);
  string();
  layout.Count = at;
  const auto count = LoadLE<std::int32_t>(&Bytes.at(at));
  step(4);
  for (std::int32_t i = 0; i < count; ++i)
    string();
  const auto part = [&] {
    const auto size = LoadLE<std::int64_t>(&Bytes.at(at));
    step(8);
    if (TBytes(Bytes.begin() + at, Bytes.begin() + at + 16) != CompressionMarker) {
      layout.Contents.emplace_back(at, size);
      step(size);
      return;
    }
    layout.Levels.push_back(Bytes.at(at + 16));
    step(17);
    // One chunk for every 65536 bytes of the file begun.
    for (std::int64_t done = 0; done < size; done += 65536) {
      layout.ChunkLengths.push_back(at);
      const auto length = LoadLE<std::uint32_t>(&Bytes.at(at));
      step(4);
      layout.Contents.emplace_back(at, length);
      step(length);
    }
  };
  for (std::int32_t i = 0; i < count; ++i) {
    string();
    const auto blobFields = LoadLE<std::uint32_t>(&Bytes.at(at));
    step(4);
    part();
    string();
    part();
    if (blobFields > 0) {
      string();
      part();
    }
  }
  layout.End = at;
  return layout;
}

class BackupTest : public mtest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Clock = std::make_shared<mtest::TFakeClock>();
    Clock->SetNow(rtl::EncodeDate(2024, 1, 2) + rtl::EncodeTime(12, 0, 0, 0));
    Engine().SetClock(Clock);
    SavedSettings = rtl::FormatSettings();
    rtl::SetFormatSettings(rtl::TFormatSettings());
    std::filesystem::create_directory(File("bk"));
  }
  void TearDown() override {
    rtl::SetFormatSettings(*SavedSettings);
    DatabaseTest::TearDown();
  }

  // The database of the folder, its log lines and progress reports caught.
  TMORVATDatabaseManager* Open(const std::string& Folder) {
    TMORVATDatabaseManager* database = Session->OpenDatabase("Data", Folder, false, false);
    Watch(*database);
    return database;
  }
  void Watch(TMORVATDatabaseManager& Database) {
    Database.OnLog = [this](const std::string& Line) { Log.push_back(Line); };
    Database.OnSteppedProgress = [this](const std::string& Status, std::uint8_t Percent) {
      Progress.emplace_back(Status, Percent);
    };
  }
  // Makes the table with records 1 to Records holding their numbers, closed.
  static void MakeTable(TMORVATDatabaseManager& Database, std::string_view Name, bool Blobs,
                        std::int32_t Records, std::string_view Password = {}) {
    TMORVATTableManager* table = Database.CreateTable(Name, NewTable(Blobs, Password), false);
    for (std::int32_t i = 1; i <= Records; ++i)
      PutAmount(*table, i, i);
    Database.CloseTable(table, {});
  }
  // The files of a folder, hidden ones too, with their bytes.
  static TSnapshot Snapshot(const std::string& Folder) {
    TSnapshot files;
    for (const auto& entry : std::filesystem::directory_iterator(Folder))
      if (entry.is_regular_file())
        files[entry.path().filename().string()] = mtest::ReadBytes(entry.path().string());
    return files;
  }
  // Makes plain tables of the folder's database with 1 to Records records
  // each, backs up the first Backed of them and closes the database, so that
  // a child process forked then shares none of its files.
  void Prepare(const std::string& Folder, const std::vector<std::pair<std::string, int>>& Tables,
               std::size_t Backed, std::uint8_t Level = 0) {
    TMORVATDatabaseManager* database = Open(Folder);
    TNames names;
    for (const auto& [name, records] : Tables) {
      MakeTable(*database, name, false, records);
      names.push_back(name);
    }
    names.resize(Backed);
    if (Backed > 0) {
      ASSERT_TRUE(database->Backup(BackupFile(), "", Level, names, false, false)) << LastLine();
    }
    Session->CloseDatabase(database);
  }
  // The operation stops at its first progress report until the child has
  // taken its turn (signalled and answered); HandedOver tells that it did.
  static void HandOverAtFirstProgress(TMORVATDatabaseManager& Database, mtest::ChildProcess& Child,
                                      bool& HandedOver) {
    HandedOver = false;
    Database.OnSteppedProgress = [&Child, &HandedOver](const std::string&, std::uint8_t) {
      if (std::exchange(HandedOver, true)) return;
      Child.SignalChild();
      EXPECT_TRUE(Child.WaitForChild());
    };
  }
  // Changes the last byte of the file.
  void Touch(std::string_view Name) const {
    TBytes bytes = mtest::ReadBytes(File(Name));
    bytes.back() ^= 0xFF;
    mtest::WriteBytes(File(Name), bytes);
  }
  // The last log line; empty when none.
  std::string LastLine() const { return Log.empty() ? std::string() : Log.back(); }
  std::string BackupFile() const { return File("bk/nightly.bak"); }

  std::shared_ptr<mtest::TFakeClock> Clock;
  std::shared_ptr<const rtl::TFormatSettings> SavedSettings;
  TNames Log;
  std::vector<std::pair<std::string, std::uint8_t>> Progress;
};

// ---------------------------------------------------------------------------
// The file

TEST_F(BackupTest, APlainBackupHoldsTheHeaderAndEachFileByteForByte) {
  Engine().SetSignature("1234567890");
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Items", /*Blobs=*/true, 3);
  MakeTable(*database, "People", /*Blobs=*/false, 2);
  ASSERT_TRUE(
      database->Backup(BackupFile(), "Nightly", 0, {"Items", Dir() + "/People.dat"}, false, false));

  TBytes expected = {0xe8, 0x07, 0xf1, 0xfc, 0xf8, 0x2d, 0x13, 0x2f, 0x9b, 0xb0, 0x18, 0xca,
                     0x67, 0x38, 0xa1, 0x9f, 0x2c, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0xb0, 0x1d, 0xe6, 0x40, 0x07, 'N',  'i',  'g',
                     'h',  't',  'l',  'y',  0x02, 0x00, 0x00, 0x00, 0x05, 'I',  't',  'e',
                     'm',  's',  0x06, 'P',  'e',  'o',  'p',  'l',  'e'};
  const std::uint32_t one = 1;
  const std::uint32_t none = 0;
  AppendFile(expected, "Items.dat", &one, mtest::ReadBytes(File("Items.dat")));
  AppendFile(expected, "Items.idx", nullptr, mtest::ReadBytes(File("Items.idx")));
  AppendFile(expected, "Items.blb", nullptr, mtest::ReadBytes(File("Items.blb")));
  AppendFile(expected, "People.dat", &none, mtest::ReadBytes(File("People.dat")));
  AppendFile(expected, "People.idx", nullptr, mtest::ReadBytes(File("People.idx")));
  EXPECT_EQ(mtest::ReadBytes(BackupFile()), expected);
  // Nothing but the backup beside it.
  EXPECT_EQ(Snapshot(File("bk")).size(), 1u);
}

// Every part of a compressed backup starts with the marker and the level,
// and a restore gives the files back byte for byte.
TEST_F(BackupTest, ACompressedBackupRestoresExactly) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Items", /*Blobs=*/true, 3000);
  MakeTable(*database, "People", /*Blobs=*/false, 2);
  ASSERT_TRUE(database->Backup(BackupFile(), "", 6, {"Items", "People"}, false, false));
  const TSnapshot before = Snapshot(Dir());
  ASSERT_GT(before.at("Items.dat").size(), 65536u) << "two chunks";
  const TBytes backup = mtest::ReadBytes(BackupFile());
  const TLayout layout = Walk(backup);
  EXPECT_EQ(layout.End, backup.size());
  EXPECT_EQ(layout.Levels, std::vector<std::uint8_t>(5, 6));
  std::size_t chunks = 0;
  for (const char* file : {"Items.dat", "Items.idx", "Items.blb", "People.dat", "People.idx"})
    chunks += (before.at(file).size() + 65535) / 65536;
  EXPECT_EQ(layout.ChunkLengths.size(), chunks);

  for (const char* file : {"Items.dat", "Items.idx", "Items.blb", "People.dat", "People.idx"})
    std::filesystem::remove(File(file));
  ASSERT_TRUE(database->Restore(BackupFile(), {"Items", "People"}, false, false)) << LastLine();
  EXPECT_EQ(Differences(Snapshot(Dir()), before), TNames{});
}

TEST_F(BackupTest, AnEncryptedTableRoundTripsAndWantsItsPassword) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Secret", /*Blobs=*/true, 5, "hemmelig");
  ASSERT_TRUE(database->Backup(BackupFile(), "", 1, {"Secret"}, false, false));
  const TSnapshot before = Snapshot(Dir());
  Touch("Secret.dat");
  ASSERT_TRUE(database->Restore(BackupFile(), {"Secret"}, false, false));
  EXPECT_EQ(Differences(Snapshot(Dir()), before), TNames{});

  // A session that does not know the password.
  Session->CloseDatabase(database);
  Session = std::make_unique<TMORVATSessionManager>(Engine());
  database = Open(Dir());
  EXPECT_FALSE(database->Backup(BackupFile(), "", 0, {"Secret"}, false, false));
  EXPECT_NE(LastLine().find("# 10498 "), std::string::npos) << LastLine();
  EXPECT_EQ(Snapshot(File("bk")).size(), 1u);
}

// The date, the description cut to 255 characters and the names; the digest
// of the default signature is taken as well as the engine's own, and a
// foreign, damaged or missing file gives false without an exception.
TEST_F(BackupTest, BackupInfoReadsTheHeaderAndNeverRaises) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Items", false, 1);
  const std::string description(300, 'x');
  ASSERT_TRUE(database->Backup(BackupFile(), description, 0, {"items.DAT"}, false, false));
  std::string read = "old";
  rtl::TDateTime date = 0;
  TNames tables = {"old"};
  ASSERT_TRUE(database->BackupInfo(BackupFile(), read, date, tables));
  EXPECT_EQ(read, std::string(255, 'x'));
  EXPECT_EQ(date, 45293.5);
  EXPECT_EQ(tables, TNames{"items"});

  Engine().SetSignature("1234567890");
  EXPECT_TRUE(database->BackupInfo(BackupFile(), read, date, tables)) << "the default signature";
  const auto info = [&](const TBytes& Bytes) {
    mtest::WriteBytes(File("bk/other.bak"), Bytes);
    tables = {"old"};
    const bool result = database->BackupInfo(File("bk/other.bak"), read, date, tables);
    if (!result) {
      EXPECT_EQ(tables, TNames{});
    }
    return result;
  };
  EXPECT_TRUE(info(Header(SignatureDigest, "x", {"A", "B"}, 2)));
  Engine().SetSignature("MORVATSIGN");
  EXPECT_FALSE(info(Header(SignatureDigest, "x", {"A"}, 1))) << "a foreign signature";
  TBytes cut = Header(DefaultSignatureDigest, "x", {"A", "B"}, 2);
  cut.pop_back();
  EXPECT_FALSE(info(cut));
  EXPECT_FALSE(info(Header(DefaultSignatureDigest, "x", {}, -1)));
  EXPECT_FALSE(database->BackupInfo(File("bk/missing.bak"), read, date, tables));
}

// ---------------------------------------------------------------------------
// Choosing tables

// Only the chosen sections are restored; the others, their BLOB parts
// included, are passed over. Names match without case, extension or path,
// and a name the backup does not hold restores nothing.
TEST_F(BackupTest, ARestoreTakesOnlyTheChosenTables) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "A", /*Blobs=*/true, 2);
  MakeTable(*database, "B", /*Blobs=*/true, 3);
  MakeTable(*database, "C", /*Blobs=*/false, 4);
  for (const std::uint8_t level : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(level));
    ASSERT_TRUE(database->Backup(BackupFile(), "", level, {"A", "B", "C"}, false, false));
    const TSnapshot saved = Snapshot(Dir());
    for (const char* file : {"A.dat", "B.dat", "C.dat", "C.idx"})
      Touch(file);
    TSnapshot changed = Snapshot(Dir());

    Log.clear();
    ASSERT_TRUE(database->Restore(BackupFile(), {"Missing", "elsewhere/c.DAT"}, false, false));
    changed["C.dat"] = saved.at("C.dat");
    changed["C.idx"] = saved.at("C.idx");
    EXPECT_EQ(Differences(Snapshot(Dir()), changed), TNames{});
    const TNames restoring = {Log.begin() + 2, Log.end() - 1};
    EXPECT_EQ(
        restoring,
        (TNames{
            "Starting restore of table c",
            "Restoring table c (data) " + std::to_string(saved.at("C.dat").size()) + " bytes",
            "Restoring table c (indexes) " + std::to_string(saved.at("C.idx").size()) + " bytes",
            "Restore of table c completed"}));

    ASSERT_TRUE(database->Restore(BackupFile(), {"Missing"}, false, false));
    EXPECT_EQ(Differences(Snapshot(Dir()), changed), TNames{});
    ASSERT_TRUE(database->Restore(BackupFile(), {"a", "B"}, false, false));
    EXPECT_EQ(Differences(Snapshot(Dir()), saved), TNames{});
  }
}

// The files come back under their stored names: into another folder, into
// the in-memory database, and over a table whose files differ from them in
// case or in number.
TEST_F(BackupTest, FilesReturnUnderTheirStoredNames) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Items", /*Blobs=*/false, 2);
  ASSERT_TRUE(database->Backup(BackupFile(), "", 0, {"Items"}, false, false));
  const TSnapshot saved = Snapshot(Dir());
  database->DeleteTable("Items");
  MakeTable(*database, "items", /*Blobs=*/true, 5);
  ASSERT_TRUE(database->Restore(BackupFile(), {"ITEMS"}, false, false)) << LastLine();
  EXPECT_EQ(Differences(Snapshot(Dir()), saved), TNames{}) << "items.blb goes with the old table";

  TMORVATDatabaseManager* memory = Session->OpenDatabase("Memory", "", false, false);
  Watch(*memory);
  ASSERT_TRUE(memory->Restore(BackupFile(), {"Items"}, false, false)) << LastLine();
  for (const char* name : {"Items.dat", "Items.idx"}) {
    TMORVATEngineFile file;
    file.SetFileName(name);
    file.SetInMemory(true);
    file.OpenFile();
    TBytes bytes(static_cast<std::size_t>(file.GetSize()));
    file.Read(bytes.data(), static_cast<std::int32_t>(bytes.size()), false);
    file.CloseFile();
    EXPECT_EQ(bytes, saved.at(name)) << name;
  }
  rtl::TStringList names;
  memory->ListTableNames(names);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], "Items");
  TMORVATTableManager* table = memory->OpenTable("Items", "", {});
  EXPECT_EQ(Amount(*table, 2), 2);
  memory->CloseTable(table, {});
}

// ---------------------------------------------------------------------------
// Log lines and progress

TEST_F(BackupTest, BothDirectionsLogEachStepAndReportProgressPerFile) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Items", /*Blobs=*/true, 3000);
  MakeTable(*database, "People", /*Blobs=*/false, 2);
  const TSnapshot files = Snapshot(Dir());
  const auto size = [&](const char* Name) { return std::to_string(files.at(Name).size()); };
  const std::string now = "1/2/2024 12:00:00 PM";
  ASSERT_TRUE(database->Backup(BackupFile(), "", 1, {"Items", "People"}, false, false));
  EXPECT_EQ(Log,
            (TNames{"Backup of database " + Dir() + " started at " + now,
                    "Backup file " + BackupFile() + " created", "Starting backup of table Items",
                    "Backing up table Items (data) " + size("Items.dat") + " bytes",
                    "Backing up table Items (index) " + size("Items.idx") + " bytes",
                    "Backing up table Items (BLOBs) " + size("Items.blb") + " bytes",
                    "Backup of table Items completed", "Starting backup of table People",
                    "Backing up table People (data) " + size("People.dat") + " bytes",
                    "Backing up table People (index) " + size("People.idx") + " bytes",
                    "Backup of table People completed",
                    "Backup of database " + Dir() + " completed at " + now}));
  const auto checkProgress = [&] {
    // Per file: 0 first, then steps of at least ProgressPercent, one 100.
    const TNames statuses = {"Items (data)", "Items (indexes)", "Items (BLOBs)", "People (data)",
                             "People (indexes)"};
    std::size_t at = 0;
    for (const std::string& status : statuses) {
      SCOPED_TRACE(status);
      ASSERT_LT(at, Progress.size());
      EXPECT_EQ(Progress[at], std::make_pair(status, std::uint8_t{0}));
      std::vector<int> steps;
      for (++at; at < Progress.size() && Progress[at].first == status; ++at)
        steps.push_back(Progress[at].second);
      ASSERT_FALSE(steps.empty());
      EXPECT_EQ(steps.back(), 100);
      int last = 0;
      for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        EXPECT_GE(steps[i], last + database->ProgressPercent());
        last = steps[i];
      }
      EXPECT_GT(100, last);
    }
    EXPECT_EQ(at, Progress.size());
  };
  checkProgress();
  EXPECT_GT(Progress[1].second, 0) << "a step within the data file";
  EXPECT_LT(Progress[1].second, 100);

  Log.clear();
  Progress.clear();
  ASSERT_TRUE(database->Restore(BackupFile(), {"Items", "People"}, false, false));
  EXPECT_EQ(Log, (TNames{"Restore of database " + Dir() + " started at " + now,
                         "Backup file " + BackupFile() + " read", "Starting restore of table Items",
                         "Restoring table Items (data) " + size("Items.dat") + " bytes",
                         "Restoring table Items (indexes) " + size("Items.idx") + " bytes",
                         "Restoring table Items (BLOBs) " + size("Items.blb") + " bytes",
                         "Restore of table Items completed", "Starting restore of table People",
                         "Restoring table People (data) " + size("People.dat") + " bytes",
                         "Restoring table People (indexes) " + size("People.idx") + " bytes",
                         "Restore of table People completed",
                         "Restore of database " + Dir() + " completed at " + now}));
  checkProgress();
}

// ---------------------------------------------------------------------------
// Transactions, names and tables that cannot be had

// A running transaction is committed first and its changes are in the
// backup; a commit that fails is raised, not reported by the result.
TEST_F(BackupTest, ARunningTransactionIsCommittedFirst) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Items", false, 2);
  database->StartTransaction({"Items"});
  PutAmount(*database->TableManager(0), 1, 100);
  ASSERT_TRUE(database->Backup(BackupFile(), "", 0, {"Items"}, false, false));
  EXPECT_FALSE(database->InTransaction());
  EXPECT_EQ(mtest::ReadBytes(BackupFile()).size(), Walk(mtest::ReadBytes(BackupFile())).End);
  TMORVATTableManager* table = database->OpenTable("Items", "", {});
  table->WriteLockTable();
  PutAmount(*table, 1, 5);
  table->FlushBuffers();
  table->WriteUnlockTable();
  database->CloseTable(table, {});
  ASSERT_TRUE(database->Restore(BackupFile(), {"Items"}, false, false));
  table = database->OpenTable("Items", "", {});
  EXPECT_EQ(Amount(*table, 1), 100);
  database->CloseTable(table, {});

  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  faults->SetFilter([](std::string_view Name) { return Name.ends_with("Items.dat"); });
  Session->CloseDatabase(database);
  database = Open(Dir());
  database->StartTransaction({"Items"});
  PutAmount(*database->TableManager(0), 1, 7);
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::IOError);
  const TBytes backup = mtest::ReadBytes(BackupFile());
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    Log.clear();
    EXPECT_EQ(mtest::ErrorOf([&] {
                if (restore) {
                  database->Restore(BackupFile(), {"Items"}, false, false);
                } else {
                  database->Backup(BackupFile(), "", 0, {"Items"}, false, false);
                }
              }),
              ErrWritingFile);
    EXPECT_TRUE(Log.empty());
    EXPECT_EQ(mtest::ReadBytes(BackupFile()), backup);
  }
  database->RollbackTransaction();
}

// A backup name that is a file of the database, a missing table and a
// read-only database are refused before anything is written.
TEST_F(BackupTest, WhatCannotBeDoneIsRefusedBeforeAnythingIsWritten) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Items", false, 1);
  // Listed in the lock file.
  database->CloseTable(database->OpenTable("Items", "", {}), {});
  const TSnapshot before = Snapshot(Dir());
  std::filesystem::create_directory_symlink(Dir(), File("bk/link"));
  struct TCase {
    std::string BackupName;
    TNames Tables;
    const char* Error;
  };
  const TCase cases[] = {
      {File("Items.dat"), {"Items"}, "# 11013 "},
      {File("Other.IDX"), {"Items"}, "# 11013 "},
      {File("bk/link/MORVAT.LCK"), {"Items"}, "# 11013 "},
      {File("bk/../Items.blb"), {"Items"}, "# 11013 "},
      {BackupFile(), {"Items", "Missing"}, "# 11010 "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.BackupName);
    EXPECT_FALSE(database->Backup(c.BackupName, "", 0, c.Tables, false, false));
    EXPECT_NE(LastLine().find(c.Error), std::string::npos) << LastLine();
    EXPECT_EQ(Differences(Snapshot(Dir()), before), TNames{});
    EXPECT_TRUE(Snapshot(File("bk")).empty());
  }
  // A name elsewhere with a table's extension is no file of the database.
  EXPECT_TRUE(database->Backup(File("bk/Items.dat"), "", 0, {"Items"}, false, false));

  Session->CloseDatabase(database);
  ASSERT_EQ(::chmod(File("morvat.lck").c_str(), 0444), 0);
  database = Open(Dir());
  ASSERT_TRUE(database->ReadOnly());
  EXPECT_TRUE(database->Backup(BackupFile(), "", 0, {"Items"}, false, false));
  EXPECT_FALSE(database->Restore(BackupFile(), {"Items"}, false, false));
  EXPECT_NE(LastLine().find("# 11013 "), std::string::npos) << LastLine();
  EXPECT_EQ(Differences(Snapshot(Dir()), before), TNames{});
}

// A table kept open here without users is closed and restored; one in use
// here, or in another session, is refused and nothing is replaced, also
// when another table of the restore was swapped already.
TEST_F(BackupTest, TablesInUseAreRefusedAndKeptTablesAreClosed) {
  TMORVATDatabaseManager* database = Session->OpenDatabase("Data", Dir(), true, false);
  Watch(*database);
  MakeTable(*database, "A", false, 1);
  MakeTable(*database, "B", true, 1);
  ASSERT_TRUE(database->Backup(BackupFile(), "", 0, {"A", "B"}, false, false));
  Touch("A.dat");
  Touch("B.dat");
  const TSnapshot changed = Snapshot(Dir());

  TMORVATTableManager* used = database->OpenTable("B", "", {});
  EXPECT_FALSE(database->Restore(BackupFile(), {"A", "B"}, false, false));
  EXPECT_NE(LastLine().find("# 11013 "), std::string::npos) << LastLine();
  EXPECT_EQ(Differences(Snapshot(Dir()), changed), TNames{});
  database->CloseTable(used, {});
  EXPECT_TRUE(used->IsOpen()) << "kept";

  auto other = std::make_unique<TMORVATSessionManager>(Engine());
  TMORVATTableManager* theirs =
      other->OpenDatabase("Data", Dir(), false, false)->OpenTable("B", "", {});
  theirs->ReadUnlockTable();
  EXPECT_FALSE(database->Restore(BackupFile(), {"A", "B"}, false, false));
  EXPECT_NE(LastLine().find("# 11013 "), std::string::npos) << LastLine();
  EXPECT_EQ(Differences(Snapshot(Dir()), changed), TNames{});
  other.reset();

  ASSERT_TRUE(database->Restore(BackupFile(), {"A", "B"}, false, false)) << LastLine();
  EXPECT_FALSE(database->HasOpenTables());
  TMORVATTableManager* table = database->OpenTable("B", "", {});
  EXPECT_EQ(Amount(*table, 1), 1);
  database->CloseTable(table, {});
}

// ---------------------------------------------------------------------------
// Damaged backups

class DamagedBackupTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    Database = Open(Dir());
    MakeTable(*Database, "Items", /*Blobs=*/true, 3000);
    MakeTable(*Database, "People", /*Blobs=*/false, 2);
    // The tables join the lock file's list.
    ASSERT_TRUE(Database->Backup(BackupFile(), "", 1, {"Items", "People"}, false, false));
    Before = Snapshot(Dir());
  }

  // Restores from the bytes: false, the code in the log line, and every
  // file of the database as it was.
  void ExpectRefused(const TBytes& Bytes, std::string_view Code) {
    mtest::WriteBytes(File("bk/damaged.bak"), Bytes);
    EXPECT_FALSE(
        Database->Restore(File("bk/damaged.bak"), {"Items", "People", "Odd"}, false, false));
    EXPECT_NE(LastLine().find("# " + std::string(Code) + " "), std::string::npos) << LastLine();
    EXPECT_EQ(Differences(Snapshot(Dir()), Before), TNames{});
  }

  TMORVATDatabaseManager* Database = nullptr;
  TSnapshot Before;
};

// A backup cut at every boundary of its layout and inside every field and
// part; with compression also exactly between two chunks.
TEST_F(DamagedBackupTest, ABackupCutShortIsRefused) {
  for (const std::uint8_t level : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(level));
    ASSERT_TRUE(Database->Backup(BackupFile(), "", level, {"Items", "People"}, false, false));
    const TBytes whole = mtest::ReadBytes(BackupFile());
    const TLayout layout = Walk(whole);
    std::vector<std::size_t> cuts;
    std::size_t previous = 0;
    for (const std::size_t boundary : layout.Boundaries) {
      cuts.push_back(boundary);
      if (boundary > previous + 1) cuts.push_back((previous + boundary) / 2);
      previous = boundary;
    }
    for (const std::size_t cut : cuts) {
      if (cut >= whole.size()) continue;
      SCOPED_TRACE(cut);
      ExpectRefused(TBytes(whole.begin(), whole.begin() + cut), "9217");
    }
  }
}

TEST_F(DamagedBackupTest, DamagedChunksAndCountsAreRefused) {
  const TBytes whole = mtest::ReadBytes(BackupFile());
  const TLayout layout = Walk(whole);
  TBytes oversized = whole;
  StoreLE<std::uint32_t>(&oversized[layout.ChunkLengths[1]], 0x7FFFFFF0);
  ExpectRefused(oversized, "15002");
  TBytes corrupt = whole;
  const auto [offset, length] = layout.Contents[1];
  for (std::size_t i = offset + 2; i < offset + length; i += 7)
    corrupt[i] ^= 0x5A;
  ExpectRefused(corrupt, "15002");
  TBytes negative = whole;
  StoreLE<std::int32_t>(&negative[layout.Count], -1);
  ExpectRefused(negative, "12036");
}

// Stored names that would reach outside the directory or another table's
// files are refused before anything is written.
TEST_F(DamagedBackupTest, StoredNamesAreChecked) {
  const TBytes contents(600, 0x11);
  const std::uint32_t none = 0;
  const std::uint32_t one = 1;
  struct TFileName {
    std::string Name;
    const std::uint32_t* BlobFields;
  };
  struct TCase {
    const char* Name;
    std::vector<TFileName> Files;  // the sections' files, in order
    std::int32_t Tables;
  };
  const TCase cases[] = {
      {"a parent folder", {{"../Items.dat", &none}, {"../Items.idx", nullptr}}, 1},
      {"a folder", {{"sub/Items.dat", &none}, {"sub/Items.idx", nullptr}}, 1},
      {"a backslash", {{"sub\\Items.dat", &none}, {"sub\\Items.idx", nullptr}}, 1},
      {"a colon", {{"c:Items.dat", &none}, {"c:Items.idx", nullptr}}, 1},
      {"a control byte", {{"It\x01ms.dat", &none}, {"It\x01ms.idx", nullptr}}, 1},
      {"dot", {{".", &none}, {"Items.idx", nullptr}}, 1},
      {"dot dot", {{"..", &none}, {"Items.idx", nullptr}}, 1},
      {"empty", {{"", &none}, {"Items.idx", nullptr}}, 1},
      {"no extension", {{"Items", &none}, {"Items.idx", nullptr}}, 1},
      {"no base", {{".dat", &none}, {".idx", nullptr}}, 1},
      {"the lock file", {{"MORVAT.lck", &none}, {"MORVAT.idx", nullptr}}, 1},
      {"an index outside", {{"Items.dat", &none}, {"../Items.idx", nullptr}}, 1},
      {"an index of another table", {{"Items.dat", &none}, {"People.idx", nullptr}}, 1},
      {"an index named as the data", {{"Items.dat", &none}, {"Items.DAT", nullptr}}, 1},
      {"a BLOB file of another table",
       {{"Items.dat", &one}, {"Items.idx", nullptr}, {"People.blb", nullptr}},
       1},
      {"a BLOB file named as the index",
       {{"Items.dat", &one}, {"Items.idx", nullptr}, {"Items.idx", nullptr}},
       1},
      {"a second section of a table",
       {{"Items.dat", &none}, {"Items.idx", nullptr}, {"items.dat", &none}, {"items.idx", nullptr}},
       2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes bytes = Header(DefaultSignatureDigest, "", TNames(c.Tables, "T"), c.Tables);
    for (const TFileName& file : c.Files)
      AppendFile(bytes, file.Name, file.BlobFields, contents);
    ExpectRefused(bytes, "12036");
  }
  // Dots inside a name are no folder.
  TBytes odd = Header(DefaultSignatureDigest, "", {"Odd..x"}, 1);
  AppendFile(odd, "Odd..x.dat", &none, contents);
  AppendFile(odd, "Odd..x.idx", nullptr, contents);
  mtest::WriteBytes(File("bk/odd.bak"), odd);
  EXPECT_TRUE(Database->Restore(File("bk/odd.bak"), {"Odd..x"}, false, false)) << LastLine();
  EXPECT_EQ(mtest::ReadBytes(File("Odd..x.idx")), contents);
}

// ---------------------------------------------------------------------------
// Failures of writes

// A backup whose Nth write or flush fails leaves the file of the backup
// name as it was and nothing beside it; the first run without a failure
// puts the new backup in its place.
TEST_F(BackupTest, AFailedWriteLeavesTheOldBackup) {
  TMORVATDatabaseManager* database = Open(Dir());
  MakeTable(*database, "Items", /*Blobs=*/true, 3000);
  MakeTable(*database, "People", /*Blobs=*/false, 2);
  const TBytes old = {'o', 'l', 'd'};
  for (const mtest::TFileCall call :
       {mtest::TFileCall::Write, mtest::TFileCall::Truncate, mtest::TFileCall::Flush}) {
    auto faults = std::make_shared<mtest::TFileFaults>();
    Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
    faults->SetFilter([this](std::string_view Name) { return Name.starts_with(File("bk/")); });
    for (std::int32_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      mtest::WriteBytes(BackupFile(), old);
      const std::int32_t injected = faults->Injected();
      faults->FailCall(call, faults->Count(call) + n, mtest::TFileFault::DiskFull);
      const bool done = database->Backup(BackupFile(), "", 1, {"Items", "People"}, false, false);
      EXPECT_EQ(Snapshot(File("bk")).size(), 1u);
      if (faults->Injected() == injected) {
        EXPECT_TRUE(done);
        EXPECT_EQ(Walk(mtest::ReadBytes(BackupFile())).End, mtest::ReadBytes(BackupFile()).size());
        break;
      }
      EXPECT_FALSE(done);
      EXPECT_EQ(mtest::ReadBytes(BackupFile()), old);
    }
  }
}

// A restore whose Nth write or flush fails replaces nothing and leaves no
// file behind.
TEST_F(DamagedBackupTest, ARestoreWithAFailedWriteReplacesNothing) {
  Touch("Items.dat");
  Before = Snapshot(Dir());
  for (const mtest::TFileCall call :
       {mtest::TFileCall::Write, mtest::TFileCall::Truncate, mtest::TFileCall::Flush}) {
    auto faults = std::make_shared<mtest::TFileFaults>();
    Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
    faults->SetFilter([this](std::string_view Name) { return Name.starts_with(Dir() + "/."); });
    for (std::int32_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      const std::int32_t injected = faults->Injected();
      faults->FailCall(call, faults->Count(call) + n, mtest::TFileFault::DiskFull);
      const bool done = Database->Restore(BackupFile(), {"Items", "People"}, false, false);
      if (faults->Injected() == injected) {
        EXPECT_TRUE(done);
        EXPECT_NE(Differences(Snapshot(Dir()), Before), TNames{});
        Touch("Items.dat");
        break;
      }
      EXPECT_FALSE(done);
      EXPECT_EQ(Differences(Snapshot(Dir()), Before), TNames{});
    }
  }
}

// ---------------------------------------------------------------------------
// Other processes

// During a backup another process reads the tables but cannot write them;
// once it ends, it can.
TEST_F(BackupTest, DuringABackupAnotherProcessReadsButCannotWrite) {
  Prepare(Dir(), {{"Items", 3000}}, 0);
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 1;
    TMORVATSessionManager session(GetEngineManager());
    TMORVATTableManager* table =
        session.OpenDatabase("Data", Dir(), false, false)->OpenTable("Items", "", {});
    if (Amount(*table, 3000) != 3000) return 2;
    table->ReadUnlockTable();
    if (mtest::ErrorOf([&] { table->WriteLockTable(); }) != ErrTableWriteLock) return 3;
    Self.SignalParent();
    if (!Self.WaitForParent()) return 4;
    if (mtest::ErrorOf([&] { table->WriteLockTable(); }) != 0) return 5;
    table->WriteUnlockTable();
    return 0;
  });
  TMORVATDatabaseManager* database = Open(Dir());
  bool signalled = false;
  HandOverAtFirstProgress(*database, child, signalled);
  EXPECT_TRUE(database->Backup(BackupFile(), "", 0, {"Items"}, false, false)) << LastLine();
  EXPECT_TRUE(signalled);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

// During a restore another process reads no table of the database.
TEST_F(BackupTest, DuringARestoreAnotherProcessCannotRead) {
  Prepare(Dir(), {{"A", 3000}, {"B", 1}}, 1);
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATTableManager* table =
        session.OpenDatabase("Data", Dir(), false, false)->OpenTable("B", "", {});
    table->ReadUnlockTable();
    Self.SignalParent();
    if (!Self.WaitForParent()) return 1;
    if (mtest::ErrorOf([&] { table->ReadLockTable(); }) != ErrTableReadLock) return 2;
    Self.SignalParent();
    if (!Self.WaitForParent()) return 3;
    if (mtest::ErrorOf([&] { table->ReadLockTable(); }) != 0) return 4;
    table->ReadUnlockTable();
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  TMORVATDatabaseManager* database = Open(Dir());
  bool signalled = false;
  HandOverAtFirstProgress(*database, child, signalled);
  EXPECT_TRUE(database->Restore(BackupFile(), {"A"}, false, false)) << LastLine();
  EXPECT_TRUE(signalled);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

// A table another process holds open is not restored; a transaction of
// another process makes the lock wait run out (10229) in both directions.
TEST_F(BackupTest, AnotherProcessesTableOrTransactionStopsTheRestore) {
  Prepare(Dir(), {{"A", 1}}, 1);
  Touch("A.dat");
  const TSnapshot before = Snapshot(Dir());
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", Dir(), false, false);
    TMORVATTableManager* table = database->OpenTable("A", "", {});
    table->ReadUnlockTable();
    Self.SignalParent();
    if (!Self.WaitForParent()) return 1;
    database->CloseTable(table, {});
    database->StartTransaction({"A"});
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    database->RollbackTransaction();
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  TMORVATDatabaseManager* database = Open(Dir());
  EXPECT_FALSE(database->Restore(BackupFile(), {"A"}, false, false));
  EXPECT_NE(LastLine().find("# 11013 "), std::string::npos) << LastLine();
  EXPECT_EQ(Differences(Snapshot(Dir()), before), TNames{});

  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_FALSE(database->Backup(File("bk/new.bak"), "", 0, {"A"}, false, false));
  EXPECT_NE(LastLine().find("# 10229 "), std::string::npos) << LastLine();
  EXPECT_FALSE(database->Restore(BackupFile(), {"A"}, false, false));
  EXPECT_NE(LastLine().find("# 10229 "), std::string::npos) << LastLine();
  EXPECT_EQ(Differences(Snapshot(Dir()), before), TNames{});
  EXPECT_EQ(Snapshot(File("bk")).size(), 1u);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

// A restored table that the lock file did not list opens in another process.
TEST_F(BackupTest, ARestoredTableOpensInAnotherProcess) {
  std::filesystem::create_directory(File("copy"));
  Prepare(Dir(), {{"Items", 2}}, 1, /*Level=*/1);
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 1;
    TMORVATSessionManager session(GetEngineManager());
    TMORVATTableManager* table =
        session.OpenDatabase("Copy", File("copy"), false, false)->OpenTable("Items", "", {});
    return Amount(*table, 2) == 2 ? 0 : 2;
  });
  TMORVATDatabaseManager* copy = Open(File("copy"));
  ASSERT_TRUE(copy->Restore(BackupFile(), {"Items"}, false, false)) << LastLine();
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

}  // namespace
}  // namespace morvat
