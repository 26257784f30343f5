/*
 * Checks how a dataset reads its field definitions, builds or binds fields from them when it
 * opens, and finds index definitions by name or by field list. Each case starts from a closed
 * in-memory dataset over a small store, made by the fixture. The dataset reports its internal
 * calls through a hook into a shared list, and a counter tells how often the definitions were
 * read. Failure cases compare the exact message, or only the exception type where the wording does
 * not matter, and then look at what the failure left behind.
 */
#include "platform/dataset/field_defs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataset/dataset.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

using mtest::MakeStore;
using mtest::TMemoryDataSet;

class FieldDefsTest : public testing::Test {
 protected:
  void SetUp() override {
    DS = new TMemoryDataSet(&Owner, MakeStore(3));
    DS->OnHook = [this](const char* Hook) { Hooks.push_back(Hook); };
  }
  // Opens the dataset expecting an error with exactly this message, then checks that the failed
  // open left it inactive and without record buffers. ADD_FAILURE, unlike FAIL, does not return,
  // so these last checks run even when Open succeeds.
  void ExpectOpenFails(const char* Message) {
    try {
      DS->Open();
      ADD_FAILURE() << Message;
    } catch (const rtl::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), Message);
    }
    EXPECT_FALSE(DS->Active());
    EXPECT_EQ(DS->BuffersAllocated(), 0);
  }

  // Declared before Owner and so destroyed after it: the dataset's hook writes here and may still
  // run while Owner frees the dataset.
  std::vector<std::string> Hooks;
  TComponent Owner{nullptr};
  TMemoryDataSet* DS = nullptr;
};

TEST_F(FieldDefsTest, UpdateRunsTheDefinitionHookOnlyWhenStale) {
  DS->Open();
  EXPECT_EQ(DS->InitFieldDefsCount(), 1);
  DS->Close();
  DS->Open();
  EXPECT_EQ(DS->InitFieldDefsCount(), 1);
  DS->Close();
  DS->FieldDefs().SetUpdated(false);
  DS->Open();
  EXPECT_EQ(DS->InitFieldDefsCount(), 2);
  DS->Close();

  // On a closed dataset the record source is opened for the question only.
  DS->FieldDefs().SetUpdated(false);
  // Drops the calls of the earlier opens, so that the comparison below sees those of Update alone.
  Hooks.clear();
  DS->FieldDefs().Update();
  EXPECT_EQ(DS->InitFieldDefsCount(), 3);
  EXPECT_EQ(Hooks, (std::vector<std::string>{"OpenCursor(info)", "InternalInitFieldDefs",
                                             "CloseCursor", "InternalClose"}));
  EXPECT_FALSE(DS->Active());
  DS->FieldDefs().Update();
  EXPECT_EQ(DS->InitFieldDefsCount(), 3);
  ASSERT_EQ(DS->FieldDefs().Count(), 5);
  EXPECT_EQ(DS->FieldDefs().Find(u"name")->FieldNo(), 2);
}

TEST_F(FieldDefsTest, DefaultFieldsComeFromTheDefinitionsAndGoWithTheClose) {
  DS->Open();
  EXPECT_TRUE(DS->DefaultFields());
  ASSERT_EQ(DS->FieldCount(), 5);
  EXPECT_NE(dynamic_cast<TIntegerField*>(DS->FieldByName(u"Id")), nullptr);
  EXPECT_NE(dynamic_cast<TStringField*>(DS->FieldByName(u"Name")), nullptr);
  EXPECT_NE(dynamic_cast<TCurrencyField*>(DS->FieldByName(u"Amount")), nullptr);
  EXPECT_NE(dynamic_cast<TDateField*>(DS->FieldByName(u"Day")), nullptr);
  EXPECT_NE(dynamic_cast<TMemoField*>(DS->FieldByName(u"Note")), nullptr);
  EXPECT_EQ(DS->FieldByName(u"Name")->Size(), 10);
  EXPECT_TRUE(DS->FieldByName(u"Name")->Required());
  EXPECT_EQ(DS->FieldByName(u"Day")->FieldNo(), 4);
  DS->Close();
  EXPECT_EQ(DS->FieldCount(), 0);
}

