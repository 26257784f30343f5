#pragma once

#include <string>
#include <string_view>

#include "platform/dataset/collection.h"
#include "platform/dataset/dataset_types.h"
#include "platform/dataset/variant.h"

namespace dataset {

class TField;
class TParams;

// How a parameter passes its value.
enum TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// A named parameter of a statement or a data provider: a field type, a
// value (a variant, Null when cleared) and Bound, set when a value was given
// explicitly. Typed setters set the type with the value; typed getters
// convert the value by the variant's rules (a null parameter reads as 0,
// False, an empty text or the zero date).
class TParam : public TCollectionItem {
 public:
  TParam();
  ~TParam() override;

  const std::u16string& Name() const { return FName; }
  void SetName(const std::u16string& Value);
  TFieldType DataType() const { return FDataType; }
  // A new type clears the value.
  void SetDataType(TFieldType Value);
  TParamType ParamType = ptUnknown;
  bool Bound() const { return FBound; }
  void SetBound(bool Value) { FBound = Value; }
  bool IsNull() const { return FValue.IsClear(); }

  const Variant& Value() const { return FValue; }
  // Empty or Null clears; a parameter without type takes one from the
  // value's kind. Bound becomes whether a value was given.
  void SetValue(const Variant& Value);
  void Clear();

  std::u16string AsString() const;
  void SetAsString(const std::u16string& Value);
  std::int32_t AsInteger() const;
  void SetAsInteger(std::int32_t Value);
  std::int64_t AsLargeInt() const;
  void SetAsLargeInt(std::int64_t Value);
  double AsFloat() const;
  void SetAsFloat(double Value);
  rtl::Currency AsCurrency() const;
  void SetAsCurrency(rtl::Currency Value);
  bool AsBoolean() const;
  void SetAsBoolean(bool Value);
  rtl::TDateTime AsDateTime() const;
  void SetAsDateTime(rtl::TDateTime Value);
  void SetAsDate(rtl::TDateTime Value);
  void SetAsTime(rtl::TDateTime Value);
  std::string AsBlob() const;
  void SetAsBlob(std::string Value);
  void SetAsMemo(const std::u16string& Value);

  // The field's type and value, bound; AssignField also takes its name.
  void AssignFieldValue(const TField* Field, const Variant& Value);
  void AssignField(const TField* Field);
  // From another parameter: type, value, Bound, name and parameter type;
  // from a field: AssignField.
  void Assign(const TPersistent* Source) override;
  std::u16string DisplayName() const override;

  // The type a value of this kind takes in a parameter without type.
  static TFieldType TypeOfValue(const Variant& Value);

 protected:
  void AssignTo(TPersistent* Destination) const override;

 private:
  std::u16string FName;
  TFieldType FDataType = ftUnknown;
  Variant FValue;
  bool FBound = false;
};

// Named parameters. Errors name the owner component.
class TParams : public TOwnedCollection {
 public:
  explicit TParams(TPersistent* Owner = nullptr);
  ~TParams() override;

  TParam* Items(int Index) const;
  TParam* AddParam();
  TParam* CreateParam(TFieldType DataType, const std::u16string& Name,
                      TParamType ParamType = ptUnknown);
  // The first parameter of the name (without regard to case), or null.
  TParam* FindParam(std::u16string_view Name) const;
  // The same, raising "Parameter '%s' not found".
  TParam* ParamByName(std::u16string_view Name) const;
  // The parameters named in a ";"-separated list (blanks around names
  // ignored); an unknown name raises as ParamByName.
  void GetParamList(std::vector<TParam*>& List, std::u16string_view Names) const;
  // For each parameter of Source, the first parameter here of its name
  // takes it (Assign); the others are skipped.
  void AssignValues(const TParams& Source);
  // The same parameters (name, type, value, Bound) in the same order.
  bool IsEqual(const TParams& Other) const;
  // The value of one parameter, or of several (";"-separated) as an array;
  // writing with several names takes the array's elements in order (an
  // array with fewer elements than names raises).
  Variant ParamValues(std::u16string_view Names) const;
  void SetParamValues(std::u16string_view Names, const Variant& Value);
};

}  // namespace dataset
