// The order of a dataset's events and hooks, and what a failure in one of
// them leaves behind.

#include "platform/dataset/dataset.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/dataset/data_source.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

using mtest::MakeStore;
using mtest::TMemoryDataSet;
using TLog = std::vector<std::string>;

const char* StateName(TDataSetState State) {
  switch (State) {
    case dsInactive:
      return "inactive";
    case dsBrowse:
      return "browse";
    case dsEdit:
      return "edit";
    case dsInsert:
      return "insert";
    default:
      return "other";
  }
}

// A link that writes the pending-edit and window steps into the log.
class TLogLink : public TDataLink {
 public:
  // Null until SetUp has opened the dataset, so the notifications of that first opening are not
  // logged.
  TLog* Log = nullptr;

 protected:
  void UpdateData() override { Note("update"); }
  void DataSetChanged() override { Note("changed"); }

 private:
  void Note(const char* What) {
    if (Log != nullptr) Log->push_back(std::string(What) + ":" + StateName(DataSet()->State()));
  }
};

// Runs a five-record dataset with a three-row link and logs each hook, event and link notification
// as "name:state". A test compares the log with the expected order, or puts a name into FailIn to
// make that step throw.
class DataSetEvents : public testing::Test {
 protected:
  void SetUp() override {
    DS = new TMemoryDataSet(&Owner, MakeStore(5));
    Link.SetBufferCount(3);
    Link.SetDataSource(&Source);
    Source.SetDataSet(DS);
    DS->Open();
    Link.Log = &Log;
    // The step is logged before it may throw, so a failing step still appears in the log.
    DS->OnHook = [this](const char* Hook) {
      Note(Hook);
      if (FailIn == Hook) throw rtl::EDatabaseError(std::string("failed in ") + Hook);
    };
    auto event = [this](const char* Name) {
      // Name is captured as a pointer, which is enough because every caller passes a string
      // literal.
      return [this, Name](TDataSet*) {
        Note(Name);
        if (FailIn == Name) throw rtl::EDatabaseError(std::string("failed in ") + Name);
      };
    };
    DS->BeforeInsert = event("BeforeInsert");
    DS->AfterInsert = event("AfterInsert");
    DS->BeforeEdit = event("BeforeEdit");
    DS->AfterEdit = event("AfterEdit");
    DS->BeforePost = event("BeforePost");
    DS->AfterPost = event("AfterPost");
    DS->BeforeCancel = event("BeforeCancel");
    DS->AfterCancel = event("AfterCancel");
    DS->BeforeDelete = event("BeforeDelete");
    DS->AfterDelete = event("AfterDelete");
    DS->BeforeScroll = event("BeforeScroll");
    DS->AfterScroll = event("AfterScroll");
    DS->BeforeClose = event("BeforeClose");
    DS->AfterClose = event("AfterClose");
    DS->OnNewRecord = event("OnNewRecord");
  }

  void Note(const char* What) { Log.push_back(std::string(What) + ":" + StateName(DS->State())); }

  // What a failed step must leave as it was.
  struct TPicture {
    // State, window and active row show whether the position was restored, Name whether a pending
    // edit survived, and Stored whether a record was written or lost.
    TDataSetState State;
    std::vector<int> Window;
    int Active;
    std::u16string Name;
    int Stored;
    bool operator==(const TPicture&) const = default;
  };
  TPicture Picture() {
    return {DS->State(), DS->WindowIds(), DS->ActiveRecordIndex(),
            DS->FieldByName(u"Name")->AsString(), DS->Store().Count()};
  }

  // The log outlives the dataset, whose close at the end still writes to it.
  TLog Log;
  // The name of the hook or event that is to throw; empty for none. Like the log it is declared
  // before Owner and so destroyed after it, because the handlers still compare against it while
  // the dataset closes.
  std::string FailIn;
  TComponent Owner{nullptr};
  TDataSource Source{nullptr};
  TLogLink Link;
  TMemoryDataSet* DS = nullptr;
};

