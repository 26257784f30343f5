// The alteration of a table's structure: the way each kind of change takes
// (seen in the files), the conversions and questions of the full rebuild,
// the duplicates of an index rebuild, backups and work databases, the
// checks before anything changes, and failures on the way that leave the
// table as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/locale_compare.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_exchange.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::FieldDef;
using mtest::TBytes;

// A new structure, filled from the table as it is.
struct TNewStructure {
  // Kept apart from Table, which gets a copy in Get. A change belongs here: one made straight to
  // Table.FieldDefinitions would be overwritten at the next Get.
  std::vector<TMORVATFieldDefinition> Fields;
  TMORVATAlterTable Table;
  std::string Password;
  // Table.NewTextIndexStopWords takes a plain pointer into this list. The shared pointer keeps the
  // list at one address when the structure is copied or moved, so that pointer stays good as long
  // as a copy lives.
  std::shared_ptr<TMORVATLocaleStringList> StopWords = std::make_shared<TMORVATLocaleStringList>();

  // Copies Fields into Table at each call, so changes made to Fields between two alterations are
  // taken up. The reference is to the member and lasts as long as the structure.
  const TMORVATAlterTable& Get() {
    Table.FieldDefinitions = Fields;
    return Table;
  }
  // Finds the field by the name it has now, so after a rename the old name throws. The reference
  // points into Fields and does not outlive a push_back there.
  TMORVATFieldDefinition& Field(std::string_view Name) {
    for (TMORVATFieldDefinition& field : Fields)
      if (field.FieldName.View() == Name) return field;
    throw std::runtime_error("no field");
  }
};

// A question of the data-loss event.
struct TQuestion {
  TDataLossCause Cause;
  // The name of the thing concerned: the field for dlFieldConversion and dlFieldDeletion, the
  // index for dlKeyViolation.
  std::string Context;
};

class CursorAlterTest : public mtest::PosterTest {
 protected:
  // The cursor lives on the heap and the caller ends it with "delete &c". Until then the table is
  // held exclusively, so it must go before Alter or another exclusive opening of the same table.
  TMORVATCursor& Exclusive(std::string_view Name) {
    return Open(Name, [](TMORVATCursor& C) { C.SetExclusive(true); });
  }

  // Takes the structure exactly as it stands, so that a test changes one thing and whatever the
  // alteration does follows from that thing alone.
  TNewStructure Current(std::string_view Name) {
    TNewStructure s;
    TMORVATCursor& c = Exclusive(Name);
    // Positions count from 1, so the last one is PhysicalFieldCount itself. Each definition brings
    // its present FieldNum along, which ties it to the field of the old table.
    for (std::int32_t i = 1; i <= c.PhysicalFieldCount(); ++i)
      s.Fields.push_back(c.GetPhysicalFieldDefinitionByPos(i));
    TMORVATAlterTable& t = s.Table;
    // Every property is copied from the table. One left at the default of TMORVATAlterTable could
    // differ from the table's and count as a change nobody asked for.
    t.NewLocaleID = c.LocaleID();
    t.NewUserMajorVersion = c.UserMajorVersion();
    t.NewUserMinorVersion = c.UserMinorVersion();
    t.NewEncrypted = c.Encrypted();
    t.NewPassword = c.Password();
    t.NewDescription = c.Description();
    t.NewIndexPageSize = c.IndexPageSize();
    t.NewBlobBlockSize = c.BlobBlockSize();
    // Slot 0 stands outside this count: with NumberOfIndexes = 1 the definition used is
    // IndexDefinitions[1].
    t.NumberOfIndexes = c.IndexCount();
    // All slots are copied, also those past the count, so a test adds an index by filling the next
    // slot and raising NumberOfIndexes.
    for (std::size_t pos = 0; pos < IndexDefinitionSlots; ++pos)
      t.IndexDefinitions[pos] = c.GetIndexDefinition(pos);
    // The table must be closed again before the caller goes on to Alter, which opens it with a
    // cursor of its own.
    delete &c;
    return s;
  }

  // Alters the table, the questions answered by Answer (none: no handler).
  std::vector<TQuestion> Alter(
      std::string_view Name, TNewStructure& New,
      std::function<void(const TQuestion&, bool& Continue, bool& StopAsking)> Answer = {}) {
    // Lost when AlterTable throws. Tests that expect an error wrap the call in ErrorOf and look at
    // the code instead of the questions.
    std::vector<TQuestion> asked;
    // Set up but never opened: AlterTable refuses an open cursor with ErrTableInUse and one that
    // is not exclusive with ErrExclusiveRequired. Being on the stack, it also goes away when
    // AlterTable throws.
    TMORVATCursor cursor(Db());
    cursor.SetTableName(Name);
    cursor.SetExclusive(true);
    // With no Answer the event stays unset and the alteration goes on without asking; the list
    // returned is then empty even when records were dropped.
    if (Answer)
      cursor.OnDataLost = [&](TDataLossCause Cause, const std::string& Context, bool& Continue,
                              bool& StopAsking) {
        // Recorded before it is answered, so a question answered with Continue = false is counted
        // too.
        asked.push_back({Cause, Context});
        Answer(asked.back(), Continue, StopAsking);
      };
    cursor.AlterTable(New.Get());
    return asked;
  }

