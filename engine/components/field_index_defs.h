#pragma once

// A table's own field and index definitions: what the engine stores about a
// field or an index beyond the framework's vocabulary (default, minimum and
// maximum texts, description, character case and BLOB compression of a
// field; key compression and key statistics of an index), read from an open
// table and turned into the engine's 768-byte definitions when a table is
// made or altered.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "platform/dataset/field_defs.h"

namespace morvat {

class TMORVATTable;
class TMORVATFieldDefs;
class TMORVATIndexDefs;

// The engine's data type and sub-type of a framework field type; a type the
// engine has no form for is data type 0 (the engine decides what to do with
// it when a table is made).
struct TEngineFieldType {
  TMORVATDataType DataType = dtUnknown;
  TMORVATSubType SubType = sbNone;
};
TEngineFieldType FieldTypeToEngine(dataset::TFieldType FieldType);
// The size a definition takes when its type is set: 20 for strings, 16 for
// byte fields, 10 for arrays, 4 for BCD, 38 for GUIDs, else 0.
int DefaultFieldSize(dataset::TFieldType FieldType);

// One field of a table: the framework's type, size and attributes, and the
// engine's texts and settings.
class TMORVATFieldDef : public dataset::TNamedItem {
 public:
  TMORVATFieldDef();
  ~TMORVATFieldDef() override;

  // A definition in Owner with every value as given: the size is checked
  // for the type first ("Invalid field size", nothing added).
  static TMORVATFieldDef* Create(TMORVATFieldDefs* Owner, const std::u16string& Name,
                                 dataset::TFieldType DataType, int Size, bool Required,
                                 const std::u16string& DefaultValue, const std::u16string& MinValue,
                                 const std::u16string& MaxValue, const std::u16string& Description,
                                 TFieldCharCase CharCase, std::uint8_t Compression, int FieldNo);

  // The engine field number; 0 for a field added to an existing table.
  int FieldNo() const { return FFieldNo; }
  void SetFieldNo(int Value);
  // The length of string and byte fields, the decimals of a BCD field.
  // Setting stores the value and announces it, then checks it for the type
  // when both are not 0 (so a refused size stays stored).
  int Size() const { return FSize; }
  void SetSize(int Value);
  // Setting the type resets the size to the type's default size.
  dataset::TFieldType DataType() const { return FDataType; }
  void SetDataType(dataset::TFieldType Value);
  dataset::TFieldAttributes Attributes() const { return FAttributes; }
  void SetAttributes(dataset::TFieldAttributes Value);
  bool Required() const { return (FAttributes & dataset::faRequired) != 0; }
  void SetRequired(bool Value);
  const std::u16string& DefaultValue() const { return FDefaultValue; }
  void SetDefaultValue(const std::u16string& Value);
  const std::u16string& MinValue() const { return FMinValue; }
  void SetMinValue(const std::u16string& Value);
  const std::u16string& MaxValue() const { return FMaxValue; }
  void SetMaxValue(const std::u16string& Value);
  const std::u16string& Description() const { return FDescription; }
  void SetDescription(const std::u16string& Value);
  TFieldCharCase CharCase() const { return FCharCase; }
  void SetCharCase(TFieldCharCase Value);
  std::uint8_t Compression() const { return FCompression; }
  void SetCompression(std::uint8_t Value);

  // The owning dataset's field class for the type; null outside a
  // TMORVATFieldDefs or without a class for the type.
  dataset::TFieldClass FieldClass() const;
  // A field for Owner named FieldName (the definition's name when empty)
  // with the definition's size, required and read-only attributes and type,
  // in the collection's dataset; a fixed-length string field for faFixed or
  // ftFixedChar. "Field '%s' is of an unknown type" for a type without class.
  dataset::TField* CreateField(dataset::TComponent* Owner, const std::u16string& FieldName = u"");

  // From a framework field definition: number, name, type, size and
  // attributes; from another TMORVATFieldDef all values.
  void Assign(const dataset::TPersistent* Source) override;

