// Cached updates of the table component: changes kept in the copy until
// applied, the filters, range and master link given back on every way out
// (cancel, apply, refresh, close, a failed begin), and the answers of
// OnCachedUpdateError to a record another process changed meanwhile.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/handle_objects.h"
#include "engine/components/record_dataset.h"
#include "engine/components/table_test_tables.h"
#include "engine/cursor/blob_handles.h"
#include "platform/dataset/fields.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::EngineErrorOf;
using mtest::VS;

class CachedUpdatesTest : public mtest::TableTest {
 protected:
  TMORVATTable& Kladde() {
    TMORVATTable& table = NewTable(u"Kladde");
    table.Open();
    return table;
  }
  std::vector<std::int32_t> Stored() { return Amounts(*Db().Handle(), "Kladde"); }
  static void SetBeloeb(TMORVATTable& Table, std::int32_t Value) {
    Table.Edit();
    Table.FieldByName(u"Beloeb")->SetAsInteger(Value);
    Table.Post();
  }
  // The amounts another process sees in the table, as its exit code's
  // bits: 0 when they are the expected ones.
  int OtherProcessSees(const std::vector<std::int32_t>& Expected) {
    return InAnotherProcess("Kladde", false, [Expected](TMORVATCursor& Cursor) {
      std::vector<std::int32_t> seen;
      std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
      Cursor.SetToBegin();
      while (Cursor.GetNextRecord(record.data()) == 0) {
        std::int32_t amount = 0;
        bool blank = true;
        Cursor.GetField(2, record.data(), &amount, blank);
        seen.push_back(amount);
      }
      if (seen != Expected) std::_Exit(1);
    });
  }

  // Another process changes field Field of record RecordNumber to Value
  // (its bytes); the child's exit code.
  int ChangedElsewhere(std::string_view Table, std::int32_t RecordNumber, std::int32_t Field,
                       const void* Value) {
    return InAnotherProcess(Table, false, [=](TMORVATCursor& Cursor) {
      std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
      if (!Cursor.SetToRecordNumber(RecordNumber) || Cursor.GetCurrentRecord(record.data()) != 0 ||
          Cursor.GetCurrentRecord(record.data(), /*LockIt=*/true) != 0)
        std::_Exit(1);
      Cursor.PutField(Field, record.data(), Value);
      Cursor.ModifyRecord(record.data(), true, true, false);
    });
  }

  int FilterCalls = 0;
  bool FailCalc = false;
};

TEST_F(CachedUpdatesTest, ChangesStayInTheCopyUntilApplied) {
  TMORVATTable& table = Kladde();
  TMORVATCursor* own = table.Handle();
  table.BeginCachedUpdates();
  TMORVATCursor* cache = table.Handle();
  EXPECT_NE(cache, own);
  table.BeginCachedUpdates();
  EXPECT_EQ(table.Handle(), cache);
  EXPECT_TRUE(table.CachingUpdates());
  EXPECT_FALSE(table.CachedUpdatesModified());

  SetBeloeb(table, 100);
  EXPECT_TRUE(table.CachedUpdatesModified());
  table.Append();
  table.FieldByName(u"Konto")->SetAsString(u"30");
  table.FieldByName(u"Beloeb")->SetAsInteger(6);
  table.Post();
  table.Last();
  table.Prior();
  table.Delete();
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"100", u"2", u"3", u"4", u"6"}));

  // Nothing reached the table's files: neither here nor elsewhere.
  EXPECT_EQ(Stored(), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(OtherProcessSees({1, 2, 3, 4, 5}), 0);

  table.ApplyCachedUpdates();
  EXPECT_FALSE(table.CachingUpdates());
  EXPECT_FALSE(table.CachedUpdatesModified());
  EXPECT_EQ(table.Handle(), own);
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"100", u"2", u"3", u"4", u"6"}));
  EXPECT_EQ(OtherProcessSees({100, 2, 3, 4, 6}), 0);
}

