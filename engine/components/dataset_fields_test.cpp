// Field values through the dataset over the cursor: which writes each state
// takes, text in Windows-1252 in the record and UTF-16 in the fields,
// expression fields computed again, and values the record cannot hold.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/components/dataset.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/expr/expr_test_nodes.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::FieldOf;
using mtest::TTableDataSet;

// The message of the framework's or the conversion's error a call raises;
// empty when it returns.
std::string ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const rtl::Exception& E) {
    return E.Message();
  }
  return {};
}

class DataSetFieldsTest : public mtest::DataSetTest {
 protected:
  // The record part of the active buffer.
  static std::vector<std::uint8_t> Record(TTableDataSet& Table) {
    return std::vector<std::uint8_t>(Table.ActiveBuffer(),
                                     Table.ActiveBuffer() + Table.RecordSizeOfBuffers());
  }
  // The bytes the cursor holds for a string field of the active record.
  static std::string StoredText(TTableDataSet& Table, int FieldNo) {
    std::vector<char> text(Table.Handle()->GetFieldDefinition(FieldNo).DataSize);
    bool blank = true;
    Table.Handle()->GetField(FieldNo, Table.ActiveBuffer(), text.data(), blank);
    return blank ? std::string() : std::string(text.data());
  }
};

// ---------------------------------------------------------------------------
// Writes by state

TEST_F(DataSetFieldsTest, EachStateTakesTheWritesItAllows) {
  MakeCustomers(3);
  TTableDataSet& table = Table();
  std::string dataFieldInCalc;
  TIntegerField* twice = &WithDoubledNumber(table, [&](TDataSet* DataSet) {
    dataFieldInCalc = ErrorOf([&] { DataSet->FieldByName(u"Aktiv")->SetAsBoolean(true); });
  });
  table.Open();
  TField& name = *table.FieldByName(u"Navn");
  EXPECT_EQ(dataFieldInCalc, "Dataset is not in edit or insert mode");
  EXPECT_EQ(twice->AsInteger(), CustomerNumber(1) * 2);

  EXPECT_EQ(ErrorOf([&] { name.SetAsString(u"x"); }), "Dataset is not in edit or insert mode");
  EXPECT_EQ(ErrorOf([&] { twice->SetAsInteger(1); }), "Dataset is not in edit or insert mode");
  EXPECT_EQ(ErrorOf([&] { table.SetStateFieldValue(dsOldValue, &name, Variant(u"x")); }),
            "Field 'Navn' cannot be modified");

  table.Edit();
  // (Without the calculation after each change, which would compute it anew.)
  table.AutoCalcFields = false;
  twice->SetAsInteger(5);
  EXPECT_EQ(twice->AsInteger(), 5);
  name.SetReadOnly(true);
  name.SetDisplayLabel(u"Kundens navn");
  EXPECT_EQ(ErrorOf([&] { name.SetAsString(u"x"); }), "Field 'Kundens navn' cannot be modified");
  EXPECT_EQ(ErrorOf([&] { table.SetStateFieldValue(dsOldValue, &name, Variant(u"x")); }),
            "Field 'Kundens navn' cannot be modified");
  name.SetReadOnly(false);
  table.SetStateFieldValue(dsNewValue, &name, Variant(u"Ny"));
  EXPECT_EQ(name.AsString(), u"Ny");
  table.Cancel();
  EXPECT_EQ(name.AsString(), u"Kunde 31");
}

// A field that a result set computes from others is announced as changed
// when one of those is written, so that its controls show the new value.
TEST_F(DataSetFieldsTest, ExpressionFieldsAreAnnouncedWhenADataFieldChanges) {
  MakeCustomers(3);
  mtest::Tree twice;
  TTableDataSet& table = Table();
  table.OnCursorMade = [&](TMORVATCursor& Cursor) {
    std::vector<TMORVATFieldDefinition> fields;
    for (std::int32_t i = 1; i <= Cursor.PhysicalFieldCount(); ++i)
      fields.push_back(Cursor.GetPhysicalFieldDefinition(i));
    TMORVATExprToken* number = mtest::Field("Nummer");
    number->SetFieldNumber(1);
    twice.Ref() = mtest::Binary(eoMUL, "*", number, mtest::IntConst(2));
    twice->SetDataType(dtInteger);
    twice->SetDataSize(4);
    TMORVATFieldDefinition computed = FieldOf("Dobbelt", dtInteger);
    computed.FieldNum = static_cast<std::int16_t>(fields.size() + 1);
    computed.DataSize = 4;
    computed.ExpressionField = true;
    computed.ExpressionTokens = twice.Get();
    fields.push_back(computed);
    Cursor.SetFieldMapping(fields);
  };
  table.Open();
  TField& computed = *table.FieldByName(u"Dobbelt");
  EXPECT_EQ(computed.AsInteger(), CustomerNumber(1) * 2);
  std::vector<std::u16string> changed;
  for (TField* field : table.Fields())
    field->OnChange = [&changed](TField* Sender) { changed.push_back(Sender->FieldName()); };
  table.Edit();
  table.FieldByName(u"Nummer")->SetAsInteger(21);
  EXPECT_EQ(changed, (std::vector<std::u16string>{u"Nummer", u"Dobbelt"}));
  EXPECT_EQ(computed.AsInteger(), 42);
  changed.clear();
  table.FieldByName(u"Navn")->SetAsString(u"Ny");
  EXPECT_EQ(changed, (std::vector<std::u16string>{u"Navn", u"Dobbelt"}));
  table.Cancel();
  table.Close();
}

