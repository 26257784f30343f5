// Custom function declarations and the results of their handlers.

#include "engine/components/custom_functions.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/components/component_messages.h"
#include "engine/components/components_unit.h"
#include "engine/components/engine_instance.h"
#include "engine/components/engine_text.h"
#include "engine/components/field_index_defs.h"
#include "engine/expr/value_conversion.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {

using namespace dataset;

// Keeps the declared functions as nested collections, packs them into the engine's fixed-size
// declarations and turns a handler's result into engine bytes. Edits made through the setters, the
// Create methods and Assign ask the instance, when there is one, to confirm that the engine is
// inactive. Items that share a name also share the result type of the first of them, through a
// pointer cached in each item and dropped on each Update and Notify of the collection.
// BuildFunctionDefinitions reads the finished declarations. CustomFunctionResult uses none of the
// collections: it takes a variant and the declared type and hands back a buffer with its size.
void CheckFunctionsChangeable() {
  if (TMORVATEngineInstance* instance = GetEngineInstance()) instance->CheckInactive();
}

namespace {

// The names of declarations compare without case, as the engine finds them.
bool SameFunctionName(const std::u16string& A, const std::u16string& B) {
  // FindFunction relies on this rule to merge names, so "Half" and "HALF" are one function.
  // IsEqual and SetName compare exactly instead.
  return rtl::WideSameText(A, B);
}

}  // namespace

// ---------------------------------------------------------------------------
// TMORVATFunctionParam

TMORVATFunctionParam::TMORVATFunctionParam(TMORVATFunctionParams* Params) {
  SetCollection(Params);
}

TMORVATFunctionParam::~TMORVATFunctionParam() = default;

void TMORVATFunctionParam::SetDataType(TFieldType Value) {
  // The held value returns before the check, so setting it again is accepted even while the engine
  // is active.
  if (Value == FDataType) return;
  CheckFunctionsChangeable();
  FDataType = Value;
  Changed(false);
}

void TMORVATFunctionParam::Assign(const TPersistent* Source) {
  if (const auto* param = dynamic_cast<const TMORVATFunctionParam*>(Source)) {
    CheckFunctionsChangeable();
    FDataType = param->FDataType;
    Changed(false);
    return;
  }
  // A source of another class is left to the base class, without the engine check.
  TCollectionItem::Assign(Source);
}

std::u16string TMORVATFunctionParam::DisplayName() const {
  // The number is the item's index, so the first parameter shows as Param0.
  return FrameworkText("Param" + std::to_string(Index()));
}

// ---------------------------------------------------------------------------
// TMORVATFunctionParams

TMORVATFunctionParams::TMORVATFunctionParams(TMORVATFunction* Owner)
    : TOwnedCollection(Owner, []() -> TCollectionItem* { return new TMORVATFunctionParam(); }) {}

TMORVATFunctionParams::~TMORVATFunctionParams() = default;

TMORVATFunctionParam* TMORVATFunctionParams::CreateFunctionParam(TFieldType DataType) {
  // Checked before Add, so a refusal leaves no half-made parameter in the list.
  CheckFunctionsChangeable();
  auto* param = static_cast<TMORVATFunctionParam*>(Add());
  // With ftUnknown this changes nothing and the parameter stays untyped; that is accepted here and
  // refused only in BuildFunctionDefinitions.
  param->SetDataType(DataType);
  return param;
}

bool TMORVATFunctionParams::IsEqual(const TMORVATFunctionParams& Value) const {
  if (Count() != Value.Count()) return false;
  // Order counts: (integer, string) is not equal to (string, integer).
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->DataType() != Value.Items(i)->DataType()) return false;
  return true;
}

void TMORVATFunctionParams::Assign(const TPersistent* Source) {
  // The check runs before the base class touches the items, so a refused assignment leaves the
  // list as it was.
  if (dynamic_cast<const TMORVATFunctionParams*>(Source) != nullptr) CheckFunctionsChangeable();
  TOwnedCollection::Assign(Source);
}

