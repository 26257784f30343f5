// A table's own field and index definitions: the engine definitions built
// from them (against bytes written by hand from the stored layouts), the
// size rules of the setters, the index options, the searches by field list,
// and the definitions read from an open table.

#include "engine/components/field_index_defs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/components/engine_text.h"
#include "engine/components/table_component.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::EngineErrorOf;
using mtest::FieldOf;
using mtest::IndexOf;
using TImage = std::array<std::uint8_t, FieldDefinitionSize>;

// A table component on a table of the test's database.
class TOpenTable : public TMORVATTable {
 public:
  TOpenTable(TMORVATDatabase& Database, std::u16string Table) : TMORVATTable(nullptr) {
    SetDatabaseName(Database.DatabaseName());
    SetTableName(std::move(Table));
  }
  ~TOpenTable() override {
    NotifyDestruction();
    try {
      Close();
    } catch (...) {
    }
  }
};

// The bytes of a stored definition written by hand: zeros, then the given
// bytes at their offsets.
struct TPlace {
  std::size_t Offset;
  std::vector<std::uint8_t> Bytes;
};
TImage ImageOf(std::initializer_list<TPlace> Places) {
  TImage image{};
  for (const TPlace& place : Places)
    std::copy(place.Bytes.begin(), place.Bytes.end(), image.begin() + place.Offset);
  return image;
}
// A length-prefixed text.
std::vector<std::uint8_t> Short(const std::string& Text) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(Text.size())};
  bytes.insert(bytes.end(), Text.begin(), Text.end());
  return bytes;
}

TImage Stored(const TMORVATFieldDefinition& Definition) {
  TImage image{};
  Definition.Store(image, TFieldDefinitionImage::StoredMembers);
  return image;
}

class FieldIndexDefsTest : public mtest::DataSetTest {
 protected:
  TMORVATTable& NewTable() {
    FOwned.push_back(std::make_unique<TMORVATTable>(nullptr));
    FOwned.back()->SetTableName(u"Konti");
    FOwned.back()->SetName(u"Konti");
    return *FOwned.back();
  }
  std::vector<std::unique_ptr<TMORVATTable>> FOwned;
};

// The stored field definition from a table's field definition: offsets 0
// FieldNum, 2 FieldName, 63 Description, 164 DataType, 165 SubType, 166
// Length, 168 Decimals, 174 Required, 175 CharCase, 176 Minimum, 277
// Maximum, 378 Default, 479 Compression; all else zero.
TEST_F(FieldIndexDefsTest, FieldDefinitionsBuildTheStoredDefinition) {
  TMORVATTable& table = NewTable();
  TMORVATFieldDefs& defs = table.FieldDefs();
  struct TCase {
    const char* Name;
    TMORVATFieldDef* Def;
    TImage Expected;
  };
  const std::u16string longName(70, u'N');
  const std::u16string longDefault(120, u'7');
  const TCase cases[] = {
      {"string 30 with every text",
       defs.Add(2, u"Navn", ftString, 30, /*Required=*/true, u"abc", u"a", u"z", u"Kundens navn",
                ccUpperCase, 0),
       ImageOf({{0, {2, 0}},
                {2, Short("Navn")},
                {63, Short("Kundens navn")},
                {164, {1}},
                {166, {30, 0}},
                {174, {1}},
                {175, {2}},
                {176, Short("a")},
                {277, Short("z")},
                {378, Short("abc")}})},
      {"fixed char", defs.Add(3, u"Kode", ftFixedChar, 5),
       ImageOf({{0, {3, 0}}, {2, Short("Kode")}, {164, {1}}, {165, {31}}, {166, {5, 0}}})},
      {"GUID", defs.Add(4, u"Id", ftGuid),
       ImageOf({{0, {4, 0}}, {2, Short("Id")}, {164, {1}}, {165, {50}}, {166, {38, 0}}})},
      {"BCD with 4 decimals", defs.Add(5, u"Sum", ftBCD, 4),
       ImageOf({{0, {5, 0}}, {2, Short("Sum")}, {164, {8}}, {168, {4}}})},
      {"auto-increment", defs.Add(6, u"Nr", ftAutoInc),
       ImageOf({{0, {6, 0}}, {2, Short("Nr")}, {164, {6}}, {165, {29}}})},
      {"currency", defs.Add(7, u"Penge", ftCurrency),
       ImageOf({{0, {7, 0}}, {2, Short("Penge")}, {164, {7}}, {165, {21}}})},
      {"memo with compression",
       defs.Add(8, u"Note", ftMemo, 0, false, u"", u"", u"", u"", ccNoChange, 6),
       ImageOf({{0, {8, 0}}, {2, Short("Note")}, {164, {3}}, {165, {22}}, {479, {6}}})},
      {"a type the engine has no form for", defs.Add(9, u"Alt", ftVariant),
       ImageOf({{0, {9, 0}}, {2, Short("Alt")}})},
      {"a name cut to 60, a default cut to 100",
       defs.Add(300, longName, ftInteger, 0, false, longDefault),
       ImageOf({{0, {0x2C, 0x01}},
                {2, Short(std::string(60, 'N'))},
                {164, {6}},
                {378, Short(std::string(100, '7'))}})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Stored(c.Def->EngineDefinition()), c.Expected);
  }
}

