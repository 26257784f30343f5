// Locate, Lookup, filters and the record search.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataset/dataset.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

using mtest::MakeStore;
using mtest::TMemoryDataSet;

// Gives each test its own ten-record dataset, so a test may edit or filter without disturbing the
// others. Record 5, for one, holds Id 5, Amount 7.5 and the day 2024-01-05.
class Searching : public testing::Test {
 protected:
  void SetUp() override {
    DS = new TMemoryDataSet(&Owner, MakeStore(10));
    // Hooked up before Open, so scrolls made while opening may be counted too; a test that checks
    // the count sets it to 0 first.
    DS->AfterScroll = [this](TDataSet*) { ++AfterScrolls; };
    DS->Open();
  }
  int Id() { return DS->FieldByName(u"Id")->AsInteger(); }
  // The whole message must match. A step that raises nothing is reported as a failure, and an
  // exception of another type is not caught here.
  void ExpectError(const std::function<void()>& Step, const char* Message) {
    try {
      Step();
      ADD_FAILURE() << Message;
    } catch (const rtl::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), Message);
    }
  }

  int AfterScrolls = 0;
  TComponent Owner{nullptr};
  TMemoryDataSet* DS = nullptr;
};

TEST_F(Searching, LocateTakesFieldListsAndValueArrays) {
  EXPECT_TRUE(DS->Locate(u"Id", Variant(4), 0));
  EXPECT_EQ(Id(), 4);
  EXPECT_TRUE(DS->Locate(u"Name; Id", Variant::ArrayOf({Variant(u"N7"), Variant(7)}), 0));
  EXPECT_EQ(Id(), 7);
  // All the keys must match in one record: N7 exists and so does Id 8, but not together.
  EXPECT_FALSE(DS->Locate(u"Name;Id", Variant::ArrayOf({Variant(u"N7"), Variant(8)}), 0));
  EXPECT_EQ(Id(), 7);  // stays, without AfterScroll
  AfterScrolls = 0;
  EXPECT_FALSE(DS->Locate(u"Name", Variant(u"n3"), 0));
  EXPECT_EQ(AfterScrolls, 0);
  EXPECT_TRUE(DS->Locate(u"Name", Variant(u"n3"), loCaseInsensitive));
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(AfterScrolls, 1);
  // The active record is 3, so a search going on from there would meet N10 first; the answer 1
  // shows that it starts at the first record.
  EXPECT_TRUE(DS->Locate(u"Name", Variant(u"N1"), loPartialKey));  // N1 or N10
  EXPECT_EQ(Id(), 1);
  // The text "7.5" is matched against a numeric field, so key values need not have the field's own
  // type.
  EXPECT_TRUE(DS->Locate(
      u"Amount;Day",
      Variant::ArrayOf({Variant(u"7.5"), Variant::FromDate(rtl::EncodeDate(2024, 1, 5))}), 0));
  EXPECT_EQ(Id(), 5);

  DS->Edit();
  DS->FieldByName(u"Amount")->Clear();
  DS->Post();
  // Moves off record 5, whose Amount was just cleared, so that the search has to find it again.
  DS->First();
  EXPECT_TRUE(DS->Locate(u"Amount", Variant::Null(), 0));  // a null key finds a null field
  EXPECT_EQ(Id(), 5);
}

TEST_F(Searching, BadKeysGetClearErrors) {
  ExpectError(
      [this] {
        DS->Locate(u"Id;Nope", Variant::ArrayOf({Variant(1), Variant(2)}), 0);
      },
      "Field 'Nope' not found");
  ExpectError([this] { DS->Locate(u"Id;Name", Variant::ArrayOf({Variant(1)}), 0); },
              "1 key values given for 2 fields");
  // A plain value that is no array counts as one key.
  ExpectError([this] { DS->Locate(u"Id;Name", Variant(1), 0); }, "1 key values given for 2 fields");
  ExpectError([this] { DS->Locate(u"", Variant(1), 0); }, "No fields specified for locate");
  ExpectError([this] { DS->Lookup(u"Id", Variant(1), u"Id;Gone"); }, "Field 'Gone' not found");
  // An array with more values than fields: the extra ones are not read.
  EXPECT_TRUE(DS->Locate(u"Id", Variant::ArrayOf({Variant(2), Variant(99)}, 3), 0));
  EXPECT_EQ(Id(), 2);
}

TEST_F(Searching, LookupAnswersWithoutMoving) {
  // From record 1 to record 3, where the lookups below must leave the dataset.
  DS->MoveBy(2);
  AfterScrolls = 0;
  EXPECT_EQ(DS->Lookup(u"Id", Variant(8), u"Name").AsText(), u"N8");
  // One result field gives its plain value; several give an array in the order they were listed.
  const Variant both = DS->Lookup(u"Name", Variant(u"N9"), u"Id;Amount");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.Element(0).AsInteger(), 9);
  EXPECT_EQ(both.Element(1).AsDouble(), 13.5);
  // No match gives an empty Variant.
  EXPECT_TRUE(DS->Lookup(u"Id", Variant(99), u"Name").IsEmpty());
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(AfterScrolls, 0);
}

TEST_F(Searching, FilterRecordHidesRecordsAndFindNextUsesTheSearchHook) {
  auto even = [](TDataSet* DataSet, bool& Accept) {
    Accept = DataSet->FieldByName(u"Id")->AsInteger() % 2 == 0;
  };
  DS->SetOnFilterRecord(even);
  EXPECT_EQ(DS->RecordCount(), 10);  // not filtered yet
  DS->SetFiltered(true);
  EXPECT_EQ(DS->RecordCount(), 5);
  // Record 1 is hidden now, so the first visible one became active.
  EXPECT_EQ(Id(), 2);
  std::vector<int> seen;
  for (DS->First(); !DS->Eof(); DS->Next())
    seen.push_back(Id());
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 6, 8, 10}));
  EXPECT_FALSE(DS->Locate(u"Id", Variant(3), 0));  // hidden
  DS->SetFiltered(false);
  EXPECT_EQ(Id(), 1);

  // The search uses the filter handler while the dataset stays unfiltered.
  EXPECT_TRUE(DS->FindNext());
  EXPECT_EQ(Id(), 2);
  EXPECT_TRUE(DS->FindNext());
  EXPECT_EQ(Id(), 4);
  EXPECT_TRUE(DS->FindLast());
  EXPECT_EQ(Id(), 10);
  EXPECT_FALSE(DS->FindNext());
  EXPECT_FALSE(DS->Found());
  // The failed FindNext left record 10 active, so the search backwards meets 8.
  EXPECT_TRUE(DS->FindPrior());
  EXPECT_EQ(Id(), 8);
  EXPECT_TRUE(DS->FindFirst());
  EXPECT_EQ(Id(), 2);
  // The searches did not leave the filter switched on.
  EXPECT_EQ(DS->RecordCount(), 10);
}

}  // namespace
}  // namespace dataset
