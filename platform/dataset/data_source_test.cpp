/*
 * Tests data sources and links against in-memory datasets. The base fixture joins a recording
 * link, a source and an open dataset of ten rows, and the tests on it cover automatic editing and
 * the blocking of events by DisableControls. The derived fixture adds a detail dataset behind the
 * same source, to check that it follows the master and that a circle of links is refused.
 */
#include "platform/dataset/data_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataset/dataset.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

using mtest::MakeStore;
using mtest::TMemoryColumn;
using mtest::TMemoryDataSet;
using mtest::TMemoryStore;
using mtest::TSpyLink;

class DataSources : public testing::Test {
 protected:
  void SetUp() override {
    DS = new TMemoryDataSet(&Owner, MakeStore(10));
    // The chain is complete before Open, so the link sees the dataset become active.
    Link.SetDataSource(&Source);
    Source.SetDataSet(DS);
    DS->Open();
  }

  TComponent Owner{nullptr};
  // Members are destroyed in reverse order: the link leaves the source before the source goes, and
  // both go before Owner.
  TDataSource Source{nullptr};
  TSpyLink Link;
  TMemoryDataSet* DS = nullptr;
};

TEST_F(DataSources, AutoEditPutsTheDatasetIntoEditStateOnlyWhenOn) {
  std::vector<TDataSetState> states;
  Source.OnStateChange = [&](TObject*) { states.push_back(Source.State()); };
  Source.AutoEdit = false;
  EXPECT_FALSE(Link.Edit());
  EXPECT_EQ(DS->State(), dsBrowse);
  Source.AutoEdit = true;
  EXPECT_TRUE(Link.Edit());
  EXPECT_EQ(DS->State(), dsEdit);
  EXPECT_TRUE(Link.Editing());
  DS->Cancel();
  EXPECT_FALSE(Link.Editing());
  // The refused Edit added no entry; only the real change to editing and the Cancel did.
  EXPECT_EQ(states, (std::vector<TDataSetState>{dsEdit, dsBrowse}));
  Link.SetReadOnly(true);
  // AutoEdit is still on, but a read-only link does not even ask its source.
  EXPECT_FALSE(Link.Edit());
  EXPECT_EQ(DS->State(), dsBrowse);
  Source.SetEnabled(false);
  EXPECT_FALSE(Link.Active());
  EXPECT_EQ(Source.State(), dsInactive);
}

TEST_F(DataSources, NestedDisablingSendsOneChangeWhenTheLastIsLifted) {
  int dataChanges = 0;
  Source.OnDataChange = [&](TObject*, TField*) { ++dataChanges; };
  Link.Events.clear();
  DS->DisableControls();
  DS->DisableControls();
  DS->Next();
  DS->Edit();
  DS->FieldByName(u"Name")->SetAsString(u"x");
  DS->Post();
  DS->Last();
  DS->EnableControls();
  EXPECT_TRUE(Link.Events.empty());
  EXPECT_EQ(dataChanges, 0);
  // Edit and Post left the dataset browsing as before, so the source finds no new state to pass on
  // and only the change of data is reported.
  DS->EnableControls();
  EXPECT_EQ(Link.Events, (std::vector<std::string>{"changed"}));
  EXPECT_EQ(dataChanges, 1);
  EXPECT_FALSE(DS->ControlsDisabled());
  // Nothing happened meanwhile: nothing is sent.
  Link.Events.clear();
  DS->DisableControls();
  DS->EnableControls();
  EXPECT_TRUE(Link.Events.empty());
  DS->EnableControls();  // one too many does no harm
}

// A detail dataset of lines that follows the current customer of DS.
class MasterDetail : public DataSources {
 protected:
  void SetUp() override {
    DataSources::SetUp();
    auto lines = std::make_shared<TMemoryStore>(
        std::vector<TMemoryColumn>{{u"Line", ftInteger}, {u"Customer", ftInteger}});
    for (int i = 1; i <= 12; ++i)
      lines->AppendRow({Variant(i), Variant((i - 1) % 4 + 1)});
    Detail = new TMemoryDataSet(&Owner, lines);
    Detail->DetailFields = u"Customer";
    Detail->SetMasterFields(u"Id");
    Detail->SetMasterSource(&Source);
    DetailSource.SetDataSet(Detail);
    Detail->Open();
  }
  // Walks the detail to its end and leaves it there, so a later check of its current line depends
  // on the detail having been refetched.
  std::vector<int> Lines() {
    std::vector<int> lines;
    for (Detail->First(); !Detail->Eof(); Detail->Next())
      lines.push_back(Detail->FieldByName(u"Line")->AsInteger());
    return lines;
  }

  TMemoryDataSet* Detail = nullptr;
  TDataSource DetailSource{nullptr};
};

TEST_F(MasterDetail, TheDetailFollowsMasterScrollsAndFieldChangesAndIsFreedOnClose) {
  EXPECT_EQ(Lines(), (std::vector<int>{1, 5, 9}));
  DS->Next();
  EXPECT_EQ(Lines(), (std::vector<int>{2, 6, 10}));
  DS->MoveBy(3);
  EXPECT_TRUE(Lines().empty());  // customer 5 has no lines
  DS->First();
  DS->Edit();
  DS->FieldByName(u"Id")->SetAsInteger(3);  // a master field changes
  // The edit is not posted yet; the changed field alone moves the detail to customer 3, whose
  // first line is 3.
  EXPECT_EQ(Detail->FieldByName(u"Line")->AsInteger(), 3);
  DS->Cancel();
  EXPECT_EQ(Lines(), (std::vector<int>{1, 5, 9}));
  DS->Close();  // the link is disabled: the detail no longer filters
  EXPECT_EQ(Lines().size(), 12u);
  // Closing the master stops the filtering but keeps the link itself.
  EXPECT_EQ(Detail->GetDataSource(), &Source);
}

TEST_F(MasterDetail, CircularLinksAreRefused) {
  // DS following the detail's source would close the circle.
  EXPECT_TRUE(DetailSource.IsLinkedTo(DS));
  EXPECT_TRUE(Detail->IsLinkedTo(&Source));
  TMemoryDataSet third(nullptr, MakeStore(2));
  third.SetMasterSource(&DetailSource);
  TDataSource thirdSource(nullptr);
  thirdSource.SetDataSet(&third);
  try {
    // The chain already runs from thirdSource through third, DetailSource and Detail to Source,
    // whose dataset is DS.
    DS->SetMasterSource(&thirdSource);
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Circular data links are not allowed");
  }
  EXPECT_EQ(DS->MasterSource(), nullptr);
  third.SetMasterSource(nullptr);
}

}  // namespace
}  // namespace dataset