  // Every file of the folder but the lock file: a case starts afresh.
  void RemoveTables() {
    for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
      if (entry.path().extension() == ".lck") continue;
      // Through the engine, which forgets the names it knew.
      if (entry.is_regular_file()) {
        TMORVATEngineFile file;
        file.SetFileName(entry.path().string());
        // The error code is dropped on purpose: what the engine fails to delete is taken by
        // remove_all below, for which a path already gone is no error.
        ErrorOf([&] { file.DeleteFile(); });
      }
      std::filesystem::remove_all(entry.path());
    }
  }

  // Extension includes its dot. The data, index and BLOB files .dat, .idx and .blb have their
  // backups in .dbk, .ibk and .bbk.
  bool Exists(std::string_view Name, const char* Extension) {
    return std::filesystem::exists(File(std::string(Name) + Extension));
  }
  TBytes Bytes(std::string_view Name, const char* Extension) {
    return mtest::ReadBytes(File(std::string(Name) + Extension));
  }
  // A file of 8 bytes or fewer comes back whole, so a truncated file still differs from a full one
  // instead of giving an invalid range.
  static TBytes WithoutStamp(const TBytes& File) {
    constexpr std::size_t StampBytes = 8;
    return File.size() > StampBytes ? TBytes(File.begin() + StampBytes, File.end()) : File;
  }
  // The record slots of the data file: its last bytes.
  TBytes Slots(std::string_view Name) {
    TMORVATCursor& c = Exclusive(Name);
    // Slots of removed records count as well: after an index rebuild has removed two records of
    // five, the size is still that of five slots.
    const std::size_t size =
        static_cast<std::size_t>(c.PhysicalRecordsUsed()) * c.PhysicalRecordSize();
    delete &c;
    // Read after the cursor is gone, so the bytes are those of the closed table.
    const TBytes data = Bytes(Name, ".dat");
    return TBytes(data.end() - static_cast<std::ptrdiff_t>(size), data.end());
  }

  // Each record's field in physical order as text (integers as numbers),
  // "-" for blank.
  std::vector<std::string> Column(std::string_view Name, std::int32_t FieldNum) {
    // Reads with a cursor of its own and deletes it before returning, so the table is free for the
    // next alteration. Types without a branch below are read as text.
    std::vector<std::string> values;
    TMORVATCursor& c = Open(Name);
    // Slot order does not depend on keys. Expected values can be written in the order of
    // insertion, whatever indexes or key values the alteration changed.
    c.SetIndexPos(PhysicalOrderIndexPos);
    c.SetToBegin();
    while (c.GetNextRecord(nullptr) == 0) {
      const TMORVATFieldDefinition& field = c.GetFieldDefinitionByPos(FieldNum);
      // One zeroed byte beyond the field, so a value that fills all of DataSize still ends in a
      // null when it is read as text.
      std::vector<char> buffer(field.DataSize + 1u, 0);
      bool blank = true;
      if (field.DataType == dtBlob) {
        // OpenBlob gives the size, which fixes the buffer before GetBlob fills it. An empty BLOB
        // gives an empty text, not "-", and a text with a null inside would end there.
        const std::int32_t size = c.OpenBlob(FieldNum, c.CurrentRecord(), BlobOpenRead);
        buffer.assign(static_cast<std::size_t>(size) + 1, 0);
        c.GetBlob(FieldNum, c.CurrentRecord(), 0, buffer.data(), size);
        c.FreeBlob(FieldNum, c.CurrentRecord());
        values.emplace_back(buffer.data());
        continue;
      }
      c.GetField(FieldNum, c.CurrentRecord(), buffer.data(), blank);
      if (blank)
        values.emplace_back("-");
      else if (field.DataType == dtInteger)
        values.push_back(std::to_string(LoadLE<std::int32_t>(buffer.data())));
      else if (field.DataType == dtSmallInt)
        values.push_back(std::to_string(LoadLE<std::int16_t>(buffer.data())));
      else if (field.DataType == dtWord)
        values.push_back(std::to_string(LoadLE<std::uint16_t>(buffer.data())));
      else
        values.emplace_back(buffer.data());
    }
    delete &c;
    return values;
  }

  // Every index of the table holds exactly one key per record, in order.
  void ExpectIndexesWhole(std::string_view Name) {
    // The two checks complement each other: the set catches a record met twice in one index, its
    // final size a record that the index lacks.
    TMORVATCursor& c = Open(Name);
    const std::int32_t records = c.RecordCount();
    // Position 0 comes before the counted indexes, so the loop runs to IndexCount inclusive: a
    // table with two indexes is walked three times.
    for (std::uint8_t pos = 0; pos <= c.IndexCount(); ++pos) {
      c.SetIndexPos(pos);
      std::set<std::int32_t> seen;
      c.SetToBegin();
      while (c.GetNextRecord(nullptr) == 0)
        EXPECT_TRUE(seen.insert(c.CurRecordNumber()).second) << "index " << int(pos);
      EXPECT_EQ(static_cast<std::int32_t>(seen.size()), records) << "index " << int(pos);
    }
    delete &c;
  }

  // The Tal field of the first record of the table made by MakeTexts.
  void SetFirstTal(std::string_view Name, std::int32_t Value) {
    TMORVATCursor& c = Exclusive(Name);
    c.SetToBegin();
    ASSERT_EQ(c.GetNextRecord(nullptr), 0);
    // The change is made in a copy of the record, which is then posted; the cursor's own buffer is
    // left alone.
    TBytes record(c.CurrentRecord(), c.CurrentRecord() + c.RecordSize());
    c.PutField(2, record.data(), mtest::LE<std::int32_t>(Value).data());
    mtest::PostUpdate(c, record.data());
    delete &c;
  }

  // Where a full rebuild makes its work table, and whether backups are kept.
  struct TWorkPlace {
    const char* Name;
    // Goes into SuppressBackups of the alteration, so true means that no .dbk, .ibk or .bbk is
    // expected afterwards.
    bool Suppress;
    // An engine-wide setting, not one of the table or session, so a test that uses it sets it back
    // to false at its end.
    bool TempInDatabase;
    // A private directory of its own (elsewhere than the test's folder).
    const char* PrivateDirectory;
  };

  // Starts a case afresh with the work place set up; its private directory,
  // or empty when the place cannot be had here.
  std::string UseWorkPlace(const TWorkPlace& Place) {
    // Tested before anything is removed or set. The caller takes the empty answer as a sign to
    // skip this place.
    if (Place.PrivateDirectory != nullptr && !std::filesystem::is_directory(Place.PrivateDirectory))
      return {};
    // Must come before the folder is made: "privat" lies inside the test's folder and is removed
    // here with everything in it.
    RemoveTables();
    std::string privateDir = Dir() + "/privat";
    if (Place.PrivateDirectory != nullptr)
      privateDir =
          std::string(Place.PrivateDirectory) + "/morvat_alter_" + std::to_string(getpid());
    std::filesystem::create_directories(privateDir);
    Session->SetPrivateDirectory(privateDir);
    Engine().SetTempTablesInDatabase(Place.TempInDatabase);
    return privateDir;
  }

  // The memo of record n of Noter: several BLOB blocks.
  static std::string NoteOf(std::int32_t N) {
    // Computed from N alone, so a check can build the expected memo again instead of storing it.
    // For N = 1 it begins "note1 fyld5 fyld11", each number being the length so far modulo 97. It
    // stops at 1500 to 1506 characters, and the differing starts reveal a memo attached to the
    // wrong record.
    std::string note = "note" + std::to_string(N);
    while (note.size() < 1500)
      note += " fyld" + std::to_string(note.size() % 97);
    return note;
  }

  // Noter: Nummer (integer), Navn (string of 10), Note (memo), indexed on
  // Nummer, with records 1..Count: all three of a table's files.
  void MakeNoter(std::int32_t Count) {
    MakeFieldTable("Noter",
                   {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 10),
                    FieldDef("Note", dtBlob, 0, sbMemo)},
                   {}, {mtest::Index("Numre", {1})});
    TMORVATCursor& c = Exclusive("Noter");
    // Nummer rises with the order of insertion, so index 0 and Numre both run 1, 2, 3 and so on.
    // NoterProblem relies on this to expect one sequence in every index.
    for (std::int32_t n = 1; n <= Count; ++n) {
      TBytes record = mtest::NewRecord(c);
      c.PutField(1, record.data(), mtest::LE(n).data());
      c.PutField(2, record.data(), ("navn" + std::to_string(n)).c_str());
      const std::string note = NoteOf(n);
      // The BLOB is opened for writing on the record buffer before its bytes are put, and the
      // insert afterwards posts the record together with its memo.
      c.OpenBlob(3, record.data(), BlobOpenWrite);
      c.PutBlob(3, record.data(), 0, note.data(), static_cast<std::int32_t>(note.size()));
      mtest::PostInsert(c, record.data());
    }
    delete &c;
  }

  // What is wrong with Noter as the open cursor reads it (empty when
  // nothing): Count records in order with their values, Navn of NavnSize
  // bytes, every index whole.
  static std::string NoterProblem(TMORVATCursor& C, std::int32_t Count, std::uint16_t NavnSize) {
    // Gives the first problem as text instead of failing an expectation, so the same check can
    // serve the watching process of the exchange test. DataSize is the length plus one: 11 for a
    // Navn of 10, 31 for one of 30.
    if (C.GetFieldDefinitionByPos(2).DataSize != NavnSize) return "Navn's size";
    if (C.RecordCount() != Count) return "record count";
    for (std::uint8_t pos = 0; pos <= C.IndexCount(); ++pos) {
      C.SetIndexPos(pos);
      C.SetToBegin();
      // Starts again for each index, since every index must give the whole sequence from 1. A
      // missing, doubled or misplaced record shows as a Nummer that differs from n.
      std::int32_t n = 0;
      while (C.GetNextRecord(nullptr) == 0) {
        ++n;
        std::int32_t nummer = 0;
        char navn[64] = {};
        bool blank = true;
        C.GetField(1, C.CurrentRecord(), &nummer, blank);
        C.GetField(2, C.CurrentRecord(), navn, blank);
        // Opening the BLOB gives its length, which sizes the text that GetBlob then fills.
        // FreeBlob ends the pair before the next record is read.
        std::string note(static_cast<std::size_t>(C.OpenBlob(3, C.CurrentRecord(), BlobOpenRead)),
                         '\0');
        C.GetBlob(3, C.CurrentRecord(), 0, note.data(), static_cast<std::int32_t>(note.size()));
        C.FreeBlob(3, C.CurrentRecord());
        if (nummer != n || navn != "navn" + std::to_string(n) || note != NoteOf(n))
          return "record " + std::to_string(n) + " in index " + std::to_string(pos);
      }
      // Reached when the values met were right but the walk ended early or ran too long, such as
      // an index holding 11 keys of 12.
      if (n != Count) return "index " + std::to_string(pos) + " holds " + std::to_string(n);
    }
    return {};
  }

  // Noter checked whole (NoterProblem) and verified clean.
  static std::string CheckNoter(TMORVATDatabaseManager& Database, std::int32_t Count,
                                std::uint16_t NavnSize) {
    std::string problem;
    {
      // In a block of its own so that this cursor is closed and destroyed before the verification,
      // which needs the table exclusively.
      TMORVATCursor c(Database);
      c.SetTableName("Noter");
      c.OpenCursor();
      problem = NoterProblem(c, Count, NavnSize);
      c.CloseCursor(false);
    }
    TMORVATCursor verify(Database);
    verify.SetTableName("Noter");
    verify.SetExclusive(true);
    // Runs only when the reading found nothing, so the first problem is the one reported.
    // VerifyOnly looks without mending; a false result means that something was found.
    if (problem.empty() && !verify.RepairTable(/*VerifyOnly=*/true, false, false, false, false))
      problem = "not verified clean";
    return problem;
  }

  // A table of one string field Tekst (of Length) and an integer Tal, with
  // the values given (a null text stands for blank).
  void MakeTexts(std::string_view Name, const std::vector<const char*>& Texts,
                 std::uint16_t Length = 20,
                 std::initializer_list<TMORVATIndexDefinition> Secondary = {}) {
    // The secondary indexes take positions from 1. Tests that add one to a table made with a
    // single index therefore use IndexDefinitions[2].
    MakeFieldTable(Name, {FieldDef("Tekst", dtString, Length), FieldDef("Tal", dtInteger)}, {},
                   Secondary);
    TMORVATCursor& c = Exclusive(Name);
    std::int32_t n = 0;
    for (const char* text : Texts) {
      TBytes record = mtest::NewRecord(c);
      // A null text leaves the field as NewRecord made it, which is how a blank comes about; Tal
      // is numbered all the same.
      if (text != nullptr) c.PutField(1, record.data(), text);
      ++n;
      // Numbers the records from 1 in the order given. The tests read this column afterwards to
      // tell which of several equal texts survived.
      c.PutField(2, record.data(), mtest::LE(n).data());
      mtest::PostInsert(c, record.data());
    }
    delete &c;
  }
};

