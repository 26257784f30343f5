// Upgrade of tables of the old formats. The old files come from the test
// writer of old tables; the new files are compared with bytes laid out here
// by hand, offset by offset, as the current formats define them.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/md5.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_exchange.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_file_header.h"
#include "engine/storage/table_password.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/math_error.h"
#include "testing/engine/faulty_file.h"
#include "testing/engine/old_table_writer.h"

namespace mtest {
namespace {

using morvat::LoadLE;
using morvat::StoreLE;

constexpr const char* TableName = "Kunder";

// ---------------------------------------------------------------------------
// Bytes laid out by hand

template <class T>
void Put(std::string& Bytes, std::size_t Offset, T Value) {
  StoreLE<T>(Bytes.data() + Offset, Value);
}
template <class T>
T Get(const std::string& Bytes, std::size_t Offset) {
  EXPECT_LE(Offset + sizeof(T), Bytes.size());
  return Offset + sizeof(T) <= Bytes.size() ? LoadLE<T>(Bytes.data() + Offset) : T{};
}
void PutText(std::string& Bytes, std::size_t Offset, std::string_view Text) {
  Bytes[Offset] = static_cast<char>(Text.size());
  std::memcpy(Bytes.data() + Offset + 1, Text.data(), Text.size());
}
void PutDigest(std::string& Bytes, std::size_t Offset, const morvat::TMD5Digest& Digest) {
  std::memcpy(Bytes.data() + Offset, Digest.Bytes.data(), 16);
}

// A stored field definition of 768 bytes.
struct TGoldenField {
  std::int16_t Number;
  std::string Name;
  std::uint8_t Type;
  std::uint8_t SubType;
  std::uint16_t Length;
  std::uint8_t Decimals;
  std::uint16_t DataSize;
  std::uint16_t Offset;
  bool Required = false;
  std::uint8_t CharCase = 0;
  std::string Minimum;
  std::string Maximum;
  std::string Default;
  std::string Description;
};

std::string GoldenField(const TGoldenField& Field) {
  std::string bytes(768, '\0');
  Put<std::int16_t>(bytes, 0, Field.Number);
  PutText(bytes, 2, Field.Name);
  PutText(bytes, 63, Field.Description);
  bytes[164] = static_cast<char>(Field.Type);
  bytes[165] = static_cast<char>(Field.SubType);
  Put<std::uint16_t>(bytes, 166, Field.Length);
  bytes[168] = static_cast<char>(Field.Decimals);
  Put<std::uint16_t>(bytes, 169, Field.DataSize);
  bytes[171] = static_cast<char>(Field.Decimals);
  Put<std::uint16_t>(bytes, 172, Field.Offset);
  bytes[174] = Field.Required;
  bytes[175] = static_cast<char>(Field.CharCase);
  PutText(bytes, 176, Field.Minimum);
  PutText(bytes, 277, Field.Maximum);
  PutText(bytes, 378, Field.Default);
  return bytes;
}

// A stored index definition of 768 bytes.
std::string GoldenIndex(std::string_view Name, std::uint16_t KeySize, bool Descending,
                        bool CaseInsensitive, bool Unique, std::uint8_t Compression,
                        std::vector<std::int16_t> Fields, bool NoKeyStatistics = false) {
  std::string bytes(768, '\0');
  PutText(bytes, 0, Name);
  Put<std::uint16_t>(bytes, 61, KeySize);
  bytes[126] = Descending;
  bytes[127] = CaseInsensitive;
  bytes[128] = Unique;
  bytes[129] = static_cast<char>(Compression);
  bytes[130] = static_cast<char>(Fields.size());
  for (std::size_t k = 0; k < Fields.size(); ++k) {
    bytes[131 + k] = Descending;
    Put<std::int16_t>(bytes, 259 + 2 * k, Fields[k]);
  }
  bytes[515] = NoKeyStatistics;
  return bytes;
}

// ---------------------------------------------------------------------------
// The fixture table of every old version: eight fields, four slots (the
// second deleted), two BLOB fields with a BLOB of three blocks.

// The new record: 25 + 22 + 5 + 35 + 5 + 9 + 9 + 9 + 5 = 124, so 128 bytes.
constexpr std::uint16_t NewRecordLength = 128;
constexpr std::size_t NewDataStart = 512 + 8 * 768;
// Offsets of the fields' null flags in the new record.
constexpr std::uint16_t NavnAt = 25, IdAt = 47, BeloebAt = 52, DatoAt = 87, StempelAt = 92,
                        NoteAt = 101, BilledeAt = 110, NummerAt = 119;

const std::string LongNote = [] {
  std::string text;
  for (int i = 0; text.size() < 1200; ++i)
    text += "Linje " + std::to_string(i) + " af en lang note. ";
  return text;
}();

TOldTable FixtureTable(std::uint8_t Version, bool Encrypted = false) {
  TOldTable table;
  table.Version = Version;
  table.UpdateStamp = 41;
  table.BlobBlockSize = 512;
  table.NextFreeRecord = 2;
  table.LastID = 17;
  table.LastUpdate = 45000.25;
  table.Description = "Kundekartotek";
  table.Encrypted = Encrypted;
  table.Password = Encrypted ? "hemmelig" : "";
  table.UserMajorVersion = 3;
  table.UserMinorVersion = 9;
  table.LastBlobSignature = 77;
  const bool v5 = Version == 5;
  table.Fields = {
      {.Name = "Navn",
       .DataType = 1,
       .Length = 20,
       .Required = true,
       .CharCase = 2,
       .Description = "Kundens navn",
       .Minimum = "A",
       .Default = "Ukendt"},
      {.Name = "recordid", .DataType = 6, .Minimum = "0", .Maximum = "1000"},
      {.Name = "Beloeb",
       .DataType = 8,
       .Decimals = 2,
       .BcdScale = 2,
       .Maximum = "99999.5",
       .Default = "12.25"},
      {.Name = "Dato", .DataType = 2, .Default = v5 ? "CURRENT_DATE" : "date"},
      {.Name = "Stempel", .DataType = 11, .Default = v5 ? "CURRENT_TIMESTAMP" : "Now"},
      {.Name = "Note", .DataType = 3, .SubType = 22},
      {.Name = "Billede", .DataType = 3, .SubType = 5},
      {.Name = "Nummer", .DataType = 6, .SubType = 29},
  };
  const auto bcd = [&](std::int64_t ScaledWithPlaces, std::int64_t Currency) {
    if (!v5) return OldBcd(ScaledWithPlaces);
    std::string bytes(34, '\0');
    morvat::CurrencyToBcd(2, bytes.data(), Currency);
    return bytes;
  };
  table.Records = {
      {.ID = 5,
       .Values = {OldString("Alfa", 20), OldInt32(100), bcd(123452, 1234500), OldInt32(738000),
                  OldDouble(738000.0 * 86400000), std::string("kort note"),
                  std::string("\x01\x02\x03", 3), std::nullopt}},
      {.Status = 1,
       .Number = 0,
       .ID = 6,
       .Values = {OldString("Slettet", 20), OldInt32(2), std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, OldInt32(2)}},
      {.ID = 9,
       .Values = {OldString("Bravo", 20), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  LongNote, std::nullopt, OldInt32(3)}},
      {.ID = 17,
       .Values = {OldString("Charlie", 20), OldInt32(-7), bcd(-4502, -45000), std::nullopt,
                  std::nullopt, std::string(), std::nullopt, OldInt32(4)}},
  };
  table.Indexes = {
      {.Name = "", .KeySize = 22, .Unique = true, .Compression = 1, .Fields = {1}},
      {.Name = "Beloeb", .KeySize = 35, .Descending = true, .Fields = {3, 1}},
  };
  table.AutoPrimaryIndex = Version >= 3;
  table.IndexStamp = 12;
  table.BlobStamp = 33;
  table.FreeBlocks = 1;
  if (v5) {
    table.TextFields = {1, 6};
    table.ParameterPages = {{.PageNumber = 3, .Data = "first page of words"},
                            {.PageNumber = 1, .Data = "second page"}};
  }
  return table;
}

// The expected new data header of the fixture.
std::string GoldenDataHeader(const TOldTable& Old, const morvat::TMD5Digest& PasswordDigest) {
  std::string bytes(512, '\0');
  Put<std::int32_t>(bytes, 0, Old.UpdateStamp);
  bytes[8] = 6;
  PutDigest(bytes, 9, morvat::GetEngineManager().SignatureDigest());
  Put<std::int32_t>(bytes, 25, Old.NextFreeRecord);
  Put<std::int32_t>(bytes, 29, static_cast<std::int32_t>(Old.Records.size() + 1));
  Put<std::int32_t>(bytes, 33, Old.LastID);
  Put<std::int32_t>(bytes, 37, Old.LastID);
  Put<std::int32_t>(bytes, 41, 0);
  Put<std::uint16_t>(bytes, 45, NewRecordLength);
  Put<std::uint16_t>(bytes, 47, 8);
  Put<std::uint16_t>(bytes, 49, 2);
  Put<std::int32_t>(bytes, 51, Old.BlobBlockSize + (8 - Old.BlobBlockSize % 8) % 8);
  // Before version 4 the BLOB field count times the slots.
  Put<std::int32_t>(bytes, 55, Old.Version < 4 ? 2 * 4 : Old.LastBlobSignature);
  Put<std::int32_t>(bytes, 59, 4096);
  Put<double>(bytes, 63, Old.LastUpdate - 693594);
  PutText(bytes, 71, Old.Description);
  bytes[172] = Old.Encrypted;
  if (Old.Encrypted) PutDigest(bytes, 173, PasswordDigest);
  Put<std::int32_t>(bytes, 189, Old.LanguageID | (Old.SortID << 16));
  Put<std::uint16_t>(bytes, 193, Old.UserMajorVersion);
  Put<std::uint16_t>(bytes, 195, Old.UserMinorVersion);
  return bytes;
}

std::string GoldenDefinitions(std::uint8_t Version) {
  const bool v5 = Version == 5;
  const std::uint8_t charCase = Version >= 4 ? 2 : 0;
  // Texts before version 5 in the engine's own forms.
  return GoldenField({1, "Navn", 1, 0, 20, 0, 21, NavnAt, true, charCase, "A", "", "Ukendt",
                      "Kundens navn"}) +
         GoldenField({2, "_recordid", 6, 0, 0, 0, 4, IdAt, false, 0, "0", "1000", ""}) +
         GoldenField({3, "Beloeb", 8, 0, 0, 2, 34, BeloebAt, false, 0, "",
                      v5 ? "99999.5" : "99999.5", "12.25"}) +
         GoldenField({4, "Dato", 2, 0, 0, 0, 4, DatoAt, false, 0, "", "", "CURRENT_DATE"}) +
         GoldenField(
             {5, "Stempel", 11, 0, 0, 0, 8, StempelAt, false, 0, "", "", "CURRENT_TIMESTAMP"}) +
         GoldenField({6, "Note", 3, 22, 0, 0, 8, NoteAt}) +
         GoldenField({7, "Billede", 3, 0, 0, 0, 8, BilledeAt}) +
         GoldenField({8, "Nummer", 6, 29, 0, 0, 4, NummerAt});
}

// ---------------------------------------------------------------------------

struct TUpgradeRun {
  std::vector<std::string> Log;
  // Each step's status as it first came, in order, and the last percentage.
  std::vector<std::pair<std::string, int>> Steps;
  // The work files as the repair found them, and the work cursor's names.
  std::optional<std::string> RepairData, RepairIndex, RepairBlob;
  std::string RepairTableName, RepairWorkName;
  bool RepairSendProgress = false, RepairSendLog = false;
  int RepairCalls = 0;
};

class TableUpgradeTest : public CursorTest {
 protected:
  morvat::TMORVATDatabaseManager& Database() { return Memory ? *MemoryDb() : Db(); }
  morvat::TMORVATDatabaseManager* MemoryDb() {
    if (InMemory == nullptr) InMemory = OpenMemory();
    return InMemory;
  }

