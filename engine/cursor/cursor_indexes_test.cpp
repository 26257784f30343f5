// Indexes added to and dropped from tables that hold records: duplicates in
// a unique index and the data-loss questions, the saved copy of the index
// file that a stopped build puts back, progress, the removal of refused
// records from every index, drops that free pages and rebuild the automatic
// primary index, dumps and space statistics of index pages, builds of two
// processes at once, and failures injected into the files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_page.h"
#include "engine/storage/session_manager.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::FieldDef;
using mtest::Index;
using mtest::Navne;
using mtest::TBytes;
using TRecords = std::set<std::int32_t>;

// What the data-loss handler of a test does and saw.
struct TDataLoss {
  bool Continue = true;
  std::vector<TDataLossCause> Causes;
  std::vector<std::string> Contexts;

  TMORVATDataLostEvent Handler() {
    return [this](TDataLossCause Cause, const std::string& ContextInfo, bool& Go, bool&) {
      Causes.push_back(Cause);
      Contexts.push_back(ContextInfo);
      Go = Continue;
    };
  }
};

class CursorIndexTest : public mtest::PosterTest {
 protected:
  void SetUp() override {
    PosterTest::SetUp();
    // Saved copies go to a folder of the test's own, where a test can see
    // what is left behind.
    std::filesystem::create_directory(TempFolder());
    Session->SetPrivateDirectory(TempFolder());
  }

  std::string TempFolder() const { return Dir() + "/tmp"; }
  std::size_t FilesInTempFolder() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(TempFolder()),
                                                  std::filesystem::directory_iterator()));
  }

  // Poster with Count records (Nummer 10 x n), then records of the Nummer
  // values in Extra appended, closed.
  void MakeRecords(std::int32_t Count, std::initializer_list<std::int32_t> Extra = {},
                   std::int32_t IndexPageSize = 0) {
    MakePoster(Count, IndexPageSize);
    if (Extra.size() == 0) return;
    TMORVATCursor& writer = OpenExclusive();
    for (const std::int32_t nummer : Extra)
      Insert(writer, nummer);
    delete &writer;
  }
  TMORVATCursor& OpenExclusive() {
    return Open("Poster", [](TMORVATCursor& C) { C.SetExclusive(true); });
  }

  std::string FileOf(std::string_view Extension) const {
    return Dir() + "/Poster" + std::string(Extension);
  }
  // The bytes of the table's data and index files.
  std::vector<TBytes> TableFiles() const {
    return {mtest::ReadBytes(FileOf(Engine().DataExtension())),
            mtest::ReadBytes(FileOf(Engine().IndexExtension()))};
  }

  // The record numbers the index at the position shows, in its order.
  static std::vector<std::int32_t> Walk(TMORVATCursor& Cursor, std::uint8_t IndexPos) {
    Cursor.SetIndexPos(IndexPos);
    std::vector<std::int32_t> numbers;
    TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.SetToBegin();
    while (Cursor.GetNextRecord(record.data()) == 0)
      numbers.push_back(Cursor.CurRecordNumber());
    return numbers;
  }

  // Every index of the table holds exactly one key for each of the records
  // and no other key, and the table counts them.
  static void ExpectIndexesHold(TMORVATCursor& Cursor, const TRecords& Records) {
    const std::uint8_t former = Cursor.IndexPos();
    EXPECT_EQ(Cursor.TotalRecordCount(), static_cast<std::int32_t>(Records.size()));
    for (std::uint8_t pos = 0; pos <= Cursor.IndexCount(); ++pos) {
      SCOPED_TRACE(static_cast<int>(pos));
      const std::vector<std::int32_t> walked = Walk(Cursor, pos);
      EXPECT_EQ(TRecords(walked.begin(), walked.end()), Records);
      EXPECT_EQ(walked.size(), Records.size());
      EXPECT_EQ(Cursor.GetIndexSpaceStats(pos).KeyCount, static_cast<std::int64_t>(Records.size()));
    }
    Cursor.SetIndexPos(former);
  }

  // The memo of field 2 that the slot holds.
  static std::string StoredNote(TMORVATCursor& Cursor, std::int32_t Number) {
    TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
    std::string value;
    Cursor.RunOperation([&] {
      Cursor.ReadRecordIntoBuffer(Number, record.data());
      value.resize(static_cast<std::size_t>(Cursor.OpenBlob(2, record.data(), BlobOpenRead)));
      Cursor.GetBlob(2, record.data(), 0, value.data(), static_cast<std::int32_t>(value.size()));
      Cursor.FreeBlob(2, record.data());
    });
    return value;
  }

  static std::uint32_t Root(TMORVATCursor& Cursor, std::uint8_t IndexPos) {
    return Cursor.TableManager()->IndexFile().GetRootPageNumber(IndexPos);
  }
  static std::int32_t IndexPages(TMORVATCursor& Cursor) {
    return Cursor.TableManager()->IndexFile().IOBlocksUsed();
  }
};

// ---------------------------------------------------------------------------
// State checks

TEST_F(CursorIndexTest, StateChecksRefuseTheWrongModes) {
  MakeRecords(1);
  auto* cursor = new TMORVATCursor(Db());
  cursor->SetTableName("Poster");
  EXPECT_EQ(ErrorOf([&] { cursor->CheckNotOpen(); }), 0);
  EXPECT_EQ(ErrorOf([&] { cursor->CheckExclusive(); }), ErrExclusiveRequired);
  EXPECT_EQ(ErrorOf([&] { cursor->CheckNotReadOnly(); }), 0);
  cursor->SetExclusive(true);
  cursor->SetReadOnly(true);
  cursor->OpenCursor();
  EXPECT_EQ(ErrorOf([&] { cursor->CheckNotOpen(); }), ErrTableInUse);
  EXPECT_EQ(ErrorOf([&] { cursor->CheckExclusive(); }), 0);
  EXPECT_EQ(ErrorOf([&] { cursor->CheckNotReadOnly(); }), ErrAccessDenied);
  delete cursor;

  // A result set of its own leaves the database's transaction running; one
  // that stands for its source table commits it.
  auto* result = new TMORVATCursor(Db());
  result->SetResultSet(true);
  Db().StartTransaction();
  result->CheckTransaction();
  EXPECT_TRUE(Db().InTransaction());
  result->SetSourceTable(true);
  result->CheckTransaction();
  EXPECT_FALSE(Db().InTransaction());
  delete result;
}