  // The engine's 768-byte definition of the field: number, name (60
  // characters at most), texts (100 at most), type and sub-type, length,
  // decimals, required flag, case and compression; everything else 0.
  TMORVATFieldDefinition EngineDefinition() const;

 protected:
  // To a framework field definition: number, name, type, size, precision 0,
  // attributes, not internally calculated, no child definitions.
  void AssignTo(dataset::TPersistent* Destination) const override;

 private:
  void SetText(std::u16string& Member, const std::u16string& Value);

  int FFieldNo = 0;
  int FSize = 0;
  dataset::TFieldType FDataType = dataset::ftUnknown;
  dataset::TFieldAttributes FAttributes = 0;
  std::u16string FDefaultValue;
  std::u16string FMinValue;
  std::u16string FMaxValue;
  std::u16string FDescription;
  TFieldCharCase FCharCase = ccNoChange;
  std::uint8_t FCompression = 0;
};

// The field definitions of one table.
class TMORVATFieldDefs : public dataset::TDefCollection {
 public:
  explicit TMORVATFieldDefs(TMORVATTable* Table);
  ~TMORVATFieldDefs() override;

  TMORVATTable* Table() const { return FTable; }
  TMORVATFieldDef* Items(int Index) const;
  TMORVATFieldDef* AddFieldDef();
  TMORVATFieldDef* InsertFieldDef(int InsertPos);
  // One definition (field number 0, or as given) with the values set one by
  // one through the setters; an empty name raises "Field name missing", a
  // refused value removes the new definition again.
  TMORVATFieldDef* Add(const std::u16string& Name, dataset::TFieldType DataType, int Size = 0,
                       bool Required = false, const std::u16string& DefaultValue = u"",
                       const std::u16string& MinValue = u"", const std::u16string& MaxValue = u"",
                       const std::u16string& Description = u"",
                       TFieldCharCase CharCase = ccNoChange, std::uint8_t Compression = 0);
  TMORVATFieldDef* Add(int FieldNo, const std::u16string& Name, dataset::TFieldType DataType,
                       int Size = 0, bool Required = false,
                       const std::u16string& DefaultValue = u"",
                       const std::u16string& MinValue = u"", const std::u16string& MaxValue = u"",
                       const std::u16string& Description = u"",
                       TFieldCharCase CharCase = ccNoChange, std::uint8_t Compression = 0);
  TMORVATFieldDef* Insert(int InsertPos, int FieldNo, const std::u16string& Name,
                          dataset::TFieldType DataType, int Size = 0, bool Required = false,
                          const std::u16string& DefaultValue = u"",
                          const std::u16string& MinValue = u"",
                          const std::u16string& MaxValue = u"",
                          const std::u16string& Description = u"",
                          TFieldCharCase CharCase = ccNoChange, std::uint8_t Compression = 0);
  // Raises "Field '%s' not found" naming the table.
  TMORVATFieldDef* Find(std::u16string_view Name) const;
  // Read again from the table when stale, through the framework's field
  // definitions of the same table (the table adds one item per engine field
  // as they are read).
  void Update();

 private:
  TMORVATTable* FTable;
};

// One index of a table.
class TMORVATIndexDef : public dataset::TNamedItem {
 public:
  TMORVATIndexDef();
  ~TMORVATIndexDef() override;

  static TMORVATIndexDef* Create(TMORVATIndexDefs* Owner, const std::u16string& Name,
                                 const std::u16string& Fields, dataset::TIndexOptions Options,
                                 const std::u16string& DescFields, TIndexCompression Compression,
                                 bool NoKeyStats);

