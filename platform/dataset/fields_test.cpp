// The field classes: native forms, typed access and conversions, ranges,
// required and read-only fields, validation, change events and texts.

#include "platform/dataset/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/dataset/data_source.h"
#include "platform/dataset/dataset.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/numbers.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

using mtest::TMemoryColumn;
using mtest::TMemoryDataSet;
using mtest::TMemoryStore;

class Fields : public testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_shared<TMemoryStore>(std::vector<TMemoryColumn>{
        {u"I", ftInteger},
        {u"S", ftSmallint},
        {u"W", ftWord},
        {u"L", ftLargeint},
        {u"F", ftFloat},
        {u"C", ftCurrency},
        {u"B", ftBCD, 2},
        {u"Flag", ftBoolean},
        {u"D", ftDate},
        {u"T", ftTime},
        {u"DT", ftDateTime},
        {u"Name", ftString, 5, true},
        {u"Bin", ftBytes, 4},
        {u"VB", ftVarBytes, 6},
        {u"Memo", ftMemo},
    });
    const rtl::TDateTime day = rtl::EncodeDate(2024, 2, 29);
    const rtl::TDateTime time = rtl::EncodeTime(13, 45, 30, 250);
    store->AppendRow({Variant(42), Variant(-7), Variant(65535), Variant(std::int64_t{1} << 40),
                      Variant(2.5), Variant(1234567.5), Variant::FromCurrency(123400),
                      Variant(true), Variant::FromDate(day), Variant::FromDate(time),
                      Variant::FromDate(day + rtl::EncodeTime(13, 45, 0, 0)), Variant(u"abc"),
                      Variant::FromBytes("wxyz"), Variant::FromBytes("ab"),
                      Variant(u"\u00c6r\u00f8 \u4e2d")});
    Store = store;
    DS = new TMemoryDataSet(&Owner, store);
    DS->Open();
  }
  TField* F(const char16_t* Name) { return DS->FieldByName(Name); }
  TComponent Owner{nullptr};
  std::shared_ptr<TMemoryStore> Store;
  TMemoryDataSet* DS = nullptr;
};

// The fields read their values in the record buffers themselves where the
// dataset tells them where the values lie; a dataset that does not tell has
// every read go through its GetFieldData. Both must read the same, for
// every type, with values and null, while browsing, editing and inserting.
TEST_F(Fields, ReadsInTheBufferAndThroughTheDataSetAgree) {
  auto* through = new TMemoryDataSet(&Owner, Store);
  through->ReadThroughGetFieldData = true;
  through->Open();
  auto expectSame = [&](const char* Step) {
    SCOPED_TRACE(Step);
    ASSERT_EQ(DS->FieldCount(), through->FieldCount());
    for (int i = 0; i < DS->FieldCount(); ++i) {
      TField* a = DS->Fields()[i];
      TField* b = through->Fields()[i];
      SCOPED_TRACE(rtl::WideToAnsi(a->FieldName()));
      EXPECT_EQ(a->IsNull(), b->IsNull());
      EXPECT_TRUE(a->Value() == b->Value());
      EXPECT_EQ(a->DisplayText(), b->DisplayText());
      std::uint8_t nativeA[64] = {};
      std::uint8_t nativeB[64] = {};
      EXPECT_EQ(a->GetData(nativeA), b->GetData(nativeB));
      EXPECT_EQ(std::memcmp(nativeA, nativeB, sizeof nativeA), 0);
    }
  };
  auto each = [&](auto Step) {
    Step(DS);
    Step(through);
  };
  expectSame("browsing");
  EXPECT_EQ(DS->FieldByName(u"Name")->AsString(), u"abc");
  EXPECT_EQ(DS->FieldByName(u"I")->AsInteger(), 42);
  EXPECT_EQ(DS->FieldByName(u"L")->AsLargeInt(), std::int64_t{1} << 40);
  EXPECT_EQ(DS->FieldByName(u"D")->AsDateTime(), rtl::EncodeDate(2024, 2, 29));
  each([](TDataSet* D) {
    D->Edit();
    D->FieldByName(u"I")->Clear();
    D->FieldByName(u"Name")->SetAsString(u"abcde");  // the whole size, no terminator before
    D->FieldByName(u"F")->SetAsFloat(-0.25);
    D->FieldByName(u"D")->SetAsDateTime(rtl::EncodeDate(1, 1, 1));
  });
  expectSame("editing");
  EXPECT_TRUE(DS->FieldByName(u"I")->IsNull());
  EXPECT_EQ(DS->FieldByName(u"I")->AsInteger(), 0);
  EXPECT_EQ(DS->FieldByName(u"Name")->AsString(), u"abcde");
  each([](TDataSet* D) { D->Cancel(); });
  expectSame("cancelled");
  each([](TDataSet* D) { D->Insert(); });
  expectSame("inserting");
  EXPECT_TRUE(DS->FieldByName(u"Name")->IsNull());
  EXPECT_EQ(DS->FieldByName(u"Name")->AsString(), u"");
  each([](TDataSet* D) {
    D->FieldByName(u"Name")->SetAsString(u"");
    D->FieldByName(u"W")->SetAsInteger(7);
  });
  expectSame("inserted values");
  EXPECT_FALSE(DS->FieldByName(u"Name")->IsNull());
}

