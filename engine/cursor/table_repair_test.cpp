#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/data_types.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/cursor/table_repair.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/shared_file.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

class TableDamageTest;

namespace {

using namespace morvat;
using mtest::TBytes;

constexpr std::int32_t MaxInt32 = std::numeric_limits<std::int32_t>::max();

// Field numbers of Kunder.
constexpr std::int32_t FNummer = 1;
constexpr std::int32_t FNavn = 2;
constexpr std::int32_t FBeloeb = 3;
constexpr std::int32_t FNote = 4;
constexpr std::uint8_t Navne = 1;
constexpr std::uint8_t BeloebIndex = 2;

constexpr std::int32_t PageSize = 1024;
constexpr std::int32_t BlockSize = 512;
constexpr std::int64_t IndexHeaderSize = 25088;

// What a record of Kunder holds.
struct TRow {
  std::int32_t Beloeb = 0;
  std::string Navn;
  std::string Note;
  friend bool operator==(const TRow&, const TRow&) = default;
};
using TRows = std::map<std::int32_t, TRow>;  // by Nummer

std::string NoteText(std::int32_t Nummer) {
  std::string text;
  for (std::int32_t i = 0; text.size() < static_cast<std::size_t>(300 + 41 * (Nummer % 23)); ++i)
    text += "linje " + std::to_string(Nummer) + "." + std::to_string(i) + " ";
  return text;
}

// The files of a table, as bytes.
struct TFiles {
  TBytes Dat;
  TBytes Idx;
  TBytes Blb;
  friend bool operator==(const TFiles&, const TFiles&) = default;
};

struct TRun {
  bool Valid = false;
  // Without the start and completion lines.
  std::vector<std::string> Lines;
};

// Kunder: Nummer (an auto-increment integer), Navn (unique index Navne,
// full-text indexed), Beloeb (index Beloeb, no key statistics), Note (a
// memo). Record n in slot n holds Nummer n, record ID n, and every third a
// note of several blocks; slots 5 and 17 are deleted.
class TableRepairTest : public mtest::CursorTest {
 protected:
  // With MemoWords the notes' words are in the full-text index as well.
  void MakeKunder(std::string_view Password = {}, std::int32_t Count = 120,
                  bool MemoWords = false) {
    TMORVATIndexDefinition beloeb = mtest::Index("Beloeb", {3});
    beloeb.NoKeyStatistics = true;
    const std::vector<TMORVATFieldDefinition> fields = {
        mtest::FieldDef("Nummer", dtInteger, 0, sbAutoInc), mtest::FieldDef("Navn", dtString, 20),
        mtest::FieldDef("Beloeb", dtInteger), mtest::FieldDef("Note", dtBlob, 0, sbMemo)};
    const TMORVATIndexDefinition navne = mtest::Index("Navne", {2}, /*Unique=*/true);
    if (MemoWords)
      MakeFieldTable("Kunder", fields, {}, {navne, beloeb}, 0, {2, 4}, PageSize, Password);
    else
      MakeFieldTable("Kunder", fields, {}, {navne, beloeb}, 0, {2}, PageSize, Password);
    TMORVATCursor& writer = Open("Kunder", [](TMORVATCursor& C) { C.SetExclusive(true); });
    for (std::int32_t n = 1; n <= Count; ++n) {
      TRow row{.Beloeb = n % 7, .Navn = "Kunde " + std::to_string(n)};
      if (n % 3 == 0) row.Note = NoteText(n);
      EXPECT_EQ(Insert(writer, n, row), n);
      Rows[n] = row;
    }
    for (const std::int32_t gone : {5, 17}) {
      if (gone > Count) continue;
      mtest::DeleteRecord(writer, gone);
      Rows.erase(gone);
    }
    writer.SetLastAutoIncID(Count);
    IndexWords(writer);
    RecordLength = writer.PhysicalRecordSize();
    for (std::int32_t f = 1; f <= 4; ++f)
      Offsets[f] = writer.GetFieldDefinition(f).Offset;
    delete &writer;
    Pristine = Files();
  }

  // The records' words (the record writer keeps the other indexes only),
  // and with them the table's word rules on their own pages.
  static void IndexWords(TMORVATCursor& Writer) {
    Writer.RunOperation([&] { Writer.TextIndex()->RebuildTextIndex(); });
  }

  // A record buffer holding the row, its note open on it.
  static TBytes RowRecord(TMORVATCursor& Cursor, std::int32_t Nummer, const TRow& Row) {
    TBytes record = mtest::NewRecord(Cursor);
    Cursor.PutField(FNummer, record.data(), mtest::LE(Nummer).data());
    Cursor.PutField(FNavn, record.data(), Row.Navn.c_str());
    Cursor.PutField(FBeloeb, record.data(), mtest::LE(Row.Beloeb).data());
    if (!Row.Note.empty()) {
      Cursor.OpenBlob(FNote, record.data(), BlobOpenWrite);
      Cursor.PutBlob(FNote, record.data(), 0, Row.Note.data(),
                     static_cast<std::int32_t>(Row.Note.size()));
    }
    return record;
  }
  static std::int32_t Insert(TMORVATCursor& Cursor, std::int32_t Nummer, const TRow& Row) {
    TBytes record = RowRecord(Cursor, Nummer, Row);
    return mtest::InsertRecord(Cursor, record.data());
  }
  // The row posted as a new record by a cursor of the test's own, as an
  // application posts it.
  void Post(std::int32_t Nummer, const TRow& Row) {
    TMORVATCursor& cursor = Open("Kunder");
    TBytes record = RowRecord(cursor, Nummer, Row);
    cursor.AppendRecord(record.data(), true, true, false, false, false);
    delete &cursor;
  }

  // ---- Files

  std::string FileName(const char* Extension) const { return Dir() + "/Kunder" + Extension; }
  TFiles Files() const {
    return {mtest::ReadBytes(FileName(".dat")), mtest::ReadBytes(FileName(".idx")),
            mtest::ReadBytes(FileName(".blb"))};
  }
  void PutFiles(const TFiles& F) const {
    mtest::WriteBytes(FileName(".dat"), F.Dat);
    mtest::WriteBytes(FileName(".idx"), F.Idx);
    mtest::WriteBytes(FileName(".blb"), F.Blb);
  }

  // ---- Offsets of the table's structures in the file images

  std::size_t SlotAt(std::int32_t Slot) const {
    return static_cast<std::size_t>(512 + 768 * 4 + (Slot - 1) * RecordLength);
  }
  std::size_t FieldAt(std::int32_t Slot, std::int32_t Field) const {
    return SlotAt(Slot) + Offsets[Field];
  }
  static std::size_t PageAt(std::uint32_t Page) {
    return static_cast<std::size_t>(IndexHeaderSize + (Page - 1) * PageSize);
  }
  static std::size_t BlockAt(std::int32_t Block) {
    return static_cast<std::size_t>(512 + (Block - 1) * BlockSize);
  }
  template <class T>
  static T Get(const TBytes& Bytes, std::size_t At) {
    return LoadLE<T>(Bytes.data() + At);
  }
  template <class T>
  static void Set(TBytes& Bytes, std::size_t At, T Value) {
    StoreLE<T>(Bytes.data() + At, Value);
  }
  static std::uint32_t Root(const TFiles& F, std::uint8_t Pos) {
    return Get<std::uint32_t>(F.Idx, 34 + 4 * Pos);
  }
  std::int32_t FirstBlock(const TFiles& F, std::int32_t Slot) const {
    return Get<std::int32_t>(F.Dat, FieldAt(Slot, FNote) + 1);
  }
  // The pages of the level below an internal page, in key order.
  static std::vector<std::uint32_t> Children(const TFiles& F, std::uint32_t Page,
                                             std::int32_t KeySize, bool Statistics) {
    const std::size_t at = PageAt(Page);
    const auto keys = Get<std::uint16_t>(F.Idx, at + 1);
    const std::size_t width = static_cast<std::size_t>(KeySize) + (Statistics ? 8 : 4);
    std::vector<std::uint32_t> children;
    for (std::size_t k = 0; k < keys; ++k)
      children.push_back(Get<std::uint32_t>(F.Idx, at + 13 + k * width + KeySize));
    return children;
  }

  // ---- Runs

