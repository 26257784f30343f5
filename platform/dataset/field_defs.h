#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dataset/collection.h"
#include "platform/dataset/dataset_types.h"
#include "platform/dataset/fields.h"

namespace rtl {
class TStrings;
}

namespace dataset {

class TDataSet;

// A collection item with a name.
class TNamedItem : public TCollectionItem {
 public:
  ~TNamedItem() override;

  const std::u16string& Name() const { return FName; }
  void SetName(const std::u16string& Value);
  // The name, or the class name when the item has none.
  std::u16string DisplayName() const override;

 private:
  std::u16string FName;
};

// A collection of definitions of one dataset: fields or indexes. Updated
// marks definitions that stand as the dataset's record source gives them;
// a collection that is not updated ("stale") is read again by Update.
// Every change is announced to the dataset (TDataSet::DefChanged).
class TDefCollection : public TOwnedCollection {
 public:
  TDefCollection(TDataSet* DataSet, TPersistent* Owner, TCollectionItemClass ItemClass);
  ~TDefCollection() override;

  TDataSet* DataSet() const { return FDataSet; }
  bool Updated() const { return FUpdated; }
  void SetUpdated(bool Value) { FUpdated = Value; }

  // The item of that name (without regard to case), or null; its index, or -1.
  TNamedItem* Find(std::u16string_view Name) const;
  int IndexOf(std::u16string_view Name) const;
  void GetItemNames(rtl::TStrings& List) const;

  TNotifyEvent OnUpdate;

 protected:
  void Update(TCollectionItem* Item) override;

 private:
  TDataSet* FDataSet;
  bool FUpdated = false;
};

class TFieldDefs;

// The definition of a field of a dataset's records.
class TFieldDef : public TNamedItem {
 public:
  TFieldDef();
  ~TFieldDef() override;

  int FieldNo() const { return FFieldNo; }
  void SetFieldNo(int Value) { FFieldNo = Value; }
  TFieldType DataType() const { return FDataType; }
  void SetDataType(TFieldType Value);
  int Size() const { return FSize; }
  void SetSize(int Value);
  int Precision() const { return FPrecision; }
  void SetPrecision(int Value);
  TFieldAttributes Attributes() const { return FAttributes; }
  void SetAttributes(TFieldAttributes Value);
  bool Required() const { return (FAttributes & faRequired) != 0; }
  void SetRequired(bool Value);
  bool InternalCalcField() const { return FInternalCalcField; }
  void SetInternalCalcField(bool Value);

  // Definitions of the parts of a structured field (made on first use).
  TFieldDefs& ChildDefs();
  bool HasChildDefs() const;

  // The class of a field for the definition: the dataset's for the type
  // (TDataSet::GetFieldClass), or the default class without a dataset.
  TFieldClass FieldClass() const;
  // Makes a field of that class for Owner, named FieldName (the
  // definition's name when empty), with the definition's size, required and
  // read-only attributes and type, in the collection's dataset. A type
  // without class raises "Field '%s' is of an unknown type".
  TField* CreateField(TComponent* Owner, const std::u16string& FieldName = u"");

  void Assign(const TPersistent* Source) override;
  TDefCollection* Collection() const;

 private:
  int FFieldNo = 0;
  TFieldType FDataType = ftUnknown;
  int FSize = 0;
  int FPrecision = 0;
  TFieldAttributes FAttributes = 0;
  bool FInternalCalcField = false;
  std::unique_ptr<TFieldDefs> FChildDefs;
};

// The field definitions of a dataset.
class TFieldDefs : public TDefCollection {
 public:
  // Owner: the dataset, or the field definition whose parts these are.
  TFieldDefs(TDataSet* DataSet, TPersistent* Owner);
  ~TFieldDefs() override;

  TFieldDef* Items(int Index) const;
  TFieldDef* AddFieldDef();
  // A definition numbered after its position (1 for the first).
  TFieldDef* Add(const std::u16string& Name, TFieldType DataType, int Size = 0,
                 bool Required = false);
  // Raises "Field '%s' not found" naming the dataset.
  TFieldDef* Find(std::u16string_view Name) const;
  // Reads the definitions from the dataset when they are stale
  // (TDataSet::InitFieldDefs) and marks them updated.
  void Update();
  bool HiddenFields = false;

 protected:
  // For collections of a derived definition class.
  TFieldDefs(TDataSet* DataSet, TPersistent* Owner, TCollectionItemClass ItemClass);
};

// The definition of an index: its key fields (";"-separated), which of them
// are descending and without case, its options, or the expression of an
// expression index.
class TIndexDef : public TNamedItem {
 public:
  TIndexDef();
  ~TIndexDef() override;

  const std::u16string& Fields() const { return FFields; }
  void SetFields(const std::u16string& Value);
  const std::u16string& DescFields() const { return FDescFields; }
  void SetDescFields(const std::u16string& Value);
  const std::u16string& CaseInsFields() const { return FCaseInsFields; }
  void SetCaseInsFields(const std::u16string& Value);
  TIndexOptions Options() const { return FOptions; }
  void SetOptions(TIndexOptions Value);
  const std::u16string& Expression() const { return FExpression; }
  void SetExpression(const std::u16string& Value);
  std::u16string Source;

  void Assign(const TPersistent* Source) override;

 private:
  std::u16string FFields;
  std::u16string FDescFields;
  std::u16string FCaseInsFields;
  TIndexOptions FOptions = 0;
  std::u16string FExpression;
};

// The position of the index, among Count indexes whose key field lists and
// options Index gives, that serves a search by Fields: the first (not an
// expression index; with CaseInsensitive only case-insensitive ones) whose
// fields are Fields, else the first whose fields begin with them followed by
// ";" (names compared without case); -1 when none.
struct TIndexFieldList {
  std::u16string Fields;
  TIndexOptions Options = 0;
};
int IndexForFields(int Count, const std::function<TIndexFieldList(int)>& Index,
                   std::u16string_view Fields, bool CaseInsensitive);

// The index definitions of a dataset.
class TIndexDefs : public TDefCollection {
 public:
  explicit TIndexDefs(TDataSet* DataSet);
  ~TIndexDefs() override;

  TIndexDef* Items(int Index) const;
  TIndexDef* AddIndexDef();
  // Refuses a name already present ("Duplicate index name '%s'").
  TIndexDef* Add(const std::u16string& Name, const std::u16string& Fields, TIndexOptions Options);
  // Raises "Index '%s' not found".
  TIndexDef* Find(std::u16string_view Name) const;
  // After Update, the first index (not an expression index; with
  // CaseInsensitive only case-insensitive ones) whose fields are Fields,
  // else the first whose fields begin with them followed by ";" (names
  // compared without case); null when none.
  TIndexDef* GetIndexForFields(std::u16string_view Fields, bool CaseInsensitive);
  // The same, raising "No index for fields '%s'" when none.
  TIndexDef* FindIndexForFields(std::u16string_view Fields);
  // Lets the dataset read its index definitions (TDataSet::UpdateIndexDefs).
  void Update();
};

}  // namespace dataset
