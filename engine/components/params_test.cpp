// Parameter values: types set by the accessors, the shared value of items of
// one name, the buffer form against golden bytes, the engine's slot, and
// values that do not fit.

#include "engine/components/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/components/components_test_fixture.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/fields.h"
#include "platform/dataset/params.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode_text.h"
#include "testing/temp_dir.h"

namespace morvat {
namespace {

using namespace dataset;
using namespace mtest;
using TBytes = std::vector<std::uint8_t>;

// The buffer gets exactly GetDataSize bytes, prefilled with 0xCC, so a byte that GetData fails to
// write shows up in the comparison instead of passing as a zero.
TBytes DataOf(const TMORVATParam& Param) {
  TBytes bytes(static_cast<std::size_t>(Param.GetDataSize()), 0xCC);
  Param.GetData(bytes);
  return bytes;
}

// 34 bytes of BCD: precision 32, the sign and places byte, then the 16 bytes
// of 32 digits given and 16 zero bytes.
TBytes Bcd(std::uint8_t SignPlaces, const TBytes& Digits) {
  // Two leading bytes and 16 digit bytes make 18, so the resize appends the 16 zero bytes. Callers
  // pass 4 as SignPlaces for a positive value with four decimals and 0x84 for a negative one.
  TBytes bytes = {32, SignPlaces};
  bytes.insert(bytes.end(), Digits.begin(), Digits.end());
  bytes.resize(34, 0);
  return bytes;
}

// Runs one row per typed setter on a fresh collection. Currency and BCD arguments are counted in
// ten-thousandths, so 15000 stands for 1.5.
TEST(ParamTest, TypedSettersSetTypeBoundAndValue) {
  struct TCase {
    const char* Name;
    std::function<void(TMORVATParam&)> Set;
    TFieldType DataType;
  };
  const TCase cases[] = {
      {"AsBoolean", [](TMORVATParam& P) { P.SetAsBoolean(true); }, ftBoolean},
      {"AsFloat", [](TMORVATParam& P) { P.SetAsFloat(1.5); }, ftFloat},
      {"AsCurrency", [](TMORVATParam& P) { P.SetAsCurrency(15000); }, ftCurrency},
      {"AsBCD", [](TMORVATParam& P) { P.SetAsBCD(15000); }, ftBCD},
      {"AsInteger", [](TMORVATParam& P) { P.SetAsInteger(5); }, ftInteger},
      {"AsWord", [](TMORVATParam& P) { P.SetAsWord(65535); }, ftWord},
      {"AsSmallInt", [](TMORVATParam& P) { P.SetAsSmallInt(-2); }, ftSmallint},
      {"AsLargeInt", [](TMORVATParam& P) { P.SetAsLargeInt(1LL << 40); }, ftLargeint},
      {"AsString", [](TMORVATParam& P) { P.SetAsString(u"abc"); }, ftString},
      {"AsMemo", [](TMORVATParam& P) { P.SetAsMemo(u"abc"); }, ftMemo},
      {"AsBlob", [](TMORVATParam& P) { P.SetAsBlob("a\0b"); }, ftBlob},
      {"AsDate", [](TMORVATParam& P) { P.SetAsDate(45000); }, ftDate},
      {"AsTime", [](TMORVATParam& P) { P.SetAsTime(0.5); }, ftTime},
      {"AsDateTime", [](TMORVATParam& P) { P.SetAsDateTime(45000.5); }, ftDateTime},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATParams params;
    TMORVATParam* param = params.CreateParam(ftUnknown, u"p");
    // The setter's type wins over the one held before.
    param->SetDataType(ftGuid);
    c.Set(*param);
    EXPECT_EQ(param->DataType(), c.DataType);
    EXPECT_TRUE(param->Bound());
    EXPECT_FALSE(param->IsNull());
    // Clearing must touch the value alone: the type chosen by the setter, Bound and the name are
    // checked again afterwards, because a cleared parameter still goes to the engine as a typed
    // NULL.
    param->Clear();
    EXPECT_TRUE(param->IsNull());
    EXPECT_EQ(param->DataType(), c.DataType);
    EXPECT_TRUE(param->Bound());
    EXPECT_EQ(param->Name(), u"p");
  }
}

// SetValue infers a type from the variant's kind when the parameter has none. The mapping is not
// one to one: a byte widens to ftSmallint, a long word becomes ftInteger, currency becomes ftBCD
// rather than ftCurrency, and a date becomes ftDateTime. A byte array yields no type at all, yet
// still counts as a given value.
TEST(ParamTest, ValueWithoutTypeTakesTheTypeOfItsKind) {
  struct TCase {
    Variant Value;
    TFieldType DataType;
  };
  const TCase cases[] = {
      {Variant::FromSmallInt(3), ftSmallint},
      {Variant::FromByte(3), ftSmallint},
      {Variant(3), ftInteger},
      {Variant::FromLongWord(3), ftInteger},
      {Variant(1.5), ftFloat},
      {Variant::FromCurrency(15000), ftBCD},
      {Variant::FromDate(45000), ftDateTime},
      {Variant(u"x"), ftString},
      {Variant(true), ftBoolean},
      {Variant::FromWord(3), ftWord},
      {Variant(std::int64_t{3}), ftLargeint},
      {Variant::ByteArray("ab"), ftUnknown},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Variant::KindName(c.Value.Kind()));
    // A new parameter per row is essential: inference applies just to a parameter without type, so
    // a reused one would keep the type of the row before.
    TMORVATParam param;
    param.SetValue(c.Value);
    EXPECT_EQ(param.DataType(), c.DataType);
    EXPECT_TRUE(param.Bound());
  }
  // An unassigned variant and an explicit Null both read as NULL, and Bound tells them apart: the
  // first means no value was given, the second that NULL was given on purpose.
  TMORVATParam unassigned;
  unassigned.SetValue(Variant());
  EXPECT_FALSE(unassigned.Bound());
  EXPECT_TRUE(unassigned.IsNull());
  TMORVATParam null;
  null.SetValue(Variant::Null());
  EXPECT_TRUE(null.Bound());
  EXPECT_TRUE(null.IsNull());
}

// The parameter belongs to no collection here, so it acts as its own reference. Had the 12
// survived the change of type, AsString would return "12" instead of an empty text.
TEST(ParamTest, WritingTheTypeClearsTheValue) {
  TMORVATParam param;
  param.SetAsInteger(12);
  param.SetDataType(ftString);
  EXPECT_TRUE(param.IsNull());
  EXPECT_EQ(param.AsString(), u"");
}

TEST(ParamTest, GettersConvertAndReadNullAsZero) {
  TMORVATParam param;
  param.SetAsBoolean(true);
  EXPECT_EQ(param.AsString(), u"True");
  param.SetAsBoolean(false);
  EXPECT_EQ(param.AsString(), u"False");
  // The getter converts on demand: the stored text stays a string and is parsed when an integer is
  // asked for.
  param.SetAsString(u"12");
  EXPECT_EQ(param.AsInteger(), 12);
  param.SetText(u"7");
  EXPECT_EQ(param.DataType(), ftString);
  // Any text is accepted on writing; the failure comes from the getter that has to convert it.
  param.SetAsString(u"no number");
  EXPECT_THROW(param.AsInteger(), EVariantTypeCastError);
  // The type is still ftString, but the getter that just threw now returns 0, since NULL reads as
  // zero without a conversion being tried.
  param.Clear();
  EXPECT_EQ(param.AsInteger(), 0);
  EXPECT_EQ(param.AsString(), u"");
  EXPECT_EQ(param.AsDateTime(), 0);
  EXPECT_FALSE(param.AsBoolean());
}

TEST(ParamTest, ItemsOfOneNameShareTypeAndValue) {
  TMORVATParams params;
  TMORVATParam* first = params.CreateParam(ftUnknown, u"a");
  TMORVATParam* other = params.CreateParam(ftUnknown, u"b");
  // "A" matches "a" without regard to letter case, so the write through this item lands on the
  // first one.
  TMORVATParam* second = params.CreateParam(ftUnknown, u"A");
  second->SetAsInteger(5);
  EXPECT_EQ(first->DataType(), ftInteger);
  EXPECT_EQ(first->AsInteger(), 5);
  EXPECT_EQ(second->AsInteger(), 5);
  // Items(2) gives the item that holds the shared value, whereas Item(2) would give the third item
  // itself.
  EXPECT_EQ(params.Items(2), first);
  EXPECT_TRUE(other->IsNull());
  // A renamed item stands for itself again.
  second->SetName(u"c");
  // The 5 was stored on the first item and stays there. After the rename this item shows its own
  // state, which was never written, hence NULL.
  EXPECT_TRUE(second->IsNull());
  EXPECT_EQ(params.Items(2), second);
  // The first of a name gone, the next one stands for it.
  params.Delete(0);
  // With the old first item deleted, the other item is now the first "b", so a value written to it
  // must be visible through the renamed one.
  second->SetName(u"b");
  other->SetAsString(u"x");
  EXPECT_EQ(second->AsString(), u"x");
}

// Each item stands for the first item of its name (letter case aside)
// after every kind of change of the items: added at the end or inserted,
// renamed (also in letter case only), moved, deleted, assigned as a whole;
// checked against the items' names after each step.
TEST(ParamTest, ItemsStandForTheFirstOfTheirNameAfterEveryChange) {
  TMORVATParams params;
  // The constant seed makes a failing step repeatable. The generator's sequence is fixed by the
  // standard but the distribution's is not, so a step number carries over just between builds with
  // the same standard library.
  std::mt19937 random(4141);
  const auto below = [&](int N) { return std::uniform_int_distribution<int>(0, N - 1)(random); };
  // So few names make duplicates frequent, and the pairs that differ in letter case must count as
  // one name. The empty name is there because unnamed items follow a rule of their own.
  static const char16_t* const names[] = {u"a", u"A", u"b", u"B", u"c", u""};
  const auto name = [&] { return std::u16string(names[below(6)]); };
  const auto upper = [](std::u16string Text) {
    for (char16_t& c : Text)
      c = rtl::WideUpperChar(c);
    return Text;
  };
  for (int step = 0; step < 2000; ++step) {
    const int count = params.Count();
    // An empty collection allows just the two adding cases: the others pick an existing item with
    // below(count), and a distribution from 0 to -1 is not valid.
    switch (below(count == 0 ? 2 : 7)) {
      case 0:
        params.CreateParam(ftUnknown, name());
        break;
      case 1:
        // below(count + 1) also allows the position after the last item. An insertion ahead of an
        // item with the same name has to make the new item the reference for both.
        static_cast<TMORVATParam*>(params.Insert(below(count + 1)))->SetName(name());
        break;
      case 2:
        params.Item(below(count))->SetName(name());
        break;
      case 3:
        params.Item(below(count))->SetIndex(below(count));
        break;
      case 4:
        // Deleting from more than three items leaves at least three, so the collection stays large
        // enough for shared names to occur. At three or fewer the step changes nothing, but the
        // checks below still run.
        if (count > 3) params.Delete(below(count));
        break;
      case 5: {
        // The same name in the other letter case.
        TMORVATParam* param = params.Item(below(count));
        // Swapping the case by 32 works because the names hold ASCII letters alone. The name stays
        // the same for lookup while its stored text differs, so the reference must not move.
        std::u16string other = param->Name();
        for (char16_t& c : other)
          c = c >= u'a' && c <= u'z' ? c - 32 : c >= u'A' && c <= u'Z' ? c + 32 : c;
        param->SetName(other);
        break;
      }
      default: {
        // A separate collection serves as the source, because the second Assign overwrites params
        // itself. References cached before the round trip must not be used after it.
        TMORVATParams copy;
        copy.Assign(&params);
        params.Assign(&copy);
        break;
      }
    }
    // The whole collection is checked after a step, not just the item it changed, because a stale
    // reference may sit on an untouched item. The expected item comes from a plain search for the
    // first earlier item of the same name, independent of the name index.
    for (int i = 0; i < params.Count(); ++i) {
      TMORVATParam* expected = params.Item(i);
      // Unnamed items are not grouped: such an item stands for itself even when others have no
      // name either.
      if (!params.Item(i)->Name().empty())
        for (int j = 0; j < i; ++j)
          if (upper(params.Item(j)->Name()) == upper(params.Item(i)->Name())) {
            expected = params.Item(j);
            break;
          }
      ASSERT_EQ(params.Items(i), expected) << "step " << step << ", item " << i;
      // Lookup must succeed for unnamed items too. The assertion stops the test at the first
      // mismatch, since later steps would build on a state already known to differ.
      ASSERT_EQ(params.FindParam(params.Item(i)->Name()) == nullptr, false);
    }
  }
}

TEST(ParamTest, GetDataWritesTheBufferForm) {
  struct TCase {
    const char* Name;
    std::function<void(TMORVATParam&)> Set;
    TBytes Expected;
  };
  // Integers are little-endian: 5A 95 0A 00 reads as 0x0A955A, which is 693,594, the day number of
  // 1899-12-30. For the time row the input is 45000.5, so the day part must be dropped and the
  // half day alone written, 0x02932E00 = 43,200,000.
  const TCase cases[] = {
      {"smallint -2", [](TMORVATParam& P) { P.SetAsSmallInt(-2); }, {0xFE, 0xFF}},
      {"word 65535", [](TMORVATParam& P) { P.SetAsWord(65535); }, {0xFF, 0xFF}},
      {"boolean true", [](TMORVATParam& P) { P.SetAsBoolean(true); }, {0x01, 0x00}},
      {"boolean false", [](TMORVATParam& P) { P.SetAsBoolean(false); }, {0x00, 0x00}},
      {"integer -2", [](TMORVATParam& P) { P.SetAsInteger(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"autoinc 7",
       [](TMORVATParam& P) {
         // There is no typed setter for this type, so type and value are set separately. The order
         // matters: SetDataType clears the value.
         P.SetDataType(ftAutoInc);
         P.SetValue(Variant(7));
       },
       {0x07, 0x00, 0x00, 0x00}},
      // 0001-01-01 is day 1; 1899-12-30 (TDateTime 0) day 693,594.
      {"date 0001-01-01",
       [](TMORVATParam& P) { P.SetAsDate(rtl::EncodeDate(1, 1, 1)); },
       {0x01, 0x00, 0x00, 0x00}},
      {"date 1899-12-30", [](TMORVATParam& P) { P.SetAsDate(0); }, {0x5A, 0x95, 0x0A, 0x00}},
      // Noon: 43,200,000 ms.
      {"time 12:00", [](TMORVATParam& P) { P.SetAsTime(45000.5); }, {0x00, 0x2E, 0x93, 0x02}},
      {"float 1.5",
       [](TMORVATParam& P) { P.SetAsFloat(1.5); },
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
      {"currency 1.5",
       [](TMORVATParam& P) { P.SetAsCurrency(15000); },
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
      // 693,594 x 86,400,000 + 43,200,000 = 59,926,564,800,000 as a double.
      {"datetime 1899-12-30 12:00",
       [](TMORVATParam& P) { P.SetAsDateTime(0.5); },
       {0x00, 0x00, 0xC3, 0xCD, 0x5E, 0x40, 0xCB, 0x42}},
      {"largeint -2",
       [](TMORVATParam& P) { P.SetAsLargeInt(-2); },
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // 28 integer digits, 4 decimals: 1.5 is ...0001 5000.
      {"BCD 1.5",
       [](TMORVATParam& P) { P.SetAsBCD(15000); },
       Bcd(4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x50, 0x00})},
      {"BCD -1234.5",
       [](TMORVATParam& P) { P.SetAsBCD(-12345000); },
       Bcd(0x84, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x50, 0x00})},
      {"bytes",
       [](TMORVATParam& P) {
         // The explicit length 3 keeps the zero byte in the middle; built from the literal alone,
         // the view would end after the first byte.
         P.SetDataType(ftVarBytes);
         P.SetValue(Variant::ByteArray(std::string_view("\x01\x00\x03", 3)));
       },
       {0x01, 0x00, 0x03}},
      {"blob", [](TMORVATParam& P) { P.SetAsBlob(std::string("a\0b", 3)); }, {0x61, 0x00, 0x62}},
      {"memo", [](TMORVATParam& P) { P.SetAsMemo(u"abc"); }, {0x61, 0x62, 0x63, 0x00}},
      {"string abc", [](TMORVATParam& P) { P.SetAsString(u"abc"); }, {0x61, 0x62, 0x63, 0x00}},
      {"string æøå", [](TMORVATParam& P) { P.SetAsString(u"æøå"); }, {0xE6, 0xF8, 0xE5, 0x00}},
      {"fixed char",
       [](TMORVATParam& P) {
         // The trailing blank belongs to a fixed-length text and must survive, giving 61 20 and
         // then the terminating zero.
         P.SetDataType(ftFixedChar);
         P.SetValue(Variant(u"a "));
       },
       {0x61, 0x20, 0x00}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATParam param;
    c.Set(param);
    // The size is checked on its own first, because DataOf allocates by that same number and a
    // wrong size would otherwise appear as differing bytes.
    EXPECT_EQ(param.GetDataSize(), static_cast<std::int32_t>(c.Expected.size()));
    EXPECT_EQ(DataOf(param), c.Expected);
  }
}

TEST(ParamTest, SetDataReadsTheBufferFormWithinItsSize) {
  struct TCase {
    const char* Name;
    TFieldType DataType;
    TBytes Bytes;
    TFieldType ResultType;
    Variant Value;
  };
  // ResultType has its own column because reading can change the type: ftAutoInc comes back as
  // ftInteger and ftGraphic as ftBlob. A Boolean of 2 reads as true, and 0.1, which a double
  // cannot hold exactly, must come back as exactly 1000 ten-thousandths.
  const TCase cases[] = {
      {"smallint", ftSmallint, {0xFE, 0xFF}, ftSmallint, Variant(-2)},
      {"word", ftWord, {0xFF, 0xFF}, ftWord, Variant(65535)},
      {"boolean", ftBoolean, {0x02, 0x00}, ftBoolean, Variant(true)},
      {"autoinc", ftAutoInc, {0x07, 0x00, 0x00, 0x00}, ftInteger, Variant(7)},
      {"date", ftDate, {0x5A, 0x95, 0x0A, 0x00}, ftDate, Variant::FromDate(0)},
      {"time", ftTime, {0x00, 0x2E, 0x93, 0x02}, ftTime, Variant::FromDate(0.5)},
      {"currency",
       ftCurrency,
       {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F},  // 0.1
       ftCurrency,
       Variant::FromCurrency(1000)},
      {"datetime",
       ftDateTime,
       {0x00, 0x00, 0xC3, 0xCD, 0x5E, 0x40, 0xCB, 0x42},
       ftDateTime,
       Variant::FromDate(0.5)},
      {"BCD", ftBCD, Bcd(0x84, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x50, 0x00}), ftBCD,
       Variant::FromCurrency(-12345000)},
      // Bytes keep all of their size.
      {"varbytes",
       ftVarBytes,
       {0x01, 0x00, 0x03},
       ftVarBytes,
       Variant::ByteArray(std::string_view("\x01\x00\x03", 3))},
      // A BLOB keeps its zero bytes.
      {"graphic",
       ftGraphic,
       {0x61, 0x00, 0x62},
       ftBlob,
       Variant::FromBytes(std::string("a\0b", 3))},
      {"memo", ftMemo, {0x61, 0x62, 0x00, 0x63}, ftMemo, Variant(u"ab")},
      // A text ends at its zero, or at its size without one.
      {"string", ftString, {0xE6, 0x62, 0x00, 0x63}, ftString, Variant(u"æb")},
      {"string unterminated", ftFixedChar, {0x61, 0x62}, ftFixedChar, Variant(u"ab")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATParam param;
    // The type has to be set first, since SetData picks the form to read from it.
    param.SetDataType(c.DataType);
    // Exactly the bytes given: a read past them is the sanitizer's to see.
    const std::vector<std::uint8_t> bytes(c.Bytes);
    param.SetData(bytes.data(), bytes.size());
    EXPECT_EQ(param.DataType(), c.ResultType);
    EXPECT_EQ(param.Value(), c.Value) << VarToText(param.Value()).size();
  }
}

TEST(ParamTest, UnknownAndUnsupportedTypesNameTheParameter) {
  TMORVATParams params;
  TMORVATParam* param = params.CreateParam(ftUnknown, u"Konto");
  std::uint8_t byte = 0;
  // Collects the messages of the three buffer calls. The lambda captures by reference, so calling
  // it again after SetDataType tests the new type. One byte of buffer is enough because the type
  // is refused before a value is transferred.
  const auto all = [&] {
    return std::vector<std::string>{DatabaseErrorOf([&] { param->GetDataSize(); }),
                                    DatabaseErrorOf([&] {
                                      param->GetData({&byte, 1});
                                    }),
                                    DatabaseErrorOf([&] { param->SetData(&byte, 1); })};
  };
  for (const std::string& message : all())
    EXPECT_EQ(message, "Field 'Konto' is of an unknown type");
  for (const TFieldType type : {ftCursor, ftADT, ftOraBlob, ftVariant, ftTimeStamp, ftSingle}) {
    SCOPED_TRACE(FieldTypeName(type));
    param->SetDataType(type);
    for (const std::string& message : all())
      EXPECT_EQ(message, "Field 'Konto' is of an unsupported type");
  }
}

TEST(ParamTest, ValuesThatDoNotFitTheirFormRaise) {
  TMORVATParam param;
  EXPECT_THROW(param.SetAsSmallInt(70000), EVariantOverflowError);
  EXPECT_THROW(param.SetAsWord(-1), EVariantOverflowError);
  std::uint8_t buffer[8];
  // Takes the route without a typed setter: type, then untyped value, then the buffer form.
  // Setting the type last would clear the value and leave nothing to overflow. Eight bytes hold
  // the widest form written here, the timestamp.
  const auto write = [&](TFieldType Type, const Variant& Value) {
    param.SetDataType(Type);
    param.SetValue(Value);
    param.GetData(buffer);
  };
  EXPECT_THROW(write(ftSmallint, Variant(70000)), EVariantOverflowError);
  EXPECT_THROW(write(ftWord, Variant(-1)), EVariantOverflowError);
  // 2^40 has 32 zero low bits, so a conversion that wrapped would silently store 0.
  EXPECT_THROW(write(ftInteger, Variant(std::int64_t{1} << 40)), EVariantOverflowError);
  // Dates the engine cannot hold: before 0001-01-01, after 9999-12-31.
  EXPECT_THROW(write(ftDate, Variant::FromDate(rtl::EncodeDate(1, 1, 1) - 1)), EVariantError);
  EXPECT_THROW(write(ftDateTime, Variant::FromDate(rtl::EncodeDate(9999, 12, 31) + 1)),
               EVariantError);
  // Midnight of 9999-12-31 is still accepted, which together with the line above fixes the upper
  // limit to the day.
  EXPECT_NO_THROW(write(ftDateTime, Variant::FromDate(rtl::EncodeDate(9999, 12, 31))));
  // NaN compares false with any bound, so a range check written as two comparisons could let it
  // through.
  EXPECT_THROW(write(ftDateTime, Variant::FromDate(std::nan(""))), rtl::Exception);
  // A BCD beyond the currency range, and forms shorter than their type.
  TBytes huge = Bcd(0, TBytes(16, 0x99));
  param.SetDataType(ftBCD);
  EXPECT_FALSE(ConvertErrorOf([&] { param.SetData(huge.data(), huge.size()); }).empty());
  // One byte short of 34, the same data is refused for its size and not for its digits. The name
  // in the message is empty because the parameter has none.
  EXPECT_EQ(DatabaseErrorOf([&] { param.SetData(huge.data(), 33); }),
            "Invalid value size for parameter ''");
  param.SetDataType(ftTime);
  // A day's milliseconds run from 0 to 86,399,999, so this is the first value out of range.
  const std::uint8_t pastMidnight[] = {0x00, 0x5C, 0x26, 0x05};  // 86,400,000
  EXPECT_THROW(param.SetData(pastMidnight, 4), EVariantOverflowError);
  param.SetDataType(ftDate);
  // Day numbers start at 1, so zero is no date and raises a conversion error rather than an
  // overflow.
  const std::uint8_t dayZero[] = {0, 0, 0, 0};
  EXPECT_THROW(param.SetData(dayZero, 4), rtl::EConvertError);
}

TEST(ParamTest, TextsTheCodePageLacksAreRefused) {
  TMORVATParam param;
  param.SetName(u"p");
  param.SetAsString(u"a\u0101");
  // Storing the character succeeds; it is refused when the 8-bit form is needed. Even the size
  // needs that form, as it counts the converted bytes plus the terminating zero.
  EXPECT_FALSE(ConvertErrorOf([&] { param.GetDataSize(); }).empty());
  param.SetAsMemo(u"\u20AC\u0101");
  EXPECT_FALSE(ConvertErrorOf([&] { param.AsBlob(); }).empty());
  // The euro sign does exist in Windows-1252, as the single byte 0x80, so it passes where U+0101
  // fails.
  param.SetAsMemo(u"\u20AC");
  EXPECT_EQ(param.AsBlob(), "\x80");
}

TEST(ParamTest, EngineSlotOfLongStringsAndBlobs) {
  TMORVATParam param;
  // 512 characters is the longest text sent in place, taking 513 bytes with its zero. One
  // character more turns it into a BLOB, whose slot is 8 bytes whatever the length.
  param.SetAsString(std::u16string(512, u'x'));
  EXPECT_EQ(param.EngineDataType(), dtString);
  EXPECT_EQ(param.EngineSubType(), sbNone);
  EXPECT_EQ(param.EngineDataSize(), 513);
  param.SetAsString(std::u16string(513, u'x'));
  EXPECT_EQ(param.EngineDataType(), dtBlob);
  EXPECT_EQ(param.EngineSubType(), sbMemo);
  EXPECT_EQ(param.EngineDataSize(), 8);
  // The 0xCC fill proves that the pointer word is really written as zero and not left as it was.
  TBytes slot(8, 0xCC);
  std::string copy;
  param.WriteEngineValue(slot, copy);
  // The length 01 02 reads as 0x0201 = 513: the text without a terminating zero, matching the copy
  // beside the buffer.
  EXPECT_EQ(slot, (TBytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(copy, std::string(513, 'x'));

  struct TCase {
    TFieldType DataType;
    TMORVATDataType EngineType;
    TMORVATSubType SubType;
  };
  for (const TCase& c :
       {TCase{ftGraphic, dtBlob, sbGraphic}, TCase{ftFmtMemo, dtBlob, sbMemo},
        TCase{ftTypedBinary, dtBlob, sbNone}, TCase{ftFixedChar, dtString, sbFixed},
        TCase{ftGuid, dtString, sbGUID}, TCase{ftCurrency, dtFloat, sbMoney},
        TCase{ftAutoInc, dtInteger, sbAutoInc}, TCase{ftUnknown, dtUnknown, sbNone},
        TCase{ftCursor, dtUnknown, sbNone}}) {
    SCOPED_TRACE(FieldTypeName(c.DataType));
    // Reusing the parameter is fine because SetDataType drops the 513-character text, which would
    // otherwise make a string type go as a BLOB.
    param.SetDataType(c.DataType);
    EXPECT_EQ(param.EngineDataType(), c.EngineType);
    EXPECT_EQ(param.EngineSubType(), c.SubType);
  }
  // A NULL BLOB: length 0, no bytes.
  param.SetDataType(ftBlob);
  // Slot and copy still hold the long string, so this also checks that a NULL overwrites the
  // length and empties the copy.
  param.WriteEngineValue(slot, copy);
  EXPECT_EQ(slot, TBytes(8, 0));
  EXPECT_TRUE(copy.empty());
  // Read back from the slot and the bytes beside it.
  const TBytes abc = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  param.ReadEngineValue(abc, "abc");
  EXPECT_EQ(param.AsBlob(), "abc");
  // The length bytes form 0x80000000, or 2,147,483,648, one more than a signed 32-bit integer
  // holds. It must be refused before any copying, as there are just a few bytes behind the
  // pointer.
  const TBytes tooLong = {0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0};
  EXPECT_THROW(param.ReadEngineValue(tooLong, "abc"), EVariantOverflowError);
  // A length of 3 with no bytes to read is refused as well, instead of following the null pointer.
  EXPECT_THROW(param.ReadEngineValue(abc, nullptr), EVariantOverflowError);
}

TEST(ParamTest, EngineTypesSetTheTypeAndKeepTheValue) {
  struct TCase {
    TMORVATDataType DataType;
    TMORVATSubType SubType;
    TFieldType Expected;
  };
  // The row with dtUnknown expects ftInteger because that is the type the parameter starts with
  // below: data type 0 leaves it alone.
  const TCase cases[] = {
      {dtString, sbNone, ftString},
      {dtString, sbFixed, ftFixedChar},
      {dtString, sbGUID, ftGuid},
      {dtInteger, sbAutoInc, ftAutoInc},
      {dtFloat, sbMoney, ftCurrency},
      {dtBlob, sbMemo, ftMemo},
      {dtBlob, 24, ftMemo},
      {dtBlob, 33, ftMemo},
      {dtBlob, sbGraphic, ftGraphic},
      {dtBlob, 23, ftBlob},
      {dtTimestamp, sbNone, ftDateTime},
      {dtBCD, sbNone, ftBCD},
      {dtUnknown, sbNone, ftInteger},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.DataType) * 100 + c.SubType);
    TMORVATParam param;
    param.SetAsInteger(5);
    // Unlike SetDataType, this must not clear the value: the 5 stays an integer variant even when
    // the type becomes a memo or a timestamp.
    param.SetEngineType(c.DataType, c.SubType);
    EXPECT_EQ(param.DataType(), c.Expected);
    EXPECT_EQ(param.Value(), Variant(5));
  }
}

TEST(ParamTest, AssignCopiesNameTypeValueAndBound) {
  TMORVATParams params;
  TMORVATParam* source = params.CreateParam(ftUnknown, u"a");
  source->SetAsInteger(5);
  // The integer setter turned Bound on. Turning it off here shows that Assign copies the flag
  // itself and does not merely set it along with the value.
  source->SetBound(false);
  TMORVATParam copy;
  copy.Assign(source);
  EXPECT_EQ(copy.Name(), u"a");
  EXPECT_EQ(copy.DataType(), ftInteger);
  EXPECT_EQ(copy.AsInteger(), 5);
  EXPECT_FALSE(copy.Bound());
  EXPECT_TRUE(copy.IsEqual(*source));
  // Lookup ignores letter case, but equality does not, so "A" and "a" differ here.
  copy.SetName(u"A");
  EXPECT_FALSE(copy.IsEqual(*source));

  // From the framework's parameter: a byte array becomes bytes.
  TParams framework;
  TParam* bytes = framework.CreateParam(ftBlob, u"b");
  // The framework's byte array and the 8-bit bytes expected below are different variant kinds, so
  // Assign has to convert between them.
  bytes->SetValue(Variant::ByteArray("xy"));
  copy.Assign(bytes);
  EXPECT_EQ(copy.Name(), u"b");
  EXPECT_EQ(copy.Value(), Variant::FromBytes("xy"));
  EXPECT_EQ(copy.DataType(), ftBlob);
  // And back.
  TParam* back = framework.AddParam();
  copy.SetAsString(u"z");
  back->Assign(&copy);
  // The name is still the one taken from the framework parameter, since SetAsString replaces type
  // and value but not the name.
  EXPECT_EQ(back->Name(), u"b");
  EXPECT_EQ(back->DataType(), ftString);
  EXPECT_EQ(back->AsString(), u"z");
  EXPECT_TRUE(back->Bound());

  TMemoField memo(nullptr);
  memo.SetFieldName(u"Notat");
  // Type comes from the field and the value from the argument, so the field needs no dataset or
  // current record behind it.
  copy.AssignFieldValue(&memo, Variant(u"tekst"));
  EXPECT_EQ(copy.DataType(), ftMemo);
  EXPECT_TRUE(copy.Bound());
  EXPECT_EQ(copy.AsString(), u"tekst");
  TStringField fixed(nullptr);
  fixed.FixedChar = true;
  // An explicit Null still counts as given: the type follows the field's FixedChar flag and Bound
  // is set although the value is NULL.
  copy.AssignFieldValue(&fixed, Variant::Null());
  EXPECT_EQ(copy.DataType(), ftFixedChar);
  EXPECT_TRUE(copy.IsNull());
  EXPECT_TRUE(copy.Bound());
}

class ParamFileTest : public mtest::TempDirTest {};

TEST_F(ParamFileTest, FilesAndStreamsCarryTheBytes) {
  // The explicit length 6 keeps the part after the zero byte. That zero and the 0xFF would expose
  // any handling of the data as terminated text.
  const std::string bytes("GIF\0\xFF\x01", 6);
  const std::string name = FTemp.WriteFile("billede", bytes);
  TMORVATParam param;
  param.LoadFromFile(rtl::AnsiToWide(name), ftGraphic);
  // Loading keeps the type it is given, whereas SetData would turn ftGraphic into ftBlob.
  EXPECT_EQ(param.DataType(), ftGraphic);
  EXPECT_EQ(param.AsBlob(), bytes);
  const std::string copy = File("kopi");
  param.SaveToFile(rtl::AnsiToWide(copy));
  EXPECT_EQ(mtest::TempDir::ReadFile(copy), bytes);
  EXPECT_THROW(param.LoadFromFile(rtl::AnsiToWide(File("mangler")), ftBlob), rtl::EStreamError);

  rtl::TMemoryStream stream;
  param.SaveToStream(stream);
  EXPECT_EQ(stream.Size(), 6);
  TMORVATParam loaded;
  // No rewind is needed after saving, because loading reads from position 0 wherever the stream
  // stands.
  loaded.LoadFromStream(stream, ftTypedBinary);
  EXPECT_EQ(loaded.DataType(), ftTypedBinary);
  EXPECT_EQ(loaded.AsBlob(), bytes);
}

}  // namespace
}  // namespace morvat
