// Filters, record searches and record counts of the engine datasets, and
// the parking of the filter and range state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "engine/components/dataset_test_fixture.h"
#include "engine/cursor/cursor_filters.h"
#include "platform/dataset/errors.h"

namespace {

using namespace morvat;
using dataset::foCaseInsensitive;
using dataset::foNoPartialCompare;

// The test dataset with the filter handles and the key buffers laid open.
class TFilterDataSet : public mtest::TTableDataSet {
 public:
  using TTableDataSet::TTableDataSet;
  std::int32_t ExprFilter() const { return FExprFilter; }
  std::int32_t FuncFilter() const { return FFuncFilter; }
  // Sets the range of Nummer from Low to High as the key operations leave
  // it: buffers 1 and 2 filled, the cursor's range set, 3 and 4 copies.
  void SetNumberRange(std::int32_t Low, std::int32_t High) {
    for (std::size_t i = 1; i <= 2; ++i) {
      TKeyBuffer& key = *FKeyBuffers[i];
      const std::int32_t value = i == 1 ? Low : High;
      Handle()->PutField(1, key.Record.data(), &value);
      key.Modified = true;
      key.FieldCount = 1;
    }
    Handle()->SetRange(false, FKeyBuffers[1]->Record.data(), 1, FKeyBuffers[2]->Record.data(), 1);
    *FKeyBuffers[3] = *FKeyBuffers[1];
    *FKeyBuffers[4] = *FKeyBuffers[2];
    First();
  }
  bool KeyModified(std::size_t Index) const { return FKeyBuffers[Index]->Modified; }
};

class DataSetFilterTest : public mtest::DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    dataset::SetApplicationExceptionHandler(
        [this](dataset::TObject*, std::exception_ptr E) { Handled.push_back(E); });
  }
  void TearDown() override {
    dataset::SetApplicationExceptionHandler(nullptr);
    Instance().SetFilterRecordCounts(true);
    FSets.clear();
    DataSetTest::TearDown();
  }

  TFilterDataSet& FilterTable(std::u16string_view Name = u"Kunder") {
    FSets.push_back(std::make_unique<TFilterDataSet>(nullptr, Db(), std::u16string(Name)));
    return *FSets.back();
  }
  static std::size_t CursorFilters(TMORVATDataSet& DataSet) {
    return DataSet.Handle()->Filters().Filters().size();
  }
  // The Nummer of every record the dataset shows, first to last.
  static std::vector<std::int32_t> Numbers(dataset::TDataSet& DataSet) {
    std::vector<std::int32_t> numbers;
    DataSet.First();
    while (!DataSet.Eof()) {
      numbers.push_back(DataSet.FieldByName(u"Nummer")->AsInteger());
      DataSet.Next();
    }
    return numbers;
  }
  // The customers a predicate selects, in the order of the primary index
  // (the order records were added).
  template <class TPred>
  static std::vector<std::int32_t> NumbersWhere(std::int32_t Count, TPred Pred) {
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = 1; n <= Count; ++n)
      if (Pred(n)) numbers.push_back(CustomerNumber(n));
    return numbers;
  }
  static std::string NameOf(std::int32_t N) { return "Kunde " + std::to_string((N * 31) % 997); }

  std::vector<std::exception_ptr> Handled;

 private:
  std::vector<std::unique_ptr<TFilterDataSet>> FSets;
};

// A Filter text makes no cursor filter until the dataset is filtered; the
// same text and options again keep the filter but still go to the first
// record, and so does Filtered := True on a filtered dataset.
TEST_F(DataSetFilterTest, FilterIsMadeWhenFilteredAndKeptForTheSameText) {
  MakeCustomers(200);
  TFilterDataSet& table = FilterTable();
  table.Open();
  table.SetFilter(u"Aktiv = True");
  EXPECT_EQ(CursorFilters(table), 0u);
  EXPECT_EQ(table.ExprFilter(), 0);

  table.SetFiltered(true);
  EXPECT_EQ(CursorFilters(table), 1u);
  const std::int32_t handle = table.ExprFilter();
  EXPECT_NE(handle, 0);
  EXPECT_EQ(Numbers(table), NumbersWhere(200, [](std::int32_t n) { return n % 2 == 1; }));

  table.Last();
  table.SetFilter(u"Aktiv = True");
  EXPECT_EQ(table.ExprFilter(), handle);
  EXPECT_EQ(CursorFilters(table), 1u);
  EXPECT_TRUE(table.Bof());
  EXPECT_EQ(table.FieldByName(u"Nummer")->AsInteger(), CustomerNumber(1));

  table.Last();
  table.SetFiltered(true);
  EXPECT_TRUE(table.Bof());
  EXPECT_EQ(table.ExprFilter(), handle);

  // A new text replaces the filter.
  table.SetFilter(u"Aktiv = False");
  EXPECT_NE(table.ExprFilter(), handle);
  EXPECT_EQ(CursorFilters(table), 1u);
  EXPECT_EQ(table.RecordCount(), 100);

  table.SetFiltered(false);
  EXPECT_EQ(table.RecordCount(), 200);
}

