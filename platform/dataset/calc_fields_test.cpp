// Calculated and lookup fields: their area in the record buffers, when they
// are computed, and buffers that lack the area.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataset/data_source.h"
#include "platform/dataset/dataset.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

using mtest::MakeStore;
using mtest::TMemoryColumn;
using mtest::TMemoryDataSet;
using mtest::TMemoryStore;

// The field is attached to the dataset last, so the dataset receives it with name, kind and size
// already set. A negative Size skips SetSize and leaves the class's own size, while 0 is passed
// on.
template <class TFieldClass>
TFieldClass* AddField(TDataSet* DataSet, const char16_t* Name, TFieldKind Kind, int Size = -1) {
  auto* field = new TFieldClass(DataSet);
  field->SetFieldName(Name);
  field->SetFieldKind(Kind);
  if (Size >= 0) field->SetSize(Size);
  field->SetDataSet(DataSet);
  return field;
}

class CalcFields : public testing::Test {
 protected:
  void SetUp() override {
    auto names = std::make_shared<TMemoryStore>(
        std::vector<TMemoryColumn>{{u"Key", ftInteger}, {u"Name", ftString, 10}});
    // The name ends in one digit character, u'0' + i, so key 5 gives "Person5"; the scheme holds
    // for keys up to 9.
    for (int i = 1; i <= 5; ++i)
      names->AppendRow({Variant(i), Variant(u"Person" + std::u16string(1, u'0' + i))});
    Other = new TMemoryDataSet(&Owner, names);
    Other->Open();

    DS = new TMemoryDataSet(&Owner, MakeStore(5));
    Id = AddField<TIntegerField>(DS, u"Id", fkData);
    Amount = AddField<TCurrencyField>(DS, u"Amount", fkData);
    Twice = AddField<TFloatField>(DS, u"Twice", fkCalculated);
    Tag = AddField<TStringField>(DS, u"Tag", fkCalculated, 5);
    // A lookup field: the record's Id is sought in the Key column of Other, and Name from the
    // record found becomes the value. Person is declared as TStringField because these properties
    // are set on it directly.
    Person = AddField<TStringField>(DS, u"Person", fkLookup, 10);
    Person->KeyFields = u"Id";
    Person->SetLookupDataSet(Other);
    Person->LookupKeyFields = u"Key";
    Person->LookupResultField = u"Name";
    // The state is recorded before the fields are set, so States holds one entry for each run of
    // the handler, and its size serves the tests as a counter.
    DS->OnCalcFields = [this](TDataSet* DataSet) {
      States.push_back(DataSet->State());
      Twice->SetAsFloat(Amount->AsFloat() * 2);
      Tag->SetAsString(u"T" + Id->AsString());
    };
    // A window of three records on a store of five keeps opening from fetching everything, which
    // lets the tests tell a fetch from a move inside the window.
    Link.SetBufferCount(3);
    Link.SetDataSource(&Source);
    Source.SetDataSet(DS);
  }

  // Members are destroyed in reverse order: Link, then Source, then Owner with both datasets, and
  // States last. The OnCalcFields handler appends to States through this, so the vector must
  // outlive the datasets.
  std::vector<TDataSetState> States;
  TComponent Owner{nullptr};
  TDataSource Source{nullptr};
  mtest::TSpyLink Link;
  TMemoryDataSet* Other = nullptr;
  TMemoryDataSet* DS = nullptr;
  TField* Id = nullptr;
  TField* Amount = nullptr;
  TField* Twice = nullptr;
  TField* Tag = nullptr;
  TStringField* Person = nullptr;
};