// The reads in place follow the state and the window: a filter's handler
// (dsFilter) reads the record it tests, not the active one; an empty window
// reads null while browsing and inserting; a read after the filter reads
// the active record again. Both ways must agree throughout.
TEST_F(Fields, ReadsInTheBufferFollowTheStateAndTheWindow) {
  for (int n : {43, 44})
    Store->AppendRow({Variant(n), Variant(), Variant(), Variant(), Variant(n - 44.5), Variant(),
                      Variant(), Variant(n == 44), Variant(), Variant(), Variant(),
                      Variant(n == 43 ? u"de" : u"fgh"), Variant(), Variant(), Variant()});
  DS->Close();
  auto* through = new TMemoryDataSet(&Owner, Store);
  through->ReadThroughGetFieldData = true;
  std::vector<std::string> seen[2];
  TMemoryDataSet* both[2] = {DS, through};
  for (int i = 0; i < 2; ++i) {
    TDataSet* d = both[i];
    d->SetOnFilterRecord([&seen, i](TDataSet* D, bool& Accept) {
      TField* number = D->FieldByName(u"I");
      seen[i].push_back(rtl::IntToStr(number->AsInteger()) + "/" +
                        rtl::WideToAnsi(D->FieldByName(u"Name")->AsString()) + "/" +
                        rtl::FloatToStr(D->FieldByName(u"F")->AsFloat()) + "/" +
                        (D->FieldByName(u"Flag")->AsBoolean() ? "T" : "F"));
      Accept = number->AsInteger() != 42;
    });
    d->SetFiltered(true);
    d->Open();
  }
  for (TMemoryDataSet* d : both) {
    EXPECT_EQ(d->FieldByName(u"I")->AsInteger(), 43);
    EXPECT_EQ(d->FieldByName(u"Name")->AsString(), u"de");
    EXPECT_EQ(d->FieldByName(u"F")->AsFloat(), -1.5);
    d->Next();  // the filter tests the next record while this one is active
    EXPECT_EQ(d->FieldByName(u"I")->AsInteger(), 44);
    EXPECT_TRUE(d->FieldByName(u"Flag")->AsBoolean());
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"42/abc/2.5/T", "43/de/-1.5/F", "44/fgh/-0.5/T"}));

  auto emptyStore = std::make_shared<TMemoryStore>(std::vector<TMemoryColumn>{
      {u"I", ftInteger}, {u"F", ftFloat}, {u"D", ftDate}, {u"Flag", ftBoolean}});
  TMemoryDataSet inPlace(nullptr, emptyStore);
  TMemoryDataSet general(nullptr, emptyStore);
  general.ReadThroughGetFieldData = true;
  for (TMemoryDataSet* d : {&inPlace, &general}) {
    d->Open();
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE(step == 0 ? "browsing an empty dataset" : "inserting into it");
      for (int i = 0; i < d->FieldCount(); ++i) EXPECT_TRUE(d->Fields()[i]->IsNull());
      EXPECT_EQ(d->FieldByName(u"I")->AsInteger(), 0);
      EXPECT_EQ(d->FieldByName(u"F")->AsFloat(), 0);
      EXPECT_EQ(d->FieldByName(u"D")->AsDateTime(), 0);
      EXPECT_FALSE(d->FieldByName(u"Flag")->AsBoolean());
      d->Insert();
    }
    d->FieldByName(u"I")->SetAsInteger(5);
    EXPECT_EQ(d->FieldByName(u"I")->AsInteger(), 5);
    d->Cancel();
    EXPECT_TRUE(d->FieldByName(u"I")->IsNull());
  }
}