// The stored index definition: 0 IndexName, 126 KeyDescending, 127
// KeyCaseInsensitive, 128 KeyUnique, 129 KeyCompressionType, 130
// KeyFieldCount, 131 KeyDescendingFields, 259 KeyFields (16-bit each), 515
// NoKeyStatistics; the primary option is not stored.
TEST_F(FieldIndexDefsTest, IndexDefinitionsBuildTheStoredDefinition) {
  TMORVATTable& table = NewTable();
  table.FieldDefs().Add(1, u"ID", ftInteger);
  table.FieldDefs().Add(2, u"Konto", ftString, 15);
  TMORVATIndexDef* index = table.IndexDefs().Add(u"KontoIdx", u"Konto;RecordID",
                                                 ixPrimary | ixUnique | ixCaseInsensitive, u"Konto",
                                                 icFull, /*NoKeyStatistics=*/true);
  std::array<std::uint8_t, IndexDefinitionSize> image{};
  index->EngineDefinition(table.FieldDefs()).Store(image);
  std::array<std::uint8_t, IndexDefinitionSize> expected{};
  const std::vector<std::uint8_t> name = Short("KontoIdx");
  std::copy(name.begin(), name.end(), expected.begin());
  expected[126] = 1;  // the descending fields set ixDescending
  expected[127] = 1;
  expected[128] = 1;
  expected[129] = 3;
  expected[130] = 2;
  expected[131] = 1;
  expected[259] = 2;
  expected[260] = 0;
  expected[261] = 0xFF;
  expected[262] = 0xFF;
  expected[515] = 1;
  EXPECT_EQ(image, expected);

  // Field names without regard to case; a name no field has.
  TIndexDefinitionValues values{.Name = u"X", .Fields = u"konto;RECORDID;recordhash"};
  const TMORVATIndexDefinition built = BuildIndexDefinition(values, table.FieldDefs());
  EXPECT_EQ(built.KeyFieldCount, 3);
  EXPECT_EQ(built.KeyFields[0], 2);
  EXPECT_EQ(static_cast<std::uint16_t>(built.KeyFields[1]), 65535);
  EXPECT_EQ(static_cast<std::uint16_t>(built.KeyFields[2]), 65534);
  values.Fields = u"Konto;Saldo";
  EXPECT_EQ(DatabaseErrorOf([&] { BuildIndexDefinition(values, table.FieldDefs()); }),
            "Konti: Field 'Saldo' not found");
  values.Fields = u"Konto;;ID";
  EXPECT_EQ(DatabaseErrorOf([&] { BuildIndexDefinition(values, table.FieldDefs()); }),
            "Konti: Field '' not found");
  // An index is never built on fewer fields than asked.
  values.Fields = u"ID";
  for (int i = 1; i < 129; ++i)
    values.Fields += u";ID";
  EXPECT_EQ(EngineErrorOf([&] { BuildIndexDefinition(values, table.FieldDefs()); }),
            ErrIndexLimits);
  values.Fields.resize(values.Fields.size() - 3);
  EXPECT_EQ(BuildIndexDefinition(values, table.FieldDefs()).KeyFieldCount, 128);
}