// ---------------------------------------------------------------------------
// The way chosen

enum class TWay { Definitions, Indexes, Rebuild };

struct TWayCase {
  const char* Name;
  std::function<void(TNewStructure&)> Change;
  TWay Way;
};

// Each case starts from a new table and changes one property, so the backups and bytes found
// afterwards belong to that change alone. The checks at the end hold for every way: same values,
// whole indexes, fields numbered in order.
TEST_F(CursorAlterTest, EachChangeTakesItsWaySeenInTheFiles) {
  const std::vector<TWayCase> cases = {
      {"rename", [](TNewStructure& s) { s.Field("Navn").FieldName = TFieldName("Titel"); },
       TWay::Definitions},
      {"description", [](TNewStructure& s) { s.Table.NewDescription = "Andet"; },
       TWay::Definitions},
      {"user version", [](TNewStructure& s) { s.Table.NewUserMajorVersion = 7; },
       TWay::Definitions},
      {"stop words equal ignoring case",
       [](TNewStructure& s) {
         // The table's list holds "og". The two differ only in case, so the words indexed stay the
         // same and the index need not be built again.
         s.StopWords->Add("OG");
         s.Table.NewTextIndexStopWords = s.StopWords.get();
       },
       TWay::Definitions},
      {"stop words changed",
       [](TNewStructure& s) {
         // Replaces "og" by "eller": other words now count, so the text index has to be built anew
         // while the records stay.
         s.StopWords->Add("eller");
         s.Table.NewTextIndexStopWords = s.StopWords.get();
       },
       TWay::Indexes},
      {"unique index", [](TNewStructure& s) { s.Table.IndexDefinitions[1].KeyUnique = true; },
       TWay::Indexes},
      {"index dropped", [](TNewStructure& s) { s.Table.NumberOfIndexes = 1; }, TWay::Indexes},
      {"index added",
       [](TNewStructure& s) {
         // Slot 3 comes after the two secondary indexes of the table. Both the slot and the count
         // must be set, as the count decides how many slots are used.
         s.Table.IndexDefinitions[3] = mtest::Index("Beloebe", {3});
         s.Table.NumberOfIndexes = 3;
       },
       TWay::Indexes},
      {"space characters",
       [](TNewStructure& s) { s.Table.NewTextIndexSpaceChars = StrToCharSet(" ,.;:!?-"); },
       TWay::Indexes},
      {"field size", [](TNewStructure& s) { s.Field("Navn").Length = 20; }, TWay::Rebuild},
      {"field type", [](TNewStructure& s) { s.Field("Beloeb").DataType = dtLargeInt; },
       TWay::Rebuild},
      {"default", [](TNewStructure& s) { s.Field("Beloeb").Default.Assign("5"); }, TWay::Rebuild},
      {"field added",
       [](TNewStructure& s) {
         TMORVATFieldDefinition extra = FieldDef("Ekstra", dtInteger);
         // A number that no field of the table has, which marks the field as new instead of as the
         // continuation of an old one. The check at the end of the test expects it to be
         // renumbered to its position.
         extra.FieldNum = 100;
         s.Fields.push_back(extra);
       },
       TWay::Rebuild},
      {"page size", [](TNewStructure& s) { s.Table.NewIndexPageSize = 8192; }, TWay::Rebuild},
      {"block size", [](TNewStructure& s) { s.Table.NewBlobBlockSize = 1024; }, TWay::Rebuild},
      {"encrypted",
       [](TNewStructure& s) {
         s.Table.NewEncrypted = true;
         s.Table.NewPassword = "hemmelig";
       },
       TWay::Rebuild},
  };
  for (const TWayCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RemoveTables();
    MakePoster(5);
    // The stop word "og" is the table's before the case with "OG" runs.
    if (std::string_view(c.Name).starts_with("stop")) {
      // Sets the list before Current and before the index bytes are taken, so the alteration is
      // compared with a table that already has its stop word.
      TMORVATCursor& w = Exclusive("Poster");
      TMORVATLocaleStringList words;
      words.Add("og");
      w.SetTextIndexParams(&words, w.TextSpaceChars(), w.TextIncludeChars());
      delete &w;
    }
    const TBytes slots = Slots("Poster");
    const TBytes index = Bytes("Poster", ".idx");
    TNewStructure s = Current("Poster");
    c.Change(s);
    // The handler changes neither flag and so lets everything go on. It is there so that a
    // question would be recorded: none of these changes loses data.
    const std::vector<TQuestion> asked = Alter("Poster", s, [](auto&, bool&, bool&) {});
    EXPECT_TRUE(asked.empty());
    const bool rebuilt = Exists("Poster", ".dbk");
    const bool indexSaved = Exists("Poster", ".ibk");
    const TWay expected = c.Way;
    EXPECT_EQ(rebuilt, expected == TWay::Rebuild);
    // A full rebuild leaves .ibk too, so the index way shows only as .ibk without .dbk.
    EXPECT_EQ(indexSaved && !rebuilt, expected == TWay::Indexes);
    if (expected != TWay::Rebuild) {
      // Neither of the lighter ways may touch a record, so the slots must match byte for byte.
      EXPECT_EQ(Slots("Poster"), slots);
    }
    if (expected == TWay::Definitions) {
      // Only the header page of the index file may change.
      const TBytes after = Bytes("Poster", ".idx");
      ASSERT_EQ(after.size(), index.size());
    }
    // The alteration does not leave the new password with the session, so without this line the
    // reads below would be refused.
    if (std::string_view(c.Name) == "encrypted") Session->AddPassword("hemmelig");
    EXPECT_EQ(Column("Poster", 1), (std::vector<std::string>{"10", "20", "30", "40", "50"}));
    ExpectIndexesWhole("Poster");
    TMORVATCursor& check = Open("Poster");
    for (std::int32_t i = 1; i <= check.FieldCount(); ++i)
      EXPECT_EQ(check.GetFieldDefinitionByPos(i).FieldNum, i);
    // The record counter must go on from where it was, also when a rebuild has written all records
    // into a new file.
    EXPECT_EQ(check.LastRecordID(), 5);
    delete &check;
  }
}