// ---------------------------------------------------------------------------
// TMORVATFunction

TMORVATFunction::TMORVATFunction()
    : FFunctionParams(std::make_unique<TMORVATFunctionParams>(this)) {}

TMORVATFunction::~TMORVATFunction() = default;

// Finds the first item of this name and remembers it. With items "Half" and "HALF", the second
// resolves to the first, and the first finds itself. An item with an empty name or outside a
// functions collection stands for itself, so unnamed items are not merged with each other.
TMORVATFunction* TMORVATFunction::Resolved() const {
  if (FFunctionRef != nullptr) return FFunctionRef;
  auto* self = const_cast<TMORVATFunction*>(this);
  auto* functions = dynamic_cast<TMORVATFunctions*>(Collection());
  TMORVATFunction* resolved = self;
  if (functions != nullptr && !FName.empty()) {
    if (TMORVATFunction* first = functions->FindFunction(FName)) resolved = first;
  }
  // A plain pointer that owns nothing, and may point to the item itself. It holds only until
  // ClearReferences, which must run before the item pointed to is gone.
  FFunctionRef = resolved;
  return resolved;
}

void TMORVATFunction::SetName(const std::u16string& Value) {
  // Compared with case, so going from "half" to "Half" is a real change and needs an inactive
  // engine.
  if (Value == FName) return;
  CheckFunctionsChangeable();
  FName = Value;
  // A new name can change which item is the first of its name, so the collection must hear of it
  // and drop the cached references.
  Changed(false);
}

TFieldType TMORVATFunction::ResultType() const {
  return Resolved()->FResultType;
}

void TMORVATFunction::SetResultType(TFieldType Value) {
  TMORVATFunction* target = Resolved();
  if (Value == target->FResultType) return;
  CheckFunctionsChangeable();
  // Written to the first item of the name. This item's own FResultType keeps its old value, and
  // that is what it shows once the earlier item is deleted.
  target->FResultType = Value;
  target->Changed(false);
}

void TMORVATFunction::SetParams(const TMORVATFunctionParams& Value) {
  // Equal types return here, so setting the same parameters works with an active engine; for
  // others Assign makes the check.
  if (Value.IsEqual(*FFunctionParams)) return;
  FFunctionParams->Assign(&Value);
}

void TMORVATFunction::Assign(const TPersistent* Source) {
  if (const auto* function = dynamic_cast<const TMORVATFunction*>(Source)) {
    CheckFunctionsChangeable();
    // The type is written while the item still has its old name. An unnamed item therefore stores
    // it in itself, even when the name set next repeats an earlier one.
    SetResultType(function->ResultType());
    SetName(function->FName);
    // Parameters are not shared between items of one name: the list copied is the source item's
    // own, while its result type above was the resolved one.
    FFunctionParams->Assign(function->FFunctionParams.get());
    return;
  }
  TCollectionItem::Assign(Source);
}

std::u16string TMORVATFunction::DisplayName() const {
  return FName.empty() ? TCollectionItem::DisplayName() : FName;
}

// ---------------------------------------------------------------------------
// TMORVATFunctions

TMORVATFunctions::TMORVATFunctions(TPersistent* Owner)
    : TOwnedCollection(Owner, []() -> TCollectionItem* { return new TMORVATFunction(); }) {}

TMORVATFunctions::~TMORVATFunctions() = default;

const TComponent* TMORVATFunctions::OwnerComponent() const {
  // Null when the owner is no component; errors are then raised with a null component.
  return dynamic_cast<const TComponent*>(Owner());
}

TMORVATFunction* TMORVATFunctions::Items(int Index) const {
  // A caller that edits the returned item may be editing an earlier one: with "Half" and "HALF",
  // Items(1) gives item 0.
  return static_cast<TMORVATFunction*>(TCollection::Items(Index))->Resolved();
}

