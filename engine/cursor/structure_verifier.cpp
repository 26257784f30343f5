/*
 * Checks the field and index definitions of a table and fills in, in place, what follows from
 * them: trimmed names, data sizes, record offsets, key field counts and key sizes.
 * VerifyTableStructure goes from the plain limits to the fields and then to the indexes, because
 * key sizes rest on the field sizes set before; renumbering comes last, since the indexes name
 * fields by their old numbers until then. A failed check raises an error at once, so definitions
 * handled earlier may already be changed. The free functions choose a page size, compare old and
 * new definitions and renumber fields.
 */
#include "engine/cursor/structure_verifier.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/key_encoding.h"
#include "engine/base/name_helpers.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/key_builder.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_page.h"

namespace morvat {

namespace {

constexpr std::int32_t NullFlagSize = 1;

constexpr std::size_t MaxPasswordLength = 128;
// Lengths of string, bytes and varbytes fields; wide strings take two bytes
// a character.
constexpr std::uint16_t MaxFieldLength = 512;
// 256 characters of two bytes each make 512 bytes, the same room as the longest narrow string.
constexpr std::uint16_t MaxWideFieldLength = 256;
constexpr std::uint8_t MaxCompressionLevel = 9;

// These two numbers stand for values that have definitions of their own outside the table's field
// list. Duplicate checks, comparisons and renumbering therefore pass them by.
bool IsPseudoFieldNum(std::int32_t FieldNum) {
  return FieldNum == RecordIDFieldNum || FieldNum == RecordHashFieldNum;
}

bool IsVariableLength(TMORVATDataType DataType) {
  return DataType == dtString || DataType == dtBytes || DataType == dtVarBytes;
}

// For values from 0 up: 13 gives 20 / 8 = 2 and so 16, while 16 gives 23 / 8 = 2 and stays 16.
std::int64_t RoundUpTo8(std::int64_t Value) {
  return (Value + 7) / 8 * 8;
}

// A field's room in a record: its not-null byte and its value.
std::int32_t FieldRoom(const TMORVATFieldDefinition& Field) {
  // DataSize must have been set by SetFieldDataSize before. A field with DataSize 4 takes 5 bytes.
  return NullFlagSize + Field.DataSize;
}

// A key field's bytes in a key: its not-null byte and its key form.
std::int32_t KeyFieldRoom(const TMORVATFieldDefinition& Field) {
  return NullFlagSize + static_cast<std::int32_t>(GetFieldKeySize(Field));
}

// The fields by number, the first of each number winning.
class TFieldNumbers {
 public:
  explicit TFieldNumbers(std::span<const TMORVATFieldDefinition> Fields) {
    FPositions.reserve(Fields.size());
    for (std::size_t i = 0; i < Fields.size(); ++i)
      FPositions.try_emplace(Fields[i].FieldNum, i);
  }
  // The 0-based position of the field of the number, or -1.
  std::int32_t Find(std::int16_t FieldNum) const {
    const auto found = FPositions.find(FieldNum);
    return found == FPositions.end() ? -1 : static_cast<std::int32_t>(found->second);
  }