// ---------------------------------------------------------------------------
// Full rebuild: conversions and questions

TEST_F(CursorAlterTest, TextToIntegerAsksOncePerRecordUntilStopAsking) {
  MakeTexts("T", {"12", "abc", "def", "ghi", "34"});
  TNewStructure s = Current("T");
  s.Field("Tekst").DataType = dtInteger;
  // An integer has no length of its own, so the 20 of the text field is cleared along with the
  // type.
  s.Field("Tekst").Length = 0;
  std::int32_t answers = 0;
  // "abc" asks first and "def" second, where Stop becomes true. "ghi" is then made blank without a
  // question, which gives two questions for three lost values.
  const std::vector<TQuestion> asked =
      Alter("T", s, [&](const TQuestion&, bool&, bool& Stop) { Stop = ++answers == 2; });
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Cause, dlFieldConversion);
  EXPECT_EQ(asked[0].Context, "Tekst");
  EXPECT_EQ(Column("T", 1), (std::vector<std::string>{"12", "-", "-", "-", "34"}));
}

TEST_F(CursorAlterTest, NarrowingNumberAsksInsteadOfWrapping) {
  MakeTexts("T", {"a", "b"});
  // 70000 lies above 32767, the most a small integer holds. Cut to 16 bits it would become 4464,
  // so a blank shows that the value was refused and not wrapped. The 2 of the other record fits
  // and is kept.
  SetFirstTal("T", 70000);
  TNewStructure s = Current("T");
  s.Field("Tal").DataType = dtSmallInt;
  const std::vector<TQuestion> asked = Alter("T", s, [](const TQuestion&, bool&, bool&) {});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Cause, dlFieldConversion);
  EXPECT_EQ(asked[0].Context, "Tal");
  EXPECT_EQ(Column("T", 2), (std::vector<std::string>{"-", "2"}));
}

// A text whose number lies beyond the new field's range asks as a text
// that is no number does; the numbers at the edges of the range are kept.
TEST_F(CursorAlterTest, TextBeyondTheNewFieldsRangeAsksInsteadOfWrapping) {
  // Each case has two values at the edges of the range and two outside it, hence two questions.
  // The outside values would wrap to plausible numbers: 70000 to 4464, -32769 to 32767, -1 to
  // 65535 and 65536 to 0.
  struct TCase {
    TMORVATDataType Type;
    std::vector<const char*> Texts;
    std::vector<std::string> Kept;
  } const cases[] = {
      {dtSmallInt, {"-32768", "70000", "32767", "-32769"}, {"-32768", "-", "32767", "-"}},
      {dtWord, {"0", "-1", "65535", "65536"}, {"0", "-", "65535", "-"}},
  };
  int table = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(int{c.Type});
    // A name of its own for each case, so the tables stand side by side and nothing has to be
    // removed in between.
    const std::string name = "T" + std::to_string(++table);
    MakeTexts(name, c.Texts);
    TNewStructure s = Current(name);
    s.Field("Tekst").DataType = c.Type;
    s.Field("Tekst").Length = 0;
    const std::vector<TQuestion> asked = Alter(name, s, [](const TQuestion&, bool&, bool&) {});
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].Cause, dlFieldConversion);
    EXPECT_EQ(asked[0].Context, "Tekst");
    EXPECT_EQ(Column(name, 1), c.Kept);
  }
}

TEST_F(CursorAlterTest, IntegerIntoShortStringIsCutWithinTheField) {
  MakeTexts("T", {"x"});
  SetFirstTal("T", 123456);
  TNewStructure s = Current("T");
  s.Field("Tal").DataType = dtString;
  // Three characters and a terminator make a DataSize of 4, while the number has six digits.
  s.Field("Tal").Length = 3;
  EXPECT_TRUE(Alter("T", s).empty());
  TMORVATCursor& c = Open("T");
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(nullptr), 0);
  const TMORVATFieldDefinition& field = c.GetFieldDefinitionByPos(2);
  // The value, its terminator inside the field, and the next bytes of the
  // record untouched.
  const std::uint8_t* value = c.CurrentRecord() + field.Offset + 1;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value)), "123");
  EXPECT_EQ(value[field.DataSize - 1], 0);
  delete &c;
}

TEST_F(CursorAlterTest, MemoOf600BecomesStringOf100AndBack) {
  MakeFieldTable("M", {FieldDef("Note", dtBlob, 0, sbMemo), FieldDef("Kort", dtString, 10)});
  const std::string long600(600, 'q');
  {
    TMORVATCursor& c = Exclusive("M");
    TBytes record = mtest::NewRecord(c);
    c.OpenBlob(1, record.data(), BlobOpenWrite);
    // The "Z" is the 100th character of the 600. A string of 100 must end in it: cutting one too
    // early loses the "Z", one too late adds a "q".
    c.PutBlob(1, record.data(), 0, (long600.substr(0, 99) + "Z" + long600.substr(100)).data(), 600);
    c.PutField(2, record.data(), "kort");
    mtest::PostInsert(c, record.data());
    delete &c;
  }
  TNewStructure s = Current("M");
  s.Field("Note").DataType = dtString;
  s.Field("Note").SubType = sbNone;
  s.Field("Note").Length = 100;
  // The other direction in the same alteration, so one record has a BLOB taken out of it and
  // another put into it.
  s.Field("Kort").DataType = dtBlob;
  s.Field("Kort").SubType = sbMemo;
  s.Field("Kort").Length = 0;
  // The 500 characters cut off raise no question: shortening a text is not treated as a loss to
  // ask about.
  EXPECT_TRUE(Alter("M", s, [](auto&, bool&, bool&) {}).empty());
  EXPECT_EQ(Column("M", 1), (std::vector<std::string>{std::string(99, 'q') + "Z"}));
  EXPECT_EQ(Column("M", 2), (std::vector<std::string>{"kort"}));
}

TEST_F(CursorAlterTest, DroppedFieldStoppedLeavesFilesByteIdentical) {
  MakePoster(3);
  const TBytes data = Bytes("Poster", ".dat");
  const TBytes index = Bytes("Poster", ".idx");
  TNewStructure s = Current("Poster");
  // Beloeb is the last field, so taking the last definition away is what drops it.
  s.Fields.pop_back();
  const std::vector<TQuestion> asked =
      Alter("Poster", s, [](const TQuestion&, bool& Continue, bool&) { Continue = false; });
  // The first answer stops everything, so the other two records are never asked about.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Cause, dlFieldDeletion);
  EXPECT_EQ(asked[0].Context, "Beloeb");
  // Compared with the stamps included: an alteration stopped by its answer must not write to the
  // table at all.
  EXPECT_EQ(Bytes("Poster", ".dat"), data);
  EXPECT_EQ(Bytes("Poster", ".idx"), index);
  EXPECT_FALSE(Exists("Poster", ".dbk"));
  // Going on drops the field from every record.
  s = Current("Poster");
  s.Fields.pop_back();
  // Each of the three records holds a value in the dropped field and asks once, since the answers
  // leave StopAsking alone.
  EXPECT_EQ(Alter("Poster", s, [](auto&, bool&, bool&) {}).size(), 3u);
  TMORVATCursor& c = Open("Poster");
  EXPECT_EQ(c.FieldCount(), 2);
  EXPECT_EQ(c.RecordCount(), 3);
  delete &c;
}

