// TMORVATTable: the structure operations on the table it names (create,
// alter, indexes, delete, empty, rename, copy, optimise, verify, repair,
// upgrade), carried out by a cursor with the table's events relayed.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/run_then_release.h"
#include "engine/base/text_helpers.h"
#include "engine/components/component_messages.h"
#include "engine/components/engine_text.h"
#include "engine/components/table_component.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/engine_manager.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/strings.h"

namespace morvat {

using namespace dataset;

namespace {

inline constexpr char OnlyOnePrimaryIndex[] = "Only one primary index allowed per table";
// The key compression of the full-text index slot.
inline constexpr TIndexCompression FullKeyCompression = 3;
inline constexpr int MaxTableFields = 1024;

// Sets the cursor's report hooks for the length of an operation, each only
// while the table's event is assigned, and takes them all off again.
class TRelays {
 public:
  // The cursor is held by reference and must outlive this object, so each operation declares its
  // relays after the cursor exists.
  explicit TRelays(TMORVATCursor& Cursor) : FCursor(Cursor) {}
  // Clearing the hooks matters most for the table's own open cursor, which stays in use after the
  // operation and would otherwise go on calling events meant for it.
  ~TRelays() {
    FCursor.OnProgress = nullptr;
    FCursor.OnSteppedProgress = nullptr;
    FCursor.OnLog = nullptr;
    FCursor.OnDataLost = nullptr;
  }
  TRelays(const TRelays&) = delete;
  TRelays& operator=(const TRelays&) = delete;

  // Whether the report is asked for.
  bool Progress(TObject* Sender, const TProgressEvent& Event) {
    // With no event assigned the hook stays unset. Several operations pass this answer on to the
    // cursor as its choice of whether to report at all.
    if (!Event) return false;
    // The event is captured by copy, so assigning another handler during the operation doesn't
    // affect the reports under way.
    FCursor.OnProgress = [Sender, Event](std::uint8_t Percent) { Event(Sender, Percent); };
    return true;
  }
  bool SteppedProgress(TObject* Sender, const TSteppedProgressEvent& Event) {
    if (!Event) return false;
    FCursor.OnSteppedProgress = [Sender, Event](const std::string& Step, std::uint8_t Percent) {
      Event(Sender, FrameworkText(Step), Percent);
    };
    return true;
  }
  bool Log(TObject* Sender, const TLogEvent& Event) {
    if (!Event) return false;
    FCursor.OnLog = [Sender, Event](const std::string& Line) {
      Event(Sender, FrameworkText(Line));
    };
    return true;
  }
  bool DataLost(TObject* Sender, const TDataLostEvent& Event) {
    if (!Event) return false;
    // Continue and StopAsking go through by reference, so what the handler sets in them reaches
    // the cursor.
    FCursor.OnDataLost = [Sender, Event](TDataLossCause Cause, const std::string& ContextInfo,
                                         bool& Continue, bool& StopAsking) {
      Event(Sender, Cause, FrameworkText(ContextInfo), Continue, StopAsking);
    };
    return true;
  }