TEST_F(Fields, EachTypeHasItsClassNativeFormAndTypedValues) {
  struct TCase {
    const char16_t* Name;
    int DataSize;
    const char16_t* Text;
    TVarKind Kind;
  };
  const TCase cases[] = {
      {u"I", 4, u"42", TVarKind::Integer},
      {u"S", 2, u"-7", TVarKind::SmallInt},
      {u"W", 2, u"65535", TVarKind::Word},
      {u"L", 8, u"1099511627776", TVarKind::Int64},
      {u"F", 8, u"2.5", TVarKind::Double},
      {u"C", 8, u"1234567.50", TVarKind::Double},  // money: its decimals
      {u"B", 34, u"12.34", TVarKind::Currency},
      {u"Flag", 2, u"True", TVarKind::Boolean},
      {u"D", 4, u"2/29/2024", TVarKind::Date},
      {u"T", 4, u"1:45:30 PM", TVarKind::Date},
      {u"DT", 8, u"2/29/2024 1:45:00 PM", TVarKind::Date},
      {u"Name", 12, u"abc", TVarKind::Text},
      {u"Bin", 4, u"(Bytes)", TVarKind::Array},
      {u"VB", 8, u"(VarBytes)", TVarKind::Array},
      {u"Memo", 0, u"\u00c6r\u00f8 \u4e2d", TVarKind::Text},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.Name));
    EXPECT_EQ(F(c.Name)->DataSize(), c.DataSize);
    EXPECT_EQ(F(c.Name)->Text(), c.Text);
    EXPECT_EQ(F(c.Name)->Value().Kind(), c.Kind);
  }
  EXPECT_NE(dynamic_cast<TSmallintField*>(F(u"S")), nullptr);
  EXPECT_NE(dynamic_cast<TCurrencyField*>(F(u"C")), nullptr);
  EXPECT_NE(dynamic_cast<TMemoField*>(F(u"Memo")), nullptr);
  EXPECT_EQ(F(u"C")->AsCurrency(), 12345675000);
  EXPECT_EQ(F(u"B")->AsCurrency(), 123400);
  EXPECT_EQ(F(u"D")->AsDateTime(), rtl::EncodeDate(2024, 2, 29));
  EXPECT_EQ(F(u"T")->AsDateTime(), rtl::EncodeTime(13, 45, 30, 250));
  EXPECT_EQ(F(u"I")->AsFloat(), 42.0);
  EXPECT_EQ(static_cast<TBinaryField*>(F(u"VB"))->AsBytes(), "ab");
  EXPECT_TRUE(F(u"Name")->Required());
  // Accessors a class does not have.
  EXPECT_THROW(F(u"Flag")->AsDateTime(), rtl::EDatabaseError);
  EXPECT_THROW(F(u"D")->AsBoolean(), rtl::EDatabaseError);
  // The memo is kept as UTF-8 by this dataset's memo conversion.
  const int memo = DS->Store().ColumnOf(u"Memo");
  std::uint32_t blob;
  std::memcpy(&blob, DS->Store().Record(0) + DS->Store().Offset(memo) + 1, 4);
  EXPECT_EQ(DS->Store().Blob(blob), "\xC3\x86r\xC3\xB8 \xE4\xB8\xAD");
}