  std::string Path(std::string_view Name) { return Database().Directory() + std::string(Name); }

  void PutFile(std::string_view Name, const std::string& Bytes) {
    morvat::TMORVATEngineFile file;
    file.SetFileName(Path(Name));
    file.SetInMemory(Database().InMemory());
    file.CreateFile();
    if (!Bytes.empty())
      morvat::WriteFileAt(file, 0, Bytes.data(), static_cast<std::int32_t>(Bytes.size()));
    file.CloseFile();
  }
  std::optional<std::string> GetFile(std::string_view Name) {
    morvat::TMORVATEngineFile file;
    file.SetFileName(Path(Name));
    file.SetInMemory(Database().InMemory());
    if (!file.Exists()) return std::nullopt;
    file.OpenFile();
    std::string bytes(static_cast<std::size_t>(file.GetSize()), '\0');
    if (!bytes.empty())
      morvat::ReadFileAt(file, 0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    file.CloseFile();
    return bytes;
  }
  std::string File(std::string_view Name) {
    std::optional<std::string> bytes = GetFile(Name);
    EXPECT_TRUE(bytes.has_value()) << Name;
    return bytes.value_or(std::string());
  }

  TOldTableFiles Install(const TOldTable& Table, std::string_view Name = TableName) {
    TOldTableFiles files = WriteOldTable(Table);
    PutFile(std::string(Name) + ".dat", files.Data);
    if (!files.Index.empty()) PutFile(std::string(Name) + ".idx", files.Index);
    if (!files.Blob.empty()) PutFile(std::string(Name) + ".blb", files.Blob);
    return files;
  }

  // The names of the files in the test's folder but the lock file.
  std::set<std::string> FolderFiles() { return ::mtest::FolderFiles(Dir()); }

  // Upgrades the table with an exclusive cursor whose repair captures the
  // work files.
  TUpgradeRun Upgrade(std::string_view Name = TableName,
                      const std::function<void(morvat::TMORVATCursor&)>& Setup = {}) {
    TUpgradeRun run;
    auto* cursor = new morvat::TMORVATCursor(Database());
    cursor->SetTableName(Name);
    cursor->SetExclusive(true);
    cursor->OnLog = [&run](const std::string& Line) { run.Log.push_back(Line); };
    cursor->OnSteppedProgress = [&run](const std::string& Status, std::uint8_t Percent) {
      if (run.Steps.empty() || run.Steps.back().first != Status) run.Steps.emplace_back(Status, 0);
      run.Steps.back().second = Percent;
    };
    cursor->UpgradeRepair = [this, &run](morvat::TMORVATCursor& Work, bool SendProgress,
                                         bool SendLog) {
      ++run.RepairCalls;
      EXPECT_FALSE(Work.IsOpen());
      EXPECT_TRUE(Work.Exclusive());
      run.RepairTableName = Work.ProperTableName();
      run.RepairWorkName = Work.TableName();
      run.RepairSendProgress = SendProgress;
      run.RepairSendLog = SendLog;
      run.RepairData = GetFile(Work.TableName() + ".dat");
      run.RepairIndex = GetFile(Work.TableName() + ".idx");
      run.RepairBlob = GetFile(Work.TableName() + ".blb");
    };
    if (Setup) Setup(*cursor);
    try {
      cursor->UpgradeTable(/*SendProgress=*/true, /*SendLog=*/false);
    } catch (...) {
      EXPECT_FALSE(cursor->OnLog) << "the handlers are cleared also after a failure";
      delete cursor;
      throw;
    }
    EXPECT_FALSE(cursor->OnLog);
    EXPECT_FALSE(cursor->OnSteppedProgress);
    delete cursor;
    return run;
  }

  // Upgrades the table with the cursor's own closing repair.
  void UpgradeRepaired() {
    morvat::TMORVATCursor cursor(Database());
    cursor.SetTableName(TableName);
    cursor.SetExclusive(true);
    cursor.UpgradeTable(/*SendProgress=*/false, /*SendLog=*/false);
  }

  // What is wrong with the fixture table upgraded and repaired, read through
  // Database (empty when nothing): its three live records counted and in the
  // order of both indexes, the long note read through its chain, and a
  // verify that finds nothing.
  static std::string FixtureProblem(morvat::TMORVATDatabaseManager& Database) {
    morvat::TMORVATCursor cursor(Database);
    cursor.SetTableName(TableName);
    std::string problem;
    try {
      cursor.OpenCursor();
      std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
      const auto namesInOrder = [&](std::uint8_t IndexPos) {
        std::string names;
        cursor.SetIndexPos(IndexPos);
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) {
          char name[21] = {};
          bool blank = true;
          cursor.GetField(1, record.data(), name, blank);
          names += std::string(names.empty() ? "" : " ") + name;
        }
        return names;
      };
      std::string note;
      cursor.RunOperation([&] {
        cursor.ReadRecordIntoBuffer(3, record.data());
        note = StoredBlob(cursor, record, 6);
      });
      if (cursor.TotalRecordCount() != 3)
        problem = "record count " + std::to_string(cursor.TotalRecordCount());
      else if (const std::string names = namesInOrder(0); names != "Alfa Bravo Charlie")
        problem = "index 0 gives " + names;
      // Beloeb descending: 12345.00, -450.00, then Bravo's blank amount.
      else if (const std::string amounts = namesInOrder(1); amounts != "Alfa Charlie Bravo")
        problem = "index 1 gives " + amounts;
      else if (note != LongNote)
        problem = "the long note";
      cursor.CloseCursor(false);
      cursor.SetExclusive(true);
      if (problem.empty() && !cursor.RepairTable(/*VerifyOnly=*/true, false, false, false, false))
        problem = "not verified clean";
    } catch (const morvat::EMORVATEngineError& error) {
      problem = error.what();
    }
    return problem;
  }