  // Verification or repair by a new exclusive cursor, its lines collected.
  TRun Run(bool VerifyOnly, const TMORVATRepairOptions& Options = {}, bool ReadOnly = false) {
    auto* cursor = new TMORVATCursor(Db());
    cursor->SetTableName("Kunder");
    cursor->SetExclusive(true);
    cursor->SetReadOnly(ReadOnly);
    TRun run;
    cursor->OnLog = [&run](const std::string& Line) { run.Lines.push_back(Line); };
    cursor->OnSteppedProgress = [this](const std::string& Step, std::uint8_t Percent) {
      Progress.emplace_back(Step, Percent);
    };
    try {
      run.Valid = cursor->RepairTable(VerifyOnly, Options.FixBlobSignatures, true, true,
                                      Options.ForceIndexRebuild, Options.RecoverDeletedRecords);
    } catch (...) {
      delete cursor;
      throw;
    }
    delete cursor;
    const std::string kind =
        VerifyOnly ? "Verification of table Kunder " : "Repair of table Kunder ";
    EXPECT_GE(run.Lines.size(), 2U);
    if (run.Lines.size() >= 2) {
      EXPECT_TRUE(run.Lines.front().starts_with(kind + "started at ")) << run.Lines.front();
      EXPECT_TRUE(run.Lines.back().starts_with(kind + "completed at ")) << run.Lines.back();
      run.Lines = std::vector<std::string>(run.Lines.begin() + 1, run.Lines.end() - 1);
    }
    return run;
  }
  TRun Verify(const TMORVATRepairOptions& Options = {}) {
    const TFiles before = Files();
    TRun run = Run(true, Options);
    EXPECT_TRUE(Files() == before) << "the verification wrote to the table";
    return run;
  }
  TRun Repair(const TMORVATRepairOptions& Options = {}) { return Run(false, Options); }

  // Every record through the index at the position (the primary index by
  // default), by Nummer.
  TRows ReadRows(std::uint8_t IndexPos = 0) {
    TRows rows;
    TMORVATCursor& cursor = Open("Kunder");
    if (IndexPos != 0) cursor.SetIndexPos(IndexPos);
    cursor.SetToBegin();
    TBytes record(static_cast<std::size_t>(cursor.RecordSize()));
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::int32_t nummer = 0;
      std::int32_t beloeb = 0;
      char navn[21] = {};
      bool blank = false;
      cursor.GetField(FNummer, record.data(), &nummer, blank);
      cursor.GetField(FNavn, record.data(), navn, blank);
      cursor.GetField(FBeloeb, record.data(), &beloeb, blank);
      TRow row{.Beloeb = beloeb, .Navn = navn};
      const std::int32_t size = cursor.OpenBlob(FNote, record.data(), BlobOpenRead);
      row.Note.resize(static_cast<std::size_t>(size));
      EXPECT_EQ(cursor.GetBlob(FNote, record.data(), 0, row.Note.data(), size), size);
      cursor.FreeBlob(FNote, record.data());
      EXPECT_TRUE(rows.emplace(nummer, row).second) << "Nummer " << nummer << " twice";
    }
    EXPECT_EQ(static_cast<std::int32_t>(rows.size()), cursor.RecordCount());
    delete &cursor;
    return rows;
  }

  // The Nummer values of the records the filter shows.
  std::set<std::int32_t> Shown(const std::string& Filter) {
    TMORVATCursor& cursor = Open("Kunder");
    const std::int32_t handle = cursor.AddFilter(Filter);
    cursor.ActivateFilter(handle);
    std::set<std::int32_t> shown;
    TBytes record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::int32_t nummer = 0;
      bool blank = false;
      cursor.GetField(FNummer, record.data(), &nummer, blank);
      shown.insert(nummer);
    }
    cursor.DropFilter(handle);
    delete &cursor;
    return shown;
  }

  std::int32_t RecordLength = 0;
  std::size_t Offsets[5] = {};
  TRows Rows;
  TFiles Pristine;
  std::vector<std::pair<std::string, std::uint8_t>> Progress;
};

// The lines a repair writes for a verification's lines: each ending in
// ", error fixed", the index line as the two lines around the rebuild.
std::vector<std::string> RepairLines(const std::vector<std::string>& VerifyLines) {
  std::vector<std::string> lines;
  for (const std::string& line : VerifyLines) {
    if (line == "Indexes do not match record data and are invalid") {
      lines.push_back(line + ", starting to fix indexes");
      lines.push_back("Invalid indexes fixed");
    } else if (line.starts_with("Record count adjusted")) {
      lines.push_back(line);
    } else {
      lines.push_back(line + ", error fixed");
    }
  }
  return lines;
}

const std::string IndexesInvalid = "Indexes do not match record data and are invalid";

TEST_F(TableRepairTest, SoundTableVerifiesAndRepairsWithOnlyTheStartAndCompletionLines) {
  MakeKunder();
  const TRun verified = Verify();
  EXPECT_TRUE(verified.Valid);
  EXPECT_TRUE(verified.Lines.empty()) << verified.Lines.front();
  const TRun repaired = Repair();
  EXPECT_TRUE(repaired.Valid);
  EXPECT_TRUE(repaired.Lines.empty()) << repaired.Lines.front();
  EXPECT_EQ(ReadRows(), Rows);
}

// ---------------------------------------------------------------------------
// The corruption suite: one damage a case, done to the closed table's files.

struct TDamageCase {
  const char* Name;
  // Damages the files (the test's fixture gives offsets).
  std::function<void(::TableDamageTest&, TFiles&)> Damage;
  // The verification's lines.
  std::vector<std::string> Lines;
  // The repair's lines, when not RepairLines(Lines).
  std::vector<std::string> RepairedLines = {};
  // What the records hold after the repair, from the table's rows.
  std::function<void(TRows&)> Expect = {};
  TMORVATRepairOptions Options = {};
};

}  // namespace

// Kept outside the anonymous namespace: the cases reach the fixture's
// helpers.
class TableDamageTest : public TableRepairTest {
 public:
  using TableRepairTest::BlockAt;
  using TableRepairTest::Children;
  using TableRepairTest::FieldAt;
  using TableRepairTest::FirstBlock;
  using TableRepairTest::Get;
  using TableRepairTest::PageAt;
  using TableRepairTest::Root;
  using TableRepairTest::Set;
  using TableRepairTest::SlotAt;

  // A repaired table reads, takes posts and verifies clean: every record
  // through each of its indexes with its note, and the names through the
  // full-text index; then a record with a note posted, found likewise, and
  // a clean verification.
  void ExpectSound(TRows Expected) {
    const auto expect_rows = [&] {
      for (const std::uint8_t pos : {PrimaryIndexPos, Navne, BeloebIndex}) {
        SCOPED_TRACE("index " + std::to_string(pos));
        EXPECT_EQ(ReadRows(pos), Expected);
      }
      std::set<std::int32_t> named;
      for (const auto& row : Expected)
        named.insert(row.first);
      EXPECT_EQ(Shown("TEXTSEARCH('kunde' IN Navn)"), named);
    };
    expect_rows();
    const TRow posted{.Beloeb = 4, .Navn = "Kunde ny", .Note = NoteText(500)};
    EXPECT_EQ(mtest::ErrorOf([&] { Post(500, posted); }), 0);
    Expected[500] = posted;
    expect_rows();
    const TRun again = Verify();
    EXPECT_TRUE(again.Valid);
    EXPECT_TRUE(again.Lines.empty()) << again.Lines.front();
  }

  // The pristine files with the 32-bit value put into the data header at
  // Offset, verified: not valid, Line first.
  TRun VerifyDataHeaderDamage(std::size_t Offset, std::int32_t Value, const std::string& Line) {
    TFiles files = Pristine;
    Set<std::int32_t>(files.Dat, Offset, Value);
    PutFiles(files);
    const TRun verified = Verify();
    EXPECT_FALSE(verified.Valid);
    EXPECT_EQ(verified.Lines.empty() ? std::string() : verified.Lines.front(), Line);
    return verified;
  }

  void RunCase(const TDamageCase& C) {
    SCOPED_TRACE(C.Name);
    PutFiles(Pristine);
    TFiles damaged = Pristine;
    C.Damage(*this, damaged);
    PutFiles(damaged);

    TMORVATRepairOptions verify_options = C.Options;
    const TRun verified = Verify(verify_options);
    EXPECT_EQ(verified.Valid, C.Lines.empty());
    EXPECT_EQ(verified.Lines, C.Lines);

    const TRun repaired = Repair(C.Options);
    EXPECT_EQ(repaired.Valid, C.Lines.empty());
    EXPECT_EQ(repaired.Lines, C.RepairedLines.empty() ? RepairLines(C.Lines) : C.RepairedLines);

    TRows expected = Rows;
    if (C.Expect) C.Expect(expected);
    EXPECT_EQ(ReadRows(), expected);
    const TRun again = Verify();
    EXPECT_TRUE(again.Valid);
    EXPECT_TRUE(again.Lines.empty()) << again.Lines.front();
  }
};