// Floats written to integer fields round to the nearest integer, halves to
// even, also near the limits; a value that rounds past them is refused.
TEST_F(Fields, FloatsRoundHalvesToEvenWithinTheRange) {
  struct TCase {
    const char16_t* Field;
    double Value;
    std::int64_t Expected;  // the value before a refused write stays
    bool Refused;
  };
  const TCase cases[] = {
      {u"I", 0.5, 0, false},
      {u"I", 1.5, 2, false},
      {u"I", 2.5, 2, false},
      {u"I", -0.5, 0, false},
      {u"I", -1.5, -2, false},
      {u"I", -2.5, -2, false},
      {u"I", 0.49999999999999994, 0, false},
      {u"I", 2147483647.4, 2147483647, false},
      {u"I", 2147483647.5, 2147483647, true},
      {u"I", -2147483648.5, -2147483648, false},
      {u"L", 4503599627370495.5, 4503599627370496, false},  // the last halves
      {u"L", -4503599627370494.5, -4503599627370494, false},
      {u"L", 9007199254740993.0, 9007199254740992, false},  // beyond: integers already
      {u"L", 1e19, 9007199254740992, true},
  };
  DS->Edit();
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::FloatToStr(c.Value));
    if (c.Refused)
      EXPECT_THROW(F(c.Field)->SetAsFloat(c.Value), rtl::EDatabaseError);
    else
      F(c.Field)->SetAsFloat(c.Value);
    EXPECT_EQ(F(c.Field)->AsLargeInt(), c.Expected);
  }
  // A float read as a currency amount rounds at its fourth decimal.
  F(u"F")->SetAsFloat(0.03125);
  EXPECT_EQ(F(u"F")->AsCurrency(), 312);
  F(u"F")->SetAsFloat(-0.09375);
  EXPECT_EQ(F(u"F")->AsCurrency(), -938);
}

// A float field read as a currency amount, a 64-bit or a 32-bit integer
// rounds as nearbyint does (halves to even) and refuses a result outside
// the type's range: on both sides of 2^52, where doubles stop having
// fractions, and at the limits.
TEST_F(Fields, FloatsReadAsIntegersRoundAsNearbyint) {
  const double values[] = {0.00005,
                           0.00015,
                           -0.00025,
                           0.03125,
                           -0.09375,
                           2.5,
                           -3.5,
                           450359962737.04955,  // times 10000: just below 2^52
                           450359962737.0496,
                           -450359962737.0496,
                           4503599627370495.5,
                           -4503599627370496.5,
                           2147483647.4,
                           2147483647.5,
                           -2147483648.5,
                           -2147483649.0,
                           922337203685477.0,
                           922337203685477.6,
                           -922337203685477.5808,
                           9223372036854774784.0,
                           9223372036854775808.0,
                           1e300,
                           -1e300};
  const auto expected = [](double Value, double Min, double Max) -> std::optional<std::int64_t> {
    const double rounded = std::nearbyint(Value);
    if (!(rounded >= Min && rounded <= Max)) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
  };
  const auto read = [](auto Read) -> std::optional<std::int64_t> {
    try {
      return Read();
    } catch (const rtl::EDatabaseError&) {
      return std::nullopt;
    }
  };
  TField* f = F(u"F");
  DS->Edit();
  for (const double value : values) {
    SCOPED_TRACE(rtl::FloatToStr(value));
    f->SetAsFloat(value);
    EXPECT_EQ(read([&] { return f->AsCurrency(); }),
              expected(value * rtl::CurrencyScale, -9223372036854775808.0, 9223372036854774784.0));
    EXPECT_EQ(read([&] { return f->AsLargeInt(); }),
              expected(value, -9223372036854775808.0, 9223372036854774784.0));
    EXPECT_EQ(read([&] { return std::int64_t{f->AsInteger()}; }),
              expected(value, -2147483648.0, 2147483647.0));
  }
}