TEST_F(CalcFields, EachHasAFlagByteAndItsValueInTheCalculatedArea) {
  DS->Open();
  EXPECT_FALSE(DS->DefaultFields());
  EXPECT_EQ(DS->FieldCount(), 5);  // only the persistent fields
  // Each field takes one flag byte plus its value: Twice 1 + 8, Tag 1 + 12 for (5 + 1) two-byte
  // characters, Person 1 + 22 for (10 + 1). Tag therefore starts at 9, Person at 22, and the area
  // is 45 bytes.
  EXPECT_EQ(Twice->Offset(), 0);
  EXPECT_EQ(Tag->Offset(), 1 + 8);
  EXPECT_EQ(Person->Offset(), 1 + 8 + 1 + 12);
  EXPECT_EQ(DS->CalcFieldsSize(), 1 + 8 + 1 + 12 + 1 + 22);
  EXPECT_EQ(Twice->FieldNo(), -1);
  EXPECT_EQ(Id->FieldNo(), 1);
}

TEST_F(CalcFields, ComputedForEachFetchedRecordAndAfterAChangeWhileEditing) {
  DS->Open();
  EXPECT_EQ(States, std::vector<TDataSetState>(3, dsCalcFields));  // the window's records
  // Moving from record 1 to record 5 brings in records 4 and 5, so the three calculations become
  // five. The window then holds 3 to 5, which is why Prior needs no fetch.
  DS->MoveBy(4);
  EXPECT_EQ(States.size(), 5u);
  EXPECT_EQ(Twice->AsFloat(), 15.0);
  EXPECT_EQ(Tag->AsString(), u"T5");
  EXPECT_EQ(Person->AsString(), u"Person5");
  DS->Prior();
  EXPECT_EQ(States.size(), 5u);  // no fetch, no calculation
  EXPECT_EQ(Tag->AsString(), u"T4");

  DS->Edit();
  Amount->SetAsFloat(10);
  EXPECT_EQ(Twice->AsFloat(), 20.0);
  // With automatic calculation off, changing Amount to 11 leaves Twice at 20 until the record is
  // posted.
  DS->AutoCalcFields = false;
  Amount->SetAsFloat(11);
  EXPECT_EQ(Twice->AsFloat(), 20.0);
  DS->Post();  // the post refetches: calculated again
  EXPECT_EQ(Twice->AsFloat(), 22.0);
  EXPECT_THROW(Twice->SetAsFloat(1), rtl::EDatabaseError);  // outside OnCalcFields

  // A key without match leaves the lookup field null.
  Other->Close();
  // The missing match comes from closing the lookup dataset, so after the refresh there is no
  // record to take Name from.
  DS->Refresh();
  EXPECT_TRUE(Person->IsNull());
}

TEST_F(CalcFields, ABufferWithoutTheAreaIsNeitherReadNorWrittenPastItsEnd) {
  std::vector<std::string> handled;
  const TExceptionHandler previous =
      SetApplicationExceptionHandler([&](TObject*, std::exception_ptr E) {
        try {
          std::rethrow_exception(E);
        } catch (const std::exception& e) {
          handled.push_back(e.what());
        }
      });
  DS->Open();
  bool nullSeen = false;
  // The filter tests the store's own record, which has no calculated-field
  // area: reads find no value, writes are refused, the record passes.
  DS->SetOnFilterRecord([&](TDataSet*, bool& Accept) {
    // The reads come first because the write to Tag raises and ends the handler. Accept = false is
    // thus not reached; if it were, the count below would be 0 and not 5.
    nullSeen = Twice->IsNull() && Tag->AsString().empty();
    Tag->SetAsString(u"x");
    Accept = false;
  });
  DS->SetFiltered(true);
  EXPECT_EQ(DS->RecordCount(), 5);  // a failed filter handler lets the record pass
  // The handler captures a local vector by reference, so it is taken out before the assertions,
  // one of which can leave the test early.
  SetApplicationExceptionHandler(previous);
  EXPECT_TRUE(nullSeen);
  ASSERT_FALSE(handled.empty());
  EXPECT_EQ(handled[0], "The record buffer has no room for the calculated field 'Tag'");
}

}  // namespace
}  // namespace dataset