TEST_F(DataSetEvents, InsertAndAppend) {
  // Moves to the second record, so that the insert happens inside the window 1, 2, 3 and not at
  // its edge.
  DS->Next();
  Log.clear();
  DS->Insert();
  EXPECT_EQ(Log, (TLog{"BeforeInsert:browse", "BeforeScroll:browse", "InternalInitRecord:browse",
                       "DoOnNewRecord:insert", "OnNewRecord:insert", "changed:insert",
                       "AfterInsert:insert", "AfterScroll:insert"}));
  // The new record stands before the one that was current.
  EXPECT_EQ(DS->WindowIds(), (std::vector<int>{1, 0, 2}));
  DS->FieldByName(u"Name")->SetAsString(u"new");
  DS->Post();
  EXPECT_EQ(DS->Store().Count(), 6);
  EXPECT_EQ(DS->FieldByName(u"Name")->AsString(), u"new");
  // The store order is now 1, 6, 2, 3, 4, 5: the new record got id 6 and stands second, where it
  // was inserted.
  EXPECT_EQ(DS->RecNo(), 2);

  // Going back to the start takes the window away from the last records, so that Append has to
  // reload it.
  DS->First();
  Log.clear();
  DS->Append();
  // Away from the end the window is filled with the last records first.
  EXPECT_EQ(Log, (TLog{"BeforeInsert:browse", "BeforeScroll:browse", "InternalLast:browse",
                       "InternalInitRecord:browse", "DoOnNewRecord:insert", "OnNewRecord:insert",
                       "changed:insert", "AfterInsert:insert", "AfterScroll:insert"}));
  // Store order 1, 6, 2, 3, 4, 5: the window shows 4 and 5 with the new one after.
  EXPECT_EQ(DS->WindowIds(), (std::vector<int>{4, 5, 0}));
  DS->FieldByName(u"Name")->SetAsString(u"last");
  DS->Post();
  DS->Last();
  EXPECT_EQ(DS->FieldByName(u"Name")->AsString(), u"last");
  EXPECT_EQ(DS->RecNo(), 7);
}

TEST_F(DataSetEvents, EditPostCancelDeleteAndClose) {
  DS->Next();
  Log.clear();
  DS->Edit();
  EXPECT_EQ(Log, (TLog{"BeforeEdit:browse", "InternalEdit:browse", "AfterEdit:edit"}));

  DS->FieldByName(u"Name")->SetAsString(u"changed");
  Log.clear();
  DS->Post();
  // The link writes its pending edits before BeforePost, so that event already sees them. By the
  // time the link hears of the change, the state is back to browse.
  EXPECT_EQ(Log, (TLog{"update:edit", "BeforePost:edit", "InternalPost:edit", "changed:browse",
                       "AfterPost:browse"}));
  EXPECT_EQ(DS->FieldByName(u"Name")->AsString(), u"changed");

  DS->Edit();
  DS->FieldByName(u"Name")->SetAsString(u"dropped");
  Log.clear();
  DS->Cancel();
  EXPECT_EQ(Log, (TLog{"BeforeCancel:edit", "InternalCancel:edit", "changed:browse",
                       "AfterCancel:browse"}));
  EXPECT_EQ(DS->FieldByName(u"Name")->AsString(), u"changed");

  Log.clear();
  // The current record is still the second one, id 2, so the delete should leave 1, 3, 4, 5 with
  // id 3 current.
  DS->Delete();
  EXPECT_EQ(Log, (TLog{"DoBeforeDelete:browse", "BeforeDelete:browse", "BeforeScroll:browse",
                       "InternalDelete:browse", "changed:browse", "AfterDelete:browse",
                       "AfterScroll:browse"}));
  EXPECT_EQ(DS->Store().Count(), 4);
  EXPECT_EQ(DS->FieldByName(u"Id")->AsInteger(), 3);  // the next record

  // Closing in the middle of an edit must cancel that edit, after BeforeClose and while the state
  // is still edit.
  DS->Edit();
  Log.clear();
  DS->Close();
  // Guards the iterator range below, which needs four entries. The steps between the cancel and
  // AfterClose are left unchecked.
  ASSERT_GE(Log.size(), 4u);
  EXPECT_EQ(TLog(Log.begin(), Log.begin() + 4), (TLog{"DoBeforeClose:edit", "BeforeClose:edit",
                                                      "BeforeCancel:edit", "InternalCancel:edit"}));
  EXPECT_EQ(Log.back(), "AfterClose:inactive");
  EXPECT_EQ(DS->BuffersAllocated(), 0);
}