TEST_F(Fields, ConversionsRangesAndCutsOnWriting) {
  DS->Edit();
  F(u"I")->SetAsFloat(2.5);
  EXPECT_EQ(F(u"I")->AsInteger(), 2);
  F(u"I")->SetAsString(u" 17 ");
  EXPECT_EQ(F(u"I")->AsInteger(), 17);
  EXPECT_THROW(F(u"S")->SetAsInteger(40000), rtl::EDatabaseError);
  EXPECT_EQ(F(u"S")->AsInteger(), -7);
  EXPECT_THROW(F(u"W")->SetAsInteger(-1), rtl::EDatabaseError);
  static_cast<TIntegerField*>(F(u"I"))->MaxValue = 100;
  EXPECT_THROW(F(u"I")->SetAsInteger(101), rtl::EDatabaseError);
  F(u"I")->SetAsInteger(100);
  EXPECT_THROW(F(u"L")->AsInteger(), rtl::EDatabaseError);
  EXPECT_THROW(F(u"F")->SetAsFloat(std::nan("")), rtl::EDatabaseError);
  EXPECT_EQ(F(u"F")->AsFloat(), 2.5);
  F(u"B")->SetAsFloat(3.14159);
  EXPECT_EQ(F(u"B")->AsCurrency(), 31416);
  F(u"D")->SetAsDateTime(rtl::EncodeDate(2024, 3, 1) + 0.75);
  EXPECT_EQ(F(u"D")->AsDateTime(), rtl::EncodeDate(2024, 3, 1));       // the day alone
  EXPECT_THROW(F(u"D")->SetAsDateTime(-700000), rtl::EDatabaseError);  // before 0001-01-01
  EXPECT_EQ(F(u"D")->AsDateTime(), rtl::EncodeDate(2024, 3, 1));
  F(u"T")->SetAsDateTime(rtl::EncodeTime(23, 59, 59, 999));
  EXPECT_EQ(F(u"T")->AsDateTime(), rtl::EncodeTime(23, 59, 59, 999));
  static_cast<TBinaryField*>(F(u"Bin"))->SetAsBytes("123456");
  static_cast<TBinaryField*>(F(u"VB"))->SetAsBytes("abcdefgh");
  // A text longer than the field is cut inside its own form, never between
  // the halves of a surrogate pair.
  F(u"Name")->SetAsString(u"abcdefghij");
  EXPECT_EQ(F(u"Name")->AsString(), u"abcde");
  F(u"Name")->SetAsString(u"abcd\U0001F600");
  EXPECT_EQ(F(u"Name")->AsString(), u"abcd");
  DS->Post();
  EXPECT_EQ(F(u"I")->AsInteger(), 100);
  EXPECT_EQ(F(u"B")->AsString(), u"3.1416");
  EXPECT_EQ(static_cast<TBinaryField*>(F(u"Bin"))->AsBytes(), "1234");
  EXPECT_EQ(static_cast<TBinaryField*>(F(u"VB"))->AsBytes(), "abcdef");
  EXPECT_EQ(F(u"Name")->AsString(), u"abcd");
  EXPECT_EQ(F(u"D")->AsDateTime(), rtl::EncodeDate(2024, 3, 1));
}

// SetAsString of a string and of the same characters given where they lie
// (a literal) write the same value, or both refuse it, for every kind of
// field: the string field takes the characters in place, the others by way
// of a string.
TEST_F(Fields, TextsAsStringsAndAsCharactersWriteAlike) {
  struct Case {
    const char16_t* Field;
    const char16_t* Text;
  };
  const Case cases[] = {
      {u"Name", u""},
      {u"Name", u"abc"},
      {u"Name", u"abcde"},
      {u"Name", u"abcdefghij"},
      {u"Name", u"abcd\U0001F600"},
      {u"I", u" 17 "},
      {u"I", u"x"},
      {u"F", u"2.25"},
      {u"Flag", u"True"},
      {u"Memo", u"lang tekst"},
  };
  DS->Edit();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const Case& c = cases[i];
    TField* field = F(c.Field);
    field->Clear();
    bool stringRefused = false;
    try {
      field->SetAsString(std::u16string(c.Text));
    } catch (const rtl::Exception&) {
      stringRefused = true;
    }
    const std::u16string byString = field->AsString();
    field->Clear();
    bool charactersRefused = false;
    try {
      field->SetAsString(c.Text);
    } catch (const rtl::Exception&) {
      charactersRefused = true;
    }
    EXPECT_EQ(charactersRefused, stringRefused);
    EXPECT_EQ(field->AsString(), byString);
  }
  DS->Cancel();
}

