/*
 * Keeps named, typed values in a collection and moves them to and from dataset fields. A value
 * enters a TParam through SetValue, through a typed setter that fixes the type first, or by
 * assignment from a field or another parameter; the typed readers convert the stored Variant when
 * called. TParams finds its items by name without regard to letter case, and its calls that take a
 * ";"-separated list build on that search.
 */
#include "platform/dataset/params.h"

#include "platform/dataset/errors.h"
#include "platform/dataset/fields.h"
#include "platform/dataset/name_list.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

// ---- TParam

TParam::TParam() = default;
TParam::~TParam() = default;

// Setting the same name again returns early, so Changed is called for real changes alone.
void TParam::SetName(const std::u16string& Value) {
  if (Value == FName) return;
  FName = Value;
  Changed(false);
}

// Drops the value held so far, so the type has to be set before the value. The bound flag stays as
// it was.
void TParam::SetDataType(TFieldType Value) {
  FDataType = Value;
  FValue = Variant();
}

// The type is derived from the value only while it is unknown; a type already set stays, and the
// value is not converted to it. Null and empty differ: Null leaves the parameter bound with a Null
// value, an empty Variant leaves it unbound.
void TParam::SetValue(const Variant& Value) {
  FBound = !Value.IsEmpty();
  if (FDataType == ftUnknown) FDataType = TypeOfValue(Value);
  FValue = Value.IsClear() ? Variant::Null() : Value;
  if (Value.IsEmpty()) FValue = Variant();
}

// Leaves the type and the bound flag alone, so a bound parameter stays bound, unlike after
// SetValue with an empty Variant.
void TParam::Clear() {
  FValue = Variant();
}

TFieldType TParam::TypeOfValue(const Variant& Value) {
  switch (Value.Kind()) {
    case TVarKind::SmallInt:
    case TVarKind::ShortInt:
    case TVarKind::Byte:
      return ftSmallint;
    case TVarKind::Integer:
    case TVarKind::LongWord:
      return ftInteger;
    case TVarKind::Single:
    case TVarKind::Double:
      return ftFloat;
    case TVarKind::Currency:
      return ftBCD;
    // The kind does not tell a day from a time of day, so both become ftDateTime; SetAsDate and
    // SetAsTime name the narrower type themselves.
    case TVarKind::Date:
      return ftDateTime;
    case TVarKind::Text:
    case TVarKind::Bytes:
      return ftString;
    case TVarKind::Boolean:
      return ftBoolean;
    case TVarKind::Word:
      return ftWord;
    case TVarKind::Int64:
      return ftLargeint;
    default:
      return ftUnknown;
  }
}

// Writes FDataType before calling SetValue, which then finds a known type and keeps it.
// SetAsCurrency thus gives ftCurrency, where SetValue with the same Variant on an untyped
// parameter would derive ftBCD.
#define DATASET_PARAM_SETTER(Setter, Type, FieldType, Make) \
  void TParam::Setter(Type Value) {                         \
    FDataType = FieldType;                                  \
    SetValue(Make);                                         \
  }
DATASET_PARAM_SETTER(SetAsString, const std::u16string&, ftString, Variant(Value))
DATASET_PARAM_SETTER(SetAsInteger, std::int32_t, ftInteger, Variant(Value))
DATASET_PARAM_SETTER(SetAsLargeInt, std::int64_t, ftLargeint, Variant(Value))
DATASET_PARAM_SETTER(SetAsFloat, double, ftFloat, Variant(Value))
DATASET_PARAM_SETTER(SetAsCurrency, rtl::Currency, ftCurrency, Variant::FromCurrency(Value))
DATASET_PARAM_SETTER(SetAsBoolean, bool, ftBoolean, Variant(Value))
DATASET_PARAM_SETTER(SetAsDateTime, rtl::TDateTime, ftDateTime, Variant::FromDate(Value))
DATASET_PARAM_SETTER(SetAsDate, rtl::TDateTime, ftDate, Variant::FromDate(Value))
DATASET_PARAM_SETTER(SetAsTime, rtl::TDateTime, ftTime, Variant::FromDate(Value))
DATASET_PARAM_SETTER(SetAsBlob, std::string, ftBlob, Variant::FromBytes(std::move(Value)))
DATASET_PARAM_SETTER(SetAsMemo, const std::u16string&, ftMemo, Variant(Value))
#undef DATASET_PARAM_SETTER

std::u16string TParam::AsString() const {
  if (IsNull()) return std::u16string();
  // The parameter's type decides here, not the kind of the value, and the words do not depend on
  // format settings.
  if (FDataType == ftBoolean) return FValue.AsBoolean() ? u"True" : u"False";
  return FValue.AsText();
}

// Null reads as 0 here, and as zero, false or empty in the other readers; IsNull tells it from a
// stored 0.
std::int32_t TParam::AsInteger() const {
  return IsNull() ? 0 : FValue.AsInteger();
}

std::int64_t TParam::AsLargeInt() const {
  return IsNull() ? 0 : FValue.AsInt64();
}

double TParam::AsFloat() const {
  return IsNull() ? 0 : FValue.AsDouble();
}

rtl::Currency TParam::AsCurrency() const {
  return IsNull() ? 0 : FValue.AsCurrency();
}

bool TParam::AsBoolean() const {
  return IsNull() ? false : FValue.AsBoolean();
}

rtl::TDateTime TParam::AsDateTime() const {
  return IsNull() ? 0 : FValue.AsDateTime();
}

std::string TParam::AsBlob() const {
  return IsNull() ? std::string() : FValue.AsBytes();
}