// The filter options: case and the partial match of a trailing "*".
TEST_F(DataSetFilterTest, FilterOptionsGoToTheCursorFilter) {
  MakeTable("Navne", {mtest::FieldOf("Nummer", dtInteger), mtest::FieldOf("Navn", dtString, 20)},
            {}, 5, [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
              static const char* const names[] = {"KUNDE", "kunde", "Smith", "Sm*", "Small"};
              Cursor.PutField(1, Record, &N);
              Cursor.PutField(2, Record, names[N - 1]);
            });
  struct TCase {
    std::u16string Filter;
    dataset::TFilterOptions Options;
    std::vector<std::int32_t> Expected;
  } const cases[] = {
      {u"Navn = 'kunde'", 0, {2}},
      {u"Navn = 'kunde'", foCaseInsensitive, {1, 2}},
      {u"Navn = 'Sm*'", 0, {3, 4, 5}},
      {u"Navn = 'Sm*'", foNoPartialCompare, {4}},
      {u"Navn = 'sm*'", foCaseInsensitive | foNoPartialCompare, {4}},
  };
  TFilterDataSet& table = FilterTable(u"Navne");
  table.Open();
  table.SetFiltered(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::string(c.Filter.begin(), c.Filter.end()) << " options " << c.Options);
    table.SetFilter(c.Filter);
    table.SetFilterOptions(c.Options);
    EXPECT_EQ(Numbers(table), c.Expected);
  }
}

// FindFirst .. FindPrior on an unfiltered dataset search through the Filter
// text and leave the dataset unfiltered; a miss fires BeforeScroll only.
TEST_F(DataSetFilterTest, RecordSearchesUseTheFilterWhileUnfiltered) {
  MakeCustomers(50);
  TFilterDataSet& table = FilterTable();
  int before = 0;
  int after = 0;
  table.BeforeScroll = [&](dataset::TDataSet*) { ++before; };
  table.AfterScroll = [&](dataset::TDataSet*) { ++after; };
  table.Open();
  table.SetFilter(u"Beloeb >= 5 and Beloeb < 6");  // records 20 to 23
  auto current = [&] { return table.FieldByName(u"Nummer")->AsInteger(); };

  struct TStep {
    const char* Name;
    bool (dataset::TDataSet::*Find)();
    std::int32_t Record;
  } const steps[] = {{"FindFirst", &dataset::TDataSet::FindFirst, 20},
                     {"FindNext", &dataset::TDataSet::FindNext, 21},
                     {"FindLast", &dataset::TDataSet::FindLast, 23},
                     {"FindPrior", &dataset::TDataSet::FindPrior, 22}};
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    before = after = 0;
    EXPECT_TRUE((table.*step.Find)());
    EXPECT_EQ(current(), CustomerNumber(step.Record));
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_FALSE(table.Filtered());
    EXPECT_EQ(table.RecordCount(), 50);
  }
  // Unfiltered again: the records around are all there.
  table.Next();
  table.Next();
  EXPECT_EQ(current(), CustomerNumber(24));

  table.SetFilter(u"Beloeb > 1000");
  before = after = 0;
  EXPECT_FALSE(table.FindFirst());
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(current(), CustomerNumber(24));
  EXPECT_EQ(table.RecordCount(), 50);
}