  // The engine error code an upgrade raises, 0 when none.
  morvat::TMORVATErrorCode UpgradeError(
      std::string_view Name = TableName,
      const std::function<void(morvat::TMORVATCursor&)>& Setup = {}) {
    try {
      Upgrade(Name, Setup);
    } catch (const morvat::EMORVATEngineError& error) {
      EXPECT_EQ(error.ErrorTableName(), Name);
      return error.ErrorCode();
    }
    return 0;
  }

  // Deciphers units of an encrypted table's files with the session's
  // password.
  void Decipher(std::string& Bytes, std::size_t Offset, std::size_t Count) {
    if (Password == nullptr) return;
    morvat::GetEngineManager().Decrypt(Password->Data(), Bytes.data() + Offset,
                                       static_cast<std::int32_t>(Count));
  }
  void UsePassword(std::string_view Text) {
    Session->AddPassword(Text);
    Password = Session->GetDataPassword(Text);
  }

  // A BLOB's value read through its chain in a new BLOB file (block size
  // Size): the data of each block by its length; also checks the chain's
  // back links and that every block but the last is full.
  std::string ChainValue(std::string Blob, std::int32_t First, std::size_t Size,
                         std::int32_t* TotalLength = nullptr,
                         std::vector<std::int32_t>* Blocks = nullptr) {
    std::string value;
    std::int32_t previous = 0;
    for (std::int32_t block = First, steps = 0; block != 0 && steps < 100; ++steps) {
      const std::size_t at = 512 + static_cast<std::size_t>(block - 1) * Size;
      if (at + Size > Blob.size()) {
        ADD_FAILURE() << "block " << block << " outside the file";
        break;
      }
      Decipher(Blob, at, Size);
      EXPECT_EQ(Get<std::int32_t>(Blob, at + 0), previous) << "previous of block " << block;
      const auto length = Get<std::uint16_t>(Blob, at + 8);
      if (block == First && TotalLength != nullptr) *TotalLength = Get<std::int32_t>(Blob, at + 14);
      const std::int32_t next = Get<std::int32_t>(Blob, at + 4);
      if (next != 0) {
        EXPECT_EQ(length, Size - 18) << "a block before the last is full";
      }
      value.append(Blob, at + 18, length);
      if (Blocks != nullptr) Blocks->push_back(block);
      previous = block;
      block = next;
    }
    return value;
  }

  // The BLOB field's whole value as the engine reads it.
  static std::string StoredBlob(morvat::TMORVATCursor& Cursor, std::vector<std::uint8_t>& Record,
                                std::int32_t Field) {
    const std::int32_t size = Cursor.OpenBlob(Field, Record.data(), morvat::BlobOpenRead);
    std::string value(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(Cursor.GetBlob(Field, Record.data(), 0, value.data(), size), size);
    Cursor.FreeBlob(Field, Record.data());
    return value;
  }

  bool Memory = false;
  morvat::TMORVATDatabaseManager* InMemory = nullptr;
  morvat::TMORVATPassword* Password = nullptr;
};

// ---------------------------------------------------------------------------
// Every old version, plain and encrypted

struct TVersionCase {
  std::uint8_t Version;
  bool Encrypted;
};

class TableUpgradeVersionTest : public TableUpgradeTest,
                                public ::testing::WithParamInterface<TVersionCase> {};

TEST_P(TableUpgradeVersionTest, HeaderDefinitionsRecordsAndBlobs) {
  const auto [version, encrypted] = GetParam();
  const TOldTable old = FixtureTable(version, encrypted);
  if (encrypted) UsePassword(old.Password);
  const TOldTableFiles oldFiles = Install(old);
  const TUpgradeRun run = Upgrade();
  const morvat::TMD5Digest digest = encrypted ? Password->EncryptDigest() : morvat::TMD5Digest{};

  // The header and definitions as the repair gets them.
  ASSERT_EQ(run.RepairCalls, 1);
  EXPECT_EQ(run.RepairTableName, TableName);
  EXPECT_TRUE(run.RepairSendProgress);
  EXPECT_FALSE(run.RepairSendLog);
  ASSERT_TRUE(run.RepairData.has_value());
  std::string data = *run.RepairData;
  ASSERT_EQ(data.size(), NewDataStart + 4 * NewRecordLength);
  EXPECT_EQ(data.substr(0, 512), GoldenDataHeader(old, digest));
  Decipher(data, 512, 8 * 768);
  const std::string definitions = GoldenDefinitions(version);
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(data.substr(512 + i * 768, 768), definitions.substr(i * 768, 768))
        << "field " << i + 1;

  // After the exchange the table's files are the repaired work files, and the
  // old ones keep the upgrade extensions.
  EXPECT_EQ(File("Kunder.dat"), *run.RepairData);
  EXPECT_EQ(File("Kunder.dup"), oldFiles.Data);
  EXPECT_EQ(File("Kunder.iup"), oldFiles.Index);
  EXPECT_EQ(File("Kunder.bup"), oldFiles.Blob);
  EXPECT_FALSE(GetFile(run.RepairWorkName + ".dat").has_value());

  // Records: the old record headers, the values at their new offsets.
  std::vector<std::string> slots;
  for (std::size_t n = 0; n < 4; ++n) {
    slots.push_back(data.substr(NewDataStart + n * NewRecordLength, NewRecordLength));
    Decipher(slots.back(), 0, NewRecordLength);
  }
  const std::int32_t ids[] = {5, 6, 9, 17};
  for (std::size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(slots[n][0], n == 1 ? 1 : 0);
    EXPECT_EQ(Get<std::int32_t>(slots[n], 5), ids[n]);
    std::string hashed = slots[n].substr(25);
    std::fill_n(hashed.begin() + (NoteAt - 25), 9, '\0');
    std::fill_n(hashed.begin() + (BilledeAt - 25), 9, '\0');
    EXPECT_EQ(slots[n].substr(9, 16),
              [&] {
                const morvat::TMD5Digest hash =
                    morvat::MD5DigestBuffer(hashed.data(), hashed.size());
                return std::string(reinterpret_cast<const char*>(hash.Bytes.data()), 16);
              }())
        << "hash of slot " << n + 1;
  }
  EXPECT_EQ(slots[0].substr(NavnAt, 6), std::string("\x01"
                                                    "Alfa\0",
                                                    6));
  EXPECT_EQ(slots[0][IdAt], 1);
  EXPECT_EQ(Get<std::int32_t>(slots[0], IdAt + 1), 100);
  EXPECT_EQ(slots[2][IdAt], 0);
  // BCD: 123.45 and -4.50 with two places; NULL stays NULL.
  EXPECT_EQ(slots[0][BeloebAt], 1);
  EXPECT_EQ(morvat::BcdToCurrency(slots[0].data() + BeloebAt + 1), 1234500);
  EXPECT_EQ(morvat::BcdToCurrency(slots[3].data() + BeloebAt + 1), -45000);
  EXPECT_EQ(slots[2][BeloebAt], 0);
  EXPECT_EQ(Get<std::int32_t>(slots[0], DatoAt + 1), 738000);
  EXPECT_EQ(Get<double>(slots[0], StempelAt + 1), 738000.0 * 86400000);
  // The auto-increment field is never NULL.
  EXPECT_EQ(slots[0][NummerAt], 1);
  EXPECT_EQ(Get<std::int32_t>(slots[2], NummerAt + 1), 3);

  // BLOBs: first blocks as block numbers, signatures by slot and field
  // before version 4, the values whole.
  ASSERT_TRUE(run.RepairBlob.has_value());
  const std::string& blob = *run.RepairBlob;
  const std::int32_t expectedSignature[4][2] = {{1, 2}, {0, 0}, {3, 0}, {0, 0}};
  for (std::size_t n : {0u, 2u}) {
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t at = (k == 0 ? NoteAt : BilledeAt);
      const TOldBlobPlace place = oldFiles.BlobPlaces[n][k];
      EXPECT_EQ(Get<std::int32_t>(slots[n], at + 1), place.FirstBlock);
      const std::int32_t signature =
          version < 4 ? static_cast<std::int32_t>(n * 2 + k + 1) : expectedSignature[n][k];
      if (place.FirstBlock != 0) {
        EXPECT_EQ(Get<std::int32_t>(slots[n], at + 5), signature);
      }
    }
  }
  EXPECT_EQ(ChainValue(blob, Get<std::int32_t>(slots[0], NoteAt + 1), 512), "kort note");
  EXPECT_EQ(ChainValue(blob, Get<std::int32_t>(slots[0], BilledeAt + 1), 512),
            std::string("\x01\x02\x03", 3));
  std::int32_t total = 0;
  std::vector<std::int32_t> blocks;
  EXPECT_EQ(ChainValue(blob, Get<std::int32_t>(slots[2], NoteAt + 1), 512, &total, &blocks),
            LongNote);
  EXPECT_EQ(total, static_cast<std::int32_t>(LongNote.size()));
  EXPECT_EQ(blocks, (std::vector<std::int32_t>{3, 4, 5}));
  // An empty BLOB that is not NULL keeps its flag and no block.
  EXPECT_EQ(slots[3][NoteAt], 1);
  EXPECT_EQ(Get<std::int32_t>(slots[3], NoteAt + 1), 0);