 private:
  // Holds positions in the list given to the constructor, not copies of the fields, so a result of
  // Find is good only for that list in that order. The numbers are copied, which lets fields be
  // renumbered without disturbing the lookup.
  std::unordered_map<std::int16_t, std::size_t> FPositions;
};

// The field a key field entry names: a pseudo-field, else the first field of
// the number; null when none has it.
const TMORVATFieldDefinition* FindKeyField(std::span<const TMORVATFieldDefinition> Fields,
                                           const TFieldNumbers& Numbers, std::int16_t FieldNum) {
  // The pseudo-fields are tested before the lookup because they have definitions of their own. The
  // pointer returned leads either to one of those or into Fields, so it must not outlive that
  // list.
  if (FieldNum == RecordIDFieldNum) return &RecordIDFieldDefinition;
  if (FieldNum == RecordHashFieldNum) return &RecordHashFieldDefinition;
  const std::int32_t position = Numbers.Find(FieldNum);
  return position < 0 ? nullptr : &Fields[static_cast<std::size_t>(position)];
}

// The key field entries before the first 0.
std::int32_t CountKeyEntries(const TMORVATIndexDefinition& Definition) {
  // {3, 1, 0, 0} counts 2. A list without any 0 is full, and the count is then the size of the
  // whole array.
  const auto end = std::find(Definition.KeyFields.begin(), Definition.KeyFields.end(), 0);
  return static_cast<std::int32_t>(end - Definition.KeyFields.begin());
}

// Whether an entry follows the 0 that ends the list at Count: a gap, which
// the index file refuses when it opens.
bool HasKeyFieldGap(const TMORVATIndexDefinition& Definition, std::int32_t Count) {
  // {3, 0, 1} has Count 1 and a gap, because the 1 stands behind the 0. For a full list the range
  // is empty and the answer is false.
  return std::any_of(Definition.KeyFields.begin() + Count, Definition.KeyFields.end(),
                     [](std::int16_t Number) { return Number != 0; });
}

// Keeps the loops that run to this count inside the definition array without raising an error. A
// negative count becomes 0, which leaves just the primary index at position 0.
std::int32_t CheckedIndexCount(std::int32_t IndexCount) {
  return std::clamp<std::int32_t>(IndexCount, 0, MaxSecondaryIndexes);
}

}  // namespace

TMORVATStructureVerifier::TMORVATStructureVerifier(std::string TableName, std::string DatabaseName)
    : FTableName(std::move(TableName)), FDatabaseName(std::move(DatabaseName)) {}

// Does not return, and the checks depend on it: a null field, for instance, is dereferenced right
// after the test that raises. The database and table names are added here, so callers pass at most
// a field and an index name.
void TMORVATStructureVerifier::RaiseError(TMORVATErrorCode ErrorCode, std::string_view FieldName,
                                          std::string_view IndexName) const {
  GetEngineManager().RaiseError(ErrorCode, {.DatabaseName = FDatabaseName,
                                            .TableName = FTableName,
                                            .FieldName = std::string(FieldName),
                                            .IndexName = std::string(IndexName)});
}

// ---------------------------------------------------------------------------
// Table structure

void TMORVATStructureVerifier::VerifyTableStructure(
    std::int32_t LocaleID, bool Encrypted, bool AllowExpressionFields,
    TMORVATIndexDefinitions& IndexDefinitions, std::int32_t NumberOfIndexes,
    std::span<TMORVATFieldDefinition> FieldDefinitions, std::int32_t BlobBlockSize,
    std::int32_t IndexPageSize, std::string_view Password, bool RenumberFields) const {
  // Looked at only for an encrypted table. The length is taken after trimming, so a password of
  // blanks counts as empty; the caller's own string is not changed.
  if (Encrypted) {
    const std::string_view password = Trim(Password);
    if (password.empty() || password.size() > MaxPasswordLength) RaiseError(ErrInvalidPassword);
  }
  // Locale 0 is accepted without asking the engine manager.
  if (LocaleID != 0 && !GetEngineManager().IsValidLocale(LocaleID))
    RaiseError(ErrLocaleNotAvailable);
  if (FieldDefinitions.empty() || FieldDefinitions.size() > static_cast<std::size_t>(MaxFieldCount))
    RaiseError(ErrFieldLimits);
  // Besides the page size, this bounds NumberOfIndexes before it is used to index the definitions.
  // The count covers secondary indexes, so 0 is valid.
  if (IndexPageSize < MinIndexPageSize || IndexPageSize > MaxIndexPageSize || NumberOfIndexes < 0 ||
      NumberOfIndexes > MaxSecondaryIndexes)
    RaiseError(ErrIndexLimits);
  if (BlobBlockSize < MinBlobBlockSize || BlobBlockSize > MaxBlobBlockSize)
    RaiseError(ErrBlobLimits);
  VerifyFieldDefinitions(/*AssignOffsets=*/true, AllowExpressionFields, FieldDefinitions);
  VerifyIndexDefinitions(IndexPageSize, IndexDefinitions, NumberOfIndexes, FieldDefinitions);
  if (RenumberFields) RenumberFieldsAfterAlter(FieldDefinitions, IndexDefinitions, NumberOfIndexes);
}

// ---------------------------------------------------------------------------
// Fields

void TMORVATStructureVerifier::VerifyFieldDefinitions(
    bool AssignOffsets, bool AllowExpressionFields,
    std::span<TMORVATFieldDefinition> FieldDefinitions) const {
  // The names (trimmed, any case) and numbers of the fields, sorted, so that
  // the fields sharing one are counted without a map's allocations.
  std::vector<std::string> names;
  std::vector<std::int16_t> numbers;
  names.reserve(FieldDefinitions.size());
  numbers.reserve(FieldDefinitions.size());
  for (const TMORVATFieldDefinition& field : FieldDefinitions) {
    // Trimmed and put in upper case, so that " Name" and "NAME" become the same entry and count as
    // a duplicate.
    names.push_back(AnsiUpperCase(Trim(field.FieldName.View())));
    if (!IsPseudoFieldNum(field.FieldNum)) numbers.push_back(field.FieldNum);
  }
  // equal_range below finds all equal entries only in a sorted list.
  std::sort(names.begin(), names.end());
  std::sort(numbers.begin(), numbers.end());
  // The value asked for is itself in the list, so one match is normal and two or more mean that
  // another field has it too.
  const auto shared = [](const auto& Sorted, const auto& Value) {
    const auto [first, last] = std::equal_range(Sorted.begin(), Sorted.end(), Value);
    return last - first > 1;
  };

  // Fields start right behind the record header. The sum is kept in 64 bits so that it can be
  // compared with the limit before it is narrowed to the field's 16-bit offset.
  std::int64_t offset = RecordHeaderSize;
  std::int32_t blobFields = 0;
  for (TMORVATFieldDefinition& field : FieldDefinitions) {
    // The trimmed name is stored first, and the view is taken from the stored name afterwards, so
    // the checks and the error texts use the name as it will be kept.
    field.FieldName.Assign(Trim(field.FieldName.View()));
    const std::string_view name = field.FieldName.View();
    // One error code covers all these cases: an empty name, the name of a pseudo-field, a first
    // character that cannot start an identifier, and a name used twice. The test for an empty name
    // must stay first, because name[0] is read further on.
    if (name.empty() || AnsiSameText(name, RecordIDFieldDefinition.FieldName.View()) ||
        AnsiSameText(name, RecordHashFieldDefinition.FieldName.View()) ||
        !IsIdentStartChar(name[0]) || shared(names, AnsiUpperCase(name)))
      RaiseError(ErrDuplicateFieldName, name);
    if (!IsPseudoFieldNum(field.FieldNum) && shared(numbers, field.FieldNum))
      RaiseError(ErrInvalidFieldDefinition, name);
    if (field.DataType == dtUnknown) RaiseError(ErrInvalidFieldDefinition, name);
    if (IsVariableLength(field.DataType)) {
      // Length counts characters, so the limit depends on the subtype: a wide string of 256 passes
      // and one of 257 is refused, while a narrow one may reach 512.
      const std::uint16_t longest = field.SubType == sbWide ? MaxWideFieldLength : MaxFieldLength;
      if (field.Length < 1 || field.Length > longest) RaiseError(ErrInvalidFieldDefinition, name);
    } else {
      // Other types have no length of their own; a value left over from the caller is cleared
      // instead of being refused.
      field.Length = 0;
    }
    if (!IsValidConstraintText(field.Default.View(), field.DataType) ||
        !IsValidConstraintText(field.Minimum.View(), field.DataType) ||
        !IsValidConstraintText(field.Maximum.View(), field.DataType))
      RaiseError(ErrInvalidFieldConstraint, name);
    // 0 passes for any type. A level from 1 to 9 is accepted for a blob field and refused for the
    // rest.
    if (field.Compression != 0 &&
        (field.DataType != dtBlob || field.Compression > MaxCompressionLevel))
      RaiseError(ErrInvalidFieldDefinition, name);
    if (field.ExpressionField && !AllowExpressionFields)
      RaiseError(ErrInvalidFieldDefinition, name);
    // Cleared ahead of the two calls below, so decimals left on a field that is not BCD do not
    // reach them.
    if (field.DataType != dtBCD) field.Decimals = 0;
    SetFieldDataSize(field);
    SetFieldDataDecimals(field);

    // The stored record: expression fields take no room in it.
    if (!AssignOffsets || field.ExpressionField) continue;
    // Counts only blobs that are stored in the record: expression fields have left the loop body
    // above, and so have all fields when no offsets are assigned.
    if (field.DataType == dtBlob && ++blobFields > MaxBlobFieldCount) RaiseError(ErrBlobLimits);
    // With a header of H bytes and fields of DataSize 4, 20 and 8, the offsets are H, H + 5 and H
    // + 26, as each field also takes its not-null byte.
    field.Offset = static_cast<std::uint16_t>(offset);
    offset += FieldRoom(field);
    // Tested after each field with the padding to a multiple of 8 included, so the next field's
    // offset is known to lie within the limit before it is stored.
    if (RoundUpTo8(offset) > MaxRecordLength) RaiseError(ErrMaxRecordSize);
  }
}

// Checks the fields without touching the offsets of stored ones, then places the expression fields
// behind the record. Unlike VerifyTableStructure it accepts an empty list, for which the result is
// RecordSize.
std::int32_t TMORVATStructureVerifier::VerifyFieldMapping(
    std::span<TMORVATFieldDefinition> FieldDefinitions, std::int32_t RecordSize) const {
  if (FieldDefinitions.size() > static_cast<std::size_t>(MaxFieldCount)) RaiseError(ErrFieldLimits);
  VerifyFieldDefinitions(/*AssignOffsets=*/false, /*AllowExpressionFields=*/true, FieldDefinitions);
  return MapExpressionFields(FieldDefinitions, RecordSize);
}

std::int32_t TMORVATStructureVerifier::MapExpressionFields(
    std::span<TMORVATFieldDefinition> FieldDefinitions, std::int32_t RecordSize) const {
  // The full size is added up and checked before the first offset is written, so a list that is
  // too large leaves the offsets as they were.
  std::int64_t size = RecordSize;
  for (const TMORVATFieldDefinition& field : FieldDefinitions)
    if (field.ExpressionField) size += FieldRoom(field);
  if (size > MaxRecordBufferSize) RaiseError(ErrMaxRecordSize);

  // With RecordSize 40 and expression fields of DataSize 4 and 8, the offsets become 40 and 45 and
  // the result is 54, the size of the record together with its expression fields.
  std::int32_t offset = RecordSize;
  for (TMORVATFieldDefinition& field : FieldDefinitions) {
    if (!field.ExpressionField) continue;
    field.Offset = static_cast<std::uint16_t>(offset);
    offset += FieldRoom(field);
  }
  return offset;
}

// ---------------------------------------------------------------------------
// Indexes

void TMORVATStructureVerifier::VerifyIndexDefinitions(
    std::int32_t IndexPageSize, TMORVATIndexDefinitions& IndexDefinitions,
    std::int32_t NumberOfIndexes, std::span<const TMORVATFieldDefinition> FieldDefinitions) const {
  if (NumberOfIndexes < 0 || NumberOfIndexes > MaxSecondaryIndexes) RaiseError(ErrIndexLimits);
  const TFieldNumbers numbers(FieldDefinitions);
  // Shows each key field up to the 0 that ends the list to Visit and sets
  // the key field count: 10023 for a number no field has, and for an entry
  // after that 0.
  const auto walk = [&](TMORVATIndexDefinition& Definition, const std::string& IndexName,
                        const auto& Visit) {
    // Counted once, before Visit runs. KeyFieldCount is set only after all entries have passed, so
    // a failure leaves the old count in the definition.
    const std::int32_t count = CountKeyEntries(Definition);
    for (std::int32_t i = 0; i < count; ++i) {
      const std::int16_t number = Definition.KeyFields[static_cast<std::size_t>(i)];
      const TMORVATFieldDefinition* field = FindKeyField(FieldDefinitions, numbers, number);
      // The field has no name to report, so its number takes the name's place in the error.
      if (field == nullptr)
        RaiseError(ErrInvalidIndexFieldNumber, std::to_string(number), IndexName);
      Visit(*field);
    }
    if (HasKeyFieldGap(Definition, count)) RaiseError(ErrInvalidIndexFieldNumber, "0", IndexName);
    Definition.KeyFieldCount = static_cast<std::uint8_t>(count);
  };
  // The room of a page behind its header is shared among KeysPerPage keys, rounded down, so that a
  // page can hold at least that many. MaxKeySize caps the result on larger pages.
  const std::int32_t largestKey = std::min(
      MaxKeySize, (IndexPageSize - static_cast<std::int32_t>(PageHeaderSize)) / KeysPerPage);

  for (std::int32_t pos = 0; pos <= NumberOfIndexes; ++pos) {
    TMORVATIndexDefinition& definition = IndexDefinitions[static_cast<std::size_t>(pos)];
    if (pos == PrimaryIndexPos) {
      // The primary index has no name and is unique whatever the caller passed in.
      definition.IndexName = TIndexName();
      definition.KeyUnique = true;
      // A primary index without key fields is replaced as a whole by the automatic definition, so
      // other settings the caller made on it are lost, except for the two flags saved here.
      if (definition.KeyFields[0] == 0) {
        // The working flags stay the caller's.
        const bool changed = definition.IndexChanged;
        const bool remove = definition.RemoveIndex;
        definition = AutoPrimaryIndexDefinition;
        definition.IndexChanged = changed;
        definition.RemoveIndex = remove;
      }
    } else {
      definition.IndexName.Assign(Trim(definition.IndexName.View()));
      const std::string_view name = definition.IndexName.View();
      if (name.empty() || !IsIdentStartChar(name[0])) RaiseError(ErrInvalidIndexName, {}, name);
      // Starts at 1 because the primary index has no name to clash with. Later definitions have
      // not been trimmed yet when an earlier one is checked, so the other name is trimmed for the
      // comparison.
      for (std::int32_t other = 1; other <= NumberOfIndexes; ++other) {
        const TIndexName& otherName = IndexDefinitions[static_cast<std::size_t>(other)].IndexName;
        if (other != pos && AnsiSameText(Trim(otherName.View()), name))
          RaiseError(ErrIndexExists, {}, name);
      }
    }
    const std::string indexName =
        pos == PrimaryIndexPos ? std::string(PrimaryIndexErrorName) : definition.IndexName.Str();

    std::int32_t size = 0;
    walk(definition, indexName, [&](const TMORVATFieldDefinition& Field) {
      if (Field.DataType == dtBlob)
        RaiseError(ErrInvalidIndexField, Field.FieldName.View(), indexName);
      size += KeyFieldRoom(Field);
    });
    // The limit applies to the fields alone; the record id tail is added after it. A size of 0
    // means that a secondary index lists no key field.
    if (size == 0 || size > largestKey) RaiseError(ErrInvalidKeySize, {}, indexName);
    // Keys of an index that is not unique also carry the record id. Fields taking 5 and 21 bytes
    // give a KeySize of 26 when unique, and 26 + KeyRecordIDTailSize otherwise.
    if (!definition.KeyUnique) size += static_cast<std::int32_t>(KeyRecordIDTailSize);
    definition.KeySize = static_cast<std::uint16_t>(size);
  }

  // The text index sits at a fixed position outside the loop above. Its name, key size and
  // compression are forced to the standard ones, while its key fields stay the caller's; an empty
  // list is accepted, as no size is checked.
  TMORVATIndexDefinition& text = IndexDefinitions[TextIndexPos];
  text.IndexName = TextIndexDefinition.IndexName;
  text.KeySize = TextIndexDefinition.KeySize;
  text.KeyCompressionType = TextIndexDefinition.KeyCompressionType;
  text.NoKeyStatistics = true;
  const std::string textName = text.IndexName.Str();
  walk(text, textName, [&](const TMORVATFieldDefinition& Field) {
    if (Field.DataType != dtString && !(Field.DataType == dtBlob && Field.SubType == sbMemo))
      RaiseError(ErrInvalidIndexField, Field.FieldName.View(), textName);
  });
}

std::int32_t RoundSizeUpTo8(std::int32_t Size) {
  // Within 7 of the largest value the addition would overflow, so such a size is returned
  // unrounded.
  if (Size > std::numeric_limits<std::int32_t>::max() - 7) return Size;
  return (Size + 7) & ~7;
}

// Picks the page size from the widest key of the primary and secondary indexes. It works on copies
// and raises no error itself: a number that no field has is skipped and adds nothing to the key.
std::int32_t GetMaxPageSize(std::span<const TMORVATFieldDefinition> FieldDefinitions,
                            std::int32_t NumberOfIndexes,
                            const TMORVATIndexDefinitions& IndexDefinitions) {
  const TFieldNumbers numbers(FieldDefinitions);
  std::int32_t largest = 0;
  for (std::int32_t pos = 0; pos <= CheckedIndexCount(NumberOfIndexes); ++pos) {
    TMORVATIndexDefinition definition = IndexDefinitions[static_cast<std::size_t>(pos)];
    if (pos == PrimaryIndexPos) {
      definition.KeyUnique = true;
      // Mirrors what VerifyIndexDefinitions does with an empty primary index, so the size is
      // worked out for the key the table will really have.
      if (definition.KeyFields[0] == 0) definition = AutoPrimaryIndexDefinition;
    }
    std::int32_t size = 0;
    for (std::int32_t i = 0; i < CountKeyEntries(definition); ++i) {
      const TMORVATFieldDefinition* field = FindKeyField(
          FieldDefinitions, numbers, definition.KeyFields[static_cast<std::size_t>(i)]);
      if (field == nullptr) continue;
      // The caller's fields may not have their sizes set yet and are read-only here, so the size
      // is set on a copy before the key room is taken.
      TMORVATFieldDefinition sized = *field;
      SetFieldDataSize(sized);
      size += KeyFieldRoom(sized);
    }
    if (!definition.KeyUnique) size += static_cast<std::int32_t>(KeyRecordIDTailSize);
    largest = std::max(largest, size);
  }
  // A widest key of 256 bytes still gets 4096, 257 gets 8192 and 513 gets 16384. The record id
  // tail is counted in these widths.
  if (largest <= 256) return 4096;
  if (largest <= 512) return 8192;
  return 16384;
}

// ---------------------------------------------------------------------------
// Alterations

bool FieldDefinitionChanged(const TMORVATFieldDefinition& ExistingField,
                            const TMORVATFieldDefinition& NewField) {
  // The name is not compared, so renaming a field is no change. Of the subtypes, only the step
  // from none to autoinc counts by itself. Constraint texts are compared without regard to case.
  // DataSize and DataDecimals must have been set on both fields.
  return ExistingField.FieldNum != NewField.FieldNum ||
         ExistingField.DataType != NewField.DataType ||
         (ExistingField.SubType == sbNone && NewField.SubType == sbAutoInc) ||
         ExistingField.DataSize != NewField.DataSize ||
         ExistingField.DataDecimals != NewField.DataDecimals ||
         ExistingField.Required != NewField.Required ||
         ExistingField.CharCase != NewField.CharCase ||
         ExistingField.Compression != NewField.Compression ||
         !AnsiSameText(ExistingField.Default.View(), NewField.Default.View()) ||
         !AnsiSameText(ExistingField.Minimum.View(), NewField.Minimum.View()) ||
         !AnsiSameText(ExistingField.Maximum.View(), NewField.Maximum.View());
}

// Key fields are matched by number, so this needs the numbers from before renumbering, and KeySize
// and KeyFieldCount must already be set in both definitions. The index name is not compared.
bool TMORVATStructureVerifier::IndexDefinitionChanged(
    const TMORVATIndexDefinition& NewIndex, const TMORVATIndexDefinition& ExistingIndex,
    std::span<const TMORVATFieldDefinition> NewFields,
    std::span<const TMORVATFieldDefinition> ExistingFields) const {
  if (NewIndex.KeySize != ExistingIndex.KeySize ||
      NewIndex.KeyFieldCount != ExistingIndex.KeyFieldCount ||
      NewIndex.KeyCaseInsensitive != ExistingIndex.KeyCaseInsensitive ||
      NewIndex.KeyUnique != ExistingIndex.KeyUnique ||
      NewIndex.KeyCompressionType != ExistingIndex.KeyCompressionType ||
      NewIndex.NoKeyStatistics != ExistingIndex.NoKeyStatistics)
    return true;
  const TFieldNumbers newNumbers(NewFields);
  const TFieldNumbers existingNumbers(ExistingFields);
  // Going through the existing entries is enough, because differing key field counts have already
  // returned true.
  for (std::int32_t i = 0; i < CountKeyEntries(ExistingIndex); ++i) {
    const auto entry = static_cast<std::size_t>(i);
    const std::int16_t number = ExistingIndex.KeyFields[entry];
    // Another field or direction in the new index is a change whatever
    // became of the existing field: an alteration may drop a field and move
    // its index onto another.
    if (NewIndex.KeyFields[entry] != number ||
        NewIndex.KeyDescendingFields[entry] != ExistingIndex.KeyDescendingFields[entry])
      return true;
    if (IsPseudoFieldNum(number)) continue;
    const std::int32_t newPos = newNumbers.Find(number);
    // Both indexes still name this field, yet the new structure no longer has it. That is an error
    // and not a change.
    if (newPos < 0) RaiseError(ErrInvalidFieldName, std::to_string(number));
    const std::int32_t existingPos = existingNumbers.Find(number);
    if (existingPos < 0 ||
        FieldDefinitionChanged(ExistingFields[static_cast<std::size_t>(existingPos)],
                               NewFields[static_cast<std::size_t>(newPos)]))
      return true;
  }
  return false;
}

// Gives each field its 1-based position as number and rewrites the key fields to match. Fields
// numbered 1, 4, 3 become 1, 2, 3, and an index on {4, 3} becomes one on {2, 3}.
void RenumberFieldsAfterAlter(std::span<TMORVATFieldDefinition> FieldDefinitions,
                              TMORVATIndexDefinitions& IndexDefinitions, std::int32_t IndexCount) {
  // Built while the fields still carry their old numbers; after the loop at the end, old numbers
  // could no longer be traced to positions.
  const TFieldNumbers numbers(FieldDefinitions);
  const auto renumber = [&numbers](TMORVATIndexDefinition& Definition) {
    for (std::int16_t& number : Definition.KeyFields) {
      // 0 ends the list: a field that carries 0 must not take it.
      if (number == 0 || IsPseudoFieldNum(number)) continue;
      const std::int32_t position = numbers.Find(number);
      // Each entry is translated once from its old number, so fields that trade numbers do not get
      // mixed up. An entry that matches no field keeps its number.
      if (position >= 0) number = static_cast<std::int16_t>(position + 1);
    }
  };
  for (std::int32_t pos = 0; pos <= CheckedIndexCount(IndexCount); ++pos)
    renumber(IndexDefinitions[static_cast<std::size_t>(pos)]);
  // The text index has its own fixed position, so it is renumbered apart from the counted ones.
  renumber(IndexDefinitions[TextIndexPos]);
  for (std::size_t i = 0; i < FieldDefinitions.size(); ++i)
    FieldDefinitions[i].FieldNum = static_cast<std::int16_t>(i + 1);
}

}  // namespace morvat