// A record search from a record that the search's filter leaves out goes
// from that record's place: FindNext finds the first record after it that
// passes, FindPrior the last one before it.
TEST_F(DataSetFilterTest, RecordSearchesGoFromThePlaceOfARecordTheFilterLeavesOut) {
  MakeAccounts();  // Kladde: Beloeb 1 to 5 in this order
  TFilterDataSet& table = FilterTable(u"Kladde");
  table.Open();
  struct TCase {
    std::string Filter;
    std::int32_t From;
    bool Forward;
    std::int32_t Found;  // 0: nothing found, the dataset stays
  } const cases[] = {
      {"Beloeb > 2", 1, true, 3},
      {"Beloeb = 5", 1, true, 5},
      {"Beloeb = 2 or Beloeb = 4", 3, true, 4},
      {"Beloeb > 5", 1, true, 0},
      {"Beloeb > 2", 3, true, 4},
      {"Beloeb < 3", 5, false, 2},
      {"Beloeb = 1", 4, false, 1},
      {"Beloeb = 2 or Beloeb = 4", 3, false, 2},
      {"Beloeb > 3", 2, false, 0},
      {"Beloeb < 4", 3, false, 2},
  };
  const auto amount = [&] { return table.FieldByName(u"Beloeb")->AsInteger(); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.Filter << (c.Forward ? ", FindNext" : ", FindPrior") << " from " << c.From);
    table.SetFilter(u"");
    for (table.First(); amount() != c.From; table.Next()) {
    }
    table.SetFilter(std::u16string(c.Filter.begin(), c.Filter.end()));
    EXPECT_EQ(c.Forward ? table.FindNext() : table.FindPrior(), c.Found != 0);
    EXPECT_EQ(amount(), c.Found != 0 ? c.Found : c.From);
    EXPECT_FALSE(table.Filtered());
  }
}

// RecordCount and FilterRecordCount under both settings of the engine's
// FilterRecordCounts, with IsSequenced.
TEST_F(DataSetFilterTest, RecordCountsFollowFilterRecordCounts) {
  MakeCustomers(100);
  struct TCase {
    bool FilterRecordCounts;
    bool Filtered;
    int RecordCount;
    int FilterRecordCount;
    bool Sequenced;
  } const cases[] = {
      {false, true, 100, 50, true},
      {true, true, 50, 50, false},
      {false, false, 100, 100, true},
      {true, false, 100, 100, true},
  };
  TFilterDataSet& table = FilterTable();
  table.SetFilter(u"Aktiv = True");
  table.Open();
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "FilterRecordCounts " << c.FilterRecordCounts << " Filtered " << c.Filtered);
    Instance().SetFilterRecordCounts(c.FilterRecordCounts);
    table.SetFiltered(c.Filtered);
    EXPECT_EQ(table.RecordCount(), c.RecordCount);
    EXPECT_EQ(table.FilterRecordCount(), c.FilterRecordCount);
    EXPECT_EQ(table.IsSequenced(), c.Sequenced);
  }
  table.Close();
  EXPECT_FALSE(table.IsSequenced());
  EXPECT_THROW(table.RecordCount(), rtl::EDatabaseError);
  EXPECT_THROW(table.FilterRecordCount(), rtl::EDatabaseError);
}

TEST_F(DataSetFilterTest, OptimizeLevelIsFullForAnIndexedEqualityAndNoneForAFunction) {
  MakeCustomers(100);
  TFilterDataSet& table = FilterTable();
  table.Open();
  EXPECT_EQ(table.FilterOptimizeLevel(), foNone);
  table.SetFilter(u"Nummer = 7919");
  table.SetFiltered(true);
  EXPECT_EQ(table.FilterOptimizeLevel(), foFull);
  EXPECT_EQ(table.RecordCount(), 1);
  table.SetFilter({});
  table.SetOnFilterRecord([](dataset::TDataSet*, bool& Accept) { Accept = true; });
  EXPECT_EQ(table.FilterOptimizeLevel(), foNone);
  EXPECT_GE(table.FilterExecutionTime(), 0.0);
}