  // The BLOB header: block numbers from the old offsets, one free block.
  std::string blobHeader = blob.substr(0, 512);
  Decipher(blobHeader, 0, 512);
  std::string goldenBlob(512, '\0');
  Put<std::int32_t>(goldenBlob, 0, 33);
  goldenBlob[8] = 6;
  PutDigest(goldenBlob, 9, morvat::GetEngineManager().SignatureDigest());
  Put<std::int32_t>(goldenBlob, 25, 6);
  Put<std::int32_t>(goldenBlob, 29, 7);
  EXPECT_EQ(blobHeader, goldenBlob);
  ASSERT_EQ(blob.size(), 512u + 6 * 512);

  // The index file: no keys; the automatic primary index from version 3;
  // the full-text index, with its fields and parameter pages at version 5.
  ASSERT_TRUE(run.RepairIndex.has_value());
  std::string index = *run.RepairIndex;
  const bool v5 = version == 5;
  ASSERT_EQ(index.size(), 25088u + (v5 ? 2 * 4096 : 0));
  Decipher(index, 0, 512);
  Decipher(index, 512, 32 * 768);
  std::string goldenIndex(512, '\0');
  Put<std::int32_t>(goldenIndex, 0, 12);
  goldenIndex[8] = 6;
  PutDigest(goldenIndex, 9, morvat::GetEngineManager().SignatureDigest());
  Put<std::uint32_t>(goldenIndex, 29, v5 ? 3 : 1);
  goldenIndex[33] = 1;
  if (v5) Put<std::uint32_t>(goldenIndex, 162 + 4 * 31, 1);
  EXPECT_EQ(index.substr(0, 512), goldenIndex);
  const std::string primary = version >= 3 ? GoldenIndex("", 5, false, false, true, 0, {-1})
                                           : GoldenIndex("", 22, false, false, true, 0, {1});
  EXPECT_EQ(index.substr(512, 768), primary);
  EXPECT_EQ(index.substr(512 + 768, 768), GoldenIndex("Beloeb", 35, true, false, false, 0, {3, 1}));
  EXPECT_EQ(index.substr(512 + 31 * 768, 768),
            GoldenIndex("Sys Text", 68, false, false, false, 3,
                        v5 ? std::vector<std::int16_t>{1, 6} : std::vector<std::int16_t>{}, true));
  if (v5) {
    // The chain of pages 3 then 1 becomes pages 1 then 2.
    std::string first = index.substr(25088, 4096);
    std::string second = index.substr(25088 + 4096, 4096);
    Decipher(first, 0, 4096);
    Decipher(second, 0, 4096);
    EXPECT_EQ(first[0], 4);
    EXPECT_EQ(Get<std::uint32_t>(first, 7), 2u);
    EXPECT_EQ(first.substr(13, 19), "first page of words");
    EXPECT_EQ(Get<std::uint32_t>(second, 7), 0u);
    EXPECT_EQ(second.substr(13, 11), "second page");
  }

  // The engine opens the new files and reads the records and BLOBs.
  morvat::TMORVATCursor& cursor = Open(TableName);
  EXPECT_EQ(cursor.VersionNum(), "4.00");
  EXPECT_EQ(cursor.GetFieldDefinitionByName("_recordid").FieldNum, 2);
  cursor.RunOperation([&] {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    bool blank = true;
    cursor.ReadRecordIntoBuffer(1, record.data());
    std::array<std::uint8_t, 34> bcd{};
    cursor.GetField(3, record.data(), bcd.data(), blank);
    EXPECT_FALSE(blank);
    EXPECT_EQ(morvat::BcdToCurrency(bcd.data()), 1234500);
    cursor.ReadRecordIntoBuffer(3, record.data());
    // Before version 4 the blocks carry no signatures of the records: the
    // closing repair gives them the records' (FixBlobSignatures).
    if (version < 4) return;
    EXPECT_EQ(StoredBlob(cursor, record, 6), LongNote);
  });
  cursor.CloseCursor(false);

  // Log lines and steps in order.
  ASSERT_EQ(run.Log.size(), 8u);
  EXPECT_TRUE(run.Log[0].starts_with("Upgrade of table Kunder to version 4.00 started at "));
  EXPECT_EQ(run.Log[1],
            "Field name 'recordid' is a reserved field name and has been changed to '_recordid'");
  EXPECT_EQ(run.Log[2], "Field definitions of Kunder upgraded to latest table version 4.00");
  EXPECT_EQ(run.Log[3], "4 records of Kunder upgraded to latest table version 4.00");
  EXPECT_EQ(run.Log[4], "Index definitions of Kunder upgraded to latest table version 4.00");
  EXPECT_EQ(run.Log[5], "BLOB header of Kunder upgraded to latest table version 4.00");
  EXPECT_EQ(run.Log[6], "6 BLOB blocks of Kunder upgraded to latest table version 4.00");
  EXPECT_TRUE(run.Log[7].starts_with("Upgrade of table Kunder to version 4.00 completed at "));
  const std::vector<std::pair<std::string, int>> steps = {
      {"Upgrading field definitions for Kunder", 100},
      {"Upgrading records for Kunder", 100},
      {"Upgrading index definitions for Kunder", 100},
      {"Upgrading BLOB blocks for Kunder", 100}};
  EXPECT_EQ(run.Steps, steps);
}

INSTANTIATE_TEST_SUITE_P(Versions, TableUpgradeVersionTest,
                         ::testing::Values(TVersionCase{0, false}, TVersionCase{1, false},
                                           TVersionCase{2, false}, TVersionCase{3, false},
                                           TVersionCase{4, false}, TVersionCase{5, false},
                                           TVersionCase{2, true}, TVersionCase{3, true},
                                           TVersionCase{5, true}),
                         [](const ::testing::TestParamInfo<TVersionCase>& Info) {
                           return "Version" + std::to_string(Info.param.Version) +
                                  (Info.param.Encrypted ? "Encrypted" : "");
                         });

// With the cursor's own closing repair the upgraded table is whole: its live
// records counted and indexed, the BLOBs of every format readable, and a
// verify finds nothing.
TEST_P(TableUpgradeVersionTest, TheClosingRepairLeavesAWholeTable) {
  const auto [version, encrypted] = GetParam();
  const TOldTable old = FixtureTable(version, encrypted);
  if (encrypted) UsePassword(old.Password);
  Install(old);
  UpgradeRepaired();
  EXPECT_EQ(FixtureProblem(Database()), "");
}

// ---------------------------------------------------------------------------
// Tables that need no upgrade, and checks before anything is written

TEST_F(TableUpgradeTest, CurrentAndNewerVersionsLogOneLineAndTouchNothing) {
  const struct {
    std::uint8_t Version;
    const char* Line;
  } cases[] = {
      {6, "Kunder is already at the highest table version of 4.00, upgrade aborted"},
      {7,
       "Kunder is already at a higher table version then the current engine version, "
       "upgrade aborted"},
      {200,
       "Kunder is already at a higher table version then the current engine version, "
       "upgrade aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Version));
    std::string data(600, '\x55');
    data[8] = static_cast<char>(c.Version);
    PutFile("Kunder.dat", data);
    const TUpgradeRun run = Upgrade();
    EXPECT_EQ(run.Log, std::vector<std::string>{c.Line});
    EXPECT_TRUE(run.Steps.empty());
    EXPECT_EQ(run.RepairCalls, 0);
    EXPECT_EQ(File("Kunder.dat"), data);
    EXPECT_EQ(FolderFiles(), std::set<std::string>{"Kunder.dat"});
  }
}

TEST_F(TableUpgradeTest, CursorMustBeClosedExclusiveAndWritable) {
  Install(FixtureTable(3));
  EXPECT_EQ(
      UpgradeError(TableName, [](morvat::TMORVATCursor& Cursor) { Cursor.SetExclusive(false); }),
      morvat::ErrExclusiveRequired);
  EXPECT_EQ(
      UpgradeError(TableName, [](morvat::TMORVATCursor& Cursor) { Cursor.SetReadOnly(true); }),
      morvat::ErrAccessDenied);
  MakeTable("Andet", {1, 2});
  EXPECT_EQ(UpgradeError("Andet",
                         [](morvat::TMORVATCursor& Cursor) {
                           Cursor.SetTableName("Andet");
                           Cursor.OpenCursor();
                         }),
            morvat::ErrTableInUse);
  EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb",
                                                  "Andet.dat", "Andet.idx"}));
}