namespace {

using T = TableDamageTest;

// The leaves of Navne, left to right (a root above leaves).
std::vector<std::uint32_t> NavneLeaves(T& Test, const TFiles& F) {
  return Test.Children(F, Test.Root(F, Navne), 22, true);
}
// The note's blocks of a slot, first to last.
std::vector<std::int32_t> Chain(T& Test, const TFiles& F, std::int32_t Slot) {
  std::vector<std::int32_t> blocks;
  for (std::int32_t b = Test.FirstBlock(F, Slot); b != 0;
       b = Test.Get<std::int32_t>(F.Blb, Test.BlockAt(b) + 4))
    blocks.push_back(b);
  return blocks;
}

std::vector<TDamageCase> DamageCases() {
  return {
      // ---- Headers
      {"record length",
       [](T&, TFiles& F) {
         T::Set<std::uint16_t>(F.Dat, 45, T::Get<std::uint16_t>(F.Dat, 45) + 8);
       },
       {"Invalid physical record length in table header"}},
      {"slot count past the file's end",
       [](T&, TFiles& F) { T::Set<std::int32_t>(F.Dat, 29, T::Get<std::int32_t>(F.Dat, 29) + 40); },
       {"Physical record count not correct"}},
      {"free-record head out of range",
       [](T&, TFiles& F) { T::Set<std::int32_t>(F.Dat, 25, 500); },
       {"Invalid next free record pointer"}},
      {"BLOB field count",
       [](T&, TFiles& F) { T::Set<std::uint16_t>(F.Dat, 49, 2); },
       {"Invalid BLOB field count in table header"}},
      {"a field offset outside the record",
       [](T&, TFiles& F) { T::Set<std::uint16_t>(F.Dat, 512 + 768 * 2 + 172, 5000); },
       {"Invalid field offset for field Beloeb in table header", IndexesInvalid},
       {"Invalid field offset for field Beloeb in table header, error fixed"}},
      {"index key size",
       [](T&, TFiles& F) { T::Set<std::uint16_t>(F.Idx, 512 + 768 * Navne + 61, 30); },
       {"Invalid key size of 30 for index Navne", IndexesInvalid}},
      {"index root",
       [](T&, TFiles& F) { T::Set<std::uint32_t>(F.Idx, 34 + 4 * BeloebIndex, 900); },
       {"Invalid root page pointer for index Beloeb", IndexesInvalid}},
      {"free-page head out of range",
       [](T&, TFiles& F) { T::Set<std::uint32_t>(F.Idx, 25, 900); },
       {"Invalid free index page pointer", IndexesInvalid}},
      {"free-block head out of range",
       [](T&, TFiles& F) { T::Set<std::int32_t>(F.Blb, 25, 9000); },
       {"Invalid free BLOB block pointer in header"}},

      // ---- Free chains through live data
      {"free-record chain through a live slot",
       [](T&, TFiles& F) { T::Set<std::int32_t>(F.Dat, 25, 8); },
       {"Invalid next free record pointer"}},
      {"free-page chain through a live page",
       [](T&, TFiles& F) { T::Set<std::uint32_t>(F.Idx, 25, T::Root(F, Navne)); },
       {"Invalid free index page pointer", IndexesInvalid}},
      {"free-block chain through a live block",
       [](T& Test, TFiles& F) { T::Set<std::int32_t>(F.Blb, 25, Test.FirstBlock(F, 9)); },
       {"Invalid free BLOB block pointer in header"}},

      // ---- Record slots
      {"record ID 0",
       [](T& Test, TFiles& F) { T::Set<std::int32_t>(F.Dat, Test.SlotAt(10) + 5, 0); },
       {"Record ID 0 for physical record # 10 is invalid", IndexesInvalid}},
      {"duplicate record ID",
       [](T& Test, TFiles& F) { T::Set<std::int32_t>(F.Dat, Test.SlotAt(20) + 5, 19); },
       {"Record ID 19 for physical record # 20 is invalid", IndexesInvalid}},
      {"a byte under the hash",
       [](T& Test, TFiles& F) { F.Dat[Test.FieldAt(30, FNavn) + 1 + 15] ^= 0x5A; },
       {"Checksum for physical record # 30 (logical record ID of 30) is invalid and the data is "
        "most likely corrupted"}},

      // ---- Index pages
      {"a key gone",
       [](T& Test, TFiles& F) {
         const std::size_t at = T::PageAt(NavneLeaves(Test, F).back()) + 1;
         T::Set<std::uint16_t>(F.Idx, at, T::Get<std::uint16_t>(F.Idx, at) - 1);
       },
       {IndexesInvalid}},
      {"a key to another slot",
       [](T& Test, TFiles& F) {
         const std::size_t at = T::PageAt(NavneLeaves(Test, F)[1]) + 13 + 22;
         T::Set<std::uint32_t>(F.Idx, at, T::Get<std::uint32_t>(F.Idx, at) == 8 ? 9 : 8);
       },
       {IndexesInvalid}},
      {"a changed first key",
       [](T& Test, TFiles& F) { F.Idx[T::PageAt(NavneLeaves(Test, F)[2]) + 13 + 3] ^= 0x01; },
       {IndexesInvalid}},
      {"a page pointing back to an ancestor",
       [](T&, TFiles& F) {
         const std::uint32_t root = T::Root(F, Navne);
         T::Set<std::uint32_t>(F.Idx, T::PageAt(root) + 13 + 30 + 22, root);
       },
       {IndexesInvalid}},
      {"an extra key to a deleted slot without key statistics",
       [](T&, TFiles& F) {
         // Beloeb's last leaf gets a key after its last one (the same value,
         // the highest ID tail) for the deleted slot 5.
         std::uint32_t page = T::Root(F, BeloebIndex);
         while (T::Get<std::uint8_t>(F.Idx, T::PageAt(page)) < 2)
           page = T::Children(F, page, 9, false).back();
         const std::size_t at = T::PageAt(page);
         const auto keys = T::Get<std::uint16_t>(F.Idx, at + 1);
         const std::size_t last = at + 13 + (keys - 1) * 13U;
         std::memcpy(F.Idx.data() + last + 13, F.Idx.data() + last, 13);
         T::Set<std::uint32_t>(F.Idx, last + 13 + 5, 0xFFFFFFFF);
         T::Set<std::uint32_t>(F.Idx, last + 13 + 9, 5);
         T::Set<std::uint16_t>(F.Idx, at + 1, static_cast<std::uint16_t>(keys + 1));
       },
       {IndexesInvalid}},

      // ---- BLOB chains
      {"another signature",
       [](T& Test, TFiles& F) {
         T::Set<std::int32_t>(F.Blb, T::BlockAt(Test.FirstBlock(F, 6)) + 10, 4711);
       },
       {"Invalid BLOB offset in BLOB file for physical record # 6 (logical record ID of 6)"},
       {},
       [](TRows& R) { R[6].Note.clear(); }},
      {"another signature taken over",
       [](T& Test, TFiles& F) {
         T::Set<std::int32_t>(F.Blb, T::BlockAt(Test.FirstBlock(F, 6)) + 10, 4711);
       },
       {},
       {},
       {},
       {.FixBlobSignatures = true}},
      {"a next number out of range",
       [](T& Test, TFiles& F) {
         T::Set<std::int32_t>(F.Blb, T::BlockAt(Test.FirstBlock(F, 6)) + 4, 9000);
       },
       {"Invalid intra-block pointer in BLOB file for physical record # 6 (logical record ID of 6)",
        "BLOB size mismatch in BLOB file for physical record # 6 (logical record ID of 6)"},
       {},
       [](TRows& R) { R[6].Note.resize(BlockSize - 18); }},
      {"a loop",
       [](T& Test, TFiles& F) {
         const std::vector<std::int32_t> chain = Chain(Test, F, 9);
         T::Set<std::int32_t>(F.Blb, T::BlockAt(chain.back()) + 4, chain.front());
       },
       {"Recursive intra-block pointer in BLOB file for physical record # 9 (logical record ID of "
        "9)"}},
      {"a wrong block length",
       [](T& Test, TFiles& F) {
         T::Set<std::uint16_t>(F.Blb, T::BlockAt(Test.FirstBlock(F, 12)) + 8, 10);
       },
       {"Invalid block size in BLOB file for physical record # 12 (logical record ID of 12)"}},
      {"a block in two records",
       [](T& Test, TFiles& F) {
         // Slot 15 takes slot 12's first block and signature.
         const std::size_t from = Test.FieldAt(12, FNote) + 1;
         const std::size_t to = Test.FieldAt(15, FNote) + 1;
         std::memcpy(F.Dat.data() + to, F.Dat.data() + from, 8);
       },
       {"Invalid BLOB offset in BLOB file for physical record # 15 (logical record ID of 15)"},
       {},
       [](TRows& R) { R[15].Note.clear(); }},
      {"a field pointing into another record's chain, signatures taken over",
       [](T& Test, TFiles& F) {
         // Slot 3, before its owner slot 6, points into the middle of 6's
         // chain: the owner keeps its chain.
         T::Set<std::int32_t>(F.Dat, Test.FieldAt(3, FNote) + 1, Chain(Test, F, 6)[1]);
       },
       {"Invalid BLOB offset in BLOB file for physical record # 3 (logical record ID of 3)"},
       {},
       [](TRows& R) { R[3].Note.clear(); },
       {.FixBlobSignatures = true}},
      {"a BLOB offset past the file",
       [](T& Test, TFiles& F) { T::Set<std::int32_t>(F.Dat, Test.FieldAt(18, FNote) + 1, 9000); },
       {"Invalid BLOB offset into BLOB file for physical record # 18 (logical record ID of 18)"},
       {},
       [](TRows& R) { R[18].Note.clear(); }},

      {"a unique key repeated",
       [](T& Test, TFiles& F) {
         // Slot 40 takes slot 41's name: the later record goes.
         std::memcpy(F.Dat.data() + Test.FieldAt(40, FNavn), F.Dat.data() + Test.FieldAt(41, FNavn),
                     22);
       },
       {"Checksum for physical record # 40 (logical record ID of 40) is invalid and the data is "
        "most likely corrupted",
        IndexesInvalid},
       {"Checksum for physical record # 40 (logical record ID of 40) is invalid and the data is "
        "most likely corrupted, error fixed",
        "Indexes do not match record data and are invalid, starting to fix indexes",
        "Error rebuilding index keys for physical record # 41 (logical record ID of 41), error "
        "fixed but physical record deleted",
        "Invalid indexes fixed", "Invalid total record count of 118, error fixed"},
       [](TRows& R) {
         R[40].Navn = R[41].Navn;
         R.erase(41);
       }},

      // ---- Counts
      {"record count",
       [](T&, TFiles& F) { T::Set<std::int32_t>(F.Dat, 41, 200); },
       {"Invalid total record count of 200"}},
      {"last record ID too low",
       [](T&, TFiles& F) { T::Set<std::int32_t>(F.Dat, 33, 50); },
       {"Invalid next available record ID of 50"}},
      {"last auto-increment value at the largest integer",
       [](T&, TFiles& F) { T::Set<std::int32_t>(F.Dat, 37, MaxInt32); },
       {"Invalid next available auto-increment value of 2147483647"}},
      {"last auto-increment value too low",
       [](T&, TFiles& F) { T::Set<std::int32_t>(F.Dat, 37, 3); },
       {"Invalid next available auto-increment value of 3"}},

      // ---- Full-text index
      {"a broken full-text rule chain",
       [](T&, TFiles& F) { T::Set<std::uint32_t>(F.Idx, 162 + 4 * 31, T::Root(F, Navne)); },
       {"Invalid or corrupt text indexing parameters in index", IndexesInvalid}},
      {"a missing word",
       [](T&, TFiles& F) {
         std::uint32_t page = T::Root(F, 31);
         while (T::Get<std::uint8_t>(F.Idx, T::PageAt(page)) < 2)
           page = T::Children(F, page, 68, false).front();
         const std::size_t at = T::PageAt(page) + 1;
         T::Set<std::uint16_t>(F.Idx, at, T::Get<std::uint16_t>(F.Idx, at) - 1);
       },
       {IndexesInvalid}},

      // ---- Combined
      {"damages combined",
       [](T& Test, TFiles& F) {
         T::Set<std::int32_t>(F.Dat, Test.SlotAt(10) + 5, 0);
         F.Dat[Test.FieldAt(30, FNavn) + 1 + 15] ^= 0x5A;
         T::Set<std::int32_t>(F.Blb, T::BlockAt(Test.FirstBlock(F, 6)) + 10, 4711);
         T::Set<std::int32_t>(F.Dat, 41, 7);
       },
       {"Invalid BLOB offset in BLOB file for physical record # 6 (logical record ID of 6)",
        "Record ID 0 for physical record # 10 is invalid",
        "Checksum for physical record # 30 (logical record ID of 30) is invalid and the data is "
        "most likely corrupted",
        IndexesInvalid, "Invalid total record count of 7"},
       {},
       [](TRows& R) { R[6].Note.clear(); }},
  };
}

TEST_F(TableDamageTest, EachDamageIsReportedWrittenNothingAndMended) {
  MakeKunder();
  for (const TDamageCase& c : DamageCases())
    RunCase(c);
}

TEST_F(TableDamageTest, VerifyIgnoresForceIndexRebuildAndAForcedRepairRebuildsSilently) {
  MakeKunder();
  TFiles damaged = Pristine;
  const std::size_t at = PageAt(NavneLeaves(*this, damaged).back()) + 1;
  Set<std::uint16_t>(damaged.Idx, at, Get<std::uint16_t>(damaged.Idx, at) - 1);
  PutFiles(damaged);
  const TRun verified = Verify({.ForceIndexRebuild = true});
  EXPECT_FALSE(verified.Valid);
  EXPECT_EQ(verified.Lines, std::vector<std::string>{IndexesInvalid});
  const TRun repaired = Repair({.ForceIndexRebuild = true});
  EXPECT_TRUE(repaired.Valid);
  EXPECT_TRUE(repaired.Lines.empty());
  EXPECT_EQ(ReadRows(), Rows);
  EXPECT_TRUE(Verify().Valid);
}

// Kunder with its notes' words in the full-text index: the words of a memo
// are checked against the note the BLOB file holds, and rebuilt from it, so
// that a text search through the index finds what a search of the records
// finds, also after a repair cut a note short.
TEST_F(TableDamageTest, TheWordsOfMemosAreCheckedAndRebuilt) {
  MakeKunder({}, 120, /*MemoWords=*/true);
  const auto lastTextLeaf = [](T&, const TFiles& F) {
    std::uint32_t page = T::Root(F, 31);
    while (T::Get<std::uint8_t>(F.Idx, T::PageAt(page)) < 2)
      page = T::Children(F, page, 68, false).back();
    return page;
  };
  const TDamageCase cases[] = {
      {"a memo's word gone",
       [&](T& Test, TFiles& F) {
         // The notes' keys (field 4) come after the names' (field 2).
         const std::size_t at = T::PageAt(lastTextLeaf(Test, F)) + 1;
         T::Set<std::uint16_t>(F.Idx, at, T::Get<std::uint16_t>(F.Idx, at) - 1);
       },
       {IndexesInvalid}},
      {"a memo's word changed",
       [&](T& Test, TFiles& F) { F.Idx[T::PageAt(lastTextLeaf(Test, F)) + 13 + 4] ^= 0x01; },
       {IndexesInvalid}},
      {"a memo's chain cut",
       [](T& Test, TFiles& F) {
         T::Set<std::int32_t>(F.Blb, T::BlockAt(Test.FirstBlock(F, 6)) + 4, 9000);
       },
       {"Invalid intra-block pointer in BLOB file for physical record # 6 (logical record ID of 6)",
        "BLOB size mismatch in BLOB file for physical record # 6 (logical record ID of 6)",
        IndexesInvalid},
       {},
       [](TRows& R) { R[6].Note.resize(BlockSize - 18); }},
  };
  std::set<std::int32_t> noted;
  for (const auto& [nummer, row] : Rows) {
    if (!row.Note.empty()) noted.insert(nummer);
  }
  for (const TDamageCase& c : cases) {
    RunCase(c);
    SCOPED_TRACE(c.Name);
    // Through the index, and record by record (the OR side has no index).
    EXPECT_EQ(Shown("TEXTSEARCH('linje' IN Note)"), noted);
    for (const char* word : {"linje", "45", "117", "6"}) {
      SCOPED_TRACE(word);
      const std::string search = std::string("TEXTSEARCH('") + word + "' IN Note)";
      EXPECT_EQ(Shown(search), Shown(search + " OR Nummer = 0"));
    }
  }
}

// Deleted slots brought back: a verification only counts them; a repair
// makes them live, and one that repeats a live record's ID or unique key
// gives way to the record that was live.
TEST_F(TableDamageTest, RecoveredRecordsGiveWayToLiveOnes) {
  MakeKunder();
  {
    // "Kunde 5" again, in slot 17 (the free chain's head), and slot 30
    // holds the deleted slot 5's ID.
    TMORVATCursor& writer = Open("Kunder", [](TMORVATCursor& C) { C.SetExclusive(true); });
    const TRow row{.Beloeb = 4, .Navn = "Kunde 5"};
    EXPECT_EQ(Insert(writer, 500, row), 17);
    writer.SetLastAutoIncID(500);
    Rows[500] = row;
    delete &writer;
  }
  TFiles damaged = Files();
  Set<std::int32_t>(damaged.Dat, SlotAt(30) + 5, 5);
  PutFiles(damaged);

  const TRun verified = Verify({.RecoverDeletedRecords = true});
  EXPECT_FALSE(verified.Valid);
  EXPECT_EQ(verified.Lines, (std::vector<std::string>{
                                "Record ID 5 for physical record # 5 is invalid", IndexesInvalid,
                                "Record count adjusted to reflect undeleted records"}));

  const TRun repaired = Repair({.RecoverDeletedRecords = true});
  EXPECT_FALSE(repaired.Valid);
  EXPECT_EQ(repaired.Lines,
            (std::vector<std::string>{
                "Record ID 5 for physical record # 5 is invalid, error fixed",
                "Error rebuilding index keys for physical record # 5 (logical record ID of 122), "
                "error fixed but physical record deleted"}));
  EXPECT_EQ(ReadRows(), Rows);
  const TRun again = Verify();
  EXPECT_TRUE(again.Valid);
  EXPECT_TRUE(again.Lines.empty()) << again.Lines.front();
}

TEST_F(TableRepairTest, ARecoveredSlotComesBackWithItsValues) {
  MakeKunder();
  const TRun repaired = Repair({.RecoverDeletedRecords = true});
  EXPECT_FALSE(repaired.Valid);
  EXPECT_EQ(repaired.Lines,
            std::vector<std::string>{"Record count adjusted to reflect undeleted records"});
  Rows[5] = {.Beloeb = 5, .Navn = "Kunde 5"};
  Rows[17] = {.Beloeb = 3, .Navn = "Kunde 17"};
  EXPECT_EQ(ReadRows(), Rows);
  EXPECT_TRUE(Verify().Valid);
}

// A record holding the largest ID and the largest auto-increment value is
// sound: verified clean, repaired without a line.
TEST_F(TableRepairTest, TheLargestIDAndAutoIncrementValueVerifyClean) {
  MakeKunder({}, 0);
  {
    TMORVATCursor& writer = Open("Kunder", [](TMORVATCursor& C) { C.SetExclusive(true); });
    writer.SetLastRecordID(MaxInt32 - 2);
    for (const std::int32_t nummer : {MaxInt32 - 1, MaxInt32}) {
      const TRow row{.Beloeb = 1, .Navn = "Kunde " + std::to_string(nummer)};
      Insert(writer, nummer, row);
      Rows[nummer] = row;
    }
    writer.SetLastAutoIncID(MaxInt32);
    IndexWords(writer);
    EXPECT_EQ(writer.LastRecordID(), MaxInt32);
    delete &writer;
  }
  for (int round = 0; round < 2; ++round) {
    const TRun verified = Verify();
    EXPECT_TRUE(verified.Valid);
    EXPECT_TRUE(verified.Lines.empty()) << verified.Lines.front();
    const TRun repaired = Repair();
    EXPECT_TRUE(repaired.Valid);
    EXPECT_TRUE(repaired.Lines.empty()) << repaired.Lines.front();
  }
  EXPECT_EQ(ReadRows(), Rows);

  // A second record with the largest ID gets the next one after wrapping.
  TFiles damaged = Files();
  Set<std::int32_t>(damaged.Dat, SlotAt(1) + 5, MaxInt32);
  PutFiles(damaged);
  const TRun repaired = Repair();
  EXPECT_EQ(repaired.Lines,
            (std::vector<std::string>{
                "Record ID 2147483647 for physical record # 2 is invalid, error fixed",
                "Indexes do not match record data and are invalid, starting to fix indexes",
                "Invalid indexes fixed"}));
  EXPECT_EQ(ReadRows(), Rows);
  EXPECT_TRUE(Verify().Valid);
}

TEST_F(TableRepairTest, PreconditionsAndAReadOnlyVerification) {
  MakeKunder({}, 3);
  const auto code = [&](bool Exclusive, bool ReadOnly, bool VerifyOnly, bool Opened) {
    TMORVATCursor& cursor = *new TMORVATCursor(Db());
    cursor.SetTableName("Kunder");
    cursor.SetExclusive(Exclusive);
    cursor.SetReadOnly(ReadOnly);
    if (Opened) cursor.OpenCursor();
    TMORVATErrorCode error = 0;
    try {
      cursor.RepairTable(VerifyOnly, false, false, false, false);
    } catch (const EMORVATEngineError& E) {
      error = E.ErrorCode();
      EXPECT_EQ(E.ErrorTableName(), "Kunder");
    }
    delete &cursor;
    return error;
  };
  EXPECT_EQ(code(true, false, true, /*Opened=*/true), ErrTableInUse);
  EXPECT_EQ(code(false, false, true, false), ErrExclusiveRequired);
  EXPECT_EQ(code(true, true, false, false), ErrAccessDenied);
  const TFiles before = Files();
  EXPECT_EQ(code(true, true, true, false), 0);
  EXPECT_TRUE(Files() == before);
  EXPECT_TRUE(Run(true, {}, /*ReadOnly=*/true).Valid);
}

TEST_F(TableRepairTest, ProgressComesInStepsOfTheSessionsPercentage) {
  MakeKunder();
  Session->SetProgress(4);  // steps of 25 percent
  Verify();
  std::map<std::string, std::vector<std::uint8_t>> steps;
  for (const auto& [step, percent] : Progress)
    steps[step].push_back(percent);
  EXPECT_EQ(steps["Verifying headers"], (std::vector<std::uint8_t>{0, 100}));
  EXPECT_EQ(steps["Verifying record, index, and BLOB data"],
            (std::vector<std::uint8_t>{0, 25, 50, 75, 100}));
  EXPECT_EQ(steps["Verifying index data"].back(), 100);
  Progress.clear();
  Repair({.ForceIndexRebuild = true});
  EXPECT_FALSE(Progress.empty());
  EXPECT_EQ(Progress.front().first, "Repairing headers");
  EXPECT_EQ(Progress.back(), (std::pair<std::string, std::uint8_t>{"Rebuilding indexes", 100}));
}

TEST_F(TableDamageTest, AnEncryptedTableIsVerifiedAndRepaired) {
  MakeKunder("hemmelig");
  const TRun sound = Verify();
  EXPECT_TRUE(sound.Valid);
  EXPECT_TRUE(sound.Lines.empty());
  for (const TDamageCase& c : DamageCases()) {
    const std::string name = c.Name;
    if (name == "record count" || name == "last record ID too low" ||
        name == "free-record chain through a live slot")
      RunCase(c);
  }
}

// Each file cut at random offsets: the repair either stops with the open's
// error, writing nothing, or leaves a clean table with every record whose
// slot survived whole (a BLOB as far as its blocks survived).
TEST_F(TableRepairTest, FilesCutAtRandomOffsets) {
  MakeKunder();
  std::mt19937 random(29);
  struct TCut {
    const char* Extension;
    std::size_t Offset;
  };
  std::vector<TCut> cuts;
  for (const char* extension : {".dat", ".idx", ".blb"}) {
    const std::size_t size = mtest::ReadBytes(FileName(extension)).size();
    const std::size_t header = std::string(extension) == ".idx"   ? IndexHeaderSize
                               : std::string(extension) == ".dat" ? SlotAt(1)
                                                                  : 512;
    cuts.push_back({extension, random() % header});
    for (int i = 0; i < 3; ++i)
      cuts.push_back({extension, header + random() % (size - header)});
  }
  for (const TCut& cut : cuts) {
    SCOPED_TRACE(std::string(cut.Extension) + " cut at " + std::to_string(cut.Offset));
    PutFiles(Pristine);
    TBytes bytes = mtest::ReadBytes(FileName(cut.Extension));
    bytes.resize(cut.Offset);
    mtest::WriteBytes(FileName(cut.Extension), bytes);
    const TFiles before = Files();
    const std::string extension = cut.Extension;
    const bool header_cut = (extension == ".dat" && cut.Offset < SlotAt(1)) ||
                            (extension == ".blb" && cut.Offset < 512);
    if (header_cut) {
      EXPECT_THROW(Repair(), EMORVATEngineError);
      EXPECT_TRUE(Files() == before);
      continue;
    }
    Repair();
    const TRun again = Verify();
    EXPECT_TRUE(again.Valid);
    EXPECT_TRUE(again.Lines.empty()) << again.Lines.front();

    TRows expected = Rows;
    if (extension == ".dat") {
      const auto whole = static_cast<std::int32_t>((cut.Offset - SlotAt(1)) / RecordLength);
      std::erase_if(expected, [&](const auto& Row) { return Row.first > whole; });
    }
    const TRows rows = ReadRows();
    ASSERT_EQ(rows.size(), expected.size());
    for (const auto& [nummer, row] : expected) {
      SCOPED_TRACE(nummer);
      ASSERT_TRUE(rows.contains(nummer));
      const TRow& got = rows.at(nummer);
      EXPECT_EQ(got.Navn, row.Navn);
      EXPECT_EQ(got.Beloeb, row.Beloeb);
      if (extension == ".blb")
        EXPECT_TRUE(row.Note.starts_with(got.Note));
      else
        EXPECT_EQ(got.Note, row.Note);
    }
    // An index file cut in its header or definitions is made anew at the
    // open with only the automatic primary index.
    if (extension == ".idx" && cut.Offset < IndexHeaderSize) {
      TMORVATCursor& cursor = Open("Kunder");
      EXPECT_EQ(cursor.IndexCount(), 0);
      delete &cursor;
    }
  }
}

// A table without BLOB fields or secondary indexes, its slots written
// without hashes: each is reported, then stored by the repair.
TEST_F(TableRepairTest, ATableWithoutBlobFieldsGetsItsHashes) {
  MakeTable("Enkel", {10, 20, 30});
  const auto run = [&](bool VerifyOnly) {
    std::vector<std::string> lines;
    const bool valid = mtest::RepairTableByName(Db(), "Enkel", VerifyOnly, lines);
    EXPECT_EQ(lines.size(), valid ? 2U : 5U);
    return valid;
  };
  EXPECT_FALSE(run(true));
  EXPECT_FALSE(run(false));
  EXPECT_TRUE(run(true));
  TMORVATCursor& cursor = Open("Enkel");
  EXPECT_EQ(Amount(cursor, 3), 30);
  delete &cursor;
}

// Word rules whose space or include set has the length 0: read as empty
// sets. Without space characters the names are no longer split into the
// words indexed: the verification finds the indexes invalid and the repair
// indexes the names anew. The names have no character that only the
// include set keeps: without it they split as before.
TEST_F(TableDamageTest, WordRulesWithAnEmptyCharacterSetAreRead) {
  MakeKunder();
  const std::uint32_t page = Get<std::uint32_t>(Pristine.Idx, 162 + 4 * 31);
  ASSERT_NE(page, 0U);
  // The stream on the page: the stop words, then each set after its length.
  std::size_t at = PageAt(page) + 13;
  const auto words = Get<std::int32_t>(Pristine.Idx, at);
  at += 4;
  for (std::int32_t i = 0; i < words; ++i)
    at += 4 + Get<std::uint32_t>(Pristine.Idx, at);
  const std::size_t space_at = at;
  const std::size_t include_at = at + 4 + 32;
  ASSERT_EQ(Get<std::int32_t>(Pristine.Idx, space_at), 32);
  ASSERT_EQ(Get<std::int32_t>(Pristine.Idx, include_at), 32);
  struct TCase {
    const char* Set;
    std::vector<std::string> Lines;
  };
  for (const TCase& c : {TCase{"space", {IndexesInvalid}}, TCase{"include", {}}}) {
    SCOPED_TRACE(c.Set);
    TFiles files = Pristine;
    if (std::string_view(c.Set) == "space") {
      // The include set moves up to follow the empty space set.
      std::copy(Pristine.Idx.begin() + static_cast<std::ptrdiff_t>(include_at),
                Pristine.Idx.begin() + static_cast<std::ptrdiff_t>(include_at + 36),
                files.Idx.begin() + static_cast<std::ptrdiff_t>(space_at + 4));
      Set<std::int32_t>(files.Idx, space_at, 0);
    } else {
      Set<std::int32_t>(files.Idx, include_at, 0);
    }
    PutFiles(files);
    const TRun verified = Verify();
    EXPECT_EQ(verified.Valid, c.Lines.empty());
    EXPECT_EQ(verified.Lines, c.Lines);
    const TRun repaired = Repair();
    EXPECT_EQ(repaired.Lines, RepairLines(c.Lines));
    const TRun again = Verify();
    EXPECT_TRUE(again.Valid);
    EXPECT_TRUE(again.Lines.empty()) << again.Lines.front();
    EXPECT_EQ(ReadRows(), Rows);
  }
}

// ---------------------------------------------------------------------------
// Sizes and counts of the headers, damaged

constexpr std::size_t IndexPageSizeAt = 59;
constexpr std::size_t BlobBlockSizeAt = 51;
constexpr std::size_t NextEndingPageAt = 29;

// An index header that counts more pages than its file holds, or none (a
// count that reads -1 or the largest integer as a signed number): the
// verification reports it, opening with header checks refuses it, and the
// repair mends the count and rebuilds the indexes, after which posts find
// their pages.
TEST_F(TableDamageTest, AnIndexPageCountBeyondTheFileIsReportedAndMended) {
  MakeKunder();
  const auto pages = static_cast<std::uint32_t>((Pristine.Idx.size() - IndexHeaderSize) / PageSize);
  ASSERT_EQ(Get<std::uint32_t>(Pristine.Idx, NextEndingPageAt), pages + 1);
  const std::vector<std::string> lines = {"Physical index page count not correct", IndexesInvalid};
  struct TCase {
    std::uint32_t Count;
    std::vector<std::string> Lines;
    std::vector<std::string> RepairedLines = {};
  };
  const TCase cases[] = {
      {0xFFFFFFFFU, lines},
      {0x7FFFFFFFU, lines},
      {pages + 2, lines},
      // Without pages the word rules cannot be read until the count is
      // mended, which only the repair does.
      {0,
       {"Physical index page count not correct",
        "Invalid or corrupt text indexing parameters in index", IndexesInvalid},
       RepairLines(lines)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Count);
    TFiles files = Pristine;
    Set<std::uint32_t>(files.Idx, NextEndingPageAt, c.Count);
    PutFiles(files);
    EXPECT_EQ(mtest::ErrorOf([&] { delete &Open("Kunder"); }), ErrHeaderCorrupt);
    const std::uint32_t count = c.Count;
    RunCase({"index page count",
             [count](T&, TFiles& F) { T::Set<std::uint32_t>(F.Idx, NextEndingPageAt, count); },
             c.Lines, c.RepairedLines});
    ExpectSound(Rows);
  }
}

// The index page size of the data header out of range: the repair writes
// back the engine's default and rebuilds the index file with pages of that
// size. The pages of the old size cannot be read with it, nor the word
// rules on them: the engine's rules take their place.
TEST_F(TableDamageTest, AnIndexPageSizeOutOfRangeIsRepairedAndTheIndexesRebuiltWithIt) {
  MakeKunder();
  for (const std::int32_t damaged : {21504, 13, 0, -4096}) {
    SCOPED_TRACE(damaged);
    const TRun verified =
        VerifyDataHeaderDamage(IndexPageSizeAt, damaged, "Invalid index page size in table header");
    ASSERT_FALSE(verified.Lines.empty());
    EXPECT_EQ(verified.Lines.back(), IndexesInvalid);

    const TRun repaired = Repair();
    EXPECT_FALSE(repaired.Valid);
    // The index header counts pages of the old size, more than the file
    // holds of the new one; the page numbers beyond those are reported too.
    const std::vector<std::string> first = {"Invalid index page size in table header, error fixed",
                                            "Physical index page count not correct, error fixed"};
    const std::vector<std::string> last = {
        "Invalid or corrupt text indexing parameters in index, error fixed",
        "Indexes do not match record data and are invalid, starting to fix indexes",
        "Invalid indexes fixed"};
    ASSERT_GE(repaired.Lines.size(), first.size() + last.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), repaired.Lines.begin()));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), repaired.Lines.end() - 3));
    for (std::size_t i = first.size(); i + last.size() < repaired.Lines.size(); ++i) {
      const std::string& line = repaired.Lines[i];
      EXPECT_TRUE(line.starts_with("Invalid root page pointer for index ") ||
                  line.starts_with("Invalid data root page pointer for index "))
          << line;
    }
    const TFiles after = Files();
    EXPECT_EQ(Get<std::int32_t>(after.Dat, IndexPageSizeAt), 4096);
    EXPECT_EQ((after.Idx.size() - IndexHeaderSize) % 4096, 0U);
    ExpectSound(Rows);
  }
}