TEST_F(DataSetEvents, ReadOnlyDataRefusesEditingBeforeAnyEvent) {
  DS->ReadOnlyData = true;
  Log.clear();
  const std::vector<std::function<void()>> edits = {
      [this] { DS->Insert(); }, [this] { DS->Append(); }, [this] { DS->Edit(); },
      [this] { DS->Delete(); }};
  for (const auto& edit : edits) {
    try {
      edit();
      ADD_FAILURE();
    } catch (const rtl::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), messages::DataSetReadOnly);
    }
  }
  // An empty log shows that the read-only check comes before the first event, and before any hook
  // or link notification.
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(DS->State(), dsBrowse);
}

TEST_F(DataSetEvents, AFailingEventOrHookLeavesStateRecordAndWindowAsTheyWere) {
  // One row of the table: the step to fail, how to get the dataset ready for it, and the call that
  // must throw.
  struct TCase {
    const char* FailIn;
    std::function<void(TMemoryDataSet*)> Before;  // brings the dataset to the step
    std::function<void(TMemoryDataSet*)> Step;
  };
  auto none = [](TMemoryDataSet*) {};
  auto insert = [](TMemoryDataSet* ds) { ds->Insert(); };
  auto append = [](TMemoryDataSet* ds) { ds->Append(); };
  auto edit = [](TMemoryDataSet* ds) { ds->Edit(); };
  auto editName = [](TMemoryDataSet* ds) {
    ds->Edit();
    ds->FieldByName(u"Name")->SetAsString(u"pending");
  };
  auto post = [](TMemoryDataSet* ds) { ds->Post(); };
  auto cancel = [](TMemoryDataSet* ds) { ds->Cancel(); };
  auto remove = [](TMemoryDataSet* ds) { ds->Delete(); };
  const TCase cases[] = {
      {"BeforeInsert", none, insert},       {"BeforeScroll", none, insert},
      {"InternalInitRecord", none, insert}, {"OnNewRecord", none, insert},
      {"DoOnNewRecord", none, append},  // the window was reloaded for the append
      {"OnNewRecord", none, append},        {"BeforeEdit", none, edit},
      {"InternalEdit", none, edit},         {"BeforePost", editName, post},
      {"InternalPost", editName, post},     {"BeforeCancel", editName, cancel},
      {"DoBeforeDelete", none, remove},     {"BeforeDelete", none, remove},
      {"InternalDelete", none, remove},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FailIn);
    // Each case starts on record 3, the bottom row of the window 1, 2, 3. An append reloads the
    // window with the last records, so a window that was not put back shows up in the comparison.
    DS->First();
    DS->Next();
    DS->Next();
    // The preparation runs while FailIn is still empty, so the Edit inside editName succeeds. The
    // picture is taken after it and therefore includes the pending name.
    c.Before(DS);
    const TPicture before = Picture();
    FailIn = c.FailIn;
    EXPECT_THROW(c.Step(DS), rtl::EDatabaseError);
    // Must be cleared before the Cancel below, which would otherwise fail again in the
    // BeforeCancel case.
    FailIn.clear();
    EXPECT_TRUE(Picture() == before);
    // A failed post or cancel leaves the dataset editing; dropping that edit lets the next case
    // start from browse with the stored data unchanged.
    if (DS->State() != dsBrowse) DS->Cancel();
  }
}