// ---------------------------------------------------------------------------
// Text

TEST_F(DataSetFieldsTest, TextIsWindows1252InTheRecordAndUtf16InTheField) {
  MakeCustomers(2);
  TTableDataSet& table = Table();
  table.Open();
  TField& name = *table.FieldByName(u"Navn");
  table.Edit();
  name.SetAsString(u"\u00E6\u00F8\u00E5\u00C6\u00D8\u00C5\u20AC");
  EXPECT_EQ(StoredText(table, 2), "\xE6\xF8\xE5\xC6\xD8\xC5\x80");
  EXPECT_EQ(name.AsString(), u"\u00E6\u00F8\u00E5\u00C6\u00D8\u00C5\u20AC");
  table.Post();
  // Read back from the table.
  table.Close();
  table.Open();
  EXPECT_EQ(StoredText(table, 2), "\xE6\xF8\xE5\xC6\xD8\xC5\x80");
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"\u00E6\u00F8\u00E5\u00C6\u00D8\u00C5\u20AC");

  // A longer text keeps the field's 20 characters.
  table.Edit();
  table.FieldByName(u"Navn")->SetAsString(u"Abcdefghij\u00C6\u00D8\u00C5klmnopqrstuvwxyz");
  EXPECT_EQ(StoredText(table, 2), "Abcdefghij\xC6\xD8\xC5klmnopq");
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Abcdefghij\u00C6\u00D8\u00C5klmnopq");
  table.Cancel();

  // Memo text takes the same way.
  TField& note = *table.FieldByName(u"Note");
  EXPECT_EQ(table.MemoBytesToText(&note, "\xE6\x80 x"), u"\u00E6\u20AC x");
  EXPECT_EQ(table.MemoTextToBytes(&note, u"\u00E6\u20AC x"), "\xE6\x80 x");
  EXPECT_EQ(ErrorOf([&] { table.MemoTextToBytes(&note, u"a\u4E2D"); }),
            "The value of field 'Note' holds the character U+4E2D, which Windows-1252 lacks");
}

// A text read in place ends at its 0 or fills its field, for fields of
// sizes around the sixteen, eight and four bytes looked at a time and around
// the longest widened on the reader's own stack (64), with every length up
// to the size and characters of the code page's upper half in the texts
// (one of them its own, 0x80); the reads through GetFieldData agree.
TEST_F(DataSetFieldsTest, TextsOfEveryLengthReadInPlace) {
  const std::vector<std::int32_t> sizes = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 64, 65};
  std::vector<TMORVATFieldDefinition> fields;
  for (const std::int32_t size : sizes)
    fields.push_back(FieldOf("T" + std::to_string(size), dtString, size));
  // Record n holds the first n - 1 characters of the pattern in each field
  // (cut to the field's size).
  const std::string pattern =
      "abcdefghij\xC6klmnopqrstuvwxyz0123456789ABCDEFGHIJ\x80KLMNOPQRSTUVWXYZ!?";
  const std::u16string widened =
      u"abcdefghij\u00C6klmnopqrstuvwxyz0123456789ABCDEFGHIJ\u20ACKLMNOPQRSTUVWXYZ!?";
  MakeTable("Tekster", fields, {}, 67, [&](TMORVATCursor& Cursor, std::uint8_t* Record, int N) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string text = pattern.substr(0, std::min<std::size_t>(N - 1, sizes[i]));
      Cursor.PutField(static_cast<std::int32_t>(i) + 1, Record, text.c_str());
    }
  });
  TTableDataSet& inPlace = Table(u"Tekster");
  TTableDataSet& through = Table(u"Tekster");
  through.ReadThroughGetFieldData = true;
  inPlace.Open();
  through.Open();
  for (std::size_t length = 0; length < 67; ++length) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE("size " + std::to_string(sizes[i]) + ", length " + std::to_string(length));
      const std::u16string expected = widened.substr(0, std::min<std::size_t>(length, sizes[i]));
      EXPECT_EQ(inPlace.Fields()[static_cast<int>(i)]->AsString(), expected);
      EXPECT_EQ(through.Fields()[static_cast<int>(i)]->AsString(), expected);
    }
    inPlace.Next();
    through.Next();
  }
  EXPECT_TRUE(inPlace.Eof());
}

