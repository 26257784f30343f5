#pragma once

// Test fixture of the cursor's posts: the table Kunder (Nummer integer with
// the unique primary index, Navn a string of 10 with the unique index
// "Navne", Beloeb an integer with the index "Beloeb", Loebenr an
// auto-increment integer), records made and found through a cursor, and the
// whole state of a table as a fresh session reads it from disk, to compare
// before and after a post.
//
//   TMORVATCursor& cursor = Open("Kunder");
//   Insert(cursor, 1, "Alfa", 10);
//   EXPECT_EQ(ReadState("Kunder").Records.size(), 1u);

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/storage/session_manager.h"
#include "testing/engine/fake_clock.h"

namespace mtest {

// Everything of a table that a post may change, as read from its files: the
// header's counters, every slot in use (live or free) and the keys of every
// index in order with their record numbers; and whether every index verifies.
struct TTableState {
  std::int32_t RecordCount = 0;
  std::int32_t NextFree = 0;
  std::int32_t LastRecordID = 0;
  std::int32_t LastAutoIncID = 0;
  std::vector<std::vector<std::uint8_t>> Slots;
  std::vector<std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>>> Keys;
  bool IndexesVerify = true;

  friend bool operator==(const TTableState&, const TTableState&) = default;
};

// The state of the table as the cursor sees it (its cache included).
inline TTableState StateOf(morvat::TMORVATCursor& Cursor) {
  using namespace morvat;
  TTableState state;
  state.RecordCount = Cursor.TotalRecordCount();
  state.NextFree = Cursor.NextFreeRecordNumber();
  state.LastRecordID = Cursor.LastRecordID();
  state.LastAutoIncID = Cursor.LastAutoIncID();
  const std::uint8_t active = Cursor.IndexPos();
  Cursor.RunOperation([&] {
    const auto size = static_cast<std::size_t>(Cursor.PhysicalRecordSize());
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
    for (std::int32_t n = 1; n <= Cursor.PhysicalRecordsUsed(); ++n) {
      Cursor.ReadRecordIntoBuffer(n, record.data());
      state.Slots.emplace_back(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(size));
    }
    for (std::uint8_t pos = 0; pos <= Cursor.IndexCount(); ++pos) {
      Cursor.SwitchIndex(pos);
      TMORVATIndexTree& tree = Cursor.Tree();
      if (tree.RootPageNumber() != 0 &&
          !tree.VerifyIndexPage(tree.RootPageNumber(), nullptr, Cursor.TotalRecordCount(),
                                Cursor.PhysicalRecordsUsed()))
        state.IndexesVerify = false;
      auto& keys = state.Keys.emplace_back();
      tree.ClearRange(Cursor.TotalRecordCount());
      tree.SetToBegin();
      if (tree.IsBOF() && tree.IsEOF()) continue;
      for (;;) {
        const std::uint8_t* key = tree.GetCurrentKey();
        keys.emplace_back(std::vector<std::uint8_t>(key, key + Cursor.KeySize()),
                          static_cast<std::int32_t>(tree.CurrentRecordNumber()));
        tree.MoveBy(1);
        if (tree.IsEOF()) break;
      }
    }
    Cursor.SwitchIndex(active);
  });
  Cursor.SetIndexPos(active);
  Cursor.SetToBegin();
  return state;
}

class PostTest : public CursorTest {
 protected:
  static constexpr std::uint8_t Navne = 1;
  static constexpr std::uint8_t Beloeb = 2;

  void SetUp() override {
    CursorTest::SetUp();
    Engine().SetClock(Clock);
  }

  void MakeKunder(std::string_view Name = "Kunder") {
    using namespace morvat;
    MakeFieldTable(Name,
                   {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 10),
                    FieldDef("Beloeb", dtInteger), FieldDef("Loebenr", dtInteger, 0, sbAutoInc)},
                   Index("", {1}, /*Unique=*/true),
                   {Index("Navne", {2}, /*Unique=*/true), Index("Beloeb", {3})});
  }