// The BLOB block size of the data header out of range: the repair writes
// back the engine's default, which this table was made with, and checks the
// BLOB file and every chain with it: every note is kept as it was.
TEST_F(TableDamageTest, ABlobBlockSizeOutOfRangeIsRepairedAndTheChainsKept) {
  MakeKunder();
  for (const std::int32_t damaged : {0, 10, -512, 1 << 20}) {
    SCOPED_TRACE(damaged);
    VerifyDataHeaderDamage(BlobBlockSizeAt, damaged, "Invalid BLOB block size in table header");

    const TRun repaired = Repair();
    EXPECT_FALSE(repaired.Valid);
    EXPECT_EQ(repaired.Lines,
              (std::vector<std::string>{"Invalid BLOB block size in table header, error fixed"}));
    const TFiles after = Files();
    EXPECT_EQ(Get<std::int32_t>(after.Dat, BlobBlockSizeAt), BlockSize);
    // The BLOB file's block count and its blocks as they were.
    EXPECT_EQ(Get<std::int32_t>(after.Blb, 29), Get<std::int32_t>(Pristine.Blb, 29));
    EXPECT_TRUE(std::equal(after.Blb.begin() + 512, after.Blb.end(), Pristine.Blb.begin() + 512,
                           Pristine.Blb.end()));
    ExpectSound(Rows);
  }
}