TEST_F(TableUpgradeTest, MissingLocaleRefusedBeforeAnyWrite) {
  TOldTable old = FixtureTable(4);
  old.LanguageID = 0x7FFF;
  const TOldTableFiles files = Install(old);
  EXPECT_EQ(UpgradeError(), morvat::ErrLocaleNotAvailable);
  EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb"}));
  EXPECT_EQ(File("Kunder.dat"), files.Data);
}

TEST_F(TableUpgradeTest, EncryptedTableAsksForItsPassword) {
  const TOldTable old = FixtureTable(3, /*Encrypted=*/true);
  const TOldTableFiles files = Install(old);
  int asked = 0;
  Session->SetOnPassword([&] {
    ++asked;
    return false;
  });
  EXPECT_EQ(UpgradeError(), morvat::ErrPasswordRequired);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb"}));
  EXPECT_EQ(File("Kunder.dat"), files.Data);

  // The event gives the password: the upgrade goes on with it.
  Session->SetOnPassword([&] {
    ++asked;
    Session->AddPassword(old.Password);
    return true;
  });
  const TUpgradeRun run = Upgrade();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(run.RepairCalls, 1);
  EXPECT_EQ(File("Kunder.dup"), files.Data);
}

TEST_F(TableUpgradeTest, OtherScrambleSeedsRefusedBeforeThePasswordIsAsked) {
  // Pairs that are not the engine's (nor equal to them by 128 in both bytes).
  const morvat::TMORVATScrambleSeeds strings = morvat::OldTableStringSeeds;
  const morvat::TMORVATScrambleSeeds bodies = morvat::OldTableBodySeeds;
  const struct {
    morvat::TMORVATScrambleSeeds Strings, Bodies;
  } cases[] = {
      {{static_cast<std::uint8_t>(strings.SeedA + 0x31), strings.SeedB}, bodies},
      {{0x10, 0x20}, {0x30, 0x40}},
      {strings, {static_cast<std::uint8_t>(bodies.SeedA ^ 0x5A), bodies.SeedB}},
      {strings, {bodies.SeedA, static_cast<std::uint8_t>(bodies.SeedB + 3)}},
  };
  int asked = 0;
  Session->SetOnPassword([&] {
    ++asked;
    return false;
  });
  for (const auto& c : cases) {
    TOldTable old = FixtureTable(3, /*Encrypted=*/true);
    old.StringSeeds = c.Strings;
    old.BodySeeds = c.Bodies;
    const TOldTableFiles files = Install(old);
    EXPECT_EQ(UpgradeError(), morvat::ErrInvalidTableFile);
    EXPECT_EQ(File("Kunder.dat"), files.Data);
  }
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb"}));
}

TEST_F(TableUpgradeTest, ClosedCursorReadsAnOldHeaderConverted) {
  for (const TVersionCase c :
       {TVersionCase{1, false}, TVersionCase{4, false}, TVersionCase{3, true}}) {
    SCOPED_TRACE(static_cast<int>(c.Version));
    const TOldTable old = FixtureTable(c.Version, c.Encrypted);
    const TOldTableFiles files = Install(old);
    auto cursor = std::make_unique<morvat::TMORVATCursor>(Database());
    cursor->SetTableName(TableName);
    morvat::TMORVATDataHeader header;
    std::string password;
    if (c.Encrypted) {
      Session->DeleteAllPasswords();
      EXPECT_THROW(
          try {
            cursor->GetDataHeader(header, password);
          } catch (const morvat::EMORVATEngineError& error) {
            EXPECT_EQ(error.ErrorCode(), morvat::ErrPasswordRequired);
            throw;
          },
          morvat::EMORVATEngineError);
      Session->AddPassword(old.Password);
    }
    cursor->GetDataHeader(header, password);
    EXPECT_EQ(password, old.Password);
    std::array<std::uint8_t, 512> bytes{};
    header.Store(bytes);
    // The old version and record length; no digest is known of an old header.
    std::string golden = GoldenDataHeader(old, {});
    Put<std::uint16_t>(golden, 45, static_cast<std::uint16_t>(files.RecordLength));
    golden[8] = static_cast<char>(c.Version);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), golden);
    EXPECT_DOUBLE_EQ(cursor->LastUpdated(), old.LastUpdate);
    EXPECT_EQ(cursor->VersionNum(), morvat::TMORVATEngineManager::VersionToStr(c.Version));
  }
  // A description longer than its room is no table's.
  std::string data = File("Kunder.dat");
  data[35] = 51;
  PutFile("Kunder.dat", data);
  auto cursor = std::make_unique<morvat::TMORVATCursor>(Database());
  cursor->SetTableName(TableName);
  try {
    cursor->Description();
    ADD_FAILURE() << "no error";
  } catch (const morvat::EMORVATEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), morvat::ErrInvalidTableFile);
  }
}

// ---------------------------------------------------------------------------
// Constraint texts of tables before version 5, under the table's locale

TEST_F(TableUpgradeTest, ConstraintTextsRewrittenUnderTheTableLocale) {
  constexpr std::uint16_t EnglishUS = 0x0409, Danish = 0x0406;
  const struct {
    std::uint16_t Language;
    std::uint8_t Type;
    const char* Old;
    const char* New;
  } cases[] = {
      {EnglishUS, 2, "12/24/2019", "2019-12-24"},
      {EnglishUS, 2, "Date", "CURRENT_DATE"},
      {EnglishUS, 11, "now", "CURRENT_TIMESTAMP"},
      {EnglishUS, 11, "DATE", "CURRENT_DATE"},
      {EnglishUS, 11, "Time", "CURRENT_TIME"},
      {EnglishUS, 11, "12/24/2019", "2019-12-24"},
      {EnglishUS, 11, "12/24/2019 1:30 PM", "2019-12-24 13:30"},
      {EnglishUS, 10, "TIME", "CURRENT_TIME"},
      {EnglishUS, 10, "1:30:15 PM", "13:30:15"},
      {Danish, 7, "2,25", "2.25"},
      {Danish, 8, "1234,5", "1234.5"},
      {0, 2, "2019-12-24", "2019-12-24"},
      {0, 1, "12/24/2019", "12/24/2019"},
      {0, 6, "42", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Old) + " of type " + std::to_string(c.Type));
    TOldTable old;
    old.Version = 4;
    old.LanguageID = c.Language;
    old.Fields = {{.Name = "Felt",
                   .DataType = c.Type,
                   .Length = 20,
                   .Decimals = 2,
                   .BcdScale = 2,
                   .Default = c.Old}};
    if (c.Type != 1) old.Fields[0].Length = 0;
    old.WithIndexFile = false;
    Install(old);
    Upgrade();
    const std::string data = File("Kunder.dat");
    ASSERT_GE(data.size(), 512u + 768);
    EXPECT_EQ(data.substr(512 + 378, 1 + std::strlen(c.New)),
              std::string(1, static_cast<char>(std::strlen(c.New))) + c.New);
    for (const char* name : {"Kunder.dat", "Kunder.dup"})
      std::filesystem::remove(std::filesystem::path(Dir()) / name);
  }
}

TEST_F(TableUpgradeTest, ConstraintTextThatDoesNotConvertStopsBeforeAnyWrite) {
  TOldTable old = FixtureTable(2);
  old.Fields[3].Default = "24.12.2019";  // not a date under the engine's own locale
  Install(old);
  EXPECT_THROW(Upgrade(), rtl::EConvertError);
  EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb"}));
}