  // A record of the fields (an empty name: blank).
  static std::vector<std::uint8_t> Row(morvat::TMORVATCursor& Cursor, std::int32_t Nummer,
                                       std::string_view Navn, std::int32_t Amount) {
    std::vector<std::uint8_t> record = NewRecord(Cursor);
    Cursor.PutField(1, record.data(), &Nummer);
    const std::string navn(Navn);
    Cursor.PutField(2, record.data(), Navn.empty() ? nullptr : navn.c_str());
    Cursor.PutField(3, record.data(), &Amount);
    return record;
  }

  // Inserts the record; its slot.
  static std::int32_t Insert(morvat::TMORVATCursor& Cursor, std::int32_t Nummer,
                             std::string_view Navn, std::int32_t Amount) {
    std::vector<std::uint8_t> record = Row(Cursor, Nummer, Navn, Amount);
    Cursor.AppendRecord(record.data(), true, true, false, false, false);
    return morvat::GetRecordNo(record.data());
  }

  // Stands on the record of that Nummer in the primary index; false when
  // there is none.
  static bool Goto(morvat::TMORVATCursor& Cursor, std::int32_t Nummer) {
    Cursor.SetIndexPos(morvat::PrimaryIndexPos);
    std::vector<std::uint8_t> record = Row(Cursor, Nummer, "", 0);
    std::vector<std::uint8_t> key(Cursor.KeySize());
    Cursor.GetKeyValues(record.data(), key.data());
    return Cursor.SetToBookmark(key.data(), /*NearSet=*/false);
  }

  // Begins the edit of the record of that Nummer and gives the caller's
  // copy of it.
  static std::vector<std::uint8_t> Edit(morvat::TMORVATCursor& Cursor, std::int32_t Nummer) {
    EXPECT_TRUE(Goto(Cursor, Nummer));
    // The edit begins on the copy the caller holds.
    std::vector<std::uint8_t> record = NewRecord(Cursor);
    EXPECT_EQ(Cursor.GetCurrentRecord(record.data()), 0);
    EXPECT_EQ(Cursor.GetCurrentRecord(record.data(), /*LockIt=*/true), 0);
    return record;
  }

  static void Update(morvat::TMORVATCursor& Cursor, std::int32_t Nummer, std::string_view Navn,
                     std::int32_t Amount) {
    std::vector<std::uint8_t> record = Edit(Cursor, Nummer);
    const std::string navn(Navn);
    Cursor.PutField(2, record.data(), navn.c_str());
    Cursor.PutField(3, record.data(), &Amount);
    Cursor.ModifyRecord(record.data(), true, true, false);
  }

  static void Delete(morvat::TMORVATCursor& Cursor, std::int32_t Nummer) {
    ASSERT_TRUE(Goto(Cursor, Nummer));
    std::vector<std::uint8_t> record = NewRecord(Cursor);
    ASSERT_EQ(Cursor.GetCurrentRecord(record.data()), 0);
    Cursor.DeleteRecord(record.data(), true);
  }

  static std::int32_t IntField(morvat::TMORVATCursor& Cursor, std::int32_t FieldNum,
                               const std::uint8_t* Record) {
    std::int32_t value = 0;
    bool blank = true;
    Cursor.GetField(FieldNum, Record, &value, blank);
    return blank ? -1 : value;
  }
  static std::string TextField(morvat::TMORVATCursor& Cursor, std::int32_t FieldNum,
                               const std::uint8_t* Record) {
    char value[64] = {};
    bool blank = true;
    Cursor.GetField(FieldNum, Record, value, blank);
    return value;
  }

  // The table as a session of its own reads it from disk.
  TTableState ReadState(std::string_view Name = "Kunder") {
    morvat::TMORVATSessionManager session(Engine());
    morvat::TMORVATDatabaseManager* database = session.OpenDatabase("Data", Dir(), false, false);
    auto* cursor = new morvat::TMORVATCursor(*database);
    cursor->SetTableName(Name);
    cursor->OpenCursor();
    return StateOf(*cursor);
  }

  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
};

}  // namespace mtest