// ---------------------------------------------------------------------------
// Adding

// Records 1 to 3 hold Nummer 10, 20, 30 and record 4 another 20.
TEST_F(CursorIndexTest, DuplicatesOfAUniqueIndexGoThroughTheDataLossEvent) {
  enum class THandler { None, GoOn, Stop };
  struct TCase {
    const char* Name;
    bool Unique;
    bool Suppress;
    THandler Handler;
    TRecords Kept;
    std::size_t Events;
    bool Added;
  };
  const TCase cases[] = {
      {"no handler: the later record goes", true, false, THandler::None, {1, 2, 3}, 0, true},
      {"the handler goes on", true, false, THandler::GoOn, {1, 2, 3}, 1, true},
      {"the handler stops", true, false, THandler::Stop, {1, 2, 3, 4}, 1, false},
      {"suppressed: nobody is asked", true, true, THandler::Stop, {1, 2, 3}, 0, true},
      {"not unique: nothing goes", false, false, THandler::Stop, {1, 2, 3, 4}, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeRecords(3, {20});
    const std::vector<TBytes> before = TableFiles();
    TMORVATCursor& cursor = OpenExclusive();
    TDataLoss loss{.Continue = c.Handler != THandler::Stop};
    if (c.Handler != THandler::None) cursor.OnDataLost = loss.Handler();
    TMORVATIndexDefinition unik = Index("Unik", {1}, c.Unique);
    cursor.AddSecondaryIndex(unik, c.Suppress);
    EXPECT_EQ(unik.KeySize, c.Unique ? 5 : 9);
    EXPECT_EQ(unik.KeyFieldCount, 1);
    ASSERT_EQ(loss.Causes.size(), c.Events);
    if (c.Events == 1) {
      EXPECT_EQ(loss.Causes[0], dlKeyViolation);
      EXPECT_NE(loss.Contexts[0].find("9729"), std::string::npos) << loss.Contexts[0];
    }
    EXPECT_EQ(cursor.IndexCount(), c.Added ? 3 : 2);
    ExpectIndexesHold(cursor, c.Kept);
    EXPECT_EQ(FilesInTempFolder(), 0u);
    delete &cursor;
    if (!c.Added) {
      EXPECT_EQ(TableFiles(), before);
    }
    Db().DeleteTable("Poster");
  }
}

// Two duplicates: the handler lets the first go, then stops. Nothing was
// removed before the build stopped, so the whole table is as it was.
TEST_F(CursorIndexTest, ABuildStoppedAfterADuplicateWentLeavesEveryFileAsItWas) {
  MakeRecords(3, {20, 30});
  const std::vector<TBytes> before = TableFiles();
  TMORVATCursor& cursor = OpenExclusive();
  std::int32_t asked = 0;
  cursor.OnDataLost = [&](TDataLossCause, const std::string&, bool& Continue, bool&) {
    Continue = ++asked == 1;
  };
  TMORVATIndexDefinition unik = Index("Unik", {1}, true);
  cursor.AddSecondaryIndex(unik);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(cursor.IndexCount(), 2);
  ExpectIndexesHold(cursor, {1, 2, 3, 4, 5});
  delete &cursor;
  EXPECT_EQ(TableFiles(), before);
}

TEST_F(CursorIndexTest, RefusedAddsLeaveTheIndexFileAsItWas) {
  struct TCase {
    const char* Name;
    TMORVATErrorCode Code;
    bool Primary;
    TMORVATIndexDefinition Definition;
    bool Exclusive = true;
    bool ReadOnly = false;
  };
  const TCase cases[] = {
      {"shared cursor", ErrExclusiveRequired, false, Index("Ny", {1}), false},
      {"read-only cursor", ErrAccessDenied, false, Index("Ny", {1}), true, true},
      {"no key fields", ErrInvalidKeySize, false, Index("Ny", {})},
      {"unknown key field", ErrInvalidIndexFieldNumber, false, Index("Ny", {7})},
      {"a primary index exists", ErrPrimaryIndexExists, true, Index("", {2})},
      {"name in use", ErrIndexExists, false, Index("navne ", {1})},
      {"name missing", ErrIndexNameMissing, false, Index("", {1})},
      {"name not an identifier", ErrInvalidIndexName, false, Index("1Ny", {1})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeRecords(3);
    {
      // A user primary index on Nummer.
      TMORVATCursor& cursor = OpenExclusive();
      TMORVATIndexDefinition primary = Index("", {1});
      cursor.AddPrimaryIndex(primary);
      delete &cursor;
    }
    const std::vector<TBytes> before = TableFiles();
    TMORVATCursor& cursor = Open("Poster", [&](TMORVATCursor& C) {
      C.SetExclusive(c.Exclusive);
      C.SetReadOnly(c.ReadOnly);
    });
    TMORVATIndexDefinition definition = c.Definition;
    EXPECT_EQ(ErrorOf([&] {
                if (c.Primary)
                  cursor.AddPrimaryIndex(definition);
                else
                  cursor.AddSecondaryIndex(definition);
              }),
              c.Code);
    EXPECT_EQ(cursor.IndexCount(), 2);
    EXPECT_EQ(FilesInTempFolder(), 0u);
    delete &cursor;
    EXPECT_EQ(TableFiles(), before);
    Db().DeleteTable("Poster");
  }
}

// 30 slots: no slot's percentage lies on a half. The session's step is 5.
TEST_F(CursorIndexTest, ProgressStepsByTheSessionsPercentAndTheCursorEndsAtTheBeginning) {
  MakeRecords(30);
  TMORVATCursor& cursor = OpenExclusive();
  cursor.SetIndexPos(Navne);
  cursor.MoveBy(5);
  std::vector<int> reported;
  cursor.OnProgress = [&](std::uint8_t Percent) { reported.push_back(Percent); };
  TMORVATIndexDefinition belob = Index("Belob", {3});
  cursor.AddSecondaryIndex(belob);
  EXPECT_EQ(reported,
            (std::vector<int>{7, 13, 20, 27, 33, 40, 47, 53, 60, 67, 73, 80, 87, 93, 100}));
  EXPECT_EQ(cursor.IndexPos(), Navne);
  EXPECT_TRUE(cursor.IsBOF());
  EXPECT_FALSE(cursor.RangeInEffect());
  // Navne sorts the records backwards.
  EXPECT_EQ(cursor.CurRecordNumber(), 30);
  delete &cursor;
}

TEST_F(CursorIndexTest, ARunningTransactionIsCommittedBeforeAnAddOrADrop) {
  MakeRecords(3);
  TMORVATCursor& cursor = OpenExclusive();
  const std::vector<std::function<void()>> operations = {
      [&] {
        TMORVATIndexDefinition belob = Index("Belob", {3});
        cursor.AddSecondaryIndex(belob);
      },
      [&] { cursor.DeleteIndex("Belob"); },
      [&] {
        TMORVATIndexDefinition primary = Index("", {1});
        cursor.AddPrimaryIndex(primary);
      },
      [&] { cursor.DeleteAllIndexes(); },
  };
  for (const auto& operation : operations) {
    Db().StartTransaction();
    ASSERT_TRUE(Db().InTransaction());
    operation();
    EXPECT_FALSE(Db().InTransaction());
  }
  delete &cursor;
}

// The user primary index refuses record 4, which the secondary indexes held.
TEST_F(CursorIndexTest, ARecordThePrimaryIndexRefusesLeavesEveryIndex) {
  MakeRecords(3, {20, 30});
  TMORVATCursor& cursor = OpenExclusive();
  TMORVATIndexDefinition primary = Index("", {1}, /*Unique=*/false);
  cursor.AddPrimaryIndex(primary);
  EXPECT_TRUE(primary.KeyUnique);
  EXPECT_FALSE(cursor.AutoPrimaryIndex());
  ExpectIndexesHold(cursor, {1, 2, 3});
  EXPECT_TRUE(cursor.Tree().VerifyIndexPage(Root(cursor, 0), nullptr, 3, 5));
  // The freed slots are the free chain: 5, then 4.
  EXPECT_EQ(cursor.NextFreeRecordNumber(), 5);
  delete &cursor;
}

TEST_F(CursorIndexTest, AnIndexAddedUnderAFilterThatShowsNothingHoldsEveryRecord) {
  MakeRecords(4);
  TMORVATCursor& cursor = OpenExclusive();
  cursor.ActivateFilter(cursor.AddFilter("Nummer < 0"));
  TMORVATIndexDefinition belob = Index("Belob", {3});
  cursor.AddSecondaryIndex(belob);
  EXPECT_EQ(cursor.GetIndexSpaceStats(3).KeyCount, 4);
  cursor.DropFilter(0);
  ExpectIndexesHold(cursor, {1, 2, 3, 4});
  delete &cursor;
}

// With an index cache of four pages the keys go in batches of a few
// hundred: the first loaded page by page, the later ones added key by key.
// Either way the same records stay, the later record of a key going, and
// the trees are sound.
TEST_F(CursorIndexTest, ABuildInBatchesKeepsWhatABuildInOneKeeps) {
  // Records 1 to 900, then 901 to 906 repeating Nummer values of the first
  // and the last batches.
  const auto build = [&](bool Unique) {
    MakeRecords(900, {10, 8990, 20, 5000, 9000, 10}, 1024);
    TMORVATCursor& cursor = OpenExclusive();
    TMORVATIndexDefinition nummer = Index("Unik", {1}, Unique);
    cursor.AddSecondaryIndex(nummer);
    std::vector<std::vector<std::int32_t>> orders;
    for (std::uint8_t pos = 0; pos <= cursor.IndexCount(); ++pos)
      orders.push_back(Walk(cursor, pos));
    cursor.SetIndexPos(3);
    EXPECT_TRUE(cursor.Tree().VerifyIndexPage(Root(cursor, 3), nullptr, cursor.TotalRecordCount(),
                                              cursor.PhysicalRecordsUsed()));
    TRecords kept(orders[0].begin(), orders[0].end());
    ExpectIndexesHold(cursor, kept);
    delete &cursor;
    Db().DeleteTable("Poster");
    return orders;
  };
  TRecords all;
  for (std::int32_t n = 1; n <= 900; ++n)
    all.insert(n);
  for (const bool unique : {true, false}) {
    SCOPED_TRACE(unique);
    Engine().SetMaxIndexBufferSize(1 << 20);
    const auto whole = build(unique);
    Engine().SetMaxIndexBufferSize(4 * 1011);
    const auto batches = build(unique);
    EXPECT_EQ(batches, whole);
    TRecords expected = all;
    if (!unique) expected.insert({901, 902, 903, 904, 905, 906});
    EXPECT_EQ(TRecords(whole[0].begin(), whole[0].end()), expected);
  }
}

// Packed keys: each leaf is filled as far as its packed keys go.
TEST_F(CursorIndexTest, AnIndexOfPackedKeysIsLoadedSoundly) {
  MakeRecords(900, {}, 1024);
  TMORVATCursor& cursor = OpenExclusive();
  for (const std::uint8_t packing : {1, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(packing));
    TMORVATIndexDefinition packed = Index("Pakket", {2, 1});
    packed.KeyCompressionType = packing;
    cursor.AddSecondaryIndex(packed);
    cursor.SetIndexPos(3);
    EXPECT_TRUE(cursor.Tree().VerifyIndexPage(Root(cursor, 3), nullptr, 900, 900));
    EXPECT_EQ(Walk(cursor, 3), Walk(cursor, Navne));
    EXPECT_EQ(cursor.GetIndexSpaceStats(3).KeyCount, 900);
    cursor.DeleteIndex("Pakket");
  }
  delete &cursor;
}

// A removed record's memo is emptied with it; the kept records' memos stay.
TEST_F(CursorIndexTest, ARemovedRecordLosesItsBlobs) {
  MakeFieldTable("Noter", {FieldDef("Nr", dtInteger), FieldDef("Note", dtBlob, 0, sbMemo)});
  TMORVATCursor& cursor = Open("Noter", [](TMORVATCursor& C) { C.SetExclusive(true); });
  const std::string notes[] = {std::string(700, 'a'), std::string(900, 'b'), std::string(800, 'c')};
  const std::int32_t numbers[] = {1, 2, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    TBytes record = mtest::NewRecord(cursor);
    cursor.PutField(1, record.data(), mtest::LE(numbers[i]).data());
    cursor.OpenBlob(2, record.data(), BlobOpenWrite);
    cursor.PutBlob(2, record.data(), 0, notes[i].data(),
                   static_cast<std::int32_t>(notes[i].size()));
    mtest::InsertRecord(cursor, record.data());
    cursor.FreeBlob(2, record.data());
  }
  TMORVATIndexDefinition unik = Index("Unik", {1}, true);
  cursor.AddSecondaryIndex(unik);
  ExpectIndexesHold(cursor, {1, 2});
  EXPECT_EQ(StoredNote(cursor, 1), notes[0]);
  EXPECT_EQ(StoredNote(cursor, 2), notes[1]);
  EXPECT_EQ(StoredNote(cursor, 3), "");
  delete &cursor;
}

// ---------------------------------------------------------------------------
// Dropping

TEST_F(CursorIndexTest, DroppingAUserPrimaryIndexRebuildsTheAutomaticOneAndRecounts) {
  MakeRecords(5);
  TMORVATCursor& cursor = OpenExclusive();
  mtest::DeleteRecord(cursor, 2);
  TMORVATIndexDefinition primary = Index("", {2});
  cursor.AddPrimaryIndex(primary);
  cursor.SetTotalRecordCount(17);
  cursor.SetIndexPos(Navne);
  cursor.DeleteIndex(" ");
  EXPECT_TRUE(cursor.AutoPrimaryIndex());
  EXPECT_EQ(cursor.GetIndexDefinition(0).KeySize, 5);
  EXPECT_EQ(cursor.IndexPos(), 0);
  EXPECT_TRUE(cursor.IsBOF());
  ExpectIndexesHold(cursor, {1, 3, 4, 5});
  // In record ID order.
  EXPECT_EQ(Walk(cursor, 0), (std::vector<std::int32_t>{1, 3, 4, 5}));
  delete &cursor;
}

TEST_F(CursorIndexTest, DroppingAMiddleIndexShiftsTheLaterOnesWithTheirRoots) {
  MakeRecords(6);
  TMORVATCursor& cursor = OpenExclusive();
  TMORVATIndexDefinition belob = Index("Belob", {3});
  cursor.AddSecondaryIndex(belob);
  TMORVATIndexDefinition down = Index("Ned", {1}, false, {0});
  cursor.AddSecondaryIndex(down);
  const std::uint32_t roots[] = {Root(cursor, 3), Root(cursor, 4)};
  cursor.SetIndexPos(4);
  cursor.DeleteIndex("NAVNE");
  EXPECT_EQ(cursor.IndexCount(), 3);
  EXPECT_EQ(cursor.GetIndexDefinition(2).IndexName.Str(), "Belob");
  EXPECT_EQ(cursor.GetIndexDefinition(3).IndexName.Str(), "Ned");
  EXPECT_EQ(Root(cursor, 2), roots[0]);
  EXPECT_EQ(Root(cursor, 3), roots[1]);
  EXPECT_EQ(Root(cursor, 4), 0u);
  EXPECT_TRUE(cursor.GetIndexDefinition(4).IndexName.Empty());
  EXPECT_EQ(cursor.IndexPos(), 0);
  ExpectIndexesHold(cursor, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(Walk(cursor, 3), (std::vector<std::int32_t>{6, 5, 4, 3, 2, 1}));

  // An unknown name changes nothing.
  cursor.SetIndexPos(0);
  EXPECT_EQ(ErrorOf([&] { cursor.DeleteIndex("Navne"); }), ErrInvalidIndexName);
  EXPECT_EQ(cursor.IndexCount(), 3);
  EXPECT_EQ(cursor.IndexPos(), 0);
  delete &cursor;
}

TEST_F(CursorIndexTest, DeletingAllIndexesKeepsTheFullTextIndex) {
  MakeFieldTable("Ord", {FieldDef("Nr", dtInteger), FieldDef("Tekst", dtString, 20)},
                 Index("", {1}), {Index("ByTekst", {2}), Index("ByNr", {1}, false, {0})}, 0, {2});
  TMORVATCursor& cursor = Open("Ord", [](TMORVATCursor& C) { C.SetExclusive(true); });
  for (std::int32_t nr = 1; nr <= 3; ++nr) {
    TBytes record = mtest::NewRecord(cursor);
    cursor.PutField(1, record.data(), mtest::LE(nr).data());
    cursor.PutField(2, record.data(), "ord");
    mtest::InsertRecord(cursor, record.data());
  }
  cursor.DeleteAllIndexes();
  EXPECT_EQ(cursor.IndexCount(), 0);
  EXPECT_TRUE(cursor.AutoPrimaryIndex());
  EXPECT_EQ(cursor.GetIndexDefinition(TextIndexPos).IndexName.Str(), "Sys Text");
  EXPECT_EQ(cursor.GetIndexDefinition(TextIndexPos).KeyFields[0], 2);
  ExpectIndexesHold(cursor, {1, 2, 3});
  delete &cursor;
}

TEST_F(CursorIndexTest, PagesFreedByADropAreUsedAgain) {
  MakeRecords(300);
  TMORVATCursor& cursor = OpenExclusive();
  TMORVATIndexDefinition belob = Index("Belob", {2}, true);
  cursor.AddSecondaryIndex(belob);
  const std::int32_t secondary = IndexPages(cursor);
  cursor.DeleteIndex("Belob");
  cursor.AddSecondaryIndex(belob);
  EXPECT_EQ(IndexPages(cursor), secondary);

  // The automatic primary index's pages go to the user primary index and
  // back.
  TMORVATIndexDefinition primary = Index("", {2});
  cursor.AddPrimaryIndex(primary);
  const std::int32_t pages = IndexPages(cursor);
  cursor.DeleteIndex("");
  cursor.AddPrimaryIndex(primary);
  EXPECT_EQ(IndexPages(cursor), pages);
  std::set<std::int32_t> all;
  for (std::int32_t n = 1; n <= 300; ++n)
    all.insert(n);
  ExpectIndexesHold(cursor, all);
  delete &cursor;
}

TEST_F(CursorIndexTest, AnOpenThatFindsTheIndexFileMissingRebuildsThePrimaryIndex) {
  InstallIndexRebuilder(Engine());
  MakeRecords(5);
  {
    TMORVATCursor& cursor = OpenExclusive();
    mtest::DeleteRecord(cursor, 4);
    cursor.SetTotalRecordCount(9);
    delete &cursor;
  }
  std::filesystem::remove(FileOf(Engine().IndexExtension()));
  TMORVATCursor& cursor = Open("Poster");
  EXPECT_EQ(cursor.IndexCount(), 0);
  ExpectIndexesHold(cursor, {1, 2, 3, 5});
  delete &cursor;
}

// ---------------------------------------------------------------------------
// Dumps and space statistics

class CursorIndexPagesTest : public CursorIndexTest {
 protected:
  // Ord: Tekst string(Length), the automatic primary index, records of the
  // words in order, a unique index ByTekst on Tekst added (position 1);
  // index pages of PageSize bytes.
  TMORVATCursor& MakeOrd(std::uint16_t Length, std::initializer_list<std::string_view> Words,
                         std::int32_t PageSize = 0) {
    MakeFieldTable("Ord", {FieldDef("Tekst", dtString, Length)}, {}, {}, 0, {}, PageSize);
    TMORVATCursor& cursor = Open("Ord", [](TMORVATCursor& C) { C.SetExclusive(true); });
    for (const std::string_view word : Words) {
      TBytes record = mtest::NewRecord(cursor);
      const std::string text(word);
      cursor.PutField(1, record.data(), text.c_str());
      mtest::InsertRecord(cursor, record.data());
    }
    TMORVATIndexDefinition index = Index("ByTekst", {1}, /*Unique=*/true);
    cursor.AddSecondaryIndex(index);
    return cursor;
  }

  // A page of the cursor's table's index, to damage; marked changed.
  static TMORVATPage& PageOf(TMORVATCursor& Cursor, std::uint8_t IndexPos, std::uint32_t Number,
                             TMORVATBufferPin& Pin) {
    if (!Cursor.TableManager()->IndexFile().GetBuffer(
            nullptr, IndexPos, static_cast<std::int32_t>(Number), false, ReadAheadNone, Pin))
      throw std::runtime_error("page");
    Pin.As<TMORVATPage>().SetIsDirty(true);
    return Pin.As<TMORVATPage>();
  }
};

const std::string Rule = "==============================";

// The head of a page's dump.
std::string PageHead(std::string_view Kind, std::uint32_t Number, std::int32_t Keys,
                     std::int32_t Size) {
  return "\r\n\r\n" + std::string(Kind) + " Page # " + std::to_string(Number) + "\r\n" + Rule +
         "\r\nKey Count: " + std::to_string(Keys) + "\r\nTotal Page Size: " + std::to_string(Size) +
         "\r\n" + Rule + "\r\n";
}
// One key's lines: its bytes up to the first zero (a key field's not-null
// byte 1, then the text), and the record or child number.
std::string KeyLines(std::string_view Text, std::uint32_t Pointer) {
  return "\x01" + std::string(Text) + "\r\n\r\nRow/Page Pointer: " + std::to_string(Pointer) +
         "\r\n\r\n";
}

// The automatic primary index holds page 1; ByTekst gets page 2.
TEST_F(CursorIndexPagesTest, ADumpOfAOnePageIndexAndItsSpace) {
  TMORVATCursor& cursor = MakeOrd(10, {"Bo", "Anna", "Carl"});
  ASSERT_EQ(Root(cursor, 1), 2u);
  EXPECT_EQ(cursor.DumpIndex(1), PageHead("Root/External", 2, 3, 0) + KeyLines("Anna", 2) +
                                     KeyLines("Bo", 1) + KeyLines("Carl", 3));
  // Keys of 12 bytes and their record numbers on a body of 4096 - 13.
  const TMORVATCursor::TIndexSpaceStats used = cursor.GetIndexSpaceStats(1);
  EXPECT_EQ(used.ExternalCount, 1);
  EXPECT_EQ(used.KeyCount, 3);
  EXPECT_EQ(used.ExternalSpace, 3 * (12 + 4));
  EXPECT_EQ(used.InternalCount, 0);
  EXPECT_EQ(used.InternalSpace, 0);
  const TMORVATCursor::TIndexSpaceStats free = cursor.GetIndexFreeSpaceStats(1);
  EXPECT_EQ(free.ExternalCount, 1);
  EXPECT_EQ(free.ExternalSpace, 4083 - 3 * (12 + 4));
  EXPECT_EQ(free.KeyCount, 0);
  EXPECT_EQ(cursor.IndexPos(), 0);
  delete &cursor;
}

TEST_F(CursorIndexPagesTest, AnIndexWithoutPagesDumpsNothing) {
  TMORVATCursor& cursor = MakeOrd(10, {});
  EXPECT_EQ(Root(cursor, 1), 0u);
  EXPECT_EQ(cursor.DumpIndex(1), "");
  EXPECT_EQ(cursor.GetIndexSpaceStats(1).ExternalCount, 0);
  delete &cursor;
}

// Keys of 302 bytes on pages of 1024: three a page. The index is loaded
// leaf by leaf: A, B and C fill page 2, D goes to page 3, and root page 4
// holds the first key of each.
TEST_F(CursorIndexPagesTest, ADumpOfATwoLevelIndexAndOfACycle) {
  TMORVATCursor& cursor = MakeOrd(300, {"A", "B", "C", "D"}, 1024);
  ASSERT_EQ(Root(cursor, 1), 4u);
  const std::string root = PageHead("Root", 4, 2, 0) + KeyLines("A", 2) + KeyLines("D", 3);
  const std::string left =
      PageHead("External", 2, 3, 0) + KeyLines("A", 1) + KeyLines("B", 2) + KeyLines("C", 3);
  const std::string right = PageHead("External", 3, 1, 0) + KeyLines("D", 4);
  EXPECT_EQ(cursor.DumpIndex(1), root + left + right);
  const TMORVATCursor::TIndexSpaceStats used = cursor.GetIndexSpaceStats(1);
  EXPECT_EQ(used.InternalCount, 1);
  EXPECT_EQ(used.InternalSpace, 2 * (302 + 8));
  EXPECT_EQ(used.ExternalCount, 2);
  EXPECT_EQ(used.ExternalSpace, 4 * (302 + 4));
  EXPECT_EQ(used.KeyCount, 4);

  // The root's second child becomes the root itself: the dump ends that
  // child's part where it met the root again, and the statistics raise.
  {
    TMORVATBufferPin pin;
    PageOf(cursor, 1, 4, pin).SetRecordNumber(2, 4);
  }
  const std::string cycle = PageHead("Root", 4, 2, 0) + KeyLines("A", 2) + KeyLines("D", 4);
  EXPECT_EQ(cursor.DumpIndex(1), cycle + left);
  EXPECT_EQ(ErrorOf([&] { cursor.GetIndexSpaceStats(1); }), ErrIndexPagesCorrupt);
  EXPECT_EQ(ErrorOf([&] { cursor.GetIndexFreeSpaceStats(1); }), ErrIndexPagesCorrupt);
  EXPECT_EQ(cursor.IndexPos(), 0);
  // Nothing of the damage reaches the file.
  cursor.FreeBuffers();
  delete &cursor;
}

// ---------------------------------------------------------------------------
// Two processes

TEST_F(CursorIndexTest, AnExclusiveOpenWhileAnotherProcessHoldsTheTableIsRefused) {
  MakeRecords(2);
  const std::string directory = Dir();
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    auto* cursor = new TMORVATCursor(*session.OpenDatabase("Data", directory, false, false));
    cursor->SetTableName("Poster");
    cursor->OpenCursor();
    Self.SignalParent();
    return Self.WaitForParent() ? 0 : 1;
  });
  ASSERT_TRUE(child.WaitForChild());
  auto* cursor = new TMORVATCursor(Db());
  cursor->SetTableName("Poster");
  cursor->SetExclusive(true);
  EXPECT_EQ(ErrorOf([&] { cursor->OpenCursor(); }), ErrAccessDenied);
  EXPECT_FALSE(cursor->IsOpen());
  delete cursor;
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

// Same-named tables of two databases, both sessions saving their copies in
// the system's temporary folder. The parent's build asks about its
// duplicate while the child's build runs from start to end; the parent then
// stops: its table is as it was, the child's has its index.
TEST_F(CursorIndexTest, BuildsOfTwoProcessesOnSameNamedTablesKeepTheirOwnCopies) {
  MakeRecords(3, {20});
  const std::string other = Dir() + "/other";
  std::filesystem::create_directory(other);
  for (const std::string& extension : {Engine().DataExtension(), Engine().IndexExtension()})
    std::filesystem::copy_file(FileOf(extension), other + "/Poster" + extension);
  Session->SetPrivateDirectory(TMORVATSessionManager(Engine()).PrivateDirectory());
  const std::vector<TBytes> before = TableFiles();

  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    if (!Self.WaitForParent()) return 1;
    TMORVATSessionManager session(GetEngineManager());
    auto* cursor = new TMORVATCursor(*session.OpenDatabase("Other", other, false, false));
    cursor->SetTableName("Poster");
    cursor->SetExclusive(true);
    cursor->OpenCursor();
    TMORVATIndexDefinition unik = Index("Unik", {1}, true);
    cursor->AddSecondaryIndex(unik);
    const bool built = cursor->IndexCount() == 3 && cursor->TotalRecordCount() == 3;
    delete cursor;
    Self.SignalParent();
    return built ? 0 : 2;
  });
  TMORVATCursor& cursor = OpenExclusive();
  bool childDone = false;
  cursor.OnDataLost = [&](TDataLossCause, const std::string&, bool& Continue, bool&) {
    child.SignalChild();
    childDone = child.WaitForChild();
    Continue = false;
  };
  TMORVATIndexDefinition unik = Index("Unik", {1}, true);
  cursor.AddSecondaryIndex(unik);
  EXPECT_TRUE(childDone);
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(cursor.IndexCount(), 2);
  ExpectIndexesHold(cursor, {1, 2, 3, 4});
  delete &cursor;
  EXPECT_EQ(TableFiles(), before);

  TMORVATDatabaseManager* database = Session->OpenDatabase("Other", other, false, false);
  auto* theirs = new TMORVATCursor(*database);
  theirs->SetTableName("Poster");
  theirs->OpenCursor();
  EXPECT_EQ(theirs->IndexCount(), 3);
  ExpectIndexesHold(*theirs, {1, 2, 3});
  delete theirs;
  Session->CloseDatabase(database);
}