// The fields read their values in the active buffer themselves, texts
// widened from the engine's bytes; a dataset that does not tell them where
// the values lie has every read go through GetFieldData. Both read the same
// for every type, with values, blanks, 8-bit characters and a text filling
// its field, while browsing, editing and inserting.
TEST_F(DataSetFieldsTest, ReadsInTheBufferAndThroughGetFieldDataAgree) {
  // Two tables of the same records, so that the two datasets' edits keep
  // apart.
  MakeCustomers(8);
  MakeCustomers(8, "Kunder2");
  TTableDataSet& inPlace = Table();
  TTableDataSet& through = Table(u"Kunder2");
  through.ReadThroughGetFieldData = true;
  inPlace.Open();
  through.Open();
  auto expectSame = [&](const char* Step) {
    SCOPED_TRACE(Step);
    ASSERT_EQ(inPlace.FieldCount(), through.FieldCount());
    for (int i = 0; i < inPlace.FieldCount(); ++i) {
      TField* a = inPlace.Fields()[i];
      TField* b = through.Fields()[i];
      SCOPED_TRACE(rtl::WideToAnsi(a->FieldName()));
      EXPECT_EQ(a->IsNull(), b->IsNull());
      EXPECT_TRUE(a->Value() == b->Value());
      EXPECT_EQ(a->DisplayText(), b->DisplayText());
      // Dates and times read in place are turned into values by the field.
      if (dynamic_cast<dataset::TDateTimeField*>(a) != nullptr) {
        EXPECT_EQ(a->AsDateTime(), b->AsDateTime());
      }
      std::vector<std::uint8_t> nativeA(static_cast<std::size_t>(a->DataSize()) + 8, 0xAA);
      std::vector<std::uint8_t> nativeB(nativeA);
      EXPECT_EQ(a->GetData(nativeA.data()), b->GetData(nativeB.data()));
      EXPECT_EQ(nativeA, nativeB);
    }
  };
  auto each = [&](const std::function<void(TDataSet&)>& Step) {
    Step(inPlace);
    Step(through);
  };
  for (int n = 0; n < 8; ++n) {
    expectSame("browsing");
    each([](TDataSet& D) { D.Next(); });
  }
  each([](TDataSet& D) {
    D.First();
    D.Edit();
    D.FieldByName(u"Navn")->SetAsString(u"\u00C6bler og p\u00E6rer \u20AC 12345");  // cut to 20
    D.FieldByName(u"Note")->Clear();
    D.FieldByName(u"Dato")->Clear();
    D.FieldByName(u"Aktiv")->SetAsBoolean(true);
  });
  expectSame("editing");
  EXPECT_EQ(inPlace.FieldByName(u"Navn")->AsString(), u"\u00C6bler og p\u00E6rer \u20AC 123");
  EXPECT_TRUE(inPlace.FieldByName(u"Note")->IsNull());
  each([](TDataSet& D) { D.Post(); });
  expectSame("posted");
  each([](TDataSet& D) { D.Insert(); });
  expectSame("inserting");
  EXPECT_TRUE(inPlace.FieldByName(u"Navn")->IsNull());
  each([](TDataSet& D) {
    D.FieldByName(u"Navn")->SetAsString(u"");
    D.FieldByName(u"Tid")->SetAsDateTime(rtl::EncodeTime(13, 45, 0, 0));
  });
  expectSame("inserted values");
  each([](TDataSet& D) { D.Cancel(); });
  expectSame("cancelled");
}

// Bytes are the engine's; variable-length bytes hold all of the field's
// bytes in the engine, and the framework's length word before them.
TEST_F(DataSetFieldsTest, BytesCrossAsTheEngineHoldsThem) {
  MakeTable("Koder", {FieldOf("Fast", dtBytes, 4), FieldOf("Skiftende", dtVarBytes, 6)}, {}, 1);
  TTableDataSet& table = Table(u"Koder");
  table.Open();
  auto& fixed = dynamic_cast<TBinaryField&>(*table.FieldByName(u"Fast"));
  auto& varying = dynamic_cast<TBinaryField&>(*table.FieldByName(u"Skiftende"));
  EXPECT_EQ(varying.DataSize(), 8);
  table.Edit();
  fixed.SetAsBytes(std::string("\x01\x00\xFF\x7F", 4));
  varying.SetAsBytes(std::string("\xAB\xCD\x00\xEF\x10\x20\x30\x40", 8));
  table.Post();
  const auto stored = [&](int FieldNo) {
    std::string bytes(table.Handle()->GetFieldDefinition(FieldNo).DataSize, '?');
    bool blank = true;
    table.Handle()->GetField(FieldNo, table.ActiveBuffer(), bytes.data(), blank);
    return bytes;
  };
  EXPECT_EQ(stored(1), std::string("\x01\x00\xFF\x7F", 4));
  // The framework's bytes beyond the field's six are cut.
  EXPECT_EQ(stored(2), std::string("\xAB\xCD\x00\xEF\x10\x20", 6));
  EXPECT_EQ(fixed.AsBytes(), std::string("\x01\x00\xFF\x7F", 4));
  EXPECT_EQ(varying.AsBytes(), std::string("\xAB\xCD\x00\xEF\x10\x20", 6));
  // Fewer bytes are kept with zeros after them.
  table.Edit();
  varying.SetAsBytes("\x05");
  table.Post();
  EXPECT_EQ(stored(2), std::string("\x05\0\0\0\0\0", 6));
  EXPECT_EQ(varying.AsBytes(), std::string("\x05\0\0\0\0\0", 6));
}

