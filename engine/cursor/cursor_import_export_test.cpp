// Delimited text import and export of a cursor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_posts.h"
#include "engine/storage/database_manager.h"
#include "platform/rtl/format_settings.h"

namespace mtest {
namespace {

using namespace morvat;

using TFields = std::vector<const TMORVATFieldDefinition*>;

// Drives the cursor's text export and import against real tables and files in a scratch directory
// and compares exact file bytes, stored record bytes and error details. Each test builds a table,
// fills it through the cursor or through an imported text, and then reads the outcome back from
// the file or by walking the records. The helpers share one input file name and one set of
// process-wide format settings, which setup replaces and teardown puts back. An import leaves its
// earlier records in place when it fails, so tests that import repeatedly either take a fresh
// table or keep the keys unique.
class ImportExportTest : public PostTest {
 protected:
  void SetUp() override {
    PostTest::SetUp();
    // The settings belong to the whole process, so they are copied before being replaced. Without
    // the copy TearDown would have nothing to put back and later tests would run with these
    // separators.
    FSavedSettings = *rtl::FormatSettings();
    // ':' and '/' in the formats stand for the process's separators.
    rtl::TFormatSettings settings;
    // The calls under test pass their own decimal separator, and that one decides: the first
    // export test passes ',' and gets 3,5 although '.' is set here.
    settings.DecimalSeparator = '.';
    settings.TimeSeparator = ':';
    settings.DateSeparator = '/';
    rtl::SetFormatSettings(settings);
  }
  void TearDown() override {
    rtl::SetFormatSettings(FSavedSettings);
    PostTest::TearDown();
  }

  std::string PathOf(std::string_view Name) const { return Dir() + "/" + std::string(Name); }