TEST_F(CachedUpdatesTest, CancelDropsTheChangesAndGivesBackFiltersRangeAndMasterLink) {
  MakeMasterDetail();
  Master->Open();
  Detail->Open();
  Detail->SetFilter(u"Beloeb > 1");
  Detail->SetFiltered(true);
  Detail->SetOnFilterRecord([this](TDataSet*, bool& Accept) {
    ++FilterCalls;
    Accept = true;
  });
  ASSERT_EQ(Column(*Detail, u"Beloeb"), (VS{u"2", u"4"}));

  Detail->BeginCachedUpdates();
  // Parked: the copy holds the visible records, unfiltered and unranged.
  EXPECT_EQ(Detail->MasterSource(), nullptr);
  EXPECT_FALSE(Detail->Filtered());
  EXPECT_EQ(Column(*Detail, u"Beloeb"), (VS{u"2", u"4"}));
  Detail->First();
  SetBeloeb(*Detail, 7);
  EXPECT_EQ(Column(*Detail, u"Beloeb"), (VS{u"7", u"4"}));

  Detail->CancelCachedUpdates();
  EXPECT_FALSE(Detail->CachingUpdates());
  EXPECT_EQ(Detail->MasterSource(), Sources.back().get());
  EXPECT_EQ(Detail->MasterFields(), u"Konto");
  EXPECT_EQ(Detail->Filter(), u"Beloeb > 1");
  EXPECT_TRUE(Detail->Filtered());
  ASSERT_TRUE(Detail->OnFilterRecord());
  // The range is the one that was in effect; the master is followed again.
  EXPECT_EQ(Column(*Detail, u"Beloeb"), (VS{u"2", u"4"}));
  FilterCalls = 0;
  Master->Next();
  EXPECT_EQ(Column(*Detail, u"Beloeb"), (VS{u"3", u"5"}));
  EXPECT_GT(FilterCalls, 0);
  EXPECT_EQ(Stored(), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

// A refresh refills the copy (its pending changes go); the filter and range
// set while caching hold after it, and cancelling afterwards works on live
// handles.
TEST_F(CachedUpdatesTest, RefreshRefillsTheCopyAndKeepsItsFiltersAndRange) {
  TMORVATTable& table = NewTable(u"Kladde");
  table.SetIndexName(u"KontoIdx");
  table.Open();
  table.BeginCachedUpdates();
  SetBeloeb(table, 50);
  table.SetFilter(u"Beloeb < 5");
  table.SetFiltered(true);
  table.SetRange({Variant(u"20")}, {Variant(u"20")});
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"1", u"3"}));

  table.Refresh();
  EXPECT_TRUE(table.CachingUpdates());
  EXPECT_FALSE(table.CachedUpdatesModified());
  EXPECT_TRUE(table.Filtered());
  EXPECT_TRUE(table.Ranged());
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"1", u"3"}));
  table.CancelRange();
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"2", u"4", u"1", u"3"}));
  table.SetFiltered(false);
  EXPECT_EQ(Column(table, u"Beloeb").size(), 5u);

  table.CancelCachedUpdates();
  EXPECT_FALSE(table.Filtered());
  EXPECT_FALSE(table.Ranged());
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"2", u"4", u"1", u"3", u"5"}));
}

// A detail closed while caching keeps its master link and filter: it opens
// again on the same records. The master's data source freed meanwhile is
// let go of.
TEST_F(CachedUpdatesTest, ClosingWhileCachingGivesBackTheParkedLinkAndFilter) {
  MakeMasterDetail();
  Master->Open();
  Detail->Open();
  Detail->SetFilter(u"Beloeb > 2");
  Detail->SetFiltered(true);
  ASSERT_EQ(Column(*Detail, u"Beloeb"), (VS{u"4"}));
  Detail->BeginCachedUpdates();
  SetBeloeb(*Detail, 9);
  Detail->Close();
  EXPECT_FALSE(Detail->CachingUpdates());
  EXPECT_EQ(Detail->MasterSource(), Sources.back().get());
  EXPECT_EQ(Detail->MasterFields(), u"Konto");
  EXPECT_EQ(Detail->Filter(), u"Beloeb > 2");
  EXPECT_TRUE(Detail->Filtered());
  Detail->Open();
  EXPECT_EQ(Column(*Detail, u"Beloeb"), (VS{u"4"}));

  Detail->BeginCachedUpdates();
  Sources.clear();
  Detail->CancelCachedUpdates();
  EXPECT_EQ(Detail->MasterSource(), nullptr);
  EXPECT_EQ(Column(*Detail, u"Beloeb"), (VS{u"4", u"3", u"5"}));
  Detail->BeginCachedUpdates();
  Detail->Close();
  EXPECT_EQ(Detail->MasterSource(), nullptr);
}