// ---------------------------------------------------------------------------
// BLOB blocks that grow

TEST_F(TableUpgradeTest, BlocksOfAnUnalignedSizeAreRepackedIntoFullBlocks) {
  // Old blocks of 1020 bytes hold 1002 data bytes; the new ones of 1024 hold
  // 1006, so a value of 2010 bytes needs two blocks instead of three.
  TOldTable old = FixtureTable(5);
  old.BlobBlockSize = 1020;
  std::string value;
  for (int i = 0; value.size() < 2010; ++i)
    value += static_cast<char>('a' + i % 26);
  old.Records[2].Values[5] = value;
  const TOldTableFiles files = Install(old);
  const TUpgradeRun run = Upgrade();
  ASSERT_TRUE(run.RepairBlob.has_value());
  const std::string data = File("Kunder.dat");
  const std::string blob = File("Kunder.blb");
  ASSERT_EQ(blob.size(), 512u + 6 * 1024);
  const std::int32_t first =
      Get<std::int32_t>(data, NewDataStart + 2 * NewRecordLength + NoteAt + 1);
  EXPECT_EQ(first, files.BlobPlaces[2][0].FirstBlock);
  std::int32_t total = 0;
  std::vector<std::int32_t> blocks;
  EXPECT_EQ(ChainValue(blob, first, 1024, &total, &blocks), value);
  EXPECT_EQ(total, 2010);
  EXPECT_EQ(blocks, (std::vector<std::int32_t>{3, 4}));
  // The freed block heads the free chain, which goes on to the old free block.
  EXPECT_EQ(Get<std::int32_t>(blob, 25), 5);
  EXPECT_EQ(Get<std::int32_t>(blob, 512 + 4 * 1024 + 4), 6);
  EXPECT_EQ(Get<std::uint16_t>(blob, 512 + 4 * 1024 + 8), 0);
  // Single-block values stay in their blocks.
  EXPECT_EQ(ChainValue(blob, Get<std::int32_t>(data, NewDataStart + NoteAt + 1), 1024),
            "kort note");
  // The engine reads the value back whole.
  morvat::TMORVATCursor& cursor = Open(TableName);
  cursor.RunOperation([&] {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.ReadRecordIntoBuffer(3, record.data());
    EXPECT_EQ(StoredBlob(cursor, record, 6), value);
  });
  cursor.CloseCursor(false);
}

// A value that converts but overflows as it is rounded to the field's places
// (922337203685477.580 to none): NULL in a deleted slot, an error in a live one.
TEST_F(TableUpgradeTest, AValueOverflowingItsRoundingIsNullOnlyInADeletedSlot) {
  constexpr std::int64_t NearestMaxBcd = 9223372036854775803;  // 3 places
  TOldTable old;
  old.Version = 3;
  old.LastID = 2;
  old.Fields = {{.Name = "Nummer", .DataType = 6},
                {.Name = "Beloeb", .DataType = 8, .Decimals = 0, .BcdScale = 0}};
  old.Records = {{.Status = 1, .ID = 1, .Values = {OldInt32(1), OldBcd(NearestMaxBcd)}},
                 {.ID = 2, .Values = {OldInt32(2), OldBcd(50)}}};
  Install(old);
  EXPECT_NO_THROW(Upgrade());

  for (const std::string& name : FolderFiles())
    std::filesystem::remove(std::filesystem::path(Dir()) / name);
  old.Records[0].Status = 0;
  const TOldTableFiles files = Install(old);
  EXPECT_THROW(Upgrade(), rtl::EInvalidOp);
  EXPECT_TRUE(File("Kunder.dat") == files.Data);
}

// ---------------------------------------------------------------------------
// Large tables: the records of a batch are converted by several threads

TEST_F(TableUpgradeTest, ManySlotsKeepTheirOrderAndAFailureInAnyShareStops) {
  constexpr std::int32_t Slots = 20000;
  TOldTable old;
  old.Version = 3;
  old.Encrypted = true;
  old.Password = "hemmelig";
  old.LastID = Slots;
  old.Fields = {{.Name = "Nummer", .DataType = 6},
                {.Name = "Beloeb", .DataType = 8, .Decimals = 2, .BcdScale = 2},
                {.Name = "Note", .DataType = 3, .SubType = 22}};
  for (std::int32_t i = 1; i <= Slots; ++i) {
    TOldRecord& record = old.Records.emplace_back();
    record.ID = i;
    record.Status = i % 7 == 0 ? 1 : 0;
    record.Values = {
        OldInt32(i), OldBcd(static_cast<std::int64_t>(i) * 1000 + 2),
        i % 5000 == 1 ? std::optional<std::string>("note " + std::to_string(i)) : std::nullopt};
  }
  // A deleted slot's value that does not convert becomes NULL: no places,
  // and far beyond the currency range.
  const std::int64_t OutOfRangeBcd = std::numeric_limits<std::int64_t>::max() - 7;
  old.Records[13].Values[1] = OldBcd(OutOfRangeBcd);
  UsePassword(old.Password);
  const TOldTableFiles files = Install(old);
  Upgrade();
  std::string data = File("Kunder.dat");
  // 25 + 5 + 35 + 9 = 74, so 80 bytes from 512 + 3 x 768.
  constexpr std::size_t start = 512 + 3 * 768, length = 80;
  ASSERT_EQ(data.size(), start + Slots * length);
  for (std::int32_t i = 1; i <= Slots; ++i) {
    std::string slot = data.substr(start + (i - 1) * length, length);
    Decipher(slot, 0, length);
    ASSERT_EQ(Get<std::int32_t>(slot, 5), i);
    ASSERT_EQ(Get<std::int32_t>(slot, 26), i);
    if (i == 14) {
      EXPECT_EQ(slot[30], 0);
    } else {
      ASSERT_EQ(morvat::BcdToCurrency(slot.data() + 31), static_cast<std::int64_t>(i) * 10000);
    }
    if (i % 5000 == 1) {
      // Signatures numbered by slot: one BLOB field.
      EXPECT_EQ(Get<std::int32_t>(slot, 65 + 5), i);
    }
  }
  // A live record's value that does not convert stops the upgrade, in
  // whichever share of a batch it lies.
  for (const std::int32_t bad : {2, Slots / 2 + 4, Slots - 2}) {
    SCOPED_TRACE(bad);
    for (const std::string& name : FolderFiles())
      std::filesystem::remove(std::filesystem::path(Dir()) / name);
    TOldTable damaged = old;
    damaged.Records[bad - 1].Values[1] = OldBcd(OutOfRangeBcd);
    const TOldTableFiles damagedFiles = Install(damaged);
    EXPECT_THROW(Upgrade(), rtl::EConvertError);
    EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb"}));
    EXPECT_TRUE(File("Kunder.dat") == damagedFiles.Data);
  }
  (void)files;
}