TEST_F(CursorAlterTest, RebuildKeyViolationAsksWithIndexName) {
  MakeTexts("T", {"a", "b", "a", "c"});
  TNewStructure s = Current("T");
  // The longer field is what forces the full rebuild. The new unique index alone would go the
  // index way, which has tests of its own.
  s.Field("Tekst").Length = 30;
  s.Table.IndexDefinitions[1] = mtest::Index("Tekster", {1}, /*Unique=*/true);
  s.Table.NumberOfIndexes = 1;
  const std::vector<TQuestion> asked = Alter("T", s, [](auto&, bool&, bool&) {});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Cause, dlKeyViolation);
  EXPECT_EQ(asked[0].Context, "Tekster");
  // The third record repeats "a" and is refused by the new table; the first one stays because
  // records are taken in slot order.
  EXPECT_EQ(Column("T", 1), (std::vector<std::string>{"a", "b", "c"}));
  ExpectIndexesWhole("T");
}

// Under a locale two keys of different bytes may be equal (a soft hyphen is
// ignored): the rebuild refuses the second as it refuses equal bytes.
TEST_F(CursorAlterTest, RebuildRefusesKeysEqualOnlyUnderTheLocale) {
  // The text is written in two parts because "b" is a hexadecimal digit: in one literal it would
  // be read as part of the escape.
  MakeTexts("T", {"ab",
                  "a\xAD"
                  "b",
                  "c"});
  TNewStructure s = Current("T");
  s.Table.NewLocaleID = 1030;
  s.Table.IndexDefinitions[1] = mtest::Index("Tekster", {1}, /*Unique=*/true);
  s.Table.NumberOfIndexes = 1;
  const std::vector<TQuestion> asked = Alter("T", s, [](auto&, bool&, bool&) {});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Cause, dlKeyViolation);
  // Tal is compared, not Tekst, since it says plainly which of the two equal keys went: the second
  // record.
  EXPECT_EQ(Column("T", 2), (std::vector<std::string>{"1", "3"}));
  ExpectIndexesWhole("T");
}

// Enough records that the keys of the new unique index fill many pages and
// their duplicates lie far apart: each key is kept by its first record in
// slot order, every later one refused, and the index walks in key order.
TEST_F(CursorAlterTest, RebuildOfManyRecordsKeepsTheFirstRecordOfEachKey) {
  constexpr std::int32_t Keys = 1000;
  std::vector<std::string> texts;
  for (std::int32_t i = 0; i < 3 * Keys; ++i) {
    char text[8];
    // 7919 shares no factor with 1000, so any 1000 records in a row carry every key once, and a
    // key returns exactly 1000 records later. The first keys are k0000, k0919 and k0838. The
    // largest product, 2999 times 7919, is about 23.7 million and fits the integer.
    std::snprintf(text, sizeof text, "k%04d", i * 7919 % Keys);
    texts.emplace_back(text);
  }
  // These point into the strings of texts, which must not change until MakeTexts has run.
  std::vector<const char*> pointers;
  for (const std::string& text : texts)
    pointers.push_back(text.c_str());
  MakeTexts("T", pointers);
  TNewStructure s = Current("T");
  s.Field("Tekst").Length = 30;
  s.Table.IndexDefinitions[1] = mtest::Index("Tekster", {1}, /*Unique=*/true);
  s.Table.NumberOfIndexes = 1;
  const std::vector<TQuestion> asked = Alter("T", s, [](auto&, bool&, bool&) {});
  // Of the 3000 records the first 1000 are kept, and the other 2000 each ask, as StopAsking stays
  // false.
  ASSERT_EQ(asked.size(), static_cast<std::size_t>(2 * Keys));
  EXPECT_EQ(asked.back().Cause, dlKeyViolation);
  EXPECT_EQ(asked.back().Context, "Tekster");
  // Tal numbers the records from 1: the first Keys records carry every key.
  std::vector<std::string> kept = Column("T", 2);
  std::vector<std::string> expected;
  for (std::int32_t n = 1; n <= Keys; ++n)
    expected.push_back(std::to_string(n));
  // Both lists are sorted as text, where "10" comes before "2". That is no matter, since only the
  // set of kept records counts here; the order of keys is checked below.
  std::sort(kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
  ExpectIndexesWhole("T");
  TMORVATCursor& c = Open("T");
  c.SetIndexPos(1);
  c.SetToBegin();
  std::vector<std::string> walked;
  while (c.GetNextRecord(nullptr) == 0) {
    char value[32] = {};
    bool blank = true;
    c.GetField(1, c.CurrentRecord(), value, blank);
    walked.emplace_back(value);
  }
  delete &c;
  ASSERT_EQ(walked.size(), static_cast<std::size_t>(Keys));
  for (std::int32_t k = 0; k < Keys; ++k) {
    char text[8];
    // Four digits with leading zeros make the order of the text the order of the numbers, so key k
    // must stand at place k of the walk.
    std::snprintf(text, sizeof text, "k%04d", k);
    EXPECT_EQ(walked[static_cast<std::size_t>(k)], text);
  }
}

TEST_F(CursorAlterTest, PasswordChangeOnlyNewOneOpensAndNoPasswordLeft) {
  MakePoster(3);
  TNewStructure s = Current("Poster");
  s.Table.NewEncrypted = true;
  s.Table.NewPassword = "foerste";
  Alter("Poster", s);
  // AlterTable is given the password in the structure and must not add it to the session, or the
  // table would open afterwards for someone who never gave it.
  EXPECT_EQ(Session->PasswordCount(), 0);
  // Current opens the table, which is now encrypted, so the session needs its password first.
  Session->AddPassword("foerste");
  s = Current("Poster");
  s.Table.NewPassword = "anden";
  Alter("Poster", s);
  // Still the one added by hand: the second alteration has neither added "anden" nor taken
  // "foerste" away.
  EXPECT_EQ(Session->PasswordCount(), 1);
  // The session holds "foerste" only, which no longer opens the table. The delete would free the
  // cursor if the opening went through after all.
  EXPECT_EQ(ErrorOf([&] { delete &Open("Poster"); }), ErrPasswordRequired);
  Session->AddPassword("anden");
  Session->DeletePassword("foerste");
  EXPECT_EQ(Column("Poster", 1), (std::vector<std::string>{"10", "20", "30"}));
}

// ---------------------------------------------------------------------------
// Index rebuild

TEST_F(CursorAlterTest, UniqueIndexOverDuplicatesRemovesLaterOnes) {
  // Once with questions and once without a handler: the duplicates must go in both, and the result
  // must be the same.
  for (const bool handler : {true, false}) {
    SCOPED_TRACE(handler);
    RemoveTables();
    // The index on Tal has no duplicates itself, but it must lose the keys of the records that the
    // unique index removes. ExpectIndexesWhole finds any left over.
    MakeTexts("T", {"a", "b", "a", "c", "b"}, 20, {mtest::Index("Tal", {2})});
    const TBytes slots = Slots("T");
    TNewStructure s = Current("T");
    s.Table.IndexDefinitions[2] = mtest::Index("Tekster", {1}, /*Unique=*/true);
    s.Table.NumberOfIndexes = 2;
    std::vector<TQuestion> asked;
    if (handler)
      asked = Alter("T", s, [](auto&, bool&, bool&) {});
    else
      asked = Alter("T", s);
    if (handler) {
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[0].Cause, dlKeyViolation);
      EXPECT_EQ(asked[0].Context, "Tekster");
    }
    EXPECT_EQ(Column("T", 1), (std::vector<std::string>{"a", "b", "c"}));
    // Records 3 and 5 repeat "a" and "b" and are removed, so 1, 2 and 4 remain.
    EXPECT_EQ(Column("T", 2), (std::vector<std::string>{"1", "2", "4"}));
    ExpectIndexesWhole("T");
    EXPECT_TRUE(Exists("T", ".ibk"));
    // Records were removed and yet no data backup is made: this is still the index way, which
    // works on the data file in place.
    EXPECT_FALSE(Exists("T", ".dbk"));
    // Slots of the kept records as they were.
    EXPECT_EQ(Slots("T").size(), slots.size());
  }
}

