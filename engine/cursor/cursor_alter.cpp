// The alteration of a table's structure that keeps its records, by the
// cheapest of three ways: the definitions and data header rewritten; the
// changed indexes built again in place from the records, with the index
// file saved first as the way back; or every record copied and converted
// into a new table whose files then take the table's place.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/name_helpers.h"
#include "engine/base/run_then_release.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/bulk_append.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/cursor/table_exchange.h"
#include "engine/cursor/text_index.h"
#include "engine/expr/value_conversion.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_file_header.h"

namespace morvat {

namespace {

constexpr std::int32_t FullPercent = 100;
// The bytes of old slots read at once in a full rebuild.
constexpr std::size_t OldRunBytes = 256 * 1024;
// The most bytes of a memo that become a string.
constexpr std::size_t MaxMemoToString = 512;
// Room for a value being converted: a text result is written whole.
constexpr std::size_t ConversionRoom = 1024;

}  // namespace

// One alteration of a closed table. Lives for one AlterTable.
class TMORVATTableAlter {
 public:
  TMORVATTableAlter(TMORVATCursor& Cursor, const TMORVATAlterTable& Alteration)
      : C(Cursor), FNew(Alteration) {}

  void Run();

 private:
  enum class TWay : std::uint8_t { Definitions, Indexes, Rebuild };

  TMORVATTableManager& Table() const { return C.Table(); }
  TMORVATIndexFile& IndexFile() const { return Table().IndexFile(); }
  std::span<const TMORVATFieldDefinition> OldFields() const {
    return C.DataFile().FieldDefinitions();
  }

  // The checks and the verification, before anything changes.
  void Verify();
  // The way the differences between the table and the new structure need;
  // FIndexChanged and FTextRulesChanged are set on the way.
  TWay ChooseWay();
  // The full-text rules the table is to have.
  void ChooseTextRules();
  // The last auto-increment value to store: the new one (-1: the table's),
  // raised to Largest.
  std::int32_t LastAutoInc(std::int32_t Largest) const;
  // The field definitions by position, the index definitions 0 to the new
  // count and the data header replaced by the new ones, and written.
  void RewriteDefinitions(std::int32_t LastAutoIncID);

  // The data-loss question; whether to go on. Without a handler nothing is
  // asked and the alteration goes on.
  bool Ask(TDataLossCause Cause, const std::string& ContextInfo);
  void Progress(std::int32_t Slot, std::int32_t Used);
  void FinalProgress();

  // ---- Index rebuild
  void RebuildIndexes();
  // The full-text words under the new rules, the definitions and the header
  // written.
  void FinishIndexes();
  // The table's own field definitions and header settings written back.
  void PutBackDefinitions() noexcept;
  // Every live record's keys into the changed indexes; the records that a
  // changed unique index refuses gathered in FRemoved; false when stopped.
  bool IndexRecords();

  // ---- Full rebuild
  void RebuildTable();
  // The records copied into the work table; false when stopped.
  bool CopyRecords(TMORVATCursor& Work);
  // The slots 1 to Used copied through Append; false when stopped.
  bool CopySlots(TMORVATCursor& Work, TMORVATBulkAppend& Append,
                 const std::vector<std::int32_t>& Target, std::vector<std::uint8_t>& OldRecord,
                 std::vector<std::uint8_t>& NewRecord, std::int32_t Used);
  // One old field's value carried into the new record; false when it does
  // not convert.
  bool CarryValue(TMORVATCursor& Work, const TMORVATFieldDefinition& Old,
                  const std::uint8_t* OldRecord, std::int32_t NewPos, std::uint8_t* NewRecord);
  // The work table of another database brought beside the table, under the
  // name given back.
  std::string MoveBeside(TMORVATDatabaseManager& WorkDatabase, const std::string& WorkName);
  // The files of New, a work table beside the table, held open, exchanged
  // with the table's while both are held; both closed afterwards.
  void SwapIn(TMORVATCursor& New);

  TMORVATCursor& C;
  TMORVATAlterTable FNew;
  std::vector<TMORVATFieldDefinition> FFields;
  TMORVATIndexDefinitions FIndexes{};

  // Index positions whose definition changed (or that are new).
  std::array<bool, IndexDefinitionSlots> FIndexChanged{};
  bool FTextRulesChanged = false;
  TMORVATLocaleStringList FStopWords;
  TMORVATCharSet FSpaceChars{};
  TMORVATCharSet FIncludeChars{};