// ---------------------------------------------------------------------------
// A repair that fails

// A repair that fails after it opened the table (here every write to the
// index file fails): its error is raised, and the table is closed and its
// files unlocked all the same. Another open succeeds, in this process and
// exclusively in another one, and a repair then mends the table.
TEST_F(TableDamageTest, AFailedRepairLeavesTheTableClosedAndUnlocked) {
  MakeKunder();
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  faults->SetFilter([](std::string_view Name) { return Name.ends_with(".idx"); });
  for (std::int32_t n = 1; n <= 100000; ++n)
    faults->FailCall(mtest::TFileCall::Write, n, mtest::TFileFault::IOError);
  EXPECT_NE(mtest::ErrorOf([&] { Repair({.ForceIndexRebuild = true}); }), 0);
  EXPECT_GT(faults->Injected(), 0);
  faults->ClearPlanned();

  // What the repair wrote before it failed is damage for the next one to
  // find: the files are opened as a verification opens them.
  EXPECT_EQ(mtest::ErrorOf([&] { Verify(); }), 0);
  const std::string directory = Dir();
  EXPECT_EQ(mtest::RunInChild([&] {
              TMORVATSessionManager session(GetEngineManager());
              std::vector<std::string> lines;
              const TMORVATErrorCode code = mtest::ErrorOf([&] {
                mtest::RepairTableByName(*session.OpenDatabase("Data", directory, false, false),
                                         "Kunder", /*VerifyOnly=*/true, lines);
              });
              return code == 0 ? 0 : code == ErrAccessDenied ? 1 : 2;
            }),
            0);
  Repair();
  ExpectSound(Rows);
}

}  // namespace

