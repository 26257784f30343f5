/*
 * Keeps the definitions of a dataset's fields and indexes as named collection items and creates
 * field objects from them. Setters such as SetName ignore an equal value and otherwise report a
 * change, which reaches the dataset and the OnUpdate handler through TDefCollection::Update.
 * Adding and assigning set several properties between BeginUpdate and EndUpdate, so that these
 * reports are held back until the item is complete. Names are looked up without regard to case.
 * TFieldDef::CreateField sets up a field and attaches it last, and the index search prefers an
 * exact field list over one that only begins with the wanted fields.
 */
#include "platform/dataset/field_defs.h"

#include <algorithm>
#include <vector>

#include "platform/dataset/dataset.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

// ---- TNamedItem

TNamedItem::~TNamedItem() = default;

void TNamedItem::SetName(const std::u16string& Value) {
  // The comparison is exact, unlike the lookup by name, so a change of case alone is stored and
  // reported.
  if (Value == FName) return;
  FName = Value;
  Changed(false);
}

std::u16string TNamedItem::DisplayName() const {
  return FName.empty() ? TCollectionItem::DisplayName() : FName;
}

// ---- TDefCollection

TDefCollection::TDefCollection(TDataSet* DataSet, TPersistent* Owner,
                               TCollectionItemClass ItemClass)
    : TOwnedCollection(Owner, ItemClass), FDataSet(DataSet) {}

TDefCollection::~TDefCollection() = default;

// Returns null when nothing matches, while the Find methods of TFieldDefs and TIndexDefs raise an
// error. The cast relies on the item class passed to the constructor creating TNamedItem
// descendants.
TNamedItem* TDefCollection::Find(std::u16string_view Name) const {
  const int index = IndexOf(Name);
  return index >= 0 ? static_cast<TNamedItem*>(Items(index)) : nullptr;
}

int TDefCollection::IndexOf(std::u16string_view Name) const {
  for (int i = 0; i < Count(); ++i)
    if (rtl::WideSameText(static_cast<TNamedItem*>(Items(i))->Name(), Name)) return i;
  return -1;
}

void TDefCollection::GetItemNames(rtl::TStrings& List) const {
  List.BeginUpdate();
  try {
    List.Clear();
    for (int i = 0; i < Count(); ++i)
      List.Add(static_cast<TNamedItem*>(Items(i))->Name());
  } catch (...) {
    // EndUpdate has to match BeginUpdate on the failing path too, or the list would stay in its
    // updating state.
    List.EndUpdate();
    throw;
  }
  List.EndUpdate();
}

// The dataset isn't told while it is loading, but OnUpdate is called even then. This is the
// collection's change report, not the Update without arguments that fetches definitions.
void TDefCollection::Update(TCollectionItem*) {
  if (FDataSet != nullptr && !FDataSet->Loading()) FDataSet->DefChanged(this);
  if (OnUpdate) OnUpdate(this);
}

// ---- TFieldDef

TFieldDef::TFieldDef() = default;
TFieldDef::~TFieldDef() = default;

TDefCollection* TFieldDef::Collection() const {
  return static_cast<TDefCollection*>(TCollectionItem::Collection());
}

void TFieldDef::SetDataType(TFieldType Value) {
  if (Value == FDataType) return;
  FDataType = Value;
  Changed(false);
}

void TFieldDef::SetSize(int Value) {
  if (Value == FSize) return;
  FSize = Value;
  Changed(false);
}

void TFieldDef::SetPrecision(int Value) {
  if (Value == FPrecision) return;
  FPrecision = Value;
  Changed(false);
}

void TFieldDef::SetAttributes(TFieldAttributes Value) {
  if (Value == FAttributes) return;
  FAttributes = Value;
  Changed(false);
}

void TFieldDef::SetRequired(bool Value) {
  // Changes just the one bit and goes through SetAttributes, so setting the value it already has
  // reports nothing.
  SetAttributes(Value ? FAttributes | faRequired : FAttributes & ~faRequired);
}