TEST_F(FieldDefsTest, PersistentFieldsBindByNameAndAMismatchRaises) {
  auto* id = new TIntegerField(DS);
  id->SetFieldName(u"ID");
  id->SetDataSet(DS);
  auto* name = new TStringField(DS);
  name->SetFieldName(u"Name");
  name->SetSize(3);
  name->SetDataSet(DS);
  DS->Open();
  EXPECT_FALSE(DS->DefaultFields());
  EXPECT_EQ(DS->FieldCount(), 2);
  EXPECT_EQ(id->FieldNo(), 1);
  // The 3 set above gives way to the definition's 10 on opening.
  EXPECT_EQ(name->Size(), 10);  // the record's size, so no read passes the field's form
  DS->Last();
  EXPECT_EQ(name->AsString(), u"N3");
  EXPECT_THROW(id->SetDataSet(nullptr), rtl::EDatabaseError);  // open
  DS->Close();

  auto* wrong = new TFloatField(DS);
  wrong->SetFieldName(u"Note");
  wrong->SetDataSet(DS);
  ExpectOpenFails("Type mismatch for field 'Note': the definition is Memo, the field Float");
  // Deleting the field also takes it out of the dataset; otherwise the next open would meet the
  // Memo mismatch again, and the count below would be 4.
  delete wrong;
  auto* missing = new TIntegerField(DS);
  missing->SetFieldName(u"Missing");
  missing->SetDataSet(DS);
  ExpectOpenFails("Field 'Missing' not found");
  EXPECT_EQ(DS->FieldCount(), 3);  // persistent fields stay
  auto* again = new TIntegerField(DS);
  again->SetFieldName(u"id");
  EXPECT_THROW(again->SetDataSet(DS), rtl::EDatabaseError);  // its name is taken
}

TEST_F(FieldDefsTest, DefinitionErrors) {
  TFieldDefs& defs = DS->FieldDefs();
  EXPECT_THROW(defs.Add(u"", ftInteger), rtl::EDatabaseError);
  TFieldDef* odd = defs.Add(u"Odd", ftVariant);
  try {
    odd->CreateField(&Owner);
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'Odd' is of an unknown type");
  }
  try {
    defs.Find(u"Q");
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'Q' not found");
  }
  TFieldDef* text = defs.Add(u"Text", ftString, 9000);  // a size no string field holds
  EXPECT_THROW(text->CreateField(&Owner), rtl::EDatabaseError);
  // The one component left is the dataset itself, made by SetUp.
  EXPECT_EQ(Owner.ComponentCount(), 1);  // the field made for it is gone again
  TFieldDef* fixed = defs.Add(u"Fixed", ftFixedChar, 4);
  // Without an owner the field belongs to the caller, hence the unique_ptr.
  std::unique_ptr<TField> field(fixed->CreateField(nullptr, u"Other"));
  EXPECT_TRUE(static_cast<TStringField*>(field.get())->FixedChar);
  EXPECT_EQ(field->FieldName(), u"Other");
  field.reset();
}

TEST_F(FieldDefsTest, IndexDefinitionsAreFoundByNameAndByFields) {
  TIndexDefs indexes(DS);
  // Stands first to show that a bare prefix is not enough: "NameX" begins with "Name", but no ";"
  // follows, so a search for "name" goes on to "Name;Id".
  indexes.Add(u"ByNameX", u"NameX", 0);
  indexes.Add(u"ByName", u"Name;Id", ixUnique);
  indexes.Add(u"ByCity", u"City", ixCaseInsensitive);
  // Its fields equal "Name" exactly, yet the searches below pass over it because it is an
  // expression index.
  indexes.Add(u"ByExpr", u"Name", ixExpression);
  EXPECT_THROW(indexes.Add(u"byname", u"Id", 0), rtl::EDatabaseError);
  EXPECT_EQ(indexes.Find(u"BYCITY")->Fields(), u"City");
  EXPECT_THROW(indexes.Find(u"None"), rtl::EDatabaseError);
  EXPECT_EQ(indexes.GetIndexForFields(u"name", false)->Name(), u"ByName");
  EXPECT_EQ(indexes.GetIndexForFields(u"Nam", false), nullptr);
  EXPECT_EQ(indexes.GetIndexForFields(u"Name;Id", false)->Name(), u"ByName");
  EXPECT_EQ(indexes.GetIndexForFields(u"city", true)->Name(), u"ByCity");
  // ByName fits the fields but is not case-insensitive, and ByExpr is an expression index, so
  // nothing is left.
  EXPECT_EQ(indexes.GetIndexForFields(u"Name", true), nullptr);
  try {
    indexes.FindIndexForFields(u"Zip");
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "No index for fields 'Zip'");
  }
}

}  // namespace
}  // namespace dataset