// ---------------------------------------------------------------------------
// A process killed while it posts

namespace {

// Poster: Nummer (the unique primary index), Navn (unique index Navne),
// Beloeb (index Beloeb), Note (a memo).
constexpr std::int32_t PNummer = 1;
constexpr std::int32_t PNavn = 2;
constexpr std::int32_t PBeloeb = 3;
constexpr std::int32_t PNote = 4;

struct TPosterRow {
  std::string Navn;
  std::int32_t Beloeb = 0;
  std::string Note;
  friend bool operator==(const TPosterRow&, const TPosterRow&) = default;
};
using TPosterRows = std::map<std::int32_t, TPosterRow>;

// One post of the child's plan.
struct TPost {
  enum TKind { Insert, Update, Delete } Kind;
  std::int32_t Nummer;
  TPosterRow Row;  // the new values of an insert or update
};

// The posts a seed plans over the starting rows, and the rows after each:
// States[n] after the first n posts.
struct TPlan {
  std::vector<TPost> Posts;
  std::vector<TPosterRows> States;
};

TPosterRow PosterRow(std::int32_t Nummer, std::int32_t Version, std::mt19937& Random) {
  TPosterRow row{.Navn = "K" + std::to_string(Nummer) + "v" + std::to_string(Version),
                 .Beloeb = static_cast<std::int32_t>(Random() % 1000)};
  const std::size_t size = Random() % 4 == 0 ? 0 : Random() % 3000;
  for (std::size_t i = 0; i < size; ++i)
    row.Note +=
        static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(Nummer * 3 + Version)) % 26);
  return row;
}

