// A table's field and index definitions, and the engine's 768-byte
// definitions built from them and read back.

#include "engine/components/field_index_defs.h"

#include <memory>

#include "engine/base/error_codes.h"
#include "engine/components/engine_text.h"
#include "engine/components/field_types.h"
#include "engine/components/table_component.h"
#include "engine/storage/engine_manager.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/name_list.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {

using namespace dataset;

namespace {

// DisplayName shows this for a primary index without a name. It is not stored as the name, so
// EngineDefinition still hands the engine the empty one.
constexpr char16_t PrimaryDisplayName[] = u"<Primary>";

// The names of the pseudo-fields in key field lists.
constexpr char16_t RecordIDName[] = u"RecordID";
constexpr char16_t RecordHashName[] = u"RecordHash";

// The collection calls this for each definition it makes itself. The static_casts in Items,
// AddFieldDef, InsertFieldDef and Find depend on the items being of this type.
TCollectionItem* NewFieldDef() {
  return new TMORVATFieldDef;
}

TCollectionItem* NewIndexDef() {
  return new TMORVATIndexDef;
}

// The collection's table for messages (a database error names it first).
const TComponent* TableOf(const TCollectionItem& Item) {
  // An item outside a collection gives null here. Both casts then give null too, and the message
  // goes out without a table.
  const TCollection* collection = Item.Collection();
  if (const auto* fields = dynamic_cast<const TMORVATFieldDefs*>(collection))
    return fields->Table();
  if (const auto* indexes = dynamic_cast<const TMORVATIndexDefs*>(collection))
    return indexes->Table();
  return nullptr;
}

// The key field number of a name of a key field list.
std::int16_t KeyFieldNumber(std::u16string_view Name, const TMORVATFieldDefs& Fields) {
  // The pseudo-fields are tried before the table's own fields, so a table field with one of these
  // names can't be reached from a key field list.
  if (rtl::WideSameText(Name, RecordIDName)) return RecordIDFieldNum;
  if (rtl::WideSameText(Name, RecordHashName)) return RecordHashFieldNum;
  // Find raises for an unknown name, so its result can be used without a null test. The number is
  // the definition's FieldNo and not its position in the collection, so the field numbers must be
  // in place before an index definition is built from them.
  return static_cast<std::int16_t>(Fields.Find(Name)->FieldNo());
}

}  // namespace

// ---------------------------------------------------------------------------
// Field types

TEngineFieldType FieldTypeToEngine(TFieldType FieldType) {
  // Several framework types share one engine type, and the subtype keeps some of them apart:
  // ftString and ftFixedChar are both dtString, with sbNone and sbFixed. ftString and ftWideString
  // give the same pair, so the framework type can't be told from the result.
  switch (FieldType) {
    case ftString:
    case ftWideString:
      return {dtString, sbNone};
    case ftFixedChar:
      return {dtString, sbFixed};
    case ftGuid:
      return {dtString, sbGUID};
    case ftDate:
      return {dtDate, sbNone};
    case ftBlob:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
      return {dtBlob, sbNone};
    case ftMemo:
    case ftFmtMemo:
      return {dtBlob, sbMemo};
    case ftGraphic:
      return {dtBlob, sbGraphic};
    case ftBoolean:
      return {dtBoolean, sbNone};
    case ftSmallint:
      return {dtSmallInt, sbNone};
    case ftInteger:
      return {dtInteger, sbNone};
    case ftAutoInc:
      return {dtInteger, sbAutoInc};
    case ftFloat:
      return {dtFloat, sbNone};
    case ftCurrency:
      return {dtFloat, sbMoney};
    case ftBCD:
      return {dtBCD, sbNone};
    case ftBytes:
      return {dtBytes, sbNone};
    case ftTime:
      return {dtTime, sbNone};
    case ftDateTime:
      return {dtTimestamp, sbNone};
    case ftWord:
      return {dtWord, sbNone};
    case ftVarBytes:
      return {dtVarBytes, sbNone};
    case ftCursor:
      return {static_cast<TMORVATDataType>(17), sbNone};
    case ftLargeint:
      return {dtLargeInt, sbNone};
    case ftADT:
      return {static_cast<TMORVATDataType>(20), sbNone};
    case ftArray:
      return {static_cast<TMORVATDataType>(21), sbNone};
    case ftReference:
      return {static_cast<TMORVATDataType>(22), sbNone};
    case ftDataSet:
      return {static_cast<TMORVATDataType>(23), sbNone};
    default:
      // A type with no engine counterpart is reported as dtUnknown and raises nothing here.
      // EngineDefinition passes the value on as it is, so a refusal has to come from elsewhere.
      return {dtUnknown, sbNone};
  }
}

