/*
 * Checks how a parameter's type, value and Bound change together, and how a collection finds,
 * reads, writes and copies parameters by name. The first test takes one parameter through
 * successive setters, so its expectations depend on the state left by the lines before. The second
 * changes two parameters through name lists, then uses them as the source for other collections.
 */
#include "platform/dataset/params.h"

#include <gtest/gtest.h>

#include "platform/dataset/component.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/fields.h"

namespace dataset {
namespace {

TEST(Params, TypedSettersTypeAndBindTheValue) {
  TParams params;
  TParam* p = params.CreateParam(ftUnknown, u"Konto");
  EXPECT_TRUE(p->IsNull());
  EXPECT_FALSE(p->Bound());
  p->SetAsInteger(5);
  EXPECT_EQ(p->DataType(), ftInteger);
  EXPECT_TRUE(p->Bound());
  EXPECT_EQ(p->AsString(), u"5");
  p->Clear();
  EXPECT_TRUE(p->IsNull());
  EXPECT_EQ(p->DataType(), ftInteger);
  EXPECT_EQ(p->AsInteger(), 0);
  p->SetValue(Variant());
  EXPECT_FALSE(p->Bound());
  // Dropping the type lets the next SetValue choose one from the value's kind.
  p->SetDataType(ftUnknown);
  p->SetValue(Variant::FromCurrency(15000));
  EXPECT_EQ(p->DataType(), ftBCD);
  p->SetDataType(ftUnknown);
  p->SetValue(Variant::FromDate(45000));
  EXPECT_EQ(p->DataType(), ftDateTime);
  p->SetAsBoolean(true);
  EXPECT_EQ(p->AsString(), u"True");
  p->SetAsString(u"abc");
  EXPECT_THROW(p->AsInteger(), EVariantTypeCastError);
}

TEST(Params, ByNameListsAndAssignment) {
  TComponent owner(nullptr);
  owner.SetName(u"Query1");
  TParams params(&owner);
  params.CreateParam(ftInteger, u"a")->SetAsInteger(1);
  params.CreateParam(ftString, u"b")->SetAsString(u"x");
  EXPECT_EQ(params.ParamByName(u"A")->AsInteger(), 1);
  EXPECT_EQ(params.FindParam(u"c"), nullptr);
  // Caught by hand because the text matters too: the message starts with the owner's name.
  try {
    params.ParamByName(u"c");
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Query1: Parameter 'c' not found");
  }
  const Variant both = params.ParamValues(u"a; b");
  ASSERT_EQ(both.ElementCount(), 2);
  EXPECT_EQ(both.Element(1).AsText(), u"x");
  EXPECT_THROW(params.ParamValues(u"a;c"), rtl::EDatabaseError);
  params.SetParamValues(u"a;b", Variant::ArrayOf({Variant(7), Variant(u"y")}));
  EXPECT_EQ(params.ParamByName(u"b")->AsString(), u"y");
  EXPECT_THROW(params.SetParamValues(u"a;b", Variant::ArrayOf({Variant(7)})), rtl::EDatabaseError);

  TParams other;
  other.CreateParam(ftUnknown, u"B");
  other.CreateParam(ftUnknown, u"z");
  // Names match without regard to case, so B takes b's value; z has no counterpart and stays null,
  // and a finds no taker.
  other.AssignValues(params);
  EXPECT_EQ(other.ParamByName(u"b")->AsString(), u"y");
  EXPECT_TRUE(other.ParamByName(u"z")->IsNull());
  EXPECT_FALSE(other.IsEqual(params));
  TParams copy;
  copy.Assign(&params);
  EXPECT_TRUE(copy.IsEqual(params));
}

}  // namespace
}  // namespace dataset