TPlan MakePlan(const TPosterRows& Start, std::uint32_t Seed, std::int32_t Count) {
  std::mt19937 random(Seed);
  TPlan plan;
  plan.States.push_back(Start);
  std::int32_t next = Start.empty() ? 1 : Start.rbegin()->first + 1;
  for (std::int32_t n = 1; n <= Count; ++n) {
    TPosterRows rows = plan.States.back();
    const std::uint32_t pick = random() % 3;
    TPost post{};
    if (pick == 0 || rows.size() < 3) {
      post = {TPost::Insert, next, PosterRow(next, n, random)};
      ++next;
      rows[post.Nummer] = post.Row;
    } else {
      auto at = rows.begin();
      std::advance(at, static_cast<std::ptrdiff_t>(random() % rows.size()));
      if (pick == 1) {
        post = {TPost::Update, at->first, PosterRow(at->first, n, random)};
        at->second = post.Row;
      } else {
        post = {TPost::Delete, at->first, {}};
        rows.erase(at);
      }
    }
    plan.Posts.push_back(post);
    plan.States.push_back(std::move(rows));
  }
  return plan;
}

// A file of the child that kills its process (kill -9) before the Nth write
// to the table's files, counted over all of them.
class TDyingFile final : public TMORVATPhysicalFile {
 public:
  TDyingFile(TMORVATEngineManager& Owner, std::string_view FileName,
             std::shared_ptr<std::int32_t> WritesLeft)
      : TMORVATPhysicalFile(Owner, FileName),
        FWritesLeft(std::move(WritesLeft)),
        FTableFile(FileName.find("Poster.") != std::string_view::npos) {}

  std::int32_t Write(std::int32_t FileHandle, const void* Buffer, std::int32_t NumBytes) override {
    if (FTableFile && NumBytes > 0 && --*FWritesLeft == 0) kill(getpid(), SIGKILL);
    return TMORVATPhysicalFile::Write(FileHandle, Buffer, NumBytes);
  }

 private:
  std::shared_ptr<std::int32_t> FWritesLeft;
  bool FTableFile;
};

class KilledPosterTest : public mtest::CursorTest {
 protected:
  std::string FileName(const char* Extension) const { return Dir() + "/Poster" + Extension; }

  static void PutRow(TMORVATCursor& Cursor, std::uint8_t* Record, const TPosterRow& Row) {
    Cursor.PutField(PNavn, Record, Row.Navn.c_str());
    Cursor.PutField(PBeloeb, Record, mtest::LE(Row.Beloeb).data());
    Cursor.OpenBlob(PNote, Record, BlobOpenWrite);
    Cursor.TruncateBlob(PNote, Record, 0);
    if (!Row.Note.empty())
      Cursor.PutBlob(PNote, Record, 0, Row.Note.data(), static_cast<std::int32_t>(Row.Note.size()));
  }
  // Stands on the record of the Nummer and reads it into Record, locked for
  // an edit when Lock.
  static void Goto(TMORVATCursor& Cursor, std::int32_t Nummer, TBytes& Record, bool Lock) {
    Cursor.SetIndexPos(PrimaryIndexPos);
    Record = mtest::NewRecord(Cursor);
    Cursor.PutField(PNummer, Record.data(), mtest::LE(Nummer).data());
    TBytes key(static_cast<std::size_t>(Cursor.KeySize()));
    Cursor.GetKeyValues(Record.data(), key.data());
    if (!Cursor.SetToBookmark(key.data(), /*NearSet=*/false))
      throw std::runtime_error("no record " + std::to_string(Nummer));
    if (Cursor.GetCurrentRecord(Record.data()) != 0 ||
        (Lock && Cursor.GetCurrentRecord(Record.data(), /*LockIt=*/true) != 0))
      throw std::runtime_error("record " + std::to_string(Nummer) + " unread");
  }
  static void Post(TMORVATCursor& Cursor, const TPost& P) {
    TBytes record;
    switch (P.Kind) {
      case TPost::Insert:
        record = mtest::NewRecord(Cursor);
        Cursor.PutField(PNummer, record.data(), mtest::LE(P.Nummer).data());
        PutRow(Cursor, record.data(), P.Row);
        Cursor.AppendRecord(record.data(), true, true, false, false, false);
        break;
      case TPost::Update:
        Goto(Cursor, P.Nummer, record, /*Lock=*/true);
        PutRow(Cursor, record.data(), P.Row);
        Cursor.ModifyRecord(record.data(), true, true, false);
        break;
      case TPost::Delete:
        Goto(Cursor, P.Nummer, record, /*Lock=*/false);
        Cursor.DeleteRecord(record.data(), true);
        break;
    }
  }