// A null field value still leaves the parameter bound, which SetValue would not do for an empty
// Variant. FDataType is written directly and replaces any earlier type. A null Field changes
// nothing.
void TParam::AssignFieldValue(const TField* Field, const Variant& Value) {
  if (Field == nullptr) return;
  TFieldType type = Field->DataType();
  if (const auto* text = dynamic_cast<const TStringField*>(Field);
      text != nullptr && text->FixedChar)
    type = ftFixedChar;
  FDataType = type;
  if (Value.IsClear())
    FValue = Variant();
  else
    FValue = Value;
  FBound = true;
}

void TParam::AssignField(const TField* Field) {
  if (Field == nullptr) return;
  AssignFieldValue(Field, Field->Value());
  SetName(Field->FieldName());
}

void TParam::Assign(const TPersistent* Source) {
  if (const auto* param = dynamic_cast<const TParam*>(Source)) {
    FDataType = param->FDataType;
    FValue = param->FValue;
    FBound = param->FBound;
    ParamType = param->ParamType;
    // Comes last, so that when the name differs, Changed is called with the other members already
    // copied.
    SetName(param->FName);
    return;
  }
  if (const auto* field = dynamic_cast<const TField*>(Source)) {
    AssignField(field);
    return;
  }
  TCollectionItem::Assign(Source);
}

void TParam::AssignTo(TPersistent* Destination) const {
  if (auto* field = dynamic_cast<TField*>(Destination)) {
    field->SetValue(FValue);
    return;
  }
  TCollectionItem::AssignTo(Destination);
}

std::u16string TParam::DisplayName() const {
  return FName.empty() ? TCollectionItem::DisplayName() : FName;
}

// ---- TParams

TParams::TParams(TPersistent* Owner)
    : TOwnedCollection(Owner, []() -> TCollectionItem* { return new TParam(); }) {}

TParams::~TParams() = default;

// The unchecked cast holds because the factory passed to TOwnedCollection creates TParam objects.
TParam* TParams::Items(int Index) const {
  return static_cast<TParam*>(TCollection::Items(Index));
}

TParam* TParams::AddParam() {
  return static_cast<TParam*>(TCollection::Add());
}

TParam* TParams::CreateParam(TFieldType DataType, const std::u16string& Name,
                             TParamType ParamType) {
  TParam* param = AddParam();
  param->SetName(Name);
  param->SetDataType(DataType);
  param->ParamType = ParamType;
  return param;
}

// With duplicate names, the one with the lowest index is found.
TParam* TParams::FindParam(std::u16string_view Name) const {
  for (int i = 0; i < Count(); ++i)
    if (rtl::WideSameText(Items(i)->Name(), Name)) return Items(i);
  return nullptr;
}

TParam* TParams::ParamByName(std::u16string_view Name) const {
  TParam* param = FindParam(Name);
  if (param == nullptr) {
    // The owner is passed along if it is a component, otherwise null. The return below counts on
    // this call raising.
    DatabaseErrorFmt(messages::ParameterNotFound, {MessageText(Name)},
                     dynamic_cast<const TComponent*>(Owner()));
  }
  return param;
}

// Empty entries are skipped, so "A;;B" gives two parameters. An unknown name raises and leaves the
// List with those found before it.
void TParams::GetParamList(std::vector<TParam*>& List, std::u16string_view Names) const {
  List.clear();
  for (const std::u16string_view name : SplitNames(Names))
    List.push_back(ParamByName(name));
}

// Names found on one side alone are passed over. Assign copies type, bound flag, ParamType and
// name as well as the value, so a target "Id" matched by a source "ID" is called "ID" afterwards.
void TParams::AssignValues(const TParams& Source) {
  for (int i = 0; i < Source.Count(); ++i) {
    TParam* target = FindParam(Source.Items(i)->Name());
    if (target != nullptr) target->Assign(Source.Items(i));
  }
}

// Compares by position, and names by exact letter case, unlike FindParam. ParamType does not
// count.
bool TParams::IsEqual(const TParams& Other) const {
  if (Count() != Other.Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    const TParam* a = Items(i);
    const TParam* b = Other.Items(i);
    if (a->Name() != b->Name() || a->DataType() != b->DataType() || a->Bound() != b->Bound() ||
        a->Value() != b->Value()) {
      return false;
    }
  }
  return true;
}

// The separator decides the form of the result: "A" gives the plain value, "A;" an array of one
// element.
Variant TParams::ParamValues(std::u16string_view Names) const {
  if (Names.find(u';') == std::u16string_view::npos) return ParamByName(Names)->Value();
  std::vector<TParam*> params;
  GetParamList(params, Names);
  std::vector<Variant> values;
  values.reserve(params.size());
  for (const TParam* param : params)
    values.push_back(param->Value());
  return Variant::ArrayOf(std::move(values));
}

void TParams::SetParamValues(std::u16string_view Names, const Variant& Value) {
  if (Names.find(u';') == std::u16string_view::npos) {
    ParamByName(Names)->SetValue(Value);
    return;
  }
  std::vector<TParam*> params;
  GetParamList(params, Names);
  // Names and count are checked before the first value is written, so a failure here changes no
  // parameter. For "A;B" a plain value is reported as 1 given for 2; surplus elements are ignored.
  if (!Value.IsArray() || Value.ElementCount() < static_cast<int>(params.size())) {
    DatabaseErrorFmt(messages::KeyValuesShort,
                     {rtl::IntToStr(Value.IsArray() ? Value.ElementCount() : 1),
                      rtl::IntToStr(static_cast<std::int64_t>(params.size()))},
                     dynamic_cast<const TComponent*>(Owner()));
  }
  // Counts from the array's own low bound: with bound 3, "A;B" takes elements 3 and 4.
  for (std::size_t i = 0; i < params.size(); ++i)
    params[i]->SetValue(Value.Element(Value.LowBound() + static_cast<int>(i)));
}

}  // namespace dataset