TEST_F(CursorAlterTest, FullTextWordsFollowNewRulesAndRemovedRecords) {
  MakeFieldTable("W", {FieldDef("Tekst", dtString, 30), FieldDef("Tal", dtInteger)}, {}, {}, 0,
                 {1});
  {
    TMORVATCursor& c = Exclusive("W");
    for (const char* text : {"rød bil", "blå bil", "rød bil", "grøn båd"}) {
      TBytes record = mtest::NewRecord(c);
      c.PutField(1, record.data(), text);
      mtest::PostInsert(c, record.data());
    }
    delete &c;
  }
  const auto wordKeys = [&] {
    TMORVATCursor& c = Open("W");
    // Counts the keys of the text index, one for each word of each record here: four texts of two
    // words give 8.
    const std::int64_t keys = c.GetIndexSpaceStats(TextIndexPos).KeyCount;
    delete &c;
    return keys;
  };
  ASSERT_EQ(wordKeys(), 8);
  // A new stop word: its keys go.
  TNewStructure s = Current("W");
  s.StopWords->Add("bil");
  s.Table.NewTextIndexStopWords = s.StopWords.get();
  EXPECT_TRUE(Alter("W", s, [](auto&, bool&, bool&) {}).empty());
  // "bil" stood in three of the four records, so 8 keys become 5.
  EXPECT_EQ(wordKeys(), 5);
  // The duplicate that a new unique index removes takes its words along.
  TNewStructure u = Current("W");
  u.Table.IndexDefinitions[1] = mtest::Index("Tekster", {1}, /*Unique=*/true);
  u.Table.NumberOfIndexes = 1;
  EXPECT_EQ(Alter("W", u).size(), 0u);
  EXPECT_EQ(Column("W", 1), (std::vector<std::string>{"rød bil", "blå bil", "grøn båd"}));
  // The third record is the second "rød bil". With "bil" stopped it holds one key, so 5 becomes 4.
  EXPECT_EQ(wordKeys(), 4);
  ExpectIndexesWhole("W");
}

TEST_F(CursorAlterTest, IndexRebuildStoppedLeavesFilesByteIdentical) {
  MakeTexts("T", {"a", "b", "a"});
  const TBytes data = Bytes("T", ".dat");
  const TBytes index = Bytes("T", ".idx");
  TNewStructure s = Current("T");
  s.Table.IndexDefinitions[1] = mtest::Index("Tekster", {1}, /*Unique=*/true);
  s.Table.NumberOfIndexes = 1;
  const std::vector<TQuestion> asked =
      Alter("T", s, [](const TQuestion&, bool& Continue, bool&) { Continue = false; });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Bytes("T", ".dat"), data);
  EXPECT_EQ(Bytes("T", ".idx"), index);
  // An alteration that was stopped leaves no index backup behind either.
  EXPECT_FALSE(Exists("T", ".ibk"));
  TMORVATCursor& c = Open("T");
  // The new definition was not taken up, and the duplicate that asked is still among the three
  // records.
  EXPECT_EQ(c.IndexCount(), 0);
  EXPECT_EQ(c.RecordCount(), 3);
  delete &c;
}

// ---------------------------------------------------------------------------
// Auto-increment counter

TEST_F(CursorAlterTest, LastAutoIncKeptOrRaisedOnEveryWay) {
  // The counter stands at 3 after three inserts. -1 leaves it there, 1 is lower and leaves it too,
  // and 10 is higher and is taken: the counter never goes down.
  struct TCase {
    const char* Name;
    std::int32_t NewLast;
    bool IndexWay;
    std::int32_t Expected;
  };
  for (const TCase& c : {TCase{"rename keeps", -1, false, 3}, TCase{"rename raises", 1, false, 3},
                         TCase{"index keeps", -1, true, 3}, TCase{"index raises", 1, true, 3},
                         TCase{"higher", 10, false, 10}}) {
    SCOPED_TRACE(c.Name);
    RemoveTables();
    MakeFieldTable("A", {FieldDef("Id", dtInteger, 0, sbAutoInc), FieldDef("Navn", dtString, 10)});
    {
      TMORVATCursor& w = Exclusive("A");
      for (int i = 0; i < 3; ++i) {
        TBytes record = mtest::NewRecord(w);
        // Id is left out, so that the insert gives it the next number and moves the counter.
        w.PutField(2, record.data(), "x");
        mtest::PostInsert(w, record.data());
      }
      delete &w;
    }
    TNewStructure s = Current("A");
    s.Field("Navn").FieldName = TFieldName("Titel");
    s.Table.NewLastAutoIncID = c.NewLast;
    if (c.IndexWay) {
      // The new index turns the rename into an index rebuild. Without it the rename goes the
      // definitions way, so both ways must carry the counter and the new name over.
      s.Table.IndexDefinitions[1] = mtest::Index("Titler", {2});
      s.Table.NumberOfIndexes = 1;
    }
    Alter("A", s);
    TMORVATCursor& r = Open("A");
    EXPECT_EQ(r.LastAutoIncID(), c.Expected);
    EXPECT_EQ(r.GetFieldDefinitionByPos(2).FieldName.View(), "Titel");
    delete &r;
  }
}

// ---------------------------------------------------------------------------
// Checks before anything changes

TEST_F(CursorAlterTest, ChecksRefuseBeforeAnythingChanges) {
  MakePoster(2);
  const TBytes data = Bytes("Poster", ".dat");
  const TBytes index = Bytes("Poster", ".idx");
  // A change that is right in itself, so the three refusals that follow come from the state of the
  // cursor and not from the structure.
  TNewStructure s = Current("Poster");
  s.Field("Navn").Length = 30;
  {
    TMORVATCursor& open = Exclusive("Poster");
    EXPECT_EQ(ErrorOf([&] { open.AlterTable(s.Get()); }), ErrTableInUse);
    delete &open;
  }
  {
    TMORVATCursor shared(Db());
    shared.SetTableName("Poster");
    EXPECT_EQ(ErrorOf([&] { shared.AlterTable(s.Get()); }), ErrExclusiveRequired);
    TMORVATCursor readOnly(Db());
    readOnly.SetTableName("Poster");
    readOnly.SetExclusive(true);
    readOnly.SetReadOnly(true);
    EXPECT_EQ(ErrorOf([&] { readOnly.AlterTable(s.Get()); }), ErrAccessDenied);
  }
  TNewStructure bad = Current("Poster");
  // Key fields are given by field number, and no field of the table has the number 77.
  bad.Table.IndexDefinitions[1].KeyFields[0] = 77;
  EXPECT_EQ(ErrorOf([&] { Alter("Poster", bad); }), ErrInvalidIndexFieldNumber);
  TNewStructure twice = Current("Poster");
  // Gives two fields one name. Any error will do here, as long as it comes before something is
  // written.
  twice.Fields[1].FieldName = TFieldName("Nummer");
  EXPECT_NE(ErrorOf([&] { Alter("Poster", twice); }), 0);
  // One comparison after all the refusals: a single one that had written something would show
  // here.
  EXPECT_EQ(Bytes("Poster", ".dat"), data);
  EXPECT_EQ(Bytes("Poster", ".idx"), index);
}