// ---------------------------------------------------------------------------
// Failures

class CursorIndexFaultTest : public CursorIndexTest {
 protected:
  void SetUp() override {
    CursorIndexTest::SetUp();
    Engine().SetFileFactory(mtest::FaultyFileFactory(Faults));
    Faults->SetFilter([](std::string_view) { return false; });
  }

  // From now on the files whose names end so count and fail: the next
  // write among them after Skip writes fails with the fault.
  void FailFirstWrite(std::string_view Ending, mtest::TFileFault Fault, std::int32_t Skip = 0) {
    const std::string ending(Ending);
    Faults->SetFilter([ending](std::string_view Name) { return Name.ends_with(ending); });
    Faults->FailCall(mtest::TFileCall::Write, Faults->Count(mtest::TFileCall::Write) + 1 + Skip,
                     Fault);
  }

  std::shared_ptr<mtest::TFileFaults> Faults = std::make_shared<mtest::TFileFaults>();
};

TEST_F(CursorIndexFaultTest, AFailureWhileSavingTheIndexFileIsRaisedAtOnce) {
  MakeRecords(20, {20});
  const std::vector<TBytes> before = TableFiles();
  TMORVATCursor& cursor = OpenExclusive();
  TDataLoss loss;
  cursor.OnDataLost = loss.Handler();
  FailFirstWrite(Engine().IndexBackupExtension(), mtest::TFileFault::DiskFull);
  TMORVATIndexDefinition unik = Index("Unik", {1}, true);
  EXPECT_NE(ErrorOf([&] { cursor.AddSecondaryIndex(unik); }), 0);
  EXPECT_EQ(Faults->Injected(), 1);
  EXPECT_TRUE(loss.Causes.empty());
  EXPECT_EQ(FilesInTempFolder(), 0u);
  EXPECT_EQ(cursor.IndexCount(), 2);
  delete &cursor;
  EXPECT_EQ(TableFiles(), before);
}

