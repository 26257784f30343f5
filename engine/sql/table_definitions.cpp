// The preparation of CREATE TABLE, CREATE INDEX and ALTER TABLE: the column
// and index clauses turned into the field and index definitions that their
// execution hands to the target cursor. ALTER TABLE merges the clauses into
// the table's own structure, and notes whether anything needs the table
// changed at all.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/ansi_case.h"
#include "engine/base/error_codes.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// The pseudo-columns an index may name without a column of that name.
constexpr std::string_view RecordIDColumn = "RecordID";
constexpr std::string_view RecordHashColumn = "RecordHash";

// The most index clauses of CREATE TABLE: the primary index and the
// secondary ones.
constexpr std::size_t MaxIndexClauses = 1 + MaxSecondaryIndexes;

}  // namespace

// The three preparations below start with this, because they append to the field list and would
// otherwise add to the columns of an earlier prepare. It frees the index definitions, so a
// reference from BuiltIndexDefinitions does not outlive it.
void TMORVATQueryManager::ClearDefinitions() {
  FFieldDefinitions.clear();
  FIndexDefinitions.reset();
  FIndexCount = 0;
}

// Before anything is built, this gives one shared empty set, so that reading allocates nothing;
// BuiltIndexDefinitions is the way to write.
const TMORVATIndexDefinitions& TMORVATQueryManager::IndexDefinitions() const {
  static const TMORVATIndexDefinitions none{};
  return FIndexDefinitions != nullptr ? *FIndexDefinitions : none;
}

TMORVATIndexDefinitions& TMORVATQueryManager::BuiltIndexDefinitions() {
  if (FIndexDefinitions == nullptr) FIndexDefinitions = std::make_unique<TMORVATIndexDefinitions>();
  return *FIndexDefinitions;
}

// The names come from the result database and cursor where these are set, else from the query's
// own database and the table name of the statement. Callers go straight on after the call, so they
// count on it not returning.
void TMORVATQueryManager::RaiseTargetError(TMORVATErrorCode ErrorCode) const {
  GetEngineManager().RaiseError(
      ErrorCode, {.DatabaseName = FResultDatabaseManager != nullptr
                                      ? FResultDatabaseManager->ProperDatabaseName()
                                      : DatabaseManager().ProperDatabaseName(),
                  .TableName = FResultTableCursor != nullptr ? FResultTableCursor->TableName()
                                                             : FResultTableName});
}

// For ALTER TABLE the added columns alone are counted here; MergeColumnClauses checks the total as
// it adds them. The key field checks must come before an index definition is built, since that
// writes KeyFields by position and narrows the count to a byte.
void TMORVATQueryManager::CheckDefinitionLimits() const {
  std::size_t columns = 0;
  for (const auto& field : FCreateFields)
    if (FQueryType == sqlCreateTable || field->AddField()) ++columns;
  if (columns > MaxFieldCount) RaiseTargetError(ErrFieldLimits);
  if (FQueryType == sqlCreateTable && FCreateIndexes.size() > MaxIndexClauses)
    RaiseTargetError(ErrIndexLimits);
  for (const auto& index : FCreateIndexes)
    if (index->FieldsList().size() > MaxKeyFields) RaiseTargetError(ErrIndexLimits);
  if (FCreateTextIndex != nullptr && FCreateTextIndex->FieldsList().size() > MaxKeyFields)
    RaiseTargetError(ErrIndexLimits);
}

// The modes are set before OpenCursor so that the open takes place under them. The caller has to
// close the cursor again, which both callers do through RunThenRelease.
void TMORVATQueryManager::OpenTargetCursor(bool SystemOpen) {
  TMORVATCursor& cursor = *FResultTableCursor;
  cursor.SetSystemOpen(SystemOpen);
  cursor.SetExclusive(true);
  cursor.SetTemporary(false);
  cursor.SetResultSet(false);
  cursor.OpenCursor();
}

// Copies the clause's values without looking at their Set flags, so an option that was not written
// brings the clause's initial value. That suits a new column; REDEFINE must not use this, as it
// would overwrite what the statement left out.
TMORVATFieldDefinition TMORVATQueryManager::FieldFromClause(const TMORVATCreateField& Field,
                                                            std::int16_t FieldNum) const {
  TMORVATFieldDefinition definition;
  definition.FieldNum = FieldNum;
  definition.FieldName = Field.FieldName();
  definition.Description = Field.Description();
  definition.DataType = Field.DataType();
  definition.SubType = Field.SubType();
  definition.Length = Field.Length();
  definition.Decimals = Field.Decimals();
  definition.ExpressionField = false;
  definition.CharCase = Field.CharCase();
  definition.Required = Field.Required();
  definition.Default = Field.DefaultValue();
  definition.Minimum = Field.MinimumValue();
  definition.Maximum = Field.MaximumValue();
  definition.Compression = Field.Compression();
  return definition;
}