TEST_F(Fields, ANullRequiredFieldFailsThePostAndNothingIsWritten) {
  DS->Insert();
  F(u"I")->SetAsInteger(5);
  try {
    DS->Post();
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'Name' must have a value");
  }
  EXPECT_EQ(DS->State(), dsInsert);
  EXPECT_EQ(DS->Store().Count(), 1);
  F(u"Name")->SetAsString(u"x");
  DS->Post();
  EXPECT_EQ(DS->Store().Count(), 2);
}

TEST_F(Fields, ReadOnlyValidationAndChangeEvents) {
  TDataSource source(nullptr);
  source.SetDataSet(DS);
  mtest::TSpyLink link;
  link.SetDataSource(&source);
  TField* name = F(u"Name");
  std::vector<std::u16string> validated;
  int changes = 0;
  name->OnValidate = [&](TField* Sender) {
    validated.push_back(Sender->AsString());  // the value being written
    if (Sender->AsString() == u"bad") throw rtl::EDatabaseError("refused");
  };
  name->OnChange = [&](TField*) { ++changes; };
  EXPECT_THROW(name->SetAsString(u"x"), rtl::EDatabaseError);  // browsing
  DS->Edit();
  link.Fields.clear();
  name->SetAsString(u"good");
  EXPECT_THROW(name->SetAsString(u"bad"), rtl::EDatabaseError);
  EXPECT_EQ(name->AsString(), u"good");
  EXPECT_EQ(validated, (std::vector<std::u16string>{u"good", u"bad"}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(link.Fields, std::vector<TField*>{name});
  EXPECT_TRUE(DS->Modified());
  name->SetReadOnly(true);
  try {
    name->SetAsString(u"other");
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'Name' cannot be modified");
  }
  EXPECT_EQ(name->AsString(), u"good");
  EXPECT_FALSE(name->CanModify());
  DS->Cancel();
  EXPECT_EQ(name->AsString(), u"abc");
}

TEST_F(Fields, DisplayFormatsAndTextsUnderDanishSettings) {
  const mtest::TDanishSettings danish;
  auto* amount = static_cast<TNumericField*>(F(u"C"));
  amount->DisplayFormat = u"###,###,##0.00";
  EXPECT_EQ(amount->DisplayText(), u"1.234.567,50");
  EXPECT_EQ(amount->Text(), u"1234567,50");  // for editing: no thousands
  auto* flag = static_cast<TBooleanField*>(F(u"Flag"));
  flag->SetDisplayValues(u"Ja;Nej");
  EXPECT_EQ(flag->DisplayText(), u"Ja");
  EXPECT_EQ(F(u"D")->DisplayText(), u"29-02-2024");
  DS->Edit();
  amount->SetAsFloat(-0.5);
  EXPECT_EQ(amount->DisplayText(), u"-0,50");
  flag->SetText(u"NEJ");
  EXPECT_EQ(flag->DisplayText(), u"Nej");
  F(u"F")->SetText(u"1,25");
  EXPECT_EQ(F(u"F")->AsFloat(), 1.25);
  F(u"D")->SetText(u"1-3-2024");
  EXPECT_EQ(F(u"D")->AsDateTime(), rtl::EncodeDate(2024, 3, 1));

  // Entries that are no values raise the conversion error naming the field,
  // and change nothing.
  struct TBad {
    const char16_t* Field;
    const char16_t* Text;
    const char* Message;
  };
  const TBad bad[] = {
      {u"F", u"1.25", "'1.25' is not a valid number for field 'F'"},
      {u"I", u"12x", "'12x' is not a valid integer value for field 'I'"},
      {u"Flag", u"m\u00e5ske", "'m\xE5ske' is not a valid value for the Boolean field 'Flag'"},
      {u"D", u"31-02-2024", "'31-02-2024' is not a valid date for field 'D'"},
      {u"T", u"25:00", "'25:00' is not a valid time for field 'T'"},
      {u"B", u"x", "'x' is not a valid number for field 'B'"},
  };
  for (const TBad& b : bad) {
    const Variant before = F(b.Field)->Value();
    try {
      F(b.Field)->SetText(b.Text);
      ADD_FAILURE() << b.Message;
    } catch (const rtl::EConvertError& e) {
      EXPECT_STREQ(e.what(), b.Message);
    }
    EXPECT_TRUE(F(b.Field)->Value() == before);
  }
  F(u"D")->SetText(u"");
  EXPECT_TRUE(F(u"D")->IsNull());
}

// A text read in place is found up to its terminator wherever it lies in the
// buffer (here at an odd offset) and whatever its characters, up to the
// whole size.
TEST(StringFieldInPlace, ReadsUpToTheTerminatorAtAnyLength) {
  const std::u16string texts[] = {
      u"",
      u"a",
      u"abc",
      u"abcd",
      u"abcde",
      u"abcdefgh",
      u"abcdefghijk",
      u"abcdefghijkl",  // the whole size
      u"\u8000\uffff\u0100\u0001\u00ff\U0001F600",
      std::u16string(u"ab\0cd", 5),  // ends at the first terminator
  };
  auto store = std::make_shared<TMemoryStore>(std::vector<TMemoryColumn>{
      {u"Pad", ftBytes, 1},
      {u"S", ftString, 12},
  });
  for (const std::u16string& text : texts)
    store->AppendRow({Variant::FromBytes("x"), Variant(text)});
  TComponent owner(nullptr);
  auto* inPlace = new TMemoryDataSet(&owner, store);
  auto* through = new TMemoryDataSet(&owner, store);
  through->ReadThroughGetFieldData = true;
  inPlace->Open();
  through->Open();
  ASSERT_EQ(store->Offset(1) % 2, 0);  // the text itself at an odd offset
  for (const std::u16string& text : texts) {
    const std::u16string expected = text.substr(0, text.find(u'\0'));
    SCOPED_TRACE(rtl::WideToAnsi(expected));
    EXPECT_EQ(inPlace->FieldByName(u"S")->AsString(), expected);
    EXPECT_EQ(through->FieldByName(u"S")->AsString(), expected);
    inPlace->Next();
    through->Next();
  }
  EXPECT_TRUE(inPlace->Eof());
}

// FieldByName keeps the fields of the last names it found: after a field is
// renamed, freed, taken away or another takes its name, no name finds a
// field that no longer has it or is gone.
TEST(FieldNames, FoundFieldsFollowRenamesAndRemovals) {
  TComponent owner(nullptr);
  auto store = std::make_shared<TMemoryStore>(
      std::vector<TMemoryColumn>{{u"A", ftInteger}, {u"B", ftInteger}});
  auto* ds = new TMemoryDataSet(&owner, store);
  const auto add = [&](const char16_t* Name) {
    auto field = std::make_unique<TIntegerField>(nullptr);
    field->SetFieldName(Name);
    field->SetDataSet(ds);
    return field;
  };
  std::unique_ptr<TIntegerField> a = add(u"A");
  std::unique_ptr<TIntegerField> b = add(u"B");
  EXPECT_EQ(ds->FieldByName(u"A"), a.get());
  EXPECT_EQ(ds->FieldByName(u"b"), b.get());
  EXPECT_EQ(ds->FindField(u"a"), a.get());

  a->SetFieldName(u"X");
  EXPECT_EQ(ds->FindField(u"A"), nullptr);
  EXPECT_EQ(ds->FieldByName(u"x"), a.get());
  b->SetFieldName(u"A");
  EXPECT_EQ(ds->FindField(u"A"), b.get());
  EXPECT_EQ(ds->FindField(u"b"), nullptr);

  b.reset();
  EXPECT_EQ(ds->FindField(u"A"), nullptr);
  EXPECT_THROW(ds->FieldByName(u"A"), rtl::EDatabaseError);
  std::unique_ptr<TIntegerField> c = add(u"A");
  EXPECT_EQ(ds->FieldByName(u"A"), c.get());
  ds->Fields()[0]->SetIndex(1);
  EXPECT_EQ(ds->FieldByName(u"A"), c.get());
  EXPECT_EQ(ds->FieldByName(u"X"), a.get());
  c->SetDataSet(nullptr);
  EXPECT_EQ(ds->FindField(u"A"), nullptr);
  EXPECT_EQ(c->DataSet(), nullptr);
}

}  // namespace
}  // namespace dataset