// An index cache of four pages: the build writes pages while it loads them.
// A failed page write is asked about; stopping leaves the table as it was,
// and without a handler the failure is raised as well.
TEST_F(CursorIndexFaultTest, AFailedPageWriteOfTheBuildStopsItAndPutsTheIndexBack) {
  for (const bool handler : {true, false}) {
    SCOPED_TRACE(handler);
    MakeRecords(300, {20}, 1024);
    const std::vector<TBytes> before = TableFiles();
    Engine().SetMaxIndexBufferSize(4 * 1011);
    TMORVATCursor& cursor = OpenExclusive();
    TDataLoss loss{.Continue = false};
    if (handler) cursor.OnDataLost = loss.Handler();
    const std::int32_t injected = Faults->Injected();
    FailFirstWrite(Engine().IndexExtension(), mtest::TFileFault::IOError);
    TMORVATIndexDefinition unik = Index("Unik", {2}, true);
    const TMORVATErrorCode code = ErrorOf([&] { cursor.AddSecondaryIndex(unik); });
    EXPECT_EQ(Faults->Injected(), injected + 1);
    if (handler) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(loss.Causes, (std::vector<TDataLossCause>{dlUnknown}));
      EXPECT_EQ(loss.Contexts, (std::vector<std::string>{""}));
    } else {
      EXPECT_NE(code, 0);
    }
    EXPECT_EQ(cursor.IndexCount(), 2);
    EXPECT_EQ(FilesInTempFolder(), 0u);
    ExpectIndexesHold(cursor, [] {
      TRecords all;
      for (std::int32_t n = 1; n <= 301; ++n)
        all.insert(n);
      return all;
    }());
    delete &cursor;
    EXPECT_EQ(TableFiles(), before);
    Faults->SetFilter([](std::string_view) { return false; });
    Engine().SetMaxIndexBufferSize(1 << 16);
    Db().DeleteTable("Poster");
  }
}