  // The key field names separated by ";"; empty for an expression index.
  // Writing clears ixExpression when the value differs or it was set.
  std::u16string Fields() const;
  void SetFields(const std::u16string& Value);
  const std::u16string& FieldExpression() const { return FFieldExpression; }
  // The descending key fields; a new value that is not empty adds
  // ixDescending.
  const std::u16string& DescFields() const { return FDescFields; }
  void SetDescFields(const std::u16string& Value);
  // ixDescending set with no descending fields makes every key field
  // descending.
  dataset::TIndexOptions Options() const { return FOptions; }
  void SetOptions(dataset::TIndexOptions Value);
  TIndexCompression Compression() const { return FCompression; }
  void SetCompression(TIndexCompression Value);
  bool NoKeyStatistics() const { return FNoKeyStatistics; }
  void SetNoKeyStatistics(bool Value);

  // The engine's definition of the index over the table's field
  // definitions TableFields (BuildIndexDefinition).
  TMORVATIndexDefinition EngineDefinition(const TMORVATFieldDefs& TableFields) const;

  // The name; an unnamed primary index shows as "<Primary>".
  std::u16string DisplayName() const override;

  // From a framework index definition: name, fields, descending fields and
  // options, no compression, key statistics kept; from another
  // TMORVATIndexDef all values.
  void Assign(const dataset::TPersistent* Source) override;

 protected:
  void AssignTo(dataset::TPersistent* Destination) const override;

 private:
  std::u16string FFieldExpression;
  std::u16string FDescFields;
  dataset::TIndexOptions FOptions = 0;
  TIndexCompression FCompression = icNone;
  bool FNoKeyStatistics = false;
};

// The index definitions of one table.
class TMORVATIndexDefs : public dataset::TDefCollection {
 public:
  explicit TMORVATIndexDefs(TMORVATTable* Table);
  ~TMORVATIndexDefs() override;

  TMORVATTable* Table() const { return FTable; }
  TMORVATIndexDef* Items(int Index) const;
  TMORVATIndexDef* AddIndexDef();
  // Refuses a name already present ("Duplicate index name '%s'" naming the
  // table).
  TMORVATIndexDef* Add(const std::u16string& Name, const std::u16string& Fields,
                       dataset::TIndexOptions Options, const std::u16string& DescFields = u"",
                       TIndexCompression Compression = icNone, bool NoKeyStatistics = false);
  // Raises "Index '%s' not found".
  TMORVATIndexDef* Find(std::u16string_view Name) const;
  // After Update: the first index (no expression index; with
  // CaseInsensitive only case-insensitive ones) whose field list is Fields,
  // else the first whose list begins with Fields and goes on with ";";
  // names compared without case. Null when none.
  TMORVATIndexDef* GetIndexForFields(std::u16string_view Fields, bool CaseInsensitive);
  // The same, raising "No index for fields '%s'".
  TMORVATIndexDef* FindIndexForFields(std::u16string_view Fields);
  // Read again from the table when stale.
  void Update();

 private:
  TMORVATTable* FTable;
};

// The values of an index definition as the dataset side holds them.
struct TIndexDefinitionValues {
  std::u16string Name;
  std::u16string Fields;
  std::u16string DescFields;
  dataset::TIndexOptions Options = 0;
  TIndexCompression Compression = icNone;
  bool NoKeyStatistics = false;
};

// The engine's 768-byte definition of an index: name (60 characters at
// most), the descending, case and unique flags of the options, one key field
// per name of Values.Fields ("RecordID" and "RecordHash" the pseudo-fields,
// any other the field number of the definition of that name in Fields, which
// raises "Field '%s' not found" without one), the descending flag of each key
// field named in Values.DescFields, compression and key statistics. The
// primary flag is not stored. More than 128 key fields raise the engine's
// 9487 before anything is built.
TMORVATIndexDefinition BuildIndexDefinition(const TIndexDefinitionValues& Values,
                                            const TMORVATFieldDefs& Fields);
// The values of the engine's definition at index position Position (0: the
// primary index) of a table whose field names by position are FieldNames:
// key fields by name ("RecordID", "RecordHash"; a number beyond the names is
// left out).
TIndexDefinitionValues ReadIndexDefinition(const TMORVATIndexDefinition& Definition,
                                           std::int32_t Position,
                                           const std::vector<std::u16string>& FieldNames);

}  // namespace morvat