// A begin that fails after the filters were parked (here the
// resynchronisation, through a calculated field that raises once) gives them
// back, with the master link, and stays on the own cursor.
TEST_F(CachedUpdatesTest, AFailedBeginGivesBackWhatItParked) {
  MakeMasterDetail();
  Detail->FieldDefs().Update();
  for (int i = 0; i < Detail->FieldDefs().Count(); ++i)
    Detail->FieldDefs().Items(i)->CreateField(Detail);
  auto* twice = new TIntegerField(Detail);
  twice->SetFieldName(u"Dobbelt");
  twice->SetFieldKind(fkCalculated);
  twice->SetDataSet(Detail);
  Detail->OnCalcFields = [this](TDataSet* DataSet) {
    if (std::exchange(FailCalc, false)) throw EMORVATEngineError(ErrDuplicateKey, "fejl", {}, 0, 0);
    DataSet->FieldByName(u"Dobbelt")
        ->SetAsInteger(DataSet->FieldByName(u"Beloeb")->AsInteger() * 2);
  };
  Master->Open();
  Detail->Open();
  Detail->SetFilter(u"Beloeb > 2");
  Detail->SetFiltered(true);
  TMORVATCursor* own = Detail->Handle();
  FailCalc = true;
  EXPECT_EQ(EngineErrorOf([&] { Detail->BeginCachedUpdates(); }), ErrDuplicateKey);
  EXPECT_FALSE(Detail->CachingUpdates());
  EXPECT_EQ(Detail->Handle(), own);
  EXPECT_EQ(Detail->MasterSource(), Sources.back().get());
  EXPECT_EQ(Detail->Filter(), u"Beloeb > 2");
  EXPECT_TRUE(Detail->Filtered());
  EXPECT_EQ(Column(*Detail, u"Beloeb"), (VS{u"4"}));
  Master->Next();
  EXPECT_EQ(Column(*Detail, u"Dobbelt"), (VS{u"6", u"10"}));
}

// The copy is not encrypted; the table's own cursor answers.
TEST_F(CachedUpdatesTest, PasswordAndEncryptionComeFromTheOwnCursor) {
  mtest::ComponentsTest::MakeTable(*Db().Handle(), "Hemmelig", {10, 20}, "hemmelig");
  DefaultSession().AddPassword(u"hemmelig");
  TMORVATTable& table = NewTable(u"Hemmelig");
  table.Open();
  table.BeginCachedUpdates();
  EXPECT_FALSE(table.Handle()->Encrypted());
  EXPECT_TRUE(table.Encrypted());
  EXPECT_EQ(table.Password(), u"hemmelig");
  table.CancelCachedUpdates();
}

// ---------------------------------------------------------------------------
// Errors while applying

