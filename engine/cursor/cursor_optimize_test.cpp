// Optimize of a table: the records in the chosen index's order without
// deleted slots, the same IDs, values and counters, the indexes and
// full-text words whole afterwards; the checks before any file is touched;
// failures at every write and rename leaving the table as it was or
// optimised; another process kept out and losing nothing; a damaged index
// refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/engine_error.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/engine_manager.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::FieldDef;
using mtest::TBytes;

// One record of Varer as the test knows it.
struct TVare {
  std::int32_t Nummer = 0;
  std::string Navn;
  std::string Note;
  bool operator==(const TVare&) const = default;
};
// By record ID.
using TVarer = std::map<std::int32_t, TVare>;

enum class TPlace { Disk, Memory, Encrypted };

class CursorOptimizeTest : public mtest::CursorTest {
 protected:
  TMORVATDatabaseManager& Data() { return FMemory != nullptr ? *FMemory : Db(); }

  // Varer: Nummer (integer), Navn (string of 20), Note (memo); the automatic
  // primary index, Navne on Navn (case-insensitive, descending), Numre on
  // Nummer, the full-text index on Navn and Note. Records 1..Count, every
  // fourth with a memo of several blocks holding the word "unik<n>"; every
  // third deleted again, the last one too; the last auto-increment value 77.
  TVarer MakeVarer(std::int32_t Count, TPlace Place = TPlace::Disk) {
    if (Place == TPlace::Memory && FMemory == nullptr) FMemory = OpenMemory();
    std::vector<TMORVATFieldDefinition> fields = {FieldDef("Nummer", dtInteger),
                                                  FieldDef("Navn", dtString, 20),
                                                  FieldDef("Note", dtBlob, 0, sbMemo)};
    for (std::size_t i = 0; i < fields.size(); ++i)
      fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    table.NumberOfIndexes = 2;
    table.IndexDefinitions[1] = mtest::Index("Navne", {2}, false, {0}, /*CaseInsensitive=*/true);
    table.IndexDefinitions[2] = mtest::Index("Numre", {1});
    TMORVATIndexDefinition& text = table.IndexDefinitions[TextIndexPos];
    text.KeyFields[text.KeyFieldCount++] = 2;
    text.KeyFields[text.KeyFieldCount++] = 3;
    if (Place == TPlace::Encrypted) {
      Session->AddPassword("hemmelig");
      table.NewEncrypted = true;
      table.NewPassword = "hemmelig";
    }
    TMORVATCursor cursor(Data());
    cursor.SetTableName("Varer");
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.OverwriteExisting = true, .LeaveOpen = true});
    TVarer varer;
    for (std::int32_t n = 1; n <= Count; ++n) {
      TVare vare;
      vare.Nummer = 1000 - 7 * n;
      vare.Navn = std::string(1, static_cast<char>((n % 2 != 0 ? 'a' : 'A') + (n * 5) % 26)) +
                  std::to_string(100 + n);
      if (n % 4 == 0) {
        vare.Note = "unik" + std::to_string(n);
        while (vare.Note.size() < 1500)
          vare.Note += " fyld" + std::to_string(vare.Note.size() % 97);
      }
      TBytes record = mtest::NewRecord(cursor);
      cursor.PutField(1, record.data(), &vare.Nummer);
      cursor.PutField(2, record.data(), vare.Navn.c_str());
      if (!vare.Note.empty()) {
        cursor.OpenBlob(3, record.data(), BlobOpenWrite);
        cursor.PutBlob(3, record.data(), 0, vare.Note.data(),
                       static_cast<std::int32_t>(vare.Note.size()));
      }
      mtest::PostInsert(cursor, record.data());
      varer[n] = vare;  // record IDs follow the inserts
    }
    cursor.SetIndexPos(PhysicalOrderIndexPos);
    for (std::int32_t n = 3; n <= Count; n += 3) {
      EXPECT_TRUE(mtest::StandOn(cursor, n));
      mtest::PostDelete(cursor);
      varer.erase(n);
    }
    if (Count > 0 && Count % 3 != 0) {
      EXPECT_TRUE(mtest::StandOn(cursor, Count));
      mtest::PostDelete(cursor);
      varer.erase(Count);
    }
    cursor.SetLastAutoIncID(77);
    cursor.CloseCursor(false);
    return varer;
  }

  TMORVATCursor& Closed(bool Exclusive = true) {
    auto* cursor = new TMORVATCursor(Data());
    cursor->SetTableName("Varer");
    cursor->SetExclusive(Exclusive);
    FCursors.emplace_back(cursor);
    return *cursor;
  }

  // The records of the table in physical order: record ID and values.
  static std::vector<std::pair<std::int32_t, TVare>> Physical(TMORVATCursor& Cursor) {
    std::vector<std::pair<std::int32_t, TVare>> records;
    TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.RunOperation([&] {
      for (std::int32_t n = 1; n <= Cursor.PhysicalRecordsUsed(); ++n) {
        Cursor.ReadRecordIntoBuffer(n, record.data());
        if (GetRecordStatus(record.data()) != RecordStatusLive) {
          records.emplace_back(-n, TVare{});
          continue;
        }
        TVare vare;
        bool blank = true;
        Cursor.GetField(1, record.data(), &vare.Nummer, blank);
        char navn[21] = {};
        Cursor.GetField(2, record.data(), navn, blank);
        vare.Navn = navn;
        const std::int32_t size = Cursor.OpenBlob(3, record.data(), BlobOpenRead);
        vare.Note.resize(static_cast<std::size_t>(size));
        if (size > 0) Cursor.GetBlob(3, record.data(), 0, vare.Note.data(), size);
        Cursor.FreeBlob(3, record.data());
        records.emplace_back(GetRecordID(record.data()), vare);
      }
    });
    return records;
  }

  // Every index holds each record once, in key order as the cursor walks it.
  static void ExpectIndexesWhole(TMORVATCursor& Cursor, std::int32_t Count) {
    for (std::uint8_t pos = 0; pos <= Cursor.IndexCount(); ++pos) {
      SCOPED_TRACE(static_cast<int>(pos));
      Cursor.SetIndexPos(pos);
      Cursor.SetToBegin();
      std::set<std::int32_t> seen;
      while (Cursor.GetNextRecord(nullptr) == 0)
        seen.insert(GetRecordID(Cursor.CurrentRecord()));
      EXPECT_EQ(static_cast<std::int32_t>(seen.size()), Count);
      EXPECT_EQ(Cursor.GetIndexSpaceStats(pos).KeyCount, Count);
    }
  }

  // The record IDs whose memos hold the word.
  static std::set<std::int32_t> WithWord(TMORVATCursor& Cursor, std::string_view Word) {
    TMORVATSparseBitmap bitmap(/*Minimal=*/false);
    std::set<std::int32_t> ids;
    Cursor.RunOperation([&] {
      bitmap.SetBitCount(Cursor.PhysicalRecordsUsed());
      Cursor.TextIndex()->BuildTextSearchBitmap(bitmap, 3, Word, "Note");
      TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
      for (std::int32_t bit = 0; bitmap.NextBitSet(bit);) {
        Cursor.ReadRecordIntoBuffer(bit, record.data());
        ids.insert(GetRecordID(record.data()));
      }
    });
    return ids;
  }

  // The records by ID, as an open cursor reads them.
  static TVarer ByID(TMORVATCursor& Cursor) {
    TVarer varer;
    for (const auto& [id, vare] : Physical(Cursor))
      if (id > 0) varer[id] = vare;
    return varer;
  }

  // The files of the test's folder, by name.
  std::set<std::string> FolderFiles() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir()))
      names.insert(entry.path().filename().string());
    return names;
  }

  TMORVATDatabaseManager* FMemory = nullptr;
  std::vector<std::unique_ptr<TMORVATCursor>> FCursors;

  void TearDown() override {
    FCursors.clear();
    if (FMemory != nullptr) Session->CloseDatabase(FMemory);
    mtest::CursorTest::TearDown();
  }
};