// ---------------------------------------------------------------------------
// Values the record cannot hold

TEST_F(DataSetFieldsTest, ValuesTheRecordCannotHoldAreRefusedNamingTheField) {
  MakeTable("Konti",
            {FieldOf("Navn", dtString, 20), FieldOf("Lille", dtSmallInt), FieldOf("Ord", dtWord),
             FieldOf("Saldo", dtBCD, 0, sbNone, 20), FieldOf("Rente", dtBCD, 0, sbNone, 2),
             FieldOf("Dato", dtDate), FieldOf("Tid", dtTimestamp)},
            {}, 1, [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t) {
              Cursor.PutField(1, Record, "Konto");
            });
  TTableDataSet& table = Table(u"Konti");
  table.Open();
  table.Edit();
  const std::vector<std::uint8_t> before = Record(table);
  const double nan = std::nan("");
  struct TCase {
    const char* Name;
    std::function<void()> Write;
    std::string Expected;
  };
  const TCase cases[] = {
      {"a character Windows-1252 lacks",
       [&] { table.FieldByName(u"Navn")->SetAsString(u"Bo \u4E2D"); },
       "The value of field 'Navn' holds the character U+4E2D, which Windows-1252 lacks"},
      {"an unpaired surrogate", [&] { table.FieldByName(u"Navn")->SetAsString(u"a\xD800z"); },
       "The value of field 'Navn' holds the character U+D800, which Windows-1252 lacks"},
      {"above a smallint", [&] { table.FieldByName(u"Lille")->SetAsInteger(40000); },
       "40000 is not a valid value for field 'Lille'; the range is -32768 to 32767"},
      {"below a word", [&] { table.FieldByName(u"Ord")->SetAsInteger(-1); },
       "-1 is not a valid value for field 'Ord'; the range is 0 to 65535"},
      {"more integer digits than a BCD's",
       [&] {
         table.FieldByName(u"Saldo")->SetAsCurrency(rtl::Currency{10'000'000'000'000} * 10000);
       },
       "10000000000000 does not fit the BCD field 'Saldo' with 20 decimals"},
      {"a date before the first day",
       [&] { table.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(1, 1, 1) - 1); },
       "-693594 is not a valid value for field 'Dato'; the range is 0001-01-01 to 9999-12-31"},
      {"a date that is no number",
       [&] { table.FieldByName(u"Dato")->SetData(&nan, /*NativeFormat=*/false); },
       "NAN is not a valid value for field 'Dato'; the range is 0001-01-01 to 9999-12-31"},
      {"a time stamp that is no number",
       [&] { table.FieldByName(u"Tid")->SetData(&nan, /*NativeFormat=*/false); },
       "NAN is not a valid value for field 'Tid'; the range is 0001-01-01 to 9999-12-31"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.Write), c.Expected);
    EXPECT_EQ(Record(table), before);
  }
  // Within range they are taken; a BCD value's decimals beyond its own are
  // cut.
  table.FieldByName(u"Lille")->SetAsInteger(-32768);
  table.FieldByName(u"Ord")->SetAsInteger(65535);
  table.FieldByName(u"Saldo")->SetAsCurrency(rtl::Currency{999'999'999'999} * 10000);
  table.FieldByName(u"Rente")->SetAsCurrency(12399);
  table.Post();
  EXPECT_EQ(table.FieldByName(u"Lille")->AsInteger(), -32768);
  EXPECT_EQ(table.FieldByName(u"Ord")->AsInteger(), 65535);
  EXPECT_EQ(table.FieldByName(u"Saldo")->AsCurrency(), rtl::Currency{999'999'999'999} * 10000);
  EXPECT_EQ(table.FieldByName(u"Rente")->AsCurrency(), 12300);
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Konto");
}

}  // namespace
}  // namespace morvat
