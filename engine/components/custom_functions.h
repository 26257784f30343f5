#pragma once

// The custom SQL functions a program declares on the engine component, the
// 260-byte declarations the engine's expression parser checks calls against,
// and the result a handler computes turned into the engine's value.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/engine_manager.h"
#include "platform/dataset/collection.h"
#include "platform/dataset/dataset_types.h"
#include "platform/dataset/variant.h"

namespace morvat {

class TMORVATFunction;
class TMORVATFunctionParams;

// The most parameters a declaration has room for.
inline constexpr int MaxFunctionParams = 64;

// The texts of the declarations' errors ("%s": the function's name).
namespace messages {
inline constexpr char FunctionNotFound[] = "Function '%s' not found";
inline constexpr char NoFunctionResultType[] = "No function result type for function '%s'";
inline constexpr char FunctionParamTypeMissing[] =
    "Function parameter data type missing for function '%s'";
inline constexpr char TooManyFunctionParams[] = "Too many parameters for function '%s'";
inline constexpr char TooManyFunctions[] = "Too many custom functions (at most %s)";
}  // namespace messages

// One parameter of a declaration: its type.
class TMORVATFunctionParam : public dataset::TCollectionItem {
 public:
  TMORVATFunctionParam() = default;
  // A parameter of type ftUnknown at the end of Params.
  explicit TMORVATFunctionParam(TMORVATFunctionParams* Params);
  ~TMORVATFunctionParam() override;

  dataset::TFieldType DataType() const { return FDataType; }
  void SetDataType(dataset::TFieldType Value);
  void Assign(const dataset::TPersistent* Source) override;
  std::u16string DisplayName() const override;

 private:
  dataset::TFieldType FDataType = dataset::ftUnknown;
};

// The ordered parameter types of a declaration, owned by it.
class TMORVATFunctionParams : public dataset::TOwnedCollection {
 public:
  explicit TMORVATFunctionParams(TMORVATFunction* Owner);
  ~TMORVATFunctionParams() override;

  TMORVATFunctionParam* Items(int Index) const {
    return static_cast<TMORVATFunctionParam*>(TCollection::Items(Index));
  }
  TMORVATFunctionParam* CreateFunctionParam(dataset::TFieldType DataType);
  // The same count and pairwise the same types.
  bool IsEqual(const TMORVATFunctionParams& Value) const;
  void Assign(const dataset::TPersistent* Source) override;
};

// One declared function: a name, a result type and the parameter types.
// An item named like an earlier item of its collection (names compared
// without case) stands for that earlier one: its result type is read and
// written there. The reference is remembered until the collection changes.
class TMORVATFunction : public dataset::TCollectionItem {
 public:
  TMORVATFunction();
  ~TMORVATFunction() override;

  const std::u16string& Name() const { return FName; }
  void SetName(const std::u16string& Value);
  dataset::TFieldType ResultType() const;
  void SetResultType(dataset::TFieldType Value);
  TMORVATFunctionParams& Params() const { return *FFunctionParams; }
  void SetParams(const TMORVATFunctionParams& Value);
  void Assign(const dataset::TPersistent* Source) override;
  std::u16string DisplayName() const override;

  // The declaration this item stands for.
  TMORVATFunction* Resolved() const;
  void ClearReference() const { FFunctionRef = nullptr; }

 private:
  mutable TMORVATFunction* FFunctionRef = nullptr;
  std::u16string FName;
  dataset::TFieldType FResultType = dataset::ftUnknown;
  std::unique_ptr<TMORVATFunctionParams> FFunctionParams;
};

// The declared functions of the engine. Every change needs an inactive
// engine ("Cannot perform this operation when the engine is active"); the
// engine reads the declarations when it starts.
class TMORVATFunctions : public dataset::TOwnedCollection {
 public:
  // Owner: the component that owns the collection, named in errors.
  explicit TMORVATFunctions(dataset::TPersistent* Owner);
  ~TMORVATFunctions() override;

  // The declaration the item at Index stands for.
  TMORVATFunction* Items(int Index) const;
  void SetItems(int Index, const TMORVATFunction& Value);
  TMORVATFunction* CreateFunction(dataset::TFieldType ResultType,
                                  const std::u16string& FunctionName);
  // The same count and pairwise the same names (with case) and result types.
  bool IsEqual(const TMORVATFunctions& Value) const;
  TMORVATFunction* FunctionByName(const std::u16string& Value) const;
  // The first item of the name, without regard to case; null when none.
  TMORVATFunction* FindFunction(const std::u16string& Value) const;
  void Assign(const dataset::TPersistent* Source) override;

  // The engine's declarations, one per item in order. Refused before any is
  // made: more than MaxCustomFunctions items, a result type without an
  // engine type, more than MaxFunctionParams parameters, a parameter type
  // without an engine type.
  void BuildFunctionDefinitions(
      std::vector<std::unique_ptr<TMORVATFunctionDefinition>>& Definitions) const;

 protected:
  void Update(dataset::TCollectionItem* Item) override;
  void Notify(dataset::TCollectionItem* Item, dataset::TCollectionNotification Action) override;

 private:
  const dataset::TComponent* OwnerComponent() const;
  void ClearReferences() const;
};

// Raises "Cannot perform this operation when the engine is active" while
// the process's engine works.
void CheckFunctionsChangeable();

// The engine's form of a custom function's result Result, declared of
// ResultDataType and ResultSubType: the bytes and their count, or none
// (Size 0, no buffer) for an unassigned or NULL result, a variant of no
// engine form, and a value that does not convert to the declared type. A
// text over 512 characters is handed on whole (zero-terminated for a string
// or memo) only for a declared string or BLOB.
void CustomFunctionResult(const dataset::Variant& Result, std::uint8_t ResultDataType,
                          std::uint8_t ResultSubType, std::int32_t& ResultSize,
                          TMORVATMemoryPtr& ResultBuffer);

}  // namespace morvat