// OnFilterRecord reads the record through the fields in dsFilter; a
// handler that raises hands its exception to the application's handler and
// the record passes.
TEST_F(DataSetFilterTest, OnFilterRecordReadsTheRecordAndAFailurePasses) {
  MakeCustomers(60);
  TFilterDataSet& table = FilterTable();
  table.Open();
  int calls = 0;
  table.SetOnFilterRecord([&](dataset::TDataSet* DataSet, bool& Accept) {
    ++calls;
    EXPECT_EQ(DataSet->State(), dataset::dsFilter);
    const std::int32_t nummer = DataSet->FieldByName(u"Nummer")->AsInteger();
    if (nummer % 10 == 3) throw rtl::Exception("no answer for this one");
    Accept = nummer % 2 == 0;
  });
  EXPECT_EQ(calls, 0);  // not filtered yet
  table.SetFiltered(true);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(Numbers(table), NumbersWhere(60, [](std::int32_t n) {
              return CustomerNumber(n) % 2 == 0 || CustomerNumber(n) % 10 == 3;
            }));
  const auto failures = static_cast<std::size_t>(
      NumbersWhere(60, [](std::int32_t n) { return CustomerNumber(n) % 10 == 3; }).size());
  EXPECT_GE(Handled.size(), failures);
  EXPECT_EQ(table.State(), dataset::dsBrowse);
}

// The cursor's record during a filter call has no calculated fields: a
// calculated field reads as null there and a write is refused, and neither
// touches bytes past the cursor's record (the sanitizers watch).
TEST_F(DataSetFilterTest, CalculatedFieldsInTheFilterHandlerStayInsideTheRecord) {
  MakeCustomers(20);
  TFilterDataSet& table = FilterTable();
  dataset::TIntegerField& doubled = WithDoubledNumber(table);
  bool readNull = true;
  int refused = 0;
  table.SetOnFilterRecord([&](dataset::TDataSet* DataSet, bool& Accept) {
    readNull = readNull && doubled.IsNull();
    try {
      doubled.SetAsInteger(5);
    } catch (const rtl::EDatabaseError&) {
      ++refused;
    }
    Accept = DataSet->FieldByName(u"Nummer")->AsInteger() > 5000;
  });
  table.SetFiltered(true);
  table.Open();
  EXPECT_TRUE(readNull);
  EXPECT_GT(refused, 0);
  const std::vector<std::int32_t> expected =
      NumbersWhere(20, [](std::int32_t n) { return CustomerNumber(n) > 5000; });
  EXPECT_EQ(Numbers(table), expected);
  table.First();
  EXPECT_EQ(doubled.AsInteger(), expected.front() * 2);
}

// Both filters together; a record edited so that it no longer passes goes;
// a matching record another process adds comes after a refresh.
TEST_F(DataSetFilterTest, BothFiltersFollowEditsHereAndInAnotherProcess) {
  MakeCustomers(40);
  TFilterDataSet& table = FilterTable();
  table.SetFilter(u"Aktiv = True");
  table.SetOnFilterRecord([](dataset::TDataSet* DataSet, bool& Accept) {
    Accept = DataSet->FieldByName(u"Nummer")->AsInteger() < 5000;
  });
  table.SetFiltered(true);
  table.Open();
  std::vector<std::int32_t> expected =
      NumbersWhere(40, [](std::int32_t n) { return n % 2 == 1 && CustomerNumber(n) < 5000; });
  ASSERT_GE(expected.size(), 2u);
  EXPECT_EQ(Numbers(table), expected);

  table.First();
  table.Edit();
  table.FieldByName(u"Aktiv")->SetAsBoolean(false);
  table.Post();
  expected.erase(expected.begin());
  EXPECT_EQ(table.RecordCount(), static_cast<int>(expected.size()));
  EXPECT_EQ(Numbers(table), expected);

  EXPECT_EQ(InAnotherProcess("Kunder", /*Exclusive=*/false,
                             [](TMORVATCursor& Cursor) {
                               std::vector<std::uint8_t> record(
                                   static_cast<std::size_t>(Cursor.RecordSize()));
                               Cursor.InitRecord(record.data());
                               const std::int32_t nummer = 10;
                               const std::uint16_t aktiv = 1;
                               Cursor.PutField(1, record.data(), &nummer);
                               Cursor.PutField(2, record.data(), "Ny");
                               Cursor.PutField(7, record.data(), &aktiv);
                               Cursor.AppendRecord(record.data(), true, true, false, false, false);
                             }),
            0);
  table.Refresh();
  expected.push_back(10);
  EXPECT_EQ(Numbers(table), expected);
}