  // Every record through the primary index.
  TPosterRows ReadPoster() {
    TPosterRows rows;
    TMORVATCursor& cursor = Open("Poster");
    TBytes record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::int32_t nummer = 0;
      char navn[21] = {};
      TPosterRow row;
      bool blank = false;
      cursor.GetField(PNummer, record.data(), &nummer, blank);
      cursor.GetField(PNavn, record.data(), navn, blank);
      cursor.GetField(PBeloeb, record.data(), &row.Beloeb, blank);
      row.Navn = navn;
      const std::int32_t size = cursor.OpenBlob(PNote, record.data(), BlobOpenRead);
      row.Note.resize(static_cast<std::size_t>(size));
      cursor.GetBlob(PNote, record.data(), 0, row.Note.data(), size);
      cursor.FreeBlob(PNote, record.data());
      rows[nummer] = row;
    }
    delete &cursor;
    return rows;
  }

  // A repair, or a verification that gives only its start and completion
  // lines.
  bool RepairPoster(bool VerifyOnly) {
    std::vector<std::string> lines;
    const bool valid = mtest::RepairTableByName(Db(), "Poster", VerifyOnly, lines);
    for (std::size_t i = 1; VerifyOnly && i + 1 < lines.size(); ++i)
      ADD_FAILURE() << lines[i];
    return valid;
  }
};

// The record the post in flight touched: absent where the post or the
// state before it has none, else with the values of before or after, and a
// note each of whose bytes is one of the two versions' (as far as it could
// be read).
void ExpectInFlight(const TPosterRows& Got, const TPosterRows& Before, const TPosterRows& After,
                    std::int32_t Nummer) {
  const auto got = Got.find(Nummer);
  const auto before = Before.find(Nummer);
  const auto after = After.find(Nummer);
  if (got == Got.end()) {
    EXPECT_TRUE(before == Before.end() || after == After.end()) << "record " << Nummer << " lost";
    return;
  }
  std::vector<const TPosterRow*> versions;
  if (before != Before.end()) versions.push_back(&before->second);
  if (after != After.end()) versions.push_back(&after->second);
  bool fields = false;
  for (const TPosterRow* version : versions)
    fields = fields || (got->second.Navn == version->Navn && got->second.Beloeb == version->Beloeb);
  EXPECT_TRUE(fields) << "record " << Nummer << ": " << got->second.Navn;
  const std::string& note = got->second.Note;
  for (std::size_t i = 0; i < note.size(); ++i) {
    bool known = false;
    for (const TPosterRow* version : versions)
      known = known || (i < version->Note.size() && version->Note[i] == note[i]);
    ASSERT_TRUE(known) << "record " << Nummer << ": note byte " << i;
  }
}

// A child process posts inserts, updates and deletes with notes through a
// shared cursor (outside a transaction, each post written through) and is
// killed: between posts, or inside a post's writes (before the Nth write to
// the data, index and BLOB files and their headers). After a repair every
// post the child saw complete is there, the one in flight absent or as far
// as it can be read, and a verification is clean.
TEST_F(KilledPosterTest, AChildKilledWhilePostingLeavesATableThatRepairRestores) {
  MakeFieldTable("Poster",
                 {mtest::FieldDef("Nummer", dtInteger), mtest::FieldDef("Navn", dtString, 20),
                  mtest::FieldDef("Beloeb", dtInteger), mtest::FieldDef("Note", dtBlob, 0, sbMemo)},
                 mtest::Index("", {1}, /*Unique=*/true),
                 {mtest::Index("Navne", {2}, /*Unique=*/true), mtest::Index("Beloeb", {3})}, 0, {},
                 PageSize);
  TPosterRows start;
  {
    std::mt19937 random(7);
    TMORVATCursor& writer = Open("Poster");
    for (std::int32_t n = 1; n <= 12; ++n)
      Post(writer, {TPost::Insert, n, start[n] = PosterRow(n, 0, random)});
    delete &writer;
  }
  // The child must not share this process's open lock file.
  Session->CloseDatabase(Database);
  Database = nullptr;
  const TFiles pristine = {mtest::ReadBytes(FileName(".dat")), mtest::ReadBytes(FileName(".idx")),
                           mtest::ReadBytes(FileName(".blb"))};
  const std::string directory = Dir();
  const std::string journal = Dir() + "/journal";
  constexpr std::int32_t Posts = 30;

  std::int32_t diedInWrites = 0;
  for (std::uint32_t round = 0; round < 24; ++round) {
    const std::uint32_t seed = 2900 + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    mtest::WriteBytes(FileName(".dat"), pristine.Dat);
    mtest::WriteBytes(FileName(".idx"), pristine.Idx);
    mtest::WriteBytes(FileName(".blb"), pristine.Blb);
    mtest::WriteBytes(journal, {});
    const TPlan plan = MakePlan(start, seed, Posts);
    // Even rounds die between posts, odd ones inside a write.
    std::mt19937 random(seed);
    const bool inWrite = round % 2 == 1;
    const auto killAfter = static_cast<std::int32_t>(random() % Posts);
    const auto killAtWrite = static_cast<std::int32_t>(1 + random() % (5 * Posts));

    const auto posts = [&] {
      auto writesLeft = std::make_shared<std::int32_t>(inWrite ? killAtWrite : 0);
      GetEngineManager().SetFileFactory(
          [writesLeft](TMORVATEngineManager& Owner, bool IsMemory,
                       std::string_view Name) -> std::unique_ptr<TMORVATFile> {
            if (IsMemory) return std::make_unique<TMORVATMemoryFile>(Owner, Name);
            return std::make_unique<TDyingFile>(Owner, Name, writesLeft);
          });
      TMORVATSessionManager session(GetEngineManager());
      TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
      auto* cursor = new TMORVATCursor(*database);
      cursor->SetTableName("Poster");
      cursor->OpenCursor();
      const int done = ::open(journal.c_str(), O_WRONLY | O_APPEND);
      for (std::int32_t n = 0; n < Posts; ++n) {
        if (!inWrite && n == killAfter) kill(getpid(), SIGKILL);
        Post(*cursor, plan.Posts[static_cast<std::size_t>(n)]);
        const char mark = 1;
        if (::write(done, &mark, 1) != 1) return 2;
      }
      kill(getpid(), SIGKILL);
      return 1;
    };
    mtest::ChildProcess child([&](mtest::ChildProcess&) {
      try {
        return posts();
      } catch (const std::exception& E) {
        std::fprintf(stderr, "child: %s\n", E.what());
        return 3;
      }
    });
    ASSERT_EQ(child.Join(), 128 + SIGKILL);
    const auto complete = static_cast<std::int32_t>(mtest::ReadBytes(journal).size());
    if (inWrite && complete < Posts) ++diedInWrites;
    if (!inWrite) {
      EXPECT_EQ(complete, killAfter);
    }

    RepairPoster(/*VerifyOnly=*/false);
    EXPECT_TRUE(RepairPoster(/*VerifyOnly=*/true));
    const TPosterRows got = ReadPoster();
    const TPosterRows& before = plan.States[static_cast<std::size_t>(complete)];
    if (complete == Posts) {
      EXPECT_EQ(got, before);
    } else {
      const TPost& flight = plan.Posts[static_cast<std::size_t>(complete)];
      const TPosterRows& after = plan.States[static_cast<std::size_t>(complete) + 1];
      TPosterRows others = got;
      TPosterRows expected = before;
      others.erase(flight.Nummer);
      expected.erase(flight.Nummer);
      EXPECT_EQ(others, expected);
      ExpectInFlight(got, before, after, flight.Nummer);
    }
    Session->CloseDatabase(Database);
    Database = nullptr;
  }
  // Most kills inside writes fell inside a post.
  EXPECT_GE(diedInWrites, 6);
}

}  // namespace