// Enough slots for the chunks to go round the buffers several times: every
// slot lands at its place with the hash of its own bytes, and a failure in a
// late chunk stops the upgrade and leaves the old files.
TEST_F(TableUpgradeTest, SlotsOfManyChunksKeepTheirPlacesAndHashes) {
  constexpr std::int32_t Slots = 300000;  // about 6.9 MB of old slots
  TOldTable old;
  old.Version = 4;
  old.LastID = Slots;
  old.Fields = {{.Name = "Nummer", .DataType = 6},
                {.Name = "Beloeb", .DataType = 8, .Decimals = 2, .BcdScale = 2}};
  old.Records = {{.ID = 1, .Values = {OldInt32(1), OldBcd(1002)}}};
  const TOldTableFiles one = WriteOldTable(old);
  // Header 9, number 1 + 4 at 9, amount 1 + 8 at 14.
  constexpr std::size_t OldLength = 23;
  ASSERT_EQ(one.RecordLength, static_cast<std::int32_t>(OldLength));
  const std::size_t oldStart = one.Data.size() - OldLength;
  const auto oldTable = [&](std::int32_t Bad) {
    std::string data = one.Data.substr(0, oldStart);
    data.reserve(oldStart + OldLength * Slots);
    std::string slot = one.Data.substr(oldStart);
    for (std::int32_t i = 1; i <= Slots; ++i) {
      slot[0] = static_cast<char>(i % 7 == 0 ? 1 : 0);  // every seventh deleted
      Put<std::int32_t>(slot, 5, i);
      Put<std::int32_t>(slot, 10, i);
      Put<std::int64_t>(slot, 15,
                        i == Bad ? std::numeric_limits<std::int64_t>::max() - 7
                                 : static_cast<std::int64_t>(i) * 1000 + 2);
      data += slot;
    }
    Put<std::int32_t>(data, 13, Slots + 1);  // the next ending slot
    return data;
  };
  PutFile("Kunder.dat", oldTable(0));
  PutFile("Kunder.idx", one.Index);
  Upgrade();
  const std::string data = File("Kunder.dat");
  // 25 + 5 + 35 = 65, so 72 bytes from 512 + 2 x 768.
  constexpr std::size_t start = 512 + 2 * 768, length = 72;
  ASSERT_EQ(data.size(), start + Slots * length);
  for (std::int32_t i = 1; i <= Slots; ++i) {
    const std::string slot = data.substr(start + static_cast<std::size_t>(i - 1) * length, length);
    ASSERT_EQ(slot[0], i % 7 == 0 ? 1 : 0) << i;
    ASSERT_EQ(Get<std::int32_t>(slot, 5), i) << i;
    ASSERT_EQ(Get<std::int32_t>(slot, 26), i) << i;
    ASSERT_EQ(morvat::BcdToCurrency(slot.data() + 31), static_cast<std::int64_t>(i) * 10000) << i;
    const morvat::TMD5Digest hash = morvat::MD5DigestBuffer(slot.data() + 25, length - 25);
    ASSERT_EQ(slot.substr(9, 16), std::string(hash.Bytes.begin(), hash.Bytes.end())) << i;
  }
  for (const std::string& name : FolderFiles())
    std::filesystem::remove(std::filesystem::path(Dir()) / name);
  const std::string damaged = oldTable(Slots - 3);
  PutFile("Kunder.dat", damaged);
  PutFile("Kunder.idx", one.Index);
  EXPECT_THROW(Upgrade(), rtl::EConvertError);
  EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx"}));
  EXPECT_TRUE(File("Kunder.dat") == damaged);
}

// The bytes that two sample tables of many chunks upgrade to, before the
// closing repair, as MD5 digests of the data, index and BLOB files: they were
// taken from the upgrade as it stood when its work was last reshaped for
// speed, and are to stay exactly these however the work is spread over
// threads, also when the process may run on one processor only.
struct TSampleUpgradeCase {
  std::uint8_t Version;
  bool Encrypted;
  std::int32_t BlobBlockSize;
  const char* Digests;  // data, index and BLOB file
};

// Slots of the sample: every eleventh deleted, NULLs here and there, a BLOB
// in every 97th slot (three blocks in every 970th).
TOldTable SampleTable(const TSampleUpgradeCase& Case) {
  constexpr std::int32_t Slots = 30000;
  TOldTable table;
  table.Version = Case.Version;
  table.Encrypted = Case.Encrypted;
  table.Password = Case.Encrypted ? "hemmelig" : "";
  table.BlobBlockSize = Case.BlobBlockSize;
  table.LastID = Slots + 5;
  table.LastUpdate = 45000.5;
  table.LastBlobSignature = 4 * Slots;
  table.Fields = {{.Name = "Navn", .DataType = 1, .Length = 30},
                  {.Name = "Nummer", .DataType = 6},
                  {.Name = "Beloeb", .DataType = 8, .Decimals = 2, .BcdScale = 2},
                  {.Name = "Dato", .DataType = 2},
                  {.Name = "Vaerdi", .DataType = 7},
                  {.Name = "Note", .DataType = 3, .SubType = 22},
                  {.Name = "Loebenr", .DataType = 6, .SubType = 29}};
  for (std::int32_t i = 1; i <= Slots; ++i) {
    TOldRecord& record = table.Records.emplace_back();
    record.ID = i + 5;
    record.Status = i % 11 == 0 ? 1 : 0;
    std::optional<std::string> amount;
    if (i % 13 != 0) {
      const std::int64_t cents = (static_cast<std::int64_t>(i) * 7919 % 2000003) - 1000000;
      if (Case.Version < 5) {
        amount = OldBcd(cents * 10 + 2);
      } else {
        amount = std::string(34, '\0');
        morvat::CurrencyToBcd(2, amount->data(), cents * 100);
      }
    }
    std::optional<std::string> note;
    if (i % 97 == 0) note = i % 970 == 0 ? LongNote : "note " + std::to_string(i);
    record.Values = {OldString("Kunde " + std::to_string(i * 31 % 100003), 30),
                     i % 17 == 0 ? std::nullopt : std::optional<std::string>(OldInt32(i)),
                     amount,
                     OldInt32(738000 + i % 3650),
                     OldDouble(i * 0.125),
                     note,
                     OldInt32(i + 5)};
  }
  table.Indexes = {{.Name = "", .KeySize = 5, .Unique = true, .Fields = {2}},
                   {.Name = "Navn", .KeySize = 36, .Fields = {1}}};
  table.AutoPrimaryIndex = Case.Version >= 3;
  table.IndexStamp = 3;
  table.BlobStamp = 4;
  return table;
}

TEST_F(TableUpgradeTest, SampleTablesUpgradeToTheBytesTheyAlwaysHad) {
  const TSampleUpgradeCase cases[] = {
      {5, false, 512,
       "A3B48705DC5F359570ED868851915BE0 461D11714C43AB249586E3FB8A18443D "
       "649409FB8ED99EAE56207264900655BF"},
      {3, true, 500,
       "4D2DD1DB3FBCCB7A859F39201222EF25 702345CC0A1181044BA1EFFD0408EC19 "
       "F0DDBC38DF102D220FAF81AA8142E3B6"},
  };
  for (const TSampleUpgradeCase& sample : cases) {
    SCOPED_TRACE(testing::Message() << "version " << int{sample.Version});
    const TOldTable old = SampleTable(sample);
    const auto digests = [&] {
      for (const std::string& name : FolderFiles())
        std::filesystem::remove(std::filesystem::path(Dir()) / name);
      Install(old);
      const TUpgradeRun run = Upgrade();
      std::string text;
      for (const std::optional<std::string>& file :
           {run.RepairData, run.RepairIndex, run.RepairBlob})
        text += (text.empty() ? "" : " ") +
                (file ? morvat::MD5DigestToHex(morvat::MD5DigestString(*file)) : "-");
      return text;
    };
    if (sample.Encrypted) UsePassword(old.Password);
    EXPECT_EQ(digests(), sample.Digests);
    // The same on one processor, where the upgrade's threads would take turns.
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::string pinned = digests();
    ::sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(pinned, sample.Digests);
  }
}

// A write of the work data file that fails in any chunk of the records,
// the first, one in the middle or the last, whichever thread writes it,
// stops the upgrade with the write error: the old table is left as it was
// and no work file is left behind.
TEST_F(TableUpgradeTest, AFailedWriteOfAnyChunkLeavesTheOldTable) {
  const TOldTable old = SampleTable({5, false, 512, ""});
  auto faults = std::make_shared<TFileFaults>();
  faults->SetFilter([](std::string_view Name) {
    return Name.ends_with(".dat") && Name.find(TableName) == Name.npos;
  });
  Engine().SetFileFactory(FaultyFileFactory(faults));
  const auto install = [&] {
    for (const std::string& name : FolderFiles())
      std::filesystem::remove(std::filesystem::path(Dir()) / name);
    return Install(old);
  };
  install();
  const std::int32_t before = faults->Count(TFileCall::Write);
  Upgrade();
  // The header, the definitions, then the chunks of the records.
  const std::int32_t writes = faults->Count(TFileCall::Write) - before;
  ASSERT_GE(writes, 5);
  for (const std::int32_t n : {3, (3 + writes) / 2, writes}) {
    SCOPED_TRACE(n);
    const TOldTableFiles files = install();
    faults->FailCall(TFileCall::Write, faults->Count(TFileCall::Write) + n, TFileFault::DiskFull);
    const std::int32_t struck = faults->Injected();
    EXPECT_EQ(ErrorOf([&] { Upgrade(); }), morvat::ErrWritingFile);
    EXPECT_EQ(faults->Injected(), struck + 1);
    faults->ClearPlanned();
    EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb"}));
    EXPECT_TRUE(File("Kunder.dat") == files.Data);
    EXPECT_TRUE(File("Kunder.idx") == files.Index);
    EXPECT_TRUE(File("Kunder.blb") == files.Blob);
  }
  Engine().SetFileFactory({});
}

// ---------------------------------------------------------------------------
// Failures after the first write leave the old table as it was