 private:
  TMORVATCursor& FCursor;
};

// Leaves a buffer that stands for no key: no fields and not modified. A buffer whose record has no
// storage yet is not passed to the cursor.
void FillKeyBufferBlank(TMORVATCursor& Cursor, TKeyBuffer& Key) {
  Key.Modified = false;
  Key.FieldCount = 0;
  if (!Key.Record.empty()) Cursor.ClearRecord(Key.Record.data());
}

}  // namespace

// The engine's definitions of a new structure.
struct TMORVATTable::TStructure {
  std::vector<TMORVATFieldDefinition> Fields;
  // Starting from the defaults leaves a valid definition in each slot that BuildStructure doesn't
  // fill, such as slot 0 of a table without a primary index.
  TMORVATIndexDefinitions Indexes = DefaultIndexDefinitions();
  // Counts the secondary indexes only; the primary index and the full-text index have fixed slots
  // and are not included.
  std::uint8_t NumberOfIndexes = 0;
  TMORVATLocaleStringList StopWords;
  // Tells a list that was given but is empty from no list at all, which StopWords alone can't
  // show.
  bool HasStopWords = false;
  TMORVATCharSet SpaceChars{};
  TMORVATCharSet IncludeChars{};
};

// ---------------------------------------------------------------------------
// The cursor of an operation

void TMORVATTable::RunOnCursor(int Flag, bool UseOpen, bool Exclusive, bool Open,
                               const std::function<void(TMORVATCursor&)>& Work) {
  UseDatabaseFlag(Flag, [&] {
    // On the table's own cursor neither Exclusive nor Open has any effect: the work runs with the
    // access the table was opened with.
    if (UseOpen && FHandle != nullptr) {
      // Pending edits are settled first, and the dataset is told that the cursor's position can no
      // longer be relied on, since the work may move it.
      CheckBrowseMode();
      CursorPosChanged();
      Work(*FHandle);
      return;
    }
    const auto cursor = std::make_unique<TMORVATCursor>(*DBHandle());
    cursor->SetTableName(EngineText(TableName(), "TableName"));
    cursor->SetExclusive(Exclusive);
    // Exclusive work needs a writable cursor, so ReadOnly is passed on for shared work only: a
    // read-only table gives true for CopyTable and false for AddIndex.
    cursor->SetReadOnly(ReadOnly() && !Exclusive);
    if (!Open) {
      // The cursor knows the table's name and access here but has no open files, which whole-file
      // operations such as delete and rename start from.
      Work(*cursor);
      return;
    }
    cursor->OpenCursor();
    RunThenRelease([&] { cursor->CloseCursor(/*FreeIfTemporary=*/false); }, [&] { Work(*cursor); });
  });
}

// ---------------------------------------------------------------------------
// Create and alter

void TMORVATTable::BuildStructure(const TMORVATTableSettings& Settings, bool Altering,
                                  TStructure& Structure) {
  // Without definitions of its own the table takes them from its field components. Calculated and
  // lookup fields are passed over because they have no column in the file.
  if (FFieldDefs.Count() == 0) {
    for (TField* field : Fields()) {
      if (field->FieldKind() != fkData) continue;
      FFieldDefs.Add(field->FieldNo(), field->FieldName(), field->DataType(), field->Size(),
                     field->Required());
    }
  }
  // The last source is the dataset's general definitions, used when the field components gave
  // nothing either.
  if (FFieldDefs.Count() == 0) {
    const TFieldDefs& defs = TDataSet::FieldDefs();
    for (int i = 0; i < defs.Count(); ++i)
      FFieldDefs.AddFieldDef()->Assign(defs.Items(i));
  }
  // The engine's limits, before anything is built.
  const auto limit = [&](TMORVATErrorCode Code) {
    GetEngineManager().RaiseError(Code, {.TableName = EngineText(TableName(), "TableName")});
  };
  // Exactly 1024 fields are accepted; 1025 raise the error.
  if (FFieldDefs.Count() > MaxTableFields) limit(ErrFieldLimits);

  // Field numbers: positions for a new table; an altered table's fields keep
  // theirs, and new ones follow the table's highest.
  if (Altering) {
    int highest = 0;
    // The table is read through a cursor that is closed again before AlterTable makes its
    // exclusive one.
    ReadThroughCursor(dbfTable, /*Open=*/true,
                      [&](TMORVATCursor& Cursor) { highest = Cursor.PhysicalFieldCount(); });
    for (int i = 0; i < FFieldDefs.Count(); ++i)
      highest = std::max(highest, FFieldDefs.Items(i)->FieldNo());
    // A number of 0 marks a new field. In a table of five fields, definitions numbered 1, 2 and 5
    // with two new ones give those 6 and 7. The numbers 3 and 4 of dropped fields are not used
    // again, so a new field isn't taken for an old one.
    for (int i = 0; i < FFieldDefs.Count(); ++i)
      if (FFieldDefs.Items(i)->FieldNo() == 0) FFieldDefs.Items(i)->SetFieldNo(++highest);
  } else {
    // Numbers already in the definitions are overwritten here: a new table has no stored fields to
    // match them with.
    for (int i = 0; i < FFieldDefs.Count(); ++i)
      FFieldDefs.Items(i)->SetFieldNo(i + 1);
  }
  Structure.Fields.reserve(static_cast<std::size_t>(FFieldDefs.Count()));
  for (int i = 0; i < FFieldDefs.Count(); ++i)
    Structure.Fields.push_back(FFieldDefs.Items(i)->EngineDefinition());

  // At most one primary index, which goes first.
  std::vector<const TMORVATIndexDef*> indexes;
  const TMORVATIndexDef* primary = nullptr;
  for (int i = 0; i < FIndexDefs.Count(); ++i) {
    const TMORVATIndexDef* index = FIndexDefs.Items(i);
    if ((index->Options() & ixPrimary) != 0) {
      if (primary != nullptr) DatabaseError(OnlyOnePrimaryIndex, this);
      primary = index;
      // The primary index is kept out of the list, so the limit below applies to secondary indexes
      // only.
      continue;
    }
    indexes.push_back(index);
  }
  // The count is checked before the slots are filled, because the loop below writes to
  // Structure.Indexes without a check of its own.
  if (indexes.size() > MaxSecondaryIndexes) limit(ErrIndexLimits);
  std::size_t slot = 0;
  if (primary != nullptr) Structure.Indexes[slot] = primary->EngineDefinition(FFieldDefs);
  // Slot 0 is kept for the primary index even when there is none: slot is raised before each use,
  // so two secondary indexes go to slots 1 and 2 either way.
  for (const TMORVATIndexDef* index : indexes)
    Structure.Indexes[++slot] = index->EngineDefinition(FFieldDefs);
  Structure.NumberOfIndexes = static_cast<std::uint8_t>(indexes.size());
  TIndexDefinitionValues text;
  text.Name = FrameworkText(TextIndexName);
  text.Fields = Settings.NewTextIndexFields;
  text.Compression = FullKeyCompression;
  text.NoKeyStatistics = true;
  // The full-text slot is filled on each run, also when no text fields were given; its field list
  // is then empty.
  Structure.Indexes[TextIndexPos] = BuildIndexDefinition(text, FFieldDefs);

  // With a null list HasStopWords stays false, and both operations then hand the cursor a null
  // pointer in place of a list.
  if (Settings.NewTextIndexStopWords != nullptr) {
    Structure.HasStopWords = true;
    for (int i = 0; i < Settings.NewTextIndexStopWords->Count(); ++i)
      Structure.StopWords.Add(EngineText(Settings.NewTextIndexStopWords->Strings(i), "stop word"));
  }
  Structure.SpaceChars =
      StrToCharSet(EngineText(Settings.NewTextIndexSpaceChars, "space characters"));
  Structure.IncludeChars =
      StrToCharSet(EngineText(Settings.NewTextIndexIncludeChars, "include characters"));
}

namespace {

// The table settings of both operations.
void SetNewTable(const TMORVATTableSettings& Settings, TMORVATNewTable& Table) {
  Table.NewLocaleID = Settings.NewLocaleID;
  Table.NewUserMajorVersion = Settings.NewUserMajorVersion;
  Table.NewUserMinorVersion = Settings.NewUserMinorVersion;
  Table.NewEncrypted = Settings.NewEncrypted;
  // Text settings are converted from the framework's form to the engine's, and the name given here
  // says which setting was being converted.
  Table.NewPassword = EngineText(Settings.NewPassword, "password");
  Table.NewDescription = EngineText(Settings.NewDescription, "description");
  Table.NewIndexPageSize = Settings.NewIndexPageSize;
  Table.NewBlobBlockSize = Settings.NewBlobBlockSize;
  Table.NewLastAutoIncID = Settings.NewLastAutoIncValue;
}

}  // namespace

void TMORVATTable::CreateTable(const TMORVATTableSettings& Settings) {
  CheckInactive();
  UseDatabaseFlag(dbfTable, [&] {
    // The structure has to outlive the cursor's call, which receives a pointer to its stop words.
    TStructure structure;
    BuildStructure(Settings, /*Altering=*/false, structure);
    TMORVATNewTable table;
    SetNewTable(Settings, table);
    // A new table starts its counter no lower than 0. AlterTable has no such step and passes a
    // negative value on unchanged.
    if (table.NewLastAutoIncID < 0) table.NewLastAutoIncID = 0;
    table.FieldDefinitions = structure.Fields;
    table.IndexDefinitions = structure.Indexes;
    table.NumberOfIndexes = structure.NumberOfIndexes;
    TMORVATCursor cursor(*DBHandle());
    cursor.SetTableName(EngineText(TableName(), "TableName"));
    cursor.SetExclusive(true);
    cursor.SetReadOnly(false);
    cursor.CreateTable(
        table, {.TextIndexStopWords = structure.HasStopWords ? &structure.StopWords : nullptr,
                .TextIndexSpaceChars = structure.SpaceChars,
                .TextIndexIncludeChars = structure.IncludeChars,
                .OverwriteExisting = false,
                .LeaveOpen = false});
  });
  // Reached only when the creation succeeded; the index definitions are then read from the new
  // table at their next update.
  FIndexDefs.SetUpdated(false);
}

void TMORVATTable::AlterTable(const TMORVATTableSettings& Settings, bool SuppressBackups) {
  CheckInactive();
  UseDatabaseFlag(dbfTable, [&] {
    TStructure structure;
    BuildStructure(Settings, /*Altering=*/true, structure);
    TMORVATAlterTable alteration;
    // The alteration is also a TMORVATNewTable, which is why the same helper can fill the settings
    // both operations share.
    SetNewTable(Settings, alteration);
    alteration.FieldDefinitions = structure.Fields;
    alteration.IndexDefinitions = structure.Indexes;
    alteration.NumberOfIndexes = structure.NumberOfIndexes;
    alteration.NewTextIndexStopWords = structure.HasStopWords ? &structure.StopWords : nullptr;
    alteration.NewTextIndexSpaceChars = structure.SpaceChars;
    alteration.NewTextIndexIncludeChars = structure.IncludeChars;
    alteration.SuppressBackups = SuppressBackups;
    TMORVATCursor cursor(*DBHandle());
    cursor.SetTableName(EngineText(TableName(), "TableName"));
    cursor.SetExclusive(true);
    // Declared after the cursor and so destroyed before it: the hooks come off while the cursor
    // still exists, also when the alteration raises an error.
    TRelays relays(cursor);
    relays.Progress(this, FOnAlterProgress);
    relays.DataLost(this, FOnDataLost);
    cursor.AlterTable(alteration);
  });
  // The numbers and definitions used for the request may differ from what the table now holds, so
  // both lists are read again at their next update.
  FFieldDefs.SetUpdated(false);
  FIndexDefs.SetUpdated(false);
}

// ---------------------------------------------------------------------------
// Indexes

void TMORVATTable::IndexesChanged() {
  FIndexDefs.SetUpdated(false);
  // A closed table has no order or range to restore; marking the definitions stale is enough.
  if (FHandle == nullptr || !Active()) return;
  TMORVATCursor& cursor = *FHandle;
  // The index chosen, when the table still has it; else primary order.
  std::string name;
  // Stays true when no index was chosen: name is then empty, and the table remains in primary
  // order.
  bool kept = true;
  if (FFieldsIndex && !FIndexName.empty()) {
    FIndexDefs.Update();
    // The match is by fields, not by name. If the index in use was deleted but another one matches
    // the same field list, the table goes over to that one.
    const TMORVATIndexDef* index = FIndexDefs.GetIndexForFields(FIndexName, false);
    kept = index != nullptr;
    if (kept) name = EngineText(index->Name(), "IndexFieldNames");
  } else if (!FIndexName.empty()) {
    name = EngineText(FIndexName, "IndexName");
    kept = cursor.IndexExists(name);
  }
  if (!kept) {
    name.clear();
    FIndexName.clear();
    FFieldsIndex = false;
  }
  // The cursor lost its range with the change: the range buffers in effect
  // show none, and a range set for an index that went is dropped too.
  const std::size_t first = kept ? 3 : 1;
  for (std::size_t i = first; i <= 4; ++i)
    if (FKeyBuffers[i] != nullptr) FillKeyBufferBlank(cursor, *FKeyBuffers[i]);
  // The index has to be in place before a range is applied, as the keys are laid out by its
  // fields.
  SwitchToIndex(name);
  if (kept) ApplyKeyRange();
  // Comes after ApplyKeyRange, so with an active master link the master's current values replace
  // the range just restored.
  ApplyMasterRange();
  First();
}

void TMORVATTable::AddIndex(const std::u16string& Name, const std::u16string& Fields,
                            TIndexOptions Options, const std::u16string& DescFields,
                            TIndexCompression Compression, bool NoKeyStatistics) {
  FFieldDefs.Update();
  // A descending index without a list of descending fields means all of them: Fields "City;Name"
  // with ixDescending gives DescFields "City;Name". A list that was given is used as it is.
  const std::u16string descending =
      (Options & ixDescending) != 0 && DescFields.empty() ? Fields : DescFields;
  // The definition is built before a cursor is involved, so a field it can't resolve is reported
  // with the table untouched.
  TMORVATIndexDefinition definition = BuildIndexDefinition({.Name = Name,
                                                            .Fields = Fields,
                                                            .DescFields = descending,
                                                            .Options = Options,
                                                            .Compression = Compression,
                                                            .NoKeyStatistics = NoKeyStatistics},
                                                           FFieldDefs);
  RunOnCursor(dbfIndexList, /*UseOpen=*/true, /*Exclusive=*/true, /*Open=*/true,
              [&](TMORVATCursor& Cursor) {
                // The cursor may be the table's own here, so the relays have to be gone by the
                // time the table is used again.
                TRelays relays(Cursor);
                relays.Progress(this, FOnIndexProgress);
                relays.DataLost(this, FOnDataLost);
                if ((Options & ixPrimary) != 0)
                  Cursor.AddPrimaryIndex(definition);
                else
                  Cursor.AddSecondaryIndex(definition);
              });
  // Runs after the cursor's work is finished, and not at all when that raised an error, so a
  // failed addition leaves the table's index and range alone.
  IndexesChanged();
}

void TMORVATTable::DeleteIndex(const std::u16string& Name) {
  const std::string name = EngineText(Name, "index name");
  RunOnCursor(dbfIndexList, /*UseOpen=*/true, /*Exclusive=*/true, /*Open=*/true,
              [&](TMORVATCursor& Cursor) { Cursor.DeleteIndex(name); });
  // The deleted index may be the one in use, in which case the table falls back to primary order.
  IndexesChanged();
}

void TMORVATTable::DeleteAllIndexes() {
  RunOnCursor(dbfIndexList, /*UseOpen=*/true, /*Exclusive=*/true, /*Open=*/true,
              [&](TMORVATCursor& Cursor) { Cursor.DeleteAllIndexes(); });
  // No index name can be kept now unless the cursor still reports it, so the same check decides
  // about order and range.
  IndexesChanged();
}

// ---------------------------------------------------------------------------
// Whole tables

void TMORVATTable::DeleteTable() {
  CheckInactive();
  // The cursor is left unopened, so this operation doesn't itself hold the files it is about to
  // remove.
  RunOnCursor(dbfTable, /*UseOpen=*/false, /*Exclusive=*/true, /*Open=*/false,
              [](TMORVATCursor& Cursor) { Cursor.DeleteTable(); });
}

void TMORVATTable::EmptyTable() {
  RunOnCursor(dbfTable, /*UseOpen=*/true, /*Exclusive=*/true, /*Open=*/true,
              [](TMORVATCursor& Cursor) { Cursor.EmptyTable(); });
  // An open table still has the removed records in its buffers, so they are dropped and the
  // position is taken afresh. A closed table has none.
  if (Active()) {
    ClearBuffers();
    First();
  }
}

void TMORVATTable::RenameTable(const std::u16string& NewTableName) {
  CheckInactive();
  std::string renamed;
  RunOnCursor(dbfTable, /*UseOpen=*/false, /*Exclusive=*/true, /*Open=*/false,
              [&](TMORVATCursor& Cursor) {
                const std::string name = EngineText(NewTableName, "NewTableName");
                Cursor.RenameTable(name);
                // The cursor's form of the name (its file-name part).
                Cursor.SetTableName(name);
                // The name is read back from the cursor, not taken from the argument: without a
                // path in it, the SetTableName call below leaves the database name as it was.
                renamed = Cursor.TableName();
              });
  // The property follows only after the rename succeeded; on an error the table keeps naming the
  // file that still exists.
  SetTableName(FrameworkText(renamed));
}

void TMORVATTable::CopyTable(const std::u16string& NewDatabaseName,
                             const std::u16string& NewTableName, bool CopyData) {
  // Copying only reads the source, so shared access is enough and an open table can be copied
  // through its own cursor.
  RunOnCursor(dbfTable, /*UseOpen=*/true, /*Exclusive=*/false, /*Open=*/true,
              [&](TMORVATCursor& Cursor) {
                TRelays relays(Cursor);
                // The answer goes into the call below, so the cursor is asked for progress only
                // when someone listens.
                const bool progress = relays.Progress(this, FOnCopyProgress);
                Cursor.CopyTable(EngineText(NewDatabaseName, "NewDatabaseName"),
                                 EngineText(NewTableName, "NewTableName"),
                                 /*CopyIndexes=*/true, progress, CopyData);
              });
}

void TMORVATTable::OptimizeTable(const std::u16string& OptimizeIndexName, bool SuppressBackups) {
  // UseOpen is false below, so the table must be closed: a cursor of its own would compete with
  // the exclusive one.
  CheckInactive();
  RunOnCursor(dbfTable, /*UseOpen=*/false, /*Exclusive=*/true, /*Open=*/false,
              [&](TMORVATCursor& Cursor) {
                TRelays relays(Cursor);
                const bool progress = relays.Progress(this, FOnOptimizeProgress);
                Cursor.OptimizeTable(EngineText(OptimizeIndexName, "OptimizeIndexName"),
                                     SuppressBackups, progress);
              });
}

bool TMORVATTable::VerifyTable() {
  CheckInactive();
  bool answer = false;
  RunOnCursor(dbfTable, /*UseOpen=*/false, /*Exclusive=*/true, /*Open=*/false,
              [&](TMORVATCursor& Cursor) {
                TRelays relays(Cursor);
                const bool progress = relays.SteppedProgress(this, FOnVerifyProgress);
                const bool log = relays.Log(this, FOnVerifyLog);
                // Verifying is the repair routine in its check-only mode. The index definitions
                // are not marked stale afterwards, because nothing is meant to change.
                answer = Cursor.RepairTable(/*VerifyOnly=*/true, /*FixBlobSignatures=*/false,
                                            progress, log, /*ForceIndexRebuild=*/false);
              });
  return answer;
}

bool TMORVATTable::RepairTable(bool ForceIndexRebuild) {
  CheckInactive();
  bool answer = false;
  RunOnCursor(dbfTable, /*UseOpen=*/false, /*Exclusive=*/true, /*Open=*/false,
              [&](TMORVATCursor& Cursor) {
                TRelays relays(Cursor);
                const bool progress = relays.SteppedProgress(this, FOnRepairProgress);
                const bool log = relays.Log(this, FOnRepairLog);
                // BLOB signatures are left alone in an ordinary repair; the one that ends an
                // upgrade asks for them to be fixed.
                answer = Cursor.RepairTable(/*VerifyOnly=*/false, /*FixBlobSignatures=*/false,
                                            progress, log, ForceIndexRebuild);
              });
  // A repair may rebuild the indexes, so their definitions are read again at the next update,
  // whatever the answer was.
  FIndexDefs.SetUpdated(false);
  return answer;
}

void TMORVATTable::UpgradeTable() {
  CheckInactive();
  RunOnCursor(dbfTable, /*UseOpen=*/false, /*Exclusive=*/true, /*Open=*/false,
              [&](TMORVATCursor& Cursor) {
                TRelays relays(Cursor);
                const bool progress = relays.SteppedProgress(this, FOnUpgradeProgress);
                const bool log = relays.Log(this, FOnUpgradeLog);
                // The upgraded files end with a repair that builds their
                // indexes and takes the BLOB signatures over.
                Cursor.UpgradeRepair = [](TMORVATCursor& Work, bool SendProgress, bool SendLog) {
                  // Work is the cursor the upgrade passes in, which need not be the one the hook
                  // was set on. The rebuild is forced here, whereas RepairTable leaves that to its
                  // caller.
                  Work.RepairTable(/*VerifyOnly=*/false, /*FixBlobSignatures=*/true, SendProgress,
                                   SendLog, /*ForceIndexRebuild=*/true);
                };
                Cursor.UpgradeTable(progress, log);
              });
  // The upgraded file may describe its fields and indexes differently, so neither list is relied
  // on after this.
  FFieldDefs.SetUpdated(false);
  FIndexDefs.SetUpdated(false);
}

}  // namespace morvat