void TMORVATFunctions::SetItems(int Index, const TMORVATFunction& Value) {
  // Unlike Items, this addresses the item at Index itself, so its name and parameters change and
  // not those of the item it stands for.
  static_cast<TMORVATFunction*>(TCollection::Items(Index))->Assign(&Value);
}

TMORVATFunction* TMORVATFunctions::CreateFunction(TFieldType ResultType,
                                                  const std::u16string& FunctionName) {
  CheckFunctionsChangeable();
  auto* function = static_cast<TMORVATFunction*>(Add());
  // The name goes first so that the type reaches the item the new one stands for. Declaring
  // "Dobbelt" as integer and then "DOBBELT" as float makes both float.
  function->SetName(FunctionName);
  function->SetResultType(ResultType);
  return function;
}

bool TMORVATFunctions::IsEqual(const TMORVATFunctions& Value) const {
  if (Count() != Value.Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    const auto* mine = static_cast<TMORVATFunction*>(TCollection::Items(i));
    const auto* theirs = static_cast<TMORVATFunction*>(Value.TCollection::Items(i));
    // Names are compared item by item with case, result types after resolving; parameter lists
    // take no part.
    if (mine->Name() != theirs->Name() || mine->ResultType() != theirs->ResultType()) return false;
  }
  return true;
}

TMORVATFunction* TMORVATFunctions::FindFunction(const std::u16string& Value) const {
  for (int i = 0; i < Count(); ++i) {
    // The base class's Items is needed here: this class's own Items calls Resolved, which calls
    // FindFunction again, without end.
    auto* function = static_cast<TMORVATFunction*>(TCollection::Items(i));
    if (SameFunctionName(function->Name(), Value)) return function;
  }
  return nullptr;
}

TMORVATFunction* TMORVATFunctions::FunctionByName(const std::u16string& Value) const {
  TMORVATFunction* function = FindFunction(Value);
  // The error is raised as an exception, so a caller gets a null from FindFunction but not from
  // here.
  if (function == nullptr)
    DatabaseErrorFmt(messages::FunctionNotFound, {MessageText(Value)}, OwnerComponent());
  return function;
}

void TMORVATFunctions::Assign(const TPersistent* Source) {
  if (dynamic_cast<const TMORVATFunctions*>(Source) != nullptr) CheckFunctionsChangeable();
  TOwnedCollection::Assign(Source);
}

void TMORVATFunctions::ClearReferences() const {
  // An item being freed is no function any more: it is passed over.
  for (int i = 0; i < Count(); ++i)
    if (auto* function = dynamic_cast<TMORVATFunction*>(TCollection::Items(i)))
      function->ClearReference();
}

void TMORVATFunctions::Update(TCollectionItem* Item) {
  // Cleared before the base class runs, so whatever it sets off resolves names afresh.
  ClearReferences();
  TOwnedCollection::Update(Item);
}

void TMORVATFunctions::Notify(TCollectionItem* Item, TCollectionNotification Action) {
  // An item that goes may be the one others stand for.
  ClearReferences();
  TOwnedCollection::Notify(Item, Action);
}