// The old record of a table with a memo is shown through BLOB copies of its
// own, gone once the handler has answered.
TEST_F(CachedUpdatesTest, TheOldRecordsBlobCopiesGoAfterTheHandler) {
  MakeTable("Notater",
            {mtest::FieldOf("Navn", dtString, 10), mtest::FieldOf("Note", dtBlob, 0, sbMemo)}, {},
            2, [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
              Cursor.PutField(1, Record, N == 1 ? "A" : "B");
              Cursor.OpenBlob(2, Record, BlobOpenWrite);
              Cursor.PutBlob(2, Record, 0, "tekst", 5);
            });
  TMORVATTable& table = NewTable(u"Notater");
  table.Open();
  TMORVATCursor* own = table.Handle();
  const auto openBlobs = [own] {
    int count = 0;
    std::int32_t handle = 0;
    TMORVATHandleObject* object = nullptr;
    while (own->Blobs().BlobBuffers().NextObject(handle, object))
      ++count;
    return count;
  };
  table.BeginCachedUpdates();
  table.Edit();
  table.FieldByName(u"Navn")->SetAsString(u"X");
  table.Post();
  ASSERT_EQ(ChangedElsewhere("Notater", 1, 1, "Y"), 0);
  int duringHandler = -1;
  table.OnCachedUpdateError = [&](TDataSet*, components::TMORVATRecord*, const std::exception&,
                                  TUpdateType, TUpdateAction& Action) {
    duringHandler = openBlobs();
    Action = uaSkip;
  };
  table.ApplyCachedUpdates();
  EXPECT_GT(duringHandler, 0);
  EXPECT_EQ(openBlobs(), 0);
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Y");
  EXPECT_EQ(table.FieldByName(u"Note")->AsString(), u"tekst");
}

// The memo of both records reaches the handler: the new value from the copy
// and the stored one as the old value, each of its own record, whatever the
// record's place in the table.
TEST_F(CachedUpdatesTest, TheHandlerReadsTheMemoOfBothRecords) {
  static constexpr std::string_view Notes[] = {"kort", "en noget laengere anden note",
                                               "den tredje og allersidste note i tabellen"};
  MakeTable("Notater",
            {mtest::FieldOf("Navn", dtString, 10), mtest::FieldOf("Note", dtBlob, 0, sbMemo)}, {},
            3, [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
              const std::string_view note = Notes[N - 1];
              Cursor.PutField(1, Record, N == 1 ? "A" : N == 2 ? "B" : "C");
              Cursor.OpenBlob(2, Record, BlobOpenWrite);
              Cursor.PutBlob(2, Record, 0, note.data(), static_cast<std::int32_t>(note.size()));
            });
  for (std::int32_t recNo = 1; recNo <= 3; ++recNo) {
    SCOPED_TRACE(recNo);
    TMORVATTable& table = NewTable(u"Notater");
    table.Open();
    table.BeginCachedUpdates();
    table.MoveBy(recNo - 1);
    table.Edit();
    table.FieldByName(u"Note")->SetAsString(u"ny note " + std::u16string(recNo, u'x'));
    table.Post();
    ASSERT_EQ(ChangedElsewhere("Notater", recNo, 1, "Y"), 0);
    int calls = 0;
    table.OnCachedUpdateError = [&](TDataSet*, components::TMORVATRecord* Record,
                                    const std::exception&, TUpdateType, TUpdateAction& Action) {
      ++calls;
      TField* note = Record->FieldByName(u"Note");
      EXPECT_EQ(note->AsString(), u"ny note " + std::u16string(recNo, u'x'));
      const std::string_view stored = Notes[recNo - 1];
      EXPECT_EQ(note->OldValue().AsText(), std::u16string(stored.begin(), stored.end()));
      EXPECT_EQ(Record->FieldByName(u"Navn")->OldValue().AsText(), u"Y");
      Action = uaSkip;
    };
    table.ApplyCachedUpdates();
    EXPECT_EQ(calls, 1);
    table.Close();
  }
}