// A text the engine refuses raises 10051 naming the table and changes
// nothing: not the handles, not the text, not Filtered.
TEST_F(DataSetFilterTest, RefusedTextsChangeNothing) {
  MakeCustomers(30);
  TFilterDataSet& table = FilterTable();
  table.Open();
  table.SetFilter(u"Aktiv = True");
  table.SetFiltered(true);
  const std::int32_t handle = table.ExprFilter();
  const std::u16string deep =
      std::u16string(100000, u'(') + u"Aktiv" + std::u16string(100000, u')');
  for (const std::u16string& text :
       {std::u16string(u"Nummer +"), std::u16string(u"Nummer + 1"), std::u16string(u"Beloeb"),
        std::u16string(u"Ukendt = 1"), deep}) {
    SCOPED_TRACE(std::string(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 20)));
    try {
      table.SetFilter(text);
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrFilterError);
      EXPECT_EQ(E.ErrorTableName(), "Kunder");
    }
    EXPECT_EQ(table.Filter(), u"Aktiv = True");
    EXPECT_EQ(table.ExprFilter(), handle);
    EXPECT_EQ(CursorFilters(table), 1u);
    EXPECT_EQ(table.RecordCount(), 15);
  }
  try {
    table.SetFilter(u"Nummer + 1");
  } catch (const EMORVATEngineError& E) {
    EXPECT_NE(E.Message().find("filter expression must be a boolean expression"),
              std::string::npos);
  }

  // Set while unfiltered, refused when the filters are made: Filtered
  // stays off and no filter stays behind; setting it again raises again.
  table.SetFiltered(false);
  table.SetFilter(u"Nummer + 1");
  table.SetOnFilterRecord([](dataset::TDataSet*, bool& Accept) { Accept = false; });
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(mtest::EngineErrorOf([&] { table.SetFiltered(true); }), ErrFilterError);
    EXPECT_FALSE(table.Filtered());
    EXPECT_EQ(table.RecordCount(), 30);
    EXPECT_FALSE(table.Handle()->FiltersInEffect());
  }
}

// Parking: SaveFilterState, SuspendFilters and RestoreFilterState give back
// the text, options, Filtered, OnFilterRecord, both handles and the range;
// the restored function filter still filters when the cursor builds it again.
TEST_F(DataSetFilterTest, ParkedFilterStateComesBackWhole) {
  MakeCustomers(100);
  TFilterDataSet& table = FilterTable();
  table.IndexName = u"Nummer";
  table.Open();
  table.SetFilter(u"aktiv = true");
  table.SetFilterOptions(foCaseInsensitive);
  table.SetOnFilterRecord([](dataset::TDataSet* DataSet, bool& Accept) {
    Accept = DataSet->FieldByName(u"Nummer")->AsInteger() % 3 != 0;
  });
  table.SetFiltered(true);
  table.SetNumberRange(1000, 6000);
  const std::vector<std::int32_t> before = Numbers(table);
  ASSERT_FALSE(before.empty());
  const std::int32_t expr = table.ExprFilter();
  const std::int32_t func = table.FuncFilter();

  table.SaveFilterState();
  EXPECT_FALSE(table.Filtered());
  EXPECT_TRUE(table.Filter().empty());
  EXPECT_EQ(table.FilterOptions(), 0u);
  EXPECT_FALSE(table.OnFilterRecord());
  EXPECT_FALSE(table.KeyModified(1));
  table.SuspendFilters();
  EXPECT_FALSE(table.Handle()->RangeInEffect());

  table.RestoreFilterState();
  EXPECT_TRUE(table.Filtered());
  EXPECT_EQ(table.Filter(), u"aktiv = true");
  EXPECT_EQ(table.FilterOptions(), static_cast<dataset::TFilterOptions>(foCaseInsensitive));
  EXPECT_TRUE(table.OnFilterRecord());
  EXPECT_EQ(table.ExprFilter(), expr);
  EXPECT_EQ(table.FuncFilter(), func);
  EXPECT_TRUE(table.Handle()->RangeInEffect());
  EXPECT_TRUE(table.KeyModified(1));
  EXPECT_TRUE(table.KeyModified(3));
  EXPECT_EQ(Numbers(table), before);

  // Built again, the function filter asks the handler.
  table.Refresh();
  EXPECT_EQ(Numbers(table), before);
}

}  // namespace