class CursorOptimizePlaceTest : public CursorOptimizeTest,
                                public ::testing::WithParamInterface<TPlace> {};

// The live records follow one another in the chosen index's order (a
// descending case-insensitive one, an ascending one, the record IDs), with
// their IDs, values, counters, indexes and full-text words; the old files
// stay as backups.
TEST_P(CursorOptimizePlaceTest, RecordsTakeTheIndexOrderWithoutDeletedSlots) {
  const TVarer varer = MakeVarer(40, GetParam());
  ASSERT_EQ(varer.size(), 26u);
  struct TCase {
    const char* IndexName;
    std::function<bool(const TVare&, const TVare&)> Before;
  };
  const TCase cases[] = {
      {"Navne", [](const TVare& A,
                   const TVare& B) { return AnsiUpperCase(A.Navn) > AnsiUpperCase(B.Navn); }},
      {"Numre", [](const TVare& A, const TVare& B) { return A.Nummer < B.Nummer; }},
      {"", nullptr},
  };
  std::int32_t lastID = 40;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.IndexName);
    std::vector<std::pair<std::int32_t, TVare>> expected(varer.begin(), varer.end());
    if (c.Before)
      std::stable_sort(expected.begin(), expected.end(),
                       [&](const auto& A, const auto& B) { return c.Before(A.second, B.second); });
    TMORVATCursor& cursor = Closed();
    std::vector<std::uint8_t> progress;
    cursor.OnProgress = [&](std::uint8_t Percent) { progress.push_back(Percent); };
    EXPECT_EQ(cursor.OptimizeTable(c.IndexName, /*SuppressBackups=*/false, true), 26);
    EXPECT_FALSE(cursor.IsOpen());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    cursor.OpenCursor();
    EXPECT_EQ(Physical(cursor), expected);
    EXPECT_EQ(cursor.TotalRecordCount(), 26);
    EXPECT_EQ(cursor.LastRecordID(), lastID);
    EXPECT_EQ(cursor.LastAutoIncID(), 77);
    EXPECT_EQ(cursor.Encrypted(), GetParam() == TPlace::Encrypted);
    ExpectIndexesWhole(cursor, 26);
    EXPECT_EQ(WithWord(cursor, "unik8"), (std::set<std::int32_t>{8}));
    EXPECT_EQ(WithWord(cursor, "unik12"), (std::set<std::int32_t>{}));  // deleted
    EXPECT_EQ(WithWord(cursor, "unik16").size(), 1u);
    // A record added afterwards takes the next record ID.
    TBytes record = mtest::NewRecord(cursor);
    mtest::PostInsert(cursor, record.data());
    EXPECT_EQ(cursor.LastRecordID(), ++lastID);
    mtest::PostDelete(cursor);
    cursor.CloseCursor(false);
    for (const char* extension : {".dbk", ".ibk", ".bbk"}) {
      const std::string name = Data().Directory() + "Varer" + extension;
      EXPECT_TRUE(GetEngineManager().FileExists(name, Data().InMemory(), false)) << extension;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Places, CursorOptimizePlaceTest,
                         ::testing::Values(TPlace::Disk, TPlace::Memory, TPlace::Encrypted));