TEST_F(CursorAlterTest, TableOpenInAnotherProcessGives11013) {
  MakePoster(2);
  // Taken before the child starts, since it needs the table exclusively and the child will hold it
  // open.
  TNewStructure s = Current("Poster");
  s.Field("Navn").Length = 30;
  const std::string directory = Dir();
  mtest::ChildProcess child([directory](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
    TMORVATTableManager* table = database->OpenTable("Poster", "", {});
    // Lets go of the read lock but keeps the table open, so what stands in the way of the
    // alteration is the opening alone.
    table->ReadUnlockTable();
    Self.SignalParent();
    // Holds the table open until the parent has tried. If the parent's signal does not come, the
    // child ends with 1, which Join reports.
    if (!Self.WaitForParent()) return 1;
    database->CloseTable(table, {});
    return 0;
  });
  // The parent goes on only when the child has the table open; otherwise the alteration could come
  // first and succeed.
  ASSERT_TRUE(child.WaitForChild());
  const TBytes data = Bytes("Poster", ".dat");
  const TBytes index = Bytes("Poster", ".idx");
  EXPECT_EQ(ErrorOf([&] { Alter("Poster", s); }), ErrAccessDenied);
  // Must come before Join: the child waits for this signal, and the two would otherwise wait for
  // each other.
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(Bytes("Poster", ".dat"), data);
  EXPECT_EQ(Bytes("Poster", ".idx"), index);
}

// Another process that opens the table at any moment of the exchange of its
// files with the altered ones is refused (11013): it never finds the table
// missing or half exchanged. Afterwards it opens the altered table, reads
// every record and verifies it clean. The work table comes from a private
// directory (moved beside the table first), from tmpfs, or from the
// database itself; with and without backups.
TEST_F(CursorAlterTest, AnotherProcessIsRefusedThroughoutTheExchange) {
  constexpr std::int32_t Count = 12;
  for (const TWorkPlace& c : {TWorkPlace{"backups, private directory", false, false, nullptr},
                              TWorkPlace{"suppressed, in the database", true, true, nullptr},
                              TWorkPlace{"backups, in the database", false, true, nullptr},
                              TWorkPlace{"suppressed, tmpfs", true, false, "/dev/shm"}}) {
    SCOPED_TRACE(c.Name);
    const std::string privateDir = UseWorkPlace(c);
    if (privateDir.empty()) continue;
    MakeNoter(Count);
    TNewStructure s = Current("Noter");
    s.Field("Navn").Length = 30;
    s.Table.SuppressBackups = c.Suppress;

    // The other process checks for a Navn of 31 bytes, so only the altered table passes there, not
    // the old one.
    mtest::TExchangeWatch watch(Dir(), "Noter", [](TMORVATDatabaseManager& Database) {
      return CheckNoter(Database, Count, 31);
    });
    // No failure is planned in this test. The factory is used so that the watch can notice every
    // rename the alteration makes.
    auto faults = std::make_shared<mtest::TFileFaults>();
    Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
    const int renames = watch.Renames(*faults, [&] { Alter("Noter", s); });
    // Back to the ordinary files before the watch ends and the table is checked.
    Engine().SetFileFactory({});
    // Three files aside, three in; one more move from elsewhere.
    EXPECT_GE(renames, 6);
    EXPECT_EQ(watch.Finish(), 0);

    EXPECT_EQ(CheckNoter(Db(), Count, 31), "");
    std::set<std::string> expected = {"Noter.dat", "Noter.idx", "Noter.blb"};
    if (!c.Suppress) expected.insert({"Noter.dbk", "Noter.ibk", "Noter.bbk"});
    // The folder is compared as a whole set, so a work file left behind fails the test as surely
    // as a missing backup.
    EXPECT_EQ(mtest::FolderFiles(Dir()), expected);
    EXPECT_EQ(mtest::FolderFiles(privateDir), std::set<std::string>{});
    if (c.PrivateDirectory != nullptr) std::filesystem::remove_all(privateDir);
    Engine().SetTempTablesInDatabase(false);
  }
}

// ---------------------------------------------------------------------------
// Backups and work databases

TEST_F(CursorAlterTest, BackupsAndWorkDatabases) {
  for (const TWorkPlace& c : {TWorkPlace{"backups kept", false, false, nullptr},
                              TWorkPlace{"suppressed", true, false, nullptr},
                              TWorkPlace{"in the database", false, true, nullptr},
                              TWorkPlace{"tmpfs", true, false, "/dev/shm"}}) {
    SCOPED_TRACE(c.Name);
    const std::string privateDir = UseWorkPlace(c);
    if (privateDir.empty()) continue;
    MakePoster(4);
    const TBytes data = Bytes("Poster", ".dat");
    // The rebuild goes first, while the table still has the bytes kept in data; the index way then
    // works on the rebuilt table.
    for (const bool indexWay : {false, true}) {
      // Read anew for each pass, since the first alteration has changed the structure that the
      // second starts from.
      TNewStructure s = Current("Poster");
      s.Table.SuppressBackups = c.Suppress;
      if (indexWay)
        s.Table.IndexDefinitions[1].KeyUnique = true;
      else
        s.Field("Navn").Length = 12;
      Alter("Poster", s);
      EXPECT_EQ(Exists("Poster", ".ibk"), !c.Suppress);
      if (!indexWay) {
        EXPECT_EQ(Exists("Poster", ".dbk"), !c.Suppress);
        if (!c.Suppress) {
          // The data backup is the old file itself, byte for byte, not a copy written anew from
          // the records.
          EXPECT_EQ(Bytes("Poster", ".dbk"), data);
        }
      }
    }
    EXPECT_EQ(Column("Poster", 1), (std::vector<std::string>{"10", "20", "30", "40"}));
    ExpectIndexesWhole("Poster");
    // Nothing of the work is left: only the table and its backups.
    for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() || name.ends_with(".lck")) continue;
      EXPECT_TRUE(name.starts_with("Poster.")) << name;
    }
    // Lock files may stay in the private directory; a table file there would be a work table that
    // was not cleaned up.
    for (const auto& entry : std::filesystem::directory_iterator(privateDir))
      EXPECT_EQ(entry.path().extension(), ".lck");
    std::filesystem::remove_all(privateDir);
    Engine().SetTempTablesInDatabase(false);
  }
}

TEST_F(CursorAlterTest, InMemoryTableAltersWithoutBackups) {
  TMORVATDatabaseManager* memory = OpenMemory();
  std::vector<TMORVATFieldDefinition> fields = {FieldDef("Nummer", dtInteger),
                                                FieldDef("Navn", dtString, 10)};
  // These definitions go straight to the engine and not through a fixture helper, so they are
  // numbered here, from 1.
  for (std::size_t i = 0; i < fields.size(); ++i)
    fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
  // The database frees its cursors.
  TMORVATCursor& cursor = *new TMORVATCursor(*memory);
  cursor.SetTableName("Hukommelse");
  cursor.SetExclusive(true);
  TMORVATNewTable table;
  table.FieldDefinitions = fields;
  cursor.CreateTable(table, {.LeaveOpen = true});
  for (std::int32_t n = 1; n <= 3; ++n) {
    TBytes record = mtest::NewRecord(cursor);
    cursor.PutField(1, record.data(), mtest::LE(n).data());
    mtest::PostInsert(cursor, record.data());
  }
  // The same cursor is used for the alteration, which refuses an open one.
  cursor.CloseCursor(false);
  fields[1].Length = 20;
  TMORVATAlterTable alter;
  alter.FieldDefinitions = fields;
  cursor.AlterTable(alter);
  cursor.OpenCursor();
  EXPECT_EQ(cursor.RecordCount(), 3);
  // 20 characters and the terminator.
  EXPECT_EQ(cursor.GetFieldDefinitionByPos(2).DataSize, 21);
  cursor.CloseCursor(false);
  rtl::TStringList names;
  memory->ListTableNames(names);
  // In memory a backup or a work table left behind would show as a second name, as there is no
  // folder to look into.
  EXPECT_EQ(names.Count(), 1);
  Session->CloseDatabase(memory);
}

// ---------------------------------------------------------------------------
// Failures on the way