// Searches the list as it stands now, ignoring case, so during ALTER TABLE it sees the renames,
// additions and drops of earlier clauses. The result is a position from 0, not a field number; -1
// means no such column.
std::ptrdiff_t TMORVATQueryManager::FindFieldDefinition(std::string_view Name) const {
  for (std::size_t i = 0; i < FFieldDefinitions.size(); ++i)
    if (AnsiSameText(FFieldDefinitions[i].FieldName.View(), Name))
      return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// An index refers to its columns by field number, so the field definitions must be filled before
// this is called. Real columns are tried first: a table with its own column named RecordID gets
// that column, not the pseudo-column. The error at the end must not return, as no value follows
// it.
std::int16_t TMORVATQueryManager::MapIndexField(const TMORVATCreateIndexField& Field) const {
  const std::ptrdiff_t pos = FindFieldDefinition(Field.FieldName());
  if (pos >= 0) return FFieldDefinitions[static_cast<std::size_t>(pos)].FieldNum;
  if (AnsiSameText(Field.FieldName(), RecordIDColumn)) return RecordIDFieldNum;
  if (AnsiSameText(Field.FieldName(), RecordHashColumn)) return RecordHashFieldNum;
  Verifier().ExpectedTokenTypesError(Field.ExpressionTokens(), {etFIELD});
}

void TMORVATQueryManager::BuildIndexDefinition(const TMORVATCreateIndex& Index,
                                               TMORVATIndexDefinition& Definition) const {
  // The slot may hold an older definition, such as the table's primary key in ALTER TABLE, and
  // nothing of it may remain.
  Definition = {};
  Definition.IndexName = Index.IndexName();
  Definition.KeyUnique = Index.Unique();
  Definition.KeyCaseInsensitive = Index.CaseInsensitive();
  Definition.KeyCompressionType = Index.CompressionLevel();
  Definition.NoKeyStatistics = Index.NoKeyStats();
  Definition.KeyFieldCount = static_cast<std::uint8_t>(Index.FieldsList().size());
  for (std::size_t i = 0; i < Index.FieldsList().size(); ++i) {
    const TMORVATCreateIndexField& field = *Index.FieldsList()[i];
    Definition.KeyFields[i] = MapIndexField(field);
    Definition.KeyDescendingFields[i] = field.Descending();
    // One descending column is enough to mark the whole key: for (a, b DESC) the column flags are
    // false and true, and KeyDescending is true.
    if (field.Descending()) Definition.KeyDescending = true;
  }
}

// Takes just the columns from the clause. The name, the compression and the lack of statistics are
// fixed here, whatever the clause holds, and uniqueness and descending flags stay at their
// defaults.
void TMORVATQueryManager::BuildTextIndexDefinition(const TMORVATCreateIndex& Index,
                                                   TMORVATIndexDefinition& Definition) const {
  Definition = {};
  Definition.IndexName = TextIndexName;
  Definition.KeyCompressionType = icFull;
  Definition.NoKeyStatistics = true;
  Definition.KeyFieldCount = static_cast<std::uint8_t>(Index.FieldsList().size());
  for (std::size_t i = 0; i < Index.FieldsList().size(); ++i)
    Definition.KeyFields[i] = MapIndexField(*Index.FieldsList()[i]);
}

// ---------------------------------------------------------------------------
// CREATE TABLE

void TMORVATQueryManager::PrepareCreateTable() {
  ClearDefinitions();
  PrepareResultCursor();
  CheckDefinitionLimits();
  std::int16_t number = 0;
  for (const auto& field : FCreateFields) {
    // Numbers run from 1 in the order written and go into both the clause and its definition. This
    // loop has to finish before the indexes are built, because MapIndexField looks the columns up
    // in the list.
    field->FFieldNum = static_cast<std::uint16_t>(++number);
    FFieldDefinitions.push_back(FieldFromClause(*field, number));
  }

  // Without an index clause the table gets the automatic primary index on the record ID, and
  // FIndexCount stays 0. MergePrimaryKeyClauses recognizes this same shape, one key field with the
  // record ID's number, as no primary key of its own.
  if (FCreateIndexes.empty()) {
    TMORVATIndexDefinition& primary = BuiltIndexDefinitions()[PrimaryIndexPos];
    primary.KeyFieldCount = 1;
    primary.KeyFields[0] = RecordIDFieldNum;
  } else {
    // A primary key clause (one without a name) takes the primary slot
    // wherever it was written; the other clauses follow in their order. In
    // the order written, a column's UNIQUE before a table's PRIMARY KEY
    // would take the primary slot and leave the key a secondary index
    // without a name, which no table can have.
    const auto first = std::find_if(FCreateIndexes.begin(), FCreateIndexes.end(),
                                    [](const auto& Index) { return Index->IndexName().empty(); });
    // For a UNIQUE on b followed by PRIMARY KEY (a), first points to the second clause: the key
    // goes to slot 0 and b's index to slot 1. The slot counter ends at 2, so FIndexCount becomes
    // 1, as it leaves out the primary index.
    std::size_t slot = 0;
    if (first != FCreateIndexes.end())
      BuildIndexDefinition(**first, BuiltIndexDefinitions()[slot++]);
    for (auto index = FCreateIndexes.begin(); index != FCreateIndexes.end(); ++index)
      if (index != first) BuildIndexDefinition(**index, BuiltIndexDefinitions()[slot++]);
    FIndexCount = static_cast<std::uint8_t>(slot - 1);
  }
  // The text index has a fixed slot of its own and is not part of FIndexCount.
  if (FCreateTextIndex != nullptr)
    BuildTextIndexDefinition(*FCreateTextIndex, BuiltIndexDefinitions()[TextIndexPos]);
}

// ---------------------------------------------------------------------------
// CREATE INDEX

void TMORVATQueryManager::PrepareCreateIndex() {
  ClearDefinitions();
  PrepareResultCursor();
  CheckDefinitionLimits();
  TMORVATCursor& cursor = *FResultTableCursor;
  OpenTargetCursor(/*SystemOpen=*/true);
  // The first function is the release and the second is the work, so the close written first runs
  // last.
  RunThenRelease([&] { cursor.CloseCursor(/*FreeIfTemporary=*/false); },
                 [&] {
                   // Hidden fields are taken too, unlike in ALTER TABLE, since the list serves
                   // just to find the numbers of the index's columns.
                   for (std::int32_t pos = 1; pos <= cursor.FieldCount(); ++pos)
                     FFieldDefinitions.push_back(cursor.GetFieldDefinitionByPos(pos));
                   // FIndexCount is still 0 after ClearDefinitions, so the new index is held in
                   // the first slot. That is not its place in the table, whose own indexes are not
                   // loaded here.
                   BuildIndexDefinition(*FCreateIndexes.front(),
                                        BuiltIndexDefinitions()[FIndexCount]);
                 });
  // The index is made against the table as it is then; these served only
  // the mapping.
  FFieldDefinitions.clear();
}

// ---------------------------------------------------------------------------
// ALTER TABLE

void TMORVATQueryManager::PrepareAlterTable() {
  ClearDefinitions();
  PrepareResultCursor();
  CheckDefinitionLimits();
  TMORVATCursor& cursor = *FResultTableCursor;
  // With IF EXISTS and no such table, preparation ends here with empty definitions, before the
  // cursor is opened.
  if (FOnlyIfExists && !TargetExists()) return;
  OpenTargetCursor(/*SystemOpen=*/true);
  RunThenRelease([&] { cursor.CloseCursor(/*FreeIfTemporary=*/false); },
                 [&] {
                   // Table settings: what the statement gives changes the table, the rest
                   // is the table's own.
                   if (FEncryptedSet) {
                     FStructureAltered = true;
                   } else {
                     // The flag and the password are taken over together, as the one is of no use
                     // without the other.
                     FEncrypted = cursor.Encrypted();
                     FEncryptionPassword = cursor.Password();
                   }
                   // Afterwards the member holds the value to use, whether it came from the
                   // statement or the table. A given value counts as a change even when it equals
                   // the table's.
                   const auto setting = [&](bool Given, auto& Value, auto TableValue) {
                     if (Given)
                       FStructureAltered = true;
                     else
                       Value = TableValue;
                   };
                   setting(FLocaleIDSet, FLocaleID, cursor.LocaleID());
                   setting(FIndexPageSizeSet, FIndexPageSize, cursor.IndexPageSize());
                   setting(FBlobBlockSizeSet, FBlobBlockSize, cursor.BlobBlockSize());
                   setting(FDescriptionSet, FDescription, cursor.Description());
                   setting(FUserMajorVersionSet, FUserMajorVersion, cursor.UserMajorVersion());
                   setting(FUserMinorVersionSet, FUserMinorVersion, cursor.UserMinorVersion());
                   // These are only noted as a change; no values are taken over from the table
                   // here.
                   if (FStopWordsSet || FSpaceCharsSet || FIncludeCharsSet)
                     FStructureAltered = true;

                   // The highest number is found before the clauses are applied, so a number
                   // dropped by this statement is not given out again: with columns 1, 2 and 3,
                   // dropping 3 and adding a column gives 4.
                   std::int16_t highest = 0;
                   for (std::int32_t pos = 1; pos <= cursor.FieldCount(); ++pos) {
                     const TMORVATFieldDefinition& field = cursor.GetFieldDefinitionByPos(pos);
                     if (field.Hidden) continue;
                     FFieldDefinitions.push_back(field);
                     highest = std::max(highest, field.FieldNum);
                   }
                   // Columns are merged before the primary key, so that a key clause can name a
                   // column this statement adds, and must use the new name of one it renames.
                   MergeColumnClauses(highest);

                   FIndexCount = cursor.IndexCount();
                   // FIndexCount leaves out the primary index, so the loop runs up to and
                   // including it: with 2 secondary indexes, slots 0, 1 and 2 are copied.
                   for (std::uint8_t pos = 0; pos <= FIndexCount; ++pos)
                     BuiltIndexDefinitions()[pos] = cursor.GetIndexDefinition(pos);
                   BuiltIndexDefinitions()[TextIndexPos] = cursor.GetIndexDefinition(TextIndexPos);
                   MergePrimaryKeyClauses(cursor.GetIndexDefinition(PrimaryIndexPos));
                   if (FCreateTextIndex != nullptr) {
                     FStructureAltered = true;
                     // The clause replaces the table's text index as a whole; its columns are not
                     // added to the old ones.
                     BuildTextIndexDefinition(*FCreateTextIndex,
                                              BuiltIndexDefinitions()[TextIndexPos]);
                   }
                 });
}

// Applies the clauses one after another to the list, so each works on the result of those before
// it. Dropping a and then adding a is therefore allowed, and the new a gets a new number.
// HighestFieldNum is a local copy that counts up with the additions.
void TMORVATQueryManager::MergeColumnClauses(std::int16_t HighestFieldNum) {
  TMORVATExprVerifier& verifier = Verifier();
  // Moves the definition at From to the position (from 1) At, or last
  // when At is beyond the columns.
  const auto moveTo = [&](std::size_t From, std::uint16_t At) {
    // Of 4 columns, moving the last one to At 2 gives index 1, so a, b, c, d becomes a, d, b, c;
    // At 9 gives index 3, the end. At must be at least 1, since 0 would wrap around, and both
    // callers test for that.
    const std::size_t to = std::min<std::size_t>(At, FFieldDefinitions.size()) - 1;
    // The definition is copied out first, because the erase destroys or overwrites the element at
    // From.
    TMORVATFieldDefinition moved = FFieldDefinitions[From];
    FFieldDefinitions.erase(FFieldDefinitions.begin() + static_cast<std::ptrdiff_t>(From));
    FFieldDefinitions.insert(FFieldDefinitions.begin() + static_cast<std::ptrdiff_t>(to), moved);
  };
  for (const auto& clause : FCreateFields) {
    const TMORVATExprToken* column = clause->ExpressionTokens();
    const std::ptrdiff_t found = FindFieldDefinition(clause->FieldName());
    if (clause->AddField()) {
      if (found >= 0) {
        // The clause is passed over without marking the structure as altered, so a statement of
        // such clauses alone leaves the table as it is.
        if (clause->OnlyIfNotExists()) continue;
        verifier.GeneralError(column->Line(), column->Column(),
                              "Duplicate " + clause->FieldName() + " column not allowed");
      }
      // This counts the columns present now, so an earlier DROP in the same statement makes room
      // for an ADD.
      if (FFieldDefinitions.size() >= MaxFieldCount) RaiseTargetError(ErrFieldLimits);
      FStructureAltered = true;
      // The column is appended first and moved afterwards; its number does not depend on its
      // position.
      FFieldDefinitions.push_back(FieldFromClause(*clause, ++HighestFieldNum));
      clause->FFieldNum = static_cast<std::uint16_t>(HighestFieldNum);
      if (clause->AtPos() > 0) moveTo(FFieldDefinitions.size() - 1, clause->AtPos());
      continue;
    }
    // The error must not return: found is -1 here and is used as an index below.
    if (found < 0) {
      if (clause->OnlyIfExists()) continue;
      verifier.ExpectedTokenTypesError(column, {etFIELD});
    }
    if (clause->DropField()) {
      FStructureAltered = true;
      // The remaining columns keep their numbers, so gaps are normal: dropping number 2 of 1, 2
      // and 3 leaves 1 and 3.
      FFieldDefinitions.erase(FFieldDefinitions.begin() + found);
      continue;
    }
    // REDEFINE: the column keeps its number; what the clause gives
    // replaces the column's own.
    std::size_t pos = static_cast<std::size_t>(found);
    if (clause->AtPos() > 0) {
      moveTo(pos, clause->AtPos());
      // Works out where moveTo put the column, with the same limit. The reference below is taken
      // after the move, because the erase and insert would invalidate an earlier one.
      pos = std::min<std::size_t>(clause->AtPos(), FFieldDefinitions.size()) - 1;
    }
    TMORVATFieldDefinition& field = FFieldDefinitions[pos];
    clause->FFieldNum = static_cast<std::uint16_t>(field.FieldNum);
    const auto change = [&](bool Given, auto& Member, const auto& Value) {
      if (!Given) return;
      Member = Value;
      FStructureAltered = true;
    };
    // Subtype, length and decimals have no Set flags of their own and go with the type, so a new
    // type replaces all four, and without one they all stay.
    if (clause->DataType() != dtUnknown) {
      field.DataType = clause->DataType();
      field.SubType = clause->SubType();
      field.Length = clause->Length();
      field.Decimals = clause->Decimals();
      FStructureAltered = true;
    }
    // Later clauses find the column by its new name. Index definitions need no change, as they
    // hold the field number.
    change(!clause->NewFieldName().empty(), field.FieldName, clause->NewFieldName());
    change(clause->DescriptionSet(), field.Description, clause->Description());
    change(clause->CharCaseSet(), field.CharCase, clause->CharCase());
    change(clause->RequiredSet(), field.Required, clause->Required());
    change(clause->DefaultValueSet(), field.Default, clause->DefaultValue());
    change(clause->MinimumValueSet(), field.Minimum, clause->MinimumValue());
    change(clause->MaximumValueSet(), field.Maximum, clause->MaximumValue());
    change(clause->CompressionSet(), field.Compression, clause->Compression());
    field.ExpressionField = false;
  }
}

void TMORVATQueryManager::MergePrimaryKeyClauses(const TMORVATIndexDefinition& TablePrimary) {
  // The table has a primary key of its own unless its primary index is
  // the automatic one on the record ID.
  bool ownPrimary =
      !(TablePrimary.KeyFieldCount == 1 && TablePrimary.KeyFields[0] == RecordIDFieldNum);
  for (const auto& clause : FCreateIndexes) {
    // Any clause counts as a change, even a DROP on a table that has just the automatic index.
    FStructureAltered = true;
    TMORVATIndexDefinition& primary = BuiltIndexDefinitions()[PrimaryIndexPos];
    if (clause->DropIndex()) {
      // Dropping the key puts the automatic record ID index back in its slot rather than leaving
      // it empty. Clearing ownPrimary lets an ADD PRIMARY KEY later in the same statement pass the
      // check below.
      primary = {};
      primary.KeyFieldCount = 1;
      primary.KeyFields[0] = RecordIDFieldNum;
      ownPrimary = false;
      continue;
    }
    // ADD is refused over a key of the table's own, while REDEFINE passes with or without one.
    // Both then replace the primary slot completely.
    if (clause->AddIndex() && ownPrimary)
      Verifier().GeneralError(clause->Line(), clause->Column(),
                              "Cannot REDEFINE an existing primary index using the ADD keyword");
    BuildIndexDefinition(*clause, primary);
  }
}

}  // namespace morvat