// With SuppressBackups only the table's own files are left; an empty table
// gives 0 and progress 100 once.
TEST_F(CursorOptimizeTest, SuppressedBackupsLeaveOnlyTheTable) {
  MakeVarer(12);
  const std::set<std::string> before = FolderFiles();
  TMORVATCursor& cursor = Closed();
  EXPECT_EQ(cursor.OptimizeTable("Numre", /*SuppressBackups=*/true, false), 8);
  EXPECT_EQ(FolderFiles(), before);

  MakeVarer(0);
  std::vector<std::uint8_t> progress;
  cursor.OnProgress = [&](std::uint8_t Percent) { progress.push_back(Percent); };
  EXPECT_EQ(cursor.OptimizeTable("Navne", true, true), 0);
  EXPECT_EQ(progress, (std::vector<std::uint8_t>{100}));
  EXPECT_EQ(FolderFiles(), before);
  cursor.OpenCursor();
  EXPECT_EQ(cursor.TotalRecordCount(), 0);
  EXPECT_EQ(cursor.LastAutoIncID(), 77);
}

// Each refusal comes before any file is touched.
TEST_F(CursorOptimizeTest, RefusalsComeBeforeAnyFileIsTouched) {
  MakeVarer(12);
  const std::set<std::string> files = FolderFiles();
  const TBytes data = mtest::ReadBytes(File("Varer.dat"));
  const TBytes index = mtest::ReadBytes(File("Varer.idx"));
  const TBytes blobs = mtest::ReadBytes(File("Varer.blb"));
  TMORVATCursor& open = Closed();
  open.OpenCursor();
  TMORVATCursor& shared = Closed(/*Exclusive=*/false);
  TMORVATCursor& readOnly = Closed();
  readOnly.SetReadOnly(true);
  TMORVATCursor& unknown = Closed();
  struct TCase {
    const char* Name;
    TMORVATCursor& Cursor;
    TMORVATErrorCode Error;
  };
  const TCase cases[] = {
      {"open", open, ErrTableInUse},
      {"shared", shared, ErrExclusiveRequired},
      {"read-only", readOnly, ErrAccessDenied},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf([&] { c.Cursor.OptimizeTable("Numre", true, false); }), c.Error);
  }
  open.CloseCursor(false);
  EXPECT_EQ(ErrorOf([&] { unknown.OptimizeTable("Ukendt", true, false); }), ErrInvalidIndexName);
  EXPECT_FALSE(unknown.IsOpen());
  EXPECT_EQ(FolderFiles(), files);
  EXPECT_EQ(mtest::ReadBytes(File("Varer.dat")), data);
  EXPECT_EQ(mtest::ReadBytes(File("Varer.idx")), index);
  EXPECT_EQ(mtest::ReadBytes(File("Varer.blb")), blobs);
}

