// Parameters into the engine's definitions and record buffer and back, and
// the stored "Data" form, against bytes written by hand.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/components/components_test_fixture.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_text.h"
#include "engine/components/params.h"
#include "engine/sql/statement_manager.h"

namespace morvat {
namespace {

using namespace dataset;
using namespace mtest;
using TBytes = std::vector<std::uint8_t>;

struct TBuilt {
  std::uint16_t Count = 0;
  std::vector<TMORVATFieldDefinition> Definitions;
  std::uint16_t BlobCount = 0;
  std::vector<std::string> Blobs;
  TBytes Buffer;

  // The pointers borrow from Blobs: they hold only as long as this TBuilt lives and its strings
  // stay unchanged. An empty BLOB becomes a null pointer, which the loading side takes only where
  // the slot's length is 0.
  std::vector<TMORVATBlobHolder> Holders() const {
    std::vector<TMORVATBlobHolder> holders;
    for (const std::string& blob : Blobs)
      holders.push_back(blob.empty() ? nullptr : blob.data());
    return holders;
  }
};

TBuilt Build(const TMORVATParams& Params) {
  TBuilt built;
  built.Count =
      Params.BuildParamDefinitions(built.Definitions, built.BlobCount, built.Blobs, built.Buffer);
  return built;
}

// Offset + Count must lie within Bytes: the iterators are not checked here, so a wrong pair would
// read past the end instead of failing the test.
TBytes Slice(const TBytes& Bytes, std::size_t Offset, std::size_t Count) {
  return TBytes(Bytes.begin() + static_cast<std::ptrdiff_t>(Offset),
                Bytes.begin() + static_cast<std::ptrdiff_t>(Offset + Count));
}

// Three slots of different size show how an offset follows from the slots before it: 0, then 1 + 4
// = 5 after the integer, then 5 + 1 + 3 = 9 after the two-letter text with its zero.
TEST(ParamDefinitionsTest, DefinitionsAndSlotsAsTheEngineReadsThem) {
  TMORVATParams params;
  params.CreateParam(ftUnknown, u"a")->SetAsInteger(5);
  params.CreateParam(ftUnknown, u"b")->SetAsString(u"æb");
  params.CreateParam(ftUnknown, u"c")->SetAsBCD(15000);
  const TBuilt built = Build(params);
  ASSERT_EQ(built.Count, 3);
  EXPECT_EQ(built.BlobCount, 0);

  // Slots back to back: a has-value byte, then the value.
  TBytes expected = {0x01, 0x05, 0x00, 0x00, 0x00, 0x01, 0xE6, 0x62, 0x00, 0x01, 32, 4};
  expected.resize(expected.size() + 13, 0);
  // Of 32 BCD digits with 4 decimals, 28 come before the decimal point and fill 14 bytes: 13 zero
  // bytes, then 0x01. The byte 0x50 opens the decimals, so the currency 15000, in ten-thousandths,
  // reads 1.50.
  expected.insert(expected.end(), {0x01, 0x50});
  expected.resize(44, 0);
  EXPECT_EQ(built.Buffer, expected);

  struct TDefinition {
    std::int16_t FieldNum;
    const char* Name;
    TMORVATDataType DataType;
    std::uint16_t DataSize;
    std::uint8_t DataDecimals;
    std::uint16_t Offset;
  };
  const TDefinition definitions[] = {
      {1, "a", dtInteger, 4, 0, 0}, {2, "b", dtString, 3, 0, 5}, {3, "c", dtBCD, 34, 4, 9}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::array<std::uint8_t, FieldDefinitionSize> image{};
    built.Definitions[i].Store(image, TFieldDefinitionImage::AllMembers);
    const TDefinition& d = definitions[i];
    // The image is compared whole, so a byte set by mistake outside these members fails too. The
    // numbers here are below 256, and their low byte, stored first, is the one to fill in.
    std::array<std::uint8_t, FieldDefinitionSize> golden{};
    golden[0] = static_cast<std::uint8_t>(d.FieldNum);
    golden[2] = 1;
    golden[3] = static_cast<std::uint8_t>(d.Name[0]);
    golden[164] = d.DataType;
    golden[169] = static_cast<std::uint8_t>(d.DataSize);
    golden[171] = d.DataDecimals;
    golden[172] = static_cast<std::uint8_t>(d.Offset);
    EXPECT_EQ(image, golden);
  }
}

TEST(ParamDefinitionsTest, NamesAreCutAndTextsCheckedForTheCodePage) {
  TMORVATParams params;
  params.CreateParam(ftUnknown, std::u16string(70, u'n'))->SetAsInteger(1);
  TBuilt built = Build(params);
  EXPECT_EQ(built.Definitions[0].FieldName.Str(), std::string(60, 'n'));
  // The parameter is the one with the long name, now with a letter the engine's code page lacks:
  // the cut name alone was accepted above, so the error comes from the text.
  params.Item(0)->SetAsString(u"\u0101");
  EXPECT_THROW(Build(params), rtl::EConvertError);
}

// The two texts lie on either side of the limit for strings: 512 bytes and a zero fill the slot
// itself, while 513 bytes leave a slot of 8 and go into Blobs.
TEST(ParamDefinitionsTest, LongStringsAndBlobsTravelBesideTheBuffer) {
  TMORVATParams params;
  params.CreateParam(ftUnknown, u"s512")->SetAsString(std::u16string(512, u'x'));
  params.CreateParam(ftUnknown, u"s513")->SetAsString(std::u16string(513, u'y'));
  params.CreateParam(ftBlob, u"nothing");
  params.CreateParam(ftUnknown, u"g")->SetAsBlob(std::string("a\0b", 3));
  const TBuilt built = Build(params);
  EXPECT_EQ(built.Definitions[0].DataType, dtString);
  EXPECT_EQ(built.Definitions[0].DataSize, 513);
  EXPECT_EQ(built.Definitions[1].DataType, dtBlob);
  EXPECT_EQ(built.Definitions[1].SubType, sbMemo);
  EXPECT_EQ(built.Definitions[1].DataSize, 8);
  // The first slot takes 1 + 513 bytes, so the next starts at 514; BLOB slots of 1 + 8 bytes then
  // put the others at 523 and 532.
  EXPECT_EQ(built.Definitions[1].Offset, 514);
  // The length, then a zero pointer word.
  EXPECT_EQ(Slice(built.Buffer, 514, 9), (TBytes{1, 0x01, 0x02, 0, 0, 0, 0, 0, 0}));
  // A NULL BLOB keeps its full slot: the has-value byte, the length and the pointer word are all
  // zero.
  EXPECT_EQ(Slice(built.Buffer, 523, 9), TBytes(9, 0));
  EXPECT_EQ(Slice(built.Buffer, 532, 9), (TBytes{1, 3, 0, 0, 0, 0, 0, 0, 0}));
  // The NULL one is counted and has an empty entry, so that the entries stay in step with the BLOB
  // definitions.
  EXPECT_EQ(built.BlobCount, 3);
  ASSERT_EQ(built.Blobs.size(), 3u);
  EXPECT_EQ(built.Blobs[0], std::string(513, 'y'));
  EXPECT_EQ(built.Blobs[1], "");
  EXPECT_EQ(built.Blobs[2], std::string("a\0b", 3));
}

TEST(ParamDefinitionsTest, EmptyAndBlankStringsAreNullUnlessFixedLength) {
  // The slot's size comes from the text as given, its contents from the text without trailing
  // blanks. For "a  " that is 1 + 3 + 1 = 5 bytes, of which the two blanks and the end are zeros.
  // A fixed-length text keeps its blanks, and with them its value.
  struct TCase {
    TFieldType DataType;
    std::u16string Text;
    TBytes Slot;
  };
  const TCase cases[] = {
      {ftString, u"", {0, 0}},
      {ftString, u"   ", {0, 0, 0, 0, 0}},
      {ftString, u"a  ", {1, 'a', 0, 0, 0}},
      {ftWideString, u" ", {0, 0, 0}},
      {ftFixedChar, u"   ", {1, ' ', ' ', ' ', 0}},
      {ftFixedChar, u"", {0, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.Text));
    TMORVATParams params;
    TMORVATParam* param = params.CreateParam(c.DataType, u"p");
    // SetValue keeps the type the parameter was created with; SetAsString would turn each case
    // into an ftString.
    param->SetValue(Variant(c.Text));
    EXPECT_EQ(Build(params).Buffer, c.Slot);
  }
}

// The third marker is its own item but has no value of its own: its name folds to that of the
// first, and reads and writes go there.
TEST(ParamDefinitionsTest, MarkersOfOneNameGetTheFirstOnesValue) {
  TMORVATParams params;
  std::int32_t position = 1, line = 1, column = 1, lastLine = 1, lastColumn = 1;
  std::u16string statement;
  params.ScanStatement(u"a = :a OR b = :b OR c = :A", position, statement, true, lastColumn,
                       lastLine, column, line);
  params.Item(2)->SetAsInteger(3);
  params.Item(1)->SetAsSmallInt(4);
  const TBuilt built = Build(params);
  EXPECT_EQ(built.Buffer, (TBytes{1, 3, 0, 0, 0, 1, 4, 0, 1, 3, 0, 0, 0}));
  // Only the value is shared; the definition keeps the marker's own spelling.
  EXPECT_EQ(built.Definitions[2].FieldName.Str(), "A");
}

TEST(ParamDefinitionsTest, EveryParameterIsCheckedBeforeAnythingIsBuilt) {
  struct TCase {
    const char* Name;
    std::function<void(TMORVATParams&)> Fill;
    std::string Error;
  };
  const TCase cases[] = {
      {"no type",
       [](TMORVATParams& P) {
         P.CreateParam(ftUnknown, u"x")->SetAsInteger(1);
         P.CreateParam(ftUnknown, u"a");
       },
       "No parameter type for parameter 'a'"},
      // The type is checked before the sizes, which an unknown type cannot give.
      {"no type after a string too long",
       [](TMORVATParams& P) {
         // These items share one name and so one value, yet each needs its own slot, so the
         // collection is too large as well. The missing type is still the error reported.
         for (int i = 0; i < 170; ++i)
           P.CreateParam(ftString, u"s")->SetValue(Variant(std::u16string(400, u's')));
         P.CreateParam(ftUnknown, u"a");
       },
       "No parameter type for parameter 'a'"},
      {"a type the engine does not take", [](TMORVATParams& P) { P.CreateParam(ftCursor, u"c"); },
       "No parameter type for parameter 'c'"},
      {"1025 parameters",
       [](TMORVATParams& P) {
         for (int i = 0; i < 1025; ++i)
           P.CreateParam(ftInteger, u"p");
       },
       "Maximum number of parameters (1024) exceeded"},
      {"170 strings of 400",
       [](TMORVATParams& P) {
         for (int i = 0; i < 170; ++i)
           P.CreateParam(ftString, u"s" + rtl::AnsiToWide(std::to_string(i)))
               ->SetValue(Variant(std::u16string(400, u's')));
       },
       "Parameter values exceed 65535 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATParams params;
    c.Fill(params);
    TBuilt built;
    // Stands for the leftovers of an earlier call: a failed build must clear them and not leave
    // them to be taken for its own result.
    built.Buffer = {1, 2, 3};
    EXPECT_EQ(DatabaseErrorOf([&] {
                params.BuildParamDefinitions(built.Definitions, built.BlobCount, built.Blobs,
                                             built.Buffer);
              }),
              c.Error);
    EXPECT_TRUE(built.Buffer.empty());
    EXPECT_TRUE(built.Definitions.empty());
  }
  // At the limits.
  TMORVATParams most;
  for (int i = 0; i < 1024; ++i)
    most.CreateParam(ftInteger, u"p")->SetAsInteger(i);
  EXPECT_EQ(Build(most).Count, 1024);
  TMORVATParams largest;
  // One more string would bring 65,928 bytes, past the limit of 65,535.
  for (int i = 0; i < 163; ++i)  // 163 x 402 = 65,526 bytes
    largest.CreateParam(ftString, u"s" + rtl::AnsiToWide(std::to_string(i)))
        ->SetValue(Variant(std::u16string(400, u's')));
  EXPECT_EQ(Build(largest).Buffer.size(), 65526u);
}

TEST(ParamDefinitionsTest, LoadingWithoutValuesSetsTypesAndAddsParameters) {
  TMORVATParams params;
  params.CreateParam(ftUnknown, u"a")->SetAsString(u"7");
  params.CreateParam(ftUnknown, u"b");
  const std::vector<TMORVATFieldDefinition> definitions = {
      {.FieldName = TFieldName("Param_0"), .DataType = dtInteger},
      {.FieldName = TFieldName("Param_1"), .DataType = dtString, .SubType = sbFixed},
      {.FieldName = TFieldName("Param_2"), .DataType = dtDate},
      {.FieldName = TFieldName("Param_3"), .DataType = dtUnknown}};
  params.LoadParamDefinitions(definitions, /*ReadValues=*/false);
  ASSERT_EQ(params.Count(), 4);
  EXPECT_EQ(params.Item(0)->DataType(), ftInteger);
  // The type became ftInteger while the value is still the text it was: setting the engine's type
  // does not clear the value, as SetDataType would.
  EXPECT_EQ(params.Item(0)->Value(), Variant(u"7"));
  EXPECT_EQ(params.Item(1)->DataType(), ftFixedChar);
  EXPECT_EQ(params.Item(2)->Name(), u"Param_2");
  EXPECT_EQ(params.Item(2)->DataType(), ftDate);
  EXPECT_EQ(params.Item(3)->DataType(), ftUnknown);
}

// Parameters of every kind, built and loaded back.
void FillEveryKind(TMORVATParams& Params) {
  // UnsoundDefinitionsLeaveTheCollectionEmpty finds its victims by position: i is definition 0, s
  // is 1, g is 3 with the second BLOB, and w comes last. A new kind inserted before them shifts
  // those numbers.
  Params.CreateParam(ftUnknown, u"i")->SetAsInteger(-5);
  Params.CreateParam(ftUnknown, u"s")->SetAsString(u"æb");
  Params.CreateParam(ftUnknown, u"m")->SetAsMemo(std::u16string(600, u'ø'));
  Params.CreateParam(ftUnknown, u"g")->SetAsBlob(std::string("a\0b", 3));
  Params.CreateParam(ftUnknown, u"d")->SetAsDate(45000);
  Params.CreateParam(ftInteger, u"n");
  Params.CreateParam(ftUnknown, u"bcd")->SetAsBCD(-12345000);
  Params.CreateParam(ftUnknown, u"t")->SetAsDateTime(45000.25);
  // The top of the word's range, which a signed 16-bit reading would bring back as -1.
  Params.CreateParam(ftUnknown, u"w")->SetAsWord(65535);
}

TEST(ParamDefinitionsTest, LoadingWithValuesRebuildsTheCollection) {
  TMORVATParams source;
  FillEveryKind(source);
  const TBuilt built = Build(source);
  const std::vector<TMORVATBlobHolder> holders = built.Holders();
  TMORVATParams loaded;
  loaded.CreateParam(ftString, u"old");
  loaded.LoadParamDefinitions(built.Definitions, /*ReadValues=*/true, built.Buffer, holders);
  ASSERT_EQ(loaded.Count(), source.Count());
  for (int i = 0; i < source.Count(); ++i) {
    SCOPED_TRACE(rtl::WideToAnsi(source.Item(i)->Name()));
    EXPECT_EQ(loaded.Item(i)->Name(), source.Item(i)->Name());
    EXPECT_EQ(loaded.Item(i)->DataType(), source.Item(i)->DataType());
    EXPECT_EQ(loaded.Item(i)->IsNull(), source.Item(i)->IsNull());
    EXPECT_EQ(loaded.Item(i)->AsString(), source.Item(i)->AsString());
  }
  // A long string comes back as the memo it travelled as.
  TMORVATParams longText;
  // One byte over the limit for strings, with a letter from outside ASCII: the limit counts the
  // engine's single bytes, and the letter must survive the way through the BLOB.
  longText.CreateParam(ftUnknown, u"l")->SetAsString(std::u16string(513, u'å'));
  const TBuilt text = Build(longText);
  loaded.LoadParamDefinitions(text.Definitions, true, text.Buffer, text.Holders());
  EXPECT_EQ(loaded.Item(0)->DataType(), ftMemo);
  EXPECT_EQ(loaded.Item(0)->AsString(), std::u16string(513, u'å'));
}

TEST(ParamDefinitionsTest, UnsoundDefinitionsLeaveTheCollectionEmpty) {
  TMORVATParams source;
  FillEveryKind(source);
  const TBuilt built = Build(source);
  struct TCase {
    const char* Name;
    std::function<void(TBuilt&)> Spoil;
    const char* Parameter;
  };
  // Clearing Blobs[1] takes the bytes of g, since m has the first entry; Holders then gives a null
  // pointer for a slot that still says 3 bytes.
  const TCase cases[] = {
      {"a gap between slots", [](TBuilt& B) { B.Definitions[1].Offset += 1; }, "s"},
      {"unknown type", [](TBuilt& B) { B.Definitions[0].DataType = 14; }, "i"},
      {"size unfit for the type", [](TBuilt& B) { B.Definitions[0].DataSize = 3; }, "i"},
      {"string larger than 513", [](TBuilt& B) { B.Definitions[1].DataSize = 514; }, "s"},
      {"buffer too short", [](TBuilt& B) { B.Buffer.pop_back(); }, "w"},
      {"BLOB without its bytes", [](TBuilt& B) { B.Blobs[1].clear(); }, "g"},
      {"BLOB length 2^31",
       [](TBuilt& B) {
         // The length lies in the four bytes after the has-value byte, lowest first. Setting the
         // highest to 0x80 and clearing the 3 in the lowest gives 0x80000000, one more than the
         // largest length allowed.
         B.Buffer[B.Definitions[3].Offset + 4] = 0x80;
         B.Buffer[B.Definitions[3].Offset + 1] = 0;
       },
       "g"},
      {"1025 definitions",
       [](TBuilt& B) {
         // The added definitions copy the first; the one past the limit of 1024 gets its own name,
         // so that the message can be told from one about i.
         B.Definitions.resize(1025, B.Definitions[0]);
         B.Definitions[1024].FieldName = TFieldName("last");
       },
       "last"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBuilt spoilt = built;
    c.Spoil(spoilt);
    TMORVATParams loaded;
    loaded.CreateParam(ftString, u"old");
    EXPECT_EQ(DatabaseErrorOf([&] {
                loaded.LoadParamDefinitions(spoilt.Definitions, true, spoilt.Buffer,
                                            spoilt.Holders());
              }),
              std::string("Invalid definition of parameter '") + c.Parameter + "'");
    EXPECT_EQ(loaded.Count(), 0);
  }
}

// The stored "Data" form of four parameters, by hand.
const TBytes StoredData = {
    0x04, 0x00, 0x00, 0x00,                          // count
    0x01, 0x00, 0x00, 0x00, 'a',                     // name
    0x03,                                            // ftInteger
    0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // 7
    0x00, 0x01,                                      // not NULL, bound
    0x02, 0x00, 0x00, 0x00, 0xE6, 'b',               // æb
    0x01,                                            // ftString
    0x03, 0x00, 0x00, 0x00, 'h',  'i',  0x00,        // hi
    0x00, 0x00,                                      // not NULL, not bound
    0x01, 0x00, 0x00, 0x00, 'c',                     //
    0x00,                                            // ftUnknown: no value
    0x01, 0x00,                                      // NULL
    0x01, 0x00, 0x00, 0x00, 'v',                     //
    0x0D,                                            // ftVarBytes
    0x02, 0x00, 0x00, 0x00, 0x00, 0xFF,              // two bytes
    0x00, 0x01,                                      //
};

TEST(ParamDataTest, StoredDataIsRead) {
  TMORVATParams params;
  params.CreateParam(ftString, u"old");
  params.ReadData(StoredData);
  ASSERT_EQ(params.Count(), 4);
  EXPECT_EQ(params.Item(0)->Name(), u"a");
  EXPECT_EQ(params.Item(0)->DataType(), ftInteger);
  EXPECT_EQ(params.Item(0)->AsInteger(), 7);
  EXPECT_TRUE(params.Item(0)->Bound());
  EXPECT_EQ(params.Item(1)->Name(), u"æb");
  EXPECT_EQ(params.Item(1)->DataType(), ftString);
  EXPECT_EQ(params.Item(1)->AsString(), u"hi");
  EXPECT_FALSE(params.Item(1)->Bound());
  EXPECT_EQ(params.Item(2)->DataType(), ftUnknown);
  EXPECT_TRUE(params.Item(2)->IsNull());
  EXPECT_EQ(params.Item(3)->DataType(), ftVarBytes);
  EXPECT_EQ(params.Item(3)->Value(), Variant::ByteArray(std::string_view("\0\xFF", 2)));
}

TEST(ParamDataTest, MalformedDataLeavesTheCollectionEmpty) {
  // Returns the message, or an empty text if nothing was raised, and checks on the way that
  // neither the old item nor half-read ones remain.
  const auto errorOf = [](const TBytes& Bytes) {
    TMORVATParams params;
    params.CreateParam(ftString, u"old");
    std::string error;
    try {
      params.ReadData(Bytes);
    } catch (const rtl::Exception& E) {
      error = E.Message();
    }
    EXPECT_EQ(params.Count(), 0);
    return error;
  };
  // Cut anywhere.
  for (std::size_t size = 0; size < StoredData.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(errorOf(Slice(StoredData, 0, size)), "Invalid stored parameter data");
  }
  struct TCase {
    const char* Name;
    std::size_t Offset;
    TBytes Bytes;
  };
  // Offsets into the first parameter: the count is at 0, the name's length at 4, the name at 8,
  // its type at 9 and the value's length at 10. The last case writes 0x00010000, a length of
  // 65,536, where only a few dozen bytes follow.
  const TCase cases[] = {
      {"count beyond the bytes", 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"name beyond the bytes", 4, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"unknown type byte", 9, {0xC8}},
      {"value beyond the bytes", 10, {0x00, 0x00, 0x01, 0x00}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes bytes = StoredData;
    std::copy(c.Bytes.begin(), c.Bytes.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(c.Offset));
    EXPECT_EQ(errorOf(bytes), "Invalid stored parameter data");
  }
  // A value that does not fit its type.
  TBytes shortInteger = StoredData;
  // The integer's length becomes 2 instead of 4. The two bytes are there to be read, so it is the
  // type's size check that refuses them.
  shortInteger[10] = 0x02;
  EXPECT_EQ(errorOf(shortInteger), "Invalid value size for parameter 'a'");
}

// The statement takes what the collection builds: a script's markers become
// its "?", its definitions type the parameters, and the values it is given
// select the rows.
class ParamStatementTest : public ComponentsTest {};

TEST_F(ParamStatementTest, BuiltParametersReachAPreparedStatement) {
  TMORVATDatabase& database = Connected();
  MakeTable(*database.Handle(), "Kunder", {10, 20, 30, 40});
  TMORVATParams params;
  std::int32_t position = 1, line = 1, column = 1, lastLine = 1, lastColumn = 1;
  std::u16string text;
  // The double colon of the cast is no marker, so two parameters are found, not three.
  params.ScanStatement(u"SELECT Beloeb FROM Kunder WHERE Beloeb > :min AND Beloeb < :max::INTEGER",
                       position, text, /*CreateParams=*/true, lastColumn, lastLine, column, line);
  TMORVATStatementManager statement(*database.Handle());
  statement.PrepareStatement(EngineText(text, "SQL"));
  TBuilt markers;
  std::vector<TMORVATBlobHolder*> holders;
  const std::uint16_t count = statement.GetStatementParameters(markers.Definitions, markers.Buffer,
                                                               markers.BlobCount, holders);
  ASSERT_EQ(count, 2);
  // Only the types come from the statement here; the names stay those scanned from the text, which
  // ParamByName needs below.
  params.LoadParamDefinitions(markers.Definitions, /*ReadValues=*/false);
  ASSERT_EQ(params.Count(), 2);
  // Compared with an integer column, a marker is an integer.
  EXPECT_EQ(params.Item(0)->DataType(), ftInteger);
  EXPECT_EQ(params.Item(1)->DataType(), ftInteger);

  params.ParamByName(u"min")->SetAsInteger(15);
  // Both comparisons are strict: 10 falls to the lower bound, and 40 equals the upper one, which
  // leaves 20 and 30.
  params.ParamByName(u"max")->SetAsInteger(40);
  const TBuilt built = Build(params);
  TMORVATCursor* result = nullptr;
  std::string plan;
  statement.ExecuteStatement(result, built.Definitions, built.Buffer, false, plan);
  ASSERT_NE(result, nullptr);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(result->RecordSize()));
  std::vector<std::int32_t> amounts;
  result->SetToBegin();
  while (result->GetNextRecord(record.data()) == 0) {
    std::int32_t amount = 0;
    bool blank = true;
    result->GetField(1, record.data(), &amount, blank);
    amounts.push_back(amount);
  }
  EXPECT_EQ(amounts, (std::vector<std::int32_t>{20, 30}));
}

}  // namespace
}  // namespace morvat