TEST_F(DataSetEvents, AFailedOpenClosesTheCursorAndLeavesNothingOpen) {
  DS->Close();
  for (const char* failure : {"InternalOpen", "AllocRecordBuffer", "fetch"}) {
    SCOPED_TRACE(failure);
    Log.clear();
    // "fetch" is not the name of a hook, so this failure is armed on the dataset itself and not
    // through FailIn.
    if (std::string(failure) == "fetch")
      DS->FailFetch(1);
    else
      FailIn = failure;
    EXPECT_THROW(DS->Open(), rtl::EDatabaseError);
    FailIn.clear();
    EXPECT_FALSE(DS->Active());
    EXPECT_EQ(DS->State(), dsInactive);
    // The cursor must be closed even when opening it was what failed, and the state is already
    // inactive by then.
    EXPECT_NE(std::find(Log.begin(), Log.end(), "CloseCursor:inactive"), Log.end());
    EXPECT_EQ(DS->BuffersAllocated(), 0);
    EXPECT_EQ(DS->FieldCount(), 0);  // default fields go with the failure
  }
  // After three failed attempts a normal open must still work and stand on the first record.
  DS->Open();
  EXPECT_EQ(DS->FieldByName(u"Id")->AsInteger(), 1);
}

TEST_F(DataSetEvents, EditErrorEventCanRetryOrAbort) {
  int calls = 0;
  DS->OnEditError = [&](TDataSet*, const rtl::EDatabaseError&, TDataAction& Action) {
    // The first call counts to 1 and answers daRetry, so InternalEdit runs and fails again; the
    // second counts to 2 and answers daAbort. That ends Edit with EAbort instead of the database
    // error.
    Action = ++calls < 2 ? daRetry : daAbort;
  };
  FailIn = "InternalEdit";
  EXPECT_THROW(DS->Edit(), rtl::EAbort);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(DS->State(), dsBrowse);
  DS->OnEditError = [&](TDataSet*, const rtl::EDatabaseError&, TDataAction& Action) {
    // Removes the cause before asking for the retry, so the second attempt succeeds and Edit
    // returns normally.
    FailIn.clear();
    Action = daRetry;
  };
  DS->Edit();
  EXPECT_EQ(DS->State(), dsEdit);
}

}  // namespace
}  // namespace dataset

namespace dataset {
namespace {

TEST(Provider, PlainDatasetsAnswerWithDefaultsAndWrapUpdateFailures) {
  TComponent owner(nullptr);
  auto* ds = new mtest::TMemoryDataSet(&owner, mtest::MakeStore(2));
  ds->Open();
  // The flag is added with |= so that the field's other provider flags stay set.
  ds->FieldByName(u"Id")->ProviderFlags |= pfInKey;
  ds->FieldByName(u"Name")->ProviderFlags |= pfInKey;
  EXPECT_EQ(ds->ProviderGetKeyFields(), u"Id;Name");
  EXPECT_FALSE(ds->ProviderIsSQLBased());
  EXPECT_EQ(ds->ProviderGetDefaultOrder(), nullptr);
  EXPECT_FALSE(ds->ProviderUpdateRecord(ukModify, nullptr));
  EXPECT_THROW(ds->ProviderExecute(), rtl::EDatabaseError);
  // Only the error code 9729 of this earlier failure matters: it must come back as PreviousError
  // of the new one.
  const EUpdateError previous("first", "", 9729, 0, nullptr);
  std::shared_ptr<EUpdateError> error;
  try {
    // Thrown and caught at once, because std::current_exception needs an exception that is being
    // handled.
    throw rtl::EDatabaseError("key violation");
  } catch (...) {
    error = ds->ProviderGetUpdateException(std::current_exception(), &previous);
  }
  EXPECT_STREQ(error->what(), "key violation");
  EXPECT_EQ(error->ErrorCode(), 1);
  EXPECT_EQ(error->PreviousError(), 9729);
  // The wrapper must keep the original exception with its type, not just its message.
  EXPECT_THROW(std::rethrow_exception(error->OriginalException()), rtl::EDatabaseError);
}

}  // namespace
}  // namespace dataset