void TMORVATFunctions::BuildFunctionDefinitions(
    std::vector<std::unique_ptr<TMORVATFunctionDefinition>>& Definitions) const {
  // Exactly MaxCustomFunctions items still pass; one more is refused.
  if (Count() > MaxCustomFunctions)
    DatabaseErrorFmt(messages::TooManyFunctions, {std::to_string(MaxCustomFunctions)},
                     OwnerComponent());
  // Collected aside first: an error at a later item leaves the caller's list untouched.
  std::vector<std::unique_ptr<TMORVATFunctionDefinition>> built;
  built.reserve(static_cast<std::size_t>(Count()));
  for (int i = 0; i < Count(); ++i) {
    // The raw item, so two items of one name give two declarations, each with its own name and
    // parameters but the shared result type.
    const auto* function = static_cast<TMORVATFunction*>(TCollection::Items(i));
    const std::string name = MessageText(function->Name());
    auto definition = std::make_unique<TMORVATFunctionDefinition>();
    definition->SetName(EngineText(function->Name(), "function name"));
    const TEngineFieldType result = FieldTypeToEngine(function->ResultType());
    definition->ResultType = result.DataType;
    definition->ResultSubType = result.SubType;
    if (result.DataType == dtUnknown)
      DatabaseErrorFmt(messages::NoFunctionResultType, {name}, OwnerComponent());
    const TMORVATFunctionParams& params = function->Params();
    // This limit keeps the writes below inside ParamDefinitions: the last allowed parameter, j =
    // 63, uses slots 126 and 127.
    if (params.Count() > MaxFunctionParams)
      DatabaseErrorFmt(messages::TooManyFunctionParams, {name}, OwnerComponent());
    definition->ParamCount = static_cast<std::uint8_t>(params.Count());
    for (int j = 0; j < params.Count(); ++j) {
      const TEngineFieldType type = FieldTypeToEngine(params.Items(j)->DataType());
      if (type.DataType == dtUnknown)
        DatabaseErrorFmt(messages::FunctionParamTypeMissing, {name}, OwnerComponent());
      // Type and subtype lie side by side: parameter 1 takes slots 2 and 3.
      definition->ParamDefinitions[static_cast<std::size_t>(2 * j)] = type.DataType;
      definition->ParamDefinitions[static_cast<std::size_t>(2 * j + 1)] = type.SubType;
    }
    built.push_back(std::move(definition));
  }
  for (auto& definition : built)
    Definitions.push_back(std::move(definition));
}

// ---------------------------------------------------------------------------
// Results