// The handler sees the cached values through the wrapper, and the stored
// ones as old values; a value changed there goes with the retry.
TEST_F(CachedUpdatesTest, TheWrapperShowsBothRecordsAndItsChangeIsRetried) {
  TMORVATTable& table = NewTable(u"Kladde");
  table.Open();
  table.BeginCachedUpdates();
  table.Next();
  SetBeloeb(table, 102);
  const std::int32_t twenty = 20;
  ASSERT_EQ(ChangedElsewhere("Kladde", 2, 2, &twenty), 0);
  int calls = 0;
  table.OnCachedUpdateError = [&](TDataSet*, components::TMORVATRecord* Record,
                                  const std::exception&, TUpdateType, TUpdateAction& Action) {
    ++calls;
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Record->RecNo(), 2);
    EXPECT_EQ(Record->FieldByName(u"Beloeb")->AsInteger(), 102);
    EXPECT_EQ(Record->FieldByName(u"Beloeb")->OldValue().AsText(), u"20");
    EXPECT_EQ(Record->FieldByName(u"Konto")->AsString(), u"10");
    Record->SetFieldValue(u"Beloeb", Variant(55));
    Action = uaRetry;
  };
  table.ApplyCachedUpdates();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Stored(), (std::vector<std::int32_t>{1, 55, 3, 4, 5}));
}

struct TErrorCase {
  const char* Name;
  bool Handler;
  TUpdateAction Action;
  // Whether the apply raises 8708, and the amounts stored afterwards.
  bool Raises;
  std::vector<std::int32_t> Stored;
};

class CachedUpdateErrorTest : public CachedUpdatesTest,
                              public testing::WithParamInterface<TErrorCase> {};

// The copy changes records 1, 2 and 3 (physical order); another process
// changed record 2 (to 20) meanwhile, which fails with 8708. Caching ends
// in every case; the change before the failure stays applied.
TEST_P(CachedUpdateErrorTest, TheHandlersAnswerDecides) {
  const TErrorCase& c = GetParam();
  TMORVATTable& table = NewTable(u"Kladde");
  table.Open();  // primary order: the records as they lie
  table.BeginCachedUpdates();
  for (int i = 0; i < 3; ++i) {
    SetBeloeb(table, 101 + i);
    table.Next();
  }
  const std::int32_t twenty = 20;
  ASSERT_EQ(ChangedElsewhere("Kladde", 2, 2, &twenty), 0);
  std::vector<TMORVATErrorCode> seen;
  std::vector<TUpdateType> types;
  if (c.Handler) {
    table.OnCachedUpdateError = [&](TDataSet* Sender, components::TMORVATRecord*,
                                    const std::exception& E, TUpdateType UpdateType,
                                    TUpdateAction& Action) {
      EXPECT_EQ(Sender, &table);
      const auto* engine = dynamic_cast<const EMORVATEngineError*>(&E);
      seen.push_back(engine != nullptr ? engine->ErrorCode() : 0);
      types.push_back(UpdateType);
      EXPECT_EQ(Action, uaFail);
      // A retry goes through once more with the same answer, then skips.
      Action = c.Action == uaRetry && seen.size() > 1 ? uaSkip : c.Action;
    };
  }
  const TMORVATErrorCode raised = EngineErrorOf([&] { table.ApplyCachedUpdates(); });
  EXPECT_EQ(raised, c.Raises ? ErrRecordChanged : 0);
  EXPECT_FALSE(table.CachingUpdates());
  EXPECT_FALSE(table.Handle()->OnCacheError);
  EXPECT_EQ(Stored(), c.Stored);
  if (c.Handler) {
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), ErrRecordChanged);
    EXPECT_EQ(types.front(), utUpdate);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CachedUpdateErrorTest,
    testing::Values(TErrorCase{"Skip", true, uaSkip, false, {101, 20, 103, 4, 5}},
                    TErrorCase{"Applied", true, uaApplied, false, {101, 20, 103, 4, 5}},
                    TErrorCase{"Abort", true, uaAbort, false, {101, 20, 3, 4, 5}},
                    TErrorCase{"Fail", true, uaFail, true, {101, 20, 3, 4, 5}},
                    TErrorCase{"NoHandler", false, uaFail, true, {101, 20, 3, 4, 5}},
                    TErrorCase{"Retry", true, uaRetry, false, {101, 102, 103, 4, 5}}),
    [](const testing::TestParamInfo<TErrorCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace morvat