  void WriteText(std::string_view Name, const std::string& Text) const {
    // Binary mode keeps each CR LF as written. The stream is a temporary, destroyed at the end of
    // the statement, so the file is flushed and closed before an import opens it.
    std::ofstream(PathOf(Name), std::ios::binary) << Text;
  }
  // Reads in binary mode, so line ends compare byte for byte. A file that cannot be opened gives
  // an empty string rather than a failure.
  std::string ReadText(std::string_view Name) const {
    std::ifstream in(PathOf(Name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every logical field of the cursor, in order.
  static TFields AllFields(TMORVATCursor& Cursor) {
    // Positions count from 1. The list holds addresses of the cursor's own definitions and owns
    // none of them.
    TFields fields;
    for (std::int32_t pos = 1; pos <= Cursor.FieldCount(); ++pos)
      fields.push_back(&Cursor.GetFieldDefinitionByPos(pos));
    return fields;
  }

  // Writes Text over the same in.txt at each call and imports it with fixed date and time formats;
  // returns the number of records appended.
  std::int32_t Import(TMORVATCursor& Cursor, const std::string& Text, char Delimiter = ';',
                      bool ReadHeaders = false, const TFields* Fields = nullptr) {
    WriteText("in.txt", Text);
    // A null pointer means all fields, while a pointer to an empty list passes that empty list on.
    // The tests of missing fields and of header lines depend on the difference.
    const TFields fields = Fields != nullptr ? *Fields : AllFields(Cursor);
    return Cursor.ImportTable(PathOf("in.txt"), Delimiter, fields, "yyyy-mm-dd", "hh:mm:ss.zzz",
                              '.', ReadHeaders, false);
  }

  // The error the call raises (none: a failure and code 0).
  template <class TCall>
  static EMORVATEngineError Raised(TCall Call) {
    // The error is returned as a copy, so the caller can check its code, place and names one by
    // one. An exception of another type is not caught here and fails the test by itself.
    try {
      Call();
    } catch (const EMORVATEngineError& e) {
      return e;
    }
    ADD_FAILURE() << "no error raised";
    return EMORVATEngineError(0, "", {}, 0, 0);
  }

  // Every record of the cursor in its order, the stored part of each field
  // (not-null byte and value) one after the other.
  static std::vector<std::vector<std::uint8_t>> Records(TMORVATCursor& Cursor) {
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
    // The walk moves the cursor and starts from the beginning whatever its position was, so a
    // caller that needs its position must find it again afterwards.
    Cursor.SetToBegin();
    while (Cursor.GetNextRecord(record.data()) == 0) {
      std::vector<std::uint8_t> values;
      for (std::int32_t pos = 1; pos <= Cursor.FieldCount(); ++pos) {
        const TMORVATFieldDefinition& field = Cursor.GetFieldDefinitionByPos(pos);
        // Import leaves BLOB fields blank, so including them would make a copy differ from its
        // source.
        if (field.DataType == dtBlob) continue;
        const std::uint8_t* at = record.data() + field.Offset;
        // Offset points at the not-null byte, hence one byte more than DataSize: an integer gives
        // 1 + 4 = 5 bytes. Comparing that byte too tells a stored zero from a blank.
        values.insert(values.end(), at, at + 1 + field.DataSize);
      }
      records.push_back(std::move(values));
    }
    return records;
  }

  // Kunder (Nummer, Navn, Beloeb, Loebenr) with the records 1 Alfa 10 and
  // 2 Beta 20.
  TMORVATCursor& Kunder(std::string_view Name = "Kunder") {
    // The table has four fields but these records set three. Keys 1 and 2 are taken from the
    // start, which the duplicate-key tests use.
    MakeKunder(Name);
    TMORVATCursor& cursor = Open(Name);
    Insert(cursor, 1, "Alfa", 10);
    Insert(cursor, 2, "Beta", 20);
    return cursor;
  }

  rtl::TFormatSettings FSavedSettings;
};

// ---------------------------------------------------------------------------
// Export

TEST_F(ImportExportTest, ExportWritesTheTextOfEachTypeAsFixed) {
  TMORVATFieldDefinition beloeb = FieldDef("Beloeb", dtBCD);
  // With two decimals the 122500 ten-thousandths stored below come out as 12,25.
  beloeb.Decimals = 2;
  MakeFieldTable(
      "Salg",
      {FieldDef("Nr", dtInteger), FieldDef("Navn", dtString, 30), FieldDef("Pris", dtFloat), beloeb,
       FieldDef("Dato", dtDate), FieldDef("Tid", dtTime), FieldDef("Stempel", dtTimestamp),
       FieldDef("Aktiv", dtBoolean), FieldDef("Note", dtBlob, 0, sbMemo)},
      Index("", {1}, /*Unique=*/true));
  TMORVATCursor& cursor = Open("Salg");
  const TFields fields = AllFields(cursor);
  auto exportTo = [&](std::string_view Name) {
    return cursor.ExportTable(PathOf(Name), ';', fields, "dd.mm.yyyy", "hh:mm:ss", ',',
                              /*WriteHeaders=*/true, false);
  };
  // The count is of records, so an empty table gives 0 although the header line is written.
  EXPECT_EQ(exportTo("empty.txt"), 0);
  EXPECT_EQ(ReadText("empty.txt"), "Nr;Navn;Pris;Beloeb;Dato;Tid;Stempel;Aktiv;Note\r\n");

  std::vector<std::uint8_t> record = NewRecord(cursor);
  const std::int32_t nr = 7;
  cursor.PutField(1, record.data(), &nr);
  cursor.PutField(2, record.data(), "Ole \"Stor\" Hansen");
  const double pris = 3.5;
  cursor.PutField(3, record.data(), &pris);
  std::uint8_t bcd[BcdSize] = {};
  CurrencyToBcd(2, bcd, 122500);  // 12.25
  cursor.PutField(4, record.data(), bcd);
  // Dates are day numbers with 1 as the first of January of year 1.
  const std::int32_t dato = 738952;  // 2024-03-07
  cursor.PutField(5, record.data(), &dato);
  // Times are milliseconds since midnight: 13:05:09 is 47,109 seconds, so 47,109,000.
  const std::int32_t tid = (13 * 3600 + 5 * 60 + 9) * 1000;
  cursor.PutField(6, record.data(), &tid);
  // A timestamp is the day number times the 86,400,000 milliseconds of a day, plus the
  // milliseconds into that day.
  const double stempel = 738952.0 * 86400000 + (7 * 3600 + 8 * 60 + 9) * 1000.0;
  cursor.PutField(7, record.data(), &stempel);
  const std::uint16_t aktiv = 1;
  cursor.PutField(8, record.data(), &aktiv);
  // The memo gets four bytes on purpose: the expected line still ends in an empty last column, so
  // BLOB contents are left out while the column and its heading stay.
  cursor.OpenBlob(9, record.data(), BlobOpenWrite);
  cursor.PutBlob(9, record.data(), 0, "memo", 4);
  cursor.AppendRecord(record.data(), true, true, false, false, false);
  // The second record: a blank string and blank values.
  record = NewRecord(cursor);
  // Appended second but exported first, because the records follow the index on Nr and -7 sorts
  // before 7.
  const std::int32_t minus = -7;
  cursor.PutField(1, record.data(), &minus);
  cursor.AppendRecord(record.data(), true, true, false, false, false);

  // The blank record becomes -7 and eight bare delimiters, nine columns in all. In the other one
  // the quotes inside the string are doubled and the whole string is enclosed in quotes.
  EXPECT_EQ(exportTo("salg.txt"), 2);
  EXPECT_EQ(ReadText("salg.txt"),
            "Nr;Navn;Pris;Beloeb;Dato;Tid;Stempel;Aktiv;Note\r\n"
            "-7;;;;;;;;\r\n"
            "7;\"Ole \"\"Stor\"\" Hansen\";3,5;12,25;07.03.2024;13:05:09;07.03.2024 07:08:09;"
            "True;\r\n");

  // Without the header line: one column.
  EXPECT_EQ(
      cursor.ExportTable(PathOf("nr.txt"), '|', TFields{fields[0]}, "", "", '.', false, false), 2);
  EXPECT_EQ(ReadText("nr.txt"), "-7\r\n7\r\n");
  // One column of a blank value: an empty line, which import passes over.
  EXPECT_EQ(
      cursor.ExportTable(PathOf("navn.txt"), ';', TFields{fields[1]}, "", "", '.', false, false),
      2);
  EXPECT_EQ(ReadText("navn.txt"), "\r\n\"Ole \"\"Stor\"\" Hansen\"\r\n");
}

TEST_F(ImportExportTest, ExportErrorsNameTheirCause) {
  MakeFieldTable("Tider", {FieldDef("Nr", dtInteger), FieldDef("Dato", dtDate)},
                 Index("", {1}, /*Unique=*/true));
  TMORVATCursor& cursor = Open("Tider");
  const TFields fields = AllFields(cursor);
  EMORVATEngineError e =
      Raised([&] { cursor.ExportTable(PathOf("x.txt"), ';', {}, "", "", '.', false, false); });
  EXPECT_EQ(e.ErrorCode(), ErrExport);
  EXPECT_EQ(e.ErrorMessage(), "No fields specified for export data");

  std::vector<std::uint8_t> record = NewRecord(cursor);
  const std::int32_t nr = 1, dato = 738952;
  cursor.PutField(1, record.data(), &nr);
  cursor.PutField(2, record.data(), &dato);
  cursor.AppendRecord(record.data(), true, true, false, false, false);
  // A date format whose text would not fit the value's room.
  std::string longFormat;
  // Gives a format of 500 characters, each dddd asking for a weekday name. Nr converts without
  // trouble before it, so the error has to name Dato, the second field.
  for (int i = 0; i < 100; ++i)
    longFormat += "dddd ";
  e = Raised(
      [&] { cursor.ExportTable(PathOf("x.txt"), ';', fields, longFormat, "", '.', false, false); });
  EXPECT_EQ(e.ErrorCode(), ErrExport);
  EXPECT_EQ(e.ErrorMessage(), "Error exporting data value");
  EXPECT_EQ(e.ErrorFieldName(), "Dato");
  EXPECT_EQ(e.ErrorTableName(), "Tider");
}

// ---------------------------------------------------------------------------
// Round trip

struct TRoundTripRow {
  std::string Text;
  std::int16_t Small;
  std::int32_t Integer;
  std::uint16_t Word;
  std::int64_t Large;
  double Float;
  std::int64_t Currency;  // ten-thousandths
  // A day number; the rows reach from 1 to 3652059, which is 9999-12-31.
  std::int32_t Date;
  // Milliseconds since midnight, so 86399999 is the last one of the day.
  std::int32_t Time;
  double Stamp;
  std::uint16_t Bool;
  // Feeds both the fixed and the variable bytes column. PutField receives only the address, so the
  // string must be as long as those columns.
  std::string Bytes;  // 6 bytes
};

// Exports one source table under each pair of separators, with and without a header line, imports
// each file into a new table and compares the stored bytes. That makes 4 × 2 - 1 = 7 pairs and 14
// copies.
TEST_F(ImportExportTest, EveryTypeComesBackUnderEachDelimiterAndDecimalSeparator) {
  TMORVATFieldDefinition bcd = FieldDef("Bcd", dtBCD);
  // Four decimals keep every digit of the ten-thousandths in the rows: 12345678 is 1234.5678.
  bcd.Decimals = 4;
  TMORVATFieldDefinition withDefault = FieldDef("Standard", dtInteger);
  withDefault.Default = "77";
  const std::vector<TMORVATFieldDefinition> definition = {FieldDef("Nr", dtInteger),
                                                          FieldDef("Tekst", dtString, 40),
                                                          FieldDef("Small", dtSmallInt),
                                                          FieldDef("Heltal", dtInteger),
                                                          FieldDef("Word", dtWord),
                                                          FieldDef("Large", dtLargeInt),
                                                          FieldDef("Flyd", dtFloat),
                                                          bcd,
                                                          FieldDef("Dato", dtDate),
                                                          FieldDef("Tid", dtTime),
                                                          FieldDef("Stempel", dtTimestamp),
                                                          FieldDef("Sand", dtBoolean),
                                                          FieldDef("Bytes", dtBytes, 6),
                                                          FieldDef("VarBytes", dtVarBytes, 6),
                                                          FieldDef("Note", dtBlob, 0, sbMemo),
                                                          withDefault};
  MakeFieldTable("Kilde", definition, Index("", {1}, /*Unique=*/true));
  TMORVATCursor& source = Open("Kilde");

  // Even the latest day times this factor stays far below 2^53, so whole milliseconds are exact in
  // a double and can be compared byte for byte.
  const double msPerDay = 86400000.0;
  // The second row takes lower limits and a text holding both kinds of quotes and three of the
  // delimiters; the third takes upper limits and leading blanks. The zeros in the fourth must come
  // back as values and not as blanks. The bytes literal of the second row is split because the A
  // after \x7f would otherwise be read as another hex digit.
  const std::vector<TRoundTripRow> rows = {
      {"plain", 1, 1, 1, 1, 0.1, 1, 738952, 1, 738952 * msPerDay + 1, 1, "abcdef"},
      {"a \"quoted\" 'text', with; tab\t and | bar", -32768, -2147483647 - 1, 0,
       std::numeric_limits<std::int64_t>::min(), -1.23456789012345e300, -9223372036854775807LL, 1,
       0, 1 * msPerDay + 45296789, 0,
       "\x01\x7f"
       "A B\xff"},
      {"  leading blanks", 32767, 2147483647, 65535, std::numeric_limits<std::int64_t>::max(),
       123456.789012345, 9223372036854775807LL, 3652059, 86399999, 693000 * msPerDay + 3723004, 1,
       "~9!#$%"},
      {"x", 0, 0, 7, 0, 2.5e-300, 12345678, 693594, 43200000, 693594 * msPerDay, 0, "zzzzzz"},
  };
  std::vector<std::uint8_t> record;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TRoundTripRow& row = rows[i];
    record = NewRecord(source);
    const auto nr = static_cast<std::int32_t>(i + 1);
    source.PutField(1, record.data(), &nr);
    source.PutField(2, record.data(), row.Text.c_str());
    source.PutField(3, record.data(), &row.Small);
    source.PutField(4, record.data(), &row.Integer);
    source.PutField(5, record.data(), &row.Word);
    source.PutField(6, record.data(), &row.Large);
    source.PutField(7, record.data(), &row.Float);
    std::uint8_t value[BcdSize] = {};
    CurrencyToBcd(4, value, row.Currency);
    source.PutField(8, record.data(), value);
    source.PutField(9, record.data(), &row.Date);
    source.PutField(10, record.data(), &row.Time);
    source.PutField(11, record.data(), &row.Stamp);
    source.PutField(12, record.data(), &row.Bool);
    source.PutField(13, record.data(), row.Bytes.data());
    source.PutField(14, record.data(), row.Bytes.data());
    source.OpenBlob(15, record.data(), BlobOpenWrite);
    source.PutBlob(15, record.data(), 0, "memo", 4);
    // Differs from the default of 77, so a match shows that import keeps a given value and uses
    // the default only for a blank one.
    const std::int32_t standard = 5;
    source.PutField(16, record.data(), &standard);
    source.AppendRecord(record.data(), true, true, false, false, false);
  }
  // A record of blank values: blank again, the field with a default gets it.
  record = NewRecord(source);
  const std::int32_t lastNr = 99;
  source.PutField(1, record.data(), &lastNr);
  // The null makes the field blank, so that the copy can get its default only from the import.
  source.PutField(16, record.data(), nullptr);
  source.AppendRecord(record.data(), true, true, false, false, false);
  std::vector<std::vector<std::uint8_t>> expected = Records(source);
  {
    // Import gives the blank field with a default its default.
    std::vector<std::uint8_t> standard(source.RecordSize());
    // A freshly initialised record holds the default in its stored form, so the expected bytes
    // need no conversion of the text 77 here.
    source.InitRecord(standard.data());
    const TMORVATFieldDefinition& field = source.GetFieldDefinitionByPos(16);
    // Key 99 is the highest, so the blank record is the last one in index order.
    std::vector<std::uint8_t>& last = expected.back();
    // The BLOB before it was skipped, so the field with the default fills the end of the record's
    // bytes: the not-null byte and the 4 of the integer start 5 bytes from the end.
    std::memcpy(last.data() + last.size() - 1 - field.DataSize, standard.data() + field.Offset,
                1 + field.DataSize);
  }

  const TFields fields = AllFields(source);
  int copy = 0;
  for (const char delimiter : {',', ';', '\t', '|'}) {
    for (const char decimal : {'.', ','}) {
      // With a comma in both roles a value such as 0,1 could not be told from two columns.
      if (decimal == delimiter) continue;
      for (const bool headers : {false, true}) {
        SCOPED_TRACE(std::string("delimiter ") + delimiter + " decimal " + decimal +
                     (headers ? " headers" : ""));
        // The counter runs across all three loops, so each combination gets an empty table of its
        // own and the same keys never collide.
        const std::string name = "Kopi" + std::to_string(++copy);
        MakeFieldTable(name, definition, Index("", {1}, /*Unique=*/true));
        TMORVATCursor& target = Open(name);
        // The four rows and the blank record; a header line does not add to the count.
        EXPECT_EQ(source.ExportTable(PathOf("rt.txt"), delimiter, fields, "yyyy-mm-dd",
                                     "hh:mm:ss.zzz", decimal, headers, false),
                  5);
        std::string text = ReadText("rt.txt");
        if (headers) {
          // Names in other letter case map to the same fields.
          std::string& line = text;
          // Stops at the first carriage return, so just the header line changes and the values
          // keep their case. The cast is needed because toupper is undefined for negative char
          // values.
          for (std::size_t i = 0; i < line.find('\r'); ++i)
            line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
          WriteText("rt.txt", text);
        }
        // With headers the field list is empty, so the columns can be matched only through the
        // names in the file.
        EXPECT_EQ(target.ImportTable(PathOf("rt.txt"), delimiter, headers ? TFields{} : fields,
                                     "yyyy-mm-dd", "hh:mm:ss.zzz", decimal, headers, false),
                  5);
        EXPECT_EQ(Records(target), expected);
        // BLOB values are not imported.
        std::vector<std::uint8_t> imported(static_cast<std::size_t>(target.RecordSize()));
        target.SetToBegin();
        while (target.GetNextRecord(imported.data()) == 0) {
          // Starts as false, so a flag that GetField left alone would fail the check. The null
          // destination asks for the flag without the value.
          bool blank = false;
          target.GetField(15, imported.data(), nullptr, blank);
          EXPECT_TRUE(blank);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Errors

struct TErrorCase {
  const char* Name;
  // A std::string because two cases contain zero bytes; they pass an explicit length, since a
  // plain literal would end at the first one.
  std::string Line;  // the bad line, after which a good one follows
  TMORVATErrorCode Code;
  // Null when the text is not compared.
  const char* Message;
  std::int32_t Column;  // 0: not compared
};

// Runs each bad line twice, right after two good lines and beyond the first 64 KB of the file, to
// show that line and column are still counted correctly across pieces.
TEST_F(ImportExportTest, ABadLineStopsTheImportWithItsPlaceAndAppendsNothingOfIt) {
  const std::vector<TErrorCase> cases = {
      {"too many columns", "4;Dora;1;9;5", ErrImport, "Invalid number of fields in import data",
       12},
      {"no number", "4;Dora;abc", ErrImport, "Invalid expression abc found  in import data", 8},
      {"second value", "4;\"ab\"cd;1", ErrImport, "Invalid expression cd found  in import data", 7},
      {"CR without LF", "4;Dora\r5;Eva;1", ErrImport,
       "Expected \n but instead found 5 in import data", 8},
      {"LF without CR", "4;Dora;1\n5;Eva;1", ErrImport,
       "Line feed without carriage return in import data", 9},
      {"zero byte", std::string("4;Do\0ra;1", 9), ErrImport, "Invalid character #0 in import data",
       5},
      {"UTF-16 text", std::string("4\0;\0D\0", 6), ErrImport, "Invalid character #0 in import data",
       2},
      {"unclosed quote", "4;\"Dora;1", ErrImport,
       "Expected \" but instead found \"Dora;1 in import data", 3},
      {"line over 64 KB", "4;" + std::string(70000, 'x') + ";1", ErrImport, nullptr, 0},
      {"duplicate key", "1;Dora;1", ErrDuplicateKey, nullptr, 0},
  };
  int table = 0;
  for (const bool far : {false, true}) {
    for (const TErrorCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (far ? " far" : ""));
      const std::string name = "K" + std::to_string(++table);
      // A new table each time, since the good records of the round before have stayed in the old
      // one.
      TMORVATCursor& cursor = Kunder(name);
      // Before the bad line: two records, or far past the first piece of
      // the file 40,000 lines more.
      std::string text = "3;Gamma;30\r\n\r\n";
      // The record line and the empty line after it both count as lines, but only the first is a
      // record.
      std::int32_t goodLines = 2;
      std::int32_t goodRecords = 1;
      if (far) {
        // Empty lines are passed over but counted.
        for (std::int32_t n = 10; n < 50; ++n) {
          for (int empty = 0; empty < 1000; ++empty)
            text += "\r\n";
          text += std::to_string(n) + ";N" + std::to_string(n) + ";1\r\n";
          goodLines += 1001;
          ++goodRecords;
        }
      }
      // The good line after the bad one shows that the import stops there and does not skip ahead:
      // key 9999 must not be found.
      text += c.Line + "\r\n" + "9999;Sidst;1\r\n";
      const EMORVATEngineError e = Raised([&] { Import(cursor, text); });
      EXPECT_EQ(e.ErrorCode(), c.Code);
      if (c.Code == ErrImport) {
        // Lines count from 1. Columns do too: in 4;Dora;abc the a is at 8.
        EXPECT_EQ(e.ErrorLine(), goodLines + 1);
        EXPECT_EQ(e.ErrorTableName(), name);
        if (c.Message != nullptr) {
          EXPECT_EQ(e.ErrorMessage(), c.Message);
        }
        if (c.Column != 0) {
          EXPECT_EQ(e.ErrorColumn(), c.Column);
        }
      }
      // The lines before stay; nothing of the bad line or after it.
      EXPECT_EQ(cursor.TotalRecordCount(), 2 + goodRecords);
      EXPECT_TRUE(Goto(cursor, 3));
      EXPECT_FALSE(Goto(cursor, 4));
      EXPECT_FALSE(Goto(cursor, 9999));
      EXPECT_EQ(cursor.RecordCount(), 2 + goodRecords);
    }
  }
}

// A number beyond the range of its column is a value that does not convert:
// the import stops at its line with 11309, the lines before it stay, and
// the numbers at the edges of the range are taken.
TEST_F(ImportExportTest, ANumberBeyondItsColumnsRangeStopsTheImport) {
  // Three of the numbers lie one step outside their range, such as -32769 for a small integer and
  // 65536 or -1 for a word. The others are far outside, and 3000000000 does not even fit a signed
  // 32-bit integer.
  const struct TCase {
    const char* Line;
    const char* Value;
  } cases[] = {
      {"4;70000;1", "70000"}, {"4;-32769;1", "-32769"},         {"4;1;65536", "65536"},
      {"4;1;-1", "-1"},       {"4;1;3000000000", "3000000000"},
  };
  int table = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    const std::string name = "S" + std::to_string(++table);
    MakeFieldTable(
        name,
        {FieldDef("Nummer", dtInteger), FieldDef("Lille", dtSmallInt), FieldDef("Ord", dtWord)},
        Index("", {1}, /*Unique=*/true));
    TMORVATCursor& cursor = Open(name);
    const std::string text =
        std::string("1;-32768;0\r\n2;32767;65535\r\n") + c.Line + "\r\n5;1;1\r\n";
    const EMORVATEngineError e = Raised([&] { Import(cursor, text); });
    EXPECT_EQ(e.ErrorCode(), ErrImport);
    EXPECT_EQ(e.ErrorMessage(),
              std::string("Invalid expression ") + c.Value + " found  in import data");
    // The two lines before it hold the edge values and must be accepted, so the error belongs to
    // the third.
    EXPECT_EQ(e.ErrorLine(), 3);
    std::vector<std::vector<std::uint8_t>> expected;
    for (const auto& [lille, ord] : {std::pair<std::int16_t, std::uint16_t>{-32768, 0},
                                     std::pair<std::int16_t, std::uint16_t>{32767, 65535}}) {
      // Each field is a not-null byte of 1 and its value: 1 + 4, 1 + 2 and 1 + 2 bytes. The values
      // therefore start at 1, 6 and 9.
      std::vector<std::uint8_t> values{1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0};
      // The vector's size before the push gives the keys 1 and 2.
      StoreLE<std::int32_t>(values.data() + 1, static_cast<std::int32_t>(expected.size() + 1));
      StoreLE<std::int16_t>(values.data() + 6, lille);
      StoreLE<std::uint16_t>(values.data() + 9, ord);
      expected.push_back(values);
    }
    EXPECT_EQ(Records(cursor), expected);
    delete &cursor;
  }
}

TEST_F(ImportExportTest, ARollbackTakesBackAFailedImportInATransaction) {
  TMORVATCursor& cursor = Kunder();
  const TTableState before = StateOf(cursor);
  Db().StartTransaction();
  // Keys 3 and 4 are appended before key 2 is refused, so the rollback has two records to take
  // back.
  EXPECT_EQ(ErrorOf([&] { Import(cursor, "3;Gamma;30\r\n4;Delta;40\r\n2;Beta2;1\r\n"); }),
            ErrDuplicateKey);
  Db().RollbackTransaction();
  // Has the cursor read the table again after the rollback, before its state is compared with the
  // one saved at the start.
  cursor.ForceRefresh();
  EXPECT_EQ(StateOf(cursor), before);
  EXPECT_EQ(ReadState(), before);

  // Committed, the records before the bad line are kept.
  Db().StartTransaction();
  // Key 3 is used again: had the rollback left it behind, this would be a duplicate key error and
  // not an import error.
  EXPECT_EQ(ErrorOf([&] { Import(cursor, "3;Gamma;30\r\n4;Delta;abc\r\n"); }), ErrImport);
  // The failed import leaves the transaction open, so the commit keeps key 3 beside the two
  // original records.
  Db().CommitTransaction(false, true);
  EXPECT_EQ(ReadState().RecordCount, 3);
}

TEST_F(ImportExportTest, DelimitersThatCannotReadBackAreRefusedBeforeReading) {
  TMORVATCursor& cursor = Kunder();
  for (const char delimiter : {' ', '\'', '"', '\r', '\n', '\0', '\x01', '\x03', '\x04'}) {
    SCOPED_TRACE(static_cast<int>(delimiter));
    // The file does not exist: the delimiter is refused first.
    const TFields fields = AllFields(cursor);
    const EMORVATEngineError e = Raised([&] {
      cursor.ImportTable(PathOf("missing.txt"), delimiter, fields, "", "", '.', false, false);
    });
    EXPECT_EQ(e.ErrorCode(), ErrImport);
    // The message gives the byte's number, #32 for a space, because several of these characters
    // cannot be shown.
    EXPECT_EQ(e.ErrorMessage(), "Invalid field delimiter #" +
                                    std::to_string(static_cast<unsigned char>(delimiter)) +
                                    " in import data");
  }
  // The decimal separator may be the delimiter: whole numbers still read.
  const TFields fields = AllFields(cursor);
  WriteText("same.txt", "3,Gamma,30\r\n");
  // Three columns for four fields are accepted: a line may have fewer values than the list has
  // fields, but not more.
  EXPECT_EQ(cursor.ImportTable(PathOf("same.txt"), ',', fields, "", "", ',', false, false), 1);
}

TEST_F(ImportExportTest, NoFieldsAndEmptyFiles) {
  TMORVATCursor& cursor = Kunder();
  EMORVATEngineError e = Raised([&] {
    const TFields none;
    Import(cursor, "3;Gamma;30\r\n", ';', false, &none);
  });
  EXPECT_EQ(e.ErrorCode(), ErrImport);
  EXPECT_EQ(e.ErrorMessage(), "No fields specified in import data");
  // Also for an empty file.
  e = Raised([&] {
    const TFields none;
    Import(cursor, "", ';', false, &none);
  });
  EXPECT_EQ(e.ErrorMessage(), "No fields specified in import data");

  std::vector<std::uint8_t> percents;
  // The handler stays attached for the imports below as well, so the percents are checked right
  // after the first one.
  cursor.OnProgress = [&](std::uint8_t Percent) { percents.push_back(Percent); };
  EXPECT_EQ(Import(cursor, ""), 0);
  // An empty file reports completion once, with no step before it.
  EXPECT_EQ(percents, std::vector<std::uint8_t>{100});
  EXPECT_EQ(Import(cursor, "", ';', /*ReadHeaders=*/true), 0);
  // Lines without tokens are passed over.
  EXPECT_EQ(Import(cursor, "\r\n\r\n3;Gamma\r\n\r\n"), 1);
  EXPECT_EQ(cursor.TotalRecordCount(), 3);
}

// ---------------------------------------------------------------------------
// Header lines

TEST_F(ImportExportTest, HeaderLinesNameTheColumns) {
  TMORVATCursor& cursor = Kunder();
  const TFields none;
  // Names in any letter case and order; an empty column between them.
  EXPECT_EQ(Import(cursor, "beloeb;;NUMMER;navn\r\n30;x;3;Gamma\r\n", ';', true, &none), 1);
  ASSERT_TRUE(Goto(cursor, 3));
  EXPECT_EQ(TextField(cursor, 2, cursor.CurrentRecord()), "Gamma");
  EXPECT_EQ(IntField(cursor, 3, cursor.CurrentRecord()), 30);
  // A header line alone appends nothing.
  EXPECT_EQ(Import(cursor, "Nummer;Navn\r\n", ';', true), 0);

  EMORVATEngineError e = Raised([&] { Import(cursor, "Nummer;Ukendt\r\n4;x\r\n", ';', true); });
  EXPECT_EQ(e.ErrorCode(), ErrInvalidFieldName);
  e = Raised([&] { Import(cursor, "\r\n4;x\r\n", ';', true); });
  EXPECT_EQ(e.ErrorCode(), ErrImport);
  EXPECT_EQ(e.ErrorMessage(), "No fields specified in import data");

  // More columns than definitions can be held: refused at the column that
  // would pass the bound.
  std::string header = "Nummer";
  // Starting from one name, the loop adds as many as the limit, which makes one column too many.
  // Repeating a name raises no error before the limit does.
  for (std::size_t i = 1; i <= TMORVATCursor::MaxTextTransferColumns; ++i)
    header += ";Nummer";
  e = Raised([&] { Import(cursor, header + "\r\n4\r\n", ';', true); });
  EXPECT_EQ(e.ErrorCode(), ErrImport);
  EXPECT_EQ(e.ErrorMessage(), "Invalid number of fields in import data");
  EXPECT_EQ(e.ErrorLine(), 1);
  // The first letter of the last name: for two names the text has 13 characters, and 13 - 6 + 1 =
  // 8 is where the second one starts.
  EXPECT_EQ(e.ErrorColumn(), static_cast<std::int32_t>(header.size() - 6 + 1));
  EXPECT_EQ(cursor.TotalRecordCount(), 3);
}

TEST_F(ImportExportTest, ALongQuotedValueIsCutAt512Characters) {
  MakeFieldTable("Linjer", {FieldDef("Nr", dtInteger), FieldDef("Tekst", dtString, 512)},
                 Index("", {1}, /*Unique=*/true));
  TMORVATCursor& cursor = Open("Linjer");
  std::string value(10000, 'v');
  // Changing every seventh character keeps the text from being uniform, so a value cut or joined
  // at the wrong place would not match.
  for (std::size_t i = 0; i < value.size(); i += 7)
    value[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(Import(cursor, "1;\"" + value + "\"\r\n"), 1);
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(cursor.CurrentRecord()), 0);
  // Room for the 512 characters and a terminating zero.
  char text[513] = {};
  bool blank = true;
  cursor.GetField(2, cursor.CurrentRecord(), text, blank);
  EXPECT_EQ(std::string(text), value.substr(0, 512));
}

// ---------------------------------------------------------------------------
// Pieces of the file

TEST_F(ImportExportTest, LinesEndingAtEveryOffsetAroundAPieceBoundaryAllArrive) {
  MakeFieldTable("Linjer", {FieldDef("Nr", dtInteger), FieldDef("Tekst", dtString, 512)},
                 Index("", {1}, /*Unique=*/true));
  TMORVATCursor& cursor = Open("Linjer");
  std::vector<std::uint8_t> percents;
  cursor.OnProgress = [&](std::uint8_t Percent) { percents.push_back(Percent); };
  std::int32_t nr = 1;
  std::int32_t lines = 0;
  auto addLine = [&](std::string& Text, std::size_t Length) {
    char number[16];
    // Six digits and the delimiter take 7 bytes and the line end 2, so Length must be at least 9;
    // less would wrap the unsigned subtraction. The number is never reset, which keeps the keys
    // unique across all the imports into this table.
    std::snprintf(number, sizeof number, "%06d;", nr++);
    Text += number + std::string(Length - 9, 'y') + "\r\n";
    ++lines;
  };
  // Lines of 1,001 bytes, then of 9 bytes from 300 before 65,536 to 300
  // after it, after a first line of 9 to 17 bytes: one line ends at each
  // offset around the boundary (a carriage return last in a piece, its line
  // feed first in the next, among them).
  for (std::size_t pad = 0; pad < 9; ++pad) {
    for (const bool finalLineEnd : {true, false}) {
      SCOPED_TRACE(std::to_string(pad) + (finalLineEnd ? "" : " no final line end"));
      std::string text;
      // Counts the lines of one file, whereas nr - 1 is the total over all files so far.
      lines = 0;
      addLine(text, 9 + pad);
      while (text.size() < 65536 - 300)
        addLine(text, 1001);
      while (text.size() < 65536 + 300)
        addLine(text, 9);
      addLine(text, 1001);
      // Removes the closing CR LF; the last line must still arrive and be counted.
      if (!finalLineEnd) text.resize(text.size() - 2);
      percents.clear();
      EXPECT_EQ(Import(cursor, text), lines);
      EXPECT_EQ(cursor.TotalRecordCount(), nr - 1);
      ASSERT_FALSE(percents.empty());
      EXPECT_EQ(percents.back(), 100);
      // Equal neighbours are allowed, but progress must never go back.
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    }
  }
  // A file of exactly one piece, and of one byte more.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    std::string text;
    lines = 0;
    // Leaves at least 9 bytes for the closing line, the shortest one possible. For 65,536 that is
    // 65 lines of 1,001 bytes and one of 471.
    while (text.size() + 1001 + 9 <= size)
      addLine(text, 1001);
    addLine(text, size - text.size());
    ASSERT_EQ(text.size(), size);
    EXPECT_EQ(Import(cursor, text), lines);
    EXPECT_EQ(cursor.TotalRecordCount(), nr - 1);
  }
}

}  // namespace
}  // namespace mtest