// A damaged index that misses a record, leads to a deleted slot or to one
// record twice is refused with 8965 and the table left as it was.
TEST_F(CursorOptimizeTest, ADamagedIndexIsRefusedBeforeAnythingChanges) {
  // Changes the status byte of the slot on disk.
  const auto setStatus = [&](std::int32_t Slot, std::uint8_t Status) {
    TMORVATCursor& probe = Closed();
    probe.OpenCursor();
    const std::int64_t slotSize = probe.PhysicalRecordSize();
    probe.CloseCursor(false);
    TBytes data = mtest::ReadBytes(File("Varer.dat"));
    const std::size_t at = 512 + 3 * 768 + static_cast<std::size_t>((Slot - 1) * slotSize);
    ASSERT_LT(at, data.size());
    data[at] = Status;
    mtest::WriteBytes(File("Varer.dat"), data);
  };
  struct TCase {
    const char* Name;
    std::function<void()> Damage;
  };
  const TCase cases[] = {
      {"a live record marked deleted", [&] { setStatus(2, RecordStatusDeleted); }},
      {"a deleted slot marked live", [&] { setStatus(3, RecordStatusLive); }},
      {"a second key of another value leading to a record",
       [&] {
         TMORVATCursor& cursor = Closed();
         cursor.SetRepairing(true);
         cursor.OpenCursor();
         cursor.SetIndexName("Numre");
         TBytes record(static_cast<std::size_t>(cursor.RecordSize()));
         std::vector<std::uint8_t> key(MaxKeyBufferSize);
         cursor.RunOperation([&] {
           cursor.ReadRecordIntoBuffer(1, record.data());
           const std::int32_t nummer = 5;
           cursor.PutField(1, record.data(), &nummer);
           cursor.GetKeyValues(record.data(), key.data());
           cursor.Tree().AddKey(key.data(), 1);
         });
         cursor.CloseCursor(false);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeVarer(12);
    c.Damage();
    const TBytes data = mtest::ReadBytes(File("Varer.dat"));
    const TBytes index = mtest::ReadBytes(File("Varer.idx"));
    const std::set<std::string> files = FolderFiles();
    TMORVATCursor& cursor = Closed();
    EXPECT_EQ(ErrorOf([&] { cursor.OptimizeTable("Numre", true, false); }), ErrIndexPagesCorrupt);
    EXPECT_EQ(FolderFiles(), files);
    EXPECT_EQ(mtest::ReadBytes(File("Varer.dat")), data);
    EXPECT_EQ(mtest::ReadBytes(File("Varer.idx")), index);
  }
}

// A failure at any write or rename of the copy and the exchange
// leaves the table under its name, as it was or optimised, with every
// record, and no work files; with or without backups.
TEST_F(CursorOptimizeTest, AFailureAtAnyFileOperationLeavesTheTableWhole) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  for (const bool suppress : {false, true}) {
    for (const mtest::TFileCall call : {mtest::TFileCall::Write, mtest::TFileCall::Rename}) {
      bool succeeded = false;
      std::int32_t failed = 0;
      for (std::int32_t n = 1; !succeeded && n < 400; ++n) {
        SCOPED_TRACE(testing::Message() << "backups " << !suppress << " call "
                                        << static_cast<int>(call) << " n " << n);
        faults->ClearPlanned();
        std::filesystem::remove(File("Varer.dbk"));
        std::filesystem::remove(File("Varer.ibk"));
        std::filesystem::remove(File("Varer.bbk"));
        const TVarer varer = MakeVarer(12);
        const std::set<std::string> before = FolderFiles();
        faults->FailCall(call, faults->Count(call) + n, mtest::TFileFault::DiskFull);
        TMORVATCursor& cursor = Closed();
        const TMORVATErrorCode error =
            ErrorOf([&] { cursor.OptimizeTable("Navne", suppress, false); });
        succeeded = faults->Injected() == 0 || error == 0;
        if (error != 0) ++failed;
        faults->ClearPlanned();
        EXPECT_FALSE(cursor.IsOpen());
        cursor.OpenCursor();
        EXPECT_EQ(ByID(cursor), varer);
        ExpectIndexesWhole(cursor, static_cast<std::int32_t>(varer.size()));
        EXPECT_EQ(cursor.LastRecordID(), 12);
        cursor.CloseCursor(false);
        std::set<std::string> after = FolderFiles();
        if (error == 0 && !suppress) {
          for (const char* backup : {"Varer.dbk", "Varer.ibk", "Varer.bbk"})
            EXPECT_EQ(after.erase(backup), 1u);
        }
        EXPECT_EQ(after, before);
      }
      EXPECT_TRUE(succeeded);
      // Renames: three files aside, three into place.
      EXPECT_GE(failed, call == mtest::TFileCall::Rename ? 6 : 2);
    }
  }
}

// Another process that opens the table while it is optimised is refused
// (11013); its change made afterwards stays.
TEST_F(CursorOptimizeTest, AnotherProcessIsKeptOutAndLosesNothing) {
  const TVarer varer = MakeVarer(12);
  const std::string directory = Dir();
  mtest::ChildProcess child([directory](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
    Self.SignalParent();
    if (!Self.WaitForParent()) return 1;
    // The parent is in the middle of its copy.
    const TMORVATErrorCode error = ErrorOf([&] { database->OpenTable("Varer", "", {}); });
    Self.SignalParent();
    if (error != ErrAccessDenied) return 2;
    if (!Self.WaitForParent()) return 3;
    TMORVATCursor cursor(*database);
    cursor.SetTableName("Varer");
    cursor.OpenCursor();
    TBytes record = mtest::NewRecord(cursor);
    const std::int32_t nummer = 5;
    cursor.PutField(1, record.data(), &nummer);
    mtest::PostInsert(cursor, record.data());
    cursor.CloseCursor(false);
    Self.SignalParent();
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  TMORVATCursor& cursor = Closed();
  bool asked = false;
  cursor.OnProgress = [&](std::uint8_t) {
    if (asked) return;
    asked = true;
    child.SignalChild();
    EXPECT_TRUE(child.WaitForChild());
  };
  EXPECT_EQ(cursor.OptimizeTable("Navne", false, true), 8);
  EXPECT_TRUE(asked);
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_EQ(child.Join(), 0);
  cursor.OpenCursor();
  TVarer now = ByID(cursor);
  ASSERT_EQ(now.size(), 9u);
  EXPECT_EQ(now.rbegin()->first, 13);
  EXPECT_EQ(now.rbegin()->second.Nummer, 5);
  now.erase(13);
  EXPECT_EQ(now, varer);
}

}  // namespace
}  // namespace morvat