void TFieldDef::SetInternalCalcField(bool Value) {
  if (Value == FInternalCalcField) return;
  FInternalCalcField = Value;
  Changed(false);
}

// The child collection is created on first use, with the same dataset as the parent's collection,
// or none for a definition outside a collection. Use HasChildDefs to test for children, as it
// creates nothing.
TFieldDefs& TFieldDef::ChildDefs() {
  if (!FChildDefs) {
    TDataSet* dataSet = Collection() != nullptr ? Collection()->DataSet() : nullptr;
    FChildDefs = std::make_unique<TFieldDefs>(dataSet, this);
  }
  return *FChildDefs;
}

bool TFieldDef::HasChildDefs() const {
  return FChildDefs && FChildDefs->Count() > 0;
}

TFieldClass TFieldDef::FieldClass() const {
  TDataSet* dataSet = Collection() != nullptr ? Collection()->DataSet() : nullptr;
  // The dataset is asked first, so it can supply its own field classes; the default table serves
  // definitions without a dataset.
  return dataSet != nullptr ? dataSet->GetFieldClass(FDataType) : DefaultFieldClass(FDataType);
}

// Creates a field of the class for this type and copies the definition into it. An empty FieldName
// means the definition's own name. The new field is passed Owner, and if a step fails it is
// deleted before the error goes on.
TField* TFieldDef::CreateField(TComponent* Owner, const std::u16string& FieldName) {
  TDataSet* dataSet = Collection() != nullptr ? Collection()->DataSet() : nullptr;
  const TFieldClass fieldClass = FieldClass();
  if (fieldClass == nullptr)
    DatabaseErrorFmt(messages::FieldUnknownType, {MessageText(Name())}, dataSet);
  TField* field = fieldClass(Owner);
  try {
    field->SetSize(FSize);
    field->SetFieldName(FieldName.empty() ? Name() : FieldName);
    field->SetRequired((FAttributes & faRequired) != 0);
    field->SetReadOnly((FAttributes & faReadonly) != 0);
    // The constructor of the class has set its own default type, which may differ where types
    // share a class, so the exact type is set here.
    field->SetFieldType(FDataType);
    if (auto* text = dynamic_cast<TStringField*>(field)) {
      if ((FAttributes & faFixed) != 0 || FDataType == ftFixedChar) text->FixedChar = true;
    }
    if (FInternalCalcField) field->SetFieldKind(fkInternalCalc);
    // Attaching comes last: until then the setters have no dataset to check against, and the check
    // for a duplicate name sees the final name. If it throws, the dataset's list hasn't been
    // touched.
    field->SetDataSet(dataSet);
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

void TFieldDef::Assign(const TPersistent* Source) {
  const auto* source = dynamic_cast<const TFieldDef*>(Source);
  if (source == nullptr) {
    TNamedItem::Assign(Source);
    return;
  }
  // A definition may stand outside a collection, so the update bracket is used only when there is
  // one. Inside it, the changes from the setters are held back until all properties are copied.
  TCollection* collection = TCollectionItem::Collection();
  if (collection != nullptr) collection->BeginUpdate();
  try {
    SetName(source->Name());
    FFieldNo = source->FFieldNo;
    SetDataType(source->FDataType);
    SetSize(source->FSize);
    SetPrecision(source->FPrecision);
    SetAttributes(source->FAttributes);
    SetInternalCalcField(source->FInternalCalcField);
    // A source without children empties an existing child collection but doesn't create one just
    // to clear it.
    if (source->HasChildDefs())
      ChildDefs().Assign(source->FChildDefs.get());
    else if (FChildDefs)
      FChildDefs->Clear();
  } catch (...) {
    if (collection != nullptr) collection->EndUpdate();
    throw;
  }
  if (collection != nullptr) collection->EndUpdate();
}

// ---- TFieldDefs

TFieldDefs::TFieldDefs(TDataSet* DataSet, TPersistent* Owner)
    : TFieldDefs(DataSet, Owner, []() -> TCollectionItem* { return new TFieldDef(); }) {}

TFieldDefs::TFieldDefs(TDataSet* DataSet, TPersistent* Owner, TCollectionItemClass ItemClass)
    : TDefCollection(DataSet, Owner, ItemClass) {}

TFieldDefs::~TFieldDefs() = default;

TFieldDef* TFieldDefs::Items(int Index) const {
  return static_cast<TFieldDef*>(TCollection::Items(Index));
}

TFieldDef* TFieldDefs::AddFieldDef() {
  return static_cast<TFieldDef*>(TCollection::Add());
}

TFieldDef* TFieldDefs::Add(const std::u16string& Name, TFieldType DataType, int Size,
                           bool Required) {
  if (Name.empty()) DatabaseError(messages::FieldNameMissing, DataSet());
  BeginUpdate();
  TFieldDef* def = nullptr;
  try {
    def = AddFieldDef();
    def->SetName(Name);
    // The new item is already counted, so the numbers start at 1: the third definition added gets
    // 3. TFields::FieldByNumber likewise finds nothing for 0.
    def->SetFieldNo(Count());
    def->SetDataType(DataType);
    def->SetSize(Size);
    def->SetRequired(Required);
  } catch (...) {
    // The unfinished definition is deleted before EndUpdate, so the held back report doesn't show
    // it. If AddFieldDef itself failed, def is null and the delete does nothing.
    delete def;
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TFieldDef* TFieldDefs::Find(std::u16string_view Name) const {
  auto* def = static_cast<TFieldDef*>(TDefCollection::Find(Name));
  if (def == nullptr) DatabaseErrorFmt(messages::FieldNotFound, {MessageText(Name)}, DataSet());
  return def;
}

void TFieldDefs::Update() {
  // The definitions are fetched once and then kept until the updated mark is taken away. The mark
  // is set only after InitFieldDefs returns, so a failed attempt is repeated by the next call.
  if (Updated() || DataSet() == nullptr) return;
  DataSet()->InitFieldDefs();
  SetUpdated(true);
}

// ---- TIndexDef

TIndexDef::TIndexDef() = default;
TIndexDef::~TIndexDef() = default;

void TIndexDef::SetFields(const std::u16string& Value) {
  if (Value == FFields) return;
  FFields = Value;
  Changed(false);
}

void TIndexDef::SetDescFields(const std::u16string& Value) {
  if (Value == FDescFields) return;
  FDescFields = Value;
  Changed(false);
}

void TIndexDef::SetCaseInsFields(const std::u16string& Value) {
  if (Value == FCaseInsFields) return;
  FCaseInsFields = Value;
  Changed(false);
}

void TIndexDef::SetOptions(TIndexOptions Value) {
  if (Value == FOptions) return;
  FOptions = Value;
  Changed(false);
}

void TIndexDef::SetExpression(const std::u16string& Value) {
  if (Value == FExpression) return;
  FExpression = Value;
  Changed(false);
}

void TIndexDef::Assign(const TPersistent* Source) {
  const auto* source = dynamic_cast<const TIndexDef*>(Source);
  if (source == nullptr) {
    TNamedItem::Assign(Source);
    return;
  }
  TCollection* collection = TCollectionItem::Collection();
  if (collection != nullptr) collection->BeginUpdate();
  SetName(source->Name());
  SetFields(source->FFields);
  SetDescFields(source->FDescFields);
  SetCaseInsFields(source->FCaseInsFields);
  SetOptions(source->FOptions);
  SetExpression(source->FExpression);
  // The parameter hides the member of the same name, hence this->. The member is assigned directly
  // and reports no change by itself.
  this->Source = source->Source;
  if (collection != nullptr) collection->EndUpdate();
}

// ---- TIndexDefs

TIndexDefs::TIndexDefs(TDataSet* DataSet)
    : TDefCollection(DataSet, DataSet, []() -> TCollectionItem* { return new TIndexDef(); }) {}

TIndexDefs::~TIndexDefs() = default;

TIndexDef* TIndexDefs::Items(int Index) const {
  return static_cast<TIndexDef*>(TCollection::Items(Index));
}

TIndexDef* TIndexDefs::AddIndexDef() {
  return static_cast<TIndexDef*>(TCollection::Add());
}

TIndexDef* TIndexDefs::Add(const std::u16string& Name, const std::u16string& Fields,
                           TIndexOptions Options) {
  // The name is checked before anything is added, without regard to case, so an error leaves the
  // collection as it was.
  if (IndexOf(Name) >= 0)
    DatabaseErrorFmt(messages::DuplicateIndexName, {MessageText(Name)}, DataSet());
  BeginUpdate();
  TIndexDef* def = AddIndexDef();
  def->SetName(Name);
  def->SetFields(Fields);
  def->SetOptions(Options);
  EndUpdate();
  return def;
}

TIndexDef* TIndexDefs::Find(std::u16string_view Name) const {
  auto* def = static_cast<TIndexDef*>(TDefCollection::Find(Name));
  if (def == nullptr) DatabaseErrorFmt(messages::IndexNotFound, {MessageText(Name)}, DataSet());
  return def;
}

// Returns the position of an index that covers Fields, or -1. The first pass wants the same field
// list, the second accepts one that begins with it. With "City;Name" at 0 and "City" at 1, asking
// for "City" gives 1; without the second index it gives 0.
int IndexForFields(int Count, const std::function<TIndexFieldList(int)>& Index,
                   std::u16string_view Fields, bool CaseInsensitive) {
  std::vector<TIndexFieldList> lists;
  // A negative Count would turn into a huge size in the cast, so it is held to 0. The lists are
  // fetched once here because both passes use them.
  lists.reserve(static_cast<std::size_t>(std::max(Count, 0)));
  for (int i = 0; i < Count; ++i)
    lists.push_back(Index(i));
  // Indexes on an expression never qualify. A search that ignores case needs an index that does so
  // too, but a case-sensitive search accepts either kind.
  auto candidate = [&](const TIndexFieldList& List) {
    return (List.Options & ixExpression) == 0 &&
           (!CaseInsensitive || (List.Options & ixCaseInsensitive) != 0);
  };
  for (int i = 0; i < Count; ++i) {
    const TIndexFieldList& list = lists[static_cast<std::size_t>(i)];
    if (candidate(list) && rtl::WideSameText(list.Fields, Fields)) return i;
  }
  for (int i = 0; i < Count; ++i) {
    const TIndexFieldList& list = lists[static_cast<std::size_t>(i)];
    const std::u16string& fields = list.Fields;
    if (!candidate(list) || fields.size() < Fields.size()) continue;
    // The match must end at a field boundary: "City" fits "City;Name", where a semicolon follows,
    // but not "CityCode", where a "C" follows. The size test above keeps the substring in range,
    // and equal sizes are accepted before the next character is read.
    if (rtl::WideSameText(std::u16string_view(fields).substr(0, Fields.size()), Fields) &&
        (fields.size() == Fields.size() || fields[Fields.size()] == u';')) {
      return i;
    }
  }
  return -1;
}

TIndexDef* TIndexDefs::GetIndexForFields(std::u16string_view Fields, bool CaseInsensitive) {
  // The definitions are brought up to date before Count() is read, as the update may change how
  // many there are.
  Update();
  const int found = IndexForFields(
      Count(),
      [this](int I) {
        return TIndexFieldList{.Fields = Items(I)->Fields(), .Options = Items(I)->Options()};
      },
      Fields, CaseInsensitive);
  return found >= 0 ? Items(found) : nullptr;
}

TIndexDef* TIndexDefs::FindIndexForFields(std::u16string_view Fields) {
  TIndexDef* def = GetIndexForFields(Fields, false);
  if (def == nullptr)
    DatabaseErrorFmt(messages::NoIndexForFields, {MessageText(Fields)}, DataSet());
  return def;
}

void TIndexDefs::Update() {
  // Asks the dataset on each call, without the check of an updated mark that TFieldDefs::Update
  // makes.
  if (DataSet() != nullptr) DataSet()->UpdateIndexDefs();
}

}  // namespace dataset