  bool FContinue = true;
  bool FStopAsking = false;
  std::int32_t FLastPercent = 0;
  bool FSentFull = false;
  std::int32_t FProgressStep = 1;
  std::vector<std::int32_t> FRemoved;
  std::int32_t FLargestAutoInc = 0;
  // A value being converted.
  std::vector<std::uint8_t> FValue;
  // The table's own fields and header settings, to put back.
  std::vector<TMORVATFieldDefinition> FOldFields;
  TMORVATAlterTable FOldSettings;
};

void TMORVATTableAlter::Verify() {
  C.CheckTransaction();
  C.CheckNotOpen();
  C.CheckExclusive();
  C.CheckNotReadOnly();
  C.DatabaseManager().CheckNotReadOnly(C.ProperTableName());
  FNew.NewIndexPageSize = RoundSizeUpTo8(FNew.NewIndexPageSize);
  FNew.NewBlobBlockSize = RoundSizeUpTo8(FNew.NewBlobBlockSize);
  FFields.assign(FNew.FieldDefinitions.begin(), FNew.FieldDefinitions.end());
  FIndexes = FNew.IndexDefinitions;
  const TMORVATStructureVerifier verifier(C.ProperTableName(), C.ProperDatabaseName());
  verifier.VerifyTableStructure(FNew.NewLocaleID, FNew.NewEncrypted,
                                /*AllowExpressionFields=*/true, FIndexes, FNew.NumberOfIndexes,
                                FFields, FNew.NewBlobBlockSize, FNew.NewIndexPageSize,
                                FNew.NewPassword, /*RenumberFields=*/false);
  FNew.FieldDefinitions = FFields;
  FNew.IndexDefinitions = FIndexes;
}

void TMORVATTableAlter::ChooseTextRules() {
  TMORVATTextIndex& text = *C.FTextIndex;
  text.GetTextIndexParams();
  FStopWords.SetLocaleID(static_cast<std::uint32_t>(C.LocaleID()));
  const TMORVATLocaleStringList& current = text.TextStopWords();
  const TMORVATLocaleStringList* words =
      FNew.NewTextIndexStopWords != nullptr ? FNew.NewTextIndexStopWords : &current;
  for (int i = 0; i < words->Count(); ++i)
    FStopWords.Add(words->Strings(i));
  FSpaceChars =
      FNew.NewTextIndexSpaceChars.Empty() ? text.TextSpaceChars() : FNew.NewTextIndexSpaceChars;
  FIncludeChars = FNew.NewTextIndexIncludeChars.Empty() ? text.TextIncludeChars()
                                                        : FNew.NewTextIndexIncludeChars;
  FTextRulesChanged =
      !SameLocaleStringLists(static_cast<std::uint32_t>(C.LocaleID()), &current, &FStopWords) ||
      FSpaceChars != text.TextSpaceChars() || FIncludeChars != text.TextIncludeChars();
}

TMORVATTableAlter::TWay TMORVATTableAlter::ChooseWay() {
  const std::span<const TMORVATFieldDefinition> old = OldFields();
  FOldFields.assign(old.begin(), old.end());
  FOldSettings.NewLocaleID = C.LocaleID();
  FOldSettings.NewUserMajorVersion = C.UserMajorVersion();
  FOldSettings.NewUserMinorVersion = C.UserMinorVersion();
  FOldSettings.NewEncrypted = C.Encrypted();
  FOldSettings.NewPassword = Table().Password();
  FOldSettings.NewDescription = C.Description();
  FOldSettings.NewIndexPageSize = C.IndexPageSize();
  FOldSettings.NewBlobBlockSize = C.BlobBlockSize();
  FOldSettings.NewLastAutoIncID = C.LastAutoIncID();
  bool rebuild = C.Encrypted() != FNew.NewEncrypted || Table().Password() != FNew.NewPassword ||
                 C.IndexPageSize() != FNew.NewIndexPageSize ||
                 C.BlobBlockSize() != FNew.NewBlobBlockSize || C.LocaleID() != FNew.NewLocaleID ||
                 old.size() != FFields.size();
  for (std::size_t i = 0; !rebuild && i < old.size(); ++i)
    rebuild = FieldDefinitionChanged(old[i], FFields[i]);
  ChooseTextRules();
  if (rebuild) return TWay::Rebuild;

  const TMORVATStructureVerifier verifier(C.ProperTableName(), C.ProperDatabaseName());
  const std::uint8_t oldCount = IndexFile().IndexCount();
  const std::uint8_t both = std::min(oldCount, FNew.NumberOfIndexes);
  bool any = oldCount != FNew.NumberOfIndexes || FTextRulesChanged;
  for (std::uint8_t pos = 0; pos <= FNew.NumberOfIndexes; ++pos) {
    FIndexChanged[pos] =
        pos > both || verifier.IndexDefinitionChanged(
                          FIndexes[pos], IndexFile().GetIndexDefinition(pos), FFields, old);
    any = any || FIndexChanged[pos];
  }
  FIndexChanged[TextIndexPos] =
      FTextRulesChanged ||
      verifier.IndexDefinitionChanged(FIndexes[TextIndexPos],
                                      IndexFile().GetIndexDefinition(TextIndexPos), FFields, old);
  any = any || FIndexChanged[TextIndexPos];
  return any ? TWay::Indexes : TWay::Definitions;
}

std::int32_t TMORVATTableAlter::LastAutoInc(std::int32_t Largest) const {
  const std::int32_t wanted =
      FNew.NewLastAutoIncID == -1 ? C.LastAutoIncID() : FNew.NewLastAutoIncID;
  return std::max(wanted, Largest);
}

void TMORVATTableAlter::RewriteDefinitions(std::int32_t LastAutoIncID) {
  for (std::size_t i = 0; i < FFields.size(); ++i)
    C.UpdatePhysicalFieldDefinitionByPos(static_cast<std::int32_t>(i + 1), FFields[i]);
  for (std::uint8_t pos = 0; pos <= FNew.NumberOfIndexes; ++pos)
    IndexFile().UpdateIndexDefinition(pos, FIndexes[pos]);
  Table().UpdateDataHeader(FNew.NewLocaleID, FNew.NewUserMajorVersion, FNew.NewUserMinorVersion,
                           FNew.NewEncrypted, FNew.NewPassword, FNew.NewDescription,
                           FNew.NewIndexPageSize, FNew.NewBlobBlockSize, LastAutoIncID);
  C.FlushBuffers({.ForceFlush = true,
                  .ForceDataHeader = true,
                  .ForceIndexHeader = true,
                  .ForceBlobHeader = false});
}

bool TMORVATTableAlter::Ask(TDataLossCause Cause, const std::string& ContextInfo) {
  if (!C.OnDataLost || FStopAsking) return FContinue;
  C.OnDataLost(Cause, ContextInfo, FContinue, FStopAsking);
  return FContinue;
}

void TMORVATTableAlter::Progress(std::int32_t Slot, std::int32_t Used) {
  if (!C.OnProgress || Used <= 0) return;
  const auto percent =
      static_cast<std::int32_t>(static_cast<std::int64_t>(Slot) * FullPercent / Used);
  if (percent < FLastPercent + FProgressStep) return;
  FLastPercent = percent;
  FSentFull = percent == FullPercent;
  C.OnProgress(static_cast<std::uint8_t>(percent));
}

void TMORVATTableAlter::FinalProgress() {
  if (C.OnProgress && !FSentFull) C.OnProgress(FullPercent);
  FSentFull = true;
}

void TMORVATTableAlter::Run() {
  Verify();
  FProgressStep = std::max<std::int32_t>(1, C.SessionManager().ProgressPercent());
  const bool altering = C.AlteringStructure();
  C.SetAlteringStructure(true);
  RunThenRelease(
      [&] {
        C.SetAlteringStructure(altering);
        if (!C.IsOpen()) return;
        // The way's own error (or none) is the one to report.
        try {
          C.CloseCursor(/*FreeIfTemporary=*/false);
        } catch (const std::exception&) {
          C.CloseAfterFailure();
        }
      },
      [&] {
        C.OpenCursor();
        C.RunOperation([&] {
          C.SwitchIndex(PhysicalOrderIndexPos);
          switch (ChooseWay()) {
            case TWay::Definitions:
              RewriteDefinitions(LastAutoInc(C.LastAutoIncID()));
              break;
            case TWay::Indexes:
              RebuildIndexes();
              break;
            case TWay::Rebuild:
              RebuildTable();
              break;
          }
        });
      });
}

// ---------------------------------------------------------------------------
// Index rebuild

void TMORVATTableAlter::RebuildIndexes() {
  bool savedInMemory = false;
  const std::string workDirectory = C.WorkDirectory(savedInMemory);
  // A failure of the copy leaves no copy and the table untouched.
  const std::string saved = Table().InternalBackupIndex(workDirectory, savedInMemory);
  TMORVATTextIndex& text = *C.FTextIndex;
  bool going = false;
  // Written whole with the saved copy still the way back.
  bool done = false;
  bool definitionsWritten = false;
  try {
    const std::uint8_t oldCount = IndexFile().IndexCount();
    for (std::int32_t pos = oldCount; pos > FNew.NumberOfIndexes; --pos)
      C.DeleteIndexByPos(static_cast<std::uint8_t>(pos), /*AddPrimaryIfNeeded=*/false,
                         /*AdjustIndexDefinitions=*/false);
    // The pages of a changed index go before it takes its new definition.
    for (std::uint8_t pos = 0; pos <= std::min(oldCount, FNew.NumberOfIndexes); ++pos) {
      if (!FIndexChanged[pos]) continue;
      C.ReselectIndex(pos);
      if (IndexFile().GetRootPageNumber(pos) != 0) C.Tree().FreeIndexPages();
    }
    if (FIndexChanged[TextIndexPos] && IndexFile().GetRootPageNumber(TextIndexPos) != 0) {
      C.ReselectIndex(TextIndexPos);
      C.Tree().FreeIndexPages();
    }
    C.SwitchIndex(PhysicalOrderIndexPos);
    IndexFile().SetIndexCount(FNew.NumberOfIndexes);
    for (std::size_t pos = 0; pos < FIndexChanged.size(); ++pos) {
      if (!FIndexChanged[pos]) continue;
      IndexFile().SetIndexDefinition(static_cast<std::int32_t>(pos), FIndexes[pos]);
    }
    IndexFile().SetIndexesAreDirty(true);
    going = IndexRecords();
    if (going && FRemoved.empty()) {
      // Nothing to remove: the words, definitions and header are written
      // while the saved copy is still the way back.
      definitionsWritten = true;
      FinishIndexes();
      done = true;
    } else if (going) {
      // The new indexes reach the disk before any record is removed and
      // the saved copy is given up.
      Table().FlushBuffers();
    }
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    text.DiscardTextIndexParams();
    C.PutBackSavedIndex(saved, savedInMemory, error);
    if (definitionsWritten) PutBackDefinitions();
    std::rethrow_exception(error);
  }
  if (!going) {
    std::exception_ptr error;
    text.DiscardTextIndexParams();
    C.PutBackSavedIndex(saved, savedInMemory, error);
    if (error != nullptr) std::rethrow_exception(error);
    return;
  }
  const auto dropSavedCopy = [&] {
    Table().DropSavedIndex(saved, savedInMemory, /*RemoveBackup=*/FNew.SuppressBackups);
  };
  if (done) {
    dropSavedCopy();
    FinalProgress();
    return;
  }

  // The removal phase, after the last record: a failure here leaves the
  // table to repair, the indexes in place being the new ones.
  RunThenRelease(dropSavedCopy, [&] {
    std::sort(FRemoved.begin(), FRemoved.end());
    // A removed record never entered a changed index: its keys are taken
    // out of the unchanged ones only (a unique key goes by key alone, so
    // that taking it out of a changed unique index would take the kept
    // record's).
    const auto holdsKey = [&](std::uint8_t Pos) { return !FIndexChanged[Pos]; };
    for (const std::int32_t number : FRemoved)
      C.RemoveRecordSlot(number, holdsKey, /*RemoveWords=*/!FIndexChanged[TextIndexPos]);
    FinishIndexes();
  });
  FinalProgress();
}

void TMORVATTableAlter::FinishIndexes() {
  C.SwitchIndex(PhysicalOrderIndexPos);
  if (FIndexChanged[TextIndexPos]) {
    TMORVATTextIndex& text = *C.FTextIndex;
    text.SetTextIndexParams(&FStopWords, FSpaceChars, FIncludeChars);
    text.RebuildTextIndex();
  }
  RewriteDefinitions(LastAutoInc(FLargestAutoInc));
}

void TMORVATTableAlter::PutBackDefinitions() noexcept {
  try {
    for (std::size_t i = 0; i < FOldFields.size(); ++i)
      C.UpdatePhysicalFieldDefinitionByPos(static_cast<std::int32_t>(i + 1), FOldFields[i]);
    const TMORVATAlterTable& old = FOldSettings;
    Table().UpdateDataHeader(old.NewLocaleID, old.NewUserMajorVersion, old.NewUserMinorVersion,
                             old.NewEncrypted, old.NewPassword, old.NewDescription,
                             old.NewIndexPageSize, old.NewBlobBlockSize, old.NewLastAutoIncID);
    C.FlushBuffers({.ForceFlush = true, .ForceDataHeader = true});
  } catch (...) {
    // The error that stopped the rebuild is raised; the table is repair's.
  }
}

bool TMORVATTableAlter::IndexRecords() {
  std::vector<std::unique_ptr<TMORVATIndexAccess>> changed;
  for (std::uint8_t pos = 0; pos <= FNew.NumberOfIndexes; ++pos) {
    if (FIndexChanged[pos]) changed.push_back(std::make_unique<TMORVATIndexAccess>(C, pos));
  }
  std::vector<const TMORVATFieldDefinition*> autoIncFields;
  for (const TMORVATFieldDefinition& field : OldFields())
    if (field.DataType == dtInteger && field.SubType == sbAutoInc) autoIncFields.push_back(&field);

  const std::int32_t used = C.DataFile().IOBlocksUsed();
  for (std::int32_t number = 1; number <= used; ++number) {
    TMORVATBufferPin pin;
    if (!Table().GetRecord(&C, number, /*ReadAhead=*/true, ReadAheadForward, pin))
      C.DataFile().RaiseBuffersCorrupt(number);
    const auto& slot = pin.As<TMORVATRecord>();
    if (slot.Status() == RecordStatusDeleted) continue;
    const std::uint8_t* record = slot.Buffer();
    for (const TMORVATFieldDefinition* field : autoIncFields) {
      if (record[field->Offset] != 0)
        FLargestAutoInc =
            std::max(FLargestAutoInc, LoadLE<std::int32_t>(record + field->Offset + 1));
    }
    if (changed.empty()) continue;
    // Every changed unique index is asked before the record enters any, so
    // that a refused record holds no key in a changed index.
    const TMORVATIndexAccess* refused = nullptr;
    for (const std::unique_ptr<TMORVATIndexAccess>& index : changed) {
      index->KeyOf(record);
      if (refused == nullptr && index->Unique && index->Tree->HasKey(index->Key.data()))
        refused = index.get();
    }
    if (refused != nullptr) {
      if (!Ask(dlKeyViolation, refused->Name)) return false;
      FRemoved.push_back(number);
    } else {
      for (const std::unique_ptr<TMORVATIndexAccess>& index : changed) {
        try {
          index->Tree->AddKey(index->Key.data(), static_cast<std::uint32_t>(number));
        } catch (const EMORVATEngineError&) {
          if (!FStopAsking && !Ask(dlUnknown, {})) return false;
        } catch (...) {
          // A failure that is not the engine's is always told.
          bool stopAsking = false;
          if (C.OnDataLost) C.OnDataLost(dlUnknown, {}, FContinue, stopAsking);
          if (!FContinue) return false;
        }
      }
    }
    Progress(number, used);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Full rebuild

void TMORVATTableAlter::RebuildTable() {
  TMORVATSessionManager& session = C.SessionManager();
  TMORVATEngineManager& engine = GetEngineManager();
  bool workInMemory = false;
  const std::string workDirectory = C.WorkDirectory(workInMemory);
  TMORVATDatabaseManager* work = &C.DatabaseManager();
  const bool ownDatabase = workInMemory || engine.TempTablesInDatabase();
  // A password the session lacks is known for the alteration only.
  const bool addPassword = FNew.NewEncrypted && !session.CheckForPassword(FNew.NewPassword);
  std::unique_ptr<TMORVATCursor> copy;
  // The work table: its name and database (the work database, then the
  // table's once it is beside the table).
  std::string workName;
  TMORVATDatabaseManager* workAt = work;
  // Whether the work table is there to be removed on failure; while its
  // files are exchanged with the table's, the exchange sees to them.
  enum class TStage : std::uint8_t { None, Work, Exchange } stage = TStage::None;

  RunThenRelease(
      [&] {
        if (copy != nullptr && copy->IsOpen() && stage == TStage::Work) copy->AbandonCreatedTable();
        if (stage == TStage::Work) {
          try {
            workAt->DeleteTable(workName);
          } catch (const std::exception&) {
            // Only a work file is left behind.
          }
        }
        copy.reset();
        if (!ownDatabase && work != nullptr) session.CloseDatabase(work);
        if (addPassword) session.DeletePassword(FNew.NewPassword);
      },
      [&] {
        if (!ownDatabase) work = session.OpenDatabase(workDirectory, workDirectory, false, false);
        workAt = work;
        if (addPassword) session.AddPassword(FNew.NewPassword);
        workName = StripFileExt(work->GetTempTableName(), engine.DataExtension());
        stage = TStage::Work;
        copy = std::make_unique<TMORVATCursor>(*work);
        copy->SetTableName(workName);
        copy->SetErrorTableName(C.ProperTableName());
        copy->SetExclusive(true);
        copy->SetSuppressRecordIDs(true);
        copy->SetSuppressTriggers(true);
        TMORVATNewTable table = FNew;
        table.NewLastAutoIncID = LastAutoInc(0);
        table.FieldDefinitions = FFields;
        table.IndexDefinitions = FIndexes;
        // The copy's fields are numbered by position, its key fields with
        // them.
        copy->CreateTable(table, {.TextIndexStopWords = &FStopWords,
                                  .TextIndexSpaceChars = FSpaceChars,
                                  .TextIndexIncludeChars = FIncludeChars,
                                  .OverwriteExisting = true,
                                  .LeaveOpen = true});
        bool copied = false;
        try {
          copied = CopyRecords(*copy);
        } catch (const EMORVATEngineError& error) {
          // The files named are the work table's; the error is the table's.
          GetEngineManager().RaiseError(error.ErrorCode(), {.DatabaseName = C.ProperDatabaseName(),
                                                            .TableName = C.ProperTableName(),
                                                            .FieldName = error.ErrorFieldName(),
                                                            .IndexName = error.ErrorIndexName()});
        }
        if (!copied) {
          copy->AbandonCreatedTable();
          FinalProgress();
          return;
        }
        copy->SetLastAutoIncID(std::max(copy->LastAutoIncID(), LastAutoInc(0)));
        copy->SetLastRecordID(C.LastRecordID());
        // The new files are whole on the disk before they take the name.
        copy->Table().FlushBuffers({.ForceDataHeader = true,
                                    .ForceIndexHeader = true,
                                    .ForceBlobHeader = true,
                                    .ForceOSFlush = true});
        copy->SynchLastUpdateStamps();
        if (work != &C.DatabaseManager()) {
          // From another database the new files come beside the table under a
          // name of their own first: a move from another file system is a
          // copy that may fail, and the table keeps its files until the new
          // ones are all there. They are then held again.
          copy->CloseCursor(/*FreeIfTemporary=*/false);
          copy.reset();
          workName = MoveBeside(*work, workName);
          workAt = &C.DatabaseManager();
          copy = std::make_unique<TMORVATCursor>(*workAt);
          copy->SetTableName(workName);
          copy->SetErrorTableName(C.ProperTableName());
          copy->SetExclusive(true);
          copy->OpenCursor();
        }
        stage = TStage::Exchange;
        SwapIn(*copy);
        FinalProgress();
      });
}

bool TMORVATTableAlter::CopyRecords(TMORVATCursor& Work) {
  const std::span<const TMORVATFieldDefinition> old = OldFields();
  // Where each old field goes: the position of the new field that carries
  // its number, or 0.
  std::vector<std::int32_t> target(old.size(), 0);
  for (std::size_t i = 0; i < old.size(); ++i) {
    for (std::size_t j = 0; j < FFields.size(); ++j) {
      if (FFields[j].FieldNum == old[i].FieldNum) target[i] = static_cast<std::int32_t>(j + 1);
    }
  }
  std::vector<std::uint8_t> oldRecord(static_cast<std::size_t>(C.RecordSize()), 0);
  std::vector<std::uint8_t> newRecord(static_cast<std::size_t>(Work.RecordSize()), 0);
  const std::int32_t used = C.DataFile().IOBlocksUsed();
  // A copy that stops or fails leaves the work table to be abandoned.
  TMORVATBulkAppend append(Work);
  if (!CopySlots(Work, append, target, oldRecord, newRecord, used)) return false;
  append.Finish();
  return true;
}

bool TMORVATTableAlter::CopySlots(TMORVATCursor& Work, TMORVATBulkAppend& Append,
                                  const std::vector<std::int32_t>& Target,
                                  std::vector<std::uint8_t>& OldRecord,
                                  std::vector<std::uint8_t>& NewRecord, std::int32_t Used) {
  const std::span<const TMORVATFieldDefinition> old = OldFields();
  const auto physicalSize = static_cast<std::size_t>(C.PhysicalRecordSize());
  // The old table is held exclusively and nothing of it changes during the
  // copy: its slots are read straight from the file in runs (anything
  // cached and changed written first), not one cached slot each.
  TMORVATDataFile& data = C.DataFile();
  data.FlushBuffers();
  const auto slotSize = static_cast<std::size_t>(data.IOBlockSize());
  const std::int32_t runSlots =
      static_cast<std::int32_t>(std::max<std::size_t>(1, OldRunBytes / slotSize));
  std::vector<std::uint8_t> run(static_cast<std::size_t>(runSlots) * slotSize);
  std::int32_t runFirst = 1;
  std::int32_t runCount = 0;
  for (std::int32_t number = 1; number <= Used; ++number) {
    if (number >= runFirst + runCount) {
      runFirst = number;
      runCount = std::min(runSlots, Used - number + 1);
      ReadFileAt(data, data.BlockPosition(runFirst), run.data(),
                 static_cast<std::int32_t>(static_cast<std::size_t>(runCount) * slotSize));
    }
    {
      std::uint8_t* slot = run.data() + static_cast<std::size_t>(number - runFirst) * slotSize;
      if (data.Encrypted()) data.DecryptBytes(slot, static_cast<std::int32_t>(slotSize));
      if (GetRecordStatus(slot) == RecordStatusDeleted) {
        Progress(number, Used);
        continue;
      }
      std::memcpy(OldRecord.data(), slot, physicalSize);
    }
    Work.InitRecord(NewRecord.data());
    bool going = true;
    RunThenRelease(
        [&] { C.FreeAllBlobs(/*ForceFree=*/false); },
        [&] {
          for (std::size_t i = 0; i < old.size() && going; ++i) {
            if (old[i].Hidden) continue;
            if (Target[i] == 0) {
              going = Ask(dlFieldDeletion, old[i].FieldName.Str());
            } else if (!CarryValue(Work, old[i], OldRecord.data(), Target[i], NewRecord.data())) {
              going = Ask(dlFieldConversion, old[i].FieldName.Str());
            }
          }
        });
    if (!going) {
      Work.CancelAllBlobs(NewRecord.data());
      Work.FreeAllBlobs(/*ForceFree=*/true);
      return false;
    }
    PutRecordID(NewRecord.data(), GetRecordID(OldRecord.data()));
    // The steps of an insert, on records that nobody else sees yet; a
    // failure to store the record is the alteration's and is raised.
    TMORVATRecordLayout& layout = Work.Layout();
    try {
      if (layout.HasAutoIncFields()) layout.SetAutoIncFields(NewRecord.data(), false);
      if (layout.HasValidityChecks()) layout.CheckRecordValidity(NewRecord.data());
    } catch (const EMORVATEngineError& error) {
      const TMORVATErrorCode code = error.ErrorCode();
      const bool validity =
          code == ErrValueRequired || code == ErrBelowMinimum || code == ErrAboveMaximum;
      going = false;
      Work.FreeAllBlobs(/*ForceFree=*/true);
      if (!(validity ? Ask(dlValidityCheckFail, error.ErrorFieldName()) : Ask(dlUnknown, {})))
        return false;
      Progress(number, Used);
      continue;
    }
    PutRecordHash(NewRecord.data(), layout.CalcRecordHash(NewRecord.data()));
    std::string duplicateIn;
    if (Append.FindDuplicate(NewRecord.data(), duplicateIn)) {
      Work.FreeAllBlobs(/*ForceFree=*/true);
      going = Ask(dlKeyViolation, duplicateIn);
    } else {
      PutRecordStatus(NewRecord.data(), RecordStatusLive);
      Append.Append(NewRecord.data());
      if (layout.HasAutoIncFields()) layout.SetAutoIncFields(NewRecord.data(), true);
    }
    if (!going) return false;
    Progress(number, Used);
  }
  return true;
}

bool TMORVATTableAlter::CarryValue(TMORVATCursor& Work, const TMORVATFieldDefinition& Old,
                                   const std::uint8_t* OldRecord, std::int32_t NewPos,
                                   std::uint8_t* NewRecord) {
  const TMORVATFieldDefinition& New = Work.GetPhysicalFieldDefinitionByPos(NewPos);
  const std::uint8_t* from = OldRecord + Old.Offset;
  std::uint8_t* to = NewRecord + New.Offset;
  const std::size_t width = New.DataSize;
  const auto writeBlob = [&](const std::uint8_t* Bytes, std::size_t Count) {
    Work.OpenBlob(NewPos, NewRecord, BlobOpenWrite, /*UsePhysicalFields=*/true,
                  /*SystemBlob=*/true);
    if (Count > 0)
      Work.PutBlob(NewPos, NewRecord, 0, Bytes, static_cast<std::int32_t>(Count),
                   /*UsePhysicalFields=*/true);
  };
  if (from[0] == 0) {
    // Blank stays blank (a default of the new field is not put in its place).
    if (New.DataType != dtBlob) std::memset(to, 0, width + 1);
    return true;
  }
  if (Old.DataType == dtBlob) {
    if (New.DataType == dtBlob) {
      const TMORVATBlobBytes value = C.Blobs().ReadBlobValue(Old, OldRecord);
      writeBlob(value.data(), value.size());
      return true;
    }
    if (Old.SubType != sbMemo || New.DataType != dtString) return false;
    const TMORVATBlobBytes value = C.Blobs().ReadBlobValue(Old, OldRecord);
    const std::size_t count = std::min({value.size(), MaxMemoToString, width - 1});
    std::memset(to, 0, width + 1);
    to[0] = 1;
    std::memcpy(to + 1, value.data(), count);
    return true;
  }
  if (New.DataType == dtBlob) {
    const std::size_t count = Old.DataType == dtString
                                  ? strnlen(reinterpret_cast<const char*>(from + 1), Old.DataSize)
                                  : Old.DataSize;
    writeBlob(from + 1, count);
    return true;
  }
  // The room is kept from record to record.
  std::vector<std::uint8_t>& value = FValue;
  value.assign(std::max<std::size_t>({ConversionRoom, Old.DataSize + 1u, width + 1u}), 0);
  std::memcpy(value.data(), from + 1, Old.DataSize);
  // A number beyond the new field's range does not convert: an alteration
  // must not change stored numbers unasked.
  const bool converted =
      ConvertColumnValue(Old.DataType, Old.DataSize, Old.DataDecimals, value.data(),
                         New.DataDecimals, static_cast<std::int32_t>(width), New.DataType);
  std::memset(to, 0, width + 1);
  if (!converted) return false;
  to[0] = 1;
  if (New.DataType == dtString) {
    // Text is cut within the field, its terminator inside it.
    const std::size_t count =
        std::min(strnlen(reinterpret_cast<const char*>(value.data()), value.size()),
                 width > 0 ? width - 1 : 0);
    std::memcpy(to + 1, value.data(), count);
  } else {
    std::memcpy(to + 1, value.data(), width);
  }
  return true;
}

std::string TMORVATTableAlter::MoveBeside(TMORVATDatabaseManager& WorkDatabase,
                                          const std::string& WorkName) {
  TMORVATEngineManager& engine = GetEngineManager();
  TMORVATDatabaseManager& database = C.DatabaseManager();
  const std::string beside = StripFileExt(database.GetTempTableName(), engine.DataExtension());
  // The empty file that claimed the name gives way to the moved one.
  TMORVATEngineFile claimed;
  claimed.SetInMemory(database.InMemory());
  claimed.SetFileName(TableFileNamesWith(database, beside, {engine.DataExtension(), "", ""})[0]);
  claimed.DeleteFile();
  WorkDatabase.RenameTable(WorkName, database, beside, /*BackupExtensions=*/false);
  return beside;
}

void TMORVATTableAlter::SwapIn(TMORVATCursor& New) {
  TMORVATEngineManager& engine = GetEngineManager();
  TMORVATDatabaseManager& database = C.DatabaseManager();
  const std::string beside = New.TableName();
  const std::array<std::string, 3> names =
      TableFileNamesWith(database, C.TableName(),
                         {engine.DataExtension(), engine.IndexExtension(), engine.BlobExtension()});
  const bool keepOld = !FNew.SuppressBackups && !database.InMemory();
  std::string aside;
  std::array<std::string, 3> asideNames;
  if (keepOld) {
    asideNames = TableFileNamesWith(database, C.TableName(),
                                    {engine.DataBackupExtension(), engine.IndexBackupExtension(),
                                     engine.BlobBackupExtension()});
  } else {
    aside = StripFileExt(database.GetTempTableName(), engine.DataExtension());
    asideNames = TableFileNamesWith(
        database, aside, {engine.DataExtension(), engine.IndexExtension(), engine.BlobExtension()});
  }
  TMORVATTableManager& old = Table();
  const std::array<const TMORVATEngineFile*, 3> oldFiles = {&old.DataFile(), &old.IndexFile(),
                                                            &old.BlobFile()};
  std::array<std::string, 3> oldNames;
  for (std::size_t i = 0; i < oldNames.size(); ++i)
    oldNames[i] = oldFiles[i]->FileName();
  // Both tables stay held while the names change: nobody else opens the
  // table until it is closed under its new files.
  try {
    ExchangeHeldTableFiles(old, New.Table(), database.InMemory(), names, asideNames);
  } catch (...) {
    // The exchange put back what it could: the table is the old one when
    // each of its open files has its own name again.
    bool oldBack = true;
    for (std::size_t i = 0; i < oldNames.size(); ++i)
      oldBack = oldBack && (!oldFiles[i]->IsOpen() || oldFiles[i]->FileName() == oldNames[i]);
    New.CloseAfterFailure();
    try {
      if (oldBack) database.DeleteTable(beside);
      if (!aside.empty()) database.DeleteTable(aside);
    } catch (const std::exception&) {
      // The exchange's own error is raised.
    }
    if (!oldBack && C.OnLog) C.OnLog("The altered table is kept as " + beside);
    throw;
  }
  // The new files were flushed whole and the old ones only read: closing
  // writes nothing either needs.
  New.CloseAfterFailure();
  C.CloseAfterFailure();
  if (!aside.empty()) {
    try {
      database.DeleteTable(aside);
    } catch (const std::exception&) {
      // The old files stay under a work name; the alteration is done.
    }
  }
}

// ---------------------------------------------------------------------------

void TMORVATCursor::AlterTable(const TMORVATAlterTable& Alteration) {
  if (FRemote != nullptr) return RemoteAlterTable(Alteration);
  TMORVATTableAlter(*this, Alteration).Run();
}

}  // namespace morvat