// Create checks the size before anything; Add sets the values one by one, so
// that a size of 0 passes (only a size that is not 0 is checked) after the
// type's default size was set; Size stores before it checks.
TEST_F(FieldIndexDefsTest, SizesAreCheckedAsTheSettersOrderHasIt) {
  TMORVATTable& table = NewTable();
  TMORVATFieldDefs& defs = table.FieldDefs();
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Expected;
  };
  const TCase cases[] = {
      {"Create of a string of size 0",
       [&] {
         TMORVATFieldDef::Create(&defs, u"A", ftString, 0, false, u"", u"", u"", u"", ccNoChange, 0,
                                 0);
       },
       "Invalid field size"},
      {"Create of a string of size 513",
       [&] {
         TMORVATFieldDef::Create(&defs, u"A", ftString, 513, false, u"", u"", u"", u"", ccNoChange,
                                 0, 0);
       },
       "Invalid field size"},
      {"Create of a BCD of 33 decimals",
       [&] {
         TMORVATFieldDef::Create(&defs, u"A", ftBCD, 33, false, u"", u"", u"", u"", ccNoChange, 0,
                                 0);
       },
       "Invalid field size"},
      {"Add of an integer of size 4", [&] { defs.Add(u"B", ftInteger, 4); }, "Invalid field size"},
      {"Add without a name", [&] { defs.Add(u"", ftInteger); }, "Konti: Field name missing"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DatabaseErrorOf(c.Call), c.Expected);
    EXPECT_EQ(defs.Count(), 0);
  }

  TMORVATFieldDef* added = defs.Add(u"A", ftString, 0);
  EXPECT_EQ(added->Size(), 0);
  EXPECT_EQ(defs.Count(), 1);
  TMORVATFieldDef* created = TMORVATFieldDef::Create(&defs, u"C", ftString, 512, false, u"", u"",
                                                     u"", u"", ccNoChange, 0, 7);
  EXPECT_EQ(created->Size(), 512);
  EXPECT_EQ(created->FieldNo(), 7);
  created->SetDataType(ftGuid);
  EXPECT_EQ(created->Size(), 38);
  created->SetDataType(ftBCD);
  EXPECT_EQ(created->Size(), 4);
  created->SetDataType(ftInteger);
  EXPECT_EQ(created->Size(), 0);
  EXPECT_NE(DatabaseErrorOf([&] { created->SetSize(4); }), "");
  EXPECT_EQ(created->Size(), 4);
  created->SetRequired(true);
  EXPECT_EQ(created->Attributes(), faRequired);
}