// The build reads the slots from the file in runs of some thousands: over
// several runs, of a plain and of an encrypted table with slots freed at
// the start, inside and at the end of a run, and with the first run's read
// failing (read again slot by slot through the cache), the new index holds
// every live record and no other.
TEST_F(CursorIndexFaultTest, ABuildReadingRunsFromTheFileHoldsEveryLiveRecord) {
  constexpr std::int32_t Count = 12'000;
  struct TCase {
    const char* Name;
    std::string_view Password;
    bool FailFirstRead;
  };
  for (const TCase& c : {TCase{"plain", {}, false}, TCase{"encrypted", "hemmelig", false},
                         TCase{"failed read", {}, true}}) {
    SCOPED_TRACE(c.Name);
    if (!c.Password.empty()) Session->AddPassword(std::string(c.Password));
    MakeFieldTable("Poster",
                   {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 10),
                    FieldDef("Beloeb", dtInteger)},
                   {}, {Index("Numre", {1}), Index("Navne", {2})}, 0, {}, 0, c.Password);
    TMORVATCursor& cursor = OpenExclusive();
    TRecords live;
    for (std::int32_t n = 1; n <= Count; ++n)
      live.insert(Insert(cursor, 10 * n));
    const std::int32_t perRun =
        static_cast<std::int32_t>(256 * 1024 / cursor.TableManager()->DataFile().IOBlockSize());
    for (const std::int32_t gone : {1, 2, perRun, perRun + 1, 2 * perRun - 1, Count}) {
      mtest::DeleteRecord(cursor, gone);
      live.erase(gone);
    }
    if (c.FailFirstRead) {
      const std::string ending(Engine().DataExtension());
      Faults->SetFilter([ending](std::string_view Name) { return Name.ends_with(ending); });
      Faults->FailCall(mtest::TFileCall::Read, Faults->Count(mtest::TFileCall::Read) + 1,
                       mtest::TFileFault::Short);
    }
    const std::int32_t injected = Faults->Injected();
    TMORVATIndexDefinition beloeb = Index("Belob", {3, 1});
    cursor.AddSecondaryIndex(beloeb);
    EXPECT_EQ(Faults->Injected(), injected + (c.FailFirstRead ? 1 : 0));
    Faults->SetFilter([](std::string_view) { return false; });
    ExpectIndexesHold(cursor, live);
    cursor.SetIndexPos(3);
    EXPECT_TRUE(cursor.Tree().VerifyIndexPage(Root(cursor, 3), nullptr, cursor.TotalRecordCount(),
                                              cursor.PhysicalRecordsUsed()));
    delete &cursor;
    Db().DeleteTable("Poster");
  }
}