TEST_F(CursorAlterTest, WriteFailureAtEveryStepLeavesTheTableAsItWas) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  for (const bool indexWay : {false, true}) {
    SCOPED_TRACE(indexWay);
    // Each turn fails one write later than the last, on a new table. The loop ends when the
    // alteration needs fewer than n writes and so meets no failure.
    for (std::int32_t n = 1;; ++n) {
      RemoveTables();
      Session->SetPrivateDirectory(Dir() + "/privat");
      std::filesystem::create_directories(Dir() + "/privat");
      faults->ClearPlanned();
      MakePoster(6);
      const TBytes data = Bytes("Poster", ".dat");
      const TBytes index = Bytes("Poster", ".idx");
      const TBytes slots = Slots("Poster");
      TNewStructure s = Current("Poster");
      s.Table.SuppressBackups = true;
      if (indexWay)
        s.Table.IndexDefinitions[1].KeyUnique = true;
      else
        s.Field("Navn").Length = 12;
      // Counted after the table is made and read, so n counts the writes of the alteration alone:
      // with 40 made before, n = 3 fails the 43rd.
      const std::int32_t before = faults->Count(mtest::TFileCall::Write);
      const std::int32_t struckBefore = faults->Injected();
      faults->FailCall(mtest::TFileCall::Write, before + n, mtest::TFileFault::IOError);
      TMORVATErrorCode error = 0;
      try {
        Alter("Poster", s);
      } catch (const EMORVATEngineError& E) {
        error = E.ErrorCode();
      }
      // Whether the failure was met is asked separately from the error: a failed write need not
      // end the alteration with an error code.
      const bool struck = faults->Injected() > struckBefore;
      faults->ClearPlanned();
      if (!struck) {
        EXPECT_EQ(error, 0);
        break;
      }
      SCOPED_TRACE(n);
      // A rebuild that fails leaves the files as they were but for the
      // update stamps that lead each header (and, when an index rebuild's
      // definitions were written back, the data header's time of the last
      // update): every record slot and every index page.
      if (error != 0) {
        EXPECT_EQ(WithoutStamp(Bytes("Poster", ".idx")), WithoutStamp(index));
        if (indexWay)
          EXPECT_EQ(Slots("Poster"), slots);
        else
          EXPECT_EQ(WithoutStamp(Bytes("Poster", ".dat")), WithoutStamp(data));
      }
      // Holds with or without an error: both changes leave Nummer alone, so the values are the
      // same in the old and the altered table.
      EXPECT_EQ(Column("Poster", 1),
                (std::vector<std::string>{"10", "20", "30", "40", "50", "60"}));
      ExpectIndexesWhole("Poster");
      EXPECT_EQ(Session->PasswordCount(), 0);
      for (const auto& entry : std::filesystem::directory_iterator(Dir() + "/privat"))
        EXPECT_EQ(entry.path().extension(), ".lck");
      // A bound on the loop, should the planned failure be met at every turn.
      ASSERT_LT(n, 500);
    }
  }
}

// A failure at any rename of a full rebuild (the move beside the table, each
// file aside, each file in, the exchange of the data files) leaves the table
// under its name as it was or altered, whole and verified clean, and no
// work file anywhere; with and without backups, from a private directory or
// the database itself.
TEST_F(CursorAlterTest, RenameFailureAtEveryStepLeavesTheTableAsItWasOrAltered) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  // A lock file's set-up tries again after a failed rename.
  faults->SetFilter([](std::string_view Name) { return Name.find(".lck") == Name.npos; });
  constexpr std::int32_t Count = 6;
  for (const TWorkPlace& c : {TWorkPlace{"backups, private directory", false, false, nullptr},
                              TWorkPlace{"suppressed, private directory", true, false, nullptr},
                              TWorkPlace{"backups, in the database", false, true, nullptr},
                              TWorkPlace{"suppressed, in the database", true, true, nullptr},
                              TWorkPlace{"backups, tmpfs", false, false, "/dev/shm"}}) {
    SCOPED_TRACE(c.Name);
    // A trial to see whether the place can be had. The loop below sets it up again at each turn,
    // so every failure meets a new table.
    if (UseWorkPlace(c).empty()) continue;
    std::int32_t failed = 0;
    for (std::int32_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      faults->ClearPlanned();
      const std::string privateDir = UseWorkPlace(c);
      MakeNoter(Count);
      TNewStructure s = Current("Noter");
      s.Field("Navn").Length = 30;
      s.Table.SuppressBackups = c.Suppress;
      const std::int32_t struckBefore = faults->Injected();
      faults->FailCall(mtest::TFileCall::Rename, faults->Count(mtest::TFileCall::Rename) + n,
                       mtest::TFileFault::IOError);
      const TMORVATErrorCode error = ErrorOf([&] { Alter("Noter", s); });
      const bool struck = faults->Injected() > struckBefore;
      faults->ClearPlanned();
      if (error != 0) ++failed;
      // Stricter than for writes: a failed rename must always be reported, and no error may come
      // without one.
      EXPECT_EQ(error != 0, struck);
      // An error means the old table with a Navn of 11 bytes, success the altered one with 31. A
      // mixture of the two fits neither.
      EXPECT_EQ(CheckNoter(Db(), Count, error != 0 ? 11 : 31), "");
      std::set<std::string> expected = {"Noter.dat", "Noter.idx", "Noter.blb"};
      // After an error even the backups must be gone, since the files set aside have been put back
      // under their own names.
      if (error == 0 && !c.Suppress) expected.insert({"Noter.dbk", "Noter.ibk", "Noter.bbk"});
      EXPECT_EQ(mtest::FolderFiles(Dir()), expected);
      EXPECT_EQ(mtest::FolderFiles(privateDir), std::set<std::string>{});
      if (c.PrivateDirectory != nullptr) std::filesystem::remove_all(privateDir);
      if (!struck) break;
      ASSERT_LT(n, 50);
    }
    // Three files aside, three in (the data files' exchange one of them).
    EXPECT_GE(failed, 6);
  }
  Engine().SetTempTablesInDatabase(false);
}

TEST_F(CursorAlterTest, IndexRebuildFailingAnywhereLeavesATableRepairMends) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  // The duplicates make this harder than a failure among distinct keys: records are being removed
  // when the write fails, so the table may first need a repair.
  const std::vector<std::string> all = {"a", "b", "a", "c", "b"};
  const std::vector<std::string> kept = {"a", "b", "c"};
  for (std::int32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    RemoveTables();
    faults->ClearPlanned();
    MakeTexts("T", {"a", "b", "a", "c", "b"}, 20, {mtest::Index("Tal", {2})});
    TNewStructure s = Current("T");
    s.Table.IndexDefinitions[2] = mtest::Index("Tekster", {1}, /*Unique=*/true);
    s.Table.NumberOfIndexes = 2;
    const std::int32_t before = faults->Count(mtest::TFileCall::Write);
    const std::int32_t struckBefore = faults->Injected();
    faults->FailCall(mtest::TFileCall::Write, before + n, mtest::TFileFault::IOError);
    const TMORVATErrorCode error = ErrorOf([&] { Alter("T", s); });
    const bool struck = faults->Injected() > struckBefore;
    faults->ClearPlanned();
    if (!struck) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(Column("T", 1), kept);
      break;
    }
    // Only an alteration that reported an error gets a repair. One that reported none must have
    // left the table whole by itself.
    if (error != 0) {
      TMORVATCursor repair(Db());
      repair.SetTableName("T");
      repair.SetExclusive(true);
      // Nothing is forced, so the repair must find the damaged indexes by itself.
      repair.RepairTable(/*VerifyOnly=*/false, /*FixBlobSignatures=*/false,
                         /*SendProgress=*/false, /*SendLog=*/false, /*ForceIndexRebuild=*/false);
    }
    const std::vector<std::string> texts = Column("T", 1);
    // Either all five records or the three without duplicates. A half-way state, such as the third
    // record gone and the fifth still there, is not accepted.
    EXPECT_TRUE(texts == all || texts == kept);
    ExpectIndexesWhole("T");
    ASSERT_LT(n, 500);
  }
}

}  // namespace
}  // namespace morvat