TEST_F(FieldIndexDefsTest, IndexOptionsAndDescendingFieldsFollowEachOther) {
  TMORVATTable& table = NewTable();
  TMORVATIndexDefs& indexes = table.IndexDefs();
  TMORVATIndexDef* all = indexes.Add(u"Alle", u"Konto;Nr", ixDescending);
  EXPECT_EQ(all->DescFields(), u"Konto;Nr");
  TMORVATIndexDef* some = indexes.Add(u"Nogle", u"Konto;Nr", ixUnique, u"Nr");
  EXPECT_EQ(some->Options(), ixUnique | ixDescending);
  some->SetDescFields(u"");
  EXPECT_EQ(some->Options(), ixUnique | ixDescending);
  EXPECT_EQ(DatabaseErrorOf([&] { indexes.Add(u"alle", u"Nr", 0); }),
            "Konti: Duplicate index name 'alle'");
  EXPECT_EQ(DatabaseErrorOf([&] { indexes.Find(u"Ingen"); }), "Konti: Index 'Ingen' not found");
  EXPECT_EQ(DatabaseErrorOf([&] { table.FieldDefs().Find(u"Ingen"); }),
            "Konti: Field 'Ingen' not found");
  EXPECT_EQ(indexes.Find(u"NOGLE"), some);

  some->SetOptions(ixExpression);
  EXPECT_EQ(some->Fields(), u"");
  some->SetFields(u"Konto;Nr");
  EXPECT_EQ(some->Options(), 0u);

  TMORVATIndexDef* primary = indexes.AddIndexDef();
  primary->SetOptions(ixPrimary);
  EXPECT_EQ(primary->DisplayName(), u"<Primary>");
  EXPECT_EQ(all->DisplayName(), u"Alle");

  // A type without field class.
  TMORVATFieldDef* odd = table.FieldDefs().Add(u"Odd", ftVariant);
  EXPECT_EQ(DatabaseErrorOf([&] { odd->CreateField(&table); }),
            "Konti: Field 'Odd' is of an unknown type");
  TMORVATFieldDef* text = table.FieldDefs().Add(u"Kode", ftFixedChar, 4, /*Required=*/true);
  TField* field = text->CreateField(&table);
  ASSERT_NE(dynamic_cast<TStringField*>(field), nullptr);
  EXPECT_TRUE(dynamic_cast<TStringField*>(field)->FixedChar);
  EXPECT_TRUE(field->Required());
  EXPECT_EQ(field->Size(), 4);
  EXPECT_EQ(field->DataSet(), &table);
}

// The definitions of an open table: the primary index at position 0, the
// key fields by name (RecordID for the record ID), and the searches by
// field list.
TEST_F(FieldIndexDefsTest, AnOpenTablesDefinitionsAndTheIndexForFields) {
  MakeTable("Konti",
            {FieldOf("Konto", dtString, 15), FieldOf("Dato", dtDate), FieldOf("KontoNr", dtInteger),
             FieldOf("Note", dtBlob, 0, sbMemo)},
            {IndexOf("KontoDato", {1, 2}), IndexOf("Nummer", {3, RecordIDFieldNum}, true),
             IndexOf("Id", {RecordIDFieldNum}, true)});
  TOpenTable table(Db(), u"Konti");
  table.Open();
  TMORVATFieldDefs& fields = table.FieldDefs();
  ASSERT_EQ(fields.Count(), 4);
  EXPECT_EQ(fields.Items(3)->DataType(), ftMemo);
  EXPECT_EQ(fields.Items(0)->Size(), 15);
  EXPECT_EQ(fields.Items(2)->FieldNo(), 3);

  TMORVATIndexDefs& indexes = table.IndexDefs();
  indexes.Update();
  ASSERT_EQ(indexes.Count(), 4);
  EXPECT_EQ(indexes.Items(0)->Options(), ixPrimary | ixUnique);
  EXPECT_EQ(indexes.Items(0)->Fields(), u"RecordID");
  EXPECT_EQ(indexes.Items(0)->DisplayName(), u"<Primary>");
  EXPECT_EQ(indexes.Items(2)->Fields(), u"KontoNr;RecordID");
  EXPECT_EQ(indexes.Items(2)->Options(), ixUnique);

  EXPECT_EQ(indexes.GetIndexForFields(u"Konto", false), indexes.Items(1));
  EXPECT_EQ(indexes.GetIndexForFields(u"konto;dato", false), indexes.Items(1));
  EXPECT_EQ(indexes.GetIndexForFields(u"KontoNr", false), indexes.Items(2));
  EXPECT_EQ(indexes.GetIndexForFields(u"Konto", true), nullptr);
  EXPECT_EQ(indexes.GetIndexForFields(u"Kont", false), nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { indexes.FindIndexForFields(u"Dato"); }),
            "No index for fields 'Dato'");

  // What is read builds the same definition again.
  EXPECT_EQ(indexes.Items(2)->EngineDefinition(fields).KeyFields,
            table.Handle()->GetIndexDefinition(2).KeyFields);
  table.Close();
  table.SetTableName(u"Andre");
  EXPECT_FALSE(indexes.Updated());
  EXPECT_FALSE(fields.Updated());
}