// The duplicate's slot is written after the new index reached the disk (by
// a flush that writes the data header once): the failure is raised, the
// new index stays and its saved copy is gone.
TEST_F(CursorIndexFaultTest, AFailureWhileRemovingRecordsIsRaised) {
  MakeRecords(3, {20});
  TMORVATCursor& cursor = OpenExclusive();
  FailFirstWrite(Engine().DataExtension(), mtest::TFileFault::IOError, /*Skip=*/1);
  TMORVATIndexDefinition unik = Index("Unik", {1}, true);
  EXPECT_NE(ErrorOf([&] { cursor.AddSecondaryIndex(unik); }), 0);
  EXPECT_EQ(Faults->Injected(), 1);
  EXPECT_EQ(cursor.IndexCount(), 3);
  EXPECT_EQ(FilesInTempFolder(), 0u);
  Faults->SetFilter([](std::string_view) { return false; });
  // The close writes what the removal left in the caches.
  delete &cursor;
  TMORVATCursor& again = Open("Poster");
  ExpectIndexesHold(again, {1, 2, 3});
  delete &again;
}

// A failure in the removal phase (the removed duplicates' slots and BLOBs,
// written after the last record) is raised, and whatever reached the files
// by then, a repair restores the table: every kept record with its memo, the
// duplicates gone, every index sound. The build runs in a child process that
// ends after the failure without closing anything, as a process that dies
// would; each write of the data and BLOB files during the build fails in
// turn, and every later one with it. A failure before the removal phase
// takes the stop path and keeps every record.
TEST_F(CursorIndexFaultTest, AFailureWhileRemovingRecordsLeavesATableThatRepairRestores) {
  MakeFieldTable("Noter", {FieldDef("Nr", dtInteger), FieldDef("Note", dtBlob, 0, sbMemo)});
  // Slots 1 to 12 hold Nr 1 to 12, slots 13 to 15 the duplicates 2, 5, 9.
  const std::int32_t numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 2, 5, 9};
  const auto note = [](std::int32_t Slot) {
    return std::string(static_cast<std::size_t>(600 + 37 * Slot), static_cast<char>('a' + Slot));
  };
  {
    TMORVATCursor& writer = Open("Noter", [](TMORVATCursor& C) { C.SetExclusive(true); });
    for (std::int32_t slot = 1; slot <= 15; ++slot) {
      TBytes record = mtest::NewRecord(writer);
      writer.PutField(1, record.data(), mtest::LE(numbers[slot - 1]).data());
      const std::string value = note(slot);
      writer.OpenBlob(2, record.data(), BlobOpenWrite);
      writer.PutBlob(2, record.data(), 0, value.data(), static_cast<std::int32_t>(value.size()));
      mtest::InsertRecord(writer, record.data());
    }
    delete &writer;
  }
  // The child must not share this process's open lock file.
  Session->CloseDatabase(Database);
  Database = nullptr;
  const std::vector<std::string> files = {Dir() + "/Noter" + Engine().DataExtension(),
                                          Dir() + "/Noter" + Engine().IndexExtension(),
                                          Dir() + "/Noter" + Engine().BlobExtension()};
  std::vector<TBytes> pristine;
  for (const std::string& file : files)
    pristine.push_back(mtest::ReadBytes(file));
  const std::string counted = Dir() + "/writes";

  // The build in a child whose table writes from the Failed-th on fail (none
  // when 0); it writes how many table writes it made and ends with 0 when the
  // build was raised with the new index in place, 1 when it was raised
  // without it, 2 when it went through.
  const auto buildInChild = [&](std::int32_t Failed) {
    for (std::size_t i = 0; i < files.size(); ++i)
      mtest::WriteBytes(files[i], pristine[i]);
    mtest::ChildProcess child([&](mtest::ChildProcess&) {
      const std::string data = "Noter" + Engine().DataExtension();
      const std::string blob = "Noter" + Engine().BlobExtension();
      Faults->SetFilter(
          [&](std::string_view Name) { return Name.ends_with(data) || Name.ends_with(blob); });
      const std::int32_t before = Faults->Count(mtest::TFileCall::Write);
      for (std::int32_t n = Failed; Failed > 0 && n < Failed + 1000; ++n)
        Faults->FailCall(mtest::TFileCall::Write, before + n, mtest::TFileFault::IOError);
      TMORVATCursor& cursor = Open("Noter", [](TMORVATCursor& C) { C.SetExclusive(true); });
      TMORVATIndexDefinition unik = Index("Unik", {1}, true);
      const TMORVATErrorCode code = ErrorOf([&] { cursor.AddSecondaryIndex(unik); });
      const std::int32_t writes = Faults->Count(mtest::TFileCall::Write) - before;
      mtest::WriteBytes(counted, TBytes(static_cast<std::size_t>(writes), 0));
      // Nothing is closed: the process ends as it stands.
      if (code == 0) return 2;
      return cursor.IndexCount() == 1 ? 0 : 1;
    });
    return child.Join();
  };
  const auto repair = [&](bool VerifyOnly) {
    std::vector<std::string> lines;
    const bool valid = mtest::RepairTableByName(Db(), "Noter", VerifyOnly, lines);
    // Only the start and completion lines.
    return valid && lines.size() == 2;
  };

  // The table writes of a build that goes through.
  ASSERT_EQ(buildInChild(0), 2);
  const auto writes = static_cast<std::int32_t>(mtest::ReadBytes(counted).size());
  ASSERT_GT(writes, 2);

  std::int32_t removals = 0;
  for (std::int32_t failed = 1; failed <= writes; ++failed) {
    SCOPED_TRACE("writes from " + std::to_string(failed) + " on fail");
    const int outcome = buildInChild(failed);
    ASSERT_TRUE(outcome == 0 || outcome == 1) << outcome;
    const bool added = outcome == 0;
    if (added) ++removals;

    repair(/*VerifyOnly=*/false);
    EXPECT_TRUE(repair(/*VerifyOnly=*/true));
    TMORVATCursor& cursor = Open("Noter");
    EXPECT_EQ(cursor.IndexCount(), added ? 1 : 0);
    // Each kept record is the first of its Nr, with its note.
    TRecords kept;
    for (std::int32_t slot = 1; slot <= (added ? 12 : 15); ++slot)
      kept.insert(slot);
    ExpectIndexesHold(cursor, kept);
    for (const std::int32_t slot : kept)
      EXPECT_EQ(StoredNote(cursor, slot), note(slot)) << "slot " << slot;
    delete &cursor;
    Session->CloseDatabase(Database);
    Database = nullptr;
  }
  // The removal phase was reached and failed.
  EXPECT_GT(removals, 0);
}

}  // namespace
}  // namespace morvat