TEST_F(TableUpgradeTest, FailedRepairOrExchangeLeavesTheOldTable) {
  const TOldTableFiles files = Install(FixtureTable(4));
  const auto expectOldTable = [&] {
    EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb"}));
    EXPECT_EQ(File("Kunder.dat"), files.Data);
    EXPECT_EQ(File("Kunder.idx"), files.Index);
    EXPECT_EQ(File("Kunder.blb"), files.Blob);
  };
  // The repair fails.
  EXPECT_EQ(UpgradeError(TableName,
                         [](morvat::TMORVATCursor& Cursor) {
                           Cursor.UpgradeRepair = [](morvat::TMORVATCursor& Work, bool, bool) {
                             morvat::GetEngineManager().RaiseError(
                                 morvat::ErrDuplicateKey, {.TableName = Work.ProperTableName()});
                           };
                         }),
            morvat::ErrDuplicateKey);
  expectOldTable();

  // A work file that someone else holds cannot be held for the exchange:
  // nothing is renamed.
  auto held = std::make_shared<morvat::TMORVATEngineFile>();
  EXPECT_EQ(UpgradeError(TableName,
                         [&](morvat::TMORVATCursor& Cursor) {
                           Cursor.UpgradeRepair = [&, held](morvat::TMORVATCursor& Work, bool,
                                                            bool) {
                             held->SetFileName(Path(Work.TableName() + ".blb"));
                             held->SetExclusive(true);
                             held->OpenFile();
                           };
                         }),
            morvat::ErrAccessDenied);
  held->CloseFile();
  // The work BLOB file was held when the work files were deleted.
  for (const std::string& name : FolderFiles())
    if (name.ends_with(".blb") && name != "Kunder.blb")
      std::filesystem::remove(std::filesystem::path(Dir()) / name);
  expectOldTable();
}

// Another process that opens the table at any moment of the exchange of its
// files with the upgraded ones is refused (11013): it never finds the table
// missing or half exchanged. Afterwards it finds the upgraded table whole.
TEST_F(TableUpgradeTest, AnotherProcessIsRefusedThroughoutTheExchange) {
  const TOldTableFiles files = Install(FixtureTable(4));
  TExchangeWatch watch(Dir(), TableName, FixtureProblem);
  auto faults = std::make_shared<TFileFaults>();
  Engine().SetFileFactory(FaultyFileFactory(faults));
  const int renames = watch.Renames(*faults, [&] { UpgradeRepaired(); });
  Engine().SetFileFactory({});
  // Two files aside, two in, the data files' exchange, the old one aside.
  EXPECT_GE(renames, 6);
  EXPECT_EQ(watch.Finish(), 0);
  EXPECT_EQ(FixtureProblem(Database()), "");
  EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb",
                                                  "Kunder.dup", "Kunder.iup", "Kunder.bup"}));
  EXPECT_EQ(File("Kunder.dup"), files.Data);
  EXPECT_EQ(File("Kunder.iup"), files.Index);
  EXPECT_EQ(File("Kunder.bup"), files.Blob);
}

// A failure at any rename of the upgrade leaves the old table as it was, in
// its old format, which a second upgrade then takes; or the table upgraded
// and whole with the old files under the upgrade extensions. No work file is
// left either way.
TEST_F(TableUpgradeTest, RenameFailureAtEveryStepLeavesTheTableAsItWasOrUpgraded) {
  auto faults = std::make_shared<TFileFaults>();
  Engine().SetFileFactory(FaultyFileFactory(faults));
  // A lock file's set-up tries again after a failed rename.
  faults->SetFilter([](std::string_view Name) { return Name.find(".lck") == Name.npos; });
  const std::set<std::string> oldNames = {"Kunder.dat", "Kunder.idx", "Kunder.blb"};
  const std::set<std::string> upgradedNames = {"Kunder.dat", "Kunder.idx", "Kunder.blb",
                                               "Kunder.dup", "Kunder.iup", "Kunder.bup"};
  for (const TVersionCase c : {TVersionCase{2, false}, TVersionCase{4, false}, {5, true}}) {
    SCOPED_TRACE(static_cast<int>(c.Version));
    const TOldTable old = FixtureTable(c.Version, c.Encrypted);
    if (c.Encrypted) UsePassword(old.Password);
    std::int32_t failed = 0;
    for (std::int32_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      faults->ClearPlanned();
      for (const std::string& name : FolderFiles())
        std::filesystem::remove(std::filesystem::path(Dir()) / name);
      const TOldTableFiles files = Install(old);
      const std::int32_t struckBefore = faults->Injected();
      faults->FailCall(TFileCall::Rename, faults->Count(TFileCall::Rename) + n,
                       TFileFault::IOError);
      const morvat::TMORVATErrorCode error = ErrorOf([&] { UpgradeRepaired(); });
      const bool struck = faults->Injected() > struckBefore;
      faults->ClearPlanned();
      EXPECT_EQ(error != 0, struck);
      if (error != 0) {
        ++failed;
        EXPECT_EQ(FolderFiles(), oldNames);
        EXPECT_EQ(File("Kunder.dat"), files.Data);
        EXPECT_EQ(File("Kunder.idx"), files.Index);
        EXPECT_EQ(File("Kunder.blb"), files.Blob);
        EXPECT_EQ(ErrorOf([&] { UpgradeRepaired(); }), 0);
      }
      EXPECT_EQ(FixtureProblem(Database()), "");
      EXPECT_EQ(FolderFiles(), upgradedNames);
      EXPECT_EQ(File("Kunder.dup"), files.Data);
      if (!struck) break;
      ASSERT_LT(n, 50);
    }
    // Two files aside, two in, the data files' exchange, the old one aside.
    EXPECT_GE(failed, 6);
  }
}

TEST_F(TableUpgradeTest, InMemoryTable) {
  Memory = true;
  const TOldTable old = FixtureTable(3);
  const TOldTableFiles files = Install(old);
  const TUpgradeRun run = Upgrade();
  EXPECT_EQ(run.RepairCalls, 1);
  EXPECT_EQ(File("Kunder.dat"), *run.RepairData);
  EXPECT_EQ(File("Kunder.dat").substr(0, 512), GoldenDataHeader(old, {}));
  EXPECT_EQ(File("Kunder.dup"), files.Data);
  EXPECT_EQ(File("Kunder.iup"), files.Index);
  EXPECT_EQ(File("Kunder.bup"), files.Blob);
}

// ---------------------------------------------------------------------------
// Damaged old files: refused with an engine error or a conversion error,
// never read outside a file or buffer, and the old files left as they were.

TEST_F(TableUpgradeTest, FuzzedOldFilesAreRefusedOrUpgraded) {
  const std::set<morvat::TMORVATErrorCode> allowed = {
      morvat::ErrInvalidTableFile, morvat::ErrPasswordRequired, morvat::ErrMaxRecordSize,
      morvat::ErrFieldLimits,      morvat::ErrBlobLimits,       morvat::ErrLocaleNotAvailable};
  std::mt19937 random(2811);
  int upgraded = 0, refused = 0;
  for (int round = 0; round < 240; ++round) {
    const bool encrypted = round % 3 == 0;
    TOldTable old = FixtureTable(static_cast<std::uint8_t>(round % 6), encrypted);
    TOldTableFiles files = WriteOldTable(old);
    // Damage one of the files in one to four places, mostly in its first
    // kilobytes where the headers and definitions lie.
    std::string* target = round % 4 == 3   ? &files.Index
                          : round % 4 == 2 ? &files.Blob
                                           : &files.Data;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      const std::size_t limit =
          random() % 2 == 0 ? std::min<std::size_t>(target->size(), 1500) : target->size();
      (*target)[random() % limit] = static_cast<char>(random());
    }
    if (round % 17 == 5) target->resize(random() % target->size());
    for (const std::string& name : FolderFiles())
      std::filesystem::remove(std::filesystem::path(Dir()) / name);
    PutFile("Kunder.dat", files.Data);
    PutFile("Kunder.idx", files.Index);
    PutFile("Kunder.blb", files.Blob);
    Session->DeleteAllPasswords();
    Session->AddPassword("hemmelig");
    try {
      Upgrade();
      ++upgraded;
    } catch (const morvat::EMORVATEngineError& error) {
      ++refused;
      EXPECT_TRUE(allowed.contains(error.ErrorCode())) << "round " << round << ": " << error.what();
      EXPECT_EQ(File("Kunder.dat"), files.Data) << "round " << round;
      EXPECT_EQ(FolderFiles(), (std::set<std::string>{"Kunder.dat", "Kunder.idx", "Kunder.blb"}))
          << "round " << round;
    } catch (const rtl::EConvertError&) {
      ++refused;
      EXPECT_EQ(File("Kunder.dat"), files.Data) << "round " << round;
    }
  }
  EXPECT_GT(upgraded, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace mtest