// Copies between the table's definitions and the framework's keep what each
// side holds.
TEST_F(FieldIndexDefsTest, DefinitionsCopyToAndFromTheFrameworksDefinitions) {
  TMORVATTable& table = NewTable();
  TMORVATFieldDef* own = table.FieldDefs().Add(4, u"Navn", ftString, 30, true, u"x", u"a", u"z",
                                               u"Tekst", ccUpperCase, 3);
  TFieldDefs framework(nullptr, nullptr);
  TFieldDef* plain = framework.AddFieldDef();
  plain->Assign(own);
  EXPECT_EQ(plain->FieldNo(), 4);
  EXPECT_EQ(plain->Name(), u"Navn");
  EXPECT_EQ(plain->DataType(), ftString);
  EXPECT_EQ(plain->Size(), 30);
  EXPECT_TRUE(plain->Required());

  TMORVATFieldDef* copy = table.FieldDefs().AddFieldDef();
  copy->Assign(own);
  EXPECT_EQ(copy->EngineDefinition(), own->EngineDefinition());
  plain->SetSize(12);
  copy->Assign(plain);
  EXPECT_EQ(copy->Size(), 12);
  EXPECT_EQ(copy->DefaultValue(), u"x");  // the framework's definition has none to give

  TMORVATIndexDef* index =
      table.IndexDefs().Add(u"Navne", u"Navn", ixCaseInsensitive, u"", icDuplicate, true);
  TIndexDefs indexes(nullptr);
  TIndexDef* framed = indexes.AddIndexDef();
  framed->Assign(index);
  EXPECT_EQ(framed->Name(), u"Navne");
  EXPECT_EQ(framed->Fields(), u"Navn");
  EXPECT_EQ(framed->Options(), ixCaseInsensitive);
  TMORVATIndexDef* back = table.IndexDefs().AddIndexDef();
  back->Assign(framed);
  EXPECT_EQ(back->Compression(), icNone);
  EXPECT_FALSE(back->NoKeyStatistics());
  back->Assign(index);
  EXPECT_EQ(back->Compression(), icDuplicate);
  EXPECT_TRUE(back->NoKeyStatistics());
}

// A field list is matched by whole names: "Konto" is served by an index on
// Konto and more fields, never by one on KontoNr.
TEST_F(FieldIndexDefsTest, AnIndexServesTheLeadingWholeFieldNames) {
  TMORVATTable& table = NewTable();
  TMORVATIndexDefs& indexes = table.IndexDefs();
  indexes.Add(u"Nummer", u"KontoNr", ixUnique);
  // As they stand: not read again from a table.
  indexes.SetUpdated(true);
  EXPECT_EQ(indexes.GetIndexForFields(u"Konto", false), nullptr);
  TMORVATIndexDef* both = indexes.Add(u"KontoDato", u"Konto;Dato", 0);
  EXPECT_EQ(indexes.GetIndexForFields(u"Konto", false), both);
  TMORVATIndexDef* alone = indexes.Add(u"Konto", u"KONTO", 0);
  EXPECT_EQ(indexes.GetIndexForFields(u"Konto", false), alone);
  EXPECT_EQ(indexes.GetIndexForFields(u"Konto;Dato", false), both);
}

}  // namespace
}  // namespace morvat