// SetDataType stores this size whenever the type is set. 0 stands for a type without a default
// size of its own, and SetSize takes a 0 without checking it.
int DefaultFieldSize(TFieldType FieldType) {
  switch (FieldType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
      return 20;
    case ftBytes:
    case ftVarBytes:
      return 16;
    case ftArray:
      return 10;
    case ftBCD:
      // For a BCD field the size counts decimals, not characters: EngineDefinition copies it into
      // Decimals and leaves Length alone.
      return 4;
    case ftGuid:
      return 38;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// TMORVATFieldDef

TMORVATFieldDef::TMORVATFieldDef() = default;
TMORVATFieldDef::~TMORVATFieldDef() = default;

// The members are set directly rather than through the setters, so the type does not reset the
// size and the size passed in is kept. With a null Owner the definition belongs to no collection
// and the caller must delete it.
TMORVATFieldDef* TMORVATFieldDef::Create(TMORVATFieldDefs* Owner, const std::u16string& Name,
                                         TFieldType DataType, int Size, bool Required,
                                         const std::u16string& DefaultValue,
                                         const std::u16string& MinValue,
                                         const std::u16string& MaxValue,
                                         const std::u16string& Description, TFieldCharCase CharCase,
                                         std::uint8_t Compression, int FieldNo) {
  // Checked before anything is made, so a refusal leaves nothing behind. A size outside 16 bits is
  // checked as 0xFFFF, because a plain cast would wrap it: 70000 would become 4464 and be judged
  // as that small size.
  CheckFieldSize(DataType, static_cast<std::uint16_t>(Size < 0 || Size > 0xFFFF ? 0xFFFF : Size));
  auto def = std::make_unique<TMORVATFieldDef>();
  def->SetName(Name);
  def->FDataType = DataType;
  def->FSize = Size;
  def->FAttributes = Required ? TFieldAttributes{faRequired} : TFieldAttributes{0};
  def->FDefaultValue = DefaultValue;
  def->FMinValue = MinValue;
  def->FMaxValue = MaxValue;
  def->FDescription = Description;
  def->FCharCase = CharCase;
  def->FCompression = Compression;
  def->FFieldNo = FieldNo;
  // Joined last, so the collection receives a finished definition. The unique_ptr still owns it
  // during the call and frees it if joining throws.
  if (Owner != nullptr) def->SetCollection(Owner);
  return def.release();
}

void TMORVATFieldDef::SetFieldNo(int Value) {
  if (Value == FFieldNo) return;
  FFieldNo = Value;
  // False says that this item alone changed, not the collection as a whole.
  Changed(false);
}

// A size of 0, or any size while the type is ftUnknown, goes unchecked, so Insert can pass 0 for a
// type that takes no size, such as ftInteger. There is no early return for an equal value: storing
// a refused size a second time raises again.
void TMORVATFieldDef::SetSize(int Value) {
  FSize = Value;
  Changed(false);
  // Checked after it was stored: a refused size stays, as the setter's
  // order has it.
  if (FDataType != ftUnknown && Value != 0)
    CheckFieldSize(FDataType,
                   static_cast<std::uint16_t>(Value < 0 || Value > 0xFFFF ? 0xFFFF : Value));
}

// Setting the type discards the size, even when the type is the one already held. A caller that
// wants both must set the type first: ftString and then 50 gives 50, while 50 and then ftString
// gives 20.
void TMORVATFieldDef::SetDataType(TFieldType Value) {
  FDataType = Value;
  FSize = DefaultFieldSize(Value);
  Changed(false);
}

void TMORVATFieldDef::SetAttributes(TFieldAttributes Value) {
  FAttributes = Value;
  Changed(false);
}

void TMORVATFieldDef::SetRequired(bool Value) {
  // The other attribute bits are kept; just faRequired is switched. SetAttributes has no test for
  // an equal value, so this announces a change each time.
  SetAttributes(Value ? FAttributes | faRequired : FAttributes & ~faRequired);
}

// Member is one of this definition's own strings, passed by reference so that the four text
// setters share one rule: an equal text is neither stored nor announced.
void TMORVATFieldDef::SetText(std::u16string& Member, const std::u16string& Value) {
  if (Member == Value) return;
  Member = Value;
  Changed(false);
}

void TMORVATFieldDef::SetDefaultValue(const std::u16string& Value) {
  SetText(FDefaultValue, Value);
}

void TMORVATFieldDef::SetMinValue(const std::u16string& Value) {
  SetText(FMinValue, Value);
}

void TMORVATFieldDef::SetMaxValue(const std::u16string& Value) {
  SetText(FMaxValue, Value);
}

void TMORVATFieldDef::SetDescription(const std::u16string& Value) {
  SetText(FDescription, Value);
}

void TMORVATFieldDef::SetCharCase(TFieldCharCase Value) {
  if (Value == FCharCase) return;
  FCharCase = Value;
  Changed(false);
}

void TMORVATFieldDef::SetCompression(std::uint8_t Value) {
  if (Value == FCompression) return;
  FCompression = Value;
  Changed(false);
}

// Null has three sources: the definition is in no TMORVATFieldDefs, the collection has no dataset,
// or the dataset itself gives no class for the type. CreateField treats them alike.
TFieldClass TMORVATFieldDef::FieldClass() const {
  const auto* owner = dynamic_cast<const TMORVATFieldDefs*>(Collection());
  if (owner == nullptr || owner->DataSet() == nullptr) return nullptr;
  return owner->DataSet()->GetFieldClass(FDataType);
}

TField* TMORVATFieldDef::CreateField(TComponent* Owner, const std::u16string& FieldName) {
  // This test also guards the lines below. A class that isn't null proves that the collection is a
  // TMORVATFieldDefs with a dataset, which the unchecked static_cast and the scratch list rely on.
  if (FieldClass() == nullptr)
    DatabaseErrorFmt(dataset::messages::FieldUnknownType, {MessageText(Name())}, TableOf(*this));
  // The framework's definition makes the field the same way.
  const auto* owner = static_cast<const TMORVATFieldDefs*>(Collection());
  // The scratch list and its definition live just for this call. AssignTo fills in the number,
  // name, type, size and attributes; the default, the limits, the description, the character case
  // and the compression have no place in a framework definition and don't reach the field this
  // way.
  TFieldDefs scratch(owner->DataSet(), nullptr);
  TFieldDef* def = scratch.AddFieldDef();
  AssignTo(def);
  return def->CreateField(Owner, FieldName);
}

void TMORVATFieldDef::Assign(const TPersistent* Source) {
  TCollection* collection = Collection();
  if (const auto* own = dynamic_cast<const TMORVATFieldDef*>(Source)) {
    // The bracket gathers the name's change and the final Changed into one announcement. A
    // definition outside a collection has no one to tell, hence the null tests.
    if (collection != nullptr) collection->BeginUpdate();
    // Members are copied past the setters: SetDataType would put the default size in place of the
    // source's, and SetSize could refuse a size the source already holds.
    FFieldNo = own->FFieldNo;
    SetName(own->Name());
    FDataType = own->FDataType;
    FSize = own->FSize;
    FAttributes = own->FAttributes;
    FDefaultValue = own->FDefaultValue;
    FMinValue = own->FMinValue;
    FMaxValue = own->FMaxValue;
    FDescription = own->FDescription;
    FCharCase = own->FCharCase;
    FCompression = own->FCompression;
    Changed(false);
    if (collection != nullptr) collection->EndUpdate();
    return;
  }
  // A framework definition has no default value, limits, description, character case or
  // compression, so those members keep what they held before the call.
  if (const auto* framework = dynamic_cast<const TFieldDef*>(Source)) {
    if (collection != nullptr) collection->BeginUpdate();
    FFieldNo = framework->FieldNo();
    SetName(framework->Name());
    FDataType = framework->DataType();
    FSize = framework->Size();
    FAttributes = framework->Attributes();
    Changed(false);
    if (collection != nullptr) collection->EndUpdate();
    return;
  }
  TNamedItem::Assign(Source);
}

// The way back from Assign, used by CreateField for its scratch definition. Any destination other
// than a framework field definition is left to the base class.
void TMORVATFieldDef::AssignTo(TPersistent* Destination) const {
  auto* framework = dynamic_cast<TFieldDef*>(Destination);
  if (framework == nullptr) {
    TNamedItem::AssignTo(Destination);
    return;
  }
  TCollection* collection = framework->Collection();
  if (collection != nullptr) collection->BeginUpdate();
  framework->SetFieldNo(FFieldNo);
  framework->SetName(Name());
  framework->SetDataType(FDataType);
  framework->SetSize(FSize);
  // Precision, the internal calculation mark and child definitions have no counterpart here. They
  // are reset so that a destination used before does not keep those of its earlier field.
  framework->SetPrecision(0);
  framework->SetAttributes(FAttributes);
  framework->SetInternalCalcField(false);
  if (framework->HasChildDefs()) framework->ChildDefs().Clear();
  if (collection != nullptr) collection->EndUpdate();
}

// A text with a character that Windows-1252 lacks raises from EngineText, and no definition is
// returned. The string passed beside each text is the name of the property, which the error
// message gives: MinValue, for example, and not the engine's Minimum.
TMORVATFieldDefinition TMORVATFieldDef::EngineDefinition() const {
  TMORVATFieldDefinition definition{};
  definition.FieldNum = static_cast<std::int16_t>(FFieldNo);
  // Names and texts longer than the definition holds are cut.
  definition.FieldName = EngineText(Name(), "Name");
  definition.Description = EngineText(FDescription, "Description");
  definition.Minimum = EngineText(FMinValue, "MinValue");
  definition.Maximum = EngineText(FMaxValue, "MaxValue");
  definition.Default = EngineText(FDefaultValue, "DefaultValue");
  const TEngineFieldType type = FieldTypeToEngine(FDataType);
  definition.DataType = type.DataType;
  definition.SubType = type.SubType;
  // The size goes where the framework type puts it: ftString with size 50 sets Length to 50, ftBCD
  // with size 4 sets Decimals to 4, and ftInteger sets neither. The switch is on the framework
  // type because ftGuid and ftString share dtString but take their lengths differently.
  switch (FDataType) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
    case ftFixedChar:
    case ftWideString:
      definition.Length = static_cast<std::uint16_t>(FSize);
      break;
    case ftGuid:
      // Fixed whatever FSize holds, so a size changed by SetSize does not reach the engine for a
      // GUID.
      definition.Length = 38;
      break;
    case ftBCD:
      definition.Decimals = static_cast<std::uint8_t>(FSize);
      break;
    default:
      break;
  }
  // Of the field's attributes, this is the one that is carried over; the others stay on the
  // component's side.
  definition.Required = Required();
  definition.CharCase = FCharCase;
  definition.Compression = FCompression;
  return definition;
}

// ---------------------------------------------------------------------------
// TMORVATFieldDefs

TMORVATFieldDefs::TMORVATFieldDefs(TMORVATTable* Table)
    : TDefCollection(Table, Table, NewFieldDef), FTable(Table) {}

TMORVATFieldDefs::~TMORVATFieldDefs() = default;

TMORVATFieldDef* TMORVATFieldDefs::Items(int Index) const {
  return static_cast<TMORVATFieldDef*>(TDefCollection::Items(Index));
}

TMORVATFieldDef* TMORVATFieldDefs::AddFieldDef() {
  return static_cast<TMORVATFieldDef*>(TDefCollection::Add());
}

TMORVATFieldDef* TMORVATFieldDefs::InsertFieldDef(int InsertPos) {
  return static_cast<TMORVATFieldDef*>(TDefCollection::Insert(InsertPos));
}

TMORVATFieldDef* TMORVATFieldDefs::Add(const std::u16string& Name, TFieldType DataType, int Size,
                                       bool Required, const std::u16string& DefaultValue,
                                       const std::u16string& MinValue,
                                       const std::u16string& MaxValue,
                                       const std::u16string& Description, TFieldCharCase CharCase,
                                       std::uint8_t Compression) {
  // Count() as the position appends the definition, and 0 is stored as its field number. The
  // overload below takes the number from the caller.
  return Insert(Count(), 0, Name, DataType, Size, Required, DefaultValue, MinValue, MaxValue,
                Description, CharCase, Compression);
}

TMORVATFieldDef* TMORVATFieldDefs::Add(int FieldNo, const std::u16string& Name, TFieldType DataType,
                                       int Size, bool Required, const std::u16string& DefaultValue,
                                       const std::u16string& MinValue,
                                       const std::u16string& MaxValue,
                                       const std::u16string& Description, TFieldCharCase CharCase,
                                       std::uint8_t Compression) {
  return Insert(Count(), FieldNo, Name, DataType, Size, Required, DefaultValue, MinValue, MaxValue,
                Description, CharCase, Compression);
}

TMORVATFieldDef* TMORVATFieldDefs::Insert(int InsertPos, int FieldNo, const std::u16string& Name,
                                          TFieldType DataType, int Size, bool Required,
                                          const std::u16string& DefaultValue,
                                          const std::u16string& MinValue,
                                          const std::u16string& MaxValue,
                                          const std::u16string& Description,
                                          TFieldCharCase CharCase, std::uint8_t Compression) {
  // An empty name is refused before the collection is touched, so there is nothing to undo.
  if (Name.empty()) DatabaseError(dataset::messages::FieldNameMissing, FTable);
  BeginUpdate();
  // Declared outside the try so that the handler can reach it. It is still null if InsertFieldDef
  // itself throws, and deleting null does nothing.
  TMORVATFieldDef* def = nullptr;
  try {
    def = InsertFieldDef(InsertPos);
    def->SetFieldNo(FieldNo);
    def->SetName(Name);
    // The type must come before the size, since SetDataType overwrites the size with the type's
    // default. SetSize after it can refuse the size, which is one way into the handler below.
    def->SetDataType(DataType);
    def->SetSize(Size);
    def->SetRequired(Required);
    def->SetDefaultValue(DefaultValue);
    def->SetMinValue(MinValue);
    def->SetMaxValue(MaxValue);
    def->SetDescription(Description);
    def->SetCharCase(CharCase);
    def->SetCompression(Compression);
  } catch (...) {
    // The half-filled definition is removed while the bracket is still open, so that the
    // announcement at EndUpdate comes after it has gone.
    delete def;
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

// Unlike the base class's Find, this raises for an unknown name instead of returning null.
// KeyFieldNumber uses the result without a test and relies on that.
TMORVATFieldDef* TMORVATFieldDefs::Find(std::u16string_view Name) const {
  auto* def = static_cast<TMORVATFieldDef*>(TDefCollection::Find(Name));
  if (def == nullptr)
    DatabaseErrorFmt(dataset::messages::FieldNotFound, {MessageText(Name)}, FTable);
  return def;
}

void TMORVATFieldDefs::Update() {
  if (FTable == nullptr) return;
  // The qualified call reaches the framework's own list of definitions, not this collection.
  TFieldDefs& framework = FTable->TDataSet::FieldDefs();
  // The two lists share one state: this collection's mark goes in before the framework's Update,
  // which acts on it, and the resulting mark comes back afterwards. No definitions are copied in
  // this method itself.
  framework.SetUpdated(Updated());
  framework.Update();
  SetUpdated(framework.Updated());
}

// ---------------------------------------------------------------------------
// TMORVATIndexDef

TMORVATIndexDef::TMORVATIndexDef() = default;
TMORVATIndexDef::~TMORVATIndexDef() = default;

// This goes through the setters, unlike the field's Create. Options come after Fields because
// SetOptions may copy the fields into an empty DescFields; a list given in DescFields then
// replaces that copy. No duplicate name is looked for here, as Add does. With a null Owner the
// caller owns the result.
TMORVATIndexDef* TMORVATIndexDef::Create(TMORVATIndexDefs* Owner, const std::u16string& Name,
                                         const std::u16string& Fields, TIndexOptions Options,
                                         const std::u16string& DescFields,
                                         TIndexCompression Compression, bool NoKeyStats) {
  auto def = std::make_unique<TMORVATIndexDef>();
  def->SetName(Name);
  def->SetFields(Fields);
  def->SetOptions(Options);
  def->SetDescFields(DescFields);
  def->FCompression = Compression;
  def->FNoKeyStatistics = NoKeyStats;
  if (Owner != nullptr) def->SetCollection(Owner);
  return def.release();
}

// With ixExpression set, the stored text is an expression and not a list of names. Callers get an
// empty list instead, so that no one splits an expression at its semicolons and looks the pieces
// up as fields.
std::u16string TMORVATIndexDef::Fields() const {
  return (FOptions & ixExpression) != 0 ? std::u16string() : FFieldExpression;
}

void TMORVATIndexDef::SetFields(const std::u16string& Value) {
  // Equal text alone is not enough to return early: giving the same text to an index marked
  // ixExpression turns it from an expression into a field list, which is a change.
  if (Value == FFieldExpression && (FOptions & ixExpression) == 0) return;
  FFieldExpression = Value;
  FOptions &= ~ixExpression;
  Changed(false);
}

void TMORVATIndexDef::SetDescFields(const std::u16string& Value) {
  if (Value == FDescFields) return;
  FDescFields = Value;
  // Naming descending fields makes the index descending. Emptying the list leaves the option as it
  // was.
  if (!Value.empty()) FOptions |= ixDescending;
  Changed(false);
}

void TMORVATIndexDef::SetOptions(TIndexOptions Value) {
  if (Value == FOptions) return;
  FOptions = Value;
  // A descending index without a list descends on the whole key: with Fields "A;B", DescFields
  // becomes "A;B". The copy is taken at this moment, so the fields must be set before the options,
  // and a later SetFields does not alter it.
  if ((FOptions & ixDescending) != 0 && FDescFields.empty()) FDescFields = FFieldExpression;
  Changed(false);
}

void TMORVATIndexDef::SetCompression(TIndexCompression Value) {
  if (Value == FCompression) return;
  FCompression = Value;
  Changed(false);
}

void TMORVATIndexDef::SetNoKeyStatistics(bool Value) {
  if (Value == FNoKeyStatistics) return;
  FNoKeyStatistics = Value;
  Changed(false);
}

TMORVATIndexDefinition TMORVATIndexDef::EngineDefinition(
    const TMORVATFieldDefs& TableFields) const {
  // The key comes from Fields(), so an expression index gives a definition without key fields.
  // TableFields must be the definitions of the index's own table, as the names are turned into its
  // field numbers.
  return BuildIndexDefinition({.Name = Name(),
                               .Fields = Fields(),
                               .DescFields = FDescFields,
                               .Options = FOptions,
                               .Compression = FCompression,
                               .NoKeyStatistics = FNoKeyStatistics},
                              TableFields);
}

std::u16string TMORVATIndexDef::DisplayName() const {
  if (Name().empty() && (FOptions & ixPrimary) != 0) return PrimaryDisplayName;
  return TNamedItem::DisplayName();
}

void TMORVATIndexDef::Assign(const TPersistent* Source) {
  if (const auto* own = dynamic_cast<const TMORVATIndexDef*>(Source)) {
    SetName(own->Name());
    // The raw text is copied, not Fields(), which would be empty for an expression. FOptions
    // brings ixExpression along, so the two still agree.
    FFieldExpression = own->FFieldExpression;
    FDescFields = own->FDescFields;
    FOptions = own->FOptions;
    FCompression = own->FCompression;
    FNoKeyStatistics = own->FNoKeyStatistics;
    Changed(false);
    return;
  }
  if (const auto* framework = dynamic_cast<const TIndexDef*>(Source)) {
    SetName(framework->Name());
    FFieldExpression = framework->Fields();
    FDescFields = framework->DescFields();
    FOptions = framework->Options();
    // A framework index definition knows neither setting, so both go back to their defaults here.
    // A field's Assign differs: it leaves its extra members alone.
    FCompression = icNone;
    FNoKeyStatistics = false;
    Changed(false);
    return;
  }
  TNamedItem::Assign(Source);
}

void TMORVATIndexDef::AssignTo(TPersistent* Destination) const {
  auto* framework = dynamic_cast<TIndexDef*>(Destination);
  if (framework == nullptr) {
    TNamedItem::AssignTo(Destination);
    return;
  }
  framework->SetName(Name());
  framework->SetFields(FFieldExpression);
  framework->SetDescFields(FDescFields);
  // Options go last and carry ixExpression with them, since the text handed to SetFields does not
  // show whether it is an expression. Compression and the key statistics setting have no place in
  // the framework's definition and are left behind.
  framework->SetOptions(FOptions);
}

// ---------------------------------------------------------------------------
// TMORVATIndexDefs

TMORVATIndexDefs::TMORVATIndexDefs(TMORVATTable* Table)
    : TDefCollection(Table, Table, NewIndexDef), FTable(Table) {}

TMORVATIndexDefs::~TMORVATIndexDefs() = default;

TMORVATIndexDef* TMORVATIndexDefs::Items(int Index) const {
  return static_cast<TMORVATIndexDef*>(TDefCollection::Items(Index));
}

TMORVATIndexDef* TMORVATIndexDefs::AddIndexDef() {
  return static_cast<TMORVATIndexDef*>(TDefCollection::Add());
}

TMORVATIndexDef* TMORVATIndexDefs::Add(const std::u16string& Name, const std::u16string& Fields,
                                       TIndexOptions Options, const std::u16string& DescFields,
                                       TIndexCompression Compression, bool NoKeyStatistics) {
  // Tested before the definition is made, so a refused name leaves the collection as it was.
  if (IndexOf(Name) >= 0)
    DatabaseErrorFmt(dataset::messages::DuplicateIndexName, {MessageText(Name)}, FTable);
  TMORVATIndexDef* def = AddIndexDef();
  def->SetName(Name);
  def->SetFields(Fields);
  def->SetDescFields(DescFields);
  // SetOptions replaces every option, so the ixDescending that SetDescFields may just have set is
  // added back. With DescFields "B" and Options ixUnique the result holds both options. With an
  // empty DescFields and ixDescending in Options, SetOptions fills the list from Fields instead.
  def->SetOptions(Options | (def->Options() & ixDescending));
  def->SetCompression(Compression);
  def->SetNoKeyStatistics(NoKeyStatistics);
  return def;
}

TMORVATIndexDef* TMORVATIndexDefs::Find(std::u16string_view Name) const {
  auto* def = static_cast<TMORVATIndexDef*>(TDefCollection::Find(Name));
  if (def == nullptr)
    DatabaseErrorFmt(dataset::messages::IndexNotFound, {MessageText(Name)}, FTable);
  return def;
}

TMORVATIndexDef* TMORVATIndexDefs::GetIndexForFields(std::u16string_view Fields,
                                                     bool CaseInsensitive) {
  // The search runs over the definitions in memory, so they are brought up to date first; the
  // count and the items are read after that.
  Update();
  const int found = IndexForFields(
      Count(),
      [this](int I) {
        return TIndexFieldList{.Fields = Items(I)->Fields(), .Options = Items(I)->Options()};
      },
      Fields, CaseInsensitive);
  // A negative position means that no index fits, and the caller must test for null. The
  // definition found still belongs to the collection.
  return found >= 0 ? Items(found) : nullptr;
}

TMORVATIndexDef* TMORVATIndexDefs::FindIndexForFields(std::u16string_view Fields) {
  // The search asks for an index that is not case-insensitive. Callers who can go on without an
  // index use GetIndexForFields, which returns null where this raises.
  TMORVATIndexDef* def = GetIndexForFields(Fields, false);
  if (def == nullptr)
    DatabaseErrorFmt(dataset::messages::NoIndexForFields, {MessageText(Fields)}, FTable);
  return def;
}

void TMORVATIndexDefs::Update() {
  // A collection without a table has nothing to read from and keeps the definitions it holds.
  if (FTable != nullptr) FTable->UpdateIndexDefinitions();
}

// ---------------------------------------------------------------------------
// Engine index definitions

TMORVATIndexDefinition BuildIndexDefinition(const TIndexDefinitionValues& Values,
                                            const TMORVATFieldDefs& Fields) {
  // These are views and not copies, so the text in Values has to stay alive and unchanged until
  // the key fields are numbered.
  const std::vector<std::u16string_view> names = SplitFieldList(Values.Fields);
  // An index on fewer fields than asked would keep or refuse other records:
  // the engine's limit is refused before anything is built.
  if (names.size() > MaxKeyFields) {
    // This must not return: the loop below writes one entry of KeyFields for each name and has no
    // bound of its own. The table may be missing, in which case the error carries an empty table
    // name.
    GetEngineManager().RaiseError(
        ErrIndexLimits, {.TableName = Fields.Table() != nullptr
                                          ? EngineText(Fields.Table()->TableName(), "TableName")
                                          : std::string(),
                         .IndexName = EngineText(Values.Name, "Name")});
  }
  TMORVATIndexDefinition definition{};
  definition.IndexName = EngineText(Values.Name, "Name");
  // ixPrimary is not written into the definition; ReadIndexDefinition finds it again from the
  // index's position.
  definition.KeyDescending = (Values.Options & ixDescending) != 0;
  definition.KeyCaseInsensitive = (Values.Options & ixCaseInsensitive) != 0;
  definition.KeyUnique = (Values.Options & ixUnique) != 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    definition.KeyFields[i] = KeyFieldNumber(names[i], Fields);
  definition.KeyFieldCount = static_cast<std::uint8_t>(names.size());
  // Descending fields are matched by number, not by spelling. With Fields "A;B" numbered 1 and 2,
  // DescFields "B" gives 2 and marks KeyDescendingFields[1]. An unknown name raises in
  // KeyFieldNumber, while a field of the table that is not in the key matches nothing and is
  // dropped.
  for (const std::u16string_view name : SplitFieldList(Values.DescFields)) {
    const std::int16_t number = KeyFieldNumber(name, Fields);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (definition.KeyFields[i] == number) definition.KeyDescendingFields[i] = true;
  }
  definition.KeyCompressionType = Values.Compression;
  definition.NoKeyStatistics = Values.NoKeyStatistics;
  return definition;
}

// The reverse of BuildIndexDefinition. FieldNames must be in the order of the field numbers, which
// count from 1: number 1 is FieldNames[0].
TIndexDefinitionValues ReadIndexDefinition(const TMORVATIndexDefinition& Definition,
                                           std::int32_t Position,
                                           const std::vector<std::u16string>& FieldNames) {
  TIndexDefinitionValues values;
  values.Name = FrameworkText(Definition.IndexName.View());
  if (Position == PrimaryIndexPos) values.Options |= ixPrimary;
  if (Definition.KeyDescending) values.Options |= ixDescending;
  if (Definition.KeyCaseInsensitive) values.Options |= ixCaseInsensitive;
  if (Definition.KeyUnique) values.Options |= ixUnique;
  const auto join = [](std::u16string& List, const std::u16string& Name) {
    // The separator goes before each name but the first, so "A" and then "B" gives "A;B", the form
    // that SplitFieldList takes apart again.
    if (!List.empty()) List += u';';
    List += Name;
  };
  // The count comes from the definition being read and is held to MaxKeyFields, so that a larger
  // one can't lead the loop past the end of the arrays.
  const std::size_t count = std::min<std::size_t>(Definition.KeyFieldCount, MaxKeyFields);
  for (std::size_t i = 0; i < count; ++i) {
    // A number that is neither a pseudo-field's nor within FieldNames is skipped: with three
    // names, 4 adds nothing. The list can therefore hold fewer names than the definition counts.
    const std::int16_t number = Definition.KeyFields[i];
    std::u16string name;
    if (number == RecordIDFieldNum)
      name = RecordIDName;
    else if (number == RecordHashFieldNum)
      name = RecordHashName;
    else if (number > 0 && static_cast<std::size_t>(number) <= FieldNames.size())
      name = FieldNames[static_cast<std::size_t>(number) - 1];
    else
      continue;
    join(values.Fields, name);
    // Tested by the key position i, not by the field number, so DescFields lists its names in key
    // order.
    if (Definition.KeyDescendingFields[i]) join(values.DescFields, name);
  }
  values.Compression = Definition.KeyCompressionType;
  values.NoKeyStatistics = Definition.NoKeyStatistics;
  return values;
}

}  // namespace morvat