namespace {

// The room of a result stored in its own type: the largest engine value
// (a string of 512 characters and its terminator).
constexpr std::size_t ResultRoom = 513;
// Counted in bytes of the engine's text without the terminator; with it the text just fills
// ResultRoom.
constexpr std::size_t MaxResultText = 512;

// The block comes zeroed, and CustomFunctionResult relies on that for the terminator of a text
// handed on whole.
TMORVATMemoryPtr AllocateResult(std::size_t Size) {
  TMORVATMemoryPtr block(std::calloc(Size, 1));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The engine's form of the variant in Buffer (ResultRoom bytes): its type
// and size, or size 0 for a variant without one.
std::int32_t StoreVariant(const Variant& Result, std::uint8_t* Buffer, TMORVATDataType& Type) {
  switch (Result.Kind()) {
    case TVarKind::SmallInt:
    case TVarKind::Byte:
      Type = dtSmallInt;
      // A byte keeps its value in the signed 16 bits, as 255 still fits.
      StoreLE<std::int16_t>(Buffer, static_cast<std::int16_t>(Result.AsInteger()));
      return 2;
    case TVarKind::Integer:
      Type = dtInteger;
      StoreLE<std::int32_t>(Buffer, Result.AsInteger());
      return 4;
    case TVarKind::Single:
    case TVarKind::Double:
      Type = dtFloat;
      StoreLE<double>(Buffer, Result.AsDouble());
      return 8;
    case TVarKind::Currency:
      Type = dtBCD;
      // Four places, as the currency value has: 12.5, held as 125000, becomes 12.5000.
      // CustomFunctionResult passes the same 4 on to the conversion.
      CurrencyToBcd(4, Buffer, Result.AsCurrency());
      return static_cast<std::int32_t>(BcdSize);
    case TVarKind::Date: {
      // Only a date of the engine's years has a timestamp.
      const double value = Result.AsDateTime();
      constexpr double FirstDay = 1 - rtl::DateDelta;
      constexpr double LastDay = 2958466;  // 10000-01-01
      // The finite test is needed for NaN, which passes both comparisons. The upper bound is
      // exclusive, so the times of 9999-12-31 are still accepted.
      if (!std::isfinite(value) || value < FirstDay || value >= LastDay) return 0;
      Type = dtTimestamp;
      StoreLE<double>(Buffer, rtl::TimeStampToMSecs(rtl::DateTimeToTimeStamp(value)));
      return 8;
    }
    case TVarKind::Boolean:
      Type = dtBoolean;
      StoreLE<std::uint16_t>(Buffer, Result.AsBoolean() ? 1 : 0);
      return 2;
    case TVarKind::Int64:
      Type = dtLargeInt;
      StoreLE<std::int64_t>(Buffer, Result.AsInt64());
      return 8;
    case TVarKind::Text:
    case TVarKind::Bytes: {
      const std::string text = Result.Kind() == TVarKind::Text
                                   ? EngineText(Result.AsText(), "function result")
                                   : Result.AsBytes();
      // A longer text fits no value of its own type.
      if (text.size() > MaxResultText) return 0;
      Type = dtString;
      std::memcpy(Buffer, text.data(), text.size());
      // For 512 bytes this is index 512, the last of the buffer; the size returned counts it.
      Buffer[text.size()] = 0;
      return static_cast<std::int32_t>(text.size() + 1);
    }
    default:
      return 0;
  }
}

}  // namespace

void CustomFunctionResult(const Variant& Result, std::uint8_t ResultDataType,
                          std::uint8_t ResultSubType, std::int32_t& ResultSize,
                          TMORVATMemoryPtr& ResultBuffer) {
  // Emptied first, so each early return below means "no value" and no old buffer remains with the
  // caller.
  ResultSize = 0;
  ResultBuffer.reset();
  if (Result.IsClear()) return;
  const bool text = Result.Kind() == TVarKind::Text || Result.Kind() == TVarKind::Bytes;
  const auto declared = TMORVATDataType{ResultDataType};
  if (declared == dtBlob || declared == dtString) {
    std::string bytes;
    if (text)
      bytes = Result.Kind() == TVarKind::Text ? EngineText(Result.AsText(), "function result")
                                              : Result.AsBytes();
    // A string of 512 bytes goes through the conversion below, one of 513 is handed on here. A
    // number declared as a string has empty bytes and so also goes below.
    if (declared == dtBlob || bytes.size() > MaxResultText) {
      // Handed on whole.
      if (!text) return;
      // The terminator counts in the size: "abc" gives 4 bytes for a memo and 3 for another BLOB.
      const bool terminated = declared == dtString || ResultSubType == sbMemo;
      const std::size_t size = bytes.size() + (terminated ? 1 : 0);
      // At least one byte is asked for, because calloc of zero may return null, which
      // AllocateResult takes as out of memory. An empty BLOB thus has size 0 but a buffer.
      TMORVATMemoryPtr block = AllocateResult(std::max<std::size_t>(size, 1));
      std::memcpy(block.get(), bytes.data(), bytes.size());
      ResultBuffer = std::move(block);
      ResultSize = static_cast<std::int32_t>(size);
      return;
    }
  }
  // One block serves both as room for the variant's own form and for the converted value, hence
  // the check of the declared size against ResultRoom.
  TMORVATMemoryPtr block = AllocateResult(ResultRoom);
  auto* buffer = static_cast<std::uint8_t*>(block.get());
  TMORVATDataType stored = dtUnknown;
  const std::int32_t storedSize = StoreVariant(Result, buffer, stored);
  if (storedSize == 0) return;
  const std::int32_t size = GetExprDataSize(declared, TMORVATSubType{ResultSubType});
  if (size <= 0 || static_cast<std::size_t>(size) > ResultRoom) return;
  // A conversion that raises an rtl::Exception ends like one that returns false, with no value;
  // other exceptions pass on to the caller.
  try {
    if (!ConvertFieldValue(stored, storedSize, stored == dtBCD ? 4 : 0, buffer, 4, size, declared))
      return;
  } catch (const rtl::Exception&) {
    return;
  }
  // Handed over only after the conversion succeeded; on the earlier returns the block frees
  // itself.
  ResultBuffer = std::move(block);
  ResultSize = size;
}

}  // namespace morvat
